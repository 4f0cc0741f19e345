// The radio node on the simulated radio, joined to a service node directly or
// through 802.11-over-UDP tunnels to a second data plane: a scapy station
// authenticates and associates through the low-level MAC, the service node's
// high-level MAC and a stand-in authenticator; its frames come out of the
// service node as Ethernet, EAPOL only towards the authenticator;
// what the radio node transmits carries its radiotap header (checked with
// tshark); the driver sees BSS starts, stations and keys as the node mirrors
// them.
#include "vantreld/vtrd_radio_node.h"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib80211/dot11_suite.h"
#include "libcommon/clock.h"
#include "libcommon/schedule.h"
#include "libdriver/nl80211.h"
#include "libvantreld/vantreld_msg.h"
#include "testsupport/log_capture.h"
#include "sim_radio.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_radiotap.h"
#include "vantreld/vtrd_service.h"
#include "vtrd_testtypes.h"

using testsupport::LogCapture;

using namespace vtrd_test;
using simradio::Bytes;
using simradio::Mac;
using simradio::mac;

namespace
{

const Mac bss10 = mac(0x10), sta_a = mac(0xa1), server = mac(0x99);
const Mac group = simradio::broadcast;
const Mac svc_bssid = {0x02, 0xcc, 0, 0, 0, 0x10};

// What reached the stand-in nodes: the authenticator (port 0 management,
// port 1 EAPOL) and the wired side.
struct Received {
    uint32_t node;
    unsigned port;
    Bytes data;
    unsigned vlan;
    unsigned hdrlen;
};
std::vector<Received> received;

int record(struct vtrd_flow *flow, unsigned port, struct packet *p)
{
    Received r{flow->node->mib.vtrNodeId, port, Bytes(p->length), p->vlan, VTRD_TAG(p)->hdrlen};
    packet_read(p, 0, p->length, r.data.data());
    received.push_back(r);
    return 0;
}

using testsupport::hex;
using testsupport::unhex;
using testsupport::mac_text;

// The station's frames, made by scapy (CCMP by hand with the cryptography
// package): one hex line per frame named on the command line.
const char *station_py = R"PY(
import sys
from scapy.all import Dot11, Dot11Auth, Dot11AssoReq, Dot11Elt, LLC, SNAP, IP, UDP, EAPOL, Raw
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
bss, sta, srv, key = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
def data(seq, payload, fc=0):
    return Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bss, addr2=sta, addr3=srv, SC=seq << 4) / payload
ip = IP(src='10.1.0.2', dst='10.1.0.1') / UDP(sport=5000, dport=6000) / Raw(b'vevirare')
for name in sys.argv[5:]:
    if name == 'auth':
        f = Dot11(type=0, subtype=11, addr1=bss, addr2=sta, addr3=bss, SC=1 << 4) / Dot11Auth(algo=0, seqnum=1, status=0)
    elif name == 'assoc':
        f = (Dot11(type=0, subtype=0, addr1=bss, addr2=sta, addr3=bss, SC=2 << 4) /
             Dot11AssoReq(cap=0x0401, listen_interval=10) / Dot11Elt(ID=0, info=b'vevirare') /
             Dot11Elt(ID=1, info=bytes([0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24])) /
             Dot11Elt(ID=50, info=bytes([0x30, 0x48, 0x60, 0x6c])))
    elif name == 'ip':
        f = data(3, LLC() / SNAP(code=0x0800) / ip)
    elif name == 'eapol':
        f = data(4, LLC() / SNAP(code=0x888e) / EAPOL(version=2, type=3) / Raw(b'\x02' * 20))
    elif name == 'ccmp':
        hdr = bytearray(bytes(Dot11(type=2, subtype=0, FCfield='to-DS+protected', addr1=bss,
                                    addr2=sta, addr3=srv, SC=5 << 4)))
        pn = 7
        pnb = pn.to_bytes(6, 'big')
        ccmp = bytes([pnb[5], pnb[4], 0, 0x20, pnb[3], pnb[2], pnb[1], pnb[0]])
        aad = bytes([hdr[0] & 0x8f, hdr[1] & 0xc7]) + bytes(hdr[4:22]) + bytes([hdr[22] & 0x0f, 0])
        nonce = bytes([0]) + bytes(hdr[10:16]) + pnb
        plain = bytes(LLC() / SNAP(code=0x0800) / ip)
        f = bytes(hdr) + ccmp + AESCCM(key, tag_length=8).encrypt(nonce, plain, aad)
    print(bytes(f).hex())
)PY";

