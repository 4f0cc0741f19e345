// The rule language: records the examples produce, round trips through the
// printer, the printer's bounds, the keyword hash and the validation gate.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libipfw/ipfw_rule.h"

#include "ipfw_lex.h"

namespace
{

// The string is built from the returned pointer while buf still exists, so the caller owns its
// copy. Texts longer than 1023 characters come back cut, because the printer keeps the last byte
// of the size it is given for the terminator.
std::string print(const struct ipfw_rule_spec &spec)
{
    char buf[1024];
    return ipfw_print_rule(&spec, buf, sizeof(buf));
}

// A refusal is reported with EXPECT rather than ASSERT because the ASSERT macros return without a
// value and so cannot stand in a function that returns a record. After a failure the caller
// therefore still gets whatever the parser stored, and the test goes on.
struct ipfw_rule_spec parse_ok(const std::string &text, uint32_t full = 1)
{
    struct ipfw_rule_spec spec;
    EXPECT_EQ(ipfw_parse_rule(&spec, text.c_str(), full), 0) << text;
    return spec;
}

// Fills only the leading four bytes of addr, in network order. The remaining bytes must already be
// zero, because the record is later compared as raw memory; the callers start from a zeroed record
// for that reason.
void put_v4(struct ipfw_addr_spec *p, const char *addr, uint8_t prefix)
{
    p->family = IPFW_FAMILY_INET;
    inet_pton(AF_INET, addr, p->addr);
    p->prefix = prefix;
}

void put_v6(struct ipfw_addr_spec *p, const char *addr, uint8_t prefix)
{
    p->family = IPFW_FAMILY_INET6;
    inet_pton(AF_INET6, addr, p->addr);
    p->prefix = prefix;
}

// The examples of the language and the records they must give; `same` says
// whether the printer gives the text back unchanged.
struct example {
    const char *text;
    // Passed on as the parser's last argument. With 0 a smaller language is accepted: "pass in ip
    // from any to any" and a keep-state with a mark are refused with 0 and taken with 1.
    uint32_t full;
    bool ok;
    // Starts from a zeroed record, so an entry names only the fields that differ from zero. It is
    // null for refused texts, which is fine because the test goes on to the next entry before
    // calling it.
    std::function<void(struct ipfw_rule_spec &)> expect; // fills the expected record
    const char *printed;                                 // null: the text itself
};

const std::vector<example> &examples()
{
    // Built once, on the first call. The first entry has an empty expect function, which fixes an
    // important property: "permit in ip from any to any" is the record with every field zero, so
    // permit, inbound, any protocol and the any address are all encoded as 0.
    static const std::vector<example> table = {
        {"permit in ip from any to any", 0, true, [](auto &) {}, nullptr},
        {"deny out 6 from 10.0.0.0/8 to !192.0.2.1 22,8000-8080 tcpflags syn,!ack", 0, true,
         [](auto &r) {
             // Action, direction and the negation of an address share this one field, so the whole
             // value has to be compared, or the action taken out with ipfw_rule_action().
             r.action = IPFW_DENY | IPFW_DIR_OUT | IPFW_DST_NOT;
             r.proto = 6;
             put_v4(&r.src, "10.0.0.0", 8);
             put_v4(&r.dst, "192.0.2.1", 32);
             r.dst.nports = 2;
             // A single port is stored as a range whose ends are equal, so 22 becomes 22 to 22 and
             // matching needs only one form. The printer turns equal ends back into one number.
             r.dst.ports[0] = {22, 22};
             r.dst.ports[1] = {8000, 8080};
             r.match = IPFW_M_TCPFLAGS;
             r.tcpflags_set = IPFW_TCP_SYN;
             r.tcpflags_clear = IPFW_TCP_ACK;
         },
         nullptr},
        {"permit in ip from 10.0.0.1 to 2001:db8::1", 1, false, nullptr, nullptr},
        {"permit in ip from 10.0.0.1 to any", 0, true, [](auto &r) { put_v4(&r.src, "10.0.0.1", 32); },
         nullptr},
        {"pass in ip from any to any", 0, false, nullptr, nullptr},
        {"pass in ip from any to any", 1, true, [](auto &r) { r.action = IPFW_PASS; }, nullptr},
        {"permit in ip from any to any keep-state check-state", 1, false, nullptr, nullptr},
        {"permit in ip from any to any keep-state 5/255", 1, true,
         [](auto &r) {
             // The mark and its mask are read here in decimal and printed in hexadecimal: 5/255
             // comes back as 0x5/0xff. That is why this entry carries its own printed text.
             r.flags = IPFW_O_KEEPSTATE;
             r.mark = 5;
             r.mark_mask = 255;
         },
         "permit in ip from any to any keep-state 0x5/0xff"},
        {"permit in ip from any to any keep-state 5/255", 0, false, nullptr, nullptr},
        {"nptv6 out ip from 2001:db8::/48 to any src 2001:db8:1::/48", 1, true,
         [](auto &r) {
             r.action = IPFW_NPTV6 | IPFW_DIR_OUT;
             put_v6(&r.src, "2001:db8::", 48);
             put_v6(&r.target, "2001:db8:1::", 48);
             r.flags = IPFW_O_REWRITE_SRC;
         },
         nullptr},
        {"nptv6 out ip from 2001:db8::/48 to any src 2001:db8:1::/20", 1, false, nullptr, nullptr},
        {"nptv6 out ip from 2001:db8::/48 to any src 2001:db8:1::/56", 1, false, nullptr, nullptr},
        {"permit in 1 from any to any icmptypes 40", 0, true,
         [](auto &r) {
             r.proto = 1;
             r.match = IPFW_M_ICMPTYPES;
             // A single type number wraps at 32 bits: 40 modulo 32 is 8, and bit 8 prints as echo
             // request.
             r.icmp_types = 1u << 8;
         },
         "permit in 1 from any to any icmptypes echo request"},
        {"permit in 1 from any to any icmptypes 50-60", 0, true,
         [](auto &r) {
             r.proto = 1;
             r.match = IPFW_M_ICMPTYPES;
             // The ends of a range behave differently from a single number. Wrapping 50 and 60
             // would give bits 18 to 28, but the record holds bit 31 alone, as if both ends had
             // been capped at 31.
             r.icmp_types = 1u << 31;
         },
         "permit in 1 from any to any icmptypes 31"},
        {"permit in 1 from any to any icmptypes 8 - 3", 0, true,
         [](auto &r) {
             r.proto = 1;
             r.match = IPFW_M_ICMPTYPES;
             // A range written backwards is neither refused nor swapped: from 8 - 3 only the
             // second number survives, as bit 3.
             r.icmp_types = 1u << 3;
         },
         "permit in 1 from any to any icmptypes destination unreachable"},
        {"permit in 17 from any to any dnsopcodes 9", 1, true,
         [](auto &r) {
             r.proto = 17;
             // The number 9 sets no opcode bit, yet the option's flag is stored. The printed rule
             // consequently shows the keyword with no list after it.
             r.flags = IPFW_O_DNSOPCODES;
         },
         "permit in 17 from any to any dnsopcodes"},
        {"permit in ip from 10.0.0.1/40 to any", 0, true, [](auto &r) { put_v4(&r.src, "10.0.0.1", 32); },
         "permit in ip from 10.0.0.1 to any"},
        {"PERMIT in ip from any to any", 1, false, nullptr, nullptr},
        {"permit in ip from any to any ipoptions 10.0.0.1", 1, false, nullptr, nullptr},
        {"permit in ip from ssrr to any", 1, false, nullptr, nullptr},
        {"permit in 58 from any to any icmp6types 135-136,139", 1, true,
         [](auto &r) {
             r.proto = 58;
             r.flags = IPFW_O_ICMP6TYPES;
             // Types from 128 up are moved down by 112 to fit the 32-bit mask: 135, 136 and 139
             // become bits 23, 24 and 27. Low types keep their own number as the bit.
             r.icmp6_types = 1u << 23 | 1u << 24 | 1u << 27;
         },
         "permit in 58 from any to any icmp6types neighbor solicitation-neighbor advertisement,139"},
        {"permit in 58 from any to any icmp6types 1 - echo request", 1, true,
         [](auto &r) {
             r.proto = 58;
             r.flags = IPFW_O_ICMP6TYPES;
             // Type 1 stays at bit 1 and echo request, type 128, lands on bit 16. The range fills
             // everything between them, and bits 1 to 16 make 0x1fffe.
             r.icmp6_types = 0x1fffe;
         },
         "permit in 58 from any to any icmp6types destination unreachable-echo request"},
        {"permit in 17 from any to any dnsqtype !255", 1, true,
         [](auto &r) {
             r.proto = 17;
             r.flags = IPFW_O_DNS;
             // The negation is kept by setting the query type's bit in dns_clear instead of
             // dns_set; the value in dns_qtype is the same either way.
             r.dns_clear = IPFW_DNS_QTYPE;
             r.dns_qtype = 255;
         },
         "permit in 17 from any to any dnsqtype !*"},
        {"permit in 17 from any to any dnsqtype 99", 1, true,
         [](auto &r) {
             r.proto = 17;
             r.flags = IPFW_O_DNS;
             r.dns_set = IPFW_DNS_QTYPE;
             r.dns_qtype = 99;
         },
         nullptr},
        {"permit in 17 from any to any dnsqtype a dnsflags rd,!tc dnsqnames !7", 1, true,
         [](auto &r) {
             r.proto = 17;
             r.flags = IPFW_O_DNS;
             // Wanted conditions go to dns_set and negated ones to dns_clear, so a flag, the query
             // type and the name set can each be negated on their own. The printer uses its own
             // fixed order, flags before query type before names, whatever order the text had.
             r.dns_set = IPFW_DNS_QTYPE | IPFW_DNS_RD;
             r.dns_clear = IPFW_DNS_QNAMES | IPFW_DNS_TC;
             r.dns_qtype = 1;
             r.hostset = 7;
         },
         "permit in 17 from any to any dnsflags !tc,rd dnsqtype a dnsqnames !7"},
        // unreachable-redirect lexes as two words; time-to-live stays one.
        {"permit in 1 from any to any icmptypes destination unreachable-redirect,time-to-live exceeded",
         1, true,
         [](auto &r) {
             r.proto = 1;
             r.match = IPFW_M_ICMPTYPES;
             // The range runs from destination unreachable, type 3, to redirect, type 5, which
             // gives bits 3 to 5 or 0x38. Time-to-live exceeded adds bit 11.
             r.icmp_types = 0x38 | 1u << 11;
         },
         "permit in 1 from any to any icmptypes destination unreachable-redirect,time-to-live exceeded"},
        {"dnat in 6 from any to assigned 80 dst 192.0.2.9 8080", 1, true,
         [](auto &r) {
             r.action = IPFW_DNAT;
             r.proto = 6;
             r.dst.family = IPFW_FAMILY_ASSIGNED;
             r.dst.nports = 1;
             r.dst.ports[0] = {80, 80};
             put_v4(&r.target, "192.0.2.9", 32);
             r.target.nports = 1;
             r.target.ports[0] = {8080, 8080};
             r.flags = IPFW_O_REWRITE_DST;
         },
         nullptr},
        {"dnat in 6 from any to any dst any", 1, false, nullptr, nullptr},
        {"rewrite in 6 from any to any tcpmss 1400", 1, true,
         [](auto &r) {
             r.action = IPFW_REWRITE;
             r.proto = 6;
             r.flags = IPFW_O_TCPMSS;
             r.mss = 1400;
         },
         nullptr},
        {"rewrite in 6 from any to any", 1, false, nullptr, nullptr},
        {"permit in 58 from any to any target !assigned", 1, true,
         [](auto &r) {
             // Permit and inbound are both zero, so the negation of the target is the only bit
             // left in the action field.
             r.action = IPFW_ND_NOT;
             r.proto = 58;
             r.flags = IPFW_O_NDTARGET;
             r.nd.family = IPFW_FAMILY_ASSIGNED;
         },
         nullptr},
        {"permit in ip from any to any !check-state 0x10 httphosts !3", 1, true,
         [](auto &r) {
             r.flags = IPFW_O_CHECKSTATE | IPFW_O_CHECKSTATE_NOT | IPFW_O_HTTPHOSTS;
             r.mark = 16;
             // A mark written without a mask gets a mask of all ones, meaning that every bit has
             // to match. The printer leaves such a mask out, so the text returns as 0x10 alone.
             r.mark_mask = UINT32_MAX;
             r.http_clear = 1;
             r.hostset = 3;
         },
         "permit in ip from any to any httphosts !3 !check-state 0x10"},
        // Refused here though the language alone would take them.
        {"permit in 6 from any to any 8080-8000", 1, false, nullptr, nullptr},
        {"snat out 17 from any to any src 192.0.2.1 0-100", 1, false, nullptr, nullptr},
        {"permit in 6 from any to any tlshosts 4096", 1, false, nullptr, nullptr},
        {"permit in ip from any", 1, false, nullptr, nullptr},
        {"permit in ip from any to any frag extra", 1, false, nullptr, nullptr},
    };
    return table;
}

TEST(IpfwRule, LanguageExamples)
{
    for (const example &e : examples()) {
        SCOPED_TRACE(e.text);
        // Left uninitialised on purpose of the comparison below: the memcmp can only succeed when
        // the parser itself sets every byte of the record, including those of options the text
        // does not mention.
        struct ipfw_rule_spec got;
        int r = ipfw_parse_rule(&got, e.text, e.full);
        ASSERT_EQ(r, e.ok ? 0 : -1);
        if (!e.ok)
            continue;
        struct ipfw_rule_spec want = {};
        e.expect(want);
        // Comparing the whole record also catches a field that was set without being expected,
        // which a check of the named fields alone would miss.
        ASSERT_EQ(memcmp(&got, &want, sizeof(got)), 0);
        EXPECT_EQ(print(got), e.printed ? e.printed : e.text);
    }
}

TEST(IpfwRule, NullTextLeavesRecordUntouched)
{
    struct ipfw_rule_spec spec;
    // The pattern makes an untouched byte recognisable. With a null text the parser returns before
    // it clears the record, so proto still reads 0xa5 afterwards.
    memset(&spec, 0xa5, sizeof(spec));
    EXPECT_EQ(ipfw_parse_rule(&spec, nullptr, 1), -1);
    EXPECT_EQ(spec.proto, 0xa5);
    // A failed parse keeps what was stored.
    EXPECT_EQ(ipfw_parse_rule(&spec, "deny in 6 from any to any keep-state check-state", 1), -1);
    EXPECT_EQ(ipfw_rule_action(&spec), unsigned(IPFW_DENY));
    EXPECT_EQ(spec.proto, 6);
}

TEST(IpfwRule, KeywordHash)
{
    // Every keyword of the grammar is found through its own spelling only.
    const char *words[] = {"permit", "time-to-live", "IP", "v2", "aaaa", "advertisement", "check-state"};
    for (const char *w : words) {
        // The lookup takes a pointer and a length rather than a terminated string, since the
        // lexer's words lie in the middle of a longer rule text.
        const struct ipfw_keyword *kw = ipfw_keyword_lookup(w, strlen(w));
        ASSERT_NE(kw, nullptr) << w;
        EXPECT_STREQ(kw->name, w);
    }
    // These are near misses: other case, a keyword with a letter missing or added, the empty
    // string and bytes outside ASCII. A hash alone may send them to an occupied slot, so the
    // result has to depend on comparing the spelling too.
    const char *others[] = {"PERMIT", "ip6", "a", "", "advertisement1", "\xff\xfe\xfd", "permi",
                            "time-to-liv", "\x80\x81"};
    for (const char *w : others)
        EXPECT_EQ(ipfw_keyword_lookup(w, strlen(w)), nullptr) << w;
    // Bytes above 127 index the table as unsigned; a long span is never read.
    std::string high(13, '\xff');
    EXPECT_EQ(ipfw_keyword_lookup(high.data(), high.size()), nullptr);
    // The heap block has exactly 14 bytes and no terminator, so a lookup that relied on one would
    // read past the block, where a memory checker can see it.
    std::unique_ptr<char[]> exact(new char[14]);
    memcpy(exact.get(), "renumbering123", 14);
    EXPECT_EQ(ipfw_keyword_lookup(exact.get(), 14), nullptr);
    // The same bytes with length 11 spell "renumbering" and must be found although the next
    // character is a digit, which shows that the length alone ends the word.
    EXPECT_NE(ipfw_keyword_lookup(exact.get(), 11), nullptr);
}

TEST(IpfwRule, PortListsStopAt32)
{
    std::string rule = "permit in 6 from any to any ";
    for (int i = 1; i <= 32; i++)
        rule += std::to_string(i) + (i < 32 ? "," : "");
    struct ipfw_rule_spec spec = parse_ok(rule);
    EXPECT_EQ(spec.dst.nports, 32);
    // Index 31 is the last entry the list can use. Since port i was written as the number i, the
    // entry must hold 32 if no port was lost or moved.
    EXPECT_EQ(spec.dst.ports[31].low, 32);
    EXPECT_EQ(print(spec), rule);
    // One range more makes the parser refuse the rule instead of dropping the extra port. The
    // count in the record stays at 32, so it never points past the array even after a failure.
    EXPECT_EQ(ipfw_parse_rule(&spec, (rule + ",33").c_str(), 1), -1);
    EXPECT_EQ(spec.dst.nports, 32);
}

TEST(IpfwRule, LongSpanIsNoAddress)
{
    // 45 characters are the longest address text; one more is no address,
    // not an address cut to fit.
    std::string max = "0000:0000:0000:0000:0000:ffff:192.168.100.200";
    ASSERT_EQ(max.size(), 45u);
    struct ipfw_rule_spec spec = parse_ok("permit in ip from " + max + " to any");
    EXPECT_EQ(spec.src.family, IPFW_FAMILY_INET6);
    // The added digit turns the tail into 192.168.100.2001. A lexer that copied only the first 45
    // characters would get the valid address back and accept a rule nobody wrote.
    EXPECT_EQ(ipfw_parse_rule(&spec, ("permit in ip from " + max + "1 to any").c_str(), 1), -1);
}

TEST(IpfwRule, NumbersBeyond32BitsAreRefused)
{
    struct ipfw_rule_spec spec;
    parse_ok("permit in 6 from any to any tlshosts 4095");
    // Each of these is 2 to the 32nd plus a small number that would be legal, apart from the very
    // long one. The protocol 4294967302, for example, would turn into 6.
    const char *texts[] = {
        "permit in 6 from any to any tlshosts 4294967297", // would wrap to set 1
        "permit in 6 from any to any tlshosts 0x100000000",
        "permit in 6 from any 4294967376 to any",          // would wrap to port 80
        "permit in 6 from any to any httphosts 99999999999999999999999",
        "permit in 4294967302 from any to any",
    };
    for (const char *t : texts)
        EXPECT_EQ(ipfw_parse_rule(&spec, t, 1), -1) << t;
    // Within 32 bits, a value too wide for its field is still cut to it.
    spec = parse_ok("permit in 6 from any 65616 to any");
    EXPECT_EQ(spec.src.ports[0].low, 80);
}

TEST(IpfwRule, ParserStackGrowsToItsLimit)
{
    // Builds a type list with the given number of items. Counting numbers and commas, 2000 items
    // make 3999 list tokens and 6000 make 11999, which puts them on either side of the limit of
    // 10000.
    auto rule = [](int items) {
        std::string r = "permit in 1 from any to any icmptypes 0";
        for (int i = 1; i < items; i++)
            r += ",3";
        return r;
    };
    parse_ok(rule(2000)); // beyond the initial 200 entries
    struct ipfw_rule_spec spec;
    // The refusal has to arrive as an ordinary -1; running out of parser stack must not end the
    // process.
    EXPECT_EQ(ipfw_parse_rule(&spec, rule(6000).c_str(), 1), -1); // beyond 10000
}

// ---- generated rules ----

class RuleGen {
  public:
    explicit RuleGen(uint32_t seed) : rng_(seed) {}

