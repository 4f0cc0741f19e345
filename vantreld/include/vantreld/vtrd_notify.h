// Subscriptions of the daemon's clients and the notifications sent to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include "libvantreld/vantreld_msg.h"

struct list;
struct packet;
struct vtrd_ctl;
struct vtrd_dev;
struct vtrd_flow;
struct vtrd_node;


// The control server's subscribe callback: links `subscriber` (the group link
// of a struct userver_subscriber) at the end of the list the subscription
// names.  0, or -1 to refuse (EPERM: packet events for an unprivileged sender).
int vtrd_ctl_handle_subscribe(void *ctl, struct list *subscriber, const void *data, size_t length,
                              int privileged);

// Packet notifications; the packet is neither consumed nor changed.
void vtrd_ctl_notify_input(struct vtrd_ctl *ctl, struct vtrd_flow *flow, unsigned port,
                           struct packet *packet);
void vtrd_ctl_notify_output(struct vtrd_ctl *ctl, struct vtrd_flow *flow, unsigned port,
                            struct packet *packet);
void vtrd_ctl_notify_drop(struct vtrd_ctl *ctl, struct vtrd_flow *flow, unsigned port,
                          struct packet *packet);
void vtrd_ctl_notify_divert(struct vtrd_ctl *ctl, struct vtrd_dev *dev, struct packet *packet);

// New-Flow with the record of the chain's first flow, to the Update
// subscribers of `flow`'s node and the global ones; snapshots the chain.
void vtrd_ctl_notify_flow(struct vtrd_ctl *ctl, struct vtrd_flow *flow);

void vtrd_ctl_notify_delete_device(struct vtrd_ctl *ctl, struct vtrd_dev *dev);
void vtrd_ctl_notify_delete_node(struct vtrd_ctl *ctl, struct vtrd_node *node);
void vtrd_ctl_notify_delete_flow(struct vtrd_ctl *ctl, struct vtrd_node *node,
                                 struct vtrd_flow *flow);
void vtrd_ctl_notify_channel_switch(struct vtrd_ctl *ctl, struct vtrd_dev *dev);

// Private events, once per flow of the chain from `flow` back to the first.
void vtrd_ctl_notify_private(struct vtrd_ctl *ctl, struct vtrd_flow *flow, uint32_t type,
                             uint16_t argument);
void vtrd_ctl_notify_associated(struct vtrd_ctl *ctl, struct vtrd_flow *flow);
void vtrd_ctl_notify_disassociated(struct vtrd_ctl *ctl, struct vtrd_flow *flow, uint16_t reason);
void vtrd_ctl_notify_mic_failure(struct vtrd_ctl *ctl, struct vtrd_flow *flow);
void vtrd_ctl_notify_quota_reached(struct vtrd_ctl *ctl, struct vtrd_flow *flow);
