// Station and radio capabilities: HT and VHT Capabilities into and out of the
// station and BSS records, rates, QoS Info, BSS Max Idle Period and the
// Capability Information field; tshark reads random HT and VHT elements.
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dot11_tshark.h"
#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Replaces the width-bit field at shift and keeps the other bits of word. The mask is built in 64
// bits so that one template serves 16-bit and 32-bit words, and a v too wide for the field is cut
// off rather than spilling into its neighbours. With shift 28, width 2 and v 2, the mask is
// 0x30000000 and the field becomes 0x20000000.
template <typename T> void put(T &word, unsigned shift, unsigned width, unsigned v)
{
    uint64_t mask = ((1ull << width) - 1) << shift;
    word = (T)((word & ~mask) | (((uint64_t)v << shift) & mask));
}

// Reads back what put() stores: the field moved down to bit 0. With width 3 at shift 27 it returns
// bits 27 to 29 as one number, which lets a test compare a flag and the two-bit value above it
// together.
template <typename T> unsigned bit(T word, unsigned shift, unsigned width = 1)
{
    return (unsigned)(((uint64_t)word >> shift) & ((1ull << width) - 1));
}

// The station and BSS records keep the same HT and VHT flags at different positions, so a STA_
// mask only fits staOptions and a MAC_ mask only fits macOptions.
constexpr uint32_t STA_HT = 1u << 7, STA_VHT = 1u << 8, STA_QOS = 1u << 9, STA_WMM = 1u << 10;
constexpr uint32_t MAC_HT = 1u << 15, MAC_VHT = 1u << 16;

// Builds an otherwise zero HT Capabilities element. The offsets in set count from the element ID,
// so the capability information is at 2 and 3, the A-MPDU parameters at 4, the MCS set at 5 to 20
// and the extended capabilities at 21 and 22. Offsets must stay below 28, as they are not checked.
bytes ht_element(std::initializer_list<std::pair<size_t, uint8_t>> set = {})
{
    bytes e(28, 0);
    e[0] = WLAN_EID_HT_CAP;
    e[1] = 26;
    for (auto [at, v] : set)
        e[at] = v;
    return e;
}

// Runs a writer on a record and returns exactly the bytes it reports. A result of zero or less
// becomes an empty vector, which is how a test sees that no element was written.
template <class R> bytes write(int (*writer)(const R *, uint8_t *, size_t), const R &r)
{
    uint8_t buf[64];
    int n = writer(&r, buf, sizeof buf);
    EXPECT_LE(n, (int)sizeof buf);
    return n > 0 ? bytes(buf, buf + n) : bytes();
}

// Rates accumulate over successive elements in one record, so the order of the parse calls decides
// which rates take the 12 slots.
TEST(Dot11IeStaRates, TwelveRatesAtMostAndTheSelectors)
{
    dot11_lsta_mib s = {};
    // The top bit of a rate byte marks it as basic. 0xff and 0xfe are 127 and 126 with that bit
    // set: membership selectors that set option bits instead of taking a rate slot, so eight bytes
    // give a count of 6.
    bytes supp = {1, 8, 0x82, 0x84, 0x8b, 0x96, 12, 18, 0xff, 0xfe};
    bytes ext = {50, 5, 24, 36, 48, 72, 96};
    // 6 rates and the two selectors, then 5 more: 11 rates.
    ASSERT_EQ(dot11_ie_parse_rates_lsta(supp.data(), &s), 0);
    EXPECT_EQ(s.rateCount, 6);
    EXPECT_EQ(s.staOptions, 0x3cu); // HT and VHT required, HR, OFDM
    ASSERT_EQ(dot11_ie_parse_rates_lsta(ext.data(), &s), 0);
    EXPECT_EQ(s.rateCount, 11);

    // 8 + 5: the first 12 are stored, the 13th fails the association.
    dot11_lsta_mib t = {};
    bytes eight = {1, 8, 0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36};
    ASSERT_EQ(dot11_ie_parse_rates_lsta(eight.data(), &t), 0);
    EXPECT_EQ(dot11_ie_parse_rates_lsta(ext.data(), &t), -1);
    // A result of -1 does not mean an untouched record here: the rates that fitted are kept, and
    // the count stops at 12.
    EXPECT_EQ(t.rateCount, 12);
    // Rates are appended as they come, without removing duplicates, so 24 and 36 appear twice. 48
    // and 72 take the last two slots and 96 is the rate left over.
    EXPECT_EQ(bytes(t.dot11OperationalRateSet, t.dot11OperationalRateSet + 12),
              (bytes{0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36, 24, 36, 48, 72}));
    EXPECT_EQ(t._reserved92, 0u) << "nothing past the rate set";
    // A count that is already full stays full, whatever more a station sends.
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(dot11_ie_parse_rates_lsta(eight.data(), &t), -1);
    EXPECT_EQ(t.rateCount, 12);

    // 0x8c and 0x98 are the OFDM rates 12 and 24 with the basic bit set, so bit 5 must come up
    // alone, without the HR bit that the first record also had.
    bytes only_ofdm = {1, 2, 0x8c, 0x98};
    dot11_lsta_mib u = {};
    ASSERT_EQ(dot11_ie_parse_rates_lsta(only_ofdm.data(), &u), 0);
    EXPECT_EQ(u.staOptions, 1u << 5);
    // A well-formed element with another ID must be refused by its ID, since its length is
    // plausible for a rate list.
    bytes not_rates = {3, 1, 6};
    EXPECT_EQ(dot11_ie_parse_rates_lsta(not_rates.data(), &u), -1);
}

