/*
 * Keeps devices, sockets, nodes, flows and groups findable under several keys at once, through
 * hash links embedded in the objects themselves. For devices, sockets, nodes and flows one index
 * carries a release callback and so owns the object; the other indexes only point at it. An insert
 * function links an object into the indexes that apply to it and the matching remove function
 * takes it out again. Finders build their key in the same byte layout as the extract callbacks, so
 * both must change together. Fields that form a key must not change while the object is linked.
 */
#include "vantreld/vtrd_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/hash.h"
#include "libcommon/log.h"
#include "libcommon/md5.h"
#include "libcommon/strings.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"

namespace
{

// Keys that are not stored whole in the objects are assembled by these
// extract callbacks; `field` is the object's start (key offset = -link offset).

// Flows by IPv4: Ethernet device ID, VLAN ID, IPv4 address.
const void *flow_inet_key(const void *field, void *scratch, size_t, unsigned)
{
    auto flow = static_cast<const struct vtrd_flow *>(field);
    auto k = static_cast<uint8_t *>(scratch);
    // Ten bytes: device at 0, VLAN at 4, address at 6. vtrd_table_find_flow_by_inet builds the
    // same layout by hand. The fields go in by memcpy because they are packed without padding and
    // the address lands on an offset that is not a multiple of four.
    memcpy(k, &flow->mib.vtrFlowEthDevice, 4);
    memcpy(k + 4, &flow->mib.vtrFlowVlan, 2);
    memcpy(k + 6, &flow->mib.vtrFlowInet, 4);
    return k;
}

// Flows by IPv6, one link per address: the links lie side by side, so the
// field of link i is 16 * i bytes past the flow's start.
const void *flow_inet6_key(const void *field, void *scratch, size_t, unsigned index)
{
    // The table steps back by the offset of link 0 whichever link it holds, so link 3 arrives as
    // the flow's start plus three links. Taking those three links off again gives the real flow,
    // and the same index then picks address 3.
    auto flow = reinterpret_cast<const struct vtrd_flow *>(static_cast<const char *>(field) -
                                                           sizeof(struct hashlink) * index);
    auto k = static_cast<uint8_t *>(scratch);
    memcpy(k, &flow->mib.vtrFlowEthDevice, 4);
    memcpy(k + 4, &flow->mib.vtrFlowVlan, 2);
    memcpy(k + 6, flow->mib.vtrFlowInet6[index], 16);
    return k;
}

// Flow IDs match in either orientation, so the hash is symmetric in the halves.
uint32_t flow_id_hash(const void *key, size_t, uint32_t seed)
{
    // Both halves must use the same seed: XOR does not care about order, so A|B and B|A land in
    // the same bucket only if each half hashes alike in either place.
    auto k = static_cast<const uint8_t *>(key);
    return hash_fnv1a(k, 6, seed) ^ hash_fnv1a(k + 6, 6, seed);
}

// Gives zero for a match and nonzero otherwise; it is no ordering. For candidate A|B and key B|A
// the first test fails, then A is compared with the key's second half and B with its first, and
// both agree.
int flow_id_compare(const void *candidate, const void *key, size_t)
{
    auto a = static_cast<const uint8_t *>(candidate);
    auto b = static_cast<const uint8_t *>(key);
    if (memcmp(a, b, 12) == 0)
        return 0;
    return memcmp(a, b + 6, 6) != 0 || memcmp(a + 6, b, 6) != 0;
}

// Sockets: the part of the address that names the socket, by family.
size_t sockaddr_key(const uint8_t *sa, uint8_t *out)
{
    // The family always leads the output, so addresses of different families never compare equal
    // even when their keys have the same length. At most 20 bytes are written, which fits the
    // 28-byte buffers of the callers.
    uint16_t family;
    memcpy(&family, sa, 2);
    memcpy(out, &family, 2);
    switch (family) {
    case AF_INET: // port, address
        // Six bytes cover the 2-byte port and the 4-byte address that follows it, which with the
        // family makes 8. The padding behind them in a sockaddr_in is left out.
        memcpy(out + 2, sa + 2, 6);
        return 8;
    case AF_INET6: // port, then the address after the flow label
        memcpy(out + 2, sa + 2, 2);
        memcpy(out + 4, sa + 8, 16);
        return 20;
    case AF_PACKET: // sockaddr_ll: interface index at 4
        // The protocol field at offset 2 is skipped, so the interface alone tells packet sockets
        // apart.
        memcpy(out + 2, sa + 4, 4);
        return 6;
    case AF_XDP: // sockaddr_xdp: interface index at 4
        // Flags and queue ID stay out of the key, so two XDP sockets on one interface count as the
        // same address here.
        memcpy(out + 2, sa + 4, 4);
        return 6;
    default:
        return 2;
    }
}

// Has to hash exactly the bytes that sockaddr_compare looks at. Hashing the raw 28 bytes would
// send two addresses that differ only in, say, the IPv6 flow label to different buckets although
// they compare equal.
uint32_t sockaddr_hash(const void *key, size_t, uint32_t seed)
{
    uint8_t k[28];
    size_t n = sockaddr_key(static_cast<const uint8_t *>(key), k);
    return hash_fnv1a(k, n, seed);
}

// The length check comes first so that memcmp runs over bytes that sockaddr_key wrote in both
// buffers. A packet and an XDP socket both give 6 bytes but differ in the leading family.
int sockaddr_compare(const void *candidate, const void *key, size_t)
{
    uint8_t a[28], b[28];
    size_t na = sockaddr_key(static_cast<const uint8_t *>(candidate), a);
    size_t nb = sockaddr_key(static_cast<const uint8_t *>(key), b);
    return na != nb || memcmp(a, b, na) != 0;
}

// Sockets by IPv4 / IPv6: tunnel protocol, address.
const void *sock_inet_key(const void *field, void *scratch, size_t, unsigned)
{
    auto sock = static_cast<const struct vtrd_sock *>(field);
    auto k = static_cast<uint8_t *>(scratch);
    k[0] = sock->mib.vtrSockProto;
    // Offset 4 is the address in a sockaddr_in. The port at offset 2 is not part of the key, so
    // several sockets may share one key, which is why this index is a multitable.
    memcpy(k + 1, sock->mib.vtrSockAddress.bytes + 4, 4);
    return k;
}

const void *sock_inet6_key(const void *field, void *scratch, size_t, unsigned)
{
    auto sock = static_cast<const struct vtrd_sock *>(field);
    auto k = static_cast<uint8_t *>(scratch);
    k[0] = sock->mib.vtrSockProto;
    // Offset 8 is the address in a sockaddr_in6, behind port and flow label. One protocol byte and
    // 16 address bytes make the 17 that vtrd_table_find_socket6 looks up.
    memcpy(k + 1, sock->mib.vtrSockAddress.bytes + 8, 16);
    return k;
}

// Nodes by peer: family, then the IPv4 or IPv6 address, zero-filled.
bool peer_key(const struct vtrd_sockaddr *sa, uint8_t out[17])
{
    // All 17 bytes are compared whatever the family. An IPv4 key fills only five of them, so the
    // other twelve must be cleared or equal addresses would not match.
    memset(out, 0, 17);
    if (sa->family == AF_INET)
        memcpy(out + 1, sa->bytes + 4, 4);
    else if (sa->family == AF_INET6)
        memcpy(out + 1, sa->bytes + 8, 16);
    else
        return false;
    out[0] = uint8_t(sa->family);
    return true;
}

const void *node_peer_key(const void *field, void *scratch, size_t, unsigned)
{
    auto node = static_cast<const struct vtrd_node *>(field);
    // The result can be ignored because vtrd_table_insert_node links a node here only when its
    // peer is IPv4 or IPv6, the two cases in which peer_key succeeds.
    peer_key(&node->mib.vtrNodePeer, static_cast<uint8_t *>(scratch));
    return scratch;
}

// Groups by address: group MAC, VLAN ID, Ethernet device ID of the member.
void group_addr_key(const uint8_t *mac, uint16_t vlan, uint32_t dev_id, uint8_t out[12])
{
    memcpy(out, mac, 6);
    memcpy(out + 6, &vlan, 2);
    memcpy(out + 8, &dev_id, 4);
}

const void *group_addr_extract(const void *field, void *scratch, size_t, unsigned)
{
    auto g = static_cast<const struct vtrd_group *>(field);
    // VLAN and device come from the flow the group belongs to, so g->flow must be set before the
    // group is linked and must stay valid while it is.
    group_addr_key(g->mac, g->flow->mib.vtrFlowVlan, g->flow->mib.vtrFlowEthDevice,
                   static_cast<uint8_t *>(scratch));
    return scratch;
}

// Groups by MAC suffix: the last four bytes of the MAC, Ethernet device ID.
void group_suffix_key(const uint8_t *mac, uint32_t dev_id, uint8_t out[8])
{
    // Takes bytes 2 to 5 of the MAC: 01:00:5e:01:02:03 gives 5e 01 02 03. The first two bytes and
    // the VLAN do not count, so this key is wider than the one of group_addr_key.
    memcpy(out, mac + 2, 4);
    memcpy(out + 4, &dev_id, 4);
}

const void *group_suffix_extract(const void *field, void *scratch, size_t, unsigned)
{
    auto g = static_cast<const struct vtrd_group *>(field);
    group_suffix_key(g->mac, g->flow->mib.vtrFlowEthDevice, static_cast<uint8_t *>(scratch));
    return scratch;
}

// Release callbacks of the owning indexes.
void release_flow(void *element)
{
    auto flow = static_cast<struct vtrd_flow *>(element);
    // The node is fetched first and the notification sent while the flow is still intact, since
    // the node's own callback then disposes of the flow. The node must therefore outlive its flows
    // in the table.
    struct vtrd_node *node = flow->node;
    vtrd_ctl_notify_delete_flow(node->ctl, node, flow);
    node->ops.release_flow(flow);
}

void release_node(void *element)
{
    auto node = static_cast<struct vtrd_node *>(element);
    // The notification reads the node, so it has to precede the release, which may give up the
    // last reference.
    vtrd_ctl_notify_delete_node(node->ctl, node);
    vtrd_node_release(node);
}

void release_socket(void *element)
{
    vtrd_sock_release(static_cast<struct vtrd_sock *>(element));
}

void release_device(void *element)
{
    auto dev = static_cast<struct vtrd_dev *>(element);
    // Same order as for nodes: the listener sees the device before the table's reference to it
    // goes.
    vtrd_ctl_notify_delete_device(dev->ctl, dev);
    vtrd_dev_release(dev);
}

// Describes one index in terms of offsets inside the element. The defaults suit a key stored whole
// in the object and compared byte by byte, and an index without a release callback does not own
// what it holds.
struct index_spec {
    int keylen;
    int keyoffset; // of the key in the element, or -1 for an extract callback
    int linkoffset;
    hash_fn hashfun = nullptr;
    hashtable_compare_fn compare = memcmp;
    hashtable_extract_fn extract = nullptr;
    hashtable_release_fn release = nullptr;
};

struct hashtable_options options_of(const index_spec &s)
{
    // Starts from the library's fixed options and overrides only what the spec names. A missing
    // hash function becomes hash_golden, which takes the key length and so works for the odd
    // sizes.
    struct hashtable_options o = hashtable_fixed_options;
    o.keylen = s.keylen;
    o.hashfun = s.hashfun ? s.hashfun : hash_golden;
    o.compare = s.compare;
    o.extract = s.extract;
    o.release = s.release;
    return o;
}

int key_from_link(const index_spec &s)
{
    // The table knows only links, so the key position is given relative to the link. A key at
    // offset 40 and a link at 100 give -60; with an extract callback the same link gives -100,
    // which leads to the object's start.
    return s.extract ? -s.linkoffset : s.keyoffset - s.linkoffset;
}

// The stride is nonzero only for an element that has several links in the same table, as a flow
// has for its IPv6 addresses.
struct hashtable *make_hashtable(const index_spec &s, int keystride = 0)
{
    struct hashtable_options o = options_of(s);
    return hashtable_create(s.keylen, keystride, key_from_link(s), s.linkoffset, false, false, &o);
}

// Unlike a plain hashtable this kind keeps elements of equal key together in one group, and a
// lookup returns the group's head.
struct multitable *make_multitable(const index_spec &s)
{
    struct hashtable_options o = options_of(s);
    return multitable_create(s.keylen, key_from_link(s), s.linkoffset, false, false, &o);
}

inline unsigned flow_group_flag(const struct vtrd_flow *flow)
{
    // The lowest bit of the first MAC byte is the group bit: 01:00:5e:00:00:01 gives 1,
    // 02:00:00:00:00:01 gives 0.
    return flow->mib.vtrClientMAC[0] & 1;
}

inline unsigned flow_bcast_table(const struct vtrd_flow *flow)
{
    // Yields 0 to 7, given a two-bit class field: a group flow of broadcast class 2 goes to table
    // 4 + 2 = 6. vtrd_table_find_flow_bcast does the same sum from its arguments.
    return 4 * flow_group_flag(flow) +
           ((flow->mib.vtrFlowFlags & VTRD_FLOW_BCAST_MASK) >> VTRD_FLOW_BCAST_SHIFT);
}

inline unsigned flow_mcast_table(const struct vtrd_flow *flow)
{
    // The multicast half of the same array, 8 to 15: a group flow of class 3 goes to 8 + 4 + 3 =
    // 15, a client flow of class 0 to 8.
    return 8 + 4 * flow_group_flag(flow) +
           ((flow->mib.vtrFlowFlags & VTRD_FLOW_MCAST_MASK) >> VTRD_FLOW_MCAST_SHIFT);
}

inline unsigned flow_inet6_count(const struct vtrd_flow *flow)
{
    // Caps the stored count so that a larger value cannot lead the insertion loop past link 7.
    return flow->mib.vtrFlowInet6Count < 8 ? flow->mib.vtrFlowInet6Count : 8;
}

template <typename T> T *element_of(struct multitable *mt, struct multitable_link *link)
{
    // Passes null through, so that a finder can wrap the lookup directly and return null for a key
    // that is not there.
    return link ? static_cast<T *>(multitable_element(mt, link)) : nullptr;
}

template <typename T> T *element_of(struct hashtable *ht, struct hashlink *link)
{
    return link ? static_cast<T *>(hashtable_element(ht, link)) : nullptr;
}

} // namespace

