// The authenticator against a Python station that computes PMK, PTK, MICs
// and key data from first principles: RSN-CCMP (PSK, PSK-SHA256) and
// WPA-TKIP handshakes whose installed keys equal the station's and whose
// following traffic tshark opens with the passphrase alone; the faults a
// station (or someone next to it) can cause; releases mid-handshake.
#include <memory>

#include "dot11_auth_testhost.h"
#include "dot11_crypto_testutil.h"

using namespace authtest;

namespace
{

// Bits of the 16-bit Key Information field. INFO_TYPE is set in pairwise frames and clear in group
// ones, and INFO_INSTALL picks 3/4 out of the AP's pairwise messages.
constexpr uint16_t INFO_TYPE = 1u << 3, INFO_INSTALL = 1u << 6, INFO_REQUEST = 1u << 11;

// The offset is 14 bytes of Ethernet header, 4 of EAPOL header and 1 of descriptor type, after
// which Key Information follows high byte first. There is no length check, so pass only whole
// EAPOL-Key frames.
uint16_t key_info(const bytes &eth)
{
    return uint16_t(eth[14 + 5] << 8 | eth[14 + 6]);
}

// Bit 8 says that the frame has a MIC. The AP has no PTK to compute one with before 2/4 arrives,
// so among its pairwise frames a clear bit means 1/4.
bool is_msg1(const bytes &eth)
{
    uint16_t i = key_info(eth);
    return (i & INFO_TYPE) && !(i & (1u << 8));
}
bool is_msg3(const bytes &eth)
{
    return (key_info(eth) & INFO_TYPE) && (key_info(eth) & INFO_INSTALL);
}
bool is_group(const bytes &eth)
{
    return !(key_info(eth) & INFO_TYPE);
}

// One way to join. akm and cipher configure the Python station and bss the authenticator, so the
// two halves must describe the same network. tk_len is how many bytes of the PTK, from offset 32,
// make up the temporal key: 16 for CCMP, 32 for TKIP, which has its Michael keys in there too.
struct scenario {
    const char *name;
    const char *akm; // the station's word
    const char *cipher;
    Bss bss;
    size_t tk_len;
};

const scenario rsn_ccmp = {"RSN, PSK, CCMP", "psk", "ccmp", {DOT11_AKM_PSK, DOT11_CIPHER_CCMP},
                           16};
// The order matters: the release test takes the WPA entry as scenarios[2].
const scenario scenarios[] = {
    rsn_ccmp,
    {"RSN, PSK-SHA256, CCMP", "psk-sha256", "ccmp", {DOT11_AKM_PSK_SHA256, DOT11_CIPHER_CCMP}, 16},
    {"WPA, PSK, TKIP", "wpa-psk", "tkip", {DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_TKIP}, 32},
};

// Joins the authenticator and the Python station by passing frames between them in memory. Tests
// set from_station or to_station to lose, delay or alter single frames, then look at the AP's
// state, the simulated host and the lines the station printed.
class Stations : public AuthFixture
{
  protected:
    void SetUp() override
    {
        AuthFixture::SetUp();
        REQUIRE_PYTHON("scapy.all cryptography");
    }

    std::unique_ptr<Station> spawn(const scenario &s, const char *pass = passphrase,
                                   unsigned n = 1, const std::vector<std::string> &extra = {})
    {
        // Six pairs of hex digits, five colons and the terminating null make 18.
        char mac[18];
        bytes m = sta_mac(n);
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                 m[5]);
        std::vector<std::string> args = {"--sta",   mac,  "--bssid", "02:00:00:00:00:01",
                                         "--ssid",  ssid, "--passphrase", pass,
                                         "--akm",   s.akm, "--cipher", s.cipher};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Station>(args);
    }

