// The BSS template's elements written from the BSS record, their refreshers
// from the PHY record, Capability Information and Channel Switch
// Announcement.
#include <algorithm>
#include <cstring>

#include "dot11_ie_priv.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/common.h"
#include "libcommon/log.h"

using namespace dot11_ie_priv;

namespace
{

// macOptions bits.
constexpr uint32_t MAC_HR = 1u << 12, MAC_OFDM = 1u << 13, MAC_ERP = 1u << 14;
constexpr uint32_t MAC_HT = 1u << 15, MAC_VHT = 1u << 16, MAC_QOS = 1u << 17, MAC_WMM = 1u << 18;
constexpr uint32_t MAC_UAPSD = 1u << 22;
// vhtHeOptions bits.
constexpr uint32_t VHTHE_HE = 1u << 13, VHTHE_VHT_OP_INFO = 1u << 14;
// domainOptions bits.
constexpr unsigned DOMAIN_MULTIDOMAIN = 1u << 0;
// phyState bits.
constexpr uint32_t PHY_RIFS = 1u << 10, PHY_LSIG_TXOP_FULL = 1u << 11, PHY_NON_GF = 1u << 12;
constexpr uint32_t PHY_DUAL_CTS = 1u << 13, PHY_PCO_ACTIVE = 1u << 14, PHY_OBSS_NON_HT = 1u << 15;
constexpr uint32_t PHY_SHORT_SLOT = 1u << 23;

constexpr uint8_t RATE_BASIC = 0x80;
// These are BSS membership selectors carried in the rate list. The 0x80 bit marks them basic, so a
// station that does not know the feature must not join.
constexpr uint8_t SELECTOR_HT = 0x80 | 127, SELECTOR_VHT = 0x80 | 126;

// The permitted rates of the set, basic bit kept, in set order.
size_t permitted_rates(const struct dot11_lmac_mib *lmac, uint8_t *out)
{
    size_t n = 0;
    // The count is capped so that a bad rateCount cannot read past the rate array or overrun the
    // caller's buffer.
    size_t count = std::min<size_t>(lmac->rateCount, DOT11_LMAC_MAX_RATES);
    for (size_t i = 0; i < count; i++) {
        uint8_t r = lmac->dot11OperationalRateSet[i];
        // Rates are in units of 500 kb/s. Masking off the basic bit lets 0x82 and 0x02 both match
        // 2, which is 1 Mb/s. Inside this switch, continue skips to the next rate, while break
        // falls through to the store below.
        switch (r & ~RATE_BASIC) {
        case 2:
        case 4:
            break;
        case 11:
        case 22:
            if (!(lmac->macOptions & MAC_HR))
                continue;
            break;
        case 12:
        case 18:
        case 24:
        case 36:
        case 48:
        case 72:
        case 96:
        case 108:
            if (!(lmac->macOptions & MAC_OFDM))
                continue;
            break;
        default:
            continue;
        }
        out[n++] = r;
    }
    return n;
}

int write_rate_list(uint8_t id, const uint8_t *rates, size_t n, uint8_t *out, size_t len)
{
    if (n == 0)
        return 0;
    // The buffer holds the header and eight rates, so n must not exceed 8.
    uint8_t e[2 + 8] = {id, (uint8_t)n};
    memcpy(e + 2, rates, n);
    return emit_whole(e, n + 2, out, len);
}

// The 18 bytes shared by EDCA Parameter Set and WMM Parameter: QoS Info,
// reserved, then BE, BK, VI, VO.  False (logged) for a value its field
// cannot hold.
bool edca_body(const struct dot11_lmac_mib *lmac, uint8_t qos_info, uint8_t *b)
{
    b[0] = qos_info;
    b[1] = 0;
    for (unsigned aci = 0; aci < 4; aci++) {
        const struct dot11_edca_entry &ac = lmac->dot11EDCATable[aci];
        // Contention windows are stored as 2^k - 1, so adding 1 must give a power of two. CWmin 15
        // becomes 16 and CWmax 1023 becomes 1024, while 20 becomes 21 and is refused.
        uint32_t min1 = ac.CWmin + 1u, max1 = ac.CWmax + 1u;
        // ECW is a 4-bit exponent: CW + 1 must be a power of two up to 2^15.
        if ((min1 & (min1 - 1)) != 0 || (max1 & (max1 - 1)) != 0 || min1 > 32768 || max1 > 32768) {
            LOG(LOG_MOD_DOT11, LOG_ERROR, MAC_FMT ": Invalid CWmin/CWmax values",
                MAC_ARG(lmac->dot11StationID));
            return false;
        }
        if (ac.AIFSN > 15) {
            LOG(LOG_MOD_DOT11, LOG_ERROR, MAC_FMT ": Invalid AIFSN value",
                MAC_ARG(lmac->dot11StationID));
            return false;
        }
        // Each access category takes a four-byte record after the two leading bytes, so index 2
        // (VI) starts at b + 10.
        uint8_t *r = b + 2 + 4 * aci;
        // AIFSN fills the low four bits and the category index sits in bits 5 and 6. AIFSN 3 for
        // index 2 gives 0x43.
        r[0] = (uint8_t)(ac.AIFSN | aci << 5);
        // The trailing zero count of a power of two is its exponent. Windows 15 and 1023 give 4
        // and 10, packed as 0xa4.
        r[1] = (uint8_t)(__builtin_ctz(min1) | __builtin_ctz(max1) << 4);
        store_le16(r + 2, ac.TXOPLimit);
    }
    return true;
}

} // namespace

