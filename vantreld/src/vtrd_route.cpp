/*
 * Joins existing nodes into a chain that acts as one node with four external ports.
 * vtrd_route_create checks a list of links and fills portmap, where index 0 is the route itself
 * and the chained nodes start at 1. vtrd_route_new_flow makes one flow per chained node and keeps
 * them in the route flow's chain array under the same indexes. Packets and MTU changes go through
 * portmap to the chain flow behind the external port, while control calls fan out over the chain
 * or pick the radio or service node by type. On release, chain flows are unhooked from each other
 * before they are let go.
 */
#include "vantreld/vtrd_route.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lib80211/dot11_mib.h"
#include "libcommon/log.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_table.h"

namespace
{

constexpr uint16_t PORT_CHAIN_BITS = 0x01ff; // encapsulation, IP version, tunnel protocol

// Widened to size_t to match the %zu in the log formats.
size_t node_id(const struct vtrd_node *node)
{
    return node->mib.vtrNodeId;
}

// Finds the chain flow linked to external port `port` and stores that node's own port number in
// *chain_port. Returns null, with *chain_port untouched, when the port has no link or is linked
// straight to another external port (l.node is 0).
struct vtrd_flow *chain_flow(struct vtrd_flow *flow, unsigned port, unsigned *chain_port)
{
    struct vtrd_route *route = vtrd_route_of(flow->node);
    struct vtrd_route_link l = route->portmap[0][port & 3];
    if (l.port < 0 || l.node == 0)
        return nullptr;
    *chain_port = unsigned(l.port);
    return vtrd_route_flow_of(flow)->chain[l.node];
}

// Fan-out of one control slot over the chained nodes or the chain flows:
// the last non-negative answer wins; errno is left as the last node left it.
template <typename Fn> struct fan;

// For slots whose first parameter is a node. Index 0 is the route itself, so the loop starts at 1.
// The nodes get the same arguments in index order, so an output structure is handed from one to
// the next. With answers -1, 0 and a node lacking the slot, the result is 0 while errno reads
// EOPNOTSUPP: errno means something only when the result is -1.
template <typename... A> struct fan<int (*)(struct vtrd_node *, A...)> {
    template <auto Slot> static int call(struct vtrd_node *node, A... args)
    {
        struct vtrd_route *route = vtrd_route_of(node);
        int result = -1;
        errno = EOPNOTSUPP;
        for (uint32_t i = 1; i < route->num_nodes; i++) {
            struct vtrd_node *n = route->nodes[i];
            const struct vtrd_node_ctl_ops *cops = n->ops.ctl_ops;
            if (!cops || !(cops->*Slot)) {
                errno = EOPNOTSUPP;
                continue;
            }
            int r = (cops->*Slot)(n, args...);
            if (r >= 0)
                result = r;
        }
        return result;
    }
};

// The same for slots whose first parameter is a flow: each node is called with its own chain flow,
// not the route's. Null entries are skipped because a chain that is still being built can have
// gaps.
template <typename... A> struct fan<int (*)(struct vtrd_flow *, A...)> {
    template <auto Slot> static int call(struct vtrd_flow *flow, A... args)
    {
        struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
        int result = -1;
        errno = EOPNOTSUPP;
        for (uint32_t i = 1; i < rf->num_chain; i++) {
            struct vtrd_flow *f = rf->chain[i];
            if (!f)
                continue;
            const struct vtrd_node_ctl_ops *cops = f->node->ops.ctl_ops;
            if (!cops || !(cops->*Slot)) {
                errno = EOPNOTSUPP;
                continue;
            }
            int r = (cops->*Slot)(f, args...);
            if (r >= 0)
                result = r;
        }
        return result;
    }
};

// The slot's own function type selects the node or the flow form of fan, so a slot can be added to
// the table without saying which one it needs.
#define FAN(slot) fan<decltype(vtrd_node_ctl_ops::slot)>::call<&vtrd_node_ctl_ops::slot>

// Folds three cases into one null test for the caller: no flow of that type in the chain, a node
// without control operations, and a node that leaves this slot empty.
template <auto Slot> auto slot_of(struct vtrd_flow *f)
{
    const struct vtrd_node_ctl_ops *cops = f ? f->node->ops.ctl_ops : nullptr;
    return cops ? cops->*Slot : nullptr;
}

// Installs on the radio first, when it does the full MAC, and then on the service node. A radio
// failure ends the call before the service node is touched; a service failure removes the key from
// the radio again. A chain without a service node fails with EOPNOTSUPP, because slot_of answers
// null for a null flow.
int route_install_key(struct vtrd_flow *flow, uint32_t suite, uint8_t index, const uint8_t *key,
                      uint8_t length)
{
    struct vtrd_flow *radio = vtrd_route_chain_flow(flow, VTRD_NODE_RADIO);
    struct vtrd_flow *service = vtrd_route_chain_flow(flow, VTRD_NODE_SERVICE);
    // The offload mode alone is not enough: without a radio flow in the chain the key goes to the
    // service node only.
    bool full_mac = vtrd_route_flow_of(flow)->offload == VTRD_OFFLOAD_FULL_MAC && radio;
    if (full_mac) {
        auto install = slot_of<&vtrd_node_ctl_ops::install_key>(radio);
        if (!install) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if (install(radio, suite, index, key, length) < 0)
            return -1;
    }
    auto install = slot_of<&vtrd_node_ctl_ops::install_key>(service);
    int r = -1;
    if (!install)
        errno = EOPNOTSUPP;
    else
        r = install(service, suite, index, key, length);
    if (r < 0 && full_mac) {
        // A key only the radio holds would let the driver accept traffic
        // that the service node cannot account for: take it back.
        int err = errno;
        auto remove = slot_of<&vtrd_node_ctl_ops::remove_key>(radio);
        if (!remove || remove(radio, index) < 0)
            LOG(LOG_MOD_VANTRELD, LOG_ERROR,
                "Key %u of flow " VANTRELD_FLOW_ID_FMT " left installed on radio node %zu",
                unsigned(index), VANTRELD_FLOW_ID_ARG(&flow->mib.vtrFlowId),
                node_id(radio->node));
        // The caller must see why the service node failed, not what the removal or the logging
        // left in errno.
        errno = err;
    }
    return r;
}

// Tries both nodes whatever the flow's present offload mode, since the mode may have changed after
// the key was installed. Returns 0 whatever the nodes answer; a node without the slot shows only
// in errno.
int route_remove_key(struct vtrd_flow *flow, uint8_t index)
{
    for (unsigned type : {VTRD_NODE_RADIO, VTRD_NODE_SERVICE}) {
        struct vtrd_flow *f = vtrd_route_chain_flow(flow, type);
        if (!f)
            continue;
        if (auto remove = slot_of<&vtrd_node_ctl_ops::remove_key>(f))
            remove(f, index);
        else
            errno = EOPNOTSUPP;
    }
    return 0;
}

// Activate-Key and Get-Key-TSC go to the one node that holds the keys in use.
struct vtrd_flow *key_holder(struct vtrd_flow *flow)
{
    // With full-MAC offload but no radio flow, the choice falls through to the service node, the
    // same fallback route_install_key uses. The result is null when that is absent too, which
    // callers catch through slot_of.
    if (vtrd_route_flow_of(flow)->offload == VTRD_OFFLOAD_FULL_MAC)
        if (struct vtrd_flow *radio = vtrd_route_chain_flow(flow, VTRD_NODE_RADIO))
            return radio;
    return vtrd_route_chain_flow(flow, VTRD_NODE_SERVICE);
}

int route_activate_key(struct vtrd_flow *flow)
{
    struct vtrd_flow *f = key_holder(flow);
    auto activate = slot_of<&vtrd_node_ctl_ops::activate_key>(f);
    if (!activate) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return activate(f);
}

int route_get_key_tsc(struct vtrd_flow *flow, uint8_t index, uint8_t *tsc)
{
    struct vtrd_flow *f = key_holder(flow);
    auto get = slot_of<&vtrd_node_ctl_ops::get_key_tsc>(f);
    if (!get) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return get(f, index, tsc);
}

// The radio's counters join the host MAC's.
int route_get_hmac(struct vtrd_node *node, struct dot11_hmac_mib *hmac)
{
    // num_nodes counts the route itself in slot 0, so a value of 1 means that nothing is chained.
    if (vtrd_route_of(node)->num_nodes <= 1) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (FAN(get_hmac)(node, hmac) == -1)
        return -1;
    struct dot11_lmac_mib lmac;
    // Cleared first because the values are added to the host MAC's: a counter that no node fills
    // in must add nothing.
    memset(&lmac, 0, sizeof(lmac));
    // The radio part is optional. When get_lmac does not answer 0, the host MAC's figures stand as
    // they are and the call still succeeds.
    if (FAN(get_lmac)(node, &lmac) == 0) {
        hmac->dot11ReceivedFragmentCount += lmac.dot11ReceivedFragmentCount;
        hmac->dot11ReceivedFrameCount += lmac.dot11ReceivedFragmentCount;
        hmac->dot11TransmittedFragmentCount += lmac.dot11TransmittedFragmentCount;
        hmac->dot11TransmittedFrameCount += lmac.dot11TransmittedFragmentCount;
        hmac->dot11ReceivedFragmentOctets += lmac.dot11ReceivedFragmentOctets;
        hmac->dot11TransmittedFragmentOctets += lmac.dot11TransmittedFragmentOctets;
    }
    return 0;
}

int route_get_hsta(struct vtrd_flow *flow, struct dot11_hsta_mib *hsta)
{
    if (FAN(get_hsta)(flow, hsta) == -1)
        return -1;
    struct dot11_lsta_mib lsta;
    memset(&lsta, 0, sizeof(lsta));
    if (FAN(get_lsta)(flow, &lsta) == 0) {
        hsta->dot11ReceivedFragmentCount += lsta.dot11ReceivedFragmentCount;
        hsta->dot11ReceivedFrameCount += lsta.dot11ReceivedFragmentCount;
        hsta->dot11TransmittedFragmentCount += lsta.dot11TransmittedFragmentCount;
        hsta->dot11TransmittedFrameCount += lsta.dot11TransmittedFragmentCount;
        hsta->dot11ReceivedFragmentOctets += lsta.dot11ReceivedFragmentOctets;
        hsta->dot11TransmittedFragmentOctets += lsta.dot11TransmittedFragmentOctets;
        // These are points in time, not counts, so the radio's values replace the host MAC's
        // instead of being added.
        hsta->dot11ReceiveTimeStamp = lsta.dot11ReceiveTimeStamp;
        hsta->dot11TransmitTimeStamp = lsta.dot11TransmitTimeStamp;
    }
    return 0;
}

// Names the links by node id. With null `links` nothing is written and the result is just the
// number of links, which lets a caller size its buffer first.
int route_chain_links(struct vtrd_node *node, struct vantreld_link *links, size_t count)
{
    if (!links)
        count = 0;
    return int(vtrd_route_walk_links(vtrd_route_of(node), false, links, count));
}

// The flows are purged while the chained nodes are still held, since releasing a flow calls into
// those nodes. The nodes and portmap arrays lie in the same allocation as the route, so the one
// free covers them.
void route_destroy(struct vtrd_node *node)
{
    struct vtrd_route *route = vtrd_route_of(node);
    vtrd_route_close_eapol(route);
    vtrd_node_purge(node);
    for (uint32_t i = 1; i < route->num_nodes; i++)
        vtrd_node_release(route->nodes[i]);
    free(route);
}

// Union-find over the chained nodes' indexes: a link between two nodes
// already joined closes a loop that no packet would ever leave.
uint8_t find_root(uint8_t *parent, uint8_t i)
{
    // Points each visited entry at its grandparent on the way up, which shortens later searches.
    // With parent[1]=2, parent[2]=3 and parent[3]=3, a search from 1 sets parent[1]=3 and returns
    // 3.
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

// One end of a link after lookup. Index 0 is the route's own external side and carries flags 0;
// otherwise index is the node's place in route->nodes.
struct link_side {
    uint32_t index;
    unsigned port;
    uint16_t flags; // encapsulation, IP version and tunnel protocol
};

// Step of the chain validation for one side of a link: logs and returns
// false on a fault.
bool resolve_side(struct vtrd_route *route, uint32_t id, unsigned port, struct link_side *side)
{
    struct vtrd_ctl *ctl = route->node.ctl;
    if (port > 3) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Invalid port %u", port);
        return false;
    }
    side->port = port;
    if (id == 0) {
        side->index = 0;
        side->flags = 0;
    } else {
        struct vtrd_node *n = vtrd_table_find_node(ctl->table, id);
        if (!n) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Node %zu does not exist", size_t(id));
            return false;
        }
        uint16_t pf = n->mib.vtrNodePort[port].vtrPortFlags;
        if (vtrd_port_encap(pf) == VTRD_ENCAP_NONE) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Port %u does not exist on node %zu", port,
                size_t(id));
            return false;
        }
        static const uint8_t zero[6] = {};
        uint8_t *bssid = route->node.mib.vtrNodeBSSID;
        const uint8_t *nb = n->mib.vtrNodeBSSID;
        // The route takes its BSSID from the first chained node that has one. A node with an
        // all-zero BSSID fits any chain, but two different non-zero ones are refused.
        if (memcmp(bssid, zero, 6) == 0) {
            memcpy(bssid, nb, 6);
        } else if (memcmp(nb, zero, 6) != 0 && memcmp(bssid, nb, 6) != 0) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR,
                "Conflicting node BSSIDs %02x:%02x:%02x:%02x:%02x:%02x and "
                "%02x:%02x:%02x:%02x:%02x:%02x",
                bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5], nb[0], nb[1], nb[2],
                nb[3], nb[4], nb[5]);
            return false;
        }
        // Peer and local address are copied together from the same node, and only until a node
        // with a peer has been found.
        if (route->node.mib.vtrNodePeer.family == 0) {
            route->node.mib.vtrNodePeer = n->mib.vtrNodePeer;
            route->node.mib.vtrNodeLocal = n->mib.vtrNodeLocal;
        }
        uint32_t index = 1;
        // A node named in several links must keep a single index, so it is looked up among those
        // already held. The search starts at 1 because slot 0 is the route.
        while (index < route->num_nodes && route->nodes[index] != n)
            index++;
        if (index == route->num_nodes) {
            // With count links there is room for count + 1 chained nodes, the most that many links
            // can join into one piece. Links A-B and C-D give max_nodes = 4, so slots 1 to 3 take
            // A, B and C, and D is refused: a link between the two halves is missing.
            if (route->num_nodes == route->max_nodes) {
                LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Malformed route chain: missing links");
                return false;
            }
            // The reference taken here is dropped in route_destroy, also when a later link fails
            // and creation is given up.
            route->nodes[route->num_nodes++] = vtrd_node_hold(n);
        }
        side->index = index;
        side->flags = pf & PORT_CHAIN_BITS;
    }
    // A port can carry one link. Entries start at port -1, so any other value means an earlier
    // link has taken it.
    if (route->portmap[side->index][port].port >= 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Malformed route chain: excessive links");
        return false;
    }
    return true;
}

