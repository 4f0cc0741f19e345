// A generic-netlink transport to a netlink peer behind a UNIX socket, so
// that a process without nl80211 can be served a simulated kernel by another
// process (tests only; nothing uses it unless genl_unix_install is called).
//
// Each netlink socket is one SOCK_SEQPACKET connection to the peer, so
// datagram boundaries are kept.  Every packet starts with a genl_unix_hdr:
//   us -> peer  GENL_UNIX_BIND  port: the port asked for (0: any); the peer
//                               answers with a BIND whose port is the one
//                               assigned (0: refused)
//               GENL_UNIX_JOIN  group: a multicast group to add
//               GENL_UNIX_DATA  port: destination; the netlink datagram follows
//   peer -> us  GENL_UNIX_DATA  port: sender (0 the kernel), group: multicast
//                               group or 0, flags: recvmsg flags to report
#pragma once

#include <cstdint>

#include "libdriver/genetlink.h"

enum : uint32_t {
    GENL_UNIX_BIND = 1,
    GENL_UNIX_JOIN = 2,
    GENL_UNIX_DATA = 3,
};

struct genl_unix_hdr {
    uint32_t op;
    uint32_t port;
    uint32_t group;
    int32_t flags;
};
static_assert(sizeof(struct genl_unix_hdr) == 16);

// Points the transport at the listening socket `path` and installs it for the
// handles opened from now on.  0, or -1 with errno (ENAMETOOLONG).
int genl_unix_install(const char *path);
