// Low-level MAC transmit chain: frames to a station, checked, completed with
// the radio's elements, matched to the requests they answer; association
// admission and capability negotiation.
#include <algorithm>
#include <cstring>

#include "dot11_ie_priv.h"
#include "dot11_lmac_priv.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"

using namespace dot11_lmac_priv;
using dot11_ie_priv::get_bits;
using dot11_ie_priv::set_bits;

namespace
{

// Status sent when a response that arrived as a success has to be turned into a refusal in
// txh_assoc_resp.
constexpr uint16_t STATUS_ASSOC_DENIED_UNSPEC = 17;
constexpr uint16_t REASON_PREV_AUTH_NOT_VALID = 2, REASON_DISASSOC_AP_BUSY = 5;
// The top two bits are set in the AID field on the air but not in dot11AssociateID: a stored AID
// of 5 goes out as 0xc005.
constexpr uint16_t AID_FLAGS = 0xc000;
constexpr uint16_t CAPAB_PRIVACY_NONE = 0;

// Bits of staOptions. OFDM through WMM fill bits 5 to 10 without a gap, in the same order as BSS
// macOptions bits 13 to 18, and admit() masks them as one six-bit group. Moving one of them breaks
// that mask.
constexpr uint32_t STA_PRIVACY = 1u << 1, STA_OFDM = 1u << 5, STA_ERP = 1u << 6, STA_HT = 1u << 7,
                   STA_VHT = 1u << 8, STA_QOS = 1u << 9, STA_WMM = 1u << 10;
constexpr uint32_t MAC_ERP = 1u << 14;
constexpr uint32_t VHTHE_HE = 1u << 13;
constexpr uint32_t STA_HE = 1u << 0; // heMacOptions

// The formatted frame is passed as the first argument after fmt, ahead of the caller's own, so the
// first conversion in fmt must be a %s. The text is built only when the level is enabled, which
// keeps the cost off the normal transmit path.
#define LOG_FRAME(bss, level, frame, fmt, ...)                                                     \
    do {                                                                                           \
        if (log_enabled__(LOG_MOD_DOT11, level)) {                                                 \
            char text_[256];                                                                       \
            dot11_frame_format((frame)->data, (frame)->length, text_, sizeof text_);               \
            LMAC_LOG(bss, level, fmt, text_, ##__VA_ARGS__);                                       \
        }                                                                                          \
    } while (0)

// ---- capability negotiation ----

enum sta_word : uint8_t { STA_OPTIONS, STA_HTVHT, STA_VHTQOS };
enum bss_word : uint8_t { BSS_OPTIONS, BSS_MAC, BSS_HTVHT, BSS_VHTHE };
// AND suits independent flag bits. MIN suits fields holding an ordered level, where ANDing two
// levels would give a wrong result.
enum rule_op : uint8_t { AND, MIN };

// One row limits the width bits at sshift in a station word by the width bits at bshift in a BSS
// word. The two positions are unrelated, so each row must name both.
struct rule {
    sta_word sw;
    uint8_t sshift, width;
    bss_word bw;
    uint8_t bshift;
    rule_op op;
};

// For example, the second row keeps bit 7 of the station's htVhtOptions only if bit 29 of the
// BSS's macOptions is set. The row of width 2 ANDs station bits 0-1 with macOptions bits 7-8.
constexpr rule ht_rules[] = {
    {STA_HTVHT, 6, 1, BSS_HTVHT, 6, AND},   {STA_HTVHT, 7, 1, BSS_MAC, 29, AND},
    {STA_HTVHT, 8, 1, BSS_HTVHT, 3, AND},   {STA_HTVHT, 9, 1, BSS_HTVHT, 4, AND},
    {STA_HTVHT, 10, 1, BSS_HTVHT, 5, AND},  {STA_HTVHT, 4, 1, BSS_OPTIONS, 8, AND},
    {STA_OPTIONS, 21, 1, BSS_OPTIONS, 9, AND}, {STA_OPTIONS, 30, 1, BSS_MAC, 6, AND},
    {STA_HTVHT, 5, 1, BSS_OPTIONS, 11, AND}, {STA_OPTIONS, 27, 1, BSS_MAC, 3, AND},
    {STA_HTVHT, 0, 2, BSS_MAC, 7, AND},     {STA_HTVHT, 2, 1, BSS_MAC, 9, AND},
    {STA_HTVHT, 3, 1, BSS_MAC, 10, AND},    {STA_HTVHT, 11, 1, BSS_HTVHT, 8, AND},
    {STA_HTVHT, 12, 1, BSS_HTVHT, 7, AND},
};

// The MIN rows are two-bit levels. In the first, a station value of 2 in bits 21-22 against a BSS
// value of 1 in bits 15-16 gives 1, while an AND would give 0.
constexpr rule vht_rules[] = {
    {STA_HTVHT, 21, 2, BSS_HTVHT, 15, MIN},  {STA_HTVHT, 28, 2, BSS_HTVHT, 22, MIN},
    {STA_VHTQOS, 0, 1, BSS_HTVHT, 26, AND},  {STA_VHTQOS, 3, 2, BSS_HTVHT, 29, MIN},
    {STA_HTVHT, 30, 1, BSS_HTVHT, 24, AND},  {STA_HTVHT, 31, 1, BSS_HTVHT, 25, AND},
    {STA_HTVHT, 26, 1, BSS_HTVHT, 20, AND},  {STA_VHTQOS, 7, 1, BSS_VHTHE, 2, AND},
    {STA_VHTQOS, 8, 1, BSS_VHTHE, 1, AND},   {STA_VHTQOS, 9, 1, BSS_VHTHE, 4, AND},
    {STA_VHTQOS, 10, 1, BSS_VHTHE, 3, AND},  {STA_VHTQOS, 1, 1, BSS_HTVHT, 28, AND},
    {STA_VHTQOS, 2, 1, BSS_HTVHT, 27, AND},  {STA_VHTQOS, 6, 1, BSS_HTVHT, 31, AND},
    {STA_VHTQOS, 5, 1, BSS_VHTHE, 0, AND},
};

// Rewrites the station's words in place, row by row. Both operations can only lower a field or
// leave it alone, so running the same table twice changes nothing more, and a capability the
// station did not announce cannot appear.
template <size_t N>
void negotiate(struct dot11_lsta_mib *sta, const struct dot11_lmac_mib *bss, const rule (&rules)[N])
{
    for (const rule &r : rules) {
        uint32_t *sw = r.sw == STA_OPTIONS ? &sta->staOptions
                       : r.sw == STA_HTVHT ? &sta->htVhtOptions
                                           : &sta->vhtQosOptions;
        uint32_t bw = r.bw == BSS_OPTIONS ? bss->bssOptions
                      : r.bw == BSS_MAC   ? bss->macOptions
                      : r.bw == BSS_HTVHT ? bss->htVhtOptions
                                          : bss->vhtHeOptions;
        unsigned s = get_bits(*sw, r.sshift, r.width), b = get_bits(bw, r.bshift, r.width);
        set_bits(*sw, r.sshift, r.width, r.op == AND ? (s & b) : std::min(s, b));
    }
}

// The BSS's element of a class, or the station's own for BSS Max Idle Period.
const uint8_t *augment_element(struct dot11_lsta *sta, unsigned c, uint8_t *own)
{
    struct dot11_lmac *bss = sta->bss;
    if (c == DOT11_IEC_SSID) {
        // Without a configured BSS SSID no SSID element is added, even if the station has one of
        // its own stored.
        if (bss->_impl.ies[DOT11_IEC_SSID] == nullptr)
            return nullptr;
        // A stored station SSID of non-zero length wins over the BSS's element.
        return sta->_impl.ssid_ie[1] != 0 ? sta->_impl.ssid_ie : bss->_impl.ies[DOT11_IEC_SSID];
    }
    // With bit 1 of domainOptions set, the element is written from the station's own values into
    // the caller's buffer, so that buffer must outlive the use of the returned pointer. If writing
    // fails or needs more than 5 bytes, the BSS's stored element is used instead.
    if (c == DOT11_IEC_BSS_MAX_IDLE && (bss->mib.domainOptions & (1u << 1))) {
        int n = dot11_ie_write_bss_max_idle_lsta(&sta->mib, own, 5);
        if (n > 0 && n <= 5)
            return own;
    }
    return bss->_impl.ies[c];
}

// Looks up an element behind the fixed fields, whose length depends on the frame's subtype. A
// frame shorter than its fixed part gives null, the same result as a missing element.
const uint8_t *find_in(const struct packet *frame, unsigned id, uint32_t key)
{
    unsigned fixed = ieee80211_mgmt_fixed_len(fc_of(frame));
    if (frame->length < fixed)
        return nullptr;
    return ieee80211_find_ie(frame->data + fixed, frame->length - (int)fixed, id, key);
}

// HT: the Rx MCS bitmasks intersected on a copy of the station's element, so
// that the cached request still matches the station's retransmissions.
void admit_ht(struct dot11_lsta *sta, const struct packet *req)
{
    struct dot11_lmac *bss = sta->bss;
    const uint8_t *mine = bss->_impl.ies[DOT11_IEC_HT_CAP];
    const uint8_t *theirs = find_in(req, WLAN_EID_HT_CAP, 0);
    uint8_t ht[2 + 255];
    bool keep = false;
    // A length of 13 guarantees bytes up to index 14, the last one the loop below touches in
    // either element.
    if (mine != nullptr && theirs != nullptr && mine[1] >= 13 && theirs[1] >= 13) {
        memcpy(ht, theirs, dot11_ie_size(theirs));
        // Bytes 5 to 14 hold the Rx MCS bitmask, after the two header bytes, two of capability
        // info and one of A-MPDU parameters. A station byte of 0xff against 0x0f of ours becomes
        // 0x0f; one surviving bit anywhere is enough to keep HT.
        for (unsigned i = 5; i < 15; i++) {
            ht[i] &= mine[i];
            keep = keep || ht[i] != 0;
        }
    }
    memset(sta->mib.dot11HTOperationalMCSSet, 0, sizeof sta->mib.dot11HTOperationalMCSSet);
    // ht is filled only when both elements passed the length test, and keep being true implies
    // that, so the parser does not see an uninitialised buffer. Failure drops the station to
    // non-HT operation; it does not refuse the association.
    if (keep && dot11_ie_parse_ht_cap_lsta(ht, &sta->mib) == 0)
        sta->mib.staOptions |= STA_HT;
    else
        sta->mib.staOptions &= ~STA_HT;
    negotiate(&sta->mib, &bss->mib, ht_rules);
}

void admit_vht(struct dot11_lsta *sta, const struct packet *req)
{
    struct dot11_lmac *bss = sta->bss;
    const uint8_t *mine = bss->_impl.ies[DOT11_IEC_VHT_CAP];
    const uint8_t *theirs = find_in(req, WLAN_EID_VHT_CAP, 0);
    // Our Tx map at byte 10 is matched with the station's Rx map at byte 6, since this is the
    // direction we send in. 0xffff means that no spatial stream has a common MCS. The intersection
    // only decides whether VHT stays; the station's element is then parsed unmodified, unlike in
    // the HT case.
    bool keep = mine != nullptr && theirs != nullptr && mine[1] >= 10 && theirs[1] >= 6 &&
                ieee80211_mcs_map_intersect(load_le16(mine + 10), load_le16(theirs + 6)) != 0xffff;
    memset(sta->mib.dot11VHTRxVHTMCSMap, 0, sizeof sta->mib.dot11VHTRxVHTMCSMap);
    memset(sta->mib.dot11VHTTxVHTMCSMap, 0, sizeof sta->mib.dot11VHTTxVHTMCSMap);
    if (keep && dot11_ie_parse_vht_cap_lsta(theirs, &sta->mib) == 0)
        sta->mib.staOptions |= STA_VHT;
    else
        sta->mib.staOptions &= ~STA_VHT;
    negotiate(&sta->mib, &bss->mib, vht_rules);
}

void admit_he(struct dot11_lsta *sta, const struct packet *req)
{
    struct dot11_lmac *bss = sta->bss;
    const uint8_t *mine = bss->_impl.ies[DOT11_IEC_HE_CAP];
    const uint8_t *theirs = find_in(req, WLAN_EID_EXTENSION, WLAN_EID_EXT_HE_CAPABILITY);
    uint16_t result = 0xffff;
    // Maps lying beyond either element count as "not supported".
    auto pair = [&](unsigned rx, unsigned tx) -> uint16_t {
        // Element size is length plus 2, and a map needs two bytes from its offset. The station's
        // map at 20 therefore needs a length of at least 20, and the one at 24 a length of at
        // least 24.
        if ((size_t)theirs[1] + 2 < rx + 2 || (size_t)mine[1] + 2 < tx + 2)
            return 0xffff;
        return ieee80211_mcs_map_intersect(load_le16(theirs + rx), load_le16(mine + tx));
    };
    if (mine != nullptr && theirs != nullptr) {
        // The offsets pair the station's Rx map with our Tx map for each channel width. The first
        // pair is always compared, the other two only if the station's option bits 19 and 20 are
        // set.
        result = pair(20, 22);
        if (sta->mib.heMacPhyOptions & (1u << 19))
            result &= pair(24, 26);
        if (sta->mib.heMacPhyOptions & (1u << 20))
            result &= pair(28, 30);
    }
    memset(sta->mib.heMCSMaps, 0, sizeof sta->mib.heMCSMaps);
    // result starts at 0xffff and changes only when both elements exist, so theirs is not null
    // once this test passes.
    if (result != 0xffff && dot11_ie_parse_he_cap_lsta(theirs, &sta->mib) == 0)
        sta->mib.heMacOptions |= STA_HE;
    else
        sta->mib.heMacOptions &= ~STA_HE;
    // The bit order is crossed between the two words: BSS bit 17 governs station bit 7, and BSS
    // bit 18 governs station bit 6.
    if (!(bss->mib.hePhyOptions2 & (1u << 17)))
        sta->mib.heBeamformingOptions &= ~(1u << 7);
    if (!(bss->mib.hePhyOptions2 & (1u << 18)))
        sta->mib.heBeamformingOptions &= ~(1u << 6);
}

// Admission of a station on its first successful (Re)Association Response.
bool admit(struct dot11_lsta *sta, const struct packet *req)
{
    struct dot11_lmac *bss = sta->bss;
    struct dot11_lsta_mib *m = &sta->mib;
    // The AID is only looked up here and claimed at the very end, so a refusal further down leaves
    // the bitmap as it was.
    int aid = dot11_aid_find(bss->_impl.aids);
    if (aid < 0)
        return false;
    m->dot11AssociateID = (uint16_t)aid;
    m->dot11ListenInterval = load_le16(req->data + 26);
    dot11_capab_to_lsta_mib(load_le16(req->data + 24), m);

    unsigned fixed = ieee80211_mgmt_fixed_len(fc_of(req));
    const uint8_t *ie = req->data + fixed;
    size_t rest = req->length - fixed;
    // Equivalent to ie[1] + 2 <= rest, written so that nothing can wrap. With 5 bytes left, a
    // length of 3 fits (3 < 4) and a length of 4 ends the walk.
    while (rest >= 2 && (size_t)ie[1] < rest - 1) {
        // Elements of a class without a parser are skipped, while a negative parser result refuses
        // the station. The STA_HT, STA_VHT and STA_HE tests further down depend on what this pass
        // leaves in the MIB.
        dot11_lmac_sta_parser parse = dot11_lmac_sta_parsers[dot11_lmac_ie_class(ie)];
        if (parse != nullptr && parse(ie, m) < 0)
            return false;
        rest -= (size_t)ie[1] + 2;
        ie += (size_t)ie[1] + 2;
    }

    if ((m->staOptions & STA_OFDM) && (bss->mib.macOptions & MAC_ERP))
        m->staOptions |= STA_ERP;
    else
        m->staOptions &= ~STA_ERP;

    if (m->rateCount != 0) {
        // The count is clamped to the array before it is used to read from it.
        unsigned count = std::min<unsigned>(m->rateCount, sizeof m->dot11OperationalRateSet);
        // The rate set becomes the intersection with the BSS's rates, rewritten in table order
        // over the old array, which is possible because the bitmap is taken first. Four station
        // rates of which two are shared give rateCount 2 and zeroes behind them. An empty
        // intersection gives 0 and does not refuse the station.
        uint16_t common = dot11_rate_bitmap(m->dot11OperationalRateSet, count, false) &
                          bss->_impl.rates;
        unsigned n = 0;
        for (unsigned i = 0; i < DOT11_LEGACY_RATES && n < count; i++)
            if (common & (1u << i))
                m->dot11OperationalRateSet[n++] = dot11_legacy_rates[i];
        memset(m->dot11OperationalRateSet + n, 0, sizeof m->dot11OperationalRateSet - n);
        m->rateCount = (uint8_t)n;
    }
    if (m->staOptions & STA_HT)
        admit_ht(sta, req);
    if (m->staOptions & STA_VHT)
        admit_vht(sta, req);
    if (m->heMacOptions & STA_HE)
        admit_he(sta, req);

    // Bits 5-10 of the station follow BSS bits 13-18.
    uint32_t allowed = ((bss->mib.macOptions >> 13) & 0x3f) << 5;
    // Runs after the admit_ht and admit_vht steps because they may set their bits again. With only
    // BSS bits 14 and 15 set, allowed is 0xc0: ERP and HT may stay, while OFDM, VHT, QoS and WMM
    // are cleared. Station bits outside 5-10 are untouched.
    m->staOptions &= ~(0x3fu << 5) | allowed;
    if (!(bss->mib.vhtHeOptions & VHTHE_HE))
        m->heMacOptions &= ~STA_HE;

    // The callback sees the fully negotiated MIB but runs before the AID is claimed, the station
    // counted or the associated flag set. A negative result can therefore refuse the station
    // without any of these being undone.
    if (bss->ops.associated(sta) < 0)
        return false;

    dot11_aid_set(bss->_impl.aids, (unsigned)aid);
    m->dot11AssociateID = (uint16_t)aid;
    m->dot11ReceiveTimeStamp = now_sec();
    m->dot11TransmitTimeStamp = now_sec();
    // tx_chain reads this count to drop group data while nobody is associated.
    bss->mib.dot11AssociatedStationCount++;
    sta->_impl.sta_flags |= DOT11_LSTA_ASSOCIATED;
    dot11_lmac_arm_liveness(sta, 0);
    dot11_lmac_arm_idle(sta, 0);
    uint32_t o = m->staOptions;
    LMAC_LOG(bss, LOG_DEBUG1, "STA " MAC_FMT "%s%s%s%s%s%s associated with AID %u",
             MAC_ARG(m->dot11StationID),
             (o & STA_ERP) ? " ERP" : (o & STA_OFDM) ? " OFDM" : "", (o & STA_HT) ? " HT" : "",
             (o & STA_VHT) ? " VHT" : "", (m->heMacOptions & STA_HE) ? " HE" : "",
             (o & STA_QOS) ? " QoS" : "", (o & STA_WMM) ? " WMM" : "", (unsigned)aid);
    return true;
}

void store_assoc_fail(struct dot11_lsta *sta, unsigned subtype, uint16_t status)
{
    // Subtype 3 is the Reassociation Response; everything else is counted as an association. The
    // status goes to both the station and the BSS, the latter keeping just the latest one.
    if (subtype == 3) {
        sta->mib.dot11ReassociateFailStatus = status;
        sta->bss->mib.dot11ReassociateFailStatus = status;
    } else {
        sta->mib.dot11AssociateFailStatus = status;
        sta->bss->mib.dot11AssociateFailStatus = status;
    }
}

int txh_assoc_resp(struct dot11_lsta *sta, struct packet *frame, bool generated)
{
    struct dot11_lmac *bss = sta->bss;
    // Only answers from the remote side are matched against the cached request. That step may also
    // swallow the frame, in which case nothing below runs.
    if (!generated && dot11_lmac_remote_assoc_resp(sta, frame) < 0)
        return -1;
    // Replaces whatever capability the frame carried, including the placeholder that
    // dot11_lmac_send_assoc_resp puts in.
    store_le16(frame->data + 24, bss->_impl.capability);
    uint16_t status = load_le16(frame->data + 26);
    if (status != 0) {
        store_assoc_fail(sta, 1, status);
        return 0;
    }
    struct packet *request = sta->_impl.cached_assoc[0];
    ASSERT(request != nullptr);
    bool ok = true;
    // Elements are added before admission, so running out of room is noticed before the station's
    // state changes. A station already associated skips admission and keeps its AID.
    if (dot11_lmac_augment_ies(sta, frame, DOT11_LMAC_ASSOC_RESP_CLASSES) < 0) {
        LMAC_LOG(bss, LOG_DEBUG1, "Out of buffer space");
        ok = false;
    } else if (!(sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED)) {
        // admit() writes into the MIB as it goes, so a refusal halfway would leave mixed values.
        // The copy puts back the state from before the attempt.
        struct dot11_lsta_mib saved = sta->mib;
        if (!admit(sta, request)) {
            LMAC_LOG(bss, LOG_DEBUG1, "Association of STA " MAC_FMT " failed",
                     MAC_ARG(sta->mib.dot11StationID));
            sta->mib = saved;
            ok = false;
        }
    }
    if (!ok) {
        store_assoc_fail(sta, 1, STATUS_ASSOC_DENIED_UNSPEC);
        dot11_lmac_recv_disassoc(sta, REASON_DISASSOC_AP_BUSY);
        // The success is turned into a refusal and still sent, hence the return of 0. Cutting at
        // 30 keeps the 24-byte header plus capability, status and AID, and removes all elements,
        // including those just added.
        store_le16(frame->data + 26, STATUS_ASSOC_DENIED_UNSPEC);
        ASSERT(frame->length >= 30);
        packet_cut(frame, 30);
        return 0;
    }
    dot11_lmac_authenticate(sta);
    // Must precede the cache_store below, so that the cached response carries the final AID.
    store_le16(frame->data + 28, (uint16_t)(sta->mib.dot11AssociateID | AID_FLAGS));
    LOG_FRAME(bss, LOG_DEBUG3, frame, "Augment %s to STA " MAC_FMT,
              MAC_ARG(sta->mib.dot11StationID));
    // Slot 1 holds the response to the request in slot 0. A failed store is just logged, and the
    // response still goes out.
    if (!cache_store(sta->_impl.cached_assoc[1], frame))
        LMAC_LOG(bss, LOG_DEBUG1, "Out of buffer space");
    sta->_impl.assoc_response_ms = now_ms();
    return 0;
}

int txh_probe_resp(struct dot11_lsta *sta, struct packet *frame)
{
    struct dot11_lmac *bss = sta->bss;
    // A missing SSID element marks a BSS not yet configured, so its elements are learned from this
    // response. They start at 36: a 24-byte header, 8 of timestamp, 2 of interval and 2 of
    // capability. This has to happen before dot11_lmac_reduce_ies strips the owned classes from
    // the frame.
    if (bss->_impl.ies[DOT11_IEC_SSID] == nullptr) {
        if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1)) {
            char text[256];
            dot11_ie_list_format(frame->data + 36, frame->length - 36u, false, text, sizeof text);
            LMAC_LOG(bss, LOG_DEBUG1, "Configure high-level MAC IEs from remote Probe-Resp: %s",
                     text);
        }
        if (dot11_lmac_config_bss(bss, frame->data + 36, frame->length - 36u) < 0)
            return -1;
        if (bss->ops.template_changed != nullptr)
            bss->ops.template_changed(bss);
    }
    // Owned classes are removed first and then inserted from our own set; without the removal they
    // could appear twice.
    dot11_lmac_reduce_ies(frame);
    store_le16(frame->data + 34, bss->_impl.capability);
    store_le16(frame->data + 32, bss->_impl.beacon_interval);
    if (dot11_lmac_augment_ies(sta, frame, DOT11_LMAC_PROBE_RESP_CLASSES) < 0) {
        LMAC_LOG(bss, LOG_DEBUG1, "Out of buffer space");
        return -1;
    }
    LOG_FRAME(bss, LOG_DEBUG3, frame, "Augment %s to STA " MAC_FMT,
              MAC_ARG(sta->mib.dot11StationID));
    return 0;
}

