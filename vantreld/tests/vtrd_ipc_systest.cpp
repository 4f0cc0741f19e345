// The control socket under load: a dump of a large table reaches a client
// that reads it, while the daemon's loop goes on.
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>

#include "libcommon/clock.h"
#include "libcommon/schedule.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vtrc/vantrelc.h"
#include "vtrd_cmd_testtypes.h"

namespace
{

using cmdtest::Msg;

// Fills the daemon's table with `count` flows on one Null node.
void add_flows(struct vtrd_ctl *ctl, unsigned count)
{
    Msg node(VANTRELD_MSG_ADD_NODE);
    node->u.add_node.mib.vtrNodeType = VTRD_NODE_NULL;
    ASSERT_GT(vtrd_ctl_cmd_add_node(ctl, node.bytes(), node.capacity()), 0);
    uint32_t node_id = node->u.node.vtrNodeId;
    for (unsigned i = 0; i < count; i++) {
        Msg flow(VANTRELD_MSG_ADD_FLOW);
        flow->u.flow.vtrFlowNode = node_id;
        uint8_t mac[6] = {0x02, 0, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        memcpy(flow->u.flow.vtrClientMAC, mac, 6);
        ASSERT_GT(vtrd_ctl_cmd_add_flow(ctl, flow.bytes(), flow.capacity()), 0) << i;
    }
}

struct watch {
    struct vtrd_ctl *ctl = nullptr;
    std::atomic<int> *status = nullptr;
    uint32_t last_ms = 0, longest_ms = 0, deadline_ms = 0;
    struct timer timer = {};
};

// Every few milliseconds: is the client done?  The gaps between two firings
// bound how long the loop stalled.
void watch_cb(struct timer *t)
{
    auto *w = container_of(t, struct watch, timer);
    uint32_t now = time_now_ms();
    w->longest_ms = std::max(w->longest_ms, now - w->last_ms);
    w->last_ms = now;
    if (w->status->load() >= 0 || int32_t(now - w->deadline_ms) >= 0) {
        schedule_stop(w->ctl->sched);
        return;
    }
    schedule_add_timer(w->ctl->sched, &w->timer, 5, watch_cb);
}

TEST(VantreldIpc, DumpOfAHundredThousandFlowsArrivesWhole)
{
    WITH_NETNS(ns);
    testsupport::TempDir tmp;
    constexpr unsigned flows = 100000;
    struct vtrd_ctl *ctl = vtrd_ctl_create(tmp.file("sock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(ctl, nullptr);
    ASSERT_NO_FATAL_FAILURE(add_flows(ctl, flows));
    std::string path = tmp.file("sock") + "." + std::to_string(getpid());

    // The client on a thread of its own, the daemon's loop on this one.
    std::atomic<int> status{-1};
    std::thread client([&] {
        struct vtrc *h = vtrc_create(path.c_str(), nullptr, nullptr, nullptr);
        if (!h) {
            status = 2;
            return;
        }
        const struct vtrd_flow_mib *mibs;
        int n = vtrc_dump_flows(h, &mibs);
        std::set<uint64_t> clients;
        for (int i = 0; i < n; i++) {
            uint64_t mac = 0;
            memcpy(&mac, mibs[i].vtrClientMAC, 6);
            clients.insert(mac);
        }
        vtrc_delete(h);
        status = n != int(flows) ? 3 : clients.size() == flows ? 0 : 4;
    });
    struct watch w;
    w.ctl = ctl;
    w.status = &status;
    time_update();
    w.last_ms = time_now_ms();
    w.deadline_ms = w.last_ms + 120000;
    timer_init(&w.timer);
    schedule_add_timer(ctl->sched, &w.timer, 5, watch_cb);
    EXPECT_EQ(vtrd_ctl_run(ctl), 0);
    schedule_cancel_timer(ctl->sched, &w.timer);
    client.join();
    EXPECT_EQ(status, 0) << "2: no connection, 3: short dump, 4: flows missing";
    vtrd_ctl_destroy(ctl);
}

} // namespace
