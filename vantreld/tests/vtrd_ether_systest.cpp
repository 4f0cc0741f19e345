// The Ethernet device on veth pairs between two network namespaces: scapy
// builds the frames and checks the answers, a packet socket in the peer
// namespace puts them on the wire and reads what the device sends, and the
// peer kernel resolves addresses against the device's proxy answers.
#include "vantreld/vtrd_ether.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/netdev.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "libvantreld/vantreld_msg.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_tag.h"
#include "vantreld/vtrd_udpip.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;
using bytes = std::vector<uint8_t>;

namespace
{

// What the nodes received.
struct Seen {
    // Kept as an address to compare with. A dropped flow's address can be given to a later flow,
    // so the records of one case have to be cleared before the frames of the next are sent.
    struct vtrd_flow *flow;
    unsigned port;
    bytes frame;
    unsigned vid, prio, dscp;
};
// A node's input callback gets the flow, the port and the packet but no pointer to the test, so
// the records go into this global. It outlives a test, which is why SetUp empties it.
std::vector<Seen> seen;

// Copies the bytes out, so a record stays as the node saw it even when the same packet is
// forwarded and rewritten afterwards.
bytes packet_bytes(const struct packet *p)
{
    bytes b(p->length);
    packet_read(p, 0, p->length, b.data());
    return b;
}

// VLAN id, priority and DSCP are taken from the packet's metadata at this moment, not parsed from
// the frame: the frame arrives here without its tag.
int record_input(struct vtrd_flow *f, unsigned port, struct packet *p)
{
    seen.push_back({f, port, packet_bytes(p), packet_vlan_id(p), packet_priority(p), p->dscp});
    return 0;
}

// A two-port node that passes what it records on to its other port.
int forward_input(struct vtrd_flow *f, unsigned port, struct packet *p)
{
    // Recorded before the packet is sent on, because the output path may alter it. The other port
    // is port ^ 1: 0 gives 1 and 1 gives 0, so the node needs both ports attached.
    record_input(f, port, p);
    return vtrd_flow_output(f, port ^ 1, p);
}

// The result of mac_parse is not looked at, so the text has to be a well-formed address. The six
// bytes are in wire order and can be compared with or inserted into frames directly.
bytes mac(const char *text)
{
    bytes m(6);
    mac_parse(m.data(), text);
    return m;
}

using testsupport::hex;
using testsupport::mac_text;
using testsupport::unhex;

// Builds frames from scapy expressions, one hex line each.
const char *build_py = R"(
import sys
from scapy.all import *
for expr in sys.argv[1:]:
    print(raw(eval(expr)).hex())
)";

// Dissects neighbour advertisements: flags, target, option and whether the
// checksum scapy computes is the one in the frame.
const char *dissect_na_py = R"(
import sys
from scapy.all import *
for h in sys.argv[1:]:
    p = Ether(bytes.fromhex(h))
    na = p[ICMPv6ND_NA]
    sent = na.cksum
    del na.cksum
    good = Ether(raw(p))[ICMPv6ND_NA].cksum == sent
    opt = p[ICMPv6NDOptDstLLAddr].lladdr if ICMPv6NDOptDstLLAddr in p else '-'
    print(p[Ether].dst, p[Ether].src, p[IPv6].src, p[IPv6].dst, p[IPv6].nh, p[IPv6].hlim,
          na.R, na.S, na.O, na.tgt, opt, good, len(p))
)";

// Each argument becomes its own argv entry, so the quotes inside a scapy expression need no
// escaping. With -c, Python puts "-c" into sys.argv[0], hence the scripts read from index 1. A
// failed run marks the test as failed but still returns the lines it printed.
std::vector<std::string> python(const char *script, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// All expressions go to a single interpreter run, and output line i belongs to expression i. The
// size check here does not stop the calling test, so callers assert the count again before they
// index the result.
std::vector<bytes> scapy(const std::vector<std::string> &exprs)
{
    std::vector<bytes> out;
    for (auto &line : python(build_py, exprs))
        out.push_back(unhex(line));
    EXPECT_EQ(out.size(), exprs.size());
    return out;
}

// A frame read on the peer side, with the VLAN tag its kernel took off.
struct WireFrame {
    bytes frame;
    int tci = -1; // -1: untagged
};

// One veth pair: the device's end here, the peer's end in the peer namespace
// with a packet socket that sends frames and collects what arrives.
struct Link {
    std::string dut, peer;
    unsigned ifindex = 0;
    int sock = -1;
    bytes peer_mac;
    std::vector<WireFrame> wire;
    struct vtrd_dev *dev = nullptr;
};

// Reader callback for the packet socket of a Link. It reads until recvmsg fails, which with
// MSG_DONTWAIT is also how an empty queue ends the loop, and appends the frames to the link's wire
// list in the order of arrival. The buffer of 2048 bytes has room for the 1514 bytes of a full
// frame at the default MTU.
void drain_peer(void *arg, int fd)
{
    auto l = static_cast<Link *>(arg);
    for (;;) {
        uint8_t buf[2048];
        // The CMSG macros access this buffer as struct cmsghdr, so a plain byte array has to be
        // given that type's alignment.
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
        struct sockaddr_ll from = {};
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0)
            return;
        // A packet socket bound to ETH_P_ALL also gets copies of what its own host sends on the
        // interface, such as the peer kernel's ARP requests. Those did not come from the device
        // and would spoil the counts.
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        WireFrame w;
        w.frame.assign(buf, buf + n);
        // The kernel removes a VLAN tag from the frame bytes and reports it as auxiliary data. The
        // valid bit is needed to tell a tag whose TCI is 0 from no tag at all, which stays -1. The
        // data is copied out with memcpy because CMSG_DATA promises no alignment for the
        // structure.
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA)
                continue;
            struct tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            if (aux.tp_status & TP_STATUS_VLAN_VALID)
                w.tci = aux.tp_vlan_tci;
        }
        l->wire.push_back(std::move(w));
    }
}

// Settings that add_flow writes into a new flow. Tests name the fields they need and leave the
// rest at these defaults; designated initializers have to follow the order of declaration, so
// reordering fields breaks the callers. A client of 01:00:00:00:00:00, with the group bit set,
// makes a group-client flow.
struct FlowSpec {
    const char *client;
    unsigned vlan = 0;
    // The isolation matrix uses 0 for device scope, 1 together with bcast_id, and 2 or 3 for an
    // isolated client. With 1, two clients reach each other when their ids are equal: 7 and 7 do,
    // 7 and 8 do not.
    unsigned isolation = 0;
    uint32_t bcast_id = 0;
    unsigned mcast = 1, bcast = 1;
    // Handling of address resolution, by the names of the rows in the ARP test: 0 passes requests
    // on, 1 is local, 2 is directed to the client and 3 is the proxy that answers for it.
    unsigned nd = 0;
    bool dhcp = false;
    const char *ip4 = nullptr;
    const char *ip6 = nullptr;
};

// Fixture with one data plane in this process and a second namespace as the far side. A test calls
// make_link, add_device, add_node and add_flow in that order, as each needs what the one before
// created. Frames then enter through peer_send or directly as packets; sync_in and sync_out wait
// until they are through. Results collect in three places: seen for the nodes, a link's wire for
// the peer side, and diverts for frames handed to subscribers.
class EtherSysTest : public ::testing::Test
{
  protected:
    std::optional<testsupport::NetNs> ns;
    // Stays empty until SetUp has a namespace to derive the name from; TearDown goes by that to
    // know whether there is anything to delete.
    std::string peer;
    // Held by pointer, because the scheduler's reader keeps the address of a Link and the tests
    // keep references to it. Both would dangle if the vector held the links themselves and grew.
    std::vector<std::unique_ptr<Link>> links;
    struct vtrd_ctl ctl = {};
    // A deque also leaves its elements in place when it grows at the end, so the links already
    // inserted in device lists stay valid.
    std::deque<test_subscriber> subscribers; // one per device: a list link has one list
    // Whole messages as the subscribers got them: a header, then the frame. The markers of sync_in
    // end up here too, so a test that expects no divert still finds one entry after each sync.
    std::vector<bytes> diverts;
    cpu_set_t saved_cpus;
    unsigned markers = 0;

    void SetUp() override
    {
        REQUIRE_ROOT();
        csum_init();
        time_update();
        feature_set(FEATURE_RADIO);
        // One CPU for the test: frames of one veth then arrive in the order sent.
        sched_getaffinity(0, sizeof(saved_cpus), &saved_cpus);
        // The CPU the thread is running on is one that its affinity mask allows, so narrowing the
        // mask to it can succeed under any earlier restriction.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof(one), &one);
        ns.emplace();
        ASSERT_TRUE(ns->ok());
        peer = ns->name() + "p";
        ASSERT_TRUE(testsupport::netns_add(peer));
        seen.clear();

        packet_ctl_setup(&ctl);
    }

