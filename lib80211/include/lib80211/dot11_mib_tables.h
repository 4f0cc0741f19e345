// The IEEE 802.11 MIB tables: the compact management records unfolded into
// one structure per MIB table, with the IEEE attribute names (which are also
// the JSON keys of the control-plane tool).  A few extension attributes carry
// the prefix ext11.
//
// Every table is zero-filled by the caller; a getter writes only the fields it
// has a source for, applying its records in a fixed order so that the last
// record that has a field wins.  Flag attributes are bit fields packed bit 0
// first inside the 8-, 16- or 32-bit units listed.  Only dot11Counters crosses
// a process boundary; the other tables live on the stack for one display or
// one element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_rsna_stats.h"

// One table for identity, timers, failure codes and option flags, filled from up to eight records
// by dot11_mib_get_station_config. It is also an input elsewhere: dot11_mib_applicable reads it to
// decide which other tables describe the same records, and dot11_mib_set_lsta folds it back into a
// station record. Fill it before either call. Renaming a field here also changes a JSON key of the
// control-plane tool.
struct dot11StationConfig {
    uint8_t dot11StationID[6];
    uint16_t dot11AuthenticationResponseTimeout;
    uint16_t dot11AssociationResponseTimeout;
    uint8_t dot11MaxTransmitMSDULifetime;
    uint16_t dot11BssMaxIdlePeriod;
    uint16_t dot11DisassociateReason;
    uint16_t dot11DeauthenticateReason;
    // Status codes, unlike the reason codes in the two fields above, count 0 as success. A zero
    // here therefore means either no failure or no record with this field.
    uint16_t dot11AuthenticateFailStatus;
    uint16_t dot11AssociateFailStatus;
    uint16_t dot11ReassociateFailStatus;
    uint16_t dot11BeaconPeriod;
    uint8_t dot11DTIMPeriod;
    uint16_t dot11AssociateID;
    uint16_t dot11ListenInterval;
    uint8_t dot11OperationalRateSet[12];
    // Entries of dot11OperationalRateSet in use, so it must not exceed 12. Readers need it because
    // unused entries are plain zeros.
    uint8_t rateCount;
    char dot11CountryString[4];
    char dot11DesiredSSID[33];
    // An SSID has up to 32 octets and may itself contain zero octets, so this length decides where
    // the name ends, not the first zero. The array has one octet more than the longest name.
    uint8_t ssidLength;

    // A one-bit field keeps just the lowest bit of the value assigned. Storing the result of a
    // mask test such as `word & 0x20` gives 0 even when the bit is set, so shift the value down or
    // reduce it to 0 or 1 first. The same holds for the flags of the other tables.
    uint8_t dot11HiddenSSIDActivated : 1;
    uint8_t dot11BSSType : 1; // 1 infrastructure
    uint8_t dot11BSSMembershipHT : 1;
    uint8_t ext11BSSMembershipVHT : 1;
    uint8_t dot11MultidomaincapabilityImplemented : 1;
    uint8_t ext11BssMaxIdlePeriodPerStation : 1; // responses carry the station's own period
    uint8_t dot11SpectrumManagementImplemented : 1;
    uint8_t dot11SpectrumManagementRequired : 1;

    uint16_t dot11RadioMeasurementImplemented : 1;
    uint16_t dot11RadioMeasurementActivated : 1;
    uint16_t dot11HROptionImplemented : 1;
    uint16_t dot11OFDMOptionImplemented : 1;
    uint16_t dot11ERPOptionImplemented : 1;
    uint16_t dot11HighThroughputOptionImplemented : 1;
    uint16_t dot11VHTOptionImplemented : 1;
    // Holds the place of bit 7, so that dot11QosOptionImplemented starts at bit 8. Without it the
    // eight flags below would each move down by one bit.
    uint16_t : 1;
    uint16_t dot11QosOptionImplemented : 1;
    uint16_t dot11WMMOptionImplemented : 1;
    uint16_t dot11DelayedBlockAckOptionImplemented : 1;
    uint16_t dot11ImmediateBlockAckOptionImplemented : 1;
    uint16_t dot11APSDOptionImplemented : 1;
    uint16_t dot11UAPSDOptionImplemented : 1;
    uint16_t dot11QAckOptionImplemented : 1;
    uint16_t dot11RSNAOptionImplemented : 1;

    uint8_t dot11RSNAPreauthenticationImplemented : 1;
    uint8_t dot11FastBSSTransitionImplemented : 1;
    uint8_t dot11HEOptionImplemented : 1;
    // Keeps bit 3 free, as the other unnamed field does for bit 5. The named flags around them
    // stay at bits 2, 4 and 6.
    uint8_t : 1;
    uint8_t ext11VHTOperationInformationPresent : 1; // the HE Operation element carries it
    uint8_t : 1;
    uint8_t ext11QTPOptionImplemented : 1; // HE MAC Capabilities bit 33
};

struct dot11Operation {
    char dot11ManufacturerID[32];
    char dot11ProductID[32];
    uint16_t dot11MaxTransmitMPDULength;
    uint16_t dot11FragmentationThreshold;
    uint16_t dot11RTSThreshold;
    uint8_t dot11ShortRetryLimit;
    uint8_t dot11LongRetryLimit;
    // Signed, because a level below 1 mW is negative in dBm. 20 dBm is stored as 2000 and -1.5 dBm
    // as -150; the 16 bits reach about 327 dBm either way.
    int16_t dot11CurrentTransmitPowerLevel; // hundredths of a dBm
    uint16_t dot11BSSWidthTriggerScanInterval;
    uint8_t dot11BSSWidthChannelTransitionDelayFactor;
    uint8_t dot11OBSSScanActivityThreshold;
    uint16_t dot11OBSSScanPassiveDwell;
    uint16_t dot11OBSSScanActiveDwell;
    uint16_t dot11OBSSScanPassiveTotalPerChannel;
    uint16_t dot11OBSSScanActiveTotalPerChannel;

    // A two-bit mode from 0 to 3, not a flag, so test it by value. The flags after it start at bit
    // 2.
    uint16_t dot11HTProtection : 2;
    uint16_t dot11RIFSMode : 1;
    uint16_t dot11AMSDUOptionActivated : 1;
    uint16_t dot11LSIGTXOPFullProtectionActivated : 1;
    uint16_t dot11NonGFEntitiesPresent : 1;
    uint16_t dot11DualCTSProtection : 1;
    uint16_t dot11PCOActivated : 1;
    uint16_t dot11FortyMHzIntolerant : 1;
    uint16_t dot112040BSSCoexistenceManagementSupport : 1;
    uint16_t dot11DSSSCCKModeIn40MHz : 1;
    uint16_t dot11OBSSNonHTEntitiesPresent : 1;
    uint16_t dot11NonERPEntitiesPresent : 1;
    uint16_t dot11ERPProtectionActivated : 1;
    uint16_t dot11BarkerPreambleMode : 1;
};

struct dot11BSSId {
    uint8_t dot11APMacAddress[6];
};

// One row; the table has 16.
struct dot11MultiDomainCapability {
    // With three triplets in the source, rows 0 to 2 are filled and the zero channel count in row
    // 3 ends the list. A full table has no such ending row, so a reader must also stop at
    // DOT11_MIB_MULTI_DOMAIN_ROWS.
    uint8_t dot11FirstChannelNumber;
    uint8_t dot11NumberOfChannels; // 0 ends the list for its readers
    int16_t dot11MaximumTransmitPowerLevel; // hundredths of a dBm
};

