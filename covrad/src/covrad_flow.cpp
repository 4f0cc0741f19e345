// Flow objects: creation from the pool and return to it, their counters
// folded from the data plane's readings, and their removal from the daemon.
#include "covrad/covrad_flow.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_hmac.h"
#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_mib_tables.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcovra/covra_convert.h"
#include "libvantreld/vantreld_msg.h"

// Keeps the flow object itself: a zeroed record from the pool with its links made ready, the
// folding of data-plane readings into its totals, and the checks on its return. Creation leaves
// the flow outside the tables, so the caller inserts it, and whoever deletes it must first have
// emptied its queue, timers, requests and links. For counters, each reading is turned into growth
// since the last one, stripped of header bytes, and the same growth is added to the flow, its
// radio side and its service side, so the totals move together.
#define UUID_FMT "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
#define UUID_ARG(u)                                                                                \
    (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10],       \
        (u)[11], (u)[12], (u)[13], (u)[14], (u)[15]

// Copies the addresses (6 bytes each) and the service id (16 bytes), so the caller keeps its
// buffers. Returns null when the pool is empty. The flow is in no table yet; the caller inserts
// it.
struct covrad_flow *covrad_flow_create(struct covrad_ctl *ctl, const uint8_t *bssid,
                                       const uint8_t *client, const uint8_t *radio_id,
                                       const uint8_t *service_id, int8_t band)
{
    auto flow = static_cast<struct covrad_flow *>(mempool_zalloc(ctl->flow_pool));
    if (!flow)
        return nullptr;
    flow->mib = covra_mib_default_flow;
    memcpy(flow->mib.covraBSSID, bssid, 6);
    memcpy(flow->mib.covraClientMAC, client, 6);
    memcpy(flow->mib.covraRadioId, radio_id, 6);
    memcpy(flow->mib.covraServiceId, service_id, 16);
    flow->mib.covraFrequencyBand = band;
    // The cached clock may not have been read yet, and a touch time of 0 would make the new flow
    // look idle since the epoch.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    flow->mib.covraTouchTime = (uint32_t)time_now.tv_sec;
    // Kept for the flow's whole life: covrad_flow_delete finds the pool to return it to through
    // this pointer.
    flow->ctl = ctl;
    packet_queue_init(&flow->packets);
    list_init(&flow->requests);
    timer_init(&flow->timer);
    timer_init(&flow->expire);
    // Each link is set to unused, because the delete checks and the re-indexing of a flow ask the
    // links whether the flow is in a table.
    hashlink_init(&flow->by_id);
    hashlink_init(&flow->by_macs);
    hashlink_init(&flow->by_triplet);
    hashlink_init(&flow->by_assoc);
    cmultitable_link_init(&flow->by_mac);
    cmultitable_link_init(&flow->by_bssid);
    cmultitable_link_init(&flow->by_broadcast);
    cmultitable_link_init(&flow->by_ifindex[0]);
    cmultitable_link_init(&flow->by_ifindex[1]);
    // Set apart from the 0 that the zeroed allocation leaves, which would read as a band number.
    flow->assoc_band = -1;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
        "Created flow for client " MAC_FMT " on BSSID " MAC_FMT " with radio " MAC_FMT
        " and service " UUID_FMT,
        MAC_ARG(client), MAC_ARG(bssid), MAC_ARG(radio_id), UUID_ARG(service_id));
    return flow;
}

// A multitable entry can be in use in two ways, as the head of its key's group or as a member in
// that group's ring; it is idle only if neither holds.
static bool cmultilink_idle(const struct cmultitable_link *link)
{
    return !multitable_is_head(&link->_link) && list_isempty(&link->_link._group);
}

// Only returns memory. The assertions state what must be done before: no held packets, no pending
// timer, no outstanding request, and no link in a table that would go on pointing at the released
// object. covrad_ctl_remove_flow does this work. Null is accepted.
void covrad_flow_delete(struct covrad_flow *flow)
{
    if (!flow)
        return;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Deleted flow for client " MAC_FMT " on BSSID " MAC_FMT,
        MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
    ASSERT(packet_queue_empty(&flow->packets));
    ASSERT(!timer_ispending(&flow->timer) && !timer_ispending(&flow->expire));
    ASSERT(list_isempty(&flow->requests));
    ASSERT(!hashlink_used(&flow->by_id) && !hashlink_used(&flow->by_macs) &&
           !hashlink_used(&flow->by_triplet) && !hashlink_used(&flow->by_assoc));
    ASSERT(cmultilink_idle(&flow->by_mac) && cmultilink_idle(&flow->by_bssid) &&
           cmultilink_idle(&flow->by_ifindex[0]) && cmultilink_idle(&flow->by_ifindex[1]) &&
           cmultilink_idle(&flow->by_broadcast));
    mempool_release(flow->ctl->flow_pool, flow);
}

