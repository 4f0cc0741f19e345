// NAT address choice and the source-NAT port allocator.
#include "libipfw/ipmap.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/hashtable.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libipfw/ipfw_rule.h"

namespace
{

// Chooses translated addresses for NAT and hands out translated source ports, with IPv4 state in
// half[0] and IPv6 state in half[1]. A port request first looks for a mapping with the same
// endpoint, translated address, protocol and tag, and adds a reference to it. Otherwise it picks a
// free port from the bitmap of that translated address and protocol and records a new mapping. A
// release must repeat the arguments of the allocation; the last one frees the port, and the bitmap
// goes with its last port. Address choice keeps no state: it mixes a hash into the bits behind the
// target's prefix.
constexpr uint32_t LOG_IPFW = 0x4000;

// Reflected CRC-32 table, built at compile time: entry n is the result of eight shift steps on the
// single byte n.
constexpr std::array<uint32_t, 256> crc_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}();

// The ports in use on one translated address for one protocol. The table key starts at proto and
// runs into addr, so these two must keep the layout of protomap_key: 8 key bytes for IPv4, 20 for
// IPv6.
struct ipmap_protomap {
    struct portmap map;
    struct hashlink link;
    uint32_t proto;
    uint8_t addr[16];
};

// One untranslated endpoint and the port it was given. The key runs from uport into addr and must
// match mapping_key byte for byte; port, refs and link stay in front of it because a lookup cannot
// know them.
struct ipmap_mapping {
    uint16_t port; // translated, host order
    uint16_t refs;
    struct hashlink link;
    uint16_t uport;
    uint16_t proto;
    uint32_t tag;
    uint8_t addr[32]; // untranslated, then translated
};

struct protomap_key {
    uint32_t proto;
    uint8_t addr[16];
};
struct mapping_key {
    uint16_t uport;
    uint16_t proto;
    uint32_t tag;
    uint8_t addr[32];
};
// The tables take a key as a plain run of bytes, so padding between the fields would shift what is
// compared; these sizes leave no room for it.
static_assert(sizeof(protomap_key) == 20 && sizeof(mapping_key) == 40);

constexpr size_t addrlen(int family)
{
    return family ? 16 : 4;
}

uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}
void store32(uint8_t *p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, 4);
}

uint32_t next_random()
{
    // random() yields 31 bits, so the top bit of the result can come only from the second, shifted
    // call.
    return uint32_t(random()) ^ (uint32_t(random()) << 16);
}

// --- port bitmaps ---

bool port_used(const struct portmap *pm, unsigned port)
{
    const uint32_t *b = pm->blocks[port / PORTMAP_BLOCK_BITS];
    unsigned bit = port % PORTMAP_BLOCK_BITS;
    // A null block stands for a block whose ports are all free.
    return b && (b[bit / 32] & (1u << (bit % 32)));
}

// Marks a port that the caller knows to be free: taking a used one would raise the counts without
// setting a new bit. If the block cannot be allocated it returns -1 with nothing changed.
int port_take(struct ipmap_half *h, struct portmap *pm, unsigned port)
{
    unsigned blk = port / PORTMAP_BLOCK_BITS, bit = port % PORTMAP_BLOCK_BITS;
    if (!pm->blocks[blk]) {
        pm->blocks[blk] = static_cast<uint32_t *>(mempool_zalloc(h->blocks));
        if (!pm->blocks[blk])
            return -1;
    }
    pm->blocks[blk][bit / 32] |= 1u << (bit % 32);
    pm->counts[blk]++;
    pm->total++;
    return 0;
}

