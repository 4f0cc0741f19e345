/*
 * Checks the 32-bit key hashes and the function that picks one of them by key length. Murmur3,
 * FNV-1a and xxHash32 are held against tables of known results, and xxHash32 also against a Python
 * implementation on random keys. The golden-ratio hash is worked out by hand, and its fixed-length
 * copies must then agree with the general function, so the hand-worked cases vouch for them too.
 * The functions share one signature of key, length and seed, which lets a single helper run the
 * three tables.
 */
#include "libcommon/hash.h"

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

// The length is stored rather than measured because some keys contain NUL bytes: strlen would see
// "\0\0\0\0" as empty instead of 4 bytes long.
struct vector_case {
    const char *key;
    size_t len;
    uint32_t seed;
    uint32_t expect;
};

uint32_t hash_of(hash_fn fn, const vector_case &c)
{
    return fn(c.key, c.len, c.seed);
}

TEST(Hash, Murmur3ReferenceVectors)
{
    // Lengths 0 to 4 reach each tail size around Murmur3's 4-byte block, and 13 is three blocks
    // plus one byte. The length is mixed in at the end, so one zero byte with seed 0 gives the
    // same result as an empty key with seed 1.
    const vector_case cases[] = {
        {"", 0, 0, 0},
        {"", 0, 1, 0x514e28b7},
        {"", 0, 0xffffffff, 0x81f16f39},
        {"\0\0\0\0", 4, 0, 0x2362f9de},
        {"\xff\xff\xff\xff", 4, 0, 0x76293b50},
        {"!Ce\x87", 4, 0, 0xf55b516b},
        {"!Ce\x87", 4, 0x5082edee, 0x2362f9de},
        {"!Ce", 3, 0, 0x7e4a8634},
        {"!C", 2, 0, 0xa0f7b07a},
        {"!", 1, 0, 0x72661cf4},
        {"\0\0\0", 3, 0, 0x85f0b427},
        {"\0\0", 2, 0, 0x30f4c306},
        {"\0", 1, 0, 0x514e28b7},
        {"aaaa", 4, 0x9747b28c, 0x5a97808a},
        {"aaa", 3, 0x9747b28c, 0x283e0130},
        {"aa", 2, 0x9747b28c, 0x5d211726},
        {"a", 1, 0x9747b28c, 0x7fa09ea6},
        {"abcd", 4, 0x9747b28c, 0xf0478627},
        {"abc", 3, 0x9747b28c, 0xc84a62dd},
        {"ab", 2, 0x9747b28c, 0x74875592},
        {"Hello, world!", 13, 0x9747b28c, 0x24884cba},
        {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c, 0x2fa826cd},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hash_of(hash_murmur3, c), c.expect) << '"' << c.key << "\" seed " << c.seed;
}

TEST(Hash, Fnv1aReferenceVectors)
{
    // Seed 0 is plain FNV-1a; a seed only changes the offset basis.
    const vector_case cases[] = {
        {"", 0, 0, 0x811c9dc5},
        {"a", 1, 0, 0xe40c292c},
        {"foobar", 6, 0, 0xbf9cf968},
        {"", 0, 0x811c9dc5, 0},
        {"a", 1, 0x811c9dc5, 0x61 * 0x01000193u},
    };
    // A seed equal to the offset basis cancels it to 0. The empty key then hashes to 0, and "a" to
    // its byte 0x61 times the FNV prime.
    for (const auto &c : cases)
        EXPECT_EQ(hash_of(hash_fnv1a, c), c.expect) << '"' << c.key << "\" seed " << c.seed;
}

TEST(Hash, Xxh32ReferenceVectors)
{
    // The 39-byte key is the one long enough for the stripe loop: two 16-byte stripes, then one
    // 4-byte word and three single bytes.
    const vector_case cases[] = {
        {"", 0, 0, 0x02cc5d05},
        {"a", 1, 0, 0x550d7456},
        {"abc", 3, 0, 0x32d153ff},
        {"Nobody inspects the spammish repetition", 39, 0, 0xe2293b2f},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hash_of(hash_xxh32, c), c.expect) << '"' << c.key << "\" seed " << c.seed;
}

