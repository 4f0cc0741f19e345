// Packet pools and the slow paths of packets: chains, copies, selection,
// cutting and normalisation.
#include "libcommon/packet.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libcommon/system.h"

// Used when packet_pool_create gets no configuration. A buffer_count of 0 means as many buffers as
// packets. Each 2048-byte buffer leaves 2048 - 32 - 16 = 2000 bytes for data in
// packet_from_buffer.
const struct packet_config packet_config_default = {
    .buffer_size = 2048,
    .headroom = 32,
    .tailroom = 16,
    .packet_count = 256,
    .buffer_count = 0,
    .flags = 0,
};

namespace
{

struct packet *ring_entry(struct list *node)
{
    // A chain is a ring through the `frags` members, with the first packet's own node as list
    // head. Popping from that ring thus yields the later fragments, but not the first packet.
    return container_of(node, struct packet, frags);
}

// The fragment before `frag` in the chain of `first` (frag is not first).
struct packet *frag_prev(struct packet *first, struct packet *frag)
{
    struct list *node = frag->frags._prev;
    return node == &first->frags ? first : ring_entry(node);
}

// Appends one unchained fragment; the caller has checked the sizes.
void append_frag(struct packet *head, struct packet *frag)
{
    list_append(&head->frags, &frag->frags);
    head->nfrags++;
    // In the first packet `length` is the sum over the whole chain, while `_fragsize` covers one
    // buffer only. Both totals here must change together with the ring.
    head->length = (uint16_t)(head->length + frag->_fragsize);
}

// An empty fragment whose whole buffer is tailroom.
void make_empty(struct packet *frag)
{
    // This gives up the headroom that packet_alloc reserved. It suits fragments behind the first,
    // since only the front of the chain needs room for more headers.
    frag->data = frag->buffer;
    frag->_fragsize = 0;
    frag->length = 0;
    frag->_tailroom = (uint16_t)packet_pool_bufsize(frag->pool);
}

// Drops the chain's reference of a fragment taken off a ring.
void release_frag(struct packet *frag, const char *file, unsigned line)
{
    // The fragment becomes a valid packet of its own before the reference is dropped. Another
    // holder may keep it alive, and packet_free walks its ring, so stale links or chain totals
    // must not remain.
    list_init(&frag->frags);
    frag->length = frag->_fragsize;
    frag->nfrags = 1;
    packet_release(frag, file, line);
}

// Copies between a flat buffer and a chain, in the direction chosen by `Write`, and returns the
// bytes copied, fewer than asked if the chain ends first. With fragments of 100 and 50 bytes,
// offset 120 and length 40, the first is skipped, the offset becomes 20 and 30 bytes are copied.
template <bool Write, typename Packet, typename Buffer>
size_t walk(Packet *packet, size_t offset, size_t length, Buffer *buffer)
{
    size_t done = 0;
    for (Packet *f = packet; f && done < length; f = packet_frag_next(packet, f)) {
        if (offset >= f->_fragsize) {
            offset -= f->_fragsize;
            continue;
        }
        size_t n = std::min<size_t>(f->_fragsize - offset, length - done);
        if constexpr (Write)
            memcpy(f->data + offset, buffer + done, n);
        else
            memcpy(buffer + done, f->data + offset, n);
        done += n;
        // Only the first fragment touched is entered in the middle; later ones are used from their
        // start.
        offset = 0;
    }
    return done;
}

uint32_t huge_options(uint64_t block)
{
    ssize_t huge = huge_page_size();
    // Huge pages are requested only for a block that fills at least one. A result of zero or below
    // from huge_page_size turns them off.
    return huge > 0 && block >= (uint64_t)huge ? (uint32_t)MEMPOOL_OPT_HUGEPAGES : 0u;
}

struct mempool_info pool_options(const char *name, uint32_t options, uint64_t block)
{
    struct mempool_info info = {};
    strncpy(info.memName, name, sizeof(info.memName) - 1);
    info.memOptions = options | huge_options(block);
    // The cast loses nothing because packet_pool_create has already limited the block to half of
    // the 32-bit range.
    info.memBlockSize = (uint32_t)block;
    return info;
}

} // namespace

