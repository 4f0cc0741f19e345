// 802.11 header helpers, channel and band arithmetic.
#include "lib80211/dot11_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

// Checks the 802.11 header helpers and the channel, band and MCS map arithmetic against tables of
// literal results, so a changed rule shows up as a failing row. fc() builds the frame control
// words that drive the header tests, either passed directly, stored in a header struct or split
// into the first two bytes of a frame. The tests share only constants and can run in any order.
constexpr uint16_t fc(unsigned type, unsigned subtype, uint16_t flags = 0)
{
    // Type sits in bits 2-3, subtype in bits 4-7 and flags from bit 8 up: DATA with subtype 8
    // gives 8 | 128 = 0x88.
    return (uint16_t)(type << 2 | subtype << 4 | flags);
}
constexpr unsigned MGMT = 0, CTL = 1, DATA = 2, EXT = 3;
constexpr uint16_t TODS = IEEE80211_FCTL_TODS, FROMDS = IEEE80211_FCTL_FROMDS,
                   ORDER = IEEE80211_FCTL_ORDER;

TEST(Dot11Hdr, HeaderLength)
{
    // The lengths add up from 24: 6 for a fourth address when both DS bits are set, 2 for QoS, and
    // 4 for ORDER, which counts on QoS data only. All three give 24 + 6 + 2 + 4 = 36.
    struct {
        uint16_t fc;
        unsigned expect;
    } cases[] = {
        {fc(MGMT, 8), 24},          {fc(MGMT, 13, ORDER), 24},
        {fc(CTL, 12), 10}, // CTS
        {fc(CTL, 13), 10}, // ACK
        {fc(CTL, 11), 16}, // RTS
        {fc(CTL, 10), 16}, // PS-Poll
        {fc(DATA, 0), 24},          {fc(DATA, 0, ORDER), 24},
        {fc(DATA, 0, TODS), 24},    {fc(DATA, 0, TODS | FROMDS), 30},
        {fc(DATA, 8), 26},          {fc(DATA, 8, TODS | FROMDS), 32},
        {fc(DATA, 8, ORDER), 30},   {fc(DATA, 8, TODS | FROMDS | ORDER), 36},
        {fc(DATA, 12, FROMDS), 26}, // QoS Null
        {fc(EXT, 0), 24},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ieee80211_hdrlen(c.fc), c.expect) << std::hex << c.fc;
}

TEST(Dot11Hdr, ManagementFixedFields)
{
    // Indexed by subtype, counting the bytes between the 24-byte header and the elements. A beacon
    // (8) has 12, so its elements start at 36.
    const unsigned fixed[16] = {4, 6, 10, 6, 0, 12, 0, 0, 12, 0, 2, 6, 2, 1, 0, 0};
    for (unsigned st = 0; st < 16; st++)
        EXPECT_EQ(ieee80211_mgmt_fixed_len(fc(MGMT, st)), 24 + fixed[st]) << st;
    // Other types give 0, which cannot be confused with a management frame without fixed fields,
    // where the result is 24.
    EXPECT_EQ(ieee80211_mgmt_fixed_len(fc(DATA, 0)), 0u);
    EXPECT_EQ(ieee80211_mgmt_fixed_len(fc(CTL, 13)), 0u);
}

TEST(Dot11Hdr, ReverseSwapsAddressesAndDirection)
{
    ieee80211_hdr h = {};
    h.frame_control = fc(DATA, 8, TODS | IEEE80211_FCTL_RETRY);
    memset(h.addr1, 1, 6);
    memset(h.addr2, 2, 6);
    memset(h.addr3, 3, 6);
    // The return value is the high byte of the new frame control word. Only the direction bits
    // change; the retry bit has to survive.
    EXPECT_EQ(ieee80211_reverse_hdr(&h), (uint8_t)((FROMDS | IEEE80211_FCTL_RETRY) >> 8));
    EXPECT_EQ(h.frame_control, fc(DATA, 8, FROMDS | IEEE80211_FCTL_RETRY));
    EXPECT_EQ(h.addr1[0], 2);
    EXPECT_EQ(h.addr2[0], 1);
    EXPECT_EQ(h.addr3[0], 3);
}

