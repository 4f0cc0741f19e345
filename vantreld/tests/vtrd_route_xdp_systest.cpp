// Radio-head offload of a route flow against the kernel's XDP maps: a
// simulated radio and a veth as the UDP/IP side, the programs loaded into a
// private bpffs, recording nodes typed as radio and tunnel.  bpftool reads
// back what the route installed, byte for byte.  The program runs in mount
// and network namespaces of its own.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libcommon/system.h"
#include "libcommon/schedule.h"
#include "sim_radio.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_bpf.h"
#include "vantreld/vtrd_radiotap.h"
#include "vantreld/vtrd_route.h"
#include "vantreld/vtrd_udpip.h"
#include "vantreld/vtrd_xdp.h"
#include "vtrd_cmd_testtypes.h"
#include "vtrd_xdp_maps.h"

namespace
{

using bytes = std::vector<uint8_t>;
using vtrd_test::xdp_map_entries;

const uint8_t STA[6] = {0x02, 0x39, 0, 0, 0, 0x01};
const uint8_t BSS[6] = {0x02, 0x39, 0, 0, 0, 0xb5};
const uint8_t NEXTHOP[6] = {0x02, 0x39, 0, 0, 0, 0x09};

bool in_private_namespaces()
{
    return testsupport::private_bpffs(
        true, "ip link set lo up && ip link add wan0 type veth peer name peer0 && "
              "ip link set wan0 up && ip link set peer0 up && ip addr add 192.0.2.2/24 dev wan0 && "
              "ip neigh add 192.0.2.9 lladdr 02:39:00:00:00:09 dev wan0 nud permanent");
}

bytes entry_bytes(const uint8_t *key, const struct vtrd_xdp_flow &e)
{
    bytes b(VTRD_XDP_KEY_SIZE + sizeof(e));
    memcpy(b.data(), key, VTRD_XDP_KEY_SIZE);
    memcpy(b.data() + VTRD_XDP_KEY_SIZE, &e, sizeof(e));
    return b;
}

class RouteXdp : public cmdtest::CmdTest
{
  protected:
    std::optional<simradio::Radio> sim;
    struct vtrd_dev *radio_dev = nullptr, *udp_dev = nullptr;
    struct vtrd_node *radio = nullptr, *tunnel = nullptr;
    struct vtrd_node *route = nullptr;

