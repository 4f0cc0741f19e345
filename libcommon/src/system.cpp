/*
 * Gathers the Linux plumbing a daemon needs: going to the background with a locked PID file,
 * choosing working directories, reading kernel parameters and /proc facts, querying network
 * drivers and watching another process exit. Start-up has a fixed order: daemonize() forks and
 * leaves the invoking process waiting, the child records its PID and finishes its set-up, and
 * daemonize_done() stops itself to release the waiter. The PID file, the directory paths and the
 * feature bits live in unlocked file-level variables, so change them from one thread. cpu_model(),
 * huge_page_size() and system_uptime() are thin wrappers that hand the real /proc file to a parser
 * taking the path as a parameter. Failures are typically reported as -1 or null, and several paths
 * save errno around cleanup so that the caller sees the first cause.
 */
#include "libcommon/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"

// The kernel reads and writes these structures by their exact layout, so a different size must
// stop the build.
static_assert(sizeof(struct ethtool_drvinfo) == 196);
static_assert(sizeof(struct ethtool_channels) == 36);

// ---------------------------------------------------------------- process

static int pidfile_fd = -1;
// Heap copy owned here; pidfile_cleanup() frees it and resets it to null, which makes a second
// cleanup harmless.
static char *pidfile_path;

// Relies on POSIX handing out the lowest free descriptor: with 0, 1 and 2 closed, open() must give
// 0 and the two dup() calls 1 and 2. Another number means something else took a slot, and the call
// fails.
int redirect_stdio()
{
    close(0);
    close(1);
    close(2);
    if (open("/dev/null", O_RDWR) != 0)
        return -1;
    if (dup(0) != 1 || dup(0) != 2)
        return -1;
    return 0;
}

void pidfile_cleanup()
{
    // Unlink while the lock is still held, so a new instance that locks a
    // fresh file is never removed by us.
    if (pidfile_path) {
        unlink(pidfile_path);
        free(pidfile_path);
        pidfile_path = nullptr;
    }
    if (pidfile_fd >= 0) {
        close(pidfile_fd);
        pidfile_fd = -1;
    }
}

// The invoking process: wait for the child to stop (start-up done) or die.
[[noreturn]] static void daemonize_wait(pid_t child)
{
    int status = 0;
    for (;;) {
        // WUNTRACED makes waitpid() return for a stopped child as well as a dead one; the stop is
        // the signal raised in daemonize_done().
        pid_t r = waitpid(child, &status, WUNTRACED);
        if (r == child)
            break;
        // Nobody left to wait for (SIGCHLD ignored, or reaped elsewhere):
        // the start-up outcome is unknown.
        if (r < 0 && errno == ECHILD)
            exit(1);
        sleep(1);
    }
    // The child stopped itself after a complete start-up. It has to be resumed before this process
    // leaves, or it would stay stopped.
    if (WIFSTOPPED(status)) {
        kill(child, SIGCONT);
        exit(0);
    }
    // A child that ends before stopping has failed to start, so its own exit status is passed on
    // to the shell; death by a signal becomes 1.
    if (WIFEXITED(status))
        exit(WEXITSTATUS(status));
    exit(1);
}

