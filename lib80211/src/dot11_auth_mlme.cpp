// The authenticator's management frames: checks, the response cache, the
// rules per subtype, probe responses, the station state operations and the
// selection of a station's suites.
#include <cstdlib>

#include "dot11_auth_priv.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"

using namespace dot11_auth_priv;

namespace
{

constexpr uint16_t CAPAB_ESS = 0x0001;
constexpr uint16_t CAPAB_PRIVACY = 0x0010;
// The action byte, the station address and the target address: 1 + 6 + 6. With the category at
// offset 24 the addresses lie at 26 and 32, and the elements start at 38.
constexpr size_t FT_ACTION_FIELDS = 13; // behind the category byte

// The privacy bit follows the security setting, so probe and association responses announce the
// same thing.
uint16_t capability(const struct dot11_auth *auth)
{
    return CAPAB_ESS | (security_on(auth) ? CAPAB_PRIVACY : 0);
}

const char *akm_name(uint32_t akm)
{
    switch (akm) {
    case DOT11_AKM_8021X:
        return " (802.1X)";
    case DOT11_AKM_WPA_8021X:
        return " (802.1X-WPA)";
    case DOT11_AKM_PSK:
        return " (PSK)";
    case DOT11_AKM_WPA_PSK:
        return " (PSK-WPA)";
    case DOT11_AKM_FT_8021X:
        return " (802.1X-FT)";
    case DOT11_AKM_FT_PSK:
        return " (PSK-FT)";
    case DOT11_AKM_8021X_SHA256:
        return " (802.1X-SHA256)";
    case DOT11_AKM_PSK_SHA256:
        return " (PSK-SHA256)";
    default:
        return "";
    }
}

const char *cipher_name(uint32_t c)
{
    return is_tkip(c) ? " (TKIP)" : is_ccmp(c) ? " (CCMP)" : "";
}

// The AKMs whose security association this authenticator can make itself
// (FT-PSK only with FT activated, which gives the BSS its Mobility Domain);
// the 802.1X suites need a cache that makes PMKSAs: a station asking for
// them is refused here instead of failing later in its handshake.
bool akm_served(const struct dot11_auth *auth, uint32_t akm)
{
    if (akm == DOT11_AKM_FT_PSK)
        return ft_activated(auth) && auth->_impl.mdie[1] != 0;
    return akm == DOT11_AKM_PSK || akm == DOT11_AKM_PSK_SHA256 || akm == DOT11_AKM_WPA_PSK;
}

// Compares kinds of cipher, not exact values. A request that is neither TKIP nor CCMP passes only
// if the configured group cipher is neither as well.
bool group_cipher_ok(uint32_t requested, uint32_t configured)
{
    if (is_tkip(requested))
        return is_tkip(configured);
    if (is_ccmp(requested))
        return is_ccmp(configured);
    return !is_tkip(configured) && !is_ccmp(configured);
}

bool is_wpa_ie(const uint8_t *ie)
{
    // The length test comes first, because the OUI and type are read as one 32-bit value.
    return ie[0] == WLAN_EID_VENDOR_SPECIFIC && ie[1] >= 4 && load_le32(ie + 2) == DOT11_VENDOR_WPA;
}

// A built management frame goes out, or "Out of buffer space".  Returns the
// packet (the caller releases it) when it was built.
struct packet *built(struct dot11_auth *auth, struct packet *p, int result)
{
    if (p && result == 0)
        return p;
    packet_release(p);
    out_of_buffers(auth);
    return nullptr;
}

// Keeps a copy, so the caller still owns p. If the pool is empty the entry becomes null, and
// recv_mlme then handles a repeated frame afresh instead of answering it from the cache.
void replace_entry(struct dot11_auth *auth, struct packet *pair[2], unsigned index,
                   const struct packet *p)
{
    packet_release(pair[index]);
    pair[index] = copy_packet(auth->pool, p);
}

// The elements of a request that count: the last of each kind.
struct request_ies {
    // The pointers lead into the received frame and are good only as long as its buffer. RSN and
    // WPA elements share one field.
    const uint8_t *ssid = nullptr, *rsn = nullptr, *ht = nullptr, *mde = nullptr, *fte = nullptr;
};

request_ies find_ies(const uint8_t *ies, size_t len)
{
    request_ies r;
    for (size_t off = 0; off + 2 <= len && off + 2 + ies[off + 1] <= len; off += 2 + ies[off + 1]) {
        const uint8_t *ie = ies + off;
        switch (ie[0]) {
        case WLAN_EID_SSID:
            r.ssid = ie;
            break;
        case WLAN_EID_RSN:
            r.rsn = ie;
            break;
        case WLAN_EID_VENDOR_SPECIFIC:
            // A WPA element takes the place of an RSN element found earlier, and the other way
            // round: the later one counts. Code that needs a true RSN element must look at its ID,
            // as check_ftaa does.
            if (is_wpa_ie(ie))
                r.rsn = ie;
            break;
        case WLAN_EID_HT_CAP:
            r.ht = ie;
            break;
        case WLAN_EID_MOBILITY_DOMAIN:
            r.mde = ie;
            break;
        case WLAN_EID_FAST_BSS_TRANSITION:
            r.fte = ie;
            break;
        }
    }
    return r;
}

// Answers directly from the BSS configuration, without moving the station's machine or touching
// the response cache.
void send_probe_resp(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    const uint8_t *ies[4] = {};
    size_t n = 0;
    ies[n++] = im->ssid; // an empty SSID element when the SSID is hidden
    if (security_on(auth)) {
        // A zero length byte marks an element that is not configured, and it is left out.
        if (im->rsnie[1])
            ies[n++] = im->rsnie;
        if (im->wpaie[1])
            ies[n++] = im->wpaie;
        if (ft_activated(auth) && im->mdie[1])
            ies[n++] = im->mdie;
    }
    struct packet *p = packet_alloc(auth->pool, 0);
    int r = p ? dot11_make_probe_resp(p, auth->config.dot11StationID, rsna->mib.dot11StationID,
                                      0, capability(auth), ies, n)
              : -1;
    if ((p = built(auth, p, r))) {
        dot11_send_mlme(rsna, p);
        packet_release(p);
    }
}

// The (Re)Association Request part of the receive rules.  Returns the status
// to refuse with, 0 to accept, or -1 when the request is not acted upon.
int check_assoc(struct dot11_rsna *rsna, unsigned subtype, const request_ies &ies,
                const char *name, struct suite_choice *choice)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    // The SSID must match exactly, even when it is hidden in probe responses; security suites are
    // looked at only after that.
    if (!ies.ssid || !dot11_ie_equal(ies.ssid, im->ssid)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid SSID in %s from STA " MAC_FMT, name, STA_ARG(rsna));
        return 40;
    }
    if (security_on(auth)) {
        if (!ies.rsn) {
            AUTH_LOG(auth, LOG_DEBUG1, "Missing RSN/WPA IE in %s from STA " MAC_FMT, name,
                     STA_ARG(rsna));
            return 40;
        }
        if (is_ft_akm(rsna->mib.dot11RSNAAuthenticationSuiteSelected) &&
            (!ies.mde || !im->mdie[1] || !dot11_ie_equal(ies.mde, im->mdie))) {
            AUTH_LOG(auth, LOG_DEBUG1, "Invalid MDIE in %s from STA " MAC_FMT, name,
                     STA_ARG(rsna));
            return 54;
        }
        // The result goes into choice alone. recv_mlme stores it once the whole request is
        // accepted, so a forged or refused request cannot change the suites of a running station.
        int status = check_suites(rsna, ies.rsn, false, choice);
        if (status) {
            AUTH_LOG(auth, LOG_DEBUG1, "Invalid RSN/WPA IE in %s from STA " MAC_FMT " status %u",
                     name, STA_ARG(rsna), status);
            return status;
        }
    }
    // A nonzero algorithm means the station came through FT authentication, over the air (2) or
    // over the DS (0x8002), and has to finish with a matching reassociation.
    if (rsna->auth_alg != 0) {
        if (!security_on(auth)) {
            AUTH_LOG(auth, LOG_DEBUG1, "Invalid %s from STA " MAC_FMT, name, STA_ARG(rsna));
            return 1;
        }
        int status = check_ft_reassoc(rsna, subtype, ies.rsn, ies.fte, choice, name);
        // This call comes before the MIC test because it establishes that the FT element is there
        // to be read.
        if (status)
            return status;
        // Only the station that authenticated may complete the transition:
        // a bad MIC gets no answer and changes nothing.
        if (rsna->r1kh_state != DOT11_FT_PMK_R1_SA_RECD) {
            AUTH_LOG(auth, LOG_DEBUG1, "Ignoring %s from STA " MAC_FMT " in state %s", name,
                     STA_ARG(rsna), dot11_auth_state_name(rsna->r1kh_state));
            return -1;
        }
        if (!ft_reassoc_mic_ok(rsna, ies.rsn, ies.fte))
            return -1;
        set(rsna, DOT11_MICVerified);
        return 0;
    }
    // Only a station that has just authenticated takes an association: for
    // any other, the request would change suites under a running handshake.
    if (rsna->r1kh_state != DOT11_FT_INIT_AUTH) {
        AUTH_LOG(auth, LOG_DEBUG1, "Ignoring %s from STA " MAC_FMT " in state %s", name,
                 STA_ARG(rsna), dot11_auth_state_name(rsna->r1kh_state));
        return -1;
    }
    // Security is tested first, since choice is all zero without it. The value 254 is the
    // descriptor type check_suites sets for a WPA element.
    const char *method = !security_on(auth)             ? "Open System"
                         : choice->desc_type == 254     ? "WPA"
                         : is_ft_akm(choice->mib.dot11RSNAAuthenticationSuiteRequested)
                             ? "FT initial"
                             : "RSN";
    AUTH_LOG(auth, LOG_DEBUG1, "STA " MAC_FMT " uses %s authentication", STA_ARG(rsna), method);
    return 0;
}

