// The binding cache of one radio.  Every index is on the LRU list; MAC and
// SSID indexes are in their selector table while active; a primary index
// and the indexes it triggers form one ring (a group), which lives and dies
// together.  Every binding holds a reference on its service's template.
// memory is the sum of the fixed charges of what exists; records is one
// per binding plus one per index without bindings, and an export yields
// exactly that many records: only selectors that an export reaches (the
// global index, MAC and SSID primaries and the indexes they trigger) are
// ever installed.
#include "covrad/covrad_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/hash.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcovra/covra_text.h"

namespace
{

constexpr size_t KEY_LEN = 33;
// MAC keys use only the front of the key buffer: six address octets, then six mask octets.
constexpr size_t MAC_KEY_LEN = sizeof(struct vevirAREGroup);

// Reads the shared cached clock and refreshes it only if it was never set, so the time moves only
// as fast as time_now is updated. Ages are taken as unsigned 32-bit differences and stay right
// across a wrap.
uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

// Uses the same cached clock as now_seconds; covrad_cache_sweep measures its work by it.
uint64_t now_ms64()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint64_t)time_now.tv_sec * 1000 + (uint64_t)time_now.tv_usec / 1000;
}

struct covrad_index *of_lru(struct list *node)
{
    return container_of(node, struct covrad_index, lru);
}

struct covrad_index *of_ring(struct list *node)
{
    return container_of(node, struct covrad_index, trigger_ring);
}

// Passes null through, unlike the list helpers, so the result of a table lookup can be handed in
// directly.
struct covrad_index *of_table(struct multitable_link *link)
{
    return link ? container_of(link, struct covrad_index, table_link) : nullptr;
}

struct covrad_binding *of_binding(struct list *node)
{
    return container_of(node, struct covrad_binding, link);
}

struct covrad_cache_template *of_template(struct hashlink *link)
{
    return link ? container_of(link, struct covrad_cache_template, link) : nullptr;
}

// An SSID key counts its first length octets only.
uint32_t ssid_hash(const void *key, size_t, uint32_t seed)
{
    // Leaves out the octets behind the length, as ssid_compare does. The two must agree, or equal
    // SSIDs could land in different buckets and not be found.
    auto ssid = static_cast<const struct covraSSID *>(key);
    return hash_fnv1a(ssid->covraSSIDValue, ssid->covraSSIDLength, seed);
}

int ssid_compare(const void *candidate, const void *key, size_t)
{
    auto a = static_cast<const struct covraSSID *>(candidate);
    auto b = static_cast<const struct covraSSID *>(key);
    // Tells equal from unequal only; the result is no sort order.
    if (a->covraSSIDLength != b->covraSSIDLength)
        return 1;
    return memcmp(a->covraSSIDValue, b->covraSSIDValue, a->covraSSIDLength);
}

// Also the release hook of the template table, so clearing that table frees the templates without
// looking at their reference counts.
void free_template(void *element)
{
    auto tpl = static_cast<struct covrad_cache_template *>(element);
    free(tpl->octets);
    free(tpl);
}

// A copy of `length` octets, or null (logged) with errno; null for none.
bool copy_octets(uint8_t **out, const uint8_t *octets, uint32_t length)
{
    *out = nullptr;
    // malloc(0) may return null or a pointer, so the empty case is settled first and null octets
    // go with length 0.
    if (length == 0)
        return true;
    *out = static_cast<uint8_t *>(malloc(length));
    if (!*out) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Out of buffer space");
        errno = ENOMEM;
        return false;
    }
    memcpy(*out, octets, length);
    return true;
}

// Null means the type has no table. The global index is such a case: it is reached through
// cache->global instead.
struct multitable *selector_table(const struct covrad_cache *cache, unsigned type)
{
    return type == COVRA_INDEX_MAC ? cache->mac_table
           : type == COVRA_INDEX_SSID ? cache->ssid_table
                                      : nullptr;
}

// To be checked before an SSID selector reaches the table, since hashing and comparing read as
// many octets as the length says.
bool ssid_valid(const struct covraIndexEntry *selector)
{
    return selector->covraSSIDIndex.covraSSIDLength <= COVRA_SSID_MAX;
}

// The index's selector in its native form.
void index_selector(const struct covrad_index *index, struct covraIndexEntry *out)
{
    // The whole key is copied back through the SSID member whatever the type; a MAC selector lies
    // in the same storage, just as covrad_cache_add_index stored it.
    memset(out, 0, sizeof(*out));
    out->covraIndexType = covrad_index_type(index);
    memcpy(&out->covraSSIDIndex, index->key, KEY_LEN);
}

