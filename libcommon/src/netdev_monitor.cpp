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
void copy_name(struct netdev_event *ev, const struct rtattr *rta)
{
    size_t n = RTA_PAYLOAD(rta);
    // The last byte is kept free for the terminator, so a name too long for the field is cut
    // instead of running past it.
    if (n > sizeof(ev->ifname) - 1)
        n = sizeof(ev->ifname) - 1;
    memcpy(ev->ifname, RTA_DATA(rta), n);
    ev->ifname[sizeof(ev->ifname) - 1] = '\0';
}

bool event_from_msg(const struct nlmsghdr *msg, struct netdev_event *ev)
{
    // Clearing the record first leaves fields the message does not carry as zero. It also
    // terminates a name shorter than the field whose attribute has no terminator of its own.
    memset(ev, 0, sizeof(*ev));
    ev->type = msg->nlmsg_type;
    if (msg->nlmsg_type == RTM_NEWLINK || msg->nlmsg_type == RTM_DELLINK) {
        auto *ifi = rtnl_body<ifinfomsg>(msg);
        if (!ifi)
            return false;
        ev->ifindex = (uint32_t)ifi->ifi_index;
        ev->flags = ifi->ifi_flags;
        ev->family = ifi->ifi_family;
        rta_each(IFLA_RTA(ifi), IFLA_PAYLOAD(msg), [&](const struct rtattr *rta) {
            if (rta->rta_type == IFLA_IFNAME)
                copy_name(ev, rta);
            return true;
        });
        return true;
    }
    if (msg->nlmsg_type == RTM_NEWADDR || msg->nlmsg_type == RTM_DELADDR) {
        auto *ifa = rtnl_body<ifaddrmsg>(msg);
        if (!ifa)
            return false;
        ev->ifindex = ifa->ifa_index;
        ev->flags = ifa->ifa_flags;
        ev->family = ifa->ifa_family;
        // A family other than IPv4 or IPv6 gets length 0. Its address attributes are then skipped
        // and ev->address stays all zero, but the event is still reported.
        size_t alen = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
        // Attributes may come in either order. If IFA_ADDRESS is first, a later IFA_LOCAL
        // overwrites it; if IFA_LOCAL is first, this flag stops IFA_ADDRESS from replacing it.
        // IFA_ADDRESS therefore counts only when no local address was copied.
        bool have_local = false;
        rta_each(IFA_RTA(ifa), IFA_PAYLOAD(msg), [&](const struct rtattr *rta) {
            switch (rta->rta_type) {
            case IFA_LOCAL:
                // Our end of a point-to-point link; IFA_ADDRESS is the peer's.
                if (alen && rta_copy(rta, ev->address, alen))
                    have_local = true;
                break;
            case IFA_ADDRESS:
                if (alen && !have_local)
                    rta_copy(rta, ev->address, alen);
                break;
            case IFA_LABEL:
                copy_name(ev, rta);
                break;
            case IFA_FLAGS:
                // The flags in the message header have only 8 bits. This attribute carries the
                // full 32, so it replaces the value stored above.
                rta_copy(rta, &ev->flags, 4);
                break;
            }
            return true;
        });
        return true;
    }
    return false;
}

// State shared by the dumps of one resync. `failed` tells an append that ran out of room apart
// from a failure of the walk itself.
struct resync_ctx {
    struct array *events;
    int seen;
    bool failed;
};

int resync_cb(const struct nlmsghdr *msg, void *arg)
{
    auto *c = static_cast<resync_ctx *>(arg);
    struct netdev_event ev;
    // Counted before the message is decoded, so messages that yield no event are included, as in
    // netdev_monitor_read.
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
    resync_ctx c{events, 0, false};
    auto dump = [&](const struct nlmsghdr *req) {
        int rc = netdev_rtnl_walk(req, resync_cb, &c);
        // Set after the walk has returned, so that nothing the walk does on its way out can
        // replace the error of the failed append.
        if (c.failed)
            errno = ENOMEM;
        return rc == 0 && !c.failed ? 0 : -1;
    };
    auto dump_addrs = [&](uint8_t family) {
        rtnl_req<struct ifaddrmsg> req(RTM_GETADDR, NLM_F_DUMP);
        req.body.ifa_family = family;
        return dump(&req.hdr);
    };
    // Links are dumped before addresses, so the interface events of a resync precede the address
    // events in the array.
    rtnl_req<struct ifinfomsg> links(RTM_GETLINK, NLM_F_DUMP);
    if ((groups & RTMGRP_LINK) && dump(&links.hdr) < 0)
        return -1;
    if ((groups & RTMGRP_IPV4_IFADDR) && dump_addrs(AF_INET) < 0)
        return -1;
    if ((groups & RTMGRP_IPV6_IFADDR) && dump_addrs(AF_INET6) < 0)
        return -1;
    return c.seen;
}

} // namespace

int netdev_monitor_open(uint32_t groups)
{
    return rtnl_socket(groups, 0);
}

// Returns the number of messages seen, which can exceed the number of events added, or -1 with
// errno set. Events appended before a failure stay in the array.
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
        // The subscribed groups are read back from the socket, so the caller need not pass them
        // again. Dump replies are RTM_NEW messages, so an interface removed during the gap shows
        // up only by its absence.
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
    // The length is signed because NLMSG_NEXT subtracts the aligned message size. A final message
    // of 30 bytes takes 32 off and leaves -2, which NLMSG_OK rejects.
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