// Lowest free port in [from, to], or 0.
unsigned port_scan(const struct portmap *pm, unsigned from, unsigned to)
{
    unsigned p = from;
    while (p <= to) {
        unsigned blk = p / PORTMAP_BLOCK_BITS;
        const uint32_t *b = pm->blocks[blk];
        if (!b)
            return p;
        // The count lets a full block be skipped without reading its words.
        if (pm->counts[blk] == PORTMAP_BLOCK_BITS) {
            p = (blk + 1) * PORTMAP_BLOCK_BITS;
            continue;
        }
        unsigned bit = p % PORTMAP_BLOCK_BITS;
        // Masks off the ports below p in its word. If p = 1030 is bit 6 of the word and 1030 to
        // 1033 are taken, the lowest free bit is 10, which gives 1030 - 6 + 10 = 1034.
        uint32_t free_bits = ~b[bit / 32] & (~0u << (bit % 32));
        if (free_bits) {
            unsigned found = p - bit % 32 + unsigned(__builtin_ctz(free_bits));
            return found <= to ? found : 0;
        }
        p = p - bit % 32 + 32;
    }
    return 0;
}

// Tries the untranslated port itself first, then the next free port above it in the same range,
// then each range in order. Returns 0 if nothing fits, also for an empty range list.
unsigned portmap_choose(const struct portmap *pm, const struct ipfw_port_range *r, size_t n,
                        unsigned pref)
{
    if (pref) {
        for (size_t i = 0; i < n; i++) {
            if (pref < r[i].low || pref > r[i].high)
                continue;
            if (!port_used(pm, pref))
                return pref;
            if (pref >= 1024) {
                if (unsigned p = port_scan(pm, pref, r[i].high))
                    return p;
            }
            break;
        }
    }
    for (size_t i = 0; i < n; i++) {
        // A preferred port of 1024 or more never yields a result below 1024, while a lower one may
        // get a low port, but none below itself. With range 1-65535, preference 5000 starts here
        // at 1024 and preference 80 at 80. The 1 keeps port 0 out, since 0 means failure.
        unsigned from = std::max<unsigned>({r[i].low, std::min(pref, 1024u), 1u});
        if (from > r[i].high)
            continue;
        if (unsigned p = port_scan(pm, from, r[i].high))
            return p;
    }
    return 0;
}

void portmap_release(struct ipmap_half *h, struct portmap *pm, unsigned port)
{
    unsigned blk = port / PORTMAP_BLOCK_BITS, bit = port % PORTMAP_BLOCK_BITS;
    uint32_t *map = pm->blocks[blk];
    unsigned word = bit / 32;
    ASSERT(map && (map[word] & (1u << (bit % 32))) != 0);
    map[word] &= ~(1u << (bit % 32));
    pm->total--;
    // A block without used ports goes back to the pool. Its bits are all zero by then, and the
    // null pointer says the same to port_used and port_scan.
    if (--pm->counts[blk] == 0) {
        mempool_release(h->blocks, map);
        pm->blocks[blk] = nullptr;
    }
}

void portmap_clear(struct ipmap_half *h, struct portmap *pm)
{
    for (unsigned i = 0; i < PORTMAP_BLOCKS; i++) {
        // Blocks that were not allocated are passed as null, so this relies on mempool_release
        // accepting null.
        mempool_release(h->blocks, pm->blocks[i]);
        pm->blocks[i] = nullptr;
        pm->counts[i] = 0;
    }
    pm->total = 0;
}

// --- tables ---

// The translated address is part of the key: one endpoint sent through two
// targets must not reuse on the second a port reserved only on the first.
void mapping_key_of(mapping_key &k, int family, const uint8_t *uaddr, const uint8_t *taddr,
                    uint32_t proto, uint16_t uport, uint32_t tag)
{
    memset(&k, 0, sizeof k);
    k.uport = uport;
    k.proto = uint16_t(proto);
    k.tag = tag;
    memcpy(k.addr, uaddr, addrlen(family));
    // The second address follows the first directly, so an IPv4 key fills the first 16 bytes of
    // the struct without a gap, and the table can use a shorter key length.
    memcpy(k.addr + addrlen(family), taddr, addrlen(family));
}

void protomap_key_of(protomap_key &k, int family, const uint8_t *taddr, uint32_t proto)
{
    memset(&k, 0, sizeof k);
    k.proto = proto;
    memcpy(k.addr, taddr, addrlen(family));
}