struct dot11HTStationConfig {
    uint8_t dot11HTOperationalMCSSet[76];
    uint32_t dot11MaxAMSDULength : 1; // 0 3839, 1 7935
    uint32_t dot11NDelayedBlockAckOptionImplemented : 1;
    uint32_t dot11STBCControlFrameOptionImplemented : 1;
    uint32_t dot11LsigTxopProtectionOptionImplemented : 1;
    // An exponent, not a length: the largest A-MPDU accepted is 2^(13 + factor) - 1 octets. 0
    // gives 8191 and 3, the most that two bits hold, gives 65535.
    uint32_t dot11MaxRxAMPDUFactor : 2;
    // An index into a list of times rather than a time: 0 is no restriction and each step from 1
    // to 7 doubles the spacing, from 1/4 to 16 microseconds.
    uint32_t dot11MinimumMPDUStartSpacing : 3;
    uint32_t dot11PCOOptionImplemented : 1;
    uint32_t dot11TransitionTime : 2;
    uint32_t dot11MCSFeedbackOptionImplemented : 2;
    uint32_t dot11HTControlFieldSupported : 1;
    uint32_t dot11RDResponderOptionImplemented : 1;
    uint32_t dot11SPPAMSDUCapable : 1;
    uint32_t dot11SPPAMSDURequired : 1;
    uint32_t dot11FortyMHzOptionImplemented : 1;
};

struct dot11VHTStationConfig {
    uint8_t dot11MaxMPDULength : 2; // 0 3895, 1 7991, 2 11454
    // The same formula as the HT factor with one bit more, so 7 gives 2^20 - 1 = 1048575 octets.
    // The HT field cannot hold values above 3, so do not copy this one into it.
    uint8_t dot11VHTMaxRxAMPDUFactor : 3;
    uint8_t dot11VHTControlFieldOptionImplemented : 1;
    uint8_t dot11VHTTXOPPowerSaveOptionImplemented : 1;
    // One entry per spatial stream, first stream at index 0. The receive and transmit maps are
    // separate because a device may support different rates in each direction.
    uint8_t dot11VHTRxVHTMCSMap[8];
    uint16_t dot11VHTRxHighestDataRateSupported;
    uint8_t dot11VHTTxVHTMCSMap[8];
    uint16_t dot11VHTTxHighestDataRateSupported;
    uint8_t dot11VHTOBSSScanCount;
};

struct dot11VHTTransmitBeamformingConfig {
    uint16_t dot11VHTSUBeamformeeOptionImplemented : 1;
    uint16_t dot11VHTSUBeamformerOptionImplemented : 1;
    uint16_t dot11VHTMUBeamformeeOptionImplemented : 1;
    uint16_t dot11VHTMUBeamformerOptionImplemented : 1;
    // Four-bit numbers follow the four role flags. They occupy bits 4 to 7 and 8 to 11, so they
    // must be read as numbers and not tested as single options.
    uint16_t dot11VHTNumberSoundingDimensions : 4;
    uint16_t dot11VHTBeamformeeNTxSupport : 4;
};

struct dot11HEStationConfig {
    // Flags and small numbers share these units in declaration order. Inserting or widening a
    // field moves each later field of the same unit and may push the last ones into a new unit.
    // Append to a unit's free bits instead where the position matters.
    uint32_t dot11TRSOptionImplemented : 1;
    uint32_t dot11OFDMARandomAccessOptionImplemented : 1;
    uint32_t dot11HEControlFieldOptionImplemented : 1;
    uint32_t dot11OMIOptionImplemented : 1;
    uint32_t dot11HEMCSFeedbackOptionImplemented : 2;
    uint32_t dot11HEDynamicFragmentationLevel : 2;
    uint32_t dot11AMPDUwithMultipleTIDOptionImplemented : 1;
    uint32_t dot11MPDUAskedforAckInMultiTIDAMPDU : 1;
    // Ten bits hold 0 to 1023, counted in steps of 32 microseconds. 1023 is the value that
    // switches duration-based RTS off, so a cleared field does not mean off.
    uint32_t dot11TXOPDurationRTSThreshold : 10;
    uint32_t dot11PPEThresholdsRequired : 1;
    uint32_t dot11IntraPPDUPowerSaveOptionActivated : 1;
    uint32_t dot11AMSDUFragmentationOptionImplemented : 1;
    uint32_t dot11AutonomousBSSColorCollisionReportingImplemented : 1;
    uint32_t dot11HEPSROptionImplemented : 1;
    uint32_t dot11HEBSRControlImplemented : 1;
    uint32_t dot11HEBQRControlImplemented : 1;
    uint32_t dot11HECASControlImplemented : 1;
    uint32_t dot11PartialBSSColorImplemented : 1;

    // Starts a second 32-bit unit. The fields above use 29 bits and these 12 would not fit into
    // the 3 left, so those 3 bits stay unused.
    uint32_t dot11ObssNbRuToleranceTime : 12;
    uint32_t dot11HESubchannelSelectiveTransmissionImplemented : 1;
    uint32_t dot11SRResponderOptionImplemented : 1;
    uint32_t dot11AutonomousBSSColorInUseReportingImplemented : 1;
    uint32_t dot11ShortSSIDListImplemented : 1;
    uint32_t dot11HTVHTTriggerOptionImplemented : 1;
    uint32_t dot11HEDynamicSMPowerSaveOptionImplemented : 1;
    uint32_t dot11MUEDCAParametersActivated : 1;
    uint32_t dot11CoHostedBSSIDImplemented : 1;
    uint32_t dot11UnsolicitedProbeResponseOptionActivated : 1;
    uint32_t dot11MemberOfColocated6GHzESSOptionActivated : 1;
    uint32_t dot11AckEnabledAMPDUOptionImplemented : 1;
    uint32_t dot11TWTOptionImplemented : 1;
    uint32_t ext11TWTRequired : 1; // the HE Operation element's TWT Required bit
    uint32_t ext11TWTRequesterOptionActivated : 1;
    uint32_t ext11TWTResponderOptionActivated : 1;
    // A power of two: 3 means up to 8 fragmented MSDUs at a time. The top value 7 stands for no
    // limit rather than 128.
    uint32_t ext11HEMaxFragmentedMSDUExponent : 3;

    // From here the units are 16 and then 8 bits wide, and both are filled completely: 3 + 3 + 2 +
    // 2 + 4 flags + 2 = 16, then eight flags. A new option needs a further unit.
    uint16_t ext11AMPDUWithMultipleTIDRxSupported : 3;
    uint16_t ext11AMPDUWithMultipleTIDTxSupported : 3;
    uint16_t ext11HEMinFragmentSize : 2;
    uint16_t ext11MinTrigProcTime : 2;
    uint16_t ext11AllAckOptionImplemented : 1;
    uint16_t ext11BroadcastTWTOptionImplemented : 1;
    uint16_t ext1132BABitmapOptionImplemented : 1;
    uint16_t ext11MUCascadingOptionImplemented : 1;
    // Raises the A-MPDU limit beyond what the VHT factor can express. With
    // dot11VHTMaxRxAMPDUFactor at 7 the limit is 2^(20 + n) - 1 octets, so 0 keeps 1048575 and 1
    // gives 2097151.
    uint16_t ext11MaxAMPDULengthExponentExtension : 2;

