// The control server's request callback: checks a request, picks its handler
// by type and by the sender's privilege, and turns the result into the reply.
#include "vantreld/vtrd_control.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"

namespace
{

// Carries a control request from the socket server to its handler and back. The length is checked
// against what the message claims, the type selects a handler from two tables built at compile
// time, and the handler writes its reply over the request. Counters of offloaded flows are
// refreshed in between, so handlers and listeners see recent values. A failure, or a success
// without a body, becomes a status message in the same buffer.
constexpr size_t READONLY_TYPES = 100;  // Get- and Dump- commands, any sender
// The size is the highest type plus one: type 100 needs 101 entries here, while it is already out
// of range for the read-only table.
constexpr size_t MODIFYING_TYPES = 101; // privileged senders; Install-URL (100) only here

// One entry per message type that has a handler.
constexpr std::array<vtrd_ctl_cmd, READONLY_TYPES> make_readonly_cmds()
{
    // Value-initialization leaves each slot that is not assigned below null, and find_cmd relies
    // on that to recognize a type without a handler.
    std::array<vtrd_ctl_cmd, READONLY_TYPES> t{};
    t[VANTRELD_MSG_GET_MEMPOOL] = vtrd_ctl_cmd_get_mempool;
    t[VANTRELD_MSG_DUMP_MEMPOOLS] = vtrd_ctl_cmd_dump_mempools;
    t[VANTRELD_MSG_GET_FABRIC] = vtrd_ctl_cmd_get_fabric;
    t[VANTRELD_MSG_GET_XSK] = vtrd_ctl_cmd_get_xsk;
    t[VANTRELD_MSG_DUMP_DEVICES] = vtrd_ctl_cmd_dump_devices;
    t[VANTRELD_MSG_DUMP_SOCKETS] = vtrd_ctl_cmd_dump_sockets;
    t[VANTRELD_MSG_DUMP_NODES] = vtrd_ctl_cmd_dump_nodes;
    t[VANTRELD_MSG_DUMP_FLOW] = vtrd_ctl_cmd_dump_flows;
    t[VANTRELD_MSG_GET_DEVICE] = vtrd_ctl_cmd_get_device;
    t[VANTRELD_MSG_GET_SOCKET] = vtrd_ctl_cmd_get_socket;
    t[VANTRELD_MSG_GET_INET] = vtrd_ctl_cmd_get_inet;
    t[VANTRELD_MSG_GET_NODE] = vtrd_ctl_cmd_get_node;
    t[VANTRELD_MSG_GET_CHAIN] = vtrd_ctl_cmd_get_chain;
    t[VANTRELD_MSG_GET_FLOW] = vtrd_ctl_cmd_get_flow;
    t[VANTRELD_MSG_GET_GROUPS] = vtrd_ctl_cmd_get_groups;
    t[VANTRELD_MSG_GET_PHY] = vtrd_ctl_cmd_get_phy;
    t[VANTRELD_MSG_GET_LMAC] = vtrd_ctl_cmd_get_lmac;
    t[VANTRELD_MSG_GET_TEMPLATE] = vtrd_ctl_cmd_get_template;
    t[VANTRELD_MSG_GET_HMAC] = vtrd_ctl_cmd_get_hmac;
    t[VANTRELD_MSG_GET_IPFW] = vtrd_ctl_cmd_get_ipfw;
    t[VANTRELD_MSG_GET_MACSET] = vtrd_ctl_cmd_get_macset;
    t[VANTRELD_MSG_GET_HOSTSET] = vtrd_ctl_cmd_get_hostset;
    t[VANTRELD_MSG_GET_TRACKING] = vtrd_ctl_cmd_get_tracking;
    t[VANTRELD_MSG_GET_TCPIP] = vtrd_ctl_cmd_get_tcpip;
    t[VANTRELD_MSG_GET_LSTA] = vtrd_ctl_cmd_get_lsta;
    t[VANTRELD_MSG_GET_HSTA] = vtrd_ctl_cmd_get_hsta;
    t[VANTRELD_MSG_GET_KEY_TSC] = vtrd_ctl_cmd_get_key_tsc;
    t[VANTRELD_MSG_GET_QUOTA] = vtrd_ctl_cmd_get_quota;
    t[VANTRELD_MSG_GET_ACL] = vtrd_ctl_cmd_get_acl;
    t[VANTRELD_MSG_GET_RULES] = vtrd_ctl_cmd_get_rules;
    t[VANTRELD_MSG_GET_URL] = vtrd_ctl_cmd_get_url;
    return t;
}

// A modifying type must be entered in this table alone: find_cmd looks into the read-only table
// first and without regard to privilege, so an entry there would open the command to any sender.
constexpr std::array<vtrd_ctl_cmd, MODIFYING_TYPES> make_modifying_cmds()
{
    std::array<vtrd_ctl_cmd, MODIFYING_TYPES> t{};
    t[VANTRELD_MSG_ADD_DEVICE] = vtrd_ctl_cmd_add_device;
    t[VANTRELD_MSG_REMOVE_DEVICE] = vtrd_ctl_cmd_remove_device;
    t[VANTRELD_MSG_TUNE_DEVICE] = vtrd_ctl_cmd_tune_device;
    t[VANTRELD_MSG_ADD_SOCKET] = vtrd_ctl_cmd_add_socket;
    t[VANTRELD_MSG_REMOVE_SOCKET] = vtrd_ctl_cmd_remove_socket;
    t[VANTRELD_MSG_ADD_NODE] = vtrd_ctl_cmd_add_node;
    t[VANTRELD_MSG_REMOVE_NODE] = vtrd_ctl_cmd_remove_node;
    t[VANTRELD_MSG_ADD_FLOW] = vtrd_ctl_cmd_add_flow;
    t[VANTRELD_MSG_REMOVE_FLOW] = vtrd_ctl_cmd_remove_flow;
    t[VANTRELD_MSG_TUNE_FLOW] = vtrd_ctl_cmd_tune_flow;
    t[VANTRELD_MSG_TUNE_GROUPS] = vtrd_ctl_cmd_tune_groups;
    t[VANTRELD_MSG_TUNE_INET] = vtrd_ctl_cmd_tune_inet;
    t[VANTRELD_MSG_TUNE_PHY] = vtrd_ctl_cmd_tune_phy;
    t[VANTRELD_MSG_TUNE_LMAC] = vtrd_ctl_cmd_tune_lmac;
    t[VANTRELD_MSG_TUNE_TEMPLATE] = vtrd_ctl_cmd_tune_template;
    t[VANTRELD_MSG_TUNE_HMAC] = vtrd_ctl_cmd_tune_hmac;
    t[VANTRELD_MSG_TUNE_IPFW] = vtrd_ctl_cmd_tune_ipfw;
    t[VANTRELD_MSG_TUNE_MACSET] = vtrd_ctl_cmd_tune_macset;
    t[VANTRELD_MSG_TUNE_HOSTSET] = vtrd_ctl_cmd_tune_hostset;
    t[VANTRELD_MSG_TUNE_LSTA] = vtrd_ctl_cmd_tune_lsta;
    t[VANTRELD_MSG_ASSOCIATE] = vtrd_ctl_cmd_associate;
    t[VANTRELD_MSG_DISASSOCIATE] = vtrd_ctl_cmd_disassociate;
    t[VANTRELD_MSG_INSTALL_KEY] = vtrd_ctl_cmd_install_key;
    t[VANTRELD_MSG_ACTIVATE_KEY] = vtrd_ctl_cmd_activate_key;
    t[VANTRELD_MSG_REMOVE_KEY] = vtrd_ctl_cmd_remove_key;
    t[VANTRELD_MSG_INSTALL_QUOTA] = vtrd_ctl_cmd_install_quota;
    t[VANTRELD_MSG_INSTALL_ACL] = vtrd_ctl_cmd_install_acl;
    t[VANTRELD_MSG_INSTALL_RULES] = vtrd_ctl_cmd_install_rules;
    t[VANTRELD_MSG_INSTALL_URL] = vtrd_ctl_cmd_install_url;
    return t;
}

// Evaluated by the compiler, so a message type beyond the end of its table stops the build instead
// of writing out of bounds.
constexpr auto readonly_cmds = make_readonly_cmds();
constexpr auto modifying_cmds = make_modifying_cmds();

// Returns the handler for a type, or null both for an unknown type and for one the sender may not
// use; the caller answers the two alike with EPERM. Type 100 finds Install-URL for a privileged
// sender and null for another.
vtrd_ctl_cmd find_cmd(uint32_t type, int privileged)
{
    if (type < READONLY_TYPES && readonly_cmds[type])
        return readonly_cmds[type];
    if (privileged && type < MODIFYING_TYPES)
        return modifying_cmds[type];
    return nullptr;
}

// New-Flow for an offloaded flow whose counters moved by more than 1/128
// since its last snapshot, at most once a second per flow.
bool newflow_due(const struct vtrd_flow *flow)
{
    // Input and output of four ports make eight counters, and the first one that has moved enough
    // settles the answer.
    for (unsigned port = 0; port < 4; port++) {
        const struct vtrd_port *p = &flow->mib.vtrFlowPort[port];
        if (vtrd_flow_newflow_due(flow, p->vtrInputOctets, flow->snap_input[port]) ||
            vtrd_flow_newflow_due(flow, p->vtrOutputOctets, flow->snap_output[port]))
            return true;
    }
    return false;
}

// Offloaded flows count in the kernel or the driver: fetch their counters
// now and then, so that requests and New-Flow listeners see them move.
void sync_offloaded_flows(struct vtrd_ctl *ctl)
{
    uint32_t now = time_now_ms();
    // Passes are more than 100 ms apart, however fast requests come in. After a pass at 5000 a
    // request at 5100 skips the work and one at 5101 does it. No timer drives this: without
    // requests there is no pass.
    if (time_ms_diff(now, ctl->sync_ms) <= 100)
        return;
    // The safe form of the loop has the next element in hand beforehand, so the current flow may
    // leave the list during its turn. It must not be freed by sync_flow, though, as it is used
    // again right after.
    list_for_each_safe(pos, &ctl->offload_flows)
    {
        struct vtrd_flow *flow = list_entry(pos, struct vtrd_flow, offload_link);
        // Not each node type provides sync_flow. The counters are fetched before newflow_due
        // compares them with the snapshots, otherwise a notification would lag one pass behind.
        if (flow->node->ops.sync_flow)
            flow->node->ops.sync_flow(flow);
        if (vtrd_flow_has_listeners(flow) && newflow_due(flow))
            vtrd_ctl_notify_flow(ctl, flow);
    }
    ctl->sync_ms = now;
}

// Overwrites the request with a status message, which is the header alone since the status word
// lies in it. A status of 0 means success, other values are errno codes.
int status_reply(void *msg, int status)
{
    struct vantreld_msg *reply = vantreld_msg_init(msg, VANTRELD_MSG_STATUS);
    reply->status = (uint32_t)status;
    return (int)vantreld_msg_size(reply, VANTRELD_MSG_HDRLEN);
}

} // namespace

