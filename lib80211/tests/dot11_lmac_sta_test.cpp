// The low-level MAC's station timers on a fake clock: local answers when the
// high-level MAC is silent, retransmissions to it and the give-up, learned
// timeouts, the liveness and idle watches, cache aging.  Every frame the MAC
// emits in the silent-MAC scenario is dissected by tshark.
#include "lib80211/dot11_lmac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dot11_lmac_testutil.h"
#include "dot11_tshark.h"
#include "testsupport/testsupport.h"

using namespace lmactest;

namespace
{

// These tests move the clock with advance() and then compare the times at which events were
// recorded. take() empties the list it returns, so a call whose result is ignored discards earlier
// events.
class Dot11LmacSta : public Host
{
  protected:
    // Times (ms since the start) of the events of a kind and subtype.
    std::vector<uint32_t> times(const std::vector<Event> &events, unsigned st) const
    {
        // Events without a frame are skipped before their subtype is read. The subtype number
        // alone is compared, not the frame type, so the caller has to know which frames can be in
        // the list.
        std::vector<uint32_t> t;
        for (const auto &e : events)
            if (!e.frame.empty() && subtype(e.frame) == st)
                t.push_back(e.ms);
        return t;
    }
};

TEST_F(Dot11LmacSta, SilentHighLevelMacIsAnsweredLocallyThenGivenUp)
{
    start(bss_record());
    dot11_lsta *s = station();
    ASSERT_EQ(rx(s, "auth_open"), 0);
    // By 300 ms the local Authentication answer has gone out at 200 ms, so the association request
    // comes from a station that is already authenticated.
    advance(300);
    ASSERT_EQ(rx(s, "assoc_req"), 0);
    advance(9000);

    auto sent = take("tx");
    // Three frames in 9.3 s: the two local answers, each 200 ms after its request, and the
    // Deauthentication at the give-up. The retransmissions go up to the high-level MAC and do not
    // appear here.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(subtype(sent[0].frame), 11u);
    EXPECT_EQ(sent[0].ms, 200u);
    EXPECT_EQ(u16(sent[0].frame, 26), 2);
    EXPECT_EQ(u16(sent[0].frame, 28), 0);
    EXPECT_EQ(subtype(sent[1].frame), 1u);
    EXPECT_EQ(sent[1].ms, 500u);
    // An association response has its status at 26 and the AID at 28, whereas the Authentication
    // frame above has its transaction at 26 and its status at 28.
    EXPECT_EQ(u16(sent[1].frame, 26), 0);
    EXPECT_EQ(u16(sent[1].frame, 28), 0xc001) << "AID 1 with bits 14 and 15";
    EXPECT_EQ(subtype(sent[2].frame), 12u);
    EXPECT_EQ(sent[2].ms, 8600u) << "8 s after the first retransmission's schedule";
    EXPECT_EQ(u16(sent[2].frame, 24), 1);

    auto up = take("rx");
    // The first delivery of each request is not in this list, because rx handed it on directly.
    // What is listed was sent up by the timer, and those copies must carry the Retry bit.
    for (const auto &e : up)
        if (subtype(e.frame) == 11 || subtype(e.frame) == 0) {
            EXPECT_TRUE(fc(e.frame) & IEEE80211_FCTL_RETRY);
        }
    // The waits are 200, 200, 400, 800 and then 1000 ms: doubling, capped at one second. After the
    // copy at 7600 the next step, 8600, is the give-up. The association request follows the same
    // steps 300 ms later, and its next copy, due at 8900, is cut off.
    EXPECT_EQ(times(up, 11), (std::vector<uint32_t>{200, 400, 800, 1600, 2600, 3600, 4600, 5600,
                                                    6600, 7600}));
    // The association request (at 300 ms) until the Deauthentication ended it.
    EXPECT_EQ(times(up, 0), (std::vector<uint32_t>{500, 700, 1100, 1900, 2900, 3900, 4900, 5900,
                                                   6900, 7900}));
    // The give-up is announced in both directions, to the station over the air and to the
    // high-level MAC as a received Deauthentication, so that neither side keeps a stale
    // association.
    auto deauth = times(up, 12);
    ASSERT_EQ(deauth, std::vector<uint32_t>{8600});
    EXPECT_TRUE(logged("Auth(Alg=Open,Seq=1,Status=0) from STA 02:00:00:00:00:02 timed out after "
                       "8.60s"))
        << all_lines();
    // The local answer had associated the station, so the give-up must report one disassociation
    // to the host, take the station off the count and release both cached exchanges.
    EXPECT_EQ(take("disassoc").size(), 1u);
    EXPECT_EQ(bss.mib.dot11AssociatedStationCount, 0);
    EXPECT_EQ(s->_impl.sta_flags, 0);
    for (auto *c : {s->_impl.cached_auth, s->_impl.cached_assoc})
        EXPECT_TRUE(c[0] == nullptr && c[1] == nullptr);

    REQUIRE_PROGRAM("tshark");
    testsupport::TempDir tmp;
    auto got = dot11_tshark::dissect(tmp, all_frames,
                                     {"wlan.fc.type_subtype", "wlan.fixed.aid",
                                      "wlan.fixed.status_code", "wlan.fixed.reason_code"});
    ASSERT_EQ(got.size(), all_frames.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(dot11_tshark::clean(got[i])) << i << ": " << got[i]["_messages"];
    size_t resp = 0;
    // got runs parallel to all_frames, so the index of the first association response in one list
    // is valid in the other. The assertion below stops the test if the search ran off the end.
    while (resp < all_frames.size() && subtype(all_frames[resp]) != 1)
        resp++;
    ASSERT_LT(resp, got.size());
    EXPECT_EQ(got[resp]["wlan.fc.type_subtype"], "0x0001");
    EXPECT_EQ(got[resp]["wlan.fixed.aid"], "0x0001") << "tshark reads the AID without bits 14-15";
}

// A high-level MAC that answers a retransmitted request before `deliver`
// returns must stop the response timer for good: otherwise the request keeps
// going up and the station is thrown out at the give-up time.
TEST_F(Dot11LmacSta, AnswerInsideDeliverStopsTheTimer)
{
    start(bss_record());
    dot11_lsta *s = station();
    unsigned answered = 0;
    // The callback runs inside the MAC's own deliver call, so tx re-enters the MAC while its timer
    // handler is still at work.
    on_deliver = [&](dot11_lsta *st, packet *p) {
        bytes f(p->data, p->data + p->length);
        // The first delivery carries no Retry bit and is left unanswered, which lets the response
        // timer expire. Answering at once would never reach the path under test.
        if (!(fc(f) & IEEE80211_FCTL_RETRY))
            return;
        answered++;
        if (subtype(f) == 11) {
            // The result is -1 because the local answer has already been sent when the copy goes
            // up. The late answer still has to end the retransmissions.
            EXPECT_EQ(tx(st, hmac_auth(st, 0, 2, 0)), -1) << "swallowed";
        } else if (subtype(f) == 0) {
            EXPECT_EQ(tx(st, hmac_assoc_resp(st, 1, 0)), -1) << "swallowed";
        }
    };
    ASSERT_EQ(rx(s, "auth_open"), 0);
    advance(300);
    ASSERT_EQ(rx(s, "assoc_req"), 0);
    advance(9000);
    // The lambda refers to a local variable while the fixture outlives this function, so it is
    // removed before the local goes away.
    on_deliver = nullptr;

    EXPECT_EQ(answered, 2u) << "each request went up once more, then was answered";
    auto sent = take("tx");
    // The two local answers and nothing more: a timer left running would have added a
    // Deauthentication at 8600 ms.
    ASSERT_EQ(sent.size(), 2u) << all_lines();
    EXPECT_EQ(subtype(sent[0].frame), 11u);
    EXPECT_EQ(subtype(sent[1].frame), 1u);
    EXPECT_TRUE(s->_impl.sta_flags & DOT11_LSTA_ASSOCIATED);
    EXPECT_FALSE(timer_ispending(&s->_impl.auth_timer));
    EXPECT_FALSE(timer_ispending(&s->_impl.assoc_timer));
    EXPECT_FALSE(logged("timed out"));
}

TEST_F(Dot11LmacSta, OnlyOpenSystemIsAnsweredLocally)
{
    start(bss_record());
    dot11_lsta *s = station();
    ASSERT_EQ(rx(s, "auth_shared"), 0);
    // Nothing is sent at 200 ms, since a Shared Key request has to be decided by the high-level
    // MAC. The copies go up on the usual schedule until 8600 ms.
    advance(9000);
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ms, 8600u);
    // The frame sent at the give-up is a failed Authentication answer: algorithm 1, transaction 2,
    // status 1. That status is also kept in the station's record.
    EXPECT_EQ(u16(sent[0].frame, 24), 1);
    EXPECT_EQ(u16(sent[0].frame, 26), 2);
    EXPECT_EQ(u16(sent[0].frame, 28), 1);
    EXPECT_EQ(s->mib.dot11AuthenticateFailStatus, 1);
    EXPECT_EQ(times(take("rx"), 12), std::vector<uint32_t>{8600});
}

TEST_F(Dot11LmacSta, LateRemoteAnswersAreSwallowedOrEndTheState)
{
    start(bss_record());
    dot11_lsta *s = station();
    ASSERT_EQ(rx(s, "auth_open"), 0);
    // 250 ms is past the 200 ms timeout, so the station has already been told of success when the
    // remote answer arrives.
    advance(250);
    ASSERT_TRUE(s->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED);
    take("tx");
    // A late success agrees with what the station was told and is swallowed; sending it would give
    // the station a second answer.
    EXPECT_EQ(tx(s, hmac_auth(s, 0, 2, 0)), -1);
    EXPECT_TRUE(logged("Swallowing remote Auth("));
    EXPECT_TRUE(take("tx").empty());

    ASSERT_EQ(rx(s, "assoc_req"), 0);
    advance(250);
    ASSERT_TRUE(s->_impl.sta_flags & DOT11_LSTA_ASSOCIATED);
    take("tx");
    EXPECT_EQ(tx(s, hmac_assoc_resp(s, 1, 0)), -1);
    EXPECT_TRUE(logged("Swallowing remote Assoc-Resp("));
    EXPECT_TRUE(take("tx").empty());
    // A late failure contradicts the local success. An association response can no longer withdraw
    // it, so a Disassociation with reason 2 goes out instead and the remote frame is dropped.
    EXPECT_EQ(tx(s, hmac_assoc_resp(s, 1, 12)), -1);
    EXPECT_TRUE(logged("Sending Disassoc to 02:00:00:00:00:02 due to remote Assoc-Resp failure "
                       "with status 12"));
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(subtype(sent[0].frame), 10u);
    EXPECT_EQ(u16(sent[0].frame, 24), 2);
    EXPECT_FALSE(s->_impl.sta_flags & DOT11_LSTA_ASSOCIATED);

    // The Disassociation took away the association and left the authentication, which is why a
    // failed Authentication still has something to end here.
    EXPECT_EQ(tx(s, hmac_auth(s, 0, 2, 13)), -1);
    EXPECT_TRUE(logged("Sending Deauth to 02:00:00:00:00:02 due to remote Auth failure with "
                       "status 13"));
    EXPECT_FALSE(s->_impl.sta_flags & DOT11_LSTA_AUTHENTICATED);
}

TEST_F(Dot11LmacSta, TimeoutsLearnedFromImpatientStationsHaveAFloor)
{
    start(bss_record());
    dot11_lsta *s = station();
    ASSERT_EQ(rx(s, "auth_open"), 0);
    advance(120);
    ASSERT_EQ(rx(s, "auth_open_again"), 0);
    EXPECT_TRUE(logged("Authentication aborted after 120 ms by STA 02:00:00:00:00:02"));
    EXPECT_TRUE(logged("Adjusting authentication timeout to 60 ms for STA 02:00:00:00:00:02"));
    EXPECT_TRUE(logged("Adjusting association timeout to 60 ms for STA 02:00:00:00:00:02"));
    // Half of the 120 ms the station waited is 60 ms. The record counts in TU of 1.024 ms, so 60 /
    // 1.024 = 58.6 is stored as 59. One impatient Authentication adjusts the association timeout
    // as well.
    EXPECT_EQ(s->mib.dot11AuthenticationResponseTimeout, 59);
    EXPECT_EQ(s->mib.dot11AssociationResponseTimeout, 59);

    // Two requests a millisecond apart teach no timeout below 10 TU.
    advance(1);
    bytes third = from("auth_open", s);
    // Byte 22 begins the Sequence Control field, so this request has a sequence number of its own.
    third[22] = 0x30;
    ASSERT_EQ(rx(s, third), 0);
    EXPECT_EQ(s->mib.dot11AuthenticationResponseTimeout, 10);
    EXPECT_EQ(s->mib.dot11AssociationResponseTimeout, 10);
    starts.clear();
    take("tx");
    // The third request came at 120 + 1 = 121 ms, and with the floor of 10 TU the local answer
    // follows at 131.
    advance(10);
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 1u) << "answered locally after 10 ms";
    EXPECT_EQ(sent[0].ms, 131u);
    advance(9000);
    // The list was emptied after the floor had been learned, so it covers the restarts during the
    // local answer and the later retransmissions. A delay of zero would let the timer run again
    // without the clock moving.
    for (const auto &t : starts)
        if (t.timer == &s->_impl.auth_timer || t.timer == &s->_impl.assoc_timer) {
            EXPECT_GE(t.ms, 1u) << "a response timer never fires in the same round";
        }
}

