// Fast BSS transition between two authenticators that share SSID, mobility
// domain, R0KH-ID and PSK, with a Python FT-PSK station that computes the
// key hierarchy, MICs and key wrap itself: the FT initial association
// (tshark opens its traffic), FT authentication over the air and over the
// DS (RRB frames carried between the two), the reassociation with its MIC
// and GTK, the deadline, and requests that must change nothing.
#include <memory>

#include "dot11_auth_testhost.h"
#include "dot11_crypto_testutil.h"

using namespace authtest;

namespace
{

// Only the last byte differs from the address the station is started with as its BSSID. route
// sends a station frame to r2 when its destination equals this value, and to r1 otherwise.
const bytes bssid2 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr char r0kh[] = "r0kh.example";

// Both APs are configured here, so they agree on R0KH-ID and mobility domain and differ only in
// the address b. The copy of r0kh takes 13 bytes with its terminating NUL, while r0khIdLength
// counts the 12 characters alone; the key derivation must use the latter.
dot11_auth_config ft_config(const bytes &b)
{
    dot11_auth_config c = make_config(Bss{DOT11_AKM_FT_PSK, DOT11_CIPHER_CCMP});
    memcpy(c.dot11StationID, b.data(), 6);
    c.authOptions |= DOT11_AUTH_FT_ACTIVATED | DOT11_AUTH_FT_OVER_DS;
    memcpy(c.dot11FTR0KeyHolderID, r0kh, sizeof r0kh);
    c.r0khIdLength = uint8_t(strlen(r0kh));
    c.dot11FTMobilityDomainID = 1;
    return c;
}

class Ft;
// The send_ds callbacks are static and receive no fixture pointer, so they reach the running test
// through this one. SetUp sets it, and TearDown clears it last.
Ft *g_ft = nullptr;

class Ft : public AuthFixture
{
  protected:
    void SetUp() override
    {
        AuthFixture::SetUp();
        REQUIRE_PYTHON("scapy.all cryptography");
        g_ft = this;
    }
    // Some tests also call this by hand between the rows of a loop, so r2 is set back to null
    // after it is freed. It must run before events is cleared, because the checks here read that
    // list.
    void TearDown() override
    {
        // The station checks every element, name, MIC and key it gets.
        for (auto &e : events) {
            EXPECT_NE(e.compare(0, 5, "error"), 0) << e;
            EXPECT_NE(e.compare(0, 20, "event pmkid-mismatch"), 0) << e;
        }
        // Unlike r1, r2 is not entered in stations, so it is released and freed here, before the
        // authenticator it belongs to is cleaned up.
        if (r2) {
            dot11_auth_release_sta(r2);
            free(r2);
            r2 = nullptr;
        }
        if (initialised2)
            dot11_auth_cleanup(&auth2);
        AuthFixture::TearDown();
        g_ft = nullptr;
    }

    // The number passed on is the AP the frame comes from; route delivers it to the other side.
    static void send_ds1(dot11_auth *, packet *p) { g_ft->queue_ds(1, p); }
    static void send_ds2(dot11_auth *, packet *p) { g_ft->queue_ds(2, p); }
    // Copies the bytes out and leaves the packet itself alone. Delivery waits for route, so one
    // authenticator is not entered from inside the other's send callback.
    void queue_ds(int from, packet *p)
    {
        bytes b(p->length);
        packet_read(p, 0, b.size(), b.data());
        ds.push_back({from, b});
    }

