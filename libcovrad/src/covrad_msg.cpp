// Sizes, names and the tail rules of the control-plane local protocol.
#include "libcovrad/covrad_msg.h"

#include <cstdint>
#include <cstring>

namespace
{

// Slots of 15 bytes, NUL-padded.
constexpr char msg_names[COVRAD_MSG_NUM_TYPES][15] = {
    "Status",         "Get-Mempool",    "New-Mempool",    "Dump-Mempools",  "Mempools",
    "Get-Control",    "Add-Control",    "New-Control",    "Remove-Control", "Delete-Control",
    "Modify-Control", "Dump-Controls",  "Controls",       "Get-Port",       "New-Port",
    "Delete-Port",    "Get-Device",     "New-Device",     "Delete-Device",  "Get-Radio",
    "Add-Radio",      "New-Radio",      "Remove-Radio",   "Delete-Radio",   "Modify-Radio",
    "Dump-Radios",    "Radios",         "Get-Service",    "Add-Service",    "New-Service",
    "Remove-Service", "Delete-Service", "Modify-Service", "Dump-Services",  "Services",
    "Dump-Bindings",  "Bindings",       "Get-VIF",        "New-VIF",        "Delete-VIF",
    "Dump-VIFs",      "VIFs",           "Get-VAP",        "New-VAP",        "Delete-VAP",
    "Dump-VAPs",      "VAPs",           "Get-Flow",       "New-Flow",       "Delete-Flow",
    "Modify-Flow",    "Dump-Flows",     "Flows",          "Get-Survey",     "New-Survey",
    "Dump-Surveys",   "Surveys",
};

// Fixed body sizes, header excluded.
constexpr uint32_t msg_fixed[COVRAD_MSG_NUM_TYPES] = {
    0,  32,   84,   0,    4,    256, 448,  448, 256,  448, 448, 0, 4,  0,    48,
    48, 0,    1876, 1876, 4,    880, 1488, 4,   1488, 880, 0,   8, 4,  1056, 1056,
    4,  1056, 1056, 0,    8,    4,   4,    10,  704,  704, 4,   8, 10, 536,  536,
    4,  8,    12,   1228, 1228, 584, 16,   8,   6,    40,  0,   4,
};

// Counted tails: record size and the body offset of the u32 count.
struct msg_tail {
    // Counted from the start of the body, so a reader of the raw message has to add
    // COVRAD_MSG_HDRLEN.
    uint16_t count_offset;
    // 0 marks a type without a tail. It must be tested before it is used as a divisor.
    uint16_t record_size;
};
// Gives {0, 0} for types without a list and for unknown types alike, so callers need no range
// check first. It is constexpr so that the assertions below can compare it with the real layouts.
constexpr msg_tail tail_of(uint32_t type)
{
    switch (type) {
    case COVRAD_MSG_NEW_MEMPOOL:
        // The count sits behind other fields here: bytes 80 to 83 of the body, just before the
        // first record at 84. The list types below have it at offset 0.
        return {80, sizeof(struct mempool_site)};
    case COVRAD_MSG_MEMPOOLS:
        return {0, sizeof(struct mempool_info)};
    case COVRAD_MSG_CONTROLS:
        return {0, sizeof(struct covraControl)};
    case COVRAD_MSG_RADIOS:
        return {0, sizeof(struct covraRadio)};
    case COVRAD_MSG_SERVICES:
        return {0, sizeof(struct covraService)};
    case COVRAD_MSG_BINDINGS:
        return {0, sizeof(struct covraBinding)};
    case COVRAD_MSG_VIFS:
        return {0, sizeof(struct covraRadioBSS)};
    case COVRAD_MSG_VAPS:
        return {0, sizeof(struct covraServiceBSS)};
    case COVRAD_MSG_FLOWS:
        return {0, sizeof(struct covraFlow)};
    case COVRAD_MSG_SURVEYS:
        return {0, sizeof(struct covraClientSurvey)};
    default:
        return {0, 0};
    }
}

// The position in this array is the group number, so reordering it renumbers the groups. No type
// appears twice, which lets covrad_event_group_of() invert the table without ambiguity.
constexpr uint32_t group_types[COVRAD_EVENT_NUM_GROUPS] = {
    COVRAD_MSG_NEW_PORT,       COVRAD_MSG_DELETE_PORT,  COVRAD_MSG_NEW_CONTROL,
    COVRAD_MSG_DELETE_CONTROL, COVRAD_MSG_NEW_DEVICE,   COVRAD_MSG_DELETE_DEVICE,
    COVRAD_MSG_NEW_RADIO,      COVRAD_MSG_DELETE_RADIO, COVRAD_MSG_NEW_SERVICE,
    COVRAD_MSG_DELETE_SERVICE, COVRAD_MSG_NEW_VIF,      COVRAD_MSG_DELETE_VIF,
    COVRAD_MSG_NEW_VAP,        COVRAD_MSG_DELETE_VAP,   COVRAD_MSG_NEW_FLOW,
    COVRAD_MSG_DELETE_FLOW,
};

// Every body layout ends where its types' fixed size says; list records
// start where the tail rule says.
template <typename Body> constexpr bool body_is(uint32_t type)
{
    // sizeof includes trailing padding, so this fits bodies whose fixed size is that of the whole
    // structure.
    return sizeof(Body) == msg_fixed[type];
}
// For bodies whose fixed size stops at the end of the last member, before any padding the compiler
// may add. Last must be the type of the member at last_offset.
template <typename Body, typename Last> constexpr bool body_ends(uint32_t type, size_t last_offset)
{
    return last_offset + sizeof(Last) == msg_fixed[type];
}
static_assert(body_is<struct covrad_msg_get_mempool>(COVRAD_MSG_GET_MEMPOOL));
// A list's records must begin exactly at the fixed size, because covrad_msg_size() adds count *
// record_size straight to it.
static_assert(offsetof(struct covrad_msg_new_mempool, sites) == msg_fixed[COVRAD_MSG_NEW_MEMPOOL]);
static_assert(offsetof(struct covrad_msg_new_mempool, num_sites) ==
              tail_of(COVRAD_MSG_NEW_MEMPOOL).count_offset);
static_assert(offsetof(struct covrad_msg_mempools, pools) == msg_fixed[COVRAD_MSG_MEMPOOLS]);
// Get and Remove carry the 256-byte name body, while the other four single-control messages carry
// the full record of 448 bytes.
static_assert(body_is<struct covrad_msg_control_name>(COVRAD_MSG_GET_CONTROL));
static_assert(body_is<struct covrad_msg_control_name>(COVRAD_MSG_REMOVE_CONTROL));
static_assert(body_is<struct covraControl>(COVRAD_MSG_ADD_CONTROL));
static_assert(body_is<struct covraControl>(COVRAD_MSG_NEW_CONTROL));
static_assert(body_is<struct covraControl>(COVRAD_MSG_DELETE_CONTROL));
static_assert(body_is<struct covraControl>(COVRAD_MSG_MODIFY_CONTROL));
static_assert(offsetof(struct covrad_msg_controls, mibs) == msg_fixed[COVRAD_MSG_CONTROLS]);
static_assert(body_is<struct covraPort>(COVRAD_MSG_NEW_PORT));
static_assert(body_is<struct covraPort>(COVRAD_MSG_DELETE_PORT));
static_assert(body_is<struct covraDevice>(COVRAD_MSG_NEW_DEVICE));
static_assert(body_is<struct covraDevice>(COVRAD_MSG_DELETE_DEVICE));
static_assert(body_is<uint32_t>(COVRAD_MSG_GET_RADIO));
static_assert(body_is<struct covraRadio>(COVRAD_MSG_ADD_RADIO));
// New and Delete use the larger body of 1488 bytes, Add and Modify the plain record of 880. Mixing
// them up would shift the length a receiver waits for.
static_assert(body_is<struct covrad_msg_radio>(COVRAD_MSG_NEW_RADIO));
static_assert(body_is<uint32_t>(COVRAD_MSG_REMOVE_RADIO));
static_assert(body_is<struct covrad_msg_radio>(COVRAD_MSG_DELETE_RADIO));
static_assert(body_is<struct covraRadio>(COVRAD_MSG_MODIFY_RADIO));
static_assert(offsetof(struct covrad_msg_radios, mibs) == msg_fixed[COVRAD_MSG_RADIOS]);
static_assert(body_is<uint32_t>(COVRAD_MSG_GET_SERVICE));
static_assert(body_is<struct covrad_msg_service>(COVRAD_MSG_ADD_SERVICE));
static_assert(body_is<struct covrad_msg_service>(COVRAD_MSG_NEW_SERVICE));
static_assert(body_is<uint32_t>(COVRAD_MSG_REMOVE_SERVICE));
static_assert(body_is<struct covrad_msg_service>(COVRAD_MSG_DELETE_SERVICE));
static_assert(body_is<struct covrad_msg_service>(COVRAD_MSG_MODIFY_SERVICE));
static_assert(offsetof(struct covrad_msg_services, mibs) == msg_fixed[COVRAD_MSG_SERVICES]);
static_assert(body_is<uint32_t>(COVRAD_MSG_DUMP_BINDINGS));
static_assert(offsetof(struct covrad_msg_bindings, mibs) == msg_fixed[COVRAD_MSG_BINDINGS]);
// The address starts at offset 4 and is 6 bytes long, so the body ends at 10. Rounded up to a
// multiple of 4 it would be 12, which is why sizeof is not compared here.
static_assert(body_ends<struct covrad_msg_get_bss, uint8_t[6]>(COVRAD_MSG_GET_VIF,
                                                               offsetof(struct covrad_msg_get_bss,
                                                                        bssid)));
static_assert(body_ends<struct covrad_msg_get_bss, uint8_t[6]>(COVRAD_MSG_GET_VAP,
                                                               offsetof(struct covrad_msg_get_bss,
                                                                        bssid)));
static_assert(body_is<struct covrad_msg_vif>(COVRAD_MSG_NEW_VIF));
static_assert(body_is<struct covrad_msg_vif>(COVRAD_MSG_DELETE_VIF));
static_assert(body_is<uint32_t>(COVRAD_MSG_DUMP_VIFS));
static_assert(offsetof(struct covrad_msg_vifs, mibs) == msg_fixed[COVRAD_MSG_VIFS]);
static_assert(body_is<struct covrad_msg_vap>(COVRAD_MSG_NEW_VAP));
static_assert(body_is<struct covrad_msg_vap>(COVRAD_MSG_DELETE_VAP));
static_assert(body_is<uint32_t>(COVRAD_MSG_DUMP_VAPS));
static_assert(offsetof(struct covrad_msg_vaps, mibs) == msg_fixed[COVRAD_MSG_VAPS]);
static_assert(body_is<struct covrad_msg_get_flow>(COVRAD_MSG_GET_FLOW));
static_assert(body_ends<struct covrad_msg_flow, struct dot11_rsna_mib>(
    COVRAD_MSG_NEW_FLOW, offsetof(struct covrad_msg_flow, rsna)));
// The checks of the total size would not notice two inner parts changing places, so their offsets
// are pinned too. Here lsta follows directly after 584 bytes, the size of one covraFlow.
static_assert(offsetof(struct covrad_msg_flow, lsta) == 584);
static_assert(offsetof(struct covrad_msg_flow, hsta) == 1016);
static_assert(offsetof(struct covrad_msg_flow, rsna) == 1152);
static_assert(body_is<struct covraFlow>(COVRAD_MSG_MODIFY_FLOW));
static_assert(body_is<struct covrad_msg_dump_flows>(COVRAD_MSG_DUMP_FLOWS));
static_assert(offsetof(struct covrad_msg_flows, mibs) == msg_fixed[COVRAD_MSG_FLOWS]);
static_assert(body_is<struct covrad_msg_get_survey>(COVRAD_MSG_GET_SURVEY));
static_assert(body_is<struct covraClientSurvey>(COVRAD_MSG_NEW_SURVEY));
static_assert(offsetof(struct covrad_msg_surveys, mibs) == msg_fixed[COVRAD_MSG_SURVEYS]);
// 880 is the size of one covraRadio. The phy part then takes up the 136 bytes to 1016, and lmac
// the remaining 472 to 1488.
static_assert(offsetof(struct covrad_msg_radio, phy) == 880);
static_assert(offsetof(struct covrad_msg_radio, lmac) == 1016);
static_assert(offsetof(struct covrad_msg_service, auth) == 776);
static_assert(offsetof(struct covrad_msg_vif, phy) == 96);
static_assert(offsetof(struct covrad_msg_vif, lmac) == 232);
static_assert(offsetof(struct covrad_msg_vap, auth) == 128);
static_assert(offsetof(struct covrad_msg_vap, hmac) == 408);

} // namespace

