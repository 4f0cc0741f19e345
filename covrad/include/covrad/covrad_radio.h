// Radio objects: one per local radio (a PHY the data plane drives through
// a radiotap device), with its management record, its PHY state and its
// BSSes (VIFs).
#pragma once

#include "lib80211/dot11_mib.h"
#include "libcommon/array.h"
#include "libcommon/cmultitable.h"
#include "libcommon/hashtable.h"
#include "libcommon/list.h"
#include "libcommon/timer.h"
#include "libcovrad/covrad_mib.h"
#include "libvantreld/vtrd_mib.h"

struct covrad_ctl;
struct covrad_flow;
struct packet;
struct covrad_cache;
struct covrad_ess_template;
struct covrad_acs;
struct covrad_tpc;

// An ESS template as a binding brings it.
struct covrad_template {
    uint8_t head[16];
    uint8_t data[COVRA_ESS_TEMPLATE_MAX];
    uint32_t length;
};

// One BSS of a radio; slot i of the radio serves covraRadioBSSIfIndices[i].
struct covrad_vif {
    struct covraRadioBSS mib;
    struct covrad_template tmpl;
    struct vtrd_port ports[3]; // last counters of its broadcast flows: IPv4, IPv6, service side
    struct hashlink by_bssid;
    struct cmultitable_link by_radio;
    char ifname[16];
};

struct covrad_radio {
    struct covraRadio mib;
    struct dot11_phy_mib phy; // last PHY state read from the data plane
    struct covrad_ctl *ctl;
    struct covrad_cache *cache;
    struct covrad_acs *acs;
    struct covrad_tpc *tpc;
    struct covrad_vif vifs[COVRA_RADIO_BSS_MAX];
    struct array bindings;   // scratch of binding lookups (136-byte records)
    struct timer timer;      // RadioInform
    struct list link;        // in one of covrad_ctl::radios
    struct list requests[2]; // cancel groups: Register and Inform, BindingRequests
    char ifname[16];
    uint32_t vif_mask;
    uint32_t refresh_period;
    uint32_t last_refresh;
    uint32_t last_purge;
    uint16_t capability_info;
    uint8_t enabled_phy_set;  // as last configured
    uint8_t required_phy_set; // as last configured
    uint32_t session_id;
    uint32_t epoch;
    // Frames of new stations: the second counted, the stations that caused
    // a placeholder in it, the excess dropped since start; the second of
    // the last purge at the flow limit.
    uint32_t new_station_second;
    uint32_t new_stations;
    uint32_t new_station_drops;
    uint32_t purge_second;
};

// A radio from its record and the PHY and LMAC records of its device; null
// with errno.
struct covrad_radio *covrad_radio_create(struct covrad_ctl *ctl, const struct covraRadio *record,
                                         const struct dot11_phy_mib *phy,
                                         const struct dot11_lmac_mib *lmac);
void covrad_radio_delete(struct covrad_radio *radio);
// Applies a record: -1 failure (the radio as before), 0 applied, 1 applied
// and the radio must restart.
int covrad_radio_configure(struct covrad_radio *radio, const struct covraRadio *record);
int covrad_radio_set_lmac(struct covrad_radio *radio, const struct dot11_lmac_mib *lmac);
void covrad_radio_set_phy(struct covrad_radio *radio, const struct dot11_phy_mib *phy);
// Channel selection and power control for the configured band (0 or -1);
// the binding cache follows covraMaxCacheSize.
int covrad_radio_tune(struct covrad_radio *radio);
void covrad_radio_resize_cache(struct covrad_radio *radio);
// Releases every VIF share.
void covrad_radio_release_all(struct covrad_radio *radio);

// The radio's binding cache.  Add installs one record with its service's
// ESS template (null only for visibility none): 0, or -1 with errno (EINVAL
// and "Malformed ESS template in binding" when the template's elements do
// not parse; else as covrad_cache_add_index).  Remove drops the bindings of
// a selector, clear all of them.
int covrad_radio_add_binding(struct covrad_radio *radio, const struct covraBinding *binding,
                             const struct covrad_ess_template *tpl);
void covrad_radio_remove_binding(struct covrad_radio *radio,
                                 const struct covraIndexEntry *selector);
void covrad_radio_clear_bindings(struct covrad_radio *radio);
// The cache as the tools see it: the number of records, and every record
// appended to `out` (elements of struct covraBinding; the count, or -1 with
// errno and nothing appended).  Export writes them into `out` of `max`
// elements and returns how many it wrote: all or none.
uint32_t covrad_radio_count_bindings(const struct covrad_radio *radio);
int covrad_radio_walk_bindings(const struct covrad_radio *radio, struct array *out);
uint32_t covrad_radio_export_bindings(const struct covrad_radio *radio, struct covraBinding *out,
                                      uint32_t max);

// PHY and LMAC records of the radio's device to the radio: the channel
// moved (the data plane's Channel-Switch) or a tuning read them back: 0, or
// -1 when the LMAC record gives no PHY template (the radio keeps its old
// LMAC state; the PHY record is applied all the same).
int covrad_radio_update(struct covrad_radio *radio, const struct dot11_phy_mib *phy,
                         const struct dot11_lmac_mib *lmac);
// Moves the radio to `freq` (MHz) / sets its transmit power (0.01 dBm)
// through the data plane and applies what it reads back: 0 or -1.
int covrad_radio_set_channel(struct covrad_radio *radio, uint16_t freq);
int covrad_radio_set_tx_power(struct covrad_radio *radio, int16_t level);

