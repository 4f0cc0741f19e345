/*
 * Checks the string, number and address helpers of libcommon/strings.h by running tables of inputs
 * against exact expected results. A typical test declares its cases as an array, loops over them
 * and prints the input with a failing expectation. The tests share no state: buffers and input
 * copies are local, and where leftovers matter a buffer is first filled with a marker byte, so
 * that untouched, terminated and zeroed bytes can be told apart. Deliberately short output buffers
 * show where a helper cuts its text. Results that carry a length, a count or an error are checked
 * as well as the text.
 */
#include "libcommon/strings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <string>
#include <vector>

TEST(Strings, BoundedCopyAndAppend)
{
    char buf[8];
    // The result is the length of the whole source, not of what was stored: 10 characters were
    // asked for, and 7 plus the NUL fit into 8 bytes. A result that reaches the size therefore
    // means the text was cut.
    EXPECT_EQ(strlcpy(buf, "abcdefghij", sizeof(buf)), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    // With a size of 0 there is no room even for the NUL, so this marker must survive while the
    // source length still comes back.
    buf[0] = 'x';
    EXPECT_EQ(strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'x');

    strlcpy(buf, "abc", sizeof(buf));
    // The result is the length the joined text would have had, 3 + 5 = 8. One of the 8 bytes goes
    // to the NUL, so the final h is dropped.
    EXPECT_EQ(strlcat(buf, "defgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcdefg");
    // An unterminated destination counts as size characters and gets nothing.
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(strlcat(buf, "ab", sizeof(buf)), 10u);
    EXPECT_EQ(buf[7], 'z');
}

TEST(Strings, Split)
{
    // Quotes group blanks into a word and vanish at the outermost level, while inner ones stay as
    // text. A different quote inside a quote opens a further level, so in the case with z the
    // double quotes around it are a third level and do not end the word. Words that end up empty
    // are not counted. A backslash protects the next character outside quotes but is ordinary text
    // inside single ones. An open quote or a trailing backslash gives -1.
    struct {
        const char *line;
        int result;
        std::vector<std::string> words;
    } cases[] = {
        {"", 0, {}},
        {"   \t\n", 0, {}},
        {"a  'b c' \"d 'e'\" f\\ g", 4, {"a", "b c", "d 'e'", "f g"}},
        {"  one two\tthree\n", 3, {"one", "two", "three"}},
        {"'' x \"\"", 1, {"x"}},
        {"a''b", 1, {"ab"}},
        {"\\'q\\\\", 1, {"'q\\"}},
        {"'a\\b'", 1, {"a\\b"}},
        {"\"x 'y \"z\" w' v\"", 1, {"x 'y \"z\" w' v"}},
        {"'open", -1, {}},
        {"\"a 'b\"", -1, {}},
        {"tail\\", -1, {}},
    };
    for (auto &c : cases) {
        // strsplit takes writable text, so the literal is copied. The copy lives until the end of
        // the iteration, past the word checks below.
        std::string line = c.line;
        char *argv[8] = {};
        int n = strsplit(line.data(), argv, 8);
        // The count must match before the loop indexes the expected words by it. For -1 the loop
        // does not run at all.
        ASSERT_EQ(n, c.result) << c.line;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(argv[i], c.words[i]) << c.line;
    }
}

TEST(Strings, SplitCountsMoreWordsThanStored)
{
    char line[] = "a b c d e";
    char *argv[3] = {};
    // The array has one slot more than the limit passed below, and this remembers its content to
    // detect a write past the limit.
    char *guard = argv[2];
    // The result counts the words in the line, not the stored pointers: 5 words against 2 slots. A
    // caller must compare it with its limit before using argv up to that count.
    EXPECT_EQ(strsplit(line, argv, 2), 5);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b");
    EXPECT_EQ(argv[2], guard);
}

TEST(Strings, SplitNestingLimit)
{
    // Alternating quotes open one level each: 32 levels are fine, 33 are not.
    auto nested = [](int levels) {
        std::string open, close;
        for (int i = 0; i < levels; i++) {
            char q = i % 2 ? '\'' : '"';
            open += q;
            // Closing quotes go in at the front, so that the level opened last is closed first.
            close.insert(close.begin(), q);
        }
        return open + "x" + close;
    };
    char *argv[2];
    std::string ok = nested(32), bad = nested(33);
    EXPECT_EQ(strsplit(ok.data(), argv, 2), 1);
    // The outermost pair is stripped, and the 31 inner pairs remain around the x: 1 + 2 * 31 = 63
    // characters.
    EXPECT_EQ(strlen(argv[0]), 1u + 2 * 31);
    EXPECT_EQ(strsplit(bad.data(), argv, 2), -1);
}

TEST(Strings, TrimAndSwapAndPrintable)
{
    char s[] = "  \t x y \n";
    // Blanks between the words are kept; just the two ends are trimmed.
    EXPECT_STREQ(strtrim(s), "x y");
    char blank[] = " \r\v ";
    EXPECT_STREQ(strtrim(blank), "");

    // The first pivot characters move behind the rest: at 3, abc and defg change places although
    // their lengths differ. A pivot of 0 or of the full length leaves the text as it is.
    struct {
        const char *in;
        size_t pivot;
        const char *out;
    } swaps[] = {
        {"abcdef", 2, "cdefab"}, {"abcdef", 0, "abcdef"}, {"abcdef", 6, "abcdef"},
        {"abcdefg", 3, "defgabc"}, {"ab", 1, "ba"}, {"", 0, ""},
    };
    for (auto &c : swaps) {
        std::string s = c.in;
        strswap(s.data(), c.pivot);
        EXPECT_EQ(s, c.out) << c.in << " at " << c.pivot;
    }

    // Five input bytes give five characters, so six bytes are the exact fit with the NUL. The
    // control byte, 0x7f and 0xff each become a dot, while the tilde is still printable.
    char out[6];
    EXPECT_STREQ(strprintable("a\x01~\x7f\xff", 5, '.', out), "a.~..");
}

TEST(Strings, Escape)
{
    // The input is a std::string so that it can hold a NUL in the middle. len bounds what is read
    // from it, and size bounds what is written, including the NUL. The backslash itself is escaped
    // too, so a literal one cannot be mistaken for the start of an escape. An escape takes four
    // characters: ab plus one escape needs 2 + 4 + 1 = 7 bytes, which is why size 5 yields just
    // ab.
    struct Case {
        std::string in;
        size_t len, size;
        const char *out;
    } cases[] = {
        {"eth0", 16, 64, "eth0"},
        {std::string("t\x1b[1m", 5), 16, 64, "t\\x1b[1m"},
        {"a\\b", 16, 64, "a\\x5cb"},
        {std::string("\x7f\xff", 2), 16, 64, "\\x7f\\xff"},
        // The bound stops at a field without NUL; the NUL stops before it.
        {"abcdef", 3, 64, "abc"},
        {std::string("ab\0cd", 5), 5, 64, "ab"},
        // Only whole escapes fit.
        {"ab\x01", 16, 5, "ab"},
        {"ab\x01", 16, 7, "ab\\x01"},
        {"abc", 16, 3, "ab"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_STREQ(strescape(c.in.data(), c.len, out, c.size), c.out) << c.in;
    }
}

TEST(StringsDeathTest, SwapPivotBeyondEnd)
{
    char s[] = "abc";
    // The pivot may equal the length, 3 here, but not exceed it. The macro runs the call in a
    // child process, so the abort does not end the test program, and looks for the condition text
    // in its error output.
    EXPECT_DEATH(strswap(s, 4), "pivot <= len");
}

TEST(Strings, Hex)
{
    const uint8_t bytes[] = {0x00, 0xab, 0x10};
    // A byte takes two digits, with a blank between bytes unless the flag drops it. Size 6 holds
    // two bytes, 5 characters and the NUL. In size 4 the text stops after 00 rather than ending in
    // a blank, whereas without separators the cut may fall inside a byte and give 00a.
    struct {
        size_t len;
        unsigned flags;
        size_t size;
        const char *out;
    } cases[] = {
        {3, 0, 32, "00 ab 10"}, {3, BIN2HEX_NOSEP, 32, "00ab10"}, {3, 0, 6, "00 ab"},
        {3, 0, 4, "00"},        {3, BIN2HEX_NOSEP, 4, "00a"},     {0, 0, 32, ""},
        {1, 0, 1, ""},
    };
    for (auto &c : cases) {
        char buf[32];
        memset(buf, '#', sizeof(buf));
        EXPECT_STREQ(bin2hex(bytes, c.len, c.flags, buf, c.size), c.out) << c.size;
    }

    // The result counts bits, four for each digit stored, so an odd number of digits is visible:
    // 0a1 gives 12 bits, and its last digit lands in the high half of the second byte, 0x10.
    // Digits beyond the buffer are ignored, and unused bytes become zero. With null separators a
    // blank between bytes is accepted, but one that splits a pair of digits gives -1.
    struct {
        const char *text, *seps;
        size_t size;
        int bits;
        std::vector<uint8_t> out;
    } parses[] = {
        {"0a:1b", ":", 4, 16, {0x0a, 0x1b, 0, 0}},
        {"0a1", nullptr, 2, 12, {0x0a, 0x10}},
        {"DEad beEF", nullptr, 4, 32, {0xde, 0xad, 0xbe, 0xef}},
        {"0102030405", nullptr, 2, 16, {0x01, 0x02}},
        {"0 a", nullptr, 2, -1, {}},
        {"0g", nullptr, 2, -1, {}},
        {"", nullptr, 1, 0, {0}},
    };
    for (auto &c : parses) {
        uint8_t buf[8];
        // The filler is neither zero nor an expected value, so bytes that hex2bin fails to clear
        // show up in the comparison.
        memset(buf, 0x55, sizeof(buf));
        ASSERT_EQ(hex2bin(c.text, c.seps, buf, c.size), c.bits) << c.text;
        if (c.bits >= 0) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.size), c.out) << c.text;
        }
    }
}

