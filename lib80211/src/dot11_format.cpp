// Log rendering of elements, frames and EAPOL-Key frames.
#include "lib80211/dot11_format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"
#include "libcommon/strings.h"

namespace
{

// A bounded, always terminated text being appended to.
struct text {
    // Borrowed from the caller. `len` excludes the terminator and stays below `size` unless `size`
    // is 0, in which case nothing is written at all.
    char *buf;
    size_t size;
    size_t len = 0;

    text(char *b, size_t s) : buf(b), size(s)
    {
        if (size != 0)
            buf[0] = '\0';
    }
    // One byte is kept for the terminator, so a 10-byte buffer is full at 9 characters.
    bool full() const { return size == 0 || len + 1 >= size; }

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
    {
        if (full())
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote. With 4 bytes left and 10
        // wanted, `len` becomes size - 1, so it keeps pointing at the terminator.
        if (n > 0)
            len = len + (size_t)n < size ? len + (size_t)n : size - 1;
    }
    void add_str(const char *s) { add("%s", s); }
    // Replaces the last character written when it is `from`; otherwise, as
    // when nothing fits any more, appends `to` as far as it fits.
    void replace_last(char from, const char *to)
    {
        if (len > 0 && buf[len - 1] == from) {
            len--;
            buf[len] = '\0';
        }
        add_str(to);
    }
};

// Indexed by the four subtype bits. An empty string is a valid entry, so callers always get a
// printable pointer.
constexpr const char *mgmt_names[16] = {
    "Assoc-Req", "Assoc-Resp", "Reassoc-Req", "Reassoc-Resp", "Probe-Req", "Probe-Resp",
    "",          "",           "Beacon",      "ATIM",         "Disassoc",  "Auth",
    "Deauth",    "Action",     "Action-NoACK", "15"};
constexpr const char *ctl_names[16] = {"",     "CF-End-Ack", "",     "",        "BF-Rpt-Poll",
                                       "VHT-NDP", "Ctl-Ext", "Ctl-Wrap", "BAR",  "BACK",
                                       "PS-Poll", "RTS",     "CTS",      "ACK",  "CF-End",
                                       "15"};
constexpr const char *ctl_ext_names[16] = {"",         "",        "Poll",      "SPR",
                                           "Grant",    "DMG-CTS", "DMG-DTS",   "Grant-ACK",
                                           "SSW",      "SSW-Feedback", "SSW-ACK", "11",
                                           "12",       "13",      "14",        "15"};
constexpr const char *data_names[16] = {
    "Data",     "Data-CF-Ack",     "Data-CF-Poll",     "Data-CF-Ack-Poll",
    "Nullfunc", "CF-Ack",          "CF-Poll",          "CF-Ack-Poll",
    "QoS-Data", "QoS-Data-CF-Ack", "QoS-Data-CF-Poll", "QoS-Data-CF-Ack-Poll",
    "QoS-Nullfunc", "",            "QoS-CF-Poll",      "QoS-CF-Ack-Poll"};
constexpr const char *number_names[16] = {"0", "1", "2",  "3",  "4",  "5",  "6",  "7",
                                          "8", "9", "10", "11", "12", "13", "14", "15"};

// Indexed by category; a null entry makes ieee80211_action_name print the number instead.
constexpr const char *action_names[22] = {
    "Spectrum-Mgt", "QoS", "DLS", "BACK", "Public", "Radio-Measure", "FT", "HT",
    "SA-Query", "Public-Prot", "WNM", "WNM-Unprot", "TDLS", "Mesh", "Multihop", "Self-Prot",
    nullptr, "WMM", nullptr, nullptr, nullptr, "VHT"};
// Same order and size as action_names, since one index is used for either table.
constexpr const char *action_error_names[22] = {
    "Error(Spectrum-Mgt)", "Error(QoS)", "Error(DLS)", "Error(BACK)", "Error(Public)",
    "Error(Radio-Measure)", "Error(FT)", "Error(HT)", "Error(SA-Query)", "Error(Public-Prot)",
    "Error(WNM)", "Error(WNM-Unprot)", "Error(TDLS)", "Error(Mesh)", "Error(Multihop)",
    "Error(Self-Prot)", nullptr, "Error(WMM)", nullptr, nullptr, nullptr, "Error(VHT)"};

constexpr const char *ft_action_names[5] = {"", "Req", "Resp", "Confirm", "Ack"};

struct named_index {
    uint16_t index;
    const char *short_name;
    const char *long_name;
};

// One row per known element. Rows up to 255 are plain element IDs, the next block holds extension
// IDs moved up by a base (HE Capabilities, extension 35, is 291), and rows from 512 are vendor
// elements and KDEs told apart by dot11_ie_index_of.
constexpr named_index ie_names[] = {
    {0, "SSID", "SSID"},
    {1, "Rates", "Supported Rates"},
    {2, "FH", "FH Parameter Set"},
    {3, "DS", "DS Parameter Set"},
    {4, "CF", "CF Parameter Set"},
    {5, "TIM", "TIM"},
    {7, "Country", "Country"},
    {8, "HP-Parm", "HP Parameters"},
    {9, "HP-Pat", "HP Pattern Table"},
    {11, "Load", "BSS Load"},
    {12, "EDCA", "EDCA Parameter Set"},
    {32, "Pwr-Con", "Power Constraint"},
    {33, "Pwr-Cap", "Power Capability"},
    {34, "TPC-Req", "TPC Request"},
    {35, "TPC-Rpt", "TPC Report"},
    {36, "Supp-Ch", "Supported Channels"},
    {37, "CSA", "Channel Switch Announcement"},
    {38, "Ms-Req", "Measurement Request"},
    {39, "Ms Rpt", "Measurement Report"},
    {40, "Quiet", "Quiet"},
    {42, "ERP", "ERP Information"},
    {45, "HT-Cap", "HT Capabilities"},
    {46, "QoS", "QoS Capability"},
    {48, "RSN", "RSN"},
    {50, "Ext-Rates", "Extended Supported Rates"},
    {54, "MDE", "Mobility Domain"},
    {55, "FTE", "Fast BSS Transition"},
    {56, "TIE", "Timeout Interval"},
    {61, "HT-Op", "HT Operation"},
    {72, "20/40", "20/40 BSS Coexistence"},
    {74, "OBSS", "Overlapping BSS Scan Params"},
    {76, "MME", "Management MIC"},
    {90, "Max-Idle", "BSS Max Idle Period"},
    {127, "Ext-Cap", "Extended Capabilities"},
    {191, "VHT-Cap", "VHT Capabilities"},
    {192, "VHT-Op", "VHT Operation"},
    {193, "Ext-Ld", "Extended BSS Load"},
    {194, "WCSA", "Wide Bandwidth Channel Switch"},
    {195, "VHT-Pwr", "VHT Tx Power Envelope"},
    {196, "CSA-Wrap", "Channel Switch Wrapper"},
    {197, "AID", "AID"},
    {198, "Quiet-Ch", "Quiet Channel"},
    {199, "Op-Mode", "Operating Mode Notification"},
    {291, "HE-Cap", "HE Capabilities"},
    {292, "HE-Op", "HE Operation"},
    {293, "UORA", "UORA Parameters"},
    {294, "MU-EDCA", "MU EDCA Parameters"},
    {295, "SR", "SR Parameters"},
    {297, "NDP-Fb", "NDP Feedback Report Parameters"},
    {298, "CCA", "BSS Color Switch"},
    {299, "Quet-Per", "Quet Period"},
    {301, "ESS-Rpt", "ESS Report"},
    {302, "OPS", "OPS"},
    {303, "HE-Load", "HE BSS Load"},
    {311, "MBSSID", "MUlti-BSSID Configuration"},
    {313, "Short-List", "Short SSID List"},
    {314, "Known-BSSID", "Known BSSID"},
    {315, "6G-Cap", "6 GHz Capabilities"},
    {316, "UP-MU-Pwr", "UP MU Power Capabilities"},
    {512, "WPA", "WPA"},
    {513, "WMM", "WMM"},
    {514, "GTK", "GTK KDE"},
    {515, "MAC-Addr", "MAC Address KDE"},
    {516, "PMKID", "PMKID KDE"},
    {517, "Nonce", "Nonce KDE"},
    {518, "Lifetime", "Lifetime KDE"},
    {519, "Error", "Error KDE"},
    {520, "Key-Id", "Key ID KDE"},
};

// Spreads the rows into arrays that are looked up directly by index; gaps stay null. Built at
// compile time, so a row with an index beyond the arrays does not compile. Of two rows with the
// same index the later wins.
struct name_tables {
    const char *short_names[DOT11_IE_INDEX_COUNT] = {};
    const char *long_names[DOT11_IE_INDEX_COUNT] = {};
    constexpr name_tables()
    {
        for (const named_index &n : ie_names) {
            short_names[n.index] = n.short_name;
            long_names[n.index] = n.long_name;
        }
    }
};
constexpr name_tables names;

// ---- value printers ----

size_t print_hex(char *buf, size_t size, const uint8_t *info, size_t len)
{
    text out(buf, size);
    // Stops once the buffer is full, as further bytes could not show. Each byte leaves a trailing
    // blank.
    for (size_t i = 0; i < len && !out.full(); i++)
        out.add("%02x ", info[i]);
    return out.len;
}

size_t print_ssid(char *buf, size_t size, const uint8_t *info, size_t len)
{
    dot11_ssid_format(info, len, buf, size);
    // With size 0 the buffer has no terminator to search for.
    return size != 0 ? strlen(buf) : 0;
}

size_t print_rates(char *buf, size_t size, const uint8_t *info, size_t len)
{
    text out(buf, size);
    // The top bit marks a basic rate and is shown as B; the rest is printed as the raw number.
    // 0x82 gives "2B" and 0x0c gives "12".
    for (size_t i = 0; i < len; i++)
        out.add("%u%s ", info[i] & 0x7fu, info[i] & 0x80 ? "B" : "");
    return out.len;
}

size_t print_ds(char *buf, size_t size, const uint8_t *info, size_t len)
{
    text out(buf, size);
    if (len > 0)
        out.add("Channel=%d", info[0]);
    return out.len;
}

size_t print_country(char *buf, size_t size, const uint8_t *info, size_t len)
{
    text out(buf, size);
    out.add_str("Code=");
    // Three characters and a terminator; an element shorter than 3 bytes gives a shorter code.
    char code[4];
    strprintable(info, len < 3 ? len : 3, '.', code);
    out.add_str(code);
    // Triplets follow the three code bytes, and an incomplete one at the end is ignored: length 6
    // prints one, length 8 also one.
    for (size_t i = 3; i + 3 <= len; i += 3)
        out.add(" Chan=%u,Num=%u,Pwr=%d", info[i], info[i + 1], info[i + 2]);
    return out.len;
}

size_t print_erp(char *buf, size_t size, const uint8_t *info, size_t len)
{
    text out(buf, size);
    if (len == 0)
        return 0;
    if (info[0] & 1)
        out.add_str("Non-ERP present,");
    if (info[0] & 2)
        out.add_str("Use protection,");
    if (info[0] & 4)
        out.add_str("Barker preamble,");
    // The last comma becomes a blank in place, so the length does not change. With none of the
    // three bits set the text is empty.
    if (out.len > 0 && buf[out.len - 1] == ',')
        buf[out.len - 1] = ' ';
    return out.len;
}

size_t print_ht_cap(char *buf, size_t size, const uint8_t *info, size_t len)
{
    text out(buf, size);
    // Fixed layout of 26 bytes, the last read being info[25]. A shorter element prints no value.
    if (len < 26)
        return 0;
    unsigned cap = load_le16(info);
    if (cap & 0x0001)
        out.add_str("LDPC, ");
    out.add("%s, ", cap & 0x0002 ? "20/40 MHz" : "20 MHz");
    // Value 3 means SMPS is off and prints nothing.
    unsigned smps = (cap >> 2) & 3;
    if (smps != 3)
        out.add("%s SMPS, ", smps == 0 ? "Static" : "Dynamic");
    if (cap & 0x0010)
        out.add_str("Greenfield, ");
    if (cap & 0x0020)
        out.add_str("SGI-20, ");
    if (cap & 0x0040)
        out.add_str("SGI-40, ");
    if (cap & 0x0080)
        out.add_str("Tx STBC, ");
    if ((cap >> 8) & 3)
        out.add("Rx STBC-%d, ", (cap >> 8) & 3);
    if (cap & 0x0400)
        out.add_str("Delayed BA, ");
    // One bit chooses between the two maximum A-MSDU lengths.
    out.add("AMSDU=%d, ", cap & 0x0800 ? 7935 : 3839);
    if (cap & 0x1000)
        out.add_str("DSSS/CCK 40 MHz, ");
    if (cap & 0x4000)
        out.add_str("40 MHz intolerant, ");
    if (cap & 0x8000)
        out.add_str("LSIG protection, ");
    // The low two bits are the length exponent, the next three the minimum spacing; both are
    // printed as raw codes.
    out.add(" AMPDU=%d,%d ", info[2] & 3, (info[2] >> 2) & 7);
    out.add_str("Supp-MCS=[Rx-MCS=");
    const uint8_t *mcs = info + 3;
    // One bit per MCS, lowest bit first: MCS 9 is bit 1 of the second byte. The loop ends at 76,
    // inside the tenth byte of the set.
    for (size_t i = 0; i < 76; i++)
        if (mcs[i / 8] & (1u << (i % 8)))
            out.add("%zu,", i);
    out.add_str(" ");
    unsigned tx = mcs[12];
    if (tx & 1)
        out.add_str("Tx-MCS ");
    if (tx & 2)
        out.add("Not-equal Tx-SS=%d", (tx >> 2) & 3);
    if (tx & 16)
        out.add_str("Tx-UEQM ");
    // Closes the list in place of a trailing blank; a count is kept.
    out.replace_last(' ', "], ");
    out.add("Ext-caps=%04x, ", load_le16(info + 19));
    out.add("Tx-bf=%08x, ", load_le32(info + 21));
    out.add("ASEL-caps=%02x", info[25]);
    return out.len;
}

struct printer_table {
    // Holds indexes 0 to 512. dot11_ie_format must check the range before using it, as KDE indexes
    // go higher; a null entry falls back to hex.
    dot11_ie_value_printer p[513] = {};
    constexpr printer_table()
    {
        p[0] = print_ssid;
        p[1] = print_rates;
        p[50] = print_rates;
        p[3] = print_ds;
        p[7] = print_country;
        p[42] = print_erp;
        p[45] = print_ht_cap;
    }
};
constexpr printer_table printers;

// The name of an element in a list, or its fallback text.
void add_ie_name(text &out, const uint8_t *ie, bool short_names)
{
    // An unrecognised vendor element keeps index 221, which has no name row, and so reaches the
    // fallback below.
    unsigned index = dot11_ie_index_of(ie);
    const char *name = short_names ? names.short_names[index] : names.long_names[index];
    if (name != nullptr)
        out.add_str(name);
    else if (ie[0] == 221)
        out.add_str("Vendor");
    else if (ie[0] == 255 && ie[1] >= 1)
        out.add("<ext-%d>", ie[2]);
    else
        out.add("<%d>", ie[0]);
}

void add_ie_list(text &out, const uint8_t *ies, size_t len, bool short_names)
{
    bool first = true;
    // Needs two header bytes and the whole stated body before touching an element, so `pos` never
    // passes `len` and the subtraction cannot wrap. A cut-off last element ends the list silently:
    // in 7 bytes, a 5-byte element followed by 30 14 prints just the first.
    for (size_t pos = 0; len - pos >= 2 && ies[pos + 1] + 2u <= len - pos;
         pos += ies[pos + 1] + 2u) {
        if (!first)
            out.add_str(short_names ? "," : ", ");
        first = false;
        add_ie_name(out, ies + pos, short_names);
        if (!short_names)
            out.add("[%d]", ies[pos + 1]);
    }
}

// The fixed fields of a management frame at least as long as its fixed part.
void add_fixed_fields(text &out, const uint8_t *f, size_t len, unsigned subtype)
{
    // Offsets count from the frame start, with the body at 24. Subtypes without a case, such as
    // Beacon (8), add nothing after the name.
    switch (subtype) {
    case 0:
        out.add("(Cap=%04x,Int=%u)", load_le16(f + 24), load_le16(f + 26));
        break;
    case 2:
        out.add("(Cap=%04x,Int=%u,AP=%02x:%02x:%02x:%02x:%02x:%02x)", load_le16(f + 24),
                load_le16(f + 26), f[28], f[29], f[30], f[31], f[32], f[33]);
        break;
    case 1:
    case 3:
        // The two top bits of the AID field are masked off: 0xc001 prints as AID 1.
        out.add("(Cap=%04x,Status=%u,AID=%u)", load_le16(f + 24), load_le16(f + 26),
                load_le16(f + 28) & 0x3fffu);
        break;
    case 5: {
        // Two little-endian halves, low word first, joined into the 64-bit timestamp.
        uint64_t tsf = (uint64_t)load_le32(f + 24) | (uint64_t)load_le32(f + 28) << 32;
        out.add("(TSF=%jd,Beacon=%u,Cap=%04x)", (intmax_t)(int64_t)tsf, load_le16(f + 32),
                load_le16(f + 34));
        break;
    }
    case 11: {
        unsigned alg = load_le16(f + 24);
        // Room for the largest 16-bit value, five digits and a terminator. Algorithms 0 and 2 use
        // a name instead.
        char number[8];
        snprintf(number, sizeof number, "%u", alg);
        out.add("(Alg=%s,Seq=%u,Status=%u)", alg == 0 ? "Open" : alg == 2 ? "FTAA" : number,
                load_le16(f + 26), load_le16(f + 28));
        break;
    }
    case 10:
    case 12:
        out.add("(Reason=%u)", load_le16(f + 24));
        break;
    case 13: {
        unsigned category = f[24];
        out.add(":%s", ieee80211_action_name((uint8_t)category));
        // Category 6 is FT, and action codes below 5 keep the table index in range. The error form
        // 0x86 does not match, so it prints its name without details.
        if (category != 6 || len < 26 || f[25] >= 5)
            break;
        unsigned action = f[25];
        out.add("-%s", ft_action_names[action]);
        // The two addresses take bytes 26 to 37, so 38 bytes are needed to print them.
        if (action == 0 || len < 38)
            break;
        const uint8_t *s = f + 26, *t = f + 32;
        out.add("(STA=%02x:%02x:%02x:%02x:%02x:%02x,Target=%02x:%02x:%02x:%02x:%02x:%02x", s[0],
                s[1], s[2], s[3], s[4], s[5], t[0], t[1], t[2], t[3], t[4], t[5]);
        // Responses and acks carry a status code behind the addresses. If the frame is too short
        // for it, the bracket is closed without one.
        if ((action == 2 || action == 4) && len >= 40)
            out.add(",Status=%u)", load_le16(f + 38));
        else
            out.add_str(")");
        break;
    }
    default:
        break;
    }
}

} // namespace

