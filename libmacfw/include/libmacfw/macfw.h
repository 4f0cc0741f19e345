// The MAC firewall: numbered MAC sets and access-control lists of rules on
// Ethernet addresses, EtherType and ARP contents, with address rewriting and
// hosts named by IPv4 address whose MAC is learned from ARP.
//
// Learning trusts every ARP frame it sees: any host on the link can claim an
// address by sending ARP with that sender IP, and rules naming that address
// then follow the claimed MAC.  Name hosts by IPv4 address only where the
// link's ARP traffic is trusted, or pin them by MAC address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/array.h"
#include "libcommon/list.h"

struct packet;
struct mempool;
struct hashtable;

// Results of macfw_filter_in / macfw_filter_out (besides the ACL's default).
enum macfw_verdict : uint32_t {
    MACFW_DENY = 1,
    MACFW_ACCEPT = 2,
    MACFW_REWRITTEN = 3, // rewritten, or turned into an ARP request
};

enum macfw_action : uint8_t {
    MACFW_ACTION_ACCEPT = 0,
    MACFW_ACTION_RESOLVE = 1,
    MACFW_ACTION_REWRITE = 2,
};

// Bits of macfw_rule_spec.flags.
constexpr uint8_t MACFW_ACTION_MASK = 0x03;
constexpr uint8_t MACFW_DIR_OUT = 0x04; // direction 1
constexpr uint8_t MACFW_NOT_SRC = 0x08;
constexpr uint8_t MACFW_NOT_DST = 0x10;

// Bits of macfw_rule_spec.rewrite.
constexpr uint8_t MACFW_REWRITE_DST = 0x01;
constexpr uint8_t MACFW_REWRITE_SRC = 0x02;

// Bits of the ARP condition bytes.
enum macfw_arp_cond : uint8_t {
    MACFW_ARP_OPCODE = 0x01, // required form only
    MACFW_ARP_SHA = 0x02,
    MACFW_ARP_SPA = 0x04,
    MACFW_ARP_SPA_NODE = 0x08,
    MACFW_ARP_THA = 0x10,
    MACFW_ARP_TPA = 0x20,
    MACFW_ARP_TPA_NODE = 0x40,
};

// Highest MAC-set number; 0 in a rule means no set.
constexpr uint32_t MACFW_SET_MAX = 4095;

// The Install-ACL record (host byte order unless noted).
struct macfw_rule_spec {
    uint8_t flags;         // action, direction, negations
    uint8_t rewrite;       // MACFW_REWRITE_*
    uint16_t ethertype;    // network order, 0 = any
    uint8_t src_mac[6];
    uint8_t src_mask[6];
    uint8_t dst_mac[6];
    uint8_t dst_mask[6];
    uint32_t src_ip;       // network order: host owning the source MAC, 0 = none
    uint32_t dst_ip;       // network order: host owning the destination MAC, 0 = none
    uint32_t src_set;      // 0 = none
    uint32_t dst_set;
    uint8_t arp_require;   // macfw_arp_cond bits that must hold
    uint8_t arp_negate;    // bits 1-6 that must fail
    uint16_t arp_opcodes;  // bit n allows opcode n
    uint8_t new_src[6];
    uint8_t new_dst[6];
    uint8_t arp_sha[6];
    uint8_t arp_tha[6];
    uint32_t arp_spa;      // network order
    uint32_t arp_tpa;      // network order
};
static_assert(sizeof(struct macfw_rule_spec) == 80);
static_assert(offsetof(struct macfw_rule_spec, ethertype) == 2);
static_assert(offsetof(struct macfw_rule_spec, src_mac) == 4);
static_assert(offsetof(struct macfw_rule_spec, src_mask) == 10);
static_assert(offsetof(struct macfw_rule_spec, dst_mac) == 16);
static_assert(offsetof(struct macfw_rule_spec, dst_mask) == 22);
static_assert(offsetof(struct macfw_rule_spec, src_ip) == 28);
static_assert(offsetof(struct macfw_rule_spec, dst_ip) == 32);
static_assert(offsetof(struct macfw_rule_spec, src_set) == 36);
static_assert(offsetof(struct macfw_rule_spec, dst_set) == 40);
static_assert(offsetof(struct macfw_rule_spec, arp_require) == 44);
static_assert(offsetof(struct macfw_rule_spec, arp_negate) == 45);
static_assert(offsetof(struct macfw_rule_spec, arp_opcodes) == 46);
static_assert(offsetof(struct macfw_rule_spec, new_src) == 48);
static_assert(offsetof(struct macfw_rule_spec, new_dst) == 54);
static_assert(offsetof(struct macfw_rule_spec, arp_sha) == 60);
static_assert(offsetof(struct macfw_rule_spec, arp_tha) == 66);
static_assert(offsetof(struct macfw_rule_spec, arp_spa) == 72);
static_assert(offsetof(struct macfw_rule_spec, arp_tpa) == 76);

