// Fixed-size object pools, the pool registry, allocation tracking and the
// printers of the pool record.
#include "libcommon/mempool.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "libcommon/bsearch.h"
#include "libcommon/json_int.h"
#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"

// Hands out objects of one size from blocks that are mapped or malloc'ed and counted in the pool's
// info record. mempool_alloc__ takes from the free list first, then from the uncarved part of the
// newest block, then adds a block. mempool_release__ puts objects back on the free list; blocks
// are freed in bulk by mempool_reset or mempool_destroy. With the track option two sorted tables
// record allocation sites and live objects. Finished pools hang on one global list, and the last
// functions format pool and site records as text or JSON.
const struct mempool_info mempool_defaults = {
    .memName = {},
    .memOptions = MEMPOOL_OPT_MMAP,
    .memObjectSize = 0,
    .memBlockSize = 16384,
    .memPoolSize = 0,
    .memPageSize = 0,
    .memHugeSize = 0,
    .memBlockObjects = 0,
    .memTotalObjects = 0,
    .memUsedObjects = 0,
    .memMmapPages = 0,
    .memHugePages = 0,
    .memMallocBytes = 0,
};

namespace
{

// A block of a growing pool starts with a pointer to the block added before it; mempool_reset
// follows that chain. 8 bytes also keep the objects behind it 8-byte aligned.
constexpr size_t BLOCK_HEADER = 8;
constexpr size_t SITE_FILE = sizeof(((struct mempool_site *)nullptr)->memAllocFile);

// One live object of a tracked pool, found by its address. File and line name its site by value,
// since inserting a site shifts the table and would spoil a stored pointer.
struct object_record {
    void *object;
    char file[SITE_FILE];
    uint32_t line;
};

struct list registry = {&registry, &registry};

bool is_static(const struct mempool *pool)
{
    return pool->info.memOptions & MEMPOOL_OPT_STATIC;
}

// A static pool has a single block and no chain, so its objects start at offset 0.
size_t header_size(const struct mempool *pool)
{
    return is_static(pool) ? 0 : BLOCK_HEADER;
}

bool track_from_env()
{
    const char *s = getenv("MEMPOOL_TRACK");
    return s && strtol(s, nullptr, 10) > 0;
}

// The key of a site: the last 31 characters of the file name.
const char *site_file(const char *file)
{
    size_t len = strlen(file);
    return len > SITE_FILE - 1 ? file + len - (SITE_FILE - 1) : file;
}

// ---- tracking tables ----

int site_compare(const void *a, const void *b)
{
    auto *x = static_cast<const struct mempool_site *>(a);
    auto *y = static_cast<const struct mempool_site *>(b);
    int c = strncmp(x->memAllocFile, y->memAllocFile, SITE_FILE);
    if (c)
        return c;
    return x->memAllocLine < y->memAllocLine ? -1 : x->memAllocLine > y->memAllocLine ? 1 : 0;
}

int object_compare(const void *a, const void *b)
{
    auto x = reinterpret_cast<uintptr_t>(static_cast<const object_record *>(a)->object);
    auto y = reinterpret_cast<uintptr_t>(static_cast<const object_record *>(b)->object);
    return x < y ? -1 : x > y ? 1 : 0;
}

struct mempool_site *find_site(struct array *sites, const struct mempool_site *key)
{
    if (!sites->count)
        return nullptr;
    return static_cast<struct mempool_site *>(
        bsearch(key, sites->_buffer, sites->count, sites->elsize, site_compare));
}

// Room for one more element; false when the table cannot grow.
bool table_room(struct array *t)
{
    // `capacity` counts bytes while `count` counts elements: 256 bytes of 32-byte elements hold 8,
    // so the ninth needs array_grow.
    return t->capacity / t->elsize > t->count || array_grow(t, t->count + 1) == 0;
}

// Counts an allocation for its site and records the object. If either table cannot grow, the
// object is still handed out and `_untracked` goes up instead, which track_release later uses to
// excuse one unknown object.
void track_alloc(struct mempool *pool, void *object, const char *file, unsigned line)
{
    struct mempool_site key = {};
    strncpy(key.memAllocFile, site_file(file), SITE_FILE - 1);
    key.memAllocLine = line;
    struct array *sites = &pool->_sites;
    struct mempool_site *site = find_site(sites, &key);
    if (!site) {
        if (!table_room(sites)) {
            pool->_untracked++;
            return;
        }
        site = static_cast<struct mempool_site *>(
            binsert(&key, sites->_buffer, sites->count, sites->elsize, site_compare));
        sites->count++;
    }
    struct array *objects = &pool->_objects;
    if (!table_room(objects)) {
        pool->_untracked++;
        return;
    }
    object_record rec = {object, {}, line};
    memcpy(rec.file, key.memAllocFile, SITE_FILE);
    // The insertion itself happens inside ASSERT, so the macro has to evaluate its argument in
    // every build. `site` stays valid, as growing this table does not touch the site table.
    ASSERT(binsert(&rec, objects->_buffer, objects->count, objects->elsize, object_compare));
    objects->count++;
    site->memAllocCount++;
}

// Removes the object's record and counts the release at the site that allocated it; `file` and
// `line` name the releasing place and serve just the log message.
void track_release(struct mempool *pool, void *object, const char *file, unsigned line)
{
    struct array *objects = &pool->_objects;
    object_record key = {object, {}, 0};
    auto *rec = objects->count
                    ? static_cast<object_record *>(bsearch(&key, objects->_buffer, objects->count,
                                                           objects->elsize, object_compare))
                    : nullptr;
    if (!rec) {
        // An object handed out while the tables could not grow has no record.
        if (pool->_untracked > 0) {
            pool->_untracked--;
            return;
        }
        LOG(LOG_MOD_COMMON, LOG_ERROR, "Foreign object %p[+%zu] released to mempool at %s:%zu",
            object, (size_t)pool->info.memObjectSize, file, (size_t)line);
        ASSERT(rec);
    }
    struct mempool_site skey = {};
    memcpy(skey.memAllocFile, rec->file, SITE_FILE);
    skey.memAllocLine = rec->line;
    struct mempool_site *info = find_site(&pool->_sites, &skey);
    ASSERT(info);
    ASSERT(info->memAllocCount > info->memReleaseCount);
    info->memReleaseCount++;
    bremove(rec - static_cast<object_record *>(objects->_buffer), objects->_buffer, objects->count,
            objects->elsize);
    objects->count--;
}

// ---- blocks ----

// Maps one block; huge pages first when asked, then normal pages.
void *map_block(struct mempool *pool, off_t offset)
{
    struct mempool_info *info = &pool->info;
    size_t size = info->memBlockSize;
    int flags = pool->_memfd >= 0 ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS;
    void *p = MAP_FAILED;
    if (info->memOptions & MEMPOOL_OPT_HUGEPAGES) {
        p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags | MAP_HUGETLB, pool->_memfd, offset);
        if (p != MAP_FAILED) {
            info->memHugePages += size / info->memHugeSize;
            return p;
        }
    }
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, pool->_memfd, offset);
    if (p == MAP_FAILED)
        return nullptr;
    info->memMmapPages += size / info->memPageSize;
    return p;
}

