// A daemon object without sockets or scheduler, a device type and a node type
// that record what the command handlers do to them, and message builders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vtrd_testtypes.h"

namespace cmdtest
{

// Log lines of the current test.
inline std::vector<std::string> &log_lines()
{
    // The local static of an inline function is one object across all source files that include
    // this header, so the sink and the tests share one list. It grows until SetUp clears it.
    static std::vector<std::string> lines;
    return lines;
}

// Has the signature log_open takes for a sink. The three leading arguments are dropped and only
// the formatted text is kept, so tests compare messages without level or origin.
inline void capture_sink(int, const char *, unsigned, const char *fmt, ...)
{
    // vsnprintf cuts a message at 511 characters plus the terminator; a longer expected line would
    // not match.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    log_lines().push_back(buf);
}

// Compares whole lines, not parts of them. A hit may stem from any earlier command of the same
// test, since nothing is removed between commands.
inline bool logged(const std::string &line)
{
    for (auto &l : log_lines())
        if (l == line)
            return true;
    return false;
}

// Test devices: the shared ones, taken out of the table and counted when the
// last reference goes.
inline int &destroyed_devices()
{
    // Returned by reference so that SetUp can set it back to 0.
    static int n;
    return n;
}

// Installed as ops.destroy. The device leaves the table while it and its ctl pointer can still be
// read, and only then goes to the shared destroy function. The vtrd_test:: prefix matters: without
// it the function would call itself.
inline void test_dev_destroy(struct vtrd_dev *dev)
{
    vtrd_table_remove_device(dev->ctl->table, dev);
    destroyed_devices()++;
    vtrd_test::test_dev_destroy(dev);
}

inline struct vtrd_dev *test_dev_make(struct vtrd_ctl *ctl, unsigned ifindex, unsigned encap)
{
    struct vtrd_dev *dev = vtrd_test::make_dev(ctl, ifindex, encap);
    dev->ops.destroy = test_dev_destroy;
    return dev;
}

// Fits the two-argument signature of the constructor array, which has no place for an
// encapsulation.
inline struct vtrd_dev *test_ether_create(struct vtrd_ctl *ctl, unsigned ifindex)
{
    return test_dev_make(ctl, ifindex, VTRD_ENCAP_ETHER);
}

// Test nodes: every control slot records its call; the counted gets answer
// `entries` entries of recognisable bytes.
struct slot_call {
    // Position of the called function in test_ctl_ops; -1 means that no call was recorded yet.
    int slot = -1;
    const void *target = nullptr; // the node or the flow
    // Their meaning depends on the slot; arguments that a slot does not pass stay 0.
    uint64_t args[4] = {};
    std::string text;
    // A copy of the bytes passed in, so a test can look at them after the handler's message buffer
    // has changed.
    std::vector<uint8_t> data;
};

struct test_node {
    // Must stay the first member, because tnode() casts a node pointer straight to the enclosing
    // test_node.
    struct vtrd_node node;
    slot_call last;
    // What the counted gets answer when asked for a length. test_route_create takes it from
    // vtrNodeParam2.
    int entries;
    // The text slot 31 hands out; empty until a test sets it.
    std::string url;
};

// Valid only for nodes made by test_node_make. A node from another constructor is not embedded in
// a test_node, and the cast would read foreign memory.
inline test_node *tnode(struct vtrd_node *node)
{
    return reinterpret_cast<test_node *>(node);
}

// Calls on a flow are recorded in its node, so two flows of one node overwrite each other's
// record; `target` tells which flow was meant.
inline test_node *tnode(struct vtrd_flow *flow)
{
    return tnode(flow->node);
}

inline void record(test_node *t, int slot, const void *target, uint64_t a0 = 0, uint64_t a1 = 0,
                   uint64_t a2 = 0, uint64_t a3 = 0)
{
    // Starts from an empty record so that text and data of an earlier call can't be taken for this
    // one's. Slots that store text or data must therefore do it after calling record().
    t->last = slot_call{};
    t->last.slot = slot;
    t->last.target = target;
    t->last.args[0] = a0;
    t->last.args[1] = a1;
    t->last.args[2] = a2;
    t->last.args[3] = a3;
}

// Sets each byte of the record to the slot's number, so a reply shows which get produced it. The 0
// is the success result, which lets a slot return `record(...), fill(...)` as one expression.
template <typename Rec> int fill(Rec *rec, uint8_t value)
{
    memset(rec, value, sizeof(Rec));
    return 0;
}

// Counted gets: `size` entries of `elem` bytes, entry i filled with i + 1.
inline int counted(test_node *t, int slot, const void *target, void *buf, size_t count, size_t elem,
                   uint64_t a1 = 0)
{
    record(t, slot, target, count, a1, buf != nullptr);
    // A null buffer asks for the number of entries only. With a buffer, the caller's count decides
    // how many are written, not t->entries.
    if (!buf)
        return t->entries;
    // Two 6-byte entries give six bytes of 1 and six of 2. memset keeps the low 8 bits, so entry
    // 255 is filled with 0.
    for (size_t i = 0; i < count; i++)
        memset(static_cast<uint8_t *>(buf) + i * elem, int(i + 1), elem);
    return int(count);
}

// Initialised by position: the order must follow the members of struct vtrd_node_ctl_ops, and the
// number each lambda records is its own position. Moving an entry means changing that number too.
// The lambdas capture nothing, which is what lets them convert to plain function pointers.
inline const struct vtrd_node_ctl_ops test_ctl_ops = {
    [](struct vtrd_node *n, struct vantreld_link *links, size_t count) {
        test_node *t = tnode(n);
        record(t, 0, n, count, links != nullptr);
        if (!links)
            return t->entries;
        // Link i joins i + 1 to i + 2, so three entries give 1-2, 2-3 and 3-4.
        for (size_t i = 0; i < count; i++)
            links[i] = {uint32_t(i + 1), uint32_t(i + 2), 0, 1, {}};
        return int(count);
    },
    [](struct vtrd_node *n, struct dot11_phy_mib *r) { return record(tnode(n), 1, n), fill(r, 1); },
    [](struct vtrd_node *n, struct dot11_lmac_mib *r) {
        return record(tnode(n), 2, n), fill(r, 2);
    },
    [](struct vtrd_node *n, const struct dot11_lmac_mib *r) {
        // The first byte is enough to recognise a record that the test filled with one value.
        return record(tnode(n), 3, n, reinterpret_cast<const uint8_t *>(r)[0]), 0;
    },
    [](struct vtrd_node *n, uint8_t *buf, size_t size) {
        // With one-byte entries the buffer reads 1, 2, 3 and so on.
        return counted(tnode(n), 4, n, buf, size, 1);
    },
    [](struct vtrd_node *n, const uint8_t *data, size_t length) {
        record(tnode(n), 5, n, length);
        tnode(n)->last.data.assign(data, data + length);
        return 0;
    },
    [](struct vtrd_node *n, struct dot11_hmac_mib *r) {
        return record(tnode(n), 6, n), fill(r, 6);
    },
    [](struct vtrd_node *n, const struct dot11_hmac_mib *r) {
        return record(tnode(n), 7, n, reinterpret_cast<const uint8_t *>(r)[0]), 0;
    },
    [](struct vtrd_flow *f, struct dot11_lsta_mib *r) {
        return record(tnode(f), 8, f), fill(r, 8);
    },
    [](struct vtrd_flow *f, const struct dot11_lsta_mib *r) {
        return record(tnode(f), 9, f, reinterpret_cast<const uint8_t *>(r)[0]), 0;
    },
    [](struct vtrd_flow *f, struct dot11_hsta_mib *r) {
        return record(tnode(f), 10, f), fill(r, 10);
    },
    [](struct vtrd_flow *f, const struct dot11_rsna_mib *r) {
        return record(tnode(f), 11, f, reinterpret_cast<const uint8_t *>(r)[0]), 0;
    },
    [](struct vtrd_flow *f, uint16_t reason) { return record(tnode(f), 12, f, reason), 0; },
    [](struct vtrd_flow *f, uint32_t suite, uint8_t index, const uint8_t *key, uint8_t length) {
        record(tnode(f), 13, f, suite, index, length);
        tnode(f)->last.data.assign(key, key + length);
        return 0;
    },
    [](struct vtrd_flow *f) { return record(tnode(f), 14, f), 0; },
    [](struct vtrd_flow *f, uint8_t index) { return record(tnode(f), 15, f, index), 0; },
    [](struct vtrd_flow *f, uint8_t index, uint8_t *tsc) {
        record(tnode(f), 16, f, index);
        // Writes eight bytes, so the caller's tsc must have room for them.
        memset(tsc, 16, 8);
        return 0;
    },
    [](struct vtrd_flow *f, struct vantreld_quota *r) {
        return record(tnode(f), 17, f), fill(r, 17);
    },
    [](struct vtrd_flow *f, const struct vantreld_quota *r) {
        return record(tnode(f), 18, f, r->bytes[0]), 0;
    },
    [](struct vtrd_node *n, struct ipfw_config *r) { return record(tnode(n), 19, n), fill(r, 19); },
    [](struct vtrd_node *n, const struct ipfw_config *r) {
        return record(tnode(n), 20, n, r->tcp_established), 0;
    },
    [](struct vtrd_node *n, uint32_t set, uint8_t (*macs)[6], size_t count) {
        return counted(tnode(n), 21, n, macs, count, 6, set);
    },
    [](struct vtrd_node *n, uint32_t set, const uint8_t *mac, uint32_t op) {
        // A null mac is allowed and leaves args[1] and args[3] at 0; otherwise args[3] holds its
        // last octet.
        return record(tnode(n), 22, n, set, mac != nullptr, op, mac ? mac[5] : 0), 0;
    },
    [](struct vtrd_node *n, uint32_t set, struct ipfw_hostset_entry *e, size_t count) {
        return counted(tnode(n), 23, n, e, count, sizeof(*e), set);
    },
    [](struct vtrd_node *n, uint32_t set, const char *text, uint32_t op) {
        // args[1] separates a null text from an empty one, as both leave last.text empty.
        record(tnode(n), 24, n, set, text != nullptr, op);
        if (text)
            tnode(n)->last.text = text;
        return 0;
    },
    [](struct vtrd_node *n, struct vantreld_tcpip *r) {
        return record(tnode(n), 25, n), fill(r, 25);
    },
    [](struct vtrd_node *n, struct ipfw_track_record *r, size_t count) {
        return counted(tnode(n), 26, n, r, count, sizeof(*r));
    },
    [](struct vtrd_flow *f, struct macfw_rule_spec *r, size_t count) {
        return counted(tnode(f), 27, f, r, count, sizeof(*r));
    },
    [](struct vtrd_flow *f, const struct macfw_rule_spec *r, size_t count, uint32_t op) {
        // Recording a field of the last rule shows that the count and the rule array belong
        // together. With a count of 0 the array isn't read.
        return record(tnode(f), 28, f, count, op, count ? r[count - 1].flags : 0), 0;
    },
    [](struct vtrd_flow *f, struct ipfw_rule_spec *r, size_t count) {
        return counted(tnode(f), 29, f, r, count, sizeof(*r));
    },
    [](struct vtrd_flow *f, const struct ipfw_rule_spec *r, size_t count, uint32_t op) {
        return record(tnode(f), 30, f, count, op, count ? r[count - 1].action : 0), 0;
    },
    [](struct vtrd_flow *f, char *buf, size_t size) {
        test_node *t = tnode(f);
        record(t, 31, f, size, buf != nullptr);
        if (!buf)
            return int(t->url.size());
        // The result is the full text length without the terminator, whereas snprintf stores at
        // most size - 1 characters. A 10-character text needs a size of 11 to arrive whole.
        snprintf(buf, size, "%s", t->url.c_str());
        return int(t->url.size());
    },
    [](struct vtrd_flow *f, const char *text) {
        record(tnode(f), 32, f, text != nullptr);
        if (text)
            tnode(f)->last.text = text;
        return 0;
    },
    nullptr, // path-MTU deficit: no command reaches it
};

inline void test_node_destroy(struct vtrd_node *node)
{
    vtrd_node_purge(node);
    // The memory was allocated as a test_node, so it must be deleted as one for the strings and
    // vectors beside the node to be freed. The purge comes first because it still needs the node.
    delete tnode(node);
}

inline struct vtrd_flow *test_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                       const uint8_t *client, const struct vtrd_flow_id *id)
{
    // Zeroed C memory, which test_release_flow gives back with free(); the two functions must keep
    // using the same allocator.
    auto flow = static_cast<struct vtrd_flow *>(calloc(1, sizeof(struct vtrd_flow)));
    vtrd_flow_init(flow, node, bssid, client, id);
    return flow;
}

