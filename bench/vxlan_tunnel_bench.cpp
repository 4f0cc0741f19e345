// VXLAN through the data plane against the kernel's own vxlan device and a
// bridge, on the same path: three network namespaces (tunnel side, device
// under test, Ethernet side) joined by veth pairs, trafgen as the generator.
//
// Decapsulation: trafgen in the tunnel namespace sends VXLAN datagrams (VNI
// 100) to the device under test, whose Ethernet side delivers the inner
// frames to the Ethernet namespace.  Encapsulation: trafgen in the Ethernet
// namespace sends plain frames that leave the device under test as VXLAN
// towards the tunnel namespace.  Baseline: a kernel vxlan device bridged
// with the Ethernet-side veth.  Measured: a VXLAN node with port 0 on a
// UDP/IP device and port 1 on an Ethernet device, one flow per inner MAC.
// Reported per inner frame size (64, 1400 bytes) and number of inner MACs
// (1, 1024): packets per second delivered (interface counters), the ratio
// to the kernel's delivered rate and, for the data plane, per_cpu_s:
// delivered packets per CPU second of its loop thread (the figure that holds
// on a busy machine).
//
// Needs root and trafgen (Debian netsniff-ng).  Run by hand, Release build:
//   sudo build/bench/vxlan_tunnel_bench [--benchmark_filter=...]
// BENCH_PACKETS sets the packets per run (default 1,000,000).
//
// links: vantreld libinet libvantreld lib80211 libusock libcommon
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

#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/mempool.h"
#include "libcommon/schedule.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_ether.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_tunnel.h"
#include "vantreld/vtrd_udpip.h"

namespace
{

const std::string tag = "vxb" + std::to_string(getpid());
const std::string tun_ns = tag + "t", dut_ns = tag + "d", eth_ns = tag + "e";
const uint32_t vni = 100;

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

void parse_mac(const std::string &text, uint8_t *mac)
{
    unsigned m[6] = {};
    sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    for (int i = 0; i < 6; i++)
        mac[i] = uint8_t(m[i]);
}

// Inner MAC number i: locally administered, individual.
void inner_mac(unsigned i, uint8_t *mac)
{
    const uint8_t m[6] = {0x02, 0x42, 0, 0, uint8_t(i >> 8), uint8_t(i)};
    memcpy(mac, m, 6);
}

std::string conf_of(const std::vector<std::vector<uint8_t>> &frames)
{
    std::string conf;
    char b[8];
    for (const auto &f : frames) {
        conf += "{ ";
        for (size_t i = 0; i < f.size(); i++) {
            snprintf(b, sizeof(b), "0x%02x,", f[i]);
            conf += b;
        }
        conf.back() = ' ';
        conf += "}\n";
    }
    return conf;
}

struct Testbed {
    bool ok = false;
    bool kernel = false;
    std::string t0 = tag + "t0", d0 = tag + "d0", d1 = tag + "d1", e0 = tag + "e0";
    std::string d0_mac, t0_mac, e0_mac;
    struct vtrd_ctl ctl = {};
    struct vtrd_node *node = nullptr;
    std::map<std::string, double> kernel_pps;

    Testbed()
    {
        if (geteuid() != 0 || sh("command -v trafgen").empty()) {
            fprintf(stderr, "needs root and trafgen (Debian netsniff-ng)\n");
            return;
        }
        csum_init();
        time_update();
        for (auto &ns : {tun_ns, dut_ns, eth_ns})
            sh("ip netns add " + ns);
        sh("ip link add " + t0 + " netns " + tun_ns + " type veth peer name " + d0 + " netns " +
           dut_ns);
        sh("ip link add " + d1 + " netns " + dut_ns + " type veth peer name " + e0 + " netns " +
           eth_ns);
        in(tun_ns, "ip addr add 198.18.0.1/24 dev " + t0);
        in(tun_ns, "ip link set " + t0 + " up");
        in(dut_ns, "ip addr add 198.18.0.2/24 dev " + d0);
        in(dut_ns, "ip link set " + d0 + " up");
        in(dut_ns, "ip link set " + d1 + " up");
        in(dut_ns, "ip link set lo up");
        in(eth_ns, "ip link set " + e0 + " up");
        // The tunnel side takes VXLAN datagrams without answering them.
        in(tun_ns, "iptables -A INPUT -p udp --dport 4789 -j DROP");
        d0_mac = in(dut_ns, "cat /sys/class/net/" + d0 + "/address").substr(0, 17);
        t0_mac = in(tun_ns, "cat /sys/class/net/" + t0 + "/address").substr(0, 17);
        e0_mac = in(eth_ns, "cat /sys/class/net/" + e0 + "/address").substr(0, 17);
        in(dut_ns, "ping -c1 -W1 198.18.0.1");
        ok = true;
    }

