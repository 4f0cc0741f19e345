// Statistics: the system's CPU load, sampled every ten seconds for the
// radios' and services' informs, and the refresh of flow, VIF and VAP
// counters from the data plane: associated flows every four seconds, the
// broadcast counters of VIFs and VAPs on demand.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libcommon/system.h"
#include "libvantreld/vantreld_msg.h"
#include "vtrc/vantrelc.h"

namespace
{

constexpr uint32_t CPU_INTERVAL_MS = 10000;
constexpr uint32_t STATS_INTERVAL_MS = 4000;

// Encapsulation in the low bits of a port record's type word.
constexpr unsigned PORT_IP = 4;
constexpr unsigned PORT_ETHERNET = 3;

// The low three bits hold the encapsulation, and the three above them the IP version that
// port_ipv4 reads. A type word of 36 (binary 100100) gives 36 & 7 = 4, PORT_IP, and 36 >> 3 = 4,
// IPv4.
unsigned port_encap(const struct vtrd_port *port)
{
    return port->vtrPortFlags & 7u;
}

bool port_ipv4(const struct vtrd_port *port)
{
    return ((port->vtrPortFlags >> 3) & 7u) == 4;
}

// Returns the first port with this encapsulation, or null if the record has none. The pointer
// leads into the record itself, so it is good only as long as the record is.
const struct vtrd_port *find_port(const struct vtrd_flow_mib *mib, unsigned encap)
{
    for (const struct vtrd_port &port : mib->vtrFlowPort)
        if (port_encap(&port) == encap)
            return &port;
    return nullptr;
}

// Adds a flow record's ports to the accumulators: the IP side by family,
// the Ethernet side to the service side.
void accumulate(struct vtrd_port *ipv4, struct vtrd_port *ipv6, struct vtrd_port *service,
                const struct vtrd_flow_mib *mib)
{
    // An IP port whose version is not 4 counts as IPv6. A record without an IP or Ethernet port
    // adds nothing for that side.
    if (const struct vtrd_port *ip = find_port(mib, PORT_IP))
        vantreld_flow_stats_add(port_ipv4(ip) ? ipv4 : ipv6, ip);
    if (const struct vtrd_port *eth = find_port(mib, PORT_ETHERNET))
        vantreld_flow_stats_add(service, eth);
}

#define FLOW_ID_FMT "%02x%02x%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x"

// Microseconds cut to 32 bits, which wrap about every 71.6 minutes: compare two readings by
// unsigned difference or equality, not by order. The cached clock is refreshed here only while it
// is still zero.
uint32_t now_us()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)(time_now.tv_sec * 1000000 + time_now.tv_usec);
}

} // namespace

// The load since the previous sample, as a fraction of 65536, rounded to
// the nearest; busy time that grew faster than the clock counts as full
// load, and busy time that went backwards (a failed read) as none.
uint16_t covrad_cpu_load(uint32_t busy, uint32_t prev_busy, uint32_t now, uint32_t prev_time)
{
    // Subtracting unsigned and then reading the result as signed survives a wrap: from 4294967291
    // to 5 is 10. A counter that fell gives a negative value, caught below.
    int64_t dbusy = (int32_t)(busy - prev_busy);
    int64_t dt = (int64_t)(uint32_t)(now - prev_time);
    if (dt <= 0 || dbusy <= 0)
        return 0;
    // Adding dt / 2 rounds to nearest. Busy for 2500000 of 10000000 gives 163845000000 / 10000000
    // = 16384, a quarter of 65536. The product needs 64 bits.
    int64_t load = (dbusy * 65536 + dt / 2) / dt;
    // Full load would be 65536, which does not fit in 16 bits, so it is capped at 65535.
    return load >= 65536 ? 65535 : (uint16_t)load;
}