// Obtains one block and accounts for it; null with errno on failure.
void *new_block(struct mempool *pool)
{
    struct mempool_info *info = &pool->info;
    size_t size = info->memBlockSize;
    // memPoolSize has 32 bits, so the sum is taken in 64 and a pool that would reach 4 GiB is
    // refused before more memory is obtained.
    if ((uint64_t)info->memPoolSize + size > UINT32_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block;
    if (info->memOptions & MEMPOOL_OPT_MMAP) {
        off_t offset = 0;
        if (pool->_memfd >= 0) {
            // Blocks lie back to back in the file, and memPoolSize is the end of the last one. It
            // moves after a successful mapping, so a failed attempt is repeated at the same
            // offset.
            offset = info->memPoolSize;
            if (ftruncate(pool->_memfd, offset + size) < 0)
                return nullptr;
        }
        block = map_block(pool, offset);
        if (!block)
            return nullptr;
    } else {
        block = malloc(size);
        if (!block)
            return nullptr;
        info->memMallocBytes += size;
    }
    info->memPoolSize += size;
    info->memTotalObjects += info->memBlockObjects;
    // Uncarved objects stay poisoned until handed out.
    MEMPOOL_POISON((char *)block + header_size(pool), size - header_size(pool));
    return block;
}

void free_block(struct mempool *pool, void *block)
{
    size_t size = pool->info.memBlockSize;
    // The poison has to go before the memory is given back, since other code may get the same
    // addresses.
    MEMPOOL_UNPOISON(block, size);
    if (pool->info.memOptions & MEMPOOL_OPT_MMAP)
        munmap(block, size);
    else
        free(block);
}

void *block_object(const struct mempool *pool, void *block, size_t index)
{
    // With 24-byte objects, index 2 lies at 8 + 48 = 56 in a chained block and at 48 in a static
    // one.
    return (char *)block + header_size(pool) + index * pool->info.memObjectSize;
}

// Names the pool after the creating file and the type (or line).
void make_name(struct mempool_info *info, const char *type, const char *file, unsigned line)
{
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    char name[64];
    if (type) {
        std::string_view t(type);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.remove_prefix(1);
        if (t.starts_with("struct "))
            t.remove_prefix(7);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.remove_prefix(1);
        snprintf(name, sizeof(name), "%s:%.*s", base, (int)t.size(), t.data());
    } else {
        snprintf(name, sizeof(name), "%s:%zu", base, (size_t)line);
    }
    memset(info->memName, 0, sizeof(info->memName));
    memcpy(info->memName, name, std::min(strlen(name), sizeof(info->memName) - 1));
}

// Opens the memory file of a shared pool; huge pages are tried first.
int open_memfd(struct mempool *pool)
{
    // One byte longer than the field, because a name given in the options is copied whole and may
    // fill it without a closing zero.
    char name[sizeof(pool->info.memName) + 1] = {};
    memcpy(name, pool->info.memName, sizeof(pool->info.memName));
    if (pool->info.memOptions & MEMPOOL_OPT_HUGEPAGES) {
        int fd = memfd_create(name, MFD_CLOEXEC | MFD_HUGETLB);
        if (fd >= 0)
            return fd;
    }
    return memfd_create(name, MFD_CLOEXEC);
}

// Computes block size and objects per block from the requested block size.
int size_blocks(struct mempool *pool, uint64_t requested)
{
    struct mempool_info *info = &pool->info;
    uint64_t unit =
        (info->memOptions & MEMPOOL_OPT_HUGEPAGES) ? info->memHugeSize : info->memPageSize;
    // Object count first, then rounding up to whole pages, then a recount to use the slack. Asking
    // for 16384 with 8-byte objects and 4096-byte pages gives 2048 objects, 16392 bytes with the
    // header, a block of 20480 and so 2559 objects. An object larger than the request still gets a
    // block that holds it.
    uint64_t objects = std::max<uint64_t>(1, requested / info->memObjectSize);
    uint64_t block = objects * info->memObjectSize + header_size(pool);
    block = (block + unit - 1) / unit * unit;
    if (block > UINT32_MAX - unit) {
        errno = EINVAL;
        return -1;
    }
    info->memBlockSize = (uint32_t)block;
    info->memBlockObjects = (uint32_t)((block - header_size(pool)) / info->memObjectSize);
    return 0;
}

} // namespace

