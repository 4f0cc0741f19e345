// The cipher objects: set-up, the published CCMP frame and TKIP key-mixing
// vectors at the frame level, replay counters per TID, the SPP and +HTC AAD
// rules, each receive failure with its own counter, and the log limit.
#include "lib80211/dot11_cipher.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dot11_crypto_testutil.h"
#include "libcommon/bytes.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/rc4.h"
#include "libcommon/tkip.h"

using namespace dot11test;

namespace
{

// Both addresses reappear in the log lines that the last test expects, as 02:00:00:00:00:01 and
// 02:00:00:00:00:02.
const bytes bssid = unhex("020000000001");
const bytes sta = unhex("020000000002");
const bytes tk16 = unhex("000102030405060708090a0b0c0d0e0f");

// Protected data frame header: ToDS from the station, FromDS to it; QoS with a TID,
// +HTC adds the Order bit and four HT Control bytes.
bytes data_hdr(bool fromds, bool qos, unsigned tid, bool htc = false, uint16_t seq = 0x1230)
{
    // The result is 24 bytes long, 26 with QoS and 30 with HT Control as well. A plain ToDS frame
    // has 0x4108 here and starts 08 41.
    uint16_t fc = 0x4008 | (fromds ? 0x0200 : 0x0100) | (qos ? 0x0080 : 0) | (htc ? 0x8000 : 0);
    bytes h = {uint8_t(fc), uint8_t(fc >> 8), 0x2c, 0x00};
    // Address 1 is the receiver and Address 2 the transmitter. Address 3 holds the remaining end:
    // the source in a FromDS frame, the destination in a ToDS frame.
    const bytes &a1 = fromds ? sta : bssid;
    const bytes &a2 = fromds ? bssid : sta;
    h = cat({h, a1, a2, fromds ? bssid : unhex("0a0b0c0d0e0f"), {uint8_t(seq), uint8_t(seq >> 8)}});
    if (qos)
        h = cat({h, {uint8_t(tid), 0x00}});
    if (htc)
        h = cat({h, {0x11, 0x22, 0x33, 0x44}});
    return h;
}

// ---- log capture ----

std::vector<std::string> lines;

// Stands in for the log sink and keeps only the formatted text, cut to 511 characters. The sink is
// a plain function pointer, so the lines have to go to a namespace variable.
void capture(int, const char *, unsigned, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    lines.push_back(buf);
}

// Redirects the log for the lifetime of the object and puts sink and configuration back at its
// end, also when an ASSERT leaves the test early. The collected lines outlive it until the next
// capture starts.
class LogCapture
{
  public:
    explicit LogCapture(int level)
    {
        saved_sink_ = log_sink;
        saved_config_ = log_config;
        log_sink = capture;
        log_config.level = int8_t(level);
        log_config.modules = LOG_MOD_DOT11;
        lines.clear();
    }
    ~LogCapture()
    {
        log_sink = saved_sink_;
        log_config = saved_config_;
    }

