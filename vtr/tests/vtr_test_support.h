// What the vtr tests share: running the executable with its own
// environment, and a process left running to be watched and stopped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vtr_test
{

using Env = std::vector<std::pair<std::string, std::string>>;

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// A process with pipes on its standard input, output and error.
class Process
{
  public:
    Process(const std::string &exe, const std::vector<std::string> &args, const Env &env = {},
            const std::string &argv0 = "vtr")
    {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
            return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (const auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(argv0.c_str())};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }

    ~Process()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0)
                close(fd);
    }

    pid_t pid() const { return pid_; }

    // True while the process has not ended; leaves its status to wait().
    bool running() const
    {
        siginfo_t info = {};
        return pid_ > 0 && !done_ &&
               waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    void write_input(const std::string &text)
    {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(in_, text.data() + off, text.size() - off);
            if (n <= 0)
                break;
            off += size_t(n);
        }
    }

    void close_input()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }

    // Waits until standard output holds `text`; false after `ms`.
    bool await_output(const std::string &text, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (result_.out.find(text) == std::string::npos) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0)
                return false;
            struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(p, 2, left) <= 0)
                continue;
            if (!drain() && result_.out.find(text) == std::string::npos)
                return false;
        }
        return true;
    }

    // Waits for the end; returns what it wrote and its status.
    const Result &wait(int ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        close_input();
        // Never started: waiting for -1 would reap any child, and killing
        // it would signal every process.
        if (pid_ <= 0 && !done_) {
            ADD_FAILURE() << "process did not start";
            done_ = true;
        }
        while (!done_) {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                done_ = true;
                result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (r < 0) { // reaped elsewhere: its status is lost
                ADD_FAILURE() << "process " << pid_ << ": " << strerror(errno);
                done_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "process " << pid_ << " did not end";
                kill(pid_, SIGKILL);
            }
            struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            poll(p, 2, 20);
            drain();
        }
        while (drain()) {
        }
        return result_;
    }

    const Result &result() const { return result_; }

  private:
    // Reads what is there; false when both pipes are at their end.
    bool drain()
    {
        bool open = false;
        for (auto [fd, text] : {std::pair{out_, &result_.out}, std::pair{err_, &result_.err}}) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0)
                text->append(buf, size_t(n));
            if (n < 0 && errno == EAGAIN)
                open = true;
        }
        return open;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool done_ = false;
    Result result_;
};

inline Result run(const std::string &exe, const std::vector<std::string> &args, const Env &env = {},
                  const std::string &input = "")
{
    Process p(exe, args, env);
    p.write_input(input);
    return p.wait();
}

} // namespace vtr_test
