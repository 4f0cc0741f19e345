// The command lexer: context-sensitive (a keyword may make the next word a
// plain string), and one word may give several tokens ("10.0.0.1:5000" is an
// address, a colon and a number).  Text that would not fit its field is
// refused here rather than cut.
#include <arpa/inet.h>
#include <net/if.h>

#include <cctype>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "libcommon/strings.h"
#include "libvantreld/vantreld_msg.h"

#include "vtr_grammar.h"
#include "vtr_lex.h"

namespace
{

// Turns the words of a command into tokens for the generated parser and gets a filled request
// back. vtr_parse clears the request, sets up a scanner on its own stack and runs vtr_yyparse with
// it; vtr_lex then yields one token a call, storing the token's value for the parser and keeping
// position and mode in the scanner for the next call. The tests in vtr_lex overlap, so their order
// is part of the command syntax. A request that parsed belongs to the caller, who releases it with
// vtr_request_free.
constexpr const char *DELIMITERS = "+:/[]";
constexpr const char *MAC_CHARS = "abcdefABCDEF0123456789:-";
constexpr const char *IPV4_CHARS = "0123456789.";
constexpr const char *IPV6_CHARS = "abcdefABCDEF0123456789.:";
// Text lengths leave out the NUL, so buffers add one. A MAC is six pairs and five separators, 12 +
// 5 = 17; the longest IPv6 text is six groups of four with their colons, 30, plus an IPv4 tail of
// 15.
constexpr size_t MAC_TEXT = 17;
constexpr size_t IPV4_TEXT_MAX = 15;
constexpr size_t IPV6_TEXT_MAX = 45;
constexpr size_t FLOW_ID_TEXT = 25;
constexpr uint32_t DEVICE_BIT = 0x80000000u;

// Matching is case-sensitive, so each accepted spelling needs its own entry: "mbps" and "Mbps"
// share a token, while "MBPS" is no keyword.
constexpr struct vtr_keyword keywords[] = {
    {"configure", VTR_TOK_K_CONFIGURE},
    {"commit", VTR_TOK_K_COMMIT},
    {"check", VTR_TOK_K_CHECK},
    {"info", VTR_TOK_K_INFO},
    {"band", VTR_TOK_K_BAND},
    {"log", VTR_TOK_K_LOG},
    {"level", VTR_TOK_K_LEVEL},
    {"module", VTR_TOK_K_MODULE},
    {"modules", VTR_TOK_K_MODULES},
    {"trace", VTR_TOK_K_TRACE},
    {"memory", VTR_TOK_K_MEMORY},
    {"dev", VTR_TOK_K_DEV},
    {"devices", VTR_TOK_K_DEVICES},
    {"sock", VTR_TOK_K_SOCK},
    {"sockets", VTR_TOK_K_SOCKETS},
    {"node", VTR_TOK_K_NODE},
    {"nodes", VTR_TOK_K_NODES},
    {"flow", VTR_TOK_K_FLOW},
    {"flows", VTR_TOK_K_FLOWS},
    {"entry", VTR_TOK_K_ENTRY},
    {"xdp", VTR_TOK_K_XDP},
    {"add", VTR_TOK_K_ADD},
    {"remove", VTR_TOK_K_REMOVE},
    {"show", VTR_TOK_K_SHOW},
    {"dump", VTR_TOK_K_DUMP},
    {"tune", VTR_TOK_K_TUNE},
    {"tap", VTR_TOK_K_TAP},
    {"divert", VTR_TOK_K_DIVERT},
    {"listen", VTR_TOK_K_LISTEN},
    {"manage", VTR_TOK_K_MANAGE},
    {"bind", VTR_TOK_K_BIND},
    {"to", VTR_TOK_K_TO},
    {"chain", VTR_TOK_K_CHAIN},
    {"inet", VTR_TOK_K_INET},
    {"inet6", VTR_TOK_K_INET6},
    {"mac", VTR_TOK_K_MAC},
    {"phy", VTR_TOK_K_PHY},
    {"channel", VTR_TOK_K_CHANNEL},
    {"none", VTR_TOK_K_NONE},
    {"proto", VTR_TOK_K_PROTO},
    {"sta", VTR_TOK_K_STA},
    {"bssid", VTR_TOK_K_BSSID},
    {"encap", VTR_TOK_K_ENCAP},
    {"radio", VTR_TOK_K_RADIO},
    {"radiotap", VTR_TOK_K_RADIOTAP},
    {"ethernet", VTR_TOK_K_ETHERNET},
    {"udpip", VTR_TOK_K_UDPIP},
    {"udp", VTR_TOK_K_UDP},
    // The usage text names the 802.11-over-UDP tunnel "native".
    {"native", VTR_TOK_K_UDP},
    {"tunnel", VTR_TOK_K_TUNNEL},
    {"route", VTR_TOK_K_ROUTE},
    {"service", VTR_TOK_K_SERVICE},
    {"station", VTR_TOK_K_STATION},
    {"geneve", VTR_TOK_K_GENEVE},
    {"vxlan", VTR_TOK_K_VXLAN},
    {"gre", VTR_TOK_K_GRE},
    {"pmtu", VTR_TOK_K_PMTU},
    {"policer", VTR_TOK_K_POLICER},
    {"shaper", VTR_TOK_K_SHAPER},
    {"filter", VTR_TOK_K_FILTER},
    {"breakout", VTR_TOK_K_BREAKOUT},
    {"vni", VTR_TOK_K_VNI},
    {"rules", VTR_TOK_K_RULES},
    {"rule", VTR_TOK_K_RULE},
    {"clear", VTR_TOK_K_CLEAR},
    {"url", VTR_TOK_K_URL},
    {"redirect", VTR_TOK_K_REDIRECT},
    {"limit", VTR_TOK_K_LIMIT},
    {"limits", VTR_TOK_K_LIMITS},
    {"rate", VTR_TOK_K_RATE},
    {"burst", VTR_TOK_K_BURST},
    {"volume", VTR_TOK_K_VOLUME},
    {"in", VTR_TOK_K_IN},
    {"out", VTR_TOK_K_OUT},
    {"resequence", VTR_TOK_K_RESEQUENCE},
    {"isolation", VTR_TOK_K_ISOLATION},
    {"bps", VTR_TOK_K_BPS},
    {"kbps", VTR_TOK_K_KBPS},
    {"mbps", VTR_TOK_K_MBPS},
    {"Mbps", VTR_TOK_K_MBPS},
    {"gbps", VTR_TOK_K_GBPS},
    {"Gbps", VTR_TOK_K_GBPS},
    {"kb", VTR_TOK_K_KB},
    {"kB", VTR_TOK_K_KB},
    {"mb", VTR_TOK_K_MB},
    {"MB", VTR_TOK_K_MB},
    {"gb", VTR_TOK_K_GB},
    {"GB", VTR_TOK_K_GB},
    {"kib", VTR_TOK_K_KIB},
    {"kiB", VTR_TOK_K_KIB},
    {"mib", VTR_TOK_K_MIB},
    {"MiB", VTR_TOK_K_MIB},
    {"gib", VTR_TOK_K_GIB},
    {"GiB", VTR_TOK_K_GIB},
    {"ssid", VTR_TOK_K_SSID},
    {"cipher", VTR_TOK_K_CIPHER},
    {"wpa", VTR_TOK_K_WPA},
    {"rsn", VTR_TOK_K_RSN},
    {"rsn256", VTR_TOK_K_RSN256},
    {"ft", VTR_TOK_K_FT},
    {"tkip", VTR_TOK_K_TKIP},
    {"ccmp", VTR_TOK_K_CCMP},
    {"key", VTR_TOK_K_KEY},
    {"idle", VTR_TOK_K_IDLE},
};
static_assert(std::size(keywords) == 104);

// Keywords after which the next word is taken whole as a string.
bool opens_string(int token)
{
    // These words are followed by free text, such as a name, that may itself look like a keyword,
    // number or address: in "to log" the second word is a string, not the log keyword.
    switch (token) {
    case VTR_TOK_K_DEV:
    case VTR_TOK_K_MEMORY:
    case VTR_TOK_K_XDP:
    case VTR_TOK_K_RADIO:
    case VTR_TOK_K_INFO:
    case VTR_TOK_K_TO:
    case VTR_TOK_K_SSID:
    case VTR_TOK_K_KEY:
        return true;
    default:
        return false;
    }
}

// The rest of the word as a string token; refused when longer than the field.
int take_text(struct vtr_scanner *s, VTR_YYSTYPE *value, int token)
{
    size_t len = strlen(s->cur);
    if (len > VTR_TEXT_MAX)
        return VTR_LEX_REFUSED;
    // The copy includes the NUL, so the text field must hold VTR_TEXT_MAX + 1 bytes.
    memcpy(value->text, s->cur, len + 1);
    s->cur += len;
    return token;
}

// Six hexadecimal pairs with ':' or '-' between them.
bool mac_text(const char *p)
{
    // Positions 2, 5, 8, 11 and 14 must be separators. A NUL fails both tests, so a short string
    // ends the loop before it is overrun.
    for (size_t i = 0; i < MAC_TEXT; i++) {
        bool separator = i % 3 == 2;
        if (separator ? p[i] != ':' && p[i] != '-' : !isxdigit((unsigned char)p[i]))
            return false;
    }
    return true;
}

// "<prefix><decimal>" exactly over `len` bytes, fitting 32 bits; -1 otherwise.
int64_t numbered(const char *p, size_t len, const char *prefix)
{
    // The two negative results differ: -1 means the text has another form and the caller may try
    // something else, -2 means the number is too large and the caller refuses it. With prefix
    // "node", "node5" gives 5, "nodes" gives -1 and "node4294967296" gives -2.
    size_t plen = strlen(prefix);
    if (len <= plen || strncmp(p, prefix, plen) != 0)
        return -1;
    uint64_t v = 0;
    for (size_t i = plen; i < len; i++) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + unsigned(p[i] - '0');
        // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and
        // the 64-bit sum cannot wrap.
        if (v > UINT32_MAX)
            return -2;
    }
    return int64_t(v);
}

} // namespace

