// Value conversions, running statistics, the binding merge and the tunnel key.
#include <algorithm>
#include <random>

#include "covra_fixture.h"
#include "libcovra/covra_convert.h"

using namespace covra_test;

namespace {

TEST(CovraConvert, PortAddressAndSocketAddress)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(4000);
    sin.sin_addr.s_addr = htonl(0xc0000207);
    PortAddress_t pa;
    covra_port_address_from_sockaddr(&pa, reinterpret_cast<sockaddr *>(&sin));
    ASSERT_EQ(pa.inet.present, PortAddress__inet_PR_ip);
    EXPECT_EQ(pa.port, 4000);
    EXPECT_EQ(hex(pa.inet.choice.ip.buf, pa.inet.choice.ip.size), "c0000207");
    // The address octets still live in sin, so sin must outlast each use of pa.
    EXPECT_EQ(pa.inet.choice.ip.buf, reinterpret_cast<uint8_t *>(&sin.sin_addr)); // not copied
    sockaddr_in6 back;
    // A non-zero fill exposes bytes the conversion fails to write.
    memset(&back, 0xee, sizeof(back));
    covra_port_address_to_sockaddr(&back, &pa);
    // An IPv4 address comes back as a sockaddr_in at the front of the larger structure, with zeros
    // behind it; comparing the full size checks both parts.
    sockaddr_in6 want{};
    memcpy(&want, &sin, sizeof(sin));
    EXPECT_EQ(memcmp(&back, &want, sizeof(want)), 0);

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(65535);
    six.sin6_addr.s6_addr[0] = 0x20;
    six.sin6_addr.s6_addr[15] = 1;
    six.sin6_scope_id = 7; // does not travel
    covra_port_address_from_sockaddr(&pa, reinterpret_cast<sockaddr *>(&six));
    ASSERT_EQ(pa.inet.present, PortAddress__inet_PR_ipv6);
    // The highest port shows that the value is handled as unsigned 16 bits and not as a negative
    // number.
    EXPECT_EQ(pa.port, 65535);
    covra_port_address_to_sockaddr(&back, &pa);
    EXPECT_EQ(back.sin6_family, AF_INET6);
    EXPECT_EQ(back.sin6_port, htons(65535));
    EXPECT_EQ(memcmp(&back.sin6_addr, &six.sin6_addr, 16), 0);
    EXPECT_EQ(back.sin6_scope_id, 0u);

    sockaddr unix_sa{};
    unix_sa.sa_family = AF_UNIX;
    covra_port_address_from_sockaddr(&pa, &unix_sa);
    EXPECT_EQ(pa.inet.present, PortAddress__inet_PR_NOTHING);
    // back still holds the IPv6 result, so a family of 0 proves that an absent address clears it
    // instead of leaving the old one.
    covra_port_address_to_sockaddr(&back, &pa);
    EXPECT_EQ(back.sin6_family, 0);
}

TEST(CovraConvert, PhyModes)
{
    struct Case {
        uint64_t mask;
        std::string octets;
        int unused;
    };
    // Mask bit n becomes bit n of the string, counted from the top of the first octet, and the
    // string ends at the highest set bit. 0x3f gives 11111100, "fc" with 2 bits unused; 0x100 is
    // bit 8, so it needs a second octet, "0080" with 7 unused. An empty mask has no octets at all.
    for (const Case &c : {Case{0x3f, "fc", 2}, Case{0, "", 0}, Case{0x100, "0080", 7},
                          Case{1, "80", 7}, Case{0x8000000000000000ull, "0000000000000001", 0}}) {
        SCOPED_TRACE(c.mask);
        uint8_t buf[8];
        PhyModeSet_t bits;
        covra_phy_modes_to_bits(&bits, buf, c.mask);
        EXPECT_EQ(hex(bits.buf, bits.size), c.octets);
        EXPECT_EQ(bits.bits_unused, c.unused);
        EXPECT_EQ(covra_phy_modes_from_bits(&bits), c.mask);
    }
    std::mt19937_64 rng(42);
    for (int i = 0; i < 1000; i++) {
        // Shifting by 0 to 63 varies the position of the highest set bit, so strings of different
        // lengths are tried. The fixed seed makes a failure repeatable.
        uint64_t mask = rng() >> (rng() % 64);
        uint8_t buf[8];
        PhyModeSet_t bits;
        covra_phy_modes_to_bits(&bits, buf, mask);
        EXPECT_EQ(covra_phy_modes_from_bits(&bits), mask);
    }
    // Octets after the eighth are ignored.
    uint8_t nine[9] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0xff};
    PhyModeSet_t long_bits{nine, 9, 0, {}};
    EXPECT_EQ(covra_phy_modes_from_bits(&long_bits), 1u);
}

