// Management records of a radio, its BSSs, their stations and authenticators.
//
// These records head the library objects that own them and travel whole in
// the control messages of both daemons, so each is a wire format: little-endian,
// no implicit padding, every reserved byte zero.  The static_asserts below pin
// the layout byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

// One access category's EDCA parameters (AP's own and advertised tables).
struct dot11_edca_entry {
    uint16_t CWmin;
    uint16_t CWmax;
    uint16_t AIFSN;
    uint16_t TXOPLimit;    // units of 32 microseconds
    uint16_t MSDULifetime; // TU
};
// Five 16-bit members need only two-byte alignment, so a table of four takes 40 bytes and can
// start at any even offset, such as 94 in the radio record and 368 in the low-level MAC record.
static_assert(sizeof(struct dot11_edca_entry) == 10);

// The values are the access category indexes of 802.11, which are not in priority order:
// background is 1 but ranks below best effort, which is 0. Do not compare them to find the more
// urgent category.
enum dot11_ac : uint8_t { DOT11_AC_BE = 0, DOT11_AC_BK = 1, DOT11_AC_VI = 2, DOT11_AC_VO = 3 };

// A channel triplet of the multi-domain capability; a zero count ends the list.
struct dot11_triplet {
    // The lists built from this type have 16 slots, so a full one has no zero count to end it. A
    // reader has to stop after 16 entries as well as at a zero count.
    uint8_t firstChannel;
    uint8_t numberOfChannels;
    // Signed, and finer than whole dBm: 20 dBm is stored as 2000 and -1.5 dBm as -150.
    int16_t maximumTransmitPowerLevel; // hundredths of a dBm
};
static_assert(sizeof(struct dot11_triplet) == 4);

// Byte-sized members are grouped so that the wider ones fall on their natural alignment without
// gaps: the 32-bit state word lands on 88. A member inserted anywhere moves those behind it and
// changes the message format for both daemons.
struct dot11_phy_mib {
    uint8_t dot11StationID[6];
    char dot11ManufacturerID[32];
    char dot11ProductID[32];
    // Four bytes from offset 70 end at 74, which is even, so the 16-bit threshold can follow
    // directly.
    char dot11CountryString[4];
    uint16_t dot11RTSThreshold;
    // In TU of 1024 microseconds, as in the 802.11 MIB: a period of 100 is 102.4 ms, not 100 ms.
    uint16_t dot11BeaconPeriod;
    // Counted in beacon intervals: with a beacon period of 100 TU, a value of 3 puts a DTIM on the
    // air every 300 TU.
    uint8_t dot11DTIMPeriod;
    uint8_t dot11ShortRetryLimit;
    uint8_t dot11LongRetryLimit;
    uint8_t dot11CurrentFrequency;
    uint8_t dot11CurrentPrimaryChannel;
    uint8_t dot11CurrentSecondaryChannel;
    uint8_t dot11CurrentChannelCenterFrequencyIndex0;
    uint8_t dot11CurrentChannelCenterFrequencyIndex1;
    int16_t dot11CurrentTransmitPowerLevel;
    // Packed word: channel width in bits 1-3, PHY type in bits 4-7, HT protection in bits 8-9 and
    // further flags above. Change one field by clearing its mask first, or the old value is ORed
    // into the new one.
    uint32_t phyState;
    // Only five flag bits exist; 16 bits keep the EDCA table at 94 and the record at 136.
    uint16_t vhtState;
    struct dot11_edca_entry dot11APEDCATable[4];
    // The table ends at 134 and the 32-bit state word makes the record's size a multiple of 4.
    // Without this member the compiler would add the same two bytes as unnamed padding: the size
    // assert would still hold, but the bytes sent could have any value.
    uint16_t _reserved134;
};

// phyState fields.
#define DOT11_PHY_CHANNEL_WIDTH_SHIFT 1
// The mask is already shifted, so a value is read as (phyState & mask) >> shift. With bits 1-3 set
// to 2, phyState & 0x0E is 4, and shifting right by 1 gives 2 back.
#define DOT11_PHY_CHANNEL_WIDTH_MASK (7u << 1)
#define DOT11_PHY_TYPE_SHIFT 4
#define DOT11_PHY_TYPE_MASK (15u << 4)
#define DOT11_PHY_HT_PROTECTION_SHIFT 8
// Two bits give four values, the number of protection modes in the HT Operation element. Both bits
// lie inside DOT11_PHY_STATE_DYNAMIC, so this field is computed at run time and not configured.
#define DOT11_PHY_HT_PROTECTION_MASK (3u << 8)
// Bit 24 lies just above the highest bit of DOT11_PHY_STATE_DYNAMIC, which is bit 23, so it is not
// one of the computed protection bits.
#define DOT11_PHY_FORTY_MHZ_ACTIVATED (1u << 24)
// Protection bits computed by the PHY state; a Tune-PHY never sets them.
#define DOT11_PHY_STATE_DYNAMIC 0x00879300u

