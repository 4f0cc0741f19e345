// RSN, WPA and the authenticator's elements: writers, parsers, the station
// element check, PMKID lists and FT subelements; tshark dissects what the
// writers produce and scapy makes station elements.
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dot11_tshark.h"
#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

// A suite selector is stored so that its little-endian bytes are the order on air: the OUI in the
// low three bytes, the type in the top one. PSK below, 00-0F-AC:2, is therefore 0x02ac0f00.
constexpr uint32_t CCMP = DOT11_SUITE_CCMP, TKIP = DOT11_SUITE_TKIP;
constexpr uint32_t WPA_TKIP = DOT11_SUITE_WPA_TKIP, WPA_CCMP = DOT11_SUITE_WPA_CCMP;
constexpr uint32_t PSK = DOT11_SUITE(0x00, 0x0f, 0xac, 2),
                   FT_PSK = DOT11_SUITE(0x00, 0x0f, 0xac, 4);
constexpr uint32_t WPA_PSK = DOT11_SUITE(0x00, 0x50, 0xf2, 2);

// Baseline for the writer tests: RSNA on and one suite in slot 0 of each list. The other fields
// keep their defaults, so a test that compares exact capability bytes has to set or clear the
// option bits it depends on.
dot11_auth_config secured()
{
    dot11_auth_config c = dot11_default_auth_config;
    c.authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
    c.dot11RSNAConfigGroupCipher = CCMP;
    c.dot11RSNAConfigPairwiseCipher[0] = CCMP;
    c.dot11RSNAConfigAuthenticationSuite[0] = PSK;
    return c;
}

// Runs a writer with ample room and returns the element. A result of 0 and a result of -1 both
// come back as an empty vector, so tests that must tell "not wanted" from "refused" call the
// writer directly.
bytes write(int (*writer)(const dot11_auth_config *, uint8_t *, size_t), const dot11_auth_config &c)
{
    uint8_t buf[300];
    int n = writer(&c, buf, sizeof buf);
    // The writers return the full size of the element even when it does not fit, so the result has
    // to be compared with the buffer before it is used as a length.
    EXPECT_LE(n, (int)sizeof buf);
    return n > 0 ? bytes(buf, buf + n) : bytes();
}