  private:
    log_sink_fn saved_sink_;
    struct log_config saved_config_;
};

// The two ends of one link: tx protects, rx opens, and both normally hold the same key.
class Cipher : public PoolTest
{
  protected:
    // Runs after a failed ASSERT too, so a test need not clear tx and rx itself.
    void TearDown() override
    {
        dot11_cipher_clear(&tx);
        dot11_cipher_clear(&rx);
        PoolTest::TearDown();
    }
    // Puts both ends at the start of a key's life: tx sends PN 1 next and rx has seen nothing.
    // Calling it again in one test starts afresh.
    void init_both(const bytes &key, uint32_t suite, bool spp = false, unsigned index = 0)
    {
        ASSERT_EQ(dot11_cipher_init(&tx, key.data(), key.size(), index, suite, spp), 0);
        ASSERT_EQ(dot11_cipher_init(&rx, key.data(), key.size(), index, suite, spp), 0);
    }
    dot11_cipher tx{}, rx{};
};

// ---- set-up ----

TEST_F(Cipher, InitGivesEachSuiteItsShape)
{
    // The lengths say where each suite puts its bytes. TKIP has 8 of IV in front, 4 of ICV behind
    // and 8 of Michael MIC on the MSDU; CCMP counts its MIC in the tail; BIP counts the whole
    // 18-byte MME as mic.
    struct {
        uint32_t suite;
        size_t key_len;
        uint8_t kind;
        const char *name;
        uint8_t hdr, tail, mic;
    } cases[] = {
        {DOT11_CIPHER_TKIP, 32, DOT11_CIPHER_KIND_TKIP, "TKIP", 8, 4, 8},
        {DOT11_CIPHER_WPA_TKIP, 32, DOT11_CIPHER_KIND_TKIP, "TKIP", 8, 4, 8},
        {DOT11_CIPHER_CCMP, 16, DOT11_CIPHER_KIND_CCMP, "CCMP", 8, 8, 0},
        {DOT11_CIPHER_WPA_CCMP, 16, DOT11_CIPHER_KIND_CCMP, "CCMP", 8, 8, 0},
        {DOT11_CIPHER_BIP, 16, DOT11_CIPHER_KIND_BIP, "BIP", 0, 0, 18},
    };
    // Long enough for TKIP; the 16-byte suites take the first half.
    bytes key = rng(1)(32);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dot11_cipher_init(&tx, key.data(), c.key_len, 2, c.suite, false), 0);
        EXPECT_EQ(tx.kind, c.kind);
        EXPECT_STREQ(tx.name, c.name);
        EXPECT_EQ(tx.hdr_len, c.hdr);
        EXPECT_EQ(tx.tail_len, c.tail);
        EXPECT_EQ(tx.mic_len, c.mic);
        EXPECT_EQ(tx.key_len, c.key_len);
        EXPECT_EQ(tx.key_index, 2);
        EXPECT_EQ(tx.installed, 1);
        EXPECT_EQ(tx.tx_pn, 1u);
        EXPECT_EQ(memcmp(tx.key, key.data(), c.key_len), 0);
        dot11_cipher_clear(&tx);
        // The whole object is compared with zero, so the key schedule is covered as well as the
        // raw key.
        EXPECT_TRUE(all_zero(tx)) << "clear left key material behind";
    }
    dot11_cipher c{};
    ASSERT_EQ(dot11_cipher_init(&c, key.data(), 16, 0, DOT11_CIPHER_CCMP, true), 0);
    // The mask picks the QoS Control bits that enter the AAD: the TID in 0x000f, and with SPP also
    // A-MSDU Present, 0x0080. The init below reuses the object and must replace the mask.
    EXPECT_EQ(c.state.ccmp.qos_mask, 0x008f);
    ASSERT_EQ(dot11_cipher_init(&c, key.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
    EXPECT_EQ(c.state.ccmp.qos_mask, 0x000f);
    dot11_cipher_clear(&c);
}

// Each round first installs a good key, so that a refused init is seen to wipe it and not merely
// to leave an empty object empty.
TEST_F(Cipher, InitRefusesWrongLengthsAndUnknownSuites)
{
    bytes key = rng(2)(32);
    // At level 0 the line about the unknown suite must still come out.
    LogCapture log(0);
    struct {
        uint32_t suite;
        // The first three rows have a known suite with the wrong length. The last has a length
        // CCMP would take, so only its suite can be the reason for the refusal.
        size_t key_len;
    } cases[] = {{DOT11_CIPHER_TKIP, 16}, {DOT11_CIPHER_CCMP, 32}, {DOT11_CIPHER_BIP, 32},
                 {0x05ac0f00, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.suite);
        ASSERT_EQ(dot11_cipher_init(&tx, key.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
        EXPECT_EQ(dot11_cipher_init(&tx, key.data(), c.key_len, 0, c.suite, false), -1);
        EXPECT_TRUE(all_zero(tx)) << "a refused init must leave the object cleared";
    }
    ASSERT_EQ(lines.size(), 1u) << "only the unknown suite is logged";
    EXPECT_EQ(lines[0], "Invalid 802.11 cipher type 05ac0f00");
}

// ---- CCMP ----

// The CCMP test vector of IEEE 802.11 (Annex J): a data MPDU with PN
// 0xB5039776E70C under the given TK.
const bytes annex_tk = unhex("c97c1f67ce371185514a8a19f2bdd52f");
const bytes annex_hdr = unhex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
const bytes annex_plain = unhex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
// Header, CCMP header, 20 bytes of ciphertext, MIC: 60 bytes. The CCMP header 0c e7 00 20 76 97 03
// b5 holds the PN low byte first, split after two bytes by a reserved byte and the key ID byte 20,
// which is Ext IV with key 0.
const bytes annex_mpdu =
    unhex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33"
          "0c e7 00 20 76 97 03 b5"
          "f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"
          "78 45 ce 0b 16 f9 76 23");
const uint64_t annex_pn = 0xb5039776e70cULL;

TEST_F(Cipher, CcmpAnnexVectorWholeAndInFragments)
{
    init_both(annex_tk, DOT11_CIPHER_CCMP);
    // Offsets into the 44-byte plain frame. The last set leaves the header alone and cuts the body
    // into 7, 9 and 4 bytes, so a 16-byte AES block runs across fragments.
    const std::vector<std::vector<size_t>> splits = {{}, {30}, {24, 31, 40}};
    for (const auto &cuts : splits) {
        SCOPED_TRACE(testing::Message() << cuts.size() + 1 << " fragments");
        // Set again in each round, because a successful encrypt moves it on by one.
        tx.tx_pn = annex_pn;
        packet *f = frame(cat({annex_hdr, annex_plain}), cuts);
        ASSERT_EQ(dot11_ccmp_encrypt(&tx, f), 0);
        EXPECT_EQ(hex(contents(f)), hex(annex_mpdu));
        EXPECT_EQ(tx.tx_pn, annex_pn + 1);

        // One below the vector's PN, the highest value that still lets the frame in. Without this
        // the second round would be refused as a replay.
        rx.rx_pn[0] = annex_pn - 1;
        std::vector<size_t> rx_cuts;
        // The protected frame has 8 more bytes behind the MAC header. The cut at 24 becomes 32 and
        // leaves the CCMP header whole in the first fragment.
        for (size_t c : cuts)
            rx_cuts.push_back(c + 8);
        packet *g = frame(annex_mpdu, rx_cuts);
        ASSERT_EQ(dot11_ccmp_decrypt(&rx, g), 0);
        EXPECT_EQ(hex(contents(g)), hex(cat({annex_hdr, annex_plain})));
        EXPECT_EQ(rx.rx_pn[0], annex_pn);
    }
}

TEST_F(Cipher, CcmpReplayCountersArePerTid)
{
    init_both(tk16, DOT11_CIPHER_CCMP);
    // Sets the PN by hand so that two TIDs can both carry PN 1, which a sender counting on from
    // frame to frame would not produce. It uses EXPECT because a fatal assertion cannot stand in a
    // lambda that returns a value.
    auto protect = [&](unsigned tid, uint64_t pn) {
        tx.tx_pn = pn;
        packet *f = frame(cat({data_hdr(false, true, tid), rng(tid)(40)}));
        EXPECT_EQ(dot11_ccmp_encrypt(&tx, f), 0);
        return contents(f);
    };
    bytes tid3 = protect(3, 1), tid5 = protect(5, 1);
    // The QoS header is 26 bytes long, so this is the lowest PN byte.
    EXPECT_EQ(tid3[26], 1) << "the first frame carries PN 1";
    EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(tid3)), 0);
    // PN 1 is not above the 1 just stored for TID 3. An equal PN counts as a replay, not only a
    // lower one.
    EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(tid3)), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(rx.stats.dot11RSNAStatsCCMPReplays, 1u);
    EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(tid5)), 0) << "another TID has its own counter";
    EXPECT_EQ(rx.rx_pn[3], 1u);
    EXPECT_EQ(rx.rx_pn[5], 1u);
    EXPECT_EQ(rx.stats.dot11RSNAStatsCCMPDecryptErrors, 0u);
}

