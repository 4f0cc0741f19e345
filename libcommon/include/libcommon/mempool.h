// Fixed-size object pools: a free list in front of a chain of large blocks,
// carved one object at a time.  Blocks come from the heap, anonymous maps,
// huge pages or a shared memory file.  Every pool is listed in a process-wide
// registry; with the track option (or MEMPOOL_TRACK=n, n > 0, in the
// environment) each allocation's source file and line are recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

#include "libcommon/array.h"
#include "libcommon/common.h"
#include "libcommon/list.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MEMPOOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MEMPOOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define MEMPOOL_POISON(p, n) ((void)(p), (void)(n))
#define MEMPOOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

struct json;

enum mempool_option : uint32_t {
    MEMPOOL_OPT_MMAP = 1,      // blocks from mmap instead of the heap
    MEMPOOL_OPT_HUGEPAGES = 2, // blocks from huge pages, falling back to normal pages
    MEMPOOL_OPT_STATIC = 4,    // one block made at creation, never grown
    MEMPOOL_OPT_SHARED = 8,    // blocks mapped from a memfd (implies mmap)
    MEMPOOL_OPT_TRACK = 16,    // allocation sites recorded
};

// The public head of every pool, sent to the tools as is (host byte order),
// and the creation options (only memName, memOptions, memBlockSize are read).
struct mempool_info {
    char memName[32]; // NUL-terminated when shorter than 32 bytes
    uint32_t memOptions;
    uint32_t memObjectSize;
    uint32_t memBlockSize;
    uint32_t memPoolSize; // bytes of all blocks
    uint32_t memPageSize;
    uint32_t memHugeSize; // all ones when unknown
    uint32_t memBlockObjects;
    uint32_t memTotalObjects;
    uint32_t memUsedObjects;
    uint32_t memMmapPages;
    uint32_t memHugePages;
    uint32_t memMallocBytes;
};
static_assert(sizeof(struct mempool_info) == 80);
static_assert(offsetof(struct mempool_info, memOptions) == 32);
static_assert(offsetof(struct mempool_info, memObjectSize) == 36);
static_assert(offsetof(struct mempool_info, memBlockSize) == 40);
static_assert(offsetof(struct mempool_info, memPoolSize) == 44);
static_assert(offsetof(struct mempool_info, memPageSize) == 48);
static_assert(offsetof(struct mempool_info, memHugeSize) == 52);
static_assert(offsetof(struct mempool_info, memBlockObjects) == 56);
static_assert(offsetof(struct mempool_info, memTotalObjects) == 60);
static_assert(offsetof(struct mempool_info, memUsedObjects) == 64);
static_assert(offsetof(struct mempool_info, memMmapPages) == 68);
static_assert(offsetof(struct mempool_info, memHugePages) == 72);
static_assert(offsetof(struct mempool_info, memMallocBytes) == 76);

// One allocation site, sent to the tools as is (host byte order).
struct mempool_site {
    char memAllocFile[32]; // the last 31 characters of longer paths
    uint32_t memAllocLine;
    uint32_t memAllocCount;
    uint32_t memReleaseCount;
};
static_assert(sizeof(struct mempool_site) == 44);
static_assert(offsetof(struct mempool_site, memAllocLine) == 32);
static_assert(offsetof(struct mempool_site, memAllocCount) == 36);
static_assert(offsetof(struct mempool_site, memReleaseCount) == 40);

struct mempool {
    struct mempool_info info; // first: a pool pointer is also its public record
    struct mempool *_linked;  // released with this pool (a packet pool's buffers)
    void *_free;              // released objects; the first word links to the next
    void *_block;             // current block; its first word links the previous one
    size_t _carve;            // objects already taken from the current block
    struct list _registry;
    struct array _sites;   // struct mempool_site, by file then line
    struct array _objects; // object records, by address
    size_t _untracked;     // objects handed out while a table could not grow
    int _refcount;
    int _memfd; // -1 when not shared
    size_t headroom;
    size_t tailroom; // packet pools only
};

extern const struct mempool_info mempool_defaults;

