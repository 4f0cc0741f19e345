// The authenticator object: configuration checks, BSS elements, stations,
// the driver that runs the machines, timers and the inactivity check.
#include <cstdlib>

#include "dot11_auth_priv.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_rate.h"

using namespace dot11_auth_priv;

namespace
{

// A name's position is its state number, and the pairwise, group-key and countermeasures states
// share one numbering. Inserting or moving an entry therefore renames every state after it; state
// 3 reads R1_START and state 24 COUNTERMEASURES_INIT.
constexpr const char *state_names[] = {
    "",
    "DISCONNECT",
    "DISCONNECTED",
    "R1_START",
    "FT_INIT_AUTH",
    "FT_INIT_ASSOC",
    "FT_INIT_GET_R1_SA",
    "FT_INIT_R1_SA",
    "FT_PTK_START",
    "FT_PTK_CALC_NEGOTIATING",
    "FT_PTK_CALC_NEGOTIATING3",
    "FT_PTK_INIT_DONE",
    "FT_AUTH",
    "FT_GET_PMK_R1_SA",
    "FT_PMK_R1_SA_RECD",
    "FT_HANDSHAKE_DONE",
    "OPEN_DONE",
    "IDLE",
    "KEYERROR",
    "REKEYESTABLISHED",
    "REKEYNEGOTIATING",
    "GTK_INIT",
    "SETKEYS",
    "SETKEYSDONE",
    "COUNTERMEASURES_INIT",
    "COUNTERMEASURES_UPDATE",
    "COUNTERMEASURES_INVOKE",
    "COUNTERMEASURES_WAIT",
    "COUNTERMEASURES_RESUME",
};

// True as soon as one of the listed suites is configured; an empty list gives false.
bool any_akm(const struct dot11_auth_config *c, std::initializer_list<uint32_t> akms)
{
    for (uint32_t a : akms)
        if (dot11_auth_config_has_akm(c, a))
            return true;
    return false;
}

// Writes one BSS element into its buffer; -1 for a writer failure or an
// element the buffer cannot hold (the configuration comes from outside).
int write_element(struct dot11_auth *auth, int (*writer)(const struct dot11_auth_config *,
                                                          uint8_t *, size_t),
                  uint8_t *out, size_t room, const char *what)
{
    // Clearing first leaves zeros behind whatever element is written, so a short or absent one has
    // no stale tail.
    memset(out, 0, room);
    int n = writer(&auth->config, out, room);
    if (n < 0)
        return -1;
    // The writer returns the size the element needs, which can exceed the room it was given. Such
    // a result means the buffer holds no usable element, so it is zeroed again before failing.
    if ((size_t)n > room) {
        AUTH_LOG(auth, LOG_ERROR, "%s element of %d bytes does not fit", what, n);
        memset(out, 0, room);
        return -1;
    }
    return 0;
}

// Successor of a linked station, or null at the end. The list is circular through auth->stations,
// so reaching the head means the walk is over; the head itself must never be turned into a record.
struct dot11_rsna *next_station(struct dot11_auth *auth, struct dot11_rsna *rsna)
{
    struct list *n = rsna->link._next;
    return n == &auth->stations ? nullptr : list_entry(n, struct dot11_rsna, link);
}

// One pairwise and one group-key step of a station, then its one-shot
// events are cleared.  1 when a machine changed state.
int step_station(struct dot11_auth *auth, struct dot11_rsna *rsna)
{
    // Publishing the record lets dot11_auth_release_sta, when called from a callback inside the
    // step, report through current_gone that the host is about to free it.
    auth->_impl.current = rsna;
    auth->_impl.current_gone = 0;
    int changed = dot11_r1kh_step(rsna);
    // After a release the record may already be freed, so nothing below may touch it. Returning 1
    // counts the loss as a change and makes the driver do another round.
    if (gone(auth, rsna))
        return 1;
    changed |= dot11_gtk_step(rsna);
    if (gone(auth, rsna))
        return 1;
    // Events outside the keep mask last for one step of both machines; left set, they would fire
    // again in the next round.
    rsna->flags &= DOT11_RSNA_ONESHOT_KEEP;
    auth->_impl.current = nullptr;
    return changed;
}

// Runs the driver unless it is running; -1 when the station went away.
int run_unless_busy(struct dot11_auth *auth, struct dot11_rsna *rsna)
{
    // Callbacks made by the running driver can end up here. A nested run would trip the assertion
    // in dot11_auth_run, so the caller's event bit is just left recorded.
    if (auth->_impl.busy)
        return 0;
    return dot11_auth_run(auth, rsna);
}

// ---- timer callbacks ----

void rekey_expired(struct timer *t)
{
    // The timer is embedded in the authenticator, so its address alone leads back to the owner. No
    // station is targeted: the group machine reacts to the flag and the run then steps the listed
    // stations.
    auto *auth = container_of(t, struct dot11_auth, rekey_timer);
    auth->_impl.GTKReKey = 1;
    run_unless_busy(auth, nullptr);
}

void countermeasures_expired(struct timer *t)
{
    auto *auth = container_of(t, struct dot11_auth, countermeasures_timer);
    // Stays set until the driver's BSS step has seen it, then dot11_auth_run clears it.
    auth->_impl.countermeasures |= DOT11_CM_HOLD_EXPIRED;
    run_unless_busy(auth, nullptr);
}

void eapol_expired(struct timer *t)
{
    auto *rsna = container_of(t, struct dot11_rsna, eapol_timer);
    set(rsna, DOT11_TimeoutEvt);
    // Naming the station as target gets it stepped even when it is not on the station list.
    run_unless_busy(rsna->auth, rsna);
}

void pmk_expired(struct timer *t)
{
    auto *rsna = container_of(t, struct dot11_rsna, pmk_timer);
    AUTH_LOG(rsna->auth, LOG_DEBUG1, "Rekeying PMK for " MAC_FMT, STA_ARG(rsna));
    set(rsna, DOT11_PMKRekey);
    run_unless_busy(rsna->auth, rsna);
}

void inactivity_expired(struct timer *t)
{
    auto *rsna = container_of(t, struct dot11_rsna, sa_timer);
    struct dot11_auth *auth = rsna->auth;
    uint32_t inactivity;
    // The host's own figure is preferred. Without that callback, or when it fails, the time since
    // last_activity is used.
    if (!auth->ops.get_inactivity || auth->ops.get_inactivity(rsna, &inactivity) < 0)
        inactivity = now_seconds() - rsna->last_activity;
    // Traffic since the timer was armed only shortens the next wait: with a limit of 307 s and 100
    // s of inactivity the timer is restarted for 207 s. A negative result means the limit has been
    // reached.
    if (start_inactivity_check(rsna, inactivity) < 0) {
        AUTH_LOG(auth, LOG_DEBUG1, "Disconnecting STA " MAC_FMT " due to inactivity",
                 STA_ARG(rsna));
        set(rsna, DOT11_Disconnect);
        // Reason code 4 is 802.11's disassociation due to inactivity. It is stored before the run
        // so that the machines find it when they act on the disconnect event.
        rsna->reason = 4;
        run_unless_busy(auth, rsna);
    }
}

// The object's key material: the PSK copy, the nonce counter, GMK and GTKs.
void wipe_keys(struct dot11_auth *auth)
{
    // Only the object's copy of the PSK is cleared; the configuration passed to dot11_auth_init
    // stays as the caller left it.
    secure_zero(auth->config.dot11RSNAConfigPSKValue, sizeof auth->config.dot11RSNAConfigPSKValue);
    secure_zero(auth->_impl.Counter, sizeof auth->_impl.Counter);
    secure_zero(auth->_impl.GNonce, sizeof auth->_impl.GNonce);
    secure_zero(auth->_impl.GMK, sizeof auth->_impl.GMK);
    secure_zero(auth->_impl.GTK, sizeof auth->_impl.GTK);
}

} // namespace

