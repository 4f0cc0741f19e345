/* The allocation hook of the asn1c runtime.  Forced into every file of the
 * runtime and of the generated code, so that each of their allocations goes
 * through asn_alloc_hook while one is installed (the protocol library installs
 * its arenas only for the length of an encode or a decode) and through the C
 * library otherwise. */
#ifndef COVRA_ASN_ALLOC_H
#define COVRA_ASN_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Realloc semantics: (NULL, n) allocates, (block, n) resizes, (block, 0)
 * frees and returns NULL. */
typedef void *(*asn_alloc_fn)(void *block, size_t size);
extern asn_alloc_fn asn_alloc_hook;

void *covra_asn_malloc(size_t size);
/* Zeroed; NULL with ENOMEM when n * size overflows. */
void *covra_asn_calloc(size_t n, size_t size);
void *covra_asn_realloc(void *block, size_t size);
void covra_asn_free(void *block);

#ifdef __cplusplus
}
#endif

#ifndef __cplusplus
#define CALLOC(nmemb, size) covra_asn_calloc((nmemb), (size))
#define MALLOC(size) covra_asn_malloc((size))
#define REALLOC(oldptr, size) covra_asn_realloc((oldptr), (size))
#define FREEMEM(ptr) covra_asn_free((ptr))
#endif

#endif
