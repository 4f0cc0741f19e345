// HMAC-MD5, HMAC-SHA1, HMAC-SHA256 and PBKDF2-HMAC-SHA1 against published vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hexutil.h"
#include "libcommon/hmac.h"

namespace
{

// The key is a byte vector and the data a string with its own length, so neither depends on a
// terminating NUL. mac is lower-case hex, as hex() produces it.
struct mac_vector {
    std::vector<uint8_t> key;
    std::string data;
    const char *mac; // may be a prefix of the MAC (truncated cases)
};

std::vector<uint8_t> bytes(size_t n, uint8_t v)
{
    return std::vector<uint8_t>(n, v);
}

// Leaves out the terminating NUL, which would otherwise become part of the key and change the MAC.
std::vector<uint8_t> text(const char *s)
{
    return std::vector<uint8_t>(s, s + strlen(s));
}

// Bytes 1, 2, 3 and so on up to n, so counting(25) ends in 0x19.
std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> v;
    for (size_t i = 1; i <= n; i++)
        v.push_back(uint8_t(i));
    return v;
}

// RFC 2202 section 2.
const mac_vector hmac_md5_vectors[] = {
    {bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {text("Jefe"), "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {bytes(16, 0xaa), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
    {counting(25), std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
    {bytes(16, 0x0c), "Test With Truncation", "56461ef2342edc00f9bab995"},
    {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "6f630fad67cda0ee1fb1f562db3aa53e"},
};

// RFC 2202 section 3.
const mac_vector hmac_sha1_vectors[] = {
    {bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {text("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {bytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {counting(25), std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1"},
    {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

// RFC 4231 section 4 (test case 5, the truncated one, is covered above).
const mac_vector hmac_sha256_vectors[] = {
    {bytes(20, 0x0b), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {text("Jefe"), "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {bytes(20, 0xaa), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {counting(25), std::string(50, '\xcd'),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {bytes(131, 0xaa),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

// Binds the init, update and final functions of one algorithm to its context type and its MAC size
// N, so that the same checks serve MD5, SHA-1 and SHA-256.
template <typename Ctx, size_t N> struct hmac {
    void (*init)(Ctx *, const void *, size_t);
    void (*update)(Ctx *, const void *, size_t);
    void (*final)(Ctx *, uint8_t *);

    // The data fed in pieces of `step` bytes (0: one call).
    std::string mac(const std::vector<uint8_t> &key, const std::string &data, size_t step = 0) const
    {
        Ctx c;
        uint8_t m[N];
        init(&c, key.data(), key.size());
        // One more than the size makes the loop run once, with std::min trimming the piece to the
        // real length. Empty data gets no update call at all, so init is followed directly by
        // final.
        if (!step)
            step = data.size() + 1;
        // With step 7, 16 bytes go in as 7, 7 and 2.
        for (size_t off = 0; off < data.size(); off += step)
            update(&c, data.data() + off, std::min(step, data.size() - off));
        final(&c, m);
        // final must wipe the whole context, since it holds state derived from the key. EXPECT is
        // used because ASSERT would return without a value, which a function returning a string
        // does not allow.
        EXPECT_TRUE(all_zero(c)) << "final left the context readable";
        return hex(m, N);
    }

    // Runs each vector in one call, byte by byte and in pieces of 7. As 64 is not a multiple of 7,
    // data longer than a block has a piece that straddles the block boundary, which tests the
    // buffering between updates.
    template <size_t K> void check(const mac_vector (&table)[K]) const
    {
        for (const auto &v : table) {
            SCOPED_TRACE(v.data.substr(0, 20));
            // Comparison stops at the length of the expected text: the truncated cases give 24
            // digits, so the first 12 bytes of the MAC are compared.
            std::string want = v.mac;
            EXPECT_EQ(mac(v.key, v.data).substr(0, want.size()), want);
            EXPECT_EQ(mac(v.key, v.data, 1).substr(0, want.size()), want);
            EXPECT_EQ(mac(v.key, v.data, 7).substr(0, want.size()), want);
        }
    }
};

// The functions are bound by position. init and update have the same signature, so the compiler
// would not notice if they were swapped.
const hmac<hmac_md5_ctx, 16> md5{hmac_md5_init, hmac_md5_update, hmac_md5_final};
const hmac<hmac_sha1_ctx, 20> sha1{hmac_sha1_init, hmac_sha1_update, hmac_sha1_final};
const hmac<hmac_sha256_ctx, 32> sha256{hmac_sha256_init, hmac_sha256_update, hmac_sha256_final};

TEST(Hmac, Md5Rfc2202)
{
    md5.check(hmac_md5_vectors);
}

TEST(Hmac, Sha1Rfc2202)
{
    sha1.check(hmac_sha1_vectors);
}

TEST(Hmac, Sha256Rfc4231)
{
    sha256.check(hmac_sha256_vectors);
}

// A key longer than a block is replaced by its digest: the same MAC results
// from that digest used as the key.  65 bytes is the first length that does it.
TEST(Hmac, LongKeyIsHashedFirst)
{
    std::vector<uint8_t> key(65);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(i * 7 + 1);
    const std::string data = "sample message";

    // Large enough for the longest of the three digests; each algorithm in turn overwrites the
    // start of it.
    uint8_t d[32];
    md5_ctx m;
    md5_init(&m);
    md5_update(&m, key.data(), key.size());
    md5_final(&m, d);
    // The braces build a key vector from a pointer range, so exactly the 16 digest bytes are used
    // and not the rest of d.
    EXPECT_EQ(md5.mac(key, data), md5.mac({d, d + 16}, data));

    sha1_ctx s;
    sha1_init(&s);
    sha1_update(&s, key.data(), key.size());
    sha1_final(&s, d);
    EXPECT_EQ(sha1.mac(key, data), sha1.mac({d, d + 20}, data));

    sha256_ctx s2;
    sha256_init(&s2);
    sha256_update(&s2, key.data(), key.size());
    sha256_final(&s2, d);
    EXPECT_EQ(sha256.mac(key, data), sha256.mac({d, d + 32}, data));

    // A 64-byte key is used as it is.
    std::vector<uint8_t> k64(key.begin(), key.begin() + 64);
    // This key lacks just the last byte of the 65-byte one, which puts it on the other side of the
    // limit.
    EXPECT_NE(sha1.mac(k64, data), sha1.mac(key, data));
}

// The passphrase ends at its NUL, while the salt carries its own length. The number of hex digits
// in out decides how many bytes are requested.
struct pbkdf2_vector {
    const char *passphrase;
    std::string salt;
    unsigned iterations;
    const char *out;
};

// RFC 6070 (its NUL-containing case cannot be written as a C string passphrase),
// then the passphrase-to-PSK examples of IEEE 802.11.
const pbkdf2_vector pbkdf2_vectors[] = {
    {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
    {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {"password", "IEEE", 4096, "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
    {"ThisIsAPassword", "ThisIsASSID", 4096,
     "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
};

TEST(Pbkdf2, PublishedVectors)
{
    for (const auto &v : pbkdf2_vectors) {
        SCOPED_TRACE(v.passphrase);
        // One byte more than requested, filled with 0xee as a guard: 40 digits make a 20-byte
        // output in a 21-byte buffer. The outputs of 25 and 32 bytes need a second 20-byte SHA-1
        // block, of which only 5 or 12 bytes are kept, so a block copied whole would overwrite the
        // guard.
        std::vector<uint8_t> out(strlen(v.out) / 2 + 1, 0xee);
        pbkdf2_sha1(out.data(), out.size() - 1, v.passphrase,
                    reinterpret_cast<const uint8_t *>(v.salt.data()), v.salt.size(), v.iterations);
        EXPECT_EQ(hex(out.data(), out.size() - 1), v.out);
        EXPECT_EQ(out.back(), 0xee) << "wrote past out_len";
    }
}

// Zero iterations count as one; a zero length writes nothing.
TEST(Pbkdf2, DegenerateCounts)
{
    const uint8_t salt[] = {'s', 'a', 'l', 't'};
    uint8_t a[20], b[20];
    pbkdf2_sha1(a, sizeof(a), "password", salt, sizeof(salt), 0);
    pbkdf2_sha1(b, sizeof(b), "password", salt, sizeof(salt), 1);
    EXPECT_EQ(hex(a, 20), hex(b, 20));

    // A single byte with a known value stands in for the output, so even a one-byte write would
    // show.
    uint8_t c = 0x5a;
    pbkdf2_sha1(&c, 0, "password", salt, sizeof(salt), 1);
    EXPECT_EQ(c, 0x5a);
}

} // namespace