// A MAC set; rules keep the pointer, which is stable for the set's life.
struct macfw_set;

struct macfw_set_slot {
    struct macfw_set *set; // null: no such set
    uint32_t refs;         // rules naming it plus addresses in it
};

struct macfw {
    struct mempool *rulepool; // "struct macfw_rule"
    struct mempool *macpool;  // "struct macfw_mac"
    struct array sets;        // struct macfw_set_slot by set number
};

// Rule lists of an ACL.
enum macfw_list : unsigned {
    MACFW_LIST_RULES = 0,   // + direction
    MACFW_LIST_REQUEST = 2, // + direction: rules whose host is still to resolve
    MACFW_LIST_LEARN = 4,   // + direction: rules learning from ARP
    MACFW_LISTS = 6,
};

struct macfw_acl {
    uint32_t verdict; // default
    struct macfw *fw;
    struct list lists[MACFW_LISTS];
    uint32_t counter; // next rule number
    uint32_t rewriters; // rules that may change a frame
};

struct macfw_rule {
    struct list links[MACFW_LISTS]; // link k in list k
    struct macfw_rule_spec spec;
    struct macfw_set *src_set;
    struct macfw_set *dst_set;
    uint32_t number;
    uint32_t request_time; // seconds of the cached clock, 0 = never
};

// Seconds between two ARP requests made for one rule.
constexpr uint32_t MACFW_REQUEST_HOLDOFF = 30;

// Null when an allocation fails.
struct macfw *macfw_create();
// Deletes every MAC set; every ACL must have been freed.  Null is ignored.
void macfw_delete(struct macfw *fw);
void macfw_free(struct macfw *fw);

// Adds a MAC to set `number`, creating the set.  0, or -1 with errno
// (EINVAL: number above MACFW_SET_MAX; ENOMEM) and nothing kept.
int macfw_add_mac(struct macfw *fw, uint32_t number, const uint8_t mac[6]);
void macfw_remove_mac(struct macfw *fw, uint32_t number, const uint8_t mac[6]);
void macfw_clear_macs(struct macfw *fw, uint32_t number);
// Copies up to `max` 6-byte addresses into buf; returns the set's size (0
// when there is no such set), which may exceed `max`.
uint32_t macfw_dump_macs(struct macfw *fw, uint32_t number, uint8_t *buf, size_t max);

// Null when the allocation fails.
struct macfw_acl *macfw_acl_create(struct macfw *fw, uint32_t verdict);
// Releases every rule and its set references.  Null is ignored.
void macfw_acl_free(struct macfw_acl *acl);

// Copies the rule in; returns its number, or -1 with errno (ENOMEM; EINVAL
// for a set number above MACFW_SET_MAX) with nothing kept.
int macfw_acl_add_rule(struct macfw_acl *acl, const struct macfw_rule_spec *spec);
// The record rule `number` was installed from, or null.
const struct macfw_rule_spec *macfw_acl_find_rule(const struct macfw_acl *acl, uint32_t number);

// Whether filtering may change a frame (address rewrites, ARP requests for
// hosts named by address): a frame someone else still holds is then the
// caller's to copy first.
bool macfw_acl_rewrites(const struct macfw_acl *acl);

// Frame with its Ethernet header at data; `nodeaddr` (network order) is the
// node's IPv4 address for the ARP conditions.  Returns a verdict; the frame
// may be rewritten in place, or replaced by an ARP request (verdict 3).
uint32_t macfw_filter_in(struct macfw_acl *acl, struct packet *frame, uint32_t nodeaddr);
uint32_t macfw_filter_out(struct macfw_acl *acl, struct packet *frame, uint32_t nodeaddr);

// 1 match, 0 no match, -1 the frame cannot be judged (too short, bad ARP).
// `inbound` is 1 for direction 0.
int macfw_match(const struct macfw_rule_spec *spec, const struct packet *frame,
                struct macfw_set *srcset, struct macfw_set *dstset, uint32_t nodeaddr,
                int inbound);
