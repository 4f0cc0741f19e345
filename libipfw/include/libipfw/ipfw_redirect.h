// The stateless HTTP redirect: answers a client's TCP segments to a web
// server in place with "302 Found" pointing at the rule's URL, which carries
// the URL the client asked for as a parameter.  No connection state: the
// sequence numbers come from a keyed hash of the connection's endpoints, and
// a per-rule leaky bucket bounds the work.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct packet;
struct mempool;
struct hashtable;

struct redirect_config {
    uint32_t rate;  // packets answered per second; 0 is taken as 1
    uint32_t burst; // packets; capped at REDIRECT_BURST_MAX
};

constexpr uint32_t REDIRECT_RATE_DEFAULT = 30;
constexpr uint32_t REDIRECT_BURST_DEFAULT = 100;
// So that burst × 1000 fits in 32 bits.
constexpr uint32_t REDIRECT_BURST_MAX = 4294967;

// Every reply fits the minimum TCP MSS.
constexpr size_t REDIRECT_REPLY_MAX = 536;
// Longest target URL: its reply without parameter is REDIRECT_REPLY_MAX bytes.
constexpr size_t REDIRECT_URL_MAX = REDIRECT_REPLY_MAX - 53;

// One IP version's counters of the TCP/IP record.
struct redirect_ipstats {
    uint32_t version; // 4 or 6
    uint32_t in_receives;
    uint32_t in_octets;
    uint32_t in_hdr_errors;
    uint32_t in_addr_errors; // never counted by the redirect
    uint32_t in_unknown_protos;
    uint32_t in_truncated;
    uint32_t reasm_fails;
    uint32_t in_discards;
    uint32_t in_delivers;
    uint32_t out_requests;
    uint32_t out_discards; // never counted
    uint32_t out_delivers;
    uint32_t out_octets;
};
static_assert(sizeof(struct redirect_ipstats) == 56);

// The TCP/IP counter record: the body of the TCPIP message (host order).
struct redirect_tcpip {
    struct redirect_ipstats ip[2]; // by IPFW_IP4 / IPFW_IP6
    uint32_t tcp_in_segs;
    uint32_t tcp_out_segs;
    uint32_t tcp_passive_opens;
    uint32_t tcp_in_errs;
};
static_assert(sizeof(struct redirect_tcpip) == 128);
static_assert(offsetof(struct redirect_tcpip, ip[1]) == 56);
static_assert(offsetof(struct redirect_tcpip, ip[1].out_octets) == 108);
static_assert(offsetof(struct redirect_tcpip, tcp_in_segs) == 112);
static_assert(offsetof(struct redirect_tcpip, tcp_in_errs) == 124);

struct redirect {
    struct redirect_tcpip stats; // sum of all rules
    uint32_t rate;
    uint32_t burst;
    struct hashtable *urls;   // shared target-URL records by text
    struct mempool *rulepool; // "struct rule_impl"
    uint32_t rule_id;         // next rule's id, random at creation
    uint16_t ip_id;           // next IPv4 identification
    uint8_t secret[16];       // random key of the sequence-number hash
};

// A flow's redirect rule.
struct rule_impl;

// Null config: the defaults.  Null when an allocation or the random source fails.
struct redirect *redirect_create(const struct redirect_config *config);
// Every rule must have been released.  Null is ignored.
void redirect_delete(struct redirect *rd);

// A rule answering with `url`; null with errno: EINVAL for an empty URL, one
// longer than REDIRECT_URL_MAX or holding a control character, a space or
// DEL (which could end the Location header); ENOMEM.
struct rule_impl *redirect_rule_create(struct redirect *rd, const char *url);
// Null is ignored.
void redirect_rule_release(struct rule_impl *rule);
const char *redirect_rule_url(const struct rule_impl *rule);
// The rule's own counters.
const struct redirect_tcpip *redirect_rule_stats(const struct rule_impl *rule);

// The IP packet at data becomes the reply to its sender (0, its parse cache
// describing the reply), or is refused (-1, counted, handed back as it came:
// the caller decides its fate).
int redirect_input(struct rule_impl *rule, struct packet *packet);

// Folded ones'-complement sums of the TCP pseudo-header, not complemented.
uint16_t redirect_pseudo_sum4(const struct in_addr *src, const struct in_addr *dst, uint16_t len);
uint16_t redirect_pseudo_sum6(const struct in6_addr *src, const struct in6_addr *dst, uint32_t len);