// Holds the BSS-wide settings, counters and capabilities of the low-level MAC in one block of 472
// bytes. The 64-bit counters give it eight-byte alignment, and 472 is 59 times 8, so no padding
// follows the last array. Station records repeat many of these names at other offsets, so copy
// between the two field by field.
struct dot11_lmac_mib {
    uint8_t dot11StationID[6];
    uint16_t dot11AuthenticationResponseTimeout;
    uint16_t dot11AssociationResponseTimeout;
    uint8_t dot11MaxTransmitMSDULifetime;
    uint8_t idleProbeLimit;
    // In units of 1000 TU, as in the BSS Max Idle Period element. dot11_ktu_to_sec turns 300 into
    // 307 seconds; the product for large values passes 32 bits, which is why that helper
    // multiplies in 64.
    uint16_t dot11BssMaxIdlePeriod;
    // This and the next field are reason codes; the three after them are status codes. The two
    // number spaces differ: 17 as a status means the access point cannot take more stations, while
    // as a reason it reports a mismatched element in the 4-way handshake.
    uint16_t dot11DisassociateReason;
    uint16_t dot11DeauthenticateReason;
    uint16_t dot11AuthenticateFailStatus;
    uint16_t dot11AssociateFailStatus;
    uint16_t dot11ReassociateFailStatus;
    uint16_t dot11AssociatedStationCount;
    // Reserved members are named after their byte offset. This one fills 26 and 27 so that the
    // 32-bit counters start at 28; when the layout changes, the names have to follow.
    uint16_t _reserved26;
    uint32_t dot11ReceivedFragmentCount;
    uint32_t dot11TransmittedFragmentCount;
    uint32_t dot11GroupTransmittedFrameCount;
    uint32_t dot11FailedCount;
    uint32_t dot11RetryCount;
    // Five 32-bit counters from 28 end exactly at 48, a multiple of 8. The offset therefore stays
    // the same on ABIs that align 64-bit integers to four bytes and on those that align them to
    // eight.
    uint64_t dot11ReceivedFragmentOctets;
    uint64_t dot11TransmittedFragmentOctets;
    // A suite selector is a three-byte OUI and a one-byte type, so it fits one 32-bit word.
    uint32_t dot11RSNAGroupCipherSelected;
    char dot11CountryString[4];
    // One byte per rate in units of 500 kbit/s, with bit 7 marking a basic rate: 0x82 is a basic 1
    // Mbit/s and 0x0C an optional 6 Mbit/s. Only the first rateCount bytes count. On the air the
    // Supported Rates element holds eight, so a full set of twelve continues in the Extended
    // Supported Rates element.
    uint8_t dot11OperationalRateSet[12];
    uint8_t rateCount;
    uint8_t dot11HTOperationalMCSSet[76];
    // The 76-byte array from 85 ends on the odd offset 161; one byte brings the next 16-bit member
    // to 162.
    uint8_t _reserved161;
    uint16_t dot11HighestSupportedDataRate;
    // One byte for each of eight spatial streams, whereas the VHT elements pack the same eight
    // entries as two bits each into a 16-bit map. The two forms cannot be copied onto each other.
    uint8_t dot11VHTRxVHTMCSMap[8];
    uint16_t dot11VHTRxHighestDataRateSupported;
    uint8_t dot11VHTTxVHTMCSMap[8];
    uint16_t dot11VHTTxHighestDataRateSupported;
    uint8_t dot11VHTOBSSScanCount;
    uint8_t _reserved185;
    // The scan parameters from here to the active total are neither in the order nor all in the
    // widths of the Overlapping BSS Scan Parameters element. That element starts with the passive
    // dwell and uses two bytes for the delay factor and the activity threshold, which take one
    // each here, so it has to be written field by field.
    uint16_t dot11BSSWidthTriggerScanInterval;
    uint8_t dot11BSSWidthChannelTransitionDelayFactor;
    uint8_t dot11OBSSScanActivityThreshold;
    uint16_t dot11OBSSScanPassiveDwell;
    uint16_t dot11OBSSScanActiveDwell;
    uint16_t dot11OBSSScanPassiveTotalPerChannel;
    uint16_t dot11OBSSScanActiveTotalPerChannel;
    uint16_t bssOptions;
    uint32_t macOptions;
    uint32_t htVhtOptions;
    uint32_t vhtHeOptions;
    uint32_t heMacOptions;
    uint32_t hePhyOptions;
    uint32_t hePhyOptions2;
    uint16_t heBeamformingOptions;
    uint8_t heParams[16];
    // The 16 bytes before it end at 242, and the following 32-bit word needs 244.
    uint16_t _reserved242;
    uint32_t heParamWord;
    int8_t heSignedParams[4];
    uint8_t heUnsignedParams[2];
    // The first index picks width and direction, the second one of eight entries: heMCSMaps[2] is
    // receive at 160 MHz and heMCSMaps[3] transmit at 160 MHz. The 48 bytes run from 254 to 302.
    uint8_t heMCSMaps[6][8]; // Rx/Tx 0-80 MHz, Rx/Tx 160 MHz, Rx/Tx 80+80 MHz
    uint16_t domainOptions;
    // Sixteen triplets of four bytes fill 304 to 368, where the EDCA table begins.
    struct dot11_triplet dot11MultiDomainCapability[16];
    struct dot11_edca_entry dot11EDCATable[4];
    uint16_t ppeThresholds[32];
};

// Matches the literal 12 in the rate arrays of the BSS and station records as well as
// DOT11_LEGACY_RATES. The arrays do not use this macro, so changing it alone does not resize them.
#define DOT11_LMAC_MAX_RATES 12

// bssOptions bits.
#define DOT11_BSS_PRIVACY (1u << 1)
#define DOT11_BSS_HT_REQUIRED (1u << 2)
#define DOT11_BSS_VHT_REQUIRED (1u << 3)

