// The manage command: an 802.11 authenticator for one service node, run by
// the tool on the data plane's behalf.  The command line already parses and
// dispatches it here; the authenticator's host is not part of this build.
#include <cerrno>

#include "vtr/vtr.h"

int vtr_manage(const char *, const struct vtr_request *, pid_t)
{
    errno = EOPNOTSUPP;
    return -1;
}
