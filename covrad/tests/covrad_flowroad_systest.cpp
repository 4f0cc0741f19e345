// The flow road against a real data plane on a simulated radio, with the
// controller on the other end of the DTLS session: a client's flow installed
// on its VIF, started, asked for and installed by the controller, connected
// in each of the three node graphs, undone when a step fails, informed,
// associated, disconnected and removed, leaving nothing in the data plane.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "covrad/covrad_binding.h"
#include "covrad/covrad_cache.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_node.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "covrad_refuser.h"
#include "covrad_session_fixture.h"
#include "libdriver/genl_unix.h"
#include "libdriver/nl80211.h"
#include "libusock/userver.h"
#include "sim_radio.h"
#include "testsupport/log_capture.h"
#include "vtrc/vantrelc.h"

using namespace covradtest;

namespace
{

const uint8_t CLIENT[6] = {0x02, 0xcc, 0, 0, 0, 1};
const uint8_t REMOTE_RADIO[6] = {0x02, 0x77, 0, 0, 0, 9};
const uint8_t REMOTE_BSSID[6] = {0x02, 0x77, 0, 0, 1, 9};
const uint8_t SESSION_KEY[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                 0xcc, 0xdd, 0xee, 0xf0, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67,
                                 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf1, 0x02};

// The namespace, its links and the simulated radio come first: the data
// plane of the fixture starts on them.  `wan0` (192.0.2.1) is the WAN port,
// its peer `wan1` (192.0.2.2) stands for the far device; `lan0` is the
// service's LAN interface.
struct RoadWorld {
    RoadWorld()
    {
        so.socket = dir.file("nl80211");
        radio = std::make_unique<simradio::Radio>(so);
        genl_unix_install(so.socket.c_str());
        links = ns.sh("ip link add wan0 type veth peer name wan1 && "
                      "ip link add lan0 type veth peer name lan1 && "
                      "ip addr add 192.0.2.1/24 dev wan0 && ip addr add 192.0.2.2/24 dev wan1 && "
                      "ip link set wan0 up && ip link set wan1 up && ip link set lan0 up && "
                      "ip link set lan1 up && ip link set lo up && "
                      "ip neigh replace 192.0.2.2 dev wan0 nud permanent lladdr "
                      "$(ip -br link show wan1 | awk '{print $3}')")
                    .status == 0;
    }
    testsupport::NetNs ns;
    testsupport::TempDir dir;
    simradio::Options so;
    std::unique_ptr<simradio::Radio> radio;
    bool links = false;
    // Between the daemon object and its data plane when a test puts it
    // there; it outlives the object, whose teardown goes through it.
    std::unique_ptr<Refuser> refuser;

    std::vector<std::string> vantreld_args() const
    {
        return {"--test-nl80211", so.socket, "--test-sysfs", radio->sysfs_root()};
    }
};

class Road : protected RoadWorld, public Session
{
  protected:
    Road() : Session(vantreld_args()) {}

    struct covrad_radio *radio = nullptr;
    struct covrad_service *service = nullptr;
    struct vtrc *vtrc = nullptr;
    std::set<uint32_t> base_nodes;
    // What the controller answers a FlowRequest with: the FlowInstall
    // fields it fills (or nothing: a success status).
    bool answer_install = true;
    long install_session = -1; // -1: the request's own
    std::vector<long> inform_links, inform_events;

    void SetUp() override
    {
        REQUIRE_ROOT();
        ASSERT_TRUE(ns.ok()) << ns.error();
        ASSERT_TRUE(links);
        ASSERT_TRUE(RoadWorld::radio->ok()) << RoadWorld::radio->error();
        Session::SetUp();
        if (getenv("FLOWROAD_LOG"))
            log_open_fd(dup(2), LOG_DEBUG4, ~0u, 0);
        vtrc = ctl->vantrel;
        ctl->nl80211 = nl80211_open();
        ASSERT_NE(ctl->nl80211, nullptr);
        open_wan();

        struct covraRadio rec = covra_mib_default_radio;
        rec.covraRadioIfIndex = RoadWorld::radio->ifindex();
        rec.covraRadioBSSIfCount = 2;
        rec.covraRadioBSSIfIndices[0] = RoadWorld::radio->bss_ifindexes().at(0);
        rec.covraRadioBSSIfIndices[1] = RoadWorld::radio->bss_ifindexes().at(1);
        radio = covrad_ctl_create_radio(ctl, &rec);
        ASSERT_NE(radio, nullptr) << strerror(errno);

        struct covraService srec = {};
        srec.covraServiceIfCount = 1;
        srec.covraServiceIfIndices[0] = if_nametoindex("lan0");
        struct dot11_auth_config config = dot11_default_auth_config;
        config.ssidLength = 3;
        memcpy(config.dot11DesiredSSID, "lab", 3);
        service = covrad_service_create(ctl, &srec, &config);
        ASSERT_NE(service, nullptr) << strerror(errno);
        // Its LAN interface as the data plane's Ethernet device, as adding
        // the service makes it.
        struct vtrd_dev_mib lan = {};
        lan.vtrDevId = srec.covraServiceIfIndices[0];
        lan.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
        ASSERT_EQ(vtrc_add_device(vtrc, &lan), 0) << strerror(errno);
        list_append(&ctl->services[COVRAD_LIST_CONFIGURE], &service->link);
        ctl->num_services++;

        script[COVRA_MSG_FLOW_REQUEST] = [this](struct covra_session *s, const Covra_PDU_t *pdu,
                                                uint32_t id) {
            const FlowRequest_t *r = &pdu->choice.flowRequest;
            if (!answer_install) {
                Covra_PDU_t ok = pdu_of(Covra_PDU_PR_status);
                covra_response(s, &ok, id);
                return;
            }
            Covra_PDU_t reply =
                install_pdu(r->radioId.buf, r->bssId.buf, r->serviceId.buf,
                            install_session < 0 ? (long)r->sessionId : install_session);
            covra_response(s, &reply, id);
        };
        for (unsigned type : {COVRA_MSG_FLOW_RADIO_INFORM, COVRA_MSG_FLOW_SERVICE_INFORM})
            script[type] = [this](struct covra_session *s, const Covra_PDU_t *pdu, uint32_t id) {
                if (pdu->present == Covra_PDU_PR_flowRadioInform) {
                    inform_links.push_back((long)pdu->choice.flowRadioInform.linkId);
                    inform_events.push_back(pdu->choice.flowRadioInform.flowEvent);
                } else {
                    inform_links.push_back((long)pdu->choice.flowServiceInform.linkId);
                    inform_events.push_back(pdu->choice.flowServiceInform.flowEvent);
                }
                Covra_PDU_t ok = pdu_of(Covra_PDU_PR_status);
                covra_response(s, &ok, id);
            };
        base_nodes = nodes();
    }

    void TearDown() override
    {
        while (struct covrad_flow *f = covrad_table_first_flow(ctl->table))
            covrad_ctl_remove_flow(ctl, f);
        if (radio) {
            covrad_ctl_delete_radio(ctl, radio);
            radio = nullptr;
        }
        if (service) {
            covrad_ctl_delete_service(ctl, service);
            service = nullptr;
        }
        Session::TearDown();
    }

    // Connected, the radio and the service registered and running (a radio
    // the controller's configuration restarts is made anew: found again).
    void ready()
    {
        Session::connect();
        uint32_t ifindex = RoadWorld::radio->ifindex();
        ASSERT_TRUE(run_until(
            [&] {
                struct covrad_radio *r = covrad_ctl_find_radio_by_ifindex(ctl, ifindex);
                return r && r->mib.covraRadioStatus == COVRA_STATUS_RUNNING &&
                       service->mib.covraServiceStatus == COVRA_STATUS_RUNNING;
            },
            20000));
        radio = covrad_ctl_find_radio_by_ifindex(ctl, ifindex);
        // Nothing else on the way to the controller.
        ASSERT_TRUE(run_until([&] { return list_isempty(&ctl->session.outstanding); }, 20000));
        received.clear();
        base_nodes = nodes();
    }

    // The WAN port: the data plane's UDP/IP device on wan0 and its socket.
    void open_wan()
    {
        uint32_t ifindex = if_nametoindex("wan0");
        ASSERT_NE(ifindex, 0u);
        struct vtrd_dev_mib dev = {};
        dev.vtrDevId = ifindex;
        dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_IP;
        ASSERT_EQ(vtrc_add_device(vtrc, &dev), 0) << strerror(errno);
        ctl->port.covraPortIfIndex = ifindex;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(43000);
        inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
        struct vtrd_sock_mib sock = {};
        memcpy(sock.vtrSockAddress.bytes, &sin, sizeof(sin));
        sock.vtrSockProto = 1;
        sock.vtrSockDevice = ifindex;
        ASSERT_EQ(vtrc_add_socket(vtrc, &sock), 0) << strerror(errno);
        ctl->sock4 = sin;
        memcpy(&ctl->mib.covraControlPort, &sin, sizeof(sin));
    }

    uint8_t remote_ip[4] = {192, 0, 2, 2};
    // The daemon wipes the key of a message it handled: a writable copy.
    uint8_t session_key[32];
    Covra_PDU_t install_pdu(const uint8_t *radio_id, const uint8_t *bssid,
                            const uint8_t *service_id, long session, uint16_t port = 47000,
                            const uint8_t *client_mac = CLIENT)
    {
        Covra_PDU_t pdu = pdu_of(Covra_PDU_PR_flowInstall);
        FlowInstall_t *m = &pdu.choice.flowInstall;
        set_octets(&m->radioId, radio_id, 6);
        set_octets(&m->bssId, bssid, 6);
        set_octets(&m->clientId, client_mac, 6);
        set_octets(&m->serviceId, service_id, 16);
        m->sessionId = (unsigned long)session;
        memcpy(session_key, SESSION_KEY, sizeof(session_key));
        set_octets(&m->sessionKey, session_key, sizeof(session_key));
        m->dataPort.inet.present = PortAddress__inet_PR_ip;
        set_octets(&m->dataPort.inet.choice.ip, remote_ip, 4);
        m->dataPort.port = port;
        m->timeout = 30;
        m->keepalive = 300;
        m->frequencyBand = 1;
        return pdu;
    }

    std::set<uint32_t> nodes(uint8_t type = 0xff) const
    {
        std::set<uint32_t> out;
        const struct vtrd_node_mib *mibs;
        int n = vtrc_dump_nodes(vtrc, &mibs);
        for (int i = 0; i < n; i++)
            if (type == 0xff || mibs[i].vtrNodeType == type)
                out.insert(mibs[i].vtrNodeId);
        return out;
    }
    size_t num_flows() const
    {
        const struct vtrd_flow_mib *mibs;
        int n = vtrc_dump_flows(vtrc, &mibs);
        return n < 0 ? 0 : (size_t)n;
    }

    // A new client's flow on a VIF of the radio, installed on its node as
    // the radio's frame input does it; `session` as if it had asked the
    // controller already.
    struct covrad_flow *radio_flow(const uint8_t *service_id, uint32_t session = 0)
    {
        struct covrad_template t = {};
        const uint8_t ies[] = {0, 3, 'l', 'a', 'b'};
        memcpy(t.data, ies, sizeof(ies));
        t.length = sizeof(ies);
        const uint8_t any[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        struct covrad_vif *vif = covrad_radio_alloc_bss(radio, 0xffffffff, &t, any, CLIENT);
        EXPECT_NE(vif, nullptr);
        if (!vif)
            return nullptr;
        struct covrad_flow *flow = covrad_flow_create(ctl, vif->mib.covraRadioBSSID, CLIENT,
                                                      radio->mib.covraRadioId, service_id, 1);
        flow->radio = radio;
        flow->vif = vif;
        flow->mib.covraInstallTimeout = 60;
        flow->session = session;
        flow->mib.covraServiceSSID.covraSSIDLength = 3;
        memcpy(flow->mib.covraServiceSSID.covraSSIDValue, "lab", 3);
        radio->mib.covraRadioActiveFlows++;
        covrad_table_insert_flow(ctl->table, flow);
        EXPECT_EQ(covrad_ctl_install_flow(flow), 0) << strerror(errno);
        return flow;
    }