// domainOptions: ppeThresholdCount in bits 6-11.
#define DOT11_DOMAIN_PPE_COUNT_SHIFT 6
// A count of 5 is stored as 5 << 6, or 0x140. The six bits can express 63 while ppeThresholds has
// 32 entries, so the count must stay at 32 or below.
#define DOT11_DOMAIN_PPE_COUNT_MASK (63u << 6)

// The high-level MAC's view of the BSS. Names shared with the low-level record sit elsewhere, for
// instance dot11AssociatedStationCount at 20 here and at 24 there, so neither record can be read
// through the other's type.
struct dot11_hmac_mib {
    uint8_t dot11StationID[6];
    uint16_t dot11MaxTransmitMPDULength;
    uint16_t dot11FragmentationThreshold;
    uint16_t dot11DisassociateReason;
    uint16_t dot11DeauthenticateReason;
    uint16_t dot11AuthenticateFailStatus;
    uint16_t dot11AssociateFailStatus;
    uint16_t dot11ReassociateFailStatus;
    uint16_t dot11AssociatedStationCount;
    uint16_t _reserved22;
    uint32_t dot11ReceivedFragmentCount;
    uint32_t dot11ReceivedFrameCount;
    uint32_t dot11ReceivedAMSDUCount;
    uint32_t dot11ReceivedOctetsInAMSDUCount;
    uint32_t dot11TransmittedFragmentCount;
    uint32_t dot11TransmittedFrameCount;
    uint32_t dot11GroupTransmittedFrameCount;
    uint32_t dot11TransmittedAMSDUCount;
    uint32_t dot11TransmittedOctetsInAMSDUCount;
    uint32_t dot11FrameDuplicateCount;
    uint32_t dot11QosDiscardedFragmentCount;
    // The counters end at 68 and the 64-bit octet counters need a multiple of 8, hence four bytes
    // up to 72.
    uint32_t _reserved68;
    uint64_t dot11ReceivedFragmentOctets;
    uint64_t dot11TransmittedFragmentOctets;
    // The seven cipher error counters from here on appear in the same order in dot11_hsta_mib,
    // starting at 68 there and at 88 here. TKIP MIC failures reported by the remote side are kept
    // in the authenticator records instead.
    uint32_t dot11RSNAStatsTKIPReplays;
    uint32_t dot11RSNAStatsTKIPICVErrors;
    uint32_t dot11RSNAStatsTKIPLocalMICFailures;
    uint32_t dot11RSNAStatsCCMPReplays;
    uint32_t dot11RSNAStatsCCMPDecryptErrors;
    uint32_t dot11RSNAStatsCMACReplays;
    uint32_t dot11RSNAStatsBIPMICErrors;
    uint32_t dot11RSNAGroupCipherSelected;
    uint32_t hmacOptions;
    // Rounds 124 up to 128, the next multiple of the eight-byte alignment, with bytes that have a
    // name and can be zeroed.
    uint32_t _reserved124;
};

// hmacOptions bits.
#define DOT11_HMAC_BSS_TYPE_AP (1u << 0)
#define DOT11_HMAC_HT (1u << 1)
#define DOT11_HMAC_QOS (1u << 2)
#define DOT11_HMAC_RSNA (1u << 3)
#define DOT11_HMAC_AMSDU_ACTIVATED (1u << 4)
// One bit is enough because the HT Capabilities element offers just two A-MSDU limits, 3839 and
// 7935 bytes.
#define DOT11_HMAC_MAX_AMSDU_LENGTH (1u << 5)
// SPP A-MSDUs include the A-MSDU Present bit in the data authenticated by CCMP, so both ends must
// compute it the same way. That is why ability and insistence are separate bits.
#define DOT11_HMAC_SPP_AMSDU_CAPABLE (1u << 6)
#define DOT11_HMAC_SPP_AMSDU_REQUIRED (1u << 7)

