/*
 * Manages the lifetime and wiring of data plane nodes and of the flows that run through them. A
 * node has up to four ports with a device on each, and flows of different nodes are joined into a
 * chain through which packets and MTUs are handed on. References fix the order of teardown: a flow
 * holds its node and a node holds its devices, so each purge unlinks first and lets go of what it
 * holds last. A flow's lookup keys may change only while it is out of the table's indexes.
 */
#include "vantreld/vtrd_node.h"

#include <cerrno>

#include "libcommon/mempool.h"
#include "vantreld/vtrd_fdio.h"
#include "vantreld/vtrd_table.h"

namespace
{

const char *node_type_name(const struct vtrd_node *node)
{
    return vantreld_node_type_name(node->mib.vtrNodeType);
}

const char *port_encap_name(const struct vtrd_node *node, unsigned port)
{
    return vantreld_encap_name(vtrd_node_port_encap(node, port));
}

inline bool port_exists(const struct vtrd_node *node, unsigned port)
{
    return vtrd_node_port_encap(node, port) != VTRD_ENCAP_NONE;
}

// Subscribers are unlinked so that the IPC server prunes them.
void drop_subscribers(struct list *list)
{
    while (struct list *n = list_pop_head(list))
        list_init(n);
}

// The first flow of the chain: the one without a previous flow.
struct vtrd_flow *chain_first(struct vtrd_flow *flow)
{
    while (flow->prev)
        flow = flow->prev;
    return flow;
}

// The chain is a ring without a separate head, so starting at any flow visits each member once.
// The next link is read before `fn` runs on a neighbour, so that neighbour may leave the ring
// meanwhile.
template <typename Fn> void chain_for_each(struct vtrd_flow *flow, Fn fn)
{
    fn(flow);
    for (struct list *n = flow->chain._next; n != &flow->chain;) {
        struct list *next = n->_next;
        fn(list_entry(n, struct vtrd_flow, chain));
        n = next;
    }
}

struct vtrd_group *find_group(struct vtrd_flow *flow, const uint8_t *mac)
{
    list_for_each(n, &flow->groups)
    {
        auto g = list_entry(n, struct vtrd_group, flow_link);
        if (memcmp(g->mac, mac, 6) == 0)
            return g;
    }
    return nullptr;
}

// Port MTUs are 16 bits wide: 70000 becomes 65535 instead of wrapping to 4464, and a negative
// value becomes 0.
inline int clamp_mtu(int mtu)
{
    return mtu < 0 ? 0 : mtu > 65535 ? 65535 : mtu;
}

// Traces the MTU met in `way` ("input" or "output") on `port` of `flow` and
// lowers the port's MTU to it; true when that lowered it.
bool lower_port_mtu(struct vtrd_flow *flow, unsigned port, int mtu, const char *way)
{
    const struct vtrd_node *node = flow->node;
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG_TRACE_STA(LOG_MOD_VANTRELD, flow->mib.vtrClientMAC,
                  "%s %zu port %u flow " VANTRELD_FLOW_ID_FMT ": %s MTU %zd", node_type_name(node),
                  size_t(node->mib.vtrNodeId), port, VANTRELD_FLOW_ID_ARG(id), way, ssize_t(mtu));
    uint16_t &pm = flow->mib.vtrFlowPort[port].vtrPortMTU;
    // An equal MTU counts as no change, which vtrd_flow_output_mtu relies on to stop.
    if (mtu >= pm)
        return false;
    pm = uint16_t(mtu);
    return true;
}

} // namespace

