// The syslog sink against a datagram socket at /dev/log, which only a
// private mount namespace lets us own.
#include "libcommon/log.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

// Runs in the forked child: owns /dev/log, logs, and writes each received
// datagram as one line to `out`.  Returns the exit status.
int syslog_child(int out, const std::string &errfile)
{
    // The reason goes through the pipe, so the parent can print it when the exit status is 1.
    auto fail = [out](const char *what) {
        std::string msg = std::string("FAIL ") + what + ": " + strerror(errno) + "\n";
        (void)!write(out, msg.data(), msg.size());
        return 1;
    };
    if (unshare(CLONE_NEWNS) < 0)
        return fail("unshare");
    // Where / is a shared mount, the tmpfs below would otherwise spread to the parent's namespace
    // and hide its /dev.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return fail("private mounts");
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") < 0)
        return fail("tmpfs on /dev");
    // Bound before the first message, so that syslog finds a receiver at /dev/log.
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) < 0)
        return fail("bind /dev/log");

    // Replaces standard error for this child only; the parent reads the file at the end.
    int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, 2) < 0)
        return fail("stderr");

    // At level 0 the DEBUG1 message is dropped. The file option shows only in the copy on standard
    // error, while the pid is in both.
    log_open("vtest", 0, LOG_MOD_COMMON, LOG_OPT_PID | LOG_OPT_FILE, log_syslog);
    LOG(LOG_MOD_COMMON, LOG_ERROR, "disk %s", "full");
    LOG(LOG_MOD_COMMON, LOG_WARNING, "warm");
    LOG(LOG_MOD_COMMON, LOG_INFO, "hello");
    LOG(LOG_MOD_COMMON, LOG_DEBUG1, "hidden");
    log_close();
    log_open("plain", 4, LOG_MOD_COMMON, 0, log_syslog);
    LOG(LOG_MOD_COMMON, LOG_DEBUG4, "deep");
    log_close();

    char buf[1024];
    ssize_t n;
    // The datagrams have been queueing in the socket; with MSG_DONTWAIT the empty queue ends the
    // loop instead of blocking it.
    while ((n = recv(s, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        std::string line(buf, (size_t)n);
        line += "\n";
        (void)!write(out, line.data(), line.size());
    }
    return 0;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(LogSyslog, MessagesReachDevLogWithPriority)
{
    REQUIRE_ROOT();
    testsupport::TempDir tmp;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        // _exit keeps the child from running the parent's exit handlers and the destructor of tmp.
        _exit(syslog_child(p[1], tmp.file("err")));
    }
    // With this end open the read loop would never see end of file. Reading comes before waitpid
    // so that a full pipe cannot block the child.
    close(p[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        got.append(buf, (size_t)n);
    close(p[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;

    std::vector<std::string> lines;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // LOG_USER is 8: <11> error, <12> warning, <14> information, <15> debug;
    // syslog puts a 16-character time stamp ("Dec 17 00:29:04 ") after the priority.
    std::string tag = "vtest[" + std::to_string(pid) + "]: ";
    // The second log_open had no pid option, so its tag is the bare name.
    struct {
        const char *priority;
        std::string rest;
    } want[] = {
        {"<11>", tag + "disk full"},
        {"<12>", tag + "warm"},
        {"<14>", tag + "hello"},
        {"<15>", "plain: deep"},
    };
    // Four lines, not five: the hidden one must be missing.
    ASSERT_EQ(lines.size(), std::size(want)) << got;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        ASSERT_GT(l.size(), 20u) << l;
        EXPECT_EQ(l.substr(0, 4), want[i].priority) << l;
        EXPECT_TRUE(l[7] == ' ' && l[10] == ' ' && l[13] == ':' && l[16] == ':' && l[19] == ' ')
            << l;
        // Four characters of priority and sixteen of time stamp put the message at offset 20.
        EXPECT_EQ(l.substr(20), want[i].rest) << l;
    }

    // The error, and only the error, is also on standard error, formatted.
    EXPECT_EQ(slurp(tmp.file("err")),
              std::string("[") + std::to_string(pid) + "]: ERROR: log_systest.cpp: disk full\n");
}
