// Group keys and TKIP countermeasures: the BSS group-key machine, the
// station group-key machine with its Group 1/2 messages, rekey timers and
// the countermeasures machine.
#include "dot11_auth_priv.h"
#include "lib80211/dot11_format.h"

using namespace dot11_auth_priv;

namespace
{

constexpr uint32_t PACKET_CHECK_MS = 60000;
constexpr uint32_t COUNTERMEASURES_MS = 60000;
constexpr uint32_t MIC_FAILURE_WINDOW = 60; // seconds

// Maps key ID 1 or 2 to its place in the GTK array, 0 or 1.
uint8_t *gtk_slot(struct dot11_auth *auth, unsigned n)
{
    return auth->_impl.GTK[n == 2 ? 1 : 0];
}

// Derives a key from a fresh GNonce into the slot of the current GN, so a caller must set GN first
// or it overwrites the key in use. The nonce stays in GNonce for the Group 1/2 messages.
void new_gtk(struct dot11_auth *auth)
{
    struct dot11_auth_impl *im = &auth->_impl;
    dot11_counter_next(im->GNonce, sizeof im->GNonce, im->Counter);
    dot11_derive_gtk(gtk_slot(auth, im->GN), im->GMK, auth->config.dot11StationID, im->GNonce);
}

void log_bss_state(struct dot11_auth *auth, unsigned state)
{
    AUTH_LOG(auth, LOG_DEBUG2, "802.11 Authenticator entering state %s",
             dot11_auth_state_name(state));
}

// Polls the transmit counter of the current group key. Below the configured packet count, or with
// no counter to read, it tries again a minute later. Otherwise it asks for a rekey and stays
// unarmed; entering SETKEYSDONE arms it again.
void packet_check(struct timer *t)
{
    auto *auth = container_of(t, struct dot11_auth, packet_timer);
    uint64_t tsc = TSC_UNKNOWN;
    // A counter of 2^32 or more has passed any threshold, so it leads to a rekey whatever the
    // configured value is.
    if (!auth->ops.get_key_tsc || auth->ops.get_key_tsc(auth, nullptr, auth->_impl.GN, &tsc) < 0 ||
        (tsc < (1ull << 32) && tsc < auth->config.dot11RSNAConfigGroupRekeyPackets)) {
        dot11_auth_arm_packet_check(auth);
        return;
    }
    if (security_on(auth))
        dot11_auth_schedule_gtk_rekey(auth, 0);
}

void gtk_done(struct dot11_rsna *rsna)
{
    struct dot11_auth_impl *im = &rsna->auth->_impl;
    // GKeyDoneStations counts the stations a rekey still waits for. A station that only had
    // GTKNeeded set was not counted, so it must not lower the number.
    if (has(rsna, DOT11_GUpdateStationKeys)) {
        ASSERT(im->GKeyDoneStations > 0);
        im->GKeyDoneStations--;
    }
    clear(rsna, DOT11_GUpdateStationKeys | DOT11_GTKNeeded);
}

// In the listed states of the pairwise machine the group machine may move. In the others
// dot11_gtk_step returns without touching the flags, so a pending key update waits for the
// pairwise handshake.
bool group_may_step(const struct dot11_rsna *rsna)
{
    switch (rsna->r1kh_state) {
    case 0:
    case DOT11_R1_START:
    case DOT11_FT_PTK_INIT_DONE:
    case DOT11_FT_PMK_R1_SA_RECD:
    case DOT11_FT_HANDSHAKE_DONE:
    case DOT11_OPEN_DONE:
        return true;
    default:
        return false;
    }
}

void act_idle(struct dot11_rsna *rsna)
{
    timer_stop(rsna->auth, &rsna->eapol_timer);
    // The next handshake starts with its full number of retries.
    rsna->GTimeoutCtr = 0;
}

// Sends Group 1/2, first time or retry, and arms the timer for the next try. It relies on
// gtk_state still holding the old state to tell the two apart.
void act_rekeynegotiating(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    uint64_t tsc;
    struct packet *p = nullptr;
    // The counters of this 1/2 and its retransmissions: only their answers
    // may complete the handshake.
    if (rsna->gtk_state != DOT11_REKEYNEGOTIATING)
        rsna->_impl.group_replay = rsna->replay_counter + 1;
    // Without the counter the station starts from 0 and may accept a few
    // replayed broadcasts; without the GTK it would be deauthenticated.
    if (gtk_tsc(auth, &tsc) < 0) {
        if (gone(auth, rsna))
            return;
        AUTH_LOG(auth, LOG_DEBUG1, "Failed to get GTK TSC");
        tsc = 0;
    }
    if (gone(auth, rsna))
        return;
    p = dot11_generate_eapol(rsna, true, true, false, false, true, tsc, im->GNonce, nullptr, 0,
                             true, false);
    if (!p)
        out_of_buffers(auth);
    if (p) {
        rsna->_impl.gtk_held = 1;
        if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1)) {
            char text[256], retry[24] = "";
            dot11_eapol_key_format(p->data, p->length, text, sizeof text);
            // The counter is still 0 at the first sending, so only repetitions are marked.
            if (rsna->GTimeoutCtr)
                snprintf(retry, sizeof retry, " [retry %u]", rsna->GTimeoutCtr);
            AUTH_LOG(auth, LOG_DEBUG1, "Sending %s Group 1/2 to " MAC_FMT "%s", text,
                     STA_ARG(rsna), retry);
        }
        if (dot11_finalize_eapol(rsna, p, true) == 0)
            dot11_send_eapol(rsna, p);
        packet_release(p);
        // Sending may have removed the station, so its counter and timer must not be touched
        // before this test.
        if (gone(auth, rsna))
            return;
    }
    // Reached even when no packet could be built: a shortage of buffers then counts as a lost
    // message and is made good by the next timeout, within the same retry limit.
    count_up(rsna->GTimeoutCtr);
    timer_restart(auth, &rsna->eapol_timer, EAPOL_TIMEOUT_MS, eapol_timer_cb);
}

