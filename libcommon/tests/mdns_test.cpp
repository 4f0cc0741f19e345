// Name encoding, query building and the UUID helper.
#include "libcommon/mdns.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Trailing dots are ignored however many there are, and the match is on a whole last label in
// lower case. Something, if only an empty label, must stand before the final "local".
TEST(MdnsTest, IsLocal)
{
    const struct {
        const char *name;
        bool local;
    } cases[] = {
        {"printer.local", true},   {"printer.local.", true},
        {"printer.local..", true}, {"local", false},
        {".local", true},          {"printer.locale", false},
        {"printer.LOCAL", false},  {"", false},
        {"x.local.com", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mdns_is_local(c.name), c.local) << c.name;
}

TEST(MdnsTest, Encode)
{
    // 63 bytes is the longest label DNS allows; encoded it takes 1 length byte, 63 characters and
    // the closing zero, which gives the 65 below.
    const std::string label63(63, 'x');
    const struct {
        const char *name;
        int len;
        bytes want; // empty: not compared
    } cases[] = {
        {"a.bc.", 6, {1, 'a', 2, 'b', 'c', 0}},
        {"..a.bc", 6, {1, 'a', 2, 'b', 'c', 0}},
        {"", 1, {0}},
        {"...", 1, {0}},
        {"probe.local", 13, {5, 'p', 'r', 'o', 'b', 'e', 5, 'l', 'o', 'c', 'a', 'l', 0}},
        {label63.c_str(), 65, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[80];
        memset(buf, 0xee, sizeof(buf));
        // This must stop the test on a mismatch, because c.len is used below to index buf.
        ASSERT_EQ(mdns_encode(sizeof(buf), buf, c.name), c.len);
        if (!c.want.empty()) {
            EXPECT_EQ(bytes(buf, buf + c.len), c.want);
        }
        EXPECT_EQ(buf[c.len], 0xee); // nothing past the encoding
    }

    // Too small: the length needed, nothing written.
    uint8_t small[4] = {9, 9, 9, 9};
    EXPECT_EQ(mdns_encode(sizeof(small), small, "a.bc"), 6);
    EXPECT_EQ(bytes(small, small + 4), bytes({9, 9, 9, 9}));

    // The 64-byte label is one over the limit and sits behind a valid one. It is an error whatever
    // the buffer size, so the 4-byte buffer gives -1 here and not a needed length.
    std::string long_label = "x." + std::string(64, 'y') + ".local";
    EXPECT_EQ(mdns_encode(sizeof(small), small, long_label.c_str()), -1);
    uint8_t buf[100];
    EXPECT_EQ(mdns_encode(sizeof(buf), buf, long_label.c_str()), -1);
    // An empty label inside a name would end it early.
    EXPECT_EQ(mdns_encode(sizeof(buf), buf, "a..local"), -1);
}

TEST(MdnsTest, BuildQuery)
{
    uint8_t buf[512];
    int n =
        mdns_build("h.local", MDNS_Q_A | MDNS_Q_AAAA, 0, nullptr, 0, nullptr, 0, buf, sizeof(buf));
    // The second question does not repeat the name: 0xc0, 12 is a compression pointer to offset
    // 12, just past the header. That makes 12 + 9 + 4 for the first question and 2 + 4 for the
    // second, 31 bytes.
    const bytes want = {0,    0,   0, 0,   0,   2,   0,   0,   0, 0, 0, 0,    // header
                        1,    'h', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1, // A
                        0xc0, 12,  0, 28,  0,   1};                           // AAAA
    ASSERT_EQ(n, (int)want.size());
    EXPECT_EQ(bytes(buf, buf + n), want);

    // Every type in order, the unicast-response bit, known answers.
    struct in_addr v4;
    struct in6_addr v6;
    inet_pton(AF_INET, "192.0.2.1", &v4);
    inet_pton(AF_INET6, "2001:db8::1", &v6);
    n = mdns_build("h", 0x3f, MDNS_BUILD_UNICAST, &v4, 1, &v6, 1, buf, sizeof(buf));
    // Header, the name "h" as 3 bytes, type and class of the first question, five more questions
    // of pointer, type and class, then one A and one AAAA record: 93 bytes.
    ASSERT_EQ(n, 12 + 3 + 4 + 5 * 6 + 16 + 28);
    EXPECT_EQ(buf[5], 6); // questions
    EXPECT_EQ(buf[9], 2); // authority records
    const uint16_t types[] = {255, 1, 28, 12, 33, 16};
    // The first type field follows the 12-byte header and the 3-byte name.
    size_t off = 15;
    for (int i = 0; i < 6; i++) {
        if (i) {
            EXPECT_EQ(buf[off], 0xc0);
            EXPECT_EQ(buf[off + 1], 12);
            off += 2;
        }
        EXPECT_EQ(buf[off] << 8 | buf[off + 1], types[i]) << i;
        // The top bit of the class asks for a unicast response; the rest is class 1, Internet.
        EXPECT_EQ(buf[off + 2] << 8 | buf[off + 3], 0x8001) << i;
        off += 4;
    }
    // Pointer to the name, type 1, class 1, a lifetime of 120 seconds, 4 bytes of data and the
    // address.
    const bytes a = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 1};
    EXPECT_EQ(bytes(buf + off, buf + off + 16), a);
    // The AAAA record starts 16 bytes on, after the A record; offsets 3 and 11 are the low bytes
    // of its type and its data length.
    EXPECT_EQ(buf[off + 16 + 3], 28);
    EXPECT_EQ(buf[off + 16 + 11], 16);

    // Without questions the name still sits at offset 12 for the records to
    // point at.
    n = mdns_build("h", 0, 0, &v4, 1, nullptr, 0, buf, sizeof(buf));
    ASSERT_EQ(n, 12 + 3 + 16);
    EXPECT_EQ(buf[5], 0);
    EXPECT_EQ(buf[9], 1);
    EXPECT_EQ(bytes(buf + 12, buf + 15), bytes({1, 'h', 0}));
    EXPECT_EQ(bytes(buf + 15, buf + 31), a);

    // Too small without the fit option: the full length, nothing beyond size.
    uint8_t small[20];
    memset(small, 0xee, sizeof(small));
    // The size passed is 16 although the array has 20 bytes, so small[16] shows a write past the
    // stated end without leaving the array.
    n = mdns_build("h.local", MDNS_Q_A, 0, &v4, 1, nullptr, 0, small, 16);
    EXPECT_EQ(n, 12 + 9 + 4 + 16);
    EXPECT_EQ(small[16], 0xee);

    // With it, records are left out and counted out; questions must fit.
    n = mdns_build("h.local", MDNS_Q_A, MDNS_BUILD_FIT, &v4, 1, nullptr, 0, buf, 30);
    // The whole packet would take 41 bytes; without the 16-byte record it takes 25 and fits in 30.
    EXPECT_EQ(n, 25);
    EXPECT_EQ(buf[9], 0);
    errno = 0;
    EXPECT_EQ(mdns_build("h.local", MDNS_Q_A, MDNS_BUILD_FIT, nullptr, 0, nullptr, 0, buf, 20), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // A buffer shorter than the 12-byte header is an error even without the fit option, unlike the
    // 16 bytes above.
    EXPECT_EQ(mdns_build("h.local", MDNS_Q_A, 0, nullptr, 0, nullptr, 0, buf, 11), -1);
    std::string long_label = std::string(64, 'y') + ".local";
    EXPECT_EQ(mdns_build(long_label.c_str(), MDNS_Q_A, 0, nullptr, 0, nullptr, 0, buf, sizeof(buf)),
              -1);
}

TEST(MdnsTest, LookupErrors)
{
    struct addrinfo hints = {};
    struct addrinfo *res = nullptr;
    hints.ai_family = AF_PACKET;
    EXPECT_EQ(mdns_getaddrinfo("x.local", &hints, &res), EAI_FAMILY);
    // Each label is valid at 40 bytes; it is the total of 825 characters, far over the 255 of a
    // DNS name, that makes the lookup fail.
    std::string huge;
    for (int i = 0; i < 20; i++)
        huge += std::string(40, 'a') + ".";
    huge += "local";
    EXPECT_EQ(mdns_getaddrinfo(huge.c_str(), nullptr, &res), EAI_MEMORY);
    mdns_freeaddrinfo(nullptr);
}

TEST(MdnsTest, UuidV4)
{
    uint8_t u[16];
    // Starting from all ones and then all zeros shows that the version and variant bits are both
    // set and cleared, and that the other bits of the two bytes are kept: 0xff becomes 0x4f in
    // byte 6 and 0xbf in byte 8.
    memset(u, 0xff, sizeof(u));
    uuid_set_v4(u);
    EXPECT_EQ(u[6], 0x4f);
    EXPECT_EQ(u[8], 0xbf);
    memset(u, 0, sizeof(u));
    uuid_set_v4(u);
    EXPECT_EQ(u[6], 0x40);
    EXPECT_EQ(u[8], 0x80);
}

} // namespace
