// Downlink 802.11-over-UDP frames to a radio: the XDP fast path against a
// user-space path of the same flow, on the same set-up (a veth pair as the
// WAN link, a TUN of link type 803 as the radio, in private mount and network
// namespaces with a private bpffs).
//
// Baseline (UserSpace): no XDP program; the kernel delivers each datagram to
// a UDP socket, the benchmark looks the flow up, rewrites address 1, puts the
// 10-byte radiotap header in front and sends the frame on the TUN: the
// least any user-space forwarder does per frame.  Measured (Xdp): the programs
// attached in generic mode with one flow entry; the frame goes from the veth
// to the TUN in the kernel.  Both inject with a packet socket on the far end
// of the veth and read the radio's frames from the TUN, in batches of 32.
// Kernel: the kernel of the same namespace forwards the same datagrams (to
// an address routed into a plain TUN) as IP packets: the kernel path the
// fast path is held against.  Reported: frames per second and, for the other
// two, the ratio to Kernel measured in the same run (ratio_vs_kernel).
//
// Needs root.  Run by hand, Release build:
//   sudo build/bench/xdp_path_bench
//
// links: vantreld libinet libvantreld lib80211 libusock libcommon testsupport
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libcommon/system.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_bpf.h"
#include "vantreld/vtrd_xdp.h"

namespace
{

using bytes = std::vector<uint8_t>;
const uint8_t STA[6] = {0x02, 0x5a, 0, 0, 0, 0x01}, BSS[6] = {0x02, 0xb5, 0, 0, 0, 0x01},
              LOCAL[6] = {0x02, 0x5a, 0, 0, 0, 0x99};
constexpr int BATCH = 32;

struct setup {
    bool ok = false;
    int tun = -1, inject = -1, ktun = -1;
    unsigned wan = 0, radio = 0;
    bytes frame;  // the Ethernet frame injected on peer0
    bytes kframe; // the same to an address the kernel routes into kern0
};

uint16_t csum(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (uint32_t)p[i] << 8 | p[i + 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

setup &env()
{
    static setup s;
    static bool tried = false;
    if (tried)
        return s;
    tried = true;
    if (!testsupport::private_bpffs(
            true, "ip link set lo up && ip link add wan0 type veth peer name peer0 && "
                  "ip link set wan0 up && ip link set peer0 up && "
                  "ip addr add 192.0.2.1/24 dev peer0 && ip addr add 192.0.2.2/24 dev wan0 && "
                  "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.wan0.rp_filter=0 "
                  "net.ipv4.conf.wan0.accept_local=1"))
        return s;
    s.tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_TUN;
    strcpy(ifr.ifr_name, "radio0");
    if (s.tun < 0 || ioctl(s.tun, TUNSETIFF, &ifr) != 0 || ioctl(s.tun, TUNSETLINK, 803UL) != 0 ||
        system("ip link set radio0 up && ip link set radio0 txqueuelen 10000") != 0)
        return s;
    s.ktun = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    struct ifreq kifr = {};
    kifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strcpy(kifr.ifr_name, "kern0");
    if (s.ktun < 0 || ioctl(s.ktun, TUNSETIFF, &kifr) != 0 ||
        system("ip link set kern0 up && ip link set kern0 txqueuelen 10000 && "
               "ip route add 198.51.100.0/24 dev kern0 && sysctl -qw net.ipv4.ip_forward=1") != 0)
        return s;
    s.wan = if_nametoindex("wan0");
    s.radio = if_nametoindex("radio0");
    s.inject = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)if_nametoindex("peer0");
    if (bind(s.inject, (struct sockaddr *)&sll, sizeof(sll)) != 0)
        return s;

    uint8_t wan_mac[6] = {}, peer_mac[6] = {};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (auto [name, mac] : {std::pair{"wan0", wan_mac}, std::pair{"peer0", peer_mac}}) {
        struct ifreq r = {};
        strcpy(r.ifr_name, name);
        ioctl(fd, SIOCGIFHWADDR, &r);
        memcpy(mac, r.ifr_hwaddr.sa_data, 6);
    }
    close(fd);
    bytes dot11 = {0x08, 0x02, 0, 0};
    dot11.insert(dot11.end(), STA, STA + 6);
    dot11.insert(dot11.end(), BSS, BSS + 6);
    dot11.insert(dot11.end(), LOCAL, LOCAL + 6);
    dot11.resize(24 + 8 + 1400, 0x55);
    bytes &p = s.frame;
    p.assign(wan_mac, wan_mac + 6);
    p.insert(p.end(), peer_mac, peer_mac + 6);
    p.insert(p.end(), {0x08, 0x00});
    size_t total = 20 + 8 + dot11.size();
    uint8_t ip[20] = {0x45, 0, (uint8_t)(total >> 8), (uint8_t)total, 0, 0, 0, 0, 64, 17};
    inet_pton(AF_INET, "192.0.2.1", ip + 12);
    inet_pton(AF_INET, "192.0.2.2", ip + 16);
    uint16_t c = csum(ip, 20);
    ip[10] = (uint8_t)(c >> 8);
    ip[11] = (uint8_t)c;
    p.insert(p.end(), ip, ip + 20);
    size_t ul = 8 + dot11.size();
    p.insert(p.end(), {0x0f, 0xa0, 0x13, 0x88, (uint8_t)(ul >> 8), (uint8_t)ul, 0, 0});
    p.insert(p.end(), dot11.begin(), dot11.end());
    s.kframe = p;
    uint8_t *kip = s.kframe.data() + 14;
    inet_pton(AF_INET, "198.51.100.1", kip + 16);
    kip[10] = kip[11] = 0;
    c = csum(kip, 20);
    kip[10] = (uint8_t)(c >> 8);
    kip[11] = (uint8_t)c;
    s.ok = true;
    return s;
}

void send_batch(setup &s, const bytes *frame = nullptr)
{
    if (!frame)
        frame = &s.frame;
    struct mmsghdr msgs[BATCH] = {};
    struct iovec iov = {const_cast<uint8_t *>(frame->data()), frame->size()};
    for (auto &m : msgs) {
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    for (int sent = 0; sent < BATCH;) {
        int n = sendmmsg(s.inject, msgs + sent, BATCH - sent, 0);
        if (n > 0)
            sent += n;
    }
}

// Reads up to `want` radio frames; the number read before a quiet 100 ms.
int read_radio(setup &s, int want, int fd = -1)
{
    if (fd < 0)
        fd = s.tun;
    static uint8_t buf[4096];
    int got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            got++;
            continue;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            break;
    }
    return got;
}

double kernel_rate; // frames per second of Kernel in this run

void report(benchmark::State &state, int64_t frames)
{
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    state.counters["loss"] = 1.0 - (double)frames / ((double)state.iterations() * BATCH);
}

void Kernel(benchmark::State &state)
{
    setup &s = env();
    if (!s.ok) {
        state.SkipWithError("no namespaces, veth or TUN (needs root)");
        return;
    }
    int64_t frames = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send_batch(s, &s.kframe);
        frames += read_radio(s, BATCH, s.ktun);
    }
    kernel_rate = (double)frames /
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, frames);
}