// Prepares the links and empties the device slots. Type, port flags, operations and the reference
// count are left to the creator, which also puts the node into the table afterwards.
void vtrd_node_init(struct vtrd_node *node, struct vtrd_ctl *ctl)
{
    for (unsigned i = 0; i < 4; i++) {
        list_init(&node->input_subscribers[i]);
        list_init(&node->output_subscribers[i]);
        list_init(&node->drop_subscribers[i]);
        list_init(&node->_dev_links[i]);
        node->devices[i] = nullptr;
    }
    list_init(&node->update_subscribers);
    list_init(&node->delete_subscribers);
    list_init(&node->private_subscribers);
    hashlink_init(&node->_id_link);
    hashlink_init(&node->_identity_link);
    multitable_link_init(&node->_peer_link);
    node->mib.vtrNodeLocal.family = 0;
    node->mib.vtrNodePeer.family = 0;
    node->ctl = ctl;
}

// A port takes one device and a device takes one port of a node, both with the same encapsulation.
// Repeating an existing attachment succeeds without calling the hooks or taking a second
// reference.
int vtrd_node_attach(struct vtrd_node *node, unsigned port, struct vtrd_dev *dev, uintptr_t arg)
{
    ASSERT(port < 4);
    if (node->devices[port] == dev)
        return 0;
    size_t id = node->mib.vtrNodeId;
    if (vtrd_node_port_encap(node, port) != vtrd_dev_encap(dev)) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR,
            "Port encapsulation mismatch between node %zu port %u and device %u", id, port,
            dev->mib.vtrDevId);
        errno = EINVAL;
        return -1;
    }
    if (node->devices[port]) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Node %zu already attached to device %u on port %u", id,
            node->devices[port]->mib.vtrDevId, port);
        errno = EBUSY;
        return -1;
    }
    for (unsigned p = 0; p < 4; p++) {
        if (node->devices[p] == dev) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Device %u already attached to node %zu port %u",
                dev->mib.vtrDevId, id, p);
            errno = EBUSY;
            return -1;
        }
    }
    // The node's hook can still refuse. Nothing has been changed up to here, so there is nothing
    // to undo.
    if (node->ops.attach && node->ops.attach(node, port, dev, arg) < 0)
        return -1;
    if (dev->ops.attach)
        dev->ops.attach(dev, node);
    node->mib.vtrNodeDevice[port] = dev->mib.vtrDevId;
    // The node keeps this reference until vtrd_node_detach gives it back.
    node->devices[port] = vtrd_dev_hold(dev);
    list_append(&dev->nodes[port], &node->_dev_links[port]);
    return 0;
}

// Does nothing on an empty port, which lets vtrd_node_purge call it for all four. The hooks run
// while the device is still linked, and the release comes last because the device may go away with
// it.
void vtrd_node_detach(struct vtrd_node *node, unsigned port)
{
    ASSERT(port < 4);
    struct vtrd_dev *dev = node->devices[port];
    if (!dev)
        return;
    if (node->ops.detach)
        node->ops.detach(node, port);
    if (dev->ops.detach)
        dev->ops.detach(dev, node);
    list_remove(&node->_dev_links[port]);
    node->mib.vtrNodeDevice[port] = 0;
    node->devices[port] = nullptr;
    vtrd_dev_release(dev);
}

// The common part of destroying a node; the memory stays with the caller, as in
// vtrd_filter_destroy. The node leaves the table first, so lookups cannot find it half taken
// apart.
void vtrd_node_purge(struct vtrd_node *node)
{
    ASSERT(node->_refcount == 0);
    if (node->ctl && node->ctl->table)
        vtrd_table_remove_node(node->ctl->table, node);
    for (unsigned i = 0; i < 4; i++) {
        drop_subscribers(&node->input_subscribers[i]);
        drop_subscribers(&node->output_subscribers[i]);
        drop_subscribers(&node->drop_subscribers[i]);
    }
    drop_subscribers(&node->update_subscribers);
    drop_subscribers(&node->delete_subscribers);
    drop_subscribers(&node->private_subscribers);
    for (unsigned i = 0; i < 4; i++)
        vtrd_node_detach(node, i);
}

