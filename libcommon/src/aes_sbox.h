// The AES S-box as a constant table, shared by AES and the TKIP S-box.
#pragma once

#include <array>
#include <cstdint>

namespace aes_sbox_detail
{

constexpr uint8_t xtime(uint8_t x)
{
    return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr uint8_t rotl8(uint8_t x, unsigned n)
{
    return uint8_t((x << n) | (x >> (8 - n)));
}

// The multiplicative inverse followed by the affine map, walking the field
// with generator 3 and its inverse together.
constexpr std::array<uint8_t, 256> make_sbox()
{
    std::array<uint8_t, 256> s{};
    uint8_t p = 1, q = 1;
    do {
        p = uint8_t(p ^ xtime(p));
        q ^= uint8_t(q << 1);
        q ^= uint8_t(q << 2);
        q ^= uint8_t(q << 4);
        if (q & 0x80)
            q ^= 0x09;
        s[p] = uint8_t(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    s[0] = 0x63;
    return s;
}

} // namespace aes_sbox_detail

inline constexpr std::array<uint8_t, 256> aes_sbox = aes_sbox_detail::make_sbox();
static_assert(aes_sbox[0x00] == 0x63 && aes_sbox[0x01] == 0x7c && aes_sbox[0x53] == 0xed &&
              aes_sbox[0xff] == 0x16);
