// The data-plane client against the daemon executable in a namespace of its
// own: records round-trip byte for byte, refusals come back as errno,
// subscriptions reach their callbacks, injected packets arrive whole, and
// transactions stay paired.
#include "vtrc/vantrelc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "libusock/uclient.h"
#include "libusock/userver.h"
#include "../../tests/vtrd_daemon_launch.h"
#include "vtrc_test_support.h"

using namespace vtrc_test;

namespace
{

// Gives each test its own daemon process and packet pool. start() has to succeed before connect(),
// which uses the socket path and pool it sets; TearDown clears up whatever a failed assertion left
// behind.
class Daemon : public testsupport::TempDirTest
{
  protected:
    // Above zero only while a daemon is there to be stopped. stop() resets it to -1, so a test
    // that stops the daemon itself doesn't have TearDown stop it a second time.
    pid_t pid = -1;
    std::string path;
    std::string log;
    // Shared by all clients made with connect() and by the packets the tests inject, so one check
    // in TearDown covers all of them.
    struct mempool *pool = nullptr;

    bool start()
    {
        // Checked before anything is launched or allocated, so this early return leaves nothing to
        // clean up.
        if (access(VANTRELD_EXE, X_OK) != 0)
            return false;
        log = tmp.file("vantreld.log");
        daemontest::daemon_child d = daemontest::daemon_launch(VANTRELD_EXE, tmp.file("sock"), log);
        // Stored before the checks below, so the child is still stopped by TearDown when start()
        // returns false.
        pid = d.pid;
        path = d.path;
        pool = packet_pool_create(nullptr);
        struct stat st;
        return pool != nullptr && stat(path.c_str(), &st) == 0;
    }

    int stop()
    {
        int status = daemontest::daemon_stop(pid);
        pid = -1;
        return status;
    }

    void TearDown() override
    {
        if (pid > 0)
            stop();
        if (pool) {
            // Has to come before mempool_put, which gives up this reference to the pool.
            EXPECT_FALSE(mempool_used(pool)) << "a packet was not released";
            mempool_put(pool);
        }
    }

    // Without a recorder the client gets neither callbacks nor context. With one, rec is the
    // callback context and must outlive the client's last vtrc_process.
    struct vtrc *connect(Recorder *rec = nullptr)
    {
        struct vtrc_ops ops = Recorder::ops();
        return vtrc_create(path.c_str(), rec ? &ops : nullptr, pool, rec);
    }

    uint32_t add_null_node(struct vtrc *h)
    {
        struct vtrd_node_mib mib = {};
        mib.vtrNodeType = VTRD_NODE_NULL;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // don't compile in a function that returns one. A failed add therefore lets the caller
        // carry on.
        EXPECT_EQ(vtrc_add_node(h, &mib, nullptr, 0), 0) << strerror(errno);
        return mib.vtrNodeId;
    }

