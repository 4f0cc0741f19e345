// RC4 with an initial keystream discard, and RC4 fused with the CRC-32 of the
// plaintext (the WEP and TKIP integrity check value).
#pragma once

#include <cstddef>
#include <cstdint>

struct rc4 {
    uint8_t S[256];
    uint32_t i, j; // only the low 8 bits are used
};

// Key schedule over key_len bytes (repeated), then `skip` keystream bytes dropped.
void rc4_init(struct rc4 *state, const uint8_t *key, size_t key_len, size_t skip);
// XORs the keystream into buf; a message may be processed in several calls.
void rc4_crypt(struct rc4 *state, uint8_t *buf, size_t len);
// Encrypts in place and returns the CRC-32 (IEEE 802.3) of the plaintext continued
// from `crc`: start with 0 and chain calls; the result is the ICV, sent little-endian.
uint32_t rc4_encrypt_crc32(struct rc4 *state, uint32_t crc, uint8_t *buf, size_t len);
// Decrypts in place and returns the CRC-32 of the decrypted plaintext, continued from `crc`.
uint32_t rc4_decrypt_crc32(struct rc4 *state, uint32_t crc, uint8_t *buf, size_t len);
