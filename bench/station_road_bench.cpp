// UDP from an associated station through the access point's whole road to
// the wired host, against the same frames through the radio half and the
// 802.11-over-UDP tunnel alone (baseline).  A split-MAC deployment in two
// vantreld processes:
//
//   radio ns:   simulated radio (TUN, link type 803) -> radiotap device ->
//               radio node -> tunnel node -> UDP/IP device -> veth
//   service ns: veth -> UDP/IP device -> tunnel node -> service node ->
//               Ethernet device -> veth
//   host ns:    the wired host's kernel, a UDP socket counts what arrives
//
// `vtr manage` runs an open BSS's authenticator for the service node; the
// station authenticates and associates over the air, then a sender thread
// writes UDP-in-802.11 data frames (distinct sequence numbers) into the
// radio's TUN as fast as it can for a fixed time.  Baseline: the service
// daemon is stopped and a UDP socket on its tunnel address counts the
// tunnel datagrams instead (the same frames and injection, the radio half
// unchanged and still associated).  XDP is off: the user-space road.  Two
// daemons, not one: the tunnel's two UDP/IP devices must sit in two
// namespaces for its datagrams to cross the veth rather than loopback.
//
// A second pair of runs does the same on an RSN BSS: `vtr manage` with a
// passphrase, the station script (lib80211/tests/dot11_auth_station.py) does
// the 4-way handshake, and the sender seals each frame under the station's
// key with our own CCMP, packet numbers counting up.
//
// Reported per UDP payload size (64 and 1400 bytes; with CCMP the 1400-byte
// frames are IP-fragmented on the tunnel's 1500-byte link):
//   delivered_pps    what the counting socket received, per second
//   injected_pps     what the sender wrote into the TUN
//   radio_out_pps, service_out_pps  what each daemon sent on (veth counters:
//                    IP packets, so two a frame where the tunnel fragments)
//   radio_cpu, service_cpu  each daemon's share of one core, from the start
//                    of sending until nothing more arrives
//   service_rcvbuf_drops  UDP datagrams the service namespace dropped for a
//                    full receive buffer (the service daemon's tunnel socket;
//                    the counting socket on the baseline)
//   host_rcvbuf_drops  the same in the wired host's namespace
//   per_cpu_s        delivered packets per second of the daemons' CPU time
//                    (the figure that holds on a busy machine)
//   road_ratio, road_ratio_cpu  on the baseline runs: road / baseline
//
// Needs root.  Run by hand, Release build:
//   sudo build-rel/bench/station_road_bench
// BENCH_SECONDS sets the sending time per run (default 3).  BENCH_PERF=<prefix>
// records each daemon during the runs with `perf record -g` into
// <prefix>-<run>.data.  Killed with SIGINT or SIGTERM it still removes its
// processes, namespaces and temporary directories.
//
// links: simradio lib80211 libcommon testsupport
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_radio.h"
#include "station_road.h"
#include "testsupport/testsupport.h"

namespace
{

using namespace roadbench;

const Mac BSSID = simradio::mac(0x10); // rtbss0 of the simulated radio
const Mac STA = {0x02, 0, 0, 0, 0x0a, 0x01};
const Mac HOST_MAC = {0x02, 0, 0, 0, 0x0b, 0x01};
const char *const SSID = "vevirare";
const char *const PASSPHRASE = "correct horse battery";
const char *const STATION_SCRIPT = VEVIRARE_SOURCE_DIR "/lib80211/tests/dot11_auth_station.py";
const char *const RADIO_IP = "198.18.33.1", *const SERVICE_IP = "198.18.33.2";
const char *const STA_IP = "10.0.33.5", *const HOST_IP = "10.0.33.1";
const uint16_t TUNNEL_PORT = 5000, UDP_PORT = 9000;
const Addresses ADDRESSES = {BSSID, STA, HOST_MAC, STA_IP, HOST_IP, UDP_PORT};

// The radio half: its air on the radio, its tunnel towards the service
// (addresses as RADIO_IP and SERVICE_IP).
const char *const RADIO_BATCH = R"(add dev rtmon0 encap radiotap
tune rtmon0 phy channel 1
add dev rs-r encap udpip
add sock 198.18.33.1:5000 proto udp rs-r
add radio rtbss0
add tunnel 198.18.33.2:5000
add route :0/node1:0 node1:1/node2:1 node2:0/:1 bind :0/rtmon0 :1/rs-r
add flow bssid 02:00:00:00:00:10 sta ff:ff:ff:ff:ff:ff node3
add flow bssid 02:00:00:00:00:10 sta 02:00:00:00:0a:01 node3
)";

