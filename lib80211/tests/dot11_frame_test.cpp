// Frame builders, frame comparison and the RRB encapsulation; the frames
// are also dissected by tshark.
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

// bssid and target_ap differ in the last octet alone (0x55 against 0x66), so a mix-up of the two
// APs shows up in just that byte of a comparison.
const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t sta[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
const uint8_t target_ap[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

// Each element is an id, a length and that many body bytes. The builders are handed bare pointers
// and a count, so the length octet is the one size they can go by and it has to match the body: 8
// here for the eight letters.
const bytes ssid_ie = {0, 8, 'v', 'e', 'v', 'i', 'r', 'a', 'r', 'e'};
const bytes rates_ie = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
const bytes ds_ie = {3, 1, 6};
const bytes mdie = {54, 3, 0x01, 0x00, 0x01};

class Dot11Frame : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The packets of a test stay held until TearDown, so this count bounds how many one test
        // can take. The refusal test takes 14, one for each encapsulation case, one valid packet
        // and one for each decapsulation case.
        packet_config cfg = packet_config_default;
        cfg.packet_count = 32;
        pool = packet_pool_create(&cfg);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override
    {
        // The packets go back before the pool itself is let go, since their memory belongs to it.
        for (packet *p : held)
            packet_release(p);
        mempool_put(pool);
    }
    // An empty packet with `tailroom` bytes of room (the pool's when 0).
    packet *empty(size_t tailroom = 0)
    {
        // A fresh packet has the buffer size less the headroom as its room. Allocating all of that
        // but `tailroom` bytes as data and then pulling them off the front leaves length 0 with
        // exactly `tailroom` bytes behind. The argument must not exceed the pool's room, because
        // the unsigned subtraction would wrap.
        size_t skip =
            tailroom ? packet_pool_bufsize(pool) - packet_pool_headroom(pool) - tailroom : 0;
        packet *p = packet_alloc(pool, skip);
        EXPECT_NE(p, nullptr);
        packet_pull(p, skip);
        // Kept in the fixture and not released by the test, so a test that returns early from a
        // failed ASSERT still gives its packets back.
        held.push_back(p);
        return p;
    }
    // A copy of the current contents, which stays as it was when the packet is later changed in
    // place.
    static bytes data(const packet *p) { return bytes(p->data, p->data + p->length); }

    mempool *pool = nullptr;
    std::vector<packet *> held;
};

// Each builder writes into an empty packet, and the result is compared in three pieces: the
// 24-byte header, the fixed fields behind it, and the elements at the end.
TEST_F(Dot11Frame, BuildersLayOutHeaderAndFixedFields)
{
    // The null pointer in the middle stands for an absent element. It counts towards the 3 passed
    // to the builders but adds no bytes, so the elements come to 10 + 10 = 20 and the beacon to 36
    // + 20 = 56.
    const uint8_t *ies[] = {ssid_ie.data(), nullptr, rates_ie.data()};
    const size_t ies_len = ssid_ie.size() + rates_ie.size();
    struct {
        const char *what;
        std::function<int(packet *)> build;
        // Header and fixed fields together, so 24 plus the size of `fields`: 24 + 12 = 36 for a
        // beacon, 24 + 16 = 40 for the FT response.
        size_t fixed;
        bool elements;
        // The sequence number sits above a four-bit fragment number and is stored low byte first:
        // 0x0abc becomes 0xabc0, which reads c0 ab in the null function case.
        bytes head; // first bytes: Frame Control, Duration, A1, A2, A3, Sequence
        // Multi-byte values are little-endian, so capabilities 0x0431 appear as 31 04 and reason
        // 0x0103 as 3, 1. The null functions have a bare header and leave this empty.
        bytes fields;
    } cases[] = {
        {"beacon",
         [&](packet *p) { return dot11_make_beacon(p, bssid, 100, 0x0431, ies, 3); },
         36,
         true,
         {0x80, 0,    0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0x11,
          0x22, 0x33, 0x44, 0x55, 0,    0x11, 0x22, 0x33, 0x44, 0x55, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x31, 0x04}},
        {"probe response",
         [&](packet *p) { return dot11_make_probe_resp(p, bssid, sta, 200, 0x0001, ies, 3); },
         36,
         true,
         {0x50, 0,    0,    0,    2, 1,    2,    3,    4,    5,    0, 0x11,
          0x22, 0x33, 0x44, 0x55, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 200, 0, 1, 0}},
        {"authentication to the AP",
         [&](packet *p) { return dot11_make_auth(p, bssid, sta, true, 0, 1, 0, nullptr, 0); },
         30,
         false,
         {0xb0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 1,
          2,    3, 4, 5, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0},
         {0, 0, 1, 0, 0, 0}},
        {"reassociation response",
         [&](packet *p) { return dot11_make_assoc_resp(p, bssid, sta, 3, 0x0411, 17, ies, 3); },
         30,
         true,
         {0x30, 0,    0,    0,    2, 1,    2,    3,    4,    5,    0, 0x11,
          0x22, 0x33, 0x44, 0x55, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0},
         {0x11, 0x04, 17, 0, 0, 0}},
        {"disassociation",
         [&](packet *p) { return dot11_make_disassoc(p, bssid, sta, false, 8); },
         26,
         false,
         {0xa0, 0,    0,    0,    2, 1,    2,    3,    4,    5,    0, 0x11,
          0x22, 0x33, 0x44, 0x55, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0},
         {8, 0}},
        {"deauthentication to the AP",
         [&](packet *p) { return dot11_make_deauth(p, bssid, sta, true, 0x0103); },
         26,
         false,
         {0xc0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 1,
          2,    3, 4, 5, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0},
         {3, 1}},
        {"FT response",
         [&](packet *p) { return dot11_make_action_ft_resp(p, bssid, sta, target_ap, 53, ies, 3); },
         40,
         true,
         {0xd0, 0,    0,    0,    2, 1,    2,    3,    4,    5,    0, 0x11,
          0x22, 0x33, 0x44, 0x55, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0},
         {6, 2, 2, 1, 2, 3, 4, 5, 0, 0x11, 0x22, 0x33, 0x44, 0x66, 53, 0}},
        {"null function to the AP",
         [&](packet *p) { return dot11_make_nullfunc(p, bssid, sta, true, 0x0abc); },
         24,
         false,
         {0x48, 0x01, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 2,    1,
          2,    3,    4, 5, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0xc0, 0xab},
         {}},
        {"null function from the AP",
         [&](packet *p) { return dot11_make_nullfunc(p, bssid, sta, false, 1); },
         24,
         false,
         {0x48, 0x02, 0,    0,    2, 1,    2,    3,    4,    5,    0,    0x11,
          0x22, 0x33, 0x44, 0x55, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x10, 0},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        packet *p = empty();
        // Zero means that the whole frame fitted. The cut and refused frames of the next test give
        // negative results.
        ASSERT_EQ(c.build(p), 0);
        bytes f = data(p);
        // The exact size is asserted first, because the iterator ranges below would run past the
        // end of a shorter frame.
        ASSERT_EQ(f.size(), c.fixed + (c.elements ? ies_len : 0));
        EXPECT_EQ(bytes(f.begin(), f.begin() + 24), c.head);
        EXPECT_EQ(bytes(f.begin() + 24, f.begin() + c.fixed), c.fields);
        if (c.elements) {
            // The elements must follow in array order with no gap where the null pointer was.
            bytes want = ssid_ie;
            want.insert(want.end(), rates_ie.begin(), rates_ie.end());
            EXPECT_EQ(bytes(f.begin() + c.fixed, f.end()), want);
            if (f[0] != 0xd0) { // the FT fields lie beyond the Action's fixed part
                // Frame Control is put together from its little-endian bytes, 0x0080 for the
                // beacon. The length reported for that type must agree with where the builder
                // really began its elements, or a parser would start reading them at the wrong
                // offset.
                EXPECT_EQ(ieee80211_mgmt_fixed_len((uint16_t)(f[0] | f[1] << 8)), c.fixed);
            }
        }
        // Builders also set the priority. A build that fails leaves it at 0, as the next test
        // checks.
        EXPECT_EQ(packet_priority(p), 7u);
    }
}

// Covers both ways a frame can fail to fit. If the fixed part has room, the elements are cut at
// the end of the buffer; if it has not, the packet stays untouched. The return value is negative
// in both cases.
TEST_F(Dot11Frame, ElementsBeyondTheTailroomAreCut)
{
    const uint8_t *ies[] = {ssid_ie.data(), rates_ie.data()};
    packet *p = empty(40); // 36 fixed bytes, 4 of the SSID element
    int rc = dot11_make_beacon(p, bssid, 100, 1, ies, 2);
    // The result is the room less the full frame length, 40 - 56 = -16, so its magnitude tells how
    // many bytes were lost.
    EXPECT_EQ(rc, 40 - (int)(36 + ssid_ie.size() + rates_ie.size()));
    EXPECT_EQ(p->length, 40);
    EXPECT_EQ(p->_tailroom, 0);
    // The cut ignores element boundaries: id, length and the first two letters of the SSID are
    // kept, although the length octet still says 8.
    EXPECT_EQ(bytes(p->data + 36, p->data + 40), bytes(ssid_ie.begin(), ssid_ie.begin() + 4));

    // Not even the fixed part fits: nothing is written.
    packet *q = empty(35);
    // 35 bytes are one short of the beacon's fixed part. Length, tailroom and priority must all
    // stay as they were before the call.
    EXPECT_LT(dot11_make_beacon(q, bssid, 100, 1, nullptr, 0), 0);
    EXPECT_EQ(q->length, 0);
    EXPECT_EQ(q->_tailroom, 35);
    EXPECT_EQ(packet_priority(q), 0u);

    // A packet that already holds data: the result still tells whether the
    // frame fitted, not how long the packet was before.
    packet *r = empty(100);
    // 80 of the 100 bytes are taken and the 20 left cannot hold the fixed 36. With nothing
    // written, the result is minus the whole frame length, -56, and not 20 - 56.
    packet_append(r, 80);
    EXPECT_EQ(dot11_make_beacon(r, bssid, 100, 1, ies, 2),
              -(int)(36 + ssid_ie.size() + rates_ie.size()));
    EXPECT_EQ(r->length, 80);
    packet *t = empty(100);
    // With 60 bytes taken, 40 remain, the same room as in the first case and so the same result of
    // -16. The packet is filled up to 100.
    packet_append(t, 60);
    EXPECT_EQ(dot11_make_beacon(t, bssid, 100, 1, ies, 2),
              40 - (int)(36 + ssid_ie.size() + rates_ie.size()));
    EXPECT_EQ(t->length, 100);
    packet *u = empty(100);
    packet_append(u, 60);
    // A deauthentication takes 26 bytes, so it fits behind the 60 already there: the result is 0
    // and the length 86.
    EXPECT_EQ(dot11_make_deauth(u, bssid, sta, false, 3), 0);
    EXPECT_EQ(u->length, 86);
}

// Two copies of a frame that differ in the retry bit and the sequence number must compare as
// equal, while a change of reason, subtype or receiver must not go unnoticed.
TEST_F(Dot11Frame, RetransmissionsCompareEqual)
{
    packet *a = empty(), *b = empty(), *c = empty(), *d = empty();
    dot11_make_deauth(a, bssid, sta, false, 3);
    dot11_make_deauth(b, bssid, sta, false, 3);
    // The flag is defined for the 16-bit Frame Control value. Its bit lies in the upper half,
    // which is the second byte of the frame, hence the shift by 8.
    b->data[1] |= IEEE80211_FCTL_RETRY >> 8;
    // Byte 22 is the low half of Sequence Control; 0x50 means sequence number 5, fragment 0.
    b->data[22] = 0x50; // another sequence number
    EXPECT_EQ(dot11_frame_compare(a, b), 0);
    dot11_make_deauth(c, bssid, sta, false, 4);
    EXPECT_NE(dot11_frame_compare(a, c), 0);
    // Swapping the arguments has to flip the sign, otherwise the comparison could not serve as an
    // ordering.
    EXPECT_EQ(dot11_frame_compare(a, c) < 0, dot11_frame_compare(c, a) > 0);
    // Same addresses and same reason 3 as in `a`, so the subtype in the first byte is all that
    // tells them apart.
    dot11_make_disassoc(d, bssid, sta, false, 3);
    EXPECT_NE(dot11_frame_compare(a, d), 0);
    packet *e = empty();
    dot11_make_deauth(e, bssid, target_ap, false, 3);
    EXPECT_NE(dot11_frame_compare(a, e), 0);
    packet *f = empty();
    // A null function is a bare 24-byte header against the 26 bytes of the deauthentication.
    dot11_make_nullfunc(f, bssid, sta, false, 0);
    EXPECT_LT(dot11_frame_compare(f, a), 0); // shorter first
}

// An FT Action frame from the station, built by hand: request or confirm.
bytes ft_request(uint8_t action, size_t body_len)
{
    // Zero-filled, so fields not set below read as 0. The category and action bytes are written
    // unconditionally, so body_len has to be at least 2.
    bytes f(24 + body_len, 0);
    ieee80211_hdr h;
    // 13 is the Action subtype, which gives 0xd0 as the first byte; true makes it a frame from the
    // station to the AP.
    dot11_make_mgmt_hdr(&h, bssid, sta, 13, true);
    memcpy(f.data(), &h, sizeof h);
    f[24] = WLAN_CATEGORY_FT;
    f[25] = action;
    // Category, action and two addresses need 2 + 6 + 6 = 14 bytes. Shorter bodies, used for the
    // refusals, go without the addresses so that the copies stay inside the vector.
    if (body_len >= 14) {
        memcpy(&f[26], sta, 6);
        memcpy(&f[32], target_ap, 6);
    }
    // Each remaining byte holds its own offset, starting with 38 at offset 38, so data moved by
    // even one byte would no longer match.
    for (size_t i = 38; i < f.size(); i++)
        f[i] = (uint8_t)i;
    return f;
}

// Encapsulation replaces the 802.11 header with an Ethernet header and an RRB header, in place;
// decapsulation builds an 802.11 header anew. The Action body must come through both unchanged.
TEST_F(Dot11Frame, RrbRoundTrip)
{
    struct {
        const char *what;
        bytes frame;
        // 0 marks a request and 1 a response. Requests and confirms travel from the current AP to
        // the target, the ACK the other way, which is why its addresses are swapped.
        uint8_t type;
        const uint8_t *dst, *src;
    } cases[] = {
        {"FT request", ft_request(WLAN_ACTION_FT_REQUEST, 14 + 20), 0, target_ap, bssid},
        {"FT confirm, minimal", ft_request(WLAN_ACTION_FT_CONFIRM, 14), 0, target_ap, bssid},
        {"FT ACK", ft_request(WLAN_ACTION_FT_ACK, 16 + 8), 1, bssid, target_ap},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        packet *p = empty();
        memcpy(packet_append(p, c.frame.size()), c.frame.data(), c.frame.size());
        ASSERT_EQ(dot11_encap_rrb(p), 0);
        bytes e = data(p);
        // The body without the 802.11 header. In front of it go 14 bytes of Ethernet and 9 of RRB:
        // type, two length bytes and an AP address. The first case has 34 body bytes and so gives
        // 57.
        const size_t n = c.frame.size() - 24;
        ASSERT_EQ(e.size(), 14 + 9 + n);
        EXPECT_EQ(bytes(e.begin(), e.begin() + 6), bytes(c.dst, c.dst + 6));
        EXPECT_EQ(bytes(e.begin() + 6, e.begin() + 12), bytes(c.src, c.src + 6));
        // The EtherType 0x890d is in network order, whereas the action length at offset 15 is
        // little-endian: 34 is stored as 0x22, 0x00.
        EXPECT_EQ(e[12], 0x89);
        EXPECT_EQ(e[13], 0x0d);
        EXPECT_EQ(e[14], c.type);
        EXPECT_EQ(e[15] | e[16] << 8, (int)n);
        // The address in the RRB header is the current AP in both directions, even for the ACK
        // that the target AP sends.
        EXPECT_EQ(bytes(e.begin() + 17, e.begin() + 23), bytes(bssid, bssid + 6));
        EXPECT_EQ(bytes(e.begin() + 23, e.end()), bytes(c.frame.begin() + 24, c.frame.end()));

        // Trailing bytes behind the announced action are dropped on the way back.
        memset(packet_append(p, 3), 0xee, 3);
        ASSERT_EQ(dot11_decap_rrb(p), 0);
        bytes back = data(p);
        bytes want = c.frame;
        ieee80211_hdr h;
        // The 802.11 header is not carried along, so it is rebuilt from the type and the
        // addresses. Type 0 gives the station-to-AP header the frame began with; the ACK was built
        // the same way but comes back as a frame from the AP.
        dot11_make_mgmt_hdr(&h, bssid, sta, 13, c.type == 0);
        memcpy(want.data(), &h, sizeof h);
        EXPECT_EQ(back, want);
    }

    // The builder's FT response goes out as an RRB response and comes back.
    const uint8_t *ies[] = {mdie.data()};
    packet *p = empty();
    ASSERT_EQ(dot11_make_action_ft_resp(p, bssid, sta, target_ap, 0, ies, 1), 0);
    // Taken before the encapsulation, which rewrites the packet in place.
    bytes orig = data(p);
    ASSERT_EQ(dot11_encap_rrb(p), 0);
    EXPECT_EQ(p->data[14], 1);
    EXPECT_EQ(bytes(p->data, p->data + 6), bytes(bssid, bssid + 6));
    EXPECT_EQ(bytes(p->data + 6, p->data + 12), bytes(target_ap, target_ap + 6));
    ASSERT_EQ(dot11_decap_rrb(p), 0);
    // A response already has an AP-to-station header, so here the rebuilt frame equals the
    // original without any adjustment.
    EXPECT_EQ(data(p), orig);
}

// Both directions must return -1 for input they cannot handle and leave the packet byte for byte
// as it was.
TEST_F(Dot11Frame, RrbRefusals)
{
    struct {
        const char *what;
        bytes frame;
    } encap_cases[] = {
        {"FT request of 13 body bytes", ft_request(WLAN_ACTION_FT_REQUEST, 13)},
        {"FT response of 15 body bytes", ft_request(WLAN_ACTION_FT_RESPONSE, 15)},
        {"unknown FT action", ft_request(5, 30)},
        {"header only",
         [] {
             // ft_request() writes bytes 24 and 25 in any case, so the frames that lack them are
             // made by cutting down a complete one.
             bytes f = ft_request(1, 14);
             f.resize(24);
             return f;
         }()},
        {"category byte only",
         [] {
             bytes f = ft_request(1, 14);
             // 25 bytes leave the category in place but no action byte to read.
             f.resize(25);
             return f;
         }()},
        {"other category",
         [] {
             bytes f = ft_request(1, 20);
             // The rest of the frame is a valid FT request, so the category alone has to cause the
             // refusal.
             f[24] = 4;
             return f;
         }()},
        {"other subtype",
         [] {
             bytes f = ft_request(1, 20);
             // 0xb0 is the first byte of an authentication frame, whose body must not be taken for
             // an Action even if its bytes look like one.
             f[0] = 0xb0;
             return f;
         }()},
    };
    for (const auto &c : encap_cases) {
        SCOPED_TRACE(c.what);
        packet *p = empty();
        memcpy(packet_append(p, c.frame.size()), c.frame.data(), c.frame.size());
        EXPECT_EQ(dot11_encap_rrb(p), -1);
        EXPECT_EQ(data(p), c.frame);
    }

    packet *ok = empty();
    // The minimal 14 bytes and 6 more, so the RRB packet announces an action of 20 bytes and is 14
    // + 9 + 20 = 43 bytes long.
    bytes req = ft_request(WLAN_ACTION_FT_REQUEST, 14 + 6);
    memcpy(packet_append(ok, req.size()), req.data(), req.size());
    ASSERT_EQ(dot11_encap_rrb(ok), 0);
    const bytes rrb = data(ok);
    struct {
        const char *what;
        // Damages a fresh copy of the valid packet. Byte 15 is the low half of the action length:
        // 21 is one more than the 20 present and 13 one less than a request needs. Cutting to 22
        // bytes leaves one too few for the two headers.
        std::function<void(bytes &)> spoil;
    } decap_cases[] = {
        {"packet type 2", [](bytes &b) { b[14] = 2; }},
        {"other EtherType", [](bytes &b) { b[13] = 0x0e; }},
        {"action longer than the packet", [](bytes &b) { b[15] = 21; }},
        {"request of 13 bytes", [](bytes &b) { b[15] = 13; }},
        {"response of 15 bytes",
         [](bytes &b) {
             // The type has to change as well, because 15 bytes would do for a request. A response
             // also carries a status and needs 16.
             b[14] = 1;
             b[15] = 15;
         }},
        {"22 bytes", [](bytes &b) { b.resize(22); }},
    };
    for (const auto &c : decap_cases) {
        SCOPED_TRACE(c.what);
        bytes b = rrb;
        c.spoil(b);
        packet *p = empty();
        memcpy(packet_append(p, b.size()), b.data(), b.size());
        EXPECT_EQ(dot11_decap_rrb(p), -1);
        EXPECT_EQ(data(p), b);
    }
}

// ---- dissection by tshark ----

void put32(std::string &s, uint32_t v)
{
    // Written in host byte order. The magic number goes out the same way, and from it a pcap
    // reader learns the order of the rest.
    s.append(reinterpret_cast<const char *>(&v), 4);
}
void put16(std::string &s, uint16_t v)
{
    s.append(reinterpret_cast<const char *>(&v), 2);
}

// A pcap file of raw 802.11 frames (link type 105).
std::string pcap(const std::vector<bytes> &frames)
{
    std::string s;
    // The global header: magic, version 2.4, time zone and accuracy as zeros, the snapshot length
    // and the link type.
    put32(s, 0xa1b2c3d4);
    put16(s, 2);
    put16(s, 4);
    put32(s, 0);
    put32(s, 0);
    put32(s, 65535);
    put32(s, 105);
    // An arbitrary start; each frame is stamped one second after the one before.
    uint32_t t = 1700000000;
    for (const auto &f : frames) {
        put32(s, t++);
        put32(s, 0);
        // Captured and original length are the same, as no frame is truncated.
        put32(s, (uint32_t)f.size());
        put32(s, (uint32_t)f.size());
        s.append(reinterpret_cast<const char *>(f.data()), f.size());
    }
    return s;
}

class Dot11FrameTshark : public Dot11Frame
{
  protected:
    testsupport::TempDir tmp;
};

// Builds one frame per entry, writes them all to a single capture and has tshark print one line of
// tab-separated fields per frame. Line i is then held against entry i, so the order of the frames
// must be kept throughout.
TEST_F(Dot11FrameTshark, DissectedWithTheExpectedFields)
{
    REQUIRE_PROGRAM("tshark");

    // A CCMP/PSK RSN element.
    const bytes rsn = {48,   20,   1, 0, 0x00, 0x0f, 0xac, 4,    1, 0,    0x00,
                       0x0f, 0xac, 4, 1, 0,    0x00, 0x0f, 0xac, 2, 0x0c, 0};
    const uint8_t *beacon_ies[] = {ssid_ie.data(), rates_ie.data(), ds_ie.data(), rsn.data()};
    const uint8_t *assoc_ies[] = {rates_ie.data()};
    const uint8_t *ft_ies[] = {rsn.data(), mdie.data()};
    using fields = std::map<std::string, std::string>;
    struct {
        std::function<int(packet *)> build;
        // Values as tshark prints them. The type stands above a four-bit subtype: a null function
        // is type 2, subtype 4 and so 0x0024, although its first byte on the air is 0x48. 4095 is
        // the largest 12-bit sequence number.
        fields expect;
    } frames[] = {
        {[&](packet *p) { return dot11_make_beacon(p, bssid, 100, 0x0411, beacon_ies, 4); },
         {{"wlan.fc.type_subtype", "0x0008"},
          {"wlan.da", "ff:ff:ff:ff:ff:ff"},
          {"wlan.sa", "00:11:22:33:44:55"},
          {"wlan.bssid", "00:11:22:33:44:55"},
          {"wlan.fixed.beacon", "100"},
          {"wlan.fixed.capabilities", "0x0411"},
          {"wlan.ssid", "7665766972617265"}, // "vevirare"
          {"wlan.ds.current_channel", "6"}}},
        {[&](packet *p) {
             return dot11_make_probe_resp(p, bssid, sta, 100, 0x0401, beacon_ies, 4);
         },
         {{"wlan.fc.type_subtype", "0x0005"},
          {"wlan.da", "02:01:02:03:04:05"},
          {"wlan.bssid", "00:11:22:33:44:55"},
          {"wlan.ssid", "7665766972617265"}}},
        {[&](packet *p) { return dot11_make_auth(p, bssid, sta, false, 0, 2, 0, nullptr, 0); },
         {{"wlan.fc.type_subtype", "0x000b"},
          {"wlan.da", "02:01:02:03:04:05"},
          {"wlan.sa", "00:11:22:33:44:55"},
          {"wlan.fixed.auth.alg", "0"},
          {"wlan.fixed.auth_seq", "0x0002"},
          {"wlan.fixed.status_code", "0x0000"}}},
        {[&](packet *p) {
             return dot11_make_assoc_resp(p, bssid, sta, 1, 0x0411, 0, assoc_ies, 1);
         },
         {{"wlan.fc.type_subtype", "0x0001"},
          {"wlan.da", "02:01:02:03:04:05"},
          {"wlan.fixed.status_code", "0x0000"},
          {"wlan.fixed.aid", "0x0000"}}},
        {[&](packet *p) {
             return dot11_make_assoc_resp(p, bssid, sta, 3, 0x0411, 17, assoc_ies, 1);
         },
         {{"wlan.fc.type_subtype", "0x0003"}, {"wlan.fixed.status_code", "0x0011"}}},
        {[&](packet *p) { return dot11_make_disassoc(p, bssid, sta, false, 8); },
         {{"wlan.fc.type_subtype", "0x000a"},
          {"wlan.da", "02:01:02:03:04:05"},
          {"wlan.fixed.reason_code", "0x0008"}}},
        {[&](packet *p) { return dot11_make_deauth(p, bssid, sta, true, 3); },
         {{"wlan.fc.type_subtype", "0x000c"},
          {"wlan.da", "00:11:22:33:44:55"},
          {"wlan.sa", "02:01:02:03:04:05"},
          {"wlan.fixed.reason_code", "0x0003"}}},
        {[&](packet *p) {
             return dot11_make_action_ft_resp(p, bssid, sta, target_ap, 0, ft_ies, 2);
         },
         {{"wlan.fc.type_subtype", "0x000d"},
          {"wlan.da", "02:01:02:03:04:05"},
          {"wlan.fixed.category_code", "6"},
          {"wlan.fixed.action_code", "2"},
          {"wlan.fixed.sta_address", "02:01:02:03:04:05"},
          {"wlan.fixed.target_ap_address", "00:11:22:33:44:66"},
          {"wlan.fixed.status_code", "0x0000"}}},
        {[&](packet *p) { return dot11_make_nullfunc(p, bssid, sta, true, 42); },
         {{"wlan.fc.type_subtype", "0x0024"},
          {"wlan.fc.tods", "1"},
          {"wlan.fc.fromds", "0"},
          {"wlan.ra", "00:11:22:33:44:55"},
          {"wlan.ta", "02:01:02:03:04:05"},
          {"wlan.seq", "42"}}},
        {[&](packet *p) { return dot11_make_nullfunc(p, bssid, sta, false, 4095); },
         {{"wlan.fc.type_subtype", "0x0024"},
          {"wlan.fc.tods", "0"},
          {"wlan.fc.fromds", "1"},
          {"wlan.ra", "02:01:02:03:04:05"},
          {"wlan.seq", "4095"}}},
    };

    std::vector<bytes> built;
    // These two have to stay in front, since the columns are checked by position: 0 and 1 here,
    // the expected fields from 2 on.
    std::vector<std::string> names = {"_ws.malformed", "_ws.expert.severity"};
    for (const auto &f : frames) {
        packet *p = empty();
        ASSERT_EQ(f.build(p), 0);
        built.push_back(data(p));
        // Collects the union of the field names, each once. The columns are the same for all
        // lines, even where a frame has no expectation for one of them.
        for (const auto &[name, value] : f.expect)
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    }
    std::string file = tmp.file("frames.pcap");
    FILE *out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string content = pcap(built);
    fwrite(content.data(), 1, content.size(), out);
    fclose(out);

    // -n keeps addresses numeric, and occurrence=f prints just the first value of a repeated
    // field, so a column holds a single value to compare.
    std::vector<std::string> argv = {"tshark", "-n", "-r",           file, "-T",
                                     "fields", "-E", "separator=\t", "-E", "occurrence=f"};
    for (const auto &n : names) {
        argv.push_back("-e");
        argv.push_back(n);
    }
    auto r = testsupport::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        // Checked before `frames` is indexed with i, in case there are more lines than frames.
        ASSERT_LT(i, ARRAY_SIZE(frames)) << r.out;
        SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + line);
        std::vector<std::string> cols;
        std::istringstream in(line);
        std::string col;
        while (std::getline(in, col, '\t'))
            cols.push_back(col);
        // getline yields no column for an empty field at the very end of a line, so the missing
        // one is added back as an empty string before indexing.
        cols.resize(names.size());
        EXPECT_EQ(cols[0], "") << "malformed";
        // Just the error level is rejected; lower severities pass.
        EXPECT_NE(cols[1], "8388608") << "expert error"; // PI_ERROR
        for (size_t k = 2; k < names.size(); k++) {
            // A column that this frame has no expectation for is skipped, whatever it contains.
            auto it = frames[i].expect.find(names[k]);
            if (it != frames[i].expect.end()) {
                EXPECT_EQ(cols[k], it->second) << names[k];
            }
        }
        i++;
    }
    // Catches the opposite case, fewer lines than frames, which the loop alone would let pass.
    EXPECT_EQ(i, ARRAY_SIZE(frames));
}

} // namespace