struct vtrd_table *vtrd_table_create(struct vtrd_ctl *ctl)
{
    // Zeroed memory matters: until an index is created its pointer is null, and vtrd_table_destroy
    // uses that to tell how far a failed creation got.
    auto t = static_cast<struct vtrd_table *>(calloc(1, sizeof(struct vtrd_table)));
    if (!t) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    t->ctl = ctl;
    // A scratch buffer for sorting chain links, shared by vtrd_table_find_node_by_identity and
    // vtrd_table_index_node. Its contents last only until the next call of either.
    array_init(&t->links, sizeof(struct vantreld_link));

    using F = struct vtrd_flow;
    using N = struct vtrd_node;
    using S = struct vtrd_sock;
    using G = struct vtrd_group;

    // The owning index of flows, and the one that decides whether a flow counts as being in the
    // table. Twelve bytes are the two 6-byte halves that flow_id_hash handles.
    t->flows_by_id =
        make_hashtable({12, int(offsetof(F, mib.vtrFlowId)), int(offsetof(F, _id_link)),
                        flow_id_hash, flow_id_compare, nullptr, release_flow});
    t->flows_by_inet = make_hashtable(
        {10, -1, int(offsetof(F, _inet_link)), hash_golden10, memcmp, flow_inet_key});
    // 4 + 2 + 16 bytes. The stride makes the table pass flow_inet6_key the number of the link,
    // without which each link would yield the first address.
    t->flows_by_inet6 = make_hashtable(
        {22, -1, int(offsetof(F, _inet6_links)), hash_golden, memcmp, flow_inet6_key},
        int(sizeof(struct hashlink)));
    // The key is 12 bytes long but starts at the 6-byte BSSID, so it runs on into the field behind
    // it. vtrClientMAC must directly follow vtrFlowBSSID in the structure for the lookup by BSSID
    // and client to work.
    t->flows_by_bssid = make_multitable(
        {12, int(offsetof(F, mib.vtrFlowBSSID)), int(offsetof(F, _bssid_link)), hash_golden12});
    t->flows_by_client = make_multitable(
        {6, int(offsetof(F, mib.vtrClientMAC)), int(offsetof(F, _client_link)), hash_golden6});
    bool ok = t->flows_by_id && t->flows_by_inet && t->flows_by_inet6 && t->flows_by_bssid &&
              t->flows_by_client;
    // Tables 0 to 7 use the broadcast link and 8 to 15 the multicast link. A flow sits in one
    // table of each half at the same time, which one shared link could not do.
    for (int i = 0; i < 16 && ok; i++) {
        int link = i < 8 ? int(offsetof(F, _bcast_link)) : int(offsetof(F, _mcast_link));
        t->classes[i] =
            make_multitable({4, int(offsetof(F, mib.vtrFlowEthDevice)), link, hash_golden4});
        ok = t->classes[i] != nullptr;
    }
    // Holds only flows whose client MAC is a group address, keyed by node, so that a node's group
    // flow is found without a walk over its flows.
    t->group_flows = make_multitable(
        {4, int(offsetof(F, mib.vtrFlowNode)), int(offsetof(F, _group_client_link)), hash_golden4});
    t->nodes_by_id = make_hashtable({4, int(offsetof(N, mib.vtrNodeId)), int(offsetof(N, _id_link)),
                                     hash_golden4, memcmp, nullptr, release_node});
    // Does not own its nodes and is filled by vtrd_table_index_node rather than at insertion,
    // since a node's identity may depend on links that are known only later.
    t->nodes_by_identity = make_hashtable(
        {16, int(offsetof(N, identity)), int(offsetof(N, _identity_link)), hash_golden16});
    t->nodes_by_peer =
        make_multitable({17, -1, int(offsetof(N, _peer_link)), hash_golden, memcmp, node_peer_key});
    // The nominal key length of 28 is the whole stored address; sockaddr_hash and sockaddr_compare
    // ignore that length and pick the bytes that count for the family.
    t->sockets_by_addr =
        make_hashtable({28, int(offsetof(S, mib.vtrSockAddress)), int(offsetof(S, _addr_link)),
                        sockaddr_hash, sockaddr_compare, nullptr, release_socket});
    t->sockets_by_dev = make_multitable(
        {4, int(offsetof(S, mib.vtrSockDevice)), int(offsetof(S, _dev_link)), hash_golden4});
    // This index and the IPv6 one below share the _inet_link of a socket. That works because a
    // socket has one family and so is in at most one of them.
    t->sockets_by_inet =
        make_multitable({5, -1, int(offsetof(S, _inet_link)), hash_golden, memcmp, sock_inet_key});
    t->sockets_by_inet6 = make_multitable(
        {17, -1, int(offsetof(S, _inet_link)), hash_golden, memcmp, sock_inet6_key});
    t->devices = make_hashtable({4, int(offsetof(struct vtrd_dev, mib.vtrDevId)),
                                 int(offsetof(struct vtrd_dev, _table_link)), hash_golden4, memcmp,
                                 nullptr, release_device});
    t->groups_by_addr = make_multitable(
        {12, -1, int(offsetof(G, _addr_link)), hash_golden12, memcmp, group_addr_extract});
    t->groups_by_suffix = make_multitable(
        {8, -1, int(offsetof(G, _suffix_link)), hash_golden8, memcmp, group_suffix_extract});
    // One check covers all indexes; creation simply carries on after a failure, and the half-built
    // table is then taken apart by the normal destroy function.
    ok = ok && t->group_flows && t->nodes_by_id && t->nodes_by_identity && t->nodes_by_peer &&
         t->sockets_by_addr && t->sockets_by_dev && t->sockets_by_inet && t->sockets_by_inet6 &&
         t->devices && t->groups_by_addr && t->groups_by_suffix;
    if (!ok) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Memory allocation failed");
        vtrd_table_destroy(t);
        return nullptr;
    }
    return t;
}

