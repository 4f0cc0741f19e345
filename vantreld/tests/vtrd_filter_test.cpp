/*
 * Feeds hand-built Ethernet frames to a filter node's flow and checks which device sends them on
 * and with what bytes; control messages install the rules, MAC lists and redirect URL that decide
 * it. Frame builders produce the input, the fixture wraps the control commands, and replaced
 * transmit hooks record output in one shared vector that has to be cleared before a frame is
 * judged. Ports 0 and 1 face the client and the network, while ports 3 and 2 take what was denied
 * from each of them. The later tests leave forwarding aside for list handling, node-wide settings
 * and connection expiry.
 */
#include "vantreld/vtrd_filter.h"

#include <arpa/inet.h>
#include <netinet/ip.h>

#include "libcommon/csum.h"
#include "libipfw/ipfw_rule.h"
#include "vtrd_limit_fixture.h"

using namespace limittest;

namespace
{

using Bytes = std::vector<uint8_t>;

// Devices 10 to 13 sit on ports 0 to 3.
constexpr uint32_t DEV_CLIENT = 10, DEV_NETWORK = 11, DEV_NETWORK_DENIED = 12,
                   DEV_CLIENT_DENIED = 13;

// The low bits of the first octet, 0x02, mark a locally administered unicast address. Several
// checks compare an outgoing frame's first twelve bytes with these two arrays, so they must stay
// different from each other.
const uint8_t client_mac[6] = {0x02, 0, 0, 0, 0, 1}; // client1
const uint8_t server_mac[6] = {0x02, 0, 0, 0, 0, 2};

// What the devices sent (vtrd_test::capture).
using wire = vtrd_test::sent_packet;
// Returns a reference to the capture vector itself, so clearing through it really empties the
// record. Frames left over from an earlier send would break the checks that exactly one was sent.
std::vector<wire> &wires()
{
    return vtrd_test::sent;
}

// Stores in network byte order whatever the host's order: 0x0806 at offset 12 becomes 08 then 06.
// Bits above the low sixteen are dropped, and the caller must have sized the buffer to at least at
// + 2.
void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// Adds only the 14-byte header, with no padding to the Ethernet minimum and no trailing check
// sequence. A 28-byte ARP body thus gives a 42-byte frame, and tests can compare sizes and bytes
// exactly.
Bytes ether(const uint8_t *dst, const uint8_t *src, unsigned type, const Bytes &payload)
{
    Bytes f(14 + payload.size());
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    put16(f, 12, type);
    if (!payload.empty())
        memcpy(f.data() + 14, payload.data(), payload.size());
    return f;
}

// An IPv4 TCP segment from the client to the server with valid checksums.
Bytes tcp4(unsigned dport, uint8_t flags, const std::string &data = "", bool to_client = false)
{
    // 20 bytes of IP header, 20 of TCP header, then the data. Zero filling matters: both checksum
    // fields must read as zero while their sums are computed.
    Bytes ip(40 + data.size(), 0);
    ip[0] = 0x45;
    put16(ip, 2, unsigned(ip.size()));
    ip[8] = 64;
    ip[9] = IPPROTO_TCP;
    // inet_addr already yields network byte order, so the four bytes are copied as they are. With
    // to_client set the two addresses trade places, as the ports and MAC addresses do further
    // down.
    uint32_t a = inet_addr("192.0.2.10"), b = inet_addr("198.51.100.1");
    memcpy(&ip[to_client ? 16 : 12], &a, 4);
    memcpy(&ip[to_client ? 12 : 16], &b, 4);
    // The sum runs over the header as it lies in memory, so the complement is copied back without
    // a byte swap. Anything changed in the IP header after this point would make it wrong.
    uint16_t hs = uint16_t(~csum_fn(0, ip.data(), 20));
    memcpy(&ip[10], &hs, 2);
    uint8_t *t = &ip[20];
    // dport names the server's port in both directions. The client's port is fixed at 0xc001,
    // 49153: a call with 443 gives 49153 to 443, and with to_client set 443 to 49153, so the two
    // belong to the same connection.
    t[0] = to_client ? uint8_t(dport >> 8) : 0xc0;
    t[1] = to_client ? uint8_t(dport) : 0x01;
    t[2] = to_client ? 0xc0 : uint8_t(dport >> 8);
    t[3] = to_client ? 0x01 : uint8_t(dport);
    t[7] = 1;  // sequence number
    // The upper four bits hold the header length in 32-bit words: 5 words are 20 bytes, so there
    // are no TCP options.
    t[12] = 5 << 4;
    t[13] = flags;
    t[15] = 0xff; // window
    memcpy(t + 20, data.data(), data.size());
    // The pseudo-header sum needs the addresses and protocol as a struct iphdr; copying them into
    // a local one avoids reading the byte vector through a misaligned or wrongly typed pointer.
    // The length passed is TCP header plus data, without the IP header.
    struct iphdr hdr;
    memcpy(&hdr, ip.data(), sizeof(hdr));
    uint16_t pseudo = csum_pseudo_inet(&hdr, uint16_t(20 + data.size()));
    // Starts from the pseudo-header sum and runs on over header and data, so it has to come after
    // the ports, flags and payload are in place.
    uint16_t ts = uint16_t(~csum_fn(pseudo, t, 20 + data.size()));
    memcpy(t + 16, &ts, 2);
    return ether(to_client ? client_mac : server_mac, to_client ? server_mac : client_mac, 0x0800,
                 ip);
}

Bytes udp6()
{
    // 40 bytes of IPv6 header and a bare 8-byte UDP header. The IPv6 length field counts only what
    // follows its own header, so it and the UDP length are both 8.
    Bytes ip(48, 0);
    ip[0] = 0x60;
    put16(ip, 4, 8);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    inet_pton(AF_INET6, "2001:db8::10", &ip[8]);
    inet_pton(AF_INET6, "2001:db8:1::1", &ip[24]);
    put16(ip, 40, 5000);
    put16(ip, 42, 53);
    put16(ip, 44, 8);
    return ether(server_mac, client_mac, 0x86DD, ip);
}

// The eight fixed bytes say Ethernet, IPv4, address lengths 6 and 4, opcode 1 (request); the
// addresses stay zero. A body of 28 is a whole ARP packet, while a smaller one makes a truncated
// packet: 10 bytes still hold the opcode but not the addresses.
Bytes arp_request(size_t body = 28)
{
    Bytes a(body, 0);
    const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
    memcpy(a.data(), head, std::min(body, sizeof(head)));
    return ether((const uint8_t *)"\xff\xff\xff\xff\xff\xff", client_mac, 0x0806, a);
}

// Fixture holding one filter node with a flow and a device on each of its four ports. Its helpers
// go through the control handlers rather than into the node's structures, so message layout and
// validation are tested along with the filtering.
class Filter : public LimitNode
{
  protected:
    void SetUp() override
    {
        LimitNode::SetUp();
        csum_init();
        wires().clear();
        make(VTRD_NODE_FILTER);
        // The two side-port devices are added here, and the port follows from the device number:
        // 12 - 10 gives port 2 and 13 - 10 gives port 3. Renumbering the constants would therefore
        // change the wiring.
        for (uint32_t id : {DEV_NETWORK_DENIED, DEV_CLIENT_DENIED}) {
            ASSERT_EQ(add_device(id), 160);
            ASSERT_EQ(vtrd_node_attach(flow->node, id - DEV_CLIENT,
                                       vtrd_table_find_device(ctl->table, id), 0),
                      0);
        }
        // Runs last because the lookup result is used without a check: all four devices must be in
        // the table by now. From here on, frames land in wires() instead of going out.
        for (uint32_t id = DEV_CLIENT; id <= DEV_CLIENT_DENIED; id++)
            vtrd_table_find_device(ctl->table, id)->ops.transmit = vtrd_test::capture;
    }

