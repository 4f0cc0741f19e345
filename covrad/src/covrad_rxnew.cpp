// Frames of stations without a flow, as the data plane diverts them from a
// radio: who is told to go away, refused, steered or admitted to a service
// the radio's bindings offer.  Also the radio's advertised VIFs, the binding
// refresh and expiry of its flows.  Frames from the air are anybody's: the
// work one frame can cause (placeholders, requests to the controller,
// purges) is bounded per radio.
#include <cstring>

#include "covrad/covrad_binding.h"
#include "covrad/covrad_cache.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_node.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_util.h"
#include "lib80211/radiotap.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libcovra/covra_convert.h"

#define UUID_FMT "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
// The argument is expanded sixteen times, so pass a plain array or pointer expression without side
// effects. It supplies exactly the sixteen octets UUID_FMT prints.
#define UUID_ARG(u)                                                                                \
    (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10],       \
        (u)[11], (u)[12], (u)[13], (u)[14], (u)[15]

// Stands in for a station when covrad_radio_refresh_vifs() allocates a BSS or asks for bindings on
// the radio's own behalf. examine() drops frames that carry it as transmitter, so that no station
// on the air can take this identity.
const uint8_t COVRAD_PLACEHOLDER_CLIENT[6] = {0x02, 0, 0, 0, 0, 0};

