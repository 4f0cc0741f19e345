// Multitable: a hash table in which several elements may share a key.  The
// elements of one key form a group; the group's head is linked into the hash
// table and the others hang behind it on a circular list, so only heads
// occupy buckets and nothing is allocated per element.  One thread per table.
#pragma once

#include "libcommon/hashtable.h"
#include "libcommon/list.h"

struct multitable_link {
    struct hashlink _hlink; // linked in the group's head only
    struct list _group;     // the group's ring, head included; lone when alone
};

static inline void multitable_link_init(struct multitable_link *link)
{
    hashlink_init(&link->_hlink);
    list_init(&link->_group);
}

static inline bool multitable_is_head(const struct multitable_link *link)
{
    return hashlink_used(&link->_hlink);
}

struct multitable {
    struct hashtable table; // holds the group heads
    uint32_t count;         // elements in all groups
    int32_t linkoffset;     // of the struct multitable_link in the element
    void *release_context;
    union {
        hashtable_release_fn release;
        hashtable_release_ctx_fn release_ctx;
    };
    // Scratch keys for extract mode follow the record.
};

// As hashtable_create, without key stride; `keyoffset` is relative to the
// struct multitable_link.  Null on failure.
struct multitable *multitable_create(int keylen, int keyoffset, int linkoffset, bool inline_string,
                                     bool string_key, const struct hashtable_options *options);
// Releases every element through the release callback, then frees the table;
// null is ignored.
void multitable_delete(struct multitable *mt);
// Releases every element through the release callback.
void multitable_clear(struct multitable *mt);

static inline bool multitable_clearing(const struct multitable *mt)
{
    return hashtable_clearing(&mt->table);
}

static inline uint32_t multitable_count(const struct multitable *mt)
{
    return mt->count;
}

// Makes `link` the head of its key's group; returns the previous head, which
// now follows it, or null for a new group.  Refused (null) while clearing.
struct multitable_link *multitable_insert(struct multitable *mt, struct multitable_link *link);
// Adds `link` at the tail of its key's group; returns the group's head (the
// element itself for a new group), or null while clearing.
struct multitable_link *multitable_append(struct multitable *mt, struct multitable_link *link);
// The head of the group of the key read from `link`'s element, or null.
struct multitable_link *multitable_head(struct multitable *mt, const struct multitable_link *link);
// The head of the group of `key`, or null.
struct multitable_link *multitable_find(struct multitable *mt, const void *key);
// The head of the group whose ring holds `link`, found by walking the ring
// (no hashing); `link` itself when it is a head or alone.
struct multitable_link *multitable_group_head(struct multitable_link *link);
// Returns 1 when removed (the next member becomes head when the head goes),
// 0 when the element was in no group.  Never calls the release callback.
int multitable_remove(struct multitable *mt, struct multitable_link *link);
// Unlinks the whole group of `link` without release callbacks; returns its
// size, 0 when not found or while clearing.
uint32_t multitable_remove_group(struct multitable *mt, struct multitable_link *link);

// Iteration: head, its members in ring order, then the next head in bucket
// order.  Lock the table (&mt->table) across iterations that change it.
static inline struct multitable_link *multitable_first(struct multitable *mt)
{
    struct hashlink *l = hashtable_first(&mt->table);
    return l ? container_of(l, struct multitable_link, _hlink) : nullptr;
}
struct multitable_link *multitable_next(struct multitable *mt, const struct multitable_link *link);

// Sorts the group of `link` with `compare` applied to the elements (negative
// when the first goes first); the smallest becomes head.  Not stable.
// Returns the new head.
struct multitable_link *multitable_sort(struct multitable *mt, struct multitable_link *link,
                                        int (*compare)(const void *, const void *));

// The element that holds `link`.
static inline void *multitable_element(const struct multitable *mt, struct multitable_link *link)
{
    return reinterpret_cast<char *>(link) - mt->linkoffset;
}
