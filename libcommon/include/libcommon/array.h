// Dynamic array of fixed-size elements that grows by half its size.  An array
// without _dynamic wraps storage owned by someone else and never grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libcommon/common.h"

struct array {
    void *_buffer;
    size_t capacity; // bytes of storage
    size_t count;    // elements in use
    size_t elsize;   // bytes per element
    unsigned _dynamic : 1;
};

// An empty array that allocates its own storage on first growth.
static inline void array_init(struct array *ary, size_t elsize)
{
    ASSERT(elsize != 0);
    *ary = {};
    ary->elsize = elsize;
    ary->_dynamic = 1;
}

// Wraps `bytes` of caller storage; count starts at 0 and the array never grows.
static inline void array_wrap(struct array *ary, void *buffer, size_t bytes, size_t elsize)
{
    ASSERT(elsize != 0);
    *ary = {};
    ary->_buffer = buffer;
    ary->capacity = bytes;
    ary->elsize = elsize;
}

// Reallocates to max(n, 1.5 * count) elements; count is unchanged.  Returns 0,
// or -1: ENOSPC for an array that is not _dynamic (left unchanged), ENOMEM
// (logged) when the allocation fails.  Element addresses may change.
int array_grow(struct array *ary, size_t n);

// Makes at least n elements available: grows when needed, then zero-fills the
// elements from count to n - 1 and raises count to n.  Returns 0 or -1 as
// array_grow.  A smaller n changes nothing.
static inline int array_reserve(struct array *ary, size_t n)
{
    if (ary->capacity / ary->elsize < n && array_grow(ary, n) < 0)
        return -1;
    if (ary->count < n) {
        ASSERT(ary->_buffer);
        memset((char *)ary->_buffer + ary->count * ary->elsize, 0, (n - ary->count) * ary->elsize);
        ary->count = n;
    }
    return 0;
}

// Frees the storage of a _dynamic array; it is empty afterwards and may be reused.
static inline void array_purge(struct array *ary)
{
    ASSERT(ary->_dynamic);
    free(ary->_buffer);
    ary->_buffer = nullptr;
    ary->capacity = 0;
    ary->count = 0;
}

// Address of element i (i below count).
static inline void *array_elem(const struct array *ary, size_t i)
{
    ASSERT(i < ary->count);
    return (char *)ary->_buffer + i * ary->elsize;
}

// Appends a copy of `elem` (zeroes when null); returns the new element, or
// null with errno as array_grow.
static inline void *array_append(struct array *ary, const void *elem)
{
    if (array_reserve(ary, ary->count + 1) < 0)
        return nullptr;
    void *slot = array_elem(ary, ary->count - 1);
    if (elem)
        memcpy(slot, elem, ary->elsize);
    return slot;
}

// Typed access: array_at<struct foo>(&ary, i).
template <typename T> static inline T *array_at(const struct array *ary, size_t i)
{
    ASSERT(sizeof(T) == ary->elsize);
    return static_cast<T *>(array_elem(ary, i));
}
