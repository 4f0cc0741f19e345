// The lines the code under test logs, collected for the tests that check
// them.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libcommon/log.h"

namespace testsupport {

// How a captured line reads: its text alone, or "level text".
enum class LogLines { text, with_level };

// While it lives, the log (at `level` and below, of `modules`) goes into
// `lines` instead of anywhere else.  One capture at a time.
class LogCapture {
  public:
    explicit LogCapture(int level = LOG_TRACE, LogLines form = LogLines::with_level,
                        uint32_t modules = LOG_MODULE_MASK)
        : form_(form)
    {
        current() = this;
        log_open("test", level, modules, 0, sink);
    }
    ~LogCapture()
    {
        log_close();
        current() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines;

    bool has(const std::string &line) const
    {
        for (const auto &l : lines)
            if (l == line)
                return true;
        return false;
    }
    std::string all() const
    {
        std::string s;
        for (const auto &l : lines)
            s.append(l).append("\n");
        return s;
    }

  private:
    LogLines form_;

    static LogCapture *&current()
    {
        static LogCapture *capture;
        return capture;
    }
    static void sink(int level, const char *, unsigned, const char *fmt, ...)
    {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        LogCapture *c = current();
        if (!c)
            return;
        if (c->form_ == LogLines::with_level)
            c->lines.push_back(std::to_string(level) + " " + text);
        else
            c->lines.push_back(text);
    }
};

} // namespace testsupport
