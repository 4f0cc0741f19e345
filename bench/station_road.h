// What the benchmarks of a station's road through an access point share: a
// station's UDP datagrams to a wired host written into the simulated
// radio's TUN as fast as it takes them (open, or sealed under the station's
// key with our own CCMP), a UDP socket that counts what arrives, vantreld
// run in a namespace of the bench, the daemons' CPU time, and the removal
// of everything a bench started when it is killed.  A user of it defines
// VEVIRARE_BIN_DIR.
#pragma once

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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib80211/dot11_cipher.h"
#include "lib80211/dot11_suite.h"
#include "libcommon/packet.h"
#include "sim_radio.h"
#include "testsupport/testsupport.h"

namespace roadbench
{

using simradio::Bytes;
using simradio::Mac;

inline const std::string VANTRELD = std::string(VEVIRARE_BIN_DIR) + "/vantreld";
inline const std::string VTR = std::string(VEVIRARE_BIN_DIR) + "/vtr";

// What a killed bench must not leave behind: the processes it started, its
// named namespaces (their veths, and what still runs in them, go with them)
// and temporary directories.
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
};
inline Leftovers leftovers;

// Named namespaces of the bench's own, each a leftover until removed:
// false, with the reason in `*err`, when one cannot be made.
inline bool make_namespaces(const std::vector<std::string> &names, std::string *err)
{
    for (const auto &ns : names) {
        if (!testsupport::netns_add(ns, err))
            return false;
        leftovers.add(leftovers.netns, ns);
    }
    return true;
}

inline void remove_namespaces(const std::vector<std::string> &names)
{
    for (const auto &ns : names) {
        testsupport::netns_del(ns);
        leftovers.drop(leftovers.netns, ns);
    }
}

inline int signal_pipe[2] = {-1, -1};

inline void on_signal(int sig)
{
    uint8_t s = uint8_t(sig);
    ssize_t n = write(signal_pipe[1], &s, 1);
    (void)n;
}

