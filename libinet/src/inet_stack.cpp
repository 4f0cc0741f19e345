/*
 * Turns raw IPv4 and IPv6 packets into whole datagrams on input and cuts oversize ones to the
 * interface MTU on output. inet_receive and inet_receive6 check and trim a packet, then pass
 * fragments to frag_insert, which files them by datagram; once no gap is left, reassemble4 or
 * reassemble6 builds one packet from them. Both versions share the record pool and the limits on
 * held fragments, so traffic of one can evict datagrams of the other. The output and ICMP
 * functions don't touch reassembly state. Waiting datagrams expire when another fragment comes in
 * or the owner calls inet_stack_expire.
 */
#include "libinet/inet_stack.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/hashtable.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"

// Hop limit 64, path-MTU deficits valid for 600 seconds, and one second for a datagram to collect
// its fragments.
const struct inet_config inet_config_default = {64, 0, 600, 1};

namespace
{

// 4 + 4 + 2 + 1 bytes. The tables compare exactly this many bytes of inet_dgram::key, so the key
// built in inet_receive must fill all of them.
constexpr size_t KEY4 = 11; // source, destination, identification, protocol
// 16 + 16 + 4 + 1 bytes.
constexpr size_t KEY6 = 37; // source, destination, identification, next header

// One datagram in reassembly.
struct inet_dgram {
    struct hashlink link;
    uint8_t key[40];
    // Place in the age list of its IP version. Records are appended when created and never moved,
    // so the list stays sorted by first_ms.
    struct list age;
    struct packet_queue frags; // by offset, no overlaps
    // Arrival of the first fragment; later ones don't extend the wait.
    int64_t first_ms;
    uint32_t count;
    // Whole packet lengths, headers included. With `count` it is this datagram's share of the
    // stack's held totals.
    uint32_t bytes;
    uint32_t total; // payload length, known once the last fragment came; 0 before
    // Index into the stack's reasm array, so it must match the table and the age list the record
    // is in.
    uint8_t v6;
};

// What a held fragment keeps in its control area.
struct inet_frag {
    uint32_t offset; // payload bytes before this fragment
    uint32_t end;    // offset + payload length
    // The IPv4 header with its options, or 48 for IPv6: the fixed header and the fragment header.
    uint16_t hlen;   // header bytes in front of the payload
};
static_assert(sizeof(struct inet_frag) <= PACKET_CONTROL_SIZE);

// The fields overlay whatever the caller kept in the control area, which is why the receive
// functions save a copy before writing here.
inline struct inet_frag *frag_of(struct packet *p)
{
    return reinterpret_cast<struct inet_frag *>(p->control);
}

inline struct packet *queue_packet(struct list *l)
{
    return container_of(l, struct packet, queue);
}

// Network byte order, read byte by byte so that the address need not be aligned.
inline uint16_t load16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

inline void store16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void store32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The field itself lies inside the summed range and must be zero while summing. All other header
// bytes must be final before this is called.
inline void ip_checksum(uint8_t *h, size_t hlen)
{
    h[10] = h[11] = 0;
    uint16_t sum = uint16_t(~csum_fn(0, h, hlen));
    memcpy(h + 10, &sum, 2);
}

// Summed together with its own checksum, an intact header gives all ones.
inline bool ip_checksum_ok(const uint8_t *h, size_t hlen)
{
    return csum_fn(0, h, hlen) == 0xffff;
}

inline struct inet_stats *stats_of(struct inet_stack *s, bool v6)
{
    return v6 ? &s->stats6 : &s->stats4;
}

// Takes the datagram out of the table, the age list and the held totals, but leaves its fragments
// and the record to the caller. Both dropping and completing a datagram go through here, which
// keeps the totals equal to what is really held.
void dgram_unlink(struct inet_stack *s, struct inet_dgram *d)
{
    hashtable_remove(s->reasm[d->v6].table, &d->link);
    list_remove(&d->age);
    s->held -= d->count;
    s->held_bytes -= d->bytes;
}

// Drops a whole datagram; each fragment counts as a reassembly failure.
void dgram_drop(struct inet_stack *s, struct inet_dgram *d)
{
    // Must come first: it needs the links and counts of a record that is released below.
    dgram_unlink(s, d);
    stats_of(s, d->v6)->in_reasm_fails += d->count;
    packet_queue_purge(&d->frags);
    mempool_release_meta(s->dgrams, d, __FILE__, __LINE__);
}

// Each list is oldest first, so the first datagram still in time ends the walk. With a time-out of
// 1, one that came 999 ms ago stays and one that came 1000 ms ago goes.
void purge_expired(struct inet_stack *s, int64_t now)
{
    int64_t timeout = int64_t(s->config.reasm_timeout) * 1000;
    for (auto &r : s->reasm) {
        while (!list_isempty(&r.age)) {
            auto d = container_of(r.age._next, struct inet_dgram, age);
            if (now - d->first_ms < timeout)
                break;
            dgram_drop(s, d);
        }
    }
}

// Evicts the oldest datagrams (of either version) until the stack is within
// its limits.
void enforce_limits(struct inet_stack *s)
{
    // The oldest datagram of the stack is at the head of one of the two lists. It goes with all
    // its fragments, so one turn may free far more than the excess.
    while (s->held > s->held_limit || s->held_bytes > s->held_bytes_limit) {
        struct inet_dgram *oldest = nullptr;
        for (auto &r : s->reasm) {
            if (list_isempty(&r.age))
                continue;
            auto d = container_of(r.age._next, struct inet_dgram, age);
            if (!oldest || d->first_ms < oldest->first_ms)
                oldest = d;
        }
        if (!oldest)
            return;
        dgram_drop(s, oldest);
    }
}

// `held` says who owns the packet, not that it is waiting: duplicates and conflicting fragments
// were already released and return it too. With `complete` the caller gets the unlinked record and
// must pass it on to be chained and released.
enum class frag_result { held, complete, refused };

// Files fragment `p` (its fields already in its control area) under `key`.
// The stack takes the packet in every case but `refused`, where it stays the
// caller's.  RFC 5722: overlaps and conflicting ends discard the datagram.
frag_result frag_insert(struct inet_stack *s, bool v6, const uint8_t *key, struct packet *p,
                        bool last, struct inet_dgram **out)
{
    struct inet_stats *st = stats_of(s, v6);
    struct inet_reasm &r = s->reasm[v6];
    struct inet_frag *f = frag_of(p);
    int64_t now = inet_now_ms();
    // Before the lookup, so that a fragment never joins a datagram whose time has run out.
    purge_expired(s, now);
    st->in_reasm_reqds++;

    auto link = hashtable_find(r.table, key);
    struct inet_dgram *d =
        link ? static_cast<struct inet_dgram *>(hashtable_element(r.table, link)) : nullptr;

    // Middle fragments carry multiples of 8 bytes; an empty one says nothing.
    uint32_t len = f->end - f->offset;
    // Offsets count in units of 8 bytes, so a middle fragment of 1480 bytes can be continued,
    // while after one of 100 bytes no offset could name the next byte.
    bool bad = (!last && (len == 0 || (len & 7) != 0));
    // The reassembled datagram must fit 16-bit lengths (20 or 40 header bytes).
    bool oversize = f->end + (v6 ? 40u : 20u) > PACKET_MAX_LENGTH;
    if (bad || oversize) {
        st->in_reasm_fails++;
        // An oversize fragment condemns the datagram it belongs to; one with merely a bad length
        // is refused alone and the others wait on.
        if (d && oversize)
            dgram_drop(s, d);
        return frag_result::refused;
    }
    // Reached only by a fragment that passed the checks above. A fresh record has no known end and
    // no neighbours to conflict with, so it gets its first fragment below and never stays behind
    // empty.
    if (!d) {
        d = static_cast<struct inet_dgram *>(mempool_zalloc_meta(s->dgrams, __FILE__, __LINE__));
        if (!d) {
            st->in_reasm_fails++;
            return frag_result::refused;
        }
        memcpy(d->key, key, v6 ? KEY6 : KEY4);
        hashlink_init(&d->link);
        packet_queue_init(&d->frags);
        d->first_ms = now;
        d->v6 = v6;
        hashtable_insert(r.table, &d->link);
        list_append(&r.age, &d->age);
    }

    // A second last fragment must name the same end, and a middle one may not reach past it: with
    // a total of 3000, a middle fragment ending at 3008 is a conflict.
    bool conflict = false;
    if (last)
        conflict = (d->total != 0 && d->total != f->end);
    else
        conflict = (d->total != 0 && f->end > d->total);
    // Find the place: after the last fragment starting at or before ours.
    struct list *head = &d->frags.head;
    // Searching from the tail finds the place at once when fragments arrive in order. `pos` ends
    // up as the list head when ours comes first.
    struct list *pos = head->_prev;
    while (pos != head && frag_of(queue_packet(pos))->offset > f->offset)
        pos = pos->_prev;
    // The list is sorted and free of overlaps, so its tail has the highest end and one comparison
    // is enough.
    if (!conflict && last) {
        // Nothing may lie beyond the end of the datagram.
        if (head->_prev != head && frag_of(queue_packet(head->_prev))->end > f->end)
            conflict = true;
    }
    if (!conflict && pos != head) {
        struct inet_frag *prev = frag_of(queue_packet(pos));
        // With 0-1480 held, a fragment 800-1480 lies inside and counts as a duplicate (its bytes
        // aren't compared), while 1400-2880 overlaps in part and is a conflict.
        if (prev->end > f->offset) {
            if (f->offset >= prev->offset && f->end <= prev->end) {
                // A duplicate changes nothing; the datagram waits on.
                st->in_reasm_fails++;
                packet_release(p);
                return frag_result::held;
            }
            conflict = true;
        }
    }
    // Held fragments don't overlap one another, so after the one before and this one behind there
    // is nothing more to compare.
    if (!conflict && pos->_next != head) {
        struct inet_frag *next = frag_of(queue_packet(pos->_next));
        if (f->end > next->offset)
            conflict = true;
    }
    // The drop counts the fragments held so far and the line after it the new one: three held and
    // one conflicting make four failures. `held` is returned because the packet is released here.
    if (conflict) {
        dgram_drop(s, d);
        st->in_reasm_fails++;
        packet_release(p);
        return frag_result::held;
    }
    // The datagram itself stays and may still expire or be evicted; the packet goes back to the
    // caller.
    if (d->count >= INET_FRAGS_PER_DATAGRAM) {
        st->in_reasm_fails++;
        return frag_result::refused;
    }
    list_insert_after(pos, &p->queue);
    if (last)
        d->total = f->end;
    d->count++;
    d->bytes += p->length;
    s->held++;
    s->held_bytes += p->length;

    bool complete = false;
    // Without the last fragment the length is unknown and there is nothing to test. Otherwise each
    // fragment must start where the one before ended: 0-1480, 1480-2960 and 2960-3500 reach a
    // total of 3500, while a missing middle one stops the walk at 1480.
    if (d->total != 0) {
        uint32_t e = 0;
        complete = true;
        list_for_each(l, head)
        {
            struct inet_frag *x = frag_of(queue_packet(l));
            if (x->offset != e) {
                complete = false;
                break;
            }
            e = x->end;
        }
        complete = complete && e == d->total;
    }
    if (complete) {
        // Once unlinked, the datagram can't expire or be evicted while the caller assembles it.
        dgram_unlink(s, d);
        *out = d;
        return frag_result::complete;
    }
    // May evict the very datagram that was just extended, if it is the oldest, so neither `d` nor
    // `p` may be used after this.
    enforce_limits(s);
    return frag_result::held;
}

// Chains the fragments of a complete datagram behind the first one; the
// first fragment's header (from `hlen_keep` on) stays in front.
struct packet *frag_chain(struct inet_stack *s, struct inet_dgram *d)
{
    // The queue is sorted by offset and the datagram complete, so this is the fragment at offset
    // 0.
    struct packet *first = packet_queue_pop(&d->frags);
    while (struct packet *p = packet_queue_pop(&d->frags)) {
        size_t hl = frag_of(p)->hlen;
        // packet_concat takes over `p` only when it succeeds, so on failure it is released here
        // along with the rest. The record is released on both ways out, and the callers can't use
        // `d` afterwards.
        if (!packet_pull(p, hl) || packet_concat(first, p) < 0) {
            // Headers are checked on input and lengths were bounded; this
            // cannot happen, but a broken datagram must not leave.
            packet_release(p);
            packet_queue_purge(&d->frags);
            packet_release(first);
            stats_of(s, d->v6)->in_reasm_fails++;
            mempool_release_meta(s->dgrams, d, __FILE__, __LINE__);
            return nullptr;
        }
    }
    mempool_release_meta(s->dgrams, d, __FILE__, __LINE__);
    return first;
}

struct packet *reassemble4(struct inet_stack *s, struct inet_dgram *d)
{
    struct packet *p = frag_chain(s, d);
    if (!p)
        return nullptr;
    uint8_t *h = p->data;
    size_t ihl = size_t(h[0] & 15) * 4;
    // With a 24-byte header the 20 fixed bytes move 4 forward, 4 bytes are pulled, and the first
    // byte then states a header without options.
    if (ihl > 20) {
        // Options go: the 20 fixed bytes move forward over them.
        memmove(h + ihl - 20, h, 20);
        packet_pull(p, ihl - 20);
        h = p->data;
        h[0] = 0x45;
    }
    // Clears the fragment offset and all flags; the length and the checksum follow, in that order,
    // since the checksum covers everything else.
    h[6] = 0;
    h[7] = 0;
    store16(h + 2, p->length);
    ip_checksum(h, 20);
    p->flags |= 1;
    s->stats4.in_reasm_oks++;
    return p;
}

struct packet *reassemble6(struct inet_stack *s, struct inet_dgram *d)
{
    struct packet *p = frag_chain(s, d);
    if (!p)
        return nullptr;
    uint8_t *h = p->data;
    // Must precede the move, which slides the fixed header over the fragment header. It sits at
    // byte 40 because inet_receive6 removed any extension headers in front of it.
    h[6] = h[40]; // the fragment header's next header
    memmove(h + 8, h, 40);
    packet_pull(p, 8);
    h = p->data;
    // The IPv6 length field leaves out the 40 bytes of the fixed header.
    store16(h + 4, p->length - 40);
    p->flags |= 1;
    s->stats6.in_reasm_oks++;
    return p;
}

// Bytes of the packet's first fragment.
inline size_t head_bytes(const struct packet *p)
{
    // Only these bytes are contiguous at p->data, so header checks are made against them and not
    // against the length of the whole chain.
    return p->_fragsize;
}

// A fragment of `piece` payload bytes at `offset` behind a copy of `hlen`
// header bytes taken from `hdr`.
struct packet *make_fragment(struct inet_stack *s, const struct packet *packet, const uint8_t *hdr,
                             size_t hlen, size_t src_off, size_t piece)
{
    struct mempool *pool = s->pool;
    // What one pool buffer holds besides its reserved head and tail room.
    size_t room = packet_pool_bufsize(pool) - pool->headroom - pool->tailroom;
    struct packet *f;
    // A fragment that fits is copied into a single buffer. A larger one gets a buffer for its
    // header, with the payload picked out of the original packet chained behind.
    if (hlen + piece <= room) {
        f = packet_alloc(pool, hlen + piece);
        if (!f)
            return nullptr;
        memcpy(f->data, hdr, hlen);
        packet_read(packet, src_off, piece, f->data + hlen);
    } else {
        f = packet_alloc(pool, hlen);
        if (!f)
            return nullptr;
        memcpy(f->data, hdr, hlen);
        struct packet *body = packet_select(packet, src_off, piece);
        if (!body || packet_concat(f, body) < 0) {
            packet_release(body);
            packet_release(f);
            return nullptr;
        }
    }
    // The fragment starts with an empty control area but inherits priority, DSCP and flags from
    // the packet it was cut from.
    memset(f->control, 0, sizeof(f->control));
    packet_set_vlan(f, 0, packet_priority(packet));
    f->dscp = packet->dscp;
    f->flags = uint8_t(packet->flags | 1);
    return f;
}

// Output is all or nothing: the fragments made so far are released so that the caller finds `out`
// empty. errno is set last, after calls that might change it.
void frag_failed(struct inet_stats *st, struct packet_queue *out)
{
    LOG(LOG_MOD_INET, LOG_DEBUG1, "Out of buffer space");
    packet_queue_purge(out);
    st->out_frag_fails++;
    errno = ENOBUFS;
}

void frag_done(struct inet_stats *st, struct packet_queue *out)
{
    // Transmissions are counted here, once the whole set exists, so a set that fails halfway adds
    // nothing to them.
    st->out_frag_oks++;
    list_for_each(l, &out->head)
    {
        st->out_transmits++;
        st->out_octets += queue_packet(l)->length;
    }
}

bool group4(const uint8_t *a)
{
    return a[0] >= 224 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

bool group6(const uint8_t *a)
{
    static const uint8_t zero[16] = {};
    return a[0] == 0xff || memcmp(a, zero, 16) == 0;
}

// The error is built and summed in one buffer: with small pool buffers the
// quote is what the first one holds.
void quote_first_buffer(struct packet *p)
{
    // The checksum later runs over one contiguous stretch of memory, so whatever lies in further
    // buffers is cut off.
    if (packet_is_chain(p))
        packet_cut(p, p->_fragsize);
}

// Opens `n` bytes in front of a one-fragment packet, moving its content back
// and cutting its end when the buffer lacks headroom.
bool open_front(struct packet *p, size_t n)
{
    size_t head = packet_headroom(p);
    if (head < n) {
        // Example: 28 bytes wanted, 10 of headroom and 4 of tailroom. The content has to move back
        // by 18, so 14 bytes are cut from its end. It fails if that would leave nothing.
        size_t shift = n - head;
        if (p->_tailroom < shift) {
            size_t cut = shift - p->_tailroom;
            if (cut >= p->length)
                return false;
            packet_cut(p, p->length - cut);
        }
        // Source and target overlap, hence memmove. By now the tailroom has to cover the shift,
        // since the shift is subtracted from it below.
        memmove(p->data + shift, p->data, p->_fragsize);
        p->data += shift;
        p->_tailroom = uint16_t(p->_tailroom - shift);
    }
    return packet_prepend(p, n) != nullptr;
}

} // namespace

int64_t inet_now_ms()
{
    // The clock is a cached value, refreshed here only while it is still zero. Calls between two
    // updates therefore see the same time; 12 s and 345678 us give 12345.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return time_now.tv_sec * 1000 + time_now.tv_usec / 1000;
}

struct inet_stack *inet_stack_create(unsigned ifindex, unsigned mtu, struct mempool *pool,
                                     const struct inet_config *config)
{
    // The upper bound keeps the value within the 16-bit mtu field.
    if (mtu < 68 || mtu > 65535) {
        errno = EINVAL;
        return nullptr;
    }
    // Zeroed memory matters: inet_stack_destroy takes a null age._next as a list that was never
    // set up.
    auto s = static_cast<struct inet_stack *>(calloc(1, sizeof(struct inet_stack)));
    if (!s) {
        LOG(LOG_MOD_INET, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    s->dgrams = mempool_create(sizeof(struct inet_dgram), nullptr, "struct inet_dgram");
    s->reasm[0].table = hashtable_create(KEY4, 0, offsetof(inet_dgram, key), 0, false, false,
                                         nullptr);
    s->reasm[1].table = hashtable_create(KEY6, 0, offsetof(inet_dgram, key), 0, false, false,
                                         nullptr);
    if (!s->dgrams || !s->reasm[0].table || !s->reasm[1].table) {
        LOG(LOG_MOD_INET, LOG_ERROR, "Memory allocation failed");
        // Runs before list_init, with some members possibly still null. errno is set after it, as
        // the cleanup might change it.
        inet_stack_destroy(s);
        errno = ENOMEM;
        return nullptr;
    }
    list_init(&s->reasm[0].age);
    list_init(&s->reasm[1].age);
    inet_stack_set_config(s, config);
    s->pool = pool;
    s->mtu = uint16_t(mtu);
    s->held_limit = INET_FRAGS_HELD;
    s->held_bytes_limit = INET_FRAG_BYTES_HELD;
    uint32_t now = uint32_t(inet_now_ms() / 1000);
    // Identifications start anywhere: they are opaque to receivers.
    s->id4 = uint16_t(inet_now_ms() * 2654435761u >> 7);
    s->id6 = uint32_t(inet_now_ms() * 2654435761u);
    s->stats4.version = 1;
    s->stats6.version = 2;
    s->stats4.ifindex = s->stats6.ifindex = ifindex;
    s->stats4.discontinuity_time = s->stats6.discontinuity_time = now;
    return s;
}

// Fragments and records go back before the record pool is given up. Nothing is counted as a
// failure here, unlike in dgram_drop, and the packet pool stays with its owner.
void inet_stack_destroy(struct inet_stack *s)
{
    if (!s)
        return;
    for (auto &r : s->reasm) {
        if (r.age._next) {
            while (!list_isempty(&r.age)) {
                auto d = container_of(r.age._next, struct inet_dgram, age);
                dgram_unlink(s, d);
                packet_queue_purge(&d->frags);
                mempool_release_meta(s->dgrams, d, __FILE__, __LINE__);
            }
        }
        hashtable_delete(r.table);
    }
    mempool_put(s->dgrams);
    free(s);
}

void inet_stack_set_config(struct inet_stack *s, const struct inet_config *config)
{
    // A changed time-out also applies to datagrams already waiting, because only their arrival
    // time is stored and the deadline is worked out at each check.
    s->config = config ? *config : inet_config_default;
}

void inet_stack_expire(struct inet_stack *s)
{
    purge_expired(s, inet_now_ms());
}

int64_t inet_stack_next_expiry(const struct inet_stack *s)
{
    int64_t best = -1;
    int64_t now = inet_now_ms();
    for (const auto &r : s->reasm) {
        if (list_isempty(&r.age))
            continue;
        auto d = container_of(r.age._next, const struct inet_dgram, age);
        // Looking at the two list heads is enough, as they are the oldest. Arrived at 5000,
        // time-out 1 s, now 5400: 600 ms left. An overdue one gives 0, which stays distinct from
        // -1 for none.
        int64_t left = d->first_ms + int64_t(s->config.reasm_timeout) * 1000 - now;
        if (left < 0)
            left = 0;
        if (best < 0 || left < best)
            best = left;
    }
    return best;
}

int inet_receive(struct inet_stack *s, struct packet **pp, void *src, void *dst, uint8_t *proto,
                 bool keep)
{
    struct packet *p = *pp;
    struct inet_stats *st = &s->stats4;
    st->in_receives++;
    st->in_octets += p->length;

    const uint8_t *h = p->data;
    size_t have = head_bytes(p);
    size_t ihl = have >= 1 ? size_t(h[0] & 15) * 4 : 0;
    // The order matters: the header length is trusted for the checksum only after it is known to
    // be at least 20 and to lie within the first buffer.
    if (have < 20 || (h[0] >> 4) != 4 || ihl < 20 || have < ihl || !ip_checksum_ok(h, ihl)) {
        st->in_hdr_errors++;
        return -1;
    }
    size_t total = load16(h + 2);
    if (total < ihl) {
        st->in_hdr_errors++;
        return -1;
    }
    if (p->length < total) {
        st->in_truncated++;
        return -1;
    }
    // Removes what follows the datagram, such as link padding: of 46 bytes received with a stated
    // total of 40, the last 6 go.
    packet_cut(p, total);

    unsigned fragfield = load16(h + 6);
    bool more = fragfield & IP_MF;
    // The offset field counts 8-byte units: 0x20b9 means more to come and 185 * 8 = 1480.
    size_t offset = size_t(fragfield & IP_OFFMASK) * 8;
    if (more || offset != 0) {
        uint8_t tag[PACKET_CONTROL_SIZE];
        // Saved because the fragment's fields are about to overwrite the control area.
        memcpy(tag, p->control, sizeof(tag));
        uint8_t key[KEY4];
        // Source and destination lie side by side in the header, so one copy takes both;
        // identification and protocol complete the key.
        memcpy(key, h + 12, 8);
        memcpy(key + 8, h + 4, 2);
        key[10] = h[9];
        struct inet_frag *f = frag_of(p);
        f->offset = uint32_t(offset);
        // A 1500-byte fragment with a 20-byte header at offset 1480 ends at 2960.
        f->end = uint32_t(offset + total - ihl);
        f->hlen = uint16_t(ihl);
        struct inet_dgram *d = nullptr;
        switch (frag_insert(s, false, key, p, !more, &d)) {
        // The packet stays the caller's, so it gets its control area back as it was.
        case frag_result::refused:
            memcpy(p->control, tag, sizeof(tag));
            return -1;
        case frag_result::held:
            *pp = nullptr;
            return -1;
        case frag_result::complete:
            break;
        }
        *pp = nullptr;
        // The stack already took the packet, so if assembly fails *pp stays null and the caller
        // has nothing to drop.
        p = reassemble4(s, d);
        if (!p)
            return -1;
        // The datagram carries the control area of the fragment that completed it.
        memcpy(p->control, tag, sizeof(tag));
        *pp = p;
        // The old pointer led into the last fragment to arrive; the assembled packet starts
        // elsewhere, with a header of exactly 20 bytes.
        h = p->data;
        ihl = 20;
    }
    if (!keep) {
        // The addresses must be copied before the pull below removes the header.
        if (src)
            memcpy(src, h + 12, 4);
        if (dst)
            memcpy(dst, h + 16, 4);
        if (proto)
            *proto = h[9];
        packet_pull(p, ihl);
    }
    st->in_delivers++;
    return 0;
}

int inet_receive6(struct inet_stack *s, struct packet **pp, void *src, void *dst,
                  uint8_t *next_header, bool keep)
{
    struct packet *p = *pp;
    struct inet_stats *st = &s->stats6;
    st->in_receives++;
    st->in_octets += p->length;

    uint8_t *h = p->data;
    size_t have = head_bytes(p);
    if (have < 40 || (h[0] >> 4) != 6) {
        st->in_hdr_errors++;
        return -1;
    }
    // The length field doesn't include the fixed header, so 40 is added.
    size_t total = 40 + size_t(load16(h + 4));
    if (p->length < total) {
        st->in_truncated++;
        return -1;
    }
    packet_cut(p, total);

    // Unfragmentable extension headers; the walk stops at a fragment header,
    // since what follows it belongs to the fragmentable part.
    unsigned nh = h[6];
    size_t off = 40;
    while (nh == 0 || nh == 43 || nh == 60 || nh == 135) {
        // Checked before each header is read: its first two bytes give the next type and its
        // length in 8-byte units beyond the first 8, so a length byte of 2 means 24 bytes.
        if (off + 8 > have || off + 8 > total) {
            st->in_hdr_errors++;
            return -1;
        }
        unsigned next = h[off];
        off += 8 + size_t(h[off + 1]) * 8;
        nh = next;
    }
    // The last length byte may have carried `off` past the data even when the walk ended normally.
    if (off > have || off > total) {
        st->in_hdr_errors++;
        return -1;
    }
    bool frag = false;
    bool more = false;
    size_t foff = 0;
    if (nh == 44) {
        if (off + 8 > have || off + 8 > total) {
            st->in_hdr_errors++;
            return -1;
        }
        unsigned field = load16(h + off + 2);
        // The offset sits in the upper 13 bits, so masking alone yields bytes: 0x05a9 is offset
        // 1448 with more to come.
        foff = field & 0xfff8;
        more = field & 1;
        frag = more || foff != 0;
    }
    // Drop the extension headers (and an atomic fragment header): the fixed
    // header moves up to the upper-layer data or to the fragment header.
    size_t drop = off - 40;
    // A fragment header with offset 0 and nothing to follow describes a whole datagram, so it is
    // removed like the other extension headers and needs no reassembly.
    if (nh == 44 && !frag) {
        nh = h[off];
        drop += 8;
    }
    // The next header is patched first so that it moves along with the fixed header. After the
    // pull the length field must shrink to match.
    if (drop) {
        h[6] = uint8_t(nh);
        memmove(h + drop, h, 40);
        packet_pull(p, drop);
        h = p->data;
        store16(h + 4, p->length - 40);
    }
    if (frag) {
        uint8_t tag[PACKET_CONTROL_SIZE];
        memcpy(tag, p->control, sizeof(tag));
        uint8_t key[KEY6];
        memcpy(key, h + 8, 32);
        // The fragment header now starts at byte 40, so its identification is at 44 and its next
        // header at 40.
        memcpy(key + 32, h + 44, 4);
        key[36] = h[40];
        struct inet_frag *f = frag_of(p);
        f->offset = uint32_t(foff);
        // The packet was cut to its stated length before, so all beyond the 48 header bytes is
        // payload.
        f->end = uint32_t(foff + p->length - 48);
        f->hlen = 48;
        struct inet_dgram *d = nullptr;
        switch (frag_insert(s, true, key, p, !more, &d)) {
        case frag_result::refused:
            memcpy(p->control, tag, sizeof(tag));
            return -1;
        case frag_result::held:
            *pp = nullptr;
            return -1;
        case frag_result::complete:
            break;
        }
        *pp = nullptr;
        p = reassemble6(s, d);
        if (!p)
            return -1;
        // The datagram carries the control area of the fragment that completed it.
        memcpy(p->control, tag, sizeof(tag));
        *pp = p;
        h = p->data;
    }
    if (!keep) {
        if (src)
            memcpy(src, h + 8, 16);
        if (dst)
            memcpy(dst, h + 24, 16);
        if (next_header)
            *next_header = h[6];
        packet_pull(p, 40);
    }
    st->in_delivers++;
    return 0;
}

int inet_txh_fragment(struct inet_stack *s, struct packet_queue *out, struct packet *packet,
                      const void *src, const void *dst, unsigned proto, bool keep)
{
    struct inet_stats *st = &s->stats4;
    st->out_requests++;
    packet_queue_init(out);
    if (!keep) {
        size_t len = packet->length;
        uint8_t *h = packet_prepend(packet, 20);
        if (!h) {
            st->out_discards++;
            return -1;
        }
        h[0] = 0x45;
        h[1] = uint8_t(packet->dscp << 2);
        store16(h + 2, len + 20);
        // Bit 1 of the packet's flags asks for "don't fragment".
        store16(h + 6, (packet->flags & 2) ? IP_DF : 0);
        h[8] = 64;
        h[9] = uint8_t(proto);
        memcpy(h + 12, src, 4);
        memcpy(h + 16, dst, 4);
    }
    // Read again, since the header may just have been put in front. A header built here and one
    // the caller supplied pass the same check.
    uint8_t *h = packet->data;
    size_t ihl = packet->_fragsize >= 20 ? size_t(h[0] & 15) * 4 : 0;
    if (ihl < 20 || (h[0] >> 4) != 4 || packet->_fragsize < ihl) {
        st->out_discards++;
        errno = EINVAL;
        return -1;
    }
    // Raw sockets replace an identification of 0 with one of their own for
    // every packet, which would tear a fragment set apart.
    if (s->id4 == 0)
        s->id4 = 1;
    // One number for the whole packet; the fragments inherit it through the copy in `hdr`. After
    // 65535 the counter wraps to 0, and the test above turns that into 1 for the next packet.
    store16(h + 4, s->id4++);
    // The packet fits and is finished in place; the empty `out` tells the caller to send it as it
    // is.
    if (packet->length <= s->mtu) {
        store16(h + 2, packet->length);
        ip_checksum(h, ihl);
        st->out_transmits++;
        st->out_octets += packet->length;
        return 0;
    }
    st->out_frag_reqds++;
    // 68 leaves 8 payload bytes behind the longest header of 60. With less, a piece could round
    // down to 0 and the loop below would never advance.
    if (s->mtu < 68) {
        st->out_frag_fails++;
        errno = EMSGSIZE;
        return -1;
    }
    size_t payload = packet->length - ihl;
    uint8_t hdr[60];
    memcpy(hdr, h, ihl);
    for (size_t off = 0; off < payload;) {
        // Options travel in the first fragment only; later ones get the 20 fixed bytes, with the
        // header length corrected below.
        size_t hl = off == 0 ? ihl : 20;
        // For an MTU of 1500 and 4000 payload bytes the pieces are 1480, 1480 and 1040, with
        // offset fields 0, 185 and 370. The last piece need not be a multiple of 8.
        size_t piece = (s->mtu - hl) & ~size_t(7);
        bool last = payload - off <= piece;
        if (last)
            piece = payload - off;
        struct packet *f = make_fragment(s, packet, hdr, hl, ihl + off, piece);
        if (!f) {
            frag_failed(st, out);
            return -1;
        }
        uint8_t *fh = f->data;
        if (off != 0)
            fh[0] = 0x45;
        store16(fh + 2, hl + piece);
        store16(fh + 6, unsigned(off / 8) | (last ? 0 : IP_MF));
        ip_checksum(fh, hl);
        packet_queue_append(out, f);
        st->out_frag_creates++;
        off += piece;
    }
    frag_done(st, out);
    return 0;
}

int inet_txh6_fragment(struct inet_stack *s, struct packet_queue *out, struct packet *packet,
                       const void *src, const void *dst, unsigned next_header, bool keep)
{
    struct inet_stats *st = &s->stats6;
    st->out_requests++;
    packet_queue_init(out);
    if (!keep) {
        size_t len = packet->length;
        uint8_t *h = packet_prepend(packet, 40);
        if (!h) {
            st->out_discards++;
            return -1;
        }
        // The version takes the top four bits, and the DSCP the upper six of the eight below them:
        // 46 gives 0x6b800000.
        uint32_t w = 6u << 28 | uint32_t(packet->dscp) << 22;
        store32(h, w);
        store16(h + 4, len);
        h[6] = uint8_t(next_header);
        h[7] = 64;
        memcpy(h + 8, src, 16);
        memcpy(h + 24, dst, 16);
    }
    uint8_t *h = packet->data;
    if (packet->_fragsize < 40 || (h[0] >> 4) != 6) {
        st->out_discards++;
        errno = EINVAL;
        return -1;
    }
    // Nothing is left to fill in here, as an IPv6 header has no checksum.
    if (packet->length <= s->mtu) {
        st->out_transmits++;
        st->out_octets += packet->length;
        return 0;
    }
    st->out_frag_reqds++;
    if (s->mtu < 1280) {
        st->out_frag_fails++;
        errno = EMSGSIZE;
        return -1;
    }
    // Taken only when the packet is really split, unlike the IPv4 identification.
    uint32_t id = s->id6++;
    size_t payload = packet->length - 40;
    // For an MTU of 1500 this is 1452 rounded down to 1448; 3000 payload bytes become 1448, 1448
    // and 104.
    size_t max = (s->mtu - 48) & ~size_t(7);
    uint8_t hdr[48];
    memcpy(hdr, h, 40);
    // The fixed header now announces a fragment header, which carries the packet's former next
    // header at byte 40 so that the receiver can restore it.
    hdr[6] = 44;
    hdr[40] = h[6];
    hdr[41] = 0;
    store32(hdr + 44, id);
    for (size_t off = 0; off < payload;) {
        size_t piece = max;
        bool last = payload - off <= piece;
        if (last)
            piece = payload - off;
        store16(hdr + 4, 8 + piece);
        // Each offset is a multiple of 8, which leaves the low bits free for the "more" flag: 1448
        // with more to come is 0x05a9.
        store16(hdr + 42, unsigned(off) | (last ? 0 : 1));
        struct packet *f = make_fragment(s, packet, hdr, 48, 40 + off, piece);
        if (!f) {
            frag_failed(st, out);
            return -1;
        }
        packet_queue_append(out, f);
        st->out_frag_creates++;
        off += piece;
    }
    frag_done(st, out);
    return 0;
}

int inet_encap_icmp(struct packet *p, unsigned mtu)
{
    const uint8_t *h = p->data;
    size_t have = p->_fragsize;
    size_t ihl = have >= 20 ? size_t(h[0] & 15) * 4 : 0;
    if (ihl < 20 || (h[0] >> 4) != 4 || have < ihl) {
        errno = EINVAL;
        return -1;
    }
    // Never about an ICMP error, a later fragment or a group address.
    bool later = (load16(h + 6) & IP_OFFMASK) != 0;
    // If the type byte lies outside the first buffer, the packet is treated as an error and not
    // answered.
    bool icmp_error = h[9] == IPPROTO_ICMP &&
                      (have <= ihl || h[ihl] == 3 || h[ihl] == 4 || h[ihl] == 5 ||
                       h[ihl] == 11 || h[ihl] == 12);
    if (later || icmp_error || group4(h + 12) || group4(h + 16)) {
        errno = EINVAL;
        return -1;
    }
    // 548 quoted bytes, 20 of IP header and 8 of ICMP header make the limit of 576.
    packet_cut(p, 548);
    packet_normalize(p, -1, -1);
    quote_first_buffer(p);
    uint8_t addrs[8];
    // Taken through p->data, because `h` may be stale after the calls above.
    memcpy(addrs, p->data + 12, 8);
    if (!open_front(p, 28)) {
        // By now the packet has been cut, so this exit, unlike those with EINVAL, doesn't leave it
        // as it was.
        errno = ENOBUFS;
        return -1;
    }
    uint8_t *ip = p->data;
    uint8_t *icmp = ip + 20;
    memset(icmp, 0, 8);
    icmp[0] = 3;
    icmp[1] = 4;
    // The field has 16 bits, so a larger MTU is capped. It must be in place before the checksum,
    // which covers the ICMP header and the quote.
    store16(icmp + 6, mtu > 65535 ? 65535 : mtu);
    uint16_t sum = uint16_t(~csum_fn(0, icmp, p->length - 20));
    memcpy(icmp + 2, &sum, 2);
    memset(ip, 0, 20);
    ip[0] = 0x45;
    ip[1] = uint8_t(p->dscp << 2);
    store16(ip + 2, p->length);
    store16(ip + 6, (p->flags & 2) ? IP_DF : 0);
    ip[8] = 64;
    ip[9] = IPPROTO_ICMP;
    // Swapped: the error goes back to the sender and bears the address the packet was meant for.
    memcpy(ip + 12, addrs + 4, 4);
    memcpy(ip + 16, addrs, 4);
    ip_checksum(ip, 20);
    return 0;
}

int inet_encap_icmp6(struct packet *p, unsigned mtu)
{
    const uint8_t *h = p->data;
    size_t have = p->_fragsize;
    if (have < 40 || (h[0] >> 4) != 6) {
        errno = EINVAL;
        return -1;
    }
    // The upper-layer header behind the extension headers decides; what the
    // first buffer does not show is not answered.
    unsigned nh = h[6];
    size_t off = 40;
    bool unseen_or_later = false;
    while (nh == 0 || nh == 43 || nh == 60 || nh == 135 || nh == 44) {
        if (off + 8 > have) {
            unseen_or_later = true;
            break;
        }
        // A later fragment doesn't contain the upper-layer header, so it can't be told whether it
        // belongs to an ICMPv6 error.
        if (nh == 44 && (load16(h + off + 2) & 0xfff8) != 0) {
            unseen_or_later = true;
            break;
        }
        unsigned next = h[off];
        // The second byte of a fragment header is not a length; that header has a fixed size of 8.
        off += nh == 44 ? 8 : 8 + size_t(h[off + 1]) * 8;
        nh = next;
    }
    // ICMPv6 types below 128 are errors. As with IPv4, a type that can't be seen counts as one.
    bool icmp_error = nh == 58 && (have <= off || h[off] < 128);
    if (unseen_or_later || icmp_error || group6(h + 8) || h[24] == 0xff) {
        errno = EINVAL;
        return -1;
    }
    // 1232 quoted bytes plus 40 and 8 of headers make the limit of 1280.
    packet_cut(p, 1232);
    packet_normalize(p, -1, -1);
    quote_first_buffer(p);
    uint8_t addrs[32];
    memcpy(addrs, p->data + 8, 32);
    if (!open_front(p, 48)) {
        errno = ENOBUFS;
        return -1;
    }
    uint8_t *ip = p->data;
    uint8_t *icmp = ip + 40;
    memset(icmp, 0, 8);
    icmp[0] = 2;
    store32(icmp + 4, mtu);
    store32(ip, 6u << 28 | uint32_t(p->dscp) << 22);
    store16(ip + 4, p->length - 40);
    ip[6] = 58;
    ip[7] = 64;
    memcpy(ip + 8, addrs + 16, 16);
    memcpy(ip + 24, addrs, 16);
    // A copy: behind a link header the IPv6 header need not be aligned.
    struct ip6_hdr hdr;
    memcpy(&hdr, ip, sizeof(hdr));
    // The ICMPv6 checksum also covers the addresses, length and next header, so the IPv6 header
    // must be complete before this.
    uint16_t pseudo = csum_pseudo_inet6(&hdr, 58, uint32_t(p->length - 40));
    uint16_t sum = uint16_t(~csum_fn(pseudo, icmp, p->length - 40));
    memcpy(icmp + 2, &sum, 2);
    return 0;
}
