// What the cipher modules share: walking the bytes of a fragment chain,
// packet-number fields, and the rate-limited failure log lines.
#pragma once

#include <cerrno>
#include <cstring>

#include "lib80211/dot11_cipher.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"

namespace dot11_cipher_impl
{

// Calls f(bytes, length) for each non-empty run of the chain from byte
// `offset` of the first fragment on.
template <typename Frag, typename F> inline void for_each_span(Frag *frame, size_t offset, F &&f)
{
    for (Frag *frag = frame; frag; frag = packet_frag_next(frame, frag)) {
        size_t n = packet_fragsize(frag);
        if (offset >= n) {
            offset -= n;
            continue;
        }
        f(frag->data + offset, n - offset);
        offset = 0;
    }
}

// The last `n` bytes of the chain, which the caller has checked lie in the
// last fragment.
inline uint8_t *tail_bytes(struct packet *frame, size_t n)
{
    struct packet *last = packet_last(frame);
    return last->data + packet_fragsize(last) - n;
}

// Moves the header `n` bytes towards the front over new room, or back over
// `n` bytes that follow it; the body stays where it is.
inline void insert_after_header(struct packet *frame, size_t hdrlen, size_t n)
{
    packet_prepend(frame, n);
    memmove(frame->data, frame->data + n, hdrlen);
}

inline void remove_after_header(struct packet *frame, size_t hdrlen, size_t n)
{
    memmove(frame->data + n, frame->data, hdrlen);
    packet_pull(frame, n);
}

// The header checks every operation starts with: the header's length when it
// lies in the first fragment, else 0.
inline size_t header_in_first(const struct packet *frame)
{
    if (packet_headsize(frame) < 24)
        return 0;
    size_t hdrlen = dot11_cipher_hdrlen(frame->data);
    return hdrlen <= packet_headsize(frame) ? hdrlen : 0;
}

// Room to insert `head` bytes after the header and append `tail` bytes.
inline bool room_for(const struct packet *frame, size_t head, size_t tail)
{
    return packet_headroom(frame) >= head && packet_tailroom(frame) >= tail &&
           frame->length + head + tail <= PACKET_MAX_LENGTH;
}

inline int fail(int err)
{
    errno = err;
    return -1;
}

} // namespace dot11_cipher_impl

#define DOT11_ADDR1(hdr) ((hdr) + 4)
#define DOT11_ADDR2(hdr) ((hdr) + 10)
#define DOT11_ADDR3(hdr) ((hdr) + 16)

// A failure line written only when the configured level is at least 1.
#define DOT11_CIPHER_LOG_LEVEL(...)                                                                \
    do {                                                                                           \
        if (log_enabled__(LOG_MOD_DOT11, LOG_DEBUG1) && dot11_cipher_log_quota())                 \
            LOG(LOG_MOD_DOT11, LOG_DEBUG1, __VA_ARGS__);                                           \
    } while (0)

// A failure line written whenever a sink exists and the module bit is set.
#define DOT11_CIPHER_LOG_ALWAYS(...)                                                               \
    do {                                                                                           \
        if (log_sink != nullptr && (log_config.modules & LOG_MOD_DOT11) != 0 &&                    \
            dot11_cipher_log_quota())                                                              \
            LOG_UNGATED(LOG_MOD_DOT11, LOG_DEBUG1, __VA_ARGS__);                                   \
    } while (0)