// Creates a pool for objects of `size` bytes and enters it in the registry with a reference count
// of 1. `options` may be null for the defaults; just its name, options and block size are used,
// the rest is computed. `type` may be null, but `file` is needed when no name is given.
struct mempool *mempool_create(size_t size, const struct mempool_info *options, const char *type,
                               const char *file, unsigned line)
{
    long page = page_size();
    ssize_t huge = huge_page_size();
    if (!options)
        options = &mempool_defaults;
    uint32_t opts = options->memOptions;
    if (!(opts & MEMPOOL_OPT_TRACK) && track_from_env())
        opts |= MEMPOOL_OPT_TRACK;
    if (opts & MEMPOOL_OPT_SHARED)
        opts |= MEMPOOL_OPT_MMAP;
    if ((opts & MEMPOOL_OPT_HUGEPAGES) && huge <= 0) {
        LOG(LOG_MOD_COMMON, LOG_DEBUG1, "Huge pages not supported - reverting to normal pages");
        opts &= ~MEMPOOL_OPT_HUGEPAGES;
    }
    // The free list lives in the first word of a free object.
    size = std::max<size_t>(size, 8);
    // Rounded up to a multiple of 8 so that the link fits and objects stay aligned: 0 becomes 8
    // and 13 becomes 16.
    size = (size + 7) & ~(size_t)7;
    if (size > UINT32_MAX / 2) {
        errno = EINVAL;
        return nullptr;
    }

    auto *pool = static_cast<struct mempool *>(calloc(1, sizeof(struct mempool)));
    if (!pool)
        return nullptr;
    struct mempool_info *info = &pool->info;
    info->memOptions = opts;
    info->memObjectSize = (uint32_t)size;
    info->memPageSize = (uint32_t)page;
    // Never zero, since map_block and size_blocks divide by it.
    info->memHugeSize = huge > 0 && huge <= UINT32_MAX ? (uint32_t)huge : UINT32_MAX;
    pool->_refcount = 1;
    pool->_memfd = -1;
    array_init(&pool->_sites, sizeof(struct mempool_site));
    array_init(&pool->_objects, sizeof(object_record));
    list_init(&pool->_registry);
    if (options->memName[0])
        memcpy(info->memName, options->memName, sizeof(info->memName));
    else
        make_name(info, type, file, line);

    if (size_blocks(pool, options->memBlockSize) < 0) {
        free(pool);
        return nullptr;
    }
    if (opts & (MEMPOOL_OPT_STATIC | MEMPOOL_OPT_SHARED)) {
        // Static and shared pools get a block now, so that a failure shows at creation. The loop
        // runs twice at most: the retry clears the huge page option, and without it a second
        // failure returns.
        for (;;) {
            if (info->memOptions & MEMPOOL_OPT_SHARED) {
                pool->_memfd = open_memfd(pool);
                if (pool->_memfd < 0) {
                    mempool_destroy(pool);
                    return nullptr;
                }
            }
            pool->_block = new_block(pool);
            if (pool->_block) {
                // mempool_reset below walks this chain and gives the block of a shared pool
                // without the static option back again, so the header must hold a null link.
                if (!is_static(pool))
                    memset(pool->_block, 0, BLOCK_HEADER); // the end of the chain
                break;
            }
            if (pool->_memfd < 0 || !(info->memOptions & MEMPOOL_OPT_HUGEPAGES)) {
                int err = errno;
                mempool_destroy(pool);
                errno = err;
                return nullptr;
            }
            // A huge-page memory file cannot be mapped: retry on normal pages.
            close(pool->_memfd);
            pool->_memfd = -1;
            info->memOptions &= ~MEMPOOL_OPT_HUGEPAGES;
            if (size_blocks(pool, options->memBlockSize) < 0) {
                mempool_destroy(pool);
                return nullptr;
            }
        }
    }
    // Sets the carve position that matches the pool's kind. Registration comes last, so the
    // failure paths above leave the registry alone and mempool_first sees finished pools.
    mempool_reset(pool);
    list_append(&registry, &pool->_registry);
    return pool;
}