void ratio(benchmark::State &state, int64_t frames, std::chrono::steady_clock::time_point t0)
{
    double rate = (double)frames /
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (kernel_rate > 0)
        state.counters["ratio_vs_kernel"] = rate / kernel_rate;
}

void Xdp(benchmark::State &state)
{
    setup &s = env();
    if (!s.ok) {
        state.SkipWithError("no namespaces, veth or TUN (needs root)");
        return;
    }
    vtrd_xdp_init(16, 0);
    int down = vtrd_xdp_attach(&vtrd_xdp_udpip_to_radio_plain, s.wan);
    int up = vtrd_xdp_attach(&vtrd_xdp_radio_to_udpip_plain, s.radio);
    if (down < 0 || up < 0) {
        state.SkipWithError("XDP programs not attached");
        vtrd_xdp_cleanup();
        return;
    }
    uint8_t key[12];
    memcpy(key, STA, 6);
    memcpy(key + 6, BSS, 6);
    struct vtrd_xdp_flow f = {};
    memcpy(f.mac, LOCAL, 6);
    f.type = htons(0x0800);
    f.sport = htons(4000);
    f.dport = htons(5000);
    f.device = (uint16_t)vtrd_xdp_device_port(s.radio);
    inet_pton(AF_INET, "192.0.2.1", f.saddr);
    inet_pton(AF_INET, "192.0.2.2", f.daddr);
    bpf_map_update(down, key, &f);
    int64_t frames = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send_batch(s);
        frames += read_radio(s, BATCH);
    }
    report(state, frames);
    ratio(state, frames, t0);
    vtrd_xdp_detach(s.wan);
    vtrd_xdp_detach(s.radio);
    vtrd_xdp_cleanup();
}

void UserSpace(benchmark::State &state)
{
    setup &s = env();
    if (!s.ok) {
        state.SkipWithError("no namespaces, veth or TUN (needs root)");
        return;
    }
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int size = 8 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5000);
    inet_pton(AF_INET, "192.0.2.2", &sin.sin_addr);
    if (bind(udp, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
        state.SkipWithError("cannot bind the tunnel socket");
        return;
    }
    uint8_t key[12];
    memcpy(key, STA, 6);
    memcpy(key + 6, BSS, 6);
    static uint8_t in[BATCH][2048], out[2048 + 14];
    struct mmsghdr msgs[BATCH] = {};
    struct iovec iovs[BATCH];
    for (int i = 0; i < BATCH; i++) {
        iovs[i] = {in[i], sizeof(in[i])};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The radio device sends through a packet socket on the monitor interface.
    int radio_out = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)s.radio;
    bind(radio_out, (struct sockaddr *)&sll, sizeof(sll));
    const uint8_t head[10] = {0, 0, 10, 0, 0x00, 0x80, 0, 0, 0x10, 0};
    int64_t frames = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send_batch(s);
        int moved = 0;
        while (moved < BATCH) {
            int n = recvmmsg(udp, msgs, BATCH, 0, nullptr);
            if (n <= 0) {
                struct pollfd p = {udp, POLLIN, 0};
                if (poll(&p, 1, 100) != 1)
                    break;
                continue;
            }
            for (int i = 0; i < n; i++) {
                size_t len = msgs[i].msg_len;
                if (len < 24 || memcmp(in[i] + 4, key, 12) != 0)
                    continue;
                memcpy(out, head, sizeof(head));
                memcpy(out + sizeof(head), in[i], len);
                memcpy(out + sizeof(head) + 4, LOCAL, 6);
                if (send(radio_out, out, sizeof(head) + len, 0) > 0)
                    moved++;
            }
        }
        frames += read_radio(s, moved);
    }
    report(state, frames);
    ratio(state, frames, t0);
    close(udp);
    close(radio_out);
}

BENCHMARK(Kernel)->UseRealTime()->MinTime(2.0);
BENCHMARK(UserSpace)->UseRealTime()->MinTime(2.0);
BENCHMARK(Xdp)->UseRealTime()->MinTime(2.0);

} // namespace