void vtrd_table_destroy(struct vtrd_table *t)
{
    if (!t)
        return;
    // Indexes that do not own go first, so that releasing an owner finds its
    // object linked nowhere else.
    for (auto &c : t->classes)
        if (c)
            multitable_clear(c);
    if (t->group_flows)
        multitable_clear(t->group_flows);
    if (t->flows_by_bssid)
        multitable_clear(t->flows_by_bssid);
    if (t->flows_by_client)
        multitable_clear(t->flows_by_client);
    if (t->flows_by_inet6)
        hashtable_clear(t->flows_by_inet6);
    if (t->flows_by_inet)
        hashtable_clear(t->flows_by_inet);
    if (t->groups_by_addr)
        multitable_clear(t->groups_by_addr);
    if (t->groups_by_suffix)
        multitable_clear(t->groups_by_suffix);
    // Flows go before nodes, because release_flow reads the flow's node for its callbacks. The
    // group indexes are already empty by now, as a group's key is read through its flow.
    if (t->flows_by_id)
        hashtable_clear(t->flows_by_id);
    if (t->nodes_by_peer)
        multitable_clear(t->nodes_by_peer);
    if (t->nodes_by_identity)
        hashtable_clear(t->nodes_by_identity);
    // Drops the table's references to nodes. By now neither the flows nor the peer and identity
    // indexes refer to them from this table.
    if (t->nodes_by_id)
        hashtable_clear(t->nodes_by_id);
    if (t->sockets_by_dev)
        multitable_clear(t->sockets_by_dev);
    if (t->sockets_by_inet)
        multitable_clear(t->sockets_by_inet);
    if (t->sockets_by_inet6)
        multitable_clear(t->sockets_by_inet6);
    if (t->sockets_by_addr)
        hashtable_clear(t->sockets_by_addr);
    if (t->devices)
        hashtable_clear(t->devices);

    // The indexes themselves are freed only after every one has been emptied, so a release
    // callback that still looks into another index finds a valid, empty one.
    for (auto &c : t->classes)
        multitable_delete(c);
    multitable_delete(t->group_flows);
    multitable_delete(t->flows_by_bssid);
    multitable_delete(t->flows_by_client);
    hashtable_delete(t->flows_by_inet6);
    hashtable_delete(t->flows_by_inet);
    multitable_delete(t->groups_by_addr);
    multitable_delete(t->groups_by_suffix);
    hashtable_delete(t->flows_by_id);
    multitable_delete(t->nodes_by_peer);
    hashtable_delete(t->nodes_by_identity);
    hashtable_delete(t->nodes_by_id);
    multitable_delete(t->sockets_by_dev);
    multitable_delete(t->sockets_by_inet);
    multitable_delete(t->sockets_by_inet6);
    hashtable_delete(t->sockets_by_addr);
    hashtable_delete(t->devices);
    array_purge(&t->links);
    free(t);
}