namespace
{

const uint8_t ANY_BSSID[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint32_t PLACEHOLDER_LIFETIME = 4;   // seconds
constexpr uint32_t REFRESH_AHEAD = 4;          // seconds before a binding ends
// Equal to REFRESH_AHEAD on purpose of the arithmetic: a refresh sent 4 s before the end plus a 4
// s wait brings the expiry to about the moment the old binding runs out. Change the two together.
constexpr uint32_t REFRESH_ANSWER_MS = 4000;   // wait for the refreshed binding
// The largest number of seconds whose milliseconds fit a uint32_t: 4294967 * 1000 = 4294967000
// fits below 4294967295, one second more would wrap to a very short delay.
constexpr uint32_t MAX_DELAY_SECONDS = 4294967;
constexpr uint16_t STATUS_REFUSED = 17;
constexpr unsigned RADIOTAP_SIGNAL_FIELD = 5;

enum : unsigned {
    ST_ASSOC_REQ = 0,
    ST_REASSOC_REQ = 2,
    ST_PROBE_REQ = 4,
    ST_AUTH = 11,
};

// Reads the cached clock and updates it only while it is still zero, so the result is as fresh as
// the last time_update(). Callers subtract these values as unsigned numbers, which keeps an age
// correct across a 32-bit wrap.
uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

const char *band_text(unsigned band)
{
    return ieee80211_band_name(band);
}

bool is_group(const uint8_t *mac)
{
    return (mac[0] & 1) != 0;
}

// The entry is cleared first so that bytes this index type does not use have a fixed value. The
// all-ones mask makes the key stand for exactly one address.
void client_key(struct covraIndexEntry *key, const uint8_t *client)
{
    memset(key, 0, sizeof(*key));
    key->covraIndexType = COVRA_INDEX_MAC;
    memcpy(key->vevirAREIndex.vevirAREAddress, client, 6);
    memset(key->vevirAREIndex.vevirAREMask, 0xff, 6);
}

// Copies the whole SSID structure, bytes past its length included. The SSIDs used here come from
// zeroed structures, so equal names also give equal keys; keep that so for any new source.
void ssid_key(struct covraIndexEntry *key, const struct covraSSID *ssid)
{
    memset(key, 0, sizeof(*key));
    key->covraIndexType = COVRA_INDEX_SSID;
    key->covraSSIDIndex = *ssid;
}

// Requests outstanding on the radio's binding slot, and how many hold a frame.
void count_requests(struct covrad_radio *radio, uint32_t *requests, uint32_t *frames)
{
    *requests = 0;
    *frames = 0;
    // The cast below relies on the list link being the first member of the request.
    list_for_each(pos, &radio->requests[1])
    {
        auto ctl = reinterpret_cast<struct covra_request_ctl *>(pos);
        ++*requests;
        *frames += ctl->cookie != nullptr;
    }
}

// Whether one more new station may cause a placeholder and a request now:
// a per-second budget, the outstanding requests and held frames, and the
// cache's room (a placeholder must never push a real binding out).  A
// Probe Request finds each limit lower, so that a flood of them leaves
// room for stations that authenticate.
bool admit_new_station(struct covrad_radio *radio, bool with_frame, unsigned keys, bool probe)
{
    uint32_t now = now_seconds();
    // The budget belongs to a clock second and is not a sliding window: the first call in a new
    // second starts again from zero, so two full budgets can pass close together around the change
    // of second.
    if (radio->new_station_second != now) {
        radio->new_station_second = now;
        radio->new_stations = 0;
    }
    uint32_t requests, frames;
    count_requests(radio, &requests, &frames);
    struct covrad_cache *cache = radio->cache;
    // What the placeholders would add to the cache, reckoned in 64 bits so that neither the
    // product nor the later sum with the cache's memory can wrap. For an unknown client with an
    // unknown SSID, keys is 2 and both charges count twice.
    uint64_t need = (uint64_t)keys * (COVRAD_CACHE_INDEX_CHARGE + COVRAD_CACHE_MASK_CHARGE);
    uint32_t per_second = probe ? COVRAD_PROBE_STATIONS_PER_SECOND : COVRAD_NEW_STATIONS_PER_SECOND;
    uint32_t requests_max = probe ? COVRAD_PROBE_BINDING_REQUESTS_MAX : COVRAD_BINDING_REQUESTS_MAX;
    uint32_t frames_max = probe ? COVRAD_PROBE_HELD_FRAMES_MAX : COVRAD_HELD_FRAMES_MAX;
    // The limit on held frames matters only to a caller that hands a frame over; the VIF refresh
    // passes with_frame false and skips it. A refusal is counted as a drop but uses up nothing of
    // the second's budget.
    if (radio->new_stations >= per_second || requests >= requests_max ||
        (with_frame && frames >= frames_max) || !cache ||
        (uint64_t)cache->memory + need > cache->limit) {
        radio->new_station_drops++;
        return false;
    }
    radio->new_stations++;
    return true;
}

// The record holds just its index and a lifetime of 4 s, all else zero. It gives later lookups
// under that key something to find while the controller's answer is awaited, so that a station
// that keeps sending does not cause a request with each frame.
void add_placeholder(struct covrad_radio *radio, const struct covraIndexEntry *key)
{
    struct covraBinding record;
    memset(&record, 0, sizeof(record));
    record.covraIndexTable = *key;
    record.covraBindingLifetime = PLACEHOLDER_LIFETIME;
    covrad_radio_add_binding(radio, &record, nullptr);
}

// The reason-7 Deauthentication, the status-17 answers.
void send_answer(struct covrad_radio *radio, struct packet *frame, unsigned subtype)
{
    // The frame must start at its 802.11 header, with the Radiotap header off. Address 2 at offset
    // 10 is the client to answer, address 3 at offset 16 goes out as the BSSID. A refused Probe
    // Request gets no answer at all.
    const uint8_t *f = frame->data;
    if (subtype == ST_PROBE_REQ)
        return;
    struct packet *answer = packet_alloc(frame->pool, 0);
    if (!answer)
        return;
    int rc;
    if (subtype == ST_AUTH) {
        // Algorithm and sequence number are little-endian and follow the 24-byte header; examine()
        // has already checked that the fixed fields are present. The answer carries the next
        // sequence number, so a request with 1 is refused with 2.
        uint16_t alg = (uint16_t)(f[24] | f[25] << 8);
        uint16_t seq = (uint16_t)(f[26] | f[27] << 8);
        rc = dot11_make_auth(answer, f + 16, f + 10, false, alg, (uint16_t)(seq + 1),
                             STATUS_REFUSED, nullptr, 0);
    } else {
        // A response's subtype is its request's plus one: Association 0 gives 1, Reassociation 2
        // gives 3.
        rc = dot11_make_assoc_resp(answer, f + 16, f + 10, subtype + 1, radio->capability_info,
                                   STATUS_REFUSED, nullptr, 0);
    }
    if (rc == 0)
        covrad_radio_txh_transmit(radio, answer);
    packet_release(answer);
}

// Takes the BSSID from the caller, who must have found it among the radio's own VIFs as examine()
// does. If no packet can be had or built, the station simply gets no answer.
void send_deauth(struct covrad_radio *radio, struct packet *frame, const uint8_t *bssid,
                 const uint8_t *to)
{
    struct packet *answer = packet_alloc(frame->pool, 0);
    if (!answer)
        return;
    if (dot11_make_deauth(answer, bssid, to, false, 7) == 0)
        covrad_radio_txh_transmit(radio, answer);
    packet_release(answer);
}

// At the flow limit: the radio's idle unassociated flow heard longest ago
// makes room, at most once a second and never for a Probe Request.
void purge_for(struct covrad_radio *radio, unsigned subtype)
{
    struct covrad_ctl *ctl = radio->ctl;
    uint32_t now = now_seconds();
    // Two marks keep this to one walk over the flows per second: last_purge notes a second in
    // which nothing could be purged, purge_second one in which a flow was removed. The caller
    // learns the outcome by reading the active flow count again.
    if (subtype == ST_PROBE_REQ || radio->last_purge == now || radio->purge_second == now)
        return;
    struct covrad_flow *oldest = nullptr;
    for (struct covrad_flow *flow =
             covrad_table_first_radio_flow(ctl->table, radio->mib.covraRadioIfIndex);
         flow; flow = covrad_table_next_radio_flow(flow)) {
        if (flow->radio != radio || covrad_table_flow_associated(flow))
            continue;
        // Compares ages, not times, so a wrapped clock does no harm. With now at 1000 and flows
        // touched at 990 and 900, the ages are 10 and 100 and the second flow is chosen.
        if (!oldest || now - flow->mib.covraTouchTime > now - oldest->mib.covraTouchTime)
            oldest = flow;
    }
    if (!oldest) {
        radio->last_purge = now;
        return;
    }
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Purging flow for client " MAC_FMT " on BSS " MAC_FMT,
        MAC_ARG(oldest->mib.covraClientMAC), MAC_ARG(oldest->mib.covraBSSID));
    radio->purge_second = now;
    // Removal waits until the walk is over, because the walk needs the current flow to find the
    // next one, and until the log line has read the flow's addresses.
    covrad_ctl_remove_flow(ctl, oldest);
}

// Whether the client is to go to another band first.
bool steer(struct covrad_radio *radio, const struct covraBinding *binding,
           const struct covraClientSurvey *survey, const uint8_t *client)
{
    const struct covraClientPolicy *policy = &binding->covraClientPolicy;
    unsigned mode = policy->covraBandSteering & COVRA_STEERING_MASK;
    uint32_t now = now_seconds();
    // Steering holds a client back only for covraRadioMaxSteeringDelay seconds after it was
    // discovered. From then on it is admitted here, so a client that knows no other band is not
    // shut out.
    if (mode == 0 || now - survey->covraClientDiscoverTime >= radio->mib.covraRadioMaxSteeringDelay)
        return false;
    unsigned count = (policy->covraBandSteering & COVRA_BANDS_MASK) >> COVRA_BANDS_SHIFT;
    // The count comes from a policy field; the clamp keeps the indexes into covraBandPriorities
    // below COVRA_BANDS_MAX.
    if (count > COVRA_BANDS_MAX)
        count = COVRA_BANDS_MAX;
    unsigned current = radio->mib.covraFrequencyBand;
    // A lower rank is a stronger preference. A band the policy does not list keeps rank 0, so a
    // client on an unlisted band is never sent away in mode 1: no rank is below 0. If a band is
    // listed twice, its last place counts.
    unsigned rank[COVRA_NUM_BANDS] = {};
    bool listed = false;
    for (unsigned i = 0; i < count; i++) {
        unsigned b = policy->covraBandPriorities[i];
        if (b >= COVRA_NUM_BANDS)
            continue;
        rank[b] = i;
        listed = true;
    }
    if (!listed || current >= COVRA_NUM_BANDS)
        return false;
    uint32_t load[COVRA_NUM_BANDS];
    covrad_table_assoc_by_band(radio->ctl->table, load);
    // Both candidates start at the current band, so another band must be strictly better to
    // replace it; equal rank or equal load leaves the client where it is.
    unsigned best = current, least = current;
    bool unknown = false, preferred_unknown = false;
    for (unsigned i = 0; i < count; i++) {
        unsigned p = policy->covraBandPriorities[i];
        if (p >= COVRA_NUM_BANDS)
            continue;
        // An activity time of 0 means the client has not been heard on that band yet. Such a band
        // is no candidate, but it can make the client wait: in mode 2 any listed one does, in mode
        // 1 only one preferred to the current band.
        if (survey->covraBandActivityTime[p] == 0) {
            unknown = true;
            preferred_unknown |= rank[p] < rank[current];
            continue;
        }
        if (survey->covraBandSignalLevel[p] < radio->mib.covraRadioMinSteeringSignalLevel)
            continue;
        if (rank[p] < rank[best])
            best = p;
        if (load[p] < load[least])
            least = p;
    }
    unsigned target;
    const char *text;
    if (mode == 1) {
        // Example with priorities {1, 0} and the client on band 0: it is refused while band 1 has
        // not heard it, and also once band 1 hears it well enough, as best is then 1. If band 1
        // hears it too weakly, best stays 0 and it is admitted.
        if (!preferred_unknown && best == current)
            return false;
        target = best;
        text = " to preferred band ";
    } else if (mode == 2) {
        // With 5 associations here, a usable band with 5 does not move the client, one with 4
        // does.
        if (!unknown && load[least] >= load[current])
            return false;
        target = least;
        text = " to less loaded band ";
    } else {
        return false;
    }
    // When an unheard band alone caused the refusal, the target is still the current band, and the
    // log names no destination.
    bool same = target == current;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Steering client " MAC_FMT " from band %s%s%s",
        MAC_ARG(client), band_text(current), same ? "" : text, same ? "" : band_text(target));
    radio->mib.covraRadioBandSteeringRejects++;
    return true;
}