    // The control goes first: its scheduler holds readers that point at the links and at this
    // fixture, and its devices have subscriber links in their lists. Only then are the subscribers
    // destroyed, the sockets closed and the peer namespace deleted. The packet count it returns
    // has to be 0, so a test that forgets a packet_release fails here.
    void TearDown() override
    {
        EXPECT_EQ(packet_ctl_teardown(&ctl), 0u) << "packets leaked";
        subscribers.clear();
        for (auto &l : links)
            if (l->sock >= 0)
                close(l->sock);
        if (!peer.empty())
            testsupport::sh("ip netns del " + peer);
        // The mask belongs to the thread, which goes on to run further tests, so the change must
        // not outlast this one.
        sched_setaffinity(0, sizeof(saved_cpus), &saved_cpus);
    }

    // The prefix covers one command. In a line joined with && each part that belongs in the peer
    // namespace has to be wrapped separately, as make_link does.
    std::string in_peer(const std::string &cmd) { return "ip netns exec " + peer + " " + cmd; }

    // Runs `fn` with the calling thread in the peer namespace.
    template <typename F> auto at_peer(F fn) { return testsupport::in_netns(peer, fn); }
    // A veth pair; IPv6 stays off on both ends unless asked for, so that
    // the kernels add no frames of their own.
    Link &make_link(bool ipv6 = false)
    {
        auto l = std::make_unique<Link>();
        l->dut = ns->unique("ed");
        l->peer = ns->unique("ep");
        // The sysctl is a disable switch, so 0 turns IPv6 on. Only the peer's end follows the
        // argument; the device's end has IPv6 off in either case.
        std::string v6 = ipv6 ? "0" : "1";
        // IPv6 is settled before the peer's end comes up, so its kernel sends no IPv6 frames when
        // that was not asked for. The device's end stays down, because bringing it up is the job
        // of device creation, which one of the tests examines.
        EXPECT_EQ(ns->sh("ip link add " + l->dut + " type veth peer name " + l->peer + " netns " +
                         peer + " && sysctl -qw net.ipv6.conf." + l->dut + ".disable_ipv6=1 && " +
                         in_peer("sysctl -qw net.ipv6.conf." + l->peer + ".disable_ipv6=" + v6) +
                         " && " + in_peer("ip link set " + l->peer + " up"))
                      .status,
                  0);
        l->ifindex = if_nametoindex(l->dut.c_str());
        // Taken before the unique_ptr is moved into the list; the object stays where it is, so
        // this address serves the lambda, the reader and the returned reference.
        Link *raw = l.get();
        // A socket stays in the namespace it was created in. Once opened there, it can be read and
        // written from this side without switching again. The interface index and hardware address
        // are looked up inside the lambda for the same reason: the peer's name means nothing in
        // this namespace.
        l->sock = at_peer([&] {
            int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            int one = 1;
            // Without this option the kernel still takes VLAN tags off but does not say so, and
            // drain_peer would report tagged frames as untagged.
            setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one));
            struct sockaddr_ll sll = {};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(ETH_P_ALL);
            sll.sll_ifindex = int(if_nametoindex(raw->peer.c_str()));
            // Binding limits the socket to the one interface and also gives send its destination,
            // which is why peer_send passes no address.
            bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll));
            struct sockaddr hw = {};
            netdev_get_hwaddr(unsigned(sll.sll_ifindex), &hw);
            raw->peer_mac.assign(hw.sa_data, hw.sa_data + 6);
            return fd;
        });
        EXPECT_GE(l->sock, 0);
        schedule_add_reader(ctl.sched, l->sock, drain_peer, raw);
        links.push_back(std::move(l));
        return *raw;
    }

    // Add-Device through its command handler, as the control socket does.
    struct vtrd_dev *add_device(Link &l)
    {
        // The handler returns a positive length on success. The device is then looked up by
        // interface index, which is also its id. A failure leaves l.dev null, and null is returned
        // for the test to assert on.
        struct vantreld_msg m = {};
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_DEVICE);
        m.u.device.vtrDevId = l.ifindex;
        m.u.device.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
        EXPECT_GT(vtrd_ctl_cmd_add_device(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        l.dev = vtrd_table_find_device(ctl.table, l.ifindex);
        if (l.dev) {
            test_subscriber &sub = subscribers.emplace_back();
            // The subscriber is put into the device's list directly, without a subscribe command,
            // and the reader watches the other end of its socket pair. From here on diverted
            // frames reach collect_diverts.
            list_append(&l.dev->divert_subscribers, sub.link());
            schedule_add_reader(ctl.sched, sub.peer, collect_diverts, this);
            // Frames sent before the link runs would be dropped by the peer.
            Link *raw = &l;
            // Both ends must be running: ANDing the two flag words with IFF_RUNNING is nonzero
            // only when the bit is set in both. The peer's flags have to be read inside its
            // namespace.
            EXPECT_TRUE(run_until([&] {
                int peer_flags =
                    at_peer([&] { return netdev_get_flags(if_nametoindex(raw->peer.c_str())); });
                return (netdev_get_flags(raw->ifindex) & peer_flags & IFF_RUNNING) != 0;
            })) << "link not running";
        }
        return l.dev;
    }

    // The input callback is replaced before the node is attached, so no frame can reach the
    // default one. Port 0 is the side the tests usually feed; port 1 is needed when forward is
    // true, as frames from port 0 leave there.
    struct vtrd_node *add_node(Link &port0, Link *port1 = nullptr, bool forward = false)
    {
        struct vtrd_node *n = make_node(&ctl);
        n->ops.input = forward ? forward_input : record_input;
        EXPECT_EQ(vtrd_node_attach(n, 0, port0.dev, 0), 0);
        if (port1) {
            EXPECT_EQ(vtrd_node_attach(n, 1, port1->dev, 0), 0);
        }
        return n;
    }

    // Starts from the flow's present mib, so fields that FlowSpec does not cover keep the values
    // make_flow gave them. The edited copy is handed over in a single vtrd_flow_tune call.
    struct vtrd_flow *add_flow(struct vtrd_node *node, const FlowSpec &s)
    {
        bytes client = mac(s.client);
        struct vtrd_flow *f = make_flow(node, client.data());
        struct vtrd_flow_mib mib = f->mib;
        mib.vtrFlowVlan = uint16_t(s.vlan);
        mib.vtrFlowParam = s.bcast_id;
        // The whole flag word is replaced, not merged, so VTRD_FLOW_CREATED has to be set again
        // along with the classes, isolation and address resolution bits.
        mib.vtrFlowFlags =
            uint16_t(VTRD_FLOW_CREATED | s.bcast << VTRD_FLOW_BCAST_SHIFT |
                     s.mcast << VTRD_FLOW_MCAST_SHIFT | s.isolation << VTRD_FLOW_ISOLATION_SHIFT |
                     (s.dhcp ? VTRD_FLOW_DHCP_UNICAST : 0) | s.nd << VTRD_FLOW_ND_SHIFT);
        if (s.ip4)
            inet_pton(AF_INET, s.ip4, &mib.vtrFlowInet);
        if (s.ip6) {
            // One address goes into the first slot, and the count makes it valid; without the
            // count the address would not be used.
            inet_pton(AF_INET6, s.ip6, mib.vtrFlowInet6[0]);
            mib.vtrFlowInet6Count = 1;
        }
        vtrd_flow_tune(f, &mib);
        return f;
    }

    // Static because the scheduler wants a plain function; the fixture comes in as the argument.
    // The descriptor tells which device's subscriber has something to read, and the messages of
    // all of them are added to the one list.
    static void collect_diverts(void *arg, int fd)
    {
        auto t = static_cast<EtherSysTest *>(arg);
        for (auto &sub : t->subscribers)
            if (sub.peer == fd)
                for (auto &m : sub.messages())
                    t->diverts.push_back(m);
    }

    // The readers are driven by this scheduler, so wire frames and diverts are collected while it
    // turns. A test has to come through here, directly or by way of a sync, before it looks at
    // either list.
    template <typename P> bool run_until(P done, int ms = 5000)
    {
        return vtrd_test::run_until(ctl.sched, done, ms);
    }

    // The frame must be complete with its Ethernet header, since the socket is raw. An assertion
    // that fails in here ends this helper and marks the test failed, but the caller carries on.
    void peer_send(Link &l, const bytes &frame)
    {
        ASSERT_EQ(send(l.sock, frame.data(), frame.size(), 0), ssize_t(frame.size()))
            << strerror(errno);
    }

    // Builds a 60-byte frame, the Ethernet minimum without checksum, that differs from the markers
    // before it. The first one goes to 02:ee:ee:ee:ee:01 and has 46 filler bytes of 0x01 after the
    // 14-byte header; the second uses 02 in both places. The number is a single byte, so markers
    // repeat after 256 in one test.
    bytes marker_frame(const bytes &src)
    {
        bytes m = mac("02:ee:ee:ee:ee:00");
        m[5] = uint8_t(++markers);
        m.insert(m.end(), src.begin(), src.end());
        m.insert(m.end(), {0x88, 0xb5});
        m.resize(60, uint8_t(markers));
        return m;
    }

    // Every frame the peer sent before returns has been through the device:
    // a marker to a MAC no flow has comes back as a divert.
    void sync_in(Link &l)
    {
        bytes m = marker_frame(l.peer_mac);
        // The search begins behind the diverts already there. The marker is compared with the end
        // of a message, because a header comes before the frame.
        size_t before = diverts.size();
        peer_send(l, m);
        ASSERT_TRUE(run_until([&] {
            for (size_t i = before; i < diverts.size(); i++)
                if (diverts[i].size() >= m.size() &&
                    bytes(diverts[i].end() - long(m.size()), diverts[i].end()) == m)
                    return true;
            return false;
        })) << "marker not diverted";
    }

    // Everything the device sent before returns is on the peer's side: a
    // marker sent straight to the wire arrives after it.  Returns the frames
    // before the marker.
    std::vector<WireFrame> sync_out(Link &l)
    {
        // The source address 02:02:02:02:02:02 belongs to no link or flow in these tests.
        // Transmitting without a flow puts the frame on the wire without offering it to other
        // clients.
        bytes m = marker_frame(bytes(6, 0x02));
        struct packet *p = packet_from_buffer(ctl.pool, m.data(), m.size());
        EXPECT_EQ(vtrd_ether_transmit(l.dev, p, nullptr, nullptr), 0);
        // Transmitting leaves the caller's reference in place, so it is given back here, as after
        // every direct use of a packet in these tests.
        packet_release(p);
        std::vector<WireFrame> before;
        EXPECT_TRUE(run_until([&] {
            for (size_t i = 0; i < l.wire.size(); i++)
                if (l.wire[i].frame == m) {
                    // The frames since the previous sync_out are returned and the list is emptied
                    // together with the marker. A second call therefore reports new frames only,
                    // and frames left unread by one case would show up in the next.
                    before.assign(l.wire.begin(), l.wire.begin() + long(i));
                    l.wire.clear();
                    return true;
                }
            return false;
        })) << "marker not on the wire";
        return before;
    }

    // Returns copies in the order of arrival, so the result stays valid when seen is cleared or
    // grows.
    std::vector<Seen> seen_by(const struct vtrd_flow *f)
    {
        std::vector<Seen> out;
        for (auto &s : seen)
            if (s.flow == f)
                out.push_back(s);
        return out;
    }

    // The cast relies on the generic device being the first member of struct vtrd_ether. It holds
    // for links set up by add_device, which asks for the Ethernet encapsulation.
    struct vtrd_sock *esock(Link &l)
    {
        return &reinterpret_cast<struct vtrd_ether *>(l.dev)->esock;
    }
};

