// A WPA2 station's road to the wired host through an access point run by
// covrad, against the same road built with vtr alone (baseline), and how
// long a new station takes from its first probe to its first ping answer.
//
// The covrad road (the road test's access point): covrad, with the
// vantreld it starts, in the ap namespace on the simulated radio; its
// service, local to the radio, on a veth whose peer is the wired host's in
// the lan namespace; the test controller (covrad_testctl, a process of its
// own in the ctl namespace) answers BindingRequest with a BindingInstall
// and FlowRequest with a FlowInstall (none comes: covrad connects a local
// service's flow itself).  covrad is configured by a covra
// batch file (an RSN PSK service with CCMP); the station (the tests' Python
// supplicant) probes, is admitted, associates and completes the 4-way and
// group handshakes with the service's authenticator.
//
//   air -> radio node -> service node -> Ethernet device -> veth -> host
//
// The baseline: one vantreld in a namespace of its own on the simulated
// radio, the same road made by vtr/tests/data/station_road.vtr, `vtr manage`
// as the RSN authenticator, the same station associated and keyed.
//
// On both, a sender thread writes the station's UDP datagrams to the host
// (its frames sealed under the station's pairwise key with our own CCMP,
// packet numbers counting up) into the radio's TUN as fast as it takes
// them for a fixed time, and a UDP socket in the host's namespace counts
// what arrives.  XDP is off on both: the user-space road.
//
//   BM_VtrLocalRoad/<payload>     the baseline (runs first)
//   BM_CovradLocalRoad/<payload>  the covrad road
//   BM_CovradFirstPing            new stations, one an iteration: the time
//                                 from the first Probe Request to the ICMP
//                                 echo reply on the air
//
// Reported per UDP payload size (64 and 1400 bytes):
//   delivered_pps    what the counting socket received, per second
//   injected_pps     what the sender wrote into the TUN
//   out_pps          what the access point sent on to the host (veth
//                    counter)
//   vantreld_cpu     the data plane's share of one core, from the start of
//                    sending until nothing more arrives
//   control_cpu      the same of covrad, or of `vtr manage` on the baseline
//   per_cpu_s        delivered packets per second of both processes' CPU
//                    time (the figure that holds on a busy machine)
//   host_rcvbuf_drops  UDP datagrams the host's namespace dropped for a full
//                    receive buffer
//   road_ratio, road_ratio_cpu  on the covrad road: covrad road / baseline,
//                    of delivered_pps and of per_cpu_s
// and for the first ping, in milliseconds, averaged over the iterations:
//   first_ping_ms    first Probe Request -> echo reply on the air (also the
//                    benchmark's time), first_ping_max_ms the slowest
//   probe_ms         -> the first Probe Response (the binding requested
//                    and installed; the station probes every 20 ms)
//   keyed_ms         -> authenticated, associated, 4-way and group
//                    handshakes done
// The station is a Python script: its own share of keyed_ms (a few
// milliseconds a message) is in the figures.  The station's script and its
// PMK are made before the clock starts; the echo request is sealed and the
// reply opened with our CCMP.
//
// Needs root, /usr/bin/python3 with scapy and cryptography.  Run by hand,
// Release build:
//   sudo build-rel/bench/covrad_road_bench
// BENCH_SECONDS sets the sending time per run (default 3), BENCH_PINGS the
// stations of BM_CovradFirstPing (default 5).  Killed with SIGINT or
// SIGTERM it still removes its processes, namespaces and temporary
// directories.
//
// links: covradrig simradio lib80211 libcommon testsupport
#include <arpa/inet.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "covrad_road_ap.h"
#include "covrad_road_station.h"
#include "sim_radio.h"
#include "station_road.h"
#include "testsupport/testsupport.h"

namespace
{

using namespace roadbench;
namespace rs = roadstation;

const uint16_t UDP_PORT = 9000;
const Addresses ADDRESSES = {rs::mac_of(rs::BSSID),
                             rs::mac_of(rs::STA),
                             rs::mac_of(rs::HOST_MAC),
                             rs::STA_IP,
                             rs::HOST_IP,
                             UDP_PORT};
const std::string STATION_ROAD_VTR = VEVIRARE_SOURCE_DIR "/vtr/tests/data/station_road.vtr";

int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : fallback;
}

