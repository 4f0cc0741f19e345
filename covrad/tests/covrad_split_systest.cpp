// The road split over two access points: AP-R carries the simulated radio,
// AP-S the service with its veth to a wired host, each a covrad (with its
// vantreld) in a namespace of its own, registered with a test controller
// of its own in the controller namespace, whose bridge joins the two WANs.
// The controllers install the station's flow on both (AP-R's FlowRequest
// answered with a FlowInstall toward AP-S's data port; a FlowInstall sent
// to AP-S toward AP-R's): the WPA2 station associates on AP-R with AP-S's
// authenticator and pings the wired host through the 802.11-over-UDP
// tunnel, which a capture of AP-S's WAN veth shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "covrad_road_ap.h"
#include "covrad_road_station.h"
#include "covrad_wan_rig.h"
#include "sim_radio.h"

namespace
{

using covradrig::msg;
using namespace roadstation;

// One access point: covrad in namespace `ns` on WAN `wan`.
struct Ap {
    std::string ns, wan;
    std::unique_ptr<covradrig::Rig> rig;

    bool start(covradrig::Options o)
    {
        rig = std::make_unique<covradrig::Rig>();
        o.args.insert(o.args.begin(), {"-i", wan});
        o.debug = 4;
        return testsupport::in_netns(ns, [&] { return rig->start(o); });
    }
    covradrig::Reply request(const covradrig::Bytes &m) const
    {
        return testsupport::in_netns(ns, [&] { return rig->request(m); });
    }
    testsupport::RunResult covra(const std::vector<std::string> &args) const
    {
        return covra_in(ns, *rig, args);
    }
    bool configure(const std::string &file, const std::string &batch, std::string *out)
    {
        std::ofstream(file) << batch;
        auto r = covra({"-c", file});
        *out = r.out + r.err;
        return r.status == 0;
    }
    // Device, its `radios` radios and `services` services all running.
    bool running(uint32_t radios, uint32_t services) const
    {
        auto d = request(msg(COVRAD_MSG_GET_DEVICE));
        auto r = request(msg(COVRAD_MSG_DUMP_RADIOS));
        auto s = request(msg(COVRAD_MSG_DUMP_SERVICES));
        if (d.type() != COVRAD_MSG_NEW_DEVICE || r.status || s.status ||
            d.msg()->u.device.covraDeviceStatus != 2 || r.msg()->u.radios.num_mibs != radios ||
            s.msg()->u.services.num_mibs != services)
            return false;
        for (uint32_t i = 0; i < r.msg()->u.radios.num_mibs; i++)
            if (r.msg()->u.radios.mibs[i].covraRadioStatus != 2)
                return false;
        for (uint32_t i = 0; i < s.msg()->u.services.num_mibs; i++)
            if (s.msg()->u.services.mibs[i].covraServiceStatus != 2)
                return false;
        return true;
    }
};

// The two access points, their controllers and the wired host.
class Split
{
  public:
    Split()
    {
        if (!net_.ok()) {
            error_ = net_.error();
            return;
        }
        aps_ns_ = unique("cvaps");
        lan_ = unique("cvlan");
        br_ = unique("cvb");
        s_wan_ = unique("cws");
        tun_if_ = unique("cwt");
        svc_if_ = unique("cvs");
        host_if_ = unique("cvh");
        if (!testsupport::netns_add(aps_ns_, &error_))
            return;
        aps_made_ = true;
        if (!testsupport::netns_add(lan_, &error_))
            return;
        lan_made_ = true;
        const std::string &ctl = net_.ctl();
        auto r = testsupport::sh("set -e\n"
                                 "ip -n " +
                                 ctl + " link add " + br_ +
                                 " type bridge\n"
                                 "ip -n " +
                                 ctl + " addr del 192.0.2.2/24 dev " + net_.ctl_if() +
                                 "\n"
                                 "ip -n " +
                                 ctl + " link set " + net_.ctl_if() + " master " + br_ +
                                 "\n"
                                 "ip -n " +
                                 ctl + " addr add 192.0.2.2/24 dev " + br_ +
                                 "\n"
                                 "ip -n " +
                                 ctl + " addr add 192.0.2.4/24 dev " + br_ +
                                 "\n"
                                 "ip -n " +
                                 aps_ns_ +
                                 " link set lo up\n"
                                 "ip -n " +
                                 aps_ns_ + " link add " + s_wan_ + " type veth peer name " +
                                 tun_if_ + " netns " + ctl +
                                 "\n"
                                 "ip -n " +
                                 aps_ns_ + " addr add 192.0.2.3/24 dev " + s_wan_ +
                                 "\n"
                                 "ip -n " +
                                 aps_ns_ + " link set " + s_wan_ +
                                 " up\n"
                                 "ip -n " +
                                 ctl + " link set " + tun_if_ + " master " + br_ +
                                 "\n"
                                 "ip -n " +
                                 ctl + " link set " + tun_if_ +
                                 " up\n"
                                 "ip -n " +
                                 ctl + " link set " + br_ + " up\n" +
                                 wired_host_lines(aps_ns_, lan_, svc_if_, host_if_));
        if (r.status != 0) {
            error_ = "set-up failed: " + r.err;
            return;
        }
        ctl_s_ = std::make_unique<covradrig::TestController>(ctl, s_dir_.path());
        so_.socket = net_.dir() + "/nl80211";
        radio_ = testsupport::in_netns(net_.ap(),
                                       [&] { return std::make_unique<simradio::Radio>(so_); });
        if (!radio_->ok())
            error_ = "radio: " + radio_->error();
        ap_r_.ns = net_.ap();
        ap_r_.wan = net_.ap_if();
        ap_s_.ns = aps_ns_;
        ap_s_.wan = s_wan_;
    }