// Replaces the low nine bits and keeps the rest: 0x0e45 with flags 0x0021 becomes 0x0e21.
void set_external_port(struct vtrd_route *route, unsigned port, uint16_t flags)
{
    uint16_t &pf = route->node.mib.vtrNodePort[port].vtrPortFlags;
    pf = uint16_t((pf & ~PORT_CHAIN_BITS) | flags);
}

// Resolves both ends, checks that they may be joined and records the link in both directions. It
// may have added nodes to the route before it fails, so after a false result the caller must
// release the whole route.
bool add_link(struct vtrd_route *route, const struct vantreld_link *link, uint8_t *parent)
{
    if (link->node1 != 0 && link->node1 == link->node2) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Malformed route chain: node %zu linked to itself",
            size_t(link->node1));
        return false;
    }
    struct link_side a, b;
    if (!resolve_side(route, link->node1, link->port1, &a) ||
        !resolve_side(route, link->node2, link->port2, &b))
        return false;
    // resolve_side cannot catch this, because neither end is in portmap yet when the two are
    // checked.
    if (a.index == b.index && a.port == b.port && a.index == 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Malformed route chain: port %u linked to itself",
            a.port);
        return false;
    }
    auto &pm = route->portmap;
    // An external port takes on the encapsulation, IP version and tunnel protocol of the node port
    // behind it, so from outside the route looks like that node.
    if (a.index == 0) {
        set_external_port(route, a.port, b.flags);
        if (b.index == 0)
            set_external_port(route, b.port, a.flags);
    } else if (b.index == 0) {
        set_external_port(route, b.port, a.flags);
    } else {
        if (vtrd_port_encap(a.flags) != vtrd_port_encap(b.flags)) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR,
                "Port encapsulation mismatch between node %zu port %u and node %zu port %u",
                size_t(link->node1), a.port, size_t(link->node2), b.port);
            return false;
        }
        // Only links between two chained nodes enter the union-find; index 0 stays out, so a chain
        // may reach the outside at several ports. After links 1-2 and 2-3 the root of all three is
        // 3, and a link 1-3 is refused.
        uint8_t ra = find_root(parent, uint8_t(a.index));
        uint8_t rb = find_root(parent, uint8_t(b.index));
        if (ra == rb) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR,
                "Malformed route chain: nodes %zu and %zu linked twice", size_t(link->node1),
                size_t(link->node2));
            return false;
        }
        parent[ra] = rb;
    }
    // Both directions are stored so that a lookup works from either end; vtrd_route_walk_links
    // relies on this to report a link once.
    pm[a.index][a.port] = {uint8_t(b.index), int8_t(b.port)};
    pm[b.index][b.port] = {uint8_t(a.index), int8_t(a.port)};
    return true;
}