// What examine() has parsed from one frame, shared by the tries of all its bindings. f points into
// the packet and is no copy, so the packet must outlive the view. A signal of 0 means that the
// Radiotap header reported none.
struct frame_view {
    uint8_t *f;
    size_t len;
    unsigned subtype;
    int8_t signal;
    bool have_ssid;
    struct covraSSID ssid;
};

// One merged binding against the frame: 0 admitted or passed over, -1 to
// refuse.
int try_binding(struct covrad_radio *radio, struct packet *packet, struct frame_view *v,
                const struct covraBinding *binding, size_t rtlen)
{
    struct covrad_ctl *ctl = radio->ctl;
    uint8_t *a1 = v->f + 4;
    const uint8_t *client = v->f + 10;
    struct covrad_template tpl;
    struct covraSSID bssid_ssid;
    // Bindings without a usable template, placeholders' lack of a service among them, are passed
    // over and do not lead to a refusal.
    if (covrad_radio_rxh_template(radio->cache, binding, &tpl, &bssid_ssid) < 0)
        return 0;
    char name[80];
    dot11_ssid_format(bssid_ssid.covraSSIDValue, bssid_ssid.covraSSIDLength, name, sizeof(name));
    bool match;
    // A frame sent to one BSS matches if that VIF advertises the very template this binding
    // yields. A group-addressed frame matches by its SSID, or, if it names none, matches whatever
    // is not hidden.
    if (!is_group(a1)) {
        match = false;
        for (unsigned slot = 0; slot < radio->mib.covraRadioBSSIfCount && slot < COVRA_RADIO_BSS_MAX;
             slot++) {
            const struct covrad_vif *vif = &radio->vifs[slot];
            if (memcmp(vif->mib.covraRadioBSSID, a1, 6) == 0 && vif->tmpl.length == tpl.length &&
                memcmp(vif->tmpl.data, tpl.data, tpl.length) == 0) {
                match = true;
                break;
            }
        }
    } else if (v->have_ssid && v->ssid.covraSSIDLength) {
        match = covra_ssid_compare(&v->ssid, &bssid_ssid) == 0;
    } else {
        match = binding->covraVisibility != COVRA_VISIBILITY_HIDDEN;
    }
    if (!match) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG4, "Skipping non-matching binding to %s", name);
        return 0;
    }
    LOG(LOG_MOD_COVRAD, LOG_DEBUG3, "Matching binding to %s", name);

    // A limit of 0 admits nobody (the controller gives 65535 for no limit).
    if (radio->mib.covraRadioActiveFlows >= radio->mib.covraRadioMaxFlows) {
        purge_for(radio, v->subtype);
        // The purge may have found nothing to remove, so the count is read again before the client
        // is turned away.
        if (radio->mib.covraRadioActiveFlows >= radio->mib.covraRadioMaxFlows) {
            LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
                "Rejected client " MAC_FMT " on radio " MAC_FMT " due to flow limit reached",
                MAC_ARG(client), MAC_ARG(radio->mib.covraRadioId));
            return -1;
        }
    }

    struct covraClientSurvey survey;
    // Recorded before the signal and steering tests, so that a client refused by them still leaves
    // a trace for this band. steer() depends on it: other bands count as unheard until such an
    // entry exists.
    covrad_table_update_survey(ctl->table, client, radio->mib.covraFrequencyBand, v->signal,
                               &survey);
    int8_t min = binding->covraClientPolicy.covraMinSignalLevel;
    // A minimum of 0 or more sets no limit. With -75, a frame at -80 is refused and one at -70
    // passes; so does one without a reported signal, whose value is 0.
    if (min < 0 && v->signal < min) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Rejected client " MAC_FMT " on band %s due to weak signal %d dBm",
            MAC_ARG(client), band_text(radio->mib.covraFrequencyBand), (int)v->signal);
        radio->mib.covraRadioSignalLevelRejects++;
        return -1;
    }
    if (steer(radio, binding, &survey, client))
        return -1;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG4,
        "Admitted client " MAC_FMT " to service " UUID_FMT " via radio " MAC_FMT " on band %s",
        MAC_ARG(client), UUID_ARG(binding->covraServiceId), MAC_ARG(radio->mib.covraRadioId),
        band_text(radio->mib.covraFrequencyBand));

    struct covrad_flow *flow = nullptr;
    if (!is_group(a1))
        flow = covrad_table_find_flow(ctl->table, a1, client);
    // A group-addressed frame names no BSS, and a directed one may find no flow on its BSS, so the
    // search goes on by service, radio and client. That keeps a client from getting a second flow
    // for the same service on this radio.
    if (!flow)
        flow = covrad_table_find_client_flow(ctl->table, binding->covraServiceId,
                                             radio->mib.covraRadioId, client);
    // The second search can return a flow on another BSS than the one the frame was sent to. The
    // client is refused there and not moved.
    if (flow && !is_group(a1) && memcmp(flow->mib.covraBSSID, a1, 6) != 0)
        return -1;
    if (!flow) {
        struct covrad_vif *vif = covrad_radio_alloc_bss(
            radio, binding->covraBSSIndexMask, &tpl, is_group(a1) ? ANY_BSSID : a1, client);
        if (vif)
            flow = covrad_flow_create(ctl, vif->mib.covraRadioBSSID, client,
                                      radio->mib.covraRadioId, binding->covraServiceId,
                                      (int8_t)radio->mib.covraFrequencyBand);
        // Reached when no BSS could be had as well as when the flow could not be created; the
        // failure counter covers both, and a BSS already taken is given back.
        if (!flow) {
            radio->mib.covraRadioFlowAllocationFailures++;
            covrad_radio_release_bss(radio, vif);
            return -1;
        }
        // The fields are filled in before the flow enters the table, which is later walked by
        // radio interface index. The active count goes up along with the insertion, since the
        // limit test above relies on it.
        flow->radio = radio;
        flow->vif = vif;
        flow->mib.covraServiceSSID = bssid_ssid;
        flow->mib.covraVisibility = binding->covraVisibility;
        flow->mib.covraInstallTimeout = binding->covraInstallTimeout;
        flow->mib.covraRadioIfIndex = radio->mib.covraRadioIfIndex;
        // Until the data plane names it, the flow goes by its two addresses.
        memcpy(flow->mib.covraVtrFlowId.first, flow->mib.covraBSSID, 6);
        memcpy(flow->mib.covraVtrFlowId.second, client, 6);
        covrad_table_insert_flow(ctl->table, flow);
        radio->mib.covraRadioActiveFlows++;
        covrad_radio_schedule_binding(flow, binding);
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
            "Allocated flow for client " MAC_FMT " and service " UUID_FMT " on BSS " MAC_FMT,
            MAC_ARG(client), UUID_ARG(binding->covraServiceId), MAC_ARG(flow->mib.covraBSSID));
    }
    // A flow that already has its radio node is not installed again. It is only touched, which
    // keeps it from looking idle, and the caller treats the frame as refused.
    if (flow->mib.covraVtrRadioNodeId) {
        covrad_ctl_touch_flow(flow);
        return -1;
    }
    // Failure removes the flow even if an earlier frame created it; flow must not be used after
    // that.
    if (covrad_ctl_install_flow(flow) < 0) {
        covrad_ctl_remove_flow(ctl, flow);
        return -1;
    }
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Installed flow for client " MAC_FMT " on BSS " MAC_FMT,
        MAC_ARG(client), MAC_ARG(flow->mib.covraBSSID));
    // Kept for covrad_radio_binding_refresh_cb(), which has no frame at hand to take a signal
    // from.
    flow->last_signal = v->signal;
    uint8_t saved[6];
    memcpy(saved, a1, 6);
    // The receive path gets the frame as if it had been sent to the flow's BSS, which matters for
    // group-addressed frames. Address 1 is put back afterwards because examine() tries the same
    // packet against the next binding, where is_group(a1) decides again.
    memcpy(a1, flow->mib.covraBSSID, 6);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG4, "Receiving %s on radio from client " MAC_FMT " on BSS " MAC_FMT,
        ieee80211_frame_name((uint16_t)(v->f[0] | v->f[1] << 8)), MAC_ARG(client),
        MAC_ARG(flow->mib.covraBSSID));
    // The receive path takes the frame with its Radiotap header. The pull restores the bare frame
    // that send_answer() and the next try expect; v->f and a1 stay in use throughout, so the bytes
    // must not move.
    packet_prepend(packet, rtlen);
    covrad_radio_receive(radio, packet);
    packet_pull(packet, rtlen);
    memcpy(a1, saved, 6);
    return 0;
}

