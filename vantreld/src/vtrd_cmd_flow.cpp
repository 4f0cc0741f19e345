// Flow commands: Add-Flow (idempotent by node and client), Remove-, Tune-,
// Get-, Dump-Flow, and the multicast group memberships of a flow.
#include <cerrno>
#include <cstring>

#include "libcommon/log.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vtrd_cmd_util.h"

using namespace vtrd_cmd;

namespace
{

// Flows whose counters live in the WLAN driver or the XDP tables.
bool node_offloads(const struct vtrd_node *node)
{
    // A radio node counts as offloading whatever its port flags say; for other node types a single
    // port with either flag is enough.
    if (node->mib.vtrNodeType == VTRD_NODE_RADIO)
        return true;
    for (const struct vtrd_port &p : node->mib.vtrNodePort)
        if (p.vtrPortFlags & (VTRD_PORT_DRIVER_OFFLOAD | VTRD_PORT_XDP_OFFLOAD))
            return true;
    return false;
}

int reply_new_flow(struct vantreld_msg *m, const struct vtrd_flow *flow)
{
    // Overwrites the request, so callers work from their own copy of it.
    vantreld_msg_init(m, VANTRELD_MSG_NEW_FLOW);
    m->u.flow = flow->mib;
    return int(msg_len(sizeof(struct vtrd_flow_mib), 0, 0));
}

// Leaves every group; the flow's list empties as it goes.
void leave_all_groups(struct vtrd_flow *flow)
{
    // The head is read afresh on each pass, because leaving a group takes its entry off this list;
    // a saved next pointer could go stale. The loop ends only if every leave unlinks its entry.
    while (!list_isempty(&flow->groups)) {
        auto g = list_entry(flow->groups._next, struct vtrd_group, flow_link);
        vtrd_flow_leave_group(flow, g->mac);
    }
}

} // namespace

int vtrd_ctl_cmd_add_flow(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    const struct vtrd_flow_mib req = m->u.flow;
    struct vtrd_table *table = ctl->table;
    struct vtrd_node *node = vtrd_table_find_node(table, req.vtrFlowNode);
    if (!node)
        return fail(ENOENT);
    struct vtrd_flow_id id;
    // The flow ID is derived from the node and the client MAC, not taken from the request, which
    // is why a repeated Add finds the same flow.
    if (vantreld_flow_id_for_node(&id, &node->mib, req.vtrClientMAC, 0) < 0)
        return fail(EINVAL);
    struct vtrd_flow *flow = vtrd_table_find_flow(table, &id);
    // A flow found under this ID but on another node does not count as a match; a new one is
    // tried, and the lookup after it decides which of the two holds the ID.
    if (!flow || flow->node != node) {
        flow = node->ops.new_flow(node, node->mib.vtrNodeBSSID,
                                  vantreld_group_key(req.vtrClientMAC), &id);
        if (!flow)
            return -1;
        vtrd_flow_update_mtu(flow);
        // Another node's flow that keeps this ID wins; the new one goes.
        if (vtrd_table_find_flow(table, &id) != flow) {
            // Released directly, without touching the counts, as this command has not yet taken
            // its references.
            node->ops.release_flow(flow);
            return fail(EEXIST);
        }
    }
    if (node_offloads(node)) {
        // A repeated Add may find the flow already on the offload list, and linking it twice would
        // corrupt the list, so it is unlinked first and then moves to the tail.
        list_remove(&flow->offload_link);
        list_append(&ctl->offload_flows, &flow->offload_link);
    }
    // Runs for found flows as well as new ones, so a repeated Add also applies the request's
    // settings.
    vtrd_flow_tune(flow, &req);
    // Unlike a device, a flow gains one reference per Add: two Adds raise both counts by 2 and
    // need two Remove-Flows to undo.
    flow->_refcount++;
    flow->control_refs++;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s flow " VANTRELD_FLOW_ID_FMT,
        flow->control_refs < 2 ? "Created" : "Retained", VANTRELD_FLOW_ID_ARG(&id));
    return reply_new_flow(m, flow);
}

// Only the references Add-Flow took are dropped here: those of the node's
// chains stay with their owners, so a repeated Remove-Flow cannot free a
// flow that is still in use.
int vtrd_ctl_cmd_remove_flow(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_flow *flow = vtrd_table_find_flow(ctl->table, &m->u.flow_id);
    if (!flow)
        return fail(ENOENT);
    if (flow->control_refs == 0)
        return fail(EALREADY);
    // Tested before any count drops, so that a short buffer leaves the flow as it was.
    uint64_t len = msg_len(sizeof(struct vtrd_flow_mib), 0, 0);
    if (capacity < len)
        return int(len);
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s flow " VANTRELD_FLOW_ID_FMT,
        flow->control_refs < 2 ? "Deleted" : "Released", VANTRELD_FLOW_ID_ARG(id));
    // The request's flow ID is lost here, and the flow itself may go below, so its record is
    // copied in between.
    vantreld_msg_init(m, VANTRELD_MSG_DELETE_FLOW);
    m->u.flow = flow->mib;
    vtrd_flow_snapshot(flow);
    flow->control_refs--;
    ASSERT(flow->_refcount > 0);
    // With one Add and one chain reference, _refcount goes from 2 to 1 and control_refs from 1 to
    // 0: the flow lives on, and a further Remove-Flow gets EALREADY.
    if (--flow->_refcount == 0)
        flow->node->ops.release_flow(flow);
    return int(len);
}

