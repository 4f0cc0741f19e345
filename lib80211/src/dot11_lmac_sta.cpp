// Low-level MAC stations: AIDs, authentication and association state, the
// response cache, the response timers and the two inactivity watches.
#include <algorithm>
#include <cstring>

#include "dot11_lmac_priv.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"

using namespace dot11_lmac_priv;

namespace
{

// Responses older than this are forgotten; requests are given up after
// GIVE_UP_MS.
constexpr uint32_t CACHE_MAX_AGE_MS = 5000;
constexpr uint32_t GIVE_UP_MS = 8000;
// Longest wait between two deliveries of the same request, see retransmit.
constexpr uint32_t MAX_RETRANSMIT_INTERVAL_MS = 1000;
// A learned timeout never goes below this many TU.
constexpr uint32_t MIN_LEARNED_TIMEOUT_TU = 10;
// Largest number of seconds whose milliseconds fit 32 bits: 4294967 * 1000 = 4294967000, and one
// second more would wrap.
constexpr uint32_t MAX_TIMER_SECONDS = 4294967;

// Seconds before the idle limit at which the liveness checks begin.
constexpr unsigned LIVENESS_MARGIN = 8;
// The check that reaches this count disconnects the station, so eight Nullfuncs are sent before
// it.
constexpr unsigned LIVENESS_MAX_CHECKS = 9;

constexpr uint16_t REASON_UNSPECIFIED = 1, REASON_LEAVING = 3, REASON_STA_INACTIVITY = 4,
                   REASON_BSS_INACTIVITY = 8;

// Steps back from a timer embedded in a station to the station itself. The offset has to be that
// of the very member the timer is, which STA_OF takes care of.
struct dot11_lsta *sta_of(struct timer *t, size_t offset)
{
    return reinterpret_cast<struct dot11_lsta *>(reinterpret_cast<char *>(t) - offset);
}
#define STA_OF(timer, member) sta_of(timer, offsetof(struct dot11_lsta, _impl.member))

// Needed because cached_auth[0] may also hold an FT Action frame, whose body has no algorithm or
// transaction number.
bool is_auth(const struct packet *p)
{
    uint16_t fc = fc_of(p);
    return (fc & (IEEE80211_FCTL_TYPE | IEEE80211_FCTL_STYPE)) ==
           (IEEE80211_FTYPE_MGMT | IEEE80211_STYPE_AUTH);
}

const char *auth_algorithm_name(unsigned alg)
{
    switch (alg) {
    case 0:
        return "Open";
    case 2:
        return "FT";
    default:
        return "unknown";
    }
}

// Re-arms the timer, then hands a copy of the cached request with the Retry
// bit to the high-level MAC.  Re-arming first: an answer that arrives before
// `deliver` returns stops the timer, and must leave it stopped.
void retransmit(struct dot11_lsta *sta, struct packet *req, uint32_t age, struct timer *t,
                timer_cb cb)
{
    struct dot11_lmac *bss = sta->bss;
    // At least 1 ms: a request cached in this very millisecond must not
    // fire again in the same scheduler round.
    uint32_t next = std::clamp<uint32_t>(age, 1, MAX_RETRANSMIT_INTERVAL_MS);
    // The wait equals the request's age, so the age doubles each time: a first timeout at 100 ms
    // is followed by 200, 400, 800 and 1600. After that the cap applies and a delivery follows
    // every second.
    timer_start(sta, t, next, cb);
    // Only the copy gets the Retry bit, so the cached request stays as it was. A failed copy
    // merely skips this round, since the timer is already running.
    struct packet *copy = packet_copy_single(req);
    if (copy != nullptr) {
        store_le16(copy->data, (uint16_t)(fc_of(copy) | IEEE80211_FCTL_RETRY));
        if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG3)) {
            char text[256];
            dot11_frame_format(copy->data, copy->length, text, sizeof text);
            LMAC_LOG(bss, LOG_DEBUG3, "Retransmit %s from STA " MAC_FMT " age %u.%02us", text,
                     MAC_ARG(sta->mib.dot11StationID), age / 1000, age % 1000 / 10);
        }
        bss->ops.deliver(sta, copy);
        packet_release(copy);
    }
}

