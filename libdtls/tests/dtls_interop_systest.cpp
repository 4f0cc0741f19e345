// Our engine against Debian's openssl and gnutls, both roles, both PSK CCM
// suites, on loopback inside the test's own network namespace: a 1 KiB echo
// each way, then python3-cryptography decrypts the captured records with
// keys it derives itself and checks both Finished messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "dtls_testctl.h"
#include "libdtls/dtls_int.h"
#include "testsupport/testsupport.h"

using namespace dtlstest;

namespace {

// The same 16 bytes as psk_hex: this form goes to our engine and the oracle, the text form to the
// peer's command line or key file. Change both together, or no handshake completes.
const bytes psk_key = unhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
const char *const psk_hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const char *const identity = "covra-ap";

// One row of the Interop table. The test compares peer with "openssl" by content and takes
// anything else for gnutls.
struct Case {
    const char *name;
    const char *peer; // "openssl" or "gnutls"
    bool we_are_client;
    bool ccm8;
};

std::string payload()
{
    std::string s;
    for (int line = 0; s.size() < 1024; line++) {
        std::string l = "line " + std::to_string(line) + " ";
        while (l.size() < 63)
            l += char('a' + (l.size() + line) % 26);
        s += l + "\n";
    }
    // With 64-byte lines this changes nothing; it keeps the size at 1024 and the final newline if
    // the line length is ever changed.
    return s.substr(0, 1023) + "\n";
}

// Returns the strings of one array of the oracle's JSON as a single run of hex: ["6c69", "6e65"]
// gives 6c696e65. A payload split over several records can then be found with one search.
std::string concat_hex(const std::string &json, const std::string &key)
{
    // The arrays hold hex strings only: join them.
    auto at = json.find("\"" + key + "\": [");
    // Hex strings hold no bracket, so the first one after the key closes the array.
    auto end = json.find(']', at);
    std::string out;
    bool in = false;
    for (size_t i = json.find('[', at) + 1; i < end; i++) {
        // Quotes switch copying on and off, which drops the commas and spaces between the strings.
        if (json[i] == '"')
            in = !in;
        else if (in)
            out += json[i];
    }
    return out;
}

// A peer process in its own process group, stopped with the test.
struct Peer {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string output;
    // The group is signalled first, to reach the whole shell pipeline; the second kill covers the
    // moment before setsid has made the group. The wait has no time limit, so the peer has to end
    // on SIGTERM.
    ~Peer()
    {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
    }
    // Runs cmd in a shell with pipes on its input and output. Its error output goes to /dev/null,
    // so a case that needs that text must redirect it in cmd itself. The ASSERTs need this
    // function to return void, and they leave only this function.
    void start(const std::string &cmd)
    {
        int pin[2], pout[2];
        ASSERT_EQ(pipe2(pin, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(pout, O_CLOEXEC), 0);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = testsupport::spawn({"setsid", "sh", "-c", cmd}, pin[0], pout[1], devnull);
        // The child has its own copies of these ends. Were ours kept open, we would not see end of
        // file on out after the peer exits.
        close(pin[0]);
        close(pout[1]);
        close(devnull);
        in = pin[1];
        out = pout[0];
        // read_some() reads until nothing is left. On a blocking pipe it would stall there, and
        // with it the loop that drives our engine.
        fcntl(out, F_SETFL, O_NONBLOCK);
        // Checked last, so that the pipe ends are already stored and the destructor closes them
        // even when the spawn failed.
        ASSERT_GT(pid, 0);
    }
    // Appends what the peer has printed so far and returns at once when the pipe is empty or
    // closed. The tests pass it to run_until(), so output grows while the engine runs.
    void read_some()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof(buf))) > 0)
            output.append(buf, size_t(n));
    }
};

// Asks ss up to 300 times, 10 ms apart, so it waits at least 3 seconds before it gives up. The -H
// option drops the heading, so empty output means that no socket has the port yet.
bool udp_listening(testsupport::NetNs &ns, int port)
{
    for (int i = 0; i < 300; i++) {
        auto r = ns.sh("ss -Hlun 'sport = :" + std::to_string(port) + "'");
        if (!r.out.empty())
            return true;
        usleep(10000);
    }
    return false;
}

class Interop : public ::testing::TestWithParam<Case> {};

