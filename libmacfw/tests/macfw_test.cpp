// MAC firewall: sets, matching, actions, ARP learning and ARP requests.
#include "libmacfw/macfw.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "testsupport/testsupport.h"

namespace
{

using Mac = std::array<uint8_t, 6>;

// The host addresses differ only in their last byte, so a mask over the first three bytes cannot
// tell them apart. The leading 0x02 marks them as locally administered unicast.
const Mac kA = {0x02, 0, 0, 0, 0, 0x0a};
const Mac kB = {0x02, 0, 0, 0, 0, 0x0b};
const Mac kC = {0x02, 0, 0, 0, 0, 0x0c};
const Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Mac kOnes = kBcast;

// Returns the address in network order, the form that rules, node addresses and ARP bodies use.
uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Builds a frame with a zeroed payload. The default of 46 bytes gives 60 in all, the Ethernet
// minimum without checksum.
std::vector<uint8_t> eth(const Mac &dst, const Mac &src, uint16_t type, size_t payload = 46)
{
    std::vector<uint8_t> f(14 + payload, 0);
    memcpy(&f[0], dst.data(), 6);
    memcpy(&f[6], src.data(), 6);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    return f;
}

// Builds a 42-byte ARP frame whose Ethernet source equals the ARP sender, as in the requests
// macfw_resolve writes. Whole frames can therefore be compared with its result.
std::vector<uint8_t> arp(const Mac &dst, uint16_t op, const Mac &sha, uint32_t spa, const Mac &tha,
                         uint32_t tpa)
{
    std::vector<uint8_t> f = eth(dst, sha, 0x0806, 28);
    const uint8_t head[] = {0, 1, 8, 0, 6, 4, uint8_t(op >> 8), uint8_t(op)};
    memcpy(&f[14], head, 8);
    memcpy(&f[22], sha.data(), 6);
    memcpy(&f[28], &spa, 4);
    memcpy(&f[32], tha.data(), 6);
    memcpy(&f[38], &tpa, 4);
    return f;
}

// Starts from an all-zero spec: zero masks match any address, and no set, ethertype or ARP
// condition applies.
macfw_rule_spec rule(uint8_t flags)
{
    macfw_rule_spec s{};
    s.flags = flags;
    return s;
}

// Gives each test a packet pool, a firewall and a clock fixed at 1000 seconds. Packets from
// frame() and the list from make_acl() are freed in TearDown; a test that frees the list itself
// must set acl to null.
class MacfwTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        pool = packet_pool_create(nullptr);
        ASSERT_NE(pool, nullptr);
        fw = macfw_create();
        ASSERT_NE(fw, nullptr);
        saved = time_now;
        // A nonzero time keeps now_seconds from reading the real clock, so hold-off results do not
        // depend on when the test runs.
        time_now = {1000, 0};
    }
    void TearDown() override
    {
        for (packet *p : packets)
            packet_release(p);
        // The list goes before the firewall, because macfw_delete asserts that no rule is left in
        // its pool.
        macfw_acl_free(acl);
        macfw_delete(fw);
        mempool_put(pool);
        // Restores the global clock for the tests that follow.
        time_now = saved;
    }
    packet *frame(const std::vector<uint8_t> &bytes)
    {
        packet *p = packet_alloc(pool, bytes.size());
        memcpy(p->data, bytes.data(), bytes.size());
        packets.push_back(p);
        return p;
    }
    // Overwrites acl without freeing an earlier list, so loops release theirs before calling it
    // again.
    macfw_acl *make_acl(uint32_t verdict)
    {
        acl = macfw_acl_create(fw, verdict);
        return acl;
    }
    std::vector<uint8_t> bytes(const packet *p) { return {p->data, p->data + p->length}; }

    mempool *pool = nullptr;
    macfw *fw = nullptr;
    macfw_acl *acl = nullptr;
    std::vector<packet *> packets;
    time_val saved{};
};

