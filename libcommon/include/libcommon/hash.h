// Hash functions over byte keys.  All take (key, length, seed) and return 32
// bits, so that any of them can serve as a hash table's `hashfun`.
#pragma once

#include <cstddef>
#include <cstdint>

using hash_fn = uint32_t (*)(const void *key, size_t len, uint32_t seed);

// Golden-ratio multiplicative hash: each little-endian 32-bit word w (and a
// 1..3-byte tail read the same way) adds the low and high halves of
// w * 0x9e3779b9 to the seed.  Cheap and good enough for short keys.
uint32_t hash_golden(const void *key, size_t len, uint32_t seed);

// The same value as hash_golden for exactly that key length; `len` is ignored.
uint32_t hash_golden2(const void *key, size_t len, uint32_t seed);
uint32_t hash_golden4(const void *key, size_t len, uint32_t seed);
uint32_t hash_golden6(const void *key, size_t len, uint32_t seed);
uint32_t hash_golden8(const void *key, size_t len, uint32_t seed);
uint32_t hash_golden10(const void *key, size_t len, uint32_t seed);
uint32_t hash_golden12(const void *key, size_t len, uint32_t seed);
uint32_t hash_golden16(const void *key, size_t len, uint32_t seed);

// 32-bit xxHash (XXH32).
uint32_t hash_xxh32(const void *key, size_t len, uint32_t seed);

// 32-bit FNV-1a with the offset basis 0x811c9dc5 XORed with the seed.
uint32_t hash_fnv1a(const void *key, size_t len, uint32_t seed);

// MurmurHash3 x86 32-bit.
uint32_t hash_murmur3(const void *key, size_t len, uint32_t seed);

// The hash a table uses for keys of `len` bytes (0: NUL-terminated strings),
// or null when no function is meant for that length.
hash_fn hash_for_length(size_t len);