// Runs the command handlers for adding and removing a device on an interface that was down and on
// one that was up, and compares its flags before, during and after. The handlers are called here
// without add_device, because the reply they write into the same message is part of what is
// examined.
TEST_F(EtherSysTest, CreationBringsTheInterfaceUpAndDestructionRestoresIt)
{
    for (bool was_up : {false, true}) {
        SCOPED_TRACE(was_up ? "up before" : "down before");
        Link &l = make_link();
        if (was_up) {
            ASSERT_EQ(ns->sh("ip link set " + l.dut + " up").status, 0);
        }
        struct vantreld_msg m = {};
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_DEVICE);
        m.u.device.vtrDevId = l.ifindex;
        m.u.device.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
        ASSERT_GT(vtrd_ctl_cmd_add_device(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        EXPECT_EQ(m.type, VANTRELD_MSG_NEW_DEVICE);
        EXPECT_EQ(vtrd_port_encap(m.u.device.vtrDevPort.vtrPortFlags), VTRD_ENCAP_ETHER);
        EXPECT_TRUE(m.u.device.vtrDevPort.vtrPortFlags & VTRD_PORT_DRIVER_OFFLOAD);
        EXPECT_EQ(m.u.device.vtrDevPort.vtrPortMTU, 1514); // the Ethernet header counts
        int flags = netdev_get_flags(l.ifindex);
        EXPECT_TRUE(flags & IFF_UP);
        EXPECT_TRUE(flags & IFF_PROMISC);

        // The packet socket is the device's own, in the table, never counted.
        struct vtrd_sock *s = vtrd_table_find_device_socket(ctl.table, l.ifindex);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->mib.vtrSockAddress.family, AF_PACKET);
        EXPECT_EQ(s->_refcount, -1);
        EXPECT_GE(s->_sockfd, 0);

        // The IP layer's commands answer for the device without an IP layer.
        struct vantreld_msg inet = {}, tune = {};
        vantreld_msg_init(&inet, VANTRELD_MSG_GET_INET);
        inet.u.id = l.ifindex;
        // Cleared before a call that should fail, so that the value read afterwards is that call's
        // own and not one left from earlier.
        errno = 0;
        EXPECT_EQ(vtrd_ctl_cmd_get_inet(&ctl, &inet, sizeof(inet)), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        vantreld_msg_init(&tune, VANTRELD_MSG_TUNE_INET);
        tune.u.tune_inet.device_id = l.ifindex;
        errno = 0;
        EXPECT_EQ(vtrd_ctl_cmd_tune_inet(&ctl, &tune, sizeof(tune)), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);

        vantreld_msg_init(&m, VANTRELD_MSG_REMOVE_DEVICE);
        m.u.id = l.ifindex;
        ASSERT_GT(vtrd_ctl_cmd_remove_device(&ctl, &m, sizeof(m)), 0);
        EXPECT_EQ(vtrd_table_find_device(ctl.table, l.ifindex), nullptr);
        EXPECT_EQ(vtrd_table_find_device_socket(ctl.table, l.ifindex), nullptr);
        flags = netdev_get_flags(l.ifindex);
        // An interface that was down goes down again, and one that was up stays up: removal
        // restores the state it found, not a fixed one.
        EXPECT_EQ(bool(flags & IFF_UP), was_up);
        EXPECT_TRUE(flags & IFF_PROMISC); // left as it is
    }

    // An interface of another hardware type is refused and left down.
    std::string tun = ns->unique("et");
    // A tun interface carries bare IP packets without an Ethernet header, so its hardware type
    // does not match.
    ASSERT_EQ(ns->sh("ip tuntap add mode tun name " + tun).status, 0);
    unsigned idx = if_nametoindex(tun.c_str());
    errno = 0;
    EXPECT_EQ(vtrd_ether_create(&ctl, idx), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_FALSE(netdev_get_flags(idx) & (IFF_UP | IFF_PROMISC));
    // Both counts at zero show that the refused creation left nothing in the table, and neither
    // did the two rounds above.
    EXPECT_EQ(vtrd_table_count_devices(ctl.table), 0u);
    EXPECT_EQ(vtrd_table_count_sockets(ctl.table), 0u);
}

// Sends tagged frames from link a through a forwarding node to link b, and checks the metadata at
// the node as well as the tag that is put on again at the far side.
TEST_F(EtherSysTest, VlanTagsSurviveTheRoundTripThroughAFlow)
{
    REQUIRE_PYTHON("scapy");
    Link &a = make_link(), &b = make_link();
    ASSERT_NE(add_device(a), nullptr);
    ASSERT_NE(add_device(b), nullptr);
    struct vtrd_node *node = add_node(a, &b, true);
    struct vtrd_flow *flow = add_flow(node, {.client = "02:00:00:00:00:c1", .vlan = 10});
    std::string to = "Ether(dst='02:00:00:00:00:c1', src='" + mac_text(a.peer_mac) + "')";
    // A TCI is priority << 13, the drop-eligible bit 0x1000 and the VLAN id. Priority 5 in VLAN 10
    // is 0xa000 | 0x00a = 0xa00a; had the bit been kept, it would be 0xb00a. Priority 6 gives
    // 0xc00a. In the first case DSCP 40 is 5 << 3, derived from the tag, while the IP header says
    // 0. In the second, DSCP 46 is classified as priority 6. The last two frames are addressed to
    // the flow's MAC but are not in its VLAN, and they disappear without a divert.
    struct {
        const char *what;
        std::string frame;
        bool delivered;
        unsigned prio, dscp;
        int tci_out; // on the other link
    } cases[] = {
        // Priority 5 with the drop-eligible bit: the tag's priority wins,
        // the bit is not kept.
        {"priority 5", to + "/Dot1Q(prio=5, id=1, vlan=10)/IP(dst='10.0.0.9')/UDP()/Raw(b'p5')",
         true, 5, 40, 0xa00a},
        // Priority 0: the classifier reads DSCP 46 from the IP header.
        {"priority 0",
         to + "/Dot1Q(prio=0, vlan=10)/IP(dst='10.0.0.9', tos=46<<2)/UDP()/Raw(b'p0')", true, 6, 46,
         0xc00a},
        {"other VLAN", to + "/Dot1Q(prio=5, vlan=20)/IP(dst='10.0.0.9')/UDP()", false, 0, 0, -1},
        {"untagged", to + "/IP(dst='10.0.0.9')/UDP()", false, 0, 0, -1},
    };
    std::vector<std::string> exprs;
    for (auto &c : cases)
        exprs.push_back(c.frame);
    std::vector<bytes> frames = scapy(exprs);
    ASSERT_EQ(frames.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        auto &c = cases[i];
        SCOPED_TRACE(c.what);
        seen.clear();
        peer_send(a, frames[i]);
        // The input side is synchronized first: the node forwards while the frame is being
        // handled, so by the time the marker of link b is sent, the forwarded frame is ahead of
        // it.
        sync_in(a);
        EXPECT_EQ(diverts.size(), 1u) << "only the marker";
        diverts.clear();
        std::vector<WireFrame> out = sync_out(b);
        if (!c.delivered) {
            EXPECT_TRUE(seen.empty());
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        const Seen &s = seen[0];
        EXPECT_EQ(s.flow, flow);
        EXPECT_EQ(s.port, 0u);
        EXPECT_EQ(s.vid, 10u);
        EXPECT_EQ(s.prio, c.prio);
        EXPECT_EQ(s.dscp, c.dscp);
        // The node sees the frame without its tag.
        bytes untagged = frames[i];
        // The tag is the four bytes after the two addresses, offsets 12 to 15; what follows moves
        // up to become the EtherType.
        untagged.erase(untagged.begin() + 12, untagged.begin() + 16);
        EXPECT_EQ(s.frame, untagged);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].tci, c.tci_out);
        EXPECT_EQ(out[0].frame, untagged); // the peer kernel took the tag off again
    }

    // A packet that entered the data plane elsewhere (a UDP/IP device's
    // stage) still gets the flow's tag when a node sends it here.
    bytes f = frames[0];
    f.erase(f.begin() + 12, f.begin() + 16);
    struct packet *p = packet_from_buffer(ctl.pool, f.data(), f.size());
    VTRD_TAG(p)->stage = VTRD_UDPIP_RX_SOCKET;
    // VLAN id 0 with priority 3 on the packet. The flow supplies the id and the packet the
    // priority, so the TCI is 3 << 13 | 10 = 0x600a. The packet enters at port 1 and the node
    // passes it to port 0, so it leaves on link a.
    packet_set_vlan(p, 0, 3);
    vtrd_flow_input(flow, 1, p);
    packet_release(p);
    std::vector<WireFrame> out = sync_out(a);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tci, 0x600a);
    EXPECT_EQ(out[0].frame, f);
}

