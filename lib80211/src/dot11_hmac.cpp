// High-level MAC: the BSS object, station state, keys, the buffer for frames
// of stations that may not pass yet, and the Block Ack policy for A-MSDUs.
#include <algorithm>
#include <cstring>

#include "dot11_hmac_impl.h"
#include "lib80211/dot11_format.h"

using namespace dot11_hmac_impl;

namespace
{

// "STA xx:..:xx" or, for the group station, its own wording.
#define STA_ARG(sta) MAC_ARG((sta)->mib.dot11StationID)

// Needs a station whose memory is already zeroed, as dot11_hmac_init_sta does. It readies the
// queue heads so that the purge and pop helpers can run on a station that never received a frame.
void sta_init_queues(struct dot11_hsta *sta)
{
    queue_init(&sta->buffered);
    for (auto &q : sta->reorder)
        queue_init(&q);
    for (auto &d : sta->defrag) {
        queue_init(&d.frags);
        d.cipher = nullptr;
        d.pn = 0;
    }
}

// Completes the "un%s" in the log texts with the first step the station still lacks: one not yet
// associated reads "unassociated", one that is associated reads "unauthorized".
const char *unstate(const struct dot11_hsta *sta)
{
    return sta_associated(sta) ? "authorized" : "associated";
}

// The TID's A-MSDU aggregation follows what the station's Block Ack
// agreement supports.
void reevaluate_amsdu(struct dot11_hsta *sta, unsigned tid)
{
    // Both the BSS and the station must have A-MSDU activated; otherwise the per-TID masks stay as
    // they are.
    struct dot11_hmac *hmac = sta->bss;
    if (!(hmac->mib.hmacOptions & DOT11_HMAC_AMSDU_ACTIVATED) ||
        !(sta->mib.hstaOptions & DOT11_HSTA_AMSDU_ACTIVATED))
        return;
    uint16_t bit = uint16_t(1u << tid);
    // Acts only where the two masks disagree, so a repeated response logs nothing. An HT station
    // associates with all bits enabled and none supported, so the first ADDBA response on TID 5
    // without the A-MSDU bit clears bit 5 here.
    if ((sta->amsdu_supported & bit) && !(sta->amsdu_enabled & bit)) {
        sta->amsdu_enabled |= bit;
        HMAC_LOG(hmac, LOG_DEBUG2,
                 "A-MSDU in A-MPDU aggregation enabled on TID %u for STA " MAC_FMT, tid,
                 STA_ARG(sta));
    } else if (!(sta->amsdu_supported & bit) && (sta->amsdu_enabled & bit)) {
        sta->amsdu_enabled &= uint16_t(~bit);
        HMAC_LOG(hmac, LOG_DEBUG2,
                 "A-MSDU in A-MPDU aggregation disabled on TID %u for STA " MAC_FMT, tid,
                 STA_ARG(sta));
    }
}

// Expires frames from the head, which is the oldest since buffer_frame appends at the tail. The
// first frame still young enough ends the run, because those behind it are younger.
void buffer_timer_cb(struct timer *timer)
{
    struct dot11_hsta *sta = container_of(timer, struct dot11_hsta, buffer_timer);
    struct packet *frame;
    while ((frame = packet_queue_head(&sta->buffered.queue))) {
        uint32_t age = age_ms(frame);
        if (age < DOT11_HSTA_BUFFER_MS) {
            // Re-arms for the rest of the head frame's time, so a single timer serves the whole
            // queue. With an empty queue the loop ends and the timer stays off until buffer_frame
            // starts it again.
            start_timer(sta, &sta->buffer_timer, DOT11_HSTA_BUFFER_MS - age, buffer_timer_cb);
            return;
        }
        frame = queue_pop(&sta->buffered);
        HMAC_LOG(sta->bss, LOG_DEBUG3,
                 "Discarding frame from un%s STA " MAC_FMT " age %u ms", unstate(sta),
                 STA_ARG(sta), age);
        rx_drop(sta, DOT11_DROP_BUFFER);
        packet_release(frame);
    }
}

} // namespace

