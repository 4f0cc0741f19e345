// Multicast-DNS lookup for ".local" names.
#include "libcommon/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/log.h"

namespace
{

// Resolves a host name by sending one DNS query to the multicast group on the host's own
// interfaces and collecting the A and AAAA answers. mdns_getaddrinfo drives it: it lists the
// interfaces, has mdns_build make the query, sends it with send_queries on one socket per family,
// and polls. Ready sockets go to drain, which drops datagrams from outside the link and hands the
// rest to parse_response. That merges the addresses into one sorted vector without duplicates,
// which finally becomes a list to be released with mdns_freeaddrinfo.
constexpr uint16_t TYPE_A = 1, TYPE_AAAA = 28, TYPE_ANY = 255;
constexpr uint16_t CLASS_IN = 1, CLASS_ANY = 255;
constexpr size_t QUERY_MAX = 512;

// The name without leading dots and trailing dots.
std::string_view bare_name(const char *name)
{
    std::string_view s(name);
    while (!s.empty() && s.front() == '.')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    return s;
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

} // namespace

bool mdns_is_local(const char *name)
{
    // A trailing dot marks a fully qualified name, so "host.local." counts like "host.local". The
    // dot in front is part of the suffix, so "mylocal" does not match.
    std::string_view s(name);
    while (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    return s.size() >= 6 && s.substr(s.size() - 6) == ".local";
}

// Writes `name` as DNS labels and returns the bytes needed, or -1 for a label that is empty or
// longer than 63 bytes. When the result exceeds `size`, nothing is written, so a call with size 0
// and a null buffer just measures. "ab.local" needs 10 bytes: 2 a b 5 l o c a l 0.
int mdns_encode(size_t size, uint8_t *buf, const char *name)
{
    std::string_view s = bare_name(name);
    // An empty label inside the name would end the encoded name early.
    size_t label = 0;
    for (char c : s) {
        if (c != '.') {
            if (++label > 63)
                return -1;
            continue;
        }
        if (label == 0)
            return -1;
        label = 0;
    }
    size_t need = s.size() + 1 + (s.empty() ? 0 : 1);
    if (need > size)
        return (int)need;
    if (s.empty()) {
        buf[0] = 0;
        return 1;
    }
    memcpy(buf + 1, s.data(), s.size());
    buf[s.size() + 1] = 0;
    // Backwards: each dot (and the byte before the first label) becomes the
    // length of the label that follows it.
    size_t end = s.size() + 1;
    // For "ab.local" `end` starts at 9: the dot at 3 becomes 9-3-1 = 5 and moves `end` to 3, then
    // byte 0 becomes 3-0-1 = 2. Going backwards means the end of a label is known when its length
    // byte is reached.
    for (size_t i = s.size(); i-- > 0;) {
        if (i == 0 || buf[i] == '.') {
            buf[i] = (uint8_t)(end - i - 1);
            end = i;
        }
    }
    return (int)need;
}

// Builds a query with one question per selected type and the given addresses as extra records.
// Returns the full message length, or -1 with ENOBUFS. Without MDNS_BUILD_FIT that length may
// exceed `size`; `buf` then holds just the first `size` bytes, so the caller must compare the two.
int mdns_build(const char *name, unsigned qtypes, unsigned options, const struct in_addr *v4,
               size_t nv4, const struct in6_addr *v6, size_t nv6, uint8_t *buf, size_t size)
{
    // Bit i of `qtypes` selects entry i, so the order here must stay in step with the MDNS_Q_
    // flags.
    static constexpr uint16_t types[] = {TYPE_ANY, TYPE_A, TYPE_AAAA, 12, 33, 16};
    if (size < 12) {
        errno = ENOBUFS;
        return -1;
    }
    int nlen = mdns_encode(0, nullptr, name);
    if (nlen < 0) {
        errno = ENOBUFS;
        return -1;
    }
    unsigned nq = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(types); i++)
        nq += (qtypes >> i) & 1;
    // The name sits at offset 12 even without questions: every record and
    // every further question points there.
    size_t qlen = 12 + (size_t)nlen + (nq ? 4 + (nq - 1) * 6 : 0);
    // The first question follows the name with 4 bytes of type and class; later ones take 6 with
    // the pointer. With a 10-byte name and two questions qlen is 12+10+4+6 = 32. An A record takes
    // 16 bytes and an AAAA record 28.
    size_t full = qlen + nv4 * 16 + nv6 * 28;
    bool fit = options & MDNS_BUILD_FIT;
    if (fit && qlen > size) {
        errno = ENOBUFS;
        return -1;
    }
    size_t records = nv4 + nv6;
    if (fit && full > size) {
        // Leave out the records that do not fit, IPv4 ones first in line.
        size_t room = size - qlen;
        // IPv4 records get the room first and IPv6 ones share what is left. With 50 bytes of room,
        // one IPv4 and two IPv6 records, k4 is 1 and k6 is 34/28 = 1.
        size_t k4 = std::min(nv4, room / 16);
        size_t k6 = std::min(nv6, (room - k4 * 16) / 28);
        nv4 = k4;
        nv6 = k6;
        records = k4 + k6;
        full = qlen + nv4 * 16 + nv6 * 28;
    }

    // Built at full size in a scratch vector, so that the copy at the end does the cutting. It
    // starts zeroed, which leaves the ID, the flags and the other counts at 0.
    std::vector<uint8_t> msg(std::max(full, (size_t)12));
    uint8_t *p = msg.data();
    put16(p + 4, (uint16_t)nq);
    // Bytes 8 and 9 count the authority section, so the records appended here are not answers.
    put16(p + 8, (uint16_t)records);
    size_t off = 12;
    uint16_t qclass = options & MDNS_BUILD_UNICAST ? (uint16_t)(0x8000 | CLASS_IN) : CLASS_IN;
    mdns_encode((size_t)nlen, p + off, name);
    off += (size_t)nlen;
    bool first = true;
    for (unsigned i = 0; i < ARRAY_SIZE(types); i++) {
        if (!((qtypes >> i) & 1))
            continue;
        if (!first) {
            // A compression pointer: the two top bits mark it, the rest is offset 12.
            put16(p + off, 0xc00c);
            off += 2;
        }
        first = false;
        put16(p + off, types[i]);
        put16(p + off + 2, qclass);
        off += 4;
    }
    auto record = [&](uint16_t type, const void *addr, uint16_t alen) {
        put16(p + off, 0xc00c);
        put16(p + off + 2, type);
        put16(p + off + 4, CLASS_IN);
        p[off + 6] = 0, p[off + 7] = 0, p[off + 8] = 0, p[off + 9] = 120;
        put16(p + off + 10, alen);
        memcpy(p + off + 12, addr, alen);
        off += 12u + alen;
    };
    for (size_t i = 0; i < nv4; i++)
        record(TYPE_A, &v4[i], 4);
    for (size_t i = 0; i < nv6; i++)
        record(TYPE_AAAA, &v6[i], 16);
    memcpy(buf, p, std::min(full, size));
    return (int)full;
}

void uuid_set_v4(uint8_t uuid[16])
{
    // The version nibble becomes 4 and the two top bits of byte 8 become 10; the other bits stay
    // as the caller filled them. 0xff turns into 0x4f and 0xbf.
    uuid[6] = (uint8_t)((uuid[6] & 0x0f) | 0x40);
    uuid[8] = (uint8_t)((uuid[8] & 0x3f) | 0x80);
}

namespace
{

// One address of a local multicast interface, for the on-link checks.
struct local_addr {
    unsigned ifindex;
    int family;
    uint8_t addr[16];
    uint8_t mask[16];
};

// An address taken from an answer, in network byte order. `scope` is the receiving interface for
// IPv6 and 0 for IPv4; found_before ignores it, so the same address seen on two interfaces is
// stored once.
struct found_addr {
    int family;
    uint8_t addr[16];
    unsigned scope;
};

bool in_subnet(const local_addr &l, const uint8_t *a)
{
    size_t n = l.family == AF_INET ? 4 : 16;
    for (size_t i = 0; i < n; i++)
        if ((l.addr[i] ^ a[i]) & l.mask[i])
            return false;
    return true;
}

bool on_link(const std::vector<local_addr> &locals, int family, unsigned ifindex, const uint8_t *a)
{
    if (family == AF_INET6 && a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return true;
    for (const auto &l : locals)
        if (l.family == family && l.ifindex == ifindex && in_subnet(l, a))
            return true;
    return false;
}

// Global 0, private 1, link-local 2, unspecified and loopback 3.
int preference(const found_addr &f)
{
    const uint8_t *a = f.addr;
    if (f.family == AF_INET) {
        if ((a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) || a[0] == 127)
            return 3;
        if (a[0] == 169 && a[1] == 254)
            return 2;
        if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168))
            return 1;
        return 0;
    }
    static const uint8_t zero[16] = {};
    if (memcmp(a, zero, 16) == 0 || (memcmp(a, zero, 15) == 0 && a[15] == 1))
        return 3;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return 2;
    // This mask takes first bytes 0xfc to 0xff, so the link-local test has to come first;
    // otherwise fe80 addresses would land here and rank as 1.
    if ((a[0] & 0xfc) == 0xfc)
        return 1;
    return 0;
}

// Orders by preference, then IPv4 before IPv6, then address bytes. The sorted insertion and the
// duplicate test in parse_response both need a strict order, in which entries are equal when
// neither comes before the other.
bool found_before(const found_addr &x, const found_addr &y)
{
    int px = preference(x), py = preference(y);
    if (px != py)
        return px < py;
    if (x.family != y.family)
        return x.family == AF_INET;
    return memcmp(x.addr, y.addr, x.family == AF_INET ? 4 : 16) < 0;
}

// Reads a possibly compressed name at `off` as lower-case dotted text; the
// offset past it (in the record, not the pointer target) or 0 on error.
size_t read_name(const uint8_t *msg, size_t len, size_t off, std::string *out)
{
    // Set at the first pointer, because the record continues right after it however far the name
    // then jumps. 0 can mean unset, since a real value is at least 2.
    size_t next = 0;
    unsigned hops = 0;
    out->clear();
    for (;;) {
        if (off >= len)
            return 0;
        uint8_t l = msg[off];
        if ((l & 0xc0) == 0xc0) {
            if (off + 1 >= len || ++hops > 32)
                return 0;
            if (!next)
                next = off + 2;
            // The low 14 bits are an offset from the start of the message: c0 0c leads to 12.
            off = (size_t)(l & 0x3f) << 8 | msg[off + 1];
            continue;
        }
        if (l & 0xc0)
            return 0;
        if (l == 0)
            return next ? next : off + 1;
        if (off + 1 + l > len || out->size() + l > 255)
            return 0;
        if (!out->empty())
            out->push_back('.');
        for (size_t i = 0; i < l; i++) {
            char c = (char)msg[off + 1 + i];
            out->push_back(c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c);
        }
        off += 1u + l;
    }
}

// Takes the A and AAAA answers for `want` (lower case) from one response;
// true when it answered the name.
bool parse_response(const uint8_t *msg, size_t len, const std::string &want, bool ask4, bool ask6,
                    unsigned ifindex, std::vector<found_addr> *found)
{
    if (len < 12)
        return false;
    uint16_t flags = get16(msg + 2);
    uint16_t qd = get16(msg + 4), an = get16(msg + 6);
    // A response with opcode 0 and answers.  Legacy unicast replies repeat
    // the question, so a question section is skipped, not refused.
    if (!(flags & 0x8000) || ((flags >> 11) & 0xf) != 0 || an == 0)
        return false;
    size_t off = 12;
    std::string name;
    // A message that is cut or malformed anywhere gives nothing.
    std::vector<found_addr> mine;
    for (unsigned i = 0; i < qd; i++) {
        off = read_name(msg, len, off, &name);
        if (!off || off + 4 > len)
            return false;
        off += 4;
    }
    for (unsigned i = 0; i < an; i++) {
        off = read_name(msg, len, off, &name);
        if (!off || off + 10 > len)
            return false;
        // The top bit of the class is the cache-flush mark in mDNS, not part of the class, so
        // 0x8001 must compare as 1.
        uint16_t type = get16(msg + off), cls = get16(msg + off + 2) & 0x7fff;
        uint16_t rdlen = get16(msg + off + 8);
        off += 10;
        if (off + rdlen > len)
            return false;
        const uint8_t *rdata = msg + off;
        off += rdlen;
        if ((cls != CLASS_IN && cls != CLASS_ANY) || name != want)
            continue;
        found_addr f = {};
        if (type == TYPE_A && ask4 && rdlen == 4) {
            f.family = AF_INET;
        } else if (type == TYPE_AAAA && ask6 && rdlen == 16) {
            f.family = AF_INET6;
            f.scope = ifindex;
        } else {
            continue;
        }
        memcpy(f.addr, rdata, rdlen);
        mine.push_back(f);
    }
    // lower_bound finds the first entry not before `f`; if `f` is not before it either, the two
    // are equal and nothing is inserted. A message that repeats known addresses still counts as an
    // answer.
    for (const auto &f : mine) {
        auto pos = std::lower_bound(found->begin(), found->end(), f, found_before);
        if (pos == found->end() || found_before(f, *pos))
            found->insert(pos, f);
    }
    return !mine.empty();
}

// Owns one socket, with -1 for none, so the early returns of mdns_getaddrinfo need no cleanup of
// their own. Pass it by pointer: a copy would close the same descriptor twice.
struct sock_guard {
    int fd = -1;
    ~sock_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Opens the socket of one family and sends the query on each interface;
// the socket stays open only when a send succeeded.
void send_queries(sock_guard *s, int family, const std::vector<unsigned> &ifs, const uint8_t *q,
                  size_t qlen)
{
    if (ifs.empty())
        return;
    s->fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->fd < 0)
        return;
    int on = 1, hops = 255;
    bool sent = false;
    if (family == AF_INET) {
        // Failures of these options are not reported here. drain depends on two of them: without
        // the packet info it drops the datagram, and without the hop limit it falls back to the
        // on-link test.
        setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof(hops));
        setsockopt(s->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        setsockopt(s->fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        if (bind(s->fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
            s->reset();
            return;
        }
        struct sockaddr_in group = {};
        group.sin_family = AF_INET;
        group.sin_port = htons(MDNS_PORT);
        group.sin_addr.s_addr = htonl(0xe00000fb);
        for (unsigned ifi : ifs) {
            struct ip_mreqn mr = {};
            mr.imr_multiaddr = group.sin_addr;
            mr.imr_ifindex = (int)ifi;
            setsockopt(s->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr));
            // Multicast leaves through the interface chosen here, so one socket serves the whole
            // list. An interface that refuses is skipped and the others still get the query.
            if (setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof(mr)) < 0)
                continue;
            if (sendto(s->fd, q, qlen, 0, (struct sockaddr *)&group, sizeof(group)) ==
                (ssize_t)qlen)
                sent = true;
        }
    } else {
        setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        setsockopt(s->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
        setsockopt(s->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
        setsockopt(s->fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on));
        struct sockaddr_in6 local = {};
        local.sin6_family = AF_INET6;
        if (bind(s->fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
            s->reset();
            return;
        }
        struct sockaddr_in6 group = {};
        group.sin6_family = AF_INET6;
        group.sin6_port = htons(MDNS_PORT);
        inet_pton(AF_INET6, "ff02::fb", &group.sin6_addr);
        for (unsigned ifi : ifs) {
            struct ipv6_mreq mr = {};
            mr.ipv6mr_multiaddr = group.sin6_addr;
            mr.ipv6mr_interface = ifi;
            setsockopt(s->fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof(mr));
            int idx = (int)ifi;
            if (setsockopt(s->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx)) < 0)
                continue;
            group.sin6_scope_id = ifi;
            if (sendto(s->fd, q, qlen, 0, (struct sockaddr *)&group, sizeof(group)) ==
                (ssize_t)qlen)
                sent = true;
        }
    }
    // The caller reads a closed socket as a family that cannot answer.
    if (!sent)
        s->reset();
}

// Receives every pending datagram of one socket and keeps the answers of
// those that come from the link.  Returns false on a receive error.
bool drain(int fd, int family, const std::vector<local_addr> &locals, const std::string &want,
           bool ask4, bool ask6, std::vector<found_addr> *found, bool *answered)
{
    uint8_t msg[9000];
    alignas(struct cmsghdr) uint8_t control[256];
    for (;;) {
        struct sockaddr_storage from = {};
        struct iovec iov = {msg, sizeof(msg)};
        struct msghdr mh = {};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof(from);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (mh.msg_flags & MSG_TRUNC)
            continue;

        unsigned ifindex = 0;
        // -1 differs from 255, so a datagram without a hop limit has to pass the on-link test.
        int ttl = -1;
        uint8_t dst[16] = {};
        bool have_dst = false;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                ifindex = (unsigned)pi.ipi_ifindex;
                memcpy(dst, &pi.ipi_addr, 4);
                have_dst = true;
            } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                struct in6_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                ifindex = pi.ipi6_ifindex;
                memcpy(dst, &pi.ipi6_addr, 16);
                have_dst = true;
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
                memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
            }
        }
        if (!have_dst)
            continue;

