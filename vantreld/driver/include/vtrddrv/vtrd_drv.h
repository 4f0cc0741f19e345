// The WLAN driver object of a radio: its PHY record, its low-level-MAC
// capability record, the descriptor its events arrive on and 14 operations
// that put BSSes on the air and manage stations and keys.  Three backends
// create such objects: nl80211 (every slot) and the Realtek and Broadcom
// vendor drivers (identification only, slots 0 to 7).
//
// The radiotap device owns the object of its radio and reaches every slot
// through its wrappers, which answer EOPNOTSUPP for an empty slot.  All
// operations run on the data plane's scheduler thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"

struct dot11Counters;
struct packet;
struct vtrd_drv;

// The most BSS interfaces one driver object serves.
#define VTRD_MAX_VIFS 32

// poll_event results.
enum vtrd_drv_event : int {
    VTRD_DRV_EVENT_NONE = -1,
    VTRD_DRV_EVENT_CHANNEL_SWITCH = 1, // the PHY record holds the radio's new channel
    VTRD_DRV_EVENT_MIC_FAILURE = 2,    // read it with get_mic_failure
};

// `ifindex` is always a BSS interface of the radio, never its monitor
// interface.  Results are 0 or -1 with errno unless stated; the operations log
// their failures themselves.
struct vtrd_drv_ops {
    // Releases the backend and frees the object; BSS interfaces are released first.
    void (*destroy)(struct vtrd_drv *drv);
    // Channel, transmit power, environment and protection of `phy`; on success
    // the object's records describe what is in force.
    int (*set_channel)(struct vtrd_drv *drv, const struct dot11_phy_mib *phy);
    // Takes an interface of the same radio as a BSS interface (access point).
    int (*alloc_bss)(struct vtrd_drv *drv, unsigned ifindex);
    // Puts the BSS on the air with a beacon template (24-byte header, 12 fixed
    // bytes, elements with a TIM); the driver keeps a copy.  `bss` is the head
    // of the BSS's low-level MAC.
    int (*start_vif)(struct vtrd_drv *drv, unsigned ifindex, const struct dot11_lmac_mib *bss,
                     const struct packet *beacon);
    // Brings a started BSS in line with the PHY record and a new template.
    int (*update_vif)(struct vtrd_drv *drv, unsigned ifindex, const struct packet *beacon);
    // Stops the BSS, takes its interface down and forgets it; callers ignore the result.
    int (*release_bss)(struct vtrd_drv *drv, unsigned ifindex);
    // Installs an associated station (the head of its low-level MAC station,
    // beginning with its MAC) and authorizes it: its association ID, or -1.
    int (*add_sta)(struct vtrd_drv *drv, unsigned ifindex, const struct dot11_lsta_mib *sta);
    // Callers ignore the result.
    int (*del_sta)(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac);
    // The station's traffic figures; every other column 0.
    int (*get_sta_info)(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                        struct dot11Counters *counters);
    // `suite`: the selector's four bytes in memory order (OUI, then type); a
    // null or group `mac` names a group key.  At most 32 key bytes are used.
    int (*install_key)(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac, uint32_t suite,
                       uint8_t idx, const uint8_t *key, size_t len);
    int (*delete_key)(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac, uint8_t idx);
    // The 48-bit counter in the low six bytes, least significant first.
    int (*get_key_seq)(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac, uint8_t idx,
                       uint64_t *seq);
    // Reads one event: enum vtrd_drv_event.
    int (*poll_event)(struct vtrd_drv *drv);
    // The Michael MIC failure the last poll_event read: 0, or -1.
    int (*get_mic_failure)(struct vtrd_drv *drv, unsigned *ifindex, uint8_t *mac);
};

// The base of every backend's object.  The PHY record comes first, so that
// the object is also its PHY record.
struct vtrd_drv {
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac; // capability record: the driver configuration
    int event_fd;               // -1: no events
    struct vtrd_drv_ops ops;
};

// A backend's create function: (monitor interface, band: -1 any, else an
// nl80211 band number) -> object, or null with errno when the backend does
// not recognise the radio.
typedef struct vtrd_drv *(*vtrd_drv_create_fn)(unsigned ifindex, int band);

// The backends in probe order: nl80211, Realtek, Broadcom.
#define VTRD_DRIVERS 3
extern const vtrd_drv_create_fn vtrd_drivers[VTRD_DRIVERS];
// The same backends for reading a radio's records only: each leaves the
// radio as it found it.
extern const vtrd_drv_create_fn vtrd_driver_probes[VTRD_DRIVERS];

struct vtrd_drv *vtrd_drv_nl80211_create(unsigned ifindex, int band);
// The nl80211 object as creation makes it, except that the radio interface
// keeps its type: for reading the records of a radio that may be in use.
struct vtrd_drv *vtrd_drv_nl80211_probe(unsigned ifindex, int band);
struct vtrd_drv *vtrd_drv_realtek_create(unsigned ifindex, int band);
struct vtrd_drv *vtrd_drv_broadcom_create(unsigned ifindex, int band);

// Broadcom's private "wl" ioctl on `sock` for interface `ifname`: the
// request's length field after a successful ioctl, or the negative ioctl
// result.  `buf` holds `len` bytes; the answer comes back in it.
int vtrd_wl_ioctl(int sock, const char *ifname, uint32_t cmd, void *buf, uint32_t len, bool set);
// The Broadcom detection: 0 with the radio's MAC, or -1.
int vtrd_wl_probe(int sock, const char *ifname, uint8_t mac[6]);