// Returns 0 in the child only. The invoking process never returns from a successful fork, since it
// ends inside daemonize_wait(). A null pidfile skips locking and PID recording.
int daemonize(const char *name, const char *pidfile)
{
    static const char *const sanitize_msg[3] = {
        "Could not sanitize stdin", "Could not sanitize stdout", "Could not sanitize stderr"};
    // Closed standard descriptors would otherwise be handed to the PID file
    // and later to whatever the daemon opens.
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFL) != -1)
            continue;
        // Descriptors below fd are already open at this point, so the lowest free one is fd itself
        // and open() should return exactly that number.
        int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nfd != fd) {
            perror(sanitize_msg[fd]);
            if (nfd >= 0)
                close(nfd);
            return -1;
        }
    }

    int fd = -1;
    if (pidfile) {
        // No O_TRUNC: the file may belong to a running instance, whose PID must survive until the
        // lock is won. O_CLOEXEC keeps programs started later from inheriting the descriptor and
        // with it the lock.
        fd = open(pidfile, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            perror("Could not create PID file");
            return -1;
        }
        // The lock belongs to the open file description, which fork() shares, so the child still
        // holds it after the invoking process exits. LOCK_NB turns a held lock into an immediate
        // failure instead of a wait.
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int err = errno;
            fprintf(stderr, "Another instance of %s is already running\n", name);
            close(fd);
            errno = err;
            return -1;
        }
    }

    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        perror("Could not fork background process");
        if (fd >= 0) {
            unlink(pidfile);
            close(fd);
        }
        errno = err;
        return -1;
    }
    if (child > 0)
        daemonize_wait(child);

    if (fd >= 0) {
        char buf[32];
        // Written after fork() because the PID to record is the child's.
        int len = snprintf(buf, sizeof(buf), "%u\n", (unsigned)getpid());
        // A reused file may hold a longer PID: cut it to what we wrote.
        if (pwrite(fd, buf, len, 0) != len || ftruncate(fd, len) < 0) {
            int err = errno;
            perror("Failed to write pid");
            unlink(pidfile);
            close(fd);
            errno = err;
            return -1;
        }
        // From here the descriptor stays open for the life of the daemon; closing it would release
        // the lock.
        pidfile_fd = fd;
        pidfile_path = strdup(pidfile);
        static bool registered;
        // Registration happens after the fork, so the exit() calls in daemonize_wait() do not run
        // a handler set here and the PID file survives them. The flag keeps a repeated daemonize()
        // from adding the handler twice.
        if (!registered) {
            atexit(pidfile_cleanup);
            registered = true;
        }
    }
    // Detaches from the controlling terminal. A freshly forked child is not a process group
    // leader, which setsid() requires.
    setsid();
    // Removes group write and all access for others: a file created with mode 0666 ends up as
    // 0640.
    umask(027);
    return 0;
}

// Call once set-up is complete and only after daemonize(): the stop is undone by the SIGCONT from
// the waiting process. Errors that should reach the terminal must be printed before this, as the
// standard descriptors move to /dev/null here.
int daemonize_done()
{
    if (chdir("/") < 0) {
        perror("chdir");
        return -1;
    }
    (void)redirect_stdio();
    // Must come last, because the invoking process reports success as soon as it sees the stop.
    // Execution goes on from here after SIGCONT.
    return raise(SIGSTOP);
}

// ------------------------------------------------------------ directories

static const char default_tmpdir[] = "/tmp";
static const char default_vardir[] = "/var";
static const char default_rundir[] = "/var/run";

// These point either to the static defaults or to the heap copies below, so users must not free
// them. Pointers taken earlier may dangle after sys_dirs_init() or sys_dirs_free().
const char *sys_tmpdir = default_tmpdir;
const char *sys_vardir = default_vardir;
const char *sys_rundir = default_rundir;

static char *tmpdir_copy;
static char *vardir_copy;
static char *rundir_copy;

