// Process and system helpers: daemonizing with a locked PID file, the run
// directories, kernel parameters, software features, ethtool queries, system
// description, random bytes and a watch for a process's exit.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ethtool_drvinfo;
struct ethtool_channels;

// Process.

// Puts the caller into the background.  Returns 0 in the background child and
// -1 (with a message on standard error) in the caller on failure; the invoking
// process itself never returns: it exits with 0 once the child called
// daemonize_done, with the child's status when it exited first, else 1.  With
// `pidfile`, the file is locked for the child's life and holds its PID.
int daemonize(const char *name, const char *pidfile);
// Ends the start-up hand-shake: working directory "/", standard descriptors
// on /dev/null.  Returns 0, or -1 when the directory cannot be changed.
int daemonize_done();
// Standard input, output and error on /dev/null; 0 or -1.
int redirect_stdio();
// Exit handler of a daemon: removes and releases its PID file.
void pidfile_cleanup();

// Directories from TMPDIR, VARDIR and RUNDIR, or their defaults.

extern const char *sys_tmpdir;
extern const char *sys_vardir;
extern const char *sys_rundir;

// Chooses the three directories; returns the canonical run directory (owned
// by the module) or null when none is usable.
const char *sys_dirs_init();
void sys_dirs_free();
// 0 when `path` is a readable and searchable directory, else -1 (ENOTDIR for
// a non-directory).
int accessible_dir(const char *path);
// The canonical path of an accessible directory (malloc'd), or null.
char *accessible_dir_dup(const char *path);

// Kernel parameters under /proc/sys, named with dots ("net.ipv4.ip_forward");
// dots in the formatted arguments stay.

// Reads the first line (newline kept) into `buf`; returns `buf` or null.
char *sysctl_read(char *buf, size_t size, const char *name_format, va_list args);
// The parameter as an int; `default_value` when it cannot be read or lies
// outside the int range.
int sysctl_get_int(const char *name_format, int default_value, ...)
    __attribute__((format(printf, 1, 3)));

// The number in a parameter's text (decimal, 0x hex or 0 octal), 0 for no
// number, `default_value` when out of the int range.
int sysctl_parse_int__(const char *text, int default_value);

// Software features, set and tested by the modules that provide them.

enum feature : uint8_t {
    FEATURE_AES = 0,
    FEATURE_CRC32C = 1,
    FEATURE_XDP = 2,
    FEATURE_XSK = 3,
    FEATURE_ALU32 = 4,
    FEATURE_JIT = 5,
    FEATURE_FRAGMENT = 6,
    FEATURE_ZEROCOPY = 7,
    FEATURE_FABRIC = 8,
    FEATURE_RADIO = 9,
    FEATURE_SERVICE = 10,
};
constexpr unsigned FEATURE_COUNT = 11;
constexpr size_t FEATURES_TEXT_SIZE = 110;

extern uint32_t features;
// The names of the set features, separated by blanks ("aes xdp").
extern char features_text[FEATURES_TEXT_SIZE];

void feature_set(unsigned bit);
void feature_clear(unsigned bit);
int feature_isset(unsigned bit);
void features_update();

// ethtool: `cmd` is a command record whose first word is the command number.
int ethtool_ioctl(unsigned ifindex, void *cmd);
int ethtool_get_drvinfo(unsigned ifindex, struct ethtool_drvinfo *info);
int ethtool_get_channels(unsigned ifindex, struct ethtool_channels *channels);

// System queries: 0 or -1.

// "Linux <release>".
int kernel_release(char *buf, size_t size);
// The CPU model from /proc/cpuinfo, "Unknown" when it names none.
int cpu_model(char *buf, size_t size);
// "Linux <release> <cpu model>", as sent to the controller.
int system_description(char *buf, size_t size);
int random_bytes(void *buf, size_t len);
long page_size();
int cpu_count();
// Bytes of a huge page, or -1 (ENOSYS).
ssize_t huge_page_size();
// Uptime and idle time per CPU in microseconds; either pointer may be null.
int system_uptime(uint64_t *uptime_us, uint64_t *idle_us);

// The same, reading the given file instead of the one under /proc.
int cpu_model__(char *buf, size_t size, const char *cpuinfo);
ssize_t huge_page_size__(const char *meminfo);
int system_uptime__(uint64_t *uptime_us, uint64_t *idle_us, const char *uptime);

// Paths and processes.

// `path` with its directory resolved (it must exist; the last component need
// not); malloc'd, or null.
char *path_canonicalize(const char *path);
// The executable of `pid`; with `name`, the file `name` beside it.  malloc'd,
// or null.
char *proc_exe_path(pid_t pid, const char *name);
// A netlink socket that becomes readable when process `pid` exits; -1 on
// failure.  Needs CAP_NET_ADMIN and the initial network namespace.
int proc_watch_exit(pid_t pid);