void act_rekeyestablished(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    if (rsna->rx && log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1)) {
        char text[256];
        dot11_eapol_key_format(rsna->rx->data, rsna->rx->length, text, sizeof text);
        AUTH_LOG(auth, LOG_DEBUG1, "Received %s Group 2/2 from " MAC_FMT, text, STA_ARG(rsna));
    }
    // The station no longer holds up the rekey; dot11_gtk_step takes the machine back to IDLE at
    // its next call.
    gtk_done(rsna);
}

// The retries are used up. The station is counted as done all the same, or one silent station
// would keep the BSS in SETKEYS for good, and it is marked for disconnection.
void act_keyerror(struct dot11_rsna *rsna)
{
    gtk_done(rsna);
    set(rsna, DOT11_Disconnect);
    rsna->_impl.keyerror = 1;
}

} // namespace

namespace dot11_auth_priv
{

// Gives the transmit counter to announce with the current GTK, or -1 when the host cannot tell.
int gtk_tsc(struct dot11_auth *auth, uint64_t *tsc)
{
    *tsc = TSC_UNKNOWN;
    // During SETKEYS the new key is not installed yet, so it has sent nothing and its counter is
    // 0; the host has no figure for it.
    if (auth->_impl.group_state == DOT11_SETKEYS) {
        *tsc = 0;
        return 0;
    }
    if (!auth->ops.get_key_tsc || auth->ops.get_key_tsc(auth, nullptr, auth->_impl.GN, tsc) < 0)
        return -1;
    return 0;
}

} // namespace dot11_auth_priv

// Restarts the rekey timer, replacing a pending run; 0 seconds means as soon as the timer runs.
// The limit applies before the conversion to milliseconds.
void dot11_auth_schedule_gtk_rekey(struct dot11_auth *auth, uint32_t seconds)
{
    uint32_t s = seconds < MAX_TIMER_SECONDS ? seconds : MAX_TIMER_SECONDS;
    AUTH_LOG(auth, LOG_DEBUG1, "Scheduling GTK rekeying in %u sec", s);
    timer_restart(auth, &auth->rekey_timer, seconds_to_ms(s), rekey_timer_cb);
}

void dot11_auth_arm_packet_check(struct dot11_auth *auth)
{
    timer_restart(auth, &auth->packet_timer, PACKET_CHECK_MS, packet_check);
}

