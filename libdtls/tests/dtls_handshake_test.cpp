// Handshakes between our client and our server role on the virtual clock of
// the test controller: the schedule of retransmissions, faults on the wire
// (loss, duplication, reordering, truncation, bit flips, spoofing), the
// Finished checks, the cookie's lifetime and the API's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "dtls_testctl.h"
#include "libdtls/dtls_int.h"

using namespace dtlstest;

namespace {

const bytes key16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

dtls_psk make_psk(const std::string &id, const bytes &key)
{
    dtls_psk psk{};
    snprintf(psk.identity, sizeof(psk.identity), "%s", id.c_str());
    memcpy(psk.key, key.data(), key.size());
    psk.key_length = uint32_t(key.size());
    return psk;
}

const char *dtls_sock_prefix_for_test(const dtls_sock *s)
{
    return s->prefix;
}

bool from(const Datagram &d, const Host &h)
{
    return addr_text(reinterpret_cast<const sockaddr *>(&d.from)) ==
           addr_text(reinterpret_cast<const sockaddr *>(&h.addr));
}

struct Pair : ::testing::Test {
    void SetUp() override
    {
        dtls_init();
        server.serve_psk("ap", key16);
        server.echo = true;
    }
    // The filters see the close_notify of the hosts' teardown: they must not
    // reach a test body's locals by then.
    void TearDown() override { net.filter = nullptr; }
    dtls_sock *connect()
    {
        dtls_psk psk = make_psk("ap", key16);
        return client.connect(server.addr, nullptr, &psk);
    }
    bool both_connected(uint64_t limit_ms = 5000)
    {
        return net.run_until([&] { return !client.connected.empty() && !server.accepted.empty(); },
                             limit_ms);
    }
    size_t count_from(const Host &h) const
    {
        return size_t(std::count_if(net.capture.begin(), net.capture.end(),
                                    [&](const Datagram &d) { return from(d, h); }));
    }
    Network net;
    VHost server{net, "10.0.0.1:6727"};
    VHost client{net, "10.0.0.2:40000"};
};

TEST_F(Pair, PskHandshakeWithoutRetransmissionsThenEcho)
{
    dtls_sock *s = connect();
    ASSERT_TRUE(s);
    EXPECT_EQ(client.send(s, "queued"), 0); // leaves before on_connect
    ASSERT_TRUE(both_connected());
    // ClientHello, ClientHello with cookie, flight 5 and the queued record /
    // HelloVerifyRequest, flight 4, flight 6: nothing sent twice.
    EXPECT_EQ(count_from(client), 4u);
    EXPECT_EQ(count_from(server), 3u);
    EXPECT_TRUE(dtls_sock_connected(s));
    EXPECT_EQ(client.send(s, "hello"), 5);
    ASSERT_TRUE(net.run_until([&] { return client.received == "queuedhello"; }, 1000));
    EXPECT_STREQ(dtls_sock_suite(s), "TLS_PSK_WITH_AES_128_CCM");
    // After the linger time the server's handshake object is gone and the
    // new epoch is its current context in both directions.
    net.advance(121000);
    EXPECT_EQ(server.accepted[0]->handshake, nullptr);
    EXPECT_EQ(client.send(s, "later"), 5);
    ASSERT_TRUE(net.run_until([&] { return client.received == "queuedhellolater"; }, 1000));
}

TEST_F(Pair, SilentPeerGetsElevenClientHellosThenTimeout)
{
    dtls_psk psk = make_psk("ap", key16);
    auto nowhere = make_addr("10.0.0.9:6727");
    dtls_sock *s = client.connect(nowhere, nullptr, &psk);
    ASSERT_TRUE(s);
    uint64_t start = net.now_ms;
    ASSERT_TRUE(net.run_until([&] { return !client.closed.empty(); }, 30000));
    EXPECT_EQ(client.closed[0].second, 40);
    ASSERT_EQ(client.sent.size(), 11u);
    for (size_t i = 0; i < client.sent.size(); i++)
        EXPECT_EQ(net.capture[i].at_ms - start, 1000 * i) << i;
    EXPECT_EQ(net.now_ms - start, 11000u);
}

// One fault applied to the n-th datagram a side sends.
struct Fault {
    const char *name;
    bool server_side;
    size_t index; // 0: HelloVerifyRequest / first ClientHello, 1: flight 4 / 3, 2: flight 6 / 5
    enum { drop, duplicate, truncate, flip, delay } what;
};

class Faults : public Pair, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, HandshakeRecovers)
{
    const Fault f = GetParam();
    std::map<bool, size_t> seen;
    bool done = false;
    net.filter = [&](Datagram &d) {
        bool srv = from(d, server);
        if (srv != f.server_side || done || seen[srv]++ != f.index)
            return Verdict::pass;
        done = true;
        switch (f.what) {
        case Fault::drop: return Verdict::drop;
        case Fault::duplicate: net.inject(d, 5); return Verdict::pass;
        case Fault::truncate: d.data.resize(d.data.size() - 3); return Verdict::pass;
        case Fault::flip: d.data[d.data.size() - 5] ^= 0x10; return Verdict::pass;
        case Fault::delay: net.inject(d, 1500); return Verdict::drop;
        }
        return Verdict::pass;
    };
    ASSERT_TRUE(connect());
    ASSERT_TRUE(both_connected(4000));
    EXPECT_TRUE(done);
    EXPECT_TRUE(server.closed.empty());
    EXPECT_TRUE(client.closed.empty());
    EXPECT_EQ(client.send(client.connected[0], "ping"), 4);
    ASSERT_TRUE(net.run_until([&] { return client.received == "ping"; }, 3000));
}

