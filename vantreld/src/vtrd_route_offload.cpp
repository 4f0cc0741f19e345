// Offload of route flows: to the WLAN driver (full-MAC: radio + service) or
// to the XDP fast path (radio head: radio + 802.11-over-UDP tunnel).
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib80211/dot11_mib.h"
#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "vantreld/vtrd_bpf.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_route.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_udpip.h"
#include "vantreld/vtrd_xdp.h"

namespace
{

// As a side of a template link, this value stands for the route itself, and side_matches() then
// accepts whichever route port the link uses.
constexpr uint32_t ROUTE = VTRD_NODE_ROUTE;

// One chain layout that can be offloaded. The five-link bound is shared with the local arrays in
// vtrd_route_match_template(), so a longer template needs those enlarged too.
struct route_template {
    int32_t kind;
    struct vantreld_link links[5]; // node types in place of ids
    // Number of leading links in use. The rest are zero and must stay out of sorting and matching,
    // which is why both take this count.
    uint32_t count;
};

// The route's ports 0 and 1 here only mark the two ends of the offload path.
constexpr struct route_template templates[2] = {
    {VTRD_OFFLOAD_FULL_MAC,
     {{ROUTE, VTRD_NODE_RADIO, 0, 0, {}},
      {VTRD_NODE_RADIO, VTRD_NODE_SERVICE, 1, 0, {}},
      {VTRD_NODE_SERVICE, ROUTE, 1, 1, {}},
      {VTRD_NODE_SERVICE, ROUTE, 2, 2, {}},
      {VTRD_NODE_SERVICE, ROUTE, 3, 3, {}}},
     5},
    {VTRD_OFFLOAD_RADIO_HEAD,
     {{ROUTE, VTRD_NODE_RADIO, 0, 0, {}},
      {VTRD_NODE_RADIO, VTRD_NODE_TUNNEL, 1, 1, {}},
      {VTRD_NODE_TUNNEL, ROUTE, 0, 1, {}}},
     3},
};

const char *kind_name(int32_t kind)
{
    return kind == VTRD_OFFLOAD_FULL_MAC ? "full-MAC" : kind == VTRD_OFFLOAD_RADIO_HEAD ? "radio head"
                                                                                         : "no";
}

// The port counts on chained nodes but not on the route: template side radio port 0 rejects radio
// port 1, while a route side accepts route port 0 as well as 3. The ports found this way become
// the ends of the offload path.
bool side_matches(uint32_t t_type, unsigned t_port, uint32_t c_type, unsigned c_port)
{
    return t_type == c_type && (t_type == ROUTE || t_port == c_port);
}

struct vtrd_route *route_of_flow(struct vtrd_flow *flow)
{
    return vtrd_route_of(flow->node);
}

// Flags of the node's port say what the port is able to offload. The overload for flows holds what
// is in force for one flow. Neither checks the range, so callers keep the port within 0 to 3.
uint16_t &port_flags(struct vtrd_node *node, unsigned port)
{
    return node->mib.vtrNodePort[port].vtrPortFlags;
}

// Offload bits here are set once a flow's port is offloaded and cleared by
// vtrd_route_uninstall_offload(). Install, synchronisation and removal all go by them, so they
// must follow the state of the map entries.
uint16_t &port_flags(struct vtrd_flow *flow, unsigned port)
{
    return flow->mib.vtrFlowPort[port].vtrPortFlags;
}

// Bits outside the mask survive, and value bits outside it are ignored: flags 1010, mask 0110,
// value 0100 (binary) give 1100.
void set_bits(uint16_t &flags, uint16_t mask, uint16_t value)
{
    flags = uint16_t((flags & ~mask) | (value & mask));
}

// The chained node and port linked to route port p, or null.
struct vtrd_node *linked_node(const struct vtrd_route *route, unsigned p, unsigned *q)
{
    struct vtrd_route_link l = route->portmap[0][p];
    // A negative port means no link, and index 0 is the route itself rather than a chained node.
    // In both cases *q stays unset, so callers must test the returned pointer before reading it.
    if (l.port < 0 || l.node == 0)
        return nullptr;
    *q = unsigned(l.port);
    return route->nodes[l.node];
}

// The search starts at 1 because index 0 stands for the route. With several nodes of the type the
// lowest index wins; null means there is none.
struct vtrd_node *first_chained(const struct vtrd_route *route, unsigned type)
{
    for (uint32_t i = 1; i < route->num_nodes; i++)
        if (route->nodes[i]->mib.vtrNodeType == type)
            return route->nodes[i];
    return nullptr;
}

const char *addr_text(const struct vtrd_sockaddr *sa, char *buf, size_t size)
{
    return sockaddr_ntop(reinterpret_cast<const struct sockaddr *>(sa->bytes), 0, buf, size);
}

// The learned UDP port of the peer: the tunnel's chain flow learns it.
uint16_t learned_port(struct vtrd_flow *flow)
{
    // The chain flow's port wins over the route flow's own. Zero means that neither has learned
    // one yet: vtrd_route_install_xdp() then refuses to install, and synchronisation treats
    // existing entries as outdated.
    struct vtrd_flow *t = vtrd_route_chain_flow(flow, VTRD_NODE_TUNNEL);
    if (t && t->mib.vtrFlowUDPPort != 0)
        return t->mib.vtrFlowUDPPort;
    return flow->mib.vtrFlowUDPPort;
}

// The timer sits inside the route flow, so its address leads back to the flow. A failed attempt
// arms the timer again in vtrd_route_apply_offload(), so attempts repeat until one succeeds or an
// uninstall cancels the timer.
void retry_cb(struct timer *timer)
{
    auto rf = container_of(timer, struct vtrd_route_flow, retry);
    vtrd_route_apply_offload(&rf->flow);
}

// The next-hop MAC towards the route's peer through `udp`.  The answer (or
// the failure) is kept for a second per route: each resolution costs two
// netlink round trips, and sync rounds and the retries of every flow ask.
// An aged (stale) neighbour entry still counts: the fast path bypasses the
// kernel's neighbour table, so the entries age while traffic flows, and a
// new MAC announced by the peer lands there as stale too.
int peer_next_hop(struct vtrd_route *route, struct vtrd_dev *udp, uint8_t mac[6])
{
    const struct vtrd_sockaddr &local = route->node.mib.vtrNodeLocal;
    const struct vtrd_sockaddr &peer = route->node.mib.vtrNodePeer;
    char text[64];
    // The address layouts below exist for these two families alone. This exit comes before the
    // cache is touched, so it leaves an earlier answer in place.
    if (local.family != AF_INET && local.family != AF_INET6) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to determine local address for %s",
            addr_text(&peer, text, sizeof(text)));
        return -1;
    }
    uint32_t now = time_now_ms();
    // The cached answer holds for one device and one address family. Resolved at 5000 ms, it
    // serves calls up to 5999 ms; at 6000 ms the lookup runs again.
    if (route->nexthop_dev == udp->mib.vtrDevId && route->nexthop_family == local.family &&
        time_ms_diff(now, route->nexthop_ms) < 1000) {
        // A remembered failure is answered without a new lookup, and mac is left unwritten.
        if (!route->nexthop_ok)
            return -1;
        memcpy(mac, route->nexthop, 6);
        return 0;
    }
    // The cache is stamped as a failure before the lookup starts, so every error exit below is
    // remembered without code of its own. Only the end of the function turns it into a success.
    route->nexthop_dev = udp->mib.vtrDevId;
    route->nexthop_family = local.family;
    route->nexthop_ms = now;
    route->nexthop_ok = false;
    unsigned ifindex = udp->mib.vtrDevId;
    int r;
    // Both branches take two steps: the route lookup gives the next hop for the peer on this
    // interface, then the neighbour lookup gives that hop's MAC. The second runs only if the first
    // succeeded.
    if (local.family == AF_INET) {
        struct in_addr a, hop;
        // The address is copied out because the sockaddr is kept as plain bytes, which need not be
        // aligned for an in_addr.
        memcpy(&a, peer.bytes + offsetof(struct sockaddr_in, sin_addr), 4);
        r = netdev_route_inet(&hop, nullptr, &a, ifindex);
        if (r == 0)
            r = netdev_get_neigh_valid(AF_INET, &hop, ifindex, mac);
    } else {
        struct in6_addr a, hop;
        memcpy(&a, peer.bytes + offsetof(struct sockaddr_in6, sin6_addr), 16);
        r = netdev_route_inet6(&hop, nullptr, &a, ifindex);
        if (r == 0)
            r = netdev_get_neigh_valid(AF_INET6, &hop, ifindex, mac);
    }
    if (r < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG2, "Failed to resolve Ethernet host for %s",
            addr_text(&peer, text, sizeof(text)));
        return -1;
    }
    memcpy(route->nexthop, mac, 6);
    route->nexthop_ok = true;
    return 0;
}

