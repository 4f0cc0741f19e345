// CCM, CMAC and key wrap agree with an independent implementation (Debian's
// python3-cryptography) on random cases; CCM is fed in random pieces both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "hexutil.h"
#include "libcommon/aes.h"
#include "testsupport/testsupport.h"

namespace
{

// One case a line in, one result a line out.
const char oracle[] = R"(
import sys
from cryptography.hazmat.primitives import cmac, keywrap
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
for line in open(sys.argv[1]):
    f = line.split()
    b = [bytes.fromhex(x) if x != '-' else b'' for x in f[1:]]
    if f[0] == 'ccm':
        key, nonce, aad, data, mic = b
        out = AESCCM(key, tag_length=len(mic)).encrypt(nonce, data, aad)
    elif f[0] == 'cmac':
        c = cmac.CMAC(algorithms.AES(b[0]))
        c.update(b[1])
        out = c.finalize()
    elif f[0] == 'wrap':
        out = keywrap.aes_key_wrap(b[0], b[1])
    print(out.hex())
)";

const char python[] = "/usr/bin/python3";

// Each draw comes from one seeded generator, so the seed and the order of the calls together
// decide the cases. Adding or moving a draw changes all the data after it.
struct random_bytes {
    std::mt19937 rng;
    // n must be at least 1, since n - 1 would wrap for 0.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    std::vector<uint8_t> operator()(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }
    // Cut points in [0, n], sorted, possibly repeated (empty pieces).
    std::vector<size_t> cuts(size_t n)
    {
        std::vector<size_t> c;
        // Draws zero to four cuts; both 0 and n can come up, which gives empty pieces at either
        // end.
        for (size_t k = below(5); k; k--)
            c.push_back(below(n + 1));
        std::sort(c.begin(), c.end());
        // The full length goes in after the sort, so the last piece always reaches the end of the
        // input, even when no other cut was drawn.
        c.push_back(n);
        return c;
    }
};

// An empty value is written as "-", because the oracle splits lines on whitespace and would lose
// an empty field, shifting those behind it.
std::string field(const std::vector<uint8_t> &v)
{
    return v.empty() ? "-" : hex(v);
}

