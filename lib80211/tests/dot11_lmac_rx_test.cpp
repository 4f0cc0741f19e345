// The low-level MAC's receive chain: a table of malformed and refused frames
// with the drop each one logs, in-place cleaning (Retry, Power Management,
// HT Control), class-3 frames, probe answers and retransmitted requests.
#include "lib80211/dot11_lmac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dot11_lmac_testutil.h"
#include "dot11_tshark.h"
#include "testsupport/testsupport.h"

using namespace lmactest;

namespace
{

class Dot11LmacRx : public Host
{
};

// The frame comes in by value, so the sample behind it stays as it was. The copy overwrites and
// does not grow the vector, so off plus the number of new bytes must stay within f.size().
bytes with(bytes f, size_t off, std::initializer_list<uint8_t> b)
{
    std::copy(b.begin(), b.end(), f.begin() + (ptrdiff_t)off);
    return f;
}

TEST_F(Dot11LmacRx, MalformedAndRefusedFramesAreDroppedWithTheirReason)
{
    // A single BSS serves the whole table, so what a row changes in its record has to be undone or
    // recomputed before the next row. HT is switched on here for all rows, while the VHT row
    // brings its own option along in mac_options.
    start(bss_record());
    bss.mib.macOptions |= MAC_HT;
    bytes reassoc_norates = frame_of("reassoc_req");
    // 24 header bytes, 10 bytes of reassociation fixed fields and a 10-byte SSID element make 44,
    // so the frame is still well formed and fails just for the missing rates.
    reassoc_norates.resize(44); // header, fixed fields, SSID
    // Some rows differ from a good frame by a single bit or field. For instance fc=0x208 is a Data
    // frame (0x0008) with From DS (0x0200), and first byte 0xb1 is an Authentication frame (0xb0)
    // with protocol version 1 in its low two bits.
    struct Row {
        const char *what;
        bytes frame;
        uint16_t bss_options;
        uint32_t mac_options;
        const char *log;
        int answer_subtype; // -1: nothing sent
        uint16_t status;
    } rows[] = {
        {"15 bytes", frame_of("short15"), 0, 0, "Discarding short frame 15 bytes", -1, 0},
        {"24-byte Action No Ack", frame_of("action_noack_24"), 0, 0,
         "Discarding malformed MLME Action-NoACK frame 24 bytes", -1, 0},
        {"24-byte management frame with Order", frame_of("mgmt_order_24"), 0, 0,
         "Discarding short frame 24 bytes", -1, 0},
        {"elements past the end", frame_of("ies_overrun"), 0, 0,
         "Discarding malformed MLME Assoc-Req frame 45 bytes", -1, 0},
        {"no rates", frame_of("assoc_req_norates"), 0, 0, "Missing Supported Rates IE in Assoc-Req",
         1, 18},
        {"no rates, reassociation", reassoc_norates, 0, 0, "Missing Supported Rates IE", 3, 18},
        {"basic rate missing", frame_of("assoc_req_legacy"), 0, 0,
         "Basic rate set not supported by STA", 1, 18},
        {"HT required", frame_of("assoc_req_noht"), DOT11_BSS_HT_REQUIRED, 0,
         "Required HT features not supported by STA", 1, 27},
        {"VHT required", frame_of("assoc_req_novht"), DOT11_BSS_VHT_REQUIRED, MAC_VHT,
         "Required VHT features not supported by STA", 1, 104},
        {"data from the DS", frame_of("data_fromds"), 0, 0, "Wrong direction fc=0x208", -1, 0},
        {"broadcast Authentication", frame_of("auth_broadcast"), 0, 0,
         "Broadcast BSSID not permitted for frame fc=00b0", -1, 0},
        {"other BSSID", with(frame_of("auth_open"), 4, {0x02, 0, 0, 0, 0, 0x07}), 0, 0,
         "Wrong BSSID 02:00:00:00:00:07", -1, 0},
        {"SA Query", frame_of("action_sa_query"), 0, 0,
         "Dropping Action frame of category 8 (", -1, 0},
        {"bad protocol version", with(frame_of("auth_open"), 0, {0xb1}), 0, 0,
         "Bad protocol version fc=0xb1", -1, 0},
    };
    unsigned k = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh transmitter address for each row, from 02:00:00:00:01:01 upwards, keeps the
        // station state left by one row out of the next.
        bytes addr = {0x02, 0, 0, 0, 1, (uint8_t)++k};
        dot11_lsta *s = station(addr);
        bytes f = row.frame;
        // The transmitter address fills bytes 10 to 15, so a frame needs 16 bytes to hold it. The
        // 15-byte row is sent unpatched.
        if (f.size() >= 16)
            memcpy(f.data() + 10, addr.data(), 6);
        // Bits 2 and 3 (mask 12) are cleared before the row's options go in; the other option bits
        // carry over. macOptions is instead saved and put back after the call.
        bss.mib.bssOptions = (uint16_t)((bss.mib.bssOptions & ~12u) | row.bss_options);
        uint32_t saved = bss.mib.macOptions;
        bss.mib.macOptions |= row.mac_options;
        lines.clear();
        // -1 means that the frame goes no further up, not that nothing was sent: rows with an
        // answer_subtype return -1 as well and still produce a response.
        EXPECT_EQ(rx(s, f), -1);
        bss.mib.macOptions = saved;
        EXPECT_TRUE(logged(row.log)) << all_lines();
        auto sent = take("tx");
        if (row.answer_subtype < 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const bytes &resp = sent[0].frame;
        EXPECT_EQ(subtype(resp), (unsigned)row.answer_subtype);
        // In both response types the status follows the 24-byte header and the 2-byte capability
        // field. With the 2-byte AID after it the fixed part ends at 30, which is the whole length
        // of a refusal.
        EXPECT_EQ(u16(resp, 26), row.status);
        EXPECT_EQ(resp.size(), 30u) << "a refusal carries no elements";
        EXPECT_EQ(row.answer_subtype == 1 ? s->mib.dot11AssociateFailStatus
                                          : s->mib.dot11ReassociateFailStatus,
                  row.status);
        EXPECT_TRUE(take("rx").empty()) << "nothing reaches the high-level MAC";
    }
    // Neither dropped nor refused requests count as received fragments.
    EXPECT_EQ(bss.mib.dot11ReceivedFragmentCount, 0u);
}

TEST_F(Dot11LmacRx, HtBasicMcsSetMustBeCovered)
{
    dot11_lmac_mib m = bss_record();
    m.dot11HTOperationalMCSSet[8] = 0x88; // MCS 8 is basic
    start(m);
    dot11_lsta *s = station();
    bytes one_stream = from("assoc_req", s);
    // The array is a copy, so the unmodified request sent at the end still offers both streams.
    // Its success also shows that a refusal leaves nothing behind that blocks a later attempt by
    // the same station.
    one_stream[60] = 0; // Rx MCS 8-15 off
    EXPECT_EQ(rx(s, one_stream), -1);
    EXPECT_TRUE(logged("HT basic MCS set not supported by STA 02:00:00:00:00:02"));
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    // An uncovered basic MCS gives status 18, the same as a missing basic legacy rate, and not the
    // 27 used when HT itself is required and absent.
    EXPECT_EQ(u16(sent[0].frame, 26), 18);
    EXPECT_EQ(rx(s, "assoc_req"), 0) << "two streams cover it";
}

TEST_F(Dot11LmacRx, DuplicatesRetryPowerManagementAndHtControl)
{
    start(bss_record());
    dot11_lsta *s = station();
    bytes disassoc = from("disassoc", s);
    bytes out;
    // The first copy passes and leaves its sequence number with the station. The copies below
    // reuse that number, so it is the Retry bit that decides whether they are dropped.
    ASSERT_EQ(rx(s, disassoc, &out), 0);
    bytes retry = disassoc;
    retry[1] |= 0x08;
    EXPECT_EQ(rx(s, retry), -1);
    EXPECT_TRUE(logged("Discarding duplicate Disassoc from STA 02:00:00:00:00:02 seq=0010"));
    bytes again = disassoc;
    again[1] |= 0x10; // Power Management
    ASSERT_EQ(rx(s, again, &out), 0) << "without Retry it is a new frame";
    // 0x18 covers Retry (0x08) and Power Management (0x10) in the second Frame Control byte. out
    // holds the frame as the chain leaves it, so this shows the bits being cleared in the frame
    // itself.
    EXPECT_EQ(out[1] & 0x18, 0) << "Retry and Power Management cleared";

    // Order in a management frame: the 4 HT Control bytes go.
    bytes htc = from("deauth", s);
    htc[1] |= 0x80;
    htc.insert(htc.begin() + 24, {0xaa, 0xbb, 0xcc, 0xdd});
    ASSERT_EQ(rx(s, htc, &out), 0);
    bytes expect = from("deauth", s);
    // Equality with the untouched frame covers the header too: the Order bit must go together with
    // the four bytes, or a later reader would look for an HT Control field that is no longer
    // there.
    EXPECT_EQ(out, expect);
    take("tx");
    take("rx");

    // Data frames are class 3, so the station has to be associated before the chain lets them
    // through.
    associate(s);
    // QoS data with Order: 26-byte header, then HT Control.
    bytes data = from("data", s);
    bytes qos(data.begin(), data.begin() + 24);
    qos[0] = 0x88;
    qos[1] |= 0x80;
    // Two bytes of QoS Control come first and four of HT Control after them, so the bytes to
    // remove start at 26 and not at 24 as in a management frame. Cutting at 24 would take the QoS
    // Control field away and leave half of the HT Control bytes.
    qos.insert(qos.end(), {0x05, 0x00, 0x11, 0x22, 0x33, 0x44});
    qos.insert(qos.end(), data.begin() + 24, data.end());
    ASSERT_EQ(rx(s, qos, &out), 0);
    ASSERT_EQ(out.size(), qos.size() - 4);
    EXPECT_EQ(out[1] & 0x80, 0);
    EXPECT_EQ(bytes(out.begin() + 24, out.begin() + 26), (bytes{0x05, 0x00}));
    EXPECT_EQ(bytes(out.begin() + 26, out.end()), bytes(data.begin() + 24, data.end()));
    // Non-QoS data keeps its Order bit and length.
    bytes plain = data;
    plain[1] |= 0x80;
    // Without a QoS Control field the Order bit does not announce HT Control, and removing four
    // bytes would eat into the payload. The sequence number is the one used for the QoS frame,
    // which is accepted because Retry is clear.
    ASSERT_EQ(rx(s, plain, &out), 0);
    EXPECT_EQ(out.size(), plain.size());
    EXPECT_EQ(out[1] & 0x80, 0x80);
}

TEST_F(Dot11LmacRx, ClassThreeFramesAndNullFunction)
{
    start(bss_record());
    dot11_lsta *s = station();
    EXPECT_EQ(rx(s, "data"), -1);
    EXPECT_TRUE(logged("Received Class 3 frame from unassociated STA 02:00:00:00:00:02 - "
                       "sending Deauth"));
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(subtype(sent[0].frame), 12u);
    // The reason code is the first field after the 24-byte header of a Deauthentication.
    EXPECT_EQ(u16(sent[0].frame, 24), 7);

    // The high-level MAC has not answered yet, but the pending request is enough for data to pass.
    // Data may therefore arrive ahead of the association response without causing a
    // Deauthentication.
    ASSERT_EQ(rx(s, "assoc_req"), 0);
    EXPECT_EQ(rx(s, "data"), 0) << "an association request is pending";
    take("tx");

    associate(s);
    advance(5000);
    uint32_t before = s->mib.dot11ReceiveTimeStamp;
    EXPECT_EQ(rx(s, "nullfunc"), -1) << "consumed";
    // The station's receive time stamp counts seconds: 5000 ms on the fake clock add 5. A consumed
    // Null-function frame still counts as a sign of life.
    EXPECT_EQ(s->mib.dot11ReceiveTimeStamp, before + 5);
    EXPECT_TRUE(take("rx").empty());
    EXPECT_EQ(rx(s, "action_block_ack"), 0);
}

TEST_F(Dot11LmacRx, ProbeRequests)
{
    start(bss_record(), {});
    dot11_lsta *s = station();
    EXPECT_EQ(rx(s, "probe_wildcard"), 0) << "not configured: the high-level MAC answers";
    EXPECT_TRUE(take("tx").empty());
    // Once the BSS has an SSID element there is a template to answer from, and the same probe that
    // went up before now ends here with -1.
    ASSERT_EQ(dot11_lmac_config_bss(&bss, ssid_ie.data(), ssid_ie.size()), 0);

    EXPECT_EQ(rx(s, "probe_wildcard"), -1);
    EXPECT_EQ(rx(s, "probe_ssid"), -1);
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 2u);
    for (const auto &e : sent) {
        EXPECT_EQ(subtype(e.frame), 5u);
        // A probe response has 36 bytes before its elements: the 24-byte header, 8 of timestamp, 2
        // of beacon interval and 2 of capabilities.
        const uint8_t *ies = e.frame.data() + 36;
        int len = (int)e.frame.size() - 36;
        const uint8_t *ssid = ieee80211_find_ie(ies, len, WLAN_EID_SSID, 0);
        ASSERT_NE(ssid, nullptr);
        EXPECT_TRUE(dot11_ie_equal(ssid, ssid_ie.data()));
        EXPECT_NE(ieee80211_find_ie(ies, len, WLAN_EID_SUPP_RATES, 0), nullptr);
        EXPECT_NE(ieee80211_find_ie(ies, len, WLAN_EID_HT_CAP, 0), nullptr);
    }

