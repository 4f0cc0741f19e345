// 802.11 header helpers, management frame builders and the remote request
// broker (RRB) encapsulation of FT Action frames.
#pragma once

#include <cstddef>
#include <cstdint>

// Frame Control, read as a little-endian u16.
#define IEEE80211_FCTL_TYPE 0x000c
#define IEEE80211_FCTL_STYPE 0x00f0
#define IEEE80211_FCTL_TODS 0x0100
#define IEEE80211_FCTL_FROMDS 0x0200
#define IEEE80211_FCTL_MOREFRAGS 0x0400
#define IEEE80211_FCTL_RETRY 0x0800
#define IEEE80211_FCTL_PM 0x1000
#define IEEE80211_FCTL_MOREDATA 0x2000
#define IEEE80211_FCTL_PROTECTED 0x4000
#define IEEE80211_FCTL_ORDER 0x8000

#define IEEE80211_FTYPE_MGMT 0x0000
#define IEEE80211_FTYPE_CTL 0x0004
#define IEEE80211_FTYPE_DATA 0x0008
#define IEEE80211_FTYPE_EXT 0x000c

#define IEEE80211_STYPE_ASSOC_REQ 0x0000
#define IEEE80211_STYPE_ASSOC_RESP 0x0010
#define IEEE80211_STYPE_REASSOC_REQ 0x0020
#define IEEE80211_STYPE_REASSOC_RESP 0x0030
#define IEEE80211_STYPE_PROBE_REQ 0x0040
#define IEEE80211_STYPE_PROBE_RESP 0x0050
#define IEEE80211_STYPE_BEACON 0x0080
#define IEEE80211_STYPE_ATIM 0x0090
#define IEEE80211_STYPE_DISASSOC 0x00a0
#define IEEE80211_STYPE_AUTH 0x00b0
#define IEEE80211_STYPE_DEAUTH 0x00c0
#define IEEE80211_STYPE_ACTION 0x00d0
#define IEEE80211_STYPE_ACTION_NOACK 0x00e0
#define IEEE80211_STYPE_NULLFUNC 0x0040
#define IEEE80211_STYPE_QOS_DATA 0x0080

#define WLAN_CATEGORY_PUBLIC 4
#define WLAN_CATEGORY_FT 6
#define WLAN_CATEGORY_SELF_PROTECTED 15

#define WLAN_ACTION_FT_REQUEST 1
#define WLAN_ACTION_FT_RESPONSE 2
#define WLAN_ACTION_FT_CONFIRM 3
#define WLAN_ACTION_FT_ACK 4

#define ETH_P_RRB 0x890d
#define DOT11_RRB_HDRLEN 9

static inline unsigned ieee80211_fc_type(uint16_t fc)
{
    return (fc >> 2) & 3;
}
static inline unsigned ieee80211_fc_subtype(uint16_t fc)
{
    return (fc >> 4) & 15;
}

// Frames sit at any byte offset of a buffer: the views are byte-aligned.
struct __attribute__((packed)) ieee80211_hdr {
    uint16_t frame_control;
    uint16_t duration_id;
    uint8_t addr1[6];
    uint8_t addr2[6];
    uint8_t addr3[6];
    uint16_t seq_ctrl; // sequence number in bits 4-15, fragment in 0-3
};
static_assert(sizeof(struct ieee80211_hdr) == 24);

struct __attribute__((packed)) ieee80211_mgmt {
    uint16_t frame_control;
    uint16_t duration;
    uint8_t da[6];
    uint8_t sa[6];
    uint8_t bssid[6];
    uint16_t seq_ctrl;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            uint16_t auth_alg;
            uint16_t auth_transaction;
            uint16_t status_code;
        } auth;
        struct __attribute__((packed)) {
            uint16_t reason_code;
        } deauth, disassoc;
        struct __attribute__((packed)) {
            uint16_t capab_info;
            uint16_t status_code;
            uint16_t aid;
        } assoc_resp, reassoc_resp;
        struct __attribute__((packed)) {
            uint64_t timestamp;
            uint16_t beacon_int;
            uint16_t capab_info;
        } beacon, probe_resp;
        struct __attribute__((packed)) {
            uint8_t category;
            uint8_t action;
            uint8_t sta_addr[6];
            uint8_t target_ap_addr[6];
            uint16_t status_code; // responses only
        } ft;
    } u;
};
static_assert(offsetof(struct ieee80211_mgmt, u) == 24);
static_assert(sizeof(struct ieee80211_mgmt) == 40);