    // Carries frames both ways until neither side has more to say.  The
    // hooks may keep a frame back (return false).
    void feed(Station &py, dot11_rsna *r, const std::vector<std::string> &first)
    {
        // q holds lines the station printed: "mgmt" or "eapol" followed by the frame in hex, or
        // something else, which is taken as an event.
        std::deque<std::string> q(first.begin(), first.end());
        for (;;) {
            // The station's lines are used up before the AP's frames are looked at. What the AP
            // sends meanwhile piles up in host.sent and is picked up below.
            while (!q.empty()) {
                std::string l = q.front();
                q.pop_front();
                // Without a space in the line, find gives npos and the whole line becomes the
                // kind, so it ends up among the events.
                auto sp = l.find(' ');
                std::string kind = l.substr(0, sp);
                if (kind == "mgmt" || kind == "eapol") {
                    bytes f = from_hex(l.substr(sp + 1));
                    // Noted before the hook runs, so station_frames also has the frames that a
                    // hook drops.
                    station_frames.push_back(l);
                    // The hook gets f by reference and may change it before the AP sees it. A
                    // frame dropped here does not reach the capture, since to_ap does the
                    // recording.
                    if (from_station && !from_station(kind == "eapol", f))
                        continue;
                    to_ap(r, kind == "eapol", f);
                } else {
                    events.push_back(l);
                }
            }
            // Both sides are quiet: q is empty and each frame in host.sent has had its turn.
            if (delivered == host.sent.size())
                break;
            while (delivered < host.sent.size()) {
                // The index moves on before the hook decides, so a frame kept back is not offered
                // again by a later feed; only give passes it on.
                Sent s = host.sent[delivered++];
                // Unlike the station's dropped frames, an AP frame that is kept back is in the
                // capture all the same.
                record(s.eapol, true, s.data);
                if (to_station && !to_station(s)) {
                    held.push_back(s);
                    continue;
                }
                auto more = py.cmd(std::string(s.eapol ? "eapol " : "mgmt ") + to_hex(s.data));
                q.insert(q.end(), more.begin(), more.end());
            }
        }
    }
    // Hands a kept-back AP frame to the station after all.
    void give(Station &py, dot11_rsna *r, const Sent &s)
    {
        // The frame itself goes past to_station and is not recorded a second time, but whatever
        // the AP sends in answer meets the hooks as usual.
        feed(py, r, py.cmd(std::string(s.eapol ? "eapol " : "mgmt ") + to_hex(s.data)));
    }
    // Moves the clock and carries what the timers made the AP send.
    void wait(Station &py, dot11_rsna *r, uint64_t ms)
    {
        host.advance(ms);
        // With no station lines to start from, feed goes straight to what the timers left in
        // host.sent.
        feed(py, r, {});
    }
    void to_ap(dot11_rsna *r, bool eapol, const bytes &f)
    {
        // Recording here and not in feed puts frames that a test injects by calling to_ap into the
        // capture as well.
        record(eapol, false, f);
        if (eapol)
            recv_tods(r, f);
        else
            recv_mlme(r, f);
    }
    // Everything goes into the capture as 802.11 frames: EAPOL as data
    // frames with LLC/SNAP.
    void record(bool eapol, bool from_ap, const bytes &f)
    {
        // Management frames are 802.11 frames already.
        if (!eapol) {
            capture.push_back(f);
            return;
        }
        // The station is the destination (bytes 0 to 5) of the AP's frames and the source (bytes 6
        // to 11) of its own.
        bytes sta(f.begin() + (from_ap ? 0 : 6), f.begin() + (from_ap ? 6 : 12));
        // The 14 bytes of Ethernet header give way to the 802.11 header and LLC/SNAP with
        // EtherType 0x888e. EAPOL is recorded unprotected, even once keys are installed.
        capture.push_back(cat({data_hdr(from_ap, sta, false), {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0x8e},
                               bytes(f.begin() + 14, f.end())}));
    }
    bytes data_hdr(bool from_ap, const bytes &sta, bool protect)
    {
        uint16_t sn = seq++;
        // 0x02 is From DS, 0x01 To DS and 0x40 Protected Frame.
        uint8_t fc1 = uint8_t((from_ap ? 0x02 : 0x01) | (protect ? 0x40 : 0));
        const bytes server = {0x02, 0, 0, 0, 0, 0x0a};
        // The address order depends on the direction: receiver, transmitter, then the far end
        // behind the AP, which is the source going down and the destination going up. The sequence
        // number sits above four fragment bits, low byte first: 0x123 becomes 0x30 0x12.
        return cat({{0x08, fc1, 0, 0}, from_ap ? sta : bssid, from_ap ? bssid : sta, server,
                    {uint8_t(sn << 4), uint8_t(sn >> 4)}});
    }

    // Counts what the AP sent since host was last replaced, whether or not the station got it. The
    // eapol test has to come first, because the predicates read fixed EAPOL-Key offsets.
    size_t ap_eapol(std::function<bool(const bytes &)> which) const
    {
        size_t n = 0;
        for (auto &s : host.sent)
            n += s.eapol && which(s.data);
        return n;
    }
    bool station_said(const std::string &e) const
    {
        // Compares only the beginning, so "event gtk 1" also finds a line that goes on with the
        // RSC.
        for (auto &l : events)
            if (l.compare(0, e.size(), e) == 0)
                return true;
        return false;
    }
    bool authorized(const dot11_rsna *r) const { return (r->flags & DOT11_Authorized) != 0; }