    EXPECT_EQ(rx(s, "probe_other"), -1);
    EXPECT_TRUE(logged("Unknown SSID \"elsewhere\" in Probe-Req from 02:00:00:00:00:02"))
        << all_lines();
    // An absent SSID element is not the same as the wildcard, which is an SSID element of length
    // zero: the wildcard is answered, this frame is dropped.
    EXPECT_EQ(rx(s, "probe_nossid"), -1);
    EXPECT_TRUE(logged("Missing SSID  in Probe-Req from"));

    // A hidden station SSID answers only to its own name.
    dot11_lsta_mib tune = {};
    memcpy(tune.dot11DesiredSSID, "hidden", 6);
    tune.ssidLength = 6;
    tune.staOptions = 1;
    // From here on the station's own SSID takes the place of the BSS one for this station, so even
    // a probe naming the BSS is left unanswered.
    ASSERT_EQ(dot11_lmac_set_ssid(s, &tune), 0);
    EXPECT_EQ(rx(s, "probe_wildcard"), -1);
    EXPECT_EQ(rx(s, "probe_ssid"), -1);
    EXPECT_TRUE(take("tx").empty());
    bytes own = from("probe_nossid", s);
    // Probe requests have no fixed fields, so the SSID element (ID 0, length 6) goes directly
    // behind the header.
    own.insert(own.begin() + 24, {0, 6, 'h', 'i', 'd', 'd', 'e', 'n'});
    EXPECT_EQ(rx(s, own), -1);
    sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t *ssid = ieee80211_find_ie(sent[0].frame.data() + 36,
                                            (int)sent[0].frame.size() - 36, WLAN_EID_SSID, 0);
    ASSERT_NE(ssid, nullptr);
    EXPECT_EQ(ssid[1], 6);

