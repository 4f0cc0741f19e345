// MIB tables: every record bit lands in exactly its attribute, station
// records survive a round trip through the tables, counter arithmetic and
// the applicability rule.
#include "lib80211/dot11_mib_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace
{

using T = dot11_mib_tables;
using Setter = void (*)(T &, unsigned);

// Names the record types and doubles as an index: the size and name arrays below are laid out in
// this order, and loops over record types run up to KINDS, which is the number of entries and not
// a type itself. A new type has to be added at the same place in the enum and in both arrays, and
// get_all needs an argument for it.
enum Kind { PHY, LMAC, HMAC, AUTH, LSTA, HSTA, RSNA, KINDS };
// Sizes in bytes, indexed by Kind. They set how long a raw record buffer is and how many bits the
// tests walk. Padding counts towards sizeof, so padding bits are walked too and are expected to
// change nothing.
constexpr size_t record_size[KINDS] = {
    sizeof(dot11_phy_mib),  sizeof(dot11_lmac_mib), sizeof(dot11_hmac_mib), sizeof(dot11_auth_config),
    sizeof(dot11_lsta_mib), sizeof(dot11_hsta_mib), sizeof(dot11_rsna_mib)};
// Used only in failure messages, to say which record type a bit number belongs to.
constexpr const char *kind_name[KINDS] = {"PHY", "LMAC", "HMAC", "AUTH", "LSTA", "HSTA", "RSNA"};

// One record field or flag-word range and what each of its bits sets in the
// tables (bit k of the range given to the setter).
struct Map {
    Kind kind;
    // Byte offset of the field or flag word inside its record, as offsetof gives it. For one
    // element of an array, such as heMCSMaps[2], it is the offset of that element.
    size_t offset;
    // Bits are numbered from the start of the field, lowest bit of the lowest byte first, so a
    // range begins at record bit offset * 8 + lo. For a flag word this agrees with the shift
    // counts in the code when the low byte comes first in memory. A word at byte 8 with lo 4 and
    // width 3 covers record bits 68, 69 and 70.
    unsigned lo, width;
    // Applies to the tables the effect of one record bit. Its argument counts from the start of
    // the range and not of the record, so it runs from 0 to width - 1. The macros supply lambdas
    // without captures, which is what lets them convert to this plain function pointer.
    Setter set;
};

// Sets bit k of an object viewed as raw bytes, with the same numbering that the record walk uses.
// Bit 11, for instance, is bit 3 of byte 1. It works for scalars, arrays and whole table rows
// alike, but k must stay below the size of the object in bits, as nothing here checks it.
template <typename X> void setbit(X *p, unsigned k)
{
    reinterpret_cast<uint8_t *>(p)[k / 8] |= uint8_t(1u << (k % 8));
}

// For a field that is copied byte for byte into an attribute. The range covers the whole field,
// and bit k of the field must appear as bit k of the target, so both need the same layout and the
// target must be at least as large. The null pointer is never followed, because sizeof does not
// evaluate its operand. A whole array of rows can be one entry, as with the EDCA tables.
#define FIELD(K, R, f, target)                                                                     \
    Map{K, offsetof(R, f), 0, unsigned(sizeof(((R *)nullptr)->f) * 8),                            \
        [](T &t, unsigned k) { setbit(&(target), k); }}
// For n bits of a flag word that become the value of one attribute. It assigns instead of going
// through setbit, since the address of a bit-field cannot be taken. One set bit k therefore means
// the value 1 << k, so bit 2 of a three-bit range gives 4. The assignment replaces what the
// attribute held, which suits the walk because these attributes are zero in the baseline.
#define BITS(K, R, w, lo, n, target)                                                               \
    Map{K, offsetof(R, w), lo, n, [](T &t, unsigned k) { target = 1ull << k; }}
// For bits whose effect is more than one plain value, such as a row that appears together with its
// count. The body may be several statements, but a comma in it has to stand inside parentheses, or
// the preprocessor would split the argument there. The attribute on k allows a body that does not
// use it.
#define BITS_DO(K, R, w, lo, n, body)                                                              \
    Map{K, offsetof(R, w), lo, n, [](T &t, [[maybe_unused]] unsigned k) { body; }}

// The ranges of both PPE counts start at 32 in the walk (so that the rows are
// read); a flipped count bit changes only the number of rows reported.
constexpr unsigned PPE_BASE = 32;

// Transcribed from the record layouts: the attribute each record bit feeds.
// Bits in no range feed nothing (reserved bytes, the PSK, idleProbeLimit,
// inactivityPeriod, the HSTA keep bit...).
const std::vector<Map> mapping = {
    // PHY
    FIELD(PHY, dot11_phy_mib, dot11StationID, t.stationConfig.dot11StationID),
    FIELD(PHY, dot11_phy_mib, dot11ManufacturerID, t.operation.dot11ManufacturerID),
    FIELD(PHY, dot11_phy_mib, dot11ProductID, t.operation.dot11ProductID),
    FIELD(PHY, dot11_phy_mib, dot11CountryString, t.stationConfig.dot11CountryString),
    FIELD(PHY, dot11_phy_mib, dot11RTSThreshold, t.operation.dot11RTSThreshold),
    FIELD(PHY, dot11_phy_mib, dot11BeaconPeriod, t.stationConfig.dot11BeaconPeriod),
    FIELD(PHY, dot11_phy_mib, dot11DTIMPeriod, t.stationConfig.dot11DTIMPeriod),
    FIELD(PHY, dot11_phy_mib, dot11ShortRetryLimit, t.operation.dot11ShortRetryLimit),
    FIELD(PHY, dot11_phy_mib, dot11LongRetryLimit, t.operation.dot11LongRetryLimit),
    FIELD(PHY, dot11_phy_mib, dot11CurrentFrequency, t.phyOFDM.dot11CurrentFrequency),
    FIELD(PHY, dot11_phy_mib, dot11CurrentPrimaryChannel, t.phyHT.dot11CurrentPrimaryChannel),
    FIELD(PHY, dot11_phy_mib, dot11CurrentSecondaryChannel, t.phyHT.dot11CurrentSecondaryChannel),
    FIELD(PHY, dot11_phy_mib, dot11CurrentChannelCenterFrequencyIndex0, t.phyVHT.dot11CurrentChannelCenterFrequencyIndex0),
    FIELD(PHY, dot11_phy_mib, dot11CurrentChannelCenterFrequencyIndex1, t.phyVHT.dot11CurrentChannelCenterFrequencyIndex1),
    FIELD(PHY, dot11_phy_mib, dot11CurrentTransmitPowerLevel, t.operation.dot11CurrentTransmitPowerLevel),
    FIELD(PHY, dot11_phy_mib, dot11APEDCATable, t.apEdca),
    BITS(PHY, dot11_phy_mib, phyState, 1, 3, t.phyVHT.dot11CurrentChannelWidth),
    BITS(PHY, dot11_phy_mib, phyState, 4, 4, t.phyOperation.dot11PHYType),
    BITS(PHY, dot11_phy_mib, phyState, 8, 2, t.operation.dot11HTProtection),
    BITS(PHY, dot11_phy_mib, phyState, 10, 1, t.operation.dot11RIFSMode),
    BITS(PHY, dot11_phy_mib, phyState, 11, 1, t.operation.dot11LSIGTXOPFullProtectionActivated),
    BITS(PHY, dot11_phy_mib, phyState, 12, 1, t.operation.dot11NonGFEntitiesPresent),
    BITS(PHY, dot11_phy_mib, phyState, 13, 1, t.operation.dot11DualCTSProtection),
    BITS(PHY, dot11_phy_mib, phyState, 14, 1, t.operation.dot11PCOActivated),
    BITS(PHY, dot11_phy_mib, phyState, 15, 1, t.operation.dot11OBSSNonHTEntitiesPresent),
    BITS(PHY, dot11_phy_mib, phyState, 16, 1, t.operation.dot11NonERPEntitiesPresent),
    BITS(PHY, dot11_phy_mib, phyState, 17, 1, t.operation.dot11ERPProtectionActivated),
    BITS(PHY, dot11_phy_mib, phyState, 18, 1, t.operation.dot11BarkerPreambleMode),
    BITS(PHY, dot11_phy_mib, phyState, 19, 3, t.phyHT.dot11NumberOfSpatialStreamsActivated),
    BITS(PHY, dot11_phy_mib, phyState, 22, 1, t.phyERP.dot11DSSSOFDMOptionActivated),
    BITS(PHY, dot11_phy_mib, phyState, 23, 1, t.phyERP.dot11ShortSlotTimeOptionActivated),
    BITS(PHY, dot11_phy_mib, phyState, 24, 1, t.phyHT.dot11FortyMHzOperationActivated),
    BITS(PHY, dot11_phy_mib, phyState, 25, 1, t.phyHT.dot11HTGreenfieldOptionActivated),
    BITS(PHY, dot11_phy_mib, phyState, 26, 1, t.phyHT.dot11ShortGIOptionInTwentyActivated),
    BITS(PHY, dot11_phy_mib, phyState, 27, 1, t.phyHT.dot11ShortGIOptionInFortyActivated),
    BITS(PHY, dot11_phy_mib, phyState, 28, 1, t.phyHT.dot11LDPCCodingOptionActivated),
    BITS(PHY, dot11_phy_mib, phyState, 29, 1, t.phyHT.dot11TxSTBCOptionActivated),
    BITS(PHY, dot11_phy_mib, phyState, 30, 1, t.phyHT.dot11RxSTBCOptionActivated),
    BITS(PHY, dot11_phy_mib, phyState, 31, 1, t.phyHT.dot11BeamFormingOptionActivated),
    BITS(PHY, dot11_phy_mib, vhtState, 0, 1, t.phyVHT.dot11VHTShortGIOptionIn80Activated),
    BITS(PHY, dot11_phy_mib, vhtState, 1, 1, t.phyVHT.dot11VHTShortGIOptionIn160and80p80Activated),
    BITS(PHY, dot11_phy_mib, vhtState, 2, 1, t.phyVHT.dot11VHTLDPCCodingOptionActivated),
    BITS(PHY, dot11_phy_mib, vhtState, 3, 1, t.phyVHT.dot11VHTTxSTBCOptionActivated),
    BITS(PHY, dot11_phy_mib, vhtState, 4, 1, t.phyVHT.dot11VHTRxSTBCOptionActivated),
    // LMAC
    FIELD(LMAC, dot11_lmac_mib, dot11StationID, t.stationConfig.dot11StationID),
    FIELD(LMAC, dot11_lmac_mib, dot11AuthenticationResponseTimeout, t.stationConfig.dot11AuthenticationResponseTimeout),
    FIELD(LMAC, dot11_lmac_mib, dot11AssociationResponseTimeout, t.stationConfig.dot11AssociationResponseTimeout),
    FIELD(LMAC, dot11_lmac_mib, dot11MaxTransmitMSDULifetime, t.stationConfig.dot11MaxTransmitMSDULifetime),
    FIELD(LMAC, dot11_lmac_mib, dot11BssMaxIdlePeriod, t.stationConfig.dot11BssMaxIdlePeriod),
    FIELD(LMAC, dot11_lmac_mib, dot11DisassociateReason, t.stationConfig.dot11DisassociateReason),
    FIELD(LMAC, dot11_lmac_mib, dot11DeauthenticateReason, t.stationConfig.dot11DeauthenticateReason),
    FIELD(LMAC, dot11_lmac_mib, dot11AuthenticateFailStatus, t.stationConfig.dot11AuthenticateFailStatus),
    FIELD(LMAC, dot11_lmac_mib, dot11AssociateFailStatus, t.stationConfig.dot11AssociateFailStatus),
    FIELD(LMAC, dot11_lmac_mib, dot11ReassociateFailStatus, t.stationConfig.dot11ReassociateFailStatus),
    FIELD(LMAC, dot11_lmac_mib, dot11AssociatedStationCount, t.counters.dot11AssociatedStationCount),
    FIELD(LMAC, dot11_lmac_mib, dot11ReceivedFragmentCount, t.counters.dot11ReceivedFragmentCount),
    FIELD(LMAC, dot11_lmac_mib, dot11TransmittedFragmentCount, t.counters.dot11TransmittedFragmentCount),
    FIELD(LMAC, dot11_lmac_mib, dot11GroupTransmittedFrameCount, t.counters.dot11GroupTransmittedFrameCount),
    FIELD(LMAC, dot11_lmac_mib, dot11FailedCount, t.counters.dot11FailedCount),
    FIELD(LMAC, dot11_lmac_mib, dot11RetryCount, t.counters.dot11RetryCount),
    FIELD(LMAC, dot11_lmac_mib, dot11ReceivedFragmentOctets, t.counters.dot11ReceivedFragmentOctets),
    FIELD(LMAC, dot11_lmac_mib, dot11TransmittedFragmentOctets, t.counters.dot11TransmittedFragmentOctets),
    FIELD(LMAC, dot11_lmac_mib, dot11RSNAGroupCipherSelected, t.rsnaConfig.dot11RSNAGroupCipherSelected),
    FIELD(LMAC, dot11_lmac_mib, dot11CountryString, t.stationConfig.dot11CountryString),
    FIELD(LMAC, dot11_lmac_mib, dot11OperationalRateSet, t.stationConfig.dot11OperationalRateSet),
    FIELD(LMAC, dot11_lmac_mib, rateCount, t.stationConfig.rateCount),
    FIELD(LMAC, dot11_lmac_mib, dot11HTOperationalMCSSet, t.htStationConfig.dot11HTOperationalMCSSet),
    FIELD(LMAC, dot11_lmac_mib, dot11HighestSupportedDataRate, t.phyHT.dot11HighestSupportedDataRate),
    FIELD(LMAC, dot11_lmac_mib, dot11VHTRxVHTMCSMap, t.vhtStationConfig.dot11VHTRxVHTMCSMap),
    FIELD(LMAC, dot11_lmac_mib, dot11VHTRxHighestDataRateSupported, t.vhtStationConfig.dot11VHTRxHighestDataRateSupported),
    FIELD(LMAC, dot11_lmac_mib, dot11VHTTxVHTMCSMap, t.vhtStationConfig.dot11VHTTxVHTMCSMap),
    FIELD(LMAC, dot11_lmac_mib, dot11VHTTxHighestDataRateSupported, t.vhtStationConfig.dot11VHTTxHighestDataRateSupported),
    FIELD(LMAC, dot11_lmac_mib, dot11VHTOBSSScanCount, t.vhtStationConfig.dot11VHTOBSSScanCount),
    FIELD(LMAC, dot11_lmac_mib, dot11BSSWidthTriggerScanInterval, t.operation.dot11BSSWidthTriggerScanInterval),
    FIELD(LMAC, dot11_lmac_mib, dot11BSSWidthChannelTransitionDelayFactor, t.operation.dot11BSSWidthChannelTransitionDelayFactor),
    FIELD(LMAC, dot11_lmac_mib, dot11OBSSScanActivityThreshold, t.operation.dot11OBSSScanActivityThreshold),
    FIELD(LMAC, dot11_lmac_mib, dot11OBSSScanPassiveDwell, t.operation.dot11OBSSScanPassiveDwell),
    FIELD(LMAC, dot11_lmac_mib, dot11OBSSScanActiveDwell, t.operation.dot11OBSSScanActiveDwell),
    FIELD(LMAC, dot11_lmac_mib, dot11OBSSScanPassiveTotalPerChannel, t.operation.dot11OBSSScanPassiveTotalPerChannel),
    FIELD(LMAC, dot11_lmac_mib, dot11OBSSScanActiveTotalPerChannel, t.operation.dot11OBSSScanActiveTotalPerChannel),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 0, 1, t.operation.dot112040BSSCoexistenceManagementSupport),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 1, 1, t.privacy.dot11RSNAActivated),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 2, 1, t.stationConfig.dot11BSSMembershipHT),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 3, 1, t.stationConfig.ext11BSSMembershipVHT),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 4, 1, t.phyHT.dot11SMPSStaticOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 5, 1, t.phyHT.dot11SMPSDynamicOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 6, 2, t.phyHT.dot11SMPSModeActivated),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 8, 1, t.htStationConfig.dot11NDelayedBlockAckOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 9, 1, t.htStationConfig.dot11MaxAMSDULength),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 10, 1, t.htStationConfig.dot11STBCControlFrameOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 11, 1, t.htStationConfig.dot11LsigTxopProtectionOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, bssOptions, 12, 2, t.htStationConfig.dot11MaxRxAMPDUFactor),
    BITS(LMAC, dot11_lmac_mib, macOptions, 0, 3, t.htStationConfig.dot11MinimumMPDUStartSpacing),
    BITS(LMAC, dot11_lmac_mib, macOptions, 3, 1, t.htStationConfig.dot11PCOOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 4, 2, t.htStationConfig.dot11TransitionTime),
    BITS(LMAC, dot11_lmac_mib, macOptions, 6, 1, t.operation.dot11DSSSCCKModeIn40MHz),
    BITS(LMAC, dot11_lmac_mib, macOptions, 7, 2, t.htStationConfig.dot11MCSFeedbackOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 9, 1, t.htStationConfig.dot11HTControlFieldSupported),
    BITS(LMAC, dot11_lmac_mib, macOptions, 10, 1, t.htStationConfig.dot11RDResponderOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 11, 1, t.htStationConfig.dot11FortyMHzOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 12, 1, t.stationConfig.dot11HROptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 13, 1, t.stationConfig.dot11OFDMOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 14, 1, t.stationConfig.dot11ERPOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 15, 1, t.stationConfig.dot11HighThroughputOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 16, 1, t.stationConfig.dot11VHTOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 17, 1, t.stationConfig.dot11QosOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 18, 1, t.stationConfig.dot11WMMOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 19, 1, t.stationConfig.dot11DelayedBlockAckOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 20, 1, t.stationConfig.dot11ImmediateBlockAckOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 21, 1, t.stationConfig.dot11APSDOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 22, 1, t.stationConfig.dot11UAPSDOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 23, 1, t.stationConfig.dot11QAckOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 24, 1, t.phyHRDSSS.dot11ShortPreambleOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 25, 1, t.phyHRDSSS.dot11PBCCOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 26, 1, t.phyERP.dot11ERPPBCCOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 27, 1, t.phyERP.dot11DSSSOFDMOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 28, 1, t.phyERP.dot11ShortSlotTimeOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, macOptions, 29, 1, t.phyHT.dot11FortyMHzOperationImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 0, 3, t.phyHT.dot11NumberOfSpatialStreamsImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 3, 1, t.phyHT.dot11HTGreenfieldOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 4, 1, t.phyHT.dot11ShortGIOptionInTwentyImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 5, 1, t.phyHT.dot11ShortGIOptionInFortyImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 6, 1, t.phyHT.dot11LDPCCodingOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 7, 1, t.phyHT.dot11TxSTBCOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 8, 1, t.phyHT.dot11RxSTBCOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 9, 1, t.phyHT.dot11BeamFormingOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 10, 1, t.phyHT.dot11TxMCSSetDefined),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 11, 1, t.phyHT.dot11TxRxMCSSetNotEqual),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 12, 2, t.phyHT.dot11TxMaximumNumberSpatialStreamsSupported),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 14, 1, t.phyHT.dot11TxUnequalModulationSupported),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 15, 2, t.vhtStationConfig.dot11MaxMPDULength),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 17, 3, t.vhtStationConfig.dot11VHTMaxRxAMPDUFactor),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 20, 1, t.vhtStationConfig.dot11VHTControlFieldOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 21, 1, t.vhtStationConfig.dot11VHTTXOPPowerSaveOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 22, 2, t.phyVHT.dot11VHTChannelWidthOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 24, 1, t.phyVHT.dot11VHTShortGIOptionIn80Implemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 25, 1, t.phyVHT.dot11VHTShortGIOptionIn160and80p80Implemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 26, 1, t.phyVHT.dot11VHTLDPCCodingOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 27, 1, t.phyVHT.dot11VHTTxSTBCOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 28, 1, t.phyVHT.dot11VHTRxSTBCOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 29, 2, t.phyVHT.dot11VHTLinkAdaptationImplemented),
    BITS(LMAC, dot11_lmac_mib, htVhtOptions, 31, 1, t.phyVHT.dot11VHTRxAntPatternConsistency),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 0, 1, t.phyVHT.dot11VHTTxAntPatternConsistency),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 1, 1, t.vhtTxbfConfig.dot11VHTSUBeamformeeOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 2, 1, t.vhtTxbfConfig.dot11VHTSUBeamformerOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 3, 1, t.vhtTxbfConfig.dot11VHTMUBeamformeeOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 4, 1, t.vhtTxbfConfig.dot11VHTMUBeamformerOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 5, 4, t.vhtTxbfConfig.dot11VHTNumberSoundingDimensions),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 9, 4, t.vhtTxbfConfig.dot11VHTBeamformeeNTxSupport),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 13, 1, t.stationConfig.dot11HEOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 14, 1, t.stationConfig.ext11VHTOperationInformationPresent),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 15, 1, t.stationConfig.ext11QTPOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 16, 1, t.heStationConfig.dot11OFDMARandomAccessOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 17, 1, t.heStationConfig.dot11HEControlFieldOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 18, 1, t.heStationConfig.dot11OMIOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 19, 2, t.heStationConfig.dot11HEMCSFeedbackOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 21, 2, t.heStationConfig.dot11HEDynamicFragmentationLevel),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 23, 1, t.heStationConfig.dot11AMPDUwithMultipleTIDOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 24, 3, t.heStationConfig.ext11AMPDUWithMultipleTIDRxSupported),
    BITS(LMAC, dot11_lmac_mib, vhtHeOptions, 27, 3, t.heStationConfig.ext11AMPDUWithMultipleTIDTxSupported),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 0, 10, t.heStationConfig.dot11TXOPDurationRTSThreshold),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 10, 1, t.heStationConfig.dot11PPEThresholdsRequired),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 11, 1, t.heStationConfig.dot11AMSDUFragmentationOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 12, 1, t.heStationConfig.dot11HEBSRControlImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 13, 1, t.heStationConfig.dot11HEBQRControlImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 14, 1, t.heStationConfig.dot11PartialBSSColorImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 15, 1, t.heStationConfig.dot11HESubchannelSelectiveTransmissionImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 16, 1, t.heStationConfig.dot11SRResponderOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 17, 1, t.heStationConfig.dot11CoHostedBSSIDImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 18, 1, t.heStationConfig.dot11AckEnabledAMPDUOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 19, 1, t.heStationConfig.dot11TWTOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 20, 1, t.heStationConfig.ext11TWTRequired),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 21, 1, t.heStationConfig.ext11TWTRequesterOptionActivated),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 22, 1, t.heStationConfig.ext11TWTResponderOptionActivated),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 23, 3, t.heStationConfig.ext11HEMaxFragmentedMSDUExponent),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 26, 2, t.heStationConfig.ext11HEMinFragmentSize),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 28, 1, t.heStationConfig.ext11AllAckOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 29, 1, t.heStationConfig.ext11BroadcastTWTOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 30, 1, t.heStationConfig.ext1132BABitmapOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, heMacOptions, 31, 1, t.heStationConfig.ext11MUCascadingOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 0, 2, t.heStationConfig.ext11MaxAMPDULengthExponentExtension),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 2, 1, t.heStationConfig.ext11FlexibleTWTScheduleOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 3, 1, t.heStationConfig.ext11NDPFeedbackReportOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 4, 1, t.heStationConfig.ext11OpportunisticPowerSaveOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 5, 1, t.heStationConfig.ext11AMSDUInAMPDUNoBAOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 6, 1, t.heStationConfig.ext11OMControlULMUDataDisableRxOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 7, 7, t.phyHE.dot11HECurrentChannelWidthSet),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 14, 4, t.phyHE.dot11HEPuncturedPreambleRxImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 18, 1, t.phyHE.dot11HELDPCCodingInPayloadImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 19, 1, t.phyHE.dot11HESUPPDUwith1xHELTFand0point8GIlmplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 20, 1, t.phyHE.dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 21, 1, t.phyHE.dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 22, 1, t.phyHE.dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 23, 2, t.phyHE.dot11HEMidambleRxMaxNSTS),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 25, 1, t.phyHE.dot11HENDPwith4xHELTFand3point2GIImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 26, 1, t.phyHE.dot11HESTBCRxLessThanOrEqualTo80Implemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 27, 1, t.phyHE.dot11HESTBCRxGreaterThan80Implemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 28, 1, t.phyHE.dot11HEDopplerTxImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 29, 1, t.phyHE.dot11HEDopplerRxImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions, 30, 2, t.phyHE.ext11HEDCMMaxConstellationRx),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 0, 1, t.phyHE.ext11HEDCMMaxNSSRx),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 1, 1, t.phyHE.ext11HERxPartialBWSUIn20MUOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 2, 1, t.phyHE.dot11HEFullBWULMUMIMOImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 3, 1, t.phyHE.dot11HEPartialBWULMUMIMOImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 4, 1, t.phyHE.dot11HEPSRbasedSRSupportImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 5, 1, t.phyHE.dot11HEPowerBoostFactorImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 6, 1, t.phyHE.dot11HEPartialBWERSUPayloadImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 7, 1, t.phyHE.dot11HEPuncturedSoundingOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 8, 1, t.phyHE.ext11HEMidambleWith2xAnd1xHELTFOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 9, 2, t.phyHE.ext11HEDCMMaxRUSupported),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 11, 1, t.phyHE.ext11HELongerThan16HESIGBOFDMSymbolsSupport),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 12, 1, t.phyHE.ext11HERx1024QAMWithLessThan242RUOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 13, 1, t.phyHE.ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 14, 1, t.phyHE.ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 15, 2, t.phyHE.ext11HENominalPacketPadding),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 17, 1, t.heTxbfConfig.dot11HESUBeamformerOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 18, 1, t.heTxbfConfig.dot11HESUBeamformeeOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 19, 1, t.heTxbfConfig.dot11HEMUBeamformerOptionImplemented),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 20, 4, t.heTxbfConfig.dot11HEBeamformeeSTSSupportLessThanOrEqualTo80),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 24, 4, t.heTxbfConfig.dot11HEBeamformeeSTSSupportGreaterThan80),
    BITS(LMAC, dot11_lmac_mib, hePhyOptions2, 28, 4, t.heTxbfConfig.dot11HENumberSoundingDimensionsLessThanOrEqualTo80),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 0, 4, t.heTxbfConfig.dot11HENumberSoundingDimensionsGreaterThan80),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 4, 1, t.heTxbfConfig.dot11HENG16SUFeedbackSupport),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 5, 1, t.heTxbfConfig.dot11HENG16MUFeedbackSupport),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 6, 1, t.heTxbfConfig.dot11HECodebookSizePhi4Psi2SUFeedbackSupport),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 7, 1, t.heTxbfConfig.dot11HECodebookSizePhi7Psi5MUFeedbackSupport),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 8, 1, t.heTxbfConfig.dot11HETriggeredSUBeamformingFeedbackImplemented),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 9, 1, t.heTxbfConfig.dot11HETriggeredMUBeamformingFeedbackImplemented),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 10, 1, t.heTxbfConfig.dot11HETriggeredCQIFeedbackSupportImplemented),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 11, 1, t.heTxbfConfig.ext11HENonTriggeredCQIFeedbackSupportImplemented),
    BITS(LMAC, dot11_lmac_mib, heBeamformingOptions, 12, 4, t.heTxbfConfig.ext11HEMaxNCInCompressedBFOrCQIReport),
    FIELD(LMAC, dot11_lmac_mib, heParams, t.heStationConfig.heParams),
    FIELD(LMAC, dot11_lmac_mib, heParamWord, t.heStationConfig.heParamWord),
    FIELD(LMAC, dot11_lmac_mib, heSignedParams, t.heStationConfig.heSignedParams),
    FIELD(LMAC, dot11_lmac_mib, heUnsignedParams, t.heStationConfig.heUnsignedParams),
    FIELD(LMAC, dot11_lmac_mib, heMCSMaps[0], t.heStationConfig.ext11HERxHEMCSMapLessThanOrEqualTo80),
    FIELD(LMAC, dot11_lmac_mib, heMCSMaps[1], t.heStationConfig.ext11HETxHEMCSMapLessThanOrEqualTo80),
    FIELD(LMAC, dot11_lmac_mib, heMCSMaps[2], t.heStationConfig.ext11HERxHEMCSMap160),
    FIELD(LMAC, dot11_lmac_mib, heMCSMaps[3], t.heStationConfig.ext11HETxHEMCSMap160),
    FIELD(LMAC, dot11_lmac_mib, heMCSMaps[4], t.heStationConfig.ext11HERxHEMCSMap80Plus80),
    FIELD(LMAC, dot11_lmac_mib, heMCSMaps[5], t.heStationConfig.ext11HETxHEMCSMap80Plus80),
    BITS(LMAC, dot11_lmac_mib, domainOptions, 0, 1, t.stationConfig.dot11MultidomaincapabilityImplemented),
    BITS(LMAC, dot11_lmac_mib, domainOptions, 1, 1, t.stationConfig.ext11BssMaxIdlePeriodPerStation),
    BITS(LMAC, dot11_lmac_mib, domainOptions, 2, 1, t.stationConfig.dot11SpectrumManagementImplemented),
    BITS(LMAC, dot11_lmac_mib, domainOptions, 3, 1, t.stationConfig.dot11SpectrumManagementRequired),
    BITS(LMAC, dot11_lmac_mib, domainOptions, 4, 1, t.stationConfig.dot11RadioMeasurementImplemented),
    BITS(LMAC, dot11_lmac_mib, domainOptions, 5, 1, t.stationConfig.dot11RadioMeasurementActivated),
    FIELD(LMAC, dot11_lmac_mib, dot11MultiDomainCapability, t.multiDomain),
    FIELD(LMAC, dot11_lmac_mib, dot11EDCATable, t.edca),
    FIELD(LMAC, dot11_lmac_mib, ppeThresholds, t.ppe),
    // HMAC
    FIELD(HMAC, dot11_hmac_mib, dot11StationID, t.stationConfig.dot11StationID),
    FIELD(HMAC, dot11_hmac_mib, dot11MaxTransmitMPDULength, t.operation.dot11MaxTransmitMPDULength),
    FIELD(HMAC, dot11_hmac_mib, dot11FragmentationThreshold, t.operation.dot11FragmentationThreshold),
    FIELD(HMAC, dot11_hmac_mib, dot11DisassociateReason, t.stationConfig.dot11DisassociateReason),
    FIELD(HMAC, dot11_hmac_mib, dot11DeauthenticateReason, t.stationConfig.dot11DeauthenticateReason),
    FIELD(HMAC, dot11_hmac_mib, dot11AuthenticateFailStatus, t.stationConfig.dot11AuthenticateFailStatus),
    FIELD(HMAC, dot11_hmac_mib, dot11AssociateFailStatus, t.stationConfig.dot11AssociateFailStatus),
    FIELD(HMAC, dot11_hmac_mib, dot11ReassociateFailStatus, t.stationConfig.dot11ReassociateFailStatus),
    FIELD(HMAC, dot11_hmac_mib, dot11AssociatedStationCount, t.counters.dot11AssociatedStationCount),
    FIELD(HMAC, dot11_hmac_mib, dot11ReceivedFragmentCount, t.counters.dot11ReceivedFragmentCount),
    FIELD(HMAC, dot11_hmac_mib, dot11ReceivedFrameCount, t.counters.dot11ReceivedFrameCount),
    FIELD(HMAC, dot11_hmac_mib, dot11ReceivedAMSDUCount, t.counters.dot11ReceivedAMSDUCount),
    FIELD(HMAC, dot11_hmac_mib, dot11ReceivedOctetsInAMSDUCount, t.counters.dot11ReceivedOctetsInAMSDUCount),
    FIELD(HMAC, dot11_hmac_mib, dot11TransmittedFragmentCount, t.counters.dot11TransmittedFragmentCount),
    FIELD(HMAC, dot11_hmac_mib, dot11TransmittedFrameCount, t.counters.dot11TransmittedFrameCount),
    FIELD(HMAC, dot11_hmac_mib, dot11GroupTransmittedFrameCount, t.counters.dot11GroupTransmittedFrameCount),
    FIELD(HMAC, dot11_hmac_mib, dot11TransmittedAMSDUCount, t.counters.dot11TransmittedAMSDUCount),
    FIELD(HMAC, dot11_hmac_mib, dot11TransmittedOctetsInAMSDUCount, t.counters.dot11TransmittedOctetsInAMSDUCount),
    FIELD(HMAC, dot11_hmac_mib, dot11FrameDuplicateCount, t.counters.dot11FrameDuplicateCount),
    FIELD(HMAC, dot11_hmac_mib, dot11QosDiscardedFragmentCount, t.counters.dot11QosDiscardedFragmentCount),
    FIELD(HMAC, dot11_hmac_mib, dot11ReceivedFragmentOctets, t.counters.dot11ReceivedFragmentOctets),
    FIELD(HMAC, dot11_hmac_mib, dot11TransmittedFragmentOctets, t.counters.dot11TransmittedFragmentOctets),
    FIELD(HMAC, dot11_hmac_mib, dot11RSNAStatsTKIPReplays, t.rsnaStats.dot11RSNAStatsTKIPReplays),
    FIELD(HMAC, dot11_hmac_mib, dot11RSNAStatsTKIPICVErrors, t.rsnaStats.dot11RSNAStatsTKIPICVErrors),
    FIELD(HMAC, dot11_hmac_mib, dot11RSNAStatsTKIPLocalMICFailures, t.rsnaStats.dot11RSNAStatsTKIPLocalMICFailures),
    FIELD(HMAC, dot11_hmac_mib, dot11RSNAStatsCCMPReplays, t.rsnaStats.dot11RSNAStatsCCMPReplays),
    FIELD(HMAC, dot11_hmac_mib, dot11RSNAStatsCCMPDecryptErrors, t.rsnaStats.dot11RSNAStatsCCMPDecryptErrors),
    FIELD(HMAC, dot11_hmac_mib, dot11RSNAStatsCMACReplays, t.rsnaStats.dot11RSNAStatsCMACReplays),
    FIELD(HMAC, dot11_hmac_mib, dot11RSNAStatsBIPMICErrors, t.rsnaStats.dot11RSNAStatsBIPMICErrors),
    FIELD(HMAC, dot11_hmac_mib, dot11RSNAGroupCipherSelected, t.rsnaConfig.dot11RSNAGroupCipherSelected),
    BITS(HMAC, dot11_hmac_mib, hmacOptions, 0, 1, t.stationConfig.dot11BSSType),
    BITS(HMAC, dot11_hmac_mib, hmacOptions, 1, 1, t.stationConfig.dot11HighThroughputOptionImplemented),
    BITS(HMAC, dot11_hmac_mib, hmacOptions, 2, 1, t.stationConfig.dot11QosOptionImplemented),
    BITS(HMAC, dot11_hmac_mib, hmacOptions, 3, 1, t.stationConfig.dot11RSNAOptionImplemented),
    BITS(HMAC, dot11_hmac_mib, hmacOptions, 4, 1, t.operation.dot11AMSDUOptionActivated),
    BITS(HMAC, dot11_hmac_mib, hmacOptions, 5, 1, t.htStationConfig.dot11MaxAMSDULength),
    BITS(HMAC, dot11_hmac_mib, hmacOptions, 6, 1, t.htStationConfig.dot11SPPAMSDUCapable),
    BITS(HMAC, dot11_hmac_mib, hmacOptions, 7, 1, t.htStationConfig.dot11SPPAMSDURequired),
    // AUTH
    FIELD(AUTH, dot11_auth_config, dot11StationID, t.stationConfig.dot11StationID),
    FIELD(AUTH, dot11_auth_config, dot11DesiredSSID, t.stationConfig.dot11DesiredSSID),
    FIELD(AUTH, dot11_auth_config, ssidLength, t.stationConfig.ssidLength),
    FIELD(AUTH, dot11_auth_config, dot11BssMaxIdlePeriod, t.stationConfig.dot11BssMaxIdlePeriod),
    FIELD(AUTH, dot11_auth_config, dot11DisassociateReason, t.stationConfig.dot11DisassociateReason),
    FIELD(AUTH, dot11_auth_config, dot11DeauthenticateReason, t.stationConfig.dot11DeauthenticateReason),
    FIELD(AUTH, dot11_auth_config, dot11AuthenticateFailStatus, t.stationConfig.dot11AuthenticateFailStatus),
    FIELD(AUTH, dot11_auth_config, dot11AssociateFailStatus, t.stationConfig.dot11AssociateFailStatus),
    FIELD(AUTH, dot11_auth_config, dot11ReassociateFailStatus, t.stationConfig.dot11ReassociateFailStatus),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigGroupCipher, t.rsnaConfig.dot11RSNAConfigGroupCipher),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigGroupRekeyTime, t.rsnaConfig.dot11RSNAConfigGroupRekeyTime),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigGroupRekeyPackets, t.rsnaConfig.dot11RSNAConfigGroupRekeyPackets),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigGroupUpdateCount, t.rsnaConfig.dot11RSNAConfigGroupUpdateCount),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigPairwiseUpdateCount, t.rsnaConfig.dot11RSNAConfigPairwiseUpdateCount),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigPMKLifetime, t.rsnaConfig.dot11RSNAConfigPMKLifetime),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigPMKReauthThreshold, t.rsnaConfig.dot11RSNAConfigPMKReauthThreshold),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented, t.rsnaConfig.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigPMKIDCacheSize, t.rsnaConfig.dot11RSNAConfigPMKIDCacheSize),
    FIELD(AUTH, dot11_auth_config, dot11RSNAConfigSATimeout, t.rsnaConfig.dot11RSNAConfigSATimeout),
    FIELD(AUTH, dot11_auth_config, dot11RSNAAuthenticationSuiteRequested, t.rsnaConfig.dot11RSNAAuthenticationSuiteRequested),
    FIELD(AUTH, dot11_auth_config, dot11RSNAPairwiseCipherRequested, t.rsnaConfig.dot11RSNAPairwiseCipherRequested),
    FIELD(AUTH, dot11_auth_config, dot11RSNAGroupCipherRequested, t.rsnaConfig.dot11RSNAGroupCipherRequested),
    FIELD(AUTH, dot11_auth_config, dot11RSNAAuthenticationSuiteSelected, t.rsnaConfig.dot11RSNAAuthenticationSuiteSelected),
    FIELD(AUTH, dot11_auth_config, dot11RSNAPairwiseCipherSelected, t.rsnaConfig.dot11RSNAPairwiseCipherSelected),
    FIELD(AUTH, dot11_auth_config, dot11RSNAGroupCipherSelected, t.rsnaConfig.dot11RSNAGroupCipherSelected),
    FIELD(AUTH, dot11_auth_config, dot11RSNAPMKIDUsed, t.rsnaConfig.dot11RSNAPMKIDUsed),
    FIELD(AUTH, dot11_auth_config, dot11RSNAStatsTKIPRemoteMICFailures, t.rsnaStats.dot11RSNAStatsTKIPRemoteMICFailures),
    FIELD(AUTH, dot11_auth_config, dot11RSNATKIPCounterMeasuresInvoked, t.rsnaConfig.dot11RSNATKIPCounterMeasuresInvoked),
    FIELD(AUTH, dot11_auth_config, dot11RSNA4WayHandshakeFailures, t.rsnaConfig.dot11RSNA4WayHandshakeFailures),
    FIELD(AUTH, dot11_auth_config, dot11FTMobilityDomainID, t.ftConfig.dot11FTMobilityDomainID),
    FIELD(AUTH, dot11_auth_config, dot11FTR0KeyHolderID, t.ftConfig.dot11FTR0KeyHolderID),
    FIELD(AUTH, dot11_auth_config, r0khIdLength, t.ftConfig.r0khIdLength),
    FIELD(AUTH, dot11_auth_config, dot11FTR0KeyLifetime, t.ftConfig.dot11FTR0KeyLifetime),
    FIELD(AUTH, dot11_auth_config, dot11FTReassociationDeadline, t.ftConfig.dot11FTReassociationDeadline),
    BITS(AUTH, dot11_auth_config, authOptions, 0, 1, t.stationConfig.dot11RSNAOptionImplemented),
    BITS(AUTH, dot11_auth_config, authOptions, 1, 1, t.stationConfig.dot11RSNAPreauthenticationImplemented),
    BITS(AUTH, dot11_auth_config, authOptions, 2, 1, t.stationConfig.dot11FastBSSTransitionImplemented),
    BITS(AUTH, dot11_auth_config, authOptions, 3, 1, t.privacy.dot11RSNAActivated),
    BITS(AUTH, dot11_auth_config, authOptions, 4, 3, t.rsnaConfig.dot11RSNAConfigGroupRekeyMethod),
    BITS(AUTH, dot11_auth_config, authOptions, 7, 1, t.rsnaConfig.dot11RSNAConfigGroupRekeyStrict),
    BITS(AUTH, dot11_auth_config, authOptions, 8, 1, t.privacy.dot11RSNAPreauthenticationActivated),
    BITS(AUTH, dot11_auth_config, authOptions, 9, 1, t.rsnaConfig.dot11RSNAPMKIDCached),
    BITS(AUTH, dot11_auth_config, authOptions, 10, 1, t.ftConfig.dot11FastBSSTransitionActivated),
    BITS(AUTH, dot11_auth_config, authOptions, 11, 1, t.ftConfig.dot11FTOverDSActivated),
    BITS(AUTH, dot11_auth_config, authOptions, 12, 1, t.ftConfig.dot11FTResourceRequestSupported),
    BITS(AUTH, dot11_auth_config, authOptions, 13, 1, t.htStationConfig.dot11SPPAMSDUCapable),
    BITS(AUTH, dot11_auth_config, authOptions, 14, 1, t.htStationConfig.dot11SPPAMSDURequired),
    // LSTA
    FIELD(LSTA, dot11_lsta_mib, dot11StationID, t.stationConfig.dot11StationID),
    FIELD(LSTA, dot11_lsta_mib, dot11APMacAddress, t.bssId.dot11APMacAddress),
    FIELD(LSTA, dot11_lsta_mib, dot11DesiredSSID, t.stationConfig.dot11DesiredSSID),
    FIELD(LSTA, dot11_lsta_mib, ssidLength, t.stationConfig.ssidLength),
    FIELD(LSTA, dot11_lsta_mib, dot11AuthenticationAlgorithm, t.authenticationAlgorithms.dot11AuthenticationAlgorithm),
    FIELD(LSTA, dot11_lsta_mib, dot11AssociateID, t.stationConfig.dot11AssociateID),
    FIELD(LSTA, dot11_lsta_mib, dot11AuthenticationResponseTimeout, t.stationConfig.dot11AuthenticationResponseTimeout),
    FIELD(LSTA, dot11_lsta_mib, dot11AssociationResponseTimeout, t.stationConfig.dot11AssociationResponseTimeout),
    FIELD(LSTA, dot11_lsta_mib, dot11ListenInterval, t.stationConfig.dot11ListenInterval),
    FIELD(LSTA, dot11_lsta_mib, dot11BssMaxIdlePeriod, t.stationConfig.dot11BssMaxIdlePeriod),
    FIELD(LSTA, dot11_lsta_mib, dot11DisassociateReason, t.stationConfig.dot11DisassociateReason),
    FIELD(LSTA, dot11_lsta_mib, dot11DeauthenticateReason, t.stationConfig.dot11DeauthenticateReason),
    FIELD(LSTA, dot11_lsta_mib, dot11AuthenticateFailStatus, t.stationConfig.dot11AuthenticateFailStatus),
    FIELD(LSTA, dot11_lsta_mib, dot11AssociateFailStatus, t.stationConfig.dot11AssociateFailStatus),
    FIELD(LSTA, dot11_lsta_mib, dot11ReassociateFailStatus, t.stationConfig.dot11ReassociateFailStatus),
    FIELD(LSTA, dot11_lsta_mib, dot11ReceivedFragmentCount, t.counters.dot11ReceivedFragmentCount),
    FIELD(LSTA, dot11_lsta_mib, dot11TransmittedFragmentCount, t.counters.dot11TransmittedFragmentCount),
    FIELD(LSTA, dot11_lsta_mib, dot11GroupTransmittedFrameCount, t.counters.dot11GroupTransmittedFrameCount),
    FIELD(LSTA, dot11_lsta_mib, dot11FailedCount, t.counters.dot11FailedCount),
    FIELD(LSTA, dot11_lsta_mib, dot11RetryCount, t.counters.dot11RetryCount),
    FIELD(LSTA, dot11_lsta_mib, dot11ReceivedFragmentOctets, t.counters.dot11ReceivedFragmentOctets),
    FIELD(LSTA, dot11_lsta_mib, dot11TransmittedFragmentOctets, t.counters.dot11TransmittedFragmentOctets),
    FIELD(LSTA, dot11_lsta_mib, dot11ReceiveTimeStamp, t.counters.dot11ReceiveTimeStamp),
    FIELD(LSTA, dot11_lsta_mib, dot11ReceiveSignalLevel, t.counters.dot11ReceiveSignalLevel),
    FIELD(LSTA, dot11_lsta_mib, dot11ReceiveDataRate, t.counters.dot11ReceiveDataRate),
    FIELD(LSTA, dot11_lsta_mib, dot11TransmitTimeStamp, t.counters.dot11TransmitTimeStamp),
    FIELD(LSTA, dot11_lsta_mib, dot11TransmitDataRate, t.counters.dot11TransmitDataRate),
    FIELD(LSTA, dot11_lsta_mib, dot11EstimatedThroughput, t.counters.dot11EstimatedThroughput),
    FIELD(LSTA, dot11_lsta_mib, dot11RSNAPairwiseCipherSelected, t.rsnaConfig.dot11RSNAPairwiseCipherSelected),
    FIELD(LSTA, dot11_lsta_mib, dot11RSNAGroupCipherSelected, t.rsnaConfig.dot11RSNAGroupCipherSelected),
    FIELD(LSTA, dot11_lsta_mib, dot11OperationalRateSet, t.stationConfig.dot11OperationalRateSet),
    FIELD(LSTA, dot11_lsta_mib, rateCount, t.stationConfig.rateCount),
    FIELD(LSTA, dot11_lsta_mib, dot11HTOperationalMCSSet, t.htStationConfig.dot11HTOperationalMCSSet),
    FIELD(LSTA, dot11_lsta_mib, dot11HighestSupportedDataRate, t.phyHT.dot11HighestSupportedDataRate),
    FIELD(LSTA, dot11_lsta_mib, dot11VHTRxVHTMCSMap, t.vhtStationConfig.dot11VHTRxVHTMCSMap),
    FIELD(LSTA, dot11_lsta_mib, dot11VHTRxHighestDataRateSupported, t.vhtStationConfig.dot11VHTRxHighestDataRateSupported),
    FIELD(LSTA, dot11_lsta_mib, dot11VHTTxVHTMCSMap, t.vhtStationConfig.dot11VHTTxVHTMCSMap),
    FIELD(LSTA, dot11_lsta_mib, dot11VHTTxHighestDataRateSupported, t.vhtStationConfig.dot11VHTTxHighestDataRateSupported),
    BITS(LSTA, dot11_lsta_mib, staOptions, 0, 1, t.stationConfig.dot11HiddenSSIDActivated),
    BITS(LSTA, dot11_lsta_mib, staOptions, 1, 1, t.privacy.dot11RSNAActivated),
    BITS(LSTA, dot11_lsta_mib, staOptions, 2, 1, t.stationConfig.dot11BSSMembershipHT),
    BITS(LSTA, dot11_lsta_mib, staOptions, 3, 1, t.stationConfig.ext11BSSMembershipVHT),
    BITS(LSTA, dot11_lsta_mib, staOptions, 4, 1, t.stationConfig.dot11HROptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 5, 1, t.stationConfig.dot11OFDMOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 6, 1, t.stationConfig.dot11ERPOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 7, 1, t.stationConfig.dot11HighThroughputOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 8, 1, t.stationConfig.dot11VHTOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 9, 1, t.stationConfig.dot11QosOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 10, 1, t.stationConfig.dot11WMMOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 11, 1, t.phyHRDSSS.dot11ShortPreambleOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 12, 1, t.phyHRDSSS.dot11PBCCOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 13, 1, t.phyERP.dot11ShortSlotTimeOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 14, 1, t.stationConfig.dot11APSDOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 15, 1, t.stationConfig.dot11UAPSDOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 16, 1, t.phyERP.dot11DSSSOFDMOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 17, 1, t.stationConfig.dot11DelayedBlockAckOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 18, 1, t.stationConfig.dot11ImmediateBlockAckOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 19, 2, t.phyHT.dot11SMPSModeActivated),
    BITS(LSTA, dot11_lsta_mib, staOptions, 21, 1, t.htStationConfig.dot11MaxAMSDULength),
    BITS(LSTA, dot11_lsta_mib, staOptions, 22, 2, t.htStationConfig.dot11MaxRxAMPDUFactor),
    BITS(LSTA, dot11_lsta_mib, staOptions, 24, 3, t.htStationConfig.dot11MinimumMPDUStartSpacing),
    BITS(LSTA, dot11_lsta_mib, staOptions, 27, 1, t.htStationConfig.dot11PCOOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, staOptions, 28, 2, t.htStationConfig.dot11TransitionTime),
    BITS(LSTA, dot11_lsta_mib, staOptions, 30, 1, t.operation.dot11DSSSCCKModeIn40MHz),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 0, 2, t.htStationConfig.dot11MCSFeedbackOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 2, 1, t.htStationConfig.dot11HTControlFieldSupported),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 3, 1, t.htStationConfig.dot11RDResponderOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 4, 1, t.htStationConfig.dot11NDelayedBlockAckOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 5, 1, t.htStationConfig.dot11LsigTxopProtectionOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 6, 1, t.phyHT.dot11LDPCCodingOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 7, 1, t.phyHT.dot11FortyMHzOperationImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 8, 1, t.phyHT.dot11HTGreenfieldOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 9, 1, t.phyHT.dot11ShortGIOptionInTwentyImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 10, 1, t.phyHT.dot11ShortGIOptionInFortyImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 11, 1, t.phyHT.dot11TxSTBCOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 12, 1, t.phyHT.dot11RxSTBCOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 13, 3, t.phyHT.dot11NumberOfSpatialStreamsImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 16, 1, t.phyHT.dot11TxMCSSetDefined),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 17, 1, t.phyHT.dot11TxRxMCSSetNotEqual),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 18, 2, t.phyHT.dot11TxMaximumNumberSpatialStreamsSupported),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 20, 1, t.phyHT.dot11TxUnequalModulationSupported),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 21, 2, t.vhtStationConfig.dot11MaxMPDULength),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 23, 3, t.vhtStationConfig.dot11VHTMaxRxAMPDUFactor),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 26, 1, t.vhtStationConfig.dot11VHTControlFieldOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 27, 1, t.vhtStationConfig.dot11VHTTXOPPowerSaveOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 28, 2, t.phyVHT.dot11VHTChannelWidthOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 30, 1, t.phyVHT.dot11VHTShortGIOptionIn80Implemented),
    BITS(LSTA, dot11_lsta_mib, htVhtOptions, 31, 1, t.phyVHT.dot11VHTShortGIOptionIn160and80p80Implemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 0, 1, t.phyVHT.dot11VHTLDPCCodingOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 1, 1, t.phyVHT.dot11VHTTxSTBCOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 2, 1, t.phyVHT.dot11VHTRxSTBCOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 3, 2, t.phyVHT.dot11VHTLinkAdaptationImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 5, 1, t.phyVHT.dot11VHTRxAntPatternConsistency),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 6, 1, t.phyVHT.dot11VHTTxAntPatternConsistency),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 7, 1, t.vhtTxbfConfig.dot11VHTSUBeamformeeOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 8, 1, t.vhtTxbfConfig.dot11VHTSUBeamformerOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 9, 1, t.vhtTxbfConfig.dot11VHTMUBeamformeeOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 10, 1, t.vhtTxbfConfig.dot11VHTMUBeamformerOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 11, 4, t.vhtTxbfConfig.dot11VHTNumberSoundingDimensions),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 15, 4, t.vhtTxbfConfig.dot11VHTBeamformeeNTxSupport),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 19, 1, t.stationConfig.dot11SpectrumManagementImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 20, 1, t.stationConfig.dot11SpectrumManagementRequired),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 21, 1, t.stationConfig.dot11RadioMeasurementImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 22, 1, t.stationConfig.dot11RadioMeasurementActivated),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 23, 1, t.apsd.dot11APSDVOImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 24, 1, t.apsd.dot11APSDVIImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 25, 1, t.apsd.dot11APSDBKImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 26, 1, t.apsd.dot11APSDBEImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 27, 2, t.apsd.dot11MaxSPLength),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 29, 1, t.apsd.dot11MoreDataAckImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 30, 1, t.stationConfig.dot11QAckOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, vhtQosOptions, 31, 1, t.operation.dot11FortyMHzIntolerant),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 0, 1, t.stationConfig.dot11HEOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 1, 1, t.stationConfig.ext11QTPOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 2, 1, t.heStationConfig.dot11TRSOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 3, 1, t.heStationConfig.dot11OFDMARandomAccessOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 4, 1, t.heStationConfig.dot11HEControlFieldOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 5, 1, t.heStationConfig.dot11OMIOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 6, 2, t.heStationConfig.dot11HEMCSFeedbackOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 8, 2, t.heStationConfig.dot11HEDynamicFragmentationLevel),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 10, 1, t.heStationConfig.dot11AMPDUwithMultipleTIDOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 11, 3, t.heStationConfig.ext11AMPDUWithMultipleTIDRxSupported),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 14, 3, t.heStationConfig.ext11AMPDUWithMultipleTIDTxSupported),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 17, 1, t.heStationConfig.dot11PPEThresholdsRequired),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 18, 1, t.heStationConfig.dot11AMSDUFragmentationOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 19, 1, t.heStationConfig.dot11HEBSRControlImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 20, 1, t.heStationConfig.dot11HEBQRControlImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 21, 1, t.heStationConfig.dot11HESubchannelSelectiveTransmissionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 22, 1, t.heStationConfig.dot11SRResponderOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 23, 1, t.heStationConfig.dot11HTVHTTriggerOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 24, 1, t.heStationConfig.dot11HEDynamicSMPowerSaveOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 25, 1, t.heStationConfig.dot11AckEnabledAMPDUOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 26, 1, t.heStationConfig.dot11TWTOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 27, 1, t.heStationConfig.ext11TWTRequesterOptionActivated),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 28, 1, t.heStationConfig.ext11TWTResponderOptionActivated),
    BITS(LSTA, dot11_lsta_mib, heMacOptions, 29, 3, t.heStationConfig.ext11HEMaxFragmentedMSDUExponent),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 0, 2, t.heStationConfig.ext11HEMinFragmentSize),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 2, 2, t.heStationConfig.ext11MinTrigProcTime),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 4, 1, t.heStationConfig.ext11AllAckOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 5, 1, t.heStationConfig.ext11BroadcastTWTOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 6, 1, t.heStationConfig.ext1132BABitmapOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 7, 1, t.heStationConfig.ext11MUCascadingOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 8, 2, t.heStationConfig.ext11MaxAMPDULengthExponentExtension),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 10, 1, t.heStationConfig.ext11FlexibleTWTScheduleOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 11, 1, t.heStationConfig.ext11RxControlToMBSSOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 12, 1, t.heStationConfig.ext11BSRPBQRPInAMPDUOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 13, 1, t.heStationConfig.ext11NDPFeedbackReportOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 14, 1, t.heStationConfig.ext11OpportunisticPowerSaveOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 15, 1, t.heStationConfig.ext11AMSDUInAMPDUNoBAOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 16, 1, t.heStationConfig.ext11UL2X996ToneRUOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 17, 7, t.phyHE.dot11HECurrentChannelWidthSet),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 24, 4, t.phyHE.dot11HEPuncturedPreambleRxImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 28, 1, t.phyHE.dot11HEDeviceClass),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 29, 1, t.phyHE.dot11HELDPCCodingInPayloadImplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 30, 1, t.phyHE.dot11HESUPPDUwith1xHELTFand0point8GIlmplemented),
    BITS(LSTA, dot11_lsta_mib, heMacPhyOptions, 31, 1, t.phyHE.dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 0, 1, t.phyHE.dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 1, 1, t.phyHE.dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 2, 2, t.phyHE.dot11HEMidambleRxMaxNSTS),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 4, 1, t.phyHE.dot11HENDPwith4xHELTFand3point2GIImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 5, 1, t.phyHE.dot11HESTBCTxLessThanOrEqualTo80Implemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 6, 1, t.phyHE.dot11HESTBCRxLessThanOrEqualTo80Implemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 7, 1, t.phyHE.dot11HESTBCTxGreaterThan80Implemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 8, 1, t.phyHE.dot11HESTBCRxGreaterThan80Implemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 9, 1, t.phyHE.dot11HEDopplerTxImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 10, 1, t.phyHE.dot11HEDopplerRxImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 11, 2, t.phyHE.ext11HEDCMMaxConstellationTx),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 13, 2, t.phyHE.ext11HEDCMMaxConstellationRx),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 15, 1, t.phyHE.ext11HEDCMMaxNSSTx),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 16, 1, t.phyHE.ext11HEDCMMaxNSSRx),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 17, 1, t.phyHE.dot11HEFullBWULMUMIMOImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 18, 1, t.phyHE.dot11HEPartialBWULMUMIMOImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 19, 1, t.phyHE.dot11HEPartialBWDLMUMIMOImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 20, 1, t.phyHE.dot11HEPSRbasedSRSupportImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 21, 1, t.phyHE.dot11HEPowerBoostFactorImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 22, 1, t.phyHE.dot11HEPartialBWERSUPayloadImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 23, 1, t.phyHE.dot11HEPuncturedSoundingOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 24, 1, t.phyHE.ext11HE20In40MHzIn2GHzOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 25, 1, t.phyHE.ext11HE20In160Or80Plus80MHzOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 26, 1, t.phyHE.ext11HE80In160Or80Plus80MHzOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 27, 1, t.phyHE.ext11HEMidambleWith2xAnd1xHELTFOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 28, 2, t.phyHE.ext11HEDCMMaxRUSupported),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 30, 1, t.phyHE.ext11HELongerThan16HESIGBOFDMSymbolsSupport),
    BITS(LSTA, dot11_lsta_mib, hePhyOptions, 31, 1, t.phyHE.ext11HETx1024QAMWithLessThan242RUOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 0, 1, t.phyHE.ext11HERx1024QAMWithLessThan242RUOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 1, 1, t.phyHE.ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 2, 1, t.phyHE.ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 3, 2, t.phyHE.ext11HENominalPacketPadding),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 5, 1, t.phyHE.ext11HEMUWithMoreThanOneRURxMaxNHELTF),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 6, 1, t.heTxbfConfig.dot11HESUBeamformerOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 7, 1, t.heTxbfConfig.dot11HESUBeamformeeOptionImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 8, 4, t.heTxbfConfig.dot11HEBeamformeeSTSSupportLessThanOrEqualTo80),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 12, 4, t.heTxbfConfig.dot11HEBeamformeeSTSSupportGreaterThan80),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 16, 4, t.heTxbfConfig.dot11HENumberSoundingDimensionsLessThanOrEqualTo80),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 20, 4, t.heTxbfConfig.dot11HENumberSoundingDimensionsGreaterThan80),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 24, 1, t.heTxbfConfig.dot11HENG16SUFeedbackSupport),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 25, 1, t.heTxbfConfig.dot11HENG16MUFeedbackSupport),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 26, 1, t.heTxbfConfig.dot11HECodebookSizePhi4Psi2SUFeedbackSupport),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 27, 1, t.heTxbfConfig.dot11HECodebookSizePhi7Psi5MUFeedbackSupport),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 28, 1, t.heTxbfConfig.dot11HETriggeredSUBeamformingFeedbackImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 29, 1, t.heTxbfConfig.dot11HETriggeredMUBeamformingFeedbackImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 30, 1, t.heTxbfConfig.dot11HETriggeredCQIFeedbackSupportImplemented),
    BITS(LSTA, dot11_lsta_mib, heBeamformingOptions, 31, 1, t.heTxbfConfig.ext11HENonTriggeredCQIFeedbackSupportImplemented),
    BITS(LSTA, dot11_lsta_mib, hePpeOptions, 0, 4, t.heTxbfConfig.ext11HEMaxNCInCompressedBFOrCQIReport),
    FIELD(LSTA, dot11_lsta_mib, heParams, t.heStationConfig.heParams),
    FIELD(LSTA, dot11_lsta_mib, heParamWord, t.heStationConfig.heParamWord),
    FIELD(LSTA, dot11_lsta_mib, heSignedParams, t.heStationConfig.heSignedParams),
    FIELD(LSTA, dot11_lsta_mib, heUnsignedParams, t.heStationConfig.heUnsignedParams),
    FIELD(LSTA, dot11_lsta_mib, heMCSMaps[0], t.heStationConfig.ext11HERxHEMCSMapLessThanOrEqualTo80),
    FIELD(LSTA, dot11_lsta_mib, heMCSMaps[1], t.heStationConfig.ext11HETxHEMCSMapLessThanOrEqualTo80),
    FIELD(LSTA, dot11_lsta_mib, heMCSMaps[2], t.heStationConfig.ext11HERxHEMCSMap160),
    FIELD(LSTA, dot11_lsta_mib, heMCSMaps[3], t.heStationConfig.ext11HETxHEMCSMap160),
    FIELD(LSTA, dot11_lsta_mib, heMCSMaps[4], t.heStationConfig.ext11HERxHEMCSMap80Plus80),
    FIELD(LSTA, dot11_lsta_mib, heMCSMaps[5], t.heStationConfig.ext11HETxHEMCSMap80Plus80),
    FIELD(LSTA, dot11_lsta_mib, ppeThresholds, t.ppe),
    // HSTA
    FIELD(HSTA, dot11_hsta_mib, dot11StationID, t.stationConfig.dot11StationID),
    FIELD(HSTA, dot11_hsta_mib, dot11APMacAddress, t.bssId.dot11APMacAddress),
    FIELD(HSTA, dot11_hsta_mib, dot11DisassociateReason, t.stationConfig.dot11DisassociateReason),
    FIELD(HSTA, dot11_hsta_mib, dot11DeauthenticateReason, t.stationConfig.dot11DeauthenticateReason),
    FIELD(HSTA, dot11_hsta_mib, dot11AuthenticateFailStatus, t.stationConfig.dot11AuthenticateFailStatus),
    FIELD(HSTA, dot11_hsta_mib, dot11AssociateFailStatus, t.stationConfig.dot11AssociateFailStatus),
    FIELD(HSTA, dot11_hsta_mib, dot11ReassociateFailStatus, t.stationConfig.dot11ReassociateFailStatus),
    FIELD(HSTA, dot11_hsta_mib, dot11ReceivedFragmentCount, t.counters.dot11ReceivedFragmentCount),
    FIELD(HSTA, dot11_hsta_mib, dot11ReceivedFrameCount, t.counters.dot11ReceivedFrameCount),
    FIELD(HSTA, dot11_hsta_mib, dot11ReceivedAMSDUCount, t.counters.dot11ReceivedAMSDUCount),
    FIELD(HSTA, dot11_hsta_mib, dot11ReceivedOctetsInAMSDUCount, t.counters.dot11ReceivedOctetsInAMSDUCount),
    FIELD(HSTA, dot11_hsta_mib, dot11TransmittedFragmentCount, t.counters.dot11TransmittedFragmentCount),
    FIELD(HSTA, dot11_hsta_mib, dot11TransmittedFrameCount, t.counters.dot11TransmittedFrameCount),
    FIELD(HSTA, dot11_hsta_mib, dot11GroupTransmittedFrameCount, t.counters.dot11GroupTransmittedFrameCount),
    FIELD(HSTA, dot11_hsta_mib, dot11TransmittedAMSDUCount, t.counters.dot11TransmittedAMSDUCount),
    FIELD(HSTA, dot11_hsta_mib, dot11TransmittedOctetsInAMSDUCount, t.counters.dot11TransmittedOctetsInAMSDUCount),
    FIELD(HSTA, dot11_hsta_mib, dot11FrameDuplicateCount, t.counters.dot11FrameDuplicateCount),
    FIELD(HSTA, dot11_hsta_mib, dot11QosDiscardedFragmentCount, t.counters.dot11QosDiscardedFragmentCount),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAStatsTKIPReplays, t.rsnaStats.dot11RSNAStatsTKIPReplays),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAStatsTKIPICVErrors, t.rsnaStats.dot11RSNAStatsTKIPICVErrors),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAStatsTKIPLocalMICFailures, t.rsnaStats.dot11RSNAStatsTKIPLocalMICFailures),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAStatsCCMPReplays, t.rsnaStats.dot11RSNAStatsCCMPReplays),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAStatsCCMPDecryptErrors, t.rsnaStats.dot11RSNAStatsCCMPDecryptErrors),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAStatsCMACReplays, t.rsnaStats.dot11RSNAStatsCMACReplays),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAStatsBIPMICErrors, t.rsnaStats.dot11RSNAStatsBIPMICErrors),
    FIELD(HSTA, dot11_hsta_mib, dot11ReceivedFragmentOctets, t.counters.dot11ReceivedFragmentOctets),
    FIELD(HSTA, dot11_hsta_mib, dot11TransmittedFragmentOctets, t.counters.dot11TransmittedFragmentOctets),
    FIELD(HSTA, dot11_hsta_mib, dot11ReceiveTimeStamp, t.counters.dot11ReceiveTimeStamp),
    FIELD(HSTA, dot11_hsta_mib, dot11TransmitTimeStamp, t.counters.dot11TransmitTimeStamp),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAPairwiseCipherSelected, t.rsnaConfig.dot11RSNAPairwiseCipherSelected),
    FIELD(HSTA, dot11_hsta_mib, dot11RSNAGroupCipherSelected, t.rsnaConfig.dot11RSNAGroupCipherSelected),
    BITS(HSTA, dot11_hsta_mib, hstaOptions, 0, 1, t.stationConfig.dot11HighThroughputOptionImplemented),
    BITS(HSTA, dot11_hsta_mib, hstaOptions, 1, 1, t.stationConfig.dot11QosOptionImplemented),
    BITS(HSTA, dot11_hsta_mib, hstaOptions, 2, 1, t.stationConfig.dot11RSNAOptionImplemented),
    BITS(HSTA, dot11_hsta_mib, hstaOptions, 3, 1, t.operation.dot11AMSDUOptionActivated),
    BITS(HSTA, dot11_hsta_mib, hstaOptions, 4, 1, t.htStationConfig.dot11MaxAMSDULength),
    BITS(HSTA, dot11_hsta_mib, hstaOptions, 5, 1, t.htStationConfig.dot11SPPAMSDUCapable),
    BITS(HSTA, dot11_hsta_mib, hstaOptions, 6, 1, t.htStationConfig.dot11SPPAMSDURequired),
    // RSNA
    FIELD(RSNA, dot11_rsna_mib, dot11StationID, t.stationConfig.dot11StationID),
    FIELD(RSNA, dot11_rsna_mib, dot11APMacAddress, t.bssId.dot11APMacAddress),
    FIELD(RSNA, dot11_rsna_mib, dot11DisassociateReason, t.stationConfig.dot11DisassociateReason),
    FIELD(RSNA, dot11_rsna_mib, dot11DeauthenticateReason, t.stationConfig.dot11DeauthenticateReason),
    FIELD(RSNA, dot11_rsna_mib, dot11AuthenticateFailStatus, t.stationConfig.dot11AuthenticateFailStatus),
    FIELD(RSNA, dot11_rsna_mib, dot11AssociateFailStatus, t.stationConfig.dot11AssociateFailStatus),
    FIELD(RSNA, dot11_rsna_mib, dot11ReassociateFailStatus, t.stationConfig.dot11ReassociateFailStatus),
    FIELD(RSNA, dot11_rsna_mib, dot11AuthenticationAlgorithm, t.authenticationAlgorithms.dot11AuthenticationAlgorithm),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNAAuthenticationSuiteRequested, t.rsnaConfig.dot11RSNAAuthenticationSuiteRequested),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNAPairwiseCipherRequested, t.rsnaConfig.dot11RSNAPairwiseCipherRequested),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNAGroupCipherRequested, t.rsnaConfig.dot11RSNAGroupCipherRequested),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNAAuthenticationSuiteSelected, t.rsnaConfig.dot11RSNAAuthenticationSuiteSelected),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNAPairwiseCipherSelected, t.rsnaConfig.dot11RSNAPairwiseCipherSelected),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNAGroupCipherSelected, t.rsnaConfig.dot11RSNAGroupCipherSelected),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNAStatsTKIPRemoteMICFailures, t.rsnaStats.dot11RSNAStatsTKIPRemoteMICFailures),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNA4WayHandshakeFailures, t.rsnaConfig.dot11RSNA4WayHandshakeFailures),
    FIELD(RSNA, dot11_rsna_mib, dot11RSNAPMKIDUsed, t.rsnaConfig.dot11RSNAPMKIDUsed),
    BITS(RSNA, dot11_rsna_mib, rsnaOptions, 0, 1, t.rsnaConfig.dot11RSNAPMKIDCached),
    BITS(RSNA, dot11_rsna_mib, rsnaOptions, 1, 1, t.stationConfig.dot11RSNAOptionImplemented),
    BITS(RSNA, dot11_rsna_mib, rsnaOptions, 2, 1, t.stationConfig.dot11QosOptionImplemented),
    BITS(RSNA, dot11_rsna_mib, rsnaOptions, 3, 1, t.stationConfig.dot11HighThroughputOptionImplemented),
    BITS(RSNA, dot11_rsna_mib, rsnaOptions, 4, 1, t.htStationConfig.dot11MaxAMSDULength),
    BITS(RSNA, dot11_rsna_mib, rsnaOptions, 5, 1, t.htStationConfig.dot11SPPAMSDUCapable),
    BITS(RSNA, dot11_rsna_mib, rsnaOptions, 6, 1, t.htStationConfig.dot11SPPAMSDURequired),
    // Special cases: counts and slot lists.
    BITS_DO(LMAC, dot11_lmac_mib, domainOptions, 6, 6,
            t.ppeCount = std::min(PPE_BASE ^ (1u << k), PPE_BASE)),
    BITS_DO(LSTA, dot11_lsta_mib, hePpeOptions, 4, 6,
            t.ppeCount = std::min(PPE_BASE ^ (1u << k), PPE_BASE)),
    BITS_DO(AUTH, dot11_auth_config, dot11RSNAConfigPairwiseCipher, 0, 128,
            t.pairwise[0].dot11RSNAConfigPairwiseCipherActivated = 1;
            t.pairwise[0].dot11RSNAConfigPairwiseCipherImplemented = 1u << (k % 32);
            t.pairwiseCount = 1),
    BITS_DO(AUTH, dot11_auth_config, dot11RSNAConfigAuthenticationSuite, 0, 256,
            t.akm[0].dot11RSNAConfigAuthenticationSuiteActivated = 1;
            t.akm[0].dot11RSNAConfigAuthenticationSuiteImplemented = 1u << (k % 32);
            t.akmCount = 1),
};

