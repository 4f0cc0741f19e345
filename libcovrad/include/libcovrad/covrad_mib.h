// The management records of the control-plane daemon: one fixed record per
// object it manages (controller entries, the WAN port, the device, radios
// and their BSSes, services and their BSSes, flows, client survey entries,
// bindings).  They are the bodies of the local protocol and what the tool
// prints, copied byte for byte between the two programs, so every size and
// offset is fixed.  The records that the controller protocol library reads
// itself (controller entry, binding, SSID, counters, statistics) live in
// libcovra/covra_mib.h and are included here.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "libcovra/covra_mib.h"
#include "libvantreld/vtrd_mib.h"

// Enumerations (the record fields hold their values).  covraStatus,
// covraIndex and covraVisibility come with libcovra/covra_mib.h.

enum covraEvent : uint32_t {
    COVRA_EVENT_START = 0,
    COVRA_EVENT_UPDATE = 1,
    COVRA_EVENT_STOP = 2,
};

enum covraEnvironmentType : uint8_t {
    COVRA_ENVIRONMENT_AUTO = 0,
    COVRA_ENVIRONMENT_ANY = 1,
    COVRA_ENVIRONMENT_INDOOR = 2,
    COVRA_ENVIRONMENT_OUTDOOR = 3,
};

// The values work both as slot numbers of the per-band arrays and as bit numbers of
// covraSupportedBandSet, so renumbering a band would change the meaning of both.
enum covraFrequencyBand : uint8_t {
    COVRA_BAND_TVWS = 0,
    COVRA_BAND_900MHZ = 1,
    COVRA_BAND_2GHZ = 2,
    COVRA_BAND_3GHZ = 3,
    COVRA_BAND_5GHZ = 4,
    COVRA_BAND_60GHZ = 5,
};
// Bands 0..5; per-band arrays have this many slots, and a signed band
// field outside 0..5 (-1 = none) indexes none of them.
constexpr unsigned COVRA_NUM_BANDS = 6;
// Taking an int lets signed and unsigned band fields arrive with their value intact: an int8_t -1
// fails the lower bound, and a uint8_t 255 fails the upper one.
constexpr bool covra_band_valid(int band)
{
    return band >= 0 && band < (int)COVRA_NUM_BANDS;
}

// Bit numbers of the PHY mode sets.
enum covraPhyMode : uint8_t {
    COVRA_PHYMODE_DSSS = 0,
    COVRA_PHYMODE_OFDM = 1,
    COVRA_PHYMODE_HR = 2,
    COVRA_PHYMODE_ERP = 3,
    COVRA_PHYMODE_HT = 4,
    COVRA_PHYMODE_VHT = 5,
};
// Bits 0 to 5 set, one per covraPhyMode value: 1 + 2 + 4 + 8 + 16 + 32 = 63 = 0x3f. A new PHY mode
// needs its bit added here.
constexpr uint8_t COVRA_PHYMODE_ALL = 0x3f;

// NONE is 0, so a flow record that has only been zeroed reads as having no tunnel protocol.
enum covraProtocol : uint32_t {
    COVRA_PROTOCOL_NONE = 0,
    COVRA_PROTOCOL_NATIVE = 1,
    COVRA_PROTOCOL_VXLAN = 2,
    COVRA_PROTOCOL_GENEVE = 3,
    COVRA_PROTOCOL_GRE = 4,
};

enum covraChannelWidth : uint8_t {
    COVRA_WIDTH_AUTO = 0,
    COVRA_WIDTH_20MHZ = 1,
    COVRA_WIDTH_40MHZ = 2,
    COVRA_WIDTH_80MHZ = 3,
    COVRA_WIDTH_160MHZ = 4,
};

enum covraChannelTuning : uint8_t {
    COVRA_TUNING_AUTO = 0,
    COVRA_TUNING_ADAPTIVE = 1,
};

enum covraTxPowerControl : uint8_t {
    COVRA_TXPOWER_AUTO = 0,
    COVRA_TXPOWER_ADAPTIVE = 1,
};

enum covraBandSteering : uint8_t {
    COVRA_STEERING_NONE = 0,
    COVRA_STEERING_PRIORITIZE = 1,
    COVRA_STEERING_BALANCE = 2,
};

// A service keeps this value in a two-bit field of covraForwardingModes, so values must stay
// within 0..3; only 3 is still free.
enum covraClientIsolation : uint8_t {
    COVRA_ISOLATION_DEVICE = 0,
    COVRA_ISOLATION_SERVICE = 1,
    COVRA_ISOLATION_FLOW = 2,
};

enum covraBroadcastMode : uint8_t {
    COVRA_BROADCAST_GLOBAL = 0,
    COVRA_BROADCAST_DIRECTED = 1,
    COVRA_BROADCAST_CONTROL = 2,
};