// Each case checks the suite, the echo and then the oracle's decryption of the captured records.
// The two branches mirror each other: as client we connect to a running peer, as server we must be
// listening before the peer starts.
TEST_P(Interop, EchoAndIndependentDecryption)
{
    const Case &c = GetParam();
    // Each case needs only its own peer program.
    if (c.peer == std::string("openssl"))
        REQUIRE_PROGRAM("openssl");
    else
        REQUIRE_PROGRAM(c.we_are_client ? "gnutls-serv" : "gnutls-cli");
    REQUIRE_PYTHON("cryptography.hazmat.primitives.ciphers.aead");
    WITH_NETNS(ns);
    ASSERT_EQ(ns.sh("ip link set lo up").status, 0);
    dtls_init();
    if (getenv("DTLS_DEBUG"))
        log_open(nullptr, 4, LOG_MOD_DTLS, 0, nullptr);
    testsupport::TempDir tmp;
    const std::string data = payload();
    // The peer listens on 24000 to 24999 and our server 1000 higher: process 12345 gives 24345 and
    // 25345.
    const int peer_port = 24000 + (getpid() % 1000);
    const std::string ossl_cipher = c.ccm8 ? "PSK-AES128-CCM8" : "PSK-AES128-CCM";
    // NONE empties gnutls's list, so just the parts named here can be negotiated and a handshake
    // proves this one suite.
    const std::string gnutls_prio = std::string("NONE:+VERS-DTLS1.2:+PSK:") +
                                    (c.ccm8 ? "+AES-128-CCM-8" : "+AES-128-CCM") +
                                    ":+AEAD:+COMP-NULL:+SIGN-ALL";
    // The registered numbers of the two suites. The oracle prints them in decimal, so the search
    // below looks for 49316 (0xC0A4) or 49320 (0xC0A8).
    const uint16_t suite = c.ccm8 ? 0xC0A8 : 0xC0A4;

    // Declared after tmp and before either host: the host goes first, then the peer is stopped,
    // and only then does the directory with its fifo or key file go.
    Peer peer;
    if (c.we_are_client) {
        UdpHost host("127.0.0.1:0");
        if (c.peer == std::string("openssl")) {
            // s_server has no echo of its own here, so its output is led back to its input through
            // a fifo. tee opens the writing end in a second process; a single shell opening the
            // fifo for reading would wait for a writer that never comes. The -quiet option keeps
            // status text out of the loop.
            std::string fifo = tmp.file("echo");
            peer.start("mkfifo " + fifo + " && openssl s_server -dtls1_2 -listen -accept 127.0.0.1:" +
                       std::to_string(peer_port) + " -nocert -psk " + psk_hex +
                       " -psk_identity " + identity + " -cipher " + ossl_cipher +
                       " -quiet < " + fifo + " | tee /dev/null > " + fifo);
        } else {
            // gnutls reads "name:hexkey" lines. The unnamed stream is closed at the end of this
            // statement, so the file is complete before the server starts.
            std::ofstream(tmp.file("psk")) << identity << ":" << psk_hex << "\n";
            peer.start("gnutls-serv --udp --echo -p " + std::to_string(peer_port) +
                       " --pskpasswd " + tmp.file("psk") + " --priority '" + gnutls_prio + "'");
        }
        // Without this wait our first hello could reach a port that nobody has bound yet.
        ASSERT_TRUE(udp_listening(ns, peer_port));
        dtls_psk psk{};
        snprintf(psk.identity, sizeof(psk.identity), "%s", identity);
        memcpy(psk.key, psk_key.data(), psk_key.size());
        psk.key_length = uint32_t(psk_key.size());
        auto server = make_addr("127.0.0.1:" + std::to_string(peer_port));
        dtls_sock *s = host.connect(server, nullptr, &psk);
        ASSERT_TRUE(s);
        // On a failure the message shows the code the association closed with, or -1 if it did not
        // close.
        ASSERT_TRUE(host.run_until([&] { return !host.connected.empty(); }, 10000))
            << "closed: " << (host.closed.empty() ? -1 : host.closed[0].second);
        EXPECT_STREQ(dtls_sock_suite(s),
                     c.ccm8 ? "TLS_PSK_WITH_AES_128_CCM_8" : "TLS_PSK_WITH_AES_128_CCM");
        ASSERT_EQ(host.send(s, data), int(data.size()));
        // The wait ends on the length alone; the comparison after it checks the content and
        // catches surplus bytes.
        ASSERT_TRUE(host.run_until([&] { return host.received.size() >= data.size(); }, 10000));
        EXPECT_EQ(host.received, data);
        // The oracle takes the client's records first, then the server's. Here we are the client,
        // so it is sent and then got; the server branch swaps them.
        std::string json = oracle(host.sent, host.got, psk_key, {});
        ASSERT_FALSE(json.empty());
        EXPECT_NE(json.find("\"suite\": " + std::to_string(suite)), std::string::npos) << json;
        EXPECT_NE(json.find("\"finished\": [true, true]"), std::string::npos) << json;
        EXPECT_NE(concat_hex(json, "client_app").find(hex(bytes(data.begin(), data.end()))),
                  std::string::npos);
        EXPECT_NE(concat_hex(json, "server_app").find(hex(bytes(data.begin(), data.end()))),
                  std::string::npos);
        dtls_sock_release(s);
    } else {
        UdpHost host("127.0.0.1:" + std::to_string(peer_port + 1000));
        host.serve_psk(identity, psk_key);
        // Our side sends the payload back, and the openssl or gnutls client prints it on its
        // output.
        host.echo = true;
        std::string port = std::to_string(peer_port + 1000);
        // OpenSSL 3 clients refuse servers without the RFC 5746 renegotiation
        // indication, which this engine sends only with renegotiation on.
        if (c.peer == std::string("openssl"))
            peer.start("openssl s_client -dtls1_2 -connect 127.0.0.1:" + port + " -psk " +
                       psk_hex + " -psk_identity " + identity + " -cipher " + ossl_cipher +
                       " -legacy_server_connect");
        else
            peer.start("gnutls-cli --udp -p " + port + " --pskusername " + identity +
                       " --pskkey " + psk_hex + " --priority '" + gnutls_prio + "' 127.0.0.1");
        // Nothing is written to the peer before this, and host.accepted[0] below relies on it.
        ASSERT_TRUE(host.run_until([&] { return !host.accepted.empty(); }, 10000));
        ASSERT_EQ(write(peer.in, data.data(), data.size()), ssize_t(data.size()));
        // The client also prints status text, so the payload is searched for, not compared.
        // read_some() has to run inside the loop, or output would never change.
        ASSERT_TRUE(host.run_until([&] { return peer.output.find(data) != std::string::npos; },
                                   10000, [&] { peer.read_some(); }))
            << peer.output;
        EXPECT_EQ(host.received, data);
        EXPECT_STREQ(dtls_sock_suite(host.accepted[0]),
                     c.ccm8 ? "TLS_PSK_WITH_AES_128_CCM_8" : "TLS_PSK_WITH_AES_128_CCM");
        std::string json = oracle(host.got, host.sent, psk_key, {});
        ASSERT_FALSE(json.empty());
        EXPECT_NE(json.find("\"finished\": [true, true]"), std::string::npos) << json;
        EXPECT_NE(concat_hex(json, "client_app").find(hex(bytes(data.begin(), data.end()))),
                  std::string::npos);
        EXPECT_NE(concat_hex(json, "server_app").find(hex(bytes(data.begin(), data.end()))),
                  std::string::npos);
        if (c.peer == std::string("openssl")) {
            // "Q" makes s_client shut down: its close_notify is a warning,
            // and the socket closes on it at once.
            ASSERT_EQ(write(peer.in, "Q\n", 2), 2);
            ASSERT_TRUE(host.run_until([&] { return !host.closed.empty(); }, 5000));
            EXPECT_EQ(host.closed[0].first, host.accepted[0]);
            // The code is the alert's number, and close_notify is 0.
            EXPECT_EQ(host.closed[0].second, 0);
        }
    }
}

