/*
 * Converts between values and text: string copying, splitting and trimming, hex, units, durations,
 * sizes, and socket and MAC addresses. Functions that write text and take the output's size cut it
 * to fit and end it with a NUL, and a size of 0 writes nothing. The unit and duration formatters
 * append through textbuf, while hex output and hex parsing share one digit table and one digit
 * decoder. strsplit and strtrim edit the string in place and give back pointers into it, so their
 * results live as long as that string. The tables are constant, so calls share no changing state.
 */
#include "libcommon/strings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/un.h>

#include "libcommon/common.h"

// Returns the full length of src, so a result of size or more means the copy was cut: "hello" into
// 4 bytes gives "hel" and 5.
size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
    // When dst has no terminator within size bytes, used equals size and strlcpy gets no room, so
    // nothing is written past the end.
    size_t used = strnlen(dst, size);
    return used + strlcpy(dst + used, src, size - used);
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Returns the number of words, which may exceed max; the surplus is counted but not stored.
// Returns -1 for an unclosed quote, a trailing backslash or quotes nested deeper than 32, and line
// may be partly rewritten by then.
int strsplit(char *line, char **argv, int max)
{
    constexpr int max_depth = 32;
    char quotes[max_depth];
    int depth = 0, count = 0;
    // Words are compacted in place. Every character written has been read before, so w never
    // overtakes r, and the NUL that ends a word lands on a blank or on something already consumed.
    char *r = line, *w = line, *word = nullptr;

    auto put = [&](char c) {
        if (!word)
            word = w;
        *w++ = c;
    };
    auto end_word = [&]() {
        if (!word)
            return;
        *w++ = '\0';
        if (count < max)
            argv[count] = word;
        count++;
        word = nullptr;
    };

    while (*r) {
        char c = *r++;
        // A backslash escapes only out here; within quotes it is an ordinary character.
        if (depth == 0) {
            if (is_blank(c)) {
                end_word();
            } else if (c == '\\') {
                if (!*r)
                    return -1;
                put(*r++);
            } else if (c == '\'' || c == '"') {
                quotes[depth++] = c;
            } else {
                put(c);
            }
        } else if (c == quotes[depth - 1]) {
            // The outermost quotes are dropped and the inner ones kept, so that "b 'c d'" in
            // double quotes becomes the single word b 'c d', ready to be split again.
            if (--depth > 0)
                put(c);
        } else if (c == '\'' || c == '"') {
            if (depth == max_depth)
                return -1;
            quotes[depth++] = c;
            put(c);
        } else {
            put(c);
        }
    }
    if (depth)
        return -1;
    end_word();
    return count;
}

static bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char *strtrim(char *s)
{
    while (is_space(*s))
        s++;
    // In a string of nothing but spaces, s already stands on the terminator, so end equals s and
    // the loop does not step back. The result may lie past the start of the original, so it must
    // not be freed in its place.
    char *end = s + strlen(s);
    while (end > s && is_space(end[-1]))
        end--;
    *end = '\0';
    return s;
}

void strswap(char *s, size_t pivot)
{
    size_t len = strlen(s);
    ASSERT(pivot <= len);
    // Exchanges the parts before and after pivot: "abcde" with pivot 2 becomes "cdeab".
    std::rotate(s, s + pivot, s + len);
}

char *strprintable(const void *src, size_t len, char replacement, char *dst)
{
    // dst needs len + 1 bytes. Comparing as unsigned keeps bytes from 128 up out of the printable
    // range whatever the sign of char.
    const unsigned char *p = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < len; i++)
        dst[i] = p[i] >= 32 && p[i] <= 126 ? (char)p[i] : replacement;
    dst[len] = '\0';
    return dst;
}

static constexpr char hex_digits[] = "0123456789abcdef";

