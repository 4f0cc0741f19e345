// Counted multitable: a multitable whose group heads keep the group's size.
// Uses struct multitable and the multitable functions for everything else.
#pragma once

#include "libcommon/multitable.h"

struct cmultitable_link {
    struct multitable_link _link;
    uint32_t _count; // the group's size, valid in the head only
};

static inline void cmultitable_link_init(struct cmultitable_link *link)
{
    multitable_link_init(&link->_link);
    link->_count = 0;
}

static inline bool cmultitable_clearing(const struct multitable *mt)
{
    return multitable_clearing(mt);
}

static inline struct cmultitable_link *cmultitable_of(struct multitable_link *link)
{
    return link ? container_of(link, struct cmultitable_link, _link) : nullptr;
}

// Each returns the group's size after the operation; while clearing nothing
// changes and the result is the size of the group of the element's key.
uint32_t cmultitable_insert(struct multitable *mt, struct cmultitable_link *link);
uint32_t cmultitable_append(struct multitable *mt, struct cmultitable_link *link);
// The remaining size of the group, 0 when it is gone or nothing was removed.
uint32_t cmultitable_remove(struct multitable *mt, struct cmultitable_link *link);
// Sorts the group of `link`; the new head keeps the group's size.
struct cmultitable_link *cmultitable_sort(struct multitable *mt, struct cmultitable_link *link,
                                          int (*compare)(const void *, const void *));