void vtrd_node_set_promisc(struct vtrd_node *node, const struct vtrd_node_mib *mib)
{
    // Only the promiscuous bit is taken from `mib`; the node's other flags keep their values.
    node->mib.vtrNodeFlags = uint8_t((node->mib.vtrNodeFlags & ~VTRD_NODE_PROMISC) |
                                     (mib->vtrNodeFlags & VTRD_NODE_PROMISC));
}

void vtrd_node_release(struct vtrd_node *node)
{
    // A negative count takes no part in counting: such a node is neither counted down nor
    // destroyed here.
    if (node->_refcount < 0)
        return;
    ASSERT(node->_refcount > 0);
    if (--node->_refcount == 0)
        node->ops.destroy(node);
}

// Flows.

void vtrd_flow_init(struct vtrd_flow *flow, struct vtrd_node *node, const uint8_t *bssid,
                    const uint8_t *client, const struct vtrd_flow_id *id)
{
    struct vtrd_flow_mib *m = &flow->mib;
    m->vtrFlowId = *id;
    m->vtrFlowNode = node->mib.vtrNodeId;
    m->vtrFlowCreated = m->vtrFlowActive = uint32_t(time_now.tv_sec);
    m->vtrFlowEthDevice = 0;
    m->vtrFlowParam = 0;
    m->vtrFlowVlan = 0;
    // The mask keeps bits 2, 7, 13, 14 and 15, and bits 0, 3 and 5 are then set. A flow from
    // vtrd_flow_alloc comes zeroed and so starts with 0x29.
    m->vtrFlowFlags = uint16_t((m->vtrFlowFlags & 0xe084) | 0x29);
    m->vtrFlowInet = 0;
    m->vtrFlowInet6Count = 0;
    memcpy(m->vtrFlowBSSID, bssid, 6);
    memcpy(m->vtrClientMAC, client, 6);

    list_init(&flow->offload_link);
    list_init(&flow->groups);
    list_init(&flow->chain);
    hashlink_init(&flow->_id_link);
    hashlink_init(&flow->_inet_link);
    // Each of the eight links is given its own byte offset within the flow, since one offset could
    // not serve a whole array.
    for (unsigned i = 0; i < 8; i++)
        hashlink_init_at(&flow->_inet6_links[i],
                         offsetof(struct vtrd_flow, _inet6_links) + i * sizeof(struct hashlink));
    multitable_link_init(&flow->_bssid_link);
    multitable_link_init(&flow->_client_link);
    multitable_link_init(&flow->_bcast_link);
    multitable_link_init(&flow->_mcast_link);
    multitable_link_init(&flow->_group_client_link);
    flow->prev = nullptr;
    // A flow starts with no references, unlike a node, which vtrd_filter_create starts with one.
    flow->_refcount = 0;
    flow->control_refs = 0;
    memset(flow->snap_input, 0, sizeof(flow->snap_input));
    memset(flow->snap_output, 0, sizeof(flow->snap_output));
    memset(flow->txctx, 0, sizeof(flow->txctx));
    flow->newflow_ms = time_now_ms();

    flow->node = vtrd_node_hold(node);
    bool eth_seen = false;
    for (unsigned i = 0; i < 4; i++) {
        uint16_t &pf = m->vtrFlowPort[i].vtrPortFlags;
        // The low nine bits follow the node's port and the upper seven stay as they were in the
        // flow.
        pf = uint16_t((pf & ~0x1ffu) | (node->mib.vtrNodePort[i].vtrPortFlags & 0x1ffu));
        flow->peer[i] = nullptr;
        flow->peer_port[i] = -1;
        // Only the first Ethernet port counts, even when no device is attached to it; the id is
        // then 0.
        if (!eth_seen && vtrd_node_port_encap(node, i) == VTRD_ENCAP_ETHER) {
            eth_seen = true;
            m->vtrFlowEthDevice = node->devices[i] ? node->devices[i]->mib.vtrDevId : 0;
        }
    }
    // Comes last, because it makes the flow findable and needs its keys and links in place.
    vtrd_table_insert_flow(node->ctl->table, flow);
}