// Unhooks a chain flow from the chain before any chain flow goes, so that
// what a node does while releasing its flow cannot reach a freed neighbour.
void unchain_flow(struct vtrd_flow *f)
{
    for (unsigned k = 0; k < 4; k++) {
        f->peer[k] = nullptr;
        f->peer_port[k] = -1;
    }
    f->prev = nullptr;
    list_remove(&f->chain);
    list_init(&f->chain);
}

// Gives back the reference vtrd_route_new_flow took. The flow must already be unchained.
// hashlink_used tells whether the table accepted the flow, and a flow that is linked there is not
// released here.
void release_chain_flow(struct vtrd_flow *f)
{
    f->_refcount--;
    if (f->control_refs != 0) {
        // A client holds it through Add-Flow: it lives on as a flow of its own.
        vtrd_table_insert_flow(f->node->ctl->table, f);
        if (hashlink_used(&f->_id_link))
            return;
    }
    // Not held, or the table is going and will not take it back.
    if (!hashlink_used(&f->_id_link))
        f->node->ops.release_flow(f);
}

// True when the traffic of at least one port, in either direction, has moved far enough from its
// last snapshot for vtrd_flow_newflow_due. Counters must be synchronised before the call, or
// recent traffic is missed.
bool newflow_due(const struct vtrd_flow *flow)
{
    for (unsigned k = 0; k < 4; k++) {
        const struct vtrd_port *p = &flow->mib.vtrFlowPort[k];
        if (vtrd_flow_newflow_due(flow, p->vtrInputOctets, flow->snap_input[k]) ||
            vtrd_flow_newflow_due(flow, p->vtrOutputOctets, flow->snap_output[k]))
            return true;
    }
    return false;
}

} // namespace