// The service half: the tunnel from the radio, the wire to the host.
const char *const SERVICE_BATCH = R"(add dev rs-s encap udpip
add sock 198.18.33.2:5000 proto udp rs-s
add dev e2e-ap encap ethernet
add tunnel 198.18.33.1:5000
add service 02:00:00:00:00:10
add route :0/node1:0 node1:1/node2:0 node2:1/:1 bind :0/rs-s :1/e2e-ap
)";
// An open BSS takes its flows only after `vtr manage` made it open: the
// service node refuses a new configuration while it has flows.
const char *const SERVICE_FLOWS = R"(add flow bssid 02:00:00:00:00:10 sta ff:ff:ff:ff:ff:ff node3
add flow bssid 02:00:00:00:00:10 sta 02:00:00:00:0a:01 node3
)";

struct Result {
    double injected_pps = 0, delivered_pps = 0;
    double radio_cpu = 0, service_cpu = 0; // share of one core each
    double per_cpu_second = 0;             // delivered per second of the daemons' CPU time
    // Sent on by the radio daemon (towards the service) and by the service
    // daemon (towards the host), per second: where the losses are.
    double radio_out_pps = 0, service_out_pps = 0;
    // UDP receive-buffer drops in the service and the host namespace.
    uint64_t service_drops = 0, host_drops = 0;
};

struct Testbed {
    std::string error;
    std::string tag = "srb" + std::to_string(getpid());
    std::optional<testsupport::NetNs> radio_ns; // the bench's own thread lives here
    std::string service_ns = tag + "s", host_ns = tag + "h";
    std::optional<testsupport::TempDir> tmp;
    std::optional<simradio::Radio> radio;
    Daemon radio_d, service_d;
    pid_t manager = -1;
    std::optional<Counter> host, tunnel;
    std::map<size_t, Result> road; // by payload size
    int seconds = 3;
    bool ccmp; // an RSN BSS with CCMP, else an open one
    Bytes tk;  // the station's temporal key (CCMP)
    std::optional<Sender> sender;

    explicit Testbed(bool with_ccmp) : ccmp(with_ccmp) {}

    bool fail(const std::string &what)
    {
        error = what;
        return false;
    }

