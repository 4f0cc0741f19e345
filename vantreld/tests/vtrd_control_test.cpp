// The control server's request callback: length and permission checks,
// handler results turned into replies, capacity retries, read-only queries
// and the synchronisation pass over offloaded flows.
#include "vantreld/vtrd_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/clock.h"
#include "vtrd_control_support.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

// Calls the request callback without a socket: request() builds the message in `buf`, and the
// reply replaces it there. The sender's privilege is simply an argument.
class ControlServer : public ::testing::Test
{
  protected:
    test_ctl ctl;
    // As large as the default capacity of request(). A test that passes a larger capacity must
    // enlarge this too, or a reply could run past the end.
    std::vector<uint8_t> buf = std::vector<uint8_t>(65536);

    struct vantreld_msg *msg() { return reinterpret_cast<struct vantreld_msg *>(buf.data()); }

    // A request of `type` with `body` after the header; returns the callback's result.
    int request(uint32_t type, const std::vector<uint8_t> &body = {}, size_t capacity = 65536,
                int privileged = 1, size_t length = 0)
    {
        // Wipes the previous reply, so a check can't pass on what an earlier request left behind.
        std::fill(buf.begin(), buf.end(), 0);
        vantreld_msg_init(buf.data(), type);
        std::copy(body.begin(), body.end(), buf.begin() + 8);
        // 0 stands for the true length. Another value overrides it, which is how a request can
        // claim 3 bytes, less than its own header.
        if (length == 0)
            length = 8 + body.size();
        return vtrd_ctl_handle_request(&ctl.ctl, buf.data(), length, capacity, privileged);
    }

    // Meaningful only after checking that the reply's type is VANTRELD_MSG_STATUS.
    uint32_t status() { return msg()->status; }
};

// The four bytes are in host order, as the messages are read as plain structs.
std::vector<uint8_t> word(uint32_t v)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

TEST_F(ControlServer, RefusedRequestsAnswerStatus)
{
    // The first two rows are privileged but too short. Type 200, Channel-Switch and Input are
    // refused even to a privileged sender, while Add-Device and Install-URL have the right length
    // and lack the privilege.
    struct {
        uint32_t type;
        size_t length; // of the whole request
        int privileged;
        uint32_t status;
        std::string log;
    } cases[] = {
        {VANTRELD_MSG_ADD_FLOW, 12, 1, EBADMSG, "Discarding short control command 12 bytes"},
        {VANTRELD_MSG_GET_DEVICE, 3, 1, EBADMSG, "Discarding short control command 3 bytes"},
        {200, 8, 1, EPERM, "Permission denied for control command Unknown"},
        {VANTRELD_MSG_CHANNEL_SWITCH, 12, 1, EPERM,
         "Permission denied for control command Channel-Switch"},
        {VANTRELD_MSG_ADD_DEVICE, 8 + sizeof(struct vtrd_dev_mib), 0, EPERM,
         "Permission denied for control command Add-Device"},
        {VANTRELD_MSG_INSTALL_URL, 8 + sizeof(struct vantreld_install_url), 0, EPERM,
         "Permission denied for control command Install-URL"},
        {VANTRELD_MSG_INPUT, 8 + sizeof(struct vantreld_flow_event), 1, EPERM,
         "Permission denied for control command Input"},
    };
    for (auto &c : cases) {
        // Discard messages are written whatever the configured level.
        log_capture log(LOG_ERROR);
        // The comparison keeps the unsigned subtraction from wrapping: 3 - 8 would ask for a huge
        // body.
        std::vector<uint8_t> body(c.length > 8 ? c.length - 8 : 0);
        int rc = request(c.type, body, 65536, c.privileged, c.length);
        // A refusal is itself a reply, a bare 8-byte header with the status in it, so the callback
        // returns a positive length.
        EXPECT_EQ(rc, 8) << c.log;
        EXPECT_EQ(msg()->type, VANTRELD_MSG_STATUS) << c.log;
        EXPECT_EQ(status(), c.status) << c.log;
        EXPECT_TRUE(log.has(c.log)) << c.log;
    }
}

