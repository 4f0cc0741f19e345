// The 802.11 library's overlay of a packet's 40-byte control area.
//
// The high-level MAC clears the first DOT11_TAG_SIZE bytes at each of its
// entry points and fills them as a frame moves through its receive or
// transmit chain.  The last 12 bytes of the area are the hosts' except while
// a received protected frame waits inside the receive chain: from its
// decryption until its replay check after reordering they hold its key slot
// and packet number, written only for such frames.  The low-level MAC never runs those chains on its packets: it uses
// only byte 0, as `lmac_flags`, and clears that byte at its two entry points.
//
// Byte 2 (the low byte of `length`) is also the data plane's pipeline stage
// byte (`vtrd_tag::stage`).  The library does not preserve it: the data-plane
// nodes that host a MAC (radio, service and station nodes) save their stage
// byte before they call a library entry point and write it back when the call
// returns 0 and the node goes on with the packet.  A packet that the library
// hands back through a callback (transmit, deliver) carries the library's
// byte there; the callee sets its own stage before it runs its pipeline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/packet.h"

struct dot11_tag {
    union {
        // High-level MAC: the next chain step that handles the frame.  Each
        // step increments it before it works, so a frame that a step keeps
        // resumes at the following step when it re-enters the chain.
        uint8_t stage;
        // Low-level MAC: DOT11_LMAC_* bits.
        uint8_t lmac_flags;
    };
    uint8_t hdrlen;  // 802.11 header length
    uint16_t length; // MPDU bytes as received, or as transmitted with protection
    uint16_t seq;    // Sequence Control: sequence number bits 4-15, fragment 0-3
    uint16_t flags;  // DOT11_TAG_* fields below
    uint32_t counts; // MPDUs in bits 0-4, MSDUs in bits 5-16
    uint32_t time;   // monotonic milliseconds when the frame entered the chain
    uint8_t da[6];   // MSDU destination
    uint8_t sa[6];   // MSDU source
    // Receive, protected frames only: set by decryption, read by the replay
    // check that follows reordering.
    uint8_t key_slot; // the station's key slot that decrypted the MPDU
    uint8_t _reserved[3];
    uint64_t pn; // the MPDU's packet number
};
static_assert(sizeof(struct dot11_tag) == 40);
static_assert(offsetof(struct dot11_tag, stage) == 0);
static_assert(offsetof(struct dot11_tag, lmac_flags) == 0);
static_assert(offsetof(struct dot11_tag, hdrlen) == 1);
static_assert(offsetof(struct dot11_tag, length) == 2);
static_assert(offsetof(struct dot11_tag, seq) == 4);
static_assert(offsetof(struct dot11_tag, flags) == 6);
static_assert(offsetof(struct dot11_tag, counts) == 8);
static_assert(offsetof(struct dot11_tag, time) == 12);
static_assert(offsetof(struct dot11_tag, da) == 16);
static_assert(offsetof(struct dot11_tag, sa) == 22);
static_assert(offsetof(struct dot11_tag, key_slot) == 28);
static_assert(offsetof(struct dot11_tag, pn) == 32);
static_assert(sizeof(struct dot11_tag) <= PACKET_CONTROL_SIZE);

// The bytes the high-level MAC's entry points clear.
#define DOT11_TAG_SIZE 28
// The data plane's stage byte inside the tag (see above).
#define DOT11_TAG_HOST_STAGE_BYTE 2

// lmac_flags bits.
#define DOT11_LMAC_GENERATED 0x01   // built inside the 802.11 library
#define DOT11_LMAC_REMOTE_ONLY 0x02 // a request only the high-level MAC can answer

// flags fields.
#define DOT11_TAG_TYPE_MASK 0x0003 // frame type
#define DOT11_TAG_SUBTYPE_SHIFT 2
#define DOT11_TAG_SUBTYPE_MASK 0x003c
#define DOT11_TAG_TID_SHIFT 6
#define DOT11_TAG_TID_MASK 0x07c0 // 0..15, 16 for non-QoS and group frames
#define DOT11_TAG_RETRY 0x0800
#define DOT11_TAG_PROTECTED 0x1000
#define DOT11_TAG_AMSDU 0x2000
#define DOT11_TAG_MOREFRAGS 0x4000
#define DOT11_TAG_HOST 0x8000 // kept from the host

#define DOT11_TID_NONQOS 16

// counts fields.
#define DOT11_TAG_MPDUS_MASK 0x1fu
#define DOT11_TAG_MSDU_SHIFT 5
#define DOT11_TAG_MSDUS_MASK (0xfffu << DOT11_TAG_MSDU_SHIFT)
#define DOT11_TAG_COUNTS(mpdus, msdus) ((uint32_t)(mpdus) | (uint32_t)(msdus) << DOT11_TAG_MSDU_SHIFT)

// Bits of the packet's flags byte that the library sets and the data plane
// carries with the frame.
#define DOT11_PACKET_FRAGMENT 0x04 // an 802.11 fragment made by transmit fragmentation
#define DOT11_PACKET_AMSDU 0x08    // a built A-MSDU, or an MSDU taken out of a received one

static inline struct dot11_tag *dot11_tag_of(struct packet *packet)
{
    return reinterpret_cast<struct dot11_tag *>(packet->control);
}

static inline const struct dot11_tag *dot11_tag_of(const struct packet *packet)
{
    return reinterpret_cast<const struct dot11_tag *>(packet->control);
}

static inline unsigned dot11_tag_tid(const struct dot11_tag *tag)
{
    return (tag->flags & DOT11_TAG_TID_MASK) >> DOT11_TAG_TID_SHIFT;
}

static inline unsigned dot11_tag_mpdus(const struct dot11_tag *tag)
{
    return tag->counts & DOT11_TAG_MPDUS_MASK;
}

static inline unsigned dot11_tag_msdus(const struct dot11_tag *tag)
{
    return (tag->counts & DOT11_TAG_MSDUS_MASK) >> DOT11_TAG_MSDU_SHIFT;
}