// Steps 3 to 7 on the bare 802.11 frame (the Radiotap header is off).
void examine(struct covrad_radio *radio, struct packet *packet, int8_t signal, size_t rtlen)
{
    struct covrad_ctl *ctl = radio->ctl;
    struct frame_view v = {};
    v.f = packet->data;
    v.len = packet->length;
    v.signal = signal;
    if (v.len < 2)
        return;
    uint16_t fc = (uint16_t)(v.f[0] | v.f[1] << 8);
    // Each type's own header, and a transmitter address to answer: an ACK
    // or a CTS has none.
    unsigned hdrlen = ieee80211_hdrlen(fc);
    // Address 2 takes offsets 10 to 15, so 16 bytes are the least that hold it; an RTS has just
    // that.
    if (v.len < hdrlen || hdrlen < 16)
        return;
    const uint8_t *a1 = v.f + 4, *a2 = v.f + 10;
    if (is_group(a2) || memcmp(a2, COVRAD_PLACEHOLDER_CLIENT, 6) == 0)
        return;

    // Class 3 frames need an association, which a station without a flow does not have here. It is
    // told so only if it addressed one of this radio's BSSes; frames to other BSSes are dropped in
    // silence.
    if (!is_group(a1) && ieee80211_frame_class(v.f, v.len) == 3) {
        for (unsigned slot = 0; slot < radio->mib.covraRadioBSSIfCount && slot < COVRA_RADIO_BSS_MAX;
             slot++)
            if (memcmp(radio->vifs[slot].mib.covraRadioBSSID, a1, 6) == 0) {
                LOG(LOG_MOD_COVRAD, LOG_DEBUG3,
                    "Received Class %u frame from unknown STA " MAC_FMT, 3u, MAC_ARG(a2));
                send_deauth(radio, packet, a1, a2);
                break;
            }
        return;
    }

    if ((fc & IEEE80211_FCTL_TYPE) != IEEE80211_FTYPE_MGMT)
        return;
    v.subtype = ieee80211_fc_subtype(fc);
    if (v.subtype != ST_ASSOC_REQ && v.subtype != ST_REASSOC_REQ && v.subtype != ST_PROBE_REQ &&
        v.subtype != ST_AUTH)
        return;
    // Counted from the start of the frame, header included, so it is also the offset of the first
    // information element.
    size_t fixed = ieee80211_mgmt_fixed_len(fc);
    if (v.len < fixed)
        return;

    char summary[160];
    if (log_enabled__(LOG_MOD_COVRAD, LOG_DEBUG3))
        LOG(LOG_MOD_COVRAD, LOG_DEBUG3, "Resolving bindings for %s",
            dot11_frame_format(v.f, v.len, summary, sizeof(summary)));
    const uint8_t *ie = ieee80211_find_ie(v.f + fixed, (int)(v.len - fixed), 0, 0);
    // The element must end within the frame. An empty SSID, or one longer than COVRA_SSID_MAX, is
    // treated as if the frame named none.
    if (ie && v.f + fixed + (v.len - fixed) >= ie + 2 + ie[1] && ie[1] > 0 &&
        ie[1] <= COVRA_SSID_MAX) {
        v.have_ssid = true;
        memcpy(v.ssid.covraSSIDValue, ie + 2, ie[1]);
        v.ssid.covraSSIDLength = ie[1];
    }

    // The radio's one scratch array, shared with the refresh functions below. Lookups append to
    // it, so each user must reset the count first, and pointers into it do not outlast the next
    // use.
    struct array *found = &radio->bindings;
    found->count = 0;
    struct covraIndexEntry ckey, skey, gkey;
    client_key(&ckey, a2);
    uint32_t by_client = covrad_cache_lookup(radio->cache, &ckey, found);
    uint32_t by_ssid = 0;
    if (v.have_ssid) {
        ssid_key(&skey, &v.ssid);
        by_ssid = covrad_cache_lookup(radio->cache, &skey, found);
    }
    // A miss on either key sends the question to the controller, and no binding is tried for this
    // frame now. With a known client and an unknown SSID, one key is charged and only the SSID
    // gets a placeholder. A radio that is not running skips this and works with what the cache
    // holds.
    if ((by_client == 0 || (v.have_ssid && by_ssid == 0)) &&
        radio->mib.covraRadioStatus == COVRA_STATUS_RUNNING) {
        if (!admit_new_station(radio, true, (by_client == 0) + (v.have_ssid && by_ssid == 0),
                               v.subtype == ST_PROBE_REQ)) {
            LOG(LOG_MOD_COVRAD, LOG_DEBUG4, "Dropped new client " MAC_FMT " on radio " MAC_FMT,
                MAC_ARG(a2), MAC_ARG(radio->mib.covraRadioId));
            return;
        }
        if (by_client == 0)
            add_placeholder(radio, &ckey);
        if (v.have_ssid && by_ssid == 0)
            add_placeholder(radio, &skey);
        // The request is handed the packet with its Radiotap header on, the form in which
        // covrad_radio_input_radiotap() takes frames.
        packet_prepend(packet, rtlen);
        covrad_radio_request_binding(radio, a2, v.have_ssid ? &v.ssid : nullptr, signal, packet);
        packet_pull(packet, rtlen);
        return;
    }
    memset(&gkey, 0, sizeof(gkey));
    covrad_cache_lookup(radio->cache, &gkey, found);
    // Merges in place and returns the new count; entries beyond it are no longer valid.
    size_t n = covra_bindings_merge(static_cast<struct covraBinding *>(found->_buffer),
                                    found->count);
    found->count = n;
    (void)ctl;
    // The loop does not stop at the first admission, so a single Probe Request without an SSID can
    // get flows for several services.
    for (size_t i = 0; i < found->count; i++) {
        // A copy: the steps below may look the cache up again into the array.
        struct covraBinding binding = *array_at<struct covraBinding>(found, i);
        if (try_binding(radio, packet, &v, &binding, rtlen) < 0)
            send_answer(radio, packet, v.subtype);
    }
}