// What the low-level MAC knows about one station: identity, association, traffic counters and the
// capabilities parsed from its requests. It has much the same capability fields as the BSS record,
// but the option words are divided differently, so a bit position from one must not be applied to
// the other.
struct dot11_lsta_mib {
    uint8_t dot11StationID[6];
    uint8_t dot11APMacAddress[6];
    // Room for the 32-byte maximum and one more byte. An SSID may contain zero bytes, so its
    // length comes from ssidLength and not from a string function.
    char dot11DesiredSSID[33];
    uint8_t ssidLength;
    uint8_t dot11AuthenticationAlgorithm;
    uint8_t _reserved47;
    // Valid AIDs are 1 to DOT11_AID_MAX, so 0 cannot name an associated station. The BSS tracks
    // them in 63 words of 32 bits: bits 0 to 2007 are 2008 bits, which need 62.75 words.
    uint16_t dot11AssociateID;
    uint16_t dot11AuthenticationResponseTimeout;
    uint16_t dot11AssociationResponseTimeout;
    // Counted in beacon intervals: 10 at a beacon period of 100 TU is 1000 TU, which
    // dot11_tu_to_ms converts to 1024 ms.
    uint16_t dot11ListenInterval;
    uint16_t dot11BssMaxIdlePeriod;
    uint16_t inactivityPeriod;
    uint16_t dot11DisassociateReason;
    uint16_t dot11DeauthenticateReason;
    uint16_t dot11AuthenticateFailStatus;
    uint16_t dot11AssociateFailStatus;
    uint16_t dot11ReassociateFailStatus;
    uint16_t _reserved70;
    uint32_t dot11ReceivedFragmentCount;
    uint32_t dot11TransmittedFragmentCount;
    uint32_t dot11GroupTransmittedFrameCount;
    uint32_t dot11FailedCount;
    uint32_t dot11RetryCount;
    uint32_t _reserved92;
    uint64_t dot11ReceivedFragmentOctets;
    uint64_t dot11TransmittedFragmentOctets;
    uint32_t dot11ReceiveTimeStamp;
    int8_t dot11ReceiveSignalLevel;
    // The one-byte signal level ends at 117; three bytes take the next 32-bit member to 120.
    uint8_t _reserved117[3];
    uint32_t dot11ReceiveDataRate;
    uint32_t dot11TransmitTimeStamp;
    uint32_t dot11TransmitDataRate;
    uint32_t dot11EstimatedThroughput;
    uint32_t dot11RSNAPairwiseCipherSelected;
    uint32_t dot11RSNAGroupCipherSelected;
    uint8_t dot11OperationalRateSet[12];
    uint8_t rateCount;
    uint8_t dot11HTOperationalMCSSet[76];
    uint8_t _reserved233;
    uint16_t dot11HighestSupportedDataRate;
    uint8_t dot11VHTRxVHTMCSMap[8];
    uint16_t dot11VHTRxHighestDataRateSupported;
    uint8_t dot11VHTTxVHTMCSMap[8];
    uint16_t dot11VHTTxHighestDataRateSupported;
    uint32_t staOptions;
    uint32_t htVhtOptions;
    // On a little-endian host the upper half is the two bytes at offset 266, so a 16-bit store
    // there leaves bits 0-15 as they were. Moving a flag across the bit 16 boundary would put it
    // in reach of that store.
    uint32_t vhtQosOptions; // bits 16-31 are written as one u16 by the QoS/WMM parsers
    uint32_t heMacOptions;
    uint32_t heMacPhyOptions;
    uint32_t hePhyOptions;
    uint32_t heBeamformingOptions;
    uint16_t hePpeOptions;
    uint8_t heParams[16];
    uint16_t _reserved302;
    uint32_t heParamWord;
    int8_t heSignedParams[4];
    uint8_t heUnsignedParams[2];
    uint8_t heMCSMaps[6][8];
    uint16_t ppeThresholds[32];
    // The thresholds end at 426 and the eight-byte alignment asks for 432, so six bytes are named
    // here instead of being left to the compiler.
    uint8_t _reserved426[6];
};

// Per-station record of the high-level MAC. It carries no rate or MCS sets; what it keeps of the
// negotiated features is in hstaOptions.
struct dot11_hsta_mib {
    uint8_t dot11StationID[6];
    uint8_t dot11APMacAddress[6];
    uint16_t dot11DisassociateReason;
    uint16_t dot11DeauthenticateReason;
    uint16_t dot11AuthenticateFailStatus;
    uint16_t dot11AssociateFailStatus;
    uint16_t dot11ReassociateFailStatus;
    uint16_t _reserved22;
    uint32_t dot11ReceivedFragmentCount;
    uint32_t dot11ReceivedFrameCount;
    uint32_t dot11ReceivedAMSDUCount;
    uint32_t dot11ReceivedOctetsInAMSDUCount;
    uint32_t dot11TransmittedFragmentCount;
    uint32_t dot11TransmittedFrameCount;
    uint32_t dot11GroupTransmittedFrameCount;
    uint32_t dot11TransmittedAMSDUCount;
    uint32_t dot11TransmittedOctetsInAMSDUCount;
    uint32_t dot11FrameDuplicateCount;
    uint32_t dot11QosDiscardedFragmentCount;
    uint32_t dot11RSNAStatsTKIPReplays;
    uint32_t dot11RSNAStatsTKIPICVErrors;
    uint32_t dot11RSNAStatsTKIPLocalMICFailures;
    uint32_t dot11RSNAStatsCCMPReplays;
    uint32_t dot11RSNAStatsCCMPDecryptErrors;
    uint32_t dot11RSNAStatsCMACReplays;
    uint32_t dot11RSNAStatsBIPMICErrors;
    uint64_t dot11ReceivedFragmentOctets;
    uint64_t dot11TransmittedFragmentOctets;
    uint32_t dot11ReceiveTimeStamp;
    uint32_t dot11TransmitTimeStamp;
    uint32_t dot11RSNAPairwiseCipherSelected;
    uint32_t dot11RSNAGroupCipherSelected;
    uint32_t hstaOptions;
    // Takes the record from 132 to 136, a multiple of 8.
    uint32_t _reserved132;
};

// hstaOptions bits.
#define DOT11_HSTA_HT (1u << 0)
// HT and QoS sit one bit lower here than in hmacOptions, as do the A-MSDU flags: QoS is 0x02 here
// and 0x04 there. Translate flag by flag; copying the word would turn one feature into another.
#define DOT11_HSTA_QOS (1u << 1)
#define DOT11_HSTA_PROTECTED (1u << 2)
#define DOT11_HSTA_AMSDU_ACTIVATED (1u << 3)
#define DOT11_HSTA_MAX_AMSDU_LENGTH (1u << 4)
#define DOT11_HSTA_SPP_AMSDU_CAPABLE (1u << 5)
#define DOT11_HSTA_SPP_AMSDU_REQUIRED (1u << 6)
#define DOT11_HSTA_KEEP (1u << 7)

