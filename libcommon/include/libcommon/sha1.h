// SHA-1 message digest (FIPS 180-4), streaming, on a caller-owned context.
#pragma once

#include <cstddef>
#include <cstdint>

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64

struct sha1_ctx {
    uint32_t state[5];
    uint32_t count[2]; // message length in bits, low word first
    uint8_t buffer[64];
};

void sha1_init(struct sha1_ctx *ctx);
// Any split of the input into calls gives the same digest.
void sha1_update(struct sha1_ctx *ctx, const void *data, size_t len);
// Writes the 20-byte digest and wipes the context.
void sha1_final(struct sha1_ctx *ctx, uint8_t digest[SHA1_DIGEST_SIZE]);
