// Read-only queries of the memory pools and of the forwarding resources.
#include <cerrno>
#include <cstring>

#include "libcommon/mempool.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_control.h"
#include "vtrd_cmd_util.h"

// Answers read-only queries by walking the process-wide list of memory pools, and reports fixed
// zero counts for two forwarding resources. The handlers work out the whole reply length first
// and, if the buffer is too small, return that length without writing anything. The reply is built
// over the request, so the lookup by name has to be finished before the reply is started.
static bool pool_name_matches(const struct mempool *pool, const char *name, size_t n)
{
    const size_t room = sizeof(pool->info.memName);
    if (strncmp(pool->info.memName, name, n < room ? n : room) != 0)
        return false;
    // A name of 32 characters has no terminator: a longer request is another name.
    return n <= room || name[room] == '\0' || memchr(pool->info.memName, 0, room);
}

int vtrd_ctl_cmd_get_mempool(struct vtrd_ctl *, void *buf, size_t capacity)
{
    auto msg = static_cast<struct vantreld_msg *>(buf);
    const size_t n = msg->u.get_mempool.name_len;
    // The name must lie inside the request, whatever its length word says.
    if (!vtrd_cmd::request_holds(capacity, sizeof(struct vantreld_get_mempool), n, 1)) {
        errno = EBADMSG;
        return -1;
    }
    struct mempool *pool = mempool_first();
    for (; pool; pool = mempool_next(pool))
        if (pool_name_matches(pool, msg->u.get_mempool.name, n))
            break;
    if (!pool) {
        errno = ENOENT;
        return -1;
    }
    // The first call has no array and yields the number of sites. That number sizes the reply and
    // then limits the second call, which writes the sites behind the fixed part.
    size_t sites = mempool_get_sites(pool, nullptr, 0);
    size_t needed = VANTRELD_MSG_HDRLEN + offsetof(struct vantreld_mempool, sites) +
                    sites * sizeof(struct mempool_site);
    if (needed > capacity)
        return (int)needed;
    msg = vantreld_msg_init(buf, VANTRELD_MSG_MEMPOOL);
    memcpy(msg->u.mempool.info, &pool->info, sizeof(msg->u.mempool.info));
    msg->u.mempool.num_sites = (uint32_t)sites;
    auto out = reinterpret_cast<uint8_t *>(&msg->u) + offsetof(struct vantreld_mempool, sites);
    mempool_get_sites(pool, reinterpret_cast<struct mempool_site *>(out), sites);
    return (int)vantreld_msg_size(msg, capacity);
}

int vtrd_ctl_cmd_dump_mempools(struct vtrd_ctl *, void *buf, size_t capacity)
{
    size_t count = 0;
    for (struct mempool *pool = mempool_first(); pool; pool = mempool_next(pool))
        count++;
    // Records lie 80 bytes apart: three pools start at 0, 80 and 160 past the tail offset and add
    // 240 bytes to the length.
    size_t needed = VANTRELD_MSG_HDRLEN + offsetof(struct vantreld_mempools, pools) + count * 80;
    if (needed > capacity)
        return (int)needed;
    auto msg = vantreld_msg_init(buf, VANTRELD_MSG_MEMPOOLS);
    auto out = reinterpret_cast<uint8_t *>(&msg->u) + offsetof(struct vantreld_mempools, pools);
    size_t i = 0;
    // The count of the first walk bounds this one, because room was checked for that many records
    // only; num_pools then states how many were really written.
    for (struct mempool *pool = mempool_first(); pool && i < count; pool = mempool_next(pool))
        memcpy(out + 80 * i++, &pool->info, sizeof(pool->info));
    msg->u.mempools.num_pools = (uint32_t)i;
    return (int)vantreld_msg_size(msg, capacity);
}

// This data plane has neither a switch fabric nor XSK sockets: both count 0.
static int empty_count_reply(void *buf, size_t capacity, uint32_t type)
{
    const size_t needed = VANTRELD_MSG_HDRLEN + sizeof(struct vantreld_count);
    if (needed > capacity)
        return (int)needed;
    auto msg = vantreld_msg_init(buf, type);
    // Both reply types carry the same count record, so the fabric member serves the XSK reply too.
    msg->u.fabric.count = 0;
    return (int)vantreld_msg_size(msg, capacity);
}

int vtrd_ctl_cmd_get_fabric(struct vtrd_ctl *, void *buf, size_t capacity)
{
    return empty_count_reply(buf, capacity, VANTRELD_MSG_FABRIC);
}

int vtrd_ctl_cmd_get_xsk(struct vtrd_ctl *, void *buf, size_t capacity)
{
    return empty_count_reply(buf, capacity, VANTRELD_MSG_XSK);
}
