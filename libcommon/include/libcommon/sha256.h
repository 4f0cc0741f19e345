// SHA-256 message digest (FIPS 180-4), streaming, on a caller-owned context.
#pragma once

#include <cstddef>
#include <cstdint>

#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE 64

struct sha256_ctx {
    uint8_t data[64];
    uint32_t datalen;   // bytes pending in data
    uint32_t bitlen[2]; // message length in bits, low word first
    uint32_t state[8];
};

void sha256_init(struct sha256_ctx *ctx);
// Any split of the input into calls gives the same digest.
void sha256_update(struct sha256_ctx *ctx, const void *data, size_t len);
// Writes the 32-byte digest and wipes the context.
void sha256_final(struct sha256_ctx *ctx, uint8_t digest[SHA256_DIGEST_SIZE]);