TEST(Dot11IeStaHt, ParserRules)
{
    // Lengths other than 26 are refused.
    for (uint8_t len : {25, 27}) {
        bytes e = ht_element();
        e[1] = len;
        // The buffer is resized to match the altered length byte, so the refusal is tested on an
        // element that is complete for the length it claims.
        e.resize(len + 2);
        dot11_lsta_mib s = {};
        EXPECT_EQ(dot11_ie_parse_ht_cap_lsta(e.data(), &s), -1);
        EXPECT_EQ(s.staOptions, 0u);
    }
    // Rx STBC 2 raises a stream count of 1 to 2 and leaves 3 alone.
    for (auto [before, after] : {std::pair{1u, 2u}, std::pair{3u, 3u}, std::pair{0u, 2u}}) {
        dot11_lsta_mib s = {};
        // The receive stream count sits in bits 13 to 15 of the station word but in bits 0 to 2 of
        // the radio word. Both start from the same count so that one element can be checked
        // against both parsers.
        put(s.htVhtOptions, 13, 3, before);
        dot11_lmac_mib l = dot11_default_lmac_mib;
        put(l.htVhtOptions, 0, 3, before);
        // Rx STBC is bits 8 and 9 of the little-endian capability information, hence the low two
        // bits of the byte at offset 3.
        bytes e = ht_element({{3, 0x02}}); // Rx STBC 2
        ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(e.data(), &s), 0);
        ASSERT_EQ(dot11_ie_parse_ht_cap_lmac(e.data(), &l), 0);
        EXPECT_EQ(bit(s.htVhtOptions, 13, 3), after);
        EXPECT_EQ(bit(l.htVhtOptions, 0, 3), after);
        // Bit 12 records that the HT element announced Rx STBC. It is needed apart from the count,
        // because the count may already have been higher.
        EXPECT_EQ(bit(s.htVhtOptions, 12), 1u);
        EXPECT_TRUE(s.staOptions & STA_HT);
        EXPECT_TRUE(l.macOptions & MAC_HT);
    }
    // SM Power Save: static 0, dynamic 1, disabled 3 -> 1, 2, 0.
    for (auto [field, mode] :
         {std::pair{0u, 1u}, std::pair{1u, 2u}, std::pair{3u, 0u}, std::pair{2u, 3u}}) {
        dot11_lsta_mib s = {};
        // SM Power Save is bits 2 and 3 of the first capability byte. The record stores (field +
        // 1) & 3, so disabled, sent as 3, becomes 0 and matches a zeroed record, while the
        // reserved value 2 becomes 3.
        bytes e = ht_element({{2, (uint8_t)(field << 2)}});
        ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(e.data(), &s), 0);
        EXPECT_EQ(bit(s.staOptions, 19, 2), mode) << field;
    }
    // PCO clear: PCO and the transition time stay as they were.
    dot11_lsta_mib s = {};
    // PCO is bit 27 and the transition time bits 28 and 29. Both are preset so that the next parse
    // has something to preserve.
    put(s.staOptions, 27, 1, 1);
    put(s.staOptions, 28, 2, 2);
    bytes e = ht_element({{21, 0x04}}); // transition time bits without PCO
    ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(e.data(), &s), 0);
    // The three bits are read as one number: 1 for PCO plus the time shifted up by one, here 1 + 4
    // = 5. PCO is still set although the element has it clear.
    EXPECT_EQ(bit(s.staOptions, 27, 3), 1u | 2u << 1);
    // 0x03 has PCO set and a transition time of 1, so this time the stored value is replaced: 1 +
    // 2 = 3.
    e = ht_element({{21, 0x03}});
    ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(e.data(), &s), 0);
    EXPECT_EQ(bit(s.staOptions, 27, 3), 1u | 1u << 1);
}

// The element carries a bitmap while the record holds a list of MCS indexes in ascending order,
// padded with zeros. A zero is therefore MCS 0 only in the first entry, and padding anywhere else.
TEST(Dot11IeStaHt, McsListIsRewrittenWhole)
{
    dot11_lsta_mib s = {};
    bytes e = ht_element({{5, 0xff}, {6, 0xff}});
    ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(e.data(), &s), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(s.dot11HTOperationalMCSSet[i], i);
    EXPECT_EQ(s.dot11HTOperationalMCSSet[16], 0);

    // A reassociation with fewer MCS leaves none of the old ones behind.
    e = ht_element({{5, 0x81}, {14, 0x80}}); // MCS 0, 7 and 79
    // The same record is parsed again on purpose. Byte 14 is the tenth bitmap byte, so its top bit
    // is index 9 * 8 + 7 = 79. The parser lists it although the defined indexes end at 76.
    ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(e.data(), &s), 0);
    EXPECT_EQ(bytes(s.dot11HTOperationalMCSSet, s.dot11HTOperationalMCSSet + 4),
              (bytes{0, 7, 79, 0}));
    for (int i = 3; i < 76; i++)
        EXPECT_EQ(s.dot11HTOperationalMCSSet[i], 0) << i;

    // Every bit set: 76 entries, then the list is full.
    bytes all = ht_element();
    // Bytes 5 to 14 hold 80 bits, four more than the list has entries, so indexes 76 to 79 must be
    // dropped.
    for (int i = 5; i < 15; i++)
        all[i] = 0xff;
    ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(all.data(), &s), 0);
    EXPECT_EQ(s.dot11HTOperationalMCSSet[75], 75);
    // The reserved field shows a write that runs past the last list entry.
    EXPECT_EQ(s._reserved233, 0);
}