// Gives a suite value in element order: PSK, 0x02ac0f00, becomes 00 0f ac 02.
bytes le32(uint32_t v)
{
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An RSN element: version 1, the suites, then `tail` (capabilities, PMKIDs...).
bytes rsn(uint32_t group, std::vector<uint32_t> pairwise, std::vector<uint32_t> akm,
          bytes tail = {})
{
    // With one suite in each list the offsets from the element's start are: version 2, group 4,
    // pairwise count 8, pairwise suite 10, AKM count 14, AKM suite 16, tail 20. Tests below patch
    // bytes 2, 8 and 14 by these offsets, so a change of layout here breaks them.
    bytes info = {1, 0};
    // Counts are 16-bit little-endian with the high byte fixed at 0, and the element length is a
    // single byte; a list must be short enough for both.
    info = cat({info, le32(group), {(uint8_t)pairwise.size(), 0}});
    for (uint32_t s : pairwise)
        info = cat({info, le32(s)});
    info = cat({info, {(uint8_t)akm.size(), 0}});
    for (uint32_t s : akm)
        info = cat({info, le32(s)});
    info = cat({info, tail});
    return cat({{WLAN_EID_RSN, (uint8_t)info.size()}, info});
}

// Reuses the RSN body, which has the same version, group and list layout, behind the vendor
// header. The OUI and type 00 50 f2 01 add 4 to the length, so one suite per list gives 18 + 4 =
// 22, and the version moves to byte 6. There is no capabilities tail.
bytes wpa(uint32_t group, std::vector<uint32_t> pairwise, std::vector<uint32_t> akm)
{
    bytes r = rsn(group, pairwise, akm);
    bytes e = {WLAN_EID_VENDOR_SPECIFIC, (uint8_t)(r[1] + 4), 0x00, 0x50, 0xf2, 1};
    for (size_t i = 2; i < r.size(); i++)
        e.push_back(r[i]);
    return e;
}

// One configuration holds suites of both OUIs; each writer must pick its own, keep slot order and
// count only what it picked.
TEST(Dot11IeRsnWrite, SuitesAreSplitByOui)
{
    dot11_auth_config c = secured();
    c.dot11RSNAConfigPairwiseCipher[0] = CCMP;
    c.dot11RSNAConfigPairwiseCipher[2] = WPA_TKIP; // slot 1 empty: skipped, not an end
    c.dot11RSNAConfigAuthenticationSuite[0] = PSK;
    c.dot11RSNAConfigAuthenticationSuite[1] = WPA_PSK;
    // The last of the eight slots, with empty ones before it: the writer has to scan the whole
    // array rather than stop at the first zero.
    c.dot11RSNAConfigAuthenticationSuite[7] = FT_PSK;
    c.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented = 2;
    c.authOptions |= DOT11_AUTH_PREAUTH_ACTIVATED | DOT11_AUTH_SPP_AMSDU_REQUIRED;
    // Cleared so that the second capability byte is exactly 0x08; with the capable bit (bit 10)
    // set it would be 0x0c.
    c.authOptions &= ~DOT11_AUTH_SPP_AMSDU_CAPABLE;

    // Capabilities: pre-authentication, replay counter 2 (bits 2-3), SPP required (bit 11).
    EXPECT_EQ(write(dot11_ie_write_rsn, c), rsn(CCMP, {CCMP}, {PSK, FT_PSK}, {0x09, 0x08}));
    // The group cipher takes the element's OUI.
    EXPECT_EQ(write(dot11_ie_write_wpa, c), wpa(WPA_CCMP, {WPA_TKIP}, {WPA_PSK}));
}

// Each edit must silence both writers. The result is 0, not -1: with these configurations there is
// simply no element.
TEST(Dot11IeRsnWrite, NoElementWithoutSecurityOrWithAnUnusableConfiguration)
{
    struct {
        const char *what;
        void (*edit)(dot11_auth_config &);
    } cases[] = {
        {"security off", [](dot11_auth_config &c) { c.authOptions &= ~DOT11_AUTH_RSNA_ACTIVATED; }},
        {"group cipher 00-0F-AC:1",
         [](dot11_auth_config &c) {
             // The OUI is right but the type is not usable as a group cipher. The WPA writer
             // refuses it too, because it takes the type from this same field.
             c.dot11RSNAConfigGroupCipher = DOT11_SUITE(0, 0x0f, 0xac, 1);
         }},
        {"group cipher of another OUI",
         [](dot11_auth_config &c) { c.dot11RSNAConfigGroupCipher = DOT11_SUITE(1, 2, 3, 4); }},
        {"no pairwise suite",
         [](dot11_auth_config &c) { memset(c.dot11RSNAConfigPairwiseCipher, 0, 16); }},
        {"no AKM suite",
         [](dot11_auth_config &c) { memset(c.dot11RSNAConfigAuthenticationSuite, 0, 32); }},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        dot11_auth_config c = secured();
        // A WPA suite in each list gives the WPA writer something to write. Without these two
        // lines it would return 0 for lack of suites in every case, and the edit would prove
        // nothing.
        c.dot11RSNAConfigPairwiseCipher[1] = WPA_CCMP;
        c.dot11RSNAConfigAuthenticationSuite[1] = WPA_PSK;
        t.edit(c);
        uint8_t buf[64];
        EXPECT_EQ(dot11_ie_write_rsn(&c, buf, sizeof buf), 0);
        EXPECT_EQ(dot11_ie_write_wpa(&c, buf, sizeof buf), 0);
    }
}

// The counter code is a full byte in the configuration but only two bits, 2 and 3, in the
// capabilities.
TEST(Dot11IeRsnWrite, ReplayCounterCodeStaysInItsTwoBits)
{
    dot11_auth_config c = secured();
    c.authOptions &= ~(DOT11_AUTH_SPP_AMSDU_CAPABLE | DOT11_AUTH_PREAUTH_ACTIVATED);
    // 0xff masked to two bits is 3, and 3 << 2 is 0x0c. Without the mask the excess would spill
    // into bits 4 to 9, which carry other capabilities.
    c.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented = 0xff;
    bytes e = write(dot11_ie_write_rsn, c);
    // 2 bytes of header, 18 for version, group and two lists of one suite, 2 for the capabilities,
    // which makes 20 and 21 the capability bytes.
    ASSERT_EQ(e.size(), 22u);
    EXPECT_EQ(e[20], 0x0c); // no GTKSA, MFPR or MFPC bit
    EXPECT_EQ(e[21], 0x00);
}

// Every writer, at every room from 0 to past its size: the result is always
// the full size and nothing lands beyond the room.
TEST(Dot11IeRsnWrite, NoByteBeyondTheRoomAndAlwaysTheFullSize)
{
    dot11_auth_config c = secured();
    // The RSN element gets two pairwise and five AKM suites, 42 bytes; the WPA element gets one
    // pairwise and three AKM suites, 32 bytes. Differing sizes put the cut at many different
    // places within a suite, a count and the header.
    c.dot11RSNAConfigPairwiseCipher[1] = TKIP;
    c.dot11RSNAConfigPairwiseCipher[2] = WPA_TKIP;
    for (int i = 1; i < 8; i++)
        c.dot11RSNAConfigAuthenticationSuite[i] = i % 2 ? FT_PSK : WPA_PSK;
    c.authOptions |= DOT11_AUTH_FT_ACTIVATED;
    c.r0khIdLength = 4;
    c.ssidLength = 8;
    memcpy(c.dot11DesiredSSID, "vevirare", 8);
    struct {
        const char *what;
        int (*writer)(const dot11_auth_config *, uint8_t *, size_t);
    } writers[] = {{"RSN", dot11_ie_write_rsn},
                   {"WPA", dot11_ie_write_wpa},
                   {"SSID", dot11_ie_write_ssid},
                   {"BSS Max Idle", dot11_ie_write_bss_max_idle},
                   {"MDE", dot11_ie_write_mde}};
    for (const auto &w : writers) {
        SCOPED_TRACE(w.what);
        bytes full = write(w.writer, c);
        // An empty element would leave almost nothing for the loop below to check. The idle period
        // and the mobility domain ID are not set above, so this also depends on the defaults
        // holding usable values.
        ASSERT_FALSE(full.empty());
        // Runs two bytes past the full size, so a room that fits exactly and one with space to
        // spare are both covered.
        for (size_t len = 0; len <= full.size() + 2; len++) {
            SCOPED_TRACE(len);
            uint8_t buf[300];
            // Filling with a known byte makes a stray write visible, and it also marks the bytes
            // within the room that a writer left alone.
            memset(buf, 0xee, sizeof buf);
            EXPECT_EQ(w.writer(&c, buf, len), (int)full.size());
            for (size_t i = len; i < sizeof buf; i++)
                ASSERT_EQ(buf[i], 0xee) << "byte " << i;
            // What was written is the element's own bytes.
            for (size_t i = 0; i < len && i < full.size(); i++) {
                // A piece that does not fit whole may be left out, so 0xee within the room counts
                // as unwritten. Whatever else is found there must match the element at the same
                // offset.
                if (buf[i] != 0xee) {
                    ASSERT_EQ(buf[i], full[i]) << "byte " << i;
                }
            }
            // For the SSID, BSS Max Idle (90) and mobility domain (54) elements the test does not
            // demand a partial result. For the two suite writers a room of 2 must already hold the
            // ID and the length, and that length is the full one.
            if (len >= 2 && full[0] != WLAN_EID_SSID && full[0] != 90 && full[0] != 54) {
                // The suite writers write every piece that fits, the header first.
                EXPECT_EQ(bytes(buf, buf + 2), bytes(full.begin(), full.begin() + 2));
            }
        }
    }
}

// First the exact bytes of the three small elements, then the settings that suppress them (0) or
// make them invalid (-1).
TEST(Dot11IeRsnWrite, SsidMaxIdleAndMobilityDomain)
{
    dot11_auth_config c = secured();
    c.ssidLength = 3;
    // Copies the terminating NUL as well; the element must stop at ssidLength and not show it.
    memcpy(c.dot11DesiredSSID, "abc", 4);
    // Two different bytes in this value and in the mobility domain ID reveal a swapped byte order:
    // 0x1234 must come out as 34 12 and 0xa1b2 as b2 a1.
    c.dot11BssMaxIdlePeriod = 0x1234;
    c.dot11FTMobilityDomainID = 0xa1b2;
    // 48 is the longest R0KH-ID the writer takes. The table below tries 0 and 49, the values just
    // outside the range, and expects -1 for both.
    c.r0khIdLength = 48;
    c.authOptions |= DOT11_AUTH_FT_ACTIVATED | DOT11_AUTH_FT_OVER_DS;
    EXPECT_EQ(write(dot11_ie_write_ssid, c), (bytes{0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(write(dot11_ie_write_bss_max_idle, c), (bytes{90, 3, 0x34, 0x12, 0}));
    EXPECT_EQ(write(dot11_ie_write_mde, c), (bytes{54, 3, 0xb2, 0xa1, 1}));

    uint8_t buf[64];
    struct {
        const char *what;
        int (*writer)(const dot11_auth_config *, uint8_t *, size_t);
        void (*edit)(dot11_auth_config &);
        int expect;
    } cases[] = {
        {"empty SSID", dot11_ie_write_ssid, [](dot11_auth_config &c) { c.ssidLength = 0; }, 0},
        {"SSID of 33", dot11_ie_write_ssid, [](dot11_auth_config &c) { c.ssidLength = 33; }, -1},
        {"max idle 0", dot11_ie_write_bss_max_idle,
         [](dot11_auth_config &c) { c.dot11BssMaxIdlePeriod = 0; }, 0},
        {"FT off", dot11_ie_write_mde,
         [](dot11_auth_config &c) { c.authOptions &= ~DOT11_AUTH_FT_ACTIVATED; }, 0},
        {"MDID 0", dot11_ie_write_mde, [](dot11_auth_config &c) { c.dot11FTMobilityDomainID = 0; },
         -1},
        {"R0KH-ID empty", dot11_ie_write_mde, [](dot11_auth_config &c) { c.r0khIdLength = 0; }, -1},
        {"R0KH-ID of 49", dot11_ie_write_mde, [](dot11_auth_config &c) { c.r0khIdLength = 49; },
         -1},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        // Each case edits its own copy of the valid configuration, so one edit cannot be the cause
        // of the next case's result.
        dot11_auth_config d = c;
        t.edit(d);
        memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(t.writer(&d, buf, sizeof buf), t.expect);
        // Neither result may come with a write: the first byte, where the element ID would go,
        // still has the fill value.
        EXPECT_EQ(buf[0], 0xee);
    }
}

// Parsing adds to what is configured: suites go behind the last used slot, holes before it stay
// empty, and suites that find no room are dropped without an error.
TEST(Dot11IeRsnParse, StoresSuitesIntoTheFreeTailAndTheCapabilities)
{
    dot11_auth_config c = {};
    c.dot11RSNAConfigPairwiseCipher[0] = TKIP;
    c.dot11RSNAConfigPairwiseCipher[2] = WPA_TKIP; // the free tail starts at slot 3
    // Six used slots leave room for two of the element's three AKM suites, so the one of OUI
    // 01-02-03 is dropped.
    for (int i = 0; i < 6; i++)
        c.dot11RSNAConfigAuthenticationSuite[i] = WPA_PSK;
    // Capabilities 0x0c0d: bit 0 is pre-authentication, bits 2 and 3 hold counter code 3, bits 10
    // and 11 are SPP A-MSDU capable and required.
    bytes e = rsn(CCMP, {CCMP, DOT11_SUITE(0, 0x0f, 0xac, 8)},
                  {PSK, FT_PSK, DOT11_SUITE(1, 2, 3, 4)}, {0x0d, 0x0c});
    ASSERT_EQ(dot11_ie_parse_rsn(e.data(), &c), 0);
    EXPECT_EQ(c.dot11RSNAConfigGroupCipher, CCMP);
    EXPECT_TRUE(c.authOptions & DOT11_AUTH_RSNA_ACTIVATED);
    // Slot 1 keeps its hole, and CCMP takes slot 3, the only one in the tail. The element's second
    // pairwise suite, type 8, has no slot left.
    const uint32_t pairwise[4] = {TKIP, 0, WPA_TKIP, CCMP};
    EXPECT_EQ(memcmp(c.dot11RSNAConfigPairwiseCipher, pairwise, 16), 0);
    const uint32_t akm[8] = {WPA_PSK, WPA_PSK, WPA_PSK, WPA_PSK, WPA_PSK, WPA_PSK, PSK, FT_PSK};
    EXPECT_EQ(memcmp(c.dot11RSNAConfigAuthenticationSuite, akm, 32), 0);
    EXPECT_EQ(c.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented, 3);
    EXPECT_TRUE(c.authOptions & DOT11_AUTH_PREAUTH_ACTIVATED);
    EXPECT_TRUE(c.authOptions & DOT11_AUTH_SPP_AMSDU_CAPABLE);
    EXPECT_TRUE(c.authOptions & DOT11_AUTH_SPP_AMSDU_REQUIRED);

    // Full lists stay full; the rest of the configuration is untouched.
    dot11_auth_config before = c;
    // The same element again: the lists have no free tail now, and the group cipher, options and
    // counter are set to the values they already have.
    ASSERT_EQ(dot11_ie_parse_rsn(e.data(), &c), 0);
    EXPECT_EQ(memcmp(&c, &before, sizeof c), 0);

    // WPA: no capabilities; the slots fill from the start of an empty list.
    dot11_auth_config w = {};
    // Five pairwise suites for four slots: the last is dropped. The repeated ones are stored as
    // they come, so the parser does not merge duplicates.
    bytes we = wpa(WPA_TKIP, {WPA_TKIP, WPA_CCMP, WPA_CCMP, WPA_TKIP, WPA_CCMP}, {WPA_PSK});
    ASSERT_EQ(dot11_ie_parse_wpa(we.data(), &w), 0);
    const uint32_t wpairwise[4] = {WPA_TKIP, WPA_CCMP, WPA_CCMP, WPA_TKIP};
    EXPECT_EQ(memcmp(w.dot11RSNAConfigPairwiseCipher, wpairwise, 16), 0);
    EXPECT_EQ(w.dot11RSNAConfigAuthenticationSuite[0], WPA_PSK);
    EXPECT_EQ(w.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented, 0);
}

// A refusal must be complete. The configuration is compared as a whole, so a field stored before
// the fault in the element was found would show up.
TEST(Dot11IeRsnParse, RefusedElementsLeaveTheConfigurationAsItWas)
{
    bytes good = rsn(CCMP, {CCMP}, {PSK});
    bytes v2 = good;
    v2[2] = 2;
    bytes long_pairwise = good;
    // A second pairwise suite would take bytes 14 to 17. That leaves bytes 18 and 19, ac 02, as
    // the AKM count: 0x02ac is 684 suites, in an element with nothing after them.
    long_pairwise[8] = 2; // the AKM count would lie past the end
    bytes long_akm = good;
    // Two AKM suites would need bytes 16 to 23, but the element ends after byte 19.
    long_akm[14] = 2;
    // Seven bytes of information: the version, the group cipher and only the first byte of the
    // two-byte pairwise count.
    bytes cut = {WLAN_EID_RSN, 7, 1, 0, 0, 0x0f, 0xac, 4, 0};
    // The OUI matches but the type byte is absent, so the parser has to check the length before it
    // looks at the type.
    bytes wpa_short_oui = {WLAN_EID_VENDOR_SPECIFIC, 3, 0x00, 0x50, 0xf2};
    bytes wmm = wpa(WPA_TKIP, {WPA_TKIP}, {WPA_PSK});
    // Byte 5 is the vendor type. WMM shares the OUI 00-50-F2 with WPA and differs from it here, 2
    // instead of 1, so matching the OUI alone is not enough.
    wmm[5] = 2;
    struct {
        const char *what;
        int (*parser)(const uint8_t *, dot11_auth_config *);
        bytes e;
    } cases[] = {
        {"version 2", dot11_ie_parse_rsn, v2},
        {"pairwise count past the end", dot11_ie_parse_rsn, long_pairwise},
        {"AKM count past the end", dot11_ie_parse_rsn, long_akm},
        {"cut before the pairwise count", dot11_ie_parse_rsn, cut},
        {"WPA element given to the RSN parser", dot11_ie_parse_rsn, wpa(WPA_TKIP, {WPA_TKIP}, {})},
        {"RSN element given to the WPA parser", dot11_ie_parse_wpa, good},
        {"vendor element of 3 bytes", dot11_ie_parse_wpa, wpa_short_oui},
        {"WMM element", dot11_ie_parse_wpa, wmm},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        dot11_auth_config c = dot11_default_auth_config;
        EXPECT_EQ(t.parser(t.e.data(), &c), -1);
        EXPECT_EQ(memcmp(&c, &dot11_default_auth_config, sizeof c), 0);
    }
}

// The check is stricter than the parsers: a station has to name exactly one pairwise and one AKM
// suite. The statuses are 802.11 status codes: 0 for success, 40 for an invalid element, 44 for an
// unsupported RSN version.
TEST(Dot11IeRsnCheck, StationElements)
{
    bytes spp = rsn(CCMP, {CCMP}, {PSK}, {0x00, 0x0c});
    bytes two_pairwise = rsn(CCMP, {CCMP, TKIP}, {PSK});
    bytes two_akm = rsn(CCMP, {CCMP}, {PSK, FT_PSK});
    bytes v2 = rsn(CCMP, {CCMP}, {PSK});
    v2[2] = 2;
    bytes short17 = rsn(CCMP, {CCMP}, {PSK});
    // The length byte is reduced along with the data, so the element is consistent in itself and
    // fails only for being one byte short of the 18 that one suite per list needs.
    short17.pop_back();
    short17[1]--;
    struct {
        const char *what;
        bytes e;
        int status;
        uint32_t akm, pairwise, group;
        uint32_t spp;
    } cases[] = {
        {"18 bytes, no capabilities", rsn(TKIP, {CCMP}, {FT_PSK}), 0, FT_PSK, CCMP, TKIP, 0},
        {"SPP capable and required", spp, 0, PSK, CCMP, CCMP, 0x60},
        {"WPA", wpa(WPA_TKIP, {WPA_CCMP}, {WPA_PSK}), 0, WPA_PSK, WPA_CCMP, WPA_TKIP, 0},
        {"two pairwise suites", two_pairwise, 40, 0, 0, 0, 0x60},
        {"two AKM suites", two_akm, 40, 0, 0, 0, 0x60},
        {"version 2", v2, 44, 0, 0, 0, 0x60},
        {"17 bytes", short17, 40, 0, 0, 0, 0x60},
        {"not a security element", bytes{WLAN_EID_SSID, 2, 'a', 'b'}, 40, 0, 0, 0, 0x60},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        // The suite fields start at zero and must still be zero after a refusal, which shows that
        // nothing was stored on the way to the error.
        dot11_rsna_mib r = {};
        r.rsnaOptions = 0x60; // a refusal keeps them, an acceptance rewrites them
        EXPECT_EQ(dot11_ie_check_rsn(t.e.data(), &r), t.status);
        EXPECT_EQ(r.dot11RSNAAuthenticationSuiteRequested, t.akm);
        EXPECT_EQ(r.dot11RSNAPairwiseCipherRequested, t.pairwise);
        EXPECT_EQ(r.dot11RSNAGroupCipherRequested, t.group);
        EXPECT_EQ(r.rsnaOptions, t.spp);
    }
}

// The three values share bytes 1 to 14 and differ at both ends, so a mix-up or a copy shifted by a
// byte shows in a comparison.
const uint8_t pmkid_a[16] = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xaf};
const uint8_t pmkid_b[16] = {0xb0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xbf};
const uint8_t pmkid_c[16] = {0xc0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xcf};

bytes pmkid(const uint8_t *p)
{
    return bytes(p, p + 16);
}

// The element grows in place by what it lacks: 20 bytes without capabilities (2 + 2 + 16), 18
// without a count, 16 with a count of 0, and none when a PMKID is already there to be replaced.
TEST(Dot11IeRsnPmkid, Insertion)
{
    bytes gmcs = le32(DOT11_SUITE(0x00, 0x0f, 0xac, 6));
    struct {
        const char *what;
        bytes e;
        bytes expect;
    } cases[] = {
        {"ends after the AKM list: capabilities, count and PMKID added", rsn(CCMP, {CCMP}, {PSK}),
         rsn(CCMP, {CCMP}, {PSK}, cat({{0, 0, 1, 0}, pmkid(pmkid_a)}))},
        {"ends after the capabilities", rsn(CCMP, {CCMP}, {PSK}, {0x0c, 0}),
         rsn(CCMP, {CCMP}, {PSK}, cat({{0x0c, 0, 1, 0}, pmkid(pmkid_a)}))},
        {"count 0 and a group management suite, which moves up",
         rsn(CCMP, {CCMP}, {PSK}, cat({{0x80, 0, 0, 0}, gmcs})),
         rsn(CCMP, {CCMP}, {PSK}, cat({{0x80, 0, 1, 0}, pmkid(pmkid_a), gmcs}))},
        {"two PMKIDs: the first is replaced, the length kept",
         rsn(CCMP, {CCMP}, {PSK}, cat({{0, 0, 2, 0}, pmkid(pmkid_b), pmkid(pmkid_c), gmcs})),
         rsn(CCMP, {CCMP}, {PSK}, cat({{0, 0, 2, 0}, pmkid(pmkid_a), pmkid(pmkid_c), gmcs}))},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        bytes buf = t.e;
        // The element is followed by exactly 20 bytes of room, which the first case uses up
        // completely; the other cases leave some, and that must keep its fill.
        buf.resize(t.e.size() + 20, 0xee);
        ASSERT_EQ(dot11_ie_insert_pmkid(buf.data(), 20, pmkid_a), 0);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + t.expect.size()), t.expect);
        for (size_t i = t.expect.size(); i < buf.size(); i++)
            EXPECT_EQ(buf[i], 0xee);
        EXPECT_EQ(dot11_ie_rsn_has_pmkid(buf.data(), pmkid_a), 1);
        // Holds for the replacement case too: pmkid_b was the first entry there and must be gone,
        // not pushed back behind the new one.
        EXPECT_EQ(dot11_ie_rsn_has_pmkid(buf.data(), pmkid_b), 0);
    }
}

// A caller may go on using its element after -1, so the whole buffer is compared, with the length
// byte and the room behind the element included.
TEST(Dot11IeRsnPmkid, RefusedInsertionLeavesTheElementByteIdentical)
{
    // An element of length 246 with capabilities and count 0: 16 more would pass 255.
    bytes near_full = rsn(CCMP, {CCMP}, std::vector<uint32_t>(57, PSK), {0, 0, 0, 0});
    // 2 + 4 + 2 + 4 + 2 + 57 * 4 + 4 = 246. If the helper or the suite count changed, the case
    // could stop reaching the limit of the length byte, so the number is pinned here.
    ASSERT_EQ(near_full[1], 246);
    // The count says 3 but only one PMKID follows. The insertion must not replace that one on the
    // strength of a count that does not fit.
    bytes bogus_count = rsn(CCMP, {CCMP}, {PSK}, cat({{0, 0, 3, 0}, pmkid(pmkid_b)}));
    // Two bytes of capabilities, then one byte of the two-byte count.
    bytes cut_count = rsn(CCMP, {CCMP}, {PSK}, {0, 0, 1});
    bytes v2 = rsn(CCMP, {CCMP}, {PSK});
    v2[2] = 2;
    struct {
        const char *what;
        bytes e;
        size_t room;
    } cases[] = {
        {"needs 20 bytes of room, has 19", rsn(CCMP, {CCMP}, {PSK}), 19},
        {"needs 16 bytes of room, has 15", rsn(CCMP, {CCMP}, {PSK}, {0, 0, 0, 0}), 15},
        {"length would pass 255", near_full, 100},
        {"count claims more PMKIDs than the element holds", bogus_count, 100},
        {"count cut in half", cut_count, 100},
        {"version 2", v2, 100},
        {"WPA element", wpa(WPA_TKIP, {WPA_TKIP}, {WPA_PSK}), 100},
    };
    // Apart from the first two cases the room is 100 bytes, more than an insertion can need, so
    // the refusal has to come from the element itself.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        bytes buf = t.e;
        buf.resize(t.e.size() + t.room, 0xee);
        bytes before = buf;
        EXPECT_EQ(dot11_ie_insert_pmkid(buf.data(), t.room, pmkid_a), -1);
        EXPECT_EQ(buf, before);
    }
}