// The device's packet socket sits on an interface the host itself uses. Frames the host sends
// there must not come back in as if the peer had sent them.
TEST_F(EtherSysTest, FramesTheHostSendsAreNotInput)
{
    Link &a = make_link();
    ASSERT_NE(add_device(a), nullptr);
    ASSERT_EQ(ns->sh("ip addr add 192.0.2.1/24 dev " + a.dut +
                     " && ip neigh add 192.0.2.60 lladdr "
                     "02:00:00:00:00:99 dev " +
                     a.dut)
                  .status,
              0);
    struct vtrd_node *node = add_node(a);
    add_flow(node,
             {.client = "02:00:00:00:00:c1", .bcast = 3, .nd = VTRD_ND_PROXY, .ip4 = "192.0.2.50"});
    // The host resolves a client's address, another one, and sends to a
    // neighbour no flow has.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The first address is that of the flow with the ARP proxy: an answer would be sent if the
    // host's request counted as input. No datagram is expected to arrive, so the results of sendto
    // do not matter.
    for (const char *to : {"192.0.2.50", "192.0.2.99", "192.0.2.60"}) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(9);
        inet_pton(AF_INET, to, &sin.sin_addr);
        sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    }
    close(fd);
    auto count = [&](unsigned type) {
        size_t n = 0;
        for (auto &w : a.wire)
            n += w.frame.size() >= 14 && (unsigned(w.frame[12]) << 8 | w.frame[13]) == type;
        return n;
    };
    // At least two ARP frames, as the kernel may repeat a request. Waiting on the wire list avoids
    // sync_out, whose marker is itself sent by the device and would disturb the transmit count
    // below.
    ASSERT_TRUE(run_until([&] { return count(ETH_P_ARP) >= 2 && count(ETH_P_IP) >= 1; }));
    sync_in(a);
    EXPECT_EQ(diverts.size(), 1u) << "only the marker";
    EXPECT_TRUE(seen.empty());
    // The one input packet is the marker of sync_in, both at the device and at its socket.
    EXPECT_EQ(a.dev->mib.vtrDevPort.vtrInputPackets, 1u);
    EXPECT_EQ(esock(a)->mib.vtrSockRxPackets, 1u);
    EXPECT_EQ(esock(a)->mib.vtrSockTxPackets, 0u) << "no answer to the host's own ARP";
}

// One client's frame is sent out through the device, which decides whether another client behind
// the same device gets it, whether it goes on the wire, or both. Sender and receiver are on
// separate nodes attached to the same device and VLAN-independent port.
TEST_F(EtherSysTest, ClientIsolationMatrix)
{
    REQUIRE_PYTHON("scapy");
    Link &a = make_link();
    ASSERT_NE(add_device(a), nullptr);
    struct vtrd_node *ns_node = add_node(a), *nr_node = add_node(a);
    const char *S = "02:00:00:00:00:51", *R = "02:00:00:00:00:52";
    std::string gw = mac_text(a.peer_mac);
    // The values index the frames vector further down, so the enumerators and the expressions
    // given to scapy have to stay in the same order.
    enum Dst { TO_R, TO_GATEWAY, TO_SELF, BROADCAST };
    struct Side {
        unsigned vlan, isolation;
        uint32_t bcast_id;
    };
    // Each row gives sender and receiver as VLAN, isolation and broadcast id. A unicast frame is
    // either switched to the other client or put on the wire, not both. A group frame goes on the
    // wire in every row and in addition to the other client when the two may talk: same VLAN,
    // neither isolated by 2 or 3, and the same broadcast id if isolation is 1.
    struct {
        const char *what;
        Side s, r;
        Dst dst;
        bool delivered, on_wire;
    } rows[] = {
        {"one device", {0, 0, 0}, {0, 0, 0}, TO_R, true, false},
        {"sender isolated", {0, 2, 0}, {0, 0, 0}, TO_R, false, true},
        {"sender isolation 3", {0, 3, 0}, {0, 0, 0}, TO_R, false, true},
        {"receiver isolated", {0, 0, 0}, {0, 2, 0}, TO_R, false, true},
        {"same broadcast id", {0, 1, 7}, {0, 1, 7}, TO_R, true, false},
        {"other broadcast id", {0, 1, 7}, {0, 1, 8}, TO_R, false, true},
        {"broadcast id to device scope", {0, 1, 7}, {0, 0, 0}, TO_R, false, true},
        {"device scope to broadcast id", {0, 0, 0}, {0, 1, 7}, TO_R, false, true},
        {"same VLAN", {10, 0, 0}, {10, 0, 0}, TO_R, true, false},
        {"across VLANs", {10, 0, 0}, {20, 0, 0}, TO_R, false, true},
        {"to the gateway", {0, 0, 0}, {0, 0, 0}, TO_GATEWAY, false, true},
        {"to itself", {0, 0, 0}, {0, 0, 0}, TO_SELF, false, true},
        {"group, one device", {0, 0, 0}, {0, 0, 0}, BROADCAST, true, true},
        {"group, sender isolated", {0, 2, 0}, {0, 0, 0}, BROADCAST, false, true},
        {"group, receiver isolated", {0, 0, 0}, {0, 2, 0}, BROADCAST, false, true},
        {"group, same broadcast id", {0, 1, 7}, {0, 1, 7}, BROADCAST, true, true},
        {"group, other broadcast id", {0, 1, 7}, {0, 1, 8}, BROADCAST, false, true},
        {"group, same VLAN", {10, 0, 0}, {10, 0, 0}, BROADCAST, true, true},
        {"group, across VLANs", {10, 0, 0}, {20, 0, 0}, BROADCAST, false, true},
    };
    // Used as a format string by frame_expr, which fills in the destination address.
    std::string udp = "/IP(src='192.0.2.51', dst='%s')/UDP(sport=1000, dport=2000)/Raw(b'row')";
    auto frame_expr = [&](const char *dst, const char *ip) {
        char body[160];
        snprintf(body, sizeof(body), udp.c_str(), ip);
        return "Ether(src='" + std::string(S) + "', dst='" + dst + "')" + body;
    };
    std::vector<bytes> frames =
        scapy({frame_expr(R, "192.0.2.52"), frame_expr(gw.c_str(), "192.0.2.7"),
               frame_expr(S, "192.0.2.51"), frame_expr("ff:ff:ff:ff:ff:ff", "255.255.255.255")});
    ASSERT_EQ(frames.size(), 4u);
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Both clients take group frames of every kind (broadcast class 3).
        struct vtrd_flow *fs = add_flow(ns_node, {.client = S,
                                                  .vlan = row.s.vlan,
                                                  .isolation = row.s.isolation,
                                                  .bcast_id = row.s.bcast_id,
                                                  .bcast = 3});
        // The receiver's VLAN and isolation come from the other half of the row, and its MAC is
        // the destination of the TO_R frame.
        struct vtrd_flow *fr = add_flow(nr_node, {.client = R,
                                                  .vlan = row.r.vlan,
                                                  .isolation = row.r.isolation,
                                                  .bcast_id = row.r.bcast_id,
                                                  .bcast = 3,
                                                  .ip4 = "192.0.2.52"});
        seen.clear();
        const bytes &f = frames[row.dst];
        struct packet *p = packet_from_buffer(ctl.pool, f.data(), f.size());
        // Handed out at port 0 of the sender's flow, just as a node would do after receiving it
        // from the client's side.
        vtrd_flow_output(fs, 0, p);
        packet_release(p);
        std::vector<WireFrame> out = sync_out(a);

        EXPECT_TRUE(seen_by(fs).empty()) << "a client never gets its own frame back";
        auto got = seen_by(fr);
        ASSERT_EQ(got.size(), row.delivered ? 1u : 0u);
        if (row.delivered) {
            bytes want = f;
            memcpy(want.data(), fr->mib.vtrClientMAC, 6); // group frames too: to the client
            EXPECT_EQ(got[0].frame, want);
            // The receiver sees its own VLAN. Where delivery happens at all, it equals the
            // sender's.
            EXPECT_EQ(got[0].vid, row.r.vlan);
        }
        ASSERT_EQ(out.size(), row.on_wire ? 1u : 0u);
        if (row.on_wire) {
            EXPECT_EQ(out[0].frame, f);
            // The frame has priority 0 and no drop-eligible bit, so the TCI is just the VLAN id.
            EXPECT_EQ(out[0].tci, row.s.vlan ? int(row.s.vlan) : -1);
        }
        EXPECT_TRUE(diverts.empty()) << "frames of clients are never diverted";
        // Both flows go before the next row creates them anew with the same MACs and other
        // settings; leftovers would take part in the switching.
        drop_flow(fs);
        drop_flow(fr);
    }
}

