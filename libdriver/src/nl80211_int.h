// What the request side of the nl80211 library shares with its reply side:
// the reply parsers, which are the callbacks of the requests.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

#include "libdriver/nl80211.h"

struct nl80211_reg_query {
    char *country;
    struct nl80211_reg_rule *rules;
    size_t room;
    int count;
};

struct nl80211_iface_query {
    bool filter; // count only the interfaces of `wiphy`
    uint32_t wiphy;
    struct nl80211_iface *ifaces;
    size_t room;
    int count;
};

int nl80211_features_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg);
int nl80211_reg_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg);
int nl80211_wiphy_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg);
int nl80211_iface_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg);
int nl80211_sta_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg);
int nl80211_key_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg);
int nl80211_event_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg);
