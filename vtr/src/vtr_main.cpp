// vtr's entry: options, the daemon's control socket, and either one command
// from the command line or a batch file inside one transaction.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "libusock/uclient.h"
#include "libusock/usock.h"
#include "vtr/vtr.h"
#include "vtrc/vantrelc.h"

namespace
{

constexpr const char *SOCKET_NAME = "vantrelsock";
// A batch line, its terminating NUL included; longer lines are refused.
constexpr size_t LINE_SIZE = 1024;
// Words of a batch line the parser is given.
constexpr int LINE_WORDS = 31;

struct vtr_options {
    int instance = 0;
    int pid = 0;
    const char *file = nullptr;
    bool dry_run = false;
    bool quiet = false;
    int debug = 0;
};

void usage()
{
    printf("vtr - vantrel control utility\n"
           "Usage: vtr [options] <command|operation>\n"
           "Options:\n"
           "\t-i, --instance=NUM  Connect to vantrel instance number [0]\n"
           "\t-p, --pid=PID       Connect to vantrel instance by pid\n"
           "\t-c, --file=FILE     Run commands from file in batch mode\n"
           "\t-n, --dry-run       Check command syntax but do not execute\n"
           "\t-q, --quiet         Do not print error messages to stderr\n"
           "\t-d, --debug         Increase debug verbosity (-dd for more))\n"
           "\t-l, --list          List vantrel instances and exit\n"
           "\t-h, --help          Display this help and exit\n"
           "Commands:\n"
           "\tvtr configure\n"
           "\tvtr commit\n"
           "\tvtr check\n"
           "\tvtr info <ifname> [band <num>]\n"
           "\tvtr add dev <ifname> encap <radiotap|ethernet|udpip>\n"
           "\tvtr remove <dev>\n"
           "\tvtr show <dev>\n"
           "\tvtr dump devices\n"
           "\tvtr add sock <ip>[:<port>] proto <proto> <dev>\n"
           "\tvtr remove sock <ip>[:<port>] [proto gre]\n"
           "\tvtr show sock <ip>[:<port>] [proto gre]\n"
           "\tvtr show sock ethernet <dev>\n"
           "\tvtr dump sockets\n"
           "\tvtr add <type> <params> [bind :<port>/<dev> ...]\n"
           "\tvtr remove <node>\n"
           "\tvtr show <node>\n"
           "\tvtr dump nodes\n"
           "\tvtr add flow bssid <bssid> sta <mac> <node>\n"
           "\tvtr remove flow <id>\n"
           "\tvtr show flow <id>\n"
           "\tvtr dump flows\n"
           "Logging:\n"
           "\tvtr show log\n"
           "\tvtr show modules\n"
           "\tvtr tune log level {0-4}\n"
           "\tvtr tune log module [+|-] [<module>...]\n"
           "\tvtr tune log trace [<mac>]\n"
           "Device commands:\n"
           "\tvtr show <udpip> inet\n"
           "\tvtr show <udpip> inet6\n"
           "\tvtr show <radiotap> phy\n"
           "\tvtr tune <radiotap> phy channel <channel>\n"
           "Node commands:\n"
           "\tvtr show <radio|service|station> mac\n"
           "\tvtr show <filter> redirect\n"
           "\tvtr show <route> chain\n"
           "Flow commands:\n"
           "\tvtr tune flow <id> resequence <0|1>\n"
           "\tvtr tune flow <id> isolation <0|1>\n"
           "\tvtr show <radio|service|station> flow <id> mac\n"
           "\tvtr show <policer|shaper> flow <id> limits\n"
           "\tvtr tune <policer|shaper> flow <id> limit in|out <rate>\n"
           "\tvtr tune <policer|shaper> flow <id> limit in|out <burst>\n"
           "\tvtr tune <policer|shaper> flow <id> limit in|out <volume>\n"
           "\tvtr show <filter|breakout> flow <id> rules\n"
           "\tvtr tune <filter|breakout> flow <id> add <rule>\n"
           "\tvtr tune <filter|breakout> flow <id> clear rules\n"
           "\tvtr show <filter> flow <id> url\n"
           "\tvtr tune <filter> flow <id> url <url>\n"
           "XDP commands:\n"
           "\tvtr show xdp <path> entry <key>\n"
           "\tvtr dump xdp <path>\n"
           "Memory monitoring:\n"
           "\tvtr show memory <name>\n"
           "\tvtr dump memory\n"
           "Operations:\n"
           "\tvtr tap <node:port> [to <ifname>]\n"
           "\tvtr divert <device> [to <ifname>]\n"
           "\tvtr listen [<device|node>]\n"
           "\tvtr manage <route|service> <settings>\n"
           "Node types:\n"
           "\tradio <ifname>\n"
           "\tservice <bssid>\n"
           "\tstation <bssid>\n"
           "\tfilter\n"
           "\tbreakout\n"
           "\ttunnel <ip|ip6>:<port>\n"
           "\tgeneve|vxlan <ip|ip6>[:<port>] [vni <vni>]\n"
           "\tgre <ip|ip6>\n"
           "\tpmtu <ip|ip6>\n"
           "\tpolicer\n"
           "\tshaper\n"
           "\troute <node>:<port>/<node>:<port> ...\n"
           "Protocols:\n"
           "\tnative\n"
           "\tgeneve\n"
           "\tvxlan\n"
           "\tgre\n"
           "Limits:\n"
           "\trate <number> bps|kbps|Mbps|Gbps\n"
           "\tvolume|burst <number> [kB|MB|GB|kiB|MiB|GiB]\n"
           "\trate|volume|burst none\n"
           "Settings:\n"
           "\tssid <text>\n"
           "\tproto wpa|rsn|rsn256|ft ...\n"
           "\tcipher tkip|ccmp ...\n"
           "\tkey <text>\n"
           "\tidle <seconds>\n"
           "Environment:\n"
           "\tVARDIR     /var           %s\n"
           "\tRUNDIR     $VARDIR/run    %s\n",
           sys_vardir, sys_rundir);
}

// A decimal with an optional sign after leading white space, up to the first
// other character; no digits give 0, and a value beyond int is clamped.
int option_int(const char *text)
{
    long v = strtol(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

// The error text of a failed command: the system's message, or "Invalid
// command" when no errno was set.
void print_error()
{
    int err = errno;
    fprintf(stderr, "%s\n", err ? strerror(err) : "Invalid command");
}

struct list_state {
    int number;
};

int list_cb(unsigned pid, void *user)
{
    auto *st = static_cast<struct list_state *>(user);
    printf("%d  pid=%u\n", st->number++, pid);
    return 0;
}

struct instance_state {
    int counter;
};

int vtr_instance_cb(unsigned pid, void *user)
{
    auto *st = static_cast<struct instance_state *>(user);
    return st->counter-- == 0 ? int(pid) : 0;
}

// The process ID of the daemon to talk to, or 0 when none is found.
pid_t locate_daemon(const struct vtr_options *opt)
{
    if (opt->pid > 0)
        return opt->pid;
    if (opt->pid < 0)
        return 0;
    struct instance_state st = {opt->instance};
    int pid = unix_socket_scan(sys_rundir, SOCKET_NAME, vtr_instance_cb, &st);
    return pid > 0 ? pid : 0;
}

// "<run directory>/vantrelsock.<pid>"; -1 with ENAMETOOLONG when it does not
// fit a UNIX socket address (a cut path would name another socket).
int socket_path(pid_t pid, char *path, size_t size)
{
    int n = snprintf(path, size, "%s/%s.%u", sys_rundir, SOCKET_NAME, (unsigned)pid);
    if (n < 0 || size_t(n) >= size || size_t(n) > USOCK_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// The batch is one transaction of its own: a configure or commit line would
// nest in it or end it early, leaving the daemon in configure mode or the
// rest of the file outside the transaction.
bool refused_in_batch(uint32_t kind)
{
    return kind == VTR_INFO || kind == VTR_TAP || kind == VTR_DIVERT || kind == VTR_LISTEN ||
           kind == VTR_MANAGE || kind == VTR_CONFIGURE || kind == VTR_COMMIT;
}

// One parsed line of a batch file.
struct batch_line {
    size_t number;
    std::string text;
    struct vtr_request request;
};

void free_lines(std::vector<struct batch_line> &lines)
{
    for (auto &l : lines)
        vtr_request_free(&l.request);
    lines.clear();
}

// Reads one line into `buf`; false at the end of the file or on a read
// error.  A line that does not fit, or that holds a NUL byte (its text would
// end there), is read to its end and marked refused, so that it is refused
// whole and never runs in pieces.
bool read_line(FILE *f, char *buf, size_t size, bool *refused)
{
    *refused = false;
    size_t len = 0;
    int c;
    while ((c = getc(f)) != EOF) {
        if (c == '\n')
            break;
        if (c == '\0' || len + 1 >= size)
            *refused = true;
        else
            buf[len++] = char(c);
    }
    buf[len] = '\0';
    return c != EOF || len > 0 || *refused;
}

// Parses every line of the file before anything is sent: an invalid line
// applies nothing.  0, or 1 after reporting the line.
int batch_parse(FILE *f, const char *name, const struct vtr_options *opt,
                std::vector<struct batch_line> &lines)
{
    char buf[LINE_SIZE];
    bool refused;
    size_t number = 0;
    while (read_line(f, buf, sizeof(buf), &refused)) {
        number++;
        bool valid = !refused;
        char *text = strtrim(buf);
        if (valid && (*text == '#' || *text == '\0'))
            continue;
        struct batch_line line = {number, text, {}};
        if (valid) {
            char *words[LINE_WORDS + 1] = {const_cast<char *>("vtr")};
            int n = strsplit(text, words + 1, LINE_WORDS);
            if (n == 0)
                continue;
            if (opt->debug && opt->dry_run)
                printf("check: %s\n", line.text.c_str());
            valid = n > 0 && n <= LINE_WORDS && vtr_parse(n + 1, words, &line.request) == 0 &&
                    !refused_in_batch(line.request.kind);
        }
        if (!valid) {
            vtr_request_free(&line.request);
            fflush(stdout);
            fprintf(stderr, "%s: %zu: Invalid command\n", name, number);
            return 1;
        }
        lines.push_back(line);
    }
    if (ferror(f)) {
        fprintf(stderr, "Could not read %s: %s\n", name, strerror(errno));
        return 1;
    }
    return 0;
}

// Runs the parsed lines between a configure and a commit on one connection.
int batch_execute(struct vtrc *h, const char *name, const struct vtr_options *opt,
                  const std::vector<struct batch_line> &lines)
{
    struct vtr_request commit = {};
    commit.kind = VTR_COMMIT;
    // A refused configure lets the batch run outside configure mode: what
    // only reads succeeds, and the commit at the end reports the refusal.
    if (vtrc_configure(h) < 0)
        return 1;
    for (const auto &line : lines) {
        if (opt->debug) {
            printf("%s\n", line.text.c_str());
            fflush(stdout);
        }
        errno = 0;
        if (vtr_execute_with(h, &line.request) < 0) {
            fprintf(stderr, "%s: %zu: %s\n", name, line.number,
                    errno ? strerror(errno) : "Invalid command");
            vtr_execute_with(h, &commit);
            return 1;
        }
    }
    // Nothing of the file took effect before the commit: its failure fails
    // the batch.
    errno = 0;
    if (vtr_execute_with(h, &commit) < 0) {
        print_error();
        return 1;
    }
    return 0;
}

int batch(const struct vtr_options *opt, const char *path)
{
    bool from_stdin = strcmp(opt->file, "-") == 0;
    const char *name = from_stdin ? "stdin" : opt->file;
    FILE *f = from_stdin ? stdin : fopen(opt->file, "re");
    if (!f) {
        fprintf(stderr, "Could not open %s: %s\n", opt->file, strerror(errno));
        return 1;
    }
    std::vector<struct batch_line> lines;
    errno = 0;
    int rc = batch_parse(f, name, opt, lines);
    if (!from_stdin)
        fclose(f);
    if (rc != 0 || opt->dry_run) {
        free_lines(lines);
        return rc;
    }

    struct vtrc *h = vtrc_create(path, nullptr, nullptr, nullptr);
    if (!h) {
        free_lines(lines);
        print_error();
        return 1;
    }
    rc = batch_execute(h, name, opt, lines);
    free_lines(lines);
    vtrc_delete(h);
    return rc;
}

int single(const struct vtr_options *opt, struct vtr_request *req, pid_t pid, const char *path)
{
    if (opt->dry_run)
        return 0;
    errno = 0;
    int rc;
    switch (req->kind) {
    case VTR_TAP:
    case VTR_DIVERT:
    case VTR_LISTEN:
        rc = vtr_listen(path, req, pid);
        break;
    case VTR_MANAGE:
        rc = vtr_manage(path, req, pid);
        break;
    default:
        rc = vtr_execute(path, req);
        break;
    }
    if (rc < 0) {
        fflush(stdout);
        print_error();
        return 1;
    }
    return 0;
}

int run(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"instance", required_argument, nullptr, 'i'},
        {"pid", required_argument, nullptr, 'p'},
        {"file", required_argument, nullptr, 'c'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"quiet", no_argument, nullptr, 'q'},
        {"debug", no_argument, nullptr, 'd'},
        {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    struct vtr_options opt;
    optind = 0;
    int c;
    // Options end at the first command word: "-vantreld" after "module" is
    // the command's, not an option cluster.
    while ((c = getopt_long(argc, argv, "+i:p:c:nqdlh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'i':
            opt.instance = option_int(optarg);
            break;
        case 'p':
            opt.pid = option_int(optarg);
            break;
        case 'c':
            opt.file = optarg;
            break;
        case 'n':
            opt.dry_run = true;
            break;
        case 'q':
            opt.quiet = true;
            break;
        case 'd':
            opt.debug++;
            break;
        case 'l': {
            struct list_state st = {0};
            unix_socket_scan(sys_rundir, SOCKET_NAME, list_cb, &st);
            return 0;
        }
        case 'h':
            usage();
            return 0;
        default:
            return 1;
        }
    }
    if (opt.quiet) {
        // Standard error stays open on /dev/null: a closed descriptor 2
        // would be reused by the next socket, and every error line would
        // go to the daemon.
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            if (null != STDERR_FILENO)
                close(null);
        }
        opt.debug = 0;
    }

    struct vtr_request req = {};
    if (!opt.file) {
        if (optind >= argc) {
            usage();
            return 1;
        }
        // The parser skips the word in front of the command.
        if (vtr_parse(argc - optind + 1, argv + optind - 1, &req) < 0) {
            fprintf(stderr, "Invalid command\n");
            return 1;
        }
        if (req.kind == VTR_INFO) {
            if (opt.dry_run)
                return 0;
            errno = 0;
            if (vtr_info(&req) < 0) {
                fflush(stdout);
                print_error();
                return 1;
            }
            return 0;
        }
    }

    pid_t pid = locate_daemon(&opt);
    if (pid == 0 && !opt.dry_run) {
        fprintf(stderr, "vantreld instance #%d not found\n", opt.instance);
        vtr_request_free(&req);
        return 1;
    }
    log_open("", opt.debug, LOG_MODULE_MASK, 0, log_stderr);
    char path[USOCK_PATH_MAX + 1];
    if (socket_path(pid, path, sizeof(path)) < 0 && !opt.dry_run) {
        print_error();
        vtr_request_free(&req);
        return 1;
    }

    int rc = opt.file ? batch(&opt, path) : single(&opt, &req, pid, path);
    vtr_request_free(&req);
    fflush(stdout);
    return rc;
}

} // namespace

int vtr_main(int argc, char **argv)
{
    sys_dirs_init();
    int rc = run(argc, argv);
    log_close();
    sys_dirs_free();
    return rc;
}
