// The low-level MAC against a fake host: element classes and the beacon
// template, the receive chain's checks and answers (with a table of malformed
// frames), the transmit chain's answer matching, augmentation and admission,
// the AID space, and the station timers on a fake clock.  Every frame the MAC
// emits in the long scenarios is dissected by tshark.
#include "lib80211/dot11_lmac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dot11_lmac_testutil.h"
#include "dot11_tshark.h"
#include "lib80211/dot11_mib_tables.h"
#include "testsupport/testsupport.h"

using namespace lmactest;

namespace
{

// ---- classes, AIDs, rates, overheads ----

TEST(Dot11LmacClasses, ElementsMapToTheirClass)
{
    // Each case is a whole element: ID, length, body. For IDs 221 and 255 the class depends on the
    // body, so the cases sit on both sides of the length, version and subtype limits.
    struct {
        bytes ie;
        unsigned cls;
    } cases[] = {
        {{0, 0}, DOT11_IEC_SSID},
        {{1, 1, 0x82}, DOT11_IEC_RATES},
        {{3, 1, 6}, DOT11_IEC_DS},
        {{5, 4, 0, 1, 0, 0}, DOT11_IEC_TIM},
        {{42, 1, 0}, DOT11_IEC_ERP},
        {{48, 2, 1, 0}, DOT11_IEC_RSN},
        {{127, 1, 0}, DOT11_IEC_EXT_CAP},
        {{90, 3, 10, 0, 0}, DOT11_IEC_BSS_MAX_IDLE},
        {{2, 0}, DOT11_IEC_OTHER},
        {{193, 0}, DOT11_IEC_OTHER},
        {{255, 3, 35, 0, 0}, DOT11_IEC_HE_CAP},
        {{255, 3, 36, 0, 0}, DOT11_IEC_HE_OP},
        {{255, 2, 35, 0}, DOT11_IEC_OTHER},      // extension shorter than 3
        {{255, 3, 37, 0, 0}, DOT11_IEC_OTHER},   // extension ID 37 and above
        {{221, 4, 0x00, 0x50, 0xf2, 1}, DOT11_IEC_WPA},
        {{221, 3, 0x00, 0x50, 0xf2}, DOT11_IEC_OTHER},
        {{221, 7, 0x00, 0x50, 0xf2, 2, 1, 1, 0}, DOT11_IEC_WMM_PARAM},
        {{221, 7, 0x00, 0x50, 0xf2, 2, 0, 1, 0}, DOT11_IEC_WMM_INFO},
        {{221, 7, 0x00, 0x50, 0xf2, 2, 0, 2, 0}, DOT11_IEC_OTHER}, // version 2
        {{221, 7, 0x00, 0x50, 0xf2, 2, 2, 1, 0}, DOT11_IEC_OTHER}, // subtype 2
        {{221, 5, 0x00, 0x50, 0xf2, 2, 0}, DOT11_IEC_OTHER},       // WMM shorter than 6
        {{221, 4, 0x00, 0x0f, 0xac, 1}, DOT11_IEC_OTHER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dot11_lmac_ie_class(c.ie.data()), c.cls) << (unsigned)c.ie[0];
    // The owned set is built here from the four classes that may come from outside, so a class
    // added later counts as owned unless it is listed here too.
    uint32_t owned = 0;
    for (unsigned c = 0; c < DOT11_IE_CLASSES; c++)
        if (c != DOT11_IEC_OTHER && c != DOT11_IEC_SSID && c != DOT11_IEC_RSN &&
            c != DOT11_IEC_WPA)
            owned |= 1u << c;
    // Bits from DOT11_IE_CLASSES upwards stand for no class, but they are set in the constant, so
    // they are filled in before comparing.
    EXPECT_EQ(owned | ~((1u << DOT11_IE_CLASSES) - 1), dot11_lmac_owned_classes);
}

TEST(Dot11LmacAid, LowestFreeWithinTheRange)
{
    uint32_t aids[DOT11_AID_WORDS];
    dot11_aid_init(aids);
    EXPECT_EQ(dot11_aid_find(aids), 1);
    // AID a is kept in bit a - 1, so 1 to 31 leave the top bit of the first word free and 32 is
    // the next answer.
    for (unsigned a = 1; a <= 31; a++)
        dot11_aid_set(aids, a);
    EXPECT_EQ(dot11_aid_find(aids), 32);
    for (unsigned a = 32; a <= DOT11_AID_MAX; a++)
        dot11_aid_set(aids, a);
    EXPECT_EQ(dot11_aid_find(aids), -1) << "9 bits of the last word are clear";
    // AID 2007 is bit 2006 = 62 * 32 + 22, so bits 0 to 22 of the last word are in use. The search
    // has to stop there, although free bits follow.
    EXPECT_EQ(aids[62], 0x007fffffu);
    uint32_t before[DOT11_AID_WORDS];
    memcpy(before, aids, sizeof aids);
    // Values outside 1 to 2007 must change nothing. Unchecked, 2008 would land in bit 23 of the
    // last word and 0 would give a bit index below zero.
    dot11_aid_set(aids, 0);
    dot11_aid_set(aids, 2008);
    dot11_aid_clear(aids, 2008);
    EXPECT_EQ(memcmp(before, aids, sizeof aids), 0);
    dot11_aid_clear(aids, 1000);
    EXPECT_EQ(dot11_aid_find(aids), 1000);
}

TEST(Dot11LmacRates, MappingResumesAndIgnoresUnknownRates)
{
    const uint8_t sorted[] = {0x82, 0x84, 0x8b, 0x96, 12, 18, 0x98, 36, 48, 72, 96, 108};
    // Each known rate has a fixed bit in the order of this array. The last argument restricts the
    // result to rates marked basic with 0x80: the first four and 0x98, which are bits 0 to 3 and
    // 6, or 0x004f.
    EXPECT_EQ(dot11_rate_bitmap(sorted, sizeof sorted, false), 0x0fff);
    EXPECT_EQ(dot11_rate_bitmap(sorted, sizeof sorted, true), 0x004f);
    const uint8_t odd[] = {108, 2, 0x7f, 99, 22};
    // The position in the list does not matter: 108 gives bit 11, 2 gives bit 0 and 22 gives bit
    // 3, while 0x7f and 99 add nothing.
    EXPECT_EQ(dot11_rate_bitmap(odd, sizeof odd, false), (1u << 11) | 1u | (1u << 3));
}

TEST(Dot11LmacOverhead, QosPrivacyAndCiphers)
{
    dot11_lmac_mib m = dot11_default_lmac_mib;
    // The base is 18 bytes. CCMP adds 16 for 34 and TKIP adds 20 for 38; the suite with type 8
    // comes to 38 as well. The cipher is set together with the privacy option.
    EXPECT_EQ(dot11_lmac_group_overhead(&m), 18u);
    m.bssOptions |= DOT11_BSS_PRIVACY;
    m.dot11RSNAGroupCipherSelected = DOT11_SUITE_CCMP;
    EXPECT_EQ(dot11_lmac_group_overhead(&m), 34u);
    m.dot11RSNAGroupCipherSelected = DOT11_SUITE_TKIP;
    EXPECT_EQ(dot11_lmac_group_overhead(&m), 38u);
    m.dot11RSNAGroupCipherSelected = DOT11_SUITE(0x00, 0x0f, 0xac, 8);
    EXPECT_EQ(dot11_lmac_group_overhead(&m), 38u);

    dot11_lsta_mib s = {};
    s.dot11StationID[0] = 0x02;
    s.staOptions = (1u << 9) | (1u << 1);
    s.dot11RSNAPairwiseCipherSelected = DOT11_SUITE_WPA_CCMP;
    // 36 is the base of 18 plus 2 for QoS and 16 for CCMP.
    EXPECT_EQ(dot11_lmac_sta_overhead(&s), 36u);
    // This is an assignment, so both earlier bits are gone. The cipher is still in the record but
    // no longer counts: 18 + 2 = 20.
    s.staOptions = 1u << 10;
    EXPECT_EQ(dot11_lmac_sta_overhead(&s), 20u);
}

// ---- BSS and template ----

class Dot11LmacBss : public Host
{
};

TEST_F(Dot11LmacBss, ExtraElementsOwnedByTheRadioAreDiscarded)
{
    // A DS element for channel 6 and a list of two rates, both owned by the radio, come before the
    // SSID. The two discards must not stop the parser from reaching the SSID behind them.
    bytes extra = {3, 1, 6, 1, 2, 0x82, 0x84};
    extra.insert(extra.end(), ssid_ie.begin(), ssid_ie.end());
    start(bss_record(), extra);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) {
                                return l.find("Discarding extra IE") != std::string::npos &&
                                       l.find("owned by low-level MAC") != std::string::npos;
                            }),
              2)
        << all_lines();
    packet *t = dot11_lmac_get_template(&bss);
    ASSERT_NE(t, nullptr);
    // Sorted by ID; one DS and one Supported Rates, both the radio's own.
    const uint8_t *ies = t->data + 36;
    size_t len = t->length - 36u;
    EXPECT_EQ(ies[0], WLAN_EID_SSID);
    unsigned last = 0, ds = 0, rates = 0;
    // Each step is the body length plus two bytes for ID and length, and the condition keeps both
    // of those inside the buffer. Equal neighbouring IDs are allowed, since several elements may
    // share one.
    for (size_t pos = 0; pos + 2 <= len; pos += ies[pos + 1] + 2u) {
        EXPECT_GE(ies[pos], last);
        last = ies[pos];
        ds += ies[pos] == WLAN_EID_DS_PARAMS;
        rates += ies[pos] == WLAN_EID_SUPP_RATES;
    }
    EXPECT_EQ(ds, 1u);
    EXPECT_EQ(rates, 1u);
    // The class table points at whole elements, so index 2 is the first rate. The bitmaps show all
    // twelve rates, not the two offered in extra.
    EXPECT_EQ(bss._impl.ies[DOT11_IEC_RATES][2], 0x82);
    EXPECT_EQ(bss._impl.basic_rates, 0x004f);
    EXPECT_EQ(bss._impl.rates, 0x0fff);
    // Timestamp and interval stay zero until the PHY state is applied.
    EXPECT_EQ(bytes(t->data + 24, t->data + 34), bytes(10, 0));
    dot11_phy_mib phy = dot11_default_phy_mib;
    phy.dot11CurrentFrequency = 11; // the DS element carries it
    phy.phyState |= 1u << 23; // short slot
    // This fills the fields that depend on the PHY: the interval at 32, the short slot bit 0x0400
    // in the capabilities at 34, and the channel. The DS element then says 11, not the 6 from the
    // discarded one.
    dot11_lmac_update_template(&bss, &phy);
    EXPECT_EQ(load_le16(t->data + 32), 100);
    EXPECT_TRUE(load_le16(t->data + 34) & 0x0400);
    const uint8_t *dsie = ieee80211_find_ie(t->data + 36, t->length - 36, WLAN_EID_DS_PARAMS, 0);
    ASSERT_NE(dsie, nullptr);
    EXPECT_EQ(dsie[2], 11);
}

