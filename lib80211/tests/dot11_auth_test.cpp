// The authenticator against a host of its 15 callbacks on a virtual clock:
// configuration refusals, management frames and the response cache, frames
// that must never reach an assertion, releases from every situation, the
// driver's deferral while busy, retry limits and zero durations.
#include "dot11_auth_testhost.h"

using namespace authtest;

namespace
{

// Suite type 8 under 00-0F-AC. StationFramesNeverAbort enables it as a pairwise cipher and still
// expects an association that asks for it to be refused with status 42.
constexpr uint32_t GCMP = DOT11_SUITE(0x00, 0x0f, 0xac, 8);

// Adds to the shared fixture a shortcut for joining and a view of the three flags that tell how
// far a station has come.
class Auth : public AuthFixture
{
  protected:
    // Open System authentication and association of a new station.
    dot11_rsna *join(unsigned n, const bytes &ies_extra = {})
    {
        // The answers to the two frames are not checked here, so a test that needs a particular
        // state has to assert it itself.
        dot11_rsna *r = add(sta_mac(n));
        recv_mlme(r, auth_req(sta_mac(n)));
        recv_mlme(r, assoc_req(sta_mac(n), cat({ssid_ie(), ies_extra})));
        return r;
    }
    static uint32_t state_flags(const dot11_rsna *r)
    {
        // Other bits of flags are masked off, so that a comparison of two snapshots sees nothing
        // but these three.
        return r->flags & (DOT11_Authenticated | DOT11_Associated | DOT11_Authorized);
    }
};

TEST_F(Auth, InitRefusesWhatItCannotServe)
{
    // Each row spoils or alters one good PSK configuration. A null message marks a row that init
    // must accept.
    struct row {
        const char *name;
        std::function<void(dot11_auth_config &)> change;
        bool cache;
        int result;
        const char *message;
    };
    // Nothing but the address of this int is used, as a non-null cache pointer. The test therefore
    // relies on init and init_sta not looking behind it.
    int dummy;
    const row rows[] = {
        {"security off, FT with only PSK",
         [](dot11_auth_config &c) {
             // make_config() has set this flag, the passphrase key and the suites; clearing the
             // flag alone leaves the PSK suite in slot 0, beside which FT has nothing to work
             // with.
             c.authOptions &= ~DOT11_AUTH_RSNA_ACTIVATED;
             c.authOptions |= DOT11_AUTH_FT_ACTIVATED;
         },
         false, -1, "Fast BSS Transition requires an FT authentication suite"},
        {"802.1X with security off ignores the cache",
         [](dot11_auth_config &c) {
             // A cache pointer is passed in this row, and the refusal must still say that one is
             // required.
             c.authOptions &= ~DOT11_AUTH_RSNA_ACTIVATED;
             c.dot11RSNAConfigAuthenticationSuite[1] = DOT11_AKM_8021X;
         },
         true, -1, "IEEE 802.1X requires an R0KH/PMKSA cache"},
        {"PSK without a key",
         [](dot11_auth_config &c) { memset(c.dot11RSNAConfigPSKValue, 0, 32); }, false, -1,
         "PSK authentication requires a key"},
        {"no known AKM",
         [](dot11_auth_config &c) {
             // Slot 0 held the PSK suite. The value written over it is not one that init accepts
             // as an RSN or WPA authentication suite.
             c.dot11RSNAConfigAuthenticationSuite[0] = DOT11_SUITE(0x00, 0x0f, 0xac, 8);
         },
         false, -1, "RSN/WPA requires an RSN/WPA authentication suite"},
        {"pre-authentication without a cache",
         [](dot11_auth_config &c) { c.authOptions |= DOT11_AUTH_PREAUTH_ACTIVATED; }, false, -1,
         "RSN Pre-Authentication requires an R0KH/PMKSA cache"},
        {"802.1X alone with a cache",
         [](dot11_auth_config &c) {
             memset(c.dot11RSNAConfigPSKValue, 0, 32);
             // Replaces the PSK suite from make_config(), so 802.1X is the one AKM this row sets;
             // together with a cache that has to be accepted.
             c.dot11RSNAConfigAuthenticationSuite[0] = DOT11_AKM_8021X;
         },
         true, 0, nullptr},
        {"a WPA element larger than its buffer",
         [](dot11_auth_config &c) {
             // Each suite selector takes four bytes in the element, so filling all pairwise and
             // AKM slots with WPA suites gives the longest one, which init reports as 64 bytes and
             // refuses.
             c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_WPA_CCMP;
             for (auto &s : c.dot11RSNAConfigPairwiseCipher)
                 s = DOT11_CIPHER_WPA_CCMP;
             for (auto &s : c.dot11RSNAConfigAuthenticationSuite)
                 s = DOT11_AKM_WPA_PSK;
         },
         false, -1, "WPA element of 64 bytes does not fit"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Without this a message logged by an earlier row could satisfy the check of this one.
        g_log.clear();
        dot11_auth_config c = make_config(Bss{});
        r.change(c);
        auto ops = host.ops();
        // Called directly because the fixture's init() passes a null cache. The flag initialised
        // stays false this way, so TearDown() does not touch auth.
        EXPECT_EQ(dot11_auth_init(&auth, &c, &ops,
                                  r.cache ? reinterpret_cast<dot11_auth_cache *>(&dummy) : nullptr,
                                  pool),
                  r.result);
        if (r.message) {
            EXPECT_TRUE(logged(r.message));
        } else {
            // The record has indeterminate contents. init_sta must store the address even when it
            // returns -1, and must leave the record in a state that release_sta can take.
            dot11_rsna sta;
            EXPECT_EQ(dot11_auth_init_sta(&auth, &sta, sta_mac(1).data()), -1) << "with a cache";
            EXPECT_EQ(memcmp(sta.mib.dot11StationID, sta_mac(1).data(), 6), 0);
            dot11_auth_release_sta(&sta);
        }
        EXPECT_TRUE(host.timers.empty()) << "init starts no timer";
        EXPECT_TRUE(host.events.empty()) << "init calls no callback";
    }
}

TEST_F(Auth, IdleLimitRoundsToSeconds)
{
    // The unit is 1000 TU, or 1.024 s, and the result is rounded to the nearest second: 292 gives
    // 299.008 and so 299, while 65535 gives 67107.84 and so 67108.
    EXPECT_EQ(dot11_auth_idle_limit(0), 0u);
    EXPECT_EQ(dot11_auth_idle_limit(292), 299u);
    EXPECT_EQ(dot11_auth_idle_limit(65535), 67108u);
}

TEST_F(Auth, OpenStationJoinsAndRetransmissionsAreAnsweredFromTheCache)
{
    // With security false make_config() ignores the AKM and the cipher, so the two zeros have no
    // effect.
    ASSERT_EQ(init(Bss{0, 0, false}), 0);
    dot11_rsna *r = add(sta_mac(1));
    recv_mlme(r, auth_req(sta_mac(1)));
    // A fatal check, since the lines below dereference the pointer.
    ASSERT_NE(last_mgmt(), nullptr);
    // Subtype 11 is Authentication, and its status 0 means success.
    EXPECT_EQ(subtype(*last_mgmt()), 11u);
    EXPECT_EQ(status_of(*last_mgmt()), 0u);
    EXPECT_TRUE(logged("Terminating stale authentication")) << "a first authentication too";

    bytes req = assoc_req(sta_mac(1), ssid_ie());
    recv_mlme(r, req);
    // In an open BSS no handshake follows, so the station is authorized as soon as it is
    // associated.
    EXPECT_EQ(state_flags(r), DOT11_Authenticated | DOT11_Associated | DOT11_Authorized);
    EXPECT_EQ(r->r1kh_state, DOT11_OPEN_DONE);
    EXPECT_EQ(auth._impl.GNoStations, 1u);
    // A copy, not a reference: last_mgmt() points into host.sent, which may move its elements when
    // the next frame is added.
    const Sent resp = *last_mgmt();
    EXPECT_EQ(subtype(resp), 1u);
    // The body starts after the 24-byte header, so byte 24 is the low half of the capability
    // field, where 0x10 is Privacy.
    EXPECT_EQ(resp.data[24] & 0x10, 0) << "no Privacy in an open BSS";

    // The retransmission gets the same response with the Retry bit set.
    size_t events = host.events.size();
    recv_mlme(r, assoc_req(sta_mac(1), ssid_ie(), true));
    const Sent again = *last_mgmt();
    // Bit 0x08 in the second frame control byte is Retry. With it cleared, the two responses must
    // agree in every byte, the sequence number included.
    EXPECT_EQ(again.data[1] & 0x08, 0x08);
    bytes a = again.data, b = resp.data;
    a[1] &= ~0x08;
    EXPECT_EQ(a, b);
    // The first request raised this event; a second one would mean that the retransmission had
    // been processed as a new association.
    EXPECT_EQ(host.count_events("associate"), 1u);
    EXPECT_EQ(host.events.size(), events + 1) << "only the send";

    // A new authentication ends the old one: down through DISCONNECTED, then up.
    host.events.clear();
    // The same message was already logged for the first authentication, so it must be gone before
    // the next check can prove anything.
    g_log.clear();
    recv_mlme(r, auth_req(sta_mac(1)));
    EXPECT_TRUE(logged("Terminating stale authentication"));
    std::vector<std::string> want = {"deauthorize", "disassociate", "deauthenticated",
                                     "authenticated"};
    // Events read "name address". Comparing the name with a trailing space picks out the four
    // wanted ones in the order they came and skips others, such as send_mlme.
    std::vector<std::string> got;
    for (auto &e : host.events)
        for (auto &w : want)
            if (e.compare(0, w.size() + 1, w + " ") == 0)
                got.push_back(w);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r->r1kh_state, DOT11_FT_INIT_AUTH);
    // The count went up with the association and must come down when the new authentication ends
    // it, although the station is authenticated again.
    EXPECT_EQ(auth._impl.GNoStations, 0u);
}

TEST_F(Auth, ProbesAndForeignFrames)
{
    ASSERT_EQ(init(Bss{}), 0);
    dot11_rsna *r = add(sta_mac(1));
    // The first address is the wildcard BSSID, which a probe request may carry; the second belongs
    // to neither this access point nor a station of the test.
    const bytes broadcast(6, 0xff), other = {0x02, 9, 9, 9, 9, 9};
    recv_mlme(r, mgmt(4, sta_mac(1), ssid_ie(), false, broadcast));
    ASSERT_EQ(count_sent(false, 5), 1u);
    // This reference into host.sent holds until another frame is sent, so it must not be used
    // after the checks that follow directly.
    const Sent &probe = *last_mgmt();
    // A probe response has an 8-byte timestamp and a 2-byte beacon interval before the capability
    // field, which puts that field at 24 + 10 = 34.
    EXPECT_EQ(probe.data[34] & 0x10, 0x10) << "Privacy";
    // The length byte of an element does not count the two bytes of its own header, hence the + 2.
    bytes rsn = bytes(auth._impl.rsnie, auth._impl.rsnie + auth._impl.rsnie[1] + 2);
    EXPECT_NE(std::search(probe.data.begin(), probe.data.end(), rsn.begin(), rsn.end()),
              probe.data.end());

    // Neither this probe for a foreign BSSID nor the Deauthentication with a broadcast BSSID may
    // be answered; the count stays at the one probe response.
    recv_mlme(r, mgmt(4, sta_mac(1), ssid_ie(), false, other));
    recv_mlme(r, mgmt(12, sta_mac(1), {1, 0}, false, broadcast));
    EXPECT_EQ(count_sent(false), 1u);
    EXPECT_TRUE(logged("bytes to BSSID 02:09:09:09:09:09"));
    // A frame another station sent does not touch this record.
    recv_mlme(r, auth_req(sta_mac(2)));
    EXPECT_TRUE(logged("from 02:00:00:00:01:02"));
    EXPECT_EQ(count_sent(false), 1u);
    // Malformed: an element running past the end.
    recv_mlme(r, assoc_req(sta_mac(1), {0, 40, 'x'}));
    // The SSID element claims 40 bytes and one follows, so the request has to be dropped before
    // its elements are used.
    EXPECT_TRUE(logged("Discarding malformed MLME frame"));
}

// Frames that once reached a precondition assertion: each answers with its
// status (or not at all) and changes nothing.
TEST_F(Auth, StationFramesNeverAbort)
{
    dot11_auth_config c = make_config(Bss{});
    c.dot11RSNAConfigAuthenticationSuite[1] = DOT11_AKM_FT_PSK; // enabled, not served
    c.dot11RSNAConfigPairwiseCipher[1] = DOT11_CIPHER_TKIP;
    c.dot11RSNAConfigPairwiseCipher[2] = GCMP; // enabled, no key length here
    // Init must accept suites that it cannot serve for this BSS; refusing them is left to the
    // moment a station asks for one.
    ASSERT_EQ(init(c), 0);
    const bytes good = rsn_ie(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, DOT11_AKM_PSK);

    // The order counts: the setup below uses >= and == and the continuation uses <=, so a new
    // start has to go where it fits in the sequence.
    enum start { FRESH, AUTHENTICATED, MID_HANDSHAKE };
    struct row {
        const char *name;
        start from;
        std::function<bytes(const bytes &sta)> frame;
        int status; // -1: no answer
    };
    // The first row adds a one-rate element so that its request differs from the one already
    // answered and cannot pass as a plain retransmission.
    const row rows[] = {
        {"second association mid-handshake", MID_HANDSHAKE,
         [&](const bytes &s) { return assoc_req(s, cat({ssid_ie(), {1, 1, 0x82}, good})); }, -1},
        {"cipher change mid-handshake", MID_HANDSHAKE,
         [&](const bytes &s) {
             // TKIP is enabled as a pairwise cipher above, so it is the running handshake, not the
             // configuration, that keeps this request from being taken up.
             return assoc_req(s, cat({ssid_ie(), rsn_ie(DOT11_CIPHER_CCMP, DOT11_CIPHER_TKIP,
                                                        DOT11_AKM_PSK)}));
         },
         -1},
        {"bad SSID mid-handshake", MID_HANDSHAKE,
         [&](const bytes &s) { return assoc_req(s, cat({ssid_ie("VEVIRARE-H28"), good})); }, 40},
        {"algorithm 1 mid-handshake", MID_HANDSHAKE,
         [](const bytes &s) { return auth_req(s, 1); }, 13},
        {"sequence 3 mid-handshake", MID_HANDSHAKE,
         [](const bytes &s) { return auth_req(s, 0, 3); }, 14},
        {"AKM enabled but not served", MID_HANDSHAKE,
         [&](const bytes &s) {
             // The suite is enabled in slot 1, yet the answer must be 43, invalid AKM, and the
             // handshake under way must survive it.
             return assoc_req(s, cat({ssid_ie(), rsn_ie(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP,
                                                        DOT11_AKM_FT_PSK)}));
         },
         43},
        {"cipher without a key length", MID_HANDSHAKE,
         [&](const bytes &s) {
             // Status 42 stands for an invalid pairwise cipher. The refusal has to come before the
             // selected cipher is overwritten, which the comparison with the snapshot below
             // verifies.
             return assoc_req(s, cat({ssid_ie(), rsn_ie(DOT11_CIPHER_CCMP, GCMP, DOT11_AKM_PSK)}));
         },
         42},
        {"association before authentication", FRESH,
         [&](const bytes &s) { return assoc_req(s, cat({ssid_ie(), good})); }, -1},
        {"bad SSID before authentication", FRESH,
         [&](const bytes &s) { return assoc_req(s, cat({ssid_ie("x"), good})); }, 40},
        {"algorithm 1 after authentication", AUTHENTICATED,
         [](const bytes &s) { return auth_req(s, 1); }, 13},
        {"not served after authentication", AUTHENTICATED,
         [&](const bytes &s) {
             return assoc_req(s, cat({ssid_ie(), rsn_ie(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP,
                                                        DOT11_AKM_FT_PSK)}));
         },
         43},
    };
    unsigned n = 1;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh address per row keeps state and cached responses of one station from reaching
        // the next.
        bytes s = sta_mac(n++);
        dot11_rsna *r = add(s);
        recv_mlme(r, mgmt(4, s, ssid_ie())); // the first frame starts the machine
        if (row.from >= AUTHENTICATED)
            recv_mlme(r, auth_req(s));
        if (row.from == MID_HANDSHAKE) {
            recv_mlme(r, assoc_req(s, cat({ssid_ie(), good})));
            // If the setup did not get this far, the comparisons below would hold for the wrong
            // reason, so the test stops here.
            ASSERT_EQ(r->r1kh_state, DOT11_FT_PTK_START);
        }
        uint8_t state = r->r1kh_state;
        uint32_t flags = state_flags(r);
        uint32_t cipher = r->mib.dot11RSNAPairwiseCipherSelected;
        // The element is copied by value. Keeping the pointer would compare the buffer with itself
        // and miss a change made in place.
        bytes rsnie = r->rsnie ? bytes(r->rsnie, r->rsnie + r->rsnie[1] + 2) : bytes();
        // Counts frames of both kinds, so "no answer" also rules out a repeated message 1/4.
        size_t sent = host.sent.size();
        recv_mlme(r, row.frame(s));
        if (row.status < 0) {
            EXPECT_EQ(host.sent.size(), sent) << "no answer";
        } else {
            // Earlier frames were answered too. Without this check last_mgmt() could return an old
            // response and its status would be taken for the new one.
            ASSERT_GT(host.sent.size(), sent);
            EXPECT_EQ(status_of(*last_mgmt()), unsigned(row.status));
        }
        EXPECT_EQ(r->r1kh_state, state);
        EXPECT_EQ(state_flags(r), flags);
        EXPECT_EQ(r->mib.dot11RSNAPairwiseCipherSelected, cipher);
        EXPECT_EQ(r->rsnie ? bytes(r->rsnie, r->rsnie + r->rsnie[1] + 2) : bytes(), rsnie);
        // The station goes on from where it was, up to its handshake.
        if (row.from == FRESH)
            recv_mlme(r, auth_req(s));
        if (row.from <= AUTHENTICATED)
            recv_mlme(r, assoc_req(s, cat({ssid_ie(), good})));
        EXPECT_EQ(r->r1kh_state, DOT11_FT_PTK_START);
        // Authorized must still be missing, since no station here answers message 1/4.
        EXPECT_EQ(state_flags(r), DOT11_Authenticated | DOT11_Associated);
        release(r);
    }
    EXPECT_EQ(auth._impl.GNoStations, 0u);
}