// Sends one frame from the peer per row and checks which single outcome it has: the client's flow,
// the group-client flow, an answer on the wire, a divert or nothing.
TEST_F(EtherSysTest, AddressResolutionAndDhcpOnBehalfOfClients)
{
    REQUIRE_PYTHON("scapy");
    Link &a = make_link();
    ASSERT_NE(add_device(a), nullptr);
    struct vtrd_node *node = add_node(a);
    const char *C = "02:00:00:00:00:c1";
    std::string P = mac_text(a.peer_mac);
    enum Got { NONE, CLIENT, GROUP, ANSWER, DIVERT };
    struct Row {
        const char *what;
        std::string frame;
        FlowSpec flow;
        bool group_flow;
        Got got;
        bool unicast; // the client's copy is addressed to its MAC
    };
    std::string from = "Ether(src='" + P + "', dst='ff:ff:ff:ff:ff:ff')";
    std::string arp = from + "/ARP(op=1, hwsrc='" + P + "', psrc='192.0.2.7', pdst='192.0.2.50')";
    std::string gratuitous =
        from + "/ARP(op=2, hwsrc='" + P + "', psrc='192.0.2.50', pdst='192.0.2.50')";
    std::string dhcp = "/UDP(sport=67, dport=68)/BOOTP(op=2, chaddr=bytes.fromhex('0200000000c1'))"
                       "/DHCP(options=[('message-type', 'offer'), 'end'])";
    std::string bootp = from + "/IP(src='192.0.2.7', dst='255.255.255.255')" + dhcp;
    // A datagram whose IP options put "ports 67 to 68", "BOOTP reply" and
    // the client's MAC where a 20-byte header would have them.
    std::string misread = from + "/IP(src='192.0.2.7', dst='255.255.255.255', "
                                 "options=[IPOption(b'\\x00\\x43\\x00\\x44')])"
                                 "/UDP(sport=5000, dport=6000)"
                                 "/Raw(bytes(24) + bytes.fromhex('0200000000c1') + bytes(500))";
    FlowSpec client = {.client = C, .ip4 = "192.0.2.50"};
    // Takes the base flow by value and changes three settings, in the order address resolution
    // mode, broadcast class, DHCP flag.
    auto with = [&](FlowSpec s, unsigned nd, unsigned bcast, bool dhcp_flag) {
        s.nd = nd;
        s.bcast = bcast;
        s.dhcp = dhcp_flag;
        return s;
    };
    // Sizes in the malformed rows: an ARP body for IPv4 has 28 bytes and only 20 are given; an
    // IPv4 header has at least 20 and only 19 are given. In the IPv6 row the hop-by-hop header's
    // length byte is 5, meaning (5 + 1) * 8 = 48 bytes, while the payload has 8. Frames in a VLAN
    // without a flow are dropped if their MAC is a client's and diverted if it is nobody's.
    std::vector<Row> rows = {
        {"ARP, proxy", arp, with(client, 3, 1, false), true, ANSWER, false},
        {"ARP, directed", arp, with(client, 2, 0, false), true, CLIENT, true},
        {"ARP, pass with a class", arp, with(client, 0, 1, false), true, CLIENT, true},
        {"ARP, pass without class", arp, with(client, 0, 0, false), true, GROUP, false},
        {"ARP, local", arp, with(client, 1, 1, false), true, GROUP, false},
        {"ARP, local without group flow", arp, with(client, 1, 1, false), false, NONE, false},
        {"ARP reply, proxy", gratuitous, with(client, 3, 1, false), true, GROUP, false},
        {"DHCP, unicast", bootp, with(client, 0, 0, true), true, CLIENT, true},
        {"DHCP, not unicast", bootp, with(client, 0, 0, false), true, GROUP, false},
        // With IP options the BOOTP fields are elsewhere: no DHCP reply, and
        // broadcast class 3 alone takes other broadcasts.
        {"UDP with IP options", misread, with(client, 0, 0, true), true, NONE, false},
        {"unicast, known MAC", "Ether(src='" + P + "', dst='" + C + "')/IP()/UDP()", client, true,
         CLIENT, true},
        {"unicast, known address",
         "Ether(src='" + P +
             "', dst='02:00:00:00:00:77')"
             "/IP(dst='192.0.2.50')/UDP()",
         client, true, CLIENT, false},
        {"unicast, other VLAN", "Ether(src='" + P + "', dst='" + C + "')/Dot1Q(vlan=5)/IP()/UDP()",
         client, true, NONE, false},
        {"unicast, nobody's", "Ether(src='" + P + "', dst='02:00:00:00:00:77')/IP()/UDP()", client,
         true, DIVERT, false},
        {"unicast, nobody's, tagged",
         "Ether(src='" + P +
             "', dst='02:00:00:00:00:77')"
             "/Dot1Q(vlan=5, prio=3)/IP()/UDP()",
         client, true, DIVERT, false},
        // Priority 0 in the tag, DSCP 46 in the packet: the tag comes back as it was.
        {"unicast, nobody's, tagged, priority 0",
         "Ether(src='" + P +
             "', dst='02:00:00:00:00:77')"
             "/Dot1Q(vlan=5)/IP(tos=46<<2)/UDP()",
         client, true, DIVERT, false},
        // Too short for its ARP fields: neither delivered nor diverted.
        {"short ARP", "Ether(src='" + P + "', dst='02:00:00:00:00:77', type=0x806)/Raw(bytes(20))",
         client, true, NONE, false},
        {"short IPv4", "Ether(src='" + P + "', dst='02:00:00:00:00:77', type=0x800)/Raw(bytes(19))",
         client, true, NONE, false},
        // A hop-by-hop header that claims 48 bytes of the 8 the datagram has.
        {"IPv6 extension past the end",
         "Ether(src='" + P +
             "', dst='02:00:00:00:00:77')"
             "/IPv6(dst='2001:db8::99', nh=0, plen=8)"
             "/Raw(b'\\x3a\\x05' + bytes(6))",
         client, true, NONE, false},
        {"from the client itself", "Ether(src='" + std::string(C) + "', dst='" + C + "')/IP()",
         client, true, NONE, false},
    };
    std::vector<std::string> exprs;
    for (auto &r : rows)
        exprs.push_back(r.frame);
    std::vector<bytes> frames = scapy(exprs);
    ASSERT_EQ(frames.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.what);
        struct vtrd_flow *f = add_flow(node, row.flow);
        // The group-client flow keeps the default classes of 1. It shows whether a group frame was
        // passed on beyond the client's own flow; without it, such a frame has no taker.
        struct vtrd_flow *g =
            row.group_flow ? add_flow(node, {.client = "01:00:00:00:00:00"}) : nullptr;
        seen.clear();
        diverts.clear();
        peer_send(a, frames[i]);
        // Input first, then output: an answer is sent while the request is handled, so it is ahead
        // of the marker that sync_out puts on the wire.
        sync_in(a);
        std::vector<WireFrame> out = sync_out(a);
        bytes frame = frames[i];
        switch (row.got) {
        case CLIENT: {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].flow, f);
            bytes want = frame;
            // A group frame turned into a copy for one client has only its destination address
            // rewritten. A frame found by IP address alone keeps the MAC it came with.
            if (row.unicast)
                memcpy(want.data(), f->mib.vtrClientMAC, 6);
            EXPECT_EQ(seen[0].frame, want);
            break;
        }
        case GROUP:
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].flow, g);
            EXPECT_EQ(seen[0].frame, frame);
            break;
        case ANSWER: {
            EXPECT_TRUE(seen.empty());
            ASSERT_EQ(out.size(), 1u);
            const bytes &r = out[0].frame;
            // 14 bytes of Ethernet header and 28 of ARP. Within the frame the operation ends at
            // offset 21, the sender's MAC is at 22 and its address at 28, the target's MAC at 32
            // and its address at 38. The answer names the client as sender, in the Ethernet header
            // too.
            ASSERT_GE(r.size(), 42u);
            EXPECT_EQ(bytes(r.begin(), r.begin() + 6), a.peer_mac);
            EXPECT_EQ(bytes(r.begin() + 6, r.begin() + 12), mac(C));
            EXPECT_EQ(r[21], 2); // reply
            EXPECT_EQ(bytes(r.begin() + 22, r.begin() + 28), mac(C));
            EXPECT_EQ(bytes(r.begin() + 28, r.begin() + 32), bytes({192, 0, 2, 50}));
            EXPECT_EQ(bytes(r.begin() + 32, r.begin() + 38), a.peer_mac);
            EXPECT_EQ(bytes(r.begin() + 38, r.begin() + 42), bytes({192, 0, 2, 7}));
            break;
        }
        case DIVERT: {
            ASSERT_EQ(diverts.size(), 2u); // the frame, then the marker
            const bytes &d = diverts[0];
            // Six bytes lie between the message header and the frame; the one at offset 4 is the
            // encapsulation. The frame that follows includes its VLAN tag, which the device had to
            // put back.
            const size_t hdr = VANTRELD_MSG_HDRLEN + 6;
            ASSERT_EQ(d.size(), hdr + frame.size());
            EXPECT_EQ(d[VANTRELD_MSG_HDRLEN + 4], VTRD_ENCAP_ETHER);
            EXPECT_EQ(bytes(d.begin() + long(hdr), d.end()), frame); // as it came, tag and all
            EXPECT_TRUE(seen.empty());
            break;
        }
        case NONE:
            EXPECT_TRUE(seen.empty());
            break;
        }
        // Holds for dropped frames as well: a frame that was consumed, answered or malformed must
        // not reach a subscriber.
        if (row.got != DIVERT) {
            EXPECT_EQ(diverts.size(), 1u) << "only the marker";
        }
        if (row.got != ANSWER) {
            EXPECT_TRUE(out.empty());
        }
        drop_flow(f);
        if (g)
            drop_flow(g);
    }
}

