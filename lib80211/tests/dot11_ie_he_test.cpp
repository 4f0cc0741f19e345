// HE Capabilities: encoding from and decoding into the MIB tables, the
// normalisation, the PPE Thresholds field, the record-level writers and the
// station parser; tshark dissects elements of random records.
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_mib_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dot11_tshark.h"
#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;
using ppe_row = dot11PPEThresholdsMappingsTable;

// Overwrites one bit field of a packed record word and keeps the bits around it. For example
// put(l.hePhyOptions, 7, 7, 0x0c) clears bits 7-13 (mask 0x3f80) and stores 0x600 there. The tests
// use it to fill record fields by position, so shift and width must follow the layout that the
// library reads.
template <typename T> void put(T &word, unsigned shift, unsigned width, unsigned v)
{
    // The mask is built in 64 bits so that a field touching the top of a 32-bit word does not
    // overflow the shift. Width must stay below 64.
    uint64_t mask = ((1ull << width) - 1) << shift;
    // Bits of v beyond the width are masked off and so cannot spill into the neighbouring field.
    word = (T)((word & ~mask) | (((uint64_t)v << shift) & mask));
}

// Reads an unaligned field, least significant bit first, the order in which the element packs its
// bits. field(p, 7, 6) takes bit 7 of byte 0 as value bit 0 and bits 0-4 of byte 1 as value bits
// 1-5. There is no length check: the caller must know that the bytes exist.
unsigned field(const uint8_t *b, unsigned bit, unsigned width)
{
    unsigned v = 0;
    for (unsigned i = 0; i < width; i++, bit++)
        v |= ((b[bit / 8] >> (bit % 8)) & 1u) << i;
    return v;
}

// The PHY Capabilities bits of an element.
unsigned phy_bits(const bytes &e, unsigned bit, unsigned width = 1)
{
    // The PHY capabilities start at byte 9, after element ID, length, Extension ID and six bytes
    // of MAC capabilities. PHY bit 55, the PPE Thresholds Present bit, is therefore bit 7 of byte
    // 15.
    return field(e.data() + 9, bit, width);
}

// Builds one threshold row. The arguments are cut to the widths of their members (4, 2, 3 and 3
// bits), so an NSS of 0, 9 or 12 survives and can serve as an invalid row.
ppe_row row(unsigned nss, unsigned ru, unsigned ppet8, unsigned ppet16)
{
    ppe_row r = {};
    r.dot11PPEThresholdsMappingNSS = nss & 15;
    r.dot11PPEThresholdsMappingRUIndex = ru & 3;
    r.dot11PPEThresholdsMappingPPET8 = ppet8 & 7;
    r.dot11PPEThresholdsMappingPPET16 = ppet16 & 7;
    return r;
}

// Gives a row as the 16-bit word in which the records store it, so rows can be put into
// ppeThresholds or compared in a single step. memcpy avoids reading the struct through a pointer
// of another type.
uint16_t row_word(const ppe_row &r)
{
    uint16_t w;
    memcpy(&w, &r, 2);
    return w;
}

// The four tables of one side, zeroed (padding included) before use.
struct tables {
    dot11StationConfig sc;
    dot11HEStationConfig he;
    dot11PhyHE phy;
    dot11HETransmitBeamformingConfig bf;

    // The comparison below uses memcmp, so padding with leftover stack contents would make equal
    // tables look different. The memset also requires that the members stay plain data, without
    // constructors or pointers they own.
    tables() { memset(this, 0, sizeof *this); }
    // Collects the four tables from one record through the MIB getters. The callers pass either a
    // BSS record or a station record and null for the other.
    static tables of(const dot11_lmac_mib *lmac, const dot11_lsta_mib *lsta)
    {
        tables t;
        dot11_mib_get_station_config(&t.sc, nullptr, nullptr, lmac, nullptr, nullptr, lsta, nullptr,
                                     nullptr);
        dot11_mib_get_he_station_config(&t.he, lmac, lsta);
        dot11_mib_get_phy_he(&t.phy, lmac, lsta);
        dot11_mib_get_he_txbf_config(&t.bf, lmac, lsta);
        return t;
    }
    // Encodes the tables with the given rows and returns exactly the bytes of the element. The
    // largest element is 32 bytes of fixed part and MCS maps plus 25 bytes of PPE Thresholds, 57
    // in all, so 64 are enough.
    bytes encode(const std::vector<ppe_row> &rows) const
    {
        uint8_t buf[64];
        int n =
            dot11_ie_encode_he_cap(&sc, &he, &phy, &bf, rows.data(), rows.size(), buf, sizeof buf);
        EXPECT_GT(n, 0);
        // The encoder returns the size the element needs, even where the room is smaller, and n is
        // then used as the length of the copy.
        EXPECT_LE(n, (int)sizeof buf);
        return bytes(buf, buf + n);
    }
    // Three tables are compared byte by byte, spare bits included. Of the station configuration
    // only the QTP attribute counts, so a difference in another member of sc does not show here.
    bool operator==(const tables &o) const
    {
        return memcmp(&he, &o.he, sizeof he) == 0 && memcmp(&phy, &o.phy, sizeof phy) == 0 &&
               memcmp(&bf, &o.bf, sizeof bf) == 0 &&
               sc.ext11QTPOptionImplemented == o.sc.ext11QTPOptionImplemented;
    }
};

// Starts from the default BSS record, turns HE on and sets the channel width set. In that set, bit
// 2 (0x04) stands for 160 MHz and bit 3 (0x08) for 80+80 MHz, and each adds one pair of MCS maps
// to the element.
dot11_lmac_mib he_bss(unsigned width_set)
{
    dot11_lmac_mib l = dot11_default_lmac_mib;
    // Bit 13 is the switch the writer looks at: with the word at 0 it produces no element. The
    // plain assignment also clears the other options in this word.
    l.vhtHeOptions = 1u << 13;
    put(l.hePhyOptions, 7, 7, width_set);
    return l;
}

// The shortest element has 24 bytes: 3 of header, 6 of MAC capabilities, 11 of PHY capabilities
// and 4 for the Rx and Tx maps up to 80 MHz.
TEST(Dot11IeHeEncode, SizeFollowsTheWidthSetAndThePpeField)
{
    // The sizes are 24 plus 4 for each of width bits 2 and 3: 0x04 gives 28 and 0x0c gives 32. In
    // the last case NSS 1-2 and RU indexes 0-1 make four entries, so 7 + 4 * 6 = 31 bits, rounded
    // up to 4 bytes.
    struct {
        const char *what;
        unsigned width_set;
        std::vector<uint16_t> rows;
        int size;
    } cases[] = {
        {"80 MHz", 0x02, {}, 24},
        {"160 MHz", 0x04, {}, 28},
        {"160 and 80+80 MHz", 0x0c, {}, 32},
        {"80+80 only", 0x08, {}, 28},
        {"160 MHz with two PPE rows",
         0x04,
         {row_word(row(1, 0, 1, 2)), row_word(row(2, 1, 3, 4))},
         28 + 4},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        dot11_lmac_mib l = he_bss(t.width_set);
        std::copy(t.rows.begin(), t.rows.end(), l.ppeThresholds);
        // The record keeps its number of rows apart from the rows themselves, in bits 6-11 of
        // domainOptions, so both have to be set.
        put(l.domainOptions, 6, 6, (unsigned)t.rows.size());
        uint8_t buf[64];
        // An ASSERT, because the size is used below to copy the element out of the buffer.
        ASSERT_EQ(dot11_ie_write_he_cap(&l, buf, sizeof buf), t.size);
        EXPECT_EQ(buf[0], 255);
        // The length octet does not count the ID and itself, so 28 bytes carry the length 26. ID
        // 255 marks an extended element, and the Extension ID 35 in the third byte makes it HE
        // Capabilities.
        EXPECT_EQ(buf[1], t.size - 2);
        EXPECT_EQ(buf[2], 35);
        EXPECT_EQ(phy_bits(bytes(buf, buf + t.size), 55), t.rows.empty() ? 0u : 1u);
    }
    // Without the HE switch the writer returns 0, meaning that there is no element to add, even
    // though a width set is still stored in the record.
    dot11_lmac_mib no_he = he_bss(0x0c);
    no_he.vhtHeOptions = 0;
    uint8_t buf[64];
    EXPECT_EQ(dot11_ie_write_he_cap(&no_he, buf, sizeof buf), 0);
}