// Going from list to bitmap, index 3 gives bit 3 of byte 0 (0x08) and 76 gives bit 4 of byte 9
// (0x10). The larger values must be dropped, because 0xff / 8 would select byte 31, beyond the
// bitmap and the whole element. The zero padding must not be taken for MCS 0, or byte 0 would read
// 0x09.
TEST(Dot11IeStaHt, WriterSkipsMcsIndexesBeyond76)
{
    dot11_lsta_mib s = {};
    s.staOptions = STA_HT;
    const uint8_t mcs[] = {3, 76, 77, 0x7f, 0xff, 100};
    memcpy(s.dot11HTOperationalMCSSet, mcs, sizeof mcs);
    bytes e = write(dot11_ie_write_ht_cap_lsta, s);
    ASSERT_EQ(e.size(), 28u);
    EXPECT_EQ(bytes(e.begin() + 5, e.begin() + 15), (bytes{0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}));
    EXPECT_EQ(e[15], 0) << "highest data rate untouched";
}

TEST(Dot11IeStaQos, QosInfoAndItsNeighbours)
{
    dot11_lsta_mib s = {};
    // Beamformee NTx (15-18) and the measurement bits (19-22) share the
    // half-word that the QoS Info bits live in.
    s.vhtQosOptions = 0x807f8000u;
    bytes qos = {WLAN_EID_QOS_CAP, 1, 0xbd}; // VO, BK, BE, Q-Ack, Max SP 1, More Data Ack
    ASSERT_EQ(dot11_ie_parse_qos_cap_lsta(qos.data(), &s), 0);
    EXPECT_TRUE(s.staOptions & STA_QOS);
    EXPECT_EQ(s.vhtQosOptions & 0x807fffffu, 0x807f8000u);
    EXPECT_EQ(dot11_qos_info_from_lsta(&s), 0xbd);
    EXPECT_EQ(write(dot11_ie_write_qos_cap_lsta, s), qos);

    // Parsed into the record that already holds 0xbd, so the check for 0x62 also proves
    // replacement: merging the two values would give 0xff.
    bytes wmm = {221, 7, 0x00, 0x50, 0xf2, 2, 0, 1, 0x62};
    ASSERT_EQ(dot11_ie_parse_wmm_info_lsta(wmm.data(), &s), 0);
    EXPECT_TRUE(s.staOptions & STA_WMM);
    EXPECT_EQ(s.vhtQosOptions & 0x807fffffu, 0x807f8000u);
    EXPECT_EQ(dot11_qos_info_from_lsta(&s), 0x62);
    EXPECT_EQ(write(dot11_ie_write_wmm_info_lsta, s), wmm);

    struct {
        const char *what;
        bytes e;
    } refused[] = {
        {"WMM version 2", {221, 7, 0x00, 0x50, 0xf2, 2, 0, 2, 0}},
        {"WMM Parameter (subtype 1)", {221, 7, 0x00, 0x50, 0xf2, 2, 1, 1, 0}},
        {"WMM of length 8", {221, 8, 0x00, 0x50, 0xf2, 2, 0, 1, 0, 0}},
        {"WPA OUI type", {221, 7, 0x00, 0x50, 0xf2, 1, 0, 1, 0}},
        {"QoS Capability of length 2", {46, 2, 0, 0}},
    };
    for (const auto &t : refused) {
        SCOPED_TRACE(t.what);
        dot11_lsta_mib r = {};
        // The element ID picks the parser, 46 for QoS Capability and the WMM one for the rest, so
        // each bad element reaches the parser meant for its kind.
        EXPECT_EQ((t.e[0] == 46 ? dot11_ie_parse_qos_cap_lsta
                                : dot11_ie_parse_wmm_info_lsta)(t.e.data(), &r),
                  -1);
        // The OR is zero only if both words are, so a refused element may leave neither its option
        // flag nor QoS bits behind.
        EXPECT_EQ(r.staOptions | r.vhtQosOptions, 0u);
    }
}

TEST(Dot11IeStaMaxIdle, PeriodMustNotBeZero)
{
    dot11_lsta_mib s = {};
    // A nonzero preset makes it visible if a refused element still overwrites the period.
    s.dot11BssMaxIdlePeriod = 7;
    bytes zero = {90, 3, 0, 0, 0};
    EXPECT_EQ(dot11_ie_parse_bss_max_idle_lsta(zero.data(), &s), -1);
    bytes long_one = {90, 4, 1, 0, 0, 0};
    EXPECT_EQ(dot11_ie_parse_bss_max_idle_lsta(long_one.data(), &s), -1);
    EXPECT_EQ(s.dot11BssMaxIdlePeriod, 7);
    // The period is little-endian: 0x2c + 0x01 * 256 = 300. The last byte holds the idle options,
    // which are zero here so that the written element can equal the parsed one.
    bytes e = {90, 3, 0x2c, 0x01, 0};
    ASSERT_EQ(dot11_ie_parse_bss_max_idle_lsta(e.data(), &s), 0);
    EXPECT_EQ(s.dot11BssMaxIdlePeriod, 300);
    EXPECT_EQ(write(dot11_ie_write_bss_max_idle_lsta, s), e);
    // Zero stands for no period in the record, so the writer emits nothing, in line with the
    // parser refusing a zero period.
    s.dot11BssMaxIdlePeriod = 0;
    EXPECT_EQ(write(dot11_ie_write_bss_max_idle_lsta, s), bytes());
}

