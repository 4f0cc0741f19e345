// The per-station pairwise machine: authentication, association, the 4-way
// handshake, EAPOL-Key input with its replay window, EAPOL-Key frames and
// the reason a station is thrown out with.
#include <cstdlib>

#include "dot11_auth_priv.h"
#include "lib80211/dot11_eapol_key.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_util.h"
#include "libcommon/aes.h"
#include "libcommon/bytes.h"

using namespace dot11_auth_priv;

namespace
{

// Bit positions in the 16-bit key information field at offset 5 of an EAPOL-Key frame. The low
// three bits carry the key version and bits 4 and 5 a key index, so dot11_generate_eapol ORs those
// in separately.
constexpr uint16_t KEY_INFO_TYPE = 1u << 3;
constexpr uint16_t KEY_INFO_INSTALL = 1u << 6;
constexpr uint16_t KEY_INFO_ACK = 1u << 7;
constexpr uint16_t KEY_INFO_MIC = 1u << 8;
constexpr uint16_t KEY_INFO_SECURE = 1u << 9;
constexpr uint16_t KEY_INFO_ERROR = 1u << 10;
constexpr uint16_t KEY_INFO_REQUEST = 1u << 11;
constexpr uint16_t KEY_INFO_ENCRYPTED = 1u << 12;
// Length of an EAPOL-Key frame without key data: 4 bytes of EAPOL header plus 95 of fixed fields,
// the last being the two-byte key data length at offset 97. Key data therefore starts at offset
// 99.
constexpr size_t EAPOL_KEY_MIN = 99;
constexpr size_t ETH_HLEN = 14;
constexpr uint16_t ETH_P_EAPOL = 0x888e;
constexpr uint16_t ETH_P_PREAUTH = 0x88c7;

uint16_t load_be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}
void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
// The high word is cast before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t load_be64(const uint8_t *p)
{
    return (uint64_t)load_be32(p) << 32 | load_be32(p + 4);
}

// The group handshake uses the same eapol_timer as the pairwise one, so dot11_r1kh_step holds back
// ordinary pairwise transitions while this is true, and gtk_abort uses it to decide whether there
// is anything to stop.
bool group_handshake_running(const struct dot11_rsna *rsna)
{
    return rsna->gtk_state == DOT11_KEYERROR || rsna->gtk_state == DOT11_REKEYESTABLISHED ||
           rsna->gtk_state == DOT11_REKEYNEGOTIATING;
}

uint8_t pairwise_limit(const struct dot11_auth *auth)
{
    return auth->config.dot11RSNAConfigPairwiseUpdateCount;
}

// The two group keys sit in slots 0 and 1 while GN carries the key index: GN 2 selects slot 1, any
// other value slot 0.
const uint8_t *gtk_of(const struct dot11_auth *auth)
{
    return auth->_impl.GTK[auth->_impl.GN == 2 ? 1 : 0];
}

void sa_expired(struct timer *t)
{
    sa_timer_fired(t, "Security association", DOT11_SATimeout);
}

// Logs, finalizes and sends a built handshake message; then, built or not,
// counts the transmission and restarts the retransmission timer.
void send_handshake(struct dot11_rsna *rsna, struct packet *p, const char *which, uint8_t &ctr,
                    bool finalize, bool encrypt)
{
    struct dot11_auth *auth = rsna->auth;
    if (p) {
        if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1)) {
            char text[256], retry[24] = "";
            dot11_eapol_key_format(p->data, p->length, text, sizeof text);
            // A counter of zero means a first transmission, so the retry tag appears from the
            // first retransmission on.
            if (ctr)
                snprintf(retry, sizeof retry, " [retry %u]", ctr);
            AUTH_LOG(auth, LOG_DEBUG1, "Sending %s %s to " MAC_FMT "%s", text, which,
                     STA_ARG(rsna), retry);
        }
        // A message that cannot be finalized is not sent, but it is still released and still
        // counted, so the timer brings another attempt until the retry limit ends it.
        if (!finalize || dot11_finalize_eapol(rsna, p, encrypt) == 0)
            dot11_send_eapol(rsna, p);
        packet_release(p);
        // The send callback may have removed the station. ctr refers to a field inside rsna, so
        // neither it nor the timer may be touched after that.
        if (gone(auth, rsna))
            return;
    }
    count_up(ctr);
    timer_restart(auth, &rsna->eapol_timer, EAPOL_TIMEOUT_MS, eapol_timer_cb);
}

// ---- entry actions ----

int act_disconnect(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    uint16_t reason = rsna->reason;
    // A reason set beforehand wins. Otherwise it is worked out from how far the handshake came:
    // with the retries used up, a station that sent nothing gets 15, and one that answered without
    // a valid MIC, as with a wrong passphrase, gets 14.
    if (!reason) {
        if (retries_exhausted(rsna->TimeoutCtr, pairwise_limit(auth))) {
            if (rsna->replies == 0)
                reason = 15;
            else if (!has(rsna, DOT11_MICVerified))
                reason = 14;
            else if (!has(rsna, DOT11_IEMatch))
                reason = 17;
            else
                reason = 15;
            auth->config.dot11RSNA4WayHandshakeFailures++;
            rsna->mib.dot11RSNA4WayHandshakeFailures++;
        } else if (rsna->_impl.keyerror) {
            // Reached only when the pairwise retries are not used up, so a pairwise timeout takes
            // precedence over a recorded key error.
            reason = 16;
        } else {
            reason = (auth->_impl.countermeasures & DOT11_CM_ACTIVE) ? 24 : 1;
        }
    }
    auth->config.dot11DeauthenticateReason = reason;
    rsna->mib.dot11DeauthenticateReason = reason;
    // Cleared once it has been recorded, so that a later disconnect works out its own reason
    // instead of repeating this one.
    rsna->reason = 0;
    // dot11_r1kh_step tests this flag before the ordinary rules. Left set, it would lead back into
    // DISCONNECT on each step and DISCONNECTED would not be reached.
    clear(rsna, DOT11_Disconnect);
    // Only a station that got through authentication is told; for the others the state change is
    // enough.
    if (has(rsna, DOT11_Authenticated)) {
        struct packet *p = packet_alloc(auth->pool, 0);
        int r = p ? dot11_make_deauth(p, auth->config.dot11StationID, rsna->mib.dot11StationID,
                                      false, reason)
                  : -1;
        if (p && r == 0)
            dot11_send_mlme(rsna, p);
        else
            out_of_buffers(auth);
        packet_release(p);
    }
    return 0;
}

int act_disconnected(struct dot11_rsna *rsna)
{
    disconnected_action(rsna);
    return 0;
}

