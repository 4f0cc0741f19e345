// Records of the filter, breakout and path-MTU nodes that the control
// protocol carries whole and passes through unchanged.  Their contents belong
// to the packet filters, whose own types they are, so that the nodes hand
// them over without a cast; only the tracking record stays opaque.
#pragma once

#include <cstdint>

#include "libipfw/ipfw.h"
#include "libipfw/ipfw_hostset.h"
#include "libipfw/ipfw_rule.h"
#include "libmacfw/macfw.h"

struct ipfw_track_record {
    uint8_t bytes[100];
};

static_assert(sizeof(struct ipfw_config) == 20);
static_assert(sizeof(struct ipfw_rule_spec) == 528);
static_assert(sizeof(struct macfw_rule_spec) == 80);
static_assert(sizeof(struct ipfw_hostset_entry) == 260);
static_assert(sizeof(struct ipfw_track_record) == 100);
static_assert(sizeof(struct ipfw_track_record) == sizeof(struct ipfw_tracking));
