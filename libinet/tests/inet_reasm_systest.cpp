// The same fragment sets, made by scapy, through the kernel's reassembly (on
// a veth pair in a private namespace) and through ours: the outcomes agree.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "inet_test_util.h"
#include "libcommon/clock.h"
#include "libcommon/mempool.h"
#include "libinet/inet_stack.h"
#include "testsupport/testsupport.h"

using namespace inet_test;

namespace
{

// argv: interface, destination MAC.  Prints "case port hex" per fragment and
// sends every fragment to the destination.
const char *fragments_py = R"(
import sys
from scapy.all import IP, IPv6, IPv6ExtHdrFragment, UDP, Raw, Ether, sendp, raw
iface, dmac = sys.argv[1], sys.argv[2]
data = bytes((i * 7) & 255 for i in range(3000))
out = []
def v4(name, port, parts, ident):
    dgram = raw(UDP(sport=4000, dport=port) / Raw(data))
    for off, length, more in parts:
        out.append((name, port, IP(src='192.0.2.99', dst='192.0.2.2', id=ident, proto=17,
            flags='MF' if more else 0, frag=off // 8) / Raw((dgram + b'z' * 70000)[off:off + length])))
def v6(name, port, parts, ident):
    dgram = raw(IPv6(src='2001:db8::99', dst='2001:db8::2') / UDP(sport=4000, dport=port) / Raw(data))[40:]
    for off, length, more in parts:
        out.append((name, port, IPv6(src='2001:db8::99', dst='2001:db8::2') /
            IPv6ExtHdrFragment(nh=17, offset=off // 8, m=int(more), id=ident) /
            Raw((dgram + b'z' * 70000)[off:off + length])))
whole = [(0, 1000, True), (1000, 1000, True), (2000, 1008, False)]
sets = {
    'in order': whole,
    'reversed': whole[::-1],
    'duplicated': [whole[0], whole[1], whole[1], whole[2]],
    'overlapping': [whole[0], (992, 16, True), whole[1], whole[2]],
    'oversized': [whole[0], whole[1], (65528, 200, False)],
    'conflicting last': [whole[2], (2000, 504, False), whole[0], whole[1]],
}
port = 7000
for name, parts in sets.items():
    v4('4 ' + name, port, parts, port); port += 1
    v6('6 ' + name, port, parts, port); port += 1
for name, p, pkt in out:
    print(name.replace(' ', '_'), p, raw(pkt).hex())
sendp([Ether(dst=dmac) / pkt for _, _, pkt in out], iface=iface, verbose=False)
)";

// A test case is filled from the lines the script prints, so its fragments keep the order in which
// they were sent. Arrival order matters to the result, as in the reversed and conflicting sets.
struct Case {
    std::vector<bytes> frags;
    int fd = -1;
};

TEST(InetReasmSysTest, ScapyFragmentSetsMatchTheKernel)
{
    WITH_NETNS(ns);
    REQUIRE_PYTHON("scapy.all");
    csum_init();
    time_update();
    std::string va = ns.unique("fa"), vb = ns.unique("fb");
    // The script sends out of the first interface and the kernel receives on its peer, which alone
    // gets addresses. Without nodad the IPv6 address would stay tentative during duplicate address
    // detection, and early fragments to it could be lost.
    ASSERT_EQ(ns.sh("ip link add " + va + " type veth peer name " + vb + " && ip link set " + va +
                    " up && ip link set " + vb + " up && ip addr add 192.0.2.2/24 dev " + vb +
                    " && ip addr add 2001:db8::2/64 dev " + vb + " nodad")
                  .status,
              0);
    // A MAC address in text is 17 characters, six pairs and five colons; the cut drops the newline
    // that follows it.
    std::string mac = ns.sh("ip netns exec " + ns.name() + " cat /sys/class/net/" + vb + "/address")
                          .out.substr(0, 17);

    std::map<std::string, Case> cases;
    // Sockets first: the kernel delivers while scapy sends.
    std::vector<std::pair<std::string, int>> ports;
    // Twelve ports serve six fragment sets in two IP versions. The script numbers them in turn
    // starting with IPv4 at 7000, so an odd port is always IPv6.
    for (int port = 7000; port < 7012; port++) {
        bool v6 = port % 2;
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        // The zeroed structures leave the address as the wildcard, so just the port decides which
        // socket gets a datagram.
        struct sockaddr_in6 a6 = {};
        struct sockaddr_in a4 = {};
        if (v6) {
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(uint16_t(port));
            ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a6), sizeof(a6)), 0);
        } else {
            a4.sin_family = AF_INET;
            a4.sin_port = htons(uint16_t(port));
            ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a4), sizeof(a4)), 0);
        }
        ports.emplace_back(std::to_string(port), fd);
    }
    auto r = testsupport::run({"/usr/bin/python3", "-c", fragments_py, va, mac});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::map<int, std::string> names;
    // Extraction splits at white space, which is why the script turns the spaces in a name into
    // underscores: "4 in order" arrives as "4_in_order".
    for (std::string name, port, hex; in >> name >> port >> hex;) {
        bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        cases[name].frags.push_back(b);
        names[std::stoi(port)] = name;
    }
    ASSERT_EQ(cases.size(), 12u);

    // What the kernel delivered, awaited until it stays quiet.
    std::map<std::string, bytes> kernel;
    // Ends after half a second in which no socket turns readable. Sets the kernel refuses never
    // show up, so silence is the sole sign that it has finished.
    for (;;) {
        std::vector<struct pollfd> pfds;
        for (auto &[port, fd] : ports)
            pfds.push_back({fd, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), 500) <= 0)
            break;
        for (size_t i = 0; i < pfds.size(); i++) {
            if (!(pfds[i].revents & POLLIN))
                continue;
            // Larger than the biggest UDP payload, so recv cannot cut a datagram short and spoil
            // the comparison.
            bytes buf(70000);
            ssize_t n = recv(pfds[i].fd, buf.data(), buf.size(), 0);
            buf.resize(size_t(n > 0 ? n : 0));
            // The pollfd entries are built in the order of ports, so one index serves both; the
            // port number then leads to the case name.
            kernel[names[std::stoi(ports[i].first)]] = buf;
        }
    }
    for (auto &[port, fd] : ports)
        close(fd);

    struct packet_config cfg = packet_config_default;
    cfg.headroom = 96;
    struct mempool *pool = packet_pool_create(&cfg);
    unsigned refused_sets = 0;
    for (auto &[name, c] : cases) {
        SCOPED_TRACE(name);
        // A new stack for each case keeps fragments left waiting by one set, and its counters, out
        // of the next.
        struct inet_stack *stack = inet_stack_create(1, 1500, pool, nullptr);
        bool delivered = false;
        bytes got;
        for (const auto &f : c.frags) {
            struct packet *p = packet_from_buffer(pool, f.data(), f.size());
            // The high nibble of the first byte is the IP version. With keep false the IP header
            // is stripped, so a delivered packet starts at its UDP header.
            int rc = f[0] >> 4 == 6 ? inet_receive6(stack, &p, nullptr, nullptr, nullptr, false)
                                    : inet_receive(stack, &p, nullptr, nullptr, nullptr, false);
            if (rc == 0) {
                delivered = true;
                // The kernel's recv returns the payload without the 8-byte UDP header, so ours is
                // cut the same way before comparing.
                got = slice(read_all(p), 8, p->length - 8); // the UDP payload
            }
            packet_release(p);
        }
        // Looked up with count, since operator[] would insert an empty entry and make a refused
        // set look delivered.
        bool by_kernel = kernel.count(name) != 0;
        EXPECT_EQ(delivered, by_kernel);
        if (delivered && by_kernel) {
            EXPECT_EQ(got, kernel[name]);
        }
        const struct inet_stats &st = c.frags[0][0] >> 4 == 6 ? stack->stats6 : stack->stats4;
        if (!delivered) {
            refused_sets++;
            EXPECT_GT(st.in_reasm_fails, 0u);
        }
        inet_stack_destroy(stack);
    }
    // The overlap covers bytes 992 to 1008 and crosses the cut at 1000; the oversized piece would
    // end at 65528 + 200 = 65728, above 65535; the conflicting lasts end the datagram at 2504 and
    // at 3008.
    EXPECT_EQ(refused_sets, 6u); // overlapping, oversized, conflicting last; both versions
    // Fragments of refused sets were still held by their stacks, so this also shows that
    // destroying a stack gives them back to the pool.
    EXPECT_EQ(pool->info.memUsedObjects, 0u);
    mempool_put(pool);
}

} // namespace
