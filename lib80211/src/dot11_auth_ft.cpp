// Fast BSS transition: the FT element, the check of FT authentication
// requests, the FT states of the pairwise machine, the FT reassociation
// checks, the elements of the FT initial association and the link to the
// other access points of the mobility domain.
#include <cstdlib>

#include "dot11_auth_priv.h"
#include "lib80211/dot11_eapol_key.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"

using namespace dot11_auth_priv;

namespace
{

// This adds up to 84 bytes, so an element that carries both nonces has a length byte of at least
// 82.
constexpr size_t FTE_FIXED = 2 + 2 + 16 + 32 + 32; // ID, length, MIC Control, MIC, nonces
constexpr uint8_t SUBELEM_R1KH_ID = 1;
constexpr uint8_t SUBELEM_GTK = 2;
constexpr uint8_t SUBELEM_R0KH_ID = 3;
constexpr uint8_t TIE_REASSOC_DEADLINE = 1;
constexpr uint8_t TIE_KEY_LIFETIME = 2;
// The largest deadline whose conversion in act_ft_pmk_r1_sa_recd stays below 0xFFFFFFFF:
// 4194303998 TU give 4294967294 ms. Larger settings are clamped to 0xFFFFFFFF there.
constexpr uint32_t MAX_DEADLINE_TU = 0xF9FFFFFEu;
constexpr uint8_t EID_TIMEOUT_INTERVAL = 56;

const uint8_t *r0kh_id(const struct dot11_auth *auth)
{
    return reinterpret_cast<const uint8_t *>(auth->config.dot11FTR0KeyHolderID);
}

// A Timeout Interval element; the value is the whole 32 bits.
void write_tie(uint8_t out[7], uint8_t type, uint32_t value)
{
    out[0] = EID_TIMEOUT_INTERVAL;
    // The length counts the type byte and the four value bytes, which with the two header bytes
    // fills the 7-byte buffer.
    out[1] = 5;
    out[2] = type;
    store_le32(out + 3, value);
}

// Runs when sa_timer expires with a reassociation deadline armed. The same timer also serves the
// lifetime of the security association, so the event flag passed on tells the machine which of the
// two ran out.
void deadline_expired(struct timer *t)
{
    sa_timer_fired(t, "Reassociation deadline", DOT11_ReassocDeadline);
}

// The SNonce field of the FT element of the frame being looked at.
const uint8_t *rx_fte(struct dot11_rsna *rsna)
{
    // Returns the start of the element, not of the nonce; the caller adds the offset itself.
    struct packet *rx = rsna->rx;
    if (!rx)
        return nullptr;
    const uint8_t *fte = nullptr;
    const uint8_t *p = rx->data;
    size_t len = rx->length;
    // recv_mlme has pulled the header and fixed fields, so data starts at the first element. An
    // element that would run past the end stops the walk, and the last FT element wins, as in
    // find_ies.
    for (size_t off = 0; off + 2 <= len && off + 2 + p[off + 1] <= len; off += 2 + p[off + 1])
        if (p[off] == WLAN_EID_FAST_BSS_TRANSITION)
            fte = p + off;
    // An element too short for both nonces counts as absent, so a caller may read up to offset 83
    // without checking again.
    return fte && fte[1] + 2u >= FTE_FIXED ? fte : nullptr;
}

} // namespace