    // A joined, authorized station.
    std::pair<std::unique_ptr<Station>, dot11_rsna *> complete(const scenario &s)
    {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that has to return one.
        EXPECT_EQ(init(s.bss), 0);
        auto py = spawn(s);
        dot11_rsna *r = add(sta_mac(1));
        feed(*py, r, py->cmd("start"));
        EXPECT_TRUE(authorized(r));
        return {std::move(py), r};
    }

    testsupport::TempDir tmp;
    // 802.11 frames in the order they were recorded; the tshark comparison relies on that order to
    // match frames with payloads.
    std::vector<bytes> capture;
    std::vector<std::string> events;
    std::vector<std::string> station_frames;
    // AP frames refused by to_station, in the order sent. give does not remove them, so tests
    // clear the list before they count again from index 0.
    std::vector<Sent> held;
    // Returning false loses the frame. An empty function lets everything through.
    std::function<bool(bool eapol, bytes &f)> from_station;
    std::function<bool(const Sent &)> to_station;
    // Index in host.sent of the first frame not yet offered to the station. It must go back to 0
    // whenever host is replaced: feed stops only when it equals the size, so a larger value would
    // keep it looping.
    size_t delivered = 0;
    uint16_t seq = 1;
};

TEST_F(Stations, HandshakesInstallTheStationsKeysAndTsharkOpensTheTraffic)
{
    REQUIRE_PROGRAM("tshark");
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        auto [py, r] = complete(s);
        EXPECT_EQ(r->r1kh_state, DOT11_FT_PTK_INIT_DONE);
        EXPECT_EQ(r->gtk_state, DOT11_IDLE);
        EXPECT_TRUE(station_said("event associated 0"));
        EXPECT_TRUE(station_said("event ptk-installed"));
        EXPECT_TRUE(station_said("event gtk 1")) << "the GTK (WPA: by a group handshake)";
        EXPECT_EQ(r->flags & DOT11_GTKNeeded, 0u);
        EXPECT_TRUE(host.armed(&r->sa_timer)) << "inactivity check";
        EXPECT_EQ(host.due_in(&r->sa_timer), 299000u);
        ASSERT_TRUE(host.armed(&r->pmk_timer));
        // 70 percent of 43200 s is 30240 s, so 30240000 ms. The simulated clock has not moved
        // since the handshake, so the full delay is still left.
        EXPECT_EQ(host.due_in(&r->pmk_timer), 43200u * 70 / 100 * 1000);

        auto keys = py->cmd("keys");
        ASSERT_EQ(keys.size(), 1u);
        std::istringstream in(keys[0]);
        std::string word, ptk_hex, gtk_hex;
        in >> word >> ptk_hex >> gtk_hex;
        bytes ptk = from_hex(ptk_hex), gtk = from_hex(gtk_hex);
        // Key slots are filed under the station's MAC in hex; a negative current means that no
        // slot has been activated.
        KeySlots &k = host.unicast[to_hex(sta_mac(1))];
        ASSERT_GE(k.current, 0) << "the pairwise key was activated";
        dot11_cipher &tk = k.slot[k.current];
        // The first 32 bytes of the PTK are the KCK and KEK, which protect the handshake itself.
        // The temporal key is bytes 32 to 47 with CCMP and 32 to 63 with TKIP.
        EXPECT_EQ(to_hex(tk.key, tk.key_len), to_hex(bytes(ptk.begin() + 32, ptk.begin() + 32 + s.tk_len)));
        ASSERT_GE(host.group.current, 0);
        dot11_cipher &g = host.group.slot[host.group.current];
        EXPECT_EQ(to_hex(g.key, g.key_len), to_hex(gtk));

        // Unicast traffic both ways: the AP's side with the installed key,
        // the station's with its own PTK.
        dot11_cipher sta_tk = {};
        // Built from the station's own PTK bytes, not from the installed slot, so the uplink
        // frames do not depend on the AP's copy of the key.
        ASSERT_EQ(dot11_cipher_init(&sta_tk, ptk.data() + 32, s.tk_len, 0, s.bss.cipher, false), 0);
        // One empty entry for each handshake frame already captured keeps payloads[i] in step with
        // capture[i]; empty entries are skipped in the comparison.
        std::vector<bytes> payloads(capture.size());
        for (int i = 0; i < 4; i++) {
            // Frames 0 and 2 go down and 1 and 3 go up. Lengths 40 to 43 and fill bytes 0x30 to
            // 0x33 make each payload distinct, so a mix-up would show.
            bool from_ap = i % 2 == 0;
            bytes payload(40 + i, uint8_t(0x30 + i));
            bytes plain = cat({data_hdr(from_ap, sta_mac(1), true), dot11test::llc_experimental,
                               payload});
            packet *p = make(plain);
            dot11_cipher *c = from_ap ? &tk : &sta_tk;
            // TKIP's Michael MIC is a step of its own that must come before encryption; CCMP makes
            // its MIC while encrypting.
            if (c->kind == DOT11_CIPHER_KIND_TKIP) {
                ASSERT_EQ(dot11_tkip_enmic(c, p), 0);
            }
            ASSERT_EQ(c->kind == DOT11_CIPHER_KIND_TKIP ? dot11_tkip_encrypt(c, p)
                                                        : dot11_ccmp_encrypt(c, p),
                      0);
            // Sized only now, because encryption has added its header and trailer to the packet.
            bytes enc(p->length);
            packet_read(p, 0, enc.size(), enc.data());
            packet_release(p);
            capture.push_back(enc);
            payloads.push_back(payload);
        }
        dot11_cipher_clear(&sta_tk);
        std::string file = tmp.file("auth.pcap");
        ASSERT_TRUE(dot11test::write_file(file, dot11test::radiotap_pcap(capture)));
        // tshark gets no keys, only passphrase and SSID. It has to derive the PTK from the
        // handshake at the front of the same capture, so a wrong nonce or MIC there would leave
        // the data frames closed.
        auto got = dot11test::tshark_payloads(
            file, {std::string("\"wpa-pwd\",\"") + passphrase + ":" + ssid + "\""});
        ASSERT_EQ(got.size(), capture.size());
        for (size_t i = 0; i < capture.size(); i++)
            if (!payloads[i].empty()) {
                EXPECT_EQ(got[i], to_hex(payloads[i])) << "frame " << i + 1;
            }

        // Back to a blank state for the next scenario: the station goes before the authenticator,
        // and both before the host they call into. A capture left over would put the old handshake
        // and payload indexes in front of the new ones.
        release(r);
        dot11_auth_cleanup(&auth);
        initialised = false;
        host = Host();
        g_host = &host;
        capture.clear();
        events.clear();
        delivered = 0;
    }
}

