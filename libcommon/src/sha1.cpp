// SHA-1 (FIPS 180-4).
#include "libcommon/sha1.h"

#include <cstring>

#include "libcommon/aes.h"
#include "libcommon/bytes.h"
#include "md_block.h"

namespace
{

// The message schedule is kept as a 16-word ring, computed as the rounds need it.
#define W(i)                                                                                       \
    (w[(i)&15] = rol32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// One round. wi must be used exactly once, because W(i) also writes the ring, and t is complete
// before a to e move on, since it needs their old values.
#define R(v, wi, f, k)                                                                             \
    do {                                                                                           \
        uint32_t t = rol32(a, 5) + (f) + e + (k) + (wi);                                           \
        e = d;                                                                                     \
        d = c;                                                                                     \
        c = rol32(b, 30);                                                                          \
        b = a;                                                                                     \
        a = t;                                                                                     \
    } while (0)

void sha1_transform(uint32_t state[5], const uint8_t *block)
{
    // Holds the latest 16 schedule words. Round 16 mixes slots 13, 8, 2 and 0 and puts the result
    // in slot 0, whose old word no later round reads.
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Unrolled, the rotation of a..e becomes register renaming.
    int i = 0;
#pragma GCC unroll 16
    // i runs on through all five loops. The first 16 rounds take the block's words as loaded; from
    // round 16 on W(i) derives them.
    for (; i < 16; i++)
        R(i, w[i], d ^ (b & (c ^ d)), 0x5a827999);
#pragma GCC unroll 20
    for (; i < 20; i++)
        R(i, W(i), d ^ (b & (c ^ d)), 0x5a827999);
#pragma GCC unroll 20
    for (; i < 40; i++)
        R(i, W(i), b ^ c ^ d, 0x6ed9eba1);
#pragma GCC unroll 20
    // A majority vote per bit: the result is 1 where at least two of b, c and d are 1.
    for (; i < 60; i++)
        R(i, W(i), (b & c) | (d & (b | c)), 0x8f1bbcdc);
#pragma GCC unroll 20
    for (; i < 80; i++)
        R(i, W(i), b ^ c ^ d, 0xca62c1d6);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

void sha1_init(struct sha1_ctx *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = ctx->count[1] = 0;
}

void sha1_update(struct sha1_ctx *ctx, const void *data, size_t len)
{
    if (!len)
        return; // data may be null
    // The bit count gives the fill of the buffer: 800 bits are 100 bytes, one full block and 36
    // left over. Read it before md_count_add changes the count.
    size_t have = (ctx->count[0] >> 3) & 63;
    md_count_add(ctx->count, len);
    md_block_update<sha1_transform>(ctx->state, ctx->buffer, have,
                                    static_cast<const uint8_t *>(data), len);
}

void sha1_final(struct sha1_ctx *ctx, uint8_t digest[SHA1_DIGEST_SIZE])
{
    uint8_t length[8];
    // The padding ends with the message length in bits as a big-endian 64-bit number, so the high
    // word goes first.
    store_be32(length, ctx->count[1]);
    store_be32(length + 4, ctx->count[0]);
    md_block_final<sha1_transform>(ctx->state, ctx->buffer, (ctx->count[0] >> 3) & 63, length);
    for (int i = 0; i < 5; i++)
        store_be32(digest + 4 * i, ctx->state[i]);
    // Wipes the chaining state and leftover message bytes; the context needs sha1_init before it
    // is used again.
    secure_zero(ctx, sizeof(*ctx));
}
