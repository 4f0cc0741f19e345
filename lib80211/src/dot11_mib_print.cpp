// The MIB text printer: every applicable table as "%22s" labels and values.
#include "lib80211/dot11_mib_print.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib80211/dot11_format.h"
#include "lib80211/dot11_mib_tables.h"
#include "lib80211/dot11_rate.h"
#include "libcommon/clock.h"
#include "libcommon/strings.h"

namespace
{

// Entry `i` of a name list, or "" for a code the list does not have.
template <size_t N> const char *name_of(const char *const (&names)[N], unsigned i)
{
    // N is deduced from the array, so a longer list widens the accepted range by itself. With
    // three names, code 2 gives the last one and code 3 gives "". Callers test the first character
    // to decide whether to add a unit.
    return i < N ? names[i] : "";
}

constexpr const char *enabled(unsigned on)
{
    return on ? "Enabled" : "Disabled";
}
constexpr const char *yes(unsigned on)
{
    return on ? "Yes" : "No";
}
constexpr const char *present(unsigned on)
{
    return on ? "Present" : "Not present";
}

// Signed hundredths ("%d.%02u"): the sign goes first, so -50 is "-0.50".
std::string hundredths(int value)
{
    // The longest result, "-21474836.48", takes 12 characters and a terminator, so 16 bytes hold
    // every int.
    char buf[16];
    // Negating after the cast to unsigned is defined even for INT_MIN, where -value would
    // overflow. Taking the sign out first also matters because -50 / 100 is 0 and would lose the
    // minus.
    unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
    snprintf(buf, sizeof buf, "%s%u.%02u", value < 0 ? "-" : "", magnitude / 100,
             magnitude % 100);
    return buf;
}

// Writes one label and value per line to a stream it borrows: nothing here opens, flushes or
// closes f, so the stream must outlive the printer.
struct printer {
    FILE *f;

    // The attribute counts the implicit this as argument 1, so the format is argument 3 and the
    // values start at 4. It lets the compiler check each call's values against its format.
    __attribute__((format(printf, 3, 4))) void line(const char *label, const char *fmt, ...)
    {
        // The width is a minimum: shorter labels are right-aligned to 22 columns, while a longer
        // one prints in full and pushes its value to the right.
        fprintf(f, "%22s", label);
        va_list ap;
        va_start(ap, fmt);
        vfprintf(f, fmt, ap);
        va_end(ap);
        fputc('\n', f);
    }
    // The value travels as an argument to "%s", so a percent sign inside it is printed and not
    // taken as a conversion.
    void text(const char *label, const std::string &value) { line(label, "%s", value.c_str()); }
};

// A list of options: "name " for each set one, or with ", " between them.
struct options {
    // Stays empty when no option is set, in which case the caller still prints the label with a
    // blank value.
    std::string s;
    // Affects only the two-argument add. Without it, the separator is the trailing space that
    // callers put in the names themselves.
    bool comma;
    explicit options(bool comma_separated = false) : comma(comma_separated) {}
    void add(unsigned on, const char *name)
    {
        if (!on)
            return;
        // The separator goes in front of the second and later names, so a comma list neither
        // starts nor ends with one.
        if (comma && !s.empty())
            s += ", ";
        s += name;
    }
    // "name%s": printed when implemented, with "*" when also activated.
    void add(unsigned implemented, unsigned activated, const char *fmt)
    {
        if (!implemented)
            return;
        // Holds 63 characters; snprintf cuts anything longer. The format must contain exactly one
        // "%s", for the star.
        char buf[64];
        // For "40MHz%s ", an activated option gives "40MHz* " and one that is only implemented
        // gives "40MHz ". An option activated but not implemented has already been dropped above.
        snprintf(buf, sizeof buf, fmt, activated ? "*" : "");
        s += buf;
    }
};

// Prints one line per spatial stream, with map[0] standing for one stream. The code in the map is
// an index into a list of highest MCS values, and the list depends on the PHY: code 1 prints "MCS
// 0-8" for VHT but "MCS 0-9" for HE.
void mcs_map_print(printer &p, const char *name, const uint8_t map[8], bool he)
{
    static const char *const vht_max[] = {"7", "8", "9"};
    static const char *const he_max[] = {"7", "9", "11"};
    for (size_t ss = 1; ss <= 8; ss++) {
        unsigned v = map[ss - 1];
        // In VHT and HE maps, 3 means that this number of streams is not supported, so the line is
        // left out and the loop goes on to the next count.
        if (v == 3)
            continue;
        // The longest prefix passed in, "HE Rx 80+80 MHz", makes a 22-character label, which is
        // exactly the label column and fits the buffer.
        char label[32];
        snprintf(label, sizeof label, "%s %zu SS: ", name, ss);
        const char *max = he ? name_of(he_max, v) : name_of(vht_max, v);
        // A code above 3 has no name, so the "MCS 0-" prefix is dropped as well and the value
        // stays blank.
        p.line(label, "%s%s", *max ? "MCS 0-" : "", max);
    }
}

template <typename Row> void edca_print(printer &p, const char *prefix, const Row *rows)
{
    // The rows must come in this order, because the position in the table is the only thing that
    // tells the access categories apart.
    static const char *const ac[] = {"BE", "BK", "VI", "VO"};
    for (unsigned i = 0; i < 4; i++) {
        // One template serves both the AP and the station table. Each Row type must have the
        // layout of dot11_edca_entry, since the cast reads its fields through that type without
        // any conversion.
        const auto *e = reinterpret_cast<const dot11_edca_entry *>(&rows[i]);
        // A row counts as unset only if all four parameters are zero. A zero TXOP limit alone is
        // an ordinary setting and still prints.
        if (e->CWmin == 0 && e->CWmax == 0 && e->AIFSN == 0 && e->TXOPLimit == 0)
            continue;
        // "Tx EDCA AC_BE: " is 15 characters, so the label and its terminator fill the buffer
        // exactly. The "%.2s" precisions keep it that way; longer label text needs a larger array.
        char label[16];
        snprintf(label, sizeof label, "%.2s EDCA AC_%.2s: ", prefix, ac[i]);
        p.line(label, "AIFSN %u CW %u-%u burst %u", e->AIFSN, e->CWmin, e->CWmax, e->TXOPLimit);
    }
}

// The buffer leaves six characters and a terminator for the scaled number, and "bit/s" is joined
// on with no space between.
std::string rate_text(uint32_t bits_per_second)
{
    char buf[7];
    format_decimal_units(bits_per_second, 0, buf, sizeof buf);
    return std::string(buf) + "bit/s";
}

// Compares against ASCII bounds, so the result does not depend on the locale and a negative char
// is simply false, whereas the C library's isupper must not be given one.
bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}

