// Names from application payloads: the DNS question, the HTTP Host header,
// the TLS server name, and the URL of an HTTP request.  Every length is
// checked against the data before it is used.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "libipfw/ipfw_hostset.h"
#include "libipfw/ipfw_rule.h"

namespace
{

// Reads two bytes in network order. The caller must have checked that both lie within the data.
inline size_t be16(const uint8_t *p)
{
    return size_t(p[0]) << 8 | p[1];
}

inline size_t be24(const uint8_t *p)
{
    return size_t(p[0]) << 16 | size_t(p[1]) << 8 | p[2];
}

} // namespace

// Reads the only question of a DNS message and returns the full length of its name, even if `buf`
// was too small for it. A size of 8 and the name example.com store "example" and return 11, so a
// result of `size` or more means the copy is cut. A message without questions gives 0, an empty
// name and type 0; malformed ones give -1.
int ipfw_dns_question(const uint8_t *msg, size_t len, uint16_t *type, char *buf, size_t size)
{
    if (len < 12)
        return -1;
    size_t questions = be16(msg + 4);
    if (questions == 0) {
        *type = 0;
        if (size > 0)
            buf[0] = '\0';
        return 0;
    }
    if (questions != 1)
        return -1;

    size_t pos = 12, namelen = 0, written = 0;
    auto put = [&](const uint8_t *p, size_t n) {
        // Keeps one byte free for the terminator and copies what fits, so a `size` of 0 or 1
        // stores no characters.
        size_t room = size > written + 1 ? size - 1 - written : 0;
        size_t k = std::min(n, room);
        if (k > 0)
            memcpy(buf + written, p, k);
        written += k;
    };
    for (;;) {
        if (pos >= len)
            return -1;
        size_t label = msg[pos];
        if (label == 0)
            break;
        // Compression pointers are not followed: their first byte is taken
        // as a length, which runs past the data or reads a wrong name.
        if (label > len - pos - 1)
            return -1;
        if (namelen > 0) {
            put(reinterpret_cast<const uint8_t *>("."), 1);
            namelen++;
        }
        put(msg + pos + 1, label);
        namelen += label;
        pos += 1 + label;
    }
    // The closing zero byte and the two bytes of the type must be present; the class after them is
    // not required.
    if (len - pos < 3)
        return -1;
    *type = uint16_t(be16(msg + pos + 1));
    if (size > 0)
        buf[written] = '\0';
    return int(namelen);
}

// Returns 1 when every requested test holds, 0 when one fails and -1 when the question cannot be
// read. A rule without DNS tests matches before the message is looked at.
int ipfw_match_dns(const struct ipfw_rule_spec *spec, struct ipfw_hostset *set, const uint8_t *msg,
                   size_t len)
{
    unsigned given = spec->dns_set & (IPFW_DNS_QTYPE | IPFW_DNS_QNAMES);
    unsigned negated = spec->dns_clear & (IPFW_DNS_QTYPE | IPFW_DNS_QNAMES);
    if (!(given | negated))
        return 1;
    char name[256];
    uint16_t type;
    int n = ipfw_dns_question(msg, len, &type, name, sizeof(name));
    // Names up to 254 characters fit the buffer whole, so the host set is never asked about a
    // shortened name.
    if (n < 0 || n >= 255)
        return -1;
    if ((given & IPFW_DNS_QTYPE) && type != spec->dns_qtype)
        return 0;
    if ((negated & IPFW_DNS_QTYPE) && type == spec->dns_qtype)
        return 0;
    if ((given | negated) & IPFW_DNS_QNAMES) {
        // Without a set nothing is found: the plain name test then fails and the negated one
        // passes.
        bool found = set && ipfw_hostset_match(set, name, size_t(n)) == 1;
        if ((given & IPFW_DNS_QNAMES) && !found)
            return 0;
        if ((negated & IPFW_DNS_QNAMES) && found)
            return 0;
    }
    return 1;
}

