// The stateless HTTP redirect responder.
#include "libipfw/ipfw_redirect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon/bytes.h"
#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/hashtable.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/sha256.h"
#include "libcommon/system.h"
#include "libcommon/url.h"
#include "libipfw/ipfw_hdr.h"
#include "libipfw/ipfw_hostset.h"

// Answers a client's TCP packets in place of the server it addressed, so that an HTTP request gets
// a 302 to the rule's URL, without storing any connection. redirect_input charges the rule's
// bucket, lets take_ip4 or take_ip6 check and strip the IP header, checks the segment and chooses
// the reply. serve_http overwrites the request with the response, and build_reply puts new headers
// in front with the two ends swapped. In place of stored state, isn_of derives the initial
// sequence number from a keyed hash that a later ACK is compared with. Rules use the pool, secret
// and URL table of their redirect, so it must outlive them.
struct rule_impl {
    struct redirect_tcpip stats;
    struct redirect *rd;
    struct redirect_url *url;
    uint32_t level;  // bucket content in 1/1000 packet
    uint32_t update; // last bucket update, wrapping milliseconds
    uint32_t id;
};

// One record per distinct URL text, shared by the rules that redirect there; `refs` counts those
// rules. The text is also the hash key, so it must not change while the record is in the table.
struct redirect_url {
    struct hashlink link;
    uint32_t refs;
    uint32_t len;
    char text[]; // NUL-terminated
};

namespace
{

constexpr uint8_t TH_FIN = 0x01;
constexpr uint8_t TH_SYN = 0x02;
constexpr uint8_t TH_RST = 0x04;
constexpr uint8_t TH_ACK = 0x10;
constexpr uint16_t REPLY_WINDOW = 2144;
constexpr uint8_t REPLY_TTL = 64;

// "HTTP/1.? 302 Found\r\nLocation: " target [param] "\r\nConnection: close\r\n\r\n"
constexpr char REPLY_HEAD[] = "HTTP/1.? 302 Found\r\nLocation: ";
constexpr char REPLY_TAIL[] = "\r\nConnection: close\r\n\r\n";
constexpr size_t HEAD_LEN = sizeof REPLY_HEAD - 1; // 30
constexpr size_t TAIL_LEN = sizeof REPLY_TAIL - 1; // 23
constexpr size_t PARAM_LEN = 5;                    // "?url=" or "&url="
static_assert(HEAD_LEN + TAIL_LEN == 53);
static_assert(HEAD_LEN + PARAM_LEN + TAIL_LEN == 58);

// The client acknowledges at most our SYN, the longest reply and our FIN.
constexpr uint32_t ACK_SPAN_MAX = 1 + REDIRECT_REPLY_MAX + 1;

using counter = uint32_t redirect_ipstats::*;

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The URL is copied verbatim into the Location header, so blanks and control characters are
// refused: a CR or LF would end the header early and let the rest of the URL pass as further
// headers.
bool url_acceptable(const char *url, size_t len)
{
    if (len == 0 || len > REDIRECT_URL_MAX)
        return false;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, or on platforms with a signed char the bytes from 0x80 up would compare as
        // negative and be refused as control characters.
        unsigned char c = (unsigned char)url[i];
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// One packet's way through redirect_input.
struct pass {
    struct rule_impl *rule;
    struct packet *packet;
    unsigned fam; // IPFW_IP4 / IPFW_IP6
    // An IPv4 address takes the first 4 bytes. The rest stays zero from the value-initialised
    // pass, which matters because isn_of hashes all 16.
    uint8_t src[16], dst[16];
    // Where the packet started, to give a refused packet back unchanged.
    uint8_t *orig_data;
    uint16_t orig_len;

    // Each event is added to the rule and to its redirect, so the totals of the redirect still
    // hold the counts of rules already released.
    void count(counter c, uint32_t n = 1)
    {
        rule->stats.ip[fam].*c += n;
        rule->rd->stats.ip[fam].*c += n;
    }
    void count_tcp(uint32_t redirect_tcpip::*c)
    {
        rule->stats.*c += 1;
        rule->rd->stats.*c += 1;
    }
    // Refuses: the packet as it came.
    int refuse()
    {
        // Only the bounds of the packet are moved back: first the headers pulled from the front,
        // then the trailing bytes cut behind the IP length. Overwritten bytes are not restored, so
        // a step that may still refuse must leave the request intact.
        if (packet->data != orig_data) {
            size_t pulled = size_t(packet->data - orig_data);
            packet_prepend(packet, pulled);
        }
        if (packet->length < orig_len)
            packet_append(packet, orig_len - packet->length);
        else
            packet_cut(packet, orig_len);
        return -1;
    }
};

// A leaky bucket: each admitted packet adds 1000 units, and `rate` units drain per millisecond,
// which makes `rate` packets per second. With rate 10 and burst 5 the sixth packet at once finds
// 5000 and is refused; 100 ms later 1000 have drained and one more passes.
bool rate_ok(struct rule_impl *rule)
{
    struct redirect *rd = rule->rd;
    uint32_t now = time_now_ms();
    // Unsigned: right across the 32-bit millisecond wrap.
    uint32_t elapsed = now - rule->update;
    rule->update = now;
    // The cap on the elapsed time keeps the product within 32 bits, so the cast below loses
    // nothing. It divides by `rate`, which redirect_create keeps above zero.
    uint64_t drained = uint64_t(std::min(elapsed, 0xffffffffu / rd->rate)) * rd->rate;
    rule->level = drained >= rule->level ? 0 : rule->level - uint32_t(drained);
    // The level is compared before the packet is added, so a burst of 0 refuses every packet.
    if (uint64_t(rule->level) >= uint64_t(rd->burst) * 1000)
        return false;
    rule->level += 1000;
    return true;
}

bool bad_addr4(const uint8_t *a)
{
    // Unspecified, loopback, and 224.0.0.0/3: multicast, class E, broadcast.
    return load_be32(a) == 0 || a[0] == 127 || a[0] >= 224;
}

// Refuses multicast, IPv4-mapped addresses, and :: and ::1, which differ only in the last byte.
bool bad_addr6(const uint8_t *a)
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const uint8_t zero[16] = {};
    if (a[0] == 0xff || memcmp(a, mapped, 12) == 0)
        return true;
    return memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1);
}

