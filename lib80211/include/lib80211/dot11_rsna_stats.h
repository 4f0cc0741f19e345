// The RSNA statistics table of the 802.11 MIB: what the ciphers count per key
// and the high-level MAC folds into its station and BSS records.
#pragma once

#include <cstdint>

struct dot11RSNAStats {
    uint32_t dot11RSNAStatsTKIPReplays;
    uint32_t dot11RSNAStatsTKIPICVErrors;
    uint32_t dot11RSNAStatsTKIPLocalMICFailures;
    uint32_t dot11RSNAStatsTKIPRemoteMICFailures;
    uint32_t dot11RSNAStatsCCMPReplays;
    uint32_t dot11RSNAStatsCCMPDecryptErrors;
    uint32_t dot11RSNAStatsCMACReplays;
    uint32_t dot11RSNAStatsBIPMICErrors;
};
static_assert(sizeof(struct dot11RSNAStats) == 32);
