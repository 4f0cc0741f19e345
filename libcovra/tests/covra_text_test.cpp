// The text renderers: the examples, and every renderer at every small size
// and on garbage records (exact-size heap buffers, so ASan sees any overrun).
#include <functional>
#include <random>

#include "covra_fixture.h"
#include "libcovra/covra_text.h"

using namespace covra_test;

namespace {

// Renders into a buffer of exactly size characters and returns what stands before the terminator.
// size must be at least 1, because the result is read back as a C string.
std::string text(const std::function<char *(char *, size_t)> &render, size_t size = 256)
{
    std::vector<char> buf(size);
    render(buf.data(), size);
    return buf.data();
}

covraBinding example_binding()
{
    covraBinding b{};
    b.covraIndexTable.covraIndexType = COVRA_INDEX_MAC;
    uint8_t base[6] = {0x00, 0x11, 0x22, 0, 0, 0}, mask[6] = {0xff, 0xff, 0xff, 0, 0, 0};
    memcpy(b.covraIndexTable.vevirAREIndex.vevirAREAddress, base, 6);
    memcpy(b.covraIndexTable.vevirAREIndex.vevirAREMask, mask, 6);
    uint8_t uuid[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                        0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    memcpy(b.covraServiceId, uuid, 16);
    b.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    b.covraBindingLifetime = 300;
    return b;
}

TEST(CovraText, Examples)
{
    covraBinding b = example_binding();
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_binding_text(&b, p, n); }),
              "00:11:22:00:00:00/ff:ff:ff:00:00:00 -> 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 "
              "visibility Broadcast timeout 300");
    // Without visibility the service is shown as "(none)" and the visibility part disappears,
    // although covraServiceId still holds the UUID. The lifetime is printed all the same.
    b.covraVisibility = COVRA_VISIBILITY_NONE;
    b.covraBindingLifetime = 60;
    b.covraIndexTable.covraIndexType = COVRA_INDEX_NONE;
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_binding_text(&b, p, n); }),
              "(none) -> (none) timeout 60");

    covraIndexEntry sel{};
    sel.covraIndexType = COVRA_INDEX_SSID;
    memcpy(sel.covraSSIDIndex.covraSSIDValue, "home", 4);
    // The value has no terminator of its own; the renderers go by this length.
    sel.covraSSIDIndex.covraSSIDLength = 4;
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_selector_text(&sel, p, n); }),
              "\"home\"");
    sel.covraIndexType = COVRA_INDEX_UUID;
    memset(sel.covraUUIDIndex, 0xab, 16);
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_selector_text(&sel, p, n); }),
              "abababab-abab-abab-abab-abababababab");

    // One bit per mode, lowest first: 0x33 has bits 0, 1, 4 and 5 set. 0xffc0 below has just bits
    // above the six known modes, so it renders as nothing.
    EXPECT_EQ(text([](char *p, size_t n) { return covra_phy_modes_text(0x33, p, n); }),
              "DSSS, OFDM, HT, VHT");
    EXPECT_EQ(text([](char *p, size_t n) { return covra_phy_modes_text(0, p, n); }), "");
    EXPECT_EQ(text([](char *p, size_t n) { return covra_phy_modes_text(0xffc0, p, n); }), "");
    EXPECT_EQ(text([](char *p, size_t n) { return covra_bands_text(0x14, p, n); }),
              "2.4 GHz, 5 GHz");
    // 16 characters leave room for 15 and the terminator, so the list is cut after the comma
    // behind HR. A cut may fall in the middle of the list and is not marked.
    EXPECT_EQ(text([](char *p, size_t n) { return covra_phy_modes_text(0x3f, p, n); }, 16),
              "DSSS, OFDM, HR,");

    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(0xa0 + i);
    // The length is in bits and one hex digit shows four of them: 20 bits are five digits, which
    // ends halfway through the third octet, a2.
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_key_text(key, 20, p, n); }), "a0a1a");
    std::string all = text([&](char *p, size_t n) { return covra_key_text(key, 256, p, n); }, 65);
    EXPECT_EQ(all.size(), 64u);
    EXPECT_EQ(all.substr(60), "bebf");
    // A length beyond the 32-octet array must be limited to 256 bits, or the renderer would read
    // past key.
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_key_text(key, 4000, p, n); }).size(), 64u);

    covraSSID ssid{};
    memcpy(ssid.covraSSIDValue, "a\nb", 3);
    ssid.covraSSIDLength = 3;
    // The newline comes out as a dot, so an SSID cannot break the line it is printed on.
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_ssid_text(&ssid, p, n); }), "a.b");
    // Fills the whole array, so no zero octet follows the name and a renderer that looked for one
    // would run on.
    memset(ssid.covraSSIDValue, 'z', 32);
    ssid.covraSSIDLength = 32;
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_ssid_text(&ssid, p, n); }, 10),
              "zzzzzzzzz");

    // The initializer order is minimum, maximum, average, while the text puts the average first.
    covraSignalStats sig{-70, -40, -55};
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_signal_stats_text(&sig, p, n); }),
              "-55 avg -70 min -40 max dBm");
    // A zero in one field blanks the whole text, not just that part; the rate statistics below do
    // the same for a zero minimum.
    sig.covraMaxSignal = 0;
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_signal_stats_text(&sig, p, n); }), "");
    covraRateStats rate{1000000, 54000000, 24000000};
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_rate_stats_text(&rate, p, n); }),
              "avg 24.0 Mbit/s min 1.00 Mbit/s max 54.0 Mbit/s");
    rate.covraMinRate = 0;
    EXPECT_EQ(text([&](char *p, size_t n) { return covra_rate_stats_text(&rate, p, n); }), "");

    EXPECT_EQ(text([](char *p, size_t n) { return covra_status_text(4, 0, p, n); }), "expire");
    EXPECT_EQ(text([](char *p, size_t n) { return covra_status_text(7, 0, p, n); }), "");
    EXPECT_EQ(text([](char *p, size_t n) { return covra_status_text(0, 0, p, n); }), "config");
    // 100 seconds are one minute and 40 seconds. The second argument shows up with status 2 here,
    // while statuses 0 and 4 print just a word.
    EXPECT_EQ(text([](char *p, size_t n) { return covra_status_text(2, 100, p, n); }), "1m40s");
    EXPECT_STREQ(covra_environment_name(2), "Indoor only");
    EXPECT_STREQ(covra_environment_name(4), "");
    EXPECT_STREQ(covra_band_name(5), "60 GHz");
    EXPECT_STREQ(covra_band_name(6), "");
}

