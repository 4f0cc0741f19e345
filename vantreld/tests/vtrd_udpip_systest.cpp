// The UDP/IP device between two network namespaces joined by a veth pair:
// the kernel and scapy send tunnel traffic from the peer side, the device
// finds the flows (or diverts), sends fragments the peer kernel reassembles,
// and learns path MTUs from ICMP only when the report is genuine.
#include "vantreld/vtrd_udpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libvantreld/vantreld_msg.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_tag.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;
using bytes = std::vector<uint8_t>;

namespace
{

// What the test node saw.
struct Input {
    struct vtrd_flow_id id;
    // Copied out in full, because the checks run after the handler has returned the packet to the
    // device.
    bytes packet;
    // Taken from the packet's tag; the tests expect the length of the outer IP header, 20 for IPv4
    // and 40 for IPv6.
    unsigned hdrlen;
    unsigned priority;
};
// One path MTU report as a node received it. The deficit is how far the reported MTU lies below
// 1500, so a report of 1400 gives 100.
struct Deficit {
    uint32_t node;
    unsigned deficit, lifetime;
};
std::vector<Input> inputs;
std::vector<Deficit> deficits;
// The scheduler of the running test, null between tests; maybe_stop and the divert reader use it
// because plain function callbacks cannot reach the fixture.
struct schedule *running;
// Total of inputs and deficits that ends the loop, set by run_until. It keeps its last value, so a
// handler called outside run_until may also ask the scheduler to stop.
size_t want_events;
bool diverted;

// Called after each recorded event. Both lists count towards the same target, so a test must clear
// what earlier steps left there before it waits for new events.
void maybe_stop()
{
    if (running && inputs.size() + deficits.size() >= want_events)
        schedule_stop(running);
}

// Input handler of the fixture's node. It notes the flow's ID, the packet's bytes and its tag and
// priority, then lets maybe_stop end the loop once enough has arrived.
int record_input(struct vtrd_flow *flow, unsigned, struct packet *p)
{
    Input in;
    in.id = flow->mib.vtrFlowId;
    in.packet.resize(p->length);
    packet_read(p, 0, p->length, in.packet.data());
    in.hdrlen = VTRD_TAG(p)->hdrlen;
    in.priority = packet_priority(p);
    inputs.push_back(in);
    maybe_stop();
    return 0;
}

int record_deficit(struct vtrd_node *node, unsigned deficit, unsigned lifetime)
{
    deficits.push_back({node->mib.vtrNodeId, deficit, lifetime});
    maybe_stop();
    return 0;
}

// The relay: a frame that came in on port 0 goes back out of port 0 as a
// datagram to the peer's port 9999, or to an address the send refuses when
// it belongs to the client 02:00:00:00:00:bb (a raw socket without
// SO_BROADCAST refuses the broadcast address).
int relay_input(struct vtrd_flow *flow, unsigned, struct packet *p)
{
    // Recording comes before the rewrite, so inputs holds the packet as received, and a datagram
    // whose send fails is still counted as input.
    record_input(flow, 0, p);
    uint8_t *ip = p->data;
    bool lost = flow->mib.vtrClientMAC[5] == 0xbb;
    // The packet starts at its outer IPv4 header without options: the source address is at byte
    // 12, the destination at 16, and the UDP destination port at 20 + 2 = 22.
    inet_pton(AF_INET, "192.0.2.1", ip + 12);
    inet_pton(AF_INET, lost ? "255.255.255.255" : "192.0.2.7", ip + 16);
    ip[22] = 9999 >> 8;
    ip[23] = 9999 & 255;
    return vtrd_flow_output(flow, 0, p);
}

// The test's control operations with only the path MTU callback replaced, so reports for nodes
// using this table end up in deficits.
struct vtrd_node_ctl_ops pmtu_ops = [] {
    struct vtrd_node_ctl_ops ops = test_ctl_ops;
    ops.pmtu_deficit = record_deficit;
    return ops;
}();

// Sends tunnel datagrams from the peer namespace.  argv: what to send.
const char *peer_py = R"(
import sys, socket
from scapy.all import IP, IPv6, UDP, GRE, ICMP, ICMPv6PacketTooBig, Ether, Raw, send, raw
from scapy.layers.vxlan import VXLAN
inner = lambda src: raw(Ether(src=src, dst='02:00:00:00:00:99') / IP(src='10.9.0.1', dst='10.9.0.2') / Raw(b'inner' * 10))
def udp(dst, port, payload, family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.sendto(payload, (dst, port))
for what in sys.argv[1:]:
    if what == 'dot11':
        # QoS data, ToDS, TID 5: address 1 the BSSID, address 2 the client
        frame = bytes([0x88, 0x01, 0, 0]) + bytes.fromhex('020000000001') + bytes.fromhex('0200000000aa') + \
            bytes.fromhex('020000000001') + bytes(2) + bytes([5, 0]) + b'payload'
        udp('192.0.2.1', 5247, frame)
    elif what == 'vxlan':
        udp('192.0.2.1', 4789, raw(VXLAN(vni=5)) + inner('00:11:22:33:44:55'))
    elif what == 'geneve':
        # version 0, Opt Len 2 (8 bytes of options), protocol 0x6558
        udp('192.0.2.1', 6081, bytes([2, 0, 0x65, 0x58, 0, 0, 7, 0]) + bytes(8) + inner('00:11:22:33:44:66'))
    elif what == 'gre':
        send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(chksum_present=1, key_present=1, key=9, proto=0x6558) /
             Raw(inner('00:11:22:33:44:77')), verbose=False)
    elif what == 'vxlan6':
        udp('2001:db8::1', 4789, raw(VXLAN(vni=5)) + inner('00:11:22:33:44:88'), socket.AF_INET6)
    elif what == 'gre6':
        send(IPv6(src='2001:db8::7', dst='2001:db8::1') / GRE(proto=0x6558) / Raw(inner('00:11:22:33:44:99')),
             verbose=False)
    elif what == 'dtls':
        udp('192.0.2.1', 5247, bytes([0x16, 0xfe, 0xfd]) + b'handshake')
    elif what == 'gre1':
        send(IP(src='192.0.2.7', dst='192.0.2.1') / GRE(version=1, proto=0x880b) / Raw(b'pptp' * 8), verbose=False)
    elif what == 'huge':
        udp('192.0.2.1', 5247, bytes(65507))
    elif what.startswith('burst'):
        # burst:<count>:<client of each, one hex digit pair per datagram, 00 for a huge one>
        _, count, clients = what.split(':')
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for i in range(int(count)):
            c = clients[2 * i:2 * i + 2]
            if c == '00':
                s.sendto(bytes(65507), ('192.0.2.1', 5247))
                continue
            frame = bytes([0x08, 0x01, 0, 0]) + bytes.fromhex('020000000001') + bytes.fromhex('0200000000' + c) + \
                bytes.fromhex('020000000001') + bytes(2) + i.to_bytes(4, 'big')
            s.sendto(frame, ('192.0.2.1', 5247))
    elif what.startswith('icmp'):
        # icmp:<mtu>:<quoted source port>[:bad] (bad: a wrong ICMP checksum)
        _, mtu, sport, *bad = what.split(':')
        quote = IP(src='192.0.2.1', dst='192.0.2.7', id=3) / UDP(sport=int(sport), dport=5247) / Raw(bytes(40))
        icmp = ICMP(type=3, code=4, nexthopmtu=int(mtu))
        if bad:
            icmp.chksum = 0x1234
        send(IP(src='192.0.2.7', dst='192.0.2.1') / icmp / raw(quote), verbose=False)
    elif what.startswith('ptb'):
        _, mtu = what.split(':')
        quote = IPv6(src='2001:db8::1', dst='2001:db8::7') / UDP(sport=4789, dport=4789) / Raw(bytes(40))
        send(IPv6(src='2001:db8::7', dst='2001:db8::1') / ICMPv6PacketTooBig(mtu=int(mtu)) / raw(quote),
             verbose=False)
)";

