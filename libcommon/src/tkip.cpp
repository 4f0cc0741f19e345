// Michael and the TKIP key mixing.
#include "libcommon/tkip.h"

#include <array>
#include <cstring>

#include "aes_sbox.h"
#include "libcommon/aes.h"
#include "libcommon/bytes.h"

namespace
{

// Absorbs one 32-bit word: l takes the word, then in four rounds r is changed from l and l grows
// by the new r, so the order of the lines is part of the algorithm. Sums wrap modulo 2^32.
inline void michael_block(michael_ctx *ctx, uint32_t word)
{
    uint32_t l = ctx->l ^ word, r = ctx->r;
    r ^= rol32(l, 17);
    l += r;
    // Swaps the two bytes inside each 16-bit half: 0x11223344 becomes 0x22114433.
    r ^= ((l & 0xff00ff00) >> 8) | ((l & 0x00ff00ff) << 8);
    l += r;
    r ^= rol32(l, 3);
    l += r;
    r ^= rol32(l, 30);
    l += r;
    ctx->l = l;
    ctx->r = r;
}

// The TKIP S-box is the AES S-box's MixColumns pair: (2·s, 3·s) as one word.
constexpr std::array<uint16_t, 256> make_tkip_sbox()
{
    std::array<uint16_t, 256> t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = aes_sbox[x], s2 = aes_sbox_detail::xtime(s);
        // For x = 0, s is 0x63 and its double 0xc6; the low byte is 0xc6 ^ 0x63 = 0xa5, giving
        // 0xc6a5.
        t[x] = uint16_t(s2 << 8 | uint8_t(s2 ^ s));
    }
    return t;
}

constexpr auto tkip_sbox = make_tkip_sbox();
static_assert(tkip_sbox[0] == 0xc6a5 && tkip_sbox[1] == 0xf884 && tkip_sbox[255] == 0x2c3a);

// One table serves both bytes because the high byte's entry is swapped before the XOR. S(0x0100)
// is 0xc6a5 ^ 0x84f8 = 0x425d.
inline uint16_t S(uint16_t v)
{
    uint16_t hi = tkip_sbox[v >> 8];
    return uint16_t(tkip_sbox[v & 0xff] ^ uint16_t(hi >> 8 | hi << 8));
}

inline uint16_t mk16(uint8_t hi, uint8_t lo)
{
    return uint16_t(hi << 8 | lo);
}

inline uint16_t rotr1(uint16_t v)
{
    return uint16_t(v >> 1 | v << 15);
}

} // namespace

void michael_init(struct michael_ctx *ctx, const uint8_t key[8])
{
    ctx->l = load_le32(key);
    ctx->r = load_le32(key + 4);
    memset(ctx->pending, 0, sizeof(ctx->pending));
    ctx->total = 0;
}

// Input may arrive in pieces of any length: 0 to 3 bytes that do not fill a word wait in pending
// until the next call or michael_final.
void michael_update(struct michael_ctx *ctx, const void *data, size_t len)
{
    if (!len)
        return; // data may be null
    auto in = static_cast<const uint8_t *>(data);
    size_t have = ctx->total & 3;
    // Only total modulo 4 is used, as the fill of pending, so wrapping at 256 does no harm.
    ctx->total = uint8_t(ctx->total + len);
    if (have) {
        for (; have < 4 && len; have++, len--)
            ctx->pending[have] = *in++;
        if (have < 4)
            return;
        michael_block(ctx, load_le32(ctx->pending));
    }
    for (; len >= 4; in += 4, len -= 4)
        michael_block(ctx, load_le32(in));
    memcpy(ctx->pending, in, len);
}

void michael_final(struct michael_ctx *ctx, uint8_t mic[8])
{
    size_t have = ctx->total & 3;
    // Padding is 0x5a, zeros up to the word's end, then one whole zero word. With one byte pending
    // the first word is that byte, 0x5a, 0, 0.
    ctx->pending[have] = 0x5a;
    for (size_t i = have + 1; i < 4; i++)
        ctx->pending[i] = 0;
    michael_block(ctx, load_le32(ctx->pending));
    michael_block(ctx, 0);
    store_le32(mic, ctx->l);
    store_le32(mic + 4, ctx->r);
    secure_zero(ctx, sizeof(*ctx));
}