const char *const *const dot11_ie_short_names = names.short_names;
const char *const *const dot11_ie_long_names = names.long_names;
const dot11_ie_value_printer *const dot11_ie_value_printers = printers.p;

// Maps an element to its row in the name and printer tables. Looks past the two header bytes only
// as far as the stated length allows, so the caller must have the whole element in memory.
unsigned dot11_ie_index_of(const uint8_t *ie)
{
    unsigned id = ie[0], len = ie[1];
    // An extended element is identified by its first body byte; with an empty body it stays plain
    // 255.
    if (id == 255 && len >= 1)
        return DOT11_IE_INDEX_EXT + ie[2];
    // Telling vendor elements apart takes three OUI bytes and a type byte, so a body of at least
    // 4.
    if (id != 221 || len <= 3)
        return id;
    if (ie[2] == 0x00 && ie[3] == 0x50 && ie[4] == 0xf2) {
        if (ie[5] == 1)
            return DOT11_IE_INDEX_WPA;
        if (ie[5] == 2)
            return DOT11_IE_INDEX_WMM;
    } else if (ie[2] == 0x00 && ie[3] == 0x0f && ie[4] == 0xac) {
        switch (ie[5]) {
        case 1:
            return DOT11_IE_INDEX_GTK_KDE;
        case 3:
            return DOT11_IE_INDEX_MAC_KDE;
        case 4:
            return DOT11_IE_INDEX_PMKID_KDE;
        case 6:
            return DOT11_IE_INDEX_NONCE_KDE;
        case 7:
            return DOT11_IE_INDEX_LIFETIME_KDE;
        case 8:
            return DOT11_IE_INDEX_ERROR_KDE;
        case 10:
            return DOT11_IE_INDEX_KEYID_KDE;
        default:
            break;
        }
    }
    // Unknown types under either OUI, and other OUIs, end here as 221.
    return id;
}

