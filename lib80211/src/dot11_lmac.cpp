// The low-level MAC's BSS: element classes, the beacon template, the element
// writers in template order, overheads and counters.
#include "lib80211/dot11_lmac.h"

#include <algorithm>
#include <cstring>

#include "dot11_lmac_priv.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib_tables.h"

using namespace dot11_lmac_priv;

namespace
{

// Maps a plain element ID to its class and is evaluated at compile time to fill class_table.
// Extension and vendor elements are not decided here, because their class depends on bytes in the
// body; dot11_lmac_ie_class handles them first.
constexpr uint8_t class_by_id(unsigned id)
{
    switch (id) {
    case WLAN_EID_SSID:
        return DOT11_IEC_SSID;
    case WLAN_EID_SUPP_RATES:
        return DOT11_IEC_RATES;
    case WLAN_EID_DS_PARAMS:
        return DOT11_IEC_DS;
    case WLAN_EID_TIM:
        return DOT11_IEC_TIM;
    case WLAN_EID_COUNTRY:
        return DOT11_IEC_COUNTRY;
    case WLAN_EID_EDCA_PARAMS:
        return DOT11_IEC_EDCA;
    case WLAN_EID_ERP_INFO:
        return DOT11_IEC_ERP;
    case WLAN_EID_EXT_SUPP_RATES:
        return DOT11_IEC_EXT_RATES;
    case WLAN_EID_RSN:
        return DOT11_IEC_RSN;
    case WLAN_EID_HT_CAP:
        return DOT11_IEC_HT_CAP;
    case WLAN_EID_VHT_CAP:
        return DOT11_IEC_VHT_CAP;
    case 127:
        return DOT11_IEC_EXT_CAP;
    case WLAN_EID_QOS_CAP:
        return DOT11_IEC_QOS_CAP;
    case WLAN_EID_HT_OPERATION:
        return DOT11_IEC_HT_OP;
    case WLAN_EID_VHT_OPERATION:
        return DOT11_IEC_VHT_OP;
    case WLAN_EID_BSS_MAX_IDLE_PERIOD:
        return DOT11_IEC_BSS_MAX_IDLE;
    default:
        return DOT11_IEC_OTHER;
    }
}

// Lookup table over the whole range of an ID octet, so indexing with ie[0] needs no bounds check.
struct class_table {
    uint8_t c[256];
    constexpr class_table() : c()
    {
        // IDs from 193 up keep the zero from c(), which is the "other" class. A new case in
        // class_by_id with an ID of 193 or more needs this bound raised too.
        for (unsigned id = 0; id < 193; id++)
            c[id] = class_by_id(id);
    }
};
constexpr class_table classes;

// Walks an element list by the walk rule; returns the bytes left behind the
// last whole element.
template <typename F> size_t walk_ies(const uint8_t *ies, size_t len, F f)
{
    size_t rest = len;
    // Equivalent to ies[1] + 2 <= rest, so f sees only whole elements. With 5 bytes left, a length
    // of 3 is accepted and a length of 4 ends the walk with 5 returned.
    while (rest >= 2 && (size_t)ies[1] < rest - 1) {
        size_t size = (size_t)ies[1] + 2;
        f(ies);
        ies += size;
        rest -= size;
    }
    return rest;
}

} // namespace

// Returns the class used to index the ies array and the parser table, and as a bit number in
// dot11_lmac_owned_classes. The element must be whole, since the body is read as far as its length
// octet allows. Elements too short to tell apart fall into the "other" class.
unsigned dot11_lmac_ie_class(const uint8_t *ie)
{
    unsigned id = ie[0], len = ie[1];
    if (id == WLAN_EID_EXTENSION) {
        // Extension elements carry their real ID in the first body byte, ie[2].
        if (len < 3 || ie[2] >= 37)
            return DOT11_IEC_OTHER;
        if (ie[2] == WLAN_EID_EXT_HE_CAPABILITY)
            return DOT11_IEC_HE_CAP;
        if (ie[2] == WLAN_EID_EXT_HE_OPERATION)
            return DOT11_IEC_HE_OP;
        return DOT11_IEC_OTHER;
    }
    if (id == WLAN_EID_VENDOR_SPECIFIC) {
        if (len < 4)
            return DOT11_IEC_OTHER;
        // Reads the three OUI bytes and the type byte as one little-endian word, so a single
        // comparison covers both.
        uint32_t key = load_le32(ie + 2);
        if (key == DOT11_VENDOR_WPA)
            return DOT11_IEC_WPA;
        // WMM elements need two more bytes, a subtype in ie[6] and a version in ie[7]; the length
        // test guards both reads.
        if (key != DOT11_VENDOR_WMM || len < 6 || ie[7] != 1)
            return DOT11_IEC_OTHER;
        if (ie[6] == 1)
            return DOT11_IEC_WMM_PARAM;
        if (ie[6] == 0)
            return DOT11_IEC_WMM_INFO;
        return DOT11_IEC_OTHER;
    }
    return classes.c[id];
}