TEST_F(Auth, ReleaseLeavesNothingBehind)
{
    struct row {
        const char *name;
        bool security;
        const char *release_in; // callback to release from, or null
    };
    // The rows differ in the depth of the call stack at release: from plain test code, or from
    // inside a callback that the library is still running.
    const row rows[] = {
        {"open BSS, associated", false, nullptr},
        {"open BSS, from the authorize callback", false, "authorize"},
        {"open BSS, from the associate callback", false, "associate"},
        {"PSK, from the send of message 1/4", true, "send_eapol"},
        {"PSK, from the deauthenticated callback", true, "deauthenticated"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(init(Bss{DOT11_AKM_PSK, DOT11_CIPHER_CCMP, row.security}), 0);
        // Another record stays in the station list while r leaves, so the release must unlink r
        // without harming its neighbour.
        dot11_rsna *other = join(2);
        dot11_rsna *r = add(sta_mac(1));
        bool released = false;
        if (row.release_in) {
            // The callback will free the record. Left in the fixture's map it would be released
            // and freed again in TearDown().
            forget(r);
            host.on_event = [&](const std::string &what, dot11_rsna *who) {
                if (who == r && what == row.release_in && !released) {
                    // Set before the call, because the release may raise events for the same
                    // station and the handler would otherwise enter it a second time.
                    released = true;
                    dot11_auth_release_sta(r);
                    free(r); // the host's record is gone for good
                }
            };
        }
        recv_mlme(r, auth_req(sta_mac(1)));
        // The access point's own element is sent back as the station's, which always fits the
        // configuration.
        bytes rsn = row.security ? bytes(auth._impl.rsnie,
                                         auth._impl.rsnie + auth._impl.rsnie[1] + 2)
                                 : bytes();
        // From the first frame on r may already be freed, so each further use of it is guarded by
        // released or by the row having no release_in.
        if (!released)
            recv_mlme(r, assoc_req(sta_mac(1), cat({ssid_ie(), rsn})));
        if (row.release_in && !released) // deauthenticate: leave through a Deauthentication
            recv_mlme(r, mgmt(12, sta_mac(1), {3, 0}));
        if (!row.release_in)
            release(r);
        else
            EXPECT_TRUE(released);
        // The handler has done its work; other is released without it.
        host.on_event = nullptr;
        release(other);
        EXPECT_TRUE(list_isempty(&auth.stations));
        EXPECT_EQ(auth._impl.GNoStations, 0u);
        EXPECT_EQ(auth._impl.GKeyDoneStations, 0u);
        dot11_auth_cleanup(&auth);
        // This row has been cleaned up here, so TearDown() must not do it again.
        initialised = false;
        EXPECT_TRUE(host.timers.empty());
        // Checked after the cleanup: packets kept for retransmission or as cached responses must
        // be back in the pool by now.
        EXPECT_EQ(pool->info.memUsedObjects, 0u);
        // Keys are filed by station address, and the next row uses the same addresses again.
        host.unicast.clear();
    }
}

TEST_F(Auth, CallsFromInsideCallbacksAreDeferred)
{
    ASSERT_EQ(init(Bss{0, 0, false}), 0);
    dot11_rsna *r = add(sta_mac(1));
    host.on_event = [&](const std::string &what, dot11_rsna *who) {
        // At this moment the library is in the middle of the association, which makes both calls
        // below re-entrant.
        if (what == "associate" && who == r) {
            // A frame now would be looked at half-way: it is dropped.
            recv_mlme(r, mgmt(12, sta_mac(1), {3, 0}));
            dot11_auth_disconnect(r, 8);
        }
    };
    recv_mlme(r, auth_req(sta_mac(1)));
    recv_mlme(r, assoc_req(sta_mac(1), ssid_ie()));
    host.on_event = nullptr;
    EXPECT_TRUE(logged("Dropping Deauth from 02:00:00:00:01:01 while busy"));
    // The disconnect was taken up by the running driver with its reason.
    EXPECT_EQ(r->r1kh_state, DOT11_R1_START);
    // The reason is 8, from the disconnect, and not the 3 carried by the dropped Deauthentication
    // frame.
    EXPECT_EQ(status_of(*last_mgmt()), 8u);
    EXPECT_EQ(subtype(*last_mgmt()), 12u);
    EXPECT_EQ(auth.config.dot11DeauthenticateReason, 8u);
}

TEST_F(Auth, RetriesStopAtACountOf255)
{
    dot11_auth_config c = make_config(Bss{});
    // 255 is the top of an eight-bit range, where a counter of that width has no room left to go
    // past the limit.
    c.dot11RSNAConfigPairwiseUpdateCount = 255;
    ASSERT_EQ(init(c), 0);
    dot11_rsna *r = add(sta_mac(1));
    recv_mlme(r, auth_req(sta_mac(1)));
    recv_mlme(r, assoc_req(sta_mac(1), cat({ssid_ie(), rsn_ie(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP,
                                                               DOT11_AKM_PSK)})));
    // No answer ever: one 1/4 a second, the SA timeout moved out of the way.
    host.timers.at(&r->sa_timer).at += 10000000;
    // 255 tries at one a second end well before 300 rounds; the bound turns a handshake that never
    // gives up into a failed check instead of an endless loop.
    for (int i = 0; i < 300 && r->r1kh_state != DOT11_R1_START; i++)
        host.advance(1000);
    EXPECT_EQ(r->r1kh_state, DOT11_R1_START);
    // The first transmission counts towards the limit: one plus 254 retries makes 255, which is
    // why the last retry logged is number 254.
    EXPECT_EQ(count_sent(true), 255u);
    // Reason 15 is the 4-way handshake timeout.
    EXPECT_EQ(status_of(*last_mgmt()), 15u);
    EXPECT_EQ(auth.config.dot11RSNA4WayHandshakeFailures, 1u);
    EXPECT_TRUE(logged("[retry 254]"));
}

TEST_F(Auth, ZeroDurations)
{
    dot11_auth_config c = make_config(Bss{});
    c.dot11RSNAConfigGroupRekeyTime = 0;
    c.dot11RSNAConfigSATimeout = 0;
    ASSERT_EQ(init(c), 0);
    dot11_rsna *r = add(sta_mac(1));
    recv_mlme(r, auth_req(sta_mac(1)));
    // The first frame from a station sets up the group key, before any association.
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    EXPECT_FALSE(host.armed(&auth.rekey_timer)) << "rekey time 0: no time-based rekey";
    // A fatal check, because due_in() throws for a timer that is not armed.
    ASSERT_TRUE(host.armed(&r->sa_timer));
    EXPECT_EQ(host.due_in(&r->sa_timer), 60000u) << "SATimeout 0: the default";
    EXPECT_EQ(host.group.current, 0) << "first GTK installed with index 1";

    dot11_rsna *s = add(sta_mac(2));
    // The authenticator goes first here and its stations after it, s without having received a
    // frame. The records must remain fit for release once the cleanup is done.
    dot11_auth_cleanup(&auth);
    release(r);
    release(s);
    c.dot11RSNAConfigGroupRekeyTime = 3600;
    c.dot11RSNAConfigSATimeout = 5;
    // The same object is initialised again, so the cleanup must have left it reusable.
    ASSERT_EQ(init(c), 0);
    r = add(sta_mac(1));
    recv_mlme(r, auth_req(sta_mac(1)));
    ASSERT_TRUE(host.armed(&auth.rekey_timer));
    EXPECT_EQ(host.due_in(&auth.rekey_timer), 3600000u);
    EXPECT_EQ(host.due_in(&r->sa_timer), 5000u);
    // A timer due exactly at the end of the interval still fires, so 5000 ms is enough for the 5 s
    // timeout.
    host.advance(5000);
    EXPECT_TRUE(logged("Security association timer expired for STA 02:00:00:00:01:01"));
    EXPECT_EQ(r->r1kh_state, DOT11_R1_START);
}

TEST_F(Auth, GroupRekeyWithoutStationsSwapsTheIndex)
{
    ASSERT_EQ(init(Bss{}), 0);
    dot11_rsna *r = add(sta_mac(1));
    recv_mlme(r, auth_req(sta_mac(1)));
    // Index 1 lives in slot 0. The 16 bytes of the CCMP key are copied now for comparison with the
    // key installed later.
    bytes first(host.group.slot[0].key, host.group.slot[0].key + 16);
    // One day of virtual time. The station is authenticated but not associated, so nobody has to
    // confirm the new key and the rekey can finish by itself.
    host.advance(86400u * 1000);
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    EXPECT_EQ(auth._impl.GN, 2);
    // The group key index alternates between 1 and 2, and the host stores it at index - 1, so a GN
    // of 2 means slot 1.
    EXPECT_EQ(host.group.current, 1);
    EXPECT_NE(bytes(host.group.slot[1].key, host.group.slot[1].key + 16), first);
}

} // namespace