inline void test_release_flow(struct vtrd_flow *flow)
{
    vtrd_flow_purge(flow);
    free(flow);
}

inline int test_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    // port ^ 1 swaps the two ports: what enters on 0 leaves on 1, and the reverse.
    return vtrd_flow_output(flow, port ^ 1, packet);
}

// A node of `type` with Ethernet ports 0 and 1; `ctl_ops` may be null.
inline struct vtrd_node *test_node_make(struct vtrd_ctl *ctl, unsigned type,
                                        const struct vtrd_node_ctl_ops *ctl_ops)
{
    // The empty braces zero the embedded node, so fields and hooks not set below are 0 or null.
    auto t = new test_node{};
    struct vtrd_node *node = &t->node;
    node->mib.vtrNodeType = uint8_t(type);
    node->mib.vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->_refcount = 1;
    node->ops.ctl_ops = ctl_ops;
    node->ops.destroy = test_node_destroy;
    node->ops.new_flow = test_new_flow;
    node->ops.release_flow = test_release_flow;
    node->ops.input = test_input;
    // Type, ports, reference count and hooks are filled in before this point, so vtrd_node_init
    // and the table receive a complete node.
    vtrd_node_init(node, ctl);
    vtrd_table_insert_node(ctl->table, node);
    return node;
}