// The link alone tells this: a sole member is the head of its group, and a further member has
// neighbours in the group list.
bool in_table(const struct covrad_index *index)
{
    return multitable_is_head(&index->table_link) || !list_isempty(&index->table_link._group);
}

struct covrad_cache_mask *find_mask(struct covrad_cache *cache, const uint8_t *mask)
{
    for (size_t i = 0; i < cache->masks.count; i++) {
        auto entry = array_at<struct covrad_cache_mask>(&cache->masks, i);
        if (memcmp(entry->mask, mask, 6) == 0)
            return entry;
    }
    return nullptr;
}

// Raises the count of the mask's entry, adding one when it is new; -1 when
// the array cannot grow.
int retain_mask(struct covrad_cache *cache, const uint8_t *mask)
{
    struct covrad_cache_mask *entry = find_mask(cache, mask);
    if (entry) {
        entry->refcount++;
        return 0;
    }
    // Growing the array may move it, so pointers to mask entries must not be kept across this
    // call.
    entry = static_cast<struct covrad_cache_mask *>(array_append(&cache->masks, nullptr));
    if (!entry) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Out of buffer space");
        return -1;
    }
    entry->refcount = 1;
    memcpy(entry->mask, mask, 6);
    cache->memory += COVRAD_CACHE_MASK_CHARGE;
    return 0;
}

// Each MAC index holds one count on its mask, so the entry must exist. When the last count goes,
// covrad_cache_lookup stops probing that mask.
void release_mask(struct covrad_cache *cache, const uint8_t *mask)
{
    struct covrad_cache_mask *entry = find_mask(cache, mask);
    ASSERT(entry && entry->refcount > 0);
    if (--entry->refcount > 0)
        return;
    // The last entry fills the gap, so removal does not keep the order: releasing A from A, B, C
    // leaves C, B.
    size_t last = cache->masks.count - 1;
    auto tail = array_at<struct covrad_cache_mask>(&cache->masks, last);
    if (entry != tail)
        *entry = *tail;
    cache->masks.count = last;
    cache->memory -= COVRAD_CACHE_MASK_CHARGE;
}

struct covrad_cache_template *find_template(struct covrad_cache *cache, const uint8_t *service_id)
{
    return of_template(hashtable_find(cache->templates, service_id));
}

// The template of the record's service, with one reference for the
// caller.  Octets that differ from the template's replace them: the
// service's elements changed for every binding of it.
struct covrad_cache_template *get_template(struct covrad_cache *cache,
                                           const struct covrad_ess_template *ess)
{
    struct covrad_cache_template *tpl = find_template(cache, ess->service_id);
    if (tpl) {
        // Bindings point at the template object, so replacing the octets inside it reaches all of
        // them without touching any.
        if (tpl->length != ess->length ||
            (tpl->length && memcmp(tpl->octets, ess->octets, tpl->length) != 0)) {
            uint8_t *octets;
            // The copy is made before the old octets are freed, so running out of memory leaves
            // the template as it was.
            if (!copy_octets(&octets, ess->octets, ess->length))
                return nullptr;
            free(tpl->octets);
            tpl->octets = octets;
            // Only the difference is charged: going from 120 to 150 octets adds 30.
            cache->memory = cache->memory - tpl->length + ess->length;
            tpl->length = ess->length;
        }
        covrad_cache_retain_template(tpl);
        return tpl;
    }
    tpl = static_cast<struct covrad_cache_template *>(calloc(1, sizeof(*tpl)));
    if (!tpl) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Out of buffer space");
        errno = ENOMEM;
        return nullptr;
    }
    if (!copy_octets(&tpl->octets, ess->octets, ess->length)) {
        free(tpl);
        return nullptr;
    }
    // The way back that covrad_cache_release_template needs, as it is given only the template.
    tpl->cache = cache;
    hashlink_init(&tpl->link);
    memcpy(tpl->service_id, ess->service_id, sizeof(tpl->service_id));
    tpl->refcount = 1;
    tpl->length = ess->length;
    hashtable_insert(cache->templates, &tpl->link);
    cache->memory += COVRAD_CACHE_TEMPLATE_CHARGE + tpl->length;
    return tpl;
}

// The binding must not be on an index's list any more, or not yet. Its template is released first,
// while the binding can still be read.
void free_binding(struct covrad_cache *cache, struct covrad_binding *binding)
{
    covrad_cache_release_template(binding->tpl);
    mempool_release(cache->binding_pool, binding);
    cache->memory -= COVRAD_CACHE_BINDING_CHARGE;
    cache->records--;
}