// Wipes what the last association left behind so that a new one starts from zeros. It is entered
// after DISCONNECTED, but also directly from any state through DOT11_Init, so it cannot rely on
// disconnected_action having run.
int act_r1_start(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_rsna_mib *m = &rsna->mib;
    m->dot11DisassociateReason = m->dot11DeauthenticateReason = 0;
    m->dot11AuthenticateFailStatus = m->dot11AssociateFailStatus =
        m->dot11ReassociateFailStatus = 0;
    m->dot11AuthenticationAlgorithm = 0;
    m->dot11RSNAAuthenticationSuiteRequested = m->dot11RSNAPairwiseCipherRequested =
        m->dot11RSNAGroupCipherRequested = 0;
    m->dot11RSNAAuthenticationSuiteSelected = m->dot11RSNAPairwiseCipherSelected =
        m->dot11RSNAGroupCipherSelected = 0;
    // On the way through DISCONNECTED the flag is already cleared and the station uncounted. This
    // covers the direct jump by DOT11_Init; the flag keeps the station from being subtracted
    // twice.
    if (has(rsna, DOT11_GUpdateStationKeys)) {
        ASSERT(auth->_impl.GKeyDoneStations > 0);
        auth->_impl.GKeyDoneStations--;
    }
    // TimeoutCtr and replies are inputs to the reason chosen in act_disconnect, so they are reset
    // here, after that state, and not earlier.
    rsna->TimeoutCtr = 0;
    clear(rsna, DOT11_GUpdateStationKeys | DOT11_GTKNeeded | DOT11_PTKValid);
    rsna->replies = 0;
    free(rsna->authz);
    rsna->authz = nullptr;
    // Key material is wiped with secure_zero, since a plain memset of memory that is not read
    // again may be optimized away. The names and nonces around it are not secret and use memset.
    secure_zero(rsna->pmk, sizeof rsna->pmk);
    memset(rsna->pmkid, 0, sizeof rsna->pmkid);
    memset(rsna->pmkr1_name, 0, sizeof rsna->pmkr1_name);
    memset(&rsna->pmksa, 0, sizeof rsna->pmksa);
    memset(rsna->ANonce, 0, sizeof rsna->ANonce);
    memset(rsna->SNonce, 0, sizeof rsna->SNonce);
    secure_zero(rsna->ptk, sizeof rsna->ptk);
    rsna->auth_alg = 0;
    rsna->desc_type = 0;
    rsna->replay_counter = 0;
    rsna->replay_window = 0;
    rsna->_impl.request_seen = 0;
    rsna->_impl.request_replay = 0;
    rsna->_impl.msg3_replay = 0;
    rsna->_impl.group_replay = 0;
    rsna->_impl.keyerror = 0;
    rsna->_impl.gtk_held = 0;
    timer_stop(auth, &rsna->eapol_timer);
    timer_stop(auth, &rsna->sa_timer);
    if (auth->ops.remove_key) {
        // The callback can remove the station, hence the check before rsna is used again. The
        // timers are stopped first, so none is left running for this association.
        auth->ops.remove_key(auth, rsna, 0);
        if (gone(auth, rsna))
            return 0;
    }
    dot11_auth_deauthorize(rsna);
    return 0;
}

// Answers an open-system request: algorithm 0, transaction 2, status 0. The SA timer starts only
// after the answer and bounds the whole way to a finished association; if it fires first,
// DOT11_SATimeout leads to DISCONNECT.
int act_ft_init_auth(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    dot11_auth_authenticate(rsna);
    if (gone(auth, rsna))
        return 0;
    dot11_send_auth(rsna, 0, 2, 0, nullptr, 0);
    if (gone(auth, rsna))
        return 0;
    start_sa_timer(rsna);
    return 0;
}

int act_ft_init_assoc(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    if (security_on(auth)) {
        ASSERT(rsna->rsnie != nullptr);
        // The old PTK is wiped before the new association, whose keys come out of the handshake
        // that follows.
        secure_zero(rsna->ptk, sizeof rsna->ptk);
    }
    // A station that associates again while still in the list must not be appended or counted a
    // second time, or GNoStations would stay too high after disconnected_action takes it off once.
    if (list_isempty(&rsna->link)) {
        list_append(&auth->stations, &rsna->link);
        im->GNoStations++;
    }
    // Three slots cover the largest case: mdie and ftie for an FT suite plus the idle element. A
    // new element here needs a larger array.
    const uint8_t *ies[3] = {};
    size_t n = 0;
    if (security_on(auth) && is_ft_akm(rsna->mib.dot11RSNAAuthenticationSuiteSelected)) {
        if (ft_assoc_ies(rsna) < 0)
            return -1;
        ies[n++] = im->mdie;
        ies[n++] = rsna->ftie;
    }
    // idle[1] is the length byte of the element; zero means that there is no content to announce.
    if (auth->config.dot11BssMaxIdlePeriod != 0 && im->idle[1])
        ies[n++] = im->idle;
    dot11_auth_associate(rsna);
    if (gone(auth, rsna))
        return 0;
    // 3 and 1 are the 802.11 frame subtypes of the reassociation and the association response, so
    // the answer matches the kind of request.
    dot11_send_assoc_resp(rsna, has(rsna, DOT11_ReassociationRequest) ? 3 : 1, 0, ies, n);
    return 0;
}

// First state after association on a secured network, and the one a PMK rekey returns to. A
// failure makes dot11_r1kh_step set DOT11_Disconnect, so the next step leads to DISCONNECT.
int act_ft_init_get_r1_sa(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    timer_stop(auth, &rsna->eapol_timer);
    clear(rsna, DOT11_PMKRekey);
    if (dot11_derive_psk_pmksa(rsna) < 0) {
        AUTH_LOG(auth, LOG_DEBUG1, "No PMKSA for STA " MAC_FMT, STA_ARG(rsna));
        return -1;
    }
    return 0;
}

int act_ft_init_r1_sa(struct dot11_rsna *rsna)
{
    // The station's 2/4 names the PMKR1Name: its element must match.
    if (is_ft_akm(rsna->pmksa.akm) && rsna->rsnie &&
        dot11_ie_insert_pmkid(rsna->rsnie, DOT11_RSNIE_SPARE, rsna->pmkr1_name) < 0)
        return -1;
    // A fresh ANonce for each handshake is made here and not in FT_PTK_START, because that state
    // is entered again for each retransmission and a 2/4 answering an earlier 1/4 must still lead
    // to the same PTK.
    dot11_counter_next(rsna->ANonce, sizeof rsna->ANonce, rsna->auth->_impl.Counter);
    rsna->TimeoutCtr = 0;
    // Cleared here because the handshake that starts now satisfies the request; otherwise
    // INIT_DONE would start another one at once.
    clear(rsna, DOT11_PTKRekey);
    return 0;
}