void log_timed_out(struct dot11_lsta *sta, struct packet *req, uint32_t age)
{
    if (!log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1))
        return;
    char text[256];
    dot11_frame_format(req->data, req->length, text, sizeof text);
    LMAC_LOG(sta->bss, LOG_DEBUG1, "%s from STA " MAC_FMT " timed out after %u.%02us", text,
             MAC_ARG(sta->mib.dot11StationID), age / 1000, age % 1000 / 10);
}

// The station is told first, then the high-level MAC through a generated Deauth. That frame
// already clears the state in rx_chain. The last two calls make sure of it when no packet could be
// allocated, and otherwise find little left to do.
void disconnect(struct dot11_lsta *sta, uint16_t reason)
{
    dot11_lmac_send_disassoc(sta, reason);
    dot11_lmac_send_deauth(sta, REASON_LEAVING);
    dot11_lmac_recv_deauth(sta, REASON_LEAVING);
    dot11_lmac_disassociate(sta);
    dot11_lmac_deauthenticate(sta);
}

void age_entry(struct dot11_lsta *sta, struct packet **entry, uint32_t response_ms,
               const char *what)
{
    // A request still waiting for its answer is not aged here. Its timer takes care of it.
    if (entry[1] == nullptr)
        return;
    uint32_t age = age_ms(response_ms);
    // An answer exactly 5000 ms old is still kept. Past that, request and answer are dropped
    // together.
    if (age <= CACHE_MAX_AGE_MS)
        return;
    LMAC_LOG(sta->bss, LOG_DEBUG3, "Purging cached %s for STA " MAC_FMT " age %u ms", what,
             MAC_ARG(sta->mib.dot11StationID), age);
    release(entry[0]);
    release(entry[1]);
}

} // namespace

// ---- AIDs ----

void dot11_aid_init(uint32_t *aids)
{
    memset(aids, 0, DOT11_AID_WORDS * sizeof *aids);
}

// Returns the lowest free AID, or -1 when none is left.
int dot11_aid_find(const uint32_t *aids)
{
    for (unsigned w = 0; w < DOT11_AID_WORDS; w++) {
        // A full word must be skipped, because __builtin_ctz is undefined for 0.
        if (aids[w] == UINT32_MAX)
            continue;
        // Bit 0 of word 0 is AID 1. With word 0 full and word 1 holding 0x7, the lowest clear bit
        // is 3, which gives 32 + 3 + 1 = 36.
        unsigned aid = 32 * w + (unsigned)__builtin_ctz(~aids[w]) + 1;
        // The last word may have clear bits beyond the highest AID, and these must not be handed
        // out.
        return aid > DOT11_AID_MAX ? -1 : (int)aid;
    }
    return -1;
}

void dot11_aid_set(uint32_t *aids, unsigned aid)
{
    // AID 33 is bit 0 of word 1. The range test keeps AID 0 from wrapping to a huge index and
    // larger ones from leaving the map.
    if (aid >= 1 && aid <= DOT11_AID_MAX)
        aids[(aid - 1) / 32] |= 1u << ((aid - 1) % 32);
}

// AIDs out of range are ignored, so clearing the 0 of a station that never got one changes
// nothing.
void dot11_aid_clear(uint32_t *aids, unsigned aid)
{
    if (aid >= 1 && aid <= DOT11_AID_MAX)
        aids[(aid - 1) / 32] &= ~(1u << ((aid - 1) % 32));
}

// ---- station life ----