const char *ieee80211_frame_name(uint16_t fc)
{
    unsigned subtype = ieee80211_fc_subtype(fc);
    switch (fc & IEEE80211_FCTL_TYPE) {
    case IEEE80211_FTYPE_MGMT:
        return mgmt_names[subtype];
    case IEEE80211_FTYPE_CTL:
        // Control subtype 6 is an extension whose real subtype sits in bits 8 to 11, where other
        // frames have flags.
        return subtype == 6 ? ctl_ext_names[(fc >> 8) & 15] : ctl_names[subtype];
    case IEEE80211_FTYPE_DATA:
        return data_names[subtype];
    default:
        // The fourth frame type has no names here, so the subtype is given as a number.
        return number_names[subtype];
    }
}

const char *ieee80211_action_name(uint8_t category)
{
    // The top bit marks an error reply to the category in the low seven: 0x86 gives "Error(FT)".
    // The number fallback prints the full byte, that bit included.
    unsigned c = category & 0x7f;
    const char *name = c < 22 ? (category & 0x80 ? action_error_names : action_names)[c] : nullptr;
    return name != nullptr ? name : byte_to_str(category);
}

// Writes the names into `buf` and returns it, so the call can stand as a log argument. A null list
// gives an empty string; with short names the lengths are left out.
char *dot11_ie_list_format(const uint8_t *ies, size_t len, bool short_names, char *buf,
                           size_t size)
{
    text out(buf, size);
    if (ies != nullptr)
        add_ie_list(out, ies, len, short_names);
    return buf;
}