// IPv4 checks; on success the packet holds the TCP segment.
bool take_ip4(pass &ps)
{
    struct packet *packet = ps.packet;
    // The reply is built in the memory of the request, which has to be one contiguous buffer.
    if (packet_is_chain(packet)) {
        ps.count(&redirect_ipstats::in_discards);
        return false;
    }
    const uint8_t *ip = ipfw_get4(packet);
    if (!ip) {
        ps.count(&redirect_ipstats::in_hdr_errors);
        return false;
    }
    const struct ipfw_hdr *h = ipfw_hdr_of(packet);
    size_t hl = size_t(ip[0] & 15) * 4;
    if (h->frag & (IPFW_IP4_MF | IPFW_IP4_OFFSET)) {
        ps.count(&redirect_ipstats::reasm_fails);
        return false;
    }
    if (ip[9] != IPPROTO_TCP) {
        ps.count(&redirect_ipstats::in_unknown_protos);
        return false;
    }
    // Summed over the whole header with its checksum field included, an intact header gives all
    // ones.
    if (csum_fn(0, ip, hl) != 0xffff) {
        ps.count(&redirect_ipstats::in_hdr_errors);
        return false;
    }
    size_t total = be16(ip + 2);
    if (total > packet->length) {
        ps.count(&redirect_ipstats::in_truncated);
        return false;
    }
    if (bad_addr4(ip + 12) || bad_addr4(ip + 16)) {
        ps.count(&redirect_ipstats::in_hdr_errors);
        return false;
    }
    // The addresses must be copied out now: build_reply writes its headers over the ones they
    // stand in.
    memcpy(ps.src, ip + 12, 4);
    memcpy(ps.dst, ip + 16, 4);
    // Link padding behind the IP total length goes first. Otherwise it would count as TCP payload
    // and spoil the checksum and the acknowledgement number.
    packet_cut(packet, total);
    packet_pull(packet, hl);
    ps.count(&redirect_ipstats::in_delivers);
    return true;
}