// Slots not set here stay null, which the fan and slot_of report as EOPNOTSUPP. Keys and the host
// MAC counters have their own functions because they need a certain node or a merge; the other
// fanned slots go to the whole chain.
const struct vtrd_node_ctl_ops vtrd_route_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.chain_links = route_chain_links;
    ops.get_phy = FAN(get_phy);
    ops.get_lmac = FAN(get_lmac);
    ops.tune_lmac = FAN(tune_lmac);
    ops.get_template = FAN(get_template);
    ops.tune_template = FAN(tune_template);
    ops.get_hmac = route_get_hmac;
    ops.tune_hmac = FAN(tune_hmac);
    ops.get_lsta = FAN(get_lsta);
    ops.tune_lsta = FAN(tune_lsta);
    ops.get_hsta = route_get_hsta;
    ops.associate = FAN(associate);
    ops.disassociate = FAN(disassociate);
    ops.install_key = route_install_key;
    ops.activate_key = route_activate_key;
    ops.remove_key = route_remove_key;
    ops.get_key_tsc = route_get_key_tsc;
    ops.get_quota = FAN(get_quota);
    ops.install_quota = FAN(install_quota);
    ops.get_ipfw = FAN(get_ipfw);
    ops.tune_ipfw = FAN(tune_ipfw);
    ops.get_macset = FAN(get_macset);
    ops.tune_macset = FAN(tune_macset);
    ops.get_hostset = FAN(get_hostset);
    ops.tune_hostset = FAN(tune_hostset);
    ops.get_tcpip = FAN(get_tcpip);
    ops.get_tracking = FAN(get_tracking);
    ops.get_acl = FAN(get_acl);
    ops.install_acl = FAN(install_acl);
    ops.get_rules = FAN(get_rules);
    ops.install_rules = FAN(install_rules);
    ops.get_url = FAN(get_url);
    ops.install_url = FAN(install_url);
    ops.pmtu_deficit = FAN(pmtu_deficit);
    return ops;
}();