// Checks the packing bit by bit: 3 bits of NSS count minus 1, 4 bits of RU index bitmask, then one
// 6-bit entry for each NSS and RU index in the bitmask, padded to a whole byte.
TEST(Dot11IeHeEncode, PpeThresholdsField)
{
    tables t;
    // NSS 1 RU 0 and NSS 2 RU 1: count 2, RU bitmask 0x3, four 6-bit entries,
    // NSS 1 RU 1 and NSS 2 RU 0 "none" (7/7).
    bytes e = t.encode({row(1, 0, 2, 5), row(2, 1, 4, 3)});
    // 7 bits of header and four entries of 6 bits make 31 bits, so 4 bytes follow the fixed 24.
    ASSERT_EQ(e.size(), 24u + 4);
    EXPECT_EQ(phy_bits(e, 55), 1u);
    const uint8_t *p = e.data() + 24;
    EXPECT_EQ(field(p, 0, 3), 1u);                                  // NSS count minus 1
    EXPECT_EQ(field(p, 3, 4), 0x3u);                                // RU index bitmask
    // Entries run through the RU indexes of NSS 1 first, then those of NSS 2. PPET16 comes before
    // PPET8, the reverse of the argument order of row(): row(1, 0, 2, 5) is expected as {5, 2}.
    const unsigned expect[4][2] = {{5, 2}, {7, 7}, {7, 7}, {3, 4}}; // PPET16, PPET8
    // Entry i starts at bit 7 + 6 * i, so the last one covers bits 25-30 and leaves bit 31 as
    // padding.
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(field(p, 7 + 6 * i, 3), expect[i][0]) << i;
        EXPECT_EQ(field(p, 10 + 6 * i, 3), expect[i][1]) << i;
    }
    EXPECT_EQ(field(p, 31, 1), 0u); // padding

    // The last row of a pair wins; rows with NSS 0 or above 8 are not thresholds.
    e = t.encode({row(1, 2, 1, 1), row(0, 0, 2, 2), row(9, 3, 2, 2), row(1, 2, 6, 5)});
    // One stream and one RU index remain: 7 + 6 = 13 bits, 2 bytes. Had the row with NSS 9
    // counted, its RU index 3 would have added a bit to the bitmask and entries to the field.
    ASSERT_EQ(e.size(), 24u + 2);
    p = e.data() + 24;
    // The count bits are 0 for one stream, and RU index 2 sets bit 2 of the mask (0x4), which
    // starts at bit 3 of the field.
    EXPECT_EQ(field(p, 0, 7), 0u | 0x4 << 3);
    // PPET16 5 lies in the low three bits and PPET8 6 above it, both from the second row for NSS 1
    // and RU index 2; the first row's 1/1 is gone.
    EXPECT_EQ(field(p, 7, 6), 5u | 6 << 3);

    // Only invalid rows: no field, so no PPE Thresholds Present bit, and the
    // nominal packet padding is announced instead.
    t.phy.ext11HENominalPacketPadding = 2;
    e = t.encode({row(0, 1, 1, 1), row(12, 0, 1, 1)});
    ASSERT_EQ(e.size(), 24u);
    EXPECT_EQ(phy_bits(e, 55), 0u);
    EXPECT_EQ(phy_bits(e, 78, 2), 2u);
    // The padding value 2 is still in the table, but a single valid row is enough for the element
    // to carry 0 there, since the thresholds take its place.
    e = t.encode({row(1, 0, 1, 1)});
    EXPECT_EQ(phy_bits(e, 78, 2), 0u);

    // Eight streams on all four RU indexes: the largest field, 25 bytes.
    std::vector<ppe_row> all;
    // The RU indexes are given in the order 3, 0, 1, 2: rows need not be sorted, as each entry is
    // placed by its NSS and RU index.
    for (unsigned n = 1; n <= 8; n++)
        all.push_back(row(n, 3, 0, 0)), all.push_back(row(n, 0, 0, 0)),
            all.push_back(row(n, 1, 0, 0)), all.push_back(row(n, 2, 0, 0));
    // 7 + 8 * 4 * 6 = 199 bits, rounded up to 25 bytes.
    EXPECT_EQ(t.encode(all).size(), 24u + 25);
}

TEST(Dot11IeHeEncode, PpeCountOfFortyReadsOnlyTheRowsThatExist)
{
    // A record claiming 40 rows: the 32 stored ones are used and nothing past them.
    dot11_lmac_mib l = he_bss(0x04);
    // The 6-bit count can claim up to 63 rows, while the record has room for 32, so the claimed
    // number cannot be used as a loop bound as it stands.
    put(l.domainOptions, 6, 6, 40);
    // The 32 slots cover each pair of NSS 1-8 and RU index 0-3 once, which gives the largest
    // field. Slot 9, for instance, becomes NSS 2, RU index 1, PPET8 1 and PPET16 6.
    for (unsigned i = 0; i < 32; i++)
        l.ppeThresholds[i] = row_word(row(1 + i % 8, i / 8, i % 8, 7 - i % 8));
    uint8_t buf[64];
    int n = dot11_ie_write_he_cap(&l, buf, sizeof buf);
    ASSERT_EQ(n, 28 + 25);
    // The station record has its own layout: HE is bit 0 of heMacOptions and the row count sits in
    // bits 4-9 of hePpeOptions. All stored rows are zero here, so they have NSS 0 and no PPE field
    // is written despite the count of 40.
    dot11_lsta_mib s = {};
    put(s.heMacOptions, 0, 1, 1);
    put(s.hePpeOptions, 4, 6, 40);
    EXPECT_EQ(dot11_ie_write_he_cap_lsta(&s, buf, sizeof buf), 24 + 0);

    // The encoder clamps a count given to it directly, too.
    std::vector<ppe_row> rows(48, row(1, 0, 1, 1));
    tables t;
    uint8_t out[64];
    EXPECT_EQ(dot11_ie_encode_he_cap(&t.sc, &t.he, &t.phy, &t.bf, rows.data(), 40, out, sizeof out),
              24 + 2);
}

// Writes one element into every room from 0 to two bytes more than it needs. The return value must
// stay the full size, so a caller can tell from it that the room was too small.
TEST(Dot11IeHeEncode, NoByteBeyondTheRoomAndAlwaysTheFullSize)
{
    dot11_lmac_mib l = he_bss(0x0c);
    put(l.domainOptions, 6, 6, 3);
    l.ppeThresholds[0] = row_word(row(3, 2, 1, 1));
    // All ones also sets the whole width set, including bits 2 and 3, so both extra map pairs are
    // present and the part before the PPE field has 32 bytes.
    l.hePhyOptions = 0xffffffff;
    uint8_t full[64];
    int size = dot11_ie_write_he_cap(&l, full, sizeof full);
    ASSERT_EQ(size, 32 + 4); // 3 streams, one RU index: 7 + 18 bits
    for (int len = 0; len <= size + 2; len++) {
        SCOPED_TRACE(len);
        uint8_t buf[64];
        // The fill pattern makes a write behind the given room visible: every byte from len on
        // must still be 0xee.
        memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(dot11_ie_write_he_cap(&l, buf, len), size);
        for (size_t i = len; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], 0xee) << "byte " << i;
        // ID and length appear as soon as two bytes fit, and the length is that of the complete
        // element, not of the part that was written.
        if (len >= 2) {
            EXPECT_EQ(memcmp(buf, full, 2), 0);
        }
        // A room of 3 to 23 bytes gets no piece of the body: byte 2 keeps the fill pattern. Below
        // 3 the loop above has already checked that byte. From 24 bytes on, the fixed part and the
        // first map pair must be there.
        if (len < 24) {
            EXPECT_EQ(buf[2], len >= 3 ? 0xee : buf[2]); // nothing past ID and length
        } else {
            EXPECT_EQ(memcmp(buf, full, 24), 0);
        }
    }
}

