// Host sets and the parsers of application payloads: DNS questions, HTTP
// Host headers, TLS server names (from a real openssl ClientHello) and the
// request URL of the HTTP redirect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libipfw/ipfw.h"
#include "testsupport/testsupport.h"

namespace
{

// Checks the host sets and the payload parsers that feed them names: DNS questions, HTTP Host
// headers, TLS server names and the URL built for a redirect. The fixture sets up only the
// host-set part of a firewall, and its tests follow names and references through adding, matching,
// clearing and release. The parser tests are mostly tables of input and expected result. Several
// of them also cut a valid message at every length and copy it into a heap block of just that
// size, so that a read past the end can be caught by a memory checker.
class HostSet : public ::testing::Test {
  protected:
    void SetUp() override { ipfw_hostsets_init(&fw); }
    void TearDown() override { ipfw_hostsets_free(&fw); }

    std::vector<std::pair<std::string, uint32_t>> dump(uint32_t number)
    {
        struct ipfw_hostset_entry entries[16];
        uint32_t n = ipfw_hostset_dump(&fw, number, entries, 16);
        std::vector<std::pair<std::string, uint32_t>> out;
        // The dump may report more names than it was given room for, so the loop stops at the
        // array size too.
        for (uint32_t i = 0; i < n && i < 16; i++)
            out.emplace_back(entries[i].name, entries[i].hits);
        return out;
    }

    bool exists(uint32_t number)
    {
        // Looks at the slot array itself, because an empty dump cannot tell an empty set from a
        // missing one. A number past the end has no slot to read.
        return number < fw.hostsets.count &&
               array_at<struct ipfw_hostset_slot>(&fw.hostsets, number)->set != nullptr;
    }

    struct ipfw fw = {};
};

TEST_F(HostSet, NamesAreLowerCasedAndKeptOnce)
{
    ASSERT_EQ(ipfw_hostset_add(&fw, 3, "WWW.Example.COM"), 0);
    ASSERT_EQ(ipfw_hostset_add(&fw, 3, "www.example.com"), 0);
    auto names = dump(3);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].first, "www.example.com");
    // Set 2 has a slot below set 3 but no names, while 1000 lies beyond the array; both must dump
    // as empty.
    EXPECT_EQ(dump(2).size(), 0u);
    EXPECT_EQ(dump(1000).size(), 0u);
    // One name, one reference: removing it deletes the set.
    ipfw_hostset_remove(&fw, 3, "WWW.EXAMPLE.com");
    EXPECT_FALSE(exists(3));
    // Removing from or clearing a set that does not exist must be harmless, whether the slot is
    // empty or out of range.
    ipfw_hostset_remove(&fw, 3, "gone");
    ipfw_hostset_remove(&fw, 99, "never");
    ipfw_hostset_clear(&fw, 99);
}

