// Text output of covra: labelled lines for one record, fixed-width list
// tables, the memory tables and the text row of the printer table.  Text
// that comes from outside (names, SSIDs, driver and model strings) is made
// safe for a terminal before it is printed.
#include <arpa/inet.h>
#include <net/if.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "covra/covra.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib_print.h"
#include "libcommon/clock.h"
#include "libcommon/common.h"
#include "libcommon/strings.h"
#include "libcovra/covra_text.h"

namespace
{

// Printed by rule() under the heading of every list table. It holds no newline, because puts()
// adds one.
constexpr const char RULE[] =
    "--------------------------------------------------------------------------------";
#define UUID_FMT "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
// Spells out sixteen bytes for the sixteen conversions in UUID_FMT, so the two macros must change
// together. The argument is evaluated sixteen times and must be free of side effects.
#define UUID_ARG(u)                                                                                \
    (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10],      \
        (u)[11], (u)[12], (u)[13], (u)[14], (u)[15]

// Returns the seconds of the shared time_now clock and fills it only while both of its parts are
// still zero. Later calls reuse the stored value, so the ages printed in one run are measured
// against the same moment unless something else updates the clock.
uint64_t now_sec()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint64_t)time_now.tv_sec;
}

// Right-aligns the label in 22 columns and leaves the line open, so the caller must print the
// value and the newline. A longer label is not cut; it would push its value to the right.
void label(const char *text)
{
    printf("%22s", text);
}

void line(const char *text, const char *value)
{
    printf("%22s%s\n", text, value);
}

// Takes the field by reference to an array, so its size comes from the type and can't be passed
// wrongly. A plain pointer does not compile here.
template <size_t N> const char *field(const char (&f)[N], char *buf, size_t size)
{
    return covra_field_text(f, N, buf, size);
}

// The sockaddr_in6 may also hold an IPv4 address, so the family is read first and decides how the
// bytes are understood. Any other family, such as the zero of an unset address, gives "-" and
// leaves buf untouched. Callers must therefore use the returned pointer, not buf.
const char *sockaddr_text(const struct sockaddr_in6 *sa, unsigned flags, char *buf, size_t size)
{
    int family = sa->sin6_family;
    if (family != AF_INET && family != AF_INET6)
        return "-";
    return sockaddr_ntop((const struct sockaddr *)sa, flags, buf, size);
}

// Zero means "not set" and is shown as "-" rather than as a duration of no length.
const char *duration_text(uint64_t seconds, char *buf, size_t size)
{
    if (seconds == 0)
        return "-";
    buf[0] = '\0';
    return format_duration(seconds, 58, buf, size);
}

// Turns a start time in clock seconds into the time that has passed since then. A time of 0 means
// the event has not happened and gives "-"; without that test the whole clock value would appear
// as an age. The subtraction is unsigned, so the time must not lie after now_sec().
const char *age_text(uint32_t time, char *buf, size_t size)
{
    if (time == 0)
        return "-";
    buf[0] = '\0';
    return format_duration(now_sec() - time, 58, buf, size);
}

// The "B" in the format follows straight after the text in units, so a unit prefix and the "B"
// read as one word.
void volume_line(const char *text, uint64_t bytes, uint32_t packets)
{
    char units[32] = "";
    format_binary_units(bytes, 0, units, sizeof(units));
    printf("%22s%sB in %u packets\n", text, units, packets);
}

void drops_line(const char *text, uint32_t drops, uint32_t packets)
{
    // The sum in 64 bits: a drop counter near its limit must not wrap the
    // rate past 100 %.
    uint64_t sum = (uint64_t)drops + packets;
    // The rate is kept in tenths of a percent, rounded down, to avoid floating point. Packets do
    // not include the drops, hence the sum: 5 drops and 995 packets give 5 * 1000 / 1000 = 5,
    // printed as "0.5%". With no traffic at all the divisor becomes 1 and the line reads "0.0%".
    uint64_t d = (uint64_t)drops * 1000 / (sum ? sum : 1);
    printf("%22s%u.%u%%\n", text, (unsigned)(d / 10), (unsigned)(d % 10));
}

// The position in the table is the band number used throughout: 2 is 2.4 GHz and 4 is 5 GHz.
// phy_label() and the survey list rely on these numbers, so entries must not be reordered. A band
// outside 0 to 5 gives an empty string.
const char *band_text(int band)
{
    static const char *const names[] = {"TV white spaces", "900 MHz", "2.4 GHz",
                                        "3.6 GHz",         "5 GHz",   "60 GHz"};
    return band >= 0 && band < 6 ? names[band] : "";
}

const char *ssid_text(const struct covraSSID *ssid, char *buf, size_t size)
{
    return covra_ssid_text(ssid, buf, size);
}

// Looks up a name for a number taken from a record. A number without a name gives an empty string
// instead of a read past the table, which holds only if n is the true number of entries.
const char *pick(const char *const *names, size_t n, unsigned value)
{
    return value < n ? names[value] : "";
}

// ---- list columns ----

const char *volume_col(uint64_t bytes, char buf[8])
{
    buf[0] = '\0';
    format_binary_units(bytes, UNITS_NOBLANK | UNITS_FIXED, buf, 8);
    strlcat(buf, "B", 8);
    return buf;
}

// The narrow form of age_text(): six characters and a terminator, for a "%6s" column. A time of 0
// again gives "-".
const char *age_col(uint32_t time, char buf[7])
{
    if (time == 0)
        return "-";
    buf[0] = '\0';
    return format_duration(now_sec() - time, 6, buf, 7);
}

// Hands over the status together with the seconds spent since the given time, and
// covra_status_text() makes one cell of both.
const char *status_col(uint32_t status, uint32_t since, char buf[7])
{
    return covra_status_text(status, now_sec() - since, buf, 7);
}