    ~Split()
    {
        ap_r_.rig.reset();
        ap_s_.rig.reset();
        ctl_s_.reset();
        radio_.reset();
        if (lan_made_)
            testsupport::netns_del(lan_);
        if (aps_made_)
            testsupport::netns_del(aps_ns_);
    }

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    bool start()
    {
        covradrig::Options r;
        r.nl80211_socket = so_.socket;
        r.sysfs_root = radio_->sysfs_root();
        return ap_r_.start(r) && ap_s_.start({});
    }

    std::string radio_batch()
    {
        std::ostringstream b;
        b << "add control 192.0.2.2\n"
          << "set control 192.0.2.2 key " << ctl_r().key_fingerprint_hex() << "\n"
          << "add radio " << radio_->name() << "\n"
          << "set radio " << radio_->name() << " vif rtbss0\n"
          << "set radio " << radio_->name() << " band 2ghz\n"
          << "set radio " << radio_->name() << " channel 6\n"
          << "set radio " << radio_->name() << " width 20mhz\n";
        return b.str();
    }
    std::string service_batch()
    {
        std::ostringstream b;
        b << "add control 192.0.2.4\n"
          << "set control 192.0.2.4 key " << ctl_s_->key_fingerprint_hex() << "\n"
          << "add service " << svc_if_ << "\n"
          << "set service " << svc_if_ << " ssid " << SSID << "\n"
          << "set service " << svc_if_ << " rsn auth psk\n"
          << "set service " << svc_if_ << " rsn cipher ccmp\n"
          << "set service " << svc_if_ << " group cipher ccmp\n"
          << "set service " << svc_if_ << " psk passphrase \"" << PASSPHRASE << "\"\n";
        return b.str();
    }