    struct vtrd_filter *filter() { return container_of(flow->node, struct vtrd_filter, node); }

    // Hands back the node's verdict, 0 or -1 in these tests. The flow input does not use up the
    // caller's reference, so the packet is released here whatever the result.
    int send(unsigned port, const Bytes &frame)
    {
        struct packet *p = packet_alloc(pool, frame.size());
        EXPECT_NE(p, nullptr);
        memcpy(p->data, frame.data(), frame.size());
        int r = vtrd_flow_input(flow, port, p);
        packet_release(p);
        return r;
    }

    // The device the frame left through (0: none) and what it carried.
    wire through(unsigned port, const Bytes &frame)
    {
        // Dropping earlier frames first makes the count below speak for this frame alone. Two
        // frames sent would give the same empty result as none, so a duplicate also fails the
        // caller's device check.
        wires().clear();
        int r = send(port, frame);
        if (wires().size() != 1)
            return {};
        EXPECT_EQ(r, 0);
        return wires().front();
    }

    int install_rules(const std::vector<const char *> &texts, uint32_t append = 0)
    {
        // The size is an 8-byte message header, 20 fixed bytes with address and count, then 528
        // bytes a rule: two rules make 1084. Offsets given to body() leave out the message header,
        // so the second rule starts at 548.
        Msg m(VANTRELD_MSG_INSTALL_RULES, 8 + 20 + 528 * texts.size());
        // The status field carries the mode: 0 replaces the list, 1 adds to its end.
        m->status = append;
        m->u.install_rules.addr = {node_id, flow_id};
        m->u.install_rules.count = uint32_t(texts.size());
        for (size_t i = 0; i < texts.size(); i++) {
            struct ipfw_rule_spec spec;
            EXPECT_EQ(ipfw_parse_rule(&spec, texts[i], 1), 0) << texts[i];
            memcpy(m.body(20 + 528 * i), &spec, sizeof(spec));
        }
        return call(vtrd_ctl_cmd_install_rules, m);
    }

