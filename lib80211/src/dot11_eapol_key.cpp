// EAPOL-Key MIC and key data, and the FT element's MIC.
#include "lib80211/dot11_eapol_key.h"

#include <cerrno>
#include <cstring>

#include "lib80211/dot11_keygen.h"
#include "libcommon/aes.h"
#include "libcommon/hmac.h"
#include "libcommon/rc4.h"

namespace
{

// Stands in for the MIC field during calculation, so the frame itself need not be modified.
const uint8_t zero_mic[DOT11_EAPOL_MIC_LEN] = {};

// Big-endian, unlike the 802.11 header fields: 00 16 is 22.
size_t key_data_len(const uint8_t *frame)
{
    return size_t(frame[DOT11_EAPOL_KEY_DATA_LEN]) << 8 | frame[DOT11_EAPOL_KEY_DATA_LEN + 1];
}

void set_key_data_len(uint8_t *frame, size_t n)
{
    frame[DOT11_EAPOL_KEY_DATA_LEN] = uint8_t(n >> 8);
    frame[DOT11_EAPOL_KEY_DATA_LEN + 1] = uint8_t(n);
}

int invalid()
{
    errno = EINVAL;
    return -1;
}

// Feeds the bytes the MIC covers to `update`.
template <typename F> void covered(const uint8_t *frame, size_t kdl, F &&update)
{
    // Three runs: everything before the MIC, sixteen zero bytes in its place, then the length
    // field with the key data. Bytes beyond the stated key data are not covered.
    update(frame, DOT11_EAPOL_KEY_MIC);
    update(zero_mic, sizeof(zero_mic));
    update(frame + DOT11_EAPOL_KEY_DATA_LEN, 2 + kdl);
}

} // namespace

// Checks the lengths and the version before it writes to `mic`. Since the covered runs skip the
// MIC field, `mic` may point at that field in the frame. Encrypt the key data first, because the
// MIC covers the data and its length as sent.
int dot11_eapol_key_mic(const uint8_t *kck, const uint8_t *frame, size_t len, uint8_t mic[16])
{
    if (len < DOT11_EAPOL_KEY_DATA)
        return invalid();
    size_t kdl = key_data_len(frame);
    if (DOT11_EAPOL_KEY_DATA + kdl > len)
        return invalid();
    unsigned version = dot11_eapol_key_version(frame);
    // Leaves exactly 1, 2 and 3, so the default branch below is version 3, AES-CMAC.
    if (version < 1 || version > 3)
        return invalid();
    memset(mic, 0, DOT11_EAPOL_MIC_LEN);
    switch (version) {
    case 1: {
        struct hmac_md5_ctx ctx;
        hmac_md5_init(&ctx, kck, DOT11_KCK_LEN);
        covered(frame, kdl, [&](const void *p, size_t n) { hmac_md5_update(&ctx, p, n); });
        hmac_md5_final(&ctx, mic);
        break;
    }
    case 2: {
        struct hmac_sha1_ctx ctx;
        uint8_t full[SHA1_DIGEST_SIZE];
        hmac_sha1_init(&ctx, kck, DOT11_KCK_LEN);
        covered(frame, kdl, [&](const void *p, size_t n) { hmac_sha1_update(&ctx, p, n); });
        hmac_sha1_final(&ctx, full);
        // SHA-1 yields 20 bytes; the field takes the first 16.
        memcpy(mic, full, DOT11_EAPOL_MIC_LEN);
        secure_zero(full, sizeof(full));
        break;
    }
    default: {
        struct aes_key key;
        struct aes_cmac_ctx ctx;
        aes_set_key(&key, kck);
        aes_cmac_init(&ctx);
        covered(frame, kdl, [&](const void *p, size_t n) { aes_cmac_update(&key, &ctx, p, n); });
        aes_cmac_final(&key, &ctx, mic);
        secure_zero(&key, sizeof(key));
        break;
    }
    }
    return 0;
}

