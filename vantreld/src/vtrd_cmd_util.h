// Shared steps of the command handlers: failing with errno, reply sizes and
// the check of request counts against the bytes the request can hold.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "libvantreld/vantreld_msg.h"

namespace vtrd_cmd
{

inline int fail(int err)
{
    errno = err;
    return -1;
}

inline struct vantreld_msg *as_msg(void *msg)
{
    return static_cast<struct vantreld_msg *>(msg);
}

// Bytes of a message, `offset` bytes past the header.  Tails are reached this
// way rather than through the zero-length arrays of the records.
inline uint8_t *body_at(void *msg, size_t offset)
{
    return static_cast<uint8_t *>(msg) + VANTRELD_MSG_HDRLEN + offset;
}

// Header, `fixed` body bytes and `count` records of `elem` bytes, in 64 bits
// because `count` may come from a request.
inline uint64_t msg_len(size_t fixed, uint64_t count, size_t elem)
{
    return VANTRELD_MSG_HDRLEN + uint64_t(fixed) + count * uint64_t(elem);
}

// True when a request's counted tail lies inside the buffer: the dispatcher
// measured the request already, this keeps every handler safe on its own.
inline bool request_holds(size_t capacity, size_t fixed, uint64_t count, size_t elem)
{
    return count <= UINT32_MAX && msg_len(fixed, count, elem) <= capacity;
}

// A reply length as the handler result: lengths an int cannot carry fail.
inline int reply_result(uint64_t len)
{
    return len > uint64_t(INT_MAX) ? fail(EMSGSIZE) : int(len);
}

// A list reply of one record.
template <typename List, typename Mib>
int one_record_reply(struct vantreld_msg *m, size_t capacity, uint32_t type, List *list,
                     const Mib &mib)
{
    uint64_t len = msg_len(offsetof(List, mibs), 1, sizeof(Mib));
    if (capacity < len)
        return int(len);
    vantreld_msg_init(m, type);
    list->num_mibs = 1;
    list->mibs[0] = mib;
    return int(len);
}

} // namespace vtrd_cmd