// A flow has one timer for both refresh and expiry, so whatever is armed last replaces what was
// pending. Cancelling first keeps the timer from being queued twice. Without a scheduler nothing
// is armed.
void arm(struct covrad_flow *flow, uint32_t ms, timer_cb cb)
{
    struct schedule *sched = flow->ctl->sched;
    if (!sched)
        return;
    schedule_cancel_timer(sched, &flow->expire);
    schedule_add_timer(sched, &flow->expire, ms, cb);
}

} // namespace

void covrad_radio_input_radiotap(struct covrad_radio *radio, struct packet *packet)
{
    // The bytes are read straight from data, hence the demand for a single fragment; 8 bytes are
    // the fixed part of a Radiotap header, whose length field is at offsets 2 and 3.
    if (radio->mib.covraSupportedBandSet && packet->nfrags == 1 && packet->length >= 8) {
        const uint8_t *rt = packet->data;
        size_t rtlen = (size_t)(rt[2] | rt[3] << 8);
        struct radiotap_iter it;
        int8_t signal = 0;
        int r = rtlen <= packet->length ? radiotap_iter_init(&it, rt, rtlen) : -1;
        // The iterator starts on the first field.  A field that does not fit
        // its header spoils the frame; one the walk does not know ends it,
        // the first one included.
        bool bad = rtlen > packet->length || (r < 0 && it.error == EINVAL);
        for (; r == 0; r = radiotap_iter_next(&it))
            if (it.index == RADIOTAP_SIGNAL_FIELD && it.size >= 1)
                signal = (int8_t)it.field[0];
        // The order matters: if the stated header length exceeds the packet, the iterator was
        // never set up, and bad keeps its error field from being read.
        if (!bad && it.error != EINVAL) {
            packet_pull(packet, rtlen);
            examine(radio, packet, signal, rtlen);
            // The header goes back on, so the caller gets the packet as it passed it in.
            packet_prepend(packet, rtlen);
        }
    }
    uint32_t now = now_seconds();
    // Driven by arriving packets, including those not examined above; the unsigned difference
    // holds across a clock wrap.
    if (now - radio->last_refresh >= radio->refresh_period)
        covrad_radio_refresh_vifs(radio);
}

