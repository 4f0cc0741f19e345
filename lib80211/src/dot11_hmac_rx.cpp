// High-level MAC receive chain: 802.11 MPDUs from the radio half to Ethernet
// frames and management frames for the host.
//
// The tag's stage selects the step; each step increments it before it works,
// so a frame kept by a step (buffer, reorder queue, fragment queue) resumes at
// the following one.  Frames the chain makes (a reassembled MSDU, A-MSDU
// subframes) and frames it releases run the remaining steps by a call of the
// chain itself.
#include <algorithm>
#include <cstring>

#include "dot11_hmac_impl.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"

using namespace dot11_hmac_impl;

namespace
{

#define STA_ARG(sta) MAC_ARG((sta)->mib.dot11StationID)

enum rx_stage : uint8_t {
    RX_CHECK = 0,
    RX_TAG,
    RX_ADMIT,
    RX_DECRYPT,
    RX_DEDUP,
    RX_REPLAY,
    RX_DEFRAG,
    RX_MIC,
    RX_MLME,
    RX_DECAP,
    RX_AMSDU,
    RX_ETHER,
    RX_PORT,
    RX_DELIVER,
};

// What a step did with the frame.
enum class rx : uint8_t {
    next,     // go on with the next step
    consumed, // dropped, kept or passed on: the chain is done with it
};

struct rx_ctx {
    struct dot11_hsta *sta;
    struct packet *frame;
    struct dot11_cipher *cipher;
    uint64_t pn; // packet number of a decrypted MPDU
    bool direct;
};

[[nodiscard]] rx drop(struct dot11_hsta *sta, enum dot11_hmac_drop why)
{
    rx_drop(sta, why);
    return rx::consumed;
}

uint16_t next_seq(const struct dot11_tag *tag)
{
    if (tag->flags & DOT11_TAG_MOREFRAGS)
        return uint16_t(tag->seq + 1);
    return uint16_t((tag->seq & 0xfff0) + 0x10);
}

// The EtherType in the LLC/SNAP header of an unprotected data MPDU, 0 when
// it has none there.
uint16_t snap_type(const struct packet *frame, unsigned hdrlen)
{
    uint8_t llc[LLC_SNAP_LEN];
    if ((dot11_tag_of(frame)->seq & 0x000f) != 0 ||
        packet_read(frame, hdrlen, sizeof(llc), llc) != sizeof(llc) ||
        memcmp(llc, rfc1042_hdr, sizeof(rfc1042_hdr)) != 0)
        return 0;
    return load_be16(llc + 6);
}

// The cipher's error counters go into the station's and the BSS's records.
void fold_stats(struct dot11_hsta *sta, struct dot11_cipher *c)
{
    const struct dot11RSNAStats &s = c->stats;
    struct dot11_hsta_mib &sm = sta->mib;
    struct dot11_hmac_mib &bm = sta->bss->mib;
    sm.dot11RSNAStatsTKIPReplays += s.dot11RSNAStatsTKIPReplays;
    sm.dot11RSNAStatsTKIPICVErrors += s.dot11RSNAStatsTKIPICVErrors;
    sm.dot11RSNAStatsTKIPLocalMICFailures += s.dot11RSNAStatsTKIPLocalMICFailures;
    sm.dot11RSNAStatsCCMPReplays += s.dot11RSNAStatsCCMPReplays;
    sm.dot11RSNAStatsCCMPDecryptErrors += s.dot11RSNAStatsCCMPDecryptErrors;
    sm.dot11RSNAStatsCMACReplays += s.dot11RSNAStatsCMACReplays;
    sm.dot11RSNAStatsBIPMICErrors += s.dot11RSNAStatsBIPMICErrors;
    bm.dot11RSNAStatsTKIPReplays += s.dot11RSNAStatsTKIPReplays;
    bm.dot11RSNAStatsTKIPICVErrors += s.dot11RSNAStatsTKIPICVErrors;
    bm.dot11RSNAStatsTKIPLocalMICFailures += s.dot11RSNAStatsTKIPLocalMICFailures;
    bm.dot11RSNAStatsCCMPReplays += s.dot11RSNAStatsCCMPReplays;
    bm.dot11RSNAStatsCCMPDecryptErrors += s.dot11RSNAStatsCCMPDecryptErrors;
    bm.dot11RSNAStatsCMACReplays += s.dot11RSNAStatsCMACReplays;
    bm.dot11RSNAStatsBIPMICErrors += s.dot11RSNAStatsBIPMICErrors;
    c->stats = {};
}

void count_duplicate(struct dot11_hsta *sta)
{
    sta->mib.dot11FrameDuplicateCount++;
    sta->bss->mib.dot11FrameDuplicateCount++;
}

// ---- reordering ----

// Runs every queued frame that is now in order, advancing the window start.
void reorder_release(struct dot11_hsta *sta, unsigned tid)
{
    uint16_t bit = uint16_t(1u << tid);
    for (;;) {
        struct dot11_hsta_queue *q = &sta->reorder[tid];
        struct packet *head = packet_queue_head(&q->queue);
        if (!head || dot11_tag_of(head)->seq != sta->reorder_start[tid])
            break;
        head = queue_pop(q);
        sta->reorder_start[tid] = next_seq(dot11_tag_of(head));
        if (!q->count)
            sta->reorder_pending &= uint16_t(~bit);
        dot11_hmac_rx_chain(sta, head, nullptr, 0);
        packet_release(head);
    }
    if (packet_queue_empty(&sta->reorder[tid].queue))
        sta->reorder_pending &= uint16_t(~bit);
}

// Stops waiting for the frames missing in front of the first queued one.
void reorder_give_up(struct dot11_hsta *sta, unsigned tid)
{
    struct packet *head = packet_queue_head(&sta->reorder[tid].queue);
    if (!head)
        return;
    uint16_t start = sta->reorder_start[tid];
    uint16_t first = dot11_tag_of(head)->seq;
    unsigned gap = (uint16_t(first - start) >> 4) & 0xfff;
    HMAC_LOG(sta->bss, LOG_DEBUG3, "Giving up on %u frames %04x-%04x from STA " MAC_FMT, gap,
             start, uint16_t(first - 1), STA_ARG(sta));
    sta->mib.dot11QosDiscardedFragmentCount += gap;
    sta->bss->mib.dot11QosDiscardedFragmentCount += gap;
    sta->reorder_start[tid] = first;
    reorder_release(sta, tid);
}

void reorder_timer_cb(struct timer *timer)
{
    struct dot11_hsta *sta = container_of(timer, struct dot11_hsta, reorder_timer);
    uint32_t wait = UINT32_MAX;
    for (unsigned tid = 0; tid < DOT11_HSTA_TIDS; tid++) {
        while (sta->reorder_pending & (1u << tid)) {
            uint32_t oldest = 0;
            list_for_each(node, &sta->reorder[tid].queue.head)
            {
                uint32_t age = age_ms(container_of(node, struct packet, queue));
                oldest = std::max(oldest, age);
            }
            if (oldest < DOT11_HSTA_REORDER_MS) {
                wait = std::min(wait, DOT11_HSTA_REORDER_MS - oldest);
                break;
            }
            reorder_give_up(sta, tid);
        }
    }
    if (sta->reorder_pending && wait != UINT32_MAX && !timer_ispending(&sta->reorder_timer))
        start_timer(sta, &sta->reorder_timer, wait, reorder_timer_cb);
}

} // namespace