    // A client's Authentication frame to `bssid`.
    struct packet *auth_frame(const uint8_t *bssid, uint16_t seq = 1)
    {
        uint8_t f[30] = {0xb0, 0x00};
        memcpy(f + 4, bssid, 6);
        memcpy(f + 10, CLIENT, 6);
        memcpy(f + 16, bssid, 6);
        f[22] = (uint8_t)(seq << 4);
        f[26] = 1; // transaction sequence 1, open system, status 0
        struct packet *p = packet_alloc(ctl->packet_pool, sizeof(f));
        memcpy(p->data, f, sizeof(f));
        return p;
    }

    // The service as WPA2-PSK with CCMP for this passphrase, the radio
    // asking only the DSSS rates of a (legacy) station.
    void use_wpa2(const std::string &passphrase)
    {
        auto psk = testsupport::run({"/usr/bin/python3", "-c",
                                     "import hashlib,sys;print(hashlib.pbkdf2_hmac('sha1',"
                                     "sys.argv[1].encode(),b'lab',4096,32).hex())",
                                     passphrase});
        ASSERT_EQ(psk.status, 0) << psk.err;
        std::vector<uint8_t> pmk = testsupport::unhex(psk.out.substr(0, 64));
        ASSERT_EQ(pmk.size(), 32u);
        struct dot11_auth_config config = dot11_default_auth_config;
        config.ssidLength = 3;
        memcpy(config.dot11DesiredSSID, "lab", 3);
        config.authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
        config.dot11RSNAConfigGroupCipher = 0x04ac0f00;
        memset(config.dot11RSNAConfigPairwiseCipher, 0,
               sizeof(config.dot11RSNAConfigPairwiseCipher));
        config.dot11RSNAConfigPairwiseCipher[0] = 0x04ac0f00;
        memset(config.dot11RSNAConfigAuthenticationSuite, 0,
               sizeof(config.dot11RSNAConfigAuthenticationSuite));
        config.dot11RSNAConfigAuthenticationSuite[0] = 0x02ac0f00;
        memcpy(config.dot11RSNAConfigPSKValue, pmk.data(), 32);
        ASSERT_EQ(covrad_service_configure(service, &service->mib, &config), 0);
        struct covraRadio rec = radio->mib;
        rec.covraBasicPhySet = 1u << COVRA_PHYMODE_DSSS;
        ASSERT_GE(covrad_radio_configure(radio, &rec), 0);
    }

    // The WPA2 station of CLIENT for the BSS `bssid`.
    std::vector<std::string> station(const uint8_t *bssid, const std::string &passphrase)
    {
        return testsupport::LineChild::with_script(
            std::string(TEST_SOURCE_DIR) + "/../../lib80211/tests/dot11_auth_station.py",
            {"--sta", testsupport::mac_text(CLIENT), "--bssid", testsupport::mac_text({bssid, 6}),
             "--ssid", "lab", "--passphrase", passphrase, "--akm", "psk", "--cipher", "ccmp"});
    }

    // The station's authentication, association and handshakes on the air
    // with the BSS `bssid`, the data plane's notifications driving the
    // authenticator: the station's events, one a line.  `between` runs
    // before each notification of the data plane's is handled.  While `retry`
    // holds, a management frame of the station's left unanswered is sent
    // again, its Retry bit set, a quarter second apart and three times at
    // most, as stations do on a busy air.
    std::string handshake(testsupport::LineChild &sta, const uint8_t *bssid,
                          const std::function<void()> &between = nullptr,
                          const std::function<bool()> &retry = nullptr)
    {
        while (RoadWorld::radio->transmitted(200)) {
        }
        simradio::Mac bss;
        memcpy(bss.data(), bssid, 6);
        uint16_t seq = 0;
        bool ended = false;
        simradio::Bytes unanswered;
        int retries = 0;
        auto sent_at = std::chrono::steady_clock::now();
        std::vector<std::string> events = simradio::exchange(
            sta, sta.cmd("start"), bss, seq,
            [&](const simradio::Bytes &f) {
                unanswered = (f[0] & 0x0c) == 0 ? f : simradio::Bytes{};
                retries = 0;
                sent_at = std::chrono::steady_clock::now();
                RoadWorld::radio->inject(simradio::radiotap(f));
            },
            [&]() -> std::optional<simradio::Bytes> {
                for (int i = 0; i < (ended ? 50 : 500); i++) {
                    do {
                        if (between)
                            between();
                    } while (vtrc_process(vtrc) >= 0);
                    if (retry && !unanswered.empty() && retries < 3 &&
                        std::chrono::steady_clock::now() - sent_at >=
                            std::chrono::milliseconds(250) &&
                        retry()) {
                        unanswered[1] |= 0x08;
                        retries++;
                        sent_at = std::chrono::steady_clock::now();
                        RoadWorld::radio->inject(simradio::radiotap(unanswered));
                    }
                    if (auto sent = RoadWorld::radio->transmitted(10)) {
                        simradio::Bytes f = simradio::strip_radiotap(*sent);
                        // Only what this BSS sends to the station (or to
                        // all) is the station's.
                        if (f.size() < 16 || memcmp(&f[10], bssid, 6) != 0)
                            continue;
                        if (memcmp(&f[4], CLIENT, 6) == 0)
                            unanswered.clear();
                        else if (!(f[4] & 1))
                            continue;
                        return f;
                    }
                }
                return std::nullopt;
            },
            [&](const std::string &e) {
                for (const char *last : {"event gtk", "event deauth", "error"})
                    if (e.rfind(last, 0) == 0)
                        ended = true;
            });
        std::string all;
        for (const auto &e : events)
            all += e + "\n";
        return all;
    }

    // The station of a new flow of the local service, a WPA2 station on the
    // air, pings the host 10.57.0.1 on the service's wired side (lan1): the
    // flow, connected, and the echo reply's IPv4 packet as the station opened
    // it with its own key.
    void ping(struct covrad_flow **out, std::vector<uint8_t> *ip)
    {
        const std::string passphrase = "correct horse battery";
        ASSERT_NO_FATAL_FAILURE(use_wpa2(passphrase));
        testsupport::RunResult host = ns.sh(
            "ip addr add 10.57.0.1/24 dev lan1 && ip neigh replace 10.57.0.2 dev lan1 lladdr " +
            testsupport::mac_text(CLIENT) + " nud permanent && ip -br link show lan1");
        ASSERT_EQ(host.status, 0) << host.err;
        std::string host_mac = host.out.substr(host.out.find(':') - 2, 17);
        struct covrad_flow *flow = *out = radio_flow(service->mib.covraServiceId);
        ASSERT_NE(flow, nullptr);
        ASSERT_EQ(covrad_ctl_start_flow(flow, nullptr), 0) << strerror(errno);
        testsupport::LineChild sta(station(flow->mib.covraBSSID, passphrase));
        std::string all = handshake(sta, flow->mib.covraBSSID);
        ASSERT_NE(all.find("event ptk-installed"), std::string::npos) << all;
        std::vector<std::string> keys = sta.cmd("keys");
        ASSERT_FALSE(keys.empty());
        ASSERT_EQ(keys[0].rfind("keys ", 0), 0u) << keys[0];
        // CCMP: the temporal key follows the 16-byte KCK and KEK.
        std::string tk = keys[0].substr(5 + 64, 32);
        std::string bssid = testsupport::mac_text(flow->mib.covraBSSID);
        std::string oracle = std::string(TEST_SOURCE_DIR) + "/../../vtr/tests/ccmp_ping.py";
        testsupport::RunResult sealed = testsupport::run({"/usr/bin/python3", oracle, "seal", tk,
                                                          bssid, testsupport::mac_text(CLIENT),
                                                          host_mac, "10.57.0.2", "10.57.0.1", "1"});
        ASSERT_EQ(sealed.status, 0) << sealed.err;
        std::vector<uint8_t> request =
            testsupport::unhex(sealed.out.substr(0, sealed.out.find('\n')));
        ASSERT_TRUE(RoadWorld::radio->inject(simradio::radiotap(request)));
        // The reply: the first protected data frame to the station.
        std::optional<simradio::Bytes> reply;
        for (int i = 0; i < 500 && !reply; i++) {
            while (vtrc_process(vtrc) >= 0) {
            }
            if (auto sent = RoadWorld::radio->transmitted(10)) {
                simradio::Bytes f = simradio::strip_radiotap(*sent);
                if (f.size() > 32 && (f[0] & 0x0c) == 0x08 && (f[1] & 0x40) &&
                    memcmp(&f[4], CLIENT, 6) == 0)
                    reply = f;
            }
        }
        ASSERT_TRUE(reply) << "no protected data frame to the station";
        testsupport::RunResult opened =
            testsupport::run({"/usr/bin/python3", oracle, "open", tk, testsupport::hex(*reply)});
        ASSERT_EQ(opened.status, 0) << opened.err << testsupport::hex(*reply);
        // "0800 <IPv4 packet>": an echo reply from the host to the station.
        ASSERT_EQ(opened.out.rfind("0800 ", 0), 0u) << opened.out;
        *ip = testsupport::unhex(opened.out.substr(5, opened.out.find('\n') - 5));
    }

    // The daemon object's data-plane client behind the refuser, with no
    // timer of the daemon's asking the data plane between the steps.
    void use_refuser()
    {
        refuser = behind_refuser(h);
        ASSERT_TRUE(refuser);
        vtrc = ctl->vantrel;
        schedule_cancel_timer(ctl->sched, &ctl->cpu_timer);
    }

