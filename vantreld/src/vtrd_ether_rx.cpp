// The Ethernet device's receive operation: VLAN removal, the flow a frame
// belongs to, acceptance by VLAN and client isolation, ARP and neighbour
// proxying, group delivery by membership and by delivery class, diverts.
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <netinet/ip6.h>

#include <cstring>

#include "libcommon/csum.h"
#include "libcommon/log.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_ether.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_tag.h"

namespace
{

// Why a flow was looked up: decides address-resolution handling and which
// delivery classes a group frame reaches.
enum class reason : uint8_t { plain, arp, nd, icmp4, icmp6, dhcp };

enum class lookup : uint8_t { flow, none, malformed };

constexpr uint8_t all_nodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

inline unsigned be16(const uint8_t *p)
{
    return unsigned(p[0]) << 8 | p[1];
}

inline void put_be16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline bool is_group(const uint8_t *mac)
{
    return mac[0] & 1;
}

inline unsigned flow_vlan(const struct vtrd_flow *f)
{
    return f->mib.vtrFlowVlan & 0xfff;
}

inline unsigned flow_isolation(const struct vtrd_flow *f)
{
    unsigned i = (f->mib.vtrFlowFlags & VTRD_FLOW_ISOLATION_MASK) >> VTRD_FLOW_ISOLATION_SHIFT;
    return i > VTRD_ISOLATE_FLOW ? unsigned(VTRD_ISOLATE_FLOW) : i;
}

inline unsigned flow_nd_mode(const struct vtrd_flow *f)
{
    return (f->mib.vtrFlowFlags & VTRD_FLOW_ND_MASK) >> VTRD_FLOW_ND_SHIFT;
}

inline unsigned flow_mcast_class(const struct vtrd_flow *f)
{
    return (f->mib.vtrFlowFlags & VTRD_FLOW_MCAST_MASK) >> VTRD_FLOW_MCAST_SHIFT;
}

inline unsigned flow_bcast_class(const struct vtrd_flow *f)
{
    return (f->mib.vtrFlowFlags & VTRD_FLOW_BCAST_MASK) >> VTRD_FLOW_BCAST_SHIFT;
}

// One frame on its way through the receive operation.
struct rx_frame {
    struct vtrd_ether *e;
    struct vtrd_table *table;
    struct packet *p;
    unsigned vid;
    unsigned tag_prio; // the priority bits of the tag the frame came with
    int32_t scope;
    bool wire; // read from the interface, not looped back by transmit
    const struct vtrd_flow *sender; // the flow that looped it back
    // The sender's node when all its flows lead to one tunnel peer's link.
    const struct vtrd_node *horizon;
    reason why;
    size_t l4; // IPv6: offset of the header after the extension headers
};

inline uint32_t dev_id(const rx_frame &rx)
{
    return rx.e->base.mib.vtrDevId;
}

// The port through which the flow's node is bound to this device, or -1.
int node_port(const struct vtrd_node *node, const struct vtrd_dev *dev)
{
    for (int port = 0; port < 4; port++)
        if (node->devices[port] == dev)
            return port;
    return -1;
}

// The client's most recently active flow, preferring one whose node is bound
// to this device: a client's radio-side flows sit in the same index.
struct vtrd_flow *client_flow(const rx_frame &rx, const uint8_t *mac)
{
    struct vtrd_flow *first = vtrd_table_find_flow_by_client(rx.table, mac);
    if (!first)
        return nullptr;
    struct vtrd_flow *f = first;
    do {
        if (node_port(f->node, &rx.e->base) >= 0)
            return f;
        f = container_of(f->_client_link._group._next, struct vtrd_flow, _client_link._group);
    } while (f != first);
    return first;
}

// A broadcast BOOTP reply from server to client port.  The BOOTP fields are
// read at fixed offsets, so only a 20-byte IPv4 header qualifies.
bool is_dhcp_reply(const uint8_t *d, size_t len)
{
    return len >= 282 && d[14] == 0x45 && (be16(d + 20) & 0x3fff) == 0 && d[23] == IPPROTO_UDP &&
           be16(d + 34) == 67 && be16(d + 36) == 68 && d[42] == 2;
}

lookup resolve_ipv6(rx_frame &rx, struct vtrd_flow **out)
{
    const uint8_t *d = rx.p->data;
    size_t len = rx.p->_fragsize;
    if (len < 54)
        return lookup::malformed;
    size_t end = 54 + be16(d + 18);
    if (end > len)
        end = len;
    unsigned nh = d[20];
    size_t off = 54;
    bool fragment = false;
    for (;;) {
        if (nh == IPPROTO_HOPOPTS || nh == IPPROTO_ROUTING || nh == IPPROTO_DSTOPTS) {
            if (off + 2 > end)
                return lookup::malformed;
            nh = d[off];
            off += (size_t(d[off + 1]) + 1) * 8;
            if (off > end)
                return lookup::malformed;
        } else if (nh == IPPROTO_FRAGMENT) {
            if (off + 8 > end)
                return lookup::malformed;
            unsigned fo = be16(d + off + 2);
            nh = d[off];
            off += 8;
            if (fo & 0xfff9) { // an offset or more fragments: no header follows here
                fragment = true;
                break;
            }
        } else {
            break;
        }
    }
    rx.l4 = off;
    const uint8_t *addr = d + 38;
    if (d[38] == 0xff) {
        if (fragment || nh != IPPROTO_ICMPV6)
            rx.why = reason::plain;
        else if (end - off < 24)
            rx.why = reason::icmp6;
        else if (d[off] == 135 || d[off] == 136) {
            rx.why = reason::nd;
            addr = d + off + 8;
        } else
            rx.why = reason::icmp6;
    }
    *out = vtrd_table_find_flow_by_inet6(rx.table, dev_id(rx), uint16_t(rx.vid), addr);
    return *out ? lookup::flow : lookup::none;
}

// The flow a frame belongs to and why it was chosen.
lookup resolve(rx_frame &rx, struct vtrd_flow **out)
{
    const uint8_t *d = rx.p->data;
    size_t len = rx.p->_fragsize;
    rx.why = reason::plain;
    if (!is_group(d) && (*out = client_flow(rx, d)))
        return lookup::flow;
    uint32_t addr;
    switch (be16(d + 12)) {
    case ETH_P_ARP:
        if (len < 42)
            return lookup::malformed;
        if (be16(d + 14) != 1 || be16(d + 16) != ETH_P_IP || d[18] != 6 || d[19] != 4)
            return lookup::none;
        rx.why = reason::arp;
        memcpy(&addr, d + 38, 4);
        *out = vtrd_table_find_flow_by_inet(rx.table, dev_id(rx), uint16_t(rx.vid), addr);
        break;
    case ETH_P_IP:
        if (len < 34)
            return lookup::malformed;
        memcpy(&addr, d + 30, 4);
        if (addr == INADDR_BROADCAST && is_dhcp_reply(d, len)) {
            rx.why = reason::dhcp;
            *out = is_group(d + 70) ? nullptr : client_flow(rx, d + 70);
        } else if (is_group(d) && d[23] == IPPROTO_ICMP) {
            rx.why = reason::icmp4;
        }
        if (!*out)
            *out = vtrd_table_find_flow_by_inet(rx.table, dev_id(rx), uint16_t(rx.vid), addr);
        break;
    case ETH_P_IPV6:
        return resolve_ipv6(rx, out);
    default:
        return lookup::none;
    }
    return *out ? lookup::flow : lookup::none;
}

// Client isolation: a looped-back frame reaches only the flows its sender's
// isolation scope admits.
bool admits(const rx_frame &rx, const struct vtrd_flow *f)
{
    if (rx.wire)
        return true;
    switch (flow_isolation(f)) {
    case VTRD_ISOLATE_DEVICE:
        return rx.scope == VTRD_SCOPE_DEVICE;
    case VTRD_ISOLATE_BCAST:
        return rx.scope == int32_t(f->mib.vtrFlowParam);
    default:
        return false;
    }
}

// A node that carries Ethernet to a tunnel peer (VXLAN, Geneve or GRE, on its
// own or chained in a route) stands for one link: every flow of it leads to
// the same segment behind that peer.
bool tunnel_link(const struct vtrd_node *node)
{
    for (const struct vtrd_port &port : node->mib.vtrNodePort) {
        unsigned proto = vtrd_port_proto(port.vtrPortFlags);
        if (proto == VTRD_PROTO_VXLAN || proto == VTRD_PROTO_GENEVE || proto == VTRD_PROTO_GRE)
            return true;
    }
    return false;
}

// A frame is never handed back to its own client or flow, nor across VLANs;
// nor, whatever the isolation, back to the link it came from (split
// horizon): the peer's bridge would learn its own hosts on the tunnel.
bool accepts(const rx_frame &rx, const struct vtrd_flow *f)
{
    return f != rx.sender && f->node != rx.horizon &&
           memcmp(rx.p->data + 6, f->mib.vtrClientMAC, 6) != 0 && flow_vlan(f) == rx.vid &&
           admits(rx, f);
}

void deliver(const rx_frame &rx, struct vtrd_flow *f, struct packet *p)
{
    int port = node_port(f->node, &rx.e->base);
    if (port >= 0)
        vtrd_flow_input(f, unsigned(port), p);
}

// A copy for one of several receivers; a failed copy skips that one only.
void copy_deliver(const rx_frame &rx, struct vtrd_flow *f, bool unicast)
{
    int port = node_port(f->node, &rx.e->base);
    if (port < 0)
        return;
    struct packet *c = packet_copy(rx.p);
    if (!c)
        return;
    if (unicast)
        memcpy(c->data, f->mib.vtrClientMAC, 6);
    vtrd_flow_input(f, unsigned(port), c);
    packet_release(c);
}

// The frame goes on as the caller had it: its tag is put back, with the
// priority it had rather than the one classification gave the packet.
int not_consumed(const rx_frame &rx)
{
    struct packet *p = rx.p;
    if (rx.vid != 0 && p->_fragsize >= 14 && packet_headroom(p) >= 4) {
        uint8_t *d = packet_prepend(p, 4);
        if (d) {
            memmove(d, d + 4, 12);
            put_be16(d + 12, ETH_P_8021Q);
            put_be16(d + 14, rx.tag_prio << 13 | rx.vid);
        }
    }
    return -1;
}

// An answer made in the received frame leaves through this device on the
// client's behalf, with the flow's VLAN tag and isolation.
int send_answer(const rx_frame &rx, struct vtrd_flow *f)
{
    struct vtrd_dev *dev = &rx.e->base;
    struct packet *p = rx.p;
    LOG_TRACE_STA(LOG_MOD_VANTRELD, f->mib.vtrClientMAC, "Device %s encap %s transmit %u bytes",
                  dev->mib.vtrDevIfName, "Ethernet", unsigned(p->length));
    vtrd_port_count_output(&dev->mib.vtrDevPort, p->length);
    VTRD_TAG(p)->stage = 0;
    vtrd_ether_transmit(dev, p, f, nullptr);
    return 0;
}

int answer_arp(const rx_frame &rx, struct vtrd_flow *f)
{
    uint8_t *d = rx.p->data;
    uint8_t *a = d + 14; // sender hardware at 8, protocol at 14; target at 18 and 24
    const uint8_t *client = f->mib.vtrClientMAC;
    uint8_t spa[4];
    memcpy(spa, a + 14, 4);
    put_be16(a + 6, 2);
    memcpy(a + 18, a + 8, 6);
    memcpy(a + 8, client, 6);
    memcpy(a + 14, a + 24, 4);
    memcpy(a + 24, spa, 4);
    memcpy(d, d + 6, 6);
    memcpy(d + 6, client, 6);
    return send_answer(rx, f);
}

// The advertisement replaces the solicitation in its buffer: IPv6 header,
// then the message at once (extension headers dropped), with the target
// link-layer address option when the buffer has room for it.
int answer_ns(const rx_frame &rx, struct vtrd_flow *f)
{
    struct packet *p = rx.p;
    uint8_t *d = p->data;
    uint8_t *ip = d + 14;
    uint8_t target[16], source[16];
    memcpy(target, d + rx.l4 + 8, 16);
    memcpy(source, ip + 8, 16);
    static const uint8_t unspecified[16] = {};
    bool dad = memcmp(source, unspecified, 16) == 0;

    size_t room = p->_fragsize - 14 + (packet_is_chain(p) ? 0 : p->_tailroom);
    size_t msglen = room >= 40 + 32 ? 32 : 24;
    if (room < 40 + msglen)
        return 0; // cannot happen: the solicitation itself was that long
    size_t want = 14 + 40 + msglen;
    if (want > p->length) {
        if (!packet_append(p, want - p->length))
            return 0;
    } else {
        packet_cut(p, want);
    }

    put_be16(ip + 4, unsigned(msglen));
    ip[6] = IPPROTO_ICMPV6;
    memcpy(ip + 8, target, 16);
    memcpy(ip + 24, dad ? all_nodes : source, 16);
    uint8_t *m = ip + 40;
    memset(m, 0, msglen);
    m[0] = 136;
    // A multicast advertisement must not claim to be solicited.
    m[4] = dad ? 0x20 : 0x60;
    memcpy(m + 8, target, 16);
    if (msglen == 32) {
        m[24] = 2; // target link-layer address, one 8-byte unit
        m[25] = 1;
        memcpy(m + 26, f->mib.vtrClientMAC, 6);
    }
    struct ip6_hdr aligned; // the frame's IPv6 header sits 2 bytes off a word
    memcpy(&aligned, ip, sizeof(aligned));
    uint16_t pseudo = csum_pseudo_inet6(&aligned, IPPROTO_ICMPV6, uint32_t(msglen));
    uint16_t sum = uint16_t(~csum_fn(pseudo, m, msglen));
    memcpy(m + 2, &sum, 2);

    memcpy(d, d + 6, 6);
    memcpy(d + 6, f->mib.vtrClientMAC, 6);
    return send_answer(rx, f);
}

// Address resolution on the client's behalf, then delivery to the flow (or
// to its node's group-client flow while the frame is still group-addressed).
int proxy(const rx_frame &rx, struct vtrd_flow *f)
{
    uint8_t *d = rx.p->data;
    unsigned mode = flow_nd_mode(f);
    bool unicast = false;
    switch (rx.why) {
    case reason::arp:
        if (mode == VTRD_ND_PASS)
            unicast = flow_bcast_class(f) != 0;
        else if (mode == VTRD_ND_DIRECTED)
            unicast = true;
        else if (mode == VTRD_ND_PROXY && is_group(d) && be16(d + 20) == 1)
            return answer_arp(rx, f);
        break;
    case reason::nd:
        if (mode == VTRD_ND_PASS)
            unicast = flow_mcast_class(f) != 0;
        else if (mode == VTRD_ND_DIRECTED)
            unicast = true;
        else if (mode == VTRD_ND_PROXY && is_group(d) && d[rx.l4] == 135)
            return answer_ns(rx, f);
        break;
    case reason::dhcp:
        unicast = (f->mib.vtrFlowFlags & VTRD_FLOW_DHCP_UNICAST) != 0;
        break;
    default:
        break;
    }
    if (unicast)
        memcpy(d, f->mib.vtrClientMAC, 6);
    if (is_group(d)) {
        f = vtrd_table_find_group_flow(rx.table, f->node->mib.vtrNodeId);
        if (!f)
            return not_consumed(rx);
    }
    deliver(rx, f, rx.p);
    return 0;
}

// Whether the flow already has the frame from its membership of the group.
bool joined(const rx_frame &rx, const struct vtrd_flow *f)
{
    if (f->mib.vtrFlowEthDevice != dev_id(rx) || f->mib.vtrFlowVlan != rx.vid)
        return false;
    list_for_each(n, &f->groups)
    {
        auto g = list_entry(n, struct vtrd_group, flow_link);
        if (memcmp(g->mac, rx.p->data, 6) == 0)
            return true;
    }
    return false;
}

// Flows that joined the frame's group, in the group's order; true when the
// group exists.
bool group_delivery(const rx_frame &rx)
{
    struct vtrd_group *first =
        vtrd_table_find_group(rx.table, dev_id(rx), uint16_t(rx.vid), rx.p->data);
    if (!first)
        return false;
    struct vtrd_group *g = first;
    do {
        struct vtrd_group *next =
            container_of(g->_addr_link._group._next, struct vtrd_group, _addr_link._group);
        if (accepts(rx, g->flow))
            copy_deliver(rx, g->flow, !is_group(g->flow->mib.vtrClientMAC));
        g = next;
    } while (g != first);
    return true;
}

// A class table of the device: its lookup and the ring through its flows.
struct class_table {
    struct vtrd_flow *(*find)(struct vtrd_table *, uint32_t, unsigned, unsigned);
    struct vtrd_flow *(*next)(struct vtrd_flow *);
};

const class_table multicast_classes = {
    vtrd_table_find_flow_mcast,
    [](struct vtrd_flow *f) {
        return container_of(f->_mcast_link._group._next, struct vtrd_flow, _mcast_link._group);
    },
};

const class_table broadcast_classes = {
    vtrd_table_find_flow_bcast,
    [](struct vtrd_flow *f) {
        return container_of(f->_bcast_link._group._next, struct vtrd_flow, _bcast_link._group);
    },
};

// The flows of the device in the classes of `classes` (bit c for class c):
// per class the client flows, each a unicast copy, then the group-client
// flows, each an unchanged copy.  `nd_skip`: flows that resolve addresses
// themselves get no copy; `grouped`: members already have theirs.
void class_delivery(const rx_frame &rx, const class_table &table, unsigned classes, bool nd_skip,
                    bool grouped)
{
    for (unsigned c = 1; c <= 3; c++) {
        if (!(classes & (1u << c)))
            continue;
        for (unsigned group = 0; group <= 1; group++) {
            struct vtrd_flow *first = table.find(rx.table, dev_id(rx), group, c);
            if (!first)
                continue;
            struct vtrd_flow *f = first;
            do {
                struct vtrd_flow *next = table.next(f);
                if (!(nd_skip && flow_nd_mode(f) != VTRD_ND_PASS) && accepts(rx, f) &&
                    !(grouped && joined(rx, f)))
                    copy_deliver(rx, f, group == 0);
                f = next;
            } while (f != first);
        }
    }
}

// IPv4 and IPv6 multicast by MAC and IP destination; `wide` for the
// link-wide groups 224.0.0.0/24 and ff02::1.
bool ip_multicast(const uint8_t *d, bool *wide)
{
    switch (be16(d + 12)) {
    case ETH_P_IP:
        if (d[0] != 1 || d[1] != 0 || d[2] != 0x5e || (d[3] & 0x80) || (d[30] & 0xf0) != 0xe0)
            return false;
        *wide = d[30] == 224 && d[31] == 0 && d[32] == 0;
        return true;
    case ETH_P_IPV6:
        if (d[0] != 0x33 || d[1] != 0x33 || d[38] != 0xff)
            return false;
        *wide = memcmp(d + 38, all_nodes, 16) == 0;
        return true;
    default:
        return false;
    }
}

int no_flow(const rx_frame &rx)
{
    const uint8_t *d = rx.p->data;
    if (!is_group(d)) {
        // Diverted as it came from the wire, VLAN tag included.
        int r = not_consumed(rx);
        struct vtrd_dev *dev = &rx.e->base;
        if (rx.wire && !list_isempty(&dev->divert_subscribers))
            vtrd_ctl_notify_divert(dev->ctl, dev, rx.p);
        return r;
    }
    bool grouped = group_delivery(rx);
    bool wide = false;
    if (ip_multicast(d, &wide)) {
        bool icmp = rx.why == reason::icmp4 || rx.why == reason::icmp6;
        unsigned classes = wide && icmp ? 0xe : wide ? 0xc : 0x8;
        class_delivery(rx, multicast_classes, classes, rx.why == reason::nd, grouped);
    } else {
        bool arp = rx.why == reason::arp;
        class_delivery(rx, broadcast_classes, arp ? 0xa : 0x8, arp, grouped);
    }
    return not_consumed(rx);
}

} // namespace