namespace dot11_hmac_impl
{

void make_room(struct dot11_hsta *sta)
{
    while (dot11_hsta_held(sta) > DOT11_HSTA_HELD_MAX) {
        // Fragments first: anyone may send plaintext EAPOL fragments under a
        // station's address.  The MSDU that has waited longest goes.
        struct dot11_hsta_defrag *frags = nullptr;
        uint32_t frags_age = 0;
        for (auto &d : sta->defrag) {
            struct packet *head = packet_queue_head(&d.frags.queue);
            if (head && (!frags || age_ms(head) > frags_age)) {
                frags = &d;
                frags_age = age_ms(head);
            }
        }
        if (frags) {
            HMAC_LOG(sta->bss, LOG_DEBUG1,
                     "Discarding incomplete frame from STA " MAC_FMT " seq=%04x age %u ms",
                     STA_ARG(sta), dot11_tag_of(packet_queue_head(&frags->frags.queue))->seq,
                     frags_age);
            rx_drop(sta, DOT11_DROP_FRAGMENT);
            queue_purge(&frags->frags);
            frags->cipher = nullptr;
            continue;
        }
        // Then the gap of the TID whose first waiting frame has waited
        // longest: a give-up frees at least that frame.
        int tid = -1;
        uint32_t tid_age = 0;
        for (unsigned t = 0; t < DOT11_HSTA_TIDS; t++) {
            struct packet *head = packet_queue_head(&sta->reorder[t].queue);
            if (head && (tid < 0 || age_ms(head) > tid_age)) {
                tid = int(t);
                tid_age = age_ms(head);
            }
        }
        if (tid < 0)
            break; // the buffer alone, which has its own smaller limit
        reorder_give_up(sta, unsigned(tid));
    }
}

void purge_reorder_key(struct dot11_hsta *sta, unsigned slot)
{
    for (unsigned tid = 0; tid < DOT11_HSTA_TIDS; tid++) {
        struct dot11_hsta_queue *q = &sta->reorder[tid];
        list_for_each_safe(node, &q->queue.head)
        {
            struct packet *p = container_of(node, struct packet, queue);
            const struct dot11_tag *t = dot11_tag_of(p);
            if (!(t->flags & DOT11_TAG_PROTECTED) || t->key_slot != slot)
                continue;
            packet_queue_remove(p);
            ASSERT(q->count > 0 && q->bytes >= p->length);
            q->count--;
            q->bytes -= p->length;
            packet_release(p);
        }
        if (!q->count)
            sta->reorder_pending &= uint16_t(~(1u << tid));
    }
}

} // namespace dot11_hmac_impl