    uint8_t ext11FlexibleTWTScheduleOptionImplemented : 1;
    uint8_t ext11RxControlToMBSSOptionImplemented : 1;
    uint8_t ext11BSRPBQRPInAMPDUOptionImplemented : 1;
    uint8_t ext11NDPFeedbackReportOptionImplemented : 1;
    uint8_t ext11OpportunisticPowerSaveOptionImplemented : 1;
    uint8_t ext11AMSDUInAMPDUNoBAOptionImplemented : 1;
    uint8_t ext11UL2X996ToneRUOptionImplemented : 1;
    uint8_t ext11OMControlULMUDataDisableRxOptionImplemented : 1;

    // One byte per spatial stream: 0 MCS 0-7, 1 MCS 0-9, 2 MCS 0-11, 3 not supported.
    uint8_t ext11HERxHEMCSMapLessThanOrEqualTo80[8];
    // Zero is a real value in these maps: an untouched map reads as MCS 0-7 on all eight streams,
    // not as unsupported. Code that builds a map by hand must store 3 for each stream it does not
    // offer.
    uint8_t ext11HETxHEMCSMapLessThanOrEqualTo80[8];
    // The maps for 160 and for 80+80 MHz have meaning just when the matching width is among the
    // capabilities in dot11HECurrentChannelWidthSet. Check that before showing or using them, as
    // their zeros otherwise look like support.
    uint8_t ext11HERxHEMCSMap160[8];
    uint8_t ext11HETxHEMCSMap160[8];
    uint8_t ext11HERxHEMCSMap80Plus80[8];
    uint8_t ext11HETxHEMCSMap80Plus80[8];

    // Carried unchanged between the records and the HE Capabilities element.
    uint8_t heParams[16];
    uint32_t heParamWord;
    int8_t heSignedParams[4];
    uint8_t heUnsignedParams[2];
};

struct dot11HETransmitBeamformingConfig {
    uint32_t dot11HESUBeamformerOptionImplemented : 1;
    uint32_t dot11HESUBeamformeeOptionImplemented : 1;
    uint32_t dot11HEMUBeamformerOptionImplemented : 1;
    // Sounding and beamformee limits come in pairs, one for widths up to 80 MHz and one for wider
    // channels. Choose by the width in use; the two values of a pair are independent.
    uint32_t dot11HEBeamformeeSTSSupportLessThanOrEqualTo80 : 4;
    uint32_t dot11HEBeamformeeSTSSupportGreaterThan80 : 4;
    uint32_t dot11HENumberSoundingDimensionsLessThanOrEqualTo80 : 4;
    uint32_t dot11HENumberSoundingDimensionsGreaterThan80 : 4;
    uint32_t dot11HENG16SUFeedbackSupport : 1;
    uint32_t dot11HENG16MUFeedbackSupport : 1;
    uint32_t dot11HECodebookSizePhi4Psi2SUFeedbackSupport : 1;
    uint32_t dot11HECodebookSizePhi7Psi5MUFeedbackSupport : 1;
    uint32_t dot11HETriggeredSUBeamformingFeedbackImplemented : 1;
    uint32_t dot11HETriggeredMUBeamformingFeedbackImplemented : 1;
    uint32_t dot11HETriggeredCQIFeedbackSupportImplemented : 1;
    uint32_t ext11HENonTriggeredCQIFeedbackSupportImplemented : 1;
    uint32_t ext11HEMaxNCInCompressedBFOrCQIReport : 4;
};

struct dot11PhyOperation {
    // Four bits, so types 0 to 15. dot11_mib_applicable takes this table as an input, which makes
    // the type part of the choice of tables that are shown.
    uint8_t dot11PHYType : 4;
};

struct dot11PhyHRDSSS {
    // "Implemented" fields say what the device can do, while "Activated" fields, in the tables
    // that have them, say what is in use now. An option can be implemented and not activated, so
    // one must not be derived from the other.
    uint8_t dot11ShortPreambleOptionImplemented : 1;
    uint8_t dot11PBCCOptionImplemented : 1;
};

struct dot11PhyOFDM {
    // Eight bits suffice because the value is a channel number and not megahertz. In the 5 GHz
    // band channel 36 is 5000 + 5 * 36 = 5180 MHz.
    uint8_t dot11CurrentFrequency; // the channel number
};

struct dot11PhyERP {
    uint8_t dot11ERPPBCCOptionImplemented : 1;
    uint8_t dot11DSSSOFDMOptionImplemented : 1;
    uint8_t dot11DSSSOFDMOptionActivated : 1;
    uint8_t dot11ShortSlotTimeOptionImplemented : 1;
    uint8_t dot11ShortSlotTimeOptionActivated : 1;
};

struct dot11PhyHT {
    uint8_t dot11CurrentPrimaryChannel;
    uint8_t dot11CurrentSecondaryChannel;
    // Whole megabits per second, so 300 here is the rate that dot11Counters would store as
    // 300000000 in its bit/s fields. Convert before comparing the two.
    uint16_t dot11HighestSupportedDataRate; // Mbit/s
    uint32_t dot11FortyMHzOperationImplemented : 1;
    uint32_t dot11FortyMHzOperationActivated : 1;
    // A count in four bits, with the number in use next to it.
    // dot11TxMaximumNumberSpatialStreamsSupported further down has two bits and cannot take a
    // count of 4 unchanged.
    uint32_t dot11NumberOfSpatialStreamsImplemented : 4;
    uint32_t dot11NumberOfSpatialStreamsActivated : 4;
    uint32_t dot11HTGreenfieldOptionImplemented : 1;
    uint32_t dot11HTGreenfieldOptionActivated : 1;
    uint32_t dot11ShortGIOptionInTwentyImplemented : 1;
    uint32_t dot11ShortGIOptionInTwentyActivated : 1;
    uint32_t dot11ShortGIOptionInFortyImplemented : 1;
    uint32_t dot11ShortGIOptionInFortyActivated : 1;
    uint32_t dot11LDPCCodingOptionImplemented : 1;
    uint32_t dot11LDPCCodingOptionActivated : 1;
    uint32_t dot11TxSTBCOptionImplemented : 1;
    uint32_t dot11TxSTBCOptionActivated : 1;
    uint32_t dot11RxSTBCOptionImplemented : 1;
    uint32_t dot11RxSTBCOptionActivated : 1;
    uint32_t dot11BeamFormingOptionImplemented : 1;
    uint32_t dot11BeamFormingOptionActivated : 1;
    uint32_t dot11TxMCSSetDefined : 1;
    uint32_t dot11TxRxMCSSetNotEqual : 1;
    uint32_t dot11TxMaximumNumberSpatialStreamsSupported : 2;
    uint32_t dot11TxUnequalModulationSupported : 1;
    uint32_t dot11SMPSStaticOptionImplemented : 1;
    uint32_t dot11SMPSDynamicOptionImplemented : 1;
    // Begins a new byte, because the flags above use 31 of their 32 bits and two more do not fit.
    // The numbering differs from the SM Power Save field of the HT Capabilities element, where 0
    // is static, 1 dynamic and 3 disabled. The value must be mapped between the two, not copied.
    uint8_t dot11SMPSModeActivated : 2; // 0 disabled, 1 static, 2 dynamic
};

