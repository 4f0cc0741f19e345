// The local control server: the request dispatcher with its handler tables,
// the subscriptions, the notifiers through which the daemon announces new
// and deleted objects, and the command handlers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "libcovrad/covrad_msg.h"

struct covrad_ctl;
struct covrad_control;
struct covrad_radio;
struct covrad_service;
struct covrad_vif;
struct covrad_vap;
struct covrad_flow;
struct covrad_survey;
struct list;
struct userver_ops;

extern const struct userver_ops covrad_ctl_userver_ops;

// A command handler: the request is in `msg`, a buffer of `capacity` bytes,
// and the reply is built over it.  Returns the reply length; the length it
// needs, with nothing built or changed, when that exceeds `capacity`; 0 for
// a bare success; -1 with errno.  `privileged` tells the readers of records
// that hold secrets whom they answer.
typedef int (*covrad_cmd_fn)(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                             int privileged);

#define COVRAD_NUM_PRIVILEGED_HANDLERS 51
#define COVRAD_NUM_PUBLIC_HANDLERS 56
extern const std::array<covrad_cmd_fn, COVRAD_NUM_PRIVILEGED_HANDLERS>
    covrad_ctl_privileged_handlers;
extern const std::array<covrad_cmd_fn, COVRAD_NUM_PUBLIC_HANDLERS> covrad_ctl_public_handlers;

// The request slot of the IPC server.  Never negative: every failure is
// answered with a Status.
int covrad_ctl_handle_command(void *ctl, void *msg, size_t length, size_t capacity, int privileged);
// The subscribe slot: joins the group of the notification type named by the
// first four bytes of `data`; 0, or -1 (refused).
int covrad_ctl_handle_subscribe(void *ctl, struct list *subscriber, const void *data, size_t length,
                                int privileged);

// Refreshes the statistics of running radios' VIFs, running services' VAPs
// and every flow when the last refresh is more than a second old.
void covrad_ctl_refresh_stats(struct covrad_ctl *ctl);

// Notifiers: one message to every subscriber of `group` (the New or Delete
// group of the object's kind).  Secrets never leave in a notification.
void covrad_ctl_notify_port(struct covrad_ctl *ctl, enum covrad_event_group group);
void covrad_ctl_notify_control(struct covrad_ctl *ctl, const struct covrad_control *control,
                               enum covrad_event_group group);
void covrad_ctl_notify_device(struct covrad_ctl *ctl, enum covrad_event_group group);
void covrad_ctl_notify_radio(struct covrad_ctl *ctl, const struct covrad_radio *radio,
                             enum covrad_event_group group);
void covrad_ctl_notify_service(struct covrad_ctl *ctl, const struct covrad_service *service,
                               enum covrad_event_group group);
void covrad_ctl_notify_vif(struct covrad_ctl *ctl, const struct covrad_vif *vif,
                           enum covrad_event_group group);
void covrad_ctl_notify_vap(struct covrad_ctl *ctl, const struct covrad_vap *vap,
                           enum covrad_event_group group);
void covrad_ctl_notify_flow(struct covrad_ctl *ctl, struct covrad_flow *flow,
                            enum covrad_event_group group);

// ---- command handlers ----
int covrad_ctl_cmd_get_mempool(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_mempools(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_control(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_add_control(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_remove_control(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_modify_control(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_controls(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_port(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_device(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_radio(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_add_radio(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_remove_radio(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_modify_radio(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_radios(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_service(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_add_service(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_remove_service(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_modify_service(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_services(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_bindings(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_vif(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_vifs(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_vap(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_vaps(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_flow(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_modify_flow(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_flows(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_get_survey(struct covrad_ctl *, struct covrad_msg *, size_t, int);
int covrad_ctl_cmd_dump_surveys(struct covrad_ctl *, struct covrad_msg *, size_t, int);

// Modify-Flow's work: the data plane may offload the flow or not.
int covrad_ctl_set_flow_offload(struct covrad_flow *flow, const struct covraFlow *request);

// The clamp of Add-Radio and Modify-Radio: the record's cache size and flow
// limit are bounded by the daemon's limits (the smaller non-zero value).
void covrad_ctl_clamp_radio(const struct covrad_ctl *ctl, struct covraRadio *record);
// The counts and lengths of records from callers: 0, or -1 with EINVAL.
int covrad_ctl_check_radio(const struct covraRadio *record);
int covrad_ctl_check_service(const struct covraService *record,
                             const struct dot11_auth_config *config);
