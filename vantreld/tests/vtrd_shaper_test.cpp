#include "vantreld/vtrd_shaper.h"

#include "vtrd_limit_fixture.h"

using namespace limittest;

namespace
{

class Shaper : public LimitNode
{
  protected:
    void SetUp() override
    {
        LimitNode::SetUp();
        make(VTRD_NODE_SHAPER);
    }
    struct shaper &shaper(unsigned d)
    {
        return container_of(flow, struct vtrd_shaper_flow, flow)->shapers[d];
    }
    uint32_t queued(unsigned d)
    {
        uint32_t n = shaper(d)._next != nullptr;
        for (auto &q : shaper(d).queues)
            n += q.count;
        return n;
    }
    std::vector<uint8_t> marks(uint32_t dev)
    {
        std::vector<uint8_t> m;
        for (auto &s : transmitted())
            if (s.dev == dev)
                m.push_back(s.mark);
        return m;
    }
};

TEST_F(Shaper, WithoutRateFramesPassWholeAndCountAgainstTheVolume)
{
    EXPECT_EQ(flow->node->mib.vtrNodeType, VTRD_NODE_SHAPER);
    ASSERT_EQ(install({0, 0, 1000}, {0, 0, 0}), 0);
    EXPECT_EQ(send(0, 200, 7), 0);
    EXPECT_EQ(send(1, 300, 8), 0);
    ASSERT_EQ(transmitted().size(), 2u);
    EXPECT_EQ(transmitted()[0].dev, 11u);
    EXPECT_EQ(transmitted()[0].length, 200u); // the header is back
    EXPECT_EQ(transmitted()[0].mark, 7);
    EXPECT_EQ(transmitted()[1].dev, 10u);
    EXPECT_EQ(get().limit[0].volume, 1000u - 186);
    EXPECT_EQ(get().limit[1].volume, 0u);
    EXPECT_EQ(quota_reached(), 0u);
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrOutputOctets, 200u);
}

TEST_F(Shaper, FramesOverTheRateWaitAndLeaveInOrder)
{
    ASSERT_EQ(install({8000, 0, 0}), 0); // 12112 bits: eight 186-byte payloads
    for (uint8_t i = 0; i < 12; i++)
        EXPECT_EQ(send(0, 200, i), i < 8 ? 0 : -1) << int(i);
    EXPECT_EQ(transmitted().size(), 8u);
    EXPECT_EQ(queued(0), 4u);
    EXPECT_TRUE(timer_ispending(&shaper(0).timer));
    // 1488 bits take 186 ms at 8000 bit/s; the poll timer looks every 100 ms.
    uint64_t waited = 0;
    while (queued(0) != 0 && waited < 10000000) {
        advance(SHAPER_POLL_MS * 1000);
        waited += SHAPER_POLL_MS * 1000;
    }
    EXPECT_EQ(queued(0), 0u);
    EXPECT_GE(waited, 4 * 186000u - SHAPER_POLL_MS * 1000);
    EXPECT_FALSE(timer_ispending(&shaper(0).timer));
    std::vector<uint8_t> expect = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(marks(11), expect);
    for (auto &s : transmitted())
        EXPECT_EQ(s.length, 200u);
}

// Install-Quota with rate 0 releases what waits at once, by priority, each
// frame counted, and the volume read back and installed again is not
// refunded by the frames the drain sends.
TEST_F(Shaper, RateZeroDrainsByPriorityAndCountsEveryFrame)
{
    // Queue limits of 10000 byte/s hold a frame in every priority.
    ASSERT_EQ(install({80000, 0, 100000}), 0);
    EXPECT_EQ(burst(0, 1514, 1), 1); // 12000 of the 12112 bits
    const unsigned prios[] = {1, 5, 3, 5, 0};
    for (uint8_t i = 0; i < 5; i++)
        EXPECT_EQ(send(0, 200, uint8_t(10 + i), prios[i]), -1);
    ASSERT_EQ(queued(0), 5u);
    struct vtrd_quota q = get();
    EXPECT_EQ(q.limit[0].volume, 100000u - 1500);
    q.limit[0].rate = 0;
    ASSERT_EQ(install_record(q), 0);
    EXPECT_EQ(queued(0), 0u);
    EXPECT_FALSE(timer_ispending(&shaper(0).timer));
    // The frame already waiting for tokens at the head of the line goes
    // first, then the queues from the highest priority down.
    std::vector<uint8_t> expect = {0, 10, 11, 13, 12, 14};
    EXPECT_EQ(marks(11), expect);
    EXPECT_EQ(get().limit[0].volume, 100000u - 1500 - 5 * 186);
    EXPECT_EQ(quota_reached(), 0u);
}