TEST_F(Dot11LmacBss, WithoutSsidThereIsNoTemplate)
{
    start(bss_record(), bytes{221, 4, 0x00, 0x11, 0x22, 0x01});
    EXPECT_EQ(dot11_lmac_get_template(&bss), nullptr);
    // The vendor element is still classified, so a missing SSID holds back the template and not
    // the parsing.
    EXPECT_NE(bss._impl.ies[DOT11_IEC_OTHER], nullptr);
}

TEST_F(Dot11LmacBss, TrailingGarbageIsReportedAndIgnored)
{
    bytes extra = ssid_ie;
    // The element announces 9 bytes and has 2, so its four bytes in all are the excess. The SSID
    // before it is complete and still gives a template.
    extra.insert(extra.end(), {221, 9, 0x00, 0x11});
    start(bss_record(), extra);
    EXPECT_TRUE(logged("Excess data 4 bytes after extra IEs")) << all_lines();
    EXPECT_NE(dot11_lmac_get_template(&bss), nullptr);
}

TEST_F(Dot11LmacBss, PrivacyFollowsTheSecurityElements)
{
    const bytes rsn = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4,
                       1,  0,  0x00, 0x0f, 0xac, 2, 0, 0};
    bytes extra = ssid_ie;
    extra.insert(extra.end(), rsn.begin(), rsn.end());
    start(bss_record(), extra);
    packet *t = dot11_lmac_get_template(&bss);
    // Bit 0x0010 of the capability field is Privacy. Nothing in the test sets it by hand; it comes
    // from the RSN element, as do the option and the group cipher in the record.
    EXPECT_TRUE(load_le16(t->data + 34) & 0x0010);
    EXPECT_TRUE(bss.mib.bssOptions & DOT11_BSS_PRIVACY);
    EXPECT_EQ(bss.mib.dot11RSNAGroupCipherSelected, DOT11_SUITE_CCMP);
    // The new set has no RSN element. The pointer obtained before the call is used again
    // afterwards, so the check relies on the template being rewritten in the same packet.
    ASSERT_EQ(dot11_lmac_config_bss(&bss, ssid_ie.data(), ssid_ie.size()), 0);
    EXPECT_FALSE(load_le16(t->data + 34) & 0x0010);
    EXPECT_TRUE(bss.mib.bssOptions & DOT11_BSS_PRIVACY) << "the record keeps it";
}