namespace
{

// A protected frame's packet number must lie between those of the waiting
// frames around it that the same key decrypted.  Sequence numbers are not
// protected: a copy of a waiting frame under another number must not take a
// place in the window, nor the original's.
bool pn_in_place(const struct dot11_tag *tag, const struct packet *before,
                 const struct packet *after)
{
    if (!(tag->flags & DOT11_TAG_PROTECTED))
        return true;
    auto same_key = [&](const struct packet *p) {
        const struct dot11_tag *t = dot11_tag_of(p);
        return (t->flags & DOT11_TAG_PROTECTED) && t->key_slot == tag->key_slot;
    };
    if (before && same_key(before) && dot11_tag_of(before)->pn >= tag->pn)
        return false;
    if (after && same_key(after) && dot11_tag_of(after)->pn <= tag->pn)
        return false;
    return true;
}

rx replayed(rx_ctx &c)
{
    struct dot11_cipher *k = &c.sta->cipher[dot11_tag_of(c.frame)->key_slot];
    dot11_cipher_replayed(k, c.frame->data);
    fold_stats(c.sta, k);
    return drop(c.sta, DOT11_DROP_CRYPTO);
}

// Step 4 for QoS data: the frame is in order (next), or queued or dropped.
// Only frames that decrypted get here.
rx reorder(rx_ctx &c, unsigned tid)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_tag *tag = dot11_tag_of(c.frame);
    uint16_t bit = uint16_t(1u << tid);
    if (!(sta->reorder_active & bit)) {
        HMAC_LOG(sta->bss, LOG_DEBUG4,
                 "Activating frame reordering for STA " MAC_FMT " on TID %u at seq=%04x",
                 STA_ARG(sta), tid, tag->seq);
        sta->reorder_active |= bit;
        sta->reorder_start[tid] = tag->seq;
    }
    uint16_t start = sta->reorder_start[tid];
    int16_t ahead = int16_t(tag->seq - start);
    if (ahead == 0) {
        if (!(sta->reorder_pending & bit)) {
            sta->reorder_start[tid] = next_seq(tag);
            return rx::next;
        }
        if (!pn_in_place(tag, nullptr, packet_queue_head(&sta->reorder[tid].queue)))
            return replayed(c);
        sta->reorder_start[tid] = next_seq(tag);
        // Frames it releases must follow it, so it cannot go back to the
        // host as the call's result: it is delivered here, first.
        dot11_hmac_rx_chain(sta, c.frame, nullptr, 0);
        reorder_release(sta, tid);
        return rx::consumed;
    }
    if (ahead < 0) {
        HMAC_LOG(sta->bss, LOG_DEBUG3,
                 "Discarding out-of-sequence frame from STA " MAC_FMT
                 " on TID %u: win=%04x/%u seq=%04x",
                 STA_ARG(sta), tid, start, sta->reorder_size[tid], tag->seq);
        count_duplicate(sta);
        return drop(sta, DOT11_DROP_DUPLICATE);
    }
    // Ahead of the window start: queued in order of distance from it.
    struct dot11_hsta_queue *q = &sta->reorder[tid];
    struct packet *pos = nullptr, *before = nullptr;
    for (struct list *node = q->queue.head._prev; node != &q->queue.head; node = node->_prev) {
        struct packet *p = container_of(node, struct packet, queue);
        int16_t d = int16_t(dot11_tag_of(p)->seq - start);
        if (d == ahead) {
            HMAC_LOG(sta->bss, LOG_DEBUG3,
                     "Discarding duplicate frame from STA " MAC_FMT " seq=%04x", STA_ARG(sta),
                     tag->seq);
            count_duplicate(sta);
            return drop(sta, DOT11_DROP_DUPLICATE);
        }
        if (d < ahead) {
            before = p;
            break;
        }
        pos = p;
    }
    if (!pn_in_place(tag, before, pos))
        return replayed(c);
    if (pos)
        queue_insert_before(q, pos, c.frame);
    else
        queue_append(q, c.frame);
    sta->reorder_pending |= bit;
    if (q->count > sta->reorder_size[tid])
        reorder_give_up(sta, tid);
    make_room(sta);
    if (sta->reorder_pending && !timer_ispending(&sta->reorder_timer))
        start_timer(sta, &sta->reorder_timer, DOT11_HSTA_REORDER_MS, reorder_timer_cb);
    return rx::consumed;
}

// ---- fragments ----

void defrag_timer_cb(struct timer *timer)
{
    struct dot11_hsta *sta = container_of(timer, struct dot11_hsta, defrag_timer);
    uint32_t wait = UINT32_MAX;
    for (auto &d : sta->defrag) {
        struct packet *head = packet_queue_head(&d.frags.queue);
        if (!head)
            continue;
        uint32_t age = age_ms(head);
        if (age < DOT11_HSTA_DEFRAG_MS) {
            wait = std::min(wait, DOT11_HSTA_DEFRAG_MS - age);
            continue;
        }
        HMAC_LOG(sta->bss, LOG_DEBUG1,
                 "Discarding incomplete frame from STA " MAC_FMT " seq=%04x age %u ms",
                 STA_ARG(sta), dot11_tag_of(head)->seq, age);
        rx_drop(sta, DOT11_DROP_FRAGMENT);
        queue_purge(&d.frags);
        d.cipher = nullptr;
    }
    if (wait != UINT32_MAX)
        start_timer(sta, &sta->defrag_timer, wait, defrag_timer_cb);
}

// 6: defragmentation.
rx defrag(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_tag *tag = dot11_tag_of(c.frame);
    unsigned frag = tag->seq & 0x000f;
    bool more = tag->flags & DOT11_TAG_MOREFRAGS;
    if (frag == 0 && !more)
        return rx::next;
    struct dot11_hsta_defrag *d = &sta->defrag[dot11_tag_tid(tag)];
    if (frag == 0) {
        queue_purge(&d->frags);
        queue_append(&d->frags, c.frame);
        d->cipher = c.cipher;
        d->pn = c.pn;
        if (!timer_ispending(&sta->defrag_timer))
            start_timer(sta, &sta->defrag_timer, DOT11_HSTA_DEFRAG_MS, defrag_timer_cb);
        make_room(sta);
        return rx::consumed;
    }
    struct packet *first = packet_queue_head(&d->frags.queue);
    if (first && age_ms(first) >= DOT11_HSTA_DEFRAG_MS) {
        rx_drop(sta, DOT11_DROP_FRAGMENT);
        queue_purge(&d->frags);
        first = nullptr;
    }
    if (!first) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Missing 1:st fragment from STA " MAC_FMT " seq=%04x",
                 STA_ARG(sta), tag->seq);
        return drop(sta, DOT11_DROP_FRAGMENT);
    }
    struct packet *last = container_of(d->frags.queue.head._prev, struct packet, queue);
    if (uint16_t(dot11_tag_of(last)->seq + 1) != tag->seq) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Out-of-sequence fragment from " MAC_FMT " seq=%04x",
                 STA_ARG(sta), tag->seq);
        return drop(sta, DOT11_DROP_FRAGMENT);
    }
    // Only fragments protected alike, by the same key with consecutive packet
    // numbers, make one MSDU: anything else would let a forged or plaintext
    // fragment complete a protected frame.
    bool prot = tag->flags & DOT11_TAG_PROTECTED;
    if (c.cipher != d->cipher || prot != bool(dot11_tag_of(first)->flags & DOT11_TAG_PROTECTED) ||
        (c.cipher && c.pn != d->pn + 1)) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding mixed fragment from STA " MAC_FMT " seq=%04x",
                 STA_ARG(sta), tag->seq);
        return drop(sta, DOT11_DROP_FRAGMENT);
    }
    if (packet_headsize(c.frame) < tag->hdrlen) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding short MPDU frame %u bytes", c.frame->length);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    packet_pull(c.frame, tag->hdrlen);
    queue_append(&d->frags, c.frame);
    d->pn = c.pn;
    if (more) {
        make_room(sta);
        return rx::consumed;
    }

    // The last fragment: the MSDU is whole.
    struct packet *msdu = queue_pop(&d->frags);
    struct dot11_tag *mtag = dot11_tag_of(msdu);
    unsigned mpdus = dot11_tag_mpdus(mtag);
    unsigned length = mtag->length;
    struct packet *f;
    bool fits = true;
    while ((f = queue_pop(&d->frags))) {
        const struct dot11_tag *ftag = dot11_tag_of(f);
        mpdus += dot11_tag_mpdus(ftag);
        length += ftag->length;
        if (!fits || packet_concat(msdu, f) < 0) {
            fits = false;
            packet_release(f);
        }
    }
    d->cipher = nullptr;
    if (!fits) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding oversized frame from STA " MAC_FMT " seq=%04x",
                 STA_ARG(sta), tag->seq);
        packet_release(msdu);
        return drop(sta, DOT11_DROP_FRAGMENT);
    }
    mtag->counts = (mtag->counts & ~DOT11_TAG_MPDUS_MASK) | std::min(mpdus, 31u);
    mtag->length = uint16_t(std::min(length, 65535u));
    mtag->flags &= uint16_t(~DOT11_TAG_MOREFRAGS);
    packet_normalize(msdu, -1, -1);
    dot11_hmac_rx_chain(sta, msdu, c.cipher, 0);
    packet_release(msdu);
    return rx::consumed;
}

