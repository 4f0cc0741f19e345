/*
 * Formats log messages and sends them through log_sink to stderr, a file or syslog. log_open or
 * log_open_fd sets the shared configuration and chooses the sink, and log_close returns both to
 * defaults. log_fp is the open log file and is owned here, while log_stream only borrows a stream.
 * The last functions translate between option or module bits and their names.
 */
#include "libcommon/log.h"

#include <cstdlib>
#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "libcommon/clock.h"
#include "libcommon/strings.h"

struct log_config log_config;
log_sink_fn log_sink;
FILE *log_stream;

static FILE *log_fp;

// Indexed by level + 2 (levels -2..5).
static constexpr const char *level_prefix[8] = {"ERROR: ", "WARNING: ", "", "", "", "", "", ""};
static constexpr int level_priority[8] = {LOG_ERR,   LOG_WARNING, LOG_INFO,  LOG_DEBUG,
                                          LOG_DEBUG, LOG_DEBUG,   LOG_DEBUG, LOG_DEBUG};

// The position of a name is its bit number, so reordering the list changes what existing masks
// mean. The row size allows at most 11 characters per name.
static constexpr char module_names[LOG_MODULE_COUNT][12] = {
    "vantreld", "covrad",  "mod2", "mod3",  "dot11", "covra", "mod6",  "common", "mod8",
    "mod9",     "netlink", "dtls", "mod12", "inet",  "ipfw",  "mod15", "mod16",  "usock",
};

// Levels out of range are clamped to keep both tables in bounds: -5 gives 0 and 9 gives 7.
static unsigned level_index(int level)
{
    if (level < LOG_ERROR)
        return 0;
    if (level > LOG_TRACE)
        return 7;
    return (unsigned)(level + 2);
}

void log_format(FILE *stream, int level, const char *file, unsigned line, const char *fmt,
                va_list ap)
{
    char prefix[256];
    size_t len = 0;
    prefix[0] = '\0';

    auto append = [&](const char *f, auto... args) {
        // snprintf returns the length it wanted, so after a truncation `len` can pass the buffer
        // size. Room is then 0 and later calls only measure, instead of the subtraction wrapping
        // around.
        size_t room = len < sizeof(prefix) ? sizeof(prefix) - len : 0;
        int n = snprintf(room ? prefix + len : nullptr, room, f, args...);
        if (n > 0)
            len += (size_t)n;
    };

    if (log_config.options & LOG_OPT_DATE) {
        char date[32];
        time_t now = time(nullptr);
        if (ctime_r(&now, date)) {
            // ctime_r ends its text with a newline, which would split the log line.
            size_t dl = strlen(date);
            if (dl)
                date[dl - 1] = '\0';
            append("[%s] ", date);
        }
    }
    if (log_config.options & LOG_OPT_TIME) {
        // The cached time is printed, and the clock is read here only if it has never been set.
        if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
            time_update();
        append("[%lu.%06lu] ", (unsigned long)(uint32_t)time_now.tv_sec,
               (unsigned long)(uint32_t)time_now.tv_usec);
    }
    if (log_config.options & LOG_OPT_PID)
        append("[%d]: ", (int)getpid());
    append("%s", level_prefix[level_index(level)]);
    if (log_config.options & LOG_OPT_FILE)
        append("%s: ", path_basename(file));
    if (log_config.options & LOG_OPT_LINE)
        append("%u: ", line);

    fputs(prefix, stream);
    vfprintf(stream, fmt, ap);
    fputc('\n', stream);
}

void log_stderr(int level, const char *file, unsigned line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_format(stderr, level, file, line, fmt, ap);
    va_end(ap);
}

void log_file(int level, const char *file, unsigned line, const char *fmt, ...)
{
    // With no file open the message is dropped.
    if (!log_fp)
        return;
    va_list ap;
    va_start(ap, fmt);
    log_format(log_fp, level, file, line, fmt, ap);
    va_end(ap);
    // Flushing after each message keeps the last lines in the file if the process aborts.
    fflush(log_fp);
}

void log_syslog(int level, const char *, unsigned, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(level_priority[level_index(level)], fmt, ap);
    va_end(ap);
}

void log_error__(const char *file, unsigned line, const char *fmt, ...)
{
    // errno is put back before formatting again and on return, so %m in the format can still show
    // the caller's error and callers can test errno afterwards.
    int saved_errno = errno;
    va_list ap, copy;
    va_start(ap, fmt);
    // An argument list can be walked only once, and both the sink and stderr need it.
    va_copy(copy, ap);
    if (log_sink == log_file) {
        if (log_fp) {
            log_format(log_fp, LOG_ERROR, file, line, fmt, copy);
            fflush(log_fp);
        }
    } else if (log_sink == log_syslog) {
        vsyslog(level_priority[level_index(LOG_ERROR)], fmt, copy);
    } else if (log_sink) {
        // A variadic sink cannot take an argument list: hand it the finished text.
        char *msg = nullptr;
        errno = saved_errno;
        if (vasprintf(&msg, fmt, copy) >= 0) {
            // The finished text goes in as an argument, since a percent sign in it would otherwise
            // be read as a format.
            log_sink(LOG_ERROR, file, line, "%s", msg);
            free(msg);
        } else {
            // If memory runs out, the sink gets the bare format string. msg has no defined value
            // then and is not freed.
            log_sink(LOG_ERROR, file, line, "%s", fmt);
        }
    }
    va_end(copy);
    errno = saved_errno;
    log_format(stderr, LOG_ERROR, file, line, fmt, ap);
    va_end(ap);
    errno = saved_errno;
}

