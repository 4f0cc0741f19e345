// RSA keys and operations: SubjectPublicKeyInfo byte-equal to
// python3-cryptography's, a table of malformed encodings and unsound keys,
// fingerprint prefixes, padding structure and refusals, and encryption across
// to python3-cryptography and back with PKCS#1 v1.5 and OAEP-SHA1.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/sha256.h"
#include "libcrypto/rsa.h"
#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Drops one reference when a key_ptr goes out of scope. unique_ptr never calls its deleter on
// null, so the null from a refused parse can be held and tested without reaching rsa_release.
struct key_deleter {
    void operator()(struct rsa_key *key) const { rsa_release(key); }
};
using key_ptr = std::unique_ptr<struct rsa_key, key_deleter>;

// Two lower-case digits per octet, high nibble first, the form Python's bytes.hex() prints, so
// results can be compared with the peer's answers as strings. Empty input gives an empty string.
std::string hex(const bytes &v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The inverse of hex(). The size is halved rounding down, so an odd last digit is ignored;
// std::stoul throws on a pair that does not start with a hex digit.
bytes unhex(const std::string &s)
{
    bytes out(s.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(std::stoul(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

// A field for a peer line. The peer splits lines on white space, so an empty label or message
// would vanish and shift the fields after it; "-" keeps its place and is turned back into an empty
// string there.
std::string field(const bytes &v)
{
    return v.empty() ? "-" : hex(v);
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An element with the minimal length form: independent of the code under test.
bytes tlv(uint8_t id, const bytes &content)
{
    bytes out{id};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(uint8_t(n));
    } else {
        // Long form: the length's octets are collected from the low end, each put in front of the
        // last. For n = 294 (0x126), 26 and then 01 give {01, 26}, and the header becomes id 82 01
        // 26.
        bytes len;
        for (size_t v = n; v; v >>= 8)
            len.insert(len.begin(), uint8_t(v));
        out.push_back(uint8_t(0x80 | len.size()));
        out = out + len;
    }
    return out + content;
}

// Contents only, without tag and length, so that a test can alter or shorten them and let tlv()
// write a length that fits.
const bytes rsa_oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// n and e are used as INTEGER contents exactly as given. The caller therefore decides on the sign
// octet and on surplus zeros, and can pass contents that no proper encoder would write. The single
// 0 before the key is the BIT STRING's count of unused bits.
bytes spki(const bytes &n, const bytes &e)
{
    bytes alg = tlv(0x30, tlv(0x06, rsa_oid) + tlv(0x05, {}));
    bytes pub = tlv(0x30, tlv(0x02, n) + tlv(0x02, e));
    return tlv(0x30, alg + tlv(0x03, bytes{0} + pub));
}

// A modulus-shaped number of `bits` bits (top bit set, odd), as DER INTEGER
// contents with the sign octet.
bytes modulus(unsigned bits, uint32_t seed)
{
    // A fixed seed gives the same number in each run. The factors are unknown, so such a modulus
    // serves for parsing, padding and public operations but not for a private key.
    std::mt19937 rng(seed);
    bytes n((bits + 7) / 8);
    for (auto &b : n)
        b = uint8_t(rng());
    // Clears the bits above the wanted size, then sets the top one. For 1023 bits the shift is 1,
    // giving mask 7f and top bit 40; for 2048 it is 0, giving ff and 80; for 8193 it is 7, giving
    // 01 and 01.
    n[0] &= uint8_t(0xff >> ((8 - bits % 8) % 8));
    n[0] |= uint8_t(0x80 >> ((8 - bits % 8) % 8));
    n.back() |= 1;
    // The sign octet is needed just when the first octet has its high bit set: 2048 bits give 257
    // octets, 1023 bits give 128 with none in front.
    return n[0] & 0x80 ? bytes{0} + n : n;
}

const bytes f4 = {0x01, 0x00, 0x01};

// The expected fingerprint, hashed straight from given octets without passing through
// rsa_fingerprint.
bytes sha256(const bytes &v)
{
    bytes out(32);
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, v.data(), v.size());
    sha256_final(&ctx, out.data());
    return out;
}

// Asks for the length with a null buffer first, then writes into a buffer of exactly that size.
// The two calls must report the same length.
bytes encode(const struct rsa_key *key)
{
    bytes out(rsa_encode_spki(nullptr, 0, key));
    EXPECT_EQ(rsa_encode_spki(out.data(), out.size(), key), out.size());
    return out;
}

bytes fingerprint(const struct rsa_key *key)
{
    bytes fp(RSA_FINGERPRINT_SIZE);
    EXPECT_EQ(rsa_fingerprint(key, fp.data()), 0);
    return fp;
}

// Gives a null key_ptr on refusal. Nothing is released in that case, so errno still holds what the
// parser set when the caller looks at it.
key_ptr parse(const bytes &der)
{
    return key_ptr(rsa_parse_spki(der.data(), der.size()));
}

// ---- encodings, without an oracle ----

TEST(RsaSpkiTest, MalformedEncodingsAreRefused)
{
    const bytes n = modulus(2048, 1);
    const bytes good = spki(n, f4);
    // The unchanged encoding must parse first; otherwise the refusals below could all come from a
    // defect in the base and prove nothing.
    ASSERT_TRUE(parse(good));
    const bytes alg = tlv(0x30, tlv(0x06, rsa_oid) + tlv(0x05, {}));
    const bytes pub = tlv(0x30, tlv(0x02, n) + tlv(0x02, f4));
    auto with_alg = [&](const bytes &a) { return tlv(0x30, a + tlv(0x03, bytes{0} + pub)); };
    auto with_pub = [&](const bytes &p) { return tlv(0x30, alg + tlv(0x03, bytes{0} + p)); };
    // The outer SEQUENCE's length field is octets 1-4 (82 xx xx), its
    // contents start at 4.
    ASSERT_EQ(good[1], 0x82);
    const bytes contents(good.begin() + 4, good.end());
    // Same length as the right OID and different only in the last octet, so it is the comparison
    // of contents that has to refuse it.
    bytes sha1_oid = rsa_oid;
    sha1_oid.back() = 0x05;

    // Cases assembled with tlv() have correct lengths all the way out, so the one named defect is
    // what gets refused. The cases about lengths write their headers by hand: "five length octets"
    // even states the true length, and 2^32 - 1 would wrap a 32-bit sum of offset and length.
    struct {
        const char *what;
        bytes der;
    } cases[] = {
        {"trailing octet", good + bytes{0}},
        {"truncated", bytes(good.begin(), good.end() - 1)},
        {"empty", {}},
        {"wrong OID", with_alg(tlv(0x30, tlv(0x06, sha1_oid) + tlv(0x05, {})))},
        {"short OID", with_alg(tlv(0x30, tlv(0x06, bytes(rsa_oid.begin(), rsa_oid.end() - 1)) +
                                             tlv(0x05, {})))},
        {"no NULL", with_alg(tlv(0x30, tlv(0x06, rsa_oid)))},
        {"NULL with contents", with_alg(tlv(0x30, tlv(0x06, rsa_oid) + tlv(0x05, {0})))},
        {"extra parameter", with_alg(tlv(0x30, tlv(0x06, rsa_oid) + tlv(0x05, {}) + tlv(0x05, {})))},
        {"unused bits 1", tlv(0x30, alg + tlv(0x03, bytes{1} + pub))},
        {"empty BIT STRING", tlv(0x30, alg + tlv(0x03, {}))},
        {"empty exponent", with_pub(tlv(0x30, tlv(0x02, n) + tlv(0x02, {})))},
        {"empty modulus", with_pub(tlv(0x30, tlv(0x02, {}) + tlv(0x02, f4)))},
        {"third INTEGER", with_pub(tlv(0x30, tlv(0x02, n) + tlv(0x02, f4) + tlv(0x02, f4)))},
        {"exponent as OCTET STRING", with_pub(tlv(0x30, tlv(0x02, n) + tlv(0x04, f4)))},
        {"constructed INTEGER", with_pub(tlv(0x30, tlv(0x22, n) + tlv(0x02, f4)))},
        {"context tag for SEQUENCE", bytes{0xa0} + bytes(good.begin() + 1, good.end())},
        {"high tag number form", bytes{0x3f, 0x10} + bytes(good.begin() + 1, good.end())},
        {"indefinite length", bytes{0x30, 0x80} + contents + bytes{0, 0}},
        {"five length octets", bytes{0x30, 0x85, 0, 0, 0, good[2], good[3]} + contents},
        {"length past the end", bytes{0x30, 0x82, good[2], uint8_t(good[3] + 1)} + contents},
        {"four-octet length of 2^32 - 1", bytes{0x30, 0x84, 0xff, 0xff, 0xff, 0xff} + contents},
        // Each element must end inside its container: here the exponent
        // runs one octet past the RSAPublicKey SEQUENCE that holds it, though
        // not past the BIT STRING.
        {"child longer than parent",
         [&] {
             bytes p = pub;
             // For this 2048-bit key the header is 30 82 01 0a, and 0a becomes 09. with_pub() then
             // computes the outer lengths from the unchanged octet count, so only the inner
             // SEQUENCE is too short.
             p[3]--; // 30 82 xx xx: one octet less
             return with_pub(p);
         }()},
        {"AlgorithmIdentifier longer than the key",
         tlv(0x30, bytes{0x30, 0x82, 0x01, 0x40} + tlv(0x06, rsa_oid) + tlv(0x05, {}) +
                       tlv(0x03, bytes{0} + pub))},
    };
    for (const auto &c : cases) {
        // Cleared for each case, since an EBADMSG left by the case before would satisfy the check
        // below.
        errno = 0;
        EXPECT_FALSE(parse(c.der)) << c.what;
        EXPECT_EQ(errno, EBADMSG) << c.what;
    }
    // Every truncation, and every single-bit change (under ASan: no read
    // outside the input whatever the lengths claim).
    for (size_t len = 0; len < good.size(); len++)
        EXPECT_FALSE(parse(bytes(good.begin(), good.begin() + ptrdiff_t(len)))) << len;
    // The first 40 octets take in each header up to the modulus, which starts at offset 32, and
    // the first 8 octets of the modulus itself.
    for (size_t i = 0; i < 40; i++) {
        for (int bit = 0; bit < 8; bit++) {
            bytes m = good;
            m[i] ^= uint8_t(1 << bit);
            // No result is expected here: a flipped modulus bit can still leave an acceptable key.
            // The temporary key_ptr releases a key that was accepted.
            parse(m);
        }
    }
}

TEST(RsaSpkiTest, UnsoundKeysAreRefused)
{
    // One modulus of acceptable size for the exponent cases, so that their outcome depends on e
    // alone.
    const bytes n2048 = modulus(2048, 2);
    // Limits are tested from both sides: 1024 and 8192 bits pass while 1023 and 8193 do not, and
    // 2^32 + 1 passes while the next odd exponent, 2^32 + 3, does not. "e > n" replaces the sign
    // octet of n with 1, which adds 2^2048.
    struct {
        const char *what;
        bytes n, e;
        bool ok;
    } cases[] = {
        {"1024 bits", modulus(1024, 3), f4, true},
        {"8192 bits", modulus(8192, 4), f4, true},
        {"1023 bits", modulus(1023, 5), f4, false},
        {"8193 bits", modulus(8193, 6), f4, false},
        {"e = 3", n2048, {3}, true},
        {"e = 1", n2048, {1}, false},
        {"e = 2", n2048, {2}, false},
        {"even e", n2048, {0x01, 0x00, 0x00}, false},
        {"e = n", n2048, n2048, false},
        {"e > n", n2048, bytes{1} + bytes(n2048.begin() + 1, n2048.end()), false},
        // A public operation costs a squaring per bit of e: a peer's e as
        // long as n (about a second with 8192 bits) is refused.
        {"e = n - 2", n2048,
         [&] {
             bytes e = n2048;
             // Taking off 2 keeps the exponent odd, so the refusal cannot be the one for even
             // exponents.
             e.back() -= 2;
             return e;
         }(),
         false},
        {"e = 2^32 + 1", n2048, {0x01, 0x00, 0x00, 0x00, 0x01}, true},
        {"e = 2^32 - 1", n2048, {0xff, 0xff, 0xff, 0xff}, true},
        {"e = 2^32 + 3", n2048, {0x01, 0x00, 0x00, 0x00, 0x03}, false},
        {"e = 2^33 + 1", n2048, {0x02, 0x00, 0x00, 0x00, 0x01}, false},
    };
    for (const auto &c : cases) {
        key_ptr key = parse(spki(c.n, c.e));
        EXPECT_EQ(bool(key), c.ok) << c.what;
    }
}

TEST(RsaSpkiTest, LeadingZerosDoNotChangeTheKeyOrItsFingerprint)
{
    const bytes n = modulus(2048, 7); // 00 and 256 octets
    ASSERT_EQ(n[0], 0);
    const bytes canonical = spki(n, f4);
    key_ptr a = parse(canonical);
    // Read as a signed INTEGER these contents would be negative, as the top bit is set. The parser
    // is expected to take them as the same unsigned number.
    key_ptr b = parse(spki(bytes(n.begin() + 1, n.end()), f4)); // no sign octet
    key_ptr c = parse(spki(bytes{0, 0, 0} + n, bytes{0} + f4));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->bits, 2048u);
    EXPECT_EQ(rsa_size(a.get()), 256u);
    // The re-encoding writes the sign octet again, and only it.
    EXPECT_EQ(encode(a.get()), canonical);
    // Three different inputs must come out as one encoding, so the key holds the numbers and not
    // the octets it was parsed from.
    EXPECT_EQ(encode(b.get()), canonical);
    EXPECT_EQ(encode(c.get()), canonical);
    // The fingerprint covers the re-encoding and not the input. Otherwise one key could be given
    // many fingerprints just by adding zeros.
    EXPECT_EQ(fingerprint(a.get()), sha256(canonical));
    EXPECT_EQ(fingerprint(b.get()), sha256(canonical));
    EXPECT_EQ(fingerprint(c.get()), sha256(canonical));
    // Too small a buffer: the length, nothing written.
    bytes small(canonical.size() - 1, 0xee);
    EXPECT_EQ(rsa_encode_spki(small.data(), small.size(), a.get()), canonical.size());
    EXPECT_EQ(small, bytes(canonical.size() - 1, 0xee));
}

TEST(RsaTest, FingerprintPrefixes)
{
    // 37 is odd, so the 32 values (5, 42, 79 and so on, modulo 256) are all different and a
    // comparison at the wrong offset would show.
    bytes a(32), b;
    for (size_t i = 0; i < 32; i++)
        a[i] = uint8_t(i * 37 + 5);
    // Bits count from the most significant bit of octet 0, the order a prefix is compared in. Bit
    // 67 is in octet 8 with mask 80 >> 3 = 10.
    auto flip = [&](size_t bit) {
        bytes v = a;
        v[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
        return v;
    };
    // A result of 0 means the first `bits` bits agree; lengths below 64 or above 256 give -1 even
    // for equal fingerprints. With 68 bits the last octet counts by half: a flip of bit 67 is
    // noticed, while flips of bits 68 and 71 in the same octet are not.
    struct {
        bytes other;
        size_t bits;
        int expected;
    } cases[] = {
        {a, 63, -1},          {a, 257, -1},        {a, 0, -1},           {a, 64, 0},
        {a, 256, 0},          {flip(63), 64, -1},  {flip(64), 64, 0},    {flip(67), 68, -1},
        {flip(68), 68, 0},    {flip(71), 68, 0},   {flip(64), 68, -1},   {flip(0), 200, -1},
        {flip(255), 256, -1}, {flip(255), 255, 0}, {flip(254), 255, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rsa_fingerprint_match(a.data(), c.other.data(), c.bits), c.expected) << c.bits;
}

TEST(RsaTest, RandomPoolServesFromItsTailAndRefillsOnce)
{
    key_ptr key = parse(spki(modulus(2048, 8), f4));
    ASSERT_TRUE(key);
    // Parsing does not fill the pool; the first draw does.
    EXPECT_EQ(key->pool_avail, 0u);
    bytes out(2000);
    ASSERT_EQ(rsa_random(key.get(), out.data(), 100), 0);
    // The pool holds 1024 octets and 100 are gone. The next one to serve is at 1024 - pool_avail,
    // here index 100.
    EXPECT_EQ(key->pool_avail, 924u);
    // The next octets served are the first still available.
    bytes next(key->pool + 100, key->pool + 150);
    ASSERT_EQ(rsa_random(key.get(), out.data(), 50), 0);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 50), next);
    EXPECT_EQ(key->pool_avail, 874u);
    // Short: what is left moves to the front and serves first.
    bytes left(key->pool + 150, key->pool + 1024);
    ASSERT_EQ(rsa_random(key.get(), out.data(), 1000), 0);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 874), left);
    EXPECT_EQ(key->pool_avail, 24u);
    // Over the pool's size: straight from the source.
    ASSERT_EQ(rsa_random(key.get(), out.data(), 2000), 0);
    EXPECT_EQ(key->pool_avail, 24u);
}

TEST(RsaTest, KeysFromTheSameOctetsAreIndependent)
{
    const bytes der = spki(modulus(2048, 9), f4);
    key_ptr a = parse(der), b = parse(der);
    ASSERT_TRUE(a && b);
    // The top octet 0x11 is below that of the modulus, which has its high bit set, so the input is
    // in range.
    bytes in(256, 0x11), out(256);
    ASSERT_EQ(rsa_public(a.get(), in.data(), out.data()), 256);
    // The modulus context is set up by the first public operation and belongs to one key: using a
    // must leave b's precision at 0.
    EXPECT_NE(a->ctx_n.precision, 0u);
    EXPECT_EQ(b->ctx_n.precision, 0u);
    bytes ra(32), rb(32);
    ASSERT_EQ(rsa_random(a.get(), ra.data(), ra.size()), 0);
    ASSERT_EQ(rsa_random(b.get(), rb.data(), rb.size()), 0);
    // Equal draws would mean a shared pool or repeated octets; two independent 32-octet draws
    // agree with probability 2^-256.
    EXPECT_NE(ra, rb);
    // A reference keeps the key past the first release.
    a->refcount++;
    // The count goes from 2 back to 1, so the key is still there to be read on the next line. The
    // key_ptr makes the last release at the end of the test.
    rsa_release(a.get());
    EXPECT_EQ(a->refcount, 1);
}

TEST(RsaTest, PublicOperationRefusesOutOfRangeInput)
{
    const bytes n = modulus(1024, 10);
    key_ptr key = parse(spki(n, f4));
    ASSERT_TRUE(key);
    // The modulus without its sign octet, 128 octets: the input equals n, the smallest value out
    // of range.
    bytes in(n.begin() + 1, n.end()), out(128);
    errno = 0;
    EXPECT_EQ(rsa_public(key.get(), in.data(), out.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    // n is odd, so its last octet is at least 1 and the subtraction needs no borrow. This is the
    // largest value allowed.
    in.back() -= 1; // n - 1
    EXPECT_EQ(rsa_public(key.get(), in.data(), out.data()), 128);
    // A public key has no private operation.
    EXPECT_EQ(rsa_private(key.get(), in.data(), out.data()), -1);
}

TEST(RsaTest, PaddingRefusals)
{
    key_ptr key = parse(spki(modulus(1024, 11), f4));
    ASSERT_TRUE(key);
    // With k = 128, PKCS#1 v1.5 needs 11 octets and carries at most 117, so k - 10 = 118 is one
    // too many. OAEP needs two 20-octet hashes and 2 more, carries at most 86, and k - 41 = 87 is
    // one too many.
    const size_t k = 128;
    bytes msg(k, 0x5a), block(k), out(k);
    // Too long for either padding, and modes that are not.
    EXPECT_EQ(rsa_encrypt(key.get(), RSA_PAD_PKCS1, nullptr, 0, msg.data(), k - 10, block.data()),
              -1);
    EXPECT_EQ(rsa_encrypt(key.get(), RSA_PAD_OAEP, nullptr, 0, msg.data(), k - 41, block.data()),
              -1);
    EXPECT_EQ(rsa_encrypt(key.get(), 0, nullptr, 0, msg.data(), 8, block.data()), -1);
    EXPECT_EQ(rsa_encrypt(key.get(), RSA_PAD_PKCS1 | RSA_OP_NONE, nullptr, 0, msg.data(), 8,
                          block.data()),
              -1);
    EXPECT_EQ(rsa_encrypt(key.get(), RSA_PAD_PKCS1 | RSA_OP_PRIVATE, nullptr, 0, msg.data(), 8,
                          block.data()),
              -1);

    // PKCS#1 v1.5: 00 02, at least 8 non-zero octets, 00, message.
    auto pkcs1 = [&](size_t pad, uint8_t first, uint8_t second) {
        bytes b(k, 0x33);
        b[0] = first;
        b[1] = second;
        b[2 + pad] = 0;
        return b;
    };
    // With RSA_OP_NONE rsa_decrypt only takes the padding off, without a private operation. That
    // lets a public key and hand-made blocks exercise the checks directly.
    const unsigned raw = RSA_PAD_PKCS1 | RSA_OP_NONE;
    struct {
        const char *what;
        bytes block;
        int expected;
    } pkcs1_cases[] = {
        {"8 padding octets", pkcs1(8, 0, 2), int(k - 11)},
        {"7 padding octets", pkcs1(7, 0, 2), -1},
        {"0 padding octets", pkcs1(0, 0, 2), -1},
        {"empty message", pkcs1(k - 3, 0, 2), 0},
        {"first octet 1", pkcs1(20, 1, 2), -1},
        {"block type 1", pkcs1(20, 0, 1), -1},
        {"no separator", bytes{0, 2} + bytes(k - 2, 0x44), -1},
    };
    for (const auto &c : pkcs1_cases) {
        errno = 0;
        EXPECT_EQ(rsa_decrypt(key.get(), raw, nullptr, 0, c.block.data(), k, out.data()),
                  c.expected)
            << c.what;
        if (c.expected < 0)
            EXPECT_EQ(errno, EBADMSG) << c.what;
        else
            EXPECT_EQ(bytes(out.begin(), out.begin() + c.expected), bytes(size_t(c.expected), 0x33))
                << c.what;
    }
    // This block was accepted at full length above; given as one octet less than the key size it
    // must be refused.
    EXPECT_EQ(
        rsa_decrypt(key.get(), raw, nullptr, 0, pkcs1_cases[0].block.data(), k - 1, out.data()),
        -1);

    // OAEP: a good block round-trips; each damaged part is refused.
    const bytes label = {'v', 'e', 'v'};
    const unsigned oraw = RSA_PAD_OAEP | RSA_OP_NONE;
    bytes good(k);
    // Builds the padded block only, with no public operation after it, so the raw decode below
    // sees exactly these octets.
    ASSERT_EQ(rsa_oaep_encode(key.get(), label.data(), label.size(), msg.data(), 40, good.data()),
              int(k));
    ASSERT_EQ(rsa_decrypt(key.get(), oraw, label.data(), label.size(), good.data(), k, out.data()),
              40);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 40), bytes(40, 0x5a));
    // The longest message, 86 octets, leaves no zero padding between the label hash and the 01;
    // the empty message that follows leaves the most. Both ends must decode to their exact length.
    bytes full(k);
    ASSERT_EQ(rsa_oaep_encode(key.get(), nullptr, 0, msg.data(), k - 42, full.data()), int(k));
    EXPECT_EQ(rsa_decrypt(key.get(), oraw, nullptr, 0, full.data(), k, out.data()), int(k - 42));
    bytes empty_msg(k);
    ASSERT_EQ(rsa_oaep_encode(key.get(), nullptr, 0, msg.data(), 0, empty_msg.data()), int(k));
    EXPECT_EQ(rsa_decrypt(key.get(), oraw, nullptr, 0, empty_msg.data(), k, out.data()), 0);
    EXPECT_EQ(rsa_decrypt(key.get(), oraw, nullptr, 0, good.data(), k, out.data()), -1)
        << "other label";
    bytes first = good;
    first[0] = 1;
    EXPECT_EQ(rsa_decrypt(key.get(), oraw, label.data(), label.size(), first.data(), k, out.data()),
              -1)
        << "first octet";
    // Any change to the masked data breaks the label hash or the 01.
    for (size_t i : {1u, 20u, 21u, 60u, 127u}) {
        // Octets 1 to 20 are the masked seed and 21 to 127 the masked data, so the indexes touch
        // both ends of each and the zero padding at 60. Even a flip in the last message octet is
        // noticed: the seed is unmasked with a hash over the masked data, so a wrong seed
        // scrambles the whole of it.
        bytes bad = good;
        bad[i] ^= 0x01;
        EXPECT_EQ(
            rsa_decrypt(key.get(), oraw, label.data(), label.size(), bad.data(), k, out.data()), -1)
            << i;
    }
}

// ---- against python3-cryptography ----

const char keygen[] = R"(
import sys, hashlib
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s
def tlv(t, c):
    n = len(c)
    if n < 128:
        l = bytes([n])
    else:
        lb = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        l = bytes([0x80 | len(lb)]) + lb
    return bytes([t]) + l + c
def integer(v):
    return tlv(2, v.to_bytes(v.bit_length() // 8 + 1, 'big'))
for bits in map(int, sys.argv[1:]):
    k = rsa.generate_private_key(65537, bits)
    spki = k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
    priv = k.private_bytes(s.Encoding.DER, s.PrivateFormat.TraditionalOpenSSL, s.NoEncryption())
    v = k.private_numbers()
    p, q = sorted([v.p, v.q])
    swapped = tlv(0x30, b''.join(integer(x) for x in [0, p * q, v.public_numbers.e, v.d, p, q,
                                                      v.d % (p - 1), v.d % (q - 1), pow(q, -1, p)]))
    # y = 0 mod p and q - 1 mod q: with q > p its m2 exceeds m1 + p.
    y = p * ((q - 1) * pow(p, -1, q) % q)
    x = pow(y, v.public_numbers.e, p * q)
    print(bits, spki.hex(), hashlib.sha256(spki).hexdigest(), priv.hex(), swapped.hex(),
          x.to_bytes(bits // 8, 'big').hex(), y.to_bytes(bits // 8, 'big').hex())
)";

// The first line of the file is the private key; each line after it is an operation and its
// fields, answered in the same order. An empty result prints as "-" so that it still takes a line.
// "pow" returns as many octets as it was given, so leading zeros survive the comparison.
const char peer[] = R"(
import sys
from cryptography.hazmat.primitives import serialization as s, hashes
from cryptography.hazmat.primitives.asymmetric import padding
lines = open(sys.argv[1]).read().split('\n')
key = s.load_der_private_key(bytes.fromhex(lines[0]), None)
pub = key.public_key()
d, n = key.private_numbers().d, pub.public_numbers().n
def oaep(label):
    return padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=label or None)
for line in lines[1:]:
    if not line:
        continue
    f = line.split()
    b = [bytes.fromhex(x) if x != '-' else b'' for x in f[1:]]
    if f[0] == 'pkcs1-enc':
        out = pub.encrypt(b[0], padding.PKCS1v15())
    elif f[0] == 'pkcs1-dec':
        out = key.decrypt(b[0], padding.PKCS1v15())
    elif f[0] == 'oaep-enc':
        out = pub.encrypt(b[1], oaep(b[0]))
    elif f[0] == 'oaep-dec':
        out = key.decrypt(b[1], oaep(b[0]))
    elif f[0] == 'pow':
        out = pow(int.from_bytes(b[0], 'big'), d, n).to_bytes(len(b[0]), 'big')
    print(out.hex() or '-')
)";

// One output line of keygen. priv and swapped hold the same n, e and d; swapped has the smaller
// prime first, with its CRT values computed for that order.
struct pykey {
    unsigned bits;
    bytes spki, sha256, priv, swapped;
    // Small example with p = 5 and q = 11: y = 10 is 0 mod p and q - 1 mod q. The CRT step then
    // forms 0 - 10, and adding p once gives -5, still negative; a single correction is not enough
    // when q exceeds p.
    bytes x, y; // y^e = x, where the swapped key's CRT steps go most wrong
};

std::vector<pykey> generate(const std::vector<unsigned> &sizes)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", keygen};
    for (unsigned b : sizes)
        argv.push_back(std::to_string(b));
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<pykey> keys;
    std::istringstream in(r.out);
    pykey k;
    std::string spki, sha, priv, swapped, x, y;
    // The order must follow keygen's print. Reading stops at the first incomplete record, which
    // then shows in the count check.
    while (in >> k.bits >> spki >> sha >> priv >> swapped >> x >> y) {
        k.x = unhex(x);
        k.y = unhex(y);
        k.spki = unhex(spki);
        k.sha256 = unhex(sha);
        k.priv = unhex(priv);
        k.swapped = unhex(swapped);
        keys.push_back(k);
    }
    // Only an EXPECT, as gtest's ASSERT macros need a function returning void. Tests that index
    // the result assert its size themselves first.
    EXPECT_EQ(keys.size(), sizes.size());
    return keys;
}

// Runs the peer over the lines with the private key; one answer a line.
std::vector<std::string> ask_peer(const bytes &priv, const std::vector<std::string> &lines)
{
    testsupport::TempDir tmp;
    std::string path = tmp.file("cases");
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    fprintf(f, "%s\n", hex(priv).c_str());
    for (auto &l : lines)
        fprintf(f, "%s\n", l.c_str());
    // Closing flushes the buffered lines, so it has to come before the peer opens the file.
    fclose(f);
    auto r = testsupport::run({"/usr/bin/python3", "-c", peer, path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        out.push_back(l == "-" ? "" : l);
    EXPECT_EQ(out.size(), lines.size());
    // Keeps the callers' indexes in range when the peer stopped early: lines without an answer
    // become empty strings, after the mismatch has been reported.
    out.resize(lines.size());
    return out;
}

class RsaOracleTest : public ::testing::Test
{
  protected:
    void SetUp() override { REQUIRE_PYTHON("cryptography.hazmat.primitives.asymmetric.rsa"); }
    // gtest builds a new fixture for each test, so each one starts from the same seed and draws
    // the same messages. The keys come from Python and differ from run to run.
    std::mt19937 rng{140};
    bytes random(size_t n)
    {
        bytes v(n);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }
};

TEST_F(RsaOracleTest, SpkiIsByteEqualToPythonsForFourSizes)
{
    for (const auto &k : generate({1024, 2048, 3072, 4096})) {
        key_ptr key = parse(k.spki);
        ASSERT_TRUE(key) << k.bits;
        EXPECT_EQ(key->bits, k.bits);
        EXPECT_EQ(rsa_size(key.get()), k.bits / 8);
        EXPECT_EQ(encode(key.get()), k.spki) << k.bits;
        EXPECT_EQ(fingerprint(key.get()), k.sha256) << k.bits;
        // The private key's public half encodes the same.
        key_ptr priv(rsa_parse_private(k.priv.data(), k.priv.size()));
        ASSERT_TRUE(priv) << k.bits;
        EXPECT_EQ(encode(priv.get()), k.spki) << k.bits;
    }
}

TEST_F(RsaOracleTest, EncryptionAcrossToPythonAndBack)
{
    auto keys = generate({2048});
    ASSERT_EQ(keys.size(), 1u);
    key_ptr pub = parse(keys[0].spki);
    key_ptr priv(rsa_parse_private(keys[0].priv.data(), keys[0].priv.size()));
    ASSERT_TRUE(pub && priv);
    const size_t k = 256;
    // 100 messages each way, half of each padding; lengths from empty to the
    // longest each padding carries, labels from none to 40 octets.
    struct msg_case {
        bool oaep;
        bytes label, msg, ct;
    };
    std::vector<msg_case> ours, theirs;
    std::vector<std::string> lines;
    for (int i = 0; i < 200; i++) {
        // Even cases use PKCS#1 v1.5 and odd ones OAEP, so both directions get 50 of each.
        bool oaep = i % 2;
        size_t max = oaep ? k - 42 : k - 11;
        // Cases 0 and 1 are empty and cases 2 and 3 have the full length, 245 octets for PKCS#1
        // v1.5 and 214 for OAEP; the later ones draw from 0 to max inclusive. The four fixed
        // lengths all fall in the half sent to Python.
        size_t len = i < 4 ? (i < 2 ? 0 : max) : rng() % (max + 1);
        msg_case c{oaep, oaep ? random(rng() % 41) : bytes{}, random(len), {}};
        if (i < 100) {
            // Ours to Python.
            c.ct.resize(k);
            ASSERT_EQ(rsa_encrypt(pub.get(), oaep ? RSA_PAD_OAEP : RSA_PAD_PKCS1, c.label.data(),
                                  c.label.size(), c.msg.data(), c.msg.size(), c.ct.data()),
                      int(k));
            lines.push_back(oaep ? "oaep-dec " + field(c.label) + " " + hex(c.ct)
                                 : "pkcs1-dec " + hex(c.ct));
            ours.push_back(c);
        } else {
            lines.push_back(oaep ? "oaep-enc " + field(c.label) + " " + field(c.msg)
                                 : "pkcs1-enc " + field(c.msg));
            theirs.push_back(c);
        }
    }
    // One run of the peer answers everything. The first 100 answers are plaintexts for `ours`, the
    // rest are ciphertexts for `theirs`, which is why the second loop adds ours.size().
    auto answers = ask_peer(keys[0].priv, lines);
    for (size_t i = 0; i < ours.size(); i++)
        EXPECT_EQ(answers[i], hex(ours[i].msg)) << i;
    for (size_t i = 0; i < theirs.size(); i++) {
        const auto &c = theirs[i];
        bytes ct = unhex(answers[ours.size() + i]), out(k);
        ASSERT_EQ(ct.size(), k);
        int n = rsa_decrypt(priv.get(), c.oaep ? RSA_PAD_OAEP : RSA_PAD_PKCS1, c.label.data(),
                            c.label.size(), ct.data(), ct.size(), out.data());
        // Must stop the test here on a mismatch: a result of -1 would make the range on the next
        // line end before it begins.
        ASSERT_EQ(n, int(c.msg.size())) << i;
        EXPECT_EQ(bytes(out.begin(), out.begin() + n), c.msg) << i;
    }
}

TEST_F(RsaOracleTest, CrtWithQGreaterThanP)
{
    auto keys = generate({2048});
    ASSERT_EQ(keys.size(), 1u);
    key_ptr key(rsa_parse_private(keys[0].swapped.data(), keys[0].swapped.size()));
    ASSERT_TRUE(key);
    // Confirms that the parser kept the primes in the order given. If it had sorted them, the rest
    // of the test would pass without touching the case it is for.
    ASSERT_LT(bi_compare(key->p, key->q), 0);
    EXPECT_EQ(encode(key.get()), keys[0].spki);
    const size_t k = 256;
    bytes y(k);
    // x was made as y^e mod n, so the private operation has to return y itself.
    ASSERT_EQ(rsa_private(key.get(), keys[0].x.data(), y.data()), int(k));
    EXPECT_EQ(y, keys[0].y);
    // Raw private operations against Python's pow(x, d, n), and decryption of
    // Python's ciphertexts.
    std::vector<std::string> lines;
    std::vector<bytes> xs, ys, msgs;
    for (int i = 0; i < 30; i++) {
        bytes x = random(k), y(k);
        // The top octet is now at most 3f while that of the 2048-bit n is at least 80, so x stays
        // below n.
        x[0] &= 0x3f;
        ASSERT_EQ(rsa_private(key.get(), x.data(), y.data()), int(k));
        lines.push_back("pow " + hex(x));
        xs.push_back(x);
        ys.push_back(y);
    }
    for (int i = 0; i < 10; i++) {
        msgs.push_back(random(48));
        lines.push_back("pkcs1-enc " + hex(msgs.back()));
    }
    // The peer gets the key in its usual form. n and d do not depend on the order of the primes,
    // so its answers hold for the swapped key too.
    auto answers = ask_peer(keys[0].priv, lines);
    for (size_t i = 0; i < xs.size(); i++)
        EXPECT_EQ(answers[i], hex(ys[i])) << i;
    for (size_t i = 0; i < msgs.size(); i++) {
        bytes ct = unhex(answers[xs.size() + i]), out(k);
        ASSERT_EQ(rsa_decrypt(key.get(), RSA_PAD_PKCS1, nullptr, 0, ct.data(), k, out.data()), 48);
        EXPECT_EQ(bytes(out.begin(), out.begin() + 48), msgs[i]);
    }
}

TEST_F(RsaOracleTest, PrivateKeyPartsMustAgree)
{
    auto keys = generate({1024});
    ASSERT_EQ(keys.size(), 1u);
    const bytes &der = keys[0].priv;
    key_ptr key(rsa_parse_private(der.data(), der.size()));
    ASSERT_TRUE(key);
    // 30 82 xx xx 02 01 00 (version), then n.
    ASSERT_EQ(der[4], 0x02);
    ASSERT_EQ(der[6], 0x00);
    // Three copies, each to carry a single defect, so each refusal below has one cause.
    bytes version = der, modulus = der, trailing = der + bytes{0};
    version[6] = 1;
    // With 1024 bits, n's header is 02 81 81 at offsets 7 to 9 and its sign octet is at 10, so
    // offset 12 is the second octet of the number. The encoding stays well formed, and only a
    // check of n against the primes can refuse it.
    modulus[12] ^= 0x10; // inside n: n no longer p q
    EXPECT_FALSE(rsa_parse_private(version.data(), version.size()));
    EXPECT_FALSE(rsa_parse_private(modulus.data(), modulus.size()));
    EXPECT_FALSE(rsa_parse_private(trailing.data(), trailing.size()));
    // A public key starts with a SEQUENCE where the private form has its version INTEGER.
    EXPECT_FALSE(rsa_parse_private(keys[0].spki.data(), keys[0].spki.size()));
}

TEST_F(RsaOracleTest, Pkcs1BlockOfAPremasterSecret)
{
    auto keys = generate({1024});
    ASSERT_EQ(keys.size(), 1u);
    key_ptr key(rsa_parse_private(keys[0].priv.data(), keys[0].priv.size()));
    ASSERT_TRUE(key);
    const size_t k = 128;
    bytes secret = random(48), ct(k), block(k);
    ASSERT_EQ(rsa_encrypt(key.get(), RSA_PAD_PKCS1 | RSA_OP_PUBLIC, nullptr, 0, secret.data(), 48,
                          ct.data()),
              int(k));
    // The bare private operation returns the block with its padding still on, which rsa_decrypt
    // would have removed.
    ASSERT_EQ(rsa_private(key.get(), ct.data(), block.data()), int(k));
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 2);
    // The 128 octets are 00 02, 77 of padding, a 00 and the 48 of the secret. A zero within the
    // padding would be taken for the separator, and the message would seem to start too early.
    for (size_t i = 2; i < 2 + 77; i++)
        EXPECT_NE(block[i], 0) << i;
    EXPECT_EQ(block[79], 0);
    EXPECT_EQ(bytes(block.begin() + 80, block.end()), secret);
    EXPECT_EQ(rsa_encrypt(key.get(), RSA_PAD_PKCS1, nullptr, 0, secret.data(), k - 10, ct.data()),
              -1);
}

TEST_F(RsaOracleTest, FailedDecryptionYieldsRandomOctetsDrawnEitherWay)
{
    auto keys = generate({1024});
    ASSERT_EQ(keys.size(), 1u);
    key_ptr key(rsa_parse_private(keys[0].priv.data(), keys[0].priv.size()));
    ASSERT_TRUE(key);
    const size_t k = 128;
    bytes secret = random(48), ct(k), other(k), out(48);
    ASSERT_EQ(rsa_encrypt(key.get(), RSA_PAD_PKCS1, nullptr, 0, secret.data(), 48, ct.data()),
              int(k));
    // Properly padded but one octet short of the 48 asked for below. A wrong length has to count
    // as a failure just like bad padding.
    ASSERT_EQ(rsa_encrypt(key.get(), RSA_PAD_PKCS1, nullptr, 0, secret.data(), 47, other.data()),
              int(k));
    bytes garbage = random(k);
    // A zero top octet keeps the number below n, so the private operation itself can run and the
    // failure comes from the padding.
    garbage[0] = 0;
    struct {
        const char *what;
        bytes ct;
        size_t len;
        bool good;
    } cases[] = {
        {"good", ct, k, true},
        {"message of 47 octets", other, k, false},
        {"bad padding", garbage, k, false},
        {"short input", ct, k - 1, false},
    };
    for (const auto &c : cases) {
        // Refill first so that the draw comes from a known pool.
        uint8_t scratch[1];
        // Emptying the pool forces a refill whatever earlier calls left. The one-octet draw then
        // leaves 1023, with index 1 next to be served.
        key->pool_avail = 0;
        ASSERT_EQ(rsa_random(key.get(), scratch, 1), 0);
        ASSERT_EQ(key->pool_avail, 1023u);
        // The octets the call is expected to draw, copied beforehand as the call uses up the pool.
        bytes drawn(key->pool + 1, key->pool + 1 + 48);
        // Returns 48 in each case, so the caller learns nothing of a failure from the result.
        ASSERT_EQ(rsa_decrypt_or_random(key.get(), RSA_PAD_PKCS1, nullptr, 0, c.ct.data(), c.len,
                                        out.data(), out.size()),
                  48)
            << c.what;
        // The 48 octets are drawn for the good ciphertext too, although they are not used then.
        // Drawing them only on failure would make the two outcomes differ in work done and in the
        // state of the pool.
        EXPECT_EQ(key->pool_avail, 1023u - 48) << c.what;
        EXPECT_EQ(out, c.good ? secret : drawn) << c.what;
    }
}

} // namespace