// Mixes configuration with run-time state. The run-time part is the five codes at 42 to 51, the
// block from the requested suites to the handshake failure counter at 164 to 215, and one bit of
// authOptions. Assigning the whole struct would overwrite it, so new settings go through
// dot11_auth_config_apply.
struct dot11_auth_config {
    uint8_t dot11StationID[6];
    char dot11DesiredSSID[33];
    uint8_t ssidLength;
    uint16_t dot11BssMaxIdlePeriod;
    uint16_t dot11DisassociateReason;
    uint16_t dot11DeauthenticateReason;
    uint16_t dot11AuthenticateFailStatus;
    uint16_t dot11AssociateFailStatus;
    uint16_t dot11ReassociateFailStatus;
    uint32_t dot11RSNAConfigGroupCipher;
    uint32_t dot11RSNAConfigGroupRekeyTime;
    uint32_t dot11RSNAConfigGroupRekeyPackets;
    uint8_t dot11RSNAConfigGroupUpdateCount;
    uint8_t _reserved65[3];
    uint32_t dot11RSNAConfigPairwiseCipher[4];
    uint32_t dot11RSNAConfigAuthenticationSuite[8];
    uint8_t dot11RSNAConfigPairwiseUpdateCount;
    // The 32-byte key itself, as long as DOT11_PMK_LEN, and not a passphrase. Being a byte array
    // it can start at the odd offset 117. dot11_auth_config_clear_psk zeroes this field alone, so
    // another secret added to the record would need clearing there too.
    uint8_t dot11RSNAConfigPSKValue[32];
    uint8_t _reserved149[3];
    uint32_t dot11RSNAConfigPMKLifetime;
    // A percentage of the PMK lifetime in the 802.11 MIB: 70 with a lifetime of 43200 seconds asks
    // for reauthentication after 30240 seconds.
    uint8_t dot11RSNAConfigPMKReauthThreshold;
    uint8_t dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented;
    uint8_t dot11RSNAConfigPMKIDCacheSize;
    uint8_t _reserved159;
    uint32_t dot11RSNAConfigSATimeout;
    // Start of the run-time block that dot11_auth_config_apply keeps; configuration resumes at the
    // mobility domain. A new member placed in between needs a decision in that function.
    uint32_t dot11RSNAAuthenticationSuiteRequested;
    uint32_t dot11RSNAPairwiseCipherRequested;
    uint32_t dot11RSNAGroupCipherRequested;
    uint32_t dot11RSNAAuthenticationSuiteSelected;
    uint32_t dot11RSNAPairwiseCipherSelected;
    uint32_t dot11RSNAGroupCipherSelected;
    uint8_t dot11RSNAPMKIDUsed[16];
    uint32_t dot11RSNAStatsTKIPRemoteMICFailures;
    uint32_t dot11RSNATKIPCounterMeasuresInvoked;
    uint32_t dot11RSNA4WayHandshakeFailures;
    uint16_t dot11FTMobilityDomainID;
    // Room for DOT11_R0KH_ID_MAX bytes and one more. The length next to it has to be 1 to 48 for
    // FT: with 0, dot11_derive_pmkr0 returns -1 and no FT keys are derived.
    char dot11FTR0KeyHolderID[49];
    uint8_t r0khIdLength;
    uint32_t dot11FTR0KeyLifetime;
    uint32_t dot11FTReassociationDeadline; // TU
    uint32_t authOptions;
};

// authOptions bits.
#define DOT11_AUTH_RSNA_IMPLEMENTED (1u << 0)
#define DOT11_AUTH_PREAUTH_IMPLEMENTED (1u << 1)
#define DOT11_AUTH_FT_IMPLEMENTED (1u << 2)
#define DOT11_AUTH_RSNA_ACTIVATED (1u << 3)
#define DOT11_AUTH_REKEY_METHOD_SHIFT 4
// Bits 4-6, or 0x70, hold a number from 0 to 7 and not three flags. The strict flag is the
// separate bit 7 above them.
#define DOT11_AUTH_REKEY_METHOD_MASK (7u << 4)
#define DOT11_AUTH_REKEY_STRICT (1u << 7)
#define DOT11_AUTH_PREAUTH_ACTIVATED (1u << 8)
// The one named bit missing from DOT11_AUTH_CONFIG_OPTIONS: bits 0 to 14 make 0x7fff, and taking
// away 0x200 leaves 0x7dff. Applying a configuration therefore does not change it.
#define DOT11_AUTH_PMKID_CACHED (1u << 9) // run time
#define DOT11_AUTH_FT_ACTIVATED (1u << 10)
#define DOT11_AUTH_FT_OVER_DS (1u << 11)
#define DOT11_AUTH_FT_RESOURCE_REQUEST (1u << 12)
#define DOT11_AUTH_SPP_AMSDU_CAPABLE (1u << 13)
// The highest bit the configuration mask covers. An option added at bit 15 would not be copied by
// dot11_auth_config_apply until the mask grows with it.
#define DOT11_AUTH_SPP_AMSDU_REQUIRED (1u << 14)
// The configuration bits that dot11_auth_config_apply copies.
#define DOT11_AUTH_CONFIG_OPTIONS 0x7dffu

