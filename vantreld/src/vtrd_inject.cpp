// Packet injection: a privileged client puts a packet into the data plane as
// received by a device, for a device to send, or at a node port of a flow.
#include "vantreld/vtrd_inject.h"

#include <cstring>

#include "lib80211/dot11_util.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_tag.h"

// Works out from the first four bytes how many header bytes a packet must have. The result is 0
// for an encapsulation not handled here or for too little data, and -1 for an IP version other
// than 4 or 6.
int vtrd_inject_hdrlen(unsigned encap, const uint8_t *data, size_t length)
{
    if (length < 4)
        return 0;
    switch (encap) {
    case VTRD_ENCAP_DOT11:
        return (int)ieee80211_hdrlen((uint16_t)(data[0] | data[1] << 8));
    case VTRD_ENCAP_RADIOTAP:
        // Radiotap carries its own length, little-endian, in bytes 2 and 3: 0x18 0x00 gives 24.
        return data[2] | data[3] << 8;
    case VTRD_ENCAP_ETHER:
        return 14;
    case VTRD_ENCAP_IP:
        switch (data[0] >> 4) {
        case 4: {
            // The low four bits count 32-bit words: a first byte of 0x45 gives 20, and with the 8
            // bytes required after the IP header the result is 28. A count below 5 is raised to
            // the minimum header of 20.
            int ihl = (data[0] & 15) * 4;
            return (ihl < 20 ? 20 : ihl) + 8;
        }
        case 6:
            return 40 + 8;
        default:
            return -1;
        }
    default:
        return 0;
    }
}

namespace
{

// Device traces follow the trace switch alone: injections carry no client address.
bool device_trace_enabled()
{
    // A target of all zeros counts as no target set. `log_sink` is tested here because
    // inject_device calls it directly.
    static const uint8_t zero[6] = {};
    return log_config.level >= LOG_TRACE && memcmp(log_config.target, zero, 6) != 0 &&
           log_sink != nullptr && (log_config.modules & LOG_MOD_VANTRELD) != 0;
}

// An unknown device, or one with another encapsulation, gets nothing. The caller worked out the
// header length for `encap`, so it would not fit a device that uses a different one.
void inject_device(struct vtrd_ctl *ctl, uint32_t type, uint32_t id, unsigned encap,
                   struct packet *packet)
{
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, id);
    if (!dev || vtrd_dev_encap(dev) != encap)
        return;
    unsigned length = packet->length;
    bool receive = type == VANTRELD_MSG_RECEIVE;
    if (device_trace_enabled())
        log_sink(LOG_TRACE, __FILE__, __LINE__, "Device %s encap %s %s %u bytes",
                 dev->mib.vtrDevIfName, vantreld_encap_name(encap),
                 receive ? "receive" : "transmit", length);
    if (receive) {
        vtrd_port_count_input(&dev->mib.vtrDevPort, length);
        dev->ops.receive(dev, packet, nullptr);
    } else {
        vtrd_port_count_output(&dev->mib.vtrDevPort, length);
        dev->ops.transmit(dev, packet, nullptr, nullptr);
    }
}

// The flow id may name any member of a chain; `node_id` then picks the member that belongs to the
// wanted node. `ev->port` is used as an index here, which relies on the caller having refused
// values above 3.
void inject_flow(struct vtrd_ctl *ctl, uint32_t type, const struct vantreld_flow_event *ev,
                 struct packet *packet)
{
    struct vtrd_flow_id id;
    memcpy(&id, &ev->flow_id, sizeof(id));
    struct vtrd_flow *flow = vtrd_table_find_flow(ctl->table, &id);
    if (flow)
        flow = vtrd_flow_chain_find(flow, ev->node_id);
    if (!flow || vtrd_port_encap(flow->mib.vtrFlowPort[ev->port].vtrPortFlags) != ev->encap)
        return;
    VTRD_TAG(packet)->stage = 0;
    if (type == VANTRELD_MSG_INPUT)
        vtrd_flow_input(flow, ev->port, packet);
    else
        vtrd_flow_output(flow, ev->port, packet);
}

} // namespace

// A datagram is a message header followed directly by the raw packet. Once the packet is made,
// this function owns it and releases it on every path; inject_device and inject_flow only borrow
// it.
void vtrd_ctl_handle_receive(void *user, const void *buf, size_t length)
{
    auto ctl = static_cast<struct vtrd_ctl *>(user);
    size_t size = vantreld_msg_size(buf, length);
    if (length < size) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Discarding short control command %zu bytes",
                    length);
        return;
    }
    // The header is copied out: the datagram buffer need not be aligned for it.
    struct vantreld_msg msg;
    memcpy(&msg, buf, size < sizeof(msg) ? size : sizeof(msg));
    const uint8_t *bytes = static_cast<const uint8_t *>(buf) + size;
    size_t plen = length - size;
    // Four bytes are the least that vtrd_inject_hdrlen can judge, and as many are read into `head`
    // below.
    if (plen < 4) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Dropping short injected packet %u bytes",
                    (unsigned)plen);
        return;
    }
    struct packet *packet = packet_from_buffer(ctl->pool, bytes, plen);
    if (!packet) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Out of buffer space");
        return;
    }
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG3, "Executing control command %s for packet of %u bytes",
        vantreld_msg_name(msg.type), (unsigned)plen);

    unsigned port, encap, priority;
    switch (msg.type) {
    case VANTRELD_MSG_RECEIVE:
    case VANTRELD_MSG_TRANSMIT:
        // Device messages name no node port, and 0 passes the range check they share with flow
        // messages.
        port = 0;
        encap = msg.u.device_event.encap;
        priority = msg.u.device_event.priority;
        break;
    case VANTRELD_MSG_INPUT:
    case VANTRELD_MSG_OUTPUT:
        port = msg.u.flow_event.port;
        encap = msg.u.flow_event.encap;
        priority = msg.u.flow_event.priority;
        break;
    default:
        packet_release(packet);
        return;
    }

    uint8_t head[4];
    packet_read(packet, 0, sizeof(head), head);
    int hdrlen = vtrd_inject_hdrlen(encap, head, plen);
    if (hdrlen < 0) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Invalid IP header on injected packet");
        packet_release(packet);
        return;
    }
    // The packet must hold its whole header: a bare 20-byte IPv4 header is refused, because at
    // least 28 bytes are needed.
    if (hdrlen == 0 || port > 3 || plen < (size_t)hdrlen) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Invalid injected packet");
        packet_release(packet);
        return;
    }

    VTRD_TAG(packet)->hdrlen = (uint16_t)hdrlen;
    // Three bits of priority become the class selector with the same number: 5 gives DSCP 40, and
    // so does 13, since 13 & 7 is 5. The VLAN call below sets the same priority and keeps the VLAN
    // id.
    packet->dscp = (uint8_t)((priority & 7) * 8);
    packet_set_vlan(packet, packet_vlan_id(packet), priority & 7);

    if (msg.type == VANTRELD_MSG_RECEIVE || msg.type == VANTRELD_MSG_TRANSMIT)
        inject_device(ctl, msg.type, msg.u.device_event.device_id, encap, packet);
    else
        inject_flow(ctl, msg.type, &msg.u.flow_event, packet);
    packet_release(packet);
}
