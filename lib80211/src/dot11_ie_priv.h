// What the element writers and parsers share inside the library: bit-field
// access to the records' flag words and a writer that never passes its room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libcommon/bytes.h"

namespace dot11_ie_priv
{

// Field of `width` bits at `shift` in a flag word of any width.
template <typename T> constexpr unsigned get_bits(T word, unsigned shift, unsigned width = 1)
{
    return (unsigned)((uint64_t)word >> shift) & ((1u << width) - 1);
}

template <typename T> inline void set_bits(T &word, unsigned shift, unsigned width, unsigned value)
{
    uint64_t mask = (((uint64_t)1 << width) - 1) << shift;
    word = (T)(((uint64_t)word & ~mask) | (((uint64_t)value << shift) & mask));
}

template <typename T> inline void set_bit(T &word, unsigned shift, bool on)
{
    set_bits(word, shift, 1, on ? 1 : 0);
}

// Appends pieces at `pos`; a piece that does not fit whole is skipped, but
// `pos` always advances, so that it ends at the element's full size.
struct piece_writer {
    uint8_t *out;
    size_t len;
    size_t pos = 0;

    void put(const void *p, size_t n)
    {
        if (pos + n <= len && n != 0)
            memcpy(out + pos, p, n);
        pos += n;
    }
    void u8(uint8_t v) { put(&v, 1); }
    void le16(uint16_t v)
    {
        uint8_t b[2];
        store_le16(b, v);
        put(b, 2);
    }
    void le32(uint32_t v)
    {
        uint8_t b[4];
        store_le32(b, v);
        put(b, 4);
    }
};

// Copies an element built in `buf` to `out` when it fits whole; returns its
// size (the writers that write all or nothing end here).
inline int emit_whole(const uint8_t *buf, size_t size, uint8_t *out, size_t len)
{
    if (size <= len)
        memcpy(out, buf, size);
    return (int)size;
}

} // namespace dot11_ie_priv