// Each test gets a fresh device with six tunnel sockets and one node attached to it. The usual
// order is to add flows, let peer_send queue the traffic in the kernel, then call run_until, which
// drives the scheduler in this thread until handlers or the divert reader stop it.
class UdpipSysTest : public ::testing::Test
{
  protected:
    // Filled only in SetUp after the requirement checks, so a test that is skipped creates no
    // namespace.
    std::optional<testsupport::NetNs> ns;
    std::string peer;
    std::string dut_if, peer_if;
    struct vtrd_ctl ctl = {};
    struct vtrd_dev *dev = nullptr;
    struct vtrd_node *node = nullptr;
    test_subscriber divert;

    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_PYTHON("scapy.all");
        csum_init();
        time_update();
        ns.emplace();
        ASSERT_TRUE(ns->ok());
        // Derived from the test namespace's own name, so the two can be told apart and removed as
        // a pair.
        peer = ns->name() + "p";
        dut_if = ns->unique("du");
        peer_if = ns->unique("pe");
        ASSERT_TRUE(testsupport::netns_add(peer));
        std::string in_peer = "ip netns exec " + peer + " ";
        // One shell chain, so the first step that fails gives a non-zero status. The nodad option
        // skips duplicate address detection; without it the IPv6 addresses would stay tentative
        // for a while and could not be bound or used at once.
        ASSERT_EQ(ns->sh("ip link add " + dut_if + " type veth peer name " + peer_if +
                         " netns " + peer + " && ip addr add 192.0.2.1/24 dev " + dut_if +
                         " && ip addr add 2001:db8::1/64 dev " + dut_if + " nodad && ip link set " +
                         dut_if + " up && " + in_peer + "ip addr add 192.0.2.7/24 dev " + peer_if +
                         " && " + in_peer + "ip addr add 2001:db8::7/64 dev " + peer_if +
                         " nodad && " + in_peer + "ip link set " + peer_if + " up && " + in_peer +
                         "ip link set lo up")
                      .status,
                  0);

        struct packet_config cfg = packet_config_default;
        cfg.headroom = 96;
        packet_ctl_setup(&ctl, &cfg);
        // These lists are globals and outlive the fixture, so results of the previous test must go
        // before this one counts events.
        inputs.clear();
        deficits.clear();
        running = ctl.sched;

