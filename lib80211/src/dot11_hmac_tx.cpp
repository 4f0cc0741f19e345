// High-level MAC transmit chain: Ethernet frames for a station (or the group
// station) to protected 802.11 data MPDUs, and management frames from the
// host through protection, sequence numbering and transmission.
//
// Like the receive chain it is driven by the tag's stage: data frames start
// at step 0, management frames at step 6; a frame kept in an A-MSDU
// accumulator and the fragments of a long frame re-enter at later steps.
#include <algorithm>
#include <cstring>

#include "dot11_hmac_impl.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"

using namespace dot11_hmac_impl;

namespace
{

#define STA_ARG(sta) MAC_ARG((sta)->mib.dot11StationID)

// Values are kept in the frame's tag, and their order is the order of execution. The chain
// increments the stage before it runs a step, so a frame handed off in the middle of a step
// resumes at the one after it: aggregate() depends on TX_HEADER following TX_AMSDU, and fragment()
// on TX_ENCRYPT following TX_FRAGMENT.
enum tx_stage : uint8_t {
    TX_ETHER = 0,
    TX_TAG,
    TX_ADMIT,
    TX_LLC,
    TX_AMSDU,
    TX_HEADER,
    TX_MLME,
    TX_PROTECT,
    TX_FRAGMENT,
    TX_ENCRYPT,
    TX_SEQ,
    TX_SEND,
};

// With next the loop goes on to the following stage. With consumed it ends for this frame, which
// was dropped, transmitted or kept; a step that keeps the frame has to take its own reference,
// because the chain releases the one it holds.
enum class tx : uint8_t {
    next,
    consumed,
};

// State of one pass through the chain; it does not survive a re-entry. That is why fragment()
// passes the cipher on explicitly, while amsdu_finish() passes null: its frames have yet to reach
// protect(), which picks the key.
struct tx_ctx {
    struct dot11_hsta *sta;
    struct packet *frame;
    struct dot11_cipher *cipher;
    bool direct;
};

// Counts the drop and ends the chain in one expression. The frame is not released here;
// dot11_hmac_tx_chain() does that on its way out.
[[nodiscard]] tx drop(struct dot11_hsta *sta, enum dot11_hmac_drop why)
{
    tx_drop(sta, why);
    return tx::consumed;
}

bool is_data(const struct dot11_tag *tag)
{
    // The tag stores the frame control type shifted right by two, so data (0x0008) appears as 2.
    // The subtype is masked away, and plain and QoS data both match.
    return (tag->flags & DOT11_TAG_TYPE_MASK) == (IEEE80211_FTYPE_DATA >> 2);
}

// The EtherType of a frame after step 3 (LLC/SNAP in front); 0 for 802.3
// frames and A-MSDUs.
uint16_t llc_type(const struct packet *frame, size_t offset)
{
    uint8_t llc[LLC_SNAP_LEN];
    if (dot11_tag_of(frame)->flags & DOT11_TAG_AMSDU ||
        packet_read(frame, offset, sizeof(llc), llc) != sizeof(llc) ||
        memcmp(llc, rfc1042_hdr, sizeof(rfc1042_hdr)) != 0)
        return 0;
    // The EtherType follows the six fixed LLC/SNAP bytes. A frame shorter than the whole header
    // has already returned 0 above.
    return load_be16(llc + 6);
}

bool is_port_control(uint16_t type)
{
    return type == ETH_P_EAPOL || type == ETH_P_PREAUTH;
}

// 0: Ethernet check.
tx ether_check(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    // Tests the first contiguous piece, not the total length: later steps read the addresses and
    // the type straight through frame->data. It also keeps the subtraction of ETH_HLEN in to_llc()
    // from wrapping.
    if (packet_headsize(c.frame) < ETH_HLEN) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding short Ethernet frame %u bytes",
                 c.frame->length);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    if (is_group(c.frame->data + 6)) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Invalid multicast Ethernet source address");
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    sta->mib.dot11TransmitTimeStamp = now_s();
    return tx::next;
}

