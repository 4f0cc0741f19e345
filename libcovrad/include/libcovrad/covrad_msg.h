// The control-plane daemon's local protocol: one message format for the
// requests, replies and notifications on covrad's control socket, shared by
// the daemon and the tool's client library so that sizes and names agree on
// both ends.  Host byte order; the protocol never leaves the machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "libcommon/mempool.h"
#include "libcovrad/covrad_mib.h"

enum covrad_msg_type : uint32_t {
    COVRAD_MSG_STATUS = 0,
    COVRAD_MSG_GET_MEMPOOL = 1,
    COVRAD_MSG_NEW_MEMPOOL = 2,
    COVRAD_MSG_DUMP_MEMPOOLS = 3,
    COVRAD_MSG_MEMPOOLS = 4,
    COVRAD_MSG_GET_CONTROL = 5,
    COVRAD_MSG_ADD_CONTROL = 6,
    COVRAD_MSG_NEW_CONTROL = 7,
    COVRAD_MSG_REMOVE_CONTROL = 8,
    COVRAD_MSG_DELETE_CONTROL = 9,
    COVRAD_MSG_MODIFY_CONTROL = 10,
    COVRAD_MSG_DUMP_CONTROLS = 11,
    COVRAD_MSG_CONTROLS = 12,
    COVRAD_MSG_GET_PORT = 13,
    COVRAD_MSG_NEW_PORT = 14,
    COVRAD_MSG_DELETE_PORT = 15,
    COVRAD_MSG_GET_DEVICE = 16,
    COVRAD_MSG_NEW_DEVICE = 17,
    COVRAD_MSG_DELETE_DEVICE = 18,
    COVRAD_MSG_GET_RADIO = 19,
    COVRAD_MSG_ADD_RADIO = 20,
    COVRAD_MSG_NEW_RADIO = 21,
    COVRAD_MSG_REMOVE_RADIO = 22,
    COVRAD_MSG_DELETE_RADIO = 23,
    COVRAD_MSG_MODIFY_RADIO = 24,
    COVRAD_MSG_DUMP_RADIOS = 25,
    COVRAD_MSG_RADIOS = 26,
    COVRAD_MSG_GET_SERVICE = 27,
    COVRAD_MSG_ADD_SERVICE = 28,
    COVRAD_MSG_NEW_SERVICE = 29,
    COVRAD_MSG_REMOVE_SERVICE = 30,
    COVRAD_MSG_DELETE_SERVICE = 31,
    COVRAD_MSG_MODIFY_SERVICE = 32,
    COVRAD_MSG_DUMP_SERVICES = 33,
    COVRAD_MSG_SERVICES = 34,
    COVRAD_MSG_DUMP_BINDINGS = 35,
    COVRAD_MSG_BINDINGS = 36,
    COVRAD_MSG_GET_VIF = 37,
    COVRAD_MSG_NEW_VIF = 38,
    COVRAD_MSG_DELETE_VIF = 39,
    COVRAD_MSG_DUMP_VIFS = 40,
    COVRAD_MSG_VIFS = 41,
    COVRAD_MSG_GET_VAP = 42,
    COVRAD_MSG_NEW_VAP = 43,
    COVRAD_MSG_DELETE_VAP = 44,
    COVRAD_MSG_DUMP_VAPS = 45,
    COVRAD_MSG_VAPS = 46,
    COVRAD_MSG_GET_FLOW = 47,
    COVRAD_MSG_NEW_FLOW = 48,
    COVRAD_MSG_DELETE_FLOW = 49,
    COVRAD_MSG_MODIFY_FLOW = 50,
    COVRAD_MSG_DUMP_FLOWS = 51,
    COVRAD_MSG_FLOWS = 52,
    COVRAD_MSG_GET_SURVEY = 53,
    COVRAD_MSG_NEW_SURVEY = 54,
    COVRAD_MSG_DUMP_SURVEYS = 55,
    COVRAD_MSG_SURVEYS = 56,
};