struct Result {
    double injected_pps = 0, delivered_pps = 0, out_pps = 0;
    double vantreld_cpu = 0, control_cpu = 0; // share of one core each
    double per_cpu_second = 0;
    uint64_t host_drops = 0;
};

// The station's pairwise key once `events` of its association show both
// handshakes done, else empty.
Bytes keyed(testsupport::LineChild &sta, const std::string &events)
{
    if (events.find("event ptk-installed") == std::string::npos ||
        events.find("event gtk") == std::string::npos)
        return {};
    Bytes tk = testsupport::unhex(rs::station_key(sta));
    return tk.size() == 16 ? tk : Bytes{};
}

// What both roads have: the radio's air, a counting socket at the host, the
// station's sender, and the processes whose CPU time counts.
struct Road {
    std::string error;
    int seconds = env_int("BENCH_SECONDS", 3);
    std::optional<Counter> host;
    std::optional<Sender> sender;

    virtual ~Road() = default;
    bool fail(const std::string &what)
    {
        error = what;
        return false;
    }
    virtual simradio::Radio &radio() = 0;
    virtual std::string host_ns() const = 0;
    virtual std::string ap_ns() const = 0;
    virtual std::string ap_if() const = 0;            // towards the host
    virtual std::vector<pid_t> processes() const = 0; // vantreld, then the control process

    // The station keyed, the sender sealing under its key, the counter open.
    bool key_and_count(rs::Air &air)
    {
        auto sta = rs::station();
        std::string events = rs::associate(*sta, air);
        Bytes tk = keyed(*sta, events);
        if (tk.empty())
            return fail("the station was not keyed: " + events);
        sender.emplace(radio().tun_fd(), ADDRESSES);
        sender->use_key(tk);
        host.emplace();
        if (!host->open_at(host_ns(), rs::HOST_IP.c_str(), UDP_PORT))
            return fail("host socket");
        return true;
    }

    Result measure(size_t payload)
    {
        while (radio().transmitted(0)) {
        }
        uint64_t drops0 = udp_rcvbuf_errors(host_ns());
        uint64_t out0 = tx_packets(ap_ns(), ap_if());
        Flood f = flood(*host, *sender, payload, seconds, processes());
        Result r;
        r.injected_pps = double(f.sent) / f.elapsed;
        r.delivered_pps = double(f.got) / f.elapsed;
        r.out_pps = double(tx_packets(ap_ns(), ap_if()) - out0) / f.elapsed;
        r.host_drops = udp_rcvbuf_errors(host_ns()) - drops0;
        r.vantreld_cpu = f.cpu[0] / f.window;
        r.control_cpu = f.cpu[1] / f.window;
        if (f.cpu[0] + f.cpu[1] > 0)
            r.per_cpu_second = double(f.got) / (f.cpu[0] + f.cpu[1]);
        return r;
    }
};

// The baseline: vantreld and `vtr manage` in the ap namespace, the host in
// its own.
struct VtrRoad : Road {
    std::string tag = "cvrb" + std::to_string(getpid());
    std::string ap = tag + "a", lan = tag + "h";
    std::optional<testsupport::TempDir> tmp;
    std::unique_ptr<simradio::Radio> radio_;
    Daemon daemon;
    pid_t manager = -1;

    simradio::Radio &radio() override { return *radio_; }
    std::string host_ns() const override { return lan; }
    std::string ap_ns() const override { return ap; }
    std::string ap_if() const override { return "e2e-ap"; }
    std::vector<pid_t> processes() const override { return {daemon.pid, manager}; }

