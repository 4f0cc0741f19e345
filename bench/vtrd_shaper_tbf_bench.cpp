// TCP goodput through the shaper node of a running vantreld between two
// veth pairs, against the kernel's tbf qdisc with the same rate and burst on
// the same veth path (a bridge in place of the daemon), at 1, 10 and 100
// Mbit/s; ping's average round trip under that load is reported beside it.
// Counters: shaper_Mbps, tbf_Mbps, ratio (shaper / tbf), shaper_ping_ms,
// tbf_ping_ms.  Needs root, iperf3, ping, tc and the daemon executable next
// to this build (entry/vantreld).
// links: libvantreld vtrc libusock libcommon
#include <linux/limits.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "libcommon/strings.h"
#include "libvantreld/vtrd_mib.h"
#include "vtrc/vantrelc.h"

namespace
{

const uint32_t burst = 30000; // bytes

std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

std::string daemon_path()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/entry/vantreld";
}

// Namespaces m (the middle), a and b; veths da (m) - a, db (m) - b.
struct path {
    std::string m = "vtrbm" + std::to_string(getpid());
    std::string a = m + "a", b = m + "b";
    path()
    {
        sh("ip netns add " + m + "; ip netns add " + a + "; ip netns add " + b);
        for (auto [far, mac, ip, omac, oip] :
             {std::tuple{a, "02:38:00:00:00:0a", "10.38.0.10", "02:38:00:00:00:0b", "10.38.0.11"},
              std::tuple{b, "02:38:00:00:00:0b", "10.38.0.11", "02:38:00:00:00:0a",
                         "10.38.0.10"}}) {
            std::string d = far == a ? "da" : "db";
            sh("ip -n " + m + " link add " + d + " type veth peer name p netns " + far);
            sh("ip -n " + m + " link set " + d + " up");
            // Full checksums and no segments above the MTU on both paths: the
            // daemon's packet sockets forward frames as they find them.
            sh("ip netns exec " + m + " ethtool -K " + d + " gro off tx off >/dev/null");
            sh("ip netns exec " + far + " ethtool -K p tx off tso off gso off >/dev/null");
            sh("ip netns exec " + far + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
            sh("ip -n " + far + " link set p address " + mac + " up");
            sh("ip -n " + far + " addr add " + ip + "/24 dev p");
            sh("ip -n " + far + " neigh add " + oip + " lladdr " + omac + " dev p nud permanent");
        }
    }
    ~path() { sh("ip netns del " + a + "; ip netns del " + b + "; ip netns del " + m); }

    // Mbit/s of a TCP stream a to b, and ping's average round trip meanwhile.
    std::pair<double, double> measure()
    {
        sh("ip netns exec " + b + " iperf3 -s -1 -D");
        for (int i = 0; i < 200 && sh("ip netns exec " + b + " ss -Hltn 'sport = :5201'").empty();
             i++)
            usleep(10000);
        std::string ping_out = m + ".ping";
        sh("(ip netns exec " + a + " ping -q -c 15 -i 0.2 10.38.0.11 > /tmp/" + ping_out +
           ") & ip netns exec " + a + " iperf3 -c 10.38.0.11 -t 4 -J > /tmp/" + m +
           ".json; wait");
        std::string json = sh("cat /tmp/" + m + ".json");
        std::string ping = sh("cat /tmp/" + ping_out);
        double mbps = 0, rtt = 0;
        size_t p = json.find("\"sum_received\"");
        if (p != std::string::npos && (p = json.find("\"bits_per_second\":", p)) != std::string::npos)
            mbps = atof(json.c_str() + p + 18) / 1e6;
        p = ping.find(" = ");
        if (p != std::string::npos && (p = ping.find('/', p)) != std::string::npos)
            rtt = atof(ping.c_str() + p + 1);
        return {mbps, rtt};
    }
};

std::pair<double, double> through_tbf(path &pt, uint32_t rate)
{
    std::string m = "ip -n " + pt.m + " ";
    sh(m + "link add br type bridge && " + m + "link set da master br && " + m +
       "link set db master br && " + m + "link set br up");
    sh("ip netns exec " + pt.m + " tc qdisc add dev db root tbf rate " + std::to_string(rate) +
       "bit burst " + std::to_string(burst) + " latency 100ms");
    auto r = pt.measure();
    sh("ip netns exec " + pt.m + " tc qdisc del dev db root; " + m + "link del br");
    return r;
}

std::pair<double, double> through_shaper(path &pt, uint32_t rate)
{
    std::string sock = "/tmp/" + pt.m + ".sock";
    pid_t pid = fork();
    if (pid == 0) {
        execlp("ip", "ip", "netns", "exec", pt.m.c_str(), daemon_path().c_str(), "-S",
               sock.c_str(), "-F", (sock + ".log").c_str(), "--xdp-flows", "0", (char *)nullptr);
        _exit(127);
    }
    // ip netns exec runs the daemon in place: its pid names the socket.
    std::string spath = sock + "." + std::to_string(pid);
    struct stat st;
    for (int i = 0; i < 500 && stat(spath.c_str(), &st) != 0; i++)
        usleep(10000);
    std::pair<double, double> r = {0, 0};
    struct vtrc *c = vtrc_create(spath.c_str(), nullptr, nullptr, nullptr);
    if (c) {
        struct vtrd_node_mib node = {};
        node.vtrNodeType = VTRD_NODE_SHAPER;
        for (int i = 0; i < 2; i++) {
            struct vtrd_dev_mib dev = {};
            dev.vtrDevId = uint32_t(atoi(
                sh("ip netns exec " + pt.m + " cat /sys/class/net/d" + (i ? "b" : "a") + "/ifindex")
                    .c_str()));
            dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
            vtrc_add_device(c, &dev);
            node.vtrNodeDevice[i] = dev.vtrDevId;
        }
        vtrc_add_node(c, &node, nullptr, 0);
        struct vtrd_flow_id to_b = {};
        for (const char *mac : {"02:38:00:00:00:0a", "02:38:00:00:00:0b"}) {
            struct vtrd_flow_mib flow = {};
            flow.vtrFlowNode = node.vtrNodeId;
            mac_parse(flow.vtrClientMAC, mac);
            flow.vtrFlowFlags = 2 << 8; // never switched locally
            vtrc_add_flow(c, &flow);
            to_b = flow.vtrFlowId;
        }
        struct vtrd_quota q = {{{rate, burst, 0}, {}}};
        vtrc_install_quota(c, node.vtrNodeId, &to_b, &q);
        r = pt.measure();
        vtrc_delete(c);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return r;
}

void BM_ShaperAgainstTbf(benchmark::State &state)
{
    if (geteuid() != 0 || access(daemon_path().c_str(), X_OK) != 0) {
        state.SkipWithError("needs root and entry/vantreld");
        return;
    }
    uint32_t rate = uint32_t(state.range(0)) * 1000000;
    path pt;
    std::pair<double, double> s, t;
    for (auto _ : state) {
        s = through_shaper(pt, rate);
        t = through_tbf(pt, rate);
    }
    state.counters["shaper_Mbps"] = s.first;
    state.counters["tbf_Mbps"] = t.first;
    state.counters["ratio"] = t.first > 0 ? s.first / t.first : 0;
    state.counters["shaper_ping_ms"] = s.second;
    state.counters["tbf_ping_ms"] = t.second;
}
BENCHMARK(BM_ShaperAgainstTbf)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
