// TCP goodput through the shaper node in the daemon against the kernel's
// token bucket filter (tbf, the baseline) with the same rate and burst, on
// the same veth path, with the ping delay under load reported beside it.
//
// Path: sender namespace - veth - middle namespace - veth - receiver
// namespace.  Baseline: the middle namespace bridges the two veths and tbf
// sits on the receiver-side veth's egress; its queue limit is one second of
// the rate, what the shaper's lowest-priority queue may hold.  Measured: the
// bridge is gone and the daemon runs in the middle namespace, both veths its
// Ethernet devices, a shaper node between them shaping sender to receiver.
// Offloads are off as the daemon's system tests have them (a packet socket
// forwards frames as it finds them), for both runs alike.
//
// Per rate (1, 10, 100 Mbit/s): iperf3 TCP goodput at the receiver, the
// ratio to tbf's, and ping RTT (average, maximum, loss) while iperf3 runs.
//
// Needs root, iperf3, ping and ethtool, and the daemon built beside this
// program (entry/vantreld).  Run by hand, Release build:
//   sudo build-rel/bench/vtrd_shaper_tbf_bench [--benchmark_filter=...]
// BENCH_SECONDS sets the seconds per transfer (default 10); BENCH_BURST the
// burst in bytes (default: 10 ms of the rate, at least 15140).
//
// links: vtrc vantreld libvantreld libcommon
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "../vantreld/tests/vtrd_daemon_launch.h"
#include "libcommon/strings.h"
#include "libvantreld/vtrd_mib.h"
#include "vantreld/vtrd_ether.h"
#include "vtrc/vantrelc.h"

namespace
{

using daemontest::daemon_path;

const std::string tag = "vsb" + std::to_string(getpid());
const std::string snd_ns = tag + "s", mid_ns = tag + "m", rcv_ns = tag + "r";
const std::string snd_if = tag + "s0", mid_s = tag + "ms", mid_r = tag + "mr", rcv_if = tag + "r0",
                  bridge = tag + "br";
const char *const snd_mac = "02:38:0b:00:00:0a";
const char *const rcv_mac = "02:38:0b:00:00:0b";
const char *const snd_ip = "198.18.38.1";
const char *const rcv_ip = "198.18.38.2";

struct Out {
    int status;
    std::string text;
};

Out run(const std::string &cmd)
{
    Out o = {-1, ""};
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof(buf), f))
            o.text += buf;
        int st = pclose(f);
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return o;
}

Out in(const std::string &ns, const std::string &cmd)
{
    return run("ip netns exec " + ns + " sh -c '" + cmd + "' 2>&1");
}

unsigned seconds_per_run()
{
    const char *e = getenv("BENCH_SECONDS");
    return e ? unsigned(std::stoul(e)) : 10;
}

uint32_t burst_for(uint32_t rate)
{
    if (const char *e = getenv("BENCH_BURST"))
        return uint32_t(std::stoul(e));
    return std::max<uint32_t>(rate / 800, 15140);
}

// The number after `key` in iperf3's or ping's output, from `from` on.
double number_after(const std::string &text, const std::string &key, size_t from = 0)
{
    size_t at = text.find(key, from);
    return at == std::string::npos ? -1 : strtod(text.c_str() + at + key.size(), nullptr);
}

struct Result {
    double goodput = -1; // bit/s at the receiver
    double rtt_avg = -1, rtt_max = -1, ping_loss = -1;
    std::string error;
};

struct Testbed {
    std::string error;
    std::string dir, log;
    pid_t pid = -1;
    struct vtrc *client = nullptr;
    uint32_t node_id = 0;
    struct vtrd_flow_id to_rcv = {};
    bool bridged = false;
    std::map<uint32_t, double> tbf_goodput; // by rate

    Testbed()
    {
        if (geteuid() != 0) {
            error = "needs root";
            return;
        }
        for (const char *p : {"iperf3", "ping", "ethtool", "tc"})
            if (run(std::string("command -v ") + p + " >/dev/null").status != 0)
                error = std::string("needs ") + p;
        if (access(daemon_path().c_str(), X_OK) != 0)
            error = "needs " + daemon_path();
        if (!error.empty())
            return;
        char tmpl[] = "/tmp/vsbXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        for (auto &ns : {snd_ns, mid_ns, rcv_ns})
            run("ip netns add " + ns);
        // Created inside the middle namespace, the far ends then moved out:
        // options of a veth's peer go after "peer name".
        std::string setup =
            "ip link add " + mid_s + " type veth peer name " + snd_if + " netns " + snd_ns +
            " && ip link add " + mid_r + " type veth peer name " + rcv_if + " netns " + rcv_ns +
            " && ip link set lo up && ip link set " + mid_s + " up && ip link set " + mid_r +
            " up && ethtool -K " + mid_s + " gro off tx off >/dev/null && ethtool -K " + mid_r +
            " gro off tx off >/dev/null";
        Out o = in(mid_ns, setup);
        if (o.status != 0) {
            error = "middle: " + o.text;
            return;
        }
        if (!peer(snd_ns, snd_if, snd_mac, snd_ip, rcv_mac, rcv_ip) ||
            !peer(rcv_ns, rcv_if, rcv_mac, rcv_ip, snd_mac, snd_ip))
            return;
    }