namespace dot11_auth_priv
{

// Copies the whole frame into a new packet that the caller must release. Returns null when the
// pool is exhausted and, unlike alloc_frame, logs nothing.
struct packet *copy_packet(struct mempool *pool, const struct packet *p)
{
    struct packet *c = packet_alloc(pool, p->length);
    if (c)
        packet_read(p, 0, p->length, c->data);
    return c;
}

void out_of_buffers(struct dot11_auth *auth)
{
    AUTH_LOG(auth, LOG_DEBUG1, "Out of buffer space");
}

struct packet *alloc_frame(struct dot11_auth *auth, size_t length)
{
    struct packet *p = packet_alloc(auth->pool, length);
    if (!p) {
        out_of_buffers(auth);
        return nullptr;
    }
    // Builders may rely on zeros in every field they do not set.
    memset(p->data, 0, length);
    return p;
}

void release_pair(struct packet *pair[2])
{
    packet_release(pair[0]);
    packet_release(pair[1]);
    // Both slots are emptied so that the owner's record keeps no pointer to a released packet.
    pair[0] = pair[1] = nullptr;
}

// Arms the station's timer for the rest of its idle allowance. Returns -1 when the allowance is
// used up, and 0 when the timer was started or the check is disabled by a limit of 0.
int start_inactivity_check(struct dot11_rsna *rsna, uint32_t inactivity)
{
    struct dot11_auth *auth = rsna->auth;
    uint32_t limit = dot11_auth_idle_limit(auth->config.dot11BssMaxIdlePeriod);
    // This test also keeps the unsigned subtraction below from wrapping, and a limit of 0 always
    // ends here without a timer.
    if (inactivity >= limit)
        return limit ? -1 : 0;
    timer_restart(auth, &rsna->sa_timer, seconds_to_ms(limit - inactivity), inactivity_expired);
    return 0;
}

} // namespace dot11_auth_priv