TEST_F(Dot11LmacSta, LivenessPingsThenDisconnects)
{
    dot11_lmac_mib m = bss_record();
    m.dot11BssMaxIdlePeriod = 10;
    start(m);
    dot11_lsta *s = station();
    associate(s);
    take("tx");
    take("rx");
    advance(12000);
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 10u);
    std::vector<uint32_t> pings;
    for (size_t i = 0; i < 8; i++) {
        // 0x0248 is From DS (0x0200) with a Null-function Data frame (0x0048).
        EXPECT_EQ(fc(sent[i].frame), 0x0248) << "Null-function from the DS";
        pings.push_back(sent[i].ms);
    }
    // The first check comes after 3 s of silence and the others follow every second. The eighth,
    // at 10 s, is the last, and the next second brings the Disassociation with reason 4 and then
    // the Deauthentication with reason 3.
    EXPECT_EQ(pings, (std::vector<uint32_t>{3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}));
    EXPECT_EQ(subtype(sent[8].frame), 10u);
    EXPECT_EQ(u16(sent[8].frame, 24), 4);
    EXPECT_EQ(sent[8].ms, 11000u);
    EXPECT_EQ(subtype(sent[9].frame), 12u);
    EXPECT_EQ(u16(sent[9].frame, 24), 3);
    auto up = take("rx");
    // The high-level MAC gets just the Deauthentication; the pings and the Disassociation are kept
    // from it.
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(subtype(up[0].frame), 12u);
    EXPECT_EQ(u16(up[0].frame, 24), 3);
    EXPECT_TRUE(logged("STA 02:00:00:00:00:02 not heard in 3 sec - liveness check #1"));
    EXPECT_TRUE(logged("Disconnecting STA 02:00:00:00:00:02 due to STA inactivity"));
    EXPECT_EQ(s->_impl.sta_flags, 0);
    EXPECT_EQ(bss.mib.dot11AssociatedStationCount, 0);
}

