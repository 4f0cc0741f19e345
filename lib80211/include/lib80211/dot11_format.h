// Log rendering of 802.11 elements, frames and EAPOL-Key frames in one fixed
// vocabulary.  Every function writes into the caller's buffer with snprintf
// semantics: never past `size`, always terminated when `size` is not 0, and
// reads only the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

// Printable element index: 0..254 the ID (255 with length 0 as well), 256 +
// extension ID, 512.. the known vendor and key-data encapsulations.
enum dot11_ie_index : uint16_t {
    DOT11_IE_INDEX_EXT = 256,
    DOT11_IE_INDEX_WPA = 512,
    DOT11_IE_INDEX_WMM = 513,
    DOT11_IE_INDEX_GTK_KDE = 514,
    DOT11_IE_INDEX_MAC_KDE = 515,
    DOT11_IE_INDEX_PMKID_KDE = 516,
    DOT11_IE_INDEX_NONCE_KDE = 517,
    DOT11_IE_INDEX_LIFETIME_KDE = 518,
    DOT11_IE_INDEX_ERROR_KDE = 519,
    DOT11_IE_INDEX_KEYID_KDE = 520,
    DOT11_IE_INDEX_COUNT = 521,
};

// Index of a whole element (ID, length and its information bytes).
unsigned dot11_ie_index_of(const uint8_t *ie);

// Names by index (DOT11_IE_INDEX_COUNT entries); null where an index has none.
extern const char *const *const dot11_ie_short_names;
extern const char *const *const dot11_ie_long_names;

// Appends the value text of an element's information bytes (for a vendor
// element those after the OUI and type); returns the characters written.
typedef size_t (*dot11_ie_value_printer)(char *buf, size_t size, const uint8_t *info,
                                         size_t len);
// Indexes 0..512; a null entry prints hex.
extern const dot11_ie_value_printer *const dot11_ie_value_printers;

// Constant names: the frame's subtype name (a number where it has none) and
// an Action category's name.
const char *ieee80211_frame_name(uint16_t fc);
const char *ieee80211_action_name(uint8_t category);

// The well-formed prefix of an element list as "SSID,Rates,Vendor" (short) or
// "SSID[4], Supported Rates[8], Vendor[7]".
char *dot11_ie_list_format(const uint8_t *ies, size_t len, bool short_names, char *buf,
                           size_t size);
// "<long name>[<length>]: <value>" of a whole element.
char *dot11_ie_format(const uint8_t *ie, char *buf, size_t size);
// At most 32 bytes, unprintable ones as '.', between double quotes.
char *dot11_ssid_format(const uint8_t *ssid, size_t len, char *buf, size_t size);
// Name, fixed fields of the management subtype, then the element list.
char *dot11_frame_format(const uint8_t *frame, size_t len, char *buf, size_t size);
// "EAPOL-Key(PIAMSERC)" with '-' for clear flags, then the key data's
// elements.  `eapol` starts at the 802.1X header; fields beyond `len` count
// as absent.
char *dot11_eapol_key_format(const uint8_t *eapol, size_t len, char *buf, size_t size);