// All four values that a two-bit field of covraForwardingModes can hold are taken. A fifth mode
// would not fit without a change to the record.
enum covraMulticastMode : uint8_t {
    COVRA_MULTICAST_PASS = 0,
    COVRA_MULTICAST_LOCAL = 1,
    COVRA_MULTICAST_DIRECTED = 2,
    COVRA_MULTICAST_CONTROL = 3,
};

// Shares covraForwardingModes with the three modes above and also fills its two bits completely.
enum covraNeighborDiscovery : uint8_t {
    COVRA_ND_PASS = 0,
    COVRA_ND_LOCAL = 1,
    COVRA_ND_DIRECTED = 2,
    COVRA_ND_PROXY = 3,
};

// Name tables, one fixed-width row per value.  A value outside its table
// or with an empty row has no name: covra_mib_sym gives NULL then.
extern const char covra_mib_sym_covraStatus[5][10];
// The second dimension counts the terminating zero: width 7 leaves room for six characters, and
// C++ rejects a longer string literal as initializer. The first dimension has to grow with the
// enumeration, or the new value gets no name.
extern const char covra_mib_sym_covraEvent[3][7];
extern const char covra_mib_sym_covraEnvironmentType[4][8];
extern const char covra_mib_sym_covraFrequencyBand[6][16];
// Indexed by bit number, not by mask. HT is looked up as 4; passing its mask 0x10 would fall
// outside the six rows and give no name.
extern const char covra_mib_sym_covraPhyMode[6][5];
extern const char covra_mib_sym_covraVisibility[4][10];
extern const char covra_mib_sym_covraIndex[4][5];
extern const char covra_mib_sym_covraProtocol[5][7];
extern const char covra_mib_sym_covraChannelWidth[5][8];
extern const char covra_mib_sym_covraChannelTuning[2][9];
extern const char covra_mib_sym_covraTxPowerControl[2][9];
extern const char covra_mib_sym_covraBandSteering[3][11];
extern const char covra_mib_sym_covraClientIsolation[3][8];
extern const char covra_mib_sym_covraBroadcastMode[3][9];
extern const char covra_mib_sym_covraMulticastMode[4][9];
extern const char covra_mib_sym_covraNeighborDiscovery[4][9];

// N and W are deduced from the array itself, so the bound cannot disagree with the table, and a
// plain pointer does not compile. The long long parameter holds each int8_t and uint32_t field
// value unchanged, so -1 stays negative instead of turning into a large index.
template <size_t N, size_t W>
constexpr const char *covra_mib_sym(const char (&table)[N][W], long long value)
{
    // Both range tests must come before the read of table[value][0], since && stops at the first
    // false one. With the six band rows, 5 reaches its row while 6 and -1 yield nullptr before the
    // table is touched.
    return value >= 0 && (unsigned long long)value < N && table[value][0] ? table[value] : nullptr;
}

// Limits of the counted arrays of the records.  Counts arrive from callers;
// a count above its limit is refused before it bounds anything.
constexpr unsigned COVRA_PHY_TEMPLATE_MAX = 512;
// The count that goes with this limit, covraRadioBSSIfCount, is a single byte and can state up to
// 255, so its type alone does not keep it within the 32 slots.
constexpr unsigned COVRA_RADIO_BSS_MAX = 32;
constexpr unsigned COVRA_TUNE_FREQUENCIES_MAX = 32;
constexpr unsigned COVRA_ESS_TEMPLATE_MAX = 128;
// 64 indices of 4 bytes take 256 bytes of the service record, offsets 196 to 451. Changing this
// limit moves each later field and trips the layout checks below.
constexpr unsigned COVRA_SERVICE_IF_MAX = 64;
// Counted in bits, unlike the other limits here: 256 bits are 32 bytes.
constexpr unsigned COVRA_CONTROL_KEY_BITS_MAX = 256;
// The largest int16_t, so a level in the same type can never exceed it and a plain comparison with
// the limit needs no special case.
constexpr int16_t COVRA_TXPOWER_NO_LIMIT = 32767;

// The WAN port.
struct covraPort {
    uint32_t covraPortIfIndex; // 0 = no port
    struct in_addr covraPortConfig;
    struct in_addr covraPortInet;
    struct in6_addr covraPortConfig6;
    struct in6_addr covraPortInet6;
    uint32_t _reserved; // cleared when the port closes
};

// The access point itself; the head of the daemon object.
struct covraDevice {
    // Six bytes leave the next 32-bit field misaligned, hence the two pad bytes after it.
    // Throughout these records the gaps are named members, and the number in a pad's name is its
    // byte offset.
    uint8_t covraDeviceId[6];
    uint8_t _pad6[2];
    uint32_t covraDeviceStatus; // enum covraStatus
    struct sockaddr_in6 covraControlPort;
    char covraModelName[64];
    char covraFirmwareUrl[256];
    char covraFirmwareId[64];
    char covraRequestId[64];
    // The odd length is what places covraLoginKey at 488 + 345 = 833. A char array needs no
    // alignment, so nothing is inserted between them.
    uint8_t _reserved488[345];
    char covraLoginKey[1024]; // local socket: privileged callers only
    char covraCountryCode[3];
    uint8_t covraEnvironment; // enum covraEnvironmentType
    uint8_t _pad1861[3];
    uint32_t covraNATKeepalive;
    uint32_t covraResetCount;
    uint32_t covraStartTime;
};