// The authenticator's record of one station. dot11_derive_psk_pmksa reads the station address and
// the selected AKM and pairwise cipher from it by name, so those three must be set before the PSK
// security association is derived.
struct dot11_rsna_mib {
    uint8_t dot11StationID[6];
    uint8_t dot11APMacAddress[6];
    uint16_t dot11DisassociateReason;
    uint16_t dot11DeauthenticateReason;
    uint16_t dot11AuthenticateFailStatus;
    uint16_t dot11AssociateFailStatus;
    uint16_t dot11ReassociateFailStatus;
    uint8_t dot11AuthenticationAlgorithm;
    uint8_t _reserved23;
    uint32_t dot11RSNAAuthenticationSuiteRequested;
    uint32_t dot11RSNAPairwiseCipherRequested;
    uint32_t dot11RSNAGroupCipherRequested;
    // Chooses the key derivation: of the selectable AKMs, dot11_derive_psk_sa accepts 00-0F-AC:2,
    // :4 and :6 and 00-50-F2:2, and returns -1 for others without writing a key.
    uint32_t dot11RSNAAuthenticationSuiteSelected;
    uint32_t dot11RSNAPairwiseCipherSelected;
    uint32_t dot11RSNAGroupCipherSelected;
    uint32_t dot11RSNAStatsTKIPRemoteMICFailures;
    uint32_t dot11RSNA4WayHandshakeFailures;
    uint8_t dot11RSNAPMKIDUsed[16];
    uint32_t rsnaOptions;
};

// rsnaOptions bits.
#define DOT11_RSNA_PMKID_CACHED (1u << 0)
#define DOT11_RSNA_RSNA_IMPLEMENTED (1u << 1)
// QoS comes before HT here, the reverse of hstaOptions, while the three A-MSDU flags after them
// have the same positions, bits 4 to 6, in both words.
#define DOT11_RSNA_QOS (1u << 2)
#define DOT11_RSNA_HT (1u << 3)
#define DOT11_RSNA_MAX_AMSDU_LENGTH (1u << 4)
#define DOT11_RSNA_SPP_AMSDU_CAPABLE (1u << 5)
#define DOT11_RSNA_SPP_AMSDU_REQUIRED (1u << 6)

// Constant starting values for the radio, the two MAC halves and the authenticator; an owner has
// to copy one before changing it. No such defaults are declared for the station records.
extern const struct dot11_phy_mib dot11_default_phy_mib;
extern const struct dot11_lmac_mib dot11_default_lmac_mib;
extern const struct dot11_hmac_mib dot11_default_hmac_mib;
extern const struct dot11_auth_config dot11_default_auth_config;

// Copies the configuration fields of `source` onto `target` and keeps the
// target's run-time fields (codes, requested/selected suites, PMKID, counters,
// the PMKID-cached option).
void dot11_auth_config_apply(struct dot11_auth_config *target,
                             const struct dot11_auth_config *source);

// Zeroes the pre-shared key and nothing else: every copy of a configuration
// that goes to an unprivileged reader passes through here.
void dot11_auth_config_clear_psk(struct dot11_auth_config *config);

// Layouts, byte for byte.
#define DOT11_MIB_OFFSET(type, field, off) static_assert(offsetof(struct type, field) == (off))

// The size assert alone would miss two members of equal width changing places; the offset asserts
// after it catch that for the fields they list. The last table gives 94 + 40 + 2 = 136.
static_assert(sizeof(struct dot11_phy_mib) == 136);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11ManufacturerID, 6);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11ProductID, 38);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11CountryString, 70);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11RTSThreshold, 74);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11BeaconPeriod, 76);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11DTIMPeriod, 78);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11ShortRetryLimit, 79);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11LongRetryLimit, 80);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11CurrentFrequency, 81);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11CurrentPrimaryChannel, 82);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11CurrentSecondaryChannel, 83);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11CurrentChannelCenterFrequencyIndex0, 84);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11CurrentChannelCenterFrequencyIndex1, 85);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11CurrentTransmitPowerLevel, 86);
DOT11_MIB_OFFSET(dot11_phy_mib, phyState, 88);
DOT11_MIB_OFFSET(dot11_phy_mib, vhtState, 92);
DOT11_MIB_OFFSET(dot11_phy_mib, dot11APEDCATable, 94);