// Only a station in R1_START takes an authentication: for any other a new
// one would have to end the running session first.
int check_auth_state(struct dot11_rsna *rsna)
{
    if (rsna->r1kh_state == DOT11_R1_START)
        return 0;
    AUTH_LOG(rsna->auth, LOG_DEBUG1, "Ignoring Authentication from STA " MAC_FMT " in state %s",
             STA_ARG(rsna), dot11_auth_state_name(rsna->r1kh_state));
    return -1;
}

// The Authentication part: the status to refuse with, 0 to accept, -1 when
// not acted upon.
int check_auth(struct dot11_rsna *rsna, uint16_t alg, uint16_t seq, const request_ies &ies,
               struct suite_choice *choice)
{
    struct dot11_auth *auth = rsna->auth;
    // The station sends the first message only; the access point's answer carries the next number.
    if (seq != 1) {
        AUTH_LOG(auth, LOG_DEBUG1, "Received Auth with invalid seq %u from " MAC_FMT, seq,
                 STA_ARG(rsna));
        return 14;
    }
    // With FT off, algorithm 2 drops to the next test and is refused with 13 like an unknown one.
    if (alg == 2 && ft_activated(auth)) {
        AUTH_LOG(auth, LOG_DEBUG1, "STA " MAC_FMT " uses over-the-air FT authentication",
                 STA_ARG(rsna));
        int status = check_ftaa(rsna, ies.rsn, ies.mde, ies.fte, choice);
        if (status)
            return status;
    } else if (alg != 0) {
        AUTH_LOG(auth, LOG_DEBUG1, "Bad auth algorithm %u from STA " MAC_FMT, alg, STA_ARG(rsna));
        return 13;
    }
    // The state is looked at last. A bad request is therefore refused in any state, while a good
    // one at the wrong moment is dropped without an answer.
    return check_auth_state(rsna);
}

