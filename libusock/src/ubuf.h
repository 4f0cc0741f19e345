// The byte array that holds a message: count is its length in bytes.
#pragma once

#include "libcommon/array.h"

static inline uint8_t *ubuf_data(const struct array *buf)
{
    return static_cast<uint8_t *>(buf->_buffer);
}

// Room for `size` bytes without changing the length; 0 or -1 (ENOMEM).
static inline int ubuf_room(struct array *buf, size_t size)
{
    return buf->capacity >= size ? 0 : array_grow(buf, size);
}
