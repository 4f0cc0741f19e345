// Packet parsing into the firewall's parse cache, and the rule matchers.
// Conditions run in a fixed order, cheap header tests first, payload
// parsers last; the first failing one decides.
#include <algorithm>
#include <cstring>

#include "libcommon/bytes.h"
#include "libipfw/ipfw_hdr.h"
#include "libipfw/ipfw_hostset.h"
#include "libipfw/ipfw_rule.h"
#include "ipfw_options.h"

namespace
{

// Decides whether a packet meets one rule: 1 for yes, 0 for no, -1 when a header or payload the
// rule depends on is too short or malformed. The parse functions check the IP header and record
// protocol, fragment field and transport position in the packet's ipfw_hdr; ipfw_get4 and
// ipfw_get6 reuse that record while its ip pointer is set, so later changes to the headers go
// unseen until the packet is parsed again. ipfw_match4 and ipfw_match6 then test direction,
// addresses, IP options and fragment state, and match_transport hands over to the protocol's
// matcher.
constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr uint8_t PROTO_ICMPV6 = 58;

inline uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// The bits of `kinds` whose options are present in an IPv4 or TCP option area.
template <size_t N>
unsigned option_bits(const uint8_t *opt, size_t len, const uint8_t (&kinds)[N])
{
    unsigned present = 0;
    ipfw_option_walk(opt, len, [&](uint8_t kind, size_t, size_t) {
        // The index in kinds is the bit number: a TCP option area holding kinds 2 and 8 gives bits
        // 0 and 3, that is 0x09.
        for (size_t k = 0; k < N; k++)
            if (kinds[k] == kind)
                present |= 1u << k;
        return true;
    });
    return present;
}

// Kinds in the bit order of the rule's option bytes.
constexpr uint8_t ip_option_kinds[] = {137, 131, 7, 68};  // ssrr lsrr rr ts
// Kind 5 carries the SACK blocks; the SACK-permitted option, kind 4, sets no bit.
constexpr uint8_t tcp_option_kinds[] = {2, 3, 5, 8, 12}; // mss window sack ts cc

// Every bit of set must be present and no bit of clear may be. Zero masks ask for nothing; a bit
// in both masks can never be satisfied.
inline bool bits_ok(unsigned present, unsigned set, unsigned clear)
{
    return (present & set) == set && (present & clear) == 0;
}

bool prefix_equal(const uint8_t *a, const uint8_t *b, unsigned bits)
{
    unsigned bytes = bits / 8;
    if (memcmp(a, b, bytes) != 0)
        return false;
    unsigned rest = bits % 8;
    // Needed for whole-byte prefixes: a /32 on IPv4 would otherwise read a fifth byte.
    if (rest == 0)
        return true;
    // For a /20, two bytes are compared whole and rest is 4, so the mask is 0xf0 and covers the
    // upper half of the third byte.
    uint8_t mask = uint8_t(0xff << (8 - rest));
    return ((a[bytes] ^ b[bytes]) & mask) == 0;
}

// An address part (or the ND target) against one packet address of `alen`
// bytes; the record's prefix is bounded whatever it says.
bool part_matches(uint8_t family, const uint8_t *want, unsigned prefix, const uint8_t *addr,
                  unsigned alen, const void *own, size_t nown)
{
    switch (family) {
    case IPFW_FAMILY_ANY:
        return true;
    case IPFW_FAMILY_ASSIGNED:
        // own is a packed array of nown addresses of alen bytes each, so its family must be that
        // of addr. An empty list matches nothing.
        for (size_t i = 0; i < nown; i++)
            if (memcmp(static_cast<const uint8_t *>(own) + i * alen, addr, alen) == 0)
                return true;
        return false;
    case IPFW_FAMILY_INET:
        // The length test comes first, so a 4-byte prefix is never compared with a 16-byte
        // address.
        return alen == 4 && prefix_equal(want, addr, std::min(prefix, 32u));
    case IPFW_FAMILY_INET6:
        return alen == 16 && prefix_equal(want, addr, std::min(prefix, 128u));
    default:
        return false;
    }
}

// An empty port list accepts any port. Ranges include both ends, and the count is capped so that
// the loop stays inside the array.
bool ports_match(const struct ipfw_addr_spec *p, uint16_t port)
{
    unsigned n = std::min<unsigned>(p->nports, IPFW_MAX_PORTS);
    if (n == 0)
        return true;
    for (unsigned i = 0; i < n; i++)
        if (port >= p->ports[i].low && port <= p->ports[i].high)
            return true;
    return false;
}

// Conditions that read the TCP payload. Without them match_tcp has no need to find where the
// payload starts.
constexpr uint16_t APP_CONDITIONS = IPFW_O_DNS | IPFW_O_DNSOPCODES | IPFW_O_HTTPHOSTS | IPFW_O_TLSHOSTS;

inline bool has_ports(const struct ipfw_rule_spec *spec)
{
    return spec->src.nports != 0 || spec->dst.nports != 0;
}

// The DNS header flags behind the rule's flag bits, in table order.
constexpr struct {
    uint16_t rule;
    // byte is the offset in the DNS message and bit the mask there: a value of 0x81 in byte 2
    // yields QR and RD.
    uint8_t byte, bit;
} dns_flag_map[] = {
    {IPFW_DNS_QR, 2, 0x80}, {IPFW_DNS_AA, 2, 0x04}, {IPFW_DNS_TC, 2, 0x02}, {IPFW_DNS_RD, 2, 0x01},
    {IPFW_DNS_RA, 3, 0x80}, {IPFW_DNS_AD, 3, 0x20}, {IPFW_DNS_CD, 3, 0x10},
};

// dnsopcodes, dnsflags, dnsqtype and dnsqnames on one DNS message.
int match_dns_message(const struct ipfw_rule_spec *spec, struct ipfw_hostset *set,
                      const uint8_t *msg, size_t len)
{
    // The fixed DNS header is 12 bytes, and the tests below read its flag bytes.
    if (len < 12)
        return -1;
    if (spec->flags & IPFW_O_DNSOPCODES) {
        // The opcode is in bits 3 to 6: 0x28 in this byte gives 5. Opcodes from 8 up never match.
        unsigned opcode = (msg[2] >> 3) & 15;
        if (opcode >= 8 || !(spec->dns_opcodes & (1u << opcode)))
            return 0;
    }
    if (spec->flags & IPFW_O_DNS) {
        unsigned present = 0;
        for (const auto &f : dns_flag_map)
            if (msg[f.byte] & f.bit)
                present |= f.rule;
        // Only header flags are compared here. Any other bit in dns_set could never be in present
        // and would fail every message.
        if (!bits_ok(present, spec->dns_set & IPFW_DNS_FLAGS, spec->dns_clear & IPFW_DNS_FLAGS))
            return 0;
        return ipfw_match_dns(spec, set, msg, len);
    }
    return 1;
}

// Without ports in the rule, one side must be port 53. With ports, the caller has already checked
// them and they replace that default.
inline bool dns_ports(const struct ipfw_rule_spec *spec, uint16_t sport, uint16_t dport)
{
    return has_ports(spec) || sport == 53 || dport == 53;
}

int match_http(const struct ipfw_rule_spec *spec, struct ipfw_hostset *set, uint16_t dport,
               const uint8_t *payload, size_t len)
{
    // Port 80 is the default only while the rule names no destination port; source ports make no
    // difference here.
    if (spec->dst.nports == 0 && dport != 80)
        return 0;
    bool found = false;
    int off = ipfw_http_header(payload, len, "Host");
    // A missing Host header or a null set leaves found false, which fails a required host and
    // satisfies an excluded one.
    if (off >= 0 && set) {
        size_t end = size_t(off);
        while (end < len && payload[end] != '\n')
            end++;
        size_t vlen = end - size_t(off);
        const char *value = reinterpret_cast<const char *>(payload + off);
        if (vlen > 0 && value[vlen - 1] == '\r')
            vlen--;
        // The lookup counts a hit in the set even if http_clear then turns the match down.
        found = ipfw_hostset_match(set, value, ipfw_strip_port(value, vlen)) == 1;
    }
    if ((spec->http_set & 1) && !found)
        return 0;
    if ((spec->http_clear & 1) && found)
        return 0;
    return 1;
}

int match_tls(const struct ipfw_rule_spec *spec, struct ipfw_hostset *set, uint16_t dport,
              const uint8_t *payload, size_t len)
{
    // Tested before the payload, so traffic to other ports gives 0 and not -1.
    if (spec->dst.nports == 0 && dport != 443)
        return 0;
    if (len < 5)
        return -1;
    char name[256];
    int n = ipfw_tls_server_name(payload, len, name, sizeof(name));
    // A negative result or a name of 255 bytes or more leaves the condition undecided. Zero goes
    // on as "no name found".
    if (n < 0 || n >= 255)
        return -1;
    bool found = n > 0 && set && ipfw_hostset_match(set, name, size_t(n)) == 1;
    if ((spec->tls_set & 1) && !found)
        return 0;
    if ((spec->tls_clear & 1) && found)
        return 0;
    return 1;
}

int match_tcp(const struct ipfw_rule_spec *spec, struct ipfw_hostset *set, const struct ipfw_hdr *h)
{
    const uint8_t *t = h->transport;
    // A later fragment has no transport header; treating it as length 0 sends it down the short
    // path below.
    size_t tl = t ? h->translen : 0;
    if (tl < 20) {
        // A rule on addresses and protocol alone still matches a short segment or a later
        // fragment. One that asks for ports, flags, options or payload gets -1, because the answer
        // cannot be read.
        bool needs = has_ports(spec) ||
                     (spec->match & (IPFW_M_ESTABLISHED | IPFW_M_SETUP | IPFW_M_TCPOPTIONS |
                                     IPFW_M_TCPFLAGS)) ||
                     (spec->flags & APP_CONDITIONS);
        return needs ? -1 : 1;
    }
    uint16_t sport = be16(t), dport = be16(t + 2);
    if (!ports_match(&spec->src, sport) || !ports_match(&spec->dst, dport))
        return 0;
    uint8_t flags = t[13];
    // Established means ACK or RST is set.
    if ((spec->match & IPFW_M_ESTABLISHED) && !(flags & (IPFW_TCP_ACK | IPFW_TCP_RST)))
        return 0;
    // Setup means SYN without ACK: flags 0x02 pass, 0x12 do not.
    if ((spec->match & IPFW_M_SETUP) && ((flags & (IPFW_TCP_SYN | IPFW_TCP_ACK)) != IPFW_TCP_SYN))
        return 0;
    if ((spec->match & IPFW_M_TCPFLAGS) && !bits_ok(flags, spec->tcpflags_set, spec->tcpflags_clear))
        return 0;

    bool app = spec->flags & APP_CONDITIONS;
    // Returning here keeps a bad header length from affecting rules that look no further than the
    // fixed header.
    if (!(spec->match & IPFW_M_TCPOPTIONS) && !app)
        return 1;
    // The upper four bits count 32-bit words: 0x80 gives 32 bytes, of which 12 are options.
    size_t thl = size_t(t[12] >> 4) * 4;
    if (thl < 20 || thl > tl)
        return -1;
    if ((spec->match & IPFW_M_TCPOPTIONS) &&
        !bits_ok(option_bits(t + 20, thl - 20, tcp_option_kinds), spec->tcpopt_set,
                 spec->tcpopt_clear))
        return 0;

    const uint8_t *payload = t + thl;
    size_t plen = tl - thl;
    if (spec->flags & (IPFW_O_DNS | IPFW_O_DNSOPCODES)) {
        if (!dns_ports(spec, sport, dport))
            return 0;
        // DNS over TCP: a 2-byte length, then one whole message.
        if (plen < 2)
            return -1;
        size_t mlen = be16(payload);
        // The message must hold a DNS header and lie wholly in this segment: with plen 40, mlen
        // may be 12 to 38. Bytes after the first message are not looked at.
        if (mlen < 12 || mlen > plen - 2)
            return -1;
        int r = match_dns_message(spec, set, payload + 2, mlen);
        // A 1 only means this condition holds, so the remaining payload conditions still run; 0
        // and -1 end the match.
        if (r <= 0)
            return r;
    }
    if (spec->flags & IPFW_O_HTTPHOSTS) {
        int r = match_http(spec, set, dport, payload, plen);
        if (r <= 0)
            return r;
    }
    if (spec->flags & IPFW_O_TLSHOSTS) {
        int r = match_tls(spec, set, dport, payload, plen);
        if (r <= 0)
            return r;
    }
    return 1;
}

int match_udp(const struct ipfw_rule_spec *spec, struct ipfw_hostset *set, const struct ipfw_hdr *h)
{
    const uint8_t *t = h->transport;
    size_t tl = t ? h->translen : 0;
    bool dns = spec->flags & (IPFW_O_DNS | IPFW_O_DNSOPCODES);
    // As for TCP, missing header bytes matter only to a rule that needs ports or DNS.
    if (tl < 8)
        return has_ports(spec) || dns ? -1 : 1;
    uint16_t sport = be16(t), dport = be16(t + 2);
    if (!ports_match(&spec->src, sport) || !ports_match(&spec->dst, dport))
        return 0;
    if (!dns)
        return 1;
    if (!dns_ports(spec, sport, dport))
        return 0;
    // The message length comes from the IP layer; the length field in the UDP header is not read.
    return match_dns_message(spec, set, t + 8, tl - 8);
}

int match_icmp(const struct ipfw_rule_spec *spec, const struct ipfw_hdr *h)
{
    if (!(spec->match & IPFW_M_ICMPTYPES))
        return 1;
    if (!h->transport || h->translen < 8)
        return -1;
    // Each type has its own bit, so echo request, type 8, tests bit 8. The mask keeps the shift
    // count below 32.
    return (spec->icmp_types >> (h->transport[0] & 31)) & 1;
}

int match_icmp6(const struct ipfw_rule_spec *spec, const struct ipfw_hdr *h,
                const struct in6_addr *ip6, size_t n6)
{
    if (!(spec->flags & (IPFW_O_ICMP6TYPES | IPFW_O_NDTARGET)))
        return 1;
    const uint8_t *t = h->transport;
    size_t tl = t ? h->translen : 0;
    if (tl < 8)
        return -1;
    uint8_t type = t[0];
    if (spec->flags & IPFW_O_ICMP6TYPES) {
        // Error types use bits 0 to 15 and informational types, from 128 up, bits 16 to 31: type 1
        // tests bit 1, and neighbour solicitation, 135, tests bit 23.
        unsigned bit = (type >= 128 ? 16 : 0) + (type & 15);
        if (!((spec->icmp6_types >> bit) & 1))
            return 0;
    }
    if (spec->flags & IPFW_O_NDTARGET) {
        // Eight header bytes and the 16-byte target address must be there.
        if (tl < 24)
            return -1;
        // Only neighbour solicitations (135) and advertisements (136) are accepted for a target
        // condition.
        if (type != 135 && type != 136)
            return 0;
        const struct ipfw_nd_spec *nd = &spec->nd;
        bool m = part_matches(nd->family, nd->addr, nd->prefix, t + 8, 16, ip6, n6);
        // Equal means failure: either the target matched under a negation, or it did not match and
        // there is none.
        if (m == bool(spec->action & IPFW_ND_NOT))
            return 0;
    }
    return 1;
}

// Both ends must hold after their own negation bit is applied. alen selects the address family,
// and own must list addresses of that same size.
bool endpoints_match(const struct ipfw_rule_spec *spec, const uint8_t *saddr, const uint8_t *daddr,
                     unsigned alen, const void *own, size_t nown)
{
    const struct ipfw_addr_spec *s = &spec->src, *d = &spec->dst;
    bool m = part_matches(s->family, s->addr, s->prefix, saddr, alen, own, nown);
    if (m == bool(spec->action & IPFW_SRC_NOT))
        return false;
    m = part_matches(d->family, d->addr, d->prefix, daddr, alen, own, nown);
    return m != bool(spec->action & IPFW_DST_NOT);
}

inline bool direction_matches(const struct ipfw_rule_spec *spec, int inbound)
{
    // Any nonzero inbound counts as incoming, and the rule's single bit means it applies to one
    // direction only.
    return bool(spec->action & IPFW_DIR_OUT) == (inbound == 0);
}

int match_transport(const struct ipfw_rule_spec *spec, struct ipfw_hostset *set,
                    const struct ipfw_hdr *h, bool v6, const struct in6_addr *ip6, size_t n6)
{
    // Protocol 0 in the rule stands for any protocol.
    if (spec->proto != 0 && spec->proto != h->proto)
        return 0;
    switch (h->proto) {
    case PROTO_TCP:
        return match_tcp(spec, set, h);
    case PROTO_UDP:
        return match_udp(spec, set, h);
    case PROTO_ICMP:
        return v6 ? 1 : match_icmp(spec, h);
    case PROTO_ICMPV6:
        return v6 ? match_icmp6(spec, h, ip6, n6) : 1;
    default:
        return 1;
    }
}

} // namespace