// Made of fixed arrays and scalars with no pointers, so a byte copy carries the whole record. The
// size, 880, is a multiple of 8, which lets records follow each other in a list with the 64-bit
// counters still aligned.
struct covraRadio {
    uint8_t covraRadioId[6];
    uint8_t _pad6[2];
    uint32_t covraRadioStatus; // enum covraStatus
    uint32_t covraRadioIfIndex;
    char covraDriverName[64];
    uint8_t covraPHYTemplate[COVRA_PHY_TEMPLATE_MAX];
    // A 32-bit length can state far more than the array holds. Check it against
    // COVRA_PHY_TEMPLATE_MAX before using it to bound a copy or a loop over covraPHYTemplate.
    uint32_t covraPHYTemplateLength;
    uint32_t covraStartTime;
    uint32_t covraInformInterval;
    uint32_t covraMaxCacheSize;
    uint32_t covraRadioBSSIfIndices[COVRA_RADIO_BSS_MAX];
    uint8_t covraRadioBSSIfCount; // also the maximum number of BSSIDs
    uint8_t covraRadioActiveBSSIDs;
    uint16_t covraRadioMaxFlows;
    uint16_t covraRadioActiveFlows;
    char covraCountryCode[3];
    // Test a mode by shifting its bit number: HT and VHT together are 1 << 4 | 1 << 5 = 0x30.
    uint8_t covraSupportedPhySet; // bits of covraPhyMode
    uint8_t covraEnabledPhySet;
    uint8_t covraBasicPhySet;
    uint8_t covraSupportedBandSet; // bits of covraFrequencyBand
    // Unsigned here, while covraPreferredBand is signed. A -1 stored in this field reads back as
    // 255, which covra_band_valid also refuses.
    uint8_t covraFrequencyBand;
    int8_t covraPreferredBand; // -1 = none
    uint8_t _pad751;
    uint16_t covraCurrentFrequency;
    uint8_t covraCurrentWidth; // enum covraChannelWidth
    uint8_t covraChannelWidth; // enum covraChannelWidth
    uint8_t covraChannelTuning;
    uint8_t _pad757;
    uint16_t covraTuneFrequencies[COVRA_TUNE_FREQUENCIES_MAX];
    // One byte can announce 255 entries, but the array has COVRA_TUNE_FREQUENCIES_MAX = 32 slots.
    // Check the count before walking the array.
    uint8_t covraTuneFrequencyCount;
    uint8_t covraTxPowerControl;
    // A limit of 20 dBm is stored as 2000. Compare with COVRA_TXPOWER_NO_LIMIT before converting,
    // or "none" comes out as 327.67 dBm.
    int16_t covraTxPowerLimit; // hundredths of a dBm; 32767 = none
    int16_t covraTxPowerLevel;
    uint32_t covraRadioBSSAllocationFailures;
    uint32_t covraRadioFlowAllocationFailures;
    uint32_t covraRadioSignalLevelRejects;
    uint32_t covraRadioBandSteeringRejects;
    uint16_t covraRadioMaxSteeringDelay;
    int8_t covraRadioMinSteeringSignalLevel;
    uint8_t _pad847;
    uint32_t covraDownloadPackets;
    uint32_t covraUploadPackets;
    uint32_t covraDownloadDrops;
    // Brings covraDownloadBytes from 860 to 864, a multiple of 8. Being explicit, it keeps the
    // offset the same even on an ABI that aligns 64-bit integers to 4 bytes only.
    uint32_t _pad860;
    uint64_t covraDownloadBytes;
    uint64_t covraUploadBytes;
};

// One BSS (VIF) of a radio.
struct covraRadioBSS {
    uint8_t covraRadioId[6];
    uint8_t covraRadioBSSID[6];
    uint32_t covraRadioBSSIfIndex;
    struct covraSSID covraRadioSSID;
    // struct covraSSID takes 33 bytes, so it ends at 16 + 33 = 49; this byte puts the 16-bit flow
    // count on an even offset.
    uint8_t _pad49;
    uint16_t covraRadioActiveFlows;
    uint8_t covraFrequencyBand;
    uint8_t _pad53[3];
    uint32_t covraStartTime;
    uint32_t covraVtrNodeId;
    uint32_t covraDownloadPackets;
    uint32_t covraUploadPackets;
    uint32_t covraDownloadDrops;
    uint32_t _pad76;
    uint64_t covraDownloadBytes;
    uint64_t covraUploadBytes;
};

