// The XDP fast path against the kernel: the programs loaded from the build,
// attached in generic mode to a veth (the WAN side) and to a TUN of link type
// 803 (the radio), with frames injected and read back.  The whole program
// runs in mount and network namespaces of its own with a private bpffs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/udp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/log.h"
#include "libcommon/system.h"
#include "testsupport/testsupport.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libusock/uclient.h"
#include "libvantreld/vantreld_msg.h"
#include "libvantreld/vtrd_mib.h"
#include "vantreld/vtrd_bpf.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_udpip.h"
#include "vantreld/vtrd_radiotap.h"
#include "vantreld/vtrd_xdp.h"
#include "vantreld_main_support.h"
#include "sim_radio.h"
#include "vtrd_daemon_launch.h"

namespace
{

using bytes = std::vector<uint8_t>;

// All three addresses have the locally administered bit set (first byte 0x02). STA and BSS appear
// in the 802.11 frames and form the map keys; STA_LOCAL is the address an entry puts in place of
// the station's.
const uint8_t STA[6] = {0x02, 0x5a, 0, 0, 0, 0x01};
const uint8_t BSS[6] = {0x02, 0xb5, 0, 0, 0, 0x01};
const uint8_t STA_LOCAL[6] = {0x02, 0x5a, 0, 0, 0, 0x99};

// Builds the network each case needs: a veth pair with wan0 as the daemon's side and peer0 as the
// tunnel's far end, both addressed for IPv4 and IPv6. The nodad flag makes the IPv6 addresses
// usable at once instead of after duplicate address detection.
bool in_private_namespaces()
{
    return testsupport::private_bpffs(
        true, "ip link set lo up && ip link add wan0 type veth peer name peer0 && "
              "ip link set wan0 up && ip link set peer0 up && "
              "ip addr add 192.0.2.1/24 dev peer0 && ip addr add 192.0.2.2/24 dev wan0 && "
              "ip addr add 2001:db8::1/64 dev peer0 nodad && "
              "ip addr add 2001:db8::2/64 dev wan0 nodad && "
              // Both ends live here: the tunnel's source is a local address.
              "sysctl -qw net.ipv4.conf.peer0.accept_local=1 net.ipv4.conf.all.rp_filter=0 "
              "net.ipv4.conf.peer0.rp_filter=0");
}

// Internet checksum over big-endian 16-bit words. A trailing odd byte is left out, so callers pass
// even lengths such as a 20 or 24 byte IP header. Over a header that already holds its correct
// checksum the result is 0.
uint16_t csum(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (uint32_t)p[i] << 8 | p[i + 1];
    // One fold can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, which still
    // needs a second fold to give 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

// Asks the kernel for the interface's hardware address and writes six bytes to `mac`. The zeroed
// ifreq and the IFNAMSIZ - 1 bound keep the name terminated.
void mac_of(const char *ifname, uint8_t *mac)
{
    struct ifreq ifr = {};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ioctl(fd, SIOCGIFHWADDR, &ifr);
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    close(fd);
}

// A downlink 802.11 data frame (From-DS) as the peer tunnels it.
bytes dot11_from_ds(const uint8_t *a1, const uint8_t *a2, uint8_t fc0 = 0x08, uint8_t fc1 = 0x02)
{
    // Layout the tests index into: frame control at 0, duration at 2, address 1 at 4, address 2 at
    // 10, address 3 at 16, sequence control at 22, then 40 body bytes. That makes 64 bytes in all.
    bytes f = {fc0, fc1, 0x12, 0x34};
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), a2, a2 + 6);
    f.insert(f.end(), STA_LOCAL, STA_LOCAL + 6);
    f.push_back(0x57); // sequence 0x135, fragment 7
    f.push_back(0x13);
    for (int i = 0; i < 40; i++)
        f.push_back((uint8_t)i);
    return f;
}

// The defaults agree with down_entry(), so a packet built without options matches that entry, and
// a test that overrides one field gets a packet that differs from the match in that field alone.
struct tunnel_opts {
    uint16_t sport = 4000, dport = 5000;
    const char *src = "192.0.2.1", *dst = "192.0.2.2";
    uint8_t proto = 17;
    uint16_t frag = 0;
    uint8_t ihl = 5;
    bool bad_csum = false;
};

