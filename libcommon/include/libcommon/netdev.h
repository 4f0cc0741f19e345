// Network-interface helpers: ioctls on one interface, one-shot rtnetlink
// queries (links, addresses, routes, neighbours) and a link/address monitor
// for the daemons' event loops.  Interfaces are always named by their index.
// Every call is synchronous and returns -1 with errno on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

struct array;
struct nlmsghdr;
struct rtattr;

// One rtnetlink link or address message, as the monitor reports it.
struct netdev_event {
    uint32_t type;   // RTM_NEWLINK 16, RTM_DELLINK 17, RTM_NEWADDR 20, RTM_DELADDR 21
    char ifname[16]; // link name; empty for address messages without a label
    uint32_t ifindex;
    uint32_t flags; // IFF_* for links, IFA_F_* for addresses
    uint32_t family;
    uint8_t address[16]; // address messages: 4 or 16 bytes, zero-padded
};
static_assert(sizeof(struct netdev_event) == 48);
static_assert(offsetof(struct netdev_event, ifname) == 4);
static_assert(offsetof(struct netdev_event, ifindex) == 20);
static_assert(offsetof(struct netdev_event, address) == 32);

// ioctl helpers.
int netdev_get_flags(unsigned ifindex);
// flags = (value & mask) | (old & ~mask).
int netdev_set_flags(unsigned ifindex, unsigned value, unsigned mask);
int netdev_get_mtu(unsigned ifindex);
int netdev_set_mtu(unsigned ifindex, unsigned mtu);
// The hardware type lands in out->sa_family, the address in out->sa_data.
int netdev_get_hwaddr(unsigned ifindex, struct sockaddr *out);
static inline int netdev_get_hwaddr(struct sockaddr *out, unsigned ifindex)
{
    return netdev_get_hwaddr(ifindex, out);
}
int netdev_set_hwaddr(unsigned ifindex, const struct sockaddr *addr);
int netdev_set_inet_addr(unsigned ifindex, struct in_addr addr);

// Sends `req` on a fresh NETLINK_ROUTE socket and calls `cb` for every reply
// message, datagram by datagram, however long the dump.  Returns the first
// non-zero callback result (which ends the walk), 0 when the reply ended, or
// -1 with errno (a kernel error code, or EAGAIN after one second of silence).
typedef int (*netdev_rtnl_cb)(const struct nlmsghdr *msg, void *ctx);
int netdev_rtnl_walk(const struct nlmsghdr *req, netdev_rtnl_cb cb, void *ctx);

// Collects the reply messages to `req` in `buf`; returns the bytes collected,
// or -1 with errno (ENOBUFS when the reply does not fit: nothing is cut).
ssize_t netdev_rtnl_request(const struct nlmsghdr *req, void *buf, size_t size);

// Calls cb(attributes, length, ctx) for each RTM_GETLINK reply of the index.
// Returns the first non-zero callback result, 2 when there is none, -1 on failure.
typedef int (*netdev_attr_cb)(const struct rtattr *attrs, size_t len, void *ctx);
int netdev_link_attrs(unsigned ifindex, netdev_attr_cb cb, void *ctx);
// Copies at most `size` bytes of one IFLA_* attribute; returns its payload
// length, 0 when the link has no such attribute, -1 on failure.
int netdev_link_attr(unsigned ifindex, unsigned short type, void *buf, size_t size);

// -1 when unknown (or on failure).
int netdev_get_rx_queues(unsigned ifindex);
int netdev_get_tx_queues(unsigned ifindex);
// Bridge or bond master's index; -1 when none.
int netdev_get_master(unsigned ifindex);
// The peer's index when the link is a veth; -1 otherwise.
int netdev_get_veth_peer(unsigned ifindex);
// IF_OPER_*; sent without waiting for a reply.
int netdev_set_operstate(unsigned ifindex, uint8_t state);

// One address of the interface and family: the best-ranked (global before
// private, site, link and host ones), the last listed among equals.
// ENOENT: none; EAGAIN: the chosen one is still tentative.
int netdev_get_addr(unsigned ifindex, int family, void *buf, size_t len);
int netdev_get_inet_addr(unsigned ifindex, struct in_addr *addr);
int netdev_get_inet6_addr(unsigned ifindex, struct in6_addr *addr);

// The main table's default route with a gateway: 0, or -1 (ENOENT).
int netdev_get_gateway(int family, void *gateway, unsigned *ifindex);
int netdev_gateway_inet(struct in_addr *gateway, unsigned *ifindex);
int netdev_gateway_inet6(struct in6_addr *gateway, unsigned *ifindex);

// The kernel's route to `dst` (through `oif` when not 0): returns the output
// interface index; `gateway` gets the gateway (zero when on-link) and
// `prefsrc` the preferred source (zero when none); either may be null.
int netdev_get_route(int family, const void *dst, unsigned oif, void *gateway, void *prefsrc);
// The next hop towards `dst` (the gateway, or `dst` itself when on-link) and
// its interface: 0 or -1.
int netdev_route_inet(struct in_addr *nexthop, unsigned *ifindex, const struct in_addr *dst,
                      unsigned oif);
int netdev_route_inet6(struct in6_addr *nexthop, unsigned *ifindex, const struct in6_addr *dst,
                       unsigned oif);

// The MAC of a neighbour in state reachable, noarp or permanent: 0, or -1 (ENOENT).
int netdev_get_neigh(int family, const void *addr, unsigned ifindex, uint8_t mac[6]);
// The same, also from an entry that is stale, delayed or being probed: the
// address the kernel itself would still send to.
int netdev_get_neigh_valid(int family, const void *addr, unsigned ifindex, uint8_t mac[6]);
int netdev_neigh_inet(uint8_t mac[6], const struct in_addr *addr, unsigned ifindex);
int netdev_neigh_inet6(uint8_t mac[6], const struct in6_addr *addr, unsigned ifindex);

// A close-on-exec NETLINK_ROUTE socket bound to the RTMGRP_* bits in `groups`
// (0x111: links, IPv4 and IPv6 addresses); the descriptor or -1.
int netdev_monitor_open(uint32_t groups);
// One non-blocking receive: appends a struct netdev_event to `events` (an
// array of that element size) per link or address message.  Returns the
// number of messages seen, 0 when nothing usable arrived, -1 with errno
// (EAGAIN: nothing pending).  After the socket overflowed (ENOBUFS) the
// current links and addresses of the subscribed groups are appended as new
// ones instead, so that the owner can resynchronise.
int netdev_monitor_read(int fd, struct array *events);
