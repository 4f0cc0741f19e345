// Tunnel nodes: the 802.11-over-UDP tunnel between the radio and service
// halves of a flow, and the Ethernet tunnels VXLAN, Geneve and GRE.  Every
// header is pushed into or pulled from the packet's headroom in place.
#include "vantreld/vtrd_tunnel.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib80211/dot11_suite.h"
#include "libcommon/csum.h"
#include "libcommon/hash.h"
#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_udpip.h"

namespace
{

constexpr uint16_t ETH_P_TEB = 0x6558; // Transparent Ethernet Bridging
constexpr size_t DOT11_HDR = 24;
constexpr size_t ETHER_HDR = 14;
// GRE flag bits that must be clear: routing, key, sequence, strict source
// route and the top bit of the recursion count.
constexpr uint16_t GRE_REFUSED = 0x7c00;
constexpr uint16_t GRE_CSUM = 0x8000;
constexpr uint16_t GRE_VERSION = 0x0007;
constexpr uint8_t GENEVE_O = 0x80;
constexpr uint8_t GENEVE_C = 0x40;
constexpr uint8_t VXLAN_I = 0x08;

inline uint16_t load_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

inline void store_be16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The cast holds only while the node is the first member of vtrd_tun. vtrd_tun_create allocates
// the whole structure and hands out the address of that member.
inline struct vtrd_tun *tun(struct vtrd_node *node)
{
    return reinterpret_cast<struct vtrd_tun *>(node);
}

inline const struct vtrd_tun *tun(const struct vtrd_node *node)
{
    return reinterpret_cast<const struct vtrd_tun *>(node);
}

// Valid only for flows of VTRD_NODE_TUNNEL nodes: vtrd_tun_newflow allocates the larger structure
// for that type alone, and for any other the cipher would lie past the end of the allocation.
inline struct vtrd_tun_flow *tun_flow(struct vtrd_flow *flow)
{
    return reinterpret_cast<struct vtrd_tun_flow *>(flow);
}

inline unsigned port0_proto(const struct vtrd_node *node)
{
    return vtrd_port_proto(node->mib.vtrNodePort[0].vtrPortFlags);
}

// Address bytes of an IPv4 or IPv6 socket address; sin_port and sin6_port
// share their offset.
inline const uint8_t *sa_addr(const struct vtrd_sockaddr *sa)
{
    return sa->bytes + (sa->family == AF_INET6 ? offsetof(struct sockaddr_in6, sin6_addr)
                                               : offsetof(struct sockaddr_in, sin_addr));
}

inline uint16_t sa_port(const struct vtrd_sockaddr *sa) // wire order
{
    uint16_t port;
    memcpy(&port, sa->bytes + offsetof(struct sockaddr_in, sin_port), 2);
    return port;
}

const char *sa_text(const struct vtrd_sockaddr *sa, char *buf, size_t size)
{
    // Copied into zeroed, properly aligned storage, because the stored address is shorter than a
    // sockaddr_storage.
    struct sockaddr_storage ss = {};
    memcpy(&ss, sa->bytes, sizeof(sa->bytes));
    return sockaddr_ntop(reinterpret_cast<const struct sockaddr *>(&ss), 0, buf, size);
}

bool peer_matches(const struct vtrd_node *node, bool v6, const uint8_t *addr)
{
    // Compares family and address but not the port, since a peer may send from a port other than
    // the configured one; learn_port picks that up.
    const struct vtrd_sockaddr *peer = &node->mib.vtrNodePeer;
    if (peer->family != (v6 ? AF_INET6 : AF_INET))
        return false;
    return memcmp(sa_addr(peer), addr, v6 ? 16 : 4) == 0;
}

inline bool is_mgmt(const uint8_t *hdr)
{
    // Bits 2 and 3 of the first frame control byte hold the type, and 0 is management: a beacon,
    // 0x80, passes, while a data frame, 0x08, does not.
    return (hdr[0] & 0x0c) == 0;
}

// Sum of every byte of the packet from `offset` of the first fragment on.
struct csum sum_from(const struct packet *p, size_t offset, uint16_t initial)
{
    struct csum c = {initial, -1};
    packet_for_each_frag(f, const_cast<struct packet *>(p))
    {
        // Only the first fragment is shortened, so the offset must lie within it.
        // vtrd_tun_txh_checksum relies on this to leave out the IP header it has just pushed.
        size_t skip = f == p ? offset : 0;
        csum_add(&c, f->data + skip, f->_fragsize - skip);
    }
    return c;
}

// Pseudo-header sum of the UDP datagram at `ip + iphl` of `len` bytes.
uint16_t udp_pseudo(const uint8_t *ip, uint16_t len)
{
    // The version nibble of the header itself picks the form, so the function serves both a
    // received header and one just built.
    if ((ip[0] >> 4) == 4)
        return csum_pseudo_inet(reinterpret_cast<const struct iphdr *>(ip), len);
    return csum_pseudo_inet6(reinterpret_cast<const struct ip6_hdr *>(ip), IPPROTO_UDP, len);
}

// ---- decapsulation ----

// What the common outer-header steps found.
struct outer {
    const uint8_t *ip; // the pulled header, still in the headroom
    unsigned proto;
    bool v6;
};

// What outer_strip tells its caller: go on with the payload, discard the packet, or pass on an
// intact frame that came from somebody other than the peer.
enum class step : int8_t { next, drop, other_source };

// Checks and removes the outer IP header.
[[nodiscard]] step outer_strip(struct vtrd_tun *t, struct packet *p, outer *o)
{
    // All checks use the first fragment's size, as the header is read in place and must be
    // contiguous.
    size_t have = p->_fragsize;
    if (have < 1)
        return step::drop;
    const uint8_t *d = p->data;
    size_t hl;
    const uint8_t *src;
    switch (d[0] >> 4) {
    case 4:
        if (have < 20)
            return step::drop;
        // The low nibble counts 4-byte words: 0x45 gives 20 bytes and 0x46 gives 24, options
        // included. Below 20 it is no valid header.
        hl = size_t(d[0] & 15) * 4;
        if (hl < 20 || hl > have)
            return step::drop;
        // The mask covers the more-fragments bit and the 13-bit offset: 0x4000, only DF, passes,
        // while 0x2000, a first fragment, is dropped.
        if (load_be16(d + 6) & 0x3fff) // a fragment; DF and the reserved bit don't matter
            return step::drop;
        o->proto = d[9];
        o->v6 = false;
        src = d + 12;
        break;
    case 6:
        // Extension headers are not walked. Any other one ends up as the protocol, which
        // strip_outer then finds to be not the wanted one.
        if (have < 40 || d[6] == IPPROTO_FRAGMENT)
            return step::drop;
        hl = 40;
        o->proto = d[6];
        o->v6 = true;
        src = d + 8;
        break;
    default:
        return step::drop;
    }
    // The device's receive path guarantees this; an injection need not.
    if (hl != VTRD_TAG(p)->hdrlen)
        return step::drop;
    o->ip = d;
    // Pulling only moves the start of the data, so o->ip and src still point at valid bytes in the
    // headroom.
    packet_pull(p, hl);
    if (!peer_matches(&t->node, o->v6, src)) {
        // Puts the header back, because port 2 is an IP port and must get the frame as it arrived.
        packet_prepend(p, hl);
        return step::other_source;
    }
    return step::next;
}

// Checks and removes the UDP header; `sport` gets the source port (wire order).
[[nodiscard]] bool udp_strip(struct packet *p, const outer &o, uint16_t *sport)
{
    if (o.proto != IPPROTO_UDP || p->_fragsize < 8)
        return false;
    const uint8_t *u = p->data;
    // A zero field means that the sender computed no checksum. Otherwise the check must run before
    // the pull, since the sum includes the UDP header.
    if ((u[6] | u[7]) != 0 && vtrd_tun_verify_udp(p, o.ip) < 0)
        return false;
    memcpy(sport, u, 2);
    packet_pull(p, 8);
    return true;
}

// Stores the peer's source port in the flow and every chain owner above it.
void learn_port(struct vtrd_flow *flow, uint16_t sport)
{
    if (flow->mib.vtrFlowUDPPort == sport)
        return;
    // The owners up the prev chain get the port too, so that whichever of these flows sends next
    // uses the new destination in covra_encap.
    for (struct vtrd_flow *f = flow; f; f = f->prev)
        f->mib.vtrFlowUDPPort = sport;
}

int other_source(struct vtrd_flow *flow, struct packet *p)
{
    return vtrd_flow_output(flow, 2, p);
}

// Takes the outer headers off a frame up to its `proto` payload (for UDP its header
// too, `sport` getting the source port). False when the frame is done with: `*ret` is
// then what to return (-1 dropped, or port 2's result for another source's frame).
[[nodiscard]] bool strip_outer(struct vtrd_flow *flow, struct packet *p, uint8_t proto,
                               uint16_t *sport, int *ret)
{
    outer o;
    switch (outer_strip(tun(flow->node), p, &o)) {
    case step::drop:
        *ret = -1;
        return false;
    case step::other_source:
        *ret = other_source(flow, p);
        return false;
    case step::next:
        break;
    }
    *ret = -1;
    // From here on every failure is a plain drop, for which *ret has just been preset.
    if (o.proto != proto)
        return false;
    // GRE is done at this point, which is why gre_decap may pass a null sport: only the UDP branch
    // writes through it.
    return proto != IPPROTO_UDP || udp_strip(p, o, sport);
}

int covra_decap(struct vtrd_flow *flow, struct packet *p)
{
    uint16_t sport;
    int ret;
    if (!strip_outer(flow, p, IPPROTO_UDP, &sport, &ret))
        return ret;
    if (p->_fragsize < DOT11_HDR) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Insufficient packet head size %zu bytes",
            size_t(p->length));
        return -1;
    }
    // Only management frames carry a MIC here. With a key installed, data frames are still
    // accepted, but they cannot move the learned port.
    struct dot11_cipher *c = &tun_flow(flow)->cipher;
    bool keyed = c->installed;
    bool verified = false;
    if (keyed && is_mgmt(p->data)) {
        // Has to run before the header is mapped: covra_encap maps first and adds the MIC
        // afterwards, so the MIC covers the mapped header. The size is checked again because
        // removing the MIC may leave less than a full header.
        if (dot11_bip_demic(c, p) < 0 || p->_fragsize < DOT11_HDR)
            return -1;
        verified = true;
    }
    vantreld_dot11_map_from_flow(&flow->mib.vtrFlowId, flow->mib.vtrClientMAC, p->data);
    // Under a key only an authenticated frame may redirect the client's traffic.
    if (!keyed || verified)
        learn_port(flow, sport);
    // Tells whoever receives the frame next how long its leading header is; outer_strip relies on
    // the same tag for IP frames.
    VTRD_TAG(p)->hdrlen = DOT11_HDR;
    return vtrd_flow_output(flow, 1, p);
}

