// Packet parsing and rule matching against packets that scapy builds, and
// against an independent reference matcher written in Python.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/packet.h"
#include "libipfw/ipfw.h"
#include "testsupport/testsupport.h"

namespace
{

// The first argument picks what the script does. With build it reads one scapy expression per line
// of standard input and prints each packet as a line of hex. With ref and packets it prints lines
// that start with a tag letter, which the tests below take apart.
const std::string script = std::string(TEST_SOURCE_DIR) + "/ipfw_packets.py";

// Two digits make a byte, so "4500" becomes 0x45, 0x00. The bound is written i + 1 < size because
// size - 1 would wrap around for an empty string. An empty line therefore gives an empty packet,
// and a lone last digit is dropped. std::stoi throws on a pair without any hex digit.
std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One case of the table. A row's index also finds its packet in packets_, so rows may be added or
// moved freely. The packet expression must stay on one line, because build_table() separates the
// expressions by newlines and expects one line of output for each.
struct Row {
    const char *rule;
    const char *packet; // scapy expression
    // Nonzero for a packet coming in. The direction is not part of the packet, so the same bytes
    // can match with 1 and fail with 0, as the first two rows show.
    int inbound;
    // The exact return value of ipfw_match: 1 for a match, 0 for none, -1 when the packet lacks
    // what the rule has to look at. A later TCP fragment gives -1 for "any to any 80", since its
    // ports are elsewhere, but 1 for plain "any to any", which needs no ports.
    int expect;
};

// Host set 1 holds example.com and the domain .example.org.
const Row rows[] = {
    // direction and addresses
    {"permit in ip from any to any", "IP()/TCP()", 1, 1},
    {"permit in ip from any to any", "IP()/TCP()", 0, 0},
    {"permit out ip from any to any", "IP()/TCP()", 0, 1},
    {"permit in ip from 10.0.0.0/8 to any", "IP(src='10.1.2.3')/UDP()", 1, 1},
    {"permit in ip from 10.0.0.0/8 to any", "IP(src='11.0.0.1')/UDP()", 1, 0},
    {"permit in ip from !10.0.0.0/8 to any", "IP(src='11.0.0.1')/UDP()", 1, 1},
    {"permit in ip from 10.1.2.0/23 to any", "IP(src='10.1.3.200')/UDP()", 1, 1},
    {"permit in ip from 10.1.2.0/23 to any", "IP(src='10.1.4.1')/UDP()", 1, 0},
    {"permit in ip from 0.0.0.0/0 to any", "IP(src='203.0.113.5')/UDP()", 1, 1},
    {"permit in ip from any to assigned", "IP(dst='192.0.2.1')/UDP()", 1, 1},
    {"permit in ip from any to assigned", "IP(dst='192.0.2.2')/UDP()", 1, 0},
    {"permit in ip from any to !assigned", "IP(dst='192.0.2.2')/UDP()", 1, 1},
    // ports
    {"permit in 6 from any to any 80", "IP()/TCP(dport=80)", 1, 1},
    {"permit in 6 from any to any 80", "IP()/TCP(dport=81)", 1, 0},
    {"permit in 6 from any to any 80", "IP()/UDP(dport=80)", 1, 0},
    {"permit in ip from any 1000-2000 to any", "IP()/UDP(sport=1500)", 1, 1},
    {"permit in ip from any 1000-2000,3000 to any", "IP()/UDP(sport=3000)", 1, 1},
    {"permit in ip from any 1000-2000 to any", "IP()/UDP(sport=2001)", 1, 0},
    {"permit in ip from any 1000-2000 to any", "IP()/ICMP()", 1, 1},
    // IP options
    {"permit in ip from any to any ipoptions rr", "IP(options=[IPOption_RR()])/TCP()", 1, 1},
    {"permit in ip from any to any ipoptions rr", "IP()/TCP()", 1, 0},
    {"permit in ip from any to any ipoptions !rr", "IP(options=[IPOption_RR()])/TCP()", 1, 0},
    {"permit in ip from any to any ipoptions ts,!lsrr", "IP(options=[IPOption_Timestamp()])/TCP()", 1, 1},
    {"permit in ip from any to any ipoptions lsrr", "IP(options=[IPOption_LSRR(routers=['1.2.3.4'])])/TCP()", 1, 1},
    {"permit in ip from any to any ipoptions ssrr", "IP(options=[IPOption_LSRR(routers=['1.2.3.4'])])/TCP()", 1, 0},
    // an option whose length runs past the area does not count
    {"permit in ip from any to any ipoptions rr", "IP(options=[IPOption_RR(length=9)])/TCP()", 1, 0},
    {"permit in ip from any to any ipoptions rr", "IPv6()/TCP()", 1, 0},
    // fragments
    {"permit in ip from any to any frag", "IP(frag=100, proto=6)/Raw(b'x'*20)", 1, 1},
    {"permit in ip from any to any frag", "IP(flags='MF')/TCP()", 1, 0},
    {"permit in ip from any to any frag", "IP()/TCP()", 1, 0},
    {"permit in 6 from any to any 80", "IP(frag=10, proto=6)/Raw(b'x'*20)", 1, -1},
    {"permit in 6 from any to any", "IP(frag=10, proto=6)/Raw(b'x'*20)", 1, 1},
    {"permit in 6 from any to any 80", "IP(flags='MF')/TCP(dport=80)", 1, 1},
    // TCP conditions
    {"permit in 6 from any to any established", "IP()/TCP(flags='A')", 1, 1},
    {"permit in 6 from any to any established", "IP()/TCP(flags='R')", 1, 1},
    {"permit in 6 from any to any established", "IP()/TCP(flags='S')", 1, 0},
    {"permit in 6 from any to any setup", "IP()/TCP(flags='S')", 1, 1},
    {"permit in 6 from any to any setup", "IP()/TCP(flags='SA')", 1, 0},
    {"permit in 6 from any to any tcpflags syn,!ack", "IP()/TCP(flags='S')", 1, 1},
    {"permit in 6 from any to any tcpflags syn,!ack", "IP()/TCP(flags='SA')", 1, 0},
    {"permit in 6 from any to any tcpoptions mss", "IP()/TCP(options=[('MSS',1460)])", 1, 1},
    {"permit in 6 from any to any tcpoptions mss", "IP()/TCP()", 1, 0},
    {"permit in 6 from any to any tcpoptions !sack", "IP()/TCP(options=[('SAck',(1,2))])", 1, 0},
    {"permit in 6 from any to any tcpoptions ts,window", "IP()/TCP(options=[('WScale',7),('Timestamp',(1,2))])", 1, 1},
    {"permit in 6 from any to any 80", "IP(proto=6)/Raw(b'\\x00'*10)", 1, -1},
    {"permit in 6 from any to any setup", "IP(proto=6)/Raw(b'\\x00'*19)", 1, -1},
    {"permit in 6 from any to any", "IP(proto=6)/Raw(b'\\x00'*10)", 1, 1},
    {"permit in 6 from any to any tcpoptions mss", "IP()/TCP(dataofs=15)", 1, -1},
    {"permit in 6 from any to any tcpflags syn", "IP()/TCP(dataofs=15, flags='S')", 1, 1},
    // UDP and ICMP
    {"permit in 17 from any to any 53", "IP(proto=17)/Raw(b'\\x00'*4)", 1, -1},
    {"permit in 17 from any to any", "IP(proto=17)/Raw(b'\\x00'*4)", 1, 1},
    {"permit in 1 from any to any icmptypes echo request", "IP()/ICMP(type=8)", 1, 1},
    {"permit in 1 from any to any icmptypes echo request", "IP()/ICMP(type=0)", 1, 0},
    {"permit in 1 from any to any icmptypes echo request", "IP()/ICMP(type=40)", 1, 1},
    {"permit in 1 from any to any icmptypes echo request", "IP(proto=1)/Raw(b'\\x08\\x00')", 1, -1},
    {"permit in 1 from any to any", "IP(proto=1)/Raw(b'\\x08\\x00')", 1, 1},
    {"permit in 47 from any to any 80", "IP(proto=47)/Raw(b'x'*8)", 1, 1},
    // DNS over UDP and TCP
    {"permit in 17 from any to any dnsqtype a", "IP()/UDP(dport=53)/DNS(qd=DNSQR(qname='www.example.com', qtype='A'))", 1, 1},
    {"permit in 17 from any to any dnsqtype a", "IP()/UDP(dport=53)/DNS(qd=DNSQR(qname='www.example.com', qtype='AAAA'))", 1, 0},
    {"permit in 17 from any to any dnsqtype !a", "IP()/UDP(dport=53)/DNS(qd=DNSQR(qname='www.example.com', qtype='AAAA'))", 1, 1},
    {"permit in 17 from any to any dnsqtype a", "IP()/UDP(sport=53, dport=3333)/DNS(qr=1, qd=DNSQR(qname='x.net'))", 1, 1},
    {"permit in 17 from any to any dnsflags rd", "IP()/UDP(sport=5353, dport=5353)/DNS(rd=1)", 1, 0},
    {"permit in 17 from any 5353 to any dnsflags rd", "IP()/UDP(sport=5353, dport=5353)/DNS(rd=1)", 1, 1},
    {"permit in 17 from any to any dnsflags rd,!qr", "IP()/UDP(dport=53)/DNS(rd=1)", 1, 1},
    {"permit in 17 from any to any dnsflags !rd", "IP()/UDP(dport=53)/DNS(rd=1)", 1, 0},
    {"permit in 17 from any to any dnsflags qr,ra,ad,cd,aa,tc", "IP()/UDP(sport=53)/DNS(qr=1, ra=1, ad=1, cd=1, aa=1, tc=1, rd=0)", 1, 1},
    {"permit in 17 from any to any dnsflags !cd", "IP()/UDP(sport=53)/DNS(qr=1, cd=1)", 1, 0},
    {"permit in 17 from any to any dnsopcodes query", "IP()/UDP(dport=53)/DNS(opcode=0)", 1, 1},
    {"permit in 17 from any to any dnsopcodes query", "IP()/UDP(dport=53)/DNS(opcode=2)", 1, 0},
    {"permit in 17 from any to any dnsopcodes status-update", "IP()/UDP(dport=53)/DNS(opcode=4)", 1, 1},
    {"permit in 17 from any to any dnsopcodes 0-7", "IP()/UDP(dport=53)/DNS(opcode=9)", 1, 0},
    {"permit in 17 from any to any dnsqnames 1", "IP()/UDP(dport=53)/DNS(qd=DNSQR(qname='www.example.org'))", 1, 1},
    {"permit in 17 from any to any dnsqnames 1", "IP()/UDP(dport=53)/DNS(qd=DNSQR(qname='example.org'))", 1, 0},
    {"permit in 17 from any to any dnsqnames !1", "IP()/UDP(dport=53)/DNS(qd=DNSQR(qname='EXAMPLE.com'))", 1, 0},
    {"permit in 17 from any to any dnsqnames 1", "IP()/UDP(dport=53)/DNS(qd=DNSQR(qname='a.b')/DNSQR(qname='c.d'))", 1, -1},
    {"permit in 17 from any to any dnsflags rd", "IP()/UDP(dport=53)/DNS(qd=DNSQR(qname='a.b')/DNSQR(qname='c.d'))", 1, 1},
    {"permit in 17 from any to any dnsflags rd", "IP()/UDP(dport=53)/Raw(b'\\x00'*11)", 1, -1},
    {"permit in 6 from any to any dnsqtype a", "IP()/TCP(dport=53, flags='PA')/dns_tcp(DNS(qd=DNSQR(qname='a.example')))", 1, 1},
    {"permit in 6 from any to any dnsqtype mx", "IP()/TCP(dport=53, flags='PA')/dns_tcp(DNS(qd=DNSQR(qname='a.example')))", 1, 0},
    {"permit in 6 from any to any dnsqtype a", "IP()/TCP(dport=53, flags='A')", 1, -1},
    {"permit in 6 from any to any dnsqtype a", "IP()/TCP(dport=53, flags='PA')/Raw(b'\\x00\\x40'+bytes(DNS()))", 1, -1},
    // HTTP Host
    {"permit in 6 from any to any httphosts 1", "IP()/TCP(dport=80, flags='PA')/Raw(b'GET / HTTP/1.1\\r\\nHost: www.example.org:8080\\r\\n\\r\\n')", 1, 1},
    {"permit in 6 from any to any httphosts 1", "IP()/TCP(dport=80, flags='PA')/Raw(b'GET / HTTP/1.1\\r\\nUser-Agent: x\\r\\nhost:\\texample.COM\\r\\n\\r\\n')", 1, 1},
    {"permit in 6 from any to any httphosts 1", "IP()/TCP(dport=80, flags='PA')/Raw(b'GET / HTTP/1.1\\r\\nHost: example.org\\r\\n\\r\\n')", 1, 0},
    {"permit in 6 from any to any httphosts 1", "IP()/TCP(dport=80, flags='PA')/Raw(b'GET / HTTP/1.1\\r\\nHost: example.com:123456\\r\\n\\r\\n')", 1, 0},
    {"permit in 6 from any to any httphosts 1", "IP()/TCP(dport=8080, flags='PA')/Raw(b'GET / HTTP/1.1\\r\\nHost: example.com\\r\\n\\r\\n')", 1, 0},
    {"permit in 6 from any to any 8080 httphosts 1", "IP()/TCP(dport=8080, flags='PA')/Raw(b'GET / HTTP/1.1\\r\\nHost: example.com\\r\\n\\r\\n')", 1, 1},
    {"permit in 6 from any to any httphosts !1", "IP()/TCP(dport=80, flags='PA')/Raw(b'GET / HTTP/1.0\\r\\nHost: other.net\\r\\n\\r\\n')", 1, 1},
    {"permit in 6 from any to any httphosts !1", "IP()/TCP(dport=80, flags='A')", 1, 1},
    {"permit in 6 from any to any httphosts 1", "IP()/TCP(dport=80, flags='A')", 1, 0},
    {"permit in 6 from any to any httphosts 1", "IP()/TCP(dport=80, flags='PA')/Raw(b'HTTP/1.1 200 OK\\r\\nHost: example.com\\r\\n\\r\\n')", 1, 0},
    {"permit in 6 from any to any httphosts 1", "IP()/TCP(dport=80, flags='PA')/Raw(b'GET / HTTP/1.1\\nHost: example.com')", 1, 0},
    // TLS server name
    {"permit in 6 from any to any tlshosts 1", "IP()/TCP(dport=443, flags='PA')/client_hello('example.com')", 1, 1},
    {"permit in 6 from any to any tlshosts 1", "IP()/TCP(dport=443, flags='PA')/client_hello('other.net')", 1, 0},
    {"permit in 6 from any to any tlshosts !1", "IP()/TCP(dport=443, flags='PA')/client_hello('other.net')", 1, 1},
    {"permit in 6 from any to any tlshosts 1", "IP()/TCP(dport=443, flags='A')", 1, -1},
    {"permit in 6 from any to any tlshosts !1", "IP()/TCP(dport=443, flags='PA')/client_hello()", 1, 1},
    {"permit in 6 from any to any tlshosts 1", "IP()/TCP(dport=443, flags='PA')/client_hello()", 1, 0},
    {"permit in 6 from any to any tlshosts 1", "IP()/TCP(dport=8443, flags='PA')/client_hello('example.com')", 1, 0},
    {"permit in 6 from any to any 8443 tlshosts 1", "IP()/TCP(dport=8443, flags='PA')/client_hello('example.com')", 1, 1},
    {"permit in 6 from any to any tlshosts 1", "IP()/TCP(dport=443, flags='PA')/TLS(msg=[TLSApplicationData(data=b'x'*20)])", 1, 0},
    {"permit in 6 from any to any tlshosts 1", "IP()/TCP(dport=443, flags='PA')/Raw(bytes(client_hello('example.com'))[:30])", 1, -1},
    // IPv6 and its extension headers
    {"permit in ip from 2001:db8::/32 to any", "IPv6(src='2001:db8::5')/UDP()", 1, 1},
    {"permit in ip from 2001:db8::/32 to any", "IPv6(src='2001:db9::5')/UDP()", 1, 0},
    {"permit in ip from any to assigned", "IPv6(dst='2001:db8::1')/UDP()", 1, 1},
    {"permit in 6 from any to any 80", "IPv6()/IPv6ExtHdrHopByHop()/IPv6ExtHdrDestOpt()/IPv6ExtHdrRouting()/TCP(dport=80)", 1, 1},
    {"permit in 6 from any to any 80", "IPv6(nh=135)/Raw(b'\\x06\\x00'+b'\\x00'*6)/TCP(dport=80)", 1, 1},
    {"permit in 6 from any to any 80", "IPv6()/IPv6ExtHdrFragment(offset=0, m=1)/TCP(dport=80)", 1, 1},
    {"permit in 6 from any to any 80", "IPv6()/IPv6ExtHdrFragment(offset=10, nh=6)/Raw(b'x'*24)", 1, -1},
    {"permit in ip from any to any frag", "IPv6()/IPv6ExtHdrFragment(offset=10, nh=6)/Raw(b'x'*24)", 1, 1},
    {"permit in ip from any to any frag", "IPv6()/IPv6ExtHdrFragment(offset=0, m=1)/TCP()", 1, 0},
    {"permit in ip from any to any", "IPv6(nh=0)/Raw(b'\\x06\\x05')", 1, -1},
    {"permit in ip from any to any", "IPv6(nh=44)/Raw(b'\\x06\\x00\\x00')", 1, -1},
    {"permit in ip from any to any", "IPv6(nh=60)/Raw(b'\\x06')", 1, -1},
    {"permit in ip from any to any", "IPv6(nh=60, plen=8)/Raw(b'\\x06\\x00'+b'\\x00'*6+b'trailing')", 1, 1},
    {"permit in 6 from any to any", "IPv6(nh=60, plen=8)/Raw(b'\\x06\\x00'+b'\\x00'*6+b'trailing')", 1, 1},
    {"permit in 6 from any to any 80", "IPv6(nh=60, plen=8)/Raw(b'\\x06\\x00'+b'\\x00'*6+b'trailing')", 1, -1},
    {"permit in 58 from any to any icmp6types echo request", "IPv6()/ICMPv6EchoRequest()", 1, 1},
    {"permit in 58 from any to any icmp6types echo request", "IPv6()/ICMPv6Unknown(type=144, msgbody=b'abcd')", 1, 1},
    {"permit in 58 from any to any icmp6types echo request", "IPv6()/ICMPv6EchoReply()", 1, 0},
    {"permit in 58 from any to any icmp6types 0", "IPv6()/ICMPv6Unknown(type=16, msgbody=b'abcd')", 1, 1},
    {"permit in 58 from any to any icmp6types 0", "IPv6()/IPv6ExtHdrDestOpt()/ICMPv6Unknown(type=16, msgbody=b'abcd')", 1, 1},
    {"permit in 58 from any to any icmp6types 0", "IPv6(nh=58)/Raw(b'\\x10\\x00')", 1, -1},
    {"permit in 58 from any to any target assigned", "IPv6()/ICMPv6ND_NS(tgt='2001:db8::1')", 1, 1},
    {"permit in 58 from any to any target assigned", "IPv6()/ICMPv6ND_NA(tgt='2001:db8::1')", 1, 1},
    {"permit in 58 from any to any target assigned", "IPv6()/ICMPv6ND_NS(tgt='2001:db8::2')", 1, 0},
    {"permit in 58 from any to any target !assigned", "IPv6()/ICMPv6ND_NS(tgt='2001:db8::2')", 1, 1},
    {"permit in 58 from any to any target 2001:db8::/64", "IPv6()/ICMPv6ND_NS(tgt='2001:db8::2')", 1, 1},
    {"permit in 58 from any to any target any", "IPv6()/ICMPv6EchoRequest(data=b'x'*16)", 1, 0},
    {"permit in 58 from any to any target any", "IPv6()/ICMPv6EchoRequest()", 1, -1},
    {"permit in 58 from any to any target any", "IPv6(nh=58)/Raw(b'\\x87\\x00'+b'\\x00'*10)", 1, -1},
    {"permit in 6 from any to any tlshosts 1", "IPv6()/IPv6ExtHdrDestOpt()/TCP(dport=443, flags='PA')/client_hello('www.example.org')", 1, 1},
    // packets that do not parse
    {"permit in ip from any to any", "IP(ihl=4)/TCP()", 1, -1},
    {"permit in ip from any to any", "IP(len=19)/TCP()", 1, -1},
    {"permit in ip from any to any", "IP(ihl=15)/Raw(b'x'*20)", 1, -1},
    {"permit in ip from any to any", "Raw(bytes(IP()/TCP())[:19])", 1, -1},
    {"permit in ip from any to any", "Raw(bytes(IPv6()/TCP())[:39])", 1, -1},
    {"permit in ip from any to any", "Raw(b'\\x50'+b'\\x00'*40)", 1, 0},
};

// SetUp() gives each test a fresh pool, host set 1 and one own address per IP version, and match()
// passes the last three to the matcher. The expectations in the table rest on exactly these
// values, so a change to them changes what the rows mean. Building the table's packets is left to
// the tests that need them, because it starts a Python process.
class IpfwMatch : public ::testing::Test {
  protected:
    // The table's packets, built once per program by the tests that use them.
    static void build_table()
    {
        // A filled vector means that an earlier test in this process has already run the script.
        if (!packets_.empty())
            return;
        // Every expression ends in a newline, the last one too, so line i of the output belongs to
        // rows[i].
        std::string input;
        for (const Row &row : rows)
            input += std::string(row.packet) + "\n";
        auto r = testsupport::run({"/usr/bin/python3", script, "build"}, input);
        // A fatal assertion returns from this function only, not from the test that called it.
        // Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE, without which they would go
        // on with missing packets.
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string hex;
        while (std::getline(lines, hex))
            packets_.push_back(unhex(hex));
        // One line too few or too many would pair later packets with the wrong rules, and the
        // failures would then point at the matcher instead of the script.
        ASSERT_EQ(packets_.size(), std::size(rows));
    }