// An FT Request over the DS (its target this BSS): the status to refuse
// with, 0 to accept, -1 when not acted upon.
int check_ft_request(struct dot11_rsna *rsna, const request_ies &ies, struct suite_choice *choice)
{
    AUTH_LOG(rsna->auth, LOG_DEBUG1, "STA " MAC_FMT " uses over-the-DS FT authentication",
             STA_ARG(rsna));
    // The same order as in check_auth: a refusal for the elements goes before the silent drop for
    // the state.
    int status = check_ftaa(rsna, ies.rsn, ies.mde, ies.fte, choice);
    return status ? status : check_auth_state(rsna);
}

// Passes an FT Action frame to another access point over the DS.
void forward_ft_request(struct dot11_rsna *rsna, const struct packet *packet)
{
    struct dot11_auth *auth = rsna->auth;
    // The encapsulation works on the packet it is given, and the received one belongs to the
    // caller, so a copy is wrapped and sent.
    struct packet *copy = copy_packet(auth->pool, packet);
    if (!copy) {
        out_of_buffers(auth);
        return;
    }
    if (dot11_encap_rrb(copy) == 0)
        dot11_send_ds(auth, copy);
    packet_release(copy);
}

} // namespace

namespace dot11_auth_priv
{

// Reads the suites a station asks for and judges them against the configuration. Returns 0 with
// choice filled in, or the status to refuse with. Neither the station's record nor the
// configuration changes, so it may be called before the sender has proved anything. The element
// must not be null.
int check_suites(struct dot11_rsna *rsna, const uint8_t *ie, bool ft_only,
                 struct suite_choice *choice)
{
    struct dot11_auth *auth = rsna->auth;
    const struct dot11_auth_config *c = &auth->config;
    memset(choice, 0, sizeof *choice);
    // Parsing starts from the station's present options; commit_suites later takes over the SPP
    // A-MSDU bits alone.
    choice->mib.rsnaOptions = rsna->mib.rsnaOptions;
    int status = dot11_ie_check_rsn(ie, &choice->mib);
    if (status)
        return status;
    uint32_t group = choice->mib.dot11RSNAGroupCipherRequested;
    uint32_t pairwise = choice->mib.dot11RSNAPairwiseCipherRequested;
    uint32_t akm = choice->mib.dot11RSNAAuthenticationSuiteRequested;
    // The refusals are told apart by status: 41 for the group cipher, 42 for the pairwise cipher,
    // 43 for the AKM.
    if (!group_cipher_ok(group, c->dot11RSNAConfigGroupCipher))
        return 41;
    // A cipher this module cannot key (no TK length) is refused like one
    // that is not enabled.
    if (!dot11_auth_config_has_pairwise(c, pairwise) || !(is_tkip(pairwise) || is_ccmp(pairwise)))
        return 42;
    if (!dot11_auth_config_has_akm(c, akm) || (ft_only && !is_ft_akm(akm)) || !akm_served(auth, akm))
        return 43;
    // Stations that use no TKIP are still admitted while countermeasures are active.
    if ((auth->_impl.countermeasures & DOT11_CM_ACTIVE) && (is_tkip(group) || is_tkip(pairwise))) {
        AUTH_LOG(auth, LOG_DEBUG1,
                 "Association for STA " MAC_FMT " denied due to TKIP countermeasures",
                 STA_ARG(rsna));
        return 46;
    }
    choice->desc_type = ie[0] == WLAN_EID_RSN ? 2 : 254;
    // TKIP needs 32 bytes, the 16-byte temporal key and two 8-byte Michael keys; CCMP needs 16.
    choice->pairwise_key_length = is_tkip(pairwise) ? 32 : 16;
    // The AKM decides first: the FT and SHA-256 suites take version 3 with any cipher. Of the
    // rest, version 1 needs TKIP for both ciphers, so a CCMP station in a BSS with a TKIP group
    // key gets 2.
    if (akm == DOT11_AKM_FT_8021X || akm == DOT11_AKM_FT_PSK || akm == DOT11_AKM_8021X_SHA256 ||
        akm == DOT11_AKM_PSK_SHA256)
        choice->key_version = 3;
    else if (is_tkip(pairwise) && is_tkip(group))
        choice->key_version = 1;
    else
        choice->key_version = 2;
    return 0;
}

// Stores what check_suites found for this same element, and must be called only after it returned
// 0. Returns 0, or status 1 when memory runs out.
int commit_suites(struct dot11_rsna *rsna, const uint8_t *ie, const struct suite_choice *choice)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_config *c = &auth->config;
    // The copy is made before anything is changed, so a failure leaves the old element and suites
    // in place. The spare bytes let act_ft_pmk_r1_sa_recd insert a key name later.
    uint8_t *copy = dot11_ie_dup(ie, DOT11_RSNIE_SPARE);
    if (!copy) {
        AUTH_LOG(auth, LOG_DEBUG1, "Out of memory for the RSN/WPA IE of STA " MAC_FMT,
                 STA_ARG(rsna));
        return 1;
    }
    free(rsna->rsnie);
    rsna->rsnie = copy;
    const struct dot11_rsna_mib &m = choice->mib;
    // These fields belong to the BSS and show the latest station's choice; each commit overwrites
    // them. The values that apply to this station are those in rsna->mib below.
    c->dot11RSNAGroupCipherRequested = m.dot11RSNAGroupCipherRequested;
    c->dot11RSNAPairwiseCipherRequested = m.dot11RSNAPairwiseCipherRequested;
    c->dot11RSNAAuthenticationSuiteRequested = m.dot11RSNAAuthenticationSuiteRequested;
    c->dot11RSNAGroupCipherSelected = m.dot11RSNAGroupCipherRequested;
    c->dot11RSNAPairwiseCipherSelected = m.dot11RSNAPairwiseCipherRequested;
    c->dot11RSNAAuthenticationSuiteSelected = m.dot11RSNAAuthenticationSuiteRequested;
    struct dot11_rsna_mib *r = &rsna->mib;
    r->dot11RSNAGroupCipherRequested = r->dot11RSNAGroupCipherSelected =
        m.dot11RSNAGroupCipherRequested;
    r->dot11RSNAPairwiseCipherRequested = r->dot11RSNAPairwiseCipherSelected =
        m.dot11RSNAPairwiseCipherRequested;
    r->dot11RSNAAuthenticationSuiteRequested = r->dot11RSNAAuthenticationSuiteSelected =
        m.dot11RSNAAuthenticationSuiteRequested;
    // Only the two SPP A-MSDU bits come from the element. The other options of the station, such
    // as QoS and HT, are kept.
    r->rsnaOptions = (r->rsnaOptions & ~(DOT11_RSNA_SPP_AMSDU_CAPABLE |
                                         DOT11_RSNA_SPP_AMSDU_REQUIRED)) |
                     (m.rsnaOptions &
                      (DOT11_RSNA_SPP_AMSDU_CAPABLE | DOT11_RSNA_SPP_AMSDU_REQUIRED));
    rsna->desc_type = choice->desc_type;
    rsna->key_version = choice->key_version;
    rsna->pairwise_key_length = choice->pairwise_key_length;
    uint32_t akm = r->dot11RSNAAuthenticationSuiteSelected;
    uint32_t pw = r->dot11RSNAPairwiseCipherSelected;
    // A suite is stored with the first OUI byte lowest: 0x04AC0F00 prints as 00-0f-ac:4.
    AUTH_LOG(auth, LOG_DEBUG2,
             "STA " MAC_FMT " selected authentication %02x-%02x-%02x:%u%s with cipher "
             "%02x-%02x-%02x:%u%s",
             STA_ARG(rsna), akm & 0xff, (akm >> 8) & 0xff, (akm >> 16) & 0xff, akm >> 24,
             akm_name(akm), pw & 0xff, (pw >> 8) & 0xff, (pw >> 16) & 0xff, pw >> 24,
             cipher_name(pw));
    return 0;
}

