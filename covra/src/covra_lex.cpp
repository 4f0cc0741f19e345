// The command lexer: context modes make names, SSIDs, passphrases and pool
// names literal words and keys hex, whatever they look like; everything else
// is a MAC address, a keyword, a number or a word.  Text that would not fit
// its field is refused here rather than cut.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libcommon/strings.h"

#include "covra_grammar.h"
#include "covra_lex.h"

const struct covra_keyword covra_keywords[COVRA_KEYWORDS] = {
    {"configure", COVRA_TOK_K_CONFIGURE},
    {"commit", COVRA_TOK_K_COMMIT},
    {"check", COVRA_TOK_K_CHECK},
    {"list", COVRA_TOK_K_LIST},
    {"show", COVRA_TOK_K_SHOW},
    {"add", COVRA_TOK_K_ADD},
    {"remove", COVRA_TOK_K_REMOVE},
    {"set", COVRA_TOK_K_SET},
    {"enable", COVRA_TOK_K_SET},
    {"unset", COVRA_TOK_K_UNSET},
    {"disable", COVRA_TOK_K_UNSET},
    {"listen", COVRA_TOK_K_LISTEN},
    {"log", COVRA_TOK_K_LOG},
    {"level", COVRA_TOK_K_LEVEL},
    {"option", COVRA_TOK_K_OPTION},
    {"module", COVRA_TOK_K_MODULE},
    {"modules", COVRA_TOK_K_MODULES},
    {"trace", COVRA_TOK_K_TRACE},
    {"pid", COVRA_TOK_K_PID},
    {"date", COVRA_TOK_K_DATE},
    {"file", COVRA_TOK_K_FILE},
    {"line", COVRA_TOK_K_LINE},
    {"keys", COVRA_TOK_K_KEYS},
    {"offload", COVRA_TOK_K_OFFLOAD},
    {"memory", COVRA_TOK_K_MEMORY},
    {"allocations", COVRA_TOK_K_ALLOCATIONS},
    {"port", COVRA_TOK_K_PORT},
    {"ports", COVRA_TOK_K_PORTS},
    {"device", COVRA_TOK_K_DEVICE},
    {"devices", COVRA_TOK_K_DEVICES},
    {"control", COVRA_TOK_K_CONTROL},
    {"controls", COVRA_TOK_K_CONTROLS},
    {"radio", COVRA_TOK_K_RADIO},
    {"radios", COVRA_TOK_K_RADIOS},
    {"service", COVRA_TOK_K_SERVICE},
    {"services", COVRA_TOK_K_SERVICES},
    {"vif", COVRA_TOK_K_VIF},
    {"vifs", COVRA_TOK_K_VIFS},
    {"vap", COVRA_TOK_K_VAP},
    {"vaps", COVRA_TOK_K_VAPS},
    {"flow", COVRA_TOK_K_FLOW},
    {"flows", COVRA_TOK_K_FLOWS},
    {"bindings", COVRA_TOK_K_BINDINGS},
    {"survey", COVRA_TOK_K_SURVEY},
    {"surveys", COVRA_TOK_K_SURVEYS},
    {"bssid", COVRA_TOK_K_BSSID},
    {"client", COVRA_TOK_K_CLIENT},
    {"band", COVRA_TOK_K_BAND},
    {"2ghz", COVRA_TOK_K_2GHZ},
    {"5ghz", COVRA_TOK_K_5GHZ},
    {"power", COVRA_TOK_K_POWER},
    {"limit", COVRA_TOK_K_LIMIT},
    {"channel", COVRA_TOK_K_CHANNEL},
    {"tuning", COVRA_TOK_K_TUNING},
    {"auto", COVRA_TOK_K_AUTO},
    {"adaptive", COVRA_TOK_K_ADAPTIVE},
    {"width", COVRA_TOK_K_WIDTH},
    {"20mhz", COVRA_TOK_K_20MHZ},
    {"40mhz", COVRA_TOK_K_40MHZ},
    {"80mhz", COVRA_TOK_K_80MHZ},
    {"160mhz", COVRA_TOK_K_160MHZ},
    {"phy", COVRA_TOK_K_PHY},
    {"mode", COVRA_TOK_K_MODE},
    {"basic", COVRA_TOK_K_BASIC},
    {"dsss", COVRA_TOK_K_DSSS},
    {"hr", COVRA_TOK_K_HR},
    {"ofdm", COVRA_TOK_K_OFDM},
    {"erp", COVRA_TOK_K_ERP},
    {"ht", COVRA_TOK_K_HT},
    {"vht", COVRA_TOK_K_VHT},
    {"key", COVRA_TOK_K_KEY},
    {"ssid", COVRA_TOK_K_SSID},
    {"timeout", COVRA_TOK_K_TIMEOUT},
    {"visibility", COVRA_TOK_K_VISIBILITY},
    {"broadcast", COVRA_TOK_K_BROADCAST},
    {"unicast", COVRA_TOK_K_UNICAST},
    {"hidden", COVRA_TOK_K_HIDDEN},
    {"auth", COVRA_TOK_K_AUTH},
    {"cipher", COVRA_TOK_K_CIPHER},
    {"group", COVRA_TOK_K_GROUP},
    {"rekey", COVRA_TOK_K_REKEY},
    {"time", COVRA_TOK_K_TIME},
    {"packets", COVRA_TOK_K_PACKETS},
    {"strict", COVRA_TOK_K_STRICT},
    {"psk", COVRA_TOK_K_PSK},
    {"psk256", COVRA_TOK_K_PSK256},
    {"ft", COVRA_TOK_K_FT},
    {"wpa", COVRA_TOK_K_WPA},
    {"rsn", COVRA_TOK_K_RSN},
    {"tkip", COVRA_TOK_K_TKIP},
    {"ccmp", COVRA_TOK_K_CCMP},
    {"passphrase", COVRA_TOK_K_PASSPHRASE},
    {"mobility-domain", COVRA_TOK_K_MOBILITY_DOMAIN},
    {"over-ds", COVRA_TOK_K_OVER_DS},
};