// Devices.

struct vtrd_dev *vtrd_table_find_device(struct vtrd_table *t, uint32_t id)
{
    return element_of<struct vtrd_dev>(t->devices, hashtable_find(t->devices, &id));
}

void vtrd_table_insert_device(struct vtrd_table *t, struct vtrd_dev *dev)
{
    // A used link means that the device is already in, so inserting it twice changes nothing and
    // displaces nothing.
    if (hashlink_used(&dev->_table_link))
        return;
    // Insertion returns the link it pushed out, if any. That device is no longer reachable through
    // the table, so the table's reference to it is given up at once.
    struct hashlink *old = hashtable_insert(t->devices, &dev->_table_link);
    if (old) // a device of the same interface: the newest one is indexed
        vtrd_dev_release(element_of<struct vtrd_dev>(t->devices, old));
}

void vtrd_table_remove_device(struct vtrd_table *t, struct vtrd_dev *dev)
{
    // Listeners hear of the deletion only when the device was really linked, so a repeated call
    // stays silent. This function does not itself call vtrd_dev_release.
    if (hashtable_remove(t->devices, &dev->_table_link))
        vtrd_ctl_notify_delete_device(t->ctl, dev);
}

size_t vtrd_table_count_devices(const struct vtrd_table *t)
{
    return hashtable_count(t->devices);
}

