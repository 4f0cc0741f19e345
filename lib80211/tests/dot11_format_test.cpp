// Log rendering of elements, frames and EAPOL-Key frames: the fixed texts,
// and bounds on random input of every size.
#include "lib80211/dot11_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Thin wrappers hand each formatter a buffer and return its text as a string, which the tests
// compare with fixed lines. The builders mgmt and key_frame set a few header fields and leave the
// rest zero. Small and zero sizes are checked separately, as the text must be cut to fit. The last
// test compares no texts: it feeds random bytes from heap blocks of exact size and looks for the
// terminating NUL, leaving overruns for a memory checker to catch.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string list(const bytes &ies, bool short_names, size_t size = 256)
{
    // `size` must be at least 1, since the result is read back as a C string.
    std::vector<char> buf(size);
    return dot11_ie_list_format(ies.data(), ies.size(), short_names, buf.data(), size);
}

std::string element(const bytes &ie)
{
    // No input length is passed: `ie` must hold the 2 + ie[1] bytes that its header claims.
    char buf[512];
    return dot11_ie_format(ie.data(), buf, sizeof buf);
}

std::string frame(const bytes &f, size_t size = 256)
{
    std::vector<char> buf(size);
    return dot11_frame_format(f.data(), f.size(), buf.data(), size);
}

std::string eapol(const bytes &e)
{
    char buf[256];
    return dot11_eapol_key_format(e.data(), e.size(), buf, sizeof buf);
}

bytes mgmt(unsigned subtype, const bytes &body)
{
    // A 24-byte management header comes first. The subtype fills the upper four bits of byte 0 and
    // the type bits stay 0, so subtype 11 gives 0xb0.
    bytes f(24 + body.size());
    f[0] = uint8_t(subtype << 4);
    std::copy(body.begin(), body.end(), f.begin() + 24);
    return f;
}

const bytes ssid4 = {0, 4, 't', 'e', 's', 't'};
const bytes rates8 = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
const bytes vendor7 = {221, 7, 0x00, 0x10, 0x18, 0x02, 0x00, 0x00, 0x1c};

TEST(Dot11Format, ElementLists)
{
    bytes ies = cat({ssid4, rates8, vendor7});
    EXPECT_EQ(list(ies, true), "SSID,Rates,Vendor");
    EXPECT_EQ(list(ies, false), "SSID[4], Supported Rates[8], Vendor[7]");
    // An ID 255 element is identified by its first body byte, here 100, and numbers without a name
    // appear in angle brackets.
    EXPECT_EQ(list({255, 1, 100, 200, 0}, true), "<ext-100>,<200>");
    // An empty body has no extension number to read, so the plain ID 255 is shown.
    EXPECT_EQ(list({255, 0, 200, 0}, false), "<255>[0], <200>[0]");
    EXPECT_EQ(list({255, 2, 35, 0, 221, 4, 0x00, 0x50, 0xf2, 0x02}, true), "HE-Cap,WMM");
    EXPECT_EQ(list({221, 3, 0x00, 0x50, 0xf2}, true), "Vendor"); // no OUI type
    // The well-formed prefix only: the cut-short element is not named.
    EXPECT_EQ(list(cat({ssid4, {1, 9, 2}}), true), "SSID");
    // 12 bytes hold 11 characters and the NUL.
    EXPECT_EQ(list(ies, false, 12), "SSID[4], Su");
}