// The radiotap and UDP/IP devices of the route's XDP end ports.
bool xdp_ends(struct vtrd_route *route, struct vtrd_dev **radio, struct vtrd_dev **udp)
{
    struct vtrd_node *node = &route->node;
    *radio = *udp = nullptr;
    // If two ports qualify for the same role, the higher port number wins.
    for (unsigned p = 0; p < 4; p++) {
        struct vtrd_dev *d = node->devices[p];
        if (!d || !(port_flags(node, p) & VTRD_PORT_XDP_OFFLOAD))
            continue;
        unsigned q;
        struct vtrd_node *n = linked_node(route, p, &q);
        // The radio end is recognised by its device's encapsulation alone, while an IP device must
        // also be linked to a tunnel node.
        if (vtrd_dev_encap(d) == VTRD_ENCAP_RADIOTAP)
            *radio = d;
        else if (vtrd_dev_encap(d) == VTRD_ENCAP_IP && n && n->mib.vtrNodeType == VTRD_NODE_TUNNEL)
            *udp = d;
    }
    // On false one of the two pointers may still be null, so callers must not use them.
    return *radio && *udp;
}

// The entry of route port t (counters 0), its key and map: 0, or -1.  The
// device-map slot is looked up unless `slot` gives it (the lookup walks the
// whole device map).
int build_entry(struct vtrd_flow *flow, unsigned t, struct vtrd_dev *radio, struct vtrd_dev *udp,
                const uint8_t nexthop[6], uint16_t peer_port, int slot, uint8_t *key,
                struct vtrd_xdp_flow *e, int *fd)
{
    struct vtrd_node *node = flow->node;
    const struct vtrd_sockaddr &local = node->mib.vtrNodeLocal, &peer = node->mib.vtrNodePeer;
    bool v4 = local.family == AF_INET;
    // IP header plus UDP header: 20 + 8 for IPv4, 40 + 8 for IPv6. A device MTU of 1500 thus
    // leaves 1472 or 1452 octets for the entry's mtu.
    unsigned overhead = v4 ? 28 : 48;
    unsigned udp_mtu = udp->mib.vtrDevPort.vtrPortMTU;
    // Without this test the unsigned subtraction for e->mtu would wrap to a huge value on a tiny
    // MTU.
    if (udp_mtu <= overhead)
        return -1;
    size_t aoff = v4 ? offsetof(struct sockaddr_in, sin_addr) : offsetof(struct sockaddr_in6, sin6_addr);
    size_t alen = v4 ? 4 : 16;
    uint16_t local_port;
    // The port lies at offset 2 in both sockaddr_in and sockaddr_in6, so one copy serves both. It
    // stays in network byte order and goes into the entry unconverted.
    memcpy(&local_port, local.bytes + 2, 2);
    // Clearing the whole entry also clears padding and the unused tail of an IPv4 address.
    // vtrd_route_sync_offload() compares entries byte by byte, and leftover stack bytes would make
    // equal entries look different. It must come before the call below, which fills e->mac.
    memset(e, 0, sizeof(*e));
    if (vtrd_route_get_xdp_params(flow, t, key, e->mac, fd) < 0)
        return -1;
    // An entry belongs to the port where frames arrive. Those arriving on the radio leave through
    // the UDP device, and the other way round.
    bool from_radio = node->devices[t] == radio;
    struct vtrd_dev *out = from_radio ? udp : radio;
    // The outer addresses describe the tunnel packet as seen on the wire. Towards the peer the
    // source is our own device; for packets arriving from the peer the roles swap, so the next hop
    // is the source. Ports and IP addresses below follow the same rule.
    memcpy(e->shost, from_radio ? udp->mib.vtrDevAddress : nexthop, 6);
    memcpy(e->dhost, from_radio ? nexthop : udp->mib.vtrDevAddress, 6);
    e->type = htons(v4 ? 0x0800 : 0x86dd);
    e->sport = from_radio ? local_port : peer_port;
    e->dport = from_radio ? peer_port : local_port;
    e->mtu = uint16_t(udp_mtu - overhead);
    // An install passes -1 and pays for the lookup; synchronisation passes the slot stored in the
    // installed entry.
    if (slot < 0)
        slot = vtrd_xdp_device_port(out->mib.vtrDevId);
    if (slot < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to resolve XDP device %s: %s",
            out->mib.vtrDevIfName, strerror(errno));
        return -1;
    }
    e->device = uint16_t(slot);
    memcpy(e->saddr, (from_radio ? local : peer).bytes + aoff, alen);
    memcpy(e->daddr, (from_radio ? peer : local).bytes + aoff, alen);
    // An IPv6 entry does not get this option, whatever the port flag says. The caller therefore
    // reads the outcome from e->options and not from the node's flag.
    if (v4 && (port_flags(node, t) & VTRD_PORT_XDP_FRAGMENT))
        e->options |= VTRD_XDP_FRAGMENT;
    // This bit comes from the flow, so changing the flag on an offloaded flow calls for new
    // entries; vtrd_route_tune_flow() sees to that.
    if (flow->mib.vtrFlowFlags & VTRD_FLOW_RESEQUENCE)
        e->options |= VTRD_XDP_SEQUENCE;
    return 0;
}

