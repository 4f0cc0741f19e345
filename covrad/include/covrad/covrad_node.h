// The data-plane nodes of the daemon's objects: a Radio node for each VIF
// that carries clients, a Service node for each VAP; the radio's PHY tuned
// through the data plane; the data plane's channel switch; and the thin
// per-flow wrappers of data-plane commands.  Every call is one synchronous
// request of the daemon's data-plane client.
#pragma once

#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "libvantreld/vtrd_mib.h"

struct covrad_ctl;
struct covrad_radio;
struct covrad_vif;
struct covrad_service;
struct covrad_vap;
struct covrad_flow;
struct packet;

// 0 (also when the VIF has its node already), or -1 with nothing left.
int covrad_ctl_open_radio_node(struct covrad_radio *radio, struct covrad_vif *vif);
// Nothing when the VIF has no node.
void covrad_ctl_close_radio_node(struct covrad_radio *radio, struct covrad_vif *vif);
// 1 when a radio node can be made on the BSS interface `ifindex`, else 0.
int covrad_ctl_probe_radio_node(struct covrad_radio *radio, uint32_t ifindex);
int covrad_ctl_open_service_node(struct covrad_service *service, struct covrad_vap *vap);
void covrad_ctl_close_service_node(struct covrad_service *service, struct covrad_vap *vap);
// Tune-PHY of the radio's device with `phy`, then its PHY (into `phy`) and,
// when `lmac` is given, its LMAC read back: 0 or -1.
int covrad_ctl_tune_radio_phy(struct covrad_radio *radio, struct dot11_phy_mib *phy,
                              struct dot11_lmac_mib *lmac);
// The data plane's Channel-Switch notification (user: the daemon object).
int covrad_ctl_channel_switch(struct covrad_ctl *ctl, uint32_t device_id);
void covrad_ctl_channel_switch_cb(void *user, uint32_t device_id);

// The LMAC record of a new radio node adapted to the radio's PHY sets
// (covraPhyMode bits) on `band`.
void covrad_adapt_lmac(struct dot11_lmac_mib *lmac, uint8_t enabled, uint8_t required,
                       unsigned band);

// Per-flow and per-device wrappers: 0 or -1 with errno.
int covrad_vap_install_key(struct covrad_vap *vap, struct covrad_flow *flow, uint32_t cipher,
                           uint8_t key_index, const uint8_t *key, uint8_t key_length);
int covrad_flow_activate_key(struct covrad_flow *flow);
int covrad_vap_remove_key(struct covrad_vap *vap, struct covrad_flow *flow, uint8_t key_index);
int covrad_vap_get_key_tsc(struct covrad_vap *vap, struct covrad_flow *flow, uint8_t key_index,
                           uint8_t tsc[8]);
// Seconds since the station's last activity; 0 when the stamp is not
// behind the data plane's clock.
int covrad_flow_get_inactivity(struct covrad_flow *flow, uint32_t *seconds);
int covrad_radio_receive(struct covrad_radio *radio, struct packet *packet);
int covrad_radio_transmit(struct covrad_radio *radio, struct packet *packet);
int covrad_flow_radio_output(struct covrad_flow *flow, struct packet *packet);
int covrad_flow_radio_input(struct covrad_flow *flow, struct packet *packet);
int covrad_flow_send_mlme(struct covrad_flow *flow, struct packet *packet);
int covrad_flow_send_eapol(struct covrad_flow *flow, struct packet *packet);
// Inactivity from a station's activity stamp and the clock it was taken on.
uint32_t covrad_inactivity(uint32_t now, uint32_t stamp);
