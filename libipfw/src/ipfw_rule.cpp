// Rule records: the checks after parsing, the validation of records from
// outside, and the printer.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libcommon/common.h"
#include "libipfw/ipfw_rule.h"

#include "ipfw_grammar.h"
#include "ipfw_lex.h"

namespace
{

// Gives the public entry points one way to fail: errno is EINVAL and the result is -1.
// check_parsed returns a bare -1 instead, and its callers turn that into this.
int refuse()
{
    errno = EINVAL;
    return -1;
}

// Looks at source, destination and rewrite target, but not at the nd part, which
// ipfw_rule_validate checks separately.
bool has_family(const struct ipfw_rule_spec *spec, uint8_t family)
{
    return spec->src.family == family || spec->dst.family == family ||
           spec->target.family == family;
}

// The language's own rules about what may stand together; -1 refuses.
int check_parsed(const struct ipfw_rule_spec *spec, uint32_t full)
{
    // "any" and "assigned" count as neither family, so they combine with both. Only an IPv4 part
    // next to an IPv6 part is refused, as no single packet could satisfy both.
    if (has_family(spec, IPFW_FAMILY_INET) && has_family(spec, IPFW_FAMILY_INET6))
        return -1;
    // Because the two exclude each other, the one mark and mask pair in the record can serve
    // whichever is set.
    if ((spec->flags & IPFW_O_KEEPSTATE) && (spec->flags & IPFW_O_CHECKSTATE))
        return -1;

    const struct ipfw_addr_spec *t = &spec->target;
    switch (ipfw_rule_action(spec)) {
    case IPFW_REWRITE:
        // A rewrite must change something: the MSS, the destination or the source. It returns
        // early because full has already been tested here.
        if (!(spec->flags & (IPFW_O_TCPMSS | IPFW_O_REWRITE_DST | IPFW_O_REWRITE_SRC)) || !full)
            return -1;
        return 0;
    case IPFW_DNAT:
    case IPFW_SNAT:
        // The NAT target needs a concrete family, since an address of that family is what the
        // connection gets mapped to.
        if (t->family != IPFW_FAMILY_INET && t->family != IPFW_FAMILY_INET6)
            return -1;
        break;
    case IPFW_NPTV6:
        // The target supplies a prefix only, so ports are refused.
        if (t->family != IPFW_FAMILY_INET6 || t->prefix < 24 || t->prefix > 64 || t->nports != 0)
            return -1;
        // The matched network must be at least as narrow as the prefix being replaced.
        // ipfw_ruleset_add_rule computes one adjustment from the address in the rule, which holds
        // for all matches only if they share those leading bits. With a /48 target, a /56 source
        // passes and a /40 source is refused.
        if ((spec->flags & IPFW_O_REWRITE_SRC) &&
            (spec->src.family != IPFW_FAMILY_INET6 || spec->src.prefix < t->prefix))
            return -1;
        if (spec->flags & IPFW_O_REWRITE_DST) {
            if (spec->dst.family != IPFW_FAMILY_INET6 || spec->dst.prefix < t->prefix || !full)
                return -1;
            return 0;
        }
        break;
    default:
        break;
    }

    // With full zero only a plain permit or deny without option flags gets through; a permit with
    // keep-state is refused, for instance. The match bits are not examined here.
    if (full)
        return 0;
    unsigned action = ipfw_rule_action(spec);
    if (spec->flags != 0 || (action != IPFW_PERMIT && action != IPFW_DENY))
        return -1;
    return 0;
}

// Checks one address part by itself; how the parts fit together is left to check_parsed. The
// prefix is bounded only for the two concrete families, because "any" and "assigned" are printed
// and matched without one being required here.
bool valid_part(const struct ipfw_addr_spec *p)
{
    switch (p->family) {
    case IPFW_FAMILY_ANY:
    case IPFW_FAMILY_ASSIGNED:
        break;
    case IPFW_FAMILY_INET:
        if (p->prefix > 32)
            return false;
        break;
    case IPFW_FAMILY_INET6:
        if (p->prefix > 128)
            return false;
        break;
    default:
        return false;
    }
    // Must come before the loop, which trusts nports as its bound when it reads the ports array.
    if (p->nports > IPFW_MAX_PORTS)
        return false;
    // A single port is a range with equal ends, so 80-80 passes and 90-80 does not.
    for (unsigned i = 0; i < p->nports; i++)
        if (p->ports[i].low > p->ports[i].high)
            return false;
    return true;
}

} // namespace