TEST(Dot11IeRsnPmkid, ListsAndCapabilityOffset)
{
    bytes two = rsn(CCMP, {CCMP, TKIP}, {PSK}, cat({{0, 0, 2, 0}, pmkid(pmkid_b), pmkid(pmkid_c)}));
    // 12 is the fixed part: header 2, version 2, group 4 and two counts of 2. Two pairwise suites
    // add 8 and one AKM suite 4, so the capabilities are at 24, the count at 26 and the list at
    // 28.
    EXPECT_EQ(dot11_ie_rsn_caps_offset(two.data()), 12 + 8 + 4);
    // Preset to a value that no element here has, so the test sees that the function writes the
    // count in the failing cases as well.
    unsigned count = 99;
    const uint8_t *list = dot11_ie_rsn_pmkids(two.data(), &count);
    EXPECT_EQ(count, 2u);
    // The result points into the element itself, so it is valid only as long as the element's
    // buffer is.
    EXPECT_EQ(list, two.data() + 28);
    EXPECT_EQ(dot11_ie_rsn_has_pmkid(two.data(), pmkid_c), 1);

    // Claims two PMKIDs and holds one. The list is refused as a whole: even pmkid_b, whose bytes
    // are present, is not found.
    bytes bogus = rsn(CCMP, {CCMP}, {PSK}, cat({{0, 0, 2, 0}, pmkid(pmkid_b)}));
    bytes zero = rsn(CCMP, {CCMP}, {PSK}, {0, 0, 0, 0});
    bytes none = rsn(CCMP, {CCMP}, {PSK});
    for (const bytes *e : {&bogus, &zero, &none}) {
        count = 99;
        EXPECT_EQ(dot11_ie_rsn_pmkids(e->data(), &count), nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(dot11_ie_rsn_has_pmkid(e->data(), pmkid_b), 0);
    }
    bytes cut = rsn(CCMP, {CCMP}, {PSK});
    cut[14] = 2; // AKM list past the end
    EXPECT_EQ(dot11_ie_rsn_caps_offset(cut.data()), -1);
    EXPECT_EQ(dot11_ie_rsn_caps_offset(wpa(WPA_TKIP, {WPA_TKIP}, {WPA_PSK}).data()), -1);
}

// A subelement matches only if its ID, its length and its bytes all agree. R0KH-ID comes second,
// so finding it means stepping over R1KH-ID by its length.
TEST(Dot11IeRsnFt, SubelementComparison)
{
    // FT element: MIC Control, MIC, ANonce, SNonce (82 bytes), then
    // R1KH-ID (1) and R0KH-ID (3).
    bytes fixed(82, 0x5a);
    bytes r1 = {1, 6, 0, 0x11, 0x22, 0x33, 0x44, 0x55};
    bytes r0 = {3, 4, 'r', '0', 'k', 'h'};
    bytes info = cat({fixed, r1, r0});
    bytes fte = cat({{WLAN_EID_FAST_BSS_TRANSITION, (uint8_t)info.size()}, info});
    const uint8_t r0kh[] = {'r', '0', 'k', 'h'};
    const uint8_t bssid[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(dot11_ie_fte_subelem_equal(fte.data(), 3, r0kh, 4), 1);
    EXPECT_EQ(dot11_ie_fte_subelem_equal(fte.data(), 1, bssid, 6), 1);
    // A prefix is not a match: "r0k" against the stored "r0kh" must fail on the length.
    EXPECT_EQ(dot11_ie_fte_subelem_equal(fte.data(), 3, r0kh, 3), 0);
    EXPECT_EQ(dot11_ie_fte_subelem_equal(fte.data(), 1, r0kh, 4), 0);
    EXPECT_EQ(dot11_ie_fte_subelem_equal(fte.data(), 2, r0kh, 4), 0);

    // 81 bytes of information: no subelements at all, even if bytes look like one.
    bytes short_fte = cat({{WLAN_EID_FAST_BSS_TRANSITION, 81}, bytes(75, 0), r1});
    EXPECT_EQ(dot11_ie_fte_subelem_equal(short_fte.data(), 1, bssid, 6), 0);
    // The fixed part is complete and nothing follows, so the search has to end at the element's
    // length without reading a subelement header.
    bytes bare = cat({{WLAN_EID_FAST_BSS_TRANSITION, 82}, fixed});
    EXPECT_EQ(dot11_ie_fte_subelem_equal(bare.data(), 1, bssid, 6), 0);
}

// ---- oracles ----

// tshark's suite value: the OUI as a number, shifted left by 8, plus the type.
std::string tshark_suite(uint32_t s)
{
    // Reverses the four bytes: CCMP, stored as 0x04ac0f00, becomes 0x000fac04, which tshark prints
    // as 1027076.
    uint32_t v = (s & 0xff) << 24 | ((s >> 8) & 0xff) << 16 | ((s >> 16) & 0xff) << 8 | s >> 24;
    return std::to_string(v);
}

// The value tshark should print for one element's suite list: used slots of the given OUI, in slot
// order, joined by commas.
std::string tshark_list(const uint32_t *slots, size_t n, uint32_t oui)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        if (slots[i] == 0 || dot11_suite_oui(slots[i]) != oui)
            continue;
        if (!out.empty())
            out.push_back(',');
        out.append(tshark_suite(slots[i]));
    }
    return out;
}