// Returns the answers in the order of the cases. Failures are recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value; the callers then stop on a wrong number of
// lines.
std::vector<std::string> ask_oracle(const std::string &input)
{
    // The cases go through a file: they are megabytes, more than a pipe holds
    // while the oracle's answers wait to be read.
    testsupport::TempDir tmp;
    std::string path = tmp.file("cases");
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_TRUE(f && fwrite(input.data(), 1, input.size(), f) == input.size());
    // Closing flushes the buffered cases, so it must come before the oracle opens the file.
    if (f)
        fclose(f);
    auto r = testsupport::run({python, "-c", oracle, path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

struct ccm_case {
    std::vector<uint8_t> key, nonce, aad, data;
    size_t mic_len;
};

TEST(AesOracle, CcmStreamingAgrees)
{
    const unsigned seed = 0x5eed0ccu;
    random_bytes rnd{std::mt19937(seed)};
    SCOPED_TRACE(seed);
    std::vector<ccm_case> cases;
    std::string input;
    for (int i = 0; i < 300; i++) {
        ccm_case c;
        c.key = rnd(16);
        // Gives 7 to 13 bytes, the nonce lengths CCM allows.
        c.nonce = rnd(7 + rnd.below(7));
        // Mostly frame-sized associated data, now and then near the two-byte limit.
        size_t aad_len = rnd.below(8) == 0 ? AES_CCM_MAX_AAD - 1 - rnd.below(40) : rnd.below(70);
        c.aad = rnd(aad_len);
        c.data = rnd(rnd.below(4) == 0 ? rnd.below(40) : rnd.below(1600));
        // Gives the even tag lengths from 4 to 16.
        c.mic_len = 4 + 2 * rnd.below(7);
        // The tag field is only zeros: the oracle reads nothing but its length, two hex digits for
        // each byte.
        input += "ccm " + field(c.key) + " " + field(c.nonce) + " " + field(c.aad) + " " +
                 field(c.data) + " " + std::string(2 * c.mic_len, '0') + "\n";
        cases.push_back(std::move(c));
    }
    auto want = ask_oracle(input);
    // Guards the want[i] accesses below, and catches an oracle that stopped half way.
    ASSERT_EQ(want.size(), cases.size());

    for (size_t i = 0; i < cases.size(); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(testing::Message()
                     << "case " << i << " nonce " << c.nonce.size() << " aad " << c.aad.size()
                     << " len " << c.data.size() << " mic " << c.mic_len);
        aes_key key;
        aes_set_key(&key, c.key.data());

        // Sealing works in place, so it runs on a copy and c.data stays as the reference for the
        // decrypted text.
        auto d = c.data;
        std::vector<uint8_t> mic(c.mic_len);
        aes_ccm_ctx ctx;
        ASSERT_EQ(aes_ops_table.ccm_encrypt_start(&key, &ctx, c.nonce.data(), c.nonce.size(),
                                                  c.aad.data(), c.aad.size(), c.mic_len, d.size()),
                  0);
        size_t off = 0;
        // Cuts are end offsets, so cut - off is the length of the piece; two equal cuts feed an
        // empty one.
        for (size_t cut : rnd.cuts(d.size())) {
            aes_ops_table.ccm_encrypt_update(&key, &ctx, d.data() + off, cut - off);
            off = cut;
        }
        aes_ops_table.ccm_encrypt_finish(&key, &ctx, mic.data(), c.mic_len);
        // The oracle returns the ciphertext with the tag behind it, hence the same joining here.
        ASSERT_EQ(hex(d) + hex(mic), want[i]);

        // And back, cut elsewhere.
        ASSERT_EQ(aes_ops_table.ccm_decrypt_start(&key, &ctx, c.nonce.data(), c.nonce.size(),
                                                  c.aad.data(), c.aad.size(), c.mic_len, d.size()),
                  0);
        off = 0;
        for (size_t cut : rnd.cuts(d.size())) {
            aes_ops_table.ccm_decrypt_update(&key, &ctx, d.data() + off, cut - off);
            off = cut;
        }
        // d held the ciphertext when decryption started and mic is the tag just made, so a result
        // of 0 means both directions agree on the tag.
        ASSERT_EQ(aes_ops_table.ccm_decrypt_finish(&key, &ctx, mic.data(), c.mic_len), 0);
        ASSERT_EQ(hex(d), hex(c.data));
    }
}

TEST(AesOracle, CmacAgrees)
{
    const unsigned seed = 0x5eedc3acu;
    random_bytes rnd{std::mt19937(seed)};
    SCOPED_TRACE(seed);
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> cases;
    std::string input;
    for (int i = 0; i < 300; i++) {
        auto key = rnd(16);
        // One case in four is a whole number of blocks, 0 to 80 bytes, because CMAC treats a
        // complete last block differently from a padded one. The others have 0 to 299 bytes.
        auto msg = rnd(rnd.below(4) == 0 ? 16 * rnd.below(6) : rnd.below(300));
        input += "cmac " + field(key) + " " + field(msg) + "\n";
        cases.emplace_back(key, msg);
    }
    auto want = ask_oracle(input);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const auto &[k, msg] = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " len " << msg.size());
        aes_key key;
        aes_set_key(&key, k.data());
        aes_cmac_ctx c;
        aes_cmac_init(&c);
        size_t off = 0;
        for (size_t cut : rnd.cuts(msg.size())) {
            aes_cmac_update(&key, &c, msg.data() + off, cut - off);
            off = cut;
        }
        uint8_t mac[16];
        aes_cmac_final(&key, &c, mac);
        ASSERT_EQ(hex(mac, 16), want[i]);
    }
}

TEST(AesOracle, KeyWrapAgrees)
{
    const unsigned seed = 0x5eed3394u;
    random_bytes rnd{std::mt19937(seed)};
    SCOPED_TRACE(seed);
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> cases;
    std::string input;
    for (int i = 0; i < 100; i++) {
        auto kek = rnd(16);
        // Key data is 2 to 10 blocks of 8 bytes, so 16 to 80 bytes.
        auto data = rnd(8 * (2 + rnd.below(9)));
        input += "wrap " + field(kek) + " " + field(data) + "\n";
        cases.emplace_back(kek, data);
    }
    auto want = ask_oracle(input);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        auto buf = cases[i].second;
        // The block count is taken before the buffer grows: wrapping adds 8 bytes, and n counts
        // the key data alone. For 16 bytes n is 2 and the result has 24.
        size_t n = buf.size() / 8;
        buf.resize(buf.size() + 8);
        aes_key_wrap(buf.data(), n, cases[i].first.data());
        ASSERT_EQ(hex(buf), want[i]) << "case " << i << " n " << n;
    }
}

} // namespace