void rule()
{
    puts(RULE);
}

// The PHY label of a radio's template.
const char *phy_label(const struct covraRadio *r)
{
    enum { HR = 1, OFDM = 2, ERP = 4, HT = 8, VHT = 16, HE = 32 };
    unsigned seen = 0;
    size_t len = r->covraPHYTemplateLength;
    // The stored length is cut to the size limit of the template, so that a wrong length in the
    // record can't lead the walk past the array.
    if (len > COVRA_PHY_TEMPLATE_MAX)
        len = COVRA_PHY_TEMPLATE_MAX;
    const uint8_t *p = r->covraPHYTemplate;
    while (len > 1) {
        uint8_t id = p[0], elen = p[1];
        // The element fits only if its two header bytes and its body lie within what is left, that
        // is elen <= len - 2. With len 10, a body of 8 passes and one of 9 ends the walk. Elements
        // already read still count.
        if (elen >= len - 1)
            break;
        const uint8_t *v = p + 2;
        // Elements 1 and 50 are the Supported Rates and Extended Supported Rates of 802.11. Each
        // byte is a rate in units of 500 kb/s, with the top bit marking it as basic.
        if (id == 1 || id == 50) {
            for (unsigned i = 0; i < elen; i++) {
                uint8_t rate = v[i];
                if (rate & 0x80) {
                    rate &= 0x7f;
                    // With the top bit set, 127, 126 and 122 are not rates but membership
                    // selectors, by which a BSS demands HT, VHT or HE from its clients. Their
                    // masked values match no case in the switch below.
                    if (rate == 127)
                        seen |= HT;
                    else if (rate == 126)
                        seen |= VHT;
                    else if (rate == 122)
                        seen |= HE;
                    else
                        rate |= 0x80; // a basic rate: not looked at below
                }
                switch (rate) {
                // 11 and 22 are 5.5 and 11 Mb/s, the rates that HR added.
                case 11:
                case 22:
                    seen |= HR;
                    break;
                // These are the eight OFDM rates from 6 to 54 Mb/s, for example 108 * 500 kb/s =
                // 54 Mb/s.
                case 12: case 18: case 24: case 36: case 48: case 72: case 96: case 108:
                    seen |= OFDM;
                    break;
                default:
                    break;
                }
            }
            // ERP uses the OFDM rates in the 2.4 GHz band, so the rates alone can't tell the two
            // apart; the band has to decide.
            if ((seen & OFDM) && r->covraFrequencyBand == 2)
                seen |= ERP;
        } else if (id == 45) {
            seen |= HT;
        } else if (id == 191) {
            seen |= VHT;
        } else if (id == 255 && elen != 0 && v[0] == 35) {
            seen |= HE;
        }
        p += 2 + elen;
        len -= 2 + elen;
    }
    // Tested from newest to oldest, because a newer radio also sets the older bits: a 2.4 GHz
    // radio with HT has OFDM, ERP and HT set and must read "ht". Labels have at most three letters
    // to fit the "%3s" column, hence "ofd".
    if (seen & HE)
        return "he";
    if (seen & VHT)
        return "vht";
    if (seen & HT)
        return "ht";
    if (seen & ERP)
        return "erp";
    if (seen & OFDM)
        return "ofd";
    if (seen & HR)
        return "hr";
    return "";
}

// Walks the service's elements in the same way as phy_label(), lets the 802.11 parsers fill auth
// from the RSN and WPA elements, and sorts the first authentication suite into "eap" or "psk".
// Since auth starts zeroed, a template without such an element ends in the default case and shows
// "-".
const char *auth_col(const struct covraService *s)
{
    struct dot11_auth_config auth = {};
    size_t len = s->covraESSTemplateLength;
    if (len > COVRA_ESS_TEMPLATE_MAX)
        len = COVRA_ESS_TEMPLATE_MAX;
    const uint8_t *p = s->covraESSTemplate;
    while (len > 1) {
        uint8_t elen = p[1];
        // The same bound as in phy_label(). It also ensures that the parsers below, which get only
        // a pointer to the element header, are given an element that lies wholly inside the
        // template.
        if (elen >= len - 1)
            break;
        // 48 is the RSN element. 221 is the vendor-specific id that WPA shares with many other
        // elements, so elements other than WPA can reach dot11_ie_parse_wpa() too.
        if (p[0] == 48)
            dot11_ie_parse_rsn(p, &auth);
        else if (p[0] == 221)
            dot11_ie_parse_wpa(p, &auth);
        p += 2 + elen;
        len -= 2 + elen;
    }
    // Only the first suite decides, even if the service offers more. Under 00-0f-ac, suites 1, 3
    // and 5 are 802.1X, its fast-transition form and its SHA-256 form; 2, 4 and 6 are the same
    // three for a pre-shared key. 00-50-f2 holds the older WPA pair. Suites not listed, such as
    // SAE (8), show "-".
    switch (auth.dot11RSNAConfigAuthenticationSuite[0]) {
    case DOT11_SUITE(0x00, 0x0f, 0xac, 1):
    case DOT11_SUITE(0x00, 0x0f, 0xac, 3):
    case DOT11_SUITE(0x00, 0x0f, 0xac, 5):
    case DOT11_SUITE(0x00, 0x50, 0xf2, 1):
        return "eap";
    case DOT11_SUITE(0x00, 0x0f, 0xac, 2):
    case DOT11_SUITE(0x00, 0x0f, 0xac, 4):
    case DOT11_SUITE(0x00, 0x0f, 0xac, 6):
    case DOT11_SUITE(0x00, 0x50, 0xf2, 2):
        return "psk";
    default:
        return "-";
    }
}

} // namespace

