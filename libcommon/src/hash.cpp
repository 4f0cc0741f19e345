/*
 * Turns keys into seeded 32-bit hashes and picks a function by key length. The golden hashes add
 * up one mixed value per word; their fixed-length copies give the same result as the general loop
 * for the same bytes. The other functions share the signature but give different values, so hashes
 * are comparable only when function and seed are the same.
 */
#include "libcommon/hash.h"

#include <bit>
#include <cstring>

#include "libcommon/bytes.h"

namespace
{

constexpr uint32_t golden = 0x9e3779b9;

// Adding the high half of the product to the low half lets the upper input bits reach the low
// result bits, which a power-of-two table uses as its index. The low half alone would not do that.
inline uint32_t golden_mix(uint32_t w)
{
    uint64_t p = uint64_t(w) * golden;
    return uint32_t(p) + uint32_t(p >> 32);
}

// The fixed-length copies: whole words, then a 16-bit tail when N is not a
// multiple of 4.  The compiler unrolls these into straight-line code.
template <size_t N> uint32_t golden_fixed(const void *key, size_t, uint32_t seed)
{
    // The unnamed length is ignored, so the key must have at least N bytes. An odd N would leave a
    // byte that neither the word loop nor the 16-bit tail reads.
    static_assert(N % 2 == 0);
    auto p = static_cast<const uint8_t *>(key);
    uint32_t h = seed;
    for (size_t i = 0; i + 4 <= N; i += 4)
        h += golden_mix(load_le32(p + i));
    if constexpr (N % 4 == 2)
        h += golden_mix(load_le16(p + N - 2));
    return h;
}

} // namespace

uint32_t hash_golden(const void *key, size_t len, uint32_t seed)
{
    auto p = static_cast<const uint8_t *>(key);
    uint32_t h = seed;
    for (; len >= 4; p += 4, len -= 4)
        h += golden_mix(load_le32(p));
    // One to three bytes are left. They are put together in little-endian order with zeros above,
    // so a 6-byte key hashes as in golden_fixed<6>: one full word, then a 16-bit one.
    if (len) {
        uint32_t t = 0;
        for (size_t i = 0; i < len; i++)
            t |= uint32_t(p[i]) << (8 * i);
        h += golden_mix(t);
    }
    return h;
}

uint32_t hash_golden2(const void *k, size_t l, uint32_t s)
{
    return golden_fixed<2>(k, l, s);
}
uint32_t hash_golden4(const void *k, size_t l, uint32_t s)
{
    return golden_fixed<4>(k, l, s);
}
uint32_t hash_golden6(const void *k, size_t l, uint32_t s)
{
    return golden_fixed<6>(k, l, s);
}
uint32_t hash_golden8(const void *k, size_t l, uint32_t s)
{
    return golden_fixed<8>(k, l, s);
}
uint32_t hash_golden10(const void *k, size_t l, uint32_t s)
{
    return golden_fixed<10>(k, l, s);
}
uint32_t hash_golden12(const void *k, size_t l, uint32_t s)
{
    return golden_fixed<12>(k, l, s);
}
uint32_t hash_golden16(const void *k, size_t l, uint32_t s)
{
    return golden_fixed<16>(k, l, s);
}

uint32_t hash_xxh32(const void *key, size_t len, uint32_t seed)
{
    constexpr uint32_t p1 = 0x9e3779b1, p2 = 0x85ebca77, p3 = 0xc2b2ae3d, p4 = 0x27d4eb2f,
                       p5 = 0x165667b1;
    auto round = [](uint32_t acc, uint32_t in) { return std::rotl(acc + in * p2, 13) * p1; };

    auto p = static_cast<const uint8_t *>(key);
    const uint8_t *end = p + len;
    uint32_t h;
    // Four lanes each take every fourth word. Keys under 16 bytes skip them and start from the
    // seed alone.
    if (len >= 16) {
        uint32_t v1 = seed + p1 + p2, v2 = seed + p2, v3 = seed, v4 = seed - p1;
        for (; end - p >= 16; p += 16) {
            v1 = round(v1, load_le32(p));
            v2 = round(v2, load_le32(p + 4));
            v3 = round(v3, load_le32(p + 8));
            v4 = round(v4, load_le32(p + 12));
        }
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    } else {
        h = seed + p5;
    }
    // The length goes in before the tail, so keys that differ only in trailing zero bytes start
    // the tail from different values.
    h += uint32_t(len);
    for (; end - p >= 4; p += 4)
        h = std::rotl(h + load_le32(p) * p3, 17) * p4;
    for (; p < end; p++)
        h = std::rotl(h + *p * p5, 11) * p1;
    h ^= h >> 15;
    h *= p2;
    h ^= h >> 13;
    h *= p3;
    h ^= h >> 16;
    return h;
}

uint32_t hash_fnv1a(const void *key, size_t len, uint32_t seed)
{
    auto p = static_cast<const uint8_t *>(key);
    // An empty key returns this start value unchanged.
    uint32_t h = 0x811c9dc5 ^ seed;
    for (size_t i = 0; i < len; i++)
        h = (h ^ p[i]) * 0x01000193;
    return h;
}

uint32_t hash_murmur3(const void *key, size_t len, uint32_t seed)
{
    constexpr uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    auto p = static_cast<const uint8_t *>(key);
    uint32_t h = seed;
    size_t blocks = len / 4;
    for (size_t i = 0; i < blocks; i++) {
        uint32_t k = std::rotl(load_le32(p + 4 * i) * c1, 15) * c2;
        h = std::rotl(h ^ k, 13) * 5 + 0xe6546b64;
    }
    const uint8_t *tail = p + 4 * blocks;
    uint32_t k = 0;
    // The cases fall through from the highest leftover byte down, so with three bytes left all of
    // them are in k before case 1 mixes it. With none left, h is untouched.
    switch (len & 3) {
    case 3:
        k ^= uint32_t(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= uint32_t(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        h ^= std::rotl(k * c1, 15) * c2;
    }
    h ^= uint32_t(len);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

namespace
{

struct hash_row {
    size_t min, max;
    hash_fn fn;
};

// Searched in order: exact lengths first, then ranges.
constexpr hash_row hash_rows[] = {
    {2, 2, hash_golden2},       {4, 4, hash_golden4},    {6, 6, hash_golden6},
    {8, 8, hash_golden8},       {10, 10, hash_golden10}, {12, 12, hash_golden12},
    {16, 16, hash_golden16},    {0, 31, hash_golden},    {32, 63, hash_xxh32},
    {64, SIZE_MAX, hash_xxh32},
};

} // namespace

// The first matching row wins: 8 gives hash_golden8, while 7 falls to the 0 to 31 range. Length 0
// gives hash_golden, which then takes the real length at each call. The ranges cover all lengths,
// so a row is always found.
hash_fn hash_for_length(size_t len)
{
    for (const hash_row &r : hash_rows)
        if (len >= r.min && len <= r.max)
            return r.fn;
    return nullptr;
}