int txh_auth(struct dot11_lsta *sta, struct packet *frame, bool generated)
{
    if (!generated && dot11_lmac_remote_auth(sta, frame) < 0)
        return -1;
    // A refusal is passed on to the station but is neither cached nor allowed to mark it
    // authenticated.
    if (load_le16(frame->data + 28) != 0)
        return 0;
    ASSERT(sta->_impl.cached_auth[0] != NULL);
    if (!cache_store(sta->_impl.cached_auth[1], frame))
        LMAC_LOG(sta->bss, LOG_DEBUG1, "Out of buffer space");
    sta->_impl.auth_response_ms = now_ms();
    dot11_lmac_authenticate(sta);
    return 0;
}

int txh_action(struct dot11_lsta *sta, struct packet *frame)
{
    uint8_t category = frame->data[24];
    if (category != WLAN_CATEGORY_FT) {
        LMAC_LOG(sta->bss, LOG_DEBUG3, "Dropping Action frame of category %u (%s) to STA " MAC_FMT,
                 category, ieee80211_action_name(category), MAC_ARG(sta->mib.dot11StationID));
        return -1;
    }
    // FT Action frames share the authentication timer, response slot and timestamp with
    // Authentication frames. Unlike txh_auth, this path does not call dot11_lmac_authenticate.
    timer_stop(sta, &sta->_impl.auth_timer);
    if (!cache_store(sta->_impl.cached_auth[1], frame))
        LMAC_LOG(sta->bss, LOG_DEBUG1, "Out of buffer space");
    sta->_impl.auth_response_ms = now_ms();
    return 0;
}

} // namespace