// Sends message 1/4, without MIC or encryption since no shared key exists yet. Only the RSN form
// carries the PMKID element. The length written by dot11_generate_eapol is already right, so
// finalizing is skipped.
int act_ft_ptk_start(struct dot11_rsna *rsna)
{
    bool rsn = rsna->desc_type == 2;
    struct packet *p = dot11_generate_eapol(rsna, false, false, false, true, false, 0,
                                            rsna->ANonce, nullptr, 0, false, rsn);
    if (!p)
        out_of_buffers(rsna->auth);
    // Tells dot11_auth_recv_tods not to check the coming 2/4 against the old PTK; act_negotiating
    // checks it after deriving the new one.
    clear(rsna, DOT11_PTKValid);
    send_handshake(rsna, p, "Pairwise 1/4", rsna->TimeoutCtr, false, false);
    return 0;
}

// Message 2/4: the PTK from its SNonce, its MIC, its elements.
int act_negotiating(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct packet *rx = rsna->rx;
    // The frame is borrowed from dot11_auth_recv_tods and set only while that call runs the
    // machine. Its length was checked there, so the fixed fields can be read directly.
    if (!rx)
        return 0;
    const uint8_t *f = rx->data;
    size_t len = rx->length;
    if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1)) {
        char text[256];
        dot11_eapol_key_format(f, len, text, sizeof text);
        AUTH_LOG(auth, LOG_DEBUG1, "Received %s Pairwise 2/4 from " MAC_FMT, text, STA_ARG(rsna));
    }
    memcpy(rsna->SNonce, f + 17, 32);
    // The results of an earlier 2/4 must not count for this one. Each early return below leaves
    // the missing flags clear, and pairwise_next reads from them what to do.
    clear(rsna, DOT11_PTKValid | DOT11_MICVerified | DOT11_IEMatch);
    if (dot11_derive_ptk_for_akm(rsna->ptk, rsna->pmksa.akm, rsna->pairwise_key_length, rsna->pmk,
                                 auth->config.dot11StationID, rsna->mib.dot11StationID,
                                 rsna->ANonce, rsna->SNonce) < 0)
        return 0;
    set(rsna, DOT11_PTKValid);
    // The MIC proves that the station holds the same PMK. On failure the machine stays in this
    // state, where another 2/4 can still be tried or the timer sends 1/4 again.
    if (!(load_be16(f + 5) & KEY_INFO_MIC) || dot11_verify_eapol_mic(rsna, f, len) < 0)
        return 0;
    set(rsna, DOT11_MICVerified);
    // Only a verified frame may use up its place in the replay window.
    if (rsna->_impl.rx_window_bit < 32)
        rsna->replay_window |= 1u << rsna->_impl.rx_window_bit;
    // The station has answered, so message 3/4 gets the full number of transmissions and does not
    // inherit those spent on 1/4.
    rsna->TimeoutCtr = 0;
    // Compares the element in the handshake with the one kept from association, which was sent
    // without protection. A mismatch leaves DOT11_MICVerified set without DOT11_IEMatch, and
    // pairwise_next then disconnects instead of sending 3/4.
    if (!rsna->rsnie || dot11_match_eapol_ie(rsna, f, len, rsna->rsnie) < 0)
        return 0;
    if (is_ft_akm(rsna->pmksa.akm) &&
        (dot11_match_eapol_ie(rsna, f, len, auth->_impl.mdie) < 0 ||
         dot11_match_eapol_ie(rsna, f, len, rsna->ftie) < 0))
        return 0;
    set(rsna, DOT11_IEMatch);
    return 0;
}

// Message 3/4: the pairwise key is installed, the message carries the BSS
// element and (RSN) the GTK.
int act_negotiating3(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    ASSERT(rsna->mib.dot11RSNAPairwiseCipherSelected == rsna->pmksa.cipher);
    // The key is installed before 3/4 goes out, and again on each retransmission, since those
    // enter this state anew. A station without an installed key is not sent the message.
    int installed = install_ptk(rsna);
    if (gone(auth, rsna))
        return 0;
    if (installed < 0)
        return -1;
    // The counters of this 3/4 and its retransmissions: only their answers
    // may complete the handshake.
    if (rsna->r1kh_state != DOT11_FT_PTK_CALC_NEGOTIATING3)
        rsna->_impl.msg3_replay = rsna->replay_counter + 1;
    struct packet *p;
    // The descriptor of type 254 carries no GTK in this message. The station gets it from a group
    // handshake, which act_ptk_init_done asks for with DOT11_GTKNeeded.
    if (rsna->desc_type == 254) {
        const uint8_t *ies[1] = {im->wpaie};
        p = dot11_generate_eapol(rsna, false, true, true, true, false, 0, rsna->ANonce, ies, 1,
                                 false, false);
        if (!p)
            out_of_buffers(auth);
        send_handshake(rsna, p, "Pairwise 3/4", rsna->TimeoutCtr, true, false);
        return 0;
    }
    uint64_t tsc;
    // The current sequence counter of the group key goes into the message, so the station can
    // refuse group frames older than that. Fetching it may remove the station, so both outcomes
    // check for that.
    if (gtk_tsc(auth, &tsc) < 0) {
        if (gone(auth, rsna))
            return 0;
        AUTH_LOG(auth, LOG_DEBUG1, "Failed to get GTK TSC");
        return -1;
    }
    if (gone(auth, rsna))
        return 0;
    // A private copy with spare room: the PMKR1Name inserted below belongs to this station and
    // must not end up in the element shared by all of them.
    uint8_t rsn[sizeof im->rsnie + DOT11_RSNIE_SPARE];
    memcpy(rsn, im->rsnie, sizeof im->rsnie);
    // Five slots are the FT maximum: rsn, mdie, ftie and the two 7-byte buffers that ft_msg3_ies
    // fills.
    const uint8_t *ies[5] = {rsn};
    size_t n = 1;
    uint8_t ties[2][7];
    if (is_ft_akm(rsna->pmksa.akm)) {
        int r = dot11_ie_insert_pmkid(rsn, sizeof rsn - dot11_ie_size(rsn), rsna->pmkr1_name);
        ASSERT(r == 0);
        ies[n++] = im->mdie;
        ies[n++] = rsna->ftie;
        ft_msg3_ies(rsna, ties);
        ies[n++] = ties[0];
        ies[n++] = ties[1];
    }
    p = dot11_generate_eapol(rsna, true, true, true, true, true, tsc, rsna->ANonce, ies, n, true,
                             false);
    if (!p)
        out_of_buffers(auth);
    else
        rsna->_impl.gtk_held = 1;
    send_handshake(rsna, p, "Pairwise 3/4", rsna->TimeoutCtr, true, true);
    return 0;
}

