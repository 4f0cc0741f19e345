// The IP firewall instance: one per filter or breakout node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/array.h"
#include "libcommon/hashtable.h"
#include "libcommon/list.h"
#include "libipfw/ipfw_config.h"
#include "libipfw/ipfw_hdr.h"
#include "libipfw/ipfw_hostset.h"
#include "libipfw/ipfw_rule.h"

struct ipmap;
struct mempool;
struct hashtable;

// Verdicts of a rule-set evaluation.
enum ipfw_verdict : uint32_t {
    IPFW_NONE = 0,
    IPFW_VERDICT_DENY = 1,
    IPFW_VERDICT_PERMIT = 2,
    IPFW_VERDICT_REWRITTEN = 3, // permit, the packet changed on the way
};

constexpr unsigned IPFW_CONN_STATES = 7;
// Per family: a SYN flood against keep-state rules stops here.
constexpr uint32_t IPFW_MAX_CONNS = 1u << 17;
constexpr uint32_t IPFW_MAX_FRAGS = 1u << 13;
constexpr size_t IPFW_KEY4 = 20, IPFW_KEY6 = 44;
constexpr uint32_t IPFW_FRAG_LIFE = 4; // seconds after the last refresh


// Get-Tracking record.
struct ipfw_tracking {
    uint8_t addr1[16];
    uint8_t addr0[16];
    uint8_t dnat_addr[16];
    uint8_t snat_addr[16];
    uint16_t port1, port0, dnat_port, snat_port;
    uint8_t proto;
    uint8_t _zero73[3];
    uint32_t family;
    uint32_t state;
    uint32_t mark;
    uint32_t packets[2];
    uint32_t idle;
};
static_assert(sizeof(struct ipfw_tracking) == 100);
static_assert(offsetof(struct ipfw_tracking, port1) == 64);
static_assert(offsetof(struct ipfw_tracking, proto) == 72);
static_assert(offsetof(struct ipfw_tracking, family) == 76);
static_assert(offsetof(struct ipfw_tracking, idle) == 96);

struct ipfw_conn;

// A connection's own key or one of its NAT keys.  IPv4 keys: endpoint 0
// address, endpoint 1 address, their ports, tag, protocol (20 bytes); IPv6
// the same with 16-byte addresses (44 bytes).
struct ipfw_key {
    struct hashlink link;
    struct ipfw_conn *conn;
    uint8_t bytes[IPFW_KEY6];
};

struct ipfw_conn {
    struct list link; // in its state list
    uint32_t iptype;
    uint32_t state;
    uint8_t side[2];     // [0] destination mapping, [1] source mapping
    uint8_t tcpflags[2]; // by direction
    uint32_t packets[2];
    uint32_t last_seen; // seconds
    uint32_t mark;
    struct ipfw_key *mapping[2];
    // The exact arguments of the source-NAT port allocation, so that the
    // release uses the same key whatever mapping came first.
    uint8_t snat_uaddr[16], snat_taddr[16];
    uint16_t snat_uport; // host order
    uint8_t snat_port_held;
    struct ipfw_key key;
};

struct ipfw_frag {
    struct list link;
    struct hashlink hlink;
    uint32_t family;
    uint16_t dport, sport; // network order
    uint32_t time;
    uint8_t key[IPFW_KEY6]; // destination, source, identification, tag, protocol
};

struct ipfw {
    struct ipmap *ipmap;
    struct mempool *rulepool;
    struct mempool *connpools[2]; // by IPFW_IP4 / IPFW_IP6
    struct mempool *fragpools[2];
    struct mempool *keypools[2];
    struct hashtable *conntables[2];
    struct hashtable *fragtables[2];
    struct array hostsets; // struct ipfw_hostset_slot by set number
    struct list frags;     // oldest first
    struct list conns[IPFW_CONN_STATES];
    uint32_t timeouts[IPFW_CONN_STATES];
};

extern const struct ipfw_config ipfw_config_defaults;

// Null with the error logged; the configuration is read only here.
struct ipfw *ipfw_create(const struct ipfw_config *config);
// Rule sets must be freed first.  Null is ignored.
void ipfw_delete(struct ipfw *fw);
// Deletes idle connections and stale fragment entries.
void ipfw_expire(struct ipfw *fw);
// Fills up to `max` records; returns the number of connections.
uint32_t ipfw_dump_tracking(struct ipfw *fw, struct ipfw_tracking *records, size_t max);

