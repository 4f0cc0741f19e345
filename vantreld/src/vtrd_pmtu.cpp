#include "vantreld/vtrd_pmtu.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libinet/inet_stack.h"
#include "libipfw/ipfw_hdr.h"
#include "libipfw/ipfw_rewrite.h"
#include "vantreld/vtrd_table.h"

const struct ipfw_rule_spec vtrd_pmtu_syn_rule = [] {
    struct ipfw_rule_spec r = {};
    r.action = IPFW_PERMIT;
    r.proto = IPPROTO_TCP;
    r.match = IPFW_M_TCPFLAGS;
    r.tcpflags_set = IPFW_TCP_SYN;
    return r;
}();

namespace
{

constexpr unsigned ETHER_HDR = 14;
constexpr uint8_t PACKET_FLAG_DF = 0x02;

inline struct vtrd_pmtu *pmtu_of(struct vtrd_node *node)
{
    return reinterpret_cast<struct vtrd_pmtu *>(node);
}

inline struct vtrd_pmtu_flow *pflow(struct vtrd_flow *flow)
{
    return container_of(flow, struct vtrd_pmtu_flow, flow);
}

inline bool is_group(const uint8_t *mac)
{
    return (mac[0] & 1) != 0;
}

const char *peer_text(const struct vtrd_node *node, char *buf, size_t size)
{
    const struct vtrd_sockaddr &peer = node->mib.vtrNodePeer;
    bool v6 = peer.family == AF_INET6;
    const uint8_t *addr = peer.bytes + (v6 ? offsetof(struct sockaddr_in6, sin6_addr)
                                           : offsetof(struct sockaddr_in, sin_addr));
    if (!inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, socklen_t(size)))
        buf[0] = '\0';
    return buf;
}

void update_flows(struct vtrd_pmtu *n)
{
    list_for_each(l, &n->flows)
        vtrd_flow_update_mtu(&list_entry(l, struct vtrd_pmtu_flow, link)->flow);
}

void vtrd_pmtu_expire_cb(struct timer *timer)
{
    struct vtrd_pmtu *n = container_of(timer, struct vtrd_pmtu, expiry);
    if (n->deficit == 0)
        return;
    char peer[INET6_ADDRSTRLEN];
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG2, "Forget PMTU deficit for peer %s",
        peer_text(&n->node, peer, sizeof(peer)));
    n->deficit = 0;
    update_flows(n);
}

// No frame from a wire comes from a loopback address: it is forged, and an
// error for it could only go back to whoever forged it.
bool loopback_source(const uint8_t *ip, bool v6)
{
    if (!v6)
        return ip[12] == 127;
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(ip + 8, one, 16) == 0;
}

// Turns the frame into the ICMP error for its sender, addressed back the
// way it came.  False when no error may answer it; the frame is then dropped
// like any other that does not fit.  A frame sent to a group address gets
// none: the error would leave with that group address as its source.
bool vtrd_pmtu_rxh_icmp(struct packet *packet, unsigned mtu, bool v6)
{
    uint8_t eth[ETHER_HDR];
    memcpy(eth, packet->data, ETHER_HDR);
    if (is_group(eth) || is_group(eth + 6) || loopback_source(packet->data + ETHER_HDR, v6))
        return false;
    packet_pull(packet, ETHER_HDR);
    if ((v6 ? inet_encap_icmp6(packet, mtu) : inet_encap_icmp(packet, mtu)) < 0) {
        packet_prepend(packet, ETHER_HDR);
        return false;
    }
    // The error is one buffer; when it took the whole headroom it slides
    // into the tailroom to make room for the Ethernet header.
    if (packet_headroom(packet) < ETHER_HDR) {
        if (packet_is_chain(packet) || packet->_tailroom < ETHER_HDR)
            return false;
        memmove(packet->data + ETHER_HDR, packet->data, packet->_fragsize);
        packet->data += ETHER_HDR;
        packet->_tailroom = uint16_t(packet->_tailroom - ETHER_HDR);
    }
    uint8_t *h = packet_prepend(packet, ETHER_HDR);
    if (!h)
        return false;
    memcpy(h, eth + 6, 6);
    memcpy(h + 6, eth, 6);
    memcpy(h + 12, eth + 12, 2);
    return true;
}

