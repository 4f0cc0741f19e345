/*
 * Keeps links embedded in the caller's elements in chained buckets, with no allocation per
 * element. Above three quarters full the bucket array doubles, and later inserts and removes move
 * the old buckets over one at a time, so no single call rehashes everything. Until `progress`
 * reaches half the size, a link may sit in its new or its old bucket, and lookups try both. A
 * table from hashtable_create ends with hashtable_delete, one set up by __hashtable_init with
 * hashtable_purge.
 */
#include "libcommon/hashtable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/system.h"
#include "table_release.h"

int hashtable_strcmp(const void *candidate, const void *key, size_t)
{
    return strcmp(static_cast<const char *>(candidate), static_cast<const char *>(key));
}

const struct hashtable_options hashtable_fixed_options = {
    6, 32, 0, 0, 0, nullptr, nullptr, memcmp, nullptr, {nullptr}};
const struct hashtable_options hashtable_string_options = {
    6, 32, -1, 0, 0, nullptr, nullptr, hashtable_strcmp, nullptr, {nullptr}};

namespace
{

constexpr int max_exp_limit = 29;

// The lower half of the array is the old table, and `progress` is the next of its buckets to move.
// A table that is not migrating has progress equal to size / 2.
inline bool migrating(const struct hashtable *t)
{
    return t->progress < t->size / 2;
}

// The size is a power of two, so the mask keeps the low hash bits. With size 128, hash 69 has new
// bucket 69 and old bucket 5, while hash 133 has 5 for both.
inline uint32_t new_bucket(const struct hashtable *t, uint32_t h)
{
    return h & (t->size - 1);
}

inline uint32_t old_bucket(const struct hashtable *t, uint32_t h)
{
    return h & (t->size / 2 - 1);
}

// The old bucket still holds links of hash `h` only when it has not been
// moved yet and differs from the new one.
inline bool old_bucket_live(const struct hashtable *t, uint32_t h)
{
    if (!migrating(t))
        return false;
    uint32_t ob = old_bucket(t, h);
    return ob >= t->progress && ob != new_bucket(t, h);
}

inline size_t key_length(const struct hashtable *t, const void *key)
{
    return t->keylen ? t->keylen : strlen(static_cast<const char *>(key));
}

inline uint32_t hash_key(const struct hashtable *t, const void *key)
{
    return t->hashfun(key, key_length(t, key), t->seed);
}

// memcmp with a constant length is expanded inline; the common key lengths
// avoid a call per candidate.
inline bool keys_equal(const struct hashtable *t, const void *a, const void *b)
{
    if (!t->_memcmp)
        return t->compare(a, b, t->keylen) == 0;
    switch (t->keylen) {
    case 4:
        return memcmp(a, b, 4) == 0;
    case 6:
        return memcmp(a, b, 6) == 0;
    case 8:
        return memcmp(a, b, 8) == 0;
    case 12:
        return memcmp(a, b, 12) == 0;
    case 16:
        return memcmp(a, b, 16) == 0;
    default:
        return memcmp(a, b, t->keylen) == 0;
    }
}

inline const void *candidate_key(const struct hashtable *t, const struct hashlink *l)
{
    if (likely(t->_inplace))
        return reinterpret_cast<const char *>(l) + t->keyoffset;
    return __hashtable_key(t, l, 1);
}

// The slot that points at the link in bucket `b` whose key equals `key`.
struct hashlink **search(const struct hashtable *t, uint32_t b, uint32_t h, const void *key)
{
    for (struct hashlink **pp = &t->buckets[b]; *pp; pp = &(*pp)->next) {
        struct hashlink *l = *pp;
        // The stored hash is compared first, which avoids fetching and comparing most keys that
        // differ.
        if (l->hash == h && keys_equal(t, candidate_key(t, l), key))
            return pp;
    }
    return nullptr;
}

// The slot that points at `link` itself in bucket `b`.
struct hashlink **search_link(const struct hashtable *t, uint32_t b, const struct hashlink *link)
{
    for (struct hashlink **pp = &t->buckets[b]; *pp; pp = &(*pp)->next)
        if (*pp == link)
            return pp;
    return nullptr;
}

// Finds a link by its address, not its key, so another element with an equal key is never taken
// for it. The result is the slot pointing at the link, which lets callers unlink it without a back
// pointer.
struct hashlink **find_link(const struct hashtable *t, const struct hashlink *link)
{
    if (!hashlink_used(link))
        return nullptr;
    struct hashlink **pp = search_link(t, new_bucket(t, link->hash), link);
    if (!pp && old_bucket_live(t, link->hash))
        pp = search_link(t, old_bucket(t, link->hash), link);
    return pp;
}

inline void push(struct hashtable *t, uint32_t b, struct hashlink *link)
{
    link->next = t->buckets[b];
    t->buckets[b] = link;
}

void migrate_step(struct hashtable *t)
{
    struct hashlink *chain = t->buckets[t->progress];
    // The chain is detached before its links are pushed, because some of them go back into this
    // same bucket. The others go to the one half the table size higher.
    t->buckets[t->progress] = nullptr;
    while (chain) {
        struct hashlink *l = chain;
        chain = l->next;
        push(t, new_bucket(t, l->hash), l);
    }
    t->progress++;
}

void grow(struct hashtable *t)
{
    size_t n = size_t(t->size) * 2;
    auto b = static_cast<struct hashlink **>(realloc(t->buckets, n * sizeof(void *)));
    // On failure the old array is still valid and the table goes on with longer chains; a later
    // insert tries again.
    if (!b)
        return;
    // realloc leaves the added half uninitialized, and lookups may read it at once.
    memset(b + t->size, 0, t->size * sizeof(*b));
    t->buckets = b;
    t->size = uint32_t(n);
    t->progress = 0;
    t->threshold = uint32_t(n / 4 * 3);
}

void release(struct hashtable *t, struct hashlink *l)
{
    table_release(t, hashtable_element(t, l));
}

} // namespace