// Writes name, length and value, for example "DS Parameter Set[1]: Channel=6". The element must be
// complete in memory, since its own length byte is trusted here for the value.
char *dot11_ie_format(const uint8_t *ie, char *buf, size_t size)
{
    text out(buf, size);
    unsigned index = dot11_ie_index_of(ie);
    const char *name = names.long_names[index];
    out.add("%s[%d]: ", name != nullptr ? name : "(null)", ie[1]);
    const uint8_t *info = ie + 2;
    size_t len = ie[1];
    if (ie[0] == 221) {
        // Skips the OUI and type of a vendor element. With a body shorter than 4 the length
        // becomes 0, so the moved pointer is not read.
        info += 4;
        len = len > 4 ? len - 4 : 0;
    }
    // The table ends at 512; higher indexes and empty slots are printed as hex.
    dot11_ie_value_printer p = index <= 512 ? printers.p[index] : nullptr;
    if (p == nullptr)
        p = print_hex;
    // The printer starts a new text on the space left, overwriting the terminator, and needs at
    // least one free character.
    if (!out.full())
        p(buf + out.len, size - out.len, info, len);
    return buf;
}

char *dot11_ssid_format(const uint8_t *ssid, size_t len, char *buf, size_t size)
{
    char printable[33];
    // Cut to 32 bytes, the longest valid SSID, so that text and terminator fit the 33-byte buffer.
    strprintable(ssid, len < 32 ? len : 32, '.', printable);
    text out(buf, size);
    out.add("\"%s\"", printable);
    return buf;
}

