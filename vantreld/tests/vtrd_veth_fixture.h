// A node of the daemon executable between two veth pairs whose far ends sit
// in namespaces of their own (a towards port 0, b towards port 1), reached
// through the client library: one flow per far end, keyed by its MAC.
#pragma once

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "libcommon/strings.h"
#include "libvantreld/vtrd_mib.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_ether.h"
#include "vtrc/vantrelc.h"
#include "vtrd_daemon_fixture.h"

namespace vethtest
{

using testsupport::RunResult;

using daemontest::daemon_path;

inline const char *const mac_a = "02:38:00:00:00:0a";
inline const char *const mac_b = "02:38:00:00:00:0b";
inline const char *const ip_a = "10.38.0.10";
inline const char *const ip_b = "10.38.0.11";
inline const char *const ip6_a = "fd38::a";
inline const char *const ip6_b = "fd38::b";

struct Counts {
    uint64_t in_packets, in_octets, out_packets, out_octets;
    // Bytes without Ethernet headers: what the volume counts.
    uint64_t out_payload() const { return out_octets - 14 * out_packets; }
};

// The daemon reached through the client library, with helpers for the
// veth pairs and namespaces around it.
class VtrcDaemonSysTest : public daemontest::DaemonSysTest
{
  protected:
    struct vtrc *client = nullptr;

    bool start()
    {
        client = vtrc_create(launch().c_str(), nullptr, nullptr, nullptr);
        return client != nullptr;
    }

    // Closes the client and stops the daemon, which must exit cleanly.
    void stop()
    {
        vtrc_delete(client);
        client = nullptr;
        if (pid > 0) {
            EXPECT_EQ(stop_daemon(), 0) << testsupport::read_file(log);
        }
    }

    // Adds the Ethernet device of interface `ifname`; `*id` its ID.
    void add_ether(const std::string &ifname, uint32_t *id)
    {
        struct vtrd_dev_mib mib = {};
        mib.vtrDevId = if_nametoindex(ifname.c_str());
        mib.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
        ASSERT_EQ(vtrc_add_device(client, &mib), 0) << strerror(errno);
        *id = mib.vtrDevId;
    }

    // Adds an isolated flow of the client `mac` to `node`; `*id` its ID.
    void add_flow(uint32_t node, const char *mac, struct vtrd_flow_id *id)
    {
        struct vtrd_flow_mib flow = {};
        flow.vtrFlowNode = node;
        mac_parse(flow.vtrClientMAC, mac);
        flow.vtrFlowFlags = VTRD_ISOLATE_FLOW << VTRD_FLOW_ISOLATION_SHIFT;
        ASSERT_EQ(vtrc_add_flow(client, &flow), 0) << strerror(errno);
        *id = flow.vtrFlowId;
    }

    static RunResult sh(const std::string &cmd) { return testsupport::sh(cmd); }
    RunResult in(const std::string &netns, const std::string &cmd)
    {
        return sh("ip netns exec " + netns + " " + cmd);
    }