TEST_F(HostSet, SuffixLookupCountsHits)
{
    ASSERT_EQ(ipfw_hostset_add(&fw, 0, ".b.c"), 0);
    ASSERT_EQ(ipfw_hostset_add(&fw, 0, "exact.org"), 0);
    struct ipfw_hostset *set = ipfw_hostset_acquire(&fw, 0);
    ASSERT_NE(set, nullptr);
    // A stored name with a leading dot matches whatever ends in it, the bare suffix ".b.c"
    // included, but not "b.c" without the dot. A name without a leading dot matches only itself.
    struct {
        const char *name;
        int found;
    } cases[] = {
        {"a.b.c", 1}, {"x.a.b.c", 1}, {"A.B.C", 1}, {"b.c", 0},      {".b.c", 1}, {"c", 0},
        {"exact.org", 1}, {"www.exact.org", 0}, {"", 0},     {"a.b.cd", 0}, {"a..b.c", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ipfw_hostset_match(set, c.name, strlen(c.name)), c.found) << c.name;
    // The length bounds the name: "a.b.c" seen as "a.b".
    EXPECT_EQ(ipfw_hostset_match(set, "a.b.c", 3), 0);
    EXPECT_EQ(ipfw_hostset_match(nullptr, "a.b.c", 5), 0);
    // Five names in the table end in ".b.c" when case is ignored, and one equals "exact.org". The
    // two lookups after the loop fail and add no hits.
    for (const auto &[name, hits] : dump(0))
        EXPECT_EQ(hits, name == ".b.c" ? 5u : 1u) << name;
    ipfw_hostset_release(&fw, 0);
}

TEST_F(HostSet, LongNamesAreCut)
{
    std::string longname(300, 'x');
    ASSERT_EQ(ipfw_hostset_add(&fw, 1, longname.c_str()), 0);
    auto names = dump(1);
    ASSERT_EQ(names.size(), 1u);
    // The stored name keeps 253 of the 300 characters.
    EXPECT_EQ(names[0].first, std::string(253, 'x'));
    struct ipfw_hostset *set = ipfw_hostset_acquire(&fw, 1);
    // The lookup passes all 300 characters and must still match, so names are cut the same way
    // when looked up as when added.
    EXPECT_EQ(ipfw_hostset_match(set, longname.data(), longname.size()), 1);
    ipfw_hostset_release(&fw, 1);
}

TEST_F(HostSet, ReferencesKeepTheSet)
{
    // A rule's reference keeps an emptied set; the last reference deletes it.
    struct ipfw_hostset *set = ipfw_hostset_acquire(&fw, 5);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(ipfw_hostset_add(&fw, 5, "a.example"), 0);
    ASSERT_EQ(ipfw_hostset_add(&fw, 5, "b.example"), 0);
    // A second reference to the same set. One release below leaves the first in place, and this is
    // what keeps the set alive when its names are cleared.
    EXPECT_EQ(ipfw_hostset_acquire(&fw, 5), set);
    ipfw_hostset_release(&fw, 5);
    ipfw_hostset_clear(&fw, 5);
    EXPECT_TRUE(exists(5));
    EXPECT_EQ(dump(5).size(), 0u);
    ipfw_hostset_release(&fw, 5);
    EXPECT_FALSE(exists(5));
    // Clearing a set that only names hold deletes it.
    ASSERT_EQ(ipfw_hostset_add(&fw, 6, "a"), 0);
    ASSERT_EQ(ipfw_hostset_add(&fw, 6, "b"), 0);
    ipfw_hostset_clear(&fw, 6);
    EXPECT_FALSE(exists(6));
}

TEST_F(HostSet, NumbersAreCapped)
{
    // Reset so that the check below cannot pass on an old value.
    errno = 0;
    EXPECT_EQ(ipfw_hostset_add(&fw, 0xffffffff, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ipfw_hostset_acquire(&fw, IPFW_HOSTSET_MAX + 1), nullptr);
    // The refused numbers must not have grown the slot array. The highest permitted number is then
    // accepted and needs one slot more than its value.
    EXPECT_EQ(fw.hostsets.count, 0u);
    EXPECT_EQ(ipfw_hostset_add(&fw, IPFW_HOSTSET_MAX, "x"), 0);
    EXPECT_EQ(fw.hostsets.count, IPFW_HOSTSET_MAX + 1);
}

TEST_F(HostSet, DumpFillsAtMostMax)
{
    for (const char *n : {"a", "b", "c", "d"})
        ASSERT_EQ(ipfw_hostset_add(&fw, 2, n), 0);
    struct ipfw_hostset_entry entries[3];
    // The fill pattern shows what the dump writes: entry 2 lies beyond the limit of 2 and must
    // keep it. In entry 0 a missing terminator would make the name longer than one character.
    memset(entries, 0x55, sizeof(entries));
    // Returns how many names the set has, not how many were written.
    EXPECT_EQ(ipfw_hostset_dump(&fw, 2, entries, 2), 4u);
    EXPECT_EQ(strlen(entries[0].name), 1u);
    EXPECT_EQ(entries[2].hits, 0x55555555u);
    EXPECT_EQ(ipfw_hostset_dump(&fw, 2, nullptr, 0), 4u);
}

// ---- DNS ----

std::vector<uint8_t> dns_query(const std::vector<std::string> &labels, uint16_t type, uint16_t questions = 1)
{
    // A 12-byte header with the "recursion desired" flag set. The questions argument changes only
    // the count in it; the body holds one question in either case.
    std::vector<uint8_t> m = {0x12, 0x34, 0x01, 0x00, uint8_t(questions >> 8), uint8_t(questions), 0, 0, 0, 0, 0, 0};
    for (const std::string &l : labels) {
        m.push_back(uint8_t(l.size()));
        m.insert(m.end(), l.begin(), l.end());
    }
    m.push_back(0);
    m.push_back(uint8_t(type >> 8));
    m.push_back(uint8_t(type));
    m.push_back(0);
    // Class 1, the Internet class.
    m.push_back(1);
    return m;
}

TEST(DnsQuestion, EveryTruncation)
{
    // Type 28 is AAAA.
    auto q = dns_query({"www", "example", "com"}, 28);
    // The name's zero byte is at 28; the type needs two more.
    for (size_t len = 0; len <= q.size(); len++) {
        // A block of exactly len bytes, with at least one so that length 0 still has an
        // allocation.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
        memcpy(exact.get(), q.data(), len);
        char name[64];
        uint16_t type = 0;
        int r = ipfw_dns_question(exact.get(), len, &type, name, sizeof(name));
        // 12 header bytes and 16 label bytes put the zero byte at index 28 and the type at 29 and
        // 30, so 31 bytes are enough. The two class bytes that follow are not required.
        if (len < 31) {
            EXPECT_EQ(r, -1) << len;
        } else {
            EXPECT_EQ(r, 15) << len;
            EXPECT_STREQ(name, "www.example.com");
            EXPECT_EQ(type, 28);
        }
    }
}

TEST(DnsQuestion, Shapes)
{
    char name[8];
    // Starts at a value no question here uses, so the check for 0 shows that the parser wrote it.
    uint16_t type = 99;
    auto none = dns_query({}, 1, 0);
    EXPECT_EQ(ipfw_dns_question(none.data(), 12, &type, name, sizeof(name)), 0);
    EXPECT_EQ(type, 0);
    auto two = dns_query({"a"}, 1, 2);
    EXPECT_EQ(ipfw_dns_question(two.data(), two.size(), &type, name, sizeof(name)), -1);
    // The name is cut to the buffer but counted whole; size 0 writes nothing.
    auto q = dns_query({"abcdefgh", "ij"}, 1);
    // "abcdefgh.ij" has 11 characters; the 8-byte buffer takes 7 of them and the terminator.
    EXPECT_EQ(ipfw_dns_question(q.data(), q.size(), &type, name, sizeof(name)), 11);
    EXPECT_STREQ(name, "abcdefg");
    EXPECT_EQ(ipfw_dns_question(q.data(), q.size(), &type, nullptr, 0), 11);
    // A compression pointer is read as a long label and runs past the data.
    std::vector<uint8_t> ptr = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};
    EXPECT_EQ(ipfw_dns_question(ptr.data(), ptr.size(), &type, name, sizeof(name)), -1);
}

TEST(DnsQuestion, MatchConditions)
{
    struct ipfw fw = {};
    ipfw_hostsets_init(&fw);
    ASSERT_EQ(ipfw_hostset_add(&fw, 0, ".example.com"), 0);
    struct ipfw_hostset *set = ipfw_hostset_acquire(&fw, 0);
    auto q = dns_query({"www", "example", "com"}, 1);
    std::string l63(63, 'a');
    auto huge = dns_query({l63, l63, l63, l63}, 1); // 255 characters
    // Conditions in one rule must all hold, so a condition together with its negation fails.
    // Without a set the plain form fails and the negated form holds. The overlong name gives -1
    // only where the rule needs the name; the flag test on the same message still works.
    struct {
        const char *rule;
        const std::vector<uint8_t> *msg;
        struct ipfw_hostset *set;
        int expect;
    } cases[] = {
        {"permit in 17 from any to any dnsqtype a", &q, set, 1},
        {"permit in 17 from any to any dnsqtype !a", &q, set, 0},
        {"permit in 17 from any to any dnsqtype a dnsqtype !a", &q, set, 0},
        {"permit in 17 from any to any dnsqnames 0", &q, set, 1},
        {"permit in 17 from any to any dnsqnames !0", &q, set, 0},
        {"permit in 17 from any to any dnsqnames 0", &q, nullptr, 0},
        {"permit in 17 from any to any dnsqnames !0", &q, nullptr, 1},
        {"permit in 17 from any to any dnsqnames 0 dnsqnames !0", &q, set, 0},
        {"permit in 17 from any to any dnsqnames 0", &huge, set, -1},
        {"permit in 17 from any to any dnsflags rd", &huge, set, 1},
    };
    for (const auto &c : cases) {
        struct ipfw_rule_spec spec;
        ASSERT_EQ(ipfw_parse_rule(&spec, c.rule, 1), 0) << c.rule;
        EXPECT_EQ(ipfw_match_dns(&spec, c.set, c.msg->data(), c.msg->size()), c.expect) << c.rule;
    }
    ipfw_hostset_release(&fw, 0);
    ipfw_hostsets_free(&fw);
}

// ---- HTTP ----

int header(const std::string &text, const char *name = "Host")
{
    return ipfw_http_header(reinterpret_cast<const uint8_t *>(text.data()), text.size(), name);
}

TEST(HttpHeader, Lines)
{
    // Offsets point at the first character of the value. In the first row the request line takes
    // 16 bytes and "Host: " another 6, which gives 22. Only versions 1.0 and 1.1 are accepted, and
    // the name must fill the line up to its colon.
    struct {
        std::string text;
        int offset;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", 22},
        {"GET / HTTP/1.1\nhOsT:\t \texample.com\n", 23},
        {"GET / HTTP/1.0\r\nAccept: */*\r\nHost:x\r\n", 34},
        {"GET / HTTP/1.3\r\nHost: example.com\r\n", -1},
        {"GET / HTTP/2.0\r\nHost: example.com\r\n", -1},
        {"HTTP/1.1 200 OK\r\nHost: example.com\r\n", -1},
        {"HTTP/1.\r\nHost: example.com\r\n", -1},
        {"GET / HTTP/1.1\r\nHost: example.com", -1},        // no final line feed
        {"GET / HTTP/1.1\r\n\nHost: example.com\r\n", -1},  // a bare line feed ends the search
        {"GET / HTTP/1.1\r\n Host: example.com\r\n", -1},   // a continuation line
        {"GET / HTTP/1.1\r\nHostile: x\r\nHo\r\n", -1},
        {"GET / HTTP/1.1\r\nX-Host: a\r\nHost: b\r\n", 33},
    };
    for (const auto &c : cases)
        EXPECT_EQ(header(c.text), c.offset) << c.text;
}

TEST(HttpHeader, EveryTruncation)
{
    const std::string req = "GET /index.html HTTP/1.1\r\nUser-Agent: t\r\nHost: example.com\r\n\r\n";
    // Index of the line feed that ends the Host line, 47 + 12 = 59. A cut at 59 bytes still lacks
    // it and finds nothing; from 60 on the value is found at 47.
    const size_t host_lf = req.find("example.com\r\n") + 12;
    for (size_t len = 0; len <= req.size(); len++) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
        memcpy(exact.get(), req.data(), len);
        int r = ipfw_http_header(exact.get(), len, "Host");
        EXPECT_EQ(r, len <= host_lf ? -1 : int(req.find("example.com"))) << len;
    }
}

