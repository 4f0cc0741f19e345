// Address and port rewriting with RFC 1624 checksum updates, MSS clamping
// and NPTv6 (RFC 6296).
#include "libipfw/ipfw_rewrite.h"

#include <algorithm>
#include <cstring>

#include "libcommon/bytes.h"
#include "libcommon/csum.h"
#include "libipfw/ipfw_hdr.h"
#include "ipfw_options.h"

namespace
{

// Replaces an address and port, or lowers the TCP MSS option, in place in an IPv4 or IPv6 packet
// and patches the checksums by the difference. The ipfw_rewrite functions take a View from the
// parse cache and hand it to rewrite, which reaches packets quoted in ICMP errors through
// rewrite_quoted, with the side swapped at each level. NPTv6 goes another way: ipfw_nptv6_adjust
// and ipfw_nptv6_translate produce an address with an unchanged sum, and the set functions store
// it without touching a checksum.
constexpr uint8_t PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17, PROTO_ICMPV6 = 58;
// The outer packet, its quoted packet and one quoted inside that.
constexpr int MAX_DEPTH = 2;

enum Side { DST = 0, SRC = 1 };

// One IP packet: the outer one from the parse cache, or one quoted in an
// ICMP error.
struct View {
    uint8_t *ip;
    bool v6;
    uint8_t proto;
    uint8_t *l4; // null for a later fragment
    size_t l4len;
};

inline uint16_t load_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Reads a word in memory order for checksum arithmetic, where the byte order does not matter as
// long as all words use the same one. memcpy allows any alignment.
inline uint16_t rd16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline void wr16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
}

// The second step takes in the carry that the first may produce: 0x1ffff becomes 0x10000 and then
// 1.
inline uint32_t fold(uint32_t s)
{
    s = (s & 0xffff) + (s >> 16);
    return (s & 0xffff) + (s >> 16);
}

// RFC 1624 eqn. 3 on a checksum field for a change of `len` bytes (even).
void csum_replace(uint8_t *field, const uint8_t *old, const uint8_t *now, size_t len)
{
    uint32_t s = uint16_t(~rd16(field));
    for (size_t i = 0; i < len; i += 2)
        s += uint16_t(~rd16(old + i)) + uint32_t(rd16(now + i));
    wr16(field, uint16_t(~fold(s)));
}

// The UDP variant: a missing checksum stays missing, and a computed zero is
// sent as all ones.
void udp_csum_replace(uint8_t *field, const uint8_t *old, const uint8_t *now, size_t len)
{
    if (rd16(field) == 0)
        return;
    csum_replace(field, old, now, len);
    if (rd16(field) == 0)
        wr16(field, 0xffff);
}

inline size_t addr_len(const View &v)
{
    return v.v6 ? 16 : 4;
}
inline uint8_t *addr_of(const View &v, Side side)
{
    if (v.v6)
        return v.ip + (side == SRC ? 8 : 24);
    return v.ip + (side == SRC ? 12 : 16);
}

// The 48 bytes are the 8-byte ICMP header and 40 bytes of quote, enough for an IPv6 header or for
// plain IPv4 and TCP headers. quoted_view relies on this when it subtracts 8.
bool icmp_error(const View &v)
{
    if (!v.l4)
        return false;
    uint8_t type = v.l4[0];
    if (v.v6)
        return v.proto == PROTO_ICMPV6 && type >= 1 && type <= 4 && v.l4len >= 48;
    return v.proto == PROTO_ICMP && (type == 3 || type == 4 || type == 5 || type == 11) &&
           v.l4len >= 48;
}