// The inner Ethernet frame: at least its header, contiguous; then the hand-over.
int ether_deliver(struct vtrd_flow *flow, struct packet *p)
{
    if (p->_fragsize < ETHER_HDR)
        return -1;
    VTRD_TAG(p)->hdrlen = ETHER_HDR;
    return vtrd_flow_output(flow, 1, p);
}

inline uint32_t load_vni(const uint8_t *p)
{
    // Network order in three bytes: 00 12 34 gives 0x1234. The fourth byte of the field in both
    // headers is reserved and not read.
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

int vxlan_decap(struct vtrd_flow *flow, struct packet *p)
{
    struct vtrd_tun *t = tun(flow->node);
    uint16_t sport;
    int ret;
    if (!strip_outer(flow, p, IPPROTO_UDP, &sport, &ret))
        return ret;
    if (p->_fragsize < 8)
        return -1;
    const uint8_t *h = p->data;
    uint32_t vni = (h[0] & VXLAN_I) ? load_vni(h + 4) : 0;
    if (vni != t->node.mib.vtrNodeTypeWord)
        return -1;
    packet_pull(p, 8);
    return ether_deliver(flow, p);
}

int geneve_decap(struct vtrd_flow *flow, struct packet *p)
{
    struct vtrd_tun *t = tun(flow->node);
    uint16_t sport;
    int ret;
    if (!strip_outer(flow, p, IPPROTO_UDP, &sport, &ret))
        return ret;
    if (p->_fragsize < 8)
        return -1;
    const uint8_t *h = p->data;
    // The low six bits count 4-byte words: 2 means 8 bytes of options, and 63, the maximum, means
    // 252. They are skipped unread once the checks below have passed.
    size_t opts = size_t(h[0] & 0x3f) * 4;
    // Critical options are never understood here, with or without options
    // present: the frame cannot be processed safely.
    if ((h[0] >> 6) != 0 || (h[1] & (GENEVE_O | GENEVE_C)) || p->_fragsize < 8 + opts ||
        load_be16(h + 2) != ETH_P_TEB || load_vni(h + 4) != t->node.mib.vtrNodeTypeWord)
        return -1;
    packet_pull(p, 8 + opts);
    return ether_deliver(flow, p);
}

int gre_decap(struct vtrd_flow *flow, struct packet *p)
{
    int ret;
    if (!strip_outer(flow, p, IPPROTO_GRE, nullptr, &ret))
        return ret;
    if (p->_fragsize < 4)
        return -1;
    const uint8_t *h = p->data;
    uint16_t flags = load_be16(h);
    size_t hl = 4;
    if (flags & GRE_CSUM) {
        if (p->_fragsize < 8)
            return -1;
        // The sum covers the GRE header, its checksum field and the payload, with no
        // pseudo-header. Including a correct checksum, it folds to 0xffff.
        struct csum c = sum_from(p, 0, 0);
        if (csum_fold(&c) != 0xffff)
            return -1;
        // The checksum and a reserved field of 2 bytes each follow the basic 4-byte header when
        // the flag is set.
        hl = 8;
    }
    if ((flags & (GRE_REFUSED | GRE_VERSION)) || load_be16(h + 2) != ETH_P_TEB)
        return -1;
    packet_pull(p, hl);
    return ether_deliver(flow, p);
}

// ---- encapsulation ----

// Pushes the outer IPv4 or IPv6 header; its length, or 0 when it cannot be.
size_t push_ip(const struct vtrd_tun *t, struct packet *p, uint8_t proto)
{
    const struct vtrd_sockaddr *local = &t->node.mib.vtrNodeLocal;
    const struct vtrd_sockaddr *peer = &t->node.mib.vtrNodePeer;
    // Family 0 means that the address is unset. Two set addresses of different families cannot
    // share one header, so nothing is pushed.
    if (local->family && peer->family && local->family != peer->family)
        return 0;
    // Picks the family that is set, as an unset one is 0 and loses the comparison. With no local
    // address the peer decides alone.
    bool v6 = (local->family > peer->family ? local->family : peer->family) == AF_INET6;
    size_t hl = v6 ? 40 : 20;
    uint8_t *ip = packet_prepend(p, hl); // refuses lengths past 16 bits too
    if (!ip)
        return 0;
    if (!v6) {
        memset(ip, 0, 20);
        ip[0] = 0x45;
        // DSCP fills the upper six bits of the byte and the two ECN bits below stay 0. The IPv6
        // branch places it likewise.
        ip[1] = uint8_t(p->dscp << 2);
        // The prepend has already added the header to p->length, and IPv4 counts its header in the
        // total. IPv6 counts only what follows its 40 bytes, hence the subtraction there.
        store_be16(ip + 2, p->length);
        ip[6] = (p->flags & 2) ? 0x40 : 0;
        ip[8] = 64;
        ip[9] = proto;
        // Without a local address the source stays zero from the memset, which is what
        // source_known looks for later.
        if (local->family)
            memcpy(ip + 12, sa_addr(local), 4);
        memcpy(ip + 16, sa_addr(peer), 4);
    } else {
        // Version, traffic class and a zero flow label in one word: DSCP 46 gives 0x6b800000, so
        // the first bytes are 6b 80.
        uint32_t w = 6u << 28 | uint32_t(p->dscp & 0x3f) << 22;
        ip[0] = uint8_t(w >> 24);
        ip[1] = uint8_t(w >> 16);
        ip[2] = ip[3] = 0;
        store_be16(ip + 4, p->length - 40u);
        ip[6] = proto;
        ip[7] = 64;
        if (local->family)
            memcpy(ip + 8, sa_addr(local), 16);
        else
            memset(ip + 8, 0, 16);
        memcpy(ip + 24, sa_addr(peer), 16);
    }
    return hl;
}

// Whether the UDP checksum can be summed now: an IPv4 header without a
// source (a socket bound to no address) gets one from the kernel only after
// the sum, so such a datagram goes without (RFC 768) rather than with a
// wrong one.
bool source_known(const struct packet *p)
{
    // Expects the IP header at the start of the data, so it can be asked only after push_ip. An
    // IPv6 header always counts as known.
    const uint8_t *ip = p->data;
    return (ip[0] >> 4) != 4 || (ip[12] | ip[13] | ip[14] | ip[15]) != 0;
}

bool push_udp(struct packet *p, uint16_t sport, uint16_t dport)
{
    // Both ports come in wire order and are copied as they are. The length is taken after the
    // prepend and so includes these 8 bytes: 100 bytes of payload give 108. The checksum waits
    // until the IP header is there.
    uint8_t *u = packet_prepend(p, 8);
    if (!u)
        return false;
    memcpy(u, &sport, 2);
    memcpy(u + 2, &dport, 2);
    store_be16(u + 4, p->length);
    u[6] = u[7] = 0;
    return true;
}

int covra_encap(struct vtrd_flow *flow, struct packet *p)
{
    struct vtrd_tun *t = tun(flow->node);
    if (p->_fragsize < DOT11_HDR)
        return -1;
    const struct vtrd_sockaddr *peer = &t->node.mib.vtrNodePeer;
    // A port learned from the peer's own traffic wins over the configured one, so replies reach a
    // peer whose source port is not its configured port.
    uint16_t dport = flow->mib.vtrFlowUDPPort ? flow->mib.vtrFlowUDPPort : sa_port(peer);
    vantreld_dot11_map_to_flow(&flow->mib.vtrFlowId, flow->mib.vtrClientMAC, p->data);
    struct dot11_cipher *c = &tun_flow(flow)->cipher;
    if (c->installed && is_mgmt(p->data)) {
        // The MIC goes behind the frame, so room is needed at the tail, whereas the other headers
        // of this path use the headroom.
        size_t room = packet_tailroom(p);
        if (room < c->mic_len) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Insufficient tailroom %zu bytes for tunnel BIP MIC",
                room);
            return -1;
        }
        if (dot11_bip_enmic(c, p) < 0)
            return -1;
    }
    // Headers go on from the inside out: UDP before IP, because each prepend lands in front and
    // each length field counts everything behind it.
    if (!push_udp(p, sa_port(&t->node.mib.vtrNodeLocal), dport))
        return -1;
    size_t hl = push_ip(t, p, IPPROTO_UDP);
    if (hl == 0)
        return -1;
    // Comes last, because the sum needs the addresses of the finished IP header as well as the
    // payload with its MIC.
    if (source_known(p))
        vtrd_tun_txh_checksum(p);
    VTRD_TAG(p)->hdrlen = uint16_t(hl + 8);
    return vtrd_flow_output(flow, 0, p);
}

