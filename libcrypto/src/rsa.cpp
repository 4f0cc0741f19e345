// RSA keys: DER parse and encode, fingerprints, the public and the CRT
// private operation, and the random pool.
#include "libcrypto/rsa.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libcommon/aes.h"
#include "libcommon/common.h"
#include "libcommon/sha256.h"
#include "libcommon/system.h"
#include "libcrypto/der.h"

namespace
{

// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr uint8_t rsa_oid[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// Lets the arithmetic below return early at any step without naming its temporaries; unique_ptr
// calls the deleter only for a non-null pointer, so a failed bi_new needs no special care.
struct bigint_deleter {
    void operator()(struct bigint *bi) const { bi_free(bi); }
};
using bigint_ptr = std::unique_ptr<struct bigint, bigint_deleter>;

struct key_deleter {
    void operator()(struct rsa_key *key) const { rsa_release(key); }
};
using key_ptr = std::unique_ptr<struct rsa_key, key_deleter>;

// Zeroed memory is part of the contract: rsa_release hands all eight bigint pointers to bi_free,
// so a key refused halfway through parsing must hold null in the ones not yet set. It also leaves
// the random pool empty, so the first rsa_random call that uses it fills it.
struct rsa_key *key_new()
{
    auto *key = static_cast<struct rsa_key *>(calloc(1, sizeof(struct rsa_key)));
    if (!key) {
        errno = ENOMEM;
        return nullptr;
    }
    key->refcount = 1;
    return key;
}

// The INTEGER contents of a parsed element as an unsigned magnitude; an
// empty INTEGER is malformed.
struct bigint *integer_at(const uint8_t *der, const struct der_template_entry &e)
{
    if (e.length == 0) {
        errno = EBADMSG;
        return nullptr;
    }
    return bi_from_bytes(der + e.offset, e.length);
}

// What a peer's public key must be for the arithmetic to be meaningful and
// the work bounded.
bool public_key_sound(const struct rsa_key *key)
{
    // An odd e of at least two bits is at least 3.  A public operation costs
    // a squaring per bit of e: one as long as n would take about a second
    // with an 8192-bit key, so e is at most 2^32 + 1 (RSA_MAX_EXPONENT_BITS).
    unsigned ebits = bi_bits(key->e);
    // At the full bit length the top bit sits alone in the second 32-bit limb, so a low limb of 1
    // means exactly 2^32 + 1: 0x100000001 passes and 0x100000003 does not.
    bool e_bounded = ebits < RSA_MAX_EXPONENT_BITS ||
                     (ebits == RSA_MAX_EXPONENT_BITS && key->e->limbs[0] == 1);
    return key->bits >= RSA_MIN_BITS && key->bits <= RSA_MAX_BITS && (key->e->limbs[0] & 1) &&
           ebits >= 2 && e_bounded && bi_compare(key->e, key->n) < 0;
}

// Drops a rejected key and reports it as malformed. errno is set last so that nothing done while
// freeing can overwrite it.
struct rsa_key *refuse(struct rsa_key *key)
{
    rsa_release(key);
    errno = EBADMSG;
    return nullptr;
}

} // namespace

