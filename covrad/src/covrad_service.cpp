// Service objects: creation from a record and a security configuration,
// their configuration (ESS elements, SSID, identity) and deletion; their
// VAPs, each a BSS with an authenticator and a Service node that lives as
// long as flows use it; the authenticator's callbacks; the VAP counters.
#include "covrad/covrad_service.h"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_node.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_hmac.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/md5.h"
#include "libcommon/mdns.h"
#include "libcommon/mempool.h"
#include "libcommon/schedule.h"
#include "libvantreld/vantreld_msg.h"

namespace
{

// Reads the cached clock in whole seconds, and fills the cache first if it is still all zero, so
// that an early caller does not get 0 as the time.
uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

// Gives the interface index used as the key in VAP lookups, or 0, which is no valid interface
// index, when the service has none.
uint32_t first_ifindex(const struct covrad_service *service)
{
    return service->mib.covraServiceIfCount ? service->mib.covraServiceIfIndices[0] : 0;
}

} // namespace

// Derives a service's identity by hashing the six bytes of the device id followed by the SSID,
// then marking the result as a UUID. The same inputs always give the same id, so it survives a
// restart without being stored. The SSID is taken by length and needs no terminator.
void covrad_service_id(uint8_t id[16], const uint8_t *device_id, const uint8_t *ssid,
                       size_t ssid_length)
{
    struct md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, device_id, 6);
    md5_update(&md5, ssid, ssid_length);
    md5_final(&md5, id);
    uuid_set_v4(id);
}

// Makes a service on exactly one interface and configures it. The caller owns the result and frees
// it with covrad_service_delete. On failure it returns null with errno set.
struct covrad_service *covrad_service_create(struct covrad_ctl *ctl,
                                             const struct covraService *record,
                                             const struct dot11_auth_config *config)
{
    if (record->covraServiceIfCount != 1) {
        errno = EINVAL;
        return nullptr;
    }
    auto service = static_cast<struct covrad_service *>(calloc(1, sizeof(struct covrad_service)));
    if (!service) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    // The links and the timer are set up before anything can fail, because covrad_service_delete
    // asserts on them and is also the way out when configuration fails.
    list_init(&service->link);
    list_init(&service->requests);
    timer_init(&service->timer);
    service->ctl = ctl;
    service->mib.covraServiceIfIndices[0] = record->covraServiceIfIndices[0];
    service->mib.covraServiceIfCount = 1;
    service->mib.covraServiceProcessCount = 1;
    // The interface may be gone already (or be a BSS not made yet): the
    // service then has no name to show, rather than whatever the buffer held.
    if (!if_indextoname(record->covraServiceIfIndices[0], service->ifname)) {
        memset(service->ifname, 0, sizeof(service->ifname));
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "No interface with index %u for service: %s",
            record->covraServiceIfIndices[0], strerror(errno));
    }
    if (covrad_service_configure(service, record, config) < 0) {
        // Kept across the delete, which could overwrite errno before the caller reads it.
        int err = errno;
        covrad_service_delete(service);
        errno = err;
        return nullptr;
    }
    return service;
}

// Applies a new configuration to a new or existing service. Everything that can fail comes first
// and works on local data, so when -1 is returned the service still has its earlier settings.
int covrad_service_configure(struct covrad_service *service, const struct covraService *record,
                             const struct dot11_auth_config *config)
{
    // The SSID length comes from the caller: it bounds the copy below.
    if (config->ssidLength > COVRA_SSID_MAX) {
        errno = EINVAL;
        return -1;
    }
    struct covraService *mib = &service->mib;
    uint8_t ies[COVRA_ESS_TEMPLATE_MAX];
    int len = dot11_auth_write_ies(config, ies, sizeof(ies));
    if (len < 0 || (size_t)len > sizeof(ies)) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to configure 802.11 ESS IEs");
        errno = EINVAL;
        return -1;
    }
    // Bytes left from a longer earlier template are not cleared. After 60 bytes are replaced by
    // 40, covraESSTemplateLength is 40 and only those bytes count.
    memcpy(mib->covraESSTemplate, ies, (size_t)len);
    mib->covraRadioBSSIfIndex = record->covraRadioBSSIfIndex;
    mib->covraVisibility = record->covraVisibility;
    // Zeroed first so that a shorter SSID leaves no tail of the previous one in the record.
    memset(&mib->covraServiceSSID, 0, sizeof(mib->covraServiceSSID));
    mib->covraServiceSSID.covraSSIDLength = config->ssidLength;
    memcpy(mib->covraServiceSSID.covraSSIDValue, config->dot11DesiredSSID, config->ssidLength);
    mib->covraESSTemplateLength = (uint32_t)len;
    dot11_auth_config_apply(&service->config, config);

    // One access point always gives one SSID the same identity.
    covrad_service_id(mib->covraServiceId, service->ctl->mib.covraDeviceId,
                      (const uint8_t *)config->dot11DesiredSSID, config->ssidLength);
    return 0;
}

