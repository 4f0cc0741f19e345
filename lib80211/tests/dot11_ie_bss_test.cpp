// The BSS template's writers, the refreshers, Capability Information and the
// Channel Switch Announcement; beacons and probe responses of several radio
// profiles are dissected by tshark.
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dot11_tshark.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Replaces the width-bit field at shift and keeps the other bits of word. For example,
// put(l.domainOptions, 6, 6, v) rewrites bits 6 to 11 and leaves bits 3 and 5 as they were. Bits
// of v beyond the width are cut off, not carried into the neighbouring field.
template <typename T> void put(T &word, unsigned shift, unsigned width, unsigned v)
{
    // The mask is built in 64 bits, so a field that ends at bit 31 of a 32-bit word needs no
    // special case. The width must stay below 64.
    uint64_t mask = ((1ull << width) - 1) << shift;
    word = (T)((word & ~mask) | (((uint64_t)v << shift) & mask));
}

// Counterpart of put(): shifts the field down and masks it. bit(0xc0, 6, 2) gives 3. The result is
// unsigned whatever the type of word, so std::min and the brace lists in checks() see one type.
template <typename T> unsigned bit(T word, unsigned shift, unsigned width = 1)
{
    return (unsigned)(((uint64_t)word >> shift) & ((1ull << width) - 1));
}

// macOptions feature bits.
constexpr uint32_t MAC_HR = 1u << 12, MAC_OFDM = 1u << 13, MAC_ERP = 1u << 14, MAC_HT = 1u << 15,
                   MAC_VHT = 1u << 16, MAC_QOS = 1u << 17, MAC_WMM = 1u << 18;
// The bits that select which rates and elements a record gets. profiles() clears them as a group
// in a random macOptions word and then sets only the ones a profile asks for, so the expected
// lists stay predictable.
constexpr uint32_t MAC_FEATURES =
    MAC_HR | MAC_OFDM | MAC_ERP | MAC_HT | MAC_VHT | MAC_QOS | MAC_WMM;
// A bit of vhtHeOptions, not of macOptions. checks() expects the HE fields exactly when it is set.
constexpr uint32_t VHTHE_HE = 1u << 13;

// Every element the writers produce for the record, in template order.
bytes template_of(const dot11_lmac_mib &lmac)
{
    // The elements of one record must fit in this buffer together. A writer returns its full size
    // even when the room is too small, so pos could pass the end and the unsigned room computed
    // from it would wrap.
    bytes out(1024);
    size_t pos = 0;
    for (auto writer : dot11_lmac_ie_writers) {
        int n = writer(&lmac, out.data() + pos, out.size() - pos);
        EXPECT_GE(n, 0);
        // Zero means that the element does not apply to this record. A negative result means that
        // the writer refused the values; the expectation above has then already failed, and the
        // walk goes on without moving pos.
        pos += n > 0 ? n : 0;
    }
    out.resize(pos);
    return out;
}

// Walks the elements and hands each one to the refresher for its ID, editing ies in place. The
// walk depends on refreshers leaving the length byte alone, because the step to the next element
// is read after the call.
void refresh(const dot11_phy_mib &phy, bytes &ies)
{
    // An element is an ID, a length and that many bytes, so the step is the length plus 2: a DS
    // element {3, 1, 6} moves pos by 3. The condition makes sure both header bytes exist before
    // they are read.
    for (size_t pos = 0; pos + 2 <= ies.size(); pos += ies[pos + 1] + 2) {
        uint8_t *e = ies.data() + pos;
        switch (e[0]) {
        case WLAN_EID_DS_PARAMS:
            dot11_ie_update_ds(&phy, e);
            break;
        case WLAN_EID_TIM:
            dot11_ie_update_tim(&phy, e);
            break;
        case WLAN_EID_ERP_INFO:
            dot11_ie_update_erp(&phy, e);
            break;
        case WLAN_EID_HT_OPERATION:
            dot11_ie_update_ht_op(&phy, e);
            break;
        case WLAN_EID_VHT_OPERATION:
            dot11_ie_update_vht_op(&phy, e);
            break;
        case WLAN_EID_EXTENSION:
            // Extension elements share one ID and carry their real type in the first body byte.
            // The length is tested first because e[2] belongs to this element only when the body
            // has at least one byte.
            if (e[1] >= 1 && e[2] == WLAN_EID_EXT_HE_OPERATION)
                dot11_ie_update_he_op(&phy, e);
            break;
        }
    }
}

// Lists the element IDs in order. An extension element is reported as 1000 plus its extension
// number, so it cannot be mistaken for an ordinary ID, which is at most 255.
std::vector<unsigned> ids(const bytes &ies)
{
    std::vector<unsigned> out;
    for (size_t pos = 0; pos + 2 <= ies.size(); pos += ies[pos + 1] + 2)
        out.push_back(ies[pos] == WLAN_EID_EXTENSION ? 1000 + ies[pos + 2] : ies[pos]);
    return out;
}

// Starts from the default record and replaces macOptions and bssOptions as whole words, so no
// default option bit in them survives. The rates overwrite only the front of the rate set, and
// rateCount tells the writers where the valid part ends.
dot11_lmac_mib rates_record(std::vector<uint8_t> rates, uint32_t mac, uint16_t bss)
{
    dot11_lmac_mib l = dot11_default_lmac_mib;
    std::copy(rates.begin(), rates.end(), l.dot11OperationalRateSet);
    l.rateCount = (uint8_t)rates.size();
    l.macOptions = mac;
    l.bssOptions = bss;
    return l;
}