uint8_t *ipfw_parse4(struct packet *packet)
{
    size_t fragsize = packet_headsize(packet);
    uint8_t *ip = packet->data;
    if (fragsize < 20 || (ip[0] >> 4) != 4)
        return nullptr;
    size_t hl = size_t(ip[0] & 15) * 4;
    size_t total = be16(ip + 2);
    // Both fragsize and total are at least hl from here on, so the subtraction for translen cannot
    // go below zero.
    if (hl < 20 || hl > fragsize || total < hl)
        return nullptr;

    // The record is written only after all checks pass, so a refused packet leaves it as it was.
    struct ipfw_hdr *h = ipfw_hdr_of(packet);
    h->ip = ip;
    h->proto = ip[9];
    h->frag = be16(ip + 6);
    h->ident = be16(ip + 4);
    // Only the fragment at offset 0 begins with the transport header; later ones carry bytes from
    // further on.
    if (h->frag & IPFW_IP4_OFFSET) {
        h->transport = nullptr;
        h->translen = 0;
    } else {
        h->transport = ip + hl;
        // Taking the smaller size drops bytes behind the datagram: 60 bytes at hand, a total of 40
        // and a 20-byte header leave 20.
        h->translen = uint16_t(std::min(fragsize, total) - hl);
    }
    return ip;
}

