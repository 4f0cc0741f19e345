// Cipher and AKM suite selectors: the four bytes OUI, OUI, OUI, type read as
// a little-endian word, so 00-0F-AC:4 is 0x04AC0F00.
#pragma once

#include <cstdint>

#ifndef DOT11_SUITE // the same word as dot11_ie.h's
#define DOT11_SUITE(o0, o1, o2, type)                                                              \
    ((uint32_t)(o0) | (uint32_t)(o1) << 8 | (uint32_t)(o2) << 16 | (uint32_t)(type) << 24)
#endif

enum dot11_cipher_suite : uint32_t {
    DOT11_CIPHER_TKIP = DOT11_SUITE(0x00, 0x0f, 0xac, 2),
    DOT11_CIPHER_CCMP = DOT11_SUITE(0x00, 0x0f, 0xac, 4),
    DOT11_CIPHER_BIP = DOT11_SUITE(0x00, 0x0f, 0xac, 6), // BIP-CMAC-128
    DOT11_CIPHER_WPA_TKIP = DOT11_SUITE(0x00, 0x50, 0xf2, 2),
    DOT11_CIPHER_WPA_CCMP = DOT11_SUITE(0x00, 0x50, 0xf2, 4),
};

enum dot11_akm_suite : uint32_t {
    DOT11_AKM_8021X = DOT11_SUITE(0x00, 0x0f, 0xac, 1),
    DOT11_AKM_PSK = DOT11_SUITE(0x00, 0x0f, 0xac, 2),
    DOT11_AKM_FT_8021X = DOT11_SUITE(0x00, 0x0f, 0xac, 3),
    DOT11_AKM_FT_PSK = DOT11_SUITE(0x00, 0x0f, 0xac, 4),
    DOT11_AKM_8021X_SHA256 = DOT11_SUITE(0x00, 0x0f, 0xac, 5),
    DOT11_AKM_PSK_SHA256 = DOT11_SUITE(0x00, 0x0f, 0xac, 6),
    DOT11_AKM_WPA_8021X = DOT11_SUITE(0x00, 0x50, 0xf2, 1),
    DOT11_AKM_WPA_PSK = DOT11_SUITE(0x00, 0x50, 0xf2, 2),
};

static_assert(DOT11_CIPHER_CCMP == 0x04AC0F00 && DOT11_CIPHER_WPA_TKIP == 0x02F25000);