    void SetUp() override
    {
        CmdTest::SetUp();
        REQUIRE_ROOT();
        REQUIRE_PROGRAM("bpftool");
        REQUIRE_ENV(in_private_namespaces(), "cannot make private mount/network namespaces");
        vtrd_xdp_init(16, 0);
        REQUIRE_ENV(feature_isset(FEATURE_XDP), "the kernel refused the XDP programs");
        ctl->sched = schedule_create();
        sim.emplace();
        ASSERT_TRUE(sim->ok()) << sim->error();
        radio_dev = vtrd_radiotap_create(ctl, sim->ifindex());
        udp_dev = vtrd_udpip_create(ctl, if_nametoindex("wan0"));
        ASSERT_NE(radio_dev, nullptr);
        ASSERT_NE(udp_dev, nullptr);
        ASSERT_TRUE(radio_dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
        ASSERT_TRUE(udp_dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
        radio = cmdtest::test_node_make(ctl, VTRD_NODE_RADIO, &cmdtest::test_ctl_ops);
        radio->mib.vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_RADIOTAP;
        radio->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_DOT11;
        memcpy(radio->mib.vtrNodeBSSID, BSS, 6);
        tunnel = cmdtest::test_node_make(ctl, VTRD_NODE_TUNNEL, &cmdtest::test_ctl_ops);
        tunnel->mib.vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_IP;
        tunnel->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_DOT11;
        tunnel->mib.vtrNodeLocal = vtrd_test::inet4("192.0.2.2", 5000);
        tunnel->mib.vtrNodePeer = vtrd_test::inet4("192.0.2.9", 5001);
        uint32_t r = radio->mib.vtrNodeId, t = tunnel->mib.vtrNodeId;
        const struct vantreld_link links[] = {
            {0, r, 0, 0, {}}, {r, t, 1, 1, {}}, {t, 0, 0, 1, {}}};
        route = vtrd_route_create(ctl, nullptr, links, 3);
        ASSERT_NE(route, nullptr);
        ASSERT_EQ(vtrd_route_of(route)->offload, VTRD_OFFLOAD_RADIO_HEAD);
        ASSERT_EQ(vtrd_node_attach(route, 0, radio_dev, 0), 0);
        ASSERT_EQ(vtrd_node_attach(route, 1, udp_dev, 0), 0);
    }

    void TearDown() override
    {
        if (ctl) {
            vtrd_table_destroy(ctl->table);
            ctl->table = nullptr;
            if (ctl->sched)
                schedule_destroy(ctl->sched);
            ctl->sched = nullptr;
            mempool_put(ctl->pool);
            ctl->pool = nullptr;
        }
        sim.reset();
        vtrd_xdp_cleanup();
        CmdTest::TearDown();
    }

    struct vtrd_route_flow *new_flow()
    {
        struct vtrd_flow_id id;
        vantreld_flow_id_make(&id, STA, BSS);
        struct vtrd_flow *f = route->ops.new_flow(route, BSS, STA, &id);
        f->_refcount = 1;
        return vtrd_route_flow_of(f);
    }

    static void learn(struct vtrd_route_flow *rf, uint16_t port)
    {
        rf->chain[2]->mib.vtrFlowUDPPort = htons(port);
    }

    size_t entries()
    {
        return xdp_map_entries("radio_to_udpip").size() + xdp_map_entries("udpip_to_radio").size();
    }

    // The flow's two entries (radio to UDP/IP, UDP/IP to radio) as the maps
    // should hold them with next hop `hop` and the peer on port 5001.
    std::pair<bytes, bytes> expected(struct vtrd_route_flow *rf, const uint8_t *hop)
    {
        struct vtrd_xdp_flow up = {}, down = {};
        memcpy(up.mac, rf->flow.mib.vtrFlowId.second, 6);
        memcpy(up.shost, udp_dev->mib.vtrDevAddress, 6);
        memcpy(up.dhost, hop, 6);
        up.type = htons(0x0800);
        up.sport = htons(5000);
        up.dport = htons(5001);
        up.mtu = uint16_t(udp_dev->mib.vtrDevPort.vtrPortMTU - 28);
        up.device = uint16_t(vtrd_xdp_device_port(udp_dev->mib.vtrDevId));
        inet_pton(AF_INET, "192.0.2.2", up.saddr);
        inet_pton(AF_INET, "192.0.2.9", up.daddr);
        down = up;
        memcpy(down.mac, STA, 6);
        memcpy(down.shost, hop, 6);
        memcpy(down.dhost, udp_dev->mib.vtrDevAddress, 6);
        down.sport = htons(5001);
        down.dport = htons(5000);
        down.device = uint16_t(vtrd_xdp_device_port(radio_dev->mib.vtrDevId));
        memset(down.saddr, 0, 16);
        memset(down.daddr, 0, 16);
        inet_pton(AF_INET, "192.0.2.9", down.saddr);
        inet_pton(AF_INET, "192.0.2.2", down.daddr);
        uint8_t up_key[12], down_key[12];
        memcpy(up_key, BSS, 6);
        memcpy(up_key + 6, STA, 6);
        memcpy(down_key, rf->flow.mib.vtrFlowId.second, 6);
        memcpy(down_key + 6, BSS, 6);
        return {entry_bytes(up_key, up), entry_bytes(down_key, down)};
    }
};

TEST_F(RouteXdp, EntriesFollowTheLayoutAndGoWithTheFlow)
{
    struct vtrd_route_flow *rf = new_flow();
    // Selected, but the peer's UDP port is not known yet: a retry waits.
    EXPECT_EQ(rf->offload, VTRD_OFFLOAD_RADIO_HEAD);
    EXPECT_TRUE(timer_ispending(&rf->retry));
    EXPECT_EQ(entries(), 0u);
    learn(rf, 5001);
    vtrd_route_apply_offload(&rf->flow); // what the retry does
    EXPECT_FALSE(timer_ispending(&rf->retry));
    EXPECT_EQ(rf->flow.mib.vtrFlowPort[0].vtrPortFlags & VTRD_PORT_XDP_OFFLOAD,
              VTRD_PORT_XDP_OFFLOAD);
    EXPECT_EQ(rf->flow.mib.vtrFlowPort[1].vtrPortFlags & VTRD_PORT_XDP_OFFLOAD,
              VTRD_PORT_XDP_OFFLOAD);

    auto [up, down] = expected(rf, NEXTHOP);
    auto ups = xdp_map_entries("radio_to_udpip"), downs = xdp_map_entries("udpip_to_radio");
    ASSERT_EQ(ups.size(), 1u);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(ups[0], up);
    EXPECT_EQ(downs[0], down);

    // Offload off and on again through the tune op, then release.
    rf->flow.mib.vtrFlowFlags |= VTRD_FLOW_OFFLOAD;
    vtrd_route_tune_flow(&rf->flow);
    EXPECT_EQ(entries(), 0u);
    rf->flow.mib.vtrFlowFlags &= uint16_t(~VTRD_FLOW_OFFLOAD);
    vtrd_route_tune_flow(&rf->flow);
    EXPECT_EQ(entries(), 2u);
    route->ops.release_flow(&rf->flow);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RouteXdp, DetachAndPortChangeLeaveNoStaleEntry)
{
    struct vtrd_route_flow *rf = new_flow();
    learn(rf, 5001);
    vtrd_route_apply_offload(&rf->flow);
    ASSERT_FALSE(list_isempty(&rf->flow.offload_link)); // apply put it there
    ASSERT_EQ(entries(), 2u);
    // The peer moved: the next synchronisation rewrites both entries.
    learn(rf, 6001);
    vtrd_route_sync_flow(&rf->flow);
    auto ups = xdp_map_entries("radio_to_udpip");
    ASSERT_EQ(ups.size(), 1u);
    struct vtrd_xdp_flow e;
    memcpy(&e, ups[0].data() + 12, sizeof(e));
    EXPECT_EQ(e.dport, htons(6001));
    // Tune-Flow asks for resequencing: both entries carry it at once.
    rf->flow.mib.vtrFlowFlags |= VTRD_FLOW_RESEQUENCE;
    vtrd_route_tune_flow(&rf->flow);
    for (const char *map : {"radio_to_udpip", "udpip_to_radio"}) {
        auto all = xdp_map_entries(map);
        ASSERT_EQ(all.size(), 1u) << map;
        memcpy(&e, all[0].data() + 12, sizeof(e));
        EXPECT_EQ(e.options & VTRD_XDP_SEQUENCE, VTRD_XDP_SEQUENCE) << map;
    }
    // The peer moves again and its next frame, missing the entries, comes up
    // the user-space path: the entries follow at once, without a sync.
    learn(rf, 7001);
    if (!ctl->pool)
        ctl->pool = packet_pool_create(nullptr);
    struct packet *p = packet_alloc(ctl->pool, 60);
    ASSERT_NE(p, nullptr);
    route->ops.input(&rf->flow, 1, p);
    packet_release(p);
    for (const char *map : {"radio_to_udpip", "udpip_to_radio"}) {
        auto all = xdp_map_entries(map);
        ASSERT_EQ(all.size(), 1u) << map;
        memcpy(&e, all[0].data() + 12, sizeof(e));
        EXPECT_EQ(map[0] == 'r' ? e.dport : e.sport, htons(7001)) << map;
    }
    // Detaching the radio takes the flow's entries with it.
    vtrd_node_detach(route, 0);
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(rf->offload, VTRD_OFFLOAD_NONE);
    route->ops.release_flow(&rf->flow);
}

// The entries' counters reach the flow, the route and the devices as they
// grow; a reset entry (counters lower than last time) takes nothing back and
// counts on from its new values.
TEST_F(RouteXdp, CountersFollowTheEntriesAndNeverGoBack)
{
    struct vtrd_route_flow *rf = new_flow();
    learn(rf, 5001);
    vtrd_route_apply_offload(&rf->flow);
    ASSERT_EQ(entries(), 2u);
    // Each row: the counters written into the uplink (radio port 0) entry
    // and what the flow's port 0 input and port 1 output must then show.
    const struct {
        uint32_t packets;
        uint64_t input, output;
        uint32_t in_packets;
        uint64_t in_octets, out_octets;
    } rows[] = {
        {10, 1000, 900, 10, 1000, 900},
        {15, 1600, 1400, 15, 1600, 1400},
        {3, 300, 200, 15, 1600, 1400}, // reset
        {5, 500, 380, 17, 1800, 1580},
    };
    uint8_t key[VTRD_XDP_KEY_SIZE];
    int fd;
    ASSERT_EQ(vtrd_route_get_xdp_params(&rf->flow, 0, key, nullptr, &fd), 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.packets);
        struct vtrd_xdp_flow e;
        ASSERT_EQ(bpf_map_lookup(fd, key, &e), 0);
        e.packets = row.packets;
        e.input = row.input;
        e.output = row.output;
        ASSERT_EQ(bpf_map_update(fd, key, &e), 0);
        vtrd_route_sync_flow(&rf->flow);
        ASSERT_EQ(entries(), 2u); // counters alone never make an entry stale
        for (const struct vtrd_port *in :
             {&rf->flow.mib.vtrFlowPort[0], &route->mib.vtrNodePort[0], &radio_dev->mib.vtrDevPort}) {
            EXPECT_EQ(in->vtrInputPackets, row.in_packets);
            EXPECT_EQ(in->vtrOffloadPackets, row.in_packets);
            EXPECT_EQ(in->vtrInputOctets, row.in_octets);
            EXPECT_EQ(in->vtrOffloadOctets, row.in_octets);
        }
        for (const struct vtrd_port *out :
             {&rf->flow.mib.vtrFlowPort[1], &route->mib.vtrNodePort[1], &udp_dev->mib.vtrDevPort}) {
            EXPECT_EQ(out->vtrOutputPackets, row.in_packets);
            EXPECT_EQ(out->vtrOutputOctets, row.out_octets);
        }
    }
    route->ops.release_flow(&rf->flow);
}

// The radio attached after the UDP/IP side, or again after a detach, leaves
// the tunnel's local address on the route: the entries can still be built.
TEST_F(RouteXdp, RadioAttachedLastKeepsTheLocalAddress)
{
    vtrd_node_detach(route, 0);
    vtrd_node_detach(route, 1);
    ASSERT_EQ(vtrd_node_attach(route, 1, udp_dev, 0), 0);
    ASSERT_EQ(vtrd_node_attach(route, 0, radio_dev, 0), 0);
    struct vtrd_route_flow *rf = new_flow();
    learn(rf, 5001);
    vtrd_route_apply_offload(&rf->flow);
    auto [up, down] = expected(rf, NEXTHOP);
    auto ups = xdp_map_entries("radio_to_udpip"), downs = xdp_map_entries("udpip_to_radio");
    ASSERT_EQ(ups.size(), 1u);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(ups[0], up);
    EXPECT_EQ(downs[0], down);
    // The radio alone goes and comes back.
    vtrd_node_detach(route, 0);
    EXPECT_EQ(entries(), 0u);
    ASSERT_EQ(vtrd_node_attach(route, 0, radio_dev, 0), 0);
    rf->flow.mib.vtrFlowFlags &= uint16_t(~VTRD_FLOW_OFFLOAD);
    vtrd_route_tune_flow(&rf->flow);
    EXPECT_EQ(entries(), 2u);
    route->ops.release_flow(&rf->flow);
    EXPECT_EQ(entries(), 0u);
}

// The next hop towards the peer changes its MAC: the next synchronisation
// (a second later) rewrites both entries with the new one, also when the
// kernel holds the new MAC in an aged (stale) entry, as after a gratuitous
// ARP.  A next hop that no longer resolves leaves the entries as they are.
TEST_F(RouteXdp, NextHopChangeRefreshesTheEntries)
{
    static const uint8_t MOVED[6] = {0x02, 0x39, 0, 0, 0, 0x0a};
    static const uint8_t AGED[6] = {0x02, 0x39, 0, 0, 0, 0x0b};
    struct vtrd_route_flow *rf = new_flow();
    learn(rf, 5001);
    vtrd_route_apply_offload(&rf->flow);
    ASSERT_FALSE(list_isempty(&rf->flow.offload_link)); // apply put it there
    const struct {
        const char *neigh; // the change to wan0's neighbour entry of the peer
        const uint8_t *hop;
    } steps[] = {
        {"replace 192.0.2.9 lladdr 02:39:00:00:00:0a dev wan0 nud permanent", MOVED},
        {"del 192.0.2.9 dev wan0", MOVED},
        {"replace 192.0.2.9 lladdr 02:39:00:00:00:0b dev wan0 nud stale", AGED},
        {"replace 192.0.2.9 lladdr 02:39:00:00:00:0a dev wan0 nud failed", AGED},
        {"replace 192.0.2.9 lladdr 02:39:00:00:00:09 dev wan0 nud permanent", NEXTHOP},
    };
    // The namespace outlives the test: put the neighbour back however it ends.
    struct restore {
        ~restore()
        {
            (void)!system("ip neigh replace 192.0.2.9 lladdr 02:39:00:00:00:09 dev wan0 "
                          "nud permanent");
        }
    } restore;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.neigh);
        ASSERT_EQ(system((std::string("ip neigh ") + step.neigh).c_str()), 0);
        time_now.tv_sec += 1;
        vtrd_route_sync_flow(&rf->flow);
        auto ups = xdp_map_entries("radio_to_udpip"), downs = xdp_map_entries("udpip_to_radio");
        ASSERT_EQ(ups.size(), 1u);
        ASSERT_EQ(downs.size(), 1u);
        auto [up, down] = expected(rf, step.hop);
        EXPECT_EQ(ups[0], up);
        EXPECT_EQ(downs[0], down);
    }
    route->ops.release_flow(&rf->flow);
    EXPECT_EQ(entries(), 0u);
}

} // namespace

