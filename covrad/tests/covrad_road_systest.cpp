// The controller road end to end, as a user runs it: covrad (with its
// vantreld) in the ap namespace on a simulated radio and a service veth to a
// wired host in the lan namespace, the test controller in the ctl
// namespace, configured only by a covra batch file.  It registers over
// DTLS through its data plane, survives a controller that goes away for
// longer than a request may wait, registers again by itself when it
// returns, and leaves nothing behind when it is terminated.  A WPA2 station
// (the tests' Python supplicant) probes, associates through the binding the
// controller installs, completes its handshakes with the VAP's
// authenticator and exchanges pings with the wired host; the flow shows in
// covra, and the controller removes it again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <fstream>
#include <memory>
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

// The names of the namespace's network devices.
std::string devices(const covradrig::WanRig &net)
{
    return net.ap_sh("ip -o link show | cut -d: -f2").out;
}

// How many handshakes with the controller failed.
uint32_t handshake_failures(Road &road)
{
    auto c = road.net().request(road.rig(), msg(COVRAD_MSG_DUMP_CONTROLS));
    return c.status == 0 && c.msg()->u.controls.num_mibs == 1
               ? c.msg()->u.controls.mibs[0].covraHandshakeFailures
               : 0;
}

TEST(CovradRoad, ConfiguredByBatchRegistersSurvivesTheControllerAndLeavesNothing)
{
    REQUIRE_ROOT();
    Road road;
    ASSERT_TRUE(road.ok()) << road.error();
    covradrig::TestController &ctl = road.controller();
    // The controller accepts the device, its radio and its service; the
    // device pings it every 2 s.
    covradrig::ControllerOptions accepting;
    accepting.answers = {"DeviceRegister=accept keepalive=2", "RadioRegister=accept interval=30",
                         "ServiceRegister=accept interval=30"};
    // Silent to the device at first, so that the batch's own settings show.
    covradrig::ControllerOptions silent = accepting;
    silent.answers[0] = "DeviceRegister=silent";
    ASSERT_TRUE(ctl.start(silent)) << ctl.text();
    const std::string links_before = devices(road.net());
    ASSERT_TRUE(road.start_covrad()) << road.rig().log();

    // Step 1: the batch file, run as a user would run it.
    std::string file = road.net().dir() + "/ap.covra";
    std::ofstream(file) << road.batch();
    auto r = road.covra({"-c", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.rig().log();
    // Every line took, the key derived from the passphrase in its place (the
    // controller's answers would change the radio).
    auto batch = road.covra({"-r"});
    ASSERT_EQ(batch.status, 0) << batch.err;
    for (const char *line : {"set radio rtmon0 vif rtbss0\n", "set radio rtmon0 band 2ghz\n",
                             "set radio rtmon0 width 20mhz\n", "set radio rtmon0 channel 6\n",
                             " vap rtbss0\n", " ssid 'vevirare'\n", " rsn auth psk\n",
                             " rsn cipher ccmp\n", " group cipher ccmp\n", " psk key "})
        EXPECT_NE(batch.out.find(line), std::string::npos) << line << " in\n" << batch.out;
    ASSERT_TRUE(ctl.answer("DeviceRegister=accept keepalive=2")) << ctl.text();

    // Step 2: registered over DTLS through the data plane, the radio and
    // service as the batch made them (radio 02:00:00:00:01:00 on 2.4 GHz,
    // the SSID and RSN elements of the service), and all three accepted.
    ASSERT_TRUE(ctl.wait_for("pdu 2 DeviceRegister")) << ctl.text() << road.rig().log();
    EXPECT_TRUE(ctl.wait_for("connect 192.0.2.1:")) << ctl.text();
    EXPECT_TRUE(ctl.wait_for("answer DeviceRegister DeviceAccept")) << ctl.text();
    ASSERT_TRUE(ctl.wait_for("pdu 7 RadioRegister")) << ctl.text() << road.rig().log();
    ASSERT_TRUE(ctl.wait_for("pdu 12 ServiceRegister")) << ctl.text() << road.rig().log();
    std::string radio_reg = ctl.pdus("RadioRegister").at(0);
    EXPECT_NE(radio_reg.find("radioId: 02 00 00 00 01 00"), std::string::npos) << radio_reg;
    EXPECT_NE(radio_reg.find("frequencyBand: 2 "), std::string::npos) << radio_reg;
    std::string service_reg = ctl.pdus("ServiceRegister").at(0);
    // The SSID element, then RSN: CCMP for the group and the pairs, PSK.
    EXPECT_EQ(octets(service_reg, "essTemplate:").substr(0, 60),
              "00087665766972617265"
              "30140100000FAC040100000FAC040100000FAC02")
        << service_reg;
    EXPECT_TRUE(ctl.wait_for("answer RadioRegister RadioAccept")) << ctl.text();
    EXPECT_TRUE(ctl.wait_for("answer ServiceRegister ServiceAccept")) << ctl.text();
    EXPECT_TRUE(
        testsupport::wait_for([&] { return statuses(road) == "running running running"; }, 20000))
        << statuses(road) << road.rig().log();
    // And so the user sees them.
    EXPECT_EQ(road.json({"show", "device"}, "d['covraDevice']['covraDeviceStatus']"), "running");
    EXPECT_EQ(road.json({"list", "radios"}, "d[0]['covraRadioStatus']"), "running");
    EXPECT_EQ(road.json({"list", "services"}, "d[0]['covraServiceStatus']"), "running");
    // What the controller made of the radio stays through its absence.
    auto dump = road.covra({"-r"});
    ASSERT_EQ(dump.status, 0) << dump.err;

    // Step 6: the controller goes silent (a firewall in its namespace drops
    // everything of the protocol both ways, as if it had died) for longer
    // than covrad waits for an answer to its keepalive: covrad gives the
    // session up and keeps its configuration; the controller, stopped and
    // started again, hears from it anew without any local command.
    auto dropped =
        road.net().ctl_sh("nft add table ip road && "
                          "nft add chain ip road in '{ type filter hook input priority 0; }' && "
                          "nft add chain ip road out '{ type filter hook output priority 0; }' && "
                          "nft add rule ip road in udp dport 6727 drop && "
                          "nft add rule ip road out udp sport 6727 drop");
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return statuses(road) == "configure configure configure"; }, 90000))
        << statuses(road) << road.rig().log();
    // It tried the controller in vain until a handshake timed out.
    EXPECT_TRUE(testsupport::wait_for([&] { return handshake_failures(road) > 0; }, 90000))
        << road.json({"list", "controls"}, "d") << road.rig().log();
    ctl.stop();
    ASSERT_EQ(road.net().ctl_sh("nft delete table ip road").status, 0);
    ASSERT_TRUE(ctl.start(accepting)) << ctl.text();
    ASSERT_TRUE(ctl.wait_for("pdu 2 DeviceRegister", 90000)) << ctl.text() << road.rig().log();
    EXPECT_TRUE(ctl.wait_for("pdu 7 RadioRegister")) << ctl.text();
    EXPECT_TRUE(ctl.wait_for("pdu 12 ServiceRegister")) << ctl.text();
    EXPECT_TRUE(
        testsupport::wait_for([&] { return statuses(road) == "running running running"; }, 20000))
        << statuses(road) << road.rig().log();
    EXPECT_EQ(road.covra({"-r"}).out, dump.out);

    // Step 8: terminated, covrad and its data plane end and leave nothing
    // behind: no socket or pid file, no device of theirs in the namespace,
    // no XDP program on any device.
    pid_t child = road.rig().child();
    ASSERT_GT(child, 0);
    EXPECT_EQ(road.rig().stop(), 0) << road.rig().log();
    EXPECT_TRUE(testsupport::wait_for([&] { return !testsupport::process_alive(child); }, 20000));
    EXPECT_NE(road.rig().log().find("Terminated by signal 15"), std::string::npos);
    // The data plane removes its socket itself only on a clean shutdown.
    auto files = testsupport::sh("ls -A " + road.rig().rundir());
    EXPECT_EQ(files.out, "") << files.err;
    EXPECT_EQ(devices(road.net()), links_before);
    auto xdp = road.net().ap_sh("ip -d link show | grep -c xdp");
    EXPECT_EQ(xdp.out, "0\n");
}