// Forwarding-mode byte of a service: four two-bit fields.
constexpr unsigned COVRA_FWD_BROADCAST_SHIFT = 0;
// Example of a full byte: broadcast GLOBAL 0, multicast DIRECTED 2 << 2 = 0x08, isolation FLOW 2
// << 4 = 0x20 and neighbor discovery PROXY 3 << 6 = 0xc0 add up to 0xe8.
constexpr unsigned COVRA_FWD_MULTICAST_SHIFT = 2;
constexpr unsigned COVRA_FWD_ISOLATION_SHIFT = 4;
constexpr unsigned COVRA_FWD_ND_SHIFT = 6;
// The shift has to be one of the four COVRA_FWD_*_SHIFT constants; an odd one would straddle two
// fields.
constexpr unsigned covra_fwd_get(uint8_t modes, unsigned shift)
{
    // The shift binds tighter than the mask. For modes 0xe8 and the isolation shift 4, 0xe8 >> 4 =
    // 0x0e, and 0x0e & 3 = 2, COVRA_ISOLATION_FLOW.
    return modes >> shift & 3;
}
// Works on a copy and returns the new byte, so the caller must store the result back into
// covraForwardingModes.
constexpr uint8_t covra_fwd_set(uint8_t modes, unsigned shift, unsigned value)
{
    // The old field is cleared first, because OR alone could not turn a 2 into a 1. Setting
    // isolation to 1 in 0xe8 gives 0xe8 & ~0x30 = 0xc8, then 0xc8 | 0x10 = 0xd8. The value is cut
    // to two bits, so 4 becomes 0 instead of spilling into the next field.
    return (uint8_t)((modes & ~(3u << shift)) | (value & 3) << shift);
}

// A network offered to clients.
struct covraService {
    uint8_t covraServiceId[16];
    struct covraSSID covraServiceSSID;
    uint8_t _pad49[3];
    uint32_t covraServiceStatus; // enum covraStatus
    uint32_t _reserved56;
    uint8_t covraESSTemplate[COVRA_ESS_TEMPLATE_MAX];
    // Validate against COVRA_ESS_TEMPLATE_MAX before use; the 32-bit field can state more than the
    // 128 bytes above.
    uint32_t covraESSTemplateLength;
    uint32_t covraRadioBSSIfIndex; // 0 = none
    uint32_t covraServiceIfIndices[COVRA_SERVICE_IF_MAX];
    // Counts the entries in use of covraServiceIfIndices. A byte reaches 255 but the array ends at
    // COVRA_SERVICE_IF_MAX = 64, so the limit check is needed here as well.
    uint8_t covraServiceIfCount;
    uint8_t covraServiceProcessCount;
    uint8_t _pad454[2];
    uint32_t covraVisibility;     // enum covraVisibility
    uint8_t covraForwardingModes; // COVRA_FWD_*_SHIFT fields
    // A RADIUS attribute value has at most 253 octets, so 254 leaves room for a terminator.
    char covraRadiusNASIdentifier[254];
    uint8_t _pad715[5];
    uint32_t covraInformInterval;
    uint32_t covraStartTime;
    uint32_t covraServiceActiveBSSIDs;
    uint32_t covraServiceActiveFlows;
    uint32_t covraDownloadPackets;
    uint32_t covraUploadPackets;
    uint32_t covraDownloadDiscards;
    uint32_t covraUploadDiscards;
    uint32_t covraUploadDrops;
    uint32_t _pad756;
    uint64_t covraDownloadBytes;
    uint64_t covraUploadBytes;
};

// One BSS (VAP) of a service.  BSSID and interface index are contiguous:
// together they are the key of the VAP index.
struct covraServiceBSS {
    uint8_t covraServiceId[16];
    // The 16-bit count sits here so that the BSSID starts at 18 and ends at 24, where the 32-bit
    // interface index is aligned. With no gap between them, the two form one 10-byte key.
    uint16_t covraServiceActiveFlows;
    uint8_t covraServiceBSSID[6];
    uint32_t covraServiceIfIndex;
    // Zero is a real band, TVWS, so a record that was only zeroed does not say "none"; -1 has to
    // be stored explicitly.
    int8_t covraFrequencyBand; // -1 = none
    uint8_t _pad29[3];
    uint32_t covraVtrNodeId;
    struct vtrd_flow_id covraVtrBroadcastId;
    struct covraSSID covraServiceSSID;
    uint8_t _pad81[3];
    uint32_t covraStartTime;
    uint32_t covraDownloadPackets;
    uint32_t covraUploadPackets;
    uint32_t covraDownloadDiscards;
    uint32_t covraUploadDiscards;
    uint32_t covraUploadDrops;
    uint32_t _pad108;
    uint64_t covraDownloadBytes;
    uint64_t covraUploadBytes;
};