// Returns 0 when the caller is to send the frame itself, which happens only with external set. -1
// means the caller has nothing left to send: the frame was dropped, swallowed, or already handed
// to ops.transmit.
int dot11_lmac_priv::tx_chain(struct dot11_lsta *sta, struct packet *frame, bool external)
{
    struct dot11_lmac *bss = sta->bss;
    size_t seg = packet_headsize(frame);
    uint16_t fc = seg >= 2 ? fc_of(frame) : 0;
    // 16 bytes cover both addresses compared below, the second lying at 10 to 15, even for frame
    // types with a shorter header. The header must be in the first segment because it is read
    // through frame->data.
    if (seg < 16 || seg < ieee80211_hdrlen(fc)) {
        LMAC_LOG(bss, LOG_DEBUG1, "Discarding short frame %u bytes", frame->length);
        return -1;
    }
    if (fc & 3) {
        LMAC_LOG(bss, LOG_DEBUG1, "Bad protocol version fc=%#04x", fc);
        return -1;
    }
    unsigned type = fc & IEEE80211_FCTL_TYPE;
    if (type == IEEE80211_FTYPE_DATA &&
        (fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) != IEEE80211_FCTL_FROMDS) {
        LMAC_LOG(bss, LOG_DEBUG1, "Wrong direction fc=%#04x", fc);
        return -1;
    }
    const uint8_t *a1 = frame->data + 4, *a2 = frame->data + 10;
    if (memcmp(a2, bss->mib.dot11StationID, 6) != 0) {
        LMAC_LOG(bss, LOG_DEBUG1, "Wrong BSSID " MAC_FMT, MAC_ARG(a2));
        return -1;
    }
    bool group = is_group(sta->mib.dot11StationID);
    // A station entry with a group address stands for all group traffic, so it accepts any group
    // destination. Other entries need an exact match.
    if (memcmp(a1, sta->mib.dot11StationID, 6) != 0 && !(is_group(a1) && group)) {
        LMAC_LOG(bss, LOG_DEBUG1, "Bad STA address " MAC_FMT, MAC_ARG(a1));
        return -1;
    }
    bool generated = lmac_flags(frame) & DOT11_LMAC_GENERATED;
    // Generated frames do not refresh the transmit time, so our own null frames do not count as
    // traffic to the station.
    if (!generated) {
        if (type == IEEE80211_FTYPE_MGMT && is_group(a1)) {
            LMAC_LOG(bss, LOG_DEBUG1, "Discarding non-unicast MLME frame %u bytes", frame->length);
            return -1;
        }
        sta->mib.dot11TransmitTimeStamp = now_sec();
    }
    unsigned subtype = ieee80211_fc_subtype(fc);

    switch (type) {
    case IEEE80211_FTYPE_CTL:
        return -1;
    case IEEE80211_FTYPE_EXT:
        break;
    case IEEE80211_FTYPE_DATA:
        // Leaves before the association and no-data checks. The frames from
        // dot11_lmac_send_nullfunc would otherwise be dropped by the subtype test below.
        if (generated)
            break;
        if (group) {
            if (bss->mib.dot11AssociatedStationCount == 0) {
                LMAC_LOG(bss, LOG_DEBUG1, "Dropping broadcast data for nobody len=%u",
                         frame->length);
                return -1;
            }
        } else if (!(sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED)) {
            LMAC_LOG(bss, LOG_DEBUG1, "Dropping Class 3 frame to unassociated STA " MAC_FMT,
                     MAC_ARG(sta->mib.dot11StationID));
            return -1;
        }
        // Matches subtype 4 (Null) and 12 (QoS Null), which differ only in the QoS bit.
        if ((subtype & 7) == 4)
            return -1;
        break;
    default: {
        // The handlers index fields and elements straight from frame->data, so the whole frame has
        // to lie in one segment.
        if (packet_is_chain(frame)) {
            if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1))
                LMAC_LOG(bss, LOG_DEBUG1, "Discarding fragmented MLME %s frame %u bytes",
                         ieee80211_frame_name(fc), frame->length);
            return -1;
        }
        unsigned fixed = mgmt_fixed_len(fc);
        // Action frames, subtypes 13 and 14, are exempt from the element check because their body
        // is not a plain element list.
        if (frame->length < fixed ||
            (subtype != 13 && subtype != 14 &&
             !ieee80211_valid_ies(frame->data + fixed, frame->length - (int)fixed))) {
            if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1))
                LMAC_LOG(bss, LOG_DEBUG1, "Discarding malformed MLME %s frame %u bytes",
                         ieee80211_frame_name(fc), frame->length);
            return -1;
        }
        // Cleared before the handlers run, so that cached responses are stored without the Retry
        // bit.
        store_le16(frame->data, (uint16_t)(fc & ~IEEE80211_FCTL_RETRY));
        LOG_FRAME(bss, LOG_DEBUG3, frame, "%s %s to STA " MAC_FMT,
                  generated ? "Generate" : "Forward", MAC_ARG(sta->mib.dot11StationID));
        int r;
        switch (subtype) {
        case 1:
        case 3:
            r = txh_assoc_resp(sta, frame, generated);
            break;
        case 5:
            r = txh_probe_resp(sta, frame);
            break;
        case 10: {
            uint16_t reason = load_le16(frame->data + 24);
            sta->mib.dot11DisassociateReason = reason;
            bss->mib.dot11DisassociateReason = reason;
            dot11_lmac_disassociate(sta);
            r = 0;
            break;
        }
        case 11:
            r = txh_auth(sta, frame, generated);
            break;
        // Deauthentication ends the association too, so the association is taken down first and
        // the authentication after it.
        case 12: {
            uint16_t reason = load_le16(frame->data + 24);
            sta->mib.dot11DeauthenticateReason = reason;
            bss->mib.dot11DeauthenticateReason = reason;
            dot11_lmac_disassociate(sta);
            dot11_lmac_deauthenticate(sta);
            r = 0;
            break;
        }
        case 13:
        case 14:
            r = txh_action(sta, frame);
            break;
        default:
            r = -1;
            break;
        }
        if (r < 0)
            return -1;
        break;
    }
    }

    // Reached only by frames that will be sent; dropped and swallowed ones have returned already.
    // Group frames are counted by number, individual ones also by octets.
    if (group) {
        sta->mib.dot11GroupTransmittedFrameCount++;
        bss->mib.dot11GroupTransmittedFrameCount++;
    } else {
        sta->mib.dot11TransmittedFragmentCount++;
        bss->mib.dot11TransmittedFragmentCount++;
        sta->mib.dot11TransmittedFragmentOctets += frame->length;
        bss->mib.dot11TransmittedFragmentOctets += frame->length;
    }
    if (external)
        return 0;
    bss->ops.transmit(sta, frame);
    return -1;
}

