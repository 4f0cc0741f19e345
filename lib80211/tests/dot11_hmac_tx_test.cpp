// The high-level MAC's transmit chain: admission, LLC/SNAP, A-MSDU
// aggregation, headers and protection, fragmentation, sequence numbers and
// counters, and management frames.  tshark decrypts and reassembles what we
// send; a client-role MAC receives it back.
#include "lib80211/dot11_hmac.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "dot11_crypto_testutil.h"
#include "dot11_hmac_testutil.h"
#include "libcommon/bytes.h"

using namespace hmactest;

namespace
{

class Tx : public HmacTest
{
  protected:
    // Traffic towards the station: the source is the host behind the access point, so the frames
    // leave with FromDS.
    bytes eth(uint16_t type, const bytes &payload, const bytes &da = sta_mac)
    {
        return ether(da, lan_mac, type, payload);
    }
    static uint16_t fc_of(const bytes &f) { return uint16_t(f[0] | f[1] << 8); }
    // Sequence Control follows Frame Control, Duration and three addresses: 2 + 2 + 18 = 22.
    static uint16_t sc_of(const bytes &f) { return uint16_t(f[22] | f[23] << 8); }
    static uint64_t pn_of(const bytes &f, size_t hdrlen)
    {
        // The CCMP header holds the packet number in two parts, with a reserved byte and the key
        // ID byte at offsets 2 and 3 between them. hdrlen is 26 for QoS Data and 24 without QoS
        // Control.
        const uint8_t *p = f.data() + hdrlen;
        return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[4]) << 16 |
               uint64_t(p[5]) << 24 | uint64_t(p[6]) << 32 | uint64_t(p[7]) << 40;
    }

    // Runs tshark over the frames with the temporal key; one line of the
    // named fields per frame.
    std::vector<std::map<std::string, std::string>> dissect(const std::vector<bytes> &frames,
                                                            const std::vector<std::string> &names,
                                                            const bytes &key = tk)
    {
        std::string file = tmp.file("tx.pcap");
        EXPECT_TRUE(dot11test::write_file(file, dot11test::radiotap_pcap(frames)));
        // The inner quotes belong to tshark's own key table syntax. With occurrence=a and the
        // comma aggregator, a field found twice in a frame, such as the payloads of an A-MSDU,
        // comes back as one joined string.
        std::vector<std::string> argv = {"tshark", "-n", "-r", file, "-o",
                                         "wlan.enable_decryption:TRUE", "-o",
                                         "uat:80211_keys:\"tk\",\"" + hex(key) + "\"", "-T",
                                         "fields", "-E", "occurrence=a", "-E", "aggregator=,"};
        for (const auto &n : names) {
            argv.push_back("-e");
            argv.push_back(n);
        }
        auto r = testsupport::run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::map<std::string, std::string>> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            std::map<std::string, std::string> m;
            std::istringstream cols(line);
            std::string col;
            for (const auto &n : names) {
                // A line may end before its last columns. Clearing col then keeps the previous
                // column's value from being taken for the missing one.
                if (!std::getline(cols, col, '\t'))
                    col.clear();
                // Addresses are printed with colons while hex() writes none, so they are removed
                // before comparing.
                col.erase(std::remove(col.begin(), col.end(), ':'), col.end());
                m[n] = col;
            }
            out.push_back(m);
        }
        return out;
    }

    std::vector<bytes> sent_bytes() const
    {
        std::vector<bytes> out;
        for (const auto &s : sent)
            out.push_back(s.b);
        return out;
    }

    testsupport::TempDir tmp;
};

// ---- protection and tshark ----