// 1: tag from the Ethernet header.
tx fill(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_tag *tag = dot11_tag_of(c.frame);
    // The same three conditions decide the header size in header(). Keep the two in step, since a
    // QoS header takes its TID from the tag written here.
    bool qos = !dot11_hsta_is_group(sta) && (sta->bss->mib.hmacOptions & DOT11_HMAC_QOS) &&
               (sta->mib.hstaOptions & DOT11_HSTA_QOS);
    unsigned tid = qos ? packet_priority(c.frame) : DOT11_TID_NONQOS;
    tag->flags = uint16_t((IEEE80211_FTYPE_DATA >> 2) | tid << DOT11_TAG_TID_SHIFT);
    // The addresses must be saved now: to_llc() overwrites or removes the Ethernet header, and
    // aggregate() and header() take them from the tag.
    memcpy(tag->da, c.frame->data, 6);
    memcpy(tag->sa, c.frame->data + 6, 6);
    tag->time = now_ms();
    // One MPDU carrying one MSDU; aggregate() and fragment() adjust this, and send() adds the
    // values to the counters.
    tag->counts = DOT11_TAG_COUNTS(1, 1);
    return tx::next;
}

// 2: admission.
tx admit(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    // The type is still at its Ethernet offset here, so this step has to run before to_llc().
    uint16_t type = load_be16(c.frame->data + 12);
    if (dot11_hsta_is_group(sta)) {
        if (sta->bss->mib.dot11AssociatedStationCount == 0) {
            HMAC_LOG(sta->bss, LOG_DEBUG1, "Dropping broadcast data for nobody ethertype=%04x len=%u",
                     type, c.frame->length);
            return drop(sta, DOT11_DROP_STATE);
        }
        return tx::next;
    }
    if (!sta_associated(sta)) {
        HMAC_LOG(sta->bss, LOG_DEBUG1,
                 "Dropping data for unassociated STA " MAC_FMT " ethertype=%04x len=%u",
                 STA_ARG(sta), type, c.frame->length);
        return drop(sta, DOT11_DROP_STATE);
    }
    // EAPOL must pass before authorization, because the handshake that leads to authorization is
    // carried in it. Pre-authentication frames get no such exception here.
    if (!sta_authorized(sta) && type != ETH_P_EAPOL) {
        HMAC_LOG(sta->bss, LOG_DEBUG1,
                 "Dropping data for unauthorized STA " MAC_FMT " ethertype=%04x len=%u",
                 STA_ARG(sta), type, c.frame->length);
        return drop(sta, DOT11_DROP_STATE);
    }
    return tx::next;
}

// 3: Ethernet to LLC/SNAP, rewriting in place.
tx to_llc(tx_ctx &c)
{
    struct packet *frame = c.frame;
    uint16_t type = load_be16(frame->data + 12);
    if (type >= 0x600) {
        // Dropping 6 of the 14 header bytes leaves 8: the source address and the type. The six
        // LLC/SNAP bytes replace the source address, and the type is already in place behind them,
        // so no payload moves.
        uint8_t *llc = packet_pull(frame, 6);
        memcpy(llc, rfc1042_hdr, sizeof(rfc1042_hdr));
        return tx::next;
    }
    // An 802.3 frame already carries its LLC header: it goes without the
    // Ethernet padding that follows the length.
    if (type > 1500 || type > frame->length - ETH_HLEN) {
        HMAC_LOG(c.sta->bss, LOG_DEBUG1, "Discarding short Ethernet frame %u bytes",
                 frame->length);
        return drop(c.sta, DOT11_DROP_MALFORMED);
    }
    packet_pull(frame, ETH_HLEN);
    packet_cut(frame, type);
    return tx::next;
}