// The distinct requests (by message id: a retransmission repeats it) of
// kind `name` with flowEvent `event` (0 start, 1 stop) the controller got.
std::set<std::string> informs(covradrig::TestController &ctl, const std::string &name,
                              const std::string &event)
{
    std::set<std::string> ids;
    for (const auto &l : ctl.pdus(name))
        if (covradrig::TestController::field(l, "flowEvent") == event)
            ids.insert(covradrig::TestController::field(l, "id"));
    return ids;
}

// How many FlowInformAccepts covrad printed as received.
size_t accepts_heard(Road &road)
{
    std::string log = road.rig().log();
    size_t n = 0;
    for (size_t at = log.find("FlowInformAccept ::="); at != std::string::npos;
         at = log.find("FlowInformAccept ::=", at + 1))
        n++;
    return n;
}

TEST(CovradRoad, StationReachesTheWiredHost)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("scapy.all cryptography");
    REQUIRE_PROGRAM("tshark");
    Road road;
    ASSERT_TRUE(road.ok()) << road.error();
    covradrig::TestController &ctl = road.controller();
    covradrig::ControllerOptions options;
    options.answers = {"DeviceRegister=accept keepalive=2", "RadioRegister=accept interval=30",
                       "ServiceRegister=accept interval=30",
                       std::string("BindingRequest=install ssid=") + SSID, "FlowRequest=install"};
    ASSERT_TRUE(ctl.start(options)) << ctl.text();
    ASSERT_TRUE(road.start_covrad()) << road.rig().log();
    std::string file = road.net().dir() + "/ap.covra";
    std::ofstream(file) << road.batch();
    auto r = road.covra({"-c", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.rig().log();
    ASSERT_TRUE(
        testsupport::wait_for([&] { return statuses(road) == "running running running"; }, 30000))
        << statuses(road) << ctl.text() << road.rig().log();
    ASSERT_EQ(
        road.lan_sh("ip neigh add " + STA_IP + " lladdr " + STA + " dev " + road.host_if()).status,
        0);
    std::vector<std::string> env = {"env"};
    for (const auto &[k, v] : road.rig().env())
        env.push_back(k + "=" + v);
    std::vector<std::string> listen_argv = env;
    listen_argv.insert(listen_argv.end(), {COVRA_EXE, "listen", "flows"});
    covradrig::NetnsProcess listen(road.net().ap(), listen_argv, road.net().dir() + "/listen.out");
    Air air{road.radio(), {}};
    auto vtr = [&](const std::string &what) {
        // The nodes' kinds, not their numbers or counters: a node made
        // anew counts as the same, traffic changes nothing.
        std::vector<std::string> argv = {"ip", "netns", "exec", road.net().ap()};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {VTR_EXE, "dump", what});
        std::istringstream in(testsupport::run(argv).out);
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.find(" bytes: ") == std::string::npos)
                out += (line.rfind("node", 0) == 0 ? line.substr(line.find(' ') + 1) : line) + "\n";
        return out;
    };
    // The data plane's nodes before the station came.
    const std::string nodes_before = vtr("nodes");

    // Step 3: the station probes; the radio answers for the service.
    // The first probe asks the controller which service the station may
    // see; a station probes again, and the answer to that one is the VAP's.
    probe(air);
    ASSERT_TRUE(ctl.wait_for("answer BindingRequest BindingInstall")) << ctl.text();
    std::optional<simradio::Bytes> response = probe_until_answered(air);
    ASSERT_TRUE(response) << ctl.text() << road.rig().log();
    EXPECT_EQ(testsupport::mac_text(std::span<const uint8_t>(response->data() + 16, 6)), BSSID);

    // It authenticates, associates and completes the 4-way and group
    // handshakes with the VAP's authenticator.
    auto sta = station();
    std::string events = associate(*sta, air);
    EXPECT_NE(events.find("event authenticated"), std::string::npos) << events;
    EXPECT_NE(events.find("event associated 0"), std::string::npos) << events << road.rig().log();
    EXPECT_NE(events.find("event ptk-installed"), std::string::npos) << events;
    EXPECT_NE(events.find("event gtk 1"), std::string::npos) << events;
    // The service is local: the access point connects the flow itself and
    // asks the controller for none.
    EXPECT_EQ(ctl.count("pdu 21 FlowRequest"), 0u) << ctl.text();
    std::string tk = station_key(*sta), gtk = station_key(*sta, true);
    ASSERT_EQ(tk.size(), 32u);
    ASSERT_EQ(gtk.size(), 32u);

    // Step 4: the station pings the host, which answers under the station's
    // key; the host pings the station; its broadcast comes under the group key.
    air.put(sealed({"seal", tk, BSSID, STA, HOST_MAC, STA_IP, HOST_IP, "1"}));
    std::string reply = to_station(air, tk, STA);
    ASSERT_EQ(reply.substr(0, 5), "0800 ") << road.rig().log();
    EXPECT_EQ(reply.substr(5 + 40, 2), "00") << reply;
    covradrig::NetnsProcess ping(road.lan(), {"ping", "-c", "1", "-W", "30", STA_IP},
                                 road.net().dir() + "/ping.out");
    std::string request = to_station(air, tk, STA);
    ASSERT_EQ(request.substr(0, 5), "0800 ") << road.rig().log();
    EXPECT_EQ(request.substr(5 + 40, 2), "08") << request;
    air.put(sealed(
        {"answer", tk, BSSID, STA, HOST_MAC, request.substr(5, request.find('\n') - 5), "2"}));
    EXPECT_TRUE(ping.wait_output("1 received", 30000)) << ping.output();
    covradrig::NetnsProcess broadcast(road.lan(),
                                      {"ping", "-b", "-c", "1", "-W", "1", "10.0.60.255"},
                                      road.net().dir() + "/broadcast.out");
    std::string heard = to_station(air, gtk, "ff:ff:ff:ff:ff:ff");
    ASSERT_EQ(heard.substr(0, 5), "0800 ") << road.rig().log();
    EXPECT_EQ(heard.substr(5 + 40, 2), "08") << heard;
    // tshark, given the passphrase and SSID alone, opens the ICMP exchange.
    auto t = testsupport::run(
        {"tshark", "-n", "-r", write_pcap(road.net().dir() + "/air.pcap", air.frames, 127), "-o",
         "wlan.enable_decryption:TRUE", "-o",
         std::string("uat:80211_keys:\"wpa-pwd\",\"") + PASSPHRASE + ":" + SSID + "\"", "-Y",
         "icmp", "-T", "fields", "-e", "icmp.type"});
    EXPECT_EQ(t.out, "8\n0\n8\n0\n8\n") << t.err;

    // Step 5: the flow with its counters, in the list, as JSON and to a
    // listener; the controller heard of its start from both halves.
    auto flows = road.covra({"list", "flows"});
    EXPECT_NE(flows.out.find(STA), std::string::npos) << flows.out;
    EXPECT_EQ(road.json({"show", "bssid", BSSID, "client", STA, "flow"},
                        "d['covraFlow']['covraUploadPackets'] > 0"),
              "True");
    EXPECT_TRUE(listen.wait_output(STA)) << listen.output();
    // The data plane holds the flow and nodes for it.
    EXPECT_NE(vtr("flows").find(STA), std::string::npos) << vtr("flows");
    EXPECT_NE(vtr("nodes"), nodes_before);
    for (const char *kind : {"FlowRadioInform", "FlowServiceInform"}) {
        EXPECT_TRUE(
            testsupport::wait_for([&] { return informs(ctl, kind, "0").size() == 1; }, 20000))
            << kind << "\n"
            << ctl.text();
        EXPECT_TRUE(ctl.wait_for(std::string("answer ") + kind + " FlowInformAccept"))
            << ctl.text();
    }

    // Step 7: the controller removes the flow: the station is
    // deauthenticated, a stop inform goes, and the data plane holds nothing
    // of it: no flow, and no node beyond those it had before the station.
    std::string session =
        covradrig::TestController::field(ctl.pdus("FlowRadioInform").at(0), "sessionId");
    const size_t accepts_before = accepts_heard(road);
    auto removed = ctl.send("FlowRemove bss=" + BSSID + " client=" + STA + " session=" + session);
    EXPECT_TRUE(removed.answered && removed.code == 0) << removed.line << ctl.text();
    EXPECT_TRUE(air.wait(0x00c0, STA, 10000)) << road.rig().log();
    EXPECT_TRUE(
        testsupport::wait_for([&] { return vtr("flows").find(STA) == std::string::npos; }, 10000))
        << vtr("flows");
    EXPECT_NE(vtr("nodes"), "");
    EXPECT_TRUE(testsupport::wait_for([&] { return vtr("nodes") == nodes_before; }, 10000))
        << vtr("nodes") << "before:\n"
        << nodes_before;
    // One stop inform from each half of the road, sent once (removing the
    // flow and deauthenticating the station must not each inform), each
    // accepted.
    for (const char *kind : {"FlowRadioInform", "FlowServiceInform"})
        EXPECT_TRUE(testsupport::wait_for([&] { return !informs(ctl, kind, "1").empty(); }, 20000))
            << kind << "\n"
            << ctl.text();
    // covrad had the accepts of both stop informs (it prints every PDU it
    // gets), so whatever it would send for the removal has been sent.
    EXPECT_TRUE(
        testsupport::wait_for([&] { return accepts_heard(road) >= accepts_before + 2; }, 20000))
        << road.rig().log();
    EXPECT_EQ(informs(ctl, "FlowRadioInform", "1").size(), 1u) << ctl.text();
    EXPECT_EQ(informs(ctl, "FlowServiceInform", "1").size(), 1u) << ctl.text();
    EXPECT_EQ(ctl.count("answer FlowRadioInform Status"), 0u) << ctl.text();
    EXPECT_EQ(ctl.count("answer FlowServiceInform Status"), 0u) << ctl.text();

    // Step 6 for the station: the controller away and back, the station
    // associates anew.
    const uint32_t failures = handshake_failures(road);
    ctl.stop();
    EXPECT_TRUE(testsupport::wait_for([&] { return handshake_failures(road) > failures; }, 90000))
        << road.json({"list", "controls"}, "d");
    ASSERT_TRUE(ctl.start(options)) << ctl.text();
    ASSERT_TRUE(
        testsupport::wait_for([&] { return statuses(road) == "running running running"; }, 60000))
        << statuses(road) << ctl.text();
    size_t requests = ctl.pdus("BindingRequest").size();
    probe(air);
    ASSERT_TRUE(
        testsupport::wait_for([&] { return ctl.pdus("BindingRequest").size() > requests; }, 20000))
        << ctl.text();
    response = probe_until_answered(air);
    ASSERT_TRUE(response) << ctl.text();
    auto again = station();
    events = associate(*again, air);
    EXPECT_NE(events.find("event ptk-installed"), std::string::npos) << events << ctl.text();

    EXPECT_EQ(road.rig().stop(), 0) << road.rig().log();
}

} // namespace