TEST_F(MacfwTest, SetsLiveWhileReferenced)
{
    uint8_t buf[6 * 4];
    // The references on set 7 go 1, then briefly 2 and back to 1 for the repeated address, then 2
    // with the second address.
    EXPECT_EQ(macfw_add_mac(fw, 7, kA.data()), 0);
    EXPECT_EQ(macfw_add_mac(fw, 7, kA.data()), 0); // replaces, no second reference
    EXPECT_EQ(macfw_add_mac(fw, 7, kB.data()), 0);
    // The buffer takes one address, but the result is still the full count.
    EXPECT_EQ(macfw_dump_macs(fw, 7, buf, 1), 2u);
    EXPECT_EQ(macfw_dump_macs(fw, 8, buf, 4), 0u);

    // A rule's reference keeps the set when its addresses go.
    make_acl(0);
    macfw_rule_spec s = rule(MACFW_ACTION_ACCEPT);
    s.dst_set = 7;
    ASSERT_EQ(macfw_acl_add_rule(acl, &s), 0);
    // Drops the two address references and leaves the one the rule holds.
    macfw_clear_macs(fw, 7);
    EXPECT_EQ(macfw_dump_macs(fw, 7, buf, 4), 0u);
    ASSERT_GT(fw->sets.count, 7u);
    EXPECT_NE(array_at<macfw_set_slot>(&fw->sets, 7)->set, nullptr);
    // Releasing the rule gives back the last reference, which deletes the set and clears its slot.
    macfw_acl_free(acl);
    acl = nullptr;
    EXPECT_EQ(array_at<macfw_set_slot>(&fw->sets, 7)->set, nullptr);

    EXPECT_EQ(macfw_add_mac(fw, 9, kC.data()), 0);
    macfw_remove_mac(fw, 9, kA.data()); // absent: nothing
    EXPECT_EQ(macfw_dump_macs(fw, 9, buf, 4), 1u);
    EXPECT_EQ(memcmp(buf, kC.data(), 6), 0);
    // The only address held the only reference, so the set goes with it.
    macfw_remove_mac(fw, 9, kC.data());
    EXPECT_EQ(array_at<macfw_set_slot>(&fw->sets, 9)->set, nullptr);
}

TEST_F(MacfwTest, SetNumbersAreCapped)
{
    // The first number past the limit, and the largest, for which number + 1 would wrap to 0 in 32
    // bits.
    for (uint32_t n : {MACFW_SET_MAX + 1, 0xffffffffu}) {
        errno = 0;
        EXPECT_EQ(macfw_add_mac(fw, n, kA.data()), -1) << n;
        EXPECT_EQ(errno, EINVAL);
        make_acl(0);
        macfw_rule_spec s = rule(MACFW_ACTION_ACCEPT);
        s.src_set = n;
        EXPECT_EQ(macfw_acl_add_rule(acl, &s), -1);
        // The source number is valid now, so the refusal comes from the destination. Set 3 must
        // not be created on the way, which the slot loop below confirms.
        s.src_set = 3;
        s.dst_set = n;
        EXPECT_EQ(macfw_acl_add_rule(acl, &s), -1);
        EXPECT_EQ(macfw_acl_find_rule(acl, 0), nullptr);
        macfw_acl_free(acl);
        acl = nullptr;
    }
    // The limit itself is allowed, and the array grows to hold one more slot than that number.
    EXPECT_EQ(macfw_add_mac(fw, MACFW_SET_MAX, kA.data()), 0);
    EXPECT_EQ(fw->sets.count, MACFW_SET_MAX + 1);
    for (size_t i = 0; i < MACFW_SET_MAX; i++)
        EXPECT_EQ(array_at<macfw_set_slot>(&fw->sets, i)->set, nullptr);
    macfw_clear_macs(fw, MACFW_SET_MAX);
}