// Checks the elements of an FT authentication request, for frames received over the air and over
// the DS alike. Returns 0 with choice filled in, or the status to refuse with; the station's
// record is not changed.
int check_ftaa(struct dot11_rsna *rsna, const uint8_t *rsn, const uint8_t *mde,
               const uint8_t *fte, struct suite_choice *choice)
{
    struct dot11_auth *auth = rsna->auth;
    if (!ft_activated(auth))
        return 13;
    if (!rsn || !mde || !fte) {
        AUTH_LOG(auth, LOG_DEBUG1, "Missing IEs in FTAA request from STA " MAC_FMT, STA_ARG(rsna));
        return 40;
    }
    if (!dot11_ie_equal(mde, auth->_impl.mdie)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid MDIE in FTAA request from STA " MAC_FMT,
                 STA_ARG(rsna));
        return 54;
    }
    // Subelement 3 is the R0KH-ID. It must be this access point's own ID, so a station whose first
    // key came from another holder is refused.
    if (!dot11_ie_fte_subelem_equal(fte, 3,
                                    reinterpret_cast<const uint8_t *>(
                                        auth->config.dot11FTR0KeyHolderID),
                                    auth->config.r0khIdLength)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid R0KH-ID in FTAA request from STA " MAC_FMT,
                 STA_ARG(rsna));
        return 55;
    }
    unsigned count = 0;
    // find_ies may deliver a WPA element in this place, so the ID is tested as well. The PMKR0Name
    // travels in the PMKID list; its value is compared later, in act_ft_pmk_r1_sa_recd, after the
    // keys are derived.
    if (rsn[0] != WLAN_EID_RSN || !dot11_ie_rsn_pmkids(rsn, &count)) {
        AUTH_LOG(auth, LOG_DEBUG1, "PMKR0Name missing in FTAA request from STA " MAC_FMT,
                 STA_ARG(rsna));
        return 53;
    }
    // The third argument restricts the choice to FT suites.
    int status = check_suites(rsna, rsn, true, choice);
    if (status) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid RSNIE in FTAA request from STA " MAC_FMT " status %u",
                 STA_ARG(rsna), status);
        return status;
    }
    return 0;
}

} // namespace dot11_auth_priv