// Seconds of the cached monotonic clock.
uint32_t ipfw_now();
// Connection key of a parsed packet in `direction` (0 in, 1 out): its length,
// or 0 when the packet has none (short TCP or UDP header).
size_t ipfw_conn_key(const struct packet *packet, uint32_t tag, int direction, uint32_t family,
                     uint8_t *key);
struct ipfw_conn *ipfw_conn_lookup(struct ipfw *fw, uint32_t tag, struct packet *packet,
                                   int direction, uint32_t family);
// Null when the packet has no key, the pool is at its cap or empty, or the
// key is already in the table.
struct ipfw_conn *ipfw_conn_create(struct ipfw *fw, uint32_t tag, struct packet *packet,
                                   int direction);
void ipfw_conn_delete(struct ipfw *fw, struct ipfw_conn *conn);
// The state, flags, count and list position after one packet in `direction`.
void ipfw_conn_update(struct ipfw *fw, struct ipfw_conn *conn, struct packet *packet,
                      int direction);
// Address (4 or 16 bytes) and host-order port of the endpoint replaced by
// mapping `which` (0 destination, 1 source): translated, or untranslated.
void ipfw_get_mapping(const struct ipfw_conn *conn, uint8_t *addr, uint16_t *port, int which,
                      int untranslated);
char *ipfw_conn_text(const struct ipfw_conn *conn, char *buf);
const char *ipfw_proto_name(unsigned proto, char *buf, size_t size);

// Fragment handling of one TCP or UDP packet before the rule walk: -1 deny,
// 0 go on.  A later fragment that finds its entry gets `substitute` (20
// bytes) as its transport header in the parse cache; the caller clears it
// afterwards.
int ipfw_frag_handle(struct ipfw *fw, uint32_t tag, struct packet *packet, uint32_t family,
                     uint8_t *substitute);
uint32_t ipfw_frag_count(const struct ipfw *fw, uint32_t family);

// One rule of a rule set, from the instance's rule pool.
struct ipfw_rule {
    struct list link;
    struct ipfw_rule_spec spec;
    struct ipfw_hostset *hostset; // null for the generated reverse rules
    uint16_t nptv6_adjust;
    uint32_t number;
};

// Rules by family + 2 * direction: inbound IPv4, inbound IPv6, outbound IPv4,
// outbound IPv6.
struct ipfw_ruleset {
    uint32_t default_verdict;
    struct ipfw *fw;
    struct list rules[4];
    uint32_t counter; // the number of the next rule
    uint32_t tag;     // in every connection and fragment key of this set
    uint32_t rewriters; // rules whose action may change a packet
};

// Null with the error logged.
struct ipfw_ruleset *ipfw_ruleset_create(struct ipfw *fw, uint32_t default_verdict, uint32_t tag);
// Null is ignored.
void ipfw_ruleset_free(struct ipfw_ruleset *rs);
// The rule's number, or -1 (errno EINVAL for a record ipfw_rule_validate
// refuses, ENOMEM).  A rule for neither family adds nothing but uses a number.
int ipfw_ruleset_add_rule(struct ipfw_ruleset *rs, const struct ipfw_rule_spec *spec);
// The first rule numbered `number` in list order, the generated reverse
// rules skipped; null when there is none.
const struct ipfw_rule_spec *ipfw_ruleset_find_rule(const struct ipfw_ruleset *rs, uint32_t number);

// Whether an evaluation may change the packet (a rewrite, NAT or NPTv6
// rule): a packet someone else still holds is then the caller's to copy
// first, for the set changes the bytes it is given in place.
bool ipfw_ruleset_rewrites(const struct ipfw_ruleset *rs);

// Evaluate the packet arriving on port 0 (in) or port 1 (out): a verdict.
// The caller zeroes the packet's control area before the first firewall
// call.  Rewriting actions change the packet in place (see
// ipfw_ruleset_rewrites).
uint32_t ipfw_filter_in(struct ipfw_ruleset *rs, struct packet *packet, const struct in_addr *ip4,
                        size_t n4, const struct in6_addr *ip6, size_t n6);
uint32_t ipfw_filter_out(struct ipfw_ruleset *rs, struct packet *packet, const struct in_addr *ip4,
                         size_t n4, const struct in6_addr *ip6, size_t n6);

// Gives the connection its destination (`which` 0) or source (1) mapping
// into `target` for a packet in `direction`: 0, or -1 (pool exhausted, no
// port free, or the translated tuple belongs to another connection) with
// nothing changed.
int ipfw_conn_map(struct ipfw *fw, struct ipfw_conn *conn, int direction, int which,
                  const struct ipfw_addr_spec *target);