// Calls macfw_match directly, one rule and one frame at a time, so no list order, verdict or
// learning takes part. The cases cover direction, masks, negation, sets, ethertype and ARP
// conditions.
TEST_F(MacfwTest, Matching)
{
    const uint32_t node = ip("10.0.0.1");
    macfw_add_mac(fw, 1, kB.data());
    // macfw_match takes the set itself rather than its number, so it is fetched from the slot.
    macfw_set *set1 = array_at<macfw_set_slot>(&fw->sets, 1)->set;
    // Compares the first three bytes only, so kC as the rule address still matches a frame to kB.
    const Mac low = {0xff, 0xff, 0xff, 0, 0, 0};
    const auto ipf = eth(kB, kA, 0x0800);
    const auto req = arp(kBcast, 1, kA, ip("10.0.0.9"), Mac{}, node);
    const auto rep = arp(kA, 2, kB, ip("10.0.0.5"), kA, ip("10.0.0.9"));
    auto short_arp = req;
    // Two bytes short of the 42 that an ARP body needs.
    short_arp.resize(40);
    auto bad_hw = req;
    // Changes the hardware type from 1 to 6, so the body no longer counts as ARP over Ethernet.
    bad_hw[15] = 6;

    // One call of macfw_match: want is 1 for a match, 0 for none and -1 for a frame that cannot be
    // judged.
    struct Case {
        const char *name;
        macfw_rule_spec spec;
        std::vector<uint8_t> frame;
        macfw_set *dstset;
        int inbound;
        int want;
    };
    // Takes the spec by value, lets f edit the copy and returns it, so a table row can be a single
    // expression.
    auto with = [](macfw_rule_spec s, auto f) { f(s); return s; };
    const Case cases[] = {
        {"any", rule(0), ipf, nullptr, 1, 1},
        {"other direction", rule(MACFW_DIR_OUT), ipf, nullptr, 1, 0},
        {"outbound", rule(MACFW_DIR_OUT), ipf, nullptr, 0, 1},
        {"dst masked match", with(rule(0), [&](auto &s) { memcpy(s.dst_mac, kC.data(), 6); memcpy(s.dst_mask, low.data(), 6); }), ipf, nullptr, 1, 1},
        {"dst full mismatch", with(rule(0), [&](auto &s) { memcpy(s.dst_mac, kC.data(), 6); memcpy(s.dst_mask, kOnes.data(), 6); }), ipf, nullptr, 1, 0},
        {"dst negated", with(rule(MACFW_NOT_DST), [&](auto &s) { memcpy(s.dst_mac, kC.data(), 6); memcpy(s.dst_mask, kOnes.data(), 6); }), ipf, nullptr, 1, 1},
        {"src exact", with(rule(0), [&](auto &s) { memcpy(s.src_mac, kA.data(), 6); memcpy(s.src_mask, kOnes.data(), 6); }), ipf, nullptr, 1, 1},
        {"src negated", with(rule(MACFW_NOT_SRC), [&](auto &s) { memcpy(s.src_mac, kA.data(), 6); memcpy(s.src_mask, kOnes.data(), 6); }), ipf, nullptr, 1, 0},
        // The set decides, whatever the address and mask say.
        {"dst in set", with(rule(0), [&](auto &s) { memcpy(s.dst_mac, kC.data(), 6); memcpy(s.dst_mask, kOnes.data(), 6); }), ipf, set1, 1, 1},
        {"dst not in set", rule(0), eth(kC, kA, 0x0800), set1, 1, 0},
        {"ethertype", with(rule(0), [](auto &s) { s.ethertype = htons(0x0800); }), ipf, nullptr, 1, 1},
        {"ethertype mismatch", with(rule(0), [](auto &s) { s.ethertype = htons(0x86dd); }), ipf, nullptr, 1, 0},
        {"opcode allowed", with(rule(0), [](auto &s) { s.arp_require = MACFW_ARP_OPCODE; s.arp_opcodes = 1 << 1; }), req, nullptr, 1, 1},
        {"opcode refused", with(rule(0), [](auto &s) { s.arp_require = MACFW_ARP_OPCODE; s.arp_opcodes = 1 << 1; }), rep, nullptr, 1, 0},
        {"target is node", with(rule(0), [](auto &s) { s.arp_require = MACFW_ARP_TPA_NODE; }), req, nullptr, 1, 1},
        {"target not node", with(rule(0), [](auto &s) { s.arp_negate = MACFW_ARP_TPA_NODE; }), req, nullptr, 1, 0},
        {"sender ip", with(rule(0), [](auto &s) { s.arp_require = MACFW_ARP_SPA; s.arp_spa = ip("10.0.0.5"); }), rep, nullptr, 1, 1},
        {"sender ip negated", with(rule(0), [](auto &s) { s.arp_negate = MACFW_ARP_SPA; s.arp_spa = ip("10.0.0.5"); }), rep, nullptr, 1, 0},
        {"sender and target mac", with(rule(0), [&](auto &s) { s.arp_require = MACFW_ARP_SHA | MACFW_ARP_THA; memcpy(s.arp_sha, kB.data(), 6); memcpy(s.arp_tha, kA.data(), 6); }), rep, nullptr, 1, 1},
        {"sender is node", with(rule(0), [](auto &s) { s.arp_require = MACFW_ARP_SPA_NODE; }), rep, nullptr, 1, 0},
        {"target ip", with(rule(0), [](auto &s) { s.arp_require = MACFW_ARP_TPA; s.arp_tpa = ip("10.0.0.9"); }), rep, nullptr, 1, 1},
        {"short arp", with(rule(0), [](auto &s) { s.arp_require = MACFW_ARP_TPA_NODE; }), short_arp, nullptr, 1, -1},
        {"bad arp header", with(rule(0), [](auto &s) { s.arp_negate = MACFW_ARP_SHA; }), bad_hw, nullptr, 1, -1},
        {"short arp without conditions", rule(0), short_arp, nullptr, 1, 1},
        {"short frame", rule(0), std::vector<uint8_t>(13, 0), nullptr, 1, -1},
    };
    // Each case gets a packet of its own, and the name tells which row failed.
    for (const Case &c : cases) {
        packet *p = frame(c.frame);
        EXPECT_EQ(macfw_match(&c.spec, p, nullptr, c.dstset, node, c.inbound), c.want) << c.name;
    }
    // Returns the address to macpool before TearDown asserts that the pool is empty.
    macfw_clear_macs(fw, 1);
}