    // Both access points; the station joins the first.
    void start(dot11_auth_config c1, dot11_auth_config c2)
    {
        // Each AP gets its own cache and callback, which is how a queued frame's origin is known.
        // Host and pool are shared by both.
        cache1.send_ds = send_ds1;
        cache2.send_ds = send_ds2;
        auto ops = host.ops();
        ASSERT_EQ(dot11_auth_init(&auth, &c1, &ops, &cache1, pool), 0);
        initialised = true;
        ASSERT_EQ(dot11_auth_init(&auth2, &c2, &ops, &cache2, pool), 0);
        initialised2 = true;
        // With one host serving two authenticators, the second one's keys are read apart from the
        // first's: host.group2 for its GTK, and the "/2" entry of host.unicast for its pairwise
        // key.
        host.second = &auth2;
        py = std::make_unique<Station>(std::vector<std::string>{
            "--sta", "02:00:00:00:01:01", "--bssid", "02:00:00:00:00:01", "--ssid", ssid,
            "--passphrase", passphrase, "--akm", "ft-psk", "--cipher", "ccmp", "--r0kh", r0kh});
        r1 = static_cast<dot11_rsna *>(calloc(1, sizeof(dot11_rsna)));
        dot11_auth_init_sta(&auth, r1, sta_mac(1).data());
        stations[to_hex(sta_mac(1))] = r1;
        // The same station address is used at both APs. The stations map is keyed by that address,
        // so it can hold just one of the two records, and that is r1.
        r2 = static_cast<dot11_rsna *>(calloc(1, sizeof(dot11_rsna)));
        dot11_auth_init_sta(&auth2, r2, sta_mac(1).data());
        // Recording covers the initial association alone, so capture holds the frames of one
        // handshake with the first AP and none of the later transition.
        record = true;
        say("start");
        record = false;
    }
    void start() { start(ft_config(bssid), ft_config(bssid2)); }

    // One command to the station, then frames both ways until all is quiet.
    void say(const std::string &line) { route(py->cmd(line)); }
    // Each round first empties the station's output into the APs, then carries the DS frames, then
    // hands the station what the APs sent. Replies from the station join q for the next round. The
    // loop ends after a round that moved no DS or AP frame and left q empty.
    void route(const std::vector<std::string> &lines)
    {
        std::deque<std::string> q(lines.begin(), lines.end());
        for (;;) {
            while (!q.empty()) {
                std::string l = q.front();
                q.pop_front();
                auto sp = l.find(' ');
                std::string kind = l.substr(0, sp);
                if (kind != "mgmt" && kind != "eapol") {
                    events.push_back(l);
                    continue;
                }
                bytes f = from_hex(l.substr(sp + 1));
                // The destination sits at a different place in each kind: bytes 0 to 5 of the
                // Ethernet header for EAPOL, bytes 4 to 9 (Address 1, after frame control and
                // duration) for a management frame.
                bool to2 = bytes(f.begin() + (kind == "eapol" ? 0 : 4),
                                 f.begin() + (kind == "eapol" ? 6 : 10)) == bssid2;
                // A management frame for which drop_to_ap returns true is lost before it is
                // recorded or delivered. With no function set, nothing is dropped.
                if (kind == "mgmt" && drop_to_ap && drop_to_ap(f))
                    continue;
                if (record)
                    kind == "eapol" ? capture_eapol(false, f) : capture.push_back(f);
                if (kind == "eapol")
                    recv_tods(to2 ? r2 : r1, f);
                else
                    recv_mlme(to2 ? r2 : r1, f);
            }
            bool more = false;
            while (!ds.empty()) {
                // The pair is copied, not referenced: the entry is erased on the next line, and
                // recv_tods below may append the second AP's answer to ds while f is still in use.
                auto [from, f] = ds.front();
                ds.erase(ds.begin());
                more = true;
                rrb.push_back(f);
                if (from == 1) {
                    // A request for the second AP: its host names the peer.
                    memcpy(r2->ft_peer, f.data() + 6, 6);
                    recv_tods(r2, f);
                } else {
                    // A response: the first AP passes it to the station.
                    packet *p = make(f);
                    // Decapsulation has to leave a plain management frame, since the result is
                    // given to the station as "mgmt", just like a frame received over the air.
                    EXPECT_EQ(dot11_decap_rrb(p), 0);
                    bytes m(p->length);
                    packet_read(p, 0, m.size(), m.data());
                    packet_release(p);
                    relayed.push_back(m);
                    auto out = py->cmd("mgmt " + to_hex(m));
                    q.insert(q.end(), out.begin(), out.end());
                }
            }
            // delivered persists between calls, so a frame in host.sent is handed over once. A
            // test that replaces host must set it back to 0, or the first frames of the new host
            // would be skipped.
            while (delivered < host.sent.size()) {
                Sent s = host.sent[delivered++];
                more = true;
                if (record)
                    s.eapol ? capture_eapol(true, s.data) : capture.push_back(s.data);
                auto out = py->cmd(std::string(s.eapol ? "eapol " : "mgmt ") + to_hex(s.data));
                q.insert(q.end(), out.begin(), out.end());
            }
            if (!more && q.empty())
                break;
        }
    }
    // Moving the clock may fire timers that send frames; the empty route call then delivers those
    // without a new station command.
    void wait(uint64_t ms)
    {
        host.advance(ms);
        route({});
    }