// VXLAN and Geneve differ only in their 8-byte header.
int udp_ether_encap(struct vtrd_flow *flow, struct packet *p, uint8_t byte0, uint16_t word1)
{
    struct vtrd_tun *t = tun(flow->node);
    uint8_t *h = packet_prepend(p, 8);
    if (!h)
        return -1;
    uint32_t vni = t->node.mib.vtrNodeTypeWord;
    h[0] = byte0;
    h[1] = 0;
    store_be16(h + 2, word1);
    // The 24-bit VNI goes into bytes 4 to 6, most significant first: 0x123456 becomes 12 34 56.
    // vtrd_tun_create refuses anything larger, so no bits are lost here.
    h[4] = uint8_t(vni >> 16);
    h[5] = uint8_t(vni >> 8);
    h[6] = uint8_t(vni);
    h[7] = 0;
    // Here the flow's port is the source port, not the destination as in covra_encap.
    // vtrd_tun_newflow derives it from the flow ID, so that routers which hash ports can spread
    // flows over several paths.
    uint16_t sport = flow->mib.vtrFlowUDPPort ? flow->mib.vtrFlowUDPPort
                                              : sa_port(&t->node.mib.vtrNodeLocal);
    if (!push_udp(p, sport, sa_port(&t->node.mib.vtrNodePeer)))
        return -1;
    size_t hl = push_ip(t, p, IPPROTO_UDP);
    if (hl == 0)
        return -1;
    // IPv6 forbids a zero UDP checksum (RFC 8200), and receivers drop it.
    if (((flow->mib.vtrFlowFlags & VTRD_FLOW_CREATED) || hl == 40) && source_known(p))
        vtrd_tun_txh_checksum(p);
    VTRD_TAG(p)->hdrlen = uint16_t(hl + 8);
    return vtrd_flow_output(flow, 0, p);
}