TEST(HttpHeader, StripPort)
{
    // A colon with up to five digits behind it is cut off, even with no digit at all. Six digits
    // are not a port, so that name stays whole. The colons inside "[::1]" belong to the address.
    struct {
        const char *name;
        size_t len;
    } cases[] = {
        {"example.com:8080", 11}, {"example.com:123456", 18}, {"example.com:", 11}, {"example.com", 11},
        {"[::1]:80", 5},          {"[::1]", 5},              {"a:12345", 1},       {":1", 0},
        {"", 0},                  {"12345", 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ipfw_strip_port(c.name, strlen(c.name)), c.len) << c.name;
}

// ---- TLS ----

// A ClientHello as openssl sends it, captured on a local listener.
std::vector<uint8_t> openssl_client_hello(const std::string &servername)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t slen = sizeof(sin);
    // No port is set, so the system picks a free one and getsockname reports it. The socket
    // listens before the client starts, so its connect cannot come too early.
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 || listen(lfd, 1) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &slen) < 0) {
        if (lfd >= 0)
            close(lfd);
        return {};
    }
    std::string target = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    int null = open("/dev/null", O_RDWR);
    pid_t pid = testsupport::spawn({"openssl", "s_client", "-connect", target, "-servername", servername},
                                   null, null, null);
    close(null);
    std::vector<uint8_t> hello;
    struct timeval tv = {20, 0};
    // Bounds the wait in accept, in case openssl exits without connecting.
    setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int cfd = pid > 0 ? accept(lfd, nullptr, nullptr) : -1;
    if (cfd >= 0) {
        setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        uint8_t buf[4096];
        for (;;) {
            // The record header has 5 bytes with the length in the last two. Until it has arrived
            // only those 5 are wanted; then, for a length of 0x0200, 5 + 512 = 517.
            size_t want = hello.size() >= 5 ? 5 + (size_t(hello[3]) << 8 | hello[4]) : 5;
            if (hello.size() >= want) {
                hello.resize(want);
                break;
            }
            ssize_t n = recv(cfd, buf, sizeof(buf), 0);
            if (n <= 0) {
                // A partial record is dropped, so the caller gets either a whole one or nothing.
                hello.clear();
                break;
            }
            hello.insert(hello.end(), buf, buf + n);
        }
        close(cfd);
    }
    close(lfd);
    if (pid > 0) {
        // Nobody answers the handshake, so the client is stopped rather than waited for; waitpid
        // then collects it.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return hello;
}