// Writes at most count links but returns the full number, so a result above count means the list
// was cut short. By id, the external side is named 0, the value vtrd_route_create takes for it.
size_t vtrd_route_walk_links(const struct vtrd_route *route, bool by_type,
                             struct vantreld_link *links, size_t count)
{
    auto name = [&](uint32_t i) -> uint32_t {
        if (by_type)
            return i == 0 ? uint32_t(VTRD_NODE_ROUTE) : route->nodes[i]->mib.vtrNodeType;
        return i == 0 ? 0 : route->nodes[i]->mib.vtrNodeId;
    };
    size_t total = 0;
    // With one node at index 1 and links 0:0-1:0 and 0:1-1:1, both are counted at i = 0 and
    // skipped at i = 1, because l.node 0 is below 1. For an external link 2-3, k = 2 counts it and
    // k = 3 skips it.
    for (uint32_t i = 0; i < route->num_nodes; i++) {
        for (unsigned k = 0; k < 4; k++) {
            struct vtrd_route_link l = route->portmap[i][k];
            // Each link once: from its lower index, or from its lower port
            // when it joins two external ports.
            if (l.port < 0 || l.node < i || (l.node == i && unsigned(l.port) < k))
                continue;
            if (links && total < count)
                links[total] = {name(i), name(l.node), uint8_t(k), uint8_t(l.port), {}};
            total++;
        }
    }
    if (links)
        vantreld_links_sort(links, total < count ? total : count);
    return total;
}

