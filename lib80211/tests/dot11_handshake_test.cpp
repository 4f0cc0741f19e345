// A 4-way handshake made of this library's keys, MICs and key data (PSK with
// key descriptor version 2, PSK-SHA256 with version 3, TKIP with version 1),
// followed by unicast and group frames protected with the PTK and the GTK,
// is written as a radiotap pcap: tshark, given only the passphrase and the
// SSID, follows the handshake and opens every protected frame.  With wrong
// MICs it opens none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dot11_crypto_testutil.h"
#include "lib80211/dot11_cipher.h"
#include "lib80211/dot11_eapol_key.h"
#include "lib80211/dot11_keygen.h"
#include "libcommon/hmac.h"

using namespace dot11test;

namespace
{

// Used twice: to derive the PMK here and, joined with the SSID by a colon, as the key for tshark.
// Neither string holds a colon itself.
const char passphrase[] = "correct horse battery";
const char ssid[] = "vevirare-h19";
const bytes ap = unhex("020000000001");
const bytes sta = unhex("020000000002");
const bytes server = unhex("02000000000a");

struct scenario {
    const char *name;
    uint32_t akm, cipher;
    unsigned version;
    // 16 for CCMP. TKIP takes 32, the 16-byte encryption key and two 8-byte Michael keys.
    size_t tk_len;
    bool wpa; // WPA: the GTK follows in a group handshake
};

// The suite constants keep the first byte on the wire in their lowest byte, so shifting from the
// bottom gives the OUI and then the suite type.
bytes suite_bytes(uint32_t s)
{
    return {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)};
}

// The RSN element, or for WPA the WPA vendor element.
bytes rsn_element(const scenario &s)
{
    // Version 1, group cipher, a list of one pairwise cipher and a list of one AKM, with
    // little-endian counts: 2 + 4 + 2 + 4 + 2 + 4 = 18 bytes.
    bytes body = cat({{1, 0}, suite_bytes(s.cipher), {1, 0}, suite_bytes(s.cipher), {1, 0},
                      suite_bytes(s.akm)});
    // The vendor element's length also covers the OUI and type in front of the body, 18 + 4 = 22.
    if (s.wpa)
        return cat({{221, uint8_t(body.size() + 4), 0x00, 0x50, 0xf2, 0x01}, body});
    // RSN adds two bytes of capabilities, which makes the length 20.
    body = cat({body, {0, 0}});
    return cat({{48, uint8_t(body.size())}, body});
}

bytes data_hdr(bool fromds, const bytes &a1, const bytes &a2, const bytes &a3, bool protect,
               uint16_t seq)
{
    // 0x02 is From DS, 0x01 is To DS and 0x40 the Protected Frame bit. The direction decides what
    // the addresses mean, so the caller must order them to match.
    uint8_t fc1 = uint8_t((fromds ? 0x02 : 0x01) | (protect ? 0x40 : 0));
    return cat({{0x08, fc1, 0x00, 0x00}, a1, a2, a3, {uint8_t(seq << 4), uint8_t(seq >> 4)}});
}

bytes mgmt_hdr(uint8_t subtype, const bytes &a1, const bytes &a2, uint16_t seq)
{
    // The third address is the BSSID, here the AP whichever side sends.
    return cat({{subtype, 0x00, 0x00, 0x00}, a1, a2, ap, {uint8_t(seq << 4), uint8_t(seq >> 4)}});
}

// The frames of one exchange, the payloads expected behind the protected
// ones (empty for the others).
struct exchange {
    // The two vectors run in parallel: the payload at an index belongs to the frame at the same
    // index.
    std::vector<bytes> frames;
    std::vector<bytes> payloads;
};