// Parses in two passes, because the BIT STRING is a primitive to der_parse and its contents are a
// DER document of their own. The caller owns the one reference of the key returned; a null return
// means failure.
struct rsa_key *rsa_parse_spki(const uint8_t *der, size_t len)
{
    struct der_template_entry outer[5] = {
        {DER_TAG_SEQUENCE, 1, 0, 0, 0, 0, nullptr},   {DER_TAG_SEQUENCE, 1, 1, 0, 0, 0, nullptr},
        {DER_TAG_OID, 0, 2, 0, 0, 0, nullptr},        {DER_TAG_NULL, 0, 2, 0, 0, 0, nullptr},
        {DER_TAG_BIT_STRING, 0, 1, 0, 0, 0, nullptr},
    };
    struct der_template_entry inner[3] = {
        {DER_TAG_SEQUENCE, 1, 0, 0, 0, 0, nullptr},
        {DER_TAG_INTEGER, 0, 1, 0, 0, 0, nullptr},
        {DER_TAG_INTEGER, 0, 1, 0, 0, 0, nullptr},
    };
    if (der_parse(der, len, outer, 5) < 0)
        return nullptr;
    // The order of the tests matters: the OID length is compared before memcmp reads that many
    // octets, and the BIT STRING must have an octet before its first one is read.
    const auto &oid = outer[2], &null = outer[3], &bits = outer[4];
    // No unused bits in the BIT STRING; parameters must be an empty NULL.
    if (oid.length != sizeof(rsa_oid) || memcmp(der + oid.offset, rsa_oid, sizeof(rsa_oid)) ||
        null.length != 0 || bits.length < 1 || der[bits.offset] != 0) {
        errno = EBADMSG;
        return nullptr;
    }
    // Skips the unused-bits octet. The offsets found by the second pass count from here, not from
    // der, so integer_at gets rsapub below.
    const uint8_t *rsapub = der + bits.offset + 1;
    if (der_parse(rsapub, bits.length - 1, inner, 3) < 0)
        return nullptr;
    struct rsa_key *key = key_new();
    if (!key)
        return nullptr;
    if (!(key->n = integer_at(rsapub, inner[1])) || !(key->e = integer_at(rsapub, inner[2])))
        return refuse(key);
    // public_key_sound reads key->bits for its size limits, so this has to be set first.
    key->bits = bi_bits(key->n);
    if (!public_key_sound(key))
        return refuse(key);
    return key;
}

// Matches one SEQUENCE of exactly ten entries' worth of template: the version, then eight
// integers. der_parse also insists that the input ends there, so trailing data is refused. The CRT
// values are checked here because rsa_private uses them without checking their ranges.
struct rsa_key *rsa_parse_private(const uint8_t *der, size_t len)
{
    struct der_template_entry t[10] = {{DER_TAG_SEQUENCE, 1, 0, 0, 0, 0, nullptr}};
    for (size_t i = 1; i < 10; i++)
        t[i] = {DER_TAG_INTEGER, 0, 1, 0, 0, 0, nullptr};
    if (der_parse(der, len, t, 10) < 0)
        return nullptr;
    // Version 0: two primes, no other-prime-infos.
    if (t[1].length != 1 || der[t[1].offset] != 0) {
        errno = EBADMSG;
        return nullptr;
    }
    struct rsa_key *key = key_new();
    if (!key)
        return nullptr;
    // Listed in the order of the integers in the encoding, since parts[i] is filled from t[2 + i];
    // t[0] is the SEQUENCE and t[1] the version.
    struct bigint **parts[8] = {&key->n, &key->e,  &key->d,  &key->p,
                                &key->q, &key->dp, &key->dq, &key->qinv};
    for (size_t i = 0; i < 8; i++)
        if (!(*parts[i] = integer_at(der, t[2 + i])))
            return refuse(key);
    key->bits = bi_bits(key->n);
    // Each CRT exponent and qinv must already be reduced below its prime's value, and p and q of
    // at least two bits rule out 0 and 1 as moduli.
    if (!public_key_sound(key) || bi_bits(key->p) < 2 || bi_bits(key->q) < 2 ||
        bi_compare(key->dp, key->p) >= 0 || bi_compare(key->dq, key->q) >= 0 ||
        bi_compare(key->qinv, key->p) >= 0)
        return refuse(key);
    bigint_ptr pq(bi_new(key->bits + 64, 0));
    // Failing to compute the product says nothing about the key, so this path does not report
    // EBADMSG as refuse would.
    if (!pq || bi_mul(pq.get(), key->p, key->q) < 0) {
        rsa_release(key);
        return nullptr;
    }
    // The recombination in rsa_private gives a result modulo p q, which is only a result for this
    // key if p q is n.
    if (bi_compare(pq.get(), key->n) != 0)
        return refuse(key);
    return key;
}

