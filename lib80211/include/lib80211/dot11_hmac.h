// The high-level MAC: the service half of the access point's MAC.  One
// dot11_hmac per BSS and one dot11_hsta per client station (plus one group
// station, whose MAC is a group address, for all group-addressed traffic),
// both embedded in the host's objects.  It turns received 802.11 MPDUs into
// Ethernet and management frames and Ethernet frames into protected MPDUs.
//
// The library never touches sockets or the scheduler: output and timers go
// through the host's callbacks, packets it makes come from the host's pool.
// Packets carry a struct dot11_tag (dot11_tag.h) in their control area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_cipher.h"
#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_tag.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"

struct dot11_hmac;
struct dot11_hsta;
struct mempool;

// Host callbacks; every result is ignored.  The library releases its own
// packet reference after transmit, deliver_data and deliver_mlme: a callee
// that keeps the frame takes a reference.
struct dot11_hmac_ops {
    // An 802.11 frame towards the radio half.
    void (*transmit)(struct dot11_hsta *sta, struct packet *frame);
    // A received Ethernet frame (DA, SA, EtherType or length, payload).
    void (*deliver_data)(struct dot11_hsta *sta, struct packet *frame);
    // A received management frame, 802.11 header kept.
    void (*deliver_mlme)(struct dot11_hsta *sta, struct packet *frame);
    // A TKIP Michael MIC failure on a frame of the station; may be null.
    void (*mic_failure)(struct dot11_hsta *sta);
    // Arms a timer embedded in a station; 0 ms fires in the next loop pass.
    void (*timer_start)(struct dot11_hmac *hmac, struct timer *timer, uint32_t ms, timer_cb cb);
    // Disarms it; harmless when it is not armed.
    void (*timer_stop)(struct dot11_hmac *hmac, struct timer *timer);
};

struct dot11_hmac {
    struct dot11_hmac_mib mib;
    struct dot11_hmac_ops ops;
    struct mempool *pool;
};

// Frames a station keeps, with their number and bytes.
struct dot11_hsta_queue {
    struct packet_queue queue;
    uint32_t count;
    uint32_t bytes;
};

// Fragments of one MSDU waiting for the rest, with what every further
// fragment must match.
struct dot11_hsta_defrag {
    struct dot11_hsta_queue frags;
    const struct dot11_cipher *cipher; // the key of the queued fragments, null when unprotected
    uint64_t pn;                       // packet number of the last queued fragment
};

// Why the chains dropped frames, counted per station.
enum dot11_hmac_drop : uint8_t {
    DOT11_DROP_MALFORMED = 0,  // header, length or element checks
    DOT11_DROP_ADDRESS,        // direction, BSSID or station address
    DOT11_DROP_STATE,          // station not associated or authorized
    DOT11_DROP_DUPLICATE,      // retry or reorder duplicates, old frames
    DOT11_DROP_NO_KEY,         // protected frame without a key, or frame without a key to send
    DOT11_DROP_CRYPTO,         // replay, decryption or MIC failure
    DOT11_DROP_UNPROTECTED,    // plaintext data in a protected BSS
    DOT11_DROP_FRAGMENT,       // missing, out-of-sequence, mixed or stale fragments
    DOT11_DROP_AMSDU,          // A-MSDU refused or malformed
    DOT11_DROP_BUFFER,         // buffered frame aged out or pushed out
    DOT11_DROP_NO_MEMORY,      // no packet, headroom or tailroom
    DOT11_DROP_REASONS,
};

#define DOT11_HSTA_TIDS 16     // per-TID state: every TID a Block Ack frame may name
#define DOT11_HSTA_SEQ_SLOTS 17 // TIDs 0-15 and index 16 for non-QoS frames

// state bits.
#define DOT11_HSTA_KEY_SLOT 0x03
#define DOT11_HSTA_ASSOCIATED 0x04
#define DOT11_HSTA_AUTHORIZED 0x08

// Limits that keep one station from pinning the packet pool.
#define DOT11_HSTA_BUFFER_MAX 16     // frames buffered before association or authorization
#define DOT11_HSTA_REORDER_WINDOW_MAX 256
#define DOT11_HSTA_HELD_MAX 256 // frames in all of a station's receive queues together
#define DOT11_HSTA_BUFFER_MS 1000
#define DOT11_HSTA_REORDER_MS 100
#define DOT11_HSTA_DEFRAG_MS 1000

struct dot11_hsta {
    struct dot11_hsta_mib mib;
    struct dot11_hmac *bss;
    // Unicast: the current and the next pairwise key; group station: the
    // group keys with IDs 1 and 2.
    struct dot11_cipher cipher[2];

    struct timer buffer_timer;
    struct dot11_hsta_queue buffered; // frames before association or authorization

    uint16_t tx_seq[DOT11_HSTA_SEQ_SLOTS]; // next Sequence Control
    uint16_t rx_last_seq;                  // last non-QoS Sequence Control, 0xffff: none

    struct timer reorder_timer;
    struct dot11_hsta_queue reorder[DOT11_HSTA_TIDS]; // ascending Sequence Control from the start
    uint16_t reorder_start[DOT11_HSTA_TIDS];           // next expected Sequence Control
    uint16_t reorder_size[DOT11_HSTA_TIDS];            // window
    uint16_t reorder_active;                            // bit per TID: reordering started
    uint16_t reorder_pending;                           // bit per TID: frames wait

