// Reference-counted packets: a descriptor pointing into a fixed-size buffer
// with headroom before the data and tailroom after it, optionally a chain of
// such fragments.  Descriptors and buffers come from a packet pool, a memory
// pool of descriptors with the buffer inline or in a linked buffer pool.
//
// Lengths are 16 bits: a packet holds at most 65,535 bytes, and operations
// that would grow one beyond fail with EMSGSIZE.  Every function that
// allocates or releases takes the caller's file and line (filled in by
// default) for the pools' allocation tracking.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libcommon/common.h"
#include "libcommon/list.h"
#include "libcommon/mempool.h"

#define PACKET_CONTROL_SIZE 40
#define PACKET_MAX_LENGTH 65535

struct packet {
    uint8_t *data;  // this fragment's first data byte
    uintptr_t priv; // neither set nor read by the packet layer
    // Overlaid by the layer that owns the packet; 8-byte aligned for its records.
    alignas(8) uint8_t control[PACKET_CONTROL_SIZE];
    uint16_t length; // bytes of the whole chain (first fragment)
    uint16_t vlan;   // VLAN ID in bits 0-11, priority in bits 12-14
    uint8_t dscp;
    uint8_t flags;   // owned by the data-plane nodes
    uint16_t origin; // not 0: the buffer does not return to the buffer pool
    void *release_arg;
    void (*release)(void *buffer, void *arg); // set: called instead of returning the buffer
    struct mempool *pool;
    struct list queue; // link of a packet_queue
    // First fragment: head of the ring of further fragments; further fragment:
    // its node in that ring.
    struct list frags;
    uint16_t nfrags; // fragments of the chain, the first included (first fragment)
    uint16_t _fragsize;
    uint16_t _tailroom;
    uint16_t _refcount;
    uint8_t *buffer; // headroom = data - buffer
};
static_assert(offsetof(struct packet, control) % 8 == 0);
static_assert(sizeof(struct packet) % 8 == 0, "inline buffers follow the descriptor");

enum packet_config_flags : uint32_t {
    PACKET_POOL_SEPARATE = 1, // buffers in a linked, static, shared pool
};

struct packet_config {
    uint32_t buffer_size;
    uint32_t headroom;
    uint32_t tailroom;
    uint32_t packet_count;
    uint32_t buffer_count; // 0: as many as packets
    uint32_t flags;
};

extern const struct packet_config packet_config_default;

struct packet_queue {
    struct list head;
};

// ---- pools ----

// A packet pool (released with mempool_put), or null with errno: EINVAL when
// headroom + tailroom exceed the buffer size or the buffer size exceeds 65,535.
// A null config means packet_config_default.  Buffer sizes are rounded up to
// a multiple of 8.
struct mempool *packet_pool_create(const struct packet_config *config,
                                   const char *file = __builtin_FILE(),
                                   unsigned line = __builtin_LINE());

static inline size_t packet_pool_bufsize(const struct mempool *pool)
{
    return pool->_linked ? pool->_linked->info.memObjectSize
                         : pool->info.memObjectSize - sizeof(struct packet);
}

static inline size_t packet_pool_headroom(const struct mempool *pool)
{
    return pool->headroom;
}

static inline size_t packet_pool_tailroom(const struct mempool *pool)
{
    return pool->tailroom;
}

// ---- fragments ----

// The fragment after `frag` in the chain of `first`, or null.
static inline struct packet *packet_frag_next(const struct packet *first, const struct packet *frag)
{
    const struct list *node = frag->frags._next;
    return node == &first->frags
               ? nullptr
               : container_of(const_cast<struct list *>(node), struct packet, frags);
}

static inline struct packet *packet_last(struct packet *packet)
{
    return packet->frags._prev == &packet->frags
               ? packet
               : container_of(packet->frags._prev, struct packet, frags);
}

static inline const struct packet *packet_last(const struct packet *packet)
{
    return packet_last(const_cast<struct packet *>(packet));
}