int gre_encap(struct vtrd_flow *flow, struct packet *p)
{
    uint8_t *h = packet_prepend(p, 4);
    if (!h)
        return -1;
    // No flags and version 0, so the header stays at 4 bytes and no checksum is sent, although
    // gre_decap accepts one.
    h[0] = h[1] = 0;
    store_be16(h + 2, ETH_P_TEB);
    size_t hl = push_ip(tun(flow->node), p, IPPROTO_GRE);
    if (hl == 0)
        return -1;
    VTRD_TAG(p)->hdrlen = uint16_t(hl);
    return vtrd_flow_output(flow, 0, p);
}

// ---- input operations ----

int vtrd_covra_rx_chain(struct vtrd_flow *flow, unsigned port, struct packet *p)
{
    // Port 0 faces the IP side and port 1 the inner side. Any other port is refused: port 2 only
    // ever carries output from other_source.
    return port == 0 ? covra_decap(flow, p) : port == 1 ? covra_encap(flow, p) : -1;
}

int vtrd_vxlan_rx_chain(struct vtrd_flow *flow, unsigned port, struct packet *p)
{
    return port == 0   ? vxlan_decap(flow, p)
           : port == 1 ? udp_ether_encap(flow, p, VXLAN_I, 0)
                       : -1;
}

