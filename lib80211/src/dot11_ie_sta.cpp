// A station's rates, QoS Info, BSS Max Idle Period and Capability
// Information, between its association request elements and its record.
#include <cstring>

#include "dot11_ie_priv.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"

using namespace dot11_ie_priv;

namespace
{

// staOptions bits.
constexpr uint32_t STA_HT_REQUIRED = 1u << 2, STA_VHT_REQUIRED = 1u << 3;
// Neither flag is sent as such: dot11_ie_parse_rates_lsta derives both from the rate values it
// stores.
constexpr uint32_t STA_HR = 1u << 4, STA_OFDM = 1u << 5;
// Each of these bits gates its writer below, which returns 0 when the bit is clear. Bit 9 is also
// the target of capability bit 9 in capab_sta_bits, so dot11_capab_to_lsta_mib overwrites what the
// QoS Capability parser left there.
constexpr uint32_t STA_QOS = 1u << 9, STA_WMM = 1u << 10;

// vhtQosOptions: the QoS Info subfields (23-29) and Q-Ack (30).
constexpr unsigned QOS_UAPSD_SHIFT = 23, QOS_MAX_SP_SHIFT = 27, QOS_MORE_DATA_ACK = 29,
                   QOS_QACK = 30;

// Sits right behind the element ID and length, which puts the QoS Info octet at offset 2 + 6 = 8.
constexpr uint8_t wmm_info_header[6] = {0x00, 0x50, 0xf2, 2, 0, 1};

void store_qos_info(struct dot11_lsta_mib *lsta, uint8_t q)
{
    // Only the QoS Info bits change: the beamformee and measurement bits share
    // the word.
    set_bits(lsta->vhtQosOptions, QOS_UAPSD_SHIFT, 4, get_bits(q, 0, 4));
    // The word does not keep the octet's order: Q-Ack is bit 4 of the octet but bit 30 of the
    // word. For q = 0xb5 the stored values are U-APSD 5, Q-Ack 1, Max SP 1 and More Data Ack 1.
    set_bits(lsta->vhtQosOptions, QOS_QACK, 1, get_bits(q, 4));
    set_bits(lsta->vhtQosOptions, QOS_MAX_SP_SHIFT, 2, get_bits(q, 5, 2));
    set_bits(lsta->vhtQosOptions, QOS_MORE_DATA_ACK, 1, get_bits(q, 7));
}

} // namespace

// Appends to the rate set, so the two rates elements of one station add up in a single array.
// rateCount is not reset here and must be cleared before the first call. On failure, rates and
// flags stored so far stay in the record.
int dot11_ie_parse_rates_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta)
{
    if (ie[0] != WLAN_EID_SUPP_RATES && ie[0] != WLAN_EID_EXT_SUPP_RATES)
        return -1;
    for (unsigned i = 0; i < ie[1]; i++) {
        uint8_t r = ie[2 + i];
        // The top bit marks a basic rate. It is masked for the comparisons only; the stored octet
        // keeps it, so 0x8b is matched as 11 and stored as 0x8b.
        unsigned v = r & 0x7f;
        // 127 and 126 are membership selectors rather than rates, so they set a flag and use up no
        // slot.
        if (v == 127) {
            lsta->staOptions |= STA_HT_REQUIRED;
            continue;
        }
        if (v == 126) {
            lsta->staOptions |= STA_VHT_REQUIRED;
            continue;
        }
        // Twelve slots: a longer list fails the association rather than
        // wrapping the count.
        if (lsta->rateCount >= sizeof lsta->dot11OperationalRateSet)
            return -1;
        lsta->dot11OperationalRateSet[lsta->rateCount++] = r;
        // Units are 500 kb/s, so 11 is 5.5 Mb/s and 108 is 54 Mb/s. Rates such as 2 and 4 are
        // stored without setting either flag.
        switch (v) {
        case 11:
        case 22:
            lsta->staOptions |= STA_HR;
            break;
        case 12:
        case 18:
        case 24:
        case 36:
        case 48:
        case 72:
        case 96:
        case 108:
            lsta->staOptions |= STA_OFDM;
            break;
        }
    }
    return 0;
}

int dot11_ie_parse_qos_cap_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta)
{
    if (ie[0] != WLAN_EID_QOS_CAP || ie[1] != 1)
        return -1;
    lsta->staOptions |= STA_QOS;
    store_qos_info(lsta, ie[2]);
    return 0;
}