// Builds one of two layouts. By default each object holds the descriptor followed by its buffer;
// with PACKET_POOL_SEPARATE, descriptors and buffers come from two pools joined by `_linked`.
// Returns null with errno set on failure.
struct mempool *packet_pool_create(const struct packet_config *config, const char *file,
                                   unsigned line)
{
    struct packet_config c = config ? *config : packet_config_default;
    if (c.buffer_count == 0)
        c.buffer_count = c.packet_count;
    // Rounds the size up to a multiple of 8, for example 1500 to 1504. The 64-bit arithmetic keeps
    // sizes near the 32-bit limit from wrapping to a small value that would pass the check below.
    uint64_t bufsize = ((uint64_t)c.buffer_size + 7) & ~(uint64_t)7;
    if ((uint64_t)c.headroom + c.tailroom > c.buffer_size || bufsize > PACKET_MAX_LENGTH) {
        errno = EINVAL;
        return nullptr;
    }
    // A count of zero is treated as one, so the block handed to the pool always has room for an
    // object.
    uint64_t packets = std::max<uint32_t>(c.packet_count, 1);
    uint64_t buffers = std::max<uint32_t>(c.buffer_count, 1);
    struct mempool *pool;
    if (!(c.flags & PACKET_POOL_SEPARATE)) {
        uint64_t size = sizeof(struct packet) + bufsize;
        if (size * packets > UINT32_MAX / 2) {
            errno = EINVAL;
            return nullptr;
        }
        struct mempool_info opts = pool_options("packet", 0, size * packets);
        pool = mempool_create(size, &opts, "struct packet", file, line);
        if (!pool)
            return nullptr;
    } else {
        uint64_t desc = sizeof(struct packet) * packets;
        uint64_t block = bufsize * buffers;
        if (desc > UINT32_MAX / 2 || block > UINT32_MAX / 2) {
            errno = EINVAL;
            return nullptr;
        }
        struct mempool_info opts = pool_options("packet", 0, desc);
        pool = mempool_create(sizeof(struct packet), &opts, "struct packet", file, line);
        if (!pool)
            return nullptr;
        opts = pool_options("buffer", MEMPOOL_OPT_MMAP | MEMPOOL_OPT_STATIC | MEMPOOL_OPT_SHARED,
                            block);
        pool->_linked = mempool_create(bufsize, &opts, "buffer", file, line);
        if (!pool->_linked) {
            // The error of the failed creation is what the caller should see, so it is kept across
            // the cleanup call.
            int err = errno;
            mempool_put(pool);
            errno = err;
            return nullptr;
        }
    }
    // Both values go on the descriptor pool, as that is the one reached through packet->pool.
    pool->headroom = c.headroom;
    pool->tailroom = c.tailroom;
    return pool;
}

// Takes a packet apart in a fixed order: the other fragments, then the buffer, then the
// descriptor. The descriptor goes last because the buffer pointer and the release callback are
// read from it.
void packet_free(struct packet *packet, const char *file, unsigned line)
{
    struct list *node;
    while ((node = list_pop_head(&packet->frags)))
        release_frag(ring_entry(node), file, line);
    struct mempool *pool = packet->pool;
    // A release callback takes precedence and gets the buffer back. Otherwise a separate buffer
    // returns to the linked pool if origin is 0. In the default layout the buffer is part of the
    // descriptor's object and goes with it.
    if (packet->release)
        packet->release(packet->buffer, packet->release_arg);
    else if (pool->_linked && packet->origin == 0)
        mempool_release_meta(pool->_linked, packet->buffer, file, line);
    mempool_release_meta(pool, packet, file, line);
}

size_t packet_read(const struct packet *packet, size_t offset, size_t length, void *buffer)
{
    return walk<false>(packet, offset, length, static_cast<uint8_t *>(buffer));
}

size_t packet_write(struct packet *packet, size_t offset, size_t length, const void *buffer)
{
    return walk<true>(packet, offset, length, static_cast<const uint8_t *>(buffer));
}

// Allocates the whole chain first and then fills it with one packet_write. With the default pool
// 5000 bytes become fragments of 2000, 2000 and 1000; a length of 0 gives a single empty fragment.
struct packet *packet_from_buffer(struct mempool *pool, const void *data, size_t length,
                                  const char *file, unsigned line)
{
    if (length > PACKET_MAX_LENGTH) {
        errno = EMSGSIZE;
        return nullptr;
    }
    size_t room = packet_pool_bufsize(pool) - pool->headroom - pool->tailroom;
    // Without this check the loop below would keep adding empty fragments, as `left` would not
    // shrink.
    if (room == 0 && length > 0) {
        errno = ENOBUFS;
        return nullptr;
    }
    struct packet *head = packet_alloc(pool, std::min(length, room), file, line);
    if (!head)
        return nullptr;
    for (size_t left = length - head->_fragsize; left > 0;) {
        struct packet *frag = packet_alloc(pool, std::min(left, room), file, line);
        if (!frag) {
            int err = errno;
            // Releasing the head also drops the fragments already appended to it.
            packet_release(head, file, line);
            errno = err;
            return nullptr;
        }
        left -= frag->_fragsize;
        append_frag(head, frag);
    }
    packet_write(head, 0, length, data);
    return head;
}

