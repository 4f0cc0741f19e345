// HMAC (RFC 2104) over the three digests, and PBKDF2-HMAC-SHA1 (RFC 8018).
#include "libcommon/hmac.h"

#include <algorithm>
#include <cstring>

#include "libcommon/aes.h"
#include "libcommon/bytes.h"

namespace
{

// The digest operations of one hash, so that the HMAC steps are written once.
template <typename Ctx, size_t Size, void (*Init)(Ctx *),
          void (*Update)(Ctx *, const void *, size_t), void (*Final)(Ctx *, uint8_t *)>
struct digest {
    using ctx = Ctx;
    static constexpr size_t size = Size;
    static void init(Ctx *c) { Init(c); }
    static void update(Ctx *c, const void *p, size_t n) { Update(c, p, n); }
    static void final(Ctx *c, uint8_t *out) { Final(c, out); }
};

using md5 = digest<md5_ctx, MD5_DIGEST_SIZE, md5_init, md5_update, md5_final>;
using sha1 = digest<sha1_ctx, SHA1_DIGEST_SIZE, sha1_init, sha1_update, sha1_final>;
using sha256 = digest<sha256_ctx, SHA256_DIGEST_SIZE, sha256_init, sha256_update, sha256_final>;

// MD5, SHA-1 and SHA-256 all take input in 64-byte blocks. A hash with another block size could
// not use these templates as they are.
constexpr size_t block_size = 64;

// Starts `inner` on the key's inner pad and leaves the outer pad block in `opad`.
template <typename D>
void hmac_init__(typename D::ctx *inner, uint8_t opad[block_size], const void *key, size_t key_len)
{
    uint8_t k[block_size] = {};
    // A key longer than a block is replaced by its digest, so a 65-byte key becomes 20 bytes under
    // SHA-1. A 64-byte key is used as it is. Shorter ones keep the zero padding from the
    // initializer, and with length 0 the key pointer is never read.
    if (key_len > block_size) {
        typename D::ctx c;
        D::init(&c);
        D::update(&c, key, key_len);
        D::final(&c, k);
    } else if (key_len) {
        memcpy(k, key, key_len);
    }
    uint8_t ipad[block_size];
    for (size_t i = 0; i < block_size; i++) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5c;
    }
    D::init(inner);
    D::update(inner, ipad, block_size);
    // Both blocks reveal the key, so they are wiped before the stack is reused. The caller's opad
    // reveals it too and has to live until the final step.
    secure_zero(k, sizeof(k));
    secure_zero(ipad, sizeof(ipad));
}

template <typename D>
void hmac_final__(typename D::ctx *inner, const uint8_t opad[block_size], uint8_t *mac)
{
    // `mac` first holds the inner digest, then the result, so it must have room for a full digest
    // even if the caller wants fewer bytes. The inner context is restarted for the outer hash.
    D::final(inner, mac);
    D::init(inner);
    D::update(inner, opad, block_size);
    D::update(inner, mac, D::size);
    D::final(inner, mac);
}

} // namespace

void hmac_md5_init(struct hmac_md5_ctx *ctx, const void *key, size_t key_len)
{
    hmac_init__<md5>(&ctx->md5, ctx->opad, key, key_len);
}

void hmac_md5_update(struct hmac_md5_ctx *ctx, const void *data, size_t len)
{
    md5_update(&ctx->md5, data, len);
}

void hmac_md5_final(struct hmac_md5_ctx *ctx, uint8_t mac[MD5_DIGEST_SIZE])
{
    hmac_final__<md5>(&ctx->md5, ctx->opad, mac);
    // The wipe also removes the outer pad, so another message needs a new init with the key.
    secure_zero(ctx, sizeof(*ctx));
}

void hmac_sha1_init(struct hmac_sha1_ctx *ctx, const void *key, size_t key_len)
{
    hmac_init__<sha1>(&ctx->sha1, ctx->opad, key, key_len);
}

void hmac_sha1_update(struct hmac_sha1_ctx *ctx, const void *data, size_t len)
{
    sha1_update(&ctx->sha1, data, len);
}

void hmac_sha1_final(struct hmac_sha1_ctx *ctx, uint8_t mac[SHA1_DIGEST_SIZE])
{
    hmac_final__<sha1>(&ctx->sha1, ctx->opad, mac);
    secure_zero(ctx, sizeof(*ctx));
}

void hmac_sha256_init(struct hmac_sha256_ctx *ctx, const void *key, size_t key_len)
{
    hmac_init__<sha256>(&ctx->sha256, ctx->opad, key, key_len);
}

void hmac_sha256_update(struct hmac_sha256_ctx *ctx, const void *data, size_t len)
{
    sha256_update(&ctx->sha256, data, len);
}

void hmac_sha256_final(struct hmac_sha256_ctx *ctx, uint8_t mac[SHA256_DIGEST_SIZE])
{
    hmac_final__<sha256>(&ctx->sha256, ctx->opad, mac);
    secure_zero(ctx, sizeof(*ctx));
}

// Fills out_len bytes with blocks of 20, where each block is the XOR of a chain of HMACs. For 32
// bytes, block 1 gives 20 and block 2 the first 12 of its own. At 4096 iterations that takes 8192
// HMACs. A length of 0 writes nothing.
void pbkdf2_sha1(uint8_t *out, size_t out_len, const char *passphrase, const uint8_t *salt,
                 size_t salt_len, unsigned iterations)
{
    // The passphrase's inner and outer pad states are computed once and copied
    // for every HMAC: two compressions per iteration instead of four.
    sha1_ctx inner, outer;
    uint8_t opad[block_size];
    hmac_init__<sha1>(&inner, opad, passphrase, strlen(passphrase));
    sha1_init(&outer);
    sha1_update(&outer, opad, block_size);

    uint8_t u[SHA1_DIGEST_SIZE], t[SHA1_DIGEST_SIZE];
    sha1_ctx c;
    // Block numbers start at 1 and are hashed after the salt as four big-endian bytes, which makes
    // the blocks differ.
    for (uint32_t block = 1; out_len; block++) {
        uint8_t index[4];
        store_be32(index, block);
        // Finishing a digest changes its context, so work is done on copies and `inner` and
        // `outer` keep their pad states.
        c = inner;
        sha1_update(&c, salt, salt_len);
        sha1_update(&c, index, sizeof(index));
        sha1_final(&c, u);
        c = outer;
        sha1_update(&c, u, sizeof(u));
        sha1_final(&c, u);
        memcpy(t, u, sizeof(t));
        // The first HMAC is done above, so the loop starts at 2, and an iteration count of 0 gives
        // the same output as 1.
        for (unsigned j = 2; j <= iterations; j++) {
            c = inner;
            sha1_update(&c, u, sizeof(u));
            sha1_final(&c, u);
            c = outer;
            sha1_update(&c, u, sizeof(u));
            sha1_final(&c, u);
            for (size_t k = 0; k < sizeof(t); k++)
                t[k] ^= u[k];
        }
        size_t n = std::min(out_len, sizeof(t));
        memcpy(out, t, n);
        out += n;
        out_len -= n;
    }
    secure_zero(&inner, sizeof(inner));
    secure_zero(&outer, sizeof(outer));
    secure_zero(opad, sizeof(opad));
    secure_zero(u, sizeof(u));
    secure_zero(t, sizeof(t));
}