// Gives the current name of an interface, or the caller's text if the index is 0, which no
// interface has, or if the interface no longer exists. buf must hold IF_NAMESIZE bytes, as all of
// them are cleared. Use the returned pointer, since it is not buf when there is no name.
const char *covra_ifname(unsigned ifindex, char *buf, const char *none)
{
    memset(buf, 0, IF_NAMESIZE);
    if (ifindex == 0 || !if_indextoname(ifindex, buf))
        return none;
    return buf;
}

// A field that fills its array has no terminator, so strnlen() stops at the size of the field
// before the text is escaped into buf.
char *covra_field_text(const char *f, size_t size, char *buf, size_t bufsize)
{
    return strescape(f, strnlen(f, size), buf, bufsize);
}

// ---- labelled records ----

void covra_print_logger(const struct log_config *log)
{
    printf("%22s%d\n", "Logger Level: ", log->level);
    label("Logger Options: ");
    for (unsigned bit = 0; bit < 8; bit++) {
        const char *name = log->options & (1u << bit) ? log_option_name(bit) : nullptr;
        // An option bit may have no name, given as null or as an empty string; such a bit is left
        // out rather than printed as a stray blank.
        if (name && *name)
            printf("%s ", name);
    }
    putchar('\n');
    // Every name, however many: the list is not cut to a fixed buffer.
    char modules[512] = "";
    log_module_list(log->modules, ' ', modules, sizeof(modules));
    label("Logger Modules: ");
    puts(modules);
    printf("%22s" MAC_FMT "\n", "Logger Target: ", MAC_ARG(log->target));
}

void covra_print_control(const struct covraControl *c)
{
    // One buffer serves every line below. This works because line() prints the text before the
    // next call overwrites it, so no single print may use buf for two values.
    char buf[1100];
    line("Controller: ", field(c->covraControlName, buf, sizeof(buf)));
    line("Address: ", sockaddr_text(&c->covraRemoteInet, 0, buf, sizeof(buf)));
    line("Control Port: ", sockaddr_text(&c->covraLocalInet, 0, buf, sizeof(buf)));
    line("Fingerprint: ", bin2hex(c->covraControlIdentity, 32, BIN2HEX_NOSEP, buf, sizeof(buf)));
    // The key length is in bits and comes from the record, so it is limited before
    // covra_key_text() reads that much key. A length of 0 means no pinned key and leaves the value
    // blank. The size of 65 keeps the text to 64 characters and the terminator, although buf is
    // larger.
    unsigned bits = c->covraControlKeyLength;
    if (bits > COVRA_CONTROL_KEY_BITS_MAX)
        bits = COVRA_CONTROL_KEY_BITS_MAX;
    line("Pinned Key: ", bits ? covra_key_text(c->covraControlKey, bits, buf, 65) : "");
    line("Status: ", covra_status_text(c->covraControlStatus, now_sec() - c->covraConnectTime,
                                       buf, sizeof(buf)));
    printf("%22s%u ms dev %u ms\n", "Roundtrip Time: ", c->covraControlRttAvg,
           c->covraControlRttVar);
    // Pairs each label with its value so that one loop prints them all in the same form. The order
    // here is the order on screen.
    const struct {
        const char *label;
        uint32_t value;
    } counters[] = {
        {"Sent Requests: ", c->covraRequestsSent},
        {"Received Requests: ", c->covraRequestsReceived},
        {"Sent Responses: ", c->covraResponsesSent},
        {"Received Responses: ", c->covraResponsesReceived},
        {"Retransmits: ", c->covraRequestRetransmits},
        {"Timeouts: ", c->covraRequestTimeouts},
        {"Cancellations: ", c->covraRequestCancels},
        {"Unknown Types: ", c->covraUnknownTypes},
        {"Bad Requests: ", c->covraRequestErrors},
        {"Bad Responses: ", c->covraResponseErrors},
        {"Link Count: ", c->covraLinkCount},
        {"Handshake Failures: ", c->covraHandshakeFailures},
    };
    for (const auto &k : counters)
        printf("%22s%u\n", k.label, k.value);
}

void covra_print_port(const struct covraPort *p)
{
    char ifn[IF_NAMESIZE], buf[INET6_ADDRSTRLEN] = "";
    line("Device: ", covra_ifname(p->covraPortIfIndex, ifn, "-"));
    // An all-zero address is the "unspecified" one and stands for no address, so it is shown as
    // "-" instead of 0.0.0.0.
    if (p->covraPortInet.s_addr == 0)
        line("IP Address: ", "-");
    else
        line("IP Address: ", inet_ntop(AF_INET, &p->covraPortInet, buf, sizeof(buf)) ?: "");
    // A static object without values is all zero bytes, which is the IPv6 address "::". It is
    // compared as raw bytes and shown as "-" like its IPv4 counterpart above.
    static const struct in6_addr any = {};
    if (memcmp(&p->covraPortInet6, &any, sizeof(any)) == 0)
        line("IPv6 Address: ", "-");
    else
        line("IPv6 Address: ", inet_ntop(AF_INET6, &p->covraPortInet6, buf, sizeof(buf)) ?: "");
}

void covra_print_device(const struct covraDevice *d)
{
    char buf[1100];
    printf("%22s" MAC_FMT "\n", "Device ID: ", MAC_ARG(d->covraDeviceId));
    line("Model Name: ", field(d->covraModelName, buf, sizeof(buf)));
    line("Firmware Version: ", field(d->covraFirmwareId, buf, sizeof(buf)));
    line("Control Port: ", sockaddr_text(&d->covraControlPort, 0, buf, sizeof(buf)));
    line("Country Code: ", field(d->covraCountryCode, buf, sizeof(buf)));
    static const char *const env[] = {"Auto", "Indoor/outdoor", "Indoor only", "Outdoor only"};
    // The count passed to pick() must follow the table above when an entry is added; otherwise the
    // new name is never shown, or the lookup runs past the end.
    line("Environment: ", pick(env, 4, d->covraEnvironment));
    line("NAT Keepalive: ", duration_text(d->covraNATKeepalive, buf, sizeof(buf)));
    printf("%22s%u\n", "Reset Count: ", d->covraResetCount);
}

