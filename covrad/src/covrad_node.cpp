// The data-plane nodes of radios' VIFs and services' VAPs, the radio's PHY
// tuned through the data plane, the channel switch, and the per-flow
// wrappers of data-plane commands.
#include "covrad/covrad_node.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_server.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_rate.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "vtrc/vantrelc.h"

namespace
{

// Rates are in units of 500 kbit/s, as in 802.11 rate elements: 2 and 4 are 1 and 2 Mbit/s.
constexpr uint8_t DSSS_RATES[] = {2, 4};
// 5.5 and 11 Mbit/s.
constexpr uint8_t HR_RATES[] = {11, 22};
// 6 to 54 Mbit/s. The same list serves OFDM at 5 GHz and ERP at 2.4 GHz.
constexpr uint8_t OFDM_RATES[] = {12, 18, 24, 36, 48, 72, 96, 108};

// These PHY bits are tested and cleared in the LMAC's macOptions. They are masks, unlike the
// COVRA_PHYMODE values, which are bit numbers.
constexpr uint32_t PHY_HR = 1u << 12;
constexpr uint32_t PHY_OFDM = 1u << 13;
constexpr uint32_t PHY_ERP = 1u << 14;
constexpr uint32_t PHY_HT = 1u << 15;
constexpr uint32_t PHY_VHT = 1u << 16;

// `mode` is a bit number, not a mask: mode 2 tests 0x04. The set has eight bits, so a mode of 8 or
// more is never found in it.
constexpr bool has(uint8_t set, unsigned mode)
{
    return set & (1u << mode);
}

// The data plane's client, or null with ENOTCONN.
struct vtrc *client(struct covrad_ctl *ctl)
{
    // Set here so that callers can return -1 straight away and still leave a meaningful errno. It
    // isn't touched when there is a client.
    if (!ctl->vantrel)
        errno = ENOTCONN;
    return ctl->vantrel;
}

// The SSID element's content of an element list, at most 32 bytes.
void template_ssid(const uint8_t *ies, uint32_t len, struct covraSSID *ssid)
{
    // Cleared up front: a list without an SSID element, or one broken before it, yields an empty
    // SSID.
    ssid->covraSSIDLength = 0;
    // Each round needs the two bytes of id and length. An element with 5 content bytes at offset 0
    // puts the next one at 7.
    for (uint32_t at = 0; at + 2 <= len;) {
        uint8_t id = ies[at], n = ies[at + 1];
        // An element claiming more than the list holds ends the walk, so nothing is read past
        // `len`.
        if (at + 2 + n > len)
            break;
        if (id == 0) {
            uint8_t take = n > COVRA_SSID_MAX ? (uint8_t)COVRA_SSID_MAX : n;
            memcpy(ssid->covraSSIDValue, ies + at + 2, take);
            ssid->covraSSIDLength = take;
            return;
        }
        at += 2u + n;
    }
}

// A null flow selects the VAP's broadcast id; the key wrappers below use this for keys that belong
// to no single station.
const struct vtrd_flow_id *flow_or_broadcast(const struct covrad_vap *vap,
                                             const struct covrad_flow *flow)
{
    return flow ? &flow->mib.covraVtrFlowId : &vap->mib.covraVtrBroadcastId;
}

} // namespace