int act_ptk_init_done(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    if (rsna->rx && log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1)) {
        char text[256];
        dot11_eapol_key_format(rsna->rx->data, rsna->rx->length, text, sizeof text);
        AUTH_LOG(auth, LOG_DEBUG1, "Received %s Pairwise 4/4 from " MAC_FMT, text, STA_ARG(rsna));
    }
    timer_stop(auth, &rsna->eapol_timer);
    timer_stop(auth, &rsna->sa_timer);
    rsna->TimeoutCtr = 0;
    rsna->replies = 0;
    // The pairwise key was installed before 3/4 but is put to use here, once 4/4 shows that the
    // station has it too.
    if (auth->ops.activate_key) {
        auth->ops.activate_key(rsna);
        if (gone(auth, rsna))
            return 0;
    }
    // Taken out of rsna first, because the authorize call may remove the station. The local
    // pointer can then still be freed without reading rsna, and act_r1_start finds nothing to free
    // twice.
    struct dot11_authz *authz = rsna->authz;
    rsna->authz = nullptr;
    dot11_auth_authorize(rsna, authz);
    free(authz);
    if (gone(auth, rsna))
        return 0;
    if (rsna->desc_type == 254)
        set(rsna, DOT11_GTKNeeded);
    schedule_pmk_rekey(rsna);
    start_inactivity_check(rsna, 0);
    return 0;
}

int act_open_done(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    timer_stop(auth, &rsna->sa_timer);
    dot11_auth_authorize(rsna, nullptr);
    return 0;
}

// Only a cache request leads here, and no cache of this system makes one.
int act_ft_no_cache(struct dot11_rsna *rsna)
{
    AUTH_LOG(rsna->auth, LOG_DEBUG1, "No PMK-R1 request for STA " MAC_FMT, STA_ARG(rsna));
    return -1;
}

// One row per state. dot11_r1kh_step indexes the table with the state number, so the rows must
// stay in the order of the state constants; a new state needs its row at the same position.
struct pairwise_row {
    char name[32];
    int (*action)(struct dot11_rsna *rsna);
};

constexpr pairwise_row pairwise_machine[] = {
    {"", nullptr},
    {"DISCONNECT", act_disconnect},
    {"DISCONNECTED", act_disconnected},
    {"R1_START", act_r1_start},
    {"FT_INIT_AUTH", act_ft_init_auth},
    {"FT_INIT_ASSOC", act_ft_init_assoc},
    {"FT_INIT_GET_R1_SA", act_ft_init_get_r1_sa},
    {"FT_INIT_R1_SA", act_ft_init_r1_sa},
    {"FT_PTK_START", act_ft_ptk_start},
    {"FT_PTK_CALC_NEGOTIATING", act_negotiating},
    {"FT_PTK_CALC_NEGOTIATING3", act_negotiating3},
    {"FT_PTK_INIT_DONE", act_ptk_init_done},
    {"FT_AUTH", act_ft_auth},
    {"FT_GET_PMK_R1_SA", act_ft_no_cache},
    {"FT_PMK_R1_SA_RECD", act_ft_pmk_r1_sa_recd},
    {"FT_HANDSHAKE_DONE", act_ft_handshake_done},
    {"OPEN_DONE", act_open_done},
};

// The next state by the transition rules, or 0.
unsigned pairwise_next(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    uint32_t f = rsna->flags;
    // A reply in the pairwise handshake. Requests are left out because dot11_auth_recv_tods has
    // already turned them into rekey flags, and they must not be taken for a 2/4 or 4/4.
    bool key = (f & DOT11_EAPOLKeyReceived) && (f & DOT11_Pair) && !(f & DOT11_Request);
    bool timeout = (f & DOT11_TimeoutEvt) != 0;
    // Being out of retries matters only when the timer has fired; after the last transmission the
    // station still has the whole interval to answer.
    bool exhausted = timeout && retries_exhausted(rsna->TimeoutCtr, pairwise_limit(auth));
    switch (rsna->r1kh_state) {
    case 0:
        return 0;
    case DOT11_DISCONNECT:
        return DOT11_DISCONNECTED;
    case DOT11_DISCONNECTED:
        return DOT11_R1_START;
    case DOT11_R1_START:
        if (f & DOT11_AuthenticationRequest) {
            // 0 is open system and 2 is fast BSS transition. The mask ignores the top bit, so
            // 0x8002 also counts as 2. With any other algorithm the machine keeps waiting here.
            if (rsna->auth_alg == 0)
                return DOT11_FT_INIT_AUTH;
            if ((rsna->auth_alg & 0x7fff) == 2)
                return DOT11_FT_AUTH;
        }
        return 0;
    case DOT11_FT_INIT_AUTH:
        return (f & (DOT11_AssociationRequest | DOT11_ReassociationRequest)) ? DOT11_FT_INIT_ASSOC
                                                                            : 0;
    case DOT11_FT_INIT_ASSOC:
        return security_on(auth) ? DOT11_FT_INIT_GET_R1_SA : DOT11_OPEN_DONE;
    case DOT11_FT_INIT_GET_R1_SA:
        return DOT11_FT_INIT_R1_SA; // no cache, so never a pending request
    case DOT11_FT_INIT_R1_SA:
        return DOT11_FT_PTK_START;
    case DOT11_FT_PTK_START:
        // A reply is looked at before the timeout, so a 2/4 handled in the same step as the last
        // timeout still counts.
        if (key)
            return DOT11_FT_PTK_CALC_NEGOTIATING;
        if (exhausted)
            return DOT11_DISCONNECT;
        if (timeout)
            return DOT11_FT_PTK_START;
        return (f & DOT11_PMKRekey) ? DOT11_FT_INIT_GET_R1_SA : 0;
    case DOT11_FT_PTK_CALC_NEGOTIATING:
        if (key)
            return DOT11_FT_PTK_CALC_NEGOTIATING;
        // These flags were set by act_negotiating on entry. Both set means send 3/4; a good MIC
        // with the wrong element ends the association; a bad MIC waits for another 2/4 or the
        // timer.
        if ((f & DOT11_MICVerified) && (f & DOT11_IEMatch))
            return DOT11_FT_PTK_CALC_NEGOTIATING3;
        if (f & DOT11_MICVerified)
            return DOT11_DISCONNECT;
        // A station whose every 2/4 fails its MIC must still run out of
        // retransmissions.
        if (exhausted)
            return DOT11_DISCONNECT;
        return timeout ? DOT11_FT_PTK_START : 0;
    case DOT11_FT_PTK_CALC_NEGOTIATING3:
        // Only the answer to a 3/4 completes: a late 2/4 carries a 1/4's counter.
        if (key && (f & DOT11_MICVerified) &&
            rsna->_impl.rx_replay >= rsna->_impl.msg3_replay)
            return DOT11_FT_PTK_INIT_DONE;
        if (exhausted)
            return DOT11_DISCONNECT;
        return timeout ? DOT11_FT_PTK_CALC_NEGOTIATING3 : 0;
    case DOT11_FT_PTK_INIT_DONE:
    case DOT11_FT_HANDSHAKE_DONE:
        // The PMK is tested first because its path runs on through FT_INIT_R1_SA, which also
        // clears DOT11_PTKRekey, so one handshake serves both. A PTK rekey alone skips deriving
        // the PMK.
        if (f & DOT11_PMKRekey)
            return DOT11_FT_INIT_GET_R1_SA;
        return (f & DOT11_PTKRekey) ? DOT11_FT_INIT_R1_SA : 0;
    case DOT11_FT_AUTH:
        return DOT11_FT_PMK_R1_SA_RECD;
    case DOT11_FT_GET_PMK_R1_SA:
        return 0;
    case DOT11_FT_PMK_R1_SA_RECD:
        // Completing a fast transition takes both the reassociation request and its verified MIC;
        // the request alone keeps the machine waiting.
        return ((f & DOT11_ReassociationRequest) && (f & DOT11_MICVerified))
                   ? DOT11_FT_HANDSHAKE_DONE
                   : 0;
    case DOT11_OPEN_DONE:
        return 0;
    default:
        ASSERT(rsna->r1kh_state <= DOT11_OPEN_DONE);
        return 0;
    }
}

} // namespace

