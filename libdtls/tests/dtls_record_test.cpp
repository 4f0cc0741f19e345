// The record layer (replay window, protection and its forgeries, header
// checks, aggregation), handshake fragmentation and reassembly, the hellos
// and the PRF against openssl's TLS1-PRF and a Python PRF.
#include <gtest/gtest.h>

#include "dtls_testctl.h"
#include "libdtls/dtls_int.h"
#include "testsupport/testsupport.h"

using namespace dtlstest;

namespace {

// One step of the table: a sequence number and whether the window must take it. The answer depends
// on the steps before it.
struct Replay {
    uint64_t seq;
    bool accepted;
};

// The window spans 64 numbers, the highest seen and the 63 below it. The steps share one context,
// so their order matters: 137 passes while 200 is the highest, but would be out of the window
// after 201.
TEST(DtlsReplay, WindowTable)
{
    const Replay steps[] = {
        {0, true},    // a fresh context takes sequence 0 once
        {0, false},   // duplicate
        {100, true},  // a jump
        {37, true},   // 63 behind
        {37, false},  // and only once
        {36, false},  // 64 behind: out of window
        {100, false}, // duplicate of the highest
        {200, true},  // a jump of 100 clears the window
        {150, true},  // 50 behind
        {137, true},  // 63 behind
        {136, false}, // 64 behind
        {201, true},
        {199, true},
        {199, false},
    };
    struct dtls_context ctx;
    dtls_context_init(&ctx, DTLS_SERVER, 0, 1472);
    ctx.write_seq = 1; // do not pick up the peer's numbering here
    // A return of 0 also marks the number as seen, which is why the same number fails the next
    // time.
    for (const Replay &r : steps)
        EXPECT_EQ(dtls_rec_replay(&ctx, nullptr, r.seq, 20) == 0, r.accepted) << r.seq;
}

// This side has sent nothing, so accepting record 7 moves its own write_seq to 7. The table test
// above sets write_seq to 1 to keep this out of the way.
TEST(DtlsReplay, SilentSideContinuesThePeersNumbering)
{
    struct dtls_context ctx;
    dtls_context_init(&ctx, DTLS_SERVER, 0, 1472);
    ASSERT_EQ(dtls_rec_replay(&ctx, nullptr, 7, 20), 0);
    EXPECT_EQ(ctx.write_seq, 7u);
}

// Two contexts of one epoch keyed alike: a client writing, a server reading.
struct Protected : ::testing::Test {
    // Both contexts get the same key block but opposite roles, so what the client writes the
    // server can read. The block is two 16-byte keys at 0 and 16, then two 4-byte IVs at 32 and
    // 36, 40 bytes together.
    void SetUp() override
    {
        dtls_init();
        pool = make_pool(64);
        const struct dtls_cipher_suite *s = &dtls_cipher_suites[GetSuiteRow()];
        for (auto *c : {&writer, &reader}) {
            dtls_context_init(c, c == &writer ? DTLS_CLIENT : DTLS_SERVER, 1, 1472);
            c->params = &s->params;
            c->ops = s->ops;
            // Steps of 7 give different bytes throughout the part in use: the keys start with 1
            // and 113, the IVs with 225 and 253. A wrong offset therefore gives a wrong key.
            for (int i = 0; i < DTLS_KEY_BLOCK_SIZE; i++)
                c->key_block[i] = uint8_t(i * 7 + 1);
            c->key_off[0] = 0;
            c->key_off[1] = 16;
            c->iv_off[0] = 32;
            c->iv_off[1] = 36;
            // 254, 253 is DTLS 1.2 as it stands in the record header.
            c->version[0] = 254;
            c->version[1] = 253;
            // Just slot 0 is set up, from the start of the block, so this fixture carries records
            // from client to server and not back.
            s->ops->init(&c->cipher[0], c->params, c->key_block);
        }
    }
    void TearDown() override { mempool_put(pool); }
    // The row of the suite table to use. The sizes in the tests below assume its 16-byte tag, so a
    // fixture that overrides this needs its own numbers.
    virtual int GetSuiteRow() const { return 3; }
    // Returns the complete protected record: dtls_rec_send() leaves header, nonce, ciphertext and
    // tag in the packet, and the copy can be altered before it is opened.
    bytes seal(const std::string &text)
    {
        struct packet *p = packet_alloc(pool, text.size());
        memcpy(p->data, text.data(), text.size());
        EXPECT_EQ(dtls_rec_send(&writer, nullptr, p, DTLS_CT_APPLICATION_DATA), 0);
        bytes out(p->data, p->data + p->length);
        packet_release(p);
        return out;
    }
    // Works on a fresh packet, so the caller's record stays intact and can be opened again.
    // Returns 0 with the plaintext, -1 for a bad header, -2 when the protection fails and -3 for a
    // replay.
    int open(const bytes &rec, std::string *text = nullptr)
    {
        struct packet *p = packet_alloc(pool, rec.size());
        memcpy(p->data, rec.data(), rec.size());
        int rc = dtls_rec_recv(&reader, nullptr, p);
        if (rc == 0 && text)
            text->assign(reinterpret_cast<char *>(p->data), p->length);
        packet_release(p);
        return rc;
    }
    struct mempool *pool = nullptr;
    struct dtls_context writer, reader;
};

TEST_F(Protected, RoundTripAndForgeries)
{
    bytes r0 = seal("first"), r1 = seal("second");
    // Header, explicit nonce, the five letters and the tag: 42 bytes.
    ASSERT_EQ(r0.size(), 13u + 8 + 5 + 16);
    EXPECT_EQ(memcmp(&r0[3], &r0[13], 8), 0); // explicit nonce = epoch and sequence
    std::string text;
    ASSERT_EQ(open(r1, &text), 0);
    EXPECT_EQ(text, "second");
    EXPECT_EQ(open(r1), -3); // replayed
    // A captured record with its header renumbered to a fresh number must
    // not pass: the explicit nonce no longer matches the header.
    bytes renum = r1;
    // Bytes 3 and 4 are the epoch and 5 to 10 the sequence number, so byte 10 is its lowest byte.
    renum[10] = 9;
    EXPECT_EQ(open(renum), -2);
    bytes both = r1; // both numbers rewritten: the tag no longer matches
    both[10] = 9;
    // The nonce starts at 13, so this is its lowest byte, the twin of byte 10.
    both[13 + 7] = 9;
    EXPECT_EQ(open(both), -2);
    bytes flipped = r0;
    // The ciphertext of "first" lies at 21 to 25; this flips one bit of its last byte.
    flipped[25] ^= 1;
    EXPECT_EQ(open(flipped), -2);
    bytes wrong_type = r0;
    wrong_type[0] = DTLS_CT_HANDSHAKE; // in the additional data
    EXPECT_EQ(open(wrong_type), -2);
    // The two forgeries made from r0 carried its number. Had a failed open marked that number as
    // seen, the real record would now be refused as a replay.
    ASSERT_EQ(open(r0, &text), 0); // one behind: still accepted once
    EXPECT_EQ(text, "first");
}

TEST_F(Protected, HeaderChecks)
{
    bytes r = seal("x");
    bytes epoch = r;
    // The low byte of the epoch: the record claims epoch 2, but the reader is in epoch 1.
    epoch[4] = 2;
    EXPECT_EQ(open(epoch), -1);
    bytes v10 = r;
    v10[2] = 255; // DTLS 1.0 once 1.2 is negotiated
    EXPECT_EQ(open(v10), -1);
    bytes longer = r;
    // The body is 8 + 1 + 16 = 25 bytes. Claiming 26 asks for 39 bytes of a 38-byte datagram.
    longer[12] += 1; // length beyond the datagram
    EXPECT_EQ(open(longer), -1);
    // The header is in order, so the answer is -2 and not -1: 4 bytes cannot hold the 8-byte nonce
    // and 16-byte tag.
    bytes shortrec = {23, 254, 253, 0, 1, 0, 0, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4};
    EXPECT_EQ(open(shortrec), -2); // shorter than nonce and tag
}

// Sequence numbers have 48 bits. The highest may still be used; after it sending must fail, since
// wrapping round would repeat a nonce under the same key.
TEST_F(Protected, SequenceDepletion)
{
    writer.write_seq = (uint64_t(1) << 48) - 1;
    seal("last");
    struct packet *p = packet_alloc(pool, 4);
    EXPECT_EQ(dtls_rec_send(&writer, nullptr, p, DTLS_CT_APPLICATION_DATA), -1);
    packet_release(p);
}

TEST(DtlsRecord, VersionsBeforeNegotiation)
{
    struct dtls_context ctx;
    dtls_context_init(&ctx, DTLS_SERVER, 0, 1472);
    struct mempool *pool = make_pool(8);
    // DTLS minor numbers count down: 255 is 1.0, 253 is 1.2 and 252 is newer. Before a version is
    // agreed these pass, and only the major 255 below is refused.
    for (auto [v1, ok] : {std::pair{253, true}, {255, true}, {252, true}}) {
        struct packet *p = packet_alloc(pool, 14);
        const uint8_t h[14] = {22, 254, uint8_t(v1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        memcpy(p->data, h, 14);
        EXPECT_EQ(dtls_rec_check(&ctx, nullptr, p) == 0, ok) << v1;
        packet_release(p);
    }
    struct packet *p = packet_alloc(pool, 14);
    const uint8_t old[14] = {22, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}; // older than DTLS 1.0
    memcpy(p->data, old, 14);
    EXPECT_EQ(dtls_rec_check(&ctx, nullptr, p), -1);
    packet_release(p);
    mempool_put(pool);
}

TEST(DtlsRecord, SplitKeepsWholeRecordsOnly)
{
    struct mempool *pool = make_pool(8);
    // The first record is complete with 13 + 2 bytes. The second claims 9 bytes of body but has
    // one, so it is dropped without spoiling the first.
    bytes d = {23, 254, 253, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2, 'a', 'b',
               23, 254, 253, 0, 1, 0, 0, 0, 0, 0, 2, 0, 9, 'c'};
    struct packet *p = packet_alloc(pool, d.size());
    memcpy(p->data, d.data(), d.size());
    struct packet_queue q;
    packet_queue_init(&q);
    // The queue gets packets of its own; p stays with the caller, so both are released below.
    dtls_gen_deagg(nullptr, p, &q, dtls_record_length, DTLS_RECORD_SIZE, "record");
    struct packet *first = packet_queue_pop(&q);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 15);
    EXPECT_FALSE(packet_queue_pop(&q));
    packet_release(first);
    packet_release(p);
    mempool_put(pool);
}

TEST(DtlsRecord, AggregationFillsDatagramsInOrder)
{
    struct mempool *pool = make_pool(16);
    // Packets are joined in order until the next would pass the limit. With 600, 300 + 200 fit and
    // 400 waits; with 450, 300 + 200 is already too much and so is 200 + 400, so each leaves
    // alone.
    for (auto [limit, expect] : {std::pair{size_t(1000), std::vector<size_t>{900}},
                                 {size_t(600), std::vector<size_t>{500, 400}},
                                 {size_t(450), std::vector<size_t>{300, 200, 400}}}) {
        struct packet_queue q;
        packet_queue_init(&q);
        for (size_t n : {300, 200, 400})
            packet_queue_append(&q, packet_alloc(pool, n));
        std::vector<size_t> got;
        // Each call takes one datagram off the queue; null means that it is empty.
        while (struct packet *d = dtls_gen_enagg(nullptr, &q, limit, "record")) {
            got.push_back(d->length);
            packet_release(d);
        }
        packet_queue_purge(&q);
        EXPECT_EQ(got, expect) << limit;
    }
    mempool_put(pool);
}

// ---- handshake layer ----

struct HsLayer : ::testing::Test {
    // Two client sockets on one host: a has a fingerprint and a PSK and so offers both kinds of
    // suite, b has the PSK alone. In the fragment tests b serves as the receiver.
    void SetUp() override
    {
        dtls_init();
        dtls_psk psk{};
        strcpy(psk.identity, "ap");
        psk.key_length = 16;
        dtls_fingerprint fp{};
        a = client.connect(make_addr("10.0.0.1:1"), &fp, &psk);
        b = client.connect(make_addr("10.0.0.1:2"), nullptr, &psk);
        ASSERT_TRUE(a && b);
        // The CCM suites' record size with a 1500-byte MTU.
        ctx = a->context;
        // ctx is a copy, so a's own context keeps its parameters; just the handshake's size limit
        // is worked out anew.
        ctx.params = &dtls_cipher_suites[3].params;
        dtls_hs_update_max(a->handshake, &ctx);
    }
    // Builds one fragment with the 12-byte handshake header: type, message length, message number,
    // offset and fragment length. Each body byte comes from its offset in the message, so
    // overlapping pieces agree. Nothing is checked, which lets tests make impossible fragments.
    struct packet *fragment(uint16_t seq, uint32_t length, uint32_t off, uint32_t flen)
    {
        struct packet *f = packet_alloc(pool, 12 + flen);
        f->data[0] = DTLS_HT_CERTIFICATE;
        dtls_put24(f->data + 1, length);
        dtls_put16(f->data + 4, seq);
        dtls_put24(f->data + 6, off);
        dtls_put24(f->data + 9, flen);
        for (uint32_t i = 0; i < flen; i++)
            f->data[12 + i] = uint8_t(off + i);
        return f;
    }
    // dtls_hs_recv() leaves the caller's hold on f in place, so it is given up here. 0 means that
    // *out holds a whole message, -1 that none is complete or the fragment was dropped, -3 that
    // the message is an old one.
    int feed(struct dtls_hsm *hsm, struct packet *f, struct packet **out)
    {
        int rc = dtls_hs_recv(hsm, f, out);
        packet_release(f);
        return rc;
    }
    void TearDown() override
    {
        // Fragments of this pool sit in the handshakes.
        dtls_delete(client.engine);
        client.engine = nullptr;
        mempool_put(pool);
    }
    struct mempool *pool = make_pool(256, 8192);
    // Must stand before client, which is built with it: members are initialised in the order of
    // declaration.
    Network net;
    VHost client{net, "10.0.0.2:1"};
    dtls_sock *a = nullptr, *b = nullptr;
    struct dtls_context ctx;
};

TEST_F(HsLayer, LargeMessageLeavesInFragmentsAndReassembles)
{
    struct dtls_hsm *hsm = a->handshake;
    // 1500 less 20 for IP and 8 for UDP is 1472; less the 13-byte record header, 8-byte nonce and
    // 16-byte tag, 1435 remain.
    EXPECT_EQ(hsm->hs.max_packet, 1435u);
    // Anything connect() left in the queue would be counted with the fragments below.
    packet_queue_purge(&hsm->send_queue);
    struct mempool *big = make_pool(16, 8192);
    struct packet *m = dtls_make_hs_message(a, big, 3000);
    ASSERT_TRUE(m);
    for (int i = 0; i < 3000; i++)
        m->data[i] = uint8_t(i * 13);
    bytes body(m->data, m->data + 3000);
    ASSERT_EQ(dtls_hs_send(hsm, m, DTLS_HT_CERTIFICATE, false), 0);
    packet_release(m);
    std::vector<struct packet *> frags;
    while (struct packet *f = packet_queue_pop(&hsm->send_queue))
        frags.push_back(f);
    // Each fragment spends 12 of its 1435 bytes on the header, so 3000 bytes leave as 1423, 1423
    // and 154.
    ASSERT_EQ(frags.size(), 3u);
    for (struct packet *f : frags)
        EXPECT_LE(f->length, 1435);
    // In order with an overlap: the second fragment starts 100 bytes early.
    struct dtls_hsm *rx = b->handshake;
    // b must not hold these fragments to a message number it already expects.
    rx->hs.recv_seq_set = false;
    struct packet *out = nullptr;
    EXPECT_EQ(feed(rx, frags[0], &out), -1);
    // Stands in for frags[1]: it starts at 1423 - 100 = 1323 and ends at 2846, where the third
    // begins. fragment() fills in its own pattern, so the real bytes are copied over it.
    struct packet *f1 = fragment(0, 3000, 1323, 1523);
    memcpy(f1->data + 12, body.data() + 1323, 1523);
    EXPECT_EQ(feed(rx, f1, &out), -1);
    packet_release(frags[1]);
    EXPECT_EQ(feed(rx, frags[2], &out), 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->length, 3000);
    EXPECT_EQ(bytes(out->data, out->data + 3000), body);
    packet_release(out);
    mempool_put(big);
}

// The receiver expects message 4. The calls build on each other: message 4 completes halfway
// through, and the later refusals are made against message 5.
TEST_F(HsLayer, ReassemblyRefusals)
{
    struct dtls_hsm *rx = b->handshake;
    struct packet *out = nullptr;
    rx->hs.recv_seq_set = true;
    rx->hs.recv_seq = 4;
    // The number is checked before anything is kept: an old one asks for a
    // resend, a future one is dropped.
    EXPECT_EQ(feed(rx, fragment(3, 100, 0, 50), &out), -3);
    EXPECT_EQ(feed(rx, fragment(5, 100, 0, 50), &out), -1);
    EXPECT_EQ(rx->hs.nfrags, 0u);
    // Too long a message.
    EXPECT_EQ(feed(rx, fragment(4, 100000, 0, 100), &out), -1);
    EXPECT_EQ(rx->hs.nfrags, 0u);
    // A gap: dropped; the message completes after the missing piece.
    EXPECT_EQ(feed(rx, fragment(4, 300, 0, 100), &out), -1);
    EXPECT_EQ(feed(rx, fragment(4, 300, 150, 150), &out), -1);
    // The piece at 150 was not kept, as bytes 100 to 149 were missing. It has to be sent again.
    EXPECT_EQ(rx->hs.nfrags, 1u);
    EXPECT_EQ(feed(rx, fragment(4, 300, 100, 100), &out), -1);
    // With 0 to 199 in place, this brings the 300 bytes together; the expected number then moves
    // on to 5.
    EXPECT_EQ(feed(rx, fragment(4, 300, 200, 100), &out), 0);
    packet_release(out);
    EXPECT_EQ(rx->hs.recv_seq, 5);
    // A fragment whose offset and length pass the message length.
    EXPECT_EQ(feed(rx, fragment(5, 100, 60, 50), &out), -1);
    // Too many fragments of one message.
    EXPECT_EQ(feed(rx, fragment(5, 4000, 0, 1), &out), -1);
    // One-byte pieces of a 4000-byte message: up to 200 are fed, so it cannot complete, and the
    // count of pieces kept must stay within the limit.
    int rc = -1;
    for (uint32_t off = 1; off < 200 && rc == -1; off++)
        rc = feed(rx, fragment(5, 4000, off, 1), &out);
    EXPECT_EQ(rc, -1);
    EXPECT_LE(rx->hs.nfrags, size_t(DTLS_MAX_HS_FRAGMENTS));
}

TEST_F(HsLayer, ClientHelloBytes)
{
    uint8_t ch[DTLS_MAX_CLIENT_HELLO_SIZE];
    struct dtls_hsm *both = a->handshake, *psk_only = b->handshake;
    both->cookie_len = 20;
    size_t n = dtls_make_client_hello(both, ch, sizeof(ch));
    // 2 version, 32 random, 1 empty session id, 1 + 20 cookie, 2 + 8 suites, 2 compression and 2 +
    // 5 extensions.
    EXPECT_EQ(n, 75u);
    // A length of 8, then four suites: the two RSA CCM ones, which need the certificate, before
    // the two PSK ones.
    const uint8_t suites[] = {0, 8, 0xc0, 0x9c, 0xc0, 0xa0, 0xc0, 0xa4, 0xc0, 0xa8};
    EXPECT_EQ(memcmp(ch + 2 + 32 + 1 + 21, suites, sizeof(suites)), 0);
    // One compression method, null; then 5 bytes of extensions: type 19, the client certificate
    // type, with the single value 2, a raw public key.
    const uint8_t tail[] = {1, 0, 0, 5, 0, 19, 0, 1, 2};
    EXPECT_EQ(memcmp(ch + n - sizeof(tail), tail, sizeof(tail)), 0);
    n = dtls_make_client_hello(psk_only, ch, sizeof(ch));
    // 44 bytes: no cookie, two suites and no extension block, so the hello ends with the
    // compression bytes.
    EXPECT_EQ(n, 2 + 32 + 1 + 1 + 2 + 4 + 2u);
    EXPECT_EQ(ch[n - 2], 1);
    // A 255-byte cookie still fits.
    both->cookie_len = 255;
    EXPECT_EQ(dtls_make_client_hello(both, ch, sizeof(ch)), 75u + 235);
    // Our server reads its own client's hello, extension included; the list
    // form of RFC 7250 is not this system's.
    struct dtls_client_hello parsed;
    both->cookie_len = 0;
    n = dtls_make_client_hello(both, ch, sizeof(ch));
    ASSERT_EQ(dtls_parse_client_hello(nullptr, ch, n, &parsed), 0);
    EXPECT_TRUE(parsed.raw_public_key);
    EXPECT_EQ(parsed.suites_len, 8u);
    uint8_t listform[DTLS_MAX_CLIENT_HELLO_SIZE];
    // Cuts off the 7-byte extension block. The list form put in its place has one more byte, a
    // list length before the value, hence n + 1 below. The hello still parses; it just does not
    // count as offering a raw key.
    memcpy(listform, ch, n - 7);
    const uint8_t ext[] = {0, 6, 0, 19, 0, 2, 1, 2};
    memcpy(listform + n - 7, ext, sizeof(ext));
    ASSERT_EQ(dtls_parse_client_hello(nullptr, listform, n + 1, &parsed), 0);
    EXPECT_FALSE(parsed.raw_public_key);
}

// ---- PRF ----

struct PrfCase {
    const char *label;
    size_t len;
    size_t secret_len;
    size_t seed_len;
};

// Compares dtls_prf() with two independent results over the same input. Lengths 48 and 40 need a
// second 32-byte HMAC block and cut it short; 12 cuts the first.
TEST(DtlsPrf, MatchesOpensslAndPython)
{
    REQUIRE_PROGRAM("openssl");
    // A seed of 64 is two 32-byte randoms, 32 is one SHA-256 hash. A 16-byte PSK gives a premaster
    // of 2 + 16 + 2 + 16 = 36 bytes.
    const PrfCase cases[] = {
        {"master secret", 48, 48, 64},
        {"key expansion", 40, 48, 64},
        {"client finished", 12, 48, 32},
        {"server finished", 12, 48, 32},
        {"master secret", 48, 36, 64}, // a PSK premaster
    };
    for (const PrfCase &c : cases) {
        bytes secret(c.secret_len), seed(c.seed_len);
        for (size_t i = 0; i < secret.size(); i++)
            secret[i] = uint8_t(i * 31 + c.len);
        for (size_t i = 0; i < seed.size(); i++)
            seed[i] = uint8_t(i * 17 + 3);
        bytes ours(c.len);
        // dtls_prf() takes the seed in two parts and must join them, as with the two randoms.
        size_t half = seed.size() / 2;
        dtls_prf(ours.data(), ours.size(), c.label, secret.data(), secret.size(), seed.data(),
                 half, seed.data() + half, seed.size() - half);
        // openssl's TLS1-PRF has no separate label, so the label goes in front of the seed.
        std::string label_hex = hex(reinterpret_cast<const uint8_t *>(c.label), strlen(c.label));
        auto r = testsupport::run({"openssl", "kdf", "-keylen", std::to_string(c.len), "-kdfopt",
                                   "digest:SHA256", "-kdfopt", "hexsecret:" + hex(secret),
                                   "-kdfopt", "hexseed:" + label_hex + hex(seed), "TLS1-PRF"});
        ASSERT_EQ(r.status, 0) << r.err;
        // openssl prints "AB:CD"; keeping the hex digits in lower case gives "abcd", the form
        // hex() returns.
        std::string o;
        for (char ch : r.out)
            if (isxdigit(static_cast<unsigned char>(ch)))
                o += char(tolower(ch));
        EXPECT_EQ(o, hex(ours)) << c.label;
        // Here a starts as label plus seed and is hashed anew each round; each round then adds one
        // HMAC over a, label and seed until n bytes are there.
        auto py = testsupport::run(
            {"/usr/bin/python3", "-c",
             "import hmac,hashlib,sys\n"
             "s,l,seed,n=bytes.fromhex(sys.argv[1]),sys.argv[2].encode(),bytes.fromhex(sys.argv[3]),int(sys.argv[4])\n"
             "a,o=l+seed,b''\n"
             "while len(o)<n:\n"
             " a=hmac.new(s,a,hashlib.sha256).digest(); o+=hmac.new(s,a+l+seed,hashlib.sha256).digest()\n"
             "print(o[:n].hex())",
             hex(secret), c.label, hex(seed), std::to_string(c.len)});
        EXPECT_EQ(py.out, hex(ours) + "\n") << c.label;
    }
}

} // namespace
