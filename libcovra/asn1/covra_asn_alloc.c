/*
 * Sends each allocation to asn_alloc_hook or to the C library, decided anew at every call, and
 * checks the SIZE limits of SEQUENCE OF types ahead of the runtime's general check. A block must
 * therefore be resized and freed under the same hook that allocated it.
 */
#include "covra_asn_alloc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

asn_alloc_fn asn_alloc_hook;

void *covra_asn_malloc(size_t size)
{
    /* Size 0 becomes 1, since the hook takes 0 as a request to free. */
    if (asn_alloc_hook)
        return asn_alloc_hook(NULL, size ? size : 1);
    return malloc(size);
}

void *covra_asn_calloc(size_t n, size_t size)
{
    if (!asn_alloc_hook)
        return calloc(n, size);
    /* The hook takes a single size, so a product that wraps would yield too small a block. */
    if (size && n > (size_t)-1 / size) {
        errno = ENOMEM;
        return NULL;
    }
    size_t total = n * size;
    void *block = asn_alloc_hook(NULL, total ? total : 1);
    if (block)
        memset(block, 0, total);
    return block;
}

void *covra_asn_realloc(void *block, size_t size)
{
    if (asn_alloc_hook)
        return asn_alloc_hook(block, size);
    return realloc(block, size);
}

void covra_asn_free(void *block)
{
    if (!block)
        return;
    if (asn_alloc_hook)
        asn_alloc_hook(block, 0);
    else
        free(block);
}

#include "asn_internal.h"
#include "asn_SEQUENCE_OF.h"
#include "constr_SEQUENCE_OF.h"

/* The constraint check of a SEQUENCE OF type with a SIZE constraint. */
int covra_sequence_of_size_constraint(asn_TYPE_descriptor_t *td, const void *sptr,
                                      asn_app_constraint_failed_f *ctfailcb, void *app_key)
{
    const asn_per_constraints_t *pc = td->per_constraints;
    if (sptr && pc && (pc->size.flags & APC_CONSTRAINED)) {
        const asn_anonymous_sequence_ *list = _A_CSEQUENCE_FROM_VOID(sptr);
        if (list->count < pc->size.lower_bound || list->count > pc->size.upper_bound) {
            ASN__CTFAIL(app_key, td, sptr, "%s: constraint failed (%s:%d)", td->name, __FILE__,
                        __LINE__);
            return -1;
        }
    }
    return SEQUENCE_OF_constraint(td, sptr, ctfailcb, app_key);
}
