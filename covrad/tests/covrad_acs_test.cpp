// Channel selection and power control on their own (no data plane): the
// channel lists a radio's triplets, configured frequencies and band give,
// the power target a limit gives, and the pieces of the radio object that
// need no data plane.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "covrad/covrad_cache.h"
#include "covrad/covrad_node.h"
#include "covrad/covrad_radio.h"
#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_util.h"
#include "testsupport/log_capture.h"

using testsupport::LogCapture;

namespace
{

using Triplets = std::vector<struct dot11_triplet>;
using Freqs = std::vector<uint16_t>;

// A zero-filled radio, enough for code that does not talk to a data plane. The destructor releases
// the struct alone: whatever a test hangs on it, such as the binding cache, the test must free
// first.
struct Radio {
    struct covrad_radio *radio = static_cast<struct covrad_radio *>(calloc(1, sizeof(*radio)));
    ~Radio() { free(radio); }
};

// Copies the used part of the array, so that gtest can compare and print it as a whole.
Freqs freqs_of(const struct covrad_acs *acs)
{
    return Freqs(acs->freqs, acs->freqs + acs->num_freqs);
}

// One row of ChannelLists. `result` is 0 or -1 as the configure call returns it, or -2, a mark for
// the test itself: call with method 2 and expect -1. `want` is compared only when the call
// succeeds.
struct ChannelCase {
    const char *name;
    Triplets triplets;
    Freqs configured;
    unsigned band;
    int result;
    Freqs want;
};

// A triplet holds first channel, number of channels and power limit. At 2.4 GHz channels are 1
// apart, so {10, 4} is 10 to 13; at 5 GHz they are 4 apart, so {36, 4} is 36, 40, 44 and 48, or
// 5180 to 5240 MHz. In the row past 255, {149, 40} would run to 305, but the list is expected to
// end at 173, 5865 MHz.
TEST(CovradAcs, ChannelLists)
{
    const unsigned G2 = DOT11_BAND_2GHZ, G5 = DOT11_BAND_5GHZ;
    const ChannelCase cases[] = {
        {"1-13, no list: 1, 6, 11", {{1, 13, 2000}}, {}, G2, 0, {2412, 2437, 2462}},
        {"10-13: of 1, 6, 11 only 11", {{10, 4, 2000}}, {}, G2, 0, {2462}},
        {"12-13: none of 1, 6, 11, so all", {{12, 2, 2000}}, {}, G2, 0, {2467, 2472}},
        {"list outside the domain: default", {{1, 13, 2000}}, {5180, 2484}, G2, 0,
         {2412, 2437, 2462}},
        {"list inside, in channel order", {{1, 13, 2000}}, {2442, 2417, 5180}, G2, 0,
         {2417, 2442}},
        {"5 GHz, step 4", {{1, 13, 2000}, {36, 4, 2300}}, {}, G5, 0, {5180, 5200, 5220, 5240}},
        {"5 GHz list", {{36, 4, 2300}}, {5200}, G5, 0, {5200}},
        // Channels past 255 must not wrap into the 2.4 GHz numbers.
        {"5 GHz range past 255", {{149, 40, 2300}}, {}, G5, 0,
         {5745, 5765, 5785, 5805, 5825, 5845, 5865}},
        {"band the triplets lack", {{1, 13, 2000}}, {}, G5, -1, {}},
        {"method 2", {{1, 13, 2000}}, {}, G2, -2, {}},
        {"33 configured frequencies", {{1, 13, 2000}}, Freqs(33, 2412), G2, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Radio r;
        struct covrad_acs *acs = covrad_acs_create(r.radio, c.triplets.data(), c.triplets.size());
        ASSERT_NE(acs, nullptr);
        // Every row but the one marked -2 uses method 1. The mark is turned back into -1 in the
        // check below.
        uint32_t method = c.result == -2 ? 2 : 1;
        int rc = covrad_acs_configure(acs, c.band, method, c.configured.data(), c.configured.size());
        EXPECT_EQ(rc, c.result == 0 ? 0 : -1);
        // After a refused configuration the list is not looked at, so these rows do not fix what
        // it holds.
        if (rc == 0) {
            EXPECT_EQ(freqs_of(acs), c.want);
        }
        covrad_acs_delete(acs);
    }
}

// More than 32 channels in the triplets: the list stops at 32.
TEST(CovradAcs, ExpansionStopsAt32)
{
    Radio r;
    // 8 + 8 + 12 + 8 makes 36 channels, four more than the list takes.
    const Triplets t = {{36, 8, 2300}, {52, 8, 2300}, {100, 12, 2300}, {149, 8, 2300}};
    struct covrad_acs *acs = covrad_acs_create(r.radio, t.data(), t.size());
    ASSERT_EQ(covrad_acs_configure(acs, DOT11_BAND_5GHZ, 0, nullptr, 0), 0);
    // An upper bound and not an exact count. The loop below adds that whatever was kept is a 5 GHz
    // frequency.
    EXPECT_LE(acs->num_freqs, 32u);
    for (uint16_t f : freqs_of(acs))
        EXPECT_EQ(ieee80211_freq_to_band(f), DOT11_BAND_5GHZ) << f;
    covrad_acs_delete(acs);
}

// A 10-13 domain only ever picks a channel of its own, whatever the seed.
TEST(CovradAcs, ChoiceStaysInTheDomain)
{
    Radio r;
    const Triplets t = {{10, 4, 2000}};
    struct covrad_acs *acs = covrad_acs_create(r.radio, t.data(), t.size());
    ASSERT_EQ(covrad_acs_configure(acs, DOT11_BAND_2GHZ, 0, nullptr, 0), 0);
    // Seeding in every round makes each choice repeatable: a failure prints the seed that led to
    // it. ASSERT stops at the first bad one.
    for (unsigned seed = 1; seed <= 1000; seed++) {
        srand(seed);
        int channel = ieee80211_freq_to_chan(covrad_acs_choose(acs));
        ASSERT_GE(channel, 10) << seed;
        ASSERT_LE(channel, 13) << seed;
    }
    // An empty list: tune fails.
    struct covrad_acs *empty = covrad_acs_create(r.radio, nullptr, 0);
    // This object has no triplets and was not configured, so there is no channel to tune to and
    // the call must return -1 rather than choose.
    EXPECT_EQ(covrad_acs_tune(empty, 0), -1);
    covrad_acs_delete(empty);
    covrad_acs_delete(acs);
}

// Levels are in hundredths of a dBm. The target is the smaller of the triplet's maximum and the
// limit: 2000 against 1500 gives 1500, 2000 against 2500 stays 2000, and -300 against -350 gives
// -350. The limit 0x7fff is above every maximum here and so has no effect. 5745, 2484 and 4000 MHz
// lie in no triplet: the call fails and the target stays 0.
TEST(CovradTpc, Target)
{
    const Triplets t = {{1, 13, 2000}, {36, 4, -300}};
    struct Case {
        uint16_t freq;
        int16_t limit;
        int rc;
        int32_t target;
    } cases[] = {
        {2412, 0x7fff, 0, 2000}, {2412, 2500, 0, 2000}, {2412, 1500, 0, 1500},
        {2412, -450, 0, -450},   {5180, 0x7fff, 0, -300}, {5180, -350, 0, -350},
        {5745, 1000, -1, 0},     {2484, 1000, -1, 0},     {4000, 1000, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + " " + std::to_string(c.limit));
        Radio r;
        struct covrad_tpc *tpc = covrad_tpc_create(r.radio, t.data(), t.size());
        ASSERT_NE(tpc, nullptr);
        EXPECT_EQ(covrad_tpc_configure(tpc, c.freq, c.limit, 0), c.rc);
        EXPECT_EQ(tpc->target, c.target);
        // A last argument of 2 is refused even for a frequency and limit that are otherwise fine.
        // It comes after the target check so that it cannot disturb that.
        EXPECT_EQ(covrad_tpc_configure(tpc, 2412, 0, 2), -1);
        covrad_tpc_delete(tpc);
    }
}

// Negative levels keep their sign in the log: -3.50, not -3.4294967246.
TEST(CovradTpc, NegativeLevelsPrintWithTheirSign)
{
    // Must exist before the configure calls, since the test reads the lines they log.
    LogCapture capture(LOG_DEBUG1);
    Radio r;
    // -50 is the harder of the two: its whole part is 0, and a plain division by 100 would lose
    // the sign. It has to print as -0.50.
    const Triplets t = {{36, 4, -350}, {1, 13, -50}};
    struct covrad_tpc *tpc = covrad_tpc_create(r.radio, t.data(), t.size());
    ASSERT_EQ(covrad_tpc_configure(tpc, 5180, 0x7fff, 0), 0);
    ASSERT_EQ(covrad_tpc_configure(tpc, 2412, 0x7fff, 0), 0);
    EXPECT_TRUE(capture.has("1 Maximum power level for channel 36 (5.180 GHz) is -3.50 dBm"));
    EXPECT_TRUE(capture.has("1 Maximum power level for channel 1 (2.412 GHz) is -0.50 dBm"));
    char buf[16];
    EXPECT_STREQ(covrad_dbm_text(1725, buf, sizeof(buf)), "17.25");
    // The lowest 16-bit value; its positive counterpart, 32768, does not fit 16 bits.
    EXPECT_STREQ(covrad_dbm_text(-32768, buf, sizeof(buf)), "-327.68");
    covrad_tpc_delete(tpc);
}

// A release without a share leaves the counts at zero.
TEST(CovradRadioShares, ReleaseNeverGoesBelowZero)
{
    // The radio is fresh, so no share was ever taken. The last call passes no VIF at all, which
    // must be accepted and also return 0.
    Radio r;
    struct covrad_vif *vif = &r.radio->vifs[0];
    EXPECT_EQ(covrad_radio_release_bss(r.radio, vif), 0u);
    EXPECT_EQ(vif->mib.covraRadioActiveFlows, 0);
    EXPECT_EQ(r.radio->mib.covraRadioActiveBSSIDs, 0);
    EXPECT_EQ(covrad_radio_release_bss(r.radio, nullptr), 0u);
}

// A station's activity stamp comes from the data plane's clock; one ahead
// of ours is no inactivity at all.
TEST(CovradNode, Inactivity)
{
    // The arguments are our time, then the stamp. Plain unsigned subtraction would turn 1000 -
    // 1003 into 4294967293, hence the expected 0. The last line must still count across the wrap:
    // 2 steps from 0xfffffffe to 0 and 5 more make 7.
    EXPECT_EQ(covrad_inactivity(1000, 990), 10u);
    EXPECT_EQ(covrad_inactivity(1000, 1000), 0u);
    EXPECT_EQ(covrad_inactivity(1000, 1003), 0u);
    EXPECT_EQ(covrad_inactivity(5, 0xfffffffe), 7u); // across the wrap
}

// The LMAC record of a new radio node follows the radio's PHY sets.
TEST(CovradNode, LmacAdaptedToThePhySets)
{
    constexpr uint32_t HR = 1u << 12, OFDM = 1u << 13, ERP = 1u << 14, HT = 1u << 15,
                       VHT = 1u << 16;
    auto bit = [](unsigned mode) { return (uint8_t)(1u << mode); };
    const uint8_t dsss = bit(COVRA_PHYMODE_DSSS), ofdm = bit(COVRA_PHYMODE_OFDM),
                  hr = bit(COVRA_PHYMODE_HR), erp = bit(COVRA_PHYMODE_ERP),
                  ht = bit(COVRA_PHYMODE_HT), vht = bit(COVRA_PHYMODE_VHT);
    // Comparing rows shows the rule for the required bits. With ht and vht alone HT is required,
    // with vht alone VHT is, and adding erp to ht and vht at 5 GHz removes the requirement. ERP
    // stays set in all the 5 GHz rows, also where erp is not enabled, while HR is cleared there.
    struct Case {
        const char *name;
        uint8_t enabled, required;
        unsigned band;
        uint32_t phys;    // PHY bits left
        uint16_t bss;     // required bits
        bool dsss_rates;  // 1 and 2 Mb/s left
        bool ofdm_basic;  // 6 Mb/s basic
    } cases[] = {
        {"ht+vht only: HT required", ht | vht, 0, COVRA_BAND_5GHZ, ERP | HT | VHT, DOT11_BSS_HT_REQUIRED,
         false, false},
        {"vht only: VHT required", vht, 0, COVRA_BAND_5GHZ, ERP | VHT, DOT11_BSS_VHT_REQUIRED, false,
         false},
        {"2.4 GHz without erp: no OFDM, no ERP", dsss | hr | ht, 0, COVRA_BAND_2GHZ, HR | HT, 0,
         true, false},
        {"2.4 GHz erp required", dsss | hr | erp | ht, erp, COVRA_BAND_2GHZ, HR | OFDM | ERP | HT,
         0, true, true},
        {"5 GHz ofdm off", ht | vht | erp, 0, COVRA_BAND_5GHZ, ERP | HT | VHT, 0, false, false},
        {"5 GHz ofdm required", ofdm | ht, ofdm | ht, COVRA_BAND_5GHZ, OFDM | ERP | HT,
         DOT11_BSS_HT_REQUIRED, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct dot11_lmac_mib lmac = {};
        // Rates are in units of 500 kb/s: 2 is 1 Mb/s and 12 is 6 Mb/s. None has the basic flag
        // 0x80 yet, so a basic rate found afterwards was marked by covrad_adapt_lmac.
        const uint8_t rates[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
        memcpy(lmac.dot11OperationalRateSet, rates, sizeof(rates));
        lmac.rateCount = sizeof(rates);
        // All five PHY bits start set, so the rows test what is cleared.
        lmac.macOptions = HR | OFDM | ERP | HT | VHT;
        covrad_adapt_lmac(&lmac, c.enabled, c.required, c.band);
        EXPECT_EQ(lmac.macOptions & (HR | OFDM | ERP | HT | VHT), c.phys);
        EXPECT_EQ(lmac.bssOptions & (DOT11_BSS_HT_REQUIRED | DOT11_BSS_VHT_REQUIRED), c.bss);
        bool has_dsss = false, basic6 = false;
        for (unsigned i = 0; i < lmac.rateCount; i++) {
            // The flag is masked off here, because 1 Mb/s counts as present whether basic or not.
            // The next line wants the flag as well: 12 | 0x80.
            has_dsss |= (lmac.dot11OperationalRateSet[i] & 0x7f) == 2;
            basic6 |= lmac.dot11OperationalRateSet[i] == (12 | 0x80);
        }
        EXPECT_EQ(has_dsss, c.dsss_rates);
        EXPECT_EQ(basic6, c.ofdm_basic);
    }
}

// The radio's binding cache: installations with a well-formed template
// (an empty one included) are counted and exported whole; a template whose
// elements do not parse is refused and leaves the cache as it was.
TEST(CovradRadioBindings, AddCountExportRemove)
{
    LogCapture capture(LOG_DEBUG1);
    Radio r;
    // The test owns this cache and frees it on the last line, before Radio releases the struct
    // that points to it.
    r.radio->cache = covrad_cache_create(1u << 20);
    ASSERT_NE(r.radio->cache, nullptr);
    // Builds a binding keyed by SSID. The case names serve as SSIDs, so they must differ from each
    // other and stay within 32 bytes.
    auto binding = [](const char *ssid) {
        struct covraBinding b = {};
        b.covraIndexTable.covraIndexType = COVRA_INDEX_SSID;
        b.covraIndexTable.covraSSIDIndex.covraSSIDLength = (uint8_t)strlen(ssid);
        memcpy(b.covraIndexTable.covraSSIDIndex.covraSSIDValue, ssid, strlen(ssid));
        b.covraVisibility = COVRA_VISIBILITY_BROADCAST;
        b.covraBindingLifetime = 60;
        return b;
    };
    // Elements are an ID byte, a length byte and that many bytes of content. {0, 3, ...} has its
    // three; {0, 9, ...} announces nine and has three; a trailing 221 has no length byte.
    struct Case {
        const char *name;
        std::vector<uint8_t> ies;
        int rc;
    } cases[] = {
        {"ssid element", {0, 3, 'l', 'a', 'b'}, 0},
        {"empty template", {}, 0},
        {"element runs past the end", {0, 9, 'l', 'a', 'b'}, -1},
        {"lone id byte", {0, 3, 'l', 'a', 'b', 221}, -1},
    };
    uint32_t count = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct covraBinding b = binding(c.name);
        struct covrad_ess_template t = {};
        t.service_id[0] = 1;
        std::copy(c.ies.begin(), c.ies.end(), t.octets);
        t.length = (uint32_t)c.ies.size();
        // Cleared so that EINVAL, checked below, must come from this call.
        errno = 0;
        EXPECT_EQ(covrad_radio_add_binding(r.radio, &b, &t), c.rc);
        if (c.rc == 0) {
            count++;
        } else {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_TRUE(capture.has("1 Malformed ESS template in binding"));
        }
        // Checked after refused rows too: the number must not have moved. Two of the four rows are
        // accepted.
        EXPECT_EQ(covrad_radio_count_bindings(r.radio), count);
    }
    std::vector<struct covraBinding> out(count);
    EXPECT_EQ(covrad_radio_export_bindings(r.radio, out.data(), count), count);
    for (const auto &b : out)
        EXPECT_EQ(b.covraServiceId[0], 1);
    // An export that does not fit writes nothing.
    EXPECT_EQ(covrad_radio_export_bindings(r.radio, out.data(), count - 1), 0u);

    // Built anew and without a template: the index table alone has to find the stored binding.
    struct covraBinding first = binding("ssid element");
    covrad_radio_remove_binding(r.radio, &first.covraIndexTable);
    EXPECT_EQ(covrad_radio_count_bindings(r.radio), count - 1);
    covrad_radio_clear_bindings(r.radio);
    EXPECT_EQ(covrad_radio_count_bindings(r.radio), 0u);
    covrad_cache_free(r.radio->cache);
}

// Broadcast counters of a VIF: the growth of each port since the stored
// reading, less the encapsulation per packet, goes to the VIF and the radio;
// a reading that went backwards adds nothing, and bytes never go negative.
TEST(CovradRadioCounters, VifDeltas)
{
    Radio r;
    struct covrad_vif *vif = &r.radio->vifs[0];
    struct dot11_lmac_mib lmac = {};
    // Group overhead per packet for this LMAC record. Taking it from the library keeps the
    // expected byte counts below independent of its value.
    const uint64_t g = dot11_lmac_group_overhead(&lmac);
    struct vtrd_port v4 = {}, v6 = {}, svc = {};
    // Each port's octets are built as packets times overhead plus payload: 10 packets of 100 for
    // v4, 2 of 50 for v6, and one of 30 for svc, whose overhead is g alone.
    v4.vtrInputPackets = 10;
    v4.vtrInputOctets = 10 * (g + 42 + 100);
    v4.vtrOutputPackets = 99; // not broadcast traffic to the clients
    v6.vtrInputPackets = 2;
    v6.vtrInputOctets = 2 * (g + 62 + 50);
    svc.vtrInputPackets = 1;
    svc.vtrInputOctets = g + 30;
    // VIF and radio must agree after each step, since one VIF is all that counts here.
    auto check = [&](uint32_t packets, uint64_t bytes) {
        EXPECT_EQ(vif->mib.covraDownloadPackets, packets);
        EXPECT_EQ(vif->mib.covraDownloadBytes, bytes);
        EXPECT_EQ(r.radio->mib.covraDownloadPackets, packets);
        EXPECT_EQ(r.radio->mib.covraDownloadBytes, bytes);
    };
    covrad_radio_update_vif_counters(r.radio, vif, &v4, &v6, &svc, &lmac);
    // 10 + 2 + 1 packets and 1000 + 100 + 30 bytes. The 99 output packets of v4 must not show.
    check(13, 1000 + 100 + 30);
    // The same readings again: no growth, so nothing is added.
    covrad_radio_update_vif_counters(r.radio, vif, &v4, &v6, &svc, &lmac);
    check(13, 1130);

    // The count falls from 10 to 5, as after a restart of the port. Nothing is added, but 5
    // becomes the stored reading: the next one, 6, adds one packet and 100 bytes instead of
    // waiting to pass 10. Null ports are left out.
    struct vtrd_port back = v4;
    back.vtrInputPackets = 5;
    back.vtrInputOctets = 5 * (g + 42 + 100);
    covrad_radio_update_vif_counters(r.radio, vif, &back, nullptr, nullptr, &lmac);
    check(13, 1130);
    back.vtrInputPackets++;
    back.vtrInputOctets += g + 42 + 100;
    covrad_radio_update_vif_counters(r.radio, vif, &back, nullptr, nullptr, &lmac);
    check(14, 1230);

    // Two more packets but only 5 more octets, less than their overhead. The packets count, 14 +
    // 2, and the bytes stay at 1230.
    svc.vtrInputPackets += 2;
    svc.vtrInputOctets += 5;
    covrad_radio_update_vif_counters(r.radio, vif, nullptr, nullptr, &svc, &lmac);
    check(16, 1230);
}

} // namespace