// Finds the radio interface and the service port for key frames, then opens a filtered raw socket
// on that interface. A failure may leave the socket or the port set, so the caller must follow it
// with vtrd_route_close_eapol().
bool open_eapol(struct vtrd_route *route)
{
    unsigned ifindex = 0;
    const char *ifname = "";
    for (unsigned p = 0; p < 4; p++) {
        unsigned q;
        struct vtrd_node *n = linked_node(route, p, &q);
        if (!n)
            continue;
        // Radio port 0 supplies the interface and the BSSID, and service port 3 shows which route
        // port carries EAPOL. These are the same links that the full-MAC template demands.
        if (n->mib.vtrNodeType == VTRD_NODE_RADIO && q == 0) {
            ifindex = n->mib.vtrNodeParam2;
            ifname = n->mib.vtrNodeIfName;
            memcpy(route->eapol_bssid, n->mib.vtrNodeBSSID, 6);
        } else if (n->mib.vtrNodeType == VTRD_NODE_SERVICE && q == 3) {
            route->eapol_port = int(p);
        }
    }
    // eapol_port is not reset here, so the test relies on it being negative on entry.
    if (ifindex == 0 || route->eapol_port < 0)
        return false;
    // No protocol until bind: a socket made with one takes every frame of
    // every interface, unfiltered, until the filter and the binding are in.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to create EAPOL socket: %s", strerror(errno));
        return false;
    }
    // Stored before the steps that can still fail, so that vtrd_route_close_eapol() finds the
    // descriptor and closes it.
    route->eapol_sockfd = fd;
    // Classic BPF: load the 16-bit EtherType at offset 12 and compare it with 0x888e (EAPOL). A
    // match falls through to the instruction that accepts the whole frame; a mismatch skips one
    // instruction and reaches the one that returns 0, which drops it.
    static struct sock_filter code[] = {
        {0x28, 0, 0, 12},
        {0x15, 0, 1, 0x888e},
        {0x06, 0, 0, 0xffffffff},
        {0x06, 0, 0, 0},
    };
    struct sock_fprog prog = {4, code};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to attach EAPOL filter: %s", strerror(errno));
        return false;
    }
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    // Binding is what starts reception, by replacing protocol 0. The filter is in place by then,
    // so ETH_P_ALL still delivers nothing but EAPOL.
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = int(ifindex);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to bind EAPOL socket: %s", strerror(errno));
        return false;
    }
    // With no scheduler to watch the socket nothing would read it, so this counts as a failure and
    // the route gives up full-MAC offload.
    struct schedule *sched = route->node.ctl->sched;
    if (!sched || schedule_add_reader(sched, fd, vtrd_route_recv_eapol_cb, route) < 0)
        return false;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Created EAPOL socket on interface %s", ifname);
    return true;
}

// Whether the Ethernet device is one end of a veth pair whose other end is
// in the bridge of the radio's BSS interface.
bool bridged(unsigned radio_ifindex, unsigned eth_ifindex)
{
    // For example, a radio interface with master 7 and a veth peer with master 7 give true. An
    // interface without a master, or an Ethernet device that is no veth, gives false. The sign of
    // v is tested before it is cast to unsigned.
    int m = netdev_get_master(radio_ifindex);
    int v = netdev_get_veth_peer(eth_ifindex);
    return m > 0 && v > 0 && netdev_get_master(unsigned(v)) == m;
}