// A BSS set names BSSes 0..31 of the radio at most, and only those it has.
TEST(CovraConvert, BssMaskKeepsTheRadiosBsses)
{
    // The count limits the result after the octets are read: 0xe4 gives 0x27, and a count of 2
    // keeps 0x27 & 0x03 = 0x03. The counts 31, 32 and 40 surround the width of the mask, where
    // shifting a 32-bit value by the count would be undefined from 32 on.
    struct Case {
        std::vector<uint8_t> octets;
        unsigned count;
        uint32_t mask;
    } cases[] = {
        {{}, 32, 0},
        {{0xe4}, 32, 0x27},                       // bits 0, 1, 2, 5
        {{0xe4}, 2, 0x03},                        // bits 2 and 5 name no BSS of this radio
        {{0xe4}, 0, 0},
        {{0x80, 0, 0, 0x01}, 32, 0x80000001},     // bits 0 and 31
        {{0x80, 0, 0, 0x01, 0xff}, 32, 0x80000001}, // octet 4: bits 32-39
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 40, 0xffffffff},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 31, 0x7fffffff},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(hex(c.octets.data(), c.octets.size()) + " count " + std::to_string(c.count));
        // An empty set has a null buffer and size 0, so the conversion must look at the size
        // before it reads.
        BIT_STRING_t bits{c.octets.empty() ? nullptr : c.octets.data(), (int)c.octets.size(), 0, {}};
        EXPECT_EQ(covra_bss_mask_from_bits(&bits, c.count), c.mask);
    }
}

TEST(CovraConvert, FlowReasonOfEveryReasonCode)
{
    for (unsigned code = 0; code <= 255; code++) {
        // The network request is the default; the branches below list the exceptions, so a code
        // added to the conversion must be added here too.
        long want = FlowReason_network_request;
        if (code == 0)
            want = FlowReason_client_request;
        else if (code == 2 || (code >= 13 && code <= 24) || (code >= 48 && code <= 51))
            want = FlowReason_auth_failure;
        else if (code == 4)
            want = FlowReason_client_timeout;
        else if (code == 8)
            want = FlowReason_network_timeout;
        EXPECT_EQ(covra_flow_reason(code), want) << code;
    }
    EXPECT_EQ(covra_flow_reason(15), FlowReason_auth_failure); // 4-way handshake timeout
    EXPECT_EQ(covra_flow_reason(200), FlowReason_network_request);
    // Far above the loop's range and wider than 16 bits, this value must still reach the default.
    EXPECT_EQ(covra_flow_reason(70000), FlowReason_network_request);
}