struct dot11PhyVHT {
    // Centre frequencies in channel-number form: an 80 MHz channel made of channels 36, 40, 44 and
    // 48 has index 42. The second index serves the other segment of an 80+80 MHz channel.
    uint8_t dot11CurrentChannelCenterFrequencyIndex0;
    uint8_t dot11CurrentChannelCenterFrequencyIndex1;
    uint16_t dot11VHTChannelWidthOptionImplemented : 2; // 0 80, 1 160, 2 80+80 MHz
    // This scale starts at 20 MHz, while the implemented widths above start at 80 MHz. 160 MHz is
    // therefore 3 here and 1 there, and the two fields cannot be compared directly.
    uint16_t dot11CurrentChannelWidth : 3; // 0 20, 1 40, 2 80, 3 160, 4 80+80 MHz
    uint16_t dot11VHTShortGIOptionIn80Implemented : 1;
    uint16_t dot11VHTShortGIOptionIn80Activated : 1;
    uint16_t dot11VHTShortGIOptionIn160and80p80Implemented : 1;
    uint16_t dot11VHTShortGIOptionIn160and80p80Activated : 1;
    uint16_t dot11VHTLDPCCodingOptionImplemented : 1;
    uint16_t dot11VHTLDPCCodingOptionActivated : 1;
    uint16_t dot11VHTTxSTBCOptionImplemented : 1;
    uint16_t dot11VHTTxSTBCOptionActivated : 1;
    uint16_t dot11VHTRxSTBCOptionImplemented : 1;
    uint16_t dot11VHTRxSTBCOptionActivated : 1;
    // The fields above take 15 of 16 bits, so this two-bit field opens a second 16-bit unit and
    // the last bit of the first remains unused.
    uint16_t dot11VHTLinkAdaptationImplemented : 2;
    uint16_t dot11VHTRxAntPatternConsistency : 1;
    uint16_t dot11VHTTxAntPatternConsistency : 1;
};

struct dot11PhyHE {
    // A bitmap in which each of the seven bits stands for one width capability, unlike the numeric
    // width fields of the VHT table. Several bits can be set together, so test single bits and do
    // not compare the value.
    uint32_t dot11HECurrentChannelWidthSet : 7;
    // Also a bitmap, with one bit per puncturing pattern that can be received. 0 means none.
    uint32_t dot11HEPuncturedPreambleRxImplemented : 4;
    uint32_t dot11HEDeviceClass : 1;
    uint32_t dot11HELDPCCodingInPayloadImplemented : 1;
    uint32_t dot11HESUPPDUwith1xHELTFand0point8GIlmplemented : 1;
    uint32_t dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented : 1;
    uint32_t dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented : 1;
    uint32_t dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented : 1;
    uint32_t dot11HEMidambleRxMaxNSTS : 2;
    uint32_t dot11HENDPwith4xHELTFand3point2GIImplemented : 1;
    uint32_t dot11HESTBCTxLessThanOrEqualTo80Implemented : 1;
    uint32_t dot11HESTBCRxLessThanOrEqualTo80Implemented : 1;
    uint32_t dot11HESTBCTxGreaterThan80Implemented : 1;
    uint32_t dot11HESTBCRxGreaterThan80Implemented : 1;
    uint32_t dot11HEDopplerTxImplemented : 1;
    uint32_t dot11HEDopplerRxImplemented : 1;
    uint32_t dot11HEDCMImplemented : 1;
    uint32_t dot11HEFullBWULMUMIMOImplemented : 1;
    uint32_t dot11HEPartialBWULMUMIMOImplemented : 1;
    uint32_t dot11HEPartialBWDLMUMIMOImplemented : 1;
    uint32_t dot11HEULMUPayloadImplemented : 1;
    uint32_t dot11HEPSRbasedSRSupportImplemented : 1;

    // Opens the second word: the fields from the width set down to
    // dot11HEPSRbasedSRSupportImplemented add up to exactly 32 bits. Another flag placed above
    // this line would spill over and shift the fields here.
    uint32_t dot11HEPowerBoostFactorImplemented : 1;
    uint32_t dot11HEPartialBWERSUPayloadImplemented : 1;
    uint32_t dot11HEPuncturedSoundingOptionImplemented : 1;
    uint32_t ext11HEDCMMaxConstellationTx : 2;
    uint32_t ext11HEDCMMaxConstellationRx : 2;
    // A clear bit stands for one spatial stream and a set bit for two. Whether DCM can be used at
    // all is told by the constellation fields before it, where 0 means not supported.
    uint32_t ext11HEDCMMaxNSSTx : 1;
    uint32_t ext11HEDCMMaxNSSRx : 1;
    uint32_t ext11HERxPartialBWSUIn20MUOptionImplemented : 1;
    uint32_t ext11HE20In40MHzIn2GHzOptionImplemented : 1;
    uint32_t ext11HE20In160Or80Plus80MHzOptionImplemented : 1;
    uint32_t ext11HE80In160Or80Plus80MHzOptionImplemented : 1;
    uint32_t ext11HEMidambleWith2xAnd1xHELTFOptionImplemented : 1;
    uint32_t ext11HEDCMMaxRUSupported : 2;
    uint32_t ext11HELongerThan16HESIGBOFDMSymbolsSupport : 1;
    uint32_t ext11HETx1024QAMWithLessThan242RUOptionImplemented : 1;
    uint32_t ext11HERx1024QAMWithLessThan242RUOptionImplemented : 1;
    uint32_t ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented : 1;
    uint32_t ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented : 1;
    // 0, 1 and 2 stand for 0, 8 and 16 microseconds. It is one padding for all cases and has
    // meaning when no PPE thresholds are given; otherwise the rows of
    // dot11PPEThresholdsMappingsTable decide.
    uint32_t ext11HENominalPacketPadding : 2;
    uint32_t ext11HEMUWithMoreThanOneRURxMaxNHELTF : 1;
};

// One row; the table has 32.
struct dot11PPEThresholdsMappingsTable {
    // Each row is one pair of stream count and RU size. Because 7 and not 0 stands for no
    // threshold, a zeroed row looks like a valid one, so readers must go by the row count and
    // never by the content.
    uint16_t dot11PPEThresholdsMappingNSS : 4;
    uint16_t dot11PPEThresholdsMappingRUIndex : 2; // 242, 484, 996, 2x996 tones
    uint16_t dot11PPEThresholdsMappingPPET8 : 3;   // constellation index, 7 none
    uint16_t dot11PPEThresholdsMappingPPET16 : 3;
};

struct dot11APSD {
    // The first four bits follow the order of the QoS Info octet that a station sends, but the
    // rest do not. That octet has a Q-Ack bit at position 4, so its service period length starts
    // at bit 5 and here at bit 4. Move the fields one by one rather than copying the octet.
    uint8_t dot11APSDVOImplemented : 1;
    uint8_t dot11APSDVIImplemented : 1;
    uint8_t dot11APSDBKImplemented : 1;
    uint8_t dot11APSDBEImplemented : 1;
    // A code, not a number of frames: 0 means all buffered frames may be delivered, and 1, 2 and 3
    // mean at most two, four and six. Zero is therefore the widest setting.
    uint8_t dot11MaxSPLength : 2;
    uint8_t dot11MoreDataAckImplemented : 1;
};

// One row per access category, BE, BK, VI, VO.
struct dot11APEDCA {
    // Index 0 is best effort and index 1 background, so the rows are not sorted by priority. A
    // loop that expects rising priority would swap the first two.
    uint16_t dot11APEDCATableCWmin;
    uint16_t dot11APEDCATableCWmax;
    uint16_t dot11APEDCATableAIFSN;
    uint16_t dot11APEDCATableTXOPLimit;
    uint16_t dot11APEDCATableMSDULifetime;
};