void log_offloaded(struct vtrd_flow *flow, const char *to)
{
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG2, "Flow " VANTRELD_FLOW_ID_FMT " offloaded to %s",
        VANTRELD_FLOW_ID_ARG(&flow->mib.vtrFlowId), to);
}

struct vtrd_dev *port_device(struct vtrd_route *route, unsigned port)
{
    return route->node.devices[port];
}

// Going from 100 to 150 gives 50; going from 100 to 20 gives 0 instead of a wrapped difference.
uint64_t growth(uint64_t now, uint64_t then)
{
    return now > then ? now - then : 0;
}

} // namespace

// Returns the kind of the first template whose links each have exactly one partner in the route's
// chain, with the two route ports of the offload path in ends. Without a match the result is
// VTRD_OFFLOAD_NONE and both ends are -1. Further chain links are tolerated if they do not make a
// template link ambiguous.
int32_t vtrd_route_match_template(const struct vtrd_route *route, int ends[2])
{
    struct vantreld_link chain[5];
    size_t n = vtrd_route_walk_links(route, true, chain, 5);
    ends[0] = ends[1] = -1;
    // A larger count than the array holds also means more links than the longest template, so the
    // chain is rejected before its entries are read.
    if (n > 5)
        return VTRD_OFFLOAD_NONE;
    for (const struct route_template &t : templates) {
        struct vantreld_link links[5];
        // The templates are constant, so a copy is sorted. The comparison below takes node1
        // against node1 and node2 against node2, so a link with its sides swapped does not match.
        memcpy(links, t.links, sizeof(links));
        vantreld_links_sort(links, t.count);
        int found[2] = {-1, -1};
        bool ok = true;
        for (uint32_t i = 0; i < t.count && ok; i++) {
            const struct vantreld_link &tl = links[i];
            const struct vantreld_link *match = nullptr;
            unsigned matches = 0;
            for (size_t j = 0; j < n; j++) {
                const struct vantreld_link &cl = chain[j];
                if (side_matches(tl.node1, tl.port1, cl.node1, cl.port1) &&
                    side_matches(tl.node2, tl.port2, cl.node2, cl.port2)) {
                    matches++;
                    match = &cl;
                }
            }
            // A second match (two radios, say) would pair the wrong ports.
            if (matches != 1) {
                ok = false;
                break;
            }
            // Template ports 0 and 1 on the route record the real port. If radio port 0 sits on
            // route port 2 and service port 1 on route port 0, found becomes {2, 0}. The full-MAC
            // links to route ports 2 and 3 must exist but record nothing.
            if (tl.node1 == ROUTE && tl.port1 <= 1)
                found[tl.port1] = match->port1;
            if (tl.node2 == ROUTE && tl.port2 <= 1)
                found[tl.port2] = match->port2;
        }
        // Both ends must be found and differ, or a port would be paired with itself.
        if (ok && found[0] >= 0 && found[1] >= 0 && found[0] != found[1]) {
            ends[0] = found[0];
            ends[1] = found[1];
            return t.kind;
        }
    }
    return VTRD_OFFLOAD_NONE;
}

// Fixes what the route as a whole can offload; vtrd_route_select_offload() later decides for each
// flow within that limit.
void vtrd_route_resolve_offload(struct vtrd_route *route)
{
    int ends[2];
    route->offload = vtrd_route_match_template(route, ends);
    if (route->offload == VTRD_OFFLOAD_NONE)
        return;
    // Each end points at the other, so that synchronisation can book input on one as output on the
    // other. Other ports are left alone; readers take a negative pair as unpaired.
    route->pair[ends[0]] = int8_t(ends[1]);
    route->pair[ends[1]] = int8_t(ends[0]);
    // Full-MAC offload depends on the EAPOL socket. If it cannot be set up, the partial state is
    // cleared and the route does without offload.
    if (route->offload == VTRD_OFFLOAD_FULL_MAC && !open_eapol(route)) {
        vtrd_route_close_eapol(route);
        route->offload = VTRD_OFFLOAD_NONE;
    }
}

// May be called in any state, even after a half-finished open or twice, since both fields return
// to -1.
void vtrd_route_close_eapol(struct vtrd_route *route)
{
    if (route->eapol_sockfd >= 0) {
        // The reader goes before the descriptor is closed; otherwise the scheduler would watch a
        // number that the next open could reuse.
        if (route->node.ctl->sched)
            schedule_remove_reader(route->node.ctl->sched, route->eapol_sockfd);
        close(route->eapol_sockfd);
    }
    route->eapol_sockfd = -1;
    route->eapol_port = -1;
}

void vtrd_route_recv_eapol_cb(void *arg, int fd)
{
    auto route = static_cast<struct vtrd_route *>(arg);
    // Ignores a call for a descriptor that is no longer the route's socket.
    if (fd != route->eapol_sockfd)
        return;
    struct vtrd_ctl *ctl = route->node.ctl;
    struct packet *p = ctl->pool ? packet_alloc(ctl->pool, 0) : nullptr;
    if (!p) {
        // The frame must still leave the socket, or it stays readable for ever.
        uint8_t scratch[64];
        // A short buffer is enough, because one recv on a packet socket consumes the whole frame.
        // Only an interrupted call is repeated.
        while (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT | MSG_TRUNC) < 0 && errno == EINTR) {
        }
        return;
    }
    size_t room = packet_tailroom(p);
    ssize_t n;
    do
        n = recv(fd, p->data, room, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // Covers errors and an empty socket (negative n) as well as frames shorter than the 14-byte
    // Ethernet header, whose fields are read below.
    if (n < 14) {
        packet_release(p);
        return;
    }
    packet_append(p, size_t(n));
    VTRD_TAG(p)->hdrlen = 14;
    if (p->data[12] == 0x88 && p->data[13] == 0x8e) {
        // The station is identified by the route's BSSID and the frame's source MAC, bytes 6 to
        // 11. A frame whose station has no flow, or whose chain does not include this route, is
        // dropped.
        struct vtrd_flow *f =
            vtrd_table_find_flow_by_bssid(ctl->table, route->eapol_bssid, p->data + 6);
        struct vtrd_flow *rf = f ? vtrd_flow_chain_find(f, route->node.mib.vtrNodeId) : nullptr;
        if (rf && route->eapol_port >= 0)
            vtrd_flow_output(rf, unsigned(route->eapol_port), p);
    }
    // Runs whether or not the packet was sent on: this function gives up its own reference in
    // either case.
    packet_release(p);
}

