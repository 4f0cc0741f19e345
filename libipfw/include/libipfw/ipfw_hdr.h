// The IP firewall's per-packet parse cache and the rule matchers.  A packet
// is parsed once, into its control area; every later firewall call on it
// reads the cache.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "libcommon/packet.h"

struct ipfw_rule_spec;
struct ipfw_hostset;

// Family index of everything the firewall keeps once per IP version.
enum ipfw_iptype : uint32_t {
    IPFW_IP4 = 0,
    IPFW_IP6 = 1,
};

// Lives in the packet's control area, which the caller zeroes before the
// first firewall call on a packet.
struct ipfw_hdr {
    uint8_t *ip;        // null until parsed
    uint8_t *transport; // null for a later fragment
    uint16_t translen;  // bytes from transport to the end of the IP payload in the first fragment
    uint16_t frag;      // host order: IPv4 flags and offset, or IPv6 offset, reserved bits and M
    uint32_t ident;     // host order: IPv4 identification or that of the IPv6 fragment header
    uint8_t proto;      // for IPv6 the upper-layer protocol after the extension headers
};
static_assert(sizeof(struct ipfw_hdr) <= PACKET_CONTROL_SIZE);
static_assert(alignof(struct ipfw_hdr) <= 8);

static inline struct ipfw_hdr *ipfw_hdr_of(struct packet *packet)
{
    return reinterpret_cast<struct ipfw_hdr *>(packet->control);
}

// IPv4 fragment field: more-fragments and the offset in 8-byte units.
constexpr uint16_t IPFW_IP4_MF = 0x2000;
constexpr uint16_t IPFW_IP4_OFFSET = 0x1fff;
// IPv6 fragment field: the offset in place (bits 3-15) and M.
constexpr uint16_t IPFW_IP6_MF = 0x0001;
constexpr uint16_t IPFW_IP6_OFFSET = 0xfff8;

// Parse the packet's first fragment into its cache.  Return the IP header,
// or null (cache left as it was) when the packet is not a well-formed IPv4
// or IPv6 packet.
uint8_t *ipfw_parse4(struct packet *packet);
uint8_t *ipfw_parse6(struct packet *packet);

// The cached header, parsing on first use.
uint8_t *ipfw_get4(struct packet *packet);
uint8_t *ipfw_get6(struct packet *packet);

// Whether `spec` matches the packet: 1 match, 0 no match, -1 the packet
// cannot be judged (does not parse, or is too short for a condition the rule
// carries).  `set` is the rule's host set or null; the address lists are the
// node's own addresses for "assigned"; `inbound` is 1 for direction 0.
// Reads only the parse cache and the packet's first fragment; counts a
// host-set hit on a successful name lookup.
using ipfw_match_fn = int (*)(const struct ipfw_rule_spec *spec, struct packet *packet,
                              struct ipfw_hostset *set, const struct in_addr *ip4, size_t n4,
                              const struct in6_addr *ip6, size_t n6, int inbound);

int ipfw_match4(const struct ipfw_rule_spec *spec, struct packet *packet, struct ipfw_hostset *set,
                const struct in_addr *ip4, size_t n4, const struct in6_addr *ip6, size_t n6,
                int inbound);
int ipfw_match6(const struct ipfw_rule_spec *spec, struct packet *packet, struct ipfw_hostset *set,
                const struct in_addr *ip4, size_t n4, const struct in6_addr *ip6, size_t n6,
                int inbound);
// By the IP version of the packet's first byte; 0 for an empty packet or
// another version.
int ipfw_match(const struct ipfw_rule_spec *spec, struct packet *packet, struct ipfw_hostset *set,
               const struct in_addr *ip4, size_t n4, const struct in6_addr *ip6, size_t n6,
               int inbound);

// Indexed by IPFW_IP4 / IPFW_IP6.
extern const ipfw_match_fn ipfw_match_ops[2];
