// Entry points the controller session, the registration and the statistics
// call into the binding installation, the radios' binding caches and frame
// input, the flow road, the WAN port and the counter folds.  Their real
// homes are being built beside this code; covrad_pending.cpp holds stand-ins
// that keep the daemon whole until each arrives (delete a stand-in when its
// real function lands).
#pragma once

#include <cstdint>

#include "BindingInstall.h"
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

// A BindingInstall, as a controller request (frame null) or as the answer to
// a BindingRequest holding `frame` (whose reference it drops): a StatusCode.
int covrad_ctl_handle_binding_install(struct covrad_ctl *ctl, const BindingInstall_t *msg,
                                      struct packet *frame);
// The radio's binding cache seen from the session and the tick.
void covrad_radio_refresh(struct covrad_radio *radio);


// Keeps a client heard on `band` with `signal` dBm in the survey.
void covrad_table_update_survey(struct covrad_table *table, const uint8_t *client, int band,
                                int8_t signal, bool copy);