// A record of `kind`, all zero but for the PPE counts.
std::vector<uint8_t> baseline(Kind kind)
{
    // The vector starts with all bytes zero, so a record bit that is flipped later is the only
    // thing that differs from the baseline.
    std::vector<uint8_t> rec(record_size[kind]);
    // The count sits at bit 6 of this word and is six bits wide. With a count of zero the
    // threshold rows would not be read and flipping their bits would show nothing, so the baseline
    // asks for all 32 rows.
    if (kind == LMAC)
        reinterpret_cast<dot11_lmac_mib *>(rec.data())->domainOptions = PPE_BASE << 6;
    // The same count in the station record starts at bit 4, above the four bits that hold the Nc
    // value.
    if (kind == LSTA)
        reinterpret_cast<dot11_lsta_mib *>(rec.data())->hePpeOptions = PPE_BASE << 4;
    return rec;
}

// Fills the tables from a single raw record, passing null for the other six types. Whatever ends
// up in the tables can then come only from that record or from how absent records are treated.
void get_all(T &t, Kind kind, const uint8_t *rec)
{
    // Gives the record for the one matching type and null for the rest, so the call below can name
    // each parameter once without a switch.
    auto as = [&](Kind k) { return kind == k ? rec : nullptr; };
    // The casts depend on the parameter order of the function: each type must be paired with its
    // own Kind. A mismatch would still compile, since the bytes are only reinterpreted.
    dot11_mib_get_all(&t, reinterpret_cast<const dot11_phy_mib *>(as(PHY)),
                      reinterpret_cast<const dot11_lmac_mib *>(as(LMAC)),
                      reinterpret_cast<const dot11_hmac_mib *>(as(HMAC)),
                      reinterpret_cast<const dot11_auth_config *>(as(AUTH)),
                      reinterpret_cast<const dot11_lsta_mib *>(as(LSTA)),
                      reinterpret_cast<const dot11_hsta_mib *>(as(HSTA)),
                      reinterpret_cast<const dot11_rsna_mib *>(as(RSNA)));
}