// A primary index of the selector, or null.
struct covrad_index *find_index(struct covrad_cache *cache, const struct covraIndexEntry *selector)
{
    unsigned type = selector->covraIndexType;
    if (type == COVRA_INDEX_NONE)
        return cache->global;
    struct multitable *table = selector_table(cache, type);
    if (!table || (type == COVRA_INDEX_SSID && !ssid_valid(selector)))
        return nullptr;
    struct multitable_link *head = multitable_find(table, &selector->covraSSIDIndex);
    if (!head)
        return nullptr;
    // Activated indexes share the key's group with the primary, so the head may be one of those
    // and the circle is walked once until a primary turns up.
    struct multitable_link *link = head;
    do {
        struct covrad_index *index = of_table(link);
        if (covrad_index_primary(index))
            return index;
        link = container_of(link->_group._next, struct multitable_link, _group);
    } while (link != head);
    return nullptr;
}

void log_index(const char *what, const struct covrad_index *index, const uint32_t *age)
{
    // Skips the formatting below when nobody would see the line.
    if (!log_enabled__(LOG_MOD_COVRAD, LOG_DEBUG2))
        return;
    struct covraIndexEntry selector;
    index_selector(index, &selector);
    char text[80];
    covra_selector_text(&selector, text, sizeof(text));
    if (age)
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "%s bindings for index %s lifetime %us age %us", what,
            text, index->lifetime, *age);
    else
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "%s bindings for index %s lifetime %us", what, text,
            index->lifetime);
}

void activate_index(struct covrad_cache *cache, struct covrad_index *index)
{
    struct multitable *table = selector_table(cache, covrad_index_type(index));
    // An index that is already active keeps its activation time: triggering it again does not
    // extend its life.
    if (!table || in_table(index))
        return;
    multitable_insert(table, &index->table_link);
    index->activate_time = now_seconds();
    log_index("Activating", index, nullptr);
}

void deactivate_index(struct covrad_cache *cache, struct covrad_index *index)
{
    struct multitable *table = selector_table(cache, covrad_index_type(index));
    if (!table || !in_table(index))
        return;
    multitable_remove(table, &index->table_link);
    log_index("Deactivating", index, nullptr);
}

// Gives back everything the index holds: bindings, mask count, cursor, global pointer, table link
// and charges. The caller has already taken it off its ring, as remove_group does.
void destroy_index(struct covrad_cache *cache, struct covrad_index *index)
{
    uint32_t age = now_seconds() - index->create_time;
    log_index("Remove", index, &age);
    // An index with bindings counts as one record per binding and none for itself, yet the last
    // line subtracts one for the index. This evens it out: with three bindings the sum is +1 - 3 -
    // 1 = -3, and with none it is just -1.
    if (!list_isempty(&index->bindings))
        cache->records++;
    while (struct list *node = list_pop_head(&index->bindings))
        free_binding(cache, of_binding(node));
    if (covrad_index_type(index) == COVRA_INDEX_MAC)
        release_mask(cache, index->key + 6);
    // Must happen while the index is still on the list, because its successor is read here. Null
    // makes the next sweep start from the front.
    if (cache->sweep_cursor == &index->lru)
        cache->sweep_cursor = index->lru._next == &cache->lru ? nullptr : index->lru._next;
    if (cache->global == index)
        cache->global = nullptr;
    list_remove(&index->lru);
    // Reads the key and the link, so it has to come before the index returns to the pool.
    deactivate_index(cache, index);
    mempool_release(cache->index_pool, index);
    cache->memory -= COVRAD_CACHE_INDEX_CHARGE;
    cache->records--;
}

// The index, then the rest of its ring in ring order.
void remove_group(struct covrad_cache *cache, struct covrad_index *index)
{
    struct list ring;
    // A temporary head is put just in front of the index, so popping from it starts with that
    // index and ends when the ring is used up.
    list_insert_before(&index->trigger_ring, &ring);
    while (struct list *node = list_pop_head(&ring)) {
        list_init(node);
        destroy_index(cache, of_ring(node));
    }
}