// googletest builds a new fixture for each test, so the two tshark tests do not share a working
// directory.
class Dot11IeRsnOracle : public ::testing::Test
{
  protected:
    testsupport::TempDir tmp;
};

TEST_F(Dot11IeRsnOracle, TsharkShowsTheConfiguredSuitesPerOuiInSlotOrder)
{
    REQUIRE_PROGRAM("tshark");
    // The fixed seed makes the configurations the same on each run, so a failing frame number can
    // be reproduced.
    std::mt19937 rng(18);
    const uint32_t ouis[] = {DOT11_OUI_IEEE, DOT11_OUI_WFA};
    auto suite = [&](unsigned max_type) {
        return ouis[rng() % 2] | (uint32_t)(1 + rng() % max_type) << 24;
    };
    std::vector<dot11_auth_config> configs;
    std::vector<dot11_tshark::bytes> frames;
    // Draws until 40 configurations yield both elements. One whose pairwise or AKM list has no
    // suite of one of the OUIs is thrown away, hence a loop on the number kept rather than on
    // attempts.
    while (configs.size() < 40) {
        dot11_auth_config c = dot11_default_auth_config;
        // The remaining option bits are random, to show that options without a place in the
        // capabilities do not leak into them. RSNA has to be on, or neither writer would produce
        // an element.
        c.authOptions = (uint32_t)rng() | DOT11_AUTH_RSNA_ACTIVATED;
        c.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented = (uint8_t)rng();
        // Type 4 or 2 under either OUI. Only the type should matter, because each element puts its
        // own OUI in front.
        c.dot11RSNAConfigGroupCipher = ouis[rng() % 2] | (rng() % 2 ? 4u : 2u) << 24;
        for (auto &s : c.dot11RSNAConfigPairwiseCipher)
            s = rng() % 4 ? suite(5) : 0;
        for (auto &s : c.dot11RSNAConfigAuthenticationSuite)
            s = rng() % 3 ? suite(6) : 0;
        uint8_t buf[128];
        int r = dot11_ie_write_rsn(&c, buf, sizeof buf);
        // The WPA element goes directly behind the RSN one. The two lists are split between the
        // elements, so together they take at most 14 + 16 + 12 * 4 = 78 bytes of the 128.
        int w = dot11_ie_write_wpa(&c, buf + r, sizeof buf - r);
        if (r <= 0 || w <= 0)
            continue; // both elements are wanted in every frame
        bytes ies = {0, 4, 't', 'e', 's', 't'};
        ies.insert(ies.end(), buf, buf + r + w);
        configs.push_back(c);
        frames.push_back(dot11_tshark::beacon(ies));
    }
    auto got = dot11_tshark::dissect(tmp, frames,
                                     {"wlan.rsn.gcs", "wlan.rsn.pcs", "wlan.rsn.akms",
                                      "wlan.rsn.capabilities", "wlan.wfa.ie.wpa.mcs",
                                      "wlan.wfa.ie.wpa.ucs", "wlan.wfa.ie.wpa.akms"});
    ASSERT_EQ(got.size(), configs.size());
    for (size_t i = 0; i < configs.size(); i++) {
        // Counted from 1, as tshark numbers frames.
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const dot11_auth_config &c = configs[i];
        const auto &f = got[i];
        EXPECT_TRUE(dot11_tshark::clean(f));
        unsigned type = dot11_suite_type(c.dot11RSNAConfigGroupCipher);
        EXPECT_EQ(f.at("wlan.rsn.gcs"), tshark_suite(DOT11_OUI_IEEE | type << 24));
        EXPECT_EQ(f.at("wlan.wfa.ie.wpa.mcs"), tshark_suite(DOT11_OUI_WFA | type << 24));
        EXPECT_EQ(f.at("wlan.rsn.pcs"),
                  tshark_list(c.dot11RSNAConfigPairwiseCipher, 4, DOT11_OUI_IEEE));
        EXPECT_EQ(f.at("wlan.rsn.akms"),
                  tshark_list(c.dot11RSNAConfigAuthenticationSuite, 8, DOT11_OUI_IEEE));
        EXPECT_EQ(f.at("wlan.wfa.ie.wpa.ucs"),
                  tshark_list(c.dot11RSNAConfigPairwiseCipher, 4, DOT11_OUI_WFA));
        EXPECT_EQ(f.at("wlan.wfa.ie.wpa.akms"),
                  tshark_list(c.dot11RSNAConfigAuthenticationSuite, 8, DOT11_OUI_WFA));
        // Computed from the configuration, independently of the writer. Counter code 3 with
        // pre-authentication and both SPP bits gives 0x0c | 0x01 | 0x400 | 0x800 = 0x0c0d.
        unsigned caps = (c.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented & 3) << 2 |
                        ((c.authOptions & DOT11_AUTH_PREAUTH_ACTIVATED) ? 1 : 0) |
                        ((c.authOptions & DOT11_AUTH_SPP_AMSDU_CAPABLE) ? 1 << 10 : 0) |
                        ((c.authOptions & DOT11_AUTH_SPP_AMSDU_REQUIRED) ? 1 << 11 : 0);
        char hex[8];
        snprintf(hex, sizeof hex, "0x%04x", caps);
        EXPECT_EQ(f.at("wlan.rsn.capabilities"), hex);
    }
}