// Returns 1 when the packet has been dealt with and *result holds the outcome, or 0 when the
// caller should go on as usual, with *result untouched. Flows without full-MAC offload always get
// 0.
int vtrd_route_offload_input(struct vtrd_flow *flow, unsigned port, struct packet *packet,
                             int *result)
{
    struct vtrd_route *route = route_of_flow(flow);
    if (vtrd_route_flow_of(flow)->offload != VTRD_OFFLOAD_FULL_MAC)
        return 0;
    if (int(port) == route->eapol_port && route->eapol_sockfd >= 0) {
        // The send below passes one contiguous buffer, so a packet in several fragments cannot go
        // out whole.
        if (packet->nfrags > 1) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Dropping fragmented EAPOL packet %u bytes",
                unsigned(packet->length));
            *result = -1;
            return 1;
        }
        ssize_t n;
        do
            n = send(route->eapol_sockfd, packet->data, packet->length, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        *result = int(n);
        return 1;
    }
    if (vtrd_port_encap(port_flags(flow, port)) == VTRD_ENCAP_ETHER) {
        // The WLAN driver bridges that traffic itself.
        *result = -1;
        return 1;
    }
    return 0;
}

// Chooses and records the offload for one flow without installing anything; the caller follows up
// with vtrd_route_apply_offload(). The choice is stored even when it is none, replacing an earlier
// one.
int32_t vtrd_route_select_offload(struct vtrd_flow *flow)
{
    struct vtrd_route *route = route_of_flow(flow);
    int32_t kind = VTRD_OFFLOAD_NONE;
    if (route->offload == VTRD_OFFLOAD_FULL_MAC) {
        struct vtrd_dev *eth = nullptr;
        bool all = true;
        // Both paired ports must support driver offload. The loop stops at the first that does
        // not, and on the way notes the Ethernet device for the bridge test.
        for (unsigned p = 0; p < 4 && all; p++) {
            if (route->pair[p] < 0)
                continue;
            struct vtrd_dev *d = port_device(route, p);
            if (d && vtrd_node_port_encap(&route->node, p) == VTRD_ENCAP_ETHER)
                eth = d;
            all = (port_flags(&route->node, p) & VTRD_PORT_DRIVER_OFFLOAD) != 0;
        }
        struct vtrd_node *radio = first_chained(route, VTRD_NODE_RADIO);
        if (all && radio) {
            kind = VTRD_OFFLOAD_FULL_MAC;
            // The driver hands frames to the bridge, so the Ethernet end has to be reachable
            // there. Without an Ethernet device on the paired ports there is nothing to test and
            // the offload stands.
            if (eth && !bridged(radio->mib.vtrNodeParam2, eth->mib.vtrDevId)) {
                LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
                    "Disabling full-MAC offload for flow " VANTRELD_FLOW_ID_FMT
                    " since interfaces %s and %s are not bridged",
                    VANTRELD_FLOW_ID_ARG(&flow->mib.vtrFlowId), radio->mib.vtrNodeIfName,
                    eth->mib.vtrDevIfName);
                kind = VTRD_OFFLOAD_NONE;
            }
        }
    } else if (route->offload == VTRD_OFFLOAD_RADIO_HEAD) {
        // The lowest bit of the first octet marks a group address. Client ff:ff:ff:ff:ff:ff or
        // 01:... stays in user space, while 02:... is an individual address and qualifies.
        kind = (flow->mib.vtrClientMAC[0] & 1) ? VTRD_OFFLOAD_NONE : VTRD_OFFLOAD_RADIO_HEAD;
        for (unsigned p = 0; p < 4; p++)
            if (route->pair[p] >= 0 && !(port_flags(&route->node, p) & VTRD_PORT_XDP_OFFLOAD))
                kind = VTRD_OFFLOAD_NONE;
    }
    if (kind != VTRD_OFFLOAD_NONE)
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Selecting %s offload for flow " VANTRELD_FLOW_ID_FMT,
            kind_name(kind), VANTRELD_FLOW_ID_ARG(&flow->mib.vtrFlowId));
    vtrd_route_flow_of(flow)->offload = kind;
    return kind;
}

// Three addresses describe the flow; two form the 12-byte key and the third goes to mac, if
// wanted. Frames from the radio are keyed by BSSID and client, those from the tunnel by the flow
// ID's second address and BSSID. A port with another encapsulation, or without a device, fails
// with EINVAL and writes nothing.
int vtrd_route_get_xdp_params(struct vtrd_flow *flow, unsigned port, uint8_t *key, uint8_t *mac,
                              int *map_fd)
{
    struct vtrd_dev *dev = port_device(route_of_flow(flow), port);
    const struct vtrd_flow_mib &m = flow->mib;
    unsigned encap = dev ? unsigned(vtrd_dev_encap(dev)) : unsigned(VTRD_ENCAP_NONE);
    if (encap == VTRD_ENCAP_RADIOTAP) {
        memcpy(key, m.vtrFlowBSSID, 6);
        memcpy(key + 6, m.vtrClientMAC, 6);
        if (mac)
            memcpy(mac, m.vtrFlowId.second, 6);
    } else if (encap == VTRD_ENCAP_IP) {
        memcpy(key, m.vtrFlowId.second, 6);
        memcpy(key + 6, m.vtrFlowBSSID, 6);
        if (mac)
            memcpy(mac, m.vtrClientMAC, 6);
    } else {
        errno = EINVAL;
        return -1;
    }
    *map_fd = dev->xdp_port;
    return 0;
}