// Builds a whole Ethernet frame around `payload`. With the 64 byte frame of dot11_from_ds() the IP
// total length is 20 + 8 + 64 = 92 and the result is 106 bytes long.
bytes ipv4_udp(const uint8_t *dmac, const uint8_t *smac, const bytes &payload,
               const tunnel_opts &o = {})
{
    bytes p(dmac, dmac + 6);
    p.insert(p.end(), smac, smac + 6);
    p.push_back(0x08);
    p.push_back(0x00);
    // The header length field counts 4-byte words: 5 gives the plain 20 bytes, 6 gives 24, where
    // the last four stay zero as options.
    size_t ipl = o.ihl * 4u, total = ipl + 8 + payload.size();
    bytes ip(ipl, 0);
    ip[0] = (uint8_t)(0x40 | o.ihl);
    ip[2] = (uint8_t)(total >> 8);
    ip[3] = (uint8_t)total;
    ip[6] = (uint8_t)(o.frag >> 8);
    ip[7] = (uint8_t)o.frag;
    ip[8] = 64;
    ip[9] = o.proto;
    inet_pton(AF_INET, o.src, &ip[12]);
    inet_pton(AF_INET, o.dst, &ip[16]);
    // The sum is taken while bytes 10 and 11 are still zero, as the checksum's definition asks;
    // filling them in earlier would spoil it.
    uint16_t c = csum(ip.data(), ipl);
    // Flipping fixed bits always yields a wrong checksum, whatever the right one was, so the test
    // does not depend on the addresses or the length.
    if (o.bad_csum)
        c ^= 0x5555;
    ip[10] = (uint8_t)(c >> 8);
    ip[11] = (uint8_t)c;
    p.insert(p.end(), ip.begin(), ip.end());
    size_t ul = 8 + payload.size();
    // The last two bytes are the UDP checksum. Zero means none was computed, which IPv4 receivers
    // accept as it is.
    uint8_t udp[8] = {(uint8_t)(o.sport >> 8), (uint8_t)o.sport, (uint8_t)(o.dport >> 8),
                      (uint8_t)o.dport, (uint8_t)(ul >> 8), (uint8_t)ul, 0, 0};
    p.insert(p.end(), udp, udp + 8);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The IPv6 counterpart of ipv4_udp(), without options. There is no header checksum, and traffic
// class and flow label stay zero.
bytes ipv6_udp(const uint8_t *dmac, const uint8_t *smac, const bytes &payload, const char *src,
               const char *dst, uint16_t sport = 4000, uint16_t dport = 5000)
{
    bytes p(dmac, dmac + 6);
    p.insert(p.end(), smac, smac + 6);
    p.push_back(0x86);
    p.push_back(0xdd);
    // Unlike the IPv4 total length, the IPv6 payload length leaves out the 40 byte header, so the
    // same value serves both the IP and the UDP length field.
    size_t ul = 8 + payload.size();
    bytes ip(40, 0);
    ip[0] = 0x60;
    ip[4] = (uint8_t)(ul >> 8);
    ip[5] = (uint8_t)ul;
    ip[6] = 17;
    ip[7] = 64;
    inet_pton(AF_INET6, src, &ip[8]);
    inet_pton(AF_INET6, dst, &ip[24]);
    p.insert(p.end(), ip.begin(), ip.end());
    uint8_t udp[8] = {(uint8_t)(sport >> 8), (uint8_t)sport, (uint8_t)(dport >> 8),
                      (uint8_t)dport, (uint8_t)(ul >> 8), (uint8_t)ul, 0, 0};
    p.insert(p.end(), udp, udp + 8);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A raw socket tied to one interface: it reads frames with their link-layer header and sends them
// out as given. ETH_P_ALL also delivers unrelated traffic of the interface, so readers have to
// skip frames they do not know.
int packet_socket(const char *ifname)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(ifname);
    bind(fd, (struct sockaddr *)&sll, sizeof(sll));
    return fd;
}

// A program variant loaded against the maps the daemon pinned; -1 when the
// kernel refuses it (its verifier log on standard error).
int load_pinned(const struct vtrd_xdp_prog *prog)
{
    // The pins exist between vtrd_xdp_init() and vtrd_xdp_cleanup(), so this must run in between.
    // Maps are handed to the loader by name, each paired with the descriptor opened here.
    int dev = bpf_obj_open(VTRD_XDP_PIN_DIR "/devices", nullptr),
        up = bpf_obj_open(VTRD_XDP_PIN_DIR "/radio_to_udpip", nullptr),
        down = bpf_obj_open(VTRD_XDP_PIN_DIR "/udpip_to_radio", nullptr);
    const struct bpf_map_ref maps[] = {
        {"xdp_device_map", dev}, {"xdp_radio_to_udpip_map", up}, {"xdp_udpip_to_radio_map", down}};
    static char log[262144];
    int fd = bpf_prog_load_maps(prog, maps, 3, log, sizeof(log));
    if (fd < 0)
        fprintf(stderr, "%s: %s\n%s", prog->name, strerror(errno), log);
    // A loaded program holds its own references to its maps, so these descriptors can go whether
    // the load worked or not. Pins that failed to open are negative and skipped.
    for (int m : {dev, up, down})
        if (m >= 0)
            close(m);
    return fd;
}

// The next frame on fd within 2 s, empty when none came.
bytes receive(int fd, int ms = 2000)
{
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout and a poll error both end here as an empty result, and a failed read gives the
    // same below, so callers need to test for emptiness alone.
    if (poll(&p, 1, ms) != 1)
        return {};
    bytes b(4096);
    ssize_t n = read(fd, b.data(), b.size());
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
}

// The first incoming frame equal to `want`, or false after 2 s.
bool seen(int fd, const bytes &want)
{
    // The wait starts afresh with every frame, and the count of 50 bounds the search when
    // background traffic keeps arriving without the wanted frame.
    for (int i = 0; i < 50; i++) {
        bytes b = receive(fd);
        if (b.empty())
            return false;
        if (b == want)
            return true;
    }
    return false;
}

// Every case runs with each compiled variant of the programs: the daemon
// loads the 32-bit ALU one where the kernel takes it, the plain one is for
// the kernels that do not.
class XdpPath : public ::testing::TestWithParam<bool>
{
  protected:
    // map_down and map_up are what vtrd_xdp_attach() returned, used as map descriptors by the
    // tests. TearDown does not close them, unlike the sockets and the plain program descriptors.
    int tun = -1, wan_sock = -1, peer_sock = -1, map_down = -1, map_up = -1;
    int plain_down = -1, plain_up = -1;
    // Interface indexes; 0 tells TearDown there is nothing to detach. A test that has already
    // detached the programs for good sets both back to 0.
    unsigned wan = 0, radio = 0;
    uint8_t wan_mac[6], peer_mac[6];

    bool plain() const { return GetParam(); }

    // Both programs attached as the devices attach them, then, for the plain
    // variant, replaced by it in the same mode.
    void attach()
    {
        // The returned maps serve both variants, since the plain programs loaded further down use
        // the same pinned maps. For the Alu32 run the programs put in place here are the ones
        // tested.
        map_down = vtrd_xdp_attach(&vtrd_xdp_udpip_to_radio_plain, wan);
        map_up = vtrd_xdp_attach(&vtrd_xdp_radio_to_udpip_plain, radio);
        ASSERT_GE(map_down, 0);
        ASSERT_GE(map_up, 0);
        if (!plain())
            return;
        // attach() can run twice in one case, after the maps were made anew. Plain programs from
        // the first round still refer to the old maps, so they are closed and loaded again from
        // the current pins.
        for (int fd : {plain_down, plain_up})
            if (fd >= 0)
                close(fd);
        plain_down = load_pinned(&vtrd_xdp_udpip_to_radio_plain);
        plain_up = load_pinned(&vtrd_xdp_radio_to_udpip_plain);
        ASSERT_GE(plain_down, 0);
        ASSERT_GE(plain_up, 0);
        // The replacement uses the generic mode that the first attachment used, because the kernel
        // does not let a program in one mode take over from a program in the other.
        ASSERT_EQ(bpf_link_set_xdp(wan, plain_down, XDP_FLAGS_SKB_MODE), 0);
        ASSERT_EQ(bpf_link_set_xdp(radio, plain_up, XDP_FLAGS_SKB_MODE), 0);
    }

    // The order matters: the private namespaces come first so that pins and interfaces stay out of
    // the host, then the programs are loaded, then the radio interface is made, and attach() runs
    // once both interface indexes are known.
    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_ENV(in_private_namespaces(), "cannot make private mount/network namespaces");
        log_config.level = 1; log_stream = stderr;
        // Room for 16 flows and no fragmentation device. A test that wants one has to clean up and
        // initialise again.
        vtrd_xdp_init(16, 0);
        REQUIRE_ENV(feature_isset(FEATURE_XDP), "the kernel refused the XDP programs");
        if (!plain())
            REQUIRE_ENV(feature_isset(FEATURE_ALU32), "the kernel refused the 32-bit ALU programs");
        tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(tun, 0);
        struct ifreq ifr = {};
        // IFF_NO_PI is not set, so every read and write on this descriptor carries a 4 byte packet
        // information header; radio_receive() strips it and radio_send() adds it.
        ifr.ifr_flags = IFF_TUN;
        strcpy(ifr.ifr_name, "radio0");
        ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0);
        // The link type has to be set before the interface goes up, as the kernel refuses the
        // change on a running one.
        ASSERT_EQ(ioctl(tun, TUNSETLINK, 803UL), 0);
        ASSERT_EQ(system("ip link set radio0 up"), 0);
        wan = if_nametoindex("wan0");
        radio = if_nametoindex("radio0");
        mac_of("wan0", wan_mac);
        mac_of("peer0", peer_mac);
        attach();
        wan_sock = packet_socket("wan0");
        peer_sock = packet_socket("peer0");
    }

    // This also runs when SetUp skipped or failed half way, so it relies on the initial 0 and -1
    // values to leave out what was never made. Programs are detached while the radio interface
    // still exists: closing `tun` removes it.
    void TearDown() override
    {
        if (wan)
            vtrd_xdp_detach(wan);
        if (radio)
            vtrd_xdp_detach(radio);
        for (int fd : {tun, wan_sock, peer_sock, plain_down, plain_up})
            if (fd >= 0)
                close(fd);
        vtrd_xdp_cleanup();
    }

    // An entry for the direction from the tunnel to the radio. Its addresses and ports are those
    // the incoming packet must carry, in network byte order, with the peer as source. No options
    // are set.
    struct vtrd_xdp_flow down_entry()
    {
        struct vtrd_xdp_flow f = {};
        memcpy(f.mac, STA_LOCAL, 6);
        f.type = htons(0x0800);
        f.sport = htons(4000);
        f.dport = htons(5000);
        // The entry names its output by slot in the device map, not by interface index, so the
        // radio must be attached before this is called.
        f.device = (uint16_t)vtrd_xdp_device_port(radio);
        inet_pton(AF_INET, "192.0.2.1", f.saddr);
        inet_pton(AF_INET, "192.0.2.2", f.daddr);
        return f;
    }

    // The radio's frames carry the TUN's packet information (raw 802.11).
    bytes radio_receive(int ms = 2000)
    {
        // Anything shorter than the 4 byte packet information, a timeout included, comes back as
        // an empty frame.
        bytes b = receive(tun, ms);
        return b.size() < 4 ? bytes() : bytes(b.begin() + 4, b.end());
    }

    void radio_send(const bytes &frame)
    {
        // Two bytes of flags, then the protocol 0x0019 for raw 802.11. The kernel takes these four
        // bytes off, so a packet socket on radio0 sees `frame` alone.
        bytes b = {0, 0, 0x00, 0x19};
        b.insert(b.end(), frame.begin(), frame.end());
        ASSERT_EQ(write(tun, b.data(), b.size()), (ssize_t)b.size());
    }

    // A frame sent on peer0 arrives as received traffic on wan0 at the other end of the veth pair,
    // and that is where the program under test runs.
    void inject(int fd, const bytes &frame)
    {
        ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), (ssize_t)frame.size());
    }
};

