// nl80211 requests, replies and events against the simulated kernel: the
// bytes each request puts on the wire and what the parsers make of the
// kernel's answers.
#include "libdriver/nl80211.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_nl80211.h"
#include "testsupport/log_capture.h"

using testsupport::LogCapture;

using fake80211::Attr;
using fake80211::Bytes;
using fake80211::Fault;
using fake80211::Kernel;
using fake80211::Mac;

namespace
{

// Reduces a list of attributes to their type numbers, in the order they were sent. Comparing the
// result with a literal list checks the presence, the order and the absence of extra attributes in
// a single expectation.
std::vector<uint16_t> types(const std::vector<Attr> &attrs)
{
    std::vector<uint16_t> t;
    for (const auto &a : attrs)
        t.push_back(a.type);
    return t;
}

// Each test gets its own simulated kernel with two radios and four interfaces, and a handle opened
// against it. Tests drive the library through h, then look at what the kernel recorded or change
// its state to provoke an answer.
struct Nl80211 : ::testing::Test {
    Kernel kernel;
    // Holds on to the kernel above, so it has to be declared after it: members are built in order
    // of declaration and destroyed in reverse. TearDown closes the handle before either goes away.
    fake80211::Transport transport{kernel};
    struct genl_handle *h = nullptr;
    // Compile-time constants because the tests place them in braced byte lists, where a uint32_t
    // is accepted as a byte only if it is a constant that fits. New indexes have to stay below 256
    // for the same reason, as the expected attributes spell the other three bytes as zero.
    static constexpr uint32_t MON = 5, AP = 6, STA = 7, OTHER = 8;
    // The first octet is even, which makes this a unicast address; the key tests depend on that.
    // The same six bytes are spelled out in the hand-written MAC attributes further down, so both
    // have to change together.
    const Mac peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

    // The first three interfaces belong to radio 0 and OTHER to radio 1, which lets tests tell
    // filtering by radio from listing everything. The kernel is filled before reopen(), because
    // opening already sends a request to it.
    void SetUp() override
    {
        kernel.add_wiphy(Kernel::dual_band_wiphy(0, "phy0"));
        kernel.add_wiphy(Kernel::dual_band_wiphy(1, "phy1"));
        kernel.add_interface(MON, "wlan0", 0, NL80211_IFTYPE_MONITOR);
        kernel.add_interface(AP, "ap0", 0, NL80211_IFTYPE_AP).chandef =
            fake80211::Chandef{1, 2412, 2412, 0};
        kernel.add_interface(STA, "sta0", 0, NL80211_IFTYPE_STATION).chandef =
            fake80211::Chandef{2, 5180, 5190, 0};
        kernel.add_interface(OTHER, "wlan1", 1, NL80211_IFTYPE_MONITOR);
        // Three rules, one more than the GetReg test has room for. The second one carries flag
        // bits 4, 7, 11 and 17 to exercise the conversion of flags.
        kernel.reg_rules = {{0, 2402000, 2482000, 40000, 0, 2000},
                            {0x10 | 0x80 | 0x800 | 0x20000, 5250000, 5330000, 80000, 0, 2000},
                            {0x1, 57000000, 66000000, 2160000, 0, 4000}};
        reopen();
    }
    void TearDown() override { nl80211_close(h); }
    // Replaces the handle with a new one. Tests call it after changing kernel.protocol_features or
    // injecting a fault for that query, since the features are read while opening and a handle
    // already open would keep the old answer. The first call, from SetUp, closes the null that h
    // starts with.
    void reopen()
    {
        nl80211_close(h);
        h = nl80211_open();
        ASSERT_NE(h, nullptr);
    }
    // The latest request the kernel received with this command. A missing one is recorded as a
    // failure and an empty request is returned in its place, so the expectations of the caller
    // fail too instead of following a null pointer. ASSERT cannot be used here because it needs a
    // function returning void.
    const fake80211::Request &last(uint8_t cmd)
    {
        const fake80211::Request *r = kernel.last(cmd);
        EXPECT_NE(r, nullptr);
        static const fake80211::Request none;
        return r ? *r : none;
    }
    // Registers peer on the access point with the least a station needs in these tests: an
    // address, an association ID and one rate. Tests of station flags, statistics and pairwise
    // keys call it first, as the kernel answers ENOENT for a station it does not know.
    void add_station()
    {
        struct nl80211_sta sta = {};
        memcpy(sta.addr, peer.data(), 6);
        sta.aid = 1;
        sta.supp_rates[0] = 0x82;
        sta.supp_rates_len = 1;
        ASSERT_EQ(nl80211_new_sta(h, AP, &sta), 0) << nl80211_strerror(h);
    }
};

// Builds one complete attribute holding a 32-bit value: length 8 (4 of header, 4 of value), the
// type with its low byte first, then the value in host order. On a little-endian machine
// u32_attr(3, 6) gives 8 0 3 0 6 0 0 0. No padding is needed, so results can be joined end to end.
Bytes u32_attr(uint16_t type, uint32_t v)
{
    Bytes b = {8, 0, uint8_t(type), uint8_t(type >> 8), 0, 0, 0, 0};
    memcpy(&b[4], &v, 4);
    return b;
}

} // namespace

// The features are asked for once per open, with a request that carries no attributes. The second
// half checks that a refusal of this query is not a failure of the open.
TEST_F(Nl80211, OpenReadsProtocolFeatures)
{
    EXPECT_EQ(nl80211_protocol_features(h), NL80211_PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP);
    EXPECT_TRUE(last(NL80211_CMD_GET_PROTOCOL_FEATURES).attrs.empty());
    // A kernel without the request: no features, the handle still opens.
    kernel.inject(Fault::failure(EOPNOTSUPP, "", 0, NL80211_CMD_GET_PROTOCOL_FEATURES));
    // The fault has to be in place before this call, because the query it is meant for is sent
    // during the open.
    reopen();
    EXPECT_EQ(nl80211_protocol_features(h), 0u);
    EXPECT_EQ(nl80211_event_fd(h), genl_event_fd(h));
}

// The country code is checked before anything is sent: two characters, either both capital letters
// or the digits 00. Anything after the second character is ignored, so USA goes out as US, while a
// single letter fails because its second character is the terminating NUL.
TEST_F(Nl80211, SetReg)
{
    struct Case {
        const char *alpha2;
        int result;
        const char *sent;
    } cases[] = {
        {"DE", 0, "DE"},     {"00", 0, "00"},     {"USA", 0, "US"},   {"de", -1, nullptr},
        {"D1", -1, nullptr}, {"0A", -1, nullptr}, {"A", -1, nullptr}, {"", -1, nullptr},
    };
    for (const auto &c : cases) {
        // Counted before the call so that a refused code can be shown to have sent nothing;
        // looking at the last request would find the one of an earlier case.
        size_t before = kernel.count(NL80211_CMD_REQ_SET_REG);
        // Cleared so that the EINVAL checked below comes from this call and not from the case
        // before it.
        errno = 0;
        EXPECT_EQ(nl80211_set_reg(h, c.alpha2), c.result) << c.alpha2;
        if (c.result < 0) {
            EXPECT_EQ(errno, EINVAL) << c.alpha2;
            EXPECT_EQ(kernel.count(NL80211_CMD_REQ_SET_REG), before) << c.alpha2 << " was sent";
            continue;
        }
        // Two characters; the padding is the NUL after them.
        EXPECT_EQ(last(NL80211_CMD_REQ_SET_REG).attrs,
                  (Bytes{6, 0, NL80211_ATTR_REG_ALPHA2, 0, uint8_t(c.sent[0]), uint8_t(c.sent[1]),
                         0, 0}));
        EXPECT_EQ(kernel.alpha2, c.sent);
    }
    // A null pointer is refused like a malformed code.
    EXPECT_EQ(nl80211_set_reg(h, nullptr), -1);
}

// The return value is the number of rules the kernel has, not the number stored. With room for 2
// and 3 rules present the call returns 3, which tells a caller that its array was too small.
TEST_F(Nl80211, GetReg)
{
    char country[3] = "xx";
    struct nl80211_reg_rule rules[2];
    EXPECT_EQ(nl80211_get_reg(h, country, rules, 2), 3) << "every rule counted";
    EXPECT_STREQ(country, "DE");
    EXPECT_EQ(rules[0].start_freq, 2402000u);
    EXPECT_EQ(rules[0].end_freq, 2482000u);
    EXPECT_EQ(rules[0].max_bandwidth, 40000u);
    EXPECT_EQ(rules[0].max_eirp, 2000u);
    EXPECT_EQ(rules[0].flags, 0);
    // DFS (4) and no-IR (7) stay, no-IR again at 8, auto-bandwidth (11)
    // moves to 9; no-HE (17) has no place.
    EXPECT_EQ(rules[1].flags, 0x10 | 0x80 | 0x100 | 0x200);
    // No array and a size of 0 is a valid way to learn only the count and the country.
    EXPECT_EQ(nl80211_get_reg(h, country, nullptr, 0), 3);
}