// Sockets.

struct vtrd_sock *vtrd_table_find_socket(struct vtrd_table *t, const struct vtrd_sockaddr *addr)
{
    // Matches on the parts picked by sockaddr_key, so an IPv6 address with another flow label
    // still finds its socket.
    return element_of<struct vtrd_sock>(t->sockets_by_addr,
                                        hashtable_find(t->sockets_by_addr, addr));
}

struct vtrd_sock *vtrd_table_find_device_socket(struct vtrd_table *t, uint32_t dev_id)
{
    return element_of<struct vtrd_sock>(t->sockets_by_dev,
                                        multitable_find(t->sockets_by_dev, &dev_id));
}

struct vtrd_sock *vtrd_table_find_socket4(struct vtrd_table *t, const void *addr4, unsigned proto)
{
    // Same layout as sock_inet_key: the protocol, then the address in network order. Only the low
    // 8 bits of the protocol take part, and if several ports match, the group's head is returned.
    uint8_t k[5];
    k[0] = uint8_t(proto);
    memcpy(k + 1, addr4, 4);
    return element_of<struct vtrd_sock>(t->sockets_by_inet, multitable_find(t->sockets_by_inet, k));
}

struct vtrd_sock *vtrd_table_find_socket6(struct vtrd_table *t, const void *addr6, unsigned proto)
{
    uint8_t k[17];
    k[0] = uint8_t(proto);
    memcpy(k + 1, addr6, 16);
    return element_of<struct vtrd_sock>(t->sockets_by_inet6,
                                        multitable_find(t->sockets_by_inet6, k));
}

void vtrd_table_insert_socket(struct vtrd_table *t, struct vtrd_sock *sock)
{
    if (hashlink_used(&sock->_addr_link))
        return;
    // The newest socket of an address is indexed; the one it displaces
    // leaves every index with the table's reference.
    if (struct hashlink *old = hashtable_find(t->sockets_by_addr, &sock->mib.vtrSockAddress)) {
        // The old socket is removed from all its indexes by hand, because a plain insert would
        // displace it only from the address index and leave its device and IP links behind.
        // Removal does not drop the reference, so the release follows.
        auto prev = element_of<struct vtrd_sock>(t->sockets_by_addr, old);
        vtrd_table_remove_socket(t, prev);
        vtrd_sock_release(prev);
    }
    hashtable_insert(t->sockets_by_addr, &sock->_addr_link);
    multitable_insert(t->sockets_by_dev, &sock->_dev_link);
    // The family picks the table for the shared _inet_link, and vtrd_table_remove_socket picks it
    // again the same way. The family must not change in between; packet and XDP sockets get no
    // entry.
    if (sock->mib.vtrSockAddress.family == AF_INET)
        multitable_insert(t->sockets_by_inet, &sock->_inet_link);
    else if (sock->mib.vtrSockAddress.family == AF_INET6)
        multitable_insert(t->sockets_by_inet6, &sock->_inet_link);
}

// Leaves the table's reference with the caller, as vtrd_table_insert_socket shows by releasing the
// socket itself afterwards.
void vtrd_table_remove_socket(struct vtrd_table *t, struct vtrd_sock *sock)
{
    hashtable_remove(t->sockets_by_addr, &sock->_addr_link);
    multitable_remove(t->sockets_by_dev, &sock->_dev_link);
    if (sock->mib.vtrSockAddress.family == AF_INET)
        multitable_remove(t->sockets_by_inet, &sock->_inet_link);
    else if (sock->mib.vtrSockAddress.family == AF_INET6)
        multitable_remove(t->sockets_by_inet6, &sock->_inet_link);
}

size_t vtrd_table_count_sockets(const struct vtrd_table *t)
{
    return hashtable_count(t->sockets_by_addr);
}

// Nodes.

