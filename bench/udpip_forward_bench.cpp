// 802.11-over-UDP forwarding through the data plane against the kernel's own
// IP forwarding, on the same path: three network namespaces (generator,
// device under test, sink) joined by veth pairs, trafgen as the generator.
//
// Baseline: the kernel of the middle namespace forwards the datagrams
// (ip_forward=1) from the generator to the sink.  Measured: two UDP/IP
// devices in the middle namespace; the datagrams go to a tunnel socket of the
// first, find their flow by the 802.11 addresses, and a relay node sends them
// on through the second device to the sink.  Reported per IP datagram size
// (64, 512, 1400 bytes) and, for the data plane, per receive batch (datagrams
// read per wake-up: 1, 16, 32): packets per second delivered at the sink,
// loss, the ratio to the kernel's delivered rate and, for the data plane,
// per_cpu_s: delivered packets per CPU second of its loop thread (the figure
// that holds on a busy machine).
//
// Needs root and trafgen (Debian netsniff-ng).  Run by hand, Release build:
//   sudo build/bench/udpip_forward_bench [--benchmark_filter=...]
// BENCH_PACKETS sets the packets per run (default 1,000,000).
//
// links: vantreld libinet libvantreld lib80211 libusock libcommon testsupport
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"
#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/mempool.h"
#include "libcommon/schedule.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_udpip.h"

namespace
{

const std::string tag = "vvb" + std::to_string(getpid());
const std::string gen_ns = tag + "g", dut_ns = tag + "d", sink_ns = tag + "s";
const uint16_t tunnel_port = 5247, sink_port = 9999;

std::string sh(const std::string &cmd)
{
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), f))
            out += buf;
        pclose(f);
    }
    return out;
}

std::string in(const std::string &ns, const std::string &cmd)
{
    return sh("ip netns exec " + ns + " " + cmd);
}

uint64_t counter(const std::string &ns, const std::string &ifname, const char *what)
{
    std::string text = in(ns, "cat /sys/class/net/" + ifname + "/statistics/" + what);
    return strtoull(text.c_str(), nullptr, 10);
}

void put16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The relay: what comes in on port 0 is readdressed to the sink and leaves
// on port 1 (the work a tunnel node does on its way out, without keys).
struct in_addr relay_src, relay_dst;

int relay_input(struct vtrd_flow *flow, unsigned, struct packet *p)
{
    uint8_t *ip = p->data;
    size_t hl = size_t(ip[0] & 15) * 4;
    memcpy(ip + 12, &relay_src, 4);
    memcpy(ip + 16, &relay_dst, 4);
    ip[8] = 64;
    put16(ip + hl + 2, sink_port);
    return vtrd_flow_output(flow, 1, p);
}

struct vtrd_flow *relay_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                 const uint8_t *client, const struct vtrd_flow_id *id)
{
    auto f = static_cast<struct vtrd_flow *>(calloc(1, sizeof(struct vtrd_flow)));
    vtrd_flow_init(f, node, bssid, client, id);
    return f;
}

struct Testbed {
    bool ok = false;
    std::string g0 = tag + "g0", d0 = tag + "d0", d1 = tag + "d1", s0 = tag + "s0";
    std::string d0_mac, g0_mac;
    struct vtrd_ctl ctl = {};
    struct vtrd_udpip *in_dev = nullptr;
    int sink_fd = -1;
    std::map<unsigned, double> kernel_pps; // by size

    Testbed()
    {
        if (geteuid() != 0 || sh("command -v trafgen").empty()) {
            fprintf(stderr, "needs root and trafgen (Debian netsniff-ng)\n");
            return;
        }
        csum_init();
        time_update();
        for (auto &ns : {gen_ns, dut_ns, sink_ns})
            sh("ip netns add " + ns);
        sh("ip link add " + g0 + " netns " + gen_ns + " type veth peer name " + d0 + " netns " +
           dut_ns);
        sh("ip link add " + d1 + " netns " + dut_ns + " type veth peer name " + s0 + " netns " +
           sink_ns);
        // RFC 2544 benchmarking addresses.
        in(gen_ns, "ip addr add 198.18.0.1/24 dev " + g0);
        in(gen_ns, "ip link set " + g0 + " up");
        in(dut_ns, "ip addr add 198.18.0.2/24 dev " + d0);
        in(dut_ns, "ip addr add 198.18.1.2/24 dev " + d1);
        in(dut_ns, "ip link set " + d0 + " up");
        in(dut_ns, "ip link set " + d1 + " up");
        in(dut_ns, "ip link set lo up");
        in(dut_ns, "sysctl -qw net.ipv4.ip_forward=1");
        in(sink_ns, "ip addr add 198.18.1.1/24 dev " + s0);
        in(sink_ns, "ip link set " + s0 + " up");
        in(sink_ns, "ip route add 198.18.0.0/24 via 198.18.1.2");
        in(gen_ns, "ip route add 198.18.1.0/24 via 198.18.0.2");
        d0_mac = in(dut_ns, "cat /sys/class/net/" + d0 + "/address").substr(0, 17);
        g0_mac = in(gen_ns, "cat /sys/class/net/" + g0 + "/address").substr(0, 17);
        // The sink takes the datagrams without answering them.
        sink_fd = testsupport::in_netns(sink_ns, [] {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(sink_port);
            bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
            return fd;
        });
        // Neighbours resolved before the clock runs.
        in(dut_ns, "ping -c1 -W1 198.18.1.1");
        in(gen_ns, "ping -c1 -W1 198.18.0.2");
        ok = testsupport::in_netns(dut_ns, [this] { return build_dataplane(); });
    }

