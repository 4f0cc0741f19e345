// The rule lexer: keywords through a perfect hash, addresses through
// inet_pton, numbers with C base prefixes, and everything else one character
// at a time.
#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libcommon/common.h"

#include "ipfw_grammar.h"
#include "ipfw_lex.h"

namespace
{

constexpr size_t KW_MIN = 2;
constexpr size_t KW_MAX = 13;
constexpr unsigned KW_SLOTS = 238;

constexpr struct ipfw_keyword keywords[] = {
    {"permit", K_PERMIT},
    {"deny", K_DENY},
    {"pass", K_PASS},
    {"rewrite", K_REWRITE},
    {"dnat", K_DNAT},
    {"snat", K_SNAT},
    {"nptv6", K_NPTV6},
    {"in", K_IN},
    {"out", K_OUT},
    {"from", K_FROM},
    {"to", K_TO},
    {"src", K_SRC},
    {"dst", K_DST},
    {"target", K_TARGET},
    {"ip", K_IP},
    {"any", K_ANY},
    {"assigned", K_ASSIGNED},
    {"frag", K_FRAG},
    {"established", K_ESTABLISHED},
    {"setup", K_SETUP},
    {"ipoptions", K_IPOPTIONS},
    {"tcpoptions", K_TCPOPTIONS},
    {"tcpflags", K_TCPFLAGS},
    {"icmptypes", K_ICMPTYPES},
    {"icmp6types", K_ICMP6TYPES},
    {"tcpmss", K_TCPMSS},
    {"keep-state", K_KEEP_STATE},
    {"check-state", K_CHECK_STATE},
    {"dnsopcodes", K_DNSOPCODES},
    {"dnsflags", K_DNSFLAGS},
    {"dnsqtype", K_DNSQTYPE},
    {"dnsqnames", K_DNSQNAMES},
    {"httphosts", K_HTTPHOSTS},
    {"tlshosts", K_TLSHOSTS},
    {"ssrr", K_SSRR},
    {"lsrr", K_LSRR},
    {"rr", K_RR},
    {"ts", K_TS},
    {"mss", K_MSS},
    {"window", K_WINDOW},
    {"sack", K_SACK},
    {"cc", K_CC},
    {"fin", K_FIN},
    {"syn", K_SYN},
    {"rst", K_RST},
    {"psh", K_PSH},
    {"ack", K_ACK},
    {"urg", K_URG},
    {"echo", K_ECHO},
    {"reply", K_REPLY},
    {"destination", K_DESTINATION},
    {"unreachable", K_UNREACHABLE},
    {"source", K_SOURCE},
    {"quench", K_QUENCH},
    {"redirect", K_REDIRECT},
    {"request", K_REQUEST},
    {"router", K_ROUTER},
    {"advertisement", K_ADVERTISEMENT},
    {"solicitation", K_SOLICITATION},
    {"time-to-live", K_TIME_TO_LIVE},
    {"exceeded", K_EXCEEDED},
    {"IP", K_IP_UPPER},
    {"header", K_HEADER},
    {"bad", K_BAD},
    {"timestamp", K_TIMESTAMP},
    {"information", K_INFORMATION},
    {"address", K_ADDRESS},
    {"mask", K_MASK},
    {"packet", K_PACKET},
    {"too", K_TOO},
    {"big", K_BIG},
    {"time", K_TIME},
    {"parameter", K_PARAMETER},
    {"problem", K_PROBLEM},
    {"multicast", K_MULTICAST},
    {"listener", K_LISTENER},
    {"report", K_REPORT},
    {"done", K_DONE},
    {"v2", K_V2},
    {"neighbor", K_NEIGHBOR},
    {"message", K_MESSAGE},
    {"renumbering", K_RENUMBERING},
    {"query", K_QUERY},
    {"iquery", K_IQUERY},
    {"status", K_STATUS},
    {"notify", K_NOTIFY},
    {"update", K_UPDATE},
    {"qr", K_QR},
    {"aa", K_AA},
    {"tc", K_TC},
    {"rd", K_RD},
    {"ra", K_RA},
    {"ad", K_AD},
    {"cd", K_CD},
    {"ns", K_NS},
    {"cname", K_CNAME},
    {"soa", K_SOA},
    {"ptr", K_PTR},
    {"mx", K_MX},
    {"txt", K_TXT},
    {"sig", K_SIG},
    {"aaaa", K_AAAA},
    {"srv", K_SRV},
};
static_assert(ARRAY_SIZE(keywords) == 103);

// Associated values of the hash, found by a search over the keyword list;
// characters that no keyword has at a hashed position push h out of range.
constexpr std::array<uint8_t, 256> assoc = [] {
    std::array<uint8_t, 256> t{};
    t.fill(KW_SLOTS);
    constexpr std::pair<char, uint8_t> values[] = {
        {'2', 21}, {'6', 56}, {'I', 40}, {'P', 28}, {'a', 74}, {'b', 14}, {'c', 13}, {'d', 60},
        {'e', 41}, {'f', 44}, {'g', 8},  {'h', 47}, {'i', 20}, {'k', 73}, {'l', 65}, {'m', 55},
        {'n', 57}, {'o', 68}, {'p', 68}, {'q', 6},  {'r', 40}, {'s', 62}, {'t', 2},  {'u', 0},
        {'v', 34}, {'w', 61}, {'x', 22}, {'y', 33},
    };
    for (auto [c, v] : values)
        t[uint8_t(c)] = v;
    return t;
}();

constexpr unsigned kw_hash(std::string_view s)
{
    return unsigned(s.size()) + assoc[uint8_t(s[1])] + assoc[uint8_t(s[0])] +
           assoc[uint8_t(s[s.size() - 1])];
}

// Slot -> index into keywords + 1 (0: empty).  Building it proves at compile
// time that the hash is perfect over the list.
constexpr std::array<uint8_t, KW_SLOTS> slots = [] {
    std::array<uint8_t, KW_SLOTS> t{};
    for (size_t i = 0; i < ARRAY_SIZE(keywords); i++) {
        std::string_view name = keywords[i].name;
        unsigned h = kw_hash(name);
        if (name.size() < KW_MIN || name.size() > KW_MAX || h >= KW_SLOTS || t[h] != 0)
            throw "keyword hash is not perfect";
        t[h] = uint8_t(i + 1);
    }
    return t;
}();

bool is_any_of(char c, const char *set)
{
    return c != '\0' && strchr(set, c) != nullptr;
}

size_t span_until(const char *s, const char *stops)
{
    size_t n = 0;
    while (s[n] != '\0' && !is_any_of(s[n], stops))
        n++;
    return n;
}

} // namespace