    // Same layout as the rule message but with 80 bytes an entry. An empty list is a valid request
    // that clears the old one; the copy is skipped then because an empty vector's data pointer may
    // be null.
    int install_acl(const std::vector<struct macfw_rule_spec> &rules, uint32_t append = 0)
    {
        Msg m(VANTRELD_MSG_INSTALL_ACL, 8 + 20 + 80 * rules.size());
        m->status = append;
        m->u.install_acl.addr = {node_id, flow_id};
        m->u.install_acl.count = uint32_t(rules.size());
        if (!rules.empty())
            memcpy(m.body(20), rules.data(), 80 * rules.size());
        return call(vtrd_ctl_cmd_install_acl, m);
    }

    // Install-URL with `length` bytes of `text` (its terminator included
    // when length says so).
    int install_url(const char *text, size_t length)
    {
        Msg m(VANTRELD_MSG_INSTALL_URL, 8 + 20 + length);
        m->u.install_url.addr = {node_id, flow_id};
        m->u.install_url.length = uint32_t(length);
        if (length)
            memcpy(m.body(20), text, length);
        return call(vtrd_ctl_cmd_install_url, m);
    }
    // Counts the terminator in, as the command requires, so an empty string is sent with length 1
    // and removes the URL.
    int install_url(const std::string &url) { return install_url(url.c_str(), url.size() + 1); }

    // Get-URL: the reply's count and text.
    std::pair<uint32_t, std::string> get_url()
    {
        Msg m(VANTRELD_MSG_GET_URL);
        m->u.install_url.addr = {node_id, flow_id};
        EXPECT_GT(call(vtrd_ctl_cmd_get_url, m), 0);
        return {m.get<uint32_t>(0), reinterpret_cast<char *>(m.body(4))};
    }

    // Passes a negative handler result through, so a failed command cannot be mistaken for a
    // count. The rule and MAC list queries both take the node and flow address and put their count
    // first in the reply.
    int count_rules(CmdTest::handler h, uint32_t type)
    {
        Msg m(type);
        m->u.install_url.addr = {node_id, flow_id};
        int r = call(h, m);
        return r < 0 ? r : int(m.get<uint32_t>(0));
    }
};

// Baseline for the other tests: an unconfigured filter hands frames from port 0 to port 1 and back
// byte for byte. The 13-byte frame is one short of an Ethernet header and must be refused before
// anything reads its type.
TEST_F(Filter, RecordAndEmptyFiltersPassEverything)
{
    const struct vtrd_node_mib &mib = flow->node->mib;
    EXPECT_EQ(mib.vtrNodeType, VTRD_NODE_FILTER);
    for (auto &p : mib.vtrNodePort)
        EXPECT_EQ(vtrd_port_encap(p.vtrPortFlags), VTRD_ENCAP_ETHER);
    // With no list, rules or URL, IP and other traffic crosses unchanged.
    for (const Bytes &f : {tcp4(80, 0x02), udp6(), arp_request()}) {
        for (unsigned port : {0u, 1u}) {
            wire w = through(port, f);
            EXPECT_EQ(w.dev, port == 0 ? DEV_NETWORK : DEV_CLIENT);
            EXPECT_EQ(w.data, f);
        }
    }
    // The side ports take nothing in, and no frame is shorter than its header.
    wires().clear();
    EXPECT_EQ(send(2, tcp4(80, 0x02)), -1);
    EXPECT_EQ(send(3, tcp4(80, 0x02)), -1);
    EXPECT_EQ(send(0, Bytes(13, 0)), -1);
    EXPECT_TRUE(wires().empty());
}

// The built-in rule is compared as raw bytes with what the parser makes of the same text. The two
// fixed offsets are checked as well because a layout shift shared by both sides would slip past
// the comparison.
TEST_F(Filter, WebRuleIsTcpToPort80)
{
    struct ipfw_rule_spec parsed;
    ASSERT_EQ(ipfw_parse_rule(&parsed, "permit in 6 from any to any 80", 1), 0);
    EXPECT_EQ(memcmp(&parsed, &vtrd_filter_web_rule, sizeof(parsed)), 0);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&vtrd_filter_web_rule);
    EXPECT_EQ(b[1], 6);
    EXPECT_EQ(b[181], 1);
}

