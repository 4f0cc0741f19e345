// Cipher object set-up and clearing, and what the three ciphers share.
#include "lib80211/dot11_cipher.h"

#include <cstring>

#include "dot11_cipher_impl.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"
#include "libcommon/clock.h"

namespace
{

struct suite_entry {
    uint32_t suite;
    uint8_t kind;
    uint8_t key_len;
};

// Two suite selectors can share one kind, which is what the rest of the code switches on. The key
// length must match the row exactly.
constexpr suite_entry suites[] = {
    {DOT11_CIPHER_TKIP, DOT11_CIPHER_KIND_TKIP, 32},
    {DOT11_CIPHER_WPA_TKIP, DOT11_CIPHER_KIND_TKIP, 32},
    {DOT11_CIPHER_CCMP, DOT11_CIPHER_KIND_CCMP, 16},
    {DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_KIND_CCMP, 16},
    {DOT11_CIPHER_BIP, DOT11_CIPHER_KIND_BIP, 16},
};

} // namespace

// Returns 0, or -1 with EINVAL for an unknown suite or a wrong key length. A failed call also
// wipes the object, so a key installed earlier is gone and the operations report ENOKEY.
int dot11_cipher_init(struct dot11_cipher *c, const uint8_t *key, size_t key_len,
                      unsigned key_index, uint32_t suite, bool spp)
{
    const suite_entry *entry = nullptr;
    for (const auto &s : suites)
        if (s.suite == suite)
            entry = &s;
    if (!entry || key_len != entry->key_len) {
        if (!entry)
            LOG(LOG_MOD_DOT11, LOG_ERROR, "Invalid 802.11 cipher type %08x", suite);
        secure_zero(c, sizeof(*c));
        errno = EINVAL;
        return -1;
    }
    // The object may still hold an earlier key: wipe rather than overwrite.
    secure_zero(c, sizeof(*c));
    // The wipe above comes first, so `key` must not point into the object itself.
    memcpy(c->key, key, key_len);
    // Sending starts at 1 while the wiped receive counters are 0; as receivers refuse numbers not
    // above their counter, a first frame numbered 0 would be dropped.
    c->tx_pn = 1;
    c->installed = 1;
    c->key_index = (uint8_t)key_index;
    c->key_len = (uint8_t)key_len;
    c->kind = entry->kind;
    switch (entry->kind) {
    case DOT11_CIPHER_KIND_TKIP:
        dot11_tkip_init(c);
        break;
    case DOT11_CIPHER_KIND_CCMP:
        dot11_ccmp_init(c, spp);
        break;
    default:
        dot11_bip_init(c);
        break;
    }
    return 0;
}

void dot11_cipher_clear(struct dot11_cipher *c)
{
    // Must come before the wipe, which erases both the flags tested here and the key state passed
    // on.
    if (c->installed && c->kind == DOT11_CIPHER_KIND_CCMP)
        aes_ops_table.clear_key(&c->state.ccmp.aes);
    secure_zero(c, sizeof(*c));
}

unsigned dot11_cipher_hdrlen(const uint8_t *hdr)
{
    return ieee80211_hdrlen(load_le16(hdr));
}

// Selects the replay counter, 0 to 15. Frames without QoS Control share slot 0 with TID 0. The
// caller must have checked that the whole header is readable.
unsigned dot11_cipher_tid(const uint8_t *hdr)
{
    uint16_t fc = load_le16(hdr);
    if ((fc & IEEE80211_FCTL_TYPE) != IEEE80211_FTYPE_DATA || !(fc & IEEE80211_STYPE_QOS_DATA))
        return 0;
    bool wds = (fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) ==
               (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS);
    // With both To DS and From DS set, the six bytes of Address 4 come first: 24 + 6 = 30.
    return hdr[wds ? 30 : 24] & 0x0f;
}

// Logs and counts the replay by cipher kind, then returns -1 with EALREADY so callers can return
// its result directly.
int dot11_cipher_replayed(struct dot11_cipher *c, const uint8_t *hdr)
{
    switch (c->kind) {
    case DOT11_CIPHER_KIND_CCMP:
        DOT11_CIPHER_LOG_ALWAYS(MAC_FMT ": CCMP replay violation from STA " MAC_FMT,
                                MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        c->stats.dot11RSNAStatsCCMPReplays++;
        break;
    case DOT11_CIPHER_KIND_TKIP:
        DOT11_CIPHER_LOG_ALWAYS(MAC_FMT ": TKIP replay violation from STA " MAC_FMT,
                                MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        c->stats.dot11RSNAStatsTKIPReplays++;
        break;
    default:
        DOT11_CIPHER_LOG_ALWAYS(MAC_FMT ": BIP replay violation from STA " MAC_FMT,
                                MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        c->stats.dot11RSNAStatsCMACReplays++;
        break;
    }
    return dot11_cipher_impl::fail(EALREADY);
}

int dot11_cipher_accept_pn(struct dot11_cipher *c, const uint8_t *hdr, uint64_t pn)
{
    // dot11_bip_demic has already advanced its counter by itself.
    if (c->kind == DOT11_CIPHER_KIND_BIP)
        return 0;
    unsigned tid = dot11_cipher_tid(hdr);
    // Checked again because other frames of the same TID may have been accepted since this one was
    // decrypted.
    if (pn <= c->rx_pn[tid])
        return dot11_cipher_replayed(c, hdr);
    if (c->kind == DOT11_CIPHER_KIND_TKIP)
        c->state.tkip.rx_tsc = pn;
    else
        c->rx_pn[tid] = pn;
    return 0;
}

// One budget per second for all ciphers and keys together. Calling it uses up a line, so the log
// macros ask last, after their other conditions.
bool dot11_cipher_log_quota()
{
    static int64_t second = -1;
    static unsigned lines;
    if (time_now.tv_sec != second) {
        second = time_now.tv_sec;
        lines = 0;
    }
    if (lines >= DOT11_CIPHER_LOG_PER_SECOND)
        return false;
    lines++;
    return true;
}