const uint8_t key16[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                           0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// Frames as a pcap file of radiotap frames (link type 127).
std::string write_pcap(const std::vector<Bytes> &frames)
{
    std::string path = testsupport::TempDir().path() + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 127};
    fwrite(head, sizeof head, 1, f);
    for (const Bytes &p : frames) {
        const uint32_t rec[4] = {1, 0, uint32_t(p.size()), uint32_t(p.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(p.data(), p.size(), 1, f);
    }
    fclose(f);
    return path;
}

class RadioNodeSysTest : public ::testing::Test
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::optional<simradio::Radio> radio;
    struct vtrd_ctl ctl = {};
    // The service half's own data plane, as on another host; it runs on the
    // radio side's loop.
    struct vtrd_ctl far = {};
    struct vtrd_dev *dev = nullptr;
    struct vtrd_node *rnode = nullptr;
    unsigned bss_if = 0;
    test_subscriber priv;

    void SetUp() override
    {
        REQUIRE_ROOT();
        time_update();
        received.clear();
        ns.emplace();
        ASSERT_TRUE(ns->ok());
        packet_ctl_setup(&ctl, &pool_config);
        list_append(&ctl.private_subscribers, priv.link());
        radio.emplace();
        ASSERT_TRUE(radio->ok()) << radio->error();
        struct vantreld_msg m = {};
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_DEVICE);
        m.u.device.vtrDevId = radio->ifindex();
        m.u.device.vtrDevPort.vtrPortFlags = VTRD_ENCAP_RADIOTAP;
        ASSERT_GT(vtrd_ctl_cmd_add_device(&ctl, &m, sizeof(m)), 0) << strerror(errno);
        dev = vtrd_table_find_device(ctl.table, radio->ifindex());
        ASSERT_NE(dev, nullptr);
        struct dot11_phy_mib phy;
        ASSERT_EQ(vtrd_radiotap_get_phy(dev, &phy), 0);
        phy.dot11CurrentFrequency = 36;
        ASSERT_EQ(vtrd_radiotap_set_channel(dev, &phy), 0);
        bss_if = radio->bss_ifindexes()[0];
        rnode = vtrd_radio_create(&ctl, bss_if);
        ASSERT_NE(rnode, nullptr);
    }

    void TearDown() override
    {
        EXPECT_EQ(packet_ctl_teardown(&far, false), 0u) << "packets leaked on the far side";
        EXPECT_EQ(packet_ctl_teardown(&ctl), 0u) << "packets leaked";
        radio.reset();
        ns.reset();
    }

    // Room for the tunnel's IP and UDP headers in front of a frame.
    const struct packet_config pool_config = [] {
        struct packet_config c = packet_config_default;
        c.headroom = 96;
        return c;
    }();

    struct vtrd_radio *rad() { return reinterpret_cast<struct vtrd_radio *>(rnode); }
    const struct vtrd_node_ctl_ops *rops() { return rnode->ops.ctl_ops; }

    // Port 0 on the radio and an SSID in the template: the BSS goes on the air.
    void start_bss()
    {
        ASSERT_EQ(vtrd_node_attach(rnode, 0, dev, 0), 0) << strerror(errno);
        const uint8_t ssid[] = {0, 8, 'v', 'e', 'v', 'i', 'r', 'a', 'r', 'e'};
        LogCapture log(LOG_DEBUG4);
        int r = rops()->tune_template(rnode, ssid, sizeof ssid);
        std::string text;
        for (auto &l : log.lines)
            text += l + "\n";
        ASSERT_EQ(r, 0) << strerror(errno) << text;
    }

    struct vtrd_flow *new_flow(struct vtrd_node *n, const Mac &flow_bssid, const Mac &client)
    {
        struct vtrd_flow_id id;
        vantreld_flow_id_make(&id, client.data(), flow_bssid.data());
        struct vtrd_flow *f = n->ops.new_flow(n, flow_bssid.data(), client.data(), &id);
        if (f)
            f->_refcount = 1;
        return f;
    }

    // The station in the driver, as association would put it there.
    void driver_station()
    {
        struct dot11_lsta_mib sta = {};
        std::copy(sta_a.begin(), sta_a.end(), sta.dot11StationID);
        sta.dot11AssociateID = 1;
        const uint8_t rates[] = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
        memcpy(sta.dot11OperationalRateSet, rates, sizeof rates);
        sta.rateCount = sizeof rates;
        ASSERT_GE(vtrd_radiotap_add_sta(dev, bss_if, &sta), 0) << strerror(errno);
    }

    static void link(struct vtrd_flow *a, unsigned pa, struct vtrd_flow *b, unsigned pb)
    {
        a->peer[pa] = b;
        a->peer_port[pa] = int8_t(pb);
        b->peer[pb] = a;
        b->peer_port[pb] = int8_t(pa);
    }

    // Runs the loop until `done` holds, at most 5 s.
    bool run_until(const std::function<bool()> &done)
    {
        return vtrd_test::run_until(ctl.sched, done);
    }

    // The station's frames by name (see station_py).
    std::vector<Bytes> station(const std::vector<std::string> &names)
    {
        std::vector<std::string> argv = {"/usr/bin/python3",  "-c",
                                         station_py,          mac_text(bss10),
                                         mac_text(sta_a),     mac_text(server),
                                         hex(Bytes(key16, key16 + 16))};
        argv.insert(argv.end(), names.begin(), names.end());
        auto r = testsupport::run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Bytes> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            out.push_back(unhex(line));
        EXPECT_EQ(out.size(), names.size());
        return out;
    }

    // Injects a station frame and runs until something reached a stand-in
    // node (`count` records in all).
    bool air(const Bytes &frame, size_t count)
    {
        if (!radio->inject(simradio::radiotap(frame)))
            return false;
        return run_until([&] { return received.size() >= count; });
    }

    int inject_port(struct vtrd_flow *f, unsigned port, const Bytes &b)
    {
        struct packet *p = packet_from_buffer(ctl.pool, b.data(), b.size());
        int r = vtrd_flow_input(f, port, p);
        packet_release(p);
        return r;
    }

    // The next frame on the air that is not a beacon; the loop runs meanwhile
    // (a frame may still be on its way through the tunnel).
    std::optional<Bytes> next_sent()
    {
        std::optional<Bytes> f;
        run_until([&] {
            while ((f = radio->transmitted(0))) {
                size_t h = size_t((*f)[2] | (*f)[3] << 8);
                if (f->size() > h && (*f)[h] != 0x80)
                    return true;
            }
            return false;
        });
        return f;
    }

    // A Tunnel node in `c` from `local` to `peer` (both port 5247), its port
    // 0 on a UDP/IP device of interface `ifindex`, made by the commands.
    static struct vtrd_node *tunnel_node(struct vtrd_ctl *c, unsigned ifindex, const char *local,
                                         const char *peer)
    {
        struct vantreld_msg m = {};
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_DEVICE);
        m.u.device.vtrDevId = ifindex;
        m.u.device.vtrDevPort.vtrPortFlags = VTRD_ENCAP_IP;
        EXPECT_GT(vtrd_ctl_cmd_add_device(c, &m, sizeof(m)), 0) << strerror(errno);
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_SOCKET);
        m.u.socket.vtrSockAddress = inet4(local, 5247);
        m.u.socket.vtrSockProto = VTRD_PROTO_DOT11_UDP;
        m.u.socket.vtrSockDevice = ifindex;
        EXPECT_GT(vtrd_ctl_cmd_add_socket(c, &m, sizeof(m)), 0) << strerror(errno);
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_NODE);
        m.u.add_node.mib.vtrNodeType = VTRD_NODE_TUNNEL;
        m.u.add_node.mib.vtrNodePeer = inet4(peer, 5247);
        m.u.add_node.mib.vtrNodeDevice[0] = ifindex;
        EXPECT_GT(vtrd_ctl_cmd_add_node(c, &m, sizeof(m)), 0) << strerror(errno);
        return vtrd_table_find_node(c->table, m.u.node.vtrNodeId);
    }

    // A Tunnel node on each side, between two addresses of one interface:
    // radio flow -> tunnel -> UDP -> tunnel -> service flow.  The two tunnel
    // flows, or none on failure.
    std::vector<struct vtrd_flow *> join_through_tunnel(struct vtrd_flow *rf, struct vtrd_flow *sf)
    {
        std::string ifname = ns->unique("ip"), other = ns->unique("ip");
        auto r = ns->sh("ip link add " + ifname + " type veth peer name " + other +
                        " && ip addr add 192.0.2.1/24 dev " + ifname +
                        " && ip addr add 192.0.2.2/24 dev " + ifname + " && ip link set " + other +
                        " up && ip link set " + ifname + " up");
        if (r.status != 0) {
            ADD_FAILURE() << r.err;
            return {};
        }
        unsigned ifindex = if_nametoindex(ifname.c_str());
        struct vtrd_node *near_tun = tunnel_node(&ctl, ifindex, "192.0.2.1", "192.0.2.2");
        struct vtrd_node *far_tun = tunnel_node(sf->node->ctl, ifindex, "192.0.2.2", "192.0.2.1");
        if (!near_tun || !far_tun)
            return {};
        // Both ends know the client by the flow ID its frames carry on the
        // wire; the flows have their node's BSSID, as Add-Flow gives them.
        struct vtrd_flow_id id;
        EXPECT_EQ(vantreld_flow_id_for_node(&id, &rnode->mib, sta_a.data(), 0), 0);
        struct vtrd_flow *t[2];
        struct vtrd_node *tn[2] = {near_tun, far_tun};
        for (int i = 0; i < 2; i++) {
            t[i] = tn[i]->ops.new_flow(tn[i], tn[i]->mib.vtrNodeBSSID, sta_a.data(), &id);
            if (!t[i])
                return {};
            t[i]->_refcount = 1;
        }
        link(rf, 1, t[0], 1);
        link(t[1], 1, sf, 0);
        return {t[0], t[1]};
    }

    // Install-Key and Activate-Key as the control plane sends them.
    static int key_commands(struct vtrd_ctl *c, struct vtrd_flow *f, const uint8_t *key,
                            uint8_t length)
    {
        struct vantreld_msg m = {};
        vantreld_msg_init(&m, VANTRELD_MSG_INSTALL_KEY);
        struct vantreld_flow_addr addr = {f->node->mib.vtrNodeId, f->mib.vtrFlowId};
        struct vantreld_install_key &k = m.u.install_key;
        k.addr = addr;
        k.cipher = DOT11_CIPHER_CCMP;
        k.key_index = 0;
        k.key_len = length;
        memcpy(reinterpret_cast<uint8_t *>(&k) + sizeof(k), key, length);
        if (vtrd_ctl_cmd_install_key(c, &m, sizeof(m)) < 0)
            return -1;
        vantreld_msg_init(&m, VANTRELD_MSG_ACTIVATE_KEY);
        m.u.flow_addr = addr;
        return vtrd_ctl_cmd_activate_key(c, &m, sizeof(m));
    }
};