// Frees a service that is no longer in use; null is accepted. The caller must first have stopped
// its timer, emptied its requests and released its flows, which in turn releases the VAPs.
void covrad_service_delete(struct covrad_service *service)
{
    if (!service)
        return;
    ASSERT(!timer_ispending(&service->timer));
    ASSERT(list_isempty(&service->requests));
    ASSERT(service->mib.covraServiceActiveBSSIDs == 0 && service->mib.covraServiceActiveFlows == 0);
    // The configuration holds the PSK: none of it stays in freed memory.
    explicit_bzero(&service->config, sizeof(service->config));
    free(service);
}

// ---- VAPs ----

struct covrad_vap *covrad_service_get_vap(struct covrad_service *service, const uint8_t *bssid,
                                          int8_t band)
{
    struct covrad_ctl *ctl = service->ctl;
    auto vap = static_cast<struct covrad_vap *>(mempool_zalloc(ctl->vap_pool));
    if (!vap) {
        errno = ENOBUFS;
        return nullptr;
    }
    vap->ctl = ctl;
    hashlink_init(&vap->by_key);
    cmultitable_link_init(&vap->by_ifindex);
    memcpy(vap->mib.covraServiceId, service->mib.covraServiceId, 16);
    memcpy(vap->mib.covraServiceBSSID, bssid, 6);
    vap->mib.covraFrequencyBand = band;
    // Filled before the node opens, so that New-VAP shows them.
    vap->mib.covraServiceSSID = service->mib.covraServiceSSID;
    vap->mib.covraStartTime = now_seconds();

    // A private copy, since the station id and counters differ for each VAP. It contains the PSK,
    // which is why it is wiped on the failure path as well as the normal one.
    struct dot11_auth_config config = service->config;
    memcpy(config.dot11StationID, bssid, 6);
    // The service's counters sum its VAPs: a new authenticator counts from
    // zero, or the refresh would add the service's totals to them again.
    config.dot11RSNATKIPCounterMeasuresInvoked = 0;
    config.dot11RSNA4WayHandshakeFailures = 0;
    if (dot11_auth_init(&vap->auth, &config, &covrad_service_auth_ops, nullptr,
                        ctl->packet_pool) < 0) {
        int err = errno ? errno : EINVAL;
        explicit_bzero(&config, sizeof(config));
        mempool_release(ctl->vap_pool, vap);
        errno = err;
        return nullptr;
    }
    explicit_bzero(&config, sizeof(config));
    if (covrad_ctl_open_service_node(service, vap) < 0) {
        int err = errno;
        dot11_auth_cleanup(&vap->auth);
        explicit_bzero(&vap->auth, sizeof(vap->auth));
        mempool_release(ctl->vap_pool, vap);
        errno = err;
        return nullptr;
    }
    // Counted only after every step has succeeded, so the failure paths above have nothing to take
    // back.
    service->mib.covraServiceActiveBSSIDs++;
    return vap;
}

// Takes a VAP down in the reverse order of its creation: the node first, then the authenticator,
// then the memory. It does not look at the flow count, so the caller must have brought that to
// zero. Null is accepted.
void covrad_service_release_vap(struct covrad_service *service, struct covrad_vap *vap)
{
    if (!vap)
        return;
    covrad_ctl_close_service_node(service, vap);
    dot11_auth_cleanup(&vap->auth);
    // The authenticator held the PSK and the group keys.
    explicit_bzero(&vap->auth, sizeof(vap->auth));
    mempool_release(vap->ctl->vap_pool, vap);
    ASSERT(service->mib.covraServiceActiveBSSIDs > 0);
    service->mib.covraServiceActiveBSSIDs--;
}

