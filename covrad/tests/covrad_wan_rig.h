// The WAN rig: two network namespaces made by the test, joined only by one
// veth pair: `ap`, where covrad (and through it its vantreld) runs, and
// `ctl`, where the test controller runs (and tshark, dnsmasq, ... as a case
// needs).  The pair carries 192.0.2.1/24 and 2001:db8::1/64 on the ap side,
// 192.0.2.2/24 and 2001:db8::2/64 on the ctl side.  Names are unique to the
// test; everything the rig started is stopped and both namespaces removed
// when it goes.
//
// Use, as root, from a test body:
//     covradrig::WanRig net;
//     ASSERT_TRUE(net.ok()) << net.error();
//     covradrig::TestController &ctl = net.controller();
//     ASSERT_TRUE(ctl.start({.listen = "192.0.2.2:6727"})) << ctl.text();
//     covradrig::Rig rig;
//     ASSERT_TRUE(net.start_covrad(rig)) << rig.log();   // covrad -i <ap side>
//     net.request(rig, covradrig::msg(COVRAD_MSG_ADD_CONTROL,
//                                     covradrig::control_record("192.0.2.2",
//                                                               ctl.key_fingerprint())));
//     ASSERT_TRUE(ctl.wait_for("pdu 2 DeviceRegister")) << ctl.text();
//     auto regs = ctl.pdus("DeviceRegister");   // the recorded PDUs
//
// The test controller (program covrad_testctl; its head comment gives the
// whole syntax) records one line per event in a file:
//     ready <address:port>                  listening
//     connect <peer> <suite>                a DTLS handshake completed
//     close <peer>                          the connection closed
//     pdu <type> <Name> <peer> <fields>     a request it received; <fields>
//                                           is the PDU as the ASN.1 printer
//                                           writes it, lines joined by " | "
//     answer <Name> <ReplyName> [<code>]    what it answered
//     sent <n> <Kind>                       its own request n left
//     response <n> <Kind> <ReplyName> [<code>]   the answer to request n
//     failure <n> <Kind>                    request n got no answer
//     ok <command> / error <command>: <why> a command's result
//     end                                   it stopped
// Answers are scripted per message kind, at start (ControllerOptions::
// answers) or later (answer()):
//     "DeviceRegister=accept [keepalive=S] [login=TEXT] [control=ADDR:PORT]"
//     "RadioRegister=accept [interval=S] [flowlimit=N]"  (a RadioAccept)
//     "ServiceRegister=accept [interval=S]"              (a ServiceAccept)
//     "KIND=accept"   a success Status for every other kind (the default)
//     "KIND=nak:CODE", "KIND=silent"
//     "BindingRequest=install [service=UUID|none] [ssid=TEXT|ess=HEX]
//         [visibility=hidden|unicast|broadcast] [bss=0,1] [lifetime=S]
//         [timeout=S] [steering=none|priority|balance] [bands=2,4]
//         [minsignal=DBM] [index=SELECTOR] [trigger=SELECTOR]"
//         a BindingInstall for the request's radio; the index defaults to
//         the requesting client
//     "FlowRequest=install [to=self|ADDR:PORT] [key=HEX32] [timeout=S]
//         [keepalive=S] [band=N]"
//         a FlowInstall of the request's radio, BSSID, client, service and
//         session, tunnelled to the request's own first address ("self",
//         the default) or to ADDR:PORT
// Requests of its own (send()): "DeviceConfigure [epoch=N] [country=XX]
// [environment=...] [keepalive=S] ...", "BindingInstall [radio=MAC]
// <binding fields>", "BindingRemove [radio=MAC] [primary=SELECTOR]",
// "FlowInstall client=MAC [radio=MAC] [bss=MAC] [service=UUID]
// [session=N] <flow fields>", "FlowRemove [bss=MAC] [client=MAC]
// [session=N]"; device, radio and service default to those of the last
// Register it received, FlowRemove to the last flow it installed.
// SELECTOR: client, mac:MAC[/MASK], ssid:TEXT, service, service:UUID.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "covrad_rig.h"
#include "testsupport/daemon.h"
#include "testsupport/testsupport.h"

namespace covradrig
{

struct ControllerOptions {
    std::string listen = "192.0.2.2:6727"; // "[2001:db8::2]:6727" for IPv6
    bool rsa = true;                       // serve the rig's RSA key (see key_*())
    std::string psk;                       // "identity:hexkey": offer the PSK suites too
    std::vector<std::string> answers;      // "DeviceRegister=nak:2", ...
};

class TestController
{
  public:
    explicit TestController(const std::string &netns, const std::string &dir);
    ~TestController();
    TestController(const TestController &) = delete;
    TestController &operator=(const TestController &) = delete;

    // Starts the controller in the ctl namespace; true once it listens.
    bool start(const ControllerOptions &options = {});
    // Stops it (SIGTERM, bounded wait; SIGKILL: gone without a word, no
    // DTLS close); safe when not running.
    void stop(int sig = SIGTERM);
    bool running();

