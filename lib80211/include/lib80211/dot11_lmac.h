// The low-level MAC: the half of the access point's MAC that runs at the
// radio.  One dot11_lmac per BSS owns the beacon template and the radio's
// elements; one dot11_lsta per client station keeps its authentication and
// association state, the cache of requests and responses that answers
// retransmissions at air speed, the response timers and the inactivity
// watches.  Output and timers go through the host's callbacks only.
//
// Both chains return 0 when the frame passed and the host passes it on
// itself, -1 when the library consumed it (dropped, answered, or handed on
// through a callback).  The caller's reference is never released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_tag.h" // lmac_flags: DOT11_LMAC_GENERATED, DOT11_LMAC_REMOTE_ONLY
#include "libcommon/timer.h"

struct packet;
struct mempool;
struct dot11_lmac;
struct dot11_lsta;
struct dot11Counters;

// Host callbacks, in slot order.  They run in the middle of a chain or a
// timer: a callback may feed frames back through the entry points, but must
// not purge the station it is called for (purge once the call has returned).
struct dot11_lmac_ops {
    // A frame to the radio; the library releases its own reference after the call.
    void (*transmit)(struct dot11_lsta *sta, struct packet *frame);
    // A frame towards the high-level MAC; same reference rule.
    void (*deliver)(struct dot11_lsta *sta, struct packet *frame);
    // The station is about to become associated; negative refuses (status 17).
    int (*associated)(struct dot11_lsta *sta);
    // Called before the AID is freed and the record cleared.
    void (*disassociated)(struct dot11_lsta *sta);
    // The template's elements changed (optional).
    void (*template_changed)(struct dot11_lmac *bss);
    // Seconds since last heard (rx) or last sent to (tx); one out-argument per
    // call.  Optional; a negative result falls back to the library's stamps.
    int (*get_inactivity)(struct dot11_lsta *sta, uint32_t *rx, uint32_t *tx);
    // Arms a timer embedded in a station; 0 ms fires in the next round.
    void (*timer_start)(struct dot11_lmac *bss, struct timer *timer, uint32_t ms, timer_cb cb);
    // Disarms it; harmless on an idle timer.
    void (*timer_stop)(struct dot11_lmac *bss, struct timer *timer);
};

// Element classes: which half owns an element, which station parser reads it.
enum dot11_ie_class : uint8_t {
    DOT11_IEC_OTHER = 0,
    DOT11_IEC_SSID = 1,
    DOT11_IEC_RATES = 2,
    DOT11_IEC_DS = 3,
    DOT11_IEC_TIM = 4,
    DOT11_IEC_COUNTRY = 5,
    DOT11_IEC_EDCA = 6,
    DOT11_IEC_ERP = 7,
    DOT11_IEC_EXT_RATES = 8,
    DOT11_IEC_RSN = 9,
    DOT11_IEC_HT_CAP = 10,
    DOT11_IEC_VHT_CAP = 11,
    DOT11_IEC_HE_CAP = 12,
    DOT11_IEC_EXT_CAP = 13,
    DOT11_IEC_QOS_CAP = 14,
    DOT11_IEC_HT_OP = 15,
    DOT11_IEC_VHT_OP = 16,
    DOT11_IEC_HE_OP = 17,
    DOT11_IEC_BSS_MAX_IDLE = 18,
    DOT11_IEC_WPA = 19,
    DOT11_IEC_WMM_PARAM = 20,
    DOT11_IEC_WMM_INFO = 21,
};
#define DOT11_IE_CLASSES 22

// Classes the low-level MAC writes itself and strips from the high-level MAC's frames.
constexpr uint32_t dot11_lmac_owned_classes = 0xFFF7FDFCu;
// Classes inserted into Probe Responses, (Re)Association Responses, and the
// high-level MAC's part of a local Probe Response.
constexpr uint32_t DOT11_LMAC_PROBE_RESP_CLASSES = 0x0013DDECu;
constexpr uint32_t DOT11_LMAC_ASSOC_RESP_CLASSES = 0x00179D44u;
constexpr uint32_t DOT11_LMAC_REMOTE_CLASSES = 0x00080203u;

