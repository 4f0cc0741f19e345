/*
 * Adds a member count to each key's group in a multitable. The count is valid only in the group's
 * head link, so each operation that changes the head must carry it over. While the table is being
 * cleared, insert, append and sort change nothing.
 */
#include "libcommon/cmultitable.h"

namespace
{

uint32_t count_of_key(struct multitable *table, struct cmultitable_link *link)
{
    struct cmultitable_link *head = cmultitable_of(multitable_head(table, &link->_link));
    return head ? head->_count : 0;
}

} // namespace

uint32_t cmultitable_insert(struct multitable *table, struct cmultitable_link *link)
{
    if (cmultitable_clearing(table))
        return count_of_key(table, link);
    struct cmultitable_link *prev = cmultitable_of(multitable_insert(table, &link->_link));
    // The new link becomes the head, so it takes over the old head's count plus one.
    link->_count = prev ? prev->_count + 1 : 1;
    return link->_count;
}

uint32_t cmultitable_append(struct multitable *table, struct cmultitable_link *link)
{
    if (cmultitable_clearing(table))
        return count_of_key(table, link);
    // The link may itself become the head of a new group, and then the increment below must start
    // from 0.
    link->_count = 0;
    struct cmultitable_link *head = cmultitable_of(multitable_append(table, &link->_link));
    return ++head->_count;
}

uint32_t cmultitable_remove(struct multitable *table, struct cmultitable_link *link)
{
    // Read before removal, which may unlink the head holding the count. Removing the head of three
    // members hands 3 - 1 = 2 to the next head.
    bool was_head = multitable_is_head(&link->_link);
    uint32_t count = link->_count;
    if (!multitable_remove(table, &link->_link))
        return 0;
    struct cmultitable_link *head = cmultitable_of(multitable_head(table, &link->_link));
    if (!head) {
        ASSERT(head || link->_count == 1 || cmultitable_clearing(table));
        return 0;
    }
    head->_count = (was_head ? count : head->_count) - 1;
    return head->_count;
}

struct cmultitable_link *cmultitable_sort(struct multitable *table, struct cmultitable_link *link,
                                          int (*compare)(const void *, const void *))
{
    if (list_isempty(&link->_link._group) || cmultitable_clearing(table))
        return link;
    // Sorting may be asked from any member; the size lives in the old head.
    uint32_t count = cmultitable_of(multitable_group_head(&link->_link))->_count;
    struct cmultitable_link *head = cmultitable_of(multitable_sort(table, &link->_link, compare));
    head->_count = count;
    return head;
}