namespace dot11_hmac_impl
{

// Keeps a frame that may not pass yet until dispatch_frames replays it, the timer ages it out,
// newer frames push it out or the station is torn down.
void buffer_frame(struct dot11_hsta *sta, struct packet *frame)
{
    HMAC_LOG(sta->bss, LOG_DEBUG1, "Buffering frame from un%s STA " MAC_FMT, unstate(sta),
             STA_ARG(sta));
    queue_append(&sta->buffered, frame);
    // The new frame goes in first and the oldest one pays for the overflow, so the count is back
    // at DOT11_HSTA_BUFFER_MAX afterwards.
    if (sta->buffered.count > DOT11_HSTA_BUFFER_MAX) {
        struct packet *old = queue_pop(&sta->buffered);
        HMAC_LOG(sta->bss, LOG_DEBUG3,
                 "Discarding frame from un%s STA " MAC_FMT " age %u ms", unstate(sta),
                 STA_ARG(sta), age_ms(old));
        rx_drop(sta, DOT11_DROP_BUFFER);
        packet_release(old);
    }
    // A running timer is left alone, since restarting it would prolong the life of older frames.
    // If its frame has meanwhile left the queue, the callback finds a younger head and re-arms for
    // the remainder.
    if (!timer_ispending(&sta->buffer_timer))
        start_timer(sta, &sta->buffer_timer, DOT11_HSTA_BUFFER_MS, buffer_timer_cb);
    make_room(sta);
}

// Replays the held frames through the receive chain in arrival order. The buffer timer is not
// stopped: if it fires later it finds an empty queue or only frames buffered since, and handles
// both.
void dispatch_frames(struct dot11_hsta *sta)
{
    // Detach first: a frame that the chain buffers again goes into the fresh
    // queue and waits for the next release instead of being replayed now.
    struct packet_queue frames;
    queue_detach(&sta->buffered, &frames);
    struct packet *frame;
    while ((frame = packet_queue_pop(&frames))) {
        HMAC_LOG(sta->bss, LOG_DEBUG2, "Processing buffered frame from STA " MAC_FMT " age %u ms",
                 STA_ARG(sta), age_ms(frame));
        dot11_hmac_rx_chain(sta, frame, nullptr, 0);
        // Ends the queue's hold on the frame, and only after the chain has finished with it.
        packet_release(frame);
    }
}

// Learns reorder windows and A-MSDU support from Block Ack action frames. Each case checks the
// length its fields need before reading them, and a body that is too short changes nothing.
void snoop_block_ack(struct dot11_hsta *sta, const struct packet *frame)
{
    struct dot11_hmac *hmac = sta->bss;
    const struct dot11_tag *tag = dot11_tag_of(frame);
    const uint8_t *body = frame->data + tag->hdrlen; // category, action, ...
    size_t len = frame->length - tag->hdrlen;
    if (len < 2 || body[0] != WLAN_CATEGORY_BACK)
        return;
    switch (body[1]) {
    case WLAN_ACTION_ADDBA_REQ: {
        if (len < 9)
            return;
        // The parameter field follows the category, action and dialog token. Its TID sits in bits
        // 2 to 5 and the buffer size in bits 6 to 15: 0x1014 gives TID 5 and size 64.
        uint16_t params = load_le16(body + 3);
        unsigned tid = (params >> 2) & 15;
        unsigned size = params >> 6;
        // Zero means the sender states no preference, so the default window of 64 applies, the
        // same value a fresh station starts with.
        if (size == 0)
            size = 64;
        // A larger window would let one station hold that many frames.
        size = std::min<unsigned>(size, DOT11_HSTA_REORDER_WINDOW_MAX);
        sta->reorder_size[tid] = uint16_t(size);
        HMAC_LOG(hmac, LOG_DEBUG2,
                 "A-MPDU reorder window size set to %u on TID %u for STA " MAC_FMT, size, tid,
                 STA_ARG(sta));
        break;
    }
    case WLAN_ACTION_ADDBA_RESP: {
        if (len < 9)
            return;
        // Two bytes further in than in the request, because a status code comes before the
        // parameters here.
        uint16_t params = load_le16(body + 5);
        unsigned tid = (params >> 2) & 15;
        // Bit 0 says that A-MSDUs may travel inside A-MPDUs on this TID. The mask must be updated
        // before reevaluate_amsdu compares it with the enabled one.
        if (params & 1) {
            sta->amsdu_supported |= uint16_t(1u << tid);
            HMAC_LOG(hmac, LOG_DEBUG2,
                     "A-MSDU in A-MPDU aggregation supported on TID %u for STA " MAC_FMT, tid,
                     STA_ARG(sta));
        }
        reevaluate_amsdu(sta, tid);
        break;
    }
    case WLAN_ACTION_DELBA: {
        if (len < 6)
            return;
        // In a DELBA the TID takes the top four bits, unlike in the ADDBA frames: 0x5800 gives TID
        // 5.
        unsigned tid = load_le16(body + 2) >> 12;
        uint16_t bit = uint16_t(1u << tid);
        // With the agreement gone its limit on A-MSDUs no longer applies. A TID that
        // reevaluate_amsdu had switched off therefore gets aggregation back; one already enabled
        // or marked supported needs no change.
        if ((hmac->mib.hmacOptions & DOT11_HMAC_AMSDU_ACTIVATED) &&
            (sta->mib.hstaOptions & DOT11_HSTA_AMSDU_ACTIVATED) &&
            !((sta->amsdu_supported | sta->amsdu_enabled) & bit)) {
            sta->amsdu_enabled |= bit;
            HMAC_LOG(hmac, LOG_DEBUG2,
                     "A-MSDU in A-MPDU aggregation enabled on TID %u for STA " MAC_FMT, tid,
                     STA_ARG(sta));
        }
        break;
    }
    default:
        break;
    }
}

// Drops partly collected fragments and forgets the cipher and packet number tied to them, so that
// a later fragment cannot continue a set begun under another key.
void purge_defrag(struct dot11_hsta *sta)
{
    for (auto &d : sta->defrag) {
        queue_purge(&d.frags);
        d.cipher = nullptr;
        d.pn = 0;
    }
    stop_timer(sta, &sta->defrag_timer);
}

void purge_amsdu(struct dot11_hsta *sta)
{
    for (auto &acc : sta->amsdu_accums) {
        packet_release(acc);
        // Clearing the slot keeps a second purge from releasing the same packet twice;
        // dot11_hmac_release_sta does run this twice for an associated station.
        acc = nullptr;
    }
    sta->amsdu_pending = 0;
    stop_timer(sta, &sta->amsdu_timer);
}

void purge_rx_state(struct dot11_hsta *sta)
{
    for (auto &q : sta->reorder)
        queue_purge(&q);
    sta->reorder_pending = 0;
    stop_timer(sta, &sta->reorder_timer);
    purge_defrag(sta);
}

} // namespace dot11_hmac_impl