int vtrd_geneve_rx_chain(struct vtrd_flow *flow, unsigned port, struct packet *p)
{
    return port == 0   ? geneve_decap(flow, p)
           : port == 1 ? udp_ether_encap(flow, p, 0, ETH_P_TEB)
                       : -1;
}

int vtrd_gre_rx_chain(struct vtrd_flow *flow, unsigned port, struct packet *p)
{
    return port == 0 ? gre_decap(flow, p) : port == 1 ? gre_encap(flow, p) : -1;
}

// ---- node and flow life ----

void vtrd_tun_destroy(struct vtrd_node *node)
{
    // The purge works on the node, so it must come before the memory that holds it is freed.
    vtrd_node_purge(node);
    free(tun(node));
}

int vtrd_tun_attach(struct vtrd_node *node, unsigned port, struct vtrd_dev *dev, uintptr_t)
{
    // Only the outer port needs a socket; the inner port has nothing to set up.
    if (port != 0)
        return 0;
    struct vtrd_tun *t = tun(node);
    unsigned proto = port0_proto(node);
    struct vtrd_sock *sock =
        vtrd_udpip_select_socket(dev, &node->mib.vtrNodeLocal, &node->mib.vtrNodePeer, proto);
    if (!sock) {
        char addr[INET6_ADDRSTRLEN + 16];
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to get %s socket for tunnel %s",
            vantreld_tunnel_proto_name(proto), sa_text(&node->mib.vtrNodePeer, addr, sizeof addr));
        errno = EADDRNOTAVAIL;
        return -1;
    }
    // Only a count of zero or more is raised; a negative one is left as it is. The reference taken
    // here is given back by vtrd_tun_detach.
    if (sock->_refcount >= 0)
        sock->_refcount++;
    t->sock = sock;
    // The socket's own address becomes the local one, from which the encapsulation takes the
    // source address and port.
    node->mib.vtrNodeLocal = sock->mib.vtrSockAddress;
    return 0;
}

