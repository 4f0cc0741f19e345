// A client session against the daemon executable in a namespace of its own:
// nodes, flows and groups built, read and torn down through the control
// socket, checked against the replies and the daemon's log.
#include <linux/limits.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libusock/uclient.h"
#include "libvantreld/vantreld_msg.h"
#include "testsupport/testsupport.h"
#include "vtrd_daemon_fixture.h"

namespace
{

using daemontest::daemon_path;

// A decoded answer from the daemon. The first 8 bytes are the type and the status, 4 bytes each;
// the body follows. Both fields start as ~0u, so a request that got no usable answer fails the
// caller's check of the message type.
struct Reply {
    uint32_t type = ~0u;
    uint32_t status = ~0u;
    std::vector<uint8_t> bytes; // the whole reply
    // Reads a T at an offset counted from the body, not from the start of the message:
    // at<uint32_t>(0) takes bytes 8 to 11 and needs a reply of at least 12. Past the end it gives
    // a zeroed T instead of failing, so a check for 0 proves something only beside a check of type
    // or size.
    template <typename T> T at(size_t body_offset) const
    {
        T v{};
        if (8 + body_offset + sizeof(T) <= bytes.size())
            memcpy(&v, bytes.data() + 8 + body_offset, sizeof(T));
        return v;
    }
};

// Each test enters its namespace, calls start(), talks through ask() and its wrappers, and ends
// with stop(), whose result is the daemon's exit check. The wrappers that return values use
// EXPECT, because ASSERT works only in functions returning void; callers must therefore assert on
// what they get back.
class CommandScenario : public daemontest::DaemonSysTest
{
  protected:
    struct uclient *client = nullptr;

    // Starts the daemon at debug level 1 with its log in the temporary
    // directory and connects to its control socket.
    bool start()
    {
        if (access(daemon_path().c_str(), X_OK) != 0)
            return false;
        client = uclient_create(launch().c_str());
        return client != nullptr;
    }

    // The client goes first, while the daemon still runs. The pointer is cleared so that nothing
    // uses the closed connection afterwards.
    int stop()
    {
        uclient_destroy(client);
        client = nullptr;
        return stop_daemon();
    }

    void TearDown() override
    {
        // Reaches a daemon left running by a failed ASSERT, which returns from the test body
        // before its own stop(). The exit status is dropped here, so a test that cares must call
        // stop() itself.
        if (pid > 0)
            stop();
    }

    // Sends one request and waits for its answer. The request has the same 8-byte head as a reply,
    // in host byte order; its status word carries the operation for commands that have several,
    // such as Tune-Groups.
    Reply ask(uint32_t type, const std::vector<uint8_t> &body = {}, uint32_t status = 0)
    {
        std::vector<uint8_t> req(8 + body.size());
        memcpy(req.data(), &type, 4);
        memcpy(req.data() + 4, &status, 4);
        if (!body.empty())
            memcpy(req.data() + 8, body.data(), body.size());
        const void *data = nullptr;
        ssize_t n = uclient_request(client, req.data(), req.size(), &data);
        Reply r;
        EXPECT_GE(n, 8) << vantreld_msg_name(type) << ": " << strerror(errno);
        if (n < 8)
            return r;
        auto p = static_cast<const uint8_t *>(data);
        // Copied out, so that a Reply stays usable after later requests on the same client.
        r.bytes.assign(p, p + n);
        memcpy(&r.type, p, 4);
        memcpy(&r.status, p + 4, 4);
        return r;
    }

    // The object's bytes as they lie in memory, padding included, so T must be trivially copyable.
    // A plain integer has to be cast to the width the message wants, as in raw(uint32_t(1)).
    template <typename T> static std::vector<uint8_t> raw(const T &v)
    {
        std::vector<uint8_t> b(sizeof(T));
        memcpy(b.data(), &v, sizeof(T));
        return b;
    }

    static std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Status of a request answered with a bare Status.
    uint32_t status_of(uint32_t type, const std::vector<uint8_t> &body, uint32_t op = 0)
    {
        // The operation travels in the request's status word. If the answer is of another type,
        // the test is marked failed but that answer's status is still returned.
        Reply r = ask(type, body, op);
        EXPECT_EQ(r.type, VANTRELD_MSG_STATUS) << vantreld_msg_name(type);
        return r.status;
    }