// Prints the station's identity, its settings and its last failure codes. Many numeric fields
// treat zero as unset and get no line, so a missing line means zero and not an error.
void station_config(printer &p, const dot11StationConfig &sc)
{
    const uint8_t *m = sc.dot11StationID;
    p.line("Station ID: ", "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    const char *cs = sc.dot11CountryString;
    // Both letters must be upper case for the string to count as a country. Otherwise the code
    // prints as "00" and the environment stays blank, because the third byte is then not looked
    // at.
    bool country = is_upper(cs[0]) && is_upper(cs[1]);
    if (country)
        p.line("Country: ", "%c%c", cs[0], cs[1]);
    else
        p.line("Country: ", "00");
    std::string env;
    if (country) {
        switch (cs[2]) {
        case ' ':
            env = "Any";
            break;
        case 'I':
            env = "Indoor";
            break;
        case 'O':
            env = "Outdoor";
            break;
        default:
            // Any other third byte prints as a number. The cast keeps bytes from 0x80 up positive
            // where char is signed: 0xff gives 255, not -1.
            env = std::to_string((unsigned char)cs[2]);
            break;
        }
    }
    p.text("Environment: ", env);
    if (sc.dot11BeaconPeriod != 0)
        p.line("Beacon Period: ", "%u TU", sc.dot11BeaconPeriod);
    if (sc.dot11DTIMPeriod != 0)
        p.line("DTIM Period: ", "%u", sc.dot11DTIMPeriod);
    std::string rates;
    // rateCount is capped at 12 before it is used as an index, so a larger count cannot carry the
    // loop past the twelfth rate.
    unsigned count = sc.rateCount < 12 ? sc.rateCount : 12;
    for (unsigned i = 0; i < count; i++) {
        // The low seven bits count units of 500 kbit/s and the top bit marks a basic rate. For
        // 0x8b the low bits are 11: 11 / 2 is 5, the odd bit adds ".5", and the line gets "5.5(B)
        // ".
        unsigned r = sc.dot11OperationalRateSet[i];
        char buf[16];
        snprintf(buf, sizeof buf, "%d.%d%s ", (int)(r & 0x7f) / 2, r & 1 ? 5 : 0,
                 r & 0x80 ? "(B)" : "");
        rates += buf;
    }
    p.text("Supported Rates: ", rates);
    if (sc.ssidLength != 0) {
        char ssid[35];
        // An SSID has at most 32 octets, can contain any byte and need not end in a null, hence
        // the explicit length instead of string handling.
        unsigned len = sc.ssidLength < 32 ? sc.ssidLength : 32;
        dot11_ssid_format(reinterpret_cast<const uint8_t *>(sc.dot11DesiredSSID), len, ssid,
                          sizeof ssid);
        p.line("SSID: ", "%s %s", ssid, sc.dot11HiddenSSIDActivated ? "(hidden)" : "");
    }
    // Space-separated list: each name brings its own trailing space, so a new entry needs one too.
    options o;
    o.add(sc.dot11HROptionImplemented, "HR ");
    o.add(sc.dot11OFDMOptionImplemented, "OFDM ");
    o.add(sc.dot11ERPOptionImplemented, "ERP ");
    o.add(sc.dot11HighThroughputOptionImplemented, "HT ");
    o.add(sc.dot11VHTOptionImplemented, "VHT ");
    o.add(sc.dot11QosOptionImplemented, "QoS ");
    o.add(sc.dot11WMMOptionImplemented, "WMM ");
    o.add(sc.dot11DelayedBlockAckOptionImplemented, "Delayed-BA ");
    o.add(sc.dot11ImmediateBlockAckOptionImplemented, "Immediate-BA ");
    o.add(sc.dot11APSDOptionImplemented, "APSD ");
    o.add(sc.dot11UAPSDOptionImplemented, "U-APSD ");
    o.add(sc.dot11SpectrumManagementRequired, "Spectrum-Mgmt ");
    o.add(sc.dot11RadioMeasurementActivated, "RM ");
    o.add(sc.dot11QAckOptionImplemented, "QAck ");
    o.add(sc.dot11RSNAOptionImplemented, "RSNA ");
    o.add(sc.dot11MultidomaincapabilityImplemented, "Multi-Domain ");
    o.add(sc.dot11BSSMembershipHT, "HT-Only ");
    o.add(sc.ext11BSSMembershipVHT, "VHT-Only ");
    p.text("Options: ", o.s);
    if (sc.dot11AssociateID != 0)
        p.line("Association ID: ", "%u", sc.dot11AssociateID);
    if (sc.dot11DeauthenticateReason != 0)
        p.line("Deauth Reason: ", "%u", sc.dot11DeauthenticateReason);
    if (sc.dot11DisassociateReason != 0)
        p.line("Disassociate Reason: ", "%u", sc.dot11DisassociateReason);
    // Status code 0 means success in 802.11, so only a real failure gets a line here and for
    // association below.
    if (sc.dot11AuthenticateFailStatus != 0)
        p.line("Auth Failure: ", "%u", sc.dot11AuthenticateFailStatus);
    if (sc.dot11AssociateFailStatus != 0)
        p.line("Associate Failure: ", "%u", sc.dot11AssociateFailStatus);
}

// Unlike station_config, this prints its fields even when they are zero, so the set of lines is
// the same for each record.
void operation(printer &p, const dot11Operation &op)
{
    // Indexed directly by the protection mode, so the list has to keep one entry for each value
    // from 0 to 3, in numeric order.
    static const char *const ht_protection[] = {"None", "Non-Member", "20MHz", "Mixed"};
    // The precision limits the read to 31 bytes, so the text prints correctly even if no
    // terminator follows within them.
    p.line("Manufacturer: ", "%.31s", op.dot11ManufacturerID);
    p.line("Chipset/Driver: ", "%.31s", op.dot11ProductID);
    p.line("RTS Threshold: ", "%u", op.dot11RTSThreshold);
    p.line("Short Retry Limit: ", "%u", op.dot11ShortRetryLimit);
    p.line("Long Retry Limit: ", "%u", op.dot11LongRetryLimit);
    p.text("RIFS Mode: ", enabled(op.dot11RIFSMode));
    p.text("DSSS-CCK in 40 MHz: ", enabled(op.dot11DSSSCCKModeIn40MHz));
    p.text("PCO: ", enabled(op.dot11PCOActivated));
    p.text("40 MHz Intolerant: ", yes(op.dot11FortyMHzIntolerant));
    p.text("20/40 Coexistance: ", yes(op.dot112040BSSCoexistenceManagementSupport));
    p.line("OBSS Scan Interval: ", "%us", op.dot11BSSWidthTriggerScanInterval);
    p.line("Width Delay Factor: ", "%u", op.dot11BSSWidthChannelTransitionDelayFactor);
    // The threshold is stored in hundredths of a percent: the default 25 prints as "0.25%". The
    // 100u operands keep both results unsigned, as "%u" expects.
    p.line("Scan Activity Thresh: ", "%u.%02u%%", op.dot11OBSSScanActivityThreshold / 100u,
           op.dot11OBSSScanActivityThreshold % 100u);
    p.line("OBSS Passive Dwell: ", "%u TU", op.dot11OBSSScanPassiveDwell);
    p.line("OBSS Active Dwell: ", "%u TU", op.dot11OBSSScanActiveDwell);
    p.line("OBSS Passive Total: ", "%u TU", op.dot11OBSSScanPassiveTotalPerChannel);
    p.line("OBSS Active Total: ", "%u TU", op.dot11OBSSScanActiveTotalPerChannel);
    p.text("ERP Protection: ", enabled(op.dot11ERPProtectionActivated));
    p.text("Barker Preamble Mode: ", enabled(op.dot11BarkerPreambleMode));
    p.text("HT Protection: ", ht_protection[op.dot11HTProtection]);
    p.text("Dual CTS Protection: ", enabled(op.dot11DualCTSProtection));
    p.text("LSIG Protection: ", enabled(op.dot11LSIGTXOPFullProtectionActivated));
    p.text("Non-ERP: ", present(op.dot11NonERPEntitiesPresent));
    p.text("Non-Greenfield: ", present(op.dot11NonGFEntitiesPresent));
    p.text("OBSS Non-HT: ", present(op.dot11OBSSNonHTEntitiesPresent));
    // The level is stored in hundredths of a dBm, so 1750 prints as "17.50 dBm".
    p.text("Transmit Power Level: ", hundredths(op.dot11CurrentTransmitPowerLevel) + " dBm");
    p.line("Fragmentation Thr: ", "%u", op.dot11FragmentationThreshold);
    p.line("Tx MPDU Limit: ", "%u", op.dot11MaxTransmitMPDULength);
}

// Prints a line for each power level with the channels it covers. Rows must be packed from the
// front, because the first one with no channels ends the table.
void multi_domain(printer &p, const dot11MultiDomainCapability *rows)
{
    for (unsigned i = 0; i < DOT11_MIB_MULTI_DOMAIN_ROWS; i++) {
        const dot11MultiDomainCapability &r = rows[i];
        if (r.dot11NumberOfChannels == 0)
            break;
        // A level such as "20.00" makes a 22-character label, exactly the label column. There is
        // room for two more characters, which covers "-100.00"; snprintf cuts anything beyond
        // that.
        char label[25];
        snprintf(label, sizeof label, "Channels @ %s dBm: ",
                 hundredths(r.dot11MaximumTransmitPowerLevel).c_str());
        // The row is repacked as first channel, channel count and power, so that the shared
        // triplet code works out the individual channel numbers.
        dot11_triplet t = {r.dot11FirstChannelNumber, r.dot11NumberOfChannels,
                           r.dot11MaximumTransmitPowerLevel};
        uint8_t channels[255];
        unsigned n = dot11_triplet_expand(channels, sizeof channels, &t);
        std::string list;
        // The second test keeps the loop inside the array even if the returned count is larger
        // than the space offered.
        for (unsigned c = 0; c < n && c < sizeof channels; c++)
            list += std::to_string(channels[c]) + " ";
        p.text(label, list);
    }
}

// Prints what the station can do under HT. The name lists are indexed directly by the field
// values, so their order and length must follow the coding of those fields.
void ht_station_config(printer &p, const dot11HTStationConfig &ht)
{
    static const char *const spacing[] = {"None", "1/4 us", "1/2 us", "1 us",
                                          "2 us", "4 us",   "8 us",   "16 us"};
    static const char *const transition[] = {"None", "400 us", "1.5 ms", "5 ms"};
    // Value 1 has no name; its empty string holds the place so that 2 and 3 still find theirs.
    static const char *const feedback[] = {"None", "", "Unsolicited", "Both"};
    std::string mcs;
    for (unsigned i = 0; i < 76; i++) {
        unsigned v = ht.dot11HTOperationalMCSSet[i];
        // MCS 0 is itself stored as zero, so entry 0 always prints, while a zero further on is an
        // unused slot. Unused slots are skipped rather than ending the loop, so later entries
        // still show.
        if (i > 0 && v == 0)
            continue;
        // The top bit marks a basic MCS and the rest is its index: 0x87 prints "7(B) " and 0x07
        // prints "7 ".
        mcs += std::to_string(v & 0x7f) + (v & 0x80 ? "(B) " : " ");
    }
    p.text("HT MCS Set: ", mcs);
    // The factor is an exponent: 0 prints 8192 and 3 prints 65536.
    p.line("Max Rx A-MPDU: ", "%u octets", 8192u << ht.dot11MaxRxAMPDUFactor);
    // A single flag chooses between the two maximum A-MSDU sizes that HT defines.
    p.line("Max A-MSDU: ", "%u octets", ht.dot11MaxAMSDULength ? 7935 : 3839);
    // Required is tested first, so a station that has both flags set is reported as "Required".
    p.text("A-MSDU Protection: ", ht.dot11SPPAMSDURequired  ? "Required"
                                  : ht.dot11SPPAMSDUCapable ? "Capable"
                                                            : "Not supported");
    p.text("Min MPDU Spacing: ", spacing[ht.dot11MinimumMPDUStartSpacing]);
    p.text("Transition Time: ", transition[ht.dot11TransitionTime]);
    p.text("MCS Feedback: ", feedback[ht.dot11MCSFeedbackOptionImplemented]);
    options o;
    o.add(ht.dot11NDelayedBlockAckOptionImplemented, "Delayed-BA ");
    o.add(ht.dot11STBCControlFrameOptionImplemented, "STBC-Control ");
    o.add(ht.dot11LsigTxopProtectionOptionImplemented, "LSIG-Prot ");
    o.add(ht.dot11PCOOptionImplemented, "PCO ");
    o.add(ht.dot11HTControlFieldSupported, "+HTC ");
    o.add(ht.dot11RDResponderOptionImplemented, "RD-Responder ");
    o.add(ht.dot11FortyMHzOptionImplemented, "BW-40 ");
    p.text("HT Options: ", o.s);
}

// Combines two tables, the station's VHT capabilities and its beamforming settings, because they
// are reported under one heading.
void vht_config(printer &p, const dot11VHTStationConfig &v,
                const dot11VHTTransmitBeamformingConfig &bf)
{
    static const char *const mpdu[] = {"3895", "7991", "11454"};
    // Codes 0 to 2 have a length. For any other code the name is empty, and the test below then
    // leaves out " octets" too.
    const char *max_mpdu = name_of(mpdu, v.dot11MaxMPDULength);
    p.line("Max MPDU Length: ", "%s%s", max_mpdu, *max_mpdu ? " octets" : "");
    // The factor extends a base exponent of 13: 0 gives 8191 octets and 7 gives 2^20 - 1 =
    // 1048575.
    p.line("VHT Max Rx A-MPDU: ", "%u octets", (1u << (13 + v.dot11VHTMaxRxAMPDUFactor)) - 1);
    p.line("VHT Config Options: ", "%s%s", v.dot11VHTControlFieldOptionImplemented ? "+HTC" : "",
           v.dot11VHTTXOPPowerSaveOptionImplemented ? "TXOP-PS" : "");
    mcs_map_print(p, "VHT Rx", v.dot11VHTRxVHTMCSMap, false);
    p.line("VHT Max Rx Rate: ", "%u Mbit/s", v.dot11VHTRxHighestDataRateSupported);
    mcs_map_print(p, "VHT Tx", v.dot11VHTTxVHTMCSMap, false);
    p.line("VHT Max Tx Rate: ", "%u Mbit/s", v.dot11VHTTxHighestDataRateSupported);
    p.line("VHT OBSS Scans: ", "%u", v.dot11VHTOBSSScanCount);
    options o;
    o.add(bf.dot11VHTSUBeamformeeOptionImplemented, "SU-Rx ");
    o.add(bf.dot11VHTSUBeamformerOptionImplemented, "SU-Tx ");
    o.add(bf.dot11VHTMUBeamformeeOptionImplemented, "MU-Rx ");
    o.add(bf.dot11VHTMUBeamformerOptionImplemented, "MU-Tx ");
    p.text("VHT Beamforming: ", o.s);
    // Sounding dimensions describe the beamformer role and the stream count below the beamformee
    // role, so each appears only if that role is implemented.
    if (bf.dot11VHTSUBeamformerOptionImplemented)
        p.line("# VHT Sounding Dims: ", "%u", bf.dot11VHTNumberSoundingDimensions);
    if (bf.dot11VHTSUBeamformeeOptionImplemented)
        p.line("# VHT Beamformee STS: ", "%u", bf.dot11VHTBeamformeeNTxSupport);
}

// Prints the HE MAC options, the fragmentation and aggregation limits, the MCS maps and the
// beamforming settings. Several fields are coded as an exponent or as a count less one and are
// converted before printing.
void he_config(printer &p, const dot11HEStationConfig &he,
               const dot11HETransmitBeamformingConfig &bf)
{
    // The MAC option names contain spaces, so this list is separated by commas. The beamforming
    // lists further down use the space-separated form.
    options o(true);
    o.add(he.dot11HEControlFieldOptionImplemented, "+HTC HE");
    o.add(he.ext11TWTRequesterOptionActivated, "TWT Requester");
    o.add(he.ext11TWTResponderOptionActivated, "TWT Responder");
    o.add(he.ext11AllAckOptionImplemented, "All Ack");
    o.add(he.dot11TRSOptionImplemented, "TRS");
    o.add(he.dot11HEBSRControlImplemented, "BSR");
    o.add(he.ext11BroadcastTWTOptionImplemented, "Broadcast TWT");
    o.add(he.ext1132BABitmapOptionImplemented, "32-bit BA Bitmap");
    o.add(he.ext11MUCascadingOptionImplemented, "MU Cascading");
    o.add(he.dot11AckEnabledAMPDUOptionImplemented, "Ack-Enabled Aggregation");
    o.add(he.dot11OMIOptionImplemented, "OM Control");
    o.add(he.dot11OFDMARandomAccessOptionImplemented, "OFDMA RA");
    o.add(he.dot11AMSDUFragmentationOptionImplemented, "A-MSDU Fragmentation");
    o.add(he.ext11FlexibleTWTScheduleOptionImplemented, "Flexible TWT Schedule");
    o.add(he.ext11RxControlToMBSSOptionImplemented, "Rx Control Frame To MultiBSS");
    o.add(he.ext11BSRPBQRPInAMPDUOptionImplemented, "BSRP BQRP A-MPDU Aggregation");
    o.add(he.dot11HEBQRControlImplemented, "BQR");
    o.add(he.dot11SRResponderOptionImplemented, "PSR Responder ");
    o.add(he.ext11NDPFeedbackReportOptionImplemented, "NDP Feedback Report");
    o.add(he.ext11OpportunisticPowerSaveOptionImplemented, "OPS");
    o.add(he.ext11AMSDUInAMPDUNoBAOptionImplemented, "A-MSDU not under BA in Ack-Enabled A-MPDU");
    o.add(he.dot11HESubchannelSelectiveTransmissionImplemented,
          "HE Subchannel Selective Transmission");
    o.add(he.ext11UL2X996ToneRUOptionImplemented, "UL 2x996-tone RU ");
    o.add(he.ext11OMControlULMUDataDisableRxOptionImplemented,
          "OM Control UL MU Data Disable Rx");
    o.add(he.dot11HTVHTTriggerOptionImplemented, "HE and VHT Trigger Frame Rx");
    o.add(he.dot11PartialBSSColorImplemented, "Partial BSS Color");
    o.add(he.dot11CoHostedBSSIDImplemented, "Co-Hosted BSS");
    p.text("HE MAC Options: ", o.s);
    p.line("TXOP RTS Thresh: ", "%u", he.dot11TXOPDurationRTSThreshold);
    // The order of the tests matters: without TWT support the answer is "Disabled", even if the
    // required flag is set.
    p.text("HE TWT Operation: ", !he.dot11TWTOptionImplemented ? "Disabled"
                                 : he.ext11TWTRequired         ? "Required"
                                                               : "Optional");
    p.line("HE Link Adaptation: ", "%u", he.dot11HEMCSFeedbackOptionImplemented);
    // Both directions are stored as one less than the number of TIDs, so stored values of 0 and 7
    // print as "1 Rx 8 Tx".
    if (he.dot11AMPDUwithMultipleTIDOptionImplemented)
        p.line("HE A-MSDU Multi-TID: ", "%u Rx %u Tx", he.ext11AMPDUWithMultipleTIDRxSupported + 1u,
               he.ext11AMPDUWithMultipleTIDTxSupported + 1u);
    p.line("HE Dyn Frag Level: ", "%u", he.dot11HEDynamicFragmentationLevel);
    static const char *const frag_size[] = {"No limit", "128 octets", "256 octets", "512 octets"};
    // Level 0 means no dynamic fragmentation, which makes the two limits below meaningless; they
    // print "-" instead of a decoded zero.
    bool frag = he.dot11HEDynamicFragmentationLevel != 0;
    p.text("Min Fragment Size: ", frag ? frag_size[he.ext11HEMinFragmentSize] : "-");
    // The limit is a power of two: an exponent of 3 prints "8". The value 7 is reserved for no
    // limit and must be tested before the shift, which would otherwise print 128.
    unsigned exp = he.ext11HEMaxFragmentedMSDUExponent;
    p.text("HE Max Frag MSDUs: ", !frag       ? "-"
                                  : exp == 7 ? "No restriction"
                                             : std::to_string(1u << exp));
    // The extension is an exponent shown as a multiplier, so 2 prints "4x" and 0 prints "1x".
    p.line("HE Max Rx A-MPDU: ", "%ux", 1u << he.ext11MaxAMPDULengthExponentExtension);
    // The padding comes in steps of 8 us and is capped at two steps: 0, 1 and 2 print 0, 8 and 16
    // us, and a larger code also prints 16.
    unsigned padding = he.ext11MinTrigProcTime < 2 ? he.ext11MinTrigProcTime : 2;
    p.line("Trigger MAC Padding: ", "%u us", 8 * padding);
    // The last argument selects the HE list of highest MCS values. With false, the same codes
    // would be read as VHT limits.
    mcs_map_print(p, "HE Rx 0-80 MHz", he.ext11HERxHEMCSMapLessThanOrEqualTo80, true);
    mcs_map_print(p, "HE Tx 0-80 MHz", he.ext11HETxHEMCSMapLessThanOrEqualTo80, true);
    mcs_map_print(p, "HE Rx 160 MHz", he.ext11HERxHEMCSMap160, true);
    mcs_map_print(p, "HE Tx 160 MHz", he.ext11HETxHEMCSMap160, true);
    mcs_map_print(p, "HE Rx 80+80 MHz", he.ext11HERxHEMCSMap80Plus80, true);
    mcs_map_print(p, "HE Tx 80+80 MHz", he.ext11HETxHEMCSMap80Plus80, true);

    options b;
    b.add(bf.dot11HESUBeamformeeOptionImplemented, "SU-Rx ");
    b.add(bf.dot11HESUBeamformerOptionImplemented, "SU-Tx ");
    b.add(bf.dot11HEMUBeamformerOptionImplemented, "MU-Tx ");
    p.text("HE Beamforming: ", b.s);
    p.line("HE BF STS 0-80 MHz: ", "%u", bf.dot11HEBeamformeeSTSSupportLessThanOrEqualTo80);
    p.line("HE BF STS 80+ MHz: ", "%u", bf.dot11HEBeamformeeSTSSupportGreaterThan80);
    p.line("HE BF Snd 0-80 MHz: ", "%u", bf.dot11HENumberSoundingDimensionsLessThanOrEqualTo80);
    p.line("HE BF Snd 80+ MHz: ", "%u", bf.dot11HENumberSoundingDimensionsGreaterThan80);
    options f;
    f.add(bf.dot11HENG16SUFeedbackSupport, "Ng16-SU-Fb ");
    f.add(bf.dot11HENG16MUFeedbackSupport, "Ng16-MU-Fb ");
    f.add(bf.dot11HECodebookSizePhi4Psi2SUFeedbackSupport, "Phi4-Psi2-SU-Fb");
    f.add(bf.dot11HECodebookSizePhi7Psi5MUFeedbackSupport, "Phi7-Psi5-MU-Fb");
    f.add(bf.dot11HETriggeredSUBeamformingFeedbackImplemented, "Trig-SU-Fb ");
    f.add(bf.dot11HETriggeredMUBeamformingFeedbackImplemented, "Trig-MU-Fb ");
    f.add(bf.dot11HETriggeredCQIFeedbackSupportImplemented, "Trig-CQI-Fb ");
    f.add(bf.ext11HENonTriggeredCQIFeedbackSupportImplemented, "Nontrig-CQI-Fb ");
    p.text("HE BF Options: ", f.s);
    // The field holds one less than the number of columns, so 1 prints 2. Without the beamformee
    // role the line shows 0, which keeps "none" apart from a stored zero.
    p.line("HE BF Max Nc: ", "%u",
           bf.dot11HESUBeamformeeOptionImplemented ? bf.ext11HEMaxNCInCompressedBFOrCQIReport + 1u
                                                   : 0u);
}

// The position in the list is the 802.11 PHY type number, so 7 gives "HT" and 14 gives "HE". Index
// 0 is a placeholder, and a type past the end prints blank.
void phy_operation(printer &p, const dot11PhyOperation &po)
{
    static const char *const types[] = {"",    "FHSS", "DSSS", "IR",  "OFDM", "HR-DSSS",
                                        "ERP", "HT",   "DMG",  "VHT", "TVHT", "S1G",
                                        "CDMG", "CMMG", "HE"};
    p.text("PHY Type: ", name_of(types, po.dot11PHYType));
}

// Covers the older PHYs, which are chosen by the option flags in the station record and not by the
// mask of applicable tables. That is why dot11_mib_fprint calls it unconditionally.
void legacy_phys(printer &p, const dot11StationConfig &sc, const dot11_mib_tables &t)
{
    if (sc.dot11HROptionImplemented) {
        options o;
        o.add(t.phyHRDSSS.dot11ShortPreambleOptionImplemented, "Short-Preamble ");
        o.add(t.phyHRDSSS.dot11PBCCOptionImplemented, "PBCC ");
        p.text("HR PHY Options: ", o.s);
    }
    if (sc.dot11OFDMOptionImplemented)
        p.line("OFDM PHY Channel: ", "%u", t.phyOFDM.dot11CurrentFrequency);
    if (sc.dot11ERPOptionImplemented) {
        const dot11PhyERP &e = t.phyERP;
        options o;
        o.add(e.dot11ERPPBCCOptionImplemented, "ERP-PBCC ");
        // The activation flag adds the star, so "Short-Slot* " means in use and "Short-Slot "
        // means merely available.
        o.add(e.dot11DSSSOFDMOptionImplemented, e.dot11DSSSOFDMOptionActivated, "DSSS-OFDM%s ");
        o.add(e.dot11ShortSlotTimeOptionImplemented, e.dot11ShortSlotTimeOptionActivated,
              "Short-Slot%s ");
        p.text("ERP PHY Options: ", o.s);
    }
}

// Formats a channel pair: 36 and 40 give "36+40", 42 and 0 give "42", and 0 and 0 give "-". Zero
// stands for no channel in either place.
std::string channels(unsigned first, unsigned second)
{
    char buf[16];
    // n is the length already written, and the second part is appended there. An unsigned takes at
    // most 10 digits, so the offset stays inside the 16 bytes.
    int n = first ? snprintf(buf, sizeof buf, "%u", first) : snprintf(buf, sizeof buf, "-");
    if (second)
        snprintf(buf + n, sizeof buf - (size_t)n, "+%u", second);
    return buf;
}

// Prints the HT channel pair, the options with a star on the active ones, and the stream and rate
// limits.
void phy_ht(printer &p, const dot11PhyHT &h)
{
    // The fourth entry is an unnamed mode; it keeps the list complete for values 0 to 3, as the
    // field indexes it directly.
    static const char *const smps[] = {"Disabled", "Static", "Dynamic", ""};
    p.text("HT PHY Channel(s): ",
           channels(h.dot11CurrentPrimaryChannel, h.dot11CurrentSecondaryChannel));
    options o;
    o.add(h.dot11FortyMHzOperationImplemented, h.dot11FortyMHzOperationActivated, "40MHz%s ");
    o.add(h.dot11HTGreenfieldOptionImplemented, h.dot11HTGreenfieldOptionActivated,
          "Greenfield%s ");
    o.add(h.dot11ShortGIOptionInTwentyImplemented, h.dot11ShortGIOptionInTwentyActivated,
          "SGI-20%s ");
    o.add(h.dot11ShortGIOptionInFortyImplemented, h.dot11ShortGIOptionInFortyActivated,
          "SGI-40%s ");
    o.add(h.dot11LDPCCodingOptionImplemented, h.dot11LDPCCodingOptionActivated, "LDPC%s ");
    o.add(h.dot11TxSTBCOptionImplemented, h.dot11TxSTBCOptionActivated, "STBC-Tx%s ");
    o.add(h.dot11RxSTBCOptionImplemented, h.dot11RxSTBCOptionActivated, "STBC-Rx%s ");
    o.add(h.dot11BeamFormingOptionImplemented, h.dot11BeamFormingOptionActivated,
          "Beamforming%s ");
    p.text("HT PHY Options: ", o.s);
    // Active streams come first and implemented ones second: "2/4" means two of four in use.
    p.line("# Spatial Streams: ", "%u/%u", h.dot11NumberOfSpatialStreamsActivated,
           h.dot11NumberOfSpatialStreamsImplemented);
    p.line("Max Tx Streams: ", "%u", h.dot11TxMaximumNumberSpatialStreamsSupported);
    if (h.dot11HighestSupportedDataRate != 0)
        p.line("Max Data Rate: ", "%u Mbit/s", h.dot11HighestSupportedDataRate);
    p.text("MIMO Power Save: ", smps[h.dot11SMPSModeActivated]);
    p.text("Tx MCS Set: ", h.dot11TxMCSSetDefined ? "Defined" : "Not defined");
    p.text("Tx Uneq Modulation: ",
           h.dot11TxUnequalModulationSupported ? "Supported" : "Not supported");
}

// Prints the VHT channel, its width and the PHY options. The current width and the widest
// supported width use different codings: code 1 is 40 MHz in the first list but 160 MHz in the
// second.
void phy_vht(printer &p, const dot11PhyVHT &v)
{
    static const char *const width[] = {"20", "40", "80", "160", "80+80"};
    static const char *const max_width[] = {"80", "160", "80+80"};
    static const char *const adaptation[] = {"None", "", "Unsolicited", "Both"};
    p.text("VHT PHY Channel(s): ", channels(v.dot11CurrentChannelCenterFrequencyIndex0,
                                            v.dot11CurrentChannelCenterFrequencyIndex1));
    // A code outside the list yields an empty name, and the unit is then left out so that no bare
    // " MHz" appears.
    const char *w = name_of(width, v.dot11CurrentChannelWidth);
    p.line("VHT Channel Width: ", "%s%s", w, *w ? " MHz" : "");
    const char *mw = name_of(max_width, v.dot11VHTChannelWidthOptionImplemented);
    p.line("VHT Max Width: ", "%s%s", mw, *mw ? " MHz" : "");
    options o;
    o.add(v.dot11VHTShortGIOptionIn80Implemented, v.dot11VHTShortGIOptionIn80Activated,
          "SGI-80%s ");
    o.add(v.dot11VHTShortGIOptionIn160and80p80Implemented,
          v.dot11VHTShortGIOptionIn160and80p80Activated, "SGI-160%s ");
    o.add(v.dot11VHTLDPCCodingOptionImplemented, v.dot11VHTLDPCCodingOptionActivated, "LDPC%s ");
    o.add(v.dot11VHTTxSTBCOptionImplemented, v.dot11VHTTxSTBCOptionActivated, "STBC-Tx%s ");
    o.add(v.dot11VHTRxSTBCOptionImplemented, v.dot11VHTRxSTBCOptionActivated, "STBC-Rx%s ");
    p.text("VHT PHY Options: ", o.s);
    p.text("VHT Link Adaptation: ", adaptation[v.dot11VHTLinkAdaptationImplemented]);
}

// Prints the HE PHY capabilities, followed by one line for each PPE threshold row. With a
// ppe_count of 0 the pointer is not read.
void phy_he(printer &p, const dot11PhyHE &h, const dot11PPEThresholdsMappingsTable *ppe,
            size_t ppe_count)
{
    // The width set is a bit mask, so it is shown raw in hex rather than as a single width.
    p.line("HE Channel Width: ", "0x%02x", h.dot11HECurrentChannelWidthSet);
    p.line("Device Class: ", "%u", h.dot11HEDeviceClass);
    // These names are phrases with spaces in them, so the list is separated by commas.
    options o(true);
    o.add(h.dot11HELDPCCodingInPayloadImplemented, "LDPC Coding in Payload");
    o.add(h.dot11HESUPPDUwith1xHELTFand0point8GIlmplemented,
          "HE SU PPDU with 1x HE-LTF and 0.8 us GI");
    o.add(h.dot11HENDPwith4xHELTFand3point2GIImplemented, "NDP with 4x HE-LTF and 3.2 us GI");
    o.add(h.dot11HEDopplerRxImplemented, "Doppler Rx");
    o.add(h.dot11HEDopplerTxImplemented, "Doppler Tx");
    o.add(h.dot11HEFullBWULMUMIMOImplemented, "Full Bandwidth UL MU-MIMO");
    o.add(h.dot11HEPartialBWULMUMIMOImplemented, "Partial Bandwith UL MU-MIMO");
    o.add(h.ext11HERxPartialBWSUIn20MUOptionImplemented, "Rx Partial BW SU in 20 MHz HE MU PPDU");
    o.add(h.dot11HEPartialBWERSUPayloadImplemented, "Partial Bandwidth Extended Range");
    o.add(h.dot11HEPartialBWDLMUMIMOImplemented, "Partial Bandwidth DL MU-MIMO");
    o.add(h.dot11HEPSRbasedSRSupportImplemented, "PSR-based SR Support");
    o.add(h.dot11HEPowerBoostFactorImplemented, "Power Boost Factor Support");
    o.add(h.dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented,
          "HE SU/MU PPDU with 4x HE-LTF and 0.8 us GI");
    o.add(h.dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented,
          "HE ER SU PPDU with 4x HE-LTF and 0.8 us GI");
    o.add(h.ext11HE20In40MHzIn2GHzOptionImplemented, "20 MHz in 40 MHz HE PPDU in 2.4 GHz Band");
    o.add(h.ext11HE20In160Or80Plus80MHzOptionImplemented, "20 MHz in 160/80+80 MHz HE PPDU");
    o.add(h.ext11HE80In160Or80Plus80MHzOptionImplemented, "80 MHz in 160/80+80 MHz HE PPDU");
    o.add(h.dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented,
          "HE ER SU PPDU with 1x HE-LTF and 0.8 us GI");
    o.add(h.ext11HEMidambleWith2xAnd1xHELTFOptionImplemented, "Midamble Tx/Rx 2x and 1x HE-LTF");
    o.add(h.ext11HELongerThan16HESIGBOFDMSymbolsSupport,
          "Longer than 16 HE-SIG-B OFDM Symbols Support");
    o.add(h.ext11HERx1024QAMWithLessThan242RUOptionImplemented,
          "Rx 1924-QAM < 242-tone RU Support");
    o.add(h.ext11HETx1024QAMWithLessThan242RUOptionImplemented,
          "Tx 1924-QAM < 242-tone RU Support");
    o.add(h.ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented,
          "Rx Full BW SU using HE MU PPDU with Compressed HE-SIG-B");
    o.add(h.ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented,
          "Rx Full BW SU using HE MU PPDU with Non-Compressed HE-SIG-B");
    o.add(h.dot11HEPuncturedSoundingOptionImplemented, "Punctured Sounding Support");
    o.add(h.dot11HEULMUPayloadImplemented, "HE UL MU Payload");
    p.text("HE PHY Options: ", o.s);
    // Shared by the DCM line and the PPE rows below, which both store the RU size as an index from
    // 0 to 3. A reordering would change both outputs.
    static const char *const ru[] = {"242", "484", "996", "2x996"};
    // The RU limit has a meaning only with DCM; index 0 would otherwise print as a real limit of
    // 242 tones.
    if (h.dot11HEDCMImplemented)
        p.line("Max DCM RU: ", "%s-tone", ru[h.ext11HEDCMMaxRUSupported]);
    p.line("Punct Preamble Rx: ", "0x%x", h.dot11HEPuncturedPreambleRxImplemented);
    // Merges two flags, one for widths up to 80 MHz and one for wider channels, into a single
    // range. Both must be tested together first, or a station with both would be reported as "0-80
    // MHz" only.
    auto stbc = [](unsigned le80, unsigned gt80) {
        return le80 && gt80 ? "0-160 MHz" : le80 ? "0-80 MHz" : gt80 ? "160 MHz" : "-";
    };
    p.text("HE STBC Rx: ", stbc(h.dot11HESTBCRxLessThanOrEqualTo80Implemented,
                                h.dot11HESTBCRxGreaterThan80Implemented));
    p.text("HE STBC Tx: ", stbc(h.dot11HESTBCTxLessThanOrEqualTo80Implemented,
                                h.dot11HESTBCTxGreaterThan80Implemented));
    p.line("HE Midamble Rx NSTS: ", "%u", h.dot11HEMidambleRxMaxNSTS);
    static const char *const dcm[] = {"-", "BPSK", "QPSK", "16-QAM"};
    // The stream limit is one bit: 0 means one stream and 1 means two. It counts only if a
    // constellation is given, so constellation 2 with bit 1 prints "QPSK" and 2, while
    // constellation 0 prints "-" and 0.
    auto nss = [](unsigned constellation, unsigned bit) {
        return constellation == 0 ? 0u : bit + 1u;
    };
    p.text("DCM Constellation Rx: ", dcm[h.ext11HEDCMMaxConstellationRx]);
    p.line("DCM Max NSS Rx: ", "%u", nss(h.ext11HEDCMMaxConstellationRx, h.ext11HEDCMMaxNSSRx));
    p.text("DCM Constellation Tx: ", dcm[h.ext11HEDCMMaxConstellationTx]);
    p.line("DCM Max NSS Tx: ", "%u", nss(h.ext11HEDCMMaxConstellationTx, h.ext11HEDCMMaxNSSTx));

    // Indexed by the threshold code. Entry 6 is blank and 7 means no threshold, so the blank must
    // stay to keep "None" in its place.
    static const char *const ppet[] = {"BPSK", "QPSK", "16-QAM", "64-QAM",
                                       "256-QAM", "1024-QAM", "", "None"};
    for (size_t i = 0; i < ppe_count; i++) {
        const dot11PPEThresholdsMappingsTable &r = ppe[i];
        // The longest label, as in "2x996-tone 8 SS PPET: ", takes 22 characters and so still fits
        // the label column.
        char label[32];
        snprintf(label, sizeof label, "%s-tone %u SS PPET: ", ru[r.dot11PPEThresholdsMappingRUIndex],
                 (unsigned)r.dot11PPEThresholdsMappingNSS);
        p.line(label, "%s 8 ms, %s 16 ms", ppet[r.dot11PPEThresholdsMappingPPET8],
               ppet[r.dot11PPEThresholdsMappingPPET16]);
    }
}

// Prints the security settings, then the suites in use, the failure counters and the implemented
// suites. It draws on the privacy, cipher and AKM tables as well as the RSNA record, hence the
// whole table set as its argument.
void rsna_config(printer &p, const dot11_mib_tables &t)
{
    const dot11RSNAConfig &c = t.rsnaConfig;
    p.text("RSNA: ", enabled(t.privacy.dot11RSNAActivated));
    p.text("RSNA Preauth: ", enabled(t.privacy.dot11RSNAPreauthenticationActivated));
    if (c.dot11RSNAConfigGroupCipher != 0)
        p.text("Group Cipher: ", dot11_cipher_name(c.dot11RSNAConfigGroupCipher));
    // Method 0 prints no line, 1 is disabled, 2 goes by time, 3 by packets and 4 by both. Method 4
    // with 86400 s and 1000 packets gives "86400s 1000 packets ".
    unsigned method = c.dot11RSNAConfigGroupRekeyMethod;
    if (method != 0) {
        std::string rekey;
        char buf[32];
        if (method == 1)
            rekey = "Disabled ";
        if (method == 2 || method == 4) {
            snprintf(buf, sizeof buf, "%us ", c.dot11RSNAConfigGroupRekeyTime);
            rekey += buf;
        }
        if (method == 3 || method == 4) {
            snprintf(buf, sizeof buf, "%u packets ", c.dot11RSNAConfigGroupRekeyPackets);
            rekey += buf;
        }
        // Strictness is independent of the method, so this word can follow any of the texts above.
        if (c.dot11RSNAConfigGroupRekeyStrict)
            rekey += "strict ";
        p.text("Group Rekey: ", rekey);
    }
    if (c.dot11RSNAConfigPMKLifetime != 0)
        p.line("PMK Lifetime: ", "%us", c.dot11RSNAConfigPMKLifetime);
    if (c.dot11RSNAConfigSATimeout != 0)
        p.line("SA Timeout: ", "%us", c.dot11RSNAConfigSATimeout);
    if (c.dot11RSNAConfigPMKIDCacheSize != 0)
        p.line("PMKID Cache Size: ", "%u", c.dot11RSNAConfigPMKIDCacheSize);
    if (c.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented != 0)
        p.line("PTKSA Replay Ctr: ", "%u", c.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented);
    // Takes the naming function as a parameter, so ciphers and AKMs share the same rule: a zero
    // suite gets no line, while a nonzero suite without a name gets a label with a blank value.
    auto suite = [&](const char *label, uint32_t value, const char *(*name)(uint32_t)) {
        if (value != 0)
            p.text(label, name(value));
    };
    suite("Requested Group: ", c.dot11RSNAGroupCipherRequested, dot11_cipher_name);
    suite("Selected Group: ", c.dot11RSNAGroupCipherSelected, dot11_cipher_name);
    suite("Requested Cipher: ", c.dot11RSNAPairwiseCipherRequested, dot11_cipher_name);
    suite("Selected Cipher: ", c.dot11RSNAPairwiseCipherSelected, dot11_cipher_name);
    suite("Requested AKM: ", c.dot11RSNAAuthenticationSuiteRequested, dot11_akm_name);
    suite("Selected AKM: ", c.dot11RSNAAuthenticationSuiteSelected, dot11_akm_name);
    static const uint8_t no_pmkid[16] = {};
    // Sixteen zero bytes count as no PMKID, and the line is left out.
    if (memcmp(c.dot11RSNAPMKIDUsed, no_pmkid, 16) != 0) {
        const uint8_t *k = c.dot11RSNAPMKIDUsed;
        // Joins four bytes with the first one highest, so the hex digits come out in byte order on
        // any host. The casts come before the shifts because a promoted int could overflow when
        // shifted by 24.
        auto word = [k](int i) {
            return (unsigned)k[i] << 24 | (unsigned)k[i + 1] << 16 | (unsigned)k[i + 2] << 8 |
                   k[i + 3];
        };
        p.line("PMKID: ", "%08x%08x%08x%08x %s", word(0), word(4), word(8), word(12),
               c.dot11RSNAPMKIDCached ? "(cached)" : "");
    }
    // The PMK lifetime acts as the switch for these two lines; the counters themselves print even
    // when they are zero.
    if (c.dot11RSNAConfigPMKLifetime != 0) {
        p.line("TKIP Countermeasures: ", "%u", c.dot11RSNATKIPCounterMeasuresInvoked);
        p.line("4-Way Handshake Fail: ", "%u", c.dot11RSNA4WayHandshakeFailures);
    }
    // Two flags collapse the rows, so each cipher prints at most once and TKIP comes first,
    // whatever the order or number of rows.
    bool tkip = false, ccmp = false;
    for (size_t i = 0; i < t.pairwiseCount; i++) {
        // Matching by name catches both selectors of a cipher, since dot11_cipher_name maps the
        // RSN and the WPA value to the same text. Changing those texts would break the comparisons
        // below.
        const char *name = dot11_cipher_name(t.pairwise[i].dot11RSNAConfigPairwiseCipherImplemented);
        tkip |= strcmp(name, "TKIP") == 0;
        ccmp |= strcmp(name, "CCMP") == 0;
    }
    p.line("Pairwise Ciphers: ", "%s%s", tkip ? "TKIP " : "", ccmp ? "CCMP " : "");
    std::string akms;
    // Unlike the ciphers, the AKMs keep their table order and are not merged. A suite without a
    // name adds only a space.
    for (size_t i = 0; i < t.akmCount; i++)
        akms += std::string(dot11_akm_name(t.akm[i].dot11RSNAConfigAuthenticationSuiteImplemented)) +
                " ";
    p.text("AKM Suites: ", akms);
}

void ft_config(printer &p, const dot11FastBSSTransitionConfig &ft)
{
    p.text("Fast BSS Transition: ", enabled(ft.dot11FastBSSTransitionActivated));
    // With fast transition off, the status line is the only output, and the remaining settings are
    // not shown.
    if (!ft.dot11FastBSSTransitionActivated)
        return;
    p.text("FT Over-DS: ", enabled(ft.dot11FTOverDSActivated));
    p.line("FT Mobility Domain: ", "%u", ft.dot11FTMobilityDomainID);
    // The precision limits the read to 48 bytes, so a key holder ID that fills them needs no
    // terminator.
    p.line("R0 Key Holder: ", "%.48s", ft.dot11FTR0KeyHolderID);
    p.line("R0 Key Lifetime: ", "%u", ft.dot11FTR0KeyLifetime);
    p.line("FT Reassoc Deadline: ", "%u", ft.dot11FTReassociationDeadline);
}

// Prints the traffic counters, receive side first. Plain counts appear even at zero, while times,
// levels and rates are left out at zero, where they mean that nothing has been measured.
void counters(printer &p, const dot11Counters &c)
{
    // time_now is a shared cached clock. It is refreshed here only if it has never been set, so in
    // a program that maintains it, idle times are measured against that program's last update.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    // Cut to 32 bits to match the stored time stamps. The unsigned subtraction stays right across
    // a wrap: now = 5 and a stamp of 4294967290 give 11 s.
    uint32_t now = (uint32_t)time_now.tv_sec;
    p.line("Associated Stations: ", "%u", c.dot11AssociatedStationCount);
    if (c.dot11ReceiveTimeStamp != 0)
        p.line("Rx Idle Time: ", "%us", now - c.dot11ReceiveTimeStamp);
    // The cast makes the argument match "%llu" whichever type the platform uses for 64-bit
    // counters.
    p.line("Rx Octets: ", "%llu", (unsigned long long)c.dot11ReceivedFragmentOctets);
    p.line("Rx Fragments: ", "%u", c.dot11ReceivedFragmentCount);
    p.line("Rx Frames: ", "%u", c.dot11ReceivedFrameCount);
    p.line("Rx A-MSDU Frames: ", "%u", c.dot11ReceivedAMSDUCount);
    p.line("Rx A-MSDU Octets: ", "%u", c.dot11ReceivedOctetsInAMSDUCount);
    p.line("Rx Duplicate Frames: ", "%u", c.dot11FrameDuplicateCount);
    p.line("Rx Discarded Frames: ", "%u", c.dot11QosDiscardedFragmentCount);
    // Zero is taken as no reading, so a true level of 0 dBm is not shown either.
    if (c.dot11ReceiveSignalLevel != 0)
        p.line("Rx Signal Level: ", "%d dBm", c.dot11ReceiveSignalLevel);
    if (c.dot11ReceiveDataRate != 0)
        p.text("Rx Data Rate: ", rate_text(c.dot11ReceiveDataRate));
    if (c.dot11TransmitTimeStamp != 0)
        p.line("Tx Idle Time: ", "%us", now - c.dot11TransmitTimeStamp);
    p.line("Tx Octets: ", "%llu", (unsigned long long)c.dot11TransmittedFragmentOctets);
    p.line("Tx Fragments: ", "%u", c.dot11TransmittedFragmentCount);
    p.line("Tx Frames: ", "%u", c.dot11TransmittedFrameCount);
    p.line("Tx Broadcast Frames: ", "%u", c.dot11GroupTransmittedFrameCount);
    p.line("Tx A-MSDU Frames: ", "%u", c.dot11TransmittedAMSDUCount);
    p.line("Tx A-MSDU Octets: ", "%u", c.dot11TransmittedOctetsInAMSDUCount);
    p.line("Tx Retries: ", "%u", c.dot11RetryCount);
    p.line("Tx Failed: ", "%u", c.dot11FailedCount);
    if (c.dot11TransmitDataRate != 0)
        p.text("Tx Data Rate: ", rate_text(c.dot11TransmitDataRate));
    if (c.dot11EstimatedThroughput != 0)
        p.text("Tx Throughput: ", rate_text(c.dot11EstimatedThroughput));
}

// Prints all of its counters, zeros included, so a clean link still shows the full set. The CMAC
// replay count appears under BIP, the protocol that uses CMAC for management frames.
void rsna_stats(printer &p, const dot11RSNAStats &s)
{
    p.line("TKIP Replays: ", "%u", s.dot11RSNAStatsTKIPReplays);
    p.line("TKIP ICV Err: ", "%u", s.dot11RSNAStatsTKIPICVErrors);
    p.line("TKIP Local MIC Err: ", "%u", s.dot11RSNAStatsTKIPLocalMICFailures);
    p.line("TKIP Remote MIC Err: ", "%u", s.dot11RSNAStatsTKIPRemoteMICFailures);
    p.line("CCMP Replays: ", "%u", s.dot11RSNAStatsCCMPReplays);
    p.line("CCMP Decrypt Err: ", "%u", s.dot11RSNAStatsCCMPDecryptErrors);
    p.line("BIP Replays: ", "%u", s.dot11RSNAStatsCMACReplays);
    p.line("BIP MIC Errors: ", "%u", s.dot11RSNAStatsBIPMICErrors);
}

} // namespace

