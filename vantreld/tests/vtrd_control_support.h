// What the control-server and injection tests share: the log lines written
// while a test runs, and requests built in a buffer.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "libcommon/log.h"
#include "testsupport/log_capture.h"

namespace vtrd_test
{

// Captures the log at `level` for its lifetime.
struct log_capture : testsupport::LogCapture {
    explicit log_capture(int level = 0) : testsupport::LogCapture(level, testsupport::LogLines::text) {}
};

} // namespace vtrd_test