bool take_ip6(pass &ps)
{
    struct packet *packet = ps.packet;
    if (packet_is_chain(packet)) {
        ps.count(&redirect_ipstats::in_discards);
        return false;
    }
    const uint8_t *ip = ipfw_get6(packet);
    if (!ip) {
        ps.count(&redirect_ipstats::in_hdr_errors);
        return false;
    }
    const struct ipfw_hdr *h = ipfw_hdr_of(packet);
    if (h->frag & (IPFW_IP6_MF | IPFW_IP6_OFFSET) || !h->transport) {
        ps.count(&redirect_ipstats::reasm_fails);
        return false;
    }
    if (h->proto != IPPROTO_TCP) {
        ps.count(&redirect_ipstats::in_unknown_protos);
        return false;
    }
    // The length field of IPv6 leaves out the fixed 40-byte header but includes the extension
    // headers.
    size_t total = 40 + size_t(be16(ip + 4));
    if (packet->length < total) {
        ps.count(&redirect_ipstats::in_truncated);
        return false;
    }
    if (bad_addr6(ip + 8) || bad_addr6(ip + 24)) {
        ps.count(&redirect_ipstats::in_hdr_errors);
        return false;
    }
    memcpy(ps.src, ip + 8, 16);
    memcpy(ps.dst, ip + 24, 16);
    packet_cut(packet, total);
    // Pulls the extension headers along with the fixed header, so the packet starts at the TCP
    // header as it does after take_ip4.
    packet_pull(packet, size_t(h->transport - ip));
    ps.count(&redirect_ipstats::in_delivers);
    return true;
}

// The same secret, rule, addresses and ports give the same number, so the value sent in the
// SYN-ACK can be computed again when the client's ACK arrives. The rule id keeps two rules from
// sharing numbers for the same connection.
uint32_t isn_of(const struct rule_impl *rule, const pass &ps, const uint8_t *ports)
{
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, rule->rd->secret, sizeof rule->rd->secret);
    sha256_update(&ctx, &rule->id, 4);
    sha256_update(&ctx, ps.dst, 16);
    sha256_update(&ctx, ps.src, 16);
    sha256_update(&ctx, ports + 2, 2); // destination port, as sent
    sha256_update(&ctx, ports, 2);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    return load_be32(digest);
}

// Where the method of a request line "GET|HEAD <target> HTTP/1.<digit>..."
// starts, or -1.  Only such a line makes the URL rebuilder give a version,
// and it changes nothing before.
long request_line(const char *p, size_t n, bool *head)
{
    n = strnlen(p, n); // the rebuilder stops at a NUL too
    size_t i = 0;
    while (i < n && (p[i] == '\r' || p[i] == '\n'))
        i++;
    size_t end = i;
    while (end < n && p[end] != '\r' && p[end] != '\n')
        end++;
    const char *words[3] = {};
    size_t lens[3] = {};
    // Splits the line at blanks and tabs. "GET /a HTTP/1.1" gives words at 0, 4 and 7 with lengths
    // 3, 2 and 8; a word that is missing gets length 0 and fails the checks below.
    for (int w = 0; w < 3; w++) {
        while (i < end && (p[i] == ' ' || p[i] == '\t'))
            i++;
        words[w] = p + i;
        while (i < end && p[i] != ' ' && p[i] != '\t')
            i++;
        lens[w] = size_t(p + i - words[w]);
    }
    *head = lens[0] == 4 && memcmp(words[0], "HEAD", 4) == 0;
    bool get = lens[0] >= 3 && memcmp(words[0], "GET", 3) == 0;
    // The third word needs at least 8 characters, so that the digit at index 7 belongs to it.
    if (!(get || *head) || lens[2] <= 7 || memcmp(words[2], "HTTP/1.", 7) != 0 ||
        words[2][7] < '0' || words[2][7] > '9')
        return -1;
    return long(words[0] - p);
}