// Both peers, both roles and both suites: 2 x 2 x 2 rows.
const Case cases[] = {
    {"OurClientOpensslCcm", "openssl", true, false},
    {"OurClientOpensslCcm8", "openssl", true, true},
    {"OurClientGnutlsCcm", "gnutls", true, false},
    {"OurClientGnutlsCcm8", "gnutls", true, true},
    {"OurServerOpensslCcm", "openssl", false, false},
    {"OurServerOpensslCcm8", "openssl", false, true},
    {"OurServerGnutlsCcm", "gnutls", false, false},
    {"OurServerGnutlsCcm8", "gnutls", false, true},
};

// gtest builds the test names from these, so each name must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Peers, Interop, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Renegotiation against openssl, each side asking, with data both ways
// before and after; secure renegotiation (RFC 5746) throughout, so openssl
// needs none of its legacy switches.
enum class Outcome {
    renegotiated,
    peer_refuses, // its warning no_renegotiation; the old keys stay
    we_refuse,    // our warning no_renegotiation; openssl then ends the association
};

// One row of the renegotiation table: who is client, who asks, and how it must end. peer_options
// is pasted into a shell command, so it may hold a redirection such as 2>&1.
struct RenegCase {
    const char *name;
    bool we_are_client;
    bool ours_on;             // our engine's `renegotiation`
    bool we_ask;              // dtls_renegotiate on our socket, else openssl's command
    const char *peer_options; // extra openssl options
    Outcome outcome;
    bool after_linger = false; // our server has let its last flight go
};