// Appends in steps and returns early with what it has: the frame name, then the fixed fields if
// the frame is long enough, then the element list. A frame under 2 bytes gives an empty string.
char *dot11_frame_format(const uint8_t *frame, size_t len, char *buf, size_t size)
{
    text out(buf, size);
    if (len < 2)
        return buf;
    uint16_t fc = load_le16(frame);
    out.add_str(ieee80211_frame_name(fc));
    if ((fc & IEEE80211_FCTL_TYPE) != IEEE80211_FTYPE_MGMT)
        return buf;
    size_t fixed = ieee80211_mgmt_fixed_len(fc);
    // add_fixed_fields reads without further checks for most subtypes and relies on this test.
    if (len < fixed)
        return buf;
    unsigned subtype = ieee80211_fc_subtype(fc);
    add_fixed_fields(out, frame, len, subtype);
    if (subtype == 13 || subtype == 14) {
        // An Action body is no element list, except behind the addresses (and
        // status) of an FT Action frame.
        unsigned action = len >= 26 && frame[24] == 6 ? frame[25] : 0;
        // Requests and confirms hold elements from 24 + 2 + 12 = 38; responses and acks have two
        // status bytes more. A shorter frame fails the length test below and prints no list.
        if (action == 1 || action == 3)
            fixed = 38;
        else if (action == 2 || action == 4)
            fixed = 40;
        else
            return buf;
    }
    if (len > fixed) {
        out.add_str("[");
        add_ie_list(out, frame + fixed, len - fixed, true);
        out.add_str("]");
    }
    return buf;
}