void dot11_lmac_init_sta(struct dot11_lmac *bss, struct dot11_lsta *sta, const uint8_t *addr)
{
    // Overwrites the cache pointers and timers without releasing anything, so the station must be
    // new or purged.
    memset(sta, 0, sizeof *sta);
    memcpy(sta->mib.dot11StationID, addr, 6);
    memcpy(sta->mib.dot11APMacAddress, bss->mib.dot11StationID, 6);
    // Each station has its own copies of the timeouts because dot11_lmac_adjust_timeouts lowers
    // them individually.
    sta->mib.dot11AuthenticationResponseTimeout = bss->mib.dot11AuthenticationResponseTimeout;
    sta->mib.dot11AssociationResponseTimeout = bss->mib.dot11AssociationResponseTimeout;
    sta->mib.dot11BssMaxIdlePeriod = bss->mib.dot11BssMaxIdlePeriod;
    timer_init(&sta->_impl.auth_timer);
    timer_init(&sta->_impl.assoc_timer);
    timer_init(&sta->_impl.liveness_timer);
    timer_init(&sta->_impl.idle_timer);
    sta->_impl.rx_last_seq = 0xffff;
    sta->bss = bss;
}

void dot11_lmac_purge_sta(struct dot11_lsta *sta)
{
    ASSERT(sta->bss);
    // A station that goes away while associated must give its AID back and
    // leave the count right, or the BSS fills up with ghosts.
    dot11_lmac_disassociate(sta);
    // dot11_lmac_disassociate returns early for a station that is not associated, so every timer
    // is stopped here again. A timer left running would later find its station through memory that
    // has been given up.
    timer_stop(sta, &sta->_impl.auth_timer);
    timer_stop(sta, &sta->_impl.assoc_timer);
    timer_stop(sta, &sta->_impl.liveness_timer);
    timer_stop(sta, &sta->_impl.idle_timer);
    release(sta->_impl.cached_auth[0]);
    release(sta->_impl.cached_auth[1]);
    release(sta->_impl.cached_assoc[0]);
    release(sta->_impl.cached_assoc[1]);
    memset(&sta->mib, 0, sizeof sta->mib);
    sta->_impl.sta_flags = 0;
    // Cleared last, since stopping the timers goes through the BSS.
    sta->bss = nullptr;
}

int dot11_lmac_set_ssid(struct dot11_lsta *sta, const struct dot11_lsta_mib *mib)
{
    // Refuse an overlong SSID before anything is written, so the old settings stay complete.
    if (mib->ssidLength > 32) {
        errno = EINVAL;
        return -1;
    }
    memcpy(sta->mib.dot11DesiredSSID, mib->dot11DesiredSSID, sizeof sta->mib.dot11DesiredSSID);
    sta->mib.ssidLength = mib->ssidLength;
    sta->mib.inactivityPeriod = mib->inactivityPeriod;
    // Only bit 0 is taken from the caller, and the station's other option bits are kept.
    sta->mib.staOptions = (sta->mib.staOptions & ~1u) | (mib->staOptions & 1u);
    // Builds the complete SSID element in advance, so that rxh_probe_req can compare it directly.
    // Length 0 makes that function fall back to the BSS's SSID.
    memset(sta->_impl.ssid_ie, 0, sizeof sta->_impl.ssid_ie);
    sta->_impl.ssid_ie[0] = WLAN_EID_SSID;
    sta->_impl.ssid_ie[1] = mib->ssidLength;
    memcpy(sta->_impl.ssid_ie + 2, mib->dot11DesiredSSID, mib->ssidLength);
    // A delay of 0 lets the idle callback run soon and work out the remaining time under the new
    // period. If the period is 0 or the station is not associated, this only stops the timer.
    dot11_lmac_arm_idle(sta, 0);
    return 0;
}

void dot11_lmac_authenticate(struct dot11_lsta *sta)
{
    if (sta->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED)
        return;
    LMAC_LOG(sta->bss, LOG_DEBUG1, "STA " MAC_FMT " authenticated using %s algorithm",
             MAC_ARG(sta->mib.dot11StationID),
             auth_algorithm_name(sta->mib.dot11AuthenticationAlgorithm));
    sta->_impl.sta_flags |= DOT11_LSTA_AUTHENTICATED;
}