// With the split feature reported by the kernel, the radio is asked for as a dump and the answer
// arrives in many messages that the parser merges into one record. The fields below come from
// different parts of that dump, so a part that is lost or overwrites another shows up here.
TEST_F(Nl80211, WiphySplitDump)
{
    struct nl80211_wiphy w;
    ASSERT_EQ(nl80211_get_wiphy(h, MON, &w), 0) << nl80211_strerror(h);
    const fake80211::Request &r = last(NL80211_CMD_GET_WIPHY);
    // NLM_F_DUMP is made of two bits, so the masked value is compared with the whole constant; a
    // test for non-zero would accept one bit alone.
    EXPECT_EQ(r.flags & NLM_F_DUMP, NLM_F_DUMP);
    // Twelve bytes: the interface index as an attribute of 8, then the split flag, which is a bare
    // header of length 4. Its presence alone is the message.
    EXPECT_EQ(r.attrs, (Bytes{8, 0, NL80211_ATTR_IFINDEX, 0, MON, 0, 0, 0, 4, 0,
                              NL80211_ATTR_SPLIT_WIPHY_DUMP, 0}));

    EXPECT_EQ(w.index, 0u);
    EXPECT_STREQ(w.name, "phy0");
    EXPECT_EQ(w.num_bands, 2);
    EXPECT_EQ(w.retry_short, 7);
    EXPECT_EQ(w.retry_long, 4);
    EXPECT_EQ(w.rts_threshold, 2347u);
    EXPECT_EQ(w.antenna_tx, 3u);
    EXPECT_EQ(w.avail_antenna_rx, 3u);
    EXPECT_EQ(w.max_ap_assoc_sta, 128u);
    EXPECT_EQ(w.capa, NL80211_WIPHY_AP_UAPSD | NL80211_WIPHY_SK_TX_STATUS |
                          NL80211_WIPHY_STATIC_SMPS | NL80211_WIPHY_DYNAMIC_SMPS |
                          NL80211_WIPHY_AP_CHAN_WIDTH_CHANGE);

    const struct nl80211_band_info &b2 = w.bands[NL80211_BAND_2GHZ];
    EXPECT_EQ(b2.num_channels, 14);
    EXPECT_EQ(b2.channels[0].freq, 2412u);
    EXPECT_EQ(b2.channels[0].max_power, 2000u);
    EXPECT_EQ(b2.channels[13].freq, 2484u);
    EXPECT_EQ(b2.channels[13].flags, NL80211_CHAN_DISABLED);
    EXPECT_EQ(b2.num_bitrates, 12);
    // Rates count units of 100 kbit/s, so 20 is 2 Mbit/s. The flag of 1 comes from the short
    // preamble attribute, which the entry at index 4 does not have.
    EXPECT_EQ(b2.bitrates[1].rate, 20u);
    EXPECT_EQ(b2.bitrates[1].flags, 1);
    EXPECT_EQ(b2.bitrates[4].flags, 0);
    EXPECT_EQ(b2.flags, NL80211_BAND_HT | NL80211_BAND_HE);
    EXPECT_EQ(b2.ht_capa, 0x19ef);
    EXPECT_EQ(b2.ampdu_factor, 3);
    EXPECT_EQ(b2.ampdu_density, 6);
    EXPECT_EQ(b2.ht_mcs_set[0], 0xff);
    EXPECT_EQ(b2.he_mac_capa[1], 0x78);
    EXPECT_EQ(b2.he_phy_capa[0], 0x02);
    EXPECT_EQ(b2.he_mcs_set[0], 0xfa);

    const struct nl80211_band_info &b5 = w.bands[NL80211_BAND_5GHZ];
    EXPECT_EQ(b5.flags, NL80211_BAND_HT | NL80211_BAND_VHT | NL80211_BAND_HE);
    EXPECT_EQ(b5.vht_capa, 0x339071b2u);
    EXPECT_EQ(b5.vht_mcs_set[4], 0xfa);
    EXPECT_EQ(b5.he_ppe[0], 0x3b);
    EXPECT_EQ(b5.num_bitrates, 8);
    EXPECT_EQ(b5.bitrates[0].rate, 60u);
    struct Chan {
        uint32_t freq;
        uint16_t flags;
    } expect[] = {
        {5180, 0},
        {5260, NL80211_CHAN_RADAR | NL80211_CHAN_NO_IR | NL80211_CHAN_DFS_USABLE},
        {5600,
         NL80211_CHAN_RADAR | NL80211_CHAN_NO_IR | NL80211_CHAN_DFS_USABLE | NL80211_CHAN_DISABLED},
        {5825, NL80211_CHAN_NO_IR},
        {5845, NL80211_CHAN_INDOOR_ONLY},
    };
    // Channels are looked up by frequency because their position depends on the list of the
    // simulated radio. The samples cover no flags at all, radar with and without the disabled
    // flag, no-IR alone and indoor-only, so each flag is seen both set and clear.
    for (const auto &e : expect) {
        const struct nl80211_channel *found = nullptr;
        for (unsigned i = 0; i < b5.num_channels; i++)
            if (b5.channels[i].freq == e.freq)
                found = &b5.channels[i];
        ASSERT_NE(found, nullptr) << e.freq;
        EXPECT_EQ(found->flags, e.flags) << e.freq;
        // The availability check time is only expected on radar channels; 60000 is in
        // milliseconds, one minute.
        if (found->flags & NL80211_CHAN_RADAR) {
            EXPECT_EQ(found->dfs_cac_time, 60000u);
        }
    }
    EXPECT_EQ(b5.num_channels, 25);
}

// Without the split feature the same radio is requested by a plain, non-dump request and answered
// in one message. The two records must agree apart from the HE data, which shows that both paths
// fill the structure alike.
TEST_F(Nl80211, WiphyInOneMessage)
{
    // Both records start uninitialised, so the memcmp at the end also relies on the call writing
    // every byte of the structure, padding included.
    struct nl80211_wiphy split, single;
    ASSERT_EQ(nl80211_get_wiphy(h, MON, &split), 0);
    kernel.protocol_features = 0;
    // The handle keeps the features it read when it was opened, so the change above takes effect
    // only with a new one.
    reopen();
    ASSERT_EQ(nl80211_get_wiphy(h, MON, &single), 0);
    const fake80211::Request &r = last(NL80211_CMD_GET_WIPHY);
    EXPECT_EQ(r.flags & NLM_F_DUMP, 0);
    EXPECT_EQ(r.attrs, (Bytes{8, 0, NL80211_ATTR_IFINDEX, 0, MON, 0, 0, 0}));
    // The same record, but for the HE data that only split dumps carry.
    for (auto &b : split.bands) {
        memset(b.he_phy_capa, 0, sizeof(b.he_phy_capa));
        memset(b.he_mac_capa, 0, sizeof(b.he_mac_capa));
        memset(b.he_mcs_set, 0, sizeof(b.he_mcs_set));
        memset(b.he_ppe, 0, sizeof(b.he_ppe));
        b.flags &= uint8_t(~NL80211_BAND_HE);
    }
    EXPECT_EQ(memcmp(&split, &single, sizeof(split)), 0);
}

// Each band is kept under its own number, wherever it arrives: one band per
// message (split dumps) or several in one message.
TEST_F(Nl80211, BandsByTheirNumbers)
{
    // The bands of this radio are taken apart and recombined for each case. Index 2 differs from
    // the radios of the fixture and is the one that interface 9 is attached to below.
    fake80211::Wiphy w = Kernel::dual_band_wiphy(2, "phy2");
    fake80211::Band b60;
    for (uint32_t f : {58320, 60480, 62640})
        b60.channels.push_back({f, 4000});
    b60.bitrates.push_back({3850, false});
    // A band whose number is not kept by the record. Its channel at 5955 MHz lies close to the 5
    // GHz ones, and must not be filed with them.
    fake80211::Band b6;
    b6.channels.push_back({5955, 2300});
    struct Case {
        const char *what;
        std::vector<int> bands;
        bool split;
        // Not a count of the bands present but the highest kept number plus one: bands 0 and 2
        // give 3, with an empty entry at 1. Band 3 is dropped, so bands 0 and 3 give 1, and bands
        // 1, 2 and 3 give 3.
        int num_bands;
    } cases[] = {
        {"dump with 2.4 and 60 GHz", {0, 2}, true, 3},
        {"one message with 2.4 and 60 GHz", {0, 2}, false, 3},
        {"one message with 2.4 and 6 GHz", {0, 3}, false, 1},
        {"dump with 5, 60 and 6 GHz", {1, 2, 3}, true, 3},
    };
    // Lets the single-message answer carry each band of the radio, which the two cases without a
    // split dump need.
    kernel.unsplit_all_bands = true;
    for (const auto &c : cases) {
        fake80211::Wiphy v = w;
        fake80211::Band b2 = w.bands[0], b5 = w.bands[1];
        v.bands.clear();
        for (int n : c.bands)
            v.bands[n] = n == 0 ? b2 : n == 1 ? b5 : n == 2 ? b60 : b6;
        kernel.wiphys = {v};
        // The interfaces of the fixture refer to radios that the line above has just removed, so
        // they are replaced by one that belongs to the new radio.
        kernel.interfaces.clear();
        kernel.add_interface(9, "wlan2", 2, NL80211_IFTYPE_MONITOR);
        kernel.protocol_features = c.split ? NL80211_PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP : 0;
        reopen();
        struct nl80211_wiphy got;
        ASSERT_EQ(nl80211_get_wiphy(h, 9, &got), 0) << c.what;
        EXPECT_EQ(got.num_bands, c.num_bands) << c.what;
        for (int n = 0; n < 3; n++) {
            // Absence is checked as strictly as presence: a band that was not sent must have no
            // channels, otherwise data has landed under the wrong number.
            bool present = std::find(c.bands.begin(), c.bands.end(), n) != c.bands.end();
            const struct nl80211_band_info &b = got.bands[n];
            EXPECT_EQ(b.num_channels > 0, present) << c.what << ": band " << n;
            if (n == 2 && present) {
                EXPECT_EQ(b.num_channels, 3) << c.what;
                EXPECT_EQ(b.channels[1].freq, 60480u) << c.what;
                EXPECT_EQ(b.bitrates[0].rate, 3850u) << c.what;
            }
            if (n == 1 && present) {
                EXPECT_EQ(b.channels[0].freq, 5180u) << c.what << ": no 6 GHz channel in 5 GHz";
            }
        }
    }
}