int dot11_ie_parse_wmm_info_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta)
{
    // The length test comes first so that memcmp and the read of ie[8] stay inside the element.
    if (ie[0] != WLAN_EID_VENDOR_SPECIFIC || ie[1] != 7 ||
        memcmp(ie + 2, wmm_info_header, sizeof wmm_info_header) != 0)
        return -1;
    lsta->staOptions |= STA_WMM;
    store_qos_info(lsta, ie[8]);
    return 0;
}

int dot11_ie_parse_bss_max_idle_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta)
{
    if (ie[0] != WLAN_EID_BSS_MAX_IDLE_PERIOD || ie[1] != 3)
        return -1;
    uint16_t period = load_le16(ie + 2);
    // Zero in the record means "no element" to dot11_ie_write_bss_max_idle_lsta, so a received
    // zero is refused and the old period kept.
    if (period == 0)
        return -1;
    lsta->dot11BssMaxIdlePeriod = period;
    return 0;
}

// Inverse of store_qos_info: gathers the four scattered fields back into the octet, so a stored
// 0xb5 comes back as 0xb5.
uint8_t dot11_qos_info_from_lsta(const struct dot11_lsta_mib *lsta)
{
    uint32_t o = lsta->vhtQosOptions;
    return (uint8_t)(get_bits(o, QOS_UAPSD_SHIFT, 4) | get_bits(o, QOS_QACK) << 4 |
                     get_bits(o, QOS_MAX_SP_SHIFT, 2) << 5 | get_bits(o, QOS_MORE_DATA_ACK) << 7);
}

int dot11_ie_write_qos_cap_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len)
{
    if (!(lsta->staOptions & STA_QOS))
        return 0;
    const uint8_t e[] = {WLAN_EID_QOS_CAP, 1, dot11_qos_info_from_lsta(lsta)};
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_wmm_info_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len)
{
    if (!(lsta->staOptions & STA_WMM))
        return 0;
    uint8_t e[9] = {WLAN_EID_VENDOR_SPECIFIC, 7};
    memcpy(e + 2, wmm_info_header, sizeof wmm_info_header);
    e[8] = dot11_qos_info_from_lsta(lsta);
    return emit_whole(e, sizeof e, out, len);
}

int dot11_ie_write_bss_max_idle_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len)
{
    if (lsta->dot11BssMaxIdlePeriod == 0)
        return 0;
    uint8_t e[5] = {WLAN_EID_BSS_MAX_IDLE_PERIOD, 3};
    store_le16(e + 2, lsta->dot11BssMaxIdlePeriod);
    return emit_whole(e, sizeof e, out, len);
}

// Capability Information bit -> staOptions bit, for the bits stored one to one.
static constexpr struct {
    uint8_t capab, sta;
} capab_sta_bits[] = {{5, 11}, {6, 12}, {9, 9}, {10, 13}, {11, 14}, {13, 16}, {14, 17}, {15, 18}};

// Spectrum Management (8) and Radio Measurement (12) live in vhtQosOptions.
constexpr unsigned VQ_SPECTRUM_IMPL = 19, VQ_SPECTRUM_REQ = 20, VQ_RM_IMPL = 21, VQ_RM_ACT = 22;

uint16_t dot11_capab_from_lsta_mib(const struct dot11_lsta_mib *lsta)
{
    unsigned c = 0;
    // Capability bits missing from the table and from the two lines below stay 0. As an example,
    // staOptions bit 11 becomes capability bit 5, 0x0020.
    for (const auto &b : capab_sta_bits)
        c |= get_bits(lsta->staOptions, b.sta) << b.capab;
    c |= get_bits(lsta->vhtQosOptions, VQ_SPECTRUM_REQ) << 8;
    c |= get_bits(lsta->vhtQosOptions, VQ_RM_ACT) << 12;
    return (uint16_t)c;
}

void dot11_capab_to_lsta_mib(uint16_t capab, struct dot11_lsta_mib *lsta)
{
    // Clears as well as sets, so the record follows the latest capability field and keeps no bits
    // from an earlier one.
    for (const auto &b : capab_sta_bits)
        set_bit(lsta->staOptions, b.sta, get_bits(capab, b.capab));
    bool spectrum = get_bits(capab, 8), rm = get_bits(capab, 12);
    // One received bit fills both the IMPL and the REQ or ACT bit; dot11_capab_from_lsta_mib reads
    // back only the latter.
    set_bit(lsta->vhtQosOptions, VQ_SPECTRUM_IMPL, spectrum);
    set_bit(lsta->vhtQosOptions, VQ_SPECTRUM_REQ, spectrum);
    set_bit(lsta->vhtQosOptions, VQ_RM_IMPL, rm);
    set_bit(lsta->vhtQosOptions, VQ_RM_ACT, rm);
}