// Header of an FT Action frame carried between access points, behind Ethernet.
struct __attribute__((packed)) dot11_rrb_hdr {
    uint8_t packet_type; // 0 request, 1 response
    uint16_t action_length;
    uint8_t ap_address[6];
};
static_assert(sizeof(struct dot11_rrb_hdr) == DOT11_RRB_HDRLEN);

enum dot11_band : uint8_t {
    DOT11_BAND_TVWS = 0,
    DOT11_BAND_S1G = 1,
    DOT11_BAND_2GHZ = 2,
    DOT11_BAND_3GHZ = 3,
    DOT11_BAND_5GHZ = 4,
    DOT11_BAND_60GHZ = 5,
};

// Header length by Frame Control: 10/16 for control, 24..36 for data, else 24.
unsigned ieee80211_hdrlen(uint16_t fc);
// 24 plus the fixed fields of the management subtype (the first element's
// offset); 0 for other types.
unsigned ieee80211_mgmt_fixed_len(uint16_t fc);
// Swaps Address 1 and 2 and toggles ToDS and FromDS; returns the new second
// Frame Control byte.
uint8_t ieee80211_reverse_hdr(struct ieee80211_hdr *hdr);
// Frame class 1, 2 or 3; 0 for reserved subtypes and frames too short to tell.
int ieee80211_frame_class(const uint8_t *frame, size_t len);

int ieee80211_chan_to_freq(int channel);
int ieee80211_freq_to_chan(int freq);
int ieee80211_freq_to_band(int freq);
// Display name of a band; other values as decimal text (in a per-thread buffer).
const char *ieee80211_band_name(unsigned band);
uint16_t ieee80211_mcs_map_intersect(uint16_t a, uint16_t b);

// A management header (Duration and Sequence Control 0).  to_ap: A1 = BSSID,
// A2 = peer; else A1 = peer, A2 = BSSID; A3 = BSSID.
void dot11_make_mgmt_hdr(struct ieee80211_hdr *hdr, const uint8_t *bssid, const uint8_t *peer,
                         unsigned subtype, bool to_ap);

// ---- frame builders ----
//
// Each builder writes its frame at the end of the packet's data, into its
// tailroom: the header, the fixed fields, then the elements (null entries
// skipped), cut to the tailroom left.  It extends the packet by what it wrote,
// sets the priority to 7 and returns the bytes written minus the full frame
// size (for an empty packet: its new length minus the frame size): 0 for a
// whole frame, negative when the frame was cut.  When even the fixed part does
// not fit, nothing is written and the result is minus the frame size.

struct packet;

int dot11_make_beacon(struct packet *packet, const uint8_t *bssid, uint16_t beacon_int,
                      uint16_t capab, const uint8_t *const *ies, size_t count);
int dot11_make_probe_resp(struct packet *packet, const uint8_t *bssid, const uint8_t *sta,
                          uint16_t beacon_int, uint16_t capab, const uint8_t *const *ies,
                          size_t count);
int dot11_make_auth(struct packet *packet, const uint8_t *bssid, const uint8_t *peer, bool to_ap,
                    uint16_t alg, uint16_t transaction, uint16_t status, const uint8_t *const *ies,
                    size_t count);
// subtype: 1 (association) or 3 (reassociation); the AID is left 0 for the caller.
int dot11_make_assoc_resp(struct packet *packet, const uint8_t *bssid, const uint8_t *sta,
                          unsigned subtype, uint16_t capab, uint16_t status,
                          const uint8_t *const *ies, size_t count);
int dot11_make_disassoc(struct packet *packet, const uint8_t *bssid, const uint8_t *peer,
                        bool to_ap, uint16_t reason);
int dot11_make_deauth(struct packet *packet, const uint8_t *bssid, const uint8_t *peer, bool to_ap,
                      uint16_t reason);
// FT Response (category 6, action 2) to `sta`, naming the target AP.
int dot11_make_action_ft_resp(struct packet *packet, const uint8_t *bssid, const uint8_t *sta,
                              const uint8_t *target_ap, uint16_t status, const uint8_t *const *ies,
                              size_t count);
// Null-function data frame with sequence number `seq`.
int dot11_make_nullfunc(struct packet *packet, const uint8_t *bssid, const uint8_t *sta, bool to_ap,
                        uint16_t seq);

// Orders two frames (each with at least a 24-byte header) by length, Frame
// Control without the Retry bit, the three addresses, then the body; 0 means
// the same frame (a retransmission).
int dot11_frame_compare(const struct packet *a, const struct packet *b);

// FT Action frame <-> Ethernet RRB frame (EtherType 0x890d).  0, or -1 with
// the packet unchanged.
int dot11_encap_rrb(struct packet *packet);
int dot11_decap_rrb(struct packet *packet);
