/*
 * Keeps a flat array sorted without duplicates. binsert finds the key's place by binary search and
 * shifts the tail up; bremove shifts it back down. Neither stores the count, so the caller
 * supplies room for one more element and updates its count after each success.
 */
#include "libcommon/bsearch.h"

#include <cstdint>
#include <cstring>

#include "libcommon/common.h"

void *binsert(const void *key, void *base, size_t nmemb, size_t size,
              int (*compare)(const void *, const void *))
{
    ASSERT(size != 0);
    // Guarantees that the size of nmemb + 1 elements still fits in size_t.
    ASSERT(nmemb < SIZE_MAX / size);

    char *elems = static_cast<char *>(base);
    auto cmp = [&](size_t i) {
        return compare ? compare(key, elems + i * size) : memcmp(key, elems + i * size, size);
    };

    size_t lo = 0, hi = nmemb ? nmemb - 1 : 0;
    while (lo < hi) {
        // Averages without overflowing: for 2 and 5 it gives 3 + 0 = 3.
        size_t mid = ((lo ^ hi) >> 1) + (lo & hi);
        int c = cmp(mid);
        if (c == 0)
            return nullptr;
        if (c < 0) {
            hi = mid ? mid - 1 : 0;
            if (hi <= lo)
                break;
        } else {
            lo = mid + 1;
        }
    }
    size_t pos = lo;
    // The search leaves one candidate untested; an empty array skips the comparison.
    if (lo < nmemb) {
        int c = cmp(lo);
        if (c == 0)
            return nullptr;
        if (c > 0)
            pos = lo + 1;
    }
    char *slot = elems + pos * size;
    memmove(slot + size, slot, (nmemb - pos) * size);
    memcpy(slot, key, size);
    return slot;
}

void bremove(size_t index, void *base, size_t count, size_t size)
{
    ASSERT(index < count);
    char *slot = static_cast<char *>(base) + index * size;
    memmove(slot, slot + size, (count - index - 1) * size);
}