    // A subscriber of this process to the daemon's notifications of
    // `types`: it subscribes from a thread of its own while this one
    // serves the control socket.
    std::unique_ptr<covradrig::Subscriber> subscribe(const std::vector<uint32_t> &types)
    {
        std::unique_ptr<covradrig::Subscriber> sub;
        std::atomic<bool> done{false};
        std::thread client([&] {
            sub = std::make_unique<covradrig::Subscriber>(h.socket_path(), types);
            done = true;
        });
        for (int i = 0; i < 1000 && !done; i++) {
            struct pollfd p = {userver_fd(ctl->userver), POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                userver_process(ctl->userver);
        }
        client.join();
        return sub;
    }

    // The notifications about the flows of CLIENT that came to `sub` since
    // the last look, counted by type.
    static std::map<uint32_t, size_t> flow_notes(covradrig::Subscriber &sub)
    {
        std::map<uint32_t, size_t> n;
        for (covradrig::Bytes b = sub.receive(0); !b.empty(); b = sub.receive(0)) {
            auto msg = reinterpret_cast<const struct covrad_msg *>(b.data());
            if (b.size() >= COVRAD_MSG_HDRLEN + sizeof(struct covraFlow) &&
                memcmp(msg->u.new_flow.flow.covraClientMAC, CLIENT, 6) == 0)
                n[msg->type]++;
        }
        return n;
    }

    // Whatever this flow left: nothing of it in the data plane.
    void expect_clean()
    {
        EXPECT_EQ(nodes(), base_nodes);
        EXPECT_EQ(num_flows(), 0u);
        EXPECT_EQ(vtrc_check(vtrc), 0) << "configure mode left open";
    }
};

// What reaches the far device's link (wan1) for a UDP port: the payloads
// of the IPv4 datagrams, read below the kernel's own stack (a source
// address of this namespace would be refused by it).
struct Peer {
    int fd = -1;
    uint16_t port;
    explicit Peer(uint16_t p) : port(p)
    {
        fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = (int)if_nametoindex("wan1");
        if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Peer()
    {
        if (fd >= 0)
            close(fd);
    }
    std::vector<uint8_t> receive(int timeout_ms = 5000)
    {
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return {};
            std::vector<uint8_t> buf(4096);
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 28)
                continue;
            size_t ihl = (buf[0] & 0x0f) * 4u;
            if (buf[9] != IPPROTO_UDP || (size_t)n < ihl + 8 ||
                (buf[ihl + 2] << 8 | buf[ihl + 3]) != port)
                continue;
            return std::vector<uint8_t>(buf.begin() + (long)ihl + 8, buf.begin() + n);
        }
    }
};

// A client frame on a radio flow with no local service asks the controller
// (one FlowRequest, the first frame held, later ones not); the FlowInstall
// that answers connects the flow to the remote service through a tunnel and
// the held frame goes out through it.  Removal leaves nothing behind.
TEST_F(Road, FlowRequestAnsweredByInstallReplaysTheHeldFrame)
{
    Peer peer(47000);
    ASSERT_GE(peer.fd, 0);
    ready();
    // Everything the daemon logs at the highest level: no key in it.
    std::string log_path = h.dir.file("road.log");
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    ASSERT_EQ(log_open_fd(log_fd, LOG_DEBUG4, ~0u, 0), 0);
    const uint8_t remote_service[16] = {0x42};
    struct covrad_flow *flow = radio_flow(remote_service);
    ASSERT_NE(flow, nullptr);
    ASSERT_NE(flow->mib.covraVtrRadioNodeId, 0u);
    EXPECT_EQ(flow->mib.covraRadioIfIndex, radio->mib.covraRadioIfIndex);
    EXPECT_EQ(num_flows(), 1u);
    uint8_t bssid[6];
    memcpy(bssid, flow->mib.covraBSSID, 6);

    silent = true;
    struct packet *first = auth_frame(bssid, 1);
    struct packet *second = auth_frame(bssid, 2);
    covrad_radio_flow_frame(flow, first);
    covrad_radio_flow_frame(flow, second);
    packet_release(first);
    packet_release(second);
    EXPECT_EQ(flow->num_packets, 1u);
    EXPECT_EQ(flow->num_bytes, 30u);
    EXPECT_EQ(flow->mib.covraVtrRouteNodeId, 0u);
    ASSERT_TRUE(run_until([&] { return count(COVRA_MSG_FLOW_REQUEST) == 1; }));
    uint32_t session = flow->session;
    EXPECT_NE(session, 0u);

    // The controller answers now.
    silent = false;
    ASSERT_TRUE(run_until([&] { return flow->mib.covraVtrRouteNodeId != 0; }, 20000));
    EXPECT_EQ(flow->num_packets, 0u);
    EXPECT_EQ(flow->num_bytes, 0u);
    EXPECT_NE(flow->mib.covraVtrTunnelNodeId, 0u);
    EXPECT_EQ(nodes(VTRD_NODE_ROUTE).count(flow->mib.covraVtrRouteNodeId), 1u);
    EXPECT_EQ(nodes(VTRD_NODE_TUNNEL).count(flow->mib.covraVtrTunnelNodeId), 1u);
    EXPECT_EQ(flow->mib.covraTunnelIfIndex, ctl->port.covraPortIfIndex);
    EXPECT_EQ(flow->mib.covraFlowKeepalive, 300u);
    EXPECT_EQ(flow->mib.covraRemotePort.sin6_family, AF_INET);
    EXPECT_EQ(flow->mib.covraLocalPort.sin6_family, AF_INET);
    struct dot11_lsta_mib lsta;
    ASSERT_EQ(vtrc_get_lsta(vtrc, flow->mib.covraVtrRouteNodeId, &flow->mib.covraVtrFlowId, &lsta),
              0);
    EXPECT_EQ(lsta.inactivityPeriod, 300);

    // The held Authentication, retried, through the tunnel to the far end
    // (the client's address there is the flow's name for it).
    std::vector<uint8_t> got = peer.receive();
    ASSERT_GE(got.size(), 30u);
    EXPECT_EQ(got[0], 0xb0);
    EXPECT_EQ(got[1] & 0x08, 0x08) << "Retry flag";
    EXPECT_EQ(memcmp(&got[4], bssid, 6), 0) << testsupport::hex(got);
    EXPECT_EQ(memcmp(&got[10], flow->mib.covraVtrFlowId.second, 6), 0) << testsupport::hex(got);
    EXPECT_EQ(got[24] | got[25] << 8, 0) << "open system";
    EXPECT_EQ(got[26], 1) << "transaction 1";

    // Removed by the controller: nothing of it stays.
    Covra_PDU_t remove = pdu_of(Covra_PDU_PR_flowRemove);
    set_octets(&remove.choice.flowRemove.bssId, bssid, 6);
    set_octets(&remove.choice.flowRemove.clientId, CLIENT, 6);
    remove.choice.flowRemove.sessionId = session + 1;
    EXPECT_EQ(ask(remove), StatusCode_missing);
    EXPECT_EQ(covrad_table_find_flow(ctl->table, bssid, CLIENT), flow);
    remove.choice.flowRemove.sessionId = session;
    EXPECT_EQ(ask(remove), StatusCode_success);
    EXPECT_EQ(covrad_table_find_flow(ctl->table, bssid, CLIENT), nullptr);
    expect_clean();
    EXPECT_EQ(radio->mib.covraRadioActiveFlows, 0u);

    log_close();
    std::string logs = testsupport::read_file(log_path);
    EXPECT_NE(logs.find("Connected flow"), std::string::npos);
    uint8_t tunnel_key[16];
    covra_tunnel_key(tunnel_key, SESSION_KEY);
    for (std::string secret :
         {testsupport::hex({tunnel_key, 16}), testsupport::hex({SESSION_KEY, 16}),
          testsupport::hex({SESSION_KEY + 16, 16})}) {
        // As one run of digits, and as the PDU printer spaces bytes out.
        std::string spaced;
        for (size_t i = 0; i < 8; i++)
            spaced += secret.substr(2 * i, 2) + " ";
        for (std::string text : {secret, spaced}) {
            EXPECT_EQ(logs.find(text), std::string::npos) << text;
            for (char &c : text)
                c = (char)toupper((unsigned char)c);
            EXPECT_EQ(logs.find(text), std::string::npos) << text;
        }
    }
}

// Each of the three graphs, built and torn down: its nodes and flows in
// the data plane while connected, none after removal.
TEST_F(Road, EachConnectGraphAndItsRemoval)
{
    ready();
    // Local: the radio's flow of a service of this device.
    {
        SCOPED_TRACE("local");
        struct covrad_flow *flow = radio_flow(service->mib.covraServiceId);
        ASSERT_NE(flow, nullptr);
        struct packet *p = auth_frame(flow->mib.covraBSSID);
        ASSERT_EQ(covrad_ctl_start_flow(flow, p), 0) << strerror(errno);
        packet_release(p);
        EXPECT_EQ(flow->num_packets, 0u);
        EXPECT_EQ(count(COVRA_MSG_FLOW_REQUEST), 0u);
        EXPECT_EQ(flow->service, service);
        ASSERT_NE(flow->vap, nullptr);
        EXPECT_EQ(flow->mib.covraVtrServiceNodeId, flow->vap->mib.covraVtrNodeId);
        EXPECT_EQ(memcmp(&flow->vap->mib.covraVtrBroadcastId, &flow->mib.covraVtrBroadcastId, 12),
                  0);
        EXPECT_EQ(nodes(VTRD_NODE_ROUTE).size(), 1u);
        EXPECT_EQ(nodes(VTRD_NODE_SERVICE).size(), 1u);
        EXPECT_EQ(flow->mib.covraVtrTunnelNodeId, 0u);
        EXPECT_EQ(num_flows(), 2u); // the broadcast and the client flow
        // Already connected: nothing more.
        EXPECT_EQ(covrad_ctl_start_flow(flow, nullptr), 0);
        EXPECT_EQ(nodes(VTRD_NODE_ROUTE).size(), 1u);
        covrad_ctl_remove_flow(ctl, flow);
        expect_clean();
        EXPECT_EQ(service->mib.covraServiceActiveFlows, 0u);
        EXPECT_EQ(service->mib.covraServiceActiveBSSIDs, 0u);
    }
    // Radio here, service elsewhere: a FlowInstall for the radio's flow.
    {
        SCOPED_TRACE("radio to remote service");
        const uint8_t remote_service[16] = {0x42};
        struct covrad_flow *flow = radio_flow(remote_service, 7);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(
            ask(install_pdu(radio->mib.covraRadioId, flow->mib.covraBSSID, remote_service, 7)),
            StatusCode_success);
        EXPECT_EQ(flow->session, 7u);
        EXPECT_EQ(nodes(VTRD_NODE_ROUTE).size(), 1u);
        EXPECT_EQ(nodes(VTRD_NODE_TUNNEL).size(), 1u);
        EXPECT_EQ(num_flows(), 2u);
        covrad_ctl_remove_flow(ctl, flow);
        expect_clean();
    }
    // Service here, radio elsewhere.
    {
        SCOPED_TRACE("service to remote radio");
        EXPECT_EQ(ask(install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, 9)),
                  StatusCode_success);
        struct covrad_flow *flow = covrad_table_find_flow(ctl->table, REMOTE_BSSID, CLIENT);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->service, service);
        EXPECT_NE(flow->mib.covraVtrPmtuNodeId, 0u);
        EXPECT_EQ(nodes(VTRD_NODE_ROUTE).size(), 1u);
        EXPECT_EQ(nodes(VTRD_NODE_TUNNEL).size(), 1u);
        EXPECT_EQ(nodes(VTRD_NODE_PMTU).size(), 1u);
        EXPECT_EQ(nodes(VTRD_NODE_SERVICE).size(), 1u);
        EXPECT_EQ(num_flows(), 2u);
        // What `vtr` shows of it while connected.
        std::string exe = VANTRELD_EXE;
        exe.replace(exe.size() - strlen("vantreld"), std::string::npos, "vtr");
        testsupport::RunResult r =
            testsupport::run({"env", "RUNDIR=" + h.dir.path(), exe, "-p",
                              std::to_string(h.vantreld.pid()), "dump", "flows"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(testsupport::mac_text(CLIENT)), std::string::npos) << r.out;
        Covra_PDU_t remove = pdu_of(Covra_PDU_PR_flowRemove);
        set_octets(&remove.choice.flowRemove.bssId, REMOTE_BSSID, 6);
        set_octets(&remove.choice.flowRemove.clientId, CLIENT, 6);
        remove.choice.flowRemove.sessionId = 9;
        EXPECT_EQ(ask(remove), StatusCode_success);
        expect_clean();
        r = testsupport::run({"env", "RUNDIR=" + h.dir.path(), exe, "-p",
                              std::to_string(h.vantreld.pid()), "dump", "flows"});
        EXPECT_EQ(r.out.find(testsupport::mac_text(CLIENT)), std::string::npos) << r.out;
    }
}

// A step of a connection that fails takes back what the connection added:
// no node or flow stays, configure mode is closed, FlowInstall answers
// failure and the flow is gone.
TEST_F(Road, AFailedConnectLeavesNothing)
{
    ready();
    ASSERT_NO_FATAL_FAILURE(use_refuser());
    const uint8_t remote_service[16] = {0x42};
    struct Case {
        const char *name;
        std::function<void()> spoil, mend;
        bool local_radio, local_service;
    };
    uint32_t wan = ctl->port.covraPortIfIndex;
    auto wan_back = [&] { ctl->port.covraPortIfIndex = wan; };
    auto bad_wan = [&] { ctl->port.covraPortIfIndex = 999999; };
    struct mempool *vaps = ctl->vap_pool;
    struct mempool *empty = nullptr;
    std::vector<void *> taken;
    auto no_vaps = [&] {
        struct mempool_info o = mempool_defaults;
        snprintf(o.memName, sizeof(o.memName), "no vaps");
        o.memOptions = MEMPOOL_OPT_STATIC;
        o.memBlockSize = (uint32_t)sizeof(struct covrad_vap);
        empty = mempool_create(sizeof(struct covrad_vap), &o, "no vaps");
        while (void *p = mempool_zalloc(empty))
            taken.push_back(p);
        ctl->vap_pool = empty;
    };
    auto vaps_back = [&] { ctl->vap_pool = vaps; };
    auto lo_service = [&] { service->mib.covraServiceIfIndices[0] = 1; };
    uint32_t lan = service->mib.covraServiceIfIndices[0];
    auto lan_back = [&] { service->mib.covraServiceIfIndices[0] = lan; };
    // The tunnel's IP port has no socket of the WAN port to send from.
    const struct sockaddr_in wan4 = ctl->sock4;
    auto no_socket = [&] {
        ASSERT_EQ(vtrc_remove_socket(vtrc, (const struct sockaddr *)&wan4, nullptr), 0)
            << strerror(errno);
    };
    auto socket_back = [&] {
        struct vtrd_sock_mib sock = {};
        memcpy(sock.vtrSockAddress.bytes, &wan4, sizeof(wan4));
        sock.vtrSockProto = 1;
        sock.vtrSockDevice = wan;
        ASSERT_EQ(vtrc_add_socket(vtrc, &sock), 0) << strerror(errno);
    };
    // The data plane's record of the client flow, which follows the
    // broadcast flow's, comes back without an IP port.
    auto no_ip_port = [&] {
        refuser->rewrite(
            VANTRELD_MSG_ADD_FLOW,
            [](uint8_t *record, size_t length) {
                struct vtrd_flow_mib mib;
                ASSERT_GE(length, sizeof(mib));
                memcpy(&mib, record, sizeof(mib));
                for (struct vtrd_port &port : mib.vtrFlowPort)
                    if (vtrd_port_encap(port.vtrPortFlags) == VTRD_ENCAP_IP)
                        port.vtrPortFlags &= (uint16_t)~7u;
                memcpy(record, &mib, sizeof(mib));
            },
            1);
    };
    auto ip_port_back = [&] { refuser->rewrite(0, nullptr); };
    const Case cases[] = {
        // The route node refused after the tunnel node was made.
        {"radio: unknown WAN device", bad_wan, wan_back, true, false},
        {"service: unknown WAN device", bad_wan, wan_back, false, true},
        {"service: no VAP left", no_vaps, vaps_back, false, true},
        {"service: no Ethernet port", lo_service, lan_back, false, true},
        {"local: no VAP left", no_vaps, vaps_back, true, true},
        {"local: no Ethernet port", lo_service, lan_back, true, true},
        {"radio: WAN port without a socket", no_socket, socket_back, true, false},
        {"service: WAN port without a socket", no_socket, socket_back, false, true},
        {"radio: no IP port", no_ip_port, ip_port_back, true, false},
        {"service: no IP port", no_ip_port, ip_port_back, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct covrad_flow *flow = nullptr;
        if (c.local_radio) {
            flow = radio_flow(c.local_service ? service->mib.covraServiceId : remote_service, 3);
            ASSERT_NE(flow, nullptr);
        }
        std::set<uint32_t> before = nodes();
        size_t flows_before = num_flows();
        c.spoil();
        if (c.local_radio && c.local_service) {
            EXPECT_EQ(covrad_ctl_start_flow(flow, nullptr), -1);
            EXPECT_EQ(flow->mib.covraVtrRouteNodeId, 0u);
            EXPECT_EQ(flow->service, nullptr);
            EXPECT_EQ(nodes(), before);
            EXPECT_EQ(num_flows(), flows_before);
            EXPECT_EQ(vtrc_check(vtrc), 0);
            c.mend();
            covrad_ctl_remove_flow(ctl, flow);
        } else if (c.local_radio) {
            EXPECT_EQ(
                ask(install_pdu(radio->mib.covraRadioId, flow->mib.covraBSSID, remote_service, 3)),
                StatusCode_failure);
            c.mend();
        } else {
            EXPECT_EQ(ask(install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, 3)),
                      StatusCode_failure);
            c.mend();
        }
        EXPECT_EQ(covrad_table_count_flows(ctl->table), 0u);
        expect_clean();
        EXPECT_EQ(service->mib.covraServiceActiveFlows, 0u);
        EXPECT_EQ(service->mib.covraServiceActiveBSSIDs, 0u);
        if (empty) {
            ctl->vap_pool = vaps;
            for (void *p : taken)
                mempool_release(empty, p);
            taken.clear();
            mempool_put(empty);
            empty = nullptr;
        }
    }
}

// Each data-plane request of each of the three connections refused in
// turn: the connection answers failure and leaves the data plane's nodes
// and flows as they were, configure mode closed, no flow of its own in the
// table (the local one back on its radio alone) and the service with no
// flow or VAP; then the same connection goes through.
TEST_F(Road, ConnectStepsRefusedLeaveNothing)
{
    ready();
    ASSERT_NO_FATAL_FAILURE(use_refuser());
    const uint8_t remote_service[16] = {0x42};
    const uint32_t session = 3;
    struct Graph {
        const char *name;
        bool local_radio, local_service;
        // Requests whose refusal spoils only a notification: the read of
        // a new VAP's HMAC for New-VAP.
        size_t notes;
    };
    const Graph graphs[] = {
        {"local", true, true, 1},
        {"radio to remote service", true, false, 0},
        {"service to remote radio", false, true, 1},
    };
    for (const Graph &g : graphs) {
        SCOPED_TRACE(g.name);
        struct covrad_flow *flow = nullptr;
        std::set<uint32_t> nodes_before;
        size_t flows_before = 0;
        uint32_t vaps_before = 0;
        long code = -1;
        // A radio's flow is on its VIF before it is connected.
        auto prepare = [&] {
            flow = nullptr;
            if (g.local_radio)
                flow = radio_flow(g.local_service ? service->mib.covraServiceId : remote_service,
                                  session);
            nodes_before = nodes();
            flows_before = num_flows();
            vaps_before = ctl->vap_pool->info.memUsedObjects;
        };
        auto connect = [&] {
            if (g.local_radio && !flow)
                return -1;
            if (g.local_radio && g.local_service) {
                code = covrad_ctl_start_flow(flow, nullptr) == 0 ? StatusCode_success
                                                                 : StatusCode_failure;
            } else {
                Covra_PDU_t pdu =
                    g.local_radio ? install_pdu(radio->mib.covraRadioId, flow->mib.covraBSSID,
                                                remote_service, session)
                                  : install_pdu(REMOTE_RADIO, REMOTE_BSSID,
                                                service->mib.covraServiceId, session);
                code = covrad_ctl_flow_install(ctl, &pdu.choice.flowInstall, nullptr);
            }
            return code == StatusCode_success ? 0 : -1;
        };
        auto remove = [&] {
            while (struct covrad_flow *f = covrad_table_first_flow(ctl->table))
                covrad_ctl_remove_flow(ctl, f);
            expect_clean();
            EXPECT_EQ(service->mib.covraServiceActiveFlows, 0u);
            EXPECT_EQ(service->mib.covraServiceActiveBSSIDs, 0u);
        };
        auto clean = [&] {
            EXPECT_EQ(code, StatusCode_failure);
            EXPECT_EQ(vtrc_check(vtrc), 0) << "configure mode left open";
            EXPECT_EQ(ctl->vap_pool->info.memUsedObjects, vaps_before);
            EXPECT_EQ(service->mib.covraServiceActiveFlows, 0u);
            EXPECT_EQ(service->mib.covraServiceActiveBSSIDs, 0u);
            if (g.local_radio && g.local_service) {
                ASSERT_EQ(covrad_table_count_flows(ctl->table), 1u);
                EXPECT_EQ(flow->mib.covraVtrRouteNodeId, 0u);
                EXPECT_EQ(flow->service, nullptr);
                EXPECT_EQ(flow->vap, nullptr);
                EXPECT_NE(flow->mib.covraVtrRadioNodeId, 0u);
                EXPECT_EQ(nodes(), nodes_before);
                EXPECT_EQ(num_flows(), flows_before);
            } else {
                // FlowInstall took the flow away, with its share of the VIF.
                EXPECT_EQ(covrad_table_count_flows(ctl->table), 0u);
            }
            remove();
        };
        std::vector<uint32_t> steps;
        size_t failed = refuse_in_turn(*refuser, connect, remove, clean, prepare, &steps);
        std::string names;
        for (uint32_t type : steps)
            names += step_name(type) + ", ";
        EXPECT_EQ(failed + g.notes, steps.size()) << names;
        // Nothing a refusal left stands in its way.
        prepare();
        EXPECT_EQ(connect(), 0);
        remove();
    }
}

// FlowInstall against a flow of another session: a newer one replaces it,
// the same one changes nothing in the data plane, an older one nothing at
// all; FlowRemove of another session leaves it.
TEST_F(Road, InstallSessionOrdering)
{
    ready();
    ASSERT_EQ(ask(install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, 100)),
              StatusCode_success);
    struct covrad_flow *flow = covrad_table_find_flow(ctl->table, REMOTE_BSSID, CLIENT);
    ASSERT_NE(flow, nullptr);
    uint32_t route = flow->mib.covraVtrRouteNodeId;
    std::set<uint32_t> connected = nodes();

