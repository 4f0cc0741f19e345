// EAPOL-Key MIC of each Key Descriptor Version, key-data encryption (RC4 and
// AES key wrap with its padding) and the FT MIC, against Python's hmac and
// python3-cryptography.
#include "lib80211/dot11_eapol_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dot11_crypto_testutil.h"
#include "lib80211/dot11_keygen.h"

using namespace dot11test;

namespace
{

// Frames built from fixed random seeds go through the library's MIC and encryption calls, and the
// inputs or results are written as text lines for the Python program held here. It prints one hex
// line per case and the tests compare by index, so input lines and expected values must be
// appended in the same order. Builder, oracle and tests share fixed offsets: Key Information at 5,
// IV at 49, MIC at 81, Key Data Length at 97, key data at 99. Tests of refused input need no
// oracle.
const char oracle[] = R"(
import sys, hmac, hashlib, warnings
warnings.simplefilter('ignore')
from cryptography.hazmat.primitives import cmac, keywrap
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
for line in open(sys.argv[1]):
    f = line.split()
    b = [bytes.fromhex(x) if x != '-' else b'' for x in f[1:]]
    op = f[0]
    if op == 'mic':  # kck frame: bytes 0-80, zeros, length and key data
        kck, fr = b
        kdl = fr[97] << 8 | fr[98]
        msg = fr[:81] + bytes(16) + fr[97:99 + kdl]
        v = fr[6] & 7
        if v == 1:
            out = hmac.new(kck, msg, hashlib.md5).digest()
        elif v == 2:
            out = hmac.new(kck, msg, hashlib.sha1).digest()[:16]
        else:
            c = cmac.CMAC(algorithms.AES(kck)); c.update(msg); out = c.finalize()
    elif op == 'rc4':  # key data
        out = Cipher(algorithms.ARC4(b[0]), mode=None).encryptor().update(bytes(256) + b[1])[256:]
    elif op == 'unwrap':
        out = keywrap.aes_key_unwrap(b[0], b[1])
    elif op == 'cmac':
        c = cmac.CMAC(algorithms.AES(b[0])); c.update(b[1]); out = c.finalize()
    print(out.hex())
)";

// An EAPOL-Key frame with `kdl` bytes of key data and `extra` bytes behind it.
bytes eapol_key(rng &r, unsigned version, size_t kdl, size_t extra = 0)
{
    // Random filling leaves junk in the MIC, IV and nonce fields, so code that expects them zeroed
    // fails.
    bytes f = r(99 + kdl + extra);
    f[0] = 2;
    f[1] = 3;
    // The 802.1X length leaves out its own 4-byte header and the `extra` bytes: 24 bytes of key
    // data give 95 + 24 = 119.
    f[2] = uint8_t((95 + kdl) >> 8);
    f[3] = uint8_t(95 + kdl);
    f[5] = 0x01;
    f[6] = uint8_t(0xc8 | version);
    f[97] = uint8_t(kdl >> 8);
    f[98] = uint8_t(kdl);
    return f;
}

TEST(EapolKey, MicOfEachVersionAgrees)
{
    REQUIRE_PYTHON("cryptography");
    rng r(0xea01u);
    std::string input;
    std::vector<std::string> ours;
    for (int i = 0; i < 60; i++) {
        unsigned version = 1 + unsigned(i % 3);
        bytes kck = r(16);
        // Up to 19 bytes may follow the key data. The oracle cuts its message at 99 + Key Data
        // Length, so a MIC that took in the trailing bytes would differ.
        bytes f = eapol_key(r, version, r.below(200), r.below(20));
        uint8_t mic[16];
        ASSERT_EQ(dot11_eapol_key_mic(kck.data(), f.data(), f.size(), mic), 0);
        // Signing in place gives the same MIC, whatever the field held.
        bytes g = f;
        ASSERT_EQ(dot11_eapol_key_mic(kck.data(), g.data(), g.size(), g.data() + 81), 0);
        EXPECT_EQ(hex(g.data() + 81, 16), hex(mic, 16));
        ours.push_back(hex(mic, 16));
        input += "mic " + hex(kck) + " " + hex(f) + "\n";
    }
    auto got = ask_python(oracle, input);
    // A failing program prints fewer lines; stopping here keeps the loop from indexing past `got`.
    ASSERT_EQ(got.size(), ours.size());
    for (size_t i = 0; i < ours.size(); i++)
        EXPECT_EQ(ours[i], got[i]) << "case " << i << ", version " << 1 + i % 3;
}