char *dot11_eapol_key_format(const uint8_t *eapol, size_t len, char *buf, size_t size)
{
    // 802.1X header (4), descriptor type (1), Key Information (2, big-endian),
    // ..., Key Data Length at 97, Key Data from 99.
    constexpr size_t info_at = 5, data_len_at = 97, data_at = 99;
    text out(buf, size);
    // A frame too short for Key Information is treated as having no flags and prints eight dashes.
    unsigned info = len >= info_at + 2 ? (unsigned)eapol[info_at] << 8 | eapol[info_at + 1] : 0;
    auto flag = [info](unsigned bit, char c) { return info & (1u << bit) ? c : '-'; };
    // Set bits show their letter and clear ones a dash. Key Information 0x008a has bits 3 and 7
    // among these and prints "P-A-----".
    out.add("EAPOL-Key(%c%c%c%c%c%c%c%c)", flag(3, 'P'), flag(6, 'I'), flag(7, 'A'),
            flag(8, 'M'), flag(9, 'S'), flag(10, 'E'), flag(11, 'R'), flag(12, 'C'));
    if (len < data_len_at + 2)
        return buf;
    size_t data_len = (size_t)eapol[data_len_at] << 8 | eapol[data_len_at + 1];
    if (data_len == 0)
        return buf;
    // Cannot wrap, since the check above guarantees 99 bytes. The list is limited to the smaller
    // of the stated and the present length, so a cut-off frame is not read past its end.
    size_t present = len - data_at;
    out.add_str("[");
    // Descriptor type 254 is the WPA form. Without the pairwise bit its key data is the bare group
    // key rather than elements, so a label is printed and the bytes stay out of the log.
    if (eapol[4] == 254 && !(info & (1u << 3)))
        out.add_str("GTK");
    else
        add_ie_list(out, eapol + data_at, data_len < present ? data_len : present, true);
    out.add_str("]");
    return buf;
}