// Returns 0 for a usable record, or -1 with errno set to EINVAL. The record is only read, so
// defaults such as the snat port range are filled in later by ipfw_ruleset_add_rule.
int ipfw_rule_validate(const struct ipfw_rule_spec *spec)
{
    unsigned action = ipfw_rule_action(spec);
    // Going by the order of action_names, the reverse-NAT actions lie above nptv6. They are
    // generated inside a rule set and are not accepted from a caller.
    if (action > IPFW_NPTV6)
        return refuse();
    if (!valid_part(&spec->src) || !valid_part(&spec->dst) || !valid_part(&spec->target))
        return refuse();
    const struct ipfw_nd_spec *nd = &spec->nd;
    if (nd->family != IPFW_FAMILY_ANY && nd->family != IPFW_FAMILY_ASSIGNED &&
        nd->family != IPFW_FAMILY_INET6)
        return refuse();
    if (nd->family == IPFW_FAMILY_INET6 && nd->prefix > 128)
        return refuse();
    // Port 0 may not be handed out by source NAT. Testing the low end is enough, since valid_part
    // has already ensured low <= high and has bounded nports. No ports at all is accepted.
    if (action == IPFW_SNAT)
        for (unsigned i = 0; i < spec->target.nports; i++)
            if (spec->target.ports[i].low == 0)
                return refuse();
    if (action == IPFW_NPTV6 && (spec->target.family != IPFW_FAMILY_INET6 ||
                                 spec->target.prefix < 24 || spec->target.prefix > 64))
        return refuse();
    if (spec->hostset > IPFW_HOSTSET_MAX)
        return refuse();
    // A record must also be one that some rule text could make: no family
    // mix, no NAT to "any", nptv6 prefixes that fit together.
    if (check_parsed(spec, 1) < 0)
        return refuse();
    return 0;
}

// Parses into spec, applies the language rules for the given level, then runs the same validation
// as for outside records. A null text leaves spec untouched; after any later failure spec has
// already been overwritten and must not be used.
int ipfw_parse_rule(struct ipfw_rule_spec *spec, const char *text, uint32_t full)
{
    if (!text)
        return refuse();
    // Zeroing first means that whatever the text does not mention reads as zero, not as leftovers
    // from an earlier rule.
    memset(spec, 0, sizeof(*spec));
    struct ipfw_parse_state st = {spec, nullptr, 0};
    const char *cursor = text;
    if (ipfw_yyparse(&cursor, &st) != 0)
        return refuse();
    if (check_parsed(spec, full) < 0)
        return refuse();
    return ipfw_rule_validate(spec);
}

// ---- printing ----

namespace
{

// Every piece goes to buf + min(len, size) with the room left; len counts
// the whole text, so a short buffer simply holds its head.
struct writer {
    char *buf;
    size_t size;
    size_t len;

    // vsnprintf returns the length the piece would have needed, and that is what len grows by.
    // With size 10 and len 7, "out " finds room for 3 bytes, stores "ou" and a terminator, and len
    // becomes 11. From then on room is 0 and nothing more is written.
    __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...)
    {
        size_t room = size > len ? size - len : 0;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(room ? buf + len : nullptr, room, fmt, ap);
        va_end(ap);
        if (n > 0)
            len += size_t(n);
    }
};

// Serves two kinds of table. In the option and flag tables bit is a mask, tested with & by
// put_flags; in the ICMP, opcode and query type tables it is a plain number, compared for equality
// by name_of. A zero entry such as "echo reply" works only in the second kind.
struct flag_name {
    unsigned bit;
    const char *name;
};

constexpr flag_name ipopt_names[] = {
    {IPFW_IPOPT_SSRR, "ssrr"}, {IPFW_IPOPT_LSRR, "lsrr"}, {IPFW_IPOPT_RR, "rr"}, {IPFW_IPOPT_TS, "ts"}};
