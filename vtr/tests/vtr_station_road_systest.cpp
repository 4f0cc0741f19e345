// The access point's whole frame road in one daemon process, built by the
// example batch file data/station_road.vtr as a user would build it: the
// simulated radio's kernel is served to the daemon through its test-only
// start-up options, its monitor TUN and the Ethernet device (a veth whose
// peer is in a namespace of its own, the wired host's) are in the
// daemon's namespace.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim_radio.h"
#include "vtr_daemon.h"

namespace
{

const std::string BATCH = std::string(TEST_SOURCE_DIR) + "/data/station_road.vtr";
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

const Bytes SNAP = {0xaa, 0xaa, 0x03, 0, 0, 0};

simradio::Mac mac_of(const std::string &text)
{
    simradio::Mac m{};
    Bytes b = unhex(text.substr(0, 2) + text.substr(3, 2) + text.substr(6, 2) + text.substr(9, 2) +
                    text.substr(12, 2) + text.substr(15, 2));
    std::copy(b.begin(), b.end(), m.begin());
    return m;
}

// The station's Ethernet frame as its 802.11 data frame to the AP.
Bytes dot11_of(const Bytes &eth, uint16_t seq)
{
    simradio::Mac sa{}, da{};
    std::copy(eth.begin() + 6, eth.begin() + 12, sa.begin());
    std::copy(eth.begin(), eth.begin() + 6, da.begin());
    Bytes f = simradio::dot11(0x0108, mac_of(BSSID), sa, da,
                              simradio::concat(SNAP, Bytes(eth.begin() + 12, eth.end())));
    f[22] = uint8_t(seq << 4);
    f[23] = uint8_t(seq >> 4);
    return f;
}

// A data frame from the distribution system as the Ethernet frame it
// carries (DA = address 1, SA = address 3); empty when it is none.
Bytes ether_of(const Bytes &f)
{
    if (f.size() < 24 || (f[0] & 0x0c) != 0x08 || (f[1] & 0x03) != 0x02)
        return {};
    size_t h = (f[0] & 0x80) ? 26 : 24;
    if (f.size() < h + 8 || !std::equal(SNAP.begin(), SNAP.end(), f.begin() + long(h)))
        return {};
    Bytes out(f.begin() + 4, f.begin() + 10);
    out.insert(out.end(), f.begin() + 16, f.begin() + 22);
    out.insert(out.end(), f.begin() + long(h) + 6, f.end());
    return out;
}

// The 802.11 frame behind a radiotap header.
Bytes strip_radiotap(const Bytes &f)
{
    if (f.size() < 4)
        return {};
    size_t len = size_t(f[2] | f[3] << 8);
    return len <= f.size() ? Bytes(f.begin() + long(len), f.end()) : Bytes{};
}

class StationRoad : public vtr_test::DaemonTest
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::optional<simradio::Radio> radio;
    std::string host_ns;    // the wired host's namespace
    std::vector<Bytes> air; // every frame on the radio, both ways, in order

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