// Takes no iv16, so ttak can be reused while ta, tk and iv32 stay the same.
void tkip_mix_phase1(uint16_t ttak[5], const uint8_t ta[6], const uint8_t tk[16], uint32_t iv32)
{
    ttak[0] = uint16_t(iv32);
    ttak[1] = uint16_t(iv32 >> 16);
    ttak[2] = mk16(ta[1], ta[0]);
    ttak[3] = mk16(ta[3], ta[2]);
    ttak[4] = mk16(ta[5], ta[4]);
    for (unsigned i = 0; i < 8; i++) {
        // j alternates between 0 and 2, so even rounds take the first 16-bit word of each 4-byte
        // key group and odd rounds the second.
        unsigned j = 2 * (i & 1);
        ttak[0] = uint16_t(ttak[0] + S(ttak[4] ^ mk16(tk[1 + j], tk[0 + j])));
        ttak[1] = uint16_t(ttak[1] + S(ttak[0] ^ mk16(tk[5 + j], tk[4 + j])));
        ttak[2] = uint16_t(ttak[2] + S(ttak[1] ^ mk16(tk[9 + j], tk[8 + j])));
        ttak[3] = uint16_t(ttak[3] + S(ttak[2] ^ mk16(tk[13 + j], tk[12 + j])));
        ttak[4] = uint16_t(ttak[4] + S(ttak[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
    }
}

void tkip_mix_phase2(uint8_t rc4key[16], const uint16_t ttak[5], const uint8_t tk[16],
                     uint16_t iv16)
{
    uint16_t ppk[6];
    for (int i = 0; i < 5; i++)
        ppk[i] = ttak[i];
    ppk[5] = uint16_t(ttak[4] + iv16);

    ppk[0] = uint16_t(ppk[0] + S(ppk[5] ^ mk16(tk[1], tk[0])));
    ppk[1] = uint16_t(ppk[1] + S(ppk[0] ^ mk16(tk[3], tk[2])));
    ppk[2] = uint16_t(ppk[2] + S(ppk[1] ^ mk16(tk[5], tk[4])));
    ppk[3] = uint16_t(ppk[3] + S(ppk[2] ^ mk16(tk[7], tk[6])));
    ppk[4] = uint16_t(ppk[4] + S(ppk[3] ^ mk16(tk[9], tk[8])));
    ppk[5] = uint16_t(ppk[5] + S(ppk[4] ^ mk16(tk[11], tk[10])));
    // The last four key bytes enter through a rotation instead of S.
    ppk[0] = uint16_t(ppk[0] + rotr1(ppk[5] ^ mk16(tk[13], tk[12])));
    ppk[1] = uint16_t(ppk[1] + rotr1(ppk[0] ^ mk16(tk[15], tk[14])));
    ppk[2] = uint16_t(ppk[2] + rotr1(ppk[1]));
    ppk[3] = uint16_t(ppk[3] + rotr1(ppk[2]));
    ppk[4] = uint16_t(ppk[4] + rotr1(ppk[3]));
    ppk[5] = uint16_t(ppk[5] + rotr1(ppk[4]));

    rc4key[0] = uint8_t(iv16 >> 8);
    // Bit 5 is set and bit 7 cleared: a high byte of 0x00 gives 0x20, 0xff gives 0x7f.
    rc4key[1] = uint8_t(((iv16 >> 8) | 0x20) & 0x7f);
    rc4key[2] = uint8_t(iv16);
    rc4key[3] = uint8_t((ppk[5] ^ mk16(tk[1], tk[0])) >> 1);
    for (int i = 0; i < 6; i++) {
        rc4key[4 + 2 * i] = uint8_t(ppk[i]);
        rc4key[5 + 2 * i] = uint8_t(ppk[i] >> 8);
    }
    secure_zero(ppk, sizeof(ppk));
}