static inline bool packet_is_chain(const struct packet *packet)
{
    return packet->frags._next != &packet->frags;
}

static inline size_t packet_headroom(const struct packet *packet)
{
    return packet->data - packet->buffer;
}

static inline size_t packet_tailroom(const struct packet *packet)
{
    return packet_last(packet)->_tailroom;
}

static inline size_t packet_headsize(const struct packet *packet)
{
    return packet->_fragsize;
}

static inline size_t packet_tailsize(const struct packet *packet)
{
    return packet_last(packet)->_fragsize;
}

static inline size_t packet_fragsize(const struct packet *frag)
{
    return frag->_fragsize;
}

static inline unsigned packet_vlan_id(const struct packet *packet)
{
    return packet->vlan & 0xfff;
}

static inline unsigned packet_priority(const struct packet *packet)
{
    return (packet->vlan >> 12) & 7;
}

static inline void packet_set_vlan(struct packet *packet, unsigned id, unsigned priority)
{
    packet->vlan = (uint16_t)((id & 0xfff) | ((priority & 7) << 12));
}

// ---- allocation and references ----

// A one-fragment packet of `length` uninitialised bytes after the pool's
// headroom, with one reference; null with ENOBUFS when headroom + length +
// tailroom exceed the buffer, ENOMEM when a pool is exhausted.
static inline struct packet *packet_alloc(struct mempool *pool, size_t length,
                                          const char *file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE())
{
    size_t bufsize = packet_pool_bufsize(pool);
    if (unlikely(length > bufsize - pool->headroom - pool->tailroom)) {
        errno = ENOBUFS;
        return nullptr;
    }
    auto *packet = static_cast<struct packet *>(mempool_alloc_meta(pool, file, line));
    if (unlikely(!packet))
        return nullptr;
    uint8_t *buffer;
    if (pool->_linked) {
        buffer = static_cast<uint8_t *>(mempool_alloc_meta(pool->_linked, file, line));
        if (unlikely(!buffer)) {
            mempool_release_meta(pool, packet, file, line);
            errno = ENOMEM;
            return nullptr;
        }
    } else {
        buffer = reinterpret_cast<uint8_t *>(packet + 1);
    }
    packet->data = buffer + pool->headroom;
    memset(packet->control, 0, sizeof(packet->control));
    packet->length = (uint16_t)length;
    packet->vlan = 0;
    packet->dscp = 0;
    packet->flags = 0;
    packet->origin = 0;
    packet->release_arg = nullptr;
    packet->release = nullptr;
    packet->pool = pool;
    list_init(&packet->queue);
    list_init(&packet->frags);
    packet->nfrags = 1;
    packet->_fragsize = (uint16_t)length;
    packet->_tailroom = (uint16_t)(bufsize - pool->headroom - length);
    packet->_refcount = 1;
    packet->buffer = buffer;
    return packet;
}

static inline void packet_hold(struct packet *packet)
{
    ASSERT(packet->_refcount < UINT16_MAX);
    packet->_refcount++;
}

// Returns the chain's fragments, buffers and descriptors to their owners.
// Normally reached through packet_release.
void packet_free(struct packet *packet, const char *file = __builtin_FILE(),
                 unsigned line = __builtin_LINE());

// Drops one reference (null ignored); the last one frees the packet.
static inline void packet_release(struct packet *packet, const char *file = __builtin_FILE(),
                                  unsigned line = __builtin_LINE())
{
    if (!packet)
        return;
    ASSERT(!((packet) && (packet)->_refcount == 0));
    if (--packet->_refcount == 0)
        packet_free(packet, file, line);
}

// ---- buffer operations (all or nothing) ----