const char *dot11_auth_state_name(unsigned state)
{
    return state < ARRAY_SIZE(state_names) ? state_names[state] : "?";
}

// Converts a period in units of 1000 TU (1.024 s) to seconds, rounded to nearest: 300 gives 307.
// The product needs 64 bits, since 65535 * 1024000 is far above the 32-bit range; the result,
// 67108, fits easily.
uint32_t dot11_auth_idle_limit(uint16_t period)
{
    return (uint32_t)(((uint64_t)period * 1024000u + 500000u) / 1000000u);
}

int dot11_auth_init(struct dot11_auth *auth, const struct dot11_auth_config *config,
                    const struct dot11_auth_ops *ops, struct dot11_auth_cache *cache,
                    struct mempool *pool)
{
    // With RSNA off the cache is dropped as well, so the checks below that need one also reject an
    // open configuration that lists an 802.1X suite or activates pre-authentication.
    bool security = (config->authOptions & DOT11_AUTH_RSNA_ACTIVATED) != 0;
    if (!security)
        cache = nullptr;
    memset(auth, 0, sizeof *auth);
    // The copy includes the PSK, which is why each failure return below wipes the keys first.
    auth->config = *config;
    auth->config.authOptions |=
        DOT11_AUTH_RSNA_IMPLEMENTED | DOT11_AUTH_PREAUTH_IMPLEMENTED | DOT11_AUTH_FT_IMPLEMENTED;
    // Without ops the callbacks stay null from the memset, so each use of an optional one has to
    // test it.
    if (ops)
        auth->ops = *ops;
    list_init(&auth->stations);
    auth->cache = cache;
    auth->pool = pool;

