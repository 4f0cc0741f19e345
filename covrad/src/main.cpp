// covrad: the control-plane daemon's command line, start-up with its
// data-plane child, signals and exit.
#include "covrad/covrad.h"

#include <fcntl.h>
#include <getopt.h>
#include <linux/close_range.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "covrad/covrad_ctl.h"
#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "libdriver/genl_unix.h"
#include "libdriver/nl80211.h"
#include "libusock/uclient.h"

// Number of the latest signal covrad_signal_handler took, 0 if none came. The exit path of
// covrad_main logs it. A later signal overwrites an earlier one, so after SIGTERM a SIGCHLD can be
// the one named.
volatile sig_atomic_t covrad_last_signal;
// Ends the wait for the child's socket, the attach retries and the run loop. The handler sets it
// for a stop signal or once a child was reaped; covrad_main clears it just before it reads the
// options.
volatile sig_atomic_t covrad_stopping;

namespace
{

// These two defaults are printed by usage(). The child is passed a size when the option was given,
// so changing a number here changes the help text and not the data plane.
constexpr unsigned DEFAULT_BUFFER_SIZE = 2048;
constexpr unsigned DEFAULT_XDP_FLOWS = 512;
// The longest path a UNIX socket address holds.
constexpr size_t SOCK_PATH_MAX = sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 1;

// Owned here and freed by the exit handler, which runs after covrad_main.
char *sock_path;
// Base name of the data plane's socket. The child gets it with -S, and covrad_main then waits for
// this name with a dot and the child's process ID appended.
char *vantrel_path;
// Null when no data-plane binary was found at start. That is an error only if -D has not filled it
// by the end of the options, and usage() prints an empty string for it.
char *dp_binary;
char *pid_path;
char *log_path;
char *test_nl80211;
char *test_sysfs;

// The data-plane child.  The SIGCHLD handler reaps it and notes that it
// did, so that nothing signals a process ID the system may have reused.
volatile sig_atomic_t child_pid;
// Once set, the child's process ID must not be used any more: the exit path neither signals nor
// waits for it.
volatile sig_atomic_t child_reaped;
// Set by SIGINT, SIGTERM and SIGQUIT: a child that dies afterwards was
// asked to.
volatile sig_atomic_t stop_asked;
// Turns the exit status into 1 even though covrad_stopping is set, so that a supervisor can tell a
// lost data plane from an ordered stop.
volatile sig_atomic_t child_died_unasked;

// Values start at 256, above any single character, so that a long option without a letter cannot
// collide with a short one in the switch of covrad_main.
enum long_only : int {
    OPT_VERSION = 256,
    OPT_FEATURES,
    OPT_BUFFER_SIZE,
    OPT_CACHE_LIMIT,
    OPT_CLIENT_LIMIT,
    OPT_RESEQUENCE,
    OPT_XDP_FLOWS,
    OPT_XDP_FRAGMENT,
    OPT_TEST_NL80211,
    OPT_TEST_SYSFS,
};

// An entry that names a letter is handled by the same case as the short option. The all-zero entry
// marks the end for getopt_long and must stay last.
const struct option long_options[] = {
    {"version", no_argument, nullptr, OPT_VERSION},
    {"features", no_argument, nullptr, OPT_FEATURES},
    {"daemon", no_argument, nullptr, 'B'},
    {"configure", no_argument, nullptr, 'C'},
    {"interface", required_argument, nullptr, 'i'},
    {"port", required_argument, nullptr, 'p'},
    {"indoor", no_argument, nullptr, 'e'},
    {"outdoor", no_argument, nullptr, 'o'},
    {"resets", required_argument, nullptr, 'r'},
    {"model-id", required_argument, nullptr, 'm'},
    {"firmware-id", required_argument, nullptr, 'f'},
    {"device-id", required_argument, nullptr, 'u'},
    {"control-sock", required_argument, nullptr, 'S'},
    {"data-plane", required_argument, nullptr, 'D'},
    {"pid-file", required_argument, nullptr, 'P'},
    {"log-file", required_argument, nullptr, 'F'},
    {"log-syslog", no_argument, nullptr, 'L'},
    {"log-pid", no_argument, nullptr, 'x'},
    {"log-time", no_argument, nullptr, 't'},
    {"log-line", no_argument, nullptr, 'l'},
    {"buffer-size", required_argument, nullptr, OPT_BUFFER_SIZE},
    {"cache-limit", required_argument, nullptr, OPT_CACHE_LIMIT},
    {"client-limit", required_argument, nullptr, OPT_CLIENT_LIMIT},
    {"resequence", no_argument, nullptr, OPT_RESEQUENCE},
    {"xdp-flows", required_argument, nullptr, OPT_XDP_FLOWS},
    {"xdp-fragment", required_argument, nullptr, OPT_XDP_FRAGMENT},
    // For tests only (a simulated radio kernel in another process); passed
    // on to the data plane.
    {"test-nl80211", required_argument, nullptr, OPT_TEST_NL80211},
    {"test-sysfs", required_argument, nullptr, OPT_TEST_SYSFS},
    {"debug", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Called from inside the option loop, so the paths shown are those in force at that point: a -S or
// -P placed before -h shows up as the default in the brackets.
void usage()
{
    printf("Covra ZELM access point control plane daemon\n");
    printf("Usage: covrad [options...]\n"
           "Options:\n"
           "\t    --version             Show software version\n"
           "\t    --features            Show software features\n"
           "\t-B, --daemon              Run as background daemon\n"
           "\t-C, --configure           Start in configure mode\n"
           "\t-i, --interface=DEV       Set WAN interface device\n"
           "\t-p, --port=PORT           Set controller UDP port [%u]\n"
           "\t-e, --indoor              Set indoor-only regulatory mode\n"
           "\t-o, --outdoor             Set outdoor-only regulatory mode\n"
           "\t-r, --resets=NUM          Set system reset counter\n"
           "\t-m, --model-id=STR        Set model id string\n"
           "\t-f, --firmware-id=STR     Set firmware id string\n"
           "\t-u, --device-id=MAC       Set device id MAC address\n"
           "\t-S, --control-sock=PATH   Control socket path [%s]\n"
           "\t-D, --data-plane=PATH     Data plane daemon binary [%s]\n"
           "\t-P, --pid-file=PATH       Daemon PID lock file [%s]\n"
           "\t-F, --log-file=PATH       Log to file instead of stderr/syslog\n"
           "\t-L, --log-syslog          Log to syslog (default for -B)\n"
           "\t-x, --log-pid             Include daemon PID in log messages\n"
           "\t-t, --log-time            Include timestamp in log messages\n"
           "\t-l, --log-line            Include line number in log messages\n"
           "\t    --buffer-size=SIZE    Set packet buffer size [%u]\n"
           "\t    --cache-limit=SIZE    Limit binding cache size\n"
           "\t    --client-limit=NUM    Limit number of concurrent clients\n"
           "\t    --resequence          Assign new transmit sequence numbers\n"
           "\t    --xdp-flows=NUM       Set XDP flow table size [%u]\n"
           "\t    --xdp-fragment=DEV    Set XDP fragmentation device\n"
           "\t-d, --debug               Increase logging (-dd more verbose)\n"
           "\t-h, --help                Display this help and exit\n"
           "Environment:\n"
           "\tTMPDIR     /tmp           %s\n"
           "\tVARDIR     /var           %s\n"
           "\tRUNDIR     $VARDIR/run    %s\n",
           COVRAD_DEFAULT_PORT, sock_path, dp_binary ? dp_binary : "", pid_path,
           DEFAULT_BUFFER_SIZE, DEFAULT_XDP_FLOWS, sys_tmpdir, sys_vardir, sys_rundir);
}

// Replaces one of the owned path strings by the canonical form of an argument. On failure it
// prints the reason and leaves the slot as it was; the caller then ends the program.
bool set_path(char **slot, const char *prog, const char *arg)
{
    char *path = path_canonicalize(arg);
    if (!path) {
        fprintf(stderr, "%s: bad path '%s': %s\n", prog, arg, strerror(errno));
        return false;
    }
    // The old string goes only after the new one exists. This also covers an option given twice:
    // the last one wins and the earlier string is not leaked.
    free(*slot);
    *slot = path;
    return true;
}

// Returns a string the caller owns, or null. After a failed asprintf the pointer has no defined
// value, which is why null is returned and not `path`.
char *join_path(const char *dir, const char *name)
{
    char *path;
    if (asprintf(&path, "%s/%s", dir, name) < 0)
        return nullptr;
    return path;
}

// A whole unsigned number of base 0 (decimal, 0x hexadecimal, 0 octal) that
// fits `max`.
bool parse_number(const char *text, unsigned long max, unsigned long *value)
{
    // strtoul reports overflow through errno alone, so errno is cleared first. `end` refuses text
    // without a number and text after one: "0x10" gives 16 and "010" gives 8, while "" and "12a"
    // fail. The value is written even when the result is false, so callers must not use it then.
    char *end;
    errno = 0;
    *value = strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && *value <= max;
}

// A socket is named "<path>.<pid>": the path must leave room for any
// process ID in a socket address, or the name would be cut.
bool sock_path_fits(const char *path)
{
    // Counts the digits of the largest process ID. For 4194304 the loop divides six times and
    // gives 7, so with the 107 usable bytes of a Linux socket address a path may have 99: 99 + 1
    // for the dot + 7. A reading that is not positive is replaced by 4194304.
    int pid_max = sysctl_get_int("kernel.pid_max", 4194304);
    int digits = 1;
    for (int n = pid_max > 0 ? pid_max : 4194304; n >= 10; n /= 10)
        digits++;
    return strlen(path) + 1 + (size_t)digits <= SOCK_PATH_MAX;
}

// The log file begins anew at each start.  A daemon running as root must
// not follow a link planted where its log goes: the file is created here,
// never opened if it exists again after the unlink.
int open_log_file(const char *path, int level, uint8_t options)
{
    // The result is not checked: a missing file is the normal case, and if the old one could not
    // be removed, O_EXCL makes the open below fail.
    unlink(path);
    // O_APPEND puts each write at the current end of the file, which matters because the data
    // plane is given the same path with -F. O_CLOEXEC keeps this descriptor out of the data plane.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
        return -1;
    }
    return log_open_fd(fd, level, LOG_MODULE_MASK, options);
}

// Reaps what has died; async-signal-safe.  Returns true when anything was
// reaped.
bool reap_children()
{
    bool reaped = false;
    int status;
    pid_t pid;
    // Several deaths can be merged into one SIGCHLD, so the loop goes on until waitpid has nothing
    // more to give: 0 while children still run, -1 when there are none.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        reaped = true;
        if (pid == child_pid) {
            child_reaped = 1;
            // Order decides here. A child that ends after SIGTERM reached the daemon is an
            // expected end; one that ends first is a failure, even if a stop signal follows.
            if (!stop_asked)
                child_died_unasked = 1;
        }
    }
    return reaped;
}

// The argument vector for execve. It borrows the strings it points to, and argv may point into
// `debug` and `letters` of the same object, so a filled one must not be copied and must stay alive
// until the exec. add() does not check the bound: at most 18 words and the closing null are
// stored, which fits 24. A new option has to keep within that.
struct child_args {
    const char *argv[24];
    int argc;
    char debug[8];
    char letters[8];
    void add(const char *word) { argv[argc++] = word; }
};

// Translates the parent's settings into the data plane's command line. It runs before the fork, so
// the child has nothing left to compute. Options that were not given are left out, which leaves
// their defaults to the data plane.
void build_child_args(struct child_args *a, int level, bool syslog, uint8_t letters_given,
                      const char *buffer_size, const char *xdp_flows, const char *xdp_fragment)
{
    a->argc = 0;
    a->add(dp_binary);
    a->add("-S");
    a->add(vantrel_path);
    // Repeats the letter once per level: level 3 becomes "-ddd". Level 4 needs six bytes with the
    // dash and the terminator, within the eight of `debug`. Level 0 adds no word.
    if (level >= 1 && level <= 4) {
        a->debug[0] = '-';
        memset(a->debug + 1, 'd', (size_t)level);
        a->debug[level + 1] = '\0';
        a->add(a->debug);
    }
    if (log_path) {
        a->add("-F");
        a->add(log_path);
    }
    if (syslog)
        a->add("-L");
    // Bits 1, 2 and 4 stand for -x, -t and -l. With -x and -l given the value is 5 and the word
    // "-xl".
    if (letters_given) {
        size_t n = 0;
        a->letters[n++] = '-';
        if (letters_given & 1)
            a->letters[n++] = 'x';
        if (letters_given & 2)
            a->letters[n++] = 't';
        if (letters_given & 4)
            a->letters[n++] = 'l';
        a->letters[n] = '\0';
        a->add(a->letters);
    }
    // Handed on as the text the user typed. The parent does not check these values.
    if (buffer_size) {
        a->add("--buffer-size");
        a->add(buffer_size);
    }
    if (xdp_flows) {
        a->add("--xdp-flows");
        a->add(xdp_flows);
    }
    if (xdp_fragment) {
        a->add("--xdp-fragment");
        a->add(xdp_fragment);
    }
    if (test_nl80211) {
        a->add("--test-nl80211");
        a->add(test_nl80211);
    }
    if (test_sysfs) {
        a->add("--test-sysfs");
        a->add(test_sysfs);
    }
    // execve finds the end of the arguments by this null pointer.
    a->argv[a->argc] = nullptr;
}

// The child's side of the fork: becomes the data plane or ends with status
// 1.  Nothing of the parent's is released here, and no exit handler of the
// parent runs (_exit).
[[noreturn]] void run_child(const struct child_args *a, pid_t parent)
{
    // The mask survives execve. With SIGINT blocked, Ctrl-C at a terminal, which reaches the whole
    // process group, does not stop the data plane ahead of its parent; the parent's exit path
    // sends SIGTERM instead. Setting the whole mask also unblocks SIGCHLD, which covrad_main had
    // blocked around the fork.
    sigset_t only_int;
    sigemptyset(&only_int);
    sigaddset(&only_int, SIGINT);
    // Killed with its parent; a parent that is gone already would never
    // deliver that.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent &&
        sigprocmask(SIG_SETMASK, &only_int, nullptr) == 0 &&
        syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        execve(a->argv[0], const_cast<char *const *>(a->argv), environ);
    // Kept before logging, which may change errno. Descriptors from 3 up were marked close-on-exec
    // rather than closed, so the log is still open to report a failed exec.
    int err = errno;
    LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to start %s: %s", a->argv[0], strerror(err));
    _exit(1);
}

// Until the child's socket appears, the child dies or a signal stops us.
void wait_for_child_socket(const char *path)
{
    // Polls every 10 ms, and either of the two checks is enough to end the wait. The reason for
    // returning is not reported: the caller looks at covrad_stopping, which the handler also sets
    // when the child was reaped.
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
    while (!covrad_stopping && !child_reaped) {
        if (access(path, F_OK) == 0 || unix_socket_exists(&addr))
            return;
        usleep(10000);
    }
}

// Names the common signals for the last log line. Others, SIGQUIT among them, give an empty
// string, and the line then shows the number alone.
const char *signal_suffix(int sig)
{
    switch (sig) {
    case SIGINT:
        return "(SIGINT)";
    case SIGTERM:
        return "(SIGTERM)";
    case SIGCHLD:
        return "(SIGCHLD)";
    default:
        return "";
    }
}

} // namespace