void dot11_lmac_deauthenticate(struct dot11_lsta *sta)
{
    // Stopped before the state test, because a request may be pending for a station that is not
    // authenticated yet.
    timer_stop(sta, &sta->_impl.auth_timer);
    if (!(sta->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED))
        return;
    LMAC_LOG(sta->bss, LOG_DEBUG1, "STA " MAC_FMT " deauthenticated",
             MAC_ARG(sta->mib.dot11StationID));
    sta->_impl.sta_flags &= (uint8_t)~DOT11_LSTA_AUTHENTICATED;
}

void dot11_lmac_disassociate(struct dot11_lsta *sta)
{
    struct dot11_lmac *bss = sta->bss;
    // Likewise stopped in any case, as an unanswered request may belong to a station not yet
    // associated.
    timer_stop(sta, &sta->_impl.assoc_timer);
    if (!(sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED))
        return;
    LMAC_LOG(bss, LOG_DEBUG1, "STA " MAC_FMT " with AID %u disassociated",
             MAC_ARG(sta->mib.dot11StationID), sta->mib.dot11AssociateID);
    timer_stop(sta, &sta->_impl.liveness_timer);
    timer_stop(sta, &sta->_impl.idle_timer);
    // The driver is called while the AID, the flag and the MIB are still those of the association.
    bss->ops.disassociated(sta);
    // The AID must be freed before the MIB is rebuilt below, which sets it to 0.
    dot11_aid_clear(bss->_impl.aids, sta->mib.dot11AssociateID);
    if (bss->mib.dot11AssociatedStationCount > 0)
        bss->mib.dot11AssociatedStationCount--;
    sta->_impl.rx_last_seq = 0xffff;
    sta->_impl.sta_flags &= (uint8_t)~DOT11_LSTA_ASSOCIATED;

    const struct dot11_lsta_mib &old = sta->mib;
    // Starts from zero and copies only what outlives an association: addresses, SSID, timeouts
    // including learned ones, and the last reasons and failure codes. Counters, AID,
    // authentication algorithm and inactivityPeriod are lost, so the idle watch stays off until
    // dot11_lmac_set_ssid is called again.
    struct dot11_lsta_mib m = {};
    memcpy(m.dot11StationID, old.dot11StationID, 6);
    memcpy(m.dot11APMacAddress, old.dot11APMacAddress, 6);
    memcpy(m.dot11DesiredSSID, old.dot11DesiredSSID, sizeof m.dot11DesiredSSID);
    m.ssidLength = old.ssidLength;
    m.staOptions = old.staOptions & 1u;
    m.dot11AuthenticationResponseTimeout = old.dot11AuthenticationResponseTimeout;
    m.dot11AssociationResponseTimeout = old.dot11AssociationResponseTimeout;
    m.dot11BssMaxIdlePeriod = old.dot11BssMaxIdlePeriod;
    m.dot11DisassociateReason = old.dot11DisassociateReason;
    m.dot11DeauthenticateReason = old.dot11DeauthenticateReason;
    m.dot11AuthenticateFailStatus = old.dot11AuthenticateFailStatus;
    m.dot11AssociateFailStatus = old.dot11AssociateFailStatus;
    m.dot11ReassociateFailStatus = old.dot11ReassociateFailStatus;
    sta->mib = m;
}

// Called before the cache is consulted and from both inactivity watches, so old entries also go
// away when the station sends no more requests.
void dot11_lmac_update_cache(struct dot11_lsta *sta)
{
    age_entry(sta, sta->_impl.cached_auth, sta->_impl.auth_response_ms, "Auth");
    age_entry(sta, sta->_impl.cached_assoc, sta->_impl.assoc_response_ms, "Assoc-Resp");
}

void dot11_lmac_arm_liveness(struct dot11_lsta *sta, uint32_t seconds)
{
    // Stopping first means that a call for a station with no idle limit or no association switches
    // the watch off.
    timer_stop(sta, &sta->_impl.liveness_timer);
    if (!(sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED) || sta->mib.dot11BssMaxIdlePeriod == 0)
        return;
    sta->bss->ops.timer_start(sta->bss, &sta->_impl.liveness_timer,
                              std::min(seconds, MAX_TIMER_SECONDS) * 1000, dot11_lmac_liveness_cb);
}