TEST_F(Stations, TamperedMessage2IsDroppedAndTheGenuineOneCompletes)
{
    ASSERT_EQ(init(rsn_ccmp.bss), 0);
    auto py = spawn(rsn_ccmp);
    dot11_rsna *r = add(sta_mac(1));
    bool tampered = false;
    // The forged 2/4 reaches the AP from inside the hook, just ahead of the genuine one. tampered
    // is set first so that this happens once.
    from_station = [&](bool eapol, bytes &f) {
        if (eapol && !tampered) {
            tampered = true;
            bytes forged = f;
            // The nonce starts 17 bytes into the EAPOL frame: 4 of header, 1 of type, 2 of Key
            // Information, 2 of key length and 8 of replay counter. The MIC is left as it was and
            // no longer fits.
            forged[14 + 17] ^= 0x01; // another SNonce, the same replay counter
            to_ap(r, true, forged);
            EXPECT_FALSE(authorized(r));
            EXPECT_EQ(r->r1kh_state, DOT11_FT_PTK_CALC_NEGOTIATING);
        }
        return true;
    };
    feed(*py, r, py->cmd("start"));
    EXPECT_TRUE(tampered);
    EXPECT_TRUE(logged("Invalid MIC in EAPOL-Key from 02:00:00:00:01:01"));
    EXPECT_TRUE(authorized(r));
    // A single 1/4 shows that the genuine message completed the same handshake, with no
    // retransmission or restart.
    EXPECT_EQ(ap_eapol(is_msg1), 1u);
}

TEST_F(Stations, LateMessage2AfterMessage3DoesNotAuthorize)
{
    ASSERT_EQ(init(rsn_ccmp.bss), 0);
    auto py = spawn(rsn_ccmp);
    dot11_rsna *r = add(sta_mac(1));
    // Keep back the first 1/4 and the 3/4.
    to_station = [&](const Sent &s) {
        // The count already includes the frame in question: it is 1 when the first 1/4 comes by,
        // which is kept back, and 2 for the retransmission, which passes.
        return !s.eapol || !((is_msg1(s.data) && ap_eapol(is_msg1) == 1) || is_msg3(s.data));
    };
    feed(*py, r, py->cmd("start"));
    wait(*py, r, 1000); // 1/4 again, answered; 3/4 kept back
    // held[0] is the first 1/4 and held[1] the 3/4.
    ASSERT_EQ(held.size(), 2u);
    ASSERT_EQ(r->r1kh_state, DOT11_FT_PTK_CALC_NEGOTIATING3);
    to_station = nullptr;
    give(*py, r, held[0]); // the station answers the stale 1/4 with a good 2/4
    // Counter 1 belongs to the first 1/4 and is still accepted, so the frame gets past the replay
    // check. The AP is waiting for 4/4, though, and a valid 2/4 must not be taken for it.
    EXPECT_TRUE(logged("Accepting EAPOL-Key from 02:00:00:00:01:01 with replay counter 1"));
    EXPECT_FALSE(authorized(r));
    EXPECT_EQ(r->r1kh_state, DOT11_FT_PTK_CALC_NEGOTIATING3);
    give(*py, r, held[1]);
    EXPECT_TRUE(authorized(r));
}