TEST(Strings, Units)
{
    // Values show three significant digits and are cut, not rounded: 19999 gives 19.9 k. Flag 1
    // removes the blank before the prefix, and flag 2 pads to a fixed width so that columns line
    // up. Binary units also move to the next prefix at 1000 rather than 1024, to stay within three
    // digits: 1000 / 1024 = 0.976 prints as 0.97 Ki.
    struct {
        bool binary;
        uint64_t value;
        unsigned flags;
        const char *out;
    } cases[] = {
        {false, 0, 0, "0 "},
        {false, 0, 3, "   0 "},
        {false, 999, 0, "999 "},
        {false, 1000, 0, "1.00 k"},
        {false, 10239, 0, "10.2 k"},
        {false, 123456789, 0, "123 M"},
        {false, UINT64_MAX, 0, "18.4 E"},
        {false, 999, 1, "999"},
        {false, 1000, 1, "1.00k"},
        {false, 999, 2, " 999  "},
        {false, 1020, 2, "1.02 k"},
        {false, 102000, 2, " 102 k"},
        {false, 19999, 2, "19.9 k"},
        {false, 1000000000000000000ull, 0, "1.00 E"},
        {false, 5000000000ull, 0, "5.00 G"},
        {true, 1000, 0, "0.97 Ki"},
        {true, 1023, 0, "0.99 Ki"},
        {true, 1024, 0, "1.00 Ki"},
        {true, 1536, 0, "1.50 Ki"},
        {true, 10240, 0, "10.0 Ki"},
        {true, 999999, 0, "976 Ki"},
        {true, 1000000000000ull, 0, "931 Gi"},
        {true, 9, 2, "   9   "},
        {true, 999, 2, " 999   "},
        {true, 1000000000000000000ull, 0, "888 Pi"},
        {true, UINT64_MAX, 0, "15.9 Ei"},
        {true, 5ull << 40, 0, "5.00 Ti"},
    };
    for (auto &c : cases) {
        char buf[32];
        const char *out = c.binary ? format_binary_units(c.value, c.flags, buf, sizeof(buf))
                                   : format_decimal_units(c.value, c.flags, buf, sizeof(buf));
        // This compares pointers: the result must be the caller's buffer, not some static text.
        EXPECT_EQ(out, buf);
        EXPECT_STREQ(out, c.out) << c.value << " flags " << c.flags;
    }
    // The full text would be 123 M; three characters and the NUL are what fits.
    char small[4];
    EXPECT_STREQ(format_decimal_units(123456789, 0, small, sizeof(small)), "123");
}