TEST(Dot11Format, ElementValues)
{
    // Rates are printed as sent, not converted to Mbit/s, and bit 0x80 becomes a B: 0x82 is 2B,
    // 0x16 is 22. Unprintable SSID and country bytes turn into dots. Country triplets must be
    // complete, so the lone 1 after "US " is left out. Three bytes are too few for HT Capabilities
    // and give just name and length. The WMM dump starts behind the four OUI and type bytes.
    const std::pair<bytes, std::string> cases[] = {
        {{0, 5, 'a', 0x07, 'b', 0x80, 'c'}, "SSID[5]: \"a.b.c\""},
        {{1, 4, 0x82, 0x84, 0x0b, 0x16}, "Supported Rates[4]: 2B 4B 11 22 "},
        {{50, 2, 0x30, 0x6c}, "Extended Supported Rates[2]: 48 108 "},
        {{3, 1, 6}, "DS Parameter Set[1]: Channel=6"},
        {{3, 0}, "DS Parameter Set[0]: "},
        {{7, 9, 'D', 'E', 0x01, 1, 13, 20, 36, 4, 23}, "Country[9]: Code=DE. Chan=1,Num=13,Pwr=20 Chan=36,Num=4,Pwr=23"},
        {{7, 4, 'U', 'S', ' ', 1}, "Country[4]: Code=US "},
        {{7, 1, 'X'}, "Country[1]: Code=X"},
        {{42, 1, 0x03}, "ERP Information[1]: Non-ERP present,Use protection "},
        {{42, 1, 0x00}, "ERP Information[1]: "},
        {{42, 0}, "ERP Information[0]: "},
        {{45, 3, 1, 2, 3}, "HT Capabilities[3]: "},
        {{200, 3, 1, 2, 0xff}, "(null)[3]: 01 02 ff "},
        {{221, 6, 0x00, 0x50, 0xf2, 0x02, 0x00, 0x01}, "WMM[6]: 00 01 "},
        {{221, 3, 0x00, 0x50, 0xf2}, "(null)[3]: "},
    };
    for (const auto &[ie, want] : cases)
        EXPECT_EQ(element(ie), want);

    // The capability bits are 0x01ad, low byte first: bit 0 is LDPC, bit 1 clear means 20 MHz, bit
    // 5 is SGI-20, bit 7 Tx STBC, bits 8 and 9 give Rx STBC-1, and bit 11 clear means 3839. In
    // 0x17 the low two bits are 3 and the next three are 5, hence AMPDU=3,5.
    bytes ht = {45, 26, 0xad, 0x01, 0x17, 0xff};
    ht.resize(28);
    ht[2 + 15] = 0x03; // Tx MCS set defined, not equal, 1 stream
    EXPECT_EQ(element(ht),
              "HT Capabilities[26]: LDPC, 20 MHz, SGI-20, Tx STBC, Rx STBC-1, AMSDU=3839,  "
              "AMPDU=3,5 Supp-MCS=[Rx-MCS=0,1,2,3,4,5,6,7, Tx-MCS Not-equal Tx-SS=0], "
              "Ext-caps=0000, Tx-bf=00000000, ASEL-caps=00");
    ht[2 + 15] = 0;
    // In 0x0802, bits 2 and 3 are 0 for static SMPS; the value 3 in the first case printed
    // nothing.
    ht[2] = 0x02; // 20/40, static SMPS
    ht[3] = 0x08; // 7935
    EXPECT_EQ(element(ht), "HT Capabilities[26]: 20/40 MHz, Static SMPS, AMSDU=7935,  "
                           "AMPDU=3,5 Supp-MCS=[Rx-MCS=0,1,2,3,4,5,6,7,], Ext-caps=0000, "
                           "Tx-bf=00000000, ASEL-caps=00");
}

TEST(Dot11Format, Ssid)
{
    char buf[64];
    const uint8_t bell[] = {'a', 0x07, 'b'};
    EXPECT_STREQ(dot11_ssid_format(bell, 3, buf, sizeof buf), "\"a.b\"");
    // The 64-byte buffer could take all 40 characters, so the cut at 32 comes from the SSID's own
    // limit.
    std::string forty(40, 'x');
    EXPECT_EQ(std::string(dot11_ssid_format(reinterpret_cast<const uint8_t *>(forty.data()), 40,
                                            buf, sizeof buf)),
              "\"" + std::string(32, 'x') + "\"");
}