// Attaches a flow to the VAP of its BSSID, creating the VAP for the first flow and sharing it with
// later ones. A flow already attached is refused with EALREADY. On failure the flow's service and
// vap stay null.
int covrad_service_install_flow(struct covrad_service *service, struct covrad_flow *flow)
{
    if (flow->service || flow->vap) {
        errno = EALREADY;
        return -1;
    }
    struct covrad_vap *vap =
        covrad_table_find_vap(service->ctl->table, first_ifindex(service), flow->mib.covraBSSID);
    if (!vap)
        vap = covrad_service_get_vap(service, flow->mib.covraBSSID, flow->mib.covraFrequencyBand);
    if (!vap)
        return -1;
    // Counted before the station is set up, so the failure path can undo it uniformly: a VAP just
    // created goes from 1 back to 0 and is released, while one with three other flows returns to 3
    // and stays.
    vap->mib.covraServiceActiveFlows++;
    if (dot11_auth_init_sta(&vap->auth, &flow->sta, flow->mib.covraClientMAC) < 0) {
        // Saved before the cleanup calls, which could change errno.
        int err = errno ? errno : EINVAL;
        dot11_auth_release_sta(&flow->sta);
        if (--vap->mib.covraServiceActiveFlows == 0)
            covrad_service_release_vap(service, vap);
        errno = err;
        return -1;
    }
    flow->vap = vap;
    flow->service = service;
    flow->mib.covraServiceSSID = service->mib.covraServiceSSID;
    service->mib.covraServiceActiveFlows++;
    return 0;
}

// Detaches a flow and releases the VAP when this was its last flow. Calling it for null or for a
// flow that was never installed does nothing, so a second call is harmless.
void covrad_service_release_flow(struct covrad_flow *flow)
{
    if (!flow || !flow->service)
        return;
    struct covrad_service *service = flow->service;
    struct covrad_vap *vap = flow->vap;
    dot11_auth_release_sta(&flow->sta);
    // The station record held the PMK and the PTK.
    explicit_bzero(&flow->sta, sizeof(flow->sta));
    // Cleared before the VAP can be released, so that the flow never points to a freed VAP. The
    // local copies carry the rest of the work.
    flow->service = nullptr;
    flow->vap = nullptr;
    if (vap) {
        ASSERT(vap->mib.covraServiceActiveFlows > 0);
        if (--vap->mib.covraServiceActiveFlows == 0)
            covrad_service_release_vap(service, vap);
    }
    ASSERT(service->mib.covraServiceActiveFlows > 0);
    service->mib.covraServiceActiveFlows--;
}

// ---- the authenticator's way in ----

namespace
{

// Marks a VAP busy for the length of a call of or into its authenticator,
// so that a flow removed meanwhile frees neither it nor its station yet.
struct busy {
    // Its own copy of the pointer, so the VAP that was raised is the one lowered even if the
    // flow's vap is cleared during the call.
    struct covrad_vap *vap;
    explicit busy(struct covrad_vap *v) : vap(v)
    {
        if (vap)
            vap->depth++;
    }
    ~busy()
    {
        if (vap)
            vap->depth--;
    }
    // A copy would lower the depth a second time when destroyed.
    busy(const busy &) = delete;
    busy &operator=(const busy &) = delete;
};

} // namespace

// Asks the authenticator to disconnect the station with the given reason. Like the two receive
// functions below, it does nothing for a flow without a service, whose station has no
// authenticator.
void covrad_service_disconnect(struct covrad_flow *flow, uint16_t reason)
{
    if (flow->service) {
        busy guard(flow->vap);
        dot11_auth_disconnect(&flow->sta, reason);
    }
}

void covrad_service_recv_mlme(struct covrad_flow *flow, struct packet *packet)
{
    if (flow->service) {
        busy guard(flow->vap);
        dot11_auth_recv_mlme(&flow->sta, packet);
    }
}

void covrad_service_recv_eapol(struct covrad_flow *flow, struct packet *packet)
{
    if (flow->service) {
        busy guard(flow->vap);
        dot11_auth_recv_tods(&flow->sta, packet);
    }
}

// Reports to the authenticator of the whole VAP and not to one station. The flow must therefore be
// installed, which the assertion checks.
void covrad_service_mic_failure(struct covrad_flow *flow)
{
    ASSERT(flow->vap);
    busy guard(flow->vap);
    dot11_auth_mic_failure(&flow->vap->auth);
}

// ---- the authenticator's way out ----