TEST_F(Tx, CcmpFramesDecryptInTsharkWithConsecutivePacketNumbers)
{
    REQUIRE_PROGRAM("tshark");
    join();
    std::vector<bytes> payloads;
    // Each frame uses another priority and so another TID. Sequence numbers are kept per TID and
    // stay at 0, while the packet number belongs to the key and runs from 1 to 4 across all of
    // them.
    for (unsigned i = 0; i < 4; i++) {
        payloads.push_back(fill_bytes(60 + i * 30, uint8_t(i)));
        EXPECT_EQ(tx(eth(0x88b5, payloads.back()), i), 0);
    }
    ASSERT_EQ(sent.size(), 4u);
    for (unsigned i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const bytes &f = sent[i].b;
        EXPECT_EQ(fc_of(f), 0x4288); // QoS Data, FromDS, Protected
        EXPECT_EQ(f[24], i);         // TID from the priority
        EXPECT_EQ(pn_of(f, 26), i + 1);
        EXPECT_EQ(sc_of(f), 0); // first MSDU of each TID
        // QoS header, CCMP header, LLC/SNAP, payload and MIC: the first frame is 26 + 8 + 8 + 60 +
        // 8 = 110 bytes.
        EXPECT_EQ(f.size(), 26 + 8 + 8 + payloads[i].size() + 8);
    }
    auto got = dissect(sent_bytes(), {"wlan.da", "wlan.sa", "data.data"});
    ASSERT_EQ(got.size(), 4u);
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(got[i]["data.data"], hex(payloads[i]));
        EXPECT_EQ(got[i]["wlan.da"], hex(sta_mac));
        EXPECT_EQ(got[i]["wlan.sa"], hex(lan_mac));
    }
    EXPECT_EQ(sta.mib.dot11TransmittedFrameCount, 4u);
    EXPECT_EQ(hmac.mib.dot11TransmittedFragmentCount, 4u);
    // The octet counter covers whole MPDUs, headers and protection included: 110 + 140 + 170 + 200
    // = 620.
    uint64_t octets = 0;
    for (const auto &s : sent)
        octets += s.b.size();
    EXPECT_EQ(sta.mib.dot11TransmittedFragmentOctets, octets);
}

TEST_F(Tx, LongFrameLeavesAsThreeFragmentsThatTsharkReassembles)
{
    REQUIRE_PROGRAM("tshark");
    join();
    // The threshold limits the whole protected MPDU: 500 less 26 of header and 16 of CCMP leaves
    // 458 body bytes, and 1174 splits into 458 + 458 + 258.
    hmac.mib.dot11FragmentationThreshold = 500;
    // 26-byte header and 1174 bytes of body: 8 of LLC/SNAP, 1166 of payload.
    bytes payload = fill_bytes(1166, 7);
    // The fragments go out through the transmit callback, so no packet is handed back and the
    // result is -1.
    EXPECT_EQ(tx(eth(0x88b5, payload), 3), -1);
    ASSERT_EQ(sent.size(), 3u);
    const size_t bodies[] = {458, 458, 258};
    for (unsigned i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const bytes &f = sent[i].b;
        EXPECT_EQ(f.size(), 26 + 8 + bodies[i] + 8);
        EXPECT_LE(f.size(), 500u);
        EXPECT_EQ(sc_of(f), i); // one sequence number, fragments 0, 1, 2
        EXPECT_EQ(bool(fc_of(f) & 0x0400), i < 2);
        EXPECT_EQ(pn_of(f, 26), i + 1);
        EXPECT_EQ(sent[i].flags & DOT11_PACKET_FRAGMENT, DOT11_PACKET_FRAGMENT);
        // Only the last fragment carries the MSDU count, so the three together stand for one MSDU.
        EXPECT_EQ(dot11_tag_msdus(&sent[i].tag), i == 2 ? 1u : 0u);
    }
    EXPECT_EQ(sta.mib.dot11TransmittedFragmentCount, 3u);
    EXPECT_EQ(sta.mib.dot11TransmittedFrameCount, 1u);
    // The last fragment is 258 + 42 = 300 bytes.
    EXPECT_EQ(sta.mib.dot11TransmittedFragmentOctets, 500u + 500u + 300u);
    auto got = dissect(sent_bytes(), {"wlan.frag", "wlan.seq", "data.data"});
    ASSERT_EQ(got.size(), 3u);
    // tshark prints a line for each fragment, but the full payload is expected only on the line of
    // the one that completes it.
    EXPECT_EQ(got[2]["data.data"], hex(payload)) << "reassembled in the last fragment";
    // The next MSDU of the TID takes the next sequence number.
    tx(eth(0x88b5, bytes(20, 1)), 3);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sc_of(sent[3].b), 0x10);
}