    // Compares prefixes, so a caller can leave off trailing fields: "event gtk 1" also matches a
    // line that goes on with the RSC and key.
    bool said(const std::string &e) const
    {
        for (auto &l : events)
            if (l.compare(0, e.size(), e) == 0)
                return true;
        return false;
    }
    std::string last_event(const std::string &e) const
    {
        // Searches from the newest event, because a refused attempt leaves its own "event
        // reassociated" line ahead of the later successful one. Without a match the result is
        // empty, which makes the callers' comparisons fail cleanly.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->compare(0, e.size(), e) == 0)
                return *it;
        return "";
    }
    static bool authorized(const dot11_rsna *r) { return (r->flags & DOT11_Authorized) != 0; }
    // Management frames the second AP sent, of one subtype.
    size_t sent2(unsigned sub) const
    {
        size_t n = 0;
        // Both APs send through the same host, so the transmitter in bytes 10 to 15 (Address 2)
        // picks out the second. EAPOL entries are ruled out first because those offsets mean
        // something else in an Ethernet frame.
        for (auto &s : host.sent)
            n += !s.eapol && subtype(s) == sub && bytes(s.data.begin() + 10, s.data.begin() + 16) == bssid2;
        return n;
    }

    // Rebuilds an Ethernet EAPOL frame as tshark would see it on the air: the 14-byte Ethernet
    // header goes, and an 802.11 header plus LLC/SNAP with EtherType 0x888e takes its place. The
    // station is the Ethernet destination in frames from the AP and the source in the others.
    void capture_eapol(bool from_ap, const bytes &f)
    {
        bytes sta(f.begin() + (from_ap ? 0 : 6), f.begin() + (from_ap ? 6 : 12));
        capture.push_back(cat({hdr(from_ap, sta, false), {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0x8e},
                               bytes(f.begin() + 14, f.end())}));
    }
    // Builds a 24-byte data header. The flag byte holds 0x02 for From DS or 0x01 for To DS, plus
    // 0x40 when protected, and the first two addresses swap with the direction. The sequence
    // number fills the upper 12 bits of its field, above the fragment number: 0x123 becomes the
    // bytes 0x30, 0x12.
    bytes hdr(bool from_ap, const bytes &sta, bool protect)
    {
        uint16_t sn = seq++;
        const bytes server = {0x02, 0, 0, 0, 0, 0x0a};
        uint8_t fc1 = uint8_t((from_ap ? 0x02 : 0x01) | (protect ? 0x40 : 0));
        return cat({{0x08, fc1, 0, 0}, from_ap ? sta : bssid, from_ap ? bssid : sta, server,
                    {uint8_t(sn << 4), uint8_t(sn >> 4)}});
    }

