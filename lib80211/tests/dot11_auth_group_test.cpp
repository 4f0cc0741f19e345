// Group keys with several Python stations: a rekey reaches every station
// with the GTK the host installed (tshark opens broadcast traffic under it),
// a rekey asked for during another one waits for it, a host that cannot
// tell the group counter deauthenticates nobody, strict rekeying follows
// only stations that held the GTK; TKIP countermeasures on the virtual clock.
#include <memory>

#include "dot11_auth_testhost.h"
#include "dot11_crypto_testutil.h"

using namespace authtest;

namespace
{

constexpr uint16_t INFO_TYPE = 1u << 3;

bool is_group(const Sent &s)
{
    return s.eapol && !((s.data[14 + 6]) & INFO_TYPE);
}

// A BSS that rekeys every minute, well inside the stations' idle limit.
dot11_auth_config minute_rekey(const Bss &b = Bss{})
{
    dot11_auth_config c = make_config(b);
    c.dot11RSNAConfigGroupRekeyTime = 60;
    return c;
}
constexpr uint64_t REKEY_MS = 60000;

class Group : public AuthFixture
{
  protected:
    void SetUp() override
    {
        AuthFixture::SetUp();
        REQUIRE_PYTHON("scapy.all cryptography");
    }
    void TearDown() override
    {
        for (auto &[mac, p] : peers)
            for (auto &e : p.events) {
                EXPECT_NE(e.compare(0, 5, "error"), 0) << mac << ": " << e;
                EXPECT_NE(e.compare(0, 20, "event pmkid-mismatch"), 0) << mac << ": " << e;
            }
        AuthFixture::TearDown();
    }

    struct Peer {
        std::unique_ptr<Station> py;
        dot11_rsna *r = nullptr;
        std::vector<std::string> events;
    };

    Peer &join(unsigned n, const char *akm = "psk", const char *cipher = "ccmp")
    {
        char mac[18];
        bytes m = sta_mac(n);
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                 m[5]);
        Peer &p = peers[to_hex(m)];
        p.py = std::make_unique<Station>(std::vector<std::string>{
            "--sta", mac, "--bssid", "02:00:00:00:00:01", "--ssid", ssid, "--passphrase",
            passphrase, "--akm", akm, "--cipher", cipher});
        p.r = add(m);
        from(p, p.py->cmd("start"));
        pump();
        return p;
    }

    // Station output lines: frames go to the AP, the rest are its events.
    void from(Peer &p, const std::vector<std::string> &lines)
    {
        for (const auto &l : lines) {
            auto sp = l.find(' ');
            std::string kind = l.substr(0, sp);
            if (kind == "mgmt" || kind == "eapol") {
                bytes f = from_hex(l.substr(sp + 1));
                if (record && kind == "eapol" && p.r == peers.begin()->second.r)
                    capture_eapol(false, f);
                if (kind == "eapol")
                    recv_tods(p.r, f);
                else
                    recv_mlme(p.r, f);
            } else {
                p.events.push_back(l);
            }
        }
    }
    // Hands every frame the AP sent to its station, until all is quiet;
    // `hold` keeps frames back.
    void pump()
    {
        while (delivered < host.sent.size()) {
            Sent s = host.sent[delivered++];
            auto it = peers.find(s.sta);
            if (it == peers.end() || !it->second.py)
                continue;
            if (hold && hold(s)) {
                held.push_back(s);
                continue;
            }
            if (record && s.eapol && it == peers.begin())
                capture_eapol(true, s.data);
            from(it->second, it->second.py->cmd((s.eapol ? "eapol " : "mgmt ") + to_hex(s.data)));
        }
    }
    void give(const Sent &s)
    {
        Peer &p = peers.at(s.sta);
        from(p, p.py->cmd((s.eapol ? "eapol " : "mgmt ") + to_hex(s.data)));
        pump();
    }
    void wait(uint64_t ms)
    {
        host.advance(ms);
        pump();
    }
    std::string gtk_of(Peer &p)
    {
        auto keys = p.py->cmd("keys");
        EXPECT_EQ(keys.size(), 1u);
        std::istringstream in(keys.empty() ? "" : keys[0]);
        std::string word, ptk, gtk;
        in >> word >> ptk >> gtk;
        return gtk;
    }
    std::string installed_gtk() const
    {
        if (host.group.current < 0)
            return "";
        const dot11_cipher &g = host.group.slot[host.group.current];
        return to_hex(g.key, g.key_len);
    }
    bool said(const Peer &p, const std::string &e) const
    {
        for (auto &l : p.events)
            if (l.compare(0, e.size(), e) == 0)
                return true;
        return false;
    }
    static bool authorized(const dot11_rsna *r) { return (r->flags & DOT11_Authorized) != 0; }