void vtrd_node_identity(const struct vtrd_node_mib *mib, struct vantreld_link *links, size_t count,
                        uint8_t identity[16])
{
    // The identity is an MD5 over the fields that make two nodes of a type the same thing, so they
    // can be found with one fixed 16-byte key. Which fields go in first depends on the type, and
    // the common ones follow.
    struct md5_ctx ctx;
    md5_init(&ctx);
    switch (mib->vtrNodeType) {
    case VTRD_NODE_RADIO:
        md5_update(&ctx, &mib->vtrNodeParam2, 4);
        break;
    case VTRD_NODE_SERVICE:
    case VTRD_NODE_STATION:
        md5_update(&ctx, mib->vtrNodeBSSID, 6);
        md5_update(&ctx, &mib->vtrNodeParam2, 4);
        break;
    case VTRD_NODE_TUNNEL:
    case VTRD_NODE_GENEVE:
    case VTRD_NODE_VXLAN:
    case VTRD_NODE_GRE:
    case VTRD_NODE_PMTU: {
        // Hashes only as much of the address as its family uses, never more than 28 bytes. The
        // port is included, unlike in the peer index, so two tunnels to different ports of one
        // host have different identities.
        size_t n = sockaddr_len(reinterpret_cast<const struct sockaddr *>(&mib->vtrNodePeer));
        md5_update(&ctx, mib->vtrNodePeer.bytes, n < 28 ? n : 28);
        // Each VNI to one peer is a tunnel of its own, not a copy of the first.
        if (mib->vtrNodeType == VTRD_NODE_GENEVE || mib->vtrNodeType == VTRD_NODE_VXLAN)
            md5_update(&ctx, &mib->vtrNodeTypeWord, 4);
        break;
    }
    case VTRD_NODE_ROUTE:
        // Sorts the caller's array in place, so that the same set of links gives the same identity
        // in whatever order it was listed.
        vantreld_links_sort(links, count);
        for (size_t i = 0; i < count; i++) {
            // Each link adds 4 + 1 + 4 + 1 = 10 bytes. Hashing field by field keeps padding bytes
            // and other members out, which could differ between equal links.
            md5_update(&ctx, &links[i].node1, 4);
            md5_update(&ctx, &links[i].port1, 1);
            md5_update(&ctx, &links[i].node2, 4);
            md5_update(&ctx, &links[i].port2, 1);
        }
        break;
    default:
        break;
    }
    // All 16 bytes of the device field count, so unused ones must be filled alike everywhere. The
    // type at the end keeps apart a VXLAN and a Geneve node that have the same peer, VNI and
    // device.
    md5_update(&ctx, mib->vtrNodeDevice, 16);
    md5_update(&ctx, &mib->vtrNodeParam1, 4);
    md5_update(&ctx, &mib->vtrNodeType, 1);
    md5_final(&ctx, identity);
}

struct vtrd_node *vtrd_table_find_node(struct vtrd_table *t, uint32_t id)
{
    return element_of<struct vtrd_node>(t->nodes_by_id, hashtable_find(t->nodes_by_id, &id));
}

struct vtrd_node *vtrd_table_find_node_by_identity(struct vtrd_table *t,
                                                   const struct vtrd_node_mib *mib,
                                                   const struct vantreld_link *links, size_t count)
{
    // The links are copied because vtrd_node_identity sorts what it is given and the caller's
    // array is const. If the buffer cannot grow, the result is null, just as for a node that does
    // not exist.
    t->links.count = 0;
    if (count && array_reserve(&t->links, count) < 0)
        return nullptr;
    if (count)
        memcpy(array_elem(&t->links, 0), links, count * sizeof(*links));
    uint8_t identity[16];
    vtrd_node_identity(mib, count ? array_at<struct vantreld_link>(&t->links, 0) : nullptr, count,
                       identity);
    return element_of<struct vtrd_node>(t->nodes_by_identity,
                                        hashtable_find(t->nodes_by_identity, identity));
}

struct vtrd_node *vtrd_table_find_node_by_peer(struct vtrd_table *t,
                                               const struct vtrd_sockaddr *addr)
{
    uint8_t k[17];
    // A peer that is neither IPv4 nor IPv6 is never indexed, so it is answered without a lookup.
    // The port is not compared; of several nodes with one peer address the head of the group is
    // returned.
    if (!peer_key(addr, k))
        return nullptr;
    return element_of<struct vtrd_node>(t->nodes_by_peer, multitable_find(t->nodes_by_peer, k));
}

void vtrd_table_insert_node(struct vtrd_table *t, struct vtrd_node *node)
{
    if (hashlink_used(&node->_id_link))
        return;
    // The ID is the key, so it has to be set before the node is linked. Counting up before use
    // makes the first ID 1.
    node->mib.vtrNodeId = ++t->last_node_id;
    hashtable_insert(t->nodes_by_id, &node->_id_link);
    // The peer address must be complete by now, since the key is built from it; vtrd_tun_create
    // fills it in first for this reason.
    uint16_t family = node->mib.vtrNodePeer.family;
    if (family == AF_INET || family == AF_INET6)
        multitable_insert(t->nodes_by_peer, &node->_peer_link);
}