// The packet quoted after the 8-byte ICMP header, up to the message's end.
bool quoted_view(const View &outer, View &q)
{
    uint8_t *ip = outer.l4 + 8;
    size_t len = outer.l4len - 8;
    q = View{ip, outer.v6, 0, nullptr, 0};
    if (!outer.v6) {
        if (len < 20 || (ip[0] >> 4) != 4)
            return false;
        size_t hl = size_t(ip[0] & 15) * 4;
        if (hl < 20 || hl > len)
            return false;
        q.proto = ip[9];
        if (!(load_be16(ip + 6) & IPFW_IP4_OFFSET)) {
            q.l4 = ip + hl;
            q.l4len = len - hl;
        }
        return true;
    }
    if (len < 40 || (ip[0] >> 4) != 6)
        return false;
    // The quote is often cut short, so the walk ends at the quoted length or at the end of the
    // message, whichever is nearer.
    size_t end = std::min<size_t>(40 + load_be16(ip + 4), len);
    size_t off = 40;
    uint8_t next = ip[6];
    uint16_t frag = 0;
    // Each round moves at least 8 bytes and never past `end`, so the loop ends and `end - off`
    // cannot wrap. An options header with length byte 1 takes 16 bytes, which moves `off` from 40
    // to 56.
    for (;;) {
        if (next == 0 || next == 60 || next == 43 || next == 135) {
            if (off + 2 > end || off + 8 + 8 * size_t(ip[off + 1]) > end)
                return false;
            size_t hlen = 8 + 8 * size_t(ip[off + 1]);
            next = ip[off];
            off += hlen;
        } else if (next == 44) {
            if (off + 8 > end)
                return false;
            frag = load_be16(ip + off + 2);
            next = ip[off];
            off += 8;
        } else {
            break;
        }
    }
    q.proto = next;
    // Only the first fragment carries the transport header; in a later one these bytes are
    // payload.
    if (!(frag & IPFW_IP6_OFFSET)) {
        q.l4 = ip + off;
        q.l4len = end - off;
    }
    return true;
}

void rewrite(const View &v, Side side, const uint8_t *addr, uint16_t port, int depth);

// Rewrites the quoted packet of an ICMP error on the other side and repairs
// the ICMP checksum by the change of the message's sum.
void rewrite_quoted(const View &v, Side side, const uint8_t *addr, uint16_t port, int depth)
{
    View q;
    if (depth >= MAX_DEPTH || !quoted_view(v, q))
        return;
    // The nested rewrite may change addresses, ports and checksums in the quote. Summing the
    // message before and after catches all of it as a change of one word; the ICMP checksum field
    // is in both sums and cancels out.
    uint16_t before = csum_generic(0, v.l4, v.l4len);
    rewrite(q, side == DST ? SRC : DST, addr, port, depth + 1);
    uint16_t after = csum_generic(0, v.l4, v.l4len);
    csum_replace(v.l4 + 2, reinterpret_cast<uint8_t *>(&before),
                 reinterpret_cast<uint8_t *>(&after), 2);
}

// A null `addr` keeps the address and a zero `port` keeps the port. Without a complete TCP or UDP
// header, as in a later fragment, the function returns before it changes anything, the address
// included.
void rewrite(const View &v, Side side, const uint8_t *addr, uint16_t port, int depth)
{
    uint8_t *field = addr_of(v, side);
    size_t alen = addr_len(v);
    uint8_t *ipsum = v.v6 ? nullptr : v.ip + 10;
    uint8_t *l4sum = nullptr; // covers the pseudo-header
    bool udp = false;
    size_t port_off = side == SRC ? 0 : 2;
    if (v.proto == PROTO_TCP) {
        if (!v.l4 || v.l4len < 20)
            return;
        l4sum = v.l4 + 16;
    } else if (v.proto == PROTO_UDP) {
        if (!v.l4 || v.l4len < 8)
            return;
        l4sum = v.l4 + 6;
        udp = true;
    } else if (!v.v6 && v.proto == PROTO_ICMP) {
        if (v.l4 && v.l4len >= 28 && icmp_error(v))
            rewrite_quoted(v, side, addr, port, depth);
        // ICMP has no ports, and its IPv4 checksum covers no pseudo-header, so `l4sum` stays null
        // and the address change touches only the IP header checksum.
        port = 0;
    } else if (v.v6 && v.proto == PROTO_ICMPV6) {
        if (!v.l4 || v.l4len < 8)
            return;
        if (icmp_error(v))
            rewrite_quoted(v, side, addr, port, depth);
        port = 0;
        // Unlike ICMP for IPv4, ICMPv6 sums the pseudo-header, so its checksum follows the
        // address.
        l4sum = v.l4 + 2;
    } else {
        port = 0;
    }
    if (addr) {
        // The checksums come first, because they need the old address that is still in the field.
        if (ipsum)
            csum_replace(ipsum, field, addr, alen);
        if (l4sum)
            (udp ? udp_csum_replace : csum_replace)(l4sum, field, addr, alen);
        memmove(field, addr, alen);
    }
    // Only TCP and UDP get here with a port, and both have set `l4sum`.
    if (port) {
        uint8_t now[2];
        store_be16(now, port);
        (udp ? udp_csum_replace : csum_replace)(l4sum, v.l4 + port_off, now, 2);
        memcpy(v.l4 + port_off, now, 2);
    }
}