TEST_F(Tx, FragmentCountStopsAtSixteenAndTinyThresholdsMeanNone)
{
    join();
    bytes payload = fill_bytes(1166, 1);
    hmac.mib.dot11FragmentationThreshold = 100; // 58 body bytes a fragment
    tx(eth(0x0800, payload));
    ASSERT_EQ(sent.size(), 16u);
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(sc_of(sent[i].b) & 15, i);
    // The fragment number has 4 bits, so there can be no seventeenth fragment. Fifteen fragments
    // take 15 * 58 = 870 bytes and the last carries the remaining 304, which makes it longer than
    // the threshold.
    EXPECT_EQ(sent[15].b.size(), 26 + 8 + (1174 - 15 * 58) + 8);
    EXPECT_FALSE(fc_of(sent[15].b) & 0x0400);
    sent.clear();
    hmac.mib.dot11FragmentationThreshold = 42; // header and CCMP overhead: no room for a body
    // 42 - 26 - 16 leaves nothing for a body, so the frame is not split. It comes back whole with
    // result 0, at 26 + 8 + 1174 + 8 = 1216 bytes.
    EXPECT_EQ(tx(eth(0x0800, payload)), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].b.size(), 26 + 8 + 1174 + 8);
}

// ---- A-MSDU ----

class TxAmsdu : public Tx
{
  protected:
    void SetUp() override
    {
        Tx::SetUp();
        // Set before any test calls join, so that the association is made with aggregation already
        // on.
        set_bss(DOT11_HMAC_AMSDU_ACTIVATED, 0);
    }
};

TEST_F(TxAmsdu, TwoFramesInOnePassLeaveAsOneAmsdu)
{
    REQUIRE_PROGRAM("tshark");
    join();
    bytes p1 = fill_bytes(600, 1), p2 = fill_bytes(600, 2);
    // -1 here means the frame was kept for aggregation. The second one has another destination yet
    // joins the same A-MSDU, because every subframe carries its own addresses.
    EXPECT_EQ(tx(eth(0x88b5, p1), 5), -1);
    EXPECT_EQ(tx(eth(0x88b5, p2, bcast), 5), -1);
    EXPECT_TRUE(sent.empty());
    // A zero delay makes the timer due at once, but it fires only when the host's loop runs.
    // Frames handed over before then can share an A-MSDU.
    EXPECT_EQ(timer_starts.back(), 0u);
    loop_pass();
    ASSERT_EQ(sent.size(), 1u);
    const bytes &f = sent[0].b;
    EXPECT_EQ(f[24], 0x85); // TID 5, A-MSDU Present
    EXPECT_EQ(bytes(f.begin() + 16, f.begin() + 22), bytes(6, 0)) << "Address 3 is zero";
    EXPECT_EQ(sent[0].flags & DOT11_PACKET_AMSDU, DOT11_PACKET_AMSDU);
    // Two subframes of 14 + 608 bytes, the first padded by 2.
    EXPECT_EQ(f.size(), 26 + 8 + (622 + 2 + 622) + 8);
    // The counters work at different levels: one A-MSDU, two MSDUs inside it, and one MPDU on the
    // air. The octets count everything after the MAC header, CCMP header and MIC included: 1288 -
    // 26 = 1262.
    EXPECT_EQ(sta.mib.dot11TransmittedAMSDUCount, 1u);
    EXPECT_EQ(sta.mib.dot11TransmittedFrameCount, 2u);
    EXPECT_EQ(sta.mib.dot11TransmittedFragmentCount, 1u);
    EXPECT_EQ(sta.mib.dot11TransmittedOctetsInAMSDUCount, f.size() - 26);
    auto got = dissect(sent_bytes(), {"wlan.qos.amsdupresent", "data.data"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["data.data"], hex(p1) + "," + hex(p2));

    // One frame alone leaves as plain QoS Data, without a subframe header.
    sent.clear();
    tx(eth(0x88b5, p1), 5);
    loop_pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].b[24], 0x05);
    EXPECT_EQ(sent[0].b.size(), 26 + 8 + 8 + 600 + 8);
    EXPECT_EQ(sent[0].flags & DOT11_PACKET_AMSDU, 0);
}

TEST_F(TxAmsdu, WhatDoesNotFitStartsTheNextAmsdu)
{
    // Without protection the sizes below contain no CCMP bytes. This must come before join, which
    // would otherwise install a key.
    set_bss(0, DOT11_HMAC_RSNA);
    join();
    // The limit is the largest MPDU less the QoS header, 2278 bytes.
    ASSERT_EQ(sta.max_amsdu, 2304 - 26);
    for (uint8_t i = 0; i < 4; i++)
        tx(eth(0x0800, fill_bytes(700, i)), 2); // subframes of 14 + 708 bytes
    // Three fit in 2278 bytes with padding; the fourth started a new one and
    // sent the first at once.
    ASSERT_EQ(sent.size(), 1u);
    // Three subframes with padding between them take 2170 bytes. A fourth would need 2 + 722 more,
    // 2894 in all, which is over the limit.
    EXPECT_EQ(sent[0].b.size(), 26u + 722 + 2 + 722 + 2 + 722);
    loop_pass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].b.size(), 26u + 8 + 700); // alone: a plain MSDU
    // The A-MSDU used up one sequence number for its three MSDUs, so the next frame of the TID has
    // number 1.
    EXPECT_EQ(sc_of(sent[1].b), 0x10);
}

