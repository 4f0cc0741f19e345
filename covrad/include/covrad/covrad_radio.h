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
struct covrad_cache;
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
// Hooks of the radio's working parts (binding cache, channel selection and
// power control, data-plane radio nodes): a radio node must be possible on
// a new VIF slot (0 or -1); a VIF's node closes; the channel and power are
// chosen for the configured band (0 or -1); the cache follows
// covraMaxCacheSize.
int covrad_radio_probe_vif(struct covrad_radio *radio, struct covrad_vif *vif);
void covrad_radio_close_vif(struct covrad_radio *radio, struct covrad_vif *vif);
int covrad_radio_tune(struct covrad_radio *radio);
void covrad_radio_resize_cache(struct covrad_radio *radio);
// Releases every VIF share, and the radio's bindings.
void covrad_radio_release_all(struct covrad_radio *radio);
void covrad_radio_clear_bindings(struct covrad_radio *radio);
// The radio's binding cache as the tools see it: the number of bindings,
// and up to `max` of them exported; returns how many were written.
uint32_t covrad_radio_count_bindings(const struct covrad_radio *radio);
uint32_t covrad_radio_export_bindings(const struct covrad_radio *radio, struct covraBinding *out,
                                      uint32_t max);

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