// Message 2/4 made malformed, each with a MIC made anew over its bytes by
// the algorithm its own Key Information names (so that only the check in
// question stands in its way): each is dropped before it touches the
// handshake, which the genuine message then completes.
TEST_F(Stations, MalformedKeyFramesChangeNothing)
{
    ASSERT_EQ(init(rsn_ccmp.bss), 0);
    auto py = spawn(rsn_ccmp);
    dot11_rsna *r = add(sta_mac(1));
    bytes msg2;
    // Takes the first 2/4 away and lets everything after it pass. The clock stands still, so no
    // retransmission follows and the AP stays waiting for this message.
    from_station = [&](bool eapol, bytes &f) {
        if (!eapol || !msg2.empty())
            return true;
        msg2 = f;
        return false;
    };
    feed(*py, r, py->cmd("start"));
    ASSERT_FALSE(msg2.empty());
    ASSERT_EQ(r->r1kh_state, DOT11_FT_PTK_START);
    from_station = nullptr;

    // From E on: body length at 2 and 3, descriptor type at 4, Key Information at 5 and 6 with the
    // descriptor version in the low three bits, key data length at 97 and 98.
    constexpr size_t E = 14; // behind the Ethernet header
    struct row {
        const char *name;
        std::function<void(bytes &)> change;
        std::string message;
    };
    // Built after msg2 is caught, because the expected texts are computed from its lengths. Adding
    // one to the low byte of a body length of 117, for example, must be reported as 118. The
    // version rows replace only the low three bits: 0x0a becomes 0x09 or 0x0b.
    const row rows[] = {
        {"body length beyond the frame", [](bytes &f) { f[E + 3]++; },
         "Discarding EAPOL-Key with bad length " + std::to_string((msg2[E + 2] << 8 | msg2[E + 3]) + 1)},
        {"descriptor type 3", [](bytes &f) { f[E + 4] = 3; },
         "Discarding EAPOL-Key with bad desc type 3"},
        {"key descriptor version 1 (HMAC-MD5)", [](bytes &f) { f[E + 6] = uint8_t((f[E + 6] & ~7) | 1); },
         "EAPOL-Key with bad version 1"},
        {"key descriptor version 3 (AES-CMAC)", [](bytes &f) { f[E + 6] = uint8_t((f[E + 6] & ~7) | 3); },
         "EAPOL-Key with bad version 3"},
        {"key data length beyond the frame", [](bytes &f) { f[E + 98]++; },
         "Discarding EAPOL-Key with bad key data length " +
             std::to_string((msg2[E + 97] << 8 | msg2[E + 98]) + 1)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        bytes f = msg2;
        row.change(f);
        // Replies with one "eapol" line; the six characters cut off below are that word and its
        // space.
        auto lines = py->cmd("remic " + to_hex(f));
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].compare(0, 6, "eapol "), 0) << lines[0];
        to_ap(r, true, from_hex(lines[0].substr(6)));
        EXPECT_TRUE(logged(row.message));
        EXPECT_EQ(r->r1kh_state, DOT11_FT_PTK_START);
        EXPECT_EQ(r->replies, 0u) << "counted as the station's reply";
        EXPECT_EQ(ap_eapol(is_msg3), 0u);
    }
    // The untouched message still counts as the answer to the first 1/4, so none of the malformed
    // ones used up its replay counter.
    feed(*py, r, {"eapol " + to_hex(msg2)});
    EXPECT_TRUE(authorized(r));
    EXPECT_EQ(ap_eapol(is_msg1), 1u);
}

// The group key's transmit counter reaches the station in message 3/4 as
// the RSC, least significant byte first.
TEST_F(Stations, TheGroupCounterGoesIntoMessage3)
{
    // Set before the handshake, since 3/4 is built during it. The eight RSC bytes expected are bc
    // 9a 78 56 34 12 00 00.
    host.group_tsc = 0x0000123456789abcull;
    auto [py, r] = complete(rsn_ccmp);
    EXPECT_TRUE(station_said("event gtk 1 bc9a785634120000"));
}

