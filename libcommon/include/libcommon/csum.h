// The Internet checksum (RFC 1071): 16-bit ones'-complement sums over words in
// native byte order; a folded sum stored back in native order is the checksum
// field in network order.  The final complement is the caller's step.
#pragma once

#include <cstddef>
#include <cstdint>

struct iphdr;
struct ip6_hdr;

// The active sum routine: `sum` plus every word of `data`, folded to 16 bits.
// A trailing odd byte counts as a word holding it first and a zero second.
// Correct for lengths below 128 KiB.
using csum_func = uint16_t (*)(uint32_t sum, const void *data, size_t len);
extern csum_func csum_fn;
// Name of the active implementation, set by csum_init.
extern const char *csum_name;

uint16_t csum_generic(uint32_t sum, const void *data, size_t len);

// Selects the implementation and returns its name.
const char *csum_init();

// A running checksum fed in pieces of any length, e.g. packet fragments.
// Start it as {initial sum (often a pseudo-header sum), -1}.
struct csum {
    uint16_t sum; // folded partial sum
    int16_t odd;  // pending odd byte, or -1
};

void csum_add(struct csum *c, const void *data, size_t len);
// The sum including a pending odd byte, not complemented.
uint16_t csum_fold(const struct csum *c);

// Folded sums of the pseudo-headers for a transport payload of `len` bytes.
// `next_header` 0 takes the IPv6 header's own.
uint16_t csum_pseudo_inet(const struct iphdr *ip, uint16_t len);
uint16_t csum_pseudo_inet6(const struct ip6_hdr *ip6, uint8_t next_header, uint32_t len);
