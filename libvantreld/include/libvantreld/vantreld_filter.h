// Records of the filter, breakout and path-MTU nodes that the control
// protocol carries whole and passes through unchanged.  Their contents belong
// to the packet filters; only the sizes are fixed here (the rule record, the
// timeouts and the host-set entry are the firewall library's own).
#pragma once

#include <cstdint>

#include "libipfw/ipfw_config.h"
#include "libipfw/ipfw_hostset.h"
#include "libipfw/ipfw_rule.h"

struct macfw_rule_spec {
    uint8_t bytes[80];
};

struct ipfw_track_record {
    uint8_t bytes[100];
};

static_assert(sizeof(struct ipfw_config) == 20);
static_assert(sizeof(struct ipfw_rule_spec) == 528);
static_assert(sizeof(struct macfw_rule_spec) == 80);
static_assert(sizeof(struct ipfw_hostset_entry) == 260);
static_assert(sizeof(struct ipfw_track_record) == 100);