// ---- answers checked against the cached request ----

int dot11_lmac_remote_assoc_resp(struct dot11_lsta *sta, struct packet *frame)
{
    struct dot11_lmac *bss = sta->bss;
    const uint8_t *sa = sta->mib.dot11StationID;
    struct packet *req = sta->_impl.cached_assoc[0];
    if (req == nullptr) {
        LOG_FRAME(bss, LOG_DEBUG2, frame, "Dropping stale %s for " MAC_FMT, MAC_ARG(sa));
        return -1;
    }
    unsigned st = ieee80211_fc_subtype(fc_of(frame));
    // A response subtype is its request's plus one: 0 is answered by 1, and 2 by 3.
    if (ieee80211_fc_subtype(fc_of(req)) + 1 != st) {
        LOG_FRAME(bss, LOG_DEBUG3, frame, "Dropping unexpected %s for " MAC_FMT, MAC_ARG(sa));
        return -1;
    }
    // Stopped only after the answer matched, so a stale or mismatched one leaves the timer
    // running.
    timer_stop(sta, &sta->_impl.assoc_timer);
    // Read before dot11_lmac_reduce_ies may strip the element. If it parses, the liveness timer is
    // armed again under the new period.
    const uint8_t *idle = ieee80211_find_ie(frame->data + 30, frame->length - 30,
                                            WLAN_EID_BSS_MAX_IDLE_PERIOD, 0);
    if (idle != nullptr && dot11_ie_parse_bss_max_idle_lsta(idle, &sta->mib) == 0) {
        LMAC_LOG(bss, LOG_DEBUG3, "Max idle period for STA " MAC_FMT " set to %u sec",
                 MAC_ARG(sa), dot11_ktu_to_sec(sta->mib.dot11BssMaxIdlePeriod));
        dot11_lmac_arm_liveness(sta, 0);
    }
    // A station not yet associated gets this answer, and admission follows in txh_assoc_resp. One
    // already associated has had its answer, so the remote one ends here, and a remote failure is
    // turned into a Disassoc.
    if (!(sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED)) {
        dot11_lmac_reduce_ies(frame);
        return 0;
    }
    uint16_t status = load_le16(frame->data + 26);
    if (status != 0) {
        LMAC_LOG(bss, LOG_DEBUG2,
                 "Sending Disassoc to " MAC_FMT " due to remote Assoc-Resp failure with status %u",
                 MAC_ARG(sa), status);
        dot11_lmac_send_disassoc(sta, REASON_PREV_AUTH_NOT_VALID);
    } else {
        LOG_FRAME(bss, LOG_DEBUG3, frame, "Swallowing remote %s from " MAC_FMT, MAC_ARG(sa));
    }
    return -1;
}