TEST_F(ControlServer, ReadOnlyQueriesForAnySender)
{
    for (int privileged : {0, 1}) {
        for (uint32_t type : {VANTRELD_MSG_GET_FABRIC, VANTRELD_MSG_GET_XSK}) {
            EXPECT_EQ(request(type, {}, 8, privileged), 12); // needed length, request kept
            EXPECT_EQ(msg()->type, type);
            EXPECT_EQ(request(type, {}, 65536, privileged), 12);
            // For these two queries the reply type is the request type plus one; the dumps below
            // list theirs explicitly.
            EXPECT_EQ(msg()->type, type + 1);
            EXPECT_EQ(msg()->u.fabric.count, 0u);
        }
        struct {
            uint32_t type, reply;
        } dumps[] = {{VANTRELD_MSG_DUMP_DEVICES, VANTRELD_MSG_DEVICES},
                     {VANTRELD_MSG_DUMP_SOCKETS, VANTRELD_MSG_SOCKETS},
                     {VANTRELD_MSG_DUMP_NODES, VANTRELD_MSG_NODES},
                     {VANTRELD_MSG_DUMP_FLOW, VANTRELD_MSG_FLOWS}};
        for (auto &d : dumps) {
            // With no records the reply is just the 16 bytes that precede them.
            EXPECT_EQ(request(d.type, {}, 65536, privileged), 16) << d.type;
            EXPECT_EQ(msg()->type, d.reply);
            // All four replies are read through the devices member, which relies on num_mibs
            // having the same offset in each.
            EXPECT_EQ(msg()->u.devices.num_mibs, 0u);
        }
    }
}

TEST_F(ControlServer, DumpsCarryTheRecords)
{
    make_dev(ctl, 7, VTRD_ENCAP_ETHER);
    make_dev(ctl, 9, VTRD_ENCAP_IP);
    struct vtrd_node *node = make_node(ctl);
    const uint8_t client[6] = {2, 0, 0, 0, 0, 1};
    struct vtrd_flow *flow = make_flow(node, client);

    // The two records need 320 bytes. With a capacity of 100 that length is returned and the
    // request type stays, so the sender can retry with a larger buffer.
    EXPECT_EQ(request(VANTRELD_MSG_DUMP_DEVICES, {}, 100), 16 + 2 * 152);
    EXPECT_EQ(msg()->type, VANTRELD_MSG_DUMP_DEVICES);
    ASSERT_EQ(request(VANTRELD_MSG_DUMP_DEVICES), 16 + 2 * 152);
    std::vector<uint32_t> ids;
    for (unsigned i = 0; i < msg()->u.devices.num_mibs; i++) {
        struct vtrd_dev_mib mib;
        memcpy(&mib, buf.data() + 16 + i * sizeof(mib), sizeof(mib));
        ids.push_back(mib.vtrDevId);
    }
    // Sorted because the order of the dump is not part of what is tested.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{7, 9}));

    ASSERT_EQ(request(VANTRELD_MSG_DUMP_NODES), 16 + 344);
    EXPECT_EQ(msg()->u.nodes.mibs[0].vtrNodeId, node->mib.vtrNodeId);

    // Reading a flow moves its New-Flow reference to the present counters.
    flow->mib.vtrFlowPort[0].vtrInputOctets = 5000;
    ASSERT_EQ(request(VANTRELD_MSG_DUMP_FLOW), 16 + 408);
    EXPECT_EQ(msg()->u.flows.mibs[0].vtrFlowPort[0].vtrInputOctets, 5000u);
    EXPECT_EQ(flow->snap_input[0], 5000u);
    drop_flow(flow);
}