TEST(EapolKey, MicRefusesOtherVersionsAndShortFrames)
{
    rng r(0xea02u);
    bytes kck = r(16);
    uint8_t mic[16];
    for (unsigned version : {0u, 4u, 7u}) {
        bytes f = eapol_key(r, version, 24);
        memset(mic, 0x5a, sizeof(mic));
        EXPECT_EQ(dot11_eapol_key_mic(kck.data(), f.data(), f.size(), mic), -1) << version;
    }
    bytes f = eapol_key(r, 2, 24);
    EXPECT_EQ(dot11_eapol_key_mic(kck.data(), f.data(), f.size() - 1, mic), -1)
        << "Key Data Length reaches past the frame";
    // 98 bytes end before the low byte of Key Data Length at offset 98.
    EXPECT_EQ(dot11_eapol_key_mic(kck.data(), f.data(), 98, mic), -1);
    // With the low byte 24 this claims 0xff18 = 65304 bytes of key data.
    f[97] = 0xff;
    EXPECT_EQ(dot11_eapol_key_mic(kck.data(), f.data(), f.size(), mic), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(EapolKey, Version1KeyDataIsRc4OfIvAndKek)
{
    REQUIRE_PYTHON("cryptography");
    rng r(0xea03u);
    bytes kek = r(16);
    // The counter is a big-endian number. Starting at 0xfe makes the third IV carry from byte 31
    // into byte 30.
    uint8_t counter[32];
    memset(counter, 0, 32);
    counter[31] = 0xfe;
    counter[0] = 0x77; // beyond the IV's 16 bytes
    std::string input;
    std::vector<bytes> plain, cipher, ivs;
    for (int i = 0; i < 3; i++) {
        bytes f = eapol_key(r, 1, 40 + size_t(i));
        // Encryption works in place, so the plain text must be copied out first.
        plain.emplace_back(f.begin() + 99, f.end());
        ASSERT_EQ(dot11_eapol_key_encrypt(kek.data(), counter, f.data(), f.size()), 0);
        EXPECT_EQ(f[97] << 8 | f[98], 40 + i) << "RC4 does not change the length";
        cipher.emplace_back(f.begin() + 99, f.end());
        ivs.emplace_back(f.begin() + 49, f.begin() + 65);
        // The RC4 key is the frame's IV followed by the KEK. The oracle runs 256 zero bytes
        // through the cipher first, which throws away the start of the key stream.
        input += "rc4 " + hex(cat({ivs.back(), kek})) + " " + hex(plain.back()) + "\n";
    }
    // The first IV is the counter's last 16 bytes before any increment; the 0x77 must not show.
    EXPECT_EQ(hex(ivs[0]), "000000000000000000000000000000fe");
    EXPECT_EQ(hex(ivs[1]), "000000000000000000000000000000ff");
    EXPECT_EQ(hex(ivs[2]), "00000000000000000000000000000100") << "consecutive IVs differ by one";
    auto got = ask_python(oracle, input);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(hex(cipher[i]), got[i]);
}

TEST(EapolKey, KeyWrapPadsToWholeBlocks)
{
    REQUIRE_PYTHON("cryptography");
    rng r(0xea04u);
    // Key data is padded to a multiple of 8 and to at least 16 bytes: 41 becomes 48, 0 becomes 16,
    // and 24 stays.
    struct {
        size_t kdl, padded;
    } cases[] = {{24, 24}, {44, 48}, {8, 16}, {0, 16}, {41, 48}, {48, 48}};
    std::string input;
    std::vector<bytes> expect;
    for (unsigned version : {2u, 3u}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "version " << version << ", " << c.kdl);
            bytes kek = r(16);
            uint8_t counter[32] = {};
            bytes f = eapol_key(r, version, c.kdl);
            bytes data(f.begin() + 99, f.end());
            // Short key data grows by up to 24 bytes, 16 bytes or more by up to 15.
            size_t size = f.size() + (c.kdl < 16 ? 24 : DOT11_EAPOL_KEY_WRAP_ROOM);
            f.resize(size);
            // `size` is the room in the buffer, not the frame's length; the key data's length is
            // taken from bytes 97 and 98 and rewritten there.
            ASSERT_EQ(dot11_eapol_key_encrypt(kek.data(), counter, f.data(), size), 0);
            size_t kdl = size_t(f[97]) << 8 | f[98];
            // The wrap adds 8 bytes: 44 is padded to 48 and ends up as 56.
            EXPECT_EQ(kdl, c.padded + 8);
            EXPECT_TRUE(all_zero(counter)) << "key wrap draws no IV";
            // Padding is one 0xdd and then zeros, so 41 bytes get 0xdd and six zeros. Key data
            // that already fits gets no 0xdd either.
            if (c.padded > c.kdl) {
                data.push_back(0xdd);
                data.resize(c.padded, 0);
            }
            expect.push_back(data);
            // The unwrap checks the wrap's integrity value and raises an error on a mismatch,
            // which ask_python sees as a non-zero exit status.
            input += "unwrap " + hex(kek) + " " + hex(f.data() + 99, kdl) + "\n";
        }
    }
    auto got = ask_python(oracle, input);
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < expect.size(); i++)
        EXPECT_EQ(hex(expect[i]), got[i]) << "case " << i;
}