// Returns the offset in the payload where the header's value starts, or -1. For "GET / HTTP/1.1",
// CR LF, "Host: a" the second line begins at 16 and the value at 16 + 6 = 22. `name` comes without
// its colon. The end of the value is left for the caller to find.
int ipfw_http_header(const uint8_t *payload, size_t len, const char *name)
{
    const char *text = reinterpret_cast<const char *>(payload);
    size_t namelen = strlen(name);
    size_t pos = 0;
    bool first = true;
    while (pos < len) {
        const char *lf = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
        if (!lf)
            return -1; // a line without its line feed is not read
        size_t end = size_t(lf - text);
        size_t linelen = end - pos;
        bool cr = linelen > 0 && text[end - 1] == '\r';
        if (cr)
            linelen--;
        const char *line = text + pos;
        if (first) {
            // The request line ends in "HTTP/1.0" to "HTTP/1.2".
            if (linelen < 8 || memcmp(line + linelen - 8, "HTTP/1.", 7) != 0 ||
                line[linelen - 1] < '0' || line[linelen - 1] > '2')
                return -1;
            first = false;
        } else {
            if (linelen == 0 && !cr)
                return -1; // a bare line feed ends the search
            // A leading blank marks a continuation of the previous header. The length test comes
            // before the colon test so that line[namelen] lies within the line.
            if (line[0] != ' ' && line[0] != '\t' && linelen > namelen && line[namelen] == ':' &&
                strncasecmp(line, name, namelen) == 0) {
                size_t v = namelen + 1;
                while (v < linelen && (line[v] == ' ' || line[v] == '\t'))
                    v++;
                return int(pos + v);
            }
        }
        pos = end + 1;
    }
    return -1;
}

// Returns the length of the name without a trailing colon and up to five digits: 4 for
// "host:8080". The loop may count a sixth digit, which is how a longer run is recognised and left
// in place. A colon with no digits after it is dropped too.
size_t ipfw_strip_port(const char *name, size_t len)
{
    size_t i = len, digits = 0;
    while (i > 0 && digits <= 5 && name[i - 1] >= '0' && name[i - 1] <= '9') {
        i--;
        digits++;
    }
    if (digits <= 5 && i > 0 && name[i - 1] == ':')
        return i - 1;
    return len;
}

// Walks a ClientHello to its server name extension and returns the name's full length, copying as
// much as fits. 0 means that no host name was found, -1 that the data ended too early or a length
// did not fit. The buffer is emptied first, so early returns leave an empty string.
int ipfw_tls_server_name(const uint8_t *p, size_t len, char *buf, size_t size)
{
    if (size > 0)
        buf[0] = '\0';
    if (len < 2)
        return -1;
    if (p[0] != 22 || p[1] != 3)
        return 0; // not a TLS handshake record
    if (len < 6)
        return -1;
    if (p[5] != 1)
        return 0; // not a ClientHello
    if (len < 43)
        return -1;
    if (p[9] != 3)
        return 0;

    // The message ends at its declared length or where the data ends, whichever is first, so a
    // hello cut off by the segment is still searched as far as it goes.
    size_t end = std::min(9 + be24(p + 6), len);
    // Version and random, then at least the session id length.
    if (end <= 43)
        return -1;
    // 5 bytes of record header, 4 of handshake header, 2 of version and 32 of random put the
    // session id length at 43. With a 32-byte id the cipher suites' length is at 76.
    size_t pos = 44 + p[43];
    if (pos + 2 > end)
        return -1;
    pos += 2 + be16(p + pos); // cipher suites
    if (pos + 1 > end)
        return -1;
    pos += 1 + p[pos]; // compression methods
    if (pos > end)
        return -1;
    if (end - pos < 2)
        return 0;
    pos += 2; // the extensions' total length is not trusted: they are walked

    for (;;) {
        if (end - pos < 4)
            return 0;
        size_t type = be16(p + pos), elen = be16(p + pos + 2);
        // Keeps pos at or below end after each step; without it the unsigned end - pos could wrap
        // on the next round.
        if (elen > end - pos - 4)
            return 0;
        if (type == 0) {
            // The extension holds a two-byte list length, a one-byte name type and a two-byte name
            // length, so the name starts at byte 5.
            const uint8_t *ext = p + pos + 4;
            if (elen < 5)
                return -1;
            if (ext[2] != 0)
                return 0; // first entry is not a host name
            size_t namelen = be16(ext + 3);
            if (namelen + 5 > elen)
                return -1;
            if (size > 0) {
                size_t n = std::min(namelen, size - 1);
                memcpy(buf, ext + 5, n);
                buf[n] = '\0';
            }
            return int(namelen);
        }
        pos += 4 + elen;
    }
}