// ---- steps ----

// 1: the tag from the header.
rx fill(rx_ctx &c)
{
    fill_tag(c.sta, c.frame);
    return rx::next;
}

// 2: classification and data admission.
rx admit(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_tag *tag = dot11_tag_of(c.frame);
    if ((tag->flags & DOT11_TAG_TYPE_MASK) != (IEEE80211_FTYPE_DATA >> 2))
        return rx::next;
    unsigned subtype = (tag->flags & DOT11_TAG_SUBTYPE_MASK) >> DOT11_TAG_SUBTYPE_SHIFT;
    bool group = dot11_hsta_is_group(sta);
    if (subtype == 4 || subtype == 12) {
        if (group || !sta_associated(sta))
            return drop(sta, DOT11_DROP_STATE);
        ieee80211_reverse_hdr(reinterpret_cast<struct ieee80211_hdr *>(c.frame->data));
        sta->bss->ops.transmit(sta, c.frame);
        return rx::consumed;
    }
    bool admitted = group || sta_associated(sta);
    // Plaintext data cannot pass a protected BSS: only what may be the
    // station's EAPOL is worth a buffer slot or a look at the reorder window.
    // A later plaintext fragment of an admitted station may only join a
    // plaintext first fragment, which had to be EAPOL to get here.
    if (bss_rsna(sta->bss) && !(tag->flags & DOT11_TAG_PROTECTED) &&
        !(admitted && (tag->seq & 0x000f) != 0)) {
        uint16_t type = snap_type(c.frame, tag->hdrlen);
        if (type != ETH_P_EAPOL && type != ETH_P_PREAUTH) {
            HMAC_LOG(sta->bss, LOG_DEBUG1,
                     "Dropping unencrypted data from STA " MAC_FMT " ethertype=%04x len=%u",
                     STA_ARG(sta), type, c.frame->length);
            return drop(sta, DOT11_DROP_UNPROTECTED);
        }
    }
    if (admitted)
        return rx::next;
    buffer_frame(sta, c.frame);
    return rx::consumed;
}

// 4: duplicates and reordering, for frames that decrypted: the sequence
// number of a frame forged without the key must not move the window or the
// last sequence number, or the station's own frames would be lost as old.
rx dedup(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_tag *tag = dot11_tag_of(c.frame);
    bool retry = tag->flags & DOT11_TAG_RETRY;
    if ((tag->flags & DOT11_TAG_TYPE_MASK) == (IEEE80211_FTYPE_MGMT >> 2)) {
        if (retry)
            HMAC_LOG(sta->bss, LOG_DEBUG1,
                     "Accepting %s (retry) from STA " MAC_FMT " seq=%04x",
                     ieee80211_frame_name(load_le16(c.frame->data)), STA_ARG(sta), tag->seq);
        return rx::next;
    }
    // Plaintext in a protected BSS is EAPOL at most (step 2), and anyone can
    // send it under the station's address: it must not move the window or
    // the last sequence number, or the station's own frames would be lost.
    if (bss_rsna(sta->bss) && !(tag->flags & DOT11_TAG_PROTECTED))
        return rx::next;
    unsigned tid = dot11_tag_tid(tag);
    if (tid < DOT11_HSTA_TIDS)
        return reorder(c, tid);
    if (retry && tag->seq == sta->rx_last_seq) {
        HMAC_LOG(sta->bss, LOG_DEBUG3, "Discarding duplicate frame from STA " MAC_FMT " seq=%04x",
                 STA_ARG(sta), tag->seq);
        count_duplicate(sta);
        return drop(sta, DOT11_DROP_DUPLICATE);
    }
    sta->rx_last_seq = tag->seq;
    return rx::next;
}

