// The 802.11 MIB tables as JSON.  Keys are the table members' names (the
// stringified member, cut after "->"); every table writer writes one value.
#include "covra/covra_mibjson.h"

#include <cstring>

#include "libcommon/clock.h"

namespace
{

// Closes the member that key opened. The two calls must be paired around exactly one value.
void end(struct json *j)
{
    json_member_end(j);
}

// Opens a member; the value must be written next, then end. The macros below pass the stringified
// expression, while members written by hand pass the bare name.
void key(struct json *j, const char *name)
{
    json_key(j, "", name);
}

// A row of a name table; an empty row or an index past the end is null.
template <size_t N> void sym(struct json *j, const char *const (&table)[N], unsigned i)
{
    // N is deduced from the table, so the bound follows when a row is added; the argument must be
    // a real array, not a pointer. As i is unsigned, a negative value turns into a large one and
    // gives null too. With the two rows of sym_dot11BSSType, 1 gives "infra" and 2 gives null.
    json_string(j, i < N ? table[i] : nullptr, -1);
}

// In this and the following name tables the position of a row is the stored value, so rows must
// not be reordered and a gap is held open by nullptr.
const char *const sym_dot11HTProtection[] = {"htNoProtection", "htNonmemberProtection",
                                             "ht20MHzProtection", "htNonHTMixed"};
const char *const sym_dot11BSSType[] = {"none", "infra"};
// Value 1 has no name and is written as null. The HE feedback option and the VHT link adaptation
// use this table too.
const char *const sym_dot11MCSFeedbackOptionImplemented[] = {"none", nullptr, "unsolicited",
                                                             "both"};
// Values 0 and 5 are gaps. Counting from 0, 4 is "ofdm", 7 is "ht", 9 is "vht" and 14 is "he".
const char *const sym_dot11PHYType[] = {nullptr, "fhss", "dsss", "irbaseband", "ofdm",
                                        nullptr, "erp",  "ht",   "dmg",        "vht",
                                        "tvht",  "s1g",  "cdmg", "cmmg",       "he"};
const char *const sym_dot11SMPSModeActivated[] = {"disabled", "static", "dynamic"};
const char *const sym_dot11VHTChannelWidthOptionImplemented[] = {"contiguous80", "contiguous160",
                                                                 "noncontiguous80plus80"};
const char *const sym_dot11CurrentChannelWidth[] = {"cbw20", "cbw40", "cbw80", "cbw160",
                                                    "cbw80p80"};
// Shared by the transmit and receive members. phy_he also treats value 0, "none", as the sign that
// the stream and RU limits have no meaning.
const char *const sym_ext11HEDCMMaxConstellation[] = {"none", "bpsk", "qpsk", "16-qam"};
// Serves both the RU index of the PPE rows and the largest DCM RU in phy_he.
const char *const sym_dot11RUIndex[] = {"242-tone", "484-tone", "996-tone", "2x996-tone"};
// Value 6 is a gap, while 7 is a real value with the name "none"; the two read differently in the
// output, null against "none".
const char *const sym_dot11PPEThresholdsMappingPPET[] = {
    "bpsk", "qpsk", "16-qam", "64-qam", "256-qam", "1024-qam", nullptr, "none"};
const char *const sym_dot11AuthenticationAlgorithm[] = {"openSystem", nullptr,
                                                        "fastBSSTransition"};
// The names start at 1, so a method of 0 that was not filled in is written as null and not as
// "disabled".
const char *const sym_dot11RSNAConfigGroupRekeyMethod[] = {nullptr, "disabled", "timeBased",
                                                           "packetBased", "timePacketBased"};
// The map tables turn a stored code into the number it stands for. MAP indexes them without a
// bound check, so the code must be below the number of rows, here 0 or 1.
const unsigned map_dot11MaxAMSDULength[] = {3839, 7935};
// Codes 0 to 2 give a size; the fourth row keeps code 3 inside the table and writes 0.
const unsigned map_dot11MaxMPDULength[] = {3895, 7991, 11454, 0};
const unsigned map_ext11HEMinFragmentSize[] = {0, 128, 256, 512};
// Codes 0 and 3 both give 0. The nominal packet padding in phy_he is mapped through this table as
// well, so a change here alters both members.
const unsigned map_ext11MinTrigProcTime[] = {0, 8, 16, 0};

// Writes the quoted text straight to the stream, past the JSON writer, so key must have been
// called just before and end just after. Reads exactly six bytes.
void mac(struct json *j, const uint8_t *m)
{
    fprintf(j->stream, "\"%02x:%02x:%02x:%02x:%02x:%02x\"", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// OUI of three bytes then the type, as stored.
void suite(struct json *j, uint32_t s)
{
    // Copied byte by byte in memory order, so the text does not depend on the byte order of the
    // machine. Stored bytes 00 0f ac 04 give "00-0f-ac:4": three in hex, the type in decimal.
    uint8_t b[4];
    memcpy(b, &s, 4);
    fprintf(j->stream, "\"%02x-%02x-%02x:%u\"", b[0], b[1], b[2], b[3]);
}

// json_hex counts hex digits, not bytes, hence the doubling: 16 octets are 32 digits.
void octets(struct json *j, const uint8_t *p, size_t n)
{
    json_hex(j, p, 2 * n);
}

// Elements go through key and end just as object members do, so the writer can place the commas. A
// length of 0 gives an empty array.
void number_array(struct json *j, const uint8_t *p, size_t n)
{
    json_array_begin(j);
    for (size_t i = 0; i < n; i++) {
        key(j, "");
        json_unsigned(j, p[i]);
        end(j);
    }
    json_end(j);
}

// Lists the positions of the set bits, lowest first: bits 0101 with width 4 give [0, 2]. Bits at
// or above width are left out without notice, so width must grow with the field; no set bit gives
// an empty array.
void bit_numbers(struct json *j, unsigned bits, unsigned width)
{
    json_array_begin(j);
    for (unsigned b = 0; b < width; b++) {
        if (!(bits >> b & 1))
            continue;
        key(j, "");
        json_unsigned(j, b);
        end(j);
    }
    json_end(j);
}

// The division is done in float, so the fraction is kept: 2050 with divisor 100 gives 20.5.
void scaled(struct json *j, float value, float divisor)
{
    json_float(j, value / divisor);
}

// A time stamp of the daemon's monotonic clock as UNIX seconds (64 bits);
// 0 means it never happened.
void stamp(struct json *j, uint32_t t)
{
    // Both parts are widened before the addition, so the sum cannot wrap at 32 bits. With an
    // offset of 1700000000 seconds, a stamp of 100 becomes 1700000100. The offset's fraction of a
    // second is dropped.
    if (t == 0)
        json_null(j);
    else
        json_time(j, (long long)t + (long long)time_offset.tv_sec);
}

// These macros expect a writer named j in scope, and take the member expression so that its text
// can serve as the key. Each is one parenthesised comma expression that writes a whole member:
// key, value, end. FLAG turns any non-zero value into true.
#define FLAG(f) (key(j, #f), json_bool(j, (f) != 0), end(j))
#define NUM(f) (key(j, #f), json_unsigned(j, f), end(j))
// For members that can be below zero, such as power and signal levels; NUM would write a negative
// one as a huge number.
#define SNUM(f) (key(j, #f), json_signed(j, f), end(j))
#define NAME(f, table) (key(j, #f), sym(j, table, f), end(j))
// Unlike NAME, this has no range check: f must be a valid index of table.
#define MAP(f, table) (key(j, #f), json_unsigned(j, table[f]), end(j))
#define SUITE(f) (key(j, #f), suite(j, f), end(j))
// sizeof gives the size of the member's own buffer, so this and the next two macros work only on
// arrays inside the struct, not on pointers.
#define TEXT(f) (key(j, #f), json_string(j, f, sizeof(f)), end(j))
#define OCTETS(f) (key(j, #f), octets(j, f, sizeof(f)), end(j))
// Writes the whole array, unused elements included. sizeof counts bytes and number_array reads
// bytes, so the elements must be one byte wide.
#define ARRAY(f) (key(j, #f), number_array(j, f, sizeof(f)), end(j))
// Used where 0 means that no value is given, so that a reader does not take it for a measured
// zero. It evaluates f twice, so f must have no side effects.
#define NULL_IF_0(f) (key(j, #f), (f) ? json_unsigned(j, f) : json_null(j), end(j))

// Like the other table writers, this emits exactly one JSON value and no name of its own; the
// TABLE macro in dot11_mib_json_tables puts the table's name in front.
void station_config(struct json *j, const struct dot11StationConfig *t)
{
    json_object_begin(j);
    // Written out by hand because no macro covers an address. The same three steps are kept: key,
    // value, end.
    key(j, "dot11StationID");
    mac(j, t->dot11StationID);
    end(j);
    NUM(t->dot11AuthenticationResponseTimeout);
    NUM(t->dot11AssociationResponseTimeout);
    NUM(t->dot11MaxTransmitMSDULifetime);
    NUM(t->dot11BssMaxIdlePeriod);
    NUM(t->dot11DisassociateReason);
    NUM(t->dot11DeauthenticateReason);
    NUM(t->dot11AuthenticateFailStatus);
    NUM(t->dot11AssociateFailStatus);
    NUM(t->dot11ReassociateFailStatus);
    NUM(t->dot11BeaconPeriod);
    NUM(t->dot11DTIMPeriod);
    NUM(t->dot11AssociateID);
    NUM(t->dot11ListenInterval);
    key(j, "dot11OperationalRateSet");
    // The count is held to the size of the array, so a larger rateCount cannot make the loop read
    // past it. Only the rates in use are listed, which is why ARRAY is not used here.
    number_array(j, t->dot11OperationalRateSet,
                 t->rateCount < sizeof(t->dot11OperationalRateSet)
                     ? t->rateCount
                     : sizeof(t->dot11OperationalRateSet));
    end(j);
    TEXT(t->dot11CountryString);
    // An SSID is octets, written by its length.
    key(j, "dot11DesiredSSID");
    // The length is capped at 32, the longest SSID that 802.11 allows, and 0 gives an empty
    // string. Going by length also keeps an SSID that contains a zero byte whole.
    json_string_len(j, t->dot11DesiredSSID, t->ssidLength < 32 ? t->ssidLength : 32);
    end(j);
    FLAG(t->dot11HiddenSSIDActivated);
    NAME(t->dot11BSSType, sym_dot11BSSType);
    FLAG(t->dot11BSSMembershipHT);
    FLAG(t->dot11MultidomaincapabilityImplemented);
    FLAG(t->dot11HROptionImplemented);
    FLAG(t->dot11OFDMOptionImplemented);
    FLAG(t->dot11ERPOptionImplemented);
    FLAG(t->dot11HighThroughputOptionImplemented);
    FLAG(t->dot11QosOptionImplemented);
    FLAG(t->dot11WMMOptionImplemented);
    FLAG(t->dot11DelayedBlockAckOptionImplemented);
    FLAG(t->dot11ImmediateBlockAckOptionImplemented);
    FLAG(t->dot11APSDOptionImplemented);
    FLAG(t->dot11UAPSDOptionImplemented);
    FLAG(t->dot11QAckOptionImplemented);
    FLAG(t->dot11SpectrumManagementImplemented);
    FLAG(t->dot11SpectrumManagementRequired);
    FLAG(t->dot11RadioMeasurementImplemented);
    FLAG(t->dot11RadioMeasurementActivated);
    FLAG(t->dot11RSNAOptionImplemented);
    FLAG(t->dot11RSNAPreauthenticationImplemented);
    FLAG(t->dot11FastBSSTransitionImplemented);
    json_end(j);
}

// Most members go out as stored. The exceptions are the power level, which is scaled, and the
// protection mode, which is named; a consumer must not expect other units to be converted.
void operation(struct json *j, const struct dot11Operation *t)
{
    json_object_begin(j);
    TEXT(t->dot11ManufacturerID);
    TEXT(t->dot11ProductID);
    NUM(t->dot11MaxTransmitMPDULength);
    NUM(t->dot11FragmentationThreshold);
    NUM(t->dot11RTSThreshold);
    NUM(t->dot11ShortRetryLimit);
    NUM(t->dot11LongRetryLimit);
    key(j, "dot11CurrentTransmitPowerLevel");
    // Stored in hundredths, so 2000 is written as 20. It needs the key and end by hand, as no
    // macro takes a divisor.
    scaled(j, t->dot11CurrentTransmitPowerLevel, 100.0f);
    end(j);
    FLAG(t->dot112040BSSCoexistenceManagementSupport);
    NUM(t->dot11BSSWidthTriggerScanInterval);
    NUM(t->dot11BSSWidthChannelTransitionDelayFactor);
    NUM(t->dot11OBSSScanPassiveDwell);
    NUM(t->dot11OBSSScanActiveDwell);
    NUM(t->dot11OBSSScanPassiveTotalPerChannel);
    NUM(t->dot11OBSSScanActiveTotalPerChannel);
    // In the attribute's own unit, hundredths of a percent (25 is 0.25 %).
    NUM(t->dot11OBSSScanActivityThreshold);
    NAME(t->dot11HTProtection, sym_dot11HTProtection);
    FLAG(t->dot11RIFSMode);
    FLAG(t->dot11AMSDUOptionActivated);
    FLAG(t->dot11LSIGTXOPFullProtectionActivated);
    FLAG(t->dot11NonGFEntitiesPresent);
    FLAG(t->dot11DualCTSProtection);
    FLAG(t->dot11PCOActivated);
    FLAG(t->dot11FortyMHzIntolerant);
    FLAG(t->dot11DSSSCCKModeIn40MHz);
    FLAG(t->dot11OBSSNonHTEntitiesPresent);
    FLAG(t->dot11NonERPEntitiesPresent);
    FLAG(t->dot11ERPProtectionActivated);
    FLAG(t->dot11BarkerPreambleMode);
    json_end(j);
}

// Writes the rows in use as an array of objects. The table carries no count: a row with 0 channels
// marks the end.
void multi_domain(struct json *j, const struct dot11MultiDomainCapability *rows, size_t limit)
{
    json_array_begin(j);
    // The limit is tested first, so a full table with no end row is not read past its last row.
    // Rows after the first empty one are not written, so the table must be filled without gaps. An
    // empty first row gives an empty array.
    for (size_t i = 0; i < limit && rows[i].dot11NumberOfChannels != 0; i++) {
        const struct dot11MultiDomainCapability *t = &rows[i];
        json_object_begin(j);
        NUM(t->dot11NumberOfChannels);
        NUM(t->dot11FirstChannelNumber);
        // Signed, as a power limit may be below zero.
        SNUM(t->dot11MaximumTransmitPowerLevel);
        json_end(j);
    }
    json_end(j);
}

// Mixes three treatments: the MCS set as one hex string, the A-MSDU length as a mapped size, and
// the A-MPDU factor and spacing as their raw codes.
void ht_station_config(struct json *j, const struct dot11HTStationConfig *t)
{
    json_object_begin(j);
    OCTETS(t->dot11HTOperationalMCSSet);
    FLAG(t->dot11NDelayedBlockAckOptionImplemented);
    // The stored code is replaced by the length: 0 gives 3839 and 1 gives 7935.
    MAP(t->dot11MaxAMSDULength, map_dot11MaxAMSDULength);
    FLAG(t->dot11STBCControlFrameOptionImplemented);
    FLAG(t->dot11LsigTxopProtectionOptionImplemented);
    // The raw factor, unlike the VHT member of similar name, which is turned into a length in
    // octets.
    NUM(t->dot11MaxRxAMPDUFactor);
    NUM(t->dot11MinimumMPDUStartSpacing);
    FLAG(t->dot11PCOOptionImplemented);
    NUM(t->dot11TransitionTime);
    // Codes 0, 2 and 3 have names; 1 comes out as null.
    NAME(t->dot11MCSFeedbackOptionImplemented, sym_dot11MCSFeedbackOptionImplemented);
    FLAG(t->dot11HTControlFieldSupported);
    FLAG(t->dot11RDResponderOptionImplemented);
    FLAG(t->dot11SPPAMSDUCapable);
    FLAG(t->dot11SPPAMSDURequired);
    FLAG(t->dot11FortyMHzOptionImplemented);
    json_end(j);
}

void vht_station_config(struct json *j, const struct dot11VHTStationConfig *t)
{
    json_object_begin(j);
    // A code of 2 gives 11454. The code must be 0 to 3.
    MAP(t->dot11MaxMPDULength, map_dot11MaxMPDULength);
    key(j, "dot11VHTMaxRxAMPDUFactor");
    // The stored value is an exponent on top of 13, written as the length it allows: 0 gives 8191
    // and 7 gives 1048575. The constant is 64 bits wide, so the shift is not done in int.
    json_unsigned(j, (1ull << (13 + t->dot11VHTMaxRxAMPDUFactor)) - 1);
    end(j);
    FLAG(t->dot11VHTControlFieldOptionImplemented);
    FLAG(t->dot11VHTTXOPPowerSaveOptionImplemented);
    // One number per stored byte, in stored order; nothing in the map is decoded into streams or
    // rates.
    ARRAY(t->dot11VHTRxVHTMCSMap);
    // A rate of 0 becomes null, here and for the transmit side below.
    NULL_IF_0(t->dot11VHTRxHighestDataRateSupported);
    ARRAY(t->dot11VHTTxVHTMCSMap);
    NULL_IF_0(t->dot11VHTTxHighestDataRateSupported);
    NUM(t->dot11VHTOBSSScanCount);
    json_end(j);
}

// The two counts at the end are the stored values, with nothing added, so a consumer that needs
// the number of streams has to know the field's encoding.
void vht_txbf_config(struct json *j, const struct dot11VHTTransmitBeamformingConfig *t)
{
    json_object_begin(j);
    FLAG(t->dot11VHTSUBeamformeeOptionImplemented);
    FLAG(t->dot11VHTSUBeamformerOptionImplemented);
    FLAG(t->dot11VHTMUBeamformeeOptionImplemented);
    FLAG(t->dot11VHTMUBeamformerOptionImplemented);
    NUM(t->dot11VHTNumberSoundingDimensions);
    NUM(t->dot11VHTBeamformeeNTxSupport);
    json_end(j);
}

// The longest of the station tables. Most members are plain flags; the mapped and array members
// near the end are the ones where the output differs from what is stored.
void he_station_config(struct json *j, const struct dot11HEStationConfig *t)
{
    json_object_begin(j);
    FLAG(t->dot11TRSOptionImplemented);
    FLAG(t->dot11OFDMARandomAccessOptionImplemented);
    FLAG(t->dot11HEControlFieldOptionImplemented);
    FLAG(t->dot11OMIOptionImplemented);
    // Uses the HT table of feedback names, so a change to those names shows here too.
    NAME(t->dot11HEMCSFeedbackOptionImplemented, sym_dot11MCSFeedbackOptionImplemented);
    NUM(t->dot11HEDynamicFragmentationLevel);
    FLAG(t->dot11AMPDUwithMultipleTIDOptionImplemented);
    FLAG(t->dot11MPDUAskedforAckInMultiTIDAMPDU);
    NUM(t->dot11TXOPDurationRTSThreshold);
    FLAG(t->dot11PPEThresholdsRequired);
    FLAG(t->dot11IntraPPDUPowerSaveOptionActivated);
    FLAG(t->dot11AMSDUFragmentationOptionImplemented);
    FLAG(t->dot11AutonomousBSSColorCollisionReportingImplemented);
    FLAG(t->dot11HEPSROptionImplemented);
    FLAG(t->dot11HEBSRControlImplemented);
    FLAG(t->dot11HEBQRControlImplemented);
    FLAG(t->dot11HECASControlImplemented);
    FLAG(t->dot11PartialBSSColorImplemented);
    NUM(t->dot11ObssNbRuToleranceTime);
    FLAG(t->dot11HESubchannelSelectiveTransmissionImplemented);
    FLAG(t->dot11SRResponderOptionImplemented);
    FLAG(t->dot11AutonomousBSSColorInUseReportingImplemented);
    FLAG(t->dot11ShortSSIDListImplemented);
    FLAG(t->dot11HTVHTTriggerOptionImplemented);
    FLAG(t->dot11HEDynamicSMPowerSaveOptionImplemented);
    FLAG(t->dot11MUEDCAParametersActivated);
    FLAG(t->dot11CoHostedBSSIDImplemented);
    FLAG(t->dot11UnsolicitedProbeResponseOptionActivated);
    FLAG(t->dot11MemberOfColocated6GHzESSOptionActivated);
    FLAG(t->dot11AckEnabledAMPDUOptionImplemented);
    FLAG(t->dot11TWTOptionImplemented);
    FLAG(t->ext11TWTRequesterOptionActivated);
    FLAG(t->ext11TWTResponderOptionActivated);
    NUM(t->ext11HEMaxFragmentedMSDUExponent);
    NUM(t->ext11AMPDUWithMultipleTIDRxSupported);
    NUM(t->ext11AMPDUWithMultipleTIDTxSupported);
    // Code 0 gives 0, and codes 1, 2 and 3 give 128, 256 and 512. The code must stay below 4.
    MAP(t->ext11HEMinFragmentSize, map_ext11HEMinFragmentSize);
    // Codes 1 and 2 give 8 and 16; 0 and 3 both give 0, so those two cannot be told apart in the
    // output.
    MAP(t->ext11MinTrigProcTime, map_ext11MinTrigProcTime);
    FLAG(t->ext11AllAckOptionImplemented);
    FLAG(t->ext11BroadcastTWTOptionImplemented);
    FLAG(t->ext1132BABitmapOptionImplemented);
    FLAG(t->ext11MUCascadingOptionImplemented);
    NUM(t->ext11MaxAMPDULengthExponentExtension);
    FLAG(t->ext11FlexibleTWTScheduleOptionImplemented);
    FLAG(t->ext11RxControlToMBSSOptionImplemented);
    FLAG(t->ext11BSRPBQRPInAMPDUOptionImplemented);
    FLAG(t->ext11NDPFeedbackReportOptionImplemented);
    FLAG(t->ext11OpportunisticPowerSaveOptionImplemented);
    FLAG(t->ext11AMSDUInAMPDUNoBAOptionImplemented);
    FLAG(t->ext11UL2X996ToneRUOptionImplemented);
    FLAG(t->ext11OMControlULMUDataDisableRxOptionImplemented);
    // This and the five maps below are written byte by byte for each width and direction. They are
    // present whether or not the station supports the width, so a consumer has to check the
    // channel width set in dot11PhyHE.
    ARRAY(t->ext11HERxHEMCSMapLessThanOrEqualTo80);
    ARRAY(t->ext11HETxHEMCSMapLessThanOrEqualTo80);
    ARRAY(t->ext11HERxHEMCSMap160);
    ARRAY(t->ext11HETxHEMCSMap160);
    ARRAY(t->ext11HERxHEMCSMap80Plus80);
    ARRAY(t->ext11HETxHEMCSMap80Plus80);
    json_end(j);
}

// The members for widths up to 80 and above 80 are separate numbers, both written as stored and
// without a test of whether the wider width is in use.
void he_txbf_config(struct json *j, const struct dot11HETransmitBeamformingConfig *t)
{
    json_object_begin(j);
    FLAG(t->dot11HESUBeamformerOptionImplemented);
    FLAG(t->dot11HESUBeamformeeOptionImplemented);
    FLAG(t->dot11HEMUBeamformerOptionImplemented);
    NUM(t->dot11HEBeamformeeSTSSupportLessThanOrEqualTo80);
    NUM(t->dot11HEBeamformeeSTSSupportGreaterThan80);
    NUM(t->dot11HENumberSoundingDimensionsLessThanOrEqualTo80);
    NUM(t->dot11HENumberSoundingDimensionsGreaterThan80);
    FLAG(t->dot11HENG16SUFeedbackSupport);
    FLAG(t->dot11HENG16MUFeedbackSupport);
    FLAG(t->dot11HECodebookSizePhi4Psi2SUFeedbackSupport);
    FLAG(t->dot11HECodebookSizePhi7Psi5MUFeedbackSupport);
    FLAG(t->dot11HETriggeredSUBeamformingFeedbackImplemented);
    FLAG(t->dot11HETriggeredMUBeamformingFeedbackImplemented);
    FLAG(t->dot11HETriggeredCQIFeedbackSupportImplemented);
    FLAG(t->ext11HENonTriggeredCQIFeedbackSupportImplemented);
    NUM(t->ext11HEMaxNCInCompressedBFOrCQIReport);
    json_end(j);
}

// A table of a single member, yet still an object, so that it has the same shape as the others.
// The same record also helps dot11_mib_json decide which tables apply.
void phy_operation(struct json *j, const struct dot11PhyOperation *t)
{
    json_object_begin(j);
    // Written by name: a stored 9 is "vht", and a value without a name is null.
    NAME(t->dot11PHYType, sym_dot11PHYType);
    json_end(j);
}

void phy_hrdsss(struct json *j, const struct dot11PhyHRDSSS *t)
{
    json_object_begin(j);
    FLAG(t->dot11ShortPreambleOptionImplemented);
    FLAG(t->dot11PBCCOptionImplemented);
    json_end(j);
}

void phy_ofdm(struct json *j, const struct dot11PhyOFDM *t)
{
    json_object_begin(j);
    NUM(t->dot11CurrentFrequency);
    json_end(j);
}

void phy_erp(struct json *j, const struct dot11PhyERP *t)
{
    json_object_begin(j);
    FLAG(t->dot11ERPPBCCOptionImplemented);
    FLAG(t->dot11DSSSOFDMOptionImplemented);
    FLAG(t->dot11DSSSOFDMOptionActivated);
    FLAG(t->dot11ShortSlotTimeOptionImplemented);
    FLAG(t->dot11ShortSlotTimeOptionActivated);
    json_end(j);
}

// Many options come in pairs, implemented and activated. Both are written as they are, without a
// check that an activated option is also implemented.
void phy_ht(struct json *j, const struct dot11PhyHT *t)
{
    json_object_begin(j);
    NUM(t->dot11CurrentPrimaryChannel);
    NUM(t->dot11CurrentSecondaryChannel);
    NUM(t->dot11HighestSupportedDataRate);
    FLAG(t->dot11FortyMHzOperationImplemented);
    FLAG(t->dot11FortyMHzOperationActivated);
    NUM(t->dot11NumberOfSpatialStreamsImplemented);
    NUM(t->dot11NumberOfSpatialStreamsActivated);
    FLAG(t->dot11HTGreenfieldOptionImplemented);
    FLAG(t->dot11HTGreenfieldOptionActivated);
    FLAG(t->dot11ShortGIOptionInTwentyImplemented);
    FLAG(t->dot11ShortGIOptionInTwentyActivated);
    FLAG(t->dot11ShortGIOptionInFortyImplemented);
    FLAG(t->dot11ShortGIOptionInFortyActivated);
    FLAG(t->dot11LDPCCodingOptionImplemented);
    FLAG(t->dot11LDPCCodingOptionActivated);
    FLAG(t->dot11TxSTBCOptionImplemented);
    FLAG(t->dot11TxSTBCOptionActivated);
    FLAG(t->dot11RxSTBCOptionImplemented);
    FLAG(t->dot11RxSTBCOptionActivated);
    FLAG(t->dot11BeamFormingOptionImplemented);
    FLAG(t->dot11BeamFormingOptionActivated);
    FLAG(t->dot11TxMCSSetDefined);
    FLAG(t->dot11TxRxMCSSetNotEqual);
    NUM(t->dot11TxMaximumNumberSpatialStreamsSupported);
    FLAG(t->dot11TxUnequalModulationSupported);
    FLAG(t->dot11SMPSStaticOptionImplemented);
    FLAG(t->dot11SMPSDynamicOptionImplemented);
    // 0, 1 and 2 have names; a stored 3 is past the end of the table and gives null.
    NAME(t->dot11SMPSModeActivated, sym_dot11SMPSModeActivated);
    json_end(j);
}

// The two centre frequency members are channel indexes as stored, not frequencies, and the second
// is written even when it is 0.
void phy_vht(struct json *j, const struct dot11PhyVHT *t)
{
    json_object_begin(j);
    NUM(t->dot11CurrentChannelCenterFrequencyIndex0);
    NUM(t->dot11CurrentChannelCenterFrequencyIndex1);
    NAME(t->dot11VHTChannelWidthOptionImplemented, sym_dot11VHTChannelWidthOptionImplemented);
    // Goes by position: 0 is "cbw20", 3 is "cbw160" and 4 is "cbw80p80".
    NAME(t->dot11CurrentChannelWidth, sym_dot11CurrentChannelWidth);
    FLAG(t->dot11VHTShortGIOptionIn80Implemented);
    FLAG(t->dot11VHTShortGIOptionIn80Activated);
    FLAG(t->dot11VHTShortGIOptionIn160and80p80Implemented);
    FLAG(t->dot11VHTShortGIOptionIn160and80p80Activated);
    FLAG(t->dot11VHTLDPCCodingOptionImplemented);
    FLAG(t->dot11VHTLDPCCodingOptionActivated);
    FLAG(t->dot11VHTTxSTBCOptionImplemented);
    FLAG(t->dot11VHTTxSTBCOptionActivated);
    FLAG(t->dot11VHTRxSTBCOptionImplemented);
    FLAG(t->dot11VHTRxSTBCOptionActivated);
    // The VHT link adaptation shares its coding with the HT feedback option, hence the table of
    // another member.
    NAME(t->dot11VHTLinkAdaptationImplemented, sym_dot11MCSFeedbackOptionImplemented);
    FLAG(t->dot11VHTRxAntPatternConsistency);
    FLAG(t->dot11VHTTxAntPatternConsistency);
    json_end(j);
}

void phy_he(struct json *j, const struct dot11PhyHE *t)
{
    json_object_begin(j);
    key(j, "dot11HECurrentChannelWidthSet");
    // The set is written as bit positions and not as a mask: a value of 6 gives [1, 2]. Bits 0 to
    // 6 are looked at.
    bit_numbers(j, t->dot11HECurrentChannelWidthSet, 7);
    end(j);
    key(j, "dot11HEPuncturedPreambleRxImplemented");
    // The same form with four positions, 0 to 3; a value of 0 gives an empty array.
    bit_numbers(j, t->dot11HEPuncturedPreambleRxImplemented, 4);
    end(j);
    NUM(t->dot11HEDeviceClass);
    FLAG(t->dot11HELDPCCodingInPayloadImplemented);
    FLAG(t->dot11HESUPPDUwith1xHELTFand0point8GIlmplemented);
    FLAG(t->dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented);
    FLAG(t->dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented);
    FLAG(t->dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented);
    NUM(t->dot11HEMidambleRxMaxNSTS);
    FLAG(t->dot11HENDPwith4xHELTFand3point2GIImplemented);
    FLAG(t->dot11HESTBCTxLessThanOrEqualTo80Implemented);
    FLAG(t->dot11HESTBCRxLessThanOrEqualTo80Implemented);
    FLAG(t->dot11HESTBCTxGreaterThan80Implemented);
    FLAG(t->dot11HESTBCRxGreaterThan80Implemented);
    FLAG(t->dot11HEDopplerTxImplemented);
    FLAG(t->dot11HEDopplerRxImplemented);
    FLAG(t->dot11HEDCMImplemented);
    FLAG(t->dot11HEFullBWULMUMIMOImplemented);
    FLAG(t->dot11HEPartialBWULMUMIMOImplemented);
    FLAG(t->dot11HEPartialBWDLMUMIMOImplemented);
    FLAG(t->dot11HEULMUPayloadImplemented);
    FLAG(t->dot11HEPSRbasedSRSupportImplemented);
    FLAG(t->dot11HEPowerBoostFactorImplemented);
    FLAG(t->dot11HEPartialBWERSUPayloadImplemented);
    FLAG(t->dot11HEPuncturedSoundingOptionImplemented);
    NAME(t->ext11HEDCMMaxConstellationTx, sym_ext11HEDCMMaxConstellation);
    NAME(t->ext11HEDCMMaxConstellationRx, sym_ext11HEDCMMaxConstellation);
    key(j, "ext11HEDCMMaxNSSTx");
    // The stream limit is stored as one less than its value, so a stored 0 means 1. With no DCM
    // constellation for this direction the field says nothing, and null is written instead of a
    // misleading 1.
    t->ext11HEDCMMaxConstellationTx ? json_unsigned(j, t->ext11HEDCMMaxNSSTx + 1u) : json_null(j);
    end(j);
    key(j, "ext11HEDCMMaxNSSRx");
    // Tests the receive constellation, independent of the transmit one, so one direction can be
    // null while the other has a number.
    t->ext11HEDCMMaxConstellationRx ? json_unsigned(j, t->ext11HEDCMMaxNSSRx + 1u) : json_null(j);
    end(j);
    FLAG(t->ext11HERxPartialBWSUIn20MUOptionImplemented);
    FLAG(t->ext11HE20In40MHzIn2GHzOptionImplemented);
    FLAG(t->ext11HE20In160Or80Plus80MHzOptionImplemented);
    FLAG(t->ext11HE80In160Or80Plus80MHzOptionImplemented);
    FLAG(t->ext11HEMidambleWith2xAnd1xHELTFOptionImplemented);
    key(j, "ext11HEDCMMaxRUSupported");
    // One RU limit covers both directions, so it has a meaning as soon as either of them has a
    // constellation. Without this test a stored 0 would be shown as "242-tone" for a station
    // without DCM.
    if (t->ext11HEDCMMaxConstellationTx || t->ext11HEDCMMaxConstellationRx)
        sym(j, sym_dot11RUIndex, t->ext11HEDCMMaxRUSupported);
    else
        json_null(j);
    end(j);
    FLAG(t->ext11HELongerThan16HESIGBOFDMSymbolsSupport);
    FLAG(t->ext11HETx1024QAMWithLessThan242RUOptionImplemented);
    FLAG(t->ext11HERx1024QAMWithLessThan242RUOptionImplemented);
    FLAG(t->ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented);
    FLAG(t->ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented);
    // Borrows the map of the trigger processing time, which has the values needed: 0, 8 and 16 for
    // codes 0 to 2, and 0 again for 3.
    MAP(t->ext11HENominalPacketPadding, map_ext11MinTrigProcTime);
    FLAG(t->ext11HEMUWithMoreThanOneRURxMaxNHELTF);
    json_end(j);
}

// The count must not exceed the rows that exist; the caller caps it before the call. No rows give
// an empty array, not null.
void ppe_thresholds(struct json *j, const struct dot11PPEThresholdsMappingsTable *rows,
                    size_t count)
{
    json_array_begin(j);
    for (size_t i = 0; i < count; i++) {
        const struct dot11PPEThresholdsMappingsTable *t = &rows[i];
        json_object_begin(j);
        NUM(t->dot11PPEThresholdsMappingNSS);
        NAME(t->dot11PPEThresholdsMappingRUIndex, sym_dot11RUIndex);
        // The two thresholds share one name table. A stored 7 is "none" and a stored 6 is null.
        NAME(t->dot11PPEThresholdsMappingPPET8, sym_dot11PPEThresholdsMappingPPET);
        NAME(t->dot11PPEThresholdsMappingPPET16, sym_dot11PPEThresholdsMappingPPET);
        json_end(j);
    }
    json_end(j);
}

void apsd(struct json *j, const struct dot11APSD *t)
{
    json_object_begin(j);
    FLAG(t->dot11APSDVOImplemented);
    FLAG(t->dot11APSDVIImplemented);
    FLAG(t->dot11APSDBKImplemented);
    FLAG(t->dot11APSDBEImplemented);
    // The stored code of the service period length, not turned into a number of frames.
    NUM(t->dot11MaxSPLength);
    FLAG(t->dot11MoreDataAckImplemented);
    json_end(j);
}

// The number of rows is fixed, so rows that were not filled in are written as well. No member
// names the row: a consumer tells the rows apart by their position, so their order must be kept.
void ap_edca(struct json *j, const struct dot11APEDCA *rows)
{
    json_array_begin(j);
    for (size_t i = 0; i < DOT11_MIB_EDCA_ROWS; i++) {
        const struct dot11APEDCA *t = &rows[i];
        json_object_begin(j);
        NUM(t->dot11APEDCATableCWmin);
        NUM(t->dot11APEDCATableCWmax);
        NUM(t->dot11APEDCATableAIFSN);
        NUM(t->dot11APEDCATableTXOPLimit);
        NUM(t->dot11APEDCATableMSDULifetime);
        json_end(j);
    }
    json_end(j);
}

// The same layout as ap_edca, but kept apart because the keys are taken from the member names,
// which differ between the two structs.
void edca(struct json *j, const struct dot11EDCA *rows)
{
    json_array_begin(j);
    for (size_t i = 0; i < DOT11_MIB_EDCA_ROWS; i++) {
        const struct dot11EDCA *t = &rows[i];
        json_object_begin(j);
        NUM(t->dot11EDCATableCWmin);
        NUM(t->dot11EDCATableCWmax);
        NUM(t->dot11EDCATableAIFSN);
        NUM(t->dot11EDCATableTXOPLimit);
        NUM(t->dot11EDCATableMSDULifetime);
        json_end(j);
    }
    json_end(j);
}

// The two power limits are signed and the switch time is not, hence the different macros.
void spectrum_management(struct json *j, const struct dot11SpectrumManagement *t)
{
    json_object_begin(j);
    NUM(t->dot11ChannelSwitchTime);
    SNUM(t->dot11PowerCapabilityMinImplemented);
    SNUM(t->dot11PowerCapabilityMaxImplemented);
    json_end(j);
}

// Mostly flags, with a few numbers among them; the macro and not the member's name decides how a
// value is shown.
void radio_measurement(struct json *j, const struct dot11RadioMeasurement *t)
{
    json_object_begin(j);
    NUM(t->dot11RMMeasurementPilotPeriod);
    FLAG(t->dot11RMLinkMeasurementActivated);
    FLAG(t->dot11RMNeighborReportActivated);
    FLAG(t->dot11RMParallelMeasurementsActivated);
    FLAG(t->dot11RMRepeatedMeasurementsActivated);
    FLAG(t->dot11RMBeaconPassiveMeasurementActivated);
    FLAG(t->dot11RMBeaconActiveMeasurementActivated);
    FLAG(t->dot11RMBeaconTableMeasurementActivated);
    FLAG(t->dot11RMBeaconMeasurementReportingConditionsActivated);
    FLAG(t->dot11RMFrameMeasurementActivated);
    FLAG(t->dot11RMChannelLoadMeasurementActivated);
    FLAG(t->dot11RMNoiseHistogramMeasurementActivated);
    FLAG(t->dot11RMStatisticsMeasurementActivated);
    FLAG(t->dot11RMLCIMeasurementActivated);
    FLAG(t->dot11RMLCIAzimuthActivated);
    FLAG(t->dot11RMTransmitStreamCategoryMeasurementActivated);
    FLAG(t->dot11RMTriggeredTransmitStreamCategoryMeasurementActivated);
    FLAG(t->dot11RMAPChannelReportActivated);
    FLAG(t->dot11RMMIBActivated);
    NUM(t->dot11RMMaxMeasurementDuration);
    NUM(t->dot11RMNonOperatingChannelMaxMeasurementDuration);
    FLAG(t->dot11RMMeasurementPilotTransmissionInformationActivated);
    // A number in spite of its name, so values above 1 are kept; FLAG would reduce them to true.
    NUM(t->dot11RMMeasurementPilotActivated);
    FLAG(t->dot11RMNeighborReportTSFOffsetActivated);
    FLAG(t->dot11RMRCPIMeasurementActivated);
    FLAG(t->dot11RMRSNIMeasurementActivated);
    FLAG(t->dot11RMBSSAverageAccessDelayActivated);
    FLAG(t->dot11RMBSSAvailableAdmissionCapacityActivated);
    FLAG(t->dot11RMAntennaInformationActivated);
    json_end(j);
}

void auth_algorithms(struct json *j, const struct dot11AuthenticationAlgorithms *t)
{
    json_object_begin(j);
    // 0 is "openSystem" and 2 is "fastBSSTransition"; 1 has no name here and gives null.
    NAME(t->dot11AuthenticationAlgorithm, sym_dot11AuthenticationAlgorithm);
    json_end(j);
}

void privacy(struct json *j, const struct dot11Privacy *t)
{
    json_object_begin(j);
    FLAG(t->dot11RSNAActivated);
    FLAG(t->dot11RSNAPreauthenticationActivated);
    json_end(j);
}

// Holds the settings together with the outcome of the negotiation: suites appear as requested and
// as selected, so a difference between the two can be seen in the output.
void rsna_config(struct json *j, const struct dot11RSNAConfig *t)
{
    json_object_begin(j);
    NUM(t->dot11RSNAConfigGroupRekeyTime);
    NUM(t->dot11RSNAConfigGroupRekeyPackets);
    // A suite that was not set still produces text, as all four bytes are printed whatever they
    // are; there is no null for it.
    SUITE(t->dot11RSNAConfigGroupCipher);
    NUM(t->dot11RSNAConfigGroupCipherSize);
    // 1 is "disabled", 4 is "timePacketBased", and 0 is null.
    NAME(t->dot11RSNAConfigGroupRekeyMethod, sym_dot11RSNAConfigGroupRekeyMethod);
    FLAG(t->dot11RSNAConfigGroupRekeyStrict);
    NUM(t->dot11RSNAConfigGroupUpdateCount);
    NUM(t->dot11RSNAConfigPairwiseUpdateCount);
    NUM(t->dot11RSNAConfigPMKLifetime);
    NUM(t->dot11RSNAConfigPMKReauthThreshold);
    NUM(t->dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented);
    NUM(t->dot11RSNAConfigPMKIDCacheSize);
    NUM(t->dot11RSNAConfigSATimeout);
    SUITE(t->dot11RSNAAuthenticationSuiteRequested);
    SUITE(t->dot11RSNAPairwiseCipherRequested);
    SUITE(t->dot11RSNAGroupCipherRequested);
    SUITE(t->dot11RSNAAuthenticationSuiteSelected);
    SUITE(t->dot11RSNAPairwiseCipherSelected);
    SUITE(t->dot11RSNAGroupCipherSelected);
    // The identifier is written as one hex string of the array's full size, even when no cached
    // key was used; dot11RSNAPMKIDCached has to be read with it.
    OCTETS(t->dot11RSNAPMKIDUsed);
    FLAG(t->dot11RSNAPMKIDCached);
    NUM(t->dot11RSNATKIPCounterMeasuresInvoked);
    NUM(t->dot11RSNA4WayHandshakeFailures);
    json_end(j);
}

// Lists implemented ciphers with a flag for each, so one that is switched off still appears, with
// false. The caller caps the count at the rows that exist.
void pairwise_ciphers(struct json *j, const struct dot11RSNAConfigPairwiseCiphers *rows,
                      size_t count)
{
    json_array_begin(j);
    for (size_t i = 0; i < count; i++) {
        const struct dot11RSNAConfigPairwiseCiphers *t = &rows[i];
        json_object_begin(j);
        FLAG(t->dot11RSNAConfigPairwiseCipherActivated);
        SUITE(t->dot11RSNAConfigPairwiseCipherImplemented);
        json_end(j);
    }
    json_end(j);
}

// The same form as the pairwise ciphers, with the key management suites as rows.
void akm_suites(struct json *j, const struct dot11RSNAConfigAuthenticationSuites *rows,
                size_t count)
{
    json_array_begin(j);
    for (size_t i = 0; i < count; i++) {
        const struct dot11RSNAConfigAuthenticationSuites *t = &rows[i];
        json_object_begin(j);
        FLAG(t->dot11RSNAConfigAuthenticationSuiteActivated);
        SUITE(t->dot11RSNAConfigAuthenticationSuiteImplemented);
        json_end(j);
    }
    json_end(j);
}

void ft_config(struct json *j, const struct dot11FastBSSTransitionConfig *t)
{
    json_object_begin(j);
    FLAG(t->dot11FastBSSTransitionActivated);
    FLAG(t->dot11FTOverDSActivated);
    FLAG(t->dot11FTResourceRequestSupported);
    NUM(t->dot11FTMobilityDomainID);
    // The key holder's identifier is treated as text bounded by its buffer, unlike an SSID, which
    // goes by a stored length.
    TEXT(t->dot11FTR0KeyHolderID);
    NUM(t->dot11FTR0KeyLifetime);
    NUM(t->dot11FTReassociationDeadline);
    json_end(j);
}

// The counters are written as they stand, with no difference to an earlier reading; a consumer
// that wants rates has to take two dumps and subtract.
void counters(struct json *j, const struct dot11Counters *t)
{
    json_object_begin(j);
    NUM(t->dot11AssociatedStationCount);
    NUM(t->dot11ReceivedFragmentCount);
    NUM(t->dot11ReceivedFrameCount);
    NUM(t->dot11ReceivedFragmentOctets);
    NUM(t->dot11ReceivedAMSDUCount);
    NUM(t->dot11ReceivedOctetsInAMSDUCount);
    NUM(t->dot11TransmittedFragmentCount);
    NUM(t->dot11TransmittedFrameCount);
    NUM(t->dot11GroupTransmittedFrameCount);
    NUM(t->dot11FrameDuplicateCount);
    NUM(t->dot11TransmittedFragmentOctets);
    NUM(t->dot11TransmittedAMSDUCount);
    NUM(t->dot11TransmittedOctetsInAMSDUCount);
    NUM(t->dot11FailedCount);
    NUM(t->dot11RetryCount);
    NUM(t->dot11QosDiscardedFragmentCount);
    key(j, "dot11ReceiveTimeStamp");
    // Goes through stamp, so a station that has sent nothing yet shows null instead of a date near
    // the daemon's start. The transmit stamp below follows the same rule.
    stamp(j, t->dot11ReceiveTimeStamp);
    end(j);
    // Signed, since received signal levels are normally negative.
    SNUM(t->dot11ReceiveSignalLevel);
    NUM(t->dot11ReceiveDataRate);
    key(j, "dot11TransmitTimeStamp");
    stamp(j, t->dot11TransmitTimeStamp);
    end(j);
    NUM(t->dot11TransmitDataRate);
    NUM(t->dot11EstimatedThroughput);
    json_end(j);
}

// Plain totals. TKIP, CCMP and CMAC are counted apart, and members of a cipher that is not in use
// are still written.
void rsna_stats(struct json *j, const struct dot11RSNAStats *t)
{
    json_object_begin(j);
    NUM(t->dot11RSNAStatsTKIPReplays);
    NUM(t->dot11RSNAStatsTKIPICVErrors);
    NUM(t->dot11RSNAStatsTKIPLocalMICFailures);
    NUM(t->dot11RSNAStatsTKIPRemoteMICFailures);
    NUM(t->dot11RSNAStatsCCMPReplays);
    NUM(t->dot11RSNAStatsCCMPDecryptErrors);
    NUM(t->dot11RSNAStatsCMACReplays);
    NUM(t->dot11RSNAStatsBIPMICErrors);
    json_end(j);
}

} // namespace

// Writes members and not an object of its own, so the caller must have an object open and must
// close it. A table is written when its bit is in set; one that is left out has no key at all,
// which differs from a null value.
void dot11_mib_json_tables(struct json *j, const struct dot11_mib_tables *t, uint32_t set)
{
    // The enum value is the bit position, so table ids must stay below 32 to fit the mask.
    auto has = [set](enum dot11_mib_table table) { return (set >> table & 1) != 0; };
    // One member: the table's name, then its writer's value.
#define TABLE(id, label, ...)                                                                      \
    do {                                                                                           \
        if (has(id)) {                                                                             \
            key(j, label);                                                                         \
            __VA_ARGS__;                                                                           \
            end(j);                                                                                \
        }                                                                                          \
    } while (0)
    // The order of these lines is the order of the output. A new table needs its id, its label and
    // a writer that emits a single value.
    TABLE(DOT11_MIB_STATION_CONFIG, "dot11StationConfig", station_config(j, &t->stationConfig));
    TABLE(DOT11_MIB_OPERATION, "dot11Operation", operation(j, &t->operation));
    // The one member is too little for a writer of its own, so its statements are passed in place.
    // Semicolons do not split macro arguments, and the commas are inside parentheses, so the
    // sequence arrives whole.
    TABLE(DOT11_MIB_BSSID, "dot11BSSId", json_object_begin(j); key(j, "dot11APMacAddress");
          mac(j, t->bssId.dot11APMacAddress); end(j); json_end(j));
    // Passes the array's capacity, not a count; multi_domain finds the end of the used rows
    // itself.
    TABLE(DOT11_MIB_MULTI_DOMAIN, "dot11MultiDomainCapability",
          multi_domain(j, t->multiDomain, DOT11_MIB_MULTI_DOMAIN_ROWS));
    TABLE(DOT11_MIB_HT_STATION_CONFIG, "dot11HTStationConfig",
          ht_station_config(j, &t->htStationConfig));
    TABLE(DOT11_MIB_VHT_STATION_CONFIG, "dot11VHTStationConfig",
          vht_station_config(j, &t->vhtStationConfig));
    TABLE(DOT11_MIB_VHT_TXBF_CONFIG, "dot11VHTTransmitBeamformingConfig",
          vht_txbf_config(j, &t->vhtTxbfConfig));
    TABLE(DOT11_MIB_HE_STATION_CONFIG, "dot11HEStationConfig",
          he_station_config(j, &t->heStationConfig));
    TABLE(DOT11_MIB_HE_TXBF_CONFIG, "dot11HETransmitBeamformingConfig",
          he_txbf_config(j, &t->heTxbfConfig));
    TABLE(DOT11_MIB_PHY_OPERATION, "dot11PhyOperation", phy_operation(j, &t->phyOperation));
    TABLE(DOT11_MIB_PHY_HRDSSS, "dot11PhyHRDSSS", phy_hrdsss(j, &t->phyHRDSSS));
    TABLE(DOT11_MIB_PHY_OFDM, "dot11PhyOFDM", phy_ofdm(j, &t->phyOFDM));
    TABLE(DOT11_MIB_PHY_ERP, "dot11PhyERP", phy_erp(j, &t->phyERP));
    TABLE(DOT11_MIB_PHY_HT, "dot11PhyHT", phy_ht(j, &t->phyHT));
    TABLE(DOT11_MIB_PHY_VHT, "dot11PhyVHT", phy_vht(j, &t->phyVHT));
    TABLE(DOT11_MIB_PHY_HE, "dot11PhyHE", phy_he(j, &t->phyHE));
    // The count comes with the data and may be larger than the array, so it is capped at the
    // number of rows: a count one above the limit still writes just the rows that exist.
    TABLE(DOT11_MIB_PPE_THRESHOLDS, "dot11PPEThresholdsMappingsTable",
          ppe_thresholds(j, t->ppe, t->ppeCount < DOT11_MIB_PPE_ROWS ? t->ppeCount : DOT11_MIB_PPE_ROWS));
    TABLE(DOT11_MIB_APSD, "dot11APSD", apsd(j, &t->apsd));
    // No count goes with the two EDCA tables, as their writers use the fixed number of rows.
    TABLE(DOT11_MIB_AP_EDCA, "dot11APEDCA", ap_edca(j, t->apEdca));
    TABLE(DOT11_MIB_EDCA, "dot11EDCA", edca(j, t->edca));
    TABLE(DOT11_MIB_SPECTRUM_MGMT, "dot11SpectrumManagement",
          spectrum_management(j, &t->spectrumManagement));
    TABLE(DOT11_MIB_RADIO_MEASUREMENT, "dot11RadioMeasurement",
          radio_measurement(j, &t->radioMeasurement));
    TABLE(DOT11_MIB_AUTH_ALGORITHMS, "dot11AuthenticationAlgorithms",
          auth_algorithms(j, &t->authenticationAlgorithms));
    TABLE(DOT11_MIB_PRIVACY, "dot11Privacy", privacy(j, &t->privacy));
    TABLE(DOT11_MIB_RSNA_CONFIG, "dot11RSNAConfig", rsna_config(j, &t->rsnaConfig));
    // Capped in the same way as the PPE rows, so a large count cannot lead past the array.
    TABLE(DOT11_MIB_PAIRWISE_CIPHERS, "dot11RSNAConfigPairwiseCiphers",
          pairwise_ciphers(j, t->pairwise,
                           t->pairwiseCount < DOT11_MIB_PAIRWISE_ROWS ? t->pairwiseCount
                                                                      : DOT11_MIB_PAIRWISE_ROWS));
    // The third table with a stored count, and the same cap. A further table with a count needs
    // one too, since the writers trust what they are given.
    TABLE(DOT11_MIB_AKM_SUITES, "dot11RSNAConfigAuthenticationSuites",
          akm_suites(j, t->akm, t->akmCount < DOT11_MIB_AKM_ROWS ? t->akmCount : DOT11_MIB_AKM_ROWS));
    TABLE(DOT11_MIB_FT_CONFIG, "dot11FastBSSTransitionConfig", ft_config(j, &t->ftConfig));
    TABLE(DOT11_MIB_COUNTERS, "dot11Counters", counters(j, &t->counters));
    TABLE(DOT11_MIB_RSNA_STATS, "dot11RSNAStats", rsna_stats(j, &t->rsnaStats));
#undef TABLE
}

// Gathers the records of the several layers into one set of tables, then writes those that apply.
// It adds members to the object the caller has open, just as dot11_mib_json_tables does.
void dot11_mib_json(struct json *j, const struct dot11_phy_mib *phy,
                    const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                    const struct dot11_auth_config *auth, const struct dot11_lsta_mib *lsta,
                    const struct dot11_hsta_mib *hsta, const struct dot11_rsna_mib *rsna)
{
    struct dot11_mib_tables t;
    // Must come first: t is not initialised, and the choice of tables below reads the station
    // configuration, the PHY type and the records mask that this call fills in.
    dot11_mib_get_all(&t, phy, lmac, hmac, auth, lsta, hsta, rsna);
    dot11_mib_json_tables(j, &t, dot11_mib_applicable(&t.stationConfig, &t.phyOperation, t.records));
}