int dot11_lmac_remote_auth(struct dot11_lsta *sta, struct packet *frame)
{
    struct dot11_lmac *bss = sta->bss;
    const uint8_t *sa = sta->mib.dot11StationID;
    struct packet *req = sta->_impl.cached_auth[0];
    if (req == nullptr) {
        LOG_FRAME(bss, LOG_DEBUG2, frame, "Dropping stale %s for " MAC_FMT, MAC_ARG(sa));
        return -1;
    }
    // The cached request may be an FT Action frame, which has no algorithm
    // or transaction fields to compare.
    uint16_t rfc = fc_of(req);
    // The algorithm must be equal and the transaction number one higher: a request with 1 expects
    // 2. The cast keeps the sum in 16 bits, so 0xffff is followed by 0 and not by 65536.
    if ((rfc & (IEEE80211_FCTL_TYPE | IEEE80211_FCTL_STYPE)) !=
            (IEEE80211_FTYPE_MGMT | IEEE80211_STYPE_AUTH) ||
        load_le16(frame->data + 24) != load_le16(req->data + 24) ||
        load_le16(frame->data + 26) != (uint16_t)(load_le16(req->data + 26) + 1)) {
        LOG_FRAME(bss, LOG_DEBUG3, frame, "Dropping unexpected %s for " MAC_FMT, MAC_ARG(sa));
        return -1;
    }
    timer_stop(sta, &sta->_impl.auth_timer);
    // The same split as for association: pass the answer on while the station is unauthenticated,
    // otherwise swallow it and deauthenticate on a remote failure.
    if (!(sta->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED))
        return 0;
    uint16_t status = load_le16(frame->data + 28);
    if (status != 0) {
        LMAC_LOG(bss, LOG_DEBUG3,
                 "Sending Deauth to " MAC_FMT " due to remote Auth failure with status %u",
                 MAC_ARG(sa), status);
        dot11_lmac_send_deauth(sta, REASON_PREV_AUTH_NOT_VALID);
    } else {
        LOG_FRAME(bss, LOG_DEBUG3, frame, "Swallowing remote %s from " MAC_FMT, MAC_ARG(sa));
    }
    return -1;
}