// The value is the four selector bytes read as a little-endian word: 00 0f ac 02 becomes
// 0x02ac0f00, with the type in the top byte. The second value in each pair is the WPA selector.
// The result is a string literal, never null, and must not be freed.
const char *dot11_cipher_name(uint32_t suite)
{
    switch (suite) {
    case 0x02ac0f00:
    case 0x02f25000:
        return "TKIP";
    case 0x04ac0f00:
    case 0x04f25000:
        return "CCMP";
    default:
        return "";
    }
}

// Uses the same byte order as dot11_cipher_name. Here the WPA selectors keep their own "-WPA"
// names, so the two generations stay distinct in the output. An unlisted suite gives "", not null.
const char *dot11_akm_name(uint32_t suite)
{
    switch (suite) {
    case 0x01ac0f00:
        return "802.1X";
    case 0x01f25000:
        return "802.1X-WPA";
    case 0x02ac0f00:
        return "PSK";
    case 0x02f25000:
        return "PSK-WPA";
    case 0x03ac0f00:
        return "802.1X-FT";
    case 0x04ac0f00:
        return "PSK-FT";
    case 0x05ac0f00:
        return "802.1X-SHA256";
    case 0x06ac0f00:
        return "PSK-SHA256";
    default:
        return "";
    }
}