// Table of rule sets, with or without a redirect URL, and the device the frame must leave by. In
// each row the frame must also come out unchanged, since choosing a port is not meant to edit it.
TEST_F(Filter, RulesChooseThePort)
{
    struct {
        const char *name;
        std::vector<const char *> rules;
        bool url;
        unsigned port;
        Bytes frame;
        uint32_t dev;
    } cases[] = {
        {"deny from the client", {"deny in 6 from any to any 443"}, false, 0, tcp4(443, 0x02),
         DEV_CLIENT_DENIED},
        {"nothing decided", {"deny in 6 from any to any 443"}, false, 0, tcp4(22, 0x02),
         DEV_NETWORK},
        {"permit from the client", {"permit in 6 from any to any 22"}, false, 0, tcp4(22, 0x02),
         DEV_NETWORK},
        {"deny from the network", {"deny out 6 from any 443 to any"}, false, 1,
         tcp4(443, 0x12, "", true), DEV_NETWORK_DENIED},
        {"network default", {"deny out 17 from any to any"}, false, 1, tcp4(443, 0x12, "", true),
         DEV_CLIENT},
        {"IPv6 denied", {"deny in 17 from any to any"}, false, 0, udp6(), DEV_CLIENT_DENIED},
        {"non-IP skips the rules", {"deny in ip from any to any"}, false, 0, arp_request(),
         DEV_NETWORK},
        {"a permit beats the redirect", {"permit in 6 from any to any 80"}, true, 0,
         tcp4(80, 0x02), DEV_NETWORK},
        {"denied, not web", {"deny in ip from any to any"}, true, 0, tcp4(443, 0x02),
         DEV_CLIENT_DENIED},
        {"undecided, not web", {"deny in 17 from any to any"}, true, 0, tcp4(443, 0x02),
         DEV_NETWORK},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both installs replace what the previous row left, and the empty URL removes an earlier
        // one. Without that, the rows would depend on their order.
        ASSERT_EQ(install_rules(c.rules), 0);
        ASSERT_EQ(install_url(c.url ? "http://portal.example/" : ""), 0);
        wire w = through(c.port, c.frame);
        EXPECT_EQ(w.dev, c.dev);
        EXPECT_EQ(w.data, c.frame);
    }
}

TEST_F(Filter, DeniedWebRequestsAreAnsweredBackToTheClient)
{
    ASSERT_EQ(install_url("http://portal.example/login"), 0);
    // The second pass adds a rule denying all IP. The result must stay the same, which shows that
    // a web request is redirected both when the rules leave it undecided and when they deny it.
    for (bool rules : {false, true}) {
        SCOPED_TRACE(rules ? "rules deny" : "no rules");
        if (rules) {
            ASSERT_EQ(install_rules({"deny in ip from any to any"}), 0);
        }
        Bytes syn = tcp4(80, 0x02);
        wire w = through(0, syn);
        ASSERT_EQ(w.dev, DEV_CLIENT);
        ASSERT_GE(w.data.size(), 14u + 40u);
        // Addressed back to the client, from the server it asked for.
        EXPECT_EQ(memcmp(&w.data[0], client_mac, 6), 0);
        EXPECT_EQ(memcmp(&w.data[6], server_mac, 6), 0);
        EXPECT_EQ(w.data[12], 0x08);
        // The answer's source address, at 12 in its IP header, must equal the request's
        // destination address, at 16. The client would not accept a reply from another host as
        // part of its connection.
        EXPECT_EQ(memcmp(&w.data[14 + 12], &syn[14 + 16], 4), 0);
        EXPECT_EQ(w.data[14 + 20 + 13], 0x12); // SYN ACK
        // A bare ACK the redirect does not expect is refused: side port.
        EXPECT_EQ(through(0, tcp4(80, 0x10)).dev, DEV_CLIENT_DENIED);
    }
    Msg m(VANTRELD_MSG_GET_TCPIP);
    m.put<uint32_t>(0, node_id);
    ASSERT_EQ(call(vtrd_ctl_cmd_get_tcpip, m), 8 + 128);
    struct redirect_tcpip stats = m.get<struct redirect_tcpip>(0);
    // One for the SYN of each pass; the two refused bare ACKs open nothing.
    EXPECT_EQ(stats.tcp_passive_opens, 2u);
    EXPECT_EQ(stats.ip[0].version, 4u);
}