    // EAPOL of the first station as 802.11 data frames for tshark.
    void capture_eapol(bool from_ap, const bytes &f)
    {
        bytes sta(f.begin() + (from_ap ? 0 : 6), f.begin() + (from_ap ? 6 : 12));
        capture.push_back(cat({hdr(from_ap, sta, false), {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0x8e},
                               bytes(f.begin() + 14, f.end())}));
    }
    bytes hdr(bool from_ap, const bytes &a1, bool protect)
    {
        uint16_t sn = seq++;
        const bytes server = {0x02, 0, 0, 0, 0, 0x0a};
        uint8_t fc1 = uint8_t((from_ap ? 0x02 : 0x01) | (protect ? 0x40 : 0));
        return cat({{0x08, fc1, 0, 0}, from_ap ? a1 : bssid, from_ap ? bssid : a1, server,
                    {uint8_t(sn << 4), uint8_t(sn >> 4)}});
    }

    std::map<std::string, Peer> peers;
    std::function<bool(const Sent &)> hold;
    std::vector<Sent> held;
    size_t delivered = 0;
    bool record = false;
    std::vector<bytes> capture;
    uint16_t seq = 1;
    testsupport::TempDir tmp;
};

TEST_F(Group, RekeyReachesEveryStationAndTsharkOpensBroadcasts)
{
    REQUIRE_PROGRAM("tshark");
    ASSERT_EQ(init(minute_rekey()), 0);
    record = true;
    for (unsigned n = 1; n <= 3; n++)
        ASSERT_TRUE(authorized(join(n).r));
    std::string first = installed_gtk();
    ASSERT_FALSE(first.empty());
    wait(REKEY_MS); // the time-based rekey
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    EXPECT_EQ(auth._impl.GN, 2);
    std::string now = installed_gtk();
    EXPECT_NE(now, first);
    for (auto &[mac, p] : peers) {
        SCOPED_TRACE(mac);
        EXPECT_EQ(gtk_of(p), now);
        EXPECT_TRUE(said(p, "event gtk 2"));
        EXPECT_FALSE(said(p, "event deauth"));
        EXPECT_TRUE(authorized(p.r));
        EXPECT_EQ(p.r->gtk_state, DOT11_IDLE);
    }
    EXPECT_EQ(host.count_events("deauthorize"), 0u);

    // A broadcast under the installed GTK: tshark learnt it from the group
    // handshake of the first station.
    bytes payload(48, 0x5a);
    const bytes bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    packet *p = make(cat({hdr(true, bcast, true), dot11test::llc_experimental, payload}));
    ASSERT_EQ(dot11_ccmp_encrypt(&host.group.slot[host.group.current], p), 0);
    bytes enc(p->length);
    packet_read(p, 0, enc.size(), enc.data());
    packet_release(p);
    capture.push_back(enc);
    std::string file = tmp.file("group.pcap");
    ASSERT_TRUE(dot11test::write_file(file, dot11test::radiotap_pcap(capture)));
    auto got = dot11test::tshark_payloads(
        file, {std::string("\"wpa-pwd\",\"") + passphrase + ":" + ssid + "\""});
    ASSERT_EQ(got.size(), capture.size());
    EXPECT_EQ(got.back(), to_hex(payload));
}