void covra_print_radio(const struct covraRadio *r)
{
    char buf[1100], ifn[IF_NAMESIZE];
    line("Monitor Interface: ", covra_ifname(r->covraRadioIfIndex, ifn, "-"));
    printf("%22s" MAC_FMT "\n", "Radio ID: ", MAC_ARG(r->covraRadioId));
    line("Chipset/Driver: ", field(r->covraDriverName, buf, sizeof(buf)));
    // The length is limited as in phy_label(), so the formatter is never told to read more than
    // the template can hold. The text itself is held to 128 bytes of buf.
    size_t tlen = r->covraPHYTemplateLength;
    if (tlen > COVRA_PHY_TEMPLATE_MAX)
        tlen = COVRA_PHY_TEMPLATE_MAX;
    buf[0] = '\0';
    line("PHY Elements: ", dot11_ie_list_format(r->covraPHYTemplate, tlen, true, buf, 128));
    line("Country Code: ", field(r->covraCountryCode, buf, sizeof(buf)));
    line("Supported PHY Modes: ", covra_phy_modes_text(r->covraSupportedPhySet, buf, sizeof(buf)));
    line("Enabled PHY Modes: ", covra_phy_modes_text(r->covraEnabledPhySet, buf, sizeof(buf)));
    line("Required PHY Modes: ", covra_phy_modes_text(r->covraBasicPhySet, buf, sizeof(buf)));
    line("Supported Bands: ", covra_bands_text(r->covraSupportedBandSet, buf, sizeof(buf)));
    line("Frequency Band: ", band_text(r->covraFrequencyBand));
    static const char *const widths[] = {"Auto", "20 MHz", "40 MHz", "80 MHz", "160 MHz"};
    line("Channel Width: ", pick(widths, 5, r->covraCurrentWidth));
    // The frequency is held in MHz. Three digits with leading zeros keep the decimal places right:
    // 5180 prints as "5.180 GHz" and 5005 as "5.005 GHz", not "5.5".
    printf("%22s%u.%03u GHz\n", "Current Frequency: ", r->covraCurrentFrequency / 1000u,
           r->covraCurrentFrequency % 1000u);
    // The level is in hundredths of a dBm and may be negative. The sign is split off first,
    // because -50 / 100 is 0 and would lose it: -50 prints as "-0.50 dBm" and 1750 as "17.50 dBm".
    int level = r->covraTxPowerLevel;
    unsigned mag = level < 0 ? (unsigned)-level : (unsigned)level;
    printf("%22s%s%u.%02u dBm\n", "Current Tx Power: ", level < 0 ? "-" : "", mag / 100,
           mag % 100);
    printf("%22s%u\n", "Max # BSSIDs: ", r->covraRadioBSSIfCount);
    printf("%22s%u\n", "Active # BSSIDs: ", r->covraRadioActiveBSSIDs);
    printf("%22s%u\n", "Max # Flows: ", r->covraRadioMaxFlows);
    printf("%22s%u\n", "Active # Flows: ", r->covraRadioActiveFlows);
    line("Inform Interval: ", duration_text(r->covraInformInterval, buf, sizeof(buf)));
    volume_line("Download Volume: ", r->covraDownloadBytes, r->covraDownloadPackets);
    volume_line("Upload Volume: ", r->covraUploadBytes, r->covraUploadPackets);
    // The radio records report drops for the download direction only, the service records for
    // upload only. A flow, which can have both ends, picks by its interfaces.
    drops_line("Download Drops: ", r->covraDownloadDrops, r->covraDownloadPackets);
}

void covra_print_radio_bss(const struct covraRadioBSS *v)
{
    char buf[200], ifn[IF_NAMESIZE];
    printf("%22s" MAC_FMT "\n", "Radio ID: ", MAC_ARG(v->covraRadioId));
    printf("%22s" MAC_FMT "\n", "BSSID: ", MAC_ARG(v->covraRadioBSSID));
    line("Device: ", covra_ifname(v->covraRadioBSSIfIndex, ifn, "-"));
    line("SSID: ", ssid_text(&v->covraRadioSSID, buf, sizeof(buf)));
    line("Frequency Band: ", band_text(v->covraFrequencyBand));
    printf("%22s%u\n", "Active # Flows: ", v->covraRadioActiveFlows);
    line("Running Time: ", age_text(v->covraStartTime, buf, sizeof(buf)));
    volume_line("Download Volume: ", v->covraDownloadBytes, v->covraDownloadPackets);
    volume_line("Upload Volume: ", v->covraUploadBytes, v->covraUploadPackets);
    drops_line("Download Drops: ", v->covraDownloadDrops, v->covraDownloadPackets);
}