    // The kernel's vxlan device and a bridge with the Ethernet-side veth.
    void use_kernel()
    {
        if (kernel)
            return;
        teardown_dataplane();
        in(dut_ns, "ip link add vx0 type vxlan id 100 local 198.18.0.2 remote 198.18.0.1 "
                   "dstport 4789 nolearning");
        in(dut_ns, "ip link add br0 type bridge");
        in(dut_ns, "ip link set vx0 master br0");
        in(dut_ns, "ip link set " + d1 + " master br0");
        in(dut_ns, "ip link set vx0 up");
        in(dut_ns, "ip link set br0 up");
        kernel = true;
    }

    bool use_dataplane(unsigned macs)
    {
        if (kernel) {
            in(dut_ns, "ip link del vx0");
            in(dut_ns, "ip link del br0");
            kernel = false;
        }
        teardown_dataplane();
        int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int other = open(("/run/netns/" + dut_ns).c_str(), O_RDONLY | O_CLOEXEC);
        setns(other, CLONE_NEWNET);
        bool built = build_dataplane(macs);
        setns(self, CLONE_NEWNET);
        close(self);
        close(other);
        return built;
    }

    bool build_dataplane(unsigned macs)
    {
        vtrd_ctl_prepare(&ctl);
        ctl.group_pool = mempool_create(sizeof(struct vtrd_group), nullptr, "struct vtrd_group");
        struct packet_config cfg = packet_config_default;
        cfg.headroom = 96;
        cfg.packet_count = 4096;
        ctl.pool = packet_pool_create(&cfg);
        ctl.sched = schedule_create();
        ctl.table = vtrd_table_create(&ctl);
        struct vtrd_dev *ip = vtrd_udpip_create(&ctl, if_nametoindex(d0.c_str()));
        struct vtrd_dev *eth = vtrd_ether_create(&ctl, if_nametoindex(d1.c_str()));
        if (!ip || !eth)
            return false;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(4789);
        inet_pton(AF_INET, "198.18.0.2", &sin.sin_addr);
        struct vtrd_sockaddr sa = {};
        memcpy(sa.bytes, &sin, sizeof(sin));
        if (!vtrd_udpip_new_socket(ip, &sa, VTRD_PROTO_VXLAN))
            return false;
        inet_pton(AF_INET, "198.18.0.1", &sin.sin_addr);
        memcpy(sa.bytes, &sin, sizeof(sin));
        node = vtrd_vxlan_create(&ctl, &sa, vni);
        if (!node || vtrd_node_attach(node, 0, ip, 0) < 0 || vtrd_node_attach(node, 1, eth, 0) < 0)
            return false;
        for (unsigned i = 0; i < macs; i++) {
            uint8_t mac[6];
            inner_mac(i, mac);
            struct vtrd_flow_id id;
            vantreld_flow_id_inet(&id, mac, &sin.sin_addr, VTRD_PROTO_VXLAN, 0);
            struct vtrd_flow *f = node->ops.new_flow(node, id.first, mac, &id);
            if (!f)
                return false;
            f->_refcount = 1;
        }
        return true;
    }

    void teardown_dataplane()
    {
        if (!ctl.table)
            return;
        vtrd_table_destroy(ctl.table);
        schedule_destroy(ctl.sched);
        mempool_put(ctl.pool);
        mempool_put(ctl.group_pool);
        ctl = {};
        node = nullptr;
    }

    ~Testbed()
    {
        teardown_dataplane();
        for (auto &ns : {tun_ns, dut_ns, eth_ns})
            sh("ip netns del " + ns + " 2>/dev/null");
    }

    // VXLAN datagrams from the tunnel side, one per inner source MAC.
    std::string decap_conf(unsigned inner, unsigned macs)
    {
        std::vector<std::vector<uint8_t>> frames;
        for (unsigned i = 0; i < macs; i++) {
            size_t ip_len = 20 + 8 + 8 + inner;
            std::vector<uint8_t> f(14 + ip_len, 0);
            parse_mac(d0_mac, &f[0]);
            parse_mac(t0_mac, &f[6]);
            f[12] = 0x08;
            uint8_t *ip = &f[14];
            ip[0] = 0x45;
            put16(ip + 2, unsigned(ip_len));
            ip[8] = 64;
            ip[9] = 17;
            inet_pton(AF_INET, "198.18.0.1", ip + 12);
            inet_pton(AF_INET, "198.18.0.2", ip + 16);
            uint16_t sum = uint16_t(~csum_fn(0, ip, 20));
            memcpy(ip + 10, &sum, 2);
            uint8_t *udp = ip + 20;
            put16(udp, 40000);
            put16(udp + 2, 4789);
            put16(udp + 4, unsigned(ip_len - 20));
            uint8_t *vx = udp + 8;
            vx[0] = 0x08;
            vx[6] = uint8_t(vni);
            uint8_t *e = vx + 8;
            parse_mac(e0_mac, e);
            inner_mac(i, e + 6);
            e[12] = 0x88;
            e[13] = 0xb5; // local experimental: nobody answers it
            frames.push_back(f);
        }
        return conf_of(frames);
    }