// Receive paths (UDP/IP device, station receive) hold a reference of their
// own across the chain: the request is still answered, without touching the
// bytes the other holder sees.
TEST_F(Filter, SharedWebRequestIsAnsweredInACopy)
{
    ASSERT_EQ(install_url("http://portal.example/login"), 0);
    Bytes syn = tcp4(80, 0x02);
    struct packet *p = packet_alloc(pool, syn.size());
    ASSERT_NE(p, nullptr);
    memcpy(p->data, syn.data(), syn.size());
    // The second reference stands for another holder of the packet and is what forces the copy;
    // with a single one the frame could be edited in place.
    packet_hold(p);
    wires().clear();
    EXPECT_EQ(vtrd_flow_input(flow, 0, p), 0);
    ASSERT_EQ(wires().size(), 1u);
    EXPECT_EQ(wires()[0].dev, DEV_CLIENT);
    ASSERT_GE(wires()[0].data.size(), 14u + 40u);
    EXPECT_EQ(memcmp(&wires()[0].data[0], client_mac, 6), 0);
    EXPECT_EQ(wires()[0].data[14 + 20 + 13], 0x12); // SYN ACK
    Bytes kept(p->length);
    packet_read(p, 0, kept.size(), kept.data());
    EXPECT_EQ(kept, syn);
    // Still the two references taken above: the chain neither kept one nor dropped one, so two
    // releases follow.
    EXPECT_EQ(p->_refcount, 2);
    packet_release(p);
    packet_release(p);
}

// The receive paths and queues hold references of their own: a frame the
// firewalls change reaches the wire changed, as an unshared one does, while
// the other holder finds the bytes it had.
TEST_F(Filter, SharedFramesAreChangedInACopy)
{
    struct macfw_rule_spec rewrite = {};
    rewrite.flags = MACFW_ACTION_REWRITE;
    rewrite.rewrite = MACFW_REWRITE_SRC;
    memcpy(rewrite.new_src, server_mac, 6);
    // Turns the IP frame into an ARP request for the given host. Its case also denies all IP, so
    // the frame reaches the network only if the rules see it after the change.
    struct macfw_rule_spec resolve = {};
    resolve.flags = MACFW_ACTION_RESOLVE;
    resolve.dst_ip = inet_addr("198.51.100.1");
    struct {
        const char *name;
        std::vector<struct macfw_rule_spec> acl;
        std::vector<const char *> rules;
    } cases[] = {
        {"source NAT", {}, {"snat in 6 from any to any src 203.0.113.5 4000-4000"}},
        {"destination NAT", {}, {"dnat in 6 from any to any dst 203.0.113.9 8080"}},
        {"header rewrite", {}, {"rewrite in 6 from any to any dst 203.0.113.9 8080"}},
        {"MAC rewrite", {rewrite}, {}},
        {"ARP request", {resolve}, {"deny in ip from any to any"}},
    };
    const Bytes syn = tcp4(22, 0x02);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(install_acl(c.acl), 0);
        ASSERT_EQ(install_rules(c.rules), 0);
        // What an unshared frame becomes.  The connection keeps its
        // mapping; rules installed afresh make their ARP request again.
        wire alone = through(0, syn);
        ASSERT_EQ(alone.dev, DEV_NETWORK);
        // Makes sure the case really alters the frame; otherwise the comparison of the shared and
        // unshared results would prove nothing.
        ASSERT_NE(alone.data, syn);
        ASSERT_EQ(install_acl(c.acl), 0);
        ASSERT_EQ(install_rules(c.rules), 0);

        struct packet *p = packet_alloc(pool, syn.size());
        ASSERT_NE(p, nullptr);
        memcpy(p->data, syn.data(), syn.size());
        packet_hold(p);
        wires().clear();
        EXPECT_EQ(vtrd_flow_input(flow, 0, p), 0);
        ASSERT_EQ(wires().size(), 1u);
        EXPECT_EQ(wires()[0].dev, DEV_NETWORK);
        EXPECT_EQ(wires()[0].data, alone.data);
        Bytes kept(p->length);
        packet_read(p, 0, kept.size(), kept.data());
        EXPECT_EQ(kept, syn);
        EXPECT_EQ(p->_refcount, 2);
        packet_release(p);
        packet_release(p);
    }
}