TEST_F(Cipher, CcmpAmsduBitIsProtectedOnlyWithSpp)
{
    for (bool spp : {false, true}) {
        SCOPED_TRACE(spp ? "SPP" : "no SPP");
        // The new init is needed in the second round: rx has already taken PN 1 on TID 6 and would
        // otherwise report a replay where a MIC failure is expected.
        init_both(tk16, DOT11_CIPHER_CCMP, spp);
        packet *f = frame(cat({data_hdr(false, true, 6), rng(6)(64)}));
        ASSERT_EQ(dot11_ccmp_encrypt(&tx, f), 0);
        bytes flipped = contents(f);
        flipped[24] ^= 0x80; // A-MSDU Present
        // Without SPP the bit is masked out of the AAD on both sides and the MIC still fits. With
        // SPP the sender's AAD had 0 there and the receiver's has 1.
        EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(flipped)), spp ? -1 : 0);
        EXPECT_EQ(rx.stats.dot11RSNAStatsCCMPDecryptErrors, spp ? 1u : 0u);
    }
}

TEST_F(Cipher, CcmpPlusHtcKeepsHtControlOutOfTheAad)
{
    init_both(tk16, DOT11_CIPHER_CCMP);
    bytes hdr = data_hdr(false, true, 2, true);
    ASSERT_EQ(hdr.size(), 30u);
    // The nonce is one priority byte, the six bytes of Address 2 and six of PN.
    uint8_t aad[32], nonce[13];
    // 24 is Frame Control 2, three addresses 18, Sequence Control 2 and QoS Control 2. Duration
    // and the four HT Control bytes are left out.
    EXPECT_EQ(dot11_ccmp_aad_nonce(hdr.data(), hdr.size(), 1, 0x000f, aad, nonce), 24u);
    EXPECT_EQ(aad[1] & 0x80, 0) << "QoS frames lose the Order bit";
    EXPECT_EQ(aad[22], 2) << "the QoS Control is the last AAD field";
    EXPECT_EQ(nonce[0], 2);

    bytes body = rng(7)(100);
    packet *f = frame(cat({hdr, body}));
    ASSERT_EQ(dot11_ccmp_encrypt(&tx, f), 0);
    bytes mpdu = contents(f);
    ASSERT_EQ(mpdu.size(), 30 + 8 + 100 + 8u);
    // Offset 33 is the fourth byte behind the 30-byte header, the one with the key ID: Ext IV and
    // key 0.
    EXPECT_EQ(mpdu[33], 0x20) << "the CCMP header follows the HT Control field";

    bytes other_htc = mpdu;
    // Changes the first HT Control byte. The frame must still open, as the field is outside the
    // MIC.
    other_htc[26] ^= 0xff;
    packet *g = frame(other_htc);
    ASSERT_EQ(dot11_ccmp_decrypt(&rx, g), 0);
    // 60 hex digits are the 30 header bytes. The header itself differs from the original in the
    // altered byte, so only the body is compared.
    EXPECT_EQ(hex(contents(g)).substr(60), hex(body));

    bytes other_tid = mpdu;
    // TID 2 becomes 3, which alters both the AAD and the nonce.
    other_tid[24] ^= 0x01;
    // With counter 3 at 0 the PN passes the replay check, so the refusal has to come from the MIC.
    rx.rx_pn[3] = 0;
    EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(other_tid)), -1);
    EXPECT_EQ(rx.stats.dot11RSNAStatsCCMPDecryptErrors, 1u);
}

