// A node type that fills every control slot and a device type, for tests of
// the object table, the node and flow framework and the control handlers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libusock/userver.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_table.h"

namespace vtrd_test
{

struct test_node {
    struct vtrd_node node;
    std::vector<struct vantreld_link> *links; // chain links answered by slot 0
    int slot_calls[34];
    int inputs; // input operation calls
    struct vtrd_flow *last_flow;
    unsigned last_port;
    int tunes;
    int device_updates;
};

struct test_flow {
    struct vtrd_flow flow;
};

struct test_dev {
    struct vtrd_dev dev;
    int transmits;
    struct vtrd_flow *last_flow;
    int sockets_closed;
};

inline struct test_node *tnode(struct vtrd_node *n)
{
    return container_of(n, struct test_node, node);
}

inline struct test_dev *tdev(struct vtrd_dev *d)
{
    return container_of(d, struct test_dev, dev);
}

// Slots taking the node count their calls by slot number.
template <int N, typename... A> int node_slot(struct vtrd_node *n, A...)
{
    tnode(n)->slot_calls[N]++;
    return 0;
}
template <int N, typename... A> int flow_slot(struct vtrd_flow *f, A...)
{
    tnode(f->node)->slot_calls[N]++;
    return 0;
}

inline int chain_links(struct vtrd_node *n, struct vantreld_link *links, size_t count)
{
    struct test_node *t = tnode(n);
    t->slot_calls[0]++;
    if (!t->links)
        return 0;
    if (links)
        memcpy(links, t->links->data(), count * sizeof(*links));
    return int(t->links->size());
}

inline const struct vtrd_node_ctl_ops test_ctl_ops = {
    chain_links,
    node_slot<1, struct dot11_phy_mib *>,
    node_slot<2, struct dot11_lmac_mib *>,
    node_slot<3, const struct dot11_lmac_mib *>,
    node_slot<4, uint8_t *, size_t>,
    node_slot<5, const uint8_t *, size_t>,
    node_slot<6, struct dot11_hmac_mib *>,
    node_slot<7, const struct dot11_hmac_mib *>,
    flow_slot<8, struct dot11_lsta_mib *>,
    flow_slot<9, const struct dot11_lsta_mib *>,
    flow_slot<10, struct dot11_hsta_mib *>,
    flow_slot<11, const struct dot11_rsna_mib *>,
    flow_slot<12, uint16_t>,
    flow_slot<13, uint32_t, uint8_t, const uint8_t *, uint8_t>,
    flow_slot<14>,
    flow_slot<15, uint8_t>,
    flow_slot<16, uint8_t, uint8_t *>,
    flow_slot<17, struct vantreld_quota *>,
    flow_slot<18, const struct vantreld_quota *>,
    node_slot<19, struct ipfw_config *>,
    node_slot<20, const struct ipfw_config *>,
    node_slot<21, uint32_t, uint8_t (*)[6], size_t>,
    node_slot<22, uint32_t, const uint8_t *, uint32_t>,
    node_slot<23, uint32_t, struct ipfw_hostset_entry *, size_t>,
    node_slot<24, uint32_t, const char *, uint32_t>,
    node_slot<25, struct vantreld_tcpip *>,
    node_slot<26, struct ipfw_track_record *, size_t>,
    flow_slot<27, struct macfw_rule_spec *, size_t>,
    flow_slot<28, const struct macfw_rule_spec *, size_t, uint32_t>,
    flow_slot<29, struct ipfw_rule_spec *, size_t>,
    flow_slot<30, const struct ipfw_rule_spec *, size_t, uint32_t>,
    flow_slot<31, char *, size_t>,
    flow_slot<32, const char *>,
    node_slot<33, unsigned, unsigned>,
};

inline void test_node_destroy(struct vtrd_node *n)
{
    vtrd_node_purge(n);
    free(tnode(n));
}

inline struct vtrd_flow *test_new_flow(struct vtrd_node *n, const uint8_t *bssid,
                                       const uint8_t *client, const struct vtrd_flow_id *id)
{
    auto f = static_cast<struct test_flow *>(calloc(1, sizeof(struct test_flow)));
    if (!f)
        return nullptr;
    vtrd_flow_init(&f->flow, n, bssid, client, id);
    return &f->flow;
}

inline void test_release_flow(struct vtrd_flow *f)
{
    vtrd_flow_purge(f);
    free(container_of(f, struct test_flow, flow));
}

inline int test_input(struct vtrd_flow *f, unsigned port, struct packet *)
{
    struct test_node *t = tnode(f->node);
    t->inputs++;
    t->last_flow = f;
    t->last_port = port;
    return 100 + int(port);
}

// Two-port pass-through: what arrives on port p leaves on port p ^ 1.
inline int test_output_mtu(struct vtrd_flow *f, unsigned port, int mtu)
{
    return vtrd_flow_output_mtu(f, port ^ 1, mtu);
}

inline const struct vtrd_node_ops test_node_ops = {
    &test_ctl_ops,
    test_node_destroy,
    nullptr,
    nullptr,
    [](struct vtrd_node *n, unsigned) { tnode(n)->device_updates++; },
    test_new_flow,
    test_release_flow,
    [](struct vtrd_flow *f) { tnode(f->node)->tunes++; },
    test_input,
    test_output_mtu,
    [](struct vtrd_flow *) { return 0; },
};

// A node with ports 0 and 1 of the given encapsulations, in the table with
// the table's reference.
inline struct vtrd_node *make_node(struct vtrd_ctl *ctl, unsigned encap0 = VTRD_ENCAP_ETHER,
                                   unsigned encap1 = VTRD_ENCAP_ETHER,
                                   unsigned type = VTRD_NODE_NULL)
{
    auto t = static_cast<struct test_node *>(calloc(1, sizeof(struct test_node)));
    vtrd_node_init(&t->node, ctl);
    t->node.mib.vtrNodeType = uint8_t(type);
    t->node.mib.vtrNodePort[0].vtrPortFlags = uint16_t(encap0);
    t->node.mib.vtrNodePort[1].vtrPortFlags = uint16_t(encap1);
    t->node.ops = test_node_ops;
    t->node._refcount = 1;
    vtrd_table_insert_node(ctl->table, &t->node);
    // Distinct BSSIDs give the flows of one client distinct IDs on each node.
    const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, uint8_t(t->node.mib.vtrNodeId)};
    memcpy(t->node.mib.vtrNodeBSSID, bssid, 6);
    return &t->node;
}