    // Builds a rule from left to right in the order the grammar wants: action, direction,
    // protocol, endpoints, options, and the translation target last. One coin decides the family
    // for all addresses, since rules that mix IPv4 and IPv6 are refused. Not every text has to be
    // valid, because the callers skip those the parser turns down.
    std::string next()
    {
        std::string r;
        bool v6 = coin();
        unsigned action = pick(7);
        const char *actions[] = {"permit", "deny", "pass", "rewrite", "dnat", "snat", "nptv6"};
        r += actions[action];
        r += coin() ? " in " : " out ";
        r += coin() ? "ip" : std::to_string(pick(256));
        if (action == 6) {
            // nptv6 needs an IPv6 source no wider than the target.
            r += " from 2001:db8::/56 to any src 2001:db8:77::/48";
            return r + options(true, false, true);
        }
        r += " from " + endpoint(v6) + " to " + endpoint(v6);
        // Destination and source NAT get a target in every case, a plain rewrite only half the
        // time. A rewrite without a target must change something else, so options() is told to add
        // tcpmss for it; otherwise the parser would refuse the rule.
        bool target = action == 4 || action == 5 || (action == 3 && coin());
        r += options(v6, target, action == 3 && !target);
        if (target) {
            r += coin() ? " dst " : " src ";
            // The special words are switched off here because a translation to "any" is not a rule
            // the language accepts.
            r += address(v6, false);
            if (coin())
                r += " " + ports(action == 5);
        }
        return r;
    }