void covra_print_service(const struct covraService *s)
{
    char buf[200], ifn[IF_NAMESIZE];
    printf("%22s", "Service ID: ");
    printf(UUID_FMT "\n", UUID_ARG(s->covraServiceId));
    // The radio device and the visibility are shown only if the service record names a radio
    // interface; otherwise both lines are left out.
    if (s->covraRadioBSSIfIndex != 0) {
        line("Radio Device: ", covra_ifname(s->covraRadioBSSIfIndex, ifn, "-"));
        static const char *const vis[] = {"None", "Hidden", "Unicast", "Broadcast"};
        line("Visibility: ", pick(vis, 4, s->covraVisibility));
    }
    line("SSID: ", ssid_text(&s->covraServiceSSID, buf, sizeof(buf)));
    size_t tlen = s->covraESSTemplateLength;
    if (tlen > COVRA_ESS_TEMPLATE_MAX)
        tlen = COVRA_ESS_TEMPLATE_MAX;
    buf[0] = '\0';
    line("ESS Elements: ", dot11_ie_list_format(s->covraESSTemplate, tlen, true, buf, 128));
    // One byte packs four forwarding settings, each read at its own shift. The tables are indexed
    // without a check, so covra_fwd_get() has to return 0 to 3 and each table needs four entries;
    // the empty strings fill values that have no name.
    uint8_t m = s->covraForwardingModes;
    static const char *const bcast[] = {"Global", "Directed", "Control", ""};
    static const char *const mcast[] = {"Pass", "Local", "Directed", "Control"};
    static const char *const nd[] = {"Pass", "Local", "Directed", "Proxy"};
    static const char *const iso[] = {"None", "Service", "Full", ""};
    line("Broadcast Forward: ", bcast[covra_fwd_get(m, COVRA_FWD_BROADCAST_SHIFT)]);
    line("Multicast Forward: ", mcast[covra_fwd_get(m, COVRA_FWD_MULTICAST_SHIFT)]);
    line("Neighbor Discovery: ", nd[covra_fwd_get(m, COVRA_FWD_ND_SHIFT)]);
    line("Client Isolation: ", iso[covra_fwd_get(m, COVRA_FWD_ISOLATION_SHIFT)]);
    printf("%22s%u\n", "Dataplane Cores: ", s->covraServiceProcessCount);
    printf("%22s%u\n", "Active # BSSIDs: ", s->covraServiceActiveBSSIDs);
    printf("%22s%u\n", "Active # Flows: ", s->covraServiceActiveFlows);
    line("Inform Interval: ", duration_text(s->covraInformInterval, buf, sizeof(buf)));
    volume_line("Download Volume: ", s->covraDownloadBytes, s->covraDownloadPackets);
    volume_line("Upload Volume: ", s->covraUploadBytes, s->covraUploadPackets);
    drops_line("Upload Drops: ", s->covraUploadDrops, s->covraUploadPackets);
}

void covra_print_service_bss(const struct covraServiceBSS *v)
{
    char buf[200], ifn[IF_NAMESIZE];
    printf("%22s", "Service ID: ");
    printf(UUID_FMT "\n", UUID_ARG(v->covraServiceId));
    line("SSID: ", ssid_text(&v->covraServiceSSID, buf, sizeof(buf)));
    printf("%22s" MAC_FMT "\n", "BSSID: ", MAC_ARG(v->covraServiceBSSID));
    line("Device: ", covra_ifname(v->covraServiceIfIndex, ifn, "-"));
    line("Frequency Band: ", band_text(v->covraFrequencyBand));
    printf("%22s%u\n", "Active # Flows: ", v->covraServiceActiveFlows);
    line("Running Time: ", age_text(v->covraStartTime, buf, sizeof(buf)));
    volume_line("Download Volume: ", v->covraDownloadBytes, v->covraDownloadPackets);
    volume_line("Upload Volume: ", v->covraUploadBytes, v->covraUploadPackets);
    drops_line("Upload Drops: ", v->covraUploadDrops, v->covraUploadPackets);
}

void covra_print_flow(const struct covraFlow *f)
{
    char buf[1100], ifn[IF_NAMESIZE];
    printf("%22s" MAC_FMT "\n", "BSSID: ", MAC_ARG(f->covraBSSID));
    printf("%22s" MAC_FMT "\n", "Client: ", MAC_ARG(f->covraClientMAC));
    line("User Name: ", field(f->covraAutzUserName, buf, sizeof(buf)));
    printf("%22s" MAC_FMT "\n", "Radio ID: ", MAC_ARG(f->covraRadioId));
    printf("%22s", "Service ID: ");
    printf(UUID_FMT "\n", UUID_ARG(f->covraServiceId));
    line("SSID: ", ssid_text(&f->covraServiceSSID, buf, sizeof(buf)));
    line("Frequency Band: ", band_text(f->covraFrequencyBand));
    static const char *const proto[] = {"", "Native", "VXLAN", "Geneve", "GRE"};
    line("Tunnel Protocol: ", pick(proto, 5, f->covraTunnelProto));
    line("Radio Device: ", covra_ifname(f->covraRadioIfIndex, ifn, "-"));
    line("Service Device: ", covra_ifname(f->covraServiceIfIndex, ifn, "-"));
    line("Tunnel Device: ", covra_ifname(f->covraTunnelIfIndex, ifn, "-"));
    line("Local Port: ", sockaddr_text(&f->covraLocalPort, 0, buf, sizeof(buf)));
    line("Remote Port: ", sockaddr_text(&f->covraRemotePort, 0, buf, sizeof(buf)));
    line("Inform Interval: ", duration_text(f->covraInformInterval, buf, sizeof(buf)));
    line("Installed Time: ", age_text(f->covraInstallTime, buf, sizeof(buf)));
    line("Connected Time: ", age_text(f->covraConnectTime, buf, sizeof(buf)));
    line("Associated Time: ", age_text(f->covraAssociateTime, buf, sizeof(buf)));
    const struct covraCounters *c = &f->covraCounters;
    volume_line("Download Volume: ", c->covraDownloadBytes, c->covraDownloadPackets);
    volume_line("Upload Volume: ", c->covraUploadBytes, c->covraUploadPackets);
    // Drops are shown only for an end that has an interface: download at the radio, upload at the
    // service. A flow with both prints both lines, and one with neither prints none.
    if (f->covraRadioIfIndex != 0)
        drops_line("Download Drops: ", c->covraDownloadDrops, c->covraDownloadPackets);
    if (f->covraServiceIfIndex != 0)
        drops_line("Upload Drops: ", c->covraUploadDrops, c->covraUploadPackets);
    // Signal and rate figures belong to the radio end, so a flow without a radio interface leaves
    // them out.
    if (f->covraRadioIfIndex != 0) {
        line("Signal Level: ", covra_signal_stats_text(&f->covraRecvSignal, buf, sizeof(buf)));
        line("Recv Data Rate: ", covra_rate_stats_text(&f->covraRecvRate, buf, sizeof(buf)));
        line("Send Data Rate: ", covra_rate_stats_text(&f->covraSendRate, buf, sizeof(buf)));
        line("Send Throughput: ", covra_rate_stats_text(&f->covraThroughput, buf, sizeof(buf)));
    }
}

