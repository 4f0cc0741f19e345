// covrad and its controller end to end with real processes: covrad and its
// vantreld in the access point's namespace on a simulated radio, the test
// controller in its own namespace across a veth pair.  The device, a radio
// and a service register; the controller's own requests are answered; the
// NAT keepalive and the ports of ServiceInform follow the public control
// port; and when the controller vanishes beyond the request timeout, the
// radio and the service wait (never deleted) and register again once it is
// back, with no local command.
#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "covrad_wan_rig.h"
#include "lib80211/dot11_mib.h"
#include "libcovrad/covrad_msg.h"
#include "sim_radio.h"

namespace
{

using covradrig::msg;

// The access point's side: the rig's namespaces, a simulated radio and an
// interface for the service, both in the access point's namespace, and
// covrad on them with a radio and a service added.
class Ap
{
  public:
    Ap()
    {
        if (!net.ok())
            return;
        so.socket = net.dir() + "/nl80211";
        radio =
            testsupport::in_netns(net.ap(), [&] { return std::make_unique<simradio::Radio>(so); });
        if (net.ap_sh("ip link add cvsvc0 type veth peer name cvsvc1 && ip link set cvsvc0 up && "
                      "ip link set cvsvc1 up")
                .status == 0)
            service_if = testsupport::in_netns(net.ap(), [] { return if_nametoindex("cvsvc0"); });
    }
    bool ok() const { return net.ok() && radio && radio->ok() && service_if; }
    std::string error() const
    {
        if (!net.ok())
            return net.error();
        return radio ? radio->error() + (service_if ? "" : " no service interface") : "no radio";
    }

    // covrad with the radio and the service, and the controller's entry.
    void start(int debug = 2)
    {
        covradrig::Options o;
        o.nl80211_socket = so.socket;
        o.sysfs_root = radio->sysfs_root();
        o.debug = debug;
        ASSERT_TRUE(net.start_covrad(rig, o)) << rig.log();
        struct covraRadio rec = covra_mib_default_radio;
        rec.covraRadioIfIndex = radio->ifindex();
        rec.covraRadioBSSIfCount = 1;
        rec.covraRadioBSSIfIndices[0] = radio->bss_ifindexes().at(0);
        auto r = net.request(rig, msg(COVRAD_MSG_ADD_RADIO, rec));
        ASSERT_EQ(r.status, 0) << strerror(r.status) << rig.log();
        struct covrad_msg_service body = {};
        body.service.covraServiceIfCount = 1;
        body.service.covraServiceIfIndices[0] = service_if;
        body.service.covraVisibility = COVRA_VISIBILITY_BROADCAST;
        body.auth = dot11_default_auth_config;
        body.auth.ssidLength = 3;
        memcpy(body.auth.dot11DesiredSSID, "lab", 3);
        r = net.request(rig, msg(COVRAD_MSG_ADD_SERVICE, body));
        ASSERT_EQ(r.status, 0) << strerror(r.status) << rig.log();
        auto &ctl = net.controller();
        r = net.request(rig, msg(COVRAD_MSG_ADD_CONTROL,
                                 covradrig::control_record("192.0.2.2", ctl.key_fingerprint())));
        ASSERT_EQ(r.status, 0) << rig.log();
    }

    uint32_t radio_status()
    {
        auto r = net.request(rig, msg(COVRAD_MSG_GET_RADIO, uint32_t(radio->ifindex())));
        return r.type() == COVRAD_MSG_NEW_RADIO ? r.msg()->u.new_radio.radio.covraRadioStatus
                                                : UINT32_MAX;
    }
    uint32_t service_status()
    {
        auto r = net.request(rig, msg(COVRAD_MSG_GET_SERVICE, uint32_t(service_if)));
        return r.type() == COVRAD_MSG_NEW_SERVICE ? r.msg()->u.service.service.covraServiceStatus
                                                  : UINT32_MAX;
    }
    struct covraDevice device()
    {
        auto r = net.request(rig, msg(COVRAD_MSG_GET_DEVICE));
        struct covraDevice d = {};
        if (r.type() == COVRAD_MSG_NEW_DEVICE)
            d = r.msg()->u.device;
        return d;
    }
    // How many radios and services covrad holds.
    std::pair<uint32_t, uint32_t> objects()
    {
        auto radios = net.request(rig, msg(COVRAD_MSG_DUMP_RADIOS));
        auto services = net.request(rig, msg(COVRAD_MSG_DUMP_SERVICES));
        return {radios.status == 0 ? radios.msg()->u.radios.num_mibs : UINT32_MAX,
                services.status == 0 ? services.msg()->u.services.num_mibs : UINT32_MAX};
    }
    // Notes in `deleted` when covrad holds other than its one radio and
    // one service; the objects must survive every outage.
    void watch_objects()
    {
        auto [radios, services] = objects();
        deleted |= radios != 1 || services != 1;
    }
    bool all_running()
    {
        return device().covraDeviceStatus == COVRA_STATUS_RUNNING &&
               radio_status() == COVRA_STATUS_RUNNING && service_status() == COVRA_STATUS_RUNNING;
    }