// Turns the cached ESS template of a binding into what a VIF advertises, and returns the SSID if
// asked. Fails for a binding without visibility, without a cached template, without a complete
// SSID element, or with elements that do not parse. On failure out may be partly written.
int covrad_radio_rxh_template(struct covrad_cache *cache, const struct covraBinding *binding,
                              struct covrad_template *out, struct covraSSID *ssid)
{
    struct covrad_ess_template ess;
    if (!cache || binding->covraVisibility == COVRA_VISIBILITY_NONE ||
        covrad_cache_get_template(cache, binding, &ess) < 0)
        return -1;
    uint32_t len = ess.length < COVRAD_ESS_TEMPLATE_MAX ? ess.length : COVRAD_ESS_TEMPLATE_MAX;
    memset(out, 0, sizeof(*out));
    memcpy(out->head, ess.service_id, sizeof(out->head));
    memcpy(out->data, ess.octets, len);
    out->length = len;
    uint8_t *ie = const_cast<uint8_t *>(ieee80211_find_ie(out->data, (int)len, 0, 0));
    if (!ie || ie + 2 > out->data + len || ie + 2 + ie[1] > out->data + len)
        return -1;
    // Taken before the name is cut out below, so a caller learns the real SSID of a hidden service
    // too.
    if (ssid) {
        memset(ssid, 0, sizeof(*ssid));
        ssid->covraSSIDLength = ie[1] < COVRA_SSID_MAX ? ie[1] : COVRA_SSID_MAX;
        memcpy(ssid->covraSSIDValue, ie + 2, ssid->covraSSIDLength);
    }
    // Blanks the name: with a 5-byte SSID in a 40-byte template, the elements after it move down
    // by 5, the SSID's length becomes 0 and the template's 35. A UNICAST service is blanked
    // likewise, yet try_binding() still matches it to group-addressed frames without an SSID.
    if (binding->covraVisibility == COVRA_VISIBILITY_HIDDEN ||
        binding->covraVisibility == COVRA_VISIBILITY_UNICAST) {
        size_t cut = ie[1];
        uint8_t *rest = ie + 2 + cut;
        memmove(ie + 2, rest, (size_t)(out->data + len - rest));
        ie[1] = 0;
        out->length = (uint32_t)(len - cut);
    }
    return ieee80211_valid_ies(out->data, (int)out->length) ? 0 : -1;
}