// ---- BSS ----

void dot11_hmac_init(struct dot11_hmac *hmac, const struct dot11_hmac_mib *mib,
                     const struct dot11_hmac_ops *ops, struct mempool *pool)
{
    // The MIB and the operations are copied, but the pool is kept by pointer and must outlive the
    // BSS object.
    memset(hmac, 0, sizeof(*hmac));
    hmac->mib = *mib;
    hmac->ops = *ops;
    hmac->pool = pool;
}

// Nothing to free here, as initialisation only copies structures and stores a pointer. Stations
// are torn down one by one with dot11_hmac_release_sta.
void dot11_hmac_cleanup(struct dot11_hmac *hmac)
{
    (void)hmac;
}

// Changes only the sizes and the two listed option bits of a running BSS; the RSNA and SPP options
// and the station count survive. Stations cache their A-MSDU limit, so dot11_hmac_update_sta must
// follow for a new size to reach them.
void dot11_hmac_tune(struct dot11_hmac *hmac, const struct dot11_hmac_mib *mib)
{
    const uint32_t bits = DOT11_HMAC_QOS | DOT11_HMAC_AMSDU_ACTIVATED;
    hmac->mib.dot11MaxTransmitMPDULength = mib->dot11MaxTransmitMPDULength;
    hmac->mib.dot11FragmentationThreshold = mib->dot11FragmentationThreshold;
    hmac->mib.hmacOptions = (hmac->mib.hmacOptions & ~bits) | (mib->hmacOptions & bits);
}

