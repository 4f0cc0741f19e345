// RC4 and its fusion with CRC-32.
#include "libcommon/rc4.h"

#include <array>

namespace
{

// Each entry holds what one byte contributes to the CRC: its bits are shifted out over eight
// steps, and the reflected polynomial is folded in whenever a 1 leaves. Byte 1 ends up as
// 0x77073096, which the assertion below checks at build time.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xedb88320 ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr auto crc_table = make_crc_table();
static_assert(crc_table[1] == 0x77073096 && crc_table[255] == 0x2d02ef8d);

// Advances the state by one step and returns its keystream byte.
inline uint8_t rc4_next(uint8_t *S, uint8_t &i, uint8_t &j)
{
    i++;
    uint8_t si = S[i];
    j = uint8_t(j + si);
    uint8_t sj = S[j];
    S[i] = sj;
    S[j] = si;
    return S[uint8_t(si + sj)];
}

// Encrypt tells which side of the XOR is plaintext, since the checksum covers the plaintext in
// both directions. In encryption it must be read before buf[n] is overwritten.
template <bool Encrypt> uint32_t rc4_crc32(struct rc4 *st, uint32_t crc, uint8_t *buf, size_t len)
{
    uint8_t *S = st->S;
    uint8_t i = uint8_t(st->i), j = uint8_t(st->j);
    // Complementing on entry and on return lets calls chain: start with 0 and pass the previous
    // result to continue over the next piece.
    crc = ~crc;
    for (size_t n = 0; n < len; n++) {
        uint8_t k = rc4_next(S, i, j);
        uint8_t plain = Encrypt ? buf[n] : uint8_t(buf[n] ^ k);
        buf[n] ^= k;
        crc = crc_table[(crc ^ plain) & 0xff] ^ (crc >> 8);
    }
    st->i = i;
    st->j = j;
    return ~crc;
}

} // namespace

void rc4_init(struct rc4 *st, const uint8_t *key, size_t key_len, size_t skip)
{
    uint8_t *S = st->S;
    for (int n = 0; n < 256; n++)
        S[n] = uint8_t(n);
    // An empty key mixes in zeros rather than reading past it.
    uint8_t j = 0;
    for (size_t n = 0, k = 0; n < 256; n++) {
        j = uint8_t(j + S[n] + (key_len ? key[k] : 0));
        uint8_t t = S[n];
        S[n] = S[j];
        S[j] = t;
        // The key repeats as often as needed: a 5-byte key is used 51 times and its first byte
        // once more.
        if (++k == key_len)
            k = 0;
    }
    st->i = st->j = 0;

    uint8_t i = 0;
    j = 0;
    for (size_t n = 0; n < skip; n++)
        rc4_next(S, i, j);
    st->i = i;
    st->j = j;
}

void rc4_crypt(struct rc4 *st, uint8_t *buf, size_t len)
{
    uint8_t *S = st->S;
    uint8_t i = uint8_t(st->i), j = uint8_t(st->j);
    for (size_t n = 0; n < len; n++)
        buf[n] ^= rc4_next(S, i, j);
    // Saving the indices lets the next call carry on the keystream, so splitting a buffer does not
    // change the output.
    st->i = i;
    st->j = j;
}

uint32_t rc4_encrypt_crc32(struct rc4 *st, uint32_t crc, uint8_t *buf, size_t len)
{
    return rc4_crc32<true>(st, crc, buf, len);
}

uint32_t rc4_decrypt_crc32(struct rc4 *st, uint32_t crc, uint8_t *buf, size_t len)
{
    return rc4_crc32<false>(st, crc, buf, len);
}
