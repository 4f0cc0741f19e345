// The PHY protection state of one radio: its PHY record together with the
// counts of associated stations lacking short slot, short preambles, ERP,
// HT, greenfield or 40 MHz, and when a legacy neighbour was last heard.  From
// these it keeps the dynamic protection bits of phyState and tells its host
// when they change (the host then refreshes the beacon template).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "libcommon/timer.h"

struct dot11_phy;

struct dot11_phy_ops {
    // The protection state changed.
    void (*changed)(struct dot11_phy *phy);
    // Arm / disarm the embedded timer on the host's scheduler.
    void (*timer_start)(struct dot11_phy *phy, struct timer *timer, uint32_t ms, timer_cb cb);
    void (*timer_stop)(struct dot11_phy *phy, struct timer *timer);
};

// caps bits, from the LMAC record at tune time.
enum dot11_phy_caps : uint8_t {
    DOT11_PHY_CAP_HT_ONLY = 1,     // HT and not VHT: RIFS applies
    DOT11_PHY_CAP_SHORT_SLOT = 2,  // short slot time implemented
    DOT11_PHY_CAP_SHORT_PREAMBLE = 4,
};

struct dot11_phy {
    struct dot11_phy_mib mib; // first: the object serves where the record is expected
    struct dot11_phy_ops ops;
    struct timer timer;
    uint8_t caps;
    uint16_t non_short_slot_assoc;
    uint16_t non_short_pre_assoc;
    uint16_t non_erp_assoc;
    uint16_t non_ht_assoc;
    uint16_t non_ht_gf_assoc;
    uint16_t non_ht_40_assoc;
    uint32_t non_erp_seen; // monotonic seconds a neighbour without ERP was last heard
    uint32_t non_ht_seen;  // ... without HT
};

// Seconds a legacy neighbour keeps protection on after it was last heard.
#define DOT11_PHY_NEIGHBOUR_TIMEOUT 30

void dot11_phy_init(struct dot11_phy *phy, const struct dot11_phy_mib *mib,
                    const struct dot11_lmac_mib *lmac, const struct dot11_phy_ops *ops);
// Takes a new record but keeps the dynamic protection bits; no callback, no
// log.  Returns the RIFS bit (0 or 1).
int dot11_phy_tune(struct dot11_phy *phy, const struct dot11_phy_mib *mib,
                   const struct dot11_lmac_mib *lmac);
// Count a station in or out, by its capabilities, and recompute.
void dot11_phy_associate(struct dot11_phy *phy, const struct dot11_lsta_mib *sta);
void dot11_phy_disassociate(struct dot11_phy *phy, const struct dot11_lsta_mib *sta);
// Recomputes the dynamic bits at `now` (monotonic seconds); calls `changed`
// when any of them changed.
void dot11_phy_update(struct dot11_phy *phy, uint32_t now);
// A frame heard on the radio's channel; only neighbours' beacons count.
void dot11_phy_recv(struct dot11_phy *phy, const uint8_t *frame, size_t len);
// The timer's callback: recompute now.
void dot11_phy_timeout(struct timer *timer);
void dot11_phy_cleanup(struct dot11_phy *phy);
