/*
 * Reports a failed assertion on stderr and also to the log sink, unless that is log_stderr
 * already, then aborts.
 */
#include "libcommon/common.h"

#include <cstdio>
#include <cstdlib>

#include "libcommon/log.h"

void assert_fail(const char *expr, const char *file, unsigned line, const char *func)
{
    fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, func, expr);
    if (log_sink && log_sink != log_stderr)
        log_sink(LOG_ERROR, file, line, "%s: Assertion `%s' failed.", func, expr);
    abort();
}