// A misplaced insertion would make a dissector read PMKID bytes as the group management suite or
// the reverse, so tshark has to find both fields intact.
TEST_F(Dot11IeRsnOracle, PmkidInsertionKeepsTheGroupManagementSuiteForTshark)
{
    REQUIRE_PROGRAM("tshark");
    bytes gmcs = le32(DOT11_SUITE(0x00, 0x0f, 0xac, 6));
    std::vector<dot11_tshark::bytes> frames;
    for (bytes e : {rsn(CCMP, {CCMP}, {PSK}, cat({{0x80, 0, 0, 0}, gmcs})),
                    rsn(CCMP, {CCMP}, {FT_PSK},
                        cat({{0x80, 0, 2, 0}, pmkid(pmkid_b), pmkid(pmkid_c), gmcs}))}) {
        // 16 bytes of room is just enough for the first element, whose count is 0; the second has
        // a PMKID to replace and does not grow.
        e.resize(e.size() + 16);
        ASSERT_EQ(dot11_ie_insert_pmkid(e.data(), 16, pmkid_a), 0);
        // Cuts the buffer to the length the insertion left. Otherwise the unused zero bytes behind
        // the second element would be dissected as further elements of the beacon.
        e.resize(e[1] + 2);
        frames.push_back(dot11_tshark::beacon(e));
    }
    auto got = dot11_tshark::dissect(tmp, frames,
                                     {"wlan.rsn.pmkid.count", "wlan.pmkid.akms", "wlan.rsn.gmcs"});
    ASSERT_EQ(got.size(), 2u);
    const std::string a = "a00102030405060708090a0b0c0d0eaf",
                      c = "c00102030405060708090a0b0c0d0ecf";
    EXPECT_TRUE(dot11_tshark::clean(got[0]));
    EXPECT_EQ(got[0].at("wlan.rsn.pmkid.count"), "1");
    EXPECT_EQ(got[0].at("wlan.pmkid.akms"), a);
    EXPECT_EQ(got[0].at("wlan.rsn.gmcs"), tshark_suite(DOT11_SUITE(0x00, 0x0f, 0xac, 6)));
    EXPECT_TRUE(dot11_tshark::clean(got[1]));
    EXPECT_EQ(got[1].at("wlan.rsn.pmkid.count"), "2");
    // The first PMKID was replaced by pmkid_a, the second is untouched and the count is still 2.
    EXPECT_EQ(got[1].at("wlan.pmkid.akms"), a + "," + c);
    EXPECT_EQ(got[1].at("wlan.rsn.gmcs"), tshark_suite(DOT11_SUITE(0x00, 0x0f, 0xac, 6)));
}

