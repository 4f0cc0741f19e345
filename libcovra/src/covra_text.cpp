// Text forms of protocol values and records.
#include "libcovra/covra_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib80211/dot11_format.h"
#include "libcommon/common.h"
#include "libcommon/strings.h"

namespace {

// Appends at `pos`, which advances by what the text needed; nothing more is
// written once it reaches the size.
__attribute__((format(printf, 4, 5))) void append(char *buf, size_t size, size_t &pos,
                                                  const char *fmt, ...)
{
    // Once an earlier call was cut, pos can lie past size, and size - pos would wrap to a huge
    // unsigned length. With size 8 and pos 10, this return prevents a write beyond the buffer.
    if (pos >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    // The return value is the full length of the formatted text, even when only part of it fitted,
    // so a cut here makes the later appends of the same text stop at the check above.
    int n = vsnprintf(buf + pos, size - pos, fmt, ap);
    va_end(ap);
    if (n > 0)
        pos += (size_t)n;
}

char *copy(const char *text, char *buf, size_t size)
{
    // A size of zero has no room even for the terminator, so buf is only handed back.
    if (size)
        snprintf(buf, size, "%s", text);
    return buf;
}

constexpr const char *uuid_fmt =
    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x";

// The argument is expanded sixteen times, so it must have no side effects. Bytes are printed in
// stored order and match the sixteen conversions of uuid_fmt.
#define UUID_ARG(u)                                                                                \
    (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10],      \
        (u)[11], (u)[12], (u)[13], (u)[14], (u)[15]

char *join_names(unsigned mask, const char *const names[6], char *buf, size_t size)
{
    if (size == 0)
        return buf;
    // With no bit set nothing is appended and this empty string is the result; need then stays 0,
    // and the check for at least 2 below keeps need - 2 from wrapping.
    buf[0] = '\0';
    // While pos drives the writing, need adds up the uncut list, counting two characters for each
    // separator. Mask 5 over "DSSS" and "HR" needs 10 for "DSSS, HR, ", so the terminator goes to
    // index 8. A size of 9 is therefore enough; a size of 8 leaves "DSSS, H".
    size_t pos = 0, need = 0;
    for (unsigned bit = 0; bit < 6; bit++) {
        if (mask & (1u << bit)) {
            append(buf, size, pos, "%s, ", names[bit]);
            need += strlen(names[bit]) + 2;
        }
    }
    // Without its final separator the list may fit where the separator did
    // not; a list cut shorter keeps the separator it was cut at.
    if (need >= 2 && need - 2 < size)
        buf[need - 2] = '\0';
    return buf;
}

} // namespace

char *covra_ssid_text(const struct covraSSID *ssid, char *buf, size_t size)
{
    char printable[COVRA_SSID_MAX + 1];
    // The length comes from the record and may exceed the array, so it is capped before the value
    // is read. The extra byte of printable is for the terminator.
    strprintable(ssid->covraSSIDValue, std::min<size_t>(ssid->covraSSIDLength, COVRA_SSID_MAX),
                 '.', printable);
    return copy(printable, buf, size);
}

char *covra_selector_text(const struct covraIndexEntry *selector, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    // The index type decides which member is read; an unlisted type reads none of them and still
    // yields a complete string.
    switch (selector->covraIndexType) {
    case COVRA_INDEX_MAC:
        snprintf(buf, size, MAC_FMT "/" MAC_FMT, MAC_ARG(selector->vevirAREIndex.vevirAREAddress),
                 MAC_ARG(selector->vevirAREIndex.vevirAREMask));
        break;
    case COVRA_INDEX_SSID:
        dot11_ssid_format(selector->covraSSIDIndex.covraSSIDValue,
                          std::min<size_t>(selector->covraSSIDIndex.covraSSIDLength, COVRA_SSID_MAX),
                          buf, size);
        break;
    case COVRA_INDEX_UUID:
        snprintf(buf, size, uuid_fmt, UUID_ARG(selector->covraUUIDIndex));
        break;
    default:
        snprintf(buf, size, "(none)");
        break;
    }
    return buf;
}

char *covra_binding_text(const struct covraBinding *binding, char *buf, size_t size)
{
    static constexpr const char *visibility[] = {"", "Hidden", "Unicast", "Broadcast"};
    if (size == 0)
        return buf;
    covra_selector_text(&binding->covraIndexTable, buf, size);
    // The appends continue behind the selector, so pos has to start at its terminator. A selector
    // that filled the buffer leaves room for no further text.
    size_t pos = strlen(buf);
    append(buf, size, pos, " ->");
    if (binding->covraVisibility != COVRA_VISIBILITY_NONE) {
        // The visibility is taken from the record unchecked, so a value past the table gives an
        // empty name instead of an out-of-range read: 3 prints "visibility Broadcast", 7 prints
        // "visibility " with nothing after it.
        const char *name = binding->covraVisibility < ARRAY_SIZE(visibility)
                               ? visibility[binding->covraVisibility]
                               : "";
        append(buf, size, pos, " ");
        append(buf, size, pos, uuid_fmt, UUID_ARG(binding->covraServiceId));
        append(buf, size, pos, " visibility %s", name);
    } else {
        append(buf, size, pos, " (none)");
    }
    append(buf, size, pos, " timeout %u", binding->covraBindingLifetime);
    return buf;
}

char *covra_status_text(uint32_t status, uint64_t duration, char *buf, size_t size)
{
    switch (status) {
    case COVRA_STATUS_CONFIGURE:
        return copy("config", buf, size);
    case COVRA_STATUS_WAITING:
        return copy("wait", buf, size);
    case COVRA_STATUS_RUNNING:
        // Gives buf a valid empty string before format_duration runs. The duration matters for
        // this status alone.
        if (size)
            buf[0] = '\0';
        return format_duration(duration, 6, buf, size);
    case COVRA_STATUS_FAILURE:
        return copy("error", buf, size);
    case COVRA_STATUS_EXPIRED:
        return copy("expire", buf, size);
    default:
        return copy("", buf, size);
    }
}

char *covra_signal_stats_text(const struct covraSignalStats *stats, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    // Zero in one of the three values counts as no measurement and empties the whole text.
    // Otherwise the average comes first, as in "-54 avg -60 min -40 max dBm".
    if (!stats->covraMinSignal || !stats->covraMaxSignal || !stats->covraAvgSignal)
        buf[0] = '\0';
    else
        snprintf(buf, size, "%d avg %d min %d max dBm", stats->covraAvgSignal,
                 stats->covraMinSignal, stats->covraMaxSignal);
    return buf;
}

char *covra_rate_stats_text(const struct covraRateStats *stats, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    if (!stats->covraMinRate || !stats->covraMaxRate || !stats->covraAvgRate) {
        buf[0] = '\0';
        return buf;
    }
    // Each number with its unit prefix gets six characters and a terminator.
    char avg[7], min[7], max[7];
    format_decimal_units(stats->covraAvgRate, 0, avg, sizeof(avg));
    format_decimal_units(stats->covraMinRate, 0, min, sizeof(min));
    format_decimal_units(stats->covraMaxRate, 0, max, sizeof(max));
    snprintf(buf, size, "avg %sbit/s min %sbit/s max %sbit/s", avg, min, max);
    return buf;
}

const char *covra_environment_name(unsigned environment)
{
    static constexpr const char *names[] = {"Auto", "Indoor/outdoor", "Indoor only",
                                            "Outdoor only"};
    // An unknown value gives an empty string, not null, so the result can be printed directly. The
    // strings are static and must not be freed.
    return environment < ARRAY_SIZE(names) ? names[environment] : "";
}

const char *covra_band_name(unsigned band)
{
    static constexpr const char *names[] = {"TV white spaces", "900 MHz", "2.4 GHz",
                                            "3.6 GHz",         "5 GHz",   "60 GHz"};
    return band < ARRAY_SIZE(names) ? names[band] : "";
}

char *covra_phy_modes_text(uint64_t mask, char *buf, size_t size)
{
    static constexpr const char *names[6] = {"DSSS", "OFDM", "HR", "ERP", "HT", "VHT"};
    // Masking before the cast keeps the six bits that have names; 0x109 becomes 0x09 and prints
    // "DSSS, ERP".
    return join_names((unsigned)(mask & 0x3f), names, buf, size);
}

char *covra_bands_text(unsigned mask, char *buf, size_t size)
{
    // Bit n stands for the band that covra_band_name gives for n, so both tables must keep the
    // same order. Mask 0x14 has bits 2 and 4 and prints "2.4 GHz, 5 GHz".
    static constexpr const char *names[6] = {"TV white spaces", "900 MHz", "2.4 GHz",
                                             "3.6 GHz",         "5 GHz",   "60 GHz"};
    return join_names(mask & 0x3f, names, buf, size);
}

char *covra_key_text(const uint8_t *key, unsigned bits, char *buf, size_t size)
{
    char hex[65];
    // Bits are rounded up to whole bytes for reading and to whole hex digits for showing. For 12
    // bits, two bytes become four digits, of which three are kept. The caps match hex, which holds
    // 64 digits and a terminator, and zero bits give an empty string.
    size_t bytes = std::min<size_t>(((size_t)bits + 7) / 8, 32);
    size_t digits = std::min<size_t>(((size_t)bits + 3) / 4, 64);
    bin2hex(key, bytes, BIN2HEX_NOSEP, hex, sizeof(hex));
    hex[digits] = '\0';
    return copy(hex, buf, size);
}