void dot11_mib_fprint(FILE *out, const dot11_phy_mib *phy, const dot11_lmac_mib *lmac,
                      const dot11_hmac_mib *hmac, const dot11_auth_config *auth,
                      const dot11_lsta_mib *lsta, const dot11_hsta_mib *hsta,
                      const dot11_rsna_mib *rsna)
{
    // About 1.5 KiB: fine on the stack of a tool.
    dot11_mib_tables t;
    // Has to run first: t starts out uninitialized, and the sections below read from it rather
    // than from the seven input records.
    dot11_mib_get_all(&t, phy, lmac, hmac, auth, lsta, hsta, rsna);
    const dot11StationConfig &sc = t.stationConfig;
    // Works from the tables just filled, so it cannot move above the call that fills them. The
    // result has one bit per table.
    uint32_t applies = dot11_mib_applicable(&sc, &t.phyOperation, t.records);
    // The enumerator is the bit position, so a table with number 3 is tested with 1u << 3 = 8.
    // This holds for table numbers below 32.
    auto has = [applies](dot11_mib_table table) { return (applies & (1u << table)) != 0; };
    printer p{out};

    // The station and operation sections print for any input; the later sections mostly depend on
    // a bit in the mask.
    station_config(p, sc);
    operation(p, t.operation);
    if (has(DOT11_MIB_BSSID)) {
        const uint8_t *m = t.bssId.dot11APMacAddress;
        p.line("AP MAC Address: ", "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
               m[5]);
    }
    if (has(DOT11_MIB_MULTI_DOMAIN))
        multi_domain(p, t.multiDomain);
    if (has(DOT11_MIB_HT_STATION_CONFIG))
        ht_station_config(p, t.htStationConfig);
    // One bit covers two tables here: the beamforming table prints along with the station table.
    // The HE section below works the same way.
    if (has(DOT11_MIB_VHT_STATION_CONFIG))
        vht_config(p, t.vhtStationConfig, t.vhtTxbfConfig);
    if (has(DOT11_MIB_HE_STATION_CONFIG))
        he_config(p, t.heStationConfig, t.heTxbfConfig);
    if (has(DOT11_MIB_PHY_OPERATION))
        phy_operation(p, t.phyOperation);
    legacy_phys(p, sc, t);
    if (has(DOT11_MIB_PHY_HT))
        phy_ht(p, t.phyHT);
    if (has(DOT11_MIB_PHY_VHT))
        phy_vht(p, t.phyVHT);
    if (has(DOT11_MIB_PHY_HE))
        phy_he(p, t.phyHE, t.ppe, t.ppeCount);
    if (has(DOT11_MIB_APSD)) {
        const dot11APSD &a = t.apsd;
        options o;
        o.add(a.dot11APSDVOImplemented, "VO ");
        o.add(a.dot11APSDVIImplemented, "VI ");
        o.add(a.dot11APSDBKImplemented, "BK ");
        o.add(a.dot11APSDBEImplemented, "BE ");
        p.text("APSD Classes: ", o.s);
        p.line("APSD SP Length: ", "%u", a.dot11MaxSPLength);
        p.text("APSD More-Data-Ack: ", yes(a.dot11MoreDataAckImplemented));
    }
    // The two EDCA tables share a printer and differ only in the prefix: "Tx" for the AP table and
    // "Rx" for the other one.
    if (has(DOT11_MIB_AP_EDCA))
        edca_print(p, "Tx", t.apEdca);
    if (has(DOT11_MIB_EDCA))
        edca_print(p, "Rx", t.edca);
    if (has(DOT11_MIB_SPECTRUM_MGMT)) {
        const dot11SpectrumManagement &s = t.spectrumManagement;
        p.line("Channel Switch Time: ", "%u TBTT", s.dot11ChannelSwitchTime);
        p.line("Min Power Capability: ", "%d dBm", s.dot11PowerCapabilityMinImplemented);
        p.line("Max Power Capability: ", "%d dBm", s.dot11PowerCapabilityMaxImplemented);
    }
    if (has(DOT11_MIB_RADIO_MEASUREMENT))
        p.text("RM Neighbor Reports: ",
               enabled(t.radioMeasurement.dot11RMNeighborReportActivated));
    unsigned alg = t.authenticationAlgorithms.dot11AuthenticationAlgorithm;
    // Algorithm numbers other than 0 and 2 print a blank value, but the line itself always
    // appears.
    p.text("Authentication: ", alg == 0 ? "Open" : alg == 2 ? "Fast BSS transition" : "");
    if (has(DOT11_MIB_RSNA_CONFIG))
        rsna_config(p, t);
    if (has(DOT11_MIB_FT_CONFIG))
        ft_config(p, t.ftConfig);
    if (has(DOT11_MIB_COUNTERS))
        counters(p, t.counters);
    if (has(DOT11_MIB_RSNA_STATS))
        rsna_stats(p, t.rsnaStats);
}

// Same report on standard output. It goes through the buffered stdout stream, so it keeps its
// order with other stdio output there.
void dot11_mib_print(const dot11_phy_mib *phy, const dot11_lmac_mib *lmac,
                     const dot11_hmac_mib *hmac, const dot11_auth_config *auth,
                     const dot11_lsta_mib *lsta, const dot11_hsta_mib *hsta,
                     const dot11_rsna_mib *rsna)
{
    dot11_mib_fprint(stdout, phy, lmac, hmac, auth, lsta, hsta, rsna);
}