    bool build_dataplane()
    {
        inet_pton(AF_INET, "198.18.1.2", &relay_src);
        inet_pton(AF_INET, "198.18.1.1", &relay_dst);
        vtrd_ctl_prepare(&ctl);
        ctl.group_pool = mempool_create(sizeof(struct vtrd_group), nullptr, "struct vtrd_group");
        struct packet_config cfg = packet_config_default;
        cfg.headroom = 96;
        cfg.packet_count = 4096;
        ctl.pool = packet_pool_create(&cfg);
        ctl.sched = schedule_create();
        ctl.table = vtrd_table_create(&ctl);
        struct vtrd_dev *a = vtrd_udpip_create(&ctl, if_nametoindex(d0.c_str()));
        struct vtrd_dev *b = vtrd_udpip_create(&ctl, if_nametoindex(d1.c_str()));
        if (!a || !b)
            return false;
        in_dev = reinterpret_cast<struct vtrd_udpip *>(a);
        auto sock = [](const char *addr, uint16_t port) {
            struct sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port);
            inet_pton(AF_INET, addr, &sin.sin_addr);
            struct vtrd_sockaddr sa = {};
            memcpy(sa.bytes, &sin, sizeof(sin));
            return sa;
        };
        struct vtrd_sockaddr sa = sock("198.18.0.2", tunnel_port);
        struct vtrd_sockaddr sb = sock("198.18.1.2", tunnel_port);
        if (!vtrd_udpip_new_socket(a, &sa, VTRD_PROTO_DOT11_UDP) ||
            !vtrd_udpip_new_socket(b, &sb, VTRD_PROTO_DOT11_UDP))
            return false;
        auto node = static_cast<struct vtrd_node *>(calloc(1, sizeof(struct vtrd_node)));
        vtrd_node_init(node, &ctl);
        node->mib.vtrNodeType = VTRD_NODE_TUNNEL;
        node->mib.vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_IP;
        node->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_IP;
        node->_refcount = 1;
        node->ops.destroy = [](struct vtrd_node *n) {
            vtrd_node_purge(n);
            free(n);
        };
        node->ops.new_flow = relay_new_flow;
        node->ops.release_flow = [](struct vtrd_flow *f) {
            vtrd_flow_purge(f);
            free(f);
        };
        node->ops.input = relay_input;
        vtrd_table_insert_node(ctl.table, node);
        if (vtrd_node_attach(node, 0, a, 0) < 0 || vtrd_node_attach(node, 1, b, 0) < 0)
            return false;
        const uint8_t bssid[6] = {2, 0, 0, 0, 0, 1}, client[6] = {2, 0, 0, 0, 0, 0xaa};
        struct vtrd_flow_id id;
        vantreld_flow_id_make(&id, bssid, client);
        struct vtrd_flow *f = node->ops.new_flow(node, bssid, client, &id);
        f->_refcount = 1;
        return true;
    }

    ~Testbed()
    {
        if (ctl.table) {
            vtrd_table_destroy(ctl.table);
            schedule_destroy(ctl.sched);
            mempool_put(ctl.pool);
            mempool_put(ctl.group_pool);
        }
        if (sink_fd >= 0)
            close(sink_fd);
        for (auto &ns : {gen_ns, dut_ns, sink_ns})
            sh("ip netns del " + ns + " 2>/dev/null");
    }

    // A trafgen configuration of one Ethernet frame: IPv4, UDP and an 802.11
    // QoS data frame (address 1 the BSSID, address 2 the client), `size`
    // bytes of IP datagram, to `dst`:`port`.
    std::string frame_conf(unsigned size, const char *dst, uint16_t port)
    {
        std::vector<uint8_t> f(14 + size, 0);
        unsigned m[6];
        sscanf(d0_mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
        for (int i = 0; i < 6; i++)
            f[size_t(i)] = uint8_t(m[i]);
        sscanf(g0_mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
        for (int i = 0; i < 6; i++)
            f[size_t(6 + i)] = uint8_t(m[i]);
        f[12] = 0x08;
        uint8_t *ip = &f[14];
        ip[0] = 0x45;
        put16(ip + 2, size);
        ip[8] = 64;
        ip[9] = 17;
        inet_pton(AF_INET, "198.18.0.1", ip + 12);
        inet_pton(AF_INET, dst, ip + 16);
        uint16_t sum = uint16_t(~csum_fn(0, ip, 20));
        memcpy(ip + 10, &sum, 2);
        uint8_t *udp = ip + 20;
        put16(udp, 40000);
        put16(udp + 2, port);
        put16(udp + 4, size - 20);
        uint8_t *w = udp + 8;
        const uint8_t hdr[26] = {0x88, 0x01, 0,    0, 2, 0, 0, 0, 0, 1, 2, 0, 0,
                                 0,    0,    0xaa, 2, 0, 0, 0, 0, 1, 0, 0, 5, 0};
        memcpy(w, hdr, std::min<size_t>(26, size - 28));
        std::string conf = "{ ";
        char b[8];
        for (size_t i = 0; i < f.size(); i++) {
            snprintf(b, sizeof(b), "0x%02x,", f[i]);
            conf += b;
        }
        conf.back() = ' ';
        return conf + "}\n";
    }

    struct Result {
        double seconds;
        uint64_t sent, delivered;
    };

    Result run_trafgen(unsigned size, bool kernel, uint64_t packets)
    {
        std::string path = "/tmp/" + tag + ".cfg";
        std::ofstream(path) << frame_conf(size, kernel ? "198.18.1.1" : "198.18.0.2",
                                          kernel ? sink_port : tunnel_port);
        uint64_t tx0 = counter(gen_ns, g0, "tx_packets");
        uint64_t rx0 = counter(sink_ns, s0, "rx_packets");
        auto t0 = std::chrono::steady_clock::now();
        in(gen_ns, "trafgen --dev " + g0 + " --conf " + path + " --num " + std::to_string(packets) +
                       " --cpus 1 -C -Q >/dev/null 2>&1");
        auto t1 = std::chrono::steady_clock::now();
        // Let the queues drain before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Result r;
        r.seconds = std::chrono::duration<double>(t1 - t0).count();
        r.sent = counter(gen_ns, g0, "tx_packets") - tx0;
        r.delivered = counter(sink_ns, s0, "rx_packets") - rx0;
        unlink(path.c_str());
        return r;
    }
};

// CPU seconds a thread has used (user and kernel, the softirq work it does
// in its system calls included): the data plane's cost on a busy machine.
double thread_cpu_seconds(std::thread &t)
{
    clockid_t id;
    struct timespec ts;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Testbed &testbed()
{
    static Testbed bed;
    return bed;
}

uint64_t packets_per_run()
{
    const char *e = getenv("BENCH_PACKETS");
    return e ? std::stoull(e) : 1000000;
}

void report(benchmark::State &state, const Testbed::Result &r)
{
    state.SetIterationTime(r.seconds);
    state.counters["sent"] = double(r.sent);
    state.counters["delivered_pps"] = double(r.delivered) / r.seconds;
    state.counters["loss_pct"] =
        r.sent ? 100.0 * double(r.sent - std::min(r.sent, r.delivered)) / double(r.sent) : 0;
}

void BM_KernelForwarding(benchmark::State &state)
{
    Testbed &bed = testbed();
    if (!bed.ok) {
        state.SkipWithError("no testbed");
        return;
    }
    unsigned size = unsigned(state.range(0));
    for (auto _ : state) {
        auto r = bed.run_trafgen(size, true, packets_per_run());
        report(state, r);
        bed.kernel_pps[size] = double(r.delivered) / r.seconds;
    }
}

void BM_DataPlaneForwarding(benchmark::State &state)
{
    Testbed &bed = testbed();
    if (!bed.ok) {
        state.SkipWithError("no testbed");
        return;
    }
    unsigned size = unsigned(state.range(0));
    bed.in_dev->rx_burst = uint16_t(state.range(1));
    std::atomic<bool> started{false}, quit{false};
    std::thread loop([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(1, &set); // cores 0 and 1 are kept for timing runs: trafgen takes 0
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        // The daemon's netlink queries must see the middle namespace.
        int fd = open(("/run/netns/" + dut_ns).c_str(), O_RDONLY | O_CLOEXEC);
        setns(fd, CLONE_NEWNET);
        close(fd);
        started = true;
        while (!quit)
            schedule_run(bed.ctl.sched, 100);
    });
    while (!started)
        std::this_thread::yield();
    for (auto _ : state) {
        double cpu0 = thread_cpu_seconds(loop);
        auto r = bed.run_trafgen(size, false, packets_per_run());
        double cpu = thread_cpu_seconds(loop) - cpu0;
        if (cpu > 0)
            state.counters["per_cpu_s"] = double(r.delivered) / cpu;
        report(state, r);
        auto k = bed.kernel_pps.find(size);
        if (k != bed.kernel_pps.end() && k->second > 0)
            state.counters["ratio_vs_kernel"] = (double(r.delivered) / r.seconds) / k->second;
    }
    quit = true;
    schedule_stop(bed.ctl.sched);
    loop.join();
    state.counters["truncated"] = bed.in_dev->fdio.truncated;
}

BENCHMARK(BM_KernelForwarding)
    ->Arg(64)
    ->Arg(512)
    ->Arg(1400)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataPlaneForwarding)
    ->ArgsProduct({{64, 512, 1400}, {1, 16, 32}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