void covrad_radio_refresh_vifs(struct covrad_radio *radio)
{
    if (!radio->mib.covraSupportedBandSet || !radio->cache)
        return;
    struct covraIndexEntry global;
    memset(&global, 0, sizeof(global));
    // Without a global binding the radio asks for one itself, under the same budget as new
    // stations. The placeholder sets cache room aside and no frame is held.
    if (radio->mib.covraRadioStatus == COVRA_STATUS_RUNNING && !radio->cache->global &&
        admit_new_station(radio, false, 1, false)) {
        add_placeholder(radio, &global);
        covrad_radio_request_binding(radio, COVRAD_PLACEHOLDER_CLIENT, nullptr, 0, nullptr);
    }
    struct array *found = &radio->bindings;
    found->count = 0;
    covrad_cache_bindings_by_index(radio->cache, &global, found);
    found->count = covra_bindings_merge(static_cast<struct covraBinding *>(found->_buffer),
                                        found->count);
    uint32_t mask = 0;
    uint32_t period = UINT32_MAX;
    for (size_t i = 0; i < found->count; i++) {
        const struct covraBinding *binding = array_at<struct covraBinding>(found, i);
        struct covrad_template tpl;
        if (covrad_radio_rxh_template(radio->cache, binding, &tpl, nullptr) < 0)
            continue;
        struct covrad_vif *vif = covrad_radio_alloc_bss(radio, binding->covraBSSIndexMask, &tpl,
                                                        ANY_BSSID, COVRAD_PLACEHOLDER_CLIENT);
        if (!vif)
            continue;
        unsigned slot = (unsigned)(vif - radio->vifs);
        // Two bindings may end up on the same slot. The mask stands for one hold per slot, so the
        // second hold is given back at once.
        if (mask & 1u << slot)
            covrad_radio_release_bss(radio, vif);
        else
            mask |= 1u << slot;
        // The shortest lifetime sets the pace: bindings of 60 s and 30 s give a refresh every 30
        // s. If no binding got a VIF, the old period stays.
        if (binding->covraBindingLifetime < period)
            period = binding->covraBindingLifetime;
    }
    if (period != UINT32_MAX)
        radio->refresh_period = period;
    // The holds of the last round are dropped only after those of this round are taken, and
    // vif_mask is replaced after that, so a VIF that is still offered is not given up in between.
    covrad_radio_release_all(radio);
    radio->vif_mask = mask;
    radio->last_refresh = now_seconds();
}