namespace
{

// Gets from the station record back to the flow that embeds it. This holds only for records that
// are the sta member of a covrad_flow, as those set up by covrad_service_install_flow are.
struct covrad_flow *flow_of(struct dot11_rsna *rsna)
{
    return container_of(rsna, struct covrad_flow, sta);
}

struct covrad_vap *vap_of(struct dot11_auth *auth)
{
    return container_of(auth, struct covrad_vap, auth);
}

// Some key callbacks may come without a station. Null has to be passed on as null, because
// container_of would otherwise subtract the member's offset from it and yield a bogus pointer.
struct covrad_flow *flow_or_null(struct dot11_rsna *rsna)
{
    return rsna ? flow_of(rsna) : nullptr;
}

void covrad_service_send_eapol(struct dot11_rsna *rsna, struct packet *packet)
{
    busy guard(flow_of(rsna)->vap);
    covrad_flow_send_eapol(flow_of(rsna), packet);
}

void covrad_service_send_mlme(struct dot11_rsna *rsna, struct packet *packet)
{
    busy guard(flow_of(rsna)->vap);
    covrad_flow_send_mlme(flow_of(rsna), packet);
}

void covrad_service_associate(struct dot11_rsna *rsna)
{
    busy guard(flow_of(rsna)->vap);
    covrad_ctl_associate_flow(flow_of(rsna));
}

void covrad_service_disassociate(struct dot11_rsna *rsna)
{
    busy guard(flow_of(rsna)->vap);
    // The reason the authenticator sent to the station, kept in the record.
    covrad_ctl_disassociate_flow(flow_of(rsna), rsna->mib.dot11DeauthenticateReason);
}

int covrad_service_install_key(struct dot11_auth *auth, struct dot11_rsna *rsna, uint32_t suite,
                               unsigned index, const uint8_t *key, size_t length)
{
    // The data-plane call takes both values as 8 bits. Without this check an index of 256 would
    // turn into 0 and address another key.
    if (length > UINT8_MAX || index > UINT8_MAX) {
        errno = EINVAL;
        return -1;
    }
    return covrad_vap_install_key(vap_of(auth), flow_or_null(rsna), suite, (uint8_t)index, key,
                                  (uint8_t)length);
}

int covrad_service_activate_key(struct dot11_rsna *rsna)
{
    return covrad_flow_activate_key(flow_of(rsna));
}

void covrad_service_remove_key(struct dot11_auth *auth, struct dot11_rsna *rsna, unsigned index)
{
    covrad_vap_remove_key(vap_of(auth), flow_or_null(rsna), (uint8_t)index);
}

// Reads a key's sequence counter as a number. On failure *tsc is left unwritten.
int covrad_service_get_key_tsc(struct dot11_auth *auth, struct dot11_rsna *rsna, unsigned index,
                               uint64_t *tsc)
{
    uint8_t bytes[8];
    if (covrad_vap_get_key_tsc(vap_of(auth), flow_or_null(rsna), (uint8_t)index, bytes) < 0)
        return -1;
    // Least significant byte first, as the data plane keeps it.
    uint64_t v = 0;
    // Goes from the highest byte down, shifting in one at a time: bytes 34 12 followed by zeros,
    // in hex, give 0x12 after index 1 and 0x1234 after index 0.
    for (int i = 7; i >= 0; i--)
        v = v << 8 | bytes[i];
    *tsc = v;
    return 0;
}

int covrad_service_get_inactivity(struct dot11_rsna *rsna, uint32_t *seconds)
{
    return covrad_flow_get_inactivity(flow_of(rsna), seconds);
}

// The authenticator has no scheduler of its own, so its timers run on the daemon's, reached
// through the VAP that embeds it.
void covrad_service_timer_add(struct dot11_auth *auth, struct timer *timer, uint32_t ms,
                              timer_cb cb)
{
    schedule_add_timer(vap_of(auth)->ctl->sched, timer, ms, cb);
}

void covrad_service_timer_cancel(struct dot11_auth *auth, struct timer *timer)
{
    schedule_cancel_timer(vap_of(auth)->ctl->sched, timer);
}

} // namespace

// The entries are matched to the callbacks by position, so their order must follow the declaration
// of dot11_auth_ops. Null marks callbacks this daemon does not provide.
const struct dot11_auth_ops covrad_service_auth_ops = {
    covrad_service_send_eapol,
    covrad_service_send_mlme,
    nullptr,
    nullptr,
    covrad_service_associate,
    covrad_service_disassociate,
    nullptr,
    nullptr,
    covrad_service_install_key,
    covrad_service_activate_key,
    covrad_service_remove_key,
    covrad_service_get_key_tsc,
    covrad_service_get_inactivity,
    covrad_service_timer_add,
    covrad_service_timer_cancel,
};