// Passes the device on to the chained node behind the external port, then copies the device's
// offload flags to the route's ports. The port must be below 4, as it is used as an index
// unmasked.
int vtrd_route_attach(struct vtrd_node *node, unsigned port, struct vtrd_dev *dev, uintptr_t arg)
{
    struct vtrd_route *route = vtrd_route_of(node);
    struct vtrd_route_link l = route->portmap[0][port];
    if (l.port >= 0 && l.node != 0) {
        struct vtrd_node *n = route->nodes[l.node];
        unsigned q = unsigned(l.port);
        if (n->devices[q] != dev) {
            if (vtrd_node_attach(n, q, dev, arg) < 0)
                return -1;
            // Remembers that this attach came from the route. A device the node already had leaves
            // the bit clear, so vtrd_route_detach will not take it away.
            route->attached |= 1u << port;
        }
        // Only the tunnel side has a local address: a radio attached after it
        // must not wipe the one the XDP entries are built from, and a side
        // that kept its device gives it back after a detach of this port.
        if (n->mib.vtrNodeLocal.family != 0)
            node->mib.vtrNodeLocal = n->mib.vtrNodeLocal;
    }
    int pair = route->pair[port];
    if (pair < 0)
        return 0;
    uint16_t df = dev->mib.vtrDevPort.vtrPortFlags;
    // Copies the masked bits both ways: a flag the device lacks is cleared on the port, not left
    // over from an earlier device.
    auto set = [](uint16_t &f, uint16_t mask, uint16_t v) {
        f = uint16_t((f & ~mask) | (v & mask));
    };
    if (route->offload == VTRD_OFFLOAD_FULL_MAC && vtrd_dev_encap(dev) == VTRD_ENCAP_RADIOTAP) {
        set(node->mib.vtrNodePort[port].vtrPortFlags, VTRD_PORT_DRIVER_OFFLOAD, df);
        set(node->mib.vtrNodePort[pair].vtrPortFlags, VTRD_PORT_DRIVER_OFFLOAD, df);
    } else if (route->offload == VTRD_OFFLOAD_RADIO_HEAD) {
        set(node->mib.vtrNodePort[port].vtrPortFlags,
            VTRD_PORT_XDP_OFFLOAD | VTRD_PORT_XDP_FRAGMENT, df);
    }
    return 0;
}

void vtrd_route_detach(struct vtrd_node *node, unsigned port)
{
    struct vtrd_route *route = vtrd_route_of(node);
    // Offloaded flows through this port lose their entries while the device
    // is still there to name the map: none is left behind.
    list_for_each(n, &node->ctl->offload_flows)
    {
        struct vtrd_flow *f = list_entry(n, struct vtrd_flow, offload_link);
        if (f->node != node || !(f->mib.vtrFlowPort[port].vtrPortFlags &
                                 (VTRD_PORT_DRIVER_OFFLOAD | VTRD_PORT_XDP_OFFLOAD)))
            continue;
        vtrd_route_uninstall_offload(f);
        // From here on key_holder picks the service node for this flow.
        vtrd_route_flow_of(f)->offload = VTRD_OFFLOAD_NONE;
    }
    uint16_t *pf = &node->mib.vtrNodePort[port].vtrPortFlags;
    int pair = route->pair[port];
    // Driver offload was set on both ports of the pair, so it must be cleared on both.
    if (pair >= 0 && vtrd_port_encap(*pf) == VTRD_ENCAP_RADIOTAP) {
        *pf &= uint16_t(~VTRD_PORT_DRIVER_OFFLOAD);
        node->mib.vtrNodePort[pair].vtrPortFlags &= uint16_t(~VTRD_PORT_DRIVER_OFFLOAD);
    }
    *pf &= uint16_t(~(VTRD_PORT_XDP_OFFLOAD | VTRD_PORT_XDP_FRAGMENT));
    // The local address goes with the side that gave it, not with the radio.
    struct vtrd_route_link l = route->portmap[0][port];
    struct vtrd_node *n = l.port >= 0 && l.node != 0 ? route->nodes[l.node] : nullptr;
    if (!n || n->mib.vtrNodeLocal.family != 0)
        memset(&node->mib.vtrNodeLocal, 0, sizeof(node->mib.vtrNodeLocal));
    // Undoes only an attach made through the route. The bit is set only where the port has a
    // chained node, so n is not null below.
    if (!(route->attached & (1u << port)))
        return;
    route->attached &= ~(1u << port);
    vtrd_node_detach(n, unsigned(l.port));
}

