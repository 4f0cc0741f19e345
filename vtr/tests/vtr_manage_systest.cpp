// The manage mode against the daemon executable: `vtr manage` runs the
// authenticator of a service node while a Python station, which computes
// PMK, PTK, MICs and key data from first principles, associates and runs
// the 4-way handshake through the node's 802.11 port.  The test carries the
// frames between the station and the node's port 0 (what the node sends
// there leads nowhere and comes back as Drop notifications); a CCMP frame
// the station encrypts with its own key must come out of the Ethernet port
// as the plain frame.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/packet.h"
#include "sim_radio.h"
#include "vtr_daemon.h"

using namespace vtr_test;

namespace
{

using Bytes = std::vector<uint8_t>;

const char *const SSID = "vevirare";
const char *const PASSPHRASE = "correct horse battery";
const simradio::Mac AP = {0x02, 0, 0, 0, 0xaa, 0x10};
const Bytes BSSID(AP.begin(), AP.end());
const Bytes STA = {0x02, 0, 0, 0, 0, 0x05};
const Bytes SERVER = {0x02, 0, 0, 0, 0x5e, 0x01};

using testsupport::hex;
using testsupport::mac_text;
using testsupport::unhex;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes SNAP = {0xaa, 0xaa, 0x03, 0, 0, 0};

// A CCMP-protected data frame (packet number 1, key 0) from the station.
const char CCMP_PY[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
tk, hdr, body = (bytes.fromhex(a) for a in sys.argv[1:4])
pn = (1).to_bytes(6, 'big')
hdr = bytearray(hdr)
hdr[1] |= 0x40
aad = bytes([hdr[0] & 0x8f, hdr[1] & 0xc7]) + bytes(hdr[4:22]) + bytes([hdr[22] & 0x0f, 0])
nonce = b'\0' + bytes(hdr[10:16]) + pn
ccmp = bytes([pn[5], pn[4], 0, 0x20, pn[3], pn[2], pn[1], pn[0]])
print((bytes(hdr) + ccmp + AESCCM(tk, tag_length=8).encrypt(nonce, body, aad)).hex())
)";

struct Seen {
    uint8_t port;
    Bytes bytes;
};

class Manage : public DaemonTest
{
  protected:
    struct vtrc *notes = nullptr; // the test's notification handle
    std::deque<Seen> seen;
    uint32_t node = 0;
    struct vtrd_flow_id group_flow = {}, sta_flow = {};
    uint16_t seq = 0;

    void SetUp() override
    {
        DaemonTest::SetUp();
        REQUIRE_ROOT();
        REQUIRE_PYTHON("scapy.all cryptography");
    }

    void TearDown() override
    {
        vtrc_delete(notes);
        DaemonTest::TearDown();
    }

    static void on_drop(void *user, uint32_t, const struct vtrd_flow_id *, uint8_t port, uint8_t,
                        struct packet *p)
    {
        Bytes b(p->length);
        packet_read(p, 0, b.size(), b.data());
        static_cast<Manage *>(user)->seen.push_back({port, std::move(b)});
    }

    uint32_t add_service(const Bytes &bssid)
    {
        struct vtrd_node_mib mib = {};
        mib.vtrNodeType = VTRD_NODE_SERVICE;
        memcpy(mib.vtrNodeBSSID, bssid.data(), 6);
        EXPECT_EQ(vtrc_add_node(client, &mib, nullptr, 0), 0) << strerror(errno);
        return mib.vtrNodeId;
    }

    struct vtrd_flow_id add_flow(uint32_t n, const Bytes &mac)
    {
        struct vtrd_flow_mib mib = {};
        mib.vtrFlowNode = n;
        memcpy(mib.vtrClientMAC, mac.data(), 6);
        EXPECT_EQ(vtrc_add_flow(client, &mib), 0) << strerror(errno);
        return mib.vtrFlowId;
    }

    // A route in front of service node `n` alone, as a split access point
    // has one in front of its service node.
    uint32_t add_route(uint32_t n)
    {
        std::string id = out({"add", "route", ":0/node" + std::to_string(n) + ":0",
                              "node" + std::to_string(n) + ":1/:1"});
        return uint32_t(std::stoul(id.substr(4)));
    }