namespace
{

// Full-MAC chains whose radio sits on lo: radio port 0 and service ports 1
// to 3 linked to the route.
class RouteEapol : public RouteXdp
{
  protected:
    const uint8_t BSS2[6] = {0x02, 0x39, 0, 0, 0, 0xb6};
    struct vtrd_node *r2 = nullptr, *svc = nullptr;

    void SetUp() override
    {
        RouteXdp::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        r2 = cmdtest::test_node_make(ctl, VTRD_NODE_RADIO, &cmdtest::test_ctl_ops);
        r2->mib.vtrNodeParam2 = if_nametoindex("lo");
        memcpy(r2->mib.vtrNodeBSSID, BSS2, 6);
        svc = cmdtest::test_node_make(ctl, VTRD_NODE_SERVICE, &cmdtest::test_ctl_ops);
        for (unsigned p = 2; p < 4; p++)
            svc->mib.vtrNodePort[p].vtrPortFlags = VTRD_ENCAP_ETHER;
    }

    struct vtrd_node *full_mac()
    {
        uint32_t r = r2->mib.vtrNodeId, s = svc->mib.vtrNodeId;
        const struct vantreld_link links[] = {{0, r, 0, 0, {}}, {r, s, 1, 0, {}}, {s, 0, 1, 1, {}},
                                              {s, 0, 2, 2, {}}, {s, 0, 3, 3, {}}};
        return vtrd_route_create(ctl, nullptr, links, 5);
    }

