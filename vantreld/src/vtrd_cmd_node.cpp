// Node commands: Add-Node (idempotent by identity), Remove-, Get-, Dump-Node
// and Get-Chain.
#include <cerrno>
#include <cstring>

#include "libcommon/log.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_breakout.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_filter.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_null.h"
#include "vantreld/vtrd_pmtu.h"
#include "vantreld/vtrd_policer.h"
#include "vantreld/vtrd_radio_node.h"
#include "vantreld/vtrd_route.h"
#include "vantreld/vtrd_service.h"
#include "vantreld/vtrd_shaper.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_tunnel.h"
#include "vtrd_cmd_util.h"

using namespace vtrd_cmd;

namespace
{

// Creates, shares, releases and reports nodes on behalf of control requests. An add is first
// matched against the existing nodes by identity; only when none matches does the type word pick a
// constructor from a table, after which node_setup fills in the ports and indexes the node.
// However many adds hit a node, together they hold one reference on it, counted in control_refs,
// and the last remove gives it back. The reply is written over the request in the same buffer, so
// a handler must finish reading the request before it starts the reply. A result larger than the
// capacity is the length the reply would need.
struct vtrd_node *create_null(struct vtrd_ctl *ctl, const struct vtrd_node_mib *,
                              const struct vantreld_link *, size_t)
{
    return vtrd_null_create(ctl);
}

struct vtrd_node *create_radio(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                               const struct vantreld_link *, size_t)
{
    return vtrd_radio_create(ctl, mib->vtrNodeParam2);
}

struct vtrd_node *create_service(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                                 const struct vantreld_link *, size_t)
{
    return vtrd_service_node_create(ctl, mib->vtrNodeBSSID, mib->vtrNodeParam2);
}

struct vtrd_node *create_station(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                                 const struct vantreld_link *, size_t)
{
    return vtrd_station_node_create(ctl, mib->vtrNodeBSSID, mib->vtrNodeParam2);
}

struct vtrd_node *create_policer(struct vtrd_ctl *ctl, const struct vtrd_node_mib *,
                                 const struct vantreld_link *, size_t)
{
    return vtrd_policer_create(ctl);
}

struct vtrd_node *create_shaper(struct vtrd_ctl *ctl, const struct vtrd_node_mib *,
                                const struct vantreld_link *, size_t)
{
    return vtrd_shaper_create(ctl);
}

// The peer is handed over as a pointer into the request buffer, which the New-Node reply
// overwrites later, so it is good only for the duration of the call. The same holds for the other
// constructors that take a peer.
struct vtrd_node *create_tunnel(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                                const struct vantreld_link *, size_t)
{
    return vtrd_tunnel_create(ctl, &mib->vtrNodePeer);
}

struct vtrd_node *create_geneve(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                                const struct vantreld_link *, size_t)
{
    return vtrd_geneve_create(ctl, &mib->vtrNodePeer, mib->vtrNodeTypeWord);
}

struct vtrd_node *create_vxlan(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                               const struct vantreld_link *, size_t)
{
    return vtrd_vxlan_create(ctl, &mib->vtrNodePeer, mib->vtrNodeTypeWord);
}

struct vtrd_node *create_gre(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                             const struct vantreld_link *, size_t)
{
    return vtrd_gre_create(ctl, &mib->vtrNodePeer);
}

struct vtrd_node *create_pmtu(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                              const struct vantreld_link *, size_t)
{
    return vtrd_pmtu_create(ctl, &mib->vtrNodePeer);
}

struct vtrd_node *create_filter(struct vtrd_ctl *ctl, const struct vtrd_node_mib *,
                                const struct vantreld_link *, size_t)
{
    return vtrd_filter_create(ctl);
}

struct vtrd_node *create_breakout(struct vtrd_ctl *ctl, const struct vtrd_node_mib *,
                                  const struct vantreld_link *, size_t)
{
    return vtrd_breakout_create(ctl);
}

const char *node_type_name(const struct vtrd_node *node)
{
    return vantreld_node_type_name(node->mib.vtrNodeType);
}

// Ports and identity of a node just built; on failure the node is gone.
int node_setup(struct vtrd_ctl *ctl, struct vtrd_node *node, const struct vtrd_node_mib *req)
{
    vtrd_node_set_promisc(node, req);
    // Part of the identity that no type reads: kept so that an equal
    // request finds this node.
    node->mib.vtrNodeParam1 = req->vtrNodeParam1;
    // A device id of 0 leaves its port empty, and the ports need not be filled from the front: ids
    // 7, 0, 9, 0 attach device 7 to port 0 and device 9 to port 2.
    for (unsigned port = 0; port < 4; port++) {
        uint32_t id = req->vtrNodeDevice[port];
        if (id == 0)
            continue;
        struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, id);
        if (!dev) {
            vtrd_node_release(node);
            return fail(ENODEV);
        }
        if (vtrd_node_attach(node, port, dev, 0) < 0) {
            // The error is saved first because the release may overwrite errno.
            int err = errno;
            vtrd_node_release(node);
            return fail(err);
        }
    }
    // Indexing comes last, when ports and identity are in place, so that a later Add-Node compares
    // its request with finished values.
    if (vtrd_table_index_node(ctl->table, node) < 0) {
        int err = errno;
        vtrd_node_release(node);
        return fail(err);
    }
    return 0;
}

} // namespace

