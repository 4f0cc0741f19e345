// The radiotap device's receive path: the monitor socket's read callback and
// the receive operation, which checks the radiotap header, strips the FCS,
// sorts out what no flow wants and hands the rest to the flows of the
// transmitting station (one copy per BSS for group-addressed frames).
#include <cerrno>
#include <cstring>

#include "lib80211/dot11_util.h"
#include "lib80211/radiotap.h"
#include "libcommon/log.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_radiotap.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_tag.h"

namespace
{

constexpr unsigned RX_BURST = 16; // one busy radio must not starve the other descriptors
constexpr size_t RADIOTAP_MIN_HEADER = 8;
constexpr uint32_t PRESENT_TSFT = 1u << 0;
constexpr uint32_t PRESENT_FLAGS = 1u << 1;
constexpr uint32_t PRESENT_TX_FLAGS = 1u << 15;
constexpr uint32_t PRESENT_EXT = 1u << 31;
constexpr unsigned FIELD_TX_FLAGS = 15;
constexpr uint8_t FLAG_FCS = 0x10;
constexpr uint8_t FLAG_BAD_FCS = 0x40;
constexpr uint16_t TX_FLAG_FAIL = 0x0001;
constexpr size_t FCS_LEN = 4;
constexpr size_t DOT11_ADDR2_END = 16; // frame control, duration, addresses 1 and 2

inline struct vtrd_radiotap *radiotap(struct vtrd_dev *dev)
{
    return reinterpret_cast<struct vtrd_radiotap *>(dev);
}

inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int discard_short(struct vtrd_dev *dev, const struct packet *packet)
{
    LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s: Discarding short Radiotap frame %u bytes",
                dev->mib.vtrDevIfName, unsigned(packet->length));
    return 0;
}

bool is_bssid(const struct vtrd_radiotap *rt, const uint8_t *addr)
{
    for (uint32_t i = 0; i < rt->num_bss; i++)
        if (memcmp(rt->bss[i], addr, 6) == 0)
            return true;
    return false;
}

// The port of `node` that has this device, or -1.
int device_port(const struct vtrd_node *node, const struct vtrd_dev *dev)
{
    for (int port = 0; port < 4; port++)
        if (node->devices[port] == dev)
            return port;
    return -1;
}

// True when the radio acknowledged the frame its TX-status report is about.
bool tx_acknowledged(const uint8_t *header, size_t hdrlen)
{
    struct radiotap_iter it;
    // The iterator starts on the first field.
    for (int r = radiotap_iter_init(&it, header, hdrlen); r == 0; r = radiotap_iter_next(&it)) {
        if (it.index != FIELD_TX_FLAGS)
            continue;
        if (it.size < 2)
            return false;
        uint16_t flags = uint16_t(it.field[0] | it.field[1] << 8);
        return !(flags & TX_FLAG_FAIL);
    }
    return false;
}

} // namespace

void vtrd_radiotap_recv_cb(void *arg, int fd)
{
    auto dev = static_cast<struct vtrd_dev *>(arg);
    struct vtrd_radiotap *rt = radiotap(dev);
    ASSERT(fd == rt->sock._sockfd);
    // What this wake-up sends leaves together when it ends.
    vtrd_tx_scope scope;
    vtrd_fdio_burst(&rt->fdio, RX_BURST);
    for (unsigned n = 0; n < RX_BURST; n++) {
        struct packet *packet = vtrd_fdio_recv(fd, &rt->fdio, nullptr, nullptr, nullptr);
        if (!packet) {
            // A datagram too large for the batch or empty is gone; the next may be fine.
            if (errno == EMSGSIZE || errno == 0)
                continue;
            break;
        }
        vtrd_sock_input(&rt->sock, packet);
        vtrd_dev_input(dev, packet, &rt->sock);
        packet_release(packet);
    }
}