int vtrd_table_index_node(struct vtrd_table *t, struct vtrd_node *node)
{
    size_t count = 0;
    struct vantreld_link *links = nullptr;
    const struct vtrd_node_ctl_ops *cops = node->ops.ctl_ops;
    t->links.count = 0;
    if (cops && cops->chain_links) {
        // Called twice: with no buffer it tells how many links there are, then it fills the buffer
        // reserved for them. An error in the second call is treated as no links.
        int n = cops->chain_links(node, nullptr, 0);
        if (n > 0) {
            if (array_reserve(&t->links, size_t(n)) < 0)
                return -1;
            links = array_at<struct vantreld_link>(&t->links, 0);
            n = cops->chain_links(node, links, size_t(n));
            count = n > 0 ? size_t(n) : 0;
        }
    } else {
        errno = EOPNOTSUPP;
    }
    vtrd_node_identity(&node->mib, links, count, node->identity);
    if (hashlink_used(&node->_identity_link))
        hashtable_remove(t->nodes_by_identity, &node->_identity_link);
    // A node that already holds this identity is displaced from this index only; it can still be
    // found by ID and by peer.
    hashtable_insert(t->nodes_by_identity, &node->_identity_link);
    return 0;
}

void vtrd_table_remove_node(struct vtrd_table *t, struct vtrd_node *node)
{
    int linked = hashtable_remove(t->nodes_by_id, &node->_id_link);
    // The results are joined with |= and not ||, because every removal has to run even after one
    // has succeeded. One notification goes out if the node was in any of the three indexes.
    linked |= hashtable_remove(t->nodes_by_identity, &node->_identity_link);
    linked |= multitable_remove(t->nodes_by_peer, &node->_peer_link);
    if (linked)
        vtrd_ctl_notify_delete_node(t->ctl, node);
}

size_t vtrd_table_count_nodes(const struct vtrd_table *t)
{
    return hashtable_count(t->nodes_by_id);
}

// Flows.

struct vtrd_flow *vtrd_table_find_flow(struct vtrd_table *t, const struct vtrd_flow_id *id)
{
    // Finds the flow in either orientation, so a caller may pass the ID with its two halves
    // swapped.
    return element_of<struct vtrd_flow>(t->flows_by_id, hashtable_find(t->flows_by_id, id));
}

struct vtrd_flow *vtrd_table_find_flow_by_bssid(struct vtrd_table *t, const uint8_t *bssid,
                                                const uint8_t *client)
{
    uint8_t k[12];
    memcpy(k, bssid, 6);
    // The client address passes through vantreld_group_key before the comparison, so the stored
    // vtrClientMAC has to be in the form which that function returns.
    memcpy(k + 6, vantreld_group_key(client), 6);
    return element_of<struct vtrd_flow>(t->flows_by_bssid, multitable_find(t->flows_by_bssid, k));
}

struct vtrd_flow *vtrd_table_find_flow_by_client(struct vtrd_table *t, const uint8_t *client)
{
    // Returns the head of the client's flows, which vtrd_table_touch_flow determines when there is
    // more than one.
    return element_of<struct vtrd_flow>(
        t->flows_by_client, multitable_find(t->flows_by_client, vantreld_group_key(client)));
}

struct vtrd_flow *vtrd_table_find_flow_by_inet(struct vtrd_table *t, uint32_t dev_id, uint16_t vlan,
                                               uint32_t addr4)
{
    uint8_t k[10];
    memcpy(k, &dev_id, 4);
    memcpy(k + 4, &vlan, 2);
    memcpy(k + 6, &addr4, 4);
    return element_of<struct vtrd_flow>(t->flows_by_inet, hashtable_find(t->flows_by_inet, k));
}

struct vtrd_flow *vtrd_table_find_flow_by_inet6(struct vtrd_table *t, uint32_t dev_id,
                                                uint16_t vlan, const void *addr6)
{
    uint8_t k[22];
    memcpy(k, &dev_id, 4);
    memcpy(k + 4, &vlan, 2);
    memcpy(k + 6, addr6, 16);
    return element_of<struct vtrd_flow>(t->flows_by_inet6, hashtable_find(t->flows_by_inet6, k));
}

struct vtrd_flow *vtrd_table_find_flow_bcast(struct vtrd_table *t, uint32_t dev_id, unsigned group,
                                             unsigned cls)
{
    // The masks keep the index within 0 to 7 for any argument: group 1 and class 2 give 6, and a
    // class of 5 counts as 1.
    struct multitable *mt = t->classes[(4 * (group & 1) + (cls & 3))];
    return element_of<struct vtrd_flow>(mt, multitable_find(mt, &dev_id));
}

struct vtrd_flow *vtrd_table_find_flow_mcast(struct vtrd_table *t, uint32_t dev_id, unsigned group,
                                             unsigned cls)
{
    // Group 1 and class 2 give 8 + 6 = 14, the table that flow_mcast_table computes for such a
    // flow.
    struct multitable *mt = t->classes[8 + (4 * (group & 1) + (cls & 3))];
    return element_of<struct vtrd_flow>(mt, multitable_find(mt, &dev_id));
}

struct vtrd_flow *vtrd_table_find_group_flow(struct vtrd_table *t, uint32_t node_id)
{
    return element_of<struct vtrd_flow>(t->group_flows, multitable_find(t->group_flows, &node_id));
}