// Returns the pool (one reference, its creator's) or null with errno.  A null
// `options` means mempool_defaults; `type` (may be null) names the objects
// when the options carry no name.
struct mempool *mempool_create(size_t size, const struct mempool_info *options, const char *type,
                               const char *file = __builtin_FILE(),
                               unsigned line = __builtin_LINE());
#define mempool_create_type(type, options) mempool_create(sizeof(type), (options), #type)

// Drops a reference; the last one destroys the pool.  Null is ignored.
void mempool_put(struct mempool *pool);
void mempool_destroy(struct mempool *pool);
// Forgets every object: non-static pools return all blocks.
void mempool_reset(struct mempool *pool);

static inline struct mempool *mempool_linked(const struct mempool *pool)
{
    return pool->_linked;
}

static inline bool mempool_used(const struct mempool *pool)
{
    return pool->info.memUsedObjects != 0;
}

struct mempool *mempool_first();
struct mempool *mempool_next(const struct mempool *pool);

// Slow paths: tracking, carving and new blocks.
void *mempool_alloc__(struct mempool *pool, const char *file, unsigned line);
void mempool_release__(struct mempool *pool, void *object, const char *file, unsigned line);

// Returns an object, or null with errno ENOMEM.
static inline void *mempool_alloc_meta(struct mempool *pool, const char *file, unsigned line)
{
    void *object = pool->_free;
    if (likely(object && !(pool->info.memOptions & MEMPOOL_OPT_TRACK))) {
        MEMPOOL_UNPOISON(object, pool->info.memObjectSize);
        memcpy(&pool->_free, object, sizeof(void *));
        pool->info.memUsedObjects++;
        return object;
    }
    return mempool_alloc__(pool, file, line);
}

static inline void *mempool_zalloc_meta(struct mempool *pool, const char *file, unsigned line)
{
    void *object = mempool_alloc_meta(pool, file, line);
    if (object)
        memset(object, 0, pool->info.memObjectSize);
    return object;
}

// Gives an object back to its pool; null is ignored.
static inline void mempool_release_meta(struct mempool *pool, void *object, const char *file,
                                        unsigned line)
{
    if (!object)
        return;
    if (likely(!(pool->info.memOptions & MEMPOOL_OPT_TRACK))) {
        ASSERT(pool->info.memUsedObjects > 0);
        memcpy(object, &pool->_free, sizeof(void *));
        MEMPOOL_POISON(object, pool->info.memObjectSize);
        pool->_free = object;
        pool->info.memUsedObjects--;
        return;
    }
    mempool_release__(pool, object, file, line);
}

static inline void *mempool_alloc(struct mempool *pool, const char *file = __builtin_FILE(),
                                  unsigned line = __builtin_LINE())
{
    return mempool_alloc_meta(pool, file, line);
}

static inline void *mempool_zalloc(struct mempool *pool, const char *file = __builtin_FILE(),
                                   unsigned line = __builtin_LINE())
{
    return mempool_zalloc_meta(pool, file, line);
}

static inline void mempool_release(struct mempool *pool, void *object,
                                   const char *file = __builtin_FILE(),
                                   unsigned line = __builtin_LINE())
{
    mempool_release_meta(pool, object, file, line);
}

// Returns the number of the pool's sites; copies the first min(n, that) of them.
size_t mempool_get_sites(const struct mempool *pool, struct mempool_site *buf, size_t n);

// One table row of `info`, or the header when `info` is null; returns `buf`.
char *mempool_format_info(char *buf, const struct mempool_info *info, size_t size);
static inline char *mempool_format_info(const struct mempool_info *info, char *buf, size_t size)
{
    return mempool_format_info(buf, info, size);
}
// Labelled lines on standard output.
void mempool_print_info(const struct mempool_info *info);
// One row of the site table, or its header when `info` or `site` is null.
char *mempool_format_site(const struct mempool_info *info, const struct mempool_site *site,
                          char *buf, size_t size);
// Append one object to the writer's current container.
void mempool_json_info(struct json *json, const struct mempool_info *info);
void mempool_json_site(struct json *json, const struct mempool_site *site);