// Works in three steps whose order counts: take away what isn't enabled, mark what is required,
// then derive an HT or VHT requirement from what is left. `enabled` and `required` are bit sets
// indexed by COVRA_PHYMODE numbers.
void covrad_adapt_lmac(struct dot11_lmac_mib *lmac, uint8_t enabled, uint8_t required,
                       unsigned band)
{
    uint32_t &phys = lmac->macOptions;
    if (!has(enabled, COVRA_PHYMODE_DSSS))
        dot11_rates_remove(lmac, DSSS_RATES, sizeof(DSSS_RATES));
    if (band == COVRA_BAND_5GHZ) {
        if (!has(enabled, COVRA_PHYMODE_OFDM))
            phys &= ~PHY_OFDM;
        if (!has(enabled, COVRA_PHYMODE_HR))
            phys &= ~PHY_HR;
    } else {
        if (!has(enabled, COVRA_PHYMODE_HR))
            phys &= ~PHY_HR;
        // At 2.4 GHz the OFDM rates come with ERP, so disabling ERP clears both bits; the OFDM
        // mode itself is looked at only for 5 GHz.
        if (band == COVRA_BAND_2GHZ && !has(enabled, COVRA_PHYMODE_ERP))
            phys &= ~(PHY_OFDM | PHY_ERP);
    }
    if (!has(enabled, COVRA_PHYMODE_HT))
        phys &= ~PHY_HT;
    if (!has(enabled, COVRA_PHYMODE_VHT))
        phys &= ~PHY_VHT;

    if (has(required, COVRA_PHYMODE_DSSS))
        dot11_rates_mark_basic(lmac, DSSS_RATES, sizeof(DSSS_RATES));
    if (band == COVRA_BAND_5GHZ && has(required, COVRA_PHYMODE_OFDM))
        dot11_rates_mark_basic(lmac, OFDM_RATES, sizeof(OFDM_RATES));
    if (has(required, COVRA_PHYMODE_HR))
        dot11_rates_mark_basic(lmac, HR_RATES, sizeof(HR_RATES));
    if (band == COVRA_BAND_2GHZ && has(required, COVRA_PHYMODE_ERP))
        dot11_rates_mark_basic(lmac, OFDM_RATES, sizeof(OFDM_RATES));
    if (has(required, COVRA_PHYMODE_HT))
        lmac->bssOptions |= DOT11_BSS_HT_REQUIRED;
    if (has(required, COVRA_PHYMODE_VHT))
        lmac->bssOptions |= DOT11_BSS_VHT_REQUIRED;

    // A BSS with only HT or VHT enabled must say so, or legacy stations
    // would associate to a BSS that cannot serve them.
    const uint8_t legacy = (1u << COVRA_PHYMODE_DSSS) | (1u << COVRA_PHYMODE_OFDM) |
                           (1u << COVRA_PHYMODE_HR) | (1u << COVRA_PHYMODE_ERP);
    // Skipped if a requirement is already set or any legacy mode is enabled. HT comes first: with
    // HT and VHT enabled and both bits left in `phys`, only HT becomes required, so HT stations
    // without VHT can still join.
    if (!(lmac->bssOptions & (DOT11_BSS_HT_REQUIRED | DOT11_BSS_VHT_REQUIRED)) &&
        !(enabled & legacy)) {
        if (phys & PHY_HT)
            lmac->bssOptions |= DOT11_BSS_HT_REQUIRED;
        else if (phys & PHY_VHT)
            lmac->bssOptions |= DOT11_BSS_VHT_REQUIRED;
    }
}

// Creates the node, adapts its LMAC, loads the template and subscribes, and only then records
// anything in the VIF. A failure therefore leaves the VIF closed and removes the half-made node.
// Opening an open VIF succeeds without doing anything.
int covrad_ctl_open_radio_node(struct covrad_radio *radio, struct covrad_vif *vif)
{
    if (vif->mib.covraVtrNodeId)
        return 0;
    struct covrad_ctl *ctl = radio->ctl;
    struct vtrc *vtrc = client(ctl);
    // Zero means that no node exists yet, which is how the failure path knows whether there is one
    // to remove. These variables stand before the first goto because C++ forbids jumping past an
    // initialisation.
    uint32_t id = 0;
    struct vtrd_node_mib node = {};
    struct dot11_lmac_mib lmac;
    int err;
    if (!vtrc)
        goto fail;
    node.vtrNodeType = VTRD_NODE_RADIO;
    node.vtrNodeParam2 = vif->mib.covraRadioBSSIfIndex;
    node.vtrNodeDevice[0] = radio->mib.covraRadioIfIndex;
    if (vtrc_add_node(vtrc, &node, nullptr, 0) < 0)
        goto fail;
    // The data plane fills in the node's id, and the BSSID used further down, in the structure
    // passed to vtrc_add_node.
    id = node.vtrNodeId;
    if (vtrc_get_lmac(vtrc, id, &lmac) < 0)
        goto fail;
    // The LMAC just read is changed in place and written back, so settings the radio doesn't
    // restrict keep the data plane's values.
    covrad_adapt_lmac(&lmac, radio->mib.covraEnabledPhySet, radio->mib.covraBasicPhySet,
                      radio->mib.covraFrequencyBand);
    if (vtrc_tune_lmac(vtrc, id, &lmac) < 0 ||
        vtrc_tune_template(vtrc, id, vif->tmpl.data, vif->tmpl.length) < 0 ||
        vtrc_subscribe_private(vtrc, id) < 0 || vtrc_subscribe_drop(vtrc, id, 1) < 0)
        goto fail;
    template_ssid(vif->tmpl.data, vif->tmpl.length, &vif->mib.covraRadioSSID);
    memcpy(vif->mib.covraRadioBSSID, node.vtrNodeBSSID, 6);
    // The id marks the VIF as open. It is set before the table insert and the event, so both see a
    // complete entry.
    vif->mib.covraVtrNodeId = id;
    vif->mib.covraFrequencyBand = radio->mib.covraFrequencyBand;
    covrad_table_insert_vif(ctl->table, vif);
    covrad_ctl_notify_vif(ctl, vif, COVRAD_EVENT_NEW_VIF);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Created data plane radio node node%" PRIu32, id);
    return 0;

fail:
    // Saved at once, because removing the node and logging may overwrite errno.
    err = errno;
    if (id)
        vtrc_remove_node(vtrc, id, nullptr);
    LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to create data plane radio node: %s", strerror(err));
    errno = err;
    return -1;
}

