// Interface ioctls and rtnetlink queries against the kernel, checked against
// what `ip -j` reports, in a private network namespace with a veth pair.
#include "libcommon/netdev.h"

#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <net/if.h>

#include <string>

#include "libcommon/array.h"
#include "testsupport/testsupport.h"

using testsupport::NetNs;

namespace
{

// RFC 2863 operational states (linux/if.h clashes with net/if.h).
constexpr uint8_t IF_OPER_DORMANT = 5, IF_OPER_UP = 6;

// Strips only the end, so line breaks between lines of output remain for callers that split them.
std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Runs a command and returns its trimmed standard output; fails the test on error.
std::string out(const std::string &cmd)
{
    // The check is non-fatal because a fatal assertion cannot be used in a function that returns a
    // value. The caller gets whatever was printed, and usually fails its own comparison as well.
    auto r = testsupport::sh(cmd);
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    return trim(r.out);
}

// A failure here returns from this helper only. The calling test runs on, with the fatal failure
// recorded.
void ok(const std::string &cmd)
{
    auto r = testsupport::sh(cmd);
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
}

std::string ntop(int family, const void *a)
{
    // The IPv6 size also has room for any IPv4 text. On failure the question mark matches no real
    // address.
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(family, a, buf, sizeof(buf)) ? buf : "?";
}

std::string mac_text(const uint8_t *m)
{
    // Six pairs of digits, five colons and the terminator make 18.
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// Each test gets its own namespace with a veth pair, both ends down at first. The indexes are read
// once and kept, so a test can go on using one after its interface is gone.
class NetdevTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        ns = std::make_unique<NetNs>();
        ASSERT_TRUE(ns->ok());
        a = ns->unique("vva");
        b = ns->unique("vvb");
        ok("ip link add " + a + " type veth peer name " + b);
        ia = if_nametoindex(a.c_str());
        ib = if_nametoindex(b.c_str());
        ASSERT_NE(ia, 0u);
        ASSERT_NE(ib, 0u);
    }

    // Both ends must be up, because a veth has carrier only while its peer is up too.
    void up() { ok("ip link set " + a + " up && ip link set " + b + " up"); }

    // The filter is pasted straight after .[0], so ".mtu" becomes ".[0].mtu" and a longer pipeline
    // works as well. It stands in single quotes in the shell and must not contain any itself.
    std::string ip_link(const std::string &dev, const std::string &jq)
    {
        return out("ip -j -d link show dev " + dev + " | jq -r '.[0]" + jq + "'");
    }

    // Held by pointer so that the namespace is created only after the root check.
    std::unique_ptr<NetNs> ns;
    std::string a, b;
    unsigned ia = 0, ib = 0;
};

TEST_F(NetdevTest, IoctlsAgreeWithIp)
{
    up();
    int flags = netdev_get_flags(ia);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_EQ(ip_link(a, ".flags | index(\"UP\") != null"), "true");

    // The second argument gives the new values and the third the bits to change: here one bit is
    // set, below IFF_UP alone is cleared.
    ASSERT_EQ(netdev_set_flags(ia, IFF_PROMISC, IFF_PROMISC), 0);
    // Down without touching the other flags.
    ASSERT_EQ(netdev_set_flags(ia, 0, IFF_UP), 0);
    flags = netdev_get_flags(ia);
    EXPECT_FALSE(flags & IFF_UP);
    // A call that wrote the whole flag word instead of the masked bit would have lost this flag
    // and the next.
    EXPECT_TRUE(flags & IFF_PROMISC);
    EXPECT_TRUE(flags & IFF_MULTICAST);
    // The pipe binds more loosely than the comparisons and the "and", so both index calls search
    // the flags array.
    EXPECT_EQ(ip_link(a, ".flags | index(\"UP\") == null and index(\"PROMISC\") != null"), "true");

    ASSERT_EQ(netdev_set_mtu(ia, 1400), 0);
    EXPECT_EQ(netdev_get_mtu(ia), 1400);
    EXPECT_EQ(ip_link(a, ".mtu"), "1400");

    struct sockaddr sa = {};
    // For a hardware address this field holds the device type, not an address family; the kernel
    // refuses a type that is not the device's own.
    sa.sa_family = ARPHRD_ETHER;
    // The first byte marks a locally administered unicast address. A multicast one would be
    // rejected.
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(sa.sa_data, mac, 6);
    ASSERT_EQ(netdev_set_hwaddr(ia, &sa), 0);
    struct sockaddr got = {};
    ASSERT_EQ(netdev_get_hwaddr(&got, ia), 0);
    EXPECT_EQ(got.sa_family, ARPHRD_ETHER);
    EXPECT_EQ(mac_text((const uint8_t *)got.sa_data), ip_link(a, ".address"));
    EXPECT_EQ(ip_link(a, ".address"), "02:11:22:33:44:55");

    struct in_addr v4;
    inet_pton(AF_INET, "192.0.2.9", &v4);
    ASSERT_EQ(netdev_set_inet_addr(ia, v4), 0);
    EXPECT_EQ(out("ip -j addr show dev " + a +
                  " | jq -r '.[0].addr_info[] | select(.family==\"inet\") | .local'"),
              "192.0.2.9");
}