// Fills `slot` with one record of the index (and its binding, if any).
void fill_record(struct covraBinding *slot, const struct covrad_index *index,
                 const struct covrad_index *trigger, const struct covrad_binding *binding)
{
    memset(slot, 0, sizeof(*slot));
    index_selector(index, &slot->covraIndexTable);
    if (trigger)
        index_selector(trigger, &slot->covraTriggerTable);
    if (binding) {
        slot->covraClientPolicy = binding->policy;
        slot->covraVisibility = binding->visibility;
        memcpy(slot->covraServiceId, binding->tpl->service_id, sizeof(slot->covraServiceId));
        slot->covraBSSIndexMask = binding->bss_mask;
    }
    slot->covraInstallTimeout = index->install_timeout;
    slot->covraBindingLifetime = index->lifetime;
    slot->covraBindingCreateTime = index->create_time;
    slot->covraBindingActivateTime = index->activate_time;
    slot->covraBindingAccessTime = index->access_time;
    slot->covraBindingAccessCount = index->access_count;
}

// The records one index yields.
uint32_t index_records(const struct covrad_index *index)
{
    uint32_t n = 0;
    list_for_each(node, &index->bindings)
        n++;
    return n ? n : 1;
}

// Writes the index's records from `slot` on; returns how many.
uint32_t write_records(struct covraBinding *slot, const struct covrad_index *index,
                       const struct covrad_index *trigger)
{
    // An index without bindings still yields one record, which is why it counts as one in
    // cache->records.
    if (list_isempty(&index->bindings)) {
        fill_record(slot, index, trigger, nullptr);
        return 1;
    }
    uint32_t n = 0;
    list_for_each(node, &index->bindings)
        fill_record(slot + n++, index, trigger, of_binding(node));
    return n;
}

// Appends all of the index's records, or none when the array cannot hold
// them.
uint32_t export_index(const struct covrad_index *index, const struct covrad_index *trigger,
                      struct array *out)
{
    size_t base = out->count;
    uint32_t n = index_records(index);
    // Reserving first makes it all or nothing. The slot pointer is taken only afterwards, because
    // the buffer may have moved.
    if (array_reserve(out, base + n) < 0)
        return 0;
    return write_records(array_at<struct covraBinding>(out, base), index, trigger);
}

// A primary and every index of its ring, those with this primary as their
// trigger.
uint32_t write_group(struct covraBinding *slot, const struct covrad_index *primary)
{
    // The primary's records come before those that name it as trigger, the same order in which
    // covrad_cache_add_index accepts them.
    uint32_t n = write_records(slot, primary, nullptr);
    for (struct list *node = primary->trigger_ring._next; node != &primary->trigger_ring;
         node = node->_next)
        n += write_records(slot + n, of_ring(node), primary);
    return n;
}

uint32_t write_table(struct covraBinding *slot, struct multitable *table)
{
    hashtable_lock_guard lock(&table->table);
    uint32_t n = 0;
    for (struct multitable_link *link = multitable_first(table); link;
         link = multitable_next(table, link)) {
        struct covrad_index *index = of_table(link);
        // Triggered indexes are passed over here because write_group reaches them through their
        // primary, active or not. Writing them again would break the match with cache->records.
        if (covrad_index_primary(index))
            n += write_group(slot + n, index);
    }
    return n;
}

// Removes least recently used groups until the charges fit the budget.
void evict(struct covrad_cache *cache)
{
    while (cache->memory > cache->limit && !list_isempty(&cache->lru))
        remove_group(cache, of_lru(cache->lru._prev));
}

// A selector the cache can serve: the global, MAC and SSID selectors; under
// a trigger only MAC and SSID selectors, since a lookup never reaches a
// triggered global selector.
bool selector_valid(const struct covraIndexEntry *selector, bool triggered)
{
    switch (selector->covraIndexType) {
    case COVRA_INDEX_NONE:
        return !triggered;
    case COVRA_INDEX_MAC:
        return true;
    case COVRA_INDEX_SSID:
        return ssid_valid(selector);
    default:
        return false;
    }
}

} // namespace

struct covrad_cache *covrad_cache_create(uint32_t limit)
{
    // Zeroed memory lets covrad_cache_clear tell which parts of a half-built cache exist.
    auto cache = static_cast<struct covrad_cache *>(calloc(1, sizeof(struct covrad_cache)));
    if (!cache) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    array_init(&cache->masks, sizeof(struct covrad_cache_mask));
    list_init(&cache->lru);
    cache->limit = limit;
    cache->sweep_time = now_ms64();

    cache->index_pool = mempool_create_type(struct covrad_index, nullptr);
    cache->binding_pool = mempool_create_type(struct covrad_binding, nullptr);