// One client on one BSSID.  The first 12 bytes (BSSID, client) and the 28
// from the client MAC to the end of the service id are index keys.
struct covraFlow {
    uint8_t covraBSSID[6];
    // Shared by both keys: it ends the first one, bytes 0 to 11, and begins the second, bytes 6 to
    // 33. Moving this field breaks both lookups.
    uint8_t covraClientMAC[6];
    // Part of the second key, whose length is 6 for the client, 6 for this id and 16 for the
    // service id, 28 in all. They are byte arrays, so the compiler puts no padding between them.
    uint8_t covraRadioId[6];
    uint8_t covraServiceId[16];
    struct covraSSID covraServiceSSID;
    // Follows the 33-byte SSID directly at offset 67. Measure it with covra_mib_strlen, which does
    // not depend on a terminator being present.
    char covraAutzUserName[254];
    int8_t covraFrequencyBand; // -1 = none
    uint8_t _pad322[2];
    uint32_t covraTunnelProto; // enum covraProtocol
    uint32_t covraVisibility;  // enum covraVisibility
    struct sockaddr_in6 covraLocalPort;
    struct sockaddr_in6 covraRemotePort;
    struct vtrd_flow_id covraVtrFlowId;
    struct vtrd_flow_id covraVtrBroadcastId;
    int32_t covraVtrProcessId;
    uint32_t covraVtrRouteNodeId;
    uint32_t covraVtrRadioNodeId;
    uint32_t covraVtrServiceNodeId;
    uint32_t covraVtrTunnelNodeId;
    uint32_t covraVtrPmtuNodeId;
    uint32_t covraVtrLimiterNodeId;
    uint32_t covraVtrFilterNodeId;
    uint32_t covraRadioIfIndex;
    uint32_t covraServiceIfIndex;
    uint32_t covraTunnelIfIndex;
    uint32_t covraInstallTime;
    uint32_t covraConnectTime;
    uint32_t covraAssociateTime;
    uint32_t covraTouchTime;
    uint32_t covraInstallTimeout;
    uint32_t covraConnectTimeout;
    uint32_t covraFlowKeepalive;
    uint32_t covraInformInterval;
    // A suite selector is a three-byte OUI plus a one-byte type, which fills the 32 bits exactly.
    uint32_t covraAuthMethod;   // AKM suite selector
    uint32_t covraCipherSuite;  // pairwise cipher suite selector
    uint8_t covraOffloadEnable; // bit 0
    // Moves the counters from 497 up to 504, the next multiple of 8.
    uint8_t _pad497[7];
    struct covraCounters covraCounters;
    struct covraSignalStats covraRecvSignal;
    uint8_t _pad547;
    struct covraRateStats covraRecvRate;
    struct covraRateStats covraSendRate;
    struct covraRateStats covraThroughput;
};

// One client heard by the radios.
struct covraClientSurvey {
    uint8_t covraClientMAC[6];
    // Indexed by covraFrequencyBand in parallel with covraBandActivityTime. Look at the time of
    // the same band first: when it is 0, there is no reading behind the level.
    int8_t covraBandSignalLevel[COVRA_NUM_BANDS];
    uint32_t covraBandActivityTime[COVRA_NUM_BANDS]; // 0 = never heard on that band
    uint32_t covraClientDiscoverTime;
};

// Default records.  The radio record is the one the tool's "add radio"
// sends and the daemon's radio objects start from; the flow record is
// all zero but for offload; the device record is all zero but for the
// environment "any".
extern const struct covraRadio covra_mib_default_radio;
// Constant and shared, so copy it before filling in the fields of a flow.
extern const struct covraFlow covra_mib_default_flow;
// The environment has to be set explicitly because zero would mean COVRA_ENVIRONMENT_AUTO; "any"
// is 1.
extern const struct covraDevice covra_mib_default_device;

// Length of a text field that may fill its whole array without a
// terminator.
template <size_t N> constexpr size_t covra_mib_strlen(const char (&text)[N])
{
    // The bound is tested before the character is read, so text[N] is never touched. A three-byte
    // country code without a terminator gives 3, and an array that starts with a zero gives 0.
    size_t n = 0;
    while (n < N && text[n])
        n++;
    return n;
}

// Layouts, byte for byte.
#define COVRA_MIB_OFFSET(type, field, off) static_assert(offsetof(struct type, field) == (off))

// 44 + 4 = 48: the size check also proves that nothing follows the last field. Offset checks begin
// with the second field, since the first one of such a struct is at 0 by definition.
static_assert(sizeof(struct covraPort) == 48);
COVRA_MIB_OFFSET(covraPort, covraPortConfig, 4);
COVRA_MIB_OFFSET(covraPort, covraPortInet, 8);
COVRA_MIB_OFFSET(covraPort, covraPortConfig6, 12);
COVRA_MIB_OFFSET(covraPort, covraPortInet6, 28);
COVRA_MIB_OFFSET(covraPort, _reserved, 44);