// Returns 0 when every capable port has its entry, including when none was left to write. On -1
// some ports may already be installed; they stay marked, and a later call completes the rest.
int vtrd_route_install_xdp(struct vtrd_flow *flow)
{
    struct vtrd_route *route = route_of_flow(flow);
    struct vtrd_node *node = &route->node;
    struct vtrd_dev *radio, *udp;
    uint16_t peer_port = learned_port(flow);
    if (!xdp_ends(route, &radio, &udp) || peer_port == 0)
        return -1;
    uint8_t nexthop[6];
    if (peer_next_hop(route, udp, nexthop) < 0)
        return -1;
    for (unsigned t = 0; t < 4; t++) {
        // Skips ports that cannot offload and ports already done. The latter means that an
        // existing entry is not refreshed here: it has to be uninstalled first.
        if (!(port_flags(node, t) & VTRD_PORT_XDP_OFFLOAD) ||
            (port_flags(flow, t) & VTRD_PORT_XDP_OFFLOAD))
            continue;
        struct vtrd_xdp_flow e;
        uint8_t key[VTRD_XDP_KEY_SIZE];
        int fd;
        if (build_entry(flow, t, radio, udp, nexthop, peer_port, -1, key, &e, &fd) < 0)
            return -1;
        if (log_config.level >= 3) {
            LOG(LOG_MOD_VANTRELD, 3,
                "Installing XDP entry for flow " VANTRELD_FLOW_ID_FMT " with key " MAC_FMT
                " on device %s",
                VANTRELD_FLOW_ID_ARG(&flow->mib.vtrFlowId), MAC_ARG(flow->mib.vtrClientMAC),
                node->devices[t]->mib.vtrDevIfName);
            bpf_xdp_flow_print(stderr, &e);
        }
        if (bpf_map_update(fd, key, &e) < 0) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to install XDP flow: %s", strerror(errno));
            return -1;
        }
        uint16_t &ff = port_flags(flow, t);
        // Set only after the map accepted the entry, so the flag stands for an entry that exists.
        ff |= VTRD_PORT_XDP_OFFLOAD;
        set_bits(ff, VTRD_PORT_XDP_FRAGMENT,
                 (e.options & VTRD_XDP_FRAGMENT) ? VTRD_PORT_XDP_FRAGMENT : 0);
        struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
        // The new entry counts from zero, so the snapshots must too. With an old snapshot of 100,
        // the first 30 packets would be taken for a counter reset and lost.
        rf->xdp_packets[t] = 0;
        rf->xdp_input[t] = rf->xdp_output[t] = 0;
        // Remembered so that vtrd_route_offload_check_port() can notice a move by comparing two
        // numbers, without reading the map.
        rf->xdp_peer_port = peer_port;
    }
    return 0;
}

// Frames from a peer that moved to another UDP port miss the entries and come
// up the user-space path, where the tunnel learns the new port: rewrite the
// entries then, rather than at a synchronisation that only a control command
// brings.
void vtrd_route_offload_check_port(struct vtrd_flow *flow)
{
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    if (rf->offload != VTRD_OFFLOAD_RADIO_HEAD || learned_port(flow) == rf->xdp_peer_port)
        return;
    // Without an installed entry there is nothing to rewrite, and an install reads the learned
    // port itself.
    for (unsigned t = 0; t < 4; t++) {
        if (port_flags(flow, t) & VTRD_PORT_XDP_OFFLOAD) {
            vtrd_route_sync_offload(flow);
            return;
        }
    }
}

// Puts the recorded choice into effect. Repeating it is harmless: the list link is checked,
// installed ports are skipped and a pending retry is not armed twice.
void vtrd_route_apply_offload(struct vtrd_flow *flow)
{
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    struct vtrd_node *node = flow->node;
    // Whatever made the flow (an Add-Flow before the ports could offload,
    // say), an offloaded flow is synchronised and found by detach.
    if (rf->offload != VTRD_OFFLOAD_NONE && list_isempty(&flow->offload_link))
        list_append(&node->ctl->offload_flows, &flow->offload_link);
    if (rf->offload == VTRD_OFFLOAD_FULL_MAC) {
        for (unsigned i = 0; i < 4; i++) {
            if (!(port_flags(node, i) & VTRD_PORT_DRIVER_OFFLOAD))
                continue;
            unsigned encap = vtrd_port_encap(port_flags(flow, i));
            if (encap == VTRD_ENCAP_RADIOTAP) {
                // An all-zero entry: the radio's program drops the station's
                // data frames on the monitor interface.
                struct vtrd_xdp_flow zero = {};
                uint8_t key[VTRD_XDP_KEY_SIZE];
                int fd;
                if (vtrd_route_get_xdp_params(flow, i, key, nullptr, &fd) == 0)
                    bpf_map_update(fd, key, &zero);
                // This mark makes synchronisation count the port and makes uninstall undo it.
                port_flags(flow, i) |= VTRD_PORT_DRIVER_OFFLOAD;
            } else if (encap == VTRD_ENCAP_ETHER) {
                port_flags(flow, i) |= VTRD_PORT_DRIVER_OFFLOAD;
            }
        }
        log_offloaded(flow, "WLAN driver");
    } else if (rf->offload == VTRD_OFFLOAD_RADIO_HEAD) {
        if (vtrd_route_install_xdp(flow) == 0) {
            // Installed by a later apply than the failed one: no retry is owed.
            if (timer_ispending(&rf->retry) && node->ctl->sched)
                schedule_cancel_timer(node->ctl->sched, &rf->retry);
            log_offloaded(flow, "XDP fast-path");
        } else if (!timer_ispending(&rf->retry) && node->ctl->sched) {
            // Typical causes are temporary, such as a peer port not yet learned or a next hop that
            // does not resolve, so the install is tried again later.
            schedule_add_timer(node->ctl->sched, &rf->retry, 1000, retry_cb);
        }
    }
}