TEST(CovraConvert, PoliciesAreCopiedOutWithinTheirFields)
{
    // Channels: cut to the capacity, to 16 bits and to a count of 255.
    std::vector<Unsigned16_t> values(300);
    // The list holds pointers into values, which is sized beforehand because growing it later
    // would leave them dangling.
    std::vector<Unsigned16_t *> ptrs;
    for (size_t i = 0; i < values.size(); i++) {
        // The second entry does not fit 16 bits: 70000 is expected back as 70000 - 65536 = 4464.
        values[i] = (long)(i == 1 ? 70000 : 36 + i);
        ptrs.push_back(&values[i]);
    }
    ChannelPolicy_t cp{};
    cp.channelTable.list.array = ptrs.data();
    // Three channels meet a capacity of two, so the third must be dropped and the count must
    // report what was stored.
    cp.channelTable.list.count = 3;
    cp.channelTuning = ChannelTuning_adaptive;
    cp.channelWidth = ChannelWidth_bw_80_mhz;
    uint16_t channels[300];
    uint8_t width = 0, tuning = 0, count = 0;
    covra_channel_policy_get(&width, &tuning, channels, &count, 2, &cp);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(channels[0], 36);
    EXPECT_EQ(channels[1], 70000 & 0xffff);
    EXPECT_EQ(width, ChannelWidth_bw_80_mhz);
    EXPECT_EQ(tuning, ChannelTuning_adaptive);
    // Now the capacity is large enough and the 8-bit count is the limit. Without the cap, 300
    // would wrap to 44. The null width and tuning pointers show that those outputs are optional.
    cp.channelTable.list.count = 300;
    covra_channel_policy_get(nullptr, nullptr, channels, &count, 300, &cp);
    EXPECT_EQ(count, 255);

    PowerPolicy_t pp{};
    pp.powerControl = PowerControl_adaptive;
    uint8_t control;
    int16_t limit;
    covra_power_policy_get(&control, &limit, &pp);
    EXPECT_EQ(control, PowerControl_adaptive);
    // No power limit was set in the policy, and its absence is reported as the largest 16-bit
    // value.
    EXPECT_EQ(limit, 0x7fff);
    // -300 fits the field and stays as it is, while 70000 keeps its low 16 bits and becomes 4464.
    // The policy points at the loop variable, so it is usable only within one pass.
    for (long v : {-300L, 70000L}) {
        pp.powerLimit = &v;
        covra_power_policy_get(&control, &limit, &pp);
        EXPECT_EQ(limit, (int16_t)v);
    }

    // Client policy: at most six bands; bits 5-7 of byte 1 stay.
    FrequencyBand_t bands[7] = {4, 2, 5, 0, 1, 3, 4};
    FrequencyBand_t *band_ptrs[7];
    for (int i = 0; i < 7; i++)
        band_ptrs[i] = &bands[i];
    FrequencyBandTable_t table{};
    table.list.array = band_ptrs;
    table.list.count = 7;
    Integer8_t min_signal = -75;
    ClientPolicy_t policy{};
    policy.bandSteering = BandSteering_load_balance;
    policy.preferredBands = &table;
    policy.minSignalLevel = &min_signal;
    covraClientPolicy out;
    // 0xe0 sets the upper three bits of each byte and clears the lower five, which makes it
    // visible whether packing preserves the bits it does not own.
    memset(&out, 0xe0, sizeof(out));
    covra_client_policy_pack(&out, &policy);
    EXPECT_EQ(out.covraMinSignalLevel, -75);
    // Steering takes bits 0-1 and the number of bands bits 2-4: 0xe0 | 0x18 | 0x02 = 0xfa. Seven
    // bands were offered, so the count is 6 and the last 4 is missing from the priorities.
    EXPECT_EQ(out.covraBandSteering, 0xe0 | (6 << 2) | 2);
    EXPECT_EQ(hex(out.covraBandPriorities, 6), "040205000103");
    // Absent optional fields must overwrite the earlier values: the band count falls from 6 to 0,
    // giving 0xe2, and the signal level returns to 0.
    policy.preferredBands = nullptr;
    policy.minSignalLevel = nullptr;
    covra_client_policy_pack(&out, &policy);
    EXPECT_EQ(out.covraMinSignalLevel, 0);
    EXPECT_EQ(out.covraBandSteering, 0xe0 | 2);
}