// The record has no 64-bit member, so 1876 need only be a multiple of 4. It is not one of 8, so an
// 8-byte aligned member placed right after this record is preceded by a 4-byte gap.
static_assert(sizeof(struct covraDevice) == 1876);
COVRA_MIB_OFFSET(covraDevice, covraDeviceStatus, 8);
COVRA_MIB_OFFSET(covraDevice, covraControlPort, 12);
COVRA_MIB_OFFSET(covraDevice, covraModelName, 40);
COVRA_MIB_OFFSET(covraDevice, covraFirmwareUrl, 104);
COVRA_MIB_OFFSET(covraDevice, covraFirmwareId, 360);
COVRA_MIB_OFFSET(covraDevice, covraRequestId, 424);
COVRA_MIB_OFFSET(covraDevice, _reserved488, 488);
COVRA_MIB_OFFSET(covraDevice, covraLoginKey, 833);
COVRA_MIB_OFFSET(covraDevice, covraCountryCode, 1857);
COVRA_MIB_OFFSET(covraDevice, covraEnvironment, 1860);
COVRA_MIB_OFFSET(covraDevice, covraNATKeepalive, 1864);
COVRA_MIB_OFFSET(covraDevice, covraResetCount, 1868);
COVRA_MIB_OFFSET(covraDevice, covraStartTime, 1872);

// When one of these checks fails after an edit, the record no longer matches what the other
// program expects. Take new fields out of pad or reserved bytes, or change both ends together.
static_assert(sizeof(struct covraRadio) == 880);
COVRA_MIB_OFFSET(covraRadio, covraRadioStatus, 8);
COVRA_MIB_OFFSET(covraRadio, covraRadioIfIndex, 12);
COVRA_MIB_OFFSET(covraRadio, covraDriverName, 16);
COVRA_MIB_OFFSET(covraRadio, covraPHYTemplate, 80);
COVRA_MIB_OFFSET(covraRadio, covraPHYTemplateLength, 592);
COVRA_MIB_OFFSET(covraRadio, covraStartTime, 596);
COVRA_MIB_OFFSET(covraRadio, covraInformInterval, 600);
COVRA_MIB_OFFSET(covraRadio, covraMaxCacheSize, 604);
COVRA_MIB_OFFSET(covraRadio, covraRadioBSSIfIndices, 608);
COVRA_MIB_OFFSET(covraRadio, covraRadioBSSIfCount, 736);
COVRA_MIB_OFFSET(covraRadio, covraRadioActiveBSSIDs, 737);
COVRA_MIB_OFFSET(covraRadio, covraRadioMaxFlows, 738);
COVRA_MIB_OFFSET(covraRadio, covraRadioActiveFlows, 740);
COVRA_MIB_OFFSET(covraRadio, covraCountryCode, 742);
COVRA_MIB_OFFSET(covraRadio, covraSupportedPhySet, 745);
COVRA_MIB_OFFSET(covraRadio, covraEnabledPhySet, 746);
COVRA_MIB_OFFSET(covraRadio, covraBasicPhySet, 747);
COVRA_MIB_OFFSET(covraRadio, covraSupportedBandSet, 748);
COVRA_MIB_OFFSET(covraRadio, covraFrequencyBand, 749);
COVRA_MIB_OFFSET(covraRadio, covraPreferredBand, 750);
COVRA_MIB_OFFSET(covraRadio, covraCurrentFrequency, 752);
COVRA_MIB_OFFSET(covraRadio, covraCurrentWidth, 754);
COVRA_MIB_OFFSET(covraRadio, covraChannelWidth, 755);
COVRA_MIB_OFFSET(covraRadio, covraChannelTuning, 756);
// 758 + 32 * 2 = 822, where the count must follow; a larger COVRA_TUNE_FREQUENCIES_MAX shows up in
// the next check.
COVRA_MIB_OFFSET(covraRadio, covraTuneFrequencies, 758);
COVRA_MIB_OFFSET(covraRadio, covraTuneFrequencyCount, 822);
COVRA_MIB_OFFSET(covraRadio, covraTxPowerControl, 823);
COVRA_MIB_OFFSET(covraRadio, covraTxPowerLimit, 824);
COVRA_MIB_OFFSET(covraRadio, covraTxPowerLevel, 826);
COVRA_MIB_OFFSET(covraRadio, covraRadioBSSAllocationFailures, 828);
COVRA_MIB_OFFSET(covraRadio, covraRadioFlowAllocationFailures, 832);
COVRA_MIB_OFFSET(covraRadio, covraRadioSignalLevelRejects, 836);
COVRA_MIB_OFFSET(covraRadio, covraRadioBandSteeringRejects, 840);
COVRA_MIB_OFFSET(covraRadio, covraRadioMaxSteeringDelay, 844);
COVRA_MIB_OFFSET(covraRadio, covraRadioMinSteeringSignalLevel, 846);
COVRA_MIB_OFFSET(covraRadio, covraDownloadPackets, 848);
COVRA_MIB_OFFSET(covraRadio, covraUploadPackets, 852);
COVRA_MIB_OFFSET(covraRadio, covraDownloadDrops, 856);
COVRA_MIB_OFFSET(covraRadio, covraDownloadBytes, 864);
COVRA_MIB_OFFSET(covraRadio, covraUploadBytes, 872);

