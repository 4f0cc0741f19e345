// A VXLAN node between our Ethernet device and the kernel's own vxlan device
// in namespaces joined by veth pairs: hosts on both sides ping each other,
// tshark checks the VNI and the checksums of what we send, the UDP source
// port matches a MurmurHash3 computed in Python, and a packet of another
// VNI is counted in and not delivered.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libvantreld/vantreld_msg.h"
#include "testsupport/testsupport.h"
#include "libipfw/ipfw_rule.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_filter.h"
#include "vantreld/vtrd_route.h"
#include "vantreld/vtrd_tunnel.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

const char *remote_mac = "02:00:00:00:00:02"; // the kernel vxlan device's

// MurmurHash3 x86 32 in Python: an oracle independent of ours.
const char *port_py = R"(
import sys
def murmur3(data, seed):
    c1, c2, h = 0xcc9e2d51, 0x1b873593, seed & 0xffffffff
    rotl = lambda x, r: ((x << r) | (x >> (32 - r))) & 0xffffffff
    n = len(data) // 4
    for i in range(n):
        k = int.from_bytes(data[4*i:4*i+4], 'little')
        k = rotl((k * c1) & 0xffffffff, 15) * c2 & 0xffffffff
        h = (rotl(h ^ k, 13) * 5 + 0xe6546b64) & 0xffffffff
    tail, k = data[4*n:], 0
    for i, b in enumerate(tail):
        k |= b << (8 * i)
    if tail:
        h ^= rotl((k * c1) & 0xffffffff, 15) * c2 & 0xffffffff
    h ^= len(data)
    h ^= h >> 16; h = h * 0x85ebca6b & 0xffffffff
    h ^= h >> 13; h = h * 0xc2b2ae35 & 0xffffffff
    h ^= h >> 16
    return h
flow_id, vni = bytes.fromhex(sys.argv[1]), int(sys.argv[2])
v = (murmur3(flow_id, vni) | 0x80) & 0xffff
print((v & 0xff) << 8 | v >> 8)
)";