    // The node's number is the first word of the reply body. Each call that succeeds also takes a
    // control reference, which needs a Remove-Node of its own.
    uint32_t add_null_node()
    {
        struct vtrd_node_mib mib = {};
        mib.vtrNodeType = VTRD_NODE_NULL;
        Reply r = ask(VANTRELD_MSG_ADD_NODE, cat(raw(mib), raw(uint32_t(0))));
        EXPECT_EQ(r.type, VANTRELD_MSG_NEW_NODE);
        EXPECT_EQ(r.bytes.size(), 352u);
        return r.at<uint32_t>(0);
    }

    // Flows of one node differ only in the last byte of the client address, so repeating a call
    // with the same arguments names the same flow and adds a reference to it. The whole reply is
    // returned so that a caller can also look at a refusal.
    Reply add_flow(uint32_t node, uint8_t last)
    {
        struct vtrd_flow_mib mib = {};
        mib.vtrFlowNode = node;
        uint8_t client[6] = {0x02, 0, 0, 0, 0, last};
        memcpy(mib.vtrClientMAC, client, 6);
        return ask(VANTRELD_MSG_ADD_FLOW, raw(mib));
    }

    // Reads the log afresh and looks for a substring, without waiting: a line must have been
    // written by the time of the call.
    bool logged(const std::string &line)
    {
        return testsupport::read_file(log).find(line) != std::string::npos;
    }
};

std::string id_text(const struct vtrd_flow_id &id)
{
    char buf[VANTRELD_FLOW_ID_TEXT];
    return vantreld_flow_id_format(&id, buf, sizeof(buf));
}

TEST_F(CommandScenario, NullNodeFlowsGroupsAndTeardown)
{
    // Entered before start(), since a child process inherits its parent's network namespace.
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " + std::string(daemon_path()));

    // Add-Node of an equal node answers the same node.
    uint32_t node = add_null_node();
    // Zero is also what a truncated reply would yield, so stop here before the number is used in
    // further requests.
    ASSERT_NE(node, 0u);
    // The second control reference on the node; it is why two Remove-Node requests succeed near
    // the end.
    EXPECT_EQ(add_null_node(), node);
    EXPECT_EQ(status_of(VANTRELD_MSG_GET_CHAIN, raw(node)), uint32_t(EOPNOTSUPP));

    // An Ethernet device on the namespace's loopback interface: it has no
    // IP layer, so Get-Inet and Tune-Inet answer EOPNOTSUPP for it.
    struct vtrd_dev_mib dev = {};
    dev.vtrDevId = 1;
    dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
    Reply added = ask(VANTRELD_MSG_ADD_DEVICE, raw(dev));
    EXPECT_EQ(added.type, VANTRELD_MSG_NEW_DEVICE);
    EXPECT_EQ(added.at<uint32_t>(0), 1u);
    EXPECT_TRUE(logged("Created Ethernet device lo with driver"));
    EXPECT_EQ(status_of(VANTRELD_MSG_GET_INET, raw(uint32_t(1))), uint32_t(EOPNOTSUPP));
    EXPECT_EQ(status_of(VANTRELD_MSG_TUNE_INET, cat(raw(uint32_t(1)), std::vector<uint8_t>(8))),
              uint32_t(EOPNOTSUPP));
    // An unknown device gives ENOENT, which tells it apart from device 1, which exists but has no
    // IP layer.
    EXPECT_EQ(status_of(VANTRELD_MSG_GET_INET, raw(uint32_t(99))), uint32_t(ENOENT));
    EXPECT_EQ(ask(VANTRELD_MSG_REMOVE_DEVICE, raw(uint32_t(1))).type, VANTRELD_MSG_DELETE_DEVICE);
    dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_DOT11;
    EXPECT_EQ(status_of(VANTRELD_MSG_ADD_DEVICE, raw(dev)), uint32_t(EINVAL));
    // The refused Add-Device must leave nothing behind: there is no device 1 to remove.
    EXPECT_EQ(status_of(VANTRELD_MSG_REMOVE_DEVICE, raw(uint32_t(1))), uint32_t(ENODEV));

    // Two flows, the first added twice.
    Reply a = add_flow(node, 1);
    ASSERT_EQ(a.type, VANTRELD_MSG_NEW_FLOW);
    auto fa = a.at<struct vtrd_flow_id>(0);
    auto again = add_flow(node, 1).at<struct vtrd_flow_id>(0);
    // The repeated add returned the same id and left the first flow with two references, against
    // one for the second flow.
    EXPECT_EQ(memcmp(&again, &fa, sizeof(fa)), 0);
    Reply b = add_flow(node, 2);
    ASSERT_EQ(b.type, VANTRELD_MSG_NEW_FLOW);
    auto fb = b.at<struct vtrd_flow_id>(0);

    // Groups of the second flow.
    const uint8_t g1[6] = {0x01, 0, 0x5e, 0, 0, 1}, g2[6] = {0x01, 0, 0x5e, 0, 0, 2};
    auto groups_req = [&](std::initializer_list<const uint8_t *> macs) {
        // The body is the flow id, a count, then 6 bytes per address.
        std::vector<uint8_t> body = cat(raw(fb), raw(uint32_t(macs.size())));
        for (const uint8_t *m : macs)
            body.insert(body.end(), m, m + 6);
        return body;
    };
    auto groups = [&] {
        Reply r = ask(VANTRELD_MSG_GET_GROUPS, raw(fb));
        EXPECT_EQ(r.type, VANTRELD_MSG_GROUPS);
        uint32_t n = r.at<uint32_t>(0);
        // Head 8, count 4, then 6 per address: two groups make 24 bytes.
        EXPECT_EQ(r.bytes.size(), 12 + 6 * size_t(n));
        return n;
    };
    // The last argument is the operation. As the counts show, 1 adds both groups, 2 takes out g2,
    // and 0 with an empty list leaves none.
    EXPECT_EQ(status_of(VANTRELD_MSG_TUNE_GROUPS, groups_req({g1, g2}), 1), 0u);
    EXPECT_EQ(groups(), 2u);
    EXPECT_EQ(status_of(VANTRELD_MSG_TUNE_GROUPS, groups_req({g1}), 7), 0u);
    EXPECT_EQ(groups(), 2u);
    EXPECT_EQ(status_of(VANTRELD_MSG_TUNE_GROUPS, groups_req({g2}), 2), 0u);
    EXPECT_EQ(groups(), 1u);
    EXPECT_EQ(status_of(VANTRELD_MSG_TUNE_GROUPS, groups_req({}), 0), 0u);
    EXPECT_EQ(groups(), 0u);

    // Control messages reach a node type without control slots.
    EXPECT_EQ(status_of(VANTRELD_MSG_ACTIVATE_KEY, cat(raw(uint32_t(0)), raw(fa))),
              uint32_t(EOPNOTSUPP));
    // A zero word, the flow id, the length 3, then the text without a terminating null.
    std::vector<uint8_t> url = cat(cat(raw(uint32_t(0)), raw(fa)), raw(uint32_t(3)));
    url.insert(url.end(), {'a', 'b', 'c'});
    EXPECT_EQ(status_of(VANTRELD_MSG_INSTALL_URL, url), uint32_t(EOPNOTSUPP));

    // Enough flows for a dump that needs a larger buffer and several datagrams.
    for (uint8_t i = 3; i < 23; i++)
        ASSERT_EQ(add_flow(node, i).type, VANTRELD_MSG_NEW_FLOW);
    Reply dump = ask(VANTRELD_MSG_DUMP_FLOW);
    EXPECT_EQ(dump.type, VANTRELD_MSG_FLOWS);
    // Twenty flows from the loop (3 to 22) plus the first two. The repeated add of the first flow
    // does not count again.
    EXPECT_EQ(dump.at<uint32_t>(0), 22u);
    // 16 bytes before the records and 408 for each: 16 + 8976 = 8992.
    EXPECT_EQ(dump.bytes.size(), 16 + 22 * 408u);
    for (uint8_t i = 3; i < 23; i++) {
        auto id = add_flow(node, i).at<struct vtrd_flow_id>(0); // Retained
        // The extra add gave this flow two references. The first removal drops one and the second
        // deletes the flow, yet both answer Delete-Flow, so the reply alone does not tell whether
        // the flow is gone.
        ASSERT_EQ(ask(VANTRELD_MSG_REMOVE_FLOW, raw(id)).type, VANTRELD_MSG_DELETE_FLOW);
        ASSERT_EQ(ask(VANTRELD_MSG_REMOVE_FLOW, raw(id)).type, VANTRELD_MSG_DELETE_FLOW);
    }

    // Pools by name prefix.
    Reply pools = ask(VANTRELD_MSG_DUMP_MEMPOOLS);
    ASSERT_EQ(pools.type, VANTRELD_MSG_MEMPOOLS);
    uint32_t npools = pools.at<uint32_t>(0);
    // Needed before the offset below: with no pools, npools - 1 would wrap around and point far
    // outside the reply.
    ASSERT_GE(npools, 1u);
    EXPECT_EQ(pools.bytes.size(), 12 + 80 * size_t(npools));
    std::string last(reinterpret_cast<const char *>(pools.bytes.data()) + 12 + 80 * (npools - 1));
    // One character short of the full name, so only a prefix match can find it. Another pool may
    // share the prefix, hence the comparison of just that part below.
    std::string prefix = last.substr(0, last.size() - 1);
    std::vector<uint8_t> name = raw(uint32_t(prefix.size()));
    name.insert(name.end(), prefix.begin(), prefix.end());
    Reply pool = ask(VANTRELD_MSG_GET_MEMPOOL, name);
    ASSERT_EQ(pool.type, VANTRELD_MSG_MEMPOOL);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char *>(pool.bytes.data()) + 8).substr(0, prefix.size()),
        prefix);
    // Head 8, pool record 80 and count 4 make 92; each counted entry adds 44.
    EXPECT_EQ(pool.bytes.size(), 92 + 44 * size_t(pool.at<uint32_t>(80)));
    EXPECT_EQ(
        status_of(VANTRELD_MSG_GET_MEMPOOL, cat(raw(uint32_t(6)), {'n', 'o', 'p', 'o', 'o', 'l'})),
        uint32_t(ENOENT));
    EXPECT_EQ(ask(VANTRELD_MSG_GET_FABRIC).bytes.size(), 12u);

    // The node goes with its control references; its flows keep it until they go.
    EXPECT_EQ(ask(VANTRELD_MSG_REMOVE_NODE, raw(node)).type, VANTRELD_MSG_DELETE_NODE);
    EXPECT_EQ(ask(VANTRELD_MSG_REMOVE_NODE, raw(node)).type, VANTRELD_MSG_DELETE_NODE);
    // Both control references are gone, but the flows still hold the node, so the answer is
    // EALREADY and Get-Node still finds it.
    EXPECT_EQ(status_of(VANTRELD_MSG_REMOVE_NODE, raw(node)), uint32_t(EALREADY));
    EXPECT_EQ(ask(VANTRELD_MSG_GET_NODE, raw(node)).type, VANTRELD_MSG_NODES);
    // The first flow is listed twice to match its two adds. The last removal also lets the node
    // go, which the empty node dump below confirms.
    for (auto id : {fa, fa, fb})
        EXPECT_EQ(ask(VANTRELD_MSG_REMOVE_FLOW, raw(id)).type, VANTRELD_MSG_DELETE_FLOW);
    EXPECT_EQ(status_of(VANTRELD_MSG_REMOVE_FLOW, raw(fa)), uint32_t(ENOENT));

    Reply nodes = ask(VANTRELD_MSG_DUMP_NODES);
    EXPECT_EQ(nodes.type, VANTRELD_MSG_NODES);
    EXPECT_EQ(nodes.at<uint32_t>(0), 0u);
    Reply flows = ask(VANTRELD_MSG_DUMP_FLOW);
    EXPECT_EQ(flows.type, VANTRELD_MSG_FLOWS);
    EXPECT_EQ(flows.at<uint32_t>(0), 0u);
    EXPECT_EQ(flows.bytes.size(), 16u);
    EXPECT_EQ(stop(), 0);

    std::string n = std::to_string(node);
    // Checked after the daemon has exited, so its log is complete. Each line may be anywhere in
    // it; their order is not tested.
    for (const std::string &line :
         {"Created node " + n + " type Null", "Retained node " + n + " type Null",
          "Released node " + n + " type Null", "Deleted node " + n + " type Null",
          "Created flow " + id_text(fa), "Retained flow " + id_text(fa),
          "Released flow " + id_text(fa), "Deleted flow " + id_text(fa),
          "Created flow " + id_text(fb), "Deleted flow " + id_text(fb)})
        EXPECT_TRUE(logged(line)) << line;
}

} // namespace