static_assert(sizeof(struct covraRadioBSS) == 96);
COVRA_MIB_OFFSET(covraRadioBSS, covraRadioBSSID, 6);
COVRA_MIB_OFFSET(covraRadioBSS, covraRadioBSSIfIndex, 12);
COVRA_MIB_OFFSET(covraRadioBSS, covraRadioSSID, 16);
COVRA_MIB_OFFSET(covraRadioBSS, covraRadioActiveFlows, 50);
COVRA_MIB_OFFSET(covraRadioBSS, covraFrequencyBand, 52);
COVRA_MIB_OFFSET(covraRadioBSS, covraStartTime, 56);
COVRA_MIB_OFFSET(covraRadioBSS, covraVtrNodeId, 60);
COVRA_MIB_OFFSET(covraRadioBSS, covraDownloadPackets, 64);
COVRA_MIB_OFFSET(covraRadioBSS, covraUploadPackets, 68);
COVRA_MIB_OFFSET(covraRadioBSS, covraDownloadDrops, 72);
COVRA_MIB_OFFSET(covraRadioBSS, covraDownloadBytes, 80);
COVRA_MIB_OFFSET(covraRadioBSS, covraUploadBytes, 88);

static_assert(sizeof(struct covraService) == 776);
COVRA_MIB_OFFSET(covraService, covraServiceSSID, 16);
COVRA_MIB_OFFSET(covraService, covraServiceStatus, 52);
COVRA_MIB_OFFSET(covraService, _reserved56, 56);
COVRA_MIB_OFFSET(covraService, covraESSTemplate, 60);
COVRA_MIB_OFFSET(covraService, covraESSTemplateLength, 188);
COVRA_MIB_OFFSET(covraService, covraRadioBSSIfIndex, 192);
COVRA_MIB_OFFSET(covraService, covraServiceIfIndices, 196);
COVRA_MIB_OFFSET(covraService, covraServiceIfCount, 452);
COVRA_MIB_OFFSET(covraService, covraServiceProcessCount, 453);
COVRA_MIB_OFFSET(covraService, covraVisibility, 456);
COVRA_MIB_OFFSET(covraService, covraForwardingModes, 460);
COVRA_MIB_OFFSET(covraService, covraRadiusNASIdentifier, 461);
COVRA_MIB_OFFSET(covraService, covraInformInterval, 720);
COVRA_MIB_OFFSET(covraService, covraStartTime, 724);
COVRA_MIB_OFFSET(covraService, covraServiceActiveBSSIDs, 728);
COVRA_MIB_OFFSET(covraService, covraServiceActiveFlows, 732);
COVRA_MIB_OFFSET(covraService, covraDownloadPackets, 736);
COVRA_MIB_OFFSET(covraService, covraUploadPackets, 740);
COVRA_MIB_OFFSET(covraService, covraDownloadDiscards, 744);
COVRA_MIB_OFFSET(covraService, covraUploadDiscards, 748);
COVRA_MIB_OFFSET(covraService, covraUploadDrops, 752);
COVRA_MIB_OFFSET(covraService, covraDownloadBytes, 760);
COVRA_MIB_OFFSET(covraService, covraUploadBytes, 768);

static_assert(sizeof(struct covraServiceBSS) == 128);
COVRA_MIB_OFFSET(covraServiceBSS, covraServiceActiveFlows, 16);
// Together with the next check this pins the VAP key: 18 + 6 = 24, so the BSSID and the index
// touch.
COVRA_MIB_OFFSET(covraServiceBSS, covraServiceBSSID, 18);
COVRA_MIB_OFFSET(covraServiceBSS, covraServiceIfIndex, 24);
COVRA_MIB_OFFSET(covraServiceBSS, covraFrequencyBand, 28);
COVRA_MIB_OFFSET(covraServiceBSS, covraVtrNodeId, 32);
COVRA_MIB_OFFSET(covraServiceBSS, covraVtrBroadcastId, 36);
COVRA_MIB_OFFSET(covraServiceBSS, covraServiceSSID, 48);
COVRA_MIB_OFFSET(covraServiceBSS, covraStartTime, 84);
COVRA_MIB_OFFSET(covraServiceBSS, covraDownloadPackets, 88);
COVRA_MIB_OFFSET(covraServiceBSS, covraUploadPackets, 92);
COVRA_MIB_OFFSET(covraServiceBSS, covraDownloadDiscards, 96);
COVRA_MIB_OFFSET(covraServiceBSS, covraUploadDiscards, 100);
COVRA_MIB_OFFSET(covraServiceBSS, covraUploadDrops, 104);
COVRA_MIB_OFFSET(covraServiceBSS, covraDownloadBytes, 112);
COVRA_MIB_OFFSET(covraServiceBSS, covraUploadBytes, 120);

