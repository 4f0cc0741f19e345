#include "vantreld/vtrd_policer.h"

#include "vtrd_limit_fixture.h"

using namespace limittest;

namespace
{

class Policer : public LimitNode
{
  protected:
    void SetUp() override
    {
        LimitNode::SetUp();
        make(VTRD_NODE_POLICER);
    }
    struct vtrd_bucket &bucket(unsigned d)
    {
        return container_of(flow, struct vtrd_policer_flow, flow)->buckets[d];
    }
};

TEST_F(Policer, RecordPortsAndUnsupportedSlots)
{
    const struct vtrd_node_mib &mib = flow->node->mib;
    EXPECT_EQ(mib.vtrNodeType, VTRD_NODE_POLICER);
    EXPECT_EQ(vtrd_port_encap(mib.vtrNodePort[0].vtrPortFlags), VTRD_ENCAP_ETHER);
    EXPECT_EQ(vtrd_port_encap(mib.vtrNodePort[1].vtrPortFlags), VTRD_ENCAP_ETHER);
    Msg m(VANTRELD_MSG_GET_LSTA);
    m->u.install_quota.addr = {node_id, flow_id};
    EXPECT_EQ(call(vtrd_ctl_cmd_get_lsta, m), -EOPNOTSUPP);
    // A fresh flow has no limits: everything passes, both ways.
    struct vtrd_quota q = get();
    for (auto &l : q.limit)
        EXPECT_EQ(l.rate | l.burst | l.volume, 0u);
    EXPECT_EQ(burst(0, 1514, 100), 100);
    EXPECT_EQ(burst(1, 1514, 100), 100);
    EXPECT_EQ(transmitted().front().dev, 11u);
    EXPECT_EQ(transmitted().back().dev, 10u);
}

// Frames within one instant against a freshly installed bucket.
TEST_F(Policer, BucketSizes)
{
    struct {
        const char *name;
        uint32_t rate, burst;
        unsigned length;
        int count, passed;
        uint64_t depth;
    } cases[] = {
        // 1514 bytes at least: 12112 bits; 186-byte payloads cost 1488.
        {"small burst takes one frame's size", 8000, 0, 200, 9, 8, 12112},
        {"burst in bytes", 8000, 3000, 200, 17, 16, 24000},
        {"burst below one frame", 8000, 100, 1514, 2, 1, 12112},
        {"header-only frames cost nothing", 8000, 0, 14, 50, 50, 12112},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(install({c.rate, c.burst, 0}), 0);
        EXPECT_EQ(bucket(0).depth, c.depth + uint64_t(c.rate) * time_resolution() / 1000000);
        EXPECT_EQ(burst(0, c.length, c.count), c.passed);
        install({}); // the next case installs a new rate
    }
}

TEST_F(Policer, LargestBurstDoesNotWrap)
{
    ASSERT_EQ(install({8000, 0xFFFFFFFF, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0}), 0);
    uint64_t bits = 0xFFFFFFFFull * 8;
    EXPECT_GE(bucket(0).depth, bits);
    EXPECT_EQ(bucket(0).tokens, bucket(0).depth);
    EXPECT_GT(bucket(0).fill_time, bits / 8000 * 1000000 - 1);
    EXPECT_GE(bucket(1).depth, bits);
    EXPECT_EQ(burst(0, 1514, 1000), 1000);
    EXPECT_EQ(burst(1, 1514, 1000), 1000);
}

TEST_F(Policer, RateZeroKeepsTheBucketAndLetsEverythingPass)
{
    ASSERT_EQ(install({8000, 0, 0}), 0);
    EXPECT_EQ(burst(0, 200, 9), 8);
    struct vtrd_bucket before = bucket(0);
    // A new burst without a rate must not size anything (no rate to divide by).
    ASSERT_EQ(install({0, 5000, 0}), 0);
    EXPECT_EQ(memcmp(&bucket(0), &before, sizeof(before)), 0);
    EXPECT_EQ(burst(0, 1514, 50), 50);
    struct vtrd_quota q = get();
    EXPECT_EQ(q.limit[0].rate, 0u);
    EXPECT_EQ(q.limit[0].burst, 5000u);
    // The rate back: a new, full bucket of the stored burst.
    ASSERT_EQ(install({8000, 5000, 0}), 0);
    EXPECT_EQ(bucket(0).tokens, bucket(0).depth);
    EXPECT_EQ(burst(0, 1014, 6), 5); // 40000 bits: five 1000-byte payloads
}

TEST_F(Policer, ReinstallingKeepsTheTokens)
{
    ASSERT_EQ(install({8000, 0, 0}), 0);
    EXPECT_EQ(burst(0, 200, 4), 4);
    uint64_t tokens = bucket(0).tokens;
    ASSERT_EQ(install({8000, 0, 0}), 0);
    ASSERT_EQ(install({8000, 0, 777}), 0); // only the volume changes
    EXPECT_EQ(bucket(0).tokens, tokens);
    EXPECT_EQ(burst(0, 200, 5), 4);
    ASSERT_EQ(install({8000, 1, 777}), 0); // a new burst refills
    EXPECT_EQ(bucket(0).tokens, bucket(0).depth);
}

TEST_F(Policer, RefillFollowsTheClock)
{
    ASSERT_EQ(install({8000, 0, 0}), 0);
    EXPECT_EQ(burst(0, 200, 9), 8); // 208 bits left
    advance(160000);                // 1280 bits more: 1488 in all
    EXPECT_EQ(burst(0, 200, 2), 1);
    // An idle gap longer than 2^32 microseconds still refills completely.
    advance((1ull << 32) + 10);
    EXPECT_EQ(burst(0, 200, 9), 8);
    advance((1ull << 32) * 3 + 10);
    EXPECT_EQ(burst(0, 200, 9), 8);
}

// The time a bucket spends full earns nothing: after a long idle spell one
// burst passes, not two.
TEST_F(Policer, IdleFullBucketGivesOneBurst)
{
    ASSERT_EQ(install({8000, 0, 0}), 0);
    advance(60ull * 1000000);
    EXPECT_EQ(burst(0, 200, 9), 8);
    advance(500);
    EXPECT_EQ(burst(0, 200, 1), 0);
}

// A stream against a drained bucket gets the rate, however short the gaps
// between its frames: a gap earning less than a whole token still counts.
TEST_F(Policer, SteadyStreamsGetTheRate)
{
    struct {
        const char *name;
        uint32_t rate;
        unsigned length;   // bytes, Ethernet header included
        uint64_t gap, span; // microseconds between frames, and watched
    } cases[] = {
        {"8000 bit/s, a frame every 100 us", 8000, 200, 100, 2000000},
        {"1000 bit/s, a frame every 500 us", 1000, 64, 500, 4000000},
        {"64 kbit/s, a frame every 10 us", 64000, 100, 10, 500000},
        {"1.5 Mbit/s, a frame every microsecond", 1500000, 200, 1, 50000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(install({c.rate, 0, 0}), 0);
        while (send(0, c.length) == 0) {
        }
        uint64_t left = bucket(0).tokens;
        int passed = 0;
        for (uint64_t t = 0; t < c.span; t += c.gap) {
            set_clock(clock_us() + c.gap);
            passed += send(0, c.length) == 0;
        }
        uint64_t bits = (c.length - 14) * 8ull;
        double expect = double(left + uint64_t(c.rate) * c.span / 1000000) / double(bits);
        EXPECT_NEAR(passed, expect, 1.0);
        install({}); // the next case installs a new rate
    }
}

TEST_F(Policer, VolumeRunsOutOnceAndTrafficGoesOn)
{
    // Volume only, five 186-byte payloads; the fifth empties it exactly.
    ASSERT_EQ(install({0, 0, 5 * 186}, {0, 0, 999}), 0);
    EXPECT_EQ(burst(0, 200, 4), 4);
    EXPECT_EQ(get().limit[0].volume, 186u);
    EXPECT_EQ(quota_reached(), 0u);
    EXPECT_EQ(burst(0, 200, 1000), 1000);
    EXPECT_EQ(quota_reached(), 1u);
    struct vtrd_quota q = get();
    EXPECT_EQ(q.limit[0].volume, 0u);
    EXPECT_EQ(q.limit[1].volume, 999u); // the other direction is its own
    // A larger frame than what remains also empties it, once.
    ASSERT_EQ(install({0, 0, 10}), 0);
    EXPECT_EQ(burst(0, 1514, 3), 3);
    EXPECT_EQ(quota_reached(), 1u);
    // With a rate, dropped frames count nothing.
    ASSERT_EQ(install({8000, 0, 8 * 186}), 0);
    EXPECT_EQ(burst(0, 200, 20), 8);
    EXPECT_EQ(quota_reached(), 1u);
    EXPECT_EQ(get().limit[0].volume, 0u);
}

TEST_F(Policer, RefusesShortFramesAndForeignPorts)
{
    ASSERT_EQ(install({8000, 0, 100}), 0);
    struct {
        unsigned port, length;
    } cases[] = {{0, 0}, {0, 13}, {1, 1}, {2, 100}, {3, 100}, {9, 100}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.port * 1000 + c.length);
        struct packet *p = packet_alloc(pool, c.length);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(flow->node->ops.input(flow, c.port, p), -1);
        packet_release(p);
    }
    EXPECT_TRUE(transmitted().empty());
    EXPECT_EQ(get().limit[0].volume, 100u);
    EXPECT_EQ(bucket(0).tokens, bucket(0).depth);
    EXPECT_EQ(flow->node->ops.output_mtu(flow, 4, 1000), -1);
}

TEST_F(Policer, OutputMtuCrossesToTheOtherPort)
{
    flow->node->ops.output_mtu(flow, 1, 1400);
    EXPECT_EQ(flow->mib.vtrFlowPort[0].vtrPortMTU, 1400);
    flow->node->ops.output_mtu(flow, 0, 1300);
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrPortMTU, 1300);
}

} // namespace