    bool build()
    {
        tmp.emplace();
        leftovers.add(leftovers.dirs, tmp->path());
        if (std::string err; !make_namespaces({ap, lan}, &err))
            return fail(err);
        const std::vector<std::vector<std::string>> links = {
            {"ip", "-n", ap, "link", "set", "lo", "up"},
            {"ip", "-n", lan, "link", "set", "lo", "up"},
            {"ip", "-n", ap, "link", "add", "e2e-ap", "type", "veth", "peer", "name", "e2e-host",
             "netns", lan},
            {"ip", "-n", ap, "link", "set", "e2e-ap", "up"},
            {"ip", "-n", lan, "link", "set", "e2e-host", "address", rs::HOST_MAC, "up"},
            {"ip", "-n", lan, "addr", "add", rs::HOST_IP + "/24", "dev", "e2e-host"},
        };
        for (const auto &argv : links)
            if (std::string err; !run_ok(argv, &err))
                return fail("cannot make the links: " + err);
        simradio::Options o;
        o.socket = tmp->file("nl80211");
        o.up = true;
        radio_ = testsupport::in_netns(ap, [&] { return std::make_unique<simradio::Radio>(o); });
        if (!radio_->ok())
            return fail(radio_->error());
        leftovers.add(leftovers.dirs, radio_->sysfs_root());
        if (!daemon.start(ap, tmp->file("ap"),
                          {"--test-nl80211=" + o.socket, "--test-sysfs=" + radio_->sysfs_root()}))
            return fail("vantreld did not start");
        if (std::string err; !run_ok(daemon.vtr({"-c", STATION_ROAD_VTR}), &err))
            return fail(err + testsupport::read_file(daemon.log));
        int base = daemon.idle_fds();
        std::string err = tmp->file("manage.err");
        manager = start_manager(daemon,
                                daemon.vtr({"manage", "node2", "ssid", rs::SSID, "proto", "rsn",
                                            "cipher", "ccmp", "key", rs::PASSPHRASE}),
                                base, err);
        if (manager < 0)
            return fail("vtr manage did not subscribe: " + testsupport::read_file(err) +
                        "vantreld log:\n" + testsupport::read_file(daemon.log));
        rs::Air air{*radio_, {}};
        if (!key_and_count(air))
            return fail(error + "\nvantreld log:\n" + testsupport::read_file(daemon.log));
        return true;
    }

    ~VtrRoad() override
    {
        host.reset();
        sender.reset();
        stop_process(manager);
        daemon.stop();
        if (radio_)
            leftovers.drop(leftovers.dirs, radio_->sysfs_root());
        radio_.reset();
        remove_namespaces({ap, lan});
        if (tmp)
            leftovers.drop(leftovers.dirs, tmp->path());
    }
};

// The covrad road: the road test's access point, covrad without debug
// logging.
struct CovradRoad : Road {
    std::unique_ptr<rs::Road> road;
    std::string rig_dir; // covrad's run directory and log
    std::optional<rs::Air> air;

    simradio::Radio &radio() override { return road->radio(); }
    std::string host_ns() const override { return road->lan(); }
    std::string ap_ns() const override { return road->net().ap(); }
    std::string ap_if() const override { return road->svc_if(); }
    std::vector<pid_t> processes() const override
    {
        return {road->rig().child(), road->rig().pid()};
    }

    bool build()
    {
        road = std::make_unique<rs::Road>();
        for (const auto &ns : {road->net().ap(), road->net().ctl(), road->lan()})
            leftovers.add(leftovers.netns, ns);
        leftovers.add(leftovers.dirs, road->net().dir());
        if (!road->ok())
            return fail(road->error());
        leftovers.add(leftovers.dirs, road->radio().sysfs_root());
        covradrig::TestController &ctl = road->controller();
        covradrig::ControllerOptions options;
        options.answers = {"DeviceRegister=accept keepalive=30", "RadioRegister=accept interval=60",
                           "ServiceRegister=accept interval=60",
                           std::string("BindingRequest=install ssid=") + rs::SSID,
                           "FlowRequest=install"};
        if (!ctl.start(options))
            return fail("controller: " + ctl.text());
        bool started = road->start_covrad(0, {"--xdp-flows", "0"});
        rig_dir = std::filesystem::path(road->rig().rundir()).parent_path();
        leftovers.add(leftovers.dirs, rig_dir);
        if (!started)
            return fail("covrad: " + road->rig().log());
        std::string file = road->net().dir() + "/ap.covra";
        std::ofstream(file) << road->batch();
        if (auto r = road->covra({"-c", file}); r.status != 0)
            return fail("covra: " + r.out + r.err + road->rig().log());
        if (!testsupport::wait_for([&] { return rs::statuses(*road) == "running running running"; },
                                   30000))
            return fail("not running: " + rs::statuses(*road) + "\n" + ctl.text() +
                        road->rig().log());
        air.emplace(rs::Air{road->radio(), {}});
        // The flood's station admitted: its first probe asks the controller.
        rs::probe(*air);
        if (!ctl.wait_for("answer BindingRequest BindingInstall"))
            return fail("no binding: " + ctl.text());
        if (!rs::probe_until_answered(*air))
            return fail("no probe response: " + road->rig().log());
        if (!key_and_count(*air))
            return fail(error + "\n" + ctl.text() + road->rig().log());
        return true;
    }

