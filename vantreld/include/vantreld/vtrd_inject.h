// Packet injection: one-way messages that put a packet into the data plane.
#pragma once

#include <cstddef>
#include <cstdint>

// The control server's message callback (privileged senders only): delivers
// the packet after the message's body as a Receive or Transmit at a device or
// an Input or Output at a node port of a flow.  Failures drop the message.
void vtrd_ctl_handle_receive(void *ctl, const void *msg, size_t length);

// Bytes of outer header that a packet of encapsulation `encap` must hold;
// 0 when the encapsulation or the header is invalid, -1 for an IP packet of a
// version other than 4 or 6.
int vtrd_inject_hdrlen(unsigned encap, const uint8_t *data, size_t length);
