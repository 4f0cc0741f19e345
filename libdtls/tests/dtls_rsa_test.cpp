// Raw-public-key RSA against the test controller (our server role): no
// packaged peer speaks these bytes, so python3-cryptography checks what
// goes over the wire instead (the key's fingerprint, the premaster it
// decrypts with the private key, both Finished and the records).
#include <gtest/gtest.h>

#include "dtls_testctl.h"
#include "libcrypto/rsa.h"
#include "libdtls/dtls_int.h"
#include "testsupport/testsupport.h"

using namespace dtlstest;

namespace {

// Shared by the suites below. keys[0] is the server's key, keys[1] belongs to the second
// controller, and keys[2] lends its encoding to the WeakKey512Bits case.
std::vector<KeyPair> keys; // two 2048-bit keys and a 512-bit one

struct RawRsa : ::testing::Test {
    static void SetUpTestSuite()
    {
        // gtest runs this once for each suite built on the fixture; the empty() test keeps the
        // keys of the first run, so the slow generation happens once per process.
        if (keys.empty() && testsupport::have_python("cryptography.hazmat.primitives.asymmetric.rsa"))
            keys = python_keys({2048, 2048, 512});
    }
    void SetUp() override
    {
        REQUIRE_PYTHON("cryptography.hazmat.primitives.asymmetric.rsa");
        // Every later index into keys relies on this count.
        ASSERT_EQ(keys.size(), 3u);
        dtls_init();
        key = rsa_parse_private(keys[0].priv.data(), keys[0].priv.size());
        ASSERT_TRUE(key);
        ASSERT_EQ(ctl.serve_rsa(key), 0);
        ctl.echo = true;
    }
    void TearDown() override
    {
        // The tests' filters capture locals of the test body by reference. Those are gone by now,
        // so the filter must not see a datagram that is sent while the members are torn down.
        net.filter = nullptr;
        rsa_release(key);
    }
    dtls_fingerprint pin(unsigned bits, bool spoil_after_64 = false)
    {
        dtls_fingerprint fp{};
        memcpy(fp.digest, keys[0].fingerprint.data(), 32);
        // Bytes 0 to 7 stay, so exactly the first 64 bits still match. The top bit of 0xa5 is set,
        // so bit 65, the first one of byte 8, already differs.
        if (spoil_after_64)
            for (int i = 8; i < 32; i++)
                fp.digest[i] ^= 0xa5;
        fp.bits = bits;
        return fp;
    }
    // Ends on success as well as on failure; the caller checks which of the two lists was filled.
    // False means neither happened within ms.
    bool settled(uint64_t ms = 5000)
    {
        return net.run_until([&] { return !ap.connected.empty() || !ap.closed.empty(); }, ms);
    }
    struct rsa_key *key = nullptr;
    // Declared before the two hosts that refer to it, so it is built first and destroyed last.
    Network net;
    Controller ctl{net, "192.0.2.1:6727"};
    VHost ap{net, "192.0.2.10:41000"};
};

// Rewrites the body of one handshake message (alone in its record) in a
// datagram of epoch 0, fixing the lengths.
void rewrite(Datagram &d, uint8_t type, const std::function<void(bytes &)> &edit)
{
    bytes out;
    size_t off = 0;
    // Walks the records of the datagram: 13 header bytes with the payload length in the last two.
    // Records that don't match are copied through unchanged.
    while (off + 13 <= d.data.size()) {
        size_t len = dtls_get16(&d.data[off + 11]);
        bytes rec(d.data.begin() + off, d.data.begin() + off + 13 + len);
        off += 13 + len;
        if (rec[0] == DTLS_CT_HANDSHAKE && rec[13] == type) {
            // The body starts at 25: 13 bytes of record header and 12 of handshake header.
            bytes body(rec.begin() + 25, rec.end());
            edit(body);
            rec.resize(25);
            rec.insert(rec.end(), body.begin(), body.end());
            // An unfragmented message carries its length twice, as total (14) and as fragment
            // length (22), and both must agree. A 50-byte body cut by 7 gives 43 in both and 43 +
            // 12 = 55 in the record header.
            dtls_put24(&rec[14], uint32_t(body.size()));
            dtls_put24(&rec[22], uint32_t(body.size()));
            dtls_put16(&rec[11], uint32_t(rec.size() - 13));
        }
        out.insert(out.end(), rec.begin(), rec.end());
    }
    d.data = out;
}

TEST_F(RawRsa, PinnedKeyCrossCheckedInPython)
{
    dtls_fingerprint fp = pin(256);
    dtls_sock *s = ap.connect(ctl.addr, &fp, nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(settled());
    ASSERT_EQ(ap.connected.size(), 1u);
    EXPECT_STREQ(dtls_sock_suite(s), "TLS_RSA_WITH_AES_128_CCM");
    EXPECT_EQ(bytes(dtls_sock_fingerprint(s)->digest, dtls_sock_fingerprint(s)->digest + 32),
              keys[0].fingerprint);
    // The controller echoes (set in SetUp), so getting the word back shows that records decrypt in
    // both directions.
    ASSERT_EQ(ap.send(s, "register"), 8);
    ASSERT_TRUE(net.run_until([&] { return ap.received == "register"; }, 1000));
    // The ClientKeyExchange is the bare ciphertext of the key's size.
    std::string json = oracle(ap.sent, ctl.sent, {}, keys[0].priv);
    ASSERT_FALSE(json.empty());
    EXPECT_NE(json.find("\"suite\": 49308"), std::string::npos) << json; // 0xC09C
    EXPECT_NE(json.find("\"finished\": [true, true]"), std::string::npos) << json;
    EXPECT_NE(json.find(hex(reinterpret_cast<const uint8_t *>("register"), 8)), std::string::npos);
}

// `bits` is how much of the digest is compared, `spoil_after_64` ruins the digest from byte 8 on,
// and `accepted` is the outcome expected from the two.
struct PinCase {
    const char *name;
    unsigned bits;
    bool spoil_after_64;
    bool accepted;
};

class Pinning : public RawRsa, public ::testing::WithParamInterface<PinCase> {};

TEST_P(Pinning, PrefixBits)
{
    const PinCase c = GetParam();
    dtls_fingerprint fp = pin(c.bits, c.spoil_after_64);
    dtls_sock *s = ap.connect(ctl.addr, &fp, nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(settled());
    if (c.accepted) {
        ASSERT_EQ(ap.connected.size(), 1u);
        // The socket now holds the full digest of the key the server used.
        EXPECT_EQ(bytes(dtls_sock_fingerprint(s)->digest, dtls_sock_fingerprint(s)->digest + 32),
                  keys[0].fingerprint);
        // The digest was completed from the server's key, but the count keeps what the caller
        // asked for. In the spoiled 64-bit case bytes 8 to 31 went in wrong and come back right.
        EXPECT_EQ(dtls_sock_fingerprint(s)->bits, c.bits);
    } else {
        ASSERT_EQ(ap.closed.size(), 1u);
        EXPECT_EQ(ap.closed[0].second, 40);
        const bytes &alert = ap.sent.back().data; // in the clear, epoch 0
        // 13 bytes of record header and the two alert bytes, level and description; encryption
        // would have made it longer.
        ASSERT_EQ(alert.size(), 15u);
        EXPECT_EQ(alert[0], DTLS_CT_ALERT);
        EXPECT_EQ(alert[13], DTLS_ALERT_FATAL);
        EXPECT_EQ(alert[14], DTLS_ALERT_BAD_CERTIFICATE);
    }
}

// The same spoiled digest passes with 64 bits and fails with 65, which fixes the boundary to the
// bit. With 0 bits even a wrong digest is ignored.
const PinCase pin_cases[] = {
    {"Full", 256, false, true},
    {"First64BitsOfAMatchingKey", 64, false, true},
    {"OnlyFirst64BitsMatchWith64", 64, true, true},
    {"OnlyFirst64BitsMatchWith65", 65, true, false},
    {"OnlyFirst64BitsMatchWith256", 256, true, false},
    {"Anonymous", 0, true, true},
};
// The case name becomes part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Fingerprint, Pinning, ::testing::ValuesIn(pin_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RawRsa, AnonymousRecordsEachServersOwnKey)
{
    struct rsa_key *other = rsa_parse_private(keys[1].priv.data(), keys[1].priv.size());
    ASSERT_TRUE(other);
    Controller ctl2(net, "192.0.2.2:6727");
    ASSERT_EQ(ctl2.serve_rsa(other), 0);
    // The test gives up its reference before the handshake runs, so the controller must hold the
    // key on its own by then.
    rsa_release(other);
    dtls_fingerprint anon{};
    // Both sockets start from the same `anon`; the different digests found afterwards show that
    // each socket records into its own copy.
    dtls_sock *a = ap.connect(ctl.addr, &anon, nullptr);
    dtls_sock *b = ap.connect(ctl2.addr, &anon, nullptr);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(net.run_until([&] { return ap.connected.size() == 2; }, 5000));
    EXPECT_EQ(bytes(dtls_sock_fingerprint(a)->digest, dtls_sock_fingerprint(a)->digest + 32),
              keys[0].fingerprint);
    EXPECT_EQ(bytes(dtls_sock_fingerprint(b)->digest, dtls_sock_fingerprint(b)->digest + 32),
              keys[1].fingerprint);
    EXPECT_EQ(dtls_sock_fingerprint(a)->bits, 0u);
    dtls_delete(ctl2.engine);
    // The engine is gone, so ctl2 must not keep a pointer to it.
    ctl2.engine = nullptr;
}

struct WireCase {
    const char *name;
    uint8_t type; // message of the server's flight 4 to rewrite
    // Gets the message body without its handshake header; rewrite() mends the lengths afterwards.
    std::function<void(bytes &)> edit;
    int alert; // the client's answer
};

class ServerFlight : public RawRsa, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ServerFlight, Refused)
{
    const WireCase &c = GetParam();
    // Applies to each matching epoch 0 datagram, so a retransmitted flight arrives altered as well
    // and the client can't recover with a good second copy.
    net.filter = [&](Datagram &d) {
        if (d.data[0] == DTLS_CT_HANDSHAKE && dtls_get16(&d.data[3]) == 0)
            rewrite(d, c.type, c.edit);
        return Verdict::pass;
    };
    // The pin matches the server's real key, which leaves the edited message as the reason for the
    // refusal.
    dtls_fingerprint fp = pin(256);
    ASSERT_TRUE(ap.connect(ctl.addr, &fp, nullptr));
    ASSERT_TRUE(settled());
    ASSERT_EQ(ap.closed.size(), 1u);
    EXPECT_EQ(ap.closed[0].second, 40);
    const bytes &alert = ap.sent.back().data;
    ASSERT_EQ(alert.size(), 15u);
    EXPECT_EQ(alert[14], c.alert);
}

// The ServerHello edits count from the end. The last 7 bytes are the extension block: total length
// (2), type (2), length (2) and value (1). So size - 4 is the low byte of the type, and size - 8
// the compression method just before the block. In the Certificate, bytes 0 to 2 hold the key's
// length.
const WireCase wire_cases[] = {
    // An RSA suite without the raw-public-key extension: RSA not allowed.
    {"RsaSuiteWithoutExtension", DTLS_HT_SERVER_HELLO, [](bytes &b) { b.resize(b.size() - 7); },
     DTLS_ALERT_HANDSHAKE_FAILURE},
    {"UnknownExtension", DTLS_HT_SERVER_HELLO, [](bytes &b) { b[b.size() - 4] = 20; },
     DTLS_ALERT_UNSUPPORTED_EXTENSION},
    {"CompressionMethod", DTLS_HT_SERVER_HELLO, [](bytes &b) { b[b.size() - 8] = 1; },
     DTLS_ALERT_ILLEGAL_PARAMETER},
    {"DtlsOneZero", DTLS_HT_SERVER_HELLO, [](bytes &b) { b[1] = 255; },
     DTLS_ALERT_PROTOCOL_VERSION},
    {"KeyLengthBeyondTheMessage", DTLS_HT_CERTIFICATE, [](bytes &b) { b[2] += 1; },
     DTLS_ALERT_UNSUPPORTED_CERTIFICATE},
    {"BytesAfterTheKey", DTLS_HT_CERTIFICATE, [](bytes &b) { b.push_back(0); },
     DTLS_ALERT_UNSUPPORTED_CERTIFICATE},
    {"WeakKey512Bits", DTLS_HT_CERTIFICATE,
     [](bytes &b) {
         b = {0, 0, 0};
         // The new body is well formed, so the key size is what gets refused. `keys` is read when
         // the edit runs, since it is still empty when this table is built.
         dtls_put24(b.data(), uint32_t(keys[2].spki.size()));
         b.insert(b.end(), keys[2].spki.begin(), keys[2].spki.end());
     },
     DTLS_ALERT_UNSUPPORTED_CERTIFICATE},
    {"MissingCertificate", DTLS_HT_CERTIFICATE, [](bytes &b) { b.clear(); },
     DTLS_ALERT_UNSUPPORTED_CERTIFICATE},
};
INSTANTIATE_TEST_SUITE_P(Client, ServerFlight, ::testing::ValuesIn(wire_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RawRsa, BadPremasterShowsOnlyAsAFailedHandshake)
{
    // A ClientKeyExchange that does not decrypt: the server answers nothing
    // at once and takes random bytes; the keys then differ.
    net.filter = [&](Datagram &d) {
        if (d.data[0] == DTLS_CT_HANDSHAKE && dtls_get16(&d.data[3]) == 0)
            rewrite(d, DTLS_HT_CLIENT_KEY_EXCHANGE, [](bytes &b) { b[10] ^= 0x40; });
        return Verdict::pass;
    };
    dtls_fingerprint fp = pin(256);
    ASSERT_TRUE(ap.connect(ctl.addr, &fp, nullptr));
    // The server sends no alert that would end the handshake early, hence the longer wait.
    ASSERT_TRUE(settled(20000));
    ASSERT_EQ(ap.closed.size(), 1u);
    EXPECT_EQ(ap.closed[0].second, 40);
    EXPECT_TRUE(ctl.accepted.empty());
    // An alert from the server would tell the peer that the decryption had failed.
    for (const Datagram &d : ctl.sent)
        EXPECT_NE(d.data[0], DTLS_CT_ALERT);
}

} // namespace