// ---- elements ----

int dot11_lmac_augment_ies(struct dot11_lsta *sta, struct packet *frame, uint32_t mask)
{
    unsigned fixed = ieee80211_mgmt_fixed_len(fc_of(frame));
    ASSERT(frame->length >= fixed);
    // n is the current length of the element list and p the place where the next search for an
    // insertion point starts. p only moves forward, so class numbers have to follow the order the
    // elements take in the frame.
    size_t n = frame->length - fixed, p = 0;
    for (unsigned c = 0; c < DOT11_IE_CLASSES; c++) {
        if (!(mask & (1u << c)))
            continue;
        // Lives until dot11_ie_insert has used it, as ie may point here. The writer is limited to
        // 5 bytes.
        uint8_t own[8];
        const uint8_t *ie = augment_element(sta, c, own);
        if (ie == nullptr)
            continue;
        size_t s = dot11_ie_size(ie);
        // Elements inserted in earlier rounds stay in the frame on failure, so the caller must
        // drop it or cut it back, as the probe and association handlers do.
        if (packet_tailroom(frame) < s || packet_append(frame, s) == nullptr)
            return -1;
        uint8_t *list = frame->data + fixed;
        p += (size_t)dot11_ie_insert(list + p, (int)(n - p), ie);
        n += s;
    }
    return 0;
}

