// The radiotap device: the data plane's door to a radio.  It reads every
// 802.11 frame the radio hears on its monitor interface (behind a kernel
// filter that keeps other BSSes' traffic out), checks the radiotap header and
// hands the frame to the flow of the transmitting station, or diverts it when
// there is none; frames for the air are written to the same socket.  It owns
// the radio's WLAN driver object and its PHY and protection state, and its
// wrappers are how the rest of the data plane reaches the driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_phy.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_fdio.h"
#include "vtrddrv/vtrd_drv.h"

struct dot11Counters;

struct vtrd_radiotap {
    struct vtrd_dev dev;   // first: a device pointer is a radiotap device pointer
    struct vtrd_sock sock; // the monitor socket; _sockfd -1 until registered
    struct vtrd_fdio fdio;
    struct vtrd_drv *driver; // null until a backend took the interface
    struct dot11_phy phy;    // its record is the radio's current PHY record
    uint32_t num_bss;
    uint8_t bss[VTRD_MAX_VIFS][6]; // BSSIDs of the radio's BSSes, unordered
    uint32_t ifflags;              // interface flags before the device set IFF_UP
    bool ifflags_read;
    int saved_mtu; // the interface MTU before creation raised it; -1 when untouched
    struct vtrd_txq txq; // sends on the monitor socket
};

// Add-Device with encapsulation Radiotap: the device in the table with one
// reference, or null with errno after logging why.  The interface must be of
// hardware type 803 and some driver backend must recognise its radio.
struct vtrd_dev *vtrd_radiotap_create(struct vtrd_ctl *ctl, unsigned ifindex);
void vtrd_radiotap_destroy(struct vtrd_dev *dev);

// Receive operation: 0 when the frame was consumed or dropped, -1 after a
// divert.  The caller keeps its reference.
int vtrd_radiotap_rxh_forward(struct vtrd_dev *dev, struct packet *packet, struct vtrd_sock *sock);
// Transmit operation: sends a frame that already carries its radiotap header;
// the bytes sent, or -1 with errno.  The caller keeps its reference.
int vtrd_radiotap_transmit(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *flow,
                           void *txctx);

// Scheduler callbacks (argument: the device).
void vtrd_radiotap_recv_cb(void *dev, int fd);
void vtrd_radiotap_event_cb(void *dev, int fd);

// Rebuilds the monitor socket's filter from the BSSID table and `extra` (may
// be null): 0, or -1 with errno after a log line.
int vtrd_radiotap_set_filter(struct vtrd_radiotap *rt, const uint8_t *extra);

// Driver wrappers.  Each fails with EOPNOTSUPP for a device that is not a
// radiotap device and for a driver slot the backend left empty.  `ifindex` is
// the BSS interface of a radio node, not the monitor interface.

// The radio's PHY record (the PHY state's head): 0.
int vtrd_radiotap_get_phy(struct vtrd_dev *dev, struct dot11_phy_mib *phy);
// Tune-PHY: the driver applies the record, then the PHY state follows the
// driver's records and the attached nodes are told.  0 or -1.
int vtrd_radiotap_set_channel(struct vtrd_dev *dev, const struct dot11_phy_mib *phy);
// The driver's capability record: 0.
int vtrd_radiotap_get_driver_config(struct vtrd_dev *dev, struct dot11_lmac_mib *lmac);
// A BSS of the radio: the filter admits its BSSID before the driver takes
// the interface.  EBUSY for a 33rd BSS.
int vtrd_radiotap_alloc_bss(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *bssid);
int vtrd_radiotap_start_vif(struct vtrd_dev *dev, unsigned ifindex,
                            const struct dot11_lmac_mib *bss, const struct packet *beacon);
int vtrd_radiotap_update_vif(struct vtrd_dev *dev, unsigned ifindex, const struct packet *beacon);
// Forgets the BSSID, rebuilds the filter and releases the interface: 0 (the
// filter's and the driver's failures are not reported).
int vtrd_radiotap_release_bss(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *bssid);
// The driver's result (the association ID); a station the driver took counts
// in the PHY state.
int vtrd_radiotap_add_sta(struct vtrd_dev *dev, unsigned ifindex, const struct dot11_lsta_mib *sta);
// The station leaves the driver and the PHY state whatever the driver says: 0.
int vtrd_radiotap_del_sta(struct vtrd_dev *dev, unsigned ifindex, const struct dot11_lsta_mib *sta);
int vtrd_radiotap_get_sta_info(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *mac,
                               struct dot11Counters *counters);
// `suite`: the selector's bytes in memory order (OUI, then type).
int vtrd_radiotap_install_key(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *mac,
                              uint32_t suite, uint8_t idx, const uint8_t *key, size_t len);
int vtrd_radiotap_delete_key(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *mac,
                             uint8_t idx);
int vtrd_radiotap_get_key_seq(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *mac,
                              uint8_t idx, uint64_t *seq);

// PHY state host callbacks.
void vtrd_radiotap_phy_changed(struct dot11_phy *phy);
void vtrd_radiotap_phy_timer_start(struct dot11_phy *phy, struct timer *timer, uint32_t ms,
                                   timer_cb cb);
void vtrd_radiotap_phy_timer_stop(struct dot11_phy *phy, struct timer *timer);