// Builds the route from its links and returns it with one reference, or returns null with errno
// set. `mib` may be null, which leaves out the promiscuous setting.
struct vtrd_node *vtrd_route_create(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                                    const struct vantreld_link *links, size_t count)
{
    if (count > VTRD_ROUTE_MAX_LINKS) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Malformed route chain: %zu links", count);
        errno = EINVAL;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create route node: %s", strerror(EINVAL));
        return nullptr;
    }
    // One slot for the route itself and count + 1 for chained nodes.
    size_t max_nodes = count + 2;
    size_t size = sizeof(struct vtrd_route) + max_nodes * sizeof(struct vtrd_node *) +
                  max_nodes * sizeof(struct vtrd_route_link[4]);
    auto route = static_cast<struct vtrd_route *>(calloc(1, size));
    if (!route) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create route node: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    struct vtrd_node *node = &route->node;
    route->nodes = reinterpret_cast<struct vtrd_node **>(route + 1);
    route->portmap = reinterpret_cast<struct vtrd_route_link(*)[4]>(route->nodes + max_nodes);
    node->mib.vtrNodeType = VTRD_NODE_ROUTE;
    node->_refcount = 1;
    node->ops.ctl_ops = &vtrd_route_ctl_ops;
    node->ops.destroy = route_destroy;
    node->ops.attach = vtrd_route_attach;
    node->ops.detach = vtrd_route_detach;
    node->ops.new_flow = vtrd_route_new_flow;
    node->ops.tune_flow = vtrd_route_tune_flow;
    node->ops.release_flow = vtrd_route_release_flow;
    node->ops.input = vtrd_route_input;
    node->ops.output_mtu = vtrd_route_output_mtu;
    node->ops.sync_flow = vtrd_route_sync_flow;
    vtrd_node_init(node, ctl);
    route->offload = VTRD_OFFLOAD_NONE;
    route->eapol_sockfd = -1;
    route->eapol_port = -1;
    route->num_nodes = 1;
    route->max_nodes = uint32_t(max_nodes);
    // Zeroed memory would read as a link to external port 0, so unused entries need the explicit
    // -1.
    for (size_t i = 0; i < max_nodes; i++)
        for (auto &e : route->portmap[i])
            e = {0, -1};
    for (auto &p : route->pair)
        p = -1;

    // Node indexes are kept in 8 bits here and in portmap, so VTRD_ROUTE_MAX_LINKS + 2 must not
    // exceed 256.
    uint8_t parent[VTRD_ROUTE_MAX_LINKS + 2];
    for (size_t i = 0; i < max_nodes; i++)
        parent[i] = uint8_t(i);
    for (size_t i = 0; i < count; i++) {
        if (!add_link(route, &links[i], parent)) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create route node: %s",
                strerror(EINVAL));
            // A release instead of a plain free, because earlier links may already hold nodes.
            // errno is set afterwards, as the release may change it.
            vtrd_node_release(node);
            errno = EINVAL;
            return nullptr;
        }
    }
    vtrd_route_resolve_offload(route);
    if (mib)
        vtrd_node_set_promisc(node, mib);
    for (unsigned p = 0; p < 4; p++) {
        struct vtrd_route_link l = route->portmap[0][p];
        if (vtrd_node_port_encap(node, p) == VTRD_ENCAP_NONE || l.port < 0 || l.node == 0)
            continue;
        // A chained node may have had its device before the route existed. Attaching it to the
        // route brings over the local address and offload flags; vtrd_route_attach sees the same
        // device on the node and does not attach it there again.
        if (struct vtrd_dev *dev = route->nodes[l.node]->devices[l.port])
            vtrd_node_attach(node, p, dev, 0);
    }
    // Inserted last, so a lookup cannot find a route whose chain is incomplete.
    vtrd_table_insert_node(ctl->table, node);
    return node;
}

// Creates the route's flow and one flow on each chained node, wires them together and then tries
// offload. If a node cannot make its flow, everything made so far is released and null is returned
// with that node's errno.
struct vtrd_flow *vtrd_route_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                      const uint8_t *client, const struct vtrd_flow_id *id)
{
    struct vtrd_route *route = vtrd_route_of(node);
    struct vtrd_table *table = node->ctl->table;
    struct vtrd_flow *existing = vtrd_table_find_flow(table, id);
    size_t size = sizeof(struct vtrd_route_flow) + route->num_nodes * sizeof(struct vtrd_flow *);
    struct vtrd_flow *flow = vtrd_flow_alloc(size, node, bssid, client, id);
    if (!flow)
        return nullptr;
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    rf->num_chain = route->num_nodes;
    // A flow added earlier on a chained node becomes the chain's flow there.
    if (existing && existing->prev == nullptr) {
        for (uint32_t i = 1; i < route->num_nodes; i++) {
            if (existing->node != route->nodes[i])
                continue;
            // Both flows have the same id, so the route's flow takes the old one's place in the
            // table. The old flow keeps its state and lives on through the chain's reference.
            vtrd_table_remove_flow(table, existing);
            vtrd_table_insert_flow(table, flow);
            existing->_refcount++;
            rf->chain[i] = existing;
            break;
        }
    }
    const uint8_t *key = vantreld_group_key(client);
    for (uint32_t i = 1; i < route->num_nodes; i++) {
        // Skips the node whose existing flow was adopted. This needs the chain array to start out
        // zeroed.
        if (rf->chain[i])
            continue;
        struct vtrd_node *n = route->nodes[i];
        struct vtrd_flow *f = n->ops.new_flow(n, bssid, key, id);
        if (!f)
            break;
        f->_refcount++;
        rf->chain[i] = f;
        vtrd_flow_update_mtu(f);
    }
    for (uint32_t i = 1; i < route->num_nodes; i++) {
        if (!rf->chain[i]) {
            // Saved because the log and the release may overwrite the cause.
            int err = errno;
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create flow: %s", strerror(err));
            vtrd_route_release_flow(flow);
            errno = err;
            return nullptr;
        }
    }
    // A separate pass, since a peer can have a higher index and must exist before it is pointed
    // to.
    for (uint32_t i = 1; i < route->num_nodes; i++) {
        struct vtrd_flow *f = rf->chain[i];
        for (unsigned k = 0; k < 4; k++) {
            struct vtrd_route_link l = route->portmap[i][k];
            // Slot 0 is not filled, so a port leading outside gets a null peer with a peer_port of
            // 0 or more, while an unlinked port gets a null peer and -1.
            f->peer[k] = l.port >= 0 ? rf->chain[l.node] : nullptr;
            f->peer_port[k] = l.port;
        }
        f->prev = flow;
        list_append(&flow->chain, &f->chain);
    }
    if (vtrd_route_select_offload(flow) != VTRD_OFFLOAD_NONE)
        vtrd_route_apply_offload(flow);
    return flow;
}