// The event and the table removal come first, while the VIF still carries its id, BSSID and SSID;
// these are cleared last. Closing a closed VIF does nothing.
void covrad_ctl_close_radio_node(struct covrad_radio *radio, struct covrad_vif *vif)
{
    uint32_t id = vif->mib.covraVtrNodeId;
    if (!id)
        return;
    struct covrad_ctl *ctl = radio->ctl;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Deleted data plane radio node node%" PRIu32, id);
    covrad_ctl_notify_vif(ctl, vif, COVRAD_EVENT_DELETE_VIF);
    covrad_table_remove_vif(ctl->table, vif);
    // With the client gone there is nothing to send the removal to, but the local state is still
    // reset so that the VIF can be opened again.
    if (ctl->vantrel)
        vtrc_remove_node(ctl->vantrel, id, nullptr);
    memset(vif->mib.covraRadioBSSID, 0, 6);
    memset(&vif->mib.covraRadioSSID, 0, sizeof(vif->mib.covraRadioSSID));
    vif->mib.covraVtrNodeId = 0;
}

// Finds out whether a radio node can be had on this interface by adding one and removing it at
// once. Returns 1 if both worked, and 0 otherwise, also without a client. No VIF, table or event
// is involved.
int covrad_ctl_probe_radio_node(struct covrad_radio *radio, uint32_t ifindex)
{
    struct vtrc *vtrc = radio->ctl->vantrel;
    if (!vtrc)
        return 0;
    struct vtrd_node_mib node = {};
    node.vtrNodeType = VTRD_NODE_RADIO;
    node.vtrNodeParam2 = ifindex;
    node.vtrNodeDevice[0] = radio->mib.covraRadioIfIndex;
    if (vtrc_add_node(vtrc, &node, nullptr, 0) < 0)
        return 0;
    return vtrc_remove_node(vtrc, node.vtrNodeId, nullptr) == 0;
}

// The counterpart of covrad_ctl_open_radio_node for a VAP, with the same rule: the VAP is changed
// only after the data plane accepted everything. Here the BSSID is given to the data plane, while
// a radio node gets its BSSID from there.
int covrad_ctl_open_service_node(struct covrad_service *service, struct covrad_vap *vap)
{
    if (vap->mib.covraVtrNodeId)
        return 0;
    struct covrad_ctl *ctl = service->ctl;
    struct vtrc *vtrc = client(ctl);
    if (!vtrc)
        return -1;
    // The first configured interface is used, or 0 if the service has none.
    uint32_t ifindex =
        service->mib.covraServiceIfCount ? service->mib.covraServiceIfIndices[0] : 0;
    struct vtrd_node_mib node = {};
    node.vtrNodeType = VTRD_NODE_SERVICE;
    memcpy(node.vtrNodeBSSID, vap->mib.covraServiceBSSID, 6);
    node.vtrNodeParam2 = ifindex;
    if (vtrc_add_node(vtrc, &node, nullptr, 0) < 0)
        return -1;
    struct dot11_hmac_mib hmac;
    if (vtrc_get_hmac(vtrc, node.vtrNodeId, &hmac) < 0) {
        // The removal may change errno, so the cause of the failure is put back for the caller.
        int err = errno;
        vtrc_remove_node(vtrc, node.vtrNodeId, nullptr);
        errno = err;
        return -1;
    }
    // The RSNA bit is set or cleared explicitly, so the data plane's default for a new node
    // doesn't decide it.
    if (service->config.authOptions & DOT11_AUTH_RSNA_ACTIVATED)
        hmac.hmacOptions |= DOT11_HMAC_RSNA;
    else
        hmac.hmacOptions &= ~DOT11_HMAC_RSNA;
    if (vtrc_tune_hmac(vtrc, node.vtrNodeId, &hmac) < 0) {
        int err = errno;
        vtrc_remove_node(vtrc, node.vtrNodeId, nullptr);
        errno = err;
        return -1;
    }
    vap->mib.covraServiceIfIndex = ifindex;
    vap->mib.covraVtrNodeId = node.vtrNodeId;
    covrad_table_insert_vap(ctl->table, vap);
    covrad_ctl_notify_vap(ctl, vap, COVRAD_EVENT_NEW_VAP);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Created data plane service node%" PRIu32, node.vtrNodeId);
    return 0;
}