// Makes room for n bytes in front of the data; returns the new data start, or
// null (ENOBUFS: not enough headroom; EMSGSIZE: the length would pass 65,535).
static inline uint8_t *packet_prepend(struct packet *packet, size_t n)
{
    if (unlikely(n > packet_headroom(packet))) {
        errno = ENOBUFS;
        return nullptr;
    }
    if (unlikely(packet->length + n > PACKET_MAX_LENGTH)) {
        errno = EMSGSIZE;
        return nullptr;
    }
    packet->data -= n;
    packet->_fragsize = (uint16_t)(packet->_fragsize + n);
    packet->length = (uint16_t)(packet->length + n);
    return packet->data;
}

// Removes n bytes from the front of the first fragment; returns the new data
// start, or null with EINVAL when that fragment holds fewer.
static inline uint8_t *packet_pull(struct packet *packet, size_t n)
{
    if (unlikely(n > packet->_fragsize)) {
        errno = EINVAL;
        return nullptr;
    }
    packet->data += n;
    packet->_fragsize = (uint16_t)(packet->_fragsize - n);
    packet->length = (uint16_t)(packet->length - n);
    return packet->data;
}

// Adds n bytes at the end of the last fragment; returns the first of them, or
// null (ENOBUFS: not enough tailroom; EMSGSIZE: the length would pass 65,535).
static inline uint8_t *packet_append(struct packet *packet, size_t n)
{
    struct packet *last = packet_last(packet);
    if (unlikely(n > last->_tailroom)) {
        errno = ENOBUFS;
        return nullptr;
    }
    if (unlikely(packet->length + n > PACKET_MAX_LENGTH)) {
        errno = EMSGSIZE;
        return nullptr;
    }
    uint8_t *tail = last->data + last->_fragsize;
    last->_fragsize = (uint16_t)(last->_fragsize + n);
    last->_tailroom = (uint16_t)(last->_tailroom - n);
    packet->length = (uint16_t)(packet->length + n);
    return tail;
}

// Removes n bytes from the end of the last fragment; 0, or -1 with EINVAL
// when that fragment holds fewer.
static inline int packet_trim(struct packet *packet, size_t n)
{
    struct packet *last = packet_last(packet);
    if (unlikely(n > last->_fragsize)) {
        errno = EINVAL;
        return -1;
    }
    last->_fragsize = (uint16_t)(last->_fragsize - n);
    last->_tailroom = (uint16_t)(last->_tailroom + n);
    packet->length = (uint16_t)(packet->length - n);
    return 0;
}

// ---- chains and copies ----

// A chain holding a copy of `length` bytes: fragments of at most buffer size -
// headroom - tailroom bytes, each with the default headroom.  Null with errno
// (EMSGSIZE above 65,535 bytes) when it cannot be built.
struct packet *packet_from_buffer(struct mempool *pool, const void *data, size_t length,
                                  const char *file = __builtin_FILE(),
                                  unsigned line = __builtin_LINE());

// Copies up to `length` bytes from byte `offset` of the chain; returns the count.
size_t packet_read(const struct packet *packet, size_t offset, size_t length, void *buffer);
// Overwrites up to `length` bytes of the chain from byte `offset`; returns the count.
size_t packet_write(struct packet *packet, size_t offset, size_t length, const void *buffer);

// 0 when both chains hold the same bytes; a shorter packet orders first.
int packet_compare(const struct packet *a, const struct packet *b);

// Appends tail's whole chain behind head's; head takes over tail's reference.
// -1 with EMSGSIZE (nothing changed) when the length or fragment count would
// pass 65,535.
int packet_concat(struct packet *head, struct packet *tail);

// A one-fragment copy of this fragment's data, control area, VLAN, DSCP and
// flags, from the same pool; null with errno.
struct packet *packet_copy_single(const struct packet *packet, const char *file = __builtin_FILE(),
                                  unsigned line = __builtin_LINE());
// A deep copy of the chain; null with errno.
struct packet *packet_copy(const struct packet *packet, const char *file = __builtin_FILE(),
                           unsigned line = __builtin_LINE());

struct packet *packet_select__(const struct packet *packet, size_t offset, size_t length,
                               const char *file, unsigned line);

