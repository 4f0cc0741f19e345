// The low-level MAC's transmit chain: direction and class checks, the first
// Probe Response configuring the BSS, augmentation, answers matched to the
// cached requests, admission with capability negotiation and rollback, and
// the whole AID space.
#include "lib80211/dot11_lmac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dot11_lmac_testutil.h"
#include "dot11_tshark.h"
#include "testsupport/testsupport.h"

using namespace lmactest;

namespace
{

class Dot11LmacTx : public Host
{
  protected:
    // A data frame as an access point sends it: 0x02 in the second byte is From DS, Address 1 is
    // the receiver, Address 2 the BSSID and Address 3 the source. With 24 bytes of header and 8 of
    // LLC/SNAP it is 32 bytes long, the length the log line below reports.
    bytes hmac_data(const bytes &to) const
    {
        // Filled in place: GCC 12 -O3 misreads vector inserts here.
        bytes f = {0x08, 0x02, 0, 0,                   // Frame Control, Duration
                   0,    0,    0, 0, 0, 0,             // Address 1
                   0,    0,    0, 0, 0, 0,             // Address 2
                   0x02, 0,    0, 0, 0, 0x99,          // Address 3
                   0,    0,                            // Sequence Control
                   0xaa, 0xaa, 3, 0, 0, 0, 8, 0};      // LLC/SNAP
        memcpy(f.data() + 4, to.data(), 6);
        memcpy(f.data() + 10, bssid.data(), 6);
        return f;
    }
};

// Walks through the checks of the transmit chain one after another. Each dropped frame is matched
// with its own log line, because -1 alone would not tell which check refused it.
TEST_F(Dot11LmacTx, DataAndGroupChecks)
{
    start(bss_record());
    dot11_lsta *s = station();
    // The lowest bit of the first octet is the group bit, so this record stands for
    // group-addressed traffic and not for a station.
    dot11_lsta *group = station({0x01, 0, 0, 0, 0, 0});
    EXPECT_EQ(tx(s, hmac_data(sta_addr)), -1);
    EXPECT_TRUE(logged("Dropping Class 3 frame to unassociated STA 02:00:00:00:00:02"));
    bytes bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(tx(group, hmac_data(bcast)), -1);
    EXPECT_TRUE(logged("Dropping broadcast data for nobody len=32"));
    bytes deauth = build([&](packet *p) {
        return dot11_make_deauth(p, bssid.data(), bcast.data(), false, 3);
    });
    EXPECT_EQ(tx(group, deauth), -1);
    EXPECT_TRUE(logged("Discarding non-unicast MLME frame 26 bytes"));
    bytes other = hmac_data(sta_addr);
    // Byte 15 is the last of Address 2, hence the 07 at the end of the logged address.
    other[15] = 0x07; // Address 2 is not the BSSID
    EXPECT_EQ(tx(s, other), -1);
    EXPECT_TRUE(logged("Wrong BSSID 02:00:00:00:00:07"));
    bytes wrong_dir = hmac_data(sta_addr);
    // To DS in place of From DS, the direction of a station's frame. The two bytes 08 01 read as
    // 0x0108 in little endian.
    wrong_dir[1] = 0x01;
    EXPECT_EQ(tx(s, wrong_dir), -1);
    EXPECT_TRUE(logged("Wrong direction fc=0x108"));
    bytes noack = build([&](packet *p) {
        return dot11_make_deauth(p, bssid.data(), sta_addr.data(), false, 3);
    });
    noack[0] = 0xe0; // Action No Ack: 26 bytes, category 3
    // Only the 24-byte header is left, without even the category byte that an action frame begins
    // with.
    noack.resize(24);
    EXPECT_EQ(tx(s, noack), -1);
    EXPECT_TRUE(logged("Discarding malformed MLME Action-NoACK frame 24 bytes"));

    // With one station associated, the same unicast and broadcast data that were dropped above now
    // pass.
    associate(s);
    EXPECT_EQ(tx(s, hmac_data(sta_addr)), 0);
    EXPECT_EQ(tx(group, hmac_data(bcast)), 0);
    // Exactly 1, so the broadcast frames dropped earlier were not counted. The group record and
    // the BSS each keep a count.
    EXPECT_EQ(group->mib.dot11GroupTransmittedFrameCount, 1u);
    EXPECT_EQ(bss.mib.dot11GroupTransmittedFrameCount, 1u);
    bytes null = build([&](packet *p) {
        return dot11_make_nullfunc(p, bssid.data(), sta_addr.data(), false, 0);
    });
    EXPECT_EQ(tx(s, null), -1) << "Null-function from the high-level MAC is dropped";
}

TEST_F(Dot11LmacTx, FirstProbeResponseConfiguresTheBss)
{
    // Without elements of its own the BSS has no template yet; the Probe Response below has to
    // supply them.
    start(bss_record(), {});
    dot11_phy_mib phy = dot11_default_phy_mib;
    dot11_lmac_update_template(&bss, &phy);
    dot11_lsta *s = station();
    // The high-level MAC's answer: SSID, its own HT Capabilities and DS element.
    bytes own_ht = {45, 26, 0xff, 0xff, 0x1f, 0xff, 0xff, 0xff, 0xff};
    // The element is 28 bytes in all: ID, length and 26 bytes of content. Its values differ from
    // bss_ht_cap on purpose of the comparison further down.
    own_ht.resize(28, 0);
    bytes ies = ssid_ie;
    // Channel 99 is easy to recognise, so its absence from the output shows that the DS element
    // was replaced.
    ies.insert(ies.end(), {3, 1, 99});
    ies.insert(ies.end(), own_ht.begin(), own_ht.end());
    bytes resp = build([&](packet *p) {
        return dot11_make_probe_resp(p, bssid.data(), sta_addr.data(), 7, 0, nullptr, 0);
    });
    resp.insert(resp.end(), ies.begin(), ies.end());
    bytes out;
    ASSERT_EQ(tx(s, resp, &out), 0);
    EXPECT_TRUE(logged("Configure high-level MAC IEs from remote Probe-Resp"));
    // Nothing was taken before, so this covers the test from its start:
    // dot11_lmac_update_template() on the unconfigured BSS must not have announced a template.
    EXPECT_EQ(take("template").size(), 1u);
    EXPECT_NE(dot11_lmac_get_template(&bss), nullptr);
    // In a Probe Response the 24-byte header and the 8-byte timestamp put the beacon interval at
    // 32, the capability at 34 and the elements at 36. The interval is 100 and not the 7 handed to
    // the builder.
    EXPECT_EQ(u16(out, 32), 100);
    EXPECT_EQ(u16(out, 34), bss._impl.capability);
    const uint8_t *ht = ieee80211_find_ie(out.data() + 36, (int)out.size() - 36, WLAN_EID_HT_CAP, 0);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(bytes(ht, ht + 28), bss_ht_cap) << "the radio's own HT Capabilities";
    const uint8_t *ds = ieee80211_find_ie(out.data() + 36, (int)out.size() - 36, WLAN_EID_DS_PARAMS, 0);
    ASSERT_NE(ds, nullptr);
    EXPECT_NE(ds[2], 99);
    // The SSID first; the radio's elements behind it in class order.
    EXPECT_EQ(out[36], WLAN_EID_SSID);
    unsigned last = 0;
    // Steps from element to element by the length byte plus the two bytes in front of the content.
    // Classes may repeat but must not go down.
    for (size_t pos = 36; pos + 2 <= out.size(); pos += out[pos + 1] + 2u) {
        EXPECT_GE(dot11_lmac_ie_class(&out[pos]), last);
        last = dot11_lmac_ie_class(&out[pos]);
    }

    // The same answer again: the elements are taken from the first one only. The log is cleared
    // because logged() would still find the first message.
    lines.clear();
    ASSERT_EQ(tx(s, resp), 0);
    EXPECT_FALSE(logged("Configure high-level MAC IEs"));
    EXPECT_TRUE(take("template").empty());
}

// Follows one station from authentication to a cached retransmission. The wrong answers on the way
// must leave the pending request usable, since the right answer is accepted after them.
TEST_F(Dot11LmacTx, AssociationNegotiatesDownToTheBss)
{
    start(bss_record());
    dot11_lsta *s = station();
    ASSERT_EQ(rx(s, "auth_open"), 0);
    // Answers that do not match the request are dropped.
    EXPECT_EQ(tx(s, hmac_auth(s, 0, 3, 0)), -1);
    EXPECT_TRUE(logged("Dropping unexpected Auth"));
    // Algorithm 1 against a request for algorithm 0.
    EXPECT_EQ(tx(s, hmac_auth(s, 1, 2, 0)), -1);
    ASSERT_EQ(tx(s, hmac_auth(s, 0, 2, 0)), 0);
    EXPECT_TRUE(logged("STA 02:00:00:00:00:02 authenticated using Open algorithm")) << all_lines();

    // No Association Request has come in yet, so there is nothing this could answer.
    EXPECT_EQ(tx(s, hmac_assoc_resp(s, 1, 0)), -1);
    EXPECT_TRUE(logged("Dropping stale Assoc-Resp("));
    // Kept as sent, to compare with the cached packet later.
    bytes req = from("assoc_req", s);
    ASSERT_EQ(rx(s, req), 0);
    // A Reassociation Response does not fit an Association Request, although the rest of it would.
    EXPECT_EQ(tx(s, hmac_assoc_resp(s, 3, 0)), -1);
    EXPECT_TRUE(logged("Dropping unexpected Reassoc-Resp"));

    // The answer carries the high-level MAC's own HT Capabilities: replaced.
    bytes theirs(28, 0);
    theirs[0] = 45;
    theirs[1] = 26;
    bytes out;
    ASSERT_EQ(tx(s, hmac_assoc_resp(s, 1, 0, theirs), &out), 0);
    // The AID field is 0x8000 + 0x4000 + 1.
    EXPECT_EQ(u16(out, 28), 0xc001) << "AID 1 with bits 14 and 15";
    EXPECT_EQ(u16(out, 24), bss._impl.capability);
    const uint8_t *ht = ieee80211_find_ie(out.data() + 30, (int)out.size() - 30, WLAN_EID_HT_CAP, 0);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(bytes(ht, ht + 28), bss_ht_cap);
    // The answer went in without rates, so the chain must have added this element.
    EXPECT_NE(ieee80211_find_ie(out.data() + 30, (int)out.size() - 30, WLAN_EID_SUPP_RATES, 0),
              nullptr);
    // The request also carries VHT Capabilities, but the BSS has none, so the line does not name
    // VHT.
    EXPECT_TRUE(logged("STA 02:00:00:00:00:02 ERP HT WMM associated with AID 1"))
        << all_lines();
    EXPECT_EQ(bss.mib.dot11AssociatedStationCount, 1);
    EXPECT_EQ(take("assoc").size(), 1u);

    const dot11_lsta_mib &m = s->mib;
    EXPECT_EQ(m.dot11AssociateID, 1);
    // From the two bytes 0a 00 behind the capability field in the request.
    EXPECT_EQ(m.dot11ListenInterval, 10);
    EXPECT_FALSE(m.htVhtOptions & (1u << 7)) << "no 40 MHz on this BSS";
    EXPECT_FALSE(m.staOptions & (1u << 8)) << "no VHT on this BSS";
    // The MCS sets met on a copy: the station keeps MCS 0-7, the cached
    // request its own two streams.
    for (uint8_t mcs : m.dot11HTOperationalMCSSet)
        EXPECT_LT(mcs & 0x7f, 8);
    packet *cached = s->_impl.cached_assoc[0];
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(bytes(cached->data, cached->data + cached->length), req);
    // ... so the station's retransmission still gets the cached answer.
    bytes again = req;
    // Byte 22 holds the low part of Sequence Control: 0x30 is sequence number 3, 0x40 is number 4.
    // The rest equals the first request.
    again[22] = 0x40;
    lines.clear();
    take("tx");
    // No answer is passed to tx() this time, so the frame taken below comes from the cache.
    ASSERT_EQ(rx(s, again), 0);
    EXPECT_TRUE(logged("Retransmit cached Assoc-Resp(")) << all_lines();
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(u16(sent[0].frame, 28), 0xc001);

    // Placed last, so the checks above have run before the external program is needed.
    REQUIRE_PROGRAM("tshark");
    testsupport::TempDir tmp;
    auto got = dot11_tshark::dissect(tmp, {out, sent[0].frame}, {"wlan.ht.capabilities"});
    ASSERT_EQ(got.size(), 2u);
    for (auto &g : got)
        EXPECT_TRUE(dot11_tshark::clean(g)) << g["_messages"];
}

// The BSS offers OFDM rates only, 6 to 54 Mbit/s. The legacy request lists 1, 2, 5.5, 11 and 54,
// so 54 Mbit/s, coded as 108, is the single rate left.
TEST_F(Dot11LmacTx, RatesMeetTheBssSet)
{
    dot11_lmac_mib m = bss_record();
    const uint8_t ofdm[] = {12, 18, 24, 36, 48, 72, 96, 108};
    // The record held twelve rates; clearing it keeps the last four from staying behind the new
    // eight.
    memset(m.dot11OperationalRateSet, 0, sizeof m.dot11OperationalRateSet);
    memcpy(m.dot11OperationalRateSet, ofdm, sizeof ofdm);
    m.rateCount = sizeof ofdm;
    // Without the ERP bit the second station is logged as OFDM, where the default BSS logs ERP.
    m.macOptions &= ~MAC_ERP;
    start(m);
    dot11_lsta *s = station();
    associate(s, "assoc_req_legacy");
    EXPECT_EQ(s->mib.rateCount, 1);
    EXPECT_EQ(s->mib.dot11OperationalRateSet[0], 108);
    // The entries behind rateCount are expected to be zero.
    EXPECT_EQ(s->mib.dot11OperationalRateSet[1], 0);

    dot11_lsta *t = station({0x02, 0, 0, 0, 0, 0x03});
    associate(t);
    EXPECT_TRUE(logged("STA 02:00:00:00:00:03 OFDM HT WMM associated with AID 2"))
        << all_lines();
}

// The host refuses after capabilities were negotiated and an AID was picked, so both have to be
// undone.
TEST_F(Dot11LmacTx, RefusedAdmissionRestoresTheRecord)
{
    start(bss_record());
    dot11_lsta *s = station();
    ASSERT_EQ(rx(s, "auth_open"), 0);
    ASSERT_EQ(tx(s, hmac_auth(s, 0, 2, 0)), 0);
    ASSERT_EQ(rx(s, "assoc_req"), 0);
    // Taken after the request was received, so it holds what that left in the record and nothing
    // from the admission.
    dot11_lsta_mib before = s->mib;
    refuse = true;
    // Drops the deliveries so far; the one checked below must come from the refusal.
    take("rx");
    bytes out;
    // Still 0: the frame is sent on, turned into a refusal. It has 24 bytes of header and 6 of
    // fixed fields, with no elements, and status 17 says that the AP cannot take more stations.
    ASSERT_EQ(tx(s, hmac_assoc_resp(s, 1, 0), &out), 0);
    EXPECT_EQ(out.size(), 30u);
    EXPECT_EQ(u16(out, 26), 17);
    EXPECT_TRUE(logged("Association of STA 02:00:00:00:00:02 failed"));
    // Exactly as before, but for the status the failure leaves and the
    // counters of the frames that passed since.
    before.dot11AssociateFailStatus = 17;
    before.dot11ReceivedFragmentCount = s->mib.dot11ReceivedFragmentCount;
    before.dot11ReceivedFragmentOctets = s->mib.dot11ReceivedFragmentOctets;
    before.dot11TransmittedFragmentCount = s->mib.dot11TransmittedFragmentCount;
    before.dot11TransmittedFragmentOctets = s->mib.dot11TransmittedFragmentOctets;
    // Compares the whole record, so a field that the rollback forgets shows up here without being
    // named.
    EXPECT_EQ(memcmp(&before, &s->mib, sizeof before), 0);
    EXPECT_EQ(bss.mib.dot11AssociatedStationCount, 0);
    // AID 1 is free again.
    EXPECT_EQ(dot11_aid_find(bss._impl.aids), 1);
    auto up = take("rx");
    // The high-level MAC believes the station is associated, so it is told otherwise by a
    // Disassociation, subtype 10, with reason 5.
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(subtype(up[0].frame), 10u);
    EXPECT_EQ(u16(up[0].frame, 24), 5);
    EXPECT_EQ(s->_impl.cached_assoc[0], nullptr) << "the Disassociation emptied the cache";

    REQUIRE_PROGRAM("tshark");
    testsupport::TempDir tmp;
    // tshark calls any Association Response without elements malformed once
    // it has read the fixed fields; the refusal carries none, so check that
    // every fixed field dissected instead.
    auto got = dot11_tshark::dissect(
        tmp, {out}, {"wlan.fc.type_subtype", "wlan.fixed.status_code", "wlan.fixed.aid"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["wlan.fc.type_subtype"], "0x0001");
    EXPECT_EQ(got[0]["wlan.fixed.status_code"], "0x0011");
    EXPECT_EQ(got[0]["wlan.fixed.aid"], "0x0000");
}

// The idle period is in the answer, not in the BSS record, so the chain has to read it from the
// frame passing through.
TEST_F(Dot11LmacTx, MaxIdlePeriodFromTheAnswer)
{
    start(bss_record());
    dot11_lsta *s = station();
    ASSERT_EQ(rx(s, "auth_open"), 0);
    ASSERT_EQ(tx(s, hmac_auth(s, 0, 2, 0)), 0);
    ASSERT_EQ(rx(s, "assoc_req"), 0);
    // Bytes 0x88 0x13 are 5000 in little endian. One unit is 1000 TU of 1024 us, or 1.024 s, which
    // gives 5120 s.
    const bytes idle = {90, 3, 0x88, 0x13, 0}; // 5000 units of 1000 TU
    ASSERT_EQ(tx(s, hmac_assoc_resp(s, 1, 0, idle)), 0);
    EXPECT_TRUE(logged("Max idle period for STA 02:00:00:00:00:02 set to 5120 sec")) << all_lines();
    // Forgets the timers armed during the association, so that only a re-arm made by a timer
    // callback counts.
    starts.clear();
    // Runs what is due now without moving the clock, so the full delay is still ahead: (5120 - 8)
    // * 1000 = 5112000 ms.
    advance(0);
    bool rearmed = false;
    for (const auto &t : starts)
        rearmed |= t.timer == &s->_impl.liveness_timer && t.ms == (5120u - 8u) * 1000u;
    EXPECT_TRUE(rearmed) << "the liveness watch waits until 8 s before 5120 s";
}

class Dot11LmacAids : public Host
{
  protected:
    // Over two thousand stations stay associated at once and hold cached packets. 9000 leaves more
    // than four for each, while the default 512 would not give each of them even one.
    void SetUp() override { SetUpPool(512, 9000); }
};

// Fills the AID space, checks the refusal of one station more, and then frees single AIDs in two
// ways to see that exactly those are handed out again.
TEST_F(Dot11LmacAids, TheWholeAidSpace)
{
    start(bss_record());
    log_config.level = 0; // 2008 associations: only the outcome matters
    std::vector<dot11_lsta *> all;
    for (unsigned i = 0; i < DOT11_AID_MAX; i++) {
        // The index is split over the last two octets to keep the addresses distinct: 1500 is
        // 0x05dc, which ends in 05:dc.
        dot11_lsta *s = station({0x02, 0x10, 0, 0, (uint8_t)(i >> 8), (uint8_t)i});
        associate(s);
        // AIDs are handed out in ascending order, so all[n] holds AID n + 1. The indexes used
        // below depend on this.
        ASSERT_EQ(s->mib.dot11AssociateID, i + 1);
        all.push_back(s);
    }
    EXPECT_EQ(bss.mib.dot11AssociatedStationCount, DOT11_AID_MAX);
    take("tx");
    take("rx");

    // 0x20 in the second octet keeps this address apart from those made in the loop.
    dot11_lsta *last = station({0x02, 0x20, 0, 0, 0, 1});
    ASSERT_EQ(rx(last, "auth_open"), 0);
    ASSERT_EQ(tx(last, hmac_auth(last, 0, 2, 0)), 0);
    ASSERT_EQ(rx(last, "assoc_req"), 0);
    bytes out;
    // A full AID space ends like a refusal by the host: tx() gives 0, the answer becomes a bare
    // status 17, and the high-level MAC gets a Disassociation with reason 5.
    ASSERT_EQ(tx(last, hmac_assoc_resp(last, 1, 0), &out), 0);
    EXPECT_EQ(out.size(), 30u);
    EXPECT_EQ(u16(out, 26), 17);
    EXPECT_EQ(last->mib.dot11AssociateFailStatus, 17);
    auto up = take("rx");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(u16(up[0].frame, 24), 5);

    // A Disassociation frees AID 100 for the next one.
    ASSERT_EQ(rx(all[99], "disassoc"), 0);
    // all[99] held AID 100, which is now the only free one, so the station refused before must
    // receive it.
    EXPECT_EQ(bss.mib.dot11AssociatedStationCount, DOT11_AID_MAX - 1);
    associate(last);
    EXPECT_EQ(last->mib.dot11AssociateID, 100);
    EXPECT_EQ(bss.mib.dot11AssociatedStationCount, DOT11_AID_MAX);

    // Purging an associated station gives its AID back and tells the host.
    take("disassoc");
    // all[1500] holds AID 1501. The older "disassoc" events were taken just above, so the one
    // counted next belongs to this purge.
    dot11_lmac_purge_sta(all[1500]);
    EXPECT_EQ(take("disassoc").size(), 1u);
    EXPECT_EQ(bss.mib.dot11AssociatedStationCount, DOT11_AID_MAX - 1);
    EXPECT_EQ(dot11_aid_find(bss._impl.aids), 1501);
    // The purged record is used again under another address, which shows that a purge leaves it
    // fit for a new init.
    dot11_lmac_init_sta(&bss, all[1500], sta_addr.data());
    associate(all[1500]);
    EXPECT_EQ(all[1500]->mib.dot11AssociateID, 1501);
}

} // namespace