TEST_F(NetdevTest, LinkQueriesAgreeWithIp)
{
    // Changing the queue counts is allowed to fail, since the checks below compare with whatever
    // ip reports and assume no fixed numbers.
    ok("ip link set " + a + " numtxqueues 3 numrxqueues 2 2>/dev/null || true");
    EXPECT_EQ(std::to_string(netdev_get_rx_queues(ia)), ip_link(a, ".num_rx_queues"));
    EXPECT_EQ(std::to_string(netdev_get_tx_queues(ia)), ip_link(a, ".num_tx_queues"));

    EXPECT_EQ(netdev_get_veth_peer(ia), (int)ib);
    EXPECT_EQ(netdev_get_veth_peer(ib), (int)ia);
    // ip names the peer while the library returns its index, so the two are compared through the
    // pair created in SetUp.
    EXPECT_EQ(ip_link(a, ".link"), b);
    EXPECT_EQ(netdev_get_veth_peer(if_nametoindex("lo")), -1);

    std::string br = ns->unique("vvbr");
    // Only b joins the bridge, which leaves a as the case without a master, and the bridge itself
    // as a device without a veth peer.
    ok("ip link add " + br + " type bridge && ip link set " + b + " master " + br);
    unsigned ibr = if_nametoindex(br.c_str());
    EXPECT_EQ(netdev_get_master(ib), (int)ibr);
    EXPECT_EQ(ip_link(b, ".master"), br);
    EXPECT_EQ(netdev_get_master(ia), -1);
    EXPECT_EQ(netdev_get_veth_peer(ibr), -1);

    char name[IFNAMSIZ] = {};
    // The length includes the terminator: a name of 8 characters gives 9.
    EXPECT_EQ(netdev_link_attr(ia, IFLA_IFNAME, name, sizeof(name)), (int)a.size() + 1);
    EXPECT_EQ(std::string(name), a);
    uint8_t tiny[2];
    // Copies at most the room given, reports the whole length.
    EXPECT_EQ(netdev_link_attr(ia, IFLA_IFNAME, tiny, sizeof(tiny)), (int)a.size() + 1);
    // An attribute the link does not have gives length 0, not an error; a was never put under a
    // master.
    EXPECT_EQ(netdev_link_attr(ia, IFLA_MASTER, tiny, sizeof(tiny)), 0);
}

TEST_F(NetdevTest, OperstateIsSet)
{
    up();
    // The kernel sets the operational state of a new carrier asynchronously
    // (link watch): wait for it, or it overwrites ours right after we set it.
    for (int i = 0; i < 300 && ip_link(a, ".operstate") != "UP"; i++)
        usleep(10000);
    ASSERT_EQ(ip_link(a, ".operstate"), "UP");
    // Goes to dormant first, because setting UP on a link that is already up would prove nothing.
    ASSERT_EQ(netdev_set_operstate(ia, IF_OPER_DORMANT), 0);
    EXPECT_EQ(ip_link(a, ".operstate"), "DORMANT");
    ASSERT_EQ(netdev_set_operstate(ia, IF_OPER_UP), 0);
    EXPECT_EQ(ip_link(a, ".operstate"), "UP");
}