// A data frame that the window or the last sequence number already covers:
// a retransmission whose acknowledgement was lost, or anyone's copy.  It is
// dropped as a duplicate before it costs a decryption (and before a replay
// counter takes it for an attack); looking moves nothing.
bool seen_before(struct dot11_hsta *sta, const struct dot11_tag *tag)
{
    unsigned tid = dot11_tag_tid(tag);
    if (tid >= DOT11_HSTA_TIDS) {
        if (!(tag->flags & DOT11_TAG_RETRY) || tag->seq != sta->rx_last_seq)
            return false;
        HMAC_LOG(sta->bss, LOG_DEBUG3, "Discarding duplicate frame from STA " MAC_FMT " seq=%04x",
                 STA_ARG(sta), tag->seq);
        return true;
    }
    if (!(sta->reorder_active & (1u << tid)))
        return false;
    uint16_t start = sta->reorder_start[tid];
    int16_t ahead = int16_t(tag->seq - start);
    if (ahead < 0) {
        HMAC_LOG(sta->bss, LOG_DEBUG3,
                 "Discarding out-of-sequence frame from STA " MAC_FMT
                 " on TID %u: win=%04x/%u seq=%04x",
                 STA_ARG(sta), tid, start, sta->reorder_size[tid], tag->seq);
        return true;
    }
    const struct dot11_hsta_queue *q = &sta->reorder[tid];
    for (const struct list *node = q->queue.head._prev; node != &q->queue.head;
         node = node->_prev) {
        int16_t d =
            int16_t(dot11_tag_of(container_of_const(node, struct packet, queue))->seq - start);
        if (d < ahead)
            break;
        if (d == ahead) {
            HMAC_LOG(sta->bss, LOG_DEBUG3,
                     "Discarding duplicate frame from STA " MAC_FMT " seq=%04x", STA_ARG(sta),
                     tag->seq);
            return true;
        }
    }
    return false;
}

// The replay check against what was accepted waits for reordering (step 5).
int decrypt_with(struct dot11_cipher *k, struct packet *frame, uint64_t *pn)
{
    *pn = 0;
    switch (k->kind) {
    case DOT11_CIPHER_KIND_CCMP:
        return dot11_ccmp_decrypt_unordered(k, frame, pn);
    case DOT11_CIPHER_KIND_TKIP:
        return dot11_tkip_decrypt_unordered(k, frame, pn);
    default:
        return 0; // BIP checks the whole frame in step 7
    }
}

// The frame keeps its key and packet number through the reorder queue.
rx decrypted(rx_ctx &c, struct dot11_cipher *k, uint64_t pn)
{
    struct dot11_tag *tag = dot11_tag_of(c.frame);
    tag->key_slot = uint8_t(k - c.sta->cipher);
    tag->pn = pn;
    c.cipher = k;
    c.pn = pn;
    return rx::next;
}

// 3: decryption, with both key slots while a new key waits for activation.
rx decrypt(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    if (!(tag->flags & DOT11_TAG_PROTECTED))
        return rx::next;
    if ((tag->flags & DOT11_TAG_TYPE_MASK) == (IEEE80211_FTYPE_DATA >> 2) &&
        seen_before(sta, tag)) {
        count_duplicate(sta);
        return drop(sta, DOT11_DROP_DUPLICATE);
    }
    unsigned hdrlen = tag->hdrlen;
    if (packet_headsize(frame) < hdrlen + 4) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Short frame %u bytes from STA " MAC_FMT, frame->length,
                 STA_ARG(sta));
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    unsigned key_id = frame->data[hdrlen + 3] >> 6;
    struct dot11_cipher *cur = current_key(sta), *next = spare_key(sta);
    bool use_cur = cur->installed && cur->key_index == key_id;
    bool use_next = next->installed && next->key_index == key_id;
    if (!use_cur && !use_next) {
        if (is_group(frame->data + 4))
            HMAC_LOG(sta->bss, LOG_DEBUG1, "No multicast key set");
        else
            HMAC_LOG(sta->bss, LOG_DEBUG1, "STA " MAC_FMT " has no unicast key set",
                     STA_ARG(sta));
        return drop(sta, DOT11_DROP_NO_KEY);
    }
    struct dot11_cipher *k = use_cur ? cur : next;
    if (packet_headsize(frame) < hdrlen + k->hdr_len || packet_tailsize(frame) < k->tail_len ||
        frame->length < hdrlen + k->hdr_len + k->tail_len) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Short %s frame %u bytes from STA " MAC_FMT, k->name,
                 frame->length, STA_ARG(sta));
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    if (use_cur && use_next && !packet_is_chain(frame)) {
        // The new key first, on a copy: a failed attempt may leave its bytes changed.
        struct packet *copy = packet_copy(frame);
        if (copy) {
            struct dot11RSNAStats before = next->stats;
            uint64_t pn;
            if (decrypt_with(next, copy, &pn) == 0) {
                packet_pull(frame, next->hdr_len);
                packet_cut(frame, copy->length);
                memcpy(frame->data, copy->data, copy->length);
                packet_release(copy);
                return decrypted(c, next, pn);
            }
            // A frame of the current key is no error of the new one.
            next->stats = before;
            packet_release(copy);
        }
        k = cur;
    }
    uint64_t pn;
    if (decrypt_with(k, frame, &pn) < 0) {
        fold_stats(sta, k);
        return drop(sta, DOT11_DROP_CRYPTO);
    }
    return decrypted(c, k, pn);
}

// 5: the replay check, in the order the frames now have.
rx replay(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_tag *tag = dot11_tag_of(c.frame);
    if (!(tag->flags & DOT11_TAG_PROTECTED))
        return rx::next;
    struct dot11_cipher *k = &sta->cipher[tag->key_slot];
    if (!k->installed) { // its key went while it waited (frames of a key leave with it)
        HMAC_LOG(sta->bss, LOG_DEBUG1, "STA " MAC_FMT " has no unicast key set", STA_ARG(sta));
        return drop(sta, DOT11_DROP_NO_KEY);
    }
    if (dot11_cipher_accept_pn(k, c.frame->data, tag->pn) < 0) {
        fold_stats(sta, k);
        return drop(sta, DOT11_DROP_CRYPTO);
    }
    c.cipher = k;
    c.pn = tag->pn;
    return rx::next;
}

// 7: the MIC over the whole MSDU.
rx check_mic(rx_ctx &c)
{
    struct dot11_cipher *k = c.cipher;
    if (!k)
        return rx::next;
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    if (packet_tailsize(frame) < k->mic_len ||
        frame->length < dot11_tag_of(frame)->hdrlen + k->mic_len) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Short %s frame %u bytes from STA " MAC_FMT, k->name,
                 frame->length, STA_ARG(sta));
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    int rc = 0;
    if (k->kind == DOT11_CIPHER_KIND_TKIP)
        rc = dot11_tkip_demic(k, frame);
    else if (k->kind == DOT11_CIPHER_KIND_BIP)
        rc = dot11_bip_demic(k, frame);
    if (rc < 0) {
        // Countermeasures are for Michael failures only.
        if (k->kind == DOT11_CIPHER_KIND_TKIP && sta->bss->ops.mic_failure)
            sta->bss->ops.mic_failure(sta);
        fold_stats(sta, k);
        return drop(sta, DOT11_DROP_CRYPTO);
    }
    return rx::next;
}