    dot11_auth auth2 = {};
    bool initialised2 = false;
    dot11_auth_cache cache1 = {}, cache2 = {};
    dot11_rsna *r1 = nullptr, *r2 = nullptr;
    std::unique_ptr<Station> py;
    // ds holds frames still to be carried, with the AP they came from (1 or 2), and route drains
    // it. rrb keeps a copy of those carried, in order, for tests to inspect.
    std::vector<std::pair<int, bytes>> ds;
    std::vector<bytes> rrb, relayed;
    std::vector<std::string> events;
    std::function<bool(const bytes &)> drop_to_ap;
    size_t delivered = 0;
    bool record = false;
    std::vector<bytes> capture;
    uint16_t seq = 1;
    testsupport::TempDir tmp;
};

TEST_F(Ft, InitialAssociationCarriesTheFtHierarchy)
{
    REQUIRE_PROGRAM("tshark");
    start();
    ASSERT_TRUE(authorized(r1));
    EXPECT_EQ(r1->r1kh_state, DOT11_FT_PTK_INIT_DONE);
    EXPECT_TRUE(logged("uses FT initial authentication"));
    // 1209600 is 0x127500 and does not fit in 16 bits; a field cut to its low half would show up
    // here as 29952.
    EXPECT_TRUE(said("event tie 2 1209600")) << "the key lifetime, all 32 bits";
    EXPECT_TRUE(said("event tie 1 1000")) << "the reassociation deadline";
    EXPECT_TRUE(said("event gtk 1"));
    // tshark derives PMK-R0, PMK-R1 and the PTK from the passphrase and the
    // handshake's elements, and opens the station's traffic.
    auto keys = py->cmd("keys");
    std::istringstream in(keys.at(0));
    std::string word, ptk_hex;
    in >> word >> ptk_hex;
    bytes ptk = from_hex(ptk_hex);
    ASSERT_EQ(ptk.size(), 48u);
    KeySlots &k = host.unicast[to_hex(sta_mac(1))];
    // current is used as an index just below, so a negative value, meaning no key in use, has to
    // stop the test.
    ASSERT_GE(k.current, 0);
    // The 48-byte PTK is KCK, KEK and temporal key, 16 bytes each, so the key the host must have
    // installed is bytes 32 to 47.
    EXPECT_EQ(to_hex(k.slot[k.current].key, 16), to_hex(bytes(ptk.begin() + 32, ptk.end())));
    bytes payload(40, 0x42);
    packet *p = make(cat({hdr(true, sta_mac(1), true), dot11test::llc_experimental, payload}));
    ASSERT_EQ(dot11_ccmp_encrypt(&k.slot[k.current], p), 0);
    // The length is taken after encryption, since CCMP adds an 8-byte header and an 8-byte MIC to
    // the frame.
    bytes enc(p->length);
    packet_read(p, 0, enc.size(), enc.data());
    packet_release(p);
    capture.push_back(enc);
    // Setting FT_PCAP writes the capture to a path that outlives the test's temporary directory.
    std::string file = getenv("FT_PCAP") ? getenv("FT_PCAP") : tmp.file("ft.pcap");
    ASSERT_TRUE(dot11test::write_file(file, dot11test::radiotap_pcap(capture)));
    auto got = dot11test::tshark_payloads(
        file, {std::string("\"wpa-pwd\",\"") + passphrase + ":" + ssid + "\""});
    // One result per captured frame is expected, so the last one belongs to the encrypted frame
    // appended above. It can match the payload only if tshark arrived at the same temporal key
    // from the recorded handshake.
    ASSERT_EQ(got.size(), capture.size());
    EXPECT_EQ(got.back(), to_hex(payload));
}

TEST_F(Ft, TransitionOverTheAirAndOverTheDs)
{
    for (bool over_ds : {false, true}) {
        SCOPED_TRACE(over_ds ? "over the DS" : "over the air");
        start();
        ASSERT_TRUE(authorized(r1));
        say(over_ds ? "ft-ds 02:00:00:00:00:02" : "ft-air 02:00:00:00:00:02");
        EXPECT_TRUE(said("event ft-auth 0"));
        EXPECT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
        // Algorithm 2 is FT authentication; over the DS the same number carries the top bit as
        // well, 0x8000 | 2 = 0x8002.
        EXPECT_EQ(r2->auth_alg, over_ds ? 0x8002 : 2);
        if (over_ds) {
            EXPECT_TRUE(logged("requests over-the-DS FT authentication with 02:00:00:00:00:02"));
            EXPECT_TRUE(logged("uses over-the-DS FT authentication"));
            ASSERT_EQ(rrb.size(), 2u) << "the request and the response";
            EXPECT_EQ(rrb[1][14], 1) << "an RRB response";
            EXPECT_EQ(bytes(rrb[1].begin(), rrb[1].begin() + 6), bssid) << "to the first AP";
        }
        say("reassoc");
        std::string r = last_event("event reassociated");
        // The 21 characters include the space after the status, so this passes for status 0
        // followed by further fields and not for a status that merely begins with 0.
        ASSERT_EQ(r.substr(0, 21), "event reassociated 0 ") << r;
        EXPECT_EQ(r2->r1kh_state, DOT11_FT_HANDSHAKE_DONE);
        EXPECT_TRUE(authorized(r2));
        // The GTK subelement holds the second AP's installed GTK.
        const dot11_cipher &g = host.group2.slot[host.group2.current];
        EXPECT_EQ(r.substr(r.rfind(' ') + 1), to_hex(g.key, g.key_len));
        auto keys = py->cmd("keys");
        std::istringstream in(keys.at(0));
        std::string word, ptk_hex;
        in >> word >> ptk_hex;
        KeySlots &k = host.unicast[to_hex(sta_mac(1)) + "/2"];
        ASSERT_GE(k.current, 0);
        // 64 hex digits are the 32 bytes of KCK and KEK; what remains is the temporal key.
        EXPECT_EQ(to_hex(k.slot[k.current].key, 16), ptk_hex.substr(64));
        EXPECT_EQ(auth2._impl.GNoStations, 1u);
        EXPECT_TRUE(host.armed(&r2->sa_timer)) << "the inactivity check";

        // The second pass needs fresh authenticators and an empty host. TearDown comes first
        // because it still checks this pass's events, and delivered returns to 0 together with the
        // new, empty host.sent.
        TearDown();
        host = Host();
        SetUp();
        events.clear();
        rrb.clear();
        delivered = 0;
    }
}

// The key hierarchy both authenticators used, against the formulas of
// IEEE 802.11 computed with python3-cryptography: PMK-R0 and PMKR0Name from
// the PSK, PMK-R1 and PMKR1Name for each AP, the FT PTK of the transition.
const char ft_keys[] = R"(
import sys
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
def kdf(key, label, context, n):
    out = b''
    i = 1
    while len(out) < n:
        h = hmac.HMAC(key, hashes.SHA256())
        h.update(i.to_bytes(2, 'little') + label + context + (8 * n).to_bytes(2, 'little'))
        out += h.finalize()
        i += 1
    return out[:n]
def sha256_128(data):
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    return h.finalize()[:16]
f = open(sys.argv[1]).read().split()
pw, ssid, r0kh, sta, ap1, ap2, anonce, snonce = (bytes.fromhex(x) for x in f[:8])
mdid = int(f[8]).to_bytes(2, 'little')
xxkey = PBKDF2HMAC(hashes.SHA1(), 32, ssid, 4096).derive(pw)
r0 = kdf(xxkey, b'FT-R0', bytes([len(ssid)]) + ssid + mdid + bytes([len(r0kh)]) + r0kh + sta, 48)
pmk_r0, r0name = r0[:32], sha256_128(b'FT-R0N' + r0[32:])
print(r0name.hex())
for ap in (ap1, ap2):
    print(kdf(pmk_r0, b'FT-R1', ap + sta, 32).hex())
    print(sha256_128(b'FT-R1N' + r0name + ap + sta).hex())
pmk_r1 = kdf(pmk_r0, b'FT-R1', ap2 + sta, 32)
print(kdf(pmk_r1, b'FT-PTK', snonce + anonce + ap2 + sta, 48).hex())
)";