// Sends the TID's accumulator on from step 5, as a plain MSDU when it holds
// only one.
void amsdu_finish(struct dot11_hsta *sta, struct packet *acc)
{
    struct dot11_tag *tag = dot11_tag_of(acc);
    // A lone MSDU loses its subframe header, which puts LLC/SNAP back at the front, just as if
    // aggregate() had let the frame through.
    if (dot11_tag_msdus(tag) == 1) {
        packet_pull(acc, AMSDU_SUBHDR_LEN);
    } else {
        tag->flags |= DOT11_TAG_AMSDU;
        // Address 3 of an A-MSDU is zero: the subframes carry the addresses.
        if (is_ap(sta->bss))
            memset(tag->sa, 0, 6);
        else
            memset(tag->da, 0, 6);
        packet_normalize(acc, -1, -1);
        acc->flags |= DOT11_PACKET_AMSDU;
    }
    dot11_hmac_tx_chain(sta, acc, nullptr, 0);
}

// One timer serves all TIDs of the station, so each pending bit is checked and its accumulator
// flushed.
void amsdu_timer_cb(struct timer *timer)
{
    struct dot11_hsta *sta = container_of(timer, struct dot11_hsta, amsdu_timer);
    for (unsigned tid = 0; tid < DOT11_HSTA_TIDS; tid++) {
        uint16_t bit = uint16_t(1u << tid);
        if (!(sta->amsdu_pending & bit))
            continue;
        // The bit and the slot are cleared before sending, so the station no longer refers to an
        // accumulator that is on its way out. The slot's reference moves to acc and is released
        // after the chain, which holds its own.
        sta->amsdu_pending &= uint16_t(~bit);
        struct packet *acc = sta->amsdu_accums[tid];
        sta->amsdu_accums[tid] = nullptr;
        if (!acc)
            continue;
        amsdu_finish(sta, acc);
        packet_release(acc);
    }
}

// 4: A-MSDU aggregation.
tx aggregate(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_hmac *hmac = sta->bss;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    const uint32_t bss_needs = DOT11_HMAC_AMSDU_ACTIVATED | DOT11_HMAC_QOS;
    const uint32_t sta_needs = DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_AMSDU_ACTIVATED;
    unsigned tid = dot11_tag_tid(tag);
    // The TID bound is tested before the shift and before the array is indexed; a frame tagged
    // DOT11_TID_NONQOS has no accumulator.
    if ((hmac->mib.hmacOptions & bss_needs) != bss_needs ||
        (sta->mib.hstaOptions & sta_needs) != sta_needs || dot11_hsta_is_group(sta) ||
        tid >= DOT11_HSTA_TIDS || !(sta->amsdu_enabled & (1u << tid)))
        return tx::next;
    // EAPOL goes alone: it may have to leave unprotected.
    if (is_port_control(llc_type(frame, 0)))
        return tx::next;
    struct packet *acc = sta->amsdu_accums[tid];
    size_t msdu_len = frame->length;
    // An oversized MSDU bypasses aggregation only if nothing is waiting. Otherwise it goes on,
    // fails the size test below and becomes the new accumulator, so the older frames leave first
    // and order within the TID is kept.
    if (!acc && msdu_len >= sta->max_amsdu)
        return tx::next;
    // Room for the subframe header, and for the padding a later subframe may need.
    uint8_t *sub = packet_tailroom(frame) >= 3 ? packet_prepend(frame, AMSDU_SUBHDR_LEN) : nullptr;
    if (!sub) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Out of buffer space");
        return drop(sta, DOT11_DROP_NO_MEMORY);
    }
    // Subframe header: destination, source, then the MSDU length, which was taken before the
    // prepend and so excludes the header itself.
    memcpy(sub, tag->da, 6);
    memcpy(sub + 6, tag->sa, 6);
    store_be16(sub + 12, uint16_t(msdu_len));

    uint16_t bit = uint16_t(1u << tid);
    struct packet *finished = nullptr;
    if (!acc) {
        packet_hold(frame);
        sta->amsdu_accums[tid] = frame;
    } else {
        // Each subframe starts on a multiple of four. With max_amsdu 3839 and subframes of 1522
        // bytes, the second needs 2 bytes of padding and gives 3046. A third would give 3046 + 2 +
        // 1522 = 4570, so the accumulator is finished and the third frame starts a new one.
        size_t pad = (4 - acc->length % 4) % 4;
        if (acc->length + pad + frame->length > sta->max_amsdu) {
            packet_hold(frame);
            sta->amsdu_accums[tid] = frame;
            finished = acc;
        } else {
            uint8_t *tail = packet_append(acc, pad); // room kept when it became a subframe
            if (tail)
                memset(tail, 0, pad);
            // This reference is for the accumulator. If joining fails it is given back and the
            // padding is trimmed, leaving the accumulator as it was; only the new frame is lost.
            packet_hold(frame);
            if (packet_concat(acc, frame) < 0) {
                packet_release(frame);
                packet_trim(acc, pad);
                HMAC_LOG(hmac, LOG_DEBUG1, "Out of buffer space");
                return drop(sta, DOT11_DROP_NO_MEMORY);
            }
            struct dot11_tag *atag = dot11_tag_of(acc);
            atag->flags |= DOT11_TAG_AMSDU;
            atag->counts += DOT11_TAG_COUNTS(0, 1);
        }
    }
    sta->amsdu_pending |= bit;
    // A running timer is left alone, so a later frame does not postpone the flush of those already
    // waiting.
    if (!timer_ispending(&sta->amsdu_timer))
        start_timer(sta, &sta->amsdu_timer, 0, amsdu_timer_cb);
    // The full accumulator is sent after the slot, the pending bit and the timer describe its
    // successor.
    if (finished) {
        amsdu_finish(sta, finished);
        packet_release(finished);
    }
    return tx::consumed;
}

