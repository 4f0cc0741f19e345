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