void vtrd_table_insert_flow(struct vtrd_table *t, struct vtrd_flow *flow)
{
    // While flows_by_id is being emptied its release callbacks run, and a flow added from one of
    // them would refill the table under the walk.
    if (hashtable_clearing(t->flows_by_id))
        return;
    // A flow whose ID is already present, in either orientation, is left out without a word. It is
    // then in no index, and the table does not own it.
    if (hashtable_find(t->flows_by_id, &flow->mib.vtrFlowId))
        return;
    hashtable_insert(t->flows_by_id, &flow->_id_link);
    multitable_insert(t->flows_by_bssid, &flow->_bssid_link);
    // Appended and not inserted, so a new flow queues behind the client's current one and
    // vtrd_table_find_flow_by_client keeps its answer until the new flow is touched.
    multitable_append(t->flows_by_client, &flow->_client_link);
    // The class is read from the flow's flags and client MAC here and read again on removal. To
    // change either, unlink the flow first, change it, then insert it again.
    multitable_insert(t->classes[flow_bcast_table(flow)], &flow->_bcast_link);
    multitable_insert(t->classes[flow_mcast_table(flow)], &flow->_mcast_link);
    if (flow_group_flag(flow))
        multitable_insert(t->group_flows, &flow->_group_client_link);
    // The newest flow owns an address: the one it displaces leaves that index.
    if (flow->mib.vtrFlowInet != 0)
        hashtable_insert(t->flows_by_inet, &flow->_inet_link);
    // Each address takes its own link and can be displaced on its own, so a flow may lose one
    // address to a newer flow and keep the others.
    for (unsigned i = 0; i < flow_inet6_count(flow); i++)
        hashtable_insert(t->flows_by_inet6, &flow->_inet6_links[i]);
    list_for_each(n, &flow->groups)
    {
        auto g = list_entry(n, struct vtrd_group, flow_link);
        multitable_insert(t->groups_by_addr, &g->_addr_link);
        // This kind of table also keeps a count in the head of each group, which
        // vtrd_table_count_groups reads.
        cmultitable_insert(t->groups_by_suffix, &g->_suffix_link);
    }
}

bool vtrd_table_unlink_flow(struct vtrd_table *t, struct vtrd_flow *flow)
{
    // Membership in flows_by_id decides: a flow that is not there was never linked by
    // vtrd_table_insert_flow, or is unlinked already, and its other links are left alone.
    if (!hashtable_remove(t->flows_by_id, &flow->_id_link))
        return false;
    multitable_remove(t->flows_by_bssid, &flow->_bssid_link);
    multitable_remove(t->flows_by_client, &flow->_client_link);
    multitable_remove(t->classes[flow_bcast_table(flow)], &flow->_bcast_link);
    multitable_remove(t->classes[flow_mcast_table(flow)], &flow->_mcast_link);
    // Runs for every flow, though insertion fills this index only for group clients. The same goes
    // for the address indexes below, whose links may be unused or displaced by a newer flow.
    multitable_remove(t->group_flows, &flow->_group_client_link);
    hashtable_remove(t->flows_by_inet, &flow->_inet_link);
    // Walks all links and not the current count, so removal does not depend on vtrFlowInet6Count
    // having stayed the same since insertion.
    for (auto &l : flow->_inet6_links)
        hashtable_remove(t->flows_by_inet6, &l);
    list_for_each(n, &flow->groups)
    {
        auto g = list_entry(n, struct vtrd_group, flow_link);
        multitable_remove(t->groups_by_addr, &g->_addr_link);
        cmultitable_remove(t->groups_by_suffix, &g->_suffix_link);
    }
    return true;
}

void vtrd_table_remove_flow(struct vtrd_table *t, struct vtrd_flow *flow)
{
    // Unlinking alone sends no notification, which suits a caller that only wants to change keys
    // and insert the flow again; this wrapper is for a flow that really goes away.
    if (vtrd_table_unlink_flow(t, flow))
        vtrd_ctl_notify_delete_flow(t->ctl, flow->node, flow);
}

void vtrd_table_touch_flow(struct vtrd_table *t, struct vtrd_flow *flow)
{
    struct multitable_link *l = &flow->_client_link;
    // The head is already what a lookup returns, and a link with an empty _group is not queued
    // behind one. In both cases the order stays as it is.
    if (multitable_is_head(l) || list_isempty(&l->_group))
        return;
    // Taking the link out and inserting it again puts it at the head of the client's group, so the
    // flow used last is the one that vtrd_table_find_flow_by_client returns.
    multitable_remove(t->flows_by_client, l);
    multitable_insert(t->flows_by_client, l);
}

size_t vtrd_table_count_flows(const struct vtrd_table *t)
{
    return hashtable_count(t->flows_by_id);
}

// Groups.

void vtrd_table_insert_group(struct vtrd_table *t, struct vtrd_group *g)
{
    // A link that heads a group or sits in one is already indexed, for instance by
    // vtrd_table_insert_flow, which links all groups of a flow. Inserting it again would damage
    // the lists.
    if (multitable_is_head(&g->_addr_link) || !list_isempty(&g->_addr_link._group))
        return;
    multitable_insert(t->groups_by_addr, &g->_addr_link);
    cmultitable_insert(t->groups_by_suffix, &g->_suffix_link);
}

void vtrd_table_remove_group(struct vtrd_table *t, struct vtrd_group *g)
{
    // Touches only the two indexes. The group stays on its flow's list, so inserting that flow
    // later would index it again unless it is taken off there too.
    multitable_remove(t->groups_by_addr, &g->_addr_link);
    cmultitable_remove(t->groups_by_suffix, &g->_suffix_link);
}

struct vtrd_group *vtrd_table_find_group(struct vtrd_table *t, uint32_t dev_id, uint16_t vlan,
                                         const uint8_t *mac)
{
    uint8_t k[12];
    // Members of one group on the same device and VLAN share this key, so the result is the first
    // of them and the others follow in its _group list.
    group_addr_key(mac, vlan, dev_id, k);
    return element_of<struct vtrd_group>(t->groups_by_addr, multitable_find(t->groups_by_addr, k));
}

unsigned vtrd_table_count_groups(struct vtrd_table *t, uint32_t dev_id, const uint8_t *mac)
{
    uint8_t k[8];
    // Counts by MAC suffix, so members in every VLAN of the device are included, as are groups
    // whose MACs differ only in the first two bytes.
    group_suffix_key(mac, dev_id, k);
    struct cmultitable_link *head = cmultitable_of(multitable_find(t->groups_by_suffix, k));
    // The head carries the number of members, so nothing is walked; no head means no member.
    return head ? head->_count : 0;
}