    struct hashtable_options o = hashtable_fixed_options;
    // Templates are keyed by the 16-octet service id, so there is one for each service however
    // many bindings use it.
    o.keylen = 16;
    o.hashfun = hash_golden16;
    o.release = free_template;
    cache->templates = hashtable_create(
        16, 0, int(offsetof(struct covrad_cache_template, service_id)) -
                   int(offsetof(struct covrad_cache_template, link)),
        int(offsetof(struct covrad_cache_template, link)), false, false, &o);

    // The tables hold links, not indexes, so the key is given by its distance from the link. Both
    // tables can use the same link because an index has one type and so belongs to one table at
    // most.
    constexpr int link_off = int(offsetof(struct covrad_index, table_link));
    constexpr int key_off = int(offsetof(struct covrad_index, key)) - link_off;
    o = hashtable_fixed_options;
    // Address and mask are compared together: the same address under another mask is a separate
    // entry.
    o.keylen = MAC_KEY_LEN;
    o.hashfun = hash_golden12;
    cache->mac_table = multitable_create(MAC_KEY_LEN, key_off, link_off, false, false, &o);
    o = hashtable_fixed_options;
    o.keylen = KEY_LEN;
    o.hashfun = ssid_hash;
    o.compare = ssid_compare;
    cache->ssid_table = multitable_create(KEY_LEN, key_off, link_off, false, false, &o);

    if (!cache->index_pool || !cache->binding_pool || !cache->templates || !cache->mac_table ||
        !cache->ssid_table) {
        // Saved before the cleanup, which may change errno.
        int err = errno ? errno : ENOMEM;
        covrad_cache_delete(cache);
        errno = err;
        return nullptr;
    }
    return cache;
}

void covrad_cache_delete(struct covrad_cache *cache)
{
    // The tables are emptied while the pools still exist, since their links lie inside pooled
    // indexes.
    covrad_cache_clear(cache);
    hashtable_delete(cache->templates);
    multitable_delete(cache->mac_table);
    multitable_delete(cache->ssid_table);
    mempool_put(cache->index_pool);
    mempool_put(cache->binding_pool);
    // There is nothing to free if no mask was ever added; clearing resets the count but keeps the
    // buffer.
    if (cache->masks._buffer)
        array_purge(&cache->masks);
    free(cache);
}

// Accepts null, which covrad_cache_delete does not, since that reads its argument at once.
void covrad_cache_free(struct covrad_cache *cache)
{
    if (cache)
        covrad_cache_delete(cache);
}

void covrad_cache_clear(struct covrad_cache *cache)
{
    // The pools are reset below: nothing needs its objects unlinked one by
    // one, and the templates go whatever their counts.
    if (cache->templates)
        hashtable_clear(cache->templates);
    if (cache->mac_table)
        multitable_clear(cache->mac_table);
    if (cache->ssid_table)
        multitable_clear(cache->ssid_table);
    // The old nodes are simply forgotten; their memory goes back with the pool reset. After this
    // function no pointer to an index, binding or template is valid.
    list_init(&cache->lru);
    cache->masks.count = 0;
    if (cache->index_pool)
        mempool_reset(cache->index_pool);
    if (cache->binding_pool)
        mempool_reset(cache->binding_pool);
    cache->global = nullptr;
    cache->sweep_cursor = nullptr;
    cache->records = 0;
    cache->memory = 0;
}

// A lower limit empties the cache at once instead of evicting down to it, while an equal or higher
// one keeps the contents.
void covrad_cache_set_limit(struct covrad_cache *cache, uint32_t limit)
{
    if (limit < cache->limit)
        covrad_cache_clear(cache);
    cache->limit = limit;
}