// Brings the radio in line with its cache: stale entries go first, then the VIFs are renewed, then
// each flow is matched with the binding it now has. The lookups use the same keys as admission,
// else a flow could lose a binding that had admitted it.
void covrad_radio_refresh(struct covrad_radio *radio)
{
    struct covrad_ctl *ctl = radio->ctl;
    if (!radio->cache)
        return;
    covrad_cache_sweep(radio->cache);
    covrad_radio_refresh_vifs(radio);
    struct array *found = &radio->bindings;
    for (struct covrad_flow *flow =
             covrad_table_first_radio_flow(ctl->table, radio->mib.covraRadioIfIndex);
         flow; flow = covrad_table_next_radio_flow(flow)) {
        if (flow->radio != radio)
            continue;
        found->count = 0;
        struct covraIndexEntry key;
        client_key(&key, flow->mib.covraClientMAC);
        covrad_cache_lookup(radio->cache, &key, found);
        if (flow->mib.covraServiceSSID.covraSSIDLength) {
            ssid_key(&key, &flow->mib.covraServiceSSID);
            covrad_cache_lookup(radio->cache, &key, found);
        }
        // Admission looked at the global index too: a flow admitted by a
        // global binding (a local service's) still has it.
        memset(&key, 0, sizeof(key));
        covrad_cache_lookup(radio->cache, &key, found);
        // The first visible binding for the flow's service wins. One with visibility NONE does not
        // count, so a withdrawn service leaves mine null. The pointer leads into the scratch array
        // and is used before the next lookup.
        const struct covraBinding *mine = nullptr;
        for (size_t i = 0; i < found->count && !mine; i++) {
            const struct covraBinding *b = array_at<struct covraBinding>(found, i);
            if (b->covraVisibility != COVRA_VISIBILITY_NONE &&
                memcmp(b->covraServiceId, flow->mib.covraServiceId, 16) == 0)
                mine = b;
        }
        // With a null binding this only arms a timer and removes nothing itself, so the walk over
        // the flows stays valid.
        covrad_radio_schedule_binding(flow, mine);
    }
}

void covrad_radio_schedule_binding(struct covrad_flow *flow, const struct covraBinding *binding)
{
    if (binding) {
        // Created at 1000 with a lifetime of 60 and now at 1010, 50 s are left and the refresh
        // comes in 46. Signed 64-bit values let an overdue binding go negative; it is raised to 4
        // and so refreshed at once.
        int64_t left = (int64_t)binding->covraBindingCreateTime +
                       (int64_t)binding->covraBindingLifetime - (int64_t)now_seconds();
        if (left < REFRESH_AHEAD)
            left = REFRESH_AHEAD;
        left -= REFRESH_AHEAD;
        uint32_t delay = left > MAX_DELAY_SECONDS ? MAX_DELAY_SECONDS : (uint32_t)left;
        flow->binding_expired = false;
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
            "Schedule binding refresh in %u sec on flow for client " MAC_FMT " on BSS " MAC_FMT,
            delay, MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
        arm(flow, delay * 1000, covrad_radio_binding_refresh_cb);
        return;
    }
    if (!covrad_table_flow_associated(flow)) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
            "No binding on flow for client " MAC_FMT " on BSS " MAC_FMT
            " - schedule immediate removal",
            MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
        arm(flow, 0, covrad_radio_binding_expiry_cb);
        return;
    }
    // Only the first call that finds the binding gone starts a request. Later ones must leave the
    // timer alone, or each would push the pending expiry further away and the flow would never
    // end. A new binding clears the flag.
    if (flow->binding_expired)
        return;
    flow->binding_expired = true;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
        "Binding on flow for client " MAC_FMT " on BSS " MAC_FMT " expired - schedule immediate request",
        MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
    arm(flow, 0, covrad_radio_binding_refresh_cb);
}

// Asks again for the flow's binding, holding no frame, then gives the answer 4 s. If a binding is
// found in time, covrad_radio_schedule_binding() arms the same timer anew and thereby cancels the
// expiry.
void covrad_radio_binding_refresh_cb(struct timer *timer)
{
    struct covrad_flow *flow = container_of(timer, struct covrad_flow, expire);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Refreshing binding on flow for client " MAC_FMT " on BSS " MAC_FMT,
        MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
    if (flow->radio)
        covrad_radio_request_binding(
            flow->radio, flow->mib.covraClientMAC,
            flow->mib.covraServiceSSID.covraSSIDLength ? &flow->mib.covraServiceSSID : nullptr,
            flow->last_signal, nullptr);
    arm(flow, REFRESH_ANSWER_MS, covrad_radio_binding_expiry_cb);
}

// Ends the flow, associated or not, when no binding came in time or an unassociated flow has none
// left. The timer is part of the flow, so neither may be touched after the removal.
void covrad_radio_binding_expiry_cb(struct timer *timer)
{
    struct covrad_flow *flow = container_of(timer, struct covrad_flow, expire);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
        "Terminating flow for client " MAC_FMT " on BSS " MAC_FMT " due to expired binding or policy",
        MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
    covrad_ctl_remove_flow(flow->ctl, flow);
}