// 8: management frames end here.
rx mlme(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    if ((tag->flags & DOT11_TAG_TYPE_MASK) != (IEEE80211_FTYPE_MGMT >> 2))
        return rx::next;
    uint16_t fc = load_le16(frame->data);
    if (packet_is_chain(frame)) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding fragmented MLME %s frame %u bytes",
                 ieee80211_frame_name(fc), frame->length);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    unsigned min = mgmt_min_len(fc, tag->hdrlen);
    unsigned subtype = ieee80211_fc_subtype(fc);
    if (frame->length < min ||
        (subtype != 13 && subtype != 14 &&
         !ieee80211_valid_ies(frame->data + min, int(frame->length - min)))) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding malformed MLME %s frame %u bytes",
                 ieee80211_frame_name(fc), frame->length);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    if (subtype == 13)
        snoop_block_ack(sta, frame);
    unsigned mpdus = dot11_tag_mpdus(tag), msdus = dot11_tag_msdus(tag);
    sta->mib.dot11ReceivedFragmentCount += mpdus;
    sta->mib.dot11ReceivedFrameCount += msdus;
    sta->bss->mib.dot11ReceivedFragmentCount += mpdus;
    sta->bss->mib.dot11ReceivedFrameCount += msdus;
    sta->bss->ops.deliver_mlme(sta, frame);
    return rx::consumed;
}

// 9: the 802.11 header goes.
rx decap(rx_ctx &c)
{
    unsigned hdrlen = dot11_tag_of(c.frame)->hdrlen;
    if (packet_headsize(c.frame) < hdrlen) {
        HMAC_LOG(c.sta->bss, LOG_DEBUG1, "Discarding short MPDU frame %u bytes", c.frame->length);
        return drop(c.sta, DOT11_DROP_MALFORMED);
    }
    packet_pull(c.frame, hdrlen);
    return rx::next;
}

// 10: an A-MSDU becomes its subframes.
rx split(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct dot11_hmac *hmac = sta->bss;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    if (!(tag->flags & DOT11_TAG_AMSDU))
        return rx::next;
    uint32_t opts = sta->mib.hstaOptions;
    if (!(opts & DOT11_HSTA_AMSDU_ACTIVATED)) {
        HMAC_LOG(hmac, LOG_DEBUG1,
                 "Discarding unexpected A-MSDU frame from STA " MAC_FMT
                 " with SPP capabilities %c%c",
                 STA_ARG(sta), (opts & DOT11_HSTA_SPP_AMSDU_CAPABLE) ? 'C' : '-',
                 (opts & DOT11_HSTA_SPP_AMSDU_REQUIRED) ? 'R' : '-');
        return drop(sta, DOT11_DROP_AMSDU);
    }
    if (is_tkip(sta->mib.dot11RSNAPairwiseCipherSelected)) {
        HMAC_LOG(hmac, LOG_DEBUG1,
                 "Discarding unexpected A-MSDU frame from STA " MAC_FMT " with TKIP cipher",
                 STA_ARG(sta));
        return drop(sta, DOT11_DROP_AMSDU);
    }
    // Fragments of an A-MSDU could be spliced from different frames.
    if (dot11_tag_mpdus(tag) > 1) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Discarding fragmented A-MSDU frame from STA " MAC_FMT,
                 STA_ARG(sta));
        return drop(sta, DOT11_DROP_AMSDU);
    }
    size_t len = frame->length;
    uint8_t sub[AMSDU_SUBHDR_LEN];
    bool spp = (hmac->mib.hmacOptions & DOT11_HMAC_SPP_AMSDU_CAPABLE) &&
               (opts & DOT11_HSTA_SPP_AMSDU_CAPABLE);
    if (!spp && packet_read(frame, 0, 6, sub) == 6 && memcmp(sub, rfc1042_hdr, 6) == 0) {
        HMAC_LOG(hmac, LOG_DEBUG1,
                 "Discarding unprotected A-MSDU frame from STA " MAC_FMT
                 " with initial RFC 1042 LLC/SNAP header",
                 STA_ARG(sta));
        return drop(sta, DOT11_DROP_AMSDU);
    }
    // Every subframe must be whole and come from the station before any is
    // taken: a frame that only looks like an A-MSDU yields nothing.
    bool ap = is_ap(hmac);
    for (size_t pos = 0;;) {
        if (len - pos < AMSDU_SUBHDR_LEN) {
            HMAC_LOG(hmac, LOG_DEBUG1, "Discarding truncated A-MSDU frame from STA " MAC_FMT
                     " %u bytes", STA_ARG(sta), unsigned(len));
            return drop(sta, DOT11_DROP_AMSDU);
        }
        packet_read(frame, pos, AMSDU_SUBHDR_LEN, sub);
        size_t end = pos + AMSDU_SUBHDR_LEN + load_be16(sub + 12);
        if (end > len) {
            HMAC_LOG(hmac, LOG_DEBUG1, "Discarding truncated A-MSDU frame from STA " MAC_FMT
                     " %u bytes", STA_ARG(sta), unsigned(len));
            return drop(sta, DOT11_DROP_AMSDU);
        }
        if (ap && memcmp(sub + 6, sta->mib.dot11StationID, 6) != 0) {
            HMAC_LOG(hmac, LOG_DEBUG1,
                     "Discarding A-MSDU frame from STA " MAC_FMT " with subframe source " MAC_FMT,
                     STA_ARG(sta), MAC_ARG(sub + 6));
            return drop(sta, DOT11_DROP_AMSDU);
        }
        size_t next = end + ((4 - (end - pos) % 4) % 4);
        if (next >= len || len - next < 4)
            break; // at most the last subframe's padding is left
        pos = next;
    }
    bool first = true;
    for (size_t pos = 0;;) {
        packet_read(frame, pos, AMSDU_SUBHDR_LEN, sub);
        size_t n = load_be16(sub + 12);
        size_t end = pos + AMSDU_SUBHDR_LEN + n;
        struct packet *msdu = nullptr;
        if (n > 0) {
            msdu = packet_select(frame, pos + AMSDU_SUBHDR_LEN, n);
            if (!msdu) {
                HMAC_LOG(hmac, LOG_DEBUG1, "Out of buffer space");
                rx_drop(sta, DOT11_DROP_NO_MEMORY);
                break;
            }
        } else {
            HMAC_LOG(hmac, LOG_DEBUG1, "Discarding frame without LLC header %u bytes", 0u);
            rx_drop(sta, DOT11_DROP_MALFORMED);
        }
        if (msdu) {
            struct dot11_tag *mtag = dot11_tag_of(msdu);
            memcpy(mtag->da, sub, 6);
            memcpy(mtag->sa, sub + 6, 6);
            msdu->flags |= DOT11_PACKET_AMSDU;
            if (!first) {
                // The A-MSDU is counted once, each MSDU once.
                mtag->length = 0;
                mtag->counts &= ~DOT11_TAG_MPDUS_MASK;
                mtag->flags &= uint16_t(~DOT11_TAG_AMSDU);
            }
            first = false;
            dot11_hmac_rx_chain(sta, msdu, c.cipher, 0);
            packet_release(msdu);
        }
        size_t next = end + ((4 - (end - pos) % 4) % 4);
        if (next >= len || len - next < 4)
            break;
        pos = next;
    }
    return rx::consumed;
}