    struct Case {
        long session;
        bool rebuilt;
        uint32_t expect_session;
    } cases[] = {{100, false, 100},
                 {99, false, 100},
                 {100u + 0x80000000u - 1, true, 0x80000063},
                 {101, false, 0x80000063}}; // 101 is behind 0x80000063 by serial order
    for (const Case &c : cases) {
        SCOPED_TRACE(c.session);
        size_t informs = count(COVRA_MSG_FLOW_SERVICE_INFORM);
        EXPECT_EQ(
            ask(install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, c.session)),
            StatusCode_success);
        flow = covrad_table_find_flow(ctl->table, REMOTE_BSSID, CLIENT);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->session, c.expect_session);
        EXPECT_EQ(nodes().size(), connected.size());
        EXPECT_EQ(flow->mib.covraVtrRouteNodeId != route, c.rebuilt);
        route = flow->mib.covraVtrRouteNodeId;
        EXPECT_EQ(count(COVRA_MSG_FLOW_SERVICE_INFORM), informs);
        EXPECT_EQ(num_flows(), 2u);
    }
    Covra_PDU_t remove = pdu_of(Covra_PDU_PR_flowRemove);
    set_octets(&remove.choice.flowRemove.bssId, REMOTE_BSSID, 6);
    set_octets(&remove.choice.flowRemove.clientId, CLIENT, 6);
    remove.choice.flowRemove.sessionId = 100;
    EXPECT_EQ(ask(remove), StatusCode_missing);
    EXPECT_NE(covrad_table_find_flow(ctl->table, REMOTE_BSSID, CLIENT), nullptr);
    remove.choice.flowRemove.sessionId = 0x80000063;
    EXPECT_EQ(ask(remove), StatusCode_success);
    expect_clean();
}

