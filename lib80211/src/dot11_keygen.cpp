// The IEEE 802.11 key hierarchy over libcommon's HMACs and digests.
#include "lib80211/dot11_keygen.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "libcommon/aes.h"
#include "libcommon/bytes.h"
#include "libcommon/hmac.h"
#include "libcommon/log.h"
#include "libcommon/system.h"

namespace
{

// Shared by the SHA-1 and SHA-256 derivations. dot11_prf hashes the terminating NUL with it,
// dot11_kdf does not.
constexpr const char ptk_label[] = "Pairwise key expansion";

// HMAC-SHA-256 over up to four pieces.
void hmac_sha256(uint8_t mac[32], const uint8_t *key, size_t key_len,
                 std::initializer_list<std::pair<const void *, size_t>> parts)
{
    struct hmac_sha256_ctx ctx;
    hmac_sha256_init(&ctx, key, key_len);
    // The pieces are hashed back to back with no separators, so their order and lengths are part
    // of the result.
    for (const auto &[p, n] : parts)
        hmac_sha256_update(&ctx, p, n);
    hmac_sha256_final(&ctx, mac);
}

// SHA-256 over the joined pieces, cut to the first 16 bytes. It uses no key and serves the two FT
// key names.
void sha256_trunc16(uint8_t out[16], std::initializer_list<std::pair<const void *, size_t>> parts)
{
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    for (const auto &[p, n] : parts)
        sha256_update(&ctx, p, n);
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    memcpy(out, digest, 16);
    secure_zero(digest, sizeof(digest));
}

} // namespace

// Builds the output from blocks of HMAC-SHA-1(key, label | NUL | data | counter), with the counter
// starting at 0. The last block is cut to fit: 64 bytes take four 20-byte blocks, of which the
// fourth gives 4 bytes. Returns -1 with errno EINVAL, writing nothing, when n is too large.
int dot11_prf(uint8_t *out, size_t n, const uint8_t *key, size_t key_len, const char *label,
              const uint8_t *data, size_t data_len)
{
    // The block counter is one byte.
    if (n > 255 * SHA1_DIGEST_SIZE) {
        errno = EINVAL;
        return -1;
    }
    // The NUL counts as the separator octet between label and data, hence the + 1.
    size_t label_len = strlen(label) + 1;
    uint8_t block[SHA1_DIGEST_SIZE];
    for (size_t pos = 0, i = 0; pos < n; i++) {
        uint8_t counter = uint8_t(i);
        struct hmac_sha1_ctx ctx;
        hmac_sha1_init(&ctx, key, key_len);
        hmac_sha1_update(&ctx, label, label_len);
        hmac_sha1_update(&ctx, data, data_len);
        hmac_sha1_update(&ctx, &counter, 1);
        hmac_sha1_final(&ctx, block);
        size_t take = std::min(n - pos, sizeof(block));
        memcpy(out + pos, block, take);
        pos += take;
    }
    // The last block may hold output bytes beyond those copied out, so it is wiped.
    secure_zero(block, sizeof(block));
    return 0;
}

// Counter-mode derivation with HMAC-SHA-256. Unlike dot11_prf, the counter is two bytes, starts at
// 1 and comes first, the label goes in without its NUL, and the output length in bits is hashed
// last. Since that length is hashed, a shorter request is not a prefix of a longer one.
int dot11_kdf(uint8_t *out, size_t n, const uint8_t *key, size_t key_len, const char *label,
              const uint8_t *context, size_t context_len)
{
    // The length in bits has to fit the two-byte field, so the largest request is 8191 bytes. That
    // is 256 blocks, well within the range of the counter.
    if (n * 8 > 0xffff) {
        errno = EINVAL;
        return -1;
    }
    uint8_t length[2], block[SHA256_DIGEST_SIZE];
    store_le16(length, uint16_t(n * 8));
    for (size_t pos = 0, i = 1; pos < n; i++) {
        uint8_t counter[2];
        store_le16(counter, uint16_t(i));
        hmac_sha256(block, key, key_len,
                    {{counter, 2}, {label, strlen(label)}, {context, context_len}, {length, 2}});
        size_t take = std::min(n - pos, sizeof(block));
        memcpy(out + pos, block, take);
        pos += take;
    }
    secure_zero(block, sizeof(block));
    return 0;
}