TEST_F(MacfwTest, ArpConditionsReadTheFirstFragment)
{
    // 42 bytes in all, but the ARP body is split over two fragments.
    auto req = arp(kBcast, 1, kA, ip("10.0.0.9"), Mac{}, ip("10.0.0.1"));
    // The first fragment holds 14 + 6 bytes: the Ethernet type says ARP, but most of the body lies
    // in the next fragment.
    packet *head = frame(std::vector<uint8_t>(req.begin(), req.begin() + 20));
    // Not added to packets, because it is joined to head, which TearDown releases.
    packet *tail = packet_alloc(pool, 22);
    memcpy(tail->data, &req[20], 22);
    ASSERT_EQ(packet_concat(head, tail), 0);
    // The total length would be enough for ARP, so the -1 below can only come from the size of the
    // first fragment.
    ASSERT_EQ(head->length, 42);
    macfw_rule_spec s = rule(0);
    s.arp_require = MACFW_ARP_TPA_NODE;
    EXPECT_EQ(macfw_match(&s, head, nullptr, nullptr, ip("10.0.0.1"), 1), -1);
}

TEST_F(MacfwTest, EmptyAclGivesItsDefault)
{
    // With no rules the default comes back as given, even the value 2, and the frame stays
    // unchanged because no rule waits for an ARP request.
    for (uint32_t verdict : {0u, 1u, 2u}) {
        make_acl(verdict);
        auto bytes_in = eth(kB, kA, 0x0800);
        packet *p = frame(bytes_in);
        EXPECT_EQ(macfw_filter_in(acl, p, 0), verdict);
        EXPECT_EQ(bytes(p), bytes_in);
        macfw_acl_free(acl);
        acl = nullptr;
    }
}