// The decoder receives a pointer and no buffer size, so it has to judge an element by its length
// octet. Each case must return -1 before any table has been touched.
TEST(Dot11IeHeDecode, RefusedElementsLeaveTheTablesAlone)
{
    tables t;
    t.phy.dot11HECurrentChannelWidthSet = 0x0c;
    // NSS up to 2 with one RU index gives 7 + 2 * 6 = 19 bits, hence the 3 bytes of PPE field
    // behind the 32.
    bytes good = t.encode({row(2, 1, 1, 1)}); // 32 + 3 bytes
    // Shortens a copy and corrects its length octet, so the element is consistent in itself and
    // just too short for what its capability bits announce.
    auto cut = [](bytes e, size_t size) {
        e.resize(size);
        e[1] = (uint8_t)(size - 2);
        return e;
    };
    bytes other = good;
    // Extension ID 36 is HE Operation. The remaining bytes are those of the valid element, so the
    // ID alone must cause the refusal.
    other[2] = 36;
    // Without rows this is 32 bytes long, as the width set is 0x0c. Cut to 24, it keeps the bits
    // for 160 and 80+80 MHz but has lost both map pairs.
    bytes short_160 = t.encode({});
    short_160 = cut(short_160, 24);
    struct {
        const char *what;
        bytes e;
    } cases[] = {
        {"length 21", cut(good, 23)},
        {"HE Operation", other},
        {"160 MHz announced, ends at 24", short_160},
        {"80+80 announced, ends at 28", cut(good, 28)},
        {"PPE announced, none there", cut(good, 32)},
        {"PPE field cut", cut(good, 34)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tables d;
        // A nonzero pattern in the HE table shows stray writes that store zeros; in a cleared
        // table they would go unnoticed.
        memset(&d.he, 0x5a, sizeof d.he);
        tables before = d;
        ppe_row rows[32];
        EXPECT_EQ(dot11_ie_decode_he_cap(c.e.data(), &d.sc, &d.he, &d.phy, &d.bf, rows), -1);
        EXPECT_TRUE(d == before);
    }
    // The uncut element is accepted, which ties the refusals above to the cuts and the changed ID.
    tables d;
    ppe_row rows[32];
    // The return value is the number of rows, and they cover the grid of the field rather than the
    // rows once encoded. Just NSS 2 was given, yet NSS 1 comes back as well, with 7/7 for "none".
    EXPECT_EQ(dot11_ie_decode_he_cap(good.data(), &d.sc, &d.he, &d.phy, &d.bf, rows), 2);
    EXPECT_EQ(row_word(rows[0]), row_word(row(1, 1, 7, 7)));
    EXPECT_EQ(row_word(rows[1]), row_word(row(2, 1, 1, 1)));
}

// A random table set that the writer's conditions leave whole: normalised,
// counts of 1..8 where they are sent as "value minus 1", the fields above
// 80 MHz as a receiver reads them back when the element has no 160 MHz.
tables random_tables(std::mt19937 &rng, bool with_ppe)
{
    tables t;
    // Fills the tables as raw bytes, which reaches every attribute without naming it. The HE table
    // is filled just up to its MCS maps, as those need a limited range.
    for (auto *p : {(uint8_t *)&t.he, (uint8_t *)&t.phy, (uint8_t *)&t.bf}) {
        size_t n = p == (uint8_t *)&t.he
                       ? offsetof(dot11HEStationConfig, ext11HERxHEMCSMapLessThanOrEqualTo80)
                       : (p == (uint8_t *)&t.phy ? sizeof t.phy : sizeof t.bf);
        for (size_t i = 0; i < n; i++)
            p[i] = (uint8_t)rng();
    }
    // A map entry has two bits on air, so a value above 3 could not come back from the element.
    for (auto *m :
         {t.he.ext11HERxHEMCSMapLessThanOrEqualTo80, t.he.ext11HETxHEMCSMapLessThanOrEqualTo80,
          t.he.ext11HERxHEMCSMap160, t.he.ext11HETxHEMCSMap160, t.he.ext11HERxHEMCSMap80Plus80,
          t.he.ext11HETxHEMCSMap80Plus80})
        for (int i = 0; i < 8; i++)
            m[i] = (uint8_t)(rng() % 4);
    for (auto &b : t.he.heParams)
        b = (uint8_t)rng();
    t.sc.ext11QTPOptionImplemented = rng() & 1;
    // Bit 2 of the width set announces 160 MHz. It decides whether the fields for more than 80 MHz
    // are sent with their values or as 0.
    bool wide = t.phy.dot11HECurrentChannelWidthSet & 4;
    // These counts travel as value minus 1 in three bits, so 1-8 is the range that survives. A 0
    // would be sent like a 1 and come back as 1.
    t.bf.dot11HEBeamformeeSTSSupportLessThanOrEqualTo80 = 1 + rng() % 8;
    // Without 160 MHz the field is sent as 0, which reads back as one stream, so 1 is the value
    // that survives a round trip.
    t.bf.dot11HEBeamformeeSTSSupportGreaterThan80 = wide ? 1 + rng() % 8 : 1;
    t.bf.dot11HENumberSoundingDimensionsLessThanOrEqualTo80 = 1 + rng() % 8;
    t.bf.dot11HENumberSoundingDimensionsGreaterThan80 = wide ? 1 + rng() % 8 : 1;
    t.bf.ext11HEMaxNCInCompressedBFOrCQIReport = 1 + rng() % 8;
    if (!wide) {
        t.phy.dot11HESTBCTxGreaterThan80Implemented = 0;
        t.phy.dot11HESTBCRxGreaterThan80Implemented = 0;
    }
    // With PPE thresholds in the element the nominal padding is sent as 0, so another value here
    // would be lost in the round trip.
    if (with_ppe)
        t.phy.ext11HENominalPacketPadding = 0;
    // Must come last: it clears attributes whose parent is off, including the counts just set to
    // 1-8, and would have no effect on values assigned after it.
    dot11_he_normalize(&t.he, &t.phy, &t.bf);
    return t;
}

// Returns 0 to 11 rows with valid stream counts, so a list that is not empty always leads to a PPE
// field. Two rows may have the same NSS and RU index; the later one then decides.
std::vector<ppe_row> random_rows(std::mt19937 &rng)
{
    std::vector<ppe_row> rows(rng() % 12);
    for (auto &r : rows)
        r = row(1 + rng() % 8, rng() % 4, rng() % 8, rng() % 8);
    return rows;
}

TEST(Dot11IeHeDecode, NormalizedDecodeOfTheEncodingIsTheNormalizedTables)
{
    // The fixed seed gives the same 500 tables on each run, so the traced index is enough to find
    // a failing case again.
    std::mt19937 rng(108);
    for (int i = 0; i < 500; i++) {
        SCOPED_TRACE(i);
        std::vector<ppe_row> rows = random_rows(rng);
        tables t = random_tables(rng, !rows.empty());
        bytes e = t.encode(rows);
        // Decoding into a copy: what the element does not carry stays.
        tables d = t;
        // The full grid of 8 streams and 4 RU indexes has 32 rows, the most an element can hold.
        ppe_row got[32];
        int n = dot11_ie_decode_he_cap(e.data(), &d.sc, &d.he, &d.phy, &d.bf, got);
        ASSERT_GE(n, rows.empty() ? 0 : 1);
        // The decoder returns the plain field values, for example one stream for a count sent as 0
        // because beamforming is off. Normalising sets such dependent values back to 0, as
        // random_tables did for the expected side.
        dot11_he_normalize(&d.he, &d.phy, &d.bf);
        ASSERT_TRUE(d == t) << ::testing::PrintToString(e);
        // The rows come back as the full NSS x RU grid, which encodes alike.
        EXPECT_EQ(d.encode(std::vector<ppe_row>(got, got + n)), e);
    }
}

// Turns everything on, switches off the attributes on which others depend and checks that the
// dependent ones fall to 0.
TEST(Dot11IeHeNormalize, DependentCapabilitiesAreCleared)
{
    tables t;
    memset(&t.he, 0xff, sizeof t.he);
    memset(&t.phy, 0xff, sizeof t.phy);
    memset(&t.bf, 0xff, sizeof t.bf);
    t.he.dot11HEControlFieldOptionImplemented = 0;
    t.he.dot11HEDynamicFragmentationLevel = 0;
    t.he.ext11TWTRequesterOptionActivated = 0;
    t.he.ext11TWTResponderOptionActivated = 0;
    t.he.ext11BroadcastTWTOptionImplemented = 0;
    t.he.ext11FlexibleTWTScheduleOptionImplemented = 0;
    // Just the receive side is cleared. The transmit side keeps its all-ones value, which is why
    // the common multi-TID attribute is expected to stay 1 below.
    t.he.ext11AMPDUWithMultipleTIDRxSupported = 0;
    t.phy.ext11HEDCMMaxConstellationTx = 0;
    t.phy.ext11HEDCMMaxConstellationRx = 0;
    t.phy.dot11HEDopplerTxImplemented = 0;
    t.phy.dot11HEDopplerRxImplemented = 0;
    // Neither bit 2 nor bit 3 is set, so both the 160 MHz maps and the 80+80 MHz maps lose their
    // meaning.
    t.phy.dot11HECurrentChannelWidthSet = 0x02;
    t.bf.dot11HESUBeamformeeOptionImplemented = 0;
    t.bf.dot11HESUBeamformerOptionImplemented = 0;
    // Gives one map valid entries, while the others keep 0xff. Both kinds must end as 3, so the
    // normaliser may not just mask what it finds.
    memset(t.he.ext11HERxHEMCSMap160, 1, 8);
    dot11_he_normalize(&t.he, &t.phy, &t.bf);
    // These four signal through the HE variant of the HT Control field and fall with the support
    // for that field.
    EXPECT_EQ(t.he.dot11OMIOptionImplemented, 0u);
    EXPECT_EQ(t.he.dot11HEMCSFeedbackOptionImplemented, 0u);
    EXPECT_EQ(t.he.dot11HEBSRControlImplemented, 0u);
    EXPECT_EQ(t.he.dot11HEBQRControlImplemented, 0u);
    EXPECT_EQ(t.he.dot11AMPDUwithMultipleTIDOptionImplemented, 1u); // Tx is 7
    // With requester, responder, broadcast and flexible schedule all off, the general TWT
    // attribute must not stay on by itself.
    EXPECT_EQ(t.he.dot11TWTOptionImplemented, 0u);
    // The next three describe details of fragmentation and mean nothing at fragmentation level 0.
    EXPECT_EQ(t.he.ext11HEMaxFragmentedMSDUExponent, 0u);
    EXPECT_EQ(t.he.dot11AMSDUFragmentationOptionImplemented, 0u);
    EXPECT_EQ(t.he.ext11HEMinFragmentSize, 0u);
    // The stream counts for DCM go with the constellation of their own direction; the RU limit is
    // cleared here with both directions off.
    EXPECT_EQ(t.phy.ext11HEDCMMaxNSSTx, 0u);
    EXPECT_EQ(t.phy.ext11HEDCMMaxNSSRx, 0u);
    EXPECT_EQ(t.phy.ext11HEDCMMaxRUSupported, 0u);
    // Both midamble attributes depend on Doppler, which is off for transmission and reception.
    EXPECT_EQ(t.phy.dot11HEMidambleRxMaxNSTS, 0u);
    EXPECT_EQ(t.phy.ext11HEMidambleWith2xAnd1xHELTFOptionImplemented, 0u);
    // The NDP format, the STS counts and Max Nc belong to the SU beamformee role, the sounding
    // dimensions after them to the SU beamformer role.
    EXPECT_EQ(t.phy.dot11HENDPwith4xHELTFand3point2GIImplemented, 0u);
    EXPECT_EQ(t.bf.dot11HEBeamformeeSTSSupportLessThanOrEqualTo80, 0u);
    EXPECT_EQ(t.bf.dot11HEBeamformeeSTSSupportGreaterThan80, 0u);
    EXPECT_EQ(t.bf.ext11HEMaxNCInCompressedBFOrCQIReport, 0u);
    EXPECT_EQ(t.bf.dot11HENumberSoundingDimensionsLessThanOrEqualTo80, 0u);
    EXPECT_EQ(t.bf.dot11HENumberSoundingDimensionsGreaterThan80, 0u);
    // The value 3 in a map means that the number of streams is not supported, so a width that is
    // not announced ends up with eight times 3.
    EXPECT_EQ(bytes(t.he.ext11HERxHEMCSMap160, t.he.ext11HERxHEMCSMap160 + 8), bytes(8, 3));
    EXPECT_EQ(bytes(t.he.ext11HETxHEMCSMap80Plus80, t.he.ext11HETxHEMCSMap80Plus80 + 8),
              bytes(8, 3));
    EXPECT_EQ(t.phy.dot11HEDCMImplemented, 1u); // untouched
}

TEST(Dot11IeHeParse, StationElementIntoTheStationRecord)
{
    // A station without SU beamformee and without Doppler, whose element
    // still has beamformee STS and midamble bits set.
    tables t;
    // Bits 1 and 2: 160 MHz is announced and 80+80 MHz is not, so the element has 28 bytes before
    // the PPE field.
    t.phy.dot11HECurrentChannelWidthSet = 0x06;
    t.he.dot11HEControlFieldOptionImplemented = 1;
    t.he.dot11OMIOptionImplemented = 1;
    t.he.ext11TWTResponderOptionActivated = 1;
    t.he.dot11TWTOptionImplemented = 1;
    t.bf.dot11HESUBeamformerOptionImplemented = 1;
    t.bf.dot11HENumberSoundingDimensionsLessThanOrEqualTo80 = 4;
    memset(t.he.ext11HERxHEMCSMapLessThanOrEqualTo80, 2, 8);
    bytes e = t.encode({row(1, 0, 3, 4)});
    // The encoder sends 0 for these fields while their parents are off, so the bits have to be set
    // by hand. PHY bit 34 is bit 2 of byte 13, and PHY bit 15 is bit 7 of byte 10.
    e[9 + 34 / 8] |= 1 << (34 % 8); // beamformee STS <= 80 bits
    e[9 + 15 / 8] |= 1 << (15 % 8); // midamble Rx max NSTS

    dot11_lsta_mib s = {};
    // Zeroed maps are what the 80+80 MHz map must not keep: the element lacks it, and it is
    // expected as 3 after parsing.
    memset(s.heMCSMaps, 0, sizeof s.heMCSMaps);
    // Simulates a station that was associated before with a full set of 32 rows. The parser has to
    // replace both the rows and the count.
    for (auto &r : s.ppeThresholds)
        r = 0xffff;
    put(s.hePpeOptions, 4, 6, 32);
    // A value that has nothing to do with HE, to show that the parser leaves the rest of the
    // record alone.
    s.dot11ListenInterval = 10;
    ASSERT_EQ(dot11_ie_parse_he_cap_lsta(e.data(), &s), 0);
    tables got = tables::of(nullptr, &s);
    // Set by the parser: the record was zeroed before and the test did not turn HE on itself.
    EXPECT_EQ(got.sc.dot11HEOptionImplemented, 1u);
    // The beamformee and midamble bits patched into the element must not reach the record, because
    // their parent capabilities are off.
    EXPECT_EQ(got.bf.dot11HEBeamformeeSTSSupportLessThanOrEqualTo80, 0u);
    EXPECT_EQ(got.phy.dot11HEMidambleRxMaxNSTS, 0u);
    EXPECT_EQ(got.bf.dot11HENumberSoundingDimensionsLessThanOrEqualTo80, 4u);
    EXPECT_EQ(got.he.dot11OMIOptionImplemented, 1u);
    EXPECT_EQ(got.he.dot11TWTOptionImplemented, 1u);
    EXPECT_EQ(got.phy.dot11HECurrentChannelWidthSet, 0x06u);
    EXPECT_EQ(bytes(got.he.ext11HERxHEMCSMapLessThanOrEqualTo80,
                    got.he.ext11HERxHEMCSMapLessThanOrEqualTo80 + 8),
              bytes(8, 2));
    // The 160 MHz map was sent as zeros and is kept as such, since the width is announced; the
    // 80+80 MHz map that follows becomes 3.
    EXPECT_EQ(bytes(got.he.ext11HERxHEMCSMap160, got.he.ext11HERxHEMCSMap160 + 8), bytes(8, 0));
    EXPECT_EQ(bytes(got.he.ext11HERxHEMCSMap80Plus80, got.he.ext11HERxHEMCSMap80Plus80 + 8),
              bytes(8, 3));
    // The row count in bits 4-9 falls from 32 to 1, and the first slot holds the row just
    // received.
    EXPECT_EQ((s.hePpeOptions >> 4) & 63, 1);
    EXPECT_EQ(s.ppeThresholds[0], row_word(row(1, 0, 3, 4)));
    EXPECT_EQ(s.dot11ListenInterval, 10);

    // Reassociating without PPE thresholds leaves none of the old ones.
    bytes plain = t.encode({});
    ASSERT_EQ(dot11_ie_parse_he_cap_lsta(plain.data(), &s), 0);
    EXPECT_EQ((s.hePpeOptions >> 4) & 63, 0);
    EXPECT_EQ(s.ppeThresholds[0], 0);

    // A refused element changes nothing.
    dot11_lsta_mib before = s;
    bytes cut = e;
    cut.resize(23);
    cut[1] = 21;
    EXPECT_EQ(dot11_ie_parse_he_cap_lsta(cut.data(), &s), -1);
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);

    // The station's own element, rebuilt from its record, parses back the same.
    uint8_t buf[64];
    int n = dot11_ie_write_he_cap_lsta(&s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // Starting from a copy, the unrelated fields are equal from the outset, and a difference can
    // come just from what the element carries.
    dot11_lsta_mib again = s;
    ASSERT_EQ(dot11_ie_parse_he_cap_lsta(buf, &again), 0);
    EXPECT_EQ(memcmp(&again, &s, sizeof s), 0);
}

// ---- tshark ----

using expect_fn = std::function<long(const tables &, const bytes &)>;

// Pairs a tshark field with the value the tables call for. expect is a std::function because many
// of the lambdas capture helpers; shown is a plain function pointer, so lambdas given for it must
// not capture anything.
struct he_check {
    const char *field;
    expect_fn expect;
    bool (*shown)(const tables &); // when tshark dissects the field at all
};

bool always(const tables &)
{
    return true;
}

// tshark shows some subfields only when the field they depend on is set
// (and a reserved field in their place otherwise).
bool with_frag(const tables &t)
{
    return t.he.dot11HEDynamicFragmentationLevel != 0;
}

// Used for link adaptation, TRS, BSR, BQR and OM control, which tshark dissects under their own
// names just when HT Control support is announced.
bool with_htc(const tables &t)
{
    return t.he.dot11HEControlFieldOptionImplemented;
}

// Lists the expected value of each dissected subfield. The tables come straight from random
// records and are not normalised, so the conditions under which the encoder sends 0 are repeated
// here. A subfield added to the encoder needs an entry with the same condition.
std::vector<he_check> he_checks()
{
    using T = const tables &;
    using E = const bytes &;
    // These helpers return long, so they can be combined with table attributes and still match the
    // return type of expect.
    auto twt = [](T t) -> long { return t.he.dot11TWTOptionImplemented; };
    auto frag = [](T t) -> long { return t.he.dot11HEDynamicFragmentationLevel != 0; };
    auto htc = [](T t) -> long { return t.he.dot11HEControlFieldOptionImplemented; };
    auto wide = [](T t) -> long { return (t.phy.dot11HECurrentChannelWidthSet & 4) != 0; };
    auto bfee = [](T t) -> long { return t.bf.dot11HESUBeamformeeOptionImplemented; };
    auto bfer = [](T t) -> long { return t.bf.dot11HESUBeamformerOptionImplemented; };
    // Turns a count into its value on air: 0 and 1 both give 0, 4 gives 3, and anything from 8 up
    // gives 7, the most that three bits hold.
    auto m1 = [](long v) -> long { return v == 0 ? 0 : std::min(v, 8L) - 1; };
    std::vector<he_check> c = {
        {"wlan.ext_tag.he_mac_cap.htc_he_support",
         [](T t, E) -> long { return t.he.dot11HEControlFieldOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.twt_req_support",
         [=](T t, E) -> long { return twt(t) && t.he.ext11TWTRequesterOptionActivated; }, always},
        {"wlan.ext_tag.he_mac_cap.twt_rsp_support",
         [=](T t, E) -> long { return twt(t) && t.he.ext11TWTResponderOptionActivated; }, always},
        {"wlan.ext_tag.he_mac_cap.dynamic_fragmentation_support",
         [](T t, E) -> long { return t.he.dot11HEDynamicFragmentationLevel; }, always},
        {"wlan.ext_tag.he_mac_cap.min_frag_size",
         [=](T t, E) -> long { return frag(t) ? t.he.ext11HEMinFragmentSize : 0; }, with_frag},
        {"wlan.ext_tag.he_mac_cap.trig_frm_mac_padding_dur",
         [](T t, E) -> long { return t.he.ext11MinTrigProcTime; }, always},
        {"wlan.ext_tag.he_mac_cap.multi_tid_agg_rx_support",
         [](T t, E) -> long { return t.he.ext11AMPDUWithMultipleTIDRxSupported; }, always},
        {"wlan.ext_tag.he_mac_cap.he_link_adaptation_support",
         [=](T t, E) -> long { return htc(t) ? t.he.dot11HEMCSFeedbackOptionImplemented : 0; },
         with_htc},
        {"wlan.ext_tag.he_mac_cap.all_ack_support",
         [](T t, E) -> long { return t.he.ext11AllAckOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.Trs_support",
         [](T t, E) -> long { return t.he.dot11TRSOptionImplemented; }, with_htc},
        {"wlan.ext_tag.he_mac_cap.bsr_support",
         [=](T t, E) -> long { return htc(t) && t.he.dot11HEBSRControlImplemented; }, with_htc},
        {"wlan.ext_tag.he_mac_cap.broadcast_twt_support",
         [=](T t, E) -> long { return twt(t) && t.he.ext11BroadcastTWTOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.32_bit_ba_bitmap_support",
         [](T t, E) -> long { return t.he.ext1132BABitmapOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.mu_cascading_support",
         [](T t, E) -> long { return t.he.ext11MUCascadingOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.ack_enabled_agg_support",
         [](T t, E) -> long { return t.he.dot11AckEnabledAMPDUOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.reserved_b24", [](T, E) -> long { return 0; }, always},
        {"wlan.ext_tag.he_mac_cap.om_control_support",
         [=](T t, E) -> long { return htc(t) && t.he.dot11OMIOptionImplemented; }, with_htc},
        {"wlan.ext_tag.he_mac_cap.ofdma_ra_support",
         [](T t, E) -> long { return t.he.dot11OFDMARandomAccessOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.max_a_mpdu_len_exp_ext",
         [](T t, E) -> long { return t.he.ext11MaxAMPDULengthExponentExtension; }, always},
        {"wlan.ext_tag.he_mac_cap.a_msdu_frag_support",
         [=](T t, E) -> long { return frag(t) && t.he.dot11AMSDUFragmentationOptionImplemented; },
         with_frag},
        {"wlan.ext_tag.he_mac_cap.flexible_twt_sched_support",
         [=](T t, E) -> long { return twt(t) && t.he.ext11FlexibleTWTScheduleOptionImplemented; },
         always},
        {"wlan.ext_tag.he_mac_cap.rx_ctl_frm_multibss",
         [](T t, E) -> long { return t.he.ext11RxControlToMBSSOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.bsrp_bqrp_a_mpdu_agg",
         [](T t, E) -> long { return t.he.ext11BSRPBQRPInAMPDUOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.qtp_support",
         [](T t, E) -> long { return t.sc.ext11QTPOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.bqr_support",
         [=](T t, E) -> long { return htc(t) && t.he.dot11HEBQRControlImplemented; }, with_htc},
        {"wlan.ext_tag.he_mac_cap.psr_responder",
         [](T t, E) -> long { return t.he.dot11SRResponderOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.ndp_feedback_report_support",
         [](T t, E) -> long { return t.he.ext11NDPFeedbackReportOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.ops_support",
         [](T t, E) -> long { return t.he.ext11OpportunisticPowerSaveOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.a_msdu_in_a_mpdu_support",
         [](T t, E) -> long { return t.he.ext11AMSDUInAMPDUNoBAOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.multi_tid_agg_tx_support",
         [](T t, E) -> long { return t.he.ext11AMPDUWithMultipleTIDTxSupported; }, always},
        {"wlan.ext_tag.he_mac_cap.subchannel_selective_xmit_support",
         [](T t, E) -> long { return t.he.dot11HESubchannelSelectiveTransmissionImplemented; },
         always},
        {"wlan.ext_tag.he_mac_cap.ul_2_996_tone_ru_support",
         [](T t, E) -> long { return t.he.ext11UL2X996ToneRUOptionImplemented; }, always},
        {"wlan.ext_tag.he_mac_cap.om_cntl_ul_mu_data_disable_rx_support",
         [](T t, E) -> long { return t.he.ext11OMControlULMUDataDisableRxOptionImplemented; },
         always},
        // Bits 45-47 have no field of their own in this tshark: the whole word.
        {"wlan.ext_tag.he_mac_caps",
         [](T, E e) -> long {
             // Joins the six MAC capability bytes, lowest byte first on air, by starting at e[8]
             // and ending at e[3]. The expectation is taken from the element, so this entry
             // compares tshark's view with the bytes, not with the tables.
             long v = 0;
             for (int i = 5; i >= 0; i--)
                 v = v << 8 | e[3 + i];
             return v;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.fbytes",
         [](T t, E) -> long { return t.phy.dot11HECurrentChannelWidthSet; }, always},
        {"wlan.ext_tag.he_phy_cap.punc_preamble_rx",
         [](T t, E) -> long { return t.phy.dot11HEPuncturedPreambleRxImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.device_class",
         [](T t, E) -> long { return t.phy.dot11HEDeviceClass; }, always},
        {"wlan.ext_tag.he_phy_cap.ldpc_coding_in_payload",
         [](T t, E) -> long { return t.phy.dot11HELDPCCodingInPayloadImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.he_su_ppdu_with_1x_he_ltf_08us",
         [](T t, E) -> long { return t.phy.dot11HESUPPDUwith1xHELTFand0point8GIlmplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.midamble_tx_rx_max_nsts",
         [](T t, E) -> long {
             // One Doppler direction is enough for the midamble count to be sent; without both it
             // is 0, whatever the table holds.
             return t.phy.dot11HEDopplerTxImplemented || t.phy.dot11HEDopplerRxImplemented
                        ? t.phy.dot11HEMidambleRxMaxNSTS
                        : 0;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.ndp_with_4x_he_ltf_4x_3.2us",
         [=](T t, E) -> long {
             // Sent just by an SU beamformee, as it describes the sounding frames that such a
             // station receives.
             return bfee(t) && t.phy.dot11HENDPwith4xHELTFand3point2GIImplemented;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.stbc_tx_lt_80mhz",
         [](T t, E) -> long { return t.phy.dot11HESTBCTxLessThanOrEqualTo80Implemented; }, always},
        {"wlan.ext_tag.he_phy_cap.stbc_rx_lt_80mhz",
         [](T t, E) -> long { return t.phy.dot11HESTBCRxLessThanOrEqualTo80Implemented; }, always},
        {"wlan.ext_tag.he_phy_cap.doppler_tx",
         [](T t, E) -> long { return t.phy.dot11HEDopplerTxImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.doppler_rx",
         [](T t, E) -> long { return t.phy.dot11HEDopplerRxImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.full_bw_ul_mu_mimo",
         [](T t, E) -> long { return t.phy.dot11HEFullBWULMUMIMOImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.partial_bw_ul_mu_mimo",
         [](T t, E) -> long { return t.phy.dot11HEPartialBWULMUMIMOImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.dcm_max_const_tx",
         [](T t, E) -> long { return t.phy.ext11HEDCMMaxConstellationTx; }, always},
        {"wlan.ext_tag.he_phy_cap.dcm_max_nss_tx",
         [](T t, E) -> long {
             return t.phy.ext11HEDCMMaxConstellationTx ? t.phy.ext11HEDCMMaxNSSTx : 0;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.dcm_max_const_rx",
         [](T t, E) -> long { return t.phy.ext11HEDCMMaxConstellationRx; }, always},
        // DCM Max NSS Rx (bit 29) has no field of its own: bits 24-39 whole.
        {"wlan.ext_tag.he_phy_cap.bits_24_to_39",
         [=](T t, E) -> long {
             // Rebuilds bits 24-39 as one word, where each shift is the PHY bit minus 24.
             // Beamformee STS up to 80 MHz starts at bit 34 and is shifted by 10: with four
             // streams it adds 3 << 10 = 0xc00. The count above 80 MHz needs the beamformee role
             // and 160 MHz.
             auto &p = t.phy;
             auto &b = t.bf;
             return p.ext11HEDCMMaxConstellationTx |
                    (p.ext11HEDCMMaxConstellationTx ? p.ext11HEDCMMaxNSSTx : 0) << 2 |
                    p.ext11HEDCMMaxConstellationRx << 3 |
                    (p.ext11HEDCMMaxConstellationRx ? p.ext11HEDCMMaxNSSRx : 0) << 5 |
                    p.ext11HERxPartialBWSUIn20MUOptionImplemented << 6 |
                    b.dot11HESUBeamformerOptionImplemented << 7 |
                    b.dot11HESUBeamformeeOptionImplemented << 8 |
                    b.dot11HEMUBeamformerOptionImplemented << 9 |
                    (bfee(t) ? m1(b.dot11HEBeamformeeSTSSupportLessThanOrEqualTo80) : 0) << 10 |
                    (bfee(t) && wide(t) ? m1(b.dot11HEBeamformeeSTSSupportGreaterThan80) : 0) << 13;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.rx_partial_bw_su_20mhz_he_mu_ppdu",
         [](T t, E) -> long { return t.phy.ext11HERxPartialBWSUIn20MUOptionImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.su_beamformer",
         [](T t, E) -> long { return t.bf.dot11HESUBeamformerOptionImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.su_beamformee",
         [](T t, E) -> long { return t.bf.dot11HESUBeamformeeOptionImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.mu_beamformer",
         [](T t, E) -> long { return t.bf.dot11HEMUBeamformerOptionImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.no_sounding_dims_lte_80",
         [=](T t, E) -> long {
             // Four sounding dimensions are expected as 3, and a station that is no SU beamformer
             // announces 0.
             return bfer(t) ? m1(t.bf.dot11HENumberSoundingDimensionsLessThanOrEqualTo80) : 0;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.no_sounding_dims_gt_80",
         [=](T t, E) -> long {
             // Needs the beamformer role and bit 2 of the width set; 80+80 MHz alone does not
             // count as wide.
             return bfer(t) && wide(t) ? m1(t.bf.dot11HENumberSoundingDimensionsGreaterThan80) : 0;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.ng_eq_16_su_fb",
         [](T t, E) -> long { return t.bf.dot11HENG16SUFeedbackSupport; }, always},
        {"wlan.ext_tag.he_phy_cap.ng_eq_16_mu_fb",
         [](T t, E) -> long { return t.bf.dot11HENG16MUFeedbackSupport; }, always},
        {"wlan.ext_tag.he_phy_cap.codebook_size_su_fb",
         [](T t, E) -> long { return t.bf.dot11HECodebookSizePhi4Psi2SUFeedbackSupport; }, always},
        {"wlan.ext_tag.he_phy_cap.codebook_size_mu_fb",
         [](T t, E) -> long { return t.bf.dot11HECodebookSizePhi7Psi5MUFeedbackSupport; }, always},
        {"wlan.ext_tag.he_phy_cap.trig_su_bf_fb",
         [](T t, E) -> long { return t.bf.dot11HETriggeredSUBeamformingFeedbackImplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.trig_mu_bf_fb",
         [](T t, E) -> long { return t.bf.dot11HETriggeredMUBeamformingFeedbackImplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.trig_cqi_fb",
         [](T t, E) -> long { return t.bf.dot11HETriggeredCQIFeedbackSupportImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.partial_bw_er",
         [](T t, E) -> long { return t.phy.dot11HEPartialBWERSUPayloadImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.partial_bw_dl_mu_mimo",
         [](T t, E) -> long { return t.phy.dot11HEPartialBWDLMUMIMOImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.psr_based_sr_sup",
         [](T t, E) -> long { return t.phy.dot11HEPSRbasedSRSupportImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.pwr_bst_factor_ar_sup",
         [](T t, E) -> long { return t.phy.dot11HEPowerBoostFactorImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.he_su_ppdu_etc_gi",
         [](T t, E) -> long {
             return t.phy.dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.stbc_tx_gt_80_mhz",
         [=](T t, E) -> long { return wide(t) && t.phy.dot11HESTBCTxGreaterThan80Implemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.stbc_rx_gt_80_mhz",
         [=](T t, E) -> long { return wide(t) && t.phy.dot11HESTBCRxGreaterThan80Implemented; },
         always},
        // Max Nc (59-61) shows only as a flag: bits 56-71 whole.
        {"wlan.ext_tag.he_phy_cap.bits_56_to_71",
         [=](T t, E) -> long {
             // Rebuilds bits 56-71 with shifts of the PHY bit minus 56, so Max Nc at bit 59 is
             // shifted by 3. The 2x/1x midamble bit and the DCM RU limit are expected as stored:
             // the encoder sends them without a condition, although the normaliser clears them
             // when their parents are off.
             auto &p = t.phy;
             return p.dot11HEPSRbasedSRSupportImplemented |
                    p.dot11HEPowerBoostFactorImplemented << 1 |
                    p.dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented << 2 |
                    (bfee(t) ? m1(t.bf.ext11HEMaxNCInCompressedBFOrCQIReport) : 0) << 3 |
                    (wide(t) ? p.dot11HESTBCTxGreaterThan80Implemented : 0) << 6 |
                    (wide(t) ? p.dot11HESTBCRxGreaterThan80Implemented : 0) << 7 |
                    p.dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented << 8 |
                    p.ext11HE20In40MHzIn2GHzOptionImplemented << 9 |
                    p.ext11HE20In160Or80Plus80MHzOptionImplemented << 10 |
                    p.ext11HE80In160Or80Plus80MHzOptionImplemented << 11 |
                    p.dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented << 12 |
                    p.ext11HEMidambleWith2xAnd1xHELTFOptionImplemented << 13 |
                    p.ext11HEDCMMaxRUSupported << 14;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.he_er_su_ppdu_4xxx_gi",
         [](T t, E) -> long { return t.phy.dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.20_mhz_in_40_in_2_4ghz",
         [](T t, E) -> long { return t.phy.ext11HE20In40MHzIn2GHzOptionImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.20_mhz_in_160_80p80_ppdu",
         [](T t, E) -> long { return t.phy.ext11HE20In160Or80Plus80MHzOptionImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.80_mhz_in_160_80p80_ppdu",
         [](T t, E) -> long { return t.phy.ext11HE80In160Or80Plus80MHzOptionImplemented; }, always},
        {"wlan.ext_tag.he_phy_cap.he_er_su_ppdu_1xxx_gi",
         [](T t, E) -> long { return t.phy.dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.midamble_tx_rx_2x_1x_he_ltf",
         [](T t, E) -> long { return t.phy.ext11HEMidambleWith2xAnd1xHELTFOptionImplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.dcm_max_ru",
         [](T t, E) -> long { return t.phy.ext11HEDCMMaxRUSupported; }, always},
        {"wlan.ext_tag.he_phy_cap.longer_than_16_he_sigb_ofdm_sym_support",
         [](T t, E) -> long { return t.phy.ext11HELongerThan16HESIGBOFDMSymbolsSupport; }, always},
        {"wlan.ext_tag.he_phy_cap.non_triggered_feedback",
         [](T t, E) -> long { return t.bf.ext11HENonTriggeredCQIFeedbackSupportImplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.tx_1024_qam_support_lt_242_tone_ru",
         [](T t, E) -> long { return t.phy.ext11HETx1024QAMWithLessThan242RUOptionImplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.rx_1024_qam_support_lt_242_tone_ru",
         [](T t, E) -> long { return t.phy.ext11HERx1024QAMWithLessThan242RUOptionImplemented; },
         always},
        {"wlan.ext_tag.he_phy_cap.rx_full_bw_su_using_he_mu_ppdu_with_compressed_sigb",
         [](T t, E) -> long {
             return t.phy.ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.rx_full_bw_su_using_he_mu_ppdu_with_non_compressed_sigb",
         [](T t, E) -> long {
             return t.phy.ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.nominal_packet_padding",
         [](T t, E e) -> long {
             // The padding is expected just when the element ends right after its maps, that is,
             // without a PPE field. For the width set 0x0c that is 24 + 4 * 2 = 32 bytes; any
             // longer element has thresholds and sends 0.
             return e.size() == 24u + 4 * ((t.phy.dot11HECurrentChannelWidthSet >> 2 & 1) +
                                           (t.phy.dot11HECurrentChannelWidthSet >> 3 & 1))
                        ? t.phy.ext11HENominalPacketPadding
                        : 0;
         },
         always},
        {"wlan.ext_tag.he_phy_cap.he_mu_ppdu_ru_rx_max",
         [](T t, E) -> long { return t.phy.ext11HEMUWithMoreThanOneRURxMaxNHELTF; }, always},
        {"wlan.ext_tag.he_phy_cap.reserved_b81_b87", [](T, E) -> long { return 0; }, always},
        {"wlan.ext_tag.he_mcs_map.rx_he_mcs_map_lte_80",
         [](T t, E) -> long {
             // Packs eight entries of two bits with the first stream lowest, hence the loop from
             // the last stream down. Eight entries of 2 give 0xaaaa.
             long v = 0;
             for (int i = 7; i >= 0; i--)
                 v = v << 2 | (t.he.ext11HERxHEMCSMapLessThanOrEqualTo80[i] & 3);
             return v;
         },
         always},
        {"wlan.ext_tag.he_mcs_map.tx_he_mcs_map_lte_80",
         [](T t, E) -> long {
             // The transmit map uses the same packing and directly follows the receive map in the
             // element.
             long v = 0;
             for (int i = 7; i >= 0; i--)
                 v = v << 2 | (t.he.ext11HETxHEMCSMapLessThanOrEqualTo80[i] & 3);
             return v;
         },
         always},
        {"wlan.ext_tag.he_mcs_map.max_he_mcs_160_rx_3_ss",
         [](T t, E) -> long { return t.he.ext11HERxHEMCSMap160[2] & 3; },
         [](T t) { return (t.phy.dot11HECurrentChannelWidthSet & 4) != 0; }},
        {"wlan.ext_tag.he_mcs_map.max_he_mcs_160_tx_8_ss",
         [](T t, E) -> long { return t.he.ext11HETxHEMCSMap160[7] & 3; },
         [](T t) { return (t.phy.dot11HECurrentChannelWidthSet & 4) != 0; }},
        {"wlan.ext_tag.he_mcs_map.max_he_mcs_80p80_rx_1_ss",
         [](T t, E) -> long { return t.he.ext11HERxHEMCSMap80Plus80[0] & 3; },
         [](T t) { return (t.phy.dot11HECurrentChannelWidthSet & 8) != 0; }},
        {"wlan.ext_tag.he_mcs_map.max_he_mcs_80p80_tx_5_ss",
         [](T t, E) -> long { return t.he.ext11HETxHEMCSMap80Plus80[4] & 3; },
         [](T t) { return (t.phy.dot11HECurrentChannelWidthSet & 8) != 0; }},
    };
    return c;
}

class Dot11IeHeTshark : public ::testing::Test
{
  protected:
    // As a fixture member it lives as long as one test and is handed to the tshark helper for its
    // run.
    testsupport::TempDir tmp;
};

TEST_F(Dot11IeHeTshark, EveryCapabilitySubfieldEqualsItsTableAttribute)
{
    REQUIRE_PROGRAM("tshark");
    std::mt19937 rng(3108);
    // Works for words of several widths by cutting the 32 random bits to the type of the word.
    // decltype gives a reference type here, which has to be stripped before the cast.
    auto randomize = [&](auto &word) { word = (std::remove_reference_t<decltype(word)>)rng(); };
    // expect, elements, frames and ppe grow together, one entry for each round, and are later read
    // with the same index.
    std::vector<tables> expect;
    std::vector<bytes> elements, frames;
    std::vector<std::vector<ppe_row>> ppe;
    for (int i = 0; i < 60; i++) {
        // Half BSS records, half station records, every flag word random.
        tables t;
        uint8_t buf[64];
        int n;
        std::vector<ppe_row> rows(32);
        size_t count;
        // Even rounds take the BSS path and odd rounds the station path, since the two records
        // have different layouts and separate writers.
        if (i % 2 == 0) {
            dot11_lmac_mib l = dot11_default_lmac_mib;
            for (auto *w : {&l.vhtHeOptions, &l.heMacOptions, &l.hePhyOptions, &l.hePhyOptions2})
                randomize(*w);
            randomize(l.heBeamformingOptions);
            // Set after the randomising. Otherwise the switch would be off in about half of the
            // records, the writer would return 0 and the size check below would stop the test.
            l.vhtHeOptions |= 1u << 13;
            for (auto &m : l.heMCSMaps)
                for (auto &b : m)
                    b = (uint8_t)rng();
            // About two thirds of the BSS records get no rows, so the nominal padding is sent with
            // its value often enough. The others claim 0 to 63 rows, including more than the 32
            // that exist.
            put(l.domainOptions, 6, 6, rng() % 3 ? 0 : (unsigned)rng() % 64);
            // Random words also contain NSS 0 and 9-15, so rows that must be ignored are mixed
            // with valid ones.
            for (auto &r : l.ppeThresholds)
                r = (uint16_t)rng();
            // The expected values are read through the getters and the element is made by the
            // writer, both from the same record.
            t = tables::of(&l, nullptr);
            count = dot11_mib_get_ppe_thresholds(rows.data(), 32, &l, nullptr);
            n = dot11_ie_write_he_cap(&l, buf, sizeof buf);
        } else {
            dot11_lsta_mib s = {};
            for (auto *w :
                 {&s.heMacOptions, &s.heMacPhyOptions, &s.hePhyOptions, &s.heBeamformingOptions})
                randomize(*w);
            // This word holds the row count in bits 4-9, so station records claim anything from 0
            // to 63 rows.
            randomize(s.hePpeOptions);
            // Bit 0 is the HE switch of the station record and is set last for the same reason as
            // in the BSS branch.
            s.heMacOptions |= 1;
            for (auto &m : s.heMCSMaps)
                for (auto &b : m)
                    b = (uint8_t)rng();
            for (auto &r : s.ppeThresholds)
                r = (uint16_t)rng();
            t = tables::of(nullptr, &s);
            count = dot11_mib_get_ppe_thresholds(rows.data(), 32, nullptr, &s);
            n = dot11_ie_write_he_cap_lsta(&s, buf, sizeof buf);
        }
        // The size is checked on both sides before it is used as a range on the buffer, as the
        // writers return the needed size even for a room that is too small.
        ASSERT_GT(n, 0);
        ASSERT_LE(n, (int)sizeof buf);
        // The vector had room for 32 rows; now just the ones that the getter delivered remain.
        rows.resize(count);
        expect.push_back(t);
        ppe.push_back(rows);
        elements.emplace_back(buf, buf + n);
        // An SSID element with the name "he" (ID 0, length 2) goes before the HE element in the
        // beacon.
        bytes ies = {0, 2, 'h', 'e'};
        ies.insert(ies.end(), buf, buf + n);
        frames.push_back(dot11_tshark::beacon(ies));
    }
    auto list = he_checks();
    std::vector<std::string> names = {"wlan.ext_tag.he_phy_cap.ppe_thres_present",
                                      "wlan.ext_tag.he_ppe_thresholds.nss",
                                      "wlan.ext_tag.he_ppe_thresholds.ru_index_bitmask"};
    for (const auto &c : list)
        names.push_back(c.field);
    // All frames and all field names go into a single call, and result i belongs to frame i.
    auto got = dot11_tshark::dissect(tmp, frames, names);
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE("element " + std::to_string(i) + ": " + ::testing::PrintToString(elements[i]));
        const auto &f = got[i];
        const tables &t = expect[i];
        EXPECT_TRUE(dot11_tshark::clean(f)) << f.at("_messages");
        for (const auto &c : list) {
            const std::string &v = f.at(c.field);
            // A hidden field must come back empty. A 0 would mean that tshark found the subfield
            // where it should show a reserved one.
            if (!c.shown(t)) {
                EXPECT_EQ(v, "") << c.field;
                continue;
            }
            // std::stol throws on an empty string, so a missing field has to end the test here
            // with its name.
            ASSERT_FALSE(v.empty()) << c.field;
            // Base 0 accepts decimal values as well as those printed with a 0x prefix.
            EXPECT_EQ(std::stol(v, nullptr, 0), c.expect(t, elements[i])) << c.field;
        }
        // PPE Thresholds: present exactly when a row with 1..8 streams exists.
        unsigned nss = 0, ru = 0;
        // Works out the header of the field from the rows: the highest valid stream count and the
        // union of the RU indexes. Rows (1, 0), (3, 2) and (9, 1) give nss 3 and ru 0x5, because
        // the row with 9 streams is ignored.
        for (const auto &r : ppe[i])
            if (r.dot11PPEThresholdsMappingNSS >= 1 && r.dot11PPEThresholdsMappingNSS <= 8) {
                nss = std::max<unsigned>(nss, r.dot11PPEThresholdsMappingNSS);
                ru |= 1u << r.dot11PPEThresholdsMappingRUIndex;
            }
        EXPECT_EQ(f.at("wlan.ext_tag.he_phy_cap.ppe_thres_present"), nss ? "1" : "0");
        // The two header fields are read just when a PPE field is expected; without one there is
        // no number to convert. The stream count is dissected as sent, so it is one less than nss.
        if (nss) {
            EXPECT_EQ(std::stol(f.at("wlan.ext_tag.he_ppe_thresholds.nss"), nullptr, 0), nss - 1);
            EXPECT_EQ(
                std::stol(f.at("wlan.ext_tag.he_ppe_thresholds.ru_index_bitmask"), nullptr, 0), ru);
        }
    }
}

} // namespace