// Registered before the first path is allocated, so it also cleans up after the early returns of
// covrad_main. Pointers are cleared after the free, which makes a second run harmless. The forked
// child leaves through _exit and does not come here.
void covrad_atexit()
{
    sys_dirs_free();
    log_close();
    for (char **text : {&sock_path, &vantrel_path, &dp_binary, &pid_path, &log_path, &test_nl80211,
                        &test_sysfs}) {
        free(*text);
        *text = nullptr;
    }
}

// Runs between any two instructions of the daemon, so what it calls, covrad_stop included, must be
// async-signal-safe. It records the signal, decides whether to stop and wakes the control loop.
void covrad_signal_handler(int signum)
{
    // reap_children usually ends with a failing waitpid, which sets errno. The interrupted code
    // may be about to read its own errno, so the old value is put back at the end.
    int saved = errno;
    covrad_last_signal = signum;
    if (signum == SIGTERM || signum == SIGINT || signum == SIGQUIT) {
        stop_asked = 1;
        covrad_stopping = 1;
    } else if (signum == SIGCHLD && reap_children()) {
        // The data plane died: the daemon cannot go on without it.
        covrad_stopping = 1;
    }
    // Before covrad_create has returned there is no object to stop and the flag alone has to do.
    // Once stopping is set, each further handled signal calls covrad_stop again, so that call must
    // bear repetition.
    if (covrad_stopping && covrad_ctl_current)
        covrad_stop(covrad_ctl_current);
    errno = saved;
}