TEST_F(TxAmsdu, NeverOnDisabledTidsUnderTkipOrForEapol)
{
    join();
    // One bit per TID: clearing bit 4 turns aggregation off for TID 4 and leaves the others as
    // they were.
    sta.amsdu_enabled &= uint16_t(~(1u << 4));
    tx(eth(0x0800, bytes(100, 1)), 4);
    tx(eth(0x0800, bytes(100, 2)), 4);
    EXPECT_EQ(sent.size(), 2u); // straight out, not kept
    // TID 6 still allows aggregation, so it is the EtherType that makes this frame leave alone and
    // at once.
    tx(eth(0x888e, bytes(100, 3)), 6);
    EXPECT_EQ(sent.size(), 3u);
    // TKIP: the limit is 0.
    dot11_hmac_disassociate(&sta, 3);
    associate();
    // A TKIP key is a 16-byte temporal key followed by 16 bytes of Michael MIC keys.
    bytes key = cat({tk, tk2});
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_TKIP, 0, key.data(), 32), 0);
    dot11_hmac_activate_key(&sta);
    EXPECT_EQ(sta.max_amsdu, 0);
    tx(eth(0x0800, bytes(100, 4)), 1);
    tx(eth(0x0800, bytes(100, 5)), 1);
    EXPECT_EQ(sent.size(), 5u);
    // A frame still being held would come out in this pass, so the unchanged count shows that none
    // was.
    loop_pass();
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_EQ(sta.mib.dot11TransmittedAMSDUCount, 0u);
}

// ---- the way back: a client-role MAC receives what we send ----

class RoundTrip : public Tx
{
  protected:
    void SetUp() override
    {
        Tx::SetUp();
        // Must precede join: both ends then work without keys, and the tests compare plain
        // conversion between Ethernet and 802.11.
        set_bss(0, DOT11_HMAC_RSNA);
        join(DOT11_HSTA_QOS | DOT11_HSTA_HT);
        // The client starts from the access point's settings, including the BSSID. The copy is
        // taken after join, so the station count has to be reset by hand.
        struct dot11_hmac_mib m = hmac.mib;
        m.hmacOptions &= ~DOT11_HMAC_BSS_TYPE_AP;
        m.dot11AssociatedStationCount = 0;
        // Both MACs share the callbacks and the pool, so frames from either end land in the same
        // sent and delivered lists. Tests have to clear these between steps.
        dot11_hmac_init(&client, &m, &ops, pool);
        // The record in the client carries the station's own address, which the frames it sends
        // show as transmitter.
        dot11_hmac_init_sta(&client, &me, sta_mac.data());
        struct dot11_hsta_mib req = {};
        req.hstaOptions = DOT11_HSTA_QOS | DOT11_HSTA_HT;
        dot11_hmac_associate(&me, &req);
    }
    void TearDown() override
    {
        // The base teardown checks for leftover timers and packets and then frees the wheel and
        // pool, so this station must be gone first.
        dot11_hmac_release_sta(&me);
        Tx::TearDown();
    }
    struct dot11_hmac client = {};
    struct dot11_hsta me = {};
};

TEST_F(RoundTrip, EthernetAnd8023FramesComeBackUnchanged)
{
    bytes netbios = cat({unhex("f0f003"), fill_bytes(43, 1)}); // 46 bytes of LLC frame
    // The length field says 10 and the other 36 bytes only fill the frame up to Ethernet's minimum
    // of 46. Padding is not carried over the air, so 24 bytes are expected back instead of 60.
    bytes padded = cat({ether(sta_mac, lan_mac, 10, bytes(netbios.begin(), netbios.begin() + 10)),
                        bytes(36, 0)});
    struct {
        const char *name;
        bytes frame, expect;
    } cases[] = {
        {"Ethernet II", eth(0x0800, fill_bytes(200, 2)), eth(0x0800, fill_bytes(200, 2))},
        {"802.3", ether(sta_mac, lan_mac, uint16_t(netbios.size()), netbios),
         ether(sta_mac, lan_mac, uint16_t(netbios.size()), netbios)},
        {"802.3 with padding", padded,
         ether(sta_mac, lan_mac, 10, bytes(netbios.begin(), netbios.begin() + 10))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        delivered.clear();
        // Result 0 means the frame was converted in place and handed back whole; the tx helper
        // records it in sent.
        ASSERT_EQ(tx(c.frame), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(rx(sent[0].b, &me), 0);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].b, c.expect);
    }
    // A length field beyond the frame is refused.
    EXPECT_EQ(tx(ether(sta_mac, lan_mac, 100, bytes(20, 1))), -1);
    EXPECT_TRUE(logged("Discarding short Ethernet frame 34 bytes"));
}