TEST(Dot11Format, FrameNames)
{
    // Bits 2 and 3 select the type and bits 4 to 7 the subtype. For control subtype 6 the name
    // comes from bits 8 to 11: 0x0264 has 2 there and is Poll, 0x0b64 has 11. Values without a
    // name give an empty string or their number.
    const std::pair<uint16_t, const char *> cases[] = {
        {0x0000, "Assoc-Req"},  {0x0080, "Beacon"},    {0x0060, ""},       {0x00f0, "15"},
        {0x00e0, "Action-NoACK"}, {0x0014, "CF-End-Ack"}, {0x00b4, "RTS"},  {0x00d4, "ACK"},
        {0x00f4, "15"},         {0x0264, "Poll"},      {0x0a64, "SSW-ACK"}, {0x0b64, "11"},
        {0x0164, ""},           {0x0008, "Data"},      {0x00c8, "QoS-Nullfunc"}, {0x00d8, ""},
        {0x007c, "7"},
    };
    for (const auto &[fc, name] : cases)
        EXPECT_STREQ(ieee80211_frame_name(fc), name) << std::hex << fc;
    EXPECT_STREQ(ieee80211_action_name(0), "Spectrum-Mgt");
    EXPECT_STREQ(ieee80211_action_name(21), "VHT");
    // 0x86 is category 6 with the top bit set, which marks an error. Category 16 has no name, so
    // 0x90 below is printed whole, as 144.
    EXPECT_STREQ(ieee80211_action_name(0x86), "Error(FT)");
    EXPECT_STREQ(ieee80211_action_name(16), "16");
    EXPECT_STREQ(ieee80211_action_name(0x90), "144");
    EXPECT_STREQ(ieee80211_action_name(22), "22");
}

TEST(Dot11Format, Frames)
{
    // `ft` becomes category 6, action 2, both addresses and a little-endian status of 17, 16 bytes
    // in all.
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 1}, ap[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    bytes ft = {6, 2};
    ft.insert(ft.end(), sta, sta + 6);
    ft.insert(ft.end(), ap, ap + 6);
    ft.insert(ft.end(), {0x11, 0x00});
    // The eight timestamp bytes are little-endian and printed as a signed number, so they read -2.
    bytes tsf = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 100, 0, 0x31, 0x04};
    // Elements behind the fixed fields are listed in square brackets. The association ID 0xc005 is
    // printed without its top two bits, as 5. FT fields show as far as the body reaches: 14 bytes
    // give both addresses and no status.
    const std::pair<bytes, std::string> cases[] = {
        {mgmt(11, {1, 0, 1, 0, 0, 0}), "Auth(Alg=1,Seq=1,Status=0)"},
        {mgmt(11, {2, 0, 2, 0, 0, 0}), "Auth(Alg=FTAA,Seq=2,Status=0)"},
        {mgmt(11, cat({{0, 0, 1, 0, 0, 0}, ssid4})), "Auth(Alg=Open,Seq=1,Status=0)[SSID]"},
        {mgmt(0, cat({{0x31, 0x04, 10, 0}, ssid4, rates8})), "Assoc-Req(Cap=0431,Int=10)[SSID,Rates]"},
        {mgmt(2, {0x01, 0, 3, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55}),
         "Reassoc-Req(Cap=0001,Int=3,AP=00:11:22:33:44:55)"},
        {mgmt(3, {0x01, 0, 0, 0, 0x05, 0xc0}), "Reassoc-Resp(Cap=0001,Status=0,AID=5)"},
        {mgmt(5, tsf), "Probe-Resp(TSF=-2,Beacon=100,Cap=0431)"},
        {mgmt(8, cat({tsf, ssid4})), "Beacon[SSID]"},
        {mgmt(12, {7, 0}), "Deauth(Reason=7)"},
        {mgmt(10, {8, 0}), "Disassoc(Reason=8)"},
        {mgmt(13, ft), "Action:FT-Resp(STA=02:00:00:00:00:01,Target=00:11:22:33:44:55,Status=17)"},
        {mgmt(13, cat({ft, ssid4})),
         "Action:FT-Resp(STA=02:00:00:00:00:01,Target=00:11:22:33:44:55,Status=17)[SSID]"},
        {mgmt(13, bytes(ft.begin(), ft.begin() + 14)), "Action:FT-Resp(STA=02:00:00:00:00:01,Target=00:11:22:33:44:55)"},
        {mgmt(13, {6, 1}), "Action:FT-Req"},
        {mgmt(13, {6, 0}), "Action:FT-"},
        {mgmt(13, {6, 9}), "Action:FT"},
        {mgmt(13, {4, 9, 1, 2}), "Action:Public"},
        {mgmt(13, {}), "Action"},            // shorter than the fixed part
        {mgmt(11, {1, 0, 1}), "Auth"},       // likewise
        {{0x08, 0x01, 0, 0, 1, 2, 3}, "Data"}, // no elements in data frames
        {{0x80}, ""},
        {{}, ""},
    };
    for (const auto &[f, want] : cases)
        EXPECT_EQ(frame(f), want);
    EXPECT_EQ(frame(mgmt(11, {1, 0, 1, 0, 0, 0}), 10), "Auth(Alg=");
}