const Fault faults[] = {
    {"LostHelloVerifyRequest", true, 0, Fault::drop},
    {"LostServerHelloFlight", true, 1, Fault::drop},
    {"LostServerFinishedFlight", true, 2, Fault::drop},
    {"LostClientFinishedFlight", false, 2, Fault::drop},
    {"DuplicatedServerHelloFlight", true, 1, Fault::duplicate},
    {"DuplicatedClientFinishedFlight", false, 2, Fault::duplicate},
    {"TruncatedClientFinishedFlight", false, 2, Fault::truncate},
    {"BitFlipInServerFinished", true, 2, Fault::flip},
    {"BitFlipInClientFinished", false, 2, Fault::flip},
    {"ServerHelloFlightAfterItsRetransmission", true, 1, Fault::delay},
    {"ClientFinishedFlightAfterItsRetransmission", false, 2, Fault::delay},
};
INSTANTIATE_TEST_SUITE_P(Wire, Faults, ::testing::ValuesIn(faults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Pair, TwentySpoofedStaleDatagramsDoNotAbortTheHandshake)
{
    net.latency_ms = 300;
    // Once the server's HelloVerifyRequest is known, 20 copies of it (an
    // old message number) reach the client while it waits for flight 4.
    bool spoofed = false;
    net.filter = [&](Datagram &d) {
        if (from(d, server) && !spoofed) {
            spoofed = true;
            for (uint32_t i = 0; i < 20; i++)
                net.inject(d, 301 + 10 * i);
        }
        return Verdict::pass;
    };
    ASSERT_TRUE(connect());
    ASSERT_TRUE(both_connected(5000));
    // The resends they provoke are rate-limited and do not count.
    EXPECT_LE(count_from(client), 6u);
}

// HelloVerifyRequests are unauthenticated: one spoofed datagram holding more
// of them than a handshake answers must not end it.  Those beyond the cap
// are ignored and the client carries on with its last ClientHello.
TEST_F(Pair, SpoofedHelloVerifyRequestsBeyondTheCapAreIgnored)
{
    bool spoofed = false;
    net.filter = [&](Datagram &d) {
        if (from(d, client) && !spoofed) {
            spoofed = true;
            Datagram g;
            g.from = server.addr;
            g.to = client.addr;
            for (uint8_t seq = 0; seq <= DTLS_MAX_HELLO_VERIFY; seq++) {
                bytes rec = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, seq, 0, 12 + 23,
                             3,  0,   0,   23, 0, seq, 0, 0, 0, 0, 0, 23, 254, 253, 20};
                rec.resize(rec.size() + 20, uint8_t(0xc0 + seq));
                g.data.insert(g.data.end(), rec.begin(), rec.end());
            }
            net.inject(g, 0);
        }
        return Verdict::pass;
    };
    dtls_sock *s = connect();
    ASSERT_TRUE(s);
    ASSERT_TRUE(net.run_until([&] { return spoofed && net.in_flight() == 0; }, 100));
    net.advance(3000);
    for (const Datagram &d : client.sent)
        EXPECT_NE(d.data[0], DTLS_CT_ALERT);
    ASSERT_TRUE(client.closed.empty());
    // One ClientHello for each HelloVerifyRequest answered, cookie and all.
    ASSERT_TRUE(s->handshake);
    EXPECT_EQ(s->handshake->hello_verifies, DTLS_MAX_HELLO_VERIFY);
    EXPECT_EQ(s->handshake->cookie_len, 20);
    EXPECT_EQ(s->handshake->cookie[0], 0xc0 + DTLS_MAX_HELLO_VERIFY - 1);
    EXPECT_EQ(s->handshake->state, DTLS_STATE_WAIT_SERVER_HELLO);
}