namespace
{

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_eol(char c)
{
    return c == '\r' || c == '\n';
}

// A piece of text owned by someone else and not terminated, so it must be used with its length.
struct span {
    const char *p = nullptr;
    size_t n = 0;
};

// Words of one line [p, end): the next one from *pos, or an empty span.
span next_word(const char *line, size_t linelen, size_t *pos)
{
    size_t i = *pos;
    while (i < linelen && is_blank(line[i]))
        i++;
    size_t start = i;
    while (i < linelen && !is_blank(line[i]))
        i++;
    *pos = i;
    return {line + start, i - start};
}

bool starts_with(span w, const char *prefix)
{
    size_t n = strlen(prefix);
    return w.n >= n && memcmp(w.p, prefix, n) == 0;
}

} // namespace

int http_request_url(char *buf, size_t size, const char *default_host)
{
    if (size == 0)
        return -1;
    const size_t total = strnlen(buf, size);
    // Lines are split at runs of CR and LF, so empty lines vanish.
    size_t pos = 0;
    auto next_line = [&](span *line) {
        while (pos < total && is_eol(buf[pos]))
            pos++;
        if (pos >= total)
            return false;
        size_t start = pos;
        while (pos < total && !is_eol(buf[pos]))
            pos++;
        *line = {buf + start, pos - start};
        return true;
    };

    span line;
    if (!next_line(&line))
        return -1;
    size_t wpos = 0;
    span method = next_word(line.p, line.n, &wpos);
    if (!starts_with(method, "GET"))
        return -1;
    span target = next_word(line.p, line.n, &wpos);
    span version = next_word(line.p, line.n, &wpos);
    int result = -1;
    if (version.n > 0) {
        if (!starts_with(version, "HTTP/1."))
            return -1;
        result = version.n > 7 ? version.p[7] - '0' : -1;
    }

    if (starts_with(target, "http://")) {
        // Source and destination overlap, hence memmove. The method in front of the target
        // guarantees room for the terminator.
        memmove(buf, target.p, target.n);
        buf[target.n] = '\0';
        return result;
    }
    if (!starts_with(target, "/"))
        return result;

    span host;
    bool have_host = false;
    while (!have_host && next_line(&line)) {
        if (line.n == 0 || is_blank(line.p[0]))
            continue; // continues the previous header
        size_t hpos = 0;
        span name = next_word(line.p, line.n, &hpos);
        if (name.n >= 5 && strncasecmp(name.p, "Host:", 5) == 0) {
            host = next_word(line.p, line.n, &hpos);
            have_host = host.n > 0;
        }
    }
    if (!have_host) {
        // Only an HTTP/1.0 request may fall back to the default host, since HTTP/1.1 requires a
        // Host header.
        if (result != 0 || !default_host)
            return result;
        host = {default_host, strlen(default_host)};
        size_t n = 0;
        while (n < host.n && !is_blank(host.p[n]) && !is_eol(host.p[n]))
            n++;
        host.n = n;
    }

    if (size < host.n + target.n + 8) {
        buf[0] = '\0';
        return result;
    }
    // Host and path still lie in buf: the URL is built aside, then copied.
    size_t urllen = 7 + host.n + target.n;
    std::array<char, 2048> local;
    std::unique_ptr<char[]> heap;
    char *url = local.data();
    if (urllen > local.size()) {
        heap.reset(new (std::nothrow) char[urllen]);
        if (!heap) {
            buf[0] = '\0';
            return result;
        }
        url = heap.get();
    }
    memcpy(url, "http://", 7);
    memcpy(url + 7, host.p, host.n);
    memcpy(url + 7 + host.n, target.p, target.n);
    memcpy(buf, url, urllen);
    buf[urllen] = '\0';
    return result;
}