// Turns the payload into the reply; false (packet content unchanged, but
// for bytes beyond it) when the request cannot be served.
bool serve_http(pass &ps, uint16_t dport)
{
    struct packet *packet = ps.packet;
    const struct redirect_url *target = ps.rule->url;
    const size_t tlen = target->len;
    char *buf = reinterpret_cast<char *>(packet->data);
    const size_t plen = packet->length;
    // Counts from the start of the payload to the end of the buffer: the reply may grow over the
    // request and into the tail room.
    const size_t room = packet_headsize(packet) + packet_tailroom(packet);
    // Ensures that the reply without a parameter fits, before anything is overwritten. An 80-byte
    // target needs 80 + 53 = 133 bytes.
    if (room < tlen + HEAD_LEN + TAIL_LEN || plen == 0)
        return false;
    // Without tail room the terminator takes the last byte: judge the rest.
    const size_t text = plen < room ? plen : plen - 1;
    bool head;
    long method = request_line(buf, text, &head);
    if (method < 0)
        return false;

    // The longest text fits exactly: INET6_ADDRSTRLEN already counts the NUL, and the 8 more bytes
    // hold two brackets and a port such as ":65535".
    char host[INET6_ADDRSTRLEN + 8];
    char addr[INET6_ADDRSTRLEN];
    inet_ntop(ps.fam == IPFW_IP6 ? AF_INET6 : AF_INET, ps.dst, addr, sizeof addr);
    int n = snprintf(host, sizeof host, ps.fam == IPFW_IP6 ? "[%s]" : "%s", addr);
    if (dport != 80)
        snprintf(host + n, sizeof host - size_t(n), ":%u", dport);

    // From here on the request is consumed.
    buf[text] = '\0';
    // A HEAD request is answered as its GET: the rebuilder reads "GET" after
    // the blank that the longer method leaves.
    if (head)
        memcpy(buf + method, " GET", 4);
    // Leaves the rebuilt URL at the start of `buf`, over the request, and returns the minor HTTP
    // version, which the status line of the reply takes up.
    int version = http_request_url(buf, room, host);
    if (version < 0)
        return false; // not reached: the request line was checked
    if (version > 2)
        version = 2;

    // Only an absolute URL goes into the parameter, never other request text.
    size_t enclen = 0;
    // Bounds the whole reply by the buffer and by REDIRECT_REPLY_MAX, the length that ACK_SPAN_MAX
    // counts on.
    const size_t limit = std::min(room, REDIRECT_REPLY_MAX);
    // A request for the target itself gets no parameter. The length test keeps the subtraction
    // below from wrapping and leaves at least one byte for the encoded URL.
    if (strncmp(buf, "http://", 7) == 0 && strcmp(buf, target->text) != 0 &&
        limit > tlen + HEAD_LEN + PARAM_LEN + TAIL_LEN) {
        // Encoding stops at the room the reply leaves for it.
        size_t space = limit - (tlen + HEAD_LEN + PARAM_LEN + TAIL_LEN);
        // The extra byte is for the terminator. A URL that does not fit is left out altogether,
        // since a cut one could end inside an escape.
        size_t len = urlencode(buf, space + 1);
        if (len <= space)
            enclen = len;
    }
    // The encoded URL moves to its place first, then the rest is written
    // around it: nothing is written over text still to be read.
    size_t pos = HEAD_LEN + tlen;
    // With a 12-byte target and 20 encoded bytes, `pos` starts at 42, the parameter name takes 42
    // to 46, the URL 47 to 66, and the tail ends the reply at 90.
    if (enclen) {
        // Source and destination may overlap, hence memmove. It has to come before the head is
        // written, which would destroy the encoded URL at the start of the buffer.
        memmove(buf + pos + PARAM_LEN, buf, enclen);
        memcpy(buf + pos, strchr(target->text, '?') ? "&url=" : "?url=", PARAM_LEN);
        pos += PARAM_LEN + enclen;
    }
    memcpy(buf, REPLY_HEAD, HEAD_LEN);
    // Index 7 is the '?' in REPLY_HEAD; the version is at most 2 here, so it is one digit.
    buf[7] = char('0' + version);
    memcpy(buf + HEAD_LEN, target->text, tlen);
    memcpy(buf + pos, REPLY_TAIL, TAIL_LEN);
    pos += TAIL_LEN;
    // Only the length is reset: the reply already lies at the start of the data, and appending
    // `pos` bytes makes the packet cover it.
    packet_cut(packet, 0);
    packet_append(packet, pos);
    return true;
}

