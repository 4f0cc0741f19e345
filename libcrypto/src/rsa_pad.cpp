// RSA encryption padding (RFC 8017: EME-PKCS1-v1_5 and EME-OAEP with SHA-1)
// and the encrypt and decrypt operations.  Unpadding runs in constant time:
// whether a block was well formed, and where its message starts, must not
// show in the time taken (Bleichenbacher's and Manger's attacks).
#include <cerrno>
#include <cstring>

#include "libcommon/aes.h"
#include "libcommon/bytes.h"
#include "libcommon/common.h"
#include "libcommon/sha1.h"
#include "libcrypto/rsa.h"

namespace
{

constexpr size_t HASH_LEN = SHA1_DIGEST_SIZE;
constexpr size_t PKCS1_MIN_PAD = 8;
// The largest block of any key this module builds or parses.
constexpr size_t MAX_BLOCK = RSA_MAX_BITS / 8;

// Masks: all ones for true, zero for false.
inline uint32_t ct_msb(uint32_t x)
{
    return 0u - (x >> 31);
}
inline uint32_t ct_is_zero(uint32_t x)
{
    return ct_msb(~x & (x - 1));
}
inline uint32_t ct_eq(uint32_t a, uint32_t b)
{
    return ct_is_zero(a ^ b);
}
inline uint32_t ct_lt(uint32_t a, uint32_t b)
{
    return ct_msb(a ^ ((a ^ b) | ((a - b) ^ b)));
}
inline uint32_t ct_select(uint32_t mask, uint32_t a, uint32_t b)
{
    return (mask & a) | (~mask & b);
}
inline uint8_t ct_select8(uint32_t mask, uint8_t a, uint8_t b)
{
    return uint8_t(ct_select(mask, a, b));
}

// Moves buf[delta..len) to the front in log2(len) passes whose memory
// accesses do not depend on delta.
void ct_shift_down(uint8_t *buf, size_t len, uint32_t delta)
{
    for (size_t shift = 1; shift < len; shift <<= 1) {
        uint32_t mask = ~ct_is_zero(delta & uint32_t(shift));
        for (size_t i = 0; i + shift < len; i++)
            buf[i] = ct_select8(mask, buf[i + shift], buf[i]);
    }
}

// out[i] = buf[i] for i < mlen when good, else 0, for every i < len.
void ct_copy_out(uint8_t *out, const uint8_t *buf, size_t len, uint32_t mlen, uint32_t good)
{
    for (size_t i = 0; i < len; i++)
        out[i] = ct_select8(good & ct_lt(uint32_t(i), mlen), buf[i], 0);
}

// MGF1 with SHA-1: target ^= SHA-1(seed || counter) for counters 0, 1, ...
void mgf1_sha1_xor(uint8_t *target, size_t len, const uint8_t *seed, size_t seed_len)
{
    for (uint32_t counter = 0; len; counter++) {
        uint8_t c[4], h[HASH_LEN];
        store_be32(c, counter);
        struct sha1_ctx ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, seed, seed_len);
        sha1_update(&ctx, c, sizeof(c));
        sha1_final(&ctx, h);
        size_t n = len < HASH_LEN ? len : HASH_LEN;
        for (size_t i = 0; i < n; i++)
            target[i] ^= h[i];
        target += n;
        len -= n;
        secure_zero(h, sizeof(h));
    }
}

void label_hash(const uint8_t *label, size_t label_len, uint8_t out[HASH_LEN])
{
    struct sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, label, label_len);
    sha1_final(&ctx, out);
}

int fail(int err)
{
    errno = err;
    return -1;
}

// The unpadding steps, returning the message length or -1 as a value chosen
// without a branch.
int pkcs1_unpad(size_t k, const uint8_t *in, size_t in_len, uint8_t *out)
{
    if (in_len != k || k < 11 || k > MAX_BLOCK)
        return -1;
    uint8_t buf[MAX_BLOCK];
    memcpy(buf, in, k);
    uint32_t good = ct_is_zero(buf[0]) & ct_eq(buf[1], 2);
    // The first zero after the two leading octets; every octet is looked at.
    uint32_t found = 0, zero = 0;
    for (size_t i = 2; i < k; i++) {
        uint32_t z = ct_is_zero(buf[i]);
        zero = ct_select(~found & z, uint32_t(i), zero);
        found |= z;
    }
    good &= found & ~ct_lt(zero, 2 + PKCS1_MIN_PAD);
    // The message may start at octet 11 at the earliest.
    size_t room = k - 11;
    uint32_t mlen = uint32_t(k) - zero - 1;
    ct_shift_down(buf + 11, room, good & (zero + 1 - 11));
    ct_copy_out(out, buf + 11, room, mlen, good);
    secure_zero(buf, k);
    return int(ct_select(good, mlen, uint32_t(-1)));
}