// Indexed by element class, so the order has to follow the DOT11_IEC_ values. A null entry means
// the class has no station parser. RSN and WPA share one parser, as do the two rates elements.
const dot11_lmac_sta_parser dot11_lmac_sta_parsers[DOT11_IE_CLASSES] = {
    nullptr,                      // other
    nullptr,                      // SSID
    dot11_ie_parse_rates_lsta,    // Supported Rates
    nullptr,                      // DS Parameter Set
    nullptr,                      // TIM
    nullptr,                      // Country
    nullptr,                      // EDCA Parameter Set
    nullptr,                      // ERP
    dot11_ie_parse_rates_lsta,    // Extended Supported Rates
    dot11_lmac_parse_rsn_sta,     // RSN
    dot11_ie_parse_ht_cap_lsta,   // HT Capabilities
    dot11_ie_parse_vht_cap_lsta,  // VHT Capabilities
    dot11_ie_parse_he_cap_lsta,   // HE Capabilities
    nullptr,                      // Extended Capabilities
    dot11_ie_parse_qos_cap_lsta,  // QoS Capability
    nullptr,                      // HT Operation
    nullptr,                      // VHT Operation
    nullptr,                      // HE Operation
    nullptr,                      // BSS Max Idle Period
    dot11_lmac_parse_rsn_sta,     // WPA
    nullptr,                      // WMM Parameter
    dot11_ie_parse_wmm_info_lsta, // WMM Information
};

// ---- rates ----

const uint8_t dot11_legacy_rates[DOT11_LEGACY_RATES] = {2,  4,  11, 22, 12, 18,
                                                        24, 36, 48, 72, 96, 108};

// Turns a rate list into a bitmap whose bit i stands for dot11_legacy_rates[i]. The search starts
// at the last match, kept in *at, and wraps round, so a list in table order is found in few
// probes. *at must be below DOT11_LEGACY_RATES on entry. Duplicates set the same bit again, and
// unknown values are skipped without moving *at.
uint16_t dot11_lmac_priv::map_rates(const uint8_t *rates, size_t count, unsigned *at,
                                    bool basic_only)
{
    uint16_t bits = 0;
    for (size_t k = 0; k < count; k++) {
        uint8_t r = rates[k];
        if (basic_only && !(r & 0x80))
            continue;
        // For 0x8b the value is 11, which is entry 2 and gives bit 0x0004. A following 12 is then
        // found at entry 4 on the third probe.
        unsigned v = r & 0x7f;
        unsigned i = *at;
        for (unsigned probe = 0; probe < DOT11_LEGACY_RATES; probe++) {
            if (dot11_legacy_rates[i] == v) {
                bits |= (uint16_t)(1u << i);
                *at = i;
                break;
            }
            i = i + 1 == DOT11_LEGACY_RATES ? 0 : i + 1;
        }
    }
    return bits;
}

uint16_t dot11_rate_bitmap(const uint8_t *rates, size_t count, bool basic_only)
{
    unsigned at = 0;
    return map_rates(rates, count, &at, basic_only);
}

// ---- template ----

int dot11_lmac_write_ies(const struct dot11_lmac_mib *mib, uint8_t *out, size_t room)
{
    // Counts what the writers report, so it can exceed room; dot11_lmac_config_bss compares the
    // result with the tailroom.
    size_t total = 0;
    for (auto writer : dot11_lmac_ie_writers) {
        // Clamped so that, once the total passes room, later writers get zero space instead of a
        // wrapped size and a pointer past the buffer.
        size_t at = std::min(total, room);
        int n = writer(mib, out + at, room - at);
        if (n < 0)
            return -1;
        total += (size_t)n;
    }
    return (int)total;
}

