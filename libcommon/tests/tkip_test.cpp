// Michael and the TKIP key mixing against the IEEE 802.11 test vectors.
#include <gtest/gtest.h>

#include <cstring>

#include "hexutil.h"
#include "libcommon/tkip.h"

namespace
{

// Key and MIC are hex text, the message is plain text.
struct michael_vector {
    const char *key;
    const char *message;
    const char *mic;
};

// IEEE 802.11 Michael test vectors: each MIC is the next line's key.
const michael_vector michael_vectors[] = {
    {"0000000000000000", "", "82925c1ca1d130b8"},
    {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
    {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},
    {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
    {"90038fc6cf13c1db", "Mich", "d55e100510128986"},
    {"d55e100510128986", "Michael", "0a942b124ecaa546"},
};

// Feeds the message in pieces of `step` bytes and returns the MIC as hex. Step 0 becomes size + 1,
// which gives one call for the whole message and stays nonzero for an empty one, where no update
// call is made.
std::string michael(const std::vector<uint8_t> &key, const std::string &msg, size_t step)
{
    michael_ctx c;
    michael_init(&c, key.data());
    if (!step)
        step = msg.size() + 1;
    // The last piece may be shorter: "Mich" with step 3 goes in as 3 bytes and 1 byte.
    for (size_t off = 0; off < msg.size(); off += step)
        michael_update(&c, msg.data() + off, std::min(step, msg.size() - off));
    uint8_t mic[8];
    michael_final(&c, mic);
    // The context holds state derived from the key, so it is checked for being cleared once the
    // MIC is out.
    EXPECT_TRUE(all_zero(c)) << "final left the context readable";
    return hex(mic, 8);
}

TEST(Michael, Ieee80211Vectors)
{
    for (const auto &v : michael_vectors) {
        SCOPED_TRACE(v.message);
        auto key = unhex(v.key);
        EXPECT_EQ(michael(key, v.message, 0), v.mic);
        EXPECT_EQ(michael(key, v.message, 1), v.mic) << "fed one byte per call";
        // Michael works on 4-byte words, so pieces of 3 make the context carry partial words from
        // call to call.
        EXPECT_EQ(michael(key, v.message, 3), v.mic);
    }
}

// A frame-sized message, whole and one byte per call, pieces crossing words.
TEST(Michael, SplitEqualsWhole)
{
    std::string msg;
    // 1501 is 4 * 375 + 1, so the message ends in a partial word; steps of 7 run through all 256
    // byte values, zero included.
    for (int i = 0; i < 1501; i++)
        msg += char(i * 7);
    auto key = unhex("0123456789abcdef");
    std::string whole = michael(key, msg, 0);
    for (size_t step : {1, 2, 3, 5, 8, 255, 257})
        EXPECT_EQ(michael(key, msg, step), whole) << step;
}

struct tkip_vector {
    const char *tk, *ta;
    uint32_t iv32;
    uint16_t iv16;
    // Phase 1 takes the upper 32 bits of the counter but not iv16, so rows that differ only in
    // iv16 share these words.
    uint16_t ttak[5];
    const char *rc4key;
};

// IEEE 802.11 TKIP mixing function test vectors.
const tkip_vector tkip_vectors[] = {
    {"000102030405060708090a0b0c0d0e0f",
     "102233445566",
     0x00000000,
     0x0000,
     {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8},
     "00200033ea8d2f60ca6d1374234a660b"},
    {"000102030405060708090a0b0c0d0e0f",
     "102233445566",
     0x00000000,
     0x0001,
     {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8},
     "00200190ffdc314389a9d9d074fd20aa"},
    {"63893b250840b8ae0bd0fa7e61d2783e",
     "64f2eaeddc25",
     0x20dcfd43,
     0xffff,
     {0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1},
     "ff7fff93810fc6e58f5dd326251544ce"},
    {"63893b250840b8ae0bd0fa7e61d2783e",
     "64f2eaeddc25",
     0x20dcfd44,
     0x0000,
     {0x5a5d, 0x73a8, 0xa859, 0x2ec1, 0xdc8b},
     "002000498ca471fcfbfaa16e3610f005"},
    {"983a16ef4facb351aa9ecc271d7309e2",
     "509c4b1727d9",
     0xf0a410fc,
     0x058c,
     {0xf2df, 0xebb1, 0x88d3, 0x5923, 0xa07c},
     "05258cf4d85152f4d9af1a64f1d07021"},
    {"983a16ef4facb351aa9ecc271d7309e2",
     "509c4b1727d9",
     0xf0a410fc,
     0x058d,
     {0xf2df, 0xebb1, 0x88d3, 0x5923, 0xa07c},
     "05258d09f81543b76a596fc2c6738b30"},
};

TEST(Tkip, Ieee80211MixingVectors)
{
    for (const auto &v : tkip_vectors) {
        SCOPED_TRACE(testing::Message() << std::hex << v.iv32 << ":" << v.iv16);
        auto tk = unhex(v.tk), ta = unhex(v.ta);
        // The sixth word is a guard, as is key[16] below.
        uint16_t ttak[6] = {0, 0, 0, 0, 0, 0x5555};
        tkip_mix_phase1(ttak, ta.data(), tk.data(), v.iv32);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(ttak[i], v.ttak[i]) << "TTAK word " << i;
        EXPECT_EQ(ttak[5], 0x5555) << "phase 1 wrote past five words";

        uint8_t key[17];
        key[16] = 0xaa;
        // Uses the words just computed, not the expected ones, so a phase 1 error shows up here as
        // well.
        tkip_mix_phase2(key, ttak, tk.data(), v.iv16);
        EXPECT_EQ(hex(key, 16), nospace(v.rc4key));
        EXPECT_EQ(key[16], 0xaa);
    }
}

// The WEP-style seed keeps bit 5 set and the weak-key bit 7 clear.
TEST(Tkip, SeedBytes)
{
    const uint8_t tk[16] = {}, ta[6] = {};
    uint16_t ttak[5];
    tkip_mix_phase1(ttak, ta, tk, 0);
    uint8_t key[16];
    tkip_mix_phase2(key, ttak, tk, 0x5f12);
    EXPECT_EQ(key[0], 0x5f);
    // From the high byte of iv16, 0x5f, which has bit 5 clear: (0x5f | 0x20) & 0x7f = 0x7f.
    EXPECT_EQ(key[1], 0x7f);
    EXPECT_EQ(key[2], 0x12);
    tkip_mix_phase2(key, ttak, tk, 0xff00);
    EXPECT_EQ(key[0], 0xff);
    // 0xff already has bit 5 set, so this case shows bit 7 being cleared: 0xff & 0x7f = 0x7f.
    EXPECT_EQ(key[1], 0x7f);
    EXPECT_EQ(key[2], 0x00);
}

} // namespace