    // What stands for the radio and the service in the data plane, as `vtr
    // dump devices` lists it: "dev<id> <interface>" of the radiotap and the
    // Ethernet devices (an idle radio and service have no nodes).
    std::set<std::string> devices()
    {
        std::string exe = VANTRELD_EXE;
        exe.replace(exe.size() - strlen("vantreld"), std::string::npos, "vtr");
        testsupport::RunResult r = net.ap_sh("RUNDIR=" + rig.rundir() + " " + exe + " -p " +
                                             std::to_string(rig.child()) + " dump devices");
        std::set<std::string> out;
        if (r.status != 0)
            return out;
        std::istringstream lines(r.out);
        std::string dev;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string first, second, third;
            words >> first >> second >> third;
            if (line.rfind("dev", 0) == 0 && second == "Iface:")
                dev = first + " " + third;
            else if (first == "Encap:" && (second == "Radiotap" || second == "Ethernet"))
                out.insert(dev);
        }
        return out;
    }

    covradrig::WanRig net;
    simradio::Options so;
    std::unique_ptr<simradio::Radio> radio;
    unsigned service_if = 0;
    covradrig::Rig rig;
    bool deleted = false;
};

// How many times `what` occurs in `text`.
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(CovradController, RegistersAnswersAndComesBackAfterAnOutage)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    Ap ap;
    ASSERT_TRUE(ap.ok()) << ap.error();
    auto &ctl = ap.net.controller();
    // Informs every second: they find out that the controller is gone.
    covradrig::ControllerOptions options;
    options.answers = {"RadioRegister=accept interval=1", "ServiceRegister=accept interval=1"};
    ASSERT_TRUE(ctl.start(options)) << ctl.text();
    ASSERT_NO_FATAL_FAILURE(ap.start());
    ASSERT_TRUE(ctl.wait_for("answer RadioRegister RadioAccept")) << ctl.text() << ap.rig.log();
    ASSERT_TRUE(ctl.wait_for("answer ServiceRegister ServiceAccept")) << ctl.text();
    ASSERT_TRUE(testsupport::wait_for([&] { return ap.all_running(); })) << ap.rig.log();
    auto infos = ctl.pdus("ServiceInform");
    ASSERT_TRUE(ctl.wait_for("pdu 16 ServiceInform")) << ctl.text();
    infos = ctl.pdus("ServiceInform");
    // No NAT: the two addresses of the WAN port, no public one.
    EXPECT_EQ(occurrences(infos.at(0), "load: "), 2u) << infos.at(0);
    EXPECT_EQ(ap.device().covraNATKeepalive, 0u);

    // The controller's own requests.
    struct Case {
        const char *request;
        long code;
    };
    const Case cases[] = {
        {"DeviceConfigure epoch=2 country=DE", 0},
        {"BindingRemove", 0}, // the running radio: every binding, the local ones again
        {"BindingRemove radio=02:00:00:00:00:99", 4},
        {"BindingRemove radio=02:00:00:00:00:99 primary=ssid:lab", 4},
        {"FlowRemove bss=02:00:00:00:00:99 client=02:00:00:00:00:98 session=1", 4},
    };
    for (const Case &c : cases) {
        auto r = ctl.send(c.request);
        ASSERT_TRUE(r.sent) << c.request << ": " << r.error;
        EXPECT_TRUE(r.answered) << c.request << "\n" << ctl.text();
        EXPECT_EQ(r.code, c.code) << c.request;
    }
    // The new domain rebuilt the radio, which registered again.
    EXPECT_STREQ(ap.device().covraCountryCode, "DE");
    EXPECT_TRUE(testsupport::wait_for([&] { return ctl.pdus("RadioRegister").size() >= 2; }))
        << ctl.text();
    EXPECT_TRUE(testsupport::wait_for([&] { return ap.all_running(); })) << ap.rig.log();

    // The controller vanishes without a word.  The informs time out; the
    // radio and the service wait for the next controller, never deleted.
    ctl.stop(SIGKILL);
    bool waiting = testsupport::wait_for(
        [&] {
            ap.watch_objects();
            return ap.device().covraDeviceStatus != COVRA_STATUS_RUNNING &&
                   ap.radio_status() == COVRA_STATUS_CONFIGURE &&
                   ap.service_status() == COVRA_STATUS_CONFIGURE;
        },
        90000);
    EXPECT_TRUE(waiting) << ap.rig.log();
    EXPECT_FALSE(ap.deleted) << ap.rig.log();

    // Back (with the same key): everything registers again on its own.
    ASSERT_TRUE(ctl.start(options)) << ctl.text();
    EXPECT_TRUE(testsupport::wait_for(
        [&] {
            ap.watch_objects();
            return ap.all_running();
        },
        90000))
        << ctl.text() << ap.rig.log();
    EXPECT_FALSE(ap.deleted) << ap.rig.log();
    EXPECT_EQ(ctl.pdus("DeviceRegister").size(), 1u) << ctl.text();
    EXPECT_GE(ctl.pdus("RadioRegister").size(), 1u) << ctl.text();
    EXPECT_EQ(ctl.pdus("ServiceRegister").size(), 1u) << ctl.text();
    EXPECT_EQ(ap.rig.stop(), 0) << ap.rig.log();
}

