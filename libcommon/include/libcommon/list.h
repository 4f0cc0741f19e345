// Intrusive circular doubly linked list.  The same record is the head and the
// node embedded in an element; an empty head points to itself.
#pragma once

#include "libcommon/common.h"

struct list {
    struct list *_next;
    struct list *_prev;
};

static inline void list_init(struct list *list)
{
    list->_next = list;
    list->_prev = list;
}

// True when either pointer is null: a node that was never initialised.
static inline bool list_isnull(const struct list *node)
{
    return node->_next == nullptr || node->_prev == nullptr;
}

static inline bool list_isempty(const struct list *list)
{
    ASSERT(!((list->_next == list) ^ (list->_prev == list)));
    return list->_next == list;
}

// Inserts `node` right after `pos`.
static inline void list_insert_after(struct list *pos, struct list *node)
{
    node->_prev = pos;
    node->_next = pos->_next;
    pos->_next->_prev = node;
    pos->_next = node;
}

// Inserts `node` right before `pos`; with `pos` a head this appends.
static inline void list_insert_before(struct list *pos, struct list *node)
{
    node->_next = pos;
    node->_prev = pos->_prev;
    pos->_prev->_next = node;
    pos->_prev = node;
}

static inline void list_append(struct list *head, struct list *node)
{
    list_insert_before(head, node);
}

static inline void list_prepend(struct list *head, struct list *node)
{
    list_insert_after(head, node);
}

// Joins the node's neighbours; the node's own pointers are left as they were.
static inline void list_unlink(struct list *node)
{
    node->_prev->_next = node->_next;
    node->_next->_prev = node->_prev;
}

// Unlinks the node and makes it an empty list, so unlinking again is harmless.
static inline void list_remove(struct list *node)
{
    list_unlink(node);
    list_init(node);
}

// The first node, unlinked, or null when the list is empty.
static inline struct list *list_pop_head(struct list *list)
{
    if (list_isempty(list))
        return nullptr;
    struct list *elem = list->_next;
    list_unlink(elem);
    ASSERT(list->_next != elem);
    ASSERT(list->_prev != elem);
    return elem;
}

// Moves every node of `from` onto the empty head `to`; `from` becomes empty.
static inline void list_detach(struct list *from, struct list *to)
{
    if (list_isempty(from)) {
        list_init(to);
        return;
    }
    to->_next = from->_next;
    to->_prev = from->_prev;
    to->_next->_prev = to;
    to->_prev->_next = to;
    list_init(from);
}

// Sorts in place (bottom-up merge sort, not stable).  `compare` gets the two
// elements (node address + offset, so usually minus the node's position in
// the element) and is negative when the first goes first.
void list_sort(struct list *head, int (*compare)(const void *, const void *), ptrdiff_t offset);

// Sorts a list of `type` linked through `member`.
#define list_sort_entries(head, compare, type, member)                                             \
    list_sort((head), (compare), -(ptrdiff_t)offsetof(type, member))

#define list_entry(node, type, member) container_of(node, type, member)

#define list_for_each(pos, head) for (struct list *pos = (head)->_next; pos != (head); pos = pos->_next)

// Safe against unlinking `pos` inside the body.
#define list_for_each_safe(pos, head)                                                              \
    for (struct list *pos = (head)->_next, *pos##_nx = pos->_next; pos != (head);                  \
         pos = pos##_nx, pos##_nx = pos->_next)