// Encrypts the key data in place. `size` is the capacity of the buffer rather than the frame
// length, as versions 2 and 3 grow the data by up to 16 bytes or more with padding and the wrap
// block.
int dot11_eapol_key_encrypt(const uint8_t *kek, uint8_t counter[32], uint8_t *frame, size_t size)
{
    if (size < DOT11_EAPOL_KEY_DATA)
        return invalid();
    size_t kdl = key_data_len(frame);
    if (DOT11_EAPOL_KEY_DATA + kdl > size)
        return invalid();
    uint8_t *data = frame + DOT11_EAPOL_KEY_DATA;
    switch (dot11_eapol_key_version(frame)) {
    case 1: {
        uint8_t rc4_key[16 + DOT11_KEK_LEN];
        // A new IV for each frame keeps the RC4 key, IV followed by KEK, from repeating. It goes
        // into the frame because the receiver needs it.
        dot11_counter_next(frame + DOT11_EAPOL_KEY_IV, 16, counter);
        memcpy(rc4_key, frame + DOT11_EAPOL_KEY_IV, 16);
        memcpy(rc4_key + 16, kek, DOT11_KEK_LEN);
        struct rc4 rc4;
        // The first 256 keystream bytes are discarded. RC4 keeps the length, so the length field
        // stays as it is.
        rc4_init(&rc4, rc4_key, sizeof(rc4_key), 256);
        rc4_crypt(&rc4, data, kdl);
        secure_zero(&rc4, sizeof(rc4));
        secure_zero(rc4_key, sizeof(rc4_key));
        return 0;
    }
    case 2:
    case 3: {
        // Key wrap takes whole 64-bit blocks, at least two of them.
        size_t padded = kdl;
        // Length 22 becomes 24, 8 becomes 16 and 0 becomes 16, while 16 or 24 stay without
        // padding.
        if (kdl % 8 || kdl < 16) {
            padded = (kdl + 1 + 7) & ~size_t(7);
            if (padded < 16)
                padded = 16;
        }
        // The wrap adds 8 bytes, which must fit both the buffer and the 16-bit length field.
        // Checked before the first padding byte is written.
        if (DOT11_EAPOL_KEY_DATA + padded + 8 > size || padded + 8 > 0xffff)
            return invalid();
        if (padded > kdl) {
            // Padding is one 0xdd followed by zeros, which a reader of the key data can tell from
            // a real element.
            data[kdl] = 0xdd;
            memset(data + kdl + 1, 0, padded - kdl - 1);
        }
        aes_key_wrap(data, padded / 8, kek);
        // The wrapped length, padding included, replaces the plain one, so the call must not be
        // repeated on the same frame.
        set_key_data_len(frame, padded + 8);
        return 0;
    }
    default:
        return invalid();
    }
}

// The input order is fixed: station, AP, sequence byte, the elements in `ies`, then the FT element
// with its MIC zeroed. Swapping `ap` and `sta` gives a different MIC.
int dot11_ft_mic(const uint8_t *kck, const uint8_t *ap, const uint8_t *sta, const uint8_t *ftie,
                 const uint8_t *const *ies, size_t count, uint8_t seq, uint8_t mic[16])
{
    // ID, length, MIC Control (reserved byte, element count) and the MIC.
    constexpr size_t mic_end = 4 + DOT11_EAPOL_MIC_LEN;
    // The element must reach past its MIC, 20 bytes in all, and its count must include itself:
    // with two entries in `ies` it has to say 3.
    if (ftie[1] + 2u < mic_end || ftie[3] != count + 1)
        return invalid();
    for (size_t i = 0; i < count; i++)
        if (!ies[i])
            return invalid();
    memset(mic, 0, DOT11_EAPOL_MIC_LEN);
    struct aes_key key;
    struct aes_cmac_ctx ctx;
    aes_set_key(&key, kck);
    aes_cmac_init(&ctx);
    aes_cmac_update(&key, &ctx, sta, 6);
    aes_cmac_update(&key, &ctx, ap, 6);
    aes_cmac_update(&key, &ctx, &seq, 1);
    // Each element goes in whole, its two header bytes plus the length it states, so the caller
    // must have checked that length.
    for (size_t i = 0; i < count; i++)
        aes_cmac_update(&key, &ctx, ies[i], size_t(ies[i][1]) + 2);
    aes_cmac_update(&key, &ctx, ftie, 4);
    aes_cmac_update(&key, &ctx, zero_mic, sizeof(zero_mic));
    // Whatever follows the MIC inside the element; with a length byte of 18 this is 0 bytes.
    aes_cmac_update(&key, &ctx, ftie + mic_end, size_t(ftie[1]) + 2 - mic_end);
    aes_cmac_final(&key, &ctx, mic);
    secure_zero(&key, sizeof(key));
    return 0;
}