const struct ipfw_keyword *ipfw_keyword_lookup(const char *text, size_t len)
{
    if (len < KW_MIN || len > KW_MAX)
        return nullptr;
    unsigned h = kw_hash(std::string_view(text, len));
    if (h >= KW_SLOTS || slots[h] == 0)
        return nullptr;
    const struct ipfw_keyword *kw = &keywords[slots[h] - 1];
    if (strlen(kw->name) != len || memcmp(kw->name, text, len) != 0)
        return nullptr;
    return kw;
}

int ipfw_yylex(IPFW_YYSTYPE *lval, const char **cursor)
{
    const char *s = *cursor;
    while (*s == ' ' || *s == '\t')
        s++;

    // Keywords end at a separator; a second try also stops at '-', so that
    // "unreachable-redirect" yields "unreachable" while "time-to-live" stays whole.
    for (const char *stops : {" \t/.,!:", " \t/.,!:-"}) {
        size_t n = span_until(s, stops);
        if (const struct ipfw_keyword *kw = ipfw_keyword_lookup(s, n)) {
            *cursor = s + n;
            return kw->token;
        }
    }

    // An address span longer than the longest address text cannot be one:
    // it is refused as an address, never cut to fit.
    size_t n = span_until(s, " \t/,!-");
    char text[46];
    if (n > 0 && n < sizeof(text)) {
        memcpy(text, s, n);
        text[n] = '\0';
        if (inet_pton(AF_INET, text, lval->addr) == 1) {
            *cursor = s + n;
            return IPV4;
        }
        if (inet_pton(AF_INET6, text, lval->addr) == 1) {
            *cursor = s + n;
            return IPV6;
        }
    }

    if (*s >= '0' && *s <= '9') {
        char *end;
        errno = 0;
        unsigned long v = strtoul(s, &end, 0);
        *cursor = end;
        // A number beyond 32 bits is no number of this language: wrapping
        // it would turn host set 2^32 + 1 into set 1.
        if (errno == ERANGE || v > UINT32_MAX)
            return IPFW_YYUNDEF;
        lval->num = uint32_t(v);
        return NUMBER;
    }

    if (*s == '\0') {
        *cursor = s;
        return 0;
    }
    *cursor = s + 1;
    return (unsigned char)*s;
}