class Handshake : public PoolTest
{
  protected:
    // Builds an EAPOL-Key frame; the MIC is computed when `kck` is given,
    // the key data encrypted first when `kek` is.
    bytes eapol(const scenario &s, uint16_t info, uint64_t replay, const bytes &nonce,
                const bytes &key_data, const uint8_t *kck, const uint8_t *kek, uint16_t key_len)
    {
        // 99 is the 4-byte EAPOL header and the 95-byte key descriptor. The 24 spare bytes give
        // the key data room to grow: AES key wrap pads to a multiple of 8 and adds 8, so 46 bytes
        // become 56.
        bytes f(99 + key_data.size() + 24, 0);
        f[0] = 2;
        f[1] = 3;
        // Descriptor type 254 is WPA, 2 is RSN.
        f[4] = s.wpa ? 254 : 2;
        // The descriptor version fills the lowest bits of the key information; callers pass the
        // flags alone.
        info |= uint16_t(s.version);
        f[5] = uint8_t(info >> 8);
        f[6] = uint8_t(info);
        f[7] = uint8_t(key_len >> 8);
        f[8] = uint8_t(key_len);
        // The replay counter is big-endian, like the lengths in this frame.
        for (int i = 0; i < 8; i++)
            f[9 + i] = uint8_t(replay >> (56 - 8 * i));
        std::copy(nonce.begin(), nonce.end(), f.begin() + 17);
        f[97] = uint8_t(key_data.size() >> 8);
        f[98] = uint8_t(key_data.size());
        std::copy(key_data.begin(), key_data.end(), f.begin() + 99);
        if (kek) {
            // Encryption comes before the MIC, because the MIC covers the key data in its
            // encrypted form.
            EXPECT_EQ(dot11_eapol_key_encrypt(kek, counter, f.data(), f.size()), 0);
        }
        // Read back from the frame, since encryption may have changed the length written above.
        // The spare bytes are then cut off, and the EAPOL length becomes 95 + kdl, without its own
        // 4-byte header.
        size_t kdl = size_t(f[97]) << 8 | f[98];
        f.resize(99 + kdl);
        f[2] = uint8_t((95 + kdl) >> 8);
        f[3] = uint8_t(95 + kdl);
        if (kck) {
            // The MIC is defined over a frame whose MIC field is zero, which still holds here from
            // the initial fill.
            EXPECT_EQ(dot11_eapol_key_mic(kck, f.data(), f.size(), f.data() + 81), 0);
        }
        // One flipped bit after the calculation is enough. Message 1 has no MIC and is left alone.
        if (kck && corrupt_mic)
            f[81] ^= 0x01;
        return f;
    }