uint16_t alloc_port(struct ipmap *m, int family, const uint8_t *uaddr, const uint8_t *taddr,
                    const struct ipfw_port_range *ranges, size_t n, uint32_t proto, uint16_t uport,
                    uint32_t tag)
{
    struct ipmap_half *h = &m->half[family];
    // One inverted range refuses the whole request, even if a mapping for the endpoint exists.
    for (size_t i = 0; i < n; i++)
        if (ranges[i].low > ranges[i].high)
            return 0;
    mapping_key mk;
    mapping_key_of(mk, family, uaddr, taddr, proto, uport, tag);
    if (struct hashlink *l = hashtable_find(h->mapping_table, &mk)) {
        auto *mp = container_of(l, ipmap_mapping, link);
        // Another reference would wrap the 16-bit count to 0, and a later release would then free
        // a port still in use.
        if (mp->refs == UINT16_MAX)
            return 0;
        mp->refs++;
        return mp->port;
    }
    protomap_key pk;
    // The tag is not part of this key. Two mappings that differ only in their tag share a bitmap
    // and so get different ports, for example 5000 and 5001 for the same source port 5000.
    protomap_key_of(pk, family, taddr, proto);
    struct ipmap_protomap *pm;
    bool fresh = false;
    if (struct hashlink *l = hashtable_find(h->protomap_table, &pk)) {
        pm = container_of(l, ipmap_protomap, link);
    } else {
        pm = static_cast<ipmap_protomap *>(mempool_zalloc(h->protomaps));
        if (!pm)
            return 0;
        hashlink_init(&pm->link);
        pm->proto = proto;
        memcpy(pm->addr, taddr, addrlen(family));
        hashtable_insert(h->protomap_table, &pm->link);
        fresh = true;
    }
    auto *mp = static_cast<ipmap_mapping *>(mempool_zalloc(h->mappings));
    unsigned port = mp ? portmap_choose(&pm->map, ranges, n, uport) : 0;
    if (port && port_take(h, &pm->map, port) < 0)
        port = 0;
    if (!port) {
        mempool_release(h->mappings, mp);
        // A protomap made for this request holds no port yet. Left in the table it would stay for
        // good, because only the release of a port removes one.
        if (fresh) {
            hashtable_remove(h->protomap_table, &pm->link);
            mempool_release(h->protomaps, pm);
        }
        return 0;
    }
    hashlink_init(&mp->link);
    mp->port = uint16_t(port);
    mp->refs = 1;
    mp->uport = mk.uport;
    mp->proto = mk.proto;
    mp->tag = mk.tag;
    // Copies the whole key field, zeroed tail included, so the stored bytes equal those that
    // release_port will build.
    memcpy(mp->addr, mk.addr, sizeof mp->addr);
    hashtable_insert(h->mapping_table, &mp->link);
    return uint16_t(port);
}

void release_port(struct ipmap *m, int family, const uint8_t *uaddr, const uint8_t *taddr,
                  uint32_t proto, uint16_t uport, uint32_t tag)
{
    struct ipmap_half *h = &m->half[family];
    mapping_key mk;
    mapping_key_of(mk, family, uaddr, taddr, proto, uport, tag);
    struct hashlink *mapping = hashtable_find(h->mapping_table, &mk);
    ASSERT(mapping);
    auto *mp = container_of(mapping, ipmap_mapping, link);
    if (--mp->refs)
        return;
    // The port is read before the mapping goes back to its pool, because it is still needed to
    // clear the bit in the bitmap.
    unsigned port = mp->port;
    hashtable_remove(h->mapping_table, &mp->link);
    mempool_release(h->mappings, mp);
    protomap_key pk;
    protomap_key_of(pk, family, taddr, proto);
    struct hashlink *protomap = hashtable_find(h->protomap_table, &pk);
    ASSERT(protomap);
    auto *pm = container_of(protomap, ipmap_protomap, link);
    portmap_release(h, &pm->map, port);
    if (pm->map.total == 0) {
        portmap_clear(h, &pm->map);
        hashtable_remove(h->protomap_table, &pm->link);
        mempool_release(h->protomaps, pm);
    }
}