TEST_F(Dot11LmacSta, AnsweredPingResetsTheChecks)
{
    dot11_lmac_mib m = bss_record();
    m.dot11BssMaxIdlePeriod = 10;
    start(m);
    dot11_lsta *s = station();
    associate(s);
    take("tx");
    take("rx");
    advance(5500);
    // Pings have gone out at 3, 4 and 5 s. The counter goes back to zero when the station is
    // heard, so a later silence starts again from the first check.
    EXPECT_EQ(s->_impl.liveness_checks, 3);
    ASSERT_EQ(rx(s, "nullfunc"), -1);
    advance(500);
    EXPECT_EQ(s->_impl.liveness_checks, 0);
    auto up = take("rx");
    ASSERT_EQ(up.size(), 1u) << "one sign of life for the high-level MAC";
    // The mask drops the protocol version and the whole flags byte, leaving type and subtype: 0x48
    // is Null-function. The station's own frame was consumed by rx, so this one was passed up
    // separately.
    EXPECT_EQ(fc(up[0].frame) & 0xfc, 0x48);
    advance(20000);
    EXPECT_FALSE(s->_impl.sta_flags & DOT11_LSTA_ASSOCIATED) << "silent again: disconnected";
}

TEST_F(Dot11LmacSta, IdleWatchPingsTheHighLevelMac)
{
    dot11_lmac_mib m = bss_record();
    // With no maximum idle period the station is not pinged, so the frames counted below come from
    // the idle watch alone.
    m.dot11BssMaxIdlePeriod = 0;
    start(m);
    dot11_lsta *s = station();
    associate(s);
    dot11_lsta_mib tune = {};
    // An SSID has at most 32 bytes, so 33 is refused. Length 0 is accepted and lets the call set
    // the inactivity period without a name.
    tune.ssidLength = 33;
    EXPECT_EQ(dot11_lmac_set_ssid(s, &tune), -1);
    tune.ssidLength = 0;
    tune.inactivityPeriod = 30;
    ASSERT_EQ(dot11_lmac_set_ssid(s, &tune), 0);
    take("rx");
    take("tx");
    advance(100000);
    auto up = take("rx");
    // This watch looks the other way: the high-level MAC is the silent side. It is pinged after 30
    // and 60 s, and at 90 s the station is disconnected.
    EXPECT_EQ(times(up, 4), (std::vector<uint32_t>{30000, 60000}));
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ms, 90000u);
    EXPECT_EQ(u16(sent[0].frame, 24), 8);
    EXPECT_EQ(u16(sent[1].frame, 24), 3);
    EXPECT_TRUE(logged("No response to STA 02:00:00:00:00:02 in 30 sec - sending Nullfunc ping"));
    EXPECT_TRUE(logged("Disconnecting STA 02:00:00:00:00:02 due to BSS inactivity"));
    EXPECT_EQ(s->mib.inactivityPeriod, 0) << "until the next set_ssid";
}