// An EAPOL-Key frame: 802.1X header, descriptor, Key Information and the
// rest of the fixed part, then the key data.
bytes key_frame(uint8_t descriptor, uint16_t info, const bytes &data, size_t declared)
{
    // `declared` goes into Key Data Length as given, so a test can claim more than `data` holds.
    // The 802.1X length in bytes 2 and 3 stays 0.
    bytes e(99 + data.size());
    e[0] = 2;
    e[1] = 3;
    e[4] = descriptor;
    e[5] = uint8_t(info >> 8);
    e[6] = uint8_t(info);
    e[97] = uint8_t(declared >> 8);
    e[98] = uint8_t(declared);
    std::copy(data.begin(), data.end(), e.begin() + 99);
    return e;
}

TEST(Dot11Format, EapolKey)
{
    const bytes pmkid = {221, 20, 0x00, 0x0f, 0xac, 4, 1, 2, 3, 4, 5, 6, 7, 8,
                         9,   10, 11,   12,   13,   14, 15, 16};
    const bytes gtk = {221, 6, 0x00, 0x0f, 0xac, 1, 1, 0};
    // Each letter is one bit of Key Information, a dash a clear one: 0x008a has 0x08 for P and
    // 0x80 for A. The low 2 is the descriptor version and isn't shown.
    EXPECT_EQ(eapol(key_frame(2, 0x008a, pmkid, pmkid.size())), "EAPOL-Key(P-A-----)[PMKID]");
    // 0x13ca adds I (0x40), M (0x100), S (0x200) and C (0x1000); the key data is 8 + 10 = 18
    // bytes.
    EXPECT_EQ(eapol(key_frame(2, 0x13ca, cat({gtk, rates8}), 18)),
              "EAPOL-Key(PIAMS--C)[GTK,Rates]");
    EXPECT_EQ(eapol(key_frame(2, 0x010a, {}, 0)), "EAPOL-Key(P--M----)");
    EXPECT_EQ(eapol(key_frame(2, 0x0c00, {}, 0)), "EAPOL-Key(-----ER-)");
    // With descriptor 254 the name GTK appears although 1, 2, 3 is no complete element.
    EXPECT_EQ(eapol(key_frame(254, 0x0382, {1, 2, 3}, 3)), "EAPOL-Key(--AMS---)[GTK]");
    // Key data claimed beyond the packet: only what the packet holds is read.
    EXPECT_EQ(eapol(key_frame(2, 0x008a, pmkid, 200)), "EAPOL-Key(P-A-----)[PMKID]");
    // The element claims 30 bytes and has one, so it goes unnamed, but the brackets still show
    // that there was key data.
    EXPECT_EQ(eapol(key_frame(2, 0x008a, {221, 30, 0}, 33)), "EAPOL-Key(P-A-----)[]");
    // 60 bytes reach Key Information but not Key Data Length.
    bytes cut = key_frame(2, 0x008a, {}, 0);
    cut.resize(60);
    EXPECT_EQ(eapol(cut), "EAPOL-Key(P-A-----)");
    EXPECT_EQ(eapol({2, 3, 0, 95, 2}), "EAPOL-Key(--------)");
}

TEST(Dot11Format, SizeZeroWritesNothing)
{
    // Even a lone terminator would overwrite this byte.
    char sentinel = 'z';
    bytes f = mgmt(11, {1, 0, 1, 0, 0, 0});
    dot11_frame_format(f.data(), f.size(), &sentinel, 0);
    dot11_ie_list_format(ssid4.data(), ssid4.size(), true, &sentinel, 0);
    dot11_ie_format(rates8.data(), &sentinel, 0);
    dot11_ssid_format(ssid4.data() + 2, 4, &sentinel, 0);
    bytes e = key_frame(2, 0x008a, ssid4, 6);
    dot11_eapol_key_format(e.data(), e.size(), &sentinel, 0);
    EXPECT_EQ(sentinel, 'z');
    char one[1] = {'z'};
    dot11_frame_format(f.data(), f.size(), one, 1);
    EXPECT_EQ(one[0], '\0');
}

