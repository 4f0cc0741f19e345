// Suite membership, passphrase to PSK, rate-set edits, channel ordering and
// channel triplets.
#include "lib80211/dot11_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib80211/dot11_util.h"
#include "testsupport/testsupport.h"

namespace
{

// Builds a configuration from the defaults. The copy stops at the size of the field but ssidLength
// keeps the full length, so a 33-character name gives an over-long length without writing past the
// array. The key is filled with 0xee so that an untouched one can be recognised.
struct dot11_auth_config config_with_ssid(const std::string &ssid)
{
    struct dot11_auth_config c = dot11_default_auth_config;
    memset(c.dot11DesiredSSID, 0, sizeof(c.dot11DesiredSSID));
    memcpy(c.dot11DesiredSSID, ssid.data(), std::min(ssid.size(), sizeof(c.dot11DesiredSSID)));
    c.ssidLength = (uint8_t)ssid.size();
    memset(c.dot11RSNAConfigPSKValue, 0xee, sizeof(c.dot11RSNAConfigPSKValue));
    return c;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(Dot11Passphrase, PublishedVectors)
{
    // IEEE 802.11 passphrase-to-PSK test vectors.
    struct {
        const char *pass, *ssid, *psk;
    } cases[] = {
        {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
        {"ThisIsAPassword", "ThisIsASSID",
         "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", // both at their limits; from Python's hashlib
         "2d43d0dabfdd635377172efa1fc4b4b87dbfc4219193909ded9a7cfb89a3097b"},
    };
    for (auto &c : cases) {
        auto config = config_with_ssid(c.ssid);
        ASSERT_EQ(dot11_auth_config_set_passphrase(&config, c.pass), 0) << c.pass;
        // The key is 32 raw bytes, compared as 64 lower-case hex digits so that a failure prints
        // readable values.
        EXPECT_EQ(hex(config.dot11RSNAConfigPSKValue, 32), c.psk) << c.pass;
    }
}

TEST(Dot11Passphrase, RefusedLeavesPskUnchanged)
{
    // The cases sit on the edges: 8 characters are accepted and 7 refused, a 32-byte SSID is
    // accepted, and an empty or 33-byte one is refused.
    struct {
        std::string ssid, pass;
        int expect;
    } cases[] = {
        {"net", "12345678", 0},
        {"net", "1234567", -1},
        {"", "12345678", -1},
        {std::string(32, 's'), std::string(63, 'p'), 0},
        {std::string(33, 's'), "12345678", -1}, // longer than an SSID can be
        {"net", std::string(64, 'p'), 0}, // no upper bound: what the user typed
        {"net", std::string(200, 'p'), 0},
    };
    for (auto &c : cases) {
        auto config = config_with_ssid(c.ssid);
        if (c.ssid.size() > 32)
            config.ssidLength = (uint8_t)c.ssid.size();
        // errno is cleared first, so EINVAL after a refusal must come from this call and not from
        // an earlier case.
        errno = 0;
        int rc = dot11_auth_config_set_passphrase(&config, c.pass.c_str());
        EXPECT_EQ(rc, c.expect) << c.ssid.size() << "/" << c.pass.size();
        if (rc < 0) {
            EXPECT_EQ(errno, EINVAL);
            // The 32 fill bytes 0xee print as 64 letters e, so any write to the key before the
            // refusal would show.
            EXPECT_EQ(hex(config.dot11RSNAConfigPSKValue, 32), std::string(64, 'e'));
        } else {
            // Accepted input is checked against an independent calculation: PBKDF2 with HMAC-SHA1,
            // the SSID as salt, 4096 rounds and 32 bytes of output. Passphrase and SSID go in as
            // arguments, so they need no quoting inside the script.
            auto py = testsupport::run(
                {"/usr/bin/python3", "-c",
                 "import hashlib,sys\nprint(hashlib.pbkdf2_hmac('sha1', sys.argv[1].encode(), "
                 "sys.argv[2].encode(), 4096, 32).hex())",
                 c.pass, c.ssid});
            ASSERT_EQ(py.status, 0) << py.err;
            // The newline is the one that Python's print adds.
            EXPECT_EQ(hex(config.dot11RSNAConfigPSKValue, 32) + "\n", py.out) << c.pass.size();
        }
    }
}

TEST(Dot11AuthConfig, SuiteMembership)
{
    auto config = config_with_ssid("x");
    memset(config.dot11RSNAConfigPairwiseCipher, 0, sizeof(config.dot11RSNAConfigPairwiseCipher));
    memset(config.dot11RSNAConfigAuthenticationSuite, 0,
           sizeof(config.dot11RSNAConfigAuthenticationSuite));
    // Suite selectors are held as a little-endian load of their four bytes: 00-0F-AC type 4 reads
    // as 0x04AC0F00. The slots before it are zero, so the search must not stop at an empty one.
    config.dot11RSNAConfigPairwiseCipher[3] = 0x04AC0F00;      // CCMP in the last slot
    config.dot11RSNAConfigAuthenticationSuite[7] = 0x02AC0F00; // PSK in the last slot
    EXPECT_EQ(dot11_auth_config_has_pairwise(&config, 0x04AC0F00), 1);
    // The same number means TKIP in the cipher list and PSK in the suite list. It is present only
    // in the latter, so a lookup in the wrong array would fail here.
    EXPECT_EQ(dot11_auth_config_has_pairwise(&config, 0x02AC0F00), 0);
    EXPECT_EQ(dot11_auth_config_has_akm(&config, 0x02AC0F00), 1);
    EXPECT_EQ(dot11_auth_config_has_akm(&config, 0x01AC0F00), 0);
}

// The copy has no bound of its own: callers may pass at most the 12 rates that the set holds.
struct dot11_lmac_mib lmac_with(std::vector<uint8_t> rates)
{
    struct dot11_lmac_mib m = {};
    std::copy(rates.begin(), rates.end(), m.dot11OperationalRateSet);
    m.rateCount = (uint8_t)rates.size();
    return m;
}

std::vector<uint8_t> rates_of(const struct dot11_lmac_mib &m)
{
    // Reads as many entries as rateCount says, so it must not be used on the record with the count
    // of 200 below.
    return {m.dot11OperationalRateSet, m.dot11OperationalRateSet + m.rateCount};
}

TEST(Dot11Rates, RemoveMarkIntersect)
{
    // Rates are in units of 500 kb/s and the top bit marks a basic rate, so 0x82 is rate 2 (1
    // Mb/s) marked basic.
    const uint8_t b_rates[] = {2, 11};
    auto m = lmac_with({0x82, 0x84, 0x0b, 0x16});
    EXPECT_EQ(dot11_rates_intersect(&m, b_rates, 2), 1);
    dot11_rates_remove(&m, b_rates, 2);
    // Matching ignores the basic bit: 0x82 goes because of 2 and 0x0b because of 11. The remaining
    // rates close up in their old order, and 0x84 keeps its mark.
    EXPECT_EQ(rates_of(m), (std::vector<uint8_t>{0x84, 0x16}));
    EXPECT_EQ(dot11_rates_intersect(&m, b_rates, 2), 0);
    // An empty list removes nothing.
    dot11_rates_remove(&m, b_rates, 0);
    EXPECT_EQ(m.rateCount, 2);

    const uint8_t one[] = {2};
    auto n = lmac_with({0x02, 0x04});
    dot11_rates_mark_basic(&n, one, 1);
    // Marking sets the top bit on the listed rate, 0x02 to 0x82, and leaves the other alone.
    EXPECT_EQ(rates_of(n), (std::vector<uint8_t>{0x82, 0x04}));

    // A count beyond the 12 slots reads only the slots.
    auto full = lmac_with({});
    full.rateCount = 200;
    EXPECT_EQ(dot11_rates_intersect(&full, one, 1), 0);
    // Index 11 is the last slot, so the limit on the count must not cut it off either.
    full.dot11OperationalRateSet[11] = 0x82;
    EXPECT_EQ(dot11_rates_intersect(&full, one, 1), 1);
}

TEST(Dot11Phy, ChannelOrder)
{
    // The records start equal and are changed step by step, so each comparison builds on the
    // assignments before it.
    struct dot11_phy_mib a = {}, b = {};
    a.dot11CurrentFrequency = b.dot11CurrentFrequency = 4;
    a.dot11CurrentPrimaryChannel = b.dot11CurrentPrimaryChannel = 36;
    a.phyState = 0x1; // bits other than the 40 MHz one do not count
    EXPECT_EQ(dot11_phy_mib_channel_cmp(&a, &b), 0);
    b.phyState = DOT11_PHY_FORTY_MHZ_ACTIVATED;
    EXPECT_LT(dot11_phy_mib_channel_cmp(&a, &b), 0);
    b.dot11CurrentPrimaryChannel = 40;
    EXPECT_LT(dot11_phy_mib_channel_cmp(&a, &b), 0); // primary decides before the width
    a.dot11CurrentPrimaryChannel = 40;
    a.phyState = DOT11_PHY_FORTY_MHZ_ACTIVATED;
    // Primary channel and width are equal again by now, so the centre frequency index decides, 5
    // against 0.
    a.dot11CurrentChannelCenterFrequencyIndex1 = 5;
    EXPECT_GT(dot11_phy_mib_channel_cmp(&a, &b), 0);
}

TEST(Dot11Triplets, ExpandFindBands)
{
    // A triplet gives a first channel, a number of channels and a power value. The entry with a
    // count of zero sits in the middle to show that searches go on past it.
    const struct dot11_triplet t[] = {{36, 4, 0}, {1, 13, 0}, {0, 0, 0}, {149, 5, 0}};
    uint8_t ch[16] = {};
    EXPECT_EQ(dot11_triplet_expand(ch, 16, &t[0]), 4u);
    // Channels in the 5 GHz band are 4 apart, so 36 with a count of 4 ends at 36 + 3 * 4 = 48. In
    // the 2.4 GHz band the step is 1, and 1 with a count of 13 ends at 13.
    EXPECT_EQ(std::vector<uint8_t>(ch, ch + 4), (std::vector<uint8_t>{36, 40, 44, 48}));
    EXPECT_EQ(dot11_triplet_expand(ch, 16, &t[1]), 13u);
    EXPECT_EQ(ch[0], 1);
    EXPECT_EQ(ch[12], 13);
    memset(ch, 0, sizeof(ch));
    // The return value is the full count even when only two channels fit, so a caller must limit
    // it to the capacity before reading the array. The buffer is zeroed first so that a write past
    // the second entry shows.
    EXPECT_EQ(dot11_triplet_expand(ch, 2, &t[0]), 4u); // count beyond the capacity
    EXPECT_EQ(ch[2], 0);

    EXPECT_EQ(dot11_triplets_find(t, 4, 44), &t[0]);
    EXPECT_EQ(dot11_triplets_find(t, 4, 42), &t[0]); // range, not step
    EXPECT_EQ(dot11_triplets_find(t, 4, 13), &t[1]);
    // 149 with a count of 5 covers 149 to 165.
    EXPECT_EQ(dot11_triplets_find(t, 4, 161), &t[3]); // past a zero count
    EXPECT_EQ(dot11_triplets_find(t, 4, 100), nullptr);

    EXPECT_EQ(dot11_triplets_bands(t, 2), (1u << DOT11_BAND_5GHZ) | (1u << DOT11_BAND_2GHZ));
    // The result has one bit per band. The two added entries leave it unchanged: one is empty and
    // the other is in the 5 GHz band already counted.
    EXPECT_EQ(dot11_triplets_bands(t, 4), (1u << DOT11_BAND_5GHZ) | (1u << DOT11_BAND_2GHZ));
    const struct dot11_triplet unknown = {200, 1, 0};
    EXPECT_EQ(dot11_triplet_band(&unknown), -1);
    // A band of -1 cannot be used as a shift count, so an unknown channel has to be skipped and
    // adds no bit.
    EXPECT_EQ(dot11_triplets_bands(&unknown, 1), 0u);
}

TEST(Dot11Lib, InitNamesChecksum)
{
    const char *name = dot11_lib_init();
    // This has to stop the test on null, because strlen below would read through the pointer.
    ASSERT_NE(name, nullptr);
    EXPECT_GT(strlen(name), 0u);
}

} // namespace