// Adds rules of both directions mixed together, to show that filtering sees only its own direction
// while numbers run across both.
TEST_F(MacfwTest, ActionsAndRuleOrder)
{
    make_acl(0);
    macfw_rule_spec rw = rule(MACFW_ACTION_REWRITE);
    rw.rewrite = MACFW_REWRITE_DST | MACFW_REWRITE_SRC;
    memcpy(rw.new_dst, kC.data(), 6);
    memcpy(rw.new_src, kB.data(), 6);
    macfw_rule_spec deny_out = rule(MACFW_DIR_OUT | 3); // an unknown action is no decision
    macfw_rule_spec accept = rule(MACFW_ACTION_ACCEPT);
    macfw_rule_spec accept_out = rule(MACFW_DIR_OUT | MACFW_ACTION_ACCEPT);
    EXPECT_EQ(macfw_acl_add_rule(acl, &rw), 0);
    EXPECT_EQ(macfw_acl_add_rule(acl, &deny_out), 1);
    EXPECT_EQ(macfw_acl_add_rule(acl, &accept), 2);
    EXPECT_EQ(macfw_acl_add_rule(acl, &accept_out), 3);

    packet *p = frame(eth(kB, kA, 0x0800));
    // The rewrite lets the walk go on to the accept rule, yet the result reports the change rather
    // than the plain accept.
    EXPECT_EQ(macfw_filter_in(acl, p, 0), MACFW_REWRITTEN);
    EXPECT_EQ(bytes(p), eth(kC, kB, 0x0800));
    packet *q = frame(eth(kB, kA, 0x0800));
    // The rule with the unknown action matches first and is passed over; the second outbound rule
    // accepts.
    EXPECT_EQ(macfw_filter_out(acl, q, 0), MACFW_ACCEPT);
    EXPECT_EQ(bytes(q), eth(kB, kA, 0x0800));

    // Rules come back by number: direction 0 first, then direction 1.
    const macfw_rule_spec *want[] = {&rw, &deny_out, &accept, &accept_out};
    for (uint32_t n = 0; n < 4; n++) {
        const macfw_rule_spec *got = macfw_acl_find_rule(acl, n);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(memcmp(got, want[n], sizeof *got), 0) << n;
    }
    EXPECT_EQ(macfw_acl_find_rule(acl, 4), nullptr);

    // A frame that cannot be judged is denied.
    packet *r = frame(std::vector<uint8_t>(10, 0));
    EXPECT_EQ(macfw_filter_in(acl, r, 0), MACFW_DENY);
}

// Lists that may change a frame say so, so that a frame someone else holds
// is copied before it is filtered.
TEST_F(MacfwTest, ListsThatChangeFramesSaySo)
{
    // Each spec below makes its list count as changing frames, through the rewrite or through a
    // host named by address.
    macfw_rule_spec rw = rule(MACFW_ACTION_REWRITE);
    rw.rewrite = MACFW_REWRITE_SRC;
    macfw_rule_spec by_address = rule(MACFW_ACTION_ACCEPT);
    by_address.src_ip = ip("10.0.0.5");
    macfw_rule_spec resolve = rule(MACFW_ACTION_RESOLVE);
    resolve.dst_ip = ip("10.0.0.5");
    const struct {
        // An accept rule is enough for true when it names a host, since its list may turn a frame
        // into a request.
        std::vector<macfw_rule_spec> rules;
        bool changes;
    } cases[] = {
        {{}, false},
        {{rule(MACFW_ACTION_ACCEPT), rule(MACFW_DIR_OUT | MACFW_ACTION_ACCEPT)}, false},
        {{rule(MACFW_ACTION_REWRITE)}, false}, // rewrites nothing
        {{rule(MACFW_ACTION_RESOLVE)}, false}, // no host to resolve
        {{rule(MACFW_ACTION_ACCEPT), rw}, true},
        {{by_address}, true},
        {{resolve}, true},
    };
    for (const auto &c : cases) {
        make_acl(0);
        for (const auto &r : c.rules)
            ASSERT_GE(macfw_acl_add_rule(acl, &r), 0);
        EXPECT_EQ(macfw_acl_rewrites(acl), c.changes) << c.rules.size();
        macfw_acl_free(acl);
        acl = nullptr;
    }
    EXPECT_FALSE(macfw_acl_rewrites(nullptr));
}