// Runs the daemon from options to exit status. Order matters: options are checked while errors can
// still go to the terminal, then come detaching, the log, the control object, the signal handlers
// and last the fork of the data plane. The parent attaches to the child's socket and runs until a
// signal or the child's death sets covrad_stopping, then tears down in reverse. A return before
// the fork has no child to clean up.
int covrad_main(int argc, char **argv)
{
    const char *prog = argv[0];
    unsigned long port = COVRAD_DEFAULT_PORT;
    covrad_init();
    sys_dirs_init();
    atexit(covrad_atexit);
    sock_path = join_path(sys_rundir, COVRAD_SOCK_NAME);
    vantrel_path = join_path(sys_rundir, "vantrelsock");
    pid_path = join_path(sys_rundir, COVRAD_PID_NAME);
    if (!sock_path || !vantrel_path || !pid_path)
        return 1;
    dp_binary = proc_exe_path(getpid(), "vantreld");
    // The reason is kept because later calls overwrite errno. The failure is not reported yet,
    // since -D may still name a binary.
    int dp_errno = dp_binary ? 0 : errno;

    bool background = false, syslog = false, indoor = false, outdoor = false;
    bool resequence = false;
    int configure = 0, level = 0;
    uint8_t log_options = 0, letters = 0;
    unsigned long resets = 0, client_limit = 0;
    uint64_t cache_limit = 0;
    unsigned wan_ifindex = 0;
    const char *model_id = nullptr, *firmware_id = nullptr;
    const char *buffer_size = nullptr, *xdp_flows = nullptr, *xdp_fragment = nullptr;
    uint8_t device_id[6] = {};
    bool have_device_id = false;

    // These flags, and optind below, outlive a call. Setting them here gives a second call in the
    // same process the same start as the first.
    covrad_stopping = 0;
    covrad_last_signal = 0;
    child_pid = 0;
    child_reaped = 0;
    stop_asked = 0;
    child_died_unasked = 0;

    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "BCS:D:P:F:Li:p:eor:m:f:u:xtldh", long_options,
                              nullptr)) != -1) {
        switch (opt) {
        case OPT_VERSION:
            printf("%s\n", COVRAD_VERSION);
            return 0;
        case OPT_FEATURES:
            printf("%s\n", features_text);
            return 0;
        case 'B':
            background = true;
            break;
        case 'C':
            configure = 1;
            break;
        case 'i':
            // The name is resolved at once, so the interface must exist when the daemon starts.
            // Index 0 means no such interface, and it is also what remains when -i is absent.
            wan_ifindex = if_nametoindex(optarg);
            if (!wan_ifindex) {
                fprintf(stderr, "%s: %s: %s\n", prog, optarg, strerror(errno));
                return 1;
            }
            break;
        case 'p':
            // Port 0 and ports beyond 16 bits name no controller.
            if (!parse_number(optarg, 65535, &port) || port == 0) {
                fprintf(stderr, "%s: invalid controller port '%s'\n", prog, optarg);
                return 1;
            }
            break;
        case 'e':
            indoor = true;
            break;
        case 'o':
            outdoor = true;
            break;
        case 'r': {
            char *end;
            errno = 0;
            resets = strtoul(optarg, &end, 0);
            if (errno) {
                fprintf(stderr, "%s: invalid reset count '%s'\n", prog, optarg);
                return 1;
            }
            break;
        }
        case 'm':
            // Like the other plain `optarg` values this points into argv and is not copied.
            model_id = optarg;
            break;
        case 'f':
            firmware_id = optarg;
            break;
        case 'u':
            if (mac_parse(device_id, optarg) < 0) {
                fprintf(stderr, "%s: invalid argument for option '-%c'\n", prog, 'u');
                return 1;
            }
            have_device_id = true;
            break;
        case 'S':
            if (!set_path(&sock_path, prog, optarg))
                return 1;
            break;
        case 'D':
            if (!set_path(&dp_binary, prog, optarg))
                return 1;
            break;
        case 'P':
            if (!set_path(&pid_path, prog, optarg))
                return 1;
            break;
        case 'F':
            if (!set_path(&log_path, prog, optarg))
                return 1;
            break;
        case 'L':
            syslog = true;
            break;
        case 'x':
            // Each log letter is recorded twice: in log_options for the daemon's own log and in
            // `letters` for the child's command line.
            log_options |= LOG_OPT_PID;
            letters |= 1;
            break;
        case 't':
            log_options |= LOG_OPT_TIME;
            letters |= 2;
            break;
        case 'l':
            log_options |= LOG_OPT_FILE | LOG_OPT_LINE;
            letters |= 4;
            break;
        case OPT_BUFFER_SIZE:
            buffer_size = optarg;
            break;
        case OPT_CACHE_LIMIT: {
            char *end;
            errno = 0;
            cache_limit = strtosize(optarg, &end);
            bool ok = errno != ERANGE;
            // One B may follow the number and its unit. It is skipped before the check that
            // nothing is left over.
            if (*end == 'B' || *end == 'b')
                end++;
            // The limit is a 32-bit byte budget: what does not fit is refused,
            // not cut.
            if (!ok || *end != '\0' || cache_limit < (uint64_t)page_size() ||
                cache_limit > UINT32_MAX) {
                fprintf(stderr, "%s: invalid value for option '--cache-limit'\n", prog);
                return 1;
            }
            break;
        }
        case OPT_CLIENT_LIMIT:
            // Zero is refused because a limit of 0 is what covrad_create receives when the option
            // is absent.
            if (!parse_number(optarg, UINT32_MAX, &client_limit) || client_limit == 0) {
                fprintf(stderr, "%s: invalid value for option '--client-limit'\n", prog);
                return 1;
            }
            break;
        case OPT_RESEQUENCE:
            resequence = true;
            break;
        case OPT_XDP_FLOWS:
            xdp_flows = optarg;
            break;
        case OPT_XDP_FRAGMENT:
            xdp_fragment = optarg;
            break;
        case OPT_TEST_NL80211:
            if (!set_path(&test_nl80211, prog, optarg))
                return 1;
            // Installed while the options are read, for this process. The child gets the same path
            // through build_child_args and has to install it for itself.
            if (genl_unix_install(test_nl80211) < 0) {
                fprintf(stderr, "%s: invalid value for option '--test-nl80211'\n", prog);
                return 1;
            }
            break;
        case OPT_TEST_SYSFS:
            if (!set_path(&test_sysfs, prog, optarg))
                return 1;
            nl80211_set_sysfs_root(test_sysfs);
            break;
        case 'd':
            level++;
            break;
        case 'h':
            usage();
            return 0;
        // getopt_long has already printed what was wrong with the option.
        default:
            return 1;
        }
    }

    if (indoor && outdoor) {
        fprintf(stderr, "%s: options '--indoor' and '--outdoor' cannot both be set\n", prog);
        return 1;
    }
    if (!dp_binary) {
        fprintf(stderr, "Could not locate data plane binary %s: %s\n", "vantreld",
                strerror(dp_errno));
        return 1;
    }
    // Socket names longer than an address holds would be cut, and the child's
    // awaited for ever.
    for (const char *path : {sock_path, vantrel_path}) {
        if (!sock_path_fits(path)) {
            fprintf(stderr, "%s: bad path '%s': %s\n", prog, path, strerror(ENAMETOOLONG));
            return 1;
        }
    }

    // Detaching comes before the log and the control object are opened. The matching
    // daemonize_done follows once both exist, so a failure in between returns without it.
    if (background && daemonize("covrad", pid_path) < 0)
        return 1;

    // In the background the log goes to syslog unless a file was named, whether or not -L was
    // given. In the foreground -L stands as given.
    if (background)
        syslog = log_path == nullptr;
    int rc = log_path ? open_log_file(log_path, level, log_options)
                      : log_open("covrad", level, LOG_MODULE_MASK, log_options,
                                 syslog ? log_syslog : log_stderr);
    if (rc < 0)
        return 1;

    // Stored in the global before the handlers are installed, so a handler finds either a complete
    // object or, earlier, none. The casts lose nothing for the two limits, which were checked
    // against 32 bits above.
    covrad_ctl_current = covrad_create(
        sock_path, model_id, firmware_id,
        have_device_id && memcmp(device_id, "\0\0\0\0\0\0", 6) != 0 ? device_id : nullptr,
        (uint32_t)cache_limit, (uint32_t)client_limit, wan_ifindex, configure, indoor, outdoor,
        (uint32_t)resets, resequence);
    if (!covrad_ctl_current)
        return 1;
    if ((background && daemonize_done() < 0) || (syslog && redirect_stdio() < 0)) {
        covrad_free(covrad_ctl_current);
        return 1;
    }

    // The handler is installed without SA_RESTART: a blocking call returns early with EINTR, and
    // the loops below get to look at covrad_stopping. SIGCHLD also comes when the child is merely
    // stopped or continued; nothing is reaped then and the daemon goes on.
    struct sigaction ignore = {}, handle = {}, dfl = {};
    ignore.sa_handler = SIG_IGN;
    ignore.sa_flags = SA_NOCLDSTOP;
    handle.sa_handler = covrad_signal_handler;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&ignore.sa_mask);
    sigemptyset(&handle.sa_mask);
    sigemptyset(&dfl.sa_mask);
    // An ignored signal stays ignored across execve, so the data plane starts with these ignored
    // too, while the handled ones go back to their defaults. With SIGPIPE ignored, writing to a
    // closed peer fails with EPIPE instead of ending the daemon.
    for (int sig : {SIGALRM, SIGHUP, SIGPIPE, SIGIO, SIGPROF, SIGUSR1, SIGUSR2, SIGVTALRM})
        sigaction(sig, &ignore, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGCHLD})
        sigaction(sig, &handle, nullptr);

    LOG(LOG_MOD_COVRAD, LOG_INFO, "Starting covrad - Covra control plane daemon");
    LOG(LOG_MOD_COVRAD, LOG_INFO, "Version %s", COVRAD_VERSION);

    struct child_args args;
    build_child_args(&args, level, syslog, letters, buffer_size, xdp_flows, xdp_fragment);
    // The child's ID is known before its death can be reaped.
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Without the block a child that dies at once would be compared with a child_pid of 0.
    // child_reaped would stay 0, and the exit path would signal a process that is gone.
    sigprocmask(SIG_BLOCK, &chld, &saved);
    // Taken before the fork, so that the child can compare it with getppid() and notice a parent
    // that has already died.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        run_child(&args, parent);
    if (pid > 0)
        child_pid = pid;
    // A SIGCHLD held back since the block is delivered here, now that child_pid is set.
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        // Falls through to the exit path, which frees the control object and returns 1 because no
        // child was started.
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to start %s: %s", dp_binary, strerror(errno));
    } else {
        char path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
        // Child 1234 with the base "/run/vantrelsock" gives "/run/vantrelsock.1234".
        // sock_path_fits has made sure that this is not cut.
        snprintf(path, sizeof(path), "%s.%u", vantrel_path, (unsigned)pid);
        wait_for_child_socket(path);
        // An attach that fails is tried again after a second. A signal cuts the sleep short, so
        // stopping is not delayed by it.
        while (!covrad_stopping && covrad_attach(covrad_ctl_current, (uint32_t)pid, path) < 0)
            sleep(1);
        while (!covrad_stopping)
            covrad_run(covrad_ctl_current, (uint16_t)port);
    }

    // Exit path.
    if (covrad_last_signal && (log_config.modules & LOG_MOD_COVRAD))
        LOG(LOG_MOD_COVRAD, LOG_INFO, "Terminated by signal %d %s", (int)covrad_last_signal,
            signal_suffix(covrad_last_signal));
    sigset_t all;
    sigfillset(&all);
    // All signals are held while the handlers are removed. Afterwards covrad_signal_handler cannot
    // call covrad_stop on the object being freed, and SIGCHLD no longer reaps: a child that dies
    // now keeps its process ID until the waitpid below. A second SIGTERM from here on ends the
    // daemon at once.
    sigprocmask(SIG_BLOCK, &all, &saved);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGCHLD})
        sigaction(sig, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    covrad_free(covrad_ctl_current);
    // child_reaped can no longer change here, so the ID is either still ours or left alone.
    if (pid > 0 && !child_reaped) {
        kill(pid, SIGTERM);
        int status;
        // Collects the child, however long its shutdown takes; a wait broken off by a signal is
        // repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
    }
    // SIGTERM followed by a normal teardown gives 0. A child that died on its own gives 1, and so
    // does a failed fork.
    return covrad_stopping && !child_died_unasked && pid > 0 ? 0 : 1;
}