struct dot11EDCA {
    // The same five columns as the access point table, but filled from the low-level MAC record,
    // whereas dot11APEDCA comes from the PHY record. The two can differ, so do not use one in
    // place of the other.
    uint16_t dot11EDCATableCWmin;
    uint16_t dot11EDCATableCWmax;
    uint16_t dot11EDCATableAIFSN;
    uint16_t dot11EDCATableTXOPLimit;
    uint16_t dot11EDCATableMSDULifetime;
};

struct dot11SpectrumManagement {
    uint8_t dot11ChannelSwitchTime; // TBTTs
    // Whole dBm, unlike the transmit power fields in hundredths elsewhere in these tables. A limit
    // of 20 dBm is 20 here and 2000 in dot11CurrentTransmitPowerLevel.
    int8_t dot11PowerCapabilityMaxImplemented; // dBm
    int8_t dot11PowerCapabilityMinImplemented;
};

struct dot11RadioMeasurement {
    // The field order of this table is also the format of dot11_rm_source::options. The pilot
    // period is the low byte of options[0] and dot11RMLinkMeasurementActivated is bit 8, or 0x100.
    // Moving a field changes what a source word means.
    uint32_t dot11RMMeasurementPilotPeriod : 8;
    uint32_t dot11RMLinkMeasurementActivated : 1;
    uint32_t dot11RMNeighborReportActivated : 1;
    uint32_t dot11RMParallelMeasurementsActivated : 1;
    uint32_t dot11RMRepeatedMeasurementsActivated : 1;
    uint32_t dot11RMBeaconPassiveMeasurementActivated : 1;
    uint32_t dot11RMBeaconActiveMeasurementActivated : 1;
    uint32_t dot11RMBeaconTableMeasurementActivated : 1;
    uint32_t dot11RMBeaconMeasurementReportingConditionsActivated : 1;
    uint32_t dot11RMFrameMeasurementActivated : 1;
    uint32_t dot11RMChannelLoadMeasurementActivated : 1;
    uint32_t dot11RMNoiseHistogramMeasurementActivated : 1;
    uint32_t dot11RMStatisticsMeasurementActivated : 1;
    uint32_t dot11RMLCIMeasurementActivated : 1;
    uint32_t dot11RMLCIAzimuthActivated : 1;
    uint32_t dot11RMTransmitStreamCategoryMeasurementActivated : 1;
    uint32_t dot11RMTriggeredTransmitStreamCategoryMeasurementActivated : 1;
    uint32_t dot11RMAPChannelReportActivated : 1;
    uint32_t dot11RMMIBActivated : 1;
    uint32_t dot11RMMaxMeasurementDuration : 3;
    uint32_t dot11RMNonOperatingChannelMaxMeasurementDuration : 3;

    // First bit of options[1]. The fields above fill 32 bits, so nothing can be added before this
    // line without moving the rest.
    uint32_t dot11RMMeasurementPilotTransmissionInformationActivated : 1;
    // Three bits wide despite the name: a level from 0 to 7, not a yes or no. Assigning a truth
    // value would lose the level.
    uint32_t dot11RMMeasurementPilotActivated : 3;
    uint32_t dot11RMNeighborReportTSFOffsetActivated : 1;
    uint32_t dot11RMRCPIMeasurementActivated : 1;
    uint32_t dot11RMRSNIMeasurementActivated : 1;
    uint32_t dot11RMBSSAverageAccessDelayActivated : 1;
    uint32_t dot11RMBSSAvailableAdmissionCapacityActivated : 1;
    uint32_t dot11RMAntennaInformationActivated : 1;
};

struct dot11AuthenticationAlgorithms {
    // The numbers are those of the Authentication frame, which is why 1, shared key, is skipped.
    // An untouched table reads as open system, so zero alone does not prove that a record was
    // applied.
    uint8_t dot11AuthenticationAlgorithm; // 0 open system, 2 fast BSS transition
};

struct dot11Privacy {
    uint8_t dot11RSNAActivated : 1;
    uint8_t dot11RSNAPreauthenticationActivated : 1;
};

// The pre-shared key has no place here: the tables are for display.
struct dot11RSNAConfig {
    uint32_t dot11RSNAConfigGroupRekeyTime;
    uint32_t dot11RSNAConfigGroupRekeyPackets;
    uint32_t dot11RSNAConfigGroupCipher;
    // Follows from the cipher suite. TKIP counts as 32 octets because its 16-octet temporal key is
    // followed by two 8-octet Michael keys; CCMP has a single 16-octet key.
    uint8_t dot11RSNAConfigGroupCipherSize;
    // Three bits are needed as the values reach 4. None of the listed methods is 0, so 0 means
    // that no record supplied the method, which differs from 1, disabled.
    uint8_t dot11RSNAConfigGroupRekeyMethod : 3; // 1 disabled, 2 time, 3 packets, 4 both
    uint8_t dot11RSNAConfigGroupRekeyStrict : 1;
    uint8_t dot11RSNAConfigGroupUpdateCount;
    uint8_t dot11RSNAConfigPairwiseUpdateCount;
    uint32_t dot11RSNAConfigPMKLifetime;
    uint8_t dot11RSNAConfigPMKReauthThreshold;
    uint8_t dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented;
    uint8_t dot11RSNAConfigPMKIDCacheSize;
    uint32_t dot11RSNAConfigSATimeout;
    // Requested suites are kept apart from the selected ones below, so that the outcome of a
    // negotiation can be compared with what was asked for. Overwriting one set with the other
    // would lose that.
    uint32_t dot11RSNAAuthenticationSuiteRequested;
    uint32_t dot11RSNAPairwiseCipherRequested;
    uint32_t dot11RSNAGroupCipherRequested;
    uint32_t dot11RSNAAuthenticationSuiteSelected;
    uint32_t dot11RSNAPairwiseCipherSelected;
    uint32_t dot11RSNAGroupCipherSelected;
    uint8_t dot11RSNAPMKIDUsed[16];
    uint8_t dot11RSNAPMKIDCached : 1;
    uint32_t dot11RSNATKIPCounterMeasuresInvoked;
    uint32_t dot11RSNA4WayHandshakeFailures;
};

// One row; the table has 4.
struct dot11RSNAConfigPairwiseCiphers {
    // Shares 16 bits with the key size, which leaves 15 bits for it. The suite follows in a word
    // of its own, so both parts of a row must be written.
    uint16_t dot11RSNAConfigPairwiseCipherActivated : 1;
    uint16_t dot11RSNAConfigPairwiseCipherSizeImplemented : 15; // key octets
    uint32_t dot11RSNAConfigPairwiseCipherImplemented;          // the suite
};

// One row; the table has 8.
struct dot11RSNAConfigAuthenticationSuites {
    // The flag belongs to this suite alone. Rows exist just for configured slots, so a row number
    // is no slot number.
    uint8_t dot11RSNAConfigAuthenticationSuiteActivated : 1;
    uint32_t dot11RSNAConfigAuthenticationSuiteImplemented; // the AKM suite
};

struct dot11FastBSSTransitionConfig {
    uint8_t dot11FastBSSTransitionActivated : 1;
    uint8_t dot11FTOverDSActivated : 1;
    uint8_t dot11FTResourceRequestSupported : 1;
    uint16_t dot11FTMobilityDomainID;
    char dot11FTR0KeyHolderID[49];
    // A key holder identifier has up to 48 octets and need not be text, so use this length rather
    // than the first zero octet to find its end.
    uint8_t r0khIdLength;
    uint32_t dot11FTR0KeyLifetime;
    // One TU is 1024 microseconds, so a deadline of 1000 TU is 1.024 seconds. Treating it as
    // milliseconds makes it about 2 percent short.
    uint32_t dot11FTReassociationDeadline; // TU
};