size_t be16at(const std::vector<uint8_t> &v, size_t at)
{
    return size_t(v[at]) << 8 | v[at + 1];
}

TEST(TlsServerName, OpensslClientHelloEveryTruncation)
{
    REQUIRE_PROGRAM("openssl");
    const std::string name = "www.example.org";
    std::vector<uint8_t> hello = openssl_client_hello(name);
    ASSERT_GT(hello.size(), 100u) << "no ClientHello captured";
    // Record type 22 is a handshake, and message type 1 is a ClientHello.
    ASSERT_EQ(hello[0], 22);
    ASSERT_EQ(hello[5], 1);

    // Where the fixed part ends and where the server_name extension ends.
    size_t pos = 44 + hello[43];
    pos += 2 + be16at(hello, pos);
    pos += 1 + hello[pos];
    const size_t fixed_end = pos;
    pos += 2;
    size_t sni_end = 0;
    while (pos + 4 <= hello.size()) {
        size_t type = be16at(hello, pos), len = be16at(hello, pos + 2);
        pos += 4 + len;
        // Extension type 0 is server_name.
        if (type == 0) {
            sni_end = pos;
            break;
        }
    }
    ASSERT_NE(sni_end, 0u) << "openssl sent no server_name";

    for (size_t len = 0; len <= hello.size(); len++) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
        memcpy(exact.get(), hello.data(), len);
        char buf[256];
        int r = ipfw_tls_server_name(exact.get(), len, buf, sizeof(buf));
        // Three outcomes by length: an incomplete fixed part is an error, a hello cut before the
        // end of the server_name extension has no name yet, and anything longer yields the name.
        int want = len < fixed_end ? -1 : len < sni_end ? 0 : int(name.size());
        ASSERT_EQ(r, want) << "length " << len;
        if (r > 0) {
            EXPECT_EQ(std::string(buf), name);
        }
    }
    // A short buffer gets the head of the name; the length stays whole.
    char small[5];
    EXPECT_EQ(ipfw_tls_server_name(hello.data(), hello.size(), small, sizeof(small)), int(name.size()));
    EXPECT_STREQ(small, "www.");
    EXPECT_EQ(ipfw_tls_server_name(hello.data(), hello.size(), nullptr, 0), int(name.size()));
    // Not a handshake record, or not a ClientHello: no name.
    auto other = hello;
    other[0] = 23;
    EXPECT_EQ(ipfw_tls_server_name(other.data(), other.size(), small, sizeof(small)), 0);
    other = hello;
    other[5] = 2;
    EXPECT_EQ(ipfw_tls_server_name(other.data(), other.size(), small, sizeof(small)), 0);
}