// Returns the size needed whether or not it wrote anything; when size is too small out is
// untouched, so a null out with size 0 is a plain query. A 2048-bit n with e = 65537 gives an
// inner SEQUENCE of 270 octets, a BIT STRING of 271 and 294 in total.
size_t rsa_encode_spki(uint8_t *out, size_t size, const struct rsa_key *key)
{
    // The template entries point at these local pointers, so both must stay in scope until the
    // last der_write.
    struct bigint *n = key->n, *e = key->e;
    struct der_template_entry inner[3] = {
        {DER_TAG_SEQUENCE, 1, 0, 0, 0, 0, nullptr},
        {DER_TAG_INTEGER, 0, 1, 0, 0, 0, &n},
        {DER_TAG_INTEGER, 0, 1, 0, 0, 0, &e},
    };
    // The inner document is measured first because its size, plus the unused-bits octet, is the
    // BIT STRING length the outer template needs.
    size_t inner_len = der_measure(inner, 3);
    struct der_template_entry outer[5] = {
        {DER_TAG_SEQUENCE, 1, 0, 0, 0, 0, nullptr},
        {DER_TAG_SEQUENCE, 1, 1, 0, 0, 0, nullptr},
        {DER_TAG_OID, 0, 2, 0, 0, sizeof(rsa_oid), nullptr},
        {DER_TAG_NULL, 0, 2, 0, 0, 0, nullptr},
        {DER_TAG_BIT_STRING, 0, 1, 0, 0, uint32_t(inner_len + 1), nullptr},
    };
    size_t total = der_measure(outer, 5);
    if (size < total)
        return total;
    // der_write fills in headers and bigint values only; the contents of the OID and the BIT
    // STRING are put in by hand below, at the offsets der_measure left in the entries.
    memset(out, 0, total);
    der_write(out, outer, 5);
    memcpy(out + outer[2].offset, rsa_oid, sizeof(rsa_oid));
    uint8_t *bits = out + outer[4].offset;
    bits[0] = 0; // no unused bits
    der_write(bits + 1, inner, 3);
    return total;
}

// Drops one reference and tears the key down with the last. Null is accepted.
void rsa_release(struct rsa_key *key)
{
    if (!key || --key->refcount > 0)
        return;
    for (struct bigint *bi : {key->n, key->e, key->d, key->p, key->q, key->dp, key->dq, key->qinv})
        bi_free(bi);
    bi_ctx_clear(&key->ctx_n);
    bi_ctx_clear(&key->ctx_p);
    bi_ctx_clear(&key->ctx_q);
    // Must follow the frees above, as it wipes the pointers they use. It also clears the unserved
    // random octets in the pool.
    secure_zero(key, sizeof(*key));
    free(key);
}

// Rounds up to whole octets: 2040 bits take 255, 2041 take 256. This is the block size of every
// operation on the key.
size_t rsa_size(const struct rsa_key *key)
{
    return (key->bits + 7) / 8;
}

// SHA-256 of the SPKI encoding, which holds only n and e, so a private key and its public half
// have the same fingerprint.
int rsa_fingerprint(const struct rsa_key *key, uint8_t out[RSA_FINGERPRINT_SIZE])
{
    // Room for the largest key accepted from a peer; others take the heap.
    uint8_t stack[RSA_MAX_BITS / 8 + 64];
    size_t len = rsa_encode_spki(nullptr, 0, key);
    std::unique_ptr<uint8_t, decltype(&free)> heap(nullptr, &free);
    uint8_t *buf = stack;
    if (len > sizeof(stack)) {
        heap.reset(static_cast<uint8_t *>(malloc(len)));
        if (!(buf = heap.get())) {
            errno = ENOMEM;
            return -1;
        }
    }
    rsa_encode_spki(buf, len, key);
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, buf, len);
    sha256_final(&ctx, out);
    return 0;
}

// Compares the leading bits of two fingerprints, gathering differences without an early exit. A
// length outside 64 to 256 counts as no match, so a very short prefix can never match.
int rsa_fingerprint_match(const uint8_t a[RSA_FINGERPRINT_SIZE],
                          const uint8_t b[RSA_FINGERPRINT_SIZE], size_t bits)
{
    if (bits < 64 || bits > 256)
        return -1;
    size_t full = bits / 8, rest = bits % 8;
    uint8_t diff = 0;
    for (size_t i = 0; i < full; i++)
        diff |= a[i] ^ b[i];
    // Keeps the top rest bits of the next octet: for 67 bits, full is 8, rest is 3 and the low
    // octet of 0xff00 >> 3 is 0xe0. At 256 bits rest is 0 and nothing past the end is read.
    if (rest)
        diff |= uint8_t((a[full] ^ b[full]) & (0xff00 >> rest));
    return diff ? -1 : 0;
}

