// Integrity and key-data protection of EAPOL-Key frames (MIC keyed with the
// KCK by Key Descriptor Version, key data encrypted with the KEK) and the MIC
// of the Fast BSS Transition element.
//
// Frame offsets are from the EAPOL header: Key Information 5-6 (its bits 0-2
// the Key Descriptor Version), EAPOL-Key IV 49-64, Key MIC 81-96, Key Data
// Length 97-98 (big-endian), Key Data from 99.
#pragma once

#include <cstddef>
#include <cstdint>

#define DOT11_EAPOL_KEY_IV 49
#define DOT11_EAPOL_KEY_MIC 81
#define DOT11_EAPOL_KEY_DATA_LEN 97
#define DOT11_EAPOL_KEY_DATA 99
#define DOT11_EAPOL_MIC_LEN 16
// What key wrap adds to key data of 16 bytes or more: up to 7 pad bytes and
// the 8-byte integrity block.  (Shorter key data is first padded to 16 bytes.)
#define DOT11_EAPOL_KEY_WRAP_ROOM 16

// The Key Descriptor Version of an EAPOL-Key frame (at least 7 bytes).
static inline unsigned dot11_eapol_key_version(const uint8_t *frame)
{
    return frame[6] & 7;
}

// Zeroes the 16-byte `mic`, then computes the MIC named by the frame's Key
// Descriptor Version (1 HMAC-MD5, 2 HMAC-SHA-1, 3 AES-128-CMAC) over frame
// bytes 0-80, sixteen zeros for the Key MIC field and the Key Data Length
// with the key data.  `mic` may be the frame's own Key MIC field.  0, or -1
// (EINVAL) for another version or a frame of `len` bytes too short for
// 99 + Key Data Length.
int dot11_eapol_key_mic(const uint8_t *kck, const uint8_t *frame, size_t len, uint8_t mic[16]);

// Encrypts the key data in place by the Key Descriptor Version: 1 RC4 keyed
// with IV || KEK (the IV field takes the next 16 bytes of the nonce counter,
// the first 256 keystream bytes are dropped); 2 and 3 AES key wrap, after
// padding the key data with 0xDD and zeros to a multiple of 8 and at least
// 16 bytes, Key Data Length then growing by the padding and 8.  `size` is
// what the frame's buffer holds from its first byte.  0, or -1 (EINVAL,
// nothing changed) for another version or when the result would not fit.
int dot11_eapol_key_encrypt(const uint8_t *kek, uint8_t counter[32], uint8_t *frame, size_t size);

// The AES-128-CMAC of an FT exchange under the KCK over STA address, AP
// address, the transaction sequence number, the `count` elements whole and
// the FT element `ftie` with its MIC field as zeros; written to the 16-byte
// `mic` (which may be the FT element's own MIC field).  0, or -1 (EINVAL)
// when the FT element is too short to hold its MIC or its MIC Control
// element count is not count + 1.
int dot11_ft_mic(const uint8_t *kck, const uint8_t *ap, const uint8_t *sta, const uint8_t *ftie,
                 const uint8_t *const *ies, size_t count, uint8_t seq, uint8_t mic[16]);