// ---- request URL ----

struct UrlCase {
    std::string request;
    size_t size; // 0: the request's length plus 64
    const char *default_host;
    int result;
    const char *buffer; // null: unchanged
};

TEST(HttpRequestUrl, Cases)
{
    // A path of 3001 characters with its slash, to show that a long one is not cut.
    std::string path3000(3001, 'p');
    path3000[0] = '/';
    // The result is 1 for HTTP/1.1, 0 for HTTP/1.0 and -1 for another method or protocol. It does
    // not tell whether the buffer was rewritten: a request line without a version gives -1 and
    // still a URL, and one with version 1.1 but no Host gives 1 and no change.
    const UrlCase cases[] = {
        {"GET /abcdef HTTP/1.1\r\nHost: h\r\n\r\n", 0, "d", 1, "http://h/abcdef"},
        {"GET /a HTTP/1.0\r\n\r\n", 0, "192.0.2.1:8080", 0, "http://192.0.2.1:8080/a"},
        {"GET /a HTTP/1.1\r\n\r\n", 0, "192.0.2.1", 1, nullptr},
        {"GET http://x.example/z?q=1 HTTP/1.1\r\nHost: y\r\n", 0, "d", 1, "http://x.example/z?q=1"},
        {"POST /a HTTP/1.1\r\nHost: h\r\n", 0, "d", -1, nullptr},
        {"GET /a FTP/1.0\r\nHost: h\r\n", 0, "d", -1, nullptr},
        {"GET /p\r\nHost: h\r\n", 0, "d", -1, "http://h/p"},
        {"GET /p HTTP/1.1\r\nX: 1\r\n Host: not-this\r\nhost:   hh  \r\n", 0, "d", 1, "http://hh/p"},
        {"GET * HTTP/1.1\r\nHost: h\r\n", 0, "d", 1, nullptr},
        // The URL needs host + path + 8 bytes: 20 here.
        {"GET /p HTTP/1.0\r\n\r\n", 20, "0123456789", 0, "http://0123456789/p"},
        {"GET /p HTTP/1.0\r\n\r\n", 20, "0123456789a", 0, ""},
        {"GET " + path3000 + " HTTP/1.1\r\nHost: h\r\n", 0, "d", 1, nullptr},
    };
    for (const UrlCase &c : cases) {
        size_t size = c.size ? c.size : c.request.size() + 64;
        std::vector<char> buf(size, '\0');
        // At most size - 1 bytes are copied into the zeroed buffer, so the request is terminated.
        memcpy(buf.data(), c.request.data(), std::min(size - 1, c.request.size()));
        int r = http_request_url(buf.data(), size, c.default_host);
        EXPECT_EQ(r, c.result) << c.request.substr(0, 60);
        std::string want = c.buffer ? std::string(c.buffer) : c.request.substr(0, size - 1);
        // The long path has a null buffer in its row, but here it means the URL built from that
        // path, not an unchanged request.
        if (c.request.find(path3000) != std::string::npos)
            want = "http://h" + path3000;
        EXPECT_EQ(std::string(buf.data()), want);
    }
    // With size 0 there is no room even for a terminator, so the byte must stay as it is.
    char none[1] = {'x'};
    EXPECT_EQ(http_request_url(none, 0, "d"), -1);
    EXPECT_EQ(none[0], 'x');
}

TEST(HttpRequestUrl, EveryTruncation)
{
    const std::string req = "GET /abcdef HTTP/1.1\r\nHost: h\r\n\r\n";
    for (size_t len = 0; len <= req.size(); len++) {
        // The request cut to len bytes, terminated, in a buffer of exactly len + 1.
        std::unique_ptr<char[]> buf(new char[len + 1]);
        memcpy(buf.get(), req.data(), len);
        buf[len] = '\0';
        int r = http_request_url(buf.get(), len + 1, "d");
        EXPECT_LE(r, 1);
        // The host's single letter is at index 28, so 29 bytes are enough; the end of the Host
        // line is not needed here. For shorter cuts only the upper bound of the result is checked.
        if (len >= req.find("h\r\n") + 1) {
            EXPECT_EQ(std::string(buf.get()), "http://h/abcdef") << len;
        }
    }
}

} // namespace
