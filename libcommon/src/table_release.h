// The release callback of a table, in either of its forms: with the table's
// context when one is set, else with the element alone.
#pragma once

template <typename Table> void table_release(const Table *t, void *element)
{
    if (t->release_context) {
        if (t->release_ctx)
            t->release_ctx(t->release_context, element);
    } else if (t->release) {
        t->release(element);
    }
}