    bool peer(const std::string &ns, const std::string &ifname, const char *mac, const char *ip,
              const char *other_mac, const char *other_ip)
    {
        Out o = in(ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link set lo up && "
                       "ethtool -K " +
                           ifname + " tx off tso off gso off >/dev/null && ip link set " +
                           ifname + " address " + mac + " up && ip addr add " + ip +
                           "/24 dev " + ifname + " && ip neigh add " + other_ip + " lladdr " +
                           other_mac + " dev " + ifname + " nud permanent");
        if (o.status != 0)
            error = ns + ": " + o.text;
        return o.status == 0;
    }

    ~Testbed()
    {
        stop_daemon();
        for (auto &ns : {snd_ns, mid_ns, rcv_ns})
            run("ip netns del " + ns + " 2>/dev/null");
        if (dir != "/tmp" && !dir.empty())
            run("rm -rf " + dir);
    }

    bool use_bridge()
    {
        if (bridged)
            return true;
        stop_daemon();
        Out o = in(mid_ns, "ip link add " + bridge + " type bridge && ip link set " + mid_s +
                               " master " + bridge + " && ip link set " + mid_r + " master " +
                               bridge + " && ip link set " + bridge + " up");
        if (o.status != 0) {
            error = "bridge: " + o.text;
            return false;
        }
        bridged = true;
        return true;
    }

    void set_tbf(uint32_t rate, uint32_t burst)
    {
        in(mid_ns, "tc qdisc replace dev " + mid_r + " root tbf rate " + std::to_string(rate) +
                       "bit burst " + std::to_string(burst) + " limit " +
                       std::to_string(std::max<uint32_t>(rate / 8, 3 * burst)));
    }

    void stop_daemon()
    {
        vtrc_delete(client);
        client = nullptr;
        daemontest::daemon_stop(pid);
        pid = -1;
    }

    uint32_t ifindex(const std::string &name)
    {
        return uint32_t(strtoul(in(mid_ns, "cat /sys/class/net/" + name + "/ifindex").text.c_str(),
                                nullptr, 10));
    }

