// The configuration as covra commands: only what differs from the defaults,
// written so that a batch replay of the output recreates the same records.
// Whatever cannot be written so fails the dump instead of printing a line
// that would replay to something else.
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "covra/covra.h"
#include "covra/covra_modify.h"
#include "covrac/covrac.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_util.h"
#include "libcommon/array.h"
#include "libcommon/strings.h"
#include "libcovra/covra_text.h"

namespace
{

// Reads the configuration over a client connection and writes it to standard output as command
// lines. Controllers come first, then radios, then services, so that a service's vap line follows
// the radio lines that create the interface it names. Radios and services are checked and
// converted in full before their first line is printed. Helpers report failure as -1 with errno,
// which stops the remaining objects and is carried through the cleanup to the caller. Objects
// printed before the failure stay in the output, so the result must be checked before the text is
// used.
constexpr unsigned KEY_MIN_BITS = 64; // the shortest key the grammar takes

// One word of a command line, quoted so that the batch runner's splitting
// gives back exactly `len` bytes of `text`: single quotes around the whole,
// and each quote or backslash outside them, escaped.  EILSEQ for a byte no
// batch line can carry (NUL, CR, LF).  An SSID is always quoted, so that it
// reads as text whatever it holds.
int quote(const void *text, size_t len, char *out, size_t size, bool always = false)
{
    // Bytes are handled unsigned, so that values above 127 fail the range tests below and get
    // quotes.
    const auto *p = static_cast<const uint8_t *>(text);
    // A plain word needs no quotes.
    bool plain = len > 0 && !always;
    // Stops at the first byte that needs quoting: wlan0 is copied as it is, while a name with a
    // space takes the path below.
    for (size_t i = 0; i < len && plain; i++)
        plain = (p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z') ||
                (p[i] >= '0' && p[i] <= '9') || strchr("-_.:@+/=,", p[i]);
    if (plain) {
        if (len + 1 > size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(out, p, len);
        out[len] = '\0';
        return 0;
    }
    size_t n = 0;
    // Counts characters even when they no longer fit, and stores them only while a place is left
    // for the terminator. One size check after the loop is then enough.
    auto put = [&](char c) {
        if (n + 1 < size)
            out[n] = c;
        n++;
    };
    put('\'');
    for (size_t i = 0; i < len; i++) {
        uint8_t c = p[i];
        if (c == 0 || c == '\r' || c == '\n') {
            errno = EILSEQ;
            return -1;
        }
        // Closes the quotes, adds the escaped character and opens them again: it's becomes
        // 'it'\''s'. This is the worst case, four characters for one byte, so a text of n bytes
        // needs at most 4n + 3 with the outer quotes and the terminator. The callers' buffers are
        // sized from this.
        if (c == '\'' || c == '"' || c == '\\') {
            put('\'');
            put('\\');
            put((char)c);
            put('\'');
        } else {
            put((char)c);
        }
    }
    put('\'');
    if (n + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out[n] = '\0';
    return 0;
}

// The quoted name of an interface; ENODEV when the index names none.
int ifname_word(unsigned ifindex, char *out, size_t size)
{
    char name[IF_NAMESIZE] = "";
    // Index 0 means no interface and is refused before the lookup. Setting errno here replaces the
    // ENXIO that if_indextoname gives for an unknown index.
    if (ifindex == 0 || !if_indextoname(ifindex, name)) {
        errno = ENODEV;
        return -1;
    }
    return quote(name, strlen(name), out, size);
}

// The channel of a tuned frequency, when the grammar takes it back to the
// same frequency: 0 otherwise.
unsigned channel_of(unsigned freq)
{
    int chan = ieee80211_freq_to_chan((int)freq);
    // The way back is tested because a channel number is coarser than a frequency: 2437 MHz is
    // channel 6 and returns to 2437, but 2438 could not come back from any channel 6. Channels
    // start at 1, which leaves 0 free to mean failure.
    if (chan < 1 || chan > 255 || ieee80211_chan_to_freq(chan) != (int)freq)
        return 0;
    return (unsigned)chan;
}

// The smallest timeout in seconds that the editor stores as `period`.
int timeout_of(uint16_t period, unsigned *seconds)
{
    // One period unit is 1000 TU of 1024 µs, or 1.024 s, and adding half a second rounds to the
    // nearest: period 300 gives 307. The largest period, 65535, makes a product beyond 32 bits,
    // hence the wide type.
    uint64_t guess = ((uint64_t)period * 1000 * 1024 + 500000) / 1000000;
    // Stops at 0, as the unsigned subtraction would wrap for a small guess.
    uint64_t from = guess > 8 ? guess - 8 : 0;
    // The guess only centres the search. Each candidate goes through the editor's own conversion,
    // so the answer agrees with its rounding, and going upwards makes the first match the smallest
    // in the window.
    for (uint64_t s = from; s <= guess + 8; s++) {
        uint16_t p;
        if (covra_idle_period(s, &p) == 0 && p == period) {
            *seconds = (unsigned)s;
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

// Indexed by the bit number in the PHY sets, so the order must follow those bits; dump_radio walks
// all six.
const char *const phy_names[] = {"dsss", "ofdm", "hr", "erp", "ht", "vht"};

int dump_controls(struct covrac *c, struct array *list)
{
    if (covrac_dump_controls(c, list) < 0)
        return -1;
    for (size_t i = 0; i < list->count; i++) {
        const auto *ctl = array_at<covraControl>(list, i);
        char name[4 * 256 + 8];
        // The length is bounded by the field's 256 bytes, so a name that fills the field without a
        // terminator is still read correctly.
        if (quote(ctl->covraControlName, strnlen(ctl->covraControlName, 256), name,
                  sizeof(name)) < 0)
            return -1;
        printf("add control %s\n", name);
        unsigned bits = ctl->covraControlKeyLength;
        // A length of 0 means that no key is set, and the add line alone describes the controller.
        if (bits == 0)
            continue;
        // A key the grammar cannot take back would replay as no key at all.
        if (bits < KEY_MIN_BITS || bits > COVRA_CONTROL_KEY_BITS_MAX || bits % 4) {
            errno = EINVAL;
            return -1;
        }
        // Room for 64 hex digits and the terminator. A digit carries 4 bits, which is why the
        // length had to be a multiple of 4: 128 bits make 32 digits. The key appears readable in
        // the output.
        char key[65];
        printf("set control %s key %s\n", name,
               covra_key_text(ctl->covraControlKey, bits, key, sizeof(key)));
    }
    return 0;
}

int dump_radio(const struct covraRadio *r)
{
    // Both name tables are indexed directly by record values, so the range checks below must come
    // before any use and change with the tables. The second table serves channel tuning and power
    // control alike.
    static const char *const widths[] = {"auto", "20mhz", "40mhz", "80mhz", "160mhz"};
    static const char *const modes[] = {"auto", "adaptive"};
    const struct covraRadio &def = covra_mib_default_radio;
    char ifn[4 * IF_NAMESIZE + 8], obj[sizeof(ifn) + 8];
    if (ifname_word(r->covraRadioIfIndex, ifn, sizeof(ifn)) < 0)
        return -1;
    snprintf(obj, sizeof(obj), "radio %s", ifn);

    // Every value is checked before the first line: a radio is dumped whole
    // or not at all.
    const char *band = nullptr;
    if (r->covraPreferredBand != def.covraPreferredBand) {
        // Two values have a word in the grammar, 2 and 4. Another value fails the dump, but only
        // if it differs from the default, since a default is never written.
        band = r->covraPreferredBand == 2 ? "2ghz" : r->covraPreferredBand == 4 ? "5ghz" : nullptr;
        if (!band)
            return errno = EINVAL, -1;
    }
    // The two counts are checked along with the indexes because they bound the loops that fill the
    // fixed arrays below.
    if (r->covraChannelWidth > 4 || r->covraChannelTuning > 1 || r->covraTxPowerControl > 1 ||
        r->covraTuneFrequencyCount > COVRA_TUNE_FREQUENCIES_MAX ||
        r->covraRadioBSSIfCount > COVRA_RADIO_BSS_MAX)
        return errno = EINVAL, -1;
    unsigned channels[COVRA_TUNE_FREQUENCIES_MAX];
    // The converted channels are kept for the printing loop, since a failure found there would
    // come after the first lines.
    for (unsigned i = 0; i < r->covraTuneFrequencyCount; i++)
        if (!(channels[i] = channel_of(r->covraTuneFrequencies[i])))
            return errno = EINVAL, -1;
    char vifs[COVRA_RADIO_BSS_MAX][sizeof(ifn)];
    for (unsigned i = 0; i < r->covraRadioBSSIfCount; i++)
        if (ifname_word(r->covraRadioBSSIfIndices[i], vifs[i], sizeof(vifs[i])) < 0)
            return -1;

    printf("add %s\n", obj);
    for (unsigned i = 0; i < r->covraRadioBSSIfCount; i++)
        printf("set %s vif %s\n", obj, vifs[i]);
    if (band)
        printf("set %s band %s\n", obj, band);
    if (r->covraChannelWidth != def.covraChannelWidth)
        printf("set %s width %s\n", obj, widths[r->covraChannelWidth]);
    if (r->covraChannelTuning != def.covraChannelTuning)
        printf("set %s tuning %s\n", obj, modes[r->covraChannelTuning]);
    // Lists have no default to compare with, so each entry gets its own command, in record order.
    for (unsigned i = 0; i < r->covraTuneFrequencyCount; i++)
        printf("set %s channel %u\n", obj, channels[i]);
    if (r->covraTxPowerControl != def.covraTxPowerControl)
        printf("set %s power control %s\n", obj, modes[r->covraTxPowerControl]);
    if (r->covraTxPowerLimit != def.covraTxPowerLimit)
        printf("set %s power limit %d\n", obj, r->covraTxPowerLimit);
    for (unsigned bit = 0; bit < 6; bit++) {
        unsigned m = 1u << bit;
        if (!(r->covraSupportedPhySet & m))
            continue;
        // The exclusive or marks bits that differ from the default, and the bit itself then picks
        // set or unset. With 0x0f enabled against a default of 0x3f the difference is 0x30, which
        // gives unset lines for ht and vht if the radio supports them.
        if ((r->covraEnabledPhySet ^ def.covraEnabledPhySet) & m)
            printf("%sset %s phy mode %s\n", r->covraEnabledPhySet & m ? "" : "un", obj,
                   phy_names[bit]);
        if ((r->covraBasicPhySet ^ def.covraBasicPhySet) & m)
            printf("%sset %s phy basic %s\n", r->covraBasicPhySet & m ? "" : "un", obj,
                   phy_names[bit]);
    }
    return 0;
}

// Gives the setting's words along with the suite, because the selector's first three bytes decide
// between rsn and wpa: type 2 is PSK under both. Returns null for a suite without a word in the
// grammar.
const char *akm_name(uint32_t suite)
{
    if (suite == DOT11_SUITE(0x00, 0x0f, 0xac, 4))
        return "ft auth psk";
    if (suite == DOT11_SUITE(0x00, 0x0f, 0xac, 2))
        return "rsn auth psk";
    if (suite == DOT11_SUITE(0x00, 0x50, 0xf2, 2))
        return "wpa auth psk";
    if (suite == DOT11_SUITE(0x00, 0x0f, 0xac, 6))
        return "rsn auth psk256";
    return nullptr;
}

// Not interchangeable with akm_name, as the same selector means different things in the two lists:
// 00-0f-ac type 4 is CCMP here and FT with PSK there.
const char *cipher_name(uint32_t suite)
{
    if (suite == DOT11_SUITE(0x00, 0x0f, 0xac, 4))
        return "rsn cipher ccmp";
    if (suite == DOT11_SUITE(0x00, 0x0f, 0xac, 2))
        return "rsn cipher tkip";
    if (suite == DOT11_SUITE(0x00, 0x50, 0xf2, 2))
        return "wpa cipher tkip";
    if (suite == DOT11_SUITE(0x00, 0x50, 0xf2, 4))
        return "wpa cipher ccmp";
    return nullptr;
}

int dump_service(struct covrac *c, const struct covraService *listed)
{
    const struct dot11_auth_config &def = dot11_default_auth_config;
    struct covraService s;
    struct dot11_auth_config a;
    // A service is addressed by its first interface, so without one there is no command that could
    // name it.
    if (listed->covraServiceIfCount == 0)
        return errno = ENODEV, -1;
    unsigned ifindex = listed->covraServiceIfIndices[0];
    char ifn[4 * IF_NAMESIZE + 8], obj[sizeof(ifn) + 10], vap[sizeof(ifn)] = "";
    if (ifname_word(ifindex, ifn, sizeof(ifn)) < 0)
        return -1;
    snprintf(obj, sizeof(obj), "service %s", ifn);
    // The listed record supplies just the interface. The service and its authenticator settings
    // are fetched together here, and what follows uses these copies.
    if (covrac_get_service(c, ifindex, &s, &a) < 0)
        return -1;
    if (s.covraRadioBSSIfIndex && ifname_word(s.covraRadioBSSIfIndex, vap, sizeof(vap)) < 0)
        return -1;
    char ssid[4 * COVRA_SSID_MAX + 8] = "";
    size_t ssid_len = s.covraServiceSSID.covraSSIDLength;
    // Must come before quote, which reads as many bytes as the length says.
    if (ssid_len > COVRA_SSID_MAX)
        return errno = EINVAL, -1;
    if (ssid_len && quote(s.covraServiceSSID.covraSSIDValue, ssid_len, ssid, sizeof(ssid),
                             true) < 0)
        return -1;
    unsigned timeout = 0;
    // Converted only when it will be printed, so a default that no number of seconds produces does
    // not fail the dump.
    if (a.dot11BssMaxIdlePeriod != def.dot11BssMaxIdlePeriod &&
        timeout_of(a.dot11BssMaxIdlePeriod, &timeout) < 0)
        return -1;
    bool secure = a.authOptions & DOT11_AUTH_RSNA_ACTIVATED;
    static const uint8_t zero_psk[32] = {};
    bool has_psk = memcmp(a.dot11RSNAConfigPSKValue, zero_psk, 32) != 0;
    bool psk_akm = false;
    // Walks the whole array, unused places included, since a zero suite matches none of the four.
    // These are the same suites that akm_name has words for.
    for (uint32_t akm : a.dot11RSNAConfigAuthenticationSuite)
        psk_akm |= akm == DOT11_SUITE(0x00, 0x0f, 0xac, 2) ||
                   akm == DOT11_SUITE(0x00, 0x50, 0xf2, 2) ||
                   akm == DOT11_SUITE(0x00, 0x0f, 0xac, 4) ||
                   akm == DOT11_SUITE(0x00, 0x0f, 0xac, 6);
    // Without the key (a caller the daemon does not trust) a replay would
    // silently turn security off.
    if (secure && psk_akm && !has_psk)
        return errno = EPERM, -1;

    // From here on nothing returns an error, so a service that has its add line also gets its
    // remaining lines. New checks belong above.
    printf("add %s\n", obj);
    if (vap[0])
        printf("set %s vap %s\n", obj, vap);
    if (ssid_len)
        printf("set %s ssid %s\n", obj, ssid);
    if (s.covraVisibility != COVRA_VISIBILITY_BROADCAST)
        printf("set %s visibility %s\n", obj,
               s.covraVisibility == 1   ? "hidden"
               : s.covraVisibility == 2 ? "unicast"
                                        : "broadcast");
    if (a.dot11BssMaxIdlePeriod != def.dot11BssMaxIdlePeriod)
        printf("set %s timeout %u\n", obj, timeout);
    // The suites, rekeying, key and fast transition settings below are left out for an open
    // service, even where the record holds values for them.
    if (!secure)
        return 0;
    // The list is packed from the front, so the first zero suite ends it.
    for (uint32_t akm : a.dot11RSNAConfigAuthenticationSuite) {
        if (!akm)
            break;
        if (const char *name = akm_name(akm))
            printf("set %s %s\n", obj, name);
    }
    for (uint32_t cipher : a.dot11RSNAConfigPairwiseCipher) {
        if (!cipher)
            break;
        if (const char *name = cipher_name(cipher))
            printf("set %s %s\n", obj, name);
    }
    uint32_t group = a.dot11RSNAConfigGroupCipher;
    if (group == DOT11_SUITE_CCMP || group == DOT11_SUITE_WPA_CCMP)
        printf("set %s group cipher ccmp\n", obj);
    else if (group == DOT11_SUITE_TKIP || group == DOT11_SUITE_WPA_TKIP)
        printf("set %s group cipher tkip\n", obj);
    // The branches below show the meaning: 1 is no rekeying, 2 by time, 3 by packets, 4 by both.
    // With method 2 and both values changed, the time gets a set line and the packets an unset
    // line.
    unsigned method = (a.authOptions & DOT11_AUTH_REKEY_METHOD_MASK) >> DOT11_AUTH_REKEY_METHOD_SHIFT;
    if (a.dot11RSNAConfigGroupRekeyTime != def.dot11RSNAConfigGroupRekeyTime) {
        if (method == 1 || method == 3)
            printf("unset %s group rekey time\n", obj);
        else if (method == 2 || method == 4)
            printf("set %s group rekey time %u\n", obj, a.dot11RSNAConfigGroupRekeyTime);
    }
    if (a.dot11RSNAConfigGroupRekeyPackets != def.dot11RSNAConfigGroupRekeyPackets) {
        if (method == 1 || method == 2)
            printf("unset %s group rekey packets\n", obj);
        else if (method == 3 || method == 4)
            printf("set %s group rekey packets %u\n", obj, a.dot11RSNAConfigGroupRekeyPackets);
    }
    // The exclusive or isolates the strict bit, so other differences in the options do not print
    // this line.
    if ((a.authOptions ^ def.authOptions) & DOT11_AUTH_REKEY_STRICT)
        printf("%s %s group rekey strict\n", a.authOptions & DOT11_AUTH_REKEY_STRICT ? "set" : "unset",
               obj);
    // The record holds the 32-byte key and no passphrase, so it is written as 64 hex digits.
    if (psk_akm && has_psk) {
        char hex[65];
        printf("set %s psk key %s\n", obj,
               bin2hex(a.dot11RSNAConfigPSKValue, 32, BIN2HEX_NOSEP, hex, sizeof(hex)));
    }
    if (a.authOptions & DOT11_AUTH_FT_ACTIVATED) {
        if (a.dot11FTMobilityDomainID != def.dot11FTMobilityDomainID)
            printf("set %s ft mobility-domain %u\n", obj, a.dot11FTMobilityDomainID);
        if ((a.authOptions ^ def.authOptions) & DOT11_AUTH_FT_OVER_DS)
            printf("%s %s ft over-ds\n", a.authOptions & DOT11_AUTH_FT_OVER_DS ? "set" : "unset",
                   obj);
        // Time units back to whole seconds, rounded: 19531 units are 19,999,744 µs, which gives
        // 20. The 64-bit product keeps a long deadline from overflowing.
        if (a.dot11FTReassociationDeadline != def.dot11FTReassociationDeadline)
            printf("set %s ft timeout %u\n", obj,
                   (unsigned)(((uint64_t)a.dot11FTReassociationDeadline * 1024 + 500000) /
                              1000000));
    }
    return 0;
}

} // namespace

int covra_dump(const char *path)
{
    struct covrac *c = covrac_open(path, nullptr, nullptr, 0);
    if (!c)
        return -1;
    // One list serves all three dumps, so the records of one kind must be used up before the next
    // call refills it.
    struct array list;
    array_init(&list, 1);
    int rc = dump_controls(c, &list);
    if (rc == 0 && (rc = covrac_dump_radios(c, &list)) >= 0) {
        // A successful call may return a positive value, and the loop runs only while rc is 0. A
        // negative result is kept and skips everything after it.
        rc = 0;
        for (size_t i = 0; rc == 0 && i < list.count; i++)
            rc = dump_radio(array_at<covraRadio>(&list, i));
    }
    if (rc == 0 && (rc = covrac_dump_services(c, &list)) >= 0) {
        rc = 0;
        for (size_t i = 0; rc == 0 && i < list.count; i++)
            rc = dump_service(c, array_at<covraService>(&list, i));
    }
    // Closing and freeing may change errno, so the cause of a failure is saved first and put back
    // last.
    int err = errno;
    covrac_close(c);
    array_purge(&list);
    errno = err;
    return rc < 0 ? -1 : 0;
}
