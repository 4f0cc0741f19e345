// Element list operations.
#include "lib80211/dot11_ie.h"

#include <cstdlib>
#include <cstring>

#include "libcommon/bytes.h"

namespace
{

// Whether an element of `remaining` bytes' room starts here whole.
inline bool ie_fits(const uint8_t *ie, int remaining)
{
    // The size test comes first so that ie[1] is not read when fewer than two bytes remain. With
    // ie[1] = 3 the element takes 5 bytes, so remaining = 4 fails.
    return remaining >= 2 && (int)ie[1] + 2 <= remaining;
}

inline uint32_t vendor_key(const uint8_t *ie)
{
    // The load is little-endian, so payload bytes 00 50 f2 02 make the key 0x02f25000. The payload
    // must hold at least four bytes.
    return load_le32(ie + 2);
}

} // namespace

int ieee80211_valid_ies(const uint8_t *ies, int len)
{
    if (len < 0)
        return 0;
    int pos = 0;
    while (pos < len) {
        if (!ie_fits(ies + pos, len - pos))
            return 0;
        pos += ies[pos + 1] + 2;
    }
    return 1;
}

const uint8_t *ieee80211_find_ie(const uint8_t *ies, int len, unsigned id, uint32_t key)
{
    if (ies == nullptr)
        return nullptr;
    // The walk ends at the first element that does not fit, so a match ahead of a truncated tail
    // is still found.
    for (int pos = 0; ie_fits(ies + pos, len - pos); pos += ies[pos + 1] + 2) {
        const uint8_t *ie = ies + pos;
        if (ie[0] != id)
            continue;
        if (id == WLAN_EID_VENDOR_SPECIFIC) {
            if (ie[1] >= 4 && vendor_key(ie) == key)
                return ie;
        } else if (id == WLAN_EID_EXTENSION) {
            if (ie[1] >= 1 && ie[2] == key)
                return ie;
        } else {
            return ie;
        }
    }
    return nullptr;
}

int dot11_ie_equal(const uint8_t *a, const uint8_t *b)
{
    return a[1] == b[1] && memcmp(a, b, dot11_ie_size(a)) == 0;
}

uint8_t *dot11_ie_dup(const uint8_t *ie, size_t extra)
{
    size_t size = dot11_ie_size(ie);
    // The extra bytes after the copy are zero, and the length byte still describes the original
    // element. The caller releases the copy with free().
    auto *copy = static_cast<uint8_t *>(calloc(1, size + extra));
    if (copy != nullptr)
        memcpy(copy, ie, size);
    return copy;
}

int dot11_ie_sort(uint8_t *ies, int len)
{
    if (len < 0)
        return 0;
    int pos = 0;
    while (len - pos >= 2) {
        uint8_t *e = ies + pos;
        int size = e[1] + 2;
        if (size > len - pos)
            return 0;
        int next = pos + size;
        int at = 0;
        // Elements before pos are already in order. Passing over equal IDs keeps elements with the
        // same ID in their original order.
        while (at < pos && ies[at] <= e[0])
            at += ies[at + 1] + 2;
        if (at < pos) {
            // 257 bytes is the largest element: 255 of payload plus the two header bytes.
            uint8_t saved[257];
            memcpy(saved, e, size);
            memmove(ies + at + size, ies + at, pos - at);
            memcpy(ies + at, saved, size);
        }
        pos = next;
    }
    return len - pos;
}

int dot11_ie_insert(uint8_t *ies, int len, const uint8_t *ie)
{
    // The buffer needs room for size bytes beyond len, since the tail is shifted up in place.
    int size = (int)dot11_ie_size(ie);
    int pos = 0;
    while (ie_fits(ies + pos, len - pos)) {
        if (ies[pos] > ie[0]) {
            memmove(ies + pos + size, ies + pos, len - pos);
            memcpy(ies + pos, ie, size);
            return pos + size;
        }
        pos += ies[pos + 1] + 2;
    }
    memcpy(ies + len, ie, size);
    return len + size;
}

int dot11_ie_concat(uint8_t *out, size_t room, const uint8_t *const *ies, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        const uint8_t *ie = ies[i];
        if (ie == nullptr)
            continue;
        size_t size = dot11_ie_size(ie);
        // Copying stops at room, but total keeps counting. Two 7-byte elements with room 10 copy 7
        // and 3 bytes and return 14, so a null out just measures.
        if (out != nullptr && total < room) {
            size_t n = size < room - total ? size : room - total;
            memcpy(out + total, ie, n);
        }
        total += size;
    }
    return (int)total;
}