// 5: the 802.11 header.
tx header(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_hmac *hmac = sta->bss;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    bool group = dot11_hsta_is_group(sta);
    bool qos = !group && (hmac->mib.hmacOptions & DOT11_HMAC_QOS) &&
               (sta->mib.hstaOptions & DOT11_HSTA_QOS);
    unsigned hdrlen = qos ? 26 : 24;
    // Until the station has a key, its handshake frames go in the clear.
    bool protect = bss_rsna(hmac) &&
                   (group || current_key(sta)->installed || !is_port_control(llc_type(frame, 0)));
    size_t room = packet_headroom(frame);
    uint8_t *h = packet_prepend(frame, hdrlen);
    if (!h) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Insufficient headroom %zu bytes", room);
        return drop(sta, DOT11_DROP_NO_MEMORY);
    }
    uint16_t fc = IEEE80211_FTYPE_DATA | (qos ? IEEE80211_STYPE_QOS_DATA : 0);
    fc |= is_ap(hmac) ? IEEE80211_FCTL_FROMDS : IEEE80211_FCTL_TODS;
    if (protect)
        fc |= IEEE80211_FCTL_PROTECTED;
    store_le16(h, fc);
    store_le16(h + 2, 0);
    // Address 1 is the receiver, address 2 the transmitter, and address 3 the remaining end: the
    // source when an AP sends, the destination when a station sends. The BSS's dot11StationID
    // fills the remaining address in both roles.
    if (is_ap(hmac)) {
        memcpy(h + 4, tag->da, 6);
        memcpy(h + 10, hmac->mib.dot11StationID, 6);
        memcpy(h + 16, tag->sa, 6);
    } else {
        memcpy(h + 4, hmac->mib.dot11StationID, 6);
        memcpy(h + 10, tag->sa, 6);
        memcpy(h + 16, tag->da, 6);
    }
    // Sequence control starts at zero; fragment() puts in the fragment number and number() the
    // sequence number.
    store_le16(h + 22, 0);
    if (qos) {
        h[24] = uint8_t(dot11_tag_tid(tag) | ((tag->flags & DOT11_TAG_AMSDU) ? 0x80 : 0));
        h[25] = 0;
    }
    tag->hdrlen = uint8_t(hdrlen);
    // Later steps look at the tag rather than the header, so the subtype is copied there: QoS
    // data, 0x80 in frame control, is stored as 8.
    tag->flags = uint16_t((tag->flags & ~DOT11_TAG_SUBTYPE_MASK) |
                          ((fc & IEEE80211_FCTL_STYPE) >> 4) << DOT11_TAG_SUBTYPE_SHIFT);
    if (protect)
        tag->flags |= DOT11_TAG_PROTECTED;
    return tx::next;
}

