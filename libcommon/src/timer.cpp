#include "libcommon/timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Level 0 has 256 one-millisecond slots; levels 1 to 4 have 64 slots each,
// every slot spanning 2^shift ms.
namespace
{

constexpr unsigned level_shift[TIMETABLE_LEVELS] = {0, 8, 14, 20, 26};
constexpr unsigned level_first[TIMETABLE_LEVELS] = {0, 256, 320, 384, 448};
constexpr unsigned level_size[TIMETABLE_LEVELS] = {256, 64, 64, 64, 64};

inline bool slot_busy(const struct timetable *tt, unsigned slot)
{
    return (tt->_bitmap[slot / 32] >> (slot % 32)) & 1;
}

inline void slot_mark(struct timetable *tt, unsigned slot)
{
    tt->_bitmap[slot / 32] |= 1u << (slot % 32);
}

inline void slot_unmark(struct timetable *tt, unsigned slot)
{
    tt->_bitmap[slot / 32] &= ~(1u << (slot % 32));
}

inline struct timer *link_timer(struct list *link)
{
    return container_of(link, struct timer, _link);
}

// Puts a pending timer into the slot of its expiry.  The level is chosen by
// the distance from the cursors' position (the last manage step), so that a
// wheel whose current time ran ahead of its cursors still fires in time.
void place(struct timetable *tt, struct timer *timer)
{
    uint32_t dist = timer->_expires - tt->_last;
    uint32_t rel = timer->_expires - tt->_base;
    unsigned h = 31 - __builtin_clz(dist | 1);
    unsigned slot;
    if (h < 8) {
        slot = rel & 255;
    } else {
        unsigned level = 1 + (h - 8) / 6;
        slot = level_first[level] + ((rel >> level_shift[level]) & 63);
    }
    timer->_slot = (uint16_t)slot;
    struct timer *head = tt->_slots[slot];
    if (head) {
        list_append(&head->_link, &timer->_link);
    } else {
        list_init(&timer->_link);
        tt->_slots[slot] = timer;
        slot_mark(tt, slot);
    }
}

// Moves a whole slot to the tail of a work list.
void take(struct timetable *tt, unsigned slot, struct list *work)
{
    struct timer *head = tt->_slots[slot];
    if (!head)
        return;
    tt->_slots[slot] = nullptr;
    slot_unmark(tt, slot);
    struct list *first = &head->_link;
    struct list *last = first->_prev;
    struct list *pos = first;
    do {
        link_timer(pos)->_slot = TIMETABLE_NO_SLOT;
        pos = pos->_next;
    } while (pos != first);
    work->_prev->_next = first;
    first->_prev = work->_prev;
    last->_next = work;
    work->_prev = last;
}

// Offset (1 to size) of the first busy slot after `cursor` in circular order
// within a level, the cursor's own slot counting as one full turn ahead; 0
// when the level is empty.
unsigned first_busy_after(const struct timetable *tt, unsigned level, unsigned cursor)
{
    unsigned first = level_first[level], size = level_size[level];
    for (unsigned off = 1; off <= size; off++) {
        unsigned i = (cursor + off) & (size - 1);
        unsigned slot = first + i;
        uint32_t word = tt->_bitmap[slot / 32] >> (slot % 32);
        if (word & 1)
            return off;
        // Skip the rest of an empty bitmap word at once.
        if (word == 0) {
            unsigned skip = 31 - slot % 32;
            unsigned room = size - 1 - i; // slots left before the level wraps
            off += std::min(skip, room);
        } else {
            unsigned skip = __builtin_ctz(word) - 1;
            off += std::min(skip, size - 1 - i);
        }
    }
    return 0;
}

bool level_empty(const struct timetable *tt, unsigned level)
{
    if (level == 0)
        return (tt->_bitmap[0] | tt->_bitmap[1] | tt->_bitmap[2] | tt->_bitmap[3] | tt->_bitmap[4] |
                tt->_bitmap[5] | tt->_bitmap[6] | tt->_bitmap[7]) == 0;
    unsigned w = level_first[level] / 32;
    return (tt->_bitmap[w] | tt->_bitmap[w + 1]) == 0;
}

// Whether the wrap of level `level` - 1 makes level `level` (and, through its
// own wraps, the levels above) move timers down.
bool cascade_at_wrap(const struct timetable *tt, unsigned level)
{
    for (; level < TIMETABLE_LEVELS; level++) {
        unsigned c = tt->_cursor[level];
        if (slot_busy(tt, level_first[level] + ((c + 1) & 63)))
            return true;
        if (c != 63)
            return false;
    }
    return false;
}

} // namespace

