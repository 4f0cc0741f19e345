// Records the XDP programs share with the daemon and vtr.
#pragma once

#include <cstddef>
#include <cstdint>

// Value of both XDP flow maps (udpip_to_radio, radio_to_udpip), keyed by
// addresses 1 and 2 of the 802.11 header.  Shared with the kernel programs:
// the layout is fixed; byte order per field.
struct vtrd_xdp_flow {
    uint8_t mac[6];   // address written into the frame
    uint8_t shost[6]; // Ethernet source of the tunnel packet
    uint8_t dhost[6]; // Ethernet destination of the tunnel packet
    uint8_t options;  // VTRD_XDP_FRAGMENT, VTRD_XDP_SEQUENCE
    uint8_t _reserved19;
    uint16_t type;  // EtherType, network order
    uint16_t sport; // network order
    uint16_t dport; // network order
    uint16_t mtu;   // host order
    uint16_t device; // device-map slot, host order
    uint16_t _reserved30;
    uint8_t saddr[16]; // IPv4 in the first 4 bytes
    uint8_t daddr[16];
    uint32_t packets; // host order, added atomically by the programs
    uint32_t input;
    uint32_t output;
};
static_assert(sizeof(struct vtrd_xdp_flow) == 76);
static_assert(offsetof(struct vtrd_xdp_flow, options) == 18);
static_assert(offsetof(struct vtrd_xdp_flow, type) == 20);
static_assert(offsetof(struct vtrd_xdp_flow, mtu) == 26);
static_assert(offsetof(struct vtrd_xdp_flow, device) == 28);
static_assert(offsetof(struct vtrd_xdp_flow, saddr) == 32);
static_assert(offsetof(struct vtrd_xdp_flow, daddr) == 48);
static_assert(offsetof(struct vtrd_xdp_flow, packets) == 64);

#define VTRD_XDP_FRAGMENT 0x01u
#define VTRD_XDP_SEQUENCE 0x02u

// Key of the flow maps: address 1 then address 2.
constexpr size_t VTRD_XDP_KEY_SIZE = 12;
// The pinned device map: slot -> interface index.
#define VTRD_XDP_DEVICE_MAP "/sys/fs/bpf/devices"