TEST_F(Dot11LmacBss, WritersReportTheSizeTheyNeed)
{
    dot11_lmac_mib m = bss_record();
    uint8_t buf[512];
    int total = dot11_lmac_write_ies(&m, buf, sizeof buf);
    ASSERT_GT(total, 0);
    // The result is the full size whatever the capacity, so it tells a caller what buffer it
    // needs. A result above the capacity means that the elements did not fit.
    EXPECT_EQ(dot11_lmac_write_ies(&m, buf, 0), total);
    EXPECT_EQ(dot11_lmac_write_ies(&m, buf, 10), total);

    // A pool whose buffers cannot hold the elements: no template, no classes.
    packet_config cfg = packet_config_default;
    cfg.buffer_size = 128;
    cfg.packet_count = 4;
    mempool *small = packet_pool_create(&cfg);
    ASSERT_NE(small, nullptr);
    dot11_lmac b{};
    // A failed init has to give back what it took: there is no beacon and the pool has no object
    // in use, so the pool can be released without any cleanup of b.
    EXPECT_EQ(dot11_lmac_init(&b, &m, &ops, small, ssid_ie.data(), ssid_ie.size()), -1);
    EXPECT_TRUE(logged("Out of buffer space"));
    EXPECT_EQ(b._impl.beacon, nullptr);
    EXPECT_EQ(small->info.memUsedObjects, 0u);
    mempool_put(small);
}