const void *__hashtable_key(const struct hashtable *t, const struct hashlink *link, int slot)
{
    const char *field = reinterpret_cast<const char *>(link) + t->keyoffset;
    unsigned index = 0;
    // The link's address already advanced by index link sizes, so only the difference to the key
    // stride is added. If a link took 24 bytes and keys were 6 apart, index 2 would add 2 * (6 -
    // 24) = -36 to the 48 already there, which leaves 12. The signed casts keep that negative step
    // from wrapping.
    if (t->keystride) {
        // Links of one element lie side by side, their keys `keystride` apart.
        index = unsigned((ptrdiff_t(link->_offset) - t->linkoffset) /
                         ptrdiff_t(sizeof(struct hashlink)));
        field += ptrdiff_t(index) * (ptrdiff_t(t->keystride) - ptrdiff_t(sizeof(struct hashlink)));
    }
    if (t->extract) {
        // Slot 0 holds the key being inserted and slot 1 the candidate it is compared with, so
        // extracting one does not overwrite the other.
        void *scratch = t->scratch ? static_cast<char *>(t->scratch) + slot * t->keylen : nullptr;
        return t->extract(field, scratch, t->keylen, index);
    }
    if (t->keyptr) {
        const void *key;
        memcpy(&key, field, sizeof(key));
        return key;
    }
    return field;
}

