// The IEEE 802.11 MIB tables as JSON: up to seven 802.11 records unfolded
// into the MIB tables by the 802.11 library's getters, and the tables that
// apply written as members of the object open in the writer.
#pragma once

#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_mib_tables.h"
#include "libcommon/json_int.h"

// Writes the applicable tables, each under its table name, into the object
// open in `json` (any record may be null).  Never writes a pre-shared key.
// Time stamps are UNIX seconds (time_update() first), null when never set.
void dot11_mib_json(struct json *json, const struct dot11_phy_mib *phy,
                    const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                    const struct dot11_auth_config *auth, const struct dot11_lsta_mib *lsta,
                    const struct dot11_hsta_mib *hsta, const struct dot11_rsna_mib *rsna);

// The same from tables already filled, written in the given applicable set
// (bits 1 << enum dot11_mib_table).
void dot11_mib_json_tables(struct json *json, const struct dot11_mib_tables *t, uint32_t set);
