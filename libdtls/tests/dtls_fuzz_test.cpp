// Mutated hello bodies, handshake fragments, records and whole handshakes
// under fault injection: the engine must neither crash nor read out of
// bounds (the suite runs under ASan and UBSan), and every handshake must
// end, connected or closed.
#include <gtest/gtest.h>

#include <random>

#include "dtls_testctl.h"
#include "libcrypto/rsa.h"
#include "libdtls/dtls_int.h"
#include "testsupport/testsupport.h"

using namespace dtlstest;

namespace {

// Applies one random edit per call. The fixed seed makes a failing run repeatable as long as the
// sequence of draws stays the same, so adding a draw anywhere changes all later cases.
struct Mutator {
    std::mt19937 rng{12345};
    // Returns 0 for n == 0, where n - 1 would wrap around. That 0 is no valid index into an empty
    // buffer, so callers check for emptiness first.
    size_t below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; }
    void mutate(bytes &b)
    {
        switch (below(6)) {
        case 0: // flip bits
            for (size_t i = 0, n = 1 + below(4); i < n && !b.empty(); i++)
                b[below(b.size())] ^= uint8_t(1u << below(8));
            break;
        case 1: // truncate
            // The + 1 lets the result range from empty to full length, so a mutation may also
            // leave the data unchanged.
            b.resize(below(b.size() + 1));
            break;
        case 2: // set a byte to an edge value (length fields)
            if (!b.empty())
                b[below(b.size())] = uint8_t(std::array<int, 5>{0, 1, 0x7f, 0x80, 0xff}[below(5)]);
            break;
        case 3: // insert bytes
            for (size_t i = 0, n = 1 + below(8); i < n; i++)
                b.insert(b.begin() + long(below(b.size() + 1)), uint8_t(below(256)));
            break;
        case 4: // duplicate a slice
            if (b.size() > 2) {
                // The slice stays inside the buffer: with 10 bytes and at = 7, n is 1 to 3. It is
                // copied out first because a vector must not insert a range of itself.
                size_t at = below(b.size()), n = 1 + below(b.size() - at);
                bytes slice(b.begin() + long(at), b.begin() + long(at + n));
                b.insert(b.begin() + long(below(b.size())), slice.begin(), slice.end());
            }
            break;
        default: // random bytes
            b.resize(below(300));
            for (auto &x : b)
                x = uint8_t(below(256));
        }
    }
};

dtls_psk test_psk()
{
    dtls_psk psk{};
    strcpy(psk.identity, "ap");
    psk.key_length = 16;
    return psk;
}

TEST(DtlsFuzz, HelloBodies)
{
    dtls_init();
    Network net;
    VHost h(net, "10.0.0.2:1");
    dtls_psk psk = test_psk();
    dtls_fingerprint fp{};
    dtls_sock *s = h.connect(make_addr("10.0.0.1:1"), &fp, &psk);
    ASSERT_TRUE(s);
    // The clock is never advanced in this test, so the handshake stays at its start and this
    // pointer stays usable.
    struct dtls_hsm *hsm = s->handshake;
    uint8_t ch[DTLS_MAX_CLIENT_HELLO_SIZE];
    bytes client_hello(ch, ch + dtls_make_client_hello(hsm, ch, sizeof(ch)));
    // The client's own handshake state also builds the server hello, so a suite is set just for
    // that and cleared again before parsing.
    hsm->suite = &dtls_cipher_suites[1];
    uint8_t sh[64];
    bytes server_hello(sh, sh + dtls_make_server_hello(hsm, sh));
    hsm->suite = nullptr;
    // A hello verify body: version 254, 253 (DTLS 1.2), a cookie length of 20, then the cookie,
    // which makes 2 + 1 + 20 = 23 bytes.
    bytes hvr = {254, 253, 20};
    hvr.resize(23, 7);
    Mutator m;
    for (int i = 0; i < 20000; i++) {
        // Fresh copies each round keep the inputs close to valid; damage piling up would soon
        // leave only noise that the first check rejects.
        bytes a = client_hello, b = server_hello, c = hvr;
        for (size_t k = 0, n = 1 + m.below(3); k < n; k++) {
            m.mutate(a);
            m.mutate(b);
            m.mutate(c);
        }
        struct dtls_client_hello parsed;
        if (dtls_parse_client_hello(nullptr, a.data(), a.size(), &parsed) == 0) { // bounds
            ASSERT_LE(parsed.cookie + parsed.cookie_len, a.data() + a.size());
            ASSERT_LE(parsed.suites + parsed.suites_len, a.data() + a.size());
        }
        uint16_t suite;
        bool rpk;
        dtls_parse_server_hello(hsm, b.data(), b.size(), &suite, &rpk);
        if (dtls_parse_hello_verify(hsm, c.data(), c.size()) == 0) {
            ASSERT_LE(hsm->cookie_len, DTLS_MAX_COOKIE);
        }
        // hsm is shared by all rounds, so this rebuilds the hello from whatever state the mutated
        // replies left behind, and it must still fit the buffer.
        ASSERT_GT(dtls_make_client_hello(hsm, ch, sizeof(ch)), 0u);
    }
}