// Takes back all objects at once; pointers handed out earlier become invalid. A static pool keeps
// its block and starts carving from 0 again, while other pools free their blocks and count as
// fully carved, so the next allocation adds one. The tracking tables lose their contents but keep
// their memory.
void mempool_reset(struct mempool *pool)
{
    struct mempool_info *info = &pool->info;
    if (is_static(pool)) {
        pool->_carve = 0;
        if (pool->_block)
            MEMPOOL_POISON(pool->_block, info->memBlockSize);
    } else {
        void *block = pool->_block;
        while (block) {
            void *prev;
            memcpy(&prev, block, sizeof(prev));
            free_block(pool, block);
            block = prev;
        }
        pool->_block = nullptr;
        info->memPoolSize = 0;
        info->memTotalObjects = 0;
        info->memMmapPages = 0;
        info->memHugePages = 0;
        info->memMallocBytes = 0;
        pool->_carve = info->memBlockObjects;
    }
    info->memUsedObjects = 0;
    pool->_free = nullptr;
    pool->_untracked = 0;
    pool->_sites.count = 0;
    pool->_objects.count = 0;
}

// Frees the pool whatever its reference count says; holders of a reference use mempool_put. It
// also copes with a half-built pool from mempool_create, which is why the registry link, the block
// and the descriptor are tested.
void mempool_destroy(struct mempool *pool)
{
    mempool_put(pool->_linked);
    pool->_linked = nullptr;
    mempool_reset(pool);
    array_purge(&pool->_sites);
    array_purge(&pool->_objects);
    if (!list_isnull(&pool->_registry))
        list_remove(&pool->_registry);
    if (is_static(pool) && pool->_block)
        free_block(pool, pool->_block);
    if (pool->_memfd >= 0)
        close(pool->_memfd);
    free(pool);
}

