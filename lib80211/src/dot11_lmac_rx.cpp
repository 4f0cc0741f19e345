// Low-level MAC receive chain: frames from a station towards the high-level
// MAC, checked and cleaned in place; requests cached, probes answered.
#include <cstring>

#include "dot11_lmac_priv.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"

using namespace dot11_lmac_priv;

namespace
{

// The only receiver address besides the BSSID that rx_chain lets through, and then only on a Probe
// Request.
constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// STATUS_RATES answers missing rate elements as well as unsupported basic legacy rates, HT MCSs
// and VHT MCSs. The two REQUIRED codes are sent only when bssOptions insists on the feature.
constexpr uint16_t STATUS_BAD_AUTH_TRANSACTION = 14,
                   STATUS_RATES = 18, STATUS_HT_REQUIRED = 27, STATUS_VHT_REQUIRED = 104;
constexpr uint16_t REASON_CLASS3_FROM_UNASSOC = 7;

// Bits of macOptions that switch on the HT and VHT checks in rxh_assoc_req.
constexpr uint32_t MAC_HT = 1u << 15, MAC_VHT = 1u << 16;

const char *frame_text(const struct packet *p, char *buf, size_t size)
{
    dot11_frame_format(p->data, p->length, buf, size);
    return buf;
}

// The request's frame summary, only when that level is logged.
#define LOG_FRAME(bss, level, frame, fmt, ...)                                                     \
    do {                                                                                           \
        if (log_enabled__(LOG_MOD_DOT11, level)) {                                                 \
            char text_[256];                                                                       \
            frame_text(frame, text_, sizeof text_);                                                \
            LMAC_LOG(bss, level, fmt, text_, ##__VA_ARGS__);                                       \
        }                                                                                          \
    } while (0)

// Byte 24 is the first one behind the management header. It is read only for the two Action
// subtypes, whose category byte rx_chain has made sure of through mgmt_fixed_len.
bool is_ft_action(const struct packet *frame, unsigned subtype)
{
    return (subtype == 13 || subtype == 14) && frame->data[24] == WLAN_CATEGORY_FT;
}

// Answers a retransmitted request from the cache and marks it as a
// retransmission for the high-level MAC.
void rxh_cache(struct dot11_lsta *sta, struct packet *frame, unsigned subtype)
{
    struct dot11_lmac *bss = sta->bss;
    // Expire old entries first, so that an answer past its age limit is not sent again below.
    dot11_lmac_update_cache(sta);
    struct packet **cache;
    // FT Action frames share the Authentication slots, and association and reassociation share the
    // other pair. In each pair slot 0 holds the request and slot 1 the answer.
    if (subtype == 11 || is_ft_action(frame, subtype))
        cache = sta->_impl.cached_auth;
    else if (subtype == 0 || subtype == 2)
        cache = sta->_impl.cached_assoc;
    else
        return;
    if (cache[0] == nullptr)
        return;
    bool again = dot11_frame_compare(frame, cache[0]) == 0;
    // An answer belongs to exactly the request in slot 0. A different request makes it stale,
    // while slot 0 itself stays until start_request replaces it.
    if (cache[1] != nullptr && !again) {
        LOG_FRAME(bss, LOG_DEBUG3, cache[1], "Purging non-matching cached %s for STA " MAC_FMT,
                  MAC_ARG(sta->mib.dot11StationID));
        release(cache[1]);
    }
    if (!again)
        return;
    // The answer goes straight to the driver without passing tx_chain again. A copy is sent, so
    // the cached one remains for the next repetition.
    if (cache[1] != nullptr) {
        struct packet *copy = packet_copy_single(cache[1]);
        if (copy != nullptr) {
            LOG_FRAME(bss, LOG_DEBUG2, copy, "Retransmit cached %s to STA " MAC_FMT,
                      MAC_ARG(sta->mib.dot11StationID));
            bss->ops.transmit(sta, copy);
            packet_release(copy);
        }
    }
    LOG_FRAME(bss, LOG_DEBUG3, frame, "Setting Retry bit in %s from STA " MAC_FMT
              " for high-level MAC", MAC_ARG(sta->mib.dot11StationID));
    // rx_chain has cleared the station's own Retry bit by now, so a set bit tells the high-level
    // MAC that the request matched the cached one. The frame still goes on to its handler.
    store_le16(frame->data, (uint16_t)(fc_of(frame) | IEEE80211_FCTL_RETRY));
}

void start_request(struct dot11_lsta *sta, struct packet *frame, struct packet *&entry,
                   uint32_t &when, struct timer *t, uint16_t timeout_tu, timer_cb cb)
{
    // A failed copy leaves the entry empty, but the timer is started all the same. The timeout
    // callback then finds no request and returns without re-arming.
    if (!cache_store(entry, frame))
        LMAC_LOG(sta->bss, LOG_DEBUG1, "Out of buffer space");
    // The callbacks and the abort handlers measure the request's age from this moment.
    when = now_ms();
    timer_start(sta, t, dot11_tu_to_ms(timeout_tu), cb);
}

int rxh_auth(struct dot11_lsta *sta, struct packet *frame)
{
    struct dot11_lmac *bss = sta->bss;
    uint16_t alg = load_le16(frame->data + 24);
    uint16_t trans = load_le16(frame->data + 26);
    // The order matters: dot11_lmac_auth_aborted learns from a timer that is still pending, and
    // dot11_lmac_deauthenticate stops that timer.
    dot11_lmac_auth_aborted(sta);
    dot11_lmac_disassociate(sta);
    dot11_lmac_deauthenticate(sta);
    // An Open System request has to be transaction 1. Any other number is refused with the next
    // transaction number, so a 3 is answered with a 4, and the request is neither cached nor
    // delivered.
    if (alg == 0 && trans != 1) {
        LMAC_LOG(bss, LOG_DEBUG1, "Bad Auth transaction %u from " MAC_FMT, trans,
                 MAC_ARG(sta->mib.dot11StationID));
        dot11_lmac_send_auth(sta, 0, (uint16_t)(trans + 1), STATUS_BAD_AUTH_TRANSACTION);
        return -1;
    }
    // Stored after the calls above, because dot11_lmac_disassociate rebuilds the MIB of an
    // associated station without this field.
    sta->mib.dot11AuthenticationAlgorithm = (uint8_t)alg;
    // Only Open System may be answered by the timeout callback on its own. The flag must be set
    // before start_request, since the callback reads it from the cached copy.
    if (alg != 0)
        lmac_flags(frame) |= DOT11_LMAC_REMOTE_ONLY;
    start_request(sta, frame, sta->_impl.cached_auth[0], sta->_impl.auth_request_ms,
                  &sta->_impl.auth_timer, sta->mib.dot11AuthenticationResponseTimeout,
                  dot11_lmac_auth_timeout_cb);
    return 0;
}

// Each of the BSS's basic HT-MCS bits must be among the station's.
bool ht_basic_mcs_ok(const uint8_t *sta_ht, const uint8_t *bss_op)
{
    // Compares the ten-byte receive MCS bitmaps, which start behind the two-byte element header
    // and 6 bytes of HT Operation or 3 bytes of HT Capabilities. A basic byte 0xff against a
    // station byte 0x0f leaves 0xf0, so the station fails. The caller has checked both element
    // lengths.
    for (unsigned i = 0; i < 10; i++)
        if (bss_op[8 + i] & ~sta_ht[5 + i])
            return false;
    return true;
}

// Checks, for each of the eight spatial streams, that the station receives at least the MCS range
// the BSS makes basic.
bool vht_basic_mcs_ok(const uint8_t *sta_vht, const uint8_t *bss_op)
{
    unsigned sta_map = load_le16(sta_vht + 6), basic = load_le16(bss_op + 5);
    for (unsigned i = 0; i < 8; i++) {
        // In the two-bit fields 0, 1 and 2 mean ever higher top MCSs, but 3 means the stream is
        // unsupported. Adding 1 modulo 4 turns 3 into 0 and makes the values comparable. A basic 2
        // against a station's 1 gives 3 against 2 and fails, while a basic 3 gives 0 and demands
        // nothing.
        unsigned s = ((sta_map >> 2 * i) + 1) & 3, b = ((basic >> 2 * i) + 1) & 3;
        if (s < b)
            return false;
    }
    return true;
}

int rxh_assoc_req(struct dot11_lsta *sta, struct packet *frame, unsigned subtype)
{
    struct dot11_lmac *bss = sta->bss;
    const uint8_t *sa = sta->mib.dot11StationID;
    // Must come before dot11_lmac_disassociate, which stops the timer that this call inspects.
    dot11_lmac_assoc_aborted(sta);
    dot11_lmac_disassociate(sta);
    // Subtype of the response: 1 answers an Association Request, 3 a Reassociation Request.
    unsigned answer = subtype == 0 ? 1 : 3;
    // The elements follow the 24-byte header, capabilities and listen interval, which makes 28. A
    // Reassociation Request also carries the 6-byte current AP address, which makes 34.
    size_t off = subtype == 0 ? 28 : 34;

    const uint8_t *ies = frame->data + off;
    // Cannot wrap, because rx_chain drops a frame shorter than its fixed fields.
    size_t len = frame->length - off;
    uint32_t present = 0;
    // If an element is repeated, the last one is used.
    const uint8_t *rsn = nullptr, *ht = nullptr, *vht = nullptr;
    uint16_t rates = 0;
    size_t rest = len;
    // The condition equals ie[1] + 2 <= rest: with 10 bytes left, a body of at most 8 fits.
    // Testing rest >= 2 first keeps both the length read and the subtraction in range.
    for (const uint8_t *ie = ies; rest >= 2 && (size_t)ie[1] < rest - 1;) {
        present |= 1u << dot11_lmac_ie_class(ie);
        switch (ie[0]) {
        case WLAN_EID_RSN:
            rsn = ie;
            break;
        case WLAN_EID_HT_CAP:
            ht = ie;
            break;
        case WLAN_EID_VHT_CAP:
            vht = ie;
            break;
        case WLAN_EID_SUPP_RATES:
        case WLAN_EID_EXT_SUPP_RATES:
            // The bitmaps are merged because a station with more than eight rates splits them over
            // the two elements.
            rates |= dot11_rate_bitmap(ie + 2, ie[1], false);
            break;
        }
        rest -= (size_t)ie[1] + 2;
        ie += (size_t)ie[1] + 2;
    }

    if (len < 2 || !(present & (1u << DOT11_IEC_RATES))) {
        LMAC_LOG(bss, LOG_DEBUG3, "Missing Supported Rates IE in Assoc-Req from STA " MAC_FMT,
                 MAC_ARG(sa));
        dot11_lmac_send_assoc_resp(sta, answer, STATUS_RATES);
        return -1;
    }
    // Every basic rate has to be offered. Basic 0x00f against rates 0x007 leaves 0x008 and is
    // refused, while an empty basic set refuses nobody.
    if (bss->_impl.basic_rates & ~rates) {
        LMAC_LOG(bss, LOG_DEBUG3, "Basic rate set not supported by STA " MAC_FMT, MAC_ARG(sa));
        dot11_lmac_send_assoc_resp(sta, answer, STATUS_RATES);
        return -1;
    }
    if (bss->mib.macOptions & MAC_HT) {
        const uint8_t *op = bss->_impl.ies[DOT11_IEC_HT_OP];
        // An HT Capabilities body is 26 bytes long, and any other length is treated like a missing
        // element. Without a long enough HT Operation element of the BSS there is no basic set to
        // compare.
        if (ht != nullptr && ht[1] == 26) {
            if (op != nullptr && op[1] >= 16 && !ht_basic_mcs_ok(ht, op)) {
                LMAC_LOG(bss, LOG_DEBUG3, "HT basic MCS set not supported by STA " MAC_FMT,
                         MAC_ARG(sa));
                dot11_lmac_send_assoc_resp(sta, answer, STATUS_RATES);
                return -1;
            }
        } else if (bss->mib.bssOptions & DOT11_BSS_HT_REQUIRED) {
            // A station without usable HT Capabilities is turned away only if the BSS demands HT.
            // Otherwise it carries on as a legacy station.
            LMAC_LOG(bss, LOG_DEBUG3, "Required HT features not supported by STA " MAC_FMT,
                     MAC_ARG(sa));
            dot11_lmac_send_assoc_resp(sta, answer, STATUS_HT_REQUIRED);
            return -1;
        }
    }
    if (bss->mib.macOptions & MAC_VHT) {
        const uint8_t *op = bss->_impl.ies[DOT11_IEC_VHT_OP];
        // Same scheme as for HT: the body has to be 12 bytes, and the BSS element must reach to
        // the end of its basic map at bytes 5 and 6.
        if (vht != nullptr && vht[1] == 12) {
            if (op != nullptr && op[1] >= 5 && !vht_basic_mcs_ok(vht, op)) {
                LMAC_LOG(bss, LOG_DEBUG3,
                         "VHT basic MCS and NSS set not supported by STA " MAC_FMT, MAC_ARG(sa));
                dot11_lmac_send_assoc_resp(sta, answer, STATUS_RATES);
                return -1;
            }
        } else if (bss->mib.bssOptions & DOT11_BSS_VHT_REQUIRED) {
            LMAC_LOG(bss, LOG_DEBUG3, "Required VHT features not supported by STA " MAC_FMT,
                     MAC_ARG(sa));
            dot11_lmac_send_assoc_resp(sta, answer, STATUS_VHT_REQUIRED);
            return -1;
        }
    }
    if (rsn != nullptr) {
        struct dot11_rsna_mib rsna = {};
        if (dot11_ie_check_rsn(rsn, &rsna) == 0) {
            uint32_t akm = rsna.dot11RSNAAuthenticationSuiteRequested;
            // These four suites are 802.1X and PSK with their SHA-256 variants. With any other
            // suite the association timeout callback leaves the answer to the high-level MAC.
            if (akm != DOT11_SUITE(0x00, 0x0f, 0xac, 1) && akm != DOT11_SUITE(0x00, 0x0f, 0xac, 2) &&
                akm != DOT11_SUITE(0x00, 0x0f, 0xac, 5) && akm != DOT11_SUITE(0x00, 0x0f, 0xac, 6))
                lmac_flags(frame) |= DOT11_LMAC_REMOTE_ONLY;
        }
    }
    // Reached only after every check has passed, so a refused request never replaces the cached
    // one or starts the timer.
    start_request(sta, frame, sta->_impl.cached_assoc[0], sta->_impl.assoc_request_ms,
                  &sta->_impl.assoc_timer, sta->mib.dot11AssociationResponseTimeout,
                  dot11_lmac_assoc_timeout_cb);
    return 0;
}

int rxh_probe_req(struct dot11_lsta *sta, struct packet *frame)
{
    struct dot11_lmac *bss = sta->bss;
    // Without an SSID element of the BSS nothing can be matched here, so the request is passed on
    // to the high-level MAC.
    if (bss->_impl.ies[DOT11_IEC_SSID] == nullptr)
        return 0;
    // An SSID set for this station through dot11_lmac_set_ssid takes the place of the BSS's own.
    // Length 0 means none was set.
    const uint8_t *match = sta->_impl.ssid_ie[1] != 0 ? sta->_impl.ssid_ie
                                                      : bss->_impl.ies[DOT11_IEC_SSID];
    // A Probe Request has no fixed fields, so its elements start right behind the header.
    const uint8_t *ssid = ieee80211_find_ie(frame->data + 24, frame->length - 24, WLAN_EID_SSID, 0);
    // A wildcard SSID is answered unless bit 0 of the station's options is set. A named one must
    // equal the expected element.
    if (ssid != nullptr &&
        ((ssid[1] == 0 && !(sta->mib.staOptions & 1u)) || dot11_ie_equal(ssid, match))) {
        dot11_lmac_send_probe_resp(sta);
        return -1;
    }
    if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG4)) {
        char text[256] = "";
        if (ssid != nullptr)
            dot11_ssid_format(ssid + 2, ssid[1], text, sizeof text);
        LMAC_LOG(bss, LOG_DEBUG4, "%s SSID %s in Probe-Req from " MAC_FMT,
                 ssid != nullptr ? "Unknown" : "Missing", text, MAC_ARG(sta->mib.dot11StationID));
    }
    // Once the BSS has an SSID element, the request ends here whether or not it was answered.
    return -1;
}