void covrad_ctl_cpu_load_cb(struct timer *timer)
{
    struct covrad_ctl *ctl = container_of(timer, struct covrad_ctl, cpu_timer);
    uint32_t now = now_us();
    // With the clock unchanged there is no interval to divide by; the old sample stays and only
    // the timer is armed again.
    if (now != ctl->cpu_time) {
        uint64_t uptime = 0, idle = 0;
        uint32_t busy = 0;
        if (system_uptime(&uptime, &idle) == 0 && idle <= uptime)
            busy = (uint32_t)(uptime - idle);
        // The first sample has nothing to compare with, so it only stores the starting point for
        // the next one.
        if (ctl->cpu_busy || ctl->cpu_time) {
            ctl->cpu_load = covrad_cpu_load(busy, ctl->cpu_busy, now, ctl->cpu_time);
            LOG(LOG_MOD_COVRAD, LOG_DEBUG3, "CPU load is %.1f%%", ctl->cpu_load * 100.0 / 65536);
        }
        ctl->cpu_busy = busy;
        ctl->cpu_time = now;
    }
    schedule_cancel_timer(ctl->sched, &ctl->cpu_timer);
    schedule_add_timer(ctl->sched, &ctl->cpu_timer, CPU_INTERVAL_MS, covrad_ctl_cpu_load_cb);
}

void covrad_ctl_stats_cb(struct timer *timer)
{
    struct covrad_ctl *ctl = container_of(timer, struct covrad_ctl, stats_timer);
    // A refresh never removes a flow: the walk along the index is safe.
    for (struct hashlink *link = hashtable_first(ctl->table->assoc_flows); link;
         link = hashtable_next(ctl->table->assoc_flows, link))
        covrad_ctl_update_flow(container_of(link, struct covrad_flow, by_assoc));
    schedule_cancel_timer(ctl->sched, &ctl->stats_timer);
    schedule_add_timer(ctl->sched, &ctl->stats_timer, STATS_INTERVAL_MS, covrad_ctl_stats_cb);
}

// Reads the flow's records from the data plane and folds them into its counters. Returns 0 also
// when nothing was due: already refreshed at this clock reading, or no connect time set. On -1 the
// counters are untouched.
int covrad_ctl_update_flow(struct covrad_flow *flow)
{
    struct covrad_ctl *ctl = flow->ctl;
    struct covraFlow *mib = &flow->mib;
    uint32_t now = now_us();
    if (flow->stats_time == now || mib->covraConnectTime == 0)
        return 0;
    struct vtrd_flow_mib record;
    struct dot11_lsta_mib lsta;
    struct dot11_hsta_mib hsta;
    bool have_lsta = mib->covraVtrRadioNodeId != 0;
    bool have_hsta = mib->covraVtrServiceNodeId != 0;
    uint32_t route = mib->covraVtrRouteNodeId;
    // Without a data plane connection errno is set by hand, so that the message below has a reason
    // to print.
    int rc = ctl->vantrel ? 0 : (errno = ENOTCONN, -1);
    if (rc == 0)
        rc = vtrc_get_flow(ctl->vantrel, &mib->covraVtrFlowId, &record);
    // A route node, when set, is asked in place of the radio or service node.
    if (rc >= 0 && have_lsta)
        rc = vtrc_get_lsta(ctl->vantrel, route ? route : mib->covraVtrRadioNodeId,
                           &mib->covraVtrFlowId, &lsta);
    if (rc >= 0 && have_hsta)
        rc = vtrc_get_hsta(ctl->vantrel, route ? route : mib->covraVtrServiceNodeId,
                           &mib->covraVtrFlowId, &hsta);
    if (rc < 0) {
        const struct vtrd_flow_id *id = &mib->covraVtrFlowId;
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1,
                    "Failed to get statistics for flow " FLOW_ID_FMT ": %s", MAC_ARG(id->first),
                    MAC_ARG(id->second), strerror(errno));
        return -1;
    }
    covrad_flow_update_counters(flow, find_port(&record, PORT_IP),
                                find_port(&record, PORT_ETHERNET), have_lsta ? &lsta : nullptr,
                                have_hsta ? &hsta : nullptr);
    // Stamped only after success, so a failed refresh is tried again on the next call.
    flow->stats_time = now;
    covrad_table_update_survey(ctl->table, mib->covraClientMAC, mib->covraFrequencyBand,
                               flow->last_signal, nullptr);
    return 0;
}