TEST_F(RoundTrip, ClientRoleSendsToDsWithTheBssidFirst)
{
    struct packet *p = make(ether(lan_mac, sta_mac, 0x0800, bytes(30, 1)));
    ASSERT_EQ(dot11_hmac_send(&me, p), 0);
    // The packet was rewritten in place, so its data now starts with the 802.11 header. This
    // pointer dies with packet_release, hence the copy into frame before the packet goes back to
    // the pool.
    const uint8_t *h = p->data;
    EXPECT_EQ(h[1] & 3, 1); // ToDS
    EXPECT_EQ(bytes(h + 4, h + 10), bssid);
    EXPECT_EQ(bytes(h + 10, h + 16), sta_mac);
    EXPECT_EQ(bytes(h + 16, h + 22), lan_mac);
    bytes frame(p->data, p->data + p->length);
    packet_release(p);
    // Received by the access point's record of the station, which closes the loop in the other
    // direction.
    EXPECT_EQ(rx(frame), 0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].b, ether(lan_mac, sta_mac, 0x0800, bytes(30, 1)));
}

// ---- admission and keys ----

TEST_F(Tx, AdmissionAndKeysDecideWhatLeaves)
{
    // 14 + 50 = 64 bytes, the length that the log lines below report.
    bytes ip = eth(0x0800, bytes(50, 1));
    // Unassociated.
    EXPECT_EQ(tx(ip), -1);
    EXPECT_TRUE(logged("Dropping data for unassociated STA 02:00:00:00:00:02 ethertype=0800 len=64"));
    // Associated, not authorized: EAPOL only, and in the clear without a key.
    associate();
    // This EtherType is refused where 888e passes, so before authorization the exception covers
    // EAPOL alone.
    EXPECT_EQ(tx(eth(0x88c7, bytes(50, 1))), -1);
    EXPECT_TRUE(logged("Dropping data for unauthorized STA 02:00:00:00:00:02 ethertype=88c7 len=64"));
    EXPECT_EQ(tx(eth(0x888e, bytes(95, 1))), 0);
    ASSERT_EQ(sent.size(), 1u);
    // The Protected bit, 0x4000, is absent because no key is installed yet.
    EXPECT_EQ(fc_of(sent[0].b), 0x0288);
    // Authorized with an empty key slot: nothing but EAPOL may leave.
    dot11_hmac_activate_key(&sta);
    EXPECT_EQ(tx(ip), -1);
    EXPECT_TRUE(logged("STA 02:00:00:00:00:02 has no unicast key set"));
    EXPECT_EQ(sta.tx_drops[DOT11_DROP_NO_KEY], 1u);
    // Bad Ethernet frames.
    EXPECT_EQ(tx(bytes(13, 0)), -1);
    EXPECT_TRUE(logged("Discarding short Ethernet frame 13 bytes"));
    // The source begins with 01, whose lowest bit marks a group address, and a group can never be
    // a sender.
    EXPECT_EQ(tx(ether(sta_mac, unhex("010203040506"), 0x0800, bytes(10, 0))), -1);
    EXPECT_TRUE(logged("Invalid multicast Ethernet source address"));
}