// The packet holds just the payload of the reply, possibly none. The room for the new headers is
// what the request's own headers took, at least 40 bytes for IPv4 and 60 for IPv6, so the prepends
// stay inside the buffer.
void build_reply(pass &ps, const uint8_t *ports, uint32_t seq, uint32_t ack, uint8_t flags)
{
    struct packet *packet = ps.packet;
    struct redirect *rd = ps.rule->rd;
    uint16_t seglen = uint16_t(packet->length + 20);
    uint8_t *th = packet_prepend(packet, 20);
    memcpy(th, ports + 2, 2);
    memcpy(th + 2, ports, 2);
    store_be32(th + 4, seq);
    store_be32(th + 8, ack);
    th[12] = 5 << 4;
    th[13] = flags;
    put16(th + 14, REPLY_WINDOW);
    // Clears the checksum and the urgent pointer. The checksum field must be zero while the
    // segment is summed.
    memset(th + 16, 0, 4);
    uint16_t sum;
    if (ps.fam == IPFW_IP6)
        sum = redirect_pseudo_sum6(reinterpret_cast<const in6_addr *>(ps.dst),
                                   reinterpret_cast<const in6_addr *>(ps.src), seglen);
    else
        sum = redirect_pseudo_sum4(reinterpret_cast<const in_addr *>(ps.dst),
                                   reinterpret_cast<const in_addr *>(ps.src), seglen);
    // Continues from the pseudo-header sum. The result is copied as it lies in memory, without a
    // byte swap, because the sum was taken over words in that same order.
    uint16_t check = uint16_t(~csum_fn(sum, th, seglen));
    memcpy(th + 16, &check, 2);
    ps.count_tcp(&redirect_tcpip::tcp_out_segs);

    if (ps.fam == IPFW_IP6) {
        uint8_t *ip = packet_prepend(packet, 40);
        // Writes version 6 and clears the traffic class and flow label with it.
        store_be32(ip, 6u << 28);
        put16(ip + 4, seglen);
        ip[6] = IPPROTO_TCP;
        ip[7] = REPLY_TTL;
        memcpy(ip + 8, ps.dst, 16);
        memcpy(ip + 24, ps.src, 16);
    } else {
        uint8_t *ip = packet_prepend(packet, 20);
        ip[0] = 0x45;
        ip[1] = 0;
        put16(ip + 2, uint16_t(seglen + 20));
        // The counter is shared by the rules of this redirect and simply wraps.
        put16(ip + 4, rd->ip_id++);
        put16(ip + 6, 0);
        ip[8] = REPLY_TTL;
        ip[9] = IPPROTO_TCP;
        memset(ip + 10, 0, 2);
        memcpy(ip + 12, ps.dst, 4);
        memcpy(ip + 16, ps.src, 4);
        uint16_t hsum = uint16_t(~csum_fn(0, ip, 20));
        memcpy(ip + 10, &hsum, 2);
    }
    // The cache still describes the request, whose headers lay elsewhere.
    *ipfw_hdr_of(packet) = {};
    if (ps.fam == IPFW_IP6)
        ipfw_parse6(packet);
    else
        ipfw_parse4(packet);
    ps.count(&redirect_ipstats::out_requests);
    ps.count(&redirect_ipstats::out_delivers);
    ps.count(&redirect_ipstats::out_octets, packet->length);
}

} // namespace

// Returns the sum without the final complement, so that csum_fn can carry it on over the segment,
// both to check a request and to sign a reply. The block is source, destination, a zero byte, the
// protocol and the length.
uint16_t redirect_pseudo_sum4(const struct in_addr *src, const struct in_addr *dst, uint16_t len)
{
    uint8_t block[12] = {};
    memcpy(block, src, 4);
    memcpy(block + 4, dst, 4);
    block[9] = IPPROTO_TCP;
    put16(block + 10, len);
    return csum_fn(0, block, sizeof block);
}

// As for IPv4, but with a 32-bit length at offset 32 and the protocol in the last byte, after
// three zero bytes.
uint16_t redirect_pseudo_sum6(const struct in6_addr *src, const struct in6_addr *dst, uint32_t len)
{
    uint8_t block[40] = {};
    memcpy(block, src, 16);
    memcpy(block + 16, dst, 16);
    store_be32(block + 32, len);
    block[39] = IPPROTO_TCP;
    return csum_fn(0, block, sizeof block);
}

