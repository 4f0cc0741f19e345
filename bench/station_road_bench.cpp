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
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib80211/dot11_cipher.h"
#include "lib80211/dot11_suite.h"
#include "libcommon/packet.h"
#include "sim_radio.h"
#include "testsupport/testsupport.h"

namespace
{

using simradio::Bytes;
using simradio::Mac;

const std::string VANTRELD = std::string(VEVIRARE_BIN_DIR) + "/vantreld";
const std::string VTR = std::string(VEVIRARE_BIN_DIR) + "/vtr";

const Mac BSSID = simradio::mac(0x10); // rtbss0 of the simulated radio
const Mac STA = {0x02, 0, 0, 0, 0x0a, 0x01};
const Mac HOST_MAC = {0x02, 0, 0, 0, 0x0b, 0x01};
const char *const SSID = "vevirare";
const char *const PASSPHRASE = "correct horse battery";
const char *const STATION_SCRIPT = VEVIRARE_SOURCE_DIR "/lib80211/tests/dot11_auth_station.py";
const char *const RADIO_IP = "198.18.33.1", *const SERVICE_IP = "198.18.33.2";
const char *const STA_IP = "10.0.33.5", *const HOST_IP = "10.0.33.1";
const uint16_t TUNNEL_PORT = 5000, UDP_PORT = 9000;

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

// What a killed bench must not leave behind: the processes it started, its
// named namespaces (their veths go with them) and temporary directories.
struct Leftovers {
    std::mutex mutex;
    std::vector<pid_t> pids;
    std::vector<std::string> netns, dirs;

    template <typename T> void add(std::vector<T> &v, const T &x)
    {
        std::lock_guard<std::mutex> lock(mutex);
        v.push_back(x);
    }
    template <typename T> void drop(std::vector<T> &v, const T &x)
    {
        std::lock_guard<std::mutex> lock(mutex);
        v.erase(std::remove(v.begin(), v.end(), x), v.end());
    }
} leftovers;

int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    uint8_t s = uint8_t(sig);
    ssize_t n = write(signal_pipe[1], &s, 1);
    (void)n;
}

// SIGINT and SIGTERM wake a thread of ours that cleans up and exits: the
// handler itself may do next to nothing.
void clean_up_on_signals()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(signal_pipe, O_CLOEXEC) != 0)
            return;
        std::thread([] {
            uint8_t sig = 0;
            while (read(signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
            }
            std::lock_guard<std::mutex> lock(leftovers.mutex);
            for (pid_t p : leftovers.pids)
                kill(p, SIGKILL);
            for (pid_t p : leftovers.pids)
                waitpid(p, nullptr, 0);
            for (const auto &ns : leftovers.netns)
                testsupport::netns_del(ns);
            for (const auto &d : leftovers.dirs) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
            fprintf(stderr, "station road: ended by signal %d, cleaned up\n", sig);
            _exit(128 + sig);
        }).detach();
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    });
}

// Runs argv; false, with what it said in *err, when it fails.
bool run_ok(const std::vector<std::string> &argv, std::string *err = nullptr)
{
    testsupport::RunResult r = testsupport::run(argv);
    if (r.status != 0 && err) {
        *err = "";
        for (const auto &a : argv)
            *err += a + " ";
        *err += "failed: " + r.err;
    }
    return r.status == 0;
}

void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// The station's UDP datagram to the host as a data frame to the AP.
Bytes data_frame(size_t payload, uint16_t seq)
{
    Bytes ip(28 + payload, 0);
    ip[0] = 0x45;
    put16(ip, 2, unsigned(ip.size()));
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, STA_IP, &ip[12]);
    inet_pton(AF_INET, HOST_IP, &ip[16]);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += unsigned(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(ip, 10, ~sum & 0xffff);
    put16(ip, 20, UDP_PORT);
    put16(ip, 22, UDP_PORT);
    put16(ip, 24, unsigned(8 + payload)); // checksum 0: none
    Bytes body = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    Bytes f =
        simradio::dot11(simradio::FC_DATA_TODS, BSSID, STA, HOST_MAC, simradio::concat(body, ip));
    f[22] = uint8_t(seq << 4);
    f[23] = uint8_t(seq >> 4);
    return f;
}