    ~CovradRoad() override
    {
        host.reset();
        sender.reset();
        air.reset();
        if (!road)
            return;
        std::vector<std::string> ns = {road->net().ap(), road->net().ctl(), road->lan()};
        std::string dir = road->net().dir();
        std::string sysfs = road->ok() ? road->radio().sysfs_root() : "";
        road.reset();
        for (const auto &n : ns)
            leftovers.drop(leftovers.netns, n);
        leftovers.drop(leftovers.dirs, dir);
        leftovers.drop(leftovers.dirs, sysfs);
        leftovers.drop(leftovers.dirs, rig_dir);
    }
};

// One road at a time (one simulated radio per process): the baseline
// first, then covrad's.
std::unique_ptr<Road> current;

template <typename T> T *road_of()
{
    if (T *t = dynamic_cast<T *>(current.get()))
        return t->error.empty() ? t : nullptr;
    current.reset();
    if (geteuid() != 0) {
        fprintf(stderr, "covrad road: needs root\n");
        return nullptr;
    }
    clean_up_on_signals("covrad road");
    auto t = std::make_unique<T>();
    if (!t->build())
        fprintf(stderr, "covrad road: %s\n", t->error.c_str());
    T *p = t.get();
    current = std::move(t);
    return p->error.empty() ? p : nullptr;
}

std::map<size_t, Result> baseline; // by payload size

void report(benchmark::State &state, const Result &r, const char *control)
{
    state.counters["injected_pps"] = r.injected_pps;
    state.counters["delivered_pps"] = r.delivered_pps;
    state.counters["out_pps"] = r.out_pps;
    state.counters["vantreld_cpu"] = r.vantreld_cpu;
    state.counters[control] = r.control_cpu;
    state.counters["per_cpu_s"] = r.per_cpu_second;
    state.counters["host_rcvbuf_drops"] = double(r.host_drops);
}

// The flood of the payload size `state` names through the road of T,
// reported; none when there is no road.
template <typename T> std::optional<Result> flood_road(benchmark::State &state, const char *control)
{
    T *t = road_of<T>();
    if (!t) {
        state.SkipWithError("no road (see stderr)");
        return std::nullopt;
    }
    Result r;
    for (auto _ : state)
        r = t->measure(size_t(state.range(0)));
    report(state, r, control);
    return r;
}

void BM_VtrLocalRoad(benchmark::State &state)
{
    if (auto r = flood_road<VtrRoad>(state, "manage_cpu"))
        baseline[size_t(state.range(0))] = *r;
}
BENCHMARK(BM_VtrLocalRoad)->Arg(64)->Arg(1400)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CovradLocalRoad(benchmark::State &state)
{
    auto r = flood_road<CovradRoad>(state, "covrad_cpu");
    auto it = baseline.find(size_t(state.range(0)));
    if (!r || it == baseline.end() || it->second.delivered_pps <= 0)
        return;
    state.counters["road_ratio"] = r->delivered_pps / it->second.delivered_pps;
    if (it->second.per_cpu_second > 0)
        state.counters["road_ratio_cpu"] = r->per_cpu_second / it->second.per_cpu_second;
}
BENCHMARK(BM_CovradLocalRoad)->Arg(64)->Arg(1400)->Iterations(1)->Unit(benchmark::kSecond);

// The station's ICMP echo request to the host as a data frame to the AP.
Bytes echo_request(const Addresses &a, uint16_t id)
{
    Bytes ip(20 + 8 + 56, 0);
    ip[0] = 0x45;
    put16(ip, 2, unsigned(ip.size()));
    ip[8] = 64;
    ip[9] = 1;
    inet_pton(AF_INET, a.sta_ip.c_str(), &ip[12]);
    inet_pton(AF_INET, a.host_ip.c_str(), &ip[16]);
    put16(ip, 10, ip_checksum(ip.data(), 20));
    ip[20] = 8; // echo request
    put16(ip, 24, id);
    put16(ip, 26, 1);
    for (size_t i = 28; i < ip.size(); i++)
        ip[i] = uint8_t(i);
    put16(ip, 22, ip_checksum(&ip[20], ip.size() - 20));
    Bytes body = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    return simradio::dot11(simradio::FC_DATA_TODS, a.bssid, a.sta, a.host,
                           simradio::concat(body, ip));
}

