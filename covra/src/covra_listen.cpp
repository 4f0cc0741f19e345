// Listen mode.  Not built yet: the command fails with EOPNOTSUPP.  The
// listen mode replaces this file.
#include <cerrno>

#include "covra/covra.h"

int covra_listen(const char *, const struct covra_cmd *, int, int, int)
{
    errno = EOPNOTSUPP;
    return -1;
}