// Each receive failure changes exactly its own counter.
TEST_F(Cipher, CcmpEachFailureHasItsCounter)
{
    init_both(tk16, DOT11_CIPHER_CCMP);
    packet *f = frame(cat({data_hdr(false, false, 0), rng(8)(32)}));
    ASSERT_EQ(dot11_ccmp_encrypt(&tx, f), 0);
    const bytes good = contents(f); // 24 + 8 + 32 + 8
    // One damaged frame with the cuts to deliver it in, the errno and the exact counter values it
    // must leave.
    struct failure {
        const char *what;
        bytes mpdu;
        std::vector<size_t> cuts;
        int err;
        uint32_t replays, errors;
    };
    bytes no_extiv = good, bad_mic = good;
    // Byte 27 is the key ID byte of the CCMP header, 24 + 3, and 0x20 is its Ext IV bit. Byte 40
    // below lies in the ciphertext, so the MIC itself is intact but no longer fits.
    no_extiv[27] &= ~0x20;
    bad_mic[40] ^= 1;
    // The short frames stop one byte early: 31 leaves 7 of the 8 CCMP header bytes, 39 leaves 7
    // bytes where the MIC needs 8. The split frames have every byte, but a cut at 28 or 69 runs
    // through a field that must be contiguous.
    std::vector<failure> cases = {
        {"header only", bytes(good.begin(), good.begin() + 24), {}, EINVAL, 0, 1},
        {"CCMP header cut", bytes(good.begin(), good.begin() + 31), {}, EINVAL, 0, 1},
        {"no room for a MIC", bytes(good.begin(), good.begin() + 39), {}, EINVAL, 0, 1},
        {"CCMP header split", good, {28}, EINVAL, 0, 1},
        {"MIC split", good, {good.size() - 3}, EINVAL, 0, 1},
        {"no Ext IV", no_extiv, {}, EBADMSG, 0, 1},
        {"MIC mismatch", bad_mic, {}, EBADMSG, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the expected values are absolute and a count in the wrong
        // counter shows.
        memset(&rx.stats, 0, sizeof(rx.stats));
        EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(c.mpdu, c.cuts)), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(rx.stats.dot11RSNAStatsCCMPReplays, c.replays);
        EXPECT_EQ(rx.stats.dot11RSNAStatsCCMPDecryptErrors, c.errors);
        // A refused frame must not advance the counter. The good frame at the end has PN 1 and is
        // accepted only because all these cases left it at 0.
        EXPECT_EQ(rx.rx_pn[0], 0u);
    }
    dot11_cipher none{};
    EXPECT_EQ(dot11_ccmp_decrypt(&none, frame(good)), -1);
    EXPECT_EQ(errno, ENOKEY);
    EXPECT_TRUE(all_zero(none.stats)) << "a missing key counts nothing in the empty object";
    EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(good)), 0);
}

// Replaces the one-call CCM slot and fails without touching its output.
int failing_encrypt(const aes_key *, const uint8_t *, size_t, const uint8_t *, size_t, uint8_t *,
                    size_t, uint8_t *, size_t)
{
    errno = EIO;
    return -1;
}

// Replaces the slot that starts a CCM run done in steps, and fails likewise.
int failing_start(const aes_key *, aes_ccm_ctx *, const uint8_t *, size_t, const uint8_t *, size_t,
                  size_t, size_t)
{
    errno = EIO;
    return -1;
}

