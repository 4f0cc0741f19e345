// The access point's whole frame road in one daemon process, built by the
// example batch file data/station_road.vtr as a user would build it: the
// simulated radio's kernel is served to the daemon through its test-only
// start-up options, its monitor TUN and the Ethernet device (a veth whose
// peer is in a namespace of its own, the wired host's) are in the
// daemon's namespace.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim_radio.h"
#include "vtr_daemon.h"

namespace
{

const std::string BATCH = std::string(TEST_SOURCE_DIR) + "/data/station_road.vtr";
const std::string BSSID = "02:00:00:00:00:10";
const std::string STA = "02:00:00:00:0a:01";

class StationRoad : public vtr_test::DaemonTest
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::optional<simradio::Radio> radio;
    std::string host_ns; // the wired host's namespace

    void SetUp() override
    {
        REQUIRE_ROOT();
        ns.emplace();
        ASSERT_TRUE(ns->ok()) << ns->error();
        host_ns = ns->name() + "-h";
        std::string err;
        ASSERT_TRUE(testsupport::netns_add(host_ns, &err)) << err;
        ASSERT_EQ(ns->sh("ip link add e2e-ap type veth peer name e2e-host netns " + host_ns +
                         " && ip link set e2e-ap up")
                      .status,
                  0);
        simradio::Options o;
        o.socket = tmp.file("nl80211");
        o.up = true;
        radio.emplace(o);
        ASSERT_TRUE(radio->ok()) << radio->error();
        extra_args = {"--test-nl80211=" + o.socket, "--test-sysfs=" + radio->sysfs_root()};
        ASSERT_TRUE(start());
    }

    void TearDown() override
    {
        DaemonTest::TearDown();
        radio.reset();
        ns.reset();
        if (!host_ns.empty())
            testsupport::sh("ip netns del " + host_ns);
    }
};

// The example file builds the road in one transaction: the route chains
// the radio and the service node between the two devices, and each flow
// added on the route has its own flow on both chained nodes.
TEST_F(StationRoad, BatchFileBuildsTheRoad)
{
    vtr_test::Result r = vtr({"-c", BATCH});
    ASSERT_EQ(r.status, 0) << r.err << testsupport::read_file(log);

    std::string nodes = out({"dump", "nodes"});
    std::string flows = out({"dump", "flows"});
    SCOPED_TRACE(nodes + flows);
    const struct vantreld_link *chain = nullptr;
    ASSERT_EQ(vtrc_get_chain(client, 3, &chain), 3) << strerror(errno);
    // The service node's BSSID is the radio's, which the route took.
    struct vtrd_node_mib route = {};
    ASSERT_EQ(vtrc_get_node(client, 3, &route), 0) << strerror(errno);
    EXPECT_EQ(testsupport::mac_text(route.vtrNodeBSSID), BSSID);
    EXPECT_NE(flows.find(STA), std::string::npos);
}

} // namespace