    // One service node with its group flow and the station's flow, on the
    // node itself or, `routed`, on a route in front of it; the test's handle
    // sees what is sent to the air and to Ethernet.
    void topology(bool routed = false)
    {
        ASSERT_TRUE(start());
        node = add_service(BSSID);
        uint32_t flows_on = routed ? add_route(node) : node;
        group_flow = add_flow(flows_on, Bytes(6, 0xff));
        sta_flow = add_flow(flows_on, STA);
        static const struct vtrc_ops ops = {
            nullptr, nullptr, nullptr, on_drop, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        };
        notes = vtrc_create(path.c_str(), &ops, pool, this);
        ASSERT_NE(notes, nullptr) << strerror(errno);
        ASSERT_EQ(vtrc_subscribe_drop(notes, flows_on, 0), 0) << strerror(errno);
        ASSERT_EQ(vtrc_subscribe_drop(notes, flows_on, 1), 0) << strerror(errno);
    }

    // With a second service node whose group flow came later, the handshake
    // puts the group key on the managed node's group flow.
    void group_key_case(bool routed)
    {
        topology(routed);
        uint32_t other = add_service({0x02, 0, 0, 0, 0xaa, 0x20});
        add_flow(routed ? add_route(other) : other, Bytes(6, 0xff));
        int base = idle_fds();
        Process mgr(VTR_EXE, manage_args(PASSPHRASE), env);
        ASSERT_TRUE(await_manager(mgr, base)) << mgr.wait().err;
        auto sta = station(PASSPHRASE);
        std::string all = joined(exchange(*sta, sta->cmd("start")));
        EXPECT_NE(all.find("gtk 1"), std::string::npos) << all;
        uint8_t tsc[8];
        EXPECT_EQ(vtrc_get_key_tsc(client, node, &group_flow, 1, tsc), 0) << strerror(errno);
        kill(mgr.pid(), SIGINT);
        const Result &r = mgr.wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("Failed to install key"), std::string::npos) << r.err;
    }

    std::vector<std::string> manage_args(const std::string &key, const std::string &ssid = SSID)
    {
        std::vector<std::string> a = {"manage", "node" + std::to_string(node)};
        if (!ssid.empty())
            a.insert(a.end(), {"ssid", ssid});
        a.insert(a.end(), {"proto", "rsn", "cipher", "ccmp", "key", key});
        return a;
    }

    // Waits for the four subscriptions of a manage process.
    bool await_manager(Process &mgr, int base)
    {
        for (int i = 0; i < 500; i++) {
            if (!mgr.running())
                return false;
            if (daemon_fds() >= base + 4 && idle_fds() >= base + 4)
                return true;
            usleep(10000);
        }
        return false;
    }

    void inject(uint8_t encap, const Bytes &b)
    {
        struct packet *p = packet_from_buffer(pool, b.data(), b.size());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(vtrc_input(client, node, &sta_flow, 0, encap, p), 0) << strerror(errno);
        packet_release(p);
    }

    // The next frame the node sent on `port`, within `ms`.
    std::optional<Bytes> next(uint8_t port, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (auto it = seen.begin(); it != seen.end(); ++it) {
                if (it->port == port) {
                    Bytes b = std::move(it->bytes);
                    seen.erase(it);
                    return b;
                }
            }
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0)
                return std::nullopt;
            struct pollfd p = {vtrc_fd(notes), POLLIN, 0};
            if (poll(&p, 1, left) > 0)
                vtrc_process(notes);
        }
    }

    // Carries frames between the station and the node until the node has
    // been quiet for `quiet` ms; returns the station's events.
    std::vector<std::string> exchange(testsupport::LineChild &sta, std::vector<std::string> lines,
                                      int quiet = 500)
    {
        return simradio::exchange(
            sta, std::move(lines), AP, seq, [&](const Bytes &f) { inject(VTRD_ENCAP_DOT11, f); },
            [&] { return next(0, quiet); });
    }

    static std::string joined(const std::vector<std::string> &events)
    {
        std::string all;
        for (const auto &e : events)
            all += e + "\n";
        return all;
    }

    std::unique_ptr<testsupport::LineChild> station(const std::string &pass)
    {
        return std::make_unique<testsupport::LineChild>(testsupport::LineChild::with_script(
            std::string(TEST_SOURCE_DIR) + "/../../lib80211/tests/dot11_auth_station.py",
            {"--sta", mac_text(STA), "--bssid", mac_text(BSSID), "--ssid", SSID, "--passphrase",
             pass, "--akm", "psk", "--cipher", "ccmp"}));
    }

    // A CCMP data frame to the server under the station's pairwise key.
    Bytes protected_frame(testsupport::LineChild &sta, const Bytes &payload)
    {
        std::string tk;
        for (const auto &l : sta.cmd("keys"))
            if (l.compare(0, 5, "keys ") == 0)
                tk = l.substr(5 + 64, 32); // KCK and KEK first
        EXPECT_EQ(tk.size(), 32u);
        Bytes hdr = cat({{0x08, 0x01, 0, 0}, BSSID, STA, SERVER, {0x10, 0}});
        auto r = testsupport::run(
            {"/usr/bin/python3", "-c", CCMP_PY, tk, hex(hdr), hex(cat({SNAP, payload}))});
        EXPECT_EQ(r.status, 0) << r.err;
        return unhex(r.out.substr(0, r.out.find('\n')));
    }
};