TEST_F(RadioNodeSysTest, BssStartsOnAttachAndAgainAfterReattach)
{
    // No flow before the radio is there.
    errno = 0;
    EXPECT_EQ(new_flow(rnode, bss10, sta_a), nullptr);
    EXPECT_EQ(errno, EBUSY);
    start_bss();
    EXPECT_EQ(radio->kernel.count(NL80211_CMD_START_AP), 1u);
    EXPECT_TRUE(rad()->vif_started);
    vtrd_node_detach(rnode, 0);
    EXPECT_EQ(radio->kernel.count(NL80211_CMD_STOP_AP), 1u);
    EXPECT_FALSE(rad()->vif_started);
    // Re-attached, the stored elements make the template again and the BSS
    // starts anew instead of updating a BSS the driver forgot.
    ASSERT_EQ(vtrd_node_attach(rnode, 0, dev, 0), 0);
    EXPECT_EQ(radio->kernel.count(NL80211_CMD_START_AP), 2u);
    ASSERT_NE(radio->kernel.iface(bss_if), nullptr);
    EXPECT_TRUE(radio->kernel.iface(bss_if)->beaconing);

    uint8_t out[4] = {};
    EXPECT_EQ(rops()->get_template(rnode, out, sizeof out), 10);
    EXPECT_EQ(out[2], 'v');
}

