// The data plane's overlay of a packet's control area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/packet.h"

struct vtrd_tag {
    uint16_t hdrlen; // bytes of outer header in front of the data the next step works on
    uint8_t stage;   // where the packet stands in a device's or node's chain; 0 on entry
    uint8_t _reserved3;
    int32_t
        scope; // Ethernet isolation scope: -1 from the wire, -2 device scope, else a broadcast id
    int32_t word2;
};
static_assert(offsetof(struct vtrd_tag, stage) == 2);
static_assert(sizeof(struct vtrd_tag) <= PACKET_CONTROL_SIZE);

#define VTRD_TAG(packet) (reinterpret_cast<struct vtrd_tag *>((packet)->control))