// Through Add-Node: a test node with every control slot.
inline struct vtrd_node *test_route_create(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                                           const struct vantreld_link *, size_t)
{
    struct vtrd_node *node = test_node_make(ctl, mib->vtrNodeType, &test_ctl_ops);
    // add_node(VTRD_NODE_ROUTE, 3) thus makes a node whose counted gets report 3 entries. The
    // links sent with the request are ignored.
    tnode(node)->entries = int(mib->vtrNodeParam2);
    return node;
}

// Message buffers, 8-byte aligned.  The storage always holds a whole
// struct vantreld_msg; capacity() is what the handlers are told.
struct Msg {
    // The 64-bit elements give the alignment. Growing may move the storage, so pointers from
    // bytes() or msg() must be fetched again after resize().
    std::vector<uint64_t> words;
    size_t cap;
    explicit Msg(uint32_t type, size_t capacity = 4096) : words(), cap(0)
    {
        resize(capacity);
        vantreld_msg_init(bytes(), type);
    }
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
    struct vantreld_msg *msg() { return reinterpret_cast<struct vantreld_msg *>(words.data()); }
    struct vantreld_msg *operator->() { return msg(); }
    // Offsets count from the end of the header. put() and get() copy with memcpy, so an offset
    // needs no alignment, but the value must lie within the storage.
    uint8_t *body(size_t offset = 0) { return bytes() + VANTRELD_MSG_HDRLEN + offset; }
    size_t capacity() const { return cap; }
    template <typename T> void put(size_t offset, const T &v)
    {
        memcpy(body(offset), &v, sizeof(T));
    }
    template <typename T> T get(size_t offset)
    {
        T v;
        memcpy(&v, body(offset), sizeof(T));
        return v;
    }
    void resize(size_t capacity)
    {
        // Sets the announced capacity, while the storage only ever grows and keeps its content. A
        // Msg of capacity 12 can therefore be read through msg() safely within a whole struct, and
        // a request survives being enlarged for a second call.
        cap = capacity;
        size_t storage = std::max(capacity, sizeof(struct vantreld_msg));
        // Rounds up to whole words: 361 bytes take 46 words, or 368 bytes.
        if (words.size() * 8 < storage)
            words.resize((storage + 7) / 8, 0);
    }
};