    static bool readable(int fd, int timeout_ms)
    {
        struct pollfd pfd = {fd, POLLIN, 0};
        return poll(&pfd, 1, timeout_ms) == 1;
    }

    // One 60-byte frame of EtherType `type` from the station to BSS2 on lo.
    void send_frame(uint16_t type)
    {
        int tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        ASSERT_GE(tx, 0);
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = int(if_nametoindex("lo"));
        sll.sll_halen = 6;
        bytes frame(60, 0);
        memcpy(frame.data(), BSS2, 6);
        memcpy(frame.data() + 6, STA, 6);
        frame[12] = uint8_t(type >> 8);
        frame[13] = uint8_t(type);
        EXPECT_EQ(sendto(tx, frame.data(), frame.size(), 0,
                         reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)),
                  60);
        close(tx);
    }

    // The station's flow on `full`, whose port 3 is linked to a device
    // `dev` that captures what it transmits.
    void station_flow(struct vtrd_node *full, uint32_t dev, struct vtrd_flow **f)
    {
        struct vtrd_dev *out = vtrd_test::make_dev(ctl, dev, VTRD_ENCAP_ETHER);
        out->ops.transmit = vtrd_test::capture;
        ASSERT_EQ(vtrd_node_attach(full, 3, out, 0), 0);
        struct vtrd_flow_id id;
        vantreld_flow_id_make(&id, STA, BSS2);
        *f = full->ops.new_flow(full, BSS2, STA, &id);
        ASSERT_NE(*f, nullptr);
        (*f)->_refcount = 1;
    }
};