namespace dot11_auth_priv
{

// Takes the station out of the list and the group key bookkeeping before telling the upper layer.
// The three notifications undo authorization, association and authentication in that order, and
// since each may remove the station, the check after each has to stay.
void disconnected_action(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    // The list membership guards the count: a station that never associated is in no list and was
    // never added to GNoStations.
    if (!list_isempty(&rsna->link)) {
        list_remove(&rsna->link);
        ASSERT(im->GNoStations > 0);
        im->GNoStations--;
    }
    // Out of the list, the station no longer counts for a running rekey.
    if (has(rsna, DOT11_GUpdateStationKeys)) {
        ASSERT(im->GKeyDoneStations > 0);
        im->GKeyDoneStations--;
        clear(rsna, DOT11_GUpdateStationKeys);
    }
    // Only a GTK that left with the station needs replacing.
    if ((auth->config.authOptions & DOT11_AUTH_REKEY_STRICT) && rsna->_impl.gtk_held) {
        AUTH_LOG(auth, LOG_DEBUG1, "GTK rekeying triggered by strict rekey mode");
        im->GTKReKey = 1;
    }
    timer_stop(auth, &rsna->spare_timer);
    timer_stop(auth, &rsna->pmk_timer);
    free(rsna->rsnie);
    // Set to null so that another pass through this state does not free it twice, and so that
    // act_negotiating sees that there is no element to compare.
    rsna->rsnie = nullptr;
    dot11_auth_deauthorize(rsna);
    if (gone(auth, rsna))
        return;
    dot11_auth_disassociate(rsna);
    if (gone(auth, rsna))
        return;
    dot11_auth_deauthenticate(rsna);
}

void start_sa_timer(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    uint32_t ms = OPEN_SA_TIMEOUT_MS;
    if (security_on(auth)) {
        uint32_t s = auth->config.dot11RSNAConfigSATimeout;
        // A configured timeout of 0 selects the default instead of a timer that fires at once.
        ms = seconds_to_ms(s ? s : DEFAULT_SA_TIMEOUT);
    }
    timer_restart(auth, &rsna->sa_timer, ms, sa_expired);
}

void sa_timer_fired(struct timer *t, const char *which, uint32_t event)
{
    auto *rsna = container_of(t, struct dot11_rsna, sa_timer);
    struct dot11_auth *auth = rsna->auth;
    AUTH_LOG(auth, LOG_DEBUG1, "%s timer expired for STA " MAC_FMT, which, STA_ARG(rsna));
    set(rsna, event);
    // While the machine is running, the event is only recorded in the flags; starting a second run
    // inside the first would change the state under an action still in progress.
    if (!auth->_impl.busy)
        dot11_auth_run(auth, rsna);
}

// Bytes 0 to 31 of the PTK hold the keys that protect the handshake itself; the key for data
// traffic starts at 32. A missing install_key callback counts as failure. Because -1 may also mean
// that the station is gone, the caller has to check that before using rsna.
int install_ptk(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    if (auth->ops.install_key &&
        auth->ops.install_key(auth, rsna, rsna->pmksa.cipher, 0, rsna->ptk + 32,
                              rsna->pairwise_key_length) >= 0)
        return 0;
    if (!gone(auth, rsna))
        AUTH_LOG(auth, LOG_DEBUG1, "Failed to install unicast key for STA " MAC_FMT,
                 STA_ARG(rsna));
    return -1;
}

void schedule_pmk_rekey(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    // A threshold of 0 turns PMK rekeying off.
    uint8_t threshold = auth->config.dot11RSNAConfigPMKReauthThreshold;
    if (!(rsna->pmksa.flags & DOT11_PMKSA_LIFETIME) || !threshold)
        return;
    // The threshold is a percentage of the lifetime: 70 with 43200 seconds gives 30240. The
    // product is formed in 64 bits because 255 times a large 32-bit lifetime would overflow.
    uint64_t secs = (uint64_t)threshold * rsna->pmksa.lifetime / 100;
    uint32_t shown = secs < MAX_TIMER_SECONDS ? (uint32_t)secs : MAX_TIMER_SECONDS;
    AUTH_LOG(auth, LOG_DEBUG1, "Scheduling PMK rekeying in %u sec for STA " MAC_FMT, shown,
             STA_ARG(rsna));
    timer_restart(auth, &rsna->pmk_timer, seconds_to_ms(secs), pmk_timer_cb);
}

// Ends a group handshake that a global transition cuts short. The timer is shared with the
// pairwise side, so a leftover one would otherwise fire into the new pairwise state.
void gtk_abort(struct dot11_rsna *rsna)
{
    if (!group_handshake_running(rsna))
        return;
    struct dot11_auth *auth = rsna->auth;
    AUTH_LOG(auth, LOG_DEBUG2, "802.11 RSNA " MAC_FMT " entering state %s", STA_ARG(rsna),
             dot11_auth_state_name(DOT11_IDLE));
    rsna->gtk_state = DOT11_IDLE;
    timer_stop(auth, &rsna->eapol_timer);
    rsna->GTimeoutCtr = 0;
}

} // namespace dot11_auth_priv