  private:
    std::mt19937 rng_;

    bool coin() { return rng_() & 1; }
    // Gives a number from 0 to n - 1, so n must not be 0.
    unsigned pick(unsigned n) { return rng_() % n; }

    std::string address(bool v6, bool special = true)
    {
        if (special && pick(4) == 0)
            return coin() ? "any" : "assigned";
        char text[64];
        if (v6)
            snprintf(text, sizeof(text), "2001:db8:%x::%x", pick(65536), pick(65536));
        else
            snprintf(text, sizeof(text), "%u.%u.%u.%u", pick(256), pick(256), pick(256), pick(256));
        std::string a = text;
        if (coin())
            a.append(1, '/').append(std::to_string(pick(v6 ? 129 : 33)));
        return a;
    }

    // With nozero the low end is made odd by setting its lowest bit, so it is at least 1. Source
    // NAT needs this, as a target range that contains port 0 is refused.
    std::string ports(bool nozero = false)
    {
        std::string p;
        // Half of the lists are short and the others go up to 32 entries, the most a record holds.
        unsigned n = 1 + pick(coin() ? 3 : 32);
        for (unsigned i = 0; i < n; i++) {
            // The high end is drawn as lo + pick(65536 - lo), which lies between lo and 65535. For
            // lo = 65535 that is pick(1), so the range is 65535 to 65535 and never runs backwards.
            unsigned lo = pick(65536) | (nozero ? 1 : 0);
            if (i)
                p += ",";
            if (coin())
                p += std::to_string(lo);
            else
                p += std::to_string(lo) + "-" + std::to_string(lo + pick(65536 - lo));
        }
        return p;
    }