constexpr flag_name tcpopt_names[] = {{IPFW_TCPOPT_MSS, "mss"},
                                      {IPFW_TCPOPT_WINDOW, "window"},
                                      {IPFW_TCPOPT_SACK, "sack"},
                                      {IPFW_TCPOPT_TS, "ts"},
                                      {IPFW_TCPOPT_CC, "cc"}};
constexpr flag_name tcpflag_names[] = {{IPFW_TCP_FIN, "fin"}, {IPFW_TCP_SYN, "syn"},
                                       {IPFW_TCP_RST, "rst"}, {IPFW_TCP_PSH, "psh"},
                                       {IPFW_TCP_ACK, "ack"}, {IPFW_TCP_URG, "urg"}};
constexpr flag_name dnsflag_names[] = {{IPFW_DNS_QR, "qr"}, {IPFW_DNS_AA, "aa"}, {IPFW_DNS_TC, "tc"},
                                       {IPFW_DNS_RD, "rd"}, {IPFW_DNS_RA, "ra"}, {IPFW_DNS_AD, "ad"},
                                       {IPFW_DNS_CD, "cd"}};

constexpr flag_name icmp_names[] = {
    {0, "echo reply"},           {3, "destination unreachable"}, {4, "source quench"},
    {5, "redirect"},             {8, "echo request"},            {9, "router advertisement"},
    {10, "router solicitation"}, {11, "time-to-live exceeded"},  {12, "IP header bad"},
    {13, "timestamp request"},   {14, "timestamp reply"},        {15, "information request"},
    {16, "information reply"},   {17, "address mask request"},   {18, "address mask reply"},
};
constexpr flag_name icmp6_names[] = {
    {1, "destination unreachable"},
    {2, "packet too big"},
    {3, "time exceeded"},
    {4, "parameter problem"},
    {128, "echo request"},
    {129, "echo reply"},
    {130, "multicast listener query"},
    {131, "multicast listener report"},
    {132, "multicast listener done"},
    {133, "router solicitation"},
    {134, "router advertisement"},
    {135, "neighbor solicitation"},
    {136, "neighbor advertisement"},
    {137, "redirect message"},
    {138, "router renumbering"},
    {143, "multicast listener report v2"},
};
constexpr flag_name opcode_names[] = {
    {0, "query"}, {1, "iquery"}, {2, "status"}, {4, "notify"}, {5, "update"}};
constexpr flag_name qtype_names[] = {{1, "a"},   {2, "ns"},   {5, "cname"}, {6, "soa"},
                                     {12, "ptr"}, {15, "mx"},  {16, "txt"}, {24, "sig"},
                                     {28, "aaaa"}, {33, "srv"}, {255, "*"}};

// Returns null for a value without an entry, which put_named turns into a decimal number.
template <size_t N> const char *name_of(const flag_name (&table)[N], unsigned value)
{
    for (const flag_name &f : table)
        if (f.bit == value)
            return f.name;
    return nullptr;
}

// Indexed directly by the action code, so the order must follow the codes. The bracketed names
// belong to generated rules.
const char *const action_names[] = {"permit", "deny",  "pass",       "rewrite",   "dnat",
                                    "snat",   "nptv6", "[dnat-rev]", "[snat-rev]"};

// Each form ends in a blank, which separates it from whatever follows, ports included.
void put_address(writer &w, uint8_t family, const uint8_t *addr, unsigned prefix, bool negated)
{
    if (negated)
        w.put("!");
    char text[INET6_ADDRSTRLEN];
    switch (family) {
    case IPFW_FAMILY_ANY:
        w.put("any ");
        break;
    case IPFW_FAMILY_ASSIGNED:
        w.put("assigned ");
        break;
    case IPFW_FAMILY_INET:
    case IPFW_FAMILY_INET6: {
        int af = family == IPFW_FAMILY_INET ? AF_INET : AF_INET6;
        unsigned full = family == IPFW_FAMILY_INET ? 32 : 128;
        inet_ntop(af, addr, text, sizeof(text));
        // A full-length prefix is a single host and is printed without the slash.
        if (prefix == full)
            w.put("%s ", text);
        else
            w.put("%s/%d ", text, int(prefix));
        break;
    }
    default:
        w.put("[family %u] ", unsigned(family));
        break;
    }
}