TEST(Dot11IeBssRates, PermittedRatesAndSelectorsSplitBetweenTheTwoElements)
{
    // Rates are in units of 500 kb/s, with 0x80 marking a basic rate: 0x82 is 1 Mb/s and basic,
    // 0x8b is 5.5 Mb/s and basic, 108 is 54 Mb/s and optional.
    const std::vector<uint8_t> full = {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36, 48, 72, 96, 108};
    const uint16_t ht = DOT11_BSS_HT_REQUIRED, vht = DOT11_BSS_VHT_REQUIRED;
    // Element 1 takes up to eight entries and element 50 the rest. MAC_HR admits 11 and 22,
    // MAC_OFDM admits 12 and above, while 2 and 4 need neither. With OFDM alone, ten of the twelve
    // rates remain, so eight go to the first element and 96 and 108 to the second. The selectors
    // 0xff for HT and 0xfe for VHT follow the rates and use up entries like them.
    struct {
        const char *what;
        dot11_lmac_mib l;
        bytes rates, ext;
    } cases[] = {
        {"HR and OFDM",
         rates_record(full, MAC_HR | MAC_OFDM, 0),
         {1, 8, 0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36},
         {50, 4, 48, 72, 96, 108}},
        {"OFDM without HR skips 11 and 22",
         rates_record(full, MAC_OFDM, 0),
         {1, 8, 0x82, 0x84, 12, 18, 24, 36, 48, 72},
         {50, 2, 96, 108}},
        {"HT required, four rates", rates_record(full, 0, ht), {1, 3, 0x82, 0x84, 0xff}, {}},
        {"HT required, four permitted",
         rates_record({0x82, 0x84, 11, 22, 12, 18}, MAC_HR, ht),
         {1, 5, 0x82, 0x84, 11, 22, 0xff},
         {}},
        {"eight permitted, both required: the selectors go to the extension",
         rates_record(full, MAC_OFDM | MAC_HR, ht | vht),
         {1, 8, 0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36},
         {50, 6, 48, 72, 96, 108, 0xff, 0xfe}},
        {"seven permitted, both required: 254 fits in neither",
         rates_record({0x82, 0x84, 0x8b, 0x96, 12, 18, 24}, MAC_OFDM | MAC_HR, ht | vht),
         {1, 8, 0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 0xff},
         {}},
        {"only VHT required", rates_record({}, 0, vht), {1, 1, 0xfe}, {}},
        {"nothing permitted", rates_record({11, 22, 12, 0x7f}, 0, 0), {}, {}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        uint8_t buf[32];
        int n = dot11_ie_write_rates(&t.l, buf, sizeof buf);
        // A result of 0 becomes an empty vector, which is how the table writes an element that is
        // not produced.
        EXPECT_EQ(bytes(buf, buf + (n > 0 ? n : 0)), t.rates);
        n = dot11_ie_write_ext_rates(&t.l, buf, sizeof buf);
        EXPECT_EQ(bytes(buf, buf + (n > 0 ? n : 0)), t.ext);
    }

    // A count above 12 is never produced; readers stop at 12 all the same.
    dot11_lmac_mib l = rates_record(full, MAC_HR | MAC_OFDM, DOT11_BSS_HT_REQUIRED);
    l.rateCount = 200;
    uint8_t buf[32];
    // Two header bytes, then the four rates beyond the first eight (48, 72, 96 and 108) and the HT
    // selector 0xff.
    EXPECT_EQ(dot11_ie_write_ext_rates(&l, buf, sizeof buf), 2 + 5);
}

TEST(Dot11IeBssCountry, TripletsPaddingAndPower)
{
    dot11_lmac_mib l = dot11_default_lmac_mib;
    // Four bytes are the three characters and the terminator. The element itself carries only the
    // three characters.
    memcpy(l.dot11CountryString, "DE ", 4);
    uint8_t buf[64];
    EXPECT_EQ(dot11_ie_write_country(&l, buf, sizeof buf), 0) << "multi-domain off";
    // Bit 0 turns the Country element on; with it clear the writer has just returned 0.
    l.domainOptions = 1;
    // Powers are stored in hundredths of a dBm and cut toward zero: 2399 gives 23, -150 gives -1
    // (0xff) and -99 gives 0. The body is three characters plus three bytes per triplet, with a
    // zero byte added when that is odd: two triplets make 9 bytes, so the length is 10, while one
    // triplet makes 6 and needs no padding.
    struct {
        std::vector<dot11_triplet> triplets;
        bytes expect;
    } cases[] = {
        {{}, {7, 4, 'D', 'E', ' ', 0}},
        {{{1, 13, -150}}, {7, 6, 'D', 'E', ' ', 1, 13, 0xff}},
        {{{1, 13, 2000}, {36, 4, 2399}}, {7, 10, 'D', 'E', ' ', 1, 13, 20, 36, 4, 23, 0}},
        // Whole dBm in a signed byte: out-of-range powers saturate.
        {{{1, 1, 32000}, {2, 1, -32000}, {3, 1, -99}},
         {7, 12, 'D', 'E', ' ', 1, 1, 127, 2, 1, 0x80, 3, 1, 0}},
        // A zero count ends the list.
        {{{1, 13, 2000}, {36, 0, 0}, {100, 11, 3000}}, {7, 6, 'D', 'E', ' ', 1, 13, 20}},
    };
    for (const auto &t : cases) {
        // Triplets left from the previous case must go first, since the writer reads on until it
        // meets a zero count or the end of the table.
        memset(l.dot11MultiDomainCapability, 0, sizeof l.dot11MultiDomainCapability);
        std::copy(t.triplets.begin(), t.triplets.end(), l.dot11MultiDomainCapability);
        int n = dot11_ie_write_country(&l, buf, sizeof buf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(bytes(buf, buf + n), t.expect);
        EXPECT_EQ(n % 2, 0);
    }
    for (auto &t : l.dot11MultiDomainCapability)
        t = {1, 1, 0};
    // The full table of 16 triplets gives 2 + 3 + 48 = 53 bytes, and one padding byte makes 54.
    EXPECT_EQ(dot11_ie_write_country(&l, buf, sizeof buf), 54);
}

TEST(Dot11IeBssEdca, ParameterRecordsAndRefusedValues)
{
    dot11_lmac_mib l = dot11_default_lmac_mib;
    // Bit 22 is the U-APSD bit. It shows up as 0x80 in the QoS Info byte of the WMM element below,
    // while the QoS Info byte of the EDCA element stays 0.
    l.macOptions = MAC_QOS | MAC_WMM | (1u << 22);
    uint8_t buf[32];
    ASSERT_EQ(dot11_ie_write_edca(&l, buf, sizeof buf), 20);
    // After ID, length, QoS Info and a reserved byte come four records of four bytes. In 0x27,
    // 0xa4, 0, 0 the first byte holds access category 1 in bits 5 and 6 and AIFSN 7 in the low
    // four bits. The second holds the window exponents, 4 for CWmin 15 in the low half and 10 for
    // CWmax 1023 in the high half. The last two are the TXOP limit, low byte first.
    EXPECT_EQ(bytes(buf, buf + 20), (bytes{12, 18, 0,    0,    0x03, 0xa4, 0,    0,    0x27, 0xa4,
                                           0,  0,  0x42, 0x43, 94,   0,    0x62, 0x32, 47,   0}));
    ASSERT_EQ(dot11_ie_write_wmm_param(&l, buf, sizeof buf), 26);
    EXPECT_EQ(bytes(buf, buf + 10), (bytes{221, 24, 0x00, 0x50, 0xf2, 2, 1, 1, 0x80, 0}));

    // A window is sent as an exponent n of four bits, with the window equal to 2^n - 1. So 16 has
    // no exponent at all, 65535 would need n = 16, and AIFSN 16 does not fit its own four bits.
    struct {
        const char *what;
        dot11_edca_entry entry;
    } refused[] = {
        {"CWmin 16", {16, 1023, 3, 0, 0}},
        {"CWmax 65535 (ECW 16)", {15, 65535, 3, 0, 0}},
        {"AIFSN 16", {15, 1023, 16, 0, 0}},
    };
    for (const auto &t : refused) {
        SCOPED_TRACE(t.what);
        dot11_lmac_mib bad = l;
        // Only one of the four categories is bad, yet the whole element has to be refused. The
        // 0xee left in buf[0] shows that the writer decides this before it starts the element.
        bad.dot11EDCATable[DOT11_AC_VI] = t.entry;
        memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(dot11_ie_write_edca(&bad, buf, sizeof buf), -1);
        EXPECT_EQ(dot11_ie_write_wmm_param(&bad, buf, sizeof buf), -1);
        EXPECT_EQ(buf[0], 0xee);
    }
    // The largest values the fields hold.
    for (auto &e : l.dot11EDCATable)
        e = {32767, 32767, 15, 0xffff, 0};
    ASSERT_EQ(dot11_ie_write_edca(&l, buf, sizeof buf), 20);
    // The first record again, at its limits: AIFSN 15 for category 0 gives 0x0f, 32767 is 2^15 - 1
    // so both exponents are 15, and the TXOP limit fills two bytes.
    EXPECT_EQ(bytes(buf + 4, buf + 8), (bytes{0x0f, 0xff, 0xff, 0xff}));
}

// Pins down the contract for a short buffer: the return value is the full size whatever the room,
// and no byte at or beyond the room is touched. Bytes inside a room that is too small are not
// checked here, except for the DS element at the end.
TEST(Dot11IeBssSizes, EveryWriterAtEveryRoom)
{
    // The features are switched on together so that as many writers as possible produce something;
    // a writer that returns 0 for this record is skipped by the loop.
    dot11_lmac_mib l = rates_record({0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36, 48, 72, 96, 108},
                                    MAC_FEATURES, DOT11_BSS_HT_REQUIRED);
    l.vhtHeOptions = VHTHE_HE | (1u << 14);
    l.domainOptions = 1;
    for (int i = 0; i < 7; i++)
        l.dot11MultiDomainCapability[i] = {(uint8_t)(1 + i), 1, 2000};
    for (size_t w = 0; w < DOT11_LMAC_IE_WRITERS; w++) {
        SCOPED_TRACE("writer " + std::to_string(w + 1));
        uint8_t full[300];
        int size = dot11_lmac_ie_writers[w](&l, full, sizeof full);
        if (size == 0)
            continue; // not written for this record
        ASSERT_GT(size, 0);
        // Covers no room, one byte too few, the exact size and two spare bytes.
        for (int len = 0; len <= size + 2; len++) {
            SCOPED_TRACE(len);
            uint8_t buf[300];
            memset(buf, 0xee, sizeof buf);
            EXPECT_EQ(dot11_lmac_ie_writers[w](&l, buf, len), size);
            // The real buffer is larger than the room passed in, so a writer that ignores the room
            // changes a 0xee byte here instead of damaging the stack.
            for (size_t i = len; i < sizeof buf; i++)
                ASSERT_EQ(buf[i], 0xee) << "byte " << i;
            if (len >= size) {
                EXPECT_EQ(memcmp(buf, full, size), 0);
            }
        }
    }
    // A DS element with room 2: the full size, nothing written.
    uint8_t ds[3] = {0xee, 0xee, 0xee};
    EXPECT_EQ(dot11_ie_write_ds(&l, ds, 2), 3);
    EXPECT_EQ(ds[0], 0xee);
}

TEST(Dot11IeBssRefresh, ChannelWidthAndSecondaryOffset)
{
    dot11_phy_mib phy = dot11_default_phy_mib;
    phy.dot11CurrentChannelCenterFrequencyIndex0 = 42;
    phy.dot11CurrentChannelCenterFrequencyIndex1 = 7;
    // Widths 0 and 1 both become 0 in the element, and 2, 3 and 4 become 1, 2 and 3. In VHT
    // Operation 20 and 40 MHz share one code, because HT Operation already tells them apart.
    for (unsigned width : {0u, 1u, 2u, 3u, 4u}) {
        put(phy.phyState, DOT11_PHY_CHANNEL_WIDTH_SHIFT, 3, width);
        // The three 9s are stale values that must be replaced by the width and the two centre
        // indexes. The last two bytes are the basic MCS map and must survive.
        uint8_t vht[7] = {WLAN_EID_VHT_OPERATION, 5, 9, 9, 9, 0xfc, 0xff};
        dot11_ie_update_vht_op(&phy, vht);
        EXPECT_EQ(bytes(vht, vht + 7),
                  (bytes{192, 5, (uint8_t)(width ? width - 1 : 0), 42, 7, 0xfc, 0xff}));
    }
    // A secondary channel 4 above the primary gives 1, 4 below gives 3, and any other distance,
    // such as 36 and 44, gives 0. The pair 4 and 0 is the trap: 0 is exactly 4 below, but it means
    // that there is no secondary channel.
    struct {
        uint8_t primary, secondary, offset;
    } cases[] = {{36, 40, 1}, {40, 36, 3}, {36, 0, 0}, {4, 0, 0}, {36, 44, 0}, {6, 2, 3}};
    for (const auto &t : cases) {
        phy.dot11CurrentPrimaryChannel = t.primary;
        phy.dot11CurrentSecondaryChannel = t.secondary;
        uint8_t ht[24] = {WLAN_EID_HT_OPERATION, 22};
        dot11_ie_update_ht_op(&phy, ht);
        EXPECT_EQ(ht[2], t.primary);
        EXPECT_EQ(ht[3] & 3, t.offset) << (int)t.primary << "/" << (int)t.secondary;
    }
}

// A refresh rewrites only its own bytes, never a length; too-short elements
// and elements from elsewhere are left alone.
TEST(Dot11IeBssRefresh, OnlyTheIntendedBytesChange)
{
    dot11_lmac_mib l = rates_record({0x82, 12}, MAC_FEATURES, 0);
    l.vhtHeOptions = VHTHE_HE | (1u << 14);
    bytes before = template_of(l);
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(3);
    for (int round = 0; round < 50; round++) {
        // The record is filled byte by byte with random values, so its fields also take values
        // that no working radio would hold. The refreshers must still keep reserved bits at zero.
        dot11_phy_mib phy;
        for (size_t i = 0; i < sizeof phy; i++)
            reinterpret_cast<uint8_t *>(&phy)[i] = (uint8_t)rng();
        bytes after = before;
        refresh(phy, after);
        // This has to hold before offsets are compared: the loop below uses the positions from
        // before to read from after, which works only while both have the same elements in the
        // same places.
        ASSERT_EQ(ids(after), ids(before));
        // Marks the offsets a refresher may change. An element without a case below gets no marks
        // and must come back identical. That includes HE Operation, although refresh() does call
        // its refresher.
        std::vector<bool> may(before.size(), false);
        for (size_t pos = 0; pos + 2 <= before.size(); pos += before[pos + 1] + 2) {
            EXPECT_EQ(after[pos + 1], before[pos + 1]);
            auto mark = [&](size_t from, size_t to) {
                for (size_t i = from; i < to; i++)
                    may[pos + i] = true;
            };
            switch (before[pos]) {
            case WLAN_EID_DS_PARAMS:
                mark(2, 3);
                EXPECT_EQ(after[pos + 2], phy.dot11CurrentFrequency);
                break;
            case WLAN_EID_TIM:
                // Byte 2 is the DTIM count, which is not marked and so has to stay as the writer
                // left it; only the period in byte 3 changes.
                mark(3, 4);
                EXPECT_EQ(after[pos + 3], phy.dot11DTIMPeriod);
                break;
            case WLAN_EID_ERP_INFO:
                mark(2, 3);
                EXPECT_EQ(after[pos + 2] & ~7, 0);
                break;
            case WLAN_EID_HT_OPERATION:
                // The primary channel and the five information bytes after it. The basic MCS set
                // that follows comes from the writer and is not marked.
                mark(2, 8);
                // Reserved bits stay zero.
                EXPECT_EQ(after[pos + 3] & 0xf0, 0);
                EXPECT_EQ(after[pos + 4] & 0xe8, 0);
                EXPECT_EQ(after[pos + 5], 0);
                // Only bit 7, dual CTS protection, may be set in this byte; in the next one only
                // bits 1 and 2, L-SIG protection support and PCO active.
                EXPECT_EQ(after[pos + 6], after[pos + 6] & 0x80);
                EXPECT_EQ(after[pos + 7], after[pos + 7] & 0x06);
                break;
            case WLAN_EID_VHT_OPERATION:
                // The channel width and the two centre indexes; the basic MCS map behind them
                // stays.
                mark(2, 5);
                break;
            }
        }
        for (size_t i = 0; i < before.size(); i++) {
            if (!may[i]) {
                ASSERT_EQ(after[i], before[i]) << "byte " << i;
            }
        }
    }

    // Too short (or too long, for HT Operation): nothing written.
    dot11_phy_mib phy = dot11_default_phy_mib;
    phy.dot11CurrentFrequency = 11;
    phy.dot11DTIMPeriod = 3;
    // The values set here differ from the zeros in the elements below, so a refresher that wrongly
    // writes would leave a visible change.
    phy.phyState = 0xffffffff;
    phy.dot11CurrentPrimaryChannel = 36;
    phy.dot11CurrentChannelCenterFrequencyIndex0 = 42;
    // HT Operation is tried with lengths 21 and 23, on both sides of the only accepted length, 22.
    // The TIM has 3 body bytes and the VHT element 2. The last row has a proper length for DS, but
    // its ID is 5.
    struct {
        void (*refresher)(const dot11_phy_mib *, uint8_t *);
        bytes e;
    } cases[] = {
        {dot11_ie_update_ds, {3, 0}},
        {dot11_ie_update_tim, {5, 3, 0, 0, 0}},
        {dot11_ie_update_erp, {42, 0}},
        {dot11_ie_update_ht_op, bytes(2 + 21, 0)},
        {dot11_ie_update_ht_op, bytes(2 + 23, 0)},
        {dot11_ie_update_vht_op, {192, 2, 0, 0}},
        {dot11_ie_update_ds, {5, 1, 0}}, // another element's ID
    };
    // The two HT elements were built as plain zeros, so their ID and length are filled in here.
    // The indexes 3 and 4 follow the order of the table and must change with it.
    cases[3].e[0] = cases[4].e[0] = WLAN_EID_HT_OPERATION;
    cases[3].e[1] = 21;
    cases[4].e[1] = 23;
    for (const auto &t : cases) {
        bytes buf = t.e;
        // Eight guard bytes after the element catch a refresher that trusts the expected size
        // instead of the length byte.
        buf.resize(buf.size() + 8, 0xee);
        bytes saved = buf;
        t.refresher(&phy, buf.data());
        EXPECT_EQ(buf, saved);
    }
}

TEST(Dot11IeBssCapability, FieldShortSlotAndChannelSwitch)
{
    dot11_lmac_mib l = dot11_default_lmac_mib;
    // With the default options only bit 0, ESS, is set.
    EXPECT_EQ(dot11_capab_from_lmac_mib(&l), 0x0001);
    l.macOptions = 0xffffffff;
    l.domainOptions = 0xffff;
    // Even with both option words full, bit 1 (IBSS) and bit 4 (Privacy) stay clear, and so do
    // bits 2, 3 and 7.
    EXPECT_EQ(dot11_capab_from_lmac_mib(&l), 0xff61); // neither Privacy nor IBSS
    l.macOptions = 1u << 28;                          // short slot implemented
    l.domainOptions = 1u << 5;                        // radio measurement activated
    // Three bits make up 0x1401: radio measurement is bit 12, short slot is bit 10 and ESS is bit
    // 0.
    EXPECT_EQ(dot11_capab_from_lmac_mib(&l), 0x1401);

    dot11_phy_mib phy = dot11_default_phy_mib;
    // This step overwrites bit 10 with the current state in phyState bit 23, in both directions:
    // here 0xffff loses the bit, and below 0x0001 gains it. It therefore has to run after
    // dot11_capab_from_lmac_mib(), which sets bit 10 from what is merely implemented.
    EXPECT_EQ(dot11_capab_short_slot(0xffff, &phy), 0xfbff);
    phy.phyState = 1u << 23;
    EXPECT_EQ(dot11_capab_short_slot(0x0001, &phy), 0x0401);

    phy.dot11CurrentFrequency = 149;
    dot11_csa_request req = {2, 0};
    uint8_t buf[8];
    memset(buf, 0xee, sizeof buf);
    // Without the pending flag no element is due, so the result is 0 even though there is room.
    EXPECT_EQ(dot11_ie_write_csa(&phy, &req, buf, sizeof buf), 0);
    req.flags = DOT11_CSA_PENDING;
    // One byte short of the 5 needed: the size is reported and the buffer stays untouched, as with
    // the DS element.
    EXPECT_EQ(dot11_ie_write_csa(&phy, &req, buf, 4), 5);
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(dot11_ie_write_csa(&phy, &req, buf, sizeof buf), 5);
    // After ID 37 and length 3 come the switch mode 0, the new channel 149 and the count 2. The
    // sixth byte shows that nothing is written behind the element.
    EXPECT_EQ(bytes(buf, buf + 6), (bytes{37, 3, 0, 149, 2, 0xee}));
}

// ---- tshark over the templates of several radio profiles ----

struct profile {
    const char *name;
    dot11_lmac_mib lmac;
    dot11_phy_mib phy;
    std::vector<long> rates, ext_rates; // as tshark shows them
    // The expected HT Operation value, 0, 1 or 3, stated by each profile rather than computed, so
    // the test does not repeat the refresher's own arithmetic.
    long secondary_offset;
};

// Builds six radio profiles whose remaining options are random. The generator is passed by
// reference, so a second call continues the sequence and gives different records. Adding or moving
// a draw changes the values that follow it.
std::vector<profile> profiles(std::mt19937 &rng)
{
    auto base = [&](const char *name, uint32_t features, std::vector<uint8_t> rates) {
        profile p = {name, dot11_default_lmac_mib, dot11_default_phy_mib, {}, {}, 0};
        dot11_lmac_mib &l = p.lmac;
        // The lowest bit of the first octet marks a group address, so a zero octet keeps the
        // transmitter an individual station.
        l.dot11StationID[0] = 0;
        std::copy(rates.begin(), rates.end(), l.dot11OperationalRateSet);
        l.rateCount = (uint8_t)rates.size();
        l.macOptions = ((uint32_t)rng() & ~MAC_FEATURES) | features;
        // Bits 1 to 3 are cleared in the random word. A profile that needs the HT or VHT selector
        // sets its flag afterwards, and the others expect no selector in their rates.
        l.bssOptions = (uint16_t)(rng() & ~0xeu);
        l.htVhtOptions = (uint32_t)rng();
        l.vhtHeOptions = (uint32_t)rng() & ~VHTHE_HE;
        l.heMacOptions = (uint32_t)rng();
        // Only bits 3 and 5 can be set. Bit 0 stays clear, so the Country element appears only in
        // the profile that turns it on itself.
        l.domainOptions = (uint16_t)(rng() & 0x28); // spectrum management required, RM
        l.hePhyOptions = (uint32_t)rng();
        l.hePhyOptions2 = (uint32_t)rng();
        l.heBeamformingOptions = (uint16_t)rng();
        for (auto &m : l.heMCSMaps)
            for (auto &b : m)
                b = (uint8_t)(rng() % 4);
        for (auto &r : l.ppeThresholds)
            r = (uint16_t)rng();
        put(l.domainOptions, 6, 6, rng() % 40);
        // The limits follow the widths of the fields in the elements: 10 bits for the highest HT
        // rate, 13 bits for the two VHT rates.
        l.dot11HighestSupportedDataRate = (uint16_t)(rng() % 1024);
        l.dot11VHTRxHighestDataRateSupported = (uint16_t)(rng() % 8192);
        l.dot11VHTTxHighestDataRateSupported = (uint16_t)(rng() % 8192);
        for (int i = 0; i < 8; i++) {
            l.dot11VHTRxVHTMCSMap[i] = (uint8_t)(rng() % 4);
            l.dot11VHTTxVHTMCSMap[i] = (uint8_t)(rng() % 4);
        }
        // An MCS list in ascending order, some basic, one index past 76.
        memset(l.dot11HTOperationalMCSSet, 0, 76);
        unsigned n = 0, k = 0;
        // Each step adds 1 to 6, so the indexes rise without duplicates. The list stops after 20
        // entries or when n reaches 80, in which case its last index is 100. Values above 76 have
        // no bit in the MCS mask and checks() leaves them out. About one entry in three gets 0x80,
        // the basic mark.
        while (k < 20 && n < 80) {
            n += 1 + rng() % 6;
            l.dot11HTOperationalMCSSet[k++] =
                (uint8_t)((n < 80 ? n : 100) | (rng() % 3 ? 0 : 0x80));
        }
        for (auto &e : l.dot11EDCATable) {
            // 2^n - 1 with n from 0 to 15 is what the writers accept; any other value would make
            // them refuse the element. CWmin and CWmax are drawn separately, so CWmin may be the
            // larger one.
            e.CWmin = (uint16_t)((1u << (rng() % 16)) - 1);
            e.CWmax = (uint16_t)((1u << (rng() % 16)) - 1);
            e.AIFSN = (uint16_t)(2 + rng() % 14); // stations never get below 2
            e.TXOPLimit = (uint16_t)rng();
        }
        dot11_phy_mib &phy = p.phy;
        // The width bits are left at zero because channel() sets them to match the channel
        // numbers.
        phy.phyState = (uint32_t)rng() & ~DOT11_PHY_CHANNEL_WIDTH_MASK;
        phy.dot11DTIMPeriod = (uint8_t)(1 + rng() % 5);
        return p;
    };
    auto channel = [](profile &p, uint8_t primary, uint8_t secondary, unsigned width,
                      uint8_t center0, long offset) {
        // The DS element and HT Operation read the channel from two different attributes, so both
        // are set to the same number.
        p.phy.dot11CurrentFrequency = p.phy.dot11CurrentPrimaryChannel = primary;
        p.phy.dot11CurrentSecondaryChannel = secondary;
        p.phy.dot11CurrentChannelCenterFrequencyIndex0 = center0;
        put(p.phy.phyState, DOT11_PHY_CHANNEL_WIDTH_SHIFT, 3, width);
        p.secondary_offset = offset;
    };
    std::vector<profile> out;

    // No HT, VHT, HE or QoS bit is set, so checks() expects those fields to be absent from these
    // frames.
    profile bg = base("b/g", MAC_HR | MAC_OFDM | MAC_ERP,
                      {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36, 48, 72, 96, 108});
    channel(bg, 6, 0, 0, 0, 0);
    bg.rates = {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36};
    bg.ext_rates = {48, 72, 96, 108};
    out.push_back(bg);

    // Eight rates fill the first element, so the HT selector is alone in the extension.
    profile ht = base("HT only", MAC_OFDM | MAC_HT, {0x8c, 18, 0x98, 36, 48, 72, 96, 108});
    ht.lmac.bssOptions |= DOT11_BSS_HT_REQUIRED;
    channel(ht, 36, 40, 1, 0, 1);
    ht.rates = {0x8c, 18, 0x98, 36, 48, 72, 96, 108};
    ht.ext_rates = {0xff};
    out.push_back(ht);

    // Six rates and two selectors make exactly eight entries, and no extended rates element is
    // expected.
    profile vht = base("VHT 80 MHz", MAC_OFDM | MAC_HT | MAC_VHT, {0x8c, 18, 0x98, 36, 0xb0, 72});
    vht.lmac.bssOptions |= DOT11_BSS_HT_REQUIRED | DOT11_BSS_VHT_REQUIRED;
    channel(vht, 44, 48, 2, 42, 1);
    vht.rates = {0x8c, 18, 0x98, 36, 0xb0, 72, 0xff, 0xfe};
    out.push_back(vht);

    // 11 and 22 are listed, but MAC_HR is not set, so they drop out. Ten rates remain, eight in
    // the first element and 96 and 108 in the second.
    profile he = base("HE 160 MHz", MAC_OFDM | MAC_HT | MAC_VHT | MAC_QOS,
                      {0x82, 0x84, 11, 22, 0x8c, 18, 0x98, 36, 48, 72, 96, 108});
    he.lmac.vhtHeOptions |= VHTHE_HE;
    he.lmac.hePhyOptions |= 0x04u << 7; // 160 MHz in the HE channel width set
    channel(he, 100, 96, 3, 114, 3);
    he.rates = {0x82, 0x84, 0x8c, 18, 0x98, 36, 48, 72};
    he.ext_rates = {96, 108};
    out.push_back(he);

    profile country = base("16-triplet country", MAC_HR | MAC_OFDM | MAC_HT,
                           {0x82, 0x84, 0x8b, 0x96, 12, 18, 24});
    country.lmac.bssOptions |= DOT11_BSS_HT_REQUIRED;
    country.lmac.domainOptions |= 1;
    memcpy(country.lmac.dot11CountryString, "US ", 4);
    // First channels run from 1 to 181 in steps of 12 and a count is at most 11, so ranges do not
    // overlap. The count is at least 1, which keeps the list from ending early. Powers lie between
    // -10.00 and 29.99 dBm, so negative ones are covered too.
    for (int i = 0; i < 16; i++)
        country.lmac.dot11MultiDomainCapability[i] = {(uint8_t)(1 + 12 * i),
                                                      (uint8_t)(1 + rng() % 11),
                                                      (int16_t)((int)(rng() % 4000) - 1000)};
    channel(country, 11, 7, 1, 0, 3);
    country.rates = {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 0xff};
    out.push_back(country);

    // With both QoS bits set, the frame carries the EDCA and the WMM element, and the shared
    // fields show up eight times.
    profile wmm = base("WMM", MAC_OFDM | MAC_HT | MAC_QOS | MAC_WMM, {0x8c, 0x98, 0xb0});
    channel(wmm, 149, 0, 0, 0, 0);
    wmm.rates = {0x8c, 0x98, 0xb0};
    out.push_back(wmm);
    return out;
}

using expect_fn = std::function<std::vector<long>(const profile &)>;

// What tshark must show for each field, from the records' attributes.
struct field_check {
    const char *field;
    // Returns the values in the order in which they occur in the frame, one per occurrence. An
    // empty list means that the field must be absent.
    expect_fn expect;
};

// The list v is built even when present is false, so its expressions must be valid for any record.
std::vector<long> when(bool present, std::vector<long> v)
{
    return present ? v : std::vector<long>{};
}

// Bits lo..hi of the 80-bit Rx MCS bitmask, shifted down.
long mcs_bits(const uint8_t *mask, unsigned lo, unsigned hi)
{
    long v = 0;
    // Runs from hi down to lo, so the highest bit is pushed in first and ends on top. For 8 to 15
    // this reads byte 1 from its top bit down. The test comes before the decrement takes effect,
    // which lets the loop end correctly for lo = 0 although n is unsigned.
    for (unsigned n = hi + 1; n-- > lo;)
        v = v << 1 | ((mask[n / 8] >> (n % 8)) & 1);
    return v;
}

// Builds the table of expectations straight from the option bits, without calling a writer. The
// returned functions are used after this one has ended, so the helpers capture by value and not by
// reference.
std::vector<field_check> checks()
{
    using p = const profile &;
    auto ht = [](p x) { return (x.lmac.macOptions & MAC_HT) != 0; };
    auto vht = [](p x) { return (x.lmac.macOptions & MAC_VHT) != 0; };
    auto he = [](p x) { return (x.lmac.vhtHeOptions & VHTHE_HE) != 0; };
    auto htv = [](p x) { return x.lmac.htVhtOptions; };
    auto mac = [](p x) { return x.lmac.macOptions; };
    auto vh = [](p x) { return x.lmac.vhtHeOptions; };
    // word is a plain function pointer, which a lambda without captures converts to. The getters
    // passed here must therefore capture nothing and return exactly uint32_t.
    auto ht_bit = [=](uint32_t (*word)(p), unsigned shift, unsigned width = 1) -> expect_fn {
        return [=](p x) { return when(ht(x), {(long)bit(word(x), shift, width)}); };
    };
    auto vht_bit = [=](uint32_t (*word)(p), unsigned shift, unsigned width = 1) -> expect_fn {
        return [=](p x) { return when(vht(x), {(long)bit(word(x), shift, width)}); };
    };
    // The cast is needed to match the pointer type that ht_bit() takes, since bssOptions is not a
    // 32-bit word.
    auto bss_word = [](p x) { return (uint32_t)x.lmac.bssOptions; };
    // Rx MCS bitmasks: HT Capabilities (every listed MCS) then HT Operation (basic ones).
    auto mcs = [=](unsigned lo, unsigned hi) -> expect_fn {
        return [=](p x) {
            if (!ht(x))
                return std::vector<long>{};
            uint8_t all[10] = {}, basic[10] = {};
            for (int i = 0; i < 76; i++) {
                unsigned m = x.lmac.dot11HTOperationalMCSSet[i], n = m & 0x7f;
                // Indexes above 76 have no place in the mask. A zero in the first entry is MCS 0,
                // but a later zero is an unused entry and must not set bit 0.
                if (n > 76 || (m == 0 && i > 0))
                    continue;
                // An entry of 0x87 is MCS 7 and basic, so it sets bit 7 of byte 0 in both masks;
                // 0x07 sets it only in the first.
                all[n / 8] |= (uint8_t)(1 << (n % 8));
                if (m & 0x80)
                    basic[n / 8] |= (uint8_t)(1 << (n % 8));
            }
            return std::vector<long>{mcs_bits(all, lo, hi), mcs_bits(basic, lo, hi)};
        };
    };
    auto vht_map = [=](bool rx, unsigned ss) -> expect_fn {
        return [=](p x) {
            const uint8_t *m = rx ? x.lmac.dot11VHTRxVHTMCSMap : x.lmac.dot11VHTTxVHTMCSMap;
            return when(vht(x), {(long)(m[ss] & 3)});
        };
    };
    // tshark uses the same field names for the EDCA and the WMM element, so the four categories
    // are listed once for each element present, EDCA first. The table index also serves as the
    // category number.
    auto edca = [](long (*get)(const dot11_edca_entry &, unsigned)) -> expect_fn {
        return [=](p x) {
            std::vector<long> v;
            for (uint32_t opt : {MAC_QOS, MAC_WMM})
                if (x.lmac.macOptions & opt)
                    for (unsigned aci = 0; aci < 4; aci++)
                        v.push_back(get(x.lmac.dot11EDCATable[aci], aci));
            return v;
        };
    };
    std::vector<field_check> c = {
        {"wlan.fixed.capabilities.ess", [](p) { return std::vector<long>{1}; }},
        {"wlan.fixed.capabilities.privacy", [](p) { return std::vector<long>{0}; }},
        {"wlan.fixed.capabilities.short_preamble",
         [=](p x) { return std::vector<long>{bit(mac(x), 24)}; }},
        {"wlan.fixed.capabilities.spec_man",
         [](p x) { return std::vector<long>{bit(x.lmac.domainOptions, 3)}; }},
        {"wlan.fixed.capabilities.qos", [=](p x) { return std::vector<long>{bit(mac(x), 17)}; }},
        {"wlan.fixed.capabilities.short_slot_time",
         [](p x) { return std::vector<long>{bit(x.phy.phyState, 23)}; }},
        {"wlan.fixed.capabilities.apsd", [=](p x) { return std::vector<long>{bit(mac(x), 21)}; }},
        {"wlan.fixed.capabilities.radio_measurement",
         [](p x) { return std::vector<long>{bit(x.lmac.domainOptions, 5)}; }},
        {"wlan.ds.current_channel",
         [](p x) { return std::vector<long>{x.phy.dot11CurrentFrequency}; }},
        {"wlan.tim.dtim_count", [](p) { return std::vector<long>{0}; }},
        {"wlan.tim.dtim_period", [](p x) { return std::vector<long>{x.phy.dot11DTIMPeriod}; }},
        {"wlan.supported_rates", [](p x) { return x.rates; }},
        {"wlan.extended_supported_rates", [](p x) { return x.ext_rates; }},
        {"wlan.country_info.fnm.fcn",
         [](p x) {
             std::vector<long> v;
             // Takes each table entry without looking at its count. This matches the frame because
             // the country profile fills the table with counts above zero.
             for (const auto &t : x.lmac.dot11MultiDomainCapability)
                 if (x.lmac.domainOptions & 1)
                     v.push_back(t.firstChannel);
             return v;
         }},
        {"wlan.country_info.fnm.nc",
         [](p x) {
             std::vector<long> v;
             for (const auto &t : x.lmac.dot11MultiDomainCapability)
                 if (x.lmac.domainOptions & 1)
                     v.push_back(t.numberOfChannels);
             return v;
         }},
        {"wlan.country_info.fnm.mtpl",
         [](p x) {
             std::vector<long> v;
             for (const auto &t : x.lmac.dot11MultiDomainCapability)
                 if (x.lmac.domainOptions & 1)
                     v.push_back(t.maximumTransmitPowerLevel / 100);
             return v;
         }},
        {"wlan.erp_info.erp_present",
         [](p x) { return when(x.lmac.macOptions & MAC_ERP, {bit(x.phy.phyState, 16)}); }},
        {"wlan.erp_info.use_protection",
         [](p x) { return when(x.lmac.macOptions & MAC_ERP, {bit(x.phy.phyState, 17)}); }},
        {"wlan.erp_info.barker_preamble_mode",
         [](p x) { return when(x.lmac.macOptions & MAC_ERP, {bit(x.phy.phyState, 18)}); }},
        // HT Capabilities
        {"wlan.ht.capabilities.ldpccoding", ht_bit(htv, 6)},
        {"wlan.ht.capabilities.width", ht_bit(mac, 29)},
        {"wlan.ht.capabilities.sm",
         [=](p x) { return when(ht(x), {(long)((bit(x.lmac.bssOptions, 6, 2) + 3) & 3)}); }},
        {"wlan.ht.capabilities.green", ht_bit(htv, 3)},
        {"wlan.ht.capabilities.short20", ht_bit(htv, 4)},
        {"wlan.ht.capabilities.short40", ht_bit(htv, 5)},
        {"wlan.ht.capabilities.txstbc", ht_bit(htv, 7)},
        {"wlan.ht.capabilities.rxstbc",
         [=](p x) { return when(ht(x), {bit(htv(x), 8) ? std::min(bit(htv(x), 0, 3), 3u) : 0}); }},
        {"wlan.ht.capabilities.delayedblockack", ht_bit(bss_word, 8)},
        {"wlan.ht.capabilities.amsdu", ht_bit(bss_word, 9)},
        {"wlan.ht.capabilities.dsscck", ht_bit(mac, 6)},
        {"wlan.ht.capabilities.lsig", ht_bit(bss_word, 11)},
        {"wlan.ht.ampduparam.maxlength", ht_bit(bss_word, 12, 2)},
        {"wlan.ht.ampduparam.mpdudensity", ht_bit(mac, 0, 3)},
        {"wlan.ht.mcsset.rxbitmask.0to7", mcs(0, 7)},
        {"wlan.ht.mcsset.rxbitmask.8to15", mcs(8, 15)},
        {"wlan.ht.mcsset.rxbitmask.16to23", mcs(16, 23)},
        {"wlan.ht.mcsset.rxbitmask.24to31", mcs(24, 31)},
        {"wlan.ht.mcsset.rxbitmask.32", mcs(32, 32)},
        {"wlan.ht.mcsset.rxbitmask.33to38", mcs(33, 38)},
        {"wlan.ht.mcsset.rxbitmask.39to52", mcs(39, 52)},
        {"wlan.ht.mcsset.rxbitmask.53to76", mcs(53, 76)},
        {"wlan.ht.mcsset.highestdatarate",
         [=](p x) {
             // The value is expected twice because both HT Capabilities and HT Operation carry an
             // MCS set, and tshark reports the two under one name.
             long r = x.lmac.dot11HighestSupportedDataRate;
             return when(ht(x), {r, r});
         }},
        {"wlan.ht.mcsset.txsetdefined",
         [=](p x) {
             long b = bit(htv(x), 10);
             return when(ht(x), {b, b});
         }},
        {"wlan.ht.mcsset.txrxmcsnotequal",
         [=](p x) {
             long b = bit(htv(x), 11);
             return when(ht(x), {b, b});
         }},
        {"wlan.ht.mcsset.txmaxss",
         [=](p x) {
             long b = bit(htv(x), 12, 2);
             return when(ht(x), {b, b});
         }},
        {"wlan.ht.mcsset.txunequalmod",
         [=](p x) {
             long b = bit(htv(x), 14);
             return when(ht(x), {b, b});
         }},
        {"wlan.htex.capabilities.pco", ht_bit(mac, 3)},
        {"wlan.htex.capabilities.transtime",
         [=](p x) { return when(ht(x), {bit(mac(x), 3) ? bit(mac(x), 4, 2) : 0}); }},
        {"wlan.htex.capabilities.mcs", ht_bit(mac, 7, 2)},
        {"wlan.htex.capabilities.htc", ht_bit(mac, 9)},
        {"wlan.htex.capabilities.rdresponder", ht_bit(mac, 10)},
        // HT Operation
        {"wlan.ht.info.primarychannel",
         [=](p x) { return when(ht(x), {x.phy.dot11CurrentPrimaryChannel}); }},
        {"wlan.ht.info.secchanoffset", [=](p x) { return when(ht(x), {x.secondary_offset}); }},
        {"wlan.ht.info.chanwidth", [=](p x) { return when(ht(x), {bit(x.phy.phyState, 24)}); }},
        {"wlan.ht.info.rifs", [=](p x) { return when(ht(x), {bit(x.phy.phyState, 10)}); }},
        {"wlan.ht.info.ht_protection",
         [=](p x) { return when(ht(x), {bit(x.phy.phyState, 8, 2)}); }},
        {"wlan.ht.info.greenfield", [=](p x) { return when(ht(x), {bit(x.phy.phyState, 12)}); }},
        {"wlan.ht.info.obssnonht", [=](p x) { return when(ht(x), {bit(x.phy.phyState, 15)}); }},
        {"wlan.ht.info.dualcts", [=](p x) { return when(ht(x), {bit(x.phy.phyState, 13)}); }},
        {"wlan.ht.info.lsigprotsupport",
         [=](p x) { return when(ht(x), {bit(x.phy.phyState, 11)}); }},
        {"wlan.ht.info.pco.active", [=](p x) { return when(ht(x), {bit(x.phy.phyState, 14)}); }},
        // VHT Capabilities
        {"wlan.vht.capabilities.maxmpdulength", vht_bit(htv, 15, 2)},
        {"wlan.vht.capabilities.supportedchanwidthset", vht_bit(htv, 22, 2)},
        {"wlan.vht.capabilities.rxldpc", vht_bit(htv, 26)},
        {"wlan.vht.capabilities.short80", vht_bit(htv, 24)},
        {"wlan.vht.capabilities.short160", vht_bit(htv, 25)},
        {"wlan.vht.capabilities.txstbc", vht_bit(htv, 27)},
        {"wlan.vht.capabilities.rxstbc",
         [=](p x) {
             // The stream count matters only when bit 28 is set, and values above 4 are capped: 7
             // is sent as 4.
             return when(vht(x), {bit(htv(x), 28) ? std::min(bit(htv(x), 0, 3), 4u) : 0});
         }},
        {"wlan.vht.capabilities.subeamformer", vht_bit(vh, 2)},
        {"wlan.vht.capabilities.subeamformee", vht_bit(vh, 1)},
        {"wlan.vht.capabilities.beamformee_sts_cap",
         [=](p x) {
             // The field holds the count less one in three bits, so 5 becomes 4 and 12 is first
             // capped to 8 and becomes 7. A count of 0, or a station that is no SU beamformee,
             // gives 0.
             unsigned n = bit(vh(x), 9, 4);
             return when(vht(x), {bit(vh(x), 1) && n ? std::min(n, 8u) - 1 : 0});
         }},
        {"wlan.vht.capabilities.soundingdimensions",
         [=](p x) {
             // The same rule as for the beamformee count, but tied to bit 2, the SU beamformer.
             unsigned n = bit(vh(x), 5, 4);
             return when(vht(x), {bit(vh(x), 2) && n ? std::min(n, 8u) - 1 : 0});
         }},
        {"wlan.vht.capabilities.mubeamformer", vht_bit(vh, 4)},
        {"wlan.vht.capabilities.mubeamformee", vht_bit(vh, 3)},
        {"wlan.vht.capabilities.vhttxopps", vht_bit(htv, 21)},
        {"wlan.vht.capabilities.vhthtc", vht_bit(htv, 20)},
        {"wlan.vht.capabilities.maxampdu", vht_bit(htv, 17, 3)},
        {"wlan.vht.capabilities.linkadapt",
         [=](p x) { return when(vht(x), {bit(htv(x), 20) ? bit(htv(x), 29, 2) : 0}); }},
        {"wlan.vht.capabilities.rxpatconsist", vht_bit(htv, 31)},
        {"wlan.vht.capabilities.txpatconsist", vht_bit(vh, 0)},
        {"wlan.vht.mcsset.rxmcsmap.ss1", vht_map(true, 0)},
        {"wlan.vht.mcsset.rxmcsmap.ss4", vht_map(true, 3)},
        {"wlan.vht.mcsset.rxmcsmap.ss8", vht_map(true, 7)},
        {"wlan.vht.mcsset.txmcsmap.ss2", vht_map(false, 1)},
        {"wlan.vht.mcsset.txmcsmap.ss7", vht_map(false, 6)},
        {"wlan.vht.mcsset.rxhighestlonggirate",
         [=](p x) { return when(vht(x), {x.lmac.dot11VHTRxHighestDataRateSupported}); }},
        {"wlan.vht.mcsset.txhighestlonggirate",
         [=](p x) { return when(vht(x), {x.lmac.dot11VHTTxHighestDataRateSupported}); }},
        // VHT Operation
        {"wlan.vht.op.channelwidth",
         [=](p x) {
             unsigned w = bit(x.phy.phyState, DOT11_PHY_CHANNEL_WIDTH_SHIFT, 3);
             return when(vht(x), {w ? w - 1 : 0});
         }},
        {"wlan.vht.op.channelcenter0",
         [=](p x) { return when(vht(x), {x.phy.dot11CurrentChannelCenterFrequencyIndex0}); }},
        {"wlan.vht.op.channelcenter1",
         [=](p x) { return when(vht(x), {x.phy.dot11CurrentChannelCenterFrequencyIndex1}); }},
        {"wlan.vht.op.basicmcsmap", [=](p x) { return when(vht(x), {0xfffc}); }},
        // HE Operation
        // HE Capabilities: checked field by field with its own tests; here its
        // place in the template.
        {"wlan.ext_tag.he_phy_cap.fbytes",
         [=](p x) { return when(he(x), {bit(x.lmac.hePhyOptions, 7, 7)}); }},
        {"wlan.ext_tag.he_operation.twt_required",
         [=](p x) { return when(he(x), {bit(x.lmac.heMacOptions, 20)}); }},
        {"wlan.ext_tag.he_operation.txop_duration_rts_thresh",
         [=](p x) { return when(he(x), {bit(x.lmac.heMacOptions, 0, 10)}); }},
        {"wlan.ext_tag.he_operation.vht_op_info_present",
         [=](p x) { return when(he(x), {bit(vh(x), 14)}); }},
        {"wlan.ext_tag.he_operation.co_hosted_bss",
         [=](p x) { return when(he(x), {bit(x.lmac.heMacOptions, 17)}); }},
        {"wlan.ext_tag.he_operation.6ghz_operation_information_present",
         [=](p x) { return when(he(x), {0}); }},
        {"wlan.ext_tag.bss_color_information.partial_bss_color",
         [=](p x) { return when(he(x), {bit(x.lmac.heMacOptions, 14)}); }},
        {"wlan.ext_tag.he_operation.basic_he_mcs_and_nss",
         [=](p x) { return when(he(x), {0xfffc}); }},
        // EDCA Parameter Set and WMM Parameter
        {"wlan.wfa.ie.wme.acp.aci",
         edca([](const dot11_edca_entry &, unsigned aci) { return (long)aci; })},
        {"wlan.wfa.ie.wme.acp.acm", edca([](const dot11_edca_entry &, unsigned) { return 0L; })},
        {"wlan.wfa.ie.wme.acp.aifsn",
         edca([](const dot11_edca_entry &e, unsigned) { return (long)e.AIFSN; })},
        {"wlan.wfa.ie.wme.acp.cw.min",
         edca([](const dot11_edca_entry &e, unsigned) { return (long)e.CWmin; })},
        {"wlan.wfa.ie.wme.acp.cw.max",
         edca([](const dot11_edca_entry &e, unsigned) { return (long)e.CWmax; })},
        {"wlan.wfa.ie.wme.acp.txop_limit",
         edca([](const dot11_edca_entry &e, unsigned) { return (long)e.TXOPLimit; })},
        // The EDCA Parameter Set's QoS Info is 0; the WMM one announces U-APSD.
        {"wlan.wfa.ie.wme.qos_info.ap.u_apsd",
         [](p x) {
             // The order is that of the elements in the frame: the EDCA entry comes before the WMM
             // entry.
             std::vector<long> v;
             if (x.lmac.macOptions & MAC_QOS)
                 v.push_back(0);
             if (x.lmac.macOptions & MAC_WMM)
                 v.push_back(bit(x.lmac.macOptions, 22));
             return v;
         }},
    };
    return c;
}

// Splits tshark's comma-separated occurrences. An empty string gives an empty list, which is what
// an absent field is compared with.
std::vector<long> numbers(const std::string &s)
{
    std::vector<long> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos)
            end = s.size();
        // Base 0 accepts both notations that tshark prints: 0x82 gives 130 and 12 gives 12. Text
        // that is not a number makes std::stol throw, and the test fails.
        out.push_back(std::stol(s.substr(pos, end - pos), nullptr, 0));
        pos = end + 1;
    }
    return out;
}