class VxlanPeer : public ::testing::Test
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::string peer, host, ua, pa, eb, hb;
    struct vtrd_ctl ctl = {};
    struct vtrd_node *node = nullptr;
    struct vtrd_flow *flow = nullptr;
    // Whether SetUp makes the VXLAN node between the devices, with a flow
    // for the kernel vxlan device's frames.
    bool plain_node = true;
    uint32_t ua_id = 0, eb_id = 0;

    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_PROGRAM("tshark");
        REQUIRE_PYTHON("scapy.all");
        csum_init();
        time_update();
        ns.emplace();
        ASSERT_TRUE(ns->ok());
        peer = ns->name() + "p";
        host = ns->name() + "h";
        ua = ns->unique("ua");
        pa = ns->unique("pa");
        eb = ns->unique("eb");
        hb = ns->unique("hb");
        std::string in_peer = "ip netns exec " + peer + " ";
        std::string in_host = "ip netns exec " + host + " ";
        ASSERT_TRUE(testsupport::netns_add(peer) && testsupport::netns_add(host));
        auto r = ns->sh(
            "set -e; ip link add " + ua + " type veth peer name " + pa + " netns " + peer +
            "; ip addr add 192.0.2.1/24 dev " + ua + "; ip link set " + ua + " up; ip link add " +
            eb + " type veth peer name " + hb + " netns " + host + "; ip link set " + eb + " up; " +
            in_peer + "ip addr add 192.0.2.7/24 dev " + pa + "; " + in_peer + "ip link set " + pa +
            " up; " + in_peer + "ip link add vx0 address " + remote_mac +
            " type vxlan id 100 remote 192.0.2.1 local 192.0.2.7 dstport 4789; " +
            in_peer + "ip addr add 10.9.0.2/24 dev vx0; " + in_peer + "ip link set vx0 up; " +
            in_host + "ip addr add 10.9.0.1/24 dev " + hb + "; " + in_host + "ip link set " + hb +
            " up; " + in_host + "ip link set lo up");
        ASSERT_EQ(r.status, 0) << r.err;

        struct packet_config cfg = packet_config_default;
        cfg.headroom = 96;
        packet_ctl_setup(&ctl, &cfg);

        struct vantreld_msg m = {};
        ua_id = if_nametoindex(ua.c_str());
        eb_id = if_nametoindex(eb.c_str());
        uint32_t ids[2] = {ua_id, eb_id};
        const unsigned encaps[2] = {VTRD_ENCAP_IP, VTRD_ENCAP_ETHER};
        for (int i = 0; i < 2; i++) {
            vantreld_msg_init(&m, VANTRELD_MSG_ADD_DEVICE);
            m.u.device.vtrDevId = ids[i];
            m.u.device.vtrDevPort.vtrPortFlags = uint16_t(encaps[i]);
            ASSERT_GT(vtrd_ctl_cmd_add_device(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        }
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(4789);
        inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_SOCKET);
        memcpy(m.u.socket.vtrSockAddress.bytes, &sin, sizeof(sin));
        m.u.socket.vtrSockProto = VTRD_PROTO_VXLAN;
        m.u.socket.vtrSockDevice = ids[0];
        ASSERT_GT(vtrd_ctl_cmd_add_socket(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        if (!plain_node)
            return;

        vantreld_msg_init(&m, VANTRELD_MSG_ADD_NODE);
        struct vtrd_node_mib &mib = m.u.add_node.mib;
        mib.vtrNodeType = VTRD_NODE_VXLAN;
        mib.vtrNodeTypeWord = 100;
        inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
        memcpy(mib.vtrNodePeer.bytes, &sin, sizeof(sin));
        mib.vtrNodeDevice[0] = ids[0];
        mib.vtrNodeDevice[1] = ids[1];
        ASSERT_GT(vtrd_ctl_cmd_add_node(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        node = vtrd_table_find_node(ctl.table, m.u.node.vtrNodeId);
        ASSERT_NE(node, nullptr);

        uint8_t mac[6];
        mac_parse(mac, remote_mac);
        struct vtrd_flow_id id;
        vantreld_flow_id_inet(&id, mac, &sin.sin_addr, VTRD_PROTO_VXLAN, 0);
        flow = node->ops.new_flow(node, id.first, mac, &id);
        ASSERT_NE(flow, nullptr);
        flow->_refcount = 1;
    }

    void TearDown() override
    {
        EXPECT_EQ(packet_ctl_teardown(&ctl), 0u) << "packets leaked";
        testsupport::sh("ip netns del " + peer + " 2>/dev/null; ip netns del " + host +
                        " 2>/dev/null");
    }

    // Runs the data plane until the command (run in a namespace) exits; its
    // exit status.
    int run_while(const std::vector<std::string> &argv, int seconds = 90)
    {
        return run_until_exit(testsupport::spawn(argv, 0, 1, 2), seconds);
    }

    // Runs the data plane until the child exits (killed after `seconds`).
    int run_until_exit(pid_t pid, int seconds)
    {
        int status = -1;
        time_update();
        time_t end = time_now.tv_sec + seconds;
        for (;;) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                break;
            time_update();
            if (time_now.tv_sec > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            ctl.sched->_stop = 0;
            schedule_run(ctl.sched, 20);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> in(const std::string &netns, const std::vector<std::string> &cmd)
    {
        std::vector<std::string> v = {"ip", "netns", "exec", netns};
        v.insert(v.end(), cmd.begin(), cmd.end());
        return v;
    }
};

TEST_F(VxlanPeer, PingBothWaysThroughTheKernelsVxlanDevice)
{
    std::string pcap = "/tmp/" + ns->name() + ".pcap";
    // tshark in the peer namespace watches the tunnel while the hosts ping.
    // It stops by itself after our four datagrams: stopped by a signal
    // instead, it can lose what the kernel still holds for it.
    pid_t cap = testsupport::spawn(in(peer, {"tshark", "-q", "-i", pa, "-f",
                                             "udp port 4789 and src host 192.0.2.1", "-c", "4",
                                             "-w", pcap, "-a", "duration:120"}),
                                   0, 1, 2);
    // Capture start-up: the file appears once the interface is open.  On a
    // loaded machine that takes seconds; pings sent before it go unseen.
    for (int i = 0; i < 1500 && access(pcap.c_str(), F_OK) != 0; i++)
        usleep(20000);
    if (access(pcap.c_str(), F_OK) != 0) {
        kill(cap, SIGINT);
        waitpid(cap, nullptr, 0);
        FAIL() << "tshark did not start capturing";
    }
    EXPECT_EQ(run_while(in(host, {"ping", "-c", "2", "-i", "0.2", "-W", "10", "10.9.0.2"})), 0);
    EXPECT_EQ(run_while(in(peer, {"ping", "-c", "2", "-i", "0.2", "-W", "10", "10.9.0.1"})), 0);
    EXPECT_EQ(run_until_exit(cap, 60), 0) << "tshark did not see four datagrams of ours";

    // Our datagrams: from 192.0.2.1, VNI 100, checksums good.
    auto r = testsupport::run({"tshark", "-r", pcap, "-o", "udp.check_checksum:TRUE", "-Y",
                               "ip.src == 192.0.2.1", "-T", "fields", "-e", "vxlan.vni", "-e",
                               "udp.checksum.status", "-e", "udp.srcport"});
    unlink(pcap.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    char idhex[25];
    for (int i = 0; i < 12; i++)
        snprintf(idhex + 2 * i, 3, "%02x", reinterpret_cast<const uint8_t *>(&flow->mib.vtrFlowId)[i]);
    auto py = testsupport::run({"/usr/bin/python3", "-c", port_py, idhex, "100"});
    ASSERT_EQ(py.status, 0) << py.err;
    std::string port = py.out.substr(0, py.out.find('\n'));
    int lines = 0;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, nl - pos);
        pos = nl == std::string::npos ? r.out.size() : nl + 1;
        if (line.empty())
            continue;
        lines++;
        EXPECT_EQ(line, "100\t1\t" + port) << "VNI, checksum status (1 good), source port";
    }
    EXPECT_GE(lines, 4) << r.out;

    // A packet of VNI 101 from the peer: counted on port 0, not delivered.
    // Its own inner source keeps the kernel's own chatter out of its flow.
    const char *mac101 = "02:00:00:00:01:01";
    uint8_t mac[6];
    mac_parse(mac, mac101);
    struct in_addr peer_addr;
    inet_pton(AF_INET, "192.0.2.7", &peer_addr);
    struct vtrd_flow_id id;
    vantreld_flow_id_inet(&id, mac, &peer_addr, VTRD_PROTO_VXLAN, 0);
    struct vtrd_flow *f101 = node->ops.new_flow(node, id.first, mac, &id);
    ASSERT_NE(f101, nullptr);
    f101->_refcount = 1;
    std::string send101 =
        "from scapy.all import *\nfrom scapy.layers.vxlan import VXLAN\nimport socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind(('192.0.2.7', 0))\n"
        "s.sendto(raw(VXLAN(vni=101) / Ether(src='" +
        std::string(mac101) +
        "', dst='ff:ff:ff:ff:ff:ff') / IP() / Raw(b'x' * 20)), ('192.0.2.1', 4789))\n";
    ASSERT_EQ(run_while(in(peer, {"/usr/bin/python3", "-c", send101})), 0);
    // The datagram may still sit in the socket: give the loop a few rounds.
    for (int i = 0; i < 50 && f101->mib.vtrFlowPort[0].vtrInputPackets == 0; i++) {
        ctl.sched->_stop = 0;
        schedule_run(ctl.sched, 20);
    }
    EXPECT_EQ(f101->mib.vtrFlowPort[0].vtrInputPackets, 1u);
    EXPECT_EQ(f101->mib.vtrFlowPort[1].vtrOutputPackets, 0u);
}

} // namespace

namespace
{

// Geneve and GRE nodes beside the VXLAN one, fed by scapy from the peer.
class EtherTunnels : public VxlanPeer
{
  protected:
    struct vtrd_flow *geneve = nullptr, *gre = nullptr;

    struct vtrd_flow *add(unsigned type, unsigned proto, uint16_t port, uint32_t vni)
    {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
        struct vantreld_msg m = {};
        uint32_t ua_id = if_nametoindex(ua.c_str()), eb_id = if_nametoindex(eb.c_str());
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_SOCKET);
        memcpy(m.u.socket.vtrSockAddress.bytes, &sin, sizeof(sin));
        m.u.socket.vtrSockProto = uint8_t(proto);
        m.u.socket.vtrSockDevice = ua_id;
        EXPECT_GT(vtrd_ctl_cmd_add_socket(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_NODE);
        struct vtrd_node_mib &mib = m.u.add_node.mib;
        mib.vtrNodeType = uint8_t(type);
        mib.vtrNodeTypeWord = vni;
        inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
        memcpy(mib.vtrNodePeer.bytes, &sin, sizeof(sin));
        mib.vtrNodeDevice[0] = ua_id;
        mib.vtrNodeDevice[1] = eb_id;
        EXPECT_GT(vtrd_ctl_cmd_add_node(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        struct vtrd_node *n = vtrd_table_find_node(ctl.table, m.u.node.vtrNodeId);
        if (!n)
            return nullptr;
        uint8_t mac[6];
        mac_parse(mac, remote_mac);
        struct vtrd_flow_id id;
        vantreld_flow_id_inet(&id, mac, &sin.sin_addr, proto, 0);
        struct vtrd_flow *f = n->ops.new_flow(n, id.first, mac, &id);
        f->_refcount = 1;
        return f;
    }

    void SetUp() override
    {
        VxlanPeer::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        geneve = add(VTRD_NODE_GENEVE, VTRD_PROTO_GENEVE, 6081, 100);
        gre = add(VTRD_NODE_GRE, VTRD_PROTO_GRE, 0, 0);
        ASSERT_NE(geneve, nullptr);
        ASSERT_NE(gre, nullptr);
    }
};

// Each case: a name, whether it is delivered, and the scapy expression of
// the tunnel header sent from the peer (the inner frame follows).
const char *cases_py = R"(
import sys, socket
from scapy.all import IP, UDP, GRE, Ether, Raw, raw, send
from scapy.contrib.geneve import GENEVE
inner = Ether(src='02:00:00:00:00:02', dst='ff:ff:ff:ff:ff:ff') / IP(src='10.9.0.2', dst='10.9.0.1') / Raw(b'z' * 30)
def udp(port, payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('192.0.2.7', 0))
    s.sendto(raw(payload), ('192.0.2.1', port))
case = sys.argv[1]
cases = {
    'geneve': lambda: udp(6081, GENEVE(vni=100, proto=0x6558) / inner),
    'geneve-options': lambda: udp(6081, GENEVE(vni=100, proto=0x6558, optionlen=2, options=b'\x01\x02\x03\x04\x05\x06\x07\x08') / inner),
    'geneve-critical': lambda: udp(6081, GENEVE(vni=100, proto=0x6558, critical=1, optionlen=2, options=b'\x01\x02\x03\x04\x05\x06\x07\x08') / inner),
    'geneve-oam': lambda: udp(6081, GENEVE(vni=100, proto=0x6558, oam=1) / inner),
    'geneve-version1': lambda: udp(6081, GENEVE(version=1, vni=100, proto=0x6558) / inner),
    'geneve-vni101': lambda: udp(6081, GENEVE(vni=101, proto=0x6558) / inner),
    'geneve-ipv4': lambda: udp(6081, GENEVE(vni=100, proto=0x0800) / inner),
    'gre': lambda: send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(proto=0x6558) / inner, verbose=False),
    'gre-checksum': lambda: send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(chksum_present=1, proto=0x6558) / inner, verbose=False),
    'gre-bad-checksum': lambda: send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(chksum_present=1, chksum=0x1234, proto=0x6558) / inner, verbose=False),
    'gre-key': lambda: send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(key_present=1, key=5, proto=0x6558) / inner, verbose=False),
    'gre-sequence': lambda: send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(seqnum_present=1, seqence_number=5, proto=0x6558) / inner, verbose=False),
    'gre-version1': lambda: send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(version=1, proto=0x6558) / inner, verbose=False),
    'gre-ipv4': lambda: send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(proto=0x0800) / inner, verbose=False),
}
cases[case]()
)";