// Called by the table for each element left when it is deleted. It uses the pools of the half, so
// these must outlive the table.
void release_protomap(void *ctx, void *element)
{
    auto *pm = static_cast<ipmap_protomap *>(element);
    portmap_clear(static_cast<ipmap_half *>(ctx), &pm->map);
    mempool_release(static_cast<ipmap_half *>(ctx)->protomaps, pm);
}

void release_mapping(void *ctx, void *element)
{
    mempool_release(static_cast<ipmap_half *>(ctx)->mappings, element);
}

struct hashtable *make_table(int keylen, size_t keyoff, size_t linkoff, ipmap_half *h,
                             hashtable_release_ctx_fn release)
{
    struct hashtable_options o = hashtable_fixed_options;
    o.release_context = h;
    o.release_ctx = release;
    // The key position is given relative to the link, the link position relative to the start of
    // the element.
    return hashtable_create(keylen, 0, int(keyoff) - int(linkoff), int(linkoff), false, false, &o);
}

} // namespace

// Plain table-driven update without the usual inversion before and after, so a result can be fed
// back in as the start value for more data.
uint32_t ipmap_crc32(uint32_t crc, const void *data, size_t len)
{
    auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        crc = crc_table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

struct ipmap *ipmap_create()
{
    auto *m = static_cast<struct ipmap *>(calloc(1, sizeof(struct ipmap)));
    if (!m) {
        LOG(LOG_IPFW, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    // Both halves share one pool of bitmap blocks, since a block has the same size for either
    // family.
    struct mempool *blocks = mempool_create(PORTMAP_BLOCK_BITS / 8, nullptr, "portmap");
    m->half[0].blocks = blocks;
    m->half[1].blocks = blocks;
    m->half[0].protomaps = mempool_create(sizeof(ipmap_protomap), nullptr, "ipmap_protomap");
    m->half[0].mappings = mempool_create(sizeof(ipmap_mapping), nullptr, "ipmap_mapping");
    m->half[1].protomaps = mempool_create(sizeof(ipmap_protomap), nullptr, "struct ipmap_protomap");
    m->half[1].mappings = mempool_create(sizeof(ipmap_mapping), nullptr, "struct ipmap_mapping");
    if (!blocks || !m->half[0].protomaps || !m->half[0].mappings || !m->half[1].protomaps ||
        !m->half[1].mappings) {
        LOG(LOG_IPFW, LOG_ERROR, "Failed to create memory pools for IP/port mappings");
        // The calloc above left the members not yet created null, so ipmap_delete can be used on a
        // half-built map.
        ipmap_delete(m);
        return nullptr;
    }
    for (int f = 0; f < 2; f++) {
        ipmap_half *h = &m->half[f];
        h->protomap_table = make_table(int(4 + addrlen(f)), offsetof(ipmap_protomap, proto),
                                       offsetof(ipmap_protomap, link), h, release_protomap);
        h->mapping_table = make_table(int(8 + 2 * addrlen(f)), offsetof(ipmap_mapping, uport),
                                      offsetof(ipmap_mapping, link), h, release_mapping);
        if (!h->protomap_table || !h->mapping_table) {
            LOG(LOG_IPFW, LOG_ERROR, "Failed to create port mapping tables");
            ipmap_delete(m);
            return nullptr;
        }
    }
    return m;
}

void ipmap_delete(struct ipmap *m)
{
    if (!m)
        return;
    for (auto &h : m->half) {
        // Tables go first, because their release callbacks give elements and bitmap blocks back to
        // the pools.
        hashtable_delete(h.mapping_table);
        hashtable_delete(h.protomap_table);
    }
    for (auto &h : m->half) {
        mempool_put(h.mappings);
        mempool_put(h.protomaps);
    }
    // Released once, as half[1] holds the same pointer.
    mempool_put(m->half[0].blocks);
    free(m);
}

uint32_t ipmap_count_ips(const struct ipmap *m)
{
    // Counts pairs of address and protocol: one address with both TCP and UDP mappings counts
    // twice.
    return hashtable_count(m->half[0].protomap_table);
}
uint32_t ipmap_count_ips6(const struct ipmap *m)
{
    return hashtable_count(m->half[1].protomap_table);
}
uint32_t ipmap_count_ports(const struct ipmap *m)
{
    return hashtable_count(m->half[0].mapping_table);
}
uint32_t ipmap_count_ports6(const struct ipmap *m)
{
    return hashtable_count(m->half[1].mapping_table);
}

void ipmap_snat_addr4(const uint8_t *target, unsigned prefix, const uint8_t *untranslated,
                      uint8_t *result)
{
    if (prefix >= 32) {
        memmove(result, target, 4);
        return;
    }
    // The shift clears the top prefix bits of the hash, so the network part of the target
    // survives. With prefix 24 only the last byte changes. The same source gets the same address
    // each time.
    store32(result, load32(target) ^ (ipmap_crc32(0, untranslated, 4) >> prefix));
}

void ipmap_dnat_addr4(const uint8_t *target, unsigned prefix, uint8_t *result)
{
    uint8_t r[4];
    store32(r, next_random());
    ipmap_snat_addr4(target, prefix, r, result);
}

void ipmap_snat_addr6(const uint8_t *target, unsigned prefix, const uint8_t *untranslated,
                      uint8_t *result)
{
    uint8_t out[16];
    memcpy(out, target, 16);
    uint32_t h = 0;
    // Words wholly inside the prefix are skipped. With prefix 64 the loop changes words 2 and 3,
    // each hash continuing from the one before; with 128 it does not run.
    for (unsigned w = std::min(prefix, 128u) / 32; w < 4; w++) {
        h = ipmap_crc32(h, untranslated + 4 * w, 4);
        store32(out + 4 * w, load32(out + 4 * w) ^ (h >> (prefix % 32)));
    }
    memcpy(result, out, 16);
}

void ipmap_dnat_addr6(const uint8_t *target, unsigned prefix, uint8_t *result)
{
    uint8_t v[16] = {};
    // The random number goes into the first word that gets hashed, so it also reaches the later
    // words through the chained hash. For prefix 128 the index would lie past the end of v.
    if (prefix < 128)
        store32(v + 4 * (prefix / 32), next_random());
    ipmap_snat_addr6(target, prefix, v, result);
}

uint16_t ipmap_alloc_port4(struct ipmap *m, const uint8_t *u, const uint8_t *t,
                           const struct ipfw_port_range *r, size_t n, uint32_t proto,
                           uint16_t uport, uint32_t tag)
{
    return alloc_port(m, 0, u, t, r, n, proto, uport, tag);
}
uint16_t ipmap_alloc_port6(struct ipmap *m, const uint8_t *u, const uint8_t *t,
                           const struct ipfw_port_range *r, size_t n, uint32_t proto,
                           uint16_t uport, uint32_t tag)
{
    return alloc_port(m, 1, u, t, r, n, proto, uport, tag);
}
void ipmap_release_port4(struct ipmap *m, const uint8_t *u, const uint8_t *t, uint32_t proto,
                         uint16_t uport, uint32_t tag)
{
    release_port(m, 0, u, t, proto, uport, tag);
}
void ipmap_release_port6(struct ipmap *m, const uint8_t *u, const uint8_t *t, uint32_t proto,
                         uint16_t uport, uint32_t tag)
{
    release_port(m, 1, u, t, proto, uport, tag);
}

uint16_t portmap_random_port(const struct ipfw_port_range *r, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++)
        if (r[i].low <= r[i].high)
            sum += uint32_t(r[i].high - r[i].low) + 1;
    if (!sum)
        return 0;
    uint32_t c = next_random() % sum, total = 0;
    for (size_t i = 0; i < n; i++) {
        if (r[i].low > r[i].high)
            continue;
        total += uint32_t(r[i].high - r[i].low) + 1;
        // Walks the ranges until the running total passes c. For 10-12 and 20-21 the sum is 5; c =
        // 3 passes over the first range (total 3) and gives 20 + (5 - 1 - 3) = 21 in the second.
        if (total > c)
            return uint16_t(r[i].low + (total - 1 - c));
    }
    return 0;
}
