// What the high-level MAC's modules share: log lines, queues with their
// counts, the frame checks both chains run, and the station helpers the
// chains call back into.
#pragma once

#include <cstring>

#include "lib80211/dot11_hmac.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"

// Every line starts with the BSSID.
#define HMAC_LOG(hmac, level, fmt, ...)                                                            \
    LOG(LOG_MOD_DOT11, level, MAC_FMT ": " fmt, MAC_ARG((hmac)->mib.dot11StationID), ##__VA_ARGS__)

#define ETH_P_EAPOL 0x888e
#define ETH_P_PREAUTH 0x88c7
#define ETH_HLEN 14
#define LLC_SNAP_LEN 8
#define AMSDU_SUBHDR_LEN 14

#define WLAN_CATEGORY_BACK 3
#define WLAN_ACTION_ADDBA_REQ 0
#define WLAN_ACTION_ADDBA_RESP 1
#define WLAN_ACTION_DELBA 2

namespace dot11_hmac_impl
{

inline const uint8_t rfc1042_hdr[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};

inline bool is_group(const uint8_t *mac)
{
    return (mac[0] & 1) != 0;
}

inline bool is_ap(const struct dot11_hmac *hmac)
{
    return (hmac->mib.hmacOptions & DOT11_HMAC_BSS_TYPE_AP) != 0;
}

inline bool bss_rsna(const struct dot11_hmac *hmac)
{
    return (hmac->mib.hmacOptions & DOT11_HMAC_RSNA) != 0;
}

inline bool sta_associated(const struct dot11_hsta *sta)
{
    return (sta->state & DOT11_HSTA_ASSOCIATED) != 0;
}

inline bool sta_authorized(const struct dot11_hsta *sta)
{
    return (sta->state & DOT11_HSTA_AUTHORIZED) != 0;
}

inline struct dot11_cipher *current_key(struct dot11_hsta *sta)
{
    return &sta->cipher[sta->state & DOT11_HSTA_KEY_SLOT];
}

inline struct dot11_cipher *spare_key(struct dot11_hsta *sta)
{
    return &sta->cipher[(sta->state & DOT11_HSTA_KEY_SLOT) ^ 1];
}

inline bool is_tkip(uint32_t suite)
{
    return suite == DOT11_CIPHER_TKIP || suite == DOT11_CIPHER_WPA_TKIP;
}

inline bool is_ccmp(uint32_t suite)
{
    return suite == DOT11_CIPHER_CCMP || suite == DOT11_CIPHER_WPA_CCMP;
}

inline uint16_t load_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

inline void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline uint32_t now_ms()
{
    return time_now_ms();
}

inline uint32_t now_s()
{
    (void)time_now_ms(); // makes sure the cached clock has been read once
    return (uint32_t)time_now.tv_sec;
}

inline uint32_t age_ms(const struct packet *frame)
{
    return now_ms() - dot11_tag_of(frame)->time;
}

// 802.11 header length as the library handles it: a management frame with
// the Order bit carries a 4-byte HT Control field after its 24 bytes.
inline unsigned hdrlen_of(uint16_t fc)
{
    if ((fc & IEEE80211_FCTL_TYPE) == IEEE80211_FTYPE_MGMT && (fc & IEEE80211_FCTL_ORDER))
        return 28;
    return ieee80211_hdrlen(fc);
}

// The shortest management frame of a subtype: its fixed fields, and for
// Action and Action No Ack at least the Category field.
inline unsigned mgmt_min_len(uint16_t fc, unsigned hdrlen)
{
    unsigned fixed = ieee80211_mgmt_fixed_len(fc) - 24;
    unsigned st = ieee80211_fc_subtype(fc);
    if ((st == 13 || st == 14) && fixed < 1)
        fixed = 1;
    return hdrlen + fixed;
}

// ---- queues ----

inline void queue_init(struct dot11_hsta_queue *q)
{
    packet_queue_init(&q->queue);
    q->count = 0;
    q->bytes = 0;
}

// Takes a reference of its own.
inline void queue_append(struct dot11_hsta_queue *q, struct packet *frame)
{
    packet_hold(frame);
    packet_queue_append(&q->queue, frame);
    q->count++;
    q->bytes += frame->length;
}

// Links a frame before `pos` (a queued frame), taking a reference.
inline void queue_insert_before(struct dot11_hsta_queue *q, struct packet *pos,
                                struct packet *frame)
{
    packet_hold(frame);
    list_insert_before(&pos->queue, &frame->queue);
    q->count++;
    q->bytes += frame->length;
}

// The first frame with the queue's reference, or null.
inline struct packet *queue_pop(struct dot11_hsta_queue *q)
{
    struct packet *frame = packet_queue_pop(&q->queue);
    if (!frame) {
        ASSERT(q->count == 0);
        return nullptr;
    }
    ASSERT(q->count > 0 && q->bytes >= frame->length);
    q->count--;
    q->bytes -= frame->length;
    return frame;
}

inline unsigned queue_purge(struct dot11_hsta_queue *q)
{
    unsigned n = 0;
    for (struct packet *frame; (frame = queue_pop(q)); n++)
        packet_release(frame);
    ASSERT(q->bytes == 0);
    return n;
}

// Moves every frame onto `to` (initialised here); `q` becomes empty.
inline void queue_detach(struct dot11_hsta_queue *q, struct packet_queue *to)
{
    list_detach(&q->queue.head, &to->head);
    q->count = 0;
    q->bytes = 0;
}

inline void stop_timer(struct dot11_hsta *sta, struct timer *timer)
{
    sta->bss->ops.timer_stop(sta->bss, timer);
}

inline void start_timer(struct dot11_hsta *sta, struct timer *timer, uint32_t ms, timer_cb cb)
{
    sta->bss->ops.timer_start(sta->bss, timer, ms, cb);
}

// ---- what the chains and the station code share ----

// Header check of a frame going in (`rx`) or out: DOT11_DROP_REASONS when it
// passes, else why it does not (logged).
enum dot11_hmac_drop check_header(struct dot11_hsta *sta, const struct packet *frame, bool rx);
// Fills the tag from the 802.11 header (receive step 1 and management sends).
void fill_tag(struct dot11_hsta *sta, struct packet *frame);
// Keeps a received frame until the station is associated and authorized.
void buffer_frame(struct dot11_hsta *sta, struct packet *frame);
// Hands every buffered frame to the receive chain again.
void dispatch_frames(struct dot11_hsta *sta);
// Block Ack policy from a received Block Ack Action frame.
void snoop_block_ack(struct dot11_hsta *sta, const struct packet *frame);
// Keeps what the station holds on receive within DOT11_HSTA_HELD_MAX frames:
// fragment queues go first, then reordering gives up on gaps.
void make_room(struct dot11_hsta *sta);
// Drops the frames waiting for reordering that the key in `slot` decrypted
// (before that key changes).
void purge_reorder_key(struct dot11_hsta *sta, unsigned slot);
// Drops every reorder queue, fragment queue and A-MSDU accumulator.
void purge_rx_state(struct dot11_hsta *sta);
void purge_defrag(struct dot11_hsta *sta);
void purge_amsdu(struct dot11_hsta *sta);

inline void rx_drop(struct dot11_hsta *sta, enum dot11_hmac_drop why)
{
    sta->rx_drops[why]++;
}

inline void tx_drop(struct dot11_hsta *sta, enum dot11_hmac_drop why)
{
    sta->tx_drops[why]++;
}

} // namespace dot11_hmac_impl
