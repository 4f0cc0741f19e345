// Conversions between protocol values and the daemon's records.
#include "libcovra/covra_convert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib80211/dot11_ie.h"
#include "libcommon/aes.h"
#include "libcommon/hmac.h"

namespace {

// Swaps nibbles, then pairs, then neighbouring bits, so bit i ends up at 7 - i: 0x01 becomes 0x10,
// 0x40 and finally 0x80. The phy mode conversions need it because an ASN.1 bit string numbers its
// bits from the top of each byte, while the masks number them from the bottom.
uint8_t bit_reverse(uint8_t b)
{
    b = (uint8_t)((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = (uint8_t)((b & 0xcc) >> 2 | (b & 0x33) << 2);
    return (uint8_t)((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

// Bytes of an octet string that fit `max`; a negative size counts as empty.
size_t octets(const OCTET_STRING_t *s, size_t max)
{
    if (!s->buf || s->size <= 0)
        return 0;
    return std::min((size_t)s->size, max);
}

// Shared by both sides of every tunnel; 20 octets, no terminator hashed.
constexpr char tunnel_label[] = "Covra tunnel BIP key";
// The label goes into the HMAC without its terminator. A change to its text or length gives this
// side a different key from its peer's.
static_assert(sizeof(tunnel_label) - 1 == 20);

} // namespace

// The wire type has two 32-bit halves: 0x100000002 is stored as high 1 and low 2.
void covra_set_unsigned64(Unsigned64_t *out, uint64_t value)
{
    out->high = (Unsigned32_t)(value >> 32);
    out->low = (Unsigned32_t)(value & 0xffffffffu);
}

// Nothing is copied: the address string in `out` points into `sa`, so `sa` must stay alive and
// unchanged until the message has been encoded. The port is turned to host order. Any family other
// than IPv4 and IPv6 gives no address and port 0.
void covra_port_address_from_sockaddr(PortAddress_t *out, const struct sockaddr *sa)
{
    // The encoder only reads the address bytes; the strings point into `sa`.
    auto *bytes = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(sa));
    memset(&out->inet, 0, sizeof(out->inet));
    out->port = 0;
    if (sa->sa_family == AF_INET) {
        auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
        out->inet.present = PortAddress__inet_PR_ip;
        out->inet.choice.ip.buf = bytes + offsetof(struct sockaddr_in, sin_addr);
        out->inet.choice.ip.size = 4;
        out->port = ntohs(sin->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        out->inet.present = PortAddress__inet_PR_ipv6;
        out->inet.choice.ipv6.buf = bytes + offsetof(struct sockaddr_in6, sin6_addr);
        out->inet.choice.ipv6.size = 16;
        out->port = ntohs(sin6->sin6_port);
    } else {
        out->inet.present = PortAddress__inet_PR_NOTHING;
    }
}

// `out` is cleared first, so an absent address leaves family 0 and a short address string leaves
// zero bytes at the end. IPv4 is written as a sockaddr_in laid over the start of the larger
// structure; readers must look at the family before they use the fields.
void covra_port_address_to_sockaddr(struct sockaddr_in6 *out, const PortAddress_t *in)
{
    memset(out, 0, sizeof(*out));
    auto port = htons((uint16_t)in->port);
    if (in->inet.present == PortAddress__inet_PR_ip) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(out);
        sin->sin_family = AF_INET;
        sin->sin_port = port;
        memcpy(&sin->sin_addr, in->inet.choice.ip.buf, octets(&in->inet.choice.ip, 4));
    } else if (in->inet.present == PortAddress__inet_PR_ipv6) {
        out->sin6_family = AF_INET6;
        out->sin6_port = port;
        memcpy(&out->sin6_addr, in->inet.choice.ipv6.buf, octets(&in->inet.choice.ipv6, 16));
    }
}

// Bit 0 of the string becomes bit 0 of the mask. Bytes 0x80 0x40 reverse to 0x01 and 0x02 and give
// 0x0201. Bytes after the eighth are ignored, and an empty string gives 0.
uint64_t covra_phy_modes_from_bits(const PhyModeSet_t *bits)
{
    uint64_t mask = 0;
    if (!bits->buf || bits->size <= 0)
        return 0;
    size_t n = std::min((size_t)bits->size, (size_t)8);
    for (size_t k = 0; k < n; k++)
        mask |= (uint64_t)bit_reverse(bits->buf[k]) << (8 * k);
    return mask;
}

uint32_t covra_bss_mask_from_bits(const BIT_STRING_t *bits, unsigned bss_count)
{
    uint64_t mask = covra_phy_modes_from_bits(bits);
    // Drops bits for BSS indexes that do not exist: with bss_count 4 the mask is 0x0f. From 32
    // upward no masking is needed, since the cast below keeps just the low 32 bits.
    if (bss_count < 32)
        mask &= (1ull << bss_count) - 1;
    return (uint32_t)mask;
}

// The inverse of covra_phy_modes_from_bits. `out` borrows `buffer`, which must outlive the
// encoding.
void covra_phy_modes_to_bits(PhyModeSet_t *out, uint8_t buffer[8], uint64_t mask)
{
    int n = 0;
    // The loop stops at the highest byte that is not zero, so no trailing zero bytes are sent and
    // the last byte written is never 0. The bit count below depends on that, because __builtin_ctz
    // is undefined for 0. Mask 0x0201 gives 0x80 0x40, size 2 and 6 unused bits; mask 0 gives an
    // empty string.
    for (uint64_t rest = mask; rest; rest >>= 8)
        buffer[n++] = bit_reverse((uint8_t)rest);
    out->buf = buffer;
    out->size = n;
    out->bits_unused = n ? __builtin_ctz(buffer[n - 1]) : 0;
}

// The order of the tests does not matter, as no code matches two of them. A code that none of them
// matches falls through to network_request: 15 gives auth_failure, 25 gives network_request.
long covra_flow_reason(unsigned reason)
{
    if (reason == 0)
        return FlowReason_client_request;
    if (reason == 2 || (reason >= 13 && reason <= 24) || (reason >= 48 && reason <= 51))
        return FlowReason_auth_failure;
    if (reason == 4)
        return FlowReason_client_timeout;
    if (reason == 8)
        return FlowReason_network_timeout;
    return FlowReason_network_request;
}

// `channels` must have room for `capacity` entries; `width`, `tuning` and `count` may each be
// null. Surplus channels are dropped silently.
void covra_channel_policy_get(uint8_t *width, uint8_t *tuning, uint16_t *channels, uint8_t *count,
                              size_t capacity, const ChannelPolicy_t *policy)
{
    const auto &list = policy->channelTable.list;
    size_t n = list.array && list.count > 0 ? (size_t)list.count : 0;
    // The limit of 255 lets the number fit the 8-bit `count`, however large the capacity is.
    n = std::min({n, capacity, (size_t)UINT8_MAX});
    for (size_t i = 0; i < n; i++)
        channels[i] = list.array[i] ? (uint16_t)*list.array[i] : 0;
    if (width)
        *width = (uint8_t)policy->channelWidth;
    if (tuning)
        *tuning = (uint8_t)policy->channelTuning;
    if (count)
        *count = (uint8_t)n;
}

// An absent power limit is reported as INT16_MAX, so that value means "no limit" to the caller.
void covra_power_policy_get(uint8_t *control, int16_t *limit, const PowerPolicy_t *policy)
{
    *control = (uint8_t)policy->powerControl;
    *limit = policy->powerLimit ? (int16_t)*policy->powerLimit : INT16_MAX;
}

// `out` must already be initialised: bits 5-7 of its steering byte are read and kept. The
// priorities and the minimum signal level are replaced entirely, with 0 for an absent level.
void covra_client_policy_pack(struct covraClientPolicy *out, const ClientPolicy_t *policy)
{
    size_t n = 0;
    if (policy->preferredBands && policy->preferredBands->list.array &&
        policy->preferredBands->list.count > 0)
        n = std::min((size_t)policy->preferredBands->list.count, (size_t)COVRA_BANDS_MAX);
    memset(out->covraBandPriorities, 0, sizeof(out->covraBandPriorities));
    for (size_t i = 0; i < n; i++) {
        const FrequencyBand_t *band = policy->preferredBands->list.array[i];
        out->covraBandPriorities[i] = band ? (uint8_t)*band : 0;
    }
    // The number of bands goes into bits 2-4 and the steering mode into bits 0-1. Three bands with
    // mode 2 give 3 << 2 | 2 = 14. The cap of six bands above keeps the shifted number inside its
    // three bits.
    out->covraBandSteering = (uint8_t)((out->covraBandSteering & ~(COVRA_BANDS_MASK | COVRA_STEERING_MASK)) |
                                       (n << COVRA_BANDS_SHIFT) |
                                       ((uint8_t)policy->bandSteering & COVRA_STEERING_MASK));
    out->covraMinSignalLevel = policy->minSignalLevel ? (int8_t)*policy->minSignalLevel : 0;
}

// Turns the wire choice into the tagged union. Clearing the whole entry first means that short
// strings are padded with zeros and that unused bytes are the same for equal selectors. An unknown
// choice gives COVRA_INDEX_NONE.
void covra_selector_get(struct covraIndexEntry *out, const Selector_t *selector)
{
    memset(out, 0, sizeof(*out));
    switch (selector->present) {
    case Selector_PR_clientGroup: {
        const MacGroup_t &group = selector->choice.clientGroup;
        out->covraIndexType = COVRA_INDEX_MAC;
        memcpy(out->vevirAREIndex.vevirAREAddress, group.base.buf, octets(&group.base, 6));
        memcpy(out->vevirAREIndex.vevirAREMask, group.mask.buf, octets(&group.mask, 6));
        break;
    }
    case Selector_PR_serviceName: {
        size_t n = octets(&selector->choice.serviceName, COVRA_SSID_MAX);
        out->covraIndexType = COVRA_INDEX_SSID;
        memcpy(out->covraSSIDIndex.covraSSIDValue, selector->choice.serviceName.buf, n);
        out->covraSSIDIndex.covraSSIDLength = (uint8_t)n;
        break;
    }
    case Selector_PR_serviceId:
        out->covraIndexType = COVRA_INDEX_UUID;
        memcpy(out->covraUUIDIndex, selector->choice.serviceId.buf,
               octets(&selector->choice.serviceId, 16));
        break;
    default:
        out->covraIndexType = COVRA_INDEX_NONE;
        break;
    }
}

// Just the service id and the visibility come from the service. Everything else is 0, which for
// both selectors means COVRA_INDEX_NONE.
void covra_binding_from_service(struct covraBinding *out, const Service_t *service)
{
    memset(out, 0, sizeof(*out));
    memcpy(out->covraServiceId, service->serviceId.buf, octets(&service->serviceId, 16));
    out->covraVisibility = (uint32_t)service->visibility;
}

void covra_statistics_from_int8(const SignalStatistics_t *in, struct covraSignalStats *out)
{
    out->covraMinSignal = (int8_t)in->minimum;
    out->covraMaxSignal = (int8_t)in->maximum;
    out->covraAvgSignal = (int8_t)in->average;
}

void covra_statistics_from_u32(const RateStatistics_t *in, struct covraRateStats *out)
{
    out->covraMinRate = (uint32_t)in->minimum;
    out->covraMaxRate = (uint32_t)in->maximum;
    out->covraAvgRate = (uint32_t)in->average;
}

// Folds one sample into the minimum, maximum and a time-weighted average. `interval` is the time
// the sample stands for and `elapsed` the time behind the old average; both 0 means a first
// sample, which sets all three values.
void covra_stats_update_signal(struct covraSignalStats *stats, int sample, uint32_t interval,
                               uint32_t elapsed)
{
    // Capping both times keeps the sums within int32_t: 128 * 0x3fffff * 2.5 is about 1.34e9.
    constexpr uint32_t limit = 0x3fffff;
    int32_t s = std::clamp(sample, -128, 127);
    if (interval == 0 && elapsed == 0) {
        stats->covraMinSignal = stats->covraMaxSignal = stats->covraAvgSignal = (int8_t)s;
        return;
    }
    auto e = (int32_t)std::min(elapsed, limit);
    auto d = (int32_t)std::min(interval, limit);
    stats->covraMinSignal = (int8_t)std::min<int32_t>(stats->covraMinSignal, s);
    stats->covraMaxSignal = (int8_t)std::max<int32_t>(stats->covraMaxSignal, s);
    int32_t avg = stats->covraAvgSignal;
    int32_t num, den;
    if (d == 0) {
        num = avg * e + s;
        den = e + 1;
    } else {
        // The sample weighs d and the old average e + d / 2, which together make `den`. With
        // average -60, sample -50 and both times 1000, this is (-50000 - 90000) / 2500 = -56.
        num = s * d + avg * (e + d / 2);
        den = e + 3 * d / 2;
    }
    // Half the divisor is added away from zero, because signal levels are mostly negative and
    // plain division would round them towards zero.
    stats->covraAvgSignal = (int8_t)(num > 0 ? (num + den / 2) / den : (num - den / 2) / den);
}

// The same weighting as for signals, in unsigned 64-bit arithmetic and rounded down. Average 100,
// sample 200 and both times 10 give (2000 + 1500) / 25 = 140.
void covra_stats_update_rate(struct covraRateStats *stats, uint32_t sample, uint32_t interval,
                             uint32_t elapsed)
{
    // With this cap the largest sum is 2.5 * 2^62, which still fits 64 bits.
    constexpr uint64_t limit = 0x3fffffff;
    if (interval == 0 && elapsed == 0) {
        stats->covraMinRate = stats->covraMaxRate = stats->covraAvgRate = sample;
        return;
    }
    uint64_t e = std::min<uint64_t>(elapsed, limit);
    uint64_t d = std::min<uint64_t>(interval, limit);
    stats->covraMinRate = std::min(stats->covraMinRate, sample);
    stats->covraMaxRate = std::max(stats->covraMaxRate, sample);
    uint64_t avg = stats->covraAvgRate;
    uint64_t num, den;
    if (d == 0) {
        num = avg * e + sample;
        den = e + 1;
    } else {
        num = sample * d + avg * (e + d / 2);
        den = e + 3 * d / 2;
    }
    stats->covraAvgRate = (uint32_t)(num / den);
}

// Replaces the totals in `c` by their growth since `prev`. Unsigned subtraction stays right across
// one wrap of a counter: 5 after 4294967291 gives 10.
void covra_counters_delta(struct covraCounters *c, const struct covraCounters *prev)
{
    c->covraDownloadPackets -= prev->covraDownloadPackets;
    c->covraUploadPackets -= prev->covraUploadPackets;
    c->covraDownloadDiscards -= prev->covraDownloadDiscards;
    c->covraUploadDiscards -= prev->covraUploadDiscards;
    c->covraDownloadDrops -= prev->covraDownloadDrops;
    c->covraUploadDrops -= prev->covraUploadDrops;
    c->covraDownloadBytes -= prev->covraDownloadBytes;
    c->covraUploadBytes -= prev->covraUploadBytes;
}

// Orders by length first and by bytes second, so this is not alphabetical order: "b" sorts before
// "aa".
int covra_ssid_compare(const struct covraSSID *a, const struct covraSSID *b)
{
    // Records also arrive over the local socket: lengths beyond 32 are cut.
    unsigned la = std::min<unsigned>(a->covraSSIDLength, COVRA_SSID_MAX);
    unsigned lb = std::min<unsigned>(b->covraSSIDLength, COVRA_SSID_MAX);
    if (la != lb)
        return (int)la - (int)lb;
    return memcmp(a->covraSSIDValue, b->covraSSIDValue, la);
}

// Looks up element id 0, the SSID. When the element is missing or longer than 32 bytes, -1 is
// returned and `out` is left untouched. On success the bytes after the SSID keep their old
// contents, so readers must respect the length.
int covra_ssid_from_ies(struct covraSSID *out, const uint8_t *ies, int len)
{
    const uint8_t *ie = ieee80211_find_ie(ies, len, 0, 0);
    if (!ie || ie[1] > COVRA_SSID_MAX)
        return -1;
    memcpy(out->covraSSIDValue, ie + 2, ie[1]);
    out->covraSSIDLength = ie[1];
    return 0;
}

namespace {

int compare_service(const void *a, const void *b)
{
    return memcmp(static_cast<const covraBinding *>(a)->covraServiceId,
                  static_cast<const covraBinding *>(b)->covraServiceId, 16);
}

// Folds `r` into `w`. The selectors are cleared because the result stands for several bindings and
// no single selector describes it. Most numbers take the larger value, the lifetime takes the
// shorter one, and the BSS masks are united.
void merge_binding(covraBinding *w, const covraBinding *r)
{
    memset(&w->covraIndexTable, 0, sizeof(w->covraIndexTable));
    memset(&w->covraTriggerTable, 0, sizeof(w->covraTriggerTable));
    if (memcmp(r->covraServiceId, w->covraServiceId, 16) > 0)
        memcpy(w->covraServiceId, r->covraServiceId, 16);
    w->covraVisibility = std::max(w->covraVisibility, r->covraVisibility);
    w->covraInstallTimeout = std::max(w->covraInstallTimeout, r->covraInstallTimeout);
    w->covraBindingCreateTime = std::max(w->covraBindingCreateTime, r->covraBindingCreateTime);
    w->covraBindingActivateTime =
        std::max(w->covraBindingActivateTime, r->covraBindingActivateTime);
    w->covraBindingAccessTime = std::max(w->covraBindingAccessTime, r->covraBindingAccessTime);
    w->covraBindingAccessCount = std::max(w->covraBindingAccessCount, r->covraBindingAccessCount);
    w->covraBindingLifetime = std::min(w->covraBindingLifetime, r->covraBindingLifetime);
    w->covraBSSIndexMask |= r->covraBSSIndexMask;
    covraClientPolicy &wp = w->covraClientPolicy;
    const covraClientPolicy &rp = r->covraClientPolicy;
    wp.covraMinSignalLevel = std::max(wp.covraMinSignalLevel, rp.covraMinSignalLevel);
    // Steering mode, band count and priorities move together, since the count says how many
    // priorities are valid. On a tie `w` keeps its own set.
    if ((rp.covraBandSteering & COVRA_STEERING_MASK) > (wp.covraBandSteering & COVRA_STEERING_MASK)) {
        wp.covraBandSteering = (uint8_t)((wp.covraBandSteering & ~(COVRA_STEERING_MASK | COVRA_BANDS_MASK)) |
                                         (rp.covraBandSteering & (COVRA_STEERING_MASK | COVRA_BANDS_MASK)));
        memcpy(wp.covraBandPriorities, rp.covraBandPriorities, sizeof(wp.covraBandPriorities));
    }
}

} // namespace

// Reduces the array in place to one record per service id and returns the new length; entries from
// there on are leftovers. Records with visibility NONE are dropped without being merged. A service
// with a single visible record keeps its selectors.
size_t covra_bindings_merge(struct covraBinding *records, size_t count)
{
    if (count == 0)
        return 0;
    // Sorting puts equal ids side by side, so comparing with the last kept record is enough to
    // find duplicates.
    qsort(records, count, sizeof(*records), compare_service);
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        const covraBinding *r = &records[i];
        if (r->covraVisibility == COVRA_VISIBILITY_NONE)
            continue;
        if (n > 0 && memcmp(records[n - 1].covraServiceId, r->covraServiceId, 16) == 0) {
            merge_binding(&records[n - 1], r);
            continue;
        }
        // n never exceeds i, so the copy overwrites no record that is still to be read.
        if (&records[n] != r)
            records[n] = *r;
        n++;
    }
    return n;
}

// The key is the first COVRA_TUNNEL_KEY_LEN bytes of HMAC-SHA256 over the label, keyed with the
// session key. Both ends compute it on their own from the same session key.
void covra_tunnel_key(uint8_t out[COVRA_TUNNEL_KEY_LEN],
                      const uint8_t session_key[COVRA_SESSION_KEY_LEN])
{
    struct hmac_sha256_ctx ctx;
    uint8_t mac[SHA256_DIGEST_SIZE];
    hmac_sha256_init(&ctx, session_key, COVRA_SESSION_KEY_LEN);
    hmac_sha256_update(&ctx, tunnel_label, sizeof(tunnel_label) - 1);
    hmac_sha256_final(&ctx, mac);
    memcpy(out, mac, COVRA_TUNNEL_KEY_LEN);
    // The full digest and the HMAC state are derived from the session key, so both are wiped from
    // the stack.
    secure_zero(mac, sizeof(mac));
    secure_zero(&ctx, sizeof(ctx));
}