TEST(Dot11IeStaCapability, InformationFieldBothWays)
{
    dot11_lsta_mib s = {};
    // Bits outside the field are preset in both words, since the conversion must clear and set
    // only its own bits.
    s.staOptions = 0x8000000fu; // bits the field does not carry
    s.vhtQosOptions = 0x00800000u;
    dot11_capab_to_lsta_mib(0xffff, &s);
    EXPECT_EQ(s.staOptions, 0x80077a0fu); // 9, 11-14, 16-18 set
    // Spectrum management and radio measurement go to the other word, where these two capability
    // bits fill the four measurement bits 19 to 22.
    EXPECT_EQ(s.vhtQosOptions, 0x00f80000u);
    EXPECT_EQ(dot11_capab_from_lsta_mib(&s), 0xff60); // no ESS, IBSS, Privacy, CF bits
    // 0x0011 has only bits that the records do not keep, so this call must clear everything the
    // first one set and give back the two presets.
    dot11_capab_to_lsta_mib(0x0011, &s);
    EXPECT_EQ(s.staOptions, 0x8000000fu);
    EXPECT_EQ(s.vhtQosOptions, 0x00800000u);
    dot11_capab_to_lsta_mib(0x1100, &s); // spectrum management, radio measurement
    EXPECT_EQ(s.vhtQosOptions, 0x00f80000u);
    EXPECT_EQ(dot11_capab_from_lsta_mib(&s), 0x1100);
}

// ---- round trips over random records ----

// The flag-word bits that an element carries, by record.
struct carried {
    uint32_t sta, htvht, vhtqos;      // station record
    uint32_t mac, bss, lhtvht, vhthe; // BSS record
};
constexpr carried ht_bits = {0x7ff80000u, 0x001fffffu, 0, 0x200007ffu, 0x3bc0, 0x00007dffu, 0};
// The stream count, bits 13 to 15 for a station and 0 to 2 for a radio, appears in both the HT and
// the VHT masks because either element can supply it.
constexpr carried vht_bits = {0, 0xffe0e000u, 0x0007ffffu, 0, 0, 0xffff8007u, 0x1fffu};

