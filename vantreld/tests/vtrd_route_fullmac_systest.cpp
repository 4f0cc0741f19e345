// Full-MAC offload of a route flow over the real radio and service nodes on
// the simulated radio: the radio node on BSS interface rtbss0, the Ethernet
// side on a veth, both made through the daemon's commands.  The bridge check
// runs against the kernel's bridge, EAPOL crosses the route's packet socket
// on the BSS interface both ways, the radio's XDP drop entry is read back
// with bpftool from a private bpffs, and the counters come from the simulated
// driver's station statistics.  The program runs in mount and network
// namespaces of its own.
#include <linux/if_ether.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_suite.h"
#include "libcommon/clock.h"
#include "libcommon/system.h"
#include "sim_radio.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_inject.h"
#include "vantreld/vtrd_radiotap.h"
#include "vantreld/vtrd_route.h"
#include "vantreld/vtrd_xdp.h"
#include "vtrd_cmd_testtypes.h"
#include "vtrd_xdp_maps.h"

namespace
{

using cmdtest::Msg;
using simradio::Bytes;
using simradio::Mac;
using vtrd_test::test_subscriber;

const Mac bss = simradio::mac(0x10); // rtbss0's address
const Mac sta = {0x02, 0x39, 0, 0, 0, 0xa1};
const Mac stranger = {0x02, 0x39, 0, 0, 0, 0xa2};
const char *const ETH = "fmeth0";
const char *const PEER = "fmpeer0";
const char *const BRIDGE = "fmbr0";

bool in_private_namespaces()
{
    // No IPv6 chatter of the kernel's own on the bridge and the veth.
    return testsupport::private_bpffs(
        true, "ip link set lo up && { echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; "
              "} 2>/dev/null; true");
}

// An Ethernet frame of `type` from `src` to `dst` with a recognisable body.
Bytes ether(const Mac &dst, const Mac &src, uint16_t type, size_t body = 46)
{
    Bytes f(14 + body);
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    for (size_t i = 0; i < body; i++)
        f[14 + i] = uint8_t(i * 5 + 1);
    if (type == ETH_P_PAE) {
        f[14] = 2; // EAPOL-Key
        f[15] = 3;
    }
    return f;
}

bool ends_with(const Bytes &msg, const Bytes &tail)
{
    return msg.size() >= tail.size() && std::equal(tail.begin(), tail.end(), msg.end() - long(tail.size()));
}

std::string flow_text(const struct vtrd_flow_id &id)
{
    char buf[40];
    snprintf(buf, sizeof(buf), VANTRELD_FLOW_ID_FMT, VANTRELD_FLOW_ID_ARG(&id));
    return buf;
}

bool logged_with(const std::string &part)
{
    for (const auto &l : cmdtest::log_lines())
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class RouteFullMac : public ::testing::Test
{
  protected:
    std::optional<simradio::Radio> radio;
    struct vtrd_ctl ctl = {};
    struct vtrd_dev *rdev = nullptr, *edev = nullptr;
    unsigned bss_if = 0, eth_if = 0;
    struct vtrd_node *rnode = nullptr, *snode = nullptr;
    bool xdp = false;

    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_ENV(in_private_namespaces(), "cannot make private mount/network namespaces");
        time_update();
        cmdtest::log_lines().clear();
        log_open("test", LOG_DEBUG2, LOG_MOD_VANTRELD, 0, cmdtest::capture_sink);
        vtrd_xdp_init(16, 0);
        xdp = feature_isset(FEATURE_XDP);
        vtrd_test::packet_ctl_setup(&ctl);
        radio.emplace();
        ASSERT_TRUE(radio->ok()) << radio->error();
        bss_if = radio->bss_ifindexes()[0];
        ASSERT_TRUE(sh(std::string("ip link add ") + ETH + " type veth peer name " + PEER +
                       " && ip link set " + ETH + " up && ip link set " + PEER +
                       " up && ip link set rtbss0 up"));
        eth_if = if_nametoindex(ETH);
        ASSERT_GT(add_device(radio->ifindex(), VTRD_ENCAP_RADIOTAP), 0) << strerror(errno);
        ASSERT_GT(add_device(eth_if, VTRD_ENCAP_ETHER), 0) << strerror(errno);
        rdev = vtrd_table_find_device(ctl.table, radio->ifindex());
        edev = vtrd_table_find_device(ctl.table, eth_if);
        ASSERT_TRUE(rdev && edev);
        struct dot11_phy_mib phy;
        ASSERT_EQ(vtrd_radiotap_get_phy(rdev, &phy), 0);
        phy.dot11CurrentFrequency = 36;
        ASSERT_EQ(vtrd_radiotap_set_channel(rdev, &phy), 0);
        // The radio on the BSS interface, the service node of the same BSS.
        struct vtrd_node_mib mib = {};
        mib.vtrNodeType = VTRD_NODE_RADIO;
        mib.vtrNodeParam2 = bss_if;
        rnode = add_node(mib);
        mib = {};
        mib.vtrNodeType = VTRD_NODE_SERVICE;
        std::copy(bss.begin(), bss.end(), mib.vtrNodeBSSID);
        snode = add_node(mib);
        ASSERT_TRUE(rnode && snode);
    }

    void TearDown() override
    {
        if (ctl.table) {
            EXPECT_EQ(vtrd_test::packet_ctl_teardown(&ctl), 0u) << "packets leaked";
        }
        radio.reset();
        vtrd_xdp_cleanup();
        sh(std::string("ip link del ") + ETH + " 2>/dev/null; ip link del " + BRIDGE +
           " 2>/dev/null; ip link del fmbr1 2>/dev/null; true");
        log_close();
    }

    static bool sh(const std::string &cmd)
    {
        auto r = testsupport::sh(cmd);
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
        return r.status == 0;
    }

    // rtbss0 and the veth's other end in one bridge.
    void bridge()
    {
        ASSERT_TRUE(sh(std::string("ip link add ") + BRIDGE + " type bridge && ip link set " +
                       BRIDGE + " up && ip link set rtbss0 master " + BRIDGE + " && ip link set " +
                       PEER + " master " + BRIDGE));
    }

    // rtbss0 and the veth bridged, the route made on them and the station's
    // flow on it, which goes to the driver.
    void offloaded_flow(struct vtrd_node **n, struct vtrd_flow **f)
    {
        ASSERT_NO_FATAL_FAILURE(bridge());
        *n = route();
        ASSERT_NE(*n, nullptr);
        *f = add_flow(*n);
        ASSERT_NE(*f, nullptr);
        ASSERT_EQ(vtrd_route_flow_of(*f)->offload, VTRD_OFFLOAD_FULL_MAC);
    }

    int call(cmdtest::CmdTest::handler h, Msg &m)
    {
        errno = 0;
        return h(&ctl, m.bytes(), m.capacity());
    }

    int add_device(unsigned ifindex, unsigned encap)
    {
        Msg m(VANTRELD_MSG_ADD_DEVICE);
        m->u.device.vtrDevId = ifindex;
        m->u.device.vtrDevPort.vtrPortFlags = uint16_t(encap);
        return call(vtrd_ctl_cmd_add_device, m);
    }

    struct vtrd_node *add_node(const struct vtrd_node_mib &mib,
                               const std::vector<struct vantreld_link> &links = {})
    {
        Msg m(VANTRELD_MSG_ADD_NODE, 8 + sizeof(struct vantreld_add_node) + 12 * links.size());
        m->u.add_node.mib = mib;
        m->u.add_node.num_links = uint32_t(links.size());
        for (size_t i = 0; i < links.size(); i++)
            m->u.add_node.links[i] = links[i];
        if (call(vtrd_ctl_cmd_add_node, m) < 0)
            return nullptr;
        return vtrd_table_find_node(ctl.table, m->u.node.vtrNodeId);
    }

    // The full-MAC chain: route port 0 - radio 0, radio 1 - service 0,
    // service 1..3 - route 1..3 (service 3 left out unless `port3`).
    std::vector<struct vantreld_link> chain(bool port3 = true)
    {
        uint32_t r = rnode->mib.vtrNodeId, s = snode->mib.vtrNodeId;
        std::vector<struct vantreld_link> links = {
            {0, r, 0, 0, {}}, {r, s, 1, 0, {}}, {s, 0, 1, 1, {}}, {s, 0, 2, 2, {}}};
        if (port3)
            links.push_back({s, 0, 3, 3, {}});
        return links;
    }

    // Add-Node of the route on that chain, with the radio's device on port 0
    // and the Ethernet device on port 1 when `attach`.
    struct vtrd_node *route(bool attach = true, bool port3 = true)
    {
        struct vtrd_node_mib mib = {};
        mib.vtrNodeType = VTRD_NODE_ROUTE;
        if (attach) {
            mib.vtrNodeDevice[0] = radio->ifindex();
            mib.vtrNodeDevice[1] = eth_if;
        }
        return add_node(mib, chain(port3));
    }

    // Add-Flow of the station on `node`: the flow the table finds by its ID.
    struct vtrd_flow *add_flow(struct vtrd_node *node, const Mac &client = sta)
    {
        Msg m(VANTRELD_MSG_ADD_FLOW);
        m->u.flow.vtrFlowNode = node->mib.vtrNodeId;
        std::copy(client.begin(), client.end(), m->u.flow.vtrClientMAC);
        if (call(vtrd_ctl_cmd_add_flow, m) < 0)
            return nullptr;
        return vtrd_table_find_flow(ctl.table, &m->u.flow.vtrFlowId);
    }

    int tune_offload(struct vtrd_flow *f, bool disabled)
    {
        Msg m(VANTRELD_MSG_TUNE_FLOW);
        m->u.flow = f->mib;
        if (disabled)
            m->u.flow.vtrFlowFlags |= VTRD_FLOW_OFFLOAD;
        else
            m->u.flow.vtrFlowFlags &= uint16_t(~VTRD_FLOW_OFFLOAD);
        return call(vtrd_ctl_cmd_tune_flow, m);
    }

    int remove_flow(struct vtrd_flow *f)
    {
        Msg m(VANTRELD_MSG_REMOVE_FLOW);
        m->u.flow_id = f->mib.vtrFlowId;
        return call(vtrd_ctl_cmd_remove_flow, m);
    }

    int remove_node(struct vtrd_node *n)
    {
        Msg m(VANTRELD_MSG_REMOVE_NODE);
        m->u.id = n->mib.vtrNodeId;
        return call(vtrd_ctl_cmd_remove_node, m);
    }

    static uint16_t offload_bits(const struct vtrd_flow *f, unsigned port)
    {
        return f->mib.vtrFlowPort[port].vtrPortFlags &
               (VTRD_PORT_DRIVER_OFFLOAD | VTRD_PORT_XDP_OFFLOAD);
    }

    // Runs the loop until `done` holds, at most 5 s.
    bool run_until(const std::function<bool()> &done)
    {
        return vtrd_test::run_until(ctl.sched, done);
    }

    // A frame arriving on rtbss0 as the driver hands it up.
    bool from_air(const Bytes &frame)
    {
        return write(radio->bss_fd(0), frame.data(), frame.size()) == ssize_t(frame.size());
    }

    // The next frame of `type` sent on rtbss0, or none within `timeout_ms`.
    std::optional<Bytes> sent_on_bss(uint16_t type, int timeout_ms = 1000)
    {
        struct pollfd p = {radio->bss_fd(0), POLLIN, 0};
        uint8_t buf[4096];
        while (poll(&p, 1, timeout_ms) == 1) {
            ssize_t n = read(p.fd, buf, sizeof(buf));
            if (n >= 14 && (buf[12] << 8 | buf[13]) == type)
                return Bytes(buf, buf + n);
        }
        return std::nullopt;
    }

    // The station in the driver, as association puts it there.
    void driver_station()
    {
        struct dot11_lsta_mib lsta = {};
        std::copy(sta.begin(), sta.end(), lsta.dot11StationID);
        lsta.dot11AssociateID = 1;
        const uint8_t rates[] = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
        memcpy(lsta.dot11OperationalRateSet, rates, sizeof rates);
        lsta.rateCount = sizeof rates;
        ASSERT_GE(vtrd_radiotap_add_sta(rdev, bss_if, &lsta), 0) << strerror(errno);
        ASSERT_NE(radio->kernel.station(bss_if, sta), nullptr);
    }

    // Install-Key (CCMP, index 0, `key`), Activate-Key or Remove-Key of
    // index 0 for the route flow, as the control plane sends them.
    int key_command(uint32_t type, struct vtrd_flow *f, const Bytes &key = {})
    {
        Msg m(type);
        const struct vantreld_flow_addr addr = {f->node->mib.vtrNodeId, f->mib.vtrFlowId};
        cmdtest::CmdTest::handler h = vtrd_ctl_cmd_activate_key;
        if (type == VANTRELD_MSG_INSTALL_KEY) {
            struct vantreld_install_key &k = m->u.install_key;
            k.addr = addr;
            k.cipher = DOT11_CIPHER_CCMP;
            k.key_index = 0;
            k.key_len = uint8_t(key.size());
            memcpy(m.bytes() + 8 + sizeof(k), key.data(), key.size());
            h = vtrd_ctl_cmd_install_key;
        } else if (type == VANTRELD_MSG_REMOVE_KEY) {
            m->u.key_index.addr = addr;
            m->u.key_index.key_index = 0;
            h = vtrd_ctl_cmd_remove_key;
        } else {
            m->u.flow_addr = addr;
        }
        return call(h, m);
    }

    // Key and value bytes of each entry of the radio's XDP map.
    static std::vector<Bytes> xdp_entries() { return vtrd_test::xdp_map_entries("radio_to_udpip"); }

    // The drop entry of the station: its key, then an all-zero value.
    static Bytes drop_entry()
    {
        Bytes want(VTRD_XDP_KEY_SIZE + sizeof(struct vtrd_xdp_flow), 0);
        std::copy(bss.begin(), bss.end(), want.begin());
        std::copy(sta.begin(), sta.end(), want.begin() + 6);
        return want;
    }

    int subscribe(test_subscriber &s, uint16_t event, struct vtrd_node *n, uint8_t port)
    {
        struct vantreld_subscription sub = {event, n->mib.vtrNodeId, port};
        return vtrd_ctl_handle_subscribe(&ctl, s.link(), &sub, sizeof(sub), 1);
    }
};

// The bridge check with the kernel's own bridge: only the BSS interface and
// the veth's other end enslaved to one bridge let the flow go to the driver.
struct BridgeCase {
    const char *name;
    const char *setup; // shell commands after the veth and rtbss0 exist
    bool offloaded;
};

void PrintTo(const BridgeCase &c, std::ostream *os)
{
    *os << c.name;
}

class RouteFullMacBridge : public RouteFullMac, public ::testing::WithParamInterface<BridgeCase>
{
};

const BridgeCase bridge_cases[] = {
    {"Bridged", "ip link add fmbr0 type bridge && ip link set fmbr0 up && "
                "ip link set rtbss0 master fmbr0 && ip link set fmpeer0 master fmbr0",
     true},
    {"NoBridge", "true", false},
    {"PeerOutsideTheBridge", "ip link add fmbr0 type bridge && ip link set rtbss0 master fmbr0",
     false},
    {"OnlyThePeerBridged", "ip link add fmbr0 type bridge && ip link set fmpeer0 master fmbr0",
     false},
    {"TwoBridges", "ip link add fmbr0 type bridge && ip link add fmbr1 type bridge && "
                   "ip link set rtbss0 master fmbr0 && ip link set fmpeer0 master fmbr1",
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RouteFullMacBridge, ::testing::ValuesIn(bridge_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(RouteFullMacBridge, SelectsFullMacOnlyWhenBridged)
{
    const BridgeCase &c = GetParam();
    ASSERT_TRUE(sh(c.setup));
    struct vtrd_node *n = route();
    ASSERT_NE(n, nullptr) << strerror(errno);
    struct vtrd_route *r = vtrd_route_of(n);
    EXPECT_EQ(r->offload, VTRD_OFFLOAD_FULL_MAC);
    EXPECT_GE(r->eapol_sockfd, 0);
    EXPECT_EQ(r->eapol_port, 3);
    EXPECT_TRUE(cmdtest::logged("Created EAPOL socket on interface rtbss0"));
    // The radiotap device offers the driver's offload to both end ports.
    for (unsigned p : {0u, 1u})
        EXPECT_TRUE(n->mib.vtrNodePort[p].vtrPortFlags & VTRD_PORT_DRIVER_OFFLOAD) << p;

    cmdtest::log_lines().clear();
    struct vtrd_flow *f = add_flow(n);
    ASSERT_NE(f, nullptr) << strerror(errno);
    ASSERT_EQ(f->node, n);
    const std::string id = flow_text(f->mib.vtrFlowId);
    const std::string disabling = "Disabling full-MAC offload for flow " + id +
                                  " since interfaces rtbss0 and fmeth0 are not bridged";
    EXPECT_EQ(cmdtest::logged("Selecting full-MAC offload for flow " + id), c.offloaded);
    EXPECT_EQ(cmdtest::logged(disabling), !c.offloaded);
    EXPECT_EQ(vtrd_route_flow_of(f)->offload,
              c.offloaded ? VTRD_OFFLOAD_FULL_MAC : VTRD_OFFLOAD_NONE);
    const uint16_t on = c.offloaded ? VTRD_PORT_DRIVER_OFFLOAD : 0;
    EXPECT_EQ(offload_bits(f, 0), on);
    EXPECT_EQ(offload_bits(f, 1), on);
    EXPECT_EQ(offload_bits(f, 2), 0);
    EXPECT_EQ(offload_bits(f, 3), 0);

    // The driver gets the station's key, at activation, only when it runs
    // the flow; Remove-Key takes it back.
    ASSERT_NO_FATAL_FAILURE(driver_station());
    const Bytes key(16, 0x5a);
    ASSERT_GE(key_command(VANTRELD_MSG_INSTALL_KEY, f, key), 0) << strerror(errno);
    EXPECT_EQ(radio->kernel.key(bss_if, sta, 0), nullptr);
    ASSERT_GE(key_command(VANTRELD_MSG_ACTIVATE_KEY, f), 0) << strerror(errno);
    const fake80211::Key *k = radio->kernel.key(bss_if, sta, 0);
    EXPECT_EQ(k != nullptr, c.offloaded);
    if (k) {
        EXPECT_EQ(k->data, key);
    }
    ASSERT_GE(key_command(VANTRELD_MSG_REMOVE_KEY, f), 0) << strerror(errno);
    EXPECT_EQ(radio->kernel.key(bss_if, sta, 0), nullptr);
    EXPECT_GT(remove_flow(f), 0);
    EXPECT_GT(remove_node(n), 0);
}

// Chains that are almost full-MAC: no offload and no socket.
TEST_F(RouteFullMac, HalfConfiguredChainsGetNoOffload)
{
    bridge();
    struct {
        const char *name;
        bool port3;      // service port 3 linked to the route
        unsigned index;  // the radio node's interface index, 1: rtbss0's
        const char *log; // the EAPOL socket's message, if any
    } cases[] = {
        {"radio without interface index", true, 0, nullptr},
        {"radio interface gone", true, 0x7ffffff0, "Failed to bind EAPOL socket: No such device"},
        {"service port 3 not linked", false, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmdtest::log_lines().clear();
        const int fds = testsupport::open_fds();
        if (c.index != 1)
            rnode->mib.vtrNodeParam2 = c.index;
        struct vtrd_node *n = route(false, c.port3);
        rnode->mib.vtrNodeParam2 = bss_if;
        ASSERT_NE(n, nullptr) << strerror(errno);
        EXPECT_EQ(vtrd_route_of(n)->offload, VTRD_OFFLOAD_NONE);
        EXPECT_EQ(vtrd_route_of(n)->eapol_sockfd, -1);
        if (c.log)
            EXPECT_TRUE(cmdtest::logged(c.log));
        else
            EXPECT_FALSE(logged_with("EAPOL socket"));
        EXPECT_EQ(testsupport::open_fds(), fds) << "the socket is closed";
        // Attached afterwards, the devices change nothing of that.
        ASSERT_EQ(vtrd_node_attach(n, 0, rdev, 0), 0);
        ASSERT_EQ(vtrd_node_attach(n, 1, edev, 0), 0);
        struct vtrd_flow *f = add_flow(n);
        ASSERT_NE(f, nullptr) << strerror(errno);
        EXPECT_EQ(vtrd_route_flow_of(f)->offload, VTRD_OFFLOAD_NONE);
        for (unsigned p = 0; p < 4; p++)
            EXPECT_EQ(offload_bits(f, p), 0) << p;
        EXPECT_FALSE(logged_with("offload for flow"));
        EXPECT_GT(remove_flow(f), 0);
        EXPECT_GT(remove_node(n), 0);
    }
}

// The all-zero entry under the station's key in the radio's XDP map: the
// station's data frames stop at the monitor interface while it is there.
TEST_F(RouteFullMac, DropEntryFollowsTheFlowsOffload)
{
    REQUIRE_PROGRAM("bpftool");
    REQUIRE_ENV(xdp, "the kernel refused the XDP programs");
    ASSERT_TRUE(rdev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
    struct vtrd_node *n = nullptr;
    struct vtrd_flow *f = nullptr;
    ASSERT_NO_FATAL_FAILURE(offloaded_flow(&n, &f));

    const Bytes want = drop_entry();
    EXPECT_EQ(xdp_entries(), std::vector<Bytes>{want});

    // A data frame of the station and then an authentication frame: with the
    // entry only the second reaches the radio's flow.
    struct vtrd_flow *radio_flow = vtrd_route_chain_flow(f, VTRD_NODE_RADIO);
    ASSERT_NE(radio_flow, nullptr);
    const uint32_t &radio_in = radio_flow->mib.vtrFlowPort[0].vtrInputPackets;
    auto air = [&](uint32_t expect) {
        Bytes data = simradio::dot11(simradio::FC_DATA_TODS, bss, sta, bss, Bytes(40, 0xaa));
        Bytes auth = simradio::dot11(simradio::FC_AUTH, bss, sta, bss, {0, 0, 1, 0, 0, 0});
        uint32_t before = radio_in;
        EXPECT_TRUE(radio->inject(simradio::radiotap(data)));
        EXPECT_TRUE(radio->inject(simradio::radiotap(auth)));
        // The frames come through in order: once the second is in, the
        // first has been dropped or counted.
        EXPECT_TRUE(run_until([&] { return radio_in - before >= expect; }));
        return radio_in - before;
    };
    EXPECT_EQ(air(1), 1u);

    // Offload off: the entry goes with the port bits; on again: back.
    ASSERT_GT(tune_offload(f, true), 0);
    EXPECT_EQ(vtrd_route_flow_of(f)->offload, VTRD_OFFLOAD_NONE);
    EXPECT_EQ(offload_bits(f, 0), 0);
    EXPECT_EQ(offload_bits(f, 1), 0);
    EXPECT_TRUE(xdp_entries().empty());
    EXPECT_EQ(air(2), 2u);
    ASSERT_GT(tune_offload(f, false), 0);
    EXPECT_EQ(vtrd_route_flow_of(f)->offload, VTRD_OFFLOAD_FULL_MAC);
    EXPECT_EQ(xdp_entries(), std::vector<Bytes>{want});
    EXPECT_EQ(offload_bits(f, 0), VTRD_PORT_DRIVER_OFFLOAD);

    // Release takes it too; so does detaching the radio.
    EXPECT_GT(remove_flow(f), 0);
    EXPECT_TRUE(xdp_entries().empty());
    f = add_flow(n);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(xdp_entries(), std::vector<Bytes>{want});
    vtrd_node_detach(n, 0);
    EXPECT_TRUE(xdp_entries().empty());
    EXPECT_EQ(vtrd_route_flow_of(f)->offload, VTRD_OFFLOAD_NONE);
    EXPECT_EQ(offload_bits(f, 0), 0);
    EXPECT_EQ(offload_bits(f, 1), 0);
    EXPECT_GT(remove_flow(f), 0);
    EXPECT_GT(remove_node(n), 0);
}

// A flow that goes to the driver only at a later Tune-Flow (added while the
// route port had no radiotap device; the radio node kept its own) loses its
// drop entry with the radio too.
TEST_F(RouteFullMac, DropEntryOfALaterOffloadGoesWithTheRadio)
{
    REQUIRE_PROGRAM("bpftool");
    REQUIRE_ENV(xdp, "the kernel refused the XDP programs");
    bridge();
    ASSERT_EQ(vtrd_node_attach(rnode, 0, rdev, 0), 0);
    struct vtrd_node *n = route();
    ASSERT_NE(n, nullptr);
    vtrd_node_detach(n, 0);
    ASSERT_EQ(rnode->devices[0], rdev);
    struct vtrd_flow *f = add_flow(n);
    ASSERT_NE(f, nullptr) << strerror(errno);
    ASSERT_EQ(vtrd_route_flow_of(f)->offload, VTRD_OFFLOAD_NONE);
    ASSERT_EQ(vtrd_node_attach(n, 0, rdev, 0), 0);
    ASSERT_GT(tune_offload(f, false), 0);
    ASSERT_EQ(vtrd_route_flow_of(f)->offload, VTRD_OFFLOAD_FULL_MAC);
    EXPECT_EQ(xdp_entries(), std::vector<Bytes>{drop_entry()});
    vtrd_node_detach(n, 0);
    EXPECT_TRUE(xdp_entries().empty());
    EXPECT_EQ(vtrd_route_flow_of(f)->offload, VTRD_OFFLOAD_NONE);
    EXPECT_EQ(offload_bits(f, 0), 0);
    EXPECT_EQ(offload_bits(f, 1), 0);
    EXPECT_GT(remove_flow(f), 0);
    EXPECT_GT(remove_node(n), 0);
}

// EAPOL between the station and the route's EAPOL port through the packet
// socket on rtbss0.
TEST_F(RouteFullMac, EapolCrossesTheBssInterface)
{
    struct vtrd_node *n = nullptr;
    struct vtrd_flow *f = nullptr;
    ASSERT_NO_FATAL_FAILURE(offloaded_flow(&n, &f));
    int fd = vtrd_route_of(n)->eapol_sockfd;
    ASSERT_GE(fd, 0);
    test_subscriber out, drop;
    ASSERT_EQ(subscribe(out, VANTRELD_EVENT_OUTPUT, n, 3), 0);
    ASSERT_EQ(subscribe(drop, VANTRELD_EVENT_DROP, n, 3), 0);
    auto queued = [fd] {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };

    // From the air: an IPv4 frame never passes the filter, the stranger's
    // EAPOL frame is read and dropped, the station's leaves at port 3, to
    // its Output and (no device there) Drop subscribers.
    const Bytes ip = ether(bss, sta, ETH_P_IP);
    const Bytes lost = ether(bss, stranger, ETH_P_PAE);
    const Bytes eapol = ether(bss, sta, ETH_P_PAE, 95);
    for (const Bytes *b : {&ip, &lost, &eapol})
        ASSERT_TRUE(from_air(*b));
    // The first frame the socket holds is the stranger's: the IPv4 one,
    // sent before it, was never queued.
    struct pollfd pfd = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    Bytes head(1600);
    ssize_t got = recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    head.resize(size_t(got));
    EXPECT_EQ(head, lost);
    std::vector<Bytes> outs;
    ASSERT_TRUE(run_until([&] {
        for (auto &m : out.messages())
            outs.push_back(m);
        return !outs.empty();
    }));
    run_until([&] { return !queued(); });
    EXPECT_FALSE(queued());
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_TRUE(ends_with(outs[0], eapol)) << testsupport::hex(outs[0]);
    auto drops = drop.messages();
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_TRUE(ends_with(drops[0], eapol));
    EXPECT_EQ(f->mib.vtrFlowPort[3].vtrOutputPackets, 1u);

    // Towards the station: an EAPOL frame injected at port 3 goes out on
    // rtbss0 as it is; one in more than one buffer does not.
    auto inject = [&](const Bytes &frame) {
        std::vector<uint8_t> m(27);
        auto msg = vantreld_msg_init(m.data(), VANTRELD_MSG_INPUT);
        msg->u.flow_event.node_id = n->mib.vtrNodeId;
        msg->u.flow_event.flow_id = f->mib.vtrFlowId;
        msg->u.flow_event.port = 3;
        msg->u.flow_event.encap = VTRD_ENCAP_ETHER;
        m.insert(m.end(), frame.begin(), frame.end());
        vtrd_ctl_handle_receive(&ctl, m.data(), m.size());
    };
    const Bytes reply = ether(sta, bss, ETH_P_PAE, 117);
    inject(reply);
    auto sent = sent_on_bss(ETH_P_PAE);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, reply);
    EXPECT_EQ(f->mib.vtrFlowPort[3].vtrInputPackets, 1u);
    cmdtest::log_lines().clear();
    inject(ether(sta, bss, ETH_P_PAE, 2986));
    EXPECT_TRUE(cmdtest::logged("Dropping fragmented EAPOL packet 3000 bytes"));
    EXPECT_FALSE(sent_on_bss(ETH_P_PAE, 0)); // a send would have queued it at once
    EXPECT_EQ(f->mib.vtrFlowPort[3].vtrInputPackets, 2u);

    // The flow's Ethernet port is the driver's: nothing entering there goes on.
    struct vtrd_flow *svc = vtrd_route_chain_flow(f, VTRD_NODE_SERVICE);
    ASSERT_NE(svc, nullptr);
    const Bytes data = ether(sta, bss, ETH_P_IP);
    struct packet *p = packet_from_buffer(ctl.pool, data.data(), data.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vtrd_flow_input(f, 1, p), -1);
    packet_release(p);
    EXPECT_EQ(svc->mib.vtrFlowPort[1].vtrInputPackets, 0u);
    EXPECT_TRUE(out.messages().empty());

    EXPECT_GT(remove_flow(f), 0);
    EXPECT_GT(remove_node(n), 0);
}

// The driver's station statistics, less what the data plane counted itself,
// go into the route flow, node and devices at each synchronisation; a reset
// of the statistics takes nothing back.
TEST_F(RouteFullMac, CountersFollowTheDriversStationStatistics)
{
    struct vtrd_node *n = nullptr;
    struct vtrd_flow *f = nullptr;
    ASSERT_NO_FATAL_FAILURE(offloaded_flow(&n, &f));
    struct vtrd_flow *radio_flow = vtrd_route_chain_flow(f, VTRD_NODE_RADIO);
    ASSERT_NE(radio_flow, nullptr);

    ASSERT_NO_FATAL_FAILURE(driver_station());
    fake80211::Station *ks = radio->kernel.station(bss_if, sta);

    // What the data plane counts itself: the station's authentication
    // frames on the monitor interface, `count` more of them.
    const uint32_t &sw_in = radio_flow->mib.vtrFlowPort[0].vtrInputPackets;
    auto auth_frames = [&](uint32_t count) {
        uint32_t want = sw_in + count;
        for (uint32_t i = 0; i < count; i++)
            EXPECT_TRUE(radio->inject(simradio::radiotap(
                simradio::dot11(simradio::FC_AUTH, bss, sta, bss, {0, 0, 1, 0, 0, 0}))));
        return run_until([&] { return sw_in >= want; });
    };
    ASSERT_TRUE(auth_frames(1));

    const int64_t d = int64_t(f->mib.vtrFlowPort[0].vtrPortMTU) - f->mib.vtrFlowPort[1].vtrPortMTU;
    ASSERT_GT(d, 0); // radiotap and 802.11 headers against the Ethernet header
    auto less = [](int64_t a, int64_t b) { return uint64_t(a > b ? a - b : 0); };
    // A total that went down counts nothing and is the base of the next.
    auto growth = [](uint64_t now, uint64_t then) { return now > then ? now - then : 0; };
    struct Step {
        uint32_t frames; // authentication frames the data plane sees first
        uint32_t rx_packets, tx_packets;
        uint64_t rx_bytes, tx_bytes;
        // What the radio node has accumulated from the driver by then.
        uint32_t rx_total, tx_total;
        uint64_t rx_bytes_total, tx_bytes_total;
    } steps[] = {
        {0, 10, 20, 30000, 50000, 10, 20, 30000, 50000},
        {0, 15, 32, 45000, 80000, 15, 32, 45000, 80000},
        {0, 2, 3, 4000, 5000, 17, 35, 49000, 85000}, // the driver started again
        // The data plane saw more of the station than the driver counted:
        // the differences fall to 0, then grow from there.
        {20, 2, 3, 4000, 5000, 17, 35, 49000, 85000},
        {0, 40, 3, 60000, 5000, 55, 35, 105000, 85000},
    };
    struct vtrd_port *const in_ports[] = {&f->mib.vtrFlowPort[0], &n->mib.vtrNodePort[0],
                                          &rdev->mib.vtrDevPort};
    struct vtrd_port *const eth_ports[] = {&f->mib.vtrFlowPort[1], &n->mib.vtrNodePort[1],
                                           &edev->mib.vtrDevPort};
    uint64_t ar = 0, br = 0, cr = 0, ae = 0, be = 0, ce = 0; // the last totals
    uint64_t counted = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.rx_total);
        ASSERT_TRUE(auth_frames(s.frames));
        const struct vtrd_port sw = radio_flow->mib.vtrFlowPort[0];
        ks->stats.rx_packets = s.rx_packets;
        ks->stats.tx_packets = s.tx_packets;
        ks->stats.rx_bytes = s.rx_bytes;
        ks->stats.tx_bytes = s.tx_bytes;
        struct vtrd_port radio_before[3], eth_before[3];
        for (int i = 0; i < 3; i++) {
            radio_before[i] = *in_ports[i];
            eth_before[i] = *eth_ports[i];
        }
        ASSERT_EQ(n->ops.sync_flow(f), 0);

        uint64_t ar2 = less(s.rx_total, sw.vtrInputPackets);
        uint64_t br2 = less(int64_t(s.rx_bytes_total + 8 * s.rx_total), int64_t(sw.vtrInputOctets));
        uint64_t cr2 = less(int64_t(br2), int64_t(ar2) * d);
        uint64_t ae2 = less(s.tx_total, sw.vtrOutputPackets);
        uint64_t ce2 = less(int64_t(s.tx_bytes_total + 8 * s.tx_total), int64_t(sw.vtrOutputOctets));
        uint64_t be2 = less(int64_t(ce2), int64_t(ae2) * d);
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            const struct vtrd_port &r0 = radio_before[i], &r1 = *in_ports[i];
            const struct vtrd_port &e0 = eth_before[i], &e1 = *eth_ports[i];
            // Unsigned differences: a counter that went back shows as huge.
            EXPECT_EQ(r1.vtrInputPackets - r0.vtrInputPackets, growth(ar2, ar));
            EXPECT_EQ(r1.vtrOffloadPackets - r0.vtrOffloadPackets, growth(ar2, ar));
            EXPECT_EQ(r1.vtrInputOctets - r0.vtrInputOctets, growth(br2, br));
            EXPECT_EQ(r1.vtrOffloadOctets - r0.vtrOffloadOctets, growth(br2, br));
            EXPECT_EQ(r1.vtrOutputPackets - r0.vtrOutputPackets, growth(ae2, ae));
            EXPECT_EQ(r1.vtrOutputOctets - r0.vtrOutputOctets, growth(ce2, ce));
            EXPECT_EQ(e1.vtrInputPackets - e0.vtrInputPackets, growth(ae2, ae));
            EXPECT_EQ(e1.vtrOffloadPackets - e0.vtrOffloadPackets, growth(ae2, ae));
            EXPECT_EQ(e1.vtrInputOctets - e0.vtrInputOctets, growth(be2, be));
            EXPECT_EQ(e1.vtrOffloadOctets - e0.vtrOffloadOctets, growth(be2, be));
            EXPECT_EQ(e1.vtrOutputPackets - e0.vtrOutputPackets, growth(ar2, ar));
            EXPECT_EQ(e1.vtrOutputOctets - e0.vtrOutputOctets, growth(cr2, cr));
        }
        counted += growth(ar2, ar);
        ar = ar2, br = br2, cr = cr2, ae = ae2, be = be2, ce = ce2;
    }
    // 9 + 5 + 2, nothing while the data plane was ahead, then 34.
    EXPECT_EQ(counted, 50u);
    EXPECT_EQ(f->mib.vtrFlowPort[0].vtrOffloadPackets, 50u);

    // The release takes in what the driver counted since the last round.
    ks->stats.rx_packets = 45;
    const uint32_t node_before = n->mib.vtrNodePort[0].vtrOffloadPackets;
    const uint32_t dev_before = rdev->mib.vtrDevPort.vtrOffloadPackets;
    EXPECT_GT(remove_flow(f), 0);
    EXPECT_EQ(n->mib.vtrNodePort[0].vtrOffloadPackets - node_before, 5u);
    EXPECT_EQ(rdev->mib.vtrDevPort.vtrOffloadPackets - dev_before, 5u);
    EXPECT_GT(remove_node(n), 0);
}

} // namespace
