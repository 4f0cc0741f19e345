// The 802.11 MIB tables as labelled text lines, for both command-line tools.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib80211/dot11_mib.h"

// Prints on standard output every MIB table that applies to the records
// given (each may be null).
void dot11_mib_print(const struct dot11_phy_mib *phy, const struct dot11_lmac_mib *lmac,
                     const struct dot11_hmac_mib *hmac, const struct dot11_auth_config *auth,
                     const struct dot11_lsta_mib *lsta, const struct dot11_hsta_mib *hsta,
                     const struct dot11_rsna_mib *rsna);
// The same on `out`.
void dot11_mib_fprint(FILE *out, const struct dot11_phy_mib *phy,
                      const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                      const struct dot11_auth_config *auth, const struct dot11_lsta_mib *lsta,
                      const struct dot11_hsta_mib *hsta, const struct dot11_rsna_mib *rsna);

// Display names of suites: "TKIP", "CCMP" or ""; "PSK", "802.1X-FT"... or "".
const char *dot11_cipher_name(uint32_t suite);
const char *dot11_akm_name(uint32_t suite);