// The socket filters only what it takes after the filter is in: traffic on
// the namespace's other interfaces while routes open their sockets must
// never be queued on them.
TEST_F(RouteEapol, SocketTakesNoFrameOfAnotherInterface)
{
    int tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    std::atomic<bool> stop = false;
    std::thread flood([&] {
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = int(if_nametoindex("wan0"));
        sll.sll_halen = 6;
        bytes frame(60, 0);
        memcpy(frame.data(), NEXTHOP, 6);
        frame[12] = 0x08;
        while (!stop)
            sendto(tx, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr *>(&sll),
                   sizeof(sll));
    });
    unsigned queued = 0;
    for (int i = 0; i < 200; i++) {
        struct vtrd_node *full = full_mac();
        ASSERT_NE(full, nullptr);
        ASSERT_GE(vtrd_route_of(full)->eapol_sockfd, 0);
        queued += readable(vtrd_route_of(full)->eapol_sockfd, 0);
        vtrd_table_remove_node(ctl->table, full);
        vtrd_node_release(full);
    }
    stop = true;
    flood.join();
    close(tx);
    EXPECT_EQ(queued, 0u);
}

// The socket's filter passes only EAPOL, and a station's frame leaves the
// route flow at the port linked to the service's port 3.
TEST_F(RouteEapol, SocketPassesOnlyEapolToTheStationsFlow)
{
    ctl->pool = packet_pool_create(nullptr);
    struct vtrd_node *full = full_mac();
    ASSERT_NE(full, nullptr);
    struct vtrd_route *fr = vtrd_route_of(full);
    EXPECT_EQ(fr->offload, VTRD_OFFLOAD_FULL_MAC);
    ASSERT_GE(fr->eapol_sockfd, 0);
    EXPECT_EQ(fr->eapol_port, 3);
    struct vtrd_flow *f = nullptr;
    ASSERT_NO_FATAL_FAILURE(station_flow(full, 77, &f));
    for (uint16_t type : {0x0800, 0x888e})
        ASSERT_NO_FATAL_FAILURE(send_frame(type));
    vtrd_test::sent.clear();
    ASSERT_TRUE(readable(fr->eapol_sockfd, 5000));
    vtrd_route_recv_eapol_cb(fr, fr->eapol_sockfd);
    ASSERT_EQ(vtrd_test::sent.size(), 1u);
    EXPECT_EQ(vtrd_test::sent[0].dev, 77u);
    EXPECT_EQ(vtrd_test::sent[0].data[12], 0x88);
    EXPECT_EQ(vtrd_test::sent[0].data[13], 0x8e);
    // A descriptor that is not the route's is ignored.
    vtrd_route_recv_eapol_cb(fr, fr->eapol_sockfd + 1000);
    full->ops.release_flow(f);
}