void vtrd_tun_detach(struct vtrd_node *node, unsigned port)
{
    struct vtrd_tun *t = tun(node);
    if (port != 0 || !t->sock)
        return;
    // The local address came from the socket, and vtrd_tun_attach uses this field as an input when
    // it selects one. Left in place, it would tie the next attach to the old address.
    memset(&node->mib.vtrNodeLocal, 0, sizeof(node->mib.vtrNodeLocal));
    struct vtrd_sock *sock = t->sock;
    // Cleared before the release, so a second detach finds no socket and cannot drop the reference
    // twice.
    t->sock = nullptr;
    vtrd_sock_release(sock);
}

struct vtrd_flow *vtrd_tun_newflow(struct vtrd_node *node, const uint8_t *bssid,
                                   const uint8_t *client, const struct vtrd_flow_id *id)
{
    unsigned type = node->mib.vtrNodeType;
    // Only VTRD_NODE_TUNNEL flows have room for a cipher, which tun_flow depends on.
    size_t size = type == VTRD_NODE_TUNNEL ? sizeof(struct vtrd_tun_flow) : sizeof(struct vtrd_flow);
    struct vtrd_flow *flow = vtrd_flow_alloc(size, node, bssid, client, id);
    if (flow && (type == VTRD_NODE_GENEVE || type == VTRD_NODE_VXLAN))
        flow->mib.vtrFlowUDPPort = vtrd_tun_flow_port(id, node->mib.vtrNodeTypeWord);
    return flow;
}

void vtrd_tun_release_flow(struct vtrd_flow *flow)
{
    // The type is read first, because the flow's node pointer is not to be relied on after the
    // purge.
    bool keyed = flow->node->mib.vtrNodeType == VTRD_NODE_TUNNEL;
    vtrd_flow_purge(flow);
    // Wipes the cipher state before the memory goes back. Flows of other types have none, and
    // clearing it would write past their end.
    if (keyed)
        dot11_cipher_clear(&tun_flow(flow)->cipher);
    free(flow);
}

int vtrd_tun_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    const struct vtrd_node *node = flow->node;
    int overhead;
    switch (port0_proto(node)) {
    case VTRD_PROTO_DOT11_UDP:
        overhead = 8;
        break;
    case VTRD_PROTO_VXLAN:
    // Eight bytes of UDP and eight of VXLAN or Geneve header; Geneve options are not counted, as
    // none are sent.
    case VTRD_PROTO_GENEVE:
        overhead = 16;
        break;
    case VTRD_PROTO_GRE:
        overhead = 4;
        break;
    default:
        overhead = 0;
        break;
    }
    // Plus the outer IP header. VXLAN over IPv4 costs 16 + 20 = 36, so an MTU of 1500 on port 0 is
    // passed on as 1464, and 1464 on port 1 becomes 1500 on the way out.
    overhead += node->mib.vtrNodePeer.family == AF_INET6 ? 40 : 20;
    if (port == 0)
        return vtrd_flow_output_mtu(flow, 1, mtu - overhead);
    if (port == 1)
        return vtrd_flow_output_mtu(flow, 0, mtu + overhead);
    return 0;
}