uint8_t *ipfw_parse6(struct packet *packet)
{
    size_t fragsize = packet_headsize(packet);
    uint8_t *ip = packet->data;
    if (fragsize < 40 || (ip[0] >> 4) != 6)
        return nullptr;
    // The payload length field excludes the fixed 40-byte header. end is never below 40, since
    // fragsize is not.
    size_t end = std::min<size_t>(40 + be16(ip + 4), fragsize);
    size_t off = 40;
    uint8_t next = ip[6];
    uint16_t frag = 0;
    uint32_t ident = 0;
    // Each pass moves off forward by at least 8 and never beyond end, so the walk finishes.
    for (;;) {
        // Hop-by-hop options, destination options, routing and mobility headers share one layout:
        // next header, then a length in 8-byte units that leaves out the first 8 bytes. A length
        // byte of 1 means 16 bytes.
        if (next == 0 || next == 60 || next == 43 || next == 135) {
            // Both bytes first, then the whole length they announce.
            if (off + 2 > end)
                return nullptr;
            size_t len = 8 + 8 * size_t(ip[off + 1]);
            if (off + len > end)
                return nullptr;
            next = ip[off];
            off += len;
        } else if (next == 44) {
            // The fragment header has a fixed size and no length byte, so it cannot go through the
            // branch above.
            if (off + 8 > end)
                return nullptr;
            frag = be16(ip + off + 2);
            ident = load_be32(ip + off + 4);
            next = ip[off];
            off += 8;
        } else {
            // Any other number ends the walk and becomes the protocol, including AH (51) and ESP
            // (50).
            break;
        }
    }

    struct ipfw_hdr *h = ipfw_hdr_of(packet);
    h->ip = ip;
    h->proto = next;
    h->frag = frag;
    h->ident = ident;
    if (frag & IPFW_IP6_OFFSET) {
        h->transport = nullptr;
        h->translen = 0;
    } else {
        h->transport = ip + off;
        h->translen = uint16_t(end - off);
    }
    return ip;
}

