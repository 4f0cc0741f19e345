// The management records that the controller protocol library reads and
// writes: the controller entry at the head of a session, bindings with their
// selectors and client policies, and the statistics of a flow.  They cross
// the daemon's local socket byte for byte, so their layout is fixed.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

enum covraStatus : uint32_t {
    COVRA_STATUS_CONFIGURE = 0,
    COVRA_STATUS_WAITING = 1,
    COVRA_STATUS_RUNNING = 2,
    COVRA_STATUS_FAILURE = 3,
    COVRA_STATUS_EXPIRED = 4,
};

enum covraIndex : uint32_t {
    COVRA_INDEX_NONE = 0,
    COVRA_INDEX_MAC = 1,
    COVRA_INDEX_SSID = 2,
    COVRA_INDEX_UUID = 3,
};

enum covraVisibility : uint32_t {
    COVRA_VISIBILITY_NONE = 0,
    COVRA_VISIBILITY_HIDDEN = 1,
    COVRA_VISIBILITY_UNICAST = 2,
    COVRA_VISIBILITY_BROADCAST = 3,
};

constexpr unsigned COVRA_SSID_MAX = 32;

struct covraSSID {
    uint8_t covraSSIDValue[COVRA_SSID_MAX];
    uint8_t covraSSIDLength; // 0..32; records from outside may hold more
};
static_assert(sizeof(covraSSID) == 33 && alignof(covraSSID) == 1);

struct vevirAREGroup {
    uint8_t vevirAREAddress[6];
    uint8_t vevirAREMask[6];
};
static_assert(sizeof(vevirAREGroup) == 12);

// The native form of a binding selector.
struct covraIndexEntry {
    uint32_t covraIndexType; // enum covraIndex
    union {
        struct vevirAREGroup vevirAREIndex;
        struct covraSSID covraSSIDIndex;
        uint8_t covraUUIDIndex[16];
    };
};
static_assert(sizeof(covraIndexEntry) == 40);
static_assert(offsetof(covraIndexEntry, covraSSIDIndex) == 4);

// Byte 1: band steering in bits 0-1, number of priorities in bits 2-4.
struct covraClientPolicy {
    int8_t covraMinSignalLevel;
    uint8_t covraBandSteering;
    uint8_t covraBandPriorities[6];
};
static_assert(sizeof(covraClientPolicy) == 8);

constexpr uint8_t COVRA_STEERING_MASK = 0x03;
constexpr unsigned COVRA_BANDS_SHIFT = 2;
constexpr uint8_t COVRA_BANDS_MASK = 0x1c;
constexpr unsigned COVRA_BANDS_MAX = 6;

struct covraBinding {
    struct covraIndexEntry covraIndexTable;
    struct covraIndexEntry covraTriggerTable;
    struct covraClientPolicy covraClientPolicy;
    uint32_t covraVisibility; // enum covraVisibility
    uint8_t covraServiceId[16];
    uint32_t covraBSSIndexMask;
    uint32_t covraInstallTimeout;
    uint32_t covraBindingLifetime;
    uint32_t covraBindingCreateTime;
    uint32_t covraBindingActivateTime;
    uint32_t covraBindingAccessTime;
    uint32_t covraBindingAccessCount;
};
static_assert(sizeof(covraBinding) == 136);
static_assert(offsetof(covraBinding, covraTriggerTable) == 40);
static_assert(offsetof(covraBinding, covraClientPolicy) == 80);
static_assert(offsetof(covraBinding, covraVisibility) == 88);
static_assert(offsetof(covraBinding, covraServiceId) == 92);
static_assert(offsetof(covraBinding, covraBSSIndexMask) == 108);
static_assert(offsetof(covraBinding, covraBindingAccessCount) == 132);

// Meaningful only when none of the three is 0.
struct covraSignalStats {
    int8_t covraMinSignal;
    int8_t covraMaxSignal;
    int8_t covraAvgSignal;
};
static_assert(sizeof(covraSignalStats) == 3);

struct covraRateStats {
    uint32_t covraMinRate;
    uint32_t covraMaxRate;
    uint32_t covraAvgRate;
};
static_assert(sizeof(covraRateStats) == 12);

struct covraCounters {
    uint32_t covraDownloadPackets;
    uint32_t covraUploadPackets;
    uint32_t covraDownloadDiscards;
    uint32_t covraUploadDiscards;
    uint32_t covraDownloadDrops;
    uint32_t covraUploadDrops;
    alignas(8) uint64_t covraDownloadBytes;
    uint64_t covraUploadBytes;
};
static_assert(sizeof(covraCounters) == 40 && alignof(covraCounters) == 8);

// One controller entry; the head of a controller session.
struct covraControl {
    struct sockaddr_in6 covraLocalInet;
    struct sockaddr_in6 covraRemoteInet;
    uint32_t covraControlStatus; // enum covraStatus
    char covraControlName[256];
    uint8_t covraControlIdentity[32];
    uint8_t covraControlKey[32];
    uint16_t covraControlKeyLength; // bits, at most 256
    uint16_t _pad;
    uint32_t covraConnectTime;
    uint32_t covraCloseTime;
    uint32_t covraLinkCount;
    uint32_t covraControlRttAvg;
    uint32_t covraControlRttVar;
    uint32_t covraRequestsSent;
    uint32_t covraRequestsReceived;
    uint32_t covraResponsesSent;
    uint32_t covraResponsesReceived;
    uint32_t covraRequestRetransmits;
    uint32_t covraRequestTimeouts;
    uint32_t covraRequestCancels;
    uint32_t covraUnknownTypes;
    uint32_t covraRequestErrors;
    uint32_t covraResponseErrors;
    uint32_t covraHandshakeFailures;
};
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(sizeof(covraControl) == 448);
static_assert(offsetof(covraControl, covraRemoteInet) == 28);
static_assert(offsetof(covraControl, covraControlStatus) == 56);
static_assert(offsetof(covraControl, covraControlName) == 60);
static_assert(offsetof(covraControl, covraControlIdentity) == 316);
static_assert(offsetof(covraControl, covraControlKey) == 348);
static_assert(offsetof(covraControl, covraControlKeyLength) == 380);
static_assert(offsetof(covraControl, covraConnectTime) == 384);
static_assert(offsetof(covraControl, covraControlRttAvg) == 396);
static_assert(offsetof(covraControl, covraRequestsSent) == 404);
static_assert(offsetof(covraControl, covraHandshakeFailures) == 444);