    void SetUp() override
    {
        // The check stands first because every test in this fixture runs the script, whether or
        // not it uses the table.
        REQUIRE_PYTHON("scapy.all");
        pool_ = packet_pool_create(nullptr);
        ASSERT_NE(pool_, nullptr);
        ipfw_hostsets_init(&fw_);
        // The mixed case matters: rows look this name up as example.com, EXAMPLE.com and
        // exampLe.COM, so they pass only if letter case is ignored on both sides.
        ASSERT_EQ(ipfw_hostset_add(&fw_, 1, "Example.COM"), 0);
        ASSERT_EQ(ipfw_hostset_add(&fw_, 1, ".example.org"), 0);
        set_ = ipfw_hostset_acquire(&fw_, 1);
        ASSERT_NE(set_, nullptr);
        inet_pton(AF_INET, "192.0.2.1", &own4_);
        inet_pton(AF_INET6, "2001:db8::1", &own6_);
    }

    // gtest calls this even when SetUp() stopped at a fatal failure, so the members it touches
    // need their initial values from the declarations below.
    void TearDown() override
    {
        ipfw_hostsets_free(&fw_);
        mempool_put(pool_);
    }

    // Supplies the arguments that are the same for every case: the host set and one own address of
    // each version, hence the two counts of 1. The set is passed whether or not the rule names
    // one. The answer is 1, 0 or -1, as in Row::expect.
    int match(const struct ipfw_rule_spec &spec, struct packet *p, int inbound)
    {
        return ipfw_match(&spec, p, set_, &own4_, 1, &own6_, 1, inbound);
    }