// Withdraws the flow's entries and flags but leaves its offload kind and its place in the list of
// offloaded flows. That lets synchronisation call this and apply in turn.
void vtrd_route_uninstall_offload(struct vtrd_flow *flow)
{
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    // Cancelled first, or a pending retry would put the entries back after they were removed.
    if (timer_ispending(&rf->retry) && flow->node->ctl->sched)
        schedule_cancel_timer(flow->node->ctl->sched, &rf->retry);
    for (unsigned i = 0; i < 4; i++) {
        uint16_t &ff = port_flags(flow, i);
        uint8_t key[VTRD_XDP_KEY_SIZE];
        int fd;
        if (ff & VTRD_PORT_DRIVER_OFFLOAD) {
            // Removing the zero entry ends the dropping of this station's data frames on the
            // monitor interface. Ethernet ports have no entry, so clearing the flag is enough.
            if (vtrd_port_encap(ff) == VTRD_ENCAP_RADIOTAP &&
                vtrd_route_get_xdp_params(flow, i, key, nullptr, &fd) == 0)
                bpf_map_remove(fd, key, nullptr);
            ff &= uint16_t(~VTRD_PORT_DRIVER_OFFLOAD);
        }
        if (ff & VTRD_PORT_XDP_OFFLOAD) {
            // The flags are cleared before the removal and whatever its result, so that a
            // following install writes the port anew.
            ff &= uint16_t(~(VTRD_PORT_XDP_OFFLOAD | VTRD_PORT_XDP_FRAGMENT));
            struct vtrd_xdp_flow old;
            if (vtrd_route_get_xdp_params(flow, i, key, nullptr, &fd) == 0 &&
                bpf_map_remove(fd, key, &old) == 0 && log_config.level >= 3) {
                LOG(LOG_MOD_VANTRELD, 3,
                    "Uninstalling XDP entry for flow " VANTRELD_FLOW_ID_FMT " with key " MAC_FMT,
                    VANTRELD_FLOW_ID_ARG(&flow->mib.vtrFlowId), MAC_ARG(flow->mib.vtrClientMAC));
                bpf_xdp_flow_print(stderr, &old);
            }
        }
    }
}

void vtrd_route_tune_flow(struct vtrd_flow *flow)
{
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    // Despite its name, this flag being set turns offload off for the flow. When it is clear, a
    // flow without offload is considered afresh.
    if (flow->mib.vtrFlowFlags & VTRD_FLOW_OFFLOAD) {
        vtrd_route_uninstall_offload(flow);
        rf->offload = VTRD_OFFLOAD_NONE;
    } else if (rf->offload == VTRD_OFFLOAD_NONE) {
        if (vtrd_route_select_offload(flow) != VTRD_OFFLOAD_NONE)
            vtrd_route_apply_offload(flow);
    } else if (rf->offload == VTRD_OFFLOAD_RADIO_HEAD) {
        // The entries carry the flow's resequence flag: rewrite them now.
        vtrd_route_sync_offload(flow);
    }
}

