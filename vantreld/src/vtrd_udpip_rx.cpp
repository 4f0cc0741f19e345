// The UDP/IP device's way in: tunnel-socket callbacks that rebuild complete
// IP packets from what the sockets deliver, and the receive operation that
// finds the tunnel flow of a packet or diverts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "libcommon/schedule.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_tag.h"
#include "vantreld/vtrd_udpip.h"

namespace
{

inline struct vtrd_udpip *udpip(struct vtrd_dev *dev)
{
    return reinterpret_cast<struct vtrd_udpip *>(dev);
}

inline void store16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

enum class rx : int8_t { taken = 0, divert = -1, held = 1 };

rx divert(struct vtrd_udpip *u, struct packet *p)
{
    if (!list_isempty(&u->dev.divert_subscribers))
        vtrd_ctl_notify_divert(u->dev.ctl, &u->dev, p);
    return rx::divert;
}

// The port (0-3) through which the flow's node is bound to this device.
int node_port(const struct vtrd_node *node, const struct vtrd_dev *dev)
{
    for (int port = 0; port < 4; port++)
        if (node->devices[port] == dev)
            return port;
    return -1;
}

rx forward(struct vtrd_udpip *u, struct packet *p, const struct vtrd_flow_id *id)
{
    struct vtrd_table *table = u->dev.ctl->table;
    if (!(id->first[0] & 1) && !(id->second[0] & 1)) {
        struct vtrd_flow *flow = vtrd_table_find_flow(table, id);
        if (!flow)
            return divert(u, p);
        int port = node_port(flow->node, &u->dev);
        if (port < 0)
            return divert(u, p);
        vtrd_flow_input(flow, unsigned(port), p);
        return rx::taken;
    }
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct vtrd_flow *first = vtrd_table_find_flow_by_bssid(table, id->second, bcast);
    if (!first)
        return divert(u, p);
    struct vtrd_flow *flow = first;
    do {
        struct vtrd_flow *next =
            container_of(flow->_bssid_link._group._next, struct vtrd_flow, _bssid_link._group);
        int port = node_port(flow->node, &u->dev);
        if (port >= 0) {
            if (struct packet *copy = packet_copy(p)) {
                int r = vtrd_flow_input(flow, unsigned(port), copy);
                packet_release(copy);
                if (r >= 0)
                    return rx::taken;
            }
        }
        flow = next;
    } while (flow != first);
    return divert(u, p);
}

// Finds the flow id of a tunnel packet: `h` is the outer IP header's length.
rx identify(struct vtrd_udpip *u, struct packet *p, const struct vtrd_sock *sock)
{
    size_t hl = VTRD_TAG(p)->hdrlen;
    size_t have = p->_fragsize;
    const uint8_t *d = p->data;
    bool v6 = (d[0] >> 4) == 6;
    unsigned proto = sock->mib.vtrSockProto;
    struct vtrd_flow_id id;
    size_t e;
    switch (proto) {
    case VTRD_PROTO_DOT11_UDP: {
        size_t f = hl + 8;
        if (have < f + 24 || (d[f] & 3) != 0)
            return divert(u, p);
        vtrd_classify_dot11(p, f);
        vantreld_flow_id_make(&id, d + f + 4, d + f + 10);
        return forward(u, p, &id);
    }
    case VTRD_PROTO_VXLAN:
        e = hl + 16;
        break;
    case VTRD_PROTO_GENEVE:
        if (have < hl + 16)
            return divert(u, p);
        e = hl + 16 + size_t(d[hl + 8] & 0x3f) * 4;
        break;
    case VTRD_PROTO_GRE: {
        if (have < hl + 4)
            return divert(u, p);
        const uint8_t *g = d + hl;
        // Only version 0 without routing carries Ethernet frames we parse;
        // the checksum, key and sequence fields each add 4 bytes.
        if ((g[1] & 7) != 0 || (g[0] & 0x40) || (unsigned(g[2]) << 8 | g[3]) != 0x6558)
            return divert(u, p);
        e = hl + 4 + ((g[0] & 0x80) ? 4 : 0) + ((g[0] & 0x20) ? 4 : 0) + ((g[0] & 0x10) ? 4 : 0);
        break;
    }
    default:
        return divert(u, p);
    }
    if (have < e + 14)
        return divert(u, p);
    vtrd_classify_ether(p, e);
    if (v6)
        vantreld_flow_id_inet6(&id, d + e + 6, d + 8, proto, 0);
    else
        vantreld_flow_id_inet(&id, d + e + 6, d + 12, proto, 0);
    return forward(u, p, &id);
}

void reasm_timer_cb(struct timer *t)
{
    auto u = container_of(t, struct vtrd_udpip, reasm_timer);
    inet_stack_expire(u->inet);
    int64_t next = inet_stack_next_expiry(u->inet);
    if (next >= 0 && u->dev.ctl->sched)
        schedule_add_timer(u->dev.ctl->sched, &u->reasm_timer, uint32_t(next) + 1, reasm_timer_cb);
}

// Fragments must not wait for a next arrival to be let go.
void arm_reasm_timer(struct vtrd_udpip *u)
{
    if (!u->dev.ctl->sched || timer_ispending(&u->reasm_timer))
        return;
    int64_t next = inet_stack_next_expiry(u->inet);
    if (next >= 0)
        schedule_add_timer(u->dev.ctl->sched, &u->reasm_timer, uint32_t(next) + 1, reasm_timer_cb);
}

// Stages 0 and 2: header checks and reassembly, then the socket the packet
// is addressed to.  `*pp` may change (the reassembled datagram) or become
// null (a fragment the IP layer now holds).
rx parse(struct vtrd_udpip *u, struct packet **pp)
{
    struct packet *p = *pp;
    if (p->_fragsize < 1)
        return divert(u, p);
    unsigned version = p->data[0] >> 4;
    if (version != 4 && version != 6)
        return divert(u, p);
    // The IP layer keeps a fragment with the reference it is given: one of
    // our own, so that the caller's stays the caller's.  What it does not
    // keep goes back at once: the chain must not see the packet shared.
    packet_hold(p);
    int rc = version == 4 ? inet_receive(u->inet, pp, nullptr, nullptr, nullptr, true)
                          : inet_receive6(u->inet, pp, nullptr, nullptr, nullptr, true);
    if (*pp == p)
        packet_release(p);
    arm_reasm_timer(u);
    if (rc < 0) {
        if (!*pp)
            return rx::held;
        return divert(u, *pp);
    }
    p = *pp;
    const uint8_t *h = p->data;
    size_t have = p->_fragsize;
    unsigned proto;
    size_t hl;
    struct sockaddr_storage ss = {};
    if (version == 4) {
        hl = size_t(h[0] & 15) * 4; // checked by the IP layer
        proto = h[9];
        auto sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, h + 16, 4);
    } else {
        hl = 40;
        proto = h[6];
        auto sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, h + 24, 16);
        if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr))
            sin6->sin6_scope_id = u->dev.mib.vtrDevId;
    }
    uint16_t port;
    if (proto == IPPROTO_UDP) {
        if (have < hl + 8)
            return divert(u, p);
        memcpy(&port, h + hl + 2, 2);
    } else {
        port = htons(uint16_t(proto));
    }
    reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port = port;
    struct vtrd_sockaddr key = {};
    memcpy(key.bytes, &ss, sizeof(key.bytes));
    struct vtrd_sock *sock = vtrd_table_find_socket(u->dev.ctl->table, &key);
    if (!sock || vantreld_tunnel_ip_proto(sock->mib.vtrSockProto) != proto)
        return divert(u, p);
    VTRD_TAG(p)->hdrlen = uint16_t(hl);
    return identify(u, p, sock);
}

} // namespace

