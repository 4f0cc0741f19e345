// The control server's request callback: checks a request, picks its handler
// by type and by the sender's privilege, and turns the result into the reply.
#include "vantreld/vtrd_control.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"

namespace
{

constexpr size_t READONLY_TYPES = 100;  // Get- and Dump- commands, any sender
constexpr size_t MODIFYING_TYPES = 101; // privileged senders; Install-URL (100) only here

// One entry per message type that has a handler.
constexpr std::array<vtrd_ctl_cmd, READONLY_TYPES> make_readonly_cmds()
{
    std::array<vtrd_ctl_cmd, READONLY_TYPES> t{};
    t[VANTRELD_MSG_GET_MEMPOOL] = vtrd_ctl_cmd_get_mempool;
    t[VANTRELD_MSG_DUMP_MEMPOOLS] = vtrd_ctl_cmd_dump_mempools;
    t[VANTRELD_MSG_GET_FABRIC] = vtrd_ctl_cmd_get_fabric;
    t[VANTRELD_MSG_GET_XSK] = vtrd_ctl_cmd_get_xsk;
    t[VANTRELD_MSG_DUMP_DEVICES] = vtrd_ctl_cmd_dump_devices;
    t[VANTRELD_MSG_DUMP_SOCKETS] = vtrd_ctl_cmd_dump_sockets;
    t[VANTRELD_MSG_DUMP_NODES] = vtrd_ctl_cmd_dump_nodes;
    t[VANTRELD_MSG_DUMP_FLOW] = vtrd_ctl_cmd_dump_flows;
    return t;
}

constexpr std::array<vtrd_ctl_cmd, MODIFYING_TYPES> make_modifying_cmds()
{
    std::array<vtrd_ctl_cmd, MODIFYING_TYPES> t{};
    return t;
}

constexpr auto readonly_cmds = make_readonly_cmds();
constexpr auto modifying_cmds = make_modifying_cmds();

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
    if (time_ms_diff(now, ctl->sync_ms) <= 100)
        return;
    list_for_each_safe(pos, &ctl->offload_flows)
    {
        struct vtrd_flow *flow = list_entry(pos, struct vtrd_flow, offload_link);
        if (flow->node->ops.sync_flow)
            flow->node->ops.sync_flow(flow);
        if (vtrd_flow_has_listeners(flow) && newflow_due(flow))
            vtrd_ctl_notify_flow(ctl, flow);
    }
    ctl->sync_ms = now;
}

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
    if (length < vantreld_msg_size(msg, length)) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Discarding short control command %zu bytes",
                    length);
        return status_reply(msg, EBADMSG);
    }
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
        int status = errno ? errno : EINVAL;
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Control command %s failed: %s",
                    vantreld_msg_name(type), strerror(status));
        return status_reply(msg, status);
    }
    if (rc == 0)
        return status_reply(msg, 0);
    return rc;
}