// Makes at most one transition of the BSS group-key machine and returns 1 if it moved, 0 if there
// was nothing to do. A start goes GTK_INIT, SETKEYSDONE; a rekey goes SETKEYS, then SETKEYSDONE
// again once the stations have answered or been given up.
int dot11_group_step(struct dot11_auth *auth)
{
    struct dot11_auth_impl *im = &auth->_impl;
    unsigned next = 0;
    // GInit is not cleared here: while it is set, each call enters GTK_INIT again and makes
    // another key.
    if (im->GInit) {
        next = DOT11_GTK_INIT;
    } else {
        switch (im->group_state) {
        case 0:
            break;
        case DOT11_GTK_INIT:
            next = DOT11_SETKEYSDONE;
            break;
        case DOT11_SETKEYS:
            // A rekey asked for meanwhile waits for this one to end: a new
            // GTK now would leave the stations with different keys.
            if (im->GKeyDoneStations == 0)
                next = DOT11_SETKEYSDONE;
            break;
        case DOT11_SETKEYSDONE:
            if (im->GTKReKey)
                next = DOT11_SETKEYS;
            break;
        default:
            ASSERT(im->group_state >= DOT11_GTK_INIT && im->group_state <= DOT11_SETKEYSDONE);
        }
    }
    if (!next)
        return 0;
    log_bss_state(auth, next);
    switch (next) {
    case DOT11_GTK_INIT:
        memset(im->GTK, 0, sizeof im->GTK);
        // GN is the key ID in use and GM the one for the next rekey; they change places each time.
        im->GN = 1;
        im->GM = 2;
        im->GKeyDoneStations = 0;
        new_gtk(auth);
        break;
    case DOT11_SETKEYS: {
        // Cleared on entry, so a request that arrives during this rekey is kept and starts another
        // one after it.
        im->GTKReKey = 0;
        uint8_t n = im->GN;
        // From GN 1 and GM 2 this makes GN 2 and GM 1. The old key stays in its own slot,
        // untouched by new_gtk.
        im->GN = im->GM;
        im->GM = n;
        new_gtk(auth);
        im->GKeyDoneStations = im->GNoStations;
        list_for_each(node, &auth->stations)
            set(list_entry(node, struct dot11_rsna, link), DOT11_GUpdateStationKeys);
        break;
    }
    case DOT11_SETKEYSDONE: {
        // Method 2 rekeys by time, 3 by packet count and 4 by both.
        unsigned method = (auth->config.authOptions & DOT11_AUTH_REKEY_METHOD_MASK) >>
                          DOT11_AUTH_REKEY_METHOD_SHIFT;
        // A rekey time of 0 turns the time-based rekey off.
        if ((method == 2 || method == 4) && auth->config.dot11RSNAConfigGroupRekeyTime)
            dot11_auth_schedule_gtk_rekey(auth, auth->config.dot11RSNAConfigGroupRekeyTime);
        if (method == 3 || method == 4)
            dot11_auth_arm_packet_check(auth);
        // After a rekey the key is handed to the host only now, when no station is still being
        // waited for, so broadcasts do not switch to a key that stations are yet to receive.
        if (auth->ops.install_key)
            auth->ops.install_key(auth, nullptr, auth->config.dot11RSNAConfigGroupCipher, im->GN,
                                  gtk_slot(auth, im->GN), im->key_length);
        break;
    }
    }
    im->group_state = (uint8_t)next;
    return 1;
}

// Makes at most one transition of a station's group-key machine. The return value 1 may also mean
// that the action ended the station, so the caller has to test for that before it uses rsna.
int dot11_gtk_step(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    if (!security_on(auth) || !group_may_step(rsna))
        return 0;
    uint32_t f = rsna->flags;
    unsigned next = 0;
    if (f & DOT11_Init) {
        next = DOT11_IDLE;
    } else {
        switch (rsna->gtk_state) {
        case 0:
            break;
        case DOT11_IDLE:
            if (f & (DOT11_GUpdateStationKeys | DOT11_GTKNeeded))
                next = DOT11_REKEYNEGOTIATING;
            break;
        case DOT11_REKEYNEGOTIATING:
            // Only a verified group message that is no request and answers this handshake counts.
            // If replay_counter was 7 at the first sending, group_replay is 8: answers to 8 and to
            // a retry with 9 pass, a late one with 7 does not. An answer is tested before a
            // timeout, so it wins when both are pending.
            if ((f & DOT11_EAPOLKeyReceived) && (f & DOT11_MICVerified) && !(f & DOT11_Pair) &&
                !(f & DOT11_Request) && rsna->_impl.rx_replay >= rsna->_impl.group_replay)
                next = DOT11_REKEYESTABLISHED;
            else if ((f & DOT11_TimeoutEvt) &&
                     retries_exhausted(rsna->GTimeoutCtr,
                                       auth->config.dot11RSNAConfigGroupUpdateCount))
                next = DOT11_KEYERROR;
            else if (f & DOT11_TimeoutEvt)
                next = DOT11_REKEYNEGOTIATING;
            break;
        case DOT11_KEYERROR:
        // Both states last one step; their work is done on entry.
        case DOT11_REKEYESTABLISHED:
            next = DOT11_IDLE;
            break;
        default:
            ASSERT(rsna->gtk_state >= DOT11_IDLE && rsna->gtk_state <= DOT11_REKEYNEGOTIATING);
        }
    }
    if (!next)
        return 0;
    AUTH_LOG(auth, LOG_DEBUG2, "802.11 RSNA " MAC_FMT " entering state %s", STA_ARG(rsna),
             dot11_auth_state_name(next));
    switch (next) {
    case DOT11_IDLE:
        act_idle(rsna);
        break;
    case DOT11_REKEYNEGOTIATING:
        act_rekeynegotiating(rsna);
        break;
    case DOT11_REKEYESTABLISHED:
        act_rekeyestablished(rsna);
        break;
    case DOT11_KEYERROR:
        act_keyerror(rsna);
        break;
    }
    if (gone(auth, rsna))
        return 1;
    // Stored after the action, as act_rekeynegotiating reads the old state to tell a new handshake
    // from a retry.
    rsna->gtk_state = (uint8_t)next;
    return 1;
}