TEST(DtlsFuzz, Fragments)
{
    dtls_init();
    Network net;
    VHost h(net, "10.0.0.2:1");
    dtls_psk psk = test_psk();
    dtls_sock *s = h.connect(make_addr("10.0.0.1:1"), nullptr, &psk);
    ASSERT_TRUE(s);
    struct dtls_hsm *hsm = s->handshake;
    Mutator m;
    size_t complete = 0;
    for (int i = 0; i < 30000; i++) {
        // Offset and fragment length may overshoot the message: for length 100, off is 0 to 109
        // and flen 0 to 119.
        uint32_t length = uint32_t(m.below(5000));
        uint32_t off = uint32_t(m.below(length + 10));
        uint32_t flen = uint32_t(m.below(std::min<uint32_t>(1400, length + 20)));
        // Random pieces seldom add up to a message, so about a third of the short ones are sent
        // whole to exercise completion too.
        if (m.below(3) == 0 && length < 1400) {
            off = 0;
            flen = length;
        }
        bytes f(12 + flen);
        f[0] = uint8_t(m.below(25));
        dtls_put24(&f[1], length);
        // Picks the previous, the expected or the next message number: 4, 5 or 6 when 5 is
        // expected. At 0 the previous one wraps to 65535.
        dtls_put16(&f[4], uint16_t(hsm->hs.recv_seq + m.below(3) - 1));
        dtls_put24(&f[6], off);
        dtls_put24(&f[9], flen);
        if (m.below(4) == 0)
            m.mutate(f);
        struct packet *p = packet_alloc(h.pool, f.size());
        if (!p)
            continue;
        memcpy(p->data, f.data(), f.size());
        struct packet *out = nullptr;
        // A result of 0 hands over a complete message in out, which the test must release; p is
        // released here in either case.
        if (dtls_hs_recv(hsm, p, &out) == 0) {
            complete++;
            // Compared with the header in f, not with the local length, because the mutation may
            // have changed that field.
            ASSERT_EQ(out->length, dtls_get24(&f[1]));
            packet_release(out);
        }
        packet_release(p);
        ASSERT_LE(hsm->hs.nfrags, size_t(DTLS_MAX_HS_FRAGMENTS));
    }
    // Guards against a run in which every fragment was refused and the check above never ran.
    EXPECT_GT(complete, 0u);
}