int vtrd_udpip_receive(struct vtrd_dev *dev, struct packet *packet, struct vtrd_sock *sock)
{
    struct vtrd_udpip *u = udpip(dev);
    rx r;
    if (VTRD_TAG(packet)->stage == VTRD_UDPIP_RX_SOCKET && sock) {
        r = identify(u, packet, sock);
    } else {
        // A reassembled datagram is ours to release.
        struct packet *p = packet;
        r = parse(u, &p);
        if (p != packet)
            packet_release(p);
    }
    return r == rx::divert ? -1 : 0;
}

namespace
{

// Delivers one packet read from a tunnel socket and drops the loop's reference.
void deliver(struct vtrd_udpip *u, struct vtrd_sock *sock, struct packet *p)
{
    vtrd_sock_input(sock, p);
    vtrd_dev_input(&u->dev, p, sock);
    packet_release(p);
}

} // namespace

void vtrd_udpip_recv_udp_cb(void *arg, int fd)
{
    auto sock = static_cast<struct vtrd_sock *>(arg);
    struct vtrd_udpip *u = udpip(sock->dev);
    const struct vtrd_sockaddr &local = sock->mib.vtrSockAddress;
    // What this wake-up sends leaves together when it ends.
    vtrd_tx_scope scope;
    vtrd_fdio_burst(&u->fdio, u->rx_burst);
    for (unsigned i = 0; i < u->rx_burst; i++) {
        struct sockaddr_in6 from = {};
        socklen_t fromlen = sizeof(from);
        struct packet *p = vtrd_fdio_recv(fd, &u->fdio, &from, &fromlen, nullptr);
        if (!p) {
            if (errno == EMSGSIZE || errno == 0)
                continue; // dropped whole, or empty: read on
            return;
        }
        int family = local.family ? local.family : from.sin6_family;
        // A rejected datagram is dropped; those read with it are still taken.
        if (from.sin6_family && local.family && from.sin6_family != local.family) {
            packet_release(p);
            continue;
        }
        size_t payload = p->length;
        size_t iphl = family == AF_INET ? 20 : family == AF_INET6 ? 40 : 0;
        // Headers must fit the headroom and the 16-bit lengths.
        if (iphl == 0 || packet_headroom(p) < iphl + 8 || payload + 8 + iphl > PACKET_MAX_LENGTH) {
            packet_release(p);
            continue;
        }
        uint8_t *udp = packet_prepend(p, 8);
        memcpy(udp, &from.sin6_port, 2);
        memcpy(udp + 2, local.bytes + 2, 2); // sin_port and sin6_port share the offset
        store16(udp + 4, p->length);
        udp[6] = udp[7] = 0;
        uint8_t *ip = packet_prepend(p, iphl);
        if (family == AF_INET) {
            memset(ip, 0, 20);
            ip[0] = 0x45;
            ip[1] = uint8_t(p->dscp << 2);
            store16(ip + 2, p->length);
            ip[6] = (p->flags & 2) ? 0x40 : 0;
            ip[8] = 64;
            ip[9] = IPPROTO_UDP;
            memcpy(ip + 12, &reinterpret_cast<struct sockaddr_in *>(&from)->sin_addr, 4);
            memcpy(ip + 16, local.bytes + 4, 4);
        } else {
            uint32_t w = htonl(6u << 28 | uint32_t(p->dscp) << 22);
            memcpy(ip, &w, 4);
            store16(ip + 4, p->length - 40);
            ip[6] = IPPROTO_UDP;
            ip[7] = 64;
            memcpy(ip + 8, &from.sin6_addr, 16);
            memcpy(ip + 24, local.bytes + 8, 16);
        }
        struct vtrd_tag *tag = VTRD_TAG(p);
        tag->stage = VTRD_UDPIP_RX_SOCKET;
        tag->hdrlen = uint16_t(iphl);
        deliver(u, sock, p);
    }
}