void vtrd_route_release_flow(struct vtrd_flow *flow)
{
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    // Keeps the route node alive until its last chain flow has been released.
    struct vtrd_node *node = vtrd_node_hold(flow->node);
    // Brings the counters up to date while the offload is still installed, so that newflow_due and
    // the notification see the final figures.
    vtrd_route_sync_flow(flow);
    if (!list_isempty(&node->update_subscribers) && newflow_due(flow))
        vtrd_ctl_notify_flow(node->ctl, flow);
    vtrd_route_uninstall_offload(flow);
    vtrd_flow_purge(flow);
    for (uint32_t i = 1; i < rf->num_chain; i++)
        if (struct vtrd_flow *f = rf->chain[i])
            unchain_flow(f);
    for (uint32_t i = 1; i < rf->num_chain; i++)
        if (struct vtrd_flow *f = rf->chain[i])
            release_chain_flow(f);
    vtrd_node_release(node);
    free(flow);
}

// Offload gets the packet first, and when it takes it, its result is final. Otherwise the packet
// enters the chain at the linked node; -1 means no chained node is behind this port.
int vtrd_route_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    int result;
    if (vtrd_route_offload_input(flow, port, packet, &result))
        return result;
    unsigned q;
    struct vtrd_flow *f = chain_flow(flow, port, &q);
    if (!f)
        return -1;
    int r = vtrd_flow_input(f, q, packet);
    vtrd_route_offload_check_port(flow);
    return r;
}

// Lowers the MTU of the chain flow's port and passes the value on to that node. The MTU is never
// raised here: with 1500 stored, 1400 is taken and 1600 leaves 1500.
int vtrd_route_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    unsigned q;
    struct vtrd_flow *f = chain_flow(flow, port, &q);
    if (!f)
        return 0;
    struct vtrd_node *node = flow->node;
    LOG_TRACE_STA(LOG_MOD_VANTRELD, flow->mib.vtrClientMAC,
                  "%s %zu port %u flow " VANTRELD_FLOW_ID_FMT ": input MTU %zd",
                  vantreld_node_type_name(node->mib.vtrNodeType), node_id(node), port,
                  VANTRELD_FLOW_ID_ARG(&flow->mib.vtrFlowId), ssize_t(mtu));
    // Clamped to what the 16-bit field holds, so -1 becomes 0 and 70000 becomes 65535 instead of
    // wrapping to 4464.
    mtu = mtu < 0 ? 0 : mtu > 65535 ? 65535 : mtu;
    uint16_t &cur = f->mib.vtrFlowPort[q].vtrPortMTU;
    if (unsigned(mtu) < cur)
        cur = uint16_t(mtu);
    struct vtrd_node *n = f->node;
    return n->ops.output_mtu ? n->ops.output_mtu(f, q, mtu) : 0;
}

// Lets each chained node refresh its flow and then notifies that node's own subscribers, so they
// see the new counters. The route's subscribers are not served here; vtrd_route_release_flow does
// that for a flow that is ending.
int vtrd_route_sync_flow(struct vtrd_flow *flow)
{
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    for (uint32_t i = 1; i < rf->num_chain; i++) {
        struct vtrd_flow *f = rf->chain[i];
        // vtrd_route_release_flow also calls this for a flow whose creation failed halfway, so
        // entries may be null.
        if (!f)
            continue;
        if (f->node->ops.sync_flow)
            f->node->ops.sync_flow(f);
        if (!list_isempty(&f->node->update_subscribers) && newflow_due(f))
            vtrd_ctl_notify_flow(f->node->ctl, f);
    }
    vtrd_route_sync_offload(flow);
    return 0;
}