TEST_F(Ft, KeyHierarchyAgreesWithTheStandard)
{
    start();
    say("ft-air 02:00:00:00:00:02");
    say("reassoc");
    ASSERT_TRUE(authorized(r2));
    auto text = [](const char *s) { return to_hex(bytes(s, s + strlen(s))); };
    // The script takes its arguments by position: passphrase, SSID, R0KH-ID, station, both AP
    // addresses, ANonce and SNonce, all in hex. The final decimal 1 is the mobility domain and
    // must equal the one in ft_config. The nonces come from r2, as the PTK checked is that of the
    // transition.
    auto got = dot11test::ask_python(
        ft_keys, text(passphrase) + " " + text(ssid) + " " + text(r0kh) + " " +
                     to_hex(sta_mac(1)) + " " + to_hex(bssid) + " " + to_hex(bssid2) + " " +
                     to_hex(r2->ANonce, 32) + " " + to_hex(r2->SNonce, 32) + " 1\n");
    // The order is PMKR0Name, then PMK-R1 and PMKR1Name for the first AP, the same pair for the
    // second, and last the PTK.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(to_hex(r1->pmkr0_name, 16), got[0]) << "PMKR0Name";
    EXPECT_EQ(to_hex(r2->pmkr0_name, 16), got[0]) << "the same PMKR0Name at both";
    EXPECT_EQ(to_hex(r1->pmk, 32), got[1]) << "PMK-R1 of the first AP";
    EXPECT_EQ(to_hex(r1->pmkr1_name, 16), got[2]) << "PMKR1Name of the first AP";
    EXPECT_EQ(to_hex(r2->pmk, 32), got[3]) << "PMK-R1 of the second AP";
    EXPECT_EQ(to_hex(r2->pmkr1_name, 16), got[4]) << "PMKR1Name of the second AP";
    EXPECT_EQ(to_hex(r2->ptk, 48), got[5]) << "PTK of the transition";
}

