// Records the XDP programs share with the daemon and vtr.
#pragma once

#include <cstddef>
#include <cstdint>

struct bpf_insn;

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
    uint32_t _reserved68;
    // Byte counters are 64-bit: 32 bits wrap within seconds at line rate.
    uint64_t input;
    uint64_t output;
};
static_assert(sizeof(struct vtrd_xdp_flow) == 88);
static_assert(offsetof(struct vtrd_xdp_flow, options) == 18);
static_assert(offsetof(struct vtrd_xdp_flow, type) == 20);
static_assert(offsetof(struct vtrd_xdp_flow, mtu) == 26);
static_assert(offsetof(struct vtrd_xdp_flow, device) == 28);
static_assert(offsetof(struct vtrd_xdp_flow, saddr) == 32);
static_assert(offsetof(struct vtrd_xdp_flow, daddr) == 48);
static_assert(offsetof(struct vtrd_xdp_flow, packets) == 64);
static_assert(offsetof(struct vtrd_xdp_flow, input) == 72);
static_assert(offsetof(struct vtrd_xdp_flow, output) == 80);

#define VTRD_XDP_FRAGMENT 0x01u
#define VTRD_XDP_SEQUENCE 0x02u

// Key of the flow maps: address 1 then address 2.
constexpr size_t VTRD_XDP_KEY_SIZE = 12;
// Our pins live in a directory of their own, so that removing a stale pin
// never touches another program's.
#define VTRD_XDP_PIN_DIR "/sys/fs/bpf/vantreld"
// The pinned device map: slot -> interface index.
#define VTRD_XDP_DEVICE_MAP VTRD_XDP_PIN_DIR "/devices"

// A map the programs use: one static definition each.
struct vtrd_xdp_map {
    uint32_t type; // BPF_MAP_TYPE_*
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    char name[16];
    uint32_t flags; // VTRD_XDP_MAP_PIN
    int fd;         // -1 until created
};
#define VTRD_XDP_MAP_PIN 0x01u

// A map reference in a program: the 64-bit immediate load at `insn` holds an
// index into the program's map-name table in its first immediate word, which
// the loader replaces by (addend + descriptor) << shift.
struct vtrd_xdp_reloc {
    uint16_t insn;
    uint16_t shift;
    uint16_t addend;
};

// One compiled variant of an XDP program.
struct vtrd_xdp_prog {
    const char *name;
    const char *license;
    const struct bpf_insn *insns;
    size_t count;
    const struct vtrd_xdp_reloc *relocs;
    size_t nrelocs;
    const char *const *maps; // map-name table the relocations index
    size_t nmaps;
};

// A fast path: the 32-bit ALU variant (tried first), the plain variant, and
// the descriptor of whichever loaded.
struct vtrd_xdp_path {
    const struct vtrd_xdp_prog *alu32;
    const struct vtrd_xdp_prog *plain;
    struct vtrd_xdp_map *map; // primary flow map
    int fd;                   // -1 when not loaded
};

// Path indices.
enum : unsigned {
    VTRD_XDP_RADIO_TO_UDPIP = 0,
    VTRD_XDP_UDPIP_TO_RADIO = 1,
};

// The compiled programs (generated from the BPF sources at build time).
extern const struct vtrd_xdp_prog vtrd_xdp_radio_to_udpip_alu32;
extern const struct vtrd_xdp_prog vtrd_xdp_radio_to_udpip_plain;
extern const struct vtrd_xdp_prog vtrd_xdp_udpip_to_radio_alu32;
extern const struct vtrd_xdp_prog vtrd_xdp_udpip_to_radio_plain;

// Creates and pins the maps and loads both programs; on failure everything
// is released and the fast path stays off.  Sets the features "xdp",
// "alu32", "jit" and "fragment".
void vtrd_xdp_init(size_t flows, unsigned fragment_ifindex);
// Whether the maps of the next vtrd_xdp_init are pinned (by default they
// are).  A probe of what the kernel offers (--features) pins nothing, so the
// pins of a daemon already running stay where they are.
void vtrd_xdp_set_pinning(bool pin);
// Closes the programs and maps and removes the pins; safe more than once.
void vtrd_xdp_cleanup();
// Attaches `prog` (a plain variant) to the interface and gives it a
// device-map slot: the descriptor of the program's flow map, or -1 with
// errno (ENOENT for an unknown program, EBUSY when the interface runs a
// program of another owner, which stays) and no slot.  A program of ours
// (one that uses our maps, or those a run that died left pinned) is
// removed first.
int vtrd_xdp_attach(const struct vtrd_xdp_prog *prog, unsigned ifindex);
// Frees the interface's device-map slot and detaches our XDP programs from
// it; another owner's stays.
void vtrd_xdp_detach(unsigned ifindex);
// The interface's device-map slot, or -1 with errno ENOENT.
int vtrd_xdp_device_port(unsigned ifindex);