TEST(CovraConvert, SelectorsAndServices)
{
    uint8_t base[6] = {0, 0x11, 0x22, 0, 0, 0}, mask[6] = {0xff, 0xff, 0xff, 0, 0, 0};
    // Longer than an SSID may be, so the selector has to cut the name to 32 bytes.
    uint8_t long_name[40];
    memset(long_name, 'a', sizeof(long_name));
    uint8_t uuid[16];
    for (int i = 0; i < 16; i++)
        uuid[i] = (uint8_t)(0x10 + i);
    Selector_t sel{};
    covraIndexEntry entry;
    sel.present = Selector_PR_clientGroup;
    sel.choice.clientGroup.base = {base, 6, {}};
    sel.choice.clientGroup.mask = {mask, 6, {}};
    covra_selector_get(&entry, &sel);
    EXPECT_EQ(entry.covraIndexType, COVRA_INDEX_MAC);
    EXPECT_EQ(hex(entry.vevirAREIndex.vevirAREAddress, 6), "001122000000");
    EXPECT_EQ(hex(entry.vevirAREIndex.vevirAREMask, 6), "ffffff000000");
    // Clears the group's base and mask pointers before another choice is filled in.
    memset(&sel, 0, sizeof(sel));
    sel.present = Selector_PR_serviceName;
    sel.choice.serviceName = {long_name, 40, {}};
    covra_selector_get(&entry, &sel);
    EXPECT_EQ(entry.covraIndexType, COVRA_INDEX_SSID);
    EXPECT_EQ(entry.covraSSIDIndex.covraSSIDLength, 32);
    sel.present = Selector_PR_serviceId;
    sel.choice.serviceId = {uuid, 16, {}};
    covra_selector_get(&entry, &sel);
    EXPECT_EQ(entry.covraIndexType, COVRA_INDEX_UUID);
    EXPECT_EQ(hex(entry.covraUUIDIndex, 16), hex(uuid, 16));
    // entry still holds the UUID selector here, so comparing it with a zeroed record shows that an
    // empty selector resets the whole entry, not just its type.
    sel.present = Selector_PR_NOTHING;
    covra_selector_get(&entry, &sel);
    covraIndexEntry zero{};
    EXPECT_EQ(memcmp(&entry, &zero, sizeof(zero)), 0);

    Service_t service{};
    service.serviceId = {uuid, 16, {}};
    service.visibility = Visibility_broadcast;
    covraBinding b;
    // Starting from all ones, the zero lifetime below can only come from the conversion, since a
    // service carries none.
    memset(&b, 0xff, sizeof(b));
    covra_binding_from_service(&b, &service);
    EXPECT_EQ(b.covraVisibility, 3u);
    EXPECT_EQ(hex(b.covraServiceId, 16), hex(uuid, 16));
    EXPECT_EQ(b.covraBindingLifetime, 0u);

    Unsigned64_t u64;
    // Each hex digit differs, so swapped or shifted halves would show.
    covra_set_unsigned64(&u64, 0x0123456789abcdefull);
    EXPECT_EQ(u64.high, 0x01234567u);
    EXPECT_EQ(u64.low, 0x89abcdefu);

    SignalStatistics_t s{-90, -30, -61, {}};
    covraSignalStats ss;
    covra_statistics_from_int8(&s, &ss);
    EXPECT_EQ(ss.covraMinSignal, -90);
    EXPECT_EQ(ss.covraMaxSignal, -30);
    EXPECT_EQ(ss.covraAvgSignal, -61);
    // The maximum uses all 32 bits and would turn negative if it passed through a signed 32-bit
    // value.
    RateStatistics_t r{1, 4294967295ul, 3, {}};
    covraRateStats rs;
    covra_statistics_from_u32(&r, &rs);
    EXPECT_EQ(rs.covraMaxRate, 4294967295u);
}