// A GTK request while the stations are still being given a new GTK: the
// second rekey follows the first, and everyone ends with the installed key.
TEST_F(Group, RequestDuringARekeyWaitsForIt)
{
    ASSERT_EQ(init(minute_rekey()), 0);
    for (unsigned n = 1; n <= 3; n++)
        join(n);
    std::string third = to_hex(sta_mac(3));
    hold = [&](const Sent &s) { return s.sta == third && is_group(s); };
    wait(REKEY_MS);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(auth._impl.group_state, DOT11_SETKEYS);
    ASSERT_EQ(auth._impl.GN, 2);
    Peer &one = peers.at(to_hex(sta_mac(1)));
    from(one, one.py->cmd("request 0 0 9"));
    pump();
    EXPECT_TRUE(logged("requested a new GTK - rekeying"));
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYS) << "the rekey in progress goes on";
    EXPECT_EQ(auth._impl.GN, 2);
    hold = nullptr;
    give(held[0]);
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    EXPECT_EQ(auth._impl.GN, 1) << "then the asked-for rekey";
    std::string now = installed_gtk();
    for (auto &[mac, p] : peers) {
        SCOPED_TRACE(mac);
        EXPECT_EQ(gtk_of(p), now);
        EXPECT_FALSE(said(p, "event deauth"));
    }
}

// A WPA station gets its GTK by a group handshake, whose RSC is the group
// key's transmit counter, least significant byte first.
TEST_F(Group, TheGroupCounterGoesIntoGroupMessage1)
{
    ASSERT_EQ(init(minute_rekey(Bss{DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_TKIP})), 0);
    host.group_tsc = 0x0000a1b2c3d4e5f6ull;
    Peer &one = join(1, "wpa-psk", "tkip");
    EXPECT_TRUE(said(one, "event gtk 1 f6e5d4c3b2a10000"));
    EXPECT_TRUE(authorized(one.r));
}

// A station that never answers Group 1/2 gets it GroupUpdateCount + 1
// times and is then deauthenticated with reason 16; the rekey completes
// without it.
TEST_F(Group, UnansweredGroupHandshakeEndsWithReason16)
{
    ASSERT_EQ(init(minute_rekey()), 0);
    Peer &one = join(1);
    Peer &two = join(2);
    std::string second = to_hex(sta_mac(2));
    hold = [&](const Sent &s) { return s.sta == second && is_group(s); };
    wait(REKEY_MS);
    for (int i = 0; i < 10 && !said(two, "event deauth"); i++)
        wait(1000);
    EXPECT_TRUE(said(two, "event deauth 16"));
    EXPECT_EQ(held.size(), auth.config.dot11RSNAConfigGroupUpdateCount + 1u);
    EXPECT_FALSE(authorized(two.r));
    EXPECT_EQ(two.r->r1kh_state, DOT11_R1_START);
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    EXPECT_EQ(auth._impl.GKeyDoneStations, 0u);
    EXPECT_TRUE(authorized(one.r));
    EXPECT_EQ(gtk_of(one), installed_gtk());
    EXPECT_FALSE(said(one, "event deauth"));
}

// Packet-based rekeying: each minute the group counter is read; 999 packets
// of 1000 re-arm the check, 1000 schedule the rekey at once.
TEST_F(Group, PacketCountSchedulesARekey)
{
    dot11_auth_config c = make_config(Bss{});
    c.authOptions = (c.authOptions & ~DOT11_AUTH_REKEY_METHOD_MASK) |
                    (3u << DOT11_AUTH_REKEY_METHOD_SHIFT);
    c.dot11RSNAConfigGroupRekeyPackets = 1000;
    ASSERT_EQ(init(c), 0);
    Peer &one = join(1);
    ASSERT_TRUE(authorized(one.r));
    ASSERT_TRUE(host.armed(&auth.packet_timer));
    EXPECT_EQ(host.due_in(&auth.packet_timer), 60000u);
    EXPECT_FALSE(host.armed(&auth.rekey_timer)) << "no time-based rekey";
    host.group_tsc = 999;
    wait(60000);
    EXPECT_FALSE(logged("Scheduling GTK rekeying"));
    EXPECT_EQ(auth._impl.GN, 1);
    ASSERT_TRUE(host.armed(&auth.packet_timer));
    EXPECT_EQ(host.due_in(&auth.packet_timer), 60000u);
    host.group_tsc = 1000;
    wait(60000);
    EXPECT_TRUE(logged("Scheduling GTK rekeying in 0 sec"));
    EXPECT_EQ(auth._impl.GN, 2);
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    EXPECT_TRUE(said(one, "event gtk 2"));
    EXPECT_EQ(gtk_of(one), installed_gtk());
    EXPECT_TRUE(host.armed(&auth.packet_timer)) << "armed again after the rekey";
}