namespace dot11_auth_priv
{

// Takes the SNonce from the request and has the station's PMKSA derived. Returns -1 when either is
// not to be had, and the derivation is not even tried without an FT element.
int act_ft_auth(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    const uint8_t *fte = rx_fte(rsna);
    if (fte)
        memcpy(rsna->SNonce, fte + 2 + 2 + 16 + 32, 32);
    // The PMKID list is read here for the log alone; act_ft_pmk_r1_sa_recd compares the name
    // later.
    unsigned count = 0;
    const uint8_t *ids = rsna->rsnie ? dot11_ie_rsn_pmkids(rsna->rsnie, &count) : nullptr;
    if (ids)
        AUTH_LOG(auth, LOG_DEBUG2, "STA " MAC_FMT " requested PMKR0name %08x%08x%08x%08x",
                 STA_ARG(rsna), load_be32(ids), load_be32(ids + 4), load_be32(ids + 8),
                 load_be32(ids + 12));
    if (!fte || dot11_derive_psk_pmksa(rsna) < 0) {
        AUTH_LOG(auth, LOG_DEBUG1, "No PMKSA for STA " MAC_FMT, STA_ARG(rsna));
        return -1;
    }
    return 0;
}

// Answers an accepted FT authentication request: it checks the key name and cipher against the
// derived PMKSA, makes the ANonce and PTK, sends the second message and arms sa_timer. Host
// callbacks may remove the station, so gone() follows them; in that case the result is 0 and rsna
// must not be touched.
int act_ft_pmk_r1_sa_recd(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    uint16_t status = 0;
    if (!rsna->rsnie || !dot11_ie_rsn_has_pmkid(rsna->rsnie, rsna->pmkr0_name)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid PMKR0Name in FT Auth from STA " MAC_FMT,
                 STA_ARG(rsna));
        status = 53;
    } else if (rsna->pmksa.cipher != rsna->mib.dot11RSNAPairwiseCipherSelected) {
        AUTH_LOG(auth, LOG_DEBUG1, "Cipher suite mismatch in FT Auth from STA " MAC_FMT,
                 STA_ARG(rsna));
        status = 42;
    }
    if (status) {
        // The callback behind this call may end the record, hence the test before the refusal is
        // sent from it.
        dot11_auth_deauthenticate(rsna);
        if (gone(auth, rsna))
            return 0;
        dot11_send_auth(rsna, rsna->auth_alg, 2, status, nullptr, 0);
        return -1;
    }
    // The PTK mixes in both nonces, so a fresh ANonce has to exist before the derivation, and the
    // FT element below must carry the same value.
    dot11_counter_next(rsna->ANonce, sizeof rsna->ANonce, im->Counter);
    if (dot11_derive_ptk_for_akm(rsna->ptk, rsna->pmksa.akm, rsna->pairwise_key_length, rsna->pmk,
                                 auth->config.dot11StationID, rsna->mib.dot11StationID,
                                 rsna->ANonce, rsna->SNonce) < 0)
        return -1;
    set(rsna, DOT11_PTKValid);
    // The room for this insertion comes from commit_suites, which copies the element with
    // DOT11_RSNIE_SPARE bytes to spare.
    dot11_ie_insert_pmkid(rsna->rsnie, DOT11_RSNIE_SPARE, rsna->pmkr1_name);
    // im->rsnie belongs to the whole BSS, so the key name goes into a local copy with room for it.
    uint8_t rsn[sizeof im->rsnie + DOT11_RSNIE_SPARE];
    memcpy(rsn, im->rsnie, sizeof im->rsnie);
    int r = dot11_ie_insert_pmkid(rsn, sizeof rsn - dot11_ie_size(rsn), rsna->pmkr0_name);
    ASSERT(r == 0);
    // This message carries the two nonces but no MIC and no GTK. The element stays in rsna->ftie.
    if (dot11_generate_ftie(rsna, rsna->ANonce, rsna->SNonce, false, false, 0, nullptr, 0,
                            rsna->ftie) < 0)
        return -1;
    dot11_auth_authenticate(rsna);
    if (gone(auth, rsna))
        return 0;
    const uint8_t *ies[3] = {rsn, im->mdie, rsna->ftie};
    // On success the response is also cached, so a repeated request gets this same ANonce again
    // instead of a second one that would not match the PTK.
    dot11_send_auth(rsna, rsna->auth_alg, 2, 0, ies, 3);
    if (gone(auth, rsna))
        return 0;
    uint32_t tu = auth->config.dot11FTReassociationDeadline;
    if (tu) {
        // One TU is 1024 microseconds, and adding 500 rounds to the nearest millisecond: 1000 TU
        // give 1024500 / 1000 = 1024 ms. The product needs 64 bits, as large settings overflow 32.
        uint32_t ms = tu > MAX_DEADLINE_TU ? 0xFFFFFFFFu
                                           : (uint32_t)(((uint64_t)tu * 1024 + 500) / 1000);
        rsna->reassoc_deadline = (uint32_t)time_now_ms() + ms;
        timer_restart(auth, &rsna->sa_timer, ms, deadline_expired);
    } else {
        // No deadline: a station that never reassociates (or only with a
        // bad MIC) still leaves when its security association times out.
        start_sa_timer(rsna);
    }
    return 0;
}

