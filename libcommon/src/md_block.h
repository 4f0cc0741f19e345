// The 64-byte block buffering and final padding that MD5, SHA-1 and SHA-256
// share; each digest supplies its compression function and length byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t md_block_size = 64;

using md_transform_fn = void (*)(uint32_t *state, const uint8_t *block);

// Adds `len` bytes to a message length in bits kept as two words, low first.
inline void md_count_add(uint32_t count[2], size_t len)
{
    uint64_t bits = (uint64_t(count[1]) << 32 | count[0]) + (uint64_t(len) << 3);
    count[0] = uint32_t(bits);
    count[1] = uint32_t(bits >> 32);
}

// Runs whole blocks straight from `in` and keeps the tail in `buf`, which
// already holds `have` bytes.  Returns how many bytes `buf` holds afterwards.
template <md_transform_fn transform>
inline size_t md_block_update(uint32_t *state, uint8_t *buf, size_t have, const uint8_t *in,
                              size_t len)
{
    if (have) {
        size_t take = md_block_size - have;
        if (len < take) {
            memcpy(buf + have, in, len);
            return have + len;
        }
        memcpy(buf + have, in, take);
        transform(state, buf);
        in += take;
        len -= take;
    }
    for (; len >= md_block_size; in += md_block_size, len -= md_block_size)
        transform(state, in);
    memcpy(buf, in, len);
    return len;
}

// Appends the 0x80 byte, zeros and the 8-byte message `length` (already in the
// digest's byte order) to the `have` buffered bytes and runs the last blocks.
template <md_transform_fn transform>
inline void md_block_final(uint32_t *state, uint8_t *buf, size_t have, const uint8_t length[8])
{
    buf[have++] = 0x80;
    if (have > md_block_size - 8) {
        memset(buf + have, 0, md_block_size - have);
        transform(state, buf);
        have = 0;
    }
    memset(buf + have, 0, md_block_size - 8 - have);
    memcpy(buf + md_block_size - 8, length, 8);
    transform(state, buf);
}