// Adds one record: finds or makes its index, ties the index to its trigger and hangs the binding
// on it. Steps that can fail come first and are undone in reverse; eviction waits for the exits,
// because the index pointers held here would not survive it. Octets replaced in an existing
// template stay replaced even if a later step fails.
int covrad_cache_add_index(struct covrad_cache *cache, const struct covraBinding *record,
                           const struct covrad_ess_template *ess)
{
    const struct covraIndexEntry *selector = &record->covraIndexTable;
    const struct covraIndexEntry *trigger_selector = &record->covraTriggerTable;
    // Type NONE in the trigger field means that there is no trigger, so the global index can never
    // act as one.
    bool triggered = trigger_selector->covraIndexType != COVRA_INDEX_NONE;
    bool bound = record->covraVisibility != COVRA_VISIBILITY_NONE;
    ASSERT(ess != nullptr || !bound);
    if (!selector_valid(selector, triggered) ||
        (triggered && !selector_valid(trigger_selector, false)) ||
        (bound && ess->length > COVRAD_ESS_TEMPLATE_MAX)) {
        errno = EINVAL;
        return -1;
    }

    struct covrad_index *trigger = nullptr;
    if (triggered) {
        // Only a primary can be a trigger, so chains of triggers do not arise, and it must be
        // installed before the entries that name it.
        trigger = find_index(cache, trigger_selector);
        if (!trigger) {
            errno = ENOENT;
            return -1;
        }
    }

    // A record without a binding leaves templates alone: the reference it
    // would take on one is dropped again at once.
    struct covrad_binding *binding = nullptr;
    if (bound) {
        struct covrad_cache_template *tpl = get_template(cache, ess);
        if (!tpl)
            return -1;
        binding = static_cast<struct covrad_binding *>(mempool_zalloc(cache->binding_pool));
        if (!binding) {
            covrad_cache_release_template(tpl);
            evict(cache); // the template may have grown
            errno = ENOMEM;
            return -1;
        }
        list_init(&binding->link);
        binding->tpl = tpl; // the reference taken above
        binding->policy = record->covraClientPolicy;
        binding->visibility = record->covraVisibility;
        binding->bss_mask = record->covraBSSIndexMask;
        // Counted at once, so that free_binding can undo it on the failure paths below.
        cache->memory += COVRAD_CACHE_BINDING_CHARGE;
        cache->records++;
    }

    uint32_t now = now_seconds();
    // A second record for the same primary joins the existing index as another binding. A
    // triggered record gets an index of its own each time, even when an equal one exists.
    struct covrad_index *index = triggered ? nullptr : find_index(cache, selector);
    if (!index) {
        unsigned type = selector->covraIndexType;
        // Taken before the index is allocated, so a failed allocation has to give it back.
        if (type == COVRA_INDEX_MAC &&
            retain_mask(cache, selector->vevirAREIndex.vevirAREMask) < 0) {
            if (binding)
                free_binding(cache, binding);
            evict(cache);
            errno = ENOMEM;
            return -1;
        }
        index = static_cast<struct covrad_index *>(mempool_zalloc(cache->index_pool));
        if (!index) {
            if (type == COVRA_INDEX_MAC)
                release_mask(cache, selector->vevirAREIndex.vevirAREMask);
            if (binding)
                free_binding(cache, binding);
            evict(cache);
            errno = ENOMEM;
            return -1;
        }
        memcpy(index->key, &selector->covraSSIDIndex, KEY_LEN);
        multitable_link_init(&index->table_link);
        list_init(&index->trigger_ring);
        list_init(&index->bindings);
        // The primary bit decides much of the index's life: which clock the sweep uses, whether a
        // lookup activates its ring, and whether find_index returns it.
        index->flags = type << COVRAD_INDEX_TYPE_SHIFT | (triggered ? 0 : COVRAD_INDEX_PRIMARY);
        index->lifetime = record->covraBindingLifetime;
        index->create_time = now;
        index->access_time = now;
        list_prepend(&cache->lru, &index->lru);
        // Inserting before the trigger puts the index at the end of the ring, so the members stay
        // in the order they were added.
        if (trigger)
            list_insert_before(&trigger->trigger_ring, &index->trigger_ring);
        cache->memory += COVRAD_CACHE_INDEX_CHARGE;
        cache->records++;
        // A primary can be found from now on, the global one through its pointer and the others
        // through their table. A triggered index stays out of the tables until a lookup hits its
        // primary.
        if (!triggered && type == COVRA_INDEX_NONE) {
            ASSERT(!cache->global);
            cache->global = index;
        } else if (!triggered) {
            activate_index(cache, index);
        }
    }

    // Runs for an existing index too, so adding to a primary restarts its lifetime.
    index->create_time = now;
    index->activate_time = now;
    // Both values can only grow: a lifetime of 60 followed by a record with 30 stays at 60.
    if (record->covraInstallTimeout > index->install_timeout)
        index->install_timeout = record->covraInstallTimeout;
    if (record->covraBindingLifetime > index->lifetime)
        index->lifetime = record->covraBindingLifetime;

    // A new index with one binding counts 1 + 1 - 1 = 1 record, and a second binding makes it 2,
    // which is what write_records will produce.
    if (binding) {
        if (list_isempty(&index->bindings))
            cache->records--; // the index no longer counts as a record of its own
        list_append(&index->bindings, &binding->link);
    }

    if (log_enabled__(LOG_MOD_COVRAD, LOG_DEBUG2)) {
        char text[160];
        covra_binding_text(record, text, sizeof(text));
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "New binding %s", text);
    }

    // Last, because it may remove any group, the one just extended included.
    evict(cache);
    return 0;
}