uint8_t *ipfw_get4(struct packet *packet)
{
    struct ipfw_hdr *h = ipfw_hdr_of(packet);
    // A packet already parsed as the other IP version gives null here without being parsed again.
    if (h->ip)
        return (h->ip[0] >> 4) == 4 ? h->ip : nullptr;
    return ipfw_parse4(packet);
}

uint8_t *ipfw_get6(struct packet *packet)
{
    struct ipfw_hdr *h = ipfw_hdr_of(packet);
    if (h->ip)
        return (h->ip[0] >> 4) == 6 ? h->ip : nullptr;
    return ipfw_parse6(packet);
}

int ipfw_match4(const struct ipfw_rule_spec *spec, struct packet *packet, struct ipfw_hostset *set,
                const struct in_addr *ip4, size_t n4, const struct in6_addr *ip6, size_t n6,
                int inbound)
{
    const uint8_t *ip = ipfw_get4(packet);
    if (!ip)
        return -1;
    if (!direction_matches(spec, inbound))
        return 0;
    // Source and destination addresses are at bytes 12 and 16 of the IPv4 header.
    if (!endpoints_match(spec, ip + 12, ip + 16, 4, ip4, n4))
        return 0;
    const struct ipfw_hdr *h = ipfw_hdr_of(packet);
    if (spec->match & IPFW_M_IPOPTIONS) {
        size_t hl = size_t(ip[0] & 15) * 4;
        // A header with no option area does not meet an ipoptions condition, whichever bits the
        // rule lists.
        if (hl <= 20)
            return 0;
        if (!bits_ok(option_bits(ip + 20, hl - 20, ip_option_kinds), spec->ipopt_set,
                     spec->ipopt_clear))
            return 0;
    }
    // The fragment condition wants a nonzero offset, so the first fragment of a datagram does not
    // meet it.
    if ((spec->match & IPFW_M_FRAG) && !(h->frag & IPFW_IP4_OFFSET))
        return 0;
    return match_transport(spec, set, h, false, ip6, n6);
}

