// The IEEE 802.11 key hierarchy: PRF (HMAC-SHA-1) and KDF (HMAC-SHA-256),
// the RSNA nonce counter, GMK and GTK, the PTK variants, PMKID, the fast BSS
// transition keys PMK-R0, PMK-R1 and their names, the FT PTK, and the
// security association of a PSK station.
//
// Addresses are 6 bytes, nonces 32, PMK, PMK-R0, PMK-R1, GMK and XXKey 32,
// PMKID and the key names 16.  PTK layout: KCK 0-15, KEK 16-31, TK from 32.
// Every intermediate key and block is wiped as soon as it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_suite.h"

#define DOT11_NONCE_LEN 32
#define DOT11_PMK_LEN 32
#define DOT11_PMKID_LEN 16
#define DOT11_PTK_MAX 64
#define DOT11_KCK_LEN 16
#define DOT11_KEK_LEN 16
#define DOT11_PTK_DATA_LEN 76
#define DOT11_SSID_MAX 32
#define DOT11_R0KH_ID_MAX 48

// PRF-(8n) with HMAC-SHA-1: HMAC(key, label || 0 || data || i) for i = 0, 1, ...
// (the 0 is the label's terminating NUL), cut to n bytes.  0.
int dot11_prf(uint8_t *out, size_t n, const uint8_t *key, size_t key_len, const char *label,
              const uint8_t *data, size_t data_len);
// KDF-Hash-(8n) with HMAC-SHA-256: HMAC(key, i || label || context || L) for
// i = 1, 2, ..., i and L = 8n as 16-bit little-endian, the label without NUL.
// 0, or -1 (EINVAL) when 8n does not fit 16 bits.
int dot11_kdf(uint8_t *out, size_t n, const uint8_t *key, size_t key_len, const char *label,
              const uint8_t *context, size_t context_len);

// Counter = PRF-256(32 random bytes, "Init Counter", BSSID || Time): 0, or -1
// (logged) when the random source fails.
int dot11_init_counter(uint8_t counter[32], const uint8_t *bssid);
// Copies the n (at most 32) low-order bytes of the counter, then adds one to it.
void dot11_counter_next(uint8_t *out, size_t n, uint8_t counter[32]);
// 32 random bytes: 0, or -1 (logged).
int dot11_init_gmk(uint8_t gmk[32]);
// GTK = PRF-256(GMK, "Group key expansion", AA || GNonce); 32 bytes.
void dot11_derive_gtk(uint8_t gtk[32], const uint8_t *gmk, const uint8_t *aa,
                      const uint8_t *gnonce);

// The 76-byte Min(AA,SPA) || Max(AA,SPA) || Min(ANonce,SNonce) || Max(ANonce,SNonce).
void dot11_ptk_data(uint8_t data[DOT11_PTK_DATA_LEN], const uint8_t *aa, const uint8_t *spa,
                    const uint8_t *anonce, const uint8_t *snonce);
// PTK = PRF-512(PMK, "Pairwise key expansion", the data above); 64 bytes.
void dot11_derive_ptk(uint8_t ptk[64], const uint8_t *pmk, const uint8_t *aa, const uint8_t *spa,
                      const uint8_t *anonce, const uint8_t *snonce);
// The same data and label through the KDF; n bytes (at most 64).
void dot11_derive_ptk_sha256(uint8_t *ptk, size_t n, const uint8_t *pmk, const uint8_t *aa,
                             const uint8_t *spa, const uint8_t *anonce, const uint8_t *snonce);
// PMKID = HMAC-SHA-1(PMK, "PMK Name" || AA || SPA), first 16 bytes; the
// _sha256 variant with HMAC-SHA-256.
void dot11_derive_pmkid(uint8_t pmkid[16], const uint8_t *pmk, const uint8_t *aa,
                        const uint8_t *spa);
void dot11_derive_pmkid_sha256(uint8_t pmkid[16], const uint8_t *pmk, const uint8_t *aa,
                               const uint8_t *spa);

// PMK-R0 and PMKR0Name from KDF-384(XXKey, "FT-R0", SSIDlen || SSID || MDID ||
// R0KHlen || R0KH-ID || S0KH-ID).  0, or -1 (EINVAL, nothing written) for an
// SSID over 32 bytes or an R0KH-ID outside 1..48 bytes.
int dot11_derive_pmkr0(uint8_t pmk_r0[32], uint8_t pmkr0_name[16], const uint8_t *ssid,
                       size_t ssid_len, uint16_t mdid, const uint8_t *r0kh_id, size_t r0kh_id_len,
                       const uint8_t *xxkey, const uint8_t *s0kh_id);