class Dot11IeBssTshark : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        packet_config cfg = packet_config_default;
        // A few packets are enough, because frame() releases its packet before it returns.
        cfg.packet_count = 8;
        pool = packet_pool_create(&cfg);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override { mempool_put(pool); }

    // A beacon or probe response made by the frame builders from the template.
    bytes frame(const profile &x, const bytes &ies, bool probe)
    {
        // The list holds pointers into ies, so ies must not be changed or freed until the frame
        // has been built.
        std::vector<const uint8_t *> list;
        for (size_t pos = 0; pos + 2 <= ies.size(); pos += ies[pos + 1] + 2)
            list.push_back(ies.data() + pos);
        // The order matters: the second call replaces the short slot bit that the first derived
        // from the station's abilities with the radio's current state.
        uint16_t capab = dot11_capab_short_slot(dot11_capab_from_lmac_mib(&x.lmac), &x.phy);
        const uint8_t sta[6] = {2, 1, 2, 3, 4, 5};
        packet *p = packet_alloc(pool, 0);
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns bytes.
        EXPECT_NE(p, nullptr);
        int r = probe ? dot11_make_probe_resp(p, x.lmac.dot11StationID, sta, 100, capab,
                                              list.data(), list.size())
                      : dot11_make_beacon(p, x.lmac.dot11StationID, 100, capab, list.data(),
                                          list.size());
        EXPECT_EQ(r, 0);
        // The bytes are copied out before the packet goes back to the pool, after which its data
        // must not be read.
        bytes f(p->data, p->data + p->length);
        packet_release(p);
        return f;
    }

    mempool *pool = nullptr;
    testsupport::TempDir tmp;
};