    bool use_daemon()
    {
        if (client)
            return true;
        if (bridged) {
            in(mid_ns, "tc qdisc del dev " + mid_r + " root; ip link del " + bridge);
            bridged = false;
        }
        log = dir + "/vantreld.log";
        std::string sock = dir + "/sock";
        // The client's socket is abstract, so bound to a namespace: the
        // daemon and this program both live in the middle one from now on.
        int fd = open(("/run/netns/" + mid_ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            error = std::string("setns: ") + strerror(errno);
            return false;
        }
        close(fd);
        struct daemontest::daemon_child d = daemontest::daemon_launch(daemon_path(), sock, log);
        pid = d.pid;
        client = vtrc_create(d.path.c_str(), nullptr, nullptr, nullptr);
        if (!client) {
            error = "daemon did not start";
            return false;
        }
        uint32_t dev[2];
        const std::string *names[2] = {&mid_s, &mid_r};
        for (int i = 0; i < 2; i++) {
            struct vtrd_dev_mib mib = {};
            mib.vtrDevId = ifindex(*names[i]);
            mib.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
            if (vtrc_add_device(client, &mib) != 0) {
                error = std::string("add device: ") + strerror(errno) + "\n" +
                        run("tail -5 " + log).text;
                return false;
            }
            dev[i] = mib.vtrDevId;
        }
        struct vtrd_node_mib node = {};
        node.vtrNodeType = VTRD_NODE_SHAPER;
        node.vtrNodeDevice[0] = dev[0];
        node.vtrNodeDevice[1] = dev[1];
        if (vtrc_add_node(client, &node, nullptr, 0) != 0) {
            error = std::string("add node: ") + strerror(errno);
            return false;
        }
        node_id = node.vtrNodeId;
        // One flow per end; the receiver's flow carries what the sender
        // sends it (entering on port 0).
        for (auto [mac, id] : {std::pair{snd_mac, (struct vtrd_flow_id *)nullptr},
                               std::pair{rcv_mac, &to_rcv}}) {
            struct vtrd_flow_mib flow = {};
            flow.vtrFlowNode = node_id;
            mac_parse(flow.vtrClientMAC, mac);
            flow.vtrFlowFlags = VTRD_ISOLATE_FLOW << VTRD_FLOW_ISOLATION_SHIFT;
            if (vtrc_add_flow(client, &flow) != 0) {
                error = std::string("add flow: ") + strerror(errno);
                return false;
            }
            if (id)
                *id = flow.vtrFlowId;
        }
        return true;
    }

    bool set_shaper(uint32_t rate, uint32_t burst)
    {
        struct vtrd_quota q = {};
        q.limit[0] = {rate, burst, 0};
        return vtrc_install_quota(client, node_id, &to_rcv, &q) == 0;
    }

    // iperf3 TCP from sender to receiver with ping running beside it.
    Result transfer()
    {
        Result r;
        if (in(rcv_ns, "iperf3 -s -1 -D").status != 0) {
            r.error = "iperf3 server";
            return r;
        }
        for (int i = 0; i < 200 && in(rcv_ns, "ss -Hltn \"sport = :5201\"").text.empty(); i++)
            usleep(10000);
        unsigned s = seconds_per_run();
        // Ping starts once the transfer has filled the queue and stops
        // before it ends.
        Out ping;
        std::thread pinger([&] {
            ping = in(snd_ns, "sleep 1; ping -q -i 0.2 -W 3 -c " +
                                  std::to_string(std::max(1u, (s - 2) * 5)) + " " + rcv_ip);
        });
        // A path that stops leaves the client waiting for its results.
        Out perf = in(snd_ns, "timeout " + std::to_string(s + 30) + " iperf3 -J -c " +
                                  std::string(rcv_ip) + " -t " + std::to_string(s));
        pinger.join();
        if (perf.status != 0) {
            r.error = "iperf3: " + perf.text.substr(0, 300);
            return r;
        }
        size_t end = perf.text.find("\"sum_received\"");
        r.goodput = number_after(perf.text, "\"bits_per_second\":", end);
        size_t rtt = ping.text.find("rtt min/avg/max");
        if (rtt != std::string::npos) {
            size_t eq = ping.text.find("= ", rtt);
            double mn = 0, avg = 0, mx = 0;
            if (sscanf(ping.text.c_str() + eq + 2, "%lf/%lf/%lf", &mn, &avg, &mx) == 3) {
                r.rtt_avg = avg;
                r.rtt_max = mx;
            }
        }
        size_t loss = ping.text.find("% packet loss");
        if (loss != std::string::npos) {
            size_t start = ping.text.rfind(' ', loss);
            r.ping_loss = strtod(ping.text.c_str() + start + 1, nullptr);
        }
        return r;
    }
};

Testbed &testbed()
{
    static Testbed bed;
    return bed;
}

// One reported transfer per iteration; the last one's goodput, or -1 when
// one failed.
double measure(benchmark::State &state, Testbed &bed, uint32_t rate)
{
    double goodput = -1;
    for (auto _ : state) {
        Result r = bed.transfer();
        if (!r.error.empty()) {
            state.SkipWithError(r.error.c_str());
            return -1;
        }
        state.SetIterationTime(seconds_per_run());
        state.counters["goodput_Mbps"] = r.goodput / 1e6;
        state.counters["of_rate"] = r.goodput / rate;
        state.counters["rtt_avg_ms"] = r.rtt_avg;
        state.counters["rtt_max_ms"] = r.rtt_max;
        state.counters["ping_loss_pct"] = r.ping_loss;
        goodput = r.goodput;
    }
    return goodput;
}

void BM_Tbf(benchmark::State &state)
{
    Testbed &bed = testbed();
    uint32_t rate = uint32_t(state.range(0));
    if (!bed.error.empty() || !bed.use_bridge()) {
        state.SkipWithError(bed.error.c_str());
        return;
    }
    bed.set_tbf(rate, burst_for(rate));
    double goodput = measure(state, bed, rate);
    if (goodput >= 0)
        bed.tbf_goodput[rate] = goodput;
}

void BM_ShaperNode(benchmark::State &state)
{
    Testbed &bed = testbed();
    uint32_t rate = uint32_t(state.range(0));
    if (!bed.error.empty() || !bed.use_daemon() || !bed.set_shaper(rate, burst_for(rate))) {
        state.SkipWithError(bed.error.empty() ? "install quota" : bed.error.c_str());
        return;
    }
    double goodput = measure(state, bed, rate);
    auto t = bed.tbf_goodput.find(rate);
    if (goodput >= 0 && t != bed.tbf_goodput.end() && t->second > 0)
        state.counters["ratio_vs_tbf"] = goodput / t->second;
}

// Each rate in bit/s, one transfer timed by itself.
void rates(benchmark::internal::Benchmark *b)
{
    b->Arg(1000000)->Arg(10000000)->Arg(100000000);
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}
BENCHMARK(BM_Tbf)->Apply(rates);
BENCHMARK(BM_ShaperNode)->Apply(rates);

} // namespace
