// Internal pieces of the rtnetlink transport shared by the query helpers and
// the monitor.
#pragma once

#include <linux/netlink.h>
#include <sys/types.h>

#include <cstdlib>

#include "libcommon/netdev.h"

// A receive buffer that grows to the largest datagram seen.
struct rtnl_buffer {
    void *data = nullptr;
    size_t size = 0;
    rtnl_buffer() = default;
    rtnl_buffer(const rtnl_buffer &) = delete;
    rtnl_buffer &operator=(const rtnl_buffer &) = delete;
    ~rtnl_buffer() { free(data); }
};

// A NETLINK_ROUTE socket bound to a kernel-assigned port, with a receive
// timeout when timeout_s > 0; -1 with errno.
int rtnl_socket(int timeout_s);
int rtnl_send(int fd, const struct nlmsghdr *req);
// Receives one whole datagram, growing `buf` to fit it; its length or -1.
ssize_t rtnl_recv_whole(int fd, rtnl_buffer *buf, int flags, struct sockaddr_nl *from);
// Reads replies on `fd` until the request is answered (see netdev_rtnl_walk).
int rtnl_walk_socket(int fd, netdev_rtnl_cb cb, void *ctx);