TEST(Strings, Duration)
{
    // The width limits the characters and decides how many units appear. Seconds are shown even
    // when zero if they fit, while other zero units are skipped. When small units have to go, the
    // rest is rounded: 86399 s would need 23h59m59s, nine characters, so width 6 gives 1d, and 45
    // s at width 2 becomes 1m. A width too small for one unit gives an empty text.
    struct {
        uint64_t seconds;
        unsigned width;
        const char *out;
    } cases[] = {
        {0, 6, "0s"},
        {45, 6, "45s"},
        {60, 6, "1m0s"},
        {125, 6, "2m5s"},
        {3599, 6, "59m59s"},
        {3600, 6, "1h0s"},
        {3725, 6, "1h2m5s"},
        {5400, 6, "1h30m"},
        {86399, 6, "1d"},
        {86400, 6, "1d0s"},
        {93784, 6, "1d2h3m"},
        {700000, 6, "1w1d2h"},
        {1, 58, "1 second"},
        {60, 58, "1 minute and 0 seconds"},
        {3725, 58, "1 hour, 2 minutes and 5 seconds"},
        {86400, 58, "1 day and 0 seconds"},
        {93784, 58, "1 day, 2 hours, 3 minutes and 4 seconds"},
        {90061, 18, "1 day and 1 hour"},
        {3600, 20, "1 hour and 0 seconds"},
        {7260, 20, "2 hours and 1 minute"},
        {93784, 30, "1 day, 2 hours and 3 minutes"},
        {93784, 0, ""},
        {93784, 1, ""},
        {45, 2, "1m"},
    };
    for (auto &c : cases) {
        char buf[64];
        memset(buf, '#', sizeof(buf));
        EXPECT_STREQ(format_duration(c.seconds, c.width, buf, sizeof(buf)), c.out)
            << c.seconds << " at width " << c.width;
    }
    // The width allows 1h2m5s, but the buffer holds four characters and the NUL, so this is a
    // plain cut without rounding.
    char small[5];
    EXPECT_STREQ(format_duration(3725, 6, small, sizeof(small)), "1h2m");
}