void covra_print_client_survey(const struct covraClientSurvey *s)
{
    uint64_t now = now_sec();
    printf("%22s" MAC_FMT "\n", "Client: ", MAC_ARG(s->covraClientMAC));
    printf("%22s%us\n", "Dwell Time: ", (unsigned)(now - s->covraClientDiscoverTime));
    for (unsigned band = 0; band < COVRA_NUM_BANDS; band++) {
        // An activity time of 0 means that the client was not seen in this band, and the band gets
        // no line.
        if (s->covraBandActivityTime[band] == 0)
            continue;
        // Sized for the longest label: "Band " is 5, "TV white spaces" 15 and ": " 2, which makes
        // 22 characters and a terminator. A longer band name would be cut here and would lose its
        // colon.
        char lbl[23];
        snprintf(lbl, sizeof(lbl), "Band %s: ", band_text((int)band));
        printf("%22s%us ago @ %d dBm\n", lbl, (unsigned)(now - s->covraBandActivityTime[band]),
               s->covraBandSignalLevel[band]);
    }
}

// ---- list tables ----

void covra_print_radio_list(const struct covraRadio *radios, size_t count)
{
    puts("Interface       Radio-ID           Freq PHY  VIFs   Flows    Down      Up Status");
    rule();
    for (size_t i = 0; i < count; i++) {
        const struct covraRadio *r = &radios[i];
        char ifn[IF_NAMESIZE], down[8], up[8], st[7];
        // Limits the number to three digits to hold the column, so a maximum of 1500 flows is
        // shown as 999.
        unsigned maxf = r->covraRadioMaxFlows > 999 ? 999 : r->covraRadioMaxFlows;
        // The column widths and the blanks between them add up to 80 with a four-digit frequency,
        // in step with the heading above. Change a width here only together with the heading and
        // the size of the cell's buffer.
        printf("%-15s " MAC_FMT " %u.%03u %3s %2u/%-2u %3u/%-3u %7s %7s %6s\n",
               covra_ifname(r->covraRadioIfIndex, ifn, "-"), MAC_ARG(r->covraRadioId),
               r->covraCurrentFrequency / 1000u, r->covraCurrentFrequency % 1000u, phy_label(r),
               r->covraRadioActiveBSSIDs, r->covraRadioBSSIfCount, r->covraRadioActiveFlows, maxf,
               volume_col(r->covraDownloadBytes, down), volume_col(r->covraUploadBytes, up),
               status_col(r->covraRadioStatus, r->covraStartTime, st));
    }
}

void covra_print_vif_list(const struct covraRadioBSS *vifs, size_t count)
{
    puts("Interface       BSSID             SSID              Flows    Down      Up   Time");
    rule();
    for (size_t i = 0; i < count; i++) {
        const struct covraRadioBSS *v = &vifs[i];
        // The size of ssid sets where a long SSID is cut: 19 characters plus the terminator, to
        // match "%-19s". The other lists pair their own buffer and width in the same way.
        char ifn[IF_NAMESIZE], ssid[20], down[8], up[8], age[7];
        unsigned flows = v->covraRadioActiveFlows > 999 ? 999 : v->covraRadioActiveFlows;
        printf("%-15s " MAC_FMT " %-19s %3u %7s %7s %6s\n",
               covra_ifname(v->covraRadioBSSIfIndex, ifn, "-"), MAC_ARG(v->covraRadioBSSID),
               covra_ssid_text(&v->covraRadioSSID, ssid, sizeof(ssid)), flows,
               volume_col(v->covraDownloadBytes, down), volume_col(v->covraUploadBytes, up),
               age_col(v->covraStartTime, age));
    }
}

