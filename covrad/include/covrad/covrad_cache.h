// The binding cache of one radio: what the controller said about which
// services the radio answers for, and for whom.  Selectors (a client MAC
// group, an SSID, or everybody) map to bindings (service, visibility, ESS
// template, client policy, BSS set); a selector installed under a trigger
// becomes visible only once a lookup hits its trigger.  A byte budget with
// LRU eviction bounds it, an incremental sweep ages selectors out, and the
// whole cache exports as covraBinding records.  Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/array.h"
#include "libcommon/hashtable.h"
#include "libcommon/list.h"
#include "libcommon/multitable.h"
#include "libcovra/covra_mib.h"

struct mempool;

// Fixed charges against the byte budget.
constexpr uint32_t COVRAD_CACHE_INDEX_CHARGE = 104;
constexpr uint32_t COVRAD_CACHE_BINDING_CHARGE = 28;
constexpr uint32_t COVRAD_CACHE_MASK_CHARGE = 12;
constexpr uint32_t COVRAD_CACHE_TEMPLATE_CHARGE = 36; // plus the template's length

constexpr unsigned COVRAD_ESS_TEMPLATE_MAX = 128;

// The ESS template that comes with a binding, and what a lookup copies out.
struct covrad_ess_template {
    uint8_t service_id[16];
    uint8_t octets[COVRAD_ESS_TEMPLATE_MAX]; // 802.11 elements
    uint32_t length;                         // 0..128
};
static_assert(sizeof(struct covrad_ess_template) == 148);

// One distinct mask of the MAC selectors in use.
struct covrad_cache_mask {
    uint32_t refcount; // MAC indexes with this mask
    uint8_t mask[6];
};
static_assert(sizeof(struct covrad_cache_mask) == 12);

// A template shared by every binding of one service.  Its octets sit in a
// buffer of their own, so that newer octets of the service replace them
// under every binding at once.
struct covrad_cache_template {
    struct covrad_cache *cache;
    struct hashlink link;
    uint8_t service_id[16];
    uint32_t refcount;
    uint32_t length;
    uint8_t *octets; // null when length is 0
};

struct covrad_binding {
    struct list link; // in its index's bindings, installation order
    struct covrad_cache_template *tpl; // one reference
    struct covraClientPolicy policy;
    uint32_t visibility; // enum covraVisibility, never none
    uint32_t bss_mask;
};

// Index flags: bit 0 primary (installed without a trigger), bits 1-2 the
// selector type.
constexpr uint32_t COVRAD_INDEX_PRIMARY = 1;
constexpr unsigned COVRAD_INDEX_TYPE_SHIFT = 1;
constexpr uint32_t COVRAD_INDEX_TYPE_MASK = 3u << COVRAD_INDEX_TYPE_SHIFT;

// One selector that something was installed for.
struct covrad_index {
    uint8_t key[33]; // vevirAREGroup, covraSSID, or zero for the global selector
    struct multitable_link table_link; // in its selector table while active
    struct list trigger_ring;          // a primary and the indexes it triggers
    struct list bindings;              // struct covrad_binding
    struct list lru;                   // in the cache's LRU list
    uint32_t install_timeout;          // largest installed, seconds
    uint32_t lifetime;                 // largest installed, seconds
    uint32_t create_time;              // second of the last installation
    uint32_t activate_time;            // second of the last installation or activation
    uint32_t access_time;              // second of the last lookup hit
    uint32_t access_count;
    uint32_t flags;
};

static inline unsigned covrad_index_type(const struct covrad_index *index)
{
    return (index->flags & COVRAD_INDEX_TYPE_MASK) >> COVRAD_INDEX_TYPE_SHIFT;
}

static inline bool covrad_index_primary(const struct covrad_index *index)
{
    return (index->flags & COVRAD_INDEX_PRIMARY) != 0;
}

struct covrad_cache {
    struct array masks; // struct covrad_cache_mask, unordered
    struct mempool *index_pool;
    struct mempool *binding_pool;
    struct hashtable *templates;  // by service id
    struct multitable *mac_table; // active MAC indexes by vevirAREGroup as installed
    struct multitable *ssid_table; // active SSID indexes by covraSSID
    struct covrad_index *global;   // the global selector's index, at most one
    struct list lru;               // every index, most recently created or hit first
    struct list *sweep_cursor;     // where the next sweep continues; null: the head
    uint64_t sweep_time;           // millisecond clock of the last sweep
    uint32_t records;              // covraBinding records an export yields
    uint32_t memory;               // bytes charged
    uint32_t limit;                // byte budget
};

// A cache with the budget `limit` bytes, or null (logged) with errno.
struct covrad_cache *covrad_cache_create(uint32_t limit);
// Drops everything and frees the cache; covrad_cache_free also takes null.
void covrad_cache_delete(struct covrad_cache *cache);
void covrad_cache_free(struct covrad_cache *cache);
// Drops every index, binding, mask and template.
void covrad_cache_clear(struct covrad_cache *cache);
// A lower limit drops everything first; a higher one keeps it.
void covrad_cache_set_limit(struct covrad_cache *cache, uint32_t limit);

// Installs one record: its primary selector (covraIndexTable), under its
// trigger (covraTriggerTable, type none for none) when it has one, with a
// binding to the template's service unless its visibility is none
// (`tpl` may be null only then).  Returns 0 (the budget may have evicted it
// again at once), or -1 with errno: EINVAL for a selector the cache cannot
// serve (a uuid or unknown selector type, a triggered global selector, a
// trigger that is neither a MAC nor an SSID selector, an SSID longer than
// 32 octets) or a template longer than 128; ENOENT when the trigger is not
// installed; ENOMEM.  Nothing is added on failure.
int covrad_cache_add_index(struct covrad_cache *cache, const struct covraBinding *binding,
                           const struct covrad_ess_template *tpl);
// Removes the group of the selector's primary index; a uuid selector
// removes every group.
void covrad_cache_remove(struct covrad_cache *cache, const struct covraIndexEntry *selector);
// Appends the records a client's selector (a MAC in vevirAREAddress, an
// SSID, or the global selector) finds, to `out` (elements of struct
// covraBinding), and returns how many were appended.  Hits refresh and
// activate what they find.
uint32_t covrad_cache_lookup(struct covrad_cache *cache, const struct covraIndexEntry *selector,
                             struct array *out);
// The same for one exact key.
uint32_t covrad_cache_bindings_by_index(struct covrad_cache *cache,
                                        const struct covraIndexEntry *selector, struct array *out);
// Copies the current template of the record's service; 0, or -1 when the
// cache holds none.
int covrad_cache_get_template(struct covrad_cache *cache, const struct covraBinding *binding,
                              struct covrad_ess_template *out);
// Ages out up to one index per millisecond since the last sweep.
void covrad_cache_sweep(struct covrad_cache *cache);

// The number of records covrad_cache_export appends.
static inline uint32_t covrad_cache_count(const struct covrad_cache *cache)
{
    return cache->records;
}
// Appends every record to `out` (elements of struct covraBinding): exactly
// covrad_cache_count of them, or none and -1 with errno as array_grow when
// the array cannot hold them all.
int covrad_cache_export(const struct covrad_cache *cache, struct array *out);

// Reference counting of templates; the last release frees one.
void covrad_cache_retain_template(struct covrad_cache_template *tpl);
void covrad_cache_release_template(struct covrad_cache_template *tpl);