// A host that cannot tell the group counter: the first group handshake of a
// WPA station goes out with RSC 0 instead of not at all.
TEST_F(Group, NoGroupCounterStillDeliversTheGtk)
{
    ASSERT_EQ(init(minute_rekey(Bss{DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_TKIP})), 0);
    host.fail_tsc = true;
    Peer &one = join(1, "wpa-psk", "tkip");
    EXPECT_TRUE(logged("Failed to get GTK TSC"));
    EXPECT_TRUE(said(one, "event gtk 1 0000000000000000"));
    EXPECT_EQ(gtk_of(one), installed_gtk());
    EXPECT_FALSE(said(one, "event deauth"));
    EXPECT_TRUE(authorized(one.r));
}

// The GTK of a rekey is not installed until every station has it: its RSC
// is 0, and a station joining meanwhile gets it with RSC 0 in its 3/4.
TEST_F(Group, StationJoiningDuringARekeyGetsTheNewGtk)
{
    ASSERT_EQ(init(minute_rekey()), 0);
    join(1);
    join(2);
    std::string second = to_hex(sta_mac(2));
    hold = [&](const Sent &s) { return s.sta == second && is_group(s); };
    wait(REKEY_MS);
    ASSERT_EQ(auth._impl.group_state, DOT11_SETKEYS);
    EXPECT_TRUE(said(peers.at(to_hex(sta_mac(1))), "event gtk 2 0000000000000000"));
    Peer &three = join(3);
    EXPECT_TRUE(authorized(three.r));
    EXPECT_TRUE(said(three, "event gtk 2 0000000000000000"));
    hold = nullptr;
    give(held[0]);
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    std::string now = installed_gtk();
    for (auto &[mac, p] : peers) {
        SCOPED_TRACE(mac);
        EXPECT_EQ(gtk_of(p), now);
        EXPECT_FALSE(said(p, "event deauth"));
        EXPECT_TRUE(authorized(p.r));
    }
}

TEST_F(Group, StrictRekeyFollowsStationsThatHeldTheGtk)
{
    dot11_auth_config c = make_config(Bss{});
    c.authOptions |= DOT11_AUTH_REKEY_STRICT;
    ASSERT_EQ(init(c), 0);
    join(1);
    EXPECT_EQ(auth._impl.GN, 1) << "a station's first authentication rekeys nothing";
    Peer &two = join(2);
    EXPECT_EQ(auth._impl.GN, 1);
    EXPECT_FALSE(logged("GTK rekeying triggered by strict rekey mode"));
    // An authentication that never got a GTK leaves nothing to replace.
    dot11_rsna *r = add(sta_mac(4));
    recv_mlme(r, auth_req(sta_mac(4)));
    release(r);
    EXPECT_EQ(auth._impl.GN, 1);
    // A station that held it leaves: a new GTK for the others.
    recv_mlme(two.r, mgmt(12, sta_mac(2), {3, 0}));
    pump();
    EXPECT_TRUE(logged("GTK rekeying triggered by strict rekey mode"));
    EXPECT_EQ(auth._impl.GN, 2);
    EXPECT_EQ(gtk_of(peers.at(to_hex(sta_mac(1)))), installed_gtk());
}