// ---- stations ----

void dot11_hmac_init_sta(struct dot11_hmac *hmac, struct dot11_hsta *sta, const uint8_t *mac)
{
    memset(sta, 0, sizeof(*sta));
    memcpy(sta->mib.dot11StationID, mac, 6);
    memcpy(sta->mib.dot11APMacAddress, hmac->mib.dot11StationID, 6);
    sta->bss = hmac;
    sta->rx_last_seq = 0xffff;
    for (auto &size : sta->reorder_size)
        size = 64;
    sta->max_amsdu = 3839;
    sta_init_queues(sta);
    // The group station never associates. In an open BSS it is authorized from the start; under
    // RSNA it has to wait until dot11_hmac_install_key gives it a key.
    if (dot11_hsta_is_group(sta) && !bss_rsna(hmac))
        sta->state |= DOT11_HSTA_AUTHORIZED;
}

// Counts frames waiting in the power of the receive side: buffered, reordering and fragments.
// A-MSDUs being accumulated for sending are not included.
unsigned dot11_hsta_held(const struct dot11_hsta *sta)
{
    unsigned n = sta->buffered.count;
    for (const auto &q : sta->reorder)
        n += q.count;
    for (const auto &d : sta->defrag)
        n += d.frags.count;
    return n;
}

void dot11_hmac_update_sta(struct dot11_hsta *sta)
{
    sta->max_amsdu = dot11_hmac_max_amsdu(sta);
}

void dot11_hmac_associate(struct dot11_hsta *sta, const struct dot11_hsta_mib *req)
{
    struct dot11_hmac *hmac = sta->bss;
    // A repeated association is ignored, which keeps the station count right and leaves the
    // running keys and queues alone.
    if (sta_associated(sta) || dot11_hsta_is_group(sta))
        return;
    sta->state |= DOT11_HSTA_ASSOCIATED;
    hmac->mib.dot11AssociatedStationCount++;

    // Only these options are believed from the request. Protection and A-MSDU activation are
    // decided below from the BSS settings.
    const uint32_t taken = DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_MAX_AMSDU_LENGTH |
                           DOT11_HSTA_SPP_AMSDU_CAPABLE | DOT11_HSTA_SPP_AMSDU_REQUIRED;
    uint32_t opts = sta->mib.hstaOptions & DOT11_HSTA_KEEP;
    opts |= req->hstaOptions & taken;
    if (bss_rsna(hmac))
        opts |= DOT11_HSTA_PROTECTED;
    uint32_t bss = hmac->mib.hmacOptions;
    // A-MSDUs are allowed if both sides can do SPP, or if neither side insists on it. If one side
    // requires SPP and the other lacks it, the station gets none.
    bool spp = (bss & DOT11_HMAC_SPP_AMSDU_CAPABLE) && (opts & DOT11_HSTA_SPP_AMSDU_CAPABLE);
    if (spp || (!(bss & DOT11_HMAC_SPP_AMSDU_REQUIRED) && !(opts & DOT11_HSTA_SPP_AMSDU_REQUIRED)))
        opts |= DOT11_HSTA_AMSDU_ACTIVATED;
    sta->mib.hstaOptions = opts;
    sta->amsdu_enabled = (opts & DOT11_HSTA_HT) ? 0xffff : 0;

    HMAC_LOG(hmac, LOG_DEBUG1, "STA " MAC_FMT "%s%s%s associated", STA_ARG(sta),
             (opts & DOT11_HSTA_HT) ? " HT" : "", (opts & DOT11_HSTA_QOS) ? " QoS" : "",
             spp ? " SPP-A-MSDU" : "");
    // Must come after the options are stored, because authorizing computes the A-MSDU limit from
    // them.
    if (!bss_rsna(hmac))
        dot11_hmac_authorize(sta);
    // Under RSNA this replays frames that were waiting for the association alone; those that also
    // need authorization can be buffered again.
    dispatch_frames(sta);
}