int __hashtable_init(struct hashtable *table, int keylen, int keystride, int keyoffset,
                     int linkoffset, bool inline_string, bool string_key, void *scratch,
                     const struct hashtable_options *options)
{
    const struct hashtable_options &o =
        options ? *options : (string_key ? hashtable_string_options : hashtable_fixed_options);
    // Sizes are clamped to 2^29 buckets, so the default maximum exponent of 32 becomes 29.
    int min_exp = std::clamp(o.min_exp, 0, max_exp_limit);
    int max_exp = std::clamp(o.max_exp, 0, max_exp_limit);
    if (max_exp < min_exp || !o.compare) {
        errno = EINVAL;
        return -1;
    }
    // A length in the options overrides the argument. A negative one ends up as 0, which means
    // string keys measured with strlen.
    int len = o.keylen ? o.keylen : keylen;
    if (len < 0)
        len = 0;

    table->size = 1u << min_exp;
    table->maxsize = 1u << max_exp;
    table->curfill = 0;
    table->threshold = table->size / 4 * 3;
    table->progress = table->size / 2;
    table->keylen = uint32_t(len);
    table->keystride = uint32_t(o.keystride && keystride ? o.keystride : keystride);
    table->keyoffset = keyoffset;
    table->linkoffset = linkoffset;
    // Without a length and without an inline string, the key field holds a pointer to the string.
    table->keyptr = len == 0 && !inline_string;
    table->clearing = false;
    table->locked = false;
    table->release_context = o.release_context;
    table->scratch = scratch;
    table->hashfun = o.hashfun ? o.hashfun : hash_for_length(size_t(len));
    table->compare = o.compare;
    table->extract = o.extract;
    table->release = o.release;
    table->_inplace = !table->keystride && !table->extract && !table->keyptr;
    table->_memcmp = o.compare == memcmp && len > 0;
    ASSERT(table->hashfun);

    // A seed of 0 asks for a random one, so bucket order then differs between tables. Give a fixed
    // seed for repeatable order.
    table->seed = o.seed;
    if (!table->seed && random_bytes(&table->seed, sizeof(table->seed)) < 0)
        return -1;
    table->buckets = static_cast<struct hashlink **>(calloc(table->size, sizeof(void *)));
    return table->buckets ? 0 : -1;
}

struct hashtable *hashtable_create(int keylen, int keystride, int keyoffset, int linkoffset,
                                   bool inline_string, bool string_key,
                                   const struct hashtable_options *options)
{
    const struct hashtable_options &o =
        options ? *options : (string_key ? hashtable_string_options : hashtable_fixed_options);
    int len = o.keylen ? o.keylen : keylen;
    // Room for two extracted keys is placed right behind the table struct, so one free releases
    // both.
    size_t scratch = o.extract && len > 0 ? 2 * size_t(len) : 0;
    auto table = static_cast<struct hashtable *>(calloc(1, sizeof(struct hashtable) + scratch));
    if (!table)
        return nullptr;
    if (__hashtable_init(table, keylen, keystride, keyoffset, linkoffset, inline_string, string_key,
                         scratch ? table + 1 : nullptr, options) < 0) {
        free(table);
        return nullptr;
    }
    return table;
}

// Adds `link`, displacing a link with an equal key. The displaced link is returned and not
// released, so the caller must deal with its element. Null means that nothing was displaced, or
// that the table is being cleared and the link was not added.
struct hashlink *hashtable_insert(struct hashtable *table, struct hashlink *link)
{
    if (table->clearing)
        return nullptr;
    const void *key = __hashtable_key(table, link, 0);
    uint32_t h = hash_key(table, key);
    uint32_t nb = new_bucket(table, h);

    struct hashlink **pp = search(table, nb, h, key);
    if (!pp && old_bucket_live(table, h))
        pp = search(table, old_bucket(table, h), h, key);
    struct hashlink *old = nullptr;
    if (pp) {
        old = *pp;
        *pp = old->next;
        hashlink_init(old);
    }

    link->hash = h;
    push(table, nb, link);
    if (!old)
        table->curfill++;

    // Growth waits for a running migration to end. From 64 buckets, the 49th new key doubles the
    // table to 128 and moves the first old bucket. Key 97 passes the new threshold of 96, but the
    // 64th bucket moves only with key 112, so key 113 triggers the next doubling.
    if (table->curfill > table->threshold && table->size < table->maxsize && !migrating(table))
        grow(table);
    // A locked table may still grow, but no link changes its bucket.
    if (migrating(table) && !table->locked)
        migrate_step(table);
    return old;
}