bool outer_view(struct packet *packet, bool v6, View &v)
{
    uint8_t *ip = v6 ? ipfw_get6(packet) : ipfw_get4(packet);
    if (!ip)
        return false;
    const struct ipfw_hdr *h = ipfw_hdr_of(packet);
    v = View{ip, v6, h->proto, h->transport, h->transport ? h->translen : 0u};
    return true;
}

void rewrite_packet(struct packet *packet, bool v6, Side side, const uint8_t *addr, uint16_t port)
{
    View v;
    if (outer_view(packet, v6, v))
        rewrite(v, side, addr, port, 0);
}

// Returns the new MSS when the option was lowered, 0 when it was already small enough, and
// otherwise a code for why there was nothing to clamp. Only the first MSS option is looked at.
int clamp(struct packet *packet, bool v6, uint16_t mss)
{
    View v;
    if (!outer_view(packet, v6, v))
        return 0;
    if (v.proto != PROTO_TCP)
        return IPFW_MSS_NOT_TCP;
    if (!v.l4)
        return IPFW_MSS_LATER_FRAGMENT;
    if (v.l4len < 20)
        return IPFW_MSS_SHORT;
    // The data offset must lie within the segment, or the option walk would run into the payload
    // or beyond the packet.
    size_t doff = size_t(v.l4[12] >> 4) * 4;
    if (doff < 20 || doff > v.l4len)
        return IPFW_MSS_MALFORMED;
    uint8_t *opt = v.l4 + 20;
    int result = IPFW_MSS_NO_OPTION;
    ipfw_option_walk(opt, doff - 20, [&](uint8_t kind, size_t i, size_t olen) {
        if (kind != 2)
            return true;
        if (olen != 4) {
            result = IPFW_MSS_MALFORMED;
        } else if (load_be16(opt + i + 2) <= mss) {
            result = 0;
        } else {
            // The checksum sums 16-bit words from the start of the TCP
            // header: a value at an odd offset straddles two of them, so
            // the change is summed over both, with the bytes around it
            // (unchanged, they cancel out) taken as zero.
            size_t at = 20 + i + 2, odd = at & 1;
            // After a single NOP the value starts at 20 + 1 + 2 = 23, so it goes to bytes 1 and 2
            // of the arrays and 4 bytes are summed.
            uint8_t old[4] = {}, now[4] = {};
            memcpy(old + odd, opt + i + 2, 2);
            store_be16(now + odd, mss);
            csum_replace(v.l4 + 16, old, now, 2 + 2 * odd);
            memcpy(opt + i + 2, now + odd, 2);
            result = mss;
        }
        return false;
    });
    return result;
}

// RFC 1071 sum of the first `prefix` bits, as big-endian words.
uint16_t prefix_sum(const uint8_t *p, unsigned prefix)
{
    uint8_t v[16] = {};
    prefix = std::min(prefix, 128u);
    memcpy(v, p, prefix / 8);
    // Keeps the leading bits of a byte that the prefix covers in part: for a /52 the mask on byte
    // 6 is 0xf0.
    if (prefix % 8)
        v[prefix / 8] = uint8_t(p[prefix / 8] & (0xff << (8 - prefix % 8)));
    uint32_t s = 0;
    for (int i = 0; i < 16; i += 2)
        s += load_be16(v + i);
    return uint16_t(fold(s));
}

