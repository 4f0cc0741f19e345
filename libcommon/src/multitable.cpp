/*
 * Keeps a hash table that can hold many elements per key. The embedded hashtable stores one head
 * per key, and the rest of the group hangs off that head in a circular list through _group. A used
 * _hlink marks the head, so an operation that changes the head must swap it in the table and keep
 * the ring whole. Lookups go through the table, while walking and sorting follow the ring. The
 * count covers elements, not groups.
 */
#include "libcommon/multitable.h"

#include <cstdlib>
#include <cstring>

#include "table_release.h"

namespace
{

inline struct multitable_link *of_hlink(struct hashlink *l)
{
    // A failed lookup passes through as null, so callers can wrap table results directly.
    return l ? container_of(l, struct multitable_link, _hlink) : nullptr;
}

inline struct multitable_link *of_node(struct list *n)
{
    return container_of(n, struct multitable_link, _group);
}

void user_release(struct multitable *mt, struct multitable_link *link)
{
    table_release(mt, multitable_element(mt, link));
}

// Release callback of the embedded table: the head arrives unlinked; its
// ring is taken apart and every element, head first, goes to the user.
void group_release(void *context, void *element)
{
    auto mt = static_cast<struct multitable *>(context);
    auto head =
        reinterpret_cast<struct multitable_link *>(static_cast<char *>(element) + mt->linkoffset);
    // The local ring is a temporary list head placed just before the group's head, so popping
    // yields the old head first and stops when the members run out.
    struct list ring;
    list_insert_before(&head->_group, &ring);
    while (struct list *n = list_pop_head(&ring)) {
        // Both links are reset and the count lowered before the callback, since the user may free
        // the element there.
        list_init(n);
        struct multitable_link *link = of_node(n);
        hashlink_init(&link->_hlink);
        mt->count--;
        user_release(mt, link);
    }
}

// list_sort hands over the group nodes; the user's compare wants elements.
struct sort_context {
    int (*compare)(const void *, const void *);
    ptrdiff_t node_offset; // of the group node in the element
};
// The comparison callback takes no context argument, so the settings of the running sort travel in
// this per-thread variable.
thread_local sort_context sort_ctx;

int compare_nodes(const void *a, const void *b)
{
    return sort_ctx.compare(static_cast<const char *>(a) - sort_ctx.node_offset,
                            static_cast<const char *>(b) - sort_ctx.node_offset);
}

} // namespace

struct multitable *multitable_create(int keylen, int keyoffset, int linkoffset, bool inline_string,
                                     bool string_key, const struct hashtable_options *options)
{
    const struct hashtable_options &o =
        options ? *options : (string_key ? hashtable_string_options : hashtable_fixed_options);
    int len = o.keylen ? o.keylen : keylen;
    // With an extract option, room for two keys follows the struct: a length of 16 adds 32 bytes,
    // handed to the table as mt + 1.
    size_t scratch = o.extract && len > 0 ? 2 * size_t(len) : 0;
    auto mt = static_cast<struct multitable *>(calloc(1, sizeof(struct multitable) + scratch));
    if (!mt)
        return nullptr;
    mt->linkoffset = linkoffset;
    mt->release_context = o.release_context;
    memcpy(&mt->release, &o.release, sizeof(mt->release));

    struct hashtable_options inner = o;
    // The table must release into group_release with mt as context; the user's own callback and
    // context were saved in mt above.
    inner.release_context = mt;
    inner.release_ctx = group_release;
    // The same linkoffset locates the table's hashlink and the whole multitable_link, so _hlink
    // has to stay at the start of that struct.
    if (__hashtable_init(&mt->table, keylen, 0, keyoffset, linkoffset, inline_string, string_key,
                         scratch ? mt + 1 : nullptr, &inner) < 0) {
        free(mt);
        return nullptr;
    }
    return mt;
}

void multitable_clear(struct multitable *mt)
{
    hashtable_clear(&mt->table);
    mt->count = 0;
}

void multitable_delete(struct multitable *mt)
{
    if (!mt)
        return;
    multitable_clear(mt);
    hashtable_purge(&mt->table);
    free(mt);
}

// Makes link the head of its group and returns the head it displaced. Null means either a new
// group or a table being cleared, in which case link was not added.
struct multitable_link *multitable_insert(struct multitable *mt, struct multitable_link *link)
{
    if (multitable_clearing(mt))
        return nullptr;
    struct multitable_link *other = of_hlink(hashtable_insert(&mt->table, &link->_hlink));
    list_init(&link->_group);
    mt->count++;
    if (!other)
        return nullptr;
    ASSERT(!hashlink_used(&other->_hlink));
    // The ring reads: new head, old head, old members.
    list_insert_before(&other->_group, &link->_group);
    return other;
}

