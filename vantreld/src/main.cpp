// vantreld: the data-plane daemon's command line, start-up, signals and exit.
#include <getopt.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "libdriver/genl_unix.h"
#include "libdriver/nl80211.h"
#include "vantreld/vtrd_xdp.h"
#include "vantreld/vtrd_ctl.h"

// Printed by --version and written to the log at start-up.
#define VANTRELD_VERSION "0.1.0"

namespace
{

constexpr size_t DEFAULT_BUFFER_SIZE = 2048;
constexpr size_t DEFAULT_MEMORY_SIZE = 0;
constexpr size_t DEFAULT_XDP_FLOWS = 512;

// Owned here and freed by the exit handler, which runs after vantreld_main.
char *sock_path;
// Used only with -B, where it is handed to daemonize().
char *pid_path;
// Null unless -F was given, and that null is what selects syslog or stderr later on.
char *log_path;
char *sysfs_root;

enum long_only : int {
    // Starts above the range of a char, so that a value returned by getopt_long() for a long-only
    // option cannot be mistaken for a short option letter.
    OPT_VERSION = 256,
    OPT_FEATURES,
    OPT_BUFFER_SIZE,
    OPT_MEMORY_SIZE,
    OPT_XDP_FLOWS,
    OPT_XDP_FRAGMENT,
    OPT_DISABLE_FABRIC,
    OPT_DISABLE_XSK,
    OPT_TEST_NL80211,
    OPT_TEST_SYSFS,
};

// Options that also have a short form return that letter, so one case in vantreld_main serves
// both. The flag pointers are null, which makes getopt_long() return the value, and the zeroed
// last entry ends the table.
const struct option long_options[] = {
    {"version", no_argument, nullptr, OPT_VERSION},
    {"features", no_argument, nullptr, OPT_FEATURES},
    {"daemon", no_argument, nullptr, 'B'},
    {"configure", no_argument, nullptr, 'C'},
    {"control-sock", required_argument, nullptr, 'S'},
    {"pid-file", required_argument, nullptr, 'P'},
    {"log-file", required_argument, nullptr, 'F'},
    {"log-syslog", no_argument, nullptr, 'L'},
    {"log-pid", no_argument, nullptr, 'x'},
    {"log-time", no_argument, nullptr, 't'},
    {"log-line", no_argument, nullptr, 'l'},
    {"buffer-size", required_argument, nullptr, OPT_BUFFER_SIZE},
    {"memory-size", required_argument, nullptr, OPT_MEMORY_SIZE},
    {"xdp-flows", required_argument, nullptr, OPT_XDP_FLOWS},
    {"xdp-fragment", required_argument, nullptr, OPT_XDP_FRAGMENT},
    {"disable-fabric", no_argument, nullptr, OPT_DISABLE_FABRIC},
    {"disable-xsk", no_argument, nullptr, OPT_DISABLE_XSK},
    {"test-nl80211", required_argument, nullptr, OPT_TEST_NL80211},
    {"test-sysfs", required_argument, nullptr, OPT_TEST_SYSFS},
    {"debug", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Shows the paths as they are at the time of the call: with "-S /tmp/s -h" the brackets hold the
// given path, while "-h -S /tmp/s" still shows the default, because -h returns at once.
void usage()
{
    printf("ZELM data forwarding plane for IEEE 802.11\n"
           "Usage: vantreld [Options...]\n"
           "Options:\n"
           "\t    --version             Show software version\n"
           "\t    --features            Show software features\n"
           "\t-B, --daemon              Run as background daemon\n"
           "\t-C, --configure           Start in configure mode\n"
           "\t-S, --control-sock=PATH   Control socket path [%s]\n"
           "\t-P, --pid-file=PATH       Daemon PID lock file [%s]\n"
           "\t-F, --log-file=PATH       Log to file instead of stderr/syslog\n"
           "\t-L, --log-syslog          Log to syslog (default for -B)\n"
           "\t-x, --log-pid             Include daemon PID in log messages\n"
           "\t-t, --log-time            Include timestamp in log messages\n"
           "\t-l, --log-line            Include line number in log messages\n"
           "\t    --buffer-size=SIZE    Packet buffer size [%u]\n"
           "\t    --memory-size=SIZE    Shared packet buffer memory [%u]\n"
           "\t    --xdp-flows=NUM       Set XDP flow table size [%u]\n"
           "\t    --xdp-fragment=DEV    Set XDP fragmentation offload device\n"
           "\t    --disable-fabric      Disable packet switch fabric\n"
           "\t    --disable-xsk         Disable XSK socket forwarding\n"
           "\t-d, --debug               Increase logging (-dd more verbose)\n"
           "\t-h, --help                Display this help and exit\n"
           "Environment:\n"
           "\tTMPDIR     /tmp           %s\n"
           "\tVARDIR     /var           %s\n"
           "\tRUNDIR     $VARDIR/run    %s\n"
           "For tests only (a simulated radio in another process):\n"
           "\t    --test-nl80211=PATH   Reach nl80211 through UNIX socket PATH\n"
           "\t    --test-sysfs=DIR      Read sysfs below DIR instead of /\n",
           sock_path, pid_path, (unsigned)DEFAULT_BUFFER_SIZE, (unsigned)DEFAULT_MEMORY_SIZE,
           (unsigned)DEFAULT_XDP_FLOWS, sys_tmpdir, sys_vardir, sys_rundir);
}

// A size with an optional "B" suffix ("4ki", "4096B"); false when anything
// else follows or it overflows.
bool parse_size(const char *text, uint64_t *value)
{
    char *end;
    // Cleared first because ERANGE is the only sign of an overflow, and an older value would be
    // taken for one.
    errno = 0;
    *value = strtosize(text, &end);
    if (errno == ERANGE)
        return false;
    // One suffix letter is skipped and the text has to end there: "4096B" passes, "4096BB" fails
    // on the second B.
    if (*end == 'B' || *end == 'b')
        end++;
    return *end == '\0';
}

// On failure the slot keeps its old path. On success the old string is freed, so the last of
// several equal options wins and a default can be replaced without a leak.
bool set_path(char **slot, const char *prog, const char *arg)
{
    char *path = path_canonicalize(arg);
    if (!path) {
        fprintf(stderr, "%s: bad path '%s': %s\n", prog, arg, strerror(errno));
        return false;
    }
    free(*slot);
    *slot = path;
    return true;
}

// The result is allocated and belongs to the caller; null means that memory ran out.
char *join_path(const char *dir, const char *name)
{
    char *path;
    if (asprintf(&path, "%s/%s", dir, name) < 0)
        return nullptr;
    return path;
}

} // namespace

void vantreld_atexit()
{
    // Runs on the early error returns too, so those need not free the paths or close the log
    // themselves.
    vtrd_xdp_cleanup();
    sys_dirs_free();
    log_close();
    free(log_path);
    free(sysfs_root);
    free(pid_path);
    free(sock_path);
    // Cleared so that a second run of this handler would free only null pointers.
    log_path = pid_path = sock_path = sysfs_root = nullptr;
}

void vantreld_signal_handler(int signum)
{
    // Other signals, and a signal that comes before a control object exists, have no effect here.
    if ((signum == SIGINT || signum == SIGTERM) && vtrd_ctl_current)
        vtrd_ctl_stop(vtrd_ctl_current);
}

int vantreld_main(int argc, char **argv)
{
    const char *prog = argv[0];
    sys_dirs_init();
    // Registered before the first path is allocated, so each return below can leave the paths to
    // the exit handler.
    atexit(vantreld_atexit);
    sock_path = join_path(sys_rundir, "vantrelsock");
    pid_path = join_path(sys_rundir, "vantreld.pid");
    if (!sock_path || !pid_path)
        return 1;

    bool background = false, syslog = false, disable_fabric = false, disable_xsk = false;
    int configure = 0, level = 0;
    uint8_t log_options = 0;
    uint64_t bufsize = DEFAULT_BUFFER_SIZE, memsize = DEFAULT_MEMORY_SIZE;
    unsigned long xdp_flows = DEFAULT_XDP_FLOWS;
    // 0 means no device, which cannot clash with a real one since interface indexes start at 1.
    unsigned fragment_ifindex = 0;

    // getopt_long() keeps its position in a global; resetting it lets this function parse a fresh
    // argument list when called again in the same process.
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "BCS:P:F:Lxtldh", long_options, nullptr)) != -1) {
        switch (opt) {
        case OPT_VERSION:
            printf("%s\n", VANTRELD_VERSION);
            return 0;
        case OPT_FEATURES:
            // Pinning is turned off before the initialisation, so that asking for features does
            // not pin maps. The arguments are fixed at 512 flows, no fragment device, and XSK and
            // fabric on, whatever options came before.
            vtrd_xdp_set_pinning(false);
            vtrd_ctl_init(512, 0, 1, 1);
            if (sysctl_get_int("net.ipv4.ip_forward", 0) != 0)
                feature_set(FEATURE_FRAGMENT);
            printf("%s\n", features_text);
            return 0;
        case 'B':
            background = true;
            break;
        case 'C':
            configure = 1;
            break;
        case 'S':
            if (!set_path(&sock_path, prog, optarg))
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
            log_options |= LOG_OPT_PID;
            break;
        case 't':
            log_options |= LOG_OPT_TIME;
            break;
        case 'l':
            log_options |= LOG_OPT_FILE | LOG_OPT_LINE;
            break;
        case OPT_BUFFER_SIZE:
            // At least 512 and a power of two, which has a single bit set: 2048 & 2047 is 0,
            // whereas 3000 & 2999 is 2992 and is refused.
            if (!parse_size(optarg, &bufsize) || bufsize < 512 || (bufsize & (bufsize - 1))) {
                fprintf(stderr, "%s: invalid value for option '--buffer-size'\n", prog);
                return 1;
            }
            break;
        case OPT_MEMORY_SIZE:
            // Either 0, the default, or at least one page; the size need not be a multiple of the
            // page size.
            if (!parse_size(optarg, &memsize) ||
                (memsize != 0 && memsize < (uint64_t)page_size())) {
                fprintf(stderr, "%s: invalid value for option '--memory-size'\n", prog);
                return 1;
            }
            break;
        case OPT_XDP_FLOWS: {
            char *end;
            errno = 0;
            // Base 0 accepts decimal, hexadecimal and octal, so 0x200 means 512. Unlike the two
            // sizes above it takes no unit suffix.
            xdp_flows = strtoul(optarg, &end, 0);
            if (*end != '\0' || errno == ERANGE) {
                fprintf(stderr, "%s: invalid value for option '--xdp-flows'\n", prog);
                return 1;
            }
            break;
        }
        case OPT_XDP_FRAGMENT:
            fragment_ifindex = if_nametoindex(optarg);
            if (fragment_ifindex == 0) {
                fprintf(stderr, "%s: %s: %s\n", prog, optarg, strerror(errno));
                return 1;
            }
            break;
        case OPT_DISABLE_FABRIC:
            disable_fabric = true;
            break;
        case OPT_DISABLE_XSK:
            disable_xsk = true;
            break;
        // Installed before any radio is opened; nothing else knows.
        case OPT_TEST_NL80211: {
            // Resolved now: a daemon leaves its working directory.
            char *path = nullptr;
            if (!set_path(&path, prog, optarg))
                return 1;
            // The result is kept so that the path can be freed once, before the error branch.
            int rc = genl_unix_install(path);
            free(path);
            if (rc < 0) {
                fprintf(stderr, "%s: invalid value for option '--test-nl80211'\n", prog);
                return 1;
            }
            break;
        }
        case OPT_TEST_SYSFS:
            if (!set_path(&sysfs_root, prog, optarg))
                return 1;
            // The string stays in sysfs_root until the exit handler runs. A repeated option frees
            // the old one, so the new pointer has to be handed over each time.
            nl80211_set_sysfs_root(sysfs_root);
            break;
        case 'd':
            level++;
            break;
        case 'h':
            usage();
            return 0;
        // getopt_long() has already printed its own message for an unknown option or a missing
        // argument.
        default:
            return 1;
        }
    }

    // Comes before the log is opened and the control object is created, so both belong to the
    // daemon process.
    if (background && daemonize("vantreld", pid_path) < 0)
        return 1;

    // In the background the log file alone decides: with -F the log goes there even if -L was
    // given, and without it syslog is used.
    if (background)
        syslog = log_path == nullptr;
    int rc;
    if (log_path)
        rc = log_open(log_path, level, LOG_MODULE_MASK, log_options, log_file);
    else
        rc = log_open("vantreld", level, LOG_MODULE_MASK, log_options,
                      syslog ? log_syslog : log_stderr);
    if (rc < 0)
        return 1;

    // The two switches are stored as "disable" flags but passed as "enable" values, hence the
    // negations. This has to precede vtrd_ctl_create().
    vtrd_ctl_init(xdp_flows, fragment_ifindex, !disable_xsk, !disable_fabric);
    vtrd_ctl_current = vtrd_ctl_create(sock_path, bufsize, memsize, 0, configure);
    if (!vtrd_ctl_current)
        return 1;
    // Completion is signalled only once the control object exists; a failure to create it has
    // already returned above. Standard streams are redirected only when logging to syslog, so
    // stderr logging keeps its stream.
    if ((background && daemonize_done() < 0) || (syslog && redirect_stdio() < 0)) {
        vtrd_ctl_free(vtrd_ctl_current);
        return 1;
    }

    // The flags stay zero, so without SA_RESTART a blocking call interrupted by SIGINT or SIGTERM
    // can return with EINTR instead of going on.
    struct sigaction ignore = {}, stop = {};
    ignore.sa_handler = SIG_IGN;
    stop.sa_handler = vantreld_signal_handler;
    sigemptyset(&ignore.sa_mask);
    sigemptyset(&stop.sa_mask);
    // With SIGPIPE ignored, writing to a closed peer gives EPIPE instead of ending the daemon;
    // with SIGCHLD ignored, ended children do not stay as zombies.
    for (int sig : {SIGALRM, SIGHUP, SIGCHLD, SIGPIPE, SIGIO, SIGPROF, SIGUSR1, SIGUSR2, SIGVTALRM})
        sigaction(sig, &ignore, nullptr);
    // Installed after vtrd_ctl_current is set, so the handler finds an object to stop. Until here
    // both signals keep the action they had before.
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    LOG(LOG_MOD_VANTRELD, LOG_INFO, "Starting vantreld - Covra data plane for IEEE 802.11");
    LOG(LOG_MOD_VANTRELD, LOG_INFO, "Version %s", VANTRELD_VERSION);

    // Blocks for the life of the daemon and comes back after a stop request.
    vtrd_ctl_run(vtrd_ctl_current);
    vtrd_ctl_free(vtrd_ctl_current);
    return 0;
}
