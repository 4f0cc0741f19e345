// Interface ioctls and one-shot rtnetlink queries.
#include "libcommon/netdev.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libcommon/bytes.h"
#include "libcommon/common.h"
#include "rtnl.h"

namespace
{

size_t rta_payload(const struct rtattr *rta)
{
    return RTA_PAYLOAD(rta);
}

// Typed walk over the reply messages of a request.
template <typename F> int rtnl_walk(const struct nlmsghdr *req, F &&f)
{
    // The lambda captures nothing, so it converts to a plain function pointer, and the real
    // callable travels as ctx. Callbacks return 0 to see further messages and 1 to stop; the
    // functions below read a final 0 as nothing accepted.
    return netdev_rtnl_walk(
        req, [](const struct nlmsghdr *msg, void *ctx) { return (*static_cast<F *>(ctx))(msg); },
        &f);
}

// Length of a binary address in bytes, also used to reject attributes of the wrong size.
int addr_len(int family)
{
    switch (family) {
    case AF_INET:
        return 4;
    case AF_INET6:
        return 16;
    default:
        errno = EAFNOSUPPORT;
        return -1;
    }
}

// Runs one ioctl on an interface given by index. These requests address the interface by name, so
// the index is resolved first. Only the name field is cleared, which lets callers fill in the
// request's value beforehand and read the answer from the same struct.
int ifreq_ioctl(unsigned ifindex, unsigned long req, struct ifreq *ifr)
{
    memset(ifr->ifr_name, 0, sizeof(ifr->ifr_name));
    if (!if_indextoname(ifindex, ifr->ifr_name))
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, req, ifr);
    // close may overwrite errno, so the ioctl's value is kept across it.
    int e = errno;
    close(fd);
    errno = e;
    return rc < 0 ? -1 : 0;
}

} // namespace