// 6: management frames enter here.
tx mlme(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    // Data frames pass through this step too, since both kinds share the chain from here on.
    if (is_data(tag))
        return tx::next;
    uint16_t fc = load_le16(frame->data);
    if (packet_is_chain(frame)) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding fragmented MLME %s frame %u bytes",
                 ieee80211_frame_name(fc), frame->length);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    unsigned min = mgmt_min_len(fc, tag->hdrlen);
    unsigned subtype = ieee80211_fc_subtype(fc);
    // The length test comes first so that length - min cannot wrap. Subtypes 13 and 14 are action
    // frames, whose bodies are not a plain list of elements after the fixed part.
    if (frame->length < min ||
        (subtype != 13 && subtype != 14 &&
         !ieee80211_valid_ies(frame->data + min, int(frame->length - min)))) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding malformed MLME %s frame %u bytes",
                 ieee80211_frame_name(fc), frame->length);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    return tx::next;
}

// 7: the key, and the MIC over the whole MSDU.
tx protect(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    if (!(dot11_tag_of(frame)->flags & DOT11_TAG_PROTECTED))
        return tx::next;
    struct dot11_cipher *k = current_key(sta);
    if (!k->installed) {
        if (is_group(frame->data + 4))
            HMAC_LOG(sta->bss, LOG_DEBUG1, "No multicast key set");
        else
            HMAC_LOG(sta->bss, LOG_DEBUG1, "STA " MAC_FMT " has no unicast key set",
                     STA_ARG(sta));
        return drop(sta, DOT11_DROP_NO_KEY);
    }
    if (packet_tailroom(frame) < k->mic_len) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Insufficient %s tailroom", k->name);
        return drop(sta, DOT11_DROP_NO_MEMORY);
    }
    int rc = 0;
    // The TKIP MIC covers the whole MSDU, so it has to be added before fragment() splits the
    // frame. CCMP has nothing to do here; its MIC is made for each MPDU in encrypt().
    if (k->kind == DOT11_CIPHER_KIND_TKIP)
        rc = dot11_tkip_enmic(k, frame);
    else if (k->kind == DOT11_CIPHER_KIND_BIP)
        rc = dot11_bip_enmic(k, frame);
    if (rc < 0)
        return drop(sta, DOT11_DROP_CRYPTO);
    c.cipher = k;
    return tx::next;
}

// 8: fragmentation of long unicast data frames.
tx fragment(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_hmac *hmac = sta->bss;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    unsigned threshold = hmac->mib.dot11FragmentationThreshold;
    if (!is_data(tag) || dot11_hsta_is_group(sta) || (tag->flags & DOT11_TAG_AMSDU) ||
        threshold == 0 || frame->length <= threshold)
        return tx::next;
    unsigned hdrlen = tag->hdrlen;
    unsigned overhead = c.cipher ? c.cipher->hdr_len + c.cipher->tail_len : 0;
    // A threshold that leaves no room for a body means: do not fragment.
    if (threshold <= hdrlen + overhead)
        return tx::next;
    // Body bytes per fragment, with space kept for what encryption adds. With threshold 256, a
    // 26-byte header and 16 bytes of overhead, room is 214: a 1000-byte body becomes four
    // fragments of 214 and one of 144.
    size_t room = threshold - hdrlen - overhead;

    // All fragments are built before the first is sent, so running out of buffers drops the MSDU
    // as a whole and leaves no partial one on the air.
    struct packet_queue frags;
    packet_queue_init(&frags);
    size_t pos = hdrlen, end = frame->length;
    for (unsigned n = 0; pos < end; n++) {
        // The 16th fragment takes what is left: fragment numbers have 4 bits.
        size_t take = n == 15 ? end - pos : std::min(room, end - pos);
        struct packet *f = packet_select(frame, pos, take);
        uint8_t *h = f ? packet_prepend(f, hdrlen) : nullptr;
        if (!h) {
            HMAC_LOG(hmac, LOG_DEBUG1, "Out of buffer space");
            packet_release(f);
            packet_queue_purge(&frags);
            return drop(sta, DOT11_DROP_NO_MEMORY);
        }
        pos += take;
        bool more = pos < end;
        memcpy(h, frame->data, hdrlen);
        uint16_t fc = load_le16(h);
        fc = more ? fc | IEEE80211_FCTL_MOREFRAGS : fc & ~IEEE80211_FCTL_MOREFRAGS;
        store_le16(h, fc);
        // The fragment number must be in place before encryption, because CCMP authenticates it.
        // The sequence number is masked out of that calculation, which is why number() can fill it
        // in afterwards.
        store_le16(h + 22, uint16_t((load_le16(h + 22) & 0xfff0) | n));
        struct dot11_tag *ftag = dot11_tag_of(f);
        ftag->flags = more ? ftag->flags | DOT11_TAG_MOREFRAGS
                           : ftag->flags & uint16_t(~DOT11_TAG_MOREFRAGS);
        // Each fragment counts as an MPDU but only the last counts as an MSDU, so five fragments
        // add 5 and 1 to the counters.
        ftag->counts = DOT11_TAG_COUNTS(1, more ? 0 : 1);
        f->vlan = frame->vlan;
        f->dscp = frame->dscp;
        f->flags = frame->flags | DOT11_PACKET_FRAGMENT;
        packet_queue_append(&frags, f);
    }
    struct packet *f;
    while ((f = packet_queue_pop(&frags))) {
        // Fragments go on from encryption with the key already chosen. They are sent with direct
        // set to 0, so they leave through ops.transmit even when the original caller asked for the
        // frame back.
        dot11_hmac_tx_chain(sta, f, c.cipher, 0);
        packet_release(f);
    }
    return tx::consumed;
}

