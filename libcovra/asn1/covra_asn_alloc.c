#include "covra_asn_alloc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

asn_alloc_fn asn_alloc_hook;

void *covra_asn_malloc(size_t size)
{
    if (asn_alloc_hook)
        return asn_alloc_hook(NULL, size ? size : 1);
    return malloc(size);
}

void *covra_asn_calloc(size_t n, size_t size)
{
    if (!asn_alloc_hook)
        return calloc(n, size);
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