    // Plain frames from the Ethernet side, one per inner destination MAC.
    std::string encap_conf(unsigned inner, unsigned macs)
    {
        std::vector<std::vector<uint8_t>> frames;
        for (unsigned i = 0; i < macs; i++) {
            std::vector<uint8_t> f(inner, 0);
            inner_mac(i, &f[0]);
            parse_mac(e0_mac, &f[6]);
            f[12] = 0x88;
            f[13] = 0xb5;
            frames.push_back(f);
        }
        return conf_of(frames);
    }

    struct Result {
        double seconds;
        uint64_t sent, delivered;
    };

    Result run(bool decap, unsigned inner, unsigned macs, uint64_t packets)
    {
        std::string path = "/tmp/" + tag + ".cfg";
        std::ofstream(path) << (decap ? decap_conf(inner, macs) : encap_conf(inner, macs));
        const std::string &gns = decap ? tun_ns : eth_ns, &gif = decap ? t0 : e0;
        const std::string &sns = decap ? eth_ns : tun_ns, &sif = decap ? e0 : t0;
        uint64_t tx0 = counter(gns, gif, "tx_packets");
        uint64_t rx0 = counter(sns, sif, "rx_packets");
        auto start = std::chrono::steady_clock::now();
        in(gns, "trafgen --dev " + gif + " --conf " + path + " --num " +
                    std::to_string(packets) + " --cpus 1 -C -Q >/dev/null 2>&1");
        auto end = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Result r;
        r.seconds = std::chrono::duration<double>(end - start).count();
        r.sent = counter(gns, gif, "tx_packets") - tx0;
        r.delivered = counter(sns, sif, "rx_packets") - rx0;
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

std::string key(bool decap, unsigned inner, unsigned macs)
{
    return std::to_string(decap) + "/" + std::to_string(inner) + "/" + std::to_string(macs);
}

void report(benchmark::State &state, const Testbed::Result &r)
{
    state.SetIterationTime(r.seconds);
    state.counters["sent"] = double(r.sent);
    state.counters["delivered_pps"] = double(r.delivered) / r.seconds;
}

// Arguments: 1 decapsulation / 0 encapsulation, inner frame size, inner MACs.
void BM_KernelVxlan(benchmark::State &state)
{
    Testbed &bed = testbed();
    if (!bed.ok) {
        state.SkipWithError("no testbed");
        return;
    }
    bed.use_kernel();
    bool decap = state.range(0);
    unsigned inner = unsigned(state.range(1)), macs = unsigned(state.range(2));
    for (auto _ : state) {
        auto r = bed.run(decap, inner, macs, packets_per_run());
        report(state, r);
        bed.kernel_pps[key(decap, inner, macs)] = double(r.delivered) / r.seconds;
    }
}

void BM_DataPlaneVxlan(benchmark::State &state)
{
    Testbed &bed = testbed();
    bool decap = state.range(0);
    unsigned inner = unsigned(state.range(1)), macs = unsigned(state.range(2));
    if (!bed.ok || !bed.use_dataplane(macs)) {
        state.SkipWithError("no testbed");
        return;
    }
    std::atomic<bool> started{false}, quit{false};
    std::thread loop([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(1, &set); // cores 0 and 1 are kept for timing runs: trafgen takes 0
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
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
        auto r = bed.run(decap, inner, macs, packets_per_run());
        double cpu = thread_cpu_seconds(loop) - cpu0;
        report(state, r);
        if (cpu > 0)
            state.counters["per_cpu_s"] = double(r.delivered) / cpu;
        auto k = bed.kernel_pps.find(key(decap, inner, macs));
        if (k != bed.kernel_pps.end() && k->second > 0)
            state.counters["ratio_vs_kernel"] = (double(r.delivered) / r.seconds) / k->second;
    }
    quit = true;
    schedule_stop(bed.ctl.sched);
    loop.join();
}

void cases(benchmark::internal::Benchmark *b)
{
    b->ArgsProduct({{1, 0}, {64, 1400}, {1, 1024}})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_KernelVxlan)->Apply(cases);
BENCHMARK(BM_DataPlaneVxlan)->Apply(cases);

} // namespace