TEST_F(Shaper, DrainThatEmptiesTheVolumeReportsOnce)
{
    ASSERT_EQ(install({8000, 0, 0}), 0);
    EXPECT_EQ(burst(0, 1514, 1), 1);
    for (uint8_t i = 0; i < 6; i++)
        EXPECT_EQ(send(0, 200, i), -1);
    // The volume runs out exactly with the third drained frame.
    ASSERT_EQ(install({0, 0, 3 * 186}), 0);
    EXPECT_EQ(marks(11).size(), 7u);
    EXPECT_EQ(quota_reached(), 1u);
    EXPECT_EQ(get().limit[0].volume, 0u);
    EXPECT_EQ(burst(0, 200, 10), 10);
    EXPECT_EQ(quota_reached(), 0u); // no further report
}

TEST_F(Shaper, SameRateAndBurstWithANewVolumeKeepsTheQueues)
{
    ASSERT_EQ(install({8000, 0, 0}), 0);
    EXPECT_EQ(burst(0, 200, 10), 8);
    uint64_t tokens = shaper(0).tokens;
    ASSERT_EQ(install({8000, 0, 5000}), 0);
    EXPECT_EQ(queued(0), 2u);
    EXPECT_EQ(shaper(0).tokens, tokens);
    EXPECT_TRUE(timer_ispending(&shaper(0).timer));
    // A frame still queued when the volume runs out is forwarded anyway.
    ASSERT_EQ(install({8000, 0, 186}), 0);
    while (queued(0) != 0)
        advance(SHAPER_POLL_MS * 1000);
    EXPECT_EQ(marks(11).size(), 10u);
    EXPECT_EQ(quota_reached(), 1u);
}

// Queued and dropped frames alike: the caller releases its reference once
// (send() does), the shaper its own; removing the flow with both directions
// full gives every packet back and leaves no timer behind.
TEST_F(Shaper, ReleasingAFlowWithFullQueuesReturnsThePool)
{
    ASSERT_EQ(install({8000, 0, 0}, {8000, 0, 0}), 0);
    uint32_t baseline = pool->info.memUsedObjects;
    for (int i = 0; i < 200; i++) {
        send(0, 200, 0, unsigned(i) % 8);
        send(1, 1514, 0, 7);
    }
    EXPECT_GT(queued(0), 0u);
    EXPECT_GT(queued(1), 0u);
    EXPECT_GT(shaper(0).queues[7].drops + shaper(1).queues[7].drops, 0u);
    EXPECT_GT(pool->info.memUsedObjects, baseline);
    EXPECT_EQ(timetable_count(ctl->sched->_timetable), 2u);
    ASSERT_EQ(remove_flow(flow_id), 416);
    flow = nullptr;
    EXPECT_EQ(pool->info.memUsedObjects, baseline);
    EXPECT_EQ(timetable_count(ctl->sched->_timetable), 0u);
    advance(10ull * 1000000); // nothing fires into the freed flow
    EXPECT_EQ(transmitted().size(), 9u); // eight and one passed at once
}

TEST_F(Shaper, RefusesShortFramesAndForeignPorts)
{
    ASSERT_EQ(install({8000, 0, 100}, {8000, 0, 100}), 0);
    struct {
        unsigned port, length;
    } cases[] = {{0, 0}, {0, 13}, {1, 1}, {2, 100}, {3, 100}, {9, 100}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.port * 1000 + c.length);
        struct packet *p = packet_alloc(pool, c.length);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(flow->node->ops.input(flow, c.port, p), -1);
        EXPECT_EQ(p->length, c.length);
        packet_release(p);
    }
    EXPECT_TRUE(transmitted().empty());
    EXPECT_EQ(queued(0) + queued(1), 0u);
    EXPECT_EQ(get().limit[0].volume, 100u);
    EXPECT_EQ(flow->node->ops.output_mtu(flow, 2, 1000), -1);
    flow->node->ops.output_mtu(flow, 1, 1400);
    EXPECT_EQ(flow->mib.vtrFlowPort[0].vtrPortMTU, 1400);
}

} // namespace
