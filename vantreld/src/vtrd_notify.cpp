/*
 * Tells clients of the control socket what happens in the daemon. A subscription request is
 * resolved to one list, held by the daemon, a device or a node, and the client joins it. Later
 * events build a message and walk the matching list. Packet events go to one list, with the
 * message placed directly before the packet's bytes; the other events go to the object's list and
 * then to the daemon-wide one.
 */
#include "vantreld/vtrd_notify.h"

#include <cerrno>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libusock/userver.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"

namespace
{

// Sending failures are the server's; they never stop a walk over a list.
void send_list(struct vtrd_ctl *ctl, struct list *list, const void *msg, size_t length)
{
    list_for_each(n, list) userver_notify(ctl->server, n, msg, length);
}

// The byte-wise writers put the body at this offset and the others reach it through `msg->u`; both
// have to mean the same place.
constexpr size_t hdrlen = VANTRELD_MSG_HDRLEN;

// `mib` in a message of `type` to the object's own subscribers, then to the
// daemon-wide ones.
template <typename Mib>
void send_mib(struct vtrd_ctl *ctl, uint32_t type, const Mib &mib, struct list *own,
              struct list *all)
{
    alignas(8) uint8_t buf[hdrlen + sizeof(Mib)];
    struct vantreld_msg *msg = vantreld_msg_init(buf, type);
    memcpy(&msg->u, &mib, sizeof(Mib));
    send_list(ctl, own, buf, sizeof(buf));
    send_list(ctl, all, buf, sizeof(buf));
}

// Packet messages sit wherever the packet's data begins, so they are
// written byte-wise, without the aligned message record.
void init_unaligned(uint8_t *buf, uint32_t type, size_t msglen)
{
    // Clearing header and body first keeps old headroom or scratch contents out of the fields and
    // padding that are not written later.
    memset(buf, 0, msglen);
    memcpy(buf, &type, 4);
}

// The header and body go just in front of the packet's bytes, so that one
// datagram carries both: into the headroom of a single fragment, or into the
// scratch buffer together with a copy of a chain.  Returns the message, or
// null after logging why it cannot be built.
uint8_t *packet_message(struct vtrd_ctl *ctl, struct packet *packet, size_t msglen)
{
    if (!packet_is_chain(packet)) {
        size_t room = packet_headroom(packet);
        if (room < msglen) {
            LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Insufficient headroom %zu bytes", room);
            return nullptr;
        }
        // Only the headroom is overwritten. The packet's data pointer and length stay as they are,
        // so the caller can go on using the packet afterwards.
        return packet->data - msglen;
    }
    // Each chained packet reuses the buffer from its start, so a returned message is valid only
    // until the next one is built.
    ctl->scratch.count = 0;
    if (array_reserve(&ctl->scratch, msglen + packet->length) < 0) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Out of buffer space");
        return nullptr;
    }
    auto buf = static_cast<uint8_t *>(array_elem(&ctl->scratch, 0));
    packet_read(packet, 0, packet->length, buf + msglen);
    return buf;
}

// The order is fixed: find the place, clear it, then write the event. The length sent covers both
// parts, so a 100-byte packet goes out as `msglen` + 100 bytes.
void notify_flow_packet(struct vtrd_ctl *ctl, uint32_t type, struct list *list,
                        struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    size_t msglen = hdrlen + sizeof(struct vantreld_flow_event);
    uint8_t *buf = packet_message(ctl, packet, msglen);
    if (!buf)
        return;
    init_unaligned(buf, type, msglen);
    struct vantreld_flow_event ev = {};
    ev.node_id = flow->node->mib.vtrNodeId;
    ev.flow_id = flow->mib.vtrFlowId;
    ev.port = uint8_t(port);
    ev.encap = uint8_t(vtrd_node_port_encap(flow->node, port));
    ev.priority = uint8_t(packet_priority(packet));
    memcpy(buf + hdrlen, &ev, sizeof(ev));
    send_list(ctl, list, buf, msglen + packet->length);
}

} // namespace