// Uses the peer's own kernel as the judge of the ARP answer: it must accept the answer, store the
// client's MAC and then send the datagram it was holding back.
TEST_F(EtherSysTest, PeerKernelLearnsTheProxiedArpAnswer)
{
    Link &a = make_link();
    ASSERT_NE(add_device(a), nullptr);
    ASSERT_EQ(testsupport::sh(in_peer("ip addr add 192.0.2.7/24 dev " + a.peer)).status, 0);
    struct vtrd_node *node = add_node(a);
    struct vtrd_flow *f =
        add_flow(node, {.client = "02:00:00:00:00:c1", .nd = VTRD_ND_PROXY, .ip4 = "192.0.2.50"});
    // The peer kernel resolves the client's address to send it a datagram.
    int fd = at_peer([] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.50", &sin.sin_addr);
    // The call returns before the address is resolved. The kernel queues the datagram until the
    // answer arrives, and closing the socket does not discard it.
    ASSERT_EQ(sendto(fd, "hello", 5, 0, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 5);
    close(fd);
    ASSERT_TRUE(run_until([&] { return !seen_by(f).empty(); })) << "the datagram did not come";
    // The first record is the datagram, because the ARP request before it was answered by the
    // device and not delivered to the flow.
    const bytes &got = seen[0].frame;
    EXPECT_EQ(bytes(got.begin(), got.begin() + 6), mac("02:00:00:00:00:c1"));
    EXPECT_EQ((unsigned(got[12]) << 8 | got[13]), unsigned(ETH_P_IP));
    EXPECT_EQ(esock(a)->mib.vtrSockTxPackets, 1u); // the answer
    auto neigh = testsupport::sh(in_peer("ip neigh show 192.0.2.50 dev " + a.peer));
    EXPECT_NE(neigh.out.find("lladdr 02:00:00:00:00:c1"), std::string::npos) << neigh.out;
    // REACHABLE means that the kernel took the answer as a confirmation of its own request, not
    // just as a hint.
    EXPECT_NE(neigh.out.find("REACHABLE"), std::string::npos) << neigh.out;
}

TEST_F(EtherSysTest, NeighbourAdvertisementsForThePeerKernel)
{
    // IPv6 is needed on the peer's end for its kernel to run duplicate-address detection and
    // neighbour discovery.
    Link &a = make_link(true);
    ASSERT_NE(add_device(a), nullptr);
    struct vtrd_node *node = add_node(a);
    struct vtrd_flow *f =
        add_flow(node, {.client = "02:00:00:00:00:c1", .nd = VTRD_ND_PROXY, .ip6 = "2001:db8::50"});

    // Its duplicate-address check for a client's address: our advertisement
    // goes to all nodes, and the peer gives the address up.
    ASSERT_EQ(testsupport::sh(in_peer("ip addr add 2001:db8::50/64 dev " + a.peer)).status, 0);
    // The kernel keeps an address that failed the check in its list and marks it with this flag.
    auto dad_failed = [&] {
        auto r = testsupport::sh(in_peer("ip -6 addr show dev " + a.peer + " to 2001:db8::50"));
        return r.out.find("dadfailed") != std::string::npos;
    };
    ASSERT_TRUE(run_until([&] { return esock(a)->mib.vtrSockTxPackets > 0 && dad_failed(); }))
        << testsupport::sh(in_peer("ip -6 addr show dev " + a.peer)).out;

    // Address resolution from a unicast address: solicited, with the
    // client's link-layer address, into the peer's neighbour table.
    testsupport::sh(in_peer("ip addr del 2001:db8::50/64 dev " + a.peer + " 2>/dev/null"));
    // Without duplicate detection the new address can be used as a source at once; otherwise it
    // would be tentative for a while, and the solicitation could not come from it.
    ASSERT_EQ(
        testsupport::sh(in_peer("ip addr add 2001:db8::7/64 dev " + a.peer + " nodad")).status, 0);
    int fd = at_peer([] { return socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(9);
    inet_pton(AF_INET6, "2001:db8::50", &sin6.sin6_addr);
    ASSERT_EQ(sendto(fd, "hello", 5, 0, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)),
              5);
    close(fd);
    // The peer's kernel also sends ICMPv6 frames of its own, and the flow may get some of them.
    // Offset 20 is the next header field, 14 bytes of Ethernet header plus 6, and picks out the
    // datagram.
    ASSERT_TRUE(run_until([&] {
        for (auto &s : seen_by(f))
            if (s.frame.size() > 20 && s.frame[20] == IPPROTO_UDP)
                return true;
        return false;
    })) << "the datagram did not come";
    auto neigh = testsupport::sh(in_peer("ip -6 neigh show 2001:db8::50 dev " + a.peer));
    EXPECT_NE(neigh.out.find("lladdr 02:00:00:00:00:c1"), std::string::npos) << neigh.out;
}

// Compares complete advertisements with expected text for four solicitations: from the unspecified
// address, with a source link-layer option, behind a hop-by-hop header, and a plain one in a
// buffer too small to grow.
TEST_F(EtherSysTest, SolicitationsAreAnsweredInTheirOwnBuffer)
{
    REQUIRE_PYTHON("scapy");
    Link &a = make_link();
    ASSERT_NE(add_device(a), nullptr);
    struct vtrd_node *node = add_node(a);
    add_flow(node, {.client = "02:00:00:00:00:c1", .nd = VTRD_ND_PROXY, .ip6 = "2001:db8::50"});
    std::string P = mac_text(a.peer_mac);
    std::string eth = "Ether(src='" + P + "', dst='33:33:ff:00:00:50')";
    std::string ns_ = "/ICMPv6ND_NS(tgt='2001:db8::50')";
    std::vector<bytes> frames = scapy({
        eth + "/IPv6(src='::', dst='ff02::1:ff00:50', hlim=255)" + ns_,
        eth + "/IPv6(src='2001:db8::7', dst='ff02::1:ff00:50', hlim=255)" + ns_ +
            "/ICMPv6NDOptSrcLLAddr(lladdr='" + P + "')",
        eth + "/IPv6(src='2001:db8::7', dst='ff02::1:ff00:50', hlim=255)/IPv6ExtHdrHopByHop()" +
            ns_,
        eth + "/IPv6(src='2001:db8::7', dst='ff02::1:ff00:50', hlim=255)" + ns_,
    });
    ASSERT_EQ(frames.size(), 4u);
    std::vector<std::string> answers;
    for (size_t i = 0; i < 3; i++) {
        peer_send(a, frames[i]);
        sync_in(a);
        std::vector<WireFrame> out = sync_out(a);
        ASSERT_EQ(out.size(), 1u);
        answers.push_back(hex(out[0].frame));
    }

    // The last one in a buffer without room for the link-layer option (66
    // bytes after the Ethernet header): the advertisement leaves it out.
    ASSERT_EQ(frames[3].size(), 78u);
    // 32 bytes of headroom and 80 for the frame. The solicitation takes 14 + 40 + 24 = 78, which
    // leaves 2, and the link-layer option needs 8. Frames from the wire get buffers of the regular
    // pool, so this packet is handed to the device directly.
    struct packet_config cfg = packet_config_default;
    cfg.headroom = 32;
    cfg.tailroom = 0;
    cfg.buffer_size = 32 + 80;
    cfg.packet_count = 4;
    struct mempool *small = packet_pool_create(&cfg);
    ASSERT_NE(small, nullptr);
    struct packet *p = packet_from_buffer(small, frames[3].data(), frames[3].size());
    ASSERT_NE(p, nullptr);
    ASSERT_LT(p->_tailroom, 8u);
    EXPECT_EQ(vtrd_ether_receive(a.dev, p, nullptr), 0);
    // An advertisement without options is as long as the solicitation, 24 bytes of ICMPv6 each, so
    // the length stays the same.
    EXPECT_EQ(p->length, 78u);
    packet_release(p);
    // With the test's reference returned, no object of the pool may be in use; a reference kept by
    // the device would show here, before the pool is let go.
    EXPECT_EQ(small->info.memUsedObjects, 0u);
    mempool_put(small);
    std::vector<WireFrame> out = sync_out(a);
    ASSERT_EQ(out.size(), 1u);
    answers.push_back(hex(out[0].frame));

    std::vector<std::string> got = python(dissect_na_py, answers);
    std::string dst = P, src = "02:00:00:00:00:c1";
    // dst src ip-src ip-dst nh hlim R S O target option checksum-ok length
    std::string to_all = dst + " " + src + " 2001:db8::50 ff02::1 58 255 0 0 1 2001:db8::50 ";
    std::string to_7 = dst + " " + src + " 2001:db8::50 2001:db8::7 58 255 0 1 1 2001:db8::50 ";
    // With the option an advertisement has 78 + 8 = 86 bytes, without it 78. The answer to the
    // unspecified address goes to all nodes with the solicited flag clear, yet its Ethernet
    // destination is still the asker's MAC. The third answer is no longer than the second: the
    // hop-by-hop header is not copied from the question.
    EXPECT_EQ(got, (std::vector<std::string>{
                       to_all + src + " True 86",
                       to_7 + src + " True 86",
                       to_7 + src + " True 86",
                       to_7 + "- True 78",
                   }));
}

// Sends group frames of several kinds to flows of every delivery class and compares the set of
// receivers, with a count for each, so that a missing copy and a duplicate both fail.
TEST_F(EtherSysTest, GroupFramesReachTheirDeliveryClassesOnce)
{
    REQUIRE_PYTHON("scapy");
    Link &a = make_link();
    ASSERT_NE(add_device(a), nullptr);
    struct vtrd_node *clients = add_node(a);
    // Client flows named by their classes (multicast and broadcast alike).
    std::map<std::string, struct vtrd_flow *> flows;
    auto client = [&](const char *name, const char *m, unsigned cls, unsigned nd = 0,
                      unsigned vlan = 0) {
        flows[name] =
            add_flow(clients, {.client = m, .vlan = vlan, .mcast = cls, .bcast = cls, .nd = nd});
    };
    // The digit in a name is the class used for multicast and broadcast. Class 0 gets none of the
    // frames below and class 3 gets all of them in its VLAN, except that address resolution
    // requests are withheld from flows with the proxy. Classes 1 and 2 are not nested for
    // broadcasts: the ARP request reaches m1 but not m2.
    client("m0", "02:00:00:00:00:10", 0);
    client("m1", "02:00:00:00:00:11", 1);
    client("m2", "02:00:00:00:00:12", 2);
    client("m3", "02:00:00:00:00:13", 3);
    client("n3", "02:00:00:00:00:23", 3, VTRD_ND_PROXY);
    client("j3", "02:00:00:00:00:33", 3);
    client("v3", "02:00:00:00:00:43", 3, 0, 20); // another VLAN
    // A client that joined 239.1.1.1 and is in class 3 as well gets one copy.
    const uint8_t group239[6] = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x01};
    ASSERT_EQ(vtrd_flow_join_group(flows["j3"], group239), 0);
    // Group-client flows: one per node.
    auto group = [&](const char *name, unsigned cls, unsigned nd = 0, unsigned vlan = 0) {
        // A new node for each call, as the group-client flows all use the same MAC and a node has
        // one of them.
        struct vtrd_node *n = add_node(a);
        flows[name] = add_flow(
            n, {.client = "01:00:00:00:00:00", .vlan = vlan, .mcast = cls, .bcast = cls, .nd = nd});
    };
    group("g1", 1);
    group("g2", 2);
    group("g3", 3);
    group("gn3", 3, VTRD_ND_PROXY);
    group("g0", 0);
    group("gv3", 3, 0, 20); // group frames of one VLAN stay in it

    std::string P = mac_text(a.peer_mac);
    auto eth = [&](const char *dst) { return "Ether(src='" + P + "', dst='" + dst + "')"; };
    // Receivers are listed by flow name; m0, g0 and the VLAN 20 flows v3 and gv3 are expected
    // nowhere. In the last row the MAC has 0x80 as its fourth byte, just past the IPv4 multicast
    // range that ends at 01:00:5e:7f:ff:ff, so the frame counts as another group frame although
    // its IP destination is 224.0.0.1.
    struct {
        const char *what;
        std::string frame;
        std::vector<std::string> receivers;
    } rows[] = {
        {"ICMP to 224.0.0.1",
         eth("01:00:5e:00:00:01") + "/IP(dst='224.0.0.1')/ICMP()",
         {"m1", "m2", "m3", "n3", "j3", "g1", "g2", "g3", "gn3"}},
        {"UDP to 224.0.0.1",
         eth("01:00:5e:00:00:01") + "/IP(dst='224.0.0.1')/UDP()",
         {"m2", "m3", "n3", "j3", "g2", "g3", "gn3"}},
        {"UDP to 239.1.1.1",
         eth("01:00:5e:01:01:01") + "/IP(dst='239.1.1.1')/UDP()",
         {"m3", "n3", "j3", "g3", "gn3"}},
        {"ICMPv6 to ff02::1",
         eth("33:33:00:00:00:01") + "/IPv6(dst='ff02::1')/ICMPv6EchoRequest()",
         {"m1", "m2", "m3", "n3", "j3", "g1", "g2", "g3", "gn3"}},
        {"UDP to ff02::1",
         eth("33:33:00:00:00:01") + "/IPv6(dst='ff02::1')/UDP()",
         {"m2", "m3", "n3", "j3", "g2", "g3", "gn3"}},
        {"UDP to ff05::2",
         eth("33:33:00:00:00:02") + "/IPv6(dst='ff05::2')/UDP()",
         {"m3", "n3", "j3", "g3", "gn3"}},
        {"solicitation for nobody",
         eth("33:33:ff:00:00:99") + "/IPv6(src='2001:db8::7', dst='ff02::1:ff00:99', hlim=255)"
                                    "/ICMPv6ND_NS(tgt='2001:db8::99')",
         {"m3", "j3", "g3"}},
        {"ARP for nobody",
         eth("ff:ff:ff:ff:ff:ff") + "/ARP(op=1, psrc='192.0.2.7', pdst='192.0.2.99')",
         {"m1", "m3", "j3", "g1", "g3"}},
        {"IPv4 broadcast",
         eth("ff:ff:ff:ff:ff:ff") + "/IP(dst='255.255.255.255')/UDP(dport=9)",
         {"m3", "n3", "j3", "g3", "gn3"}},
        {"other broadcast",
         eth("ff:ff:ff:ff:ff:ff") + "/Raw(bytes(46))",
         {"m3", "n3", "j3", "g3", "gn3"}},
        // A group MAC outside the IP multicast ranges is no IP multicast.
        {"IPv4 to a foreign group MAC",
         eth("01:00:5e:80:00:01") + "/IP(dst='224.0.0.1')/ICMP()",
         {"m3", "n3", "j3", "g3", "gn3"}},
    };
    std::vector<std::string> exprs;
    for (auto &r : rows)
        exprs.push_back(r.frame);
    std::vector<bytes> frames = scapy(exprs);
    ASSERT_EQ(frames.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].what);
        seen.clear();
        diverts.clear();
        peer_send(a, frames[i]);
        sync_in(a);
        std::map<std::string, int> got;
        for (auto &[name, f] : flows)
            for (auto &s : seen_by(f)) {
                got[name]++;
                bytes want = frames[i];
                // The lowest bit of the first byte marks a group address. Client flows get the
                // frame addressed to their own MAC, group-client flows get it unchanged.
                if (!(f->mib.vtrClientMAC[0] & 1))
                    memcpy(want.data(), f->mib.vtrClientMAC, 6);
                EXPECT_EQ(s.frame, want) << name;
            }
        std::map<std::string, int> want;
        for (auto &name : rows[i].receivers)
            want[name] = 1;
        // Flows that received nothing have no entry in either map, so an unexpected receiver shows
        // up by name.
        EXPECT_EQ(got, want);
        EXPECT_EQ(diverts.size(), 1u) << "only the marker";
        EXPECT_TRUE(sync_out(a).empty()) << "nothing is answered";
    }
}

