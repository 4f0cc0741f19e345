// SHA-256 (FIPS 180-4).
#include "libcommon/sha256.h"

#include <cstring>

#include "libcommon/aes.h"
#include "libcommon/bytes.h"
#include "md_block.h"

namespace
{

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256_transform(uint32_t state[8], const uint8_t *block)
{
    // The whole schedule first: the rounds then read it without dependencies.
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    // Each word depends on four earlier ones, so they are computed in order: w[16] comes from
    // w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Unrolled, the rotation of a..h becomes register renaming.
#pragma GCC unroll 64
    for (int i = 0; i < 64; i++) {
        // The term g ^ (e & (f ^ g)) takes the bit of f where e is 1 and that of g where e is 0.
        uint32_t t1 =
            h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + (g ^ (e & (f ^ g))) + K[i] + w[i];
        // The last term is the majority of a, b and c for each bit.
        uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) | (c & (a | b)));
        // Shift from h downwards so that each variable gets its neighbour's old value; e must read
        // d before d takes c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the old state chains the blocks: the sum is the input state for the next one.
    // Additions wrap modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

void sha256_init(struct sha256_ctx *ctx)
{
    static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->state, iv, sizeof(iv));
    // datalen counts the bytes waiting in data for a full block, while bitlen covers the whole
    // message, low word first.
    ctx->datalen = 0;
    ctx->bitlen[0] = ctx->bitlen[1] = 0;
}

void sha256_update(struct sha256_ctx *ctx, const void *data, size_t len)
{
    if (!len)
        return; // data may be null
    md_count_add(ctx->bitlen, len);
    // The return value is the new fill of the buffer, from which the next update or the final
    // padding starts.
    ctx->datalen = uint32_t(md_block_update<sha256_transform>(
        ctx->state, ctx->data, ctx->datalen, static_cast<const uint8_t *>(data), len));
}

void sha256_final(struct sha256_ctx *ctx, uint8_t digest[SHA256_DIGEST_SIZE])
{
    uint8_t length[8];
    // The length is stored big-endian with the high word first, the reverse of the order in
    // bitlen.
    store_be32(length, ctx->bitlen[1]);
    store_be32(length + 4, ctx->bitlen[0]);
    md_block_final<sha256_transform>(ctx->state, ctx->data, ctx->datalen, length);
    for (int i = 0; i < 8; i++)
        store_be32(digest + 4 * i, ctx->state[i]);
    // Clears the state and the message remains, so a new message has to start with sha256_init.
    secure_zero(ctx, sizeof(*ctx));
}