// Draws up to 19 MCS indexes from 0 to 76. The set sorts them and drops duplicates, which gives
// the form the parser produces, so the lists can be compared byte for byte. Sorting also puts MCS
// 0 first, the one place where a zero is not padding.
std::vector<uint8_t> random_mcs(std::mt19937 &rng)
{
    std::set<uint8_t> s;
    for (unsigned n = rng() % 20; n > 0; n--)
        s.insert((uint8_t)(rng() % 77));
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Fills a record at random, brings it into a form that the elements can express, writes it, parses
// the result and compares. The fixed seed makes a failing round repeatable, and the trace shows
// its number.
TEST(Dot11IeStaRoundTrip, StationRecordsThroughTheirElements)
{
    std::mt19937 rng(104);
    for (int i = 0; i < 400; i++) {
        SCOPED_TRACE(i);
        dot11_lsta_mib r = {};
        // The flags are forced on because the parsers set them, and the comparison below includes
        // those for HT, VHT and QoS.
        r.staOptions = (uint32_t)rng() | STA_HT | STA_VHT | STA_QOS | STA_WMM;
        r.htVhtOptions = (uint32_t)rng();
        r.vhtQosOptions = (uint32_t)rng();
        bool vht = i % 2;
        // HT Rx STBC is a two-bit field and so reaches 3, while VHT Rx STBC is tested from 1 to 4.
        // Odd rounds let the VHT element carry the count, even rounds the HT element.
        unsigned nss = vht ? 1 + rng() % 4 : rng() % 4;
        put(r.htVhtOptions, 13, 3, nss);
        put(r.htVhtOptions, 12, 1, nss != 0 && !vht); // HT Rx STBC, when it is what says the count
        put(r.vhtQosOptions, 2, 1, vht);
        // The parser skips the transition time when PCO is clear, so a leftover random value would
        // be lost on the way and fail the comparison. The link adaptation bits below depend on bit
        // 26 in the same way.
        if (!bit(r.staOptions, 27))
            put(r.staOptions, 28, 2, 0);
        if (!bit(r.htVhtOptions, 26))
            put(r.vhtQosOptions, 3, 2, 0);
        // Sounding dimensions and, below, beamformee NTx are stored as the three-bit field plus
        // one, so 1 to 8 stands for 0 to 7. Zero is kept for a station without the capability.
        put(r.vhtQosOptions, 11, 4, bit(r.vhtQosOptions, 8) ? 1 + rng() % 8 : 0);
        put(r.vhtQosOptions, 15, 4, bit(r.vhtQosOptions, 7) ? 1 + rng() % 8 : 0);
        auto mcs = random_mcs(rng);
        std::copy(mcs.begin(), mcs.end(), r.dot11HTOperationalMCSSet);
        r.dot11HighestSupportedDataRate = (uint16_t)rng();
        for (int k = 0; k < 8; k++) {
            // Each spatial stream has a two-bit code, stored one per byte in the record and packed
            // into 16 bits in the element.
            r.dot11VHTRxVHTMCSMap[k] = (uint8_t)(rng() % 4);
            r.dot11VHTTxVHTMCSMap[k] = (uint8_t)(rng() % 4);
        }
        r.dot11VHTRxHighestDataRateSupported = (uint16_t)rng();
        r.dot11VHTTxHighestDataRateSupported = (uint16_t)rng();
        // The range is 1 to 65535. With zero the writer would return no element and there would be
        // nothing to parse.
        r.dot11BssMaxIdlePeriod = (uint16_t)(1 + rng() % 65535);

        // One empty record takes all four elements in turn, so a parser that damages what an
        // earlier one stored is caught as well.
        dot11_lsta_mib p = {};
        bytes ht = write(dot11_ie_write_ht_cap_lsta, r);
        bytes vht_e = write(dot11_ie_write_vht_cap_lsta, r);
        bytes qos = write(dot11_ie_write_qos_cap_lsta, r);
        bytes idle = write(dot11_ie_write_bss_max_idle_lsta, r);
        ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(ht.data(), &p), 0);
        ASSERT_EQ(dot11_ie_parse_vht_cap_lsta(vht_e.data(), &p), 0);
        ASSERT_EQ(dot11_ie_parse_qos_cap_lsta(qos.data(), &p), 0);
        ASSERT_EQ(dot11_ie_parse_bss_max_idle_lsta(idle.data(), &p), 0);
        const uint32_t qos_bits = 0x7f800000u;
        EXPECT_EQ(p.staOptions & (ht_bits.sta | STA_HT | STA_VHT | STA_QOS),
                  r.staOptions & (ht_bits.sta | STA_HT | STA_VHT | STA_QOS));
        EXPECT_EQ(p.htVhtOptions & (ht_bits.htvht | vht_bits.htvht),
                  r.htVhtOptions & (ht_bits.htvht | vht_bits.htvht));
        EXPECT_EQ(p.vhtQosOptions & (vht_bits.vhtqos | qos_bits),
                  r.vhtQosOptions & (vht_bits.vhtqos | qos_bits));
        EXPECT_EQ(memcmp(p.dot11HTOperationalMCSSet, r.dot11HTOperationalMCSSet, 76), 0);
        EXPECT_EQ(p.dot11HighestSupportedDataRate, r.dot11HighestSupportedDataRate);
        EXPECT_EQ(memcmp(p.dot11VHTRxVHTMCSMap, r.dot11VHTRxVHTMCSMap, 8), 0);
        EXPECT_EQ(memcmp(p.dot11VHTTxVHTMCSMap, r.dot11VHTTxVHTMCSMap, 8), 0);
        EXPECT_EQ(p.dot11VHTRxHighestDataRateSupported, r.dot11VHTRxHighestDataRateSupported);
        EXPECT_EQ(p.dot11VHTTxHighestDataRateSupported, r.dot11VHTTxHighestDataRateSupported);
        EXPECT_EQ(p.dot11BssMaxIdlePeriod, r.dot11BssMaxIdlePeriod);

        // WMM gets a fresh record because p already holds the same QoS Info from the QoS
        // Capability element, which would hide a WMM parser that stores nothing.
        dot11_lsta_mib w = {};
        bytes wmm = write(dot11_ie_write_wmm_info_lsta, r);
        ASSERT_EQ(dot11_ie_parse_wmm_info_lsta(wmm.data(), &w), 0);
        EXPECT_EQ(w.vhtQosOptions & qos_bits, r.vhtQosOptions & qos_bits);
    }
}

