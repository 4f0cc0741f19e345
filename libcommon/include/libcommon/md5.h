// MD5 message digest (RFC 1321), streaming, on a caller-owned context.
#pragma once

#include <cstddef>
#include <cstdint>

#define MD5_DIGEST_SIZE 16
#define MD5_BLOCK_SIZE 64

struct md5_ctx {
    uint32_t state[4];
    uint32_t count[2]; // message length in bits, low word first
    uint8_t buffer[64];
};

void md5_init(struct md5_ctx *ctx);
// Any split of the input into calls gives the same digest.
void md5_update(struct md5_ctx *ctx, const void *data, size_t len);
// Writes the 16-byte digest and wipes the context.
void md5_final(struct md5_ctx *ctx, uint8_t digest[MD5_DIGEST_SIZE]);