// The node types register here as they are built into the daemon.
vtrd_node_create_fn vtrd_node_constructors[VTRD_NODE_TYPES] = {
    create_null,    // 0
    create_radio,   // 1
    create_service, // 2
    create_station, // 3
    create_policer, // 4
    create_shaper,  // 5
    create_tunnel,  // 6
    create_geneve,  // 7
    create_vxlan,   // 8
    create_gre,     // 9
    create_pmtu,       // 10
    create_filter,     // 11
    create_breakout,   // 12
    vtrd_route_create, // 13
};

// Finds or builds the node for the requested identity and replies with its record. The same
// request sent twice yields one node with control_refs at 2, and needs two removes to undo.
int vtrd_ctl_cmd_add_node(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    const struct vantreld_add_node *req = &m->u.add_node;
    uint32_t count = req->num_links;
    // The link count comes from the sender, so it is checked before the links are read. The check
    // also proves room for the node record inside the request, which is why the shorter New-Node
    // reply needs no capacity test of its own.
    if (!request_holds(capacity, sizeof(struct vantreld_add_node), count,
                       sizeof(struct vantreld_link)))
        return fail(EBADMSG);
    struct vtrd_node *node =
        vtrd_table_find_node_by_identity(ctl->table, &req->mib, req->links, count);
    if (node) {
        // Flows can keep a node alive after its last control reference went. Such a node goes from
        // 0 to 1 here and takes a real reference again; from 1 to 2 only the counter moves.
        if (++node->control_refs == 1)
            vtrd_node_hold(node);
    } else {
        unsigned type = req->mib.vtrNodeType;
        // The type indexes the constructor table directly, so the range test must come before the
        // lookup. A null entry is a known type number without a constructor and gets a different
        // error.
        if (type >= VTRD_NODE_TYPES)
            return fail(EINVAL);
        vtrd_node_create_fn create = vtrd_node_constructors[type];
        if (!create)
            return fail(EOPNOTSUPP);
        node = create(ctl, &req->mib, req->links, count);
        if (!node)
            return -1;
        // On failure node_setup has already released the node and set errno, so nothing is left to
        // undo here.
        if (node_setup(ctl, node, &req->mib) < 0)
            return -1;
        // The reference the node came with is the control reference.
        node->control_refs = 1;
    }
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s node %zu type %s",
        node->control_refs < 2 ? "Created" : "Retained", size_t(node->mib.vtrNodeId),
        node_type_name(node));
    uint64_t len = msg_len(sizeof(struct vtrd_node_mib), 0, 0);
    // From here on req points at overwritten bytes; the reply is filled from the node alone.
    vantreld_msg_init(m, VANTRELD_MSG_NEW_NODE);
    m->u.node = node->mib;
    return int(len);
}

int vtrd_ctl_cmd_remove_node(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_node *node = vtrd_table_find_node(ctl->table, m->u.id);
    if (!node)
        return fail(ENOENT);
    // The node can still be found while its flows hold it. Without this test a surplus remove
    // would take the count below zero instead of reporting that control has already let go.
    if (node->control_refs == 0)
        return fail(EALREADY);
    uint64_t len = msg_len(sizeof(struct vtrd_node_mib), 0, 0);
    // Tested before the count is touched, so a reply that does not fit leaves the node as it was
    // and the command can be repeated.
    if (capacity < len)
        return int(len);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s node %zu type %s",
        node->control_refs < 2 ? "Deleted" : "Released", size_t(node->mib.vtrNodeId),
        node_type_name(node));
    vantreld_msg_init(m, VANTRELD_MSG_DELETE_NODE);
    // The record is copied before the release below, which may free the node.
    m->u.node = node->mib;
    // The flows of the node keep it until the last of them goes.
    if (--node->control_refs == 0)
        vtrd_node_release(node);
    return int(len);
}

int vtrd_ctl_cmd_get_node(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_node *node = vtrd_table_find_node(ctl->table, m->u.id);
    if (!node)
        return fail(ENOENT);
    return one_record_reply(m, capacity, VANTRELD_MSG_NODES, &m->u.nodes, node->mib);
}

// Replies with the links of a node whose type keeps a chain. Other types lack the control
// operations or the chain_links entry and fail with EOPNOTSUPP.
int vtrd_ctl_cmd_get_chain(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_node *node = vtrd_table_find_node(ctl->table, m->u.id);
    if (!node)
        return fail(ENOENT);
    const struct vtrd_node_ctl_ops *cops = node->ops.ctl_ops;
    if (!cops || !cops->chain_links)
        return fail(EOPNOTSUPP);
    // Called without an array, the operation only tells the number of links, which sizes the
    // reply; the second call below fills them in.
    int n = cops->chain_links(node, nullptr, 0);
    if (n < 0)
        return -1;
    uint64_t len =
        msg_len(sizeof(struct vantreld_chain), uint64_t(n), sizeof(struct vantreld_link));
    if (capacity < len)
        return reply_result(len);
    vantreld_msg_init(m, VANTRELD_MSG_CHAIN);
    m->u.chain.num_links = uint32_t(n);
    if (n > 0 && cops->chain_links(node, m->u.chain.links, size_t(n)) < 0)
        return -1;
    return reply_result(len);
}