void covra_print_binding_list(const struct covraBinding *bindings, size_t count)
{
    puts("Key                                 Target                               Timeout");
    rule();
    uint64_t now = now_sec();
    for (size_t i = 0; i < count; i++) {
        const struct covraBinding *b = &bindings[i];
        // Seconds since the binding became active. An entry is skipped once this exceeds its
        // lifetime: activated at 1000 with a lifetime of 300, it is still listed at 1300 and gone
        // at 1301. The test also keeps the unsigned subtraction for the remaining time below from
        // going under zero.
        uint32_t since = (uint32_t)(now - b->covraBindingActivateTime);
        if (b->covraBindingLifetime < since)
            continue;
        const struct covraIndexEntry *k = &b->covraIndexTable;
        if (k->covraIndexType == COVRA_INDEX_MAC) {
            // Two addresses of 17 characters and a slash make 35, the same width as the "%-35s"
            // used for the other key types, so the service id starts in one column.
            printf(MAC_FMT "/" MAC_FMT " ", MAC_ARG(k->vevirAREIndex.vevirAREAddress),
                   MAC_ARG(k->vevirAREIndex.vevirAREMask));
        } else if (k->covraIndexType == COVRA_INDEX_SSID) {
            char ssid[35] = "";
            size_t len = k->covraSSIDIndex.covraSSIDLength;
            // Limits the length from the record to the longest SSID, so that the formatter does
            // not read past the value.
            if (len > COVRA_SSID_MAX)
                len = COVRA_SSID_MAX;
            printf("%-35s ", dot11_ssid_format(k->covraSSIDIndex.covraSSIDValue, len, ssid,
                                               sizeof(ssid)));
        } else {
            printf("%-35s ", "-");
        }
        // A visibility of 0 marks a binding without a service to show. The dash is padded to 36,
        // the length of a printed UUID: 32 digits and 4 hyphens.
        if (b->covraVisibility != 0)
            printf(UUID_FMT, UUID_ARG(b->covraServiceId));
        else
            printf("%-36s", "-");
        char dur[16] = "";
        // The time left is the end of the lifetime minus now: 1000 + 300 - 1100 = 200 seconds. The
        // cast makes the sum 64 bits wide, so a very long lifetime can't wrap it.
        format_duration(b->covraBindingActivateTime + (uint64_t)b->covraBindingLifetime - now, 6,
                        dur, sizeof(dur));
        printf("  %s\n", dur);
    }
}

void covra_print_service_list(const struct covraService *services, size_t count)
{
    puts("Interface       SSID                           Auth Flows    Down      Up Status");
    rule();
    for (size_t i = 0; i < count; i++) {
        const struct covraService *s = &services[i];
        char ifn[IF_NAMESIZE], ssid[32], flows[7] = "", down[8], up[8], st[7];
        // A service can have several interfaces, but only the first is named. The count is tested
        // before the array is read, as the first slot means nothing when there are none.
        const char *name =
            s->covraServiceIfCount ? covra_ifname(s->covraServiceIfIndices[0], ifn, "-") : "-";
        // The count is scaled with decimal units here, whereas the VIF and VAP lists cap it at
        // 999.
        format_decimal_units(s->covraServiceActiveFlows, UNITS_NOBLANK | UNITS_FIXED, flows,
                             sizeof(flows));
        printf("%-15s %-31s %3s %5s %7s %7s %6s\n", name,
               covra_ssid_text(&s->covraServiceSSID, ssid, sizeof(ssid)), auth_col(s), flows,
               volume_col(s->covraDownloadBytes, down), volume_col(s->covraUploadBytes, up),
               status_col(s->covraServiceStatus, s->covraStartTime, st));
    }
}

void covra_print_vap_list(const struct covraServiceBSS *vaps, size_t count)
{
    puts("BSSID              SSID                            Flows    Down      Up    Time");
    rule();
    for (size_t i = 0; i < count; i++) {
        const struct covraServiceBSS *v = &vaps[i];
        char ssid[33], down[8], up[8], age[7];
        unsigned flows = v->covraServiceActiveFlows > 999 ? 999 : v->covraServiceActiveFlows;
        // The widths again add up to 80: 17 for the BSSID, 32 for the SSID, 3, 7, 7 and 6 for the
        // rest, and 8 blanks between them.
        printf(MAC_FMT "  %-32s  %3u %7s %7s  %6s\n", MAC_ARG(v->covraServiceBSSID),
               covra_ssid_text(&v->covraServiceSSID, ssid, sizeof(ssid)), flows,
               volume_col(v->covraDownloadBytes, down), volume_col(v->covraUploadBytes, up),
               age_col(v->covraStartTime, age));
    }
}

void covra_print_flow_list(const struct covraFlow *flows, size_t count)
{
    puts("Client            BSSID             SSID                     Down      Up   Time");
    rule();
    for (size_t i = 0; i < count; i++) {
        const struct covraFlow *f = &flows[i];
        char ssid[22], down[8], up[8], age[7];
        // The age here runs from the association of the client, not from the install or connect
        // time of the flow.
        printf(MAC_FMT " " MAC_FMT " %-21s %7s %7s %6s\n", MAC_ARG(f->covraClientMAC),
               MAC_ARG(f->covraBSSID), covra_ssid_text(&f->covraServiceSSID, ssid, sizeof(ssid)),
               volume_col(f->covraCounters.covraDownloadBytes, down),
               volume_col(f->covraCounters.covraUploadBytes, up),
               age_col(f->covraAssociateTime, age));
    }
}

void covra_print_control_list(const struct covraControl *controls, size_t count)
{
    puts("Name                     Address                                 Key  RTT Status");
    rule();
    for (size_t i = 0; i < count; i++) {
        const struct covraControl *c = &controls[i];
        char name[25], addr[54] = "", key[4] = "-", st[7];
        covra_field_text(c->covraControlName, sizeof(c->covraControlName), name, sizeof(name));
        int family = c->covraRemoteInet.sin6_family;
        // addr stays empty unless the record holds an IPv4 or IPv6 address, and the row then shows
        // "-". Only the address is printed, without the port, to fit 39 columns, the length of a
        // full IPv6 address.
        if (family == AF_INET || family == AF_INET6)
            sockaddr_ntop((const struct sockaddr *)&c->covraRemoteInet, SOCKADDR_ADDRONLY, addr,
                          sizeof(addr));
        if (c->covraControlKeyLength)
            snprintf(key, sizeof(key), "%hu", (unsigned short)(c->covraControlKeyLength % 1000));
        unsigned ms = c->covraControlRttAvg;
        // The round trip is held in milliseconds and shown in seconds with two decimals, rounded
        // down: 1234 gives 1234 / 1000 = 1 and 234 / 10 = 23, printed as "1.23".
        printf("%-24.24s %-39s %3s %u.%02u %-s\n", name, addr[0] ? addr : "-", key, ms / 1000,
               (ms % 1000) / 10, status_col(c->covraControlStatus, c->covraConnectTime, st));
    }
}