TEST_F(Pair, GarbageEpochOneRecordsDuringTheHandshakeAreIgnored)
{
    // A record of epoch 1 with random bytes, from each peer's address, right
    // after the other has switched its read side.
    auto garbage = [](const Host &h, const Host &to) {
        Datagram g;
        g.from = h.addr;
        g.to = to.addr;
        g.data = {22, 254, 253, 0, 1, 0, 0, 0, 0, 0, 0, 0, 40};
        for (int i = 0; i < 40; i++)
            g.data.push_back(uint8_t(i * 37 + 11));
        return g;
    };
    std::map<bool, size_t> seen;
    net.filter = [&](Datagram &d) {
        bool srv = from(d, server);
        if (seen[srv]++ == 2) // the flight that carries ChangeCipherSpec
            net.inject(srv ? garbage(server, client) : garbage(client, server), 0);
        return Verdict::pass;
    };
    ASSERT_TRUE(connect());
    ASSERT_TRUE(both_connected(3000));
    EXPECT_EQ(count_from(client), 3u);
}

// A peer that sends in-sequence messages no state takes (here while the
// server waits for the ClientKeyExchange) must not make the engine hold
// them all: they would drain the shared packet pool.
TEST_F(Pair, MessagesNoStateTakesAreHeldOnlyUpToAFlight)
{
    size_t from_client = 0;
    net.filter = [&](Datagram &d) {
        return from(d, client) && from_client++ >= 2 ? Verdict::drop : Verdict::pass;
    };
    ASSERT_TRUE(connect());
    auto server_hsm = [&]() -> dtls_hsm * {
        struct hashlink *l = hashtable_first(server.engine->handshaking);
        return l ? container_of(l, dtls_sock, link)->handshake : nullptr;
    };
    ASSERT_TRUE(net.run_until(
        [&] { return server_hsm() && server_hsm()->state == DTLS_STATE_WAIT_CLIENT_KEY_EXCHANGE; },
        3000));
    for (unsigned i = 0; i < 200; i++) {
        Datagram g;
        g.from = client.addr;
        g.to = server.addr;
        // Record: handshake, epoch 0, a fresh number; message: type 99,
        // the next message numbers (ClientHellos took 0 and 1), 16 bytes.
        g.data = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, uint8_t(100 + i), 0, 28,
                  99, 0, 0, 16, uint8_t((2 + i) >> 8), uint8_t(2 + i), 0, 0, 0, 0, 0, 16};
        g.data.resize(g.data.size() + 16, 0x5a);
        net.inject(g, 0);
    }
    net.advance(10);
    dtls_hsm *hsm = server_hsm();
    ASSERT_TRUE(hsm);
    size_t held = 0;
    for (const list *l = hsm->recv_flight.head._next; l != &hsm->recv_flight.head; l = l->_next)
        held++;
    EXPECT_LE(held, size_t(DTLS_MAX_FLIGHT_MESSAGES));
}

// An epoch-0 record is unprotected: a spoofed one with a far-ahead record
// number (its message dropped as out of sequence) must not shut the real
// server's records out of the client's replay window.
TEST_F(Pair, SpoofedFarAheadEpochZeroNumberDoesNotStopTheHandshake)
{
    bool spoofed = false;
    net.filter = [&](Datagram &d) {
        if (from(d, server) && !spoofed) {
            spoofed = true;
            Datagram g;
            g.from = server.addr;
            g.to = client.addr;
            g.data = {22, 254, 253, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0, 0, 12,
                      99, 0, 0, 0, 0x77, 0x77, 0, 0, 0, 0, 0, 0};
            net.inject(g, 0);
        }
        return Verdict::pass;
    };
    ASSERT_TRUE(connect());
    EXPECT_TRUE(both_connected(3000));
}

TEST_F(Pair, ChangeCipherSpecAndFinishedInOneDatagram)
{
    // Flight 6 is one datagram [ChangeCipherSpec, Finished]: the Finished
    // must be read with the new epoch chosen after the first record.
    ASSERT_TRUE(connect());
    ASSERT_TRUE(both_connected());
    const Datagram &f6 = server.sent.back();
    EXPECT_EQ(f6.data[0], DTLS_CT_CHANGE_CIPHER_SPEC);
    EXPECT_EQ(f6.data[13 + 1], DTLS_CT_HANDSHAKE);
}

