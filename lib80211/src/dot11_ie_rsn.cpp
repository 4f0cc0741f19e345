// RSN, WPA and the authenticator's own elements; the station element check;
// PMKID lists; FT subelements.
#include <cstring>

#include "dot11_ie_priv.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"

using namespace dot11_ie_priv;

namespace
{

// Builds, parses and checks security elements against the authenticator's configuration. RSN and
// WPA share one suite layout, so a single writer and parser serve both, with the OUI or a flag
// choosing the variant. The PMKID functions rely on dot11_ie_rsn_caps_offset, which walks the
// counted lists to find where the optional tail begins. Writers return the element's size even
// when it did not fit, and 0 when the configuration calls for no element.
constexpr unsigned RSN_CAP_PREAUTH = 1u << 0;
constexpr unsigned RSN_CAP_REPLAY_SHIFT = 2;
constexpr unsigned RSN_CAP_SPP_CAPABLE = 1u << 10;
constexpr unsigned RSN_CAP_SPP_REQUIRED = 1u << 11;

constexpr uint8_t wpa_header[4] = {0x00, 0x50, 0xf2, 0x01};

bool is_wpa(const uint8_t *ie)
{
    // The length test must precede the comparison, as a vendor element may be shorter than four
    // bytes.
    return ie[0] == WLAN_EID_VENDOR_SPECIFIC && ie[1] >= 4 && memcmp(ie + 2, wpa_header, 4) == 0;
}

// The information field of an RSN element, or of a WPA element behind its
// OUI and type; null for another element.
const uint8_t *suite_body(const uint8_t *ie, size_t *n)
{
    if (ie[0] == WLAN_EID_RSN) {
        *n = ie[1];
        return ie + 2;
    }
    if (is_wpa(ie)) {
        *n = ie[1] - 4u;
        return ie + 6;
    }
    return nullptr;
}

// The layout of a suite body: version, group, counted pairwise and AKM lists.
struct suite_layout {
    size_t pairwise_count;
    size_t akm_count;
    size_t caps; // offset of the capabilities in the body
};

// False unless the body holds version 1 and both lists whole.
bool suite_lists(const uint8_t *f, size_t n, suite_layout *l)
{
    // Eight bytes cover the version, the group suite and the pairwise count.
    if (n < 8 || load_le16(f) != 1)
        return false;
    l->pairwise_count = load_le16(f + 6);
    // The AKM count lies behind the pairwise list, so the list and the two count bytes must be
    // known to fit before it is read.
    if (n < 8 + 4 * l->pairwise_count + 2)
        return false;
    l->akm_count = load_le16(f + 8 + 4 * l->pairwise_count);
    // One pairwise and one AKM suite give 10 + 4 + 4 = 18. The capabilities are optional, so a
    // body that ends exactly here is accepted.
    l->caps = 10 + 4 * l->pairwise_count + 4 * l->akm_count;
    return n >= l->caps;
}

bool tkip_or_ccmp(uint32_t suite)
{
    uint32_t oui = dot11_suite_oui(suite);
    unsigned type = dot11_suite_type(suite);
    return (oui == DOT11_OUI_IEEE || oui == DOT11_OUI_WFA) && (type == 2 || type == 4);
}

// Shared body of the RSN and WPA writers; `oui` picks the suites.
int write_suites(const struct dot11_auth_config *c, uint8_t *out, size_t len, uint32_t oui)
{
    if (!(c->authOptions & DOT11_AUTH_RSNA_ACTIVATED))
        return 0;
    // Either OUI is accepted because the group suite is rewritten below with the OUI of the
    // element being built.
    if (!tkip_or_ccmp(c->dot11RSNAConfigGroupCipher))
        return 0;
    size_t p = 0, a = 0;
    // Only suites of the wanted OUI count, so one configuration can hold both RSN and WPA suites.
    // The loops that write the lists must use the same test, or the counts would not match.
    for (uint32_t s : c->dot11RSNAConfigPairwiseCipher)
        p += s != 0 && dot11_suite_oui(s) == oui;
    for (uint32_t s : c->dot11RSNAConfigAuthenticationSuite)
        a += s != 0 && dot11_suite_oui(s) == oui;
    if (p == 0 || a == 0)
        return 0;

    bool rsn = oui == DOT11_OUI_IEEE;
    // With one suite in each list this is 22 bytes for RSN and 24 for WPA; the extra is the OUI
    // and type, less the capabilities.
    size_t size = (rsn ? 2 + 10 + 2 : 4 + 12) + 4 * p + 4 * a;
    piece_writer w{out, len};
    w.u8(rsn ? WLAN_EID_RSN : WLAN_EID_VENDOR_SPECIFIC);
    w.u8((uint8_t)(size - 2));
    if (!rsn)
        w.put(wpa_header, 4);
    w.le16(1);
    // The type is in the top byte, so little-endian storage puts the OUI first and the type last.
    w.le32(oui | (uint32_t)dot11_suite_type(c->dot11RSNAConfigGroupCipher) << 24);
    w.le16((uint16_t)p);
    for (uint32_t s : c->dot11RSNAConfigPairwiseCipher)
        if (s != 0 && dot11_suite_oui(s) == oui)
            w.le32(s);
    w.le16((uint16_t)a);
    for (uint32_t s : c->dot11RSNAConfigAuthenticationSuite)
        if (s != 0 && dot11_suite_oui(s) == oui)
            w.le32(s);
    if (rsn) {
        // The replay-counter code is two bits wide; a larger value must not
        // reach the GTKSA, MFPR or MFPC bits above it.
        unsigned caps = (c->dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented & 3u)
                        << RSN_CAP_REPLAY_SHIFT;
        if (c->authOptions & DOT11_AUTH_PREAUTH_ACTIVATED)
            caps |= RSN_CAP_PREAUTH;
        if (c->authOptions & DOT11_AUTH_SPP_AMSDU_CAPABLE)
            caps |= RSN_CAP_SPP_CAPABLE;
        if (c->authOptions & DOT11_AUTH_SPP_AMSDU_REQUIRED)
            caps |= RSN_CAP_SPP_REQUIRED;
        w.le16((uint16_t)caps);
    }
    return (int)w.pos;
}

// Appends the listed suites behind the last used slot, as far as the slots go.
template <size_t N> void append_suites(uint32_t (&slots)[N], const uint8_t *list, size_t count)
{
    // Searches from the end, so that suites from an earlier element are kept and a zero gap
    // between used slots is not filled.
    size_t next = N;
    while (next > 0 && slots[next - 1] == 0)
        next--;
    for (size_t i = 0; i < count && next < N; i++) {
        uint32_t s = load_le32(list + 4 * i);
        if (s != 0)
            slots[next++] = s;
    }
}

int parse_suites(const uint8_t *f, size_t n, bool rsn, struct dot11_auth_config *c)
{
    suite_layout l;
    if (!suite_lists(f, n, &l))
        return -1;
    // Replaces an earlier group cipher, whereas the pairwise and AKM suites are added to those
    // already there.
    c->dot11RSNAConfigGroupCipher = load_le32(f + 2);
    c->authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
    append_suites(c->dot11RSNAConfigPairwiseCipher, f + 8, l.pairwise_count);
    append_suites(c->dot11RSNAConfigAuthenticationSuite, f + 10 + 4 * l.pairwise_count,
                  l.akm_count);
    // Without capabilities, the counter code and the three option bits keep their previous values.
    if (rsn && n >= l.caps + 2) {
        unsigned caps = load_le16(f + l.caps);
        c->dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented =
            (uint8_t)get_bits(caps, RSN_CAP_REPLAY_SHIFT, 2);
        set_bit(c->authOptions, 8, caps & RSN_CAP_PREAUTH);
        set_bit(c->authOptions, 13, caps & RSN_CAP_SPP_CAPABLE);
        set_bit(c->authOptions, 14, caps & RSN_CAP_SPP_REQUIRED);
    }
    return 0;
}

} // namespace