// For a known type the result points into the static table, so the caller must not free it. The
// range check comes before the index because the type may come from a received message.
const char *covrad_msg_name(uint32_t type)
{
    return type < COVRAD_MSG_NUM_TYPES ? msg_names[type] : COVRAD_MSG_UNKNOWN_NAME;
}

// Includes the header, unlike the table. An unknown type counts as a header without a body.
size_t covrad_msg_fixed_size(uint32_t type)
{
    return COVRAD_MSG_HDRLEN + (type < COVRAD_MSG_NUM_TYPES ? msg_fixed[type] : 0);
}

// Returns the record size, or 0 for a type without a tail. In that case *count_offset keeps its
// old value, so check the result before using it. count_offset may be null.
size_t covrad_msg_tail(uint32_t type, size_t *count_offset)
{
    const msg_tail tail = tail_of(type);
    if (tail.record_size && count_offset)
        *count_offset = tail.count_offset;
    return tail.record_size;
}

// Tells how long the message claims to be, given the bytes at hand. The first four bytes are read
// whatever `bytes` says, so they must be present. The answer can grow as more arrives: for Radios,
// 12 bytes give 16, and once 16 are there a count of 3 gives 16 + 3 * 880 = 2656.
size_t covrad_msg_size(const void *msg, size_t bytes)
{
    uint32_t type;
    // Copied rather than read through a cast, so the message may start at any alignment.
    memcpy(&type, msg, sizeof(type));
    const size_t fixed = covrad_msg_fixed_size(type);
    const msg_tail tail = tail_of(type);
    // The count lies inside the fixed part, so it may be read only once that part has arrived.
    if (!tail.record_size || bytes < fixed)
        return fixed;
    uint32_t count;
    memcpy(&count, (const uint8_t *)msg + COVRAD_MSG_HDRLEN + tail.count_offset, sizeof(count));
    // At most 2^32 * 880: no wrap in 64 bits; saturate where size_t is narrower.
    const uint64_t need = (uint64_t)fixed + (uint64_t)count * tail.record_size;
    return need > SIZE_MAX ? SIZE_MAX : (size_t)need;
}