// Follows the order of covrad_ctl_close_radio_node: event and table first, fields last, and local
// cleanup even without a client.
void covrad_ctl_close_service_node(struct covrad_service *service, struct covrad_vap *vap)
{
    uint32_t id = vap->mib.covraVtrNodeId;
    if (!id)
        return;
    struct covrad_ctl *ctl = service->ctl;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Deleted data plane service node node%" PRIu32, id);
    covrad_ctl_notify_vap(ctl, vap, COVRAD_EVENT_DELETE_VAP);
    covrad_table_remove_vap(ctl->table, vap);
    if (ctl->vantrel)
        vtrc_remove_node(ctl->vantrel, id, nullptr);
    memset(&vap->mib.covraVtrBroadcastId, 0, sizeof(vap->mib.covraVtrBroadcastId));
    vap->mib.covraServiceIfIndex = 0;
    vap->mib.covraVtrNodeId = 0;
}

// `phy` is both input and output: after tuning it is read back, so on success the caller holds
// what the device reports, not what was asked for. `lmac` may be null and is then not fetched.
// After a failure the contents of both are not to be relied on.
int covrad_ctl_tune_radio_phy(struct covrad_radio *radio, struct dot11_phy_mib *phy,
                              struct dot11_lmac_mib *lmac)
{
    struct vtrc *vtrc = client(radio->ctl);
    uint32_t ifindex = radio->mib.covraRadioIfIndex;
    if (vtrc && vtrc_tune_phy(vtrc, ifindex, phy) == 0 &&
        vtrc_get_device_phy(vtrc, ifindex, phy) == 0 &&
        (!lmac || vtrc_get_device_lmac(vtrc, ifindex, lmac) == 0))
        return 0;
    int err = errno;
    LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to tune 802.11 PHY on radio " MAC_FMT ": %s",
        MAC_ARG(radio->mib.covraRadioId), strerror(err));
    errno = err;
    return -1;
}

// Returns 0 or a positive errno value, unlike the -1 of its neighbours. A device that is not one
// of our radios counts as success.
int covrad_ctl_channel_switch(struct covrad_ctl *ctl, uint32_t device_id)
{
    struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, device_id);
    if (!radio)
        return 0;
    struct vtrc *vtrc = client(ctl);
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    // Without a client errno is already ENOTCONN, so one return serves all three failures.
    if (!vtrc || vtrc_get_device_phy(vtrc, device_id, &phy) < 0 ||
        vtrc_get_device_lmac(vtrc, device_id, &lmac) < 0)
        return errno;
    // The new channel is the radio's either way; a PHY template that no
    // longer fits must not reach the controller as the old one.
    bool fresh = covrad_radio_update(radio, &phy, &lmac) == 0;
    // The local event is sent in both cases, but the controller is informed only if the update
    // succeeded.
    covrad_ctl_notify_radio(ctl, radio, COVRAD_EVENT_NEW_RADIO);
    if (!fresh) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1,
                    "Failed to update 802.11 LMAC on radio " MAC_FMT " after channel switch",
                    MAC_ARG(radio->mib.covraRadioId));
        return EMSGSIZE;
    }
    covrad_ctl_inform_radio(ctl, radio);
    return 0;
}

// The data plane's callback has no return value, so the result is dropped; failures have set
// nothing that must be undone.
void covrad_ctl_channel_switch_cb(void *user, uint32_t device_id)
{
    covrad_ctl_channel_switch(static_cast<struct covrad_ctl *>(user), device_id);
}

// ---- per-flow wrappers ----

int covrad_vap_install_key(struct covrad_vap *vap, struct covrad_flow *flow, uint32_t cipher,
                           uint8_t key_index, const uint8_t *key, uint8_t key_length)
{
    struct vtrc *vtrc = client(vap->ctl);
    return vtrc ? vtrc_install_key(vtrc, 0, flow_or_broadcast(vap, flow), cipher, key_index, key,
                                   key_length)
                : -1;
}

// Works on the flow's route node and always needs a flow, whereas installing and removing keys
// also accept a null flow for the broadcast id.
int covrad_flow_activate_key(struct covrad_flow *flow)
{
    struct vtrc *vtrc = client(flow->ctl);
    return vtrc ? vtrc_activate_key(vtrc, flow->mib.covraVtrRouteNodeId, &flow->mib.covraVtrFlowId)
                : -1;
}