const Bytes IP_PAYLOAD = {0x08, 0x00, 0x45, 0,  0, 20, 0, 1,  0, 0, 64,
                          17,   0,    0,    10, 0, 0,  5, 10, 0, 0, 1};

TEST_F(Manage, StationCompletesTheHandshakeAndItsTrafficPasses)
{
    WITH_NETNS(ns);
    topology();
    int base = idle_fds();
    Process mgr(VTR_EXE, manage_args(PASSPHRASE), env);
    ASSERT_TRUE(await_manager(mgr, base)) << mgr.wait().err;

    auto sta = station(PASSPHRASE);
    std::string all = joined(exchange(*sta, sta->cmd("start")));
    EXPECT_NE(all.find("associated 0"), std::string::npos) << all;
    EXPECT_NE(all.find("ptk-installed"), std::string::npos) << all;
    EXPECT_NE(all.find("gtk 1"), std::string::npos) << all;
    uint8_t tsc[8];
    EXPECT_EQ(vtrc_get_key_tsc(client, node, &sta_flow, 0, tsc), 0) << strerror(errno);

    // The node decrypts the station's frame with the key vtr installed.
    inject(VTRD_ENCAP_DOT11, protected_frame(*sta, IP_PAYLOAD));
    auto eth = next(1, 2000);
    ASSERT_TRUE(eth);
    EXPECT_EQ(hex(*eth), hex(cat({SERVER, STA, IP_PAYLOAD})));

    // C-c ends the tool with status 0 and its subscriptions gone.
    kill(mgr.pid(), SIGINT);
    const Result &r = mgr.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Failed"), std::string::npos) << r.err;
    EXPECT_TRUE(await_fds_unasked(base)) << daemon_fds() << " descriptors, " << base << " before";

    // At its end the tool disconnected the station with reason 1, and the
    // node was told that reason when it disassociated it.
    struct dot11_hsta_mib hsta = {};
    ASSERT_EQ(vtrc_get_hsta(client, node, &sta_flow, &hsta), 0) << strerror(errno);
    EXPECT_EQ(hsta.dot11DisassociateReason, 1);
}

TEST_F(Manage, AWrongPassphraseInstallsNoKey)
{
    WITH_NETNS(ns);
    topology();
    int base = idle_fds();
    Process mgr(VTR_EXE, manage_args(PASSPHRASE), env);
    ASSERT_TRUE(await_manager(mgr, base)) << mgr.wait().err;

    auto sta = station("not the passphrase");
    auto events = exchange(*sta, sta->cmd("start"));
    for (const auto &e : events)
        EXPECT_EQ(e.find("ptk-installed"), std::string::npos) << e;
    // The node holds no key for the station.
    uint8_t tsc[8];
    EXPECT_EQ(vtrc_get_key_tsc(client, node, &sta_flow, 0, tsc), -1);
    EXPECT_EQ(errno, ENOENT);
    inject(VTRD_ENCAP_DOT11, protected_frame(*sta, IP_PAYLOAD));
    EXPECT_FALSE(next(1, 300));
    // Nor does its traffic pass in the clear.
    inject(VTRD_ENCAP_DOT11, simradio::dot11_of(cat({SERVER, STA, IP_PAYLOAD}), AP, ++seq));
    EXPECT_FALSE(next(1, 300));
    kill(mgr.pid(), SIGTERM);
    EXPECT_EQ(mgr.wait().status, 0);
}