inline struct vtrd_flow *make_flow(struct vtrd_node *node, const uint8_t *client,
                                   const uint8_t *second = nullptr)
{
    struct vtrd_flow_id id;
    vantreld_flow_id_make(&id, client, second ? second : node->mib.vtrNodeBSSID);
    struct vtrd_flow *f = node->ops.new_flow(node, node->mib.vtrNodeBSSID, client, &id);
    f->_refcount = 1;
    return f;
}

// Drops the Add-Flow reference; the node releases the flow at zero.
inline void drop_flow(struct vtrd_flow *f)
{
    if (--f->_refcount == 0) {
        vtrd_table_remove_flow(f->node->ctl->table, f);
        f->node->ops.release_flow(f);
    }
}

inline void test_dev_destroy(struct vtrd_dev *d)
{
    vtrd_dev_purge(d);
    free(tdev(d));
}

inline int test_transmit(struct vtrd_dev *d, struct packet *, struct vtrd_flow *f, void *)
{
    tdev(d)->transmits++;
    tdev(d)->last_flow = f;
    return 200;
}

inline struct vtrd_sock *test_newsock(struct vtrd_dev *d, const struct vtrd_sockaddr *addr,
                                      unsigned proto)
{
    auto s = static_cast<struct vtrd_sock *>(calloc(1, sizeof(struct vtrd_sock)));
    vtrd_sock_init(s, d, addr, sizeof(*addr), proto, true);
    s->_sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    return s;
}

inline void test_delsock(struct vtrd_sock *s)
{
    tdev(s->dev)->sockets_closed++;
    vtrd_sock_purge(s);
    free(s);
}

inline const struct vtrd_dev_ops test_dev_ops = {
    test_dev_destroy, nullptr, nullptr, nullptr, test_transmit, test_newsock, test_delsock,
};

// A device of `encap`, not bound to an interface, in the table with its reference.
inline struct vtrd_dev *make_dev(struct vtrd_ctl *ctl, uint32_t id, unsigned encap)
{
    auto t = static_cast<struct test_dev *>(calloc(1, sizeof(struct test_dev)));
    vtrd_dev_init(&t->dev, ctl);
    t->dev.mib.vtrDevId = id;
    snprintf(t->dev.mib.vtrDevIfName, sizeof(t->dev.mib.vtrDevIfName), "test%u", id);
    t->dev.mib.vtrDevPort.vtrPortFlags = uint16_t(encap);
    t->dev.mib.vtrDevPort.vtrPortMTU = 1500;
    t->dev.ops = test_dev_ops;
    t->dev._refcount = 1;
    vtrd_table_insert_device(ctl->table, &t->dev);
    return &t->dev;
}