// TKIP countermeasures on the virtual clock.
TEST_F(Group, CountermeasuresNeedTwoFailuresWithinAMinute)
{
    struct row {
        const char *name;
        uint64_t start_ms; // the clock at the first failure
        int gap_s;         // -1: one failure only
        bool invoked;
    };
    const row rows[] = {
        {"one failure", 1000000, -1, false},
        {"59 s apart", 1000000, 59, true},
        {"61 s apart", 1000000, 61, false},
        {"59 s apart in the first second of the clock", 500, 59, true},
        {"one failure in the first second of the clock", 500, -1, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        host = Host();
        g_host = &host;
        host.now_ms = row.start_ms;
        host.set_clock();
        dot11_auth_config c = make_config(Bss{DOT11_AKM_PSK, DOT11_CIPHER_TKIP});
        ASSERT_EQ(init(c), 0);
        dot11_rsna *r = add(sta_mac(1));
        recv_mlme(r, auth_req(sta_mac(1))); // the BSS machines start
        dot11_auth_mic_failure(&auth);
        EXPECT_EQ(auth._impl.countermeasures_state, DOT11_COUNTERMEASURES_INIT);
        if (row.gap_s >= 0) {
            host.advance(uint64_t(row.gap_s) * 1000);
            dot11_auth_mic_failure(&auth);
        }
        EXPECT_EQ(auth.config.dot11RSNATKIPCounterMeasuresInvoked, row.invoked ? 1u : 0u);
        EXPECT_EQ((auth._impl.countermeasures & DOT11_CM_ACTIVE) != 0, row.invoked);
        release(r);
        dot11_auth_cleanup(&auth);
        initialised = false;
        host.timers.clear();
    }
}

TEST_F(Group, CountermeasuresBlockTkipForAMinuteThenRekey)
{
    ASSERT_EQ(init(Bss{DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_TKIP}), 0);
    Peer &one = join(1, "wpa-psk", "tkip");
    ASSERT_TRUE(authorized(one.r));
    // The station reports a Michael failure; the same report again is a replay.
    auto report = one.py->cmd("request 0 1 5");
    from(one, report);
    from(one, report);
    pump();
    EXPECT_TRUE(logged("Remote TKIP MIC error from STA 02:00:00:00:01:01"));
    EXPECT_TRUE(logged("Discarding EAPOL-Key request from 02:00:00:00:01:01 with replay counter 5"));
    EXPECT_EQ(auth.config.dot11RSNATKIPCounterMeasuresInvoked, 0u);
    EXPECT_EQ(auth.config.dot11RSNAStatsTKIPRemoteMICFailures, 1u);
    // A second, genuine one 30 s later.
    wait(30000);
    from(one, one.py->cmd("request 0 1 6"));
    pump();
    EXPECT_EQ(auth.config.dot11RSNATKIPCounterMeasuresInvoked, 1u);
    EXPECT_TRUE(logged("Disconnecting STA 02:00:00:00:01:01 due to TKIP countermeasures"));
    EXPECT_TRUE(said(one, "event deauth 24"));
    EXPECT_FALSE(authorized(one.r));
    EXPECT_EQ(auth._impl.countermeasures_state, DOT11_COUNTERMEASURES_WAIT);

    // TKIP associations are refused with 46 until the hold expires.
    bytes wpa = {221, 22, 0x00, 0x50, 0xf2, 0x01, 1, 0};
    for (auto part : {suite(DOT11_CIPHER_WPA_TKIP), bytes{1, 0}, suite(DOT11_CIPHER_WPA_TKIP),
                      bytes{1, 0}, suite(DOT11_AKM_WPA_PSK)})
        wpa.insert(wpa.end(), part.begin(), part.end());
    const bytes tkip = cat({ssid_ie(), wpa});
    dot11_rsna *r = add(sta_mac(2));
    recv_mlme(r, auth_req(sta_mac(2)));
    recv_mlme(r, assoc_req(sta_mac(2), tkip));
    EXPECT_EQ(status_of(*last_mgmt()), 46u);
    EXPECT_TRUE(logged("Association for STA 02:00:00:00:01:02 denied due to TKIP countermeasures"));
    uint8_t gn = auth._impl.GN;
    host.advance(59000);
    recv_mlme(r, assoc_req(sta_mac(2), tkip, true));
    EXPECT_EQ(status_of(*last_mgmt()), 46u) << "59 s into the hold";
    EXPECT_EQ(auth._impl.GN, gn);
    host.advance(1000);
    EXPECT_EQ(auth._impl.countermeasures_state, DOT11_COUNTERMEASURES_INIT);
    EXPECT_EQ(auth._impl.countermeasures & DOT11_CM_ACTIVE, 0);
    EXPECT_NE(auth._impl.GN, gn) << "a rekey follows the hold at once";
    recv_mlme(r, auth_req(sta_mac(2))); // its security association timed out meanwhile
    recv_mlme(r, assoc_req(sta_mac(2), tkip));
    EXPECT_EQ(subtype(*last_mgmt()), 1u);
    EXPECT_EQ(status_of(*last_mgmt()), 0u);
    delivered = host.sent.size();
}

} // namespace