// Adds link at the tail of its group and returns the head, which is link itself for a new key. In
// a circular list, the place before the head is the tail.
struct multitable_link *multitable_append(struct multitable *mt, struct multitable_link *link)
{
    if (multitable_clearing(mt))
        return nullptr;
    struct multitable_link *head = multitable_head(mt, link);
    if (head) {
        hashlink_init(&link->_hlink);
        list_insert_before(&head->_group, &link->_group);
    } else {
        list_init(&link->_group);
        hashtable_insert(&mt->table, &link->_hlink);
        head = link;
    }
    mt->count++;
    return head;
}

struct multitable_link *multitable_head(struct multitable *mt, const struct multitable_link *link)
{
    return multitable_find(mt, __hashtable_key(&mt->table, &link->_hlink, 0));
}

struct multitable_link *multitable_find(struct multitable *mt, const void *key)
{
    return of_hlink(hashtable_find(&mt->table, key));
}

// Needs neither table nor key, but the walk grows with the group. A lone element is returned even
// if it is no head.
struct multitable_link *multitable_group_head(struct multitable_link *link)
{
    struct multitable_link *head = link;
    while (!multitable_is_head(head)) {
        head = of_node(head->_group._next);
        if (head == link)
            break; // alone, or a ring that lost its head
    }
    return head;
}

int multitable_remove(struct multitable *mt, struct multitable_link *link)
{
    // A plain member leaves the ring without a table lookup, so link must belong to mt or the
    // count goes wrong.
    if (!multitable_is_head(link)) {
        if (list_isempty(&link->_group))
            return 0;
        list_remove(&link->_group);
    } else if (list_isempty(&link->_group)) {
        if (!hashtable_remove(&mt->table, &link->_hlink))
            return 0;
    } else {
        struct multitable_link *next = of_node(link->_group._next);
        // The next member takes over the table entry before link leaves the ring. If the table
        // does not hold link, its _hlink stays used, and ring and count are left alone.
        hashtable_replace(&mt->table, &link->_hlink, &next->_hlink);
        if (multitable_is_head(link))
            return 0; // not in this table
        list_remove(&link->_group);
    }
    mt->count--;
    return 1;
}

uint32_t multitable_remove_group(struct multitable *mt, struct multitable_link *link)
{
    if (multitable_clearing(mt))
        return 0;
    struct multitable_link *head = link;
    if (!multitable_is_head(link)) {
        // A lone unlinked element belongs to no group, whatever its key.
        if (list_isempty(&link->_group))
            return 0;
        head = multitable_head(mt, link);
        if (!head)
            return 0;
    }
    if (!hashtable_remove(&mt->table, &head->_hlink))
        return 0;
    struct list ring;
    list_insert_before(&head->_group, &ring);
    uint32_t n = 0;
    while (struct list *node = list_pop_head(&ring)) {
        list_init(node);
        n++;
    }
    mt->count -= n;
    return n;
}

struct multitable_link *multitable_next(struct multitable *mt, const struct multitable_link *link)
{
    // A lone head is its own neighbour, so it also falls through to the next group.
    struct multitable_link *next = of_node(link->_group._next);
    if (!multitable_is_head(next))
        return next;
    // Back at the head: on to the next group.
    return of_hlink(hashtable_next(&mt->table, &next->_hlink));
}

struct multitable_link *multitable_sort(struct multitable *mt, struct multitable_link *link,
                                        int (*compare)(const void *, const void *))
{
    if (list_isempty(&link->_group) || multitable_clearing(mt))
        return link;
    struct multitable_link *head = multitable_group_head(link);
    ASSERT(multitable_is_head(head));

    struct list tmp;
    list_insert_before(&head->_group, &tmp);
    // Saving the outer context lets a compare function start another sort on the same thread.
    sort_context saved = sort_ctx;
    // With linkoffset 24 and _group 16 bytes into the link, a node lies 40 bytes into its element.
    sort_ctx = {compare, ptrdiff_t(mt->linkoffset) + ptrdiff_t(offsetof(multitable_link, _group))};
    list_sort(&tmp, compare_nodes, 0);
    sort_ctx = saved;

    struct multitable_link *first = of_node(tmp._next);
    if (first != head)
        hashtable_replace(&mt->table, &head->_hlink, &first->_hlink);
    // Removing the temporary list head closes the ring over the sorted elements.
    list_unlink(&tmp);
    return first;
}