// A daemon object with the table, the group pool and the global lists, and
// no server: notifications go straight to the subscribers' descriptors.
struct test_ctl {
    struct vtrd_ctl ctl = {};
    test_ctl()
    {
        vtrd_ctl_prepare(&ctl);
        ctl.group_pool = mempool_create(sizeof(struct vtrd_group), nullptr, "struct vtrd_group");
        ctl.table = vtrd_table_create(&ctl);
    }
    ~test_ctl()
    {
        vtrd_table_destroy(ctl.table);
        mempool_put(ctl.group_pool);
        array_purge(&ctl.scratch);
    }
    struct vtrd_ctl *operator->() { return &ctl; }
    operator struct vtrd_ctl *() { return &ctl; }
};

// A subscriber record on one end of a datagram socket pair; messages are
// read back from the other end.
struct test_subscriber {
    struct userver_subscriber *sub;
    int peer = -1;
    test_subscriber()
    {
        sub = static_cast<struct userver_subscriber *>(calloc(1, sizeof(*sub)));
        int sv[2];
        socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv);
        sub->fd = sv[0];
        peer = sv[1];
        list_init(&sub->group);
        list_init(&sub->_server);
    }
    ~test_subscriber()
    {
        list_remove(&sub->group);
        close(sub->fd);
        close(peer);
        free(sub);
    }
    struct list *link() { return &sub->group; }
    // The payloads of the messages received so far (the 4-byte header cut).
    std::vector<std::vector<uint8_t>> messages()
    {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[70000];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n < 4)
                break;
            out.emplace_back(buf + 4, buf + n);
        }
        return out;
    }
};

// A daemon object that moves packets: the table, the group and packet pools
// (`cfg` null for the defaults) and a scheduler.
inline void packet_ctl_setup(struct vtrd_ctl *ctl, const struct packet_config *cfg = nullptr)
{
    vtrd_ctl_prepare(ctl);
    ctl->group_pool = mempool_create(sizeof(struct vtrd_group), nullptr, "struct vtrd_group");
    ctl->pool = packet_pool_create(cfg);
    ctl->sched = schedule_create();
    ctl->table = vtrd_table_create(ctl);
}

// Undoes packet_ctl_setup (nothing when it never ran); returns how many packets
// were still out once the table was gone.  A data plane that runs on another
// one's loop (`own_loop` false) leaves that loop alone.
inline uint32_t packet_ctl_teardown(struct vtrd_ctl *ctl, bool own_loop = true)
{
    if (!ctl->table)
        return 0;
    vtrd_table_destroy(ctl->table);
    if (own_loop)
        schedule_destroy(ctl->sched);
    uint32_t leaked = ctl->pool->info.memUsedObjects;
    mempool_put(ctl->pool);
    mempool_put(ctl->group_pool);
    array_purge(&ctl->scratch);
    return leaked;
}

// Runs the loop of `sched` until `done` holds, at most `ms` milliseconds.
template <typename P> bool run_until(struct schedule *sched, P done, int ms = 5000)
{
    time_update();
    uint32_t end = time_now_ms() + uint32_t(ms);
    while (!done()) {
        time_update();
        int32_t left = time_ms_diff(end, time_now_ms());
        if (left <= 0)
            return false;
        sched->_stop = 0;
        schedule_run(sched, uint32_t(left < 10 ? left : 10));
    }
    return true;
}

inline struct vtrd_sockaddr inet4(const char *addr, uint16_t port)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    struct vtrd_sockaddr sa = {};
    memcpy(sa.bytes, &sin, sizeof(sin));
    return sa;
}

inline struct vtrd_sockaddr inet6(const char *addr, uint16_t port)
{
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &sin6.sin6_addr);
    struct vtrd_sockaddr sa = {};
    memcpy(sa.bytes, &sin6, sizeof(sin6));
    return sa;
}

// A device transmit that keeps a copy of every frame instead of sending it.
struct sent_packet {
    uint32_t dev;
    std::vector<uint8_t> data;
    unsigned hdrlen;
    unsigned vlan;
    uint8_t flags;
    int32_t scope;
};
inline std::vector<sent_packet> sent;

inline int capture(struct vtrd_dev *dev, struct packet *p, struct vtrd_flow *, void *)
{
    std::vector<uint8_t> b(p->length);
    packet_read(p, 0, p->length, b.data());
    sent.push_back({dev->mib.vtrDevId, std::move(b), VTRD_TAG(p)->hdrlen, p->vlan, p->flags,
                    VTRD_TAG(p)->scope});
    return 0;
}

} // namespace vtrd_test