int dot11_ie_write_rsn(const struct dot11_auth_config *config, uint8_t *out, size_t len)
{
    return write_suites(config, out, len, DOT11_OUI_IEEE);
}

int dot11_ie_write_wpa(const struct dot11_auth_config *config, uint8_t *out, size_t len)
{
    return write_suites(config, out, len, DOT11_OUI_WFA);
}

int dot11_ie_write_ssid(const struct dot11_auth_config *config, uint8_t *out, size_t len)
{
    size_t n = config->ssidLength;
    if (n > 32)
        return -1;
    if (n == 0)
        return 0;
    // Copies all or nothing, yet the full size is returned either way, so callers must compare it
    // with `len`.
    if (n + 2 <= len) {
        out[0] = WLAN_EID_SSID;
        out[1] = (uint8_t)n;
        memcpy(out + 2, config->dot11DesiredSSID, n);
    }
    return (int)n + 2;
}

int dot11_ie_write_bss_max_idle(const struct dot11_auth_config *config, uint8_t *out, size_t len)
{
    if (config->dot11BssMaxIdlePeriod == 0)
        return 0;
    // The fifth byte, behind the period, stays 0.
    uint8_t e[5] = {WLAN_EID_BSS_MAX_IDLE_PERIOD, 3};
    store_le16(e + 2, config->dot11BssMaxIdlePeriod);
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_mde(const struct dot11_auth_config *config, uint8_t *out, size_t len)
{
    if (!(config->authOptions & DOT11_AUTH_FT_ACTIVATED))
        return 0;
    // The R0KH ID is not part of this element, but FT without a usable one is rejected here.
    if (config->dot11FTMobilityDomainID == 0 || config->r0khIdLength < 1 ||
        config->r0khIdLength > 48)
        return -1;
    uint8_t e[5] = {WLAN_EID_MOBILITY_DOMAIN, 3};
    store_le16(e + 2, config->dot11FTMobilityDomainID);
    e[4] = (config->authOptions & DOT11_AUTH_FT_OVER_DS) ? 1 : 0;
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_parse_rsn(const uint8_t *ie, struct dot11_auth_config *config)
{
    if (ie[0] != WLAN_EID_RSN)
        return -1;
    return parse_suites(ie + 2, ie[1], true, config);
}

int dot11_ie_parse_wpa(const uint8_t *ie, struct dot11_auth_config *config)
{
    if (!is_wpa(ie))
        return -1;
    return parse_suites(ie + 6, ie[1] - 4u, false, config);
}

int dot11_ie_check_rsn(const uint8_t *ie, struct dot11_rsna_mib *rsna)
{
    size_t n;
    const uint8_t *f = suite_body(ie, &n);
    // 18 bytes are needed for exactly one pairwise and one AKM suite, which makes the fixed
    // offsets below valid.
    if (f == nullptr || n < 18)
        return WLAN_STATUS_INVALID_IE;
    if (load_le16(f) != 1)
        return WLAN_STATUS_UNSUPPORTED_RSN_IE_VERSION;
    if (load_le16(f + 6) != 1 || load_le16(f + 12) != 1)
        return WLAN_STATUS_INVALID_IE;
    rsna->dot11RSNAGroupCipherRequested = load_le32(f + 2);
    rsna->dot11RSNAPairwiseCipherRequested = load_le32(f + 8);
    rsna->dot11RSNAAuthenticationSuiteRequested = load_le32(f + 14);
    // A WPA element or one without capabilities counts as 0, so both SPP bits are cleared rather
    // than left from before.
    unsigned caps = ie[0] == WLAN_EID_RSN && n >= 20 ? load_le16(f + 18) : 0;
    set_bit(rsna->rsnaOptions, 5, caps & RSN_CAP_SPP_CAPABLE);
    set_bit(rsna->rsnaOptions, 6, caps & RSN_CAP_SPP_REQUIRED);
    return 0;
}

int dot11_ie_rsn_caps_offset(const uint8_t *ie)
{
    suite_layout l;
    if (ie[0] != WLAN_EID_RSN || !suite_lists(ie + 2, ie[1], &l))
        return -1;
    // Counted from the element ID. It may equal the element's size, so callers must check before
    // reading there.
    return (int)(2 + l.caps);
}

const uint8_t *dot11_ie_rsn_pmkids(const uint8_t *ie, unsigned *count)
{
    *count = 0;
    int o = dot11_ie_rsn_caps_offset(ie);
    size_t size = dot11_ie_size(ie);
    // Room for the capabilities and the PMKID count, two bytes each.
    if (o < 0 || (size_t)o + 4 > size)
        return nullptr;
    unsigned c = load_le16(ie + o + 2);
    if (c == 0 || (size_t)o + 4 + 16 * (size_t)c > size)
        return nullptr;
    *count = c;
    return ie + o + 4;
}

int dot11_ie_rsn_has_pmkid(const uint8_t *ie, const uint8_t *pmkid)
{
    unsigned c;
    const uint8_t *list = dot11_ie_rsn_pmkids(ie, &c);
    // The count is 0 whenever the list is null, so a null list is never read.
    for (unsigned i = 0; i < c; i++)
        if (memcmp(list + 16 * i, pmkid, 16) == 0)
            return 1;
    return 0;
}

int dot11_ie_insert_pmkid(uint8_t *ie, size_t room, const uint8_t *pmkid)
{
    int o = dot11_ie_rsn_caps_offset(ie);
    if (o < 0)
        return -1;
    size_t size = dot11_ie_size(ie);
    size_t caps = (size_t)o;
    // Everything is decided before the first byte changes.
    size_t grow = 0;
    unsigned count = 0;
    // With one suite per list the capabilities are at 20. An element of 20, 22 or 24 bytes with no
    // PMKID grows by 20, 18 or 16, ending at 40 each time.
    if (size == caps) {
        grow = 4;
    } else if (size == caps + 2) {
        grow = 2;
    } else if (size >= caps + 4) {
        count = load_le16(ie + caps + 2);
        if (caps + 4 + 16 * (size_t)count > size)
            return -1;
    } else {
        return -1; // a cut capabilities or count field
    }
    if (count == 0)
        grow += 16;
    // `room` is the free space behind the element; the second test keeps the length byte from
    // overflowing.
    if (grow > room || ie[1] + grow > 255)
        return -1;

    // Fields that were absent are added as zeros, so that the list starts at a fixed distance from
    // the capabilities.
    if (size < caps + 2)
        store_le16(ie + caps, 0);
    if (size < caps + 4)
        store_le16(ie + caps + 2, 0);
    size_t list = caps + 4;
    if (count == 0) {
        // Whatever follows the count (a Group Management Cipher Suite) moves up.
        size_t end = size < list ? list : size;
        memmove(ie + list + 16, ie + list, end - list);
        store_le16(ie + caps + 2, 1);
    }
    // If the element already had PMKIDs, the first is overwritten, and the count and length stay
    // the same.
    memcpy(ie + list, pmkid, 16);
    ie[1] = (uint8_t)(ie[1] + grow);
    return 0;
}

int dot11_ie_fte_subelem_equal(const uint8_t *fte, unsigned id, const uint8_t *value, size_t length)
{
    // MIC Control, MIC, ANonce and SNonce come before the subelements.
    constexpr int fixed = 2 + 16 + 32 + 32;
    // At least 82 bytes must be there, or the subtraction below would go negative.
    if (fte[0] != WLAN_EID_FAST_BSS_TRANSITION || fte[1] < fixed)
        return 0;
    const uint8_t *sub = ieee80211_find_ie(fte + 2 + fixed, fte[1] - fixed, id, 0);
    // The lengths are compared first, so memcmp stays inside the subelement.
    return sub != nullptr && sub[1] == length && memcmp(sub + 2, value, length) == 0;
}