// A socket address from its text and port, as the daemon keeps them.
struct sockaddr_in6 socket_address(const char *text, uint16_t port)
{
    struct sockaddr_in6 sa = {};
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&sa);
    if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &sa.sin6_addr) == 1) {
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
    }
    return sa;
}

std::string socket_text(const struct sockaddr_in6 &sa)
{
    char text[INET6_ADDRSTRLEN] = "-";
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&sa);
    if (sa.sin6_family == AF_INET)
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    else if (sa.sin6_family == AF_INET6)
        inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof(text));
    return std::string(text) + " port " + std::to_string(ntohs(sa.sin6_port));
}

// The flow's own end of its tunnel: the device's address as the controller
// sees it when the far end is in the same kind of network, else the WAN
// port's own address of the far end's family.  The unspecified address is
// of the loopback's kind.
TEST_F(Road, LocalAddressFollowsTheRemoteScope)
{
    ready();
    // An IPv6 address and socket of the WAN port too.
    ASSERT_EQ(ns.sh("ip -6 addr add 2001:db8::1/64 dev wan0 nodad && "
                    "ip -6 neigh replace 2001:db8::2 dev wan0 nud permanent lladdr "
                    "$(ip -br link show wan1 | awk '{print $3}')")
                  .status,
              0);
    struct vtrd_sock_mib sock = {};
    struct sockaddr_in6 wan6 = socket_address("2001:db8::1", 43000);
    memcpy(sock.vtrSockAddress.bytes, &wan6, sizeof(wan6));
    sock.vtrSockProto = 1;
    sock.vtrSockDevice = ctl->port.covraPortIfIndex;
    ASSERT_EQ(vtrc_add_socket(vtrc, &sock), 0) << strerror(errno);
    struct sockaddr_in6 control_before = ctl->mib.covraControlPort;
    memcpy(&ctl->sock6, &wan6, sizeof(wan6));
    const struct sockaddr_in6 wan4 = socket_address("192.0.2.1", 43000);
    struct Case {
        const char *control, *remote;
        enum { CONTROL, WAN4, WAN6 } local;
    } cases[] = {
        {"203.0.113.5", "198.51.100.7", Case::CONTROL}, // both public
        {"10.1.2.3", "198.51.100.7", Case::WAN4},       // private and public
        {"169.254.3.3", "198.51.100.7", Case::WAN4},    // link-local and public
        {"127.0.0.1", "198.51.100.7", Case::WAN4},      // loopback and public
        {"0.0.0.0", "198.51.100.7", Case::WAN4},        // unspecified and public
        {"2001:db8:5::5", "2001:db8::2", Case::CONTROL},
        {"fd00::5", "2001:db8::2", Case::WAN6},
        {"::", "2001:db8::2", Case::WAN6},
        {"203.0.113.5", "2001:db8::2", Case::WAN6}, // another family
    };
    long session = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.control) + " to " + c.remote);
        ctl->mib.covraControlPort = socket_address(c.control, 5000);
        struct sockaddr_in6 remote = socket_address(c.remote, 47000);
        Covra_PDU_t pdu =
            install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, ++session);
        PortAddress_t *port = &pdu.choice.flowInstall.dataPort;
        if (remote.sin6_family == AF_INET6) {
            port->inet.present = PortAddress__inet_PR_ipv6;
            set_octets(&port->inet.choice.ipv6, remote.sin6_addr.s6_addr, 16);
        } else {
            set_octets(&port->inet.choice.ip,
                       &reinterpret_cast<const struct sockaddr_in *>(&remote)->sin_addr, 4);
        }
        ASSERT_EQ(ask(pdu), StatusCode_success);
        struct covrad_flow *flow = covrad_table_find_flow(ctl->table, REMOTE_BSSID, CLIENT);
        ASSERT_NE(flow, nullptr);
        ASSERT_NE(flow->mib.covraVtrRouteNodeId, 0u);
        const struct sockaddr_in6 &want = c.local == Case::CONTROL ? ctl->mib.covraControlPort
                                          : c.local == Case::WAN4  ? wan4
                                                                   : wan6;
        EXPECT_EQ(socket_text(flow->mib.covraLocalPort), socket_text(want));
        EXPECT_EQ(socket_text(flow->mib.covraRemotePort), socket_text(remote));
        covrad_ctl_remove_flow(ctl, flow);
        expect_clean();
    }
    ctl->mib.covraControlPort = control_before;
    memset(&ctl->sock6, 0, sizeof(ctl->sock6));
    EXPECT_EQ(vtrc_remove_socket(vtrc, reinterpret_cast<const struct sockaddr *>(&wan6), nullptr),
              0)
        << strerror(errno);
}

// The controller's session key does not outlive the FlowInstall that
// carried it, whatever the answer.
TEST_F(Road, SessionKeyWipedFromTheInstall)
{
    ready();
    const uint8_t bssid[6] = {0x02, 0x55, 0, 0, 0, 1};
    struct Case {
        const char *name;
        const uint8_t *radio_id, *bssid;
        long session, code;
    } cases[] = {
        {"connected", REMOTE_RADIO, REMOTE_BSSID, 40, StatusCode_success},
        {"older session", REMOTE_RADIO, REMOTE_BSSID, 39, StatusCode_success},
        {"refused", nullptr, bssid, 41, StatusCode_failure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t key[32];
        memcpy(key, SESSION_KEY, sizeof(key));
        Covra_PDU_t pdu = install_pdu(c.radio_id ? c.radio_id : radio->mib.covraRadioId, c.bssid,
                                      service->mib.covraServiceId, c.session);
        set_octets(&pdu.choice.flowInstall.sessionKey, key, sizeof(key));
        EXPECT_EQ(covrad_ctl_flow_install(ctl, &pdu.choice.flowInstall, nullptr), c.code);
        EXPECT_EQ(testsupport::hex({key, sizeof(key)}), std::string(64, '0'));
    }
    covrad_ctl_remove_flow(ctl, covrad_table_find_flow(ctl->table, REMOTE_BSSID, CLIENT));
    expect_clean();
}

// A FlowInstall for a radio of this device whose client has no flow
// installed on it answers failure and makes nothing; a data port of no
// usable family too.
TEST_F(Road, InstallRefusals)
{
    ready();
    const uint8_t remote_service[16] = {0x42};
    const uint8_t bssid[6] = {0x02, 0x55, 0, 0, 0, 1};
    EXPECT_EQ(ask(install_pdu(radio->mib.covraRadioId, bssid, remote_service, 5)),
              StatusCode_failure);
    EXPECT_EQ(covrad_table_count_flows(ctl->table), 0u);
    // No data port family the tunnel can use (the encoder would refuse to
    // send it, so it is handed over as decoded).
    Covra_PDU_t pdu = install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, 5);
    pdu.choice.flowInstall.dataPort.inet.present = PortAddress__inet_PR_NOTHING;
    EXPECT_EQ(covrad_ctl_flow_install(ctl, &pdu.choice.flowInstall, nullptr), StatusCode_failure);
    EXPECT_EQ(covrad_table_count_flows(ctl->table), 0u);
    expect_clean();
}

// A client that associates before the controller installs its flow is
// started by the FlowInstall: one start inform and one New-Flow; removal
// sends one stop inform, which the removal does not cancel, and one
// Delete-Flow; the same session installed again restarts the link at 1
// and tells the subscribers of the flow anew, an older one neither.
TEST_F(Road, EarlyAssociationAndTheInforms)
{
    ready();
    std::unique_ptr<covradrig::Subscriber> sub =
        subscribe({COVRAD_MSG_NEW_FLOW, COVRAD_MSG_DELETE_FLOW});
    ASSERT_TRUE(sub && sub->ok());
    using Notes = std::map<uint32_t, size_t>;
    const uint8_t remote_service[16] = {0x42};
    struct covrad_flow *flow = radio_flow(remote_service, 4);
    ASSERT_NE(flow, nullptr);
    covrad_ctl_associate_flow(flow);
    EXPECT_TRUE(covrad_table_flow_associated(flow));
    EXPECT_EQ(count(COVRA_MSG_FLOW_RADIO_INFORM), 0u);
    EXPECT_EQ(flow_notes(*sub), Notes{}) << "started before it is connected";
    uint8_t bssid[6];
    memcpy(bssid, flow->mib.covraBSSID, 6);
    ASSERT_EQ(ask(install_pdu(radio->mib.covraRadioId, bssid, remote_service, 4)),
              StatusCode_success);
    ASSERT_TRUE(run_until([&] { return inform_events.size() == 1; }));
    EXPECT_EQ(inform_events[0], FlowEvent_start);
    EXPECT_EQ(inform_links[0], 1);
    EXPECT_FALSE(timer_ispending(&flow->timer)) << "an associated flow has no deadline";
    EXPECT_EQ(flow_notes(*sub), (Notes{{COVRAD_MSG_NEW_FLOW, 1}}));

    // The same session again: the link restarts.
    ASSERT_EQ(ask(install_pdu(radio->mib.covraRadioId, bssid, remote_service, 4)),
              StatusCode_success);
    ASSERT_TRUE(run_until([&] { return inform_events.size() == 2; }));
    EXPECT_EQ(inform_events[1], FlowEvent_start);
    EXPECT_EQ(inform_links[1], 1);
    EXPECT_EQ(flow_notes(*sub), (Notes{{COVRAD_MSG_NEW_FLOW, 1}}));

    // An older session: nothing restarts.  A start inform it sent would
    // come before the stop inform below.
    ASSERT_EQ(ask(install_pdu(radio->mib.covraRadioId, bssid, remote_service, 3)),
              StatusCode_success);
    EXPECT_EQ(flow->session, 4u);
    EXPECT_EQ(flow_notes(*sub), Notes{});

    covrad_ctl_remove_flow(ctl, flow);
    ASSERT_TRUE(run_until([&] { return inform_events.size() == 3; }));
    EXPECT_EQ(inform_events[2], FlowEvent_stop);
    EXPECT_EQ(count(COVRA_MSG_FLOW_RADIO_INFORM), 3u);
    EXPECT_EQ(count(COVRA_MSG_FLOW_SERVICE_INFORM), 0u);
    EXPECT_EQ(flow_notes(*sub), (Notes{{COVRAD_MSG_DELETE_FLOW, 1}}));
    expect_clean();
}

