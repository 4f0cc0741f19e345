// The policer and shaper nodes in the daemon executable, between two veth
// pairs whose far ends sit in namespaces of their own: ping and iperf3 run
// across them, and what the flows counted, the quota read back and the
// packet pool are checked against each other.  Rates are bounded from above
// (a bucket can never pass more than its depth plus the rate times the time
// the test watched) and, for the shaper, loosely from below (a quarter of
// the rate over iperf3's sending time); the measured goodput is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "libcommon/clock.h"
#include "vtrd_veth_fixture.h"

namespace
{

using namespace vethtest;
using clk = std::chrono::steady_clock;

class LimitSysTest : public VethNodeSysTest
{
  protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("iperf3");
        VethNodeSysTest::SetUp();
    }

    void install(const struct vtrd_flow_id &id, struct vtrd_limit l0, struct vtrd_limit l1 = {})
    {
        struct vtrd_quota q = {{l0, l1}};
        ASSERT_EQ(vtrc_install_quota(client, node_id, &id, &q), 0) << strerror(errno);
    }

    struct vtrd_quota quota(const struct vtrd_flow_id &id)
    {
        struct vtrd_quota q = {};
        EXPECT_EQ(vtrc_get_quota(client, node_id, &id, &q), 0) << strerror(errno);
        return q;
    }

    // A one-off iperf3 server in b's namespace, listening when this returns.
    void iperf_server()
    {
        ASSERT_EQ(in(ns_b, "iperf3 -s -1 -D").status, 0);
        for (int i = 0; i < 200; i++) {
            if (!in(ns_b, "ss -Hltn 'sport = :5201'").out.empty())
                return;
            usleep(10000);
        }
        FAIL() << "iperf3 server did not start";
    }

    // iperf3 from a to b; its exit status.  A path that stops carrying
    // frames leaves the client waiting for its results forever: bounded.
    int iperf(const std::string &args)
    {
        iperf_server();
        RunResult r = in(ns_a, "timeout 30 iperf3 -c " + std::string(ip_b) + " " + args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.status;
    }
};

double seconds(clk::time_point from)
{
    return std::chrono::duration<double>(clk::now() - from).count();
}

// The bound no token bucket of `depth` bits and `rate` can pass in `s` seconds.
uint64_t ceiling_bits(uint64_t depth, uint32_t rate, double s)
{
    return depth + uint64_t(double(rate) * s) + 1;
}

TEST_F(LimitSysTest, PolicerHoldsUdpAtTwiceTheRateToItsBucket)
{
    build(VTRD_NODE_POLICER);
    ping_ok(3);
    const uint32_t rate = 4000000, burst = 30000, volume = 2000000000;
    Counts before = counts(to_b);
    auto t0 = clk::now();
    const unsigned seconds_sent = 2;
    install(to_b, {rate, burst, volume});
    ASSERT_EQ(iperf("-u -b 8M -l 1400 -t " + std::to_string(seconds_sent)), 0);
    double s = seconds(t0);
    Counts after = counts(to_b);
    uint64_t in = after.in_packets - before.in_packets;
    uint64_t out = after.out_packets - before.out_packets;
    uint64_t passed = after.out_payload() - before.out_payload();
    EXPECT_LT(out, in) << "nothing over the rate was dropped";
    // Every admitted byte, and nothing else, came off the volume.
    EXPECT_EQ(uint64_t(volume - quota(to_b).limit[0].volume), passed);
    EXPECT_LE(passed * 8, ceiling_bits(burst * 8ull + rate / 1000, rate, s));
    // And no less than the rate over the time iperf3 sent, less the burst,
    // when at least that much was offered.  A quarter of slack: a daemon
    // held up on a loaded machine reads a backlog at once, and the bucket
    // can take only its depth of that.
    uint64_t offered = (after.in_octets - before.in_octets - 14 * in) * 8;
    uint64_t due = std::min<uint64_t>(offered, uint64_t(rate) * seconds_sent);
    EXPECT_GE(double(passed * 8), 0.75 * double(due) - burst * 8.0)
        << "the policer admitted less than its rate";
    // The other direction is not policed.
    Counts back = counts(to_a);
    EXPECT_EQ(back.in_packets, back.out_packets);
    printf("[ policer ] %.2f Mbit/s admitted of %.2f offered over %.2f s, rate %.2f\n",
           passed * 8 / s / 1e6, (after.in_octets - before.in_octets) * 8 / s / 1e6, s, rate / 1e6);
}

TEST_F(LimitSysTest, ShaperDelaysTcpAndCountsWhatLeaves)
{
    build(VTRD_NODE_SHAPER);
    const uint32_t rate = 10000000, burst = 30000, volume = 2000000000;
    auto t0 = clk::now();
    install(to_b, {rate, burst, volume});
    Counts before = counts(to_b);
    ASSERT_EQ(iperf("-t 2"), 0);
    double s = seconds(t0);
    ping_ok(5);
    Counts after = counts(to_b);
    uint64_t passed = after.out_payload() - before.out_payload();
    EXPECT_EQ(uint64_t(volume - quota(to_b).limit[0].volume), after.out_payload());
    // Bucket: at least 100 ms of the rate (rate / 80 bytes), the burst or a frame, plus a tick.
    uint64_t depth = 8ull * std::max<uint64_t>({rate / 80, burst, 1514}) + rate / 1000;
    EXPECT_LE(passed * 8, ceiling_bits(depth, rate, s));
    // iperf3 sent for two seconds whatever the load: a shaper that stalls
    // (a timer never re-armed, tokens never refilled) passes a bucket or
    // two, far below a quarter of the rate over that time.
    EXPECT_GE(passed * 8, uint64_t(rate) * 2 / 4);
    EXPECT_LE(after.out_packets - before.out_packets, after.in_packets - before.in_packets);
    printf("[ shaper ] %.2f Mbit/s through a %.2f Mbit/s shaper over %.2f s\n",
           passed * 8 / s / 1e6, rate / 1e6, s);
}

// At 1000 bit/s the first large echo request takes the bucket and the
// next waits for eleven seconds: removing the rate sends what waits at once,
// and removing the flow with frames waiting gives every buffer back to the
// daemon's pool.
TEST_F(LimitSysTest, ShaperDrainsAndReleasesWhatWaits)
{
    build(VTRD_NODE_SHAPER);
    ping_ok(1);
    uint32_t baseline = packets_in_use();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        install(to_b, {1000, 0, 0});
        Counts before = counts(to_b);
        RunResult p = in(ns_a, "ping -c 5 -i 0.01 -s 1372 -W 0.1 " + std::string(ip_b));
        Counts held = counts(to_b);
        ASSERT_EQ(held.in_packets - before.in_packets, 5u) << p.out;
        EXPECT_EQ(held.out_packets - before.out_packets, 1u);
        uint32_t waiting = packets_in_use() - baseline;
        EXPECT_GE(waiting, 1u);
        if (round == 0) {
            install(to_b, {0, 0, 0});
            EXPECT_EQ(counts(to_b).out_packets - held.out_packets, waiting);
        } else {
            struct vtrd_flow_mib gone;
            ASSERT_EQ(vtrc_remove_flow(client, &to_b, &gone), 0) << strerror(errno);
        }
        EXPECT_EQ(packets_in_use(), baseline);
    }
}

} // namespace
