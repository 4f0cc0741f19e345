// links: vantreld vtrc testsupport
// Dump-Flow of a large table through the control socket, with the daemon's
// longest stall between two rounds of its loop while it sends.  Baseline:
// the same bytes in 4 KiB datagrams over a plain UNIX socket pair, read as
// they come (the transport's floor).  Run as root (the daemon object binds a
// socket under /tmp).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/schedule.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vtrc/vantrelc.h"

namespace
{

// Measures how long a client takes to fetch the whole flow table, and how long the serving loop
// goes without running a timer meanwhile. The fixture fills one daemon object that all iterations
// reuse. In each iteration a second thread acts as client while the benchmark thread runs the
// daemon's loop, where a repeating timer records the gaps between its own calls. The client's done
// flag is what makes that timer stop the loop. A socket pair carrying as many bytes gives the
// figure to compare with.
constexpr unsigned FLOWS = 100000;

struct daemon_fixture {
    struct vtrd_ctl *ctl = nullptr;
    std::string path;
    daemon_fixture()
    {
        // mkdtemp replaces the X's in place, so this must be a writable array. On failure here or
        // in the create call below, ctl stays null and the benchmark reports an error instead of
        // running.
        char dir[] = "/tmp/ipcbench.XXXXXX";
        if (!mkdtemp(dir))
            return;
        std::string base = std::string(dir) + "/sock";
        ctl = vtrd_ctl_create(base.c_str(), 2048, 0, 0, 0);
        if (!ctl)
            return;
        // The client connects to the base name plus this process's id, not to the bare base name.
        path = base + "." + std::to_string(getpid());
        alignas(8) uint8_t buf[4096] = {};
        auto *m = reinterpret_cast<struct vantreld_msg *>(buf);
        vantreld_msg_init(m, VANTRELD_MSG_ADD_NODE);
        m->u.add_node.mib.vtrNodeType = VTRD_NODE_NULL;
        vtrd_ctl_cmd_add_node(ctl, buf, sizeof(buf));
        // The command answers in the buffer it was given, so the node id has to be saved before
        // the loop clears that buffer.
        uint32_t node = m->u.node.vtrNodeId;
        for (unsigned i = 0; i < FLOWS; i++) {
            memset(buf, 0, sizeof(buf));
            vantreld_msg_init(m, VANTRELD_MSG_ADD_FLOW);
            m->u.flow.vtrFlowNode = node;
            // The index fills the low four bytes, so each flow has its own address: 99999 is
            // 0x1869f and gives 02:00:00:01:86:9f. The leading 2 marks it as locally administered.
            uint8_t mac[6] = {2, 0, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
            memcpy(m->u.flow.vtrClientMAC, mac, 6);
            vtrd_ctl_cmd_add_flow(ctl, buf, sizeof(buf));
        }
    }
};

struct stall_watch {
    struct vtrd_ctl *ctl;
    std::atomic<bool> *done;
    uint32_t last_ms, longest_ms;
    struct timer timer;
};

// Runs on the loop under test, so anything that holds the loop up delays this call and widens the
// gap. Calls at 5000 and 5012 ms record 12. The 1 ms timer period is part of every gap.
void stall_cb(struct timer *t)
{
    auto *w = container_of(t, struct stall_watch, timer);
    uint32_t now = time_now_ms();
    w->longest_ms = std::max(w->longest_ms, now - w->last_ms);
    w->last_ms = now;
    // Once the client is done the timer is not armed again, so none is left pending when the
    // watch, a local of the iteration, goes out of scope.
    if (w->done->load())
        schedule_stop(w->ctl->sched);
    else
        schedule_add_timer(w->ctl->sched, &w->timer, 1, stall_cb);
}

void BM_DumpFlows(benchmark::State &state)
{
    static daemon_fixture d;
    // Static, so the 100,000 flows are added once, outside the timed span, and stay for all
    // iterations.
    if (!d.ctl) {
        state.SkipWithError("cannot create the daemon object (run as root)");
        return;
    }
    uint32_t longest = 0, last = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        int got = 0;
        auto start = std::chrono::steady_clock::now();
        std::thread client([&] {
            struct vtrc *h = vtrc_create(d.path.c_str(), nullptr, nullptr, nullptr);
            const struct vtrd_flow_mib *mibs;
            got = h ? vtrc_dump_flows(h, &mibs) : -1;
            vtrc_delete(h);
            // Set last, after the handle is deleted, so the daemon keeps serving until the client
            // has finished. A client that failed to connect sets it as well, with got at -1.
            done = true;
        });
        // The clock is refreshed before last_ms is taken, so time spent before this point does not
        // count as a stall.
        time_update();
        struct stall_watch w = {d.ctl, &done, time_now_ms(), 0, {}};
        timer_init(&w.timer);
        schedule_add_timer(d.ctl->sched, &w.timer, 1, stall_cb);
        vtrd_ctl_run(d.ctl);
        client.join();
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        // Manual time covers starting the thread, connecting, the dump and the join, on the wall
        // clock.
        state.SetIterationTime(secs.count());
        longest = std::max(longest, w.longest_ms);
        last = w.longest_ms;
        if (got != int(FLOWS))
            state.SkipWithError("short dump");
    }
    // The first dump also faults in the pages of its reply buffer.
    state.counters["longest_stall_ms"] = longest;
    state.counters["last_stall_ms"] = last;
    state.SetBytesProcessed(int64_t(state.iterations()) * FLOWS * sizeof(struct vtrd_flow_mib));
}
BENCHMARK(BM_DumpFlows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: as many bytes in 4 KiB datagrams through a socket pair.
void BM_SocketPairFloor(benchmark::State &state)
{
    size_t total = size_t(FLOWS) * sizeof(struct vtrd_flow_mib);
    for (auto _ : state) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
        std::thread reader([&] {
            std::vector<char> buf(4096);
            size_t got = 0;
            while (got < total) {
                ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
        });
        std::vector<char> block(4096);
        // Only whole blocks are sent, so the total is rounded up: 10,000 bytes would go out as
        // three datagrams, 12,288 bytes. The reader counts the same way and stops at the same
        // block.
        for (size_t sent = 0; sent < total; sent += block.size())
            send(sv[0], block.data(), block.size(), 0);
        reader.join();
        close(sv[0]);
        close(sv[1]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_SocketPairFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