// Both slots go together, since rxh_cache can match an answer only through its request.
void release_cache(struct packet **cache)
{
    release(cache[0]);
    release(cache[1]);
}

int rxh_action(struct dot11_lsta *sta, struct packet *frame)
{
    uint8_t category = frame->data[24];
    // Block Ack frames pass on without being cached or timed.
    if (category == 3)
        return 0;
    if (category == WLAN_CATEGORY_FT) {
        // An associated station's FT request borrows the Authentication slots and timer, so
        // dot11_lmac_auth_timeout_cb has to tell the two frame kinds apart. It is never answered
        // locally. From other stations the frame is passed on without any tracking.
        if (sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED) {
            lmac_flags(frame) |= DOT11_LMAC_REMOTE_ONLY;
            start_request(sta, frame, sta->_impl.cached_auth[0], sta->_impl.auth_request_ms,
                          &sta->_impl.auth_timer, sta->mib.dot11AuthenticationResponseTimeout,
                          dot11_lmac_auth_timeout_cb);
        }
        return 0;
    }
    LMAC_LOG(sta->bss, LOG_DEBUG4, "Dropping Action frame of category %u (%s) from STA " MAC_FMT,
             category, ieee80211_action_name(category), MAC_ARG(sta->mib.dot11StationID));
    return -1;
}