// Also the per-flow and per-radio statistics record that the data plane and
// the control-plane daemon accumulate and exchange: layout pinned below, the
// padding named so that a zeroed record stays zero where nothing is counted.
struct dot11Counters {
    uint16_t dot11AssociatedStationCount;
    // Named padding between the 16-bit count and the 32-bit counter at offset 4. The compiler
    // would leave the same gap, but a nameless gap need not be zero in a record that is sent on.
    uint16_t _reserved2;
    uint32_t dot11ReceivedFragmentCount;
    // 64 bits, as an octet count in 32 bits would wrap after 4 GiB, which takes about 34 seconds
    // at 1 Gbit/s. The two A-MSDU octet counts are 32 bits wide and do wrap.
    uint64_t dot11ReceivedFragmentOctets;
    uint32_t dot11ReceivedFrameCount;
    uint32_t dot11ReceivedAMSDUCount;
    uint32_t dot11ReceivedOctetsInAMSDUCount;
    uint32_t dot11TransmittedFragmentCount;
    uint64_t dot11TransmittedFragmentOctets;
    uint32_t dot11TransmittedFrameCount;
    uint32_t dot11GroupTransmittedFrameCount;
    uint32_t dot11FrameDuplicateCount;
    uint32_t dot11TransmittedAMSDUCount;
    uint32_t dot11TransmittedOctetsInAMSDUCount;
    uint32_t dot11FailedCount;
    uint32_t dot11RetryCount;
    uint32_t dot11QosDiscardedFragmentCount;
    // Counted on a monotonic clock, so it is no date and can be compared just with stamps of the
    // same clock. The later of two stamps is found by signed difference: 5 is later than
    // 4294967290, since the difference is 11.
    uint32_t dot11ReceiveTimeStamp; // monotonic seconds
    // Signed, and usually negative. Where the larger value is kept, that is the stronger signal,
    // for example -50 rather than -70.
    int8_t dot11ReceiveSignalLevel; // dBm
    uint8_t _reserved77[3];
    // In 32 bits the highest rate that can be stored is 4294967295 bit/s, about 4.29 Gbit/s.
    uint32_t dot11ReceiveDataRate; // bit/s
    uint32_t dot11TransmitTimeStamp;
    uint32_t dot11TransmitDataRate;
    uint32_t dot11EstimatedThroughput;
};

// Both processes must agree on each byte of this record, so a moved or resized field stops the
// build here. The padding needs no check of its own, since the fields at 4 and 80 fix it. 96 is a
// multiple of 8, so records in an array follow each other without a gap.
static_assert(sizeof(struct dot11Counters) == 96);
DOT11_MIB_OFFSET(dot11Counters, dot11ReceivedFragmentCount, 4);
DOT11_MIB_OFFSET(dot11Counters, dot11ReceivedFragmentOctets, 8);
DOT11_MIB_OFFSET(dot11Counters, dot11ReceivedFrameCount, 16);
DOT11_MIB_OFFSET(dot11Counters, dot11ReceivedAMSDUCount, 20);
DOT11_MIB_OFFSET(dot11Counters, dot11ReceivedOctetsInAMSDUCount, 24);
DOT11_MIB_OFFSET(dot11Counters, dot11TransmittedFragmentCount, 28);
DOT11_MIB_OFFSET(dot11Counters, dot11TransmittedFragmentOctets, 32);
DOT11_MIB_OFFSET(dot11Counters, dot11TransmittedFrameCount, 40);
DOT11_MIB_OFFSET(dot11Counters, dot11GroupTransmittedFrameCount, 44);
DOT11_MIB_OFFSET(dot11Counters, dot11FrameDuplicateCount, 48);
DOT11_MIB_OFFSET(dot11Counters, dot11TransmittedAMSDUCount, 52);
DOT11_MIB_OFFSET(dot11Counters, dot11TransmittedOctetsInAMSDUCount, 56);
DOT11_MIB_OFFSET(dot11Counters, dot11FailedCount, 60);
DOT11_MIB_OFFSET(dot11Counters, dot11RetryCount, 64);
DOT11_MIB_OFFSET(dot11Counters, dot11QosDiscardedFragmentCount, 68);
DOT11_MIB_OFFSET(dot11Counters, dot11ReceiveTimeStamp, 72);
DOT11_MIB_OFFSET(dot11Counters, dot11ReceiveSignalLevel, 76);
DOT11_MIB_OFFSET(dot11Counters, dot11ReceiveDataRate, 80);
DOT11_MIB_OFFSET(dot11Counters, dot11TransmitTimeStamp, 84);
DOT11_MIB_OFFSET(dot11Counters, dot11TransmitDataRate, 88);
DOT11_MIB_OFFSET(dot11Counters, dot11EstimatedThroughput, 92);

// Row capacities of the row tables.
#define DOT11_MIB_MULTI_DOMAIN_ROWS 16
#define DOT11_MIB_PAIRWISE_ROWS 4
#define DOT11_MIB_AKM_ROWS 8
// Eight stream counts times four RU sizes, the most combinations the table has to hold.
#define DOT11_MIB_PPE_ROWS 32
#define DOT11_MIB_EDCA_ROWS 4

// Source records that no host supplies today; the getters accept them so that
// a radio driver can report these capabilities later.
struct dot11_mib_capabilities {
    uint32_t _reserved0;
    uint32_t options; // 0 spectrum mgmt implemented, 1 required, 2 RM implemented, 3 activated
};
// Has the same three values and units as dot11SpectrumManagement. It is a separate type so that
// the getter can take a null source and leave the table at zero.
struct dot11_spectrum_source {
    uint8_t channelSwitchTime;
    int8_t powerCapabilityMax;
    int8_t powerCapabilityMin;
};
struct dot11_rm_source {
    uint32_t options[2]; // the two words of dot11RadioMeasurement, bit for bit
};

// ---- getters: the table first, then the optional records (null = none) ----

void dot11_mib_get_station_config(struct dot11StationConfig *t, const struct dot11_phy_mib *phy,
                                  const struct dot11_mib_capabilities *caps,
                                  const struct dot11_lmac_mib *lmac,
                                  const struct dot11_hmac_mib *hmac,
                                  const struct dot11_auth_config *auth,
                                  const struct dot11_lsta_mib *lsta,
                                  const struct dot11_hsta_mib *hsta,
                                  const struct dot11_rsna_mib *rsna);
// Like the other single-table getters, this one does not clear its table. Reusing a filled table
// for a second station would leave old values wherever the new records have no source, so zero it
// before each use. dot11_mib_get_all does this itself.
void dot11_mib_get_operation(struct dot11Operation *t, const struct dot11_phy_mib *phy,
                             const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                             const struct dot11_lsta_mib *lsta, const struct dot11_hsta_mib *hsta);
// Three kinds of record can carry the address. When they are all null the six octets keep the
// zeros set by the caller.
void dot11_mib_get_bssid(struct dot11BSSId *t, const struct dot11_lsta_mib *lsta,
                         const struct dot11_hsta_mib *hsta, const struct dot11_rsna_mib *rsna);
// Zeroes `capacity` rows and copies min(capacity, 16) triplets.
void dot11_mib_get_multi_domain(struct dot11MultiDomainCapability *rows,
                                const struct dot11_lmac_mib *lmac, size_t capacity);