    covradrig::WanRig &net() { return net_; }
    covradrig::TestController &ctl_r() { return net_.controller(); }
    covradrig::TestController &ctl_s() { return *ctl_s_; }
    Ap &ap_r() { return ap_r_; }
    Ap &ap_s() { return ap_s_; }
    simradio::Radio &radio() { return *radio_; }
    const std::string &lan() const { return lan_; }
    const std::string &tun_if() const { return tun_if_; }
    const std::string &host_if() const { return host_if_; }
    std::string dir() const { return net_.dir(); }
    testsupport::RunResult lan_sh(const std::string &cmd) const
    {
        return testsupport::run({"ip", "netns", "exec", lan_, "/bin/sh", "-c", cmd});
    }
    std::string logs() { return "AP-R:\n" + ap_r_.rig->log() + "AP-S:\n" + ap_s_.rig->log(); }

  private:
    covradrig::WanRig net_;
    testsupport::TempDir s_dir_;
    std::string aps_ns_, lan_, br_, s_wan_, tun_if_, svc_if_, host_if_, error_;
    bool aps_made_ = false, lan_made_ = false;
    std::unique_ptr<covradrig::TestController> ctl_s_;
    simradio::Options so_;
    std::unique_ptr<simradio::Radio> radio_;
    Ap ap_r_, ap_s_;
};

TEST(CovradSplitRoad, StationOnOneApReachesTheHostOfAnotherThroughTheTunnel)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("scapy.all cryptography");
    REQUIRE_PROGRAM("tshark");
    Split split;
    ASSERT_TRUE(split.ok()) << split.error();
    covradrig::TestController &ctl_r = split.ctl_r(), &ctl_s = split.ctl_s();
    covradrig::ControllerOptions o;
    o.answers = {"DeviceRegister=accept keepalive=2", "RadioRegister=accept interval=30",
                 "ServiceRegister=accept interval=30", "FlowRequest=silent"};
    ASSERT_TRUE(ctl_r.start(o)) << ctl_r.text();
    o.listen = "192.0.2.4:6727";
    ASSERT_TRUE(ctl_s.start(o)) << ctl_s.text();
    ASSERT_TRUE(split.start()) << split.logs();
    std::string out;
    ASSERT_TRUE(split.ap_r().configure(split.dir() + "/r.covra", split.radio_batch(), &out))
        << out << split.logs();
    ASSERT_TRUE(split.ap_s().configure(split.dir() + "/s.covra", split.service_batch(), &out))
        << out << split.logs();
    ASSERT_TRUE(ctl_r.wait_for("answer RadioRegister RadioAccept")) << ctl_r.text();
    ASSERT_TRUE(ctl_s.wait_for("answer ServiceRegister ServiceAccept")) << ctl_s.text();
    ASSERT_TRUE(testsupport::wait_for(
        [&] { return split.ap_r().running(1, 0) && split.ap_s().running(0, 1); }, 30000))
        << split.logs();
    std::string service_reg = ctl_s.pdus("ServiceRegister").at(0);
    std::string service = octets(service_reg, "serviceId:").substr(0, 32);
    std::string ess = octets(service_reg, "essTemplate:");
    ASSERT_EQ(service.size(), 32u) << service_reg;
    // Each access point's data port is its WAN socket, the one its control
    // session comes from.
    auto data_port = [](covradrig::TestController &c, const std::string &ip) {
        for (const auto &l : c.lines())
            if (l.rfind("connect " + ip + ":", 0) == 0)
                return l.substr(8, l.find(' ', 8) - 8);
        return std::string();
    };
    const std::string port_r = data_port(ctl_r, "192.0.2.1"),
                      port_s = data_port(ctl_s, "192.0.2.3");
    ASSERT_NE(port_r, "") << ctl_r.text();
    ASSERT_NE(port_s, "") << ctl_s.text();
    // A key no log line could hold by chance.
    const std::string key = "3c9e15a7d20b84f6e1735ac9084fb26d5e10c7a39f42b8d6701ec5938a2f4db1";