// The range holding record bit `bit`, and the bit's index inside it.
const Map *covering(Kind kind, unsigned bit, unsigned *sub)
{
    // A plain search from the front that stops at the first hit. This is unambiguous only because
    // MappingRangesDoNotOverlap checks that no bit belongs to two entries; with an overlap the
    // later entry would never be consulted.
    for (const Map &m : mapping) {
        // Turns the entry's byte offset and low bit into one running bit number over the whole
        // record, the same numbering as the bit argument.
        unsigned first = unsigned(m.offset * 8 + m.lo);
        // The range is half open: with first 68 and width 3, bits 68 to 70 match and 71 does not.
        // The index in *sub is written only on a match, so a caller may not rely on it after a
        // null result.
        if (m.kind == kind && bit >= first && bit < first + m.width) {
            *sub = bit - first;
            return &m;
        }
    }
    // No entry covers this bit, which is a valid answer: the record bit is expected to leave the
    // tables as they are.
    return nullptr;
}

// Checks the mapping itself before the other tests lean on it. Each range must lie inside its
// record, and no record bit may have two owners, or covering would hide one of them and the walk
// would compare against half of the expected effect.
TEST(Dot11MibTables, MappingRangesDoNotOverlap)
{
    for (int kind = 0; kind < KINDS; kind++) {
        // One slot per record bit, holding the index of the mapping entry that claimed it, or -1
        // while it is free. Bits still free at the end are not an error.
        std::vector<int> owner(record_size[kind] * 8, -1);
        for (size_t i = 0; i < mapping.size(); i++) {
            const Map &m = mapping[i];
            if (m.kind != kind)
                continue;
            for (unsigned b = 0; b < m.width; b++) {
                size_t bit = m.offset * 8 + m.lo + b;
                // An assertion that ends the test, because the next statement uses the bit as an
                // index and would read outside the vector. The entry number in the message is the
                // position in the mapping list.
                ASSERT_LT(bit, owner.size()) << kind_name[kind] << " entry " << i;
                // This one only records the failure and carries on, so a single run lists each
                // overlapping bit together with both entries involved.
                EXPECT_EQ(owner[bit], -1) << kind_name[kind] << " bit " << bit << " entries "
                                          << owner[bit] << " and " << i;
                // Taken over even after an overlap, so a third claim on the same bit is reported
                // against the second one.
                owner[bit] = int(i);
            }
        }
    }
}