TEST_F(EtherTunnels, ScapyCasesOnThePortCounters)
{
    const struct {
        const char *name;
        bool delivered;
    } cases[] = {
        {"geneve", true},         {"geneve-options", true},  {"geneve-critical", false},
        {"geneve-oam", false},    {"geneve-version1", false}, {"geneve-vni101", false},
        {"geneve-ipv4", false},   {"gre", true},             {"gre-checksum", true},
        {"gre-bad-checksum", false}, {"gre-key", false},     {"gre-sequence", false},
        {"gre-version1", false},  {"gre-ipv4", false},
    };
    for (auto &c : cases) {
        struct vtrd_flow *f = strncmp(c.name, "gre", 3) == 0 ? gre : geneve;
        uint32_t in0 = f->mib.vtrFlowPort[0].vtrInputPackets;
        uint32_t out1 = f->mib.vtrFlowPort[1].vtrOutputPackets;
        ASSERT_EQ(run_while(in(peer, {"/usr/bin/python3", "-c", cases_py, c.name})), 0) << c.name;
        for (int i = 0; i < 50 && f->mib.vtrFlowPort[0].vtrInputPackets == in0; i++) {
            ctl.sched->_stop = 0;
            schedule_run(ctl.sched, 20);
        }
        // Cases the device already refuses never reach the node; those that do
        // reach it leave port 1 only when accepted.
        EXPECT_EQ(f->mib.vtrFlowPort[1].vtrOutputPackets, out1 + (c.delivered ? 1 : 0)) << c.name;
        if (c.delivered) {
            EXPECT_EQ(f->mib.vtrFlowPort[0].vtrInputPackets, in0 + 1) << c.name;
        }
    }
}

} // namespace

