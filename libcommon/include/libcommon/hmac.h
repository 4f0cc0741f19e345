// HMAC (RFC 2104) over MD5, SHA-1 and SHA-256, and PBKDF2-HMAC-SHA1 (RFC 8018).
// Contexts are caller-owned; keys of any length; nothing allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/md5.h"
#include "libcommon/sha1.h"
#include "libcommon/sha256.h"

struct hmac_md5_ctx {
    struct md5_ctx md5;
    uint8_t opad[MD5_BLOCK_SIZE]; // key XOR 0x5c
};

struct hmac_sha1_ctx {
    struct sha1_ctx sha1;
    uint8_t opad[SHA1_BLOCK_SIZE];
};

struct hmac_sha256_ctx {
    struct sha256_ctx sha256;
    uint8_t opad[SHA256_BLOCK_SIZE];
};

void hmac_md5_init(struct hmac_md5_ctx *ctx, const void *key, size_t key_len);
void hmac_md5_update(struct hmac_md5_ctx *ctx, const void *data, size_t len);
// Writes the 16-byte MAC and wipes the whole context.
void hmac_md5_final(struct hmac_md5_ctx *ctx, uint8_t mac[MD5_DIGEST_SIZE]);

void hmac_sha1_init(struct hmac_sha1_ctx *ctx, const void *key, size_t key_len);
void hmac_sha1_update(struct hmac_sha1_ctx *ctx, const void *data, size_t len);
// Writes the 20-byte MAC and wipes the whole context.
void hmac_sha1_final(struct hmac_sha1_ctx *ctx, uint8_t mac[SHA1_DIGEST_SIZE]);

void hmac_sha256_init(struct hmac_sha256_ctx *ctx, const void *key, size_t key_len);
void hmac_sha256_update(struct hmac_sha256_ctx *ctx, const void *data, size_t len);
// Writes the 32-byte MAC and wipes the whole context.
void hmac_sha256_final(struct hmac_sha256_ctx *ctx, uint8_t mac[SHA256_DIGEST_SIZE]);

// PBKDF2 with HMAC-SHA1: out_len bytes derived from the NUL-terminated
// passphrase and the salt; 0 or 1 iterations both mean one.  The WPA
// passphrase-to-PSK conversion is pbkdf2_sha1(psk, 32, pass, ssid, ssid_len, 4096).
void pbkdf2_sha1(uint8_t *out, size_t out_len, const char *passphrase, const uint8_t *salt,
                 size_t salt_len, unsigned iterations);