        // The reply must be for the group or for our address on that link.
        bool group = family == AF_INET
                         ? dst[0] == 224 && dst[1] == 0 && dst[2] == 0 && dst[3] == 251
                         : dst[0] == 0xff && dst[1] == 0x02 && dst[15] == 0xfb &&
                               std::all_of(dst + 2, dst + 15, [](uint8_t b) { return b == 0; });
        // on_link compares subnets here, not exact addresses.
        if (!group && !on_link(locals, family, ifindex, dst))
            continue;
        // And it must come from the link: a responder's port, and either the
        // hop limit of 255 that no router forwards or an on-link source.
        const uint8_t *src;
        uint16_t sport;
        if (family == AF_INET) {
            auto *sin = (struct sockaddr_in *)&from;
            src = (const uint8_t *)&sin->sin_addr;
            sport = ntohs(sin->sin_port);
        } else {
            auto *sin6 = (struct sockaddr_in6 *)&from;
            src = (const uint8_t *)&sin6->sin6_addr;
            sport = ntohs(sin6->sin6_port);
        }
        if (sport != MDNS_PORT) {
            LOG(LOG_MOD_COMMON, LOG_DEBUG2, "mDNS: reply from port %u ignored", sport);
            continue;
        }
        // A reply with hop limit 64 still passes when its source shares a subnet with the
        // receiving interface; one with 255 passes this test whatever its source.
        if (ttl != 255 && !on_link(locals, family, ifindex, src)) {
            LOG(LOG_MOD_COMMON, LOG_DEBUG2, "mDNS: off-link reply (hop limit %d) ignored", ttl);
            continue;
        }
        if (parse_response(msg, (size_t)n, want, ask4, ask6, ifindex, found))
            *answered = true;
    }
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// Looks up `name` by multicast and stores a list in `*res`, best address first. Returns 0 or an
// EAI_ code; on failure `*res` is left as it was. Blocks for up to about a second.
int mdns_getaddrinfo(const char *name, const struct addrinfo *hints, struct addrinfo **res)
{
    int family = hints ? hints->ai_family : AF_UNSPEC;
    unsigned qtypes;
    switch (family) {
    case AF_UNSPEC:
        qtypes = MDNS_Q_A | MDNS_Q_AAAA;
        break;
    case AF_INET:
        qtypes = MDNS_Q_A;
        break;
    case AF_INET6:
        qtypes = MDNS_Q_AAAA;
        break;
    default:
        return EAI_FAMILY;
    }

    struct ifaddrs *ifa_list;
    if (getifaddrs(&ifa_list) < 0)
        return EAI_SYSTEM;
    std::vector<unsigned> if4, if6;
    std::vector<local_addr> locals;
    for (struct ifaddrs *ifa = ifa_list; ifa; ifa = ifa->ifa_next) {
        const unsigned want = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
        if (!ifa->ifa_addr || (ifa->ifa_flags & want) != want || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        int fam = ifa->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6)
            continue;
        unsigned ifi = if_nametoindex(ifa->ifa_name);
        if (!ifi)
            continue;
        auto &list = fam == AF_INET ? if4 : if6;
        // The lists stay sorted and free of duplicates, so an interface with three addresses of a
        // family gets one query. `locals` keeps all three.
        auto pos = std::lower_bound(list.begin(), list.end(), ifi);
        if (pos == list.end() || *pos != ifi)
            list.insert(pos, ifi);
        local_addr l = {};
        l.ifindex = ifi;
        l.family = fam;
        if (fam == AF_INET) {
            memcpy(l.addr, &((struct sockaddr_in *)ifa->ifa_addr)->sin_addr, 4);
            if (ifa->ifa_netmask)
                memcpy(l.mask, &((struct sockaddr_in *)ifa->ifa_netmask)->sin_addr, 4);
        } else {
            memcpy(l.addr, &((struct sockaddr_in6 *)ifa->ifa_addr)->sin6_addr, 16);
            if (ifa->ifa_netmask)
                memcpy(l.mask, &((struct sockaddr_in6 *)ifa->ifa_netmask)->sin6_addr, 16);
        }
        locals.push_back(l);
    }
    freeifaddrs(ifa_list);

    // AI_ADDRCONFIG drops the question for a family that no listed interface has: with IPv4 alone,
    // a request for both asks for A, and a request for AAAA ends here.
    if (hints && (hints->ai_flags & AI_ADDRCONFIG)) {
        if (if4.empty())
            qtypes &= ~MDNS_Q_A;
        if (if6.empty())
            qtypes &= ~MDNS_Q_AAAA;
        if (!qtypes)
            return EAI_ADDRFAMILY;
    }

    uint8_t query[QUERY_MAX];
    int qlen = mdns_build(name, qtypes, 0, nullptr, 0, nullptr, 0, query, sizeof(query));
    if (qlen < 0 || qlen > (int)sizeof(query))
        return EAI_MEMORY;

    sock_guard s4, s6;
    // The same query goes out on both families, so AAAA records may well arrive over IPv4 and the
    // reverse.
    send_queries(&s4, AF_INET, if4, query, (size_t)qlen);
    send_queries(&s6, AF_INET6, if6, query, (size_t)qlen);
    if (s4.fd < 0 && s6.fd < 0)
        return EAI_SYSTEM;

    // Same form as read_name produces, bare and lower case, so that parse_response can compare
    // with plain equality.
    std::string want(bare_name(name));
    std::transform(want.begin(), want.end(), want.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; });
    bool ask4 = qtypes & MDNS_Q_A, ask6 = qtypes & MDNS_Q_AAAA;
    std::vector<found_addr> found;

    // Wait up to one second; a datagram that gives nothing (another host's
    // reply, one from off the link) does not end the wait.  Responders answer
    // the IPv4 and the IPv6 query separately, often with the addresses of
    // that family only: once one socket has answered, the other gets a short
    // grace period.
    constexpr int64_t GRACE_MS = 200;
    int64_t deadline = now_ms() + 1000;
    // A socket that could not send counts as answered, so the loop does not wait for it.
    bool answered[2] = {s4.fd < 0, s6.fd < 0};
    while (!(answered[0] && answered[1])) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        // ppoll skips negative descriptors, so an answered socket drops out while the entries keep
        // their places: 0 for IPv4, 1 for IPv6.
        struct pollfd pfd[2] = {{answered[0] ? -1 : s4.fd, POLLIN, 0},
                                {answered[1] ? -1 : s6.fd, POLLIN, 0}};
        struct timespec ts = {(time_t)(left / 1000), (long)(left % 1000) * 1000000};
        int n = ppoll(pfd, 2, &ts, nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return EAI_SYSTEM;
        }
        if (n == 0)
            break;
        for (int i = 0; i < 2; i++) {
            // POLLERR goes to drain too, where recvmsg fetches the pending error; left unread it
            // would make ppoll return at once again and again.
            if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLERR)))
                continue;
            bool any = false;
            if (!drain(pfd[i].fd, i == 0 ? AF_INET : AF_INET6, locals, want, ask4, ask6, &found,
                       &any))
                return EAI_SYSTEM;
            if (any && !answered[i]) {
                answered[i] = true;
                // If IPv4 answers 100 ms into the wait, the deadline moves from 1000 to 300 ms. An
                // answer at 900 ms leaves it at 1000, as the grace period never extends it.
                if (!answered[i ^ 1])
                    deadline = std::min(deadline, now_ms() + GRACE_MS);
            }
        }
    }
    if (found.empty())
        return EAI_NONAME;

    size_t count = found.size();
    union sockaddr_any {
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    };
    // Two arrays serve the whole list, nodes in one and addresses in the other. calloc leaves the
    // ports, socket types and other unset fields at 0.
    auto *ai = static_cast<struct addrinfo *>(calloc(count, sizeof(struct addrinfo)));
    auto *addrs = static_cast<sockaddr_any *>(calloc(count, sizeof(sockaddr_any)));
    if (!ai || !addrs) {
        free(ai);
        free(addrs);
        return EAI_SYSTEM;
    }
    for (size_t i = 0; i < count; i++) {
        const found_addr &f = found[i];
        ai[i].ai_family = f.family;
        if (f.family == AF_INET) {
            addrs[i].sin.sin_family = AF_INET;
            memcpy(&addrs[i].sin.sin_addr, f.addr, 4);
            ai[i].ai_addrlen = sizeof(struct sockaddr_in);
        } else {
            addrs[i].sin6.sin6_family = AF_INET6;
            memcpy(&addrs[i].sin6.sin6_addr, f.addr, 16);
            addrs[i].sin6.sin6_scope_id = f.scope;
            ai[i].ai_addrlen = sizeof(struct sockaddr_in6);
        }
        ai[i].ai_addr = (struct sockaddr *)&addrs[i];
        ai[i].ai_next = i + 1 < count ? &ai[i + 1] : nullptr;
    }
    *res = ai;
    return 0;
}

// Takes the head of a list from mdns_getaddrinfo. The head's ai_addr is the start of the address
// array, so two calls of free release the lot; a later node or a list from getaddrinfo must not be
// passed.
void mdns_freeaddrinfo(struct addrinfo *res)
{
    if (!res)
        return;
    free(res->ai_addr);
    free(res);
}