TEST_F(Tx, GroupTrafficNeedsAStationAndAGroupKey)
{
    bytes b = ether(bcast, lan_mac, 0x0800, bytes(40, 1));
    // No station is associated yet, so there is nobody to receive a broadcast.
    EXPECT_EQ(tx(b, 0, &group), -1);
    EXPECT_TRUE(logged("Dropping broadcast data for nobody ethertype=0800 len=54"));
    // One associated station is enough to pass that check, and the missing group key becomes the
    // reason for refusal.
    associate();
    EXPECT_EQ(tx(b, 0, &group), -1);
    EXPECT_TRUE(logged("No multicast key set"));
    ASSERT_EQ(dot11_hmac_install_key(&group, DOT11_CIPHER_CCMP, 1, tk2.data(), 16), 0);
    // Priority 5 has no effect on the header: group frames go out without QoS Control, so the CCMP
    // header starts at offset 24.
    EXPECT_EQ(tx(b, 5, &group), 0);
    ASSERT_EQ(sent.size(), 1u);
    const bytes &f = sent[0].b;
    EXPECT_EQ(fc_of(f), 0x4208); // Data, not QoS, FromDS, Protected
    // The key ID sits in the top two bits, so ID 1 gives 0x40, and ExtIV adds 0x20.
    EXPECT_EQ(f[24 + 3], 0x60); // key ID 1, ExtIV
    EXPECT_EQ(bytes(f.begin() + 4, f.begin() + 10), bcast);
    // Group frames count for both the group record and the BSS, but in a counter of their own; the
    // ordinary frame count stays 0.
    EXPECT_EQ(group.mib.dot11GroupTransmittedFrameCount, 1u);
    EXPECT_EQ(hmac.mib.dot11GroupTransmittedFrameCount, 1u);
    EXPECT_EQ(hmac.mib.dot11TransmittedFrameCount, 0u);
}

// ---- management frames ----

TEST_F(Tx, ManagementFramesAreCheckedNumberedAndSent)
{
    // Builds a 24-byte management header from the access point, with Sequence Control left at 0
    // for the MAC to fill in.
    auto mgmt = [&](uint16_t fc, const bytes &body, const bytes &a1 = sta_mac) {
        return cat({le16(fc), le16(0), a1, bssid, bssid, le16(0), body});
    };
    bytes deauth = mgmt(0x00c0, le16(3));
    bytes action = mgmt(0x00d0, {0x7f, 0xff}); // vendor action: no element list
    // After the 6 fixed bytes comes an element that announces 9 bytes and has only one, so walking
    // the list runs past the end: 24 + 6 + 3 = 33 bytes.
    bytes bad_assoc = mgmt(0x0010, cat({le16(0), le16(0), le16(1), {1, 9, 2}}));
    // Here the transmitter is the station, not the BSSID; that is the address the refusal logs.
    bytes to_ap = cat({le16(0x00c0), le16(0), bssid, sta_mac, bssid, le16(0), le16(3)});
    struct packet *p = make(deauth);
    EXPECT_EQ(dot11_hmac_send_mlme(&sta, p), 0);
    // The number is written into the caller's packet. The deauth takes 0 and the action frame 1,
    // so both draw on the same counter.
    EXPECT_EQ(load_le16(p->data + 22), 0);
    packet_release(p);
    p = make(action);
    EXPECT_EQ(dot11_hmac_send_mlme(&sta, p), 0);
    EXPECT_EQ(load_le16(p->data + 22), 0x10);
    packet_release(p);
    struct {
        bytes frame;
        // A cut at 24 puts the header and the body in separate buffers, which is refused even
        // though the frame is well formed.
        std::vector<size_t> cuts;
        const char *message;
    } refused[] = {
        {deauth, {24}, "Discarding fragmented MLME Deauth frame 26 bytes"},
        {bad_assoc, {}, "Discarding malformed MLME Assoc-Resp frame 33 bytes"},
        {mgmt(0x00e0, {}), {}, "Discarding malformed MLME Action-NoACK frame 24 bytes"},
        {to_ap, {}, "Wrong BSSID 02:00:00:00:00:02"},
    };
    for (const auto &r : refused) {
        p = make(r.frame, r.cuts);
        EXPECT_EQ(dot11_hmac_send_mlme(&sta, p), -1);
        packet_release(p);
        EXPECT_TRUE(logged(r.message)) << r.message;
    }
    // Accepted management frames were given back with result 0 and never passed through the
    // transmit callback.
    EXPECT_TRUE(sent.empty());
    // A Null data frame keeps its own Sequence Control.
    bytes null = cat({le16(0x0248), le16(0), sta_mac, bssid, bssid, le16(0x1230)});
    p = make(null);
    EXPECT_EQ(dot11_hmac_send_mlme(&sta, p), 0);
    EXPECT_EQ(load_le16(p->data + 22), 0x1230);
    packet_release(p);
}

} // namespace