// ---- VAP counters ----

namespace
{

// The growth of a counter since its last reading; one that went backwards
// (the authenticator or data-plane record was recreated) grew by nothing.
uint32_t grown(uint32_t now, uint32_t last)
{
    return now > last ? now - last : 0;
}

// The delta of a port reading against the stored one, the stored one
// replaced.  False (delta zero) when the reading's octets went backwards:
// the new record is only a baseline.
bool port_delta(struct vtrd_port *stored, const struct vtrd_port *reading,
                struct vtrd_port *delta)
{
    // Has to be decided before *stored is replaced. Only the octet counters are compared. With
    // 1000 stored, a reading of 400 adds nothing and becomes the baseline against which the next
    // reading is measured.
    bool forward = reading->vtrInputOctets >= stored->vtrInputOctets &&
                   reading->vtrOutputOctets >= stored->vtrOutputOctets;
    *delta = *reading;
    vantreld_flow_stats_max(delta, stored);
    vantreld_flow_stats_sub(delta, stored);
    *stored = *reading;
    if (!forward)
        memset(delta, 0, sizeof(*delta));
    return forward;
}

// Takes a fixed overhead per packet off a byte count, stopping at zero: 10 packets at 42 bytes
// turn 1420 into 1000, and turn 300 into 0 instead of wrapping round.
uint64_t cut(uint64_t bytes, uint64_t packets, uint64_t overhead)
{
    uint64_t less = packets * overhead;
    return bytes > less ? bytes - less : 0;
}

} // namespace

// Adds what a VAP gained since the last reading to both the VAP and its service. Because the
// service receives increments and not a fresh sum, its totals keep the share of VAPs that have
// since been released. A null reading is allowed for each of the three sources.
void covrad_service_update_vap(struct covrad_service *service, struct covrad_vap *vap,
                               const struct vtrd_port *udpip, const struct vtrd_port *ether,
                               const struct dot11_hmac_mib *hmac)
{
    const struct dot11_auth_config *now = &vap->auth.config;
    service->config.dot11RSNATKIPCounterMeasuresInvoked +=
        grown(now->dot11RSNATKIPCounterMeasuresInvoked, vap->last_countermeasures);
    vap->last_countermeasures = now->dot11RSNATKIPCounterMeasuresInvoked;
    service->config.dot11RSNA4WayHandshakeFailures +=
        grown(now->dot11RSNA4WayHandshakeFailures, vap->last_handshake_failures);
    vap->last_handshake_failures = now->dot11RSNA4WayHandshakeFailures;

    uint32_t packets = 0;
    uint64_t bytes = 0;
    struct vtrd_port delta;
    // The udpip reading takes precedence, and ether is used only when there is none, so traffic is
    // not counted from both in one update. A udpip reading that went backwards adds nothing and
    // does not fall back to ether.
    if (udpip) {
        if (port_delta(&vap->udpip, udpip, &delta)) {
            unsigned overhead = hmac ? dot11_hmac_group_overhead(hmac) : 0;
            // Selects on bits 3 to 5 of the flags, as the shift binds tighter than the mask: 0x20
            // gives 4 and 0x30 gives 6.
            switch (udpip->vtrPortFlags >> 3 & 7) {
            case 4:
                overhead += 28;
                break;
            case 6:
                overhead += 48;
                break;
            default:
                overhead += 8;
                break;
            }
            // Added in every case, so with no hmac reading and a value of 4 above, the overhead is
            // 0 + 28 + 14 = 42 bytes per packet.
            overhead += 14;
            packets = delta.vtrOutputPackets;
            bytes = cut(delta.vtrOutputOctets, packets, overhead);
        }
    } else if (ether) {
        if (port_delta(&vap->ether, ether, &delta)) {
            // Download is the input side of this port, whereas for udpip it is the output side.
            packets = delta.vtrInputPackets;
            bytes = cut(delta.vtrInputOctets, packets, 14);
        }
    }
    vap->mib.covraDownloadPackets += packets;
    vap->mib.covraDownloadBytes += bytes;
    service->mib.covraDownloadPackets += packets;
    service->mib.covraDownloadBytes += bytes;
}
