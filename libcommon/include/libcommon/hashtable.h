// Intrusive hash table.  Elements embed a `struct hashlink`; the key sits at
// a fixed distance from the link (or is assembled by a callback), so linking
// never allocates.  Bucket counts are powers of two; past 3/4 full the bucket
// array doubles and the old half is moved one bucket per insert or removal,
// so no single call pays for a whole rehash.  One thread per table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/common.h"
#include "libcommon/hash.h"

struct hashlink {
    uint32_t hash;
    // Key-stride mode only: the link's offset in bytes from the start of its
    // element, set by the owner before insertion (hashlink_init_at).  Sits in
    // what would otherwise be padding.
    uint32_t _offset;
    struct hashlink *next;
};

// An unlinked link points to itself.
static inline void hashlink_init(struct hashlink *link)
{
    link->hash = 0;
    link->next = link;
}

static inline void hashlink_init_at(struct hashlink *link, size_t offset_in_element)
{
    hashlink_init(link);
    link->_offset = uint32_t(offset_in_element);
}

static inline bool hashlink_used(const struct hashlink *link)
{
    return link->next != link;
}

using hashtable_compare_fn = int (*)(const void *candidate, const void *key, size_t keylen);
// Returns the key of the element whose key field is `field`, assembled in
// `scratch` (keylen bytes) when it is not stored whole; `index` is the link's
// index in key-stride mode, else 0.
using hashtable_extract_fn = const void *(*)(const void *field, void *scratch, size_t keylen,
                                             unsigned index);
using hashtable_release_fn = void (*)(void *element);
using hashtable_release_ctx_fn = void (*)(void *context, void *element);

// strcmp in the shape of a compare callback.
int hashtable_strcmp(const void *candidate, const void *key, size_t keylen);

struct hashtable_options {
    int min_exp;                  // initial size 2^n (n above 29 taken as 29)
    int max_exp;                  // largest size 2^n (n above 29 taken as 29), not below min_exp
    int keylen;                   // -1 string, 0 the length given at creation, else the length
    int keystride;                // replaces the creation stride when both are non-zero
    uint32_t seed;                // 0: random
    void *release_context;        // when set, release is called as release_ctx(context, element)
    hash_fn hashfun;              // null: chosen by key length
    hashtable_compare_fn compare; // required
    hashtable_extract_fn extract; // null: the key is read in place
    union {
        hashtable_release_fn release; // null: hashtable_clear just unlinks
        hashtable_release_ctx_fn release_ctx;
    };
};

// Copy one of these and set the callbacks in the copy.
extern const struct hashtable_options hashtable_fixed_options;
extern const struct hashtable_options hashtable_string_options;

struct hashtable {
    struct hashlink **buckets;
    uint32_t size;    // buckets, a power of two
    uint32_t curfill; // linked elements
    uint32_t maxsize;
    uint32_t threshold; // grow past this fill
    uint32_t progress;  // old buckets moved; size / 2 when no migration runs
    uint32_t seed;
    uint32_t keylen; // 0: NUL-terminated string
    uint32_t keystride;
    int32_t keyoffset;  // key position relative to the link
    int32_t linkoffset; // link position in its element
    bool keyptr;        // the key field holds a pointer to the key
    bool clearing;
    bool locked;   // iteration in progress: no migration steps
    bool _inplace; // key read in place: no stride, extract or pointer
    bool _memcmp;  // compare is memcmp: equal keys tested inline
    void *release_context;
    void *scratch; // two keys of keylen bytes, for extract mode
    hash_fn hashfun;
    hashtable_compare_fn compare;
    hashtable_extract_fn extract;
    union {
        hashtable_release_fn release;
        hashtable_release_ctx_fn release_ctx;
    };
};

// Creates a table for elements whose key lies `keyoffset` bytes from the link
// (negative when before it) and whose link lies `linkoffset` bytes into the
// element.  `keylen` 0 with `string_key` makes a string table; `inline_string`
// says the element holds the characters rather than a pointer to them.
// `options` may be null.  Returns null when allocation or options fail.
struct hashtable *hashtable_create(int keylen, int keystride, int keyoffset, int linkoffset,
                                   bool inline_string, bool string_key,
                                   const struct hashtable_options *options);

// Initialises a table embedded in another record; `scratch` holds two keys
// when an extract callback is used.  Returns 0, or -1 when the options are
// invalid (EINVAL), the random seed cannot be read or allocation fails.
int __hashtable_init(struct hashtable *table, int keylen, int keystride, int keyoffset,
                     int linkoffset, bool inline_string, bool string_key, void *scratch,
                     const struct hashtable_options *options);

// Links `link`.  Returns the link of an element with an equal key, which is
// unlinked and handed back to the caller, or null.  Refused (null, nothing
// linked) while the table is clearing.
struct hashlink *hashtable_insert(struct hashtable *table, struct hashlink *link);

// Returns 1 when `link` was in the table (now unlinked), else 0.
int hashtable_remove(struct hashtable *table, struct hashlink *link);

// `newlink` takes `oldlink`'s hash and place; `oldlink` becomes unlinked.
void hashtable_replace(struct hashtable *table, struct hashlink *oldlink, struct hashlink *newlink);

// The link whose key equals `key` (a NUL-terminated text for string tables).
struct hashlink *hashtable_find(struct hashtable *table, const void *key);

static inline uint32_t hashtable_count(const struct hashtable *table)
{
    return table->curfill;
}

// Bucket-order iteration.  Each element is seen once as long as the table is
// not changed in between; lock the table across an iteration that finds or
// removes, so that no migration step reorders buckets under it.
struct hashlink *hashtable_first(const struct hashtable *table);
struct hashlink *hashtable_next(const struct hashtable *table, const struct hashlink *link);

struct hashtable *__hashtable_lock(struct hashtable *table);
void __hashtable_unlock(struct hashtable **tablep);

static inline bool hashtable_clearing(const struct hashtable *table)
{
    return table->clearing;
}

// Unlinks every element, calling the release callback for each.  Callbacks
// may remove other elements; inserts made from them are refused.
void hashtable_clear(struct hashtable *table);
// hashtable_clear, then frees the bucket array (for embedded tables).
void hashtable_purge(struct hashtable *table);
// hashtable_clear, then frees everything; null is ignored.
void hashtable_delete(struct hashtable *table);

// The key of a linked or unlinked element, read as the table reads it;
// `slot` (0 or 1) picks the scratch buffer in extract mode.
const void *__hashtable_key(const struct hashtable *table, const struct hashlink *link, int slot);

// The element holding `link`.
static inline void *hashtable_element(const struct hashtable *table, struct hashlink *link)
{
    size_t off = table->keystride ? link->_offset : size_t(table->linkoffset);
    return reinterpret_cast<char *>(link) - off;
}

// Locks a table for the lifetime of a scope.
struct hashtable_lock_guard {
    struct hashtable *table;
    explicit hashtable_lock_guard(struct hashtable *t) : table(__hashtable_lock(t)) {}
    ~hashtable_lock_guard() { __hashtable_unlock(&table); }
    hashtable_lock_guard(const hashtable_lock_guard &) = delete;
    hashtable_lock_guard &operator=(const hashtable_lock_guard &) = delete;
};