// Counter synchronisation of the offloaded traffic (after the chain flows'
// own): the growth of the driver's or the entries' counters since the last
// one goes into the device, node and flow counters of both end ports.
void vtrd_route_sync_offload(struct vtrd_flow *flow)
{
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    struct vtrd_route *route = route_of_flow(flow);
    // Running totals per input port: packets in A, input octets in B, and in C the octets those
    // packets had on leaving the paired port.
    uint64_t A[4] = {}, B[4] = {}, C[4] = {};
    bool stale = false;
    if (rf->offload == VTRD_OFFLOAD_RADIO_HEAD) {
        // An entry that differs from what an install would write now (the
        // peer's learned port, its next hop, the resequence flag, the MTU)
        // is rewritten.  A next hop that does not resolve at all keeps the
        // entries' own: there is no better one to write.
        struct vtrd_dev *radio, *udp;
        bool ends = xdp_ends(route, &radio, &udp);
        uint16_t learned = learned_port(flow);
        bool installed = false;
        for (unsigned t = 0; t < 4; t++)
            installed |= (port_flags(flow, t) & VTRD_PORT_XDP_OFFLOAD) != 0;
        uint8_t hop[6];
        // The next hop is resolved only when an installed entry needs comparing, which spares the
        // netlink queries otherwise.
        bool hop_known = ends && installed && peer_next_hop(route, udp, hop) == 0;
        for (unsigned t = 0; t < 4; t++) {
            if (!(port_flags(flow, t) & VTRD_PORT_XDP_OFFLOAD))
                continue;
            uint8_t key[VTRD_XDP_KEY_SIZE];
            int fd;
            struct vtrd_xdp_flow e;
            // An unreadable entry ends the whole round before the snapshots change, so the growth
            // is picked up by the next one.
            if (vtrd_route_get_xdp_params(flow, t, key, nullptr, &fd) < 0 ||
                bpf_map_lookup(fd, key, &e) < 0)
                return;
            A[t] = e.packets;
            B[t] = e.input;
            C[t] = e.output;
            struct vtrd_xdp_flow want;
            bool from_radio = route->node.devices[t] == radio;
            // The next hop is the destination in a radio entry and the source in a tunnel entry.
            // Feeding an entry its own MAC makes that field compare equal, so an unresolved hop
            // alone does not mark it stale.
            const uint8_t *h = hop_known ? hop : from_radio ? e.dhost : e.shost;
            if (!ends || learned == 0 ||
                build_entry(flow, t, radio, udp, h, learned, e.device, key, &want, &fd) < 0 ||
                memcmp(&want, &e, offsetof(struct vtrd_xdp_flow, packets)) != 0)
                stale = true;
        }
    } else if (rf->offload == VTRD_OFFLOAD_FULL_MAC) {
        struct vtrd_flow *radio = vtrd_route_chain_flow(flow, VTRD_NODE_RADIO);
        const struct vtrd_node_ctl_ops *cops = radio ? radio->node->ops.ctl_ops : nullptr;
        if (!cops || !cops->get_lsta)
            return;
        struct dot11_lsta_mib lsta;
        memset(&lsta, 0, sizeof(lsta));
        if (cops->get_lsta(radio, &lsta) < 0)
            return;
        // r becomes the first port with a radiotap device and e its partner. Without such a pair
        // the driver's counters cannot be assigned to ports.
        int r = -1;
        for (unsigned p = 0; p < 4 && r < 0; p++)
            if (route->node.devices[p] && vtrd_dev_encap(route->node.devices[p]) == VTRD_ENCAP_RADIOTAP)
                r = int(p);
        if (r < 0 || route->pair[r] < 0)
            return;
        unsigned e = unsigned(route->pair[r]);
        const struct vtrd_port &sw = radio->mib.vtrFlowPort[0];
        // The two ports' MTU difference serves as the header octets that a packet gains or loses
        // between them. With MTUs of 1526 and 1500, d is 26.
        uint32_t d = uint32_t(flow->mib.vtrFlowPort[r].vtrPortMTU) -
                     uint32_t(flow->mib.vtrFlowPort[e].vtrPortMTU);
        auto sub32 = [](uint32_t a, uint32_t b) { return a > b ? a - b : 0u; };
        auto sub64 = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0ull; };
        // The driver's totals include frames that the radio's chain flow counted in software.
        // Subtracting those leaves the offloaded share: 1000 fragments less 100 gives 900. A
        // software count above the driver's gives 0.
        uint32_t ar = sub32(lsta.dot11ReceivedFragmentCount, sw.vtrInputPackets);
        // Eight octets are added per fragment before the software count comes off: 10 fragments of
        // 5000 octets together count as 5080.
        uint32_t br = uint32_t(sub64(lsta.dot11ReceivedFragmentOctets +
                                         uint32_t(8u * lsta.dot11ReceivedFragmentCount),
                                     sw.vtrInputOctets));
        uint32_t ae = sub32(lsta.dot11TransmittedFragmentCount, sw.vtrOutputPackets);
        uint32_t ce = uint32_t(sub64(lsta.dot11TransmittedFragmentOctets +
                                         uint32_t(8u * lsta.dot11TransmittedFragmentCount),
                                     sw.vtrOutputOctets));
        A[r] = ar;
        B[r] = br;
        // With d = 26, ten packets of 15000 octets on the radio side leave the other end as 15000
        // - 260 = 14740. In the transmit direction the reduced figure is the input, B[e], because
        // the larger frame is the one sent by radio.
        C[r] = sub32(br, uint32_t(ar * d));
        A[e] = ae;
        C[e] = ce;
        B[e] = sub32(ce, uint32_t(ae * d));
    } else {
        return;
    }
    for (unsigned t = 0; t < 4; t++) {
        if (!(port_flags(flow, t) & (VTRD_PORT_DRIVER_OFFLOAD | VTRD_PORT_XDP_OFFLOAD)))
            continue;
        // A counter that went down (a reset) restarts the snapshot: nothing
        // is taken back from what was counted.
        uint64_t da = growth(A[t], rf->xdp_packets[t]);
        uint64_t db = growth(B[t], rf->xdp_input[t]);
        uint64_t dc = growth(C[t], rf->xdp_output[t]);
        rf->xdp_packets[t] = uint32_t(A[t]);
        rf->xdp_input[t] = B[t];
        rf->xdp_output[t] = C[t];
        int u = route->pair[t];
        // The same growth goes to the node, flow and device counters, so the three views stay in
        // step. A port without a device has two.
        struct vtrd_port *in[3] = {&route->node.mib.vtrNodePort[t], &flow->mib.vtrFlowPort[t],
                                   route->node.devices[t] ? &route->node.devices[t]->mib.vtrDevPort
                                                          : nullptr};
        for (struct vtrd_port *p : in) {
            if (!p)
                continue;
            p->vtrInputPackets += uint32_t(da);
            p->vtrOffloadPackets += uint32_t(da);
            p->vtrInputOctets += db;
            p->vtrOffloadOctets += db;
        }
        // An unpaired port is counted as input only, as no port is known to have sent its traffic.
        if (u < 0)
            continue;
        // If ports 0 and 1 are paired, five new packets on port 0 raise its input by 5 and port
        // 1's output by 5.
        struct vtrd_port *out[3] = {&route->node.mib.vtrNodePort[u], &flow->mib.vtrFlowPort[u],
                                    route->node.devices[u] ? &route->node.devices[u]->mib.vtrDevPort
                                                           : nullptr};
        for (struct vtrd_port *p : out) {
            if (!p)
                continue;
            p->vtrOutputPackets += uint32_t(da);
            p->vtrOutputOctets += dc;
        }
    }
    // The peer moved to another UDP port or its next hop to another MAC, or
    // the flow was tuned: entries for the old ones would misdirect traffic.
    if (stale) {
        // The order matters: the counters were collected above because removal discards them with
        // the entries, and uninstall must come before apply because an install skips ports still
        // marked. If the install fails, apply arranges the retry.
        vtrd_route_uninstall_offload(flow);
        vtrd_route_apply_offload(flow);
    }
}