int covrad_vap_remove_key(struct covrad_vap *vap, struct covrad_flow *flow, uint8_t key_index)
{
    struct vtrc *vtrc = client(vap->ctl);
    return vtrc ? vtrc_remove_key(vtrc, 0, flow_or_broadcast(vap, flow), key_index) : -1;
}

int covrad_vap_get_key_tsc(struct covrad_vap *vap, struct covrad_flow *flow, uint8_t key_index,
                           uint8_t tsc[8])
{
    struct vtrc *vtrc = client(vap->ctl);
    return vtrc ? vtrc_get_key_tsc(vtrc, 0, flow_or_broadcast(vap, flow), key_index, tsc) : -1;
}

// The unsigned difference read as signed also copes with a wrap of the 32-bit seconds. With now at
// 100, a stamp of 90 gives 10, and a stamp of 103 gives -3 and so 0.
uint32_t covrad_inactivity(uint32_t now, uint32_t stamp)
{
    // The stamp comes from the data plane's clock: one a little ahead of
    // ours is activity now, not four billion seconds ago.
    return (int32_t)(now - stamp) > 0 ? now - stamp : 0;
}

// On -1 `*seconds` is left alone. errno tells nothing about a station never heard, as that case
// doesn't set it.
int covrad_flow_get_inactivity(struct covrad_flow *flow, uint32_t *seconds)
{
    struct vtrc *vtrc = client(flow->ctl);
    struct dot11_hsta_mib hsta;
    if (!vtrc || vtrc_get_hsta(vtrc, 0, &flow->mib.covraVtrFlowId, &hsta) < 0)
        return -1;
    // Never heard: the authenticator goes by the station's last frame to it.
    if (hsta.dot11ReceiveTimeStamp == 0)
        return -1;
    // time_now is a cached clock; it is refreshed here only if it was never set, since a zero time
    // would make every stamp look like the future and give 0.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    *seconds = covrad_inactivity((uint32_t)time_now.tv_sec, hsta.dot11ReceiveTimeStamp);
    return 0;
}

// Addressed by the radio's interface index with radiotap framing, so no node or flow is needed.
// Like the wrappers below, it returns -1 with ENOTCONN and leaves the packet alone when there is
// no client.
int covrad_radio_receive(struct covrad_radio *radio, struct packet *packet)
{
    struct vtrc *vtrc = client(radio->ctl);
    return vtrc ? vtrc_receive(vtrc, radio->mib.covraRadioIfIndex, VTRD_ENCAP_RADIOTAP, packet) : -1;
}

int covrad_radio_transmit(struct covrad_radio *radio, struct packet *packet)
{
    struct vtrc *vtrc = client(radio->ctl);
    return vtrc ? vtrc_transmit(vtrc, radio->mib.covraRadioIfIndex, VTRD_ENCAP_RADIOTAP, packet)
                : -1;
}

// Sends through the flow's radio node, whereas the MLME and EAPOL wrappers go to its route node.
int covrad_flow_radio_output(struct covrad_flow *flow, struct packet *packet)
{
    struct vtrc *vtrc = client(flow->ctl);
    return vtrc ? vtrc_output(vtrc, flow->mib.covraVtrRadioNodeId, &flow->mib.covraVtrFlowId, 1,
                              VTRD_ENCAP_DOT11, packet)
                : -1;
}

int covrad_flow_radio_input(struct covrad_flow *flow, struct packet *packet)
{
    struct vtrc *vtrc = client(flow->ctl);
    return vtrc ? vtrc_input(vtrc, flow->mib.covraVtrRadioNodeId, &flow->mib.covraVtrFlowId, 1,
                             VTRD_ENCAP_DOT11, packet)
                : -1;
}

// Shares the route node with covrad_flow_send_eapol; the number before the encapsulation, 2 here
// and 3 there, tells the two apart and must stay paired with its frame format.
int covrad_flow_send_mlme(struct covrad_flow *flow, struct packet *packet)
{
    struct vtrc *vtrc = client(flow->ctl);
    return vtrc ? vtrc_input(vtrc, flow->mib.covraVtrRouteNodeId, &flow->mib.covraVtrFlowId, 2,
                             VTRD_ENCAP_DOT11, packet)
                : -1;
}

// EAPOL is passed with Ethernet framing, not as an 802.11 frame like the MLME packets above.
int covrad_flow_send_eapol(struct covrad_flow *flow, struct packet *packet)
{
    struct vtrc *vtrc = client(flow->ctl);
    return vtrc ? vtrc_input(vtrc, flow->mib.covraVtrRouteNodeId, &flow->mib.covraVtrFlowId, 3,
                             VTRD_ENCAP_ETHER, packet)
                : -1;
}