const struct vtr_keyword *vtr_keyword_lookup(const char *text, size_t len)
{
    // The length must match as well: "node" is not found in "nodes", nor "rsn" in "rsn256".
    for (const auto &k : keywords)
        if (strlen(k.name) == len && memcmp(k.name, text, len) == 0)
            return &k;
    return nullptr;
}

void vtr_lex_init(int count, char *const *words, struct vtr_scanner *s)
{
    s->words = words;
    s->count = count;
    s->index = 0;
    // With no words `cur` is null; vtr_lex tests the index first and never reads it.
    s->cur = count > 0 ? words[0] : nullptr;
    s->mode = VTR_LEX_NORMAL;
}

int vtr_lex(VTR_YYSTYPE *value, struct vtr_scanner *s)
{
    // Next word with something left in it.
    for (;;) {
        // End of input is token 0. The index stays at the count, so further calls return 0 again.
        if (s->index >= s->count)
            return 0;
        s->cur += strspn(s->cur, " \t");
        if (*s->cur != '\0')
            break;
        if (++s->index < s->count)
            s->cur = s->words[s->index];
    }
    const char *p = s->cur;

    if (s->mode == VTR_LEX_STRING) {
        // The mode covers one token only and is reset even if the text is then refused.
        s->mode = VTR_LEX_NORMAL;
        return take_text(s, value, VTR_TOK_STRING);
    }
    // Unlike string mode, this one is never left, so all later words are signs and names:
    // "-vantreld" gives '-' and then the string "vantreld".
    if (s->mode == VTR_LEX_MODULE) {
        if (*p == '+' || *p == '-') {
            s->cur++;
            return *p;
        }
        return take_text(s, value, VTR_TOK_STRING);
    }

    // A word the rule parser takes whole is a rule wherever it stands.
    if (ipfw_parse_rule(&s->rule, p, 0) == 0) {
        s->cur += strlen(p);
        return VTR_TOK_RULE;
    }
    if (strncmp(p, "http://", 7) == 0 || strncmp(p, "https://", 8) == 0)
        return take_text(s, value, VTR_TOK_URL);

    if (strspn(p, MAC_CHARS) == MAC_TEXT && mac_text(p)) {
        char text[MAC_TEXT + 1];
        memcpy(text, p, MAC_TEXT);
        text[MAC_TEXT] = '\0';
        if (mac_parse(value->mac, text) == 0) {
            s->cur += MAC_TEXT;
            return VTR_TOK_MAC;
        }
    }

    // Addresses: a longer run of their characters is no address, never the
    // start of one.
    size_t n = strspn(p, IPV4_CHARS);
    if (n > 0 && n <= IPV4_TEXT_MAX) {
        char text[IPV4_TEXT_MAX + 1];
        memcpy(text, p, n);
        text[n] = '\0';
        // inet_pton wants all four parts, so a plain "5000" or "1.5" fails here and is read as a
        // number further down.
        if (inet_pton(AF_INET, text, value->addr) == 1) {
            s->cur += n;
            return VTR_TOK_IPV4;
        }
    }
    n = strspn(p, IPV6_CHARS);
    if (n > 0 && n <= IPV6_TEXT_MAX) {
        char text[IPV6_TEXT_MAX + 1];
        memcpy(text, p, n);
        text[n] = '\0';
        // Words such as "add" consist of these characters too and fall through to the keywords. A
        // port after an IPv6 address needs brackets, since "::1:5000" is itself a valid address;
        // "[::1]:5000" is split at the brackets.
        if (inet_pton(AF_INET6, text, value->addr) == 1) {
            s->cur += n;
            return VTR_TOK_IPV6;
        }
    }

    if (vantreld_flow_id_parse(p, &value->flowid) == 0) {
        // The step is fixed, so it relies on an accepted ID being exactly this long.
        s->cur += FLOW_ID_TEXT;
        return VTR_TOK_FLOWID;
    }

    // strchr would match a NUL as well, but the loop above stops only at a non-empty rest. Past
    // this test the first character is no delimiter, so `len` is at least 1.
    if (strchr(DELIMITERS, *p)) {
        s->cur++;
        return *p;
    }

    size_t len = strcspn(p, DELIMITERS);
    if (const struct vtr_keyword *k = vtr_keyword_lookup(p, len)) {
        s->cur += len;
        if (opens_string(k->token))
            s->mode = VTR_LEX_STRING;
        else if (k->token == VTR_TOK_K_MODULE)
            s->mode = VTR_LEX_MODULE;
        return k->token;
    }

    int64_t id = numbered(p, len, "node");
    if (id != -1) {
        if (id < 0)
            return VTR_LEX_REFUSED;
        value->num = uint32_t(id);
        s->cur += len;
        return VTR_TOK_NODE;
    }
    // Bit 31 marks a device: a larger index cannot be told from it.
    id = numbered(p, len, "dev");
    if (id != -1) {
        if (id < 0 || id >= int64_t(DEVICE_BIT))
            return VTR_LEX_REFUSED;
        // "dev3" becomes 0x80000003, which keeps it apart from node 3 in the same field. This form
        // comes before the interface lookup, so an interface named "dev3" is not found by that
        // name.
        value->num = uint32_t(id) | DEVICE_BIT;
        s->cur += len;
        return VTR_TOK_DEVICE;
    }
    // An interface name may hold the delimiter characters: the whole rest
    // of the word is looked up.
    size_t rest = strlen(p);
    if (rest <= VTR_IFNAME_MAX) {
        // The result depends on the running system: the same word is a device only while such an
        // interface exists.
        unsigned ifindex = if_nametoindex(p);
        if (ifindex != 0 && ifindex < DEVICE_BIT) {
            value->num = ifindex | DEVICE_BIT;
            s->cur += rest;
            return VTR_TOK_DEVICE;
        }
    }

    // Only text starting with a digit goes on, which keeps signs, "inf" and "nan" from the C
    // conversions. The cast keeps bytes above 127 from becoming negative tokens.
    if (*p < '0' || *p > '9') {
        s->cur++;
        return (unsigned char)*p;
    }

    // A number too large for 32 bits is read as a real, which no count,
    // port or identifier accepts.
    char *end;
    // strtoull does not clear errno on success, so an older ERANGE would reject a good number.
    errno = 0;
    // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8. In "08" it stops after
    // the 0, so strtod reads the word as the real 8.
    unsigned long long v = strtoull(p, &end, 0);
    if (end == p + len && errno != ERANGE && v <= UINT32_MAX) {
        value->num = uint32_t(v);
        s->cur += len;
        return VTR_TOK_NUMBER;
    }
    double d = strtod(p, &end);
    // The conversion must end where the word does. "100kbps" fails both and yields just the
    // character '1', so a unit has to be a separate word.
    if (end == p + len) {
        value->real = d;
        s->cur += len;
        return VTR_TOK_FLOAT;
    }
    s->cur++;
    return (unsigned char)*p;
}

int vtr_parse(int argc, char *const *argv, struct vtr_request *request)
{
    *request = {};
    struct vtr_scanner scanner;
    // The first word is skipped whatever it holds; callers put the program name or any filler
    // there.
    vtr_lex_init(argc > 1 ? argc - 1 : 0, argc > 1 ? argv + 1 : argv, &scanner);
    if (vtr_yyparse(&scanner, request) != 0) {
        // Releases links gathered before the error. The request is then zeroed, so a caller may
        // free it again after a failure.
        vtr_request_free(request);
        *request = {};
        return -1;
    }
    return 0;
}

void vtr_request_free(struct vtr_request *request)
{
    // `u.node` may be read only under this kind. Clearing the pointer and count makes a second
    // call harmless, as free accepts null.
    if (request->kind == VTR_ADD_NODE) {
        free(request->u.node.links);
        request->u.node.links = nullptr;
        request->u.node.num_links = 0;
    }
}