TEST_F(ControlServer, MempoolQueries)
{
    struct mempool_info opts = mempool_defaults;
    snprintf(opts.memName, sizeof(opts.memName), "%s", "h11 control test pool");
    struct mempool *pool = mempool_create(64, &opts, nullptr);
    ASSERT_NE(pool, nullptr);

    // Other pools exist in the process, such as the daemon's own, so the test can't expect a fixed
    // length. It checks the form instead: 12 bytes plus 80 for each pool.
    int needed = request(VANTRELD_MSG_DUMP_MEMPOOLS, {}, 8);
    ASSERT_GT(needed, 12);
    EXPECT_EQ((needed - 12) % 80, 0);
    EXPECT_EQ(msg()->type, VANTRELD_MSG_DUMP_MEMPOOLS);
    // Offers exactly the length just reported, which must be enough.
    ASSERT_EQ(request(VANTRELD_MSG_DUMP_MEMPOOLS, {}, (size_t)needed), needed);
    EXPECT_EQ(msg()->type, VANTRELD_MSG_MEMPOOLS);
    uint32_t n = msg()->u.mempools.num_pools;
    EXPECT_EQ(n * 80 + 12, (uint32_t)needed);
    bool found = false;
    const char *records = reinterpret_cast<const char *>(buf.data()) + 12;
    // The pool's name stands at the start of its 80-byte record, so the record's address serves as
    // the string.
    for (uint32_t i = 0; i < n; i++)
        found |= strcmp(records + 80 * i, "h11 control test pool") == 0;
    EXPECT_TRUE(found);

    // The body is a 4-byte name length followed by the name without a terminator.
    auto get = [&](const std::string &name) {
        std::vector<uint8_t> body = word((uint32_t)name.size());
        body.insert(body.end(), name.begin(), name.end());
        return request(VANTRELD_MSG_GET_MEMPOOL, body);
    };
    // The first 11 characters of the name are enough to find the pool, whereas the longer name
    // further down fails although it begins with the full one.
    int len = get("h11 control");
    ASSERT_GE(len, 92);
    EXPECT_EQ(msg()->type, VANTRELD_MSG_MEMPOOL);
    EXPECT_STREQ(reinterpret_cast<const char *>(msg()->u.mempool.info), "h11 control test pool");
    // One allocation site would make this 136 bytes.
    EXPECT_EQ((size_t)len, 92 + 44 * msg()->u.mempool.num_sites);

    log_capture log(LOG_ERROR);
    EXPECT_EQ(get("h11 control test pool and more"), 8);
    EXPECT_EQ(status(), (uint32_t)ENOENT);
    EXPECT_TRUE(log.has("Control command Get-Mempool failed: No such file or directory"));
    mempool_put(pool);
}

TEST_F(ControlServer, OffloadedFlowsSyncAtMostEvery100ms)
{
    // sync_flow is a plain function pointer, so the lambda can't capture a local counter. A static
    // keeps its value if the test is repeated, hence the reset.
    static int syncs;
    syncs = 0;
    struct vtrd_node *node = make_node(ctl);
    node->ops.sync_flow = [](struct vtrd_flow *) {
        syncs++;
        return 0;
    };
    const uint8_t client[6] = {2, 0, 0, 0, 0, 2};
    struct vtrd_flow *flow = make_flow(node, client);
    // Linked by hand, since the synchronisation pass looks for flows on this list.
    list_append(&ctl->offload_flows, &flow->offload_link);
    test_subscriber update;
    struct vantreld_subscription sub = {VANTRELD_EVENT_UPDATE, 0, 0};
    ASSERT_EQ(vtrd_ctl_handle_subscribe(ctl, update.link(), &sub, sizeof(sub), 1), 0);

    time_update();
    uint32_t now = time_now_ms();
    // One millisecond past the 100 ms pause, so a pass is due. newflow_ms is moved back 1001 ms so
    // that a recent New-Flow can't hold back the message.
    ctl->sync_ms = now - 101;
    flow->newflow_ms = now - 1001;
    flow->mib.vtrFlowPort[2].vtrOutputOctets = 10; // grown from a snapshot of 0
    // The query itself is of no interest; handling a request is what sets off the pass.
    request(VANTRELD_MSG_GET_FABRIC);
    EXPECT_EQ(syncs, 1);
    auto msgs = update.messages();
    ASSERT_EQ(msgs.size(), 1u);
    uint32_t type;
    memcpy(&type, msgs[0].data(), 4);
    EXPECT_EQ(type, VANTRELD_MSG_NEW_FLOW);

    request(VANTRELD_MSG_GET_FABRIC); // the pass just ran
    EXPECT_EQ(syncs, 1);

    // Growth of at most 1/128 of the snapshot is not worth a New-Flow.
    ctl->sync_ms = now - 101;
    flow->newflow_ms = now - 1001;
    // The growth is 129000 - 128000 = 1000, and 128000 / 128 is also 1000, so this sits exactly on
    // the limit.
    flow->snap_input[1] = 128000;
    flow->mib.vtrFlowPort[1].vtrInputOctets = 129000;
    // Equal to the counter set earlier, so the output side shows no growth and the input side
    // alone decides.
    flow->snap_output[2] = 10;
    request(VANTRELD_MSG_GET_FABRIC);
    EXPECT_EQ(syncs, 2);
    // The second sync shows that the pass did run, so the missing message comes from the small
    // growth and not from a skipped pass.
    EXPECT_EQ(update.messages().size(), 0u);
    drop_flow(flow);
}

} // namespace