    // AP-R's radio shows the service of AP-S, and its flow goes there; AP-S
    // takes the station's flow from AP-R's radio.
    ASSERT_TRUE(ctl_r.answer("BindingRequest=install service=" + service + " ess=" + ess))
        << ctl_r.text();
    ASSERT_TRUE(ctl_r.answer("FlowRequest=install to=" + port_s + " key=" + key)) << ctl_r.text();
    auto installed = ctl_s.send("FlowInstall radio=02:00:00:00:01:00 bss=" + BSSID +
                                " client=" + STA + " session=1 to=" + port_r + " key=" + key);
    ASSERT_TRUE(installed.answered && installed.code == 0) << installed.line << split.logs();
    ASSERT_EQ(split.lan_sh("ip neigh add " + STA_IP + " lladdr " + STA + " dev " + split.host_if())
                  .status,
              0);

    // The tunnel as the controllers' bridge carries it to AP-S.
    covradrig::NetnsProcess capture(split.net().ctl(),
                                    {"tshark", "-n", "-l", "-i", split.tun_if(), "-f",
                                     "udp and host 192.0.2.1", "-T", "fields", "-e", "ip.src", "-e",
                                     "ip.dst", "-e", "udp.payload"},
                                    split.dir() + "/tunnel.out");
    ASSERT_TRUE(capture.wait_output("Capturing on")) << capture.output();

    Air air{split.radio(), {}};
    probe(air);
    ASSERT_TRUE(ctl_r.wait_for("answer BindingRequest BindingInstall")) << ctl_r.text();
    std::optional<simradio::Bytes> response = probe_until_answered(air);
    ASSERT_TRUE(response) << ctl_r.text() << split.logs();

    // The station associates on AP-R with AP-S's authenticator.
    auto sta = station();
    std::string events = associate(*sta, air);
    EXPECT_TRUE(ctl_r.wait_for("answer FlowRequest FlowInstall")) << ctl_r.text();
    EXPECT_NE(events.find("event authenticated"), std::string::npos) << events << split.logs();
    EXPECT_NE(events.find("event associated 0"), std::string::npos) << events;
    EXPECT_NE(events.find("event ptk-installed"), std::string::npos) << events;
    EXPECT_NE(events.find("event gtk 1"), std::string::npos) << events;
    std::string tk = station_key(*sta);
    ASSERT_EQ(tk.size(), 32u) << events << split.logs();

    // It pings the wired host behind AP-S, which answers.
    air.put(sealed({"seal", tk, BSSID, STA, HOST_MAC, STA_IP, HOST_IP, "1"}));
    std::string reply = to_station(air, tk, STA);
    ASSERT_EQ(reply.substr(0, 5), "0800 ") << split.logs();
    EXPECT_EQ(reply.substr(5 + 40, 2), "00") << reply;

    // The host pings the station: AP-S's service sends it to AP-R's radio.
    covradrig::NetnsProcess ping(split.lan(), {"ping", "-c", "1", "-W", "30", STA_IP},
                                 split.dir() + "/ping.out");
    std::string request = to_station(air, tk, STA);
    ASSERT_EQ(request.substr(0, 5), "0800 ") << split.logs();
    EXPECT_EQ(request.substr(5 + 40, 2), "08") << request;
    air.put(sealed(
        {"answer", tk, BSSID, STA, HOST_MAC, request.substr(5, request.find('\n') - 5), "2"}));
    EXPECT_TRUE(ping.wait_output("1 received", 30000)) << ping.output();