// Seeds the nonce counter by running the PRF over the BSSID and the time of day under a fresh
// random key. The key is wiped afterwards, so the seed cannot be recomputed. Returns -1 with the
// counter untouched if no random bytes are available.
int dot11_init_counter(uint8_t counter[32], const uint8_t *bssid)
{
    uint8_t key[32];
    if (random_bytes(key, sizeof(key)) < 0) {
        LOG(LOG_MOD_DOT11, LOG_ERROR, "Failed to initialize the RSNA Nonce counter");
        return -1;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened to 64 bits so that each part fills exactly 8 bytes of data, whatever the platform's
    // timeval uses.
    int64_t sec = tv.tv_sec, usec = tv.tv_usec;
    uint8_t data[6 + 16];
    memcpy(data, bssid, 6);
    memcpy(data + 6, &sec, 8);
    memcpy(data + 14, &usec, 8);
    dot11_prf(counter, 32, key, sizeof(key), "Init Counter", data, sizeof(data));
    secure_zero(key, sizeof(key));
    return 0;
}

// Hands out the current value, then steps the counter, so successive calls give different nonces
// until it wraps. A request below 32 bytes gets the low-order end, which is the part that changes.
void dot11_counter_next(uint8_t *out, size_t n, uint8_t counter[32])
{
    ASSERT(n <= 32);
    memcpy(out, counter + 32 - n, n);
    // Big-endian increment: the carry moves to the next byte only when the current one wraps to 0.
    // An ending of 01 ff becomes 02 00, and 32 bytes of ff wrap to zero.
    for (int i = 31; i >= 0 && ++counter[i] == 0; i--)
        ;
}

int dot11_init_gmk(uint8_t gmk[32])
{
    if (random_bytes(gmk, 32) < 0) {
        LOG(LOG_MOD_DOT11, LOG_ERROR, "Failed to derive the GMK");
        return -1;
    }
    return 0;
}

// The result depends on the GMK, the authenticator address and gnonce alone, so a new group key
// under the same GMK needs a new gnonce.
void dot11_derive_gtk(uint8_t gtk[32], const uint8_t *gmk, const uint8_t *aa,
                      const uint8_t *gnonce)
{
    uint8_t data[6 + DOT11_NONCE_LEN];
    memcpy(data, aa, 6);
    memcpy(data + 6, gnonce, DOT11_NONCE_LEN);
    dot11_prf(gtk, 32, gmk, DOT11_PMK_LEN, "Group key expansion", data, sizeof(data));
}

// Puts the smaller address and the smaller nonce first, by byte order. Both ends therefore build
// the same data whichever side they are on. The layout is two 6-byte addresses, then the nonces at
// offsets 12 and 44.
void dot11_ptk_data(uint8_t data[DOT11_PTK_DATA_LEN], const uint8_t *aa, const uint8_t *spa,
                    const uint8_t *anonce, const uint8_t *snonce)
{
    bool aa_first = memcmp(aa, spa, 6) <= 0;
    memcpy(data, aa_first ? aa : spa, 6);
    memcpy(data + 6, aa_first ? spa : aa, 6);
    bool anonce_first = memcmp(anonce, snonce, DOT11_NONCE_LEN) <= 0;
    memcpy(data + 12, anonce_first ? anonce : snonce, DOT11_NONCE_LEN);
    memcpy(data + 44, anonce_first ? snonce : anonce, DOT11_NONCE_LEN);
}

void dot11_derive_ptk(uint8_t ptk[64], const uint8_t *pmk, const uint8_t *aa, const uint8_t *spa,
                      const uint8_t *anonce, const uint8_t *snonce)
{
    uint8_t data[DOT11_PTK_DATA_LEN];
    dot11_ptk_data(data, aa, spa, anonce, snonce);
    dot11_prf(ptk, 64, pmk, DOT11_PMK_LEN, ptk_label, data, sizeof(data));
}

// Same input data as dot11_derive_ptk, but through dot11_kdf, so n must be the exact key length in
// use: asking for more and cutting it gives a different key. The status of dot11_kdf is not passed
// on, so n has to stay within its limit.
void dot11_derive_ptk_sha256(uint8_t *ptk, size_t n, const uint8_t *pmk, const uint8_t *aa,
                             const uint8_t *spa, const uint8_t *anonce, const uint8_t *snonce)
{
    uint8_t data[DOT11_PTK_DATA_LEN];
    dot11_ptk_data(data, aa, spa, anonce, snonce);
    dot11_kdf(ptk, n, pmk, DOT11_PMK_LEN, ptk_label, data, sizeof(data));
}

// Identifies a PMK for one pair of addresses: the first 16 of the 20 bytes of HMAC-SHA-1(PMK, "PMK
// Name" | aa | spa). The addresses are not sorted here, so swapping them changes the result.
void dot11_derive_pmkid(uint8_t pmkid[16], const uint8_t *pmk, const uint8_t *aa,
                        const uint8_t *spa)
{
    uint8_t mac[SHA1_DIGEST_SIZE];
    struct hmac_sha1_ctx ctx;
    hmac_sha1_init(&ctx, pmk, DOT11_PMK_LEN);
    hmac_sha1_update(&ctx, "PMK Name", 8);
    hmac_sha1_update(&ctx, aa, 6);
    hmac_sha1_update(&ctx, spa, 6);
    hmac_sha1_final(&ctx, mac);
    memcpy(pmkid, mac, DOT11_PMKID_LEN);
    secure_zero(mac, sizeof(mac));
}

void dot11_derive_pmkid_sha256(uint8_t pmkid[16], const uint8_t *pmk, const uint8_t *aa,
                               const uint8_t *spa)
{
    uint8_t mac[SHA256_DIGEST_SIZE];
    hmac_sha256(mac, pmk, DOT11_PMK_LEN, {{"PMK Name", 8}, {aa, 6}, {spa, 6}});
    memcpy(pmkid, mac, DOT11_PMKID_LEN);
    secure_zero(mac, sizeof(mac));
}

// First level of the FT hierarchy: yields PMK-R0 and its name from one 48-byte derivation. Bytes 0
// to 31 are the key, and bytes 32 to 47 go into the hash that makes the name. Invalid lengths
// return -1 with errno EINVAL before either output is written.
int dot11_derive_pmkr0(uint8_t pmk_r0[32], uint8_t pmkr0_name[16], const uint8_t *ssid,
                       size_t ssid_len, uint16_t mdid, const uint8_t *r0kh_id, size_t r0kh_id_len,
                       const uint8_t *xxkey, const uint8_t *s0kh_id)
{
    // These bounds keep the copies below inside context, which is sized for the longest SSID and
    // R0KH-ID.
    if (ssid_len > DOT11_SSID_MAX || r0kh_id_len < 1 || r0kh_id_len > DOT11_R0KH_ID_MAX) {
        errno = EINVAL;
        return -1;
    }
    uint8_t context[1 + DOT11_SSID_MAX + 2 + 1 + DOT11_R0KH_ID_MAX + 6];
    // The SSID and the R0KH-ID each carry a length octet, so bytes cannot shift from one field to
    // the other and give the same context.
    uint8_t *p = context;
    *p++ = uint8_t(ssid_len);
    memcpy(p, ssid, ssid_len);
    p += ssid_len;
    store_le16(p, mdid);
    p += 2;
    *p++ = uint8_t(r0kh_id_len);
    memcpy(p, r0kh_id, r0kh_id_len);
    p += r0kh_id_len;
    memcpy(p, s0kh_id, 6);
    p += 6;
    uint8_t key_data[48];
    dot11_kdf(key_data, sizeof(key_data), xxkey, DOT11_PMK_LEN, "FT-R0", context,
              size_t(p - context));
    memcpy(pmk_r0, key_data, 32);
    sha256_trunc16(pmkr0_name, {{"FT-R0N", 6}, {key_data + 32, 16}});
    secure_zero(key_data, sizeof(key_data));
    return 0;
}

// Second level: binds PMK-R0 to one R1 key holder and one station. dot11_derive_pmkr1_name takes
// the same two addresses and must be given the same values for the name to match the key.
void dot11_derive_pmkr1(uint8_t pmk_r1[32], const uint8_t *pmk_r0, const uint8_t *r1kh_id,
                        const uint8_t *s1kh_id)
{
    uint8_t context[12];
    memcpy(context, r1kh_id, 6);
    memcpy(context + 6, s1kh_id, 6);
    dot11_kdf(pmk_r1, 32, pmk_r0, DOT11_PMK_LEN, "FT-R1", context, sizeof(context));
}

void dot11_derive_pmkr1_name(uint8_t pmkr1_name[16], const uint8_t *pmkr0_name,
                             const uint8_t *r1kh_id, const uint8_t *s1kh_id)
{
    sha256_trunc16(pmkr1_name,
                   {{"FT-R1N", 6}, {pmkr0_name, DOT11_PMKID_LEN}, {r1kh_id, 6}, {s1kh_id, 6}});
}

// Takes PMK-R1 as its key. The order is fixed, with snonce before anonce and bssid before sta, and
// nothing is sorted as it is in dot11_ptk_data, so the arguments must not be swapped.
void dot11_derive_ft_ptk(uint8_t *ptk, size_t n, const uint8_t *pmk_r1, const uint8_t *bssid,
                         const uint8_t *sta, const uint8_t *anonce, const uint8_t *snonce)
{
    uint8_t context[2 * DOT11_NONCE_LEN + 12];
    memcpy(context, snonce, DOT11_NONCE_LEN);
    memcpy(context + 32, anonce, DOT11_NONCE_LEN);
    memcpy(context + 64, bssid, 6);
    memcpy(context + 70, sta, 6);
    dot11_kdf(ptk, n, pmk_r1, DOT11_PMK_LEN, "FT-PTK", context, sizeof(context));
}

// Picks the derivation by AKM and returns the number of key bytes, or -1 with errno EINVAL. For
// the FT suites, pmk must already be PMK-R1, as dot11_derive_psk_sa leaves it in sa->pmk.
int dot11_derive_ptk_for_akm(uint8_t ptk[64], uint32_t akm, size_t tk_len, const uint8_t *pmk,
                             const uint8_t *aa, const uint8_t *spa, const uint8_t *anonce,
                             const uint8_t *snonce)
{
    // The KDF branches write tk_len + 32 bytes, so this bound keeps them within DOT11_PTK_MAX. A
    // 16-byte temporal key gives 48.
    if (tk_len > DOT11_PTK_MAX - 32) {
        errno = EINVAL;
        return -1;
    }
    switch (akm) {
    case DOT11_AKM_8021X:
    case DOT11_AKM_PSK:
    case DOT11_AKM_WPA_8021X:
    case DOT11_AKM_WPA_PSK:
        // The PRF output does not depend on the requested length, so the full size is derived
        // whatever tk_len is.
        dot11_derive_ptk(ptk, pmk, aa, spa, anonce, snonce);
        return DOT11_PTK_MAX;
    case DOT11_AKM_FT_8021X:
    case DOT11_AKM_FT_PSK:
        dot11_derive_ft_ptk(ptk, tk_len + 32, pmk, aa, spa, anonce, snonce);
        return int(tk_len + 32);
    case DOT11_AKM_8021X_SHA256:
    case DOT11_AKM_PSK_SHA256:
        dot11_derive_ptk_sha256(ptk, tk_len + 32, pmk, aa, spa, anonce, snonce);
        return int(tk_len + 32);
    default:
        errno = EINVAL;
        return -1;
    }
}

void dot11_copy_key(uint8_t out[32], const uint8_t *in)
{
    memcpy(out, in, 32);
}

// Fills in the key, its names and the PMKSA entry for a station using a preshared key. sa is
// const, but the buffers it points to are the outputs. The PMKSA is filled in last, after the
// switch, so an unsupported AKM or a failed FT derivation leaves it as it was.
int dot11_derive_psk_sa(const struct dot11_psk_sa *sa)
{
    const struct dot11_auth_config *config = sa->config;
    const uint8_t *bssid = config->dot11StationID;
    const uint8_t *psk = config->dot11RSNAConfigPSKValue;
    const uint8_t *sta = sa->sta;
    uint32_t lifetime = config->dot11RSNAConfigPMKLifetime;
    switch (sa->akm) {
    case DOT11_AKM_PSK:
    case DOT11_AKM_PSK_SHA256:
        dot11_copy_key(sa->pmk, psk);
        if (sa->akm == DOT11_AKM_PSK)
            dot11_derive_pmkid(sa->pmkid, sa->pmk, bssid, sta);
        else
            dot11_derive_pmkid_sha256(sa->pmkid, sa->pmk, bssid, sta);
        // No FT names exist for these suites, so the PMKID stands in the PMKR1Name slot too.
        memcpy(sa->pmkr1_name, sa->pmkid, DOT11_PMKID_LEN);
        break;
    case DOT11_AKM_WPA_PSK:
        dot11_copy_key(sa->pmk, psk);
        // No PMKID is derived for WPA, so both names are zeroed rather than left with old bytes.
        memset(sa->pmkid, 0, DOT11_PMKID_LEN);
        memset(sa->pmkr1_name, 0, DOT11_PMKID_LEN);
        break;
    case DOT11_AKM_FT_PSK: {
        uint8_t pmk_r0[DOT11_PMK_LEN], r0_name[DOT11_PMKID_LEN];
        if (dot11_derive_pmkr0(pmk_r0, r0_name, reinterpret_cast<const uint8_t *>(
                                                    config->dot11DesiredSSID),
                               config->ssidLength, config->dot11FTMobilityDomainID,
                               reinterpret_cast<const uint8_t *>(config->dot11FTR0KeyHolderID),
                               config->r0khIdLength, psk, sta) < 0)
            return -1;
        // Here the PMKID comes from the PSK itself, while sa->pmk receives PMK-R1 two steps later.
        dot11_derive_pmkid(sa->pmkid, psk, bssid, sta);
        memcpy(sa->pmkr0_name, r0_name, DOT11_PMKID_LEN);
        // The BSSID acts as the R1 key holder ID and the station address as the S1 one.
        dot11_derive_pmkr1(sa->pmk, pmk_r0, bssid, sta);
        dot11_derive_pmkr1_name(sa->pmkr1_name, r0_name, bssid, sta);
        // PMK-R0 lives only on this stack frame; the caller gets PMK-R1 and the names.
        secure_zero(pmk_r0, sizeof(pmk_r0));
        lifetime = config->dot11FTR0KeyLifetime;
        LOG(LOG_MOD_DOT11, LOG_DEBUG1,
            MAC_FMT ": PSK R0KH derived PMK-R0 with PMKR0Name %08x%08x%08x%08x for STA " MAC_FMT,
            MAC_ARG(bssid), load_be32(r0_name), load_be32(r0_name + 4), load_be32(r0_name + 8),
            load_be32(r0_name + 12), MAC_ARG(sta));
        break;
    }
    default:
        errno = EINVAL;
        return -1;
    }
    struct dot11_pmksa *pmksa = sa->pmksa;
    pmksa->cipher = sa->cipher;
    pmksa->akm = sa->akm;
    // A configured lifetime of 0 becomes the largest signed 32-bit value, so the entry does not
    // start out expired.
    pmksa->lifetime = lifetime ? lifetime : 0x7fffffff;
    pmksa->flags = DOT11_PMKSA_VALID | DOT11_PMKSA_LIFETIME;
    bool ft = sa->akm == DOT11_AKM_FT_PSK;
    const uint8_t *name = ft ? sa->pmkr1_name : sa->pmkid;
    LOG(LOG_MOD_DOT11, LOG_DEBUG1,
        MAC_FMT ": PSK R0KH derived %s with %s %08x%08x%08x%08x for STA " MAC_FMT, MAC_ARG(bssid),
        ft ? "PMK-R1" : "PMK", ft ? "PMKR1Name" : "PMKID", load_be32(name), load_be32(name + 4),
        load_be32(name + 8), load_be32(name + 12), MAC_ARG(sta));
    return 0;
}