// True when the header, the fixed part and all the counted records lie within `bytes`. Surplus
// bytes are accepted, and so is an unknown type of at least header length, so callers must still
// check the type.
bool covrad_msg_complete(const void *msg, size_t bytes)
{
    // Must precede the read of the type.
    if (bytes < COVRAD_MSG_HDRLEN)
        return false;
    uint32_t type;
    memcpy(&type, msg, sizeof(type));
    const size_t fixed = covrad_msg_fixed_size(type);
    // Must precede the subtraction below, which would wrap around for a shorter message.
    if (bytes < fixed)
        return false;
    const msg_tail tail = tail_of(type);
    // Also keeps a record size of 0 out of the division.
    if (!tail.record_size)
        return true;
    uint32_t count;
    memcpy(&count, (const uint8_t *)msg + COVRAD_MSG_HDRLEN + tail.count_offset, sizeof(count));
    // Dividing the room that is left avoids a product that could overflow for a huge count. With
    // 896 bytes of Radios the room is 880, which makes one record: a count of 1 passes and 2
    // fails.
    return count <= (bytes - fixed) / tail.record_size;
}

// The buffer must be aligned for struct covrad_msg and hold at least the fixed size of the type. A
// list starts out empty because its count is zeroed, but the space for records keeps its old
// contents.
struct covrad_msg *covrad_msg_init(void *buf, uint32_t type)
{
    memset(buf, 0, covrad_msg_fixed_size(type));
    auto *msg = static_cast<struct covrad_msg *>(buf);
    // Stored after the memset, which would otherwise erase it.
    msg->type = type;
    return msg;
}

int covrad_event_group_type(uint32_t group)
{
    return group < COVRAD_EVENT_NUM_GROUPS ? (int)group_types[group] : -1;
}

// Inverse of covrad_event_group_type(). Returns -1 for types that announce no event, such as
// requests and lists, because group 0 is a valid answer.
int covrad_event_group_of(uint32_t type)
{
    for (uint32_t group = 0; group < COVRAD_EVENT_NUM_GROUPS; group++)
        if (group_types[group] == type)
            return (int)group;
    return -1;
}