// `size` covers the node type's own struct, which begins with the vtrd_flow. Everything beyond
// that part stays zero for the node type to fill.
struct vtrd_flow *vtrd_flow_alloc(size_t size, struct vtrd_node *node, const uint8_t *bssid,
                                  const uint8_t *client, const struct vtrd_flow_id *id)
{
    auto flow = static_cast<struct vtrd_flow *>(calloc(1, size));
    if (!flow) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create flow: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    vtrd_flow_init(flow, node, bssid, client, id);
    return flow;
}

// Takes the flow out of all it is linked to; freeing the memory is left to the caller, as in
// vtrd_filter_release_flow.
void vtrd_flow_purge(struct vtrd_flow *flow)
{
    list_remove(&flow->offload_link);
    // The other flows of the chain must not keep pointing at this one.
    chain_for_each(flow, [flow](struct vtrd_flow *f) {
        if (f == flow)
            return;
        // If C follows B and B follows A, purging B makes A the flow before C. Peer pointers to B
        // are cleared instead of being moved on to A.
        if (f->prev == flow)
            f->prev = flow->prev;
        for (unsigned i = 0; i < 4; i++) {
            if (f->peer[i] == flow) {
                f->peer[i] = nullptr;
                f->peer_port[i] = -1;
            }
        }
    });
    list_remove(&flow->chain);
    flow->prev = nullptr;
    vtrd_txq_forget(flow); // its queued packets still leave
    // Leaving the groups below still needs flow->node, so the pointer is cleared only after that.
    // The release stands at the end because it may destroy the node, and with it the links to its
    // devices.
    struct vtrd_node *node = flow->node;
    vtrd_table_remove_flow(node->ctl->table, flow);
    while (!list_isempty(&flow->groups)) {
        auto g = list_entry(flow->groups._next, struct vtrd_group, flow_link);
        vtrd_flow_leave_group(flow, g->mac);
    }
    flow->node = nullptr;
    vtrd_node_release(node);
}

// Searches the whole ring from `flow` on, including `flow` itself, and keeps the first match. Null
// means that no member belongs to the node.
struct vtrd_flow *vtrd_flow_chain_find(struct vtrd_flow *flow, uint32_t node_id)
{
    struct vtrd_flow *found = nullptr;
    chain_for_each(flow, [&](struct vtrd_flow *f) {
        if (!found && f->mib.vtrFlowNode == node_id)
            found = f;
    });
    return found;
}

void vtrd_flow_tune(struct vtrd_flow *flow, const struct vtrd_flow_mib *mib)
{
    struct vtrd_table *table = flow->node->ctl->table;
    // The flow only leaves the indexes while its keys change: it is not
    // gone, so its Delete subscribers hear nothing (Add-Flow tunes a flow it
    // has just made, too).
    vtrd_table_unlink_flow(table, flow);
    // Bits 7 and 13-15 remain each flow's own: flags of 0x0080 tuned with 0xffff become 0x1fff.
    constexpr uint16_t copied = 0x1f7f; // bits 0-6 and 8-12
    chain_for_each(flow, [&](struct vtrd_flow *f) {
        // Every flow whose keys change leaves the indexes while they do.
        bool relink = f != flow && vtrd_table_unlink_flow(table, f);
        struct vtrd_flow_mib *m = &f->mib;
        m->vtrFlowParam = mib->vtrFlowParam;
        m->vtrFlowVlan = mib->vtrFlowVlan;
        m->vtrFlowFlags = uint16_t((m->vtrFlowFlags & ~copied) | (mib->vtrFlowFlags & copied));
        m->vtrFlowInet = mib->vtrFlowInet;
        memcpy(m->vtrFlowInet6, mib->vtrFlowInet6, sizeof(m->vtrFlowInet6));
        m->vtrFlowInet6Count = mib->vtrFlowInet6Count < 8 ? mib->vtrFlowInet6Count : 8;
        // A member that was not in the table before is not put there now. `flow` itself goes back
        // after the loop, once its own tune_flow hook has run.
        if (relink)
            vtrd_table_insert_flow(table, f);
        if (f->node->ops.tune_flow)
            f->node->ops.tune_flow(f);
    });
    vtrd_table_insert_flow(table, flow);
}