// The GTK subelement of the Reassociation Response carries the group key's
// transmit counter as its RSC, least significant byte first.
TEST_F(Ft, TheGroupCounterGoesIntoTheGtkSubelement)
{
    start();
    // Set after the initial association, so only the transition sees it. The value
    // 0x0000010203040506 must reach the station as 06 05 04 03 02 01 00 00.
    host.group_tsc = 0x0000010203040506ull;
    say("ft-air 02:00:00:00:00:02");
    say("reassoc");
    std::string r = last_event("event reassociated");
    EXPECT_EQ(r.substr(0, 40), "event reassociated 0 1 0605040302010000 ") << r;
    EXPECT_TRUE(authorized(r2));
}

// A reassociation naming another R1KH-ID, or another PMKR1Name, is refused
// with its status (55, 53) and changes nothing; the genuine one completes.
TEST_F(Ft, ReassociationNamesAreChecked)
{
    start();
    say("ft-air 02:00:00:00:00:02");
    ASSERT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
    struct row {
        const char *how;
        const char *event;
        const char *message;
    };
    const row rows[] = {
        {"bad-r1kh", "event reassociated 55", "Invalid FTIE in FT Reassoc-Req from STA 02:00:00:00:01:01"},
        {"bad-pmkr1name", "event reassociated 53",
         "Invalid PMKR1Name in FT Reassoc-Req from STA 02:00:00:00:01:01"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.how);
        say(std::string("reassoc ") + row.how);
        // A whole-line comparison: a refusal reports its status and no further fields, so no GTK
        // came with it.
        EXPECT_EQ(last_event("event reassociated"), row.event);
        EXPECT_TRUE(logged(row.message));
        EXPECT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
        EXPECT_FALSE(authorized(r2));
        // The count spans both APs. The initial association installed one key for this station,
        // and a refused reassociation must not add a second.
        EXPECT_EQ(host.count_events("install_key " + to_hex(sta_mac(1))), 1u)
            << "only the first AP's key";
    }
    say("reassoc");
    EXPECT_EQ(last_event("event reassociated").substr(0, 21), "event reassociated 0 ");
    EXPECT_TRUE(authorized(r2));
}