// Makes at most one transition of the TKIP countermeasures machine. A first MIC failure goes
// through UPDATE, which notes the time; a second within the window goes through INVOKE and WAIT
// until the hold expires, then RESUME.
int dot11_countermeasures_step(struct dot11_auth *auth)
{
    struct dot11_auth_impl *im = &auth->_impl;
    uint8_t cm = im->countermeasures;
    unsigned next = 0;
    if (im->GInit) {
        next = DOT11_COUNTERMEASURES_INIT;
    } else {
        switch (im->countermeasures_state) {
        case 0:
            break;
        case DOT11_COUNTERMEASURES_INIT:
            // With a failure noted at second 100, one at 159 invokes countermeasures and one at
            // 160 is merely noted anew. The failure flag is not cleared here; were it still set
            // when INIT is looked at again after UPDATE, a single failure would count twice.
            if ((cm & DOT11_CM_MIC_FAILURE) && im->mic_failure_recorded &&
                now_seconds() - im->mic_failure_time < MIC_FAILURE_WINDOW)
                next = DOT11_COUNTERMEASURES_INVOKE;
            else if (cm & DOT11_CM_MIC_FAILURE)
                next = DOT11_COUNTERMEASURES_UPDATE;
            break;
        case DOT11_COUNTERMEASURES_UPDATE:
        case DOT11_COUNTERMEASURES_RESUME:
            next = DOT11_COUNTERMEASURES_INIT;
            break;
        case DOT11_COUNTERMEASURES_INVOKE:
            next = DOT11_COUNTERMEASURES_WAIT;
            break;
        case DOT11_COUNTERMEASURES_WAIT:
            if (cm & DOT11_CM_HOLD_EXPIRED)
                next = DOT11_COUNTERMEASURES_RESUME;
            break;
        default:
            ASSERT(im->countermeasures_state >= DOT11_COUNTERMEASURES_INIT &&
                   im->countermeasures_state <= DOT11_COUNTERMEASURES_RESUME);
        }
    }
    if (!next)
        return 0;
    log_bss_state(auth, next);
    switch (next) {
    case DOT11_COUNTERMEASURES_UPDATE:
        AUTH_LOG(auth, LOG_DEBUG1, "TKIP MIC failure detected");
        im->mic_failure_time = now_seconds();
        im->mic_failure_recorded = 1;
        break;
    case DOT11_COUNTERMEASURES_INVOKE:
        list_for_each(node, &auth->stations) {
            auto *rsna = list_entry(node, struct dot11_rsna, link);
            // A station is affected if either of its ciphers is TKIP, so a CCMP station in a BSS
            // with a TKIP group key goes too.
            if (is_tkip(rsna->mib.dot11RSNAGroupCipherSelected) ||
                is_tkip(rsna->mib.dot11RSNAPairwiseCipherSelected)) {
                AUTH_LOG(auth, LOG_DEBUG1, "Disconnecting STA " MAC_FMT " due to TKIP countermeasures",
                         STA_ARG(rsna));
                set(rsna, DOT11_Disconnect);
            }
        }
        // While this bit is set, check_suites refuses TKIP stations with status 46.
        im->countermeasures |= DOT11_CM_ACTIVE;
        auth->config.dot11RSNATKIPCounterMeasuresInvoked++;
        break;
    case DOT11_COUNTERMEASURES_WAIT:
        timer_restart(auth, &auth->countermeasures_timer, COUNTERMEASURES_MS,
                      countermeasures_timer_cb);
        break;
    case DOT11_COUNTERMEASURES_RESUME:
        im->countermeasures &= (uint8_t)~DOT11_CM_ACTIVE;
        // The hold ends with a rekey, so that the group key used before the failures is replaced.
        if (security_on(auth))
            dot11_auth_schedule_gtk_rekey(auth, 0);
        break;
    }
    im->countermeasures_state = (uint8_t)next;
    return 1;
}
