// Multicast-DNS lookup of ".local" names (one query on every multicast
// interface, UDP port 5353, 224.0.0.251 and ff02::fb), and a UUID helper.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Question-type bits of mdns_build, in this order.
enum mdns_qtype : unsigned {
    MDNS_Q_ANY = 1u << 0,
    MDNS_Q_A = 1u << 1,
    MDNS_Q_AAAA = 1u << 2,
    MDNS_Q_PTR = 1u << 3,
    MDNS_Q_SRV = 1u << 4,
    MDNS_Q_TXT = 1u << 5,
};

// Option bits of mdns_build.
enum mdns_build_option : unsigned {
    MDNS_BUILD_FIT = 1u << 0,     // leave out records that do not fit
    MDNS_BUILD_UNICAST = 1u << 1, // ask for unicast responses (QU bit)
};

constexpr uint16_t MDNS_PORT = 5353;

// True when the name, trailing dots ignored, ends in ".local" and is at least
// six characters long.
bool mdns_is_local(const char *name);

// Writes a dotted name as DNS labels.  Returns the length needed (also when
// it exceeds `size`, then nothing is written), or -1 for a label over 63.
int mdns_encode(size_t size, uint8_t *buf, const char *name);

// Builds a query: the questions of the `qtypes` bits for `name`, and the given
// addresses as known answers in the authority section.  Returns the length;
// a length above `size` means the message did not fit.  -1 with ENOBUFS when
// `size` is below 12 or a label is longer than 63 characters.
int mdns_build(const char *name, unsigned qtypes, unsigned options, const struct in_addr *v4,
               size_t nv4, const struct in6_addr *v6, size_t nv6, uint8_t *buf, size_t size);

// Resolves `name` by one multicast query; getaddrinfo's conventions: 0 and a
// list in `*res` (free it with mdns_freeaddrinfo), or EAI_FAMILY, EAI_SYSTEM,
// EAI_MEMORY, EAI_ADDRFAMILY or EAI_NONAME.  Only replies from the link are
// taken; addresses come global first, then private, link-local and the rest,
// IPv4 before IPv6 among equals.  Waits at most one second.
int mdns_getaddrinfo(const char *name, const struct addrinfo *hints, struct addrinfo **res);
void mdns_freeaddrinfo(struct addrinfo *res);

// Marks 16 random bytes as a version-4 UUID.
void uuid_set_v4(uint8_t uuid[16]);