int dot11_auth_select_suites(struct dot11_rsna *rsna, const uint8_t *ie, bool ft_only)
{
    struct suite_choice choice;
    // A status other than 0 means nothing was stored.
    int status = check_suites(rsna, ie, ft_only, &choice);
    return status ? status : commit_suites(rsna, ie, &choice);
}

// Hands a finished management frame to the host. The caller keeps the packet and must release it
// afterwards, also when there is no send operation and the frame is dropped.
void dot11_send_mlme(struct dot11_rsna *rsna, struct packet *packet)
{
    struct dot11_auth *auth = rsna->auth;
    if (!auth->ops.send_mlme)
        return;
    if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1)) {
        char text[256];
        dot11_frame_format(packet->data, packet->_fragsize, text, sizeof text);
        // The address at offset 4 is Address 1, the receiver of the frame.
        AUTH_LOG(auth, LOG_DEBUG1, "Sending %s to " MAC_FMT, text, MAC_ARG(packet->data + 4));
    }
    auth->ops.send_mlme(rsna, packet);
}

namespace
{

// A response to the station: FT Action frames over the DS, others over the air.
void send_response(struct dot11_rsna *rsna, struct packet *p)
{
    if (load_le16(p->data) >> 4 == 13 && p->length > 24 && p->data[24] == WLAN_CATEGORY_FT) {
        if (dot11_encap_rrb(p) == 0)
            dot11_send_ds(rsna->auth, p);
        return;
    }
    dot11_send_mlme(rsna, p);
}

} // namespace

// Builds, caches and sends an authentication response. Algorithm 0x8002 is the internal mark for a
// request that came over the DS: its answer is an FT Action frame instead of an Authentication
// frame.
void dot11_send_auth(struct dot11_rsna *rsna, uint16_t alg, uint16_t seq, uint16_t status,
                     const uint8_t *const *ies, size_t count)
{
    struct dot11_auth *auth = rsna->auth;
    // A success leaves the last failure status in place, both for the BSS and for the station.
    if (status) {
        auth->config.dot11AuthenticateFailStatus = status;
        rsna->mib.dot11AuthenticateFailStatus = status;
    }
    struct packet *p = packet_alloc(auth->pool, 0);
    int r = -1;
    if (p && alg == 0x8002)
        r = dot11_make_action_ft_resp(p, auth->config.dot11StationID, rsna->mib.dot11StationID,
                                      auth->config.dot11StationID, status, ies, count);
    else if (p)
        r = dot11_make_auth(p, auth->config.dot11StationID, rsna->mib.dot11StationID, false, alg,
                            seq, status, ies, count);
    if (!(p = built(auth, p, r)))
        return;
    // Over the DS the response goes back to the access point the station is
    // with, which its RRB frame is addressed to by Address 3.
    if (alg == 0x8002)
        memcpy(p->data + 16, rsna->ft_peer, 6);
    // Cached before it goes: the send may end the station's record.
    if (status == 0)
        replace_entry(auth, rsna->_impl.cached_auth, 1, p);
    send_response(rsna, p);
    // Only the local packet is used after the send, because the station's record may be gone.
    packet_release(p);
}

// The subtype is 1 for an association and 3 for a reassociation response, and it also selects
// which failure status is recorded.
void dot11_send_assoc_resp(struct dot11_rsna *rsna, unsigned subtype, uint16_t status,
                           const uint8_t *const *ies, size_t count)
{
    struct dot11_auth *auth = rsna->auth;
    if (status) {
        if (subtype == 1) {
            auth->config.dot11AssociateFailStatus = status;
            rsna->mib.dot11AssociateFailStatus = status;
        } else {
            auth->config.dot11ReassociateFailStatus = status;
            rsna->mib.dot11ReassociateFailStatus = status;
        }
    }
    struct packet *p = packet_alloc(auth->pool, 0);
    int r = p ? dot11_make_assoc_resp(p, auth->config.dot11StationID, rsna->mib.dot11StationID,
                                      subtype, capability(auth), status, ies, count)
              : -1;
    if (!(p = built(auth, p, r)))
        return;
    // A refusal is not cached, so a repeated request is judged again and may succeed once the
    // reason has passed.
    if (status == 0)
        replace_entry(auth, rsna->_impl.cached_assoc, 1, p);
    dot11_send_mlme(rsna, p);
    packet_release(p);
}

// ---- station state operations ----

void dot11_auth_authenticate(struct dot11_rsna *rsna)
{
    if (has(rsna, DOT11_Authenticated))
        return;
    ASSERT(!has(rsna, DOT11_Associated) && !has(rsna, DOT11_Authorized));
    struct dot11_auth *auth = rsna->auth;
    set(rsna, DOT11_Authenticated);
    // Tells the host whether a PMKSA was already valid at this point; the PMKID goes with it
    // whichever way it turns out.
    if (rsna->pmksa.flags & DOT11_PMKSA_VALID)
        rsna->mib.rsnaOptions |= DOT11_RSNA_PMKID_CACHED;
    else
        rsna->mib.rsnaOptions &= ~DOT11_RSNA_PMKID_CACHED;
    memcpy(rsna->mib.dot11RSNAPMKIDUsed, rsna->pmkid, 16);
    AUTH_LOG(auth, LOG_DEBUG2, "STA " MAC_FMT " authenticated", STA_ARG(rsna));
    if (auth->ops.authenticated)
        auth->ops.authenticated(rsna);
}