void dot11_mib_get_ht_station_config(struct dot11HTStationConfig *t,
                                     const struct dot11_lmac_mib *lmac,
                                     const struct dot11_hmac_mib *hmac,
                                     const struct dot11_lsta_mib *lsta,
                                     const struct dot11_hsta_mib *hsta,
                                     const struct dot11_auth_config *auth,
                                     const struct dot11_rsna_mib *rsna);
void dot11_mib_get_vht_station_config(struct dot11VHTStationConfig *t,
                                      const struct dot11_lmac_mib *lmac,
                                      const struct dot11_lsta_mib *lsta);
void dot11_mib_get_vht_txbf_config(struct dot11VHTTransmitBeamformingConfig *t,
                                   const struct dot11_lmac_mib *lmac,
                                   const struct dot11_lsta_mib *lsta);
void dot11_mib_get_he_station_config(struct dot11HEStationConfig *t,
                                     const struct dot11_lmac_mib *lmac,
                                     const struct dot11_lsta_mib *lsta);
void dot11_mib_get_he_txbf_config(struct dot11HETransmitBeamformingConfig *t,
                                  const struct dot11_lmac_mib *lmac,
                                  const struct dot11_lsta_mib *lsta);
// Has a single source record. Run it, together with dot11_mib_get_station_config, before asking
// dot11_mib_applicable which tables to show.
void dot11_mib_get_phy_operation(struct dot11PhyOperation *t, const struct dot11_phy_mib *phy);
void dot11_mib_get_phy_hrdsss(struct dot11PhyHRDSSS *t, const struct dot11_lmac_mib *lmac,
                              const struct dot11_lsta_mib *lsta);
void dot11_mib_get_phy_ofdm(struct dot11PhyOFDM *t, const struct dot11_phy_mib *phy);
void dot11_mib_get_phy_erp(struct dot11PhyERP *t, const struct dot11_phy_mib *phy,
                           const struct dot11_lmac_mib *lmac, const struct dot11_lsta_mib *lsta);
void dot11_mib_get_phy_ht(struct dot11PhyHT *t, const struct dot11_phy_mib *phy,
                          const struct dot11_lmac_mib *lmac, const struct dot11_lsta_mib *lsta);
void dot11_mib_get_phy_vht(struct dot11PhyVHT *t, const struct dot11_phy_mib *phy,
                           const struct dot11_lmac_mib *lmac, const struct dot11_lsta_mib *lsta);
void dot11_mib_get_phy_he(struct dot11PhyHE *t, const struct dot11_lmac_mib *lmac,
                          const struct dot11_lsta_mib *lsta);
// Zeroes `capacity` rows; returns the rows stored by the last record applied.
size_t dot11_mib_get_ppe_thresholds(struct dot11PPEThresholdsMappingsTable *rows,
                                    size_t capacity, const struct dot11_lmac_mib *lmac,
                                    const struct dot11_lsta_mib *lsta);
// Four rows each, BE, BK, VI, VO.
void dot11_mib_get_ap_edca(struct dot11APEDCA rows[4], const struct dot11_phy_mib *phy);
// Takes no capacity, and `rows[4]` in a parameter is just a pointer, so the compiler does not
// check the size. The caller must pass an array of at least DOT11_MIB_EDCA_ROWS rows.
void dot11_mib_get_edca(struct dot11EDCA rows[4], const struct dot11_lmac_mib *lmac);
void dot11_mib_get_apsd(struct dot11APSD *t, const struct dot11_lsta_mib *lsta);
// A null source leaves the table as the caller zeroed it. That reads as 0 dBm for both limits, so
// decide by the presence of the source whether to show them.
void dot11_mib_get_spectrum_mgmt(struct dot11SpectrumManagement *t,
                                 const struct dot11_spectrum_source *source);
void dot11_mib_get_radio_measurement(struct dot11RadioMeasurement *t,
                                     const struct dot11_rm_source *source);
void dot11_mib_get_auth_algorithms(struct dot11AuthenticationAlgorithms *t,
                                   const struct dot11_lsta_mib *lsta,
                                   const struct dot11_rsna_mib *rsna);
void dot11_mib_get_privacy(struct dot11Privacy *t, const struct dot11_lmac_mib *lmac,
                           const struct dot11_lsta_mib *lsta,
                           const struct dot11_auth_config *auth);
// Returns the group cipher's key size: 32 TKIP, 16 CCMP, else 0.
unsigned dot11_mib_get_rsna_config(struct dot11RSNAConfig *t, const struct dot11_lmac_mib *lmac,
                                   const struct dot11_lsta_mib *lsta,
                                   const struct dot11_hmac_mib *hmac,
                                   const struct dot11_hsta_mib *hsta,
                                   const struct dot11_auth_config *auth,
                                   const struct dot11_rsna_mib *rsna);
// Rows of the configured (non-zero) slots, in slot order; returns their count.
size_t dot11_mib_get_pairwise_ciphers(struct dot11RSNAConfigPairwiseCiphers *rows,
                                      const struct dot11_auth_config *auth, size_t capacity);
// Works like dot11_mib_get_pairwise_ciphers: empty slots are skipped, so slots 0 and 2 in use
// become rows 0 and 1. Use the returned count as the loop limit.
size_t dot11_mib_get_akm_suites(struct dot11RSNAConfigAuthenticationSuites *rows,
                                const struct dot11_auth_config *auth, size_t capacity);
void dot11_mib_get_ft_config(struct dot11FastBSSTransitionConfig *t,
                             const struct dot11_auth_config *auth);
// Merges (maximum) the BSS and station counts of the low-level and the
// high-level MAC into the table.
void dot11_mib_get_counters(struct dot11Counters *t, const struct dot11_lmac_mib *lmac,
                            const struct dot11_hmac_mib *hmac, const struct dot11_lsta_mib *lsta,
                            const struct dot11_hsta_mib *hsta);
// The table type comes from dot11_rsna_stats.h and not from this header. The low-level MAC records
// are not among its sources, so a call with nothing but those has no place here.
void dot11_mib_get_rsna_stats(struct dot11RSNAStats *t, const struct dot11_hmac_mib *hmac,
                              const struct dot11_auth_config *auth,
                              const struct dot11_hsta_mib *hsta,
                              const struct dot11_rsna_mib *rsna);

// Folds the given tables (each optional) back into a station record: every
// field that the getters read from a station record is written back, except
// dot11SpectrumManagementRequired and dot11HEPSRbasedSRSupportImplemented.
// A non-zero `ppe_count` copies min(count, 32) rows and stores that count.
void dot11_mib_set_lsta(struct dot11_lsta_mib *lsta, const struct dot11BSSId *bssid,
                        const struct dot11StationConfig *sc,
                        const struct dot11HTStationConfig *ht,
                        const struct dot11VHTStationConfig *vht,
                        const struct dot11HEStationConfig *he,
                        const struct dot11VHTTransmitBeamformingConfig *vht_txbf,
                        const struct dot11HETransmitBeamformingConfig *he_txbf,
                        const struct dot11Operation *op, const struct dot11PhyHRDSSS *hrdsss,
                        const struct dot11PhyERP *erp, const struct dot11PhyHT *phy_ht,
                        const struct dot11PhyVHT *phy_vht, const struct dot11PhyHE *phy_he,
                        const struct dot11AuthenticationAlgorithms *alg,
                        const struct dot11Privacy *privacy, const struct dot11RSNAConfig *rsna,
                        const struct dot11Counters *counters, const struct dot11APSD *apsd,
                        const struct dot11PPEThresholdsMappingsTable *ppe, size_t ppe_count);

