// The IP firewall instance: one per filter or breakout node.
#pragma once

#include <cstdint>

#include "libcommon/array.h"
#include "libcommon/list.h"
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