// Completes the transition after the reassociation request was verified. The order matters: list
// the station, build the response with the GTK, associate, send, install and activate the pairwise
// key, then authorize. After each call that can reach the host, gone() is tested before rsna is
// used again.
int act_ft_handshake_done(struct dot11_rsna *rsna)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    uint64_t tsc;
    // Here a missing counter fails the handshake, whereas act_rekeynegotiating goes on with 0.
    if (gtk_tsc(auth, &tsc) < 0) {
        if (gone(auth, rsna))
            return 0;
        AUTH_LOG(auth, LOG_DEBUG1, "Failed to get GTK TSC");
        return -1;
    }
    if (gone(auth, rsna))
        return 0;
    // An empty link means the station is not listed yet. GNoStations must equal the length of the
    // list: a group rekey waits for that many stations but flags the ones on the list.
    if (list_isempty(&rsna->link)) {
        list_append(&auth->stations, &rsna->link);
        im->GNoStations++;
    }
    uint8_t rsn[sizeof im->rsnie + DOT11_RSNIE_SPARE];
    memcpy(rsn, im->rsnie, sizeof im->rsnie);
    // This response names the PMKR1Name, while the authentication response named the PMKR0Name.
    int r = dot11_ie_insert_pmkid(rsn, sizeof rsn - dot11_ie_size(rsn), rsna->pmkr1_name);
    ASSERT(r == 0);
    uint8_t fte[DOT11_AUTH_MAX_FTIE_SIZE];
    // The MIC covers these two elements and the FT element itself, so they must be the very ones
    // sent below.
    const uint8_t *mic_ies[2] = {rsn, im->mdie};
    if (dot11_generate_ftie(rsna, rsna->ANonce, rsna->SNonce, true, true, tsc, mic_ies, 2, fte) <
        0)
        return -1;
    rsna->_impl.gtk_held = 1;
    const uint8_t *ies[4] = {rsn, im->mdie, fte, nullptr};
    // The idle period element is an optional fourth one and lies outside the MIC.
    size_t n = 3;
    if (auth->config.dot11BssMaxIdlePeriod != 0 && im->idle[1])
        ies[n++] = im->idle;
    // Associated before the response goes out, as for any association:
    // the host must know the station when it sends the response.
    dot11_auth_associate(rsna);
    if (gone(auth, rsna))
        return 0;
    dot11_send_assoc_resp(rsna, 3, 0, ies, n);
    secure_zero(fte, sizeof fte);
    if (gone(auth, rsna))
        return 0;
    // The pairwise key goes in after the response has been handed over for sending, and
    // authorization waits until the key is active.
    int installed = install_ptk(rsna);
    if (gone(auth, rsna))
        return 0;
    if (installed < 0)
        return -1;
    if (!auth->ops.activate_key || auth->ops.activate_key(rsna) < 0) {
        if (gone(auth, rsna))
            return 0;
        AUTH_LOG(auth, LOG_DEBUG1, "Failed to activate unicast key for STA " MAC_FMT,
                 STA_ARG(rsna));
        return -1;
    }
    if (gone(auth, rsna))
        return 0;
    dot11_auth_authorize(rsna, nullptr);
    if (gone(auth, rsna))
        return 0;
    schedule_pmk_rekey(rsna);
    // Ends the deadline armed in act_ft_pmk_r1_sa_recd; left running, it would fire for a station
    // that has already made the transition.
    timer_stop(auth, &rsna->sa_timer);
    start_inactivity_check(rsna, 0);
    return 0;
}