TEST_F(Filter, UrlCommands)
{
    EXPECT_EQ(get_url(), (std::pair<uint32_t, std::string>{1, ""}));
    ASSERT_EQ(install_url("http://portal.example/"), 0);
    EXPECT_EQ(get_url(), (std::pair<uint32_t, std::string>{23, "http://portal.example/"}));
    // Refused: the old rule stays.
    EXPECT_EQ(install_url("http://bad url/"), -EINVAL);
    // The text is exactly 23 characters long, so a length of 23 stops just before its terminator.
    EXPECT_EQ(install_url("http://portal.example/x", 23), -EINVAL); // no terminator
    EXPECT_EQ(get_url().second, "http://portal.example/");
    // Get-URL writes no more than its size.
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    // The return value is the full text length without terminator, 22, though only 5 bytes fit:
    // four characters and the terminator. The filler at index 5 shows that the write stopped
    // there.
    EXPECT_EQ(flow->node->ops.ctl_ops->get_url(flow, buf, 5), 22);
    EXPECT_STREQ(buf, "http");
    EXPECT_EQ(buf[5], 'z');
    // An empty text removes it, and the web request goes on to the network.
    ASSERT_EQ(install_url(""), 0);
    EXPECT_EQ(get_url(), (std::pair<uint32_t, std::string>{1, ""}));
    // A length of zero, with no terminator at all, is accepted as removal too, even when no URL is
    // installed.
    ASSERT_EQ(install_url(nullptr, 0), 0);
    EXPECT_EQ(through(0, tcp4(80, 0x02)).dev, DEV_NETWORK);
}

TEST_F(Filter, MacStage)
{
    // Frames that cannot be judged by an ARP rule are denied: out the side port.
    for (unsigned port : {0u, 1u}) {
        struct macfw_rule_spec arp = {};
        arp.flags = MACFW_ACTION_ACCEPT | (port ? MACFW_DIR_OUT : 0);
        arp.arp_require = MACFW_ARP_OPCODE;
        // The set is a bit mask indexed by opcode, so bit 1 admits requests. The 10-byte body is
        // denied although its opcode would match, while the whole packet passes under the same
        // rule.
        arp.arp_opcodes = 1 << 1;
        ASSERT_EQ(install_acl({arp}), 0);
        EXPECT_EQ(through(port, arp_request(10)).dev,
                  port == 0 ? DEV_CLIENT_DENIED : DEV_NETWORK_DENIED);
        EXPECT_EQ(through(port, arp_request()).dev, port == 0 ? DEV_NETWORK : DEV_CLIENT);
    }
    // Rewritten to its own sender: back where it came from.
    struct macfw_rule_spec loop = {};
    // The new destination is the frame's own source address, so the frame is sent out of the port
    // it entered by instead of crossing.
    loop.flags = MACFW_ACTION_REWRITE;
    loop.rewrite = MACFW_REWRITE_DST;
    memcpy(loop.new_dst, client_mac, 6);
    ASSERT_EQ(install_acl({loop}), 0);
    wire w = through(0, tcp4(22, 0x02));
    EXPECT_EQ(w.dev, DEV_CLIENT);
    EXPECT_EQ(memcmp(w.data.data(), client_mac, 6), 0);
    // Turned into an ARP request for an unresolved host: no IP frame any
    // more, so it crosses; the next one within the hold-off is denied.
    struct macfw_rule_spec resolve = {};
    resolve.flags = MACFW_ACTION_RESOLVE;
    resolve.dst_ip = inet_addr("198.51.100.1");
    ASSERT_EQ(install_acl({resolve}), 0);
    ASSERT_EQ(install_rules({"deny in ip from any to any"}), 0);
    w = through(0, tcp4(22, 0x02));
    EXPECT_EQ(w.dev, DEV_NETWORK);
    // 14 bytes of Ethernet header and 28 of ARP: the TCP segment is gone, and the type bytes
    // checked next read 0x0806.
    EXPECT_EQ(w.data.size(), 42u);
    EXPECT_EQ(w.data[12], 0x08);
    EXPECT_EQ(w.data[13], 0x06);
    EXPECT_EQ(through(0, tcp4(22, 0x02)).dev, DEV_CLIENT_DENIED);
}