TEST(Strings, StrToSize)
{
    struct {
        const char *text;
        uint64_t value;
        size_t used;
        int err;
    } cases[] = {
        {"1.5k", 1500, 4, 0},
        {"1.5ki", 1536, 5, 0},
        {"1.25m", 1250000, 5, 0},
        {"1.5gi", 1610612736, 5, 0},
        {"0.5t", 500000000000ull, 4, 0},
        {".5k", 500, 3, 0},
        {"5.k", 5000, 3, 0},
        {"12Ki", 12288, 4, 0},
        {"12KI", 12000, 3, 0},
        {"12kx", 12000, 3, 0},
        {"2.5 k", 3, 3, 0},
        {"k", 0, 1, 0},
        {"0x10", 16, 4, 0},
        {"010", 8, 3, 0},
        {"1E", 1000000000000000000ull, 2, 0},
        {"1.5", 2, 3, 0},
        {"0.4", 0, 3, 0},
        {"1.45", 2, 4, 0},
        {"1.44", 1, 4, 0},
        {"0.00049k", 1, 8, 0},
        {"1.1234k", 1123, 7, 0},
        // Finer digits round one after the other: 1123.4567.. becomes 1124.
        {"1.123456789012345678901234k", 1124, 27, 0},
        {"15.9999999999ei", 18446744073594259465ull, 15, 0},
        {"16ei", UINT64_MAX, 4, ERANGE},
        {"18446744073709551615k", UINT64_MAX, 21, ERANGE},
        {"18446744073709551615.9", UINT64_MAX, 22, ERANGE},
        {"99999999999999999999", UINT64_MAX, 20, ERANGE},
    };
    for (auto &c : cases) {
        char *end = nullptr;
        // Starting from a stale error proves that a successful call resets errno to 0, so callers
        // can test it without clearing it first.
        errno = EINVAL;
        EXPECT_EQ(strtosize(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end - c.text, (ptrdiff_t)c.used) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
    }
    EXPECT_EQ(strtosize("3m", nullptr), 3000000u);
}

TEST(Strings, SockaddrText)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(80);
    inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(6727);
    // The scope is set to show that it does not appear in the text.
    sin6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr);
    auto sa4 = reinterpret_cast<const struct sockaddr *>(&sin);
    auto sa6 = reinterpret_cast<const struct sockaddr *>(&sin6);

    // Flag 1 pads as if the port had five digits, so port 80 gets three blanks and 6727 gets one.
    // Flag 2 leaves out the port and the brackets, which are there to separate the port from the
    // colons of an IPv6 address. With both flags set, the padded form with the port wins.
    struct {
        const struct sockaddr *sa;
        unsigned flags;
        const char *out;
    } cases[] = {
        {sa4, 0, "192.0.2.1:80"},       {sa4, 1, "192.0.2.1:80   "},
        {sa4, 2, "192.0.2.1"},          {sa4, 3, "192.0.2.1:80   "},
        {sa6, 0, "[2001:db8::1]:6727"}, {sa6, 1, "[2001:db8::1]:6727 "},
        {sa6, 2, "2001:db8::1"},
    };
    for (auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(sockaddr_ntop(c.sa, c.flags, buf, sizeof(buf)), c.out);
    }
    char small[8];
    EXPECT_STREQ(sockaddr_ntop(sa4, 0, small, sizeof(small)), "192.0.2");

    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The old content shows that an address family without a text form still overwrites the buffer
    // with an empty string.
    char buf[16] = "junk";
    const char *out = sockaddr_ntop(reinterpret_cast<struct sockaddr *>(&sun), 0, buf, sizeof(buf));
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(buf, "");
}