// Removes the HT Control field behind the header and the Power Management bit.
void rxh_mangle(struct packet *frame)
{
    uint16_t fc = fc_of(frame) & (uint16_t)~IEEE80211_FCTL_PM;
    unsigned type = fc & IEEE80211_FCTL_TYPE;
    if ((fc & IEEE80211_FCTL_ORDER) &&
        (type == IEEE80211_FTYPE_MGMT ||
         (type == IEEE80211_FTYPE_DATA && (fc & IEEE80211_STYPE_QOS_DATA)))) {
        // 26 bytes is enough for QoS data because rx_chain admits only To DS frames, which have no
        // fourth address.
        unsigned hdr = type == IEEE80211_FTYPE_MGMT ? 24 : 26;
        ASSERT(packet_headsize(frame) >= hdr + 4);
        // Clear the Order bit before the move, so that the header copied forward no longer
        // announces the removed field.
        store_le16(frame->data, (uint16_t)(fc & ~IEEE80211_FCTL_ORDER));
        // The header slides 4 bytes forward over the HT Control field, and the pull then drops the
        // 4 bytes left in front. The payload stays where it is. The two ranges overlap, hence
        // memmove.
        memmove(frame->data + 4, frame->data, hdr);
        packet_pull(frame, 4);
        return;
    }
    store_le16(frame->data, fc);
}

} // namespace