TEST_F(Filter, InstallAndGetLists)
{
    struct macfw_rule_spec a = {}, bad = {};
    a.flags = MACFW_ACTION_ACCEPT;
    a.ethertype = htons(0x0800);
    bad.src_set = MACFW_SET_MAX + 1;
    // A failure keeps the rules before it; replace and append.
    EXPECT_EQ(install_acl({a, bad, a}), -EINVAL);
    EXPECT_EQ(count_rules(vtrd_ctl_cmd_get_acl, VANTRELD_MSG_GET_ACL), 1);
    EXPECT_EQ(install_acl({a, a}, 1), 0);
    EXPECT_EQ(count_rules(vtrd_ctl_cmd_get_acl, VANTRELD_MSG_GET_ACL), 3);
    EXPECT_EQ(install_acl({}), 0);
    EXPECT_EQ(count_rules(vtrd_ctl_cmd_get_acl, VANTRELD_MSG_GET_ACL), 0);

    ASSERT_EQ(install_rules({"deny in 6 from any to any 443", "permit in ip from any to any"}), 0);
    ASSERT_EQ(install_rules({"deny out 17 from any to any"}, 1), 0);
    Msg m(VANTRELD_MSG_GET_RULES);
    m->u.install_url.addr = {node_id, flow_id};
    // Message header, 4-byte count and three rules, 1596 bytes. The appended rule must be the
    // last, at body offset 4 + 2 * 528 = 1060, because order decides which rule matches first.
    ASSERT_EQ(call(vtrd_ctl_cmd_get_rules, m), 8 + 4 + 3 * 528);
    struct ipfw_rule_spec third;
    ASSERT_EQ(ipfw_parse_rule(&third, "deny out 17 from any to any", 1), 0);
    EXPECT_EQ(memcmp(m.body(4 + 2 * 528), &third, sizeof(third)), 0);
    struct ipfw_rule_spec invalid = {};
    // This action is not accepted from an install message. It is sent as an append, so the three
    // rules already there must survive the refusal.
    invalid.action = IPFW_DNAT_REV;
    Msg bad_rules(VANTRELD_MSG_INSTALL_RULES, 8 + 20 + 528);
    bad_rules->status = 1;
    bad_rules->u.install_rules.addr = {node_id, flow_id};
    bad_rules->u.install_rules.count = 1;
    memcpy(bad_rules.body(20), &invalid, sizeof(invalid));
    EXPECT_EQ(call(vtrd_ctl_cmd_install_rules, bad_rules), -EINVAL);
    EXPECT_EQ(count_rules(vtrd_ctl_cmd_get_rules, VANTRELD_MSG_GET_RULES), 3);
}