// A rule naming host 10.0.0.5 on the destination side of direction 0.
macfw_rule_spec host_rule(uint8_t flags)
{
    macfw_rule_spec s = rule(flags);
    s.dst_ip = ip("10.0.0.5");
    return s;
}

std::vector<std::string> g_lines;
// Stands in for the log sink and keeps each formatted line, so that a test can compare them.
void capture(int, const char *, unsigned, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_lines.emplace_back(buf);
}

// Follows two rules for one host, one in each direction, from waiting for its MAC to matching it,
// and checks that the requests stop.
TEST_F(MacfwTest, LearningFromArpStopsRequests)
{
    make_acl(1);
    macfw_rule_spec s = host_rule(MACFW_ACTION_ACCEPT);
    ASSERT_EQ(macfw_acl_add_rule(acl, &s), 0);
    macfw_rule_spec t = host_rule(MACFW_DIR_OUT | MACFW_ACTION_ACCEPT); // learns the other way
    // Moves the address to the source side. The host sends in direction 1, so this rule and the
    // first both sit in the learn list of that direction.
    t.src_ip = t.dst_ip;
    t.dst_ip = 0;
    ASSERT_EQ(macfw_acl_add_rule(acl, &t), 1);

    // LOG_DEBUG3 is the level at which learn writes its line.
    log_config = {LOG_DEBUG3, 0, {}, LOG_MOD_INET};
    log_sink = capture;
    g_lines.clear();
    // The reply travels in direction 1: both rules learn 10.0.0.5 = kC.
    packet *reply = frame(arp(kA, 2, kC, ip("10.0.0.5"), kA, ip("10.0.0.1")));
    // The second rule accepts the reply while its source mask is still zero; learning happens
    // after the rules have run.
    EXPECT_EQ(macfw_filter_out(acl, reply, 0), MACFW_ACCEPT);
    // Taken out at once, so later messages do not reach g_lines.
    log_sink = nullptr;
    // One line for each rule that learned.
    EXPECT_EQ(g_lines, std::vector<std::string>(2, "RESOLVE 10.0.0.5 -> 02:00:00:00:00:0c"));

    const macfw_rule_spec *got = macfw_acl_find_rule(acl, 0);
    EXPECT_EQ(Mac(std::to_array(got->dst_mac)), kC);
    EXPECT_EQ(Mac(std::to_array(got->dst_mask)), kOnes);
    got = macfw_acl_find_rule(acl, 1);
    EXPECT_EQ(Mac(std::to_array(got->src_mac)), kC);
    EXPECT_EQ(Mac(std::to_array(got->src_mask)), kOnes);

    // Learned: the rule matches its host now, and others are denied without
    // an ARP request, since nothing waits for resolution.
    packet *to_host = frame(eth(kC, kA, 0x0800));
    // The learned destination with a full mask now matches kC, so the accept rule decides.
    EXPECT_EQ(macfw_filter_in(acl, to_host, 0), MACFW_ACCEPT);
    packet *other = frame(eth(kB, kA, 0x0800));
    EXPECT_EQ(macfw_filter_in(acl, other, 0), MACFW_DENY);
    // The bytes are unchanged: learning removed both rules from the request lists.
    EXPECT_EQ(bytes(other), eth(kB, kA, 0x0800));

    // A sender without address or MAC teaches nothing.
    packet *probe = frame(arp(kA, 1, kB, 0, Mac{}, ip("10.0.0.5")));
    macfw_filter_out(acl, probe, 0);
    EXPECT_EQ(Mac(std::to_array(macfw_acl_find_rule(acl, 0)->dst_mac)), kC);
}

// The rule matches nothing, so the default denies the frame, and the request for the waiting rule
// takes its place.
TEST_F(MacfwTest, ResolveTurnsFrameIntoArpRequest)
{
    make_acl(1);
    macfw_rule_spec s = host_rule(MACFW_ACTION_RESOLVE);
    memcpy(s.dst_mask, kOnes.data(), 6); // matches nothing until learned
    ASSERT_EQ(macfw_acl_add_rule(acl, &s), 0);

    packet *p = frame(eth(kB, kA, 0x0800, 200));
    EXPECT_EQ(macfw_filter_in(acl, p, 0), MACFW_REWRITTEN);
    // The 214-byte frame shrinks to the 42 bytes of a request. Its Ethernet source kA is kept as
    // the sender, with a sender address of 0.
    EXPECT_EQ(bytes(p), arp(kBcast, 1, kA, 0, Mac{}, ip("10.0.0.5")));
}