int netdev_get_flags(unsigned ifindex)
{
    struct ifreq ifr = {};
    if (ifreq_ioctl(ifindex, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    // The flags field is a signed short. Without the cast, flags of 0x8043 would come back as
    // -32701 and look like a failure; with it they are 32835.
    return (unsigned short)ifr.ifr_flags;
}

// Changes only the bits set in mask and takes their new state from value. Both ioctls share one
// socket and one ifreq, so the name resolved at the start serves the read and the write.
int netdev_set_flags(unsigned ifindex, unsigned value, unsigned mask)
{
    struct ifreq ifr = {};
    if (!if_indextoname(ifindex, ifr.ifr_name))
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        unsigned old = (unsigned short)ifr.ifr_flags;
        // With old flags 0x1003, value 0 and mask 1, the result is 0x1002: bit 0 is cleared and
        // the rest survives.
        ifr.ifr_flags = (short)((value & mask) | (old & ~mask));
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    int e = errno;
    close(fd);
    errno = e;
    return rc < 0 ? -1 : 0;
}

int netdev_get_mtu(unsigned ifindex)
{
    struct ifreq ifr = {};
    if (ifreq_ioctl(ifindex, SIOCGIFMTU, &ifr) < 0)
        return -1;
    return ifr.ifr_mtu;
}

int netdev_set_mtu(unsigned ifindex, unsigned mtu)
{
    struct ifreq ifr = {};
    ifr.ifr_mtu = (int)mtu;
    return ifreq_ioctl(ifindex, SIOCSIFMTU, &ifr);
}

// The sa_family of the result holds the hardware type, not an address family, and the address
// bytes are in sa_data.
int netdev_get_hwaddr(unsigned ifindex, struct sockaddr *out)
{
    struct ifreq ifr = {};
    if (ifreq_ioctl(ifindex, SIOCGIFHWADDR, &ifr) < 0)
        return -1;
    memcpy(out, &ifr.ifr_hwaddr, sizeof(*out));
    return 0;
}

// The caller must set sa_family to the device's hardware type, because the kernel rejects a
// mismatch. Reading the address first and changing only sa_data keeps it right.
int netdev_set_hwaddr(unsigned ifindex, const struct sockaddr *addr)
{
    struct ifreq ifr = {};
    memcpy(&ifr.ifr_hwaddr, addr, sizeof(ifr.ifr_hwaddr));
    return ifreq_ioctl(ifindex, SIOCSIFHWADDR, &ifr);
}

int netdev_set_inet_addr(unsigned ifindex, struct in_addr addr)
{
    struct ifreq ifr = {};
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    // sockaddr_in has the same size as the generic sockaddr in ifreq, so the copy fits exactly.
    memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    return ifreq_ioctl(ifindex, SIOCSIFADDR, &ifr);
}

// Passes the attributes of one link to cb. A nonzero result from cb ends the walk and is returned
// as it is, so a negative one looks like a failure to the caller. If cb returns 0 or no message
// matches, the result is 2, and -1 means the request failed.
int netdev_link_attrs(unsigned ifindex, netdev_attr_cb cb, void *ctx)
{
    rtnl_req<struct ifinfomsg> req(RTM_GETLINK, 0);
    req.body.ifi_family = AF_UNSPEC;
    req.body.ifi_index = (int)ifindex;
    int result = 0;
    int rc = rtnl_walk(&req.hdr, [&](const struct nlmsghdr *msg) {
        auto *ifi = rtnl_body<ifinfomsg>(msg, RTM_NEWLINK);
        // Messages of another type or about another interface are passed over.
        if (!ifi || (unsigned)ifi->ifi_index != ifindex)
            return 0;
        result = cb(IFLA_RTA(ifi), IFLA_PAYLOAD(msg), ctx);
        return result != 0 ? 1 : 0;
    });
    if (rc < 0)
        return -1;
    return result != 0 ? result : 2;
}

// Copies at most size bytes of the attribute but returns its full length, so a caller can detect
// truncation: 6 bytes read into a 4-byte buffer copy 4 and return 6. An absent attribute returns
// 0, the same as an empty one, and leaves buf untouched.
int netdev_link_attr(unsigned ifindex, unsigned short type, void *buf, size_t size)
{
    struct want {
        unsigned short type;
        void *buf;
        size_t size;
        int len;
    } w{type, buf, size, 0};
    int rc = netdev_link_attrs(
        ifindex,
        [](const struct rtattr *attrs, size_t len, void *ctx) {
            auto *w = static_cast<want *>(ctx);
            int found = 0;
            rta_each(attrs, len, [&](const struct rtattr *rta) {
                // The mask strips the flag bits that netlink keeps in the top of the type field,
                // which would otherwise defeat the comparison.
                if ((rta->rta_type & NLA_TYPE_MASK) != w->type)
                    return true;
                size_t n = rta_payload(rta);
                memcpy(w->buf, RTA_DATA(rta), n < w->size ? n : w->size);
                w->len = (int)n;
                found = 1;
                return false;
            });
            return found;
        },
        &w);
    if (rc < 0)
        return -1;
    return w.len;
}

namespace
{

// A 32-bit link attribute, or -1 when absent.
int link_u32(unsigned ifindex, unsigned short type)
{
    uint32_t v = 0;
    int n = netdev_link_attr(ifindex, type, &v, sizeof(v));
    if (n < 0)
        return -1;
    // A length of 0 means the attribute is absent. Any other size than four bytes is treated the
    // same way, since v would then be incomplete or cut short.
    if (n != (int)sizeof(v)) {
        errno = ENOENT;
        return -1;
    }
    return (int)v;
}

} // namespace

int netdev_get_rx_queues(unsigned ifindex)
{
    return link_u32(ifindex, IFLA_NUM_RX_QUEUES);
}

int netdev_get_tx_queues(unsigned ifindex)
{
    return link_u32(ifindex, IFLA_NUM_TX_QUEUES);
}

int netdev_get_master(unsigned ifindex)
{
    int m = link_u32(ifindex, IFLA_MASTER);
    // Interface indexes start at 1, so 0 also counts as having no master.
    return m > 0 ? m : -1;
}

// Returns the peer's index, which is valid in the peer's own network namespace and that may differ
// from the caller's. Other link kinds use IFLA_LINK too, a VLAN for its underlying device, so the
// kind has to be confirmed as well.
int netdev_get_veth_peer(unsigned ifindex)
{
    struct veth {
        bool is_veth;
        int peer;
    } v{false, -1};
    int rc = netdev_link_attrs(
        ifindex,
        [](const struct rtattr *attrs, size_t len, void *ctx) {
            auto *v = static_cast<veth *>(ctx);
            // The link and its kind may arrive in either order, so both are collected first and
            // judged after the walk.
            rta_each(attrs, len, [&](const struct rtattr *rta) {
                switch (rta->rta_type & NLA_TYPE_MASK) {
                case IFLA_LINK:
                    rta_copy(rta, &v->peer, 4);
                    break;
                case IFLA_LINKINFO:
                    rta_each(static_cast<const struct rtattr *>(RTA_DATA(rta)), rta_payload(rta),
                             [&](const struct rtattr *info) {
                                 // The kind is accepted with or without a terminating zero. The
                                 // check of the fifth byte keeps longer names that merely begin
                                 // with these four letters from matching.
                                 if ((info->rta_type & NLA_TYPE_MASK) == IFLA_INFO_KIND &&
                                     rta_payload(info) >= 4 &&
                                     memcmp(RTA_DATA(info), "veth", 4) == 0 &&
                                     (rta_payload(info) == 4 ||
                                      static_cast<const char *>(RTA_DATA(info))[4] == '\0'))
                                     v->is_veth = true;
                                 return true;
                             });
                    break;
                }
                return true;
            });
            return 1;
        },
        &v);
    if (rc < 0)
        return -1;
    if (!v.is_veth || v.peer <= 0) {
        errno = EINVAL;
        return -1;
    }
    return v.peer;
}

// Sends the request and reads no reply here, so the result tells whether sending worked, not
// whether the kernel applied the state.
int netdev_set_operstate(unsigned ifindex, uint8_t state)
{
    rtnl_req<struct ifinfomsg> req(RTM_SETLINK, 0);
    req.body.ifi_family = AF_UNSPEC;
    req.body.ifi_index = (int)ifindex;
    req.add(IFLA_OPERSTATE, &state, 1);
    int fd = rtnl_socket(0, 0);
    if (fd < 0)
        return -1;
    int rc = rtnl_send(fd, &req.hdr);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

namespace
{

// Lower is better; -1 means the address is never chosen.
int addr_rank(int family, unsigned scope, const uint8_t *a)
{
    // Scope decides first, and only addresses of universe scope go on to the checks of their
    // value. A private address of universe scope therefore ties with one of site scope, at 1.
    switch (scope) {
    case RT_SCOPE_UNIVERSE:
        break;
    case RT_SCOPE_SITE:
        return 1;
    case RT_SCOPE_LINK:
        return 2;
    case RT_SCOPE_HOST:
        return 3;
    default:
        return -1;
    }
    if (family == AF_INET) {
        uint32_t v = load_be32(a);
        // Zero, loopback, private and link-local IPv4 ranges rank behind public ones. For example,
        // 0xac140101 masked with 0xfff00000 gives 0xac100000 and ranks 1, while 0xac200101 gives
        // 0xac200000 and ranks 0.
        bool priv = v == 0 || a[0] == 127 || a[0] == 10 || (v & 0xffff0000) == 0xa9fe0000 ||
                    (v & 0xfff00000) == 0xac100000 || (v & 0xffff0000) == 0xc0a80000;
        return priv ? 1 : 0;
    }
    static const uint8_t zero[16] = {};
    bool unspec = memcmp(a, zero, 16) == 0;
    bool loop = memcmp(a, zero, 15) == 0 && a[15] == 1;
    // Link-local means the first ten bits are 1111111010, hence the full first byte and the top
    // two bits of the second. The test for 0xfc and above in the return adds unique local and
    // multicast addresses.
    bool ll = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    return unspec || loop || ll || a[0] >= 0xfc ? 1 : 0;
}

} // namespace

// Picks the best ranked address of one family on an interface. The whole dump is read, because a
// better address may come after the first usable one.
int netdev_get_addr(unsigned ifindex, int family, void *buf, size_t len)
{
    int alen = addr_len(family);
    // An unknown family and a short buffer both end in EINVAL, replacing the errno set by
    // addr_len.
    if (alen < 0 || len < (size_t)alen) {
        errno = EINVAL;
        return -1;
    }
    rtnl_req<struct ifaddrmsg> req(RTM_GETADDR, NLM_F_DUMP);
    req.body.ifa_family = (uint8_t)family;
    req.body.ifa_index = ifindex;

    int best = -1;
    uint32_t best_flags = 0;
    uint8_t best_addr[16] = {};
    int rc = rtnl_walk(&req.hdr, [&](const struct nlmsghdr *msg) {
        auto *ifa = rtnl_body<ifaddrmsg>(msg, RTM_NEWADDR);
        // The reply is filtered here too, so the result does not depend on the kernel honouring
        // the index in a dump request.
        if (!ifa || ifa->ifa_index != ifindex || ifa->ifa_family != family)
            return 0;
        const void *local = nullptr, *address = nullptr;
        // The header has room for only eight flag bits; a 32-bit IFA_FLAGS attribute, when
        // present, replaces them.
        uint32_t flags = ifa->ifa_flags;
        rta_each(IFA_RTA(ifa), IFA_PAYLOAD(msg), [&](const struct rtattr *rta) {
            switch (rta->rta_type) {
            case IFA_LOCAL:
                if (rta_payload(rta) == (size_t)alen)
                    local = RTA_DATA(rta);
                break;
            case IFA_ADDRESS:
                if (rta_payload(rta) == (size_t)alen)
                    address = RTA_DATA(rta);
                break;
            case IFA_FLAGS:
                rta_copy(rta, &flags, 4);
                break;
            }
            return true;
        });
        // IFA_LOCAL is our end of a point-to-point link; IFA_ADDRESS the peer.
        const auto *a = static_cast<const uint8_t *>(local ? local : address);
        if (!a)
            return 0;
        int rank = addr_rank(family, ifa->ifa_scope, a);
        // Equal ranks pass this test, so the last of several equals wins: ranks 1, 0, 0 leave the
        // third address chosen.
        if (rank < 0 || (best >= 0 && rank > best))
            return 0;
        best = rank;
        best_flags = flags;
        // The address is copied because the pointer leads into the message being walked.
        memcpy(best_addr, a, (size_t)alen);
        return 0;
    });
    if (rc < 0)
        return -1;
    if (best < 0) {
        errno = ENOENT;
        return -1;
    }
    memcpy(buf, best_addr, (size_t)alen);
    // The address is already in buf at this point. EAGAIN tells the caller that duplicate address
    // detection has not finished and that a later call may succeed.
    if (best_flags & IFA_F_TENTATIVE) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

int netdev_get_inet_addr(unsigned ifindex, struct in_addr *addr)
{
    return netdev_get_addr(ifindex, AF_INET, addr, sizeof(*addr));
}

int netdev_get_inet6_addr(unsigned ifindex, struct in6_addr *addr)
{
    return netdev_get_addr(ifindex, AF_INET6, addr, sizeof(*addr));
}

// Returns the first default route in the main table that has both a gateway and an output
// interface. Metrics are not compared, so the order of the dump decides between several. The
// outputs are written only on a match, and ifindex may be null.
int netdev_get_gateway(int family, void *gateway, unsigned *ifindex)
{
    int alen = addr_len(family);
    if (alen < 0)
        return -1;
    rtnl_req<struct rtmsg> req(RTM_GETROUTE, NLM_F_DUMP);
    req.body.rtm_family = (uint8_t)family;
    req.body.rtm_table = RT_TABLE_MAIN;

    int rc = rtnl_walk(&req.hdr, [&](const struct nlmsghdr *msg) {
        auto *rtm = rtnl_body<rtmsg>(msg, RTM_NEWROUTE);
        // The kernel dumps every table whatever the request says.
        if (!rtm || rtm->rtm_family != family || rtm->rtm_dst_len != 0)
            return 0;
        // The header field is one byte wide, so table ids above 255 come in RTA_TABLE, which takes
        // precedence.
        uint32_t table = rtm->rtm_table;
        const void *gw = nullptr;
        uint32_t oif = 0;
        rta_each(RTM_RTA(rtm), RTM_PAYLOAD(msg), [&](const struct rtattr *rta) {
            switch (rta->rta_type) {
            case RTA_TABLE:
                rta_copy(rta, &table, 4);
                break;
            case RTA_GATEWAY:
                if (rta_payload(rta) == (size_t)alen)
                    gw = RTA_DATA(rta);
                break;
            case RTA_OIF:
                rta_copy(rta, &oif, 4);
                break;
            }
            return true;
        });
        // A default route straight through a device has no gateway and is skipped. So is a
        // multipath route, whose gateways are nested in another attribute.
        if (table != RT_TABLE_MAIN || !gw || !oif)
            return 0;
        memcpy(gateway, gw, (size_t)alen);
        if (ifindex)
            *ifindex = oif;
        return 1;
    });
    if (rc < 0)
        return -1;
    if (rc == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int netdev_gateway_inet(struct in_addr *gateway, unsigned *ifindex)
{
    return netdev_get_gateway(AF_INET, gateway, ifindex);
}

int netdev_gateway_inet6(struct in6_addr *gateway, unsigned *ifindex)
{
    return netdev_get_gateway(AF_INET6, gateway, ifindex);
}

// Asks the kernel to resolve a single destination and returns the output interface index. An oif
// of 0 leaves the interface open. Both gateway and prefsrc may be null, and zeros left in them
// mean that the route named none.
int netdev_get_route(int family, const void *dst, unsigned oif, void *gateway, void *prefsrc)
{
    int alen = addr_len(family);
    if (alen < 0)
        return -1;
    rtnl_req<struct rtmsg> req(RTM_GETROUTE, 0);
    req.body.rtm_family = (uint8_t)family;
    // A full-length prefix asks about one host: 32 bits for IPv4 and 128 for IPv6.
    req.body.rtm_dst_len = (uint8_t)(alen * 8);
    req.add(RTA_DST, dst, (size_t)alen);
    if (oif) {
        uint32_t o = oif;
        req.add(RTA_OIF, &o, 4);
    }
    if (gateway)
        memset(gateway, 0, (size_t)alen);
    if (prefsrc)
        memset(prefsrc, 0, (size_t)alen);

    uint32_t out = 0;
    int rc = rtnl_walk(&req.hdr, [&](const struct nlmsghdr *msg) {
        auto *rtm = rtnl_body<rtmsg>(msg, RTM_NEWROUTE);
        if (!rtm || rtm->rtm_family != family)
            return 0;
        rta_each(RTM_RTA(rtm), RTM_PAYLOAD(msg), [&](const struct rtattr *rta) {
            switch (rta->rta_type) {
            case RTA_OIF:
                rta_copy(rta, &out, 4);
                break;
            case RTA_GATEWAY:
                if (gateway)
                    rta_copy(rta, gateway, (size_t)alen);
                break;
            case RTA_PREFSRC:
                if (prefsrc)
                    rta_copy(rta, prefsrc, (size_t)alen);
                break;
            }
            return true;
        });
        return 1;
    });
    if (rc < 0)
        return -1;
    // A route without an output interface counts as unreachable, since 0 is no valid index to
    // return.
    if (rc == 0 || out == 0) {
        errno = ENETUNREACH;
        return -1;
    }
    return (int)out;
}

namespace
{

template <typename Addr>
int route_nexthop(int family, Addr *nexthop, unsigned *ifindex, const Addr *dst, unsigned oif)
{
    // No initial value is needed: netdev_get_route zeroes gw before the lookup, or fails and gw is
    // not read.
    Addr gw;
    int out = netdev_get_route(family, dst, oif, &gw, nullptr);
    if (out < 0)
        return -1;
    // An all-zero gateway means the destination is directly reachable, so the destination itself
    // becomes the next hop.
    static const Addr zero = {};
    *nexthop = memcmp(&gw, &zero, sizeof(gw)) != 0 ? gw : *dst;
    if (ifindex)
        *ifindex = (unsigned)out;
    return 0;
}

} // namespace

int netdev_route_inet(struct in_addr *nexthop, unsigned *ifindex, const struct in_addr *dst,
                      unsigned oif)
{
    return route_nexthop(AF_INET, nexthop, ifindex, dst, oif);
}

int netdev_route_inet6(struct in6_addr *nexthop, unsigned *ifindex, const struct in6_addr *dst,
                       unsigned oif)
{
    return route_nexthop(AF_INET6, nexthop, ifindex, dst, oif);
}

namespace
{

// Looks up the link-layer address of a neighbour by dumping the table and filtering by family,
// interface and state. An entry is accepted if its state has at least one bit in common with
// states; mac is written only on success.
int get_neigh(int family, const void *addr, unsigned ifindex, uint8_t mac[6], uint16_t states)
{
    int alen = addr_len(family);
    if (alen < 0)
        return -1;
    rtnl_req<struct ndmsg> req(RTM_GETNEIGH, NLM_F_DUMP);
    req.body.ndm_family = (uint8_t)family;
    req.body.ndm_ifindex = (int)ifindex;

    int rc = rtnl_walk(&req.hdr, [&](const struct nlmsghdr *msg) {
        auto *ndm = rtnl_body<ndmsg>(msg, RTM_NEWNEIGH);
        if (!ndm || ndm->ndm_family != family || (unsigned)ndm->ndm_ifindex != ifindex ||
            !(ndm->ndm_state & states))
            return 0;
        bool match = false;
        const void *lladdr = nullptr;
        // The attributes start after the aligned ndmsg. That header takes 12 bytes and the netlink
        // header 16, so a message of 60 bytes leaves 32 for attributes.
        auto *first = reinterpret_cast<const struct rtattr *>(
            reinterpret_cast<const uint8_t *>(ndm) + NLMSG_ALIGN(sizeof(*ndm)));
        rta_each(first, msg->nlmsg_len - NLMSG_LENGTH(sizeof(*ndm)), [&](const struct rtattr *rta) {
            if (rta->rta_type == NDA_DST)
                match = rta_payload(rta) == (size_t)alen &&
                        memcmp(RTA_DATA(rta), addr, (size_t)alen) == 0;
            else if (rta->rta_type == NDA_LLADDR && rta_payload(rta) == 6)
                lladdr = RTA_DATA(rta);
            return true;
        });
        // An entry can exist without a link-layer address, and one that is not six bytes long is
        // ignored as well.
        if (!match || !lladdr)
            return 0;
        memcpy(mac, lladdr, 6);
        return 1;
    });
    if (rc < 0)
        return -1;
    if (rc == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

} // namespace

// Accepts only entries that are confirmed or need no confirmation. A neighbour that has gone stale
// gives ENOENT here, although its address may still be known.
int netdev_get_neigh(int family, const void *addr, unsigned ifindex, uint8_t mac[6])
{
    return get_neigh(family, addr, ifindex, mac, NUD_REACHABLE | NUD_NOARP | NUD_PERMANENT);
}

// Also accepts stale entries and those being checked again, whose address is known but not freshly
// confirmed. Entries still being resolved or marked failed stay excluded.
int netdev_get_neigh_valid(int family, const void *addr, unsigned ifindex, uint8_t mac[6])
{
    return get_neigh(family, addr, ifindex, mac,
                     NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_NOARP | NUD_PERMANENT);
}

// The output comes first here, unlike in netdev_get_neigh, whose strict choice of states applies.
int netdev_neigh_inet(uint8_t mac[6], const struct in_addr *addr, unsigned ifindex)
{
    return netdev_get_neigh(AF_INET, addr, ifindex, mac);
}

int netdev_neigh_inet6(uint8_t mac[6], const struct in6_addr *addr, unsigned ifindex)
{
    return netdev_get_neigh(AF_INET6, addr, ifindex, mac);
}