// A vantreld in a namespace of the bench.  Not vtr_test::Daemon of the vtr
// tests: that one reports through gtest assertions, holds a control client
// of its own and runs the daemon with debug logging, none of which belongs
// in a measurement.
struct Daemon {
    pid_t pid = -1;
    std::string ns, rundir, log;

    bool start(const std::string &netns, const std::string &dir, std::vector<std::string> extra)
    {
        ns = netns;
        rundir = dir;
        log = dir + "/vantreld.log";
        mkdir(dir.c_str(), 0755);
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM); // not left behind by a killed bench
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(126);
            setenv("RUNDIR", rundir.c_str(), 1);
            std::vector<const char *> argv = {"vantreld", "-F", log.c_str(), "--xdp-flows", "0"};
            for (const auto &a : extra)
                argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(VANTRELD.c_str(), const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        leftovers.add(leftovers.pids, pid);
        std::string sock = rundir + "/vantrelsock." + std::to_string(pid);
        struct stat st;
        for (int i = 0; i < 500 && stat(sock.c_str(), &st) != 0; i++)
            usleep(10000);
        return stat(sock.c_str(), &st) == 0;
    }

    // vtr with `args` against this daemon.
    std::vector<std::string> vtr(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env", "RUNDIR=" + rundir, VTR};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Descriptors the daemon holds.
    int fds() const
    {
        int n = 0;
        if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
            while (struct dirent *e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }

    // Descriptors of the idle daemon: it closes the socket of a reply only
    // after sending it, so settled when two reads 20 ms apart agree.
    int idle_fds() const
    {
        int n = fds();
        for (int i = 0; i < 50; i++) {
            usleep(20000);
            int again = fds();
            if (again == n)
                break;
            n = again;
        }
        return n;
    }

    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        leftovers.drop(leftovers.pids, pid);
        pid = -1;
    }
};

// Counts the datagrams that arrive at a UDP address of a namespace.
struct Counter {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> count{0};
    std::thread thread;