    // The far end of one veth pair in `netns`, with static neighbour entries
    // for the other side (no address resolution across the data plane).
    // With `offloads` off, the far kernel finishes its checksums (a packet
    // socket forwards a frame as it finds it) and sends no segments above
    // the MTU.  A `mtu` narrows the near end (the far one keeps 1500); IPv6
    // is off unless `ip6` is given.
    void peer(const std::string &netns, const std::string &dut, const char *mac, const char *ip,
              const char *other_mac, const char *other_ip, bool offloads = false, unsigned mtu = 0,
              const char *ip6 = nullptr, const char *other_ip6 = nullptr)
    {
        std::string far = dut + "p";
        std::string near_mtu = mtu ? " mtu " + std::to_string(mtu) : "";
        std::string far_mtu = mtu ? " mtu 1500" : "";
        std::string near_off =
            offloads ? "" : " && ethtool -K " + dut + " gro off tx off >/dev/null";
        std::string far_off =
            offloads ? "" : " && ethtool -K " + far + " tx off tso off gso off >/dev/null";
        std::string v6 = ip6 ? "sysctl -qw net.ipv6.conf.default.accept_ra=0 "
                               "net.ipv6.conf.all.accept_ra=0"
                             : "sysctl -qw net.ipv6.conf.all.disable_ipv6=1";
        std::string v6_addr = ip6 ? std::string(" && ip addr add ") + ip6 + "/64 dev " + far +
                                        " nodad && ip neigh add " + other_ip6 + " lladdr " +
                                        other_mac + " dev " + far + " nud permanent"
                                  : "";
        RunResult r = sh("ip link add " + dut + near_mtu + " type veth peer name " + far + far_mtu +
                         " && ip link set " + far + " netns " + netns + " && ip link set " + dut +
                         " up" + near_off);
        ASSERT_EQ(r.status, 0) << r.err;
        r = in(netns, "sh -c '" + v6 + far_off + " && ip link set " + far + " address " + mac +
                          " up && ip addr add " + ip + "/24 dev " + far + " && ip neigh add " +
                          other_ip + " lladdr " + other_mac + " dev " + far + " nud permanent" +
                          v6_addr + "'");
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

class VethNodeSysTest : public VtrcDaemonSysTest
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::string ns_a, ns_b, dut_a, dut_b;
    uint32_t node_id = 0;
    struct vtrd_flow_id to_a = {}, to_b = {}; // flows of the clients a and b
    // Set before SetUp: the near end toward b narrower than 1500, both far
    // ends with IPv6 addresses, the veths' offloads left on (see peer()).
    unsigned mtu_b = 0;
    bool ipv6 = false;
    bool offloads = false;

    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_PROGRAM("ping");
        if (!offloads)
            REQUIRE_PROGRAM("ethtool");
        REQUIRE_ENV(access(daemon_path().c_str(), X_OK) == 0, "the vantreld executable");
        ns.emplace();
        ASSERT_TRUE(ns->ok()) << ns->error();
        ns_a = ns->name() + "a";
        ns_b = ns->name() + "b";
        dut_a = ns->unique("da");
        dut_b = ns->unique("db");
        ASSERT_TRUE(testsupport::netns_add(ns_a) && testsupport::netns_add(ns_b));
        peer(ns_a, dut_a, mac_a, ip_a, mac_b, ip_b, offloads, 0, ipv6 ? ip6_a : nullptr,
             ipv6 ? ip6_b : nullptr);
        peer(ns_b, dut_b, mac_b, ip_b, mac_a, ip_a, offloads, mtu_b, ipv6 ? ip6_b : nullptr,
             ipv6 ? ip6_a : nullptr);
        ASSERT_TRUE(start());
    }

    void TearDown() override
    {
        stop();
        if (!ns_a.empty()) {
            testsupport::netns_del(ns_a);
            testsupport::netns_del(ns_b);
        }
    }

    // Two Ethernet devices, a node of `type` between them (port 0 towards
    // a, port 1 towards b; `node_peer` for types with a peer address, the
    // `links` of a route) and one flow per client.
    void build(unsigned type, const struct vtrd_sockaddr &node_peer = {},
               const struct vantreld_link *links = nullptr, size_t link_count = 0)
    {
        struct vtrd_node_mib node = {};
        node.vtrNodeType = uint8_t(type);
        node.vtrNodePeer = node_peer;
        ASSERT_NO_FATAL_FAILURE(add_ether(dut_a, &node.vtrNodeDevice[0]));
        ASSERT_NO_FATAL_FAILURE(add_ether(dut_b, &node.vtrNodeDevice[1]));
        ASSERT_EQ(vtrc_add_node(client, &node, links, link_count), 0) << strerror(errno);
        node_id = node.vtrNodeId;
        ASSERT_NO_FATAL_FAILURE(add_flow(node_id, mac_a, &to_a));
        ASSERT_NO_FATAL_FAILURE(add_flow(node_id, mac_b, &to_b));
    }

    // Frames entering the flow on port 0 and leaving it on port 1.
    Counts counts(const struct vtrd_flow_id &id)
    {
        struct vtrd_flow_mib mib = {};
        EXPECT_EQ(vtrc_get_flow(client, &id, &mib), 0) << strerror(errno);
        const struct vtrd_port &i = mib.vtrFlowPort[0], &o = mib.vtrFlowPort[1];
        return {i.vtrInputPackets, i.vtrInputOctets, o.vtrOutputPackets, o.vtrOutputOctets};
    }

    uint32_t packets_in_use()
    {
        struct mempool_info info = {};
        EXPECT_EQ(vtrc_get_mempool(client, "packet", &info, nullptr), 0);
        return info.memUsedObjects;
    }

    void ping_ok(int count)
    {
        RunResult r = in(ns_a, "ping -q -c " + std::to_string(count) + " -i 0.2 -W 5 " + ip_b);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::to_string(count) + " received"), std::string::npos) << r.out;
    }
};

} // namespace vethtest