    struct vtrd_flow_mib add_flow(struct vtrc *h, uint32_t node, uint8_t last)
    {
        struct vtrd_flow_mib mib = {};
        mib.vtrFlowNode = node;
        // Only the last byte differs between flows, so last = 1 gives client 02:00:00:00:00:01 and
        // last = 2 gives a second, distinct flow on the same node.
        const uint8_t client[6] = {0x02, 0, 0, 0, 0, last};
        memcpy(mib.vtrClientMAC, client, 6);
        EXPECT_EQ(vtrc_add_flow(h, &mib), 0) << strerror(errno);
        return mib;
    }
};

// Reads notifications until `count` callbacks were recorded; false when none
// came for 5 seconds.
bool await(struct vtrc *h, Recorder &rec, size_t count)
{
    // Counts from the last time rec.events was cleared. One vtrc_process may record several
    // events, hence "less than" and not "not equal". The 5 seconds start anew on each pass, so
    // waiting for 3 events can take longer than that in total.
    while (rec.events.size() < count) {
        struct pollfd p = {vtrc_fd(h), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1 || vtrc_process(h) < 0)
            return false;
    }
    return true;
}

template <typename T> void expect_fails(int result, int err, const T &what)
{
    // Saved first, since the checks and their message formatting may change errno. The text is
    // taken as a const T reference so that a literal is passed without building a string between
    // the failing call and this line.
    int e = errno;
    EXPECT_EQ(result, -1) << what;
    EXPECT_EQ(e, err) << what << ": " << strerror(e);
}

TEST_F(Daemon, RecordsRoundTripByteForByte)
{
    // Must precede start(): the daemon is a child process and inherits the network namespace in
    // force when it is launched.
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), std::string("no daemon executable at ") + VANTRELD_EXE);
    struct vtrc *h = connect();
    ASSERT_NE(h, nullptr);

    // Nodes: an equal Add answers the same node; every read gives its bytes.
    struct vtrd_node_mib node = {};
    node.vtrNodeType = VTRD_NODE_NULL;
    ASSERT_EQ(vtrc_add_node(h, &node, nullptr, 0), 0);
    ASSERT_NE(node.vtrNodeId, 0u);
    struct vtrd_node_mib again = {};
    again.vtrNodeType = VTRD_NODE_NULL;
    ASSERT_EQ(vtrc_add_node(h, &again, nullptr, 0), 0);
    // Comparing whole records also compares the ids, so this proves that the second Add created no
    // second node. It still counts as a use, which the two removals further down depend on.
    EXPECT_EQ(raw(again), raw(node));
    struct vtrd_node_mib got_node;
    ASSERT_EQ(vtrc_get_node(h, node.vtrNodeId, &got_node), 0);
    EXPECT_EQ(raw(got_node), raw(node));
    const struct vtrd_node_mib *nodes = nullptr;
    ASSERT_EQ(vtrc_dump_nodes(h, &nodes), 1);
    EXPECT_EQ(raw(nodes[0]), raw(node));

    // Flows, tuned and read back.
    struct vtrd_flow_mib flow = add_flow(h, node.vtrNodeId, 1);
    ASSERT_FALSE(vantreld_flow_id_is_zero(&flow.vtrFlowId));
    struct vtrd_flow_mib got_flow;
    ASSERT_EQ(vtrc_get_flow(h, &flow.vtrFlowId, &got_flow), 0);
    EXPECT_EQ(raw(got_flow), raw(flow));
    flow.vtrFlowFlags |= 0x4; // resequence
    ASSERT_EQ(vtrc_tune_flow(h, &flow), 0);
    EXPECT_TRUE(flow.vtrFlowFlags & 0x4);
    ASSERT_EQ(vtrc_get_flow(h, &flow.vtrFlowId, &got_flow), 0);
    EXPECT_EQ(raw(got_flow), raw(flow));
    struct vtrd_flow_mib other = add_flow(h, node.vtrNodeId, 2);
    const struct vtrd_flow_mib *flows = nullptr;
    ASSERT_EQ(vtrc_dump_flows(h, &flows), 2);
    for (int i = 0; i < 2; i++) {
        // The dump's order is not assumed: each record is matched by its 12-byte flow id, and one
        // that isn't the tuned flow must equal the other.
        const struct vtrd_flow_mib &want =
            memcmp(&flows[i].vtrFlowId, &flow.vtrFlowId, 12) == 0 ? flow : other;
        EXPECT_EQ(raw(flows[i]), raw(want)) << i;
    }

    // Groups of a flow.
    const uint8_t groups[12] = {0x01, 0, 0x5e, 0, 0, 1, 0x01, 0, 0x5e, 0, 0, 2};
    // The third argument picks the change, as the reads after each call show: 1 adds the listed
    // groups, 2 takes them away and 0 empties the list.
    ASSERT_EQ(vtrc_tune_groups(h, &flow.vtrFlowId, 1, groups, 2), 0);
    const uint8_t *macs = nullptr;
    ASSERT_EQ(vtrc_get_groups(h, &flow.vtrFlowId, &macs), 2);
    EXPECT_EQ(Bytes(macs, macs + 12), Bytes(groups, groups + 12));
    // A count of 1 covers just the first six bytes, so the group ending in 1 goes and the one
    // ending in 2 remains.
    ASSERT_EQ(vtrc_tune_groups(h, &flow.vtrFlowId, 2, groups, 1), 0);
    ASSERT_EQ(vtrc_get_groups(h, &flow.vtrFlowId, &macs), 1);
    EXPECT_EQ(Bytes(macs, macs + 6), Bytes(groups + 6, groups + 12));
    ASSERT_EQ(vtrc_tune_groups(h, &flow.vtrFlowId, 0, nullptr, 0), 0);
    EXPECT_EQ(vtrc_get_groups(h, &flow.vtrFlowId, nullptr), 0);

    // An unknown flow.
    const struct vtrd_flow_id unknown = flow_id(0x77);
    struct vtrd_flow_mib none = {};
    none.vtrFlowId = unknown;
    // got_flow still holds the record read after tuning and is compared again after the removal,
    // so a failing Get must leave the caller's buffer as it was.
    expect_fails(vtrc_get_flow(h, &unknown, &got_flow), ENOENT, "Get-Flow");
    expect_fails(vtrc_remove_flow(h, &unknown, nullptr), ENOENT, "Remove-Flow");
    expect_fails(vtrc_tune_flow(h, &none), ENOENT, "Tune-Flow");
    expect_fails(vtrc_get_groups(h, &unknown, &macs), ENOENT, "Get-Groups");

    // Removal hands back the record as it was last read.
    struct vtrd_flow_mib removed;
    ASSERT_EQ(vtrc_remove_flow(h, &flow.vtrFlowId, &removed), 0);
    // The group changes came after got_flow was read, so this equality also shows that they don't
    // alter the flow record.
    EXPECT_EQ(raw(removed), raw(got_flow));
    expect_fails(vtrc_get_flow(h, &flow.vtrFlowId, &got_flow), ENOENT, "removed flow");
    ASSERT_EQ(vtrc_remove_flow(h, &other.vtrFlowId, nullptr), 0);
    struct vtrd_node_mib removed_node;
    ASSERT_EQ(vtrc_remove_node(h, node.vtrNodeId, &removed_node), 0);
    EXPECT_EQ(raw(removed_node), raw(node));
    // The node was added twice, so it takes two removals to be gone: the first still succeeds with
    // the full record, and only after this one does Get-Node report ENOENT.
    ASSERT_EQ(vtrc_remove_node(h, node.vtrNodeId, nullptr), 0);
    expect_fails(vtrc_get_node(h, node.vtrNodeId, &got_node), ENOENT, "removed node");
    // A null result pointer is accepted when just the count is wanted.
    EXPECT_EQ(vtrc_dump_nodes(h, nullptr), 0);
    EXPECT_EQ(vtrc_dump_flows(h, nullptr), 0);

    // An Ethernet device on the loopback interface, which has no IP layer.
    struct vtrd_dev_mib dev = {};
    // Loopback is interface 1 in a fresh network namespace; the name check below confirms it.
    dev.vtrDevId = 1;
    dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
    ASSERT_EQ(vtrc_add_device(h, &dev), 0) << strerror(errno);
    EXPECT_STREQ(dev.vtrDevIfName, "lo");
    struct vtrd_dev_mib got_dev;
    ASSERT_EQ(vtrc_get_device(h, 1, &got_dev), 0);
    EXPECT_EQ(raw(got_dev), raw(dev));
    // The device exists at this point, so the error is EOPNOTSUPP and not the ENODEV that the same
    // id gives once it is removed.
    expect_fails(vtrc_get_inet(h, 1, nullptr, nullptr, nullptr), EOPNOTSUPP, "Get-Inet");
    struct vtrd_dev_mib removed_dev;
    ASSERT_EQ(vtrc_remove_device(h, 1, &removed_dev), 0);
    EXPECT_EQ(raw(removed_dev), raw(dev));
    expect_fails(vtrc_get_device(h, 1, &dev), ENODEV, "Get-Device");
    expect_fails(vtrc_remove_device(h, 1, nullptr), ENODEV, "Remove-Device");
    EXPECT_EQ(vtrc_dump_devices(h, nullptr), 0);
    struct vtrd_sock_mib sock = {};
    sock.vtrSockDevice = 1;
    expect_fails(vtrc_add_socket(h, &sock), ENODEV, "Add-Socket");
    struct sockaddr_in in4 = {};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(4000);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    expect_fails(vtrc_get_socket(h, (struct sockaddr *)&in4, &sock), ENOENT, "Get-Socket");
    expect_fails(vtrc_remove_socket(h, (struct sockaddr *)&in4, nullptr), ENOENT, "Remove-Socket");
    EXPECT_EQ(vtrc_dump_sockets(h, nullptr), 0);
    expect_fails(vtrc_get_device_phy(h, 1, nullptr), ENOENT, "Get-PHY of a device");

    // Pools by name.
    const struct mempool_info *pools = nullptr;
    int npools = vtrc_dump_mempools(h, &pools);
    ASSERT_GE(npools, 1);
    // strnlen keeps the read inside the array even if the name fills it with no terminator.
    std::string name(pools[0].memName, strnlen(pools[0].memName, sizeof(pools[0].memName)));
    struct mempool_info info;
    const struct mempool_site *sites = nullptr;
    EXPECT_GE(vtrc_get_mempool(h, name.c_str(), &info, &sites), 0);
    EXPECT_EQ(std::string(info.memName), name);
    expect_fails(vtrc_get_mempool(h, "nopool", &info, nullptr), ENOENT, "Get-Mempool");

    // The daemon's log configuration.
    struct log_config cfg;
    ASSERT_EQ(vtrc_get_log(h, &cfg), 0);
    EXPECT_EQ(cfg.level, 1);
    // Changes one field of the configuration just read, so the other settings go back with the
    // values the daemon reported.
    cfg.level = 3;
    ASSERT_EQ(vtrc_set_log(h, &cfg), 0);
    struct log_config back;
    ASSERT_EQ(vtrc_get_log(h, &back), 0);
    EXPECT_EQ(back.level, 3);

    vtrc_delete(h);
    EXPECT_EQ(stop(), 0);
}