// PMK-R1 = KDF-256(PMK-R0, "FT-R1", R1KH-ID || S1KH-ID).
void dot11_derive_pmkr1(uint8_t pmk_r1[32], const uint8_t *pmk_r0, const uint8_t *r1kh_id,
                        const uint8_t *s1kh_id);
// PMKR1Name = SHA-256("FT-R1N" || PMKR0Name || R1KH-ID || S1KH-ID), first 16 bytes.
void dot11_derive_pmkr1_name(uint8_t pmkr1_name[16], const uint8_t *pmkr0_name,
                             const uint8_t *r1kh_id, const uint8_t *s1kh_id);
// PTK = KDF-(8n)(PMK-R1, "FT-PTK", SNonce || ANonce || BSSID || STA); n at most 64.
void dot11_derive_ft_ptk(uint8_t *ptk, size_t n, const uint8_t *pmk_r1, const uint8_t *bssid,
                         const uint8_t *sta, const uint8_t *anonce, const uint8_t *snonce);

// The PTK of a 4-way handshake by the PMKSA's AKM: PRF-512 for 00-0F-AC:1/:2
// and 00-50-F2:1/:2 (64 bytes), FT-PTK for 00-0F-AC:3/:4 and KDF-SHA-256 for
// 00-0F-AC:5/:6 (TK length + 32 bytes).  `pmk` is the PMK-R1 for FT.  Returns
// the PTK length, or -1 (EINVAL, nothing written) for any other AKM or a TK
// length that does not fit.
int dot11_derive_ptk_for_akm(uint8_t ptk[64], uint32_t akm, size_t tk_len, const uint8_t *pmk,
                             const uint8_t *aa, const uint8_t *spa, const uint8_t *anonce,
                             const uint8_t *snonce);

void dot11_copy_key(uint8_t out[32], const uint8_t *in);

// ---- the PSK security association ----

#define DOT11_PMKSA_VALID 0x01
#define DOT11_PMKSA_LIFETIME 0x02

// The station record's `pmksa` field.
struct dot11_pmksa {
    uint32_t cipher; // the pairwise cipher it was made for
    uint32_t akm;
    uint8_t flags; // DOT11_PMKSA_*
    uint32_t lifetime; // seconds
};

// Where dot11_derive_psk_sa takes its inputs and puts its results: the
// authenticator's configuration and the fields of one station record.
struct dot11_psk_sa {
    const struct dot11_auth_config *config; // PSK, SSID, MDID, R0KH-ID, lifetimes, BSSID
    const uint8_t *sta;                     // station address
    uint32_t akm;                           // the station's selected AKM
    uint32_t cipher;                        // and pairwise cipher
    uint8_t *pmk;                           // 32 bytes: PMK, PMK-R1 for FT
    uint8_t *pmkid;                         // 16
    uint8_t *pmkr0_name;                    // 16
    uint8_t *pmkr1_name;                    // 16
    struct dot11_pmksa *pmksa;
};

// Derives a PSK station's security association by its AKM (00-0F-AC:2, :4,
// :6 and 00-50-F2:2) and logs it: 0, or -1 (EINVAL, nothing written) for any
// other AKM or an FT context that does not fit (SSID over 32 bytes, R0KH-ID
// outside 1..48 bytes).
int dot11_derive_psk_sa(const struct dot11_psk_sa *sa);

// The same on the authenticator's station record (`struct dot11_rsna`, with
// `auth->config`, `mib`, `pmk`, `pmkid`, `pmkr0_name`, `pmkr1_name` and
// `pmksa`), for whichever record type the authenticator defines.
template <typename Rsna> inline int dot11_derive_psk_pmksa(Rsna *rsna)
{
    struct dot11_psk_sa sa = {&rsna->auth->config,
                              rsna->mib.dot11StationID,
                              rsna->mib.dot11RSNAAuthenticationSuiteSelected,
                              rsna->mib.dot11RSNAPairwiseCipherSelected,
                              rsna->pmk,
                              rsna->pmkid,
                              rsna->pmkr0_name,
                              rsna->pmkr1_name,
                              &rsna->pmksa};
    return dot11_derive_psk_sa(&sa);
}
