// AES-128 encryption (FIPS 197) behind the operation table `aes_ops_table`,
// AES-CCM (RFC 3610) one-shot and streaming, AES-CMAC (RFC 4493), AES key
// wrap (RFC 3394, wrapping only), and the wipe and compare every key holder uses.
#pragma once

#include <cstddef>
#include <cstdint>

#define AES_BLOCK_SIZE 16
#define AES_KEY_SIZE 16
// Associated data must stay below this: only the two-byte length form is encoded.
#define AES_CCM_MAX_AAD 0xff00

// The expanded key: 11 round keys of four big-endian words.
struct aes_key {
    uint32_t rk[44];
};

// Streaming CCM state, on the caller's stack.
struct aes_ccm_ctx {
    uint8_t ctr[16];       // counter block A_i: flags, nonce, counter
    uint8_t s0[16];        // E(K, A_0), the tag mask
    uint8_t keystream[16]; // E(K, A_i) of the current partial block
    uint8_t mac[16];       // CBC-MAC state
    uint32_t total;        // payload bytes processed
    uint32_t counter;      // next counter value, 1 after start
};

// Every AES and CCM operation goes through aes_ops_table, loaded at the call,
// so that a faster implementation can be put in its slots.
struct aes_ops {
    // One block; in and out may be the same buffer.
    void (*encrypt)(const struct aes_key *key, const uint8_t in[16], uint8_t out[16]);
    void (*set_key)(struct aes_key *key, const uint8_t k[16]);
    // 0 when the first mic_len bytes of the tag match `mic`, else -1 (EBADMSG).
    // The payload has been decrypted in place already; the state is wiped.
    int (*ccm_decrypt_finish)(const struct aes_key *key, struct aes_ccm_ctx *ctx,
                              const uint8_t *mic, size_t mic_len);
    // Decrypts in place; any split of the payload into calls gives one result.
    void (*ccm_decrypt_update)(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *data,
                               size_t len);
    // Nonce 7 to 13 bytes, tag 4 to 16 bytes and even, associated data below
    // AES_CCM_MAX_AAD, payload within what 15 - nonce_len length bytes and a
    // 32-bit count hold; otherwise -1 with errno EINVAL.
    int (*ccm_decrypt_start)(const struct aes_key *key, struct aes_ccm_ctx *ctx,
                             const uint8_t *nonce, size_t nonce_len, const uint8_t *aad,
                             size_t aad_len, size_t mic_len, size_t payload_len);
    // One-shot: 0, -1 with EBADMSG on a wrong tag (data is left decrypted), or
    // -1 with EINVAL on the bounds of ccm_decrypt_start.
    int (*ccm_decrypt)(const struct aes_key *key, const uint8_t *nonce, size_t nonce_len,
                       const uint8_t *aad, size_t aad_len, const uint8_t *mic, size_t mic_len,
                       uint8_t *data, size_t len);
    // Writes the first mic_len bytes of the tag and wipes the state.
    void (*ccm_encrypt_finish)(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *mic,
                               size_t mic_len);
    void (*ccm_encrypt_update)(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *data,
                               size_t len);
    int (*ccm_encrypt_start)(const struct aes_key *key, struct aes_ccm_ctx *ctx,
                             const uint8_t *nonce, size_t nonce_len, const uint8_t *aad,
                             size_t aad_len, size_t mic_len, size_t payload_len);
    // One-shot: 0, or -1 with EINVAL (nothing written) on the bounds above.
    int (*ccm_encrypt)(const struct aes_key *key, const uint8_t *nonce, size_t nonce_len,
                       const uint8_t *aad, size_t aad_len, uint8_t *mic, size_t mic_len,
                       uint8_t *data, size_t len);
    void (*clear_key)(struct aes_key *key);
    void (*ccm_set_key)(struct aes_key *key, const uint8_t k[16]);
};

extern struct aes_ops aes_ops_table;

// The software routines behind the table's slots.
void aes_encrypt_block(const struct aes_key *key, const uint8_t in[16], uint8_t out[16]);
void aes_expand_key(struct aes_key *key, const uint8_t k[16]);
int aes_ccm_start(const struct aes_key *key, struct aes_ccm_ctx *ctx, const uint8_t *nonce,
                  size_t nonce_len, const uint8_t *aad, size_t aad_len, size_t mic_len,
                  size_t payload_len);
void aes_ccm_encrypt_update(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *data,
                            size_t len);
void aes_ccm_decrypt_update(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *data,
                            size_t len);
void aes_ccm_encrypt_finish(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *mic,
                            size_t mic_len);
int aes_ccm_decrypt_finish(const struct aes_key *key, struct aes_ccm_ctx *ctx, const uint8_t *mic,
                           size_t mic_len);
int aes_ccm_encrypt(const struct aes_key *key, const uint8_t *nonce, size_t nonce_len,
                    const uint8_t *aad, size_t aad_len, uint8_t *mic, size_t mic_len, uint8_t *data,
                    size_t len);
int aes_ccm_decrypt(const struct aes_key *key, const uint8_t *nonce, size_t nonce_len,
                    const uint8_t *aad, size_t aad_len, const uint8_t *mic, size_t mic_len,
                    uint8_t *data, size_t len);
void aes_clear_key(struct aes_key *key);
void aes_ccm_set_key(struct aes_key *key, const uint8_t k[16]);

// Slot set_key of the table.
void aes_set_key(struct aes_key *key, const uint8_t k[16]);

struct aes_cmac_ctx {
    uint8_t x[16];    // chaining value
    uint8_t last[16]; // pending final block, kept until final picks its subkey
    uint8_t n;        // bytes in last, 0 to 16
};

void aes_cmac_init(struct aes_cmac_ctx *ctx);
void aes_cmac_update(const struct aes_key *key, struct aes_cmac_ctx *ctx, const void *data,
                     size_t len);
// Writes the 16-byte MAC and wipes the context.
void aes_cmac_final(const struct aes_key *key, struct aes_cmac_ctx *ctx, uint8_t mac[16]);

// Wraps n 64-bit key blocks in place: buf holds them in its first 8n bytes and
// must have room for 8(n + 1), which it holds afterwards.
void aes_key_wrap(uint8_t *buf, size_t n, const uint8_t kek[16]);

// A memset the compiler cannot drop: for keys and contexts about to go out of scope.
void secure_zero(void *p, size_t len);
// 0 when equal, else non-zero (the OR of the byte differences); the time taken
// depends on len only.
int ct_compare(const void *a, const void *b, size_t len);