// The same round trip for the BSS record, whose flags lie at other positions and in four words.
// Here it is also checked that the parsers leave the rest of the record alone.
TEST(Dot11IeStaRoundTrip, RadioRecordsThroughTheirElements)
{
    std::mt19937 rng(1041);
    for (int i = 0; i < 400; i++) {
        SCOPED_TRACE(i);
        // Both r and p start from the default record, so their fields outside the capabilities are
        // equal from the start. The final whole-record comparison relies on this.
        dot11_lmac_mib r = dot11_default_lmac_mib;
        r.macOptions = (uint32_t)rng() | MAC_HT | MAC_VHT;
        r.bssOptions = (uint16_t)rng();
        r.htVhtOptions = (uint32_t)rng();
        r.vhtHeOptions = (uint32_t)rng();
        bool vht = i % 2;
        unsigned nss = vht ? 1 + rng() % 4 : rng() % 4;
        // In this layout the count is bits 0 to 2, the HT Rx STBC flag bit 8 and the VHT one bit
        // 28. As for stations, only one of the two elements carries the count.
        put(r.htVhtOptions, 0, 3, nss);
        put(r.htVhtOptions, 8, 1, nss != 0 && !vht);
        put(r.htVhtOptions, 28, 1, vht);
        // Values that depend on a flag are zeroed when the flag is clear, as the parser would not
        // bring them back. The same holds for bits 29 and 30 under bit 20, and for the two counts
        // in vhtHeOptions.
        if (!bit(r.macOptions, 3))
            put(r.macOptions, 4, 2, 0);
        if (!bit(r.htVhtOptions, 20))
            put(r.htVhtOptions, 29, 2, 0);
        put(r.vhtHeOptions, 5, 4, bit(r.vhtHeOptions, 2) ? 1 + rng() % 8 : 0);
        put(r.vhtHeOptions, 9, 4, bit(r.vhtHeOptions, 1) ? 1 + rng() % 8 : 0);
        auto mcs = random_mcs(rng);
        std::copy(mcs.begin(), mcs.end(), r.dot11HTOperationalMCSSet);
        r.dot11HighestSupportedDataRate = (uint16_t)rng();
        for (int k = 0; k < 8; k++) {
            r.dot11VHTRxVHTMCSMap[k] = (uint8_t)(rng() % 4);
            r.dot11VHTTxVHTMCSMap[k] = (uint8_t)(rng() % 4);
        }
        r.dot11VHTRxHighestDataRateSupported = (uint16_t)rng();

        dot11_lmac_mib p = dot11_default_lmac_mib;
        bytes ht = write(dot11_ie_write_ht_cap, r);
        bytes vht_e = write(dot11_ie_write_vht_cap, r);
        ASSERT_EQ(dot11_ie_parse_ht_cap_lmac(ht.data(), &p), 0);
        ASSERT_EQ(dot11_ie_parse_vht_cap_lmac(vht_e.data(), &p), 0);
        EXPECT_EQ(p.macOptions & (ht_bits.mac | MAC_HT | MAC_VHT),
                  r.macOptions & (ht_bits.mac | MAC_HT | MAC_VHT));
        EXPECT_EQ(p.bssOptions & ht_bits.bss, r.bssOptions & ht_bits.bss);
        EXPECT_EQ(p.htVhtOptions & (ht_bits.lhtvht | vht_bits.lhtvht),
                  r.htVhtOptions & (ht_bits.lhtvht | vht_bits.lhtvht));
        EXPECT_EQ(p.vhtHeOptions & vht_bits.vhthe, r.vhtHeOptions & vht_bits.vhthe);
        EXPECT_EQ(memcmp(p.dot11HTOperationalMCSSet, r.dot11HTOperationalMCSSet, 76), 0);
        EXPECT_EQ(memcmp(p.dot11VHTRxVHTMCSMap, r.dot11VHTRxVHTMCSMap, 8), 0);
        EXPECT_EQ(p.dot11VHTRxHighestDataRateSupported, r.dot11VHTRxHighestDataRateSupported);
        // Nothing outside the capability words changed.
        dot11_lmac_mib q = p;
        // The capability fields of q are overwritten with those of r, including the random bits
        // that no element carries. Any difference left in the memcmp must then lie in a field that
        // the parsers had no business changing.
        q.macOptions = r.macOptions;
        q.bssOptions = r.bssOptions;
        q.htVhtOptions = r.htVhtOptions;
        q.vhtHeOptions = r.vhtHeOptions;
        memcpy(q.dot11HTOperationalMCSSet, r.dot11HTOperationalMCSSet, 76);
        q.dot11HighestSupportedDataRate = r.dot11HighestSupportedDataRate;
        memcpy(q.dot11VHTRxVHTMCSMap, r.dot11VHTRxVHTMCSMap, 8);
        memcpy(q.dot11VHTTxVHTMCSMap, r.dot11VHTTxVHTMCSMap, 8);
        q.dot11VHTRxHighestDataRateSupported = r.dot11VHTRxHighestDataRateSupported;
        q.dot11VHTTxHighestDataRateSupported = r.dot11VHTTxHighestDataRateSupported;
        EXPECT_EQ(memcmp(&q, &r, sizeof q), 0);
    }
}

// ---- tshark reads random element bytes ----

using expect_fn = std::function<long(const dot11_lsta_mib &)>;

// Pairs a tshark field name with a function that works out its value from a parsed record. A
// negative result means that the record cannot tell, and the field is skipped.
struct sta_check {
    const char *field;
    expect_fn expect; // the tshark value that the parsed record implies
};

// Turns the MCS list back into a bitmap and returns bits lo to hi as one number, with lo as bit 0,
// the way tshark reports its groups. For the list 0, 7, 79 the group 0 to 7 gives 0x81.
long mcs_bits(const dot11_lsta_mib &s, unsigned lo, unsigned hi)
{
    // Ten bytes cover indexes 0 to 79, the whole range that the parser can list.
    uint8_t mask[10] = {};
    for (int i = 0; i < 76; i++) {
        // A zero counts as MCS 0 only in the first entry. An empty list therefore reads as MCS 0
        // too, as the record cannot tell these two apart.
        unsigned n = s.dot11HTOperationalMCSSet[i];
        if (n != 0 || i == 0)
            mask[n / 8] |= (uint8_t)(1 << (n % 8));
    }
    long v = 0;
    // Runs from hi down to lo, so the highest bit is shifted in first. The decrement inside the
    // test lets the body see lo itself and still ends the loop when lo is 0, although n is
    // unsigned.
    for (unsigned n = hi + 1; n-- > lo;)
        v = v << 1 | ((mask[n / 8] >> (n % 8)) & 1);
    return v;
}