uint32_t dot11_lmac_reduce_ies(struct packet *frame)
{
    unsigned fixed = ieee80211_mgmt_fixed_len(fc_of(frame));
    if (frame->length < fixed)
        return 0;
    uint8_t *list = frame->data + fixed;
    size_t len = frame->length - fixed, in = 0, out = 0;
    uint32_t removed = 0;
    // Compacts the list in place, with in reading and out writing. For elements of 8, 5 and 7
    // bytes where the second is owned, the third moves from offset 13 to 8 and 5 bytes are trimmed
    // from the end.
    while (len - in >= 2 && (size_t)list[in + 1] < len - in - 1) {
        size_t size = (size_t)list[in + 1] + 2;
        // The returned mask has one bit per class, so class numbers must stay below 32.
        uint32_t bit = 1u << dot11_lmac_ie_class(list + in);
        if (bit & dot11_lmac_owned_classes) {
            removed |= bit;
        } else {
            if (out != in)
                memmove(list + out, list + in, size);
            out += size;
        }
        in += size;
    }
    if (out != in) {
        // Carries along bytes at the end that do not form a whole element, so they are kept and
        // not trimmed in place of the gap.
        memmove(list + out, list + in, len - in);
        packet_trim(frame, in - out);
    }
    return removed;
}