TEST(CovraConvert, RunningStatistics)
{
    covraSignalStats s{-60, -50, -55};
    // The new sample raises the maximum and moves the average only from -55 to -54, while the
    // minimum stays.
    covra_stats_update_signal(&s, -40, 10, 100);
    EXPECT_EQ(s.covraAvgSignal, -54);
    EXPECT_EQ(s.covraMaxSignal, -40);
    EXPECT_EQ(s.covraMinSignal, -60);

    struct Case {
        int avg, sample;
        uint32_t interval, elapsed;
        int want;
    };
    // Averages between two integers round away from zero for both signs: -54 with -55 gives -55,
    // and 54 with 55 gives 55. Equal values must not drift. The last two samples lie outside 8
    // bits and are clamped to 127 and -128 instead of wrapping.
    for (const Case &c : {Case{-54, -55, 0, 1, -55}, Case{54, 55, 0, 1, 55}, Case{-54, -54, 0, 1, -54},
                          Case{0, 200, 0, 0, 127}, Case{0, -300, 0, 0, -128}}) {
        covraSignalStats t{(int8_t)c.avg, (int8_t)c.avg, (int8_t)c.avg};
        covra_stats_update_signal(&t, c.sample, c.interval, c.elapsed);
        EXPECT_EQ(t.covraAvgSignal, c.want) << c.avg << " " << c.sample;
    }
    // Extremes stay within 32 bits (UBSan watches).
    covraSignalStats t{-128, 127, 127};
    covra_stats_update_signal(&t, 127, 0xffffffff, 0xffffffff);
    EXPECT_EQ(t.covraAvgSignal, 127);
    covra_stats_update_signal(&t, -128, 0xffffffff, 0);
    EXPECT_LT(t.covraAvgSignal, 127);

    covraRateStats r{};
    // In a zeroed record the first sample becomes the average itself; it is not pulled down by the
    // initial 0.
    covra_stats_update_rate(&r, 54, 0, 0);
    EXPECT_EQ(r.covraAvgRate, 54u);
    covra_stats_update_rate(&r, 55, 0, 1);
    EXPECT_EQ(r.covraAvgRate, 54u); // truncated
    EXPECT_EQ(r.covraMaxRate, 55u);
    covraRateStats big{0xffffffff, 0xffffffff, 0xffffffff};
    // With the largest value everywhere the average must stay where it is, which an overflow in
    // the weighting would disturb.
    covra_stats_update_rate(&big, 0xffffffff, 0xffffffff, 0xffffffff);
    EXPECT_EQ(big.covraAvgRate, 0xffffffffu);
    covra_stats_update_rate(&big, 1, 10, 0);
    EXPECT_EQ(big.covraMinRate, 1u);
    // The sample 1 weighs 10 and the old average 5, so (10 + 21474836475) / 15 gives 1431655765
    // after truncation. The expectation is computed in 64 bits because the product exceeds 32.
    EXPECT_EQ(big.covraAvgRate, (uint32_t)((1ull * 10 + 0xffffffffull * 5) / 15));

    covraCounters now{1, 2, 3, 4, 5, 6, 100, 200}, prev{2, 1, 3, 4, 5, 6, 101, 100};
    // The difference replaces the contents of now. Counters that went backwards wrap in their own
    // width: 1 - 2 gives 0xffffffff for packets, and 100 - 101 gives all ones in 64 bits for
    // bytes.
    covra_counters_delta(&now, &prev);
    EXPECT_EQ(now.covraDownloadPackets, 0xffffffffu);
    EXPECT_EQ(now.covraUploadPackets, 1u);
    EXPECT_EQ(now.covraDownloadBytes, ~0ull);
    EXPECT_EQ(now.covraUploadBytes, 100u);
}