// Works like dot11_lmac_arm_liveness, but depends on inactivityPeriod.
void dot11_lmac_arm_idle(struct dot11_lsta *sta, uint32_t seconds)
{
    timer_stop(sta, &sta->_impl.idle_timer);
    if (!(sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED) || sta->mib.inactivityPeriod == 0)
        return;
    sta->bss->ops.timer_start(sta->bss, &sta->_impl.idle_timer,
                              std::min(seconds, MAX_TIMER_SECONDS) * 1000, dot11_lmac_idle_cb);
}

// ---- learned timeouts ----

void dot11_lmac_adjust_timeouts(struct dot11_lsta *sta, uint32_t ms)
{
    // Converts to TU of 1024 microseconds, rounded to the nearest: 100 ms gives 100512 / 1024 =
    // 98. The product is formed in 64 bits so that a large age cannot overflow.
    uint32_t t = (uint32_t)(((uint64_t)ms * 1000 + 512) / 1024);
    // Two requests a millisecond apart must not teach a timeout of 0, which
    // would answer everything locally at once.
    if (t < MIN_LEARNED_TIMEOUT_TU) {
        t = MIN_LEARNED_TIMEOUT_TU;
        ms = dot11_tu_to_ms(t);
    }
    // Timeouts are only ever lowered. As t is below the field's old value, the narrowing cast
    // loses nothing.
    if (t < sta->mib.dot11AuthenticationResponseTimeout) {
        LMAC_LOG(sta->bss, LOG_DEBUG1, "Adjusting authentication timeout to %u ms for STA " MAC_FMT,
                 ms, MAC_ARG(sta->mib.dot11StationID));
        sta->mib.dot11AuthenticationResponseTimeout = (uint16_t)t;
    }
    if (t < sta->mib.dot11AssociationResponseTimeout) {
        LMAC_LOG(sta->bss, LOG_DEBUG1, "Adjusting association timeout to %u ms for STA " MAC_FMT,
                 ms, MAC_ARG(sta->mib.dot11StationID));
        sta->mib.dot11AssociationResponseTimeout = (uint16_t)t;
    }
}

void dot11_lmac_auth_aborted(struct dot11_lsta *sta)
{
    // A pending timer of an unauthenticated station means that its request was never settled.
    // Callers must therefore come here before they stop the timer.
    if (!timer_ispending(&sta->_impl.auth_timer) ||
        (sta->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED))
        return;
    uint32_t age = age_ms(sta->_impl.auth_request_ms);
    LMAC_LOG(sta->bss, LOG_DEBUG1, "Authentication aborted after %u ms by STA " MAC_FMT, age,
             MAC_ARG(sta->mib.dot11StationID));
    // Half the time the station was willing to wait, so that the next local answer comes before it
    // gives up. A station that starts over after 600 ms teaches 300 ms, which is 293 TU.
    dot11_lmac_adjust_timeouts(sta, age / 2);
}

// Counterpart of dot11_lmac_auth_aborted. Either one may lower both timeouts.
void dot11_lmac_assoc_aborted(struct dot11_lsta *sta)
{
    if (!timer_ispending(&sta->_impl.assoc_timer) ||
        (sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED))
        return;
    uint32_t age = age_ms(sta->_impl.assoc_request_ms);
    LMAC_LOG(sta->bss, LOG_DEBUG1, "Association aborted after %u ms by STA " MAC_FMT, age,
             MAC_ARG(sta->mib.dot11StationID));
    dot11_lmac_adjust_timeouts(sta, age / 2);
}

// ---- timers ----

