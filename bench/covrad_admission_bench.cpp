// New clients admitted per second on the simulated radio, and what a flood
// of probes from random addresses costs the daemons per frame.  covrad (with
// its vantreld) runs in a namespace of the WAN rig on the simulated radio,
// configured by a covra batch file; the test controller answers every
// BindingRequest with a BindingInstall for the requesting client.
//
//   BM_ProbeFlood        N probes at once, each from a MAC never seen
//                        before; timed until the controller's answers stop.
//                        answered: how many got a BindingInstall.
//   BM_NewClients        N new clients admitted (probe -> BindingRequest ->
//                        BindingInstall), eight at a time, a client probing
//                        again after 200 ms without an answer.
//   BM_CachedClientProbes (baseline) 20 N probes from one client whose
//                        binding is already installed, answered from the
//                        cache; timed until their responses are on the air.
//
// Reported:
//   clients_per_s / probes_per_s  what got through, per second of wall time
//   covrad_cpu_us, vantreld_cpu_us  each daemon's CPU time per probe frame
//   admit_ratio     on the baseline: cached probes per second / new clients
//                   per second (how much dearer a new client is)
//   flood_cpu_ratio on the baseline: covrad+vantreld CPU per flood probe /
//                   the same per cached probe
//
// Needs root.  Run by hand, Release build:
//   sudo build-rel/bench/covrad_admission_bench
// BENCH_CLIENTS sets N (default 200).
//
// links: covradrig simradio testsupport
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "covrad_wan_rig.h"
#include "sim_radio.h"
#include "testsupport/daemon.h"
#include "testsupport/testsupport.h"

namespace
{

const char *const SSID = "vevirare";
const simradio::Mac BSSID = simradio::mac(0x10); // rtbss0 of the simulated radio
const simradio::Bytes PROBE_BODY = {0, 8, 'v', 'e', 'v', 'i', 'r', 'a',
                                    'r', 'e', 1, 4, 0x82, 0x84, 0x8b, 0x96};

size_t clients()
{
    const char *n = getenv("BENCH_CLIENTS");
    return n && atoi(n) > 0 ? (size_t)atoi(n) : 200;
}

// The CPU time all threads of a process ran, in seconds (the scheduler's
// nanoseconds: clock ticks are too coarse for a few hundred frames).
double cpu_seconds(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double sum = 0;
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream f(t.path() / "schedstat");
        unsigned long long ns = 0;
        if (f >> ns)
            sum += double(ns) * 1e-9;
    }
    return sum;
}