// The last array closes the sum: 408 plus 32 times 2 is 472.
static_assert(sizeof(struct dot11_lmac_mib) == 472);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11AuthenticationResponseTimeout, 6);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11AssociationResponseTimeout, 8);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11MaxTransmitMSDULifetime, 10);
DOT11_MIB_OFFSET(dot11_lmac_mib, idleProbeLimit, 11);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11BssMaxIdlePeriod, 12);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11DisassociateReason, 14);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11DeauthenticateReason, 16);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11AuthenticateFailStatus, 18);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11AssociateFailStatus, 20);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11ReassociateFailStatus, 22);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11AssociatedStationCount, 24);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11ReceivedFragmentCount, 28);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11TransmittedFragmentCount, 32);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11GroupTransmittedFrameCount, 36);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11FailedCount, 40);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11RetryCount, 44);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11ReceivedFragmentOctets, 48);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11TransmittedFragmentOctets, 56);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11RSNAGroupCipherSelected, 64);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11CountryString, 68);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11OperationalRateSet, 72);
DOT11_MIB_OFFSET(dot11_lmac_mib, rateCount, 84);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11HTOperationalMCSSet, 85);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11HighestSupportedDataRate, 162);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11VHTRxVHTMCSMap, 164);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11VHTRxHighestDataRateSupported, 172);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11VHTTxVHTMCSMap, 174);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11VHTTxHighestDataRateSupported, 182);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11VHTOBSSScanCount, 184);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11BSSWidthTriggerScanInterval, 186);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11BSSWidthChannelTransitionDelayFactor, 188);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11OBSSScanActivityThreshold, 189);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11OBSSScanPassiveDwell, 190);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11OBSSScanActiveDwell, 192);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11OBSSScanPassiveTotalPerChannel, 194);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11OBSSScanActiveTotalPerChannel, 196);
DOT11_MIB_OFFSET(dot11_lmac_mib, bssOptions, 198);
DOT11_MIB_OFFSET(dot11_lmac_mib, macOptions, 200);
DOT11_MIB_OFFSET(dot11_lmac_mib, htVhtOptions, 204);
DOT11_MIB_OFFSET(dot11_lmac_mib, vhtHeOptions, 208);
DOT11_MIB_OFFSET(dot11_lmac_mib, heMacOptions, 212);
DOT11_MIB_OFFSET(dot11_lmac_mib, hePhyOptions, 216);
DOT11_MIB_OFFSET(dot11_lmac_mib, hePhyOptions2, 220);
DOT11_MIB_OFFSET(dot11_lmac_mib, heBeamformingOptions, 224);
DOT11_MIB_OFFSET(dot11_lmac_mib, heParams, 226);
DOT11_MIB_OFFSET(dot11_lmac_mib, heParamWord, 244);
DOT11_MIB_OFFSET(dot11_lmac_mib, heSignedParams, 248);
DOT11_MIB_OFFSET(dot11_lmac_mib, heUnsignedParams, 252);
DOT11_MIB_OFFSET(dot11_lmac_mib, heMCSMaps, 254);
DOT11_MIB_OFFSET(dot11_lmac_mib, domainOptions, 302);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11MultiDomainCapability, 304);
DOT11_MIB_OFFSET(dot11_lmac_mib, dot11EDCATable, 368);
DOT11_MIB_OFFSET(dot11_lmac_mib, ppeThresholds, 408);

// The option word at 120 and four reserved bytes make 128.
static_assert(sizeof(struct dot11_hmac_mib) == 128);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11MaxTransmitMPDULength, 6);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11FragmentationThreshold, 8);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11DisassociateReason, 10);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11DeauthenticateReason, 12);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11AuthenticateFailStatus, 14);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11AssociateFailStatus, 16);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11ReassociateFailStatus, 18);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11AssociatedStationCount, 20);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11ReceivedFragmentCount, 24);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11ReceivedFrameCount, 28);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11ReceivedAMSDUCount, 32);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11ReceivedOctetsInAMSDUCount, 36);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11TransmittedFragmentCount, 40);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11TransmittedFrameCount, 44);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11GroupTransmittedFrameCount, 48);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11TransmittedAMSDUCount, 52);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11TransmittedOctetsInAMSDUCount, 56);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11FrameDuplicateCount, 60);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11QosDiscardedFragmentCount, 64);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11ReceivedFragmentOctets, 72);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11TransmittedFragmentOctets, 80);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11RSNAStatsTKIPReplays, 88);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11RSNAStatsTKIPICVErrors, 92);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11RSNAStatsTKIPLocalMICFailures, 96);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11RSNAStatsCCMPReplays, 100);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11RSNAStatsCCMPDecryptErrors, 104);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11RSNAStatsCMACReplays, 108);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11RSNAStatsBIPMICErrors, 112);
DOT11_MIB_OFFSET(dot11_hmac_mib, dot11RSNAGroupCipherSelected, 116);
DOT11_MIB_OFFSET(dot11_hmac_mib, hmacOptions, 120);

static_assert(sizeof(struct dot11_lsta_mib) == 432);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11APMacAddress, 6);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11DesiredSSID, 12);
DOT11_MIB_OFFSET(dot11_lsta_mib, ssidLength, 45);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11AuthenticationAlgorithm, 46);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11AssociateID, 48);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11AuthenticationResponseTimeout, 50);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11AssociationResponseTimeout, 52);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11ListenInterval, 54);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11BssMaxIdlePeriod, 56);
DOT11_MIB_OFFSET(dot11_lsta_mib, inactivityPeriod, 58);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11DisassociateReason, 60);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11DeauthenticateReason, 62);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11AuthenticateFailStatus, 64);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11AssociateFailStatus, 66);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11ReassociateFailStatus, 68);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11ReceivedFragmentCount, 72);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11TransmittedFragmentCount, 76);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11GroupTransmittedFrameCount, 80);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11FailedCount, 84);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11RetryCount, 88);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11ReceivedFragmentOctets, 96);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11TransmittedFragmentOctets, 104);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11ReceiveTimeStamp, 112);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11ReceiveSignalLevel, 116);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11ReceiveDataRate, 120);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11TransmitTimeStamp, 124);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11TransmitDataRate, 128);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11EstimatedThroughput, 132);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11RSNAPairwiseCipherSelected, 136);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11RSNAGroupCipherSelected, 140);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11OperationalRateSet, 144);
DOT11_MIB_OFFSET(dot11_lsta_mib, rateCount, 156);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11HTOperationalMCSSet, 157);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11HighestSupportedDataRate, 234);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11VHTRxVHTMCSMap, 236);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11VHTRxHighestDataRateSupported, 244);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11VHTTxVHTMCSMap, 246);
DOT11_MIB_OFFSET(dot11_lsta_mib, dot11VHTTxHighestDataRateSupported, 254);
DOT11_MIB_OFFSET(dot11_lsta_mib, staOptions, 256);
DOT11_MIB_OFFSET(dot11_lsta_mib, htVhtOptions, 260);
DOT11_MIB_OFFSET(dot11_lsta_mib, vhtQosOptions, 264);
DOT11_MIB_OFFSET(dot11_lsta_mib, heMacOptions, 268);
DOT11_MIB_OFFSET(dot11_lsta_mib, heMacPhyOptions, 272);
DOT11_MIB_OFFSET(dot11_lsta_mib, hePhyOptions, 276);
DOT11_MIB_OFFSET(dot11_lsta_mib, heBeamformingOptions, 280);
DOT11_MIB_OFFSET(dot11_lsta_mib, hePpeOptions, 284);
DOT11_MIB_OFFSET(dot11_lsta_mib, heParams, 286);
DOT11_MIB_OFFSET(dot11_lsta_mib, heParamWord, 304);
DOT11_MIB_OFFSET(dot11_lsta_mib, heSignedParams, 308);
DOT11_MIB_OFFSET(dot11_lsta_mib, heUnsignedParams, 312);
DOT11_MIB_OFFSET(dot11_lsta_mib, heMCSMaps, 314);
DOT11_MIB_OFFSET(dot11_lsta_mib, ppeThresholds, 362);
// Pins the start of the tail, 362 + 64 = 426. The size assert by itself would accept a shorter
// tail, since the compiler would pad it back to 432.
DOT11_MIB_OFFSET(dot11_lsta_mib, _reserved426, 426);