    bool open_at(const std::string &ns, const char *ip, uint16_t port)
    {
        fd =
            testsupport::in_netns(ns, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        int big = 64 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        struct timeval tv = {0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }

    // Empties the socket, then counts from zero: what arrives between runs
    // belongs to none.
    void run()
    {
        static uint8_t buf[2048];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        stop = false;
        count = 0;
        thread = std::thread([this] {
            constexpr unsigned N = 64;
            static uint8_t bufs[N][2048];
            struct mmsghdr msgs[N];
            struct iovec iov[N];
            while (!stop) {
                for (unsigned i = 0; i < N; i++) {
                    iov[i] = {bufs[i], sizeof bufs[i]};
                    msgs[i] = {};
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                int n = recvmmsg(fd, msgs, N, 0, nullptr);
                if (n > 0)
                    count += unsigned(n);
            }
        });
    }

    // Waits until nothing more arrives (the count stops growing over
    // 300 ms, at most 10 s), then stops counting; the count.
    uint64_t finish()
    {
        uint64_t last = count;
        for (int i = 0; i < 33; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (count == last)
                break;
            last = count;
        }
        stop = true;
        thread.join();
        return count;
    }

    ~Counter()
    {
        if (thread.joinable()) {
            stop = true;
            thread.join();
        }
        if (fd >= 0)
            close(fd);
    }
};

// A transmit counter of an interface in a namespace.
uint64_t tx_packets(const std::string &ns, const std::string &ifname)
{
    // The namespace's own /sys: `ip netns exec` mounts it.
    testsupport::RunResult r = testsupport::run(
        {"ip", "netns", "exec", ns, "cat", "/sys/class/net/" + ifname + "/statistics/tx_packets"});
    return r.status == 0 ? strtoull(r.out.c_str(), nullptr, 10) : 0;
}

// UDP datagrams a namespace dropped for a full receive buffer so far.
uint64_t udp_rcvbuf_errors(const std::string &ns)
{
    std::string text = testsupport::in_netns(
        ns, [] { return testsupport::read_file("/proc/thread-self/net/snmp"); });
    // Two "Udp:" lines: the names, then the values.
    size_t names = text.find("\nUdp: ");
    size_t values = names == std::string::npos ? names : text.find("\nUdp: ", names + 1);
    if (values == std::string::npos)
        return 0;
    std::istringstream n(text.substr(names + 1, text.find('\n', names + 1) - names - 1));
    std::istringstream v(text.substr(values + 1, text.find('\n', values + 1) - values - 1));
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "RcvbufErrors")
            return strtoull(value.c_str(), nullptr, 10);
    return 0;
}

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    if (at == std::string::npos)
        return 0;
    // Fields from the state on: utime and stime are the 12th and 13th.
    unsigned long long v[13] = {};
    const char *p = text.c_str() + at + 2;
    for (int i = 0; i < 13 && *p; i++) {
        while (*p == ' ')
            p++;
        v[i] = strtoull(p, nullptr, 10);
        while (*p && *p != ' ')
            p++;
    }
    return double(v[11] + v[12]) / double(sysconf(_SC_CLK_TCK));
}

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
    bool ccmp;                      // an RSN BSS with CCMP, else an open one
    Bytes tk;                       // the station's temporal key (CCMP)
    uint64_t pn = 1;                // the next packet number of the station's frames
    struct mempool *pool = nullptr; // for sealing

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
        clean_up_on_signals();
        struct packet_config cfg = packet_config_default;
        cfg.headroom = 64;
        cfg.tailroom = 64;
        cfg.packet_count = 16;
        pool = packet_pool_create(&cfg);
        tmp.emplace();
        leftovers.add(leftovers.dirs, tmp->path());
        radio_ns.emplace();
        if (!radio_ns->ok())
            return fail(radio_ns->error());
        leftovers.add(leftovers.netns, radio_ns->name());
        for (const auto &ns : {service_ns, host_ns}) {
            std::string err;
            if (!testsupport::netns_add(ns, &err))
                return fail(err);
            leftovers.add(leftovers.netns, ns);
        }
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
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int err_fd = open(manage_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        fflush(nullptr);
        manager = testsupport::spawn(service_d.vtr(manage), null, null, err_fd);
        close(null);
        close(err_fd);
        if (manager < 0)
            return fail("cannot start vtr manage");
        leftovers.add(leftovers.pids, manager);
        if (!await_manager(base))
            return fail("vtr manage did not subscribe: " + testsupport::read_file(manage_err) +
                        "service log:\n" + testsupport::read_file(service_d.log));
        if (std::string err; !ccmp && !run_ok(flows, &err))
            return fail(err + testsupport::read_file(service_d.log));
        if (!(ccmp ? handshake() : associate()))
            return fail("station did not associate; radio log:\n" +
                        testsupport::read_file(radio_d.log) + "service log:\n" +
                        testsupport::read_file(service_d.log));
        host.emplace();
        if (!host->open_at(host_ns, HOST_IP, UDP_PORT))
            return fail("host socket");
        return true;
    }