int vtrd_ctl_handle_request(void *user, void *msg, size_t length, size_t capacity, int privileged)
{
    auto ctl = static_cast<struct vtrd_ctl *>(user);
    // The second argument keeps the measuring within the bytes received. A message that claims
    // more than arrived is answered with EBADMSG before a handler can read its tail.
    if (length < vantreld_msg_size(msg, length)) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Discarding short control command %zu bytes",
                    length);
        return status_reply(msg, EBADMSG);
    }
    // The type is copied out because the handler writes its reply over the message, while the
    // failure log below still has to name the command. The copy also needs no alignment of the
    // buffer.
    uint32_t type;
    memcpy(&type, msg, sizeof(type));

    vtrd_ctl_cmd cmd = find_cmd(type, privileged);
    if (!cmd) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Permission denied for control command %s",
                    vantreld_msg_name(type));
        return status_reply(msg, EPERM);
    }
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG2, "Executing control command %s", vantreld_msg_name(type));

    sync_offloaded_flows(ctl);
    // After the pass, so that a handler failing without errno reads as EINVAL.
    errno = 0;
    int rc = cmd(ctl, msg, capacity);
    if (rc < 0) {
        // Read into a local at once, before logging can change errno.
        int status = errno ? errno : EINVAL;
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Control command %s failed: %s",
                    vantreld_msg_name(type), strerror(status));
        return status_reply(msg, status);
    }
    // A handler without anything to report returns 0 and gets a plain success status. A positive
    // result is a reply length and is passed on unchanged, even if it exceeds the capacity.
    if (rc == 0)
        return status_reply(msg, 0);
    return rc;
}