// Both slots are replaced, so encryption fails whichever of them serves the single fragment and
// the chain.
TEST_F(Cipher, CcmpEncryptFailsWholeWhenTheCcmSlotFails)
{
    init_both(tk16, DOT11_CIPHER_CCMP);
    const bytes plain = cat({data_hdr(true, true, 1), rng(9)(60)});
    // The table is global and has to be put back for later tests. Only EXPECT is used until then,
    // so a failure cannot skip the restore.
    aes_ops saved = aes_ops_table;
    aes_ops_table.ccm_encrypt = failing_encrypt;
    aes_ops_table.ccm_encrypt_start = failing_start;
    for (const auto &cuts : std::vector<std::vector<size_t>>{{}, {40}}) {
        packet *f = frame(plain, cuts);
        EXPECT_EQ(dot11_ccmp_encrypt(&tx, f), -1);
        EXPECT_EQ(hex(contents(f)), hex(plain)) << "nothing may leave half protected";
        // The PN was not used for a sent frame and stays available.
        EXPECT_EQ(tx.tx_pn, 1u);
    }
    aes_ops_table = saved;

    // Without room for the CCMP header or the MIC the frame stays as it was.
    packet *f = frame(plain);
    // Leaves 4 bytes of headroom where the CCMP header needs 8. The data start moves back by gap,
    // the frame is copied down to it, and the gap bytes now left over at the end are trimmed.
    size_t gap = packet_headroom(f) - 4;
    uint8_t *start = packet_prepend(f, gap);
    // The old and new places overlap when the frame is longer than the gap, hence memmove.
    memmove(start, start + gap, plain.size());
    packet_trim(f, gap);
    ASSERT_EQ(hex(contents(f)), hex(plain));
    EXPECT_EQ(dot11_ccmp_encrypt(&tx, f), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

// ---- TKIP ----

// The TKIP key-mixing vectors of IEEE 802.11 (Annex J), seen through a
// protected frame: the header starts with the RC4 key's first three bytes and
// the body and ICV decrypt under the published RC4 key.
TEST_F(Cipher, TkipAnnexMixingVectorsAtTheFrame)
{
    struct {
        const char *tk, *ta;
        uint32_t iv32;
        uint16_t iv16;
        const char *rc4key;
    } vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0,
         "00200033ea8d2f60ca6d1374234a660b"},
        {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 1,
         "00200190ffdc314389a9d9d074fd20aa"},
        {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd43, 0xffff,
         "ff7fff93810fc6e58f5dd326251544ce"},
        {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd44, 0x0000,
         "002000498ca471fcfbfaa16e3610f005"},
    };
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.rc4key);
        // Only the TK matters here. The Michael half is filler, since the test never calls
        // dot11_tkip_enmic().
        bytes key = cat({unhex(v.tk), bytes(16, 0x5a)});
        ASSERT_EQ(dot11_cipher_init(&tx, key.data(), 32, 1, DOT11_CIPHER_TKIP, false), 0);
        // The TSC is IV32 above IV16: 0x20dcfd43 and 0xffff give 0x20dcfd43ffff. The next vector
        // is the TSC right after it, where IV16 wraps and IV32 goes up by one.
        tx.tx_pn = uint64_t(v.iv32) << 16 | v.iv16;
        bytes hdr = data_hdr(true, false, 0);
        bytes ta = unhex(v.ta);
        // Address 2 starts at offset 10. The transmitter address goes into the key mixing, so it
        // must be in place before encryption.
        std::copy(ta.begin(), ta.end(), hdr.begin() + 10);
        bytes body = rng(10)(50);
        packet *f = frame(cat({hdr, body}), {30});
        ASSERT_EQ(dot11_tkip_encrypt(&tx, f), 0);
        bytes mpdu = contents(f);
        bytes rc4key = unhex(v.rc4key);
        // These bytes are TSC1, (TSC1 | 0x20) & 0x7f and TSC0. IV16 0xffff gives ff 7f ff, and 0
        // gives 00 20 00.
        EXPECT_EQ(hex(bytes(mpdu.begin() + 24, mpdu.begin() + 27)), hex(bytes(rc4key.begin(), rc4key.begin() + 3)));
        EXPECT_EQ(mpdu[27], 0x60) << "key ID 1 with Ext IV";
        rc4 state;
        rc4_init(&state, rc4key.data(), 16, 0);
        bytes rest(mpdu.begin() + 32, mpdu.end());
        // Body and ICV share one keystream, so the body has to be decrypted first and the last
        // four bytes with the same state after it.
        uint32_t crc = rc4_decrypt_crc32(&state, 0, rest.data(), rest.size() - 4);
        rc4_crypt(&state, rest.data() + rest.size() - 4, 4);
        EXPECT_EQ(hex(bytes(rest.begin(), rest.end() - 4)), hex(body));
        EXPECT_EQ(load_le32(rest.data() + rest.size() - 4), crc) << "ICV";
    }
}


// Computes the MIC independently with the Michael primitives for both directions, then sends the
// frame through the full path. The key is laid out as 16 bytes of TK, 8 for FromDS frames and 8
// for ToDS frames.
TEST_F(Cipher, TkipMichaelKeyFollowsFromDs)
{
    bytes key = rng(11)(32);
    init_both(key, DOT11_CIPHER_TKIP);
    for (bool fromds : {true, false}) {
        SCOPED_TRACE(fromds ? "FromDS" : "ToDS");
        bytes hdr = data_hdr(fromds, true, 5);
        bytes body = rng(12)(77);
        packet *f = frame(cat({hdr, body}));
        ASSERT_EQ(dot11_tkip_enmic(&tx, f), 0);
        bytes msdu = contents(f);
        ASSERT_EQ(msdu.size(), hdr.size() + body.size() + 8);

        // DA, SA, priority, three zeros, with the key of the direction.
        bytes da = fromds ? bytes(hdr.begin() + 4, hdr.begin() + 10) : bytes(hdr.begin() + 16, hdr.begin() + 22);
        // FromDS frames have the source in Address 3, at 16, and ToDS frames in Address 2, at 10.
        // The destination is Address 1 or Address 3 accordingly.
        bytes sa = fromds ? bytes(hdr.begin() + 16, hdr.begin() + 22) : bytes(hdr.begin() + 10, hdr.begin() + 16);
        bytes mhdr = cat({da, sa, {5, 0, 0, 0}});
        michael_ctx m;
        michael_init(&m, key.data() + (fromds ? 16 : 24));
        michael_update(&m, mhdr.data(), mhdr.size());
        michael_update(&m, body.data(), body.size());
        uint8_t mic[8];
        michael_final(&m, mic);
        EXPECT_EQ(hex(bytes(msdu.end() - 8, msdu.end())), hex(mic, 8));

        ASSERT_EQ(dot11_tkip_encrypt(&tx, f), 0);
        packet *g = frame(contents(f), {40, 60});
        ASSERT_EQ(dot11_tkip_decrypt(&rx, g), 0);
        ASSERT_EQ(dot11_tkip_demic(&rx, g), 0);
        EXPECT_EQ(hex(contents(g)), hex(cat({hdr, body})));
        // The counter of tx already names the next frame, so the one just received is one lower: 1
        // in the first round, 2 in the second.
        EXPECT_EQ(rx.rx_pn[5], tx.tx_pn - 1);
    }
}