// A cheap look ahead of the SYN rule: false only for packets the rule
// cannot match (other protocols, TCP whose flags lie in the first buffer
// without SYN); the rule decides everything else.
bool may_be_syn(const uint8_t *ip, size_t have, bool v6)
{
    size_t flags;
    if (!v6) {
        if (ip[9] != IPPROTO_TCP || ((ip[6] & 0x1f) | ip[7]) != 0)
            return false;
        flags = size_t(ip[0] & 15) * 4 + 13;
    } else {
        if (ip[6] == IPPROTO_UDP || ip[6] == IPPROTO_ICMPV6)
            return false;
        if (ip[6] != IPPROTO_TCP)
            return true;
        flags = 40 + 13;
    }
    return flags >= have || (ip[flags] & IPFW_TCP_SYN) != 0;
}

// Runs the SYN rule on the frame's IP packet with an empty parse cache; the
// tag the data plane keeps in the same control area is put back afterwards.
void vtrd_pmtu_rxh_tcpmss(struct packet *packet, uint16_t mss, bool v6)
{
    struct vtrd_tag saved = *VTRD_TAG(packet);
    memset(packet->control, 0, sizeof(packet->control));
    packet_pull(packet, ETHER_HDR);
    if (ipfw_match(&vtrd_pmtu_syn_rule, packet, nullptr, nullptr, 0, nullptr, 0, 1) == 1)
        (void)(v6 ? ipfw_clamp_mss6(packet, mss) : ipfw_clamp_mss(packet, mss));
    packet_prepend(packet, ETHER_HDR);
    *VTRD_TAG(packet) = saved;
}

const struct vtrd_node_ctl_ops pmtu_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.pmtu_deficit = vtrd_pmtu_set_deficit;
    return ops;
}();

} // namespace

int vtrd_pmtu_set_deficit(struct vtrd_node *node, unsigned deficit, unsigned lifetime)
{
    struct vtrd_pmtu *n = pmtu_of(node);
    uint16_t old = n->deficit;
    n->deficit = uint16_t(std::min(deficit, 65535u));
    if (struct schedule *sched = node->ctl->sched) {
        if (timer_ispending(&n->expiry))
            schedule_cancel_timer(sched, &n->expiry);
        if (lifetime != 0)
            schedule_add_timer(sched, &n->expiry, std::min(lifetime, 4294967u) * 1000u,
                               vtrd_pmtu_expire_cb);
    }
    if (n->deficit == old)
        return 0;
    char peer[INET6_ADDRSTRLEN];
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG2, "Discover PMTU deficit %u byte(s) for peer %s",
        unsigned(n->deficit), peer_text(node, peer, sizeof(peer)));
    update_flows(n);
    return 0;
}

struct vtrd_flow *vtrd_pmtu_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                     const uint8_t *client, const struct vtrd_flow_id *id)
{
    struct vtrd_flow *flow =
        vtrd_flow_alloc(sizeof(struct vtrd_pmtu_flow), node, bssid, client, id);
    if (!flow)
        return nullptr;
    list_append(&pmtu_of(node)->flows, &pflow(flow)->link);
    return flow;
}

void vtrd_pmtu_release_flow(struct vtrd_flow *flow)
{
    struct vtrd_pmtu_flow *pf = pflow(flow);
    list_remove(&pf->link);
    vtrd_flow_purge(flow);
    free(pf);
}

void vtrd_pmtu_destroy(struct vtrd_node *node)
{
    struct vtrd_pmtu *n = pmtu_of(node);
    // A pending expiry would fire into freed memory.
    if (timer_ispending(&n->expiry) && node->ctl->sched)
        schedule_cancel_timer(node->ctl->sched, &n->expiry);
    vtrd_node_purge(node);
    free(n);
}

int vtrd_pmtu_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    struct vtrd_pmtu *n = pmtu_of(flow->node);
    if (port == 0) {
        // The deficit narrows, but never below what IPv4 needs; a port that is
        // narrower by itself is passed on as it is.
        int floor = std::min(mtu, int(VTRD_PMTU_MIN_FRAME4));
        vtrd_flow_output_mtu(flow, 1, std::max(mtu - int(n->deficit), floor));
    } else if (port == 1) {
        vtrd_flow_output_mtu(flow, 0, mtu + int(n->deficit));
    } else {
        return 0;
    }
    if (is_group(flow->mib.vtrClientMAC))
        return 0;
    struct vtrd_pmtu_flow *pf = pflow(flow);
    unsigned u = std::min(flow->mib.vtrFlowPort[0].vtrPortMTU, flow->mib.vtrFlowPort[1].vtrPortMTU);
    // No MTU known yet: no limit, so that a SYN seen now keeps its MSS.
    uint16_t mss = 0, mss6 = 0;
    if (u != 0) {
        mss = uint16_t(std::max(int(u) - 54, int(VTRD_PMTU_MIN_MSS4)));
        mss6 = uint16_t(std::max(int(u) - 74, int(VTRD_PMTU_MIN_MSS6)));
    }
    if (mss == pf->mss && mss6 == pf->mss6)
        return 0;
    pf->mss = mss;
    pf->mss6 = mss6;
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG2,
        "TCP MSS for flow " VANTRELD_FLOW_ID_FMT " clamped to %u for IP and %u for IPv6",
        VANTRELD_FLOW_ID_ARG(id), unsigned(mss), unsigned(mss6));
    return 0;
}