// scapy builds station RSN and WPA elements with random suites and
// capabilities; each line: kind, element hex, group, pairwise list, AKM list,
// capabilities.
const char *scapy_elements = R"PY(
import random, sys
from scapy.layers.dot11 import Dot11EltRSN, Dot11EltMicrosoftWPA, RSNCipherSuite, AKMSuite
random.seed(18)
ouis = [0x000fac, 0x0050f2, 0x123456]
def word(s):
    return str(int.from_bytes(bytes(s), 'little'))
for i in range(60):
    wpa = i % 3 == 2
    cls = Dot11EltMicrosoftWPA if wpa else Dot11EltRSN
    oui = 0x0050f2 if wpa else 0x000fac
    pw = [RSNCipherSuite(oui=random.choice(ouis), cipher=random.randint(1, 15))
          for _ in range(random.choice([1, 1, 1, 2, 3, 5]))]
    akm = [AKMSuite(oui=random.choice(ouis), suite=random.randint(1, 15))
           for _ in range(random.choice([1, 1, 1, 2, 9]))]
    group = RSNCipherSuite(oui=oui, cipher=random.choice([2, 4]))
    kw = dict(group_cipher_suite=group, pairwise_cipher_suites=pw, akm_suites=akm)
    if not wpa:
        kw.update(pre_auth=random.randint(0, 1), ptksa_replay_counter=random.randint(0, 3),
                  gtksa_replay_counter=random.randint(0, 3), mfp_capable=random.randint(0, 1),
                  mfp_required=0, spp_a_msdu_capable=random.randint(0, 1),
                  spp_a_msdu_required=random.randint(0, 1), pmkids=None,
                  group_management_cipher_suite=None)
    e = bytes(cls(**kw))
    caps = 0
    if not wpa:
        caps = e[12 + 4 * len(pw) + 4 * len(akm)] | e[13 + 4 * len(pw) + 4 * len(akm)] << 8
    print('wpa' if wpa else 'rsn', e.hex(), word(group),
          ','.join(word(s) for s in pw), ','.join(word(s) for s in akm), caps)
)PY";