void vtrd_flow_update_mtu(struct vtrd_flow *flow)
{
    // lower_port_mtu can only go down, so each existing port of the chain is first raised to
    // 65535. Without this, a device MTU that grew from 1400 to 1500 would never show.
    struct vtrd_flow *first = chain_first(flow);
    chain_for_each(first, [](struct vtrd_flow *f) {
        for (unsigned i = 0; i < 4; i++)
            if (port_exists(f->node, i))
                f->mib.vtrFlowPort[i].vtrPortMTU = 65535;
    });
    struct vtrd_node *node = first->node;
    for (unsigned i = 0; i < 4; i++) {
        if (!port_exists(node, i))
            continue;
        struct vtrd_dev *dev = node->devices[i];
        // A port without a device sets no limit of its own. With a device MTU of 1500, the port is
        // lowered to 1500 and the node's hook passes that on; in a filter it leaves through the
        // opposite port by way of vtrd_flow_output_mtu.
        lower_port_mtu(first, i, dev ? dev->mib.vtrDevPort.vtrPortMTU : 65535, "input");
        if (node->ops.output_mtu)
            node->ops.output_mtu(first, i, first->mib.vtrFlowPort[i].vtrPortMTU);
    }
}

// Keeps the octet counts of the four ports together with the time they were taken, while the live
// counters run on.
void vtrd_flow_snapshot(struct vtrd_flow *flow)
{
    for (unsigned i = 0; i < 4; i++) {
        flow->snap_input[i] = flow->mib.vtrFlowPort[i].vtrInputOctets;
        flow->snap_output[i] = flow->mib.vtrFlowPort[i].vtrOutputOctets;
    }
    flow->newflow_ms = time_now_ms();
}

// Joining a group twice succeeds without a second entry, so a single vtrd_flow_leave_group is
// enough to undo it.
int vtrd_flow_join_group(struct vtrd_flow *flow, const uint8_t *mac)
{
    if (find_group(flow, mac))
        return 0;
    struct vtrd_node *node = flow->node;
    struct mempool *pool = node->ctl->group_pool;
    ASSERT(pool->info.memObjectSize >= sizeof(struct vtrd_group));
    auto g = static_cast<struct vtrd_group *>(mempool_zalloc(pool));
    if (!g)
        return -1;
    memcpy(g->mac, mac, 6);
    g->flow = flow;
    multitable_link_init(&g->_addr_link);
    cmultitable_link_init(&g->_suffix_link);
    list_append(&flow->groups, &g->flow_link);
    // A flow outside the table has its groups indexed when it is inserted.
    if (hashlink_used(&flow->_id_link))
        vtrd_table_insert_group(node->ctl->table, g);
    // Each attached Ethernet device is told of the new member; vtrd_flow_leave_group makes the
    // matching calls.
    for (unsigned i = 0; i < 4; i++)
        if (node->devices[i] && vtrd_dev_encap(node->devices[i]) == VTRD_ENCAP_ETHER)
            vtrd_ether_join_group(node->devices[i], mac);
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
        "Flow " VANTRELD_FLOW_ID_FMT " joined multicast group " MAC_FMT, VANTRELD_FLOW_ID_ARG(id),
        MAC_ARG(mac));
    return 0;
}

