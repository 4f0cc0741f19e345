// Information elements as raw {ID, length, information} bytes, and the list
// operations every writer, parser and MAC half shares.
#pragma once

#include <cstddef>
#include <cstdint>

#define WLAN_EID_SSID 0
#define WLAN_EID_SUPP_RATES 1
#define WLAN_EID_DS_PARAMS 3
#define WLAN_EID_TIM 5
#define WLAN_EID_COUNTRY 7
#define WLAN_EID_HT_CAP 45
#define WLAN_EID_RSN 48
#define WLAN_EID_EXT_SUPP_RATES 50
#define WLAN_EID_MOBILITY_DOMAIN 54
#define WLAN_EID_FAST_BSS_TRANSITION 55
#define WLAN_EID_HT_OPERATION 61
#define WLAN_EID_VHT_CAP 191
#define WLAN_EID_VHT_OPERATION 192
#define WLAN_EID_VENDOR_SPECIFIC 221
#define WLAN_EID_EXTENSION 255

#define WLAN_EID_EXT_HE_CAPABILITY 35
#define WLAN_EID_EXT_HE_OPERATION 36

// Vendor keys: the first four information bytes read as a little-endian word.
#define DOT11_VENDOR_KEY(o0, o1, o2, type)                                                         \
    ((uint32_t)(o0) | (uint32_t)(o1) << 8 | (uint32_t)(o2) << 16 | (uint32_t)(type) << 24)
#define DOT11_VENDOR_WPA DOT11_VENDOR_KEY(0x00, 0x50, 0xf2, 1)
#define DOT11_VENDOR_WMM DOT11_VENDOR_KEY(0x00, 0x50, 0xf2, 2)

// Size of a whole element (ID and length bytes included).
static inline size_t dot11_ie_size(const uint8_t *ie)
{
    return (size_t)ie[1] + 2;
}

// 1 when every element lies inside the list and the last ends at `len`; the
// empty list is well formed, a negative length is not.
int ieee80211_valid_ies(const uint8_t *ies, int len);

// First element with that ID (for 221 also the vendor key, for 255 the
// extension ID in `key`), or null; the walk stops at a cut-short element.
const uint8_t *ieee80211_find_ie(const uint8_t *ies, int len, unsigned id, uint32_t key);

// 1 when both elements have the same length and bytes (ID included).
int dot11_ie_equal(const uint8_t *a, const uint8_t *b);

// A zero-filled heap copy with `extra` bytes of room behind it, or null.
// The caller releases it with free().
uint8_t *dot11_ie_dup(const uint8_t *ie, size_t extra);

// Stable in-place sort by element ID.  Returns the bytes left behind the last
// whole element (0 or 1), or 0 when the walk stopped at a cut-short element,
// which stays where it was with everything behind it.
int dot11_ie_sort(uint8_t *ies, int len);

// Inserts a copy of `ie` before the first element with a greater ID (or
// appends it); returns the offset just past the copy.  The caller provides
// room for len + size of `ie`.
int dot11_ie_insert(uint8_t *ies, int len, const uint8_t *ie);

// Total size of the non-null elements; when `out` is not null also copies
// them back to back, the last one cut to `room`, never writing past it.
int dot11_ie_concat(uint8_t *out, size_t room, const uint8_t *const *ies, size_t count);

// ---- element writers and parsers ----
//
// Writers take a record, an output pointer and the room `len`; they return
// -1 for an inconsistent record (nothing written), 0 when the element does
// not apply, else the element's full size.  Nothing is ever written past
// `len`; a result above `len` means the output is incomplete.  Parsers take
// the element (ID byte first; the caller vouches for its L + 2 bytes) and
// return 0 when it was stored, else -1 with the record unchanged.

struct dot11_phy_mib;
struct dot11_lmac_mib;
struct dot11_lsta_mib;
struct dot11_auth_config;
struct dot11_rsna_mib;

#define WLAN_EID_ERP_INFO 42
#define WLAN_EID_QOS_CAP 46
#define WLAN_EID_EDCA_PARAMS 12
#define WLAN_EID_CHANNEL_SWITCH 37
#define WLAN_EID_BSS_MAX_IDLE_PERIOD 90

// Cipher and AKM suites: OUI bytes then type, held as a little-endian word
// (00-0F-AC:4 is 0x04ac0f00).
#ifndef DOT11_SUITE // the same word as dot11_suite.h's
#define DOT11_SUITE(o0, o1, o2, type) DOT11_VENDOR_KEY(o0, o1, o2, type)
#endif
#define DOT11_OUI_IEEE DOT11_SUITE(0x00, 0x0f, 0xac, 0)
#define DOT11_OUI_WFA DOT11_SUITE(0x00, 0x50, 0xf2, 0)
#define DOT11_SUITE_TKIP DOT11_SUITE(0x00, 0x0f, 0xac, 2)
#define DOT11_SUITE_CCMP DOT11_SUITE(0x00, 0x0f, 0xac, 4)
#define DOT11_SUITE_WPA_TKIP DOT11_SUITE(0x00, 0x50, 0xf2, 2)
#define DOT11_SUITE_WPA_CCMP DOT11_SUITE(0x00, 0x50, 0xf2, 4)