// Without `proto` the tool serves an open BSS, also on a node whose flows
// were made first: the station authenticates, associates and its frames
// pass in the clear.
TEST_F(Manage, OpenBssOverExistingFlows)
{
    WITH_NETNS(ns);
    topology();
    int base = idle_fds();
    Process mgr(VTR_EXE, {"manage", "node" + std::to_string(node), "ssid", SSID}, env);
    ASSERT_TRUE(await_manager(mgr, base)) << mgr.wait().err;

    const Bytes seq0 = {0x00, 0x00};
    // Open System authentication, then an association request with the
    // SSID and the 802.11b rates.
    inject(VTRD_ENCAP_DOT11, cat({{0xb0, 0, 0, 0}, BSSID, STA, BSSID, seq0, {0, 0, 1, 0, 0, 0}}));
    auto auth = next(0, 2000);
    ASSERT_TRUE(auth);
    ASSERT_GE(auth->size(), 30u);
    EXPECT_EQ((*auth)[0], 0xb0);
    EXPECT_EQ(hex(Bytes(auth->begin() + 24, auth->begin() + 30)), "000002000000"); // seq 2, success
    Bytes ssid(SSID, SSID + strlen(SSID));
    inject(VTRD_ENCAP_DOT11, cat({{0x00, 0, 0, 0},
                                  BSSID,
                                  STA,
                                  BSSID,
                                  {0x10, 0},
                                  {0x01, 0, 10, 0},
                                  {0, uint8_t(ssid.size())},
                                  ssid,
                                  {1, 4, 0x82, 0x84, 0x8b, 0x96}}));
    auto resp = next(0, 2000);
    ASSERT_TRUE(resp);
    ASSERT_GE(resp->size(), 30u);
    EXPECT_EQ((*resp)[0], 0x10);
    EXPECT_EQ((*resp)[26] | (*resp)[27] << 8, 0) << hex(*resp); // status
    struct dot11_hsta_mib hsta = {};
    EXPECT_EQ(vtrc_get_hsta(client, node, &sta_flow, &hsta), 0) << strerror(errno);

    inject(VTRD_ENCAP_DOT11, simradio::dot11_of(cat({SERVER, STA, IP_PAYLOAD}), AP, ++seq));
    auto eth = next(1, 2000);
    ASSERT_TRUE(eth) << testsupport::read_file(log);
    EXPECT_EQ(hex(*eth), hex(cat({SERVER, STA, IP_PAYLOAD})));
    kill(mgr.pid(), SIGINT);
    const Result &r = mgr.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Failed"), std::string::npos) << r.err;
}

// A key of 64 hexadecimal digits is the PSK itself: here the one the
// passphrase gives, so the station that knows the passphrase joins.
TEST_F(Manage, AHexKeyIsThePskItself)
{
    WITH_NETNS(ns);
    topology();
    auto psk = testsupport::run({"/usr/bin/python3", "-c",
                                 "import hashlib, sys\n"
                                 "print(hashlib.pbkdf2_hmac('sha1', sys.argv[1].encode(), "
                                 "sys.argv[2].encode(), 4096, 32).hex().upper())",
                                 PASSPHRASE, SSID});
    ASSERT_EQ(psk.status, 0) << psk.err;
    std::string key = psk.out.substr(0, psk.out.find('\n'));
    ASSERT_EQ(key.size(), 64u);
    int base = idle_fds();
    Process mgr(VTR_EXE, manage_args(key), env);
    ASSERT_TRUE(await_manager(mgr, base)) << mgr.wait().err;
    auto sta = station(PASSPHRASE);
    std::string all = joined(exchange(*sta, sta->cmd("start")));
    EXPECT_NE(all.find("ptk-installed"), std::string::npos) << all;
    kill(mgr.pid(), SIGINT);
    EXPECT_EQ(mgr.wait().status, 0);
}