TEST(Dot11Hdr, FrameClass)
{
    struct {
        const char *what;
        uint16_t fc;
        size_t len;
        uint8_t category;
        int expect;
    } cases[] = {
        {"association request", fc(MGMT, 0), 28, 0, 2},
        {"reassociation response", fc(MGMT, 3), 30, 0, 2},
        {"disassociation", fc(MGMT, 10), 26, 0, 2},
        {"authentication", fc(MGMT, 11), 30, 0, 1},
        {"beacon", fc(MGMT, 8), 36, 0, 1},
        {"probe request", fc(MGMT, 4), 24, 0, 1},
        {"deauthentication", fc(MGMT, 12), 26, 0, 1},
        {"reserved 6", fc(MGMT, 6), 24, 0, 0},
        {"reserved 7", fc(MGMT, 7), 24, 0, 0},
        {"reserved 15", fc(MGMT, 15), 24, 0, 0},
        {"24-byte action", fc(MGMT, 13), 24, 0, 0},
        {"public action", fc(MGMT, 13), 30, 4, 1},
        {"self-protected action no ack", fc(MGMT, 14), 30, 15, 1},
        {"block ack action", fc(MGMT, 13), 30, 3, 3},
        {"FT action", fc(MGMT, 13), 40, 6, 3},
        {"PS-Poll", fc(CTL, 10), 16, 0, 3},
        {"RTS", fc(CTL, 11), 16, 0, 1},
        {"ACK", fc(CTL, 13), 10, 0, 1},
        {"block ack request", fc(CTL, 8), 20, 0, 3},
        {"control reserved 0", fc(CTL, 0), 16, 0, 0},
        {"control reserved 7", fc(CTL, 7), 16, 0, 0},
        {"control extension 2", fc(CTL, 6, 2 << 8), 16, 0, 3},
        {"control extension 4", fc(CTL, 6, 4 << 8), 16, 0, 1},
        {"control extension 10", fc(CTL, 6, 10 << 8), 16, 0, 1},
        {"control extension 11", fc(CTL, 6, 11 << 8), 16, 0, 0},
        {"data", fc(DATA, 0), 24, 0, 3},
        {"null data", fc(DATA, 4), 24, 0, 3},
        {"extension type", fc(EXT, 0), 24, 0, 0},
        {"one byte", fc(MGMT, 11), 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // At least 40 bytes are allocated so that the write to frame[24] stays in bounds for the
        // short cases; the function is still told c.len.
        std::vector<uint8_t> frame(c.len < 40 ? 40 : c.len);
        frame[0] = (uint8_t)c.fc;
        frame[1] = (uint8_t)(c.fc >> 8);
        // Byte 24 is the first after the management header, where an action frame carries its
        // category. The 24-byte action ends just before it and is expected to be class 0.
        frame[24] = c.category;
        EXPECT_EQ(ieee80211_frame_class(frame.data(), c.len), c.expect);
    }
}

TEST(Dot11Channels, FrequencyChannelBand)
{
    struct {
        int chan, freq;
    } pairs[] = {{1, 2412},  {6, 2437},   {12, 2467},  {13, 2472}, {14, 2484},
                 {36, 5180}, {149, 5745}, {165, 5825}, {32, 5160}, {173, 5865}};
    // Channel 14 breaks the 5 MHz spacing: 13 is 2472, but 14 is 2484 and not 2477, which is
    // refused below.
    for (const auto &p : pairs) {
        EXPECT_EQ(ieee80211_chan_to_freq(p.chan), p.freq) << p.chan;
        EXPECT_EQ(ieee80211_freq_to_chan(p.freq), p.chan) << p.freq;
    }
    for (int chan : {0, 15, 31, 174, 200, -1})
        EXPECT_EQ(ieee80211_chan_to_freq(chan), 0) << chan;
    for (int freq : {4920, 2407, 2477, 2483, 6000, 4999, 0})
        EXPECT_EQ(ieee80211_freq_to_chan(freq), 0) << freq;

    // Lower bounds are exclusive: 2400 has no band, 2401 is band 2. Band 0 is also the answer for
    // frequencies that fit nowhere.
    struct {
        int freq, band;
    } bands[] = {{700, 0},   {701, 1},   {999, 1},   {2400, 0}, {2401, 2}, {2499, 2},
                 {3601, 3},  {3699, 3},  {4900, 0},  {4901, 4}, {5999, 4}, {6000, 0},
                 {58000, 0}, {58001, 5}, {69999, 5}, {70000, 0}};
    for (const auto &b : bands)
        EXPECT_EQ(ieee80211_freq_to_band(b.freq), b.band) << b.freq;

    const char *names[] = {"TV white spaces", "sub 1 GHz", "2.4 GHz", "3.6 GHz", "5 GHz", "60 GHz"};
    for (unsigned band = 0; band < 6; band++)
        EXPECT_STREQ(ieee80211_band_name(band), names[band]);
    EXPECT_STREQ(ieee80211_band_name(6), "6");
    // This number does not fit a signed 32-bit int, so it also checks that unknown bands print as
    // unsigned.
    EXPECT_STREQ(ieee80211_band_name(4000000000u), "4000000000");
}

TEST(Dot11Channels, McsMapIntersection)
{
    // Per 2-bit field: 3 when either is 3, else the smaller.
    EXPECT_EQ(ieee80211_mcs_map_intersect(0xfffa, 0xfff9), 0xfff9); // {2,2,3..} and {1,2,3..}
    // A plain minimum would give 0 here; 3 wins although it is the largest value.
    EXPECT_EQ(ieee80211_mcs_map_intersect(0x0000, 0xffff), 0xffff);
    EXPECT_EQ(ieee80211_mcs_map_intersect(0xaaaa, 0x5555), 0x5555);
    EXPECT_EQ(ieee80211_mcs_map_intersect(0x1b1b, 0x1b1b), 0x1b1b);
    // {0,1,2,3,0..} and {3,2,1,0,0..} give {3,1,1,3,0..}
    EXPECT_EQ(ieee80211_mcs_map_intersect(0x00e4, 0x001b), 3 | 1 << 2 | 1 << 4 | 3 << 6);
}

TEST(Dot11Hdr, ManagementHeaderDirection)
{
    const uint8_t bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t peer[6] = {2, 1, 2, 3, 4, 5};
    for (bool to_ap : {false, true}) {
        ieee80211_hdr h;
        // Filled with 0xff so that a field the function fails to write cannot pass as zero.
        memset(&h, 0xff, sizeof h);
        dot11_make_mgmt_hdr(&h, bssid, peer, 13, to_ap);
        EXPECT_EQ(h.frame_control, fc(MGMT, 13));
        EXPECT_EQ(h.duration_id, 0);
        EXPECT_EQ(h.seq_ctrl, 0);
        // The receiver comes first: the BSSID when sending to the AP, else the peer. The third
        // address is the BSSID both ways.
        EXPECT_EQ(memcmp(h.addr1, to_ap ? bssid : peer, 6), 0);
        EXPECT_EQ(memcmp(h.addr2, to_ap ? peer : bssid, 6), 0);
        EXPECT_EQ(memcmp(h.addr3, bssid, 6), 0);
    }
}

} // namespace