TEST(CovraConvert, Ssids)
{
    covraSSID a{}, b{};
    memcpy(a.covraSSIDValue, "abc", 3);
    a.covraSSIDLength = 3;
    memcpy(b.covraSSIDValue, "ab", 2);
    b.covraSSIDLength = 2;
    // "ab" is a prefix of "abc", so the length decides; with equal lengths below, the first
    // differing byte does.
    EXPECT_GT(covra_ssid_compare(&a, &b), 0);
    b.covraSSIDValue[2] = 'd';
    b.covraSSIDLength = 3;
    EXPECT_LT(covra_ssid_compare(&a, &b), 0);
    // Lengths beyond 32 (records from outside) compare as 32.
    memset(a.covraSSIDValue, 'x', 32);
    b = a;
    a.covraSSIDLength = 200;
    b.covraSSIDLength = 32;
    EXPECT_EQ(covra_ssid_compare(&a, &b), 0);

    covraSSID out;
    // The fill marks a record that was not written, which the failing lookup below must leave
    // alone.
    memset(&out, 0x77, sizeof(out));
    // An unrelated element comes first, so the search has to step over it by its length. The SSID
    // element then claims 33 bytes, one more than allowed, and is refused even though its data is
    // complete.
    std::vector<uint8_t> ies = {1, 1, 0x82, 0, 33};
    ies.resize(ies.size() + 33, 'y');
    EXPECT_EQ(covra_ssid_from_ies(&out, ies.data(), (int)ies.size()), -1);
    EXPECT_EQ(out.covraSSIDLength, 0x77);
    // An SSID of length zero is a valid find and returns 0, unlike the list without an SSID
    // element at the end, which returns -1.
    std::vector<uint8_t> hidden = {1, 1, 0x82, 0, 0};
    EXPECT_EQ(covra_ssid_from_ies(&out, hidden.data(), (int)hidden.size()), 0);
    EXPECT_EQ(out.covraSSIDLength, 0);
    std::vector<uint8_t> home = {0, 4, 'h', 'o', 'm', 'e'};
    EXPECT_EQ(covra_ssid_from_ies(&out, home.data(), (int)home.size()), 0);
    EXPECT_EQ(out.covraSSIDLength, 4);
    EXPECT_EQ(memcmp(out.covraSSIDValue, "home", 4), 0);
    std::vector<uint8_t> none = {1, 1, 0x82};
    EXPECT_EQ(covra_ssid_from_ies(&out, none.data(), (int)none.size()), -1);
}

// Builds a record whose service number appears both in the service identifier and in the selector
// address. Both index types are set, so a merge that clears them can be told from one that keeps
// the record.
covraBinding binding(uint8_t service, uint32_t visibility, uint32_t lifetime)
{
    covraBinding b{};
    b.covraIndexTable.covraIndexType = COVRA_INDEX_MAC;
    b.covraIndexTable.vevirAREIndex.vevirAREAddress[0] = service;
    b.covraTriggerTable.covraIndexType = COVRA_INDEX_UUID;
    b.covraServiceId[15] = service;
    b.covraVisibility = visibility;
    b.covraBindingLifetime = lifetime;
    return b;
}

