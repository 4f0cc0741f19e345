// Link and address monitor: rtnetlink notifications as fixed records.
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libcommon/array.h"
#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "rtnl.h"

namespace
{

// Fills `ev` from a link or address message; false for other messages.
bool event_from_msg(const struct nlmsghdr *msg, struct netdev_event *ev)
{
    memset(ev, 0, sizeof(*ev));
    ev->type = msg->nlmsg_type;
    if (msg->nlmsg_type == RTM_NEWLINK || msg->nlmsg_type == RTM_DELLINK) {
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
            return false;
        auto *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(msg));
        ev->ifindex = (uint32_t)ifi->ifi_index;
        ev->flags = ifi->ifi_flags;
        ev->family = ifi->ifi_family;
        int len = (int)IFLA_PAYLOAD(msg);
        for (auto *rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type != IFLA_IFNAME)
                continue;
            size_t n = RTA_PAYLOAD(rta);
            if (n > sizeof(ev->ifname) - 1)
                n = sizeof(ev->ifname) - 1;
            memcpy(ev->ifname, RTA_DATA(rta), n);
            ev->ifname[sizeof(ev->ifname) - 1] = '\0';
        }
        return true;
    }
    if (msg->nlmsg_type == RTM_NEWADDR || msg->nlmsg_type == RTM_DELADDR) {
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
            return false;
        auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(msg));
        ev->ifindex = ifa->ifa_index;
        ev->flags = ifa->ifa_flags;
        ev->family = ifa->ifa_family;
        size_t alen = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
        bool have_local = false;
        int len = (int)IFA_PAYLOAD(msg);
        for (auto *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            size_t n = RTA_PAYLOAD(rta);
            switch (rta->rta_type) {
            case IFA_LOCAL:
                // Our end of a point-to-point link; IFA_ADDRESS is the peer's.
                if (alen && n == alen) {
                    memcpy(ev->address, RTA_DATA(rta), alen);
                    have_local = true;
                }
                break;
            case IFA_ADDRESS:
                if (alen && n == alen && !have_local)
                    memcpy(ev->address, RTA_DATA(rta), alen);
                break;
            case IFA_LABEL:
                if (n > sizeof(ev->ifname) - 1)
                    n = sizeof(ev->ifname) - 1;
                memcpy(ev->ifname, RTA_DATA(rta), n);
                ev->ifname[sizeof(ev->ifname) - 1] = '\0';
                break;
            case IFA_FLAGS:
                if (n == 4)
                    memcpy(&ev->flags, RTA_DATA(rta), 4);
                break;
            }
        }
        return true;
    }
    return false;
}

struct resync_ctx {
    struct array *events;
    int seen;
    bool failed;
};

int resync_cb(const struct nlmsghdr *msg, void *arg)
{
    auto *c = static_cast<resync_ctx *>(arg);
    struct netdev_event ev;
    c->seen++;
    if (event_from_msg(msg, &ev) && !array_append(c->events, &ev)) {
        c->failed = true;
        return 1;
    }
    return 0;
}

// Dumps what the subscribed groups cover and reports it all as new.
int monitor_resync(uint32_t groups, struct array *events)
{
    struct {
        struct nlmsghdr hdr;
        union {
            struct ifinfomsg ifi;
            struct ifaddrmsg ifa;
        };
    } req = {};
    resync_ctx c{events, 0, false};
    auto dump = [&](uint16_t type, size_t body, uint8_t family) {
        memset(&req, 0, sizeof(req));
        req.hdr.nlmsg_len = (uint32_t)NLMSG_LENGTH(body);
        req.hdr.nlmsg_type = type;
        req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.hdr.nlmsg_seq = 1;
        if (type == RTM_GETADDR)
            req.ifa.ifa_family = family;
        int rc = netdev_rtnl_walk(&req.hdr, resync_cb, &c);
        if (c.failed)
            errno = ENOMEM;
        return rc == 0 && !c.failed ? 0 : -1;
    };
    if ((groups & RTMGRP_LINK) && dump(RTM_GETLINK, sizeof(struct ifinfomsg), AF_UNSPEC) < 0)
        return -1;
    if ((groups & RTMGRP_IPV4_IFADDR) && dump(RTM_GETADDR, sizeof(struct ifaddrmsg), AF_INET) < 0)
        return -1;
    if ((groups & RTMGRP_IPV6_IFADDR) && dump(RTM_GETADDR, sizeof(struct ifaddrmsg), AF_INET6) < 0)
        return -1;
    return c.seen;
}

} // namespace

int netdev_monitor_open(uint32_t groups)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int netdev_monitor_read(int fd, struct array *events)
{
    ASSERT(events->elsize == sizeof(struct netdev_event));
    rtnl_buffer buf;
    struct sockaddr_nl from;
    ssize_t n = rtnl_recv_whole(fd, &buf, MSG_DONTWAIT, &from);
    if (n < 0) {
        if (errno != ENOBUFS)
            return -1;
        // The kernel dropped notifications: what changed meanwhile is unknown,
        // so report the current state instead.
        LOG(LOG_MOD_COMMON, LOG_DEBUG1, "rtnetlink monitor overrun, resynchronising");
        struct sockaddr_nl local = {};
        socklen_t alen = sizeof(local);
        if (getsockname(fd, (struct sockaddr *)&local, &alen) < 0)
            return -1;
        return monitor_resync(local.nl_groups, events);
    }
    // Notifications come from the kernel only.
    if (from.nl_pid != 0)
        return 0;
    int seen = 0;
    int len = (int)n;
    for (auto *h = static_cast<const struct nlmsghdr *>(buf.data); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
        seen++;
        struct netdev_event ev;
        if (event_from_msg(h, &ev) && !array_append(events, &ev))
            return -1;
    }
    return seen;
}