// Address 4 is the source only where it exists: in a data frame with both DS
// bits.  Another frame type with both bits has a 24-byte header, and the
// helper must not read behind it (each header below is exactly its size, so
// ASan sees a stray read).
TEST_F(Cipher, TkipMichaelHeaderStaysInsideTheHeader)
{
    bytes key = rng(19)(32);
    init_both(key, DOT11_CIPHER_TKIP);
    struct {
        const char *name;
        uint8_t fc0;
        // The last column is the offset where the source address is expected: Address 4 at 24 for
        // the data frame, Address 3 at 16 for the others.
        size_t len, sa;
    } cases[] = {
        {"four-address data", 0x08, 30, 24},
        {"management with both DS bits", 0xd0, 24, 16},
        {"control with both DS bits", 0xb4, 24, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes hdr = rng(20)(c.len);
        hdr[0] = c.fc0;
        hdr[1] = 0x03; // ToDS and FromDS
        // A separate allocation of exactly the header length puts the end of the block right
        // behind the last header byte.
        auto heap = std::make_unique<uint8_t[]>(c.len);
        memcpy(heap.get(), hdr.data(), c.len);
        uint8_t mhdr[16];
        const uint8_t *mkey = dot11_tkip_michael_hdr(&rx, heap.get(), mhdr);
        EXPECT_EQ(hex(mhdr, 6), hex(bytes(hdr.begin() + 16, hdr.begin() + 22))) << "DA";
        EXPECT_EQ(hex(mhdr + 6, 6), hex(bytes(hdr.begin() + c.sa, hdr.begin() + c.sa + 6)))
            << "SA";
        // FromDS alone decides the key, even with ToDS set beside it. The result points into the
        // cipher object and is not a copy, so it is good only while that object keeps its key.
        EXPECT_EQ(mkey, rx.key + 16);
    }
}

TEST_F(Cipher, TkipMichaelFailureKeepsTheReplayCounter)
{
    bytes key = rng(13)(32);
    init_both(key, DOT11_CIPHER_TKIP);
    packet *f = frame(cat({data_hdr(false, false, 0), rng(14)(40)}));
    ASSERT_EQ(dot11_tkip_enmic(&tx, f), 0);
    // Offset 30 is the seventh body byte. The change has to fall between MIC and encryption: the
    // ICV is then computed over the altered bytes and passes, and only Michael can notice.
    f->data[30] ^= 1; // the MSDU no longer matches its MIC, the MPDU's ICV will
    ASSERT_EQ(dot11_tkip_encrypt(&tx, f), 0);
    const bytes mpdu = contents(f);

    packet *g = frame(mpdu);
    ASSERT_EQ(dot11_tkip_decrypt(&rx, g), 0);
    EXPECT_EQ(dot11_tkip_demic(&rx, g), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(rx.stats.dot11RSNAStatsTKIPLocalMICFailures, 1u);
    // Decryption alone must not commit the TSC. If it did, the second copy below would be refused
    // before its MIC was looked at.
    EXPECT_EQ(rx.rx_pn[0], 0u);
    packet *again = frame(mpdu);
    EXPECT_EQ(dot11_tkip_decrypt(&rx, again), 0) << "a retransmission is not a replay";
    EXPECT_EQ(rx.stats.dot11RSNAStatsTKIPReplays, 0u);
}

// The cached value is the TSC at which phase one last ran, and it must change only when the upper
// 32 bits do.
TEST_F(Cipher, TkipPhaseOneRunsOncePerIv32)
{
    init_both(rng(15)(32), DOT11_CIPHER_TKIP);
    struct {
        // 0x1fffe and 0x1ffff share IV32 1, so the cache keeps 0x1fffe; 0x20000 has IV32 2 and
        // replaces it. The steps rise, so the receiver sees no replay.
        uint64_t tsc, cached;
    } steps[] = {{0x1fffe, 0x1fffe}, {0x1ffff, 0x1fffe}, {0x20000, 0x20000}, {0x2ffff, 0x20000},
                 {0x1000000000, 0x1000000000}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.tsc);
        tx.tx_pn = s.tsc;
        packet *f = frame(cat({data_hdr(true, false, 0), rng(16)(20)}));
        ASSERT_EQ(dot11_tkip_encrypt(&tx, f), 0);
        EXPECT_EQ(tx.state.tkip.tx_ttak_tsc, s.cached);
        ASSERT_EQ(dot11_tkip_decrypt(&rx, frame(contents(f))), 0);
        EXPECT_EQ(rx.state.tkip.rx_ttak_tsc, s.cached);
        rx.rx_pn[0] = s.tsc; // what the Michael check would commit
    }
}

TEST_F(Cipher, TkipEachFailureHasItsCounter)
{
    init_both(rng(17)(32), DOT11_CIPHER_TKIP);
    packet *f = frame(cat({data_hdr(false, false, 0), rng(18)(32)}));
    ASSERT_EQ(dot11_tkip_encrypt(&tx, f), 0);
    const bytes good = contents(f); // 24 + 8 + 32 + 4
    bytes no_extiv = good, bad_icv = good;
    // Byte 27 is the key ID byte, 24 + 3. Without Ext IV the frame is refused but neither counter
    // moves, as the table below expects.
    no_extiv[27] &= ~0x20;
    bad_icv[good.size() - 1] ^= 1;
    struct failure {
        const char *what;
        bytes mpdu;
        std::vector<size_t> cuts;
        int err;
        uint32_t replays, icv;
    };
    // 30 bytes leave 6 of the 8 IV bytes and 35 leave 3 where the ICV needs 4. The cut two bytes
    // before the end runs through the ICV.
    std::vector<failure> cases = {
        {"IV cut", bytes(good.begin(), good.begin() + 30), {}, EINVAL, 0, 1},
        {"no room for the ICV", bytes(good.begin(), good.begin() + 35), {}, EINVAL, 0, 1},
        {"ICV split", good, {good.size() - 2}, EINVAL, 0, 1},
        {"no Ext IV", no_extiv, {}, EBADMSG, 0, 0},
        {"ICV mismatch", bad_icv, {}, EBADMSG, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memset(&rx.stats, 0, sizeof(rx.stats));
        EXPECT_EQ(dot11_tkip_decrypt(&rx, frame(c.mpdu, c.cuts)), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(rx.stats.dot11RSNAStatsTKIPReplays, c.replays);
        EXPECT_EQ(rx.stats.dot11RSNAStatsTKIPICVErrors, c.icv);
        EXPECT_EQ(rx.stats.dot11RSNAStatsTKIPLocalMICFailures, 0u);
    }
    memset(&rx.stats, 0, sizeof(rx.stats));
    ASSERT_EQ(dot11_tkip_decrypt(&rx, frame(good)), 0);
    // This frame has no Michael MIC, so the test copies the TSC that dot11_tkip_decrypt() left in
    // rx_tsc into the counter by hand. Only then is the second copy a replay.
    rx.rx_pn[0] = rx.state.tkip.rx_tsc;
    EXPECT_EQ(dot11_tkip_decrypt(&rx, frame(good)), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(rx.stats.dot11RSNAStatsTKIPReplays, 1u);
    // Six bytes behind the header cannot hold the 8-byte MIC. That is refused as malformed but
    // still counts as a local MIC failure.
    EXPECT_EQ(dot11_tkip_demic(&rx, frame(bytes(good.begin(), good.begin() + 30))), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rx.stats.dot11RSNAStatsTKIPLocalMICFailures, 1u);
}

// ---- BIP ----

bytes deauth(const bytes &to)
{
    // 26 bytes: the 24-byte management header with source and BSSID the same, then the two-byte
    // reason code.
    return cat({{0xc0, 0x00, 0x00, 0x00}, to, bssid, bssid, {0x10, 0x00}, {0x07, 0x00}});
}

TEST_F(Cipher, BipSignsChecksAndRefusesReplays)
{
    init_both(rng(19)(16), DOT11_CIPHER_BIP, false, 4);
    const bytes plain = deauth(bytes(6, 0xff));
    packet *f = frame(plain);
    ASSERT_EQ(dot11_bip_enmic(&tx, f), 0);
    const bytes signed_frame = contents(f);
    ASSERT_EQ(signed_frame.size(), plain.size() + 18);
    // The MME starts behind the 26-byte frame: ID 0x4c, length 16, the key ID in two bytes and the
    // IPN in six, both low byte first. The 8 bytes of MIC follow and are not compared here.
    EXPECT_EQ(hex(bytes(signed_frame.begin() + 26, signed_frame.begin() + 36)),
              "4c100400010000000000") << "ID, length, key ID 4, IPN 1";
    EXPECT_EQ(tx.tx_pn, 2u);

    // The cut lies inside the reason code, so the MIC has to run across two fragments while header
    // and MME each stay whole.
    packet *g = frame(signed_frame, {25});
    ASSERT_EQ(dot11_bip_demic(&rx, g), 0);
    EXPECT_EQ(hex(contents(g)), hex(plain));
    EXPECT_EQ(rx.rx_pn[0], 1u);
    EXPECT_EQ(dot11_bip_demic(&rx, frame(signed_frame)), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(rx.stats.dot11RSNAStatsCMACReplays, 1u);

    // A retried copy still verifies: Retry, Power Management and More Data
    // are outside the MIC.
    f = frame(plain);
    // Signed anew with IPN 2, because rx has already taken 1. Only the flag bits changed below are
    // then in question.
    ASSERT_EQ(dot11_bip_enmic(&tx, f), 0);
    bytes retried = contents(f);
    retried[1] |= 0x38;
    EXPECT_EQ(dot11_bip_demic(&rx, frame(retried)), 0);
}

TEST_F(Cipher, BipEachFailureHasItsCounter)
{
    init_both(rng(20)(16), DOT11_CIPHER_BIP);
    packet *f = frame(deauth(sta));
    ASSERT_EQ(dot11_bip_enmic(&tx, f), 0);
    const bytes good = contents(f);
    bytes bad_mic = good, no_mme = good, not_mgmt = good;
    bad_mic[good.size() - 1] ^= 1;
    // Byte 26 is the element ID of the MME, which is looked for only in the last 18 bytes of the
    // frame.
    no_mme[26] = 221;
    not_mgmt[0] = 0x08;
    struct failure {
        const char *what;
        bytes frame;
        std::vector<size_t> cuts;
        int err;
        uint32_t replays, mic_errors;
    };
    // 40 bytes leave 16 behind the header, two short of an MME. The data frame is refused as well
    // but counts nothing, since BIP does not apply to it.
    std::vector<failure> cases = {
        {"header cut", bytes(good.begin(), good.begin() + 20), {}, EINVAL, 0, 1},
        {"header split", good, {20}, EINVAL, 0, 1},
        {"no room for an MME", bytes(good.begin(), good.begin() + 40), {}, EINVAL, 0, 1},
        {"MME split", good, {good.size() - 4}, EINVAL, 0, 1},
        {"other element last", no_mme, {}, EINVAL, 0, 1},
        {"MIC mismatch", bad_mic, {}, EBADMSG, 0, 1},
        {"data frame", not_mgmt, {}, EINVAL, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memset(&rx.stats, 0, sizeof(rx.stats));
        EXPECT_EQ(dot11_bip_demic(&rx, frame(c.frame, c.cuts)), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(rx.stats.dot11RSNAStatsCMACReplays, c.replays);
        EXPECT_EQ(rx.stats.dot11RSNAStatsBIPMICErrors, c.mic_errors);
    }
    packet *data = frame(cat({data_hdr(true, false, 0), bytes(8)}));
    EXPECT_EQ(dot11_bip_enmic(&tx, data), -1);
    EXPECT_EQ(data->length, 32) << "a data frame is not signed";
    packet *full = frame(deauth(sta));
    // Leaves 10 bytes of tailroom where the MME needs 18.
    packet_append(full, packet_tailroom(full) - 10);
    EXPECT_EQ(dot11_bip_enmic(&tx, full), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

// ---- log lines ----

TEST_F(Cipher, ForgedFramesCannotFloodTheLog)
{
    // One good frame sets the counter to 1, and every further copy of it is then a replay that
    // wants a log line.
    init_both(tk16, DOT11_CIPHER_CCMP);
    packet *f = frame(cat({data_hdr(false, false, 0), bytes(16)}));
    ASSERT_EQ(dot11_ccmp_encrypt(&tx, f), 0);
    const bytes mpdu = contents(f);
    ASSERT_EQ(dot11_ccmp_decrypt(&rx, frame(mpdu)), 0);

    time_update();
    int64_t second = time_now.tv_sec;
    {
        LogCapture log(0); // replay lines are written at any level
        for (int i = 0; i < 100; i++)
            dot11_ccmp_decrypt(&rx, frame(mpdu));
        // Gives the hundred frames back now. The list must be emptied with it, or they would be
        // released a second time later.
        for (packet *p : held)
            packet_release(p);
        held.clear();
        EXPECT_EQ(rx.stats.dot11RSNAStatsCCMPReplays, 100u) << "every frame is counted";
        // If the clock moved on during the loop, a second allowance may have been used, so the
        // exact number is checked only when the second stayed the same.
        if (time_now.tv_sec == second) {
            EXPECT_EQ(lines.size(), size_t(DOT11_CIPHER_LOG_PER_SECOND));
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "02:00:00:00:00:01: CCMP replay violation from STA 02:00:00:00:00:02");

        // A level-gated line stays out at level 0, and a new second brings
        // a new allowance.
        time_now.tv_sec += 1;
        lines.clear();
        bytes bad = mpdu;
        bad[40] ^= 1;
        // With the counter back at 0, PN 1 passes the replay check and the altered ciphertext
        // reaches the MIC check, whose line depends on the level.
        rx.rx_pn[0] = 0;
        EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(bad)), -1);
        EXPECT_TRUE(lines.empty());
        log_config.level = 1;
        rx.rx_pn[0] = 0;
        EXPECT_EQ(dot11_ccmp_decrypt(&rx, frame(bad)), -1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "02:00:00:00:00:01: CCMP decrypt failure from STA 02:00:00:00:00:02");
    }
    time_update();
}

} // namespace