// Class of a whole element (the caller vouches for its length + 2 bytes).
unsigned dot11_lmac_ie_class(const uint8_t *ie);

// Station parsers by element class (null: none).
typedef int (*dot11_lmac_sta_parser)(const uint8_t *ie, struct dot11_lsta_mib *lsta);
extern const dot11_lmac_sta_parser dot11_lmac_sta_parsers[DOT11_IE_CLASSES];

// AIDs 1..2007 in 63 32-bit words.
#define DOT11_AID_MAX 2007
#define DOT11_AID_WORDS 63
void dot11_aid_init(uint32_t *aids);
int dot11_aid_find(const uint32_t *aids);
void dot11_aid_set(uint32_t *aids, unsigned aid);
void dot11_aid_clear(uint32_t *aids, unsigned aid);

// Legacy rate table (500 kbit/s units), index 0..11.
#define DOT11_LEGACY_RATES 12
extern const uint8_t dot11_legacy_rates[DOT11_LEGACY_RATES];
// Adds the rates of a list to a bitmap over the table (bit 7 ignored); with
// `basic_only` only the bytes marked basic.
uint16_t dot11_rate_bitmap(const uint8_t *rates, size_t count, bool basic_only);

// sta_flags.
#define DOT11_LSTA_AUTHENTICATED 0x01u
#define DOT11_LSTA_ASSOCIATED 0x02u

struct dot11_lmac {
    struct dot11_lmac_mib mib;
    struct dot11_lmac_ops ops;
    struct mempool *pool;
    struct {
        struct packet *beacon; // the template: 36 bytes of header and fixed fields, then elements
        const uint8_t *ies[DOT11_IE_CLASSES]; // last element of each class in the template
        uint32_t aids[DOT11_AID_WORDS];
        uint16_t capability;
        uint16_t beacon_interval; // TU; 0 until the first template update
        uint16_t rates;           // bitmaps over the legacy rate table
        uint16_t basic_rates;
    } _impl;
};

struct dot11_lsta {
    struct dot11_lsta_mib mib;
    struct dot11_lmac *bss;
    struct {
        struct timer auth_timer;
        struct timer assoc_timer;
        struct timer liveness_timer;
        struct timer idle_timer;
        // [0] the last request, [1] the response sent to it.
        struct packet *cached_auth[2];
        struct packet *cached_assoc[2];
        uint32_t auth_request_ms;
        uint32_t auth_response_ms;
        uint32_t assoc_request_ms;
        uint32_t assoc_response_ms;
        uint16_t rx_last_seq; // 0xFFFF: none
        uint8_t liveness_checks;
        uint8_t sta_flags;
        uint8_t ssid_ie[34]; // length 0: the BSS's SSID applies
    } _impl;
};

// ---- BSS ----

int dot11_lmac_init(struct dot11_lmac *bss, const struct dot11_lmac_mib *mib,
                    const struct dot11_lmac_ops *ops, struct mempool *pool, const uint8_t *extra,
                    size_t extra_len);
void dot11_lmac_purge_bss(struct dot11_lmac *bss);
int dot11_lmac_config_bss(struct dot11_lmac *bss, const uint8_t *extra, size_t extra_len);
// The beacon template, or null while no SSID is configured.
struct packet *dot11_lmac_get_template(struct dot11_lmac *bss);
void dot11_lmac_update_template(struct dot11_lmac *bss, const struct dot11_phy_mib *phy);
void dot11_lmac_refresh_ies(const struct dot11_phy_mib *phy, uint8_t *ies, size_t len);
// Runs the 14 writers; the total may exceed `room` (the caller compares).
int dot11_lmac_write_ies(const struct dot11_lmac_mib *mib, uint8_t *out, size_t room);
uint16_t dot11_lmac_capability_info(const struct dot11_lmac_mib *mib);
unsigned dot11_lmac_sta_overhead(const struct dot11_lsta_mib *lsta);
unsigned dot11_lmac_group_overhead(const struct dot11_lmac_mib *mib);
void dot11_lmac_add_sta_counters(struct dot11_lsta *sta, const struct dot11Counters *delta);