// Takes the whole group of the matching primary; a selector that matches none is ignored. MAC
// selectors must equal the stored address and mask, as no masking is done here.
void covrad_cache_remove(struct covrad_cache *cache, const struct covraIndexEntry *selector)
{
    switch (selector->covraIndexType) {
    case COVRA_INDEX_NONE:
    case COVRA_INDEX_MAC:
    case COVRA_INDEX_SSID:
        if (struct covrad_index *index = find_index(cache, selector))
            remove_group(cache, index);
        break;
    case COVRA_INDEX_UUID:
        // Every index belongs to the group of one primary.
        while (!list_isempty(&cache->lru))
            remove_group(cache, of_lru(cache->lru._next));
        break;
    default:
        break;
    }
}

// Appends the records of all live indexes with exactly this key and returns their number. A hit
// has effects: it renews the place in the LRU list, counts the access and activates what a primary
// triggers, so this is no read-only query.
uint32_t covrad_cache_bindings_by_index(struct covrad_cache *cache,
                                        const struct covraIndexEntry *selector, struct array *out)
{
    uint32_t now = now_seconds();
    struct multitable_link *head = nullptr;
    struct covrad_index *lone = nullptr;
    switch (selector->covraIndexType) {
    case COVRA_INDEX_NONE:
        lone = cache->global;
        break;
    case COVRA_INDEX_MAC:
    case COVRA_INDEX_SSID:
        if (selector->covraIndexType == COVRA_INDEX_SSID && !ssid_valid(selector))
            return 0;
        head = multitable_find(selector_table(cache, selector->covraIndexType),
                               &selector->covraSSIDIndex);
        break;
    default:
        return 0;
    }
    if (!head && !lone)
        return 0;

    // Activations below may add indexes of this key to the group, ahead of
    // its head: they join after the last member visited here.
    struct list *first = head ? &head->_group : nullptr;
    struct list *last = head ? head->_group._prev : nullptr;
    struct list *node = first;
    uint32_t n = 0;
    for (;;) {
        struct covrad_index *index =
            lone ? lone : of_table(container_of(node, struct multitable_link, _group));
        // The last second still counts: with activation at 100 and a lifetime of 30 the index is
        // served at 130 but not at 131. Expired ones are only passed over; removing them is left
        // to covrad_cache_sweep.
        if (now - index->activate_time <= index->lifetime) {
            if (covrad_index_primary(index))
                for (struct list *r = index->trigger_ring._next; r != &index->trigger_ring;
                     r = r->_next)
                    activate_index(cache, of_ring(r));
            index->access_time = now;
            index->access_count++;
            list_remove(&index->lru);
            list_prepend(&cache->lru, &index->lru);
            // The trigger is not named in these records, unlike in those of covrad_cache_export.
            n += export_index(index, nullptr, out);
        }
        if (lone || node == last)
            break;
        node = node->_next;
    }
    return n;
}

// Widens a client's selector to the keys that may cover it and sums up the exact lookups.
uint32_t covrad_cache_lookup(struct covrad_cache *cache, const struct covraIndexEntry *selector,
                             struct array *out)
{
    struct covraIndexEntry key;
    uint32_t n = 0;
    switch (selector->covraIndexType) {
    case COVRA_INDEX_NONE:
        return covrad_cache_bindings_by_index(cache, selector, out);
    case COVRA_INDEX_MAC:
        memset(&key, 0, sizeof(key));
        key.covraIndexType = COVRA_INDEX_MAC;
        // Each mask in use is tried in turn. Address 02:11:22:33:44:55 under mask
        // ff:ff:ff:00:00:00 looks for 02:11:22:00:00:00, so an index whose stored address has bits
        // outside its mask is not found this way. The mask in the given selector is not used.
        for (size_t i = 0; i < cache->masks.count; i++) {
            auto entry = array_at<struct covrad_cache_mask>(&cache->masks, i);
            for (unsigned b = 0; b < 6; b++)
                key.vevirAREIndex.vevirAREAddress[b] =
                    selector->vevirAREIndex.vevirAREAddress[b] & entry->mask[b];
            memcpy(key.vevirAREIndex.vevirAREMask, entry->mask, 6);
            n += covrad_cache_bindings_by_index(cache, &key, out);
        }
        return n;
    case COVRA_INDEX_SSID:
        if (!ssid_valid(selector))
            return 0;
        // An index with a zero-length SSID applies to every SSID and is looked up first. The test
        // keeps a request that is itself of length zero from getting those records twice.
        if (selector->covraSSIDIndex.covraSSIDLength != 0) {
            memset(&key, 0, sizeof(key));
            key.covraIndexType = COVRA_INDEX_SSID;
            n += covrad_cache_bindings_by_index(cache, &key, out);
        }
        return n + covrad_cache_bindings_by_index(cache, selector, out);
    default:
        return 0;
    }
}