int hashtable_remove(struct hashtable *table, struct hashlink *link)
{
    struct hashlink **pp = find_link(table, link);
    if (pp) {
        *pp = link->next;
        hashlink_init(link);
        table->curfill--;
    }
    if (migrating(table) && !table->locked && !table->clearing)
        migrate_step(table);
    return pp != nullptr;
}

// Puts newlink in the exact place of oldlink and copies its hash, so both must have equal keys.
// Neither the fill count nor the migration changes, and nothing happens if oldlink is not in the
// table.
void hashtable_replace(struct hashtable *table, struct hashlink *oldlink, struct hashlink *newlink)
{
    struct hashlink **pp = find_link(table, oldlink);
    if (!pp)
        return;
    newlink->hash = oldlink->hash;
    newlink->next = oldlink->next;
    *pp = newlink;
    hashlink_init(oldlink);
}

// May relink the hit, which is why the table is not const.
struct hashlink *hashtable_find(struct hashtable *table, const void *key)
{
    uint32_t h = hash_key(table, key);
    uint32_t nb = new_bucket(table, h);
    struct hashlink **pp = search(table, nb, h, key);
    if (pp)
        return *pp;
    if (!old_bucket_live(table, h))
        return nullptr;
    pp = search(table, old_bucket(table, h), h, key);
    if (!pp)
        return nullptr;
    struct hashlink *l = *pp;
    if (!table->locked && !table->clearing) {
        // Move the hit ahead of the migration, so the next find takes one probe.
        *pp = l->next;
        push(table, nb, l);
    }
    return l;
}

struct hashlink *hashtable_first(const struct hashtable *table)
{
    for (uint32_t b = 0; b < table->size; b++)
        if (table->buckets[b])
            return table->buckets[b];
    return nullptr;
}

// `link` must still be in the table, since its next pointer and hash are read. Fetch the successor
// before removing it.
struct hashlink *hashtable_next(const struct hashtable *table, const struct hashlink *link)
{
    if (link->next)
        return link->next;
    // `link` ends its chain: continue after its bucket.
    uint32_t b = new_bucket(table, link->hash);
    if (migrating(table) && !search_link(table, b, link))
        b = old_bucket(table, link->hash);
    for (b++; b < table->size; b++)
        if (table->buckets[b])
            return table->buckets[b];
    return nullptr;
}

// While the flag is set, links stay in their buckets. Otherwise a walk past bucket 5 could meet a
// link again after it moved to bucket 69. It is a plain flag that does not nest and does not
// exclude other threads.
struct hashtable *__hashtable_lock(struct hashtable *table)
{
    ASSERT(!table->locked);
    table->locked = true;
    return table;
}

void __hashtable_unlock(struct hashtable **tablep)
{
    ASSERT((*tablep)->locked);
    (*tablep)->locked = false;
}

void hashtable_clear(struct hashtable *table)
{
    // From here inserts are refused, so release callbacks cannot refill the table.
    table->clearing = true;
    for (uint32_t b = 0; b < table->size && table->curfill; b++) {
        // Re-read the head each time: a release callback may remove others.
        while (struct hashlink *l = table->buckets[b]) {
            // The link is taken out and uncounted before its release, because the callback may
            // free the memory it lies in.
            table->buckets[b] = l->next;
            hashlink_init(l);
            table->curfill--;
            release(table, l);
        }
    }
    ASSERT(table->curfill == 0);
    // With no links left, a migration that was under way counts as finished.
    table->progress = table->size / 2;
    table->clearing = false;
}

// Afterwards the table has no bucket array and must not be searched or filled. Purging or deleting
// it again is harmless, as the zero fill count keeps the loop from touching the array.
void hashtable_purge(struct hashtable *table)
{
    hashtable_clear(table);
    free(table->buckets);
    table->buckets = nullptr;
}

void hashtable_delete(struct hashtable *table)
{
    if (!table)
        return;
    hashtable_purge(table);
    free(table);
}
