// Byte-order loads and stores on unaligned buffers, and 32-bit rotations.
// Written byte by byte: the compiler folds them into single moves and byte
// swaps, and they are safe on any alignment.
#pragma once

#include <cstdint>

inline uint16_t load_le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

inline void store_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t load_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Defined for every n (a rotation by 0 or 32 is the identity); compiles to one
// rotate instruction.
constexpr uint32_t rol32(uint32_t x, unsigned n)
{
    return (x << (n & 31)) | (x >> (-n & 31));
}

constexpr uint32_t ror32(uint32_t x, unsigned n)
{
    return (x >> (n & 31)) | (x << (-n & 31));
}