// Makes at most one transition and returns 1 if it did, so the caller repeats it until it returns
// 0. States such as DISCONNECT and FT_INIT_R1_SA move on by themselves that way, without a new
// event.
int dot11_r1kh_step(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    unsigned next = 0;
    // Global transitions first, also during a group handshake: the one-shot
    // events are cleared after this step and would be lost.
    if (has(rsna, DOT11_Init))
        next = DOT11_R1_START;
    else if (rsna->r1kh_state != 0 &&
             has(rsna, DOT11_Disconnect | DOT11_ReassocDeadline | DOT11_SATimeout))
        next = DOT11_DISCONNECT;
    else if (rsna->r1kh_state != 0 && has(rsna, DOT11_DeauthenticationRequest))
        next = DOT11_DISCONNECTED;
    // Global transitions override a group handshake, which is aborted first. Ordinary ones wait
    // until it has ended.
    if (next)
        gtk_abort(rsna);
    else if (group_handshake_running(rsna))
        return 0;
    else
        next = pairwise_next(rsna);
    if (!next)
        return 0;
    ASSERT(next < ARRAY_SIZE(pairwise_machine));
    AUTH_LOG(auth, LOG_DEBUG2, "802.11 R1KH " MAC_FMT " entering state %s", STA_ARG(rsna),
             pairwise_machine[next].name);
    int r = pairwise_machine[next].action(rsna);
    if (gone(auth, rsna))
        return 1;
    // A failed action still completes the transition; the flag makes the next step go to
    // DISCONNECT, which sends the deauthentication if the station is authenticated.
    if (r < 0)
        set(rsna, DOT11_Disconnect);
    // Stored only after the action, which lets act_negotiating3 tell a first entry from a
    // retransmission. When the station is gone, the earlier return keeps this line from writing to
    // it.
    rsna->r1kh_state = (uint8_t)next;
    return 1;
}

// ---- EAPOL-Key frames ----

struct packet *dot11_generate_eapol(struct dot11_rsna *rsna, bool secure, bool mic, bool install,
                                    bool pairwise, bool encrypt, uint64_t rsc,
                                    const uint8_t *nonce, const uint8_t *const *ies, size_t count,
                                    bool with_gtk, bool with_pmkid)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    bool rsn = rsna->desc_type != 254;
    size_t n = 0;
    // First pass: the key data is measured here and written below, and both passes have to agree.
    // An RSN GTK takes 8 bytes of header plus the key, so 24 for a 16-byte key; the PMKID takes 2
    // + 4 + 16 = 22.
    for (size_t i = 0; i < count; i++)
        if (ies[i])
            n += dot11_ie_size(ies[i]);
    if (with_gtk)
        n += rsn ? im->key_length + 8u : im->key_length;
    if (with_pmkid)
        n += 22;
    struct packet *p = packet_alloc(auth->pool, n + EAPOL_KEY_MIN + DOT11_EAPOL_KEY_WRAP_ROOM);
    if (!p)
        return nullptr;
    // The key-wrap room goes back to the tail, so encryption works in place.
    packet_trim(p, DOT11_EAPOL_KEY_WRAP_ROOM);
    // dot11_finalize_eapol hands this tailroom to the encryption, which lengthens the key data.
    ASSERT(packet_tailroom(p) >= DOT11_EAPOL_KEY_WRAP_ROOM);
    uint8_t *f = p->data;
    memset(f, 0, p->length);
    f[0] = 2;
    f[1] = 3;
    // The EAPOL length leaves out its own 4-byte header: with 22 bytes of key data the frame has
    // 121 bytes and the field says 117.
    store_be16(f + 2, (uint16_t)(n + 95));
    f[4] = rsna->desc_type;
    uint16_t info = (uint16_t)(rsna->key_version | KEY_INFO_ACK);
    if (secure)
        info |= KEY_INFO_SECURE;
    if (mic)
        info |= KEY_INFO_MIC;
    if (install)
        info |= KEY_INFO_INSTALL;
    if (pairwise)
        info |= KEY_INFO_TYPE;
    if (encrypt && rsn)
        info |= KEY_INFO_ENCRYPTED;
    // Without an RSN header in the key data, the key index travels in bits 4 and 5 of the key
    // information: GN 2 gives 0x20.
    if (encrypt && !rsn && with_gtk)
        info |= (uint16_t)((im->GN & 3) << 4);
    store_be16(f + 5, info);
    store_be16(f + 7, pairwise ? rsna->pairwise_key_length : im->key_length);
    // Each frame built, retransmissions included, gets a new counter. The window moves along with
    // it, so bit d stands for the frame d counters back; a set bit means that its answer has been
    // used. Bit 0 starts clear for the new frame.
    rsna->replay_counter++;
    rsna->replay_window <<= 1;
    store_be32(f + 9, (uint32_t)(rsna->replay_counter >> 32));
    store_be32(f + 13, (uint32_t)rsna->replay_counter);
    memcpy(f + 17, nonce, 32);
    // The sequence counter is written least significant byte first, unlike the other numbers of
    // the frame, which are big-endian.
    for (int i = 0; i < 8; i++)
        f[65 + i] = (uint8_t)(rsc >> (8 * i));
    store_be16(f + 97, (uint16_t)n);
    uint8_t *d = f + EAPOL_KEY_MIN;
    for (size_t i = 0; i < count; i++)
        if (ies[i]) {
            memcpy(d, ies[i], dot11_ie_size(ies[i]));
            d += dot11_ie_size(ies[i]);
        }
    if (with_gtk) {
        if (rsn) {
            // The length byte covers what follows it, four bytes of type, two of key index and
            // reserved, then the key: 22 for a 16-byte key.
            const uint8_t kde[8] = {WLAN_EID_VENDOR_SPECIFIC, (uint8_t)(im->key_length + 6), 0x00,
                                    0x0f, 0xac, 0x01, (uint8_t)(im->GN & 3), 0};
            memcpy(d, kde, sizeof kde);
            d += sizeof kde;
        }
        memcpy(d, gtk_of(auth), im->key_length);
        d += im->key_length;
    }
    if (with_pmkid) {
        const uint8_t kde[6] = {WLAN_EID_VENDOR_SPECIFIC, 20, 0x00, 0x0f, 0xac, 0x04};
        memcpy(d, kde, sizeof kde);
        // With FT the handshake runs under PMK-R1, which PMKR1Name names.
        memcpy(d + 6, is_ft_akm(rsna->pmksa.akm) ? rsna->pmkr1_name : rsna->pmkid, 16);
    }
    return p;
}