void dot11_auth_deauthenticate(struct dot11_rsna *rsna)
{
    // The cached response goes even when the station was not authenticated, so an answer from an
    // ended session is not sent again.
    release_pair(rsna->_impl.cached_auth);
    if (!has(rsna, DOT11_Authenticated))
        return;
    ASSERT(!has(rsna, DOT11_Associated) && !has(rsna, DOT11_Authorized));
    struct dot11_auth *auth = rsna->auth;
    clear(rsna, DOT11_Authenticated);
    AUTH_LOG(auth, LOG_DEBUG2, "STA " MAC_FMT " deauthenticated", STA_ARG(rsna));
    if (auth->ops.deauthenticated)
        auth->ops.deauthenticated(rsna);
}

// Called by act_ft_handshake_done ahead of the response, so the host already knows the station
// when the frame is sent.
void dot11_auth_associate(struct dot11_rsna *rsna)
{
    if (has(rsna, DOT11_Associated))
        return;
    ASSERT(has(rsna, DOT11_Authenticated) && !has(rsna, DOT11_Authorized));
    struct dot11_auth *auth = rsna->auth;
    set(rsna, DOT11_Associated);
    AUTH_LOG(auth, LOG_DEBUG2, "STA " MAC_FMT " associated", STA_ARG(rsna));
    if (auth->ops.associate)
        auth->ops.associate(rsna);
}

void dot11_auth_disassociate(struct dot11_rsna *rsna)
{
    // Released before the state test, for the same reason as in dot11_auth_deauthenticate.
    release_pair(rsna->_impl.cached_assoc);
    if (!has(rsna, DOT11_Associated))
        return;
    ASSERT(has(rsna, DOT11_Authenticated) && !has(rsna, DOT11_Authorized));
    struct dot11_auth *auth = rsna->auth;
    clear(rsna, DOT11_Associated);
    AUTH_LOG(auth, LOG_DEBUG2, "STA " MAC_FMT " disassociated", STA_ARG(rsna));
    if (auth->ops.disassociate)
        auth->ops.disassociate(rsna);
}

void dot11_auth_authorize(struct dot11_rsna *rsna, struct dot11_authz *authz)
{
    // Once the station is through its handshake, a repeated authentication frame must not be
    // answered with the old response.
    release_pair(rsna->_impl.cached_auth);
    if (has(rsna, DOT11_Authorized))
        return;
    ASSERT(has(rsna, DOT11_Authenticated) && has(rsna, DOT11_Associated));
    struct dot11_auth *auth = rsna->auth;
    set(rsna, DOT11_Authorized);
    AUTH_LOG(auth, LOG_DEBUG2, "STA " MAC_FMT " authorized", STA_ARG(rsna));
    if (auth->ops.authorize)
        auth->ops.authorize(rsna, authz);
}

// The first rung down: a station has to lose its authorization before it can be disassociated, and
// that before it is deauthenticated.
void dot11_auth_deauthorize(struct dot11_rsna *rsna)
{
    if (!has(rsna, DOT11_Authorized))
        return;
    ASSERT(has(rsna, DOT11_Authenticated) && has(rsna, DOT11_Associated));
    struct dot11_auth *auth = rsna->auth;
    clear(rsna, DOT11_Authorized);
    AUTH_LOG(auth, LOG_DEBUG2, "STA " MAC_FMT " deauthorized", STA_ARG(rsna));
    if (auth->ops.deauthorize)
        auth->ops.deauthorize(rsna);
}

// ---- receive ----

