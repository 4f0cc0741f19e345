// The access point's whole frame road, built by example batch files as a
// user would build it: in one daemon process (data/station_road.vtr), or
// split between two daemons in two namespaces that the 802.11-over-UDP
// tunnel joins, as a split-MAC deployment runs it (data/split_radio.vtr
// and data/split_service.vtr).  The simulated radio's kernel is served to
// the radio side's daemon through its test-only start-up options and its
// monitor TUN is in that daemon's namespace; the Ethernet device (a veth
// whose peer is in a namespace of its own, the wired host's) is in the
// service side's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "sim_radio.h"
#include "vtr_daemon.h"

namespace
{

const std::string DATA = std::string(TEST_SOURCE_DIR) + "/data/";
const std::string BSSID = "02:00:00:00:00:10";
const std::string STA = "02:00:00:00:0a:01";
const char *const SSID = "vevirare";
const char *const PASSPHRASE = "correct horse battery";
const std::string HOST_MAC = "02:00:00:00:0b:01"; // the wired host
const std::string HOST_IP = "10.0.33.1", STA_IP = "10.0.33.5";
const std::string CCMP_PING = std::string(TEST_SOURCE_DIR) + "/ccmp_ping.py";

using simradio::Bytes;
using testsupport::hex;
using testsupport::unhex;

simradio::Mac mac_of(const std::string &text)
{
    simradio::Mac m{};
    Bytes b = unhex(text.substr(0, 2) + text.substr(3, 2) + text.substr(6, 2) + text.substr(9, 2) +
                    text.substr(12, 2) + text.substr(15, 2));
    std::copy(b.begin(), b.end(), m.begin());
    return m;
}

// `frames` as a capture file of link type `linktype`; its path.
std::string write_pcap(const std::string &path, const std::vector<Bytes> &frames, uint32_t linktype)
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return "";
    const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
    fwrite(head, sizeof head, 1, f);
    for (const Bytes &b : frames) {
        const uint32_t rec[4] = {0, 0, uint32_t(b.size()), uint32_t(b.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(b.data(), 1, b.size(), f);
    }
    fclose(f);
    return path;
}

// The road in one daemon, or split at the tunnel between two.
enum class Road { OneDaemon, Split };

void PrintTo(Road road, std::ostream *os)
{
    *os << (road == Road::Split ? "Split" : "OneDaemon");
}

class StationRoad : public vtr_test::DaemonTest
{
  protected:
    Road road = Road::OneDaemon;
    std::optional<testsupport::NetNs> ns; // the radio's (and its daemon's)
    std::optional<simradio::Radio> radio;
    std::string host_ns;    // the wired host's namespace
    std::string service_ns; // the service side's namespace, when split
    // The daemon of the radio node is this test's own; the service node's
    // is this one when split.
    vtr_test::Daemon service_side;
    vtr_test::Daemon *service = this;
    int tunnel_tap = -1;    // a packet socket on the radio side's tunnel veth
    std::vector<Bytes> air; // every frame on the radio, both ways, in order

    bool split() const { return road == Road::Split; }

    void put_on_air(const Bytes &frame)
    {
        air.push_back(frame);
        EXPECT_TRUE(radio->inject(frame));
    }
    std::optional<Bytes> from_air(int ms)
    {
        auto f = radio->transmitted(ms);
        if (f)
            air.push_back(*f);
        return f;
    }

    // The daemons' logs.
    std::string logs() const
    {
        std::string text = testsupport::read_file(log);
        if (split())
            text += "--- service side:\n" + testsupport::read_file(service_side.log);
        return text;
    }

    void SetUp() override
    {
        REQUIRE_ROOT();
        ns.emplace();
        ASSERT_TRUE(ns->ok()) << ns->error();
        host_ns = ns->name() + "-h";
        std::string err;
        ASSERT_TRUE(testsupport::netns_add(host_ns, &err)) << err;
        std::string ap_ip = "ip "; // ip in the Ethernet device's namespace
        if (split()) {
            service_ns = ns->name() + "-s";
            ASSERT_TRUE(testsupport::netns_add(service_ns, &err)) << err;
            ap_ip = "ip -n " + service_ns + " ";
            ASSERT_EQ(testsupport::sh("ip link add tun-a type veth peer name tun-b netns " +
                                      service_ns +
                                      " && ip addr add 192.0.2.1/24 dev tun-a && ip link set "
                                      "tun-a up && " +
                                      ap_ip + "addr add 192.0.2.2/24 dev tun-b && " + ap_ip +
                                      "link set tun-b up && " + ap_ip + "link set lo up")
                          .status,
                      0);
            ASSERT_NO_FATAL_FAILURE(open_tunnel_tap("tun-a"));
        }
        ASSERT_EQ(testsupport::sh(ap_ip + "link add e2e-ap type veth peer name e2e-host netns " +
                                  host_ns + " && " + ap_ip + "link set e2e-ap up")
                      .status,
                  0);
        ASSERT_EQ(testsupport::sh("ip -n " + host_ns + " link set e2e-host address " + HOST_MAC +
                                  " up && ip -n " + host_ns + " addr add " + HOST_IP +
                                  "/24 dev e2e-host && ip -n " + host_ns + " neigh add " + STA_IP +
                                  " lladdr " + STA + " dev e2e-host")
                      .status,
                  0);
        simradio::Options o;
        o.socket = tmp.file("nl80211");
        o.up = true;
        radio.emplace(o);
        ASSERT_TRUE(radio->ok()) << radio->error();
        extra_args = {"--test-nl80211=" + o.socket, "--test-sysfs=" + radio->sysfs_root()};
        ASSERT_TRUE(start());
        if (split()) {
            std::string dir = tmp.file("service");
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            service_side.netns = service_ns;
            ASSERT_TRUE(service_side.start(dir));
            service = &service_side;
        }
    }

    // Frames both ways on `ifname` from now on.
    void open_tunnel_tap(const std::string &ifname)
    {
        tunnel_tap = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
        ASSERT_GE(tunnel_tap, 0) << strerror(errno);
        int size = 1 << 20;
        setsockopt(tunnel_tap, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
        ASSERT_EQ(bind(tunnel_tap, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll), 0)
            << strerror(errno);
    }

    // What the tunnel tap caught so far, as an Ethernet capture file.
    std::string tunnel_capture()
    {
        std::vector<Bytes> frames;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = recv(tunnel_tap, buf, sizeof buf, 0)) > 0)
            frames.emplace_back(buf, buf + n);
        return write_pcap(tmp.file("tunnel.pcap"), frames, 1);
    }

    // Waits for the four subscriptions of a manage process.
    bool await_manager(vtr_test::Process &mgr, int base)
    {
        for (int i = 0; i < 500; i++) {
            if (!mgr.running())
                return false;
            if (service->daemon_fds() >= base + 4 && service->idle_fds() >= base + 4)
                return true;
            usleep(10000);
        }
        return false;
    }

    std::unique_ptr<testsupport::LineChild> station(const std::string &pass)
    {
        return std::make_unique<testsupport::LineChild>(testsupport::LineChild::with_script(
            std::string(TEST_SOURCE_DIR) + "/../../lib80211/tests/dot11_auth_station.py",
            {"--sta", STA, "--bssid", BSSID, "--ssid", SSID, "--passphrase", pass, "--akm", "psk",
             "--cipher", "ccmp"}));
    }

    // Carries frames between the station and the simulated radio's air
    // until the daemon has been quiet for `quiet` ms after the station's
    // handshake ended (a loaded machine may stall longer in between);
    // returns the station's events.
    std::vector<std::string> exchange(testsupport::LineChild &sta, std::vector<std::string> lines,
                                      int quiet = 700)
    {
        uint16_t seq = 0;
        bool ended = false;
        return simradio::exchange(
            sta, std::move(lines), mac_of(BSSID), seq,
            [&](const Bytes &f) { put_on_air(simradio::radiotap(f)); },
            [&]() -> std::optional<Bytes> {
                auto sent = from_air(ended ? quiet : 10000);
                if (!sent)
                    return std::nullopt;
                return simradio::strip_radiotap(*sent);
            },
            [&](const std::string &e) {
                for (const char *last : {"event ptk-installed", "event deauth", "error"})
                    if (e.rfind(last, 0) == 0)
                        ended = true;
            });
    }

    std::unique_ptr<vtr_test::Process> mgr;
    int base_fds = -1; // the service daemon's descriptors before `vtr manage`

    // The road from the example files.
    void build()
    {
        vtr_test::Result r = vtr({"-c", DATA + (split() ? "split_radio.vtr" : "station_road.vtr")});
        ASSERT_EQ(r.status, 0) << r.err << logs();
        if (split()) {
            r = service_side.vtr({"-c", DATA + "split_service.vtr"});
            ASSERT_EQ(r.status, 0) << r.err << logs();
        }
    }

    // The road with `vtr manage` for its service node.
    void build_and_manage()
    {
        ASSERT_NO_FATAL_FAILURE(build());
        int base = base_fds = service->idle_fds();
        mgr = service->vtr_process(
            {"manage", "node2", "ssid", SSID, "proto", "rsn", "cipher", "ccmp", "key", PASSPHRASE});
        ASSERT_TRUE(await_manager(*mgr, base)) << mgr->wait().err;
    }

    // The station's pairwise temporal key, or with `group` its group key,
    // as hex.
    static std::string station_tk(testsupport::LineChild &sta, bool group = false)
    {
        std::string tk;
        for (const auto &l : sta.cmd("keys"))
            if (l.compare(0, 5, "keys ") == 0 && l.size() > 5 + 64) // "keys <KCK KEK TK> <GTK>"
                tk = group ? l.substr(l.rfind(' ') + 1) : l.substr(5 + 64, 32);
        return tk;
    }

    // Sends the station's echo request under `tk`; the opened reply
    // ("<ethertype> <payload>"), or empty when none came to the station.
    std::string ping_host(const std::string &tk, int ms = 5000)
    {
        put_on_air(sealed({"seal", tk, BSSID, STA, HOST_MAC, STA_IP, HOST_IP, "1"}));
        return to_station(tk, STA, ms);
    }

    // A frame from the station made by the sealing script.
    static Bytes sealed(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/python3", CCMP_PING});
        auto r = testsupport::run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return simradio::radiotap(unhex(r.out.substr(0, r.out.find('\n'))));
    }

    // The next protected frame to `to` (the station, or the group of its
    // key), opened with `tk` ("<ethertype> <payload>"), or empty when none
    // comes.
    std::string to_station(const std::string &tk, const std::string &to = STA, int ms = 5000)
    {
        while (auto sent = from_air(ms)) {
            Bytes f = simradio::strip_radiotap(*sent);
            // The host's multicast to other groups is no concern here.
            if (f.size() < 24 || (f[0] & 0x0c) != 0x08 || !(f[1] & 0x40) ||
                testsupport::mac_text(std::span<const uint8_t>(f.data() + 4, 6)) != to)
                continue;
            auto opened = testsupport::run({"/usr/bin/python3", CCMP_PING, "open", tk, hex(f)});
            EXPECT_EQ(opened.status, 0) << opened.err;
            return opened.out;
        }
        return "";
    }

    // The station's address on the tunnel: the second half of its flow ID,
    // the first six bytes of SHA-256 over the BSSID and the address, made
    // individual and locally administered.
    static std::string pseudonym()
    {
        auto bare = [](std::string mac) {
            mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
            return mac;
        };
        auto r = testsupport::run({"/usr/bin/python3", "-c",
                                   "import hashlib, sys\n"
                                   "d = bytearray(hashlib.sha256(bytes.fromhex(sys.argv[1] + "
                                   "sys.argv[2])).digest()[:6])\n"
                                   "d[0] = d[0] & 0xfe | 2\n"
                                   "print(':'.join('%02x' % b for b in d))",
                                   bare(BSSID), bare(STA)});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    // The radio side's end of the tunnel saw the whole exchange of the
    // station so far as 802.11 frames in UDP datagrams between the two
    // tunnel sockets, the station under its pseudonym: authentication,
    // association, the 4-way handshake, the two pings and the host's
    // broadcast, the data frames under the keys only the service side holds.
    void expect_tunnel_carried_the_road()
    {
        std::string lua = tmp.file("dot11_udp.lua");
        FILE *f = fopen(lua.c_str(), "we");
        ASSERT_NE(f, nullptr);
        fputs("DissectorTable.get('udp.port'):add(5247, Dissector.get('wlan_withoutfcs'))\n", f);
        fclose(f);
        std::vector<std::string> argv = {
            "tshark", "-n",  "-r", tunnel_capture(), "-X", "lua_script:" + lua,
            "-Y",     "udp", "-T", "fields",         "-E", "separator=/s"};
        for (const char *field :
             {"ip.src", "ip.dst", "udp.srcport", "udp.dstport", "wlan.ra", "wlan.ta",
              "wlan.fc.type_subtype", "wlan.fc.protected", "wlan_rsna_eapol.keydes.msgnr"})
            argv.insert(argv.end(), {"-e", field});
        auto t = testsupport::run(argv);
        ASSERT_EQ(t.status, 0) << t.err;
        const std::string alias = pseudonym();
        std::istringstream lines(t.out);
        // In this order; a frame sent again (an EAPOL message on a busy
        // machine) may come in between.
        const std::vector<std::string> road = {
            // authentication and association
            "up 0x000b 0", "down 0x000b 0", "up 0x0000 0", "down 0x0001 0",
            // the 4-way handshake
            "down 0x0028 0 1", "up 0x0020 0 2", "down 0x0028 0 3", "up 0x0020 0 4",
            // the station's ping, the host's, and the host's broadcast
            "up 0x0020 1", "down 0x0028 1", "down 0x0028 1", "up 0x0020 1",
            "down broadcast 0x0020 1"};
        size_t seen = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string src, dst, sport, dport, ra, ta, type, prot, msg;
            w >> src >> dst >> sport >> dport >> ra >> ta >> type >> prot >> msg;
            bool up = src == "192.0.2.1";
            EXPECT_EQ(src + ">" + dst, up ? "192.0.2.1>192.0.2.2" : "192.0.2.2>192.0.2.1");
            EXPECT_EQ(sport + " " + dport, "5247 5247") << line;
            if (ra.compare(0, 6, "33:33:") == 0)
                continue; // the host's IPv6 multicast, whenever its kernel sends it
            bool broadcast = ra == "ff:ff:ff:ff:ff:ff";
            if (!broadcast) {
                EXPECT_EQ(up ? ta : ra, alias) << line;
            }
            EXPECT_EQ(up ? ra : ta, BSSID) << line;
            std::string frame = std::string(up ? "up " : "down ") +
                                (broadcast ? "broadcast " : "") + type + " " + prot +
                                (msg.empty() ? "" : " " + msg);
            if (seen < road.size() && frame == road[seen])
                seen++;
        }
        EXPECT_EQ(seen, road.size())
            << "missing: " << (seen < road.size() ? road[seen] : "") << "\n"
            << t.out;
    }

    void TearDown() override
    {
        mgr.reset();
        if (tunnel_tap >= 0)
            close(tunnel_tap);
        service_side.shut();
        DaemonTest::TearDown();
        radio.reset();
        ns.reset();
        if (!host_ns.empty())
            testsupport::netns_del(host_ns);
        if (!service_ns.empty())
            testsupport::netns_del(service_ns);
    }
};

// Both roads.
class Roads : public StationRoad, public ::testing::WithParamInterface<Road>
{
  protected:
    Roads() { road = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(StationRoad, Roads, ::testing::Values(Road::OneDaemon, Road::Split),
                         [](const auto &info) { return ::testing::PrintToString(info.param); });

// Each example file builds its road in one transaction: the route chains
// the nodes between the two devices, and each flow added on the route has
// its own flow on each chained node.  Split, both sides know the station
// by one flow ID.
TEST_P(Roads, BatchFilesBuildTheRoad)
{
    ASSERT_NO_FATAL_FAILURE(build());
    std::vector<vtr_test::Daemon *> sides = {this};
    if (split())
        sides.push_back(&service_side);
    std::vector<std::string> station_flows;
    for (vtr_test::Daemon *d : sides) {
        std::string nodes = d->out({"dump", "nodes"});
        std::string flows = d->out({"dump", "flows"});
        SCOPED_TRACE(nodes + flows);
        const struct vantreld_link *chain = nullptr;
        ASSERT_EQ(vtrc_get_chain(d->client, 3, &chain), 3) << strerror(errno);
        // The route took the BSSID of the radio, or of the service node
        // that carries it.
        struct vtrd_node_mib route = {};
        ASSERT_EQ(vtrc_get_node(d->client, 3, &route), 0) << strerror(errno);
        EXPECT_EQ(testsupport::mac_text(route.vtrNodeBSSID), BSSID);
        size_t at = flows.find(STA);
        ASSERT_NE(at, std::string::npos);
        size_t line = flows.rfind('\n', at);
        station_flows.push_back(flows.substr(line + 1, flows.find('\n', at) - line - 1));
    }
    if (split()) {
        EXPECT_EQ(station_flows[0], station_flows[1]);
    }
}

// A station on the air associates through the radio node, and `vtr manage`
// for the service node completes the 4-way handshake with it, group key
// included: the tool finds the group flow behind the route.
TEST_P(Roads, StationAssociatesAndCompletesTheHandshake)
{
    REQUIRE_PYTHON("scapy.all cryptography");
    ASSERT_NO_FATAL_FAILURE(build_and_manage());
    auto sta = station(PASSPHRASE);
    auto events = exchange(*sta, sta->cmd("start"));
    std::string all;
    for (const auto &e : events)
        all += e + "\n";
    EXPECT_NE(all.find("associated 0"), std::string::npos) << all << logs();
    EXPECT_NE(all.find("ptk-installed"), std::string::npos) << all << logs();
    // The group key came through the route's group flow to the service node.
    EXPECT_NE(all.find("gtk 1"), std::string::npos) << all;

    // C-c ends the tool with 0 and its subscriptions gone.
    kill(mgr->pid(), SIGINT);
    const vtr_test::Result &m = mgr->wait();
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err.find("Failed"), std::string::npos) << m.err;
    EXPECT_TRUE(service->await_fds_unasked(base_fds))
        << service->daemon_fds() << " descriptors, " << base_fds << " before";
}

// After the handshake the station pings the wired host and the host the
// station: the CCMP echo request crosses the radio and service nodes to the
// host's kernel, whose reply comes back to the air under the station's key,
// and the other way round; the host's broadcast comes under the group key.
// A capture of the radio opens in tshark with the passphrase alone.  Split, all of it crossed the
// tunnel's veth as UDP datagrams carrying the 802.11 frames.
TEST_P(Roads, StationPingsTheWiredHost)
{
    REQUIRE_PYTHON("scapy.all cryptography");
    REQUIRE_PROGRAM("tshark");
    ASSERT_NO_FATAL_FAILURE(build_and_manage());
    auto sta = station(PASSPHRASE);
    exchange(*sta, sta->cmd("start"));
    std::string tk = station_tk(*sta);
    ASSERT_EQ(tk.size(), 32u);

    std::string reply = ping_host(tk);
    // IPv4 with an ICMP echo reply (type 0) after its 20-byte header.
    ASSERT_EQ(reply.substr(0, 5), "0800 ") << logs();
    EXPECT_EQ(reply.substr(5 + 40, 2), "00") << reply;

    // And the host pings the station, which answers under its key (two
    // Python runs later: a loaded machine may take seconds for them).
    vtr_test::Process ping("/usr/sbin/ip",
                           {"netns", "exec", host_ns, "ping", "-c", "1", "-W", "30", STA_IP}, {},
                           "ip");
    std::string request = to_station(tk);
    ASSERT_EQ(request.substr(0, 5), "0800 ") << logs();
    EXPECT_EQ(request.substr(5 + 40, 2), "08") << request;
    put_on_air(sealed(
        {"answer", tk, BSSID, STA, HOST_MAC, request.substr(5, request.find('\n') - 5), "2"}));
    EXPECT_EQ(ping.wait().status, 0) << ping.wait().out;

    // The host's broadcast reaches the air under the group key, through the
    // group flows.
    std::string gtk = station_tk(*sta, true);
    ASSERT_EQ(gtk.size(), 32u);
    vtr_test::Process broadcast(
        "/usr/sbin/ip",
        {"netns", "exec", host_ns, "ping", "-b", "-c", "1", "-W", "1", "10.0.33.255"}, {}, "ip");
    std::string heard = to_station(gtk, "ff:ff:ff:ff:ff:ff");
    ASSERT_EQ(heard.substr(0, 5), "0800 ") << logs();
    EXPECT_EQ(heard.substr(5 + 40, 2), "08") << heard;

    if (split()) {
        ASSERT_NO_FATAL_FAILURE(expect_tunnel_carried_the_road());
    }

    auto t = testsupport::run(
        {"tshark", "-n", "-r", write_pcap(tmp.file("air.pcap"), air, 127), "-o",
         "wlan.enable_decryption:TRUE", "-o",
         std::string("uat:80211_keys:\"wpa-pwd\",\"") + PASSPHRASE + ":" + SSID + "\"", "-Y",
         "icmp", "-T", "fields", "-e", "icmp.type"});
    EXPECT_EQ(t.out, "8\n0\n8\n0\n8\n") << t.err;
    kill(mgr->pid(), SIGINT);
    EXPECT_EQ(mgr->wait().status, 0);
}

// A station with the wrong passphrase gets no key, and what it sends under
// the key it computed reaches nobody.
TEST_F(StationRoad, WrongPassphrasePassesNoData)
{
    REQUIRE_PYTHON("scapy.all cryptography");
    ASSERT_NO_FATAL_FAILURE(build_and_manage());
    auto sta = station("not the passphrase");
    std::string all;
    for (const auto &e : exchange(*sta, sta->cmd("start")))
        all += e + "\n";
    EXPECT_EQ(all.find("ptk-installed"), std::string::npos) << all;
    std::string tk = station_tk(*sta);
    ASSERT_EQ(tk.size(), 32u);
    EXPECT_EQ(ping_host(tk, 1500), "");
    kill(mgr->pid(), SIGINT);
    EXPECT_EQ(mgr->wait().status, 0);
}

} // namespace