// 11: LLC/SNAP to an Ethernet header.
rx to_ether(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    unsigned len = frame->length;
    uint8_t llc[LLC_SNAP_LEN];
    if (len >= LLC_SNAP_LEN && packet_headsize(frame) < LLC_SNAP_LEN)
        packet_normalize(frame, -1, -1); // the header is rewritten in place
    if (len < LLC_SNAP_LEN || packet_headsize(frame) < LLC_SNAP_LEN) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding frame without LLC header %u bytes", len);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    memcpy(llc, frame->data, sizeof(llc));
    bool snap = memcmp(llc, rfc1042_hdr, sizeof(rfc1042_hdr)) == 0;
    if (!snap && len > 1500) {
        // Its length field would read as an EtherType.
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding frame without LLC header %u bytes", len);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    size_t need = snap ? ETH_HLEN - 8 : ETH_HLEN;
    if (packet_headroom(frame) < need) {
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Insufficient headroom %zu bytes", packet_headroom(frame));
        return drop(sta, DOT11_DROP_NO_MEMORY);
    }
    uint8_t *eth;
    if (snap) {
        packet_pull(frame, 6);
        eth = packet_prepend(frame, 12);
    } else {
        eth = packet_prepend(frame, ETH_HLEN);
        if (eth)
            store_be16(eth + 12, uint16_t(len));
    }
    if (!eth) { // the frame would pass the largest packet
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Discarding frame without LLC header %u bytes", len);
        return drop(sta, DOT11_DROP_MALFORMED);
    }
    memcpy(eth, tag->da, 6);
    memcpy(eth + 6, tag->sa, 6);
    return rx::next;
}

// 12: port control.
rx port(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    struct dot11_tag *tag = dot11_tag_of(frame);
    uint16_t type = load_be16(frame->data + 12);
    if (type == ETH_P_EAPOL || type == ETH_P_PREAUTH)
        return rx::next;
    // Before buffering: plaintext must not wait for authorization and pass then.
    if (bss_rsna(sta->bss) && !(tag->flags & DOT11_TAG_PROTECTED)) {
        HMAC_LOG(sta->bss, LOG_DEBUG1,
                 "Dropping unencrypted data from STA " MAC_FMT " ethertype=%04x len=%u",
                 STA_ARG(sta), type, frame->length);
        return drop(sta, DOT11_DROP_UNPROTECTED);
    }
    if (!sta_authorized(sta)) {
        // Back to this step on release, to be checked again.
        tag->stage = RX_PORT;
        buffer_frame(sta, frame);
        return rx::consumed;
    }
    return rx::next;
}

// 13: counters and delivery.
int deliver(rx_ctx &c)
{
    struct dot11_hsta *sta = c.sta;
    struct packet *frame = c.frame;
    const struct dot11_tag *tag = dot11_tag_of(frame);
    if (!dot11_hsta_is_group(sta)) {
        unsigned mpdus = dot11_tag_mpdus(tag), msdus = dot11_tag_msdus(tag);
        bool amsdu = tag->flags & DOT11_TAG_AMSDU;
        unsigned inner = amsdu ? unsigned(tag->length - tag->hdrlen) : 0;
        // Station and BSS records share the names, not the layout.
        auto add = [&](auto &m) {
            m.dot11ReceivedFragmentCount += mpdus;
            m.dot11ReceivedFrameCount += msdus;
            m.dot11ReceivedFragmentOctets += tag->length;
            if (amsdu) {
                m.dot11ReceivedAMSDUCount++;
                m.dot11ReceivedOctetsInAMSDUCount += inner;
            }
        };
        add(sta->mib);
        add(sta->bss->mib);
    }
    if (c.direct)
        return 0;
    sta->bss->ops.deliver_data(sta, frame);
    return -1;
}

} // namespace