// Drops one reference, and the last one destroys the pool. That in turn drops its reference on the
// `_linked` pool, so a chain of pools can go in one call.
void mempool_put(struct mempool *pool)
{
    if (!pool)
        return;
    ASSERT(pool->_refcount > 0);
    if (--pool->_refcount == 0)
        mempool_destroy(pool);
}

struct mempool *mempool_first()
{
    return registry._next == &registry ? nullptr
                                       : container_of(registry._next, struct mempool, _registry);
}

// Fetch the next pool before destroying the current one, because the link lives inside it.
struct mempool *mempool_next(const struct mempool *pool)
{
    struct list *next = pool->_registry._next;
    return next == &registry ? nullptr : container_of(next, struct mempool, _registry);
}

// Returns an object whose contents are not cleared, or null with ENOMEM. Released objects come
// back last in, first out: after A and then B are released, the next two calls return B, then A.
void *mempool_alloc__(struct mempool *pool, const char *file, unsigned line)
{
    struct mempool_info *info = &pool->info;
    void *object = pool->_free;
    if (object) {
        MEMPOOL_UNPOISON(object, info->memObjectSize);
        memcpy(&pool->_free, object, sizeof(void *));
    } else if (pool->_carve < info->memBlockObjects) {
        object = block_object(pool, pool->_block, pool->_carve++);
        MEMPOOL_UNPOISON(object, info->memObjectSize);
    } else {
        void *block = is_static(pool) ? nullptr : new_block(pool);
        if (!block) {
            errno = ENOMEM;
            return nullptr;
        }
        // The block in use so far goes into the new header, which keeps it reachable for
        // mempool_reset. Carving goes on at 1, as object 0 is handed out right here.
        memcpy(block, &pool->_block, sizeof(void *));
        pool->_block = block;
        pool->_carve = 1;
        object = block_object(pool, block, 0);
        MEMPOOL_UNPOISON(object, info->memObjectSize);
    }
    info->memUsedObjects++;
    if (info->memOptions & MEMPOOL_OPT_TRACK)
        track_alloc(pool, object, file, line);
    return object;
}