    bool build()
    {
        if (geteuid() != 0)
            return fail("needs root");
        if (const char *s = getenv("BENCH_SECONDS"))
            seconds = std::max(1, atoi(s));
        clean_up_on_signals("station road");
        tmp.emplace();
        leftovers.add(leftovers.dirs, tmp->path());
        radio_ns.emplace();
        if (!radio_ns->ok())
            return fail(radio_ns->error());
        leftovers.add(leftovers.netns, radio_ns->name());
        if (std::string err; !make_namespaces({service_ns, host_ns}, &err))
            return fail(err);
        // The radio end in the radio namespace (this thread's), the others
        // in theirs: all go with the namespaces.
        const std::string s = service_ns, h = host_ns;
        const std::vector<std::vector<std::string>> links = {
            {"ip", "link", "add", "rs-r", "type", "veth", "peer", "name", "rs-s", "netns", s},
            {"ip", "addr", "add", std::string(RADIO_IP) + "/24", "dev", "rs-r"},
            {"ip", "link", "set", "rs-r", "up"},
            {"ip", "-n", s, "addr", "add", std::string(SERVICE_IP) + "/24", "dev", "rs-s"},
            {"ip", "-n", s, "link", "set", "rs-s", "up"},
            {"ip", "-n", s, "link", "set", "lo", "up"},
            {"ip", "-n", s, "link", "add", "e2e-ap", "type", "veth", "peer", "name", "e2e-host",
             "netns", h},
            {"ip", "-n", s, "link", "set", "e2e-ap", "up"},
            {"ip", "-n", h, "link", "set", "e2e-host", "address", "02:00:00:00:0b:01", "up"},
            {"ip", "-n", h, "addr", "add", std::string(HOST_IP) + "/24", "dev", "e2e-host"},
            {"ip", "-n", h, "link", "set", "lo", "up"},
        };
        for (const auto &argv : links)
            if (std::string err; !run_ok(argv, &err))
                return fail("cannot make the links: " + err);

        simradio::Options o;
        o.socket = tmp->file("nl80211");
        o.up = true;
        radio.emplace(o);
        if (!radio->ok())
            return fail(radio->error());
        leftovers.add(leftovers.dirs, radio->sysfs_root());
        if (!radio_d.start(radio_ns->name(), tmp->file("radio"),
                           {"--test-nl80211=" + o.socket, "--test-sysfs=" + radio->sysfs_root()}))
            return fail("radio daemon did not start");
        if (!service_d.start(service_ns, tmp->file("service"), {}))
            return fail("service daemon did not start");
        std::ofstream(tmp->file("radio.vtr")) << RADIO_BATCH;
        std::ofstream(tmp->file("service.vtr")) << SERVICE_BATCH;
        if (std::string err; !run_ok(radio_d.vtr({"-c", tmp->file("radio.vtr")}), &err))
            return fail(err + testsupport::read_file(radio_d.log));
        if (std::string err; !run_ok(service_d.vtr({"-c", tmp->file("service.vtr")}), &err))
            return fail(err + testsupport::read_file(service_d.log));

        std::ofstream(tmp->file("flows.vtr")) << SERVICE_FLOWS;
        std::vector<std::string> flows = service_d.vtr({"-c", tmp->file("flows.vtr")});
        // An RSN BSS is the service node's own default: its flows may come first.
        if (std::string err; ccmp && !run_ok(flows, &err))
            return fail(err + testsupport::read_file(service_d.log));
        int base = service_d.idle_fds();
        std::vector<std::string> manage = {"manage", "node2", "ssid", SSID};
        if (ccmp)
            manage.insert(manage.end(), {"proto", "rsn", "cipher", "ccmp", "key", PASSPHRASE});
        std::string manage_err = tmp->file("manage.err");
        manager = start_manager(service_d, service_d.vtr(manage), base, manage_err);
        if (manager < 0)
            return fail("vtr manage did not subscribe: " + testsupport::read_file(manage_err) +
                        "service log:\n" + testsupport::read_file(service_d.log));
        if (std::string err; !ccmp && !run_ok(flows, &err))
            return fail(err + testsupport::read_file(service_d.log));
        if (!(ccmp ? handshake() : associate()))
            return fail("station did not associate; radio log:\n" +
                        testsupport::read_file(radio_d.log) + "service log:\n" +
                        testsupport::read_file(service_d.log));
        sender.emplace(radio->tun_fd(), ADDRESSES);
        if (ccmp)
            sender->use_key(tk);
        host.emplace();
        if (!host->open_at(host_ns, HOST_IP, UDP_PORT))
            return fail("host socket");
        return true;
    }

    // Open System authentication and association over the air.
    bool associate()
    {
        while (radio->transmitted(0)) {
        }
        Bytes auth = simradio::dot11(simradio::FC_AUTH, BSSID, STA, BSSID, {0, 0, 1, 0, 0, 0});
        // Capabilities (ESS), listen interval, SSID, supported rates.
        Bytes assoc_body =
            simradio::concat(simradio::concat({0x01, 0x00, 0x0a, 0x00, 0, uint8_t(strlen(SSID))},
                                              Bytes(SSID, SSID + strlen(SSID))),
                             {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24});
        Bytes assoc = simradio::dot11(0x0000, BSSID, STA, BSSID, assoc_body);
        assoc[22] = 0x10;
        for (int attempt = 0; attempt < 5; attempt++) {
            radio->inject(simradio::radiotap(auth));
            radio->inject(simradio::radiotap(assoc));
            while (auto sent = radio->transmitted(1000)) {
                Bytes f = simradio::strip_radiotap(*sent);
                // An association response to the station: status 0.
                if (f.size() >= 30 && f[0] == 0x10 && std::equal(STA.begin(), STA.end(), &f[4]))
                    return f[26] == 0 && f[27] == 0;
            }
        }
        return false;
    }