// Orders by total length first and by content only between equal lengths, so a short packet sorts
// before a longer one whatever the bytes are. How the data is split into fragments has no
// influence.
int packet_compare(const struct packet *a, const struct packet *b)
{
    if (a->length != b->length)
        return a->length < b->length ? -1 : 1;
    const struct packet *fa = a, *fb = b;
    size_t oa = 0, ob = 0;
    for (size_t left = a->length; left > 0;) {
        // A loop is needed because a chain may hold empty fragments, such as one drained by
        // packet_balance_tail. It ends because `left` is above zero, so a fragment with data still
        // follows.
        while (oa == fa->_fragsize) {
            fa = packet_frag_next(a, fa);
            oa = 0;
        }
        while (ob == fb->_fragsize) {
            fb = packet_frag_next(b, fb);
            ob = 0;
        }
        // Each step compares up to the nearest fragment border on either side. Chains split 3+5
        // and 4+4 are compared in steps of 3, 1 and 4 bytes.
        size_t n = std::min({left, fa->_fragsize - oa, fb->_fragsize - ob});
        int c = memcmp(fa->data + oa, fb->data + ob, n);
        if (c)
            return c;
        oa += n;
        ob += n;
        left -= n;
    }
    return 0;
}

// Moves the fragments of `tail` behind those of `head` without copying data. On success the chain
// holds the caller's reference to `tail`, which packet_free of the head later drops; on failure
// both packets are unchanged.
int packet_concat(struct packet *head, struct packet *tail)
{
    ASSERT(head != tail);
    if ((size_t)head->length + tail->length > PACKET_MAX_LENGTH ||
        (size_t)head->nfrags + tail->nfrags > UINT16_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    struct list rest;
    // The node of `tail` is the head of its own ring, so its followers are parked in `rest` before
    // that node can join the other ring. Appending `tail` first and then the parked nodes keeps
    // the byte order.
    list_detach(&tail->frags, &rest);
    list_append(&head->frags, &tail->frags);
    struct list *node;
    while ((node = list_pop_head(&rest)))
        list_append(&head->frags, node);
    head->nfrags = (uint16_t)(head->nfrags + tail->nfrags);
    head->length = (uint16_t)(head->length + tail->length);
    return 0;
}

// Copies one fragment and its metadata, not the chain behind it. The copy comes from the same pool
// and starts with the pool's headroom, which shrinks only if the data would not fit otherwise.
struct packet *packet_copy_single(const struct packet *packet, const char *file, unsigned line)
{
    struct mempool *pool = packet->pool;
    if (packet->_fragsize > packet_pool_bufsize(pool)) {
        // A foreign buffer larger than the pool's cannot be copied into one.
        errno = ENOBUFS;
        return nullptr;
    }
    struct packet *copy = packet_alloc(pool, 0, file, line);
    if (!copy)
        return nullptr;
    if (packet->_fragsize > copy->_tailroom) {
        // Take the missing room from the headroom: grow the copy at its
        // front, then give the grown bytes back at its end.
        size_t extra = packet->_fragsize - copy->_tailroom;
        ASSERT((size_t)(extra) <= packet_headroom(copy));
        copy->data -= extra;
        copy->_fragsize = (uint16_t)(copy->_fragsize + extra);
        ASSERT((size_t)(extra) <= packet_tailsize(copy));
        copy->_fragsize = (uint16_t)(copy->_fragsize - extra);
        copy->_tailroom = (uint16_t)(copy->_tailroom + extra);
    }
    ASSERT((size_t)(packet->_fragsize) <= packet_tailroom(copy));
    memcpy(copy->data, packet->data, packet->_fragsize);
    copy->_fragsize = packet->_fragsize;
    copy->_tailroom = (uint16_t)(copy->_tailroom - packet->_fragsize);
    // Set to this fragment's size, since the source's length may cover a whole chain. packet_copy
    // relies on it when append_frag adds the later fragments.
    copy->length = packet->_fragsize;
    memcpy(copy->control, packet->control, sizeof(copy->control));
    copy->vlan = packet->vlan;
    copy->dscp = packet->dscp;
    copy->flags = packet->flags;
    return copy;
}

struct packet *packet_copy(const struct packet *packet, const char *file, unsigned line)
{
    struct packet *copy = packet_copy_single(packet, file, line);
    if (!copy)
        return nullptr;
    for (const struct packet *f = packet_frag_next(packet, packet); f;
         f = packet_frag_next(packet, f)) {
        struct packet *frag = packet_copy_single(f, file, line);
        if (!frag) {
            int err = errno;
            packet_release(copy, file, line);
            errno = err;
            return nullptr;
        }
        append_frag(copy, frag);
    }
    return copy;
}

// Copies a byte range into a new packet, cutting the length at the end of the source. Needs an
// offset below packet->length, as the subtraction is unsigned, and a nonzero length, as the loop
// must create the head.
struct packet *packet_select__(const struct packet *packet, size_t offset, size_t length,
                               const char *file, unsigned line)
{
    struct mempool *pool = packet->pool;
    size_t n = std::min<size_t>(length, packet->length - offset);
    struct packet *head = nullptr;
    for (size_t done = 0; done < n;) {
        struct packet *frag = packet_alloc(pool, 0, file, line);
        if (!frag)
            goto fail;
        // Only the first fragment keeps headroom; the others use their whole buffer for data.
        if (head)
            make_empty(frag);
        {
            size_t bytes = std::min<size_t>(n - done, frag->_tailroom);
            ASSERT((size_t)(bytes) <= packet_tailroom(frag));
            packet_read(packet, offset + done, bytes, frag->data);
            frag->_fragsize = (uint16_t)bytes;
            frag->_tailroom = (uint16_t)(frag->_tailroom - bytes);
            frag->length = (uint16_t)bytes;
            done += bytes;
        }
        if (head)
            append_frag(head, frag);
        else
            head = frag;
    }
    if (head->nfrags > 1) {
        // The loop fills buffers to the brim, so the last one may lack the pool's tailroom. An
        // empty fragment is then added, and packet_balance_tail moves some bytes into it.
        if (packet_last(head)->_tailroom < pool->tailroom) {
            struct packet *frag = packet_alloc(pool, 0, file, line);
            if (!frag)
                goto fail;
            make_empty(frag);
            append_frag(head, frag);
        }
        packet_balance_tail(head);
    }
    memcpy(head->control, packet->control, sizeof(head->control));
    return head;
fail:
    int err = errno;
    packet_release(head, file, line);
    errno = err;
    return nullptr;
}

// Brings the last fragment up to the pool's tailroom value in data bytes, so that this many
// trailing bytes lie in one buffer. With a tailroom of 16 and 5 bytes in the last fragment, 11
// move over from the one before. If that one has fewer, it gives all and stays in the chain empty.
void packet_balance_tail(struct packet *packet)
{
    if (packet->nfrags < 2)
        return;
    size_t tailroom = packet->pool->tailroom;
    struct packet *last = packet_last(packet);
    if (last->_fragsize >= tailroom)
        return;
    struct packet *prev = frag_prev(packet, last);
    size_t bytes = std::min<size_t>(tailroom - last->_fragsize, prev->_fragsize);
    ASSERT(last->_tailroom >= bytes);
    // The existing bytes shift up first, because the moved ones belong in front of them. Data only
    // changes buffers, so packet->length stays as it is.
    memmove(last->data + bytes, last->data, last->_fragsize);
    last->_fragsize = (uint16_t)(last->_fragsize + bytes);
    last->_tailroom = (uint16_t)(last->_tailroom - bytes);
    ASSERT(prev->_fragsize >= bytes);
    memcpy(last->data, prev->data + prev->_fragsize - bytes, bytes);
    prev->_fragsize = (uint16_t)(prev->_fragsize - bytes);
    prev->_tailroom = (uint16_t)(prev->_tailroom + bytes);
}

// Shortens the packet to `length`, which must not exceed packet->length. For three fragments of
// 100 bytes and a length of 150, the third is removed, `end` is 200 and the 50 excess bytes are
// trimmed from the second.
void packet_cut__(struct packet *packet, size_t length, const char *file, unsigned line)
{
    struct list removed;
    list_init(&removed);
    struct packet *kept = packet;
    size_t end = packet->_fragsize; // end of the kept fragments
    list_for_each_safe(node, &packet->frags)
    {
        struct packet *frag = ring_entry(node);
        // Equality counts as enough, so a cut on a fragment border drops the next fragment instead
        // of keeping it empty. The first packet is not on the list walked here and remains even
        // for length 0.
        if (end >= length) {
            list_unlink(node);
            list_append(&removed, node);
            packet->nfrags--;
            packet->length = (uint16_t)(packet->length - frag->_fragsize);
        } else {
            kept = frag;
            end += frag->_fragsize;
        }
    }
    size_t excess = end - length;
    ASSERT(excess <= kept->_fragsize);
    kept->_fragsize = (uint16_t)(kept->_fragsize - excess);
    kept->_tailroom = (uint16_t)(kept->_tailroom + excess);
    packet->length = (uint16_t)(packet->length - excess);
    struct list *node;
    // References are dropped only after the counts and sizes of the remaining packet are
    // consistent again.
    while ((node = list_pop_head(&removed)))
        release_frag(ring_entry(node), file, line);
}

// Compacts the chain in place, without allocating, into as few leading buffers as its room allows.
// A negative headroom or tailroom selects the pool's value, and larger requests are capped to it.
void packet_normalize__(struct packet *packet, int headroom, int tailroom, const char *file,
                        unsigned line)
{
    struct mempool *pool = packet->pool;
    size_t bufsize = packet_pool_bufsize(pool);
    size_t h = headroom < 0 ? pool->headroom : std::min<size_t>(headroom, pool->headroom);
    size_t t = tailroom < 0 ? pool->tailroom : std::min<size_t>(tailroom, pool->tailroom);
    size_t target;
    if (packet->length + h + t <= bufsize) {
        // When all data fits one buffer, the headroom gets what is left after data and tailroom,
        // up to the pool's value. For 2010 bytes, h = 8 and t = 16 in a 2048-byte buffer, the
        // target is 22.
        target = std::min(bufsize - packet->length - t, pool->headroom);
    } else {
        t = pool->tailroom;
        target = pool->headroom;
    }
    size_t have = packet_headroom(packet);
    // Data only moves towards the buffer start. A headroom already at or below the target is left
    // alone, and the bytes gained are added to the tailroom.
    if (have > target) {
        memmove(packet->buffer + target, packet->data, packet->_fragsize);
        packet->data = packet->buffer + target;
        packet->_tailroom = (uint16_t)(packet->_tailroom + have - target);
    }

    struct list aside;
    list_init(&aside);
    // Fill `prev` from the front of each following `frag`.
    struct packet *prev = packet;
    list_for_each_safe(node, &packet->frags)
    {
        struct packet *frag = ring_entry(node);
        size_t bytes = std::min<size_t>(prev->_tailroom, frag->_fragsize);
        ASSERT((size_t)(bytes) <= packet_headsize(frag));
        memcpy(prev->data + prev->_fragsize, frag->data, bytes);
        prev->_fragsize = (uint16_t)(prev->_fragsize + bytes);
        prev->_tailroom = (uint16_t)(prev->_tailroom - bytes);
        size_t rest = frag->_fragsize - bytes;
        // What remains of the fragment moves to the start of its buffer, so all its free space
        // lies behind the data and the next fragment can fill it.
        memmove(frag->buffer, frag->data + bytes, rest);
        frag->data = frag->buffer;
        frag->_fragsize = (uint16_t)rest;
        frag->_tailroom = (uint16_t)(bufsize - rest);
        // Emptied fragments are set aside, not released yet, because one may serve as the new
        // tail. `prev` stays the same here since it may still have room: 1000 bytes with 1016 free
        // take all of a 500-byte fragment, then 516 bytes of the next.
        if (rest == 0) {
            list_unlink(node);
            list_append(&aside, node);
            packet->nfrags--;
        } else {
            prev = frag;
        }
    }
    // A fragment set aside is already empty with its whole buffer as tailroom, so it can rejoin
    // the chain unprepared. The balancing below then gives it data from its predecessor.
    if (packet_last(packet)->_tailroom < t && !list_isempty(&aside)) {
        struct list *node = list_pop_head(&aside);
        list_append(&packet->frags, node);
        packet->nfrags++;
    }
    packet_balance_tail(packet);
    struct list *node;
    while ((node = list_pop_head(&aside)))
        release_frag(ring_entry(node), file, line);
}

void packet_queue_purge(struct packet_queue *queue, const char *file, unsigned line)
{
    struct packet *packet;
    // Each packet is unlinked before its reference is dropped, so the queue does not point to a
    // freed packet. A packet with other holders outlives the purge.
    while ((packet = packet_queue_pop(queue)))
        packet_release(packet, file, line);
}