        // Add-Device and Add-Socket through the command handlers.
        struct vantreld_msg m = {};
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_DEVICE);
        // The device ID is the interface index, which is why the last test can compare the ifindex
        // in the statistics with vtrDevId.
        m.u.device.vtrDevId = if_nametoindex(dut_if.c_str());
        m.u.device.vtrDevPort.vtrPortFlags = VTRD_ENCAP_IP;
        ASSERT_GT(vtrd_ctl_cmd_add_device(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        dev = vtrd_table_find_device(ctl.table, m.u.device.vtrDevId);
        ASSERT_NE(dev, nullptr);
        list_append(&dev->divert_subscribers, divert.link());
        // The callback only raises the flag and stops the loop; the message stays queued until
        // diverts() reads it. A run_until started with an unread message therefore ends early.
        schedule_add_reader(
            ctl.sched, divert.peer,
            [](void *, int) {
                diverted = true;
                schedule_stop(running);
            },
            nullptr);
        // Four IPv4 and two IPv6 entries, the counts SocketsAndInetCommands checks. GRE is an IP
        // protocol without ports, hence port 0.
        const std::pair<struct vtrd_sockaddr, unsigned> socks[] = {
            {inet4("192.0.2.1", 5247), VTRD_PROTO_DOT11_UDP},
            {inet4("192.0.2.1", 4789), VTRD_PROTO_VXLAN},
            {inet4("192.0.2.1", 6081), VTRD_PROTO_GENEVE},
            {inet4("192.0.2.1", 0), VTRD_PROTO_GRE},
            {inet6("2001:db8::1", 4789), VTRD_PROTO_VXLAN},
            {inet6("2001:db8::1", 0), VTRD_PROTO_GRE},
        };
        for (auto &[addr, proto] : socks) {
            vantreld_msg_init(&m, VANTRELD_MSG_ADD_SOCKET);
            m.u.socket.vtrSockAddress = addr;
            m.u.socket.vtrSockProto = uint8_t(proto);
            m.u.socket.vtrSockDevice = dev->mib.vtrDevId;
            ASSERT_GT(vtrd_ctl_cmd_add_socket(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        }
        node = make_node(&ctl, VTRD_ENCAP_IP, VTRD_ENCAP_IP);
        node->ops.input = record_input;
        // Attaching port 0 of the node to the device is what lets the device's traffic reach the
        // node's flows; the handler is set before, so no packet can meet the default one.
        ASSERT_EQ(vtrd_node_attach(node, 0, dev, 0), 0);
    }

    void TearDown() override
    {
        // Tearing down the control structure reports the packets still held, so a reference that a
        // test or the device forgot fails the test here.
        EXPECT_EQ(packet_ctl_teardown(&ctl), 0u) << "packets leaked";
        running = nullptr;
        // The name is still empty when SetUp was skipped early, and then there is no peer
        // namespace to delete.
        if (!peer.empty())
            testsupport::sh("ip netns del " + peer);
    }

    // The cast relies on struct vtrd_udpip beginning with its struct vtrd_dev; it gives the tests
    // access to the device's private counters.
    struct vtrd_udpip *udpip() { return reinterpret_cast<struct vtrd_udpip *>(dev); }

    // Creates a flow through the node's own operation, splitting the ID into its two address
    // halves, and sets the reference count by hand so that the flow counts as in use. Without a
    // node it uses the fixture's.
    struct vtrd_flow *add_flow(const struct vtrd_flow_id &id, struct vtrd_node *n = nullptr)
    {
        n = n ? n : node;
        struct vtrd_flow *f = n->ops.new_flow(n, id.first, id.second, &id);
        f->_refcount = 1;
        return f;
    }

    // Runs the script in the peer namespace and waits for it to exit. When this returns, the
    // datagrams have been sent and wait in the device's sockets, so the next run_until meets the
    // whole backlog at once. The entries are sent in the order given.
    void peer_send(const std::vector<std::string> &what)
    {
        std::vector<std::string> argv = {"ip", "netns", "exec", peer, "/usr/bin/python3", "-c",
                                         peer_py};
        argv.insert(argv.end(), what.begin(), what.end());
        auto r = testsupport::run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Runs the loop until `events` node events arrived or a divert came, at
    // most 5 s.
    void run_until(size_t events)
    {
        want_events = events;
        diverted = false;
        time_update();
        // Counted from the whole second, so the wait is between 4 and 5 s: at 10.900 s the end is
        // 15000 ms and 4100 ms are left.
        int64_t end = time_now.tv_sec * 1000 + 5000;
        // The lists are counted in total, not from the start of this call. The loop goes round
        // again when schedule_run comes back before the goal, with the time left worked out anew.
        while (inputs.size() + deficits.size() < events && !diverted) {
            time_update();
            int64_t left = end - (time_now.tv_sec * 1000 + time_now.tv_usec / 1000);
            if (left <= 0)
                break;
            // A stop asked for during an earlier run, or by a handler called outside the loop,
            // would otherwise end this run before it did anything.
            ctl.sched->_stop = 0;
            schedule_run(ctl.sched, uint32_t(left));
        }
    }

    std::vector<bytes> diverts() { return divert.messages(); }

    // A socket of the peer namespace.
    int peer_socket(int family, int type, int proto)
    {
        // A socket belongs for good to the namespace it was created in, so the thread enters the
        // peer's namespace just for the socket call and then returns. The thread's own entry is
        // opened first, as it is the way back.
        int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int other = open(("/run/netns/" + peer).c_str(), O_RDONLY | O_CLOEXEC);
        setns(other, CLONE_NEWNET);
        int fd = socket(family, type, proto);
        setns(self, CLONE_NEWNET);
        close(self);
        close(other);
        return fd;
    }
};

std::string id_text(const struct vtrd_flow_id &id)
{
    char buf[VANTRELD_FLOW_ID_TEXT];
    return vantreld_flow_id_format(&id, buf, sizeof(buf));
}

// Builds the ID of a tunnel flow from the inner sender's MAC, the outer address of the tunnel's
// far end and the tunnel protocol. A colon in the address selects IPv6.
struct vtrd_flow_id id_inet(const char *mac, const char *addr, unsigned proto)
{
    uint8_t m[6];
    mac_parse(m, mac);
    struct vtrd_flow_id id;
    if (strchr(addr, ':')) {
        struct in6_addr a;
        inet_pton(AF_INET6, addr, &a);
        vantreld_flow_id_inet6(&id, m, &a, proto, 0);
    } else {
        struct in_addr a;
        inet_pton(AF_INET, addr, &a);
        vantreld_flow_id_inet(&id, m, &a, proto, 0);
    }
    return id;
}

// Sends one datagram of each tunnel type over both IP versions and checks that each is found by
// its own flow, with nothing diverted.
TEST_F(UdpipSysTest, TunnelDatagramsLandOnTheirFlows)
{
    uint8_t bssid[6] = {2, 0, 0, 0, 0, 1}, client[6] = {2, 0, 0, 0, 0, 0xaa};
    struct vtrd_flow_id dot11;
    // An 802.11 flow is keyed by BSSID and client, the frame's addresses 1 and 2, whereas the
    // other cases are keyed by the tunnel's far end and the inner source MAC.
    vantreld_flow_id_make(&dot11, bssid, client);
    // The priority 5 comes from the TID in the frame's QoS control field; the other tunnels carry
    // none here and are expected at 0.
    struct {
        const char *what;
        struct vtrd_flow_id id;
        unsigned hdrlen, priority, outer_version;
    } cases[] = {
        {"dot11", dot11, 20, 5, 4},
        {"vxlan", id_inet("00:11:22:33:44:55", "192.0.2.7", 2), 20, 0, 4},
        {"geneve", id_inet("00:11:22:33:44:66", "192.0.2.7", 3), 20, 0, 4},
        {"gre", id_inet("00:11:22:33:44:77", "192.0.2.7", 4), 20, 0, 4},
        {"vxlan6", id_inet("00:11:22:33:44:88", "2001:db8::7", 2), 40, 0, 6},
        {"gre6", id_inet("00:11:22:33:44:99", "2001:db8::7", 4), 40, 0, 6},
    };
    EXPECT_EQ(id_text(cases[1].id), "0202c0000207-001122334455");
    std::vector<std::string> what;
    for (auto &c : cases) {
        // The flows have to exist before the loop reads the traffic; a datagram without a flow
        // would be diverted and end run_until early.
        add_flow(c.id);
        what.push_back(c.what);
    }
    peer_send(what);
    run_until(std::size(cases));
    ASSERT_EQ(inputs.size(), std::size(cases)) << diverts().size() << " diverted";
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The datagrams come through several sockets, whose order of service is not fixed by the
        // order of sending, so each is looked up by ID instead of position.
        auto in = std::find_if(inputs.begin(), inputs.end(), [&](const Input &i) {
            return memcmp(&i.id, &c.id, sizeof(c.id)) == 0;
        });
        ASSERT_NE(in, inputs.end());
        EXPECT_EQ(in->hdrlen, c.hdrlen);
        EXPECT_EQ(in->priority, c.priority);
        EXPECT_EQ(in->packet[0] >> 4, c.outer_version); // the packet starts at its IP header
    }
    EXPECT_TRUE(diverts().empty());
    EXPECT_EQ(node->mib.vtrNodePort[0].vtrInputPackets, std::size(cases));
    // The temporary from make_unique gives the lookup an address to point at; it lives until the
    // end of this full expression, so the pointer must not be kept beyond the call.
    struct vtrd_sock *s = vtrd_table_find_socket(ctl.table, &*std::make_unique<struct vtrd_sockaddr>(
                                                                 inet4("192.0.2.1", 5247)));
    ASSERT_NE(s, nullptr);
    // Of the six datagrams only the 802.11 one went to port 5247, so this counter shows that
    // packets are counted on the socket they came in on.
    EXPECT_EQ(s->mib.vtrSockRxPackets, 1u);
}

TEST_F(UdpipSysTest, UnmatchedAndOversizedDatagrams)
{
    // Without flows the datagrams are diverted; the oversized one is dropped
    // and counted, never passed on cut.
    peer_send({"huge", "dtls", "gre1"});
    std::vector<bytes> got;
    // The UDP and GRE diverts arrive on different descriptors and may need separate wake-ups. A
    // divert ends run_until, so the loop collects until both are there, with a bound of 20 rounds.
    for (int i = 0; i < 20 && got.size() < 2; i++) {
        run_until(1);
        for (auto &m : diverts())
            got.push_back(m);
    }
    ASSERT_EQ(got.size(), 2u);
    // The peer's 65507 bytes are the largest UDP payload over IPv4: with 8 and 20 bytes of headers
    // that makes 65535.
    EXPECT_EQ(udpip()->fdio.truncated, 1u);
    EXPECT_TRUE(inputs.empty());
    // Six bytes stand between the message header and the packet; the checks below read the
    // encapsulation at byte 4 and the priority at byte 5.
    const size_t hdr = VANTRELD_MSG_HDRLEN + 6;
    bytes dtls = {0x16, 0xfe, 0xfd, 'h', 'a', 'n', 'd', 's', 'h', 'a', 'k', 'e'};
    bool saw_dtls = false, saw_gre = false;
    for (auto &m : got) {
        ASSERT_GT(m.size(), hdr + 20);
        EXPECT_EQ(m[VANTRELD_MSG_HDRLEN + 4], VTRD_ENCAP_IP);
        const uint8_t *ip = m.data() + hdr;
        EXPECT_EQ(ip[12], 192); // from the peer
        EXPECT_EQ(ip[15], 7);
        // The IP protocol field tells the two apart, 17 for UDP and 47 for GRE, since their order
        // is not fixed.
        if (ip[9] == 17) {
            saw_dtls = true;
            // An IP header of 20 and a UDP header of 8 bytes precede the 12 payload bytes.
            ASSERT_EQ(m.size(), hdr + 28 + dtls.size());
            EXPECT_EQ(bytes(m.begin() + long(hdr + 28), m.end()), dtls); // byte-exact payload
            EXPECT_EQ(unsigned(ip[22]) << 8 | ip[23], 5247u);          // to our socket
            EXPECT_EQ(m[VANTRELD_MSG_HDRLEN + 5], 0);                   // priority 0
        } else {
            saw_gre = true;
            EXPECT_EQ(ip[9], 47);
            const uint8_t *gre = ip + 20;
            EXPECT_EQ(gre[1] & 7, 1); // version 1 is passed on, not parsed
            // 20 bytes of IP header, 4 of GRE header without optional fields, and the 32 bytes of
            // the peer's payload.
            EXPECT_EQ(m.size(), hdr + 20 + 4 + 32u);
        }
    }
    EXPECT_TRUE(saw_dtls);
    EXPECT_TRUE(saw_gre);
}

// A wake-up reads its datagrams with one system call and sends what it
// forwards with one more; order, counts and drops stay those of one datagram
// at a time: a datagram too long for the batch is dropped and counted alone,
// and a send that fails counts on its own flow while the rest of its batch
// leaves.
TEST_F(UdpipSysTest, BurstsAreForwardedInOrder)
{
    const uint8_t bssid[6] = {2, 0, 0, 0, 0, 1};
    const uint8_t client_a[6] = {2, 0, 0, 0, 0, 0xaa}, client_b[6] = {2, 0, 0, 0, 0, 0xbb};
    struct vtrd_flow_id ida, idb;
    vantreld_flow_id_make(&ida, bssid, client_a);
    vantreld_flow_id_make(&idb, bssid, client_b);
    node->ops.input = relay_input;
    struct vtrd_flow *fa = add_flow(ida), *fb = add_flow(idb);
    // relay_input decides by this address whether the send is to fail, so it has to be set on both
    // flows.
    memcpy(fa->mib.vtrClientMAC, client_a, 6);
    memcpy(fb->mib.vtrClientMAC, client_b, 6);
    int sink = peer_socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(9999);
    ASSERT_EQ(bind(sink, reinterpret_cast<struct sockaddr *>(&at), sizeof(at)), 0);
    // The relayed datagrams pile up in the sink until run_until has returned, so its buffer must
    // hold a whole burst.
    int big = 1 << 20;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    struct vtrd_sock *sock = vtrd_table_find_socket(
        ctl.table, &*std::make_unique<struct vtrd_sockaddr>(inet4("192.0.2.1", 5247)));
    ASSERT_NE(sock, nullptr);

    constexpr unsigned N = 64;
    struct {
        const char *name;
        // Positions within the burst; N lies outside 0 to 63 and so matches no datagram.
        unsigned huge_at, lost_at; // N: none
    } cases[] = {
        {"a datagram too long for the batch in the middle", 31, N},
        {"a send of the batch fails", N, 37},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string clients;
        // Two characters per datagram, the form the peer script slices: the first case has "00" at
        // position 31, the second "bb" at position 37, and "aa" elsewhere.
        for (unsigned i = 0; i < N; i++)
            clients += i == c.huge_at ? "00" : i == c.lost_at ? "bb" : "aa";
        inputs.clear();
        // The counters run on from case to case, so they are noted before the burst and only the
        // differences are checked.
        uint32_t truncated = udpip()->fdio.truncated, rx = sock->mib.vtrSockRxPackets;
        uint32_t errors = dev->tx_errors, errors_a = fa->tx_errors, errors_b = fb->tx_errors;
        peer_send({"burst:" + std::to_string(N) + ":" + clients});
        // The comparison counts as 0 or 1: 64 - 1 = 63 datagrams in the first case, 64 in the
        // second, where the failing one is still received.
        unsigned taken = N - (c.huge_at < N);
        run_until(taken);
        ASSERT_EQ(inputs.size(), taken) << diverts().size() << " diverted";
        std::vector<unsigned> want_in, want_out;
        // The first case expects all but 31 both in and out; the second expects 0 to 63 in, and
        // the same without 37 out.
        for (unsigned i = 0; i < N; i++) {
            if (i == c.huge_at)
                continue;
            want_in.push_back(i);
            if (i != c.lost_at)
                want_out.push_back(i);
        }
        std::vector<unsigned> got_in;
        for (auto &in : inputs) {
            // 28 bytes of IP and UDP headers, then 24 bytes of 802.11 header and the 4-byte
            // sequence number, which therefore starts at 28 + 24 = 52.
            ASSERT_EQ(in.packet.size(), 28u + 28u);
            got_in.push_back(unsigned(in.packet[52]) << 24 | in.packet[53] << 16 |
                             in.packet[54] << 8 | in.packet[55]);
        }
        EXPECT_EQ(got_in, want_in);
        EXPECT_EQ(sock->mib.vtrSockRxPackets - rx, taken);
        EXPECT_EQ(udpip()->fdio.truncated - truncated, c.huge_at < N ? 1u : 0u);
        EXPECT_EQ(fb->tx_errors - errors_b, c.lost_at < N ? 1u : 0u);
        EXPECT_EQ(fa->tx_errors - errors_a, 0u);
        EXPECT_EQ(dev->tx_errors - errors, c.lost_at < N ? 1u : 0u);
        // What was sent reaches the peer in the order it came in.
        std::vector<unsigned> got_out;
        uint8_t buf[128];
        // The sink does not block, so an empty read waits in poll. Only waits that time out count
        // as tries: 50 of 100 ms allow 5 s of silence before the comparison fails.
        for (int tries = 0; got_out.size() < want_out.size() && tries < 50;) {
            ssize_t n = recv(sink, buf, sizeof(buf), 0);
            if (n < 0) {
                struct pollfd pfd = {sink, POLLIN, 0};
                if (poll(&pfd, 1, 100) == 0)
                    tries++;
                continue;
            }
            ASSERT_EQ(n, 28);
            // The socket delivers the UDP payload alone, so the sequence number is at 24 here
            // instead of 52.
            got_out.push_back(unsigned(buf[24]) << 24 | buf[25] << 16 | buf[26] << 8 | buf[27]);
        }
        EXPECT_EQ(got_out, want_out);
    }
    close(sink);
}

// Hands the device packets larger than the link's MTU and reads them back through ordinary UDP
// sockets, so the peer kernel's own reassembly judges the fragments.
TEST_F(UdpipSysTest, FragmentsLeaveForThePeerKernel)
{
    int rx4 = peer_socket(AF_INET, SOCK_DGRAM, 0);
    int rx6 = peer_socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(9999);
    ASSERT_EQ(bind(rx4, reinterpret_cast<struct sockaddr *>(&a4), sizeof(a4)), 0);
    struct sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(9999);
    int one = 1;
    // Otherwise the IPv6 socket would also claim IPv4 on port 9999, and its bind would collide
    // with that of rx4.
    setsockopt(rx6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    ASSERT_EQ(bind(rx6, reinterpret_cast<struct sockaddr *>(&a6), sizeof(a6)), 0);

    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        // Sized so that the packet with its headers is 3000 bytes in both families: 2972 bytes of
        // data for IPv4, 2952 for IPv6.
        bytes data(3000 - (v6 ? 48 : 28));
        for (size_t i = 0; i < data.size(); i++)
            data[i] = uint8_t(i * 13 + 1);
        // A tunnel node's packet: IP and UDP headers in front.
        bytes pkt(v6 ? 48 : 28, 0);
        size_t iphl = v6 ? 40 : 20;
        uint8_t *udp = pkt.data() + iphl;
        udp[0] = 0x12;
        udp[2] = 9999 >> 8;
        udp[3] = 9999 & 255;
        udp[4] = uint8_t((8 + data.size()) >> 8);
        udp[5] = uint8_t(8 + data.size());
        if (v6) {
            pkt[0] = 0x60;
            pkt[4] = uint8_t((8 + data.size()) >> 8);
            pkt[5] = uint8_t(8 + data.size());
            pkt[6] = 17;
            pkt[7] = 64;
            inet_pton(AF_INET6, "2001:db8::1", &pkt[8]);
            inet_pton(AF_INET6, "2001:db8::7", &pkt[24]);
        } else {
            // Total length, identification and header checksum stay zero here; the packet still
            // has to reach the peer as a valid datagram.
            pkt[0] = 0x45;
            pkt[8] = 64;
            pkt[9] = 17;
            inet_pton(AF_INET, "192.0.2.1", &pkt[12]);
            inet_pton(AF_INET, "192.0.2.7", &pkt[16]);
        }
        pkt.insert(pkt.end(), data.begin(), data.end());
        if (v6) { // IPv6 receivers insist on a UDP checksum
            // The checksum field at 40 + 6 = 46 must still be zero while it is summed. The pseudo
            // header's sum is carried into the sum over UDP header and data, and the complement is
            // stored.
            uint16_t sum = csum_pseudo_inet6(reinterpret_cast<const struct ip6_hdr *>(pkt.data()), 17,
                                             uint32_t(pkt.size() - 40));
            sum = uint16_t(~csum_fn(sum, pkt.data() + 40, pkt.size() - 40));
            memcpy(&pkt[46], &sum, 2);
        }
        struct packet *p = packet_from_buffer(ctl.pool, pkt.data(), pkt.size());
        uint8_t mac[8] = {};
        EXPECT_EQ(vtrd_udpip_transmit(dev, p, nullptr, mac), 0) << strerror(errno);
        // Transmit leaves the caller's reference alone, so it is released here whether or not the
        // send worked.
        packet_release(p);
        bytes got(4000);
        // Bounded for a loaded machine: the peer's neighbour resolution
        // comes first.
        struct timeval tv = {15, 0};
        int fd = v6 ? rx6 : rx4;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ssize_t n = recv(fd, got.data(), got.size(), 0);
        ASSERT_EQ(n, ssize_t(data.size()));
        got.resize(size_t(n));
        EXPECT_EQ(got, data);
    }
    struct inet_stats s4, s6;
    ASSERT_EQ(vtrd_udpip_get_inet_stats(dev, &s4, &s6), 0);
    // With an MTU of 1500 an IPv4 fragment carries 1480 bytes, so 2980 split into 1480, 1480 and
    // 20. IPv6 loses 40 and 8 bytes to headers and rounds down to 1448, so 2960 split into 1448,
    // 1448 and 64.
    EXPECT_EQ(s4.out_frag_creates, 3u);
    EXPECT_EQ(s6.out_frag_creates, 3u);
    close(rx4);
    close(rx6);

    // A packet that is no IP at all.
    bytes junk(40, 0x55);
    struct packet *p = packet_from_buffer(ctl.pool, junk.data(), junk.size());
    EXPECT_EQ(vtrd_udpip_transmit(dev, p, nullptr, nullptr), -1);
    packet_release(p);
}

TEST_F(UdpipSysTest, OnlyGenuineIcmpReportsShrinkAPath)
{
    // Nodes with peers 192.0.2.7, 192.0.2.8 and 2001:db8::7.
    auto peer_node = [&](const struct vtrd_sockaddr &peer) {
        auto t = static_cast<struct test_node *>(calloc(1, sizeof(struct test_node)));
        vtrd_node_init(&t->node, &ctl);
        t->node.mib.vtrNodeType = VTRD_NODE_PMTU;
        t->node.mib.vtrNodePeer = peer;
        t->node.ops = test_node_ops;
        t->node.ops.ctl_ops = &pmtu_ops;
        t->node._refcount = 1;
        vtrd_table_insert_node(ctl.table, &t->node);
        return t->node.mib.vtrNodeId;
    };
    uint32_t n7 = peer_node(inet4("192.0.2.7", 1));
    // Its ID is not needed: no report concerns this peer, and a deficit delivered to it would
    // upset the checks below.
    peer_node(inet4("192.0.2.8", 1));
    uint32_t n7v6 = peer_node(inet6("2001:db8::7", 1));
    // MTU 0, a quote of no tunnel of ours, a wrong checksum and an IPv6 MTU 0
    // change nothing; the genuine reports come last and are awaited.
    peer_send({"icmp:0:5247", "icmp:1400:1234", "icmp:1300:5247:bad", "ptb:0", "icmp:1400:5247",
               "icmp:100:5247", "ptb:1300"});
    // The reports to be ignored were sent first, so one that was accepted by mistake would take a
    // place among these three.
    run_until(3);
    ASSERT_EQ(deficits.size(), 3u);
    // The two listeners are served in descriptor order: sort by node.
    std::stable_sort(deficits.begin(), deficits.end(),
                     [](const Deficit &a, const Deficit &b) { return a.node < b.node; });
    EXPECT_EQ(deficits[0].node, n7);
    EXPECT_EQ(deficits[0].deficit, 100u);
    EXPECT_EQ(deficits[0].lifetime, 600u);
    EXPECT_EQ(deficits[1].node, n7);
    // The peer reported 100, which is raised to 576, so the deficit is 924 instead of 1400.
    EXPECT_EQ(deficits[1].deficit, 1500u - 576u); // never below the minimum
    EXPECT_EQ(deficits[2].node, n7v6);
    EXPECT_EQ(deficits[2].deficit, 200u);
}

// Injected packets start at the IP header: fragments wait for their
// datagram (and are let go by the clock), group frames reach a group flow.
TEST_F(UdpipSysTest, InjectedFragmentsAndGroupFrames)
{
    // Puts an IPv4 header from the peer to the device in front of l4. frag is the raw flags and
    // offset field: 0x2000 means more fragments follow, and the offset counts units of 8 bytes.
    // The identification is the same each time, so fragments with the same protocol belong to one
    // datagram.
    auto ip4 = [](const bytes &l4, unsigned proto, unsigned frag, unsigned total_payload) {
        bytes h(20, 0);
        h[0] = 0x45;
        unsigned len = unsigned(20 + l4.size());
        h[2] = uint8_t(len >> 8);
        h[3] = uint8_t(len);
        h[4] = 0x12;
        h[6] = uint8_t(frag >> 8);
        h[7] = uint8_t(frag);
        h[8] = 64;
        h[9] = uint8_t(proto);
        inet_pton(AF_INET, "192.0.2.7", &h[12]);
        inet_pton(AF_INET, "192.0.2.1", &h[16]);
        // Summed while the checksum field is still zero, then stored as the complement.
        uint16_t sum = uint16_t(~csum_fn(0, h.data(), 20));
        memcpy(&h[10], &sum, 2);
        (void)total_payload;
        h.insert(h.end(), l4.begin(), l4.end());
        return h;
    };
    // Calls the device's receive operation directly, without socket or loop. The test gives up its
    // reference even when a fragment is being held for reassembly.
    auto inject = [&](const bytes &b) {
        struct packet *p = packet_from_buffer(ctl.pool, b.data(), b.size());
        int rc = dev->ops.receive(dev, p, nullptr);
        packet_release(p);
        return rc;
    };
    // GRE carrying an Ethernet frame, in two fragments.
    bytes gre = {0, 0, 0x65, 0x58};
    bytes frame = {2, 0, 0, 0, 0, 0x99, 0, 0x11, 0x22, 0x33, 0x44, 0x77, 0x08, 0x00};
    frame.resize(400, 0xab);
    gre.insert(gre.end(), frame.begin(), frame.end());
    add_flow(id_inet("00:11:22:33:44:77", "192.0.2.7", VTRD_PROTO_GRE));
    // The first 200 bytes of 404, a multiple of 8 as fragment offsets require. The rest follows at
    // offset 200 / 8 = 25, and the rejoined packet is 20 + 404 = 424 bytes long.
    EXPECT_EQ(inject(ip4(bytes(gre.begin(), gre.begin() + 200), 47, 0x2000, 0)), 0);
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(inject(ip4(bytes(gre.begin() + 200, gre.end()), 47, 200 / 8, 0)), 0);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].packet.size(), 20 + gre.size());

    // A lone fragment goes when the reassembly time-out passes, without
    // waiting for another fragment to arrive.
    EXPECT_EQ(inject(ip4(bytes(gre.begin(), gre.begin() + 200), 47, 0x2000, 0)), 0);
    EXPECT_EQ(udpip()->inet->held, 1u);
    EXPECT_TRUE(timer_ispending(&udpip()->reasm_timer));
    // record_input ran from inject above, outside the loop, and may have left a stop request
    // behind that would keep the timer from being served.
    ctl.sched->_stop = 0;
    schedule_run(ctl.sched, 1500);
    EXPECT_EQ(udpip()->inet->held, 0u);
    EXPECT_EQ(udpip()->inet->stats4.in_reasm_fails, 1u);

    // A broadcast 802.11 frame: the BSSID's group flow on a node bound to
    // this device takes it; another BSSID has none and is diverted.
    // Group clients are kept under the group key 01:00:00:00:00:00.
    uint8_t bssid[6] = {2, 0, 0, 0, 0, 0x42}, group[6] = {1, 0, 0, 0, 0, 0};
    struct vtrd_flow_id gid;
    vantreld_flow_id_make(&gid, bssid, group);
    struct vtrd_flow *gf = node->ops.new_flow(node, bssid, group, &gid);
    gf->_refcount = 1;
    // Destination port 0x147f is 5247, the 802.11 socket's; the length at bytes 4 and 5 is filled
    // in once the frame is appended.
    bytes udp = {0x30, 0x39, 0x14, 0x7f, 0, 0, 0, 0}; // to port 5247
    // A data frame with FromDS set: address 1 is broadcast and address 2, at bytes 10 to 15, is
    // the BSSID.
    bytes dot11 = {0x08, 0x02, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 0x42};
    dot11.resize(40, 0);
    udp.insert(udp.end(), dot11.begin(), dot11.end());
    udp[5] = uint8_t(udp.size());
    inputs.clear();
    EXPECT_EQ(inject(ip4(udp, 17, 0, 0)), 0);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(memcmp(&inputs[0].id, &gid, sizeof(gid)), 0);
    // Byte 15 of the frame, behind the 8-byte UDP header, is the BSSID's last byte; 0x43 matches
    // no group flow.
    udp[8 + 15] = 0x43;
    EXPECT_EQ(inject(ip4(udp, 17, 0, 0)), -1);
    // Exactly one message also shows that the fragments and the group frame before it were not
    // diverted.
    EXPECT_EQ(diverts().size(), 1u);
    // Not IP at all.
    EXPECT_EQ(inject(bytes(30, 0x55)), -1);
}