namespace
{

// Source NAT in a filter node chained behind a VXLAN node: the kernel's
// vxlan device talks to a host through the translation and back.  The
// receive path holds the packet while the tunnel forwards it: the filter
// must translate it all the same.
class SnatBehindVxlan : public VxlanPeer
{
  protected:
    struct vtrd_node *route = nullptr;
    struct vtrd_flow *route_flow = nullptr;

    SnatBehindVxlan() { plain_node = false; }

    uint32_t add_node(struct vantreld_msg *m, size_t size)
    {
        EXPECT_GT(vtrd_ctl_cmd_add_node(&ctl, m, size), 0) << strerror(errno);
        return m->u.node.vtrNodeId;
    }

    void SetUp() override
    {
        VxlanPeer::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::vector<uint8_t> buf(sizeof(struct vantreld_msg) + 3 * sizeof(struct vantreld_link));
        auto *m = reinterpret_cast<struct vantreld_msg *>(buf.data());
        vantreld_msg_init(m, VANTRELD_MSG_ADD_NODE);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(4789);
        inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
        m->u.add_node.mib.vtrNodeType = VTRD_NODE_VXLAN;
        m->u.add_node.mib.vtrNodeTypeWord = 100;
        memcpy(m->u.add_node.mib.vtrNodePeer.bytes, &sin, sizeof(sin));
        uint32_t vxlan = add_node(m, buf.size());
        vantreld_msg_init(m, VANTRELD_MSG_ADD_NODE);
        m->u.add_node.mib.vtrNodeType = VTRD_NODE_FILTER;
        uint32_t filter = add_node(m, buf.size());
        ASSERT_TRUE(vxlan && filter);
        vantreld_msg_init(m, VANTRELD_MSG_ADD_NODE);
        m->u.add_node.mib.vtrNodeType = VTRD_NODE_ROUTE;
        m->u.add_node.mib.vtrNodeDevice[0] = ua_id;
        m->u.add_node.mib.vtrNodeDevice[1] = eb_id;
        m->u.add_node.num_links = 3;
        m->u.add_node.links[0] = {0, vxlan, 0, 0, {}};
        m->u.add_node.links[1] = {vxlan, filter, 1, 0, {}};
        m->u.add_node.links[2] = {filter, 0, 1, 1, {}};
        route = vtrd_table_find_node(ctl.table, add_node(m, buf.size()));
        ASSERT_NE(route, nullptr);

        uint8_t mac[6];
        mac_parse(mac, remote_mac);
        struct vtrd_flow_id id;
        vantreld_flow_id_inet(&id, mac, &sin.sin_addr, VTRD_PROTO_VXLAN, 0);
        route_flow = route->ops.new_flow(route, id.first, mac, &id);
        ASSERT_NE(route_flow, nullptr);
        route_flow->_refcount = 1;
        // The host reaches the translated address through the peer's MAC.
        // Both kernels complete their checksums themselves: left to an
        // offload, a datagram reaches us with a partial one.
        auto r = testsupport::sh("ip netns exec " + host + " ip neigh replace 10.9.0.99 lladdr " +
                                 remote_mac + " dev " + hb + " && ip netns exec " + host +
                                 " ethtool -K " + hb + " tx off >/dev/null && ip netns exec " +
                                 peer + " ethtool -K vx0 tx off >/dev/null");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    int install(const char *text)
    {
        struct vtrd_flow *f = vtrd_route_chain_flow(route_flow, VTRD_NODE_FILTER);
        struct ipfw_rule_spec spec;
        if (!f || ipfw_parse_rule(&spec, text, 1) != 0)
            return -1;
        return f->node->ops.ctl_ops->install_rules(f, &spec, 1, 0);
    }
};

// The host answers with the source it saw; the peer accepts the answer only
// from the host, and only when the host saw the translated source.
const char *udp_server_py = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('10.9.0.1', 7777))
while True:
    data, addr = s.recvfrom(100)
    s.sendto(addr[0].encode(), addr)
)";
const char *udp_client_py = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('10.9.0.2', 0))
s.settimeout(1)
for _ in range(20):
    s.sendto(b'hi', ('10.9.0.1', 7777))
    try:
        data, addr = s.recvfrom(100)
    except socket.timeout:
        continue
    if data == b'10.9.0.99' and addr == ('10.9.0.1', 7777):
        sys.exit(0)
    print('answer', data, 'from', addr, file=sys.stderr)
    sys.exit(3)