void dot11_hmac_authorize(struct dot11_hsta *sta)
{
    if (sta_authorized(sta))
        return;
    if (dot11_hsta_is_group(sta))
        HMAC_LOG(sta->bss, LOG_DEBUG1, "Multicast traffic authorized");
    else
        HMAC_LOG(sta->bss, LOG_DEBUG1, "STA " MAC_FMT " authorized", STA_ARG(sta));
    sta->state |= DOT11_HSTA_AUTHORIZED;
    // By now the options and, under RSNA, the pairwise suite are normally known, so the limit is
    // refreshed before held frames run through the chain.
    sta->max_amsdu = dot11_hmac_max_amsdu(sta);
    dispatch_frames(sta);
}

// Withdraws authorization in any case, then resets the rest only for an associated individual
// station. That check also keeps the station count from being decremented twice.
void dot11_hmac_disassociate(struct dot11_hsta *sta, uint16_t reason)
{
    struct dot11_hmac *hmac = sta->bss;
    if (sta_authorized(sta)) {
        if (dot11_hsta_is_group(sta))
            HMAC_LOG(hmac, LOG_DEBUG1, "Multicast traffic deauthorized");
        else
            HMAC_LOG(hmac, LOG_DEBUG1, "STA " MAC_FMT " deauthorized", STA_ARG(sta));
        sta->state &= uint8_t(~DOT11_HSTA_AUTHORIZED);
    }
    if (!sta_associated(sta) || dot11_hsta_is_group(sta))
        return;
    purge_rx_state(sta);
    purge_amsdu(sta);
    queue_purge(&sta->buffered);
    stop_timer(sta, &sta->buffer_timer);
    for (auto &size : sta->reorder_size)
        size = 64;
    sta->amsdu_supported = 0;
    sta->amsdu_enabled = 0;
    memset(sta->tx_seq, 0, sizeof(sta->tx_seq));
    memset(sta->reorder_start, 0, sizeof(sta->reorder_start));
    sta->rx_last_seq = 0xffff;
    sta->reorder_active = 0;
    sta->max_amsdu = 3839;
    // The next association starts a new handshake whose first message must
    // go out in the clear: the old pairwise keys go now.
    dot11_cipher_clear(&sta->cipher[0]);
    dot11_cipher_clear(&sta->cipher[1]);
    // This clears the key slot bit too, so the first pairwise key of the next association goes
    // into slot 1.
    sta->state = 0;
    sta->mib.dot11DisassociateReason = reason;
    hmac->mib.dot11DisassociateReason = reason;
    hmac->mib.dot11AssociatedStationCount--;
    sta->mib.dot11RSNAPairwiseCipherSelected = 0;
    // Drops what the association negotiated and keeps just the bits that also survive a new
    // association.
    sta->mib.hstaOptions &= DOT11_HSTA_KEEP;
    HMAC_LOG(hmac, LOG_DEBUG1, "STA " MAC_FMT " disassociated", STA_ARG(sta));
}