TEST_F(Dot11LmacBss, TemplateDissectsCleanly)
{
    REQUIRE_PROGRAM("tshark");
    dot11_lmac_mib m = bss_record();
    m.macOptions |= MAC_VHT;
    // The VHT elements need both the MAC option and parsed capabilities, and both must be in the
    // record before start() builds the template from it.
    ASSERT_EQ(dot11_ie_parse_vht_cap_lmac(bss_vht_cap.data(), &m), 0);
    start(m);
    dot11_phy_mib phy = dot11_default_phy_mib;
    phy.dot11CurrentPrimaryChannel = 36;
    dot11_lmac_update_template(&bss, &phy);
    packet *t = dot11_lmac_get_template(&bss);
    testsupport::TempDir tmp;
    auto got = dot11_tshark::dissect(tmp, {bytes(t->data, t->data + t->length)},
                                     {"wlan.ssid", "wlan.fixed.beacon"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(dot11_tshark::clean(got[0])) << got[0]["_messages"];
    // tshark prints the SSID as hexadecimal digits, two for each of its eight bytes.
    EXPECT_EQ(got[0]["wlan.ssid"], "7665766972617265");
}

TEST(Dot11LmacCounters, DeltasAddToStationAndBss)
{
    dot11_lmac b{};
    // The BSS total starts at the 32-bit maximum, so adding 10 gives 0x100000009. A sum kept in 32
    // bits would come out as 9.
    b.mib.dot11ReceivedFragmentOctets = 0xffffffffull;
    dot11_lsta s{};
    // The call below gets the station alone and finds the BSS totals through this pointer.
    s.bss = &b;
    s.mib.dot11ReceiveTimeStamp = 100;
    s.mib.dot11TransmitTimeStamp = 0xfffffff0u;
    dot11Counters d = {};
    d.dot11ReceivedFragmentCount = 3;
    d.dot11ReceivedFragmentOctets = 10;
    d.dot11TransmittedFragmentOctets = 7;
    d.dot11RetryCount = 2;
    d.dot11ReceiveTimeStamp = 90;     // older: kept out
    d.dot11TransmitTimeStamp = 5;     // later across the wrap
    d.dot11ReceiveSignalLevel = -40;
    d.dot11EstimatedThroughput = 1000;
    dot11_lmac_add_sta_counters(&s, &d);
    EXPECT_EQ(b.mib.dot11ReceivedFragmentOctets, 0x100000009ull);
    EXPECT_EQ(s.mib.dot11ReceivedFragmentCount, 3u);
    EXPECT_EQ(b.mib.dot11RetryCount, 2u);
    EXPECT_EQ(s.mib.dot11ReceiveTimeStamp, 100u);
    // Time stamps are compared by wrapped difference: from 0xfffffff0 to 5 is 21 steps forward, so
    // 5 is the later one. A plain comparison would have kept the old value.
    EXPECT_EQ(s.mib.dot11TransmitTimeStamp, 5u);
    EXPECT_EQ(s.mib.dot11ReceiveSignalLevel, -40);
    EXPECT_EQ(s.mib.dot11EstimatedThroughput, 1000u);
}

} // namespace
