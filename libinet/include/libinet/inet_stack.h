// A small user-space IPv4/IPv6 stage for one interface: header checks,
// trimming and reassembly on input; identification and fragmentation to the
// interface MTU on output; ICMP "fragmentation needed" and ICMPv6 "packet too
// big" errors.  Never opens sockets: packets come from and go back to the
// caller.  Single-threaded; the owner drives reassembly time-outs through
// inet_stack_expire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/list.h"
#include "libcommon/packet.h"

struct hashtable;
struct mempool;

// Crosses the control protocol (Get-Inet, Tune-Inet): host byte order.
struct inet_config {
    uint8_t ttl;            // hop limit of the system's IP headers
    uint8_t _reserved1;
    uint16_t pmtu_lifetime; // seconds a learned path-MTU deficit stays valid
    uint32_t reasm_timeout; // seconds a datagram may wait for its fragments
};
static_assert(sizeof(struct inet_config) == 8);

extern const struct inet_config inet_config_default;

// RFC 4293 style counters of one IP version; crosses the control protocol.
struct inet_stats {
    uint8_t version; // 1 IPv4, 2 IPv6
    uint8_t _reserved1[3];
    uint32_t ifindex;
    uint64_t in_receives;
    uint64_t in_octets;
    uint32_t in_hdr_errors;
    uint32_t in_truncated;
    uint32_t in_reasm_reqds;
    uint32_t in_reasm_oks;
    uint32_t in_reasm_fails;
    uint32_t in_discards;
    uint64_t in_delivers;
    uint64_t out_requests;
    uint32_t out_discards;
    uint32_t out_frag_reqds;
    uint32_t out_frag_oks;
    uint32_t out_frag_fails;
    uint32_t out_frag_creates;
    uint32_t _reserved84;
    uint64_t out_transmits;
    uint64_t out_octets;
    uint32_t discontinuity_time;
    uint32_t _reserved108;
};
static_assert(sizeof(struct inet_stats) == 112);
static_assert(offsetof(struct inet_stats, in_hdr_errors) == 24);
static_assert(offsetof(struct inet_stats, in_delivers) == 48);
static_assert(offsetof(struct inet_stats, out_discards) == 64);
static_assert(offsetof(struct inet_stats, out_transmits) == 88);
static_assert(offsetof(struct inet_stats, discontinuity_time) == 104);

// Reassembly limits: a flood of fragments that never complete must not
// drain the packet pool.  The oldest datagram is evicted first.
#define INET_FRAGS_PER_DATAGRAM 256
#define INET_FRAGS_HELD 1024           // fragments held, both versions together
#define INET_FRAG_BYTES_HELD (2u << 20) // their bytes

// The fragments of one datagram waiting for the rest, one record per datagram.
struct inet_reasm {
    struct hashtable *table; // struct inet_dgram by key
    struct list age;         // struct inet_dgram, oldest first
};

struct inet_stack {
    struct inet_config config;
    struct inet_stats stats4;
    struct inet_stats stats6;
    struct mempool *pool;   // packets (the owner's pool)
    struct mempool *dgrams; // struct inet_dgram records
    struct inet_reasm reasm[2]; // IPv4, IPv6
    uint32_t held;              // fragments held
    uint32_t held_bytes;
    uint32_t held_limit;
    uint32_t held_bytes_limit;
    uint16_t mtu;
    uint16_t id4;
    uint32_t id6;
};

// A stack for interface `ifindex`; null with errno (EINVAL: an MTU below 68,
// the smallest an IPv4 link may have).  A null config means the defaults.
struct inet_stack *inet_stack_create(unsigned ifindex, unsigned mtu, struct mempool *pool,
                                     const struct inet_config *config);
// Releases every fragment still held and the stack; null is ignored.
void inet_stack_destroy(struct inet_stack *stack);
void inet_stack_set_config(struct inet_stack *stack, const struct inet_config *config);

// Input.  0: a datagram is delivered in *packet (reassembled when it came in
// fragments; its header kept with `keep`, else removed and described through
// the outputs that are not null).  -1: not delivered; either *packet is now
// null because the stack holds the fragment (the caller's reference passed
// to it), or the packet is still the caller's, to be dropped.  Every refusal
// is counted in exactly one counter.
int inet_receive(struct inet_stack *stack, struct packet **packet, void *src, void *dst,
                 uint8_t *proto, bool keep);
int inet_receive6(struct inet_stack *stack, struct packet **packet, void *src, void *dst,
                  uint8_t *next_header, bool keep);

// Output.  With `keep` the packet carries its header already (src, dst and
// proto unused); else a header is put in front.  0 with `out` empty: send the
// packet as it is.  0 with fragments in `out` (the caller's to send and
// release): the packet stays the caller's, unchanged.  -1 with errno and
// `out` empty: EMSGSIZE for an MTU too small to fragment to (68 IPv4, 1280
// IPv6), ENOBUFS without headroom or buffers, EINVAL for a bad header.
int inet_txh_fragment(struct inet_stack *stack, struct packet_queue *out, struct packet *packet,
                      const void *src, const void *dst, unsigned proto, bool keep);
int inet_txh6_fragment(struct inet_stack *stack, struct packet_queue *out, struct packet *packet,
                       const void *src, const void *dst, unsigned next_header, bool keep);

// Rewrites an IPv4 (IPv6) packet that is too big in place into the ICMP
// "fragmentation needed" (ICMPv6 "packet too big") error that answers it, at
// most 576 (1280) bytes.  0, or -1 with EINVAL and the packet unchanged when
// no error may answer it: a malformed header, an ICMP error, a fragment other
// than the first, or a group or unspecified address.
int inet_encap_icmp(struct packet *packet, unsigned mtu);
int inet_encap_icmp6(struct packet *packet, unsigned mtu);

// Reassembly clock: drops the datagrams that waited the reassembly time-out
// (counted in In Reasm Fails, one per fragment).
void inet_stack_expire(struct inet_stack *stack);
// Milliseconds until the oldest waiting datagram expires (0: due now), or -1
// when none waits.
int64_t inet_stack_next_expiry(const struct inet_stack *stack);

// The monotonic clock in milliseconds, 64 bits (refreshed when still unset).
int64_t inet_now_ms();