int dot11_ie_write_ds(const struct dot11_lmac_mib *, uint8_t *out, size_t len)
{
    // The channel byte is a placeholder that dot11_ie_update_ds fills from the PHY record.
    static const uint8_t e[] = {WLAN_EID_DS_PARAMS, 1, 0};
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_tim(const struct dot11_lmac_mib *, uint8_t *out, size_t len)
{
    // The four payload bytes are DTIM count, DTIM period, bitmap control and one byte of empty
    // bitmap. dot11_ie_update_tim later sets the period alone.
    static const uint8_t e[] = {WLAN_EID_TIM, 4, 0, 0, 0, 0};
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_country(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    if (!(lmac->domainOptions & DOMAIN_MULTIDOMAIN))
        return 0;
    // The size allows for the header, the country string, sixteen triplets and one pad byte.
    // Sixteen triplets end at 53 bytes, so the pad fills the last place. A longer capability table
    // needs a larger buffer here.
    uint8_t e[2 + 3 + 3 * 16 + 1];
    memcpy(e + 2, lmac->dot11CountryString, 3);
    size_t n = 5;
    // An entry with zero channels ends the table, and entries after it are not written.
    for (const struct dot11_triplet &t : lmac->dot11MultiDomainCapability) {
        if (t.numberOfChannels == 0)
            break;
        // Hundredths of a dBm to whole dBm, toward zero, held in a signed byte.
        int dbm = std::clamp(t.maximumTransmitPowerLevel / 100, -128, 127);
        e[n++] = t.firstChannel;
        e[n++] = t.numberOfChannels;
        e[n++] = (uint8_t)(int8_t)dbm;
    }
    // Two triplets end at 11 bytes, so a zero is added and the length byte becomes 10. One triplet
    // ends at 8 and needs no pad. The pad is counted in the length.
    if (n % 2 != 0)
        e[n++] = 0; // the element's size stays even
    e[0] = WLAN_EID_COUNTRY;
    e[1] = (uint8_t)(n - 2);
    return emit_whole(e, n, out, len);
}

int dot11_ie_write_erp(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    if (!(lmac->macOptions & MAC_ERP))
        return 0;
    static const uint8_t e[] = {WLAN_EID_ERP_INFO, 1, 0};
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_rates(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    uint8_t rates[DOT11_LMAC_MAX_RATES + 2];
    // Supported Rates carries at most eight entries. Rates come first in set order and selectors
    // take places that are left, so the order of the configured set decides which rates move to
    // the extended element.
    size_t n = std::min<size_t>(permitted_rates(lmac, rates), 8);
    if (n < 8 && (lmac->bssOptions & DOT11_BSS_HT_REQUIRED))
        rates[n++] = SELECTOR_HT;
    if (n < 8 && (lmac->bssOptions & DOT11_BSS_VHT_REQUIRED))
        rates[n++] = SELECTOR_VHT;
    return write_rate_list(WLAN_EID_SUPP_RATES, rates, n, out, len);
}

int dot11_ie_write_ext_rates(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    uint8_t rates[DOT11_LMAC_MAX_RATES + 2];
    size_t permitted = permitted_rates(lmac, rates);
    if (permitted < 8)
        return 0;
    // The first eight went into Supported Rates; the selectors follow here.
    size_t n = permitted - 8;
    // Source and destination may overlap, hence memmove. With twelve permitted rates, entries 8 to
    // 11 move to the front. With exactly eight, n is 0 and only selectors can make this element
    // appear.
    memmove(rates, rates + 8, n);
    if (lmac->bssOptions & DOT11_BSS_HT_REQUIRED)
        rates[n++] = SELECTOR_HT;
    if (lmac->bssOptions & DOT11_BSS_VHT_REQUIRED)
        rates[n++] = SELECTOR_VHT;
    return write_rate_list(WLAN_EID_EXT_SUPP_RATES, rates, n, out, len);
}

int dot11_ie_write_ht_op(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    if (!(lmac->macOptions & MAC_HT))
        return 0;
    // Bytes 2 to 7 stay zero here, because dot11_ie_update_ht_op writes the primary channel and
    // the operation information there. The 16-byte basic MCS set starts at byte 8.
    uint8_t e[24] = {WLAN_EID_HT_OPERATION, 22};
    uint8_t *basic = e + 8;
    for (uint8_t m : lmac->dot11HTOperationalMCSSet) {
        unsigned n = m & 0x7f;
        // Only entries marked with 0x80 are basic. An entry of 0x87 is MCS 7 and sets bit 7 of the
        // first byte, while unused zero entries lack the mark and are skipped.
        if ((m & 0x80) && n <= 76)
            basic[n / 8] |= (uint8_t)(1u << (n % 8));
    }
    store_le16(basic + 10, lmac->dot11HighestSupportedDataRate);
    uint32_t o = lmac->htVhtOptions;
    // These are the transmit MCS flags, read from the same positions that the HT Capabilities list
    // in dot11_ie_cap.cpp uses for the BSS record. Both places must change together.
    basic[12] = (uint8_t)(get_bits(o, 10) | get_bits(o, 11) << 1 | get_bits(o, 12, 2) << 2 |
                          get_bits(o, 14) << 4);
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_vht_op(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    if (!(lmac->macOptions & MAC_VHT))
        return 0;
    // Basic VHT-MCS and NSS set: MCS 0-7 on one stream, the others unsupported.
    static const uint8_t e[] = {WLAN_EID_VHT_OPERATION, 5, 0, 0, 0, 0xfc, 0xff};
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_he_op(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    if (!(lmac->vhtHeOptions & VHTHE_HE))
        return 0;
    bool vht_info = lmac->vhtHeOptions & VHTHE_VHT_OP_INFO;
    uint8_t body[17] = {WLAN_EID_EXT_HE_OPERATION};
    // HE Operation Parameters (IEEE 802.11ax): 3 TWT Required, 4-13 TXOP
    // Duration RTS Threshold, 14 VHT Operation Information Present,
    // 15 Co-Hosted BSS.
    uint32_t h = lmac->heMacOptions;
    // The parameters are built as one 24-bit value and stored low byte first. A threshold of 5
    // contributes 5 << 4 = 0x50.
    uint32_t params = get_bits(h, 20) << 3 | get_bits(h, 0, 10) << 4 | (vht_info ? 1u : 0) << 14 |
                      get_bits(h, 17) << 15;
    body[1] = (uint8_t)params;
    body[2] = (uint8_t)(params >> 8);
    body[3] = (uint8_t)(params >> 16);
    body[4] = get_bits(h, 14) ? 0x40 : 0; // BSS Color Information: Partial BSS Color
    body[5] = 0xfc;                       // Basic HE-MCS and NSS set: MCS 0-7 on one stream
    body[6] = 0xff;
    // The length counts the extension ID in body[0]. It must agree with bit 14 of the parameters,
    // since a receiver uses that bit to expect the extra five bytes. Both follow vht_info.
    size_t n = vht_info ? 17 : 12;
    piece_writer w{out, len};
    w.u8(WLAN_EID_EXTENSION);
    w.u8((uint8_t)n);
    w.put(body, 12);
    if (vht_info)
        w.put(body + 12, 5);
    return (int)w.pos;
}

int dot11_ie_write_edca(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    if (!(lmac->macOptions & MAC_QOS))
        return 0;
    uint8_t e[20] = {WLAN_EID_EDCA_PARAMS, 18};
    // A return of -1 means the configured EDCA values cannot be encoded, which differs from the 0
    // returned when QoS is off.
    if (!edca_body(lmac, 0, e + 2))
        return -1;
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_wmm_param(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    if (!(lmac->macOptions & MAC_WMM))
        return 0;
    // The payload is six bytes of OUI, type, subtype and version, then the 18 bytes from
    // edca_body, which makes 24. The shared body therefore starts at byte 8.
    uint8_t e[26] = {WLAN_EID_VENDOR_SPECIFIC, 24, 0x00, 0x50, 0xf2, 2, 1, 1};
    if (!edca_body(lmac, (lmac->macOptions & MAC_UAPSD) ? 0x80 : 0, e + 8))
        return -1;
    return emit_whole(e, sizeof e, out, len);
}

// Slots are positional and the array size comes from a constant declared elsewhere. If that
// constant exceeds the list, the trailing slots become null pointers.
const dot11_lmac_ie_writer dot11_lmac_ie_writers[DOT11_LMAC_IE_WRITERS] = {
    dot11_ie_write_ds,     dot11_ie_write_tim,       dot11_ie_write_country, dot11_ie_write_erp,
    dot11_ie_write_rates,  dot11_ie_write_ext_rates, dot11_ie_write_ht_cap,  dot11_ie_write_vht_cap,
    dot11_ie_write_he_cap, dot11_ie_write_ht_op,     dot11_ie_write_vht_op,  dot11_ie_write_he_op,
    dot11_ie_write_edca,   dot11_ie_write_wmm_param,
};

// ---- refreshers ----

void dot11_ie_update_ds(const struct dot11_phy_mib *phy, uint8_t *ie)
{
    // Refreshers check ID and length before writing, so a call on some other element changes
    // nothing.
    if (ie[0] == WLAN_EID_DS_PARAMS && ie[1] >= 1)
        ie[2] = phy->dot11CurrentFrequency;
}

void dot11_ie_update_tim(const struct dot11_phy_mib *phy, uint8_t *ie)
{
    if (ie[0] == WLAN_EID_TIM && ie[1] >= 4)
        ie[3] = phy->dot11DTIMPeriod;
}

void dot11_ie_update_erp(const struct dot11_phy_mib *phy, uint8_t *ie)
{
    if (ie[0] == WLAN_EID_ERP_INFO && ie[1] >= 1)
        ie[2] = (uint8_t)get_bits(phy->phyState, 16, 3); // Non-ERP, protection, Barker
}

void dot11_ie_update_ht_op(const struct dot11_phy_mib *phy, uint8_t *ie)
{
    if (ie[0] != WLAN_EID_HT_OPERATION || ie[1] != 22)
        return;
    unsigned primary = phy->dot11CurrentPrimaryChannel;
    unsigned secondary = phy->dot11CurrentSecondaryChannel;
    unsigned offset = 0;
    // The offset is 1 when the secondary channel lies above the primary and 3 when it lies below.
    // Primary 36 with secondary 40 gives 1, 40 with 36 gives 3, and a secondary of 0 means none.
    // Any other spacing also leaves the offset 0.
    if (secondary != 0 && secondary == primary + 4)
        offset = 1;
    else if (secondary != 0 && secondary + 4 == primary)
        offset = 3;
    uint32_t s = phy->phyState;
    // Writes stop at byte 7, so the basic MCS set from dot11_ie_write_ht_op is kept.
    ie[2] = (uint8_t)primary;
    ie[3] = (uint8_t)(offset | ((s & DOT11_PHY_FORTY_MHZ_ACTIVATED) ? 1u << 2 : 0) |
                      ((s & PHY_RIFS) ? 1u << 3 : 0));
    unsigned op2 = get_bits(s, 8, 2) | ((s & PHY_NON_GF) ? 1u << 2 : 0) |
                   ((s & PHY_OBSS_NON_HT) ? 1u << 4 : 0);
    store_le16(ie + 4, (uint16_t)op2);
    unsigned op3 = ((s & PHY_DUAL_CTS) ? 1u << 7 : 0) | ((s & PHY_LSIG_TXOP_FULL) ? 1u << 9 : 0) |
                   ((s & PHY_PCO_ACTIVE) ? 1u << 10 : 0);
    store_le16(ie + 6, (uint16_t)op3);
}

void dot11_ie_update_vht_op(const struct dot11_phy_mib *phy, uint8_t *ie)
{
    if (ie[0] != WLAN_EID_VHT_OPERATION || ie[1] < 3)
        return;
    // The record counts 20, 40, 80, 160, 80+80 MHz from 0; the element starts
    // with "20 or 40 MHz".
    unsigned width = get_bits(phy->phyState, DOT11_PHY_CHANNEL_WIDTH_SHIFT, 3);
    // Record values 0 and 1 both become 0, 2 (80 MHz) becomes 1, 3 (160 MHz) becomes 2 and 4
    // (80+80 MHz) becomes 3.
    ie[2] = (uint8_t)(width == 0 ? 0 : width - 1);
    ie[3] = phy->dot11CurrentChannelCenterFrequencyIndex0;
    ie[4] = phy->dot11CurrentChannelCenterFrequencyIndex1;
}

// HE Operation takes nothing from the PHY record, so the element stays as its writer left it.
void dot11_ie_update_he_op(const struct dot11_phy_mib *, uint8_t *) {}

// ---- Capability Information and Channel Switch Announcement ----

uint16_t dot11_capab_from_lmac_mib(const struct dot11_lmac_mib *lmac)
{
    uint32_t m = lmac->macOptions;
    unsigned d = lmac->domainOptions;
    // Bits 1 to 4 and 7 are not set from the record, which leaves Privacy (bit 4) clear. Bit 10,
    // Short Slot Time, is the configured option here; dot11_capab_short_slot replaces it with the
    // current PHY state.
    unsigned c = 1u /* ESS */ | get_bits(m, 24) << 5 | get_bits(m, 25) << 6 | get_bits(d, 3) << 8 |
                 get_bits(m, 17) << 9 | get_bits(m, 28) << 10 | get_bits(m, 21) << 11 |
                 get_bits(d, 5) << 12 | get_bits(m, 27) << 13 | get_bits(m, 19) << 14 |
                 get_bits(m, 20) << 15;
    return (uint16_t)c;
}

uint16_t dot11_capab_short_slot(uint16_t capab, const struct dot11_phy_mib *phy)
{
    constexpr uint16_t short_slot = 1u << 10;
    // The other bits pass through. With short slot off, 0x0401 becomes 0x0001.
    return (phy->phyState & PHY_SHORT_SLOT) ? (uint16_t)(capab | short_slot)
                                            : (uint16_t)(capab & ~short_slot);
}

int dot11_ie_write_csa(const struct dot11_phy_mib *phy, const struct dot11_csa_request *request,
                       uint8_t *out, size_t len)
{
    if (!(request->flags & DOT11_CSA_PENDING))
        return 0;
    // The payload is switch mode 0, the channel and the count. The channel is read from the PHY
    // record, while the request supplies only the pending flag and the count.
    const uint8_t e[] = {WLAN_EID_CHANNEL_SWITCH, 3, 0, phy->dot11CurrentFrequency, request->count};
    return emit_whole(e, sizeof e, out, len);
}