// Input of exactly `n` bytes on the heap, so that a read past it is caught.
std::unique_ptr<uint8_t[]> exact(const bytes &b)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.size()]);
    if (!b.empty())
        memcpy(p.get(), b.data(), b.size());
    return p;
}

// A random well- or ill-formed element list: mostly valid elements of the
// named kinds, sometimes a cut-short one.
bytes random_elements(std::mt19937 &rng, size_t max)
{
    static const uint8_t ids[] = {0, 1, 3, 7, 42, 45, 50, 61, 221, 255, 200, 48};
    bytes out;
    while (out.size() + 2 <= max) {
        uint8_t id = ids[rng() % sizeof ids];
        size_t room = max - out.size() - 2;
        // One length in three is any value up to 255 and may reach past the end. The others stay
        // below 40 and within `room`; the + 1 also avoids a remainder by zero when `room` is 0.
        size_t len = rng() % 3 == 0 ? rng() % 256 : rng() % (room < 40 ? room + 1 : 40);
        out.push_back(id);
        out.push_back(uint8_t(len));
        // Filling stops at `max` while the length byte keeps its value, so a cut-short element is
        // the last one. Vendor elements begin 00:0f:ac with a type from 0 to 10.
        for (size_t i = 0; i < len && out.size() < max; i++)
            out.push_back(i < 4 && id == 221 ? bytes{0x00, 0x0f, 0xac, uint8_t(rng() % 11)}[i]
                                             : uint8_t(rng()));
    }
    return out;
}

void check_text(const char *buf, size_t size, const std::string &what)
{
    if (size == 0)
        return;
    ASSERT_NE(memchr(buf, '\0', size), nullptr) << what;
}

TEST(Dot11Format, RandomInputStaysInBounds)
{
    std::mt19937 rng(17);
    for (int round = 0; round < 3000; round++) {
        size_t len = rng() % 401;
        bytes f(len);
        for (auto &b : f)
            b = uint8_t(rng());
        if (len >= 2 && rng() % 2) // mostly management frames with elements
            f[0] = uint8_t((rng() % 16) << 4), f[1] = 0;
        size_t fixed = len >= 2 ? (f[0] >> 4) : 0;
        if (len > 40 && rng() % 2) {
            // 36 is the 24-byte header plus the 12 fixed bytes of a Beacon. Odd subtypes get one
            // byte more, which shifts where the list starts, as it is set against the frame's end.
            bytes ies = random_elements(rng, len - 36 + fixed % 2);
            std::copy(ies.begin(), ies.end(), f.begin() + (len - ies.size()));
        }
        auto in = exact(f);
        size_t size = rng() % 81;
        std::unique_ptr<char[]> buf(new char[size ? size : 1]);
        std::string what = "round " + std::to_string(round);
        dot11_frame_format(in.get(), len, buf.get(), size);
        check_text(buf.get(), size, what);
        dot11_eapol_key_format(in.get(), len, buf.get(), size);
        check_text(buf.get(), size, what);
        dot11_ie_list_format(in.get(), len, rng() % 2, buf.get(), size);
        check_text(buf.get(), size, what);
        dot11_ssid_format(in.get(), len, buf.get(), size);
        check_text(buf.get(), size, what);

        bytes ies = random_elements(rng, 300);
        // The walk ends at the first cut-short element, because dot11_ie_format relies on the
        // length byte. Each complete one gets its own heap copy, so reading on into the next is an
        // overrun too.
        for (size_t pos = 0; pos + 2 <= ies.size() && pos + 2 + ies[pos + 1] <= ies.size();
             pos += 2 + ies[pos + 1]) {
            auto ie = exact(bytes(ies.begin() + pos, ies.begin() + pos + 2 + ies[pos + 1]));
            dot11_ie_format(ie.get(), buf.get(), size);
            check_text(buf.get(), size, what);
        }
    }
}

} // namespace
