// JSON serializers of the management records.  Each field is one member:
// its key (the stringified field expression, cut after "->"), its value,
// then the member is ended, so the same code serves inside arrays.
#include "covra/covra_json.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "lib80211/dot11_suite.h"
#include "libcommon/clock.h"

namespace
{

// Ends the member that key opened. Closing an object or array with json_end is separate: a nested
// value needs json_end for itself and then this for the member that holds it.
void end(struct json *j)
{
    json_member_end(j);
}

// A stringified expression comes in as it is written, such as mib->covraModelName, and goes out as
// covraModelName.
void key(struct json *j, const char *name)
{
    json_key(j, "", name);
}

bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

void mac(struct json *j, const uint8_t *m)
{
    fprintf(j->stream, "\"%02x:%02x:%02x:%02x:%02x:%02x\"", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Prints the 16 bytes in the order the record stores them, in groups of 4, 2, 2, 2 and 6, with no
// byte swapping.
void uuid(struct json *j, const uint8_t *u)
{
    fprintf(j->stream,
            "\"%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\"", u[0],
            u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
            u[14], u[15]);
}

// The -1 is passed where there is no field size to limit the read, so the text must be terminated.
// It can also be null, for instance from cipher_name, and goes to json_string unchanged.
void name(struct json *j, const char *text)
{
    json_string(j, text, -1);
}

// The address families as the records carry them, whatever the platform.
constexpr uint16_t FAMILY_IPV4 = 2;
constexpr uint16_t FAMILY_IPV6 = 10;

// Writes an object of type, address and port. A family other than the two known ones gives type
// "unknown" and an empty address, because text starts out empty.
void sockaddr_value(struct json *j, const struct sockaddr_in6 *sa)
{
    char text[INET6_ADDRSTRLEN] = "";
    uint16_t family = sa->sin6_family;
    const char *type = "unknown";
    if (family == FAMILY_IPV4) {
        type = "ipv4";
        // The record keeps an IPv4 address in the same storage as an IPv6 one, so the pointer is
        // reinterpreted to reach sin_addr.
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        // The platform's own AF_ constant goes to inet_ntop, as the record's family number need
        // not match it.
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    } else if (family == FAMILY_IPV6) {
        type = "ipv6";
        inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof(text));
    }
    json_object_begin(j);
    key(j, "covraAddressType");
    name(j, type);
    end(j);
    key(j, "covraAddress");
    name(j, text);
    end(j);
    key(j, "covraPortNumber");
    // The port sits at the same offset in both address structures, so reading it through the IPv6
    // one works for IPv4 too. It is stored in network order, and port 0 is shown as null.
    uint16_t port = ntohs(sa->sin6_port);
    if (port)
        json_unsigned(j, port);
    else
        json_null(j);
    end(j);
    json_end(j);
}

void inet_value(struct json *j, int family, const void *addr, size_t size)
{
    char text[INET6_ADDRSTRLEN];
    if (all_zero(addr, size) || !inet_ntop(family, addr, text, sizeof(text)))
        json_null(j);
    else
        name(j, text);
}

// The name is looked up at print time on the machine that runs this code, so null can mean index 0
// or an index that belongs to no interface there.
void ifname_value(struct json *j, uint32_t ifindex)
{
    char buf[IF_NAMESIZE];
    if (ifindex == 0 || !if_indextoname(ifindex, buf))
        json_null(j);
    else
        json_string(j, buf, IF_NAMESIZE);
}

// Writes one element per index, nulls included, so positions in the array match those in indices.
// The caller has to bound count by the size of its array.
void ifnames_value(struct json *j, const uint32_t *indices, size_t count)
{
    json_array_begin(j);
    for (size_t i = 0; i < count; i++) {
        key(j, "");
        ifname_value(j, indices[i]);
        end(j);
    }
    json_end(j);
}

// A text field marked "empty = none".
void optional_text(struct json *j, const char *text, size_t size)
{
    if (text[0] == '\0')
        json_null(j);
    else
        json_string(j, text, (long)size);
}

void ssid_value(struct json *j, const struct covraSSID *ssid)
{
    // Clamping keeps an oversized length from reading past the value. The length is passed
    // explicitly because an SSID may contain zero bytes and needs no terminator.
    size_t len = ssid->covraSSIDLength < COVRA_SSID_MAX ? ssid->covraSSIDLength : COVRA_SSID_MAX;
    json_string_len(j, ssid->covraSSIDValue, len);
}

template <size_t N, size_t W> void sym_value(struct json *j, const char (&table)[N][W], long long v)
{
    name(j, covra_mib_sym(table, v));
}

// The set bits of `bits` below `width` as an array, each element written
// by `element(b)`.
template <typename F> void bit_array(struct json *j, uint32_t bits, unsigned width, F element)
{
    json_array_begin(j);
    // width must not exceed 32, the number of bits there are to shift through; set bits at or
    // above width are dropped silently. For bits = 0x5 and width 8, element runs for 0 and 2.
    for (unsigned b = 0; b < width; b++) {
        if (!(bits >> b & 1))
            continue;
        key(j, "");
        element(b);
        end(j);
    }
    json_end(j);
}

template <size_t N, size_t W>
void bitset_value(struct json *j, const char (&table)[N][W], uint32_t bits, unsigned width)
{
    bit_array(j, bits, width, [&](unsigned b) { sym_value(j, table, b); });
}

void time_value(struct json *j, uint32_t t)
{
    json_time(j, covra_json_unix_time(t));
}

// A time marked "0 = never".
void time_or_never(struct json *j, uint32_t t)
{
    // The test must come before the conversion: adding the clock offset would turn 0 into a
    // plausible date.
    if (t == 0)
        json_null(j);
    else
        time_value(j, t);
}

void unsigned_or_null(struct json *j, unsigned long long v)
{
    if (v == 0)
        json_null(j);
    else
        json_unsigned(j, v);
}

// Hundredths of a dBm as dBm.
void dbm_value(struct json *j, int16_t v)
{
    // For example, -4550 comes out as -45.5.
    json_float(j, (float)v / 100.0f);
}

// The RSN and WPA forms of a cipher share one name, so the output does not tell them apart. Null
// means a suite that is not listed.
const char *cipher_name(uint32_t suite)
{
    switch (suite) {
    case DOT11_CIPHER_TKIP:
    case DOT11_CIPHER_WPA_TKIP:
        return "tkip";
    case DOT11_CIPHER_CCMP:
    case DOT11_CIPHER_WPA_CCMP:
        return "ccmp";
    default:
        return nullptr;
    }
}

// Members of the common kinds, keyed by the field expression.
#define M_UNSIGNED(f) (key(j, #f), json_unsigned(j, f), end(j))
// These macros use the j of the function they appear in, and #f turns the field expression itself
// into the key, so renaming a field changes the JSON output.
#define M_SIGNED(f) (key(j, #f), json_signed(j, f), end(j))
#define M_MAC(f) (key(j, #f), mac(j, f), end(j))
#define M_UUID(f) (key(j, #f), uuid(j, f), end(j))
#define M_ID(f) (key(j, #f), json_id(j, &(f)), end(j))
// sizeof(f) bounds the read to the field, which holds only while f is a char array; a pointer
// would give the pointer's size.
#define M_TEXT(f) (key(j, #f), json_string(j, f, sizeof(f)), end(j))
#define M_OPTTEXT(f) (key(j, #f), optional_text(j, f, sizeof(f)), end(j))
#define M_SSID(f) (key(j, #f), ssid_value(j, &(f)), end(j))
#define M_SYM(f, table) (key(j, #f), sym_value(j, table, f), end(j))
#define M_TIME(f) (key(j, #f), time_value(j, f), end(j))
#define M_NEVER(f) (key(j, #f), time_or_never(j, f), end(j))
#define M_NONZERO(f) (key(j, #f), unsigned_or_null(j, f), end(j))
#define M_SOCKADDR(f) (key(j, #f), sockaddr_value(j, &(f)), end(j))
#define M_IPV4(f) (key(j, #f), inet_value(j, AF_INET, &(f), 4), end(j))
#define M_IPV6(f) (key(j, #f), inet_value(j, AF_INET6, &(f), 16), end(j))
// The key of an interface index names the interface: ...IfIndex becomes ...IfName.
#define M_IFNAME(f, k) (key(j, k), ifname_value(j, f), end(j))

} // namespace

// Records carry seconds of the monotonic clock; adding time_offset turns them into Unix time. With
// an offset of 1700000000, 100 becomes 1700000100. Both sides are widened first, so the sum does
// not wrap at 32 bits.
long long covra_json_unix_time(uint32_t monotonic)
{
    return (long long)monotonic + (long long)time_offset.tv_sec;
}

// Unlike cipher_name, this keeps the WPA variants apart from the plain ones, with a suffix on the
// name. Null means a suite that is not listed.
const char *covra_akm_name(uint32_t suite)
{
    switch (suite) {
    case DOT11_AKM_8021X:
        return "eap";
    case DOT11_AKM_PSK:
        return "psk";
    case DOT11_AKM_FT_8021X:
        return "eap-ft";
    case DOT11_AKM_FT_PSK:
        return "psk-ft";
    case DOT11_AKM_8021X_SHA256:
        return "eap-sha256";
    case DOT11_AKM_PSK_SHA256:
        return "psk-sha256";
    case DOT11_AKM_WPA_8021X:
        return "eap-wpa";
    case DOT11_AKM_WPA_PSK:
        return "psk-wpa";
    default:
        return nullptr;
    }
}

// Writes a bare member and opens no object, unlike the record serializers below; the caller must
// already be inside one.
void covra_json_event(struct json *j, uint32_t event)
{
    key(j, "covraEvent");
    sym_value(j, covra_mib_sym_covraEvent, event);
    end(j);
}

void covra_json_logger(struct json *j, const struct log_config *log)
{
    json_object_begin(j);
    key(j, "covraLoggerLevel");
    // A negative level is written as null; 0 is an ordinary level and is printed.
    if (log->level < 0)
        json_null(j);
    else
        json_signed(j, log->level);
    end(j);
    key(j, "covraLoggerOptions");
    // The lookup takes a one-bit mask and not a bit number, hence the shift: bit 3 asks for the
    // name of 0x8.
    bit_array(j, log->options, 8, [&](unsigned b) { name(j, log_option_name(1u << b)); });
    end(j);
    key(j, "covraLoggerModules");
    bit_array(j, log->modules, 32, [&](unsigned b) { name(j, log_module_name(1u << b)); });
    end(j);
    key(j, "covraLoggerTarget");
    if (all_zero(log->target, sizeof(log->target)))
        json_null(j);
    else
        mac(j, log->target);
    end(j);
    json_end(j);
}

// Like the record serializers below, writes one complete object but no key, so it can stand alone,
// be an array element or be the value of a member that the caller opens and ends.
void covra_json_control(struct json *j, const struct covraControl *mib)
{
    json_object_begin(j);
    M_TEXT(mib->covraControlName);
    M_SOCKADDR(mib->covraLocalInet);
    M_SOCKADDR(mib->covraRemoteInet);
    key(j, "covraControlIdentity");
    // json_hex takes a count of digits, two for each byte.
    json_hex(j, mib->covraControlIdentity, 2 * sizeof(mib->covraControlIdentity));
    end(j);
    key(j, "covraControlKey");
    if (mib->covraControlKeyLength == 0) {
        json_null(j);
    } else {
        // The length is divided by four and rounded up, as one hex digit covers four bits: 256
        // gives 64 digits and 5 gives 2. The cap of 64 digits keeps a larger length from reading
        // more than 32 bytes.
        size_t digits = (mib->covraControlKeyLength + 3u) / 4u;
        json_hex(j, mib->covraControlKey, digits < 64 ? digits : 64);
    }
    end(j);
    M_SYM(mib->covraControlStatus, covra_mib_sym_covraStatus);
    M_NEVER(mib->covraConnectTime);
    M_NEVER(mib->covraCloseTime);
    M_UNSIGNED(mib->covraLinkCount);
    M_UNSIGNED(mib->covraControlRttAvg);
    M_UNSIGNED(mib->covraControlRttVar);
    M_UNSIGNED(mib->covraRequestsSent);
    M_UNSIGNED(mib->covraRequestsReceived);
    M_UNSIGNED(mib->covraResponsesSent);
    M_UNSIGNED(mib->covraResponsesReceived);
    M_UNSIGNED(mib->covraRequestRetransmits);
    M_UNSIGNED(mib->covraRequestTimeouts);
    M_UNSIGNED(mib->covraRequestCancels);
    M_UNSIGNED(mib->covraUnknownTypes);
    M_UNSIGNED(mib->covraRequestErrors);
    M_UNSIGNED(mib->covraResponseErrors);
    M_UNSIGNED(mib->covraHandshakeFailures);
    json_end(j);
}

void covra_json_port(struct json *j, const struct covraPort *mib)
{
    json_object_begin(j);
    M_IFNAME(mib->covraPortIfIndex, "covraPortIfName");
    M_IPV4(mib->covraPortInet);
    M_IPV6(mib->covraPortInet6);
    M_IPV4(mib->covraPortConfig);
    M_IPV6(mib->covraPortConfig6);
    json_end(j);
}

void covra_json_device(struct json *j, const struct covraDevice *mib)
{
    json_object_begin(j);
    M_MAC(mib->covraDeviceId);
    M_SYM(mib->covraDeviceStatus, covra_mib_sym_covraStatus);
    M_TEXT(mib->covraModelName);
    M_TEXT(mib->covraFirmwareId);
    M_OPTTEXT(mib->covraRequestId);
    M_OPTTEXT(mib->covraFirmwareUrl);
    // A credential: the display says whether one is set, never what it is.
    key(j, "covraLoginKey");
    // Looks at the first byte alone, so the key's text never reaches the stream.
    json_bool(j, mib->covraLoginKey[0] != '\0');
    end(j);
    M_SOCKADDR(mib->covraControlPort);
    M_OPTTEXT(mib->covraCountryCode);
    M_SYM(mib->covraEnvironment, covra_mib_sym_covraEnvironmentType);
    M_NONZERO(mib->covraNATKeepalive);
    M_UNSIGNED(mib->covraResetCount);
    M_TIME(mib->covraStartTime);
    json_end(j);
}

void covra_json_radio(struct json *j, const struct covraRadio *mib)
{
    json_object_begin(j);
    M_MAC(mib->covraRadioId);
    M_SYM(mib->covraRadioStatus, covra_mib_sym_covraStatus);
    M_IFNAME(mib->covraRadioIfIndex, "covraRadioIfName");
    M_TEXT(mib->covraDriverName);
    key(j, "covraPHYTemplate");
    {
        uint32_t len = mib->covraPHYTemplateLength;
        // Two digits per byte, with the length capped at the buffer's size: a template of 10 bytes
        // gives 20 digits.
        json_hex(j, mib->covraPHYTemplate, 2u * (len < COVRA_PHY_TEMPLATE_MAX ? len : COVRA_PHY_TEMPLATE_MAX));
    }
    end(j);
    M_NONZERO(mib->covraInformInterval);
    M_OPTTEXT(mib->covraCountryCode);
    key(j, "covraSupportedPhySet");
    // Looks at bits 0 to 7; a mode numbered 8 or more would need a larger width to show up.
    bitset_value(j, covra_mib_sym_covraPhyMode, mib->covraSupportedPhySet, 8);
    end(j);
    key(j, "covraEnabledPhySet");
    bitset_value(j, covra_mib_sym_covraPhyMode, mib->covraEnabledPhySet, 8);
    end(j);
    key(j, "covraBasicPhySet");
    bitset_value(j, covra_mib_sym_covraPhyMode, mib->covraBasicPhySet, 8);
    end(j);
    key(j, "covraSupportedBandSet");
    bitset_value(j, covra_mib_sym_covraFrequencyBand, mib->covraSupportedBandSet, 8);
    end(j);
    M_SYM(mib->covraPreferredBand, covra_mib_sym_covraFrequencyBand);
    M_SYM(mib->covraFrequencyBand, covra_mib_sym_covraFrequencyBand);
    M_SYM(mib->covraChannelWidth, covra_mib_sym_covraChannelWidth);
    M_SYM(mib->covraCurrentWidth, covra_mib_sym_covraChannelWidth);
    M_SYM(mib->covraChannelTuning, covra_mib_sym_covraChannelTuning);
    key(j, "covraTuneFrequencies");
    json_array_begin(j);
    // The second test guards the fixed array against a count larger than it.
    for (unsigned i = 0; i < mib->covraTuneFrequencyCount && i < COVRA_TUNE_FREQUENCIES_MAX; i++)
        M_UNSIGNED(mib->covraTuneFrequencies[i]);
    json_end(j);
    end(j);
    M_UNSIGNED(mib->covraCurrentFrequency);
    M_SYM(mib->covraTxPowerControl, covra_mib_sym_covraTxPowerControl);
    key(j, "covraTxPowerLimit");
    // The marker for "no limit" is compared as stored, before scaling, or it would be shown as a
    // power in dBm.
    if (mib->covraTxPowerLimit == COVRA_TXPOWER_NO_LIMIT)
        json_null(j);
    else
        dbm_value(j, mib->covraTxPowerLimit);
    end(j);
    key(j, "covraTxPowerLevel");
    dbm_value(j, mib->covraTxPowerLevel);
    end(j);
    M_NEVER(mib->covraStartTime);
    M_UNSIGNED(mib->covraRadioMaxFlows);
    M_UNSIGNED(mib->covraMaxCacheSize);
    key(j, "covraRadioBSSIfNames");
    // The count is capped at the array's capacity here, as ifnames_value does no check of its own.
    ifnames_value(j, mib->covraRadioBSSIfIndices,
                  mib->covraRadioBSSIfCount < COVRA_RADIO_BSS_MAX ? mib->covraRadioBSSIfCount
                                                                  : COVRA_RADIO_BSS_MAX);
    end(j);
    M_UNSIGNED(mib->covraRadioActiveBSSIDs);
    M_UNSIGNED(mib->covraRadioActiveFlows);
    M_UNSIGNED(mib->covraRadioBSSAllocationFailures);
    M_UNSIGNED(mib->covraRadioFlowAllocationFailures);
    M_UNSIGNED(mib->covraRadioSignalLevelRejects);
    M_UNSIGNED(mib->covraRadioBandSteeringRejects);
    M_UNSIGNED(mib->covraRadioMaxSteeringDelay);
    M_SIGNED(mib->covraRadioMinSteeringSignalLevel);
    M_UNSIGNED(mib->covraDownloadPackets);
    M_UNSIGNED(mib->covraUploadPackets);
    M_UNSIGNED(mib->covraDownloadDrops);
    M_UNSIGNED(mib->covraDownloadBytes);
    M_UNSIGNED(mib->covraUploadBytes);
    json_end(j);
}

void covra_json_radio_bss(struct json *j, const struct covraRadioBSS *mib)
{
    json_object_begin(j);
    M_MAC(mib->covraRadioId);
    M_MAC(mib->covraRadioBSSID);
    M_IFNAME(mib->covraRadioBSSIfIndex, "covraRadioBSSIfName");
    M_SSID(mib->covraRadioSSID);
    M_SYM(mib->covraFrequencyBand, covra_mib_sym_covraFrequencyBand);
    M_UNSIGNED(mib->covraRadioActiveFlows);
    M_NEVER(mib->covraStartTime);
    M_NONZERO(mib->covraVtrNodeId);
    M_UNSIGNED(mib->covraDownloadPackets);
    M_UNSIGNED(mib->covraUploadPackets);
    M_UNSIGNED(mib->covraDownloadDrops);
    M_UNSIGNED(mib->covraDownloadBytes);
    M_UNSIGNED(mib->covraUploadBytes);
    json_end(j);
}

void covra_json_service(struct json *j, const struct covraService *mib)
{
    json_object_begin(j);
    M_UUID(mib->covraServiceId);
    M_SYM(mib->covraServiceStatus, covra_mib_sym_covraStatus);
    M_SSID(mib->covraServiceSSID);
    key(j, "covraESSTemplate");
    {
        uint32_t len = mib->covraESSTemplateLength;
        json_hex(j, mib->covraESSTemplate, 2u * (len < COVRA_ESS_TEMPLATE_MAX ? len : COVRA_ESS_TEMPLATE_MAX));
    }
    end(j);
    M_NONZERO(mib->covraInformInterval);
    M_NEVER(mib->covraStartTime);
    M_IFNAME(mib->covraRadioBSSIfIndex, "covraRadioBSSIfName");
    key(j, "covraVisibility");
    // Visibility 0 is written as null here, whereas covra_json_flow and covra_json_binding pass
    // the value to the table as it is.
    if (mib->covraVisibility == 0)
        json_null(j);
    else
        sym_value(j, covra_mib_sym_covraVisibility, mib->covraVisibility);
    end(j);
    key(j, "covraServiceIfNames");
    ifnames_value(j, mib->covraServiceIfIndices,
                  mib->covraServiceIfCount < COVRA_SERVICE_IF_MAX ? mib->covraServiceIfCount
                                                                  : COVRA_SERVICE_IF_MAX);
    end(j);
    M_OPTTEXT(mib->covraRadiusNASIdentifier);
    // Four settings share this one byte; covra_fwd_get picks each out by its shift, and the result
    // is looked up in that setting's own table.
    uint8_t modes = mib->covraForwardingModes;
    key(j, "covraBroadcastMode");
    sym_value(j, covra_mib_sym_covraBroadcastMode, covra_fwd_get(modes, COVRA_FWD_BROADCAST_SHIFT));
    end(j);
    key(j, "covraMulticastMode");
    sym_value(j, covra_mib_sym_covraMulticastMode, covra_fwd_get(modes, COVRA_FWD_MULTICAST_SHIFT));
    end(j);
    key(j, "covraClientIsolation");
    sym_value(j, covra_mib_sym_covraClientIsolation,
              covra_fwd_get(modes, COVRA_FWD_ISOLATION_SHIFT));
    end(j);
    key(j, "covraNeighborDiscovery");
    sym_value(j, covra_mib_sym_covraNeighborDiscovery, covra_fwd_get(modes, COVRA_FWD_ND_SHIFT));
    end(j);
    M_UNSIGNED(mib->covraServiceProcessCount);
    M_UNSIGNED(mib->covraServiceActiveBSSIDs);
    M_UNSIGNED(mib->covraServiceActiveFlows);
    M_UNSIGNED(mib->covraDownloadPackets);
    M_UNSIGNED(mib->covraUploadPackets);
    M_UNSIGNED(mib->covraDownloadDiscards);
    M_UNSIGNED(mib->covraUploadDiscards);
    M_UNSIGNED(mib->covraUploadDrops);
    M_UNSIGNED(mib->covraDownloadBytes);
    M_UNSIGNED(mib->covraUploadBytes);
    json_end(j);
}

void covra_json_service_bss(struct json *j, const struct covraServiceBSS *mib)
{
    json_object_begin(j);
    M_UUID(mib->covraServiceId);
    M_MAC(mib->covraServiceBSSID);
    M_SSID(mib->covraServiceSSID);
    M_IFNAME(mib->covraServiceIfIndex, "covraServiceIfName");
    M_SYM(mib->covraFrequencyBand, covra_mib_sym_covraFrequencyBand);
    M_UNSIGNED(mib->covraServiceActiveFlows);
    M_NEVER(mib->covraStartTime);
    M_NONZERO(mib->covraVtrNodeId);
    M_ID(mib->covraVtrBroadcastId);
    M_UNSIGNED(mib->covraDownloadPackets);
    M_UNSIGNED(mib->covraUploadPackets);
    M_UNSIGNED(mib->covraDownloadDiscards);
    M_UNSIGNED(mib->covraUploadDiscards);
    M_UNSIGNED(mib->covraUploadDrops);
    M_UNSIGNED(mib->covraDownloadBytes);
    M_UNSIGNED(mib->covraUploadBytes);
    json_end(j);
}

void covra_json_signal_stats(struct json *j, const struct covraSignalStats *mib)
{
    // The triple means something only when none of the three is 0.
    bool set = mib->covraMinSignal && mib->covraMaxSignal && mib->covraAvgSignal;
    json_object_begin(j);
    key(j, "covraMinSignal");
    // A record of -70, -40 and 0 comes out as three nulls; the keys are written regardless, so the
    // object's shape stays the same.
    set ? json_signed(j, mib->covraMinSignal) : json_null(j);
    end(j);
    key(j, "covraMaxSignal");
    set ? json_signed(j, mib->covraMaxSignal) : json_null(j);
    end(j);
    key(j, "covraAvgSignal");
    set ? json_signed(j, mib->covraAvgSignal) : json_null(j);
    end(j);
    json_end(j);
}

// Unlike the signal triple, each rate is judged alone: 0 becomes null without affecting the other
// two.
void covra_json_rate_stats(struct json *j, const struct covraRateStats *mib)
{
    json_object_begin(j);
    M_NONZERO(mib->covraMinRate);
    M_NONZERO(mib->covraMaxRate);
    M_NONZERO(mib->covraAvgRate);
    json_end(j);
}

// The counters lie flat in the flow's object, while the signal and rate groups are nested objects
// of their own, written by the two functions above.
void covra_json_flow(struct json *j, const struct covraFlow *mib)
{
    json_object_begin(j);
    M_MAC(mib->covraBSSID);
    M_MAC(mib->covraClientMAC);
    M_OPTTEXT(mib->covraAutzUserName);
    M_MAC(mib->covraRadioId);
    M_UUID(mib->covraServiceId);
    M_SSID(mib->covraServiceSSID);
    M_SYM(mib->covraVisibility, covra_mib_sym_covraVisibility);
    M_SYM(mib->covraFrequencyBand, covra_mib_sym_covraFrequencyBand);
    M_SYM(mib->covraTunnelProto, covra_mib_sym_covraProtocol);
    M_SOCKADDR(mib->covraLocalPort);
    M_SOCKADDR(mib->covraRemotePort);
    M_ID(mib->covraVtrFlowId);
    M_ID(mib->covraVtrBroadcastId);
    // Signed: -1 is a process id of its own, not 2^64 - 1.
    key(j, "covraVtrProcessId");
    // 0 means no process id; the field is tested by hand because M_NONZERO takes an unsigned
    // value.
    if (mib->covraVtrProcessId == 0)
        json_null(j);
    else
        json_signed(j, mib->covraVtrProcessId);
    end(j);
    M_NONZERO(mib->covraVtrRouteNodeId);
    M_NONZERO(mib->covraVtrRadioNodeId);
    M_NONZERO(mib->covraVtrServiceNodeId);
    M_NONZERO(mib->covraVtrTunnelNodeId);
    M_NONZERO(mib->covraVtrPmtuNodeId);
    M_NONZERO(mib->covraVtrLimiterNodeId);
    M_NONZERO(mib->covraVtrFilterNodeId);
    M_IFNAME(mib->covraRadioIfIndex, "covraRadioIfName");
    M_IFNAME(mib->covraServiceIfIndex, "covraServiceIfName");
    M_IFNAME(mib->covraTunnelIfIndex, "covraTunnelIfName");
    M_NEVER(mib->covraInstallTime);
    M_NEVER(mib->covraConnectTime);
    M_NEVER(mib->covraAssociateTime);
    M_NEVER(mib->covraTouchTime);
    M_UNSIGNED(mib->covraInstallTimeout);
    M_UNSIGNED(mib->covraConnectTimeout);
    M_UNSIGNED(mib->covraFlowKeepalive);
    M_NONZERO(mib->covraInformInterval);
    key(j, "covraAuthMethod");
    name(j, covra_akm_name(mib->covraAuthMethod));
    end(j);
    key(j, "covraCipherSuite");
    name(j, cipher_name(mib->covraCipherSuite));
    end(j);
    key(j, "covraOffloadEnable");
    // Bit 0 is the switch; other bits in the field have no effect on the output.
    json_bool(j, mib->covraOffloadEnable & 1);
    end(j);
    // The alias shapes the keys: the cut after "->" leaves covraDownloadPackets, where
    // mib->covraCounters.covraDownloadPackets would keep the covraCounters prefix.
    const struct covraCounters *c = &mib->covraCounters;
    M_UNSIGNED(c->covraDownloadPackets);
    M_UNSIGNED(c->covraUploadPackets);
    M_UNSIGNED(c->covraDownloadDiscards);
    M_UNSIGNED(c->covraUploadDiscards);
    M_UNSIGNED(c->covraDownloadDrops);
    M_UNSIGNED(c->covraUploadDrops);
    M_UNSIGNED(c->covraDownloadBytes);
    M_UNSIGNED(c->covraUploadBytes);
    key(j, "covraRecvSignal");
    covra_json_signal_stats(j, &mib->covraRecvSignal);
    end(j);
    key(j, "covraRecvRate");
    covra_json_rate_stats(j, &mib->covraRecvRate);
    end(j);
    key(j, "covraSendRate");
    covra_json_rate_stats(j, &mib->covraSendRate);
    end(j);
    key(j, "covraThroughput");
    covra_json_rate_stats(j, &mib->covraThroughput);
    end(j);
    json_end(j);
}

void covra_json_client_survey(struct json *j, const struct covraClientSurvey *mib)
{
    json_object_begin(j);
    M_MAC(mib->covraClientMAC);
    M_TIME(mib->covraClientDiscoverTime);
    key(j, "covraFrequencyBands");
    json_array_begin(j);
    for (unsigned band = 0; band < COVRA_NUM_BANDS; band++) {
        // An activity time of 0 means there is nothing to report for this band. Skipping it also
        // keeps 0 away from M_TIME below.
        if (mib->covraBandActivityTime[band] == 0)
            continue;
        key(j, "");
        sym_value(j, covra_mib_sym_covraFrequencyBand, band);
        end(j);
        // The signal level and the time follow the band's name as elements of the same array, so
        // an active band adds three in a row. With two active bands the array has six elements.
        M_SIGNED(mib->covraBandSignalLevel[band]);
        M_TIME(mib->covraBandActivityTime[band]);
    }
    json_end(j);
    end(j);
    json_end(j);
}

void covra_json_mac_group(struct json *j, const struct vevirAREGroup *mib)
{
    json_object_begin(j);
    M_MAC(mib->vevirAREAddress);
    M_MAC(mib->vevirAREMask);
    json_end(j);
}

// covraIndexType selects which of the three index fields is valid, and the type is written first
// so that a reader knows which key to expect.
void covra_json_index_entry(struct json *j, const struct covraIndexEntry *mib)
{
    json_object_begin(j);
    M_SYM(mib->covraIndexType, covra_mib_sym_covraIndex);
    switch (mib->covraIndexType) {
    case COVRA_INDEX_MAC:
        key(j, "vevirAREIndex");
        covra_json_mac_group(j, &mib->vevirAREIndex);
        end(j);
        break;
    case COVRA_INDEX_SSID:
        M_SSID(mib->covraSSIDIndex);
        break;
    case COVRA_INDEX_UUID:
        M_UUID(mib->covraUUIDIndex);
        break;
    // A type with no case here yields an object holding just covraIndexType.
    default:
        break;
    }
    json_end(j);
}

void covra_json_client_policy(struct json *j, const struct covraClientPolicy *mib)
{
    json_object_begin(j);
    key(j, "covraMinSignalLevel");
    if (mib->covraMinSignalLevel == 0)
        json_null(j);
    else
        json_signed(j, mib->covraMinSignalLevel);
    end(j);
    key(j, "covraBandSteering");
    // This field also carries the number of bands, so the mask has to remove those bits before the
    // table lookup.
    sym_value(j, covra_mib_sym_covraBandSteering, mib->covraBandSteering & COVRA_STEERING_MASK);
    end(j);
    // The mask isolates the count and the shift brings it down to bit 0; entries of
    // covraBandPriorities beyond that count are not printed.
    unsigned count = (mib->covraBandSteering & COVRA_BANDS_MASK) >> COVRA_BANDS_SHIFT;
    // The packed count could exceed the array, so it is capped before the loop indexes by it.
    if (count > COVRA_BANDS_MAX)
        count = COVRA_BANDS_MAX;
    key(j, "covraBandPriorities");
    json_array_begin(j);
    for (unsigned i = 0; i < count; i++) {
        key(j, "");
        sym_value(j, covra_mib_sym_covraFrequencyBand, mib->covraBandPriorities[i]);
        end(j);
    }
    json_end(j);
    end(j);
    json_end(j);
}

void covra_json_binding(struct json *j, const struct covraBinding *mib)
{
    json_object_begin(j);
    key(j, "covraIndexTable");
    covra_json_index_entry(j, &mib->covraIndexTable);
    end(j);
    key(j, "covraTriggerTable");
    covra_json_index_entry(j, &mib->covraTriggerTable);
    end(j);
    key(j, "covraClientPolicy");
    covra_json_client_policy(j, &mib->covraClientPolicy);
    end(j);
    M_SYM(mib->covraVisibility, covra_mib_sym_covraVisibility);
    M_UUID(mib->covraServiceId);
    key(j, "covraBSSIndices");
    // Writes bit numbers and not names: a mask of 0x5 gives the elements 0 and 2.
    bit_array(j, mib->covraBSSIndexMask, 32, [&](unsigned b) { json_unsigned(j, b); });
    end(j);
    M_UNSIGNED(mib->covraInstallTimeout);
    M_UNSIGNED(mib->covraBindingLifetime);
    M_TIME(mib->covraBindingCreateTime);
    M_TIME(mib->covraBindingAccessTime);
    // Of the three binding times, this one alone treats 0 as never and writes null.
    M_NEVER(mib->covraBindingActivateTime);
    M_UNSIGNED(mib->covraBindingAccessCount);
    json_end(j);
}