TEST(CovraConvert, BindingMergeOnShuffledInputs)
{
    // Service 1 has three records to combine, service 2 has one, and service 3 has one without
    // visibility, which must vanish from the result.
    std::vector<covraBinding> in;
    in.push_back(binding(1, COVRA_VISIBILITY_HIDDEN, 300));
    in.push_back(binding(1, COVRA_VISIBILITY_BROADCAST, 60));
    in.back().covraBSSIndexMask = 4;
    in.back().covraInstallTimeout = 9;
    in.push_back(binding(1, COVRA_VISIBILITY_UNICAST, 120));
    in.back().covraBSSIndexMask = 1;
    in.back().covraBindingAccessCount = 5;
    in.back().covraClientPolicy = {-70, (uint8_t)(2 | (2 << 2)), {4, 2, 0, 0, 0, 0}};
    in.push_back(binding(2, COVRA_VISIBILITY_UNICAST, 30));
    in.back().covraClientPolicy = {-80, 1, {}};
    in.push_back(binding(3, COVRA_VISIBILITY_NONE, 10));

    std::mt19937 rng(7);
    // The outcome may not depend on the order of the input. Each round starts from a fresh copy
    // because the merge rewrites the array in place, and the seed keeps the orders reproducible.
    for (int round = 0; round < 24; round++) {
        auto records = in;
        std::shuffle(records.begin(), records.end(), rng);
        size_t n = covra_bindings_merge(records.data(), records.size());
        // The first two places hold the results, ordered by service whatever the shuffle did. What
        // lies behind the returned count is not examined.
        ASSERT_EQ(n, 2u);
        const covraBinding &a = records[0], &b = records[1];
        EXPECT_EQ(a.covraServiceId[15], 1);
        // Of hidden, unicast and broadcast the widest wins, while the lifetime is the shortest of
        // 300, 60 and 120. The BSS masks are united, 4 | 1 = 5, and a timeout or access count set
        // in one record survives the zeros of the others.
        EXPECT_EQ(a.covraVisibility, COVRA_VISIBILITY_BROADCAST);
        EXPECT_EQ(a.covraBindingLifetime, 60u);
        EXPECT_EQ(a.covraBSSIndexMask, 5u);
        EXPECT_EQ(a.covraInstallTimeout, 9u);
        EXPECT_EQ(a.covraBindingAccessCount, 5u);
        // Combined records may come from different selectors, so neither the index nor the trigger
        // is kept.
        EXPECT_EQ(a.covraIndexTable.covraIndexType, COVRA_INDEX_NONE);
        EXPECT_EQ(a.covraTriggerTable.covraIndexType, COVRA_INDEX_NONE);
        EXPECT_EQ(a.covraClientPolicy.covraMinSignalLevel, 0); // the larger of 0 and -70
        // Only one of the three records has a policy with bands, so its steering 2 and band count
        // 2 must come through whole, along with the priorities.
        EXPECT_EQ(a.covraClientPolicy.covraBandSteering, 2 | (2 << 2));
        EXPECT_EQ(a.covraClientPolicy.covraBandPriorities[0], 4);
        // A service with a single record is kept whole.
        EXPECT_EQ(b.covraServiceId[15], 2);
        EXPECT_EQ(b.covraIndexTable.covraIndexType, COVRA_INDEX_MAC);
        EXPECT_EQ(b.covraClientPolicy.covraMinSignalLevel, -80);
    }
    // An empty input may come with a null pointer.
    EXPECT_EQ(covra_bindings_merge(nullptr, 0), 0u);
}

TEST(CovraConvert, TunnelKey)
{
    REQUIRE_ENV(testsupport::have_program("/usr/bin/python3"), "/usr/bin/python3");
    uint8_t session[32];
    for (int i = 0; i < 32; i++)
        session[i] = (uint8_t)(i * 7 + 1);
    uint8_t key[16];
    covra_tunnel_key(key, session);
    // Python computes the same value independently: HMAC-SHA256 with the session key as key and
    // the label as message, cut to 16 bytes. The label must match the library's byte for byte.
    auto r = testsupport::run(
        {"/usr/bin/python3", "-c",
         "import hmac, hashlib, sys; k = bytes.fromhex(sys.argv[1]); "
         "print(hmac.new(k, b'Covra tunnel BIP key', hashlib.sha256).digest()[:16].hex())",
         hex(session, 32)});
    ASSERT_EQ(r.status, 0) << r.err;
    // print ends its output with a newline, so one is added to the expected text.
    EXPECT_EQ(hex(key, 16) + "\n", r.out);

    // One flipped bit of the session key changes about half of the key.
    int total = 0;
    // Each of the 256 bits of the session key is flipped alone in a fresh copy, so changes never
    // add up.
    for (int bit = 0; bit < 256; bit++) {
        uint8_t flipped[32], other[16];
        memcpy(flipped, session, 32);
        flipped[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        covra_tunnel_key(other, flipped);
        int changed = 0;
        for (int i = 0; i < 16; i++)
            changed += __builtin_popcount(key[i] ^ other[i]);
        // Of 128 key bits about 64 should differ, with a standard deviation near 5.7; the limits
        // 32 and 96 lie more than five deviations away. All inputs are fixed, so the result is the
        // same on each run.
        EXPECT_GT(changed, 32) << bit;
        EXPECT_LT(changed, 96) << bit;
        total += changed;
    }
    // The mean over 256 flips varies far less than a single count, which allows the tighter
    // tolerance of 4.
    EXPECT_NEAR(total / 256.0, 64.0, 4.0);
}

} // namespace