// ---- chains ----

int dot11_lmac_receive(struct dot11_lsta *sta, struct packet *frame);
int dot11_lmac_send(struct dot11_lsta *sta, struct packet *frame);

// Frames injected towards the high-level MAC as if the station sent them.
void dot11_lmac_recv_deauth(struct dot11_lsta *sta, uint16_t reason);
void dot11_lmac_recv_disassoc(struct dot11_lsta *sta, uint16_t reason);
void dot11_lmac_recv_nullfunc(struct dot11_lsta *sta);

// Frames the library sends to the station.
void dot11_lmac_send_auth(struct dot11_lsta *sta, uint16_t alg, uint16_t transaction,
                          uint16_t status);
void dot11_lmac_send_assoc_resp(struct dot11_lsta *sta, unsigned subtype, uint16_t status);
void dot11_lmac_send_disassoc(struct dot11_lsta *sta, uint16_t reason);
void dot11_lmac_send_deauth(struct dot11_lsta *sta, uint16_t reason);
int dot11_lmac_send_nullfunc(struct dot11_lsta *sta);
void dot11_lmac_send_probe_resp(struct dot11_lsta *sta);

int dot11_lmac_augment_ies(struct dot11_lsta *sta, struct packet *frame, uint32_t mask);
uint32_t dot11_lmac_reduce_ies(struct packet *frame);
int dot11_lmac_remote_assoc_resp(struct dot11_lsta *sta, struct packet *frame);
int dot11_lmac_remote_auth(struct dot11_lsta *sta, struct packet *frame);
// RSN or WPA element of a request into the station record; never refuses.
int dot11_lmac_parse_rsn_sta(const uint8_t *ie, struct dot11_lsta_mib *lsta);

// ---- stations ----

void dot11_lmac_init_sta(struct dot11_lmac *bss, struct dot11_lsta *sta, const uint8_t *addr);
// Ends a station; an associated one is disassociated first.
void dot11_lmac_purge_sta(struct dot11_lsta *sta);
int dot11_lmac_set_ssid(struct dot11_lsta *sta, const struct dot11_lsta_mib *mib);
void dot11_lmac_authenticate(struct dot11_lsta *sta);
void dot11_lmac_deauthenticate(struct dot11_lsta *sta);
void dot11_lmac_disassociate(struct dot11_lsta *sta);
void dot11_lmac_update_cache(struct dot11_lsta *sta);
void dot11_lmac_arm_liveness(struct dot11_lsta *sta, uint32_t seconds);
void dot11_lmac_arm_idle(struct dot11_lsta *sta, uint32_t seconds);
void dot11_lmac_adjust_timeouts(struct dot11_lsta *sta, uint32_t ms);
void dot11_lmac_auth_aborted(struct dot11_lsta *sta);
void dot11_lmac_assoc_aborted(struct dot11_lsta *sta);

void dot11_lmac_auth_timeout_cb(struct timer *timer);
void dot11_lmac_assoc_timeout_cb(struct timer *timer);
void dot11_lmac_liveness_cb(struct timer *timer);
void dot11_lmac_idle_cb(struct timer *timer);

// A period in TU (or units of 1000 TU for seconds) converted without overflow.
static inline uint32_t dot11_tu_to_ms(uint32_t tu)
{
    return (uint32_t)(((uint64_t)tu * 1024 + 500) / 1000);
}
static inline uint32_t dot11_ktu_to_sec(uint32_t ktu)
{
    return (uint32_t)(((uint64_t)ktu * 1024000 + 500000) / 1000000);
}