    // gtest makes a new fixture object for each test, so an ordinary member would lose the packets
    // between tests. A static one keeps them for the whole program.
    static inline std::vector<std::vector<uint8_t>> packets_;
    struct mempool *pool_ = nullptr;
    struct ipfw fw_ = {};
    struct ipfw_hostset *set_ = nullptr;
    struct in_addr own4_;
    struct in6_addr own6_;
};

// A packet in a buffer of exactly its length, so that the sanitizer catches
// any read beyond it.
struct ExactPacket {
    // Owns the bytes that p.data and p.buffer point into, so p must not be used after this object
    // is gone.
    std::unique_ptr<uint8_t[]> bytes;
    struct packet p;

    // A zero-length packet still gets one byte of storage, so its data pointer refers to a real
    // block while p.length says 0.
    ExactPacket(const uint8_t *data, size_t len) : bytes(new uint8_t[len ? len : 1])
    {
        memcpy(bytes.get(), data, len);
        // This also clears the control area. The matcher keeps its parse results there, so a new
        // packet has to start with it zeroed or stale bytes could pass for a finished parse.
        memset(&p, 0, sizeof(p));
        // Data starts right at the buffer, with no headroom, so a read before the first byte
        // leaves the allocation as well.
        p.data = p.buffer = bytes.get();
        // Both fields hold 16 bits, so len must not exceed 65535.
        p.length = p._fragsize = uint16_t(len);
        p.nfrags = 1;
        // The count makes the packet look live to the library. It belongs to this object and not
        // to a pool, so it must not be passed to packet_release().
        p._refcount = 1;
        list_init(&p.frags);
        list_init(&p.queue);
    }
};

TEST_F(IpfwMatch, ConditionTable)
{
    ASSERT_NO_FATAL_FAILURE(build_table());
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        // The checks below print just two numbers, so the trace adds the rule and the packet
        // expression that identify the row.
        SCOPED_TRACE(std::string(row.rule) + "  on  " + row.packet);
        struct ipfw_rule_spec spec;
        ASSERT_EQ(ipfw_parse_rule(&spec, row.rule, 1), 0);
        const auto &bytes = packets_[i];
        // The packet is new for each row, so the first match has to parse it and cannot lean on
        // the work of an earlier row.
        struct packet *p = packet_from_buffer(pool_, bytes.data(), bytes.size());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(match(spec, p, row.inbound), row.expect);
        // The second call reads the cache filled by the first.
        EXPECT_EQ(match(spec, p, row.inbound), row.expect);
        // The two match checks use EXPECT, so a wrong answer neither ends the table nor skips this
        // release.
        packet_release(p);
    }
}