void dot11_hmac_release_sta(struct dot11_hsta *sta)
{
    dot11_hmac_disassociate(sta, 1);
    // Whatever the state: fragments of a station that never associated and
    // the group station's queues go as well.
    purge_rx_state(sta);
    purge_amsdu(sta);
    queue_purge(&sta->buffered);
    stop_timer(sta, &sta->buffer_timer);
    dot11_cipher_clear(&sta->cipher[0]);
    dot11_cipher_clear(&sta->cipher[1]);
}

// ---- keys ----

int dot11_hmac_install_key(struct dot11_hsta *sta, uint32_t suite, unsigned index,
                           const uint8_t *key, size_t key_len)
{
    struct dot11_hmac *hmac = sta->bss;
    bool group = dot11_hsta_is_group(sta);
    unsigned slot;
    // Group keys have fixed places: index 1 uses slot 0 and index 2 uses slot 1, so a new group
    // key can sit beside the previous one.
    if (group) {
        if (index != 1 && index != 2) {
            HMAC_LOG(hmac, LOG_DEBUG1, "Invalid key index %u", index);
            errno = EINVAL;
            return -1;
        }
        slot = index - 1;
    } else {
        // A pairwise key goes into the slot not in use, so the current key keeps working until
        // dot11_hmac_activate_key switches over.
        slot = (sta->state & DOT11_HSTA_KEY_SLOT) ^ 1;
    }
    // Fragments queued under the old keys must not be joined with new ones,
    // and frames the slot's old key decrypted cannot be checked against it.
    purge_defrag(sta);
    purge_reorder_key(sta, slot);
    struct dot11_cipher *c = &sta->cipher[slot];
    dot11_cipher_clear(c);
    bool spp = (hmac->mib.hmacOptions & DOT11_HMAC_SPP_AMSDU_CAPABLE) &&
               (sta->mib.hstaOptions & DOT11_HSTA_SPP_AMSDU_CAPABLE);
    // On failure the slot selection and the recorded suites stay unchanged, but the slot's former
    // key is already gone.
    if (dot11_cipher_init(c, key, key_len, index, suite, spp) < 0)
        return -1;
    if (group) {
        // A group key becomes current at once, and installing it is also what authorizes multicast
        // traffic.
        sta->state = uint8_t((sta->state & ~DOT11_HSTA_KEY_SLOT) | slot);
        sta->mib.dot11RSNAGroupCipherSelected = suite;
        hmac->mib.dot11RSNAGroupCipherSelected = suite;
        HMAC_LOG(hmac, LOG_DEBUG2, "Installing %s multicast key #%u", c->name, index);
        dot11_hmac_authorize(sta);
    } else {
        sta->mib.dot11RSNAPairwiseCipherSelected = suite;
        HMAC_LOG(hmac, LOG_DEBUG2, "Installing %s unicast key #%u for STA " MAC_FMT, c->name,
                 index, STA_ARG(sta));
    }
    return 0;
}

void dot11_hmac_activate_key(struct dot11_hsta *sta)
{
    if (dot11_hsta_is_group(sta))
        return;
    struct dot11_cipher *next = spare_key(sta);
    // Without a spare key there is nothing to switch, and the call only authorizes the station.
    if (next->installed) {
        HMAC_LOG(sta->bss, LOG_DEBUG2, "Activating %s unicast key #%u for STA " MAC_FMT,
                 next->name, next->key_index, STA_ARG(sta));
        purge_defrag(sta);
        purge_reorder_key(sta, sta->state & DOT11_HSTA_KEY_SLOT);
        // Fetched before the flip, since current_key follows the slot bit; afterwards it would
        // return the new key and that one would be cleared.
        struct dot11_cipher *old = current_key(sta);
        sta->state ^= 1;
        dot11_cipher_clear(old);
    }
    dot11_hmac_authorize(sta);
}