static inline uint32_t dot11_suite_oui(uint32_t suite)
{
    return suite & 0x00ffffffu;
}
static inline unsigned dot11_suite_type(uint32_t suite)
{
    return suite >> 24;
}

// 802.11 status codes the station element check answers with.
#define WLAN_STATUS_INVALID_IE 40
#define WLAN_STATUS_UNSUPPORTED_RSN_IE_VERSION 44

// -- RSN, WPA and authenticator elements --

// RSN (48) and WPA (221, 00-50-F2:1) from the configuration's suites with the
// element's OUI; 0 unless security is on, the group cipher is TKIP or CCMP
// and both lists have an entry.  Writes every piece that fits.
int dot11_ie_write_rsn(const struct dot11_auth_config *config, uint8_t *out, size_t len);
int dot11_ie_write_wpa(const struct dot11_auth_config *config, uint8_t *out, size_t len);
// SSID (0); 0 for an empty SSID, -1 for one longer than 32 bytes.
int dot11_ie_write_ssid(const struct dot11_auth_config *config, uint8_t *out, size_t len);
// BSS Max Idle Period (90); 0 when the period is 0.
int dot11_ie_write_bss_max_idle(const struct dot11_auth_config *config, uint8_t *out, size_t len);
// Mobility Domain (54); 0 unless fast transition is activated, -1 for a zero
// MDID or an R0KH-ID length outside 1..48.
int dot11_ie_write_mde(const struct dot11_auth_config *config, uint8_t *out, size_t len);

// Fold an RSN / WPA element into the configuration: group cipher, privacy on,
// suites appended into the free tail of the 4 and 8 slots, RSN capabilities.
int dot11_ie_parse_rsn(const uint8_t *ie, struct dot11_auth_config *config);
int dot11_ie_parse_wpa(const uint8_t *ie, struct dot11_auth_config *config);

// A station's RSN or WPA element of an association request: 0 with the
// requested suites and SPP bits stored, or the 802.11 status to refuse with
// (40 invalid element, 44 unsupported version).
int dot11_ie_check_rsn(const uint8_t *ie, struct dot11_rsna_mib *rsna);

// Offset of the RSN Capabilities field from the ID byte, or -1 when the
// element is not an RSN element holding both suite lists whole.
int dot11_ie_rsn_caps_offset(const uint8_t *ie);
// The PMKID list and its count, or null and 0 when there is no non-empty list
// lying wholly inside the element.
const uint8_t *dot11_ie_rsn_pmkids(const uint8_t *ie, unsigned *count);
// 1 when the PMKID list holds `pmkid`, else 0.
int dot11_ie_rsn_has_pmkid(const uint8_t *ie, const uint8_t *pmkid);
// Makes `pmkid` the first PMKID of the RSN element, adding the capabilities,
// the count and a list entry as needed (a Group Management Cipher Suite
// behind the count moves up).  `room`: bytes the buffer holds behind the
// element.  0, or -1 with the element untouched (not RSN, no room, length
// above 255, a count running past the element).
int dot11_ie_insert_pmkid(uint8_t *ie, size_t room, const uint8_t *pmkid);
// 1 when the FT element (55) has the subelement `id` with exactly these value
// bytes, else 0.
int dot11_ie_fte_subelem_equal(const uint8_t *fte, unsigned id, const uint8_t *value,
                               size_t length);

// -- BSS elements and template refreshers --

typedef int (*dot11_lmac_ie_writer)(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);

// The BSS template's writers in template order: DS, TIM, Country, ERP,
// Supported and Extended Supported Rates, HT/VHT/HE Capabilities, HT/VHT/HE
// Operation, EDCA Parameter Set, WMM Parameter.  A negative result aborts
// the template.
#define DOT11_LMAC_IE_WRITERS 14
extern const dot11_lmac_ie_writer dot11_lmac_ie_writers[DOT11_LMAC_IE_WRITERS];