    // Each half of the flow shows on its access point, and each told its
    // controller it started.
    for (Ap *ap : {&split.ap_r(), &split.ap_s()}) {
        auto flows = ap->covra({"list", "flows"});
        EXPECT_EQ(flows.status, 0) << flows.err;
        EXPECT_NE(flows.out.find(STA), std::string::npos) << ap->ns << ":\n" << flows.out;
    }
    // A start inform (flowEvent 0) each, accepted; a stop inform here
    // would mean a half of the flow went away.
    auto started = [](covradrig::TestController &c, const std::string &kind) {
        for (const auto &l : c.pdus(kind))
            if (covradrig::TestController::field(l, "flowEvent") == "0")
                return true;
        return false;
    };
    EXPECT_TRUE(testsupport::wait_for([&] { return started(ctl_r, "FlowRadioInform"); }, 20000))
        << ctl_r.text();
    EXPECT_TRUE(testsupport::wait_for([&] { return started(ctl_s, "FlowServiceInform"); }, 20000))
        << ctl_s.text();
    EXPECT_TRUE(ctl_r.wait_for("answer FlowRadioInform FlowInformAccept")) << ctl_r.text();
    EXPECT_TRUE(ctl_s.wait_for("answer FlowServiceInform FlowInformAccept")) << ctl_s.text();
    EXPECT_EQ(ctl_r.pdus("FlowServiceInform").size(), 0u) << ctl_r.text();
    EXPECT_EQ(ctl_s.pdus("FlowRadioInform").size(), 0u) << ctl_s.text();

    // The station's frames crossed the tunnel inside UDP, each way.  The
    // capture prints as it goes, so wait until it has shown every frame
    // looked for (or the bound ends) rather than only the first.
    // Inside, the client goes by the flow's name for it, the same both ways:
    // its Authentication, Association Request and data up, the answers and
    // data down.
    std::string frames, name;
    auto all_seen = [&] {
        std::vector<simradio::Bytes> carried;
        std::istringstream lines(capture.output());
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("192.0.2.", 0) == 0 && std::count(l.begin(), l.end(), '\t') == 2)
                carried.push_back(testsupport::unhex(l.substr(l.rfind('\t') + 1)));
        frames =
            testsupport::run(
                {"tshark", "-n", "-r", write_pcap(split.dir() + "/tunnel.pcap", carried, 105), "-T",
                 "fields", "-e", "wlan.fc.type_subtype", "-e", "wlan.ta", "-e", "wlan.ra"})
                .out;
        name.clear();
        std::istringstream seen(frames);
        for (std::string l; std::getline(seen, l) && name.empty();)
            if (l.rfind("0x000b\t", 0) == 0 && l.substr(l.rfind('\t') + 1) == BSSID)
                name = l.substr(7, l.rfind('\t') - 7);
        if (name.size() != 17)
            return false;
        for (const char *subtype : {"0x000b", "0x0000", "0x0020"})
            if (frames.find(subtype + ("\t" + name + "\t" + BSSID)) == std::string::npos)
                return false;
        for (const char *subtype : {"0x000b", "0x0001", "0x0028"})
            if (frames.find(subtype + ("\t" + BSSID + "\t" + name)) == std::string::npos)
                return false;
        return true;
    };
    EXPECT_TRUE(testsupport::wait_for(all_seen, 20000)) << capture.output();
    EXPECT_TRUE(capture.output().find("192.0.2.3\t192.0.2.1\t") != std::string::npos &&
                capture.output().find("192.0.2.1\t192.0.2.3\t") != std::string::npos)
        << capture.output();
    ASSERT_EQ(name.size(), 17u) << frames;
    for (const char *subtype : {"0x000b", "0x0000", "0x0020"})
        EXPECT_NE(frames.find(subtype + ("\t" + name + "\t" + BSSID)), std::string::npos)
            << subtype << " in\n"
            << frames;
    for (const char *subtype : {"0x000b", "0x0001", "0x0028"})
        EXPECT_NE(frames.find(subtype + ("\t" + BSSID + "\t" + name)), std::string::npos)
            << subtype << " in\n"
            << frames;

    EXPECT_EQ(split.ap_r().rig->stop(), 0) << split.logs();
    EXPECT_EQ(split.ap_s().rig->stop(), 0) << split.logs();
    // Both daemons logged the whole session at debug 4, the FlowInstalls
    // with their session keys among it, and never the key itself.
    const std::string logs = split.logs();
    EXPECT_NE(logs.find("FlowInstall"), std::string::npos) << logs;
    testsupport::expect_no_key_hex(logs, "session key", testsupport::unhex(key));
}

} // namespace