TEST_F(Daemon, SubscribersGetTheirNotificationsAndInjectedPackets)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), std::string("no daemon executable at ") + VANTRELD_EXE);
    // This client makes the changes and injects packets, while a second one holds the
    // subscriptions, so events have to travel through the daemon from one client to the other.
    struct vtrc *h = connect();
    ASSERT_NE(h, nullptr);
    Recorder rec;
    struct vtrc *listener = connect(&rec);
    ASSERT_NE(listener, nullptr);

    uint32_t node = add_null_node(h);
    struct vtrd_flow_mib flow = add_flow(h, node, 1);
    // A null node passes port 0 to port 1, where nothing is attached: Drop.
    ASSERT_EQ(vtrc_subscribe_input(listener, node, 0), 0);
    ASSERT_EQ(vtrc_subscribe_output(listener, node, 1), 0);
    ASSERT_EQ(vtrc_subscribe_drop(listener, node, 1), 0);
    ASSERT_EQ(vtrc_subscribe_delete(listener, node), 0);
    ASSERT_EQ(vtrc_subscribe_private(listener, node), 0);
    // A port that does not exist, and a device that does not, are refused.
    EXPECT_EQ(vtrc_subscribe_input(listener, node, 2), -1);
    EXPECT_EQ(vtrc_subscribe_divert(listener, 7), -1);

    Bytes frame(60);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(i * 3);
    struct packet *p = packet_from_buffer(pool, frame.data(), frame.size());
    ASSERT_NE(p, nullptr);
    // Priority 5 is followed through the whole path: it ends the message header checked below and
    // comes back in each recorded event.
    packet_set_vlan(p, 0, 5);
    ASSERT_EQ(vtrc_input(h, node, &flow.vtrFlowId, 0, VTRD_ENCAP_ETHER, p), 0);
    // The message went out of the packet's own headroom.
    Bytes hdr = msg(VANTRELD_MSG_INPUT, 0, cat({raw(node), raw(flow.vtrFlowId), {0, 3, 5}}));
    // Sending leaves p->data where it was, with the header in the bytes just before it. This has
    // to be read before the packet is released.
    EXPECT_EQ(Bytes(p->data - hdr.size(), p->data), hdr);
    // vtrc_input doesn't take over the caller's reference, even on success. Without this release
    // the pool check in TearDown would fail.
    packet_release(p);

    // Three events for one packet, in the order it passes the node: input on port 0, output on
    // port 1, then drop on port 1.
    ASSERT_TRUE(await(listener, rec, 3));
    const char *slots[3] = {"input", "output", "drop"};
    const unsigned ports[3] = {0, 1, 1};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(slots[i]);
        const Event &e = rec.events[i];
        EXPECT_EQ(e.slot, slots[i]);
        EXPECT_EQ(e.id, node);
        EXPECT_EQ(raw(e.flow), raw(flow.vtrFlowId));
        EXPECT_EQ(e.port, ports[i]);
        EXPECT_EQ(e.encap, unsigned(VTRD_ENCAP_ETHER));
        EXPECT_EQ(e.priority, 5u);
        EXPECT_EQ(e.data, frame);
    }

    // Without Output subscribers, and with a packet of two fragments.
    ASSERT_EQ(vtrc_unsubscribe_output(listener, node, 1), 0);
    rec.events.clear();
    struct packet_config cfg = {256, 32, 16, 8, 0, 0};
    struct mempool *small = packet_pool_create(&cfg);
    ASSERT_NE(small, nullptr);
    Bytes big(300);
    // The pattern wraps at 256, so byte 256 is 0 again and the last byte, 299, is 43.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i);
    struct packet *q = packet_from_buffer(small, big.data(), big.size());
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->nfrags, 2);
    ASSERT_EQ(vtrc_input(h, node, &flow.vtrFlowId, 0, VTRD_ENCAP_ETHER, q), 0);
    packet_release(q);
    // The pool can go before the events are awaited, because its one packet is released and the
    // listener was created with the fixture's pool.
    mempool_put(small);
    ASSERT_TRUE(await(listener, rec, 2));
    EXPECT_EQ(rec.events[0].slot, "input");
    EXPECT_EQ(rec.events[0].data, big);
    EXPECT_EQ(rec.events[1].slot, "drop");
    EXPECT_EQ(rec.events[1].data, big);

    // Deletions reach the node's Delete subscriber with the final records.
    rec.events.clear();
    struct vtrd_flow_mib removed;
    ASSERT_EQ(vtrc_remove_flow(h, &flow.vtrFlowId, &removed), 0);
    struct vtrd_node_mib removed_node;
    ASSERT_EQ(vtrc_remove_node(h, node, &removed_node), 0);
    ASSERT_TRUE(await(listener, rec, 2));
    EXPECT_EQ(rec.events[0].slot, "delete_flow");
    // The subscriber must see the same bytes that the removing client got back in its reply.
    EXPECT_EQ(rec.events[0].data, raw(removed));
    EXPECT_EQ(rec.events[1].slot, "delete_node");
    EXPECT_EQ(load<uint32_t>(rec.events[1].data, 0), node);

    vtrc_delete(listener);
    vtrc_delete(h);
    EXPECT_EQ(stop(), 0);
}