    struct timer defrag_timer;
    struct dot11_hsta_defrag defrag[DOT11_HSTA_SEQ_SLOTS];

    struct timer amsdu_timer;
    struct packet *amsdu_accums[DOT11_HSTA_TIDS]; // A-MSDU being built per TID
    uint16_t amsdu_supported;
    uint16_t amsdu_enabled;
    uint16_t amsdu_pending;
    uint16_t max_amsdu; // largest A-MSDU built for the station

    uint8_t state; // DOT11_HSTA_KEY_SLOT, _ASSOCIATED, _AUTHORIZED

    uint32_t rx_drops[DOT11_DROP_REASONS];
    uint32_t tx_drops[DOT11_DROP_REASONS];
};

// ---- BSS ----

// Zeroes the object, copies the record and the callbacks, keeps the pool.
void dot11_hmac_init(struct dot11_hmac *hmac, const struct dot11_hmac_mib *mib,
                     const struct dot11_hmac_ops *ops, struct mempool *pool);
void dot11_hmac_cleanup(struct dot11_hmac *hmac);
// Takes only the MTU, the fragmentation threshold and the QoS and A-MSDU bits.
void dot11_hmac_tune(struct dot11_hmac *hmac, const struct dot11_hmac_mib *mib);

// ---- stations ----

// Zeroes the station; a group station of a BSS without RSNA is authorized.
void dot11_hmac_init_sta(struct dot11_hmac *hmac, struct dot11_hsta *sta, const uint8_t *mac);
// Recomputes the A-MSDU limit after a record change.
void dot11_hmac_update_sta(struct dot11_hsta *sta);
// Takes the station's capabilities from `req`; ignored for the group station
// or a station already associated.  Releases buffered frames.
void dot11_hmac_associate(struct dot11_hsta *sta, const struct dot11_hsta_mib *req);
void dot11_hmac_authorize(struct dot11_hsta *sta);
// Back to unassociated and unauthorized; empties the station's queues and
// wipes its pairwise keys.
void dot11_hmac_disassociate(struct dot11_hsta *sta, uint16_t reason);
// Frames the station holds on receive: buffered, waiting for reordering and
// waiting for their other fragments (at most DOT11_HSTA_HELD_MAX).
unsigned dot11_hsta_held(const struct dot11_hsta *sta);
// Before the host frees the station: disassociates, releases every frame the
// station holds, stops its timers and wipes both key slots.
void dot11_hmac_release_sta(struct dot11_hsta *sta);

// ---- keys ----

// Group station: index 1 or 2, current at once, authorizes group traffic.
// Unicast: into the spare slot, used for transmit after activation.  0, or -1
// (EINVAL: bad index or key; the slot is left cleared).
int dot11_hmac_install_key(struct dot11_hsta *sta, uint32_t suite, unsigned index,
                           const uint8_t *key, size_t key_len);
// Makes the spare pairwise key current (wiping the old one) and authorizes.
void dot11_hmac_activate_key(struct dot11_hsta *sta);
void dot11_hmac_remove_key(struct dot11_hsta *sta, unsigned index);
// 0 and the last packet number sent with key `index` when it is current,
// else -1 and 0.
int dot11_hmac_get_key_seq(struct dot11_hsta *sta, unsigned index, uint64_t *seq);

// ---- frames ----
//
// 0: the frame came out whole at the end of the chain and the caller passes
// it on (receive: delivers it; send: transmits it).  -1: the library consumed
// it (dropped, kept, or passed on through a callback).  The caller's
// reference is never released.

int dot11_hmac_receive(struct dot11_hsta *sta, struct packet *frame);
// An Ethernet frame for the station.
int dot11_hmac_send(struct dot11_hsta *sta, struct packet *frame);
// A management frame for the station, header filled in by the caller.
int dot11_hmac_send_mlme(struct dot11_hsta *sta, struct packet *frame);

// The chains themselves, for frames that resume at the step in their tag.
// `cipher` is the key that decrypted (receive) or protects (transmit) the
// frame; `direct` is 1 only for the host's frame.
int dot11_hmac_rx_chain(struct dot11_hsta *sta, struct packet *frame, struct dot11_cipher *cipher,
                        int direct);
int dot11_hmac_tx_chain(struct dot11_hsta *sta, struct packet *frame, struct dot11_cipher *cipher,
                        int direct);

// ---- sizes ----

// Bytes an 802.11 frame adds to the Ethernet frame of a station or of the
// BSS's group traffic.
unsigned dot11_hmac_sta_overhead(const struct dot11_hsta_mib *mib);
unsigned dot11_hmac_group_overhead(const struct dot11_hmac_mib *mib);
// The largest A-MSDU to build for the station, from the BSS's MTU and
// fragmentation threshold and the station's pairwise suite.
uint16_t dot11_hmac_max_amsdu(const struct dot11_hsta *sta);

static inline bool dot11_hsta_is_group(const struct dot11_hsta *sta)
{
    return (sta->mib.dot11StationID[0] & 1) != 0;
}