// Returns 0 only to an external caller, for a frame that caller should deliver itself. With
// external false an accepted frame is handed to ops.deliver and the result is still -1. The chain
// does not release the frame in either case.
int dot11_lmac_priv::rx_chain(struct dot11_lsta *sta, struct packet *frame, bool external)
{
    struct dot11_lmac *bss = sta->bss;
    // The header fields are read through a plain pointer, so only the first contiguous segment
    // counts.
    size_t seg = packet_headsize(frame);
    uint16_t fc = seg >= 2 ? fc_of(frame) : 0;
    unsigned type = fc & IEEE80211_FCTL_TYPE;
    // A management frame with the Order bit holds an HT Control field the
    // header length does not count.
    size_t need = ieee80211_hdrlen(fc) + (type == IEEE80211_FTYPE_MGMT && (fc & IEEE80211_FCTL_ORDER) ? 4 : 0);
    // 16 bytes reach to the end of the second address, which is compared below even for control
    // frames with a shorter header. With fewer than 2 bytes fc was never read, and this test
    // rejects the frame.
    if (seg < 16 || seg < need) {
        LMAC_LOG(bss, LOG_DEBUG1, "Discarding short frame %u bytes", frame->length);
        return -1;
    }
    if (fc & 3) {
        LMAC_LOG(bss, LOG_DEBUG1, "Bad protocol version fc=%#04x", fc);
        return -1;
    }
    // Only frames headed from a station to the AP are accepted. Four-address frames, which set
    // both bits, are refused as well.
    if (type == IEEE80211_FTYPE_DATA &&
        (fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) != IEEE80211_FCTL_TODS) {
        LMAC_LOG(bss, LOG_DEBUG1, "Wrong direction fc=%#04x", fc);
        return -1;
    }
    unsigned subtype = ieee80211_fc_subtype(fc);
    const uint8_t *a1 = frame->data + 4, *a2 = frame->data + 10;
    if (memcmp(a1, broadcast, 6) == 0) {
        if (type != IEEE80211_FTYPE_MGMT || subtype != 4) {
            LMAC_LOG(bss, LOG_DEBUG1, "Broadcast BSSID not permitted for frame fc=%04x", fc);
            return -1;
        }
    } else if (memcmp(a1, bss->mib.dot11StationID, 6) != 0) {
        LMAC_LOG(bss, LOG_DEBUG1, "Wrong BSSID " MAC_FMT, MAC_ARG(a1));
        return -1;
    }
    if (memcmp(a2, sta->mib.dot11StationID, 6) != 0) {
        LMAC_LOG(bss, LOG_DEBUG1, "Bad STA address " MAC_FMT, MAC_ARG(a2));
        return -1;
    }
    // Frames made by the MAC itself must not count as a sign of life. Otherwise the fallback in
    // dot11_lmac_liveness_cb would take its own Nullfunc for the station's.
    bool generated = lmac_flags(frame) & DOT11_LMAC_GENERATED;
    if (!generated)
        sta->mib.dot11ReceiveTimeStamp = now_sec();

    if (type == IEEE80211_FTYPE_MGMT) {
        uint16_t seq = load_le16(frame->data + 22);
        // The comparison covers the whole field, sequence and fragment number. Without the Retry
        // bit a repeated number is not treated as a duplicate.
        if ((fc & IEEE80211_FCTL_RETRY) && seq == sta->_impl.rx_last_seq) {
            if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG3))
                LMAC_LOG(bss, LOG_DEBUG3, "Discarding duplicate %s from STA " MAC_FMT " seq=%04x",
                         ieee80211_frame_name(fc), MAC_ARG(sta->mib.dot11StationID), seq);
            return -1;
        }
        // From here on a set Retry bit can only come from rxh_cache, where it marks a repeated
        // request.
        fc &= (uint16_t)~IEEE80211_FCTL_RETRY;
        store_le16(frame->data, fc);
        sta->_impl.rx_last_seq = seq;
    }
    // Has to run before the body is parsed: the offsets used from here on assume that no HT
    // Control field is present. The frame control is read again because its bits may have changed.
    rxh_mangle(frame);
    fc = fc_of(frame);

    switch (type) {
    case IEEE80211_FTYPE_CTL:
        // Control frames go no further, but they have already refreshed the receive time above.
        return -1;
    case IEEE80211_FTYPE_EXT:
        break;
    case IEEE80211_FTYPE_DATA:
        // A generated Nullfunc skips both tests below, as the second would drop it before it
        // reached the high-level MAC.
        if (generated)
            break;
        // A cached association request is enough to let data through, as the station may start
        // sending while its association is still being settled.
        if (!(sta->_impl.sta_flags & DOT11_LSTA_ASSOCIATED) && sta->_impl.cached_assoc[0] == nullptr) {
            LMAC_LOG(bss, LOG_DEBUG3,
                     "Received Class 3 frame from unassociated STA " MAC_FMT " - sending Deauth",
                     MAC_ARG(sta->mib.dot11StationID));
            dot11_lmac_send_deauth(sta, REASON_CLASS3_FROM_UNASSOC);
            return -1;
        }
        // Matches Null (4) and QoS Null (12), which carry no payload to deliver.
        if ((subtype & 7) == 4)
            return -1;
        break;
    default: {
        // The handlers walk the body with plain pointers and need it in one piece.
        if (packet_is_chain(frame)) {
            if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1))
                LMAC_LOG(bss, LOG_DEBUG1, "Discarding fragmented MLME %s frame %u bytes",
                         ieee80211_frame_name(fc), frame->length);
            return -1;
        }
        // Action bodies are not a plain list of elements, so only their fixed length is checked.
        unsigned fixed = mgmt_fixed_len(fc);
        if (frame->length < fixed ||
            (subtype != 13 && subtype != 14 &&
             !ieee80211_valid_ies(frame->data + fixed, frame->length - (int)fixed))) {
            if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1))
                LMAC_LOG(bss, LOG_DEBUG1, "Discarding malformed MLME %s frame %u bytes",
                         ieee80211_frame_name(fc), frame->length);
            return -1;
        }
        LOG_FRAME(bss, LOG_DEBUG3, frame, "%s %s from STA " MAC_FMT,
                  generated ? "Generate" : "Receive", MAC_ARG(sta->mib.dot11StationID));
        // Must run before the handlers: start_request puts this frame into slot 0, and it would
        // then be compared with itself.
        rxh_cache(sta, frame, subtype);
        int r;
        switch (subtype) {
        case 0:
        case 2:
            r = rxh_assoc_req(sta, frame, subtype);
            break;
        case 4:
            r = rxh_probe_req(sta, frame);
            break;
        // Disassociation ends only the association, so the Authentication slots and state are
        // kept.
        case 10:
            dot11_lmac_assoc_aborted(sta);
            dot11_lmac_disassociate(sta);
            release_cache(sta->_impl.cached_assoc);
            r = 0;
            break;
        case 11:
            r = rxh_auth(sta, frame);
            break;
        // Deauthentication ends both states. Each abort call comes before the call that stops its
        // timer.
        case 12:
            dot11_lmac_assoc_aborted(sta);
            dot11_lmac_auth_aborted(sta);
            dot11_lmac_disassociate(sta);
            dot11_lmac_deauthenticate(sta);
            release_cache(sta->_impl.cached_auth);
            release_cache(sta->_impl.cached_assoc);
            r = 0;
            break;
        case 13:
        case 14:
            r = rxh_action(sta, frame);
            break;
        default:
            r = -1;
            break;
        }
        // A negative result means the request was answered or dropped here, so it is neither
        // counted nor delivered.
        if (r < 0)
            return -1;
        break;
    }
    }

    // Only accepted frames are counted, and their octets without a removed HT Control field.
    sta->mib.dot11ReceivedFragmentCount++;
    bss->mib.dot11ReceivedFragmentCount++;
    sta->mib.dot11ReceivedFragmentOctets += frame->length;
    bss->mib.dot11ReceivedFragmentOctets += frame->length;
    if (external)
        return 0;
    bss->ops.deliver(sta, frame);
    return -1;
}