sys.exit(2)
)";

TEST_F(SnatBehindVxlan, PeerReachesTheHostTranslatedAndBack)
{
    ASSERT_EQ(install("snat in 17 from 10.9.0.2 to any src 10.9.0.99"), 0);
    pid_t server = testsupport::spawn(in(host, {"/usr/bin/python3", "-c", udp_server_py}), 0, 1, 2);
    int status = run_while(in(peer, {"/usr/bin/python3", "-c", udp_client_py}), 30);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    EXPECT_EQ(status, 0) << "2: no answer, 3: the host saw the untranslated source";
    struct vtrd_flow *f = vtrd_route_chain_flow(route_flow, VTRD_NODE_FILTER);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mib.vtrFlowPort[3].vtrOutputPackets, 0u) << "nothing denied";
}

// Split horizon: the peer's vxlan device sits on a bridge with a host
// behind it.  A broadcast of that host comes through the tunnel and must
// not go back through it (to another flow of the same node), or the bridge
// learns the host on its tunnel port and traffic to the host is lost.
class VxlanBridgePeer : public VxlanPeer
{
  protected:
    std::string far, fb, pb;
    const char *far_mac = "02:00:00:00:00:33";

    void SetUp() override
    {
        VxlanPeer::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        far = ns->name() + "f";
        fb = ns->unique("fb");
        pb = ns->unique("pb");
        ASSERT_TRUE(testsupport::netns_add(far));
        std::string in_peer = "ip netns exec " + peer + " ";
        std::string in_far = "ip netns exec " + far + " ";
        auto r = testsupport::sh(
            "set -e; " + in_peer + "ip addr flush dev vx0; " + in_peer +
            "ip link add br0 type bridge; " + in_peer + "ip link set vx0 master br0; " + in_peer +
            "ip link add " + pb + " type veth peer name " + fb + " netns " + far + "; " + in_peer +
            "ip link set " + pb + " master br0; " + in_peer + "ip link set " + pb + " up; " +
            in_peer + "ip link set br0 up; " + in_far + "ip link set " + fb + " address " +
            far_mac + "; " + in_far + "ip addr add 10.9.0.3/24 dev " + fb + "; " + in_far +
            "ip link set " + fb + " up; " + in_far + "ip link set lo up");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void TearDown() override
    {
        VxlanPeer::TearDown();
        if (!far.empty())
            testsupport::sh("ip netns del " + far + " 2>/dev/null");
    }

    struct vtrd_flow *add_flow(const char *client, uint16_t flags)
    {
        uint8_t mac[6];
        mac_parse(mac, client);
        struct in_addr peer_addr;
        inet_pton(AF_INET, "192.0.2.7", &peer_addr);
        struct vtrd_flow_id id;
        vantreld_flow_id_inet(&id, mac, &peer_addr, VTRD_PROTO_VXLAN, 0);
        struct vtrd_flow *f = node->ops.new_flow(node, id.first, mac, &id);
        if (!f)
            return nullptr;
        f->_refcount = 1;
        struct vtrd_flow_mib mib = f->mib;
        mib.vtrFlowFlags = flags; // client isolation 0: switched on the device
        vtrd_flow_tune(f, &mib);
        return f;
    }

    // The bridge port the far host's address is on, from the peer's table.
    std::string far_port()
    {
        auto r = testsupport::sh("ip netns exec " + peer + " bridge fdb show br br0 | grep -i " +
                                 far_mac);
        return r.out;
    }
};

TEST_F(VxlanBridgePeer, HostBehindTheBridgeStaysOnItsPortAndAnswers)
{
    // The far host's flow, and the node's group-client flow that takes the
    // broadcasts of our side to the peer.
    ASSERT_NE(add_flow(far_mac, 0), nullptr);
    ASSERT_NE(add_flow("ff:ff:ff:ff:ff:ff",
                       uint16_t(3 << VTRD_FLOW_BCAST_SHIFT | 3 << VTRD_FLOW_MCAST_SHIFT)),
              nullptr);
    // The far host starts: its ARP request is the first broadcast to cross.
    EXPECT_EQ(run_while(in(far, {"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.9.0.1"})), 0);
    std::string fdb = far_port();
    EXPECT_NE(fdb.find("dev " + pb), std::string::npos) << fdb;
    EXPECT_EQ(fdb.find("dev vx0"), std::string::npos) << fdb;
    EXPECT_EQ(run_while(in(host, {"ping", "-c", "2", "-i", "0.2", "-W", "10", "10.9.0.3"})), 0);
}

} // namespace