namespace
{

constexpr size_t MAC_TEXT = 17;
constexpr const char *MAC_CHARS = "0123456789abcdefABCDEF:-";

// Six hexadecimal pairs with one ':' or '-' between them: mac_parse alone
// would take "0011223344556677-" as a MAC and drop the rest.
bool mac_form(const char *p)
{
    for (size_t i = 0; i < MAC_TEXT; i++) {
        bool separator = i % 3 == 2;
        if (separator ? p[i] != ':' && p[i] != '-' : !isxdigit((unsigned char)p[i]))
            return false;
    }
    return true;
}

const struct covra_keyword *keyword(const char *text)
{
    for (const auto &k : covra_keywords)
        if (strcmp(k.name, text) == 0)
            return &k;
    return nullptr;
}

// The whole rest as a number: false when it is not one or overflows.
bool number(const char *p, int64_t *out)
{
    if (*p != '-' && !isdigit((unsigned char)*p))
        return false;
    int saved = errno;
    errno = 0;
    char *end;
    long long v = strtoll(p, &end, 0);
    bool ok = *end == '\0' && end != p && errno != ERANGE;
    errno = saved;
    if (ok)
        *out = v;
    return ok;
}

// The rest of the word as a WORD; a word too long for the field is refused,
// not cut: a cut name can name another object.
int take_word(struct covra_scanner *s, COVRA_YYSTYPE *value)
{
    size_t len = strlen(s->cur);
    if (len > COVRA_TEXT_MAX) {
        errno = ENAMETOOLONG;
        return COVRA_TOK_COVRA_YYUNDEF;
    }
    // Zero-padded: the parser copies the whole field.
    memset(value->text, 0, sizeof(value->text));
    memcpy(value->text, s->cur, len);
    s->cur += len;
    return COVRA_TOK_WORD;
}

// The rest of the word as hex digits, blanks allowed between bytes: 1 to
// 512 bits give a HEX; anything else is left unread and ends the input.
int take_hex(struct covra_scanner *s, COVRA_YYSTYPE *value)
{
    // One byte more than a HEX holds, so that longer text is seen, not cut.
    uint8_t bytes[COVRA_HEX_MAX + 1];
    int bits = hex2bin(s->cur, nullptr, bytes, sizeof(bytes));
    if (bits <= 0 || bits > int(8 * COVRA_HEX_MAX))
        return COVRA_TOK_YYEOF;
    memcpy(value->hex.bytes, bytes, COVRA_HEX_MAX);
    value->hex.bits = (uint32_t)bits;
    s->cur += strlen(s->cur);
    return COVRA_TOK_HEX;
}

int scan(struct covra_scanner *s, COVRA_YYSTYPE *value)
{
    // The next word with something left in it.
    for (;;) {
        if (s->index >= s->count)
            return COVRA_TOK_YYEOF;
        s->cur += strspn(s->cur, " \t");
        if (*s->cur != '\0')
            break;
        if (++s->index < s->count)
            s->cur = s->words[s->index];
    }
    const char *p = s->cur;

    if (s->mode == COVRA_LEX_WORD)
        return take_word(s, value);
    if (s->mode == COVRA_LEX_HEX)
        return take_hex(s, value);

    // A MAC is a run of exactly 17 of its characters; the rest of the word,
    // if any, is the next token's.
    if (strspn(p, MAC_CHARS) == MAC_TEXT && mac_form(p)) {
        char text[MAC_TEXT + 1];
        memcpy(text, p, MAC_TEXT);
        text[MAC_TEXT] = '\0';
        if (mac_parse(value->mac, text) == 0) {
            s->cur += MAC_TEXT;
            return COVRA_TOK_MAC;
        }
    }
    if (const struct covra_keyword *k = keyword(p)) {
        s->cur += strlen(p);
        return k->token;
    }
    if (number(p, &value->num)) {
        s->cur += strlen(p);
        return COVRA_TOK_NUMBER;
    }
    return take_word(s, value);
}

// The mode of the token after `s->last[0]`.
int next_mode(const struct covra_scanner *s)
{
    const int *t = s->last;
    switch (t[0]) {
    case COVRA_TOK_K_CONTROL:
        return t[1] == COVRA_TOK_K_POWER ? COVRA_LEX_NORMAL : COVRA_LEX_WORD;
    case COVRA_TOK_K_RADIO:
    case COVRA_TOK_K_SERVICE:
    case COVRA_TOK_K_VIF:
    case COVRA_TOK_K_PASSPHRASE:
    case COVRA_TOK_K_SSID:
    case COVRA_TOK_K_MEMORY:
        return COVRA_LEX_WORD;
    case COVRA_TOK_K_VAP:
        // "set service NAME vap IF"; "show service NAME vap" takes a MAC.
        return t[1] == COVRA_TOK_WORD && t[2] == COVRA_TOK_K_SERVICE && t[3] == COVRA_TOK_K_SET
                   ? COVRA_LEX_WORD
                   : COVRA_LEX_NORMAL;
    case COVRA_TOK_K_KEY:
        return COVRA_LEX_HEX;
    default:
        return COVRA_LEX_NORMAL;
    }
}

} // namespace

