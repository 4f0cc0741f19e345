// The Michael message integrity code and the two TKIP key-mixing phases
// (IEEE 802.11 TKIP).
#pragma once

#include <cstddef>
#include <cstdint>

struct michael_ctx {
    uint32_t l, r;
    uint8_t pending[4]; // input not yet forming a whole 32-bit word
    uint8_t total;      // bytes absorbed, modulo 256
};

void michael_init(struct michael_ctx *ctx, const uint8_t key[8]);
// Any split of the input into calls gives the same MIC.
void michael_update(struct michael_ctx *ctx, const void *data, size_t len);
// Writes the 8-byte MIC and wipes the context.
void michael_final(struct michael_ctx *ctx, uint8_t mic[8]);

// Phase 1: transmitter address, temporal key and the high 32 bits of the TSC
// into the five 16-bit words of the TTAK.
void tkip_mix_phase1(uint16_t ttak[5], const uint8_t ta[6], const uint8_t tk[16], uint32_t iv32);
// Phase 2: TTAK, temporal key and the low 16 bits of the TSC into the
// per-packet RC4 key; its first three bytes are the WEP-style IV.
void tkip_mix_phase2(uint8_t rc4key[16], const uint16_t ttak[5], const uint8_t tk[16],
                     uint16_t iv16);