    // The record so far, line by line, and as one text (for messages).
    std::vector<std::string> lines() const;
    std::string text() const;
    // True once a record line contains `what` (bounded wait).
    bool wait_for(const std::string &what, int timeout_ms = 20000) const;
    // How many record lines contain `what`.
    size_t count(const std::string &what) const;
    // The "pdu" lines of message kind `name` ("DeviceRegister"), in order.
    std::vector<std::string> pdus(const std::string &name) const;
    // Changes a scripted answer ("RadioRegister=silent"); true when taken.
    bool answer(const std::string &spec);

    // What became of a request of the controller's own.
    struct Reply {
        bool sent = false;     // it left (else `error` says why)
        bool answered = false; // an answer came (else it failed or the wait ended)
        std::string reply;     // the answer's message name ("Status")
        long code = -1;        // a Status answer's code
        std::string error;
        std::string line;      // the record line of the outcome
    };
    // Sends "KIND FIELD=VALUE..." ("FlowRemove session=9") and waits for
    // its answer (bounded).
    Reply send(const std::string &request, int timeout_ms = 20000);
    // The value of `name` in a recorded PDU line ("sessionId" gives "3"),
    // "" when absent.
    static std::string field(const std::string &pdu_line, const std::string &name);

    // The RSA key it serves: the SHA-256 of its SubjectPublicKeyInfo (what
    // covrad pins), and the same as hex.
    const std::vector<uint8_t> &key_fingerprint() const { return fingerprint_; }
    std::string key_fingerprint_hex() const;

  private:
    bool command(const std::string &line);
    std::string netns_;
    std::string dir_;
    std::string record_;
    std::vector<uint8_t> fingerprint_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

class WanRig
{
  public:
    WanRig();
    ~WanRig();
    WanRig(const WanRig &) = delete;
    WanRig &operator=(const WanRig &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    const std::string &ap() const { return ap_; }   // namespace names
    const std::string &ctl() const { return ctl_; }
    const std::string &ap_if() const { return ap_if_; } // the veth ends
    const std::string &ctl_if() const { return ctl_if_; }
    const std::string &dir() const { return dir_.path(); }

    // A shell command line inside one namespace.
    testsupport::RunResult ap_sh(const std::string &cmd) const;
    testsupport::RunResult ctl_sh(const std::string &cmd) const;

    // Starts covrad of `rig` in the ap namespace with "-i <ap side>" (unless
    // `wan_option` is false) in front of the options' own arguments.
    bool start_covrad(Rig &rig, Options options = {}, bool wan_option = true);

    // A request to covrad from the ap namespace: its IPC clients bind
    // abstract addresses, which exist per network namespace, so requests
    // and subscriptions are made from there (rig.request() from the test's
    // own namespace gets no reply).
    Reply request(const Rig &rig, const Bytes &message, As who = OWNER) const;
    std::unique_ptr<Subscriber> subscribe(const Rig &rig, const std::vector<uint32_t> &types) const;

    TestController &controller() { return *controller_; }

  private:
    testsupport::TempDir dir_;
    std::string ap_, ctl_, ap_if_, ctl_if_;
    std::string error_;
    bool ok_ = false;
    TestController *controller_ = nullptr;
};

// The resolver configuration of one of the rig's namespaces, kept where
// `ip netns exec` looks for it (/etc/netns/<ns>/resolv.conf).  covrad is
// started from the test process (which enters the namespace itself), so the
// file is also mounted over /etc/resolv.conf the way `ip netns exec` does
// it, in a mount namespace of this test process alone.  Removed (with its
// directory) after.
class NetnsResolvConf
{
  public:
    NetnsResolvConf(const std::string &netns, const std::string &text);
    ~NetnsResolvConf();
    NetnsResolvConf(const NetnsResolvConf &) = delete;
    NetnsResolvConf &operator=(const NetnsResolvConf &) = delete;
    bool ok() const { return ok_; }

  private:
    std::string dir_;
    bool ok_ = false;
    bool mounted_ = false;
};

// A program run in one of the rig's namespaces, its output in a file;
// stopped (SIGTERM, then SIGKILL after 10 s) by its pid when it goes.
class NetnsProcess
{
  public:
    NetnsProcess(const std::string &netns, const std::vector<std::string> &argv,
                 const std::string &log);
    ~NetnsProcess();
    NetnsProcess(const NetnsProcess &) = delete;
    NetnsProcess &operator=(const NetnsProcess &) = delete;
    std::string output() const;
    // True once the output contains `what` (bounded wait).
    bool wait_output(const std::string &what, int timeout_ms = 20000) const;
    pid_t pid() const { return pid_; }

  private:
    std::string log_;
    pid_t pid_ = -1;
};

// A Control record for Add-Control: `name` (a host name or an address) and
// an optional pinned key (the SHA-256 digest and how many bits must match).
struct covraControl control_record(const std::string &name,
                                   const std::vector<uint8_t> &key = {}, unsigned bits = 0);

} // namespace covradrig
