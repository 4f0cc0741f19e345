// Runs vantreld_main in a child process, as the executable would.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "vantreld/vtrd_ctl.h"

namespace vtrd_test
{

struct main_result {
    int status = -1;
    std::string out, err;
};

inline std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, size_t(n));
    close(fd);
    return s;
}

// Forks; the child sets `env`, sends its standard error to `errfile` (when
// given) and exits with vantreld_main's status.  Returns the child's PID;
// `out` receives the read end of its standard output.
inline pid_t start_main(std::vector<std::string> args,
                        const std::vector<std::pair<std::string, std::string>> &env, int *out,
                        const std::string &errfile = "")
{
    int p[2];
    if (pipe(p) < 0)
        return -1;
    fflush(nullptr); // buffered output of the test must not be written twice
    pid_t pid = fork();
    if (pid == 0) {
        for (auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        if (!errfile.empty()) {
            int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        exit(vantreld_main(int(args.size()), argv.data()));
    }
    close(p[1]);
    *out = p[0];
    return pid;
}

inline int wait_status(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs to the end, collecting standard output and error.
inline main_result run_main(std::vector<std::string> args,
                            const std::vector<std::pair<std::string, std::string>> &env = {})
{
    int err[2];
    main_result r;
    if (pipe(err) < 0)
        return r;
    int out;
    pid_t pid;
    {
        // The child's standard error is the pipe: swap it in around the fork.
        int saved = dup(2);
        dup2(err[1], 2);
        pid = start_main(std::move(args), env, &out);
        dup2(saved, 2);
        close(saved);
    }
    close(err[1]);
    r.out = read_all(out);
    r.err = read_all(err[0]);
    r.status = wait_status(pid);
    return r;
}

} // namespace vtrd_test