// Matches by key index rather than by slot, so both slots are emptied if they carry the same
// index. Authorization and the slot bit are left as they are.
void dot11_hmac_remove_key(struct dot11_hsta *sta, unsigned index)
{
    for (auto &c : sta->cipher) {
        if (!c.installed || c.key_index != index)
            continue;
        // The position in the array is the slot number. Frames decrypted with this key must leave
        // the reorder queues while the key is still there.
        purge_reorder_key(sta, unsigned(&c - sta->cipher));
        if (dot11_hsta_is_group(sta))
            HMAC_LOG(sta->bss, LOG_DEBUG2, "Removing %s multicast key #%u", c.name, index);
        else
            HMAC_LOG(sta->bss, LOG_DEBUG2, "Removing %s unicast key #%u for STA " MAC_FMT,
                     c.name, index, STA_ARG(sta));
        dot11_cipher_clear(&c);
    }
}

// Reports the number before the next one to send: with tx_pn at 8 the result is 7. Only the
// current key is consulted, so a key waiting in the spare slot yields -1 and a sequence of zero.
int dot11_hmac_get_key_seq(struct dot11_hsta *sta, unsigned index, uint64_t *seq)
{
    const struct dot11_cipher *c = current_key(sta);
    if (!c->installed || c->key_index != index) {
        *seq = 0;
        return -1;
    }
    *seq = c->tx_pn - 1;
    return 0;
}

// ---- sizes ----

uint16_t dot11_hmac_max_amsdu(const struct dot11_hsta *sta)
{
    const struct dot11_hmac_mib &bss = sta->bss->mib;
    // Zero means no limit set. The smaller of this and a nonzero fragmentation threshold bounds
    // the A-MSDU, so that it fits one unfragmented MPDU.
    int m = bss.dot11MaxTransmitMPDULength ? bss.dot11MaxTransmitMPDULength : 65535;
    int f = bss.dot11FragmentationThreshold;
    int c = f > 0 && f < m ? f : m;
    if (!(sta->mib.hstaOptions & DOT11_HSTA_PROTECTED)) {
        c -= 26;
    } else {
        uint32_t suite = sta->mib.dot11RSNAPairwiseCipherSelected;
        if (is_tkip(suite))
            c = 0; // no A-MSDU under TKIP
        else if (is_ccmp(suite))
            c -= 42;
        else
            c -= 46;
    }
    int most = (sta->mib.hstaOptions & DOT11_HSTA_MAX_AMSDU_LENGTH) ? 7935 : 3839;
    // The subtraction can go below zero, hence the signed arithmetic and the clamp before
    // narrowing. A threshold of 2346 under CCMP gives 2304; with no limits and no protection,
    // 65509 is cut to 3839 or 7935.
    return uint16_t(std::clamp(c, 0, most));
}

namespace
{

// The per-frame byte count shared by the two functions below: QoS with CCMP gives 20 + 16 = 36,
// while an unprotected frame without QoS gives 18. The suite matters only when protection is on.
unsigned overhead(bool qos, bool protect, uint32_t suite)
{
    unsigned n = qos ? 20 : 18;
    if (protect)
        n += is_ccmp(suite) ? 16 : 20;
    return n;
}

} // namespace

unsigned dot11_hmac_sta_overhead(const struct dot11_hsta_mib *mib)
{
    // The address decides which suite counts, as a group station records its cipher in a different
    // field from an individual one.
    bool group = is_group(mib->dot11StationID);
    return overhead(mib->hstaOptions & DOT11_HSTA_QOS, mib->hstaOptions & DOT11_HSTA_PROTECTED,
                    group ? mib->dot11RSNAGroupCipherSelected
                          : mib->dot11RSNAPairwiseCipherSelected);
}

// Works from the BSS settings alone, so it needs no station object; RSNA stands in for the
// station's protected flag.
unsigned dot11_hmac_group_overhead(const struct dot11_hmac_mib *mib)
{
    return overhead(mib->hmacOptions & DOT11_HMAC_QOS, mib->hmacOptions & DOT11_HMAC_RSNA,
                    mib->dot11RSNAGroupCipherSelected);
}