// With no free packet the frame is still taken off the socket (into a
// scratch buffer) and dropped: the socket does not stay readable, and the
// next frame goes through once packets are back.
TEST_F(RouteEapol, NoFreePacketDropsTheFrame)
{
    struct vtrd_node *full = full_mac();
    ASSERT_NE(full, nullptr);
    struct vtrd_route *fr = vtrd_route_of(full);
    ASSERT_GE(fr->eapol_sockfd, 0);
    struct vtrd_flow *f = nullptr;
    ASSERT_NO_FATAL_FAILURE(station_flow(full, 78, &f));
    vtrd_test::sent.clear();
    struct mempool *pool = ctl->pool;
    ctl->pool = nullptr;
    // On lo the socket sees each frame twice, leaving and arriving.
    auto drain = [fr] {
        ASSERT_TRUE(readable(fr->eapol_sockfd, 5000));
        for (int i = 0; i < 4 && readable(fr->eapol_sockfd, 0); i++)
            vtrd_route_recv_eapol_cb(fr, fr->eapol_sockfd);
        EXPECT_FALSE(readable(fr->eapol_sockfd, 0));
    };
    send_frame(0x888e);
    drain();
    EXPECT_TRUE(vtrd_test::sent.empty());
    ctl->pool = pool ? pool : packet_pool_create(nullptr);
    send_frame(0x888e);
    drain();
    EXPECT_FALSE(vtrd_test::sent.empty());
    full->ops.release_flow(f);
}

} // namespace