// The controller's inform interval arms periodic update informs; a
// disassociation with reason 8 of a tunnelled flow reports network timeout
// and expires it at once.
TEST_F(Road, UpdateInformsAndExpiry)
{
    ready();
    script[COVRA_MSG_FLOW_RADIO_INFORM] = [this](struct covra_session *s, const Covra_PDU_t *pdu,
                                                 uint32_t id) {
        inform_events.push_back(pdu->choice.flowRadioInform.flowEvent);
        inform_links.push_back((long)pdu->choice.flowRadioInform.flowReason);
        Covra_PDU_t reply = pdu_of(Covra_PDU_PR_flowInformAccept);
        static unsigned long interval = 2;
        reply.choice.flowInformAccept.informInterval = &interval;
        covra_response(s, &reply, id);
    };
    const uint8_t remote_service[16] = {0x42};
    struct covrad_flow *flow = radio_flow(remote_service, 4);
    ASSERT_NE(flow, nullptr);
    uint8_t bssid[6];
    memcpy(bssid, flow->mib.covraBSSID, 6);
    ASSERT_EQ(ask(install_pdu(radio->mib.covraRadioId, bssid, remote_service, 4)),
              StatusCode_success);
    covrad_ctl_associate_flow(flow);
    ASSERT_TRUE(run_until([&] { return inform_events.size() >= 3; }, 10000));
    EXPECT_EQ(inform_events[0], FlowEvent_start);
    EXPECT_EQ(inform_events[1], FlowEvent_update);
    EXPECT_EQ(inform_events[2], FlowEvent_update);

    size_t before = inform_events.size();
    covrad_ctl_disassociate_flow(flow, 8);
    ASSERT_TRUE(run_until([&] { return inform_events.size() > before; }));
    EXPECT_EQ(inform_events[before], FlowEvent_stop);
    EXPECT_EQ(inform_links[before], FlowReason_network_timeout);
    // Expired at once: its tunnel goes, the radio installation stays.
    ASSERT_TRUE(run_until([&] { return flow->mib.covraVtrTunnelNodeId == 0; }));
    EXPECT_EQ(covrad_table_find_flow(ctl->table, bssid, CLIENT), flow);
    EXPECT_NE(flow->mib.covraVtrRadioNodeId, 0u);
    EXPECT_EQ(num_flows(), 1u);
}

// The controller answers the start informs only after the client left:
// the answer arms no update informs, and the flow still goes on the
// deadline its leaving set.
TEST_F(Road, InformAnsweredAfterTheClientLeft)
{
    ready();
    std::set<uint32_t> held_ids;
    std::vector<std::pair<struct covra_session *, uint32_t>> held;
    for (unsigned type : {COVRA_MSG_FLOW_RADIO_INFORM, COVRA_MSG_FLOW_SERVICE_INFORM})
        script[type] = [&](struct covra_session *s, const Covra_PDU_t *pdu, uint32_t id) {
            long event = pdu->present == Covra_PDU_PR_flowRadioInform
                             ? pdu->choice.flowRadioInform.flowEvent
                             : pdu->choice.flowServiceInform.flowEvent;
            if (event == FlowEvent_stop) {
                inform_events.push_back(event);
                Covra_PDU_t ok = pdu_of(Covra_PDU_PR_status);
                covra_response(s, &ok, id);
            } else if (held_ids.insert(id).second) {
                inform_events.push_back(event);
                held.emplace_back(s, id);
            }
        };
    struct covrad_flow *flow = radio_flow(service->mib.covraServiceId);
    ASSERT_NE(flow, nullptr);
    flow->mib.covraInstallTimeout = 3;
    ASSERT_EQ(covrad_ctl_start_flow(flow, nullptr), 0) << strerror(errno);
    covrad_ctl_associate_flow(flow);
    ASSERT_TRUE(run_until([&] { return held.size() == 2; }));
    covrad_ctl_disassociate_flow(flow, 3);
    ASSERT_TRUE(run_until([&] { return inform_events.size() == 4; }));
    for (auto [s, id] : held) {
        Covra_PDU_t reply = pdu_of(Covra_PDU_PR_flowInformAccept);
        static unsigned long interval = 1;
        reply.choice.flowInformAccept.informInterval = &interval;
        covra_response(s, &reply, id);
    }
    ASSERT_TRUE(run_until([&] { return covrad_table_count_flows(ctl->table) == 0; }, 20000));
    EXPECT_EQ(std::count(inform_events.begin(), inform_events.end(), (long)FlowEvent_update), 0);
    expect_clean();
}

// A connected flow whose client never associates goes when its connect
// timeout passes, and with it its VAP and every data-plane object.
TEST_F(Road, UnassociatedFlowExpires)
{
    ready();
    struct covrad_flow *flow = radio_flow(service->mib.covraServiceId);
    ASSERT_NE(flow, nullptr);
    flow->mib.covraInstallTimeout = 5;
    ASSERT_EQ(covrad_ctl_start_flow(flow, nullptr), 0) << strerror(errno);
    EXPECT_EQ(flow->mib.covraConnectTimeout, 5u);
    ASSERT_TRUE(timer_ispending(&flow->timer));
    ASSERT_TRUE(run_until([&] { return covrad_table_count_flows(ctl->table) == 0; }, 20000));
    expect_clean();
    EXPECT_EQ(service->mib.covraServiceActiveFlows, 0u);
}

// Two clients on one VAP: the newer one goes, and the VAP's group traffic
// (its group key) goes through the older one's broadcast flow.
TEST_F(Road, GroupKeyAfterTheNewerClientLeaves)
{
    ready();
    const uint8_t other[6] = {0x02, 0xcc, 0, 0, 0, 2};
    ASSERT_EQ(ask(install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, 3)),
              StatusCode_success);
    ASSERT_EQ(
        ask(install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, 3, 47000, other)),
        StatusCode_success);
    struct covrad_flow *older = covrad_table_find_flow(ctl->table, REMOTE_BSSID, CLIENT);
    struct covrad_flow *newer = covrad_table_find_flow(ctl->table, REMOTE_BSSID, other);
    ASSERT_TRUE(older && newer);
    ASSERT_EQ(older->vap, newer->vap);
    struct covrad_vap *vap = older->vap;
    EXPECT_EQ(memcmp(&vap->mib.covraVtrBroadcastId, &newer->mib.covraVtrBroadcastId, 12), 0);
    covrad_ctl_disconnect_flow(newer);
    EXPECT_EQ(memcmp(&vap->mib.covraVtrBroadcastId, &older->mib.covraVtrBroadcastId, 12), 0);
    const uint8_t gtk[16] = {1, 2, 3};
    EXPECT_EQ(covrad_vap_install_key(vap, nullptr, 0x04ac0f00, 1, gtk, 16), 0) << strerror(errno);
    covrad_ctl_disconnect_flow(older);
    expect_clean();
}

// A flow removed from inside its VAP's authenticator, the VAP's only flow:
// the authenticator is done with it before the VAP and the station go.
TEST_F(Road, RemovedInsideItsAuthenticator)
{
    ready();
    ASSERT_EQ(ask(install_pdu(REMOTE_RADIO, REMOTE_BSSID, service->mib.covraServiceId, 3)),
              StatusCode_success);
    struct covrad_flow *flow = covrad_table_find_flow(ctl->table, REMOTE_BSSID, CLIENT);
    ASSERT_NE(flow, nullptr);
    ASSERT_NE(flow->vap, nullptr);
    static struct covrad_ctl *the_ctl;
    static void (*original)(struct dot11_rsna *, struct packet *);
    static int calls;
    the_ctl = ctl;
    calls = 0;
    original = flow->vap->auth.ops.send_mlme;
    // Its answer to the station's Authentication is the last thing of it.
    flow->vap->auth.ops.send_mlme = [](struct dot11_rsna *rsna, struct packet *p) {
        calls++;
        original(rsna, p);
        covrad_ctl_remove_flow(the_ctl, container_of(rsna, struct covrad_flow, sta));
    };
    uint8_t f[30] = {0xb0, 0x00};
    memcpy(f + 4, REMOTE_BSSID, 6);
    memcpy(f + 10, CLIENT, 6);
    memcpy(f + 16, REMOTE_BSSID, 6);
    f[26] = 1; // open system, transaction 1
    struct packet *p = packet_alloc(ctl->packet_pool, sizeof(f));
    memcpy(p->data, f, sizeof(f));
    covrad_service_recv_mlme(flow, p);
    packet_release(p);
    EXPECT_GE(calls, 1);
    ASSERT_TRUE(run_until([&] { return covrad_table_count_flows(ctl->table) == 0; }));
    EXPECT_EQ(service->mib.covraServiceActiveBSSIDs, 0u);
    expect_clean();
}

} // namespace

namespace
{

// A WPA2-PSK station (computing its keys from the passphrase itself) on the
// simulated radio's air, with its flow installed and connected to the
// service here beforehand: the 4-way and group handshakes complete and the
// data plane holds its keys; a wrong passphrase installs none.  Everything
// logged meanwhile at the highest level holds none of the keys.
TEST_F(Road, StationHandshakesThroughTheLocalGraph)
{
    ready();
    const std::string passphrase = "correct horse battery";
    ASSERT_NO_FATAL_FAILURE(use_wpa2(passphrase));
    testsupport::LogCapture capture(LOG_TRACE);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> keys = {
        {"PMK",
         {service->config.dot11RSNAConfigPSKValue, service->config.dot11RSNAConfigPSKValue + 32}}};
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right passphrase" : "wrong passphrase");
        struct covrad_flow *flow = radio_flow(service->mib.covraServiceId);
        ASSERT_NE(flow, nullptr);
        ASSERT_EQ(covrad_ctl_start_flow(flow, nullptr), 0) << strerror(errno);
        ASSERT_NE(flow->vap, nullptr);
        testsupport::LineChild sta(
            station(flow->mib.covraBSSID, right ? passphrase : passphrase + "!"));
        std::string all = handshake(sta, flow->mib.covraBSSID);
        uint8_t tsc[8];
        if (right) {
            EXPECT_NE(all.find("event ptk-installed"), std::string::npos) << all;
            EXPECT_NE(all.find("event gtk"), std::string::npos) << all;
            EXPECT_TRUE(covrad_table_flow_associated(flow));
            EXPECT_EQ(covrad_vap_get_key_tsc(flow->vap, flow, 0, tsc), 0) << strerror(errno);
            EXPECT_EQ(covrad_vap_get_key_tsc(flow->vap, nullptr, 1, tsc), 0) << strerror(errno);
            // "keys <KCK KEK TK ...> <GTK>", as the station derived them.
            std::vector<std::string> reported = sta.cmd("keys");
            ASSERT_FALSE(reported.empty());
            std::istringstream words(reported[0]);
            std::string word, ptk, gtk;
            words >> word >> ptk >> gtk;
            ASSERT_EQ(word, "keys") << reported[0];
            ASSERT_GE(ptk.size(), 96u) << reported[0];
            ASSERT_NE(gtk, "-") << reported[0];
            const char *const parts[] = {"KCK", "KEK", "TK"};
            for (size_t i = 0; i < 3; i++)
                keys.emplace_back(parts[i], testsupport::unhex(ptk.substr(32 * i, 32)));
            keys.emplace_back("GTK", testsupport::unhex(gtk));
        } else {
            EXPECT_EQ(all.find("event ptk-installed"), std::string::npos) << all;
            EXPECT_NE(covrad_vap_get_key_tsc(flow->vap, flow, 0, tsc), 0);
        }
        covrad_ctl_remove_flow(ctl, flow);
        expect_clean();
    }
    ASSERT_EQ(keys.size(), 5u);
    std::string logs = capture.all() + testsupport::read_file(h.dir.file("vantreld.log"));
    EXPECT_NE(logs.find("Created data plane service node"), std::string::npos);
    for (const auto &[name, key] : keys)
        testsupport::expect_no_key_hex(logs, name, key);
}

// The station's traffic through the local graph: its protected echo request
// to a host on the service's wired side comes out there, and the host's
// reply comes back to it protected with its own key.
TEST_F(Road, StationPingsTheWiredSideThroughTheLocalGraph)
{
    ready();
    struct covrad_flow *flow = nullptr;
    std::vector<uint8_t> ip;
    ASSERT_NO_FATAL_FAILURE(ping(&flow, &ip));
    ASSERT_GE(ip.size(), 28u);
    size_t ihl = (ip[0] & 0x0fu) * 4u;
    EXPECT_EQ(ip[9], IPPROTO_ICMP);
    EXPECT_EQ(testsupport::hex({&ip[12], 8}), "0a3900010a390002");
    EXPECT_EQ(ip[ihl], 0) << "echo reply";
    covrad_ctl_remove_flow(ctl, flow);
    expect_clean();
}

