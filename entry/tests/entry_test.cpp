// The multi-call executable: choice of the program by invoked name or by a
// first argument "--<program>", and the usage for anything else.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

// Runs the built executable as a child process under chosen argv[0] values and compares its exit
// status, stdout and stderr with what is expected. Each test goes through run_as, which forks,
// redirects both streams into pipes, drains them with slurp and then reaps the child. The expected
// usage text is rebuilt from the build's own program list, so it follows the configured set of
// programs.
struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    // read returns 0 only once every write end of the pipe is closed, so run_as closes the
    // parent's copies before calling this.
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// Runs `exe` with argv[0] = `name`, whatever the file is called.
Result run_as(const std::string &exe, const std::string &name, std::vector<std::string> args)
{
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    fflush(nullptr); // buffered output of the test must not be written twice
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char *> argv{const_cast<char *>(name.c_str())};
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Result r;
    r.err = slurp(err[0]);
    r.out = slurp(out[0]);
    int status;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as 128 plus its number, so signal 9 gives 137 and can't pass
    // for a normal 0 or 1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

const std::string exe = VEVIRARE_EXE;
const std::string dir = exe.substr(0, exe.rfind('/'));

std::string compiled_line()
{
    std::string line = "Compiled executables:", sep = " ";
    std::string programs = VEVIRARE_PROGRAMS; // "a,b"
    size_t pos = 0;
    // For "a,b" the passes start at 0 and 2; the last one sets pos to 4, past the size of 3, which
    // ends the loop.
    while (pos <= programs.size()) {
        size_t end = programs.find(',', pos);
        if (end == std::string::npos)
            end = programs.size();
        line += sep + programs.substr(pos, end - pos);
        sep = ", ";
        pos = end + 1;
    }
    return line + "\n";
}

TEST(Entry, UnknownNamePrintsUsage)
{
    const std::string usage = "vevirare - ZELM and Covra multi-call binary\n"
                              "Invoke by name, or with option --<daemon>\n" +
                              compiled_line();
    // None of these selects a program: "--" alone leaves an empty name, "-vantreld" has one dash
    // too few, and a bare "vantreld" argument has none.
    struct {
        std::string name;
        std::vector<std::string> args;
    } cases[] = {
        {exe, {}},
        {"vevirare", {"--foo"}},
        {"/usr/bin/vantreld2", {"-h"}},
        {"", {"--"}},
        {"vantreld/", {"vantreld"}}, // the name is what follows the last '/'
        {"xvtr", {"-vantreld"}},
    };
    for (auto &c : cases) {
        auto r = run_as(exe, c.name, c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, usage) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(Entry, ProgramByNameOrOption)
{
    // Needs an entry named vantreld beside the executable; its output is the reference for the
    // runs below.
    auto by_link = run_as(dir + "/vantreld", dir + "/vantreld", {"--version"});
    EXPECT_EQ(by_link.status, 0);
    ASSERT_FALSE(by_link.out.empty());
    EXPECT_EQ(by_link.out.back(), '\n');

    struct {
        std::string name;
        std::vector<std::string> args;
    } same[] = {
        {"vantreld", {"--version"}},
        {"/some/where/vantreld", {"--version"}},
        {"anything", {"--vantreld", "--version"}},
        {exe, {"--vantreld", "--version"}},
    };
    for (auto &c : same) {
        auto r = run_as(exe, c.name, c.args);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, by_link.out) << c.name;
    }
}

TEST(Entry, ProgramSeesItsBareName)
{
    // The program's messages name it as invoked: after "--vantreld" that is
    // the bare name, the first argument dropped.
    auto r = run_as(exe, "vevirare", {"--vantreld", "--buffer-size=100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantreld: invalid value for option '--buffer-size'\n");
    r = run_as(exe, "/opt/x/vantreld", {"--buffer-size=100"});
    EXPECT_EQ(r.err, "/opt/x/vantreld: invalid value for option '--buffer-size'\n");
}

} // namespace