    const struct dot11_auth_config *c = &auth->config;
    if (security && !any_akm(c, {DOT11_AKM_PSK, DOT11_AKM_WPA_PSK, DOT11_AKM_FT_PSK,
                                 DOT11_AKM_PSK_SHA256, DOT11_AKM_8021X, DOT11_AKM_WPA_8021X,
                                 DOT11_AKM_FT_8021X, DOT11_AKM_8021X_SHA256})) {
        AUTH_LOG(auth, LOG_ERROR, "RSN/WPA requires an RSN/WPA authentication suite");
        wipe_keys(auth);
        return -1;
    }
    if ((c->authOptions & DOT11_AUTH_FT_ACTIVATED) &&
        !any_akm(c, {DOT11_AKM_FT_PSK, DOT11_AKM_FT_8021X})) {
        AUTH_LOG(auth, LOG_ERROR, "Fast BSS Transition requires an FT authentication suite");
        wipe_keys(auth);
        return -1;
    }
    if (!cache && any_akm(c, {DOT11_AKM_8021X, DOT11_AKM_WPA_8021X, DOT11_AKM_FT_8021X,
                              DOT11_AKM_8021X_SHA256})) {
        AUTH_LOG(auth, LOG_ERROR, "IEEE 802.1X requires an R0KH/PMKSA cache");
        wipe_keys(auth);
        return -1;
    }
    if (!cache && (c->authOptions & DOT11_AUTH_PREAUTH_ACTIVATED)) {
        AUTH_LOG(auth, LOG_ERROR, "RSN Pre-Authentication requires an R0KH/PMKSA cache");
        wipe_keys(auth);
        return -1;
    }
    static const uint8_t zero_psk[32] = {};
    if (security &&
        any_akm(c, {DOT11_AKM_PSK, DOT11_AKM_WPA_PSK, DOT11_AKM_FT_PSK, DOT11_AKM_PSK_SHA256}) &&
        memcmp(c->dot11RSNAConfigPSKValue, zero_psk, 32) == 0) {
        AUTH_LOG(auth, LOG_ERROR, "PSK authentication requires a key");
        wipe_keys(auth);
        return -1;
    }

    struct dot11_auth_impl *im = &auth->_impl;
    // The elements are built for open networks too, before the early return, and are kept in the
    // object.
    if (write_element(auth, dot11_ie_write_ssid, im->ssid, sizeof im->ssid, "SSID") < 0 ||
        write_element(auth, dot11_ie_write_rsn, im->rsnie, sizeof im->rsnie, "RSN") < 0 ||
        write_element(auth, dot11_ie_write_wpa, im->wpaie, sizeof im->wpaie, "WPA") < 0 ||
        write_element(auth, dot11_ie_write_mde, im->mdie, sizeof im->mdie, "Mobility Domain") <
            0 ||
        write_element(auth, dot11_ie_write_bss_max_idle, im->idle, sizeof im->idle,
                      "BSS Max Idle Period") < 0) {
        wipe_keys(auth);
        return -1;
    }
    if (!security)
        return 0;

    // The nonce counter and the GMK are needed just for a secured network; a failure of either
    // generator fails the whole initialization.
    if (dot11_init_counter(im->Counter, c->dot11StationID) < 0 || dot11_init_gmk(im->GMK) < 0) {
        wipe_keys(auth);
        return -1;
    }
    uint32_t group = c->dot11RSNAConfigGroupCipher;
    // A TKIP group key is 32 bytes because the 16-byte temporal key is followed by two 8-byte
    // Michael keys; CCMP uses 16. Any other group cipher leaves the length 0.
    im->key_length = is_tkip(group) ? 32 : is_ccmp(group) ? 16 : 0;
    // The GTK subelement of FT wraps the GTK: it needs one of 16 bytes or more.
    if ((c->authOptions & DOT11_AUTH_FT_ACTIVATED) && im->key_length == 0) {
        AUTH_LOG(auth, LOG_ERROR, "Fast BSS Transition requires a TKIP or CCMP group cipher");
        wipe_keys(auth);
        return -1;
    }
    return 0;
}

