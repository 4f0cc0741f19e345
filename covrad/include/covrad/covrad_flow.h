// Flow objects: one client on one BSSID, with its record, its table links,
// timers and pending frames, its authenticator station and its counters.
#pragma once

#include <netinet/in.h>

#include "FlowInstall.h"
#include "lib80211/dot11_auth.h"
#include "libcommon/cmultitable.h"
#include "libcommon/hashtable.h"
#include "libcommon/list.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"
#include "libcovrad/covrad_mib.h"
#include "libvantreld/vtrd_mib.h"

struct covrad_ctl;
struct covrad_radio;
struct covrad_service;
struct covrad_vif;
struct covrad_vap;
struct dot11_lsta_mib;
struct dot11_hsta_mib;

struct covrad_flow {
    struct covraFlow mib;
    struct covraCounters assoc_counters; // the counter block at association
    struct vtrd_port tunnel_port;        // last IP-side reading of the client flow
    struct vtrd_port service_port;       // last Ethernet-side reading
    struct covrad_ctl *ctl;
    struct covrad_radio *radio;
    struct covrad_service *service;
    struct covrad_vif *vif;
    struct covrad_vap *vap;
    struct packet_queue packets; // frames held while waiting for the controller
    uint32_t num_packets;
    uint32_t num_bytes;
    struct timer timer;  // install, connect, inform or expiry
    struct timer expire; // binding refresh and expiry of the radio
    struct list requests;
    struct dot11_rsna sta;
    struct hashlink by_id;
    struct hashlink by_macs;
    struct hashlink by_triplet;
    struct hashlink by_assoc;
    struct cmultitable_link by_mac;
    struct cmultitable_link by_bssid;
    struct cmultitable_link by_broadcast;
    struct cmultitable_link by_ifindex[2]; // radio interface, service interface
    // The band the association counts were raised for while associated, or
    // -1: the record's band may change meanwhile, or be -1 ("none").
    int8_t assoc_band;
    int8_t last_signal;
    uint32_t stats_time;
    uint32_t session;
    uint32_t link;
    uint32_t prev_drops[2];
    // Removal asked for while its VAP's authenticator was busy with it: it
    // goes on its timer at once, and nothing re-arms that.
    bool doomed;
    bool binding_expired; // the one immediate refresh of an associated flow is out
};

// A flow from the pool with the default record and these identities; null.
struct covrad_flow *covrad_flow_create(struct covrad_ctl *ctl, const uint8_t *bssid,
                                       const uint8_t *client, const uint8_t *radio_id,
                                       const uint8_t *service_id, int8_t band);
// Back to the pool; the flow must be unlinked, idle and empty.  Null ignored.
void covrad_flow_delete(struct covrad_flow *flow);

// Folds fresh data-plane readings of the flow into it and into its radio,
// VIF, service and VAP: the tunnel-side (IP) and service-side (Ethernet)
// port records of its client flow and its low- and high-level MAC station
// records, each may be null.  Counters behind their last reading (a
// recreated record) count from there on and add nothing now.
void covrad_flow_update_counters(struct covrad_flow *flow, const struct vtrd_port *tunnel,
                                 const struct vtrd_port *service, const struct dot11_lsta_mib *lsta,
                                 const struct dot11_hsta_mib *hsta);

// Whether controller session id `a` is later than `b`.  The ids count up
// and wrap at 2^32: serial-number order, so that a is later when it is
// ahead by less than 2^31; two ids exactly 2^31 apart are unordered
// (neither is later).
bool covrad_session_after(uint32_t a, uint32_t b);

// ---- installation, connection and removal ----

// A FlowInstall, as a controller request (flow null) or as the answer to
// the flow's FlowRequest: a StatusCode.
int covrad_ctl_flow_install(struct covrad_ctl *ctl, const FlowInstall_t *msg,
                            struct covrad_flow *flow);
// Installs a new client's flow on its VIF's radio node: 0, or -1 with errno.
int covrad_ctl_install_flow(struct covrad_flow *flow);
// Marks the flow's client as heard now (flows without a tunnel).
void covrad_ctl_touch_flow(struct covrad_flow *flow);
// Starts a flow installed on a local radio on the frame that triggered it:
// 0 when connected (or already), -1 while it waits for the controller (the
// first frame held) or when it failed.
int covrad_ctl_start_flow(struct covrad_flow *flow, struct packet *frame);
// Sends a FlowRequest for the flow.
void covrad_ctl_request_flow(struct covrad_flow *flow);
// The three connections, each around a route node: 0, or -1 with errno and
// nothing of it left in the data plane.  Timeouts and keepalive in seconds;
// `key` is the 16-byte tunnel key.
int covrad_ctl_connect_local_flow(struct covrad_flow *flow, struct covrad_service *service,
                                  uint32_t timeout);
int covrad_ctl_connect_radio_flow(struct covrad_flow *flow, const struct sockaddr_in6 *local,
                                  const struct sockaddr_in6 *remote, uint32_t keepalive,
                                  uint32_t timeout, const uint8_t *key);
int covrad_ctl_connect_service_flow(struct covrad_flow *flow, struct covrad_service *service,
                                    const struct sockaddr_in6 *local,
                                    const struct sockaddr_in6 *remote, uint32_t timeout,
                                    const uint8_t *key);
// Takes the flow's route, tunnel and PMTU nodes and its flows out of the
// data plane; nothing for an unconnected flow.
void covrad_ctl_disconnect_flow(struct covrad_flow *flow);
// The station of the flow associated or gone from its authenticator.
void covrad_ctl_associate_flow(struct covrad_flow *flow);
void covrad_ctl_disassociate_flow(struct covrad_flow *flow, uint16_t reason);
// Sends a FlowRadioInform / FlowServiceInform of `event` (FlowEvent) with
// `reason` (FlowReason).
void covrad_ctl_inform_flow(struct covrad_flow *flow, long event, long reason);
// The flow timer's callback once the controller asked for periodic informs.
void covrad_flow_inform_update_cb(struct timer *timer);
// The flow timer's callback otherwise: install, connect or expiry.
void covrad_ctl_flow_timer_cb(struct timer *timer);

// Removes a flow: out of the data plane and the tables, detached from its
// radio and service, deleted.  Null ignored.
void covrad_ctl_remove_flow(struct covrad_ctl *ctl, struct covrad_flow *flow);
// Folds the data plane's counters of one flow in: 0 or -1.
int covrad_ctl_update_flow(struct covrad_flow *flow);

// The data plane's notifications about flows (user: the daemon object).
// Output and Drop: frames of a flow's route node for its authenticator and
// of its radio node for the radio.
void covrad_ctl_flow_output_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                               uint8_t port, uint8_t encap, struct packet *packet);
void covrad_ctl_associated_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id);
void covrad_ctl_disassociated_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                                 uint16_t reason);
void covrad_ctl_mic_failure_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id);