TEST_F(Ft, BadMicGetsNoAnswerAndTheGoodOneCompletes)
{
    start();
    say("ft-air 02:00:00:00:00:02");
    ASSERT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
    // Subtype 3 is the Reassociation Response. The count is taken beforehand so that the check
    // concerns this one request.
    size_t before = sent2(3);
    say("reassoc bad-mic");
    EXPECT_TRUE(logged("Invalid MIC in FTIE from 02:00:00:00:01:01"));
    EXPECT_EQ(sent2(3), before) << "no Reassociation Response";
    EXPECT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
    say("reassoc");
    EXPECT_TRUE(said("event reassociated 0"));
    EXPECT_TRUE(authorized(r2));
}

TEST_F(Ft, ReassociationDeadline)
{
    struct row {
        const char *name;
        uint32_t deadline_tu;
        uint64_t expires_ms;
        const char *message;
    };
    // A TU is 1024 microseconds, so 1000 TU expire after 1024 ms. With a deadline of 0 the
    // security association timeout of 60000 ms ends the wait instead, and the logged message tells
    // the two apart.
    const row rows[] = {
        {"1000 TU", 1000, 1024, "Reassociation deadline timer expired for STA 02:00:00:00:01:01"},
        {"none: the SA timeout", 0, 60000,
         "Security association timer expired for STA 02:00:00:00:01:01"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        dot11_auth_config c2 = ft_config(bssid2);
        c2.dot11FTReassociationDeadline = row.deadline_tu;
        start(ft_config(bssid), c2);
        say("ft-air 02:00:00:00:00:02");
        ASSERT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
        say("reassoc bad-mic");
        // Stops one millisecond short, 1023 ms in the first row, where the state must still stand.
        // The single millisecond that follows must bring the expiry, which pins the deadline
        // exactly.
        wait(row.expires_ms - 1);
        EXPECT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
        wait(1);
        EXPECT_TRUE(logged(row.message));
        EXPECT_EQ(r2->r1kh_state, DOT11_R1_START);
        // A reassociation now finds nothing to complete.
        size_t before = sent2(3);
        say("reassoc");
        EXPECT_EQ(sent2(3), before);
        EXPECT_FALSE(authorized(r2));

        TearDown();
        host = Host();
        SetUp();
        events.clear();
        delivered = 0;
    }
}

// Requests from a station that is associated: each answered with its
// status, and nothing changes.
TEST_F(Ft, RefusedRequestsChangeNothing)
{
    dot11_auth_config c2 = ft_config(bssid2);
    // The second AP permits TKIP as well, so the refusal of "cipher=tkip" below comes from the
    // mismatch with the cipher already agreed, not from a cipher the AP does not offer.
    c2.dot11RSNAConfigPairwiseCipher[1] = DOT11_CIPHER_TKIP;
    start(ft_config(bssid), c2);
    ASSERT_TRUE(authorized(r1));
    // FT authentication with the first AP itself, naming another mobility domain.
    say("ft-air 02:00:00:00:00:01 7");
    // The trailing 7 in the command is the mobility domain the station names, where both APs are
    // configured with 1.
    EXPECT_TRUE(said("event ft-auth 54"));
    EXPECT_TRUE(logged("Invalid MDIE in FTAA request from STA 02:00:00:00:01:01"));
    EXPECT_TRUE(authorized(r1));
    EXPECT_EQ(r1->r1kh_state, DOT11_FT_PTK_INIT_DONE);
    EXPECT_EQ(r1->mib.dot11RSNAAuthenticationSuiteSelected, DOT11_AKM_FT_PSK);
    // A reassociation that asks for another pairwise cipher than the PMKSA's.
    say("ft-air 02:00:00:00:00:02");
    ASSERT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
    say("reassoc cipher=tkip");
    EXPECT_TRUE(said("event reassociated 42"));
    EXPECT_EQ(r2->r1kh_state, DOT11_FT_PMK_R1_SA_RECD);
    // 16 bytes is the CCMP temporal key; TKIP would need 32, so a changed length would show that
    // the refused request had taken effect.
    EXPECT_EQ(r2->pairwise_key_length, 16u);
    say("reassoc");
    EXPECT_TRUE(said("event reassociated 0"));
    EXPECT_TRUE(authorized(r2));
}

// FT Action frames that must not move anything: an FT Request over the air
// from a station that is not associated, or naming this AP as its target;
// from the DS anything but an FT Request.
TEST_F(Ft, FtActionsOnlyTravelForTheirOwnStations)
{
    start();
    ASSERT_TRUE(authorized(r1));
    // Builds an Action frame (subtype 13) whose body is category 6, action 1 for an FT Request,
    // then the station and the target AP.
    auto ft_request = [](const bytes &sta, const bytes &target) {
        return mgmt(13, sta, cat({{6, 1}, sta, target}));
    };
    auto *r = static_cast<dot11_rsna *>(calloc(1, sizeof(dot11_rsna)));
    dot11_auth_init_sta(&auth, r, sta_mac(2).data()); // -1 with a cache, usable all the same
    stations[to_hex(sta_mac(2))] = r;
    recv_mlme(r, auth_req(sta_mac(2)));
    // Counted after the Authentication exchange, so its answer is not mistaken for a reaction to
    // the FT Requests.
    size_t sent = host.sent.size();
    recv_mlme(r, ft_request(sta_mac(2), bssid2));
    EXPECT_TRUE(ds.empty()) << "a station that is only authenticated";
    recv_mlme(r1, ft_request(sta_mac(1), bssid));
    EXPECT_TRUE(ds.empty()) << "a request naming this AP";
    EXPECT_EQ(host.sent.size(), sent) << "nothing for the stations";
    EXPECT_EQ(r1->auth_alg, 0);
    EXPECT_TRUE(authorized(r1));
    // An FT Response passed to the second AP for the station: only
    // requests come from the DS.
    const bytes body = cat({{6, 2}, sta_mac(1), bssid2, {0, 0}});
    // After EtherType 0x890d come the type byte, the body length with its low byte first, the
    // sending AP's address and the body. The body is 2 + 6 + 6 + 2 = 16 bytes, and with a 24-byte
    // management header that gives the 40 bytes in the log message.
    recv_tods(r2, cat({bssid2, bssid, {0x89, 0x0d, 1, uint8_t(body.size()), 0}, bssid, body}));
    EXPECT_TRUE(logged("Discarding 802.11 MLME frame 40 bytes"));
    EXPECT_EQ(r2->r1kh_state, 0) << "no machine started for it";
    release(r);
}

TEST_F(Ft, InitRefusesAGroupCipherWithoutAKey)
{
    dot11_auth_config c = ft_config(bssid);
    c.dot11RSNAConfigGroupCipher = 0x08AC0F00; // GCMP: no GTK of its own here
    // Only the first authenticator is tried and start is not called, so r2 stays null and
    // initialised2 false; the guards in TearDown depend on that.
    EXPECT_EQ(init(c), -1);
    EXPECT_TRUE(logged("Fast BSS Transition requires a TKIP or CCMP group cipher"));
}

} // namespace