TEST(EapolKey, EncryptRefusesOtherVersionsAndMissingRoom)
{
    rng r(0xea05u);
    bytes kek = r(16);
    uint8_t counter[32] = {};
    for (unsigned version : {0u, 4u}) {
        // 16 spare bytes are more than the 8 that this key data would grow by, so lack of room
        // can't be the reason for the refusal.
        bytes f = eapol_key(r, version, 24, 16);
        bytes before = f;
        EXPECT_EQ(dot11_eapol_key_encrypt(kek.data(), counter, f.data(), f.size()), -1);
        EXPECT_EQ(f, before);
    }
    bytes f = eapol_key(r, 2, 44, 11); // 44 wraps to 56: one byte short
    bytes before = f;
    EXPECT_EQ(dot11_eapol_key_encrypt(kek.data(), counter, f.data(), f.size()), -1);
    EXPECT_EQ(f, before) << "nothing changes when the result would not fit";
    f.push_back(0);
    EXPECT_EQ(dot11_eapol_key_encrypt(kek.data(), counter, f.data(), f.size()), 0);
    // RC4 needs no spare room, but the declared 30 bytes must lie inside the size passed.
    bytes g = eapol_key(r, 1, 30);
    EXPECT_EQ(dot11_eapol_key_encrypt(kek.data(), counter, g.data(), g.size() - 1), -1);
}

// The FT element: ID 55, length, MIC Control (reserved, element count), MIC,
// ANonce, SNonce, then subelements.
bytes ft_element(rng &r, uint8_t count)
{
    // The body comes to 2 + 16 + 64 + 2 + 6 = 90 bytes, which becomes the length byte.
    bytes body = cat({{0, count}, r(16), r(64), {3, 6}, r(6)});
    return cat({{55, uint8_t(body.size())}, body});
}

TEST(EapolKey, FtMicIsCmacOverTheElements)
{
    REQUIRE_PYTHON("cryptography");
    rng r(0xea06u);
    bytes kck = r(16), ap = r(6), sta = r(6);
    bytes rsn = cat({{48, 20}, r(20)}), mde = {54, 3, 0x34, 0x12, 0x01};
    bytes fte = ft_element(r, 3);
    // Elements are passed as bare pointers, so the length byte of each one is what bounds it.
    const uint8_t *ies[] = {rsn.data(), mde.data()};
    uint8_t mic[16];
    ASSERT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), fte.data(), ies, 2, 5, mic), 0);
    bytes zeroed = fte;
    std::fill(zeroed.begin() + 4, zeroed.begin() + 20, 0);
    // The station address comes before the AP address here, the reverse of the argument order; the
    // 5 is the sequence number as one byte.
    bytes msg = cat({sta, ap, {5}, rsn, mde, zeroed});
    auto got = ask_python(oracle, "cmac " + hex(kck) + " " + hex(msg) + "\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(mic, 16), got[0]);

    // Signing into the element's own MIC field gives the same MIC.
    ASSERT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), fte.data(), ies, 2, 5,
                           fte.data() + 4),
              0);
    EXPECT_EQ(hex(fte.data() + 4, 16), hex(mic, 16));
    // `fte` still holds the MIC for sequence number 5, the value that this one must differ from.
    ASSERT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), fte.data(), ies, 2, 6, mic), 0);
    EXPECT_NE(hex(fte.data() + 4, 16), hex(mic, 16)) << "the sequence number is covered";
}

TEST(EapolKey, FtMicRefusesAWrongCountOrAShortElement)
{
    rng r(0xea07u);
    bytes kck = r(16), ap = r(6), sta = r(6), rsn = cat({{48, 2}, r(2)});
    const uint8_t *ies[] = {rsn.data(), rsn.data()};
    uint8_t mic[16];
    // The count includes the FT element: two elements and the FT element are 3.
    for (uint8_t count : {0, 1, 2, 4, 255}) {
        bytes fte = ft_element(r, count);
        EXPECT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), fte.data(), ies, 2, 5, mic), -1)
            << "count " << int(count) << " with two elements";
    }
    // The right count succeeds with the same addresses and elements, so those did not cause the
    // refusals above.
    bytes fte = ft_element(r, 3);
    EXPECT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), fte.data(), ies, 2, 5, mic), 0);
    // Length 17 is one short of the 2 + 16 bytes of MIC Control and MIC. The count of 1 is right
    // when there are no other elements, so it can't be the reason.
    bytes short_fte = {55, 17, 0, 1};
    short_fte.resize(19);
    EXPECT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), short_fte.data(), ies, 0, 5, mic),
              -1);
    bytes bare = {55, 18, 0, 1};
    bare.resize(20);
    EXPECT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), bare.data(), ies, 0, 5, mic), 0)
        << "MIC Control and MIC are all an element needs";
}

} // namespace