// Reads back a comma-separated list from the script; an empty string gives an empty list, since
// getline fails at once.
std::vector<uint32_t> numbers(const std::string &list)
{
    std::vector<uint32_t> out;
    std::istringstream in(list);
    std::string s;
    while (std::getline(in, s, ','))
        out.push_back((uint32_t)std::stoul(s));
    return out;
}

TEST(Dot11IeRsnScapy, StationElementsParseIntoTheExpectedConfiguration)
{
    REQUIRE_PYTHON("scapy.layers.dot11");
    auto r = testsupport::run({"/usr/bin/python3", "-c", scapy_elements});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string kind, hex, group, pairwise, akm;
    unsigned caps;
    int n = 0;
    // Splits on white space, which works because the script prints at least one suite per list and
    // thus no empty field. A malformed line ends the loop early, and the count after it reports
    // that.
    while (lines >> kind >> hex >> group >> pairwise >> akm >> caps) {
        SCOPED_TRACE(kind + " " + hex);
        n++;
        bytes e;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            e.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
        // Starts from empty slots, so the expected lists are simply the element's own from slot 0.
        // Suites of a foreign OUI are stored like the others.
        dot11_auth_config c = {};
        ASSERT_EQ((kind == "wpa" ? dot11_ie_parse_wpa : dot11_ie_parse_rsn)(e.data(), &c), 0);
        EXPECT_EQ(c.dot11RSNAConfigGroupCipher, std::stoul(group));
        auto pw = numbers(pairwise), ak = numbers(akm);
        // Resizing does both jobs: five pairwise suites are cut to the first four, nine AKM suites
        // to the first eight, and shorter lists are padded with the zeros of empty slots.
        pw.resize(4); // the first four, then empty slots
        ak.resize(8);
        EXPECT_EQ(std::vector<uint32_t>(c.dot11RSNAConfigPairwiseCipher,
                                        c.dot11RSNAConfigPairwiseCipher + 4),
                  pw);
        EXPECT_EQ(std::vector<uint32_t>(c.dot11RSNAConfigAuthenticationSuite,
                                        c.dot11RSNAConfigAuthenticationSuite + 8),
                  ak);
        // The options are compared for equality, so the GTKSA counter and management frame
        // protection bits that the script sets at random must leave no trace.
        uint32_t options = DOT11_AUTH_RSNA_ACTIVATED;
        if (kind == "rsn") {
            EXPECT_EQ(c.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented, (caps >> 2) & 3);
            options |= (caps & 1 ? DOT11_AUTH_PREAUTH_ACTIVATED : 0) |
                       (caps & 0x400 ? DOT11_AUTH_SPP_AMSDU_CAPABLE : 0) |
                       (caps & 0x800 ? DOT11_AUTH_SPP_AMSDU_REQUIRED : 0);
        }
        EXPECT_EQ(c.authOptions, options);

        // The association request check accepts exactly one pairwise and one AKM suite.
        dot11_rsna_mib m = {};
        int status = dot11_ie_check_rsn(e.data(), &m);
        // Counts the suites in the original strings, because pw and ak have been resized to 4 and
        // 8 by now.
        if (numbers(pairwise).size() == 1 && numbers(akm).size() == 1) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(m.dot11RSNAGroupCipherRequested, std::stoul(group));
            EXPECT_EQ(m.dot11RSNAPairwiseCipherRequested, pw[0]);
            EXPECT_EQ(m.dot11RSNAAuthenticationSuiteRequested, ak[0]);
            // The script prints capabilities of 0 for WPA, so the same expression expects no SPP
            // options for those elements.
            EXPECT_EQ(m.rsnaOptions, (caps & 0x400 ? DOT11_RSNA_SPP_AMSDU_CAPABLE : 0u) |
                                         (caps & 0x800 ? DOT11_RSNA_SPP_AMSDU_REQUIRED : 0u));
        } else {
            EXPECT_EQ(status, 40);
        }
    }
    // Without this the test would pass on empty or truncated script output, as the loop body would
    // just run less often.
    EXPECT_EQ(n, 60) << r.out << r.err;
}

} // namespace