TEST(CovraText, EverySmallSizeAndGarbage)
{
    // A fixed seed, so a failure comes back with the same round, renderer and size.
    std::mt19937 rng(1234);
    auto garbage = [&](void *p, size_t n) {
        auto *b = static_cast<uint8_t *>(p);
        for (size_t i = 0; i < n; i++)
            b[i] = (uint8_t)rng();
    };
    for (int round = 0; round < 40; round++) {
        covraBinding b;
        covraIndexEntry sel;
        covraSSID ssid;
        covraSignalStats sig;
        covraRateStats rate;
        uint8_t key[32];
        garbage(&b, sizeof(b));
        garbage(&sel, sizeof(sel));
        garbage(&ssid, sizeof(ssid));
        garbage(&sig, sizeof(sig));
        garbage(&rate, sizeof(rate));
        garbage(key, sizeof(key));
        // Random 32-bit kinds would hardly ever hit a known one, so the first 16 rounds force
        // values 0 to 4 and take the branches behind them, with the other fields still garbage.
        if (round < 16) { // garbage with the kinds the renderers know
            b.covraIndexTable.covraIndexType = (uint32_t)(round % 5);
            b.covraVisibility = (uint32_t)(round % 5);
            sel.covraIndexType = (uint32_t)(round % 5);
        }
        if (round == 0)
            b = example_binding();
        // One random word feeds several renderers. Reduced modulo 300 it is a key length of up to
        // 299 bits, so it also covers lengths past the 256 bits of key.
        uint32_t word = (uint32_t)rng();
        // The lambdas refer to this round's variables, so the list is built anew in each round.
        const std::vector<std::function<char *(char *, size_t)>> renderers = {
            [&](char *p, size_t n) { return covra_ssid_text(&ssid, p, n); },
            [&](char *p, size_t n) { return covra_selector_text(&sel, p, n); },
            [&](char *p, size_t n) { return covra_binding_text(&b, p, n); },
            [&](char *p, size_t n) { return covra_status_text(word % 6, word, p, n); },
            [&](char *p, size_t n) { return covra_signal_stats_text(&sig, p, n); },
            [&](char *p, size_t n) { return covra_rate_stats_text(&rate, p, n); },
            [&](char *p, size_t n) { return covra_phy_modes_text(word, p, n); },
            [&](char *p, size_t n) { return covra_bands_text(word, p, n); },
            [&](char *p, size_t n) { return covra_key_text(key, word % 300, p, n); },
        };
        for (size_t r = 0; r < renderers.size(); r++) {
            // The reference for the cut texts below, rendered with far more room than the sizes
            // under test.
            std::string whole = text(renderers[r], 1024);
            for (size_t size = 0; size <= 80; size++) {
                SCOPED_TRACE(testing::Message() << "renderer " << r << " size " << size);
                // Size 0 comes with a null buffer: the renderer must write nothing and return the
                // pointer it was given.
                char *buf = size ? new char[size] : nullptr;
                if (size)
                    memset(buf, 'Q', size);
                char *out = renderers[r](buf, size);
                EXPECT_EQ(out, buf);
                if (size) {
                    size_t len = strnlen(buf, size);
                    ASSERT_LT(len, size); // terminated, at most size - 1 characters
                    // A cut text is the start of the whole one.
                    EXPECT_EQ(whole.compare(0, len, buf, len), 0);
                    // When the text and its terminator fit, it must be complete; the prefix check
                    // alone would also accept an empty string.
                    if (whole.size() < size) {
                        EXPECT_EQ(std::string(buf), whole);
                    }
                }
                delete[] buf;
            }
        }
    }
}

} // namespace
