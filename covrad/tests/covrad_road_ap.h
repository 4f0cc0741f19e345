// The access point of the controller road, shared by the road tests and the
// road benchmark: the WAN rig's namespaces, a wired host's namespace, the
// simulated radio and covrad.  A user of it defines COVRA_EXE and
// TEST_SOURCE_ROOT.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "covrad_road_station.h"
#include "covrad_wan_rig.h"
#include "sim_radio.h"
#include "testsupport/testsupport.h"

namespace roadstation
{

inline std::string unique(const std::string &stem)
{
    static std::atomic<unsigned> serial{0};
    return stem + std::to_string(getpid() % 100000) + "x" + std::to_string(serial++);
}

// The octets the PDU printer wrote for `field` (wrapped over lines, in
// groups of two hex digits) as one hex string.
inline std::string octets(const std::string &pdu, const std::string &field)
{
    size_t at = pdu.find(field);
    if (at == std::string::npos)
        return "";
    std::string hex;
    for (size_t i = at + field.size(); i < pdu.size() && pdu[i] != ':' && pdu[i] != '}'; i++)
        if (isxdigit((unsigned char)pdu[i]))
            hex += pdu[i];
    return hex;
}

// The shell lines that give the wired host namespace `lan` its end
// `host_if` of the service veth, whose end `svc_if` stays in `ap`.
inline std::string wired_host_lines(const std::string &ap, const std::string &lan,
                                    const std::string &svc_if, const std::string &host_if)
{
    std::string s;
    s += "ip -n " + lan + " link set lo up\n";
    s += "ip -n " + ap + " link add " + svc_if + " type veth peer name " + host_if;
    s += " netns " + lan + "\n";
    s += "ip -n " + lan + " link set " + host_if + " address " + HOST_MAC + "\n";
    s += "ip -n " + lan + " addr add " + HOST_IP + "/24 dev " + host_if + "\n";
    s += "ip -n " + ap + " link set " + svc_if + " up\n";
    s += "ip -n " + lan + " link set " + host_if + " up\n";
    return s;
}

// covra in namespace `ns` (its IPC client binds there) against `rig`'s run
// directory.
inline testsupport::RunResult covra_in(const std::string &ns, const covradrig::Rig &rig,
                                       const std::vector<std::string> &args,
                                       const std::string &input = "")
{
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env"};
    for (const auto &[k, v] : rig.env())
        argv.push_back(k + "=" + v);
    argv.push_back(COVRA_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, input);
}

// One access point of the road: the WAN rig's namespaces, the wired host's
// namespace joined to ap by the service veth, the simulated radio whose
// monitor and BSS interfaces live in ap, and covrad started on them.
class Road
{
  public:
    Road()
    {
        if (!net_.ok()) {
            error_ = net_.error();
            return;
        }
        lan_ = unique("cvlan");
        svc_if_ = unique("cvs");
        host_if_ = unique("cvh");
        if (!testsupport::netns_add(lan_, &error_))
            return;
        lan_made_ = true;
        auto r = testsupport::sh("set -e\n" + wired_host_lines(net_.ap(), lan_, svc_if_, host_if_));
        if (r.status != 0) {
            error_ = "lan set-up failed: " + r.err;
            return;
        }
        so_.socket = net_.dir() + "/nl80211";
        radio_ = testsupport::in_netns(net_.ap(),
                                       [&] { return std::make_unique<simradio::Radio>(so_); });
        if (!radio_->ok())
            error_ = "radio: " + radio_->error();
    }

    ~Road()
    {
        rig_.reset();
        radio_.reset();
        if (lan_made_)
            testsupport::netns_del(lan_);
    }

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    covradrig::WanRig &net() { return net_; }
    covradrig::TestController &controller() { return net_.controller(); }
    covradrig::Rig &rig() { return *rig_; }
    simradio::Radio &radio() { return *radio_; }
    const std::string &svc_if() const { return svc_if_; }
    const std::string &lan() const { return lan_; }
    const std::string &host_if() const { return host_if_; }
    testsupport::RunResult lan_sh(const std::string &cmd) const
    {
        return testsupport::run({"ip", "netns", "exec", lan_, "/bin/sh", "-c", cmd});
    }