#define COVRAD_MSG_NUM_TYPES 57
#define COVRAD_MSG_HDRLEN 8
// Request flag in `status`: Add-* answers an existing object with its
// record, Remove-* answers a missing one with a bare success.
#define COVRAD_MSG_FORCE 1u
// Name of a type above 56.
#define COVRAD_MSG_UNKNOWN_NAME "Unknowncontrol command"

// Files of the daemon in the run directory: "<rundir>/covradsock.<pid>"
// and the pid file.
#define COVRAD_SOCK_NAME "covradsock"
#define COVRAD_PID_NAME "covrad.pid"

// The 16 notification groups; a client subscribes with the 4-byte type
// number of the notification it wants (one subscription per type).
enum covrad_event_group : uint32_t {
    COVRAD_EVENT_NEW_PORT = 0,
    COVRAD_EVENT_DELETE_PORT = 1,
    COVRAD_EVENT_NEW_CONTROL = 2,
    COVRAD_EVENT_DELETE_CONTROL = 3,
    COVRAD_EVENT_NEW_DEVICE = 4,
    COVRAD_EVENT_DELETE_DEVICE = 5,
    COVRAD_EVENT_NEW_RADIO = 6,
    COVRAD_EVENT_DELETE_RADIO = 7,
    COVRAD_EVENT_NEW_SERVICE = 8,
    COVRAD_EVENT_DELETE_SERVICE = 9,
    COVRAD_EVENT_NEW_VIF = 10,
    COVRAD_EVENT_DELETE_VIF = 11,
    COVRAD_EVENT_NEW_VAP = 12,
    COVRAD_EVENT_DELETE_VAP = 13,
    COVRAD_EVENT_NEW_FLOW = 14,
    COVRAD_EVENT_DELETE_FLOW = 15,
};
#define COVRAD_EVENT_NUM_GROUPS 16

// Message type of a group's notifications; -1 for a value above 15.
int covrad_event_group_type(uint32_t group);
// Group whose notifications have this type; -1 for any other type.
int covrad_event_group_of(uint32_t type);

// Bodies.  Several fixed sizes are not multiples of their alignment: the
// fixed size of a type comes from covrad_msg_size, never from sizeof.

struct covrad_msg_get_mempool {
    char name[32];
};
struct covrad_msg_new_mempool {
    struct mempool_info info;
    uint32_t num_sites;
    struct mempool_site sites[0];
};
struct covrad_msg_mempools {
    uint32_t num_pools;
    struct mempool_info pools[0];
};
struct covrad_msg_control_name {
    char name[256]; // empty: the controller in use (Get-Control)
};
struct covrad_msg_controls {
    uint32_t num_mibs;
    struct covraControl mibs[0];
};
struct covrad_msg_radio {
    struct covraRadio radio;
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
};
struct covrad_msg_radios {
    uint32_t num_mibs;
    uint32_t _pad;
    struct covraRadio mibs[0];
};
struct covrad_msg_service {
    struct covraService service;
    struct dot11_auth_config auth;
};
struct covrad_msg_services {
    uint32_t num_mibs;
    uint32_t _pad;
    struct covraService mibs[0];
};
struct covrad_msg_bindings {
    uint32_t num_mibs;
    struct covraBinding mibs[0];
};
// Get-VIF and Get-VAP: 10 bytes.
struct covrad_msg_get_bss {
    uint32_t ifindex;
    uint8_t bssid[6];
};
struct covrad_msg_vif {
    struct covraRadioBSS vif;
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
};
struct covrad_msg_vifs {
    uint32_t num_mibs;
    uint32_t _pad;
    struct covraRadioBSS mibs[0];
};
struct covrad_msg_vap {
    struct covraServiceBSS vap;
    struct dot11_auth_config auth;
    struct dot11_hmac_mib hmac;
};
struct covrad_msg_vaps {
    uint32_t num_mibs;
    uint32_t _pad;
    struct covraServiceBSS mibs[0];
};
struct covrad_msg_get_flow {
    uint8_t bssid[6];
    uint8_t client[6];
};
// New-Flow and Delete-Flow: 1228 bytes (sizeof rounds it up to 1232).
struct covrad_msg_flow {
    struct covraFlow flow;
    struct dot11_lsta_mib lsta;
    struct dot11_hsta_mib hsta;
    struct dot11_rsna_mib rsna;
};
// Each part 0 = no filter; the client wins over the BSSID, the BSSID over
// the interface.
struct covrad_msg_dump_flows {
    uint32_t ifindex;
    uint8_t bssid[6];
    uint8_t client[6];
};
struct covrad_msg_flows {
    uint32_t num_mibs;
    uint32_t _pad;
    struct covraFlow mibs[0];
};
struct covrad_msg_get_survey {
    uint8_t client[6];
};
struct covrad_msg_surveys {
    uint32_t num_mibs;
    struct covraClientSurvey mibs[0];
};