void dot11_lmac_auth_timeout_cb(struct timer *timer)
{
    struct dot11_lsta *sta = STA_OF(timer, auth_timer);
    struct packet *req = sta->_impl.cached_auth[0];
    // The request may have been released, or its copy may have failed. Nothing is re-armed then.
    if (req == nullptr)
        return;
    uint32_t age = age_ms(sta->_impl.auth_request_ms);
    bool auth = is_auth(req);
    // The receive chain cached it: an Authentication frame holds its fixed fields.
    uint16_t alg = auth ? load_le16(req->data + 24) : 0;
    uint16_t trans = auth ? load_le16(req->data + 26) : 0;

    // The local answer is given only to an Open System request whose timeout has passed and only
    // while the station is not yet authenticated.
    if (auth && !(lmac_flags(req) & DOT11_LMAC_REMOTE_ONLY) &&
        !(sta->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED) &&
        age >= dot11_tu_to_ms(sta->mib.dot11AuthenticationResponseTimeout)) {
        dot11_lmac_send_auth(sta, alg, (uint16_t)(trans + 1), 0);
        // Sending the answer may change the cache, so the old pointer must not be used any
        // further.
        req = sta->_impl.cached_auth[0];
        if (req == nullptr)
            return;
    }
    // Delivery goes on even after a local answer, because the high-level MAC still has to learn of
    // the station.
    if (age < GIVE_UP_MS) {
        retransmit(sta, req, age, &sta->_impl.auth_timer, dot11_lmac_auth_timeout_cb);
        return;
    }
    log_timed_out(sta, req, age);
    // An FT request is given up without an answer, as its body has no transaction to reply to.
    if (!auth)
        return;
    // A station already told that it is authenticated has to be sent a Deauth. One still waiting
    // gets a failure status instead.
    if (sta->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED)
        dot11_lmac_send_deauth(sta, REASON_UNSPECIFIED);
    else
        dot11_lmac_send_auth(sta, alg, (uint16_t)(trans + 1), 1);
    // Tells the high-level MAC that the station is gone, and clears the state and caches on the
    // way through rx_chain.
    dot11_lmac_recv_deauth(sta, REASON_UNSPECIFIED);
}

void dot11_lmac_assoc_timeout_cb(struct timer *timer)
{
    struct dot11_lsta *sta = STA_OF(timer, assoc_timer);
    struct packet *req = sta->_impl.cached_assoc[0];
    if (req == nullptr)
        return;
    // Subtype of the response, chosen as in rxh_assoc_req: 1 for association, 3 for reassociation.
    unsigned subtype = ieee80211_fc_subtype(fc_of(req)) == 0 ? 1 : 3;
    uint32_t age = age_ms(sta->_impl.assoc_request_ms);

    // Here the station must already be authenticated but not associated, and the request not
    // reserved for the high-level MAC.
    if ((sta->_impl.sta_flags & (DOT11_LSTA_AUTHENTICATED | DOT11_LSTA_ASSOCIATED)) ==
            DOT11_LSTA_AUTHENTICATED &&
        !(lmac_flags(req) & DOT11_LMAC_REMOTE_ONLY) &&
        age >= dot11_tu_to_ms(sta->mib.dot11AssociationResponseTimeout)) {
        dot11_lmac_send_assoc_resp(sta, subtype, 0);
        // Read again for the same reason as in dot11_lmac_auth_timeout_cb.
        req = sta->_impl.cached_assoc[0];
        if (req == nullptr)
            return;
    }
    if (age < GIVE_UP_MS) {
        retransmit(sta, req, age, &sta->_impl.assoc_timer, dot11_lmac_assoc_timeout_cb);
        return;
    }
    log_timed_out(sta, req, age);
    // The station may have been associated by a local answer that the high-level MAC never
    // confirmed. That association is taken back, while the authentication remains.
    if (sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED)
        dot11_lmac_send_disassoc(sta, REASON_UNSPECIFIED);
    else
        dot11_lmac_send_assoc_resp(sta, subtype, 1);
    dot11_lmac_recv_disassoc(sta, REASON_UNSPECIFIED);
}