std::string hex(const std::vector<uint8_t> &v)
{
    std::string s;
    char b[3];
    // Two digits and the terminating NUL fill b exactly. The leading zero is kept, so 5 becomes
    // "05" and the text splits back into whole bytes.
    for (uint8_t c : v) {
        snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

// Random keys across all the code paths (tails, 16-byte stripes) against the
// xxhash Python module, when the system has it.
TEST(Hash, Xxh32AgreesWithPythonXxhash)
{
    REQUIRE_PYTHON("xxhash");
    // A fixed generator seed gives the same keys on each run, so a failing length can be
    // reproduced.
    std::mt19937 rng(7);
    std::string input;
    std::vector<uint32_t> ours;
    for (size_t len = 0; len < 100; len++) {
        std::vector<uint8_t> key(len);
        for (auto &b : key)
            b = uint8_t(rng());
        uint32_t seed = len % 3 == 0 ? 0 : uint32_t(rng());
        input += std::to_string(seed) + " " + hex(key) + "\n";
        ours.push_back(hash_xxh32(key.data(), len, seed));
    }
    // Each input line holds a decimal seed and the key in hex. The line for length 0 has no second
    // word, so the script appends an empty string to stand for the key; on other lines the slice
    // drops it.
    auto r = testsupport::run(
        {"/usr/bin/python3", "-c",
         "import sys, xxhash\n"
         "for line in sys.stdin:\n"
         "    seed, key = (line.split() + [''])[:2]\n"
         "    print(xxhash.xxh32(bytes.fromhex(key), seed=int(seed)).intdigest())\n"},
        input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    for (size_t i = 0; i < ours.size(); i++) {
        uint32_t theirs = 0;
        // A missing or malformed number ends the test here, as the results after it could no
        // longer be matched to their lengths.
        ASSERT_TRUE(out >> theirs) << "line " << i;
        EXPECT_EQ(ours[i], theirs) << "length " << i;
    }
}

TEST(Hash, GoldenRatioByHand)
{
    // 1 * 0x9e3779b9 has no high half; 0xffffffff * 0x9e3779b9 has both.
    uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(hash_golden(one, 4, 0), 0x9e3779b9u);
    EXPECT_EQ(hash_golden(one, 1, 5), 0x9e3779b9u + 5);
    uint8_t ff[4] = {0xff, 0xff, 0xff, 0xff};
    // The product is 0x9e3779b861c88647; its halves 0x9e3779b8 and 0x61c88647 add up to
    // 0xffffffff.
    uint64_t p = 0xffffffffull * 0x9e3779b9ull;
    EXPECT_EQ(hash_golden(ff, 4, 0), uint32_t(p) + uint32_t(p >> 32));
    // A 5-byte key is one word plus a one-byte tail.
    uint8_t five[5] = {1, 0, 0, 0, 1};
    // The word and the tail byte both have the value 1 and add the constant once each; the sum
    // wraps to 0x3c6ef372.
    EXPECT_EQ(hash_golden(five, 5, 0), 2 * 0x9e3779b9u);
    EXPECT_EQ(hash_golden(five, 0, 42), 42u);
}

TEST(Hash, FixedLengthGoldenCopiesEqualGeneral)
{
    const struct {
        size_t len;
        hash_fn fn;
    } copies[] = {{2, hash_golden2},   {4, hash_golden4},   {6, hash_golden6},  {8, hash_golden8},
                  {10, hash_golden10}, {12, hash_golden12}, {16, hash_golden16}};
    std::mt19937 rng(1);
    for (const auto &c : copies) {
        for (int i = 0; i < 200; i++) {
            // Offset by one byte so unaligned reads are covered.
            uint8_t buf[17];
            // The longest copy reads 16 bytes from buf + 1, which ends exactly at the 17th byte.
            for (auto &b : buf)
                b = uint8_t(rng());
            uint32_t seed = uint32_t(rng());
            ASSERT_EQ(c.fn(buf + 1, c.len, seed), hash_golden(buf + 1, c.len, seed))
                << "length " << c.len;
        }
    }
}

TEST(Hash, ChoiceByKeyLength)
{
    // 31 and 32 pin the switch to xxHash32, while 1, 3 and 17 are lengths without a copy of their
    // own and must get the general function.
    const struct {
        size_t len;
        hash_fn fn;
    } rows[] = {{0, hash_golden},    {1, hash_golden},    {2, hash_golden2}, {3, hash_golden},
                {4, hash_golden4},   {6, hash_golden6},   {8, hash_golden8}, {10, hash_golden10},
                {12, hash_golden12}, {16, hash_golden16}, {17, hash_golden}, {31, hash_golden},
                {32, hash_xxh32},    {63, hash_xxh32},    {64, hash_xxh32},  {4096, hash_xxh32}};
    for (const auto &r : rows)
        EXPECT_EQ(hash_for_length(r.len), r.fn) << "length " << r.len;
}

} // namespace