int vtrd_ctl_cmd_tune_flow(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    const struct vtrd_flow_mib req = m->u.flow;
    struct vtrd_flow *flow = vtrd_table_find_flow(ctl->table, &req.vtrFlowId);
    if (!flow)
        return fail(ENOENT);
    vtrd_flow_tune(flow, &req);
    // Taken after the tuning, so the new values become the reference and listeners are not told of
    // them as a later change.
    vtrd_flow_snapshot(flow);
    const struct vtrd_flow_id *id = &flow->mib.vtrFlowId;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Tuned flow " VANTRELD_FLOW_ID_FMT, VANTRELD_FLOW_ID_ARG(id));
    return reply_new_flow(m, flow);
}

int vtrd_ctl_cmd_get_flow(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_flow *flow = vtrd_table_find_flow(ctl->table, &m->u.flow_id);
    if (!flow)
        return fail(ENOENT);
    // The 8 bytes are the count and the reserved word that precede the records, as in the flow
    // dump.
    uint64_t len = msg_len(8, 1, sizeof(struct vtrd_flow_mib));
    if (capacity < len)
        return int(len);
    // Comes after the size check: a call that only learns the length must not reset what listeners
    // are compared against.
    vtrd_flow_snapshot(flow);
    vantreld_msg_init(m, VANTRELD_MSG_FLOWS);
    m->u.flows.num_mibs = 1;
    m->u.flows.mibs[0] = flow->mib;
    return int(len);
}

int vtrd_ctl_cmd_get_groups(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_flow *flow = vtrd_table_find_flow(ctl->table, &m->u.flow_id);
    if (!flow)
        return fail(ENOENT);
    size_t n = 0;
    // The list keeps no count, so it is walked once to size the reply and again to fill it; three
    // groups add 18 bytes of MACs.
    list_for_each(l, &flow->groups) n++;
    uint64_t len = msg_len(sizeof(struct vantreld_macs), n, 6);
    if (capacity < len)
        return reply_result(len);
    vantreld_msg_init(m, VANTRELD_MSG_GROUPS);
    m->u.groups.count = uint32_t(n);
    uint8_t *out = body_at(m, offsetof(struct vantreld_macs, macs));
    list_for_each(l, &flow->groups)
    {
        memcpy(out, list_entry(l, struct vtrd_group, flow_link)->mac, 6);
        out += 6;
    }
    return reply_result(len);
}

int vtrd_ctl_cmd_tune_groups(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    const struct vantreld_tune_groups *req = &m->u.tune_groups;
    const uint8_t *macs = body_at(m, offsetof(struct vantreld_tune_groups, macs));
    // The count comes from the sender, so it is held against the buffer before any MAC is read; a
    // count of 3 needs 18 bytes after the fixed part.
    if (!request_holds(capacity, sizeof(struct vantreld_tune_groups), req->count, 6))
        return fail(EBADMSG);
    struct vtrd_flow *flow = vtrd_table_find_flow(ctl->table, &req->flow_id);
    if (!flow)
        return fail(ENOENT);
    enum : uint32_t { replace = 0, add = 1, remove = 2 };
    uint32_t op = m->status;
    // The result of each leave is ignored, so a MAC the flow has not joined does not fail the
    // command.
    if (op == remove) {
        for (uint32_t i = 0; i < req->count; i++)
            vtrd_flow_leave_group(flow, macs + 6 * i);
        return 0;
    }
    if (op != replace && op != add)
        return 0;
    // A replace with a count of 0 leaves every group and joins none, which clears the memberships.
    if (op == replace)
        leave_all_groups(flow);
    // Every MAC is tried; one that found no group record fails the command.
    int result = 0, err = 0;
    for (uint32_t i = 0; i < req->count; i++) {
        if (vtrd_flow_join_group(flow, macs + 6 * i) < 0) {
            result = -1;
            // Saved at once, since later joins may change errno. If the second of three MACs
            // fails, the first and third stay joined and the command reports the second's error.
            err = errno;
        }
    }
    return result < 0 ? fail(err ? err : ENOMEM) : 0;
}