    std::string endpoint(bool v6)
    {
        std::string e = coin() ? "" : "!";
        e += address(v6);
        if (coin())
            e += " " + ports();
        return e;
    }

    std::string list(const std::vector<std::string> &names, bool negatable)
    {
        std::string l;
        unsigned n = 1 + pick(4);
        for (unsigned i = 0; i < n; i++) {
            if (i)
                l += ",";
            if (negatable && coin())
                l += "!";
            l += names[pick(unsigned(names.size()))];
        }
        return l;
    }

    std::string typelist(const std::vector<std::string> &names, unsigned maxnum = 300)
    {
        std::string l;
        unsigned n = 1 + pick(4);
        // Numbers go up to 299 by default, far beyond the 32 bits of a mask, and either end of a
        // range may be the larger. This sends the wrapping, capping and reversed cases through the
        // round trip as well.
        auto type = [&] { return coin() ? std::to_string(pick(maxnum)) : names[pick(unsigned(names.size()))]; };
        for (unsigned i = 0; i < n; i++) {
            if (i)
                l += ",";
            l += type();
            if (coin()) {
                l += '-';
                l += type();
            }
        }
        return l;
    }

    std::string options(bool v6, bool target, bool need_mss)
    {
        std::string o;
        // The argument is built before the coin is thrown, so an option that is dropped still uses
        // up random numbers.
        auto maybe = [&](const std::string &s) {
            if (coin())
                o += " " + s;
        };
        maybe("frag");
        maybe("established");
        maybe("setup");
        maybe("ipoptions " + list({"ssrr", "lsrr", "rr", "ts"}, true));
        maybe("tcpoptions " + list({"mss", "window", "sack", "ts", "cc"}, true));
        maybe("tcpflags " + list({"fin", "syn", "rst", "psh", "ack", "urg"}, true));
        maybe("icmptypes " + typelist({"echo reply", "destination unreachable", "source quench",
                                       "redirect", "echo request", "router advertisement",
                                       "time-to-live exceeded", "IP header bad", "address mask reply"}));
        maybe("icmp6types " + typelist({"packet too big", "time exceeded", "echo request",
                                        "multicast listener report", "multicast listener report v2",
                                        "neighbor advertisement", "redirect message"}));
        if (v6)
            maybe(std::string("target ") + (coin() ? "!" : "") + address(true));
        maybe("dnsopcodes " + typelist({"query", "iquery", "status", "notify", "update"}, 8));
        maybe("dnsflags " + list({"qr", "aa", "tc", "rd", "ra", "ad", "cd"}, true));
        const char *qtypes[] = {"a", "ns", "cname", "soa", "ptr", "mx", "txt", "sig", "aaaa", "srv", "*", "any", "77"};
        maybe(std::string("dnsqtype ") + (coin() ? "!" : "") + qtypes[pick(13)]);
        // One number serves all three host options because the record has a single hostset field
        // for them.
        std::string set = std::to_string(pick(IPFW_HOSTSET_MAX + 1));
        maybe("dnsqnames " + std::string(coin() ? "!" : "") + set);
        maybe("httphosts " + std::string(coin() ? "!" : "") + set);
        maybe("tlshosts " + std::string(coin() ? "!" : "") + set);
        std::string mark;
        if (coin())
            mark = " " + std::to_string(rng_()) + (coin() ? "/" + std::to_string(rng_()) : "");
        // The three state options exclude each other, since keep-state together with check-state
        // is refused. The fourth outcome adds none of them.
        switch (pick(4)) {
        case 0:
            o += " keep-state" + mark;
            break;
        case 1:
            o += " check-state" + mark;
            break;
        case 2:
            o += " !check-state" + mark;
            break;
        }
        if (need_mss || coin())
            o += " tcpmss " + std::to_string(pick(70000));
        (void)target;
        return o;
    }
};

TEST(IpfwRule, GeneratedRulesRoundTrip)
{
    RuleGen gen(20261217);
    int parsed = 0, tried = 0;
    while (parsed < 10000) {
        // Bounds the loop: if a change to the grammar or the generator made most texts invalid,
        // the test would fail here instead of running on without end.
        ASSERT_LT(++tried, 40000) << "the generator makes too few valid rules";
        std::string text = gen.next();
        struct ipfw_rule_spec first;
        if (ipfw_parse_rule(&first, text.c_str(), 1) != 0)
            continue;
        parsed++;
        std::string printed = print(first);
        struct ipfw_rule_spec second;
        ASSERT_EQ(ipfw_parse_rule(&second, printed.c_str(), 1), 0) << text << "\n" << printed;
        ASSERT_EQ(memcmp(&first, &second, sizeof(first)), 0) << text << "\n" << printed;
        // The first printed text may differ from the generated one, for example in option order or
        // number format. Printing the reparsed record must change nothing more, so the printer's
        // form is a fixed point.
        ASSERT_EQ(print(second), printed);
    }
}

TEST(IpfwRule, PrinterStaysInBounds)
{
    RuleGen gen(7);
    struct ipfw_rule_spec spec;
    std::vector<struct ipfw_rule_spec> specs;
    while (specs.size() < 50)
        if (ipfw_parse_rule(&spec, gen.next().c_str(), 1) == 0)
            specs.push_back(spec);
    // Records from outside may hold anything: they print in bounds too.
    std::mt19937 rng(3);
    // These records skip the parser entirely, so counts, families and prefixes can have any value
    // and the printer cannot rely on validation having run.
    for (int i = 0; i < 20; i++) {
        for (size_t b = 0; b < sizeof(spec); b++)
            reinterpret_cast<uint8_t *>(&spec)[b] = uint8_t(rng());
        specs.push_back(spec);
    }
    for (const struct ipfw_rule_spec &s : specs) {
        std::string full = print(s);
        for (size_t size = 0; size <= full.size() + 1; size++) {
            // Exactly `size` bytes, so that the sanitizer sees any write past them.
            std::unique_ptr<char[]> buf(new char[size + 1]);
            // The extra byte is a marker just behind the space the printer is told about. A
            // terminator written one byte too far would overwrite it and fail the check even
            // without a sanitizer.
            buf[size] = 'X';
            char *out = ipfw_print_rule(&s, buf.get(), size);
            ASSERT_EQ(out, buf.get());
            ASSERT_EQ(buf[size], 'X') << "wrote past the size";
            // With size 0 there is no room even for a terminator, so the untouched marker is all
            // that can be checked.
            if (size == 0)
                continue;
            size_t n = strnlen(buf.get(), size);
            ASSERT_LT(n, size) << "not terminated";
            ASSERT_EQ(std::string(buf.get(), n), full.substr(0, n));
            // The output is the longest prefix that fits with its terminator: for a text of 28
            // characters a size of 10 gives 9 characters, and a size of 29 gives all 28.
            ASSERT_EQ(n, std::min(size - 1, full.size()));
        }
    }
}

// ---- validation of records from outside ----

TEST(IpfwRule, ValidationRefusesWhatNoParseMakes)
{
    // The base has an IPv4 source with a prefix, an open destination and a target with ports, so
    // most cases can spoil a single field of it and still be about one rule only.
    struct ipfw_rule_spec good = parse_ok("snat out 6 from 10.0.0.0/8 to any src 192.0.2.1 1024-65535");
    ASSERT_EQ(ipfw_rule_validate(&good), 0);
    struct bad {
        const char *what;
        std::function<void(struct ipfw_rule_spec &)> spoil;
    };
    const bad cases[] = {
        {"255 port ranges", [](auto &r) { r.dst.nports = 255; }},
        {"33 port ranges", [](auto &r) { r.src.nports = 33; }},
        {"range low above high", [](auto &r) {
             r.dst.nports = 1;
             r.dst.ports[0] = {90, 80};
         }},
        {"snat range with port 0", [](auto &r) { r.target.ports[0].low = 0; }},
        {"IPv4 prefix of 200", [](auto &r) { r.src.prefix = 200; }},
        {"IPv4 prefix of 33", [](auto &r) { r.target.prefix = 33; }},
        {"IPv6 prefix of 200", [](auto &r) {
             // All three families change together, so that the record is refused for its prefix of
             // 200 and not for mixing IPv4 with IPv6.
             r.src.family = r.dst.family = r.target.family = IPFW_FAMILY_INET6;
             r.dst.prefix = 200;
         }},
        {"unknown family", [](auto &r) { r.src.family = 7; }},
        {"IPv4 ND target", [](auto &r) { r.nd.family = IPFW_FAMILY_INET; }},
        {"host set above the cap", [](auto &r) { r.hostset = 0xffffffff; }},
        {"dnat-rev", [](auto &r) { r.action = IPFW_DNAT_REV; }},
        {"snat-rev", [](auto &r) { r.action = IPFW_SNAT_REV | IPFW_DIR_OUT; }},
        {"action 15", [](auto &r) { r.action = 15; }},
        {"nptv6 /20", [](auto &r) {
             r.action = IPFW_NPTV6;
             // The source is opened, the target made IPv6 and its ports dropped, because each of
             // these would break an nptv6 rule by itself. What is left to refuse is the prefix
             // length.
             r.src.family = IPFW_FAMILY_ANY;
             r.target.family = IPFW_FAMILY_INET6;
             r.target.prefix = 20;
             r.target.nports = 0;
         }},
        {"nptv6 /72", [](auto &r) {
             r.action = IPFW_NPTV6;
             r.src.family = IPFW_FAMILY_ANY;
             r.target.family = IPFW_FAMILY_INET6;
             r.target.prefix = 72;
             r.target.nports = 0;
         }},
        {"nptv6 to IPv4", [](auto &r) {
             r.action = IPFW_NPTV6;
             r.target.prefix = 24;
             r.target.nports = 0;
         }},
    };
    for (const bad &c : cases) {
        struct ipfw_rule_spec spec = good;
        ASSERT_EQ(ipfw_rule_validate(&spec), 0);
        c.spoil(spec);
        // Cleared first so that EINVAL must come from this call and not from an earlier case.
        errno = 0;
        EXPECT_EQ(ipfw_rule_validate(&spec), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        // The printer bounds what it reads whatever the record says.
        char buf[2048];
        // Refused records are printed as well. With 255 port ranges the printer has to stop at the
        // array's end on its own, since the count cannot be trusted.
        ipfw_print_rule(&spec, buf, sizeof(buf));
        EXPECT_LT(strlen(buf), sizeof(buf));
    }
    // A /48 source with a /40 target is accepted: the source prefix may be longer than the
    // target's, but not shorter, as the next test shows.
    struct ipfw_rule_spec nat6 = parse_ok("nptv6 out ip from 2001:db8::/48 to any src 2001:db8:1::/40");
    EXPECT_EQ(ipfw_rule_validate(&nat6), 0);
}

TEST(IpfwRule, ValidationRefusesWhatTheParserRefuses)
{
    // Records from outside meet the language's own checks too, so the NAT
    // and rewrite code never see a combination no rule text can make.
    struct bad {
        const char *base;
        const char *what;
        std::function<void(struct ipfw_rule_spec &)> spoil;
    };
    const bad cases[] = {
        {"permit in ip from 10.0.0.1 to any", "IPv4 with IPv6", [](auto &r) {
             // 128 is a legal IPv6 prefix, so the mix of families is the only thing wrong with
             // this record.
             r.dst.family = IPFW_FAMILY_INET6;
             r.dst.prefix = 128;
         }},
        {"permit in ip from any to any keep-state", "keep-state with check-state",
         [](auto &r) { r.flags |= IPFW_O_CHECKSTATE; }},
        {"dnat in 6 from any to any dst 192.0.2.1 80", "dnat to any",
         [](auto &r) { r.target.family = IPFW_FAMILY_ANY; }},
        {"snat out 6 from any to any src 192.0.2.1 1024-2047", "snat to assigned",
         [](auto &r) { r.target.family = IPFW_FAMILY_ASSIGNED; }},
        {"rewrite in 6 from any to any tcpmss 1400", "rewrite of nothing",
         [](auto &r) { r.flags &= uint16_t(~IPFW_O_TCPMSS); }},
        {"nptv6 out ip from 2001:db8::/48 to any src 2001:db8:1::/48", "nptv6 source shorter than target",
         [](auto &r) { r.src.prefix = 32; }},
        {"nptv6 out ip from 2001:db8::/48 to any src 2001:db8:1::/48", "nptv6 target with ports",
         [](auto &r) {
             // The range 1 to 1 is valid in itself; it is the presence of ports in an nptv6 target
             // that has to be refused.
             r.target.nports = 1;
             r.target.ports[0] = {1, 1};
         }},
    };
    for (const bad &c : cases) {
        struct ipfw_rule_spec spec = parse_ok(c.base);
        // The base must pass before it is spoiled, otherwise the refusal below would prove nothing
        // about the change.
        ASSERT_EQ(ipfw_rule_validate(&spec), 0) << c.base;
        c.spoil(spec);
        errno = 0;
        EXPECT_EQ(ipfw_rule_validate(&spec), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
}

} // namespace