static_assert(std::size(covra_keywords) == 94);

void covra_lex_init(int count, char *const *words, struct covra_scanner *s)
{
    *s = {};
    s->words = words;
    s->count = count;
    s->cur = count > 0 ? words[0] : nullptr;
    s->mode = COVRA_LEX_NORMAL;
}

bool covra_lex_rest(struct covra_scanner *s)
{
    for (; s->index < s->count; s->cur = ++s->index < s->count ? s->words[s->index] : nullptr)
        if (s->cur[strspn(s->cur, " \t")] != '\0')
            return true;
    return false;
}

int covra_yylex(COVRA_YYSTYPE *value, struct covra_scanner *s)
{
    int token = scan(s, value);
    memmove(s->last + 1, s->last, sizeof(s->last) - sizeof(s->last[0]));
    s->last[0] = token;
    s->mode = next_mode(s);
    return token;
}

int covra_parse(int count, char *const *words, struct covra_cmd *cmd)
{
    *cmd = {};
    errno = 0;
    struct covra_scanner scanner;
    covra_lex_init(count > 1 ? count - 1 : 0, count > 1 ? words + 1 : words, &scanner);
    if (covra_yyparse(&scanner, cmd) != 0)
        return -1;
    // A word the hex mode would not read ends the input early: "unset
    // control HOST key junk" is no command.
    if (covra_lex_rest(&scanner))
        return -1;
    return 0;
}