TEST_F(IpfwMatch, HostSetHitsAreCounted)
{
    ASSERT_NO_FATAL_FAILURE(build_table());
    struct ipfw_rule_spec spec;
    ASSERT_EQ(ipfw_parse_rule(&spec, "permit in 6 from any to any tlshosts 1", 1), 0);
    for (size_t i = 0; i < std::size(rows); i++) {
        if (std::string(rows[i].rule) != "permit in 6 from any to any tlshosts 1" || rows[i].expect != 1)
            continue;
        struct packet *p = packet_from_buffer(pool_, packets_[i].data(), packets_[i].size());
        EXPECT_EQ(match(spec, p, 1), 1);
        packet_release(p);
    }
    struct ipfw_hostset_entry entries[4];
    // The two names added in SetUp(); the array has room for more, so the count is not cut off by
    // its size.
    ASSERT_EQ(ipfw_hostset_dump(&fw_, 1, entries, 4), 2u);
    for (const auto &e : entries)
        EXPECT_TRUE(std::string(e.name) != "example.com" || e.hits >= 1) << e.name;
}

// Looks at the parse results directly instead of through a rule. The IPv4 packet is a first
// fragment and keeps its transport header. The IPv6 packet is a later fragment behind a hop-by-hop
// header, so its protocol is known but it has no transport header to point at.
TEST_F(IpfwMatch, ParseCacheFields)
{
    auto r = testsupport::run({"/usr/bin/python3", script, "build"},
                              "IP(id=0x1234, flags='MF', frag=0, proto=17)/UDP()/Raw(b'abc')\n"
                              "IPv6()/IPv6ExtHdrHopByHop()/IPv6ExtHdrFragment(id=0xabcdef01, offset=3, m=1, nh=17)/Raw(b'x'*16)\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string hex;
    std::getline(lines, hex);
    auto v4 = unhex(hex);
    std::getline(lines, hex);
    auto v6 = unhex(hex);

    ExactPacket a(v4.data(), v4.size());
    ASSERT_EQ(ipfw_parse4(&a.p), a.p.data);
    const struct ipfw_hdr *h = ipfw_hdr_of(&a.p);
    EXPECT_EQ(h->proto, 17);
    // The identification is compared as a plain number, so the parser must have converted it from
    // network byte order.
    EXPECT_EQ(h->ident, 0x1234u);
    EXPECT_EQ(h->frag, IPFW_IP4_MF);
    // The transport header follows the 20-byte IP header. Its length of 11 is made up of 8 bytes
    // of UDP header and the 3 bytes "abc".
    EXPECT_EQ(h->transport, a.p.data + 20);
    EXPECT_EQ(h->translen, 11);
    // The packet already carries the results of an IPv4 parse, and the IPv6 parser must still
    // refuse it instead of returning them.
    EXPECT_EQ(ipfw_parse6(&a.p), nullptr);

    ExactPacket b(v6.data(), v6.size());
    ASSERT_EQ(ipfw_parse6(&b.p), b.p.data);
    h = ipfw_hdr_of(&b.p);
    EXPECT_EQ(h->proto, 17);
    EXPECT_EQ(h->ident, 0xabcdef01u);
    // The offset counts units of 8 bytes and sits above the three low bits of the field: 3 << 3 is
    // 24, which is also the offset in bytes. The flag for more fragments is set in the low bits.
    EXPECT_EQ(h->frag, (3 << 3) | IPFW_IP6_MF);
    // The data at this offset is the middle of the payload. Reading ports from it would be wrong,
    // so the pointer is null and the length 0 although bytes follow.
    EXPECT_EQ(h->transport, nullptr);
    EXPECT_EQ(h->translen, 0);
}

// Random rules and packets: the matcher agrees with the Python reference
// on every pair.
TEST_F(IpfwMatch, AgreesWithReferenceMatcher)
{
    // The last argument is the number of rules and also of packets. The script prints the rules,
    // the packets and its own answers, so nothing about the expected result comes from the C code.
    auto r = testsupport::run({"/usr/bin/python3", script, "ref", "35", "120"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rules;
    std::vector<std::pair<int, std::vector<uint8_t>>> packets;
    std::vector<std::string> expect;
    std::istringstream lines(r.out);
    std::string line;
    // The tag at the start of a line says what it holds. "P 1 4500" is an inbound packet: the
    // digit at index 2 is the direction and the hex starts at index 4. An R line holds a rule, and
    // an E line holds one rule's answers with one character per packet.
    while (std::getline(lines, line)) {
        if (line.rfind("R ", 0) == 0)
            rules.push_back(line.substr(2));
        else if (line.rfind("P ", 0) == 0)
            packets.emplace_back(line[2] - '0', unhex(line.substr(4)));
        else if (line.rfind("E ", 0) == 0)
            expect.push_back(line.substr(2));
    }
    // The loops below index all three lists by the same numbers, so the counts are settled first.
    ASSERT_EQ(rules.size(), 120u);
    ASSERT_EQ(packets.size(), 120u);
    ASSERT_EQ(expect.size(), 120u);
    int matches = 0;
    for (size_t i = 0; i < rules.size(); i++) {
        struct ipfw_rule_spec spec;
        ASSERT_EQ(ipfw_parse_rule(&spec, rules[i].c_str(), 1), 0) << rules[i];
        for (size_t j = 0; j < packets.size(); j++) {
            // A new packet for each of the 14400 pairs, so no parse result passes from one rule to
            // the next and each read is checked against the exact length.
            ExactPacket p(packets[j].second.data(), packets[j].second.size());
            int got = match(spec, &p.p, packets[j].first);
            // Row i is the rule and column j the packet. The character x stands for -1; 0 and 1
            // stand for themselves.
            char want = expect[i][j];
            ASSERT_EQ(got, want == 'x' ? -1 : want - '0') << rules[i] << " on packet " << j;
            matches += got == 1;
        }
    }
    // The table is not all one answer.
    EXPECT_GT(matches, 200);
    // Half of the 14400 pairs is 7200. Together with the lower bound this keeps the comparison
    // from passing on rules that match nearly nothing or nearly everything.
    EXPECT_LT(matches, 120 * 120 / 2);
}

// Every truncation of every packet, against every rule of the table: the
// sanitizers watch the reads; only the answers' range is checked.
TEST_F(IpfwMatch, TruncationsRunClean)
{
    ASSERT_NO_FATAL_FAILURE(build_table());
    auto r = testsupport::run({"/usr/bin/python3", script, "packets", "36", "80"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<uint8_t>> all = packets_;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("P ", 0) == 0)
            all.push_back(unhex(line.substr(4)));
    // The table alone has fewer than 200 packets, so this fails when the script's own packets are
    // missing.
    ASSERT_GE(all.size(), 200u);

    // Many rows share a rule. The set leaves each text once, which matters because every rule runs
    // on every length of every packet.
    std::set<std::string> texts;
    for (const Row &row : rows)
        texts.insert(row.rule);
    std::vector<struct ipfw_rule_spec> specs;
    for (const std::string &t : texts) {
        struct ipfw_rule_spec spec;
        ASSERT_EQ(ipfw_parse_rule(&spec, t.c_str(), 1), 0);
        specs.push_back(spec);
    }
    for (const auto &bytes : all) {
        // The upper bound is included: a 40-byte packet is tried at 41 lengths, from empty to
        // complete.
        for (size_t len = 0; len <= bytes.size(); len++) {
            ExactPacket p(bytes.data(), len);
            for (const auto &spec : specs) {
                // One packet serves all the rules at this length. Without clearing the control
                // area only the first rule would parse, and the others would read its cached
                // result instead of the truncated bytes.
                memset(p.p.control, 0, sizeof(p.p.control));
                int got = match(spec, &p.p, 1);
                ASSERT_TRUE(got >= -1 && got <= 1);
            }
        }
    }
}

} // namespace
