// Entry points the controller session, the registration and the statistics
// call into the binding installation, the radios' binding caches and frame
// input, the flow road, the WAN port and the counter folds.  Their real
// homes are being built beside this code; covrad_pending.cpp holds stand-ins
// that keep the daemon whole until each arrives (delete a stand-in when its
// real function lands).
#pragma once

#include <cstdint>

#include "BindingInstall.h"
#include "FlowInstall.h"
#include "libcovra/covra_mib.h"

struct covrad_ctl;
struct covrad_radio;
struct covrad_service;
struct covrad_flow;
struct covrad_vif;
struct covrad_vap;
struct covrad_table;
struct covrad_ess_template;
struct packet;
struct timer;
struct vtrd_port;
struct dot11_lsta_mib;
struct dot11_hsta_mib;
struct dot11_lmac_mib;
struct dot11_hmac_mib;

// A FlowInstall, as a controller request (flow null) or as the answer to the
// flow's FlowRequest: a StatusCode, or negative for no answer.
int covrad_ctl_flow_install(struct covrad_ctl *ctl, const FlowInstall_t *msg,
                            struct covrad_flow *flow);
// Installs a new flow on its VIF's radio node: 0, or -1 with errno.
int covrad_ctl_install_flow(struct covrad_flow *flow);
// Marks the flow's client as heard now.
void covrad_ctl_touch_flow(struct covrad_flow *flow);
// Starts a flow installed on a local radio on the frame that triggered it:
// 0 when connected (or already), -1 while it waits for the controller or
// when it failed.
int covrad_ctl_start_flow(struct covrad_flow *flow, struct packet *frame);
// Sends a FlowRadioInform / FlowServiceInform of `event` (FlowEvent).
void covrad_ctl_inform_flow(struct covrad_flow *flow, long event, long reason);
// The flow timer's callback once the controller asked for periodic informs.
void covrad_flow_inform_update_cb(struct timer *timer);