TEST_F(Daemon, TransactionsStayPaired)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), std::string("no daemon executable at ") + VANTRELD_EXE);
    struct vtrc *h = connect();
    ASSERT_NE(h, nullptr);
    struct vtrc *other = connect();
    ASSERT_NE(other, nullptr);
    uint32_t node = add_null_node(h);
    struct vtrd_flow_mib flow = add_flow(h, node, 1);

    // Configure mode shows to every client until the commit.
    ASSERT_EQ(vtrc_configure(h), 0);
    EXPECT_EQ(vtrc_check(other), -1);
    ASSERT_EQ(vtrc_commit(h), 0);
    EXPECT_EQ(vtrc_check(other), 0);

    // A node without rules refuses them; the transaction is closed anyway,
    // and no commit more than configures was sent.
    std::vector<struct ipfw_rule_spec> rules(15);
    for (uint32_t n : {0u, 3u, 8u, 15u}) {
        SCOPED_TRACE(n);
        expect_fails(vtrc_install_rules(h, node, &flow.vtrFlowId, rules.data(), n), EOPNOTSUPP,
                     "Install-Rules");
        // Asked through the other client: 0 means that the refused install left no transaction
        // open in the daemon.
        EXPECT_EQ(vtrc_check(other), 0);
    }
    ASSERT_EQ(vtrc_configure(other), 0);
    expect_fails(vtrc_install_rules(h, node, &flow.vtrFlowId, rules.data(), 8), EOPNOTSUPP,
                 "Install-Rules inside another transaction");
    // The other client's transaction is still open.
    EXPECT_EQ(vtrc_check(h), -1);
    ASSERT_EQ(vtrc_commit(other), 0);
    // One commit is enough to get back to 0, so the refused install left no unmatched configure
    // either.
    EXPECT_EQ(vtrc_check(h), 0);
    // Failure is a null pointer here rather than -1, so expect_fails doesn't fit.
    EXPECT_EQ(vtrc_get_url(h, node, &flow.vtrFlowId), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);

    // Checks that reach an IPC server of ours are put to the data plane too.
    struct userver_ops ops = {};
    ops.request = [](void *, void *, size_t, size_t, int) { return -1; };
    struct userver *server = userver_create(tmp.file("up").c_str(), 0, 0, &ops, nullptr);
    ASSERT_NE(server, nullptr);
    // Linked to the client that doesn't open the transaction below, so the answer has to come from
    // the daemon's state and not from the client's own.
    vtrc_link_userver(other, server);
    struct uclient *asker = uclient_create(tmp.file("up").c_str());
    ASSERT_NE(asker, nullptr);
    // uclient_check blocks until the server answers, so it runs in a thread while this one serves
    // the request. The join comes before the result is read and before the locals captured by
    // reference go away.
    auto check_through_server = [&] {
        std::atomic<int> result{-1};
        std::thread t([&] { result = uclient_check(asker); });
        struct pollfd p = {userver_fd(server), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        userver_process(server);
        t.join();
        return result.load();
    };
    // The values differ from vtrc_check: here 1 means no transaction is open and 0 means one is,
    // where vtrc_check gives 0 and -1.
    EXPECT_EQ(check_through_server(), 1);
    ASSERT_EQ(vtrc_configure(h), 0);
    EXPECT_EQ(check_through_server(), 0);
    ASSERT_EQ(vtrc_commit(h), 0);
    EXPECT_EQ(check_through_server(), 1);
    uclient_destroy(asker);
    userver_destroy(server);

    vtrc_delete(other);
    vtrc_delete(h);
    EXPECT_EQ(stop(), 0);
}

} // namespace
