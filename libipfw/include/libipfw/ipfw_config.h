// The firewall timeouts of Get-IPFW and Tune-IPFW, on their own so that the
// control protocol can carry the record without the whole firewall.
#pragma once

#include <cstdint>

// Host byte order, seconds.
struct ipfw_config {
    uint32_t tcp_established;
    uint32_t tcp_transitory;
    uint32_t udp;
    uint32_t icmp;
    uint32_t other;
};
static_assert(sizeof(struct ipfw_config) == 20);