// A Finished protected correctly but with one wrong byte of verify data.
class BadFinished : public Pair, public ::testing::WithParamInterface<bool> {};

TEST_P(BadFinished, GivesDecryptError)
{
    bool server_finished = GetParam();
    Host &sender = server_finished ? static_cast<Host &>(server) : client;
    Host &receiver = server_finished ? static_cast<Host &>(client) : server;
    // Lose the sender's Finished flight once, spoil the Finished kept for
    // retransmission, and let the retransmission carry it.
    size_t n = 0;
    bool spoiled = false;
    net.filter = [&](Datagram &d) {
        return from(d, sender) && n++ == 2 ? Verdict::drop : Verdict::pass;
    };
    dtls_sock *cs = connect();
    ASSERT_TRUE(cs);
    net.run_until([&] { return n >= 3; }, 2000);
    dtls_sock *ss = nullptr;
    if (server_finished) {
        auto *h = server.engine->connected;
        ASSERT_EQ(hashtable_count(h), 1u);
        ss = container_of(hashtable_first(h), struct dtls_sock, link);
    }
    struct dtls_hsm *hsm = server_finished ? ss->handshake : cs->handshake;
    ASSERT_TRUE(hsm);
    struct packet *fin = container_of(hsm->send_queue.head._prev, struct packet, queue);
    ASSERT_EQ(fin->data[0], DTLS_HT_FINISHED);
    fin->data[fin->length - 1] ^= 1;
    spoiled = true;
    ASSERT_TRUE(net.run_until([&] { return !receiver.closed.empty() || !client.closed.empty(); },
                              5000));
    EXPECT_TRUE(spoiled);
    if (server_finished) {
        ASSERT_FALSE(client.closed.empty());
        EXPECT_EQ(client.closed[0].second, 40); // decrypt_error sent, handshake failed
        ASSERT_TRUE(net.run_until([&] { return !server.closed.empty(); }, 1000));
        EXPECT_EQ(server.closed[0].second, 51);
    } else {
        // The server checks the client's Finished before it sends its own.
        ASSERT_TRUE(net.run_until([&] { return !client.closed.empty(); }, 1000));
        EXPECT_EQ(client.closed[0].second, 51);
        EXPECT_TRUE(server.accepted.empty());
        // No ChangeCipherSpec and Finished of its own, just the alert.
        EXPECT_EQ(server.sent.back().data[0], DTLS_CT_ALERT);
        for (const Datagram &d : server.sent)
            EXPECT_NE(d.data[0], DTLS_CT_CHANGE_CIPHER_SPEC);
    }
}
INSTANTIATE_TEST_SUITE_P(Side, BadFinished, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Server" : "Client"; });

struct CookieCase {
    const char *name;
    uint64_t made_at; // seconds into a 300 s period
    uint64_t age;     // seconds between HelloVerifyRequest and the answer
    bool accepted;
};

class CookieLifetime : public Pair, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(CookieLifetime, Holds)
{
    const CookieCase c = GetParam();
    uint64_t period = (net.now_ms / 300000 + 1) * 300000;
    net.set_clock(period + c.made_at * 1000);
    // Capture the ClientHello with the cookie; nothing of the server after
    // the HelloVerifyRequest gets through.
    Datagram ch2;
    bool have = false;
    net.filter = [&](Datagram &d) {
        if (from(d, client) && d.data.size() > 13 + 12 + 60 && !have) {
            ch2 = d;
            have = true;
            return Verdict::drop;
        }
        return Verdict::pass;
    };
    dtls_sock *s = connect();
    ASSERT_TRUE(net.run_until([&] { return have; }, 100));
    dtls_sock_release(s);
    net.filter = nullptr;
    net.set_clock(net.now_ms + c.age * 1000);
    size_t before = server.sent.size();
    server.deliver(reinterpret_cast<const sockaddr *>(&ch2.from), ch2.data);
    EXPECT_EQ(server.sent.size() > before, c.accepted);
    EXPECT_EQ(hashtable_count(server.engine->handshaking), c.accepted ? 1u : 0u);
}

const CookieCase cookie_cases[] = {
    {"Fresh", 0, 0, true},
    {"JustUnderOnePeriod", 0, 299, true},
    {"MadeLateAnsweredInTheNextPeriod", 299, 300, true},
    {"MadeEarlyAnsweredInThePeriodAfterNext", 0, 600, false},
    {"MadeLateAnsweredTwoPeriodsOn", 299, 301, false},
    {"Hours", 10, 7200, false},
};
INSTANTIATE_TEST_SUITE_P(Server, CookieLifetime, ::testing::ValuesIn(cookie_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Pair, WarningCloseNotifyClosesAtOnce)
{
    dtls_sock *s = connect();
    ASSERT_TRUE(both_connected());
    // The host releases its socket: close_notify leaves as a warning and
    // the server's socket closes on it with description 0.
    dtls_sock_release(s);
    const Datagram &alert = client.sent.back();
    EXPECT_EQ(alert.data[0], DTLS_CT_ALERT);
    ASSERT_TRUE(net.run_until([&] { return !server.closed.empty(); }, 100));
    EXPECT_EQ(server.closed[0].second, 0);
    EXPECT_TRUE(client.closed.empty()); // released: no on_close
}

TEST_F(Pair, DeleteWithAConnectedSocketSendsCloseNotify)
{
    ASSERT_TRUE(connect());
    ASSERT_TRUE(both_connected());
    dtls_delete(client.engine);
    client.engine = nullptr;
    ASSERT_EQ(client.closed.size(), 1u);
    EXPECT_EQ(client.closed[0].second, 0);
    ASSERT_TRUE(net.run_until([&] { return !server.closed.empty(); }, 100));
    EXPECT_EQ(server.closed[0].second, 0);
}

TEST_F(Pair, SecondHandshakeOfAPeerReplacesTheOldSocket)
{
    dtls_sock *s = connect();
    ASSERT_TRUE(both_connected());
    dtls_sock *old = server.accepted[0];
    // The client restarts (its state lost) and connects again from the same
    // address and port.
    s->flags &= uint8_t(~DTLS_SOCK_CONNECTED); // forget without close_notify
    dtls_sock_release(s);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(net.run_until([&] { return server.accepted.size() == 2; }, 3000));
    ASSERT_EQ(server.closed.size(), 1u);
    EXPECT_EQ(server.closed[0].first, old);
    EXPECT_EQ(server.closed[0].second, 0);
}

TEST_F(Pair, ServerRefusesPskIdentityWithEmbeddedNul)
{
    server.serve_psk(std::string("ab\0d", 4), key16);
    server.serve_psk("ab", key16);
    dtls_psk psk = make_psk("abcd", key16);
    server.serve_psk("abcd", key16);
    // Rewrite the identity on the wire (ClientKeyExchange is in the clear).
    net.filter = [&](Datagram &d) {
        for (size_t i = 0; i + 4 <= d.data.size(); i++)
            if (memcmp(&d.data[i], "abcd", 4) == 0)
                d.data[i + 2] = 0;
        return Verdict::pass;
    };
    ASSERT_TRUE(client.connect(server.addr, nullptr, &psk));
    // The server takes a random premaster: the keys differ, so the client's
    // Finished record fails protection and is dropped like any forgery;
    // the client gives up after its retransmissions.
    ASSERT_TRUE(net.run_until([&] { return !client.closed.empty(); }, 15000));
    EXPECT_EQ(client.closed[0].second, 40);
    EXPECT_TRUE(server.accepted.empty());
}

// ---- renegotiation ----

dtls_config with_renegotiation(bool on)
{
    dtls_config c = dtls_config_default;
    c.renegotiation = on;
    return c;
}

struct Reneg : ::testing::Test {
    void SetUp() override
    {
        dtls_init();
        server.serve_psk("ap", key16);
        server.echo = true;
    }
    void TearDown() override { net.filter = nullptr; }
    void up()
    {
        dtls_psk psk = make_psk("ap", key16);
        ASSERT_TRUE(client.connect(server.addr, nullptr, &psk));
        ASSERT_TRUE(net.run_until(
            [&] { return !client.connected.empty() && !server.accepted.empty(); }, 5000));
        cs = client.connected[0];
        ss = server.accepted[0];
    }
    static bool in_epoch(dtls_sock *s, unsigned epoch)
    {
        return dtls_read_context(s)->epoch == epoch && dtls_write_context(s)->epoch == epoch;
    }
    // Both renegotiated into `epoch`: the client is done, the server lingers.
    bool renegotiated(unsigned epoch)
    {
        return net.run_until(
            [&] { return in_epoch(cs, epoch) && in_epoch(ss, epoch) && !cs->handshake; }, 5000);
    }
    // A record each way (the server echoes).
    void echo(const std::string &text)
    {
        client.received.clear();
        ASSERT_EQ(client.send(cs, text), int(text.size()));
        ASSERT_TRUE(net.run_until([&] { return client.received == text; }, 1000)) << text;
    }
    void still_one_association()
    {
        EXPECT_TRUE(client.closed.empty());
        EXPECT_TRUE(server.closed.empty());
        EXPECT_EQ(client.connected.size(), 1u); // the host hears of it once
        EXPECT_EQ(server.accepted.size(), 1u);
    }
    dtls_config client_config = with_renegotiation(true), server_config = client_config;
    Network net;
    VHost server{net, "10.0.0.1:6727", &server_config};
    VHost client{net, "10.0.0.2:40000", &client_config};
    dtls_sock *cs = nullptr, *ss = nullptr;
};

struct RenegCase {
    const char *name;
    bool server_asks;
    bool after_linger; // else the server still keeps its last flight
};

class Renegotiate : public Reneg, public ::testing::WithParamInterface<RenegCase> {};

TEST_P(Renegotiate, NewKeysAndDataBeforeAndAfter)
{
    const RenegCase c = GetParam();
    up();
    echo("before");
    if (c.after_linger) {
        net.advance(121000);
        ASSERT_EQ(ss->handshake, nullptr);
    } else {
        ASSERT_TRUE(ss->handshake);
        ASSERT_EQ(ss->handshake->state, DTLS_STATE_CONNECTED);
    }
    size_t sent = client.sent.size();
    ASSERT_EQ(dtls_renegotiate(c.server_asks ? ss : cs), 0);
    ASSERT_TRUE(renegotiated(2));
    // Without retransmissions: HelloRequest, ClientHello, flights 4 to 6.
    EXPECT_EQ(client.sent.size() - sent, 2u);
    echo("after");
    // And again, from the other side.
    ASSERT_EQ(dtls_renegotiate(c.server_asks ? cs : ss), 0);
    ASSERT_TRUE(renegotiated(3));
    echo("and again");
    still_one_association();
}

// Both sides ask at the same moment: the client's ClientHello answers the
// server's HelloRequest, which the client, negotiating already, ignores.
TEST_F(Reneg, BothAskAtOnce)
{
    up();
    echo("before");
    ASSERT_EQ(dtls_renegotiate(ss), 0);
    ASSERT_EQ(dtls_renegotiate(cs), 0);
    ASSERT_TRUE(renegotiated(2));
    echo("after");
    still_one_association();
}

const RenegCase reneg_cases[] = {
    {"ServerAsksWhileLingering", true, false},
    {"ServerAsksAfterLinger", true, true},
    {"ClientAsksWhileServerLingers", false, false},
    {"ClientAsksAfterLinger", false, true},
};
INSTANTIATE_TEST_SUITE_P(Both, Renegotiate, ::testing::ValuesIn(reneg_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A side with renegotiation off, or one whose peer did not signal RFC 5746,
// answers a new handshake with a warning no_renegotiation; the asking side
// then stops asking and the association goes on with the old keys.
struct RefusalCase {
    const char *name;
    bool client_on, server_on;
    bool server_asks;
};

class RenegRefused : public Reneg, public ::testing::WithParamInterface<RefusalCase> {
  public:
    void SetUp() override
    {
        Reneg::SetUp();
        client.engine->config.renegotiation = GetParam().client_on;
        server.engine->config.renegotiation = GetParam().server_on;
    }
};

TEST_P(RenegRefused, OldKeysStay)
{
    const RefusalCase c = GetParam();
    up();
    echo("before");
    dtls_sock *asker = c.server_asks ? ss : cs;
    Host &refuser = c.server_asks ? static_cast<Host &>(client) : server;
    Host &asking = c.server_asks ? static_cast<Host &>(server) : client;
    // Its peer signalled nothing: asking is refused at once.
    EXPECT_EQ(dtls_renegotiate(asker), -1);
    EXPECT_EQ(errno, EPERM);
    // Asked all the same (as a peer without these checks would).
    asker->flags |= DTLS_SOCK_SECURE_RENEG;
    ASSERT_EQ(dtls_renegotiate(asker), 0);
    ASSERT_TRUE(net.run_until([&] { return !asking.alerts.empty(); }, 1000));
    EXPECT_EQ(asking.alerts[0].second, DTLS_ALERT_NO_RENEGOTIATION);
    EXPECT_TRUE(refuser.alerts.empty());
    // No more asking, no new epoch, the data flows.
    size_t sent = asking.sent.size();
    net.advance(15000);
    EXPECT_EQ(asking.sent.size(), sent);
    EXPECT_TRUE(in_epoch(cs, 1));
    EXPECT_TRUE(in_epoch(ss, 1));
    echo("after");
    still_one_association();
}

const RefusalCase refusal_cases[] = {
    {"ClientOffServerAsks", false, true, true},
    {"ServerOffClientAsks", true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Reneg, RenegRefused, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// RFC 5746: a renegotiation whose renegotiation_info does not carry the
// verify data of the handshake before fails, and with it the association.
TEST_F(Reneg, MismatchedVerifyDataEndsTheAssociation)
{
    for (bool server_asks : {true, false}) {
        Network n2;
        VHost srv(n2, "10.0.0.1:6727", &server_config), cli(n2, "10.0.0.2:40000", &client_config);
        srv.serve_psk("ap", key16);
        dtls_psk psk = make_psk("ap", key16);
        ASSERT_TRUE(cli.connect(srv.addr, nullptr, &psk));
        ASSERT_TRUE(n2.run_until([&] { return !cli.connected.empty() && !srv.accepted.empty(); },
                                 3000));
        // The checking side remembers other verify data.
        dtls_sock *checker = server_asks ? cli.connected[0] : srv.accepted[0];
        checker->verify_data[server_asks ? 13 : 1] ^= 1;
        ASSERT_EQ(dtls_renegotiate(server_asks ? srv.accepted[0] : cli.connected[0]), 0);
        Host &asking = server_asks ? static_cast<Host &>(srv) : cli;
        Host &checking = server_asks ? static_cast<Host &>(cli) : srv;
        ASSERT_TRUE(n2.run_until([&] { return !asking.closed.empty(); }, 3000)) << server_asks;
        EXPECT_EQ(asking.closed[0].second, DTLS_ALERT_HANDSHAKE_FAILURE);
        ASSERT_TRUE(n2.run_until([&] { return !checking.closed.empty(); }, 100));
    }
}

TEST_F(Reneg, ApiRefusals)
{
    dtls_psk psk = make_psk("ap", key16);
    dtls_sock *s = client.connect(server.addr, nullptr, &psk);
    ASSERT_TRUE(s);
    EXPECT_EQ(dtls_renegotiate(s), -1); // not connected yet
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_TRUE(net.run_until(
        [&] { return !server.accepted.empty() && !client.connected.empty(); }, 3000));
    cs = s;
    ss = server.accepted[0];
    ASSERT_EQ(dtls_renegotiate(cs), 0);
    EXPECT_EQ(dtls_renegotiate(cs), -1); // one at a time
    EXPECT_EQ(errno, EBUSY);
    ASSERT_TRUE(renegotiated(2));
    echo("after");
    dtls_sock_release(cs);
    EXPECT_EQ(dtls_renegotiate(cs), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

// A HelloRequest that comes in the record of the server's Finished, before
// the client has put the handshake just finished to use, is ignored.
TEST_F(Reneg, HelloRequestWithTheFinishedIsIgnored)
{
    bool added = false;
    net.filter = [&](Datagram &d) {
        // Flight 6 is [ChangeCipherSpec, Finished]: append a HelloRequest
        // message to the Finished record, under the same keys.
        if (!from(d, server) || added || d.data[0] != DTLS_CT_CHANGE_CIPHER_SPEC)
            return Verdict::pass;
        added = true;
        // Still handshaking: the flight leaves before the socket is established.
        dtls_sock *s = container_of(hashtable_first(server.engine->handshaking), dtls_sock, link);
        struct packet *fin = container_of(s->handshake->send_queue.head._prev, struct packet, queue);
        EXPECT_EQ(fin->data[0], DTLS_HT_FINISHED);
        // Finished (#3), then HelloRequest #4 in the same record.
        const uint8_t hr[12] = {DTLS_HT_HELLO_REQUEST, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
        struct packet *p = packet_alloc(server.pool, 24 + sizeof(hr));
        memcpy(p->data, fin->data, 24);
        memcpy(p->data + 24, hr, sizeof(hr));
        s->handshake->pending.write_seq--; // the record replaces the Finished sent
        EXPECT_EQ(dtls_rec_send(&s->handshake->pending, s, p, DTLS_CT_HANDSHAKE), 0);
        d.data.resize(13 + dtls_get16(&d.data[11])); // keep the ChangeCipherSpec
        d.data.insert(d.data.end(), p->data, p->data + p->length);
        packet_release(p);
        return Verdict::pass;
    };
    up();
    ASSERT_TRUE(added);
    EXPECT_EQ(cs->handshake, nullptr); // no new handshake was started
    echo("after");
    EXPECT_TRUE(in_epoch(cs, 1));
    still_one_association();
}

TEST(DtlsApi, Refusals)
{
    dtls_init();
    Network net;
    VHost h(net, "10.0.0.2:1000");
    auto srv = make_addr("10.0.0.1:6727");
    dtls_psk psk = make_psk("ap", key16);
    dtls_fingerprint fp{};
    // No credentials at all is not anonymous RSA.
    EXPECT_FALSE(h.connect(srv, nullptr, nullptr));
    fp.bits = 63;
    EXPECT_FALSE(h.connect(srv, &fp, nullptr));
    dtls_psk bad = psk;
    bad.key_length = 0;
    EXPECT_FALSE(h.connect(srv, nullptr, &bad));
    bad.key_length = 65;
    EXPECT_FALSE(h.connect(srv, nullptr, &bad));
    bad = psk;
    memset(bad.identity, 'x', sizeof(bad.identity));
    EXPECT_FALSE(h.connect(srv, nullptr, &bad));
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_FALSE(h.connect(unix_addr, nullptr, &psk));
    fp.bits = 64;
    dtls_sock *s = h.connect(srv, &fp, &psk);
    ASSERT_TRUE(s);
    EXPECT_FALSE(h.connect(srv, nullptr, &psk)); // already in use
    EXPECT_EQ(s->payload_limit, 1472);
    dtls_sock *s6 = h.connect(make_addr("[fd00::1]:6727"), nullptr, &psk);
    ASSERT_TRUE(s6);
    EXPECT_EQ(s6->payload_limit, 1452); // 40 + 8 bytes of IPv6 and UDP
    EXPECT_EQ(dtls_set_mtu(h.engine, 127), -1);
    EXPECT_EQ(h.engine->payload_limit, 1472u);
    EXPECT_EQ(dtls_set_mtu(h.engine, 128), 0);
    EXPECT_EQ(h.engine->payload_limit, 100u);
    EXPECT_EQ(dtls_set_mtu(h.engine, 65536 + 28), -1); // the sockets' limit would wrap to 0
    EXPECT_EQ(h.engine->payload_limit, 100u);
    // Not held: nothing sent.
    struct packet *p = packet_alloc(h.pool, 10);
    dtls_sock_release(s);
    EXPECT_EQ(dtls_send(s, p), -1);
    packet_release(p);
    // Short datagrams and unknown epochs create nothing.
    auto peer = make_addr("10.0.0.7:9");
    EXPECT_EQ(h.deliver(reinterpret_cast<sockaddr *>(&peer), bytes(12, 22)), 0);
    bytes e1 = {23, 254, 253, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(h.deliver(reinterpret_cast<sockaddr *>(&peer), e1), 13);
    EXPECT_EQ(hashtable_count(h.engine->handshaking), 1u);
}

TEST(DtlsApi, Ipv6Peers)
{
    dtls_init();
    Network net;
    VHost srv(net, "[fd00::1]:6727"), cli(net, "[fd00::2]:40000", nullptr, 1280);
    srv.serve_psk("ap", key16);
    srv.echo = true;
    dtls_psk psk = make_psk("ap", key16);
    dtls_sock *s = cli.connect(srv.addr, nullptr, &psk);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->payload_limit, 1280 - 48);
    ASSERT_TRUE(net.run_until([&] { return !cli.connected.empty(); }, 3000));
    std::string big(1232 - 13 - 8 - 16, 'x'); // fills the IPv6 payload limit exactly
    ASSERT_EQ(cli.send(s, big), int(big.size()));
    EXPECT_EQ(cli.sent.back().data.size(), 1232u);
    ASSERT_TRUE(net.run_until([&] { return cli.received == big; }, 1000));
    EXPECT_EQ(std::string(dtls_sock_prefix_for_test(s)), "[fd00::1]:6727: ");
}

TEST(DtlsApi, UserAreasAreSixteenByteAligned)
{
    dtls_init();
    for (size_t user : {1, 4, 20, 33}) {
        Network net;
        VHost h(net, "10.0.0.2:1000", nullptr, 1500, user);
        dtls_psk psk = make_psk("ap", key16);
        dtls_fingerprint fp{};
        dtls_sock *s = h.connect(make_addr("10.0.0.1:1"), &fp, &psk);
        ASSERT_TRUE(s);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(dtls_sock_user(s)) % 16, 0u) << user;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(dtls_sock_fingerprint(s)) % 4, 0u);
        memset(dtls_sock_user(s), 0xee, user);
        EXPECT_EQ(dtls_sock_fingerprint(s)->bits, 0u);
        EXPECT_EQ(strcmp(dtls_sock_psk(s)->identity, "ap"), 0);
    }
}

} // namespace
