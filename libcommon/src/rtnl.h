// Internal pieces of the rtnetlink transport shared by the query helpers and
// the monitor.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "libcommon/common.h"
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

// A NETLINK_ROUTE socket bound to a kernel-assigned port and the multicast
// `groups`, with a receive timeout when timeout_s > 0; -1 with errno.
int rtnl_socket(uint32_t groups, int timeout_s);
int rtnl_send(int fd, const struct nlmsghdr *req);
// Receives one whole datagram, growing `buf` to fit it; its length or -1.
ssize_t rtnl_recv_whole(int fd, rtnl_buffer *buf, int flags, struct sockaddr_nl *from);
// Reads replies on `fd` until the request is answered (see netdev_rtnl_walk).
int rtnl_walk_socket(int fd, netdev_rtnl_cb cb, void *ctx);

// A request message with room for a few attributes.
template <typename Body> struct rtnl_req {
    struct nlmsghdr hdr;
    Body body;
    alignas(NLMSG_ALIGNTO) uint8_t attrs[64];

    rtnl_req(uint16_t type, uint16_t flags)
    {
        memset(this, 0, sizeof(*this));
        hdr.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
        hdr.nlmsg_type = type;
        hdr.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
        hdr.nlmsg_seq = 1;
    }

    void add(unsigned short type, const void *data, size_t len)
    {
        size_t off = NLMSG_ALIGN(hdr.nlmsg_len);
        size_t room = sizeof(*this) - off;
        ASSERT(RTA_SPACE(len) <= room);
        auto *rta = reinterpret_cast<struct rtattr *>(reinterpret_cast<uint8_t *>(this) + off);
        rta->rta_type = type;
        rta->rta_len = (unsigned short)RTA_LENGTH(len);
        memcpy(RTA_DATA(rta), data, len);
        hdr.nlmsg_len = (uint32_t)(off + RTA_SPACE(len));
    }
};

// Walks an attribute block; f(rta) returns false to stop.
template <typename F> void rta_each(const struct rtattr *rta, size_t len, F &&f)
{
    int left = (int)len;
    for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left))
        if (!f(rta))
            return;
}

// The fixed header of `msg`, or null when the message is too short for one.
template <typename Body> const Body *rtnl_body(const struct nlmsghdr *msg)
{
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(Body)))
        return nullptr;
    return static_cast<const Body *>(NLMSG_DATA(msg));
}

// The same, and null for a message of another type.
template <typename Body> const Body *rtnl_body(const struct nlmsghdr *msg, uint16_t type)
{
    return msg->nlmsg_type == type ? rtnl_body<Body>(msg) : nullptr;
}

// Copies an attribute's payload to `dst` when it is exactly `size` bytes.
inline bool rta_copy(const struct rtattr *rta, void *dst, size_t size)
{
    if (RTA_PAYLOAD(rta) != size)
        return false;
    memcpy(dst, RTA_DATA(rta), size);
    return true;
}
