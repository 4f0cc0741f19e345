// What the control-server and injection tests share: the log lines written
// while a test runs, and requests built in a buffer.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "libcommon/log.h"

namespace vtrd_test
{

inline std::vector<std::string> *captured_lines;

inline void capture_sink(int, const char *, unsigned, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (captured_lines)
        captured_lines->push_back(buf);
}

// Captures the log at `level` for its lifetime.
struct log_capture {
    std::vector<std::string> lines;
    explicit log_capture(int level = 0)
    {
        captured_lines = &lines;
        log_open("test", level, LOG_MODULE_MASK, 0, capture_sink);
    }
    ~log_capture()
    {
        log_close();
        captured_lines = nullptr;
    }
    bool has(const std::string &line) const
    {
        for (auto &l : lines)
            if (l == line)
                return true;
        return false;
    }
};

} // namespace vtrd_test