class Renegotiation : public ::testing::TestWithParam<RenegCase> {};

// Exchanges a line each way, starts the renegotiation, waits for the row's outcome, then exchanges
// again. A refusal by us ends early, as openssl then drops the association.
TEST_P(Renegotiation, DataFlowsBeforeAndAfter)
{
    const RenegCase &c = GetParam();
    REQUIRE_PROGRAM("openssl");
    WITH_NETNS(ns);
    ASSERT_EQ(ns.sh("ip link set lo up").status, 0);
    dtls_init();
    if (getenv("DTLS_DEBUG"))
        log_open(nullptr, 4, LOG_MOD_DTLS, 0, nullptr);
    const int port = 25000 + (getpid() % 1000);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // The host gets the address of this copy, so it is declared first and outlives the host.
    dtls_config config = dtls_config_default;
    config.renegotiation = c.ours_on;
    // A short linger lets the server drop its handshake state within the wait further down.
    if (c.after_linger)
        config.linger_time = 1;
    const std::string common = std::string(" -dtls1_2 -psk ") + psk_hex + " -psk_identity " +
                               identity + " -cipher PSK-AES128-CCM " + c.peer_options;

    Peer peer;
    std::unique_ptr<UdpHost> host;
    dtls_sock *s = nullptr;
    if (c.we_are_client) {
        // No -quiet in this test: it needs openssl's command letters and its status text. exec
        // puts openssl in the shell's place, so signals reach it directly.
        peer.start("exec openssl s_server -listen -nocert -accept " + addr + common);
        ASSERT_TRUE(udp_listening(ns, port));
        host = std::make_unique<UdpHost>("127.0.0.1:0", &config);
        dtls_psk psk{};
        snprintf(psk.identity, sizeof(psk.identity), "%s", identity);
        memcpy(psk.key, psk_key.data(), psk_key.size());
        psk.key_length = uint32_t(psk_key.size());
        s = host->connect(make_addr(addr), nullptr, &psk);
        ASSERT_TRUE(s);
        ASSERT_TRUE(host->run_until([&] { return !host->connected.empty(); }, 10000));
    } else {
        host = std::make_unique<UdpHost>(addr, &config);
        host->serve_psk(identity, psk_key);
        // Our server signals RFC 5746 only with renegotiation on; OpenSSL 3
        // clients want it unless told otherwise.
        peer.start("exec openssl s_client -connect " + addr + common +
                   (c.ours_on ? "" : " -legacy_server_connect"));
        ASSERT_TRUE(host->run_until([&] { return !host->accepted.empty(); }, 10000));
        s = host->accepted[0];
    }
    auto poll_peer = [&] { peer.read_some(); };
    // A line each way; openssl prints what it receives and sends its stdin.
    auto exchange = [&](const std::string &tag) {
        std::string ours = "ours " + tag + "\n", theirs = "theirs " + tag + "\n";
        ASSERT_EQ(host->send(s, ours), int(ours.size()));
        ASSERT_TRUE(host->run_until(
            [&] { return peer.output.find(ours) != std::string::npos; }, 10000, poll_peer))
            << peer.output;
        ASSERT_EQ(write(peer.in, theirs.data(), theirs.size()), ssize_t(theirs.size()));
        ASSERT_TRUE(host->run_until(
            [&] { return host->received.find(theirs) != std::string::npos; }, 10000, poll_peer))
            << peer.output;
    };
    exchange("before");
    // The server rows differ here. After the linger the second handshake starts with no state
    // left; otherwise it starts while the first handshake's last flight is still held for a
    // resend.
    if (c.after_linger) {
        ASSERT_TRUE(host->run_until([&] { return !s->handshake; }, 5000, poll_peer));
    } else if (!c.we_are_client) {
        ASSERT_TRUE(s->handshake); // still keeps its last flight
    }
    // Epoch 0 is the unprotected start and each completed handshake adds one, so the first keys
    // are epoch 1.
    ASSERT_EQ(dtls_read_context(s)->epoch, 1);
    // With renegotiation on, both sides signalled RFC 5746.
    EXPECT_EQ(peer.output.find("Secure Renegotiation IS supported") != std::string::npos,
              c.ours_on)
        << peer.output;
    if (c.we_ask) {
        ASSERT_EQ(dtls_renegotiate(s), 0) << strerror(errno);
    } else {
        // s_server renegotiates on "r", s_client on "R". The letter has to come first in what
        // openssl reads.
        const char *cmd = c.we_are_client ? "r\n" : "R\n";
        ASSERT_EQ(write(peer.in, cmd, 2), 2);
    }
    switch (c.outcome) {
    // The handshake may be gone or still there in the connected state, since one side keeps its
    // last flight for a while.
    case Outcome::renegotiated:
        // Both directions under the second handshake's keys.
        ASSERT_TRUE(host->run_until(
            [&] { return dtls_read_context(s)->epoch == 2 && dtls_write_context(s)->epoch == 2 &&
                         (!s->handshake || s->handshake->state == DTLS_STATE_CONNECTED); },
            10000, poll_peer))
            << peer.output;
        break;
    // Waits for the handshake state to go as well as for the alert; the exchange after the switch
    // then shows that the old keys still work.
    case Outcome::peer_refuses:
        ASSERT_TRUE(host->run_until([&] { return !host->alerts.empty() && !s->handshake; },
                                    10000, poll_peer))
            << peer.output;
        EXPECT_EQ(host->alerts[0].second, DTLS_ALERT_NO_RENEGOTIATION);
        break;
    case Outcome::we_refuse:
        // openssl reads our warning and gives up the association itself.
        ASSERT_TRUE(host->run_until(
            [&] {
                // openssl prints this through -state on its error output, which is why that row
                // adds 2>&1.
                return peer.output.find("warning:no renegotiation") != std::string::npos &&
                       !host->closed.empty();
            },
            10000, poll_peer))
            << peer.output;
        EXPECT_EQ(host->closed[0].second, DTLS_ALERT_HANDSHAKE_FAILURE);
        EXPECT_EQ(dtls_read_context(s)->epoch, 1);
        // No association is left, so the second exchange cannot run.
        return;
    }
    exchange("after");
    // 2 after a renegotiation, still 1 after a refusal.
    EXPECT_EQ(dtls_read_context(s)->epoch, c.outcome == Outcome::renegotiated ? 2 : 1);
    EXPECT_TRUE(host->closed.empty());
    // The host learnt of the association once.
    EXPECT_EQ(host->connected.size() + host->accepted.size(), 1u);
}

const RenegCase reneg_cases[] = {
    {"OurClientOpensslAsks", true, true, false, "", Outcome::renegotiated},
    {"OurClientAsks", true, true, true, "-client_renegotiation", Outcome::renegotiated},
    // OpenSSL 3 servers refuse a client's renegotiation unless told otherwise.
    {"OurClientAsksOpensslRefuses", true, true, true, "", Outcome::peer_refuses},
    {"OurClientOffOpensslAsks", true, false, false, "-state 2>&1", Outcome::we_refuse},
    {"OurServerOpensslAsks", false, true, false, "", Outcome::renegotiated},
    {"OurServerAfterLingerOpensslAsks", false, true, false, "", Outcome::renegotiated, true},
    {"OurServerAsks", false, true, true, "", Outcome::renegotiated},
};

INSTANTIATE_TEST_SUITE_P(Openssl, Renegotiation, ::testing::ValuesIn(reneg_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