// True when the opened frame carries the host's echo reply of `id`.
bool is_echo_reply(const Bytes &f, uint16_t id)
{
    if (f.size() < 24)
        return false;
    size_t at = dot11_cipher_hdrlen(f.data());
    static const uint8_t snap[] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    if (f.size() < at + 8 + 28 || !std::equal(snap, snap + 8, f.begin() + long(at)))
        return false;
    const uint8_t *ip = f.data() + at + 8;
    size_t icmp = (ip[0] & 0x0f) * 4;
    return ip[9] == 1 && f.size() >= at + 8 + icmp + 8 && ip[icmp] == 0 &&
           (ip[icmp + 4] << 8 | ip[icmp + 5]) == id;
}

// The next protected data frame to `sta` within `ms` that opens to the
// echo reply of `id`.
bool await_echo_reply(rs::Air &air, Sender &keys, const simradio::Mac &sta, uint16_t id, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        auto f = air.get(int(left) + 1);
        if (f && f->size() >= 24 && (f->at(0) & 0x0c) == 0x08 && (f->at(1) & 0x40) &&
            std::equal(sta.begin(), sta.end(), f->begin() + 4) &&
            is_echo_reply(keys.opened(*f), id))
            return true;
    }
    return false;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_CovradFirstPing(benchmark::State &state)
{
    CovradRoad *t = road_of<CovradRoad>();
    if (!t) {
        state.SkipWithError("no road (see stderr)");
        return;
    }
    double probe_sum = 0, keyed_sum = 0, ping_sum = 0, ping_max = 0;
    unsigned n = 0;
    // Numbered across repetitions too: a station the access point knows
    // would skip its binding.
    static unsigned stations = 0;
    for (auto _ : state) {
        // A station never seen, with an address of its own the host knows.
        unsigned k = ++stations;
        char mac[18], ip[16];
        snprintf(mac, sizeof mac, "02:00:00:0c:%02x:%02x", (k >> 8) & 0xff, k & 0xff);
        snprintf(ip, sizeof ip, "10.0.60.%u", 20 + k % 200);
        Addresses at = ADDRESSES;
        at.sta = rs::mac_of(mac);
        at.sta_ip = ip;
        if (t->road
                ->lan_sh(std::string("ip neigh replace ") + ip + " lladdr " + mac + " dev " +
                         t->road->host_if())
                .status != 0) {
            state.SkipWithError("ip neigh");
            return;
        }
        auto sta = rs::station(mac);
        sta->cmd("keys"); // the script is up and its PMK made
        while (t->air->get(0)) {
        }
        auto t0 = std::chrono::steady_clock::now();
        if (!rs::probe_until_answered(*t->air, mac, 20, 500)) {
            state.SkipWithError("no probe response");
            return;
        }
        auto t_probe = std::chrono::steady_clock::now();
        std::string events = rs::associate(*sta, *t->air, 0);
        auto t_keyed = std::chrono::steady_clock::now();
        // Asking the script for its key stays off the clock.
        Bytes tk = keyed(*sta, events);
        if (tk.empty()) {
            fprintf(stderr, "covrad road: station %s: %s\n", mac, events.c_str());
            state.SkipWithError("the station was not keyed");
            return;
        }
        Sender keys(t->radio().tun_fd(), at);
        keys.use_key(tk);
        Bytes request = keys.sealed(echo_request(at, uint16_t(n + 1)));
        auto t_send = std::chrono::steady_clock::now();
        t->air->put(request);
        if (!await_echo_reply(*t->air, keys, at.sta, uint16_t(n + 1), 10000)) {
            state.SkipWithError("no echo reply");
            return;
        }
        auto t_reply = std::chrono::steady_clock::now();
        double ping = ms_between(t0, t_keyed) + ms_between(t_send, t_reply);
        state.SetIterationTime(ping / 1000);
        probe_sum += ms_between(t0, t_probe);
        keyed_sum += ms_between(t0, t_keyed);
        ping_sum += ping;
        ping_max = std::max(ping_max, ping);
        n++;
    }
    if (n) {
        state.counters["first_ping_ms"] = ping_sum / n;
        state.counters["first_ping_max_ms"] = ping_max;
        state.counters["probe_ms"] = probe_sum / n;
        state.counters["keyed_ms"] = keyed_sum / n;
    }
}
BENCHMARK(BM_CovradFirstPing)
    ->Iterations(env_int("BENCH_PINGS", 5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