// A daemon object with a table and a group pool, nothing else; the log goes
// to log_lines() at debug level 2.
class CmdTest : public ::testing::Test
{
  public:
    using handler = int (*)(struct vtrd_ctl *, void *, size_t);

  protected:
    // Optional so that SetUp can build it after the log is open and TearDown can destroy it before
    // the hooks and the log go.
    std::optional<vtrd_test::test_ctl> daemon_;
    // Borrowed from daemon_ and valid between SetUp and TearDown.
    struct vtrd_ctl *ctl = nullptr;

    void SetUp() override
    {
        log_lines().clear();
        destroyed_devices() = 0;
        log_open("test", LOG_DEBUG2, LOG_MOD_VANTRELD, 0, capture_sink);
        ctl = daemon_.emplace();
        ASSERT_NE(ctl->group_pool, nullptr);
        ASSERT_NE(ctl->table, nullptr);
        // The constructor arrays are global and outlast a test. All device kinds are saved, not
        // just the Ethernet one replaced below, so a test may swap others itself.
        saved_devs_ = {};
        for (unsigned i = 0; i < VTRD_DEV_KINDS; i++)
            saved_devs_[i] = vtrd_dev_constructors[i];
        saved_route_ = vtrd_node_constructors[VTRD_NODE_ROUTE];
        vtrd_dev_constructors[VTRD_ENCAP_ETHER] = test_ether_create;
        vtrd_node_constructors[VTRD_NODE_ROUTE] = test_route_create;
    }