// Copies the template out, so the result stays valid when the cache changes. A service without a
// binding has no template; then -1 is returned and `out` is left alone.
int covrad_cache_get_template(struct covrad_cache *cache, const struct covraBinding *binding,
                              struct covrad_ess_template *out)
{
    struct covrad_cache_template *tpl = find_template(cache, binding->covraServiceId);
    if (!tpl)
        return -1;
    memcpy(out->service_id, tpl->service_id, sizeof(out->service_id));
    out->length = tpl->length;
    // Octets in `out` beyond the length keep their old content.
    if (tpl->length)
        memcpy(out->octets, tpl->octets, tpl->length);
    return 0;
}

// Expires indexes a little at a time: one index may be visited for each millisecond since the last
// call, so 250 ms allow up to 250 visits. The cursor remembers where to go on.
void covrad_cache_sweep(struct covrad_cache *cache)
{
    uint64_t now_ms = now_ms64();
    uint32_t now = now_seconds();
    // The clock may not run backwards, and a long quiet spell visits all.
    uint64_t elapsed = now_ms > cache->sweep_time ? now_ms - cache->sweep_time : 0;
    uint32_t budget = elapsed > UINT32_MAX ? UINT32_MAX : (uint32_t)elapsed;
    // Stored even if the clock went back, so that counting goes on from the new time.
    cache->sweep_time = now_ms;

    struct list *node = cache->sweep_cursor ? cache->sweep_cursor : cache->lru._next;
    cache->sweep_cursor = nullptr;
    // A pass stops at the end of the list and does not wrap; the next call begins at the front.
    for (; budget > 0 && node != &cache->lru; budget--) {
        // Group removals move the cursor past every index they take.
        cache->sweep_cursor = node->_next == &cache->lru ? nullptr : node->_next;
        struct covrad_index *index = of_lru(node);
        if (covrad_index_primary(index)) {
            // A primary's age runs from its last addition, not from its last use, so lookups do
            // not keep a group alive.
            if (now - index->create_time > index->lifetime)
                remove_group(cache, index);
        } else if (now - index->activate_time > index->lifetime) {
            // A triggered index only leaves its table. It stays in the ring, and the next hit on
            // its primary activates it again with a fresh time.
            deactivate_index(cache, index);
        }
        // Read back from the cursor, not from the node, which may just have been destroyed
        // together with its group.
        node = cache->sweep_cursor ? cache->sweep_cursor : &cache->lru;
    }
    cache->sweep_cursor = node == &cache->lru ? nullptr : node;
}

int covrad_cache_export(const struct covrad_cache *cache, struct array *out)
{
    size_t base = out->count;
    // Reserved once for all records, so `slot` stays valid through the writes below; their number
    // must therefore equal cache->records.
    if (array_reserve(out, base + cache->records) < 0)
        return -1;
    if (cache->records == 0)
        return 0;
    auto slot = array_at<struct covraBinding>(out, base);
    uint32_t n = 0;
    // Its ring needs no walk, because the global index cannot be a trigger.
    if (cache->global)
        n += write_records(slot, cache->global, nullptr);
    n += write_table(slot + n, cache->mac_table);
    n += write_table(slot + n, cache->ssid_table);
    ASSERT(n == cache->records);
    return (int)n;
}

void covrad_cache_retain_template(struct covrad_cache_template *tpl)
{
    // A count of zero would mean a template that is already being freed, so a reference can only
    // be added to an existing one.
    ASSERT(tpl->refcount > 0);
    tpl->refcount++;
}

// Accepts null. Dropping the last reference also takes the template out of the table and lowers
// the memory sum by the same charge that get_template added, so the pointer must not be used
// afterwards.
void covrad_cache_release_template(struct covrad_cache_template *tpl)
{
    ASSERT(!tpl || tpl->refcount > 0);
    if (!tpl || --tpl->refcount > 0)
        return;
    struct covrad_cache *cache = tpl->cache;
    cache->memory -= COVRAD_CACHE_TEMPLATE_CHARGE + tpl->length;
    hashtable_remove(cache->templates, &tpl->link);
    free_template(tpl);
}
