// What the low-level MAC's modules share: the flag byte, the clock, frame
// field access and the two chains' internal entries.
#pragma once

#include <cstdint>

#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_tag.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"
#include "libcommon/clock.h"
#include "libcommon/common.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"

namespace dot11_lmac_priv
{

// The low-level MAC's flag byte: the first byte of the 802.11 tag.
inline uint8_t &lmac_flags(struct packet *p)
{
    return dot11_tag_of(p)->lmac_flags;
}

inline uint32_t now_ms()
{
    return time_now_ms();
}
inline uint32_t now_sec()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}
// Ages as wrapping 32-bit differences.
inline uint32_t age_ms(uint32_t since)
{
    return now_ms() - since;
}

inline uint16_t fc_of(const struct packet *p)
{
    return load_le16(p->data);
}
inline bool is_group(const uint8_t *addr)
{
    return (addr[0] & 1) != 0;
}
inline const uint8_t *bssid_of(const struct dot11_lsta *sta)
{
    return sta->bss->mib.dot11StationID;
}

// Fixed-field end of a management frame: Action and Action No Ack carry at
// least their category byte.
inline unsigned mgmt_fixed_len(uint16_t fc)
{
    unsigned st = ieee80211_fc_subtype(fc);
    unsigned n = ieee80211_mgmt_fixed_len(fc);
    return st == 14 && n < 25 ? 25 : n;
}

inline void release(struct packet *&p)
{
    packet_release(p);
    p = nullptr;
}
// Replaces a cache entry by a copy of the frame; false when the copy failed
// (the entry is then empty).
inline bool cache_store(struct packet *&entry, const struct packet *frame)
{
    release(entry);
    entry = packet_copy_single(frame);
    return entry != nullptr;
}

inline void timer_start(struct dot11_lsta *sta, struct timer *t, uint32_t ms, timer_cb cb)
{
    struct dot11_lmac *bss = sta->bss;
    bss->ops.timer_stop(bss, t);
    bss->ops.timer_start(bss, t, ms, cb);
}
inline void timer_stop(struct dot11_lsta *sta, struct timer *t)
{
    sta->bss->ops.timer_stop(sta->bss, t);
}

int rx_chain(struct dot11_lsta *sta, struct packet *frame, bool external);
int tx_chain(struct dot11_lsta *sta, struct packet *frame, bool external);

// Rate bitmap of the legacy table continuing a search from `*at`.
uint16_t map_rates(const uint8_t *rates, size_t count, unsigned *at, bool basic_only);

#define LMAC_LOG(bss, level, fmt, ...)                                                             \
    LOG(LOG_MOD_DOT11, level, MAC_FMT ": " fmt, MAC_ARG((bss)->mib.dot11StationID), ##__VA_ARGS__)

// Builds a frame the MAC generates itself and runs it through `chain`
// (rx_chain for frames in the station's name, tx_chain for frames to it).
template <typename Build>
void run_generated(struct dot11_lsta *sta, int (*chain)(struct dot11_lsta *, struct packet *, bool),
                   Build build)
{
    struct packet *p = packet_alloc(sta->bss->pool, 0);
    if (p == nullptr || build(p) != 0) {
        LMAC_LOG(sta->bss, LOG_DEBUG1, "Out of buffer space");
        packet_release(p);
        return;
    }
    lmac_flags(p) = DOT11_LMAC_GENERATED;
    chain(sta, p, false);
    packet_release(p);
}

} // namespace dot11_lmac_priv