// The order matters: encryption changes the key data and its length, the EAPOL length follows from
// that, and the MIC covers the result, so it has to come last.
int dot11_finalize_eapol(struct dot11_rsna *rsna, struct packet *packet, bool encrypt)
{
    struct dot11_auth *auth = rsna->auth;
    uint8_t *f = packet->data;
    if (encrypt) {
        // The second part of the PTK, behind the MIC key, encrypts the key data in place. The last
        // argument is the whole room available, so the tailroom must still be there.
        if (dot11_eapol_key_encrypt(rsna->ptk + DOT11_KCK_LEN, auth->_impl.Counter, f,
                                    packet->length + packet_tailroom(packet)) < 0) {
            AUTH_LOG(auth, LOG_DEBUG1, "Cannot encrypt EAPOL-Key data for STA " MAC_FMT,
                     STA_ARG(rsna));
            return -1;
        }
        // The encrypted key data is longer than the plain one. Its new length is read back from
        // the frame and the packet is extended to take in the added bytes.
        size_t len = EAPOL_KEY_MIN + load_be16(f + 97);
        if (len > packet->length)
            packet_append(packet, len - packet->length);
    }
    store_be16(f + 2, (uint16_t)(packet->length - 4));
    if (load_be16(f + 5) & KEY_INFO_MIC)
        return dot11_eapol_key_mic(rsna->ptk, f, packet->length, f + DOT11_EAPOL_KEY_MIC);
    return 0;
}

void dot11_send_eapol(struct dot11_rsna *rsna, struct packet *packet)
{
    struct dot11_auth *auth = rsna->auth;
    uint8_t *h = packet_prepend(packet, ETH_HLEN);
    if (!h) {
        out_of_buffers(auth);
        return;
    }
    memcpy(h, rsna->mib.dot11StationID, 6);
    memcpy(h + 6, auth->config.dot11StationID, 6);
    store_be16(h + 12, ETH_P_EAPOL);
    packet_set_vlan(packet, packet_vlan_id(packet), 7);
    if (auth->ops.send_eapol)
        auth->ops.send_eapol(rsna, packet);
}

int dot11_verify_eapol_mic(struct dot11_rsna *rsna, const uint8_t *frame, size_t len)
{
    uint8_t mic[DOT11_EAPOL_MIC_LEN];
    int r = -1;
    // The comparison takes constant time, so its duration does not show how many leading bytes
    // were right. The PTK must have been derived before; act_negotiating does so just ahead of
    // this call.
    if (len >= EAPOL_KEY_MIN && dot11_eapol_key_mic(rsna->ptk, frame, len, mic) == 0 &&
        ct_compare(mic, frame + DOT11_EAPOL_KEY_MIC, sizeof mic) == 0)
        r = 0;
    // The computed value would be a valid MIC for this frame, so it is not left on the stack.
    secure_zero(mic, sizeof mic);
    if (r < 0)
        AUTH_LOG(rsna->auth, LOG_DEBUG1, "Invalid MIC in EAPOL-Key from " MAC_FMT, STA_ARG(rsna));
    return r;
}

int dot11_match_eapol_ie(struct dot11_rsna *rsna, const uint8_t *frame, size_t len,
                         const uint8_t *ie)
{
    size_t kdl = len >= EAPOL_KEY_MIN ? load_be16(frame + 97) : 0;
    // Cuts a claimed length down to what the frame holds: with 120 bytes in all and a claim of 40,
    // the search covers 21.
    if (EAPOL_KEY_MIN + kdl > len)
        kdl = len >= EAPOL_KEY_MIN ? len - EAPOL_KEY_MIN : 0;
    // Many different elements share the vendor-specific number, so for that one the search also
    // asks for the WPA type.
    const uint8_t *found = ieee80211_find_ie(frame + EAPOL_KEY_MIN, (int)kdl, ie[0],
                                             ie[0] == WLAN_EID_VENDOR_SPECIFIC ? DOT11_VENDOR_WPA
                                                                               : 0);
    if (found && dot11_ie_equal(found, ie))
        return 0;
    const char *name = ie[0] == WLAN_EID_RSN                   ? "RSN"
                       : ie[0] == WLAN_EID_MOBILITY_DOMAIN       ? "MD"
                       : ie[0] == WLAN_EID_FAST_BSS_TRANSITION   ? "FT"
                       : ie[0] == WLAN_EID_VENDOR_SPECIFIC       ? "WPA"
                                                                 : "";
    AUTH_LOG(rsna->auth, LOG_DEBUG1, "%sIE mismatch in EAPOL-Key from " MAC_FMT, name,
             STA_ARG(rsna));
    return -1;
}

// ---- EAPOL input ----