// The controller stays but stops answering RadioInform: the inform times
// out, the connection is given up and made anew, and the device, the radio
// and the service register again on their own; neither object is deleted
// on the way, and the data plane keeps their devices all along.
TEST(CovradController, SilentRadioInformLeadsToReRegistration)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    Ap ap;
    ASSERT_TRUE(ap.ok()) << ap.error();
    auto &ctl = ap.net.controller();
    covradrig::ControllerOptions options;
    options.answers = {"RadioRegister=accept interval=1"};
    ASSERT_TRUE(ctl.start(options)) << ctl.text();
    ASSERT_NO_FATAL_FAILURE(ap.start());
    ASSERT_TRUE(testsupport::wait_for([&] { return ap.all_running(); })) << ap.rig.log();
    ASSERT_TRUE(ctl.wait_for("answer RadioInform Status 0")) << ctl.text();
    // The radio's and the service's devices in the data plane: the same
    // ones all the way through.
    const std::set<std::string> running = ap.devices();
    ASSERT_EQ(running.size(), 2u);
    std::set<std::string> lost;
    auto keeps_devices = [&] {
        std::set<std::string> now = ap.devices();
        for (const std::string &node : running)
            if (!now.count(node))
                lost.insert(node);
    };
    ASSERT_TRUE(ctl.answer("RadioInform=silent")) << ctl.text();
    EXPECT_TRUE(testsupport::wait_for(
        [&] {
            ap.watch_objects();
            keeps_devices();
            return ctl.pdus("DeviceRegister").size() >= 2;
        },
        90000))
        << ctl.text() << ap.rig.log();
    ASSERT_TRUE(ctl.answer("RadioInform=accept"));
    EXPECT_TRUE(testsupport::wait_for(
        [&] {
            ap.watch_objects();
            keeps_devices();
            return ap.all_running() && ctl.pdus("ServiceRegister").size() >= 2;
        },
        90000))
        << ctl.text() << ap.rig.log();
    EXPECT_FALSE(ap.deleted) << ap.rig.log();
    keeps_devices();
    std::string names;
    for (const std::string &node : running)
        names += node + (lost.count(node) ? " (lost)\n" : "\n");
    EXPECT_TRUE(lost.empty()) << names << ap.rig.log();
    EXPECT_EQ(ap.rig.stop(), 0) << ap.rig.log();
}

// Behind a NAT (the controller sees another address than the WAN port's):
// keepalive pings at the interval the controller gives, and ServiceInform
// names the public address as a third port.  The log of the whole session,
// every PDU printed, holds no login key the controller gave.
TEST(CovradController, NatKeepaliveAndThePublicPort)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    Ap ap;
    ASSERT_TRUE(ap.ok()) << ap.error();
    auto &ctl = ap.net.controller();
    covradrig::ControllerOptions options;
    options.answers = {
        "DeviceRegister=accept keepalive=1 control=198.51.100.7:40000 login=Acc3ptL0ginK3y"};
    ASSERT_TRUE(ctl.start(options)) << ctl.text();
    ASSERT_NO_FATAL_FAILURE(ap.start(4)); // PDUs in the log
    ASSERT_TRUE(testsupport::wait_for([&] { return ap.all_running(); })) << ap.rig.log();
    ASSERT_TRUE(ctl.wait_for("pdu 16 ServiceInform")) << ctl.text();
    std::string info = ctl.pdus("ServiceInform").at(0);
    EXPECT_EQ(occurrences(info, "load: "), 3u) << info;
    EXPECT_EQ(ap.device().covraNATKeepalive, 1u);
    // Pings, one a second, each answered.
    EXPECT_TRUE(testsupport::wait_for([&] {
        return occurrences(testsupport::read_file(ap.rig.log_path()),
                           "control message request type Status id") >= 3;
    })) << ap.rig.log();
    EXPECT_TRUE(ap.all_running());
    auto r = ctl.send("DeviceConfigure epoch=2 keepalive=1 login=C0nfigL0ginK3y");
    EXPECT_EQ(r.code, 0) << r.line;
    EXPECT_STREQ(ap.device().covraLoginKey, "C0nfigL0ginK3y") << "the key arrived";
    EXPECT_EQ(ap.rig.stop(), 0) << ap.rig.log();
    std::string log = testsupport::read_file(ap.rig.log_path());
    EXPECT_NE(log.find("DeviceConfigure"), std::string::npos);
    EXPECT_EQ(log.find("Acc3ptL0ginK3y"), std::string::npos);
    EXPECT_EQ(log.find("C0nfigL0ginK3y"), std::string::npos);
}

} // namespace