int dot11_lmac_parse_rsn_sta(const uint8_t *ie, struct dot11_lsta_mib *lsta)
{
    struct dot11_rsna_mib rsna = {};
    // The element is checked into a local structure first. On failure the station's privacy bit
    // and ciphers stay as they were, and the result is still 0.
    if (dot11_ie_check_rsn(ie, &rsna) != 0)
        return 0;
    lsta->staOptions |= STA_PRIVACY;
    lsta->dot11RSNAPairwiseCipherSelected = rsna.dot11RSNAPairwiseCipherRequested;
    lsta->dot11RSNAGroupCipherSelected = rsna.dot11RSNAGroupCipherRequested;
    return 0;
}

// ---- frames to the station ----

void dot11_lmac_send_auth(struct dot11_lsta *sta, uint16_t alg, uint16_t transaction,
                          uint16_t status)
{
    // Recorded before the frame is built, so the status is kept even if no frame can be made.
    if (status != 0) {
        sta->mib.dot11AuthenticateFailStatus = status;
        sta->bss->mib.dot11AuthenticateFailStatus = status;
    }
    run_generated(sta, tx_chain, [&](struct packet *p) {
        return dot11_make_auth(p, bssid_of(sta), sta->mib.dot11StationID, false, alg, transaction,
                               status, nullptr, 0);
    });
}

void dot11_lmac_send_assoc_resp(struct dot11_lsta *sta, unsigned subtype, uint16_t status)
{
    const uint8_t *ies[2] = {};
    // A refusal carries no security elements, so both entries stay null. On success the chain
    // itself adds the remaining elements and admits the station.
    if (status != 0) {
        store_assoc_fail(sta, subtype, status);
    } else {
        ies[0] = sta->bss->_impl.ies[DOT11_IEC_RSN];
        ies[1] = sta->bss->_impl.ies[DOT11_IEC_WPA];
    }
    run_generated(sta, tx_chain, [&](struct packet *p) {
        return dot11_make_assoc_resp(p, bssid_of(sta), sta->mib.dot11StationID, subtype,
                                     CAPAB_PRIVACY_NONE, status, ies, 2);
    });
}

void dot11_lmac_send_disassoc(struct dot11_lsta *sta, uint16_t reason)
{
    sta->mib.dot11DisassociateReason = reason;
    sta->bss->mib.dot11DisassociateReason = reason;
    // The state change is not made here: tx_chain takes the association down when it meets the
    // Disassoc frame.
    run_generated(sta, tx_chain, [&](struct packet *p) {
        return dot11_make_disassoc(p, bssid_of(sta), sta->mib.dot11StationID, false, reason);
    });
}

void dot11_lmac_send_deauth(struct dot11_lsta *sta, uint16_t reason)
{
    sta->mib.dot11DeauthenticateReason = reason;
    sta->bss->mib.dot11DeauthenticateReason = reason;
    run_generated(sta, tx_chain, [&](struct packet *p) {
        return dot11_make_deauth(p, bssid_of(sta), sta->mib.dot11StationID, false, reason);
    });
}

int dot11_lmac_send_nullfunc(struct dot11_lsta *sta)
{
    struct packet *p = packet_alloc(sta->bss->pool, 0);
    if (p == nullptr ||
        dot11_make_nullfunc(p, bssid_of(sta), sta->mib.dot11StationID, false, 0) != 0) {
        packet_release(p);
        return -1;
    }
    // Must be set before tx_chain, which would otherwise treat the frame as forwarded data and
    // drop it for its Null subtype.
    lmac_flags(p) = DOT11_LMAC_GENERATED;
    // The result is ignored because with external false the chain returns -1 even after sending.
    // The 0 below therefore means that the frame was built and handed over, not that it went out.
    tx_chain(sta, p, false);
    packet_release(p);
    return 0;
}