TEST_F(Dot11LmacSta, CachedAnswersAgeOut)
{
    start(bss_record());
    dot11_lsta *s = station();
    associate(s);
    ASSERT_NE(s->_impl.cached_auth[1], nullptr);
    advance(5001);
    // The aging shows up when a frame arrives from the station: 5001 ms is just past the
    // five-second limit, and both exchanges go in the same pass.
    ASSERT_EQ(rx(s, "action_block_ack"), 0);
    EXPECT_TRUE(logged("Purging cached Auth for STA 02:00:00:00:00:02 age 5001 ms"));
    EXPECT_TRUE(logged("Purging cached Assoc-Resp for STA 02:00:00:00:00:02 age 5001 ms"));
    for (auto *c : {s->_impl.cached_auth, s->_impl.cached_assoc})
        EXPECT_TRUE(c[0] == nullptr && c[1] == nullptr);
}

TEST_F(Dot11LmacSta, FastTransitionActionIsOnlyForwarded)
{
    start(bss_record());
    dot11_lsta *s = station();
    associate(s);
    take("rx");
    bytes ft = frame_of("action_sa_query");
    // The header of the sample is kept and the body rebuilt as category 6, action 1 and two
    // addresses, 24 + 2 + 12 = 38 bytes.
    ft.resize(24);
    ft.insert(ft.end(), {6, 1});
    ft.insert(ft.end(), sta_addr.begin(), sta_addr.end());
    ft.insert(ft.end(), bssid.begin(), bssid.end());
    ASSERT_EQ(rx(s, ft), 0);
    // The request takes the Authentication slot and so gets the same retransmission timer, with
    // the flag that rules out a local answer.
    ASSERT_NE(s->_impl.cached_auth[0], nullptr);
    EXPECT_TRUE(lmac_flags_of(s->_impl.cached_auth[0]) & DOT11_LMAC_REMOTE_ONLY);
    // An Authentication answer does not match an FT request.
    EXPECT_EQ(tx(s, hmac_auth(s, 0, 2, 0)), -1);
    EXPECT_TRUE(logged("Dropping unexpected Auth("));
    advance(9000);
    EXPECT_TRUE(take("tx").empty()) << "never answered locally";
    EXPECT_EQ(times(take("rx"), 13).size(), 10u);
    EXPECT_TRUE(logged("timed out after 8.60s"));
    // Unlike a plain Authentication, a timed-out FT request leaves the existing association alone
    // and sends the station nothing.
    EXPECT_TRUE(s->_impl.sta_flags & DOT11_LSTA_ASSOCIATED);
}