TEST_F(NetdevTest, DeletedInterfaceGivesKernelError)
{
    // Removes the peer as well. The index in ia now refers to nothing, which is what the calls
    // below are given.
    ok("ip link del " + a);
    errno = 0;
    EXPECT_EQ(netdev_get_master(ia), -1);
    EXPECT_EQ(errno, ENODEV);
    // Cleared again so that the error must come from the second call and not be left over from the
    // first.
    errno = 0;
    EXPECT_EQ(netdev_get_rx_queues(ia), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(netdev_get_flags(ia), -1);
    EXPECT_EQ(netdev_get_mtu(ia), -1);
}

// Each case puts a list of addresses on the interface and names the one that must be chosen, or
// the error. The preferred address is added last in some cases and first in others, so neither
// "take the first" nor "take the last" passes them all; between two equal globals the last one
// wins.
TEST_F(NetdevTest, AddressChoice)
{
    struct Case {
        const char *name;
        int family;
        std::vector<std::string> addrs; // in the order added
        const char *want;               // null: expect failure with `err`
        int err;
    };
    // The IPv6 addresses are added with nodad, since an address still being checked for duplicates
    // is not handed out (see TentativeAddressGivesEagain).
    const Case cases[] = {
        {"global beats link-local",
         AF_INET,
         {"169.254.1.1/16", "198.51.100.7/24"},
         "198.51.100.7",
         0},
        {"global beats private", AF_INET, {"198.51.100.7/24", "10.0.0.1/8"}, "198.51.100.7", 0},
        {"last of two globals", AF_INET, {"198.51.100.7/24", "203.0.113.5/24"}, "203.0.113.5", 0},
        {"private when alone", AF_INET, {"192.168.4.4/24"}, "192.168.4.4", 0},
        {"site scope over link scope",
         AF_INET,
         {"10.9.0.1/16 scope link", "10.8.0.1/16 scope site"},
         "10.8.0.1",
         0},
        {"none", AF_INET, {}, nullptr, ENOENT},
        {"v6 global beats ula",
         AF_INET6,
         {"2001:db8::5/64 nodad", "fd00::1/64 nodad"},
         "2001:db8::5",
         0},
        {"v6 ula when alone", AF_INET6, {"fd00::1/64 nodad"}, "fd00::1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves nothing from the previous case, which could otherwise win the choice.
        ok("ip addr flush dev " + a);
        for (const auto &ad : c.addrs)
            ok("ip addr add " + ad + " dev " + a);
        // Large enough for either family; an IPv4 answer fills the first four bytes.
        uint8_t buf[16] = {};
        errno = 0;
        int rc = netdev_get_addr(ia, c.family, buf, sizeof(buf));
        if (!c.want) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_EQ(rc, 0) << strerror(errno);
        EXPECT_EQ(ntop(c.family, buf), c.want);
    }

    // The same answer as ip for a single global address.
    ok("ip addr flush dev " + a + " && ip addr add 198.51.100.9/24 dev " + a);
    struct in_addr v4;
    // The IPv4 wrapper must give the same result as the general call used in the loop above.
    ASSERT_EQ(netdev_get_inet_addr(ia, &v4), 0);
    EXPECT_EQ(ntop(AF_INET, &v4),
              out("ip -j addr show dev " + a +
                  " | jq -r '.[0].addr_info[] | select(.family==\"inet\") | .local'"));
}

// Only a is brought up. Its peer stays down, and that is what keeps carrier away.
TEST_F(NetdevTest, TentativeAddressGivesEagain)
{
    // Without carrier DAD never finishes: the address stays tentative.
    ok("sysctl -qw net.ipv6.conf." + a + ".accept_dad=1 && ip link set " + a + " up");
    ok("ip addr add 2001:db8::7/64 dev " + a);
    // Makes sure the address really is tentative, as the error below would otherwise be tested
    // under the wrong condition.
    EXPECT_EQ(out("ip -j addr show dev " + a +
                  " | jq -r '.[0].addr_info[] | select(.local==\"2001:db8::7\") | .tentative'"),
              "true");
    struct in6_addr v6;
    errno = 0;
    EXPECT_EQ(netdev_get_inet6_addr(ia, &v6), -1);
    // Differs from the ENOENT of an interface without addresses, so a caller can tell "try again
    // later" from "none there".
    EXPECT_EQ(errno, EAGAIN);
}

// Many routes in another table dumped before the main one, and many
// neighbours: dumps of tens of kilobytes must be read whole.
TEST_F(NetdevTest, GatewayRouteAndNeighbourAmongMany)
{
    up();
    ok("ip addr add 10.1.0.1/16 dev " + a + " && ip addr add 2001:db8:1::1/64 dev " + a + " nodad");
    std::string batch;
    // Each round adds two routes to table 100, one to the main table and two neighbours, which
    // makes 900 routes and 600 neighbours in total.
    for (int i = 0; i < 300; i++) {
        char line[1024];
        snprintf(line, sizeof(line),
                 "route add 172.%d.%d.0/24 via 10.1.0.2 dev %s table 100\n"
                 "route add 2001:db8:%x::/48 via 2001:db8:1::2 dev %s table 100\n"
                 "route add 198.%d.%d.0/24 via 10.1.0.3 dev %s\n"
                 "neigh add 10.1.%d.%d lladdr 02:00:00:00:%02x:%02x dev %s nud permanent\n"
                 "neigh add 2001:db8:1::%x lladdr 02:00:00:01:%02x:%02x dev %s nud permanent\n",
                 16 + i / 256, i % 256, a.c_str(), 0x100 + i, a.c_str(), 18 + i / 256, i % 256,
                 a.c_str(), 1 + i / 200, 10 + i % 200, i / 256, i % 256, a.c_str(), 0x100 + i,
                 i / 256, i % 256, a.c_str());
        batch += line;
    }
    batch += "route add default via 10.1.0.254 dev " + a + "\n";
    batch += "route add default via 2001:db8:1::fe dev " + a + "\n";
    // One process reads all 1502 commands from its input, instead of one process being started for
    // each.
    auto r = testsupport::run({"ip", "-batch", "-"}, batch);
    ASSERT_EQ(r.status, 0) << r.err;

    struct in_addr gw4;
    unsigned oif = 0;
    // The default route has to be picked out from among 300 other IPv4 routes in the main table,
    // and the table 100 routes must not be mistaken for it.
    ASSERT_EQ(netdev_gateway_inet(&gw4, &oif), 0) << strerror(errno);
    EXPECT_EQ(ntop(AF_INET, &gw4), out("ip -j route show default | jq -r '.[0].gateway'"));
    EXPECT_EQ(oif, ia);
    struct in6_addr gw6;
    ASSERT_EQ(netdev_gateway_inet6(&gw6, &oif), 0) << strerror(errno);
    EXPECT_EQ(ntop(AF_INET6, &gw6), out("ip -j -6 route show default | jq -r '.[0].gateway'"));
    EXPECT_EQ(oif, ia);

    // Routes to one destination: on-link, via the default, via a listed route.
    for (const char *dst :
         {"10.1.7.7", "203.0.113.1", "198.18.77.1", "2001:db8:1::99", "2001:db8:ff::1"}) {
        SCOPED_TRACE(dst);
        int family = strchr(dst, ':') ? AF_INET6 : AF_INET;
        // Sixteen bytes hold either family, so the same buffers serve both kinds of destination.
        uint8_t d[16], nh[16];
        inet_pton(family, dst, d);
        unsigned ifi = 0;
        int rc = family == AF_INET ? netdev_route_inet((in_addr *)nh, &ifi, (in_addr *)d, 0)
                                   : netdev_route_inet6((in6_addr *)nh, &ifi, (in6_addr *)d, 0);
        ASSERT_EQ(rc, 0) << strerror(errno);
        EXPECT_EQ(ifi, ia);
        std::string gw = out(std::string("ip -j route get ") + dst +
                             " | jq -r '.[0].gateway // \"" + dst + "\"'");
        EXPECT_EQ(ntop(family, nh), gw);
        uint8_t src[16];
        // Success is the interface index here, not 0 as in the calls above. The next hop is not
        // wanted, so null is passed for it, and the source address is compared instead.
        EXPECT_EQ(netdev_get_route(family, d, ia, nullptr, src), (int)ia);
        EXPECT_EQ(ntop(family, src),
                  out(std::string("ip -j route get ") + dst + " | jq -r '.[0].prefsrc'"));
    }

    // Every neighbour is found, with the MAC ip shows.
    auto macs = out("ip -j neigh show dev " + a + " | jq -r '.[] | \"\\(.dst) \\(.lladdr)\"'");
    int seen = 0;
    size_t pos = 0;
    // Splits the text into lines. The last line has no newline, as out() trimmed it, so a failed
    // search means "up to the end" and finishes the loop.
    while (pos < macs.size()) {
        size_t nl = macs.find('\n', pos);
        std::string line = macs.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? macs.size() : nl + 1;
        std::string dst = line.substr(0, line.find(' ')), lladdr = line.substr(line.find(' ') + 1);
        int family = dst.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        uint8_t d[16], mac[6];
        inet_pton(family, dst.c_str(), d);
        ASSERT_EQ(netdev_get_neigh(family, d, ia, mac), 0) << dst << ": " << strerror(errno);
        EXPECT_EQ(mac_text(mac), lladdr) << dst;
        seen++;
    }
    // 300 IPv4 and 300 IPv6 entries were added. The lower bound leaves room for others that ip may
    // list, and makes sure the loop did not pass on empty output.
    EXPECT_GE(seen, 600);

    // On the wrong interface, or an address that is no neighbour: not found.
    struct in_addr n4;
    uint8_t mac[6];
    // This neighbour exists, from round 0, but on a; asking on b must not find it.
    inet_pton(AF_INET, "10.1.1.10", &n4);
    EXPECT_EQ(netdev_neigh_inet(mac, &n4, ib), -1);
    // Lies within the interface's own /16, yet the entries added reach only 10.1.1.x and 10.1.2.x.
    inet_pton(AF_INET, "10.1.9.9", &n4);
    errno = 0;
    EXPECT_EQ(netdev_neigh_inet(mac, &n4, ia), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Two lookups differ in the states they accept: the first takes reachable and noarp entries but
// not a stale one, the second takes the stale one too. Each address ends in the same digit as its
// MAC, so a mixed-up entry is noticed.
TEST_F(NetdevTest, StaleNeighbourIsNotUsed)
{
    up();
    ok("ip addr add 10.1.0.1/16 dev " + a);
    ok("ip neigh add 10.1.0.5 lladdr 02:00:00:00:00:05 dev " + a + " nud stale");
    ok("ip neigh add 10.1.0.6 lladdr 02:00:00:00:00:06 dev " + a + " nud reachable");
    ok("ip neigh add 10.1.0.7 lladdr 02:00:00:00:00:07 dev " + a + " nud noarp");
    uint8_t mac[6];
    struct in_addr n4;
    inet_pton(AF_INET, "10.1.0.5", &n4);
    EXPECT_EQ(netdev_neigh_inet(mac, &n4, ia), -1);
    for (const char *addr : {"10.1.0.6", "10.1.0.7"}) {
        inet_pton(AF_INET, addr, &n4);
        ASSERT_EQ(netdev_neigh_inet(mac, &n4, ia), 0) << addr;
        EXPECT_EQ(mac[5], (uint8_t)(addr[7] - '0'));
    }
    // The valid-state lookup takes the stale one too, but never a failed one.
    ok("ip neigh add 10.1.0.8 dev " + a + " nud failed");
    for (const char *addr : {"10.1.0.5", "10.1.0.6", "10.1.0.7"}) {
        inet_pton(AF_INET, addr, &n4);
        ASSERT_EQ(netdev_get_neigh_valid(AF_INET, &n4, ia, mac), 0) << addr;
        EXPECT_EQ(mac[5], (uint8_t)(addr[7] - '0'));
    }
    // A failed entry has no link-layer address that could be returned.
    inet_pton(AF_INET, "10.1.0.8", &n4);
    EXPECT_EQ(netdev_get_neigh_valid(AF_INET, &n4, ia, mac), -1);
}

TEST_F(NetdevTest, RequestCollectsWholeReplyOrRefuses)
{
    up();
    std::string batch;
    for (int i = 0; i < 200; i++)
        batch += "neigh add 10.2.0." + std::to_string(i + 1) + " lladdr 02:00:00:00:00:01 dev " +
                 a + " nud permanent\n";
    ASSERT_EQ(testsupport::run({"ip", "-batch", "-"}, batch).status, 0);

    // A netlink request is the header followed directly by the family's own struct, and the length
    // in the header covers both.
    struct {
        struct nlmsghdr hdr;
        struct ndmsg ndm;
    } req = {};
    req.hdr.nlmsg_len = sizeof(req);
    req.hdr.nlmsg_type = RTM_GETNEIGH;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.ndm.ndm_family = AF_INET;

    std::vector<uint8_t> big(1 << 20);
    ssize_t n = netdev_rtnl_request(&req.hdr, big.data(), big.size());
    // Also sets up the last check: the reply is shown to be longer than 4096 bytes, so it cannot
    // fit the small buffer.
    ASSERT_GT(n, 4096) << strerror(errno);
    int count = 0;
    // NLMSG_NEXT lowers this by the length of each message, so it works on a copy, and NLMSG_OK
    // ends the loop when nothing is left.
    int len = (int)n;
    for (auto *h = (struct nlmsghdr *)big.data(); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
        count += h->nlmsg_type == RTM_NEWNEIGH;
    EXPECT_GE(count, 200);

    std::vector<uint8_t> small(4096);
    errno = 0;
    // A reply that does not fit must be refused, not cut short, since the caller could not tell a
    // partial table from a full one.
    EXPECT_EQ(netdev_rtnl_request(&req.hdr, small.data(), small.size()), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

// Reads every pending notification into `events`.
void drain(int fd, struct array *events)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // With a timeout of 0 poll returns at once, so the loop ends as soon as the queue is
        // empty.
        if (poll(&p, 1, 0) != 1)
            return;
        int n = netdev_monitor_read(fd, events);
        // Also leaves the loop on a read error, which might otherwise repeat for ever.
        ASSERT_GE(n, 0) << strerror(errno);
    }
}

// Returns the last match, since a later message carries the newer state. The result points into
// the array, so it should be used before more events are read into it or the array is reset.
const struct netdev_event *find_event(const struct array *events, uint32_t type, unsigned ifindex,
                                      const char *addr = nullptr)
{
    const struct netdev_event *found = nullptr;
    for (size_t i = 0; i < events->count; i++) {
        auto *ev = array_at<struct netdev_event>(events, i);
        if (ev->type != type || ev->ifindex != ifindex)
            continue;
        // Without an address any event of that type and interface matches; with one, its text form
        // must be equal.
        if (addr && ntop((int)ev->family, ev->address) != addr)
            continue;
        found = ev;
    }
    return found;
}

// Some events come from kernel work queues after the command that caused
// them returned (IPv6 addresses are announced by address-configuration work):
// read until the wanted event is there, for a few seconds at most.
const struct netdev_event *await_event(int fd, struct array *events, uint32_t type,
                                       unsigned ifindex, const char *addr = nullptr)
{
    for (int i = 0; i < 300; i++) {
        drain(fd, events);
        // Searches everything gathered so far, so an event that an earlier call already read is
        // found as well.
        if (auto *ev = find_event(events, type, ifindex, addr))
            return ev;
        // Sleeps for up to 10 ms but wakes early when something arrives. The result can be ignored
        // because drain polls again. 300 rounds give about 3 seconds.
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 10);
    }
    return nullptr;
}

// Adds an open monitor socket and the array its events go to. The socket is opened after the veth
// pair was created, so its creation is not among the events.
class MonitorTest : public NetdevTest
{
  protected:
    void SetUp() override
    {
        NetdevTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked before going on without interfaces.
        if (IsSkipped() || HasFatalFailure())
            return;
        array_init(&events, sizeof(struct netdev_event));
        fd = netdev_monitor_open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
        ASSERT_GE(fd, 0);
        // Keeps the socket from being inherited by the programs that the tests start.
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // Runs even when SetUp stopped early, so each resource is released only if it was really set
    // up; the initial -1 and the zeroed array stand for "not yet".
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        if (events._dynamic)
            array_purge(&events);
    }
    struct array events = {};
    int fd = -1;
};

TEST_F(MonitorTest, ReportsMtuAndAddresses)
{
    // With nothing pending the read must return at once with EAGAIN and not block.
    errno = 0;
    EXPECT_EQ(netdev_monitor_read(fd, &events), -1);
    EXPECT_EQ(errno, EAGAIN);

    // 1280 is the smallest MTU IPv6 works with, so the IPv6 address below can still be added.
    ok("ip link set " + a + " mtu 1280");
    // The kernel announces this change before the command returns, so one drain is enough, unlike
    // for the addresses further down.
    drain(fd, &events);
    auto *ev = find_event(&events, RTM_NEWLINK, ia);
    ASSERT_TRUE(ev);
    EXPECT_STREQ(ev->ifname, a.c_str());
    EXPECT_EQ(ev->flags, (uint32_t)netdev_get_flags(ia));
    EXPECT_EQ(netdev_get_mtu(ev->ifindex), 1280);

    // Forgets the earlier events, so a match below must come from the commands that follow.
    events.count = 0;
    ok("ip addr add 192.0.2.33/24 dev " + a + " && ip addr add 2001:db8::33/64 dev " + a +
       " nodad");
    ev = await_event(fd, &events, RTM_NEWADDR, ia, "192.0.2.33");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->family, (uint32_t)AF_INET);
    EXPECT_STREQ(ev->ifname, a.c_str()); // the IPv4 label
    ev = await_event(fd, &events, RTM_NEWADDR, ia, "2001:db8::33");
    ASSERT_TRUE(ev);
    // For address events this field holds address flags, while for link events it holds interface
    // flags, as compared above.
    EXPECT_TRUE(ev->flags & IFA_F_NODAD);

    events.count = 0;
    ok("ip addr del 192.0.2.33/24 dev " + a + " && ip addr del 2001:db8::33/64 dev " + a);
    EXPECT_TRUE(await_event(fd, &events, RTM_DELADDR, ia, "192.0.2.33"));
    EXPECT_TRUE(await_event(fd, &events, RTM_DELADDR, ia, "2001:db8::33"));

    events.count = 0;
    ok("ip link del " + a);
    // Deleting one end removes the other too, and a deletion must be reported for each of the two
    // indexes.
    drain(fd, &events);
    EXPECT_TRUE(find_event(&events, RTM_DELLINK, ia));
    EXPECT_TRUE(find_event(&events, RTM_DELLINK, ib));
}

// A link message longer than a page arrives whole.
TEST_F(MonitorTest, LongMessageArrivesWhole)
{
    // Forty alternative names of over 100 characters each, every one with its own attribute
    // header, make more than 4096 bytes in each message about this link.
    std::string batch;
    for (int i = 0; i < 40; i++)
        batch += "link property add dev " + a + " altname " + a + "-" + std::to_string(i) +
                 std::string(100, 'x') + "\n";
    ok("printf '" + batch + "' | ip -batch -");
    // Reads and then drops the events from adding the names, so the one examined below stems from
    // the MTU change.
    events.count = 0;
    drain(fd, &events);
    ok("ip link set " + a + " mtu 1300");
    events.count = 0;
    drain(fd, &events);
    auto *ev = find_event(&events, RTM_NEWLINK, ia);
    ASSERT_TRUE(ev);
    EXPECT_STREQ(ev->ifname, a.c_str());
    char name[IFNAMSIZ] = {};
    // The query for a single attribute gets the same long answer from the kernel and must cope
    // with it as well.
    EXPECT_GT(netdev_link_attr(ia, IFLA_IFNAME, name, sizeof(name)), 0);
}

// After the socket overflowed the current links and addresses are reported.
TEST_F(MonitorTest, ResynchronisesAfterOverflow)
{
    // The kernel raises this to its own minimum, which is still far too little for the burst that
    // follows.
    int small = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    up();
    std::string batch;
    for (int i = 1; i <= 100; i++)
        batch += "addr add 10.5.0." + std::to_string(i) + "/24 dev " + a + "\n";
    ok("printf '" + batch + "' | ip -batch -");

    errno = 0;
    // A single read, without drain, has to notice the loss and return the complete current state,
    // because the individual events are gone.
    int n = netdev_monitor_read(fd, &events);
    ASSERT_GT(n, 0) << strerror(errno);
    EXPECT_TRUE(find_event(&events, RTM_NEWLINK, ia));
    EXPECT_TRUE(find_event(&events, RTM_NEWLINK, ib));
    // Every address must be there, including those whose own notification was dropped.
    for (int i = 1; i <= 100; i++)
        EXPECT_TRUE(find_event(&events, RTM_NEWADDR, ia, ("10.5.0." + std::to_string(i)).c_str()))
            << i;

    // And it goes on as before. A normal buffer again: the link's own late events (IPv6
    // link-local address) could overflow the tiny one once more and fold the deletion into a
    // resynchronisation, which reports no deleted address.
    int normal = 1 << 20;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &normal, sizeof(normal)), 0);
    drain(fd, &events);
    events.count = 0;
    // The last address added is a secondary one in its /24, so removing it leaves the others
    // alone. Removing the first, the primary, could take the rest along.
    ok("ip addr del 10.5.0.100/24 dev " + a);
    EXPECT_TRUE(await_event(fd, &events, RTM_DELADDR, ia, "10.5.0.100"));
}

} // namespace