// A null `config` selects the defaults. On failure whatever was already made is given back and
// null is returned.
struct redirect *redirect_create(const struct redirect_config *config)
{
    auto *rd = static_cast<struct redirect *>(calloc(1, sizeof(struct redirect)));
    if (!rd) {
        LOG(LOG_MOD_IPFW, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    rd->stats.ip[IPFW_IP4].version = 4;
    rd->stats.ip[IPFW_IP6].version = 6;
    rd->rate = config ? config->rate : REDIRECT_RATE_DEFAULT;
    rd->burst = config ? config->burst : REDIRECT_BURST_DEFAULT;
    // rate_ok divides by the rate.
    if (rd->rate == 0)
        rd->rate = 1;
    rd->burst = std::min(rd->burst, REDIRECT_BURST_MAX);
    // The random secret keeps sequence numbers from being predicted, and the random first id makes
    // rule ids start elsewhere for each redirect.
    if (random_bytes(&rd->rule_id, sizeof rd->rule_id) < 0 ||
        random_bytes(rd->secret, sizeof rd->secret) < 0) {
        free(rd);
        return nullptr;
    }
    struct hashtable_options o = hashtable_string_options;
    o.min_exp = 2;
    // The table finds the key by its distance from the link, and the record by the position of the
    // link in it.
    rd->urls = hashtable_create(0, 0, int(offsetof(redirect_url, text) - offsetof(redirect_url, link)),
                                int(offsetof(redirect_url, link)), true, true, &o);
    rd->rulepool = mempool_create(sizeof(struct rule_impl), nullptr, "struct rule_impl");
    if (!rd->urls || !rd->rulepool) {
        hashtable_delete(rd->urls);
        mempool_put(rd->rulepool);
        free(rd);
        errno = ENOMEM;
        return nullptr;
    }
    return rd;
}

void redirect_delete(struct redirect *rd)
{
    if (!rd)
        return;
    // Each rule holds a reference to a URL record, so an empty table means that the rules have
    // been released. They live in the pool freed next.
    ASSERT(hashtable_count(rd->urls) == 0);
    mempool_put(rd->rulepool);
    hashtable_delete(rd->urls);
    free(rd);
}

struct rule_impl *redirect_rule_create(struct redirect *rd, const char *url)
{
    // Looks one byte past the limit, enough to tell that a URL is too long without reading all of
    // it.
    size_t len = strnlen(url, REDIRECT_URL_MAX + 1);
    if (!url_acceptable(url, len)) {
        LOG(LOG_MOD_IPFW, LOG_WARNING, "Redirect URL refused");
        errno = EINVAL;
        return nullptr;
    }
    auto *rule = static_cast<struct rule_impl *>(mempool_zalloc(rd->rulepool));
    if (!rule) {
        errno = ENOMEM;
        return nullptr;
    }
    rule->stats.ip[IPFW_IP4].version = 4;
    rule->stats.ip[IPFW_IP6].version = 6;
    rule->rd = rd;
    // An equal URL is shared; the caller's string is copied only for a new record, so it need not
    // outlive this call.
    struct hashlink *link = hashtable_find(rd->urls, url);
    if (link) {
        rule->url = container_of(link, redirect_url, link);
        rule->url->refs++;
    } else {
        auto *rec = static_cast<redirect_url *>(malloc(sizeof(redirect_url) + len + 1));
        if (!rec) {
            LOG(LOG_MOD_IPFW, LOG_ERROR, "Memory allocation failed");
            mempool_release(rd->rulepool, rule);
            errno = ENOMEM;
            return nullptr;
        }
        hashlink_init(&rec->link);
        rec->refs = 1;
        rec->len = uint32_t(len);
        memcpy(rec->text, url, len + 1);
        hashtable_insert(rd->urls, &rec->link);
        rule->url = rec;
    }
    // The bucket level is still zero from the pool, so a new rule can take a full burst at once.
    rule->update = time_now_ms();
    rule->id = rd->rule_id++;
    return rule;
}

void redirect_rule_release(struct rule_impl *rule)
{
    if (!rule)
        return;
    struct redirect *rd = rule->rd;
    // The last rule takes the record out of the table before freeing it, or the table would keep a
    // link to freed memory.
    if (--rule->url->refs == 0) {
        hashtable_remove(rd->urls, &rule->url->link);
        free(rule->url);
    }
    mempool_release(rd->rulepool, rule);
}

// The text belongs to the shared record and is valid at least until this rule is released.
const char *redirect_rule_url(const struct rule_impl *rule)
{
    return rule->url->text;
}

const struct redirect_tcpip *redirect_rule_stats(const struct rule_impl *rule)
{
    return &rule->stats;
}

// Returns 0 when the packet now holds the reply, and -1 when it was refused and is still the
// caller's to deal with.
int redirect_input(struct rule_impl *rule, struct packet *packet)
{
    // The version nibble must be readable before a family can be chosen. Packets turned away here
    // are not counted.
    if (packet->length == 0 || packet_headsize(packet) == 0 || (packet->data[0] >> 4) == 0)
        return -1;
    pass ps{};
    ps.rule = rule;
    ps.packet = packet;
    ps.fam = (packet->data[0] >> 4) == 6 ? IPFW_IP6 : IPFW_IP4;
    ps.orig_data = packet->data;
    ps.orig_len = packet->length;
    ps.count(&redirect_ipstats::in_receives);
    ps.count(&redirect_ipstats::in_octets, packet->length);

    // Every packet pays, whatever it carries.
    if (!rate_ok(rule)) {
        ps.count(&redirect_ipstats::in_discards);
        return -1;
    }
    if (!(ps.fam == IPFW_IP6 ? take_ip6(ps) : take_ip4(ps)))
        return ps.refuse();

    ps.count_tcp(&redirect_tcpip::tcp_in_segs);
    const uint8_t *th = packet->data;
    size_t seglen = packet->length;
    // A segment shorter than the fixed header gets offset 0, which the check below refuses before
    // the checksum is looked at.
    size_t doff = seglen >= 20 ? size_t(th[12] >> 4) * 4 : 0;
    uint16_t sum = ps.fam == IPFW_IP6
                       ? redirect_pseudo_sum6(reinterpret_cast<const in6_addr *>(ps.src),
                                              reinterpret_cast<const in6_addr *>(ps.dst), uint32_t(seglen))
                       : redirect_pseudo_sum4(reinterpret_cast<const in_addr *>(ps.src),
                                              reinterpret_cast<const in_addr *>(ps.dst), uint16_t(seglen));
    if (seglen < 20 || doff < 20 || doff > seglen || csum_fn(sum, th, seglen) != 0xffff) {
        ps.count_tcp(&redirect_tcpip::tcp_in_errs);
        return ps.refuse();
    }
    uint8_t ports[4];
    memcpy(ports, th, 4);
    uint32_t s = load_be32(th + 4);
    uint32_t a = load_be32(th + 8);
    // Drops flags such as PSH and URG, so that the switch sees only the ones that matter to it.
    uint8_t flags = th[13] & (TH_FIN | TH_SYN | TH_RST | TH_ACK);
    packet_pull(packet, doff);
    size_t plen = packet->length;
    // Acknowledges the payload; SYN and FIN add one each below, as they take a sequence number. A
    // FIN at 1000 with 200 bytes is acknowledged with 1201. The wrap at 32 bits is that of TCP.
    uint32_t ack = s + uint32_t(plen);
    uint32_t seq = a;
    uint32_t isn = isn_of(rule, ps, ports);

    bool serve = plen != 0;
    uint8_t reply = TH_ACK;
    switch (flags) {
    case TH_SYN:
        ps.count_tcp(&redirect_tcpip::tcp_passive_opens);
        ack += 1;
        seq = isn;
        reply = TH_SYN | TH_ACK;
        break;
    case TH_RST:
    case TH_RST | TH_ACK:
        return ps.refuse();
    case TH_ACK:
        // A bare ACK calls for no answer. One with data must acknowledge exactly our SYN, which
        // shows that the client received the number from isn_of.
        if (!serve || a != isn + 1)
            return ps.refuse();
        break;
    case TH_FIN | TH_ACK:
        // The unsigned difference holds across the wrap: isn 0xfffffff0 and ack 0x10 are 0x20
        // apart. An ack from before the isn gives a huge difference and is refused.
        if (a - isn > ACK_SPAN_MAX)
            return ps.refuse();
        ack += 1;
        break;
    default:
        if (flags & TH_SYN)
            reply |= TH_SYN;
        break;
    }
    // The whole reply fits in one segment, so the FIN goes out with it and nothing has to be
    // remembered.
    if (serve) {
        if (!serve_http(ps, be16(ports + 2)))
            return ps.refuse();
        reply = TH_FIN | TH_ACK;
    }
    build_reply(ps, ports, seq, ack, reply);
    return 0;
}