// Only VTRD_NODE_TUNNEL nodes get these operations. The other types are created with null control
// operations, which keeps the key functions away from flows without a cipher.
constexpr struct vtrd_node_ctl_ops tunnel_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.install_key = vtrd_tun_install_key;
    ops.remove_key = vtrd_tun_remove_key;
    return ops;
}();

constexpr uint16_t port_flags(unsigned encap, unsigned proto)
{
    return uint16_t(encap | proto << VTRD_PORT_PROTO_SHIFT);
}

// Holds what differs between the tunnel types, so that vtrd_tun_create can build all of them with
// the same code.
struct tun_template {
    uint8_t type;
    uint8_t proto;
    uint8_t inner; // encapsulation of port 1
    int (*input)(struct vtrd_flow *, unsigned, struct packet *);
};

constexpr tun_template tunnel_template = {VTRD_NODE_TUNNEL, VTRD_PROTO_DOT11_UDP, VTRD_ENCAP_DOT11,
                                          vtrd_covra_rx_chain};
constexpr tun_template geneve_template = {VTRD_NODE_GENEVE, VTRD_PROTO_GENEVE, VTRD_ENCAP_ETHER,
                                          vtrd_geneve_rx_chain};
constexpr tun_template vxlan_template = {VTRD_NODE_VXLAN, VTRD_PROTO_VXLAN, VTRD_ENCAP_ETHER,
                                         vtrd_vxlan_rx_chain};
constexpr tun_template gre_template = {VTRD_NODE_GRE, VTRD_PROTO_GRE, VTRD_ENCAP_ETHER,
                                       vtrd_gre_rx_chain};

struct vtrd_node *vtrd_tun_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer,
                                  uint32_t vni, const tun_template &tpl,
                                  const struct vtrd_node_ctl_ops *cops)
{
    const char *name = vantreld_node_type_name(tpl.type);
    int err = 0;
    if (peer->family != AF_INET && peer->family != AF_INET6)
        err = EINVAL;
    else if (vni > 0xffffff) // 24 bits on the wire: a larger one could never match
        err = EINVAL;
    // Nothing is allocated for refused arguments, so a null result covers both cases and err tells
    // them apart.
    auto t = err ? nullptr : static_cast<struct vtrd_tun *>(calloc(1, sizeof(struct vtrd_tun)));
    if (!t) {
        err = err ? err : errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create %s node: %s", name, strerror(err));
        // Set again after logging, which may change errno on its way.
        errno = err;
        return nullptr;
    }
    struct vtrd_node *node = &t->node;
    struct vtrd_node_mib *m = &node->mib;
    m->vtrNodeType = tpl.type;
    uint16_t ip = uint16_t(port_flags(VTRD_ENCAP_IP, tpl.proto) |
                           (peer->family == AF_INET6 ? 6u : 4u) << VTRD_PORT_IPVER_SHIFT);
    m->vtrNodePort[0].vtrPortFlags = ip;
    m->vtrNodePort[1].vtrPortFlags = tpl.inner;
    // Same flags as port 0, because frames from other sources leave through this port with their
    // outer IP header still on.
    m->vtrNodePort[2].vtrPortFlags = ip;
    node->_refcount = 1;
    node->ops.ctl_ops = cops;
    node->ops.destroy = vtrd_tun_destroy;
    node->ops.attach = vtrd_tun_attach;
    node->ops.detach = vtrd_tun_detach;
    node->ops.new_flow = vtrd_tun_newflow;
    node->ops.release_flow = vtrd_tun_release_flow;
    node->ops.input = tpl.input;
    node->ops.output_mtu = vtrd_tun_output_mtu;
    vtrd_node_init(node, ctl);
    size_t n = sockaddr_len(reinterpret_cast<const struct sockaddr *>(peer->bytes));
    // The peer has to be in place before vtrd_table_insert_node below, which reads its family and
    // builds the peer key from it. The copy is bounded by the field's size.
    memcpy(m->vtrNodePeer.bytes, peer->bytes, n < sizeof(peer->bytes) ? n : sizeof(peer->bytes));
    m->vtrNodeTypeWord = vni;
    vtrd_table_insert_node(ctl->table, node);
    return node;
}

} // namespace

struct vtrd_node *vtrd_tunnel_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer)
{
    // The VNI is 0 because this tunnel type has none; flows are told apart by the 802.11 addresses
    // instead.
    return vtrd_tun_create(ctl, peer, 0, tunnel_template, &tunnel_ctl_ops);
}