// Follows a tunnel packet from the WAN to the radio: the outer headers go, a 10 byte radiotap
// header comes in front, and the 802.11 header is rewritten from the entry.
TEST_P(XdpPath, TunnelledFrameLeavesTheRadioWithARadiotapHeader)
{
    // The key is address 1 followed by address 2 as they stand in the frame: for this direction
    // the station, then the BSS.
    uint8_t key[12];
    memcpy(key, STA, 6);
    memcpy(key + 6, BSS, 6);
    const bytes frame = dot11_from_ds(STA, BSS);
    struct {
        const char *what;
        bool v6, sequence;
        bytes packet;
    } cases[] = {
        {"IPv4", false, false, ipv4_udp(wan_mac, peer_mac, frame)},
        {"IPv4, sequence", false, true, ipv4_udp(wan_mac, peer_mac, frame)},
        {"IPv6", true, false, ipv6_udp(wan_mac, peer_mac, frame, "2001:db8::1", "2001:db8::2")},
    };
    // Each round writes a fresh entry under the same key, which sets the counters back to zero, so
    // a packet count of 1 holds in every round.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct vtrd_xdp_flow f = down_entry();
        if (c.sequence)
            f.options = VTRD_XDP_SEQUENCE;
        if (c.v6) {
            f.type = htons(0x86DD);
            inet_pton(AF_INET6, "2001:db8::1", f.saddr);
            inet_pton(AF_INET6, "2001:db8::2", f.daddr);
        }
        ASSERT_EQ(bpf_map_update(map_down, key, &f), 0);
        inject(peer_sock, c.packet);
        bytes got = radio_receive();
        // The 14 + 20 + 8 bytes of outer headers (40 instead of 20 for IPv6) are replaced by 10,
        // so the 64 byte frame arrives as 74 bytes.
        ASSERT_EQ(got.size(), 10 + frame.size());
        // Version, pad, length 10, the present word 0x00008000 (TX flags) and the flags
        // themselves. The pad byte is copied from the result, so it is not checked. TX flag 0x0010
        // asks the driver to keep the frame's own sequence number.
        const uint8_t rt_keep[10] = {0, got[1], 10, 0, 0x00, 0x80, 0, 0, 0x10, 0x00};
        const uint8_t rt_seq[10] = {0, got[1], 10, 0, 0x00, 0x80, 0, 0, 0, 0};
        const uint8_t *rt = c.sequence ? rt_seq : rt_keep;
        EXPECT_EQ(bytes(got.begin(), got.begin() + 10), bytes(rt, rt + 10));
        bytes want = frame;
        // Address 1, the receiver, becomes the entry's address; the BSS address stays.
        memcpy(&want[4], STA_LOCAL, 6);
        if (c.sequence) {
            // The sequence option clears the number but keeps the low four bits, the fragment
            // number: 0x1357 becomes 0x0007, stored low byte first. The TX flag is then absent, so
            // a number can be assigned on sending.
            want[22] = 0x07;
            want[23] = 0;
        }
        EXPECT_EQ(bytes(got.begin() + 10, got.end()), want);
        struct vtrd_xdp_flow after;
        ASSERT_EQ(bpf_map_lookup(map_down, key, &after), 0);
        // Input counts the IP packet without its Ethernet header, 92 bytes for IPv4 and 112 for
        // IPv6; output counts the 74 bytes sent to the radio, radiotap header included.
        EXPECT_EQ(after.packets, 1u);
        EXPECT_EQ(after.input, c.packet.size() - 14);
        EXPECT_EQ(after.output, got.size());
    }
    // The same IPv6 packet from another source is not the entry's.
    inject(peer_sock, ipv6_udp(wan_mac, peer_mac, frame, "2001:db8::9", "2001:db8::2"));
    // The wait is short because nothing is expected. The map still holds the IPv6 entry of the
    // last round, so the source address is the sole difference.
    EXPECT_TRUE(radio_receive(200).empty());
}

// First the packets the program must leave to the stack, then those it must drop, then one with IP
// options that it still forwards.
TEST_P(XdpPath, FramesThatDoNotMatchPassToTheStackUnchanged)
{
    uint8_t key[12];
    memcpy(key, STA, 6);
    memcpy(key + 6, BSS, 6);
    struct vtrd_xdp_flow f = down_entry();
    ASSERT_EQ(bpf_map_update(map_down, key, &f), 0);
    const bytes frame = dot11_from_ds(STA, BSS);
    const bytes full = ipv4_udp(wan_mac, peer_mac, frame);
    // Every case breaks one condition of the fast path while the entry stays in place. The 30 byte
    // packet ends 16 bytes into the IPv4 header, and 0x2000 is the more-fragments bit.
    struct {
        const char *what;
        bytes packet;
    } cases[] = {
        {"wrong UDP source port", ipv4_udp(wan_mac, peer_mac, frame, {.sport = 4001})},
        {"wrong UDP destination port", ipv4_udp(wan_mac, peer_mac, frame, {.dport = 5001})},
        {"other IP source", ipv4_udp(wan_mac, peer_mac, frame, {.src = "192.0.2.9"})},
        {"no entry", ipv4_udp(wan_mac, peer_mac, dot11_from_ds(BSS, STA))},
        {"to the distribution system", ipv4_udp(wan_mac, peer_mac, dot11_from_ds(STA, BSS, 0x08, 0x01))},
        {"null function", ipv4_udp(wan_mac, peer_mac, dot11_from_ds(STA, BSS, 0x48))},
        {"management frame", ipv4_udp(wan_mac, peer_mac, dot11_from_ds(STA, BSS, 0x80))},
        {"IP fragment", ipv4_udp(wan_mac, peer_mac, frame, {.frag = 0x2000})},
        {"not UDP", ipv4_udp(wan_mac, peer_mac, frame, {.proto = 47})},
        {"short IPv4 header", bytes(full.begin(), full.begin() + 30)},
    };
    // Comparing the whole packet shows both that it reached the stack and that the program changed
    // no byte before letting it go.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        inject(peer_sock, c.packet);
        EXPECT_TRUE(seen(wan_sock, c.packet));
    }
    // Nothing of those reached the radio, and the entry counted nothing.
    EXPECT_TRUE(radio_receive(0).empty());
    // A zero count shows that a lookup which finds the key but fails on ports or addresses leaves
    // the entry's statistics alone.
    struct vtrd_xdp_flow after;
    ASSERT_EQ(bpf_map_lookup(map_down, key, &after), 0);
    EXPECT_EQ(after.packets, 0u);

    // A corrupt IHL-5 header is dropped; an entry of type 0 drops its frames.
    bytes bad = ipv4_udp(wan_mac, peer_mac, frame, {.bad_csum = true});
    // Sent while the entry is still valid, so the checksum is the one thing wrong with it. The
    // type is set to 0 afterwards for the next packet.
    inject(peer_sock, bad);
    f.type = 0;
    ASSERT_EQ(bpf_map_update(map_down, key, &f), 0);
    bytes good = ipv4_udp(wan_mac, peer_mac, frame);
    inject(peer_sock, good);
    // The marker has the same 802.11 addresses but another source port, so it passes to the stack.
    // Being sent last, its arrival means the two earlier packets have already been dealt with.
    bytes marker = ipv4_udp(wan_mac, peer_mac, frame, {.sport = 4444});
    inject(peer_sock, marker);
    // Unrelated frames are read past. The loop ends at the marker, or after 2 s of silence should
    // it not come.
    for (bytes b = receive(wan_sock); !b.empty() && b != marker; b = receive(wan_sock)) {
        EXPECT_NE(b, bad);
        EXPECT_NE(b, good);
    }
    EXPECT_TRUE(radio_receive(0).empty());

    // With IHL 6 the header checksum is not the program's to verify.
    f.type = htons(0x0800);
    ASSERT_EQ(bpf_map_update(map_down, key, &f), 0);
    inject(peer_sock, ipv4_udp(wan_mac, peer_mac, frame, {.ihl = 6, .bad_csum = true}));
    // The four option bytes are removed along with the rest of the outer headers, so the radio
    // gets the same 74 bytes as with a plain IPv4 header.
    EXPECT_EQ(radio_receive().size(), 10 + frame.size());
}