// Only selected offsets are pinned for this record, mostly the starts of runs. The eleven counters
// from 24 to 68 could change places without failing an assert, so keep their order by hand.
static_assert(sizeof(struct dot11_hsta_mib) == 136);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11APMacAddress, 6);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11DisassociateReason, 12);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11ReceivedFragmentCount, 24);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11RSNAStatsTKIPReplays, 68);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11ReceivedFragmentOctets, 96);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11TransmittedFragmentOctets, 104);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11ReceiveTimeStamp, 112);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11TransmitTimeStamp, 116);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11RSNAPairwiseCipherSelected, 120);
DOT11_MIB_OFFSET(dot11_hsta_mib, dot11RSNAGroupCipherSelected, 124);
DOT11_MIB_OFFSET(dot11_hsta_mib, hstaOptions, 128);

static_assert(sizeof(struct dot11_auth_config) == 280);
DOT11_MIB_OFFSET(dot11_auth_config, dot11DesiredSSID, 6);
DOT11_MIB_OFFSET(dot11_auth_config, ssidLength, 39);
DOT11_MIB_OFFSET(dot11_auth_config, dot11BssMaxIdlePeriod, 40);
DOT11_MIB_OFFSET(dot11_auth_config, dot11DisassociateReason, 42);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigGroupCipher, 52);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigGroupRekeyTime, 56);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigGroupRekeyPackets, 60);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigGroupUpdateCount, 64);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigPairwiseCipher, 68);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigAuthenticationSuite, 84);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigPairwiseUpdateCount, 116);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigPSKValue, 117);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigPMKLifetime, 152);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigPMKReauthThreshold, 156);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented, 157);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigPMKIDCacheSize, 158);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAConfigSATimeout, 160);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAAuthenticationSuiteRequested, 164);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAPairwiseCipherRequested, 168);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAGroupCipherRequested, 172);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAAuthenticationSuiteSelected, 176);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAPairwiseCipherSelected, 180);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAGroupCipherSelected, 184);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAPMKIDUsed, 188);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNAStatsTKIPRemoteMICFailures, 204);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNATKIPCounterMeasuresInvoked, 208);
DOT11_MIB_OFFSET(dot11_auth_config, dot11RSNA4WayHandshakeFailures, 212);
DOT11_MIB_OFFSET(dot11_auth_config, dot11FTMobilityDomainID, 216);
DOT11_MIB_OFFSET(dot11_auth_config, dot11FTR0KeyHolderID, 218);
// The 49-byte identifier from 218 ends at 267, and this single byte brings the next 32-bit member
// to 268 with no reserved byte needed.
DOT11_MIB_OFFSET(dot11_auth_config, r0khIdLength, 267);
DOT11_MIB_OFFSET(dot11_auth_config, dot11FTR0KeyLifetime, 268);
DOT11_MIB_OFFSET(dot11_auth_config, dot11FTReassociationDeadline, 272);
DOT11_MIB_OFFSET(dot11_auth_config, authOptions, 276);

// No member is wider than 32 bits, so a multiple of 4 is enough: the options at 72 end the record
// at 76 without a reserved tail.
static_assert(sizeof(struct dot11_rsna_mib) == 76);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11APMacAddress, 6);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11DisassociateReason, 12);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11AuthenticationAlgorithm, 22);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNAAuthenticationSuiteRequested, 24);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNAPairwiseCipherRequested, 28);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNAGroupCipherRequested, 32);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNAAuthenticationSuiteSelected, 36);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNAPairwiseCipherSelected, 40);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNAGroupCipherSelected, 44);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNAStatsTKIPRemoteMICFailures, 48);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNA4WayHandshakeFailures, 52);
DOT11_MIB_OFFSET(dot11_rsna_mib, dot11RSNAPMKIDUsed, 56);
DOT11_MIB_OFFSET(dot11_rsna_mib, rsnaOptions, 72);
