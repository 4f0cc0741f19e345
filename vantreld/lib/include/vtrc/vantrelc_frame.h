// Request framing and reply reading under the request functions of the
// data-plane client.  A request is built with vtrc_begin and vtrc_append,
// sent with vtrc_response, and its reply body read in order with vtrc_read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vtrc/vantrelc.h"

// Starts a request of `type` whatever the buffer held: the 8-byte header
// {type, status}.  0, or -1 with ENOMEM.
int vtrc_begin(struct vtrc *handle, uint32_t type, uint32_t status = 0);
// Appends n bytes (zeroes when `source` is null).  0, or -1: EMSGSIZE when
// the request would exceed one datagram, ENOMEM.
int vtrc_append(struct vtrc *handle, const void *source, size_t n);
// Sends the request and accepts a reply of `type`: 0 with the reply body in
// the read view, or -1 with errno (the IPC client's, the daemon's status, or
// EBADMSG for a short or mistyped reply).
int vtrc_response(struct vtrc *handle, uint32_t type);
// Takes the next n bytes of the reply (copied to `destination` unless null).
// 0, or -1 with EBADMSG when fewer are left.
int vtrc_read(struct vtrc *handle, void *destination, size_t n);
// Takes `count` records of `size` bytes in place: `*first` (when not null)
// points to them inside the reply.  0, or -1 with EBADMSG when fewer are left.
int vtrc_read_array(struct vtrc *handle, const void **first, uint32_t count, size_t size);

// One-way packet messages of `type` with the header in the packet's headroom.
int vtrc_send_device_packet(struct vtrc *handle, uint32_t device_id, uint8_t encap,
                            struct packet *packet, uint32_t type);
int vtrc_send_flow_packet(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                          uint8_t port, uint8_t encap, struct packet *packet, uint32_t type);