TEST_F(EtherSysTest, NodesThatJoinDevicesInACycleStop)
{
    Link &a = make_link(), &b = make_link();
    ASSERT_NE(add_device(a), nullptr);
    ASSERT_NE(add_device(b), nullptr);
    // Two forwarding nodes between the same devices, crosswise: every group
    // frame one sends out is switched to the other's group-client flow, and
    // back.
    struct vtrd_node *x = add_node(a, &b, true), *y = add_node(b, &a, true);
    // Broadcast class 3 is needed, as the frame below is neither ARP nor IP and lower classes
    // would not take it, so the cycle would not start.
    add_flow(x, {.client = "01:00:00:00:00:00", .bcast = 3});
    add_flow(y, {.client = "01:00:00:00:00:00", .bcast = 3});
    bytes broadcast = mac("ff:ff:ff:ff:ff:ff");
    broadcast.insert(broadcast.end(), {2, 0, 0, 0, 0, 0x99, 0x88, 0xb5});
    broadcast.resize(60);
    peer_send(a, broadcast);
    sync_in(a);
    // More than two records mean that the frame went past x and y and came round again, so the
    // cycle really exists. The upper bound shows that it ends; the exact number of rounds is left
    // open.
    EXPECT_GT(seen.size(), 2u);
    EXPECT_LT(seen.size(), 40u);
}

} // namespace