// Stops the authenticator's own timers and wipes its keys. Stations are not visited: their timers,
// buffers and keys are dealt with by dot11_auth_release_sta.
void dot11_auth_cleanup(struct dot11_auth *auth)
{
    timer_stop(auth, &auth->rekey_timer);
    timer_stop(auth, &auth->packet_timer);
    timer_stop(auth, &auth->countermeasures_timer);
    wipe_keys(auth);
}

// Writes the elements in ascending element ID order and returns the total size needed, which may
// exceed `room`; the caller must compare the two. Returns -1 when a writer fails, possibly after
// earlier elements were written.
int dot11_auth_write_ies(const struct dot11_auth_config *config, uint8_t *buffer, size_t room)
{
    int (*const writers[])(const struct dot11_auth_config *, uint8_t *, size_t) = {
        dot11_ie_write_ssid, dot11_ie_write_rsn, dot11_ie_write_mde, dot11_ie_write_wpa};
    size_t total = 0;
    for (auto w : writers) {
        // Once the total passes the room, the remaining writers get the end of the buffer with 0
        // bytes left, so they add to the size without writing. With room 50 and a total of 56, the
        // next one gets buffer + 50.
        size_t left = total < room ? room - total : 0;
        int n = w(config, buffer + (total < room ? total : room), left);
        if (n < 0)
            return -1;
        total += (size_t)n;
    }
    return (int)total;
}

int dot11_auth_init_sta(struct dot11_auth *auth, struct dot11_rsna *rsna, const uint8_t *sta)
{
    // Meant for a fresh or released record: zeroing one in use would lose its allocations and
    // running timers.
    memset(rsna, 0, sizeof *rsna);
    memcpy(rsna->mib.dot11StationID, sta, 6);
    memcpy(rsna->mib.dot11APMacAddress, auth->config.dot11StationID, 6);
    rsna->auth = auth;
    // A self-linked entry reads as empty, which lets dot11_auth_release_sta tell a station that
    // never joined the list.
    list_init(&rsna->link);
    if (security_on(auth))
        rsna->mib.rsnaOptions |= DOT11_RSNA_RSNA_IMPLEMENTED;
    return auth->cache ? -1 : 0;
}

void dot11_auth_release_sta(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    bool busy = im->busy;
    // Called from inside a callback, the list walk must skip the record
    // before the teardown unlinks it.
    if (busy && im->walk_next == rsna)
        im->walk_next = list_isempty(&rsna->link) ? nullptr : next_station(auth, rsna);
    if (rsna->r1kh_state != 0) {
        if (busy) {
            // The whole teardown runs before the record counts as gone: the
            // host must hear of every state it was told of.
            gtk_abort(rsna);
            disconnected_action(rsna);
            if (auth->ops.remove_key)
                auth->ops.remove_key(auth, rsna, 0);
        } else {
            set(rsna, DOT11_DeauthenticationRequest);
            // Outside the driver the pairwise machine does the teardown itself, with this station
            // as the run's target.
            dot11_auth_run(auth, rsna);
        }
    } else {
        // State 0 means the pairwise machine never started, so there is no machine state to
        // unwind: just the authentication, the list entry and the station count.
        if (has(rsna, DOT11_Authenticated))
            dot11_auth_deauthenticate(rsna);
        if (!list_isempty(&rsna->link)) {
            list_remove(&rsna->link);
            ASSERT(im->GNoStations > 0);
            im->GNoStations--;
        }
    }
    if (busy) {
        // The host frees the record when we return: the running driver must
        // never see it again.
        if (im->target == rsna) {
            // Clearing the target stops the driver from stepping it again, and target_gone makes
            // dot11_auth_run return -1 to tell its caller that the record is gone.
            im->target = nullptr;
            im->target_gone = 1;
        }
        if (im->current == rsna)
            im->current_gone = 1;
    }
    // The timers are embedded in the record, so one left armed would fire into memory the host has
    // freed.
    timer_stop(auth, &rsna->sa_timer);
    timer_stop(auth, &rsna->eapol_timer);
    timer_stop(auth, &rsna->pmk_timer);
    timer_stop(auth, &rsna->spare_timer);
    free(rsna->authz);
    free(rsna->rsnie);
    rsna->authz = nullptr;
    rsna->rsnie = nullptr;
    release_pair(rsna->_impl.cached_auth);
    release_pair(rsna->_impl.cached_assoc);
    rsna->rx = nullptr;
    secure_zero(rsna->pmk, sizeof rsna->pmk);
    secure_zero(rsna->ptk, sizeof rsna->ptk);
}