struct timetable *timetable_create(uint32_t ms)
{
    auto *tt = static_cast<struct timetable *>(calloc(1, sizeof(struct timetable)));
    if (!tt) {
        errno = ENOMEM;
        return nullptr;
    }
    tt->_base = tt->_now = tt->_last = ms;
    return tt;
}

void timetable_destroy(struct timetable *tt)
{
    free(tt);
}

void timetable_schedule(struct timetable *tt, struct timer *timer, uint32_t delay, timer_cb cb)
{
    ASSERT(!timer_ispending(timer));
    timer->_callback = cb;
    timer->_expires = tt->_now + std::min(delay, TIMETABLE_MAX_DELAY);
    timer->_flags = TIMER_PENDING;
    place(tt, timer);
    tt->_count++;
}

void timetable_cancel(struct timetable *tt, struct timer *timer)
{
    if (!timer_ispending(timer))
        return;
    struct list *link = &timer->_link;
    ASSERT(!list_isnull(link));
    unsigned slot = timer->_slot;
    if (slot != TIMETABLE_NO_SLOT) {
        ASSERT(slot < TIMETABLE_SLOTS && tt->_slots[slot] != nullptr);
        if (tt->_slots[slot] == timer) {
            if (link->_next == link) {
                tt->_slots[slot] = nullptr;
                slot_unmark(tt, slot);
            } else {
                tt->_slots[slot] = link_timer(link->_next);
            }
        }
    }
    list_remove(link);
    timer->_flags = 0;
    timer->_slot = 0;
    tt->_count--;
}

unsigned timetable_manage(struct timetable *tt)
{
    uint32_t now = tt->_now;
    uint32_t elapsed = now - tt->_last;
    tt->_last = now;

    struct list expired, cascade;
    list_init(&expired);
    list_init(&cascade);

    // Timers armed with a delay of 0 since the previous step.
    unsigned c = tt->_cursor[0];
    take(tt, c, &expired);

    if (elapsed) {
        unsigned n = (unsigned)std::min<uint32_t>(elapsed, 256);
        for (unsigned i = 1; i <= n; i++)
            take(tt, (c + i) & 255, &expired);
        uint64_t sum = (uint64_t)c + elapsed;
        tt->_cursor[0] = (uint16_t)(sum & 255);
        uint64_t carry = sum >> 8;
        for (unsigned level = 1; level < TIMETABLE_LEVELS && carry; level++) {
            c = tt->_cursor[level];
            n = (unsigned)std::min<uint64_t>(carry, 64);
            for (unsigned i = 1; i <= n; i++)
                take(tt, level_first[level] + ((c + i) & 63), &cascade);
            sum = c + carry;
            tt->_cursor[level] = (uint16_t)(sum & 63);
            carry = sum >> 6;
        }
    }

    // A cascaded timer represents its slot's whole span: place it again by
    // the time still left, or fire it now.
    while (struct list *link = list_pop_head(&cascade)) {
        struct timer *timer = link_timer(link);
        if ((int32_t)(timer->_expires - now) > 0) {
            place(tt, timer);
        } else {
            timer->_slot = TIMETABLE_NO_SLOT;
            list_append(&expired, link);
        }
    }

    unsigned fired = 0;
    while (struct list *link = list_pop_head(&expired)) {
        struct timer *timer = link_timer(link);
        ASSERT(((now - timer->_expires) & 0x80000000UL) == 0);
        list_init(link);
        tt->_count--;
        timer->_flags = 0;
        timer->_slot = 0;
        timer->_callback(timer);
        fired++;
    }
    return fired;
}

uint32_t timetable_next(const struct timetable *tt)
{
    if (tt->_count == 0)
        return UINT32_MAX;
    uint32_t pos = tt->_last - tt->_base;
    unsigned c0 = tt->_cursor[0];
    if (slot_busy(tt, c0))
        return 0;
    if (!level_empty(tt, 0)) {
        unsigned off = first_busy_after(tt, 0, c0);
        // The cascade at the wrap comes before any slot behind it.
        if (c0 + off >= 256 && cascade_at_wrap(tt, 1))
            off = 256 - c0;
        return off;
    }
    for (unsigned level = 1; level < TIMETABLE_LEVELS; level++) {
        if (level_empty(tt, level))
            continue;
        unsigned c = tt->_cursor[level];
        unsigned off = first_busy_after(tt, level, c);
        if (c + off >= 64 && cascade_at_wrap(tt, level + 1))
            off = 64 - c;
        unsigned s = level_shift[level];
        uint64_t wait = ((uint64_t)off << s) - (pos & ((1u << s) - 1));
        return (uint32_t)std::min<uint64_t>(wait, UINT32_MAX - 1);
    }
    return UINT32_MAX;
}
