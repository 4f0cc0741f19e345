// In-place packet changes of the IP firewall: address and port rewriting
// with incremental checksum updates (the packet quoted in an ICMP error
// included), TCP MSS clamping and NPTv6 prefix translation.  Each works on
// the packet's first fragment through its parse cache and leaves a packet it
// cannot parse, or a part too short for a step, unchanged.  The caller owns
// the only reference to the packet.
#pragma once

#include <cstddef>
#include <cstdint>

struct packet;

// New address (4 or 16 bytes, network order) or null to keep it; new port in
// host order or 0 to keep it.
using ipfw_rewrite_fn = void (*)(struct packet *packet, const uint8_t *addr, uint16_t port);
void ipfw_rewrite_src4(struct packet *packet, const uint8_t *addr, uint16_t port);
void ipfw_rewrite_dst4(struct packet *packet, const uint8_t *addr, uint16_t port);
void ipfw_rewrite_src6(struct packet *packet, const uint8_t *addr, uint16_t port);
void ipfw_rewrite_dst6(struct packet *packet, const uint8_t *addr, uint16_t port);
extern const ipfw_rewrite_fn ipfw_rewrite_src_ops[2];
extern const ipfw_rewrite_fn ipfw_rewrite_dst_ops[2];

// Codes of the MSS clamp when it does not apply (callers ignore the result).
enum : int {
    IPFW_MSS_NOT_TCP = -1,
    IPFW_MSS_LATER_FRAGMENT = -2,
    IPFW_MSS_SHORT = -3,
    IPFW_MSS_MALFORMED = -4,
    IPFW_MSS_NO_OPTION = -5,
};
// Lowers the MSS option to `mss` (host order): the new value when lowered, 0
// when the option was already at or below it or the packet does not parse,
// else one of the codes above.
using ipfw_mss_fn = int (*)(struct packet *packet, uint16_t mss);
int ipfw_clamp_mss(struct packet *packet, uint16_t mss);
int ipfw_clamp_mss6(struct packet *packet, uint16_t mss);
extern const ipfw_mss_fn ipfw_mss_ops[2];

// The checksum-neutral adjustment between two prefixes of `prefix` bits.
uint16_t ipfw_nptv6_adjust(const uint8_t *internal, const uint8_t *external, unsigned prefix,
                           uint16_t *adjustment);
// Puts the external prefix into `addr` and applies the adjustment.
void ipfw_nptv6_translate(uint8_t *addr, const uint8_t *external, unsigned prefix,
                          uint16_t adjustment);
// Write the translated address into the IPv6 destination (source), and into
// the quoted source (destination) of an ICMPv6 error; no checksum changes.
void ipfw_nptv6_set_dst(struct packet *packet, const uint8_t *addr);
void ipfw_nptv6_set_src(struct packet *packet, const uint8_t *addr);