void vtrd_udpip_recv_raw_cb(void *arg, int fd)
{
    auto sock = static_cast<struct vtrd_sock *>(arg);
    struct vtrd_udpip *u = udpip(sock->dev);
    const struct vtrd_sockaddr &local = sock->mib.vtrSockAddress;
    // What this wake-up sends leaves together when it ends.
    vtrd_tx_scope scope;
    vtrd_fdio_burst(&u->fdio, u->rx_burst);
    for (unsigned i = 0; i < u->rx_burst; i++) {
        struct sockaddr_in6 from = {};
        socklen_t fromlen = sizeof(from);
        struct packet *p = vtrd_fdio_recv(fd, &u->fdio, &from, &fromlen, nullptr);
        if (!p) {
            if (errno == EMSGSIZE || errno == 0)
                continue;
            return;
        }
        struct vtrd_tag *tag = VTRD_TAG(p);
        if (local.family == AF_INET) {
            // IPv4 raw sockets deliver the IP header with the datagram.
            tag->stage = VTRD_UDPIP_RX_REASM;
            tag->hdrlen = 0;
        } else {
            ASSERT(local.family == AF_INET6);
            if (packet_headroom(p) < 40 || p->length + 40 > PACKET_MAX_LENGTH) {
                packet_release(p);
                continue;
            }
            size_t len = p->length;
            uint8_t *ip = packet_prepend(p, 40);
            uint32_t w = htonl(6u << 28 | uint32_t(p->dscp) << 22);
            memcpy(ip, &w, 4);
            store16(ip + 4, len);
            ip[6] = IPPROTO_GRE;
            ip[7] = 64;
            memcpy(ip + 8, &from.sin6_addr, 16);
            memcpy(ip + 24, local.bytes + 8, 16);
            tag->stage = VTRD_UDPIP_RX_PARSE;
            tag->hdrlen = 40;
        }
        deliver(u, sock, p);
    }
}