// A station that keeps its link alive with Null-function frames, which only
// the node sees, stays past its idle period; fallen silent, it is
// deauthenticated for inactivity (reason 4).
TEST_F(Manage, NullFramesKeepAStationAssociated)
{
    WITH_NETNS(ns);
    topology();
    int base = idle_fds();
    auto args = manage_args(PASSPHRASE);
    args.insert(args.end(), {"idle", "6"});
    Process mgr(VTR_EXE, args, env);
    ASSERT_TRUE(await_manager(mgr, base)) << mgr.wait().err;
    auto sta = station(PASSPHRASE);
    std::string all = joined(exchange(*sta, sta->cmd("start")));
    ASSERT_NE(all.find("ptk-installed"), std::string::npos) << all;

    // The reason of a Deauthentication sent to the station within `ms`, or -1.
    auto deauth = [&](int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0)
                return -1;
            auto f = next(0, left);
            if (f && f->size() >= 26 && (*f)[0] == 0xc0 && Bytes(f->begin() + 4, f->begin() + 10) == STA)
                return (*f)[24] | (*f)[25] << 8;
        }
    };
    const Bytes null_frame = cat({{0x48, 0x01, 0, 0}, BSSID, STA, BSSID, {0x20, 0}});
    // Two idle periods of a frame a second.
    for (int i = 0; i < 12; i++) {
        inject(VTRD_ENCAP_DOT11, null_frame);
        ASSERT_EQ(deauth(1000), -1) << "deauthenticated after " << i << " s of null frames";
    }
    EXPECT_EQ(deauth(15000), 4);
    kill(mgr.pid(), SIGINT);
    const Result &r = mgr.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Failed"), std::string::npos) << r.err;
}

// A key or SSID that cannot be used stops the tool before it manages
// anything: never a BSS on the default key.
TEST_F(Manage, UnusableSettingsRefuseToStart)
{
    WITH_NETNS(ns);
    topology();
    int base = idle_fds();
    struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"seven-character key", manage_args("1234567")},
        {"no SSID", manage_args(PASSPHRASE, "")},
        {"no such node", {"manage", "node999", "ssid", SSID, "proto", "rsn", "key", PASSPHRASE}},
    };
    for (const auto &c : cases) {
        Result r = vtr(c.args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find("Failed to manage service: "), std::string::npos)
            << c.what << ": " << r.err;
    }
    EXPECT_TRUE(await_fds(base));
}

// The group key lands on the managed node's group flow even when another
// node's group flow was added later.
TEST_F(Manage, TheGroupKeyGoesToTheManagedNode)
{
    WITH_NETNS(ns);
    group_key_case(false);
}

// Likewise when each node has a route in front: the flow dump lists only the
// routes' flows.
TEST_F(Manage, TheGroupKeyGoesToTheManagedNodeBehindARoute)
{
    WITH_NETNS(ns);
    group_key_case(true);
}

// The daemon's end ends the tool with 0 (in a test namespace the exit watch
// is not available: the poll notices it).
TEST_F(Manage, TheDaemonsExitEndsTheTool)
{
    WITH_NETNS(ns);
    topology();
    int base = idle_fds();
    Process mgr(VTR_EXE, manage_args(PASSPHRASE), env);
    ASSERT_TRUE(await_manager(mgr, base)) << mgr.wait().err;
    vtrc_delete(notes);
    notes = nullptr;
    vtrc_delete(client);
    client = nullptr;
    EXPECT_EQ(stop(), 0) << testsupport::read_file(log);
    const Result &r = mgr.wait(5000);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Deleting the managed node ends the tool with 0.
TEST_F(Manage, RemovingTheNodeEndsTheTool)
{
    WITH_NETNS(ns);
    topology();
    int base = idle_fds();
    Process mgr(VTR_EXE, manage_args(PASSPHRASE), env);
    ASSERT_TRUE(await_manager(mgr, base)) << mgr.wait().err;
    vtrc_delete(notes);
    notes = nullptr;
    struct vtrd_flow_mib gone;
    const struct vtrd_flow_mib *mibs = nullptr;
    int n = vtrc_dump_flows(client, &mibs);
    std::vector<struct vtrd_flow_id> ids;
    for (int i = 0; i < n; i++)
        ids.push_back(mibs[i].vtrFlowId);
    for (const auto &id : ids)
        vtrc_remove_flow(client, &id, &gone);
    struct vtrd_node_mib nmib;
    ASSERT_EQ(vtrc_remove_node(client, node, &nmib), 0) << strerror(errno);
    const Result &r = mgr.wait(5000);
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