std::vector<sta_check> ht_vht_checks()
{
    using S = const dot11_lsta_mib &;
    // Makes a reader for a plain bit field from a pointer to the record's word. The lambdas
    // capture by value because they outlive this function inside the returned table.
    auto b = [](uint32_t dot11_lsta_mib::*w, unsigned shift, unsigned width = 1) -> expect_fn {
        return [=](S s) -> long { return bit(s.*w, shift, width); };
    };
    auto sta = &dot11_lsta_mib::staOptions;
    auto hv = &dot11_lsta_mib::htVhtOptions;
    auto vq = &dot11_lsta_mib::vhtQosOptions;
    auto mcs = [](unsigned lo, unsigned hi) -> expect_fn {
        return [=](S s) { return mcs_bits(s, lo, hi); };
    };
    // Most entries copy a bit field, and the others undo a conversion made by the parser. SM Power
    // Save adds 3 modulo 4, the inverse of adding 1: stored 1 gives 0 and stored 0 gives 3.
    return {
        {"wlan.ht.capabilities.ldpccoding", b(hv, 6)},
        {"wlan.ht.capabilities.width", b(hv, 7)},
        {"wlan.ht.capabilities.sm", [](S s) -> long { return (bit(s.staOptions, 19, 2) + 3) & 3; }},
        {"wlan.ht.capabilities.green", b(hv, 8)},
        {"wlan.ht.capabilities.short20", b(hv, 9)},
        {"wlan.ht.capabilities.short40", b(hv, 10)},
        {"wlan.ht.capabilities.txstbc", b(hv, 11)},
        // The stream count only grows; from a zero record it is the field.
        {"wlan.ht.capabilities.rxstbc",
         [](S s) -> long { return bit(s.htVhtOptions, 12) ? bit(s.htVhtOptions, 13, 3) : 0; }},
        {"wlan.ht.capabilities.delayedblockack", b(hv, 4)},
        {"wlan.ht.capabilities.amsdu", b(sta, 21)},
        {"wlan.ht.capabilities.dsscck", b(sta, 30)},
        {"wlan.ht.capabilities.lsig", b(hv, 5)},
        {"wlan.ht.ampduparam.maxlength", b(sta, 22, 2)},
        {"wlan.ht.ampduparam.mpdudensity", b(sta, 24, 3)},
        {"wlan.ht.mcsset.rxbitmask.0to7", mcs(0, 7)},
        {"wlan.ht.mcsset.rxbitmask.8to15", mcs(8, 15)},
        {"wlan.ht.mcsset.rxbitmask.16to23", mcs(16, 23)},
        {"wlan.ht.mcsset.rxbitmask.24to31", mcs(24, 31)},
        {"wlan.ht.mcsset.rxbitmask.32", mcs(32, 32)},
        {"wlan.ht.mcsset.rxbitmask.33to38", mcs(33, 38)},
        {"wlan.ht.mcsset.rxbitmask.39to52", mcs(39, 52)},
        {"wlan.ht.mcsset.rxbitmask.53to76", mcs(53, 76)},
        {"wlan.ht.mcsset.highestdatarate",
         [](S s) -> long { return s.dot11HighestSupportedDataRate & 0x3ff; }},
        {"wlan.ht.mcsset.txsetdefined", b(hv, 16)},
        {"wlan.ht.mcsset.txrxmcsnotequal", b(hv, 17)},
        {"wlan.ht.mcsset.txmaxss", b(hv, 18, 2)},
        {"wlan.ht.mcsset.txunequalmod", b(hv, 20)},
        {"wlan.htex.capabilities.pco", b(sta, 27)},
        {"wlan.htex.capabilities.transtime",
         [](S s) -> long { return bit(s.staOptions, 27) ? (long)bit(s.staOptions, 28, 2) : -1; }},
        {"wlan.htex.capabilities.mcs", b(hv, 0, 2)},
        {"wlan.htex.capabilities.htc", b(hv, 2)},
        {"wlan.htex.capabilities.rdresponder", b(hv, 3)},
        {"wlan.vht.capabilities.maxmpdulength", b(hv, 21, 2)},
        {"wlan.vht.capabilities.supportedchanwidthset", b(hv, 28, 2)},
        {"wlan.vht.capabilities.rxldpc", b(vq, 0)},
        {"wlan.vht.capabilities.short80", b(hv, 30)},
        {"wlan.vht.capabilities.short160", b(hv, 31)},
        {"wlan.vht.capabilities.txstbc", b(vq, 1)},
        {"wlan.vht.capabilities.subeamformer", b(vq, 8)},
        {"wlan.vht.capabilities.subeamformee", b(vq, 7)},
        {"wlan.vht.capabilities.beamformee_sts_cap",
         [](S s) -> long {
             // The record holds the field plus one, so a stored 4 means 3 on the air. Without the
             // beamformee flag nothing was stored, and -1 skips the check.
             return bit(s.vhtQosOptions, 7) ? (long)bit(s.vhtQosOptions, 15, 4) - 1 : -1;
         }},
        {"wlan.vht.capabilities.soundingdimensions",
         [](S s) -> long {
             return bit(s.vhtQosOptions, 8) ? (long)bit(s.vhtQosOptions, 11, 4) - 1 : -1;
         }},
        {"wlan.vht.capabilities.mubeamformer", b(vq, 10)},
        {"wlan.vht.capabilities.mubeamformee", b(vq, 9)},
        {"wlan.vht.capabilities.vhttxopps", b(hv, 27)},
        {"wlan.vht.capabilities.vhthtc", b(hv, 26)},
        {"wlan.vht.capabilities.maxampdu", b(hv, 23, 3)},
        {"wlan.vht.capabilities.linkadapt",
         [](S s) -> long {
             // The parser takes link adaptation only when bit 26 is set, while tshark shows the
             // field regardless, hence the skip.
             return bit(s.htVhtOptions, 26) ? (long)bit(s.vhtQosOptions, 3, 2) : -1;
         }},
        {"wlan.vht.capabilities.rxpatconsist", b(vq, 5)},
        {"wlan.vht.capabilities.txpatconsist", b(vq, 6)},
        {"wlan.vht.mcsset.rxmcsmap.ss1", [](S s) -> long { return s.dot11VHTRxVHTMCSMap[0]; }},
        {"wlan.vht.mcsset.rxmcsmap.ss6", [](S s) -> long { return s.dot11VHTRxVHTMCSMap[5]; }},
        {"wlan.vht.mcsset.txmcsmap.ss3", [](S s) -> long { return s.dot11VHTTxVHTMCSMap[2]; }},
        {"wlan.vht.mcsset.txmcsmap.ss8", [](S s) -> long { return s.dot11VHTTxVHTMCSMap[7]; }},
        {"wlan.vht.mcsset.rxhighestlonggirate",
         [](S s) -> long { return s.dot11VHTRxHighestDataRateSupported & 0x1fff; }},
        {"wlan.vht.mcsset.txhighestlonggirate",
         [](S s) -> long { return s.dot11VHTTxHighestDataRateSupported & 0x1fff; }},
    };
}

