// Bindings between the controller and a radio: installation, requests, and
// what a radio does with frames of stations that have no flow yet.
#pragma once

#include <cstdint>

#include "BindingInstall.h"
#include "libcovra/covra_mib.h"

struct covrad_ctl;
struct covrad_radio;
struct covrad_flow;
struct covrad_cache;
struct covrad_template;
struct packet;
struct timer;

// The client of radio-wide binding requests.
extern const uint8_t COVRAD_PLACEHOLDER_CLIENT[6];

// What frames from the air may cost a radio: new stations a second that
// may cause a placeholder and a request, and the requests and held frames
// outstanding at once.  The excess is dropped and counted.
constexpr uint32_t COVRAD_NEW_STATIONS_PER_SECOND = 64;
constexpr uint32_t COVRAD_BINDING_REQUESTS_MAX = 32;
constexpr uint32_t COVRAD_HELD_FRAMES_MAX = 16;
// Probe Requests may use only three quarters of each: anyone can send them
// from ever new addresses, and a flood of them must not lock out the
// stations that authenticate or associate, who get the rest.
constexpr uint32_t COVRAD_PROBE_STATIONS_PER_SECOND = COVRAD_NEW_STATIONS_PER_SECOND * 3 / 4;
constexpr uint32_t COVRAD_PROBE_BINDING_REQUESTS_MAX = COVRAD_BINDING_REQUESTS_MAX * 3 / 4;
constexpr uint32_t COVRAD_PROBE_HELD_FRAMES_MAX = COVRAD_HELD_FRAMES_MAX * 3 / 4;

// The running radio a binding message names, or null (logged as stale).
struct covrad_radio *covrad_ctl_find_running_radio(struct covrad_ctl *ctl,
                                                   const OCTET_STRING_t *radio_id);
// A BindingInstall, as a controller request (frame null) or as the answer to
// a BindingRequest holding `frame` (whose reference it drops): a StatusCode.
int covrad_ctl_handle_binding_install(struct covrad_ctl *ctl, const BindingInstall_t *msg,
                                      struct packet *frame);
// Narrows the record's BSS set to the radio's BSSes on the bridge of a
// service this device serves itself.
void covrad_ctl_bind_local_bss(struct covrad_ctl *ctl, struct covrad_radio *radio,
                               struct covraBinding *record);
// Sends a BindingRequest; a frame given is held (one reference) until the
// request ends.  0, or -1 when the session refused it (the frame's
// reference is dropped then).
int covrad_radio_request_binding(struct covrad_radio *radio, const uint8_t *client,
                                 const struct covraSSID *ssid, int8_t signal, struct packet *frame);

// A frame the data plane diverted from the radio (Radiotap header first);
// the packet is as it came on return.
void covrad_radio_input_radiotap(struct covrad_radio *radio, struct packet *packet);
// The template of a binding as a VIF carries it (the SSID emptied for
// hidden and unicast visibility), and the SSID (may be null): 0 or -1.
int covrad_radio_rxh_template(struct covrad_cache *cache, const struct covraBinding *binding,
                              struct covrad_template *out, struct covraSSID *ssid);
void covrad_radio_refresh_vifs(struct covrad_radio *radio);
// After bindings changed: sweep, advertise, re-schedule every flow.
void covrad_radio_refresh(struct covrad_radio *radio);
void covrad_radio_schedule_binding(struct covrad_flow *flow, const struct covraBinding *binding);
void covrad_radio_binding_refresh_cb(struct timer *timer);
void covrad_radio_binding_expiry_cb(struct timer *timer);
