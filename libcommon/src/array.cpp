/*
 * Grows a dynamic array's buffer to hold at least n elements, or half as many again as it has now.
 */
#include "libcommon/array.h"

#include <cerrno>

#include "libcommon/log.h"

int array_grow(struct array *ary, size_t n)
{
    if (!ary->_dynamic) {
        errno = ENOSPC;
        return -1;
    }
    // Rounds count * 1.5 to the nearest integer: a count of 5 gives 2048 / 256 = 8.
    uint64_t half_more = ((uint64_t)ary->count * 384 + 128) / 256;
    uint64_t elems = n > half_more ? n : half_more;
    size_t bytes;
    void *buf = nullptr;
    if (!__builtin_mul_overflow(elems, ary->elsize, &bytes))
        buf = realloc(ary->_buffer, bytes ? bytes : 1);
    // A size overflow also ends here; the old buffer stays valid and owned by the array.
    if (!buf) {
        LOG(LOG_MOD_COMMON, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return -1;
    }
    ary->_buffer = buf;
    ary->capacity = bytes;
    return 0;
}
