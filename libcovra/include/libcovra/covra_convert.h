// Value conversions between the protocol's native structures and the
// daemon's records, the running statistics of flow reports, the merge of
// binding records and a flow's tunnel key.  Pure functions; none allocates.
// Values taken from a decoded message point into the decode arena.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "ChannelPolicy.h"
#include "FlowReason.h"
#include "ClientPolicy.h"
#include "PhyModeSet.h"
#include "PortAddress.h"
#include "PowerPolicy.h"
#include "RateStatistics.h"
#include "Selector.h"
#include "Service.h"
#include "SignalStatistics.h"
#include "Unsigned64.h"
#include "libcovra/covra_mib.h"

// Bit i: PHY mode i (0 DSSS, 1 OFDM, 2 HR, 3 ERP, 4 HT, 5 VHT).
enum covra_phy_mode : unsigned {
    COVRA_PHY_DSSS = 0,
    COVRA_PHY_OFDM = 1,
    COVRA_PHY_HR = 2,
    COVRA_PHY_ERP = 3,
    COVRA_PHY_HT = 4,
    COVRA_PHY_VHT = 5,
};

constexpr size_t COVRA_TUNNEL_KEY_LEN = 16;
constexpr size_t COVRA_SESSION_KEY_LEN = 32;

void covra_set_unsigned64(Unsigned64_t *out, uint64_t value);
// No bytes are copied: the address points into `sa`, which must outlive the
// message.  Families other than IPv4 and IPv6 leave nothing present.
void covra_port_address_from_sockaddr(PortAddress_t *out, const struct sockaddr *sa);
void covra_port_address_to_sockaddr(struct sockaddr_in6 *out, const PortAddress_t *in);
uint64_t covra_phy_modes_from_bits(const PhyModeSet_t *bits);
// The BSS index mask of a binding's bssIndices: bit i of the string is BSS
// i of the radio; bits from 32 on and from the radio's BSS count on name
// no BSS and are dropped.
uint32_t covra_bss_mask_from_bits(const BIT_STRING_t *bits, unsigned bss_count);
// The string points at `buffer` (8 bytes).
void covra_phy_modes_to_bits(PhyModeSet_t *out, uint8_t buffer[8], uint64_t mask);
// FlowReason of a client that leaves with this IEEE 802.11 reason code.
long covra_flow_reason(unsigned reason);
// Copies at most `capacity` channels (and at most 255); each out may be null
// except the channel array when capacity is not 0.
void covra_channel_policy_get(uint8_t *width, uint8_t *tuning, uint16_t *channels, uint8_t *count,
                              size_t capacity, const ChannelPolicy_t *policy);
// Limit 0x7fff when absent.
void covra_power_policy_get(uint8_t *control, int16_t *limit, const PowerPolicy_t *policy);
void covra_client_policy_pack(struct covraClientPolicy *out, const ClientPolicy_t *policy);
void covra_selector_get(struct covraIndexEntry *out, const Selector_t *selector);
void covra_binding_from_service(struct covraBinding *out, const Service_t *service);
void covra_statistics_from_int8(const SignalStatistics_t *in, struct covraSignalStats *out);
void covra_statistics_from_u32(const RateStatistics_t *in, struct covraRateStats *out);
void covra_stats_update_signal(struct covraSignalStats *stats, int sample, uint32_t interval,
                               uint32_t elapsed);
void covra_stats_update_rate(struct covraRateStats *stats, uint32_t sample, uint32_t interval,
                             uint32_t elapsed);
// Each counter becomes its difference from `prev`, modulo its width.
void covra_counters_delta(struct covraCounters *counters, const struct covraCounters *prev);
int covra_ssid_compare(const struct covraSSID *a, const struct covraSSID *b);
// 0, or -1 (record unchanged) when there is no SSID element or it is too long.
int covra_ssid_from_ies(struct covraSSID *out, const uint8_t *ies, int len);
// Sorts by service and merges records of the same service; drops those
// without a service.  Returns the new count.
size_t covra_bindings_merge(struct covraBinding *records, size_t count);
// First 16 bytes of HMAC-SHA256(session key, the tunnel label).
void covra_tunnel_key(uint8_t out[COVRA_TUNNEL_KEY_LEN],
                      const uint8_t session_key[COVRA_SESSION_KEY_LEN]);