int vtrd_ether_receive(struct vtrd_dev *dev, struct packet *p, struct vtrd_sock *)
{
    return vtrd_ether_receive__(dev, p, nullptr);
}

int vtrd_ether_receive__(struct vtrd_dev *dev, struct packet *p, const struct vtrd_flow *sender)
{
    struct vtrd_tag *tag = VTRD_TAG(p);
    if (tag->stage > 4)
        return 0;
    rx_frame rx = {};
    rx.e = reinterpret_cast<struct vtrd_ether *>(dev);
    rx.table = dev->ctl->table;
    rx.p = p;
    rx.wire = tag->stage == VTRD_ETHER_RX_WIRE;
    rx.sender = sender;
    rx.horizon = sender && tunnel_link(sender->node) ? sender->node : nullptr;
    if (rx.wire)
        tag->scope = VTRD_SCOPE_WIRE;
    rx.scope = tag->scope;
    if (p->_fragsize < 14) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s: Discarding short Ethernet frame %u bytes",
            dev->mib.vtrDevIfName, unsigned(p->length));
        return 0;
    }

    // VLAN removal: the tag's priority wins over the classifier's.
    unsigned prio = 0;
    if (be16(p->data + 12) == ETH_P_8021Q) {
        if (p->_fragsize < 18) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s: Discarding short Ethernet VLAN frame %u bytes",
                dev->mib.vtrDevIfName, unsigned(p->length));
            return not_consumed(rx);
        }
        unsigned tci = be16(p->data + 14);
        rx.vid = tci & 0xfff;
        prio = rx.tag_prio = tci >> 13;
        memmove(p->data + 4, p->data, 12);
        packet_pull(p, 4);
    }
    if (prio != 0) {
        packet_set_vlan(p, rx.vid, prio);
        p->dscp = uint8_t(prio << 3);
    } else {
        vtrd_classify_ether(p, 0);
        packet_set_vlan(p, rx.vid, packet_priority(p));
    }

    struct vtrd_flow *f = nullptr;
    switch (resolve(rx, &f)) {
    case lookup::malformed:
        return not_consumed(rx);
    case lookup::none:
        return no_flow(rx);
    case lookup::flow:
        break;
    }
    if (!accepts(rx, f))
        return not_consumed(rx);
    return proxy(rx, f);
}