namespace dot11_hmac_impl
{

enum dot11_hmac_drop check_header(struct dot11_hsta *sta, const struct packet *frame, bool rx_dir)
{
    struct dot11_hmac *hmac = sta->bss;
    unsigned first = packet_headsize(frame);
    uint16_t fc = first >= 2 ? load_le16(frame->data) : 0;
    if (first < 16 || first < hdrlen_of(fc)) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Discarding short MPDU frame %u bytes", frame->length);
        return DOT11_DROP_MALFORMED;
    }
    if (fc & 0x0003) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Bad protocol version fc=%04x", fc);
        return DOT11_DROP_MALFORMED;
    }
    unsigned type = fc & IEEE80211_FCTL_TYPE;
    if (type == IEEE80211_FTYPE_CTL || type == IEEE80211_FTYPE_EXT) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Discarding control frame %u bytes", frame->length);
        return DOT11_DROP_MALFORMED;
    }
    bool ap = is_ap(hmac);
    bool to_ap = rx_dir == ap; // frames towards the access point
    if (type == IEEE80211_FTYPE_DATA) {
        unsigned ds = fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS);
        if (ds != (to_ap ? IEEE80211_FCTL_TODS : IEEE80211_FCTL_FROMDS)) {
            HMAC_LOG(hmac, LOG_DEBUG1, "Wrong direction fc=%04x", fc);
            return DOT11_DROP_ADDRESS;
        }
    } else if (fc & IEEE80211_FCTL_PROTECTED) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Discarding protected management frame %u bytes",
                 frame->length);
        return DOT11_DROP_MALFORMED;
    }
    const uint8_t *a1 = frame->data + 4, *a2 = frame->data + 10;
    const uint8_t *bssid = to_ap ? a1 : a2, *peer = to_ap ? a2 : a1;
    if (memcmp(bssid, hmac->mib.dot11StationID, 6) != 0) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Wrong BSSID " MAC_FMT, MAC_ARG(bssid));
        return DOT11_DROP_ADDRESS;
    }
    if (memcmp(peer, sta->mib.dot11StationID, 6) != 0 &&
        !(dot11_hsta_is_group(sta) && is_group(peer))) {
        HMAC_LOG(hmac, LOG_DEBUG1, "Bad STA address " MAC_FMT, MAC_ARG(peer));
        return DOT11_DROP_ADDRESS;
    }
    return DOT11_DROP_REASONS;
}

void fill_tag(struct dot11_hsta *sta, struct packet *frame)
{
    struct dot11_tag *tag = dot11_tag_of(frame);
    const uint8_t *hdr = frame->data;
    uint16_t fc = load_le16(hdr);
    unsigned hdrlen = hdrlen_of(fc);
    tag->hdrlen = uint8_t(hdrlen);
    tag->length = frame->length;
    tag->seq = load_le16(hdr + 22);
    unsigned type = ieee80211_fc_type(fc), subtype = ieee80211_fc_subtype(fc);
    unsigned tid = DOT11_TID_NONQOS;
    bool amsdu = false;
    if (fc & IEEE80211_FCTL_TYPE) {
        // Only data frames get here besides management frames.
        bool wds = (fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) ==
                   (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS);
        unsigned qos = wds ? 30 : 24;
        if ((subtype & 0x8) && qos + 2 <= hdrlen) {
            if (!dot11_hsta_is_group(sta))
                tid = hdr[qos] & 7;
            amsdu = (subtype & 0xc) == 0x8 && (hdr[qos] & 0x80);
        }
    }
    uint16_t flags = uint16_t(type | subtype << DOT11_TAG_SUBTYPE_SHIFT |
                              tid << DOT11_TAG_TID_SHIFT);
    if (fc & IEEE80211_FCTL_RETRY)
        flags |= DOT11_TAG_RETRY;
    if (fc & IEEE80211_FCTL_PROTECTED)
        flags |= DOT11_TAG_PROTECTED;
    if (fc & IEEE80211_FCTL_MOREFRAGS)
        flags |= DOT11_TAG_MOREFRAGS;
    if (amsdu)
        flags |= DOT11_TAG_AMSDU;
    tag->flags = flags;
    tag->counts = DOT11_TAG_COUNTS(1, 1);
    tag->time = now_ms();
    if (fc & IEEE80211_FCTL_TODS) {
        memcpy(tag->da, hdr + 16, 6);
        memcpy(tag->sa, hdr + 10, 6);
    } else {
        memcpy(tag->da, hdr + 4, 6);
        memcpy(tag->sa, hdr + 16, 6);
    }
}

} // namespace dot11_hmac_impl

int dot11_hmac_rx_chain(struct dot11_hsta *sta, struct packet *frame, struct dot11_cipher *cipher,
                        int direct)
{
    packet_hold(frame);
    rx_ctx c = {sta, frame, cipher, 0, direct != 0};
    struct dot11_tag *tag = dot11_tag_of(frame);
    int rc = -1;
    for (rx r = rx::next; r == rx::next;) {
        switch (tag->stage++) {
        case RX_CHECK:
            if (enum dot11_hmac_drop why = check_header(sta, frame, true);
                why != DOT11_DROP_REASONS) {
                r = drop(sta, why);
                break;
            }
            sta->mib.dot11ReceiveTimeStamp = now_s();
            break;
        case RX_TAG:
            r = fill(c);
            break;
        case RX_ADMIT:
            r = admit(c);
            break;
        case RX_DECRYPT:
            r = decrypt(c);
            break;
        case RX_DEDUP:
            r = dedup(c);
            break;
        case RX_REPLAY:
            r = replay(c);
            break;
        case RX_DEFRAG:
            r = defrag(c);
            break;
        case RX_MIC:
            r = check_mic(c);
            break;
        case RX_MLME:
            r = mlme(c);
            break;
        case RX_DECAP:
            r = decap(c);
            break;
        case RX_AMSDU:
            r = split(c);
            break;
        case RX_ETHER:
            r = to_ether(c);
            break;
        case RX_PORT:
            r = port(c);
            break;
        case RX_DELIVER:
            rc = deliver(c);
            r = rx::consumed;
            break;
        default:
            ASSERT(tag->stage <= RX_DELIVER + 1);
        }
    }
    packet_release(frame);
    return rc;
}

int dot11_hmac_receive(struct dot11_hsta *sta, struct packet *frame)
{
    memset(frame->control, 0, DOT11_TAG_SIZE);
    return dot11_hmac_rx_chain(sta, frame, nullptr, 1);
}