// Returns 0 once the subscriber is linked, -1 on refusal. Linking comes after all checks, so a
// refused request leaves the lists untouched.
int vtrd_ctl_handle_subscribe(void *user, struct list *subscriber, const void *data, size_t length,
                              int privileged)
{
    auto ctl = static_cast<struct vtrd_ctl *>(user);
    // The size must match exactly; a longer request is refused as well.
    if (length != sizeof(struct vantreld_subscription)) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Discarding short control command %zu bytes",
                    length);
        return -1;
    }
    struct vantreld_subscription sub;
    memcpy(&sub, data, sizeof(sub));
    // The permission test below relies on numbering: every value up to VANTRELD_EVENT_DIVERT
    // counts as a packet event, so a new packet event must not be numbered after it.
    unsigned event = sub.event;
    struct list *list = nullptr;
    // Packet events carry client traffic, key handshakes and the controller's
    // datagrams: only the daemon's own user or group may receive them.
    if (!privileged && event <= VANTRELD_EVENT_DIVERT) {
        errno = EPERM;
        return -1;
    }

    // Id 0 means daemon-wide. Packet events have no such list and are refused, and the port is not
    // looked at.
    if (sub.id == 0) {
        switch (event) {
        case VANTRELD_EVENT_UPDATE:
            list = &ctl->update_subscribers;
            break;
        case VANTRELD_EVENT_DELETE:
            list = &ctl->delete_subscribers;
            break;
        case VANTRELD_EVENT_PRIVATE:
            list = &ctl->private_subscribers;
            break;
        default:
            return -1;
        }
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG2, "Subscribe %s global", vantreld_event_name(event));
        list_append(list, subscriber);
        return 0;
    }

    const char *kind;
    size_t id;
    // The flag together with a nonzero rest names a device: flag | 5 looks up device 5. The flag
    // alone goes to the node lookup as it stands.
    if ((sub.id & VTRD_SUBSCRIBE_DEVICE) && (sub.id & ~VTRD_SUBSCRIBE_DEVICE)) {
        struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, sub.id & ~VTRD_SUBSCRIBE_DEVICE);
        if (!dev || sub.port != 0)
            return -1;
        switch (event) {
        case VANTRELD_EVENT_DIVERT:
            list = &dev->divert_subscribers;
            break;
        case VANTRELD_EVENT_DELETE:
            list = &dev->delete_subscribers;
            break;
        case VANTRELD_EVENT_PRIVATE:
            list = &dev->private_subscribers;
            break;
        default:
            return -1;
        }
        kind = "device";
        id = dev->mib.vtrDevId;
    } else {
        struct vtrd_node *node = vtrd_table_find_node(ctl->table, sub.id);
        // The range test must come first, because the port indexes the per-port lists below. It
        // applies to update, delete and private events too, although their lists have no port: the
        // port sent with them must still have an encapsulation.
        if (!node || sub.port > 3 || vtrd_node_port_encap(node, sub.port) == VTRD_ENCAP_NONE)
            return -1;
        switch (event) {
        case VANTRELD_EVENT_INPUT:
            list = &node->input_subscribers[sub.port];
            break;
        case VANTRELD_EVENT_OUTPUT:
            list = &node->output_subscribers[sub.port];
            break;
        case VANTRELD_EVENT_DROP:
            list = &node->drop_subscribers[sub.port];
            break;
        case VANTRELD_EVENT_UPDATE:
            list = &node->update_subscribers;
            break;
        case VANTRELD_EVENT_DELETE:
            list = &node->delete_subscribers;
            break;
        case VANTRELD_EVENT_PRIVATE:
            list = &node->private_subscribers;
            break;
        default:
            return -1;
        }
        kind = "node";
        id = node->mib.vtrNodeId;
    }
    list_append(list, subscriber);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG2, "Subscribe %s %s %zu port %u", vantreld_event_name(event),
        kind, id, unsigned(sub.port));
    return 0;
}

// `port` indexes the list array unchecked, here and in the output and drop variants, so callers
// must pass a port from 0 to 3.
void vtrd_ctl_notify_input(struct vtrd_ctl *ctl, struct vtrd_flow *flow, unsigned port,
                           struct packet *packet)
{
    notify_flow_packet(ctl, VANTRELD_MSG_INPUT, &flow->node->input_subscribers[port], flow, port,
                       packet);
}

void vtrd_ctl_notify_output(struct vtrd_ctl *ctl, struct vtrd_flow *flow, unsigned port,
                            struct packet *packet)
{
    notify_flow_packet(ctl, VANTRELD_MSG_OUTPUT, &flow->node->output_subscribers[port], flow, port,
                       packet);
}

void vtrd_ctl_notify_drop(struct vtrd_ctl *ctl, struct vtrd_flow *flow, unsigned port,
                          struct packet *packet)
{
    notify_flow_packet(ctl, VANTRELD_MSG_DROP, &flow->node->drop_subscribers[port], flow, port,
                       packet);
}

void vtrd_ctl_notify_divert(struct vtrd_ctl *ctl, struct vtrd_dev *dev, struct packet *packet)
{
    size_t msglen = hdrlen + sizeof(struct vantreld_device_event);
    uint8_t *buf = packet_message(ctl, packet, msglen);
    if (!buf)
        return;
    init_unaligned(buf, VANTRELD_MSG_DIVERT, msglen);
    struct vantreld_device_event ev = {};
    ev.device_id = dev->mib.vtrDevId;
    ev.encap = uint8_t(vtrd_dev_encap(dev));
    ev.priority = uint8_t(packet_priority(packet));
    memcpy(buf + hdrlen, &ev, sizeof(ev));
    send_list(ctl, &dev->divert_subscribers, buf, msglen + packet->length);
}