// ---- counters ----

namespace
{

uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

// max(new, prev) - prev: a counter behind its last reading grew by nothing.
uint32_t grown(uint32_t now, uint32_t prev)
{
    return now > prev ? now - prev : 0;
}

// The growth of a port record since the stored one, which it replaces.
struct vtrd_port port_delta(struct vtrd_port *stored, const struct vtrd_port *reading)
{
    struct vtrd_port delta = *reading;
    vantreld_flow_stats_max(&delta, stored);
    vantreld_flow_stats_sub(&delta, stored);
    *stored = *reading;
    return delta;
}

// Takes a fixed overhead per packet off a byte count: 1000 bytes in 10 packets with 14 bytes each
// leave 860. If the overhead exceeds the bytes the result is 0 and does not wrap round.
uint64_t cut(uint64_t bytes, uint64_t packets, uint64_t overhead)
{
    uint64_t less = packets * overhead;
    return bytes > less ? bytes - less : 0;
}

} // namespace

// Each reading may be null, and only the parts that are given are counted. Must be called once per
// reading: the stored ports and previous drop counts move forward with each call, so a second call
// with the same reading adds nothing.
void covrad_flow_update_counters(struct covrad_flow *flow, const struct vtrd_port *tunnel,
                                 const struct vtrd_port *service, const struct dot11_lsta_mib *lsta,
                                 const struct dot11_hsta_mib *hsta)
{
    struct covraFlow *mib = &flow->mib;
    uint32_t now = now_seconds();

    // A record that never saw the station has no stamp: the flow keeps its
    // own, or it would look idle since boot and be purged first.
    uint32_t stamp = hsta ? hsta->dot11ReceiveTimeStamp : 0;
    if (!stamp && lsta)
        stamp = lsta->dot11ReceiveTimeStamp;
    if (stamp)
        mib->covraTouchTime = stamp;
    // The last signal is remembered, so a sample without a level still has one to feed to the
    // statistics below.
    if (lsta && lsta->dot11ReceiveSignalLevel)
        flow->last_signal = lsta->dot11ReceiveSignalLevel;

    if (mib->covraAssociateTime) {
        uint32_t since_assoc = now - mib->covraAssociateTime;
        uint32_t since_stats = now - flow->stats_time;
        // The first sample of an association starts the statistics afresh;
        // later ones weigh the window against what the average holds.
        uint32_t window = 0, elapsed = 0;
        // Compared as a signed difference so that it holds across a wrap of the clock. Associated
        // at 100, last sampled at 130, now 140: since_assoc is 40, since_stats is 10, so the
        // window is 10 and the average already covers 30. If the last sample is not later than the
        // association, both stay 0.
        if ((int32_t)(flow->stats_time - mib->covraAssociateTime) > 0) {
            window = std::min(since_assoc, since_stats);
            elapsed = since_assoc - window;
        }
        if (flow->last_signal)
            covra_stats_update_signal(&mib->covraRecvSignal, flow->last_signal, window, elapsed);
        if (lsta) {
            covra_stats_update_rate(&mib->covraRecvRate, lsta->dot11ReceiveDataRate, window,
                                    elapsed);
            covra_stats_update_rate(&mib->covraSendRate, lsta->dot11TransmitDataRate, window,
                                    elapsed);
            covra_stats_update_rate(&mib->covraThroughput, lsta->dot11EstimatedThroughput, window,
                                    elapsed);
        }
        flow->stats_time = now;
    }

    struct covraCounters delta = {};
    if (lsta) {
        struct dot11Counters c = {};
        dot11_mib_get_counters(&c, nullptr, nullptr, lsta, nullptr);
        // Drops are kept as plain previous counts, not as port records; the previous count follows
        // the reading even when it fell, so counting resumes from the lower value.
        delta.covraDownloadDrops = grown(c.dot11FailedCount, flow->prev_drops[0]);
        flow->prev_drops[0] = c.dot11FailedCount;
    }
    if (hsta) {
        struct dot11Counters c = {};
        dot11_mib_get_counters(&c, nullptr, nullptr, nullptr, hsta);
        delta.covraUploadDrops = grown(c.dot11QosDiscardedFragmentCount, flow->prev_drops[1]);
        flow->prev_drops[1] = c.dot11QosDiscardedFragmentCount;
    }

    struct vtrd_port td = {}, sd = {};
    if (tunnel) {
        td = port_delta(&flow->tunnel_port, tunnel);
        // The per-packet cost of the tunnel is the station's own overhead, plus the outer IP
        // header (20 bytes for IPv4, 40 for IPv6), plus a fixed 22. With a station overhead of 30
        // over IPv4 that is 72 bytes per packet. The lower station record is preferred over the
        // upper one.
        unsigned overhead = lsta ? dot11_lmac_sta_overhead(lsta)
                            : hsta ? dot11_hmac_sta_overhead(hsta)
                                   : 0;
        if (mib->covraLocalPort.sin6_family == AF_INET)
            overhead += 20;
        else if (mib->covraLocalPort.sin6_family == AF_INET6)
            overhead += 40;
        overhead += 22;
        td.vtrInputOctets = cut(td.vtrInputOctets, td.vtrInputPackets, overhead);
        td.vtrOutputOctets = cut(td.vtrOutputOctets, td.vtrOutputPackets, overhead);
    }
    if (service) {
        sd = port_delta(&flow->service_port, service);
        // 14 is the length of an Ethernet header, which the service port counts with each frame.
        sd.vtrInputOctets = cut(sd.vtrInputOctets, sd.vtrInputPackets, 14);
        sd.vtrOutputOctets = cut(sd.vtrOutputOctets, sd.vtrOutputPackets, 14);
    }
    // The LAN side enters downlink traffic and takes uplink traffic; a
    // tunnel alone is the radio's end, whose input is the downlink.
    if (service) {
        delta.covraDownloadPackets = sd.vtrInputPackets;
        delta.covraUploadPackets = sd.vtrOutputPackets;
        delta.covraDownloadBytes = sd.vtrInputOctets;
        delta.covraUploadBytes = sd.vtrOutputOctets;
        if (tunnel) {
            // With both ends known, what entered on one side and did not leave on the other was
            // discarded. If 100 packets came in from the LAN and 97 left through the tunnel, 3
            // downlink packets are counted; if more left than came in, the growth is 0.
            delta.covraDownloadDiscards = grown(sd.vtrInputPackets, td.vtrOutputPackets);
            delta.covraUploadDiscards = grown(td.vtrInputPackets, sd.vtrOutputPackets);
        }
    } else if (tunnel) {
        delta.covraDownloadPackets = td.vtrInputPackets;
        delta.covraUploadPackets = td.vtrOutputPackets;
        delta.covraDownloadBytes = td.vtrInputOctets;
        delta.covraUploadBytes = td.vtrOutputOctets;
    }

    // Everything so far went into delta, so the totals below are added to and never overwritten.
    struct covraCounters *c = &mib->covraCounters;
    c->covraDownloadPackets += delta.covraDownloadPackets;
    c->covraUploadPackets += delta.covraUploadPackets;
    c->covraDownloadDiscards += delta.covraDownloadDiscards;
    c->covraUploadDiscards += delta.covraUploadDiscards;
    c->covraDownloadDrops += delta.covraDownloadDrops;
    c->covraUploadDrops += delta.covraUploadDrops;
    c->covraDownloadBytes += delta.covraDownloadBytes;
    c->covraUploadBytes += delta.covraUploadBytes;

    // The radio totals take downlink drops but no uplink drops and no discards. It is generic so
    // that one body serves both the radio's and the VIF's record.
    auto radio_side = [&delta](auto *r) {
        r->covraDownloadPackets += delta.covraDownloadPackets;
        r->covraUploadPackets += delta.covraUploadPackets;
        r->covraDownloadDrops += delta.covraDownloadDrops;
        r->covraDownloadBytes += delta.covraDownloadBytes;
        r->covraUploadBytes += delta.covraUploadBytes;
    };
    // The counterpart for the service and its VAP: discards and uplink drops, but no downlink
    // drops.
    auto service_side = [&delta](auto *s) {
        s->covraDownloadPackets += delta.covraDownloadPackets;
        s->covraUploadPackets += delta.covraUploadPackets;
        s->covraDownloadDiscards += delta.covraDownloadDiscards;
        s->covraUploadDiscards += delta.covraUploadDiscards;
        s->covraUploadDrops += delta.covraUploadDrops;
        s->covraDownloadBytes += delta.covraDownloadBytes;
        s->covraUploadBytes += delta.covraUploadBytes;
    };
    // A flow may have a radio, a service, or both when the two are local; in the last case the
    // same growth is added to each side.
    if (flow->radio) {
        radio_side(&flow->radio->mib);
        if (flow->vif)
            radio_side(&flow->vif->mib);
    }
    if (flow->service) {
        service_side(&flow->service->mib);
        if (flow->vap)
            service_side(&flow->vap->mib);
    }
}

// Compares session numbers that may wrap. With a = 2 and b = 0xfffffffe the difference is 4, so a
// is after b although it is the smaller number. Equal numbers are not after each other, and
// neither are two that lie exactly 0x80000000 apart, so at most one of after(a, b) and after(b, a)
// is true.
bool covrad_session_after(uint32_t a, uint32_t b)
{
    uint32_t ahead = a - b;
    return ahead != 0 && ahead < 0x80000000u;
}