// 9: encryption.
tx encrypt(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    struct dot11_cipher *k = c.cipher;
    // BIP only adds a MIC, which protect() has done, so those frames stay readable.
    if (k && k->kind != DOT11_CIPHER_KIND_BIP) {
        if (packet_headroom(frame) < k->hdr_len || packet_tailroom(frame) < k->tail_len) {
            HMAC_LOG(sta->bss, LOG_DEBUG1, "Insufficient %s headroom/tailroom", k->name);
            return drop(sta, DOT11_DROP_NO_MEMORY);
        }
        int rc = k->kind == DOT11_CIPHER_KIND_CCMP ? dot11_ccmp_encrypt(k, frame)
                                                   : dot11_tkip_encrypt(k, frame);
        if (rc < 0) {
            HMAC_LOG(sta->bss, LOG_DEBUG1, "Failed to protect frame for STA " MAC_FMT ": %s",
                     STA_ARG(sta), strerror(errno));
            return drop(sta, DOT11_DROP_CRYPTO);
        }
    }
    // Recorded for unprotected frames as well, after encryption has changed the size; send() uses
    // it for the octet counters.
    dot11_tag_of(frame)->length = frame->length;
    return tx::next;
}

// 10: sequence numbers; all fragments of an MSDU share one.
tx number(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    unsigned subtype = (tag->flags & DOT11_TAG_SUBTYPE_MASK) >> DOT11_TAG_SUBTYPE_SHIFT;
    if (subtype == 4)
        return tx::next;
    unsigned tid = dot11_tag_tid(tag);
    // Management frames and non-QoS data share one counter, separate from those of the TIDs.
    unsigned slot = is_data(tag) && tid < DOT11_HSTA_TIDS ? tid : DOT11_TID_NONQOS;
    uint8_t *sc = frame->data + 22;
    // The upper 12 bits come from the counter and the lower 4 keep the fragment number. With the
    // counter at 0x0120, three fragments get 0x0120, 0x0121 and 0x0122; the last one moves it to
    // 0x0130. After 0xfff0 it wraps to 0.
    uint16_t seq = uint16_t((sta->tx_seq[slot] & 0xfff0) | (load_le16(sc) & 0x000f));
    store_le16(sc, seq);
    tag->seq = seq;
    if (!(tag->flags & DOT11_TAG_MOREFRAGS))
        sta->tx_seq[slot] = uint16_t(sta->tx_seq[slot] + 0x10);
    return tx::next;
}