TEST(Strings, SockaddrCompareAndLength)
{
    // Both helpers return a sockaddr_storage, which is large enough for either family, so one
    // table can pair IPv4 with IPv6.
    auto in4 = [](const char *a, uint16_t port) {
        struct sockaddr_storage ss = {};
        auto sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        inet_pton(AF_INET, a, &sin->sin_addr);
        return ss;
    };
    auto in6 = [](const char *a, uint16_t port) {
        struct sockaddr_storage ss = {};
        auto sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        inet_pton(AF_INET6, a, &sin6->sin6_addr);
        return ss;
    };
    struct {
        struct sockaddr_storage a, b;
        int sign;
    } cases[] = {
        {in4("10.0.0.1", 5), in4("10.0.0.1", 5), 0},
        {in4("10.0.0.1", 0), in4("10.0.0.1", 5), 0},  // a zero port matches any
        {in4("10.0.0.1", 5), in4("10.0.0.2", 0), -1},
        {in4("10.0.0.9", 1), in4("10.0.0.1", 2), -1}, // ports first
        {in4("10.0.0.1", 7), in4("10.0.0.1", 6), 1},
        {in6("::1", 1), in6("::2", 1), -1},
        {in6("::2", 0), in6("::1", 9), 1},
        {in4("10.0.0.1", 1), in6("::1", 1), -1},      // AF_INET < AF_INET6
        {in6("::1", 1), in4("10.0.0.1", 1), 1},
    };
    for (auto &c : cases) {
        int r = sockaddr_compare(reinterpret_cast<struct sockaddr *>(&c.a),
                                 reinterpret_cast<struct sockaddr *>(&c.b));
        // Just the sign of the result is compared, as with memcmp; its size carries no meaning
        // here.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    struct sockaddr_storage u1 = {}, u2 = {};
    u1.ss_family = u2.ss_family = AF_UNIX;
    // The fill starts behind the two-byte family field. The two addresses then differ in content
    // but not in family, and must still compare equal for this family.
    memset(reinterpret_cast<char *>(&u2) + 2, 'x', 20);
    EXPECT_EQ(sockaddr_compare(reinterpret_cast<struct sockaddr *>(&u1),
                               reinterpret_cast<struct sockaddr *>(&u2)),
              0);

    // The lengths are those of the Linux address structures. Families without an entry of their
    // own, such as 0 and 200, get the IPv4 length.
    struct {
        sa_family_t family;
        socklen_t len;
    } lens[] = {{AF_UNIX, 110}, {AF_INET6, 28}, {AF_NETLINK, 12}, {AF_PACKET, 20},
                {AF_INET, 16},  {0, 16},        {200, 16}};
    for (auto &c : lens) {
        struct sockaddr_storage ss = {};
        ss.ss_family = c.family;
        EXPECT_EQ(sockaddr_len(reinterpret_cast<struct sockaddr *>(&ss)), c.len) << c.family;
    }
}

TEST(Strings, Mac)
{
    // Bytes are pairs of digits with at most one separator between them, and parsing ends after
    // the sixth, so trailing text does no harm. On failure the bytes read so far stay and the rest
    // are zero: five good pairs leave five values and a final 0x00.
    struct {
        const char *text;
        int result;
        std::vector<uint8_t> mac;
    } cases[] = {
        {"00:11:22:33:44:55", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"001122334455", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00-11.22:33 44:55", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"AA:bb:Cc:dD:ee:FF trailing", 0, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"00:11:22:33:44", -1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x00}},
        {"0:11:22:33:44:55", -1, {0, 0, 0, 0, 0, 0}},
        {"00::11:22:33:44", -1, {0, 0, 0, 0, 0, 0}},
        {"0", -1, {0, 0, 0, 0, 0, 0}},
        {"", -1, {0, 0, 0, 0, 0, 0}},
        {"00:1g:22:33:44:55", -1, {0, 0, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        uint8_t mac[6];
        memset(mac, 0x77, sizeof(mac));
        EXPECT_EQ(mac_parse(mac, c.text), c.result) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), c.mac) << c.text;
    }

    uint8_t addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    uint8_t mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x57};
    // The mask loses the bits in which the two addresses differ: 0x55 and 0x57 differ in 0x02, so
    // 0xff becomes 0xfd. The address keeps only bits still in the mask, and 0x55 has that bit
    // clear already.
    mac_mask_merge(addr, mask, other);
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + 6),
              (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xfd}));
    EXPECT_EQ(std::vector<uint8_t>(addr, addr + 6),
              (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    // The merged pair must match both the old address and the added one.
    for (const uint8_t *m : {other, (const uint8_t *)addr})
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(m[i] & mask[i], addr[i]);
}

TEST(Strings, SmallLookups)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; b++)
        EXPECT_EQ(byte_to_str((uint8_t)b), std::to_string(b));
    EXPECT_STREQ(path_basename("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(path_basename("c.cpp"), "c.cpp");
    // The name is what follows the last slash, so a trailing slash gives an empty name, unlike the
    // basename command.
    EXPECT_STREQ(path_basename("dir/"), "");
}