int oaep_decode(size_t k, const uint8_t *label, size_t label_len, const uint8_t *in, size_t in_len,
                uint8_t *out)
{
    if (in_len != k || k < 2 * HASH_LEN + 2 || k > MAX_BLOCK)
        return -1;
    uint8_t buf[MAX_BLOCK], lhash[HASH_LEN];
    memcpy(buf, in, k);
    uint8_t *seed = buf + 1, *db = buf + 1 + HASH_LEN;
    size_t db_len = k - 1 - HASH_LEN;
    mgf1_sha1_xor(seed, HASH_LEN, db, db_len);
    mgf1_sha1_xor(db, db_len, seed, HASH_LEN);
    label_hash(label, label_len, lhash);
    uint32_t diff = 0;
    for (size_t i = 0; i < HASH_LEN; i++)
        diff |= lhash[i] ^ db[i];
    uint32_t good = ct_is_zero(buf[0]) & ct_is_zero(diff);
    // After the label hash: zeros, then 01; any other first non-zero octet
    // (or none) is bad.
    uint32_t found = 0, one = 0;
    for (size_t i = HASH_LEN; i < db_len; i++) {
        uint32_t nonzero = ~ct_is_zero(db[i]);
        uint32_t first = ~found & nonzero;
        one = ct_select(first, uint32_t(i), one);
        good &= ~(first & ~ct_eq(db[i], 1));
        found |= nonzero;
    }
    good &= found;
    // The message may start right after the label hash and the 01.
    size_t start = HASH_LEN + 1, room = db_len - start;
    uint32_t mlen = uint32_t(db_len) - one - 1;
    ct_shift_down(db + start, room, good & (one + 1 - uint32_t(start)));
    ct_copy_out(out, db + start, room, mlen, good);
    secure_zero(buf, k);
    return int(ct_select(good, mlen, uint32_t(-1)));
}

// Key operation and unpadding into out (k octets of room); the failures are
// all the same -1 and take the time of a success.
int decrypt__(struct rsa_key *key, unsigned mode, const uint8_t *label, size_t label_len,
              const uint8_t *in, size_t in_len, uint8_t *out)
{
    size_t k = rsa_size(key);
    if (in_len != k || k > MAX_BLOCK)
        return -1;
    uint8_t em[MAX_BLOCK];
    int rc = -1;
    switch (mode & RSA_OP_MASK) {
    case RSA_OP_PUBLIC:
        rc = rsa_public(key, in, em);
        break;
    case 0:
    case RSA_OP_PRIVATE:
        rc = rsa_private(key, in, em);
        break;
    case RSA_OP_NONE:
        memcpy(em, in, k);
        rc = int(k);
        break;
    }
    if (rc >= 0) {
        switch (mode & RSA_PAD_MASK) {
        case RSA_PAD_PKCS1:
            rc = pkcs1_unpad(k, em, k, out);
            break;
        case RSA_PAD_OAEP:
            rc = oaep_decode(k, label, label_len, em, k, out);
            break;
        default:
            rc = -1;
        }
    }
    secure_zero(em, k);
    return rc;
}

} // namespace

int rsa_pkcs1_pad(struct rsa_key *key, const uint8_t *msg, size_t msg_len, uint8_t *out)
{
    size_t k = rsa_size(key);
    if (k < 11 || msg_len > k - 11)
        return fail(EINVAL);
    out[0] = 0;
    out[1] = 2;
    uint8_t *ps = out + 2;
    size_t len = k - msg_len - 3;
    // Non-zero random octets: each zero is replaced by the last unchecked
    // octet, and the tail so freed is drawn again.
    for (size_t start = 0; start < len;) {
        if (rsa_random(key, ps + start, len - start) < 0)
            return -1;
        size_t end = len;
        for (size_t i = start; i < end;) {
            if (ps[i] == 0)
                ps[i] = ps[--end];
            else
                i++;
        }
        start = end;
    }
    ps[len] = 0;
    if (msg_len) // msg may be null then
        memcpy(ps + len + 1, msg, msg_len);
    return int(k);
}