TEST_F(Filter, NodeCommands)
{
    // A node without flows: no instance yet.
    int bare_id = add_node(VTRD_NODE_FILTER);
    ASSERT_GT(bare_id, 0);
    Msg tcpip(VANTRELD_MSG_GET_TCPIP);
    tcpip.put<uint32_t>(0, uint32_t(bare_id));
    ASSERT_EQ(call(vtrd_ctl_cmd_get_tcpip, tcpip), 8 + 128);
    struct redirect_tcpip zero = {};
    zero.ip[0].version = 4;
    zero.ip[1].version = 6;
    struct redirect_tcpip got = tcpip.get<struct redirect_tcpip>(0);
    EXPECT_EQ(memcmp(&got, &zero, sizeof(got)), 0);

    // Tune-IPFW until the firewall exists.
    Msg tune(VANTRELD_MSG_TUNE_IPFW);
    tune.put<uint32_t>(0, uint32_t(bare_id));
    struct ipfw_config cfg = {1, 2, 3, 4, 5};
    memcpy(tune.body(4), &cfg, sizeof(cfg));
    // Has to come before the host set calls below, which create the firewall and so close the
    // window for tuning. The fixture's own node already has a flow, and with it a firewall, hence
    // -EBUSY there.
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_ipfw, tune), 0);
    Msg get(VANTRELD_MSG_GET_IPFW);
    get.put<uint32_t>(0, uint32_t(bare_id));
    ASSERT_EQ(call(vtrd_ctl_cmd_get_ipfw, get), 8 + 20);
    EXPECT_EQ(get.get<struct ipfw_config>(0).udp, 3u);
    tune.put<uint32_t>(0, node_id);
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_ipfw, tune), -EBUSY);

    // Host sets: replace, add, remove; an over-long name is refused.
    auto hostset = [&](uint32_t op, const std::string &name) {
        Msg m(VANTRELD_MSG_TUNE_HOSTSET, 8 + 12 + name.size() + 1);
        m->status = op;
        m.put<uint32_t>(0, uint32_t(bare_id));
        m.put<uint32_t>(4, 7);
        m.put<uint32_t>(8, uint32_t(name.size() + 1));
        memcpy(m.body(12), name.c_str(), name.size() + 1);
        return call(vtrd_ctl_cmd_tune_hostset, m);
    };
    auto hosts = [&]() {
        Msg m(VANTRELD_MSG_GET_HOSTSET);
        m.put<uint32_t>(0, uint32_t(bare_id));
        m.put<uint32_t>(4, 7);
        EXPECT_GT(call(vtrd_ctl_cmd_get_hostset, m), 0);
        return m.get<uint32_t>(0);
    };
    EXPECT_EQ(hosts(), 0u);
    EXPECT_EQ(hostset(1, "a.example"), 0);
    EXPECT_EQ(hostset(1, "b.example"), 0);
    EXPECT_EQ(hosts(), 2u);
    EXPECT_EQ(hostset(2, "a.example"), 0);
    EXPECT_EQ(hosts(), 1u);
    EXPECT_EQ(hostset(0, "c.example"), 0);
    EXPECT_EQ(hosts(), 1u);
    EXPECT_EQ(hostset(0, ""), 0);
    EXPECT_EQ(hosts(), 0u);
    EXPECT_EQ(hostset(1, std::string(254, 'a')), -EINVAL);
    // The firewall came with the host set: its timeouts are fixed now.
    tune.put<uint32_t>(0, uint32_t(bare_id));
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_ipfw, tune), -EBUSY);

    // MAC sets likewise.
    auto macset = [&](uint32_t op, const uint8_t *mac) {
        Msg m(VANTRELD_MSG_TUNE_MACSET);
        m->status = op;
        m.put<uint32_t>(0, uint32_t(bare_id));
        m.put<uint32_t>(4, 3);
        if (mac)
            memcpy(m.body(8), mac, 6);
        return call(vtrd_ctl_cmd_tune_macset, m);
    };
    auto macs = [&]() {
        Msg m(VANTRELD_MSG_GET_MACSET);
        m.put<uint32_t>(0, uint32_t(bare_id));
        m.put<uint32_t>(4, 3);
        EXPECT_GT(call(vtrd_ctl_cmd_get_macset, m), 0);
        return m.get<uint32_t>(0);
    };
    EXPECT_EQ(macs(), 0u);
    EXPECT_EQ(macset(1, client_mac), 0);
    EXPECT_EQ(macset(1, server_mac), 0);
    EXPECT_EQ(macs(), 2u);
    EXPECT_EQ(macset(2, client_mac), 0);
    EXPECT_EQ(macs(), 1u);
    EXPECT_EQ(macset(0, nullptr), 0);
    EXPECT_EQ(macs(), 0u);
    Msg far(VANTRELD_MSG_TUNE_MACSET);
    far->status = 1;
    far.put<uint32_t>(0, uint32_t(bare_id));
    // One past the highest set number; the refusal keeps the number from being used as an index
    // out of range.
    far.put<uint32_t>(4, MACFW_SET_MAX + 1);
    memcpy(far.body(8), client_mac, 6);
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_macset, far), -EINVAL);
}

// A keep-state rule makes the permitted SYN leave a tracking entry. No answer is ever sent, so the
// entry stays half-open and must disappear by timeout alone.
TEST_F(Filter, TrackingAndExpiry)
{
    ASSERT_EQ(install_rules({"permit in 6 from any to any keep-state"}), 0);
    EXPECT_EQ(through(0, tcp4(22, 0x02)).dev, DEV_NETWORK);
    auto tracked = [&]() {
        Msg m(VANTRELD_MSG_GET_TRACKING);
        m.put<uint32_t>(0, node_id);
        EXPECT_GT(call(vtrd_ctl_cmd_get_tracking, m), 0);
        return m.get<uint32_t>(0);
    };
    EXPECT_EQ(tracked(), 1u);
    // The expiry runs every second and lets the half-open connection go.
    for (int s = 0; s < 70; s++)
        advance(1000000);
    EXPECT_EQ(tracked(), 0u);
}

} // namespace
