// Collects the lines the code under test logs, for tests that check them.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "libcommon/log.h"

inline std::vector<std::string> captured_log;

inline void capture_sink(int level, const char *, unsigned, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    captured_log.push_back(std::to_string(level) + " " + text);
}

// Logging of every module at every level into captured_log while it lives.
struct LogCapture {
    explicit LogCapture(int level = LOG_TRACE)
    {
        captured_log.clear();
        log_open(nullptr, level, LOG_MODULE_MASK, 0, capture_sink);
    }
    ~LogCapture() { log_close(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool has(const std::string &line) const
    {
        for (const auto &l : captured_log)
            if (l == line)
                return true;
        return false;
    }
};