    bytes eapol_frame(bool from_ap, const bytes &eapol, uint16_t seq)
    {
        // LLC/SNAP header with the EAPOL EtherType 0x888e.
        const bytes llc = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e};
        bytes hdr = from_ap ? data_hdr(true, sta, ap, ap, false, seq)
                            : data_hdr(false, ap, sta, ap, false, seq);
        return cat({hdr, llc, eapol});
    }

    // A frame protected by `c` (TKIP: Michael first), its payload noted.
    void protect(exchange &x, dot11_cipher *c, bytes hdr)
    {
        // Seed and length both depend on the frame's index, so payloads differ and one cannot pass
        // for another: the first protected frame after the RSN handshake has index 7 and 47 bytes.
        bytes payload = rng(unsigned(x.frames.size()))(40 + x.frames.size());
        bytes plain = cat({hdr, llc_experimental, payload});
        packet *f = frame(plain, {30});
        if (c->kind == DOT11_CIPHER_KIND_TKIP) {
            ASSERT_EQ(dot11_tkip_enmic(c, f), 0);
        }
        ASSERT_EQ(c->kind == DOT11_CIPHER_KIND_TKIP ? dot11_tkip_encrypt(c, f)
                                                    : dot11_ccmp_encrypt(c, f),
                  0);
        x.frames.push_back(contents(f));
        x.payloads.push_back(payload);
    }

    void add(exchange &x, bytes f)
    {
        x.frames.push_back(std::move(f));
        // An empty entry keeps the payloads in step with the frames.
        x.payloads.emplace_back();
    }

    // Plays both sides of one exchange: keys first, then beacon and association, the handshake and
    // four protected frames. The order matters, as tshark reads the capture from the front and
    // needs the SSID and the handshake before the data.
    exchange run(const scenario &s)
    {
        exchange x;
        uint8_t pmk[32];
        // The standard passphrase mapping, 4096 rounds with the SSID as salt, which is what tshark
        // repeats on its own from the same two strings.
        pbkdf2_sha1(pmk, 32, passphrase, reinterpret_cast<const uint8_t *>(ssid), strlen(ssid),
                    4096);
        // Has to come before the nonces are drawn and before eapol() encrypts, as both use the
        // counter.
        EXPECT_EQ(dot11_init_counter(counter, ap.data()), 0);
        uint8_t gmk[32], gnonce[32], gtk[32], anonce_b[32], pmkid[16], ptk[64];
        EXPECT_EQ(dot11_init_gmk(gmk), 0);
        dot11_counter_next(gnonce, 32, counter);
        dot11_derive_gtk(gtk, gmk, ap.data(), gnonce);
        dot11_counter_next(anonce_b, 32, counter);
        bytes anonce(anonce_b, anonce_b + 32), snonce = rng(77)(32);
        if (s.akm == DOT11_AKM_PSK_SHA256)
            dot11_derive_pmkid_sha256(pmkid, pmk, ap.data(), sta.data());
        else
            dot11_derive_pmkid(pmkid, pmk, ap.data(), sta.data());
        int ptk_len = dot11_derive_ptk_for_akm(ptk, s.akm, s.tk_len, pmk, ap.data(), sta.data(),
                                               anonce.data(), snonce.data());
        EXPECT_GT(ptk_len, 0);
        // The first 16 bytes are for the MIC, the next 16 for key encryption and the rest is the
        // temporal key. With TKIP's 32 bytes that fills all 64 of `ptk`.
        const uint8_t *kck = ptk, *kek = ptk + 16, *tk = ptk + 32;

        // The same element goes into the beacon, the association request and the handshake
        // messages, where the two sides compare it.
        bytes rsn = rsn_element(s);
        bytes ssid_ie = cat({{0, uint8_t(strlen(ssid))}, bytes(ssid, ssid + strlen(ssid))});
        add(x, cat({mgmt_hdr(0x80, bytes(6, 0xff), ap, 1), bytes(8), {0x64, 0x00, 0x11, 0x04},
                    ssid_ie, rsn}));
        add(x, cat({mgmt_hdr(0x00, ap, sta, 1), {0x31, 0x04, 0x0a, 0x00}, ssid_ie, rsn}));
        // Status 0 and association ID 1, stored with its two top bits set as 0xc001.
        add(x, cat({mgmt_hdr(0x10, sta, ap, 2), {0x11, 0x04, 0x00, 0x00, 0x01, 0xc0}}));

        const uint16_t pairwise = 0x0008, install = 0x0040, ack = 0x0080, mic = 0x0100,
                       secure = 0x0200, encrypted = 0x1000;
        const uint16_t gtk_index = 1 << 4;
        bytes pmkid_kde = cat({{0xdd, 0x14, 0x00, 0x0f, 0xac, 0x04}, bytes(pmkid, pmkid + 16)});
        // The length counts OUI, type, key ID and a reserved byte besides the key: 6 + 16 = 22.
        // Key ID 1 must agree with the index given to the group cipher below.
        bytes gtk_kde = cat({{0xdd, uint8_t(6 + s.tk_len), 0x00, 0x0f, 0xac, 0x01, 0x01, 0x00},
                             bytes(gtk, gtk + s.tk_len)});
        uint16_t tk_len = uint16_t(s.tk_len);
        // Message 1 has no MIC, because the AP cannot derive the PTK before it has the station's
        // nonce.
        add(x, eapol_frame(true,
                           eapol(s, pairwise | ack, 1, anonce, s.wpa ? bytes() : pmkid_kde,
                                 nullptr, nullptr, tk_len),
                           3));
        // The station echoes the replay counter of the message it answers: 1 here, 2 and 3 further
        // on.
        add(x, eapol_frame(false, eapol(s, pairwise | mic, 1, snonce, rsn, kck, nullptr, 0), 2));
        if (s.wpa) {
            add(x, eapol_frame(true,
                               eapol(s, pairwise | install | ack | mic, 2, anonce, rsn, kck,
                                     nullptr, tk_len),
                               4));
            add(x, eapol_frame(false, eapol(s, pairwise | mic, 2, bytes(32), {}, kck, nullptr, 0), 3));
            // Group 1/2 carries the GTK itself, encrypted with the KEK.
            add(x, eapol_frame(true,
                               eapol(s, gtk_index | ack | mic | secure, 3,
                                     bytes(gnonce, gnonce + 32), bytes(gtk, gtk + s.tk_len), kck,
                                     kek, tk_len),
                               5));
            add(x, eapol_frame(false, eapol(s, gtk_index | mic | secure, 3, bytes(32), {}, kck, nullptr, 0), 4));
        } else {
            // RSN delivers the GTK within message 3, so its key data is encrypted; WPA sends
            // message 3 in the clear and adds the group handshake.
            add(x, eapol_frame(true,
                               eapol(s, pairwise | install | ack | mic | secure | encrypted, 2,
                                     anonce, cat({rsn, gtk_kde}), kck, kek, tk_len),
                               4));
            add(x, eapol_frame(false, eapol(s, pairwise | mic | secure, 2, bytes(32), {}, kck, nullptr, 0), 3));
        }

        dot11_cipher ptk_ap{}, ptk_sta{}, group{};
        // One cipher for each sender, both with the same temporal key.
        EXPECT_EQ(dot11_cipher_init(&ptk_ap, tk, s.tk_len, 0, s.cipher, false), 0);
        EXPECT_EQ(dot11_cipher_init(&ptk_sta, tk, s.tk_len, 0, s.cipher, false), 0);
        EXPECT_EQ(dot11_cipher_init(&group, gtk, s.tk_len, 1, s.cipher, false), 0);
        protect(x, &ptk_ap, data_hdr(true, sta, ap, server, true, 5));
        protect(x, &ptk_sta, data_hdr(false, ap, sta, server, true, 4));
        // A broadcast frame goes out under the GTK, between two unicast frames from the AP under
        // the PTK.
        protect(x, &group, data_hdr(true, bytes(6, 0xff), ap, server, true, 6));
        protect(x, &ptk_ap, data_hdr(true, sta, ap, server, true, 7));
        dot11_cipher_clear(&ptk_ap);
        dot11_cipher_clear(&ptk_sta);
        dot11_cipher_clear(&group);
        return x;
    }

    std::vector<std::string> decrypt(const exchange &x)
    {
        std::string file = tmp.file("handshake.pcap");
        EXPECT_TRUE(write_file(file, radiotap_pcap(x.frames)));
        return tshark_payloads(file, {std::string("\"wpa-pwd\",\"") + passphrase + ":" + ssid + "\""});
    }

    testsupport::TempDir tmp;
    // State shared by run(), which sets it up, and eapol(), which encrypts with it.
    uint8_t counter[32];
    bool corrupt_mic = false;
};