// Refreshes this flow and all it reaches through `prev`, but announces only the last one reached.
// For C whose `prev` is B, whose `prev` is A, all three are snapshotted and A's mib goes to the
// subscribers of C's node, which is why `node` is fetched before the walk.
void vtrd_ctl_notify_flow(struct vtrd_ctl *ctl, struct vtrd_flow *flow)
{
    struct vtrd_node *node = flow->node;
    vtrd_flow_snapshot(flow);
    while (flow->prev) {
        flow = flow->prev;
        vtrd_flow_snapshot(flow);
    }
    send_mib(ctl, VANTRELD_MSG_NEW_FLOW, flow->mib, &node->update_subscribers,
             &ctl->update_subscribers);
}

// A null `ctl` makes the delete notifications do nothing. The object's mib and lists are read
// here, so the call must come before they are freed.
void vtrd_ctl_notify_delete_device(struct vtrd_ctl *ctl, struct vtrd_dev *dev)
{
    if (!ctl)
        return;
    send_mib(ctl, VANTRELD_MSG_DELETE_DEVICE, dev->mib, &dev->delete_subscribers,
             &ctl->delete_subscribers);
}

void vtrd_ctl_notify_delete_node(struct vtrd_ctl *ctl, struct vtrd_node *node)
{
    if (!ctl)
        return;
    send_mib(ctl, VANTRELD_MSG_DELETE_NODE, node->mib, &node->delete_subscribers,
             &ctl->delete_subscribers);
}

// The lists come from the `node` argument; `flow->node` is not consulted.
void vtrd_ctl_notify_delete_flow(struct vtrd_ctl *ctl, struct vtrd_node *node,
                                 struct vtrd_flow *flow)
{
    if (!ctl)
        return;
    send_mib(ctl, VANTRELD_MSG_DELETE_FLOW, flow->mib, &node->delete_subscribers,
             &ctl->delete_subscribers);
}

void vtrd_ctl_notify_channel_switch(struct vtrd_ctl *ctl, struct vtrd_dev *dev)
{
    alignas(8) uint8_t buf[hdrlen + 4];
    struct vantreld_msg *msg = vantreld_msg_init(buf, VANTRELD_MSG_CHANNEL_SWITCH);
    memcpy(&msg->u, &dev->mib.vtrDevId, 4);
    send_list(ctl, &dev->private_subscribers, buf, sizeof(buf));
    send_list(ctl, &ctl->private_subscribers, buf, sizeof(buf));
}

// Sends one message for each flow from `flow` back along `prev`, each to its own node's
// subscribers and then to the daemon-wide ones. A null flow sends nothing.
void vtrd_ctl_notify_private(struct vtrd_ctl *ctl, struct vtrd_flow *flow, uint32_t type,
                             uint16_t argument)
{
    alignas(8) uint8_t buf[hdrlen + sizeof(struct vantreld_private_reason)];
    struct vantreld_msg *msg = vantreld_msg_init(buf, type);
    // Written once, before the loop: the event copied over the start of the body in each round
    // must not reach past its first 16 bytes, or the argument would be lost.
    memcpy(reinterpret_cast<uint8_t *>(&msg->u) + 16, &argument, 2);
    // Only the disassociation message includes the argument: 26 is 24 plus its 2 bytes. Other
    // types stop just before it.
    size_t length = type == VANTRELD_MSG_DISASSOCIATED ? 26 : 24;
    for (; flow; flow = flow->prev) {
        struct vantreld_private_event ev = {};
        ev.node_id = flow->mib.vtrFlowNode;
        ev.flow_id = flow->mib.vtrFlowId;
        memcpy(&msg->u, &ev, sizeof(ev));
        send_list(ctl, &flow->node->private_subscribers, buf, length);
        send_list(ctl, &ctl->private_subscribers, buf, length);
    }
}

// The 0 is stored in the buffer but never sent, since the length for this type ends before the
// argument.
void vtrd_ctl_notify_associated(struct vtrd_ctl *ctl, struct vtrd_flow *flow)
{
    vtrd_ctl_notify_private(ctl, flow, VANTRELD_MSG_ASSOCIATED, 0);
}

void vtrd_ctl_notify_disassociated(struct vtrd_ctl *ctl, struct vtrd_flow *flow, uint16_t reason)
{
    vtrd_ctl_notify_private(ctl, flow, VANTRELD_MSG_DISASSOCIATED, reason);
}

void vtrd_ctl_notify_mic_failure(struct vtrd_ctl *ctl, struct vtrd_flow *flow)
{
    vtrd_ctl_notify_private(ctl, flow, VANTRELD_MSG_MIC_FAILURE, 0);
}

void vtrd_ctl_notify_quota_reached(struct vtrd_ctl *ctl, struct vtrd_flow *flow)
{
    vtrd_ctl_notify_private(ctl, flow, VANTRELD_MSG_QUOTA_REACHED, 0);
}