    // `debug` -d words, `args` more options of covrad.
    bool start_covrad(int debug = 4, const std::vector<std::string> &args = {})
    {
        rig_ = std::make_unique<covradrig::Rig>();
        covradrig::Options o;
        o.nl80211_socket = so_.socket;
        o.sysfs_root = radio_->sysfs_root();
        o.debug = debug;
        o.args = args;
        return net_.start_covrad(*rig_, o);
    }

    // covra in the ap namespace against the rig's run directory.
    testsupport::RunResult covra(const std::vector<std::string> &args,
                                 const std::string &input = "") const
    {
        return covra_in(net_.ap(), *rig_, args, input);
    }

    // The one JSON document of `covra -j <args>` reduced by a python3
    // expression over it (`d`), as python prints it.
    std::string json(const std::vector<std::string> &args, const std::string &expr) const
    {
        std::vector<std::string> a = {"-j"};
        a.insert(a.end(), args.begin(), args.end());
        auto r = covra(a);
        if (r.status != 0)
            return "covra failed: " + r.err;
        auto p = testsupport::run(
            {"/usr/bin/python3", "-c",
             "import json, sys\nd = json.loads(sys.stdin.read())\nprint(" + expr + ")"},
            r.out);
        if (p.status != 0)
            return "python failed: " + p.err + " on " + r.out;
        while (!p.out.empty() && p.out.back() == '\n')
            p.out.pop_back();
        return p.out;
    }

    // The batch file a user writes for this access point.
    std::string batch()
    {
        std::ostringstream b;
        b << "# the controller, its key pinned\n"
          << "add control 192.0.2.2\n"
          << "set control 192.0.2.2 key " << net_.controller().key_fingerprint_hex() << "\n"
          << "add radio " << radio_->name() << "\n"
          << "set radio " << radio_->name() << " vif rtbss0\n"
          << "set radio " << radio_->name() << " band 2ghz\n"
          << "set radio " << radio_->name() << " channel 6\n"
          << "set radio " << radio_->name() << " width 20mhz\n"
          << "add service " << svc_if_ << "\n"
          << "set service " << svc_if_ << " vap rtbss0\n"
          << "set service " << svc_if_ << " ssid " << SSID << "\n"
          << "set service " << svc_if_ << " rsn auth psk\n"
          << "set service " << svc_if_ << " rsn cipher ccmp\n"
          << "set service " << svc_if_ << " group cipher ccmp\n"
          << "set service " << svc_if_ << " psk passphrase \"" << PASSPHRASE << "\"\n";
        return b.str();
    }

  private:
    covradrig::WanRig net_;
    std::string lan_, svc_if_, host_if_, error_;
    bool lan_made_ = false;
    simradio::Options so_;
    std::unique_ptr<simradio::Radio> radio_;
    std::unique_ptr<covradrig::Rig> rig_;
};

// The status of the device, its radio and its service ("running ..."),
// asked of covrad directly: cheap enough to poll.
inline std::string statuses(Road &road)
{
    static const char *const names[] = {"configure", "waiting", "running", "failure", "expired"};
    auto name = [](uint32_t s) { return std::string(s < 5 ? names[s] : "?"); };
    covradrig::WanRig &net = road.net();
    covradrig::Rig &rig = road.rig();
    auto d = net.request(rig, covradrig::msg(COVRAD_MSG_GET_DEVICE));
    auto r = net.request(rig, covradrig::msg(COVRAD_MSG_DUMP_RADIOS));
    auto s = net.request(rig, covradrig::msg(COVRAD_MSG_DUMP_SERVICES));
    if (d.type() != COVRAD_MSG_NEW_DEVICE || r.status || s.status ||
        r.msg()->u.radios.num_mibs != 1 || s.msg()->u.services.num_mibs != 1)
        return "no answer";
    return name(d.msg()->u.device.covraDeviceStatus) + " " +
           name(r.msg()->u.radios.mibs[0].covraRadioStatus) + " " +
           name(s.msg()->u.services.mibs[0].covraServiceStatus);
}

} // namespace roadstation