TEST_F(RadioNodeSysTest, RestartRefusalsKeepTheBss)
{
    start_bss();
    std::vector<uint8_t> big(1025, 0);
    const uint8_t truncated[] = {0, 8, 'v', 'e'};
    const struct {
        const uint8_t *data;
        size_t length;
        int error;
    } cases[] = {
        {big.data(), big.size(), ENOBUFS},
        {truncated, 0, EINVAL},
        {truncated, sizeof truncated, EINVAL},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(rops()->tune_template(rnode, c.data, c.length), -1) << c.length;
        EXPECT_EQ(errno, c.error) << c.length;
    }
    struct dot11_lmac_mib lmac;
    ASSERT_EQ(rops()->get_lmac(rnode, &lmac), 0);
    lmac.dot11StationID[5] ^= 1;
    errno = 0;
    EXPECT_EQ(rops()->tune_lmac(rnode, &lmac), -1);
    EXPECT_EQ(errno, EINVAL);
    lmac.dot11StationID[5] ^= 1;
    // A flow's station points into the BSS: no restart under it.
    struct vtrd_flow *f = new_flow(rnode, bss10, sta_a);
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_EQ(rops()->tune_lmac(rnode, &lmac), -1);
    EXPECT_EQ(errno, EBUSY);
    const uint8_t ssid[] = {0, 3, 'a', 'b', 'c'};
    errno = 0;
    EXPECT_EQ(rops()->tune_template(rnode, ssid, sizeof ssid), -1);
    EXPECT_EQ(errno, EBUSY);
    drop_flow(f);
    // A restart the driver refuses leaves the old BSS with its elements.
    radio->kernel.inject(fake80211::Fault::failure(EIO, "", 0, NL80211_CMD_SET_BEACON));
    EXPECT_EQ(rops()->tune_template(rnode, ssid, sizeof ssid), -1);
    uint8_t out[16];
    EXPECT_EQ(rops()->get_template(rnode, out, sizeof out), 10);
    EXPECT_NE(dot11_lmac_get_template(&rad()->lmac), nullptr);
    EXPECT_EQ(rops()->tune_template(rnode, ssid, sizeof ssid), 0);
    EXPECT_EQ(rops()->get_template(rnode, out, sizeof out), 5);
}