// The IPv4 address list is unused but stays in the signature, which ipfw_match_ops requires to be
// the same for both functions.
int ipfw_match6(const struct ipfw_rule_spec *spec, struct packet *packet, struct ipfw_hostset *set,
                const struct in_addr *, size_t, const struct in6_addr *ip6, size_t n6, int inbound)
{
    const uint8_t *ip = ipfw_get6(packet);
    if (!ip)
        return -1;
    if (!direction_matches(spec, inbound))
        return 0;
    if (!endpoints_match(spec, ip + 8, ip + 24, 16, ip6, n6))
        return 0;
    // IPv6 has no IPv4 option area, so a rule with ipoptions cannot match.
    if (spec->match & IPFW_M_IPOPTIONS)
        return 0;
    const struct ipfw_hdr *h = ipfw_hdr_of(packet);
    if ((spec->match & IPFW_M_FRAG) && !(h->frag & IPFW_IP6_OFFSET))
        return 0;
    return match_transport(spec, set, h, true, ip6, n6);
}

// Index 0 is IPv4 and index 1 is IPv6.
const ipfw_match_fn ipfw_match_ops[2] = {ipfw_match4, ipfw_match6};

int ipfw_match(const struct ipfw_rule_spec *spec, struct packet *packet, struct ipfw_hostset *set,
               const struct in_addr *ip4, size_t n4, const struct in6_addr *ip6, size_t n6,
               int inbound)
{
    // Makes sure there is a first byte to read the version from. An empty packet or another
    // version gives 0, not the -1 of a malformed header.
    if (packet->length == 0 || packet_headsize(packet) == 0)
        return 0;
    switch (packet->data[0] >> 4) {
    case 4:
        return ipfw_match4(spec, packet, set, ip4, n4, ip6, n6, inbound);
    case 6:
        return ipfw_match6(spec, packet, set, ip4, n4, ip6, n6, inbound);
    default:
        return 0;
    }
}