void covra_print_survey_list(const struct covraClientSurvey *surveys, size_t count)
{
    puts("Client               Dwell      Band 2.4 GHz          Band 5 GHz");
    rule();
    uint64_t now = now_sec();
    for (size_t i = 0; i < count; i++) {
        const struct covraClientSurvey *s = &surveys[i];
        char age[7];
        printf(MAC_FMT "   %6s   ", MAC_ARG(s->covraClientMAC),
               age_col(s->covraClientDiscoverTime, age));
        // Of all bands only 2 (2.4 GHz) and 4 (5 GHz) have a column here;
        // covra_print_client_survey() shows the others as well. The order must match the heading.
        for (unsigned band : {2u, 4u}) {
            // The cell is 19 characters whatever the numbers hold.
            char cell[20];
            if (s->covraBandActivityTime[band] != 0) {
                char text[64];
                // First written in full to a larger buffer, then padded or cut to the cell. For 12
                // seconds and -60 dBm the text is 21 characters long, and the cut to 19 takes only
                // trailing blanks.
                snprintf(text, sizeof(text), "%3us ago @ %-d dBm   ",
                         (unsigned)(now - s->covraBandActivityTime[band]),
                         s->covraBandSignalLevel[band]);
                snprintf(cell, sizeof(cell), "%-19.19s", text);
            } else {
                snprintf(cell, sizeof(cell), "         -         ");
            }
            printf("%s   ", cell);
        }
        putchar('\n');
    }
}

void covra_print_mempool_list(const struct mempool_info *pools, size_t count)
{
    char buf[81];
    // The call with a null pool fills the place above the rule, where the other lists print their
    // headings. buf holds 80 characters and the terminator and is reused for each row.
    puts(mempool_format_info(buf, nullptr, sizeof(buf)));
    rule();
    for (size_t i = 0; i < count; i++)
        puts(mempool_format_info(buf, &pools[i], sizeof(buf)));
}

void covra_print_allocation_list(const struct mempool_info *pool,
                                 const struct mempool_site *sites, size_t count)
{
    char buf[81];
    // Null arguments take the place of the heading as in the pool list. Note that the buffer comes
    // last here but first in mempool_format_info().
    puts(mempool_format_site(nullptr, nullptr, buf, sizeof(buf)));
    rule();
    for (size_t i = 0; i < count; i++)
        puts(mempool_format_site(pool, &sites[i], buf, sizeof(buf)));
}

// ---- the text row of the printer table ----

namespace
{

void text_list_modules()
{
    char names[512] = "";
    // The mask has its 18 low bits set, to ask for every module those bits stand for.
    size_t n = log_module_list(0x3ffff, ' ', names, sizeof(names));
    // The returned length may reach or exceed the buffer, so the write is limited to what the
    // buffer can hold: 600 would write 511 bytes and leave out the terminator.
    fwrite(names, 1, n < sizeof(names) ? n : sizeof(names) - 1, stdout);
    fputs(" \n", stdout);
}

// Fits the record printer to the table entry, which also passes the 802.11 settings. The same
// printer then shows the settings that belong to a radio, with null for each group that does not
// apply.
void text_show_radio(const struct covraRadio *r, const struct dot11_phy_mib *phy,
                     const struct dot11_lmac_mib *lmac)
{
    covra_print_radio(r);
    dot11_mib_print(phy, lmac, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void text_show_vif(const struct covraRadioBSS *v, const struct dot11_phy_mib *phy,
                   const struct dot11_lmac_mib *lmac)
{
    covra_print_radio_bss(v);
    dot11_mib_print(phy, lmac, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void text_show_service(const struct covraService *s, const struct dot11_auth_config *auth)
{
    covra_print_service(s);
    // A service entry gets no HMAC settings of its own, so the defaults are printed with its
    // authentication settings. text_show_vap() gets them from its caller instead.
    dot11_mib_print(nullptr, nullptr, &dot11_default_hmac_mib, auth, nullptr, nullptr, nullptr);
}

void text_show_vap(const struct covraServiceBSS *v, const struct dot11_auth_config *auth,
                   const struct dot11_hmac_mib *hmac)
{
    covra_print_service_bss(v);
    dot11_mib_print(nullptr, nullptr, hmac, auth, nullptr, nullptr, nullptr);
}

// A flow is the one record that passes on all seven groups, as it touches both the radio and the
// service side as well as the station itself.
void text_show_flow(const struct covraFlow *f, const struct dot11_phy_mib *phy,
                    const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                    const struct dot11_auth_config *auth, const struct dot11_lsta_mib *lsta,
                    const struct dot11_hsta_mib *hsta, const struct dot11_rsna_mib *rsna)
{
    covra_print_flow(f);
    dot11_mib_print(phy, lmac, hmac, auth, lsta, hsta, rsna);
}

} // namespace

// Entries are matched to the members of covra_printers by position, so a new printer must go in at
// the place of its member. Records whose entry also takes 802.11 settings go through the text_show
// functions above; the others use the public printers directly.
const struct covra_printers covra_text_printers = {
    text_list_modules,
    covra_print_logger,
    covra_print_control_list,
    covra_print_control,
    covra_print_port,
    covra_print_device,
    covra_print_radio_list,
    text_show_radio,
    covra_print_service_list,
    text_show_service,
    covra_print_binding_list,
    covra_print_vif_list,
    text_show_vif,
    covra_print_vap_list,
    text_show_vap,
    covra_print_flow_list,
    text_show_flow,
    covra_print_survey_list,
    covra_print_client_survey,
    covra_print_mempool_list,
    mempool_print_info,
    covra_print_allocation_list,
};