// The data plane's port record of `encap` in a flow record, or null.
const struct vtrd_port *port_of(const struct vtrd_flow_mib &mib, unsigned encap)
{
    for (const struct vtrd_port &port : mib.vtrFlowPort)
        if ((port.vtrPortFlags & 7u) == encap)
            return &port;
    return nullptr;
}

// After real traffic the flow's refresh holds what the data plane counted
// on its service side (less the Ethernet header), and the VIF, radio, VAP
// and service grew by as much; a refresh with nothing new adds nothing.
// Removing the flow, the last on its broadcast flow, adds that broadcast
// flow's final count to the radio once, and later readings add nothing.
TEST_F(Road, FlowCountersEqualTheDataPlanes)
{
    ready();
    // Nothing from the host's own stack on the wired side but what the
    // test sends.
    ASSERT_EQ(ns.sh("sysctl -qw net.ipv6.conf.lan1.disable_ipv6=1").status, 0);
    const struct covraRadio radio0 = radio->mib;
    const struct covraService service0 = service->mib;
    struct covrad_flow *flow = nullptr;
    std::vector<uint8_t> ip;
    ASSERT_NO_FATAL_FAILURE(ping(&flow, &ip));

    time_update();
    ASSERT_EQ(covrad_ctl_update_flow(flow), 0) << strerror(errno);
    struct vtrd_flow_mib record;
    ASSERT_EQ(vtrc_get_flow(vtrc, &flow->mib.covraVtrFlowId, &record), 0) << strerror(errno);
    const struct vtrd_port *lan = port_of(record, 3);
    ASSERT_NE(lan, nullptr);
    EXPECT_EQ(port_of(record, 4), nullptr) << "a local flow has no tunnel";
    const struct covraCounters c = flow->mib.covraCounters;
    EXPECT_GE(c.covraUploadPackets, 1u);
    EXPECT_GE(c.covraDownloadPackets, 1u);
    EXPECT_EQ(c.covraUploadPackets, lan->vtrOutputPackets);
    EXPECT_EQ(c.covraDownloadPackets, lan->vtrInputPackets);
    EXPECT_EQ(c.covraUploadBytes, lan->vtrOutputOctets - 14u * lan->vtrOutputPackets);
    EXPECT_EQ(c.covraDownloadBytes, lan->vtrInputOctets - 14u * lan->vtrInputPackets);
    EXPECT_EQ(radio->mib.covraUploadPackets - radio0.covraUploadPackets, c.covraUploadPackets);
    EXPECT_EQ(radio->mib.covraDownloadPackets - radio0.covraDownloadPackets,
              c.covraDownloadPackets);
    EXPECT_EQ(radio->mib.covraUploadBytes - radio0.covraUploadBytes, c.covraUploadBytes);
    EXPECT_EQ(radio->mib.covraDownloadBytes - radio0.covraDownloadBytes, c.covraDownloadBytes);
    EXPECT_EQ(service->mib.covraUploadPackets - service0.covraUploadPackets, c.covraUploadPackets);
    EXPECT_EQ(service->mib.covraDownloadPackets - service0.covraDownloadPackets,
              c.covraDownloadPackets);
    EXPECT_EQ(service->mib.covraUploadBytes - service0.covraUploadBytes, c.covraUploadBytes);
    EXPECT_EQ(service->mib.covraDownloadBytes - service0.covraDownloadBytes, c.covraDownloadBytes);
    ASSERT_NE(flow->vif, nullptr);
    EXPECT_EQ(flow->vif->mib.covraUploadPackets, c.covraUploadPackets);
    EXPECT_EQ(flow->vif->mib.covraDownloadPackets, c.covraDownloadPackets);
    ASSERT_NE(flow->vap, nullptr);
    EXPECT_EQ(flow->vap->mib.covraUploadPackets, c.covraUploadPackets);
    EXPECT_EQ(flow->vap->mib.covraDownloadPackets, c.covraDownloadPackets);
    time_update();
    ASSERT_EQ(covrad_ctl_update_flow(flow), 0) << strerror(errno);
    EXPECT_EQ(memcmp(&flow->mib.covraCounters, &c, sizeof(c)), 0);

    // A broadcast from the host goes down the flow's broadcast flow: its
    // count of them once the data plane has it.
    auto broadcast = [&](const struct vtrd_flow_id &id, uint32_t before) -> uint32_t {
        int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = (int)if_nametoindex("lan1");
        uint8_t frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02,
                             0x57, 0,    0,    0,    1,    0x88, 0xb5};
        ssize_t sent = sendto(fd, frame, sizeof(frame), 0,
                              reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll));
        close(fd);
        EXPECT_EQ(sent, (ssize_t)sizeof(frame)) << strerror(errno);
        struct vtrd_flow_mib group = {};
        for (int i = 0; i < 500; i++) {
            if (vtrc_get_flow(vtrc, &id, &group) < 0)
                return 0;
            if (const struct vtrd_port *p = port_of(group, 3); p && p->vtrInputPackets > before)
                return p->vtrInputPackets;
            RoadWorld::radio->transmitted(10);
        }
        return 0;
    };
    uint32_t broadcasts = broadcast(flow->mib.covraVtrBroadcastId, 0);
    ASSERT_GE(broadcasts, 1u);

    // Another client's share keeps the VIF, and what it stored, while the
    // last broadcast flow on it goes.
    struct covrad_vif *vif = flow->vif;
    const uint8_t other[6] = {0x02, 0xcc, 0, 0, 0, 2};
    ASSERT_EQ(
        covrad_radio_alloc_bss(radio, 0xffffffff, &vif->tmpl, vif->mib.covraRadioBSSID, other),
        vif);
    const struct covraRadio radio1 = radio->mib;
    covrad_ctl_remove_flow(ctl, flow);
    EXPECT_EQ(num_flows(), 0u);
    EXPECT_EQ(radio->mib.covraDownloadPackets - radio1.covraDownloadPackets, broadcasts);
    EXPECT_EQ(radio->mib.covraUploadPackets, radio1.covraUploadPackets);

    // The next client on the radio starts a broadcast flow afresh: only
    // what it carries is added.
    const struct covraRadio radio2 = radio->mib;
    flow = radio_flow(service->mib.covraServiceId);
    ASSERT_NE(flow, nullptr);
    ASSERT_EQ(covrad_ctl_start_flow(flow, nullptr), 0) << strerror(errno);
    EXPECT_EQ(flow->vif, vif);
    uint32_t more = broadcast(flow->mib.covraVtrBroadcastId, 0);
    ASSERT_GE(more, 1u);
    ASSERT_EQ(covrad_ctl_update_vif(radio, vif, nullptr), 0) << strerror(errno);
    EXPECT_EQ(radio->mib.covraDownloadPackets - radio2.covraDownloadPackets, more);
    covrad_ctl_remove_flow(ctl, flow);
    covrad_radio_release_bss(radio, vif);
    expect_clean();
}