const scenario scenarios[] = {
    {"PSK, CCMP, version 2", DOT11_AKM_PSK, DOT11_CIPHER_CCMP, 2, 16, false},
    {"PSK-SHA256, CCMP, version 3", DOT11_AKM_PSK_SHA256, DOT11_CIPHER_CCMP, 3, 16, false},
    {"WPA-PSK, TKIP, version 1", DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_TKIP, 1, 32, true},
};

TEST_F(Handshake, TsharkFollowsItWithThePassphrase)
{
    REQUIRE_PROGRAM("tshark");
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        exchange x = run(s);
        auto got = decrypt(x);
        // tshark has to yield one entry per frame, unprotected ones included, or the indexes below
        // would not line up.
        ASSERT_EQ(got.size(), x.frames.size());
        for (size_t i = 0; i < x.frames.size(); i++)
            if (!x.payloads[i].empty()) {
                EXPECT_EQ(got[i], hex(x.payloads[i])) << "frame " << i + 1;
            }
        drop_frames();
    }
}

TEST_F(Handshake, NothingOpensWithWrongMics)
{
    REQUIRE_PROGRAM("tshark");
    // Has to be set before run(), which builds the MICs.
    corrupt_mic = true;
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        exchange x = run(s);
        auto got = decrypt(x);
        ASSERT_EQ(got.size(), x.frames.size());
        for (size_t i = 0; i < x.frames.size(); i++)
            if (!x.payloads[i].empty()) {
                // tshark accepts the keys only if the handshake's MICs verify, so the same
                // passphrase must not reveal the payload now.
                EXPECT_NE(got[i], hex(x.payloads[i])) << "frame " << i + 1;
            }
        drop_frames();
    }
}

} // namespace