TEST_F(Stations, RetransmittedMessage4IsHarmless)
{
    auto [py, r] = complete(rsn_ccmp);
    // A key installed again would appear as a further host event, so the count must stay the same.
    size_t evs = host.events.size();
    ASSERT_FALSE(station_frames.empty());
    std::string last = station_frames.back(); // 4/4
    to_ap(r, true, from_hex(last.substr(6)));
    // 1/4 went out with counter 1 and 3/4 with counter 2. The first 4/4 has already answered
    // counter 2, so a repeat no longer matches anything outstanding.
    EXPECT_TRUE(logged("with unexpected replay counter 2"));
    EXPECT_EQ(host.events.size(), evs);
    EXPECT_TRUE(authorized(r));
    EXPECT_EQ(r->r1kh_state, DOT11_FT_PTK_INIT_DONE);
}

TEST_F(Stations, WrongPskRunsOutOfRetries)
{
    ASSERT_EQ(init(rsn_ccmp.bss), 0);
    // Another passphrase gives another PMK and so another KCK: each 2/4 arrives with a MIC that
    // the AP cannot verify, and the AP goes on as if nothing had come.
    auto py = spawn(rsn_ccmp, "not the passphrase");
    dot11_rsna *r = add(sta_mac(1));
    feed(*py, r, py->cmd("start"));
    // Each second lets the retransmission timer run. The limit of 10 only keeps the test from
    // hanging if the deauthentication does not come.
    for (int i = 0; i < 10 && !station_said("event deauth"); i++)
        wait(*py, r, 1000);
    EXPECT_EQ(ap_eapol(is_msg1), 4u) << "dot11RSNAConfigPairwiseUpdateCount 3: four 1/4";
    EXPECT_TRUE(station_said("event deauth 14"));
    // The failure is counted twice, for the whole BSS and for this station.
    EXPECT_EQ(auth.config.dot11RSNA4WayHandshakeFailures, 1u);
    EXPECT_EQ(r->mib.dot11RSNA4WayHandshakeFailures, 1u);
    EXPECT_EQ(r->r1kh_state, DOT11_R1_START);
    EXPECT_FALSE(host.armed(&r->eapol_timer));
}

TEST_F(Stations, Message2WithAnotherElementEndsTheHandshake)
{
    ASSERT_EQ(init(rsn_ccmp.bss), 0);
    // The MIC of this 2/4 is good; what differs is the element, which must equal the one the
    // station associated with.
    auto py = spawn(rsn_ccmp, passphrase, 1, {"--ie-akm", "6"}); // 2/4 names PSK-SHA256
    dot11_rsna *r = add(sta_mac(1));
    feed(*py, r, py->cmd("start"));
    EXPECT_TRUE(logged("RSNIE mismatch in EAPOL-Key from 02:00:00:00:01:01"));
    EXPECT_TRUE(station_said("event deauth 1"));
    EXPECT_EQ(ap_eapol(is_msg3), 0u) << "no key goes out";
    EXPECT_EQ(host.count_events("install_key " + to_hex(sta_mac(1))), 0u);
    EXPECT_FALSE(authorized(r));
    EXPECT_EQ(r->r1kh_state, DOT11_R1_START);
}

TEST_F(Stations, ARequestActsOnceForItsCounter)
{
    auto [py, r] = complete(rsn_ccmp);
    uint8_t gn = auth._impl.GN;
    // The first argument selects group (0) or pairwise (1) and the last is the request's replay
    // counter. It is the station's own count, apart from the one the AP puts in its messages.
    auto lines = py->cmd("request 0 0 7"); // a new GTK, please
    ASSERT_EQ(lines.size(), 1u);
    feed(*py, r, lines);
    EXPECT_NE(auth._impl.GN, gn) << "rekeyed";
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    EXPECT_EQ(ap_eapol(is_group), 1u);
    EXPECT_TRUE(station_said("event gtk 2"));
    // Taken anew after the rekey, to show that neither the repeat nor the older request changes
    // the key index once more.
    gn = auth._impl.GN;
    // The same request again, and an older one: nothing.
    to_ap(r, true, from_hex(lines[0].substr(6)));
    // Counter 6 is below the 7 already used; only a higher one may act.
    feed(*py, r, py->cmd("request 0 0 6"));
    EXPECT_TRUE(logged("Discarding EAPOL-Key request from 02:00:00:00:01:01 with replay counter 7"));
    EXPECT_EQ(auth._impl.GN, gn);
    EXPECT_EQ(ap_eapol(is_group), 1u);
    // A newer pairwise one starts a new 4-way handshake, which completes.
    feed(*py, r, py->cmd("request 1 0 8"));
    // One 1/4 from joining and one from this request.
    EXPECT_EQ(ap_eapol(is_msg1), 2u);
    EXPECT_TRUE(authorized(r));
    EXPECT_EQ(r->r1kh_state, DOT11_FT_PTK_INIT_DONE);
}

