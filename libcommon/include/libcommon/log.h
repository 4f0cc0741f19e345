// The process-wide logger.  Every log statement is an inline test of
// log_config followed by one call of the active sink; a disabled statement
// evaluates none of its arguments.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libcommon/common.h"

enum log_level : int8_t {
    LOG_ERROR = -2,
    LOG_WARNING = -1,
    LOG_INFO = 0,
    LOG_DEBUG1 = 1,
    LOG_DEBUG2 = 2,
    LOG_DEBUG3 = 3,
    LOG_DEBUG4 = 4,
    LOG_TRACE = 5,
};

enum log_option : uint8_t {
    LOG_OPT_PID = 1,
    LOG_OPT_DATE = 2,
    LOG_OPT_TIME = 4,
    LOG_OPT_FILE = 8,
    LOG_OPT_LINE = 16,
    LOG_OPT_KEYS = 32,
};

// Module bits of log_config.modules (bits 0..17 are defined).
enum log_module : uint32_t {
    LOG_MOD_VANTRELD = 1u << 0, // data-plane daemon, WLAN drivers, its client library
    LOG_MOD_COVRAD = 1u << 1,   // control-plane daemon and its client library
    LOG_MOD_DOT11 = 1u << 4,    // 802.11 library
    LOG_MOD_COVRA = 1u << 5,    // controller protocol library
    LOG_MOD_COMMON = 1u << 7,   // common runtime library
    LOG_MOD_NETLINK = 1u << 10, // netlink and nl80211
    LOG_MOD_DTLS = 1u << 11,    // DTLS engine
    LOG_MOD_INET = 1u << 13,    // IP layer
    LOG_MOD_IPFW = 1u << 14,    // IP firewall
    LOG_MOD_USOCK = 1u << 17,   // IPC library
};

constexpr uint32_t LOG_MODULE_MASK = 0x3ffff;
constexpr unsigned LOG_MODULE_COUNT = 18;

// Crosses the IPC boundary (log get/set messages): layout is fixed.
struct log_config {
    int8_t level;
    uint8_t options;
    uint8_t target[6];
    uint32_t modules;
};
static_assert(sizeof(struct log_config) == 12);
static_assert(offsetof(struct log_config, level) == 0);
static_assert(offsetof(struct log_config, options) == 1);
static_assert(offsetof(struct log_config, target) == 2);
static_assert(offsetof(struct log_config, modules) == 8);

typedef void (*log_sink_fn)(int level, const char *file, unsigned line, const char *fmt, ...);

extern struct log_config log_config;
extern log_sink_fn log_sink;  // null until log_open()
extern FILE *log_stream;      // log file or stderr; null after log_close()

void log_stderr(int level, const char *file, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_file(int level, const char *file, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_syslog(int level, const char *file, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Installs `sink` (null: log_stderr).  `ident` is the syslog ident or the log
// file's path.  Returns 0, or -1 when the log file cannot be opened or made
// close-on-exec (the sink is then log_stderr).
int log_open(const char *ident, int level, uint32_t modules, uint8_t options, log_sink_fn sink);
// The file sink on a descriptor the caller opened (as it chose: a daemon
// that runs as root creates its log file itself, refusing to follow a
// link).  The logger owns the descriptor afterwards and makes it
// close-on-exec.  Returns 0, or -1 (the sink is then log_stderr).
int log_open_fd(int fd, int level, uint32_t modules, uint8_t options);
// Ends logging: nothing passes the call-site test afterwards.
void log_close();

// Writes one formatted line (prefix items by option, message, newline).
void log_format(FILE *stream, int level, const char *file, unsigned line, const char *fmt, va_list ap);

const char *log_option_name(unsigned bit);
uint32_t log_module_bit(const char *name);
const char *log_module_name(uint32_t mask);
// Appends "name<sep>" for each set bit; returns the length without the last separator.
size_t log_module_list(uint32_t mask, char sep, char *buf, size_t size);

static inline bool log_enabled__(uint32_t module, int level)
{
    if (level > 0 && log_config.level < level)
        return false;
    return log_sink != nullptr && (log_config.modules & module) != 0;
}

static inline bool log_trace_enabled__(uint32_t module, const uint8_t *sta)
{
    static const uint8_t zero[6] = {};
    return log_config.level >= LOG_TRACE && memcmp(log_config.target, zero, 6) != 0 &&
           memcmp(log_config.target, sta, 6) == 0 && log_sink != nullptr &&
           (log_config.modules & module) != 0;
}

// Writes an error line on the active sink and a copy on standard error,
// evaluating the arguments once; errno is the same for both.
void log_error__(const char *file, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Errors also go to standard error when another sink is active.
#define LOG_CALL__(level, ...)                                                                     \
    do {                                                                                           \
        if ((level) == LOG_ERROR && log_sink != log_stderr)                                        \
            log_error__(__FILE__, __LINE__, __VA_ARGS__);                                          \
        else                                                                                       \
            log_sink((level), __FILE__, __LINE__, __VA_ARGS__);                                    \
    } while (0)

// LOG(module bit, level, format, ...): the one call shape of the system.
#define LOG(module, level, ...)                                                                    \
    do {                                                                                           \
        if (log_enabled__((module), (level)))                                                      \
            LOG_CALL__((level), __VA_ARGS__);                                                      \
    } while (0)

// Written whenever a sink is active and the module's bit is set, whatever the level.
#define LOG_UNGATED(module, level, ...)                                                            \
    do {                                                                                           \
        if (log_sink != nullptr && (log_config.modules & (module)) != 0)                           \
            LOG_CALL__((level), __VA_ARGS__);                                                      \
    } while (0)

// Per-station trace (level 5): only for the station named in log_config.target.
#define LOG_TRACE_STA(module, sta, ...)                                                            \
    do {                                                                                           \
        if (log_trace_enabled__((module), (sta)))                                                  \
            log_sink(LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__);                                  \
    } while (0)