// Flips one record bit at a time and compares the complete tables, not just the attribute
// concerned. That catches a bit that goes to the wrong place, one that also leaks into a
// neighbour, and one that has an effect although the mapping says it has none. The expected tables
// are the baseline tables with the one setter applied.
TEST(Dot11MibTables, EveryRecordBitSetsExactlyItsAttribute)
{
    for (int k = 0; k < KINDS; k++) {
        Kind kind = Kind(k);
        // The baseline and its tables are made once for each record type, since they do not depend
        // on the bit under test.
        std::vector<uint8_t> base = baseline(kind);
        T base_tables;
        get_all(base_tables, kind, base.data());
        // Runs over the full size of the record, including reserved bytes and padding. For a
        // record of 100 bytes that would be 800 separate fills of the tables.
        for (unsigned bit = 0; bit < record_size[kind] * 8; bit++) {
            std::vector<uint8_t> rec = base;
            // Exclusive or rather than or, because the baseline has one bit set already: the top
            // bit of the PPE count. Flipping that one takes the count from 32 to 0, and a flip of
            // the lowest bit makes it 33, which the tables report as 32.
            rec[bit / 8] ^= uint8_t(1u << (bit % 8));
            T actual, expected;
            // The tables are declared without an initializer and later compared byte by byte, so
            // the fill has to give each byte a definite value, including gaps between attributes.
            get_all(actual, kind, rec.data());
            // Copied as raw bytes so that padding comes along too; a member-wise copy need not
            // preserve it, and the comparison below looks at every byte.
            memcpy(&expected, &base_tables, sizeof expected);
            unsigned sub = 0;
            // A covered bit has its setter applied to the copy. An uncovered bit leaves the copy
            // equal to the baseline, which turns the comparison into a check that the bit is
            // ignored.
            if (const Map *m = covering(kind, bit, &sub))
                m->set(expected, sub);
            const auto *a = reinterpret_cast<const uint8_t *>(&actual);
            const auto *e = reinterpret_cast<const uint8_t *>(&expected);
            // Finds the first differing byte instead of a plain yes or no, so the message can give
            // an offset into the tables. That offset can be looked up in the struct layout to see
            // which attribute went wrong.
            auto diff = std::mismatch(a, a + sizeof(T), e);
            EXPECT_EQ(diff.first, a + sizeof(T))
                << kind_name[kind] << " byte " << bit / 8 << " bit " << bit % 8
                << ": tables differ first at offset " << (diff.first - a);
        }
    }
}