void mempool_release__(struct mempool *pool, void *object, const char *file, unsigned line)
{
    if (!object)
        return;
    // Done before the object is written to, so a foreign pointer fails the assertion with its
    // memory unchanged.
    if (pool->info.memOptions & MEMPOOL_OPT_TRACK)
        track_release(pool, object, file, line);
    ASSERT(pool->info.memUsedObjects > 0);
    memcpy(object, &pool->_free, sizeof(void *));
    MEMPOOL_POISON(object, pool->info.memObjectSize);
    pool->_free = object;
    pool->info.memUsedObjects--;
}

// Copies at most `n` sites and returns how many exist, so a call with n = 0 tells how large a
// buffer to provide. A result above `n` means the list was cut.
size_t mempool_get_sites(const struct mempool *pool, struct mempool_site *buf, size_t n)
{
    size_t count = pool->_sites.count;
    if (count && n)
        memcpy(buf, pool->_sites._buffer, std::min(n, count) * sizeof(struct mempool_site));
    return count;
}

// ---- printers ----

namespace
{

// "<binary units>B" into `buf`.
const char *bytes_text(uint64_t value, char *buf, size_t size)
{
    format_binary_units(value, 3, buf, size - 1);
    strcat(buf, "B");
    return buf;
}

} // namespace

// Writes one table row for a pool, or the matching heading when `info` is null; column widths in
// both must be changed together.
char *mempool_format_info(char *buf, const struct mempool_info *info, size_t size)
{
    if (!info) {
        snprintf(buf, size,
                 "Name                            Mode   Size   Block Capacity  Alloc   "
                 "Usage Load");
        return buf;
    }
    uint32_t opts = info->memOptions;
    const char *mode = !(opts & MEMPOOL_OPT_MMAP)       ? "mall"
                       : (opts & MEMPOOL_OPT_HUGEPAGES) ? "huge"
                                                        : "mmap";
    char modec = (opts & MEMPOOL_OPT_SHARED) ? '@' : (opts & MEMPOOL_OPT_STATIC) ? ' ' : '+';
    char block[24], pool[24], used[24], load[24];
    bytes_text(info->memBlockSize, block, sizeof(block));
    bytes_text(info->memPoolSize, pool, sizeof(pool));
    bytes_text((uint64_t)info->memUsedObjects * info->memObjectSize, used, sizeof(used));
    // Half the divisor is added to round to the nearest percent: 2 of 3 gives (200 + 1) / 3 = 67.
    // A pool without blocks has no load and shows a dash.
    if (info->memTotalObjects)
        snprintf(load, sizeof(load), "%zu%%",
                 (size_t)(((uint64_t)info->memUsedObjects * 100 + info->memTotalObjects / 2) /
                          info->memTotalObjects));
    else
        snprintf(load, sizeof(load), "- ");
    snprintf(buf, size, "%-31.31s %4s%c %5zu %7s  %7s %6zu %7s %4s", info->memName, mode, modec,
             (size_t)info->memObjectSize, block, pool, (size_t)info->memUsedObjects, used, load);
    return buf;
}

void mempool_print_info(const struct mempool_info *info)
{
    char name[sizeof(info->memName) + 1] = {};
    memcpy(name, info->memName, sizeof(info->memName));
    uint32_t o = info->memOptions;
    printf("%20s: %s\n", "Name", name);
    printf("%20s: %s%s%s%s\n", "Options", (o & MEMPOOL_OPT_MMAP) ? "mmap " : "",
           (o & MEMPOOL_OPT_HUGEPAGES) ? "hugepages " : "",
           (o & MEMPOOL_OPT_STATIC) ? "static " : "", (o & MEMPOOL_OPT_TRACK) ? "track " : "");
    const std::pair<const char *, uint32_t> rows[] = {
        {"Object Size", info->memObjectSize},     {"Block Size", info->memBlockSize},
        {"Pool Size", info->memPoolSize},         {"Page Size", info->memPageSize},
        {"Hugepage Size", info->memHugeSize},     {"Block Objects", info->memBlockObjects},
        {"Total Objects", info->memTotalObjects}, {"Used Objects", info->memUsedObjects},
        {"Mapped Pages", info->memMmapPages},     {"Mapped Hugepages", info->memHugePages},
        {"Malloc Bytes", info->memMallocBytes},
    };
    for (const auto &[label, value] : rows)
        printf("%20s: %zu\n", label, (size_t)value);
}