TEST_F(UdpipSysTest, SocketsAndInetCommands)
{
    struct vtrd_udpip *u = udpip();
    EXPECT_EQ(u->nsock4, 4u);
    EXPECT_EQ(u->nsock6, 2u);
    EXPECT_GE(u->rawfd, 0);
    EXPECT_GE(u->icmp6fd, 0);
    struct vantreld_msg m = {};
    vantreld_msg_init(&m, VANTRELD_MSG_ADD_SOCKET);
    m.u.socket.vtrSockAddress = inet4("192.0.2.1", 0);
    m.u.socket.vtrSockDevice = dev->mib.vtrDevId;
    for (uint8_t proto : {0, 5}) {
        m.u.socket.vtrSockProto = proto;
        // Cleared so that the EOPNOTSUPP checked below cannot be left over from the previous
        // round.
        errno = 0;
        EXPECT_EQ(vtrd_ctl_cmd_add_socket(&ctl, &m, sizeof(m)), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    // Port 0 is recorded as the kernel's choice.
    m.u.socket.vtrSockProto = VTRD_PROTO_GENEVE;
    m.u.socket.vtrSockAddress = inet4("192.0.2.1", 0);
    ASSERT_GT(vtrd_ctl_cmd_add_socket(&ctl, &m, sizeof(m)), 0);
    struct sockaddr_in sin;
    // The handler writes the bound address back into the request, so the chosen port is read from
    // the same message.
    memcpy(&sin, m.u.socket.vtrSockAddress.bytes, sizeof(sin));
    EXPECT_NE(sin.sin_port, 0);

    // Socket selection by scope: a documentation address counts as public.
    struct vtrd_sockaddr peer = inet4("203.0.113.9", 1);
    struct vtrd_sock *s = vtrd_udpip_select_socket(dev, nullptr, &peer, VTRD_PROTO_VXLAN);
    ASSERT_NE(s, nullptr);
    struct vtrd_sockaddr priv = inet4("10.1.1.1", 1);
    EXPECT_EQ(vtrd_udpip_select_socket(dev, nullptr, &priv, VTRD_PROTO_VXLAN), nullptr);

    // Get-Inet and Tune-Inet.
    vantreld_msg_init(&m, VANTRELD_MSG_TUNE_INET);
    m.u.tune_inet.device_id = dev->mib.vtrDevId;
    struct inet_config cfg = {32, 0, 300, 2};
    memcpy(m.u.tune_inet.config, &cfg, sizeof(cfg));
    EXPECT_EQ(vtrd_ctl_cmd_tune_inet(&ctl, &m, sizeof(m)), 0);
    vantreld_msg_init(&m, VANTRELD_MSG_GET_INET);
    m.u.id = dev->mib.vtrDevId;
    // The reply overwrites the request in m: its type changes, and the return value is the reply's
    // length. Comparing the configuration in it with cfg shows that the tuning took effect.
    EXPECT_EQ(vtrd_ctl_cmd_get_inet(&ctl, &m, sizeof(m)), 8 + 232);
    EXPECT_EQ(m.type, VANTRELD_MSG_INET);
    EXPECT_EQ(memcmp(m.u.inet.config, &cfg, sizeof(cfg)), 0);
    struct inet_stats v6;
    memcpy(&v6, m.u.inet.ipv6, sizeof(v6));
    EXPECT_EQ(v6.version, 2);
    EXPECT_EQ(v6.ifindex, dev->mib.vtrDevId);
}

} // namespace
