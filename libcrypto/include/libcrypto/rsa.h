// RSA keys: DER SubjectPublicKeyInfo (RFC 5280, RFC 3279) parse and encode,
// SHA-256 fingerprints with prefix matching, PKCS#1 v1.5 and OAEP-SHA1
// padding (RFC 8017), the public and the CRT private operation, and a pool of
// random octets for padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcrypto/bigint.h"

#define RSA_POOL_SIZE 1024
#define RSA_FINGERPRINT_SIZE 32
// Public keys accepted from a peer.
#define RSA_MIN_BITS 1024
#define RSA_MAX_BITS 8192
// ... with a public exponent of at most 2^32 + 1 (33 bits).
#define RSA_MAX_EXPONENT_BITS 33

// Mode word of rsa_encrypt and rsa_decrypt: padding in bits 0-1, key
// operation in bits 2-3.
#define RSA_PAD_OAEP 1  // EME-OAEP with SHA-1 and MGF1-SHA1
#define RSA_PAD_PKCS1 2 // EME-PKCS1-v1_5
#define RSA_PAD_MASK 3
#define RSA_OP_PUBLIC 4
#define RSA_OP_PRIVATE 8
#define RSA_OP_NONE 12 // rsa_decrypt only: the input is unpadded as it stands
#define RSA_OP_MASK 12

struct rsa_key {
    int32_t refcount;
    uint32_t bits; // of the modulus
    struct bigint *n, *e;
    struct bigint *d;                  // private exponent (private keys only)
    struct bigint *p, *q;              // primes (private keys only)
    struct bigint *dp, *dq, *qinv;     // CRT exponents and coefficient
    uint32_t pool_avail;               // the unused octets are the last pool_avail
    uint8_t pool[RSA_POOL_SIZE];       // random octets for padding
    struct bi_ctx ctx_n, ctx_p, ctx_q; // Barrett contexts kept between operations
};

// A public key from a DER SubjectPublicKeyInfo of rsaEncryption: a new key
// (refcount 1) or NULL (EBADMSG for an encoding or a key outside 1024-8192
// bits with an odd exponent 3 <= e <= 2^32 + 1, e < n; ENOMEM).
struct rsa_key *rsa_parse_spki(const uint8_t *der, size_t len);
// A private key from a DER PKCS#1 RSAPrivateKey (two primes, version 0);
// its parts must agree (n = p q, CRT values below their primes), or NULL.
struct rsa_key *rsa_parse_private(const uint8_t *der, size_t len);
// The key's SubjectPublicKeyInfo: returns its DER length and writes it only
// when `size` suffices (out may then be NULL).
size_t rsa_encode_spki(uint8_t *out, size_t size, const struct rsa_key *key);
// Drops one reference; the last one wipes and frees the key.  NULL is ignored.
void rsa_release(struct rsa_key *key);
// k, the octets of every block: (bits + 7) / 8.
size_t rsa_size(const struct rsa_key *key);

// SHA-256 of the key's own SubjectPublicKeyInfo encoding (canonical, not the
// octets received): 0, or -1 when out of memory.
int rsa_fingerprint(const struct rsa_key *key, uint8_t out[RSA_FINGERPRINT_SIZE]);
// 0 when the first `bits` bits of the two fingerprints are equal, -1 when not
// or unless 64 <= bits <= 256.  Takes the same time wherever they differ.
int rsa_fingerprint_match(const uint8_t a[RSA_FINGERPRINT_SIZE],
                          const uint8_t b[RSA_FINGERPRINT_SIZE], size_t bits);

// Pads the message into the k octets of `out` and applies the key operation
// in place: k, or -1 (EINVAL bad mode or message too long, ENOMEM, or the
// random source's error).
int rsa_encrypt(struct rsa_key *key, unsigned mode, const uint8_t *label, size_t label_len,
                const uint8_t *msg, size_t msg_len, uint8_t *out);
// Key operation on the k input octets, then unpadding into `out`, which has
// room for k octets: the message length, or -1.  Every failure (bad length,
// padding, memory) is -1 with errno EBADMSG, so none can be told apart, and
// a bad padding takes the time of a good one.
int rsa_decrypt(struct rsa_key *key, unsigned mode, const uint8_t *label, size_t label_len,
                const uint8_t *in, size_t in_len, uint8_t *out);
// For a key exchange that must not reveal a failed decryption: `out_len`
// random octets are always drawn, and `out` receives the decrypted message
// when it is exactly out_len octets long, else the random octets, selected
// without a branch.  Returns out_len, or -1 only when the random source fails.
int rsa_decrypt_or_random(struct rsa_key *key, unsigned mode, const uint8_t *label,
                          size_t label_len, const uint8_t *in, size_t in_len, uint8_t *out,
                          size_t out_len);

// out = in^e mod n, k octets each: k, or -1 (EINVAL when in >= n, ENOMEM).
int rsa_public(struct rsa_key *key, const uint8_t *in, uint8_t *out);
// out = in^d mod n by the CRT: k, or -1 (EINVAL without the CRT values or
// when in >= n, ENOMEM).
int rsa_private(struct rsa_key *key, const uint8_t *in, uint8_t *out);
// Random octets from the key's pool, refilled from /dev/urandom: 0 or -1.
int rsa_random(struct rsa_key *key, uint8_t *out, size_t len);

// The padding steps, exposed for tests: each returns k or the message length,
// or -1; the unpadding output has room for k octets.
int rsa_pkcs1_pad(struct rsa_key *key, const uint8_t *msg, size_t msg_len, uint8_t *out);
int rsa_pkcs1_unpad(const struct rsa_key *key, const uint8_t *in, size_t in_len, uint8_t *out);
int rsa_oaep_encode(struct rsa_key *key, const uint8_t *label, size_t label_len, const uint8_t *msg,
                    size_t msg_len, uint8_t *out);
int rsa_oaep_decode(const struct rsa_key *key, const uint8_t *label, size_t label_len,
                    const uint8_t *in, size_t in_len, uint8_t *out);