uint16_t dot11_lmac_capability_info(const struct dot11_lmac_mib *mib)
{
    return dot11_capab_from_lmac_mib(mib);
}

// Updates the elements that follow the PHY state in place. No element is added, removed or moved,
// so the pointers in _impl.ies stay usable.
void dot11_lmac_refresh_ies(const struct dot11_phy_mib *phy, uint8_t *ies, size_t len)
{
    walk_ies(ies, len, [phy](const uint8_t *c) {
        uint8_t *ie = const_cast<uint8_t *>(c);
        switch (ie[0]) {
        case WLAN_EID_DS_PARAMS:
            dot11_ie_update_ds(phy, ie);
            break;
        case WLAN_EID_TIM:
            dot11_ie_update_tim(phy, ie);
            break;
        case WLAN_EID_ERP_INFO:
            dot11_ie_update_erp(phy, ie);
            break;
        case WLAN_EID_HT_OPERATION:
            dot11_ie_update_ht_op(phy, ie);
            break;
        case WLAN_EID_VHT_OPERATION:
            dot11_ie_update_vht_op(phy, ie);
            break;
        case WLAN_EID_EXTENSION:
            // An extension element may be empty, so its length is checked before the extended ID
            // is read.
            if (ie[1] >= 1 && ie[2] == WLAN_EID_EXT_HE_OPERATION)
                dot11_ie_update_he_op(phy, ie);
            break;
        }
    });
}

void dot11_lmac_purge_bss(struct dot11_lmac *bss)
{
    release(bss->_impl.beacon);
    // The entries point into the beacon's buffer and must not outlive it. With the SSID entry
    // null, dot11_lmac_get_template returns null.
    memset(bss->_impl.ies, 0, sizeof bss->_impl.ies);
}

// Copies mib and ops, so the caller's structures may go away, but keeps the pool by pointer. The
// copy has to precede dot11_lmac_config_bss, which writes the elements from bss->mib. On failure
// the BSS is purged and -1 returned.
int dot11_lmac_init(struct dot11_lmac *bss, const struct dot11_lmac_mib *mib,
                    const struct dot11_lmac_ops *ops, struct mempool *pool, const uint8_t *extra,
                    size_t extra_len)
{
    // Clears the private state first, so an early failure can purge it without meeting stale
    // pointers.
    memset(&bss->_impl, 0, sizeof bss->_impl);
    bss->mib = *mib;
    bss->ops = *ops;
    bss->pool = pool;
    bss->_impl.capability = dot11_capab_from_lmac_mib(mib);
    dot11_aid_init(bss->_impl.aids);

    struct packet *t = packet_alloc(pool, 0);
    bss->_impl.beacon = t;
    if (t == nullptr || dot11_make_beacon(t, mib->dot11StationID, 0, bss->_impl.capability,
                                          nullptr, 0) != 0) {
        LMAC_LOG(bss, LOG_DEBUG1, "Out of buffer space");
        dot11_lmac_purge_bss(bss);
        return -1;
    }
    if (dot11_lmac_config_bss(bss, extra, extra_len) < 0) {
        dot11_lmac_purge_bss(bss);
        return -1;
    }
    unsigned at = 0;
    for (unsigned c : {DOT11_IEC_RATES, DOT11_IEC_EXT_RATES}) {
        const uint8_t *ie = bss->_impl.ies[c];
        if (ie == nullptr)
            continue;
        // Each list starts its own search.
        at = 0;
        // The results are ORed together, because the rates may be split over the two elements.
        bss->_impl.rates |= map_rates(ie + 2, ie[1], &at, false);
        at = 0;
        bss->_impl.basic_rates |= map_rates(ie + 2, ie[1], &at, true);
    }
    return 0;
}