int rsa_pkcs1_unpad(const struct rsa_key *key, const uint8_t *in, size_t in_len, uint8_t *out)
{
    int rc = pkcs1_unpad(rsa_size(key), in, in_len, out);
    return rc < 0 ? fail(EBADMSG) : rc;
}

int rsa_oaep_encode(struct rsa_key *key, const uint8_t *label, size_t label_len, const uint8_t *msg,
                    size_t msg_len, uint8_t *out)
{
    size_t k = rsa_size(key);
    if (k <= 2 * HASH_LEN + 2 || msg_len > k - 2 * HASH_LEN - 2)
        return fail(EINVAL);
    // 00, seed, DB = label hash, zeros, 01, message; then the two masks.
    uint8_t *seed = out + 1, *db = out + 1 + HASH_LEN;
    size_t db_len = k - 1 - HASH_LEN;
    out[0] = 0;
    label_hash(label, label_len, db);
    memset(db + HASH_LEN, 0, db_len - HASH_LEN - msg_len - 1);
    db[db_len - msg_len - 1] = 1;
    if (msg_len)
        memcpy(db + db_len - msg_len, msg, msg_len);
    if (rsa_random(key, seed, HASH_LEN) < 0)
        return -1;
    mgf1_sha1_xor(db, db_len, seed, HASH_LEN);
    mgf1_sha1_xor(seed, HASH_LEN, db, db_len);
    return int(k);
}

int rsa_oaep_decode(const struct rsa_key *key, const uint8_t *label, size_t label_len,
                    const uint8_t *in, size_t in_len, uint8_t *out)
{
    int rc = oaep_decode(rsa_size(key), label, label_len, in, in_len, out);
    return rc < 0 ? fail(EBADMSG) : rc;
}

int rsa_encrypt(struct rsa_key *key, unsigned mode, const uint8_t *label, size_t label_len,
                const uint8_t *msg, size_t msg_len, uint8_t *out)
{
    int rc;
    switch (mode & RSA_PAD_MASK) {
    case RSA_PAD_PKCS1:
        rc = rsa_pkcs1_pad(key, msg, msg_len, out);
        break;
    case RSA_PAD_OAEP:
        rc = rsa_oaep_encode(key, label, label_len, msg, msg_len, out);
        break;
    default:
        return fail(EINVAL);
    }
    if (rc < 0)
        return -1;
    switch (mode & RSA_OP_MASK) {
    case 0:
    case RSA_OP_PUBLIC:
        return rsa_public(key, out, out);
    case RSA_OP_PRIVATE:
        return rsa_private(key, out, out);
    default:
        return fail(EINVAL);
    }
}

int rsa_decrypt(struct rsa_key *key, unsigned mode, const uint8_t *label, size_t label_len,
                const uint8_t *in, size_t in_len, uint8_t *out)
{
    int rc = decrypt__(key, mode, label, label_len, in, in_len, out);
    return rc < 0 ? fail(EBADMSG) : rc;
}

int rsa_decrypt_or_random(struct rsa_key *key, unsigned mode, const uint8_t *label,
                          size_t label_len, const uint8_t *in, size_t in_len, uint8_t *out,
                          size_t out_len)
{
    if (out_len > MAX_BLOCK)
        return fail(EINVAL);
    uint8_t random[MAX_BLOCK], msg[MAX_BLOCK] = {};
    // Drawn first and always, so that the pool and the time do not tell.
    if (rsa_random(key, random, out_len) < 0)
        return -1;
    int rc = decrypt__(key, mode, label, label_len, in, in_len, msg);
    uint32_t good = ct_eq(uint32_t(rc), uint32_t(out_len));
    for (size_t i = 0; i < out_len; i++)
        out[i] = ct_select8(good, msg[i], random[i]);
    secure_zero(random, out_len);
    secure_zero(msg, sizeof(msg));
    return int(out_len);
}