int vtrd_flow_leave_group(struct vtrd_flow *flow, const uint8_t *mac)
{
    struct vtrd_group *g = find_group(flow, mac);
    if (!g) {
        errno = ENOENT;
        return -1;
    }
    struct vtrd_node *node = flow->node;
    vtrd_table_remove_group(node->ctl->table, g);
    list_remove(&g->flow_link);
    // `mac` may point into the group itself, as it does when vtrd_flow_purge calls. The address is
    // therefore copied before the pool takes the memory back, and only `m` is used from there on.
    uint8_t m[6];
    memcpy(m, g->mac, 6);
    mempool_release(node->ctl->group_pool, g);
    for (unsigned i = 0; i < 4; i++)
        if (node->devices[i] && vtrd_dev_encap(node->devices[i]) == VTRD_ENCAP_ETHER)
            vtrd_ether_leave_group(node->devices[i], m);
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Flow " VANTRELD_FLOW_ID_FMT " left multicast group " MAC_FMT,
        VANTRELD_FLOW_ID_ARG(id), MAC_ARG(m));
    return 0;
}

// Carries an MTU onwards from `port`. A peer gets it as input and its node's hook decides how it
// goes on; otherwise the loop moves to the matching port of the previous flow. It ends where
// neither exists.
int vtrd_flow_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    for (;;) {
        mtu = clamp_mtu(mtu);
        lower_port_mtu(flow, port, mtu, "output");
        if (struct vtrd_flow *peer = flow->peer[port]) {
            // The mask keeps the index within the four ports.
            unsigned pp = unsigned(flow->peer_port[port]) & 3;
            // An unchanged MTU has nothing new to tell: this also ends a ring of peers.
            if (!lower_port_mtu(peer, pp, mtu, "input"))
                return 0;
            return peer->node->ops.output_mtu ? peer->node->ops.output_mtu(peer, pp, mtu) : 0;
        }
        // A port that is -1 has not been wired to the previous flow, so the MTU stops here.
        if (flow->peer_port[port] >= 0 && flow->prev) {
            port = unsigned(flow->peer_port[port]) & 3;
            flow = flow->prev;
            continue;
        }
        return 0;
    }
}

void vtrd_flow_trace__(const struct vtrd_flow *flow, unsigned port, const char *what,
                       unsigned length)
{
    const struct vtrd_node *node = flow->node;
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG_TRACE_STA(LOG_MOD_VANTRELD, flow->mib.vtrClientMAC,
                  "%s %zu port %u encap %s flow " VANTRELD_FLOW_ID_FMT ": %s %u bytes",
                  node_type_name(node), size_t(node->mib.vtrNodeId), port,
                  port_encap_name(node, port), VANTRELD_FLOW_ID_ARG(id), what, length);
}

// The packet is not released here: it still belongs to the caller, who sees -1 with errno set to
// ELOOP.
int vtrd_flow_too_deep__(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    vtrd_flow_trace__(flow, port, "nested too deep, dropped", packet->length);
    errno = ELOOP;
    return -1;
}

// Picks where a packet leaving `port` goes: to the previous flow if the port is wired to it, else
// to the attached device. With neither, as on a side port nobody has connected, the drop
// subscribers are told, if there are any, and the result is -1.
int vtrd_flow_next__(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    if (flow->peer_port[port] >= 0 && flow->prev)
        return vtrd_flow_output(flow->prev, unsigned(flow->peer_port[port]) & 3, packet);
    struct vtrd_node *node = flow->node;
    if (struct vtrd_dev *dev = node->devices[port]) {
        // The flow is marked as active only when a packet really goes out to a device.
        vtrd_table_touch_flow(node->ctl->table, flow);
        LOG_TRACE_STA(LOG_MOD_VANTRELD, flow->mib.vtrClientMAC,
                      "Device %s encap %s transmit %u bytes", dev->mib.vtrDevIfName,
                      vantreld_encap_name(vtrd_dev_encap(dev)), unsigned(packet->length));
        vtrd_port_count_output(&dev->mib.vtrDevPort, packet->length);
        return dev->ops.transmit(dev, packet, flow, flow->txctx[port]);
    }
    if (!list_isempty(&node->drop_subscribers[port]))
        vtrd_ctl_notify_drop(node->ctl, flow, port, packet);
    return -1;
}