    void TearDown() override
    {
        // Goes first, so that whatever its destruction runs still finds the test constructors and
        // the capture sink in place.
        daemon_.reset();
        for (unsigned i = 0; i < VTRD_DEV_KINDS; i++)
            vtrd_dev_constructors[i] = saved_devs_[i];
        vtrd_node_constructors[VTRD_NODE_ROUTE] = saved_route_;
        log_close();
    }

    // Runs a handler; a failure gives -errno.
    int call(handler h, Msg &m)
    {
        // Cleared so that an old error can't be reported for this call. A handler that fails
        // without setting errno shows up as 0.
        errno = 0;
        int r = h(ctl, m.bytes(), m.capacity());
        return r < 0 ? -errno : r;
    }

    // Add-Device of a test device with that encapsulation.
    int add_device(uint32_t id, unsigned encap = VTRD_ENCAP_ETHER)
    {
        Msg m(VANTRELD_MSG_ADD_DEVICE);
        m->u.device.vtrDevId = id;
        m->u.device.vtrDevPort.vtrPortFlags = uint16_t(encap);
        return call(vtrd_ctl_cmd_add_device, m);
    }

    int remove_device(uint32_t id)
    {
        Msg m(VANTRELD_MSG_REMOVE_DEVICE);
        m->u.id = id;
        return call(vtrd_ctl_cmd_remove_device, m);
    }

    // Add-Node; the node ID, or -errno.
    int add_node(unsigned type, uint32_t param2 = 0, uint32_t dev0 = 0, uint32_t dev1 = 0,
                 uint32_t param1 = 0, const struct vtrd_sockaddr &peer = {})
    {
        // The handler writes its reply over the request in the same buffer, so the new ID is read
        // from `m` after the call, and only if the call succeeded.
        Msg m(VANTRELD_MSG_ADD_NODE);
        m->u.add_node.mib.vtrNodeType = uint8_t(type);
        m->u.add_node.mib.vtrNodePeer = peer;
        m->u.add_node.mib.vtrNodeParam1 = param1;
        m->u.add_node.mib.vtrNodeParam2 = param2;
        m->u.add_node.mib.vtrNodeDevice[0] = dev0;
        m->u.add_node.mib.vtrNodeDevice[1] = dev1;
        int r = call(vtrd_ctl_cmd_add_node, m);
        return r < 0 ? r : int(m->u.node.vtrNodeId);
    }

    int remove_node(uint32_t id)
    {
        Msg m(VANTRELD_MSG_REMOVE_NODE);
        m->u.id = id;
        return call(vtrd_ctl_cmd_remove_node, m);
    }

    // Add-Flow; fills `id` with the flow's ID.
    int add_flow(uint32_t node, const uint8_t (&client)[6], struct vtrd_flow_id *id = nullptr)
    {
        Msg m(VANTRELD_MSG_ADD_FLOW);
        m->u.flow.vtrFlowNode = node;
        memcpy(m->u.flow.vtrClientMAC, client, 6);
        int r = call(vtrd_ctl_cmd_add_flow, m);
        // On failure the caller's `id` keeps its old content, so the result must be checked before
        // using it.
        if (r > 0 && id)
            *id = m->u.flow.vtrFlowId;
        return r;
    }

    int remove_flow(const struct vtrd_flow_id &id)
    {
        Msg m(VANTRELD_MSG_REMOVE_FLOW);
        m->u.flow_id = id;
        return call(vtrd_ctl_cmd_remove_flow, m);
    }

  private:
    std::array<vtrd_dev_create_fn, VTRD_DEV_KINDS> saved_devs_;
    vtrd_node_create_fn saved_route_ = nullptr;
};

} // namespace cmdtest