int vtrd_pmtu_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    if (unlikely(port > 1 || packet_headsize(packet) < ETHER_HDR))
        return -1;
    unsigned out = port ^ 1;
    if (unlikely(is_group(flow->mib.vtrClientMAC)))
        return vtrd_flow_output(flow, out, packet);
    const uint8_t *eth = packet->data;
    const uint8_t *ip = eth + ETHER_HDR;
    unsigned type = unsigned(eth[12]) << 8 | eth[13];
    bool v6;
    if (type == 0x0800) {
        if (unlikely(packet_headsize(packet) < ETHER_HDR + 20 || (ip[0] >> 4) != 4 ||
                     (ip[0] & 15) < 5))
            return -1;
        v6 = false;
    } else if (type == 0x86dd) {
        if (unlikely(packet_headsize(packet) < ETHER_HDR + 40 || (ip[0] >> 4) != 6))
            return -1;
        v6 = true;
    } else {
        return vtrd_flow_output(flow, out, packet);
    }
    unsigned limit = 0;
    if (v6 || (ip[6] & 0x40)) {
        packet->flags |= PACKET_FLAG_DF;
        limit = std::max(unsigned(flow->mib.vtrFlowPort[port].vtrPortMTU),
                         v6 ? VTRD_PMTU_MIN_FRAME6 : VTRD_PMTU_MIN_FRAME4);
    }
    bool too_big = limit != 0 && packet->length > limit;
    struct vtrd_pmtu_flow *pf = pflow(flow);
    uint16_t mss = v6 ? pf->mss6 : pf->mss;
    bool clamp = !too_big && mss != 0 &&
                 may_be_syn(packet->data + ETHER_HDR, packet_headsize(packet) - ETHER_HDR, v6);
    if (!too_big && !clamp)
        return vtrd_flow_output(flow, out, packet);
    // Both change the packet in place: a shared one is changed in a copy.
    struct packet *own = vtrd_packet_writable(packet);
    if (unlikely(!own))
        return -1;
    int r = -1;
    if (too_big) {
        if (vtrd_pmtu_rxh_icmp(own, limit - ETHER_HDR, v6))
            r = vtrd_flow_output(flow, port, own);
    } else {
        vtrd_pmtu_rxh_tcpmss(own, mss, v6);
        r = vtrd_flow_output(flow, out, own);
    }
    if (own != packet)
        packet_release(own);
    return r;
}

struct vtrd_node *vtrd_pmtu_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer)
{
    int err = peer->family == AF_INET || peer->family == AF_INET6 ? 0 : EINVAL;
    auto n = err ? nullptr : static_cast<struct vtrd_pmtu *>(calloc(1, sizeof(struct vtrd_pmtu)));
    if (!n) {
        err = err ? err : errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create PMTU node: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    struct vtrd_node *node = &n->node;
    node->mib.vtrNodeType = VTRD_NODE_PMTU;
    node->mib.vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->_refcount = 1;
    node->ops.ctl_ops = &pmtu_ctl_ops;
    node->ops.destroy = vtrd_pmtu_destroy;
    node->ops.new_flow = vtrd_pmtu_new_flow;
    node->ops.release_flow = vtrd_pmtu_release_flow;
    node->ops.input = vtrd_pmtu_input;
    node->ops.output_mtu = vtrd_pmtu_output_mtu;
    vtrd_node_init(node, ctl);
    list_init(&n->flows);
    timer_init(&n->expiry);
    // Only the family and the address identify the peer.
    struct vtrd_sockaddr &p = node->mib.vtrNodePeer;
    p.family = peer->family;
    if (peer->family == AF_INET)
        memcpy(p.bytes + offsetof(struct sockaddr_in, sin_addr),
               peer->bytes + offsetof(struct sockaddr_in, sin_addr), 4);
    else
        memcpy(p.bytes + offsetof(struct sockaddr_in6, sin6_addr),
               peer->bytes + offsetof(struct sockaddr_in6, sin6_addr), 16);
    vtrd_table_insert_node(ctl->table, node);
    return node;
}