// SIGINT and SIGTERM wake a thread of ours that cleans up and exits: the
// handler itself may do next to nothing.  `bench` names the bench in the
// message.
inline void clean_up_on_signals(const char *bench)
{
    static std::once_flag once;
    std::call_once(once, [bench] {
        if (pipe2(signal_pipe, O_CLOEXEC) != 0)
            return;
        std::thread([bench] {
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
            fprintf(stderr, "%s: ended by signal %d, cleaned up\n", bench, sig);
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
inline bool run_ok(const std::vector<std::string> &argv, std::string *err = nullptr)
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

// Who talks to whom: the station to the wired host, through the AP.
struct Addresses {
    Mac bssid, sta, host;
    std::string sta_ip, host_ip;
    uint16_t port; // the UDP port on both ends
};

inline void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// The Internet checksum of `n` octets.
inline uint16_t ip_checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += unsigned(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += unsigned(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// The station's UDP datagram to the host as a data frame to the AP.
inline Bytes data_frame(const Addresses &a, size_t payload, uint16_t seq)
{
    Bytes ip(28 + payload, 0);
    ip[0] = 0x45;
    put16(ip, 2, unsigned(ip.size()));
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, a.sta_ip.c_str(), &ip[12]);
    inet_pton(AF_INET, a.host_ip.c_str(), &ip[16]);
    put16(ip, 10, ip_checksum(ip.data(), 20));
    put16(ip, 20, a.port);
    put16(ip, 22, a.port);
    put16(ip, 24, unsigned(8 + payload)); // checksum 0: none
    Bytes body = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    Bytes f =
        simradio::dot11(simradio::FC_DATA_TODS, a.bssid, a.sta, a.host, simradio::concat(body, ip));
    f[22] = uint8_t(seq << 4);
    f[23] = uint8_t(seq >> 4);
    return f;
}

// Stops a process of ours (SIGTERM) and forgets it.
inline void stop_process(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    leftovers.drop(leftovers.pids, pid);
    pid = -1;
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

    void stop() { stop_process(pid); }
};

// `vtr manage` (argv) started against `d`, whose idle descriptors were
// `base` before; its pid once it holds its four subscriptions (a descriptor
// each in the daemon), -1 when it ends or does not subscribe within 5 s.
// What it writes on standard error goes to the file `err`.
inline pid_t start_manager(const Daemon &d, const std::vector<std::string> &argv, int base,
                           const std::string &err)
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fflush(nullptr);
    pid_t manager = testsupport::spawn(argv, null, null, err_fd);
    close(null);
    close(err_fd);
    if (manager < 0)
        return -1;
    leftovers.add(leftovers.pids, manager);
    for (int i = 0; i < 500; i++) {
        if (waitpid(manager, nullptr, WNOHANG) == manager)
            break;
        if (d.fds() >= base + 4 && d.idle_fds() >= base + 4)
            return manager;
        usleep(10000);
    }
    kill(manager, SIGKILL);
    waitpid(manager, nullptr, 0);
    leftovers.drop(leftovers.pids, manager);
    return -1;
}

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
inline uint64_t tx_packets(const std::string &ns, const std::string &ifname)
{
    // The namespace's own /sys: `ip netns exec` mounts it.
    testsupport::RunResult r = testsupport::run(
        {"ip", "netns", "exec", ns, "cat", "/sys/class/net/" + ifname + "/statistics/tx_packets"});
    return r.status == 0 ? strtoull(r.out.c_str(), nullptr, 10) : 0;
}

// UDP datagrams a namespace dropped for a full receive buffer so far.
inline uint64_t udp_rcvbuf_errors(const std::string &ns)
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
inline double cpu_seconds(pid_t pid)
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

// The station's frames written into the radio's TUN: open ones, or, with a
// temporal key, each sealed under it in turn, packet numbers counting up
// across runs (the receiver refuses replays).
class Sender
{
  public:
    Sender(int tun_fd, const Addresses &at) : fd_(tun_fd), at_(at)
    {
        struct packet_config cfg = packet_config_default;
        cfg.headroom = 64;
        cfg.tailroom = 64;
        cfg.packet_count = 16;
        pool_ = packet_pool_create(&cfg);
    }
    ~Sender()
    {
        if (pool_)
            mempool_put(pool_);
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // Seals from now on under `tk` (16 octets), the next packet number `pn`.
    void use_key(const Bytes &tk, uint64_t pn = 1)
    {
        tk_ = tk;
        pn_ = pn;
    }

    // One 802.11 frame sealed under the key with the next packet number;
    // empty when it cannot be.
    Bytes sealed(const Bytes &frame)
    {
        struct dot11_cipher c = {};
        if (!pool_ ||
            dot11_cipher_init(&c, tk_.data(), tk_.size(), 0, DOT11_CIPHER_CCMP, false) < 0)
            return {};
        c.tx_pn = pn_;
        Bytes out;
        if (struct packet *p = packet_alloc(pool_, frame.size())) {
            memcpy(p->data, frame.data(), frame.size());
            if (dot11_ccmp_encrypt(&c, p) == 0)
                out.assign(p->data, p->data + p->length);
            packet_release(p);
        }
        pn_ = c.tx_pn;
        dot11_cipher_clear(&c);
        return out;
    }

    // A protected 802.11 frame to the station opened with the key (the same
    // both ways): its header and plain body, or empty when it does not open.
    Bytes opened(const Bytes &frame)
    {
        struct dot11_cipher c = {};
        if (!pool_ ||
            dot11_cipher_init(&c, tk_.data(), tk_.size(), 0, DOT11_CIPHER_CCMP, false) < 0)
            return {};
        Bytes out;
        if (struct packet *p = packet_alloc(pool_, frame.size())) {
            memcpy(p->data, frame.data(), frame.size());
            if (dot11_ccmp_decrypt(&c, p) == 0)
                out.assign(p->data, p->data + p->length);
            packet_release(p);
        }
        dot11_cipher_clear(&c);
        return out;
    }

    // The frames of `payload` bytes the next run sends (distinct sequence
    // numbers), made before it starts.
    void prepare(size_t payload)
    {
        frames_.clear();
        for (unsigned seq = 0; seq < 4096; seq++) {
            Bytes f = data_frame(at_, payload, uint16_t(seq));
            frames_.push_back(tk_.empty() ? simradio::concat(head(), f) : f);
        }
    }

    // Writes the prepared frames until `stop`; how many the TUN took.
    uint64_t run(const std::atomic<bool> &stop)
    {
        return tk_.empty() ? send_open(stop) : send_sealed(stop);
    }

  private:
    int fd_;
    Addresses at_;
    Bytes tk_;
    uint64_t pn_ = 1;
    struct mempool *pool_ = nullptr;
    std::vector<Bytes> frames_; // with their heads when open, bare 802.11 to seal

    // Packet information (raw 802.11) and a radiotap header.
    static Bytes head() { return simradio::concat({0, 0, 0x00, 0x19}, simradio::radiotap({})); }

    uint64_t send_open(const std::atomic<bool> &stop)
    {
        uint64_t sent = 0;
        for (size_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
            const Bytes &f = frames_[i & 4095];
            if (write(fd_, f.data(), f.size()) == ssize_t(f.size()))
                sent++;
        }
        return sent;
    }

    uint64_t send_sealed(const std::atomic<bool> &stop)
    {
        const std::vector<Bytes> &plain = frames_;
        struct dot11_cipher c = {};
        if (!pool_ ||
            dot11_cipher_init(&c, tk_.data(), tk_.size(), 0, DOT11_CIPHER_CCMP, false) < 0)
            return 0;
        c.tx_pn = pn_;
        const Bytes pi_rt = head();
        uint64_t sent = 0;
        for (size_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
            const Bytes &f = plain[i & 4095];
            struct packet *p = packet_alloc(pool_, f.size());
            if (!p)
                break;
            memcpy(p->data, f.data(), f.size());
            if (dot11_ccmp_encrypt(&c, p) == 0) {
                uint8_t *h = packet_prepend(p, pi_rt.size());
                memcpy(h, pi_rt.data(), pi_rt.size());
                if (write(fd_, p->data, p->length) == ssize_t(p->length))
                    sent++;
            }
            packet_release(p);
        }
        pn_ = c.tx_pn;
        dot11_cipher_clear(&c);
        return sent;
    }
};

// One run: `sender` writes frames of `payload` bytes for `seconds` while
// `counter` counts what arrives, until nothing more does.
struct Flood {
    uint64_t sent = 0, got = 0;
    double elapsed = 0;      // seconds of sending
    double window = 0;       // seconds from the start until the last arrived
    std::vector<double> cpu; // CPU seconds of each process watched, over the window
};

inline Flood flood(Counter &counter, Sender &sender, size_t payload, int seconds,
                   const std::vector<pid_t> &watched)
{
    Flood r;
    sender.prepare(payload);
    counter.run();
    std::vector<double> cpu0;
    for (pid_t p : watched)
        cpu0.push_back(cpu_seconds(p));
    std::atomic<bool> stop{false};
    auto t0 = std::chrono::steady_clock::now();
    std::thread thread([&] { r.sent = sender.run(stop); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    thread.join();
    r.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // What is still on its way: the daemons' CPU time covers it too.
    r.got = counter.finish();
    r.window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (size_t i = 0; i < watched.size(); i++)
        r.cpu.push_back(cpu_seconds(watched[i]) - cpu0[i]);
    return r;
}

} // namespace roadbench