void put_part(writer &w, const struct ipfw_addr_spec *p, bool negated)
{
    put_address(w, p->family, p->addr, p->prefix, negated);
    // The cap keeps the loop inside the ports array even if the record was never validated.
    unsigned n = std::min<unsigned>(p->nports, IPFW_MAX_PORTS);
    for (unsigned i = 0; i < n; i++) {
        const struct ipfw_port_range &r = p->ports[i];
        // Commas separate ranges and a blank closes the list: 80-80 followed by 8000-8010 prints
        // as "80,8000-8010 ".
        const char *sep = i + 1 < n ? "," : " ";
        if (r.low == r.high)
            w.put("%d%s", int(r.low), sep);
        else
            w.put("%d-%d%s", int(r.low), int(r.high), sep);
    }
}

// Bits in set print bare and bits in clear print with "!", in table order. With SYN set and ACK
// clear the result is "tcpflags syn,!ack ".
template <size_t N>
void put_flags(writer &w, const char *word, const flag_name (&table)[N], unsigned set,
               unsigned clear)
{
    w.put("%s ", word);
    const char *sep = "";
    for (const flag_name &f : table) {
        if (set & f.bit) {
            w.put("%s%s", sep, f.name);
            sep = ",";
        }
        if (clear & f.bit) {
            w.put("%s!%s", sep, f.name);
            sep = ",";
        }
    }
    // sep turns into a comma once something has been printed, so it also tells whether a closing
    // blank is needed.
    if (*sep)
        w.put(" ");
}

// Runs of set bits as "first-last", lone bits alone; `item` names a bit.
template <typename Item> void put_bitset(writer &w, const char *word, uint32_t bits, unsigned nbits, Item item)
{
    w.put("%s ", word);
    const char *sep = "";
    for (unsigned i = 0; i < nbits; i++) {
        if (!(bits & (1u << i)))
            continue;
        // Extends j to the last bit of the run. ICMP bits 0, 3, 4 and 5 give "echo
        // reply,destination unreachable-redirect ": bit 0 stands alone, then i = 3 runs to j = 5.
        unsigned j = i;
        while (j + 1 < nbits && (bits & (1u << (j + 1))))
            j++;
        w.put("%s", sep);
        item(i);
        if (j != i) {
            w.put("-");
            item(j);
        }
        sep = ",";
        // Resumes at the end of the run, so its bits are not printed again.
        i = j;
    }
    if (*sep)
        w.put(" ");
}

template <size_t N> void put_named(writer &w, const flag_name (&table)[N], unsigned value)
{
    if (const char *name = name_of(table, value))
        w.put("%s", name);
    else
        w.put("%u", value);
}

} // namespace

