// Random frames (QoS or not, any TID, SPP, +HTC, four addresses, chains of
// one to three fragments cut anywhere) protected here equal and open in an
// independent implementation (Python over python3-cryptography), frames it
// protects open here, and tshark decrypts what we encrypt with a TK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dot11_crypto_testutil.h"
#include "lib80211/dot11_cipher.h"

using namespace dot11test;

namespace
{

// What random_data_hdr() drew, so that a caller can reject a shape it cannot use. The tid counts
// only with qos, and fromds only without wds.
struct header_shape {
    bool qos, htc, wds, fromds;
    unsigned tid;
};

// Builds a Protected data header of 24 bytes, plus 6 for Address 4, 2 for QoS Control and 4 for HT
// Control, in that order. The shape may be null when the caller takes whatever comes.
bytes random_data_hdr(rng &r, header_shape *shape)
{
    header_shape s{};
    s.qos = r.below(2);
    s.htc = s.qos && r.below(3) == 0;
    s.wds = r.below(6) == 0;
    s.fromds = r.below(2);
    s.tid = unsigned(r.below(16));
    // Kept as a number and written low byte first below: a QoS frame with ToDS is 0x4188 before
    // the random flags and starts 88 41.
    uint16_t fc = 0x4008 | (s.qos ? 0x0080 : 0) | (s.htc ? 0x8000 : 0);
    fc |= s.wds ? 0x0300 : s.fromds ? 0x0200 : 0x0100;
    fc |= uint16_t(r.below(8) << 11); // Retry, Power Management, More Data
    bytes h = {uint8_t(fc), uint8_t(fc >> 8)};
    h = cat({h, r(2), r(18), r(2)}); // duration, three addresses, sequence control
    if (s.wds)
        h = cat({h, r(6)});
    // Bits 0 to 3 carry the TID. Bit 7, A-MSDU Present, is drawn too because the CCMP AAD covers
    // it only under SPP.
    if (s.qos)
        h = cat({h, {uint8_t(s.tid | (r.below(2) << 7) | (r.below(2) << 5)), uint8_t(r.below(256))}});
    if (s.htc)
        h = cat({h, r(4)});
    if (shape)
        *shape = s;
    return h;
}

bytes random_mgmt(rng &r)
{
    static const uint8_t subtypes[] = {0xa0, 0xc0, 0xd0}; // Disassociation, Deauthentication, Action
    // Sets only bits 3 to 5, the flags a retransmission may change. The Protected bit stays clear,
    // since BIP signs a frame without encrypting it.
    uint8_t fc1 = uint8_t(r.below(8) << 3);
    bytes h = {subtypes[r.below(3)], fc1};
    return cat({h, r(2), r(18), r(2), r(r.below(120))});
}

// Cuts for a chain of up to three fragments that keep the first `head`
// bytes in the first fragment and the last `tail` bytes in the last one.
std::vector<size_t> cuts_between(rng &r, size_t head, size_t len, size_t tail)
{
    std::vector<size_t> c;
    // With no byte between head and tail there is nothing to cut, and the unsigned subtraction
    // below would wrap. A 24-byte header with an empty body and no tail ends here.
    if (len < head + tail + 1)
        return c;
    // Zero to two cuts. With head 32, len 72 and tail 8 they fall between 32 and 64, and a cut at
    // 64 leaves just the 8 trailer bytes behind it.
    for (size_t k = r.below(3); k; k--)
        c.push_back(head + r.below(len - tail - head + 1));
    // The draws come in no order and may coincide; a repeated offset would describe a fragment
    // without bytes.
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    // An empty last fragment cannot hold the trailer.
    while (!c.empty() && c.back() > len - tail)
        c.pop_back();
    return c;
}

// One CCMP case, kept because Python answers for the whole batch at once. The field ours is our
// protected frame, py is the one Python makes from the same inputs and which we open later.
struct ccmp_case {
    bytes key, hdr, body, ours, py;
    uint64_t pn;
    unsigned keyid;
    bool spp;
};
// As ccmp_case, but the 32-byte key holds the TK and both Michael keys.
struct tkip_case {
    bytes key, hdr, body, ours, py;
    uint64_t tsc;
    unsigned keyid;
};
// Keeps the frame in one piece: BIP only appends to it, so header and body need not be told apart.
struct bip_case {
    bytes key, frame, ours, py;
    uint64_t ipn;
    unsigned keyid;
};

class CipherOracle : public PoolTest
{
};

TEST_F(CipherOracle, RandomFramesAgreeBothWays)
{
    REQUIRE_PYTHON("cryptography");
    // A fixed seed repeats the same cases on each run. One generator also supplies the cuts, so an
    // added draw shifts the cases after it.
    const unsigned seed = 0xd0711u;
    SCOPED_TRACE(seed);
    rng r(seed);
    std::string input;
    std::vector<ccmp_case> ccmp(200);
    std::vector<tkip_case> tkip(120);
    std::vector<bip_case> bip(120);

    for (auto &c : ccmp) {
        c.key = r(16);
        c.hdr = random_data_hdr(r, nullptr);
        c.body = r(r.below(400));
        // At least 1, because a fresh receiver has its counter at 0 and takes only a higher PN.
        // The upper end, 2^47, stays within the 48 bits of a PN.
        c.pn = 1 + r.below(size_t(1) << 47);
        c.keyid = unsigned(r.below(4));
        c.spp = r.below(2);
        dot11_cipher x{};
        ASSERT_EQ(dot11_cipher_init(&x, c.key.data(), 16, c.keyid, DOT11_CIPHER_CCMP, c.spp), 0);
        // Must follow the init, which sets the counter to 1.
        x.tx_pn = c.pn;
        bytes plain = cat({c.hdr, c.body});
        // The header stays whole in the first fragment. Python is never told the cuts, so a result
        // that depended on them would differ from its answer.
        packet *f = frame(plain, cuts_between(r, c.hdr.size(), plain.size(), 0));
        ASSERT_EQ(dot11_ccmp_encrypt(&x, f), 0);
        c.ours = contents(f);
        dot11_cipher_clear(&x);
        input += "ccmp-enc " + hex(c.key) + " " + std::to_string(c.pn) + " " +
                 std::to_string(c.keyid) + " " + (c.spp ? "1 " : "0 ") + hex(c.hdr) + " " +
                 field(c.body) + "\n";
        // The request names no PN and no key ID; the other side has to read both from the CCMP
        // header.
        input += "ccmp-dec " + hex(c.key) + " " + (c.spp ? "1 " : "0 ") + hex(c.ours) + "\n";
    }
    for (auto &c : tkip) {
        c.key = r(32);
        header_shape s;
        do
            c.hdr = random_data_hdr(r, &s);
        while (s.htc); // TKIP carries no HT Control
        c.body = r(r.below(400));
        c.tsc = 1 + r.below(size_t(1) << 47);
        c.keyid = unsigned(r.below(4));
        dot11_cipher x{};
        ASSERT_EQ(dot11_cipher_init(&x, c.key.data(), 32, c.keyid, DOT11_CIPHER_TKIP, false), 0);
        x.tx_pn = c.tsc;
        bytes plain = cat({c.hdr, c.body});
        packet *f = frame(plain, cuts_between(r, c.hdr.size(), plain.size(), 0));
        // The MIC comes first because it is computed over the plain MSDU and then encrypted with
        // it. Both steps together add 20 bytes: 8 of IV, 8 of MIC and 4 of ICV.
        ASSERT_EQ(dot11_tkip_enmic(&x, f), 0);
        ASSERT_EQ(dot11_tkip_encrypt(&x, f), 0);
        c.ours = contents(f);
        dot11_cipher_clear(&x);
        input += "tkip-enc " + hex(c.key) + " " + std::to_string(c.tsc) + " " +
                 std::to_string(c.keyid) + " " + hex(c.hdr) + " " + field(c.body) + "\n";
        input += "tkip-dec " + hex(c.key) + " " + hex(c.ours) + "\n";
    }
    for (auto &c : bip) {
        c.key = r(16);
        c.frame = random_mgmt(r);
        c.ipn = 1 + r.below(size_t(1) << 47);
        // Key IDs 4 and 5 are the ones 802.11 gives to the IGTK.
        c.keyid = 4 + unsigned(r.below(2));
        dot11_cipher x{};
        ASSERT_EQ(dot11_cipher_init(&x, c.key.data(), 16, c.keyid, DOT11_CIPHER_BIP, false), 0);
        x.tx_pn = c.ipn;
        packet *f = frame(c.frame, cuts_between(r, 24, c.frame.size(), 0));
        ASSERT_EQ(dot11_bip_enmic(&x, f), 0);
        c.ours = contents(f);
        dot11_cipher_clear(&x);
        input += "bip-sign " + hex(c.key) + " " + std::to_string(c.ipn) + " " +
                 std::to_string(c.keyid) + " " + hex(c.frame) + "\n";
        input += "bip-check " + hex(c.key) + " " + hex(c.ours) + "\n";
    }

    auto out = ask_python(read_source("dot11_cipher_oracle.py"), input);
    // Answers are matched to requests by position alone, two for each case: 2 * (200 + 120 + 120)
    // = 880. The loops below index without a further check.
    ASSERT_EQ(out.size(), 2 * (ccmp.size() + tkip.size() + bip.size()));
    // Runs on through the three loops: CCMP takes answers 0 to 399, TKIP 400 to 639, BIP 640 to
    // 879.
    size_t k = 0;
    for (size_t i = 0; i < ccmp.size(); i++, k += 2) {
        SCOPED_TRACE("CCMP case " + std::to_string(i));
        auto &c = ccmp[i];
        EXPECT_EQ(out[k], hex(c.ours)) << "the same frame protected alike";
        EXPECT_EQ(out[k + 1], hex(cat({c.hdr, c.body}))) << "ours opens there";
        // Taken from Python's answer and not from ours, so the second half opens a foreign frame
        // even if the comparison above failed.
        c.py = unhex(out[k]);
    }
    for (size_t i = 0; i < tkip.size(); i++, k += 2) {
        SCOPED_TRACE("TKIP case " + std::to_string(i));
        auto &c = tkip[i];
        EXPECT_EQ(out[k], hex(c.ours));
        EXPECT_EQ(out[k + 1], hex(cat({c.hdr, c.body})));
        c.py = unhex(out[k]);
    }
    for (size_t i = 0; i < bip.size(); i++, k += 2) {
        SCOPED_TRACE("BIP case " + std::to_string(i));
        auto &c = bip[i];
        EXPECT_EQ(out[k], hex(c.ours));
        EXPECT_EQ(out[k + 1], hex(c.frame));
        c.py = unhex(out[k]);
    }

    // Theirs open here, as chains cut anywhere the trailers allow.
    for (size_t i = 0; i < ccmp.size(); i++) {
        SCOPED_TRACE("CCMP case " + std::to_string(i));
        auto &c = ccmp[i];
        dot11_cipher x{};
        ASSERT_EQ(dot11_cipher_init(&x, c.key.data(), 16, c.keyid, DOT11_CIPHER_CCMP, c.spp), 0);
        // The CCMP header must lie in the first fragment and the MIC in the last. A 26-byte header
        // with a 100-byte body gives 142 bytes and cuts from 34 to 134.
        packet *f = frame(c.py, cuts_between(r, c.hdr.size() + 8, c.py.size(), 8));
        ASSERT_EQ(dot11_ccmp_decrypt(&x, f), 0);
        EXPECT_EQ(hex(contents(f)), hex(cat({c.hdr, c.body})));
        EXPECT_EQ(x.rx_pn[dot11_cipher_tid(c.hdr.data())], c.pn);
        dot11_cipher_clear(&x);
        drop_frames();
    }
    for (size_t i = 0; i < tkip.size(); i++) {
        SCOPED_TRACE("TKIP case " + std::to_string(i));
        auto &c = tkip[i];
        dot11_cipher x{};
        ASSERT_EQ(dot11_cipher_init(&x, c.key.data(), 32, c.keyid, DOT11_CIPHER_TKIP, false), 0);
        // The tail is 12 because the 8-byte MIC and the 4-byte ICV both have to stay whole.
        packet *f = frame(c.py, cuts_between(r, c.hdr.size() + 8, c.py.size(), 12));
        ASSERT_EQ(dot11_tkip_decrypt(&x, f), 0);
        ASSERT_EQ(dot11_tkip_demic(&x, f), 0);
        EXPECT_EQ(hex(contents(f)), hex(cat({c.hdr, c.body})));
        // The counter moves only once dot11_tkip_demic() has accepted the MSDU, so this is read
        // after both steps.
        EXPECT_EQ(x.rx_pn[dot11_cipher_tid(c.hdr.data())], c.tsc);
        dot11_cipher_clear(&x);
        drop_frames();
    }
    for (size_t i = 0; i < bip.size(); i++) {
        SCOPED_TRACE("BIP case " + std::to_string(i));
        auto &c = bip[i];
        dot11_cipher x{};
        ASSERT_EQ(dot11_cipher_init(&x, c.key.data(), 16, c.keyid, DOT11_CIPHER_BIP, false), 0);
        // Here the head is the bare management header and the tail is the 18-byte MME.
        packet *f = frame(c.py, cuts_between(r, 24, c.py.size(), 18));
        ASSERT_EQ(dot11_bip_demic(&x, f), 0);
        EXPECT_EQ(hex(contents(f)), hex(c.frame));
        // Management frames have no TID, so BIP keeps its one counter in slot 0.
        EXPECT_EQ(x.rx_pn[0], c.ipn);
        dot11_cipher_clear(&x);
        drop_frames();
    }
}

// tshark decrypts CCMP frames we protect, given only the TK.
TEST_F(CipherOracle, TsharkDecryptsWithTheTk)
{
    REQUIRE_PROGRAM("tshark");
    rng r(0x75a4u);
    bytes tk = r(16);
    dot11_cipher x{};
    // One object serves all 40 frames, so the PN climbs from 1 to 40 and no nonce repeats under
    // this TK.
    ASSERT_EQ(dot11_cipher_init(&x, tk.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
    std::vector<bytes> frames, payloads;
    for (int i = 0; i < 40; i++) {
        // Four-address headers are drawn again, which also fixes the QoS Control at offset 24 for
        // the edit below.
        header_shape s;
        bytes hdr;
        do
            hdr = random_data_hdr(r, &s);
        while (s.wds);
        // The low four bits are the fragment number. They belong to the AAD, so they have to be
        // cleared before encryption.
        hdr[22] &= 0xf0; // an unfragmented MSDU
        hdr[1] &= ~0x04;
        if (s.qos)
            hdr[24] &= ~0x80; // no A-MSDU
        // At least one byte, so that the run without a key cannot match by comparing empty with
        // empty.
        bytes payload = r(1 + r.below(300));
        bytes plain = cat({hdr, llc_experimental, payload});
        packet *f = frame(plain, cuts_between(r, hdr.size(), plain.size(), 0));
        ASSERT_EQ(dot11_ccmp_encrypt(&x, f), 0);
        frames.push_back(contents(f));
        payloads.push_back(payload);
    }
    dot11_cipher_clear(&x);
    testsupport::TempDir tmp;
    std::string file = tmp.file("tk.pcap");
    ASSERT_TRUE(write_file(file, radiotap_pcap(frames)));
    auto got = tshark_payloads(file, {"\"tk\",\"" + hex(tk) + "\""});
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(got[i], hex(payloads[i])) << "frame " << i + 1;

    // Without the key nothing opens.
    auto none = tshark_payloads(file, {});
    // The undecrypted frames must still give one entry each, or the loop would compare a payload
    // with the wrong frame.
    ASSERT_EQ(none.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_NE(none[i], hex(payloads[i])) << "frame " << i + 1;
}

} // namespace