// Returns 0 only for a directory that can be both listed and entered. access() judges by the real
// user ID, not the effective one.
int accessible_dir(const char *path)
{
    // The type first: a plain file would otherwise fail the search check.
    struct stat st;
    if (stat(path, &st) < 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return access(path, R_OK | X_OK);
}

// Returns a resolved absolute path that the caller must free, or null with errno telling why.
// Checking the resolved path means the string handed back is the one that was tested.
char *accessible_dir_dup(const char *path)
{
    char *real = realpath(path, nullptr);
    if (!real)
        return nullptr;
    if (accessible_dir(real) < 0) {
        int err = errno;
        free(real);
        errno = err;
        return nullptr;
    }
    return real;
}

// The public pointers go back to the defaults first, so they do not refer to freed memory. Calling
// it again is harmless, as free() accepts null.
void sys_dirs_free()
{
    sys_tmpdir = default_tmpdir;
    sys_vardir = default_vardir;
    sys_rundir = default_rundir;
    free(tmpdir_copy);
    free(vardir_copy);
    free(rundir_copy);
    tmpdir_copy = vardir_copy = rundir_copy = nullptr;
}

// An unusable environment value is reported and then replaced by the default. The run directory is
// picked in the order RUNDIR, "run" under VARDIR, /var/run. Returns null when none of them is
// usable, although sys_rundir still names the default then.
const char *sys_dirs_init()
{
    sys_dirs_free();

    if (const char *env = getenv("TMPDIR")) {
        tmpdir_copy = accessible_dir_dup(env);
        if (!tmpdir_copy)
            fprintf(stderr, "Ignoring TMPDIR=%s: %s\n", env, strerror(errno));
    }
    if (const char *env = getenv("VARDIR")) {
        vardir_copy = accessible_dir_dup(env);
        if (vardir_copy) {
            char *run = nullptr;
            // VARDIR=/srv/app yields /srv/app/run, used only if it exists and is accessible;
            // otherwise the later steps choose, without a message.
            if (asprintf(&run, "%s/run", vardir_copy) >= 0) {
                if (accessible_dir(run) == 0)
                    rundir_copy = run;
                else
                    free(run);
            }
        } else {
            fprintf(stderr, "Ignoring VARDIR=%s: %s\n", env, strerror(errno));
        }
    }
    if (const char *env = getenv("RUNDIR")) {
        char *run = accessible_dir_dup(env);
        if (run) {
            // RUNDIR overrides the directory derived from VARDIR, whose copy has to be released
            // first.
            free(rundir_copy);
            rundir_copy = run;
        } else {
            fprintf(stderr, "Ignoring RUNDIR=%s: %s\n", env, strerror(errno));
        }
    }

    // Only gaps are filled, so a value accepted from the environment is kept. The defaults are
    // resolved too, and a symbolic link such as /var/run may appear as its target.
    if (!tmpdir_copy)
        tmpdir_copy = accessible_dir_dup(default_tmpdir);
    if (!vardir_copy)
        vardir_copy = accessible_dir_dup(default_vardir);
    if (!rundir_copy)
        rundir_copy = accessible_dir_dup(default_rundir);
    if (tmpdir_copy)
        sys_tmpdir = tmpdir_copy;
    if (vardir_copy)
        sys_vardir = vardir_copy;
    if (rundir_copy)
        sys_rundir = rundir_copy;
    return rundir_copy;
}

// ------------------------------------------------------ kernel parameters

char *sysctl_read(char *buf, size_t size, const char *name_format, va_list args)
{
    static const char prefix[] = "/proc/sys/";
    char format[128];
    char path[128];
    // Works on a copy because the dots are rewritten in place and the caller's format is constant.
    snprintf(format, sizeof(format), "%s", name_format);

    // Dots separate the levels of the name, except inside conversions.
    bool in_spec = false;
    // Translation happens before the arguments are inserted, so dots inside them survive:
    // "net.ipv4.conf.%s.forwarding" with "eth0.5" becomes net/ipv4/conf/eth0.5/forwarding. A
    // precision such as "%.3s" keeps its dot because in_spec lasts until the conversion letter.
    for (char *p = format; *p; p++) {
        if (in_spec) {
            if (strchr("diouxXeEfFgGaAcsCSpnm", *p))
                in_spec = false;
        } else if (*p == '%') {
            if (p[1] == '%')
                p++;
            else
                in_spec = true;
        } else if (*p == '.') {
            *p = '/';
        }
    }

    memcpy(path, prefix, sizeof(prefix) - 1);
    // What is left after the prefix of 10 characters: 118 bytes, including the terminator.
    size_t room = sizeof(path) - (sizeof(prefix) - 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(path + sizeof(prefix) - 1, room, format, args);
#pragma GCC diagnostic pop
    // A cut path would name another parameter.
    if (n < 0 || (size_t)n >= room) {
        errno = ENAMETOOLONG;
        return nullptr;
    }

    FILE *f = fopen(path, "r");
    if (!f)
        return nullptr;
    // Reads one line at most and keeps its newline if it fits; null also covers an empty file.
    char *r = fgets(buf, (int)size, f);
    fclose(f);
    return r;
}

int sysctl_get_int(const char *name_format, int default_value, ...)
{
    char buf[32];
    va_list ap;
    va_start(ap, default_value);
    char *text = sysctl_read(buf, sizeof(buf), name_format, ap);
    va_end(ap);
    // A missing parameter counts as "use the default", so the errno left by the failed read is
    // dropped.
    errno = 0;
    if (!text)
        return default_value;
    return sysctl_parse_int__(text, default_value);
}

int sysctl_parse_int__(const char *text, int default_value)
{
    errno = 0;
    // Base 0 takes the notation from the text: "16" and "0x10" both give 16, while "010" gives 8.
    // Parsing stops at the trailing newline.
    long v = strtol(text, nullptr, 0);
    // long is wider than int here: strtol alone does not see 2^31.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return default_value;
    return (int)v;
}

// --------------------------------------------------------------- features

uint32_t features;
// Space-separated names of the set bits, derived from features. Code that writes features directly
// must call features_update() to bring this text in line.
char features_text[FEATURES_TEXT_SIZE];

// Indexed by bit number, so the order must match the feature bits. Nine bytes hold the longest
// names, eight characters plus the terminator.
static constexpr char feature_names[FEATURE_COUNT][9] = {
    "aes",      "crc32c",   "xdp",    "xsk",   "alu32",   "jit",
    "fragment", "zerocopy", "fabric", "radio", "service",
};

// Rebuilds the whole text from the bits: with bits 0 and 2 set it reads "aes xdp". Bits from
// FEATURE_COUNT upwards have no name and do not show up.
void features_update()
{
    size_t len = 0;
    features_text[0] = '\0';
    for (unsigned bit = 0; bit < FEATURE_COUNT; bit++) {
        if (!(features & (1u << bit)))
            continue;
        // len grows by the untruncated length, so it can pass the buffer size; the test keeps the
        // subtraction from wrapping around.
        size_t room = len < sizeof(features_text) ? sizeof(features_text) - len : 0;
        int n = snprintf(features_text + len, room, "%s%s", len ? " " : "", feature_names[bit]);
        if (n > 0)
            len += (size_t)n;
    }
}

void feature_set(unsigned bit)
{
    // The modulo keeps the shift within the 32-bit word, so bit 33 acts on bit 1.
    features |= 1u << (bit % 32);
    features_update();
}

void feature_clear(unsigned bit)
{
    features &= ~(1u << (bit % 32));
    features_update();
}

int feature_isset(unsigned bit)
{
    return (features >> (bit % 32)) & 1;
}

// ---------------------------------------------------------------- ethtool

int ethtool_ioctl(unsigned ifindex, void *cmd)
{
    struct ifreq ifr = {};
    // SIOCETHTOOL addresses the interface by name, hence the translation from the index.
    if (!if_indextoname(ifindex, ifr.ifr_name))
        return -1;
    // The socket carries no traffic; it only serves as a handle for the ioctl.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    ifr.ifr_data = static_cast<char *>(cmd);
    int r = ioctl(s, SIOCETHTOOL, &ifr);
    int err = errno;
    close(s);
    errno = err;
    return r;
}

int ethtool_get_drvinfo(unsigned ifindex, struct ethtool_drvinfo *info)
{
    // The command word goes in after the clearing, since memset() would erase it. The kernel then
    // fills the same structure with its answer.
    memset(info, 0, sizeof(*info));
    info->cmd = ETHTOOL_GDRVINFO;
    return ethtool_ioctl(ifindex, info) < 0 ? -1 : 0;
}

int ethtool_get_channels(unsigned ifindex, struct ethtool_channels *channels)
{
    memset(channels, 0, sizeof(*channels));
    channels->cmd = ETHTOOL_GCHANNELS;
    return ethtool_ioctl(ifindex, channels) < 0 ? -1 : 0;
}

// ---------------------------------------------------------- system queries

int kernel_release(char *buf, size_t size)
{
    static const char path[] = "/proc/sys/kernel/osrelease";
    FILE *f = fopen(path, "r");
    if (!f) {
        LOG(LOG_MOD_COMMON, LOG_ERROR, "Could not open %s: %s", path, strerror(errno));
        return -1;
    }
    int n = snprintf(buf, size, "Linux ");
    // The release is read directly behind the prefix. With a size of 6 or less there is no room
    // for it: the file is not read and the cut prefix counts as success.
    if (n >= 0 && (size_t)n < size && !fgets(buf + n, (int)(size - n), f)) {
        // fgets() also returns null at end of file, where errno says nothing useful, so an empty
        // file is reported as EIO.
        int err = ferror(f) ? errno : EIO;
        LOG(LOG_MOD_COMMON, LOG_ERROR, "Could not read %s: %s", path, strerror(err));
        fclose(f);
        errno = err;
        return -1;
    }
    size_t len = size ? strlen(buf) : 0;
    if (len && buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    fclose(f);
    return 0;
}

int cpu_model__(char *buf, size_t size, const char *cpuinfo)
{
    // The name of the field differs between architectures. For each line the keys are tried in
    // this order, and the first match in the file wins.
    static const char *const keys[] = {"model name", "cpu model", "cpu", "Processor"};
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    FILE *f = fopen(cpuinfo, "r");
    if (!f) {
        LOG(LOG_MOD_COMMON, LOG_ERROR, "Could not open %s: %s", cpuinfo, strerror(errno));
        return -1;
    }
    buf[0] = '\0';
    // Only the terminator fits, and the width computed below would be 0, which scanf does not
    // allow.
    if (size == 1) {
        fclose(f);
        return 0;
    }
    char line[128];
    while (fgets(line, sizeof(line), f)) {
        for (const char *key : keys) {
            char format[64];
            // For "model name" and a size of 64 this builds "model name \t: %63[^\n]"; the width
            // leaves room for the terminator. White space in the format matches any run of it, and
            // the colon must follow, so the key "cpu" does not match "cpu family : 6".
            snprintf(format, sizeof(format), "%s \t: %%%zu[^\n]", key, size - 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            int matched = sscanf(line, format, buf);
#pragma GCC diagnostic pop
            if (matched == 1) {
                fclose(f);
                return 0;
            }
        }
    }
    fclose(f);
    snprintf(buf, size, "Unknown");
    return 0;
}

int cpu_model(char *buf, size_t size)
{
    return cpu_model__(buf, size, "/proc/cpuinfo");
}

// Joins both texts with a space. Running out of room is not an error: the buffer then holds as
// much as fits, always terminated.
int system_description(char *buf, size_t size)
{
    if (kernel_release(buf, size) < 0)
        return -1;
    // An empty buffer holds no text to measure.
    if (size == 0)
        return 0;
    size_t len = strlen(buf);
    // Needs one byte for the space and one for the terminator. At exactly that size cpu_model()
    // gets one byte and adds an empty string.
    if (len + 2 > size)
        return 0;
    buf[len] = ' ';
    buf[len + 1] = '\0';
    return cpu_model(buf + len + 1, size - len - 1) < 0 ? -1 : 0;
}

int random_bytes(void *buf, size_t len)
{
    FILE *f = fopen("/dev/urandom", "rb");
    if (!f) {
        LOG(LOG_MOD_COMMON, LOG_ERROR, "Could not open /dev/urandom: %s", strerror(errno));
        return -1;
    }
    size_t n = fread(buf, 1, len, f);
    fclose(f);
    // A partial read counts as failure, so the buffer contents may be used only when 0 is
    // returned.
    if (n != len) {
        errno = EIO;
        return -1;
    }
    return 0;
}

long page_size()
{
    return sysconf(_SC_PAGESIZE);
}

int cpu_count()
{
    return (int)sysconf(_SC_NPROCESSORS_ONLN);
}

ssize_t huge_page_size__(const char *meminfo)
{
    FILE *f = fopen(meminfo, "r");
    if (!f) {
        errno = ENOSYS;
        return -1;
    }
    char line[64];
    ssize_t value = -1;
    char unit = 0;
    bool found = false;
    while (fgets(line, sizeof(line), f)) {
        // Both the number and the unit letter must be present, otherwise the search goes on.
        if (sscanf(line, "Hugepagesize: %zd %cB", &value, &unit) == 2) {
            found = true;
            break;
        }
    }
    fclose(f);
    if (found) {
        switch (unit) {
        case 'k':
            // The shift converts to bytes: "2048 kB" gives 2048 << 10 = 2097152.
            return value << 10;
        case 'M':
            return value << 20;
        case 'G':
            return value << 30;
        default:
            break;
        }
    }
    errno = ENOSYS;
    return -1;
}

ssize_t huge_page_size()
{
    return huge_page_size__("/proc/meminfo");
}

// Either output pointer may be null if that value is not wanted; neither is written on failure.
int system_uptime__(uint64_t *uptime_us, uint64_t *idle_us, const char *path)
{
    int cpus = cpu_count();
    if (cpus <= 0)
        return -1;
    FILE *f = fopen(path, "r");
    if (!f) {
        LOG(LOG_MOD_COMMON, LOG_ERROR, "Could not open %s: %s", path, strerror(errno));
        return -1;
    }
    // Double: a float keeps only 24 bits, whole seconds go after 194 days.
    double uptime, idle;
    int n = fscanf(f, "%lf %lf", &uptime, &idle);
    fclose(f);
    // Written as negated comparisons so that NaN, for which every comparison is false, is rejected
    // along with negative values.
    if (n != 2 || !(uptime >= 0) || !(idle >= 0)) {
        errno = EINVAL;
        return -1;
    }
    if (uptime_us)
        *uptime_us = (uint64_t)llround(uptime * 1000000.0);
    // The kernel adds up idle time over all CPUs, so it is divided down to an average: with 4
    // CPUs, 400 idle seconds become 250000 * 400 = 100000000 microseconds.
    if (idle_us)
        *idle_us = (uint64_t)llround((double)(1000000 / cpus) * idle);
    return 0;
}

int system_uptime(uint64_t *uptime_us, uint64_t *idle_us)
{
    return system_uptime__(uptime_us, idle_us, "/proc/uptime");
}

// ------------------------------------------------------ paths and processes

char *path_canonicalize(const char *path)
{
    // Only the directory part has to exist and is resolved; the last component is appended as
    // given, so the path of a file yet to be created works and a final symbolic link is not
    // followed. The caller frees the result.
    const char *slash = strrchr(path, '/');
    char *dir;
    if (!slash)
        dir = strdup(".");
    else if (slash == path)
        dir = strdup("/");
    else
        dir = strndup(path, (size_t)(slash - path));
    if (!dir)
        return nullptr;
    const char *last = slash ? slash + 1 : path;

    char *real = realpath(dir, nullptr);
    int err = errno;
    free(dir);
    if (!real) {
        errno = err;
        return nullptr;
    }
    // The path ended in a slash (or was empty), so the resolved directory is the whole answer.
    if (*last == '\0')
        return real;
    char *result = nullptr;
    // Only the root directory resolves to a path ending in a slash; this avoids "//name".
    const char *sep = real[strlen(real) - 1] == '/' ? "" : "/";
    if (asprintf(&result, "%s%s%s", real, sep, last) < 0)
        result = nullptr;
    free(real);
    return result;
}

char *proc_exe_path(pid_t pid, const char *name)
{
    char link[32];
    snprintf(link, sizeof(link), "/proc/%u/exe", (unsigned)pid);
    // Room for the terminator and for name, which may replace a shorter last component.
    size_t extra = (name ? strlen(name) : 0) + 1;
    size_t cap = 64;
    char *buf = nullptr;
    for (;;) {
        char *nbuf = static_cast<char *>(realloc(buf, cap));
        if (!nbuf) {
            free(buf);
            return nullptr;
        }
        buf = nbuf;
        ssize_t n = readlink(link, buf, cap);
        if (n < 0) {
            int err = errno;
            free(buf);
            errno = err;
            return nullptr;
        }
        // readlink() neither terminates nor reports truncation. A cut result fills the buffer, so
        // n equals cap and this test fails, leading to a retry with twice the space. With n = 60
        // and a name of 5 characters, 60 + 6 exceeds 64, so 128 is tried.
        if ((size_t)n + extra <= cap) {
            buf[n] = '\0';
            break;
        }
        cap *= 2;
    }
    if (name) {
        // Swaps the program's file name for name, giving the path of a sibling in the same
        // directory.
        char *slash = strrchr(buf, '/');
        strcpy(slash ? slash + 1 : buf, name);
    }
    return buf;
}

// Returns a socket, owned by the caller, that becomes readable when the process exits. An exit
// before the subscription produces no event.
int proc_watch_exit(pid_t pid)
{
    if (pid < 0) {
        errno = EINVAL;
        return -1;
    }
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (s < 0)
        return -1;

    // Let only the kernel's exit event of `pid` through.  Classic BPF loads
    // are big-endian, so host-order fields are compared in network order.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(struct nlmsghdr, nlmsg_type)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(NLMSG_DONE), 0, 11),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct nlmsghdr, nlmsg_pid)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(0), 0, 9),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_LENGTH(0) + offsetof(struct cn_msg, id.idx)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_IDX_PROC), 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_LENGTH(0) + offsetof(struct cn_msg, id.val)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_VAL_PROC), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 NLMSG_LENGTH(0) + sizeof(struct cn_msg) + offsetof(struct proc_event, what)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 NLMSG_LENGTH(0) + sizeof(struct cn_msg) +
                     offsetof(struct proc_event, event_data.exit.process_pid)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl((uint32_t)pid), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    // The jump distances are counted by hand: a failed test at index 1 skips 11 instructions past
    // index 2 and lands on 13, the rejecting return. Adding or removing an instruction means
    // recounting them all.
    static_assert(sizeof(code) / sizeof(code[0]) == 14);
    // Header 16, connector message 20 and event fields 16 bytes put the PID at offset 52.
    static_assert(NLMSG_LENGTH(0) + sizeof(struct cn_msg) +
                      offsetof(struct proc_event, event_data.exit.process_pid) ==
                  52);
    struct sock_fprog prog = {(unsigned short)(sizeof(code) / sizeof(code[0])), code};

    struct sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    addr.nl_groups = CN_IDX_PROC;

    struct nlmsghdr nlh = {};
    nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(uint32_t));
    nlh.nlmsg_type = NLMSG_DONE;
    struct cn_msg cn = {};
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.len = sizeof(uint32_t);
    uint32_t op = PROC_CN_MCAST_LISTEN;
    // The three parts go out in one writev(), so that the kernel receives a single 40-byte
    // message, matching nlmsg_len.
    struct iovec iov[3] = {{&nlh, sizeof(nlh)}, {&cn, sizeof(cn)}, {&op, sizeof(op)}};
    static_assert(sizeof(nlh) + sizeof(cn) + sizeof(op) == 40);

    // The filter is attached before joining the group, so no unrelated event can be queued in
    // between.
    if (setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0 ||
        bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0)
        goto fail;
    ssize_t n;
    do
        n = writev(s, iov, 3);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        goto fail;
    return s;

fail:
    int err = errno;
    close(s);
    errno = err;
    return -1;
}