// Prints the record in rule order and returns buf. It does not validate, so unknown actions and
// families appear as numbers. Output too long for the buffer is cut without any signal to the
// caller.
char *ipfw_print_rule(const struct ipfw_rule_spec *spec, char *buf, size_t size)
{
    writer w = {buf, size, 0};
    unsigned action = ipfw_rule_action(spec);
    if (action < ARRAY_SIZE(action_names))
        w.put("%s ", action_names[action]);
    else
        w.put("%u ", action);
    w.put("%s ", (spec->action & IPFW_DIR_OUT) ? "out" : "in");
    // Protocol 0 stands for any protocol and prints as "ip".
    if (spec->proto == 0)
        w.put("ip ");
    else
        w.put("%d ", int(spec->proto));

    w.put("from ");
    put_part(w, &spec->src, spec->action & IPFW_SRC_NOT);
    w.put("to ");
    put_part(w, &spec->dst, spec->action & IPFW_DST_NOT);

    if (spec->match & IPFW_M_FRAG)
        w.put("frag ");
    if (spec->match & IPFW_M_ESTABLISHED)
        w.put("established ");
    if (spec->match & IPFW_M_SETUP)
        w.put("setup ");
    if (spec->match & IPFW_M_IPOPTIONS)
        put_flags(w, "ipoptions", ipopt_names, spec->ipopt_set, spec->ipopt_clear);
    if (spec->match & IPFW_M_TCPOPTIONS)
        put_flags(w, "tcpoptions", tcpopt_names, spec->tcpopt_set, spec->tcpopt_clear);
    if (spec->match & IPFW_M_TCPFLAGS)
        put_flags(w, "tcpflags", tcpflag_names, spec->tcpflags_set, spec->tcpflags_clear);

    if (spec->match & IPFW_M_ICMPTYPES)
        put_bitset(w, "icmptypes", spec->icmp_types, 32,
                   [&](unsigned bit) { put_named(w, icmp_names, bit); });
    // The 32 bits cover two ranges of ICMPv6 types: bits 0 to 15 are types 0 to 15, and bits 16 to
    // 31 are types 128 to 143. Bit 23 is 23 + 112 = 135, "neighbor solicitation".
    if (spec->flags & IPFW_O_ICMP6TYPES)
        put_bitset(w, "icmp6types", spec->icmp6_types, 32,
                   [&](unsigned bit) { put_named(w, icmp6_names, bit < 16 ? bit : bit + 112); });
    if (spec->flags & IPFW_O_NDTARGET) {
        w.put("target ");
        put_address(w, spec->nd.family, spec->nd.addr, spec->nd.prefix, spec->action & IPFW_ND_NOT);
    }
    if (spec->flags & IPFW_O_DNSOPCODES)
        put_bitset(w, "dnsopcodes", spec->dns_opcodes, 8,
                   [&](unsigned bit) { put_named(w, opcode_names, bit); });

    // One flag covers three separate tests, so the set and clear masks decide which are printed. A
    // test present only in the clear mask gets "!".
    if (spec->flags & IPFW_O_DNS) {
        if ((spec->dns_set | spec->dns_clear) & IPFW_DNS_FLAGS)
            put_flags(w, "dnsflags", dnsflag_names, spec->dns_set, spec->dns_clear);
        if ((spec->dns_set | spec->dns_clear) & IPFW_DNS_QTYPE) {
            w.put("dnsqtype %s", (spec->dns_set & IPFW_DNS_QTYPE) ? "" : "!");
            put_named(w, qtype_names, spec->dns_qtype);
            w.put(" ");
        }
        // The record has a single hostset number, so dnsqnames, httphosts and tlshosts print the
        // same one.
        if ((spec->dns_set | spec->dns_clear) & IPFW_DNS_QNAMES)
            w.put("dnsqnames %s%u ", (spec->dns_set & IPFW_DNS_QNAMES) ? "" : "!", spec->hostset);
    }
    if ((spec->flags & IPFW_O_HTTPHOSTS) && ((spec->http_set | spec->http_clear) & 1))
        w.put("httphosts %s%u ", (spec->http_set & 1) ? "" : "!", spec->hostset);
    if ((spec->flags & IPFW_O_TLSHOSTS) && ((spec->tls_set | spec->tls_clear) & 1))
        w.put("tlshosts %s%u ", (spec->tls_set & 1) ? "" : "!", spec->hostset);

    if (spec->flags & IPFW_O_CHECKSTATE_NOT)
        w.put("!");
    if (spec->flags & IPFW_O_KEEPSTATE)
        w.put("keep-state ");
    if (spec->flags & IPFW_O_CHECKSTATE)
        w.put("check-state ");
    // The mask is left out when it covers all 32 bits: mark 5 prints as "0x5", or as "0x5/0xf"
    // under mask 0xf.
    if (spec->flags & (IPFW_O_KEEPSTATE | IPFW_O_CHECKSTATE)) {
        if (spec->mark_mask == UINT32_MAX)
            w.put("0x%x ", spec->mark);
        else
            w.put("0x%x/0x%x ", spec->mark, spec->mark_mask);
    }
    if (spec->flags & IPFW_O_TCPMSS)
        w.put("tcpmss %d ", int(spec->mss));
    if (spec->flags & IPFW_O_REWRITE_DST)
        w.put("dst ");
    if (spec->flags & IPFW_O_REWRITE_SRC)
        w.put("src ");
    // The target is stored once, so with both flags it follows "dst src " a single time.
    if (spec->flags & (IPFW_O_REWRITE_DST | IPFW_O_REWRITE_SRC))
        put_part(w, &spec->target, false);

    // Without any room not even a terminator may be stored.
    if (w.size == 0)
        return buf;
    if (w.len < w.size) {
        // The whole text fit: its final blank becomes the terminator.
        if (w.len > 0)
            buf[w.len - 1] = '\0';
        else
            buf[0] = '\0';
    }
    return buf;
}