// The name field holds 15 characters and the terminating NUL. A longer name is cut without an
// error: of 26 characters the first 15 remain, up to the end of \"of\".
TEST_F(Nl80211, WiphyNameKeepsFifteenCharacters)
{
    kernel.wiphys[0].name = "a-radio-name-of-twenty-six";
    struct nl80211_wiphy w;
    ASSERT_EQ(nl80211_get_wiphy(h, MON, &w), 0);
    EXPECT_STREQ(w.name, "a-radio-name-of");
}

// A reply cut short leaves the later datagrams of the dump in the socket. The next request on the
// same handle has to pass over those leftovers and find its own answer, which is why an interface
// is asked for first: a stale radio message taken for its reply would give the wrong result.
TEST_F(Nl80211, RequestAfterTruncatedDumpSucceeds)
{
    // Several messages per datagram spread the dump over more than one datagram, so something is
    // still waiting after the first one has failed.
    kernel.messages_per_datagram = 4;
    kernel.inject(Fault::make(Fault::Truncated, NL80211_CMD_GET_WIPHY));
    struct nl80211_wiphy w;
    errno = 0;
    EXPECT_EQ(nl80211_get_wiphy(h, MON, &w), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_GT(transport.pending(h->fd), 1u) << "the rest of the dump is still queued";
    struct nl80211_iface iface;
    EXPECT_EQ(nl80211_get_interface(h, STA, &iface), 0) << nl80211_strerror(h);
    EXPECT_EQ(iface.ifindex, STA);
    EXPECT_EQ(nl80211_get_wiphy(h, MON, &w), 0) << nl80211_strerror(h);
    EXPECT_EQ(w.bands[1].num_channels, 25);
}

// For an index without an interface the error code is passed on through errno, instead of an empty
// record being returned as a success.
TEST_F(Nl80211, WiphyOfUnknownInterfaceFails)
{
    struct nl80211_wiphy w;
    errno = 0;
    EXPECT_EQ(nl80211_get_wiphy(h, 99, &w), -1) << "the kernel's dump ends with ENODEV";
    EXPECT_EQ(errno, ENODEV);
}

// A wrong length fails the reply with one line per level.
TEST_F(Nl80211, InvalidWiphyAttributes)
{
    // Wraps band data into a reply: a valid radio index first, then the bands attribute around the
    // given bytes. The length is written as one byte, so the data may be at most 251 bytes, and it
    // must already include the padding of its last attribute.
    auto wiphy = [](const Bytes &bands) {
        Bytes m = u32_attr(NL80211_ATTR_WIPHY, 0);
        Bytes b = {uint8_t(4 + bands.size()), 0, NL80211_ATTR_WIPHY_BANDS, 0};
        b.insert(b.end(), bands.begin(), bands.end());
        m.insert(m.end(), b.begin(), b.end());
        return m;
    };
    struct Case {
        const char *what;
        Bytes attrs;
        // Expected innermost first, because each level reports its own failure after the one
        // inside it has failed. The numbered levels in between, such as the band number and the
        // list index, add no line: four levels inside WIPHY-BANDS give three lines in the first
        // case.
        std::vector<std::string> lines;
    } cases[] = {
        {"channel power of two bytes",
         // band 1 { FREQS { 3 { MAX-TX-POWER: 2 bytes } } }
         wiphy({20,
                0,
                1,
                0,
                16,
                0,
                NL80211_BAND_ATTR_FREQS,
                0,
                12,
                0,
                3,
                0,
                6,
                0,
                NL80211_FREQUENCY_ATTR_MAX_TX_POWER,
                0,
                0x10,
                0x27,
                0,
                0}),
         {"-2 Invalid attribute MAX-TX-POWER", "-2 Invalid attribute FREQS",
          "-2 Invalid attribute WIPHY-BANDS"}},
        {"bitrate with a payload on its flag",
         wiphy({20,
                0,
                0,
                0,
                16,
                0,
                NL80211_BAND_ATTR_RATES,
                0,
                12,
                0,
                0,
                0,
                8,
                0,
                NL80211_BITRATE_ATTR_2GHZ_SHORTPREAMBLE,
                0,
                1,
                2,
                3,
                4}),
         {"-2 Invalid attribute 2GHZ-SHORTPREAMBLE", "-2 Invalid attribute RATES",
          "-2 Invalid attribute WIPHY-BANDS"}},
        {"HE MAC capabilities of seven bytes",
         wiphy({24,
                0,
                1,
                0,
                20,
                0,
                NL80211_BAND_ATTR_IFTYPE_DATA,
                0,
                16,
                0,
                1,
                0,
                11,
                0,
                NL80211_BAND_IFTYPE_ATTR_HE_CAP_MAC,
                0,
                1,
                2,
                3,
                4,
                5,
                6,
                7,
                0}),
         {"-2 Invalid attribute HE-CAP-MAC", "-2 Invalid attribute IFTYPE-DATA",
          "-2 Invalid attribute WIPHY-BANDS"}},
        {"HT capabilities of one byte",
         wiphy({12, 0, 0, 0, 5, 0, NL80211_BAND_ATTR_HT_CAPA, 0, 1, 0, 0, 0}),
         {"-2 Invalid attribute HT-CAPA", "-2 Invalid attribute WIPHY-BANDS"}},
        {"retry limit of four bytes",
         u32_attr(NL80211_ATTR_WIPHY_RETRY_SHORT, 7),
         {"-2 Invalid attribute WIPHY-RETRY-SHORT"}},
    };
    for (const auto &c : cases) {
        // Created inside the loop so that each case compares only the lines of its own request.
        LogCapture log;
        kernel.inject(Fault::replace(NL80211_CMD_GET_WIPHY, c.attrs));
        struct nl80211_wiphy w;
        errno = 0;
        EXPECT_EQ(nl80211_get_wiphy(h, MON, &w), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        EXPECT_EQ(log.lines, c.lines) << c.what;
    }
}

// Goes through the single request, the three ways it can fail, and the listing of one radio's
// interfaces.
TEST_F(Nl80211, Interfaces)
{
    struct nl80211_iface i;
    ASSERT_EQ(nl80211_get_interface(h, STA, &i), 0);
    EXPECT_EQ(i.iftype, NL80211_IFTYPE_STATION);
    EXPECT_EQ(i.ifindex, STA);
    EXPECT_EQ(i.wiphy, 0u);
    EXPECT_EQ(i.tx_power, 2000);
    EXPECT_EQ(i.chandef.width, 2u);
    EXPECT_EQ(i.chandef.freq, 5180u);
    EXPECT_EQ(i.chandef.center_freq1, 5190u);
    EXPECT_EQ(i.chandef.center_freq2, 0u);
    EXPECT_EQ(last(NL80211_CMD_GET_INTERFACE).attrs,
              (Bytes{8, 0, NL80211_ATTR_IFINDEX, 0, STA, 0, 0, 0}));

    errno = 0;
    EXPECT_EQ(nl80211_get_interface(h, 99, &i), -1);
    EXPECT_EQ(errno, ENODEV);
    // An exchange that succeeds but delivers no interface must not leave the caller with an
    // unfilled record and a result of 0, so it is turned into EINVAL.
    kernel.inject(Fault::make(Fault::NoMessages, NL80211_CMD_GET_INTERFACE));
    errno = 0;
    EXPECT_EQ(nl80211_get_interface(h, STA, &i), -1) << "an answer without an interface";
    EXPECT_EQ(errno, EINVAL);
    LogCapture log;
    kernel.inject(
        Fault::replace(NL80211_CMD_GET_INTERFACE, {6, 0, NL80211_ATTR_IFTYPE, 0, 2, 0, 0, 0}));
    EXPECT_EQ(nl80211_get_interface(h, STA, &i), -1);
    EXPECT_EQ(log.lines, std::vector<std::string>{"-2 Invalid attribute IFTYPE"});

    struct nl80211_iface list[2];
    // Radio 0 has three interfaces and the array holds two, so the total is returned and the third
    // is not stored. The request carries the radio's index, as checked below.
    EXPECT_EQ(nl80211_list_interfaces(h, 0, list, 2), 3) << "counted beyond the room";
    EXPECT_EQ(list[0].ifindex, MON);
    EXPECT_EQ(list[1].ifindex, AP);
    const fake80211::Request &r = last(NL80211_CMD_GET_INTERFACE);
    EXPECT_EQ(r.flags & NLM_F_DUMP, NLM_F_DUMP);
    EXPECT_EQ(r.attrs, u32_attr(NL80211_ATTR_WIPHY, 0));
    EXPECT_EQ(nl80211_list_interfaces(h, 1, list, 2), 1);
    EXPECT_EQ(list[0].ifindex, OTHER);
    // A radio that does not exist has no interfaces; that is an empty list and not an error.
    EXPECT_EQ(nl80211_list_interfaces(h, 7, list, 2), 0);
}

// Bit n of the flags becomes the flag attribute numbered n inside the monitor nest. Numbers 1 to 6
// are sent: 0x0a has bits 1 and 3 and gives {1, 3}, 0xff loses bits 0 and 7, and 1 leaves the nest
// empty. An empty nest is still sent for a monitor; for other types the nest is left out and the
// flags are ignored.
TEST_F(Nl80211, SetIftype)
{
    struct Case {
        uint32_t iftype;
        uint32_t flags;
        std::vector<uint16_t> monitor_flags; // empty nest when present but empty
        bool nest;
    } cases[] = {
        {NL80211_IFTYPE_MONITOR, 0, {}, true},
        {NL80211_IFTYPE_MONITOR, 1, {}, true},
        {NL80211_IFTYPE_MONITOR, 0xff, {1, 2, 3, 4, 5, 6}, true},
        {NL80211_IFTYPE_MONITOR, 0x0a, {1, 3}, true},
        {NL80211_IFTYPE_AP, 0x0a, {}, false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(nl80211_set_iftype(h, MON, c.iftype, c.flags), 0) << nl80211_strerror(h);
        std::vector<Attr> a = last(NL80211_CMD_SET_INTERFACE).top;
        std::vector<uint16_t> expect = {NL80211_ATTR_IFINDEX, NL80211_ATTR_IFTYPE};
        if (c.nest)
            expect.push_back(NL80211_ATTR_MNTR_FLAGS);
        ASSERT_EQ(types(a), expect);
        EXPECT_EQ(a[1].u32(), c.iftype);
        if (c.nest) {
            EXPECT_EQ(types(a[2].nested()), c.monitor_flags);
            // This nest goes out without the nested bit in its type, unlike those of the station
            // and channel switch requests.
            EXPECT_FALSE(a[2].nested_flag);
        }
        // The largest case takes 44 bytes: 8 for the index, 8 for the type, 4 for the header of
        // the nest and 6 times 4 for the flags.
        EXPECT_LE(last(NL80211_CMD_SET_INTERFACE).attrs.size(), 48u);
        EXPECT_EQ(kernel.iface(MON)->iftype, c.iftype);
    }
    // Errors of the kernel reach the caller unchanged in errno, so a missing privilege can be told
    // from a busy interface.
    for (int error : {EPERM, EBUSY}) {
        kernel.iface(MON)->set_iftype_error = error;
        errno = 0;
        EXPECT_EQ(nl80211_set_iftype(h, MON, NL80211_IFTYPE_MONITOR, 0), -1);
        EXPECT_EQ(errno, error);
    }
}

// The expected types are plain numbers: index, frequency, width and then the centre frequencies. A
// centre frequency of 0 is left out of the request, so the three cases send three, four and five
// attributes.
TEST_F(Nl80211, SetChannel)
{
    struct Case {
        struct nl80211_chandef c;
        std::vector<uint16_t> attrs;
    } cases[] = {
        {{NL80211_WIDTH_20_NOHT, 2437, 0, 0}, {3, 38, 159}},
        {{NL80211_WIDTH_40, 5180, 5190, 0}, {3, 38, 159, 160}},
        {{NL80211_WIDTH_80P80, 5180, 5210, 5775}, {3, 38, 159, 160, 161}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(nl80211_set_channel(h, MON, &c.c), 0) << nl80211_strerror(h);
        std::vector<Attr> a = last(NL80211_CMD_SET_CHANNEL).top;
        EXPECT_EQ(types(a), c.attrs);
        EXPECT_EQ(a[1].u32(), c.c.freq);
        EXPECT_EQ(a[2].u32(), c.c.width);
        // Five attributes of 8 bytes each are the most this request can hold.
        EXPECT_LE(last(NL80211_CMD_SET_CHANNEL).attrs.size(), 40u);
        EXPECT_EQ(kernel.iface(MON)->chandef->freq, c.c.freq);
    }
    // 2484 MHz is the channel that the radio lists as disabled, see WiphySplitDump.
    struct nl80211_chandef disabled = {NL80211_WIDTH_20, 2484, 0, 0};
    EXPECT_EQ(nl80211_set_channel(h, MON, &disabled), -1);
    EXPECT_EQ(errno, EINVAL);
    kernel.iface(MON)->set_channel_error = EBUSY;
    EXPECT_EQ(nl80211_set_channel(h, MON, &cases[0].c), -1);
    EXPECT_EQ(errno, EBUSY);
}

// An interface index of 0 addresses the whole radio by its number; any other index is sent in
// place of the radio's number. The automatic setting sends no level, even though the first case
// passes 1700.
TEST_F(Nl80211, SetTxPower)
{
    struct Case {
        uint32_t wiphy, ifindex;
        struct nl80211_tx_power p;
        Bytes attrs;
    } cases[] = {
        {0,
         0,
         {NL80211_TX_POWER_AUTOMATIC, 1700},
         [] {
             Bytes b = u32_attr(NL80211_ATTR_WIPHY, 0);
             Bytes s = u32_attr(NL80211_ATTR_WIPHY_TX_POWER_SETTING, 0);
             b.insert(b.end(), s.begin(), s.end());
             return b;
         }()},
        {0,
         AP,
         {NL80211_TX_POWER_LIMITED, -100},
         [] {
             Bytes b = u32_attr(NL80211_ATTR_IFINDEX, AP);
             for (Bytes s : {u32_attr(NL80211_ATTR_WIPHY_TX_POWER_SETTING, 1),
                             u32_attr(NL80211_ATTR_WIPHY_TX_POWER_LEVEL, uint32_t(-100))})
                 b.insert(b.end(), s.begin(), s.end());
             return b;
         }()},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(nl80211_set_tx_power(h, c.wiphy, c.ifindex, &c.p), 0) << nl80211_strerror(h);
        EXPECT_EQ(last(NL80211_CMD_SET_WIPHY).attrs, c.attrs);
    }
    EXPECT_EQ(kernel.wiphys[0].tx_power_level, -100);
}

// Transmit queues: 56 bytes each, the members in the order AC, TXOP,
// CWmin, CWmax, AIFSN, sent for best effort, background, video and voice.
TEST_F(Nl80211, TxqParams)
{
    const struct nl80211_txq_params params[] = {
        {NL80211_AC_BE, 3, 15, 63, 0},
        {NL80211_AC_BK, 7, 15, 1023, 0},
        {NL80211_AC_VI, 1, 7, 15, 94},
        {NL80211_AC_VO, 1, 3, 7, 47},
    };
    // Marks where the requests of this test begin, since opening the handle has already recorded
    // some.
    size_t before = kernel.requests.size();
    for (const auto &p : params)
        ASSERT_EQ(nl80211_set_txq_params(h, AP, &p), 0) << nl80211_strerror(h);
    std::vector<uint8_t> order;
    for (size_t n = before; n < kernel.requests.size(); n++) {
        const fake80211::Request &r = kernel.requests[n];
        if (r.cmd != NL80211_CMD_SET_WIPHY)
            continue;
        // 8 for the interface index, 4 for the outer nest, 4 for the entry inside it and 5 members
        // of 8 each. The one-byte and two-byte members are padded up to 8, which is where a wrong
        // padding would show.
        EXPECT_EQ(r.attrs.size(), 56u);
        ASSERT_EQ(types(r.top),
                  (std::vector<uint16_t>{NL80211_ATTR_IFINDEX, NL80211_ATTR_WIPHY_TXQ_PARAMS}));
        EXPECT_FALSE(r.top[1].nested_flag);
        ASSERT_EQ(r.top[1].nested().size(), 1u);
        const Attr &entry = r.top[1].nested()[0];
        EXPECT_EQ(entry.type, 1);
        const auto &m = entry.nested();
        ASSERT_EQ(types(m), (std::vector<uint16_t>{NL80211_TXQ_ATTR_AC, NL80211_TXQ_ATTR_TXOP,
                                                   NL80211_TXQ_ATTR_CWMIN, NL80211_TXQ_ATTR_CWMAX,
                                                   NL80211_TXQ_ATTR_AIFS}));
        // order grows only at the end of each round, so its size is the position of the queue
        // being checked.
        const struct nl80211_txq_params &p = params[order.size()];
        EXPECT_EQ(m[0].data.size(), 1u);
        EXPECT_EQ(m[1].u16(), p.txop);
        EXPECT_EQ(m[2].u16(), p.cwmin);
        EXPECT_EQ(m[3].u16(), p.cwmax);
        EXPECT_EQ(m[4].data, Bytes{p.aifs});
        order.push_back(m[0].u8());
    }
    // The queue numbers on the wire do not follow the order of sending: best effort is 2,
    // background 3, video 1 and voice 0.
    EXPECT_EQ(order, (std::vector<uint8_t>{2, 3, 1, 0}));
    EXPECT_EQ(kernel.iface(AP)->txq.size(), 4u);
    errno = 0;
    EXPECT_EQ(nl80211_set_txq_params(h, MON, &params[0]), -1) << "not an access point";
    EXPECT_EQ(errno, EINVAL);
}

// Follows an access point through its life: start, a second start that is refused, a new beacon,
// stop, the errors of stopping, and a start with the optional parts left out. The steps build on
// each other, so their order matters.
TEST_F(Nl80211, StartAndStopAp)
{
    // Lengths of 37 and 13 are not multiples of four, so both parts need padding. Their contents
    // count up from different values, which makes a swapped, shifted or shortened part visible.
    Bytes head(37), tail(13);
    for (size_t i = 0; i < head.size(); i++)
        head[i] = uint8_t(i + 1);
    for (size_t i = 0; i < tail.size(); i++)
        tail[i] = uint8_t(0xa0 + i);
    struct nl80211_chandef c = {NL80211_WIDTH_40, 2412, 2422, 0};
    ASSERT_EQ(
        nl80211_start_ap(h, AP, head.data(), head.size(), tail.data(), tail.size(), 2, 100, &c, 2),
        0)
        << nl80211_strerror(h);
    const fake80211::Request &r = last(NL80211_CMD_START_AP);
    EXPECT_EQ(types(r.top),
              (std::vector<uint16_t>{
                  NL80211_ATTR_IFINDEX, NL80211_ATTR_DTIM_PERIOD, NL80211_ATTR_BEACON_INTERVAL,
                  NL80211_ATTR_WIPHY_FREQ, NL80211_ATTR_CHANNEL_WIDTH, NL80211_ATTR_CENTER_FREQ1,
                  NL80211_ATTR_SMPS_MODE, NL80211_ATTR_BEACON_HEAD, NL80211_ATTR_BEACON_TAIL}));
    EXPECT_EQ(r.top[7].data, head);
    EXPECT_EQ(r.top[8].data, tail);
    // Fixed attributes, head (+3 padding), tail (+3 padding).
    EXPECT_EQ(r.attrs.size(), 8u * 7 + 4 + 40 + 4 + 16);
    // Head and tail went out of the caller's memory.
    bool head_sent = false, tail_sent = false;
    // Looks for the caller's own pointers among the pieces handed to the transport. Equal contents
    // would not be enough, as a copy of the beacon would have them too.
    for (const auto &v : transport.last_iov) {
        head_sent |= v.iov_base == head.data() && v.iov_len == head.size();
        tail_sent |= v.iov_base == tail.data() && v.iov_len == tail.size();
    }
    EXPECT_TRUE(head_sent && tail_sent);
    const fake80211::Interface &ap = *kernel.iface(AP);
    EXPECT_TRUE(ap.beaconing);
    EXPECT_EQ(ap.beacon_head, head);
    EXPECT_EQ(ap.dtim_period, 2u);
    EXPECT_EQ(ap.beacon_interval, 100u);
    EXPECT_EQ(ap.smps_mode, 2);
    EXPECT_EQ(ap.chandef->center_freq1, 2422u);

    errno = 0;
    // Starting again while beaconing is refused and must not be mistaken for an update; a running
    // beacon is changed with nl80211_set_beacon below.
    EXPECT_EQ(nl80211_start_ap(h, AP, head.data(), head.size(), nullptr, 0, 2, 100, nullptr, 0),
              -1);
    EXPECT_EQ(errno, EALREADY);

    Bytes head2(24, 0x55);
    ASSERT_EQ(nl80211_set_beacon(h, AP, head2.data(), head2.size(), nullptr, 0), 0);
    const fake80211::Request &b = last(NL80211_CMD_SET_BEACON);
    EXPECT_EQ(types(b.top), (std::vector<uint16_t>{NL80211_ATTR_IFINDEX, NL80211_ATTR_BEACON_HEAD,
                                                   NL80211_ATTR_BEACON_TAIL}));
    // A beacon without a tail still sends the tail attribute, with no data in it.
    EXPECT_TRUE(b.top[2].data.empty());
    EXPECT_EQ(ap.beacon_head, head2);

    ASSERT_EQ(nl80211_stop_ap(h, AP), 0);
    EXPECT_EQ(last(NL80211_CMD_STOP_AP).attrs, u32_attr(NL80211_ATTR_IFINDEX, AP));
    EXPECT_EQ(nl80211_stop_ap(h, AP), -1);
    EXPECT_EQ(errno, ENOENT);
    // An interface that is down gives ENETDOWN even though the access point is already stopped, so
    // a caller can tell the two causes apart.
    kernel.iface(AP)->running = false;
    EXPECT_EQ(nl80211_stop_ap(h, AP), -1);
    EXPECT_EQ(errno, ENETDOWN);
    // Brought up again for the start that follows.
    kernel.iface(AP)->running = true;

    // Without a channel and power save mode: neither is sent.
    ASSERT_EQ(nl80211_start_ap(h, AP, head.data(), head.size(), tail.data(), tail.size(), 1, 200,
                               nullptr, 0),
              0);
    EXPECT_EQ(types(last(NL80211_CMD_START_AP).top),
              (std::vector<uint16_t>{NL80211_ATTR_IFINDEX, NL80211_ATTR_DTIM_PERIOD,
                                     NL80211_ATTR_BEACON_INTERVAL, NL80211_ATTR_BEACON_HEAD,
                                     NL80211_ATTR_BEACON_TAIL}));
}

// The announcing beacon carries a Channel Switch Announcement whose count
// byte the counter offset must name; the kernel checks it.
TEST_F(Nl80211, SwitchChannel)
{
    Bytes head(36, 0x11);
    ASSERT_EQ(nl80211_start_ap(h, AP, head.data(), head.size(), nullptr, 0, 2, 100, nullptr, 0), 0);
    // The tail of the beacon to use after the switch, 7 bytes long. The one sent during the switch
    // is made from it by adding the announcement.
    Bytes tail = {0x2a, 1, 0x04, 0xdd, 2, 0xaa, 0xbb};
    Bytes csa_tail = tail;
    // The announcement starts at the old length, 7. It consists of the ID, the length, the mode,
    // the new channel and the count, so the count sits 4 bytes in, at offset 11. The byte appended
    // after it keeps the count from being the last byte of the tail.
    size_t element = csa_tail.size();
    for (uint8_t b : {37, 3, 0, 6, 2})
        csa_tail.push_back(b);
    csa_tail.push_back(0x7f);
    struct nl80211_chandef c = {NL80211_WIDTH_20, 2437, 2437, 0};
    uint16_t offset = uint16_t(element + 4);
    // Run with and without blocking of transmissions, which differ by one flag attribute between
    // the count and the beacon.
    for (bool block : {false, true}) {
        ASSERT_EQ(nl80211_switch_channel(h, AP, &c, head.data(), head.size(), tail.data(),
                                         tail.size(), head.data(), head.size(), csa_tail.data(),
                                         csa_tail.size(), offset, 2, block),
                  0)
            << nl80211_strerror(h);
        const fake80211::Request &r = last(NL80211_CMD_CHANNEL_SWITCH);
        std::vector<uint16_t> expect = {NL80211_ATTR_IFINDEX, NL80211_ATTR_WIPHY_FREQ,
                                        NL80211_ATTR_CHANNEL_WIDTH, NL80211_ATTR_CENTER_FREQ1,
                                        NL80211_ATTR_CH_SWITCH_COUNT};
        if (block)
            expect.push_back(NL80211_ATTR_CH_SWITCH_BLOCK_TX);
        for (uint16_t t :
             {NL80211_ATTR_BEACON_HEAD, NL80211_ATTR_BEACON_TAIL, NL80211_ATTR_CSA_IES})
            expect.push_back(t);
        ASSERT_EQ(types(r.top), expect);
        // The two beacons are told apart by where they stand: the one for after the switch is at
        // the top level, while the one announcing it is nested here together with the counter
        // offset.
        const Attr &csa = r.top.back();
        EXPECT_TRUE(csa.nested_flag);
        EXPECT_EQ(types(csa.nested()),
                  (std::vector<uint16_t>{NL80211_ATTR_CNTDWN_OFFS_BEACON, NL80211_ATTR_BEACON_HEAD,
                                         NL80211_ATTR_BEACON_TAIL}));
        EXPECT_EQ(csa.nested()[0].data.size(), 2u);
        EXPECT_EQ(csa.nested()[0].u16(), offset);
        EXPECT_EQ(csa.nested()[2].data, csa_tail);
        EXPECT_EQ(csa_tail[offset], 2) << "the count byte";
        EXPECT_EQ(r.top[r.top.size() - 2].data, tail);
        EXPECT_EQ(kernel.iface(AP)->chandef->freq, 2437u);
    }
    errno = 0;
    EXPECT_EQ(nl80211_switch_channel(h, AP, &c, head.data(), head.size(), tail.data(), tail.size(),
                                     head.data(), head.size(), csa_tail.data(), csa_tail.size(),
                                     uint16_t(offset - 1), 2, false),
              -1)
        << "an offset that misses the count";
    EXPECT_EQ(errno, EINVAL);
    // The text is the kernel's own explanation sent along with the error, which says more than
    // EINVAL does.
    EXPECT_STREQ(nl80211_strerror(h), "bad counter offset");
}

// The flags go out as one byte each, and a value of 0 is sent too, so that a setting can be turned
// off. Only the basic rates are left out when there are none, which gives 5 attributes instead of
// 6.
TEST_F(Nl80211, SetBss)
{
    const uint8_t rates[] = {0x02, 0x04, 0x0b, 0x16};
    ASSERT_EQ(nl80211_set_bss(h, AP, rates, 4, true, false, true, true, true, 2), 0);
    std::vector<Attr> a = last(NL80211_CMD_SET_BSS).top;
    EXPECT_EQ(types(a),
              (std::vector<uint16_t>{NL80211_ATTR_IFINDEX, NL80211_ATTR_BSS_SHORT_PREAMBLE,
                                     NL80211_ATTR_BSS_SHORT_SLOT_TIME, NL80211_ATTR_BSS_CTS_PROT,
                                     NL80211_ATTR_BSS_HT_OPMODE, NL80211_ATTR_BSS_BASIC_RATES}));
    EXPECT_EQ(a[1].data, Bytes{1});
    EXPECT_EQ(a[2].data, Bytes{0});
    EXPECT_EQ(a[3].data, Bytes{1});
    // The protection mode 2 passed as the last argument, with 0x04 and 0x10 added by the two flags
    // before it: 0x16. The second call passes mode 1 with both flags clear and sends 0x01.
    EXPECT_EQ(a[4].data, (Bytes{0x16, 0}));
    EXPECT_EQ(a[5].data, Bytes(rates, rates + 4));
    ASSERT_EQ(nl80211_set_bss(h, AP, nullptr, 0, false, true, false, false, false, 1), 0);
    a = last(NL80211_CMD_SET_BSS).top;
    EXPECT_EQ(a.size(), 5u);
    EXPECT_EQ(a[4].data, (Bytes{0x01, 0}));
    // One more rate than allowed. The call has to fail without sending, rather than dropping the
    // last rate.
    uint8_t many[33] = {};
    size_t before = kernel.count(NL80211_CMD_SET_BSS);
    EXPECT_EQ(nl80211_set_bss(h, AP, many, 33, false, false, false, false, false, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kernel.count(NL80211_CMD_SET_BSS), before);
}

// Fills each optional part to its full length, which gives the largest request of this kind and
// puts every attribute in its place in the sequence.
TEST_F(Nl80211, NewStationWithEveryCapability)
{
    struct nl80211_sta sta = {};
    memcpy(sta.addr, peer.data(), 6);
    sta.aid = 7;
    sta.listen_interval = 10;
    sta.capability = 0x0431; // ESS, privacy, short preamble, short slot
    for (size_t i = 0; i < NL80211_MAX_RATES; i++)
        sta.supp_rates[i] = uint8_t(2 + i);
    sta.supp_rates_len = NL80211_MAX_RATES;
    sta.qos_capab = 0x6f; // all ACs U-APSD, max SP 3
    sta.qos_capab_len = 1;
    memset(sta.ht_capab, 0x11, sizeof(sta.ht_capab));
    sta.ht_capab_len = 26;
    memset(sta.vht_capab, 0x22, sizeof(sta.vht_capab));
    sta.vht_capab_len = 12;
    sta.he_capab[0] = 35; // the element-ID extension
    for (size_t i = 1; i < NL80211_HE_CAPAB_LEN; i++)
        sta.he_capab[i] = uint8_t(0x40 + i);
    sta.he_capab_len = NL80211_HE_CAPAB_LEN;
    ASSERT_EQ(nl80211_new_sta(h, AP, &sta), 0) << nl80211_strerror(h);

    const fake80211::Request &r = last(NL80211_CMD_NEW_STATION);
    // Adds up as 8 for the index, 12 for the address, 3 times 8 for ID, capability and interval,
    // 12 for the flags, 36 for the rates, 20 for the WME nest, 32 for HT, 16 for VHT and 60 for
    // HE, padding included.
    EXPECT_EQ(r.attrs.size(), 220u);
    ASSERT_EQ(types(r.top),
              (std::vector<uint16_t>{NL80211_ATTR_IFINDEX, NL80211_ATTR_MAC, NL80211_ATTR_STA_AID,
                                     NL80211_ATTR_STA_CAPABILITY, NL80211_ATTR_STA_LISTEN_INTERVAL,
                                     NL80211_ATTR_STA_FLAGS2, NL80211_ATTR_STA_SUPPORTED_RATES,
                                     NL80211_ATTR_STA_WME, NL80211_ATTR_HT_CAPABILITY,
                                     NL80211_ATTR_VHT_CAPABILITY, NL80211_ATTR_HE_CAPABILITY}));
    EXPECT_TRUE(r.top[7].nested_flag);
    // The HE capability fields, without the extension ID before them.
    EXPECT_EQ(r.top[10].data, Bytes(sta.he_capab + 1, sta.he_capab + NL80211_HE_CAPAB_LEN));
    const fake80211::Station *s = kernel.station(AP, peer);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->aid, 7);
    EXPECT_EQ(s->listen_interval, 10);
    EXPECT_EQ(s->capability, 0x0431);
    // Derived by the library: the short preamble flag from bit 0x20 of the capability field, the
    // WME flag from the presence of QoS data. Mask and value are equal, so only these two flags
    // are touched.
    uint32_t flags = 1u << NL80211_STA_FLAG_SHORT_PREAMBLE | 1u << NL80211_STA_FLAG_WME;
    EXPECT_EQ(s->flags_mask, flags);
    EXPECT_EQ(s->flags_set, flags);
    // The QoS byte 0x6f is split in two: its low four bits are the queues, 0x0f, and bits 5 and 6
    // are the service period, 3.
    EXPECT_EQ(s->uapsd_queues, 0x0f);
    EXPECT_EQ(s->max_sp, 3);
    EXPECT_EQ(s->supported_rates.size(), 32u);
    EXPECT_EQ(s->ht_capa, Bytes(26, 0x11));
    EXPECT_EQ(s->vht_capa, Bytes(12, 0x22));
    EXPECT_EQ(s->he_capa.size(), 53u);
}

// Absent capabilities leave out their attributes altogether instead of sending them empty. The
// flags attribute is sent even when no flag is set.
TEST_F(Nl80211, NewStationWithout)
{
    struct Case {
        const char *what;
        uint16_t capability;
        uint8_t he_len;
        uint32_t flags;
    } cases[] = {
        {"nothing", 0x0001, 0, 0},
        {"short preamble only", 0x0021, 0, 1u << NL80211_STA_FLAG_SHORT_PREAMBLE},
        {"an HE element without fields", 0x0001, 1, 0},
    };
    uint8_t n = 1;
    for (const auto &c : cases) {
        struct nl80211_sta sta = {};
        Mac addr = {0x00, 0x11, 0x22, 0x33, 0x44, n};
        memcpy(sta.addr, addr.data(), 6);
        // The counter is used for the address above and for the ID here, so each case adds a
        // station of its own and none collides with an earlier one.
        sta.aid = n++;
        sta.capability = c.capability;
        sta.supp_rates[0] = 0x82;
        sta.supp_rates_len = 1;
        sta.he_capab[0] = 35;
        sta.he_capab_len = c.he_len;
        ASSERT_EQ(nl80211_new_sta(h, AP, &sta), 0) << c.what << ": " << nl80211_strerror(h);
        const fake80211::Request &r = last(NL80211_CMD_NEW_STATION);
        EXPECT_EQ(types(r.top), (std::vector<uint16_t>{
                                    NL80211_ATTR_IFINDEX, NL80211_ATTR_MAC, NL80211_ATTR_STA_AID,
                                    NL80211_ATTR_STA_CAPABILITY, NL80211_ATTR_STA_LISTEN_INTERVAL,
                                    NL80211_ATTR_STA_FLAGS2, NL80211_ATTR_STA_SUPPORTED_RATES}))
            << c.what;
        EXPECT_EQ(kernel.station(AP, addr)->flags_set, c.flags) << c.what;
    }
    struct nl80211_sta bad = {};
    bad.supp_rates_len = 33;
    size_t before = kernel.count(NL80211_CMD_NEW_STATION);
    EXPECT_EQ(nl80211_new_sta(h, AP, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kernel.count(NL80211_CMD_NEW_STATION), before);
}

// Flags are changed by a mask and a value of 32 bits each. The authorized flag is number 1, so
// both are 2 in the 8 bytes sent. After the deletion both calls have to report ENOENT.
TEST_F(Nl80211, StationFlagsAndDeletion)
{
    add_station();
    uint32_t authorized = 1u << NL80211_STA_FLAG_AUTHORIZED;
    ASSERT_EQ(nl80211_set_sta_flags(h, AP, peer.data(), authorized, authorized), 0);
    std::vector<Attr> a = last(NL80211_CMD_SET_STATION).top;
    EXPECT_EQ(types(a), (std::vector<uint16_t>{NL80211_ATTR_IFINDEX, NL80211_ATTR_MAC,
                                               NL80211_ATTR_STA_FLAGS2}));
    EXPECT_EQ(a[2].data, (Bytes{2, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(kernel.station(AP, peer)->flags, authorized);
    ASSERT_EQ(nl80211_del_sta(h, AP, peer.data()), 0);
    EXPECT_EQ(types(last(NL80211_CMD_DEL_STATION).top),
              (std::vector<uint16_t>{NL80211_ATTR_IFINDEX, NL80211_ATTR_MAC}));
    EXPECT_EQ(kernel.station(AP, peer), nullptr);
    EXPECT_EQ(nl80211_del_sta(h, AP, peer.data()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nl80211_set_sta_flags(h, AP, peer.data(), authorized, authorized), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Nl80211, StationInfo)
{
    add_station();
    // Refers to the statistics held by the kernel, so changes made in the loop below appear in the
    // next answer.
    fake80211::StaStats &s = kernel.iface(AP)->stations[peer].stats;
    s.inactive_time = 1500;
    s.connected_time = 77;
    s.rx_packets = 1000;
    s.tx_packets = 2000;
    s.tx_retries = 30;
    s.tx_failed = 4;
    s.signal = -42;
    s.signal_avg = -45;
    s.expected_throughput = 866000;
    s.rx_duration = 123456789012ull;
    s.tx_duration = 5;
    // An HE rate beyond what 32 bits of bit/s hold, and one beyond the
    // 16-bit attribute too.
    s.tx_rate = {9607800000ull, 4, 11, 8, 1, 0, 3, false, 160};
    s.rx_rate = {4803900000ull, 2, 9, 4, 0, 0, 0, true, 80};

    struct Case {
        const char *what;
        // Which byte counters the kernel sends, and in which order. The 64-bit one has to win
        // wherever it stands: 5000000000 does not fit in 32 bits, and a parser that simply kept
        // the last counter would fail the second case.
        bool bytes32, bytes64, bytes64_first;
        uint64_t rx, expect;
    } cases[] = {
        {"64-bit after 32-bit", true, true, false, 5000000000ull, 5000000000ull},
        {"64-bit before 32-bit", true, true, true, 5000000000ull, 5000000000ull},
        {"32-bit only", true, false, false, 3000000000ull, 3000000000ull},
        {"64-bit only", false, true, false, 7, 7},
    };
    for (const auto &c : cases) {
        s.bytes32 = c.bytes32;
        s.bytes64 = c.bytes64;
        s.bytes64_first = c.bytes64_first;
        s.rx_bytes = c.rx;
        // One more than the received bytes, so that swapped directions are noticed.
        s.tx_bytes = c.rx + 1;
        struct nl80211_station_info info;
        ASSERT_EQ(nl80211_get_sta(h, AP, peer.data(), &info), 0)
            << c.what << ": " << nl80211_strerror(h);
        EXPECT_EQ(info.rx_bytes, c.expect) << c.what;
        EXPECT_EQ(info.tx_bytes, c.expect + 1) << c.what;
        EXPECT_EQ(memcmp(info.addr, peer.data(), 6), 0);
        EXPECT_EQ(info.inactive_time, 1500u);
        EXPECT_EQ(info.connected_time, 77u);
        EXPECT_EQ(info.rx_packets, 1000u);
        EXPECT_EQ(info.tx_packets, 2000u);
        EXPECT_EQ(info.tx_retries, 30u);
        EXPECT_EQ(info.tx_failed, 4u);
        EXPECT_EQ(info.signal, -42);
        EXPECT_EQ(info.signal_avg, -45);
        EXPECT_EQ(info.expected_throughput, 866000u);
        EXPECT_EQ(info.rx_airtime, 123456789012ull);
        EXPECT_EQ(info.tx_airtime, 5u);
        EXPECT_EQ(info.tx_rate.bitrate, 9607800000ull);
        EXPECT_EQ(info.tx_rate.mcs, 11);
        EXPECT_EQ(info.tx_rate.nss, 8);
        // The rate description is packed into one word: the HE format, guard interval 1 and
        // resource unit 3 shifted to their places, and the width. The received rate below uses the
        // VHT format, where the short guard interval is a single flag.
        EXPECT_EQ(info.tx_rate.flags, NL80211_RATE_MCS_HE | 1u << NL80211_RATE_HE_GI_SHIFT |
                                          3u << NL80211_RATE_HE_RU_SHIFT | NL80211_RATE_160MHZ);
        EXPECT_EQ(info.rx_rate.bitrate, 4803900000ull);
        EXPECT_EQ(info.rx_rate.mcs, 9);
        EXPECT_EQ(info.rx_rate.nss, 4);
        EXPECT_EQ(info.rx_rate.flags,
                  NL80211_RATE_MCS_VHT | NL80211_RATE_SHORT_GI | NL80211_RATE_80MHZ);
    }
    EXPECT_EQ(types(last(NL80211_CMD_GET_STATION).top),
              (std::vector<uint16_t>{NL80211_ATTR_IFINDEX, NL80211_ATTR_MAC}));
    struct nl80211_station_info info;
    const Mac unknown = {2, 2, 2, 2, 2, 2};
    EXPECT_EQ(nl80211_get_sta(h, AP, unknown.data(), &info), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Nl80211, InvalidStationAttributes)
{
    add_station();
    Bytes mac = {10, 0, NL80211_ATTR_MAC, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0};
    // Puts station data behind a valid address, so the failure can only come from the data. As
    // with the radio replies, the length is a single byte and the data has to be padded already.
    auto with_info = [&](const Bytes &info) {
        Bytes b = mac;
        b.push_back(uint8_t(4 + info.size()));
        b.push_back(0);
        b.push_back(NL80211_ATTR_STA_INFO);
        b.push_back(0);
        b.insert(b.end(), info.begin(), info.end());
        return b;
    };
    struct Case {
        const char *what;
        Bytes attrs;
        std::vector<std::string> lines;
    } cases[] = {
        {"bit rate of three bytes",
         with_info({12, 0, NL80211_STA_INFO_TX_BITRATE, 0, 7, 0, NL80211_RATE_INFO_BITRATE, 0, 1, 2,
                    3, 0}),
         {"-2 Invalid attribute 1", "-2 Invalid attribute KEY-IDX",
          "-2 Invalid attribute STA-INFO"}},
        {"received packets of two bytes",
         with_info({6, 0, NL80211_STA_INFO_RX_PACKETS, 0, 1, 0, 0, 0}),
         {"-2 Invalid attribute KEY-CIPHER", "-2 Invalid attribute STA-INFO"}},
        {"MAC of five bytes",
         {9, 0, NL80211_ATTR_MAC, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0},
         {"-2 Invalid attribute MAC"}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        kernel.inject(Fault::replace(NL80211_CMD_GET_STATION, c.attrs));
        struct nl80211_station_info info;
        errno = 0;
        EXPECT_EQ(nl80211_get_sta(h, AP, peer.data(), &info), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        EXPECT_EQ(log.lines, c.lines) << c.what;
    }
}

// Selectors under 00-50-f2 with type 2 or 4 are mapped to their 00-0f-ac counterparts, while type
// 1 and those of other vendors keep their value. The mapping is one way: 00-50-f2-04 becomes
// 0x000fac04 and comes back as 00-0f-ac-04.
TEST(Nl80211Cipher, Selectors)
{
    struct Case {
        uint8_t selector[4];
        uint32_t value;
    } cases[] = {
        {{0x00, 0x0f, 0xac, 0x04}, 0x000fac04}, {{0x00, 0x50, 0xf2, 0x04}, 0x000fac04},
        {{0x00, 0x50, 0xf2, 0x02}, 0x000fac02}, {{0x00, 0x50, 0xf2, 0x01}, 0x0050f201},
        {{0x00, 0x0f, 0xac, 0x06}, 0x000fac06}, {{0x00, 0x10, 0x18, 0x02}, 0x00101802},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nl80211_cipher_from_selector(c.selector), c.value);
        uint8_t back[4];
        nl80211_cipher_to_selector(c.value, back);
        uint8_t rsn[4] = {c.selector[0], c.selector[1], c.selector[2], c.selector[3]};
        // Only the first three octets change in a mapped selector; the type octet stays.
        if (c.value >> 8 == 0x000fac)
            rsn[0] = 0x00, rsn[1] = 0x0f, rsn[2] = 0xac;
        EXPECT_EQ(memcmp(back, rsn, 4), 0);
    }
}

// Takes each kind of key through its whole life: add, make default, read back, delete. The station
// is added first because the pairwise key belongs to it.
TEST_F(Nl80211, Keys)
{
    add_station();
    // A multicast address, recognised by the lowest bit of its first octet. It has to be treated
    // like no address at all: no MAC attribute is sent and the key is stored as a group key.
    const Mac group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    struct Case {
        const char *what;
        const uint8_t *addr;
        uint8_t idx;
        uint8_t cipher[4];
        uint8_t key_len;
        bool unicast;
        std::vector<uint16_t> defaults; // attributes after KEY_IDX of SET_KEY
    } cases[] = {
        {"group key",
         nullptr,
         1,
         {0x00, 0x0f, 0xac, 0x04},
         16,
         false,
         {NL80211_ATTR_KEY_DEFAULT, NL80211_ATTR_KEY_DEFAULT_TYPES}},
        {"group address",
         group.data(),
         2,
         {0x00, 0x50, 0xf2, 0x02},
         32,
         false,
         {NL80211_ATTR_KEY_DEFAULT, NL80211_ATTR_KEY_DEFAULT_TYPES}},
        {"pairwise key",
         peer.data(),
         0,
         {0x00, 0x0f, 0xac, 0x04},
         16,
         true,
         {NL80211_ATTR_KEY_DEFAULT, NL80211_ATTR_KEY_DEFAULT_TYPES}},
        {"management group key 4",
         nullptr,
         4,
         {0x00, 0x0f, 0xac, 0x06},
         16,
         false,
         {NL80211_ATTR_KEY_DEFAULT_MGMT}},
        {"management group key 5",
         nullptr,
         5,
         {0x00, 0x0f, 0xac, 0x06},
         16,
         false,
         {NL80211_ATTR_KEY_DEFAULT_MGMT}},
    };
    for (const auto &c : cases) {
        struct nl80211_key key = {};
        memcpy(key.cipher, c.cipher, 4);
        key.key_len = c.key_len;
        // The contents depend on the key index, so a key read back from another slot does not
        // match.
        for (uint8_t i = 0; i < c.key_len; i++)
            key.key[i] = uint8_t(c.idx * 16 + i);
        ASSERT_EQ(nl80211_new_key(h, AP, c.addr, c.idx, &key), 0)
            << c.what << ": " << nl80211_strerror(h);
        std::vector<uint16_t> head = {NL80211_ATTR_IFINDEX};
        if (c.unicast)
            head.push_back(NL80211_ATTR_MAC);
        head.push_back(NL80211_ATTR_KEY_IDX);
        std::vector<uint16_t> expect = head;
        for (uint16_t t : {NL80211_ATTR_KEY_CIPHER, NL80211_ATTR_KEY_SEQ, NL80211_ATTR_KEY_DATA})
            expect.push_back(t);
        const fake80211::Request &n = last(NL80211_CMD_NEW_KEY);
        EXPECT_EQ(types(n.top), expect) << c.what;
        // A new key starts with a packet counter of six zero bytes.
        EXPECT_EQ(n.find(NL80211_ATTR_KEY_SEQ)->data, Bytes(6, 0)) << c.what;
        EXPECT_EQ(n.find(NL80211_ATTR_KEY_DATA)->data, Bytes(key.key, key.key + c.key_len))
            << c.what;

        ASSERT_EQ(nl80211_set_default_key(h, AP, c.addr, c.idx), 0)
            << c.what << ": " << nl80211_strerror(h);
        const fake80211::Request &d = last(NL80211_CMD_SET_KEY);
        expect = head;
        expect.insert(expect.end(), c.defaults.begin(), c.defaults.end());
        EXPECT_EQ(types(d.top), expect) << c.what;
        const fake80211::Interface &ap = *kernel.iface(AP);
        // Indexes 4 and 5 are the management group keys, which have a default of their own in the
        // kernel. The others are set as default for unicast or multicast traffic, depending on the
        // address.
        if (c.idx >= 4) {
            EXPECT_EQ(ap.default_mgmt_key, c.idx) << c.what;
        } else {
            EXPECT_EQ(
                types(d.top.back().nested()),
                std::vector<uint16_t>{uint16_t(c.unicast ? NL80211_KEY_DEFAULT_TYPE_UNICAST
                                                         : NL80211_KEY_DEFAULT_TYPE_MULTICAST)})
                << c.what;
            EXPECT_EQ(ap.default_key, c.idx) << c.what;
            EXPECT_EQ(ap.default_unicast, c.unicast) << c.what;
            EXPECT_EQ(ap.default_multicast, !c.unicast) << c.what;
        }

        std::optional<Mac> owner;
        if (c.unicast)
            owner = peer;
        fake80211::Key *k = kernel.key(AP, owner, c.idx);
        ASSERT_NE(k, nullptr) << c.what;
        // Six different bytes show that the counter is returned in the order the kernel sent it;
        // the structure has room for eight, and the last two have to be zero.
        k->seq = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
        struct nl80211_key got;
        ASSERT_EQ(nl80211_get_key(h, AP, c.addr, c.idx, &got), 0) << c.what;
        EXPECT_EQ(types(last(NL80211_CMD_GET_KEY).top), head) << c.what;
        EXPECT_EQ(memcmp(got.seq, "\x01\x02\x03\x04\x05\x06\x00\x00", 8), 0) << c.what;
        EXPECT_EQ(got.key_len, c.key_len) << c.what;
        EXPECT_EQ(memcmp(got.key, key.key, c.key_len), 0) << c.what;
        // The cipher comes back in its 00-0f-ac form whichever form it was added with, as in the
        // group address case.
        uint8_t rsn[4] = {0x00, 0x0f, 0xac, c.cipher[3]};
        EXPECT_EQ(memcmp(got.cipher, rsn, 4), 0) << c.what;

        // Besides checking the request, this leaves the kernel without the key, so the second
        // deletion has to fail and the next case starts clean.
        ASSERT_EQ(nl80211_del_key(h, AP, c.addr, c.idx), 0) << c.what;
        EXPECT_EQ(types(last(NL80211_CMD_DEL_KEY).top), head) << c.what;
        EXPECT_EQ(nl80211_del_key(h, AP, c.addr, c.idx), -1) << c.what;
        EXPECT_EQ(errno, ENOENT) << c.what;
    }
}

TEST_F(Nl80211, KeyRules)
{
    // A key longer than 32 bytes is refused, never cut.
    struct nl80211_key key = {{0x00, 0x0f, 0xac, 0x04}, {}, 33, {}};
    size_t before = kernel.count(NL80211_CMD_NEW_KEY);
    errno = 0;
    EXPECT_EQ(nl80211_new_key(h, AP, nullptr, 1, &key), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kernel.count(NL80211_CMD_NEW_KEY), before);

    // WEP has no counter, and the kernel refuses one.
    struct nl80211_key wep = {{0x00, 0x0f, 0xac, 0x01}, {}, 5, {1, 2, 3, 4, 5}};
    ASSERT_EQ(nl80211_new_key(h, AP, nullptr, 0, &wep), 0) << nl80211_strerror(h);
    EXPECT_EQ(last(NL80211_CMD_NEW_KEY).find(NL80211_ATTR_KEY_SEQ), nullptr);

    // What the kernel says of a default key outside 0-3.
    uint8_t attrs[] = {8, 0, NL80211_ATTR_IFINDEX,     0, AP, 0, 0, 0,
                       5, 0, NL80211_ATTR_KEY_IDX,     0, 4,  0, 0, 0,
                       4, 0, NL80211_ATTR_KEY_DEFAULT, 0};
    EXPECT_EQ(genl_request(h, attrs, sizeof(attrs), NL80211_CMD_SET_KEY, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(nl80211_strerror(h), "def key idx not 0-3");
}

// Events are read one at a time from the group joined here. Having none waiting is reported as -1
// with EAGAIN in the handle, which a caller has to tell apart from a real failure.
TEST_F(Nl80211, Events)
{
    ASSERT_EQ(nl80211_join_group(h, "mlme"), 0);
    struct nl80211_event ev;
    errno = 0;
    EXPECT_EQ(nl80211_recv_event(h, &ev), -1) << "nothing pending";
    EXPECT_EQ(h->error, EAGAIN);

    kernel.mic_failure(AP, peer, 1, true);
    ASSERT_EQ(nl80211_recv_event(h, &ev), 0);
    EXPECT_EQ(ev.cmd, NL80211_CMD_MICHAEL_MIC_FAILURE);
    EXPECT_EQ(ev.ifindex, AP);
    EXPECT_EQ(memcmp(ev.addr, peer.data(), 6), 0);

    kernel.channel_switched(AP, {NL80211_WIDTH_40, 5180, 5190, 0});
    ASSERT_EQ(nl80211_recv_event(h, &ev), 0);
    EXPECT_EQ(ev.cmd, NL80211_CMD_CH_SWITCH_NOTIFY);
    EXPECT_EQ(ev.ifindex, AP);
    EXPECT_EQ(ev.chandef.width, uint32_t(NL80211_WIDTH_40));
    EXPECT_EQ(ev.chandef.freq, 5180u);
    EXPECT_EQ(ev.chandef.center_freq1, 5190u);

    // Another radio's interface: decoded; whose it is, the driver asks.
    kernel.channel_switched(OTHER, {NL80211_WIDTH_20, 2462, 2462, 0});
    ASSERT_EQ(nl80211_recv_event(h, &ev), 0);
    EXPECT_EQ(ev.ifindex, OTHER);
    struct nl80211_iface iface;
    ASSERT_EQ(nl80211_get_interface(h, ev.ifindex, &iface), 0);
    EXPECT_EQ(iface.wiphy, 1u);

    struct Case {
        const char *what;
        Bytes attrs;
    } malformed[] = {
        {"MAC of five bytes", {9, 0, NL80211_ATTR_MAC, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0}},
        {"interface index of two bytes", {6, 0, NL80211_ATTR_IFINDEX, 0, AP, 0, 0, 0}},
        {"frequency of eight bytes", {12, 0, NL80211_ATTR_WIPHY_FREQ, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto &c : malformed) {
        // A valid interface index comes first, so a parser that stopped at the bad attribute but
        // kept what it had read would leave a trace in the event.
        Bytes attrs = u32_attr(NL80211_ATTR_IFINDEX, AP);
        attrs.insert(attrs.end(), c.attrs.begin(), c.attrs.end());
        kernel.event(NL80211_CMD_MICHAEL_MIC_FAILURE, attrs);
        // Filled with ones so that the comparison with zeroes proves the whole structure was
        // cleared. A malformed event returns 0 with a command of 0, so callers have to expect an
        // event that says nothing.
        memset(&ev, 0xff, sizeof(ev));
        EXPECT_EQ(nl80211_recv_event(h, &ev), 0) << c.what;
        struct nl80211_event zero = {};
        EXPECT_EQ(memcmp(&ev, &zero, sizeof(ev)), 0) << c.what << ": ignored whole";
    }
    // Groups not joined do not reach the handle.
    kernel.event(NL80211_CMD_NEW_STATION, {}, Kernel::GROUP_CONFIG);
    EXPECT_EQ(nl80211_recv_event(h, &ev), -1);
}

TEST(Nl80211Names, Tables)
{
    struct Case {
        const char *(*table)(unsigned);
        unsigned type;
        const char *name;
    } cases[] = {
        {nl80211_attr_name, 0, "UNSPEC"},
        {nl80211_attr_name, 1, "WIPHY"},
        {nl80211_attr_name, 2, "WIPHY-NAME"},
        {nl80211_attr_name, 3, "IFINDEX"},
        {nl80211_attr_name, 0x8000 | 21, "STA-INFO"},
        {nl80211_attr_name, 0x4000 | 22, "WIPHY-BANDS"},
        {nl80211_attr_name, 181, "PEER-AID"},
        {nl80211_attr_name, 182, "??"},
        {nl80211_attr_name, 186, "CNTDWN-OFFS-BEACON"},
        {nl80211_attr_name, 269, "HE-CAPABILITY"},
        {nl80211_attr_name, 305, "COLOR-CHANGE-ELEMS"},
        {nl80211_attr_name, 306, "??"},
        {nl80211_band_attr_name, 0, "??"},
        {nl80211_band_attr_name, 1, "FREQS"},
        {nl80211_band_attr_name, 9, "IFTYPE-DATA"},
        {nl80211_band_attr_name, 11, "EDMG-BW-CONFIG"},
        {nl80211_band_attr_name, 12, "??"},
        {nl80211_freq_attr_name, 1, "FREQ"},
        {nl80211_freq_attr_name, 4, "??"},
        {nl80211_freq_attr_name, 14, "INDOOR-ONLY"},
        {nl80211_freq_attr_name, 25, "16MHZ"},
        {nl80211_freq_attr_name, 26, "??"},
        {nl80211_bitrate_attr_name, 1, "RATE"},
        {nl80211_bitrate_attr_name, 2, "2GHZ-SHORTPREAMBLE"},
        {nl80211_bitrate_attr_name, 3, "??"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.table(c.type), c.name) << c.type;
}