// One row per site, or the heading when either pointer is null. `info` must belong to the pool
// that the site came from, as it supplies the object size.
char *mempool_format_site(const struct mempool_info *info, const struct mempool_site *site,
                          char *buf, size_t size)
{
    if (!info || !site) {
        snprintf(buf, size,
                 "File                                         Line    # Total    # "
                 "Alloc   Memory");
        return buf;
    }
    char file[SITE_FILE];
    memcpy(file, site->memAllocFile, SITE_FILE - 1);
    file[SITE_FILE - 1] = 0;
    // Objects still in use; track_release asserts that releases never pass allocations, so this
    // does not wrap.
    size_t outstanding = site->memAllocCount - site->memReleaseCount;
    char bytes[24];
    bytes_text((uint64_t)outstanding * info->memObjectSize, bytes, sizeof(bytes));
    snprintf(buf, size, "%-42s %6zu %10zu %10zu  %7s", file, (size_t)site->memAllocLine,
             (size_t)site->memAllocCount, outstanding, bytes);
    return buf;
}

void mempool_json_info(struct json *json, const struct mempool_info *info)
{
    // The position is the bit number in memOptions, so the order has to follow the MEMPOOL_OPT_
    // flags.
    static const char *const option_names[] = {"mmap", "hugepages", "static", "shared", "track"};
    json_object_begin(json);
    json_key(json, "", "memName");
    json_string(json, info->memName, sizeof(info->memName));
    json_member_end(json);
    json_key(json, "", "memOptions");
    json_array_begin(json);
    for (unsigned bit = 0; bit < 32; bit++) {
        if (!(info->memOptions & (1u << bit)))
            continue;
        json_key(json, "", "");
        // A set bit without a name here becomes null, so the array still has one entry per set
        // bit.
        if (bit < ARRAY_SIZE(option_names))
            json_string(json, option_names[bit], -1);
        else
            json_null(json);
        json_member_end(json);
    }
    json_end(json);
    const std::pair<const char *, uint32_t> numbers[] = {
        {"memObjectSize", info->memObjectSize},     {"memBlockSize", info->memBlockSize},
        {"memPoolSize", info->memPoolSize},         {"memPageSize", info->memPageSize},
        {"memHugeSize", info->memHugeSize},         {"memBlockObjects", info->memBlockObjects},
        {"memTotalObjects", info->memTotalObjects}, {"memUsedObjects", info->memUsedObjects},
        {"memMmapPages", info->memMmapPages},       {"memHugePages", info->memHugePages},
        {"memMallocBytes", info->memMallocBytes},
    };
    for (const auto &[key, value] : numbers) {
        json_key(json, "", key);
        json_unsigned(json, value);
        json_member_end(json);
    }
    json_end(json);
}

void mempool_json_site(struct json *json, const struct mempool_site *site)
{
    json_object_begin(json);
    json_key(json, "", "memAllocFile");
    json_string(json, site->memAllocFile, sizeof(site->memAllocFile));
    json_member_end(json);
    // The raw counts are written; a reader gets the objects in use as memAllocCount minus
    // memReleaseCount.
    const std::pair<const char *, uint32_t> numbers[] = {
        {"memAllocLine", site->memAllocLine},
        {"memAllocCount", site->memAllocCount},
        {"memReleaseCount", site->memReleaseCount},
    };
    for (const auto &[key, value] : numbers) {
        json_key(json, "", key);
        json_unsigned(json, value);
        json_member_end(json);
    }
    json_end(json);
}
