// Stateless helpers on the management records: library start-up, suite-list
// membership, passphrase to PSK, rate-set edits, PHY channel ordering and the
// channel triplets of the multi-domain capability.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"

// Selects the checksum implementation; returns its name.  Called once at start.
const char *dot11_lib_init();

// 1 when `suite` is one of the configured pairwise ciphers / AKM suites, else 0.
int dot11_auth_config_has_pairwise(const struct dot11_auth_config *config, uint32_t suite);
int dot11_auth_config_has_akm(const struct dot11_auth_config *config, uint32_t suite);

// The WPA2 passphrase-to-PSK mapping over the configured SSID.  Returns 0, or
// -1 with EINVAL (nothing changed) when the SSID is empty or longer than 32
// bytes or the passphrase is shorter than 8 characters.
int dot11_auth_config_set_passphrase(struct dot11_auth_config *config, const char *passphrase);

// Rate lists hold rates in 500 kbit/s units without the basic bit (0x80).
// 1 when a rate of the record's set occurs in the list, else 0.
int dot11_rates_intersect(const struct dot11_lmac_mib *lmac, const uint8_t *list, size_t length);
// Removes the record's rates that occur in the list, keeping the others in order.
void dot11_rates_remove(struct dot11_lmac_mib *lmac, const uint8_t *list, size_t length);
// Sets the basic bit of the record's rates that occur in the list.
void dot11_rates_mark_basic(struct dot11_lmac_mib *lmac, const uint8_t *list, size_t length);
// 1 for the OFDM rates (6 to 54 Mbit/s) with or without the basic bit, else 0.
int dot11_rate_is_ofdm(uint8_t rate);

// Orders PHY records by channel (frequency, primary, secondary, 40 MHz,
// centre indexes); 0 when a radio tuned to `a` needs no retune for `b`.
int dot11_phy_mib_channel_cmp(const struct dot11_phy_mib *a, const struct dot11_phy_mib *b);

// Band (enum dot11_band) of the triplet's first channel; -1 for an unknown channel.
int dot11_triplet_band(const struct dot11_triplet *triplet);
// Bit set (1 << band) of up to `count` triplets, ending at a zero channel count.
unsigned dot11_triplets_bands(const struct dot11_triplet *triplets, size_t count);
// Writes at most `capacity` channel numbers of the triplet; returns its channel count.
unsigned dot11_triplet_expand(uint8_t *channels, size_t capacity,
                              const struct dot11_triplet *triplet);
// The first triplet whose channel range holds `channel`, or null.
const struct dot11_triplet *dot11_triplets_find(const struct dot11_triplet *triplets, size_t count,
                                                unsigned channel);