// VIFs.  A share is a flow (or the radio's own advertisement) using a VIF.
// `mask`: slots allowed; `bssid` ff:ff:ff:ff:ff:ff takes any; the client
// never gets two flows on one VIF.  Null when none is free (counted).
struct covrad_vif *covrad_radio_alloc_bss(struct covrad_radio *radio, uint32_t mask,
                                          const struct covrad_template *tmpl,
                                          const uint8_t *bssid, const uint8_t *client);
// Drops one share; the VIF's node closes with the last.  The shares left.
uint32_t covrad_radio_release_bss(struct covrad_radio *radio, struct covrad_vif *vif);
// The flow's VIF share and its place among the radio's flows (nothing for
// a flow without a radio).
void covrad_radio_release_flow(struct covrad_flow *flow);
// An 802.11 frame sent on the radio behind an empty radiotap header; needs
// 8 bytes of headroom.  0 or -1.
int covrad_radio_txh_transmit(struct covrad_radio *radio, struct packet *packet);
// Tells the client and the flow's far end that the client left.
void covrad_radio_disassociate_flow(struct covrad_flow *flow, uint16_t reason);
// A frame of the flow that its radio node did not pass on: a client's
// request starts an unconnected flow, then goes on along the flow's chain.
void covrad_radio_flow_frame(struct covrad_flow *flow, struct packet *packet);
// A frame handed on along the flow's chain (Output on the radio node).
void covrad_radio_forward_frame(struct covrad_flow *flow, struct packet *packet);
// Fresh readings of the ports of the VIF's broadcast flows (any may be
// null) against the ones it stored: the traffic since then, less the
// encapsulation, counts as the VIF's and the radio's download.
void covrad_radio_update_vif_counters(struct covrad_radio *radio, struct covrad_vif *vif,
                                      const struct vtrd_port *ipv4, const struct vtrd_port *ipv6,
                                      const struct vtrd_port *service,
                                      const struct dot11_lmac_mib *lmac);
// Name of the radio's interface or of one of its VIFs' interfaces, or null.
const char *covrad_radio_ifname(struct covrad_radio *radio, uint32_t ifindex);

// ---- channel selection ----
constexpr unsigned COVRAD_NUM_TRIPLETS = 16;

struct covrad_acs {
    struct covrad_radio *radio;
    struct dot11_triplet triplets[COVRAD_NUM_TRIPLETS];
    uint32_t band_mask; // bit per enum dot11_band a stored triplet starts in
    uint32_t num_triplets;
    uint16_t freqs[COVRA_TUNE_FREQUENCIES_MAX]; // usable channels of the band (MHz)
    uint32_t num_freqs;
    uint16_t current;
    uint32_t method;
};

struct covrad_acs *covrad_acs_create(struct covrad_radio *radio,
                                     const struct dot11_triplet *triplets, size_t count);
void covrad_acs_delete(struct covrad_acs *acs);
// The usable channels of `band`, narrowed to `freqs` when any of those is
// usable: 0, or -1 (method or band unsupported, or more than 32 given).
int covrad_acs_configure(struct covrad_acs *acs, unsigned band, uint32_t method,
                         const uint16_t *freqs, size_t count);
// Keeps a usable channel unless forced, else moves to one at random.
int covrad_acs_tune(struct covrad_acs *acs, int force);
// The frequency tune would move to (the C library's rand); 0 when none.
uint16_t covrad_acs_choose(const struct covrad_acs *acs);

// ---- transmit power control ----
struct covrad_tpc {
    struct covrad_radio *radio;
    struct dot11_triplet triplets[COVRAD_NUM_TRIPLETS];
    uint32_t num_triplets;
    int32_t maximum;
    int32_t target;
    int32_t applied;
    uint32_t method;
};

constexpr int16_t COVRAD_TX_POWER_NO_LIMIT = 0x7fff;

struct covrad_tpc *covrad_tpc_create(struct covrad_radio *radio,
                                     const struct dot11_triplet *triplets, size_t count);
void covrad_tpc_delete(struct covrad_tpc *tpc);
// The regulatory maximum of the channel of `freq`, bounded by `limit`,
// becomes the target: 0, or -1 (no such channel in the triplets).
int covrad_tpc_configure(struct covrad_tpc *tpc, uint16_t freq, int16_t limit, uint32_t method);
int covrad_tpc_adjust(struct covrad_tpc *tpc);

// A level in 0.01 dBm as text ("-3.50"), into `buf`.
const char *covrad_dbm_text(int32_t level, char *buf, size_t size);

// Lookups over the three radio lists (configure, waiting, running).
struct covrad_radio *covrad_ctl_find_radio(struct covrad_ctl *ctl, const uint8_t *radio_id);
struct covrad_radio *covrad_ctl_find_radio_by_ifindex(struct covrad_ctl *ctl, uint32_t ifindex);

// Registration-side life of a radio.
struct covrad_radio *covrad_ctl_create_radio(struct covrad_ctl *ctl,
                                             const struct covraRadio *record);
void covrad_ctl_stop_radio(struct covrad_ctl *ctl, struct covrad_radio *radio);
void covrad_ctl_disable_radio(struct covrad_ctl *ctl, struct covrad_radio *radio);
void covrad_ctl_delete_radio(struct covrad_ctl *ctl, struct covrad_radio *radio);
void covrad_ctl_requeue_radio(struct covrad_ctl *ctl, struct covrad_radio *radio);
