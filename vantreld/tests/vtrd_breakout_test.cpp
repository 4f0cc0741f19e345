/*
 * Pushes single frames into a breakout node and compares the devices they leave by with an exact
 * list, then works the same node through its control commands. Port 0 is the client's side, ports
 * 1 and 2 are the two ways out. The node remembers connections between frames, so the steps of a
 * test form one story: a SYN or an answer sets the binding that later steps rely on, and
 * reordering them changes the expected results. Rules are installed through the control side and
 * judge the client's frames. Some tests go below the step tables and call the input functions
 * directly, to look at references, packet bytes and return values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "vtrd_breakout_fixture.h"

using namespace breakouttest;

namespace
{

using Ways = std::vector<uint32_t>;
// Lists are compared element by element, so BOTH also fixes the order in which the copies are
// reported: way 2 first, then way 1. NONE stands for a frame that nothing transmitted.
const Ways NONE = {}, WAY1 = {DEV_WAY1}, WAY2 = {DEV_WAY2}, CLIENT = {DEV_CLIENT},
           BOTH = {DEV_WAY2, DEV_WAY1};

// One frame and its expected outcome. The port is the node's input port (0 client, 1 way 1, 2 way
// 2), and `expect` must match the whole list, so an extra copy fails as much as a missing one.
struct step {
    const char *what;
    unsigned port;
    frame fr;
    Ways expect;
};

class Breakout : public BreakoutNode
{
  protected:
    // The base fixture has to be up before the node can be built on it. BreakoutControl leaves out
    // the second call, because some of its tests need the node in an earlier state.
    void SetUp() override
    {
        BreakoutNode::SetUp();
        make_breakout();
    }

    // Steps are checked with EXPECT, so a wrong one is reported and the rest still run. As state
    // carries over from step to step, read the first failure first: later ones may only follow
    // from it.
    void run(const std::vector<step> &steps)
    {
        for (auto &s : steps)
            EXPECT_EQ(ways(s.port, s.fr), s.expect) << s.what;
    }
};

const frame tcp;                         // 10.0.0.2:40000 -> 192.0.2.1:80
// Differs from `tcp` in the destination alone. It is treated differently only after a test has
// installed the deny rule for this address.
const frame denied = [] {                // to the address the rules deny
    frame f;
    f.dst = "192.0.2.99";
    return f;
}();
// Keeps the default addresses and source port, so in a test that also sends `tcp` the two share
// both hosts.
const frame udp = [] {
    frame f;
    f.proto = 17;
    f.dport = 53;
    return f;
}();
// ARP belongs to no connection, so the tests can inject this same frame at any of the three ports
// without building a reply from it.
const frame arp = [] {
    frame f;
    f.ethertype = ARP;
    return f;
}();

TEST_F(Breakout, WaysWithoutRules)
{
    // One source port higher is enough to be another connection. It is sent without a SYN while
    // its neighbour from port 40000 is already bound, which shows that a binding covers one
    // connection and not the pair of hosts.
    frame other = tcp;
    other.sport = 40001;
    run({
        {"SYN binds to way 1", 0, tcp.with(SYN), WAY1},
        {"answer from way 1", 1, tcp.reply(SYN | ACK), CLIENT},
        {"the rest of the connection", 0, tcp, WAY1},
        {"never seen starting: both ways", 0, other, BOTH},
        {"UDP", 0, udp, WAY1},
        {"ARP from the client", 0, arp, WAY1},
        {"ARP from way 1", 1, arp, CLIENT},
        {"ARP from way 2", 2, arp, CLIENT},
        {"a reset from the connection's own way", 1, tcp.reply(RST | ACK), CLIENT},
    });
}

// The same ways for IPv6, whose headers and connection keys differ.
TEST_F(Breakout, IPv6TakesTheSameWays)
{
    frame t6;
    t6.src = "2001:db8::2";
    t6.dst = "2001:db8:1::1";
    // The copies are taken after the addresses are set, so each starts as the same IPv6 frame and
    // changes only what its steps need.
    frame denied6 = t6, other6 = t6, udp6 = t6;
    denied6.dst = "2001:db8:1::99";
    other6.sport = 40001;
    udp6.proto = 17;
    udp6.dport = 53;
    ASSERT_EQ(install_rules({"deny in ip from any to 2001:db8:1::99"}), 0);
    run({
        {"SYN binds to way 1", 0, t6.with(SYN), WAY1},
        {"answer from way 1", 1, t6.reply(SYN | ACK), CLIENT},
        {"the rest of the connection", 0, t6, WAY1},
        {"SYN denied by the rules", 0, denied6.with(SYN), WAY2},
        {"answer from way 2", 2, denied6.reply(SYN | ACK), CLIENT},
        {"the rest of the denied connection", 0, denied6, WAY2},
        {"a reset from way 1 is kept from the client", 1, denied6.reply(RST), NONE},
        {"never seen starting: both ways", 0, other6, BOTH},
        {"UDP", 0, udp6, WAY1},
    });
}

// A connection sent both ways is reset for the client only when both ways
// have reset it: one way alone may not know the connection at all.
TEST_F(Breakout, ResetOfUnboundConnectionNeedsBothWays)
{
    // The first step must come without a SYN, or the connection would be bound to way 1. The node
    // then has to remember the first reset: the one from way 2 is swallowed, and the one from way
    // 1 completes the pair and is passed on, so the client sees exactly one.
    run({
        {"untracked", 0, tcp, BOTH},
        {"way 2 resets: kept from the client", 2, tcp.reply(RST), NONE},
        {"way 1 resets too: the client sees it", 1, tcp.reply(RST), CLIENT},
    });
}

TEST_F(Breakout, DeniedConnectionsTakeWayTwo)
{
    // The rule says "ip", so it covers the TCP and the UDP frames to this address alike. The FIN
    // step after the withheld reset shows that a reset from the wrong way leaves the binding to
    // way 2 in place.
    ASSERT_EQ(install_rules({"deny in ip from any to 192.0.2.99"}), 0);
    frame udp_denied = udp;
    udp_denied.dst = "192.0.2.99";
    run({
        {"SYN denied by the rules", 0, denied.with(SYN), WAY2},
        {"answer from way 2", 2, denied.reply(SYN | ACK), CLIENT},
        {"the rest of the connection", 0, denied, WAY2},
        {"a reset from way 1 is kept from the client", 1, denied.reply(RST), NONE},
        {"the connection still takes way 2", 0, denied.with(ACK | FIN), WAY2},
        {"a reset from way 2 passes", 2, denied.reply(RST | ACK), CLIENT},
        {"a permitted SYN", 0, tcp.with(SYN), WAY1},
        {"UDP denied", 0, udp_denied, WAY2},
        {"UDP permitted", 0, udp, WAY1},
    });
}

TEST_F(Breakout, AnswerBindsConnectionSeenBothWays)
{
    // No SYN was seen, so the connection starts unbound and goes both ways. The answer from way 1
    // does two things: it reaches the client and it binds. From then on way 2's reset is that of a
    // stranger and is dropped, without waiting for a second one.
    run({
        {"untracked", 0, tcp, BOTH},
        {"way 1 answers", 1, tcp.reply(ACK), CLIENT},
        {"bound to way 1 now", 0, tcp, WAY1},
        {"way 2 resets: the client must not see it", 2, tcp.reply(RST), NONE},
    });
}

// An answer binds a connection nobody bound yet, but a segment or datagram
// from the other way must not move a bound one: that would send the rest of
// it (for a denied connection: to the way the rules keep it from) both ways.
TEST_F(Breakout, StrayAnswersFromTheOtherWayMoveNothing)
{
    ASSERT_EQ(install_rules({"deny in ip from any to 192.0.2.99"}), 0);
    // The stray segments do reach the client. What matters is the client's next frame after each
    // of them, which must still leave by the one way it was bound to.
    run({
        {"SYN denied by the rules", 0, denied.with(SYN), WAY2},
        {"answer from way 2", 2, denied.reply(SYN | ACK), CLIENT},
        {"a segment from way 1", 1, denied.reply(ACK), CLIENT},
        {"the denied connection keeps to way 2", 0, denied, WAY2},
        {"a permitted SYN", 0, tcp.with(SYN), WAY1},
        {"answer from way 1", 1, tcp.reply(SYN | ACK), CLIENT},
        {"a segment from way 2", 2, tcp.reply(ACK), CLIENT},
        {"the connection keeps to way 1", 0, tcp, WAY1},
        {"UDP", 0, udp, WAY1},
        {"answered by way 1", 1, udp.reply(0), CLIENT},
        {"a datagram from way 2", 2, udp.reply(0), CLIENT},
        {"UDP keeps to way 1", 0, udp, WAY1},
    });
}

// A rewriting rule's verdict is neither permit nor deny: such packets leave
// only by way 2, and only on a connection bound there.
TEST_F(Breakout, RewrittenPacketsOnlyByWayTwo)
{
    // The binding to way 2 has to be made under the deny rule, since the rewriting rules would
    // refuse the SYN. The second install replaces the rule list but not the connection, so
    // `denied` is still bound when it is rewritten.
    ASSERT_EQ(install_rules({"deny in ip from any to 192.0.2.99"}), 0);
    ASSERT_EQ(ways(0, denied.with(SYN)), WAY2);
    ASSERT_EQ(install_rules({"rewrite in 6 from any to any tcpmss 1200",
                             "permit in ip from any to any"}),
              0);
    run({
        {"rewritten, bound to way 2", 0, denied, WAY2},
        {"rewritten, unbound: refused", 0, tcp.with(SYN), NONE},
    });
}

// A frame that other holders keep (receive paths hold one across the
// chain) is rewritten in a copy: what leaves is clamped, what they hold is not.
TEST_F(Breakout, SharedFramesAreRewrittenInACopy)
{
    ASSERT_EQ(install_rules({"deny in ip from any to 192.0.2.99"}), 0);
    // Binds the connection to way 2 first, because a rewritten frame is sent only on such a
    // connection.
    ASSERT_EQ(ways(0, denied.with(SYN)), WAY2);
    ASSERT_EQ(install_rules({"rewrite in 6 from any to any tcpmss 1200",
                             "permit in ip from any to any"}),
              0);
    // The SYN with an MSS option of 1460.
    std::vector<uint8_t> b = denied.with(SYN).bytes();
    // TCP option kind 2, length 4, value 0x05b4 = 1460. It goes at the very end of the frame,
    // where the checks below find the value in the last two bytes.
    const uint8_t mss[4] = {2, 4, 0x05, 0xb4};
    b.insert(b.end(), mss, mss + 4);
    // The low byte of the IPv4 total length, behind the 14-byte Ethernet header. Writing one byte
    // is enough while the packet stays below 256 bytes.
    b[14 + 3] = uint8_t(b.size() - 14);
    // The TCP data offset is counted in 32-bit words: 6 words are 24 bytes, the 20-byte header and
    // the 4-byte option. Left at 5, the option would count as payload and there would be no MSS to
    // clamp.
    b[14 + 20 + 12] = 0x60;
    struct packet *p = packet_from_buffer(pool, b.data(), b.size());
    ASSERT_NE(p, nullptr);
    // The second reference is what makes the frame shared; without it the test would not cover the
    // copy.
    packet_hold(p);
    // The bytes that leave are needed here, while ways() yields only device IDs, so way 2's
    // transmit function is replaced by one that records the frame.
    vtrd_table_find_device(ctl->table, DEV_WAY2)->ops.transmit = vtrd_test::capture;
    vtrd_test::sent.clear();
    EXPECT_EQ(vtrd_flow_input(flow, 0, p), 0);
    ASSERT_EQ(vtrd_test::sent.size(), 1u);
    EXPECT_EQ(vtrd_test::sent[0].dev, DEV_WAY2);
    ASSERT_EQ(vtrd_test::sent[0].data.size(), b.size());
    // The value is in network byte order: 0x04 and 0xb0 give 1200.
    EXPECT_EQ(vtrd_test::sent[0].data[b.size() - 2] << 8 | vtrd_test::sent[0].data[b.size() - 1],
              1200);
    // The held packet must still read 1460. Its count of 2 shows that sending neither kept nor
    // dropped a reference, so both are released here.
    std::vector<uint8_t> kept(p->length);
    packet_read(p, 0, kept.size(), kept.data());
    EXPECT_EQ(kept, b);
    EXPECT_EQ(p->_refcount, 2);
    packet_release(p);
    packet_release(p);
}

// A refused frame goes back to the caller as it came: header in place, the
// caller's reference untouched (the fixture checks the pool for leaks).
TEST_F(Breakout, RefusedFramesComeBackWhole)
{
    ASSERT_EQ(install_rules({"deny in ip from any to 192.0.2.99"}), 0);
    ASSERT_EQ(ways(0, denied.with(SYN)), WAY2);
    std::vector<uint8_t> b = denied.reply(RST).bytes();
    struct packet *p = packet_from_buffer(pool, b.data(), b.size());
    ASSERT_NE(p, nullptr);
    // An arbitrary mark, checked again after the refusal to show that the tag comes back unchanged
    // too.
    VTRD_TAG(p)->scope = 7;
    // A reset from way 1 for a connection bound to way 2. The frame is refused with -1 and stays
    // the caller's to release.
    EXPECT_EQ(vtrd_flow_input(flow, 1, p), -1);
    EXPECT_EQ(p->_refcount, 1);
    ASSERT_EQ(p->length, b.size());
    EXPECT_EQ(0, memcmp(p->data, b.data(), b.size()));
    EXPECT_EQ(VTRD_TAG(p)->hdrlen, 14);
    EXPECT_EQ(VTRD_TAG(p)->scope, 7);
    packet_release(p);

    // Each case breaks one condition: 13 bytes are one short of an Ethernet header, and port 3 is
    // one past the last port with a frame that is long enough.
    struct {
        const char *what;
        unsigned port;
        size_t length;
    } cases[] = {{"shorter than a header", 0, 13}, {"no such port", 3, 60}};
    for (auto &c : cases) {
        struct packet *q = packet_alloc(pool, c.length);
        ASSERT_NE(q, nullptr);
        memset(q->data, 0, c.length);
        transmitted().clear();
        // Calls the node's input function itself rather than vtrd_flow_input, so the refusal has
        // to come from the node's own checks.
        EXPECT_EQ(vtrd_breakout_input(flow, c.port, q), -1) << c.what;
        EXPECT_TRUE(transmitted().empty()) << c.what;
        packet_release(q);
    }
}

TEST_F(Breakout, NoLeakBothWays)
{
    // Source ports run from 1024 to 5119 and then repeat, so 50000 rounds use each connection 12
    // or 13 times. That mixes new connections, which go out both ways, with ones that way 1's
    // answer has bound.
    for (uint16_t i = 0; i < 50000; i++) {
        frame f = tcp;
        f.sport = uint16_t(1024 + i % 4096);
        ASSERT_EQ(inject(flow, 0, f), 0);
        ASSERT_EQ(inject(flow, 1, f.reply(ACK)), 0);
    }
}

// Clients whose MACs give the same digest tag still keep their connections
// apart: the same addresses and ports behind two clients are two connections.
TEST_F(Breakout, CollidingClientTagsStayApart)
{
    // Maps each tag to the counter whose MAC produced it, so that a repeated tag leads back to the
    // earlier MAC.
    std::unordered_map<uint32_t, uint32_t> seen;
    uint8_t a[6] = {0x02, 0, 0, 0, 0, 0}, b[6] = {0x02, 0, 0, 0, 0, 0};
    for (uint32_t i = 1;; i++) {
        // Ends the search if the tags do not repeat. Four million MACs form about 2^43 pairs, so a
        // 32-bit tag that spreads evenly should collide long before this limit.
        ASSERT_LT(i, 1u << 22) << "no collision found";
        // The counter fills the last four bytes: 0x00012345 gives 02:00:00:01:23:45.
        uint8_t mac[6] = {0x02, 0, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        auto [it, fresh] = seen.emplace(vtrd_breakout_client_tag(mac), i);
        // emplace() leaves an existing entry alone, so `it` still holds the earlier counter. `a`
        // gets the present MAC and `b` the earlier one.
        if (!fresh) {
            memcpy(a + 2, mac + 2, 4);
            uint32_t j = it->second;
            b[2] = uint8_t(j >> 24), b[3] = uint8_t(j >> 16), b[4] = uint8_t(j >> 8), b[5] = uint8_t(j);
            break;
        }
    }
    ASSERT_EQ(vtrd_breakout_client_tag(a), vtrd_breakout_client_tag(b));
    uint8_t ca[6], cb[6];
    memcpy(ca, a, 6);
    memcpy(cb, b, 6);
    struct vtrd_flow_id ida, idb;
    ASSERT_EQ(add_flow(node_id, ca, &ida), 416);
    ASSERT_EQ(add_flow(node_id, cb, &idb), 416);
    struct vtrd_flow *fa = vtrd_table_find_flow(ctl->table, &ida);
    struct vtrd_flow *fb = vtrd_table_find_flow(ctl->table, &idb);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    // The digests are equal, as asserted above, yet the two flows must end up with different tags,
    // since those keep their connections apart.
    EXPECT_NE(container_of(fa, struct vtrd_breakout_flow, flow)->tag->tag,
              container_of(fb, struct vtrd_breakout_flow, flow)->tag->tag);

    // The same frame is sent through both flows. Way 1 for `fa` and both ways for `fb` shows that
    // the binding made by the SYN holds for the first client only.
    EXPECT_EQ(ways(0, tcp.with(SYN), fa), WAY1);
    EXPECT_EQ(ways(0, tcp, fa), WAY1);
    EXPECT_EQ(ways(0, tcp, fb), BOTH) << "the other client's connection leaked over";
}

// Helpers that build control messages by hand and return the handler's result. No node exists
// after SetUp: a test makes one and sets node_id before it calls them.
class BreakoutControl : public BreakoutNode
{
  protected:
    int tune_ipfw(uint32_t established)
    {
        // The command carries the whole configuration, so the other values are sent as their
        // defaults.
        Msg m(VANTRELD_MSG_TUNE_IPFW);
        m->u.tune_ipfw.node_id = node_id;
        m->u.tune_ipfw.config = ipfw_config_defaults;
        m->u.tune_ipfw.config.tcp_established = established;
        return call(vtrd_ctl_cmd_tune_ipfw, m);
    }
    uint32_t get_established()
    {
        Msg m(VANTRELD_MSG_GET_IPFW);
        // Request and reply share the buffer: word 0 holds the node ID going in and the
        // established timeout coming out.
        m.put<uint32_t>(0, node_id);
        EXPECT_EQ(call(vtrd_ctl_cmd_get_ipfw, m), 28);
        return m.get<uint32_t>(0);
    }
    int tune_hostset(uint32_t set, const char *name, uint32_t op)
    {
        // The operation travels in the status word: 0 replaces the set, 1 adds, 2 removes. The
        // name's length counts its terminator, so "a.example" is sent as 10 bytes and an empty
        // name as 1.
        Msg m(VANTRELD_MSG_TUNE_HOSTSET);
        m->status = op;
        m.put<uint32_t>(0, node_id);
        m.put<uint32_t>(4, set);
        uint32_t len = uint32_t(strlen(name) + 1);
        m.put<uint32_t>(8, len);
        memcpy(m.body(12), name, len);
        return call(vtrd_ctl_cmd_tune_hostset, m);
    }
    std::vector<std::string> hostset(uint32_t set)
    {
        Msg m(VANTRELD_MSG_GET_HOSTSET, 65536);
        m.put<uint32_t>(0, node_id);
        m.put<uint32_t>(4, set);
        int r = call(vtrd_ctl_cmd_get_hostset, m);
        std::vector<std::string> names;
        // An error becomes a single entry such as "error 22", so a test can compare names and
        // failures in the same way.
        if (r < 0)
            return {"error " + std::to_string(-r)};
        for (uint32_t i = 0; i < m.get<uint32_t>(0); i++)
            names.push_back(m->u.hostset.entries[i].name);
        return names;
    }
    // Get-Rules into a reply of `capacity` bytes: the answer's length or -errno.
    int get_rules(size_t capacity, uint32_t *count)
    {
        Msg m(VANTRELD_MSG_GET_RULES, capacity);
        m->u.install_rules.addr = {node_id, flow_id};
        // Answers of 12 bytes or more begin with the rule count. When the rules do not fit, only
        // the returned length means anything, not `count`.
        int r = call(vtrd_ctl_cmd_get_rules, m);
        *count = r >= 12 ? m.get<uint32_t>(0) : 0;
        return r;
    }
};

TEST_F(BreakoutControl, FirewallTimeoutsOnlyBeforeTheFirewall)
{
    for (uint32_t id : {DEV_CLIENT, DEV_WAY1, DEV_WAY2})
        ASSERT_EQ(add_device(id), 160);
    node_id = uint32_t(add_node(VTRD_NODE_BREAKOUT, 0, DEV_CLIENT, DEV_WAY1));
    EXPECT_EQ(get_established(), ipfw_config_defaults.tcp_established);
    // The node has no flow yet, so the timeouts can still be changed. After add_flow below it has
    // a firewall that took over 1234, and the same command returns -EBUSY.
    EXPECT_EQ(tune_ipfw(1234), 0);
    EXPECT_EQ(get_established(), 1234u);
    ASSERT_EQ(add_flow(node_id, client1, &flow_id), 416);
    auto *b = container_of(vtrd_table_find_node(ctl->table, node_id), struct vtrd_breakout, node);
    ASSERT_NE(b->fw, nullptr);
    // Looks for the value anywhere in the firewall's timeouts, so the test does not depend on
    // their order.
    EXPECT_NE(std::find(std::begin(b->fw->timeouts), std::end(b->fw->timeouts), 1234u),
              std::end(b->fw->timeouts));
    EXPECT_EQ(tune_ipfw(99), -EBUSY);
    EXPECT_EQ(get_established(), 1234u);
}

TEST_F(BreakoutControl, HostSets)
{
    for (uint32_t id : {DEV_CLIENT, DEV_WAY1, DEV_WAY2})
        ASSERT_EQ(add_device(id), 160);
    node_id = uint32_t(add_node(VTRD_NODE_BREAKOUT, 0, DEV_CLIENT, DEV_WAY1));
    using Names = std::vector<std::string>;
    EXPECT_EQ(hostset(3), Names{}) << "no firewall yet";
    // The cases run on one node and build on each other: `after` is the content left by all
    // changes so far. It is compared only when the command succeeds.
    struct {
        uint32_t set;
        const char *name;
        uint32_t op;
        int result;
        Names after;
    } cases[] = {
        {3, "a.example", 1, 0, {"a.example"}}, // the first change makes the firewall
        {3, "b.example", 1, 0, {"a.example", "b.example"}},
        {3, "", 1, 0, {"a.example", "b.example"}}, // empty names are ignored
        {3, "a.example", 2, 0, {"b.example"}},
        {3, "c.example", 7, 0, {"b.example"}}, // unknown operation
        {3, "c.example", 0, 0, {"c.example"}}, // replace
        {3, "", 0, 0, {}},                     // replace with nothing
        {IPFW_HOSTSET_MAX + 1, "d.example", 1, -EINVAL, {}},
        {UINT32_MAX, "", 0, -EINVAL, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.set) + " " + c.name + " op " + std::to_string(c.op));
        EXPECT_EQ(tune_hostset(c.set, c.name, c.op), c.result);
        if (c.result == 0) {
            Names got = hostset(c.set);
            // Sorted because the order of names in a reply is not part of what is tested.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.after);
        }
    }
    EXPECT_EQ(hostset(UINT32_MAX), Names{"error " + std::to_string(EINVAL)});
}

TEST_F(BreakoutControl, RulesAndTracking)
{
    make_breakout();
    uint32_t count = 0;
    EXPECT_EQ(get_rules(4096, &count), 12);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(install_rules({"deny in ip from any to 192.0.2.99", "permit in 6 from any to any"}), 0);
    // The second argument appends: two rules and one more give three. Without it the list would be
    // replaced and only one would be left.
    ASSERT_EQ(install_rules({"permit in 17 from any to any"}, 1), 0);
    EXPECT_EQ(get_rules(4096, &count), 12 + 3 * 528);
    EXPECT_EQ(count, 3u);
    // A reply too small for the rules asks for the size and writes nothing.
    EXPECT_EQ(get_rules(12 + 528, &count), 12 + 3 * 528);

    // A refused record ends the command, keeping those before it.
    struct ipfw_rule_spec bad;
    // Parsed as a valid rule first, so the port count set next is the only thing wrong with it.
    ASSERT_EQ(ipfw_parse_rule(&bad, "permit in ip from any to any", 1), 0);
    bad.src.nports = IPFW_MAX_PORTS + 1;
    {
        Msg m(VANTRELD_MSG_INSTALL_RULES);
        m->u.install_rules.addr = {node_id, flow_id};
        m->u.install_rules.count = 2;
        struct ipfw_rule_spec good;
        ASSERT_EQ(ipfw_parse_rule(&good, "deny in 17 from any to any", 1), 0);
        memcpy(&m->u.install_rules.rules[0], &good, sizeof(good));
        memcpy(&m->u.install_rules.rules[1], &bad, sizeof(bad));
        EXPECT_EQ(call(vtrd_ctl_cmd_install_rules, m), -EINVAL);
    }
    // The three earlier rules are gone although the command failed: it had begun to replace the
    // list, and the good record was already in.
    EXPECT_EQ(get_rules(4096, &count), 12 + 528);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ways(0, udp), WAY2) << "the rule before the refused one acts";

    ASSERT_EQ(install_rules({}), 0);
    EXPECT_EQ(get_rules(4096, &count), 12);

    EXPECT_EQ(ways(0, tcp.with(SYN)), WAY1);
    Msg m(VANTRELD_MSG_GET_TRACKING, 65536);
    m.put<uint32_t>(0, node_id);
    ASSERT_GT(call(vtrd_ctl_cmd_get_tracking, m), 12);
    uint32_t n = m.get<uint32_t>(0);
    ASSERT_GE(n, 1u);
    struct ipfw_tracking rec;
    bool marked = false;
    // The UDP frame sent earlier may have a record as well, so the search is for a TCP record with
    // the mark instead of taking the first.
    for (uint32_t i = 0; i < n; i++) {
        memcpy(&rec, &m->u.tracking.records[i], sizeof(rec));
        marked |= rec.proto == 6 && rec.mark == 1;
    }
    EXPECT_TRUE(marked) << "the SYN's connection carries the way-1 mark";
}

TEST_F(BreakoutControl, ExpirySweepsIdleConnections)
{
    make_breakout();
    ASSERT_EQ(ways(0, udp), WAY1);
    ASSERT_EQ(ways(1, udp.reply(0)), CLIENT);
    auto *b = container_of(flow->node, struct vtrd_breakout, node);
    // With no buffer and a size of 0 the dump serves to count the connections.
    ASSERT_GE(ipfw_dump_tracking(b->fw, nullptr, 0), 1u);
    // Nothing is sent while the time moves on, so the connection stays idle until it is swept.
    for (int i = 0; i < 400; i++)
        advance(1000000);
    EXPECT_EQ(ipfw_dump_tracking(b->fw, nullptr, 0), 0u);
}

} // namespace