class Dot11IeStaTshark : public ::testing::Test
{
  protected:
    testsupport::TempDir tmp;
};

// Checks the parsers against an independent decoder. Random bytes are parsed into records and also
// sent through tshark inside beacon frames, and parsed[i] must agree with the dissection of
// frames[i].
TEST_F(Dot11IeStaTshark, ParsedRandomElementsMatchTheDissection)
{
    REQUIRE_PROGRAM("tshark");
    std::mt19937 rng(4104);
    std::vector<dot11_lsta_mib> parsed;
    std::vector<bytes> frames;
    for (int i = 0; i < 60; i++) {
        bytes ht(28), vht(14);
        for (auto &x : ht)
            x = (uint8_t)rng();
        for (auto &x : vht)
            x = (uint8_t)rng();
        ht[0] = WLAN_EID_HT_CAP;
        ht[1] = 26;
        vht[0] = WLAN_EID_VHT_CAP;
        vht[1] = 12;
        // The capability information takes offsets 2 to 5, so the top bits of byte 5 are its bits
        // 30 and 31.
        vht[5] &= 0x3f; // the two top bits are extended NSS support, not parsed
        dot11_lsta_mib s = {};
        ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(ht.data(), &s), 0);
        ASSERT_EQ(dot11_ie_parse_vht_cap_lsta(vht.data(), &s), 0);
        // The stream count is shared and only grows, so the VHT Rx STBC field
        // may have raised it: the HT view comes from a record of its own.
        dot11_lsta_mib h = {};
        ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(ht.data(), &h), 0);
        dot11_lsta_mib checked = s;
        // Only the count is taken from h. If HT Rx STBC is 1 and VHT Rx STBC is 3, s holds 3, but
        // the HT field that tshark prints is 1.
        put(checked.htVhtOptions, 13, 3, bit(h.htVhtOptions, 13, 3));
        parsed.push_back(checked);

        // The radio record reads the same bytes the same way.
        dot11_lmac_mib l = {};
        ASSERT_EQ(dot11_ie_parse_ht_cap_lmac(ht.data(), &l), 0);
        ASSERT_EQ(dot11_ie_parse_vht_cap_lmac(vht.data(), &l), 0);
        // The two records have different layouts, so they are compared through the elements they
        // write. This uses s and not checked, because l has also seen both elements and its count
        // was raised in the same way.
        EXPECT_EQ(write(dot11_ie_write_ht_cap, l), write(dot11_ie_write_ht_cap_lsta, s));
        EXPECT_EQ(write(dot11_ie_write_vht_cap, l), write(dot11_ie_write_vht_cap_lsta, s));

        bytes ies = {0, 3, 's', 't', 'a'};
        ies.insert(ies.end(), ht.begin(), ht.end());
        ies.insert(ies.end(), vht.begin(), vht.end());
        frames.push_back(dot11_tshark::beacon(ies));
    }
    auto list = ht_vht_checks();
    // VHT Rx STBC is requested outside the table because its exact value cannot be recovered from
    // the shared stream count.
    std::vector<std::string> names = {"wlan.vht.capabilities.rxstbc"};
    for (const auto &c : list)
        names.push_back(c.field);
    auto got = dot11_tshark::dissect(tmp, frames, names);
    // Must hold before the loop, which uses one index for frames, results and parsed records.
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const auto &f = got[i];
        const auto &s = parsed[i];
        for (const auto &c : list) {
            long want = c.expect(s);
            if (want < 0)
                continue; // the record keeps no copy of a field sent without its option
            ASSERT_FALSE(f.at(c.field).empty()) << c.field;
            // Base 0 lets stol accept both the decimal and the 0x forms in which a field may be
            // printed.
            EXPECT_EQ(std::stol(f.at(c.field), nullptr, 0), want) << c.field;
        }
        // Only zero against nonzero is compared: bit 2 says whether VHT Rx STBC was announced,
        // while the count may have come from the HT element.
        EXPECT_EQ(std::stol(f.at("wlan.vht.capabilities.rxstbc"), nullptr, 0) != 0,
                  (bool)bit(s.vhtQosOptions, 2));
    }
}

} // namespace