// The service half next to the radio node (its flow linked to the radio
// node's), or behind the 802.11-over-UDP tunnel in a data plane of its own.
class RadioServiceSysTest : public RadioNodeSysTest, public ::testing::WithParamInterface<bool>
{
};

INSTANTIATE_TEST_SUITE_P(Hops, RadioServiceSysTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Tunnel" : "Direct"; });

TEST_P(RadioServiceSysTest, StationAssociatesThroughServiceNode)
{
    REQUIRE_PYTHON("scapy.all");
    REQUIRE_PYTHON("cryptography");
    REQUIRE_PROGRAM("tshark");
    const bool tunnel = GetParam();
    start_bss();
    struct vtrd_ctl *sctl = &ctl;
    if (tunnel) {
        packet_ctl_setup(&far, &pool_config);
        schedule_destroy(far.sched);
        far.sched = ctl.sched;
        sctl = &far;
    }
    struct vtrd_node *snode = vtrd_service_node_create(sctl, bss10.data(), 0);
    ASSERT_NE(snode, nullptr);
    const struct vtrd_node_ctl_ops *sops = snode->ops.ctl_ops;
    struct dot11_hmac_mib hcfg;
    ASSERT_EQ(sops->get_hmac(snode, &hcfg), 0);
    hcfg.hmacOptions &= ~(DOT11_HMAC_RSNA | DOT11_HMAC_QOS | DOT11_HMAC_HT);
    ASSERT_EQ(sops->tune_hmac(snode, &hcfg), 0);
    struct vtrd_node *auth = make_node(sctl, VTRD_ENCAP_DOT11, VTRD_ENCAP_ETHER);
    struct vtrd_node *wire = make_node(sctl, VTRD_ENCAP_ETHER, VTRD_ENCAP_ETHER);
    auth->ops.input = record;
    wire->ops.input = record;

    struct vtrd_flow *rf = new_flow(rnode, bss10, sta_a);
    struct vtrd_flow *sf = new_flow(snode, svc_bssid, sta_a);
    struct vtrd_flow *af = make_flow(auth, sta_a.data());
    struct vtrd_flow *wf = make_flow(wire, sta_a.data());
    ASSERT_TRUE(rf && sf && af && wf);
    std::vector<struct vtrd_flow *> tunnel_flows;
    if (tunnel) {
        tunnel_flows = join_through_tunnel(rf, sf);
        ASSERT_EQ(tunnel_flows.size(), 2u);
    } else {
        link(rf, 1, sf, 0);
    }
    link(sf, 2, af, 0);
    link(sf, 3, af, 1);
    link(sf, 1, wf, 0);
    sf->mib.vtrFlowVlan = 42;

    std::vector<Bytes> frames = station({"auth", "assoc", "ip", "eapol", "ccmp"});
    ASSERT_EQ(frames.size(), 5u);
    const uint32_t auth_id = auth->mib.vtrNodeId, wire_id = wire->mib.vtrNodeId;

    // Authentication: the request reaches the authenticator, its answer the air.
    ASSERT_TRUE(air(frames[0], 1));
    EXPECT_EQ(received[0].node, auth_id);
    EXPECT_EQ(received[0].port, 0u);
    EXPECT_EQ(received[0].data[0], 0xb0);
    Bytes resp = received[0].data;
    resp.resize(30);
    std::copy(sta_a.begin(), sta_a.end(), resp.begin() + 4);
    std::copy(bss10.begin(), bss10.end(), resp.begin() + 10);
    resp[26] = 2; // transaction 2, status 0
    resp[28] = resp[29] = 0;
    EXPECT_GE(inject_port(sf, 2, resp), 0);
    auto sent = next_sent();
    ASSERT_TRUE(sent);
    size_t h = size_t((*sent)[2]);
    EXPECT_EQ((*sent)[h], 0xb0);

    // Association: the authenticator associates the station in the service
    // node and answers; the low-level MAC tells the driver and the control plane.
    ASSERT_TRUE(air(frames[1], 2));
    EXPECT_EQ(received[1].node, auth_id);
    EXPECT_EQ(received[1].data[0], 0x00);
    struct dot11_rsna_mib rsna = {};
    ASSERT_EQ(sops->associate(sf, &rsna), 0);
    Bytes aresp = {0x10, 0, 0, 0};
    aresp.insert(aresp.end(), sta_a.begin(), sta_a.end());
    aresp.insert(aresp.end(), bss10.begin(), bss10.end());
    aresp.insert(aresp.end(), bss10.begin(), bss10.end());
    const Bytes tail = {0x20, 0, 0x01, 0x04, 0, 0, 0x01, 0xc0,
                        1,    8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
    aresp.insert(aresp.end(), tail.begin(), tail.end());
    EXPECT_GE(inject_port(sf, 2, aresp), 0);
    sent = next_sent();
    ASSERT_TRUE(sent);
    h = size_t((*sent)[2]);
    EXPECT_EQ((*sent)[h], 0x10);
    EXPECT_EQ((*sent)[h + 26] | (*sent)[h + 27] << 8, 0); // status
    ASSERT_NE(radio->kernel.station(bss_if, sta_a), nullptr);
    bool notified = false;
    for (auto &m : priv.messages())
        notified |= m.size() >= 4 && (m[0] | m[1] << 8) == VANTRELD_MSG_ASSOCIATED;
    EXPECT_TRUE(notified);

    // Data: Ethernet with the flow's VLAN on the wired side; EAPOL only to
    // the authenticator.
    ASSERT_TRUE(air(frames[2], 3));
    EXPECT_EQ(received[2].node, wire_id);
    EXPECT_EQ(received[2].vlan & 0xfff, 42u);
    Bytes eth = received[2].data;
    ASSERT_GE(eth.size(), 14u);
    EXPECT_TRUE(std::equal(server.begin(), server.end(), eth.begin()));
    EXPECT_TRUE(std::equal(sta_a.begin(), sta_a.end(), eth.begin() + 6));
    EXPECT_EQ(eth[12] << 8 | eth[13], 0x0800);
    ASSERT_TRUE(air(frames[3], 4));
    EXPECT_EQ(received[3].node, auth_id);
    EXPECT_EQ(received[3].port, 1u);
    EXPECT_EQ(received[3].data[12] << 8 | received[3].data[13], 0x888e);

    // A key through the control commands: the CCMP frame made in Python
    // comes out as the same Ethernet frame.
    ASSERT_EQ(key_commands(sctl, sf, key16, 16), 0) << strerror(errno);
    ASSERT_TRUE(air(frames[4], 5));
    EXPECT_EQ(received[4].node, wire_id);
    EXPECT_EQ(received[4].data, eth);
    if (tunnel) {
        // All of it crossed the UDP hop: five frames up, two answers down.
        EXPECT_EQ(tunnel_flows[1]->mib.vtrFlowPort[0].vtrInputPackets, 5u);
        EXPECT_EQ(tunnel_flows[0]->mib.vtrFlowPort[0].vtrInputPackets, 2u);
    }

    // What the radio node transmits: 10-byte header with TX flags 0x0010,
    // or with resequencing 8 bytes and sequence number 0.
    std::vector<Bytes> out;
    Bytes to_sta(14 + 28, 0x44);
    std::copy(sta_a.begin(), sta_a.end(), to_sta.begin());
    std::copy(server.begin(), server.end(), to_sta.begin() + 6);
    to_sta[12] = 0x08;
    to_sta[13] = 0x00;
    for (bool reseq : {false, true}) {
        if (reseq)
            rf->mib.vtrFlowFlags |= VTRD_FLOW_RESEQUENCE;
        EXPECT_GE(inject_port(sf, 1, to_sta), 0);
        sent = next_sent();
        ASSERT_TRUE(sent);
        out.push_back(*sent);
    }
    std::string path = write_pcap(out);
    auto r = testsupport::run({"tshark", "-r", path, "-T", "fields", "-e", "radiotap.length", "-e",
                               "radiotap.txflags", "-e", "wlan.seq", "-e", "wlan.frag"});
    unlink(path.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string plain, reseq;
    std::getline(lines, plain);
    std::getline(lines, reseq);
    EXPECT_EQ(plain.substr(0, plain.find('\t', plain.find('\t') + 1)), "10\t0x0010") << plain;
    EXPECT_NE(plain.substr(plain.rfind('\t') - 2), "\t0\t0") << plain;
    EXPECT_EQ(reseq, "8\t\t0\t0") << reseq;

    // The flow goes: the driver forgets the station and its key first.
    ASSERT_EQ(rops()->install_key(rf, DOT11_CIPHER_CCMP, 0, key16, 16), 0);
    ASSERT_EQ(rops()->activate_key(rf), 0);
    ASSERT_NE(radio->kernel.key(bss_if, sta_a, 0), nullptr);
    drop_flow(rf);
    EXPECT_EQ(radio->kernel.station(bss_if, sta_a), nullptr);
    EXPECT_EQ(radio->kernel.key(bss_if, sta_a, 0), nullptr);
    drop_flow(sf);
    drop_flow(af);
    drop_flow(wf);
    for (struct vtrd_flow *t : tunnel_flows)
        drop_flow(t);
    vtrd_node_release(snode);
    vtrd_node_release(auth);
    vtrd_node_release(wire);
}

TEST_F(RadioNodeSysTest, KeysWaitForActivation)
{
    start_bss();
    struct vtrd_flow *f = new_flow(rnode, bss10, sta_a);
    struct vtrd_flow *g = new_flow(rnode, bss10, group);
    ASSERT_TRUE(f && g);
    driver_station();
    uint8_t key33[33] = {};
    errno = 0;
    EXPECT_EQ(rops()->install_key(f, DOT11_CIPHER_CCMP, 0, key33, 33), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rops()->activate_key(f), -1);

    // Unicast: into the driver at Activate-Key, once.
    ASSERT_EQ(rops()->install_key(f, DOT11_CIPHER_CCMP, 0, key16, 16), 0);
    EXPECT_EQ(radio->kernel.key(bss_if, sta_a, 0), nullptr);
    ASSERT_EQ(rops()->activate_key(f), 0);
    const fake80211::Key *k = radio->kernel.key(bss_if, sta_a, 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->data, Bytes(key16, key16 + 16));
    errno = 0;
    EXPECT_EQ(rops()->activate_key(f), -1);
    EXPECT_EQ(errno, ENOENT);

    // A removed key cannot be activated afterwards.
    ASSERT_EQ(rops()->install_key(f, DOT11_CIPHER_CCMP, 1, key16, 16), 0);
    EXPECT_EQ(rops()->remove_key(f, 1), -1); // the driver never had it
    errno = 0;
    EXPECT_EQ(rops()->activate_key(f), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(radio->kernel.key(bss_if, sta_a, 1), nullptr);
    EXPECT_EQ(rops()->remove_key(f, 0), 0);
    EXPECT_EQ(radio->kernel.key(bss_if, sta_a, 0), nullptr);

    // Group: into the driver at once; nothing waits.
    ASSERT_EQ(rops()->install_key(g, DOT11_CIPHER_CCMP, 1, key16, 16), 0);
    EXPECT_NE(radio->kernel.key(bss_if, std::nullopt, 1), nullptr);
    errno = 0;
    EXPECT_EQ(rops()->activate_key(g), -1);
    EXPECT_EQ(errno, ENOENT);
    drop_flow(f);
    drop_flow(g);
}

TEST_F(RadioNodeSysTest, DriverCountersAccumulateAcrossResets)
{
    start_bss();
    struct vtrd_flow *f = new_flow(rnode, bss10, sta_a);
    ASSERT_NE(f, nullptr);
    driver_station();
    fake80211::Station *ks = radio->kernel.station(bss_if, sta_a);
    ASSERT_NE(ks, nullptr);
    struct {
        uint32_t tx_packets, rx_packets;
        uint64_t tx_bytes;
        uint32_t total_tx;
        uint64_t total_bytes;
    } steps[] = {
        {100, 50, 10000, 100, 10000},
        {150, 60, 15000, 150, 15000},
        {10, 5, 1000, 160, 16000}, // the driver's counters started again
    };
    for (const auto &s : steps) {
        ks->stats.tx_packets = s.tx_packets;
        ks->stats.rx_packets = s.rx_packets;
        ks->stats.tx_bytes = s.tx_bytes;
        ASSERT_EQ(rnode->ops.sync_flow(f), 0);
        struct dot11_lsta_mib l;
        ASSERT_EQ(rops()->get_lsta(f, &l), 0);
        EXPECT_EQ(l.dot11TransmittedFragmentCount, s.total_tx);
        EXPECT_EQ(l.dot11TransmittedFragmentOctets, s.total_bytes);
        struct dot11_lmac_mib m;
        ASSERT_EQ(rops()->get_lmac(rnode, &m), 0);
        EXPECT_EQ(m.dot11TransmittedFragmentCount, s.total_tx);
    }
    // A station leaving is counted one last time before the driver forgets it.
    ks->stats.tx_packets = 30;
    auto *rf = reinterpret_cast<struct vtrd_radio_flow *>(f);
    rf->lsta._impl.sta_flags |= DOT11_LSTA_ASSOCIATED;
    rf->lsta.mib.dot11DisassociateReason = 8;
    rf->lsta.mib.dot11AssociateID = 1;
    dot11_lmac_disassociate(&rf->lsta);
    EXPECT_EQ(radio->kernel.station(bss_if, sta_a), nullptr);
    struct dot11_lsta_mib l;
    ASSERT_EQ(rops()->get_lsta(f, &l), 0);
    EXPECT_EQ(l.dot11TransmittedFragmentCount, 180u);
    bool notified = false;
    for (auto &msg : priv.messages())
        notified |= msg.size() >= 4 && (msg[0] | msg[1] << 8) == VANTRELD_MSG_DISASSOCIATED;
    EXPECT_TRUE(notified);
    drop_flow(f);
}

TEST_F(RadioNodeSysTest, MtuAcrossTheRadiotapAllowance)
{
    start_bss();
    struct vtrd_flow *f = new_flow(rnode, bss10, sta_a);
    ASSERT_NE(f, nullptr);
    for (unsigned i = 0; i < 2; i++)
        f->mib.vtrFlowPort[i].vtrPortMTU = 65535;
    rnode->ops.output_mtu(f, 0, 2312);
    EXPECT_EQ(f->mib.vtrFlowPort[1].vtrPortMTU, 2304);
    f->mib.vtrFlowPort[0].vtrPortMTU = 65535;
    rnode->ops.output_mtu(f, 1, 2304);
    EXPECT_EQ(f->mib.vtrFlowPort[0].vtrPortMTU, 2312);
    drop_flow(f);
}

// A station's radio flow chained under a route flow with a third flow beside
// it: each change of association is told once for the radio flow and once for
// the flow it is chained behind, never to the flow beside it.
TEST_F(RadioNodeSysTest, ChainedFlowsHearOfAssociationOnce)
{
    start_bss();
    struct vtrd_node *route = make_node(&ctl, VTRD_ENCAP_DOT11, VTRD_ENCAP_ETHER);
    struct vtrd_node *beside = make_node(&ctl, VTRD_ENCAP_DOT11, VTRD_ENCAP_ETHER);
    struct vtrd_flow *owner = make_flow(route, sta_a.data());
    struct vtrd_flow *f = new_flow(rnode, bss10, sta_a);
    struct vtrd_flow *other = make_flow(beside, sta_a.data());
    ASSERT_TRUE(owner && f && other);
    f->prev = owner;
    other->prev = owner;
    list_append(&owner->chain, &f->chain);
    list_append(&owner->chain, &other->chain);

    auto *rf = reinterpret_cast<struct vtrd_radio_flow *>(f);
    const uint8_t rates[] = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
    memcpy(rf->lsta.mib.dot11OperationalRateSet, rates, sizeof rates);
    rf->lsta.mib.rateCount = sizeof rates;
    rf->lsta.mib.dot11AssociateID = 1;
    priv.messages();
    // Notifications of `type` per node id.
    auto told = [&](unsigned type) {
        std::map<uint32_t, int> per_node;
        for (auto &m : priv.messages()) {
            uint32_t nid = 0;
            if (m.size() >= 12 && unsigned(m[0] | m[1] << 8) == type) {
                memcpy(&nid, m.data() + 8, 4);
                per_node[nid]++;
            }
        }
        return per_node;
    };
    const std::map<uint32_t, int> want = {{route->mib.vtrNodeId, 1}, {rnode->mib.vtrNodeId, 1}};
    ASSERT_GE(rad()->lmac.ops.associated(&rf->lsta), 0) << strerror(errno);
    EXPECT_EQ(told(VANTRELD_MSG_ASSOCIATED), want);
    rad()->lmac.ops.disassociated(&rf->lsta);
    EXPECT_EQ(told(VANTRELD_MSG_DISASSOCIATED), want);

    drop_flow(other);
    drop_flow(f);
    drop_flow(owner);
    vtrd_node_release(route);
    vtrd_node_release(beside);
}

// A record read while stations were associated brings no ghosts into the
// restarted BSS: later restarts are not refused for stations that are gone.
TEST_F(RadioNodeSysTest, TuneLmacKeepsTheLiveStationCount)
{
    start_bss();
    struct dot11_lmac_mib lmac;
    ASSERT_EQ(rops()->get_lmac(rnode, &lmac), 0);
    lmac.dot11AssociatedStationCount = 2;
    ASSERT_EQ(rops()->tune_lmac(rnode, &lmac), 0) << strerror(errno);
    ASSERT_EQ(rops()->get_lmac(rnode, &lmac), 0);
    EXPECT_EQ(lmac.dot11AssociatedStationCount, 0);
    const uint8_t ssid[] = {0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(rops()->tune_template(rnode, ssid, sizeof ssid), 0) << strerror(errno);
}

} // namespace