struct covrad_msg {
    uint32_t type;   // enum covrad_msg_type
    uint32_t status; // requests: COVRAD_MSG_FORCE; Status: errno value; else 0
    union {
        uint32_t ifindex; // Get/Remove-Radio, Get/Remove-Service, Dump-Bindings/VIFs/VAPs
        struct covrad_msg_get_mempool get_mempool;
        struct covrad_msg_new_mempool new_mempool;
        struct covrad_msg_mempools mempools;
        struct covrad_msg_control_name control_name;
        struct covraControl control;
        struct covrad_msg_controls controls;
        struct covraPort port;
        struct covraDevice device;
        struct covraRadio radio;           // Add-Radio, Modify-Radio
        struct covrad_msg_radio new_radio; // New-Radio, Delete-Radio
        struct covrad_msg_radios radios;
        struct covrad_msg_service service; // Add/New/Delete/Modify-Service
        struct covrad_msg_services services;
        struct covrad_msg_bindings bindings;
        struct covrad_msg_get_bss get_bss;
        struct covrad_msg_vif vif;
        struct covrad_msg_vifs vifs;
        struct covrad_msg_vap vap;
        struct covrad_msg_vaps vaps;
        struct covrad_msg_get_flow get_flow;
        struct covrad_msg_flow new_flow; // New-Flow, Delete-Flow
        struct covraFlow flow;           // Modify-Flow
        struct covrad_msg_dump_flows dump_flows;
        struct covrad_msg_flows flows;
        struct covrad_msg_get_survey get_survey;
        struct covraClientSurvey survey;
        struct covrad_msg_surveys surveys;
    } u;
};
static_assert(offsetof(struct covrad_msg, u) == COVRAD_MSG_HDRLEN);

// The type's name; COVRAD_MSG_UNKNOWN_NAME above 56.  Never fails.
const char *covrad_msg_name(uint32_t type);

// Header plus the type's fixed body; 8 above 56.
size_t covrad_msg_fixed_size(uint32_t type);

// Record size of the type's counted tail, 0 when it has none; the count
// sits at *count_offset (body offset) when the result is not 0.
size_t covrad_msg_tail(uint32_t type, size_t *count_offset);

// Full length the message announces, header included, judged against the
// `bytes` available: the fixed length while the count cannot be read yet
// (or the type has no tail), else fixed + count * record size.  The count
// is untrusted: the product is computed in 64 bits and saturates, so it
// never wraps to a small length.  Reads `type` and the count only, without
// alignment assumptions.
size_t covrad_msg_size(const void *msg, size_t bytes);

// True when `bytes` hold the fixed part and every record the count
// announces (count <= (bytes - fixed) / record size): the check a receiver
// makes before walking a list.
bool covrad_msg_complete(const void *msg, size_t bytes);

// Zeroes the header and the fixed body (8 bytes above 56), stores the type
// and returns the buffer; the tail is not touched.
struct covrad_msg *covrad_msg_init(void *buf, uint32_t type);
