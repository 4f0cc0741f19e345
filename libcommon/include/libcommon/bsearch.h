// Insertion into and removal from sorted arrays; the caller keeps the count.
// Look-ups use the C library's bsearch with the same compare function.
#pragma once

#include <cstddef>

// Inserts a copy of `key` in order into `base` (nmemb elements of `size`
// bytes, room for one more).  compare(key, element), or memcmp over `size`
// when null.  Returns the new slot, or null when an equal element is present
// (nothing changes).  The caller increments its count on success.
void *binsert(const void *key, void *base, size_t nmemb, size_t size,
              int (*compare)(const void *, const void *));

// Removes element `index` by moving the later ones down; the caller decrements its count.
void bremove(size_t index, void *base, size_t count, size_t size);