TEST_F(MacfwTest, ResolveNeedingUnicastTriesTheOtherDirection)
{
    make_acl(1);
    // Waits in request list 0 through its source-side address, and needs a
    // unicast destination there.
    macfw_rule_spec out = rule(MACFW_DIR_OUT | MACFW_ACTION_ACCEPT);
    // A source host of a direction 1 rule is asked for in direction 0, the direction filtered
    // below.
    out.src_ip = ip("10.0.0.7");
    memcpy(out.src_mask, kOnes.data(), 6);
    ASSERT_EQ(macfw_acl_add_rule(acl, &out), 0);

    packet *unicast = frame(eth(kB, kA, 0x0800));
    EXPECT_EQ(macfw_filter_in(acl, unicast, 0), MACFW_REWRITTEN);
    // The destination becomes the source of the request.
    EXPECT_EQ(bytes(unicast), arp(kBcast, 1, kB, 0, Mac{}, ip("10.0.0.7")));

    // Exactly the hold-off is enough, because only a smaller age blocks. The first rule could thus
    // ask again, and it is the broadcast destination that stops it.
    time_now.tv_sec += MACFW_REQUEST_HOLDOFF;
    // A broadcast frame fails there; list 1 holds a rule of direction 1 for
    // its destination-side address.
    macfw_rule_spec in = rule(MACFW_DIR_OUT | MACFW_ACTION_ACCEPT);
    in.dst_ip = ip("10.0.0.8");
    memcpy(in.dst_mask, kOnes.data(), 6);
    ASSERT_EQ(macfw_acl_add_rule(acl, &in), 1);
    packet *bcast = frame(eth(kBcast, kA, 0x0800));
    EXPECT_EQ(macfw_filter_in(acl, bcast, 0), MACFW_REWRITTEN);
    // This host is on the destination side, so the sender stays kA, the source of the frame.
    EXPECT_EQ(bytes(bcast), arp(kBcast, 1, kA, 0, Mac{}, ip("10.0.0.8")));

    // A frame whose buffer cannot hold the request stays as it was.
    packet_release(packets.back());
    packets.pop_back();
    // Both rules are past their hold-off again, so the missing room is the reason that is tested.
    time_now.tv_sec += MACFW_REQUEST_HOLDOFF;
    mempool *tiny = packet_pool_create(
        std::array<packet_config, 1>{packet_config{56, 16, 0, 4, 0, 0}}.data());
    ASSERT_NE(tiny, nullptr);
    // Kept out of packets, since it must be released before its own pool is put below.
    packet *small = packet_alloc(tiny, 30);
    // 14 + 16 = 30 bytes, so a request would need 12 more behind them.
    auto orig = eth(kBcast, kA, 0x0800, 16);
    memcpy(small->data, orig.data(), 30);
    EXPECT_EQ(macfw_filter_in(acl, small, 0), MACFW_DENY);
    EXPECT_EQ(bytes(small), orig);
    packet_release(small);
    mempool_put(tiny);
}

// Frames of one second, the clock running on in milliseconds, and the ARP
// requests they produced.
std::vector<std::vector<uint8_t>> flood(MacfwTest *, macfw_acl *acl, mempool *pool, int frames,
                                        int64_t start_sec)
{
    std::vector<std::vector<uint8_t>> requests;
    for (int i = 0; i < frames; i++) {
        // Frame i is sent i milliseconds after the start: frame 999 still falls in the first
        // second and frame 1000 would open the next.
        time_now = {start_sec + i / 1000, (i % 1000) * 1000};
        auto f = eth(kB, kA, 0x0800);
        // A fresh packet for every frame, because the filter may overwrite it.
        packet *p = packet_alloc(pool, f.size());
        memcpy(p->data, f.data(), f.size());
        // The caller's list has no rewrite rules, so this result can only mean an ARP request.
        if (macfw_filter_in(acl, p, 0) == MACFW_REWRITTEN)
            requests.emplace_back(p->data, p->data + p->length);
        packet_release(p);
    }
    return requests;
}