// The frame runs through rx_chain, so the station's state and both caches are cleared before the
// high-level MAC sees it.
void dot11_lmac_recv_deauth(struct dot11_lsta *sta, uint16_t reason)
{
    run_generated(sta, rx_chain, [sta, reason](struct packet *p) {
        return dot11_make_deauth(p, bssid_of(sta), sta->mib.dot11StationID, true, reason);
    });
}

// Works like dot11_lmac_recv_deauth, but the station stays authenticated.
void dot11_lmac_recv_disassoc(struct dot11_lsta *sta, uint16_t reason)
{
    run_generated(sta, rx_chain, [sta, reason](struct packet *p) {
        return dot11_make_disassoc(p, bssid_of(sta), sta->mib.dot11StationID, true, reason);
    });
}

// Lets the high-level MAC see activity from the station. Both inactivity watches use it.
void dot11_lmac_recv_nullfunc(struct dot11_lsta *sta)
{
    run_generated(sta, rx_chain, [sta](struct packet *p) {
        return dot11_make_nullfunc(p, bssid_of(sta), sta->mib.dot11StationID, true, 0);
    });
}

// Builds the response itself instead of using run_generated and adds the elements to it before
// sending. The conditions are tested in order, so a failed allocation skips the rest, and any
// failure ends in one release.
void dot11_lmac_send_probe_resp(struct dot11_lsta *sta)
{
    struct dot11_lmac *bss = sta->bss;
    struct packet *p = packet_alloc(bss->pool, 0);
    if (p == nullptr ||
        dot11_make_probe_resp(p, bss->mib.dot11StationID, sta->mib.dot11StationID, 0, 0, nullptr,
                              0) != 0 ||
        dot11_lmac_augment_ies(sta, p, DOT11_LMAC_REMOTE_CLASSES) < 0) {
        LMAC_LOG(bss, LOG_DEBUG1, "Out of buffer space");
        packet_release(p);
        return;
    }
    lmac_flags(p) = DOT11_LMAC_GENERATED;
    tx_chain(sta, p, false);
    packet_release(p);
}