    // The frames on the radio as a radiotap capture file.
    std::string write_capture()
    {
        std::string path = tmp.file("air.pcap");
        FILE *f = fopen(path.c_str(), "we");
        if (!f)
            return "";
        const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 127};
        fwrite(head, sizeof head, 1, f);
        for (const Bytes &b : air) {
            const uint32_t rec[4] = {0, 0, uint32_t(b.size()), uint32_t(b.size())};
            fwrite(rec, sizeof rec, 1, f);
            fwrite(b.data(), 1, b.size(), f);
        }
        fclose(f);
        return path;
    }

    void SetUp() override
    {
        REQUIRE_ROOT();
        ns.emplace();
        ASSERT_TRUE(ns->ok()) << ns->error();
        host_ns = ns->name() + "-h";
        std::string err;
        ASSERT_TRUE(testsupport::netns_add(host_ns, &err)) << err;
        ASSERT_EQ(ns->sh("ip link add e2e-ap type veth peer name e2e-host netns " + host_ns +
                         " && ip link set e2e-ap up")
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
    }

    // Waits for the four subscriptions of a manage process.
    bool await_manager(vtr_test::Process &mgr, int base)
    {
        for (int i = 0; i < 500; i++) {
            if (waitpid(mgr.pid(), nullptr, WNOHANG) != 0)
                return false;
            if (daemon_fds() >= base + 4 && idle_fds() >= base + 4)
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
    // until the daemon has been quiet for `quiet` ms; returns the station's
    // events.
    std::vector<std::string> exchange(testsupport::LineChild &sta, std::vector<std::string> lines,
                                      int quiet = 700)
    {
        std::vector<std::string> events;
        uint16_t seq = 0;
        for (;;) {
            for (const auto &l : lines) {
                auto sp = l.find(' ');
                std::string kind = l.substr(0, sp);
                if (kind == "mgmt")
                    put_on_air(simradio::radiotap(unhex(l.substr(sp + 1))));
                else if (kind == "eapol")
                    put_on_air(simradio::radiotap(dot11_of(unhex(l.substr(sp + 1)), ++seq)));
                else
                    events.push_back(l);
            }
            lines.clear();
            auto sent = from_air(quiet);
            if (!sent)
                return events;
            Bytes f = strip_radiotap(*sent);
            if (f.size() >= 24 && (f[0] & 0x0c) == 0) {
                if (f[0] != 0x80) // beacons are the radio's own business
                    lines = sta.cmd("mgmt " + hex(f));
            } else if (Bytes e = ether_of(f); !e.empty()) {
                lines = sta.cmd("eapol " + hex(e));
            }
        }
    }

    std::optional<vtr_test::Process> mgr;
    int base_fds = -1; // the daemon's descriptors before `vtr manage`

    // The road from the example file with `vtr manage` for its service node.
    void build_and_manage()
    {
        vtr_test::Result r = vtr({"-c", BATCH});
        ASSERT_EQ(r.status, 0) << r.err << testsupport::read_file(log);
        int base = base_fds = idle_fds();
        mgr.emplace(VTR_EXE,
                    std::vector<std::string>{"manage", "node2", "ssid", SSID, "proto", "rsn",
                                             "cipher", "ccmp", "key", PASSPHRASE},
                    env);
        ASSERT_TRUE(await_manager(*mgr, base)) << mgr->wait().err;
    }

    // The station's pairwise temporal key, as hex.
    static std::string station_tk(testsupport::LineChild &sta)
    {
        std::string tk;
        for (const auto &l : sta.cmd("keys"))
            if (l.compare(0, 5, "keys ") == 0)
                tk = l.substr(5 + 64, 32); // KCK and KEK first
        return tk;
    }

    // Sends the station's echo request under `tk`; the opened reply
    // ("<ethertype> <payload>"), or empty when none came to the station.
    std::string ping_host(const std::string &tk)
    {
        put_on_air(sealed({"seal", tk, BSSID, STA, HOST_MAC, STA_IP, HOST_IP, "1"}));
        return to_station(tk);
    }

    // A frame from the station made by the sealing script.
    static Bytes sealed(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/python3", CCMP_PING});
        auto r = testsupport::run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return simradio::radiotap(unhex(r.out.substr(0, r.out.find('\n'))));
    }

    // The next frame to the station under its key `tk`, opened
    // ("<ethertype> <payload>"), or empty when none comes.
    std::string to_station(const std::string &tk)
    {
        while (auto sent = from_air(1500)) {
            Bytes f = strip_radiotap(*sent);
            // Only the station's own frames are under its pairwise key (the
            // host's multicast goes under the group key).
            if (f.size() < 24 || (f[0] & 0x0c) != 0x08 || !(f[1] & 0x40) ||
                testsupport::mac_text(std::span<const uint8_t>(f.data() + 4, 6)) != STA)
                continue;
            auto opened = testsupport::run({"/usr/bin/python3", CCMP_PING, "open", tk, hex(f)});
            EXPECT_EQ(opened.status, 0) << opened.err;
            return opened.out;
        }
        return "";
    }

    void TearDown() override
    {
        mgr.reset();
        DaemonTest::TearDown();
        radio.reset();
        ns.reset();
        if (!host_ns.empty())
            testsupport::sh("ip netns del " + host_ns);
    }
};

// The example file builds the road in one transaction: the route chains
// the radio and the service node between the two devices, and each flow
// added on the route has its own flow on both chained nodes.
TEST_F(StationRoad, BatchFileBuildsTheRoad)
{
    vtr_test::Result r = vtr({"-c", BATCH});
    ASSERT_EQ(r.status, 0) << r.err << testsupport::read_file(log);

    std::string nodes = out({"dump", "nodes"});
    std::string flows = out({"dump", "flows"});
    SCOPED_TRACE(nodes + flows);
    const struct vantreld_link *chain = nullptr;
    ASSERT_EQ(vtrc_get_chain(client, 3, &chain), 3) << strerror(errno);
    // The service node's BSSID is the radio's, which the route took.
    struct vtrd_node_mib route = {};
    ASSERT_EQ(vtrc_get_node(client, 3, &route), 0) << strerror(errno);
    EXPECT_EQ(testsupport::mac_text(route.vtrNodeBSSID), BSSID);
    EXPECT_NE(flows.find(STA), std::string::npos);
}

// A station on the air associates through the radio node, and `vtr manage`
// for the service node completes the 4-way handshake with it, group key
// included: the tool finds the group flow behind the route.
TEST_F(StationRoad, StationAssociatesAndCompletesTheHandshake)
{
    REQUIRE_PYTHON("scapy.all cryptography");
    build_and_manage();
    auto sta = station(PASSPHRASE);
    auto events = exchange(*sta, sta->cmd("start"));
    std::string all;
    for (const auto &e : events)
        all += e + "\n";
    EXPECT_NE(all.find("associated 0"), std::string::npos) << all << testsupport::read_file(log);
    EXPECT_NE(all.find("ptk-installed"), std::string::npos) << all << testsupport::read_file(log);
    // The group key came through the route's group flow to the service node.
    EXPECT_NE(all.find("gtk 1"), std::string::npos) << all;

    // C-c ends the tool with 0 and its subscriptions gone.
    kill(mgr->pid(), SIGINT);
    const vtr_test::Result &m = mgr->wait();
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err.find("Failed"), std::string::npos) << m.err;
    EXPECT_TRUE(await_fds_unasked(base_fds))
        << daemon_fds() << " descriptors, " << base_fds << " before";
}

// After the handshake the station pings the wired host and the host the
// station: the CCMP echo request crosses the radio and service nodes to the
// host's kernel, whose reply comes back to the air under the station's key,
// and the other way round.  A capture of the
// radio opens in tshark with the passphrase alone.
TEST_F(StationRoad, StationPingsTheWiredHost)
{
    REQUIRE_PYTHON("scapy.all cryptography");
    REQUIRE_PROGRAM("tshark");
    build_and_manage();
    auto sta = station(PASSPHRASE);
    exchange(*sta, sta->cmd("start"));
    std::string tk = station_tk(*sta);
    ASSERT_EQ(tk.size(), 32u);

    std::string reply = ping_host(tk);
    // IPv4 with an ICMP echo reply (type 0) after its 20-byte header.
    ASSERT_EQ(reply.substr(0, 5), "0800 ") << testsupport::read_file(log);
    EXPECT_EQ(reply.substr(5 + 40, 2), "00") << reply;

    // And the host pings the station, which answers under its key (two
    // Python runs later: a loaded machine may take seconds for them).
    vtr_test::Process ping("/usr/sbin/ip",
                           {"netns", "exec", host_ns, "ping", "-c", "1", "-W", "30", STA_IP}, {},
                           "ip");
    std::string request = to_station(tk);
    ASSERT_EQ(request.substr(0, 5), "0800 ") << testsupport::read_file(log);
    EXPECT_EQ(request.substr(5 + 40, 2), "08") << request;
    put_on_air(sealed(
        {"answer", tk, BSSID, STA, HOST_MAC, request.substr(5, request.find('\n') - 5), "2"}));
    EXPECT_EQ(ping.wait().status, 0) << ping.wait().out;

    auto t = testsupport::run(
        {"tshark", "-n", "-r", write_capture(), "-o", "wlan.enable_decryption:TRUE", "-o",
         std::string("uat:80211_keys:\"wpa-pwd\",\"") + PASSPHRASE + ":" + SSID + "\"", "-Y",
         "icmp", "-T", "fields", "-e", "icmp.type"});
    EXPECT_EQ(t.out, "8\n0\n8\n0\n") << t.err;
    kill(mgr->pid(), SIGINT);
    EXPECT_EQ(mgr->wait().status, 0);
}

// A station with the wrong passphrase gets no key, and what it sends under
// the key it computed reaches nobody.
TEST_F(StationRoad, WrongPassphrasePassesNoData)
{
    REQUIRE_PYTHON("scapy.all cryptography");
    build_and_manage();
    auto sta = station("not the passphrase");
    std::string all;
    for (const auto &e : exchange(*sta, sta->cmd("start")))
        all += e + "\n";
    EXPECT_EQ(all.find("ptk-installed"), std::string::npos) << all;
    std::string tk = station_tk(*sta);
    ASSERT_EQ(tk.size(), 32u);
    EXPECT_EQ(ping_host(tk), "");
    kill(mgr->pid(), SIGINT);
    EXPECT_EQ(mgr->wait().status, 0);
}

} // namespace