// Random bytes that keep the station record's PPE count in 1..32.
dot11_lsta_mib random_lsta(std::mt19937 &rng)
{
    // Filled byte by byte right below, so that reserved bytes and unused bits are random as well
    // and not only the named fields.
    dot11_lsta_mib r;
    auto *p = reinterpret_cast<uint8_t *>(&r);
    for (size_t i = 0; i < sizeof r; i++)
        p[i] = uint8_t(rng());
    // The mask 63 << 4 clears the six count bits and leaves the others random, then a count from 1
    // to 32 is put in. Zero has to be avoided because a count of zero writes no rows back, and
    // anything above 32 because it is capped; in both cases the count would not come back as it
    // went in.
    r.hePpeOptions = uint16_t((r.hePpeOptions & ~(63u << 4)) | ((1 + rng() % 32) << 4));
    return r;
}

// Sends a station record through the tables and back into a second record that already holds other
// random contents. Bits that feed a table must arrive from the source, while the remaining bits
// must keep what the target held before. Both halves matter, since the write-back changes a record
// in place.
TEST(Dot11MibTables, StationRecordSurvivesTheTables)
{
    // Written back: every station bit that feeds a table, but for two
    // attributes that are not folded back; the PPE rows are checked apart.
    std::vector<bool> written(sizeof(dot11_lsta_mib) * 8);
    // Takes the list of bits from the same mapping as the bit walk, so a new station attribute
    // there is expected to survive the round trip without any change here.
    for (unsigned bit = 0; bit < written.size(); bit++) {
        unsigned sub;
        written[bit] = covering(LSTA, bit, &sub) != nullptr;
    }
    // These two flags are read into the tables but not written back, so the loop below expects the
    // target's own value for them. Each is bit 20 of its word.
    written[offsetof(dot11_lsta_mib, vhtQosOptions) * 8 + 20] = false; // SpectrumMgmtRequired
    written[offsetof(dot11_lsta_mib, hePhyOptions) * 8 + 20] = false;  // PSR-based SR
    auto ppe_part = [](unsigned bit) {
        // The rows take 32 times 16, or 512 bits, and the count is the six bits from bit 4 of
        // hePpeOptions. They are left out of the bitwise check because how many rows are written
        // depends on the count, which differs from round to round.
        size_t rows = offsetof(dot11_lsta_mib, ppeThresholds) * 8;
        size_t count = offsetof(dot11_lsta_mib, hePpeOptions) * 8 + 4;
        return (bit >= rows && bit < rows + 512) || (bit >= count && bit < count + 6);
    };

    std::mt19937 rng(1717);
    for (int round = 0; round < 200; round++) {
        // r is the source and l the target, which starts as a copy of base. Since base is random
        // too, a bit that is wrongly cleared or set in the target shows up over the rounds, where
        // an all-zero target would hide the clearing.
        dot11_lsta_mib r = random_lsta(rng), base = random_lsta(rng), l = base;
        T t;
        // Only the station record is given, so the tables passed on to the write-back hold nothing
        // from another record.
        dot11_mib_get_all(&t, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr);
        // Passes each table that can carry station attributes. The PPE rows go in as an array with
        // the count found by the read, and that count decides how many rows of the target are
        // replaced.
        dot11_mib_set_lsta(&l, &t.bssId, &t.stationConfig, &t.htStationConfig,
                           &t.vhtStationConfig, &t.heStationConfig, &t.vhtTxbfConfig,
                           &t.heTxbfConfig, &t.operation, &t.phyHRDSSS, &t.phyERP, &t.phyHT,
                           &t.phyVHT, &t.phyHE, &t.authenticationAlgorithms, &t.privacy,
                           &t.rsnaConfig, &t.counters, &t.apsd, t.ppe, t.ppeCount);
        const auto *pr = reinterpret_cast<const uint8_t *>(&r);
        const auto *pb = reinterpret_cast<const uint8_t *>(&base);
        const auto *pl = reinterpret_cast<const uint8_t *>(&l);
        for (unsigned bit = 0; bit < written.size(); bit++) {
            if (ppe_part(bit))
                continue;
            // Chooses per bit whose value must be found in the target: the source for bits written
            // back, the old contents for the others.
            const uint8_t *want = written[bit] ? pr : pb;
            // The shift binds tighter than the mask, so this takes bit number bit % 8 of the byte
            // and yields 0 or 1.
            int got = pl[bit / 8] >> (bit % 8) & 1, exp = want[bit / 8] >> (bit % 8) & 1;
            // Stops at the first wrong bit. One misplaced field can upset many bits in each of the
            // 200 rounds, and the first message already names the round, the byte, the bit and
            // which of the two rules was broken.
            ASSERT_EQ(got, exp) << "round " << round << " byte " << bit / 8 << " bit " << bit % 8
                                << (written[bit] ? " (written back)" : " (kept)");
        }
        // The count as the source record had it, from 1 to 32, since random_lsta leaves no other
        // value.
        unsigned count = r.hePpeOptions >> 4 & 63;
        EXPECT_EQ(l.hePpeOptions >> 4 & 63, count);
        // The first count rows must equal the source, at two bytes a row.
        EXPECT_EQ(memcmp(l.ppeThresholds, r.ppeThresholds, count * 2), 0);
        // Rows beyond the count must still be the target's old ones. With a count of 32 the length
        // becomes zero and the comparison passes without reading anything.
        EXPECT_EQ(memcmp(l.ppeThresholds + count, base.ppeThresholds + count, (32 - count) * 2), 0);
    }
}