namespace
{

// `from_ds`: an FT Action frame that another access point passed on.
void recv_mlme(struct dot11_rsna *rsna, struct packet *packet, bool from_ds)
{
    // A frame passes from the format, address and busy checks to the response cache, then to the
    // rules of its subtype. If it is accepted, the suites are stored, a request flag is set and
    // the driver runs the machines with the frame in rsna->rx. Frames that fail a check before the
    // switch are dropped without an answer.
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    const uint8_t *bssid = auth->config.dot11StationID;
    unsigned len = packet->length;
    // The code below reads the frame as one contiguous buffer.
    if (packet_is_chain(packet)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding fragmented MLME frame %u bytes", len);
        return;
    }
    // A management header has 24 bytes; all reads up to Address 3 depend on this test.
    if (len < 24) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding short 802.11 frame %u bytes", len);
        return;
    }
    const uint8_t *f = packet->data;
    uint16_t fc = load_le16(f);
    unsigned subtype = ieee80211_fc_subtype(fc);
    size_t fixed = ieee80211_mgmt_fixed_len(fc);
    bool ft_action = subtype == 13 && len > 24 && f[24] == WLAN_CATEGORY_FT;
    if (ft_action)
        fixed += FT_ACTION_FIELDS;
    // Other action frames have bodies that are not made of elements, so there is nothing to walk
    // through.
    bool has_ies = subtype != 13 || ft_action;
    // A fixed length of 0 marks an unknown type. The size is compared before the subtraction,
    // which would otherwise wrap around.
    if (fixed == 0 || len < fixed || (has_ies && !ieee80211_valid_ies(f + fixed, int(len - fixed)))) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding malformed MLME frame %u bytes", len);
        return;
    }
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t *a3 = f + 16;
    // Over the DS Address 3 names the station's current access point: the
    // request must name this one as its target.
    bool ours = from_ds ? ft_action && memcmp(f + 32, bssid, 6) == 0
                        : memcmp(a3, bssid, 6) == 0 ||
                              (subtype == 4 && memcmp(a3, broadcast, 6) == 0);
    if (!ours) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding 802.11 MLME frame %u bytes to BSSID " MAC_FMT, len,
                 MAC_ARG(a3));
        return;
    }
    // Everything below acts on this station's record: a frame another
    // station sent must not reach it.
    if (memcmp(f + 10, rsna->mib.dot11StationID, 6) != 0) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding 802.11 MLME frame %u bytes from " MAC_FMT, len,
                 MAC_ARG(f + 10));
        return;
    }
    if (ft_action && memcmp(f + 26, rsna->mib.dot11StationID, 6) != 0) {
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding FT Action frame %u bytes for STA " MAC_FMT, len,
                 MAC_ARG(f + 26));
        return;
    }
    // A frame passed on by another access point is no sign that the station can be heard here, so
    // it does not delay the inactivity check.
    if (!from_ds)
        rsna->last_activity = now_seconds();
    if (im->busy) {
        // Called from inside a callback: the running driver is in the
        // middle of its steps and must not see a half-handled frame.
        AUTH_LOG(auth, LOG_DEBUG1, "Dropping %s from " MAC_FMT " while busy",
                 ieee80211_frame_name(fc), STA_ARG(rsna));
        return;
    }
    if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG3)) {
        char text[256];
        dot11_frame_format(f, len, text, sizeof text);
        AUTH_LOG(auth, LOG_DEBUG3, "Received %s from " MAC_FMT, text, STA_ARG(rsna));
    }

    // The first frame starts the machines: group state 0 means the BSS machine has not run yet,
    // and r1kh_state 0 the same for this station. Both are brought up before the frame is judged,
    // since the rules below test the state.
    if (im->group_state == 0)
        im->GInit = 1;
    if (rsna->r1kh_state == 0)
        set(rsna, DOT11_Init);
    // After a negative result rsna is not touched again.
    if (dot11_auth_run(auth, rsna) < 0)
        return;

    const struct ieee80211_mgmt *m = reinterpret_cast<const struct ieee80211_mgmt *>(f);
    // A first Open System message without the retry bit is a new attempt, so the old session is
    // ended before check_auth_state looks at the state. With the retry bit set it may repeat a
    // request already answered and is left to the cache.
    if (subtype == 11 && load_le16(f + 24) == 0 && load_le16(f + 26) == 1 &&
        !(fc & IEEE80211_FCTL_RETRY)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Terminating stale authentication for STA " MAC_FMT,
                 STA_ARG(rsna));
        set(rsna, DOT11_DeauthenticationRequest);
        if (dot11_auth_run(auth, rsna) < 0)
            return;
    }

    // Entry 0 holds the last request and entry 1 the successful response to it. Authentication and
    // association each have their own pair.
    struct packet **pair = nullptr;
    if (subtype == 11 || ft_action)
        pair = rsna->_impl.cached_auth;
    else if (subtype == 0 || subtype == 2)
        pair = rsna->_impl.cached_assoc;
    if (pair) {
        // An identical request gets the stored response again. Processing it anew would draw
        // another ANonce in the FT case, or be ignored because the state has moved on.
        if (pair[0] && pair[1] && dot11_frame_compare(packet, pair[0]) == 0) {
            struct packet *copy = copy_packet(auth->pool, pair[1]);
            if (!copy) {
                out_of_buffers(auth);
                return;
            }
            store_le16(copy->data, load_le16(copy->data) | IEEE80211_FCTL_RETRY);
            if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG2)) {
                char text[256];
                dot11_frame_format(copy->data, copy->length, text, sizeof text);
                AUTH_LOG(auth, LOG_DEBUG2, "Retransmit %s to STA " MAC_FMT, text, STA_ARG(rsna));
            }
            send_response(rsna, copy);
            packet_release(copy);
            return;
        }
        release_pair(pair);
        // A different request starts a new pair. The response is filled in when a successful one
        // is sent; until then a repetition finds entry 1 empty and is handled as new.
        pair[0] = copy_packet(auth->pool, packet);
    }

    request_ies ies = has_ies ? find_ies(f + fixed, len - fixed) : request_ies{};
    // The proof belongs to one frame: a MIC verified for an earlier frame must not vouch for this
    // one. check_assoc sets the flag again after its own test.
    clear(rsna, DOT11_MICVerified | DOT11_IEMatch);

    switch (subtype) {
    case 0:
    case 2: {
        const char *name = ieee80211_frame_name(fc);
        unsigned resp = subtype == 0 ? 1 : 3;
        struct suite_choice choice = {};
        // Below 0 the frame is dropped in silence, 0 accepts it, and a positive value is the
        // status to refuse with.
        int status = check_assoc(rsna, subtype, ies, name, &choice);
        if (status < 0)
            return;
        // Stored only after all checks, the FT MIC included. A lack of memory turns the acceptance
        // into a refusal with status 1.
        if (status == 0 && security_on(auth))
            status = commit_suites(rsna, ies.rsn, &choice);
        if (status) {
            // Refused: the station stays where its machine has it, and only
            // a successful response is ever answered from the cache.
            release_pair(rsna->_impl.cached_assoc);
            dot11_send_assoc_resp(rsna, resp, (uint16_t)status, nullptr, 0);
            return;
        }
        rsna->mib.rsnaOptions |= DOT11_RSNA_QOS;
        // An HT Capabilities element has 26 bytes of content; one of another length is ignored.
        // Bit 11 of its first field (0x0800) announces the larger A-MSDU size.
        if (ies.ht && ies.ht[1] == 26) {
            rsna->mib.rsnaOptions |= DOT11_RSNA_HT;
            if (load_le16(ies.ht + 2) & (1u << 11))
                rsna->mib.rsnaOptions |= DOT11_RSNA_MAX_AMSDU_LENGTH;
            else
                rsna->mib.rsnaOptions &= ~DOT11_RSNA_MAX_AMSDU_LENGTH;
        }
        // Exactly one of the two flags is left set, even if an earlier request is still pending.
        clear(rsna, DOT11_AssociationRequest | DOT11_ReassociationRequest);
        set(rsna, subtype == 0 ? DOT11_AssociationRequest : DOT11_ReassociationRequest);
        break;
    }
    case 4:
        send_probe_resp(rsna);
        return;
    // Disassociation and deauthentication are treated alike; both ask the machine to end the
    // session.
    case 10:
    case 12:
        set(rsna, DOT11_DeauthenticationRequest);
        break;
    case 11: {
        uint16_t alg = load_le16(f + 24), seq = load_le16(f + 26);
        struct suite_choice choice = {};
        int status = check_auth(rsna, alg, seq, ies, &choice);
        if (status < 0)
            return;
        // An Open System request carries no suites to store; those arrive with the association
        // request.
        if (status == 0 && alg == 2)
            status = commit_suites(rsna, ies.rsn, &choice);
        if (status) {
            release_pair(rsna->_impl.cached_auth);
            // The answer to message 1 is message 2, for a refusal too.
            dot11_send_auth(rsna, alg, (uint16_t)(seq + 1), (uint16_t)status, nullptr, 0);
            return;
        }
        // check_assoc reads this later to decide between an ordinary association and the end of a
        // transition.
        rsna->auth_alg = alg;
        rsna->mib.dot11AuthenticationAlgorithm = (uint8_t)alg;
        set(rsna, DOT11_AuthenticationRequest);
        break;
    }
    case 13: {
        if (!ft_action || m->u.ft.action != WLAN_ACTION_FT_REQUEST || !ft_activated(auth)) {
            AUTH_LOG(auth, LOG_DEBUG1, "Dropping unsupported action %s from " MAC_FMT,
                     ieee80211_action_name(m->u.ft.category), STA_ARG(rsna));
            return;
        }
        bool to_us = memcmp(m->u.ft.target_ap_addr, bssid, 6) == 0;
        // Over the air only a station associated here may have its request
        // passed on, and never to this BSS: the target is another AP.
        if (!from_ds && (to_us || !has(rsna, DOT11_Associated))) {
            AUTH_LOG(auth, LOG_DEBUG1,
                     "Dropping FT Request for " MAC_FMT " from STA " MAC_FMT " in state %s",
                     MAC_ARG(m->u.ft.target_ap_addr), STA_ARG(rsna),
                     dot11_auth_state_name(rsna->r1kh_state));
            return;
        }
        // Reached only for frames received over the air: one from the DS has already been tested
        // for this BSS as its target. The station's state here stays as it is.
        if (!to_us) {
            AUTH_LOG(auth, LOG_DEBUG1,
                     "STA " MAC_FMT " requests over-the-DS FT authentication with " MAC_FMT,
                     STA_ARG(rsna), MAC_ARG(m->u.ft.target_ap_addr));
            forward_ft_request(rsna, packet);
            return;
        }
        struct suite_choice choice = {};
        int status = check_ft_request(rsna, ies, &choice);
        if (status < 0)
            return;
        if (status == 0)
            status = commit_suites(rsna, ies.rsn, &choice);
        if (status) {
            release_pair(rsna->_impl.cached_auth);
            dot11_send_auth(rsna, 0x8002, 2, (uint16_t)status, nullptr, 0);
            return;
        }
        // The top bit is kept here so that the response goes out as an FT Action frame; the MIB
        // field gets the plain algorithm number 2.
        rsna->auth_alg = 0x8002;
        rsna->mib.dot11AuthenticationAlgorithm = 2;
        set(rsna, DOT11_AuthenticationRequest);
        break;
    }
    default:
        AUTH_LOG(auth, LOG_DEBUG1, "Discarding MLME frame of unknown type %u", subtype);
        return;
    }

    ASSERT(fixed <= packet->_fragsize);
    // After this the packet starts at the elements, which is what rx_fte expects. The suites have
    // been copied into the record by now.
    packet_pull(packet, fixed);
    rsna->rx = packet;
    // The packet belongs to the caller, so the pointer must not outlive this run. After a negative
    // result the record may not be written to.
    if (dot11_auth_run(auth, rsna) == 0)
        rsna->rx = nullptr;
}

} // namespace

void dot11_auth_recv_mlme(struct dot11_rsna *rsna, struct packet *packet)
{
    recv_mlme(rsna, packet, false);
}

void dot11_auth_priv::dot11_auth_recv_rrb(struct dot11_rsna *rsna, struct packet *packet)
{
    recv_mlme(rsna, packet, true);
}