// Sums the broadcast flows on the VIF's BSSID and hands the totals over together with the MAC
// record. A non-null final is the last record of a flow that has gone and is no longer found by
// the walk.
int covrad_ctl_update_vif(struct covrad_radio *radio, struct covrad_vif *vif,
                          const struct vtrd_flow_mib *final)
{
    struct covrad_ctl *ctl = radio->ctl;
    struct vtrd_port ipv4 = {}, ipv6 = {}, service = {};
    struct dot11_lmac_mib lmac;
    int rc = ctl->vantrel ? 0 : (errno = ENOTCONN, -1);
    for (struct covrad_flow *flow =
             covrad_table_first_broadcast_flow(ctl->table, vif->mib.covraRadioBSSID);
         rc == 0 && flow; flow = covrad_table_next_broadcast_flow(flow)) {
        struct vtrd_flow_mib record;
        // Reduced to 0 or -1 because the loop goes on only while rc is exactly 0; one failed read
        // abandons the whole sum.
        rc = vtrc_get_flow(ctl->vantrel, &flow->mib.covraVtrBroadcastId, &record) < 0 ? -1 : 0;
        if (rc == 0)
            accumulate(&ipv4, &ipv6, &service, &record);
    }
    if (rc == 0 && vtrc_get_lmac(ctl->vantrel, vif->mib.covraVtrNodeId, &lmac) < 0)
        rc = -1;
    if (rc < 0) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to get broadcast statistics for VIF %s: %s",
                    vif->ifname, strerror(errno));
        return -1;
    }
    // Added only once every read has succeeded, so a failure returns with the VIF's counters as
    // they were.
    if (final)
        accumulate(&ipv4, &ipv6, &service, final);
    covrad_radio_update_vif_counters(radio, vif, &ipv4, &ipv6, &service, &lmac);
    // This must follow the update. If live flows total 100 and the vanished one 40, the update
    // sees 140, and taking 40 off leaves 100 to compare the next reading with.
    if (final) {
        // The vanished broadcast flow's counters were folded in once; the
        // next readings no longer hold them.
        if (const struct vtrd_port *ip = find_port(final, PORT_IP))
            vantreld_flow_stats_sub(port_ipv4(ip) ? &vif->ports[0] : &vif->ports[1], ip);
        // The slots follow the accumulators: 0 for IPv4, 1 for IPv6, 2 for the service side.
        if (const struct vtrd_port *eth = find_port(final, PORT_ETHERNET))
            vantreld_flow_stats_sub(&vif->ports[2], eth);
    }
    return 0;
}

// Unlike a VIF, a VAP has a single broadcast flow, so its record is passed on without summing.
int covrad_ctl_update_vap(struct covrad_service *service, struct covrad_vap *vap)
{
    struct covrad_ctl *ctl = service->ctl;
    struct vtrd_flow_mib record;
    struct dot11_hmac_mib hmac;
    int rc = ctl->vantrel ? 0 : (errno = ENOTCONN, -1);
    // Both reads must succeed before either record is used; a failure of the first skips the
    // second and keeps its errno for the message.
    if (rc == 0 && (vtrc_get_flow(ctl->vantrel, &vap->mib.covraVtrBroadcastId, &record) < 0 ||
                    vtrc_get_hmac(ctl->vantrel, vap->mib.covraVtrNodeId, &hmac) < 0))
        rc = -1;
    if (rc < 0) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1,
                    "Failed to get broadcast statistics for VAP " MAC_FMT ": %s",
                    MAC_ARG(vap->mib.covraServiceBSSID), strerror(errno));
        return -1;
    }
    covrad_service_update_vap(service, vap, find_port(&record, PORT_IP),
                              find_port(&record, PORT_ETHERNET), &hmac);
    return 0;
}