int vtrd_radiotap_rxh_forward(struct vtrd_dev *dev, struct packet *packet, struct vtrd_sock *)
{
    struct vtrd_radiotap *rt = radiotap(dev);
    uint8_t *h = packet->data;
    size_t first = packet->_fragsize;
    if (first < RADIOTAP_MIN_HEADER)
        return discard_short(dev, packet);
    if (h[0] != 0) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1,
                    "%s: Discarding frame with unsupported Radiotap version %u",
                    dev->mib.vtrDevIfName, unsigned(h[0]));
        return 0;
    }
    size_t hdrlen = size_t(h[2] | h[3] << 8);
    VTRD_TAG(packet)->hdrlen = uint16_t(hdrlen);
    if (hdrlen < RADIOTAP_MIN_HEADER || hdrlen > first)
        return discard_short(dev, packet);

    // The Flags field follows the presence words and the 8-aligned TSFT; a
    // chain of presence words running past the header gives no position.
    uint32_t present = le32(h + 4);
    size_t pos = 4;
    for (uint32_t word = present; word & PRESENT_EXT; word = le32(h + pos)) {
        pos += 4;
        if (pos + 4 > hdrlen)
            return discard_short(dev, packet);
    }
    pos += 4;
    if (present & PRESENT_TSFT)
        pos = ((pos + 7) & ~size_t(7)) + 8;
    if ((present & PRESENT_FLAGS) && pos < hdrlen) {
        if (h[pos] & FLAG_BAD_FCS) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "%s: Discarding Radiotap frame %u bytes with bad FCS",
                dev->mib.vtrDevIfName, unsigned(packet->length));
            return 0;
        }
        if (h[pos] & FLAG_FCS) {
            if (packet->length < hdrlen + FCS_LEN)
                return discard_short(dev, packet);
            h[pos] &= uint8_t(~FLAG_FCS);
            // The FCS may straddle fragments: compact them first.
            packet_normalize(packet, -1, -1);
            if (packet_trim(packet, FCS_LEN) < 0)
                return discard_short(dev, packet);
            h = packet->data;
            first = packet->_fragsize;
        }
    }

    vtrd_classify_dot11(packet, hdrlen);

    // Every field read below lies in the first fragment, and only as far as
    // the frame type has it: an ACK or a CTS has no address 2.
    size_t avail = first - hdrlen;
    if (avail < 2)
        return 0;
    uint8_t *frame = h + hdrlen;
    uint16_t fc = uint16_t(frame[0] | frame[1] << 8);
    size_t need = ieee80211_hdrlen(fc);
    if (need < DOT11_ADDR2_END || avail < need || packet->length - hdrlen < need)
        return 0;
    unsigned type = ieee80211_fc_type(fc), subtype = ieee80211_fc_subtype(fc);
    bool tx_status = (present & PRESENT_TX_FLAGS) != 0;
    if (type == 2 && (subtype & 7) == 4) {
        // Null and QoS Null: a station's, or the radio's report on one we sent.
        if (!tx_status) {
            if (!is_bssid(rt, frame + 4))
                return 0;
        } else {
            ieee80211_reverse_hdr(reinterpret_cast<struct ieee80211_hdr *>(frame));
            if (!tx_acknowledged(h, hdrlen))
                return 0;
        }
    } else if (tx_status) {
        return 0;
    } else if (type == 0 && subtype == 8) {
        dot11_phy_recv(&rt->phy, frame, avail); // neighbours feed the protection state
        return 0;
    }

    const uint8_t *addr1 = frame + 4;
    uint8_t client[6];
    memcpy(client, frame + 10, 6);
    struct vtrd_table *table = dev->ctl->table;
    if (!(addr1[0] & 1)) {
        struct vtrd_flow *flow = vtrd_table_find_flow_by_bssid(table, addr1, client);
        if (!flow) {
            vtrd_ctl_notify_divert(dev->ctl, dev, packet);
            return -1;
        }
        int port = device_port(flow->node, dev);
        if (port >= 0)
            vtrd_flow_input(flow, unsigned(port), packet);
        return 0;
    }
    // A group-addressed frame goes to each BSS that knows the transmitter,
    // as if sent to that BSS, and to the control plane as it is.
    for (uint32_t i = 0; i < rt->num_bss; i++) {
        struct vtrd_flow *flow = vtrd_table_find_flow_by_bssid(table, rt->bss[i], client);
        if (!flow)
            continue;
        int port = device_port(flow->node, dev);
        if (port < 0)
            continue;
        struct packet *copy = packet_copy(packet);
        if (!copy)
            continue;
        packet_write(copy, hdrlen + 4, 6, rt->bss[i]);
        VTRD_TAG(copy)->hdrlen = uint16_t(hdrlen);
        vtrd_flow_input(flow, unsigned(port), copy);
        packet_release(copy);
    }
    vtrd_ctl_notify_divert(dev->ctl, dev, packet);
    return -1;
}