// Compares a reassociation request with what the FT authentication settled. Returns 0 or the
// status to refuse with, and changes nothing. The MIC is left to ft_reassoc_mic_ok, which relies
// on the FT element having been found present here.
int check_ft_reassoc(struct dot11_rsna *rsna, unsigned subtype, const uint8_t *rsn,
                     const uint8_t *fte, const struct suite_choice *choice, const char *name)
{
    struct dot11_auth *auth = rsna->auth;
    // Masking the top bit lets 0x8002, the value for authentication over the DS, pass as 2 like
    // the over-the-air one.
    if (subtype != 2 || (rsna->auth_alg & 0x7fff) != 2) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid %s from STA " MAC_FMT, name, STA_ARG(rsna));
        return 1;
    }
    uint32_t akm = choice->mib.dot11RSNAAuthenticationSuiteRequested;
    if (!is_ft_akm(akm) || akm != rsna->pmksa.akm) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid AKM in FT Reassoc-Req from STA " MAC_FMT,
                 STA_ARG(rsna));
        return 43;
    }
    // The PTK was made for the cipher of the authentication: another one
    // would install a key of the wrong length.
    if (choice->mib.dot11RSNAPairwiseCipherRequested != rsna->pmksa.cipher) {
        AUTH_LOG(auth, LOG_DEBUG1, "Cipher suite mismatch in FT Reassoc-Req from STA " MAC_FMT,
                 STA_ARG(rsna));
        return 42;
    }
    if (!dot11_ie_rsn_has_pmkid(rsn, rsna->pmkr1_name)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid PMKR1Name in FT Reassoc-Req from STA " MAC_FMT,
                 STA_ARG(rsna));
        return 53;
    }
    // The station must name both key holders as this access point knows them; the R1 holder is
    // identified by the 6-byte station address.
    if (!fte ||
        !dot11_ie_fte_subelem_equal(fte, SUBELEM_R0KH_ID, r0kh_id(auth),
                                    auth->config.r0khIdLength) ||
        !dot11_ie_fte_subelem_equal(fte, SUBELEM_R1KH_ID, auth->config.dot11StationID, 6)) {
        AUTH_LOG(auth, LOG_DEBUG1, "Invalid FTIE in FT Reassoc-Req from STA " MAC_FMT,
                 STA_ARG(rsna));
        return 55;
    }
    return 0;
}

bool ft_reassoc_mic_ok(struct dot11_rsna *rsna, const uint8_t *rsn, const uint8_t *fte)
{
    struct dot11_auth *auth = rsna->auth;
    bool ok = false;
    // The MIC starts at offset 4, so the element must reach past its end before it is compared.
    // Without a valid PTK the answer is false.
    if (has(rsna, DOT11_PTKValid) && fte[1] + 2u >= 4 + DOT11_EAPOL_MIC_LEN) {
        uint8_t mic[DOT11_EAPOL_MIC_LEN];
        const uint8_t *ies[2] = {rsn, auth->_impl.mdie};
        // The number 5 stands for the request; dot11_generate_ftie passes 6 for the response, so
        // one MIC cannot pass for the other. The comparison takes constant time.
        ok = dot11_ft_mic(rsna->ptk, auth->config.dot11StationID, rsna->mib.dot11StationID, fte,
                          ies, 2, 5, mic) == 0 &&
             ct_compare(mic, fte + 4, sizeof mic) == 0;
        secure_zero(mic, sizeof mic);
        if (!ok)
            AUTH_LOG(auth, LOG_DEBUG1, "Invalid MIC in FTIE from " MAC_FMT, STA_ARG(rsna));
    }
    return ok;
}

// For the initial association the element holds just the two key holder IDs; nonces and MIC stay
// zero.
int ft_assoc_ies(struct dot11_rsna *rsna)
{
    return dot11_generate_ftie(rsna, nullptr, nullptr, false, false, 0, nullptr, 0, rsna->ftie);
}

size_t ft_msg3_ies(struct dot11_rsna *rsna, uint8_t ties[2][7])
{
    struct dot11_auth *auth = rsna->auth;
    // Lifetime and deadline go out as configured; the deadline stays in TU, without the conversion
    // to milliseconds.
    write_tie(ties[0], TIE_KEY_LIFETIME, rsna->pmksa.lifetime);
    write_tie(ties[1], TIE_REASSOC_DEADLINE, auth->config.dot11FTReassociationDeadline);
    return 2;
}

} // namespace dot11_auth_priv