class Dot11LmacWrap : public Dot11LmacSta
{
  protected:
    void SetUp() override
    {
        // The start value has to be in place before the base SetUp builds the fixture around the
        // clock.
        start_ms = (1ull << 32) - 100; // the millisecond clock wraps 100 ms in
        Dot11LmacSta::SetUp();
    }
};

TEST_F(Dot11LmacWrap, AgesAcrossTheMillisecondWrap)
{
    start(bss_record());
    dot11_lsta *s = station();
    ASSERT_EQ(rx(s, "auth_open"), 0);
    advance(1000);
    auto sent = take("tx");
    ASSERT_EQ(sent.size(), 1u);
    // The timer is started before the wrap and expires after it: 2^32 - 100 + 200 leaves 100 in 32
    // bits. Event times still count from the start of the test.
    EXPECT_EQ(sent[0].ms, 200u);
    EXPECT_EQ(times(take("rx"), 11), (std::vector<uint32_t>{200, 400, 800}));
    advance(5000);
    ASSERT_EQ(rx(s, "action_block_ack"), 0);
    // The age runs from the local answer at 200 ms, not from the request: 6000 - 200 = 5800.
    EXPECT_TRUE(logged("Purging cached Auth for STA 02:00:00:00:00:02 age 5800 ms")) << all_lines();
}

} // namespace