static int log_use_file(FILE *fp);

// `ident` is the program name for syslog but the path for log_file. The configuration is set first
// and stays set even if opening fails, in which case the sink falls back to stderr and -1 is
// returned. log_file without a path keeps using the file already open.
int log_open(const char *ident, int level, uint32_t modules, uint8_t options, log_sink_fn sink)
{
    log_config.level = (int8_t)level;
    log_config.options = options;
    log_config.modules = modules & LOG_MODULE_MASK;

    if (sink == nullptr)
        sink = log_stderr;
    if (sink == log_syslog) {
        // openlog may keep this pointer, so the string must outlive the logging.
        openlog(ident, (options & LOG_OPT_PID) ? LOG_PID : 0, LOG_USER);
    } else if (sink == log_file && ident) {
        FILE *fp = fopen(ident, "a");
        if (!fp) {
            fprintf(stderr, "Failed to open %s: %s\n", ident, strerror(errno));
            log_sink = log_stderr;
            return -1;
        }
        return log_use_file(fp);
    }
    log_sink = sink;
    log_stream = log_fp ? log_fp : stderr;
    return 0;
}

static int log_use_file(FILE *fp)
{
    if (log_fp) {
        // log_stream is moved to the new file before the old one is closed, so it does not dangle.
        if (log_stream == log_fp)
            log_stream = fp;
        fclose(log_fp);
    }
    log_fp = fp;
    int fd = fileno(fp);
    int flags = fcntl(fd, F_GETFD);
    // The flag closes the log file on exec, so programs started from here do not inherit it.
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        fprintf(stderr, "Failed to set CLOEXEC flag: %s\n", strerror(errno));
        log_sink = log_stderr;
        return -1;
    }
    log_sink = log_file;
    log_stream = log_fp;
    return 0;
}

// Takes over `fd`: it is closed if no stream can be made, and otherwise belongs to the stream.
int log_open_fd(int fd, int level, uint32_t modules, uint8_t options)
{
    log_config.level = (int8_t)level;
    log_config.options = options;
    log_config.modules = modules & LOG_MODULE_MASK;
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        fprintf(stderr, "Failed to open log file: %s\n", strerror(errno));
        close(fd);
        log_sink = log_stderr;
        return -1;
    }
    return log_use_file(fp);
}

void log_close()
{
    if (log_sink == log_syslog)
        closelog();
    if (log_fp) {
        fclose(log_fp);
        log_fp = nullptr;
    }
    memset(&log_config, 0, sizeof(log_config));
    // Messages sent after closing still reach stderr.
    log_sink = log_stderr;
    log_stream = nullptr;
}

const char *log_option_name(unsigned bit)
{
    switch (bit) {
    case LOG_OPT_PID:
        return "pid";
    case LOG_OPT_DATE:
        return "date";
    case LOG_OPT_TIME:
        return "time";
    case LOG_OPT_FILE:
        return "file";
    case LOG_OPT_LINE:
        return "line";
    case LOG_OPT_KEYS:
        return "keys";
    default:
        return nullptr;
    }
}

uint32_t log_module_bit(const char *name)
{
    for (unsigned i = 0; i < LOG_MODULE_COUNT; i++)
        if (strcmp(name, module_names[i]) == 0)
            return 1u << i;
    return 0;
}

const char *log_module_name(uint32_t mask)
{
    // Exactly one known bit is required. mask & (mask - 1) clears the lowest set bit, so anything
    // left means several. Zero must be caught first, because counting its trailing zeros is
    // undefined. 0x400 passes and gives entry 10, netlink.
    if (mask == 0 || (mask & (mask - 1)) != 0 || (mask & ~LOG_MODULE_MASK) != 0)
        return nullptr;
    return module_names[__builtin_ctz(mask)];
}

size_t log_module_list(uint32_t mask, char sep, char *buf, size_t size)
{
    size_t len = 0;
    for (unsigned i = 0; i < LOG_MODULE_COUNT; i++) {
        if (!(mask & (1u << i)))
            continue;
        size_t room = len < size ? size - len : 0;
        int n = snprintf(room ? buf + len : nullptr, room, "%s%c", module_names[i], sep);
        if (n > 0)
            len += (size_t)n;
    }
    if (size != 0 && len < size)
        buf[len] = '\0';
    else if (size != 0)
        buf[size - 1] = '\0';
    // This is the full length without the last separator, even if the text was cut. Mask 0x11 with
    // a comma produces "vantreld,dot11,", 15 characters, and returns 14. An empty mask returns 0.
    return len ? len - 1 : 0;
}
