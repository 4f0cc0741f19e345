// The daemon executable run as a child of a test, with its log and control
// socket in the test's temporary directory.
#pragma once

#include <string>

#include "testsupport/testsupport.h"
#include "vtrd_daemon_launch.h"

namespace daemontest
{

class DaemonSysTest : public testsupport::TempDirTest
{
  protected:
    pid_t pid = -1;
    std::string log;

    // Starts the daemon at debug level 1; the path of its control socket,
    // once it is there.
    std::string launch()
    {
        log = tmp.file("vantreld.log");
        struct daemon_child d = daemon_launch(daemon_path(), tmp.file("sock"), log);
        pid = d.pid;
        return d.path;
    }

    // Its exit status (128 + the signal when killed by one); -1 when none ran.
    int stop_daemon()
    {
        int status = daemon_stop(pid);
        pid = -1;
        return status;
    }
};

} // namespace daemontest