// Covers the counts that the round trip leaves out: zero, and more rows than the record can hold.
TEST(Dot11MibTables, PpeRowsFoldBackOnlyWithACount)
{
    dot11_lsta_mib l = {};
    // A record that already has five rows and 3 in the low four bits. The low bits belong to a
    // different attribute and must survive both calls.
    l.hePpeOptions = 5u << 4 | 0x3;
    l.ppeThresholds[0] = 0x1234;
    // Eight rows more than the 32 the record has room for, so the second call can pass a count of
    // 40 that the array really backs.
    dot11PPEThresholdsMappingsTable rows[40] = {};
    rows[0].dot11PPEThresholdsMappingNSS = 2;
    // Every other table is null, so this also checks that an absent table changes nothing. The
    // count of zero means there are no rows to store, and both the old count of 5 and the old
    // first row must remain.
    dot11_mib_set_lsta(&l, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, rows, 0);
    EXPECT_EQ(l.hePpeOptions, 5u << 4 | 0x3);
    EXPECT_EQ(l.ppeThresholds[0], 0x1234);
    // The same call with 40 rows. The count must be cut to 32 and only that many rows stored;
    // writing all 40 would run 16 bytes past the end of the row array.
    dot11_mib_set_lsta(&l, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, rows, 40);
    // The count is replaced as a whole, from 5 to 32, while the 3 below it stays.
    EXPECT_EQ(l.hePpeOptions, 32u << 4 | 0x3);
    // The first table row has a stream count of 2 and zeros elsewhere. The stream count sits in
    // the lowest bits of the packed row, so the old 0x1234 becomes plain 2.
    EXPECT_EQ(l.ppeThresholds[0], 2);
}