simradio::Mac client_mac(size_t i)
{
    // Locally administered, unicast, distinct per probe: what a phone's
    // randomised scan looks like.
    return {0x06, 0x5a, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
}

// The access point: the rig's namespaces, a service veth of its own inside
// ap, the simulated radio there, covrad running and registered.
struct World {
    covradrig::WanRig net;
    simradio::Options so;
    std::unique_ptr<simradio::Radio> radio;
    std::unique_ptr<covradrig::Rig> rig;
    std::string error;
    size_t next_client = 1;

    bool start()
    {
        if (!net.ok())
            return fail(net.error());
        if (net.ap_sh("ip link add cvbs type veth peer name cvbp && ip link set cvbs up && "
                      "ip link set cvbp up")
                .status != 0)
            return fail("service veth");
        so.socket = net.dir() + "/nl80211";
        radio = testsupport::in_netns(net.ap(),
                                      [&] { return std::make_unique<simradio::Radio>(so); });
        if (!radio->ok())
            return fail("radio: " + radio->error());
        covradrig::ControllerOptions co;
        co.answers = {"DeviceRegister=accept keepalive=30", "RadioRegister=accept interval=60",
                      "ServiceRegister=accept interval=60",
                      std::string("BindingRequest=install ssid=") + SSID, "FlowRequest=install"};
        if (!net.controller().start(co))
            return fail("controller: " + net.controller().text());
        rig = std::make_unique<covradrig::Rig>();
        covradrig::Options o;
        o.nl80211_socket = so.socket;
        o.sysfs_root = radio->sysfs_root();
        o.debug = 0;
        if (!net.start_covrad(*rig, o))
            return fail("covrad: " + rig->log());
        std::ostringstream b;
        b << "add control 192.0.2.2\n"
          << "set control 192.0.2.2 key " << net.controller().key_fingerprint_hex() << "\n"
          << "add radio " << radio->name() << "\n"
          << "set radio " << radio->name() << " vif rtbss0\n"
          << "set radio " << radio->name() << " band 2ghz\n"
          << "set radio " << radio->name() << " channel 6\n"
          << "set radio " << radio->name() << " width 20mhz\n"
          << "add service cvbs\n"
          << "set service cvbs vap rtbss0\n"
          << "set service cvbs ssid " << SSID << "\n";
        std::string file = net.dir() + "/ap.covra";
        std::ofstream(file) << b.str();
        std::vector<std::string> argv = {"ip", "netns", "exec", net.ap(), "env"};
        for (const auto &[k, v] : rig->env())
            argv.push_back(k + "=" + v);
        argv.insert(argv.end(), {COVRA_EXE, "-c", file});
        auto r = testsupport::run(argv);
        if (r.status != 0)
            return fail("covra: " + r.out + r.err);
        if (!net.controller().wait_for("answer ServiceRegister", 30000))
            return fail("no ServiceRegister: " + net.controller().text());
        return true;
    }
    bool fail(const std::string &why)
    {
        error = why;
        return false;
    }
    void probe(const simradio::Mac &from)
    {
        radio->inject(simradio::radiotap(simradio::dot11(
            simradio::FC_PROBE_REQ, simradio::broadcast, from, simradio::broadcast, PROBE_BODY)));
    }
    // Probe responses to `to` on the air within `ms` (other frames dropped).
    size_t responses(const simradio::Mac &to, size_t want, int ms)
    {
        size_t n = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (n < want && std::chrono::steady_clock::now() < until) {
            auto f = radio->transmitted(100);
            if (!f)
                continue;
            auto d = simradio::strip_radiotap(*f);
            if (d.size() >= 24 && (d[0] | d[1] << 8) == 0x0050 &&
                std::equal(to.begin(), to.end(), d.begin() + 4))
                n++;
        }
        return n;
    }
    void drain()
    {
        while (radio->transmitted(50)) {
        }
    }
};

// Made on first use, gone (processes stopped, namespaces removed) at exit.
World *world()
{
    static std::unique_ptr<World> w = [] {
        auto n = std::make_unique<World>();
        n->start();
        return n;
    }();
    return w.get();
}

struct Costs {
    double per_s = 0, covrad_cpu = 0, vantreld_cpu = 0;
};
Costs flood, new_clients, cached;

void report(benchmark::State &state, const Costs &c, const char *rate)
{
    state.counters[rate] = c.per_s;
    state.counters["covrad_cpu_us"] = c.covrad_cpu * 1e6;
    state.counters["vantreld_cpu_us"] = c.vantreld_cpu * 1e6;
}

size_t installs(World *w)
{
    return w->net.controller().count("answer BindingRequest BindingInstall");
}

// Runs `send` and waits (bounded) for `done`; what it cost per frame.
template <typename Send, typename Done>
bool measure(World *w, size_t frames, Send send, Done done, Costs *c, double *seconds)
{
    double c0 = cpu_seconds(w->rig->pid()), v0 = cpu_seconds(w->rig->child());
    auto t0 = std::chrono::steady_clock::now();
    send();
    bool ok = done();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *c = {double(frames) / *seconds, (cpu_seconds(w->rig->pid()) - c0) / double(frames),
          (cpu_seconds(w->rig->child()) - v0) / double(frames)};
    return ok;
}

#define WORLD_OR_SKIP(w)                                                                           \
    World *w = world();                                                                            \
    if (!w->error.empty()) {                                                                       \
        state.SkipWithError(w->error.c_str());                                                     \
        return;                                                                                    \
    }

// The flood: every probe from a new address, all at once; timed until the
// controller's answers stop coming.  Those the daemon sheds count as cost.
void BM_ProbeFlood(benchmark::State &state)
{
    WORLD_OR_SKIP(w);
    const size_t n = clients();
    size_t answered = 0;
    for (auto _ : state) {
        size_t before = installs(w);
        double s = 0;
        measure(
            w, n,
            [&] {
                for (size_t i = 0; i < n; i++)
                    w->probe(client_mac(w->next_client++));
            },
            [&] {
                // Quiet for a second, or all answered.
                size_t last = 0;
                for (int quiet = 0; quiet < 10;) {
                    w->drain();
                    size_t now = installs(w) - before;
                    quiet = now == last ? quiet + 1 : 0;
                    last = now;
                    if (now >= n)
                        break;
                }
                answered = last;
                return true;
            },
            &flood, &s);
        state.SetIterationTime(s);
    }
    report(state, flood, "frames_per_s");
    state.counters.erase("frames_per_s"); // the wait for quiet, not the daemon
    state.counters["answered"] = double(answered);
}
BENCHMARK(BM_ProbeFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Admission as stations do it: a few new clients at a time, each probing
// again when no answer came; timed until every one has its binding.
void BM_NewClients(benchmark::State &state)
{
    WORLD_OR_SKIP(w);
    const size_t n = clients(), round = 8;
    for (auto _ : state) {
        double s = 0;
        size_t frames = 0;
        bool ok = measure(
            w, n,
            [] {},
            [&] {
                for (size_t done = 0; done < n; done += round) {
                    size_t first = w->next_client, before = installs(w);
                    size_t k = std::min(round, n - done);
                    w->next_client += k;
                    bool got = false;
                    for (int tries = 0; tries < 20 && !got; tries++) {
                        for (size_t i = 0; i < k; i++, frames++)
                            w->probe(client_mac(first + i));
                        got = testsupport::wait_for(
                            [&] { return installs(w) >= before + k; }, 200);
                    }
                    w->drain();
                    if (!got)
                        return false;
                }
                return true;
            },
            &new_clients, &s);
        if (!ok) {
            state.SkipWithError("a new client was never answered");
            return;
        }
        state.SetIterationTime(s);
        state.counters["probe_frames"] = double(frames);
    }
    report(state, new_clients, "clients_per_s");
}
BENCHMARK(BM_NewClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Baseline: 20 times as many probes from one client whose binding is in
// place; timed until all their responses are on the air.
void BM_CachedClientProbes(benchmark::State &state)
{
    WORLD_OR_SKIP(w);
    const size_t n = 20 * clients();
    const simradio::Mac sta = client_mac(w->next_client - 1); // admitted just before
    w->probe(sta);
    if (w->responses(sta, 1, 10000) != 1) {
        state.SkipWithError("the admitted client is not answered");
        return;
    }
    w->drain();
    for (auto _ : state) {
        double s = 0;
        size_t got = 0;
        measure(
            w, n,
            [] {},
            [&] {
                // In rounds, so the radio's queue of responses never overflows.
                for (size_t sent = 0; sent < n; sent += 20) {
                    size_t k = std::min<size_t>(20, n - sent);
                    for (size_t i = 0; i < k; i++)
                        w->probe(sta);
                    got += w->responses(sta, k, 10000);
                }
                return got == n;
            },
            &cached, &s);
        if (got != n) {
            state.SkipWithError("probe responses missing");
            return;
        }
        state.SetIterationTime(s);
    }
    report(state, cached, "probes_per_s");
    if (new_clients.per_s > 0)
        state.counters["admit_ratio"] = cached.per_s / new_clients.per_s;
    double base = cached.covrad_cpu + cached.vantreld_cpu;
    if (base > 0 && flood.per_s > 0)
        state.counters["flood_cpu_ratio"] = (flood.covrad_cpu + flood.vantreld_cpu) / base;
}
BENCHMARK(BM_CachedClientProbes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