// Reads and writes exactly rsa_size octets. out is written only in the last step, so rsa_encrypt
// can pass the same buffer as in and out.
int rsa_public(struct rsa_key *key, const uint8_t *in, uint8_t *out)
{
    size_t k = rsa_size(key);
    bigint_ptr x(bi_from_bytes(in, k)), y(bi_new(key->bits + 32, 0));
    if (!x || !y)
        return -1;
    // k octets can hold values of n and above, which would give the same result as their remainder
    // modulo n.
    if (bi_compare(x.get(), key->n) >= 0) {
        errno = EINVAL;
        return -1;
    }
    if (bi_modexp(y.get(), x.get(), key->e, key->n, &key->ctx_n) < 0 ||
        bi_to_bytes_fixed(y.get(), out, k) < 0)
        return -1;
    return int(k);
}

// Works modulo p and q separately and joins the halves; d takes no part. With p = 5, q = 11, dp =
// 3, dq = 7, qinv = 1 and x = 25: m1 = 0, m2 = 9, t = 4, h = 0 + 5 - 4 = 1, and the result is 9 +
// 1 * 11 = 20.
int rsa_private(struct rsa_key *key, const uint8_t *in, uint8_t *out)
{
    // A key from rsa_parse_spki has none of these.
    if (!key->p || !key->q || !key->dp || !key->dq || !key->qinv) {
        errno = EINVAL;
        return -1;
    }
    size_t k = rsa_size(key);
    bigint_ptr x(bi_from_bytes(in, k));
    if (!x)
        return -1;
    if (bi_compare(x.get(), key->n) >= 0) {
        errno = EINVAL;
        return -1;
    }
    unsigned bits = key->bits + 64;
    bigint_ptr m1(bi_new(bits, 0)), m2(bi_new(bits, 0)), t(bi_new(bits, 0)), h(bi_new(bits, 0));
    if (!m1 || !m2 || !t || !h)
        return -1;
    // A pointer, not a copy of the reciprocal: the first bi_modexp below sets up ctx_p, and the
    // Barrett step reads it afterwards. The || chain keeps that order.
    const struct bi_ctx *cp = &key->ctx_p;
    // h = (m1 - m2) qinv mod p, with m2 reduced mod p first: when q > p, m2
    // may exceed p and m1 + p - m2 would go below zero.
    if (bi_modexp(m1.get(), x.get(), key->dp, key->p, &key->ctx_p) < 0 ||
        bi_modexp(m2.get(), x.get(), key->dq, key->q, &key->ctx_q) < 0 ||
        bi_barrett_divmod(nullptr, t.get(), m2.get(), key->p, cp->reciprocal, cp->precision) < 0 ||
        bi_add(h.get(), m1.get(), key->p) < 0 || bi_sub(h.get(), h.get(), t.get()) < 0 ||
        bi_modmul(t.get(), h.get(), key->qinv, key->p, &key->ctx_p) < 0 ||
        // y = m2 + h q
        bi_mul(h.get(), t.get(), key->q) < 0 || bi_add(h.get(), h.get(), m2.get()) < 0 ||
        bi_to_bytes_fixed(h.get(), out, k) < 0)
        return -1;
    return int(k);
}

// The unserved octets are the last pool_avail ones of the pool. Requests larger than the whole
// pool bypass it.
int rsa_random(struct rsa_key *key, uint8_t *out, size_t len)
{
    if (len > RSA_POOL_SIZE)
        return random_bytes(out, len);
    if (key->pool_avail < len) {
        uint8_t *pool = key->pool;
        // Leftovers move to the front and fresh octets fill the rest, so none are wasted. The
        // ranges may overlap, hence memmove.
        memmove(pool, pool + RSA_POOL_SIZE - key->pool_avail, key->pool_avail);
        if (random_bytes(pool + key->pool_avail, RSA_POOL_SIZE - key->pool_avail) < 0) {
            // The leftovers have moved, so they no longer sit where pool_avail says; the pool is
            // emptied and the next call that uses it refills it whole.
            secure_zero(pool, RSA_POOL_SIZE);
            key->pool_avail = 0;
            return -1;
        }
        key->pool_avail = RSA_POOL_SIZE;
    }
    uint8_t *from = key->pool + RSA_POOL_SIZE - key->pool_avail;
    memcpy(out, from, len);
    // Served octets never serve again, nor linger.
    secure_zero(from, len);
    key->pool_avail -= uint32_t(len);
    return 0;
}