// The smallest useful input: one record, with the other six null. It checks the copied values,
// that no option appears from nowhere, and that few tables are reported as applicable.
TEST(Dot11MibTables, OnlyAPhyRecord)
{
    dot11_phy_mib phy = dot11_default_phy_mib;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    memcpy(phy.dot11StationID, mac, 6);
    // Three characters and the terminating zero, which the string comparison below depends on.
    memcpy(phy.dot11CountryString, "DE ", 4);
    T t;
    dot11_mib_get_all(&t, &phy, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(memcmp(t.stationConfig.dot11StationID, mac, 6), 0);
    EXPECT_STREQ(t.stationConfig.dot11CountryString, "DE ");
    // Not set in this test, so 100 here and the DTIM period of 1 below come from the default PHY
    // record.
    EXPECT_EQ(t.stationConfig.dot11BeaconPeriod, 100);
    EXPECT_EQ(t.stationConfig.dot11DTIMPeriod, 1);
    dot11StationConfig zero_options;
    memcpy(&zero_options, &t.stationConfig, sizeof zero_options);
    // No option bit: the three option units are all zero.
    size_t tail = offsetof(dot11StationConfig, ssidLength) + 1;
    // Starts at the byte after ssidLength and goes to the end of the struct, so it covers the
    // option units whole, without naming a single flag. Any option flag that got set by accident
    // is reported by its byte offset.
    for (size_t i = tail; i < sizeof zero_options; i++)
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&zero_options)[i], 0) << i;
    // Compares the full mask, so an unexpected table fails as much as a missing one. Only the
    // three tables that apply to any mix of records are left: a PHY record as filled here brings
    // in neither counters nor a PHY-specific table.
    EXPECT_EQ(dot11_mib_applicable(&t.stationConfig, &t.phyOperation, t.records),
              1u << DOT11_MIB_STATION_CONFIG | 1u << DOT11_MIB_OPERATION |
                  1u << DOT11_MIB_AUTH_ALGORITHMS);
}

// Several records carry the same attribute, and the tables have room for one value. The test gives
// each record a different value and checks which one remains: the station records must beat those
// of the radio and the access point.
TEST(Dot11MibTables, LaterRecordsWin)
{
    dot11_lmac_mib lmac = dot11_default_lmac_mib;
    dot11_hmac_mib hmac = dot11_default_hmac_mib; // HT, QoS, RSNA set
    dot11_lsta_mib lsta = {};
    dot11_hsta_mib hsta = {};
    // Each record gets its own first address byte and its own reason code, so the result shows
    // directly which record supplied it.
    lmac.dot11StationID[0] = 0xaa;
    lmac.dot11DeauthenticateReason = 3;
    lsta.dot11StationID[0] = 0xbb;
    lsta.dot11DeauthenticateReason = 7;
    hsta.dot11StationID[0] = 0xcc;
    hsta.dot11DeauthenticateReason = 9;
    dot11StationConfig sc = {};
    // The LMAC, HMAC and LSTA records are given. The station record is read last of the three, so
    // 0xbb and reason 7 must be left.
    dot11_mib_get_station_config(&sc, nullptr, nullptr, &lmac, &hmac, nullptr, &lsta, nullptr,
                                 nullptr);
    EXPECT_EQ(sc.dot11StationID[0], 0xbb);
    EXPECT_EQ(sc.dot11DeauthenticateReason, 7);
    // The HMAC default has HT set and the station record has it clear. The result is 0, so a later
    // record replaces a flag and does not merely add to it with an or.
    EXPECT_EQ(sc.dot11HighThroughputOptionImplemented, 0); // the station record has no HT
    // Cleared so that nothing from the first call can pass as a result of the second.
    sc = {};
    // The same with the upper station record in place of the lower one, which must give 0xcc and
    // reason 9.
    dot11_mib_get_station_config(&sc, nullptr, nullptr, &lmac, &hmac, nullptr, nullptr, &hsta,
                                 nullptr);
    EXPECT_EQ(sc.dot11StationID[0], 0xcc);
    EXPECT_EQ(sc.dot11DeauthenticateReason, 9);
    // Set in the HMAC default and clear in the zeroed station record, so once more the clear flag
    // wins.
    EXPECT_EQ(sc.dot11QosOptionImplemented, 0);
    // Shows the limit of the rule: an attribute that the later record does not have keeps the
    // value from the earlier one.
    EXPECT_EQ(sc.dot11BSSType, 1); // only the HMAC record has it
}

// The configuration has a fixed number of suite slots, any of which may be zero. The tables must
// list just the used ones, in slot order and packed together, and return how many there are.
TEST(Dot11MibTables, SuiteRowsSkipEmptySlots)
{
    dot11_auth_config auth = {};
    // The values for tkip and psk are equal, and so are ccmp and ft_psk, since the same type
    // number is used in both lists. The tests below tell them apart by the list they come from.
    const uint32_t ccmp = 0x04ac0f00, tkip = 0x02ac0f00, psk = 0x02ac0f00, ft_psk = 0x04ac0f00;
    auth.dot11RSNAConfigPairwiseCipher[0] = ccmp;
    // Slot 1 stays empty between the two ciphers, so a reader that stops at the first empty slot
    // would find only one of them.
    auth.dot11RSNAConfigPairwiseCipher[2] = tkip;
    auth.dot11RSNAConfigAuthenticationSuite[3] = psk;
    auth.dot11RSNAConfigAuthenticationSuite[7] = ft_psk;
    dot11RSNAConfigPairwiseCiphers pw[4] = {};
    // Two rows from slots 0 and 2, so the second cipher moves up into row 1. An assertion that
    // ends the test, because the rows checked next mean nothing if the count is wrong.
    ASSERT_EQ(dot11_mib_get_pairwise_ciphers(pw, &auth, 4), 2u);
    EXPECT_EQ(pw[0].dot11RSNAConfigPairwiseCipherImplemented, ccmp);
    // The size is in bytes: 16 for the 128-bit CCMP key, and 32 for TKIP further down, which
    // counts its MIC keys along with the temporal key.
    EXPECT_EQ(pw[0].dot11RSNAConfigPairwiseCipherSizeImplemented, 16);
    EXPECT_EQ(pw[0].dot11RSNAConfigPairwiseCipherActivated, 1);
    EXPECT_EQ(pw[1].dot11RSNAConfigPairwiseCipherImplemented, tkip);
    EXPECT_EQ(pw[1].dot11RSNAConfigPairwiseCipherSizeImplemented, 32);
    // The array began as zeros, so a zero here shows that no third cipher was put behind the two
    // reported rows.
    EXPECT_EQ(pw[2].dot11RSNAConfigPairwiseCipherImplemented, 0u);
    // The capacity limits the slots looked at and not just the rows returned. With a limit of 2
    // the cipher in slot 2 is not reached, although there would be room for its row.
    EXPECT_EQ(dot11_mib_get_pairwise_ciphers(pw, &auth, 2), 1u); // slots 0-1 only
    EXPECT_EQ(dot11_mib_get_pairwise_ciphers(pw, &auth, 0), 0u);
    // A missing record counts as no suites, not as an error.
    EXPECT_EQ(dot11_mib_get_pairwise_ciphers(pw, nullptr, 4), 0u);
    dot11RSNAConfigAuthenticationSuites akm[8] = {};
    ASSERT_EQ(dot11_mib_get_akm_suites(akm, &auth, 8), 2u);
    EXPECT_EQ(akm[0].dot11RSNAConfigAuthenticationSuiteImplemented, psk);
    EXPECT_EQ(akm[1].dot11RSNAConfigAuthenticationSuiteImplemented, ft_psk);
    // The second suite is in slot 7, the last of eight, so a capacity of 7 leaves only the first
    // one.
    EXPECT_EQ(dot11_mib_get_akm_suites(akm, &auth, 7), 1u);
}

// Looks at tables with many rows when the caller's array is larger or smaller than what the record
// holds. The returned number must never exceed the record's 32 rows or the caller's capacity, and
// spare rows in a larger array must be cleared.
TEST(Dot11MibTables, RowTablesAreBoundedByCapacity)
{
    dot11_lmac_mib lmac = {};
    // A count of 40 fits into the six-bit field but is more than the 32 rows that exist, as could
    // be found in a damaged record.
    lmac.domainOptions = 40u << 6;
    // Row i holds i + 1, so each row is different. The stream count is the lowest four bits of a
    // row; the last row holds 32, or 0x20, whose low four bits are zero, and this is why a 0 is
    // expected for row 31 below.
    for (int i = 0; i < 32; i++)
        lmac.ppeThresholds[i] = uint16_t(i + 1);
    for (int i = 0; i < 16; i++)
        lmac.dot11MultiDomainCapability[i] = {uint8_t(i + 1), 1, 2000};
    dot11PPEThresholdsMappingsTable ppe[40];
    // Filled with ones so that a row the function cleared can be told from one it did not touch.
    memset(ppe, 0xff, sizeof ppe);
    // Three limits meet here: 40 rows claimed, room for 40, and 32 present. The smallest of them
    // is the answer.
    EXPECT_EQ(dot11_mib_get_ppe_thresholds(ppe, 40, &lmac, nullptr), 32u);
    EXPECT_EQ(ppe[31].dot11PPEThresholdsMappingNSS, 0); // row 32
    EXPECT_EQ(ppe[32].dot11PPEThresholdsMappingNSS, 0); // zeroed beyond
    EXPECT_EQ(dot11_mib_get_ppe_thresholds(ppe, 32, &lmac, nullptr), 32u);
    // Now the caller's room is the smallest limit.
    EXPECT_EQ(dot11_mib_get_ppe_thresholds(ppe, 4, &lmac, nullptr), 4u);
    dot11_lsta_mib lsta = {};
    // A station record with two rows, given together with the LMAC record that claims 40. The
    // result of 2 shows that the station's rows replace the radio's and are not added to them.
    lsta.hePpeOptions = 2u << 4;
    // 0x0051 is 0000 0000 0101 0001 in binary: 1 in the four stream bits, 1 in the two RU bits at
    // bit 4, and 1 in the three bits of the 8 us threshold at bit 6.
    lsta.ppeThresholds[0] = 0x0051;
    EXPECT_EQ(dot11_mib_get_ppe_thresholds(ppe, 32, &lmac, &lsta), 2u);
    EXPECT_EQ(ppe[0].dot11PPEThresholdsMappingNSS, 1);
    EXPECT_EQ(ppe[0].dot11PPEThresholdsMappingPPET8, 1);
    // With neither record there are no rows, whatever the capacity.
    EXPECT_EQ(dot11_mib_get_ppe_thresholds(ppe, 32, nullptr, nullptr), 0u);

    // Four rows more than the 16 the record has, to see what happens to the surplus.
    dot11MultiDomainCapability md[20];
    memset(md, 0xff, sizeof md);
    // The row for index 15 is the last one with data. Row 16 must be cleared, so a reader of the
    // larger array does not take leftover bytes for a channel range.
    dot11_mib_get_multi_domain(md, &lmac, 20);
    EXPECT_EQ(md[15].dot11FirstChannelNumber, 16);
    EXPECT_EQ(md[15].dot11MaximumTransmitPowerLevel, 2000);
    EXPECT_EQ(md[16].dot11FirstChannelNumber, 0);
    memset(md, 0xff, sizeof md);
    // With room for only three rows, the function must stop there. The ones filled in just before
    // are still found in row 3, so nothing was written past the given capacity.
    dot11_mib_get_multi_domain(md, &lmac, 3);
    EXPECT_EQ(md[2].dot11FirstChannelNumber, 3);
    EXPECT_EQ(md[3].dot11FirstChannelNumber, 0xff); // never touched
}