namespace
{

TEST_F(CommandScenario, TunnelNodeSurvivesMalformedInjections)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " + std::string(daemon_path()));
    struct vtrd_node_mib mib = {};
    mib.vtrNodeType = VTRD_NODE_TUNNEL;
    const uint8_t peer[16] = {2, 0, 0x14, 0x7f, 192, 0, 2, 7}; // AF_INET, port 5247
    memcpy(mib.vtrNodePeer.bytes, peer, sizeof(peer));
    Reply r = ask(VANTRELD_MSG_ADD_NODE, cat(raw(mib), raw(uint32_t(0))));
    ASSERT_EQ(r.type, VANTRELD_MSG_NEW_NODE);
    uint32_t node = r.at<uint32_t>(0);
    // A VNI wider than 24 bits is refused.
    mib.vtrNodeType = VTRD_NODE_VXLAN;
    // 2^24, the smallest value that does not fit: 0xffffff is the largest 24-bit number.
    mib.vtrNodeTypeWord = 0x1000000;
    EXPECT_EQ(status_of(VANTRELD_MSG_ADD_NODE, cat(raw(mib), raw(uint32_t(0)))), uint32_t(EINVAL));

    Reply flow = add_flow(node, 9);
    ASSERT_EQ(flow.type, VANTRELD_MSG_NEW_FLOW);
    // The injection's head: node number in bytes 0 to 3, flow id in 4 to 15, port in 16,
    // encapsulation in 17; the last byte stays zero.
    std::vector<uint8_t> head(19);
    memcpy(head.data(), &node, 4);
    memcpy(head.data() + 4, flow.bytes.data() + 8, 12);
    // From the peer, 20-byte IP header: the injection's header length
    // (header + 8) disagrees with it.
    const uint8_t hdrs[] = {0x45, 0, 0, 52, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 7, 192, 0, 2, 1,
                            0x14, 0x7f, 0x14, 0x7f, 0, 32, 0, 0};
    // 52 bytes to agree with the IP total length: 20 of IP header and 32 of UDP, of which the last
    // 24 are zero payload.
    std::vector<uint8_t> dg(52, 0);
    memcpy(dg.data(), hdrs, sizeof(hdrs));
    head[16] = 0;
    head[17] = VTRD_ENCAP_IP;
    std::vector<uint8_t> msg(8);
    uint32_t type = VANTRELD_MSG_INPUT;
    memcpy(msg.data(), &type, 4);
    std::vector<uint8_t> in0 = cat(cat(msg, head), dg);
    // Sent without waiting for an answer, so success here only means that the message went out.
    // The Get-Node below shows that the daemon survived both injections.
    ASSERT_EQ(uclient_send(client, in0.data(), in0.size()), 0) << strerror(errno);
    // A 10-byte frame into the radio side.
    head[16] = 1;
    head[17] = VTRD_ENCAP_DOT11;
    std::vector<uint8_t> in1 = cat(cat(msg, head), std::vector<uint8_t>(10, 0xd4));
    ASSERT_EQ(uclient_send(client, in1.data(), in1.size()), 0) << strerror(errno);
    // Still answering, and a clean exit.
    Reply got = ask(VANTRELD_MSG_GET_NODE, raw(node));
    EXPECT_EQ(got.type, VANTRELD_MSG_NODES);
    // The datagram reached the node (port 0 input) and left nowhere.
    const size_t port0 = 8 + offsetof(struct vtrd_node_mib, vtrNodePort);
    // Exactly one, as the second injection went to port 1. The 8 in port0 is what precedes the
    // node record in this reply's body; at() skips the message head itself.
    EXPECT_EQ(got.at<uint32_t>(port0 + offsetof(struct vtrd_port, vtrInputPackets)), 1u);
    EXPECT_EQ(got.at<uint32_t>(port0 + sizeof(struct vtrd_port) +
                               offsetof(struct vtrd_port, vtrOutputPackets)),
              0u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(CommandScenario, RadioServiceAndStationNodes)
{
    WITH_NETNS(ns);
    // The address is fixed so that the expected BSSID is known beforehand.
    ASSERT_EQ(testsupport::sh("ip link add rnd0 address 02:00:00:00:aa:10 type veth peer name rnd1").status, 0);
    REQUIRE_ENV(start(), "no daemon executable at " + std::string(daemon_path()));
    auto ifindex = [](const char *name) { return uint32_t(if_nametoindex(name)); };

    // A radio node takes its BSSID from its interface; it needs an Ethernet
    // one, and a radio on port 0 before it takes flows.
    struct vtrd_node_mib mib = {};
    mib.vtrNodeType = VTRD_NODE_RADIO;
    mib.vtrNodeParam2 = ifindex("rnd0");
    Reply r = ask(VANTRELD_MSG_ADD_NODE, cat(raw(mib), raw(uint32_t(0))));
    ASSERT_EQ(r.type, VANTRELD_MSG_NEW_NODE);
    uint32_t radio = r.at<uint32_t>(0);
    const uint8_t want[6] = {0x02, 0, 0, 0, 0xaa, 0x10};
    EXPECT_EQ(memcmp(r.bytes.data() + 8 + offsetof(struct vtrd_node_mib, vtrNodeBSSID), want, 6),
              0);
    EXPECT_EQ(add_flow(radio, 1).status, uint32_t(EBUSY));
    mib.vtrNodeParam2 = ifindex("lo");
    EXPECT_EQ(status_of(VANTRELD_MSG_ADD_NODE, cat(raw(mib), raw(uint32_t(0)))), uint32_t(EPROTO));
    EXPECT_TRUE(logged("Invalid hw protocol 772 on lo"));

    // A service node: a bad cipher suite is an error, not success; no
    // re-initialisation of its BSS under a flow.
    mib = {};
    mib.vtrNodeType = VTRD_NODE_SERVICE;
    memcpy(mib.vtrNodeBSSID, want, 6);
    r = ask(VANTRELD_MSG_ADD_NODE, cat(raw(mib), raw(uint32_t(0))));
    ASSERT_EQ(r.type, VANTRELD_MSG_NEW_NODE);
    uint32_t service = r.at<uint32_t>(0);
    Reply hmac = ask(VANTRELD_MSG_GET_HMAC, raw(service));
    ASSERT_EQ(hmac.type, VANTRELD_MSG_HMAC);
    Reply flow = add_flow(service, 2);
    ASSERT_EQ(flow.type, VANTRELD_MSG_NEW_FLOW);
    struct vantreld_flow_addr addr = {};
    // Only the flow id is filled in. The rest of addr stays zero, and the second install below
    // succeeds all the same.
    memcpy(&addr.flow_id, flow.bytes.data() + 8, sizeof(addr.flow_id));
    struct vantreld_install_key key = {};
    key.addr = addr;
    key.cipher = 0x12345678;
    key.key_len = 16;
    // Key length and key bytes are the same in both installs, so the cipher alone decides the
    // result.
    EXPECT_EQ(status_of(VANTRELD_MSG_INSTALL_KEY, cat(raw(key), std::vector<uint8_t>(16, 7))),
              uint32_t(EINVAL));
    key.cipher = 0x04ac0f00; // 00-0F-AC:4 in memory order
    EXPECT_EQ(status_of(VANTRELD_MSG_INSTALL_KEY, cat(raw(key), std::vector<uint8_t>(16, 7))), 0u);
    struct vantreld_tune_hmac tune = {};
    tune.node_id = service;
    // Starts from the values the daemon itself returned, so the first request changes nothing and
    // the second differs by a single bit of the station address.
    memcpy(&tune.hmac, hmac.bytes.data() + 8, sizeof(tune.hmac));
    // A flow without an associated station does not hold the BSS.
    EXPECT_EQ(status_of(VANTRELD_MSG_TUNE_HMAC, raw(tune)), 0u);
    tune.hmac.dot11StationID[0] ^= 2;
    EXPECT_EQ(status_of(VANTRELD_MSG_TUNE_HMAC, raw(tune)), uint32_t(EINVAL));

    // A station node of the same BSS is a node of its own.
    mib.vtrNodeType = VTRD_NODE_STATION;
    r = ask(VANTRELD_MSG_ADD_NODE, cat(raw(mib), raw(uint32_t(0))));
    ASSERT_EQ(r.type, VANTRELD_MSG_NEW_NODE);
    // The request differs from the service node's only in the type, so the BSSID alone does not
    // identify a node.
    EXPECT_NE(r.at<uint32_t>(0), service);
    EXPECT_EQ(r.at<uint8_t>(offsetof(struct vtrd_node_mib, vtrNodeType)), VTRD_NODE_STATION);
    // The nodes, the flow and its key are still in place here: the daemon must exit with 0 without
    // having them removed first.
    EXPECT_EQ(stop(), 0);
}

} // namespace