    // Open System authentication, association and the 4-way handshake with
    // the station script; the frames carried between it and the air.
    bool handshake()
    {
        testsupport::LineChild sta(testsupport::LineChild::with_script(
            STATION_SCRIPT,
            {"--sta", "02:00:00:00:0a:01", "--bssid", "02:00:00:00:00:10", "--ssid", SSID,
             "--passphrase", PASSPHRASE, "--akm", "psk", "--cipher", "ccmp"}));
        while (radio->transmitted(0)) {
        }
        uint16_t seq = 0;
        std::vector<std::string> events = simradio::exchange(
            sta, sta.cmd("start"), BSSID, seq,
            [&](const Bytes &f) { radio->inject(simradio::radiotap(f)); },
            [&]() -> std::optional<Bytes> {
                auto sent = radio->transmitted(1000);
                if (!sent)
                    return std::nullopt;
                return simradio::strip_radiotap(*sent);
            });
        bool installed = std::any_of(events.begin(), events.end(), [](const std::string &l) {
            return l.find("ptk-installed") != std::string::npos;
        });
        for (const auto &l : sta.cmd("keys"))
            if (l.compare(0, 5, "keys ") == 0 && l.size() >= 5 + 96)
                tk = testsupport::unhex(l.substr(5 + 64, 32)); // KCK and KEK first
        return installed && tk.size() == 16;
    }

    std::vector<pid_t> daemons() const
    {
        std::vector<pid_t> v;
        for (pid_t p : {radio_d.pid, service_d.pid})
            if (p > 0)
                v.push_back(p);
        return v;
    }

    // Injects frames of `payload` bytes for the set time; what `counter` got.
    Result measure(Counter &counter, size_t payload, const std::string &run_name)
    {
        pid_t perf = -1;
        if (const char *prefix = getenv("BENCH_PERF")) {
            std::string pids;
            for (pid_t p : daemons())
                pids += (pids.empty() ? "" : ",") + std::to_string(p);
            fflush(nullptr);
            perf = testsupport::spawn({"perf", "record", "-q", "-g", "-p", pids, "-o",
                                       std::string(prefix) + "-" + run_name + ".data", "--",
                                       "sleep", std::to_string(seconds + 1)},
                                      0, 1, 2);
            if (perf > 0)
                leftovers.add(leftovers.pids, perf);
            usleep(700000);
        }
        while (radio->transmitted(0)) {
        }
        uint64_t service_drops0 = udp_rcvbuf_errors(service_ns);
        uint64_t host_drops0 = udp_rcvbuf_errors(host_ns);
        uint64_t radio_tx0 = tx_packets(radio_ns->name(), "rs-r");
        uint64_t service_tx0 = service_d.pid > 0 ? tx_packets(service_ns, "e2e-ap") : 0;
        Flood f = flood(counter, *sender, payload, seconds, daemons());
        Result r = {double(f.sent) / f.elapsed, double(f.got) / f.elapsed};
        r.service_drops = udp_rcvbuf_errors(service_ns) - service_drops0;
        r.host_drops = udp_rcvbuf_errors(host_ns) - host_drops0;
        r.radio_out_pps = double(tx_packets(radio_ns->name(), "rs-r") - radio_tx0) / f.elapsed;
        if (service_d.pid > 0)
            r.service_out_pps = double(tx_packets(service_ns, "e2e-ap") - service_tx0) / f.elapsed;
        double radio_s = f.cpu[0];
        double service_s = f.cpu.size() > 1 ? f.cpu[1] : 0;
        r.radio_cpu = radio_s / f.window;
        r.service_cpu = service_s / f.window;
        if (radio_s + service_s > 0)
            r.per_cpu_second = double(f.got) / (radio_s + service_s);
        if (perf > 0) {
            waitpid(perf, nullptr, 0);
            leftovers.drop(leftovers.pids, perf);
        }
        return r;
    }