// Whole handshakes, PSK and RSA, with every datagram mutated at random.
TEST(DtlsFuzz, HandshakesOnAHostileWire)
{
    REQUIRE_PYTHON("cryptography.hazmat.primitives.asymmetric.rsa");
    dtls_init();
    auto keys = python_keys({1024});
    ASSERT_EQ(keys.size(), 1u);
    struct rsa_key *key = rsa_parse_private(keys[0].priv.data(), keys[0].priv.size());
    ASSERT_TRUE(key);
    Mutator m;
    size_t connected = 0;
    for (int round = 0; round < 60; round++) {
        Network net;
        Controller ctl(net, "10.0.0.1:6727");
        VHost ap(net, "10.0.0.2:40000");
        ctl.serve_psk("ap", bytes(16, 0));
        ctl.serve_rsa(key);
        ctl.echo = true;
        // Varies the damage per round: with odds of 4, one datagram in 4 is mutated and one in 8
        // is also copied from a foreign address.
        unsigned odds = 2 + unsigned(m.below(6));
        net.filter = [&](Datagram &d) {
            if (m.below(odds) == 0)
                m.mutate(d.data);
            if (m.below(odds * 2) == 0) // and some garbage from elsewhere
                net.inject({make_addr("10.0.0.66:1"), d.to, d.data, 0}, 0);
            return Verdict::pass;
        };
        dtls_psk psk = test_psk();
        dtls_fingerprint fp{};
        // Odd rounds authenticate the server by key fingerprint, even rounds by PSK.
        dtls_sock *s = round % 2 ? ap.connect(ctl.addr, &fp, nullptr)
                                 : ap.connect(ctl.addr, nullptr, &psk);
        ASSERT_TRUE(s);
        // Either outcome is accepted; only a handshake that is still undecided after 60 virtual
        // seconds fails.
        ASSERT_TRUE(net.run_until([&] { return !ap.connected.empty() || !ap.closed.empty(); },
                                  60000))
            << round;
        if (!ap.connected.empty()) {
            connected++;
            for (int k = 0; k < 20; k++)
                ap.send(s, std::string(1 + m.below(1200), char('a' + k)));
            // The condition is never true, so this runs the full 3 seconds of traffic and timers.
            net.run_until([] { return false; }, 3000);
        }
        // The filter refers to odds, which is destroyed before the hosts and net at the end of the
        // round.
        net.filter = nullptr;
    }
    EXPECT_GT(connected, 0u);
    rsa_release(key);
}

// Mutated records of every kind reaching a connected pair.
TEST(DtlsFuzz, RecordsOnAConnectedSocket)
{
    dtls_init();
    Network net;
    VHost srv(net, "10.0.0.1:6727");
    VHost ap(net, "10.0.0.2:40000");
    srv.serve_psk("ap", bytes(16, 0));
    srv.echo = true;
    dtls_psk psk = test_psk();
    dtls_sock *s = ap.connect(srv.addr, nullptr, &psk);
    ASSERT_TRUE(net.run_until([&] { return !ap.connected.empty(); }, 3000));
    std::vector<Datagram> seeds = net.capture;
    ap.send(s, "seed");
    net.run_until([&] { return !ap.received.empty(); }, 1000);
    // seeds still has the length of the first copy, so this appends just the datagrams captured
    // since: the application record and its echo.
    seeds.insert(seeds.end(), net.capture.begin() + long(seeds.size()), net.capture.end());
    Mutator m;
    for (int i = 0; i < 20000; i++) {
        Datagram d = seeds[m.below(seeds.size())];
        m.mutate(d.data);
        // Receiver and claimed sender are drawn separately, so a host may also get a datagram that
        // seems to come from itself. deliver() hands it straight to the engine, without latency or
        // filter.
        Host &to = m.below(2) ? static_cast<Host &>(srv) : ap;
        to.deliver(reinterpret_cast<const sockaddr *>(m.below(2) ? &ap.addr : &srv.addr), d.data);
        if (i % 1000 == 0)
            net.advance(1);
    }
    // Whatever happened, the association is still up and both engines
    // still answer: a record each way gets through.
    net.advance(200000);
    EXPECT_TRUE(ap.closed.empty());
    EXPECT_TRUE(srv.closed.empty());
    ASSERT_TRUE(dtls_sock_connected(s));
    // Unchanged or replayed seeds may have reached the application already, so compare against a
    // snapshot.
    std::string before = ap.received;
    // The result is the 11 bytes of the text. As srv echoes, its return proves both directions at
    // once.
    ASSERT_EQ(ap.send(s, "still there"), 11);
    EXPECT_TRUE(net.run_until([&] { return ap.received == before + "still there"; }, 1000));
}

} // namespace