// Probe Requests from random addresses at a high rate, written to the
// simulated radio by a sender process of their own, while a WPA2 station
// new to the radio joins through frame input: its Authentication to the BSS
// it knows from the beacons asks the controller, whose BindingInstall gives
// it the service here, and it completes its handshakes.  The controller
// session stays up, the requests outstanding and the frames they hold stay
// within their caps, the packet pool never runs dry and the excess is
// counted.
TEST_F(Road, StationJoinsThroughAProbeFlood)
{
    constexpr unsigned RATE = 20000; // frames a second
    // The flood's length, cut from the minute a real one may last for CI
    // time: the station joins within the first second of it.
    constexpr unsigned SECONDS = 3;
    ready();
    const std::string passphrase = "correct horse battery";
    ASSERT_NO_FATAL_FAILURE(use_wpa2(passphrase));
    const uint8_t ies[] = {0, 3, 'l', 'a', 'b'};
    // The service on the radio's first BSS for everybody, as the controller
    // gave it before: its VIF is on the air.
    struct covraIndexEntry everybody = {};
    covrad_radio_remove_binding(radio, &everybody);
    struct covraBinding global = {};
    global.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    memcpy(global.covraServiceId, service->mib.covraServiceId, 16);
    global.covraBSSIndexMask = 1;
    global.covraInstallTimeout = 30;
    global.covraBindingLifetime = 3600;
    struct covrad_ess_template tpl = {};
    memcpy(tpl.service_id, service->mib.covraServiceId, 16);
    memcpy(tpl.octets, ies, sizeof(ies));
    tpl.length = sizeof(ies);
    ASSERT_EQ(covrad_radio_add_binding(radio, &global, &tpl), 0) << strerror(errno);
    covrad_radio_refresh(radio);
    ASSERT_NE(radio->vifs[0].mib.covraVtrNodeId, 0u) << "the binding opened no VIF";
    uint8_t bssid[6];
    memcpy(bssid, radio->vifs[0].mib.covraRadioBSSID, 6);
    // The controller binds the station to the service here; the flood's
    // stations get no binding of their own.
    auto station_requests = std::make_shared<size_t>(0);
    auto drops_at_station = std::make_shared<uint32_t>(0);
    script[COVRA_MSG_BINDING_REQUEST] = [this, station_requests, drops_at_station,
                                         ies](struct covra_session *s, const Covra_PDU_t *pdu,
                                              uint32_t id) {
        const BindingRequest_t *r = &pdu->choice.bindingRequest;
        Covra_PDU_t reply = pdu_of(Covra_PDU_PR_bindingInstall);
        BindingInstall_t *m = &reply.choice.bindingInstall;
        set_octets(&m->radioId, r->radioId.buf, (size_t)r->radioId.size);
        Service_t svc = {};
        Binding_t binding = {};
        Index_t index = {};
        Index_t *indexes[1] = {&index};
        Binding_t *bindings[1] = {&binding};
        const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        uint8_t first_bss = 0x80;
        if (r->clientId.size == 6 && memcmp(r->clientId.buf, CLIENT, 6) == 0) {
            ++*station_requests;
            // How far the flood had gone when the station was asked about.
            *drops_at_station = radio->new_station_drops;
            set_octets(&svc.serviceId, service->mib.covraServiceId, 16);
            svc.visibility = Visibility_broadcast;
            svc.timeout = 30;
            set_octets(&svc.essTemplate, ies, sizeof(ies));
            svc.bssIndices.buf = &first_bss;
            svc.bssIndices.size = 1;
            svc.bssIndices.bits_unused = 7;
            binding.service = &svc;
            index.primary.present = Selector_PR_clientGroup;
            set_octets(&index.primary.choice.clientGroup.base, CLIENT, 6);
            set_octets(&index.primary.choice.clientGroup.mask, all, 6);
            index.lifetime = 3600;
            binding.indexTable.list.array = indexes;
            binding.indexTable.list.count = binding.indexTable.list.size = 1;
            m->bindingTable.list.array = bindings;
            m->bindingTable.list.count = m->bindingTable.list.size = 1;
        }
        covra_response(s, &reply, id);
    };
    // The station's informs accepted as a controller does: none times out
    // (and fails the session) however long the flood.
    for (unsigned type : {COVRA_MSG_FLOW_RADIO_INFORM, COVRA_MSG_FLOW_SERVICE_INFORM})
        script[type] = [](struct covra_session *s, const Covra_PDU_t *, uint32_t id) {
            Covra_PDU_t accept = pdu_of(Covra_PDU_PR_flowInformAccept);
            covra_response(s, &accept, id);
        };
    uint32_t drops = radio->new_station_drops;
    size_t requests_before = count(COVRA_MSG_BINDING_REQUEST);

    // A Probe Request to anyone, signal -40, its transmitter and sequence
    // filled in by the sender, built here so that the sender only writes.
    // The TUN device takes each frame after a packet-information word.
    const simradio::Bytes head = {0, 0, 0x00, 0x19,                   // information
                                  0, 0, 9, 0, 0x20, 0, 0, 0, (uint8_t)-40}; // radiotap
    const simradio::Mac any = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    simradio::Bytes probe = simradio::concat(
        head, simradio::dot11(simradio::FC_PROBE_REQ, any, simradio::Mac{}, any,
                              {0, 0, 1, 4, 0x82, 0x84, 0x8b, 0x96}));
    const size_t ta = head.size() + 10, sc = head.size() + 22;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int tun = RoadWorld::radio->tun_fd();
    pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
        close(report[0]);
        uint64_t sent = 0, seed = (uint64_t)getpid() * 0x9e3779b97f4a7c15ull;
        struct timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        // In slices of a millisecond: RATE/1000 frames, then the next slice.
        for (unsigned slice = 0; slice < SECONDS * 1000; slice++) {
            for (unsigned i = 0; i < RATE / 1000; i++) {
                seed ^= seed << 13;
                seed ^= seed >> 7;
                seed ^= seed << 17;
                memcpy(&probe[ta], &seed, 6);
                probe[ta] = (uint8_t)((probe[ta] & 0xfc) | 0x02); // local, unicast
                probe[sc] = (uint8_t)(sent << 4);
                probe[sc + 1] = (uint8_t)(sent >> 4);
                if (write(tun, probe.data(), probe.size()) == (ssize_t)probe.size())
                    sent++;
            }
            at.tv_nsec += 1000000;
            if (at.tv_nsec >= 1000000000) {
                at.tv_sec++;
                at.tv_nsec -= 1000000000;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
        (void)!write(report[1], &sent, sizeof(sent));
        _exit(0);
    }
    close(report[1]);

    uint32_t most_requests = 0, most_frames = 0, most_packets = 0;
    auto sample = [&] {
        uint32_t requests = 0, frames = 0;
        list_for_each(pos, &radio->requests[1])
        {
            requests++;
            frames += reinterpret_cast<struct covra_request_ctl *>(pos)->cookie != nullptr;
        }
        most_requests = std::max(most_requests, requests);
        most_frames = std::max(most_frames, frames);
        most_packets = std::max(most_packets, ctl->packet_pool->info.memUsedObjects);
    };
    // The controller link served between the frames, its clock (the
    // daemon's) kept with the real one as each frame comes: the flood's
    // rate is one a second of the daemon's.
    auto served = std::chrono::steady_clock::now();
    auto serve = [&] {
        sample();
        auto now = std::chrono::steady_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - served).count();
        if (ms > 0) {
            net.advance((uint64_t)ms);
            served += std::chrono::milliseconds(ms);
        }
    };
    // The station once the flood has taken this second's budget of new
    // stations that probe.
    for (int i = 0; i < 10000 && radio->new_station_drops == drops; i++) {
        do
            serve();
        while (vtrc_process(vtrc) >= 0);
        RoadWorld::radio->transmitted(1);
    }
    ASSERT_GT(radio->new_station_drops, drops) << "the flood did not reach the daemon";
    // The sender has reported its count: the flood is over.
    auto flood_over = [&] {
        struct pollfd p = {report[0], POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    };
    testsupport::LineChild sta(station(bssid, passphrase));
    // Retried only while the flood runs: after it, any station would get in.
    std::string all = handshake(sta, bssid, serve, [&] { return !flood_over(); });
    ASSERT_FALSE(all.empty() && flood_over()) << "the flood ended before the station was answered";
    EXPECT_NE(all.find("event ptk-installed"), std::string::npos) << all;
    EXPECT_NE(all.find("event gtk"), std::string::npos) << all;
    EXPECT_EQ(*station_requests, 1u);
    struct covrad_flow *flow = covrad_table_find_flow(ctl->table, bssid, CLIENT);
    ASSERT_NE(flow, nullptr) << "no flow of the station";
    EXPECT_EQ(memcmp(flow->mib.covraServiceId, service->mib.covraServiceId, 16), 0);
    EXPECT_TRUE(covrad_table_flow_associated(flow));
    // The rest of the flood, the controller link served meanwhile.
    uint64_t sent = 0;
    bool ended = false;
    for (int i = 0; i < 60000 && !ended; i++) {
        do
            serve();
        while (vtrc_process(vtrc) >= 0);
        struct pollfd p = {report[0], POLLIN, 0};
        if (poll(&p, 1, 1) > 0)
            ended = read(report[0], &sent, sizeof(sent)) == (ssize_t)sizeof(sent);
    }
    int status = 0;
    if (!ended)
        kill(sender, SIGKILL);
    EXPECT_EQ(waitpid(sender, &status, 0), sender);
    close(report[0]);
    ASSERT_TRUE(ended) << "the sender did not finish";
    // What the data plane still holds for the daemon.
    for (int i = 0; i < 100; i++) {
        while (vtrc_process(vtrc) >= 0) {
        }
        sample();
        if (!RoadWorld::radio->transmitted(10) && i > 10)
            break;
    }
    uint32_t dropped = radio->new_station_drops - drops;
    size_t requests = count(COVRA_MSG_BINDING_REQUEST) - requests_before;
    std::cerr << "[ flood ] " << sent << " probes written, " << dropped << " dropped, " << requests
              << " BindingRequests, most outstanding " << most_requests << ", most held "
              << most_frames << ", most pool packets " << most_packets << "/"
              << ctl->packet_pool->info.memTotalObjects << "\n";
    EXPECT_GT(sent, SECONDS * RATE / 2) << "frames written";
    // The daemon saw the flood: some new stations were asked about, many
    // more dropped and counted.
    EXPECT_GT(requests, 0u);
    EXPECT_GT(dropped, 1000u);
    // Probes were still being dropped after the station was asked about:
    // it got in through the flood, not after it.
    EXPECT_GT(radio->new_station_drops, *drops_at_station) << "the station joined after the flood";
    EXPECT_LE(most_requests, COVRAD_BINDING_REQUESTS_MAX);
    EXPECT_LE(most_frames, COVRAD_HELD_FRAMES_MAX);
    EXPECT_LT(most_packets, ctl->packet_pool->info.memTotalObjects);
    // The session is up and answers: a removal of a flow it does not have.
    EXPECT_EQ(ctl->session.mib.covraControlStatus, COVRA_STATUS_RUNNING);
    Covra_PDU_t remove = pdu_of(Covra_PDU_PR_flowRemove);
    const uint8_t nobody[6] = {0x02, 0x99, 0, 0, 0, 1};
    set_octets(&remove.choice.flowRemove.bssId, nobody, 6);
    set_octets(&remove.choice.flowRemove.clientId, CLIENT, 6);
    remove.choice.flowRemove.sessionId = 1;
    EXPECT_EQ(ask(remove), StatusCode_missing);
    // The station is still there.
    flow = covrad_table_find_flow(ctl->table, bssid, CLIENT);
    ASSERT_NE(flow, nullptr) << "the station's flow is gone";
    EXPECT_TRUE(covrad_table_flow_associated(flow));
}

} // namespace

// ---- with the real daemon and the test controller as processes ----

#include "covrad_wan_rig.h"

namespace
{

// The node types `vtr dump nodes` lists in the ap namespace, one per node.
std::multiset<std::string> vtr_node_types(const covradrig::WanRig &net, const covradrig::Rig &rig)
{
    std::string exe = VANTRELD_EXE;
    exe.replace(exe.size() - strlen("vantreld"), std::string::npos, "vtr");
    testsupport::RunResult r = net.ap_sh("RUNDIR=" + rig.rundir() + " " + exe + " -p " +
                                         std::to_string(rig.child()) + " dump nodes");
    EXPECT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("Type: ");
        if (line.rfind("node", 0) == 0 && at != std::string::npos)
            out.insert(line.substr(at + 6, line.find_first_of(" \t", at + 6) - at - 6));
    }
    return out;
}

std::string vtr_flows(const covradrig::WanRig &net, const covradrig::Rig &rig)
{
    std::string exe = VANTRELD_EXE;
    exe.replace(exe.size() - strlen("vantreld"), std::string::npos, "vtr");
    return net
        .ap_sh("RUNDIR=" + rig.rundir() + " " + exe + " -p " + std::to_string(rig.child()) +
               " dump flows")
        .out;
}

// The controller installs a flow of a remote radio for a service of the
// access point: the service's side of the tunnel appears in the data plane
// (route, tunnel, PMTU and service nodes); a FlowRemove of another session
// leaves it, one of its own takes all of it away.
TEST(CovradFlowRoadWan, ControllerInstallsAndRemovesAServiceFlow)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    auto &ctl = net.controller();
    ASSERT_TRUE(ctl.start()) << ctl.text();
    covradrig::Rig rig;
    ASSERT_TRUE(net.start_covrad(rig)) << rig.log();
    ASSERT_EQ(net.request(rig, covradrig::msg(
                                   COVRAD_MSG_ADD_CONTROL,
                                   covradrig::control_record("192.0.2.2", ctl.key_fingerprint())))
                  .status,
              0);
    ASSERT_TRUE(ctl.wait_for("answer DeviceRegister DeviceAccept")) << ctl.text() << rig.log();

    testsupport::RunResult link = net.ap_sh("ip link add lan0 type veth peer name lan1 && "
                                            "ip link set lan0 up && ip link set lan1 up && "
                                            "ip -o link show lan0");
    ASSERT_EQ(link.status, 0) << link.err;
    uint32_t lan = (uint32_t)std::stoul(link.out);
    struct covrad_msg_service body = {};
    body.service.covraServiceIfCount = 1;
    body.service.covraServiceIfIndices[0] = lan;
    body.service.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    body.auth = dot11_default_auth_config;
    body.auth.ssidLength = 3;
    memcpy(body.auth.dot11DesiredSSID, "lab", 3);
    ASSERT_EQ(net.request(rig, covradrig::msg(COVRAD_MSG_ADD_SERVICE, body)).status, 0)
        << rig.log();
    ASSERT_TRUE(ctl.wait_for("answer ServiceRegister ServiceAccept")) << ctl.text() << rig.log();
    std::multiset<std::string> before = vtr_node_types(net, rig);

    const std::string client = "02:cc:00:00:00:01";
    auto r = ctl.send("FlowInstall radio=02:77:00:00:00:09 bss=02:77:00:00:01:09 client=" + client +
                      " session=5 to=192.0.2.2:47000");
    ASSERT_TRUE(r.sent) << r.error;
    ASSERT_TRUE(r.answered) << ctl.text() << rig.log();
    EXPECT_EQ(r.code, 0) << rig.log();
    std::multiset<std::string> connected = vtr_node_types(net, rig);
    for (const char *type : {"Route", "Tunnel", "PMTU", "Service"})
        EXPECT_EQ(connected.count(type), before.count(type) + 1) << type;
    EXPECT_NE(vtr_flows(net, rig).find(client), std::string::npos) << vtr_flows(net, rig);

    r = ctl.send("FlowRemove bss=02:77:00:00:01:09 client=" + client + " session=6");
    ASSERT_TRUE(r.answered) << ctl.text();
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(vtr_node_types(net, rig), connected);
    r = ctl.send("FlowRemove bss=02:77:00:00:01:09 client=" + client + " session=5");
    ASSERT_TRUE(r.answered) << ctl.text();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(vtr_node_types(net, rig), before);
    EXPECT_EQ(vtr_flows(net, rig).find(client), std::string::npos) << vtr_flows(net, rig);
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace
