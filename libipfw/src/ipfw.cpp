// The IP firewall instance: tracked connections in seven idle-ordered state
// lists, the fragment entries that carry ports to later fragments, expiry
// and the tracking export.
#include "libipfw/ipfw.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libipfw/ipmap.h"

namespace
{

// Log module bit passed to LOG and log_enabled__. Level 3 covers the CREATE, UPDATE and DELETE
// traces, whose text is only built after log_enabled__ says it is wanted.
constexpr uint32_t LOG_IPFW = 0x4000;
constexpr uint8_t PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17, PROTO_ICMPV6 = 58;

struct ProtoName {
    uint8_t number;
    const char *name;
};
constexpr ProtoName named_protocols[] = {
    {0, "ipv6-hopts"}, {1, "icmp"},       {2, "igmp"},       {4, "ip-over-ip"}, {6, "tcp"},
    {8, "egp"},        {12, "pup"},       {17, "udp"},       {22, "idp"},       {29, "tp"},
    {33, "dccp"},      {41, "ipv6"},      {43, "ipv6-route"}, {44, "ipv6-frag"}, {46, "rsvp"},
    {47, "gre"},       {50, "ipv6-esp"},  {51, "ipv6-ah"},   {58, "icmpv6"},    {59, "ipv6-none"},
    {60, "ipv6-dopts"}, {92, "mtp"},      {103, "pim"},      {108, "comp"},     {132, "sctp"},
    {136, "udplite"}};
// One more than the highest number listed, 136. A higher entry would index past the array while
// the table is built at compile time, so the build would fail.
constexpr size_t PROTO_NAMES = 137;
// Indexed by protocol number. Numbers without a name stay null, which ipfw_proto_name tests for.
constexpr std::array<const char *, PROTO_NAMES> proto_names = [] {
    std::array<const char *, PROTO_NAMES> t{};
    for (const auto &p : named_protocols)
        t[p.number] = p.name;
    return t;
}();

constexpr size_t alen(uint32_t family)
{
    return family == IPFW_IP6 ? 16 : 4;
}
// Length of both kinds of key. A connection key holds two addresses, two ports, the tag and the
// protocol; a fragment key has the packet's identification in place of the ports. Either layout
// ends 12 bytes after the addresses, at 20 for IPv4 and 44 for IPv6, so key_table serves both.
constexpr size_t keylen(uint32_t family)
{
    return family == IPFW_IP6 ? IPFW_KEY6 : IPFW_KEY4;
}

// Key field offsets.
inline size_t off_port0(uint32_t f)
{
    return 2 * alen(f);
}
inline size_t off_tag(uint32_t f)
{
    return 2 * alen(f) + 4;
}
inline size_t off_proto(uint32_t f)
{
    return 2 * alen(f) + 8;
}

// Copied out with memcpy because the key is a plain byte array. The value is in host order, as
// ipfw_conn_key stored it.
uint32_t key_proto(const struct ipfw_key *k, uint32_t f)
{
    uint32_t p;
    memcpy(&p, k->bytes + off_proto(f), 4);
    return p;
}

// Returns the port of endpoint 0 or 1 in host order; the key itself keeps ports in network order,
// as they stood in the packet.
uint16_t key_port(const uint8_t *key, uint32_t f, int endpoint)
{
    uint16_t p;
    memcpy(&p, key + off_port0(f) + 2 * endpoint, 2);
    return ntohs(p);
}

// Reads the version nibble, so the packet must have a parsed IP header; ipfw_conn_create checks
// that first. Any version but 6 counts as IPv4.
uint32_t family_of(const struct packet *packet)
{
    return (ipfw_hdr_of(const_cast<struct packet *>(packet))->ip[0] >> 4) == 6 ? IPFW_IP6 : IPFW_IP4;
}

// The source lies at byte 12 of an IPv4 header and byte 8 of an IPv6 one; the destination follows
// it directly, at 16 or 24.
uint8_t *src_of(uint8_t *ip, uint32_t f)
{
    return ip + (f == IPFW_IP6 ? 8 : 12);
}
uint8_t *dst_of(uint8_t *ip, uint32_t f)
{
    return ip + (f == IPFW_IP6 ? 24 : 16);
}

// An unexpected state falls back to list 0, which keeps the index within the array.
unsigned list_of_state(uint32_t state)
{
    return state < IPFW_CONN_STATES ? state : 0;
}

// Does nothing because the hash links sit inside pool objects, which frag_delete and
// ipfw_conn_delete return to their pools themselves.
void key_release(void *) {}

// The links are embedded in larger structs, so the key position is given relative to the link. It
// is negative when the key comes before the link, hence the signed casts.
struct hashtable *key_table(uint32_t f, size_t keyoff, size_t linkoff)
{
    struct hashtable_options o = hashtable_fixed_options;
    o.release = key_release;
    return hashtable_create(int(keylen(f)), 0, int(keyoff) - int(linkoff), int(linkoff), false,
                            false, &o);
}

// With ports, an IPv6 address goes in brackets so that the colon before the port can be told from
// those of the address.
void endpoint_text(char *out, size_t size, uint32_t f, const uint8_t *addr, uint16_t port,
                   bool ports)
{
    char a[INET6_ADDRSTRLEN];
    inet_ntop(f == IPFW_IP6 ? AF_INET6 : AF_INET, addr, a, sizeof a);
    if (!ports)
        snprintf(out, size, "%s", a);
    else if (f == IPFW_IP6)
        snprintf(out, size, "[%s]:%u", a, port);
    else
        snprintf(out, size, "%s:%u", a, port);
}

// "<proto> <endpoint 0> <-> <endpoint 1>" of a key laid out as a connection key.
int pair_text(char *buf, size_t size, uint32_t f, const uint8_t *key, uint32_t proto)
{
    char name[16], e0[64], e1[64];
    bool ports = proto == PROTO_TCP || proto == PROTO_UDP;
    endpoint_text(e0, sizeof e0, f, key, key_port(key, f, 0), ports);
    endpoint_text(e1, sizeof e1, f, key + alen(f), key_port(key, f, 1), ports);
    // Returns the length the full text needs, which can exceed `size`. A caller that appends must
    // check it before computing the room left.
    return snprintf(buf, size, "%s %s <-> %s", ipfw_proto_name(proto, name, sizeof name), e0, e1);
}

char *frag_text(const struct ipfw_frag *fr, char *buf, size_t size)
{
    uint32_t f = fr->family;
    uint8_t key[IPFW_KEY6];
    // Shaped as a connection key: destination first, with the ports.
    memcpy(key, fr->key, 2 * alen(f));
    memcpy(key + off_port0(f), &fr->dport, 2);
    memcpy(key + off_port0(f) + 2, &fr->sport, 2);
    uint32_t id, proto;
    memcpy(&id, fr->key + 2 * alen(f), 4);
    memcpy(&proto, fr->key + 2 * alen(f) + 8, 4);
    // This prefix takes at most 19 characters, so the subtraction below cannot wrap with the
    // 256-byte buffers the callers pass.
    int n = snprintf(buf, size, "frag id %#x ", id);
    pair_text(buf + n, size - size_t(n), f, key, proto);
    return buf;
}

// The entry is in both the age list and the table, so it leaves both before its memory returns to
// the pool. The text is logged first, while the fields are still valid.
void frag_delete(struct ipfw *fw, struct ipfw_frag *fr)
{
    if (log_enabled__(LOG_IPFW, 3)) {
        char text[256];
        LOG(LOG_IPFW, 3, "DELETE %s", frag_text(fr, text, sizeof text));
    }
    list_unlink(&fr->link);
    hashtable_remove(fw->fragtables[fr->family], &fr->hlink);
    mempool_release(fw->fragpools[fr->family], fr);
}

} // namespace

const struct ipfw_config ipfw_config_defaults = {68400, 60, 300, 300, 60};

uint32_t ipfw_now()
{
    // A clock of zero has not been read yet and is updated here. Otherwise the stored time is used
    // as it is, without a new reading.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return uint32_t(time_now.tv_sec);
}

// The result is either a static string or `buf`, so it must not be freed, and `buf` has to live as
// long as the result is used.
const char *ipfw_proto_name(unsigned proto, char *buf, size_t size)
{
    if (proto < PROTO_NAMES && proto_names[proto])
        return proto_names[proto];
    snprintf(buf, size, "%d", int(proto));
    return buf;
}

// Builds the instance in steps and hands a half-built one to ipfw_delete on failure. That works
// because calloc leaves each pointer not yet reached null. A null `config` selects the defaults.
struct ipfw *ipfw_create(const struct ipfw_config *config)
{
    auto *fw = static_cast<struct ipfw *>(calloc(1, sizeof(struct ipfw)));
    if (!fw) {
        LOG(LOG_IPFW, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    list_init(&fw->frags);
    for (auto &l : fw->conns)
        list_init(&l);
    ipfw_hostsets_init(fw);
    const struct ipfw_config &c = config ? *config : ipfw_config_defaults;
    // Indexed by the state numbers that ipfw_conn_update assigns: 0 other, 1 TCP setup, 2
    // established, 3 closing, 4 and 5 UDP, 6 ICMP. The order here and the numbers there must
    // change together.
    const uint32_t t[IPFW_CONN_STATES] = {c.other, c.tcp_transitory, c.tcp_established,
                                          c.tcp_transitory, c.udp, c.udp, c.icmp};
    memcpy(fw->timeouts, t, sizeof t);
    fw->ipmap = ipmap_create();
    if (!fw->ipmap) {
        ipfw_delete(fw);
        return nullptr;
    }
    static const char *const names[3][2] = {{"ipfw_key", "struct ipfw_key"},
                                            {"ipfw_conn", "struct ipfw_conn"},
                                            {"ipfw_frag", "struct ipfw_frag"}};
    fw->rulepool = mempool_create(sizeof(struct ipfw_rule), nullptr, "struct ipfw_rule");
    // `ok` is part of each loop condition below, so the first failed creation skips all the later
    // ones.
    bool ok = fw->rulepool != nullptr;
    for (int k = 0; k < 2 && ok; k++)
        ok = (fw->keypools[k] = mempool_create(sizeof(struct ipfw_key), nullptr, names[0][k]));
    for (int k = 0; k < 2 && ok; k++)
        ok = (fw->connpools[k] = mempool_create(sizeof(struct ipfw_conn), nullptr, names[1][k]));
    for (int k = 0; k < 2 && ok; k++)
        ok = (fw->fragpools[k] = mempool_create(sizeof(struct ipfw_frag), nullptr, names[2][k]));
    for (uint32_t k = 0; k < 2 && ok; k++)
        ok = (fw->conntables[k] = key_table(k, offsetof(ipfw_key, bytes), offsetof(ipfw_key, link)));
    for (uint32_t k = 0; k < 2 && ok; k++)
        ok = (fw->fragtables[k] = key_table(k, offsetof(ipfw_frag, key), offsetof(ipfw_frag, hlink)));
    if (!ok) {
        ipfw_delete(fw);
        return nullptr;
    }
    return fw;
}

// Also accepts an instance that ipfw_create gave up on, which is why lists are tested for null
// links and pools for null. Connections and fragments go first: deleting them returns ports to the
// NAT tables and objects to the pools, and the assertions check that nothing is left before either
// is destroyed.
void ipfw_delete(struct ipfw *fw)
{
    if (!fw)
        return;
    for (auto &l : fw->conns)
        while (!list_isnull(&l) && !list_isempty(&l))
            ipfw_conn_delete(fw, container_of(l._next, struct ipfw_conn, link));
    while (!list_isnull(&fw->frags) && !list_isempty(&fw->frags))
        frag_delete(fw, container_of(fw->frags._next, struct ipfw_frag, link));
    if (fw->ipmap) {
        ASSERT(ipmap_count_ips(fw->ipmap) == 0);
        ASSERT(ipmap_count_ips6(fw->ipmap) == 0);
        ASSERT(ipmap_count_ports(fw->ipmap) == 0);
        ASSERT(ipmap_count_ports6(fw->ipmap) == 0);
        ipmap_delete(fw->ipmap);
    }
    for (int k = 0; k < 2; k++) {
        hashtable_delete(fw->conntables[k]);
        hashtable_delete(fw->fragtables[k]);
        if (fw->connpools[k])
            ASSERT(!mempool_used(fw->connpools[k]));
        if (fw->fragpools[k])
            ASSERT(!mempool_used(fw->fragpools[k]));
        if (fw->keypools[k])
            ASSERT(!mempool_used(fw->keypools[k]));
        mempool_put(fw->connpools[k]);
        mempool_put(fw->fragpools[k]);
        mempool_put(fw->keypools[k]);
    }
    ipfw_hostsets_free(fw);
    // Rules have to be back in the pool by now; there is no loop here that releases them one by
    // one, as there is for connections.
    if (fw->rulepool)
        ASSERT(!mempool_used(fw->rulepool));
    mempool_put(fw->rulepool);
    free(fw);
}

// Builds the same key for both directions of a flow by making endpoint 0 the source when
// `direction` is set and the destination when it is not. A packet from A:40000 to B:443 with
// direction 1 gives A:40000, B:443; the reply from B:443 to A:40000 with direction 0 gives the
// same bytes. Returns the key length, or 0 when no key can be built.
size_t ipfw_conn_key(const struct packet *packet, uint32_t tag, int direction, uint32_t f,
                     uint8_t *key)
{
    const struct ipfw_hdr *h = ipfw_hdr_of(const_cast<struct packet *>(packet));
    if (!h->ip)
        return 0;
    uint32_t proto = h->proto;
    uint16_t sport = 0, dport = 0;
    // Other protocols, ICMP included, keep both ports at 0, so all their traffic between two
    // addresses with one tag shares a connection.
    if (proto == PROTO_TCP || proto == PROTO_UDP) {
        // Requires a full minimum header although only the first four bytes are read here. A later
        // fragment without known ports has a null transport and gets no key.
        if (!h->transport || h->translen < (proto == PROTO_TCP ? 20 : 8))
            return 0;
        memcpy(&sport, h->transport, 2);
        memcpy(&dport, h->transport + 2, 2);
    }
    size_t a = alen(f);
    uint8_t *src = src_of(h->ip, f), *dst = dst_of(h->ip, f);
    memcpy(key, direction ? src : dst, a);
    memcpy(key + a, direction ? dst : src, a);
    memcpy(key + off_port0(f), direction ? &sport : &dport, 2);
    memcpy(key + off_port0(f) + 2, direction ? &dport : &sport, 2);
    // Tag and protocol are stored in host order. With them every byte of the key has been written,
    // which matters because ipfw_conn_lookup passes an uninitialised buffer.
    memcpy(key + off_tag(f), &tag, 4);
    memcpy(key + off_proto(f), &proto, 4);
    return keylen(f);
}

struct ipfw_conn *ipfw_conn_lookup(struct ipfw *fw, uint32_t tag, struct packet *packet,
                                   int direction, uint32_t f)
{
    // The count test avoids building a key while the family has no connections. `f` indexes the
    // per-family arrays, so a value above IPFW_IP6 is turned away first.
    if (f > IPFW_IP6 || hashtable_count(fw->conntables[f]) == 0)
        return nullptr;
    uint8_t key[IPFW_KEY6];
    if (!ipfw_conn_key(packet, tag, direction, f, key))
        return nullptr;
    // A hit may be a connection's own key or one of its NAT mappings, as both are ipfw_key entries
    // in one table. Each points back to its connection through `conn`.
    struct hashlink *l = hashtable_find(fw->conntables[f], key);
    return l ? container_of(l, struct ipfw_key, link)->conn : nullptr;
}

// Returns null without a trace of the attempt when the packet has no usable key, the family is at
// its limit, memory runs out or the tuple is already known. On success the connection is in the
// table but has counted no packet yet; ipfw_conn_update does that.
struct ipfw_conn *ipfw_conn_create(struct ipfw *fw, uint32_t tag, struct packet *packet,
                                   int direction)
{
    if (!ipfw_hdr_of(packet)->ip)
        return nullptr;
    uint32_t f = family_of(packet);
    // Each family has its own pool, so IPv4 and IPv6 connections are limited separately.
    if (fw->connpools[f]->info.memUsedObjects >= IPFW_MAX_CONNS)
        return nullptr;
    auto *c = static_cast<struct ipfw_conn *>(mempool_zalloc(fw->connpools[f]));
    if (!c)
        return nullptr;
    // The key is built straight into the new object. The lookup also finds translated keys, so a
    // tuple that NAT already uses for another connection is refused too.
    if (!ipfw_conn_key(packet, tag, direction, f, c->key.bytes) ||
        hashtable_find(fw->conntables[f], c->key.bytes)) {
        mempool_release(fw->connpools[f], c);
        return nullptr;
    }
    c->iptype = f;
    c->key.conn = c;
    hashlink_init(&c->key.link);
    c->last_seen = ipfw_now();
    // The state is still 0 after the zeroed allocation, which matches list 0. The first update
    // moves the connection to the list of its real state.
    list_append(&fw->conns[0], &c->link);
    hashtable_insert(fw->conntables[f], &c->key.link);
    if (log_enabled__(LOG_IPFW, 3)) {
        char text[256];
        LOG(LOG_IPFW, 3, "CREATE %s", ipfw_conn_text(c, text));
    }
    return c;
}

// Undoes what ipfw_conn_create and ipfw_conn_map set up. `c` is gone on return, so a caller
// walking a list must fetch the head again, as ipfw_expire does.
void ipfw_conn_delete(struct ipfw *fw, struct ipfw_conn *c)
{
    if (log_enabled__(LOG_IPFW, 3)) {
        char text[256];
        LOG(LOG_IPFW, 3, "DELETE %s", ipfw_conn_text(c, text));
    }
    uint32_t f = c->iptype;
    uint32_t proto = key_proto(&c->key, f);
    // The port is released with the same arguments it was allocated with. They were saved in the
    // connection because the key they came from may be a mapping, which is freed below.
    if (c->snat_port_held) {
        uint32_t tag;
        memcpy(&tag, c->key.bytes + off_tag(f), 4);
        (f == IPFW_IP6 ? ipmap_release_port6 : ipmap_release_port4)(
            fw->ipmap, c->snat_uaddr, c->snat_taddr, proto, c->snat_uport, tag);
        c->snat_port_held = 0;
    }
    // Each mapping key leaves the table before its memory is released, or later lookups would
    // follow a dangling link.
    for (auto &m : c->mapping) {
        if (!m)
            continue;
        hashtable_remove(fw->conntables[f], &m->link);
        mempool_release(fw->keypools[f], m);
        m = nullptr;
    }
    list_unlink(&c->link);
    hashtable_remove(fw->conntables[f], &c->key.link);
    mempool_release(fw->connpools[f], c);
}

// Derives the state from the packet, then moves the connection to the tail of that state's list.
// Appending at the moment last_seen is set keeps each list ordered from longest idle to most
// recent, which ipfw_expire depends on.
void ipfw_conn_update(struct ipfw *fw, struct ipfw_conn *c, struct packet *packet, int direction)
{
    const struct ipfw_hdr *h = ipfw_hdr_of(packet);
    // Used as an index into two-element arrays, so any nonzero value has to become 1.
    direction = direction ? 1 : 0;
    uint32_t old = c->state;
    if (h->proto == PROTO_UDP) {
        // The counters are tested before this packet is added. With one request and one reply both
        // packets leave state 4, since one counter was still zero each time; the third packet
        // finds 1 and 1 and sets state 5.
        c->state = (c->packets[0] == 0 || c->packets[1] == 0) ? 4 : 5;
    } else if (h->proto == PROTO_ICMP || h->proto == PROTO_ICMPV6) {
        c->state = 6;
    } else if (h->proto == PROTO_TCP && h->transport && h->translen >= 20) {
        // Byte 13 holds the TCP flags. SYN (0x02) wins over the others, then FIN or RST (0x05). A
        // plain ACK means established only if this direction has not sent a FIN before, so the
        // last ACKs of a closing side do not reopen it. No flags, as in a substitute fragment
        // header, leave the state alone.
        uint8_t flags = h->transport[13];
        c->tcpflags[direction] |= flags;
        if (flags & 0x02)
            c->state = 1;
        else if (flags & 0x05)
            c->state = 3;
        else if ((flags & 0x10) && !(c->tcpflags[direction] & 0x01))
            c->state = 2;
        if (c->state != old && log_enabled__(LOG_IPFW, 3)) {
            char text[256];
            LOG(LOG_IPFW, 3, "UPDATE %s", ipfw_conn_text(c, text));
        }
    }
    c->packets[direction]++;
    c->last_seen = ipfw_now();
    list_unlink(&c->link);
    list_append(&fw->conns[list_of_state(c->state)], &c->link);
}

// Reads one endpoint of a connection: `which` is 0 for the DNAT side and 1 for the SNAT side. It
// comes from the mapping key, or from the original key when `untranslated` is set or no such
// mapping exists. `addr` needs room for 4 or 16 bytes by family.
void ipfw_get_mapping(const struct ipfw_conn *c, uint8_t *addr, uint16_t *port, int which,
                      int untranslated)
{
    if (c->iptype != IPFW_IP4)
        ASSERT(c->iptype == IPFW_IP6);
    uint32_t f = c->iptype;
    int side = c->side[which ? 1 : 0];
    const uint8_t *key = untranslated || !c->mapping[which ? 1 : 0] ? c->key.bytes
                                                                      : c->mapping[which ? 1 : 0]->bytes;
    memcpy(addr, key + side * alen(f), alen(f));
    *port = key_port(key, f, side);
}

// `buf` must hold 256 bytes. `n` counts the characters wanted, not those written, so each append
// first checks that it is below the size; otherwise size - n would wrap to a huge value.
char *ipfw_conn_text(const struct ipfw_conn *c, char *buf)
{
    constexpr size_t size = 256;
    uint32_t f = c->iptype;
    uint32_t proto = key_proto(&c->key, f);
    int n = pair_text(buf, size, f, c->key.bytes, proto);
    for (int which = 0; which < 2; which++) {
        if (!c->mapping[which] || n >= int(size))
            continue;
        uint8_t addr[16];
        uint16_t port;
        ipfw_get_mapping(c, addr, &port, which, 0);
        char a[INET6_ADDRSTRLEN];
        inet_ntop(f == IPFW_IP6 ? AF_INET6 : AF_INET, addr, a, sizeof a);
        n += snprintf(buf + n, size - size_t(n), " %s %s%s%s", which ? "snat" : "dnat",
                      f == IPFW_IP6 ? "[" : "", a, f == IPFW_IP6 ? "]" : "");
        if (port && n < int(size))
            n += snprintf(buf + n, size - size_t(n), ":%u", port);
    }
    static const char *const states[] = {"", " setup", " established", " closing"};
    if (c->state >= 1 && c->state <= 3 && n < int(size))
        n += snprintf(buf + n, size - size_t(n), "%s", states[c->state]);
    if (c->mark && n < int(size))
        snprintf(buf + n, size - size_t(n), " mark %#x", c->mark);
    return buf;
}

// Looks only at list heads: since the oldest entry comes first, the first one still within its
// timeout ends the work for that list.
void ipfw_expire(struct ipfw *fw)
{
    uint32_t now = ipfw_now();
    for (unsigned i = 0; i < IPFW_CONN_STATES; i++) {
        while (!list_isempty(&fw->conns[i])) {
            auto *c = container_of(fw->conns[i]._next, struct ipfw_conn, link);
            // Unsigned subtraction stays right when the 32-bit clock wraps: last seen at
            // 4294967290 and now 4 gives 10 seconds. An entry idle for exactly its timeout is
            // deleted.
            if (now - c->last_seen < fw->timeouts[i])
                break;
            ipfw_conn_delete(fw, c);
        }
    }
    while (!list_isempty(&fw->frags)) {
        auto *fr = container_of(fw->frags._next, struct ipfw_frag, link);
        if (now - fr->time < IPFW_FRAG_LIFE)
            break;
        frag_delete(fw, fr);
    }
}

uint32_t ipfw_dump_tracking(struct ipfw *fw, struct ipfw_tracking *records, size_t max)
{
    uint32_t now = ipfw_now(), i = 0;
    for (unsigned s = 0; s < IPFW_CONN_STATES; s++) {
        for (struct list *l = fw->conns[s]._next; l != &fw->conns[s]; l = l->_next, i++) {
            // Counting goes on past `max` without writing. With 5 connections and a `max` of 2,
            // two records are filled and 5 is returned, so a caller can learn the size it needs.
            if (i >= max)
                continue;
            auto *c = container_of(l, struct ipfw_conn, link);
            struct ipfw_tracking *r = &records[i];
            // Clears the unused 12 bytes of each IPv4 address and the NAT fields of connections
            // without a mapping.
            memset(r, 0, sizeof *r);
            uint32_t f = c->iptype;
            memcpy(r->addr1, c->key.bytes + alen(f), alen(f));
            memcpy(r->addr0, c->key.bytes, alen(f));
            r->port1 = key_port(c->key.bytes, f, 1);
            r->port0 = key_port(c->key.bytes, f, 0);
            if (c->mapping[0])
                ipfw_get_mapping(c, r->dnat_addr, &r->dnat_port, 0, 0);
            if (c->mapping[1])
                ipfw_get_mapping(c, r->snat_addr, &r->snat_port, 1, 0);
            uint32_t proto = key_proto(&c->key, f);
            r->proto = uint8_t(proto);
            r->family = f;
            // Only TCP states are exported; the UDP and ICMP numbers serve to pick a list and a
            // timeout.
            r->state = proto == PROTO_TCP ? c->state : 0;
            r->mark = c->mark;
            r->packets[0] = c->packets[0];
            r->packets[1] = c->packets[1];
            r->idle = now - c->last_seen;
        }
    }
    return i;
}

// Must run before the connection lookup, since later fragments carry no ports of their own. The
// first fragment stores its ports under addresses, identification, tag and protocol; later ones
// get a made-up header in `substitute`, which the parse cache then points to, so those 20 bytes
// must outlive its use. Returns -1 when a first fragment cannot be tracked, else 0.
int ipfw_frag_handle(struct ipfw *fw, uint32_t tag, struct packet *packet, uint32_t f,
                     uint8_t *substitute)
{
    struct ipfw_hdr *h = ipfw_hdr_of(packet);
    if (h->proto != PROTO_TCP && h->proto != PROTO_UDP)
        return 0;
    bool v6 = f == IPFW_IP6;
    uint16_t offset = h->frag & (v6 ? IPFW_IP6_OFFSET : IPFW_IP4_OFFSET);
    bool more = h->frag & (v6 ? IPFW_IP6_MF : IPFW_IP4_MF);
    // Offset zero with no more to follow is a whole packet, which needs no entry.
    if (!offset && !more)
        return 0;
    uint8_t key[IPFW_KEY6];
    size_t a = alen(f);
    uint32_t proto = h->proto;
    memcpy(key, dst_of(h->ip, f), a);
    memcpy(key + a, src_of(h->ip, f), a);
    memcpy(key + 2 * a, &h->ident, 4);
    memcpy(key + 2 * a + 4, &tag, 4);
    memcpy(key + 2 * a + 8, &proto, 4);
    struct hashlink *l = hashtable_find(fw->fragtables[f], key);
    struct ipfw_frag *fr = l ? container_of(l, struct ipfw_frag, hlink) : nullptr;
    uint32_t now = ipfw_now();
    // Only a first fragment can create an entry, because it alone holds the ports. If one already
    // exists, a repeated first fragment reuses it and the stored ports stay as they are.
    if (!fr && !offset) {
        if (!h->transport || h->translen < (proto == PROTO_TCP ? 20 : 8))
            return -1;
        if (fw->fragpools[f]->info.memUsedObjects >= IPFW_MAX_FRAGS)
            return -1;
        fr = static_cast<struct ipfw_frag *>(mempool_zalloc(fw->fragpools[f]));
        if (!fr)
            return -1;
        fr->family = f;
        memcpy(&fr->sport, h->transport, 2);
        memcpy(&fr->dport, h->transport + 2, 2);
        fr->time = now;
        memcpy(fr->key, key, keylen(f));
        hashlink_init(&fr->hlink);
        list_append(&fw->frags, &fr->link);
        hashtable_insert(fw->fragtables[f], &fr->hlink);
        if (log_enabled__(LOG_IPFW, 3)) {
            char text[256];
            LOG(LOG_IPFW, 3, "CREATE %s", frag_text(fr, text, sizeof text));
        }
    }
    if (!fr) {
        h->transport = nullptr; // evaluated without a transport header
        h->translen = 0;
        return 0;
    }
    // A new entry was linked just above, so this holds for new and old alike. Relinking keeps the
    // list ordered by time.
    list_unlink(&fr->link);
    if (more) {
        fr->time = now;
        list_append(&fw->frags, &fr->link);
    } else {
        // The last fragment backdates the entry by its whole life and puts it at the head, so the
        // next ipfw_expire removes it. Until then, fragments that arrive late can still find it.
        fr->time = now - IPFW_FRAG_LIFE;
        list_prepend(&fw->frags, &fr->link);
    }
    // A first fragment keeps its own header, so that NAT corrects the
    // checksum the reassembled datagram carries.
    if (!offset)
        return 0;
    memset(substitute, 0, 20);
    memcpy(substitute, &fr->sport, 2);
    memcpy(substitute + 2, &fr->dport, 2);
    if (proto == PROTO_TCP) {
        // The upper four bits give the header length in 32-bit words: 5 words are the 20 bytes set
        // below. The zeroed flags byte keeps ipfw_conn_update from changing the TCP state.
        substitute[12] = 5 << 4;
        h->translen = 20;
    } else {
        // Low byte of the UDP length field, giving 8: a header without data.
        substitute[5] = 8;
        h->translen = 8;
    }
    h->transport = substitute;
    return 0;
}

uint32_t ipfw_frag_count(const struct ipfw *fw, uint32_t f)
{
    return hashtable_count(fw->fragtables[f]);
}

// Adds a second key under which the translated packets find this connection. With A:40000 to B:443
// translated to source N:50000, the new key is N:50000, B:443, which is what the reply yields in
// ipfw_conn_key. Returns 0, or -1 with connection and port table as before. The slot for `which`
// should be empty, because deletion releases only the key stored there.
int ipfw_conn_map(struct ipfw *fw, struct ipfw_conn *c, int direction, int which,
                  const struct ipfw_addr_spec *target)
{
    which = which ? 1 : 0;
    uint32_t f = c->iptype;
    size_t a = alen(f);
    // Picks the endpoint to rewrite. For direction 1 the source is endpoint 0, so SNAT gives 1 ^ 1
    // = 0 and DNAT gives 1 ^ 0 = 1; direction 0 swaps them.
    int side = (direction ? 1 : 0) ^ which;
    // When the other kind of NAT was applied first, this one builds on its key, so the final key
    // carries both translations.
    const uint8_t *base = c->mapping[!which] ? c->mapping[!which]->bytes : c->key.bytes;
    uint32_t proto = key_proto(&c->key, f), tag;
    memcpy(&tag, c->key.bytes + off_tag(f), 4);
    const uint8_t *uaddr = base + side * a;
    uint16_t uport = key_port(base, f, side);

    // Allocated before the port, so that running out of memory leaves no port reference to give
    // back.
    auto *k = static_cast<struct ipfw_key *>(mempool_zalloc(fw->keypools[f]));
    if (!k)
        return -1;
    uint8_t addr[16];
    if (which)
        (f == IPFW_IP6 ? ipmap_snat_addr6 : ipmap_snat_addr4)(target->addr, target->prefix, uaddr, addr);
    else
        (f == IPFW_IP6 ? ipmap_dnat_addr6 : ipmap_dnat_addr4)(target->addr, target->prefix, addr);
    uint16_t port = 0;
    bool held = false;
    size_t nranges = std::min<size_t>(target->nports, IPFW_MAX_PORTS);
    if (proto == PROTO_TCP || proto == PROTO_UDP) {
        if (which) {
            port = (f == IPFW_IP6 ? ipmap_alloc_port6 : ipmap_alloc_port4)(
                fw->ipmap, uaddr, addr, target->ports, nranges, proto, uport, tag);
            // Only SNAT ports of TCP and UDP are counted references. This flag decides whether a
            // failure below, or the deletion later, has to release one.
            held = port != 0;
        } else {
            // Without ranges DNAT keeps the original port. A port drawn at random is not reserved,
            // so a clash shows only in the table lookup below.
            port = nranges ? portmap_random_port(target->ports, nranges) : uport;
        }
        // Zero stands for failure in both branches, so a DNAT without ranges also fails for a
        // packet whose own port is 0. For other protocols zero is normal and is not tested.
        if (!port) {
            mempool_release(fw->keypools[f], k);
            return -1;
        }
    }
    memcpy(k->bytes, base, keylen(f));
    memcpy(k->bytes + side * a, addr, a);
    uint16_t nport = htons(port);
    memcpy(k->bytes + off_port0(f) + 2 * side, &nport, 2);
    // A translated tuple that is already another connection's key would make
    // both connections unreachable for one of their directions.  One of this
    // connection's own keys means the translation changed nothing: packets
    // with that tuple find the connection already, so the key stays out of
    // the table (removing it later is then a no-op).
    struct hashlink *same = hashtable_find(fw->conntables[f], k->bytes);
    if (same && container_of(same, struct ipfw_key, link)->conn != c) {
        if (held)
            (f == IPFW_IP6 ? ipmap_release_port6 : ipmap_release_port4)(fw->ipmap, uaddr, addr,
                                                                        proto, uport, tag);
        mempool_release(fw->keypools[f], k);
        return -1;
    }
    if (held) {
        // Copies the allocation's arguments for ipfw_conn_delete; from here on the connection owns
        // the port reference.
        memcpy(c->snat_uaddr, uaddr, a);
        memcpy(c->snat_taddr, addr, a);
        c->snat_uport = uport;
        c->snat_port_held = 1;
    }
    k->conn = c;
    hashlink_init(&k->link);
    c->mapping[which] = k;
    c->side[which] = uint8_t(side);
    if (!same)
        hashtable_insert(fw->conntables[f], &k->link);
    if (log_enabled__(LOG_IPFW, 3)) {
        char text[256];
        LOG(LOG_IPFW, 3, "%s %s", which ? "SNAT" : "DNAT", ipfw_conn_text(c, text));
    }
    return 0;
}