// Rebuilds the element part of the beacon behind its first 36 bytes: own elements first, then the
// accepted extras, then sorting, indexing and the capability field. It can be called again on a
// live BSS, as the old elements are cut off first. On failure the index is cleared and the
// template is left without elements.
int dot11_lmac_config_bss(struct dot11_lmac *bss, const uint8_t *extra, size_t extra_len)
{
    struct packet *t = bss->_impl.beacon;
    ASSERT(t != nullptr && t->length >= 36);
    packet_cut(t, 36);
    // Elements are written into the tailroom before the packet's length covers them; packet_append
    // claims them at the end.
    uint8_t *list = t->data + 36;
    size_t room = packet_tailroom(t);

    int n = dot11_lmac_write_ies(&bss->mib, list, room);
    // Reserves space for the whole extra list up front, so the copy loop needs no check of its own
    // even when nothing is discarded.
    if (n < 0 || room < (size_t)n + extra_len) {
        LMAC_LOG(bss, LOG_DEBUG1, "Out of buffer space");
        memset(bss->_impl.ies, 0, sizeof bss->_impl.ies);
        return -1;
    }
    size_t len = (size_t)n;
    size_t left = 0;
    if (extra != nullptr)
        left = walk_ies(extra, extra_len, [&](const uint8_t *ie) {
            // Classes written by the MAC itself win over a supplied copy, which keeps a second
            // instance out of the beacon.
            if (dot11_lmac_owned_classes & (1u << dot11_lmac_ie_class(ie))) {
                if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1)) {
                    char text[256];
                    dot11_ie_format(ie, text, sizeof text);
                    LMAC_LOG(bss, LOG_DEBUG1, "Discarding extra IE %s owned by low-level MAC",
                             text);
                }
                return;
            }
            memcpy(list + len, ie, dot11_ie_size(ie));
            len += dot11_ie_size(ie);
        });
    if (left != 0)
        LMAC_LOG(bss, LOG_DEBUG1, "Excess data %zu bytes after extra IEs", left);

    dot11_ie_sort(list, (int)len);
    // Sorting moves elements, so the index can be built only afterwards. When several elements
    // share a class, the last one in sorted order is kept.
    memset(bss->_impl.ies, 0, sizeof bss->_impl.ies);
    walk_ies(list, len, [bss](const uint8_t *ie) { bss->_impl.ies[dot11_lmac_ie_class(ie)] = ie; });

    struct dot11_auth_config config = {};
    if (bss->_impl.ies[DOT11_IEC_RSN] != nullptr)
        dot11_ie_parse_rsn(bss->_impl.ies[DOT11_IEC_RSN], &config);
    if (bss->_impl.ies[DOT11_IEC_WPA] != nullptr)
        dot11_ie_parse_wpa(bss->_impl.ies[DOT11_IEC_WPA], &config);
    // The Privacy capability bit and the group cipher come from the RSN or WPA element that really
    // ended up in the beacon, including one supplied as an extra.
    if (config.authOptions & DOT11_AUTH_RSNA_ACTIVATED) {
        bss->_impl.capability |= 0x0010;
        bss->mib.bssOptions |= DOT11_BSS_PRIVACY;
        bss->mib.dot11RSNAGroupCipherSelected = config.dot11RSNAConfigGroupCipher;
    } else {
        bss->_impl.capability &= (uint16_t)~0x0010;
    }
    store_le16(t->data + 34, bss->_impl.capability);
    uint8_t *tail = packet_append(t, len);
    // Holds only if nothing was appended since the cut, so that the claimed bytes are the ones
    // written above.
    ASSERT(tail == list);
    return 0;
}

struct packet *dot11_lmac_get_template(struct dot11_lmac *bss)
{
    return bss->_impl.ies[DOT11_IEC_SSID] != nullptr ? bss->_impl.beacon : nullptr;
}

// Stores the PHY's beacon period and slot setting even when there is no template, then patches
// both fixed fields, at offsets 32 and 34, and the elements behind them.
void dot11_lmac_update_template(struct dot11_lmac *bss, const struct dot11_phy_mib *phy)
{
    struct packet *t = bss->_impl.beacon;
    bss->_impl.capability = dot11_capab_short_slot(bss->_impl.capability, phy);
    bss->_impl.beacon_interval = phy->dot11BeaconPeriod;
    if (t == nullptr)
        return;
    store_le16(t->data + 32, bss->_impl.beacon_interval);
    store_le16(t->data + 34, bss->_impl.capability);
    dot11_lmac_refresh_ies(phy, t->data + 36, t->length - 36u);
}

