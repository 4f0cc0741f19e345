// Flow objects: creation from the pool and return to it, and their removal
// from the daemon.
#include "covrad/covrad_flow.h"

#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_table.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"

#define UUID_FMT "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
#define UUID_ARG(u)                                                                                \
    (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10],       \
        (u)[11], (u)[12], (u)[13], (u)[14], (u)[15]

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
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    flow->mib.covraTouchTime = (uint32_t)time_now.tv_sec;
    flow->ctl = ctl;
    packet_queue_init(&flow->packets);
    list_init(&flow->requests);
    timer_init(&flow->timer);
    timer_init(&flow->expire);
    hashlink_init(&flow->by_id);
    hashlink_init(&flow->by_macs);
    hashlink_init(&flow->by_triplet);
    hashlink_init(&flow->by_assoc);
    cmultitable_link_init(&flow->by_mac);
    cmultitable_link_init(&flow->by_bssid);
    cmultitable_link_init(&flow->by_broadcast);
    cmultitable_link_init(&flow->by_ifindex[0]);
    cmultitable_link_init(&flow->by_ifindex[1]);
    flow->assoc_band = -1;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
        "Created flow for client " MAC_FMT " on BSSID " MAC_FMT " with radio " MAC_FMT
        " and service " UUID_FMT,
        MAC_ARG(client), MAC_ARG(bssid), MAC_ARG(radio_id), UUID_ARG(service_id));
    return flow;
}

static bool cmultilink_idle(const struct cmultitable_link *link)
{
    return !multitable_is_head(&link->_link) && list_isempty(&link->_link._group);
}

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

// What a flow holds in the daemon itself, and its radio's VIF share.
// Taking its data-plane nodes and flows down and detaching it from its
// service belong to the flow's installation, which adds those steps in
// front of these.
void covrad_ctl_remove_flow(struct covrad_ctl *ctl, struct covrad_flow *flow)
{
    covrad_radio_release_flow(flow);
    covrad_table_disassociate_flow(ctl->table, flow);
    covrad_table_remove_flow(ctl->table, flow);
    covrad_flow_delete(flow);
}