    // Waits for the four subscriptions of `vtr manage` (a descriptor each
    // in the daemon); false when it ends or does not subscribe within 5 s.
    bool await_manager(int base)
    {
        for (int i = 0; i < 500; i++) {
            if (waitpid(manager, nullptr, WNOHANG) == manager) {
                leftovers.drop(leftovers.pids, manager);
                manager = -1;
                return false;
            }
            if (service_d.fds() >= base + 4 && service_d.idle_fds() >= base + 4)
                return true;
            usleep(10000);
        }
        return false;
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
        std::vector<Bytes> frames;
        for (unsigned seq = 0; seq < 4096; seq++) {
            Bytes f = simradio::radiotap(data_frame(payload, uint16_t(seq)));
            Bytes pi = {0, 0, 0x00, 0x19}; // packet information: raw 802.11
            frames.push_back(simradio::concat(pi, f));
        }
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
        counter.run();
        uint64_t service_drops0 = udp_rcvbuf_errors(service_ns);
        uint64_t host_drops0 = udp_rcvbuf_errors(host_ns);
        uint64_t radio_tx0 = tx_packets(radio_ns->name(), "rs-r");
        uint64_t service_tx0 = service_d.pid > 0 ? tx_packets(service_ns, "e2e-ap") : 0;
        double radio0 = cpu_seconds(radio_d.pid);
        double service0 = service_d.pid > 0 ? cpu_seconds(service_d.pid) : 0;
        std::atomic<bool> stop{false};
        uint64_t sent = 0;
        int fd = radio->tun_fd();
        auto t0 = std::chrono::steady_clock::now();
        std::thread sender([&] {
            if (ccmp) {
                send_sealed(payload, stop, sent);
                return;
            }
            size_t i = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const Bytes &f = frames[i++ & 4095];
                if (write(fd, f.data(), f.size()) == ssize_t(f.size()))
                    sent++;
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        sender.join();
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // What is still on its way: the daemons' CPU time covers it too.
        uint64_t got = counter.finish();
        double window =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Result r = {double(sent) / elapsed, double(got) / elapsed};
        r.service_drops = udp_rcvbuf_errors(service_ns) - service_drops0;
        r.host_drops = udp_rcvbuf_errors(host_ns) - host_drops0;
        r.radio_out_pps = double(tx_packets(radio_ns->name(), "rs-r") - radio_tx0) / elapsed;
        if (service_d.pid > 0)
            r.service_out_pps = double(tx_packets(service_ns, "e2e-ap") - service_tx0) / elapsed;
        double radio_s = cpu_seconds(radio_d.pid) - radio0;
        double service_s = service_d.pid > 0 ? cpu_seconds(service_d.pid) - service0 : 0;
        r.radio_cpu = radio_s / window;
        r.service_cpu = service_s / window;
        if (radio_s + service_s > 0)
            r.per_cpu_second = double(got) / (radio_s + service_s);
        if (perf > 0) {
            waitpid(perf, nullptr, 0);
            leftovers.drop(leftovers.pids, perf);
        }
        return r;
    }

    // The station's frames sealed one by one under its key, packet numbers
    // counting up across runs (the receiver refuses replays).
    void send_sealed(size_t payload, std::atomic<bool> &stop, uint64_t &sent)
    {
        struct dot11_cipher c = {};
        if (dot11_cipher_init(&c, tk.data(), tk.size(), 0, DOT11_CIPHER_CCMP, false) < 0)
            return;
        c.tx_pn = pn;
        Bytes pi_rt = simradio::concat({0, 0, 0x00, 0x19}, simradio::radiotap({}));
        std::vector<Bytes> plain;
        for (unsigned seq = 0; seq < 4096; seq++)
            plain.push_back(data_frame(payload, uint16_t(seq)));
        int fd = radio->tun_fd();
        for (size_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
            const Bytes &f = plain[i & 4095];
            struct packet *p = packet_alloc(pool, f.size());
            if (!p)
                break;
            memcpy(p->data, f.data(), f.size());
            if (dot11_ccmp_encrypt(&c, p) == 0) {
                uint8_t *h = packet_prepend(p, pi_rt.size());
                memcpy(h, pi_rt.data(), pi_rt.size());
                if (write(fd, p->data, p->length) == ssize_t(p->length))
                    sent++;
            }
            packet_release(p);
        }
        pn = c.tx_pn;
        dot11_cipher_clear(&c);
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

    void stop_manager()
    {
        if (manager <= 0)
            return;
        kill(manager, SIGTERM);
        waitpid(manager, nullptr, 0);
        leftovers.drop(leftovers.pids, manager);
        manager = -1;
    }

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
        for (const auto &ns : {service_ns, host_ns}) {
            testsupport::netns_del(ns);
            leftovers.drop(leftovers.netns, ns);
        }
        if (tmp)
            leftovers.drop(leftovers.dirs, tmp->path());
        if (pool)
            mempool_put(pool);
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