// Hands packets to the device's receive and transmit functions directly, because frames this short
// or packets with a chosen stage cannot be produced by way of the wire.
TEST_F(EtherSysTest, ShortFramesAndStages)
{
    Link &a = make_link();
    ASSERT_NE(add_device(a), nullptr);
    testsupport::TempDir tmp;
    ASSERT_EQ(log_open(tmp.file("log").c_str(), 1, LOG_MODULE_MASK, 0, log_file), 0);
    // The stage is part of the packet's tag and says how far it has already come through the data
    // plane; 0 is a packet that has just entered.
    auto packet = [&](const bytes &b, uint8_t stage = 0) {
        struct packet *p = packet_from_buffer(ctl.pool, b.data(), b.size());
        VTRD_TAG(p)->stage = stage;
        return p;
    };
    // An Ethernet header has 14 bytes, so 13 are too few; a tagged one has 18, so 17 are too few.
    // The two are told apart by result and by log line. A stage the device does not handle on
    // receive is ignored with result 0 and without a line to look for.
    struct {
        const char *what;
        bytes frame;
        uint8_t stage;
        int result;
        const char *line;
    } receives[] = {
        {"13 bytes", bytes(13, 0x02), 0, 0, ": Discarding short Ethernet frame 13 bytes"},
        {"tagged, 17 bytes",
         {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x81, 0, 0, 5, 8},
         0,
         -1,
         ": Discarding short Ethernet VLAN frame 17 bytes"},
        {"a stage past the device's", bytes(60, 0x02), 5, 0, nullptr},
    };
    for (auto &c : receives) {
        SCOPED_TRACE(c.what);
        struct packet *p = packet(c.frame, c.stage);
        EXPECT_EQ(vtrd_ether_receive(a.dev, p, nullptr), c.result);
        packet_release(p);
        if (c.line) {
            EXPECT_NE(testsupport::read_file(tmp.file("log")).find(a.dut + c.line),
                      std::string::npos);
        }
    }
    EXPECT_TRUE(diverts.empty());
    log_close();

    // A frame too short for a VLAN tag is not sent; stages past 5 are not
    // sent either; stages 3 to 5 go out as they are.
    struct vtrd_node *node = add_node(a);
    struct vtrd_flow *tagged = add_flow(node, {.client = "02:00:00:00:00:c1", .vlan = 10});
    struct vtrd_flow *open_flow = add_flow(node, {.client = "02:00:00:00:00:c2"});
    bytes to_c2 = mac("02:00:00:00:00:c2");
    to_c2.insert(to_c2.end(), {2, 0, 0, 0, 0, 0x99, 0x88, 0xb5});
    to_c2.resize(60, 0x55);
    // A tag is inserted after the two addresses, 12 bytes, and the first frame has 10, so it fails
    // with -1. Stage 6 is not an error: the result is 0, but nothing is sent.
    struct {
        const char *what;
        bytes frame;
        uint8_t stage;
        struct vtrd_flow *flow;
        int result;
        bool on_wire;
    } sends[] = {
        {"short for a tag", bytes(10, 0x02), 0, tagged, -1, false},
        {"stage 6", to_c2, 6, open_flow, 0, false},
        {"stage 3: no switching", to_c2, 3, open_flow, 0, true},
    };
    for (auto &c : sends) {
        SCOPED_TRACE(c.what);
        seen.clear();
        struct packet *p = packet(c.frame, c.stage);
        EXPECT_EQ(vtrd_ether_transmit(a.dev, p, c.flow, nullptr), c.result);
        packet_release(p);
        std::vector<WireFrame> out = sync_out(a);
        // None of these packets may be switched to a client, not even the ones addressed to a
        // client's MAC.
        EXPECT_TRUE(seen.empty());
        ASSERT_EQ(out.size(), c.on_wire ? 1u : 0u);
        if (c.on_wire) {
            EXPECT_EQ(out[0].frame, c.frame);
        }
    }
}

// A client can have flows on several nodes. A frame that arrives on this device must reach the
// flow on a node attached to it, whichever of the client's flows was used last.
TEST_F(EtherSysTest, AClientsFlowsElsewhereDoNotHideItsFlowHere)
{
    Link &a = make_link();
    ASSERT_NE(add_device(a), nullptr);
    const bytes c = mac("02:00:00:00:00:c1");
    struct vtrd_flow *here = add_flow(add_node(a), {.client = "02:00:00:00:00:c1"});
    // The client's flow on a node of no device here (a radio side, say) is
    // the one it used last.
    struct vtrd_node *elsewhere = make_node(&ctl);
    // The other node records as well, so a frame sent to the wrong flow would appear in seen
    // instead of just being missing.
    elsewhere->ops.input = record_input;
    struct vtrd_flow *there = make_flow(elsewhere, c.data());
    vtrd_table_touch_flow(ctl.table, there);
    // Makes sure of the starting point: a lookup by MAC alone finds the flow elsewhere, so the
    // device cannot succeed by taking the first match.
    ASSERT_EQ(vtrd_table_find_flow_by_client(ctl.table, c.data()), there);
    bytes frame = c;
    frame.insert(frame.end(), a.peer_mac.begin(), a.peer_mac.end());
    frame.insert(frame.end(), {0x88, 0xb5});
    frame.resize(60, 0x11);
    peer_send(a, frame);
    sync_in(a);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].flow, here);
    EXPECT_EQ(seen[0].frame, frame);
}