// The opposite direction: a frame heard on the radio leaves wan0 as a UDP packet. It is checked
// twice, through a UDP socket that makes the kernel validate the headers and byte for byte through
// the packet socket on peer0.
TEST_P(XdpPath, QosFrameFromAClientBecomesATunnelPacketAKernelSocketAccepts)
{
    struct {
        int family;
        const char *src, *dst;
        uint16_t type;
    } cases[] = {
        {AF_INET, "192.0.2.2", "192.0.2.1", 0x0800},
        {AF_INET6, "2001:db8::2", "2001:db8::1", 0x86DD},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        bool v6 = c.family == AF_INET6;
        int udp = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(udp, 0);
        int on = 1;
        struct sockaddr_storage ss = {};
        socklen_t sslen;
        if (v6) {
            // The tunnel carries no UDP checksum.
            ASSERT_EQ(setsockopt(udp, IPPROTO_UDP, UDP_NO_CHECK6_RX, &on, sizeof(on)), 0);
            // The received traffic class is delivered as ancillary data, which recvmsg() below
            // needs to check the priority mapping.
            setsockopt(udp, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
            auto *sin6 = (struct sockaddr_in6 *)&ss;
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(6000);
            inet_pton(AF_INET6, c.dst, &sin6->sin6_addr);
            sslen = sizeof(*sin6);
        } else {
            setsockopt(udp, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
            auto *sin = (struct sockaddr_in *)&ss;
            sin->sin_family = AF_INET;
            sin->sin_port = htons(6000);
            inet_pton(AF_INET, c.dst, &sin->sin_addr);
            sslen = sizeof(*sin);
        }
        // Bound before the frame is sent, to the peer address and port 6000, so the tunnel packet
        // has a receiver when it arrives.
        ASSERT_EQ(bind(udp, (struct sockaddr *)&ss, sslen), 0);

        uint8_t key[12];
        // Towards the WAN the frame's address 1 is the BSS and address 2 the station, so the key
        // halves are the other way round from the downlink tests.
        memcpy(key, BSS, 6);
        memcpy(key + 6, STA, 6);
        // In this direction the entry supplies the headers to be written: both Ethernet addresses,
        // the IP addresses with the WAN side as source, the ports and the MTU. `mac` replaces the
        // station's address in the frame.
        struct vtrd_xdp_flow f = {};
        memcpy(f.mac, STA_LOCAL, 6);
        memcpy(f.shost, wan_mac, 6);
        memcpy(f.dhost, peer_mac, 6);
        f.type = htons(c.type);
        f.sport = htons(4000);
        f.dport = htons(6000);
        f.mtu = 1500;
        f.device = (uint16_t)vtrd_xdp_device_port(wan);
        inet_pton(c.family, c.src, f.saddr);
        inet_pton(c.family, c.dst, f.daddr);
        ASSERT_EQ(bpf_map_update(map_up, key, &f), 0);

        // Radiotap with TSFT and flags (FCS at the end), then a QoS data frame.
        bytes rt = {0, 0, 18, 0, 0x03, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0};
        // QoS data towards the distribution system, 26 bytes of header and 32 of body. The QoS
        // control field 0x0005 gives priority 5, which has to show up in the outer IP header.
        bytes frame = {0x88, 0x01, 0x2c, 0x00};
        frame.insert(frame.end(), BSS, BSS + 6);
        frame.insert(frame.end(), STA, STA + 6);
        frame.insert(frame.end(), BSS, BSS + 6);
        frame.insert(frame.end(), {0x10, 0x00, 0x05, 0x00});
        for (int i = 0; i < 32; i++)
            frame.push_back((uint8_t)(0xa0 + i));
        bytes radio_frame = rt;
        radio_frame.insert(radio_frame.end(), frame.begin(), frame.end());
        radio_frame.insert(radio_frame.end(), {0xde, 0xad, 0xbe, 0xef}); // FCS
        radio_send(radio_frame);

        struct pollfd p = {udp, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        uint8_t buf[512], cbuf[64];
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof(cbuf);
        ssize_t n = recvmsg(udp, &mh, 0);
        // 58 bytes: the radiotap header in front and the FCS behind are both gone.
        ASSERT_EQ(n, (ssize_t)frame.size());
        bytes want = frame;
        // Address 2, the transmitter, becomes the entry's address, and the duration field, which
        // has a meaning on the air alone, is cleared.
        memcpy(&want[10], STA_LOCAL, 6);
        want[2] = want[3] = 0;
        EXPECT_EQ(bytes(buf, buf + n), want);
        // Starting at -1 makes the check fail when the kernel delivered no such ancillary data,
        // instead of passing on a leftover value.
        int tos = -1;
        // IPv4 delivers the type of service as a single byte, IPv6 the traffic class as an int,
        // hence the two ways to read the data.
        for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
            if ((cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) ||
                (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS))
                tos = v6 ? *(int *)CMSG_DATA(cm) : *CMSG_DATA(cm);
        // Priority 5 sits in the top three bits of the field: 5 << 5 = 0xa0.
        EXPECT_EQ(tos, 0xa0);
        close(udp);

        // On the wire: sent straight to the peer, so never fragmented on
        // the way (don't-fragment), with the identification from the mac.
        size_t udp_at = 14 + (v6 ? 40 : 20);
        // Picks the tunnel packet out of other traffic by EtherType, protocol 17 and destination
        // port 0x1770, which is 6000. The EtherType test also keeps a packet of the IPv4 round
        // from passing for one of the IPv6 round.
        auto is_tunnel = [&](const bytes &b) {
            return b.size() >= udp_at + 8 && b[12] == (c.type >> 8) &&
                   b[13] == (c.type & 0xff) && b[v6 ? 14 + 6 : 14 + 9] == 17 &&
                   b[udp_at + 2] == 0x17 && b[udp_at + 3] == 0x70;
        };
        bytes wire;
        for (int i = 0; i < 50; i++) {
            wire = receive(peer_sock);
            if (wire.empty() || is_tunnel(wire))
                break;
        }
        ASSERT_EQ(wire.size(), 14 + (v6 ? 40u : 20u) + 8 + frame.size());
        EXPECT_EQ(bytes(wire.begin(), wire.begin() + 6), bytes(peer_mac, peer_mac + 6));
        EXPECT_EQ(bytes(wire.begin() + 6, wire.begin() + 12), bytes(wan_mac, wan_mac + 6));
        if (v6) {
            // Version 6 and traffic class 0xa0 straddle the first two bytes: 0x6a then 0x00. The
            // flow label is zero.
            EXPECT_EQ(bytes(wire.begin() + 14, wire.begin() + 18), bytes({0x6a, 0, 0, 0}));
            EXPECT_EQ(wire[14 + 6], 17);
            EXPECT_EQ(wire[14 + 7], 64);
        } else {
            // The identification starts from the last two bytes of the entry's address, stored as
            // 0x99 then 0x00.
            EXPECT_EQ(wire[14 + 4], STA_LOCAL[5]); // the first entry's first packet
            EXPECT_EQ(wire[14 + 5], STA_LOCAL[4]);
            EXPECT_EQ(wire[14 + 6], 0x40);
            EXPECT_EQ(wire[14 + 7], 0);
            // Summing the header with its checksum in place gives 0 when the checksum is right.
            EXPECT_EQ(csum(&wire[14], 20), 0);
        }
        bytes udph(wire.begin() + (long)udp_at, wire.begin() + (long)udp_at + 8);
        // Source port 4000 (0x0fa0), destination port 6000 (0x1770), length 8 + 58 = 66 and no
        // checksum.
        EXPECT_EQ(udph, bytes({0x0f, 0xa0, 0x17, 0x70, 0, (uint8_t)(8 + frame.size()), 0, 0}));
        struct vtrd_xdp_flow after;
        ASSERT_EQ(bpf_map_lookup(map_up, key, &after), 0);
        EXPECT_EQ(after.packets, 1u);
        // Input comes to 18 + 58 + 14 = 90. Output is the IP packet without the Ethernet header:
        // 86 bytes for IPv4, 106 for IPv6.
        EXPECT_EQ(after.input, rt.size() + frame.size() + 14);
        EXPECT_EQ(after.output, wire.size() - 14);
        ASSERT_EQ(bpf_map_remove(map_up, key, nullptr), 0);
    }
}

// The entry matches the frame's addresses throughout, so what keeps a frame from being forwarded
// is the radiotap header in the first two parts and the entry's type 0 in the last.
TEST_P(XdpPath, BadFcsOwnTransmissionsAndUnknownTypesAreNotForwarded)
{
    uint8_t key[12];
    memcpy(key, BSS, 6);
    memcpy(key + 6, STA, 6);
    struct vtrd_xdp_flow f = {};
    f.type = htons(0x0800);
    f.mtu = 1500;
    f.device = (uint16_t)vtrd_xdp_device_port(wan);
    ASSERT_EQ(bpf_map_update(map_up, key, &f), 0);
    bytes frame = {0x08, 0x01, 0, 0};
    frame.insert(frame.end(), BSS, BSS + 6);
    frame.insert(frame.end(), STA, STA + 6);
    frame.insert(frame.end(), BSS, BSS + 6);
    frame.insert(frame.end(), {0, 0, 1, 2, 3, 4});
    // The first header has a flags field of 0x40, a frame that failed its FCS check. The second
    // has a TX flags field (present bit 15), which marks a frame this host sent itself.
    for (bytes rt : {bytes{0, 0, 9, 0, 0x02, 0, 0, 0, 0x40}, bytes{0, 0, 10, 0, 0, 0x80, 0, 0, 0, 0}}) {
        bytes b = rt;
        b.insert(b.end(), frame.begin(), frame.end());
        radio_send(b);
    }
    struct vtrd_xdp_flow after;
    ASSERT_EQ(bpf_map_lookup(map_up, key, &after), 0);
    EXPECT_EQ(after.packets, 0u);
    // Both went on to the radio device's own receive path.
    int rs = packet_socket("radio0");
    // The same frames again, now with a socket listening on the radio. It has to see them whole,
    // radiotap header included.
    for (bytes rt : {bytes{0, 0, 9, 0, 0x02, 0, 0, 0, 0x40}, bytes{0, 0, 10, 0, 0, 0x80, 0, 0, 0, 0}}) {
        bytes b = rt;
        b.insert(b.end(), frame.begin(), frame.end());
        radio_send(b);
        EXPECT_TRUE(seen(rs, b));
    }
    // An entry of type 0 silences the station's data frames.
    f.type = 0;
    ASSERT_EQ(bpf_map_update(map_up, key, &f), 0);
    // The smallest radiotap header, 8 bytes with no fields, gives the program no reason of its own
    // to refuse the frame.
    bytes b = {0, 0, 8, 0, 0, 0, 0, 0};
    b.insert(b.end(), frame.begin(), frame.end());
    radio_send(b);
    // A management frame (0x80) is not subject to the entry, so it passes and marks the point by
    // which the data frame before it would have been seen.
    bytes marker = {0, 0, 8, 0, 0, 0, 0, 0, 0x80, 0};
    marker.resize(40);
    radio_send(marker);
    for (bytes got = receive(rs); !got.empty() && got != marker; got = receive(rs))
        EXPECT_NE(got, b);
    close(rs);
}

// Frames too large for the entry's MTU go to the radio device's receive path by default, and to
// the fragmentation device when the entry asks for it. The case sets the programs up three times
// and takes the last set down itself.
TEST_P(XdpPath, OversizeFramesTakeTheFragmentationDeviceOrUserSpace)
{
    // frag0 has to forward what arrives on it and accept a source address that belongs to this
    // host, since the tunnel's source is local.
    ASSERT_EQ(system("ip link add frag0 type veth peer name frag1 && "
                     "sysctl -qw net.ipv4.conf.frag0.forwarding=1 "
                     "net.ipv4.conf.frag0.accept_local=1"),
              0);
    unsigned frag = if_nametoindex("frag0"), lo = if_nametoindex("lo");
    // Not a veth: the fast path works without the feature.
    vtrd_xdp_detach(wan);
    // Programs are detached and the old set removed before each new initialisation, because the
    // pins have fixed names.
    vtrd_xdp_detach(radio);
    vtrd_xdp_cleanup();
    vtrd_xdp_init(16, lo);
    EXPECT_TRUE(feature_isset(FEATURE_XDP));
    EXPECT_FALSE(feature_isset(FEATURE_FRAGMENT));
    vtrd_xdp_cleanup();
    vtrd_xdp_init(16, frag);
    ASSERT_TRUE(feature_isset(FEATURE_XDP));
    EXPECT_TRUE(feature_isset(FEATURE_FRAGMENT));
    // Slot 0 of the device map is reserved for the far end of the pair: a frame sent out of frag1
    // arrives on frag0, where the kernel's IP layer takes over.
    EXPECT_EQ(vtrd_xdp_device_port(if_nametoindex("frag1")), 0);
    uint8_t mac[6];
    mac_of("frag0", mac);
    // Initialisation gives the pair fixed addresses, so the program can address frames to frag0
    // without looking anything up.
    EXPECT_EQ(bytes(mac, mac + 6), bytes({2, 0, 0, 0, 0, 0}));
    mac_of("frag1", mac);
    EXPECT_EQ(bytes(mac, mac + 6), bytes({2, 0, 0, 0, 0, 1}));
    auto addr = testsupport::sh("ip -4 -o addr show frag0");
    EXPECT_NE(addr.out.find("169.254.0.1"), std::string::npos) << addr.out;
    // The maps are new, so the programs must be attached again and map_down and map_up replaced;
    // the old values belong to the set just removed.
    attach();

    uint8_t key[12];
    memcpy(key, BSS, 6);
    memcpy(key + 6, STA, 6);
    struct vtrd_xdp_flow f = {};
    memcpy(f.shost, wan_mac, 6);
    memcpy(f.dhost, peer_mac, 6);
    f.type = htons(0x0800);
    // The 1600 byte frame built below becomes an IP packet of 20 + 8 + 1600 = 1628 bytes, above
    // this limit.
    f.mtu = 1500;
    f.device = (uint16_t)vtrd_xdp_device_port(wan);
    ASSERT_EQ(bpf_map_update(map_up, key, &f), 0);
    bytes frame = {0x08, 0x01, 0, 0};
    frame.insert(frame.end(), BSS, BSS + 6);
    frame.insert(frame.end(), STA, STA + 6);
    frame.insert(frame.end(), BSS, BSS + 6);
    frame.resize(1600, 0x77);
    bytes radio_frame = {0, 0, 8, 0, 0, 0, 0, 0};
    radio_frame.insert(radio_frame.end(), frame.begin(), frame.end());

    // Without the fragment option the radio device gets it.
    int rs = packet_socket("radio0");
    radio_send(radio_frame);
    EXPECT_TRUE(seen(rs, radio_frame));
    close(rs);
    // With it, it leaves through slot 0 towards the fragmentation device.
    f.options = VTRD_XDP_FRAGMENT;
    ASSERT_EQ(bpf_map_update(map_up, key, &f), 0);
    // Opened before the frame is sent, since a packet socket does not show earlier traffic.
    int fs = packet_socket("frag0");
    radio_send(radio_frame);
    bytes got;
    for (int i = 0; i < 20; i++) {
        got = receive(fs);
        if (got.empty() || (got.size() > 14 && got[12] == 0x08 && got[13] == 0x00))
            break;
    }
    // 14 + 20 + 8 + 1600 = 1642 bytes: the packet arrives here in one piece, and cutting it up is
    // left to the kernel.
    ASSERT_EQ(got.size(), 14 + 20 + 8 + frame.size());
    EXPECT_EQ(bytes(got.begin(), got.begin() + 6), bytes({2, 0, 0, 0, 0, 0}));
    // The opposite of the ordinary path, which sets don't-fragment (0x40 in this byte).
    EXPECT_EQ(got[14 + 6] & 0x40, 0) << "the kernel must be free to fragment it";
    close(fs);
    vtrd_xdp_detach(wan);
    vtrd_xdp_detach(radio);
    vtrd_xdp_cleanup();
    EXPECT_EQ(system("ip link del frag0"), 0);
}

// Checks that making a UDP/IP device attaches the program by itself, and that the same call still
// gives a working device, without the offload flag, once the programs are gone.
TEST_P(XdpPath, UdpIpDeviceAttachesOnCreationAndDetachesOnDestruction)
{
    // The fixture has attached the program already; it is taken off so that what is found later is
    // the work of vtrd_udpip_create().
    vtrd_xdp_detach(wan);
    struct vtrd_ctl ctl = {};
    vtrd_ctl_prepare(&ctl);
    ctl.group_pool = mempool_create(sizeof(struct vtrd_group), nullptr, "struct vtrd_group");
    struct packet_config cfg = packet_config_default;
    cfg.headroom = 96;
    ctl.pool = packet_pool_create(&cfg);
    ctl.table = vtrd_table_create(&ctl);
    struct vtrd_dev *dev = vtrd_udpip_create(&ctl, wan);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
    // The maps were not made anew, so the device must report the same one the fixture's attach()
    // got.
    EXPECT_EQ(dev->xdp_port, map_down);
    EXPECT_EQ(bpf_link_xdp_mode(wan), XDP_FLAGS_SKB_MODE);
    EXPECT_GE(vtrd_xdp_device_port(wan), 0);
    // Destroying the table destroys its devices, and with that detaches the program. It comes
    // before the pools are released.
    vtrd_table_destroy(ctl.table);
    EXPECT_EQ(bpf_link_xdp_mode(wan), 0);
    EXPECT_EQ(vtrd_xdp_device_port(wan), -1);
    mempool_put(ctl.pool);
    mempool_put(ctl.group_pool);
    array_purge(&ctl.scratch);
    // Without the programs the device is made without the flag.
    vtrd_xdp_detach(radio);
    vtrd_xdp_cleanup();
    // Tells TearDown that nothing is left to detach. From here on the index has to be looked up by
    // name.
    wan = radio = 0;
    vtrd_ctl_prepare(&ctl);
    ctl.group_pool = mempool_create(sizeof(struct vtrd_group), nullptr, "struct vtrd_group");
    ctl.pool = packet_pool_create(&cfg);
    ctl.table = vtrd_table_create(&ctl);
    dev = vtrd_udpip_create(&ctl, if_nametoindex("wan0"));
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
    EXPECT_EQ(bpf_link_xdp_mode(if_nametoindex("wan0")), 0);
    vtrd_table_destroy(ctl.table);
    mempool_put(ctl.pool);
    mempool_put(ctl.group_pool);
    array_purge(&ctl.scratch);
}

// Checks that clean-up removes the daemon's own programs and pins and nothing else in the BPF file
// system.
TEST_P(XdpPath, CleanUpLeavesNoProgramAndNoPinButForeignPins)
{
    // A pin of another program beside ours.
    int other = bpf_sys_map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
    ASSERT_GE(other, 0);
    // It has the name of one of the daemon's pins but lies one directory higher, so a removal by
    // name in the wrong place would show. The pin keeps the map alive after the close below.
    ASSERT_EQ(bpf_sys_obj_pin(other, "/sys/fs/bpf/devices"), 0);
    close(other);
    // bpftool sees exactly our three maps pinned.
    auto r = testsupport::sh("ls /sys/fs/bpf/vantreld");
    EXPECT_EQ(r.out, "devices\nradio_to_udpip\nudpip_to_radio\n");
    for (const char *m : {"devices", "radio_to_udpip", "udpip_to_radio"}) {
        auto b = testsupport::sh(std::string("bpftool -j map show pinned /sys/fs/bpf/vantreld/") + m);
        EXPECT_EQ(b.status, 0) << m;
        // The device map is a devmap, the two flow tables are hash maps.
        EXPECT_NE(b.out.find(strcmp(m, "devices") == 0 ? "\"devmap\"" : "\"hash\""),
                  std::string::npos)
            << b.out;
    }
    EXPECT_EQ(bpf_link_xdp_mode(wan), XDP_FLAGS_SKB_MODE);

    vtrd_xdp_detach(wan);
    vtrd_xdp_detach(radio);
    wan = radio = 0;
    vtrd_xdp_cleanup();
    vtrd_xdp_cleanup(); // twice is harmless
    // The detailed JSON listing has an "xdp" key for an interface with a program, so its absence
    // covers all interfaces of the namespace in one look.
    auto links = testsupport::sh("ip -j -d link");
    EXPECT_EQ(links.out.find("\"xdp\""), std::string::npos) << links.out;
    struct stat st;
    EXPECT_NE(stat("/sys/fs/bpf/vantreld", &st), 0);
    EXPECT_EQ(stat("/sys/fs/bpf/devices", &st), 0);
    unlink("/sys/fs/bpf/devices");
}

// The radio side of the device test, on a simulated radio instead of the fixture's TUN.
TEST_P(XdpPath, RadiotapDeviceAttachesOnCreationAndDetachesOnDestruction)
{
    simradio::Radio sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    struct vtrd_ctl ctl = {};
    vtrd_ctl_prepare(&ctl);
    ctl.group_pool = mempool_create(sizeof(struct vtrd_group), nullptr, "struct vtrd_group");
    ctl.pool = packet_pool_create(nullptr);
    ctl.table = vtrd_table_create(&ctl);
    struct vtrd_dev *dev = vtrd_radiotap_create(&ctl, sim.ifindex());
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
    // The fixture initialised without a fragmentation device, so the device must not claim that
    // ability.
    EXPECT_FALSE(dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_FRAGMENT);
    EXPECT_EQ(dev->xdp_port, map_up);
    EXPECT_EQ(bpf_link_xdp_mode(sim.ifindex()), XDP_FLAGS_SKB_MODE);
    EXPECT_GE(vtrd_xdp_device_port(sim.ifindex()), 0);
    vtrd_table_destroy(ctl.table);
    EXPECT_EQ(bpf_link_xdp_mode(sim.ifindex()), 0);
    EXPECT_EQ(vtrd_xdp_device_port(sim.ifindex()), -1);
    mempool_put(ctl.pool);
    mempool_put(ctl.group_pool);
    array_purge(&ctl.scratch);
}

TEST_P(XdpPath, DetachClearsWhateverModeTheProgramRunsIn)
{
    // Attached natively by someone else: clearing the generic mode alone
    // would answer 0 and leave it.
    vtrd_xdp_detach(wan);
    int prog = load_pinned(&vtrd_xdp_udpip_to_radio_plain);
    ASSERT_GE(prog, 0);
    ASSERT_EQ(bpf_link_set_xdp(wan, prog, XDP_FLAGS_DRV_MODE), 0);
    // Makes sure the program really runs in native mode; otherwise the detach below would prove
    // nothing about it.
    ASSERT_EQ(bpf_link_xdp_mode(wan), XDP_FLAGS_DRV_MODE);
    vtrd_xdp_detach(wan);
    EXPECT_EQ(bpf_link_xdp_mode(wan), 0);
    close(prog);
}

TEST_P(XdpPath, PrintedEntryNamesTheInterfaceOfItsSlot)
{
    struct vtrd_xdp_flow f = down_entry();
    char *text = nullptr;
    size_t size = 0;
    // The stream's buffer and size are final after fclose(), and the buffer then belongs to the
    // caller, which is why each round copies, then frees it.
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    bpf_xdp_flow_print(out, &f);
    fclose(out);
    std::string printed(text, size);
    free(text);
    EXPECT_NE(printed.find("\n  device: " + std::to_string(f.device) + " (radio0)\n"),
              std::string::npos)
        << printed;
    f.device = 200; // an empty slot
    out = open_memstream(&text, &size);
    bpf_xdp_flow_print(out, &f);
    fclose(out);
    printed.assign(text, size);
    free(text);
    EXPECT_NE(printed.find("\n  device: 200 ()\n"), std::string::npos) << printed;
}

// The parameter answers plain(): false keeps what vtrd_xdp_attach() put in place, true swaps in
// the plain programs.
INSTANTIATE_TEST_SUITE_P(Variants, XdpPath, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Plain" : "Alu32"; });

// Private namespaces without any programs loaded, for cases that need to control the
// initialisation themselves.
class XdpInit : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_ENV(in_private_namespaces(), "cannot make private mount/network namespaces");
    }
};

TEST_F(XdpInit, FlowTableBeyondTheKernelsLimitIsRefusedNotCut)
{
    // Cut to 32 bits this size would be 16, a perfectly good table, so a silent truncation would
    // look like success.
    vtrd_xdp_init((size_t(1) << 32) + 16, 0);
    EXPECT_FALSE(feature_isset(FEATURE_XDP));
    struct stat st;
    EXPECT_NE(stat(VTRD_XDP_PIN_DIR, &st), 0);
    vtrd_xdp_cleanup();
}

// Asking for the features loads programs as a probe. This must not replace or remove the pins of a
// daemon already at work.
TEST_F(XdpInit, FeaturesProbeLeavesTheRunningDaemonsPinsAlone)
{
    // The pin of a daemon that runs while vantreld --features is asked.
    int running = bpf_sys_map_create(BPF_MAP_TYPE_DEVMAP, 4, 4, 256);
    ASSERT_GE(running, 0);
    mkdir(VTRD_XDP_PIN_DIR, 0700);
    ASSERT_EQ(bpf_sys_obj_pin(running, VTRD_XDP_DEVICE_MAP), 0);
    struct bpf_map_info before, after;
    ASSERT_EQ(bpf_map_describe(running, &before), 0);

    testsupport::TempDir tmp;
    // Temporary and runtime directories point into the test's own directory, so the run does not
    // touch those of the host.
    auto r = vtrd_test::run_main({"vantreld", "--features"},
                                 {{"TMPDIR", tmp.path()}, {"RUNDIR", tmp.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    // With spaces around it and newlines turned into spaces, " xdp " matches the whole word
    // wherever it stands, and not a longer name that contains it.
    std::string words = " " + r.out;
    std::replace(words.begin(), words.end(), '\n', ' ');
    EXPECT_NE(words.find(" xdp "), std::string::npos) << r.out;

    int fd = bpf_obj_open(VTRD_XDP_DEVICE_MAP, &after);
    ASSERT_GE(fd, 0) << "the running daemon's pin is gone";
    // The name alone would not show a swap: the kernel's id proves it is still the same map.
    EXPECT_EQ(after.id, before.id);
    close(fd);
    auto ls = testsupport::sh("ls " VTRD_XDP_PIN_DIR);
    EXPECT_EQ(ls.out, "devices\n");
    unlink(VTRD_XDP_DEVICE_MAP);
    rmdir(VTRD_XDP_PIN_DIR);
    close(running);
}

} // namespace

namespace
{

// Another owner's program: it passes every frame and uses no map of ours.
const struct bpf_insn foreign_insns[] = {
    {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_PASS},
    {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
};
// Two instructions, return XDP_PASS and exit, and empty tables for the rest, so it loads without
// any maps.
const struct vtrd_xdp_prog foreign_prog = {"foreign", "GPL",   foreign_insns, 2,
                                           nullptr,   0,       nullptr,       0};

// The daemon executable with the fast path, in the test's namespaces (its
// BPF file system included), driven through its control socket.
class XdpDaemon : public XdpInit
{
  protected:
    testsupport::TempDir tmp;
    // -1 means no daemon is running; TearDown uses it to decide whether there is one to kill.
    pid_t pid = -1;
    std::string log;
    struct uclient *client = nullptr;
    unsigned wan = 0, other = 0;

    void SetUp() override
    {
        XdpInit::SetUp();
        // A skip or failure in the base SetUp returns from that function alone, so it has to be
        // checked here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        REQUIRE_ENV(access(daemontest::daemon_path().c_str(), X_OK) == 0, "no daemon executable");
        ASSERT_EQ(system("ip link add xo0 type veth peer name xo1 && ip link set xo0 up && "
                         "ip link set xo1 up"),
                  0);
        wan = if_nametoindex("wan0");
        other = if_nametoindex("xo0");
    }

    // The daemon goes first so that it cannot act on the interfaces any more. A killed daemon
    // leaves its programs and pins behind, so both modes are cleared and the pin directory is
    // removed by hand.
    void TearDown() override
    {
        if (pid > 0)
            stop(SIGKILL);
        for (unsigned i : {wan, other})
            for (uint32_t m : {XDP_FLAGS_SKB_MODE, XDP_FLAGS_DRV_MODE})
                bpf_link_clear_xdp(i, m);
        testsupport::sh("ip link del xo0 2>/dev/null; rm -rf " VTRD_XDP_PIN_DIR);
    }

    // A daemon with its own log; false when its control socket does not answer.
    bool launch(const std::string &name)
    {
        // Each name gives a log of its own, so logged() cannot find a line that an earlier daemon
        // of the same test wrote.
        log = tmp.file(name + ".log");
        daemontest::daemon_child d = daemontest::daemon_launch(
            daemontest::daemon_path(), tmp.file(name), log, {"--xdp-flows", "16"});
        // Stored before the connection is tried, so TearDown ends the process even when the
        // control socket does not answer.
        pid = d.pid;
        client = uclient_create(d.path.c_str());
        return client != nullptr;
    }

    // Ends the daemon and waits for it. The result is the exit status, or 128 plus the signal
    // number as shells report it: 137 after SIGKILL.
    int stop(int sig)
    {
        uclient_destroy(client);
        client = nullptr;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        // The process has been reaped and its number may be given out again, so TearDown must not
        // send a signal to it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Add-Device (UDP/IP) or Remove-Device: the reply's device record.
    struct vtrd_dev_mib device(uint32_t type, unsigned ifindex)
    {
        struct vantreld_msg m = {};
        vantreld_msg_init(&m, type);
        // A request is 8 bytes of header and its body: 4 bytes of interface index for a removal,
        // the full device record for an addition.
        size_t len = 8 + sizeof(uint32_t);
        if (type == VANTRELD_MSG_ADD_DEVICE) {
            m.u.device.vtrDevId = ifindex;
            m.u.device.vtrDevPort.vtrPortFlags = VTRD_ENCAP_IP;
            len = 8 + sizeof(m.u.device);
        } else {
            m.u.id = ifindex;
        }
        const void *data = nullptr;
        ssize_t n = uclient_request(client, &m, len, &data);
        struct vtrd_dev_mib mib = {};
        EXPECT_GE(n, ssize_t(8 + sizeof(mib))) << vantreld_msg_name(type) << ": " << strerror(errno);
        // A short or failed reply is recorded as a test failure and leaves the record zeroed, so
        // the caller sees no flags set.
        if (n >= ssize_t(8 + sizeof(mib)))
            memcpy(&mib, static_cast<const uint8_t *>(data) + 8, sizeof(mib));
        return mib;
    }

    // The program attached to the interface, in whichever mode it runs (the
    // daemon picks native on a lone veth).
    static uint32_t attached_prog(unsigned ifindex)
    {
        // The kernel reports a program id per mode; the first one that is not 0 is returned, and 0
        // means no program is attached.
        uint32_t ids[3] = {};
        EXPECT_EQ(bpf_link_xdp_ids(ifindex, ids), 0);
        for (uint32_t id : ids)
            if (id)
                return id;
        return 0;
    }

    bool logged(const std::string &line)
    {
        return testsupport::read_file(log).find(line) != std::string::npos;
    }
};

// Programs of others are never replaced nor removed: the device goes without
// the fast path and says so.  Ours, left attached with stale maps by a daemon
// killed with SIGKILL, is replaced by the next daemon on that interface.
TEST_F(XdpDaemon, ProgramsOfOthersStayAndOursAfterACrashAreReplaced)
{
    int foreign = bpf_prog_load_maps(&foreign_prog, nullptr, 0, nullptr, 0);
    ASSERT_GE(foreign, 0) << strerror(errno);
    struct bpf_prog_info info;
    // The kernel's id is what an interface reports for its program, so later comparisons use it
    // and not the descriptor.
    ASSERT_EQ(bpf_prog_describe(foreign, &info), 0);
    const uint32_t foreign_id = info.id;
    ASSERT_EQ(bpf_link_set_xdp(other, foreign, XDP_FLAGS_SKB_MODE), 0);

    ASSERT_TRUE(launch("first"));
    REQUIRE_ENV(logged("In-kernel XDP forwarding tables loaded"), "the kernel refused the programs");
    struct vtrd_dev_mib mib = device(VANTRELD_MSG_ADD_DEVICE, wan);
    EXPECT_TRUE(mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
    const uint32_t first = attached_prog(wan);
    ASSERT_NE(first, 0u);
    mib = device(VANTRELD_MSG_ADD_DEVICE, other);
    // The device itself is made all the same; what it lacks is the offload flag.
    EXPECT_EQ(mib.vtrDevId, other);
    EXPECT_FALSE(mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
    EXPECT_EQ(attached_prog(other), foreign_id);
    EXPECT_TRUE(logged("Device xo0 runs XDP program " + std::to_string(foreign_id) +
                       " of another owner: no in-kernel forwarding"))
        << testsupport::read_file(log);

    // Killed: its program stays with maps no one updates any more.
    EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
    // The attachment belongs to the interface, not to the process, so the program outlives the
    // daemon with the same id.
    EXPECT_EQ(attached_prog(wan), first);

    ASSERT_TRUE(launch("second"));
    mib = device(VANTRELD_MSG_ADD_DEVICE, wan);
    EXPECT_TRUE(mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);
    const uint32_t second = attached_prog(wan);
    EXPECT_NE(second, 0u);
    // The same id would mean the second daemon had kept the old program with the old maps.
    EXPECT_NE(second, first);
    // The new program reads the maps pinned now, not the stale ones.
    int fd = bpf_sys_prog_get_fd(second);
    ASSERT_GE(fd, 0);
    uint32_t maps[8];
    // The returned count may be negative on failure or larger than the array, so it is brought
    // into 0 to 8 before it is used as a range.
    const int n = std::max(0, std::min(bpf_prog_map_ids(fd, maps, 8), 8));
    close(fd);
    struct bpf_map_info devices;
    int pinned = bpf_obj_open(VTRD_XDP_DEVICE_MAP, &devices);
    ASSERT_GE(pinned, 0);
    close(pinned);
    // The program must list the id of the device map pinned now among its maps.
    EXPECT_NE(std::find(maps, maps + n, devices.id), maps + n);
    mib = device(VANTRELD_MSG_ADD_DEVICE, other);
    EXPECT_FALSE(mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD);

    // Another owner takes the WAN interface over: removing the device
    // leaves that program where it is.
    // It replaces ours in the mode ours runs in: the kernel keeps one mode.
    const uint32_t mode = uint32_t(bpf_link_xdp_mode(wan));
    ASSERT_EQ(bpf_link_set_xdp(wan, foreign, mode == XDP_FLAGS_DRV_MODE ? mode : XDP_FLAGS_SKB_MODE),
              0);
    device(VANTRELD_MSG_REMOVE_DEVICE, wan);
    device(VANTRELD_MSG_REMOVE_DEVICE, other);
    // The devices were removed first and the daemon then ended normally; the foreign program has
    // to survive both steps on both interfaces.
    EXPECT_EQ(stop(SIGTERM), 0);
    EXPECT_EQ(attached_prog(wan), foreign_id);
    EXPECT_EQ(attached_prog(other), foreign_id);
    close(foreign);
}

} // namespace