// The group handshake, like the 4-way one, completes only with the answer
// to one of its own messages: a 2/2 kept back from an earlier handshake,
// still in the replay window, must not end a rekey the station never saw.
TEST_F(Stations, StaleGroupMessage2DoesNotCompleteARekey)
{
    auto [py, r] = complete(rsn_ccmp);
    to_station = [](const Sent &s) { return !s.eapol || !is_group(s.data); };
    feed(*py, r, py->cmd("request 0 0 7"));
    wait(*py, r, 1000); // Group 1/2 again
    // Two copies of the same 1/2 with different replay counters. The second is answered first and
    // completes the rekey, which leaves the first as the source of a late 2/2.
    ASSERT_EQ(held.size(), 2u);
    to_station = nullptr;
    give(*py, r, held[1]);
    ASSERT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    // The station answers the first 1/2 late; someone keeps that 2/2.
    bytes stale;
    // Saves the station's 2/2 and keeps it from the AP.
    from_station = [&](bool eapol, bytes &f) {
        if (eapol)
            stale = f;
        return !eapol;
    };
    give(*py, r, held[0]);
    ASSERT_FALSE(stale.empty());
    from_station = nullptr;
    // The next rekey's 1/2 does not reach the station; the stale 2/2 does reach the AP.
    held.clear();
    to_station = [](const Sent &s) { return !s.eapol || !is_group(s.data); };
    // Counter 8, since 7 was used by the first rekey and would be ignored.
    feed(*py, r, py->cmd("request 0 0 8"));
    ASSERT_EQ(held.size(), 1u);
    uint8_t gn = auth._impl.GN;
    // Its MIC is still good, because the PTK has not changed since. Only its counter ties it to
    // the earlier rekey.
    to_ap(r, true, stale);
    EXPECT_EQ(r->gtk_state, DOT11_REKEYNEGOTIATING);
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYS);
    // The genuine answer completes it.
    to_station = nullptr;
    give(*py, r, held[0]);
    EXPECT_EQ(r->gtk_state, DOT11_IDLE);
    EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE);
    std::string last_gtk;
    for (auto &e : events)
        if (e.compare(0, 10, "event gtk ") == 0)
            last_gtk = e;
    // The first 10 characters are "event gtk " and the eleventh is the key index, so this checks
    // that the station ended up with the key from the latest rekey.
    EXPECT_EQ(last_gtk.substr(0, 11), "event gtk " + std::to_string(gn));
}

