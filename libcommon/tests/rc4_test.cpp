// RC4 against RFC 6229 (the keystream at its offsets, offset 256 being the
// discard TKIP's key data uses), and RC4 fused with CRC-32.
#include <gtest/gtest.h>

#include <cstring>

#include "hexutil.h"
#include "libcommon/common.h"
#include "libcommon/rc4.h"

namespace
{

struct keystream_vector {
    const char *key;
    size_t offset;
    const char *stream; // 16 bytes at offset
};

// RFC 6229 section 2: a selection of offsets of four of its keys.
const keystream_vector rc4_vectors[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 496, "42b7d0cdd918a8a33dd51781c81f4041"},
    {"0102030405", 512, "6459844432a7da923cfb3eb4980661f6"},
    {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
    {"0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
    {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    {"0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
     "eaa6bd25880bf93d3f5d1e4ca2611d91"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 256,
     "02e1e7056b0f623900496422943e97b6"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4080,
     "a13a7c79c7e119b5ab0296ab28c300b9"},
    {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
    {"833222772a", 256, "f0daf5bab3d596839857846f73fbfe5a"},
    {"833222772a", 4096, "bf42c3018c2f7c66bfde524975768115"},
};

TEST(Rc4, Rfc6229)
{
    for (const auto &v : rc4_vectors) {
        SCOPED_TRACE(testing::Message() << v.key << " @" << v.offset);
        auto key = unhex(v.key);
        uint8_t buf[16];

        // The discard of rc4_init reaches the offset.
        rc4 st;
        rc4_init(&st, key.data(), key.size(), v.offset);
        memset(buf, 0, sizeof(buf));
        rc4_crypt(&st, buf, sizeof(buf));
        EXPECT_EQ(hex(buf, 16), v.stream);

        // So does running the generator over the bytes before it, in odd pieces.
        rc4_init(&st, key.data(), key.size(), 0);
        std::vector<uint8_t> all(v.offset + 16);
        for (size_t off = 0; off < all.size(); off += 7)
            rc4_crypt(&st, all.data() + off, std::min<size_t>(7, all.size() - off));
        EXPECT_EQ(hex(all.data() + v.offset, 16), v.stream);
    }
}

// An empty key reads nothing and equals a key of one zero byte.
TEST(Rc4, EmptyKey)
{
    const uint8_t zero = 0;
    rc4 a, b;
    rc4_init(&a, nullptr, 0, 0);
    rc4_init(&b, &zero, 1, 0);
    uint8_t x[32] = {}, y[32] = {};
    rc4_crypt(&a, x, sizeof(x));
    rc4_crypt(&b, y, sizeof(y));
    EXPECT_EQ(hex(x, 32), hex(y, 32));
}

// The CRC is of the plaintext whichever way the data goes: the check value of
// CRC-32 comes out of encryption and of decryption alike.
TEST(Rc4, Crc32Fused)
{
    const char check[] = "123456789";
    const uint8_t key[] = {1, 2, 3, 4, 5};
    uint8_t buf[9];
    memcpy(buf, check, 9);
    rc4 enc, dec;
    rc4_init(&enc, key, sizeof(key), 256);
    EXPECT_EQ(rc4_encrypt_crc32(&enc, 0, buf, 9), 0xcbf43926u);
    EXPECT_NE(memcmp(buf, check, 9), 0);
    rc4_init(&dec, key, sizeof(key), 256);
    EXPECT_EQ(rc4_decrypt_crc32(&dec, 0, buf, 9), 0xcbf43926u);
    EXPECT_EQ(memcmp(buf, check, 9), 0);
    EXPECT_EQ(rc4_decrypt_crc32(&dec, 0x12345678, buf, 0), 0x12345678u);
}

// Chained calls equal one call, both ways, for the CRC and the stream.
TEST(Rc4, Crc32Chains)
{
    std::vector<uint8_t> msg(300);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = uint8_t(i * 31 + 7);
    const uint8_t key[16] = {0x42, 0x43};

    rc4 a;
    rc4_init(&a, key, sizeof(key), 0);
    auto whole = msg;
    uint32_t crc_whole = rc4_encrypt_crc32(&a, 0, whole.data(), whole.size());

    rc4 b;
    rc4_init(&b, key, sizeof(key), 0);
    auto pieces = msg;
    uint32_t crc = 0;
    const size_t cuts[] = {0, 1, 17, 17, 100, 299, 300};
    for (size_t k = 0; k + 1 < ARRAY_SIZE(cuts); k++)
        crc = rc4_encrypt_crc32(&b, crc, pieces.data() + cuts[k], cuts[k + 1] - cuts[k]);
    EXPECT_EQ(crc, crc_whole);
    EXPECT_EQ(hex(pieces), hex(whole));

    rc4 c;
    rc4_init(&c, key, sizeof(key), 0);
    crc = rc4_decrypt_crc32(&c, 0, pieces.data(), 150);
    crc = rc4_decrypt_crc32(&c, crc, pieces.data() + 150, 150);
    EXPECT_EQ(crc, crc_whole);
    EXPECT_EQ(hex(pieces), hex(msg));
}

} // namespace
