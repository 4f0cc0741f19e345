// A policer or shaper node between two recording test devices, reached
// through the control commands, with a clock the test moves by hand.
#pragma once

#include "libcommon/clock.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "vtrd_cmd_testtypes.h"

namespace limittest
{

using namespace cmdtest;

const uint8_t client1[6] = {0x02, 0, 0, 0, 0, 1};

// What the devices sent: device id, priority, length and first data byte.
struct sent {
    uint32_t dev;
    unsigned prio;
    unsigned length;
    uint8_t mark;
};
inline std::vector<sent> &transmitted()
{
    static std::vector<sent> s;
    return s;
}

inline int record_transmit(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *, void *)
{
    transmitted().push_back({dev->mib.vtrDevId, packet_priority(packet), packet->length,
                             packet->length > 14 ? packet->data[14] : uint8_t(0)});
    return 0;
}

class LimitNode : public CmdTest
{
  protected:
    struct mempool *pool = nullptr;
    struct vtrd_flow *flow = nullptr;
    uint32_t node_id = 0;
    struct vtrd_flow_id flow_id = {};
    vtrd_test::test_subscriber priv;

    // A scheduler, a packet pool and the clock at 1000 s.
    void SetUp() override
    {
        CmdTest::SetUp();
        transmitted().clear();
        set_clock(1000ull * 1000000);
        ctl->sched = schedule_create();
        ASSERT_NE(ctl->sched, nullptr);
        timetable_set_now(ctl->sched->_timetable, time_now_ms());
        pool = packet_pool_create(nullptr);
        ASSERT_NE(pool, nullptr);
    }

    // The node of `type` on devices 10 (port 0) and 11 (port 1), one flow and
    // a subscriber to private events.
    void make(unsigned type)
    {
        for (uint32_t id : {10u, 11u}) {
            ASSERT_EQ(add_device(id), 160);
            vtrd_table_find_device(ctl->table, id)->ops.transmit = record_transmit;
        }
        int node = add_node(type, 0, 10, 11);
        ASSERT_GT(node, 0);
        node_id = uint32_t(node);
        ASSERT_EQ(add_flow(node_id, client1, &flow_id), 416);
        flow = vtrd_table_find_flow(ctl->table, &flow_id);
        ASSERT_NE(flow, nullptr);
        struct vantreld_subscription sub = {VANTRELD_EVENT_PRIVATE, 0, 0};
        ASSERT_EQ(vtrd_ctl_handle_subscribe(ctl, priv.link(), &sub, sizeof(sub), 1), 0);
    }

    void TearDown() override
    {
        struct schedule *sched = ctl ? ctl->sched : nullptr;
        CmdTest::TearDown();
        if (sched)
            schedule_destroy(sched);
        if (pool) {
            EXPECT_EQ(pool->info.memUsedObjects, 0u) << "packets leaked";
            mempool_put(pool);
        }
    }

    static void set_clock(uint64_t us)
    {
        time_now.tv_sec = int64_t(us / 1000000);
        time_now.tv_usec = int64_t(us % 1000000);
    }
    static uint64_t clock_us()
    {
        return uint64_t(time_now.tv_sec) * 1000000 + uint64_t(time_now.tv_usec);
    }
    // Moves the clock and fires the timers that fall due.
    void advance(uint64_t us)
    {
        set_clock(clock_us() + us);
        timetable_set_now(ctl->sched->_timetable, time_now_ms());
        timetable_manage(ctl->sched->_timetable);
    }

    int install_record(const struct vtrd_quota &q)
    {
        Msg m(VANTRELD_MSG_INSTALL_QUOTA);
        m->u.install_quota.addr = {node_id, flow_id};
        memcpy(&m->u.install_quota.quota, &q, sizeof(q));
        return call(vtrd_ctl_cmd_install_quota, m);
    }
    int install(struct vtrd_limit l0, struct vtrd_limit l1 = {})
    {
        struct vtrd_quota q = {{l0, l1}};
        return install_record(q);
    }

    struct vtrd_quota get()
    {
        Msg m(VANTRELD_MSG_GET_QUOTA);
        m->u.install_quota.addr = {node_id, flow_id};
        EXPECT_EQ(call(vtrd_ctl_cmd_get_quota, m), 8 + 24);
        EXPECT_EQ(m->type, uint32_t(VANTRELD_MSG_QUOTA));
        return m.get<struct vtrd_quota>(0);
    }

    // A frame of `length` bytes (Ethernet header included) through the flow
    // step; the first payload byte is `mark`.
    int send(unsigned port, unsigned length, uint8_t mark = 0, unsigned prio = 0)
    {
        struct packet *p = packet_alloc(pool, length);
        EXPECT_NE(p, nullptr);
        memset(p->data, 0, length);
        if (length > 14)
            p->data[14] = mark;
        packet_set_vlan(p, 0, prio);
        int r = vtrd_flow_input(flow, port, p);
        packet_release(p);
        return r;
    }

    // Sends `count` frames; the number the node let through at once.
    int burst(unsigned port, unsigned length, int count)
    {
        int passed = 0;
        for (int i = 0; i < count; i++)
            passed += send(port, length) == 0;
        return passed;
    }

    // Quota-Reached notifications since the last call.
    size_t quota_reached()
    {
        size_t n = 0;
        for (auto &m : priv.messages()) {
            uint32_t type;
            memcpy(&type, m.data(), 4);
            n += type == VANTRELD_MSG_QUOTA_REACHED;
        }
        return n;
    }
};

} // namespace limittest