// Frames from an authorized PSK station: each answers with its status and
// changes nothing; the station then rekeys as before.
TEST_F(Stations, AuthorizedStationFramesNeverAbort)
{
    dot11_auth_config c = make_config(rsn_ccmp.bss);
    // TKIP is enabled as a second pairwise cipher, so that the "cipher change" row asks for one
    // the BSS offers and is not turned down merely as unsupported.
    c.dot11RSNAConfigPairwiseCipher[1] = DOT11_CIPHER_TKIP;
    ASSERT_EQ(init(c), 0);
    auto py = spawn(rsn_ccmp);
    dot11_rsna *r = add(sta_mac(1));
    feed(*py, r, py->cmd("start"));
    ASSERT_TRUE(authorized(r));
    const bytes s = sta_mac(1);
    struct row {
        const char *name;
        bytes frame;
        // Status code expected in the reply; -1 means that no frame may be sent at all.
        int status;
    };
    const row rows[] = {
        {"algorithm 1", auth_req(s, 1), 13},
        {"sequence 3", auth_req(s, 0, 3), 14},
        {"bad SSID", assoc_req(s, cat({ssid_ie("other"), rsn_ie(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, DOT11_AKM_PSK)})), 40},
        {"cipher change", assoc_req(s, cat({ssid_ie(), rsn_ie(DOT11_CIPHER_CCMP, DOT11_CIPHER_TKIP, DOT11_AKM_PSK)})), -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        size_t sent = host.sent.size();
        to_ap(r, false, row.frame);
        if (row.status < 0) {
            EXPECT_EQ(host.sent.size(), sent);
        } else {
            ASSERT_EQ(host.sent.size(), sent + 1);
            EXPECT_EQ(status_of(host.sent.back()), unsigned(row.status));
        }
        // Skips the reply, which the Python station did not ask for; otherwise the next feed would
        // hand it over.
        delivered = host.sent.size();
        EXPECT_TRUE(authorized(r));
        EXPECT_EQ(r->r1kh_state, DOT11_FT_PTK_INIT_DONE);
        EXPECT_EQ(r->mib.dot11RSNAPairwiseCipherSelected, DOT11_CIPHER_CCMP);
    }
    // Proves that the PTK and handshake state survived: the request is accepted under the old keys
    // and leads to a second complete 4-way handshake.
    feed(*py, r, py->cmd("request 1 0 1"));
    EXPECT_EQ(ap_eapol(is_msg1), 2u);
    EXPECT_TRUE(authorized(r));
}

TEST_F(Stations, ReleaseDuringAGroupHandshake)
{
    struct row {
        const char *name;
        scenario s;
        bool rekey; // RSN: a GTK request starts the group handshake
        // Release from inside the AP's own send of Group 1/2, while the authenticator is still at
        // work on that station, instead of after it has returned.
        bool from_callback;
    };
    const row rows[] = {
        {"WPA, the first group handshake", scenarios[2], false, false},
        {"RSN, a rekey", rsn_ccmp, true, false},
        {"RSN, a rekey, from the send of Group 1/2", rsn_ccmp, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(init(row.s.bss), 0);
        auto py = spawn(row.s);
        dot11_rsna *r = add(sta_mac(1));
        // With 1/2 kept back the station cannot answer, so the group handshake stays open until
        // the release.
        to_station = [](const Sent &s) { return !s.eapol || !is_group(s.data); };
        feed(*py, r, py->cmd("start"));
        if (row.rekey) {
            ASSERT_TRUE(authorized(r));
            if (row.from_callback) {
                // The callback below releases and frees r itself, so release(r) must not run for
                // this row.
                forget(r);
                host.on_event = [&](const std::string &what, dot11_rsna *who) {
                    if (what == "send_eapol" && who == r && is_group(host.sent.back().data)) {
                        host.on_event = nullptr;
                        dot11_auth_release_sta(r);
                        free(r);
                        // r is captured by reference, so the null tells the checks after feed that
                        // the station is gone already.
                        r = nullptr;
                    }
                };
            }
            feed(*py, r, py->cmd("request 0 0 3"));
        }
        ASSERT_EQ(ap_eapol(is_group), 1u);
        if (r) {
            EXPECT_EQ(r->gtk_state, DOT11_REKEYNEGOTIATING);
            release(r);
        }
        EXPECT_TRUE(list_isempty(&auth.stations));
        // The release has to take the station out of both group key counts; one left in
        // GKeyDoneStations would keep the rekey waiting for an answer that cannot come.
        EXPECT_EQ(auth._impl.GNoStations, 0u);
        EXPECT_EQ(auth._impl.GKeyDoneStations, 0u);
        // Runs what is still due after the release; with no station left to wait for, the group
        // state must come to its end.
        host.advance(1000);
        EXPECT_EQ(auth._impl.group_state, DOT11_SETKEYSDONE) << "the rekey completed";
        dot11_auth_cleanup(&auth);
        initialised = false;
        // After the cleanup no timer may be armed and no packet may be left in use, whichever way
        // the station went.
        EXPECT_TRUE(host.timers.empty());
        EXPECT_EQ(pool->info.memUsedObjects, 0u);
        host = Host();
        g_host = &host;
        held.clear();
        delivered = 0;
    }
}

TEST_F(Stations, InactivityFollowsTheStationsFrames)
{
    dot11_auth_config c = make_config(rsn_ccmp.bss);
    c.dot11RSNAConfigPMKReauthThreshold = 0;
    ASSERT_EQ(init(c), 0);
    auto py = spawn(rsn_ccmp);
    dot11_rsna *r = add(sta_mac(1));
    feed(*py, r, py->cmd("start"));
    ASSERT_TRUE(authorized(r));
    EXPECT_FALSE(host.armed(&r->pmk_timer)) << "threshold 0: no PMK rekey";
    // The host has no inactivity query: the station's own frames count.
    host.advance(200000);
    // A probe request (management subtype 4) at 200 s renews the station's activity.
    to_ap(r, false, mgmt(4, sta_mac(1), ssid_ie()));
    delivered = host.sent.size();
    host.advance(99000);
    EXPECT_TRUE(authorized(r)) << "active 99 s ago";
    // The check due at 299000 ms saw the frame from 200000 ms and set itself for 299000 ms after
    // that one, at 499000 ms, which is 200000 ms away.
    EXPECT_EQ(host.due_in(&r->sa_timer), 200000u);
    // Reaches exactly that moment. wait is used here and not host.advance, so that the
    // deauthentication also gets to the station.
    wait(*py, r, 200000);
    EXPECT_TRUE(logged("Disconnecting STA 02:00:00:00:01:01 due to inactivity"));
    EXPECT_TRUE(station_said("event deauth 4"));
    EXPECT_FALSE(authorized(r));
}

} // namespace