// ---- overheads and counters ----

unsigned dot11_lmac_sta_overhead(const struct dot11_lsta_mib *lsta)
{
    // Bits 9 and 10 are the QoS and WMM flags; either one selects the larger base.
    unsigned n = (lsta->staOptions & (3u << 9)) ? 20 : 18;
    if (lsta->staOptions & (1u << 1)) {
        // A group address is protected with the group cipher, any other with the pairwise one.
        // With CCMP a QoS station comes to 20 + 16 = 36, and a station without QoS under another
        // suite to 18 + 20 = 38.
        uint32_t suite = is_group(lsta->dot11StationID) ? lsta->dot11RSNAGroupCipherSelected
                                                        : lsta->dot11RSNAPairwiseCipherSelected;
        n += suite == DOT11_SUITE_CCMP || suite == DOT11_SUITE_WPA_CCMP ? 16 : 20;
    }
    return n;
}

unsigned dot11_lmac_group_overhead(const struct dot11_lmac_mib *mib)
{
    // Reuses the station calculation through a blank record. The group bit in the address selects
    // the group cipher, and no QoS flag is set, so the base is 18; with privacy and CCMP the
    // result is 34.
    struct dot11_lsta_mib group = {};
    group.dot11StationID[0] = 0x01;
    if (mib->bssOptions & DOT11_BSS_PRIVACY)
        group.staOptions |= 1u << 1;
    group.dot11RSNAGroupCipherSelected = mib->dot11RSNAGroupCipherSelected;
    return dot11_lmac_sta_overhead(&group);
}

// Takes increments, not totals: the counts in d are added to both the station and its BSS, so
// passing the same d twice counts it twice. The timestamps, signal level and rates are current
// values and go to the station only.
void dot11_lmac_add_sta_counters(struct dot11_lsta *sta, const struct dot11Counters *d)
{
    auto add = [d](auto *m) {
        m->dot11ReceivedFragmentCount += d->dot11ReceivedFragmentCount;
        m->dot11TransmittedFragmentCount += d->dot11TransmittedFragmentCount;
        m->dot11ReceivedFragmentOctets += d->dot11ReceivedFragmentOctets;
        m->dot11TransmittedFragmentOctets += d->dot11TransmittedFragmentOctets;
        m->dot11FailedCount += d->dot11FailedCount;
        m->dot11RetryCount += d->dot11RetryCount;
    };
    add(&sta->mib);
    add(&sta->bss->mib);
    // The signed difference keeps the order right across a wrap of the 32-bit clock: 0x00000010
    // against 0xfffffff0 gives +32 and counts as newer. Older or equal stamps are ignored.
    if ((int32_t)(d->dot11ReceiveTimeStamp - sta->mib.dot11ReceiveTimeStamp) > 0)
        sta->mib.dot11ReceiveTimeStamp = d->dot11ReceiveTimeStamp;
    if ((int32_t)(d->dot11TransmitTimeStamp - sta->mib.dot11TransmitTimeStamp) > 0)
        sta->mib.dot11TransmitTimeStamp = d->dot11TransmitTimeStamp;
    sta->mib.dot11ReceiveSignalLevel = d->dot11ReceiveSignalLevel;
    sta->mib.dot11ReceiveDataRate = d->dot11ReceiveDataRate;
    sta->mib.dot11TransmitDataRate = d->dot11TransmitDataRate;
    sta->mib.dot11EstimatedThroughput = d->dot11EstimatedThroughput;
}

// ---- entry points ----

int dot11_lmac_receive(struct dot11_lsta *sta, struct packet *frame)
{
    // Flags left on the packet by earlier handling would be taken for marks of this pass, so they
    // are cleared before the chain starts.
    lmac_flags(frame) = 0;
    return rx_chain(sta, frame, true);
}

int dot11_lmac_send(struct dot11_lsta *sta, struct packet *frame)
{
    // Cleared for the same reason as on receive, since a packet may reach this point after other
    // use.
    lmac_flags(frame) = 0;
    return tx_chain(sta, frame, true);
}