// Builds an FT element in out and returns its full size, or -1. The buffer must hold
// DOT11_AUTH_MAX_FTIE_SIZE bytes, since all of them are cleared. The ies and count matter only
// with a MIC.
int dot11_generate_ftie(struct dot11_rsna *rsna, const uint8_t *anonce, const uint8_t *snonce,
                        bool with_mic, bool with_gtk, uint64_t rsc, const uint8_t *const *ies,
                        size_t count, uint8_t *out)
{
    struct dot11_auth *auth = rsna->auth;
    struct dot11_auth_impl *im = &auth->_impl;
    size_t r0len = auth->config.r0khIdLength;
    size_t gtk_len = im->key_length;
    // Eight bytes are the R1KH-ID subelement; the 19 are key info (2), key length (1), RSC (8) and
    // the growth from key wrapping (8). With a 10-byte R0KH-ID and a 16-byte GTK: 84 + 8 + 12 + 37
    // = 141.
    size_t size = FTE_FIXED + 8 + 2 + r0len + (with_gtk ? 2 + 19 + gtk_len : 0);
    if (r0len > DOT11_R0KH_ID_MAX || size > DOT11_AUTH_MAX_FTIE_SIZE)
        return -1;
    memset(out, 0, DOT11_AUTH_MAX_FTIE_SIZE);
    out[0] = WLAN_EID_FAST_BSS_TRANSITION;
    // The count of protected elements includes the FT element itself, so two others give 3.
    if (with_mic)
        out[3] = (uint8_t)(count + 1);
    if (anonce)
        memcpy(out + 4 + 16, anonce, 32);
    if (snonce)
        memcpy(out + 4 + 16 + 32, snonce, 32);
    uint8_t *p = out + FTE_FIXED;
    *p++ = SUBELEM_R1KH_ID;
    *p++ = 6;
    memcpy(p, auth->config.dot11StationID, 6);
    p += 6;
    if (with_gtk) {
        ASSERT(gtk_len >= 16 && gtk_len % 8 == 0);
        *p++ = SUBELEM_GTK;
        *p++ = (uint8_t)(gtk_len + 19);
        store_le16(p, im->GN & 3);
        p[2] = (uint8_t)gtk_len;
        for (int i = 0; i < 8; i++)
            p[3 + i] = (uint8_t)(rsc >> (8 * i));
        uint8_t *key = p + 11;
        // The key is copied in plain and wrapped in place, which makes it 8 bytes longer. The
        // wrapping key is the part of the PTK right behind the KCK.
        memcpy(key, im->GTK[im->GN == 2 ? 1 : 0], gtk_len);
        aes_key_wrap(key, gtk_len / 8, rsna->ptk + DOT11_KCK_LEN);
        p = key + gtk_len + 8;
    }
    *p++ = SUBELEM_R0KH_ID;
    *p++ = (uint8_t)r0len;
    memcpy(p, r0kh_id(auth), r0len);
    p += r0len;
    // The length must be in place before the MIC is computed over the element, whose MIC field is
    // still zero from the memset.
    out[1] = (uint8_t)(p - out - 2);
    if (with_mic &&
        dot11_ft_mic(rsna->ptk, auth->config.dot11StationID, rsna->mib.dot11StationID, out, ies,
                     count, 6, out + 4) < 0)
        return -1;
    return (int)(p - out);
}

int dot11_auth_check_ftaa(struct dot11_rsna *rsna, const uint8_t *rsn, const uint8_t *mde,
                          const uint8_t *fte)
{
    struct suite_choice choice;
    // The suites are stored only when each check has passed, so a refused request leaves the
    // record as it was.
    int status = check_ftaa(rsna, rsn, mde, fte, &choice);
    return status ? status : commit_suites(rsna, rsn, &choice);
}

void dot11_send_ds(struct dot11_auth *auth, struct packet *packet)
{
    // Without a cache that can send, the frame is dropped silently. The caller keeps the packet
    // and releases it in either case.
    if (!auth->cache || !auth->cache->send_ds)
        return;
    const uint8_t *e = packet->data;
    // The packet is expected to start with an Ethernet header by now: destination first, type in
    // bytes 12 and 13.
    AUTH_LOG(auth, LOG_DEBUG2,
             "Sending Ethernet frame %u bytes of type %04x to " MAC_FMT " over the DS",
             packet->length, (unsigned)(e[12] << 8 | e[13]), MAC_ARG(e));
    auth->cache->send_ds(auth, packet);
}