// `addr` must be the translation of the address it replaces: its equal sum is what keeps the
// transport and ICMP checksums valid.
void nptv6_set(struct packet *packet, Side side, const uint8_t *addr)
{
    View v;
    if (!outer_view(packet, true, v))
        return;
    View cur = v;
    Side s = side;
    // The quoted packets first, innermost last; no checksum changes.
    for (int depth = 0; depth < MAX_DEPTH && icmp_error(cur); depth++) {
        View q;
        if (!quoted_view(cur, q))
            break;
        s = s == DST ? SRC : DST;
        memcpy(addr_of(q, s), addr, 16);
        cur = q;
    }
    memcpy(addr_of(v, side), addr, 16);
}

} // namespace

void ipfw_rewrite_src4(struct packet *packet, const uint8_t *addr, uint16_t port)
{
    rewrite_packet(packet, false, SRC, addr, port);
}
void ipfw_rewrite_dst4(struct packet *packet, const uint8_t *addr, uint16_t port)
{
    rewrite_packet(packet, false, DST, addr, port);
}
void ipfw_rewrite_src6(struct packet *packet, const uint8_t *addr, uint16_t port)
{
    rewrite_packet(packet, true, SRC, addr, port);
}
void ipfw_rewrite_dst6(struct packet *packet, const uint8_t *addr, uint16_t port)
{
    rewrite_packet(packet, true, DST, addr, port);
}
const ipfw_rewrite_fn ipfw_rewrite_src_ops[2] = {ipfw_rewrite_src4, ipfw_rewrite_src6};
const ipfw_rewrite_fn ipfw_rewrite_dst_ops[2] = {ipfw_rewrite_dst4, ipfw_rewrite_dst6};

int ipfw_clamp_mss(struct packet *packet, uint16_t mss)
{
    return clamp(packet, false, mss);
}
int ipfw_clamp_mss6(struct packet *packet, uint16_t mss)
{
    return clamp(packet, true, mss);
}
const ipfw_mss_fn ipfw_mss_ops[2] = {ipfw_clamp_mss, ipfw_clamp_mss6};

uint16_t ipfw_nptv6_adjust(const uint8_t *internal, const uint8_t *external, unsigned prefix,
                           uint16_t *adjustment)
{
    // The one's complement difference of the two prefixes. For fd00::/48 and 2001:db8:1::/48 it is
    // 0xfd00 - 0x2dba = 0xcf46; with the prefixes exchanged it is the complement 0x30b9, for the
    // way back.
    uint32_t s = uint32_t(prefix_sum(internal, prefix)) + uint16_t(~prefix_sum(external, prefix));
    *adjustment = uint16_t(fold(s));
    return *adjustment;
}

void ipfw_nptv6_translate(uint8_t *addr, const uint8_t *external, unsigned prefix,
                          uint16_t adjustment)
{
    prefix = std::min(prefix, 128u);
    memcpy(addr, external, prefix / 8);
    if (prefix % 8) {
        uint8_t mask = uint8_t(0xff << (8 - prefix % 8));
        addr[prefix / 8] = uint8_t((external[prefix / 8] & mask) | (addr[prefix / 8] & ~mask));
    }
    // Prefixes up to /48 leave the subnet word free to take the adjustment. Longer ones use the
    // first word of the interface part that is not 0xffff.
    unsigned word = 3;
    if (prefix > 48) {
        word = 7;
        for (unsigned w = 4; w < 8; w++)
            if (load_be16(addr + 2 * w) != 0xffff) {
                word = w;
                break;
            }
    }
    // With the adjustment 0xcf46 a subnet word of 1 becomes 0xcf47. 0xffff and 0 are the same in
    // one's complement; storing 0 keeps the sum and lets the way back pick the same word, as it
    // passes over 0xffff.
    uint16_t r = uint16_t(fold(uint32_t(load_be16(addr + 2 * word)) + adjustment));
    store_be16(addr + 2 * word, r == 0xffff ? 0 : r);
}

// For packets coming in: the outer destination is set, and in a quoted packet the source.
void ipfw_nptv6_set_dst(struct packet *packet, const uint8_t *addr)
{
    nptv6_set(packet, DST, addr);
}
void ipfw_nptv6_set_src(struct packet *packet, const uint8_t *addr)
{
    nptv6_set(packet, SRC, addr);
}
