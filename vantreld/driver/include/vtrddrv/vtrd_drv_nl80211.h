// The nl80211 backend: any radio whose Linux driver speaks nl80211.  The
// radio's own interface is put in monitor mode; every BSS is another existing
// interface of the same radio in access-point mode, driven with start-AP,
// beacon, station and key commands.  The object's records follow the kernel's
// capabilities, regulatory domain and channel switches.
#pragma once

#include <cstdint>

#include "libdriver/nl80211.h"
#include "vtrddrv/vtrd_drv.h"

struct genl_handle;
struct packet;

struct vtrd_drv_bss {
    struct nl80211_chandef chandef; // where the BSS was started or last moved
    struct packet *beacon;          // private copy of the last template; null until started
    uint32_t ifindex;               // 0: free entry
};

struct vtrd_drv_nl80211 {
    struct vtrd_drv base;
    struct vtrd_drv_bss bss[VTRD_MAX_VIFS];
    struct genl_handle *nl;
    struct nl80211_event last_event; // cmd 0 once consumed or useless
    uint32_t wiphy;
    uint32_t radio_ifindex; // the monitor interface
    uint32_t num_bss;
    bool busy; // a channel change was refused as busy; the next set_channel retries
};

// The slots, in slot order (slots 2 to 11 are the BSS, station and key
// operations).
void vtrd_drv_nl80211_destroy(struct vtrd_drv *drv);
int vtrd_drv_nl80211_set_channel(struct vtrd_drv *drv, const struct dot11_phy_mib *phy);
int vtrd_drv_alloc_bss(struct vtrd_drv *drv, unsigned ifindex);
int vtrd_drv_nl80211_start_vif(struct vtrd_drv *drv, unsigned ifindex,
                               const struct dot11_lmac_mib *bss, const struct packet *beacon);
int vtrd_drv_nl80211_update_vif(struct vtrd_drv *drv, unsigned ifindex,
                                const struct packet *beacon);
int vtrd_drv_release_bss(struct vtrd_drv *drv, unsigned ifindex);
int vtrd_drv_nl80211_add_sta(struct vtrd_drv *drv, unsigned ifindex,
                             const struct dot11_lsta_mib *sta);
int vtrd_drv_nl80211_del_sta(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac);
int vtrd_drv_nl80211_get_sta_info(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                                  struct dot11Counters *counters);
int vtrd_drv_nl80211_install_key(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                                 uint32_t suite, uint8_t idx, const uint8_t *key, size_t len);
int vtrd_drv_nl80211_delete_key(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                                uint8_t idx);
int vtrd_drv_nl80211_get_key_seq(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                                 uint8_t idx, uint64_t *seq);
int vtrd_drv_nl80211_poll_event(struct vtrd_drv *drv);
int vtrd_drv_nl80211_get_mic_failure(struct vtrd_drv *drv, unsigned *ifindex, uint8_t *mac);

// Helpers shared by the radio-control and BSS halves.

// The first interface of the radio with a station on a channel: 1 with its
// channel, 0 when there is none (`out` then holds the last interface's
// channel, if any), -1 on failure.
int vtrd_drv_nl80211_find_locked_channel(struct genl_handle *nl, uint32_t wiphy,
                                         struct nl80211_chandef *out);
// The channel of a PHY record (the LMAC record tells HT).
void vtrd_drv_nl80211_get_chandef(const struct vtrd_drv *drv, const struct dot11_phy_mib *phy,
                                  struct nl80211_chandef *out);
// Channel fields of `phy` from a control frequency and a first centre frequency.
void vtrd_drv_nl80211_set_phy_channel(struct dot11_phy_mib *phy, uint32_t freq,
                                      uint32_t center_freq1);
// Text of an nl80211 width code in log lines.
const char *vtrd_drv_nl80211_width_text(uint32_t width);