void dot11_lmac_liveness_cb(struct timer *timer)
{
    struct dot11_lsta *sta = STA_OF(timer, liveness_timer);
    struct dot11_lmac *bss = sta->bss;
    dot11_lmac_update_cache(sta);

    uint32_t heard;
    // Without a figure from the driver, the time of the last frame seen by rx_chain is used.
    if (bss->ops.get_inactivity == nullptr || bss->ops.get_inactivity(sta, &heard, nullptr) < 0)
        heard = now_sec() - sta->mib.dot11ReceiveTimeStamp;
    uint64_t max = dot11_ktu_to_sec(sta->mib.dot11BssMaxIdlePeriod);
    // Summed in 64 bits, so a very large silence cannot wrap and look recent.
    uint64_t deadline = (uint64_t)heard + LIVENESS_MARGIN;

    // With a limit of 300 seconds and 100 of silence, 108 is below 300 and the timer is set to the
    // remaining 192. At 292 the checks begin. The test for 3 seconds keeps a station with a limit
    // inside the margin alive as long as it is heard.
    if (heard < 3 || deadline < max) {
        // The station has answered after one or more checks, so the high-level MAC is shown a sign
        // of life too.
        if (sta->_impl.liveness_checks != 0) {
            dot11_lmac_recv_nullfunc(sta);
            sta->_impl.liveness_checks = 0;
        }
        dot11_lmac_arm_liveness(sta, max > deadline ? (uint32_t)std::min<uint64_t>(max - deadline, UINT32_MAX) : 1);
        return;
    }
    // The checks come one second apart, so starting at 292 seconds the ninth falls on the limit of
    // 300.
    if (++sta->_impl.liveness_checks >= LIVENESS_MAX_CHECKS) {
        LMAC_LOG(bss, LOG_DEBUG1, "Disconnecting STA " MAC_FMT " due to STA inactivity",
                 MAC_ARG(sta->mib.dot11StationID));
        disconnect(sta, REASON_STA_INACTIVITY);
        return;
    }
    LMAC_LOG(bss, LOG_DEBUG3, "STA " MAC_FMT " not heard in %u sec - liveness check #%u",
             MAC_ARG(sta->mib.dot11StationID), heard, sta->_impl.liveness_checks);
    // If no frame could be sent, the check still counts and the next one follows in a second.
    if (dot11_lmac_send_nullfunc(sta) < 0)
        LMAC_LOG(bss, LOG_DEBUG1, "Out of buffer space");
    dot11_lmac_arm_liveness(sta, 1);
}

// Watches the other direction: how long the BSS has sent nothing to the station.
void dot11_lmac_idle_cb(struct timer *timer)
{
    struct dot11_lsta *sta = STA_OF(timer, idle_timer);
    struct dot11_lmac *bss = sta->bss;
    dot11_lmac_update_cache(sta);

    uint32_t quiet;
    if (bss->ops.get_inactivity == nullptr || bss->ops.get_inactivity(sta, nullptr, &quiet) < 0)
        quiet = now_sec() - sta->mib.dot11TransmitTimeStamp;
    uint32_t period = sta->mib.inactivityPeriod;
    // A period of 0 turns the watch off, so the timer is not armed again.
    if (period == 0)
        return;
    // With a period of 60 and 45 seconds of silence, the callback comes back in 15.
    if (quiet < period) {
        dot11_lmac_arm_idle(sta, period - quiet);
        return;
    }
    // With a period of 60 and a limit of 3, pings go out at about 60 and 120 seconds and the
    // station is disconnected at 180. A limit of 0 or 1 disconnects without any ping. The product
    // is 64 bits wide so that it cannot wrap.
    if ((uint64_t)quiet < (uint64_t)period * bss->mib.idleProbeLimit) {
        LMAC_LOG(bss, LOG_DEBUG3, "No response to STA " MAC_FMT " in %u sec - sending Nullfunc ping",
                 MAC_ARG(sta->mib.dot11StationID), quiet);
        // The ping goes to the high-level MAC in the station's name, to draw a frame from it
        // towards the station.
        dot11_lmac_recv_nullfunc(sta);
        dot11_lmac_arm_idle(sta, period);
        return;
    }
    LMAC_LOG(bss, LOG_DEBUG1, "Disconnecting STA " MAC_FMT " due to BSS inactivity",
             MAC_ARG(sta->mib.dot11StationID));
    disconnect(sta, REASON_BSS_INACTIVITY);
}