    // The baseline: the service daemon gone, a socket on its tunnel address.
    bool to_tunnel_only()
    {
        if (tunnel)
            return true;
        stop_manager();
        service_d.stop();
        tunnel.emplace();
        return tunnel->open_at(service_ns, SERVICE_IP, TUNNEL_PORT);
    }

    void stop_manager() { stop_process(manager); }

    ~Testbed()
    {
        host.reset();
        tunnel.reset();
        stop_manager();
        service_d.stop();
        radio_d.stop();
        if (radio)
            leftovers.drop(leftovers.dirs, radio->sysfs_root());
        radio.reset();
        if (radio_ns)
            leftovers.drop(leftovers.netns, radio_ns->name());
        radio_ns.reset();
        remove_namespaces({service_ns, host_ns});
        if (tmp)
            leftovers.drop(leftovers.dirs, tmp->path());
    }
};

// One testbed at a time (one simulated radio per process): the open BSS's
// runs first, then the CCMP BSS's.
Testbed *testbed(bool ccmp)
{
    static std::unique_ptr<Testbed> t;
    if (!t || t->ccmp != ccmp) {
        t.reset();
        t = std::make_unique<Testbed>(ccmp);
        if (!t->build())
            fprintf(stderr, "station road: %s\n", t->error.c_str());
    }
    return t->error.empty() ? t.get() : nullptr;
}

void report(benchmark::State &state, const Result &r)
{
    state.counters["injected_pps"] = r.injected_pps;
    state.counters["delivered_pps"] = r.delivered_pps;
    state.counters["radio_cpu"] = r.radio_cpu;
    if (r.service_cpu > 0)
        state.counters["service_cpu"] = r.service_cpu;
    state.counters["per_cpu_s"] = r.per_cpu_second;
    state.counters["radio_out_pps"] = r.radio_out_pps;
    if (r.service_out_pps > 0)
        state.counters["service_out_pps"] = r.service_out_pps;
    state.counters["service_rcvbuf_drops"] = double(r.service_drops);
    state.counters["host_rcvbuf_drops"] = double(r.host_drops);
}

void road(benchmark::State &state, bool ccmp)
{
    Testbed *t = testbed(ccmp);
    if (!t) {
        state.SkipWithError("no testbed (see stderr)");
        return;
    }
    size_t payload = size_t(state.range(0));
    Result r;
    std::string name = std::string(ccmp ? "ccmp-" : "") + "road-" + std::to_string(payload);
    for (auto _ : state)
        r = t->measure(*t->host, payload, name);
    t->road[payload] = r;
    report(state, r);
}

void tunnel_only(benchmark::State &state, bool ccmp)
{
    Testbed *t = testbed(ccmp);
    if (!t || !t->to_tunnel_only()) {
        state.SkipWithError("no testbed (see stderr)");
        return;
    }
    size_t payload = size_t(state.range(0));
    Result r;
    std::string name = std::string(ccmp ? "ccmp-" : "") + "tunnel-" + std::to_string(payload);
    for (auto _ : state)
        r = t->measure(*t->tunnel, payload, name);
    report(state, r);
    if (auto it = t->road.find(payload); it != t->road.end() && r.delivered_pps > 0) {
        state.counters["road_ratio"] = it->second.delivered_pps / r.delivered_pps;
        if (r.per_cpu_second > 0)
            state.counters["road_ratio_cpu"] = it->second.per_cpu_second / r.per_cpu_second;
    }
}

void BM_StationRoad(benchmark::State &state)
{
    road(state, false);
}
BENCHMARK(BM_StationRoad)->Arg(64)->Arg(1400)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RadioAndTunnelOnly(benchmark::State &state)
{
    tunnel_only(state, false);
}
BENCHMARK(BM_RadioAndTunnelOnly)->Arg(64)->Arg(1400)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StationRoadCcmp(benchmark::State &state)
{
    road(state, true);
}
BENCHMARK(BM_StationRoadCcmp)->Arg(64)->Arg(1400)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RadioAndTunnelOnlyCcmp(benchmark::State &state)
{
    tunnel_only(state, true);
}
BENCHMARK(BM_RadioAndTunnelOnlyCcmp)->Arg(64)->Arg(1400)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