    // The dissection comes last, so the checks above do not depend on the program.
    REQUIRE_PROGRAM("tshark");
    testsupport::TempDir tmp;
    auto got = dot11_tshark::dissect(tmp, all_frames, {"wlan.fc.type_subtype"});
    ASSERT_EQ(got.size(), all_frames.size());
    for (auto &g : got)
        EXPECT_TRUE(dot11_tshark::clean(g)) << g["_messages"];
}

TEST_F(Dot11LmacRx, AuthenticationRequestsAndTheirCache)
{
    start(bss_record());
    dot11_lsta *s = station();
    EXPECT_EQ(rx(s, "auth_open_t3"), -1);
    EXPECT_TRUE(logged("Bad Auth transaction 3 from 02:00:00:00:00:02"));
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    // After the header an Authentication frame carries algorithm (24), transaction (26) and status
    // (28). The refusal has the request's transaction plus one, 3 + 1 = 4, with status 14.
    EXPECT_EQ(u16(sent[0].frame, 26), 4);
    EXPECT_EQ(u16(sent[0].frame, 28), 14);

    // The high-level MAC answers; the station asks again with a new sequence
    // number: the cached answer goes out at once and the request goes on
    // with the Retry bit.
    ASSERT_EQ(rx(s, "auth_open"), 0);
    // The arguments after the station are algorithm, transaction and status. This answer passes
    // through tx, which marks the station authenticated and keeps a copy for the repeat below.
    ASSERT_EQ(tx(s, hmac_auth(s, 0, 2, 0)), 0);
    EXPECT_TRUE(s->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED);
    bytes out;
    lines.clear();
    ASSERT_EQ(rx(s, "auth_open_again", &out), 0);
    EXPECT_TRUE(out[1] & 0x08);
    sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(u16(sent[0].frame, 26), 2);
    EXPECT_TRUE(logged("Retransmit cached Auth"));
    EXPECT_TRUE(logged("Setting Retry bit in Auth"));

    // A different request purges the cached answer.
    ASSERT_EQ(rx(s, "auth_shared"), 0);
    EXPECT_TRUE(logged("Purging non-matching cached Auth"));
    EXPECT_EQ(s->_impl.cached_auth[1], nullptr);
    // Slot 0 holds the request and slot 1 its answer. The Shared Key request has taken slot 0,
    // flagged so that just the high-level MAC may answer it.
    EXPECT_TRUE(lmac_flags_of(s->_impl.cached_auth[0]) & DOT11_LMAC_REMOTE_ONLY);
}

} // namespace
