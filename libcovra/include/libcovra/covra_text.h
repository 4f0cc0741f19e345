// Short texts of protocol values and of the records derived from them, for
// log lines and the tool's tables.  Each writes into the caller's buffer,
// cut to size - 1 characters and terminated whenever size is not 0, and
// returns the buffer (or a constant string).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcovra/covra_mib.h"

char *covra_ssid_text(const struct covraSSID *ssid, char *buf, size_t size);
char *covra_selector_text(const struct covraIndexEntry *selector, char *buf, size_t size);
char *covra_binding_text(const struct covraBinding *binding, char *buf, size_t size);
// A covraStatus, with the time spent in it for "running".
char *covra_status_text(uint32_t status, uint64_t duration, char *buf, size_t size);
char *covra_signal_stats_text(const struct covraSignalStats *stats, char *buf, size_t size);
char *covra_rate_stats_text(const struct covraRateStats *stats, char *buf, size_t size);
const char *covra_environment_name(unsigned environment);
const char *covra_band_name(unsigned band);
char *covra_phy_modes_text(uint64_t mask, char *buf, size_t size);
char *covra_bands_text(unsigned mask, char *buf, size_t size);
// The first ceil(bits / 8) bytes (at most 32) as ceil(bits / 4) hex digits.
char *covra_key_text(const uint8_t *key, unsigned bits, char *buf, size_t size);