void dot11_auth_recv_tods(struct dot11_rsna *rsna, struct packet *packet)
{
    struct dot11_auth *auth = rsna->auth;
    unsigned len = packet->length;
    // The code below reads headers through one pointer and therefore needs the frame in a single
    // buffer.
    if (packet_is_chain(packet)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding fragmented Ethernet frame %u bytes", len);
        return;
    }
    if (len < ETH_HLEN) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding short Ethernet frame %u bytes", len);
        return;
    }
    const uint8_t *e = packet->data;
    // FT Action frames come from other access points: the station they are
    // for is checked on the frame inside.
    if (load_be16(e + 12) == ETH_P_RRB) {
        // Callbacks made from inside the machine can lead back here. Such a frame is dropped,
        // because processing it would change state that is in use.
        if (auth->_impl.busy) {
            AUTH_LOG(auth, LOG_DEBUG1, "Dropping Ethernet frame %u bytes of type %04x while busy",
                     len, ETH_P_RRB);
            return;
        }
        if (dot11_decap_rrb(packet) < 0) {
            AUTH_LOG(auth, LOG_DEBUG1, "Discarding bad RRB frame %u bytes", len);
            return;
        }
        dot11_auth_recv_rrb(rsna, packet);
        return;
    }
    // Frames of another station must not reach this station's record.
    if (memcmp(e + 6, rsna->mib.dot11StationID, 6) != 0) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding Ethernet frame %u bytes from " MAC_FMT, len,
                 MAC_ARG(e + 6));
        return;
    }
    // Counts as activity even if the frame is dropped below; what matters is that the station has
    // been heard from.
    rsna->last_activity = now_seconds();
    uint16_t type = load_be16(e + 12);
    if (auth->_impl.busy) {
        AUTH_LOG(auth, LOG_DEBUG1, "Dropping Ethernet frame %u bytes of type %04x while busy",
                 len, type);
        return;
    }
    if ((type != ETH_P_EAPOL && type != ETH_P_PREAUTH) || !security_on(auth)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding Ethernet frame %u bytes of type %04x", len, type);
        return;
    }
    if (len < ETH_HLEN + 4) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding short EAPOL packet %u bytes", len - 14);
        return;
    }
    // Offset 15 is the second byte of the EAPOL header behind the 14-byte Ethernet header: the
    // packet type, where 3 is EAPOL-Key.
    switch (e[15]) {
    case 3:
        break;
    case 1:
        if (dot11_auth_run(auth, rsna) < 0)
            return;
        [[fallthrough]];
    default:
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding EAPOL packet of bad type %u", e[15]);
        return;
    }
    packet_pull(packet, ETH_HLEN);
    const uint8_t *f = packet->data;
    size_t n = packet->length;
    // Leaves no key event behind when a malformed frame is dropped, so a later run does not act on
    // it.
    auto refuse = [rsna]() { clear(rsna, DOT11_EAPOLKeyReceived); };
    if (n < EAPOL_KEY_MIN) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding short EAPOL-Key packet %u bytes", (unsigned)n);
        return refuse();
    }
    unsigned body = load_be16(f + 2);
    if (4 + body > n) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding EAPOL-Key with bad length %u", body);
        return refuse();
    }
    if (f[4] != rsna->desc_type) {
        if (f[4] != 2 && f[4] != 254) {
            AUTH_LOG(auth, LOG_DEBUG1, "Discarding EAPOL-Key with bad desc type %u", f[4]);
            return refuse();
        }
        AUTH_LOG(auth, LOG_DEBUG1, "Accepting EAPOL-Key desc type mismatch %u (%u)", f[4],
                 rsna->desc_type);
    }
    // Cuts off trailing padding. The MIC is computed up to the end of the packet, so extra bytes
    // would make a correct one fail: 125 bytes with a body of 117 lose 4.
    packet_trim(packet, n - (4 + body));
    n = packet->length;
    uint16_t info = load_be16(f + 5);
    if ((info & 7) != rsna->key_version) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discardig EAPOL-Key with bad version %u", info & 7);
        return refuse();
    }
    unsigned kdl = load_be16(f + 97);
    if (EAPOL_KEY_MIN + kdl > n) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding EAPOL-Key with bad key data length %u", kdl);
        return refuse();
    }

    uint64_t counter = load_be64(f + 9);
    bool request = (info & KEY_INFO_REQUEST) != 0;
    // A value of 32 or more means that the frame has no place in the window. Requests keep it, as
    // their counter is not one of ours, and act_negotiating then marks nothing.
    rsna->_impl.rx_window_bit = 0xff;
    if (!request) {
        // The ACK bit belongs to messages from the access point, which expect an answer; a
        // station's reply does not carry it.
        if (info & KEY_INFO_ACK) {
            AUTH_LOG(auth, LOG_DEBUG1, "Discarding EAPOL-Key from " MAC_FMT, STA_ARG(rsna));
            return;
        }
        // The unsigned difference catches both directions with one test. With our counter at 6, a
        // reply with 6 gives 0 and one with 5 gives 1, while 7 wraps to a huge value and fails d
        // >= 32. That test also has to come before the shift, which is undefined from 32 on.
        uint64_t d = rsna->replay_counter - counter;
        if (d >= 32 || (rsna->replay_window & (1u << d))) {
            AUTH_LOG(auth, LOG_DEBUG1,
                     "Discarding EAPOL-Key from " MAC_FMT " with unexpected replay counter %llu",
                     STA_ARG(rsna), (unsigned long long)counter);
            return;
        }
        if (d > 0)
            AUTH_LOG(auth, LOG_DEBUG1, "Accepting EAPOL-Key from " MAC_FMT " with replay counter %llu",
                     STA_ARG(rsna), (unsigned long long)counter);
        rsna->_impl.rx_window_bit = (uint8_t)d;
    }
    // While a 2/4 is awaited, DOT11_PTKValid is clear, so that message goes on unverified and
    // act_negotiating checks it and marks the window. Other frames are checked here with the
    // current PTK.
    bool verified = has(rsna, DOT11_PTKValid) && (info & KEY_INFO_MIC) &&
                    dot11_verify_eapol_mic(rsna, f, n) == 0;
    if (verified) {
        set(rsna, DOT11_MICVerified);
        if (!request)
            rsna->replay_window |= 1u << rsna->_impl.rx_window_bit;
    } else {
        clear(rsna, DOT11_MICVerified);
    }
    // The element check belongs to one 2/4; only act_negotiating sets the flag again.
    clear(rsna, DOT11_IEMatch);

    // A request that does not verify triggers no rekeying; anyone could send one.
    if (request && verified) {
        // Requests carry the station's own counter: each may act once.
        if (rsna->_impl.request_seen && counter <= rsna->_impl.request_replay) {
            AUTH_LOG(auth, LOG_DEBUG1,
                     "Discarding EAPOL-Key request from " MAC_FMT " with replay counter %llu",
                     STA_ARG(rsna), (unsigned long long)counter);
            return;
        }
        rsna->_impl.request_seen = 1;
        rsna->_impl.request_replay = counter;
        if (info & KEY_INFO_ERROR) {
            // For TKIP an error report means a failed Michael check, which is counted and flagged
            // for the countermeasures; for other ciphers the pairwise key is replaced.
            if (is_tkip(rsna->pmksa.cipher)) {
                AUTH_LOG(auth, LOG_DEBUG1, "Remote TKIP MIC error from STA " MAC_FMT,
                         STA_ARG(rsna));
                rsna->mib.dot11RSNAStatsTKIPRemoteMICFailures++;
                auth->config.dot11RSNAStatsTKIPRemoteMICFailures++;
                auth->_impl.countermeasures |= DOT11_CM_MIC_FAILURE;
            } else {
                AUTH_LOG(auth, LOG_INFO, "Rekeying PTK due to error report from STA " MAC_FMT,
                         STA_ARG(rsna));
                set(rsna, DOT11_PTKRekey);
            }
        } else if (info & KEY_INFO_TYPE) {
            AUTH_LOG(auth, LOG_DEBUG1, "STA " MAC_FMT " requested a new PTK - rekeying",
                     STA_ARG(rsna));
            set(rsna, DOT11_PTKRekey);
        } else {
            AUTH_LOG(auth, LOG_DEBUG1, "STA " MAC_FMT " requested a new GTK - rekeying",
                     STA_ARG(rsna));
            auth->_impl.GTKReKey = 1;
        }
    }

    set(rsna, DOT11_EAPOLKeyReceived);
    if (info & KEY_INFO_TYPE)
        set(rsna, DOT11_Pair);
    else
        clear(rsna, DOT11_Pair);
    if (request)
        set(rsna, DOT11_Request);
    else
        clear(rsna, DOT11_Request);
    // Counts replies whether or not they verified, which lets act_disconnect tell a silent station
    // from one with a wrong key. It stops at 255 because wrapping to 0 would look like silence.
    if ((info & KEY_INFO_TYPE) && !request && rsna->replies < 255)
        rsna->replies++;
    rsna->_impl.rx_replay = counter;
    // The machine only borrows the packet, so the pointer is removed after the run. Any result
    // other than 0 leaves rsna untouched, as the record may no longer exist.
    rsna->rx = packet;
    if (dot11_auth_run(auth, rsna) == 0)
        rsna->rx = nullptr;
}