static_assert(sizeof(struct covraFlow) == 584);
COVRA_MIB_OFFSET(covraFlow, covraClientMAC, 6);
// This check and the next keep the 28-byte key free of gaps: 6 + 6 = 12, 12 + 6 = 18, and the
// service id ends at 34.
COVRA_MIB_OFFSET(covraFlow, covraRadioId, 12);
COVRA_MIB_OFFSET(covraFlow, covraServiceId, 18);
COVRA_MIB_OFFSET(covraFlow, covraServiceSSID, 34);
COVRA_MIB_OFFSET(covraFlow, covraAutzUserName, 67);
COVRA_MIB_OFFSET(covraFlow, covraFrequencyBand, 321);
COVRA_MIB_OFFSET(covraFlow, covraTunnelProto, 324);
COVRA_MIB_OFFSET(covraFlow, covraVisibility, 328);
COVRA_MIB_OFFSET(covraFlow, covraLocalPort, 332);
COVRA_MIB_OFFSET(covraFlow, covraRemotePort, 360);
COVRA_MIB_OFFSET(covraFlow, covraVtrFlowId, 388);
COVRA_MIB_OFFSET(covraFlow, covraVtrBroadcastId, 400);
COVRA_MIB_OFFSET(covraFlow, covraVtrProcessId, 412);
COVRA_MIB_OFFSET(covraFlow, covraVtrRouteNodeId, 416);
COVRA_MIB_OFFSET(covraFlow, covraVtrRadioNodeId, 420);
COVRA_MIB_OFFSET(covraFlow, covraVtrServiceNodeId, 424);
COVRA_MIB_OFFSET(covraFlow, covraVtrTunnelNodeId, 428);
COVRA_MIB_OFFSET(covraFlow, covraVtrPmtuNodeId, 432);
COVRA_MIB_OFFSET(covraFlow, covraVtrLimiterNodeId, 436);
COVRA_MIB_OFFSET(covraFlow, covraVtrFilterNodeId, 440);
COVRA_MIB_OFFSET(covraFlow, covraRadioIfIndex, 444);
COVRA_MIB_OFFSET(covraFlow, covraServiceIfIndex, 448);
COVRA_MIB_OFFSET(covraFlow, covraTunnelIfIndex, 452);
COVRA_MIB_OFFSET(covraFlow, covraInstallTime, 456);
COVRA_MIB_OFFSET(covraFlow, covraConnectTime, 460);
COVRA_MIB_OFFSET(covraFlow, covraAssociateTime, 464);
COVRA_MIB_OFFSET(covraFlow, covraTouchTime, 468);
COVRA_MIB_OFFSET(covraFlow, covraInstallTimeout, 472);
COVRA_MIB_OFFSET(covraFlow, covraConnectTimeout, 476);
COVRA_MIB_OFFSET(covraFlow, covraFlowKeepalive, 480);
COVRA_MIB_OFFSET(covraFlow, covraInformInterval, 484);
COVRA_MIB_OFFSET(covraFlow, covraAuthMethod, 488);
COVRA_MIB_OFFSET(covraFlow, covraCipherSuite, 492);
COVRA_MIB_OFFSET(covraFlow, covraOffloadEnable, 496);
// Also guards a type defined in another header: if struct covraCounters grew beyond its 40 bytes,
// covraRecvSignal would leave 504 + 40 = 544 and the next check would fail.
COVRA_MIB_OFFSET(covraFlow, covraCounters, 504);
COVRA_MIB_OFFSET(covraFlow, covraRecvSignal, 544);
COVRA_MIB_OFFSET(covraFlow, covraRecvRate, 548);
COVRA_MIB_OFFSET(covraFlow, covraSendRate, 560);
COVRA_MIB_OFFSET(covraFlow, covraThroughput, 572);

static_assert(sizeof(struct covraClientSurvey) == 40);
COVRA_MIB_OFFSET(covraClientSurvey, covraBandSignalLevel, 6);
// 6 + COVRA_NUM_BANDS = 12 needs no padding. A seventh band would push the times to 16 and stop
// the build here.
COVRA_MIB_OFFSET(covraClientSurvey, covraBandActivityTime, 12);
COVRA_MIB_OFFSET(covraClientSurvey, covraClientDiscoverTime, 36);

// The records of libcovra/covra_mib.h that travel on the local socket too.
static_assert(sizeof(struct covraControl) == 448);
// Only sizes are checked for these two, so swapping two equally sized fields in
// libcovra/covra_mib.h would pass unnoticed here.
static_assert(sizeof(struct covraBinding) == 136);