// 11: counters and transmission.
int send(tx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    const struct dot11_tag *tag = dot11_tag_of(frame);
    if (dot11_hsta_is_group(sta)) {
        sta->mib.dot11GroupTransmittedFrameCount++;
        sta->bss->mib.dot11GroupTransmittedFrameCount++;
    } else {
        unsigned mpdus = dot11_tag_mpdus(tag), msdus = dot11_tag_msdus(tag);
        bool amsdu = tag->flags & DOT11_TAG_AMSDU;
        unsigned inner = amsdu ? unsigned(tag->length - tag->hdrlen) : 0;
        // Generic because the station and the BSS keep these counters in separate MIB structures;
        // the same amounts go to both.
        auto add = [&](auto &m) {
            m.dot11TransmittedFrameCount += msdus;
            m.dot11TransmittedFragmentCount += mpdus;
            m.dot11TransmittedFragmentOctets += tag->length;
            if (amsdu) {
                m.dot11TransmittedAMSDUCount++;
                m.dot11TransmittedOctetsInAMSDUCount += inner;
            }
        };
        add(sta->mib);
        add(sta->bss->mib);
    }
    // A direct caller gets the finished frame back and transmits it itself. It has been counted
    // already.
    if (c.direct)
        return 0;
    sta->bss->ops.transmit(sta, frame);
    return -1;
}

} // namespace

// Returns 0 only if direct is set and the frame passed every step, which means the caller now has
// a finished frame to transmit. Otherwise it returns -1, whether the frame was dropped, put in an
// accumulator, fragmented or given to ops.transmit, so -1 is not necessarily a failure.
int dot11_hmac_tx_chain(struct dot11_hsta *sta, struct packet *frame, struct dot11_cipher *cipher,
                        int direct)
{
    // Keeps the frame and its tag valid while the steps run. The caller's own reference is
    // untouched and remains the caller's to release.
    packet_hold(frame);
    tx_ctx c = {sta, frame, cipher, direct != 0};
    struct dot11_tag *tag = dot11_tag_of(frame);
    int rc = -1;
    for (tx r = tx::next; r == tx::next;) {
        switch (tag->stage++) {
        case TX_ETHER:
            r = ether_check(c);
            break;
        case TX_TAG:
            r = fill(c);
            break;
        case TX_ADMIT:
            r = admit(c);
            break;
        case TX_LLC:
            r = to_llc(c);
            break;
        case TX_AMSDU:
            r = aggregate(c);
            break;
        case TX_HEADER:
            r = header(c);
            break;
        case TX_MLME:
            r = mlme(c);
            break;
        case TX_PROTECT:
            r = protect(c);
            break;
        case TX_FRAGMENT:
            r = fragment(c);
            break;
        case TX_ENCRYPT:
            r = encrypt(c);
            break;
        case TX_SEQ:
            r = number(c);
            break;
        case TX_SEND:
            rc = send(c);
            r = tx::consumed;
            break;
        default:
            ASSERT(tag->stage <= TX_SEND + 1);
        }
    }
    packet_release(frame);
    return rc;
}

int dot11_hmac_send(struct dot11_hsta *sta, struct packet *frame)
{
    // Clearing the tag also sets the stage to 0, TX_ETHER, and removes what an earlier use of the
    // buffer left there.
    memset(frame->control, 0, DOT11_TAG_SIZE);
    return dot11_hmac_tx_chain(sta, frame, nullptr, 1);
}

int dot11_hmac_send_mlme(struct dot11_hsta *sta, struct packet *frame)
{
    memset(frame->control, 0, DOT11_TAG_SIZE);
    dot11_tag_of(frame)->stage = TX_MLME;
    // DOT11_DROP_REASONS, the end of the enumeration, stands for no objection. The header is
    // checked before fill_tag() is called and before the chain reads fields from it.
    if (enum dot11_hmac_drop why = check_header(sta, frame, false); why != DOT11_DROP_REASONS) {
        tx_drop(sta, why);
        return -1;
    }
    fill_tag(sta, frame);
    return dot11_hmac_tx_chain(sta, frame, nullptr, 1);
}