char *strescape(const void *src, size_t len, char *dst, size_t size)
{
    if (size == 0)
        return dst;
    const unsigned char *p = static_cast<const unsigned char *>(src);
    size_t w = 0;
    for (size_t i = 0; i < len && p[i] != '\0'; i++) {
        unsigned char c = p[i];
        // The backslash is escaped as well, so a \x in the output can only come from an escape.
        bool plain = c >= 32 && c <= 126 && c != '\\';
        size_t need = plain ? 1 : 4;
        // An escape is written whole or not at all, and one byte stays free for the NUL: with size
        // 5 a single escape fits, with size 4 the result is empty.
        if (size - w <= need)
            break;
        if (plain) {
            dst[w++] = (char)c;
        } else {
            dst[w++] = '\\';
            dst[w++] = 'x';
            dst[w++] = hex_digits[c >> 4];
            dst[w++] = hex_digits[c & 15];
        }
    }
    dst[w] = '\0';
    return dst;
}

char *bin2hex(const void *data, size_t len, unsigned flags, char *str, size_t size)
{
    if (size == 0)
        return str;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t step = (flags & BIN2HEX_NOSEP) ? 2 : 3;
    // Dividing avoids overflow in len * step. Three bytes with separators need 9 characters
    // counting the last blank, so size 10 takes all of them and size 9 cuts at 8, which loses just
    // that blank. A smaller size may end on half a byte.
    size_t cut = len <= (size - 1) / step ? len * step : size - 1;
    for (size_t k = 0; k < cut; k++) {
        unsigned char b = p[k / step];
        switch (k % step) {
        case 0:
            str[k] = hex_digits[b >> 4];
            break;
        case 1:
            str[k] = hex_digits[b & 15];
            break;
        default:
            str[k] = ' ';
        }
    }
    // A separator belongs between bytes, so one at the end is dropped.
    if (cut > 0 && str[cut - 1] == ' ')
        cut--;
    str[cut] = '\0';
    return str;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Returns the number of bits read, four per digit, or -1 at a character that is neither digit nor
// separator. "abc" gives 12 and the bytes ab c0; bytes that get no digits stay zero. Text beyond a
// full buffer is not looked at.
int hex2bin(const char *text, const char *separators, void *buf, size_t size)
{
    unsigned char *out = static_cast<unsigned char *>(buf);
    memset(out, 0, size);
    if (!separators)
        separators = " ";
    size_t bits = 0;
    for (; *text && bits < size * 8; text++) {
        // Separators are accepted between bytes only, so "1 2" fails. The loop condition keeps NUL
        // away from strchr(), which would find it in any string.
        if (bits % 8 == 0 && strchr(separators, *text))
            continue;
        int v = hex_value(*text);
        if (v < 0)
            return -1;
        out[bits / 8] |= (unsigned char)(bits % 8 == 0 ? v << 4 : v);
        bits += 4;
    }
    return bits > INT_MAX ? INT_MAX : (int)bits;
}

// Appends to a bounded buffer with snprintf semantics.
struct textbuf {
    char *buf;
    size_t size;
    // Length the text would have without a limit, so it can exceed size.
    size_t len = 0;

    textbuf(char *b, size_t s) : buf(b), size(s)
    {
        if (size)
            buf[0] = '\0';
    }

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
    {
        // Once the buffer is full, room is 0 and vsnprintf() only counts. With size 8 and len 5
        // there are 3 bytes left, the NUL included.
        size_t room = len < size ? size - len : 0;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(room ? buf + len : nullptr, room, fmt, ap);
        va_end(ap);
        if (n > 0)
            len += (size_t)n;
    }
};

char *format_units(uint64_t value, unsigned flags, char *buf, size_t size, unsigned base,
                   const char *const units[7])
{
    unsigned i = 0;
    uint64_t scale = 1; // base^i
    // The limit is 1000 even for base 1024, so the number keeps to three digits: 1000 becomes 0.97
    // Ki. Stopping at the sixth step also keeps scale * 1000 within 64 bits.
    while (i < 6 && value >= scale * 1000) {
        scale *= base;
        i++;
    }
    uint64_t q = value / scale;
    bool fixed = flags & UNITS_FIXED;
    textbuf t(buf, size);

    if (i == 0 || q >= 100) {
        t.add(fixed ? "%4" PRIu64 : "%" PRIu64, q);
    } else {
        // Thousandths of the unit, cut off rather than rounded. Dividing by scale / base first
        // keeps the product small: 1536 in base 1024 leaves 512, which gives 500 and prints as
        // 1.50.
        uint64_t f = (value % scale) / (scale / base) * 1000 / base;
        if (q >= 10)
            t.add(fixed ? "%2" PRIu64 ".%01" PRIu64 : "%" PRIu64 ".%01" PRIu64, q, f / 100);
        else
            t.add("%" PRIu64 ".%02" PRIu64, q, f / 10);
    }
    // A value without prefix has a blank unit. Fixed output keeps that blank, so that columns line
    // up; otherwise at most one space follows the number.
    if (units[i][0] == ' ' && !fixed) {
        if (!(flags & UNITS_NOBLANK))
            t.add(" ");
    } else {
        t.add("%s%s", (flags & UNITS_NOBLANK) ? "" : " ", units[i]);
    }
    return buf;
}

static const char *const binary_units[7] = {"  ", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
static const char *const decimal_units[7] = {" ", "k", "M", "G", "T", "P", "E"};

char *format_binary_units(uint64_t value, unsigned flags, char *buf, size_t size)
{
    return format_units(value, flags, buf, size, 1024, binary_units);
}

char *format_decimal_units(uint64_t value, unsigned flags, char *buf, size_t size)
{
    return format_units(value, flags, buf, size, 1000, decimal_units);
}

namespace {
struct duration_unit {
    char name[8];
    // Seconds wrap at 60 into minutes and so on; a year is 52 weeks here, and the factor of 99
    // keeps its count to two digits.
    unsigned factor; // to the next unit
    uint64_t seconds;
};
constexpr duration_unit duration_units[6] = {
    {"second", 60, 1},         {"minute", 60, 60},         {"hour", 24, 3600},
    {"day", 7, 86400},         {"week", 52, 7 * 86400},    {"year", 99, 52 * 7 * 86400},
};
constexpr int duration_count = 6;

struct duration_parts {
    unsigned n[duration_count];
    int top;      // largest non-zero unit (0 for no time at all)
    int shown[duration_count];
    int nshown;
};

// Splits v into unit counts and picks the parts, from the top unit down to
// `low`, that fit in `width` columns.
void duration_choose(uint64_t v, int low, unsigned width, bool longstyle, duration_parts &d)
{
    d.top = 0;
    // Peels off one unit at a time: 3661 leaves 1 second, 1 minute and 1 hour, and top ends at the
    // hour.
    for (int u = 0; u < duration_count; u++) {
        d.n[u] = (unsigned)(v % duration_units[u].factor);
        v /= duration_units[u].factor;
        if (d.n[u])
            d.top = u;
    }
    // Rounding may carry past the wrap of the year count: keep the rounding unit.
    if (d.top < low)
        d.top = low;

    d.nshown = 0;
    size_t total = 0;
    for (int u = d.top; u >= low; u--) {
        // Zero counts in between are skipped, but the top unit and the seconds stay, so 3600 reads
        // 1h0s when there is room.
        if (d.n[u] == 0 && u != d.top && u != 0)
            continue;
        // One or two digits, plus a column for the unit letter or, in the long style, for the
        // space before the name.
        size_t part = (d.n[u] < 10 ? 1 : 2) + 1;
        if (longstyle)
            part += strlen(duration_units[u].name) + (d.n[u] != 1);
        size_t k = (size_t)d.nshown + 1;
        // Width of all separators for k parts: ", " between the earlier ones and " and " before
        // the last. Three parts need 2 + 5 = 7. As it depends on k, it is left out of total.
        size_t seps = longstyle && k >= 2 ? 2 * k + 1 : 0;
        if (total + part + seps > width)
            break;
        total += part;
        d.shown[d.nshown++] = u;
    }
}
} // namespace

char *format_duration(uint64_t seconds, unsigned width, char *buf, size_t size)
{
    textbuf t(buf, size);
    // Even the shortest part, such as 5s, takes two columns; textbuf has already made the result
    // empty.
    if (width <= 1)
        return buf;
    bool longstyle = width >= 18;

    duration_parts d;
    duration_choose(seconds, 0, width, longstyle, d);
    // Seconds were left out, so round to the lowest unit shown and choose again. In width 3, 3599
    // first gives 59m; adding 30 makes 3629, which reads 1h.
    if (d.nshown == 0 || d.shown[d.nshown - 1] != 0) {
        // Round to the lowest unit shown (or the one above the top when none fits).
        int unit = d.nshown ? d.shown[d.nshown - 1] : std::min(d.top + 1, duration_count - 1);
        uint64_t v = seconds + duration_units[unit].seconds / 2;
        // Saturate when rounding up wraps around.
        if (v < seconds)
            v = UINT64_MAX;
        duration_choose(v, unit, width, longstyle, d);
    }

    for (int i = 0; i < d.nshown; i++) {
        int u = d.shown[i];
        if (!longstyle) {
            t.add("%u%c", d.n[u], duration_units[u].name[0]);
            continue;
        }
        if (i > 0)
            t.add(i == d.nshown - 1 ? " and " : ", ");
        t.add("%u %s%s", d.n[u], duration_units[u].name, d.n[u] != 1 ? "s" : "");
    }
    if (size)
        buf[size - 1] = '\0';
    return buf;
}

// Reads a number with an optional fraction and suffix: 1.5k is 1500, 1Ki is 1024. Base 0 lets the
// integer part be hexadecimal or octal too. Overflow returns UINT64_MAX with ERANGE, so errno is
// cleared first and tells it from a real maximum.
uint64_t strtosize(const char *text, char **end)
{
    errno = 0;
    char *p;
    uint64_t value = strtoull(text, &p, 0);
    if (errno) {
        if (end)
            *end = p;
        return value;
    }

    // Up to 19 fraction digits, each scaled below; the rest are consumed unread.
    unsigned digits[19];
    int ndigits = 0;
    if (*p == '.') {
        for (p++; *p >= '0' && *p <= '9'; p++)
            if (ndigits < 19)
                digits[ndigits++] = (unsigned)(*p - '0');
    }

    uint64_t mult = 1;
    static constexpr char suffixes[] = "kmgtpe";
    const char *s = *p >= 'A' ? strchr(suffixes, *p | 0x20) : nullptr;
    if (s) {
        unsigned base = p[1] == 'i' ? 1024 : 1000;
        // The position in suffixes gives the power: m is second, so 2Mi is 2 * 1024 * 1024 =
        // 2097152. The largest, 1024^6, still fits in 64 bits.
        for (long e = s - suffixes + 1; e > 0; e--)
            mult *= base;
        p += base == 1024 ? 2 : 1;
    }
    if (end)
        *end = p;

    // Fraction = sum of d_k * mult / 10^k over a common denominator, exact in
    // 128 bits; digits finer than one unit count as d + 5 so that the
    // truncated result rounds to nearest.
    unsigned __int128 num = 0, den = 1;
    // For 1.5k num is 5 and den 10, so frac is 500. For 1.0005k the fourth digit is finer than one
    // unit and counts as 10, so frac is 1 and the result 1001.
    for (int k = 0; k < ndigits; k++) {
        den *= 10;
        unsigned d = digits[k] + (den > mult ? 5 : 0);
        num = num * 10 + d;
    }
    unsigned __int128 frac = (unsigned __int128)mult * num / den;

    uint64_t result;
    if (__builtin_mul_overflow(value, mult, &result) || frac > UINT64_MAX ||
        __builtin_add_overflow(result, (uint64_t)frac, &result)) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    return result;
}

// Returns out, or a constant empty string for a family other than IPv4 and IPv6, so use the return
// value rather than out.
const char *sockaddr_ntop(const struct sockaddr *sa, unsigned flags, char *out, size_t size)
{
    char addr[INET6_ADDRSTRLEN];
    unsigned port;
    const char *fmt;

    if (size > 0)
        out[0] = '\0';
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
        if (!inet_ntop(AF_INET, &sin->sin_addr, addr, sizeof(addr)))
            return out;
        port = ntohs(sin->sin_port);
        // Padding takes precedence over leaving out the port. With the bare "%s" the port argument
        // is passed but ignored, which printf allows.
        fmt = (flags & SOCKADDR_PADPORT) ? "%s:%-5u" : (flags & SOCKADDR_ADDRONLY) ? "%s" : "%s:%u";
    } else if (sa->sa_family == AF_INET6) {
        const struct sockaddr_in6 *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        if (!inet_ntop(AF_INET6, &sin6->sin6_addr, addr, sizeof(addr)))
            return out;
        port = ntohs(sin6->sin6_port);
        fmt = (flags & SOCKADDR_PADPORT) ? "[%s]:%-5u" : (flags & SOCKADDR_ADDRONLY) ? "%s" : "[%s]:%u";
    } else {
        return "";
    }
    if (size > 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        snprintf(out, size, fmt, addr, port);
#pragma GCC diagnostic pop
    }
    return out;
}

int sockaddr_compare(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return a->sa_family < b->sa_family ? -1 : 1;
    const void *aa, *ba;
    size_t alen;
    uint16_t ap, bp;
    if (a->sa_family == AF_INET) {
        auto x = reinterpret_cast<const struct sockaddr_in *>(a);
        auto y = reinterpret_cast<const struct sockaddr_in *>(b);
        aa = &x->sin_addr, ba = &y->sin_addr, alen = 4;
        ap = x->sin_port, bp = y->sin_port;
    } else if (a->sa_family == AF_INET6) {
        auto x = reinterpret_cast<const struct sockaddr_in6 *>(a);
        auto y = reinterpret_cast<const struct sockaddr_in6 *>(b);
        aa = &x->sin6_addr, ba = &y->sin6_addr, alen = 16;
        ap = x->sin6_port, bp = y->sin6_port;
    } else {
        return 0;
    }
    // A port of 0 on either side matches any port, and the addresses alone decide.
    if (ap && bp && ap != bp)
        return ap < bp ? -1 : 1;
    return memcmp(aa, ba, alen);
}

socklen_t sockaddr_len(const struct sockaddr *sa)
{
    switch (sa->sa_family) {
    case AF_UNIX:
        return sizeof(struct sockaddr_un);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    case AF_NETLINK:
        return sizeof(struct sockaddr_nl);
    case AF_PACKET:
        return sizeof(struct sockaddr_ll);
    // An unlisted family is given the IPv4 size.
    default:
        return sizeof(struct sockaddr_in);
    }
}

int mac_parse(uint8_t out[6], const char *text)
{
    memset(out, 0, 6);
    // Text too short for even one byte fails at once. On any failure out holds zeros from the
    // first byte that was not read.
    if (strnlen(text, 2) < 2)
        return -1;
    for (int i = 0; i < 6; i++) {
        // Separators are optional and may differ, so 001122334455 and 00:11-22.33:44:55 both pass,
        // but two in a row fail.
        if (i > 0 && *text && hex_value(*text) < 0)
            text++; // one separator of any kind
        int hi = hex_value(text[0]);
        // The second digit is read only after a valid first one, so the scan cannot run past the
        // terminator.
        int lo = hi < 0 ? -1 : hex_value(text[1]);
        if (lo < 0)
            return -1;
        out[i] = (uint8_t)(hi << 4 | lo);
        text += 2;
    }
    return 0;
}

void mac_mask_merge(uint8_t addr[6], uint8_t mask[6], const uint8_t other[6])
{
    for (int i = 0; i < 6; i++) {
        // Clears the mask bits in which the two addresses differ: 0x12 and 0x13 under 0xff leave
        // mask 0xfe and address 0x12. Cleared bits never return, so merging several addresses in
        // turn leaves what they all share.
        mask[i] &= (uint8_t) ~(addr[i] ^ other[i]);
        addr[i] &= mask[i];
    }
}

namespace {
// "100" .. "255"; values below 100 are the tail of "1xx".
struct byte_texts {
    char cell[156][4];
    constexpr byte_texts() : cell()
    {
        for (int i = 0; i < 156; i++) {
            int v = 100 + i;
            cell[i][0] = (char)('0' + v / 100);
            cell[i][1] = (char)('0' + v / 10 % 10);
            cell[i][2] = (char)('0' + v % 10);
            cell[i][3] = '\0';
        }
    }
};
constexpr byte_texts byte_table;
} // namespace

const char *byte_to_str(uint8_t b)
{
    if (b >= 100)
        return byte_table.cell[b - 100];
    // Skips the leading digits: 42 points at the "42" of "142", and 7 at the last digit of "107".
    // The text is static, so several results can be used at once.
    return byte_table.cell[b] + (b < 10 ? 2 : 1);
}

// The result points into path and is empty when path ends in a slash.
const char *path_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