struct vtrd_node *vtrd_geneve_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer,
                                     uint32_t vni)
{
    return vtrd_tun_create(ctl, peer, vni, geneve_template, nullptr);
}

struct vtrd_node *vtrd_vxlan_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer,
                                    uint32_t vni)
{
    return vtrd_tun_create(ctl, peer, vni, vxlan_template, nullptr);
}

struct vtrd_node *vtrd_gre_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer)
{
    // GRE frames with a key field are refused in gre_decap, so there is no identifier to pass and
    // it stays 0.
    return vtrd_tun_create(ctl, peer, 0, gre_template, nullptr);
}

int vtrd_tun_install_key(struct vtrd_flow *flow, uint32_t suite, uint8_t index, const uint8_t *key,
                         uint8_t length)
{
    // Checked before the cipher is touched: a refused key leaves the old one.
    if (suite != DOT11_CIPHER_BIP || length != 16) {
        errno = EOPNOTSUPP;
        return -1;
    }
    struct dot11_cipher *c = &tun_flow(flow)->cipher;
    // The same key again must not reopen the replay window.
    if (c->installed && c->key_index == index && c->key_len == length &&
        memcmp(c->key, key, length) == 0)
        return 0;
    // Initialising replaces whatever key was there, so the cases that must keep the old state have
    // returned by now.
    if (dot11_cipher_init(c, key, length, index, suite, false) < 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
        "Installed IEEE 802.11 tunnel BIP key for flow " VANTRELD_FLOW_ID_FMT,
        VANTRELD_FLOW_ID_ARG(id));
    return 0;
}

int vtrd_tun_remove_key(struct vtrd_flow *flow, uint8_t index)
{
    struct dot11_cipher *c = &tun_flow(flow)->cipher;
    // Success would tell the caller that a key it named is gone.
    if (!c->installed || c->key_index != index) {
        errno = ENOENT;
        return -1;
    }
    dot11_cipher_clear(c);
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
        "Removed IEEE 802.11 tunnel BIP key for flow " VANTRELD_FLOW_ID_FMT,
        VANTRELD_FLOW_ID_ARG(id));
    return 0;
}

int vtrd_tun_check_peer(const struct vtrd_node *node, const struct vtrd_sockaddr *addr)
{
    // Returns 0 for the configured peer and -1 otherwise. Other families are turned away first,
    // since peer_matches knows only two, and the port plays no part.
    if (addr->family != AF_INET && addr->family != AF_INET6)
        return -1;
    return peer_matches(node, addr->family == AF_INET6, sa_addr(addr)) ? 0 : -1;
}

int vtrd_tun_verify_udp(const struct packet *packet, const uint8_t *ip)
{
    // The data must start at the UDP header, with the IP header passed separately. As the received
    // checksum is part of the sum, an undamaged datagram folds to 0xffff.
    struct csum c = sum_from(packet, 0, udp_pseudo(ip, packet->length));
    return csum_fold(&c) == 0xffff ? 0 : -1;
}

void vtrd_tun_txh_checksum(struct packet *packet)
{
    // Expects the finished outer IP header at the start of the data, with the UDP header right
    // behind it in the same fragment.
    uint8_t *ip = packet->data;
    unsigned version = ip[0] >> 4;
    ASSERT(version == 4 || version == 6);
    size_t hl = version == 4 ? size_t(ip[0] & 15) * 4 : 40;
    uint8_t *udp = ip + hl;
    // The field lies within the range being summed, so it must be zero or an old value would spoil
    // the result.
    udp[6] = udp[7] = 0;
    uint16_t len = uint16_t(packet->length - hl);
    struct csum c = sum_from(packet, hl, udp_pseudo(ip, len));
    uint16_t sum = uint16_t(~csum_fold(&c));
    // Zero in this field would mean that no checksum was sent. In ones' complement 0xffff stands
    // for the same value, so it goes out instead.
    if (sum == 0)
        sum = 0xffff;
    memcpy(udp + 6, &sum, 2); // native-order sums store as network order
}

uint16_t vtrd_tun_flow_port(const struct vtrd_flow_id *id, uint32_t vni)
{
    // The result is stored as wire-order bytes. On a little-endian host a hash ending in 0x1234
    // becomes 0x12b4, sent as b4 12, which is port 46098; the set bit keeps such ports at 32768 or
    // above. It also keeps the value from being 0, which udp_ether_encap takes to mean no port.
    return uint16_t(hash_murmur3(id, sizeof(*id), vni) | 0x80);
}