void dot11_auth_disconnect(struct dot11_rsna *rsna, uint16_t reason)
{
    rsna->reason = reason;
    set(rsna, DOT11_Disconnect);
    run_unless_busy(rsna->auth, rsna);
}

void dot11_auth_mic_failure(struct dot11_auth *auth)
{
    auth->_impl.countermeasures |= DOT11_CM_MIC_FAILURE;
    run_unless_busy(auth, nullptr);
}

// Steps all machines until a full round changes nothing. Returns -1 when the target was released
// during the run, after which the caller must not touch it. Must not be entered again from a
// callback.
int dot11_auth_run(struct dot11_auth *auth, struct dot11_rsna *rsna)
{
    struct dot11_auth_impl *im = &auth->_impl;
    ASSERT(!im->busy);
    im->busy = 1;
    im->target = rsna;
    im->target_gone = 0;
    // Only these one-shot bits are cleared after a step; the other countermeasures bits persist
    // between rounds.
    constexpr uint8_t event_bits = DOT11_CM_HOLD_EXPIRED | DOT11_CM_MIC_FAILURE;
    for (;;) {
        // BSS machines first, until they settle.
        while (security_on(auth)) {
            int changed = dot11_group_step(auth);
            if (!security_on(auth))
                break;
            changed |= dot11_countermeasures_step(auth);
            im->GInit = 0;
            im->countermeasures &= (uint8_t)~event_bits;
            if (!changed)
                break;
        }
        // Repeated for the paths that skip the clearing in the loop: security off from the start,
        // or turned off by the group step.
        im->GInit = 0;
        im->countermeasures &= (uint8_t)~event_bits;

        // Station pass, the next station saved before each step: a step may
        // unlink its own station, a callback may release another.
        int changed = 0;
        struct list *head = &auth->stations;
        im->walk_next =
            list_isempty(head) ? nullptr : list_entry(head->_next, struct dot11_rsna, link);
        while (struct dot11_rsna *sta = im->walk_next) {
            im->walk_next = next_station(auth, sta);
            changed |= step_station(auth, sta);
            // step_station returns early when the station went away and then leaves `current`
            // pointing at the released record.
            im->current = nullptr;
        }
        // The target may not be on the list yet, so it gets its own step; one that is listed is
        // stepped a second time in the round.
        if (im->target)
            changed |= step_station(auth, im->target);
        im->current = nullptr;
        // A station's change can affect the BSS machines, so any change sends the driver back
        // through them before it may stop.
        if (!changed)
            break;
    }
    im->busy = 0;
    im->target = nullptr;
    im->walk_next = nullptr;
    return im->target_gone ? -1 : 0;
}

// Exposed for the group module, which starts these timers.
namespace dot11_auth_priv
{
// The callbacks are local to this source file; these variables give other modules their addresses.
timer_cb rekey_timer_cb = rekey_expired;
timer_cb countermeasures_timer_cb = countermeasures_expired;
timer_cb eapol_timer_cb = eapol_expired;
timer_cb pmk_timer_cb = pmk_expired;
} // namespace dot11_auth_priv