// Checks the return value, which is the group key size in bytes, against cipher selectors from two
// sources: a configuration record, and a table that already holds one.
TEST(Dot11MibTables, GroupCipherSize)
{
    dot11_auth_config auth = dot11_default_auth_config;
    auth.dot11RSNAConfigGroupCipher = 0x02ac0f00;
    dot11RSNAConfig c = {};
    // The TKIP selector from the record gives 32, both as the return value and in the size
    // attribute of the table.
    EXPECT_EQ(dot11_mib_get_rsna_config(&c, nullptr, nullptr, nullptr, nullptr, &auth, nullptr),
              32u);
    EXPECT_EQ(c.dot11RSNAConfigGroupCipherSize, 32);
    c = {};
    // Read from the low byte up this is 00 50 f2 04, the older WPA form of CCMP. It must give the
    // same 16 bytes as the 00-0F-AC form.
    c.dot11RSNAConfigGroupCipher = 0x04f25000; // WPA CCMP, already in the table
    // All records are null, so the size can be worked out only from the selector already in the
    // table. The function must therefore leave that selector alone when it has no record to read.
    EXPECT_EQ(dot11_mib_get_rsna_config(&c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              16u);
    c.dot11RSNAConfigGroupCipher = 0x08ac0f00; // GCMP: no size known here
    EXPECT_EQ(dot11_mib_get_rsna_config(&c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
}

TEST(Dot11MibTables, TheKeyNeverReachesATable)
{
    dot11_auth_config auth = dot11_default_auth_config;
    uint8_t psk[32];
    // The bytes run from 0xa0 to 0xbf, so no value repeats and each stretch of four key bytes is
    // different from the others.
    for (int i = 0; i < 32; i++)
        psk[i] = uint8_t(0xa0 + i);
    memcpy(auth.dot11RSNAConfigPSKValue, psk, 32);
    T t;
    dot11_mib_get_all(&t, nullptr, nullptr, nullptr, &auth, nullptr, nullptr, nullptr);
    const auto *p = reinterpret_cast<const uint8_t *>(&t);
    for (size_t i = 0; i + 4 <= sizeof t; i++)
        ASSERT_NE(memcmp(p + i, psk + (i % 29), 4), 0) << "key bytes at table offset " << i;
}

// Adds two sets of counters chosen to overflow at each width, then subtracts the second set again.
// Sums wrap at the width of their own attribute, time stamps take the later one, and values that
// describe a state, such as signal level, are not summed.
TEST(Dot11Counters, AddCarriesAndTakesTheLaterTime)
{
    dot11Counters a = {}, b = {};
    // One more than the largest 32-bit number. The sum 0x100000000 is right only if the carry
    // passes from the lower into the upper half of the octet count.
    a.dot11ReceivedFragmentOctets = 0xffffffffull;
    b.dot11ReceivedFragmentOctets = 1;
    // Here the whole 64-bit value overflows: two steps reach zero, and the third gives 1.
    a.dot11TransmittedFragmentOctets = 0xfffffffffffffffeull;
    b.dot11TransmittedFragmentOctets = 3;
    // A 16-bit count, so 0xffff + 2 becomes 1.
    a.dot11AssociatedStationCount = 0xffff;
    b.dot11AssociatedStationCount = 2;
    a.dot11RetryCount = 0xffffffff;
    b.dot11RetryCount = 1;
    // Compared as plain numbers, 0xfffffff0 would look later than 5. Taken as a difference modulo
    // 2 to the power 32, b is 21 seconds ahead of a, so 5 is the later time. The transmit stamps
    // cover the ordinary case, where the destination is already the later one.
    a.dot11ReceiveTimeStamp = 0xfffffff0; // the clock wraps between them
    b.dot11ReceiveTimeStamp = 5;
    a.dot11TransmitTimeStamp = 100;
    b.dot11TransmitTimeStamp = 50;
    // Adding two levels in dBm has no meaning, so the destination's level and rate must come
    // through unchanged. Different values on both sides make any change visible.
    a.dot11ReceiveSignalLevel = -40;
    b.dot11ReceiveSignalLevel = -70;
    a.dot11ReceiveDataRate = 1000;
    b.dot11ReceiveDataRate = 2000;
    dot11_counters_add(&a, &b);
    EXPECT_EQ(a.dot11ReceivedFragmentOctets, 0x100000000ull);
    EXPECT_EQ(a.dot11TransmittedFragmentOctets, 1u);
    EXPECT_EQ(a.dot11AssociatedStationCount, 1);
    EXPECT_EQ(a.dot11RetryCount, 0u);
    EXPECT_EQ(a.dot11ReceiveTimeStamp, 5u);
    EXPECT_EQ(a.dot11TransmitTimeStamp, 100u);
    EXPECT_EQ(a.dot11ReceiveSignalLevel, -40); // left alone
    EXPECT_EQ(a.dot11ReceiveDataRate, 1000u);

    // Undoes the addition on the same operands, which also tests the borrow: 0x100000000 - 1 has
    // to reach into the upper half again, and 1 - 3 wraps back to the starting value.
    dot11_counters_sub(&a, &b);
    EXPECT_EQ(a.dot11ReceivedFragmentOctets, 0xffffffffull); // borrow
    EXPECT_EQ(a.dot11TransmittedFragmentOctets, 0xfffffffffffffffeull);
    EXPECT_EQ(a.dot11RetryCount, 0xffffffffu);
    // The later time cannot be undone by subtracting, so the stamp stays at 5 and does not return
    // to its first value.
    EXPECT_EQ(a.dot11ReceiveTimeStamp, 5u);
}

// Takes the larger of each pair of counters. Signal levels need extra care, because they are
// negative and because zero stands for no reading.
TEST(Dot11Counters, MaxKeepsTheStrongerSignal)
{
    dot11Counters a = {}, b = {};
    // The lower 32 bits are all zero here and all ones in b. Comparing the halves separately would
    // mix them into 0x1ffffffff, while a comparison of the full value keeps a as it is.
    a.dot11ReceivedFragmentOctets = 0x100000000ull;
    b.dot11ReceivedFragmentOctets = 0xffffffffull;
    // The stronger signal is the one closer to zero, so -40 wins over -70 in a signed comparison.
    a.dot11ReceiveSignalLevel = -70;
    b.dot11ReceiveSignalLevel = -40;
    b.dot11EstimatedThroughput = 7;
    dot11_counters_max(&a, &b);
    EXPECT_EQ(a.dot11ReceivedFragmentOctets, 0x100000000ull); // compared as 64-bit
    EXPECT_EQ(a.dot11ReceiveSignalLevel, -40);
    EXPECT_EQ(a.dot11EstimatedThroughput, 7u);

    // A zeroed table has no signal yet: a station's negative level is kept.
    dot11Counters zero = {};
    // A plain maximum of 0 and -40 would give 0 and lose the reading. Zero in the destination must
    // instead count as unset and be replaced.
    dot11_counters_max(&zero, &a);
    EXPECT_EQ(zero.dot11ReceiveSignalLevel, -40);
    // The same with the sides exchanged: a source without a reading must not wipe out the -40
    // already there.
    dot11_counters_max(&a, &zero);
    EXPECT_EQ(a.dot11ReceiveSignalLevel, -40);
}

// The lower and upper MAC each keep records of their own, with some counters in common. Where both
// have one, the result is the larger and not the sum, since both count the same traffic; a counter
// found in just one record is taken from there.
TEST(Dot11Counters, GetMergesBothMacHalves)
{
    dot11_lmac_mib lmac = {};
    dot11_hmac_mib hmac = {};
    dot11_lsta_mib lsta = {};
    dot11_hsta_mib hsta = {};
    // The larger figure is on the LMAC side here and on the HSTA side for the fragments below, so
    // neither simply taking the last record nor always preferring one side would pass.
    lmac.dot11AssociatedStationCount = 4;
    hmac.dot11AssociatedStationCount = 3;
    lsta.dot11ReceivedFragmentCount = 10;
    hsta.dot11ReceivedFragmentCount = 12;
    // Only the lower station record has a signal level, so -55 must survive merging with records
    // that have none.
    lsta.dot11ReceiveSignalLevel = -55;
    hsta.dot11ReceivedFrameCount = 9;
    // The lower station record also has a receive stamp, left at zero here, so the later one of 77
    // from the upper record must be the result.
    hsta.dot11ReceiveTimeStamp = 77;
    dot11Counters c = {};
    dot11_mib_get_counters(&c, &lmac, &hmac, &lsta, &hsta);
    EXPECT_EQ(c.dot11AssociatedStationCount, 4);
    EXPECT_EQ(c.dot11ReceivedFragmentCount, 12u);
    EXPECT_EQ(c.dot11ReceivedFrameCount, 9u);
    EXPECT_EQ(c.dot11ReceiveSignalLevel, -55);
    EXPECT_EQ(c.dot11ReceiveTimeStamp, 77u);
}

// One row of the applicability test: which records were present, what the station and PHY tables
// say, and which further tables should then be worth showing.
struct ApplicableCase {
    const char *name;
    // A mask of DOT11_MIB_REC_ bits. The test sets it directly, so no actual record has to be
    // built for a case.
    unsigned records;
    // Sets the options of the case on tables that start out zero. The lambdas capture nothing, so
    // they convert to this pointer type.
    void (*fill)(dot11StationConfig &, dot11PhyOperation &);
    // Only the tables that come on top of the three that always apply; the loop adds those itself.
    std::vector<dot11_mib_table> expected;
};

// The set of tables worth showing depends on three inputs: which records were read, the option
// flags of the station table, and the PHY type. Each case switches on a small group of them, so a
// failure points to one part of the rule by name.
TEST(Dot11MibTables, ApplicabilityRule)
{
    // These three are expected even with no records and no options, as the first case shows.
    const std::vector<dot11_mib_table> base = {DOT11_MIB_STATION_CONFIG, DOT11_MIB_OPERATION,
                                               DOT11_MIB_AUTH_ALGORITHMS};
    // The two QoS cases show why the records matter as well as the options. WMM with an LMAC
    // record brings in the two EDCA tables, while QoS with a station record brings in the APSD
    // table instead and no EDCA. A BSSID is expected just for the cases with a station or RSNA
    // record.
    const ApplicableCase cases[] = {
        {"nothing", 0, [](dot11StationConfig &, dot11PhyOperation &) {}, {}},
        {"station records", DOT11_MIB_REC_RSNA, [](dot11StationConfig &, dot11PhyOperation &) {},
         {DOT11_MIB_BSSID}},
        {"counters", DOT11_MIB_REC_HMAC, [](dot11StationConfig &, dot11PhyOperation &) {},
         {DOT11_MIB_COUNTERS}},
        {"ht and phy type", DOT11_MIB_REC_PHY,
         [](dot11StationConfig &s, dot11PhyOperation &p) {
             s.dot11HighThroughputOptionImplemented = 1;
             // Together with the PHY record bit, a non-zero type makes the PHY operation table
             // apply. The cases that leave the type at zero do not expect that table.
             p.dot11PHYType = 7;
         },
         {DOT11_MIB_HT_STATION_CONFIG, DOT11_MIB_PHY_HT, DOT11_MIB_PHY_OPERATION}},
        {"vht and he", 0,
         [](dot11StationConfig &s, dot11PhyOperation &) {
             // VHT and HE are set without HT, and no HT table is expected: the options are judged
             // one by one, and a newer one does not imply an older one. The PPE thresholds come
             // with HE.
             s.dot11VHTOptionImplemented = 1;
             s.dot11HEOptionImplemented = 1;
         },
         {DOT11_MIB_VHT_STATION_CONFIG, DOT11_MIB_VHT_TXBF_CONFIG, DOT11_MIB_PHY_VHT,
          DOT11_MIB_HE_STATION_CONFIG, DOT11_MIB_HE_TXBF_CONFIG, DOT11_MIB_PHY_HE,
          DOT11_MIB_PPE_THRESHOLDS}},
        {"legacy phys", 0,
         [](dot11StationConfig &s, dot11PhyOperation &) {
             // Four independent flags, each of which brings in exactly one table.
             s.dot11HROptionImplemented = 1;
             s.dot11OFDMOptionImplemented = 1;
             s.dot11ERPOptionImplemented = 1;
             s.dot11MultidomaincapabilityImplemented = 1;
         },
         {DOT11_MIB_PHY_HRDSSS, DOT11_MIB_PHY_OFDM, DOT11_MIB_PHY_ERP, DOT11_MIB_MULTI_DOMAIN}},
        {"bss qos", DOT11_MIB_REC_LMAC,
         [](dot11StationConfig &s, dot11PhyOperation &) { s.dot11WMMOptionImplemented = 1; },
         {DOT11_MIB_AP_EDCA, DOT11_MIB_EDCA, DOT11_MIB_COUNTERS}},
        {"station qos", DOT11_MIB_REC_LSTA,
         [](dot11StationConfig &s, dot11PhyOperation &) { s.dot11QosOptionImplemented = 1; },
         {DOT11_MIB_APSD, DOT11_MIB_BSSID, DOT11_MIB_COUNTERS}},
        {"spectrum and rm", 0,
         [](dot11StationConfig &s, dot11PhyOperation &) {
             // Each of these two flags stands for one table, and neither needs a record to be
             // present.
             s.dot11SpectrumManagementImplemented = 1;
             s.dot11RadioMeasurementImplemented = 1;
         },
         {DOT11_MIB_SPECTRUM_MGMT, DOT11_MIB_RADIO_MEASUREMENT}},
        {"vap with rsna and ft", DOT11_MIB_REC_AUTH | DOT11_MIB_REC_HMAC,
         [](dot11StationConfig &s, dot11PhyOperation &) {
             // The security option brings in the privacy, RSNA, cipher, suite and statistics
             // tables, and the fast transition flag adds its own. The counters in the list come
             // from the HMAC record bit, as in the case named counters.
             s.dot11RSNAOptionImplemented = 1;
             s.dot11FastBSSTransitionImplemented = 1;
         },
         {DOT11_MIB_PRIVACY, DOT11_MIB_RSNA_CONFIG, DOT11_MIB_PAIRWISE_CIPHERS,
          DOT11_MIB_AKM_SUITES, DOT11_MIB_RSNA_STATS, DOT11_MIB_FT_CONFIG, DOT11_MIB_COUNTERS}},
    };
    for (const ApplicableCase &c : cases) {
        // Fresh zeroed tables for each case, so that an option set by one cannot carry over into
        // the next.
        dot11StationConfig sc = {};
        dot11PhyOperation po = {};
        c.fill(sc, po);
        // The table numbers serve as bit positions, so both lists can be folded into one mask and
        // their order does not matter.
        uint32_t want = 0;
        for (auto tab : base)
            want |= 1u << tab;
        for (auto tab : c.expected)
            want |= 1u << tab;
        // Equality of the whole mask checks both directions at once: each expected table is there
        // and no other is. The case name in the message says which row failed.
        EXPECT_EQ(dot11_mib_applicable(&sc, &po, c.records), want) << c.name;
    }
}

} // namespace