// a <- a op b, field by field.  Counts wrap; the time stamps take the later
// value (signed 32-bit difference); add and sub leave signal, rates and
// throughput alone, max takes the larger.
void dot11_counters_add(struct dot11Counters *a, const struct dot11Counters *b);
// For the activity between two snapshots, `a` must be the later one. Unsigned wrap keeps a
// difference right across an overflow: 10 minus 4294967290 is 16. The result is no pure
// difference, since its time stamps are still points in time and its signal and rates are those of
// `a`.
void dot11_counters_sub(struct dot11Counters *a, const struct dot11Counters *b);
// For two views of the same traffic, where adding would count it twice: 100 and 98 frames become
// 100, not 198. Applying the same record again changes nothing, which is not true of
// dot11_counters_add.
void dot11_counters_max(struct dot11Counters *a, const struct dot11Counters *b);

// ---- all tables at once, and which of them apply ----

enum dot11_mib_table : uint8_t {
    // The values are bit positions in the mask from dot11_mib_applicable, so the PHY HT table,
    // number 13, is tested with 1u << 13. The order is the same as that of the tables in
    // dot11_mib_tables.
    DOT11_MIB_STATION_CONFIG,
    DOT11_MIB_OPERATION,
    DOT11_MIB_BSSID,
    DOT11_MIB_MULTI_DOMAIN,
    DOT11_MIB_HT_STATION_CONFIG,
    DOT11_MIB_VHT_STATION_CONFIG,
    DOT11_MIB_VHT_TXBF_CONFIG,
    DOT11_MIB_HE_STATION_CONFIG,
    DOT11_MIB_HE_TXBF_CONFIG,
    DOT11_MIB_PHY_OPERATION,
    DOT11_MIB_PHY_HRDSSS,
    DOT11_MIB_PHY_OFDM,
    DOT11_MIB_PHY_ERP,
    DOT11_MIB_PHY_HT,
    DOT11_MIB_PHY_VHT,
    DOT11_MIB_PHY_HE,
    DOT11_MIB_PPE_THRESHOLDS,
    DOT11_MIB_APSD,
    DOT11_MIB_AP_EDCA,
    DOT11_MIB_EDCA,
    DOT11_MIB_SPECTRUM_MGMT,
    DOT11_MIB_RADIO_MEASUREMENT,
    DOT11_MIB_AUTH_ALGORITHMS,
    DOT11_MIB_PRIVACY,
    DOT11_MIB_RSNA_CONFIG,
    DOT11_MIB_PAIRWISE_CIPHERS,
    DOT11_MIB_AKM_SUITES,
    DOT11_MIB_FT_CONFIG,
    DOT11_MIB_COUNTERS,
    DOT11_MIB_RSNA_STATS,
    // Not a table but the number of them. It must stay last, and new tables go before it.
    DOT11_MIB_TABLE_COUNT,
};
// Fails when a table is added or removed, as a reminder that the structure, dot11_mib_get_all and
// dot11_mib_applicable have to follow. The 32-bit mask has room for two more tables.
static_assert(DOT11_MIB_TABLE_COUNT == 30);

// Which records a set of tables was filled from (bit per record kind).
enum dot11_mib_record : uint8_t {
    // These are ready masks, unlike the table numbers above, and must not be shifted again. A PHY
    // and a low-level station record together give 0x01 | 0x10 = 0x11. The order follows the
    // parameters of dot11_mib_get_all.
    DOT11_MIB_REC_PHY = 1u << 0,
    DOT11_MIB_REC_LMAC = 1u << 1,
    DOT11_MIB_REC_HMAC = 1u << 2,
    DOT11_MIB_REC_AUTH = 1u << 3,
    DOT11_MIB_REC_LSTA = 1u << 4,
    DOT11_MIB_REC_HSTA = 1u << 5,
    DOT11_MIB_REC_RSNA = 1u << 6,
};

// Every table, filled by dot11_mib_get_all.
struct dot11_mib_tables {
    // Separates a missing record from a record full of zeros, which the tables alone cannot do.
    // Pass it to dot11_mib_applicable with stationConfig and phyOperation of the same structure,
    // as a mixture would describe no real set of records.
    unsigned records; // enum dot11_mib_record bits
    struct dot11StationConfig stationConfig;
    struct dot11Operation operation;
    struct dot11BSSId bssId;
    // Has no count beside it, unlike the other tables whose number of rows varies. The first row
    // with a zero channel count, or the end of the array, ends it.
    struct dot11MultiDomainCapability multiDomain[DOT11_MIB_MULTI_DOMAIN_ROWS];
    struct dot11HTStationConfig htStationConfig;
    struct dot11VHTStationConfig vhtStationConfig;
    struct dot11VHTTransmitBeamformingConfig vhtTxbfConfig;
    struct dot11HEStationConfig heStationConfig;
    struct dot11HETransmitBeamformingConfig heTxbfConfig;
    struct dot11PhyOperation phyOperation;
    struct dot11PhyHRDSSS phyHRDSSS;
    struct dot11PhyOFDM phyOFDM;
    struct dot11PhyERP phyERP;
    struct dot11PhyHT phyHT;
    struct dot11PhyVHT phyVHT;
    struct dot11PhyHE phyHE;
    struct dot11PPEThresholdsMappingsTable ppe[DOT11_MIB_PPE_ROWS];
    // Valid rows at the start of `ppe`. It comes from the last record applied, so it is not a sum
    // over the low-level MAC and station records.
    size_t ppeCount;
    struct dot11APSD apsd;
    struct dot11APEDCA apEdca[DOT11_MIB_EDCA_ROWS];
    struct dot11EDCA edca[DOT11_MIB_EDCA_ROWS];
    struct dot11SpectrumManagement spectrumManagement;
    struct dot11RadioMeasurement radioMeasurement;
    struct dot11AuthenticationAlgorithms authenticationAlgorithms;
    struct dot11Privacy privacy;
    struct dot11RSNAConfig rsnaConfig;
    struct dot11RSNAConfigPairwiseCiphers pairwise[DOT11_MIB_PAIRWISE_ROWS];
    // Valid rows at the start of `pairwise`; 0 when no cipher is configured or no authentication
    // record was given.
    size_t pairwiseCount;
    struct dot11RSNAConfigAuthenticationSuites akm[DOT11_MIB_AKM_ROWS];
    size_t akmCount;
    struct dot11FastBSSTransitionConfig ftConfig;
    // A copy for display, merged from the MAC and station records at the time of the call. It does
    // not follow later changes, so call dot11_mib_get_all again for current numbers.
    struct dot11Counters counters;
    struct dot11RSNAStats rsnaStats;
};

// Zeroes every table and runs every getter with the records given (each may
// be null).
void dot11_mib_get_all(struct dot11_mib_tables *t, const struct dot11_phy_mib *phy,
                       const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                       const struct dot11_auth_config *auth, const struct dot11_lsta_mib *lsta,
                       const struct dot11_hsta_mib *hsta, const struct dot11_rsna_mib *rsna);

// Bit set (1 << enum dot11_mib_table) of the tables that describe the records
// the station configuration and PHY operation tables were filled from.
uint32_t dot11_mib_applicable(const struct dot11StationConfig *sc,
                              const struct dot11PhyOperation *phy_op, unsigned records);

// Key size in octets of a cipher suite: 32 TKIP, 16 CCMP, else 0.
unsigned dot11_cipher_key_size(uint32_t suite);