// Writes the frames as a pcap file, one second apart. Numbers go out in host byte order, which
// readers recognise from the magic number.
void write_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &frames)
{
    FILE *f = fopen(path.c_str(), "wb");
    // A fatal assertion may only be used in a function returning void, and it leaves this helper,
    // not the test that called it.
    ASSERT_NE(f, nullptr);
    const uint32_t head[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(head, sizeof head, 1, f);
    uint32_t t = 0;
    for (const auto &fr : frames) {
        // Record header: seconds, microseconds, captured length and original length. The last two
        // are equal, as nothing is cut off.
        const uint32_t rec[] = {t++, 0, uint32_t(fr.size()), uint32_t(fr.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(fr.data(), fr.size(), 1, f);
    }
    fclose(f);
}

// Floods a list that has two hosts to resolve and counts the requests, then lets tshark decode
// them as a check independent of this code.
TEST_F(MacfwTest, ArpRequestsAreHeldOff)
{
    make_acl(1);
    macfw_rule_spec a = host_rule(MACFW_ACTION_RESOLVE);
    // A full mask over a zero address matches none of the frames, so each one reaches the request
    // step.
    memcpy(a.dst_mask, kOnes.data(), 6);
    macfw_rule_spec b = a;
    b.dst_ip = ip("10.0.0.6");
    ASSERT_EQ(macfw_acl_add_rule(acl, &a), 0);
    ASSERT_EQ(macfw_acl_add_rule(acl, &b), 1);

    // 1000 frames in one second: one request per rule, the rules taking turns.
    auto first = flood(this, acl, pool, 1000, 5000);
    // Frame 0 asks for the first host and moves its rule to the back, and frame 1 asks for the
    // second. From frame 2 on the head was asked 0 seconds ago and holds off.
    ASSERT_EQ(first.size(), 2u);
    // Silence, then another burst: requests resume once the hold-off is over.
    auto early = flood(this, acl, pool, 1000, 5000 + MACFW_REQUEST_HOLDOFF - 2);
    // The burst stays within a single second, two short of the hold-off, so no frame gets through.
    EXPECT_EQ(early.size(), 0u);
    auto later = flood(this, acl, pool, 1000, 6000);
    // The first burst left the rules in their starting order, so the hosts are asked in the same
    // order again.
    EXPECT_EQ(later.size(), 2u);
    first.insert(first.end(), later.begin(), later.end());

    REQUIRE_PROGRAM("tshark");
    testsupport::TempDir tmp;
    write_pcap(tmp.file("arp.pcap"), first);
    // Prints one line per frame with the chosen fields separated by tabs.
    testsupport::RunResult r =
        testsupport::run({"tshark", "-r", tmp.file("arp.pcap"), "-T", "fields", "-e", "eth.dst",
                          "-e", "arp.opcode", "-e", "arp.src.hw_mac", "-e", "arp.src.proto_ipv4",
                          "-e", "arp.dst.proto_ipv4"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two rounds of both hosts in turn: broadcast destination, opcode 1, sender kA and sender
    // address 0.0.0.0.
    EXPECT_EQ(r.out, "ff:ff:ff:ff:ff:ff\t1\t02:00:00:00:00:0a\t0.0.0.0\t10.0.0.5\n"
                     "ff:ff:ff:ff:ff:ff\t1\t02:00:00:00:00:0a\t0.0.0.0\t10.0.0.6\n"
                     "ff:ff:ff:ff:ff:ff\t1\t02:00:00:00:00:0a\t0.0.0.0\t10.0.0.5\n"
                     "ff:ff:ff:ff:ff:ff\t1\t02:00:00:00:00:0a\t0.0.0.0\t10.0.0.6\n");
}

} // namespace