int dot11_ie_write_ds(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_tim(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_country(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_erp(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_rates(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_ext_rates(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_ht_cap(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_vht_cap(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_ht_op(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_vht_op(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_he_op(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
// -1 (logged) when a CW + 1 is not a power of two up to 32768 or an AIFSN
// exceeds 15.
int dot11_ie_write_edca(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_wmm_param(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);

// Refreshers rewrite the state-dependent bytes of an element already in a
// template from the PHY record; the length never changes, and an element too
// short for the bytes a refresher writes is left alone.
void dot11_ie_update_ds(const struct dot11_phy_mib *phy, uint8_t *ie);
void dot11_ie_update_tim(const struct dot11_phy_mib *phy, uint8_t *ie);
void dot11_ie_update_erp(const struct dot11_phy_mib *phy, uint8_t *ie);
void dot11_ie_update_ht_op(const struct dot11_phy_mib *phy, uint8_t *ie);
void dot11_ie_update_vht_op(const struct dot11_phy_mib *phy, uint8_t *ie);
void dot11_ie_update_he_op(const struct dot11_phy_mib *phy, uint8_t *ie);

// Capability Information of the BSS (ESS set, Privacy not).
uint16_t dot11_capab_from_lmac_mib(const struct dot11_lmac_mib *lmac);
// `capab` with Short Slot Time (bit 10) following the PHY's short-slot state.
uint16_t dot11_capab_short_slot(uint16_t capab, const struct dot11_phy_mib *phy);

// A pending channel switch (flags bit 0).
struct dot11_csa_request {
    uint8_t count;
    uint32_t flags;
};
#define DOT11_CSA_PENDING 1u

// Channel Switch Announcement (37) to the PHY record's channel; 0 when no
// switch is pending.
int dot11_ie_write_csa(const struct dot11_phy_mib *phy, const struct dot11_csa_request *request,
                       uint8_t *out, size_t len);

// -- station and radio capabilities --

// HT (45, length 26) and VHT (191, length 12) Capabilities into the BSS
// record (the radio's own elements) or a station record; the option bit is
// set, the spatial-stream count only grows and the MCS list is rewritten whole.
int dot11_ie_parse_ht_cap_lmac(const uint8_t *ie, struct dot11_lmac_mib *lmac);
int dot11_ie_parse_ht_cap_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta);
int dot11_ie_parse_vht_cap_lmac(const uint8_t *ie, struct dot11_lmac_mib *lmac);
int dot11_ie_parse_vht_cap_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta);
// Supported (1) or Extended Supported (50) Rates into the station's rate set;
// the membership selectors set the HT / VHT required bits.  -1 once the
// station lists a 13th rate (the first 12 are kept).
int dot11_ie_parse_rates_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta);
// QoS Capability (46, length 1) and WMM Information (221, 00-50-F2:2,
// subtype 0, version 1, length 7): the option bit and the QoS Info subfields.
int dot11_ie_parse_qos_cap_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta);
int dot11_ie_parse_wmm_info_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta);
// BSS Max Idle Period (90, length 3) with a non-zero period.
int dot11_ie_parse_bss_max_idle_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta);

// The station's own elements, rebuilt from its record (0 without the feature).
int dot11_ie_write_ht_cap_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len);
int dot11_ie_write_vht_cap_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len);
int dot11_ie_write_qos_cap_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len);
int dot11_ie_write_wmm_info_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len);
int dot11_ie_write_bss_max_idle_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len);
// The station's QoS Info byte: U-APSD flags VO, VI, BK, BE, Q-Ack, Max SP
// Length, More Data Ack.
uint8_t dot11_qos_info_from_lsta(const struct dot11_lsta_mib *lsta);

// Capability Information of a station (ESS and Privacy not set), and the
// request's field stored into the station record.
uint16_t dot11_capab_from_lsta_mib(const struct dot11_lsta_mib *lsta);
void dot11_capab_to_lsta_mib(uint16_t capab, struct dot11_lsta_mib *lsta);

// -- HE Capabilities (255/35) --
//
// Written and parsed through the MIB tables: the record fills the station
// config, HE config, PHY HE and HE TxBF tables and its PPE-threshold rows,
// the element is encoded from them, and a station's element is decoded into
// them, normalised and folded back into the station record.

struct dot11StationConfig;
struct dot11HEStationConfig;
struct dot11PhyHE;
struct dot11HETransmitBeamformingConfig;
struct dot11PPEThresholdsMappingsTable;

// 0 unless the record has the HE option; else the element's size.
int dot11_ie_write_he_cap(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len);
int dot11_ie_write_he_cap_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len);
// The element from the tables and `count` PPE rows (at most 32 are read).
// Returns its full size; below 24 bytes of room only the ID and length are
// written, the optional maps and the PPE field only where they fit.
int dot11_ie_encode_he_cap(const struct dot11StationConfig *sc,
                           const struct dot11HEStationConfig *he, const struct dot11PhyHE *phy,
                           const struct dot11HETransmitBeamformingConfig *bf,
                           const struct dot11PPEThresholdsMappingsTable *rows, size_t count,
                           uint8_t *out, size_t len);
// Stores every capability subfield of the element into the tables (counts
// sent as "value minus 1" come back as the value) and the PPE thresholds
// into `rows`; returns the number of rows, or -1 for an element that is not
// HE Capabilities or ends before a part it announces.
int dot11_ie_decode_he_cap(const uint8_t *ie, struct dot11StationConfig *sc,
                           struct dot11HEStationConfig *he, struct dot11PhyHE *phy,
                           struct dot11HETransmitBeamformingConfig *bf,
                           struct dot11PPEThresholdsMappingsTable *rows);
// Clears what a capability makes meaningless without the capability it
// depends on, and derives the summary options (multi-TID, TWT).
void dot11_he_normalize(struct dot11HEStationConfig *he, struct dot11PhyHE *phy,
                        struct dot11HETransmitBeamformingConfig *bf);
// A station's element into its record (HE option set, PPE rows replaced).
int dot11_ie_parse_he_cap_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta);