// A new packet of bytes [offset, offset + length) (cut at the end) with the
// control area copied; null with EINVAL when nothing lies there, else errno.
static inline struct packet *packet_select(const struct packet *packet, size_t offset,
                                           size_t length, const char *file = __builtin_FILE(),
                                           unsigned line = __builtin_LINE())
{
    if (offset >= packet->length) {
        errno = EINVAL;
        return nullptr;
    }
    size_t n = packet->length - offset;
    if (length < n)
        n = length;
    if (n == 0) {
        errno = EINVAL;
        return nullptr;
    }
    struct mempool *pool = packet->pool;
    if (packet_is_chain(packet) || pool->headroom + n + pool->tailroom > packet_pool_bufsize(pool))
        return packet_select__(packet, offset, n, file, line);
    struct packet *copy = packet_alloc(pool, n, file, line);
    if (!copy)
        return nullptr;
    memcpy(copy->data, packet->data + offset, n);
    memcpy(copy->control, packet->control, sizeof(copy->control));
    return copy;
}

void packet_cut__(struct packet *packet, size_t length, const char *file, unsigned line);

// Truncates the chain to `length` bytes; releases fragments left empty behind it.
static inline void packet_cut(struct packet *packet, size_t length,
                              const char *file = __builtin_FILE(), unsigned line = __builtin_LINE())
{
    if (length >= packet->length)
        return;
    if (packet_is_chain(packet)) {
        packet_cut__(packet, length, file, line);
        return;
    }
    size_t excess = packet->length - length;
    packet->_fragsize = (uint16_t)(packet->_fragsize - excess);
    packet->_tailroom = (uint16_t)(packet->_tailroom + excess);
    packet->length = (uint16_t)length;
}

void packet_normalize__(struct packet *packet, int headroom, int tailroom, const char *file,
                        unsigned line);

// Compacts a chain: the first fragment gets the wanted headroom (negative: the
// pool's default) and the data fills the fragments from the front, with a
// trailer of up to the default tailroom kept within the last fragment.
static inline void packet_normalize(struct packet *packet, int headroom, int tailroom,
                                    const char *file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE())
{
    if (packet_is_chain(packet))
        packet_normalize__(packet, headroom, tailroom, file, line);
}

// Moves bytes into a short last fragment so that a trailer of up to the
// pool's default tailroom lies within it.
void packet_balance_tail(struct packet *packet);

// ---- queues ----

static inline void packet_queue_init(struct packet_queue *queue)
{
    list_init(&queue->head);
}

static inline bool packet_queue_empty(const struct packet_queue *queue)
{
    return list_isempty(&queue->head);
}

// The queue takes over the caller's reference.
static inline void packet_queue_append(struct packet_queue *queue, struct packet *packet)
{
    list_append(&queue->head, &packet->queue);
}

static inline void packet_queue_prepend(struct packet_queue *queue, struct packet *packet)
{
    list_prepend(&queue->head, &packet->queue);
}

static inline struct packet *packet_queue_head(const struct packet_queue *queue)
{
    return packet_queue_empty(queue) ? nullptr
                                     : container_of(queue->head._next, struct packet, queue);
}

// The first packet, unlinked, with the queue's reference; null when empty.
static inline struct packet *packet_queue_pop(struct packet_queue *queue)
{
    struct list *node = list_pop_head(&queue->head);
    if (!node)
        return nullptr;
    list_init(node);
    return container_of(node, struct packet, queue);
}

// Unlinks a packet from whatever queue holds it (harmless when none).
static inline void packet_queue_remove(struct packet *packet)
{
    list_remove(&packet->queue);
}

// Takes every packet off the queue and releases one reference of each.
void packet_queue_purge(struct packet_queue *queue, const char *file = __builtin_FILE(),
                        unsigned line = __builtin_LINE());

#define packet_for_each_frag(frag, first)                                                          \
    for (struct packet *frag = (first); frag; frag = packet_frag_next((first), frag))