TEST_F(Dot11IeBssTshark, ProfilesDissectCleanlyWithEveryFieldFromTheRecords)
{
    REQUIRE_PROGRAM("tshark");
    std::mt19937 rng(1803);
    std::vector<profile> all;
    // Three rounds of six profiles give 18 records and, with a beacon and a probe response for
    // each, 36 frames.
    for (int round = 0; round < 3; round++)
        for (auto &x : profiles(rng))
            all.push_back(x);
    std::vector<bytes> frames;
    // Element 0 with an eight-byte name, placed in front of the template's elements.
    const uint8_t ssid[] = {0, 8, 'v', 'e', 'v', 'i', 'r', 'a', 'r', 'e'};
    for (auto &x : all) {
        // Two frames are added per record, so the last address byte runs 0, 2, 4 and so on. Each
        // record gets its own transmitter, shared by its two frames.
        x.lmac.dot11StationID[5] = (uint8_t)frames.size();
        bytes ies(ssid, ssid + sizeof ssid);
        bytes t = template_of(x.lmac);
        // The writers know only the lmac record. The channel, DTIM period, protection and width
        // fields that checks() expects come from phy and are filled in here, so this has to happen
        // before the frames are built.
        refresh(x.phy, t);
        ies.insert(ies.end(), t.begin(), t.end());
        // The beacon goes first and the probe response second. The loop below relies on this when
        // it uses i / 2 for the record and i % 2 for the frame type.
        frames.push_back(frame(x, ies, false));
        frames.push_back(frame(x, ies, true));
    }
    auto list = checks();
    // These two fields are compared as text in the loop below and so have no entry in checks().
    std::vector<std::string> names = {"wlan.fc.type_subtype", "wlan.country_info.code"};
    for (const auto &c : list)
        names.push_back(c.field);
    auto got = dot11_tshark::dissect(tmp, frames, names);
    // The loop indexes got by frame number, so a different count has to stop the test here.
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        const profile &x = all[i / 2];
        const auto &f = got[i];
        SCOPED_TRACE(std::string(x.name) + (i % 2 ? " probe response" : " beacon"));
        EXPECT_TRUE(dot11_tshark::clean(f)) << f.at("_messages");
        EXPECT_EQ(f.at("wlan.fc.type_subtype"), i % 2 ? "0x0005" : "0x0008");
        if (x.lmac.domainOptions & 1) {
            EXPECT_EQ(f.at("wlan.country_info.code"), "US");
        }
        // Absent fields are checked as well: an element that a profile should not send fails here,
        // because its expected list is empty.
        for (const auto &c : list)
            EXPECT_EQ(numbers(f.at(c.field)), c.expect(x)) << c.field;
    }
}

} // namespace
