// AES-128 encryption with T-tables, CCM, CMAC, key wrap, and the wipe and
// constant-time compare of key material.
#include "libcommon/aes.h"

#include "aes_sbox.h"
#include "libcommon/bytes.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace
{

using aes_sbox_detail::xtime;
// Binds the S-box by reference, so the table builder, the last round and the key schedule share
// one table.
constexpr const auto &sbox = aes_sbox;

// Te[k][x]: SubBytes and MixColumns of byte x in row k, as big-endian columns.
constexpr std::array<std::array<uint32_t, 256>, 4> make_te()
{
    // Each row k is row 0 rotated right by 8k bits, because a byte entering at row k has the same
    // MixColumns coefficients shifted down k places.
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = sbox[x];
        uint8_t s2 = xtime(s), s3 = uint8_t(s2 ^ s);
        // The column holds s times 2, 1, 1, 3. For x = 0, s is 0x63, s2 0xc6 and s3 0xa5, so w is
        // 0xc66363a5 and t[1][0] is 0xa5c66363.
        uint32_t w = uint32_t(s2) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | s3;
        for (int k = 0; k < 4; k++)
            t[k][x] = ror32(w, 8 * k);
    }
    return t;
}

// Evaluated at compile time, so the table is ready before any code runs.
constexpr auto te = make_te();

inline void xor16(uint8_t *dst, const uint8_t *src)
{
    for (int i = 0; i < 16; i++)
        dst[i] ^= src[i];
}

// CCM, CMAC and key wrap encrypt through this slot, so a replacement routine in the table serves
// them too. In and out may be the same block here, as callers rely on it.
inline void aes_encrypt(const aes_key *key, const uint8_t in[16], uint8_t out[16])
{
    aes_ops_table.encrypt(key, in, out);
}

// The pointer is volatile, so the compiler must load it at each call and cannot prove that the
// target is memset. Without that, a wipe of memory about to go out of scope could be removed as a
// dead store.
void *(*volatile memset_fn)(void *, int, size_t) = memset;

// One output column of a full round: SubBytes, ShiftRows and MixColumns through
// the tables, then the round key.
inline uint32_t round_col(uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t k)
{
    // Byte k of the result's input comes from the k-th column argument. Callers do ShiftRows just
    // by rotating the order in which they pass the columns.
    return te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xff] ^ te[2][(s2 >> 8) & 0xff] ^ te[3][s3 & 0xff] ^
           k;
}

// The same for the last round, which has no MixColumns.
inline uint32_t last_col(uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t k)
{
    return (uint32_t(sbox[s0 >> 24]) << 24 | uint32_t(sbox[(s1 >> 16) & 0xff]) << 16 |
            uint32_t(sbox[(s2 >> 8) & 0xff]) << 8 | uint32_t(sbox[s3 & 0xff])) ^
           k;
}

} // namespace

// Ten rounds over four big-endian column words, taking 44 round-key words. The input is loaded in
// full before the output is stored, so in and out may be the same buffer.
void aes_encrypt_block(const struct aes_key *key, const uint8_t in[16], uint8_t out[16])
{
    const uint32_t *rk = key->rk;
    uint32_t s0 = load_be32(in) ^ rk[0];
    uint32_t s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2];
    uint32_t s3 = load_be32(in + 12) ^ rk[3];
    // Nine full rounds use rk[4] to rk[39]; the last round below takes rk[40] to rk[43].
    for (int r = 1; r < 10; r++) {
        rk += 4;
        uint32_t t0 = round_col(s0, s1, s2, s3, rk[0]);
        uint32_t t1 = round_col(s1, s2, s3, s0, rk[1]);
        uint32_t t2 = round_col(s2, s3, s0, s1, rk[2]);
        uint32_t t3 = round_col(s3, s0, s1, s2, rk[3]);
        // Each new column reads all four old ones, so the state is replaced only once t0 to t3 are
        // complete.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    store_be32(out, last_col(s0, s1, s2, s3, rk[0]));
    store_be32(out + 4, last_col(s1, s2, s3, s0, rk[1]));
    store_be32(out + 8, last_col(s2, s3, s0, s1, rk[2]));
    store_be32(out + 12, last_col(s3, s0, s1, s2, rk[3]));
}

namespace
{

// Two independent blocks through the rounds side by side, so that the table
// loads of one overlap the other's: CCM's MAC and keystream blocks.
void aes_encrypt_block2(const aes_key *key, const uint8_t *in_a, uint8_t *out_a,
                        const uint8_t *in_b, uint8_t *out_b)
{
    // Both inputs are loaded before either output is stored, so each block may be encrypted in
    // place. The MAC block is passed that way.
    const uint32_t *rk = key->rk;
    uint32_t a0 = load_be32(in_a) ^ rk[0], a1 = load_be32(in_a + 4) ^ rk[1];
    uint32_t a2 = load_be32(in_a + 8) ^ rk[2], a3 = load_be32(in_a + 12) ^ rk[3];
    uint32_t b0 = load_be32(in_b) ^ rk[0], b1 = load_be32(in_b + 4) ^ rk[1];
    uint32_t b2 = load_be32(in_b + 8) ^ rk[2], b3 = load_be32(in_b + 12) ^ rk[3];
    for (int r = 1; r < 10; r++) {
        rk += 4;
        uint32_t ta0 = round_col(a0, a1, a2, a3, rk[0]), tb0 = round_col(b0, b1, b2, b3, rk[0]);
        uint32_t ta1 = round_col(a1, a2, a3, a0, rk[1]), tb1 = round_col(b1, b2, b3, b0, rk[1]);
        uint32_t ta2 = round_col(a2, a3, a0, a1, rk[2]), tb2 = round_col(b2, b3, b0, b1, rk[2]);
        uint32_t ta3 = round_col(a3, a0, a1, a2, rk[3]), tb3 = round_col(b3, b0, b1, b2, rk[3]);
        a0 = ta0, a1 = ta1, a2 = ta2, a3 = ta3;
        b0 = tb0, b1 = tb1, b2 = tb2, b3 = tb3;
    }
    rk += 4;
    store_be32(out_a, last_col(a0, a1, a2, a3, rk[0]));
    store_be32(out_a + 4, last_col(a1, a2, a3, a0, rk[1]));
    store_be32(out_a + 8, last_col(a2, a3, a0, a1, rk[2]));
    store_be32(out_a + 12, last_col(a3, a0, a1, a2, rk[3]));
    store_be32(out_b, last_col(b0, b1, b2, b3, rk[0]));
    store_be32(out_b + 4, last_col(b1, b2, b3, b0, rk[1]));
    store_be32(out_b + 8, last_col(b2, b3, b0, b1, rk[2]));
    store_be32(out_b + 12, last_col(b3, b0, b1, b2, rk[3]));
}

// Two blocks through the table's slot; fused when the slot holds these routines.
inline void aes_encrypt2(const aes_key *key, const uint8_t *in_a, uint8_t *out_a,
                         const uint8_t *in_b, uint8_t *out_b)
{
    auto encrypt = aes_ops_table.encrypt;
    // Fusing bypasses the slot, so it is allowed only while the slot holds this file's own
    // routine. A replacement gets two separate calls and gives the same result if it computes the
    // same cipher.
    if (encrypt == aes_encrypt_block) {
        aes_encrypt_block2(key, in_a, out_a, in_b, out_b);
    } else {
        encrypt(key, in_a, out_a);
        encrypt(key, in_b, out_b);
    }
}

} // namespace

// Expands 16 key bytes into 44 words. Each word is the one four places back XORed with the
// previous word, which is first transformed at every fourth index.
void aes_expand_key(struct aes_key *key, const uint8_t k[16])
{
    uint32_t *rk = key->rk;
    for (int i = 0; i < 4; i++)
        rk[i] = load_be32(k + 4 * i);
    uint8_t rcon = 1;
    for (int i = 4; i < 44; i++) {
        uint32_t t = rk[i - 1];
        if (i % 4 == 0) {
            // Rotates the word left by one byte, substitutes each byte, then adds the round
            // constant to the top byte.
            t = (uint32_t(sbox[(t >> 16) & 0xff]) << 24 | uint32_t(sbox[(t >> 8) & 0xff]) << 16 |
                 uint32_t(sbox[t & 0xff]) << 8 | uint32_t(sbox[t >> 24])) ^
                uint32_t(rcon) << 24;
            // Doubling in the field gives the ten constants 1, 2, 4 up to 0x80, then 0x1b and
            // 0x36, where the reduction in xtime takes effect.
            rcon = xtime(rcon);
        }
        rk[i] = rk[i - 4] ^ t;
    }
}

void aes_clear_key(struct aes_key *key)
{
    secure_zero(key, sizeof(*key));
}

// Dispatches to the table. The set_key slot must hold a real key schedule such as aes_expand_key,
// since pointing it back at this wrapper would recurse without end.
void aes_set_key(struct aes_key *key, const uint8_t k[16])
{
    aes_ops_table.set_key(key, k);
}

// This is also the default ccm_set_key entry. It lands in the set_key slot, so replacing set_key
// alone changes the CCM key schedule as well.
void aes_ccm_set_key(struct aes_key *key, const uint8_t k[16])
{
    aes_ops_table.set_key(key, k);
}

// --- CCM -------------------------------------------------------------------

int aes_ccm_start(const struct aes_key *key, struct aes_ccm_ctx *ctx, const uint8_t *nonce,
                  size_t nonce_len, const uint8_t *aad, size_t aad_len, size_t mic_len,
                  size_t payload_len)
{
    // Nonce lengths of 7 to 13 leave 8 to 2 bytes for the length field. The MIC length must be
    // even because the flags byte stores it halved. All checks come before the context is touched.
    if (nonce_len < 7 || nonce_len > 13 || mic_len < 4 || mic_len > 16 || (mic_len & 1) ||
        aad_len >= AES_CCM_MAX_AAD) {
        errno = EINVAL;
        return -1;
    }
    // For a 13-byte nonce L is 2, so a payload of 65536 bytes is refused. The shift is tried only
    // for L below 4, where it stays narrower than the 32-bit range checked first.
    const size_t L = 15 - nonce_len;
    // The length field holds L bytes, and the payload is counted in 32 bits.
    if (payload_len > UINT32_MAX || (L < 4 && payload_len >> (8 * L))) {
        errno = EINVAL;
        return -1;
    }

    uint8_t *b = ctx->mac; // B0, then the CBC-MAC state X
    // The flags byte packs the AAD bit, the MIC length and L. With AAD, an 8-byte MIC and a
    // 13-byte nonce it is 0x40 | 3 << 3 | 1 = 0x59.
    b[0] = uint8_t((aad_len ? 0x40 : 0) | ((mic_len / 2 - 1) << 3) | (L - 1));
    memcpy(b + 1, nonce, nonce_len);
    memset(b + 1 + nonce_len, 0, L);
    // Writes the payload length big-endian at the end of the block. Four bytes are enough after
    // the check above, and higher length bytes stay zero.
    for (size_t i = 0, p = payload_len; i < L && i < 4; i++, p >>= 8)
        b[15 - i] = uint8_t(p);
    aes_encrypt(key, b, b);

    if (aad_len) {
        // The AAD is preceded by its two-byte big-endian length, so the first block has room for
        // only 14 AAD bytes.
        b[0] ^= uint8_t(aad_len >> 8);
        b[1] ^= uint8_t(aad_len);
        size_t n = aad_len < 14 ? aad_len : 14;
        for (size_t i = 0; i < n; i++)
            b[2 + i] ^= aad[i];
        aes_encrypt(key, b, b);
        // Later AAD blocks are XORed straight into the state. A short last block needs no explicit
        // padding, since XOR with zero bytes changes nothing.
        for (size_t off = n; off < aad_len; off += 16) {
            size_t m = aad_len - off < 16 ? aad_len - off : 16;
            for (size_t i = 0; i < m; i++)
                b[i] ^= aad[off + i];
            aes_encrypt(key, b, b);
        }
    }

    // Counter blocks carry only L - 1 in the flags. In B0 the MIC length bits are nonzero, so the
    // two kinds of block never coincide.
    ctx->ctr[0] = uint8_t(L - 1);
    memcpy(ctx->ctr + 1, nonce, nonce_len);
    memset(ctx->ctr + 1 + nonce_len, 0, L);
    // Counter 0 is reserved for masking the tag, so the payload keystream starts at counter 1.
    aes_encrypt(key, ctx->ctr, ctx->s0);
    ctx->total = 0;
    ctx->counter = 1;
    return 0;
}

namespace
{

// A_i: the counter in the low (up to four) length bytes of the counter block;
// start bounded the payload so that it never outgrows them.
inline void ccm_set_counter(aes_ccm_ctx *ctx)
{
    // Recovers L from the flags byte that aes_ccm_start stored, so the nonce bytes before the
    // counter are never overwritten.
    unsigned L = (ctx->ctr[0] & 7) + 1;
    for (unsigned i = 0, c = ctx->counter; i < L && i < 4; i++, c >>= 8)
        ctx->ctr[15 - i] = uint8_t(c);
}

// Produces the keystream for a tail block. It stays in the context so that the next update can use
// the bytes left over.
inline void ccm_next_keystream(const aes_key *key, aes_ccm_ctx *ctx)
{
    ccm_set_counter(ctx);
    aes_encrypt(key, ctx->ctr, ctx->keystream);
    ctx->counter++;
}

// One body serves both directions, because the MAC covers the plaintext in both cases: encryption
// absorbs each byte before the XOR, decryption after it.
template <bool Encrypt>
void ccm_update(const aes_key *key, aes_ccm_ctx *ctx, uint8_t *data, size_t len)
{
    // Only the low four bits of the running total matter, so its 32-bit wrap is harmless. After a
    // 5-byte call, a 20-byte call starts at position 5, uses 11 bytes to fill the block and leaves
    // 9 for the tail.
    size_t pos = ctx->total & 15;
    ctx->total += uint32_t(len);
    // Finish the partial block left by the previous call.
    if (pos) {
        for (; pos < 16 && len; pos++, data++, len--) {
            if (Encrypt) {
                ctx->mac[pos] ^= *data;
                *data ^= ctx->keystream[pos];
            } else {
                *data ^= ctx->keystream[pos];
                ctx->mac[pos] ^= *data;
            }
        }
        // The input ran out inside the block: its MAC encryption must wait until the block fills
        // or the tag is made.
        if (pos < 16)
            return;
        aes_encrypt(key, ctx->mac, ctx->mac);
    }
    // Each whole block's MAC encryption is deferred and done together with the
    // next block's keystream.
    bool mac_pending = false;
    for (; len >= 16; data += 16, len -= 16) {
        // The counter block must be set before either branch, since both encrypt it into the
        // keystream.
        ccm_set_counter(ctx);
        if (mac_pending)
            aes_encrypt2(key, ctx->ctr, ctx->keystream, ctx->mac, ctx->mac);
        else
            aes_encrypt(key, ctx->ctr, ctx->keystream);
        ctx->counter++;
        if (Encrypt) {
            xor16(ctx->mac, data);
            xor16(data, ctx->keystream);
        } else {
            xor16(data, ctx->keystream);
            xor16(ctx->mac, data);
        }
        mac_pending = true;
    }
    // Flushes the last whole block. For 40 bytes on a block boundary, block 1 is MAC-encrypted
    // along with keystream 2, block 2 here, and 8 bytes go to the tail.
    if (mac_pending)
        aes_encrypt(key, ctx->mac, ctx->mac);
    if (len) {
        // The tail's MAC block is left unencrypted; the low bits of the total tell the next update
        // or ccm_tag that it is open.
        ccm_next_keystream(key, ctx);
        for (size_t i = 0; i < len; i++) {
            if (Encrypt) {
                ctx->mac[i] ^= data[i];
                data[i] ^= ctx->keystream[i];
            } else {
                data[i] ^= ctx->keystream[i];
                ctx->mac[i] ^= data[i];
            }
        }
    }
}

// The full tag into `tag`; the state is wiped.
void ccm_tag(const aes_key *key, aes_ccm_ctx *ctx, uint8_t tag[16])
{
    // Closes an open partial block, whose missing bytes count as zero. On a block boundary the
    // state is already encrypted, and a second pass would give a wrong tag.
    if (ctx->total & 15)
        aes_encrypt(key, ctx->mac, ctx->mac);
    for (int i = 0; i < 16; i++)
        tag[i] = ctx->mac[i] ^ ctx->s0[i];
    secure_zero(ctx, sizeof(*ctx));
}

} // namespace

void aes_ccm_encrypt_update(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *data,
                            size_t len)
{
    ccm_update<true>(key, ctx, data, len);
}

void aes_ccm_decrypt_update(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *data,
                            size_t len)
{
    ccm_update<false>(key, ctx, data, len);
}

// Writes the first mic_len bytes of the tag, at most 16. The length should match the one given to
// start, since B0 encodes it. The context cannot be used further.
void aes_ccm_encrypt_finish(const struct aes_key *key, struct aes_ccm_ctx *ctx, uint8_t *mic,
                            size_t mic_len)
{
    uint8_t tag[16];
    ccm_tag(key, ctx, tag);
    memcpy(mic, tag, mic_len < 16 ? mic_len : 16);
    secure_zero(tag, sizeof(tag));
}

int aes_ccm_decrypt_finish(const struct aes_key *key, struct aes_ccm_ctx *ctx, const uint8_t *mic,
                           size_t mic_len)
{
    uint8_t tag[16];
    ccm_tag(key, ctx, tag);
    // A MIC length of 0 or above 16 counts as a mismatch, so an empty MIC is never accepted and
    // the tag is never read past its end.
    int diff = mic_len && mic_len <= 16 ? ct_compare(tag, mic, mic_len) : 1;
    secure_zero(tag, sizeof(tag));
    if (diff) {
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

// Encrypts data in place through the table's start, update and finish slots, in that order. When
// start refuses the lengths, data and mic are left untouched.
int aes_ccm_encrypt(const struct aes_key *key, const uint8_t *nonce, size_t nonce_len,
                    const uint8_t *aad, size_t aad_len, uint8_t *mic, size_t mic_len, uint8_t *data,
                    size_t len)
{
    aes_ccm_ctx ctx;
    if (aes_ops_table.ccm_encrypt_start(key, &ctx, nonce, nonce_len, aad, aad_len, mic_len, len))
        return -1;
    aes_ops_table.ccm_encrypt_update(key, &ctx, data, len);
    aes_ops_table.ccm_encrypt_finish(key, &ctx, mic, mic_len);
    return 0;
}

int aes_ccm_decrypt(const struct aes_key *key, const uint8_t *nonce, size_t nonce_len,
                    const uint8_t *aad, size_t aad_len, const uint8_t *mic, size_t mic_len,
                    uint8_t *data, size_t len)
{
    aes_ccm_ctx ctx;
    if (aes_ops_table.ccm_decrypt_start(key, &ctx, nonce, nonce_len, aad, aad_len, mic_len, len))
        return -1;
    // The data is decrypted in place before the MIC is checked, so on -1 with EBADMSG the buffer
    // no longer holds the ciphertext and its content must not be used.
    aes_ops_table.ccm_decrypt_update(key, &ctx, data, len);
    return aes_ops_table.ccm_decrypt_finish(key, &ctx, mic, mic_len);
}

// Slot order is part of the interface: replacements fill the table by position.
static_assert(offsetof(aes_ops, ccm_decrypt_start) == 4 * sizeof(void *) &&
              offsetof(aes_ops, ccm_encrypt_start) == 8 * sizeof(void *) &&
              offsetof(aes_ops, ccm_set_key) == 11 * sizeof(void *));

// The entries follow the slot positions asserted above. Start appears twice because both
// directions set up the same state, and the set_key slot takes aes_expand_key rather than its
// dispatching wrapper.
struct aes_ops aes_ops_table = {
    aes_encrypt_block, aes_expand_key,  aes_ccm_decrypt_finish, aes_ccm_decrypt_update,
    aes_ccm_start,     aes_ccm_decrypt, aes_ccm_encrypt_finish, aes_ccm_encrypt_update,
    aes_ccm_start,     aes_ccm_encrypt, aes_clear_key,          aes_ccm_set_key,
};

// --- CMAC ------------------------------------------------------------------

void aes_cmac_init(struct aes_cmac_ctx *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
}

void aes_cmac_update(const struct aes_key *key, struct aes_cmac_ctx *ctx, const void *data,
                     size_t len)
{
    if (!len)
        return; // data may be null
    auto in = static_cast<const uint8_t *>(data);
    // A full block stays pending until more input shows it is not the last.
    size_t take = 16 - ctx->n;
    // Input that just fills the block is only stored, because the last block needs a subkey that
    // only aes_cmac_final applies.
    if (len <= take) {
        memcpy(ctx->last + ctx->n, in, len);
        ctx->n = uint8_t(ctx->n + len);
        return;
    }
    memcpy(ctx->last + ctx->n, in, take);
    in += take;
    len -= take;
    xor16(ctx->x, ctx->last);
    aes_encrypt(key, ctx->x, ctx->x);
    // The strict comparison keeps 1 to 16 bytes back. From an empty context, 40 bytes process two
    // blocks and hold 8; 32 bytes process one and hold 16.
    for (; len > 16; in += 16, len -= 16) {
        xor16(ctx->x, in);
        aes_encrypt(key, ctx->x, ctx->x);
    }
    memcpy(ctx->last, in, len);
    ctx->n = uint8_t(len);
}

namespace
{

// Doubles a 128-bit big-endian value in the CMAC field. The top bit is saved first and each byte
// is written after its last read, so out may equal in.
void gf_double(uint8_t out[16], const uint8_t in[16])
{
    uint8_t carry = in[0] >> 7;
    for (int i = 0; i < 15; i++)
        out[i] = uint8_t(in[i] << 1 | in[i + 1] >> 7);
    // Negating the carry gives a mask of all zeros or all ones, so the reduction by 0x87 is
    // applied without a branch on key-derived data.
    out[15] = uint8_t(in[15] << 1) ^ uint8_t(0x87 & -carry);
}

} // namespace

// Derives the subkeys from the encrypted zero block: doubled once for a full last block, twice for
// a padded one. An empty message has n = 0 and takes the padded path.
void aes_cmac_final(const struct aes_key *key, struct aes_cmac_ctx *ctx, uint8_t mac[16])
{
    uint8_t k[16] = {};
    aes_encrypt(key, k, k);
    gf_double(k, k);
    if (ctx->n == 16) {
        xor16(ctx->last, k);
    } else {
        gf_double(k, k);
        // A single 1 bit and then zeros fill the block. With n = 15 the marker takes the last byte
        // and the memset length is 0.
        ctx->last[ctx->n] = 0x80;
        memset(ctx->last + ctx->n + 1, 0, 15 - ctx->n);
        xor16(ctx->last, k);
    }
    xor16(ctx->x, ctx->last);
    aes_encrypt(key, ctx->x, mac);
    secure_zero(k, sizeof(k));
    secure_zero(ctx, sizeof(*ctx));
}

// --- Key wrap ----------------------------------------------------------------

void aes_key_wrap(uint8_t *buf, size_t n, const uint8_t kek[16])
{
    // Wraps n 8-byte blocks in place, so buf must have room for 8 * (n + 1) bytes. The ranges
    // overlap, hence memmove.
    memmove(buf + 8, buf, 8 * n);
    // The first 8 bytes start as the fixed check value that unwrapping is expected to recover.
    memset(buf, 0xa6, 8);
    aes_key key;
    aes_ops_table.set_key(&key, kek);
    uint8_t b[16];
    for (uint64_t j = 0; j < 6; j++) {
        for (size_t i = 1; i <= n; i++) {
            memcpy(b, buf, 8);
            memcpy(b + 8, buf + 8 * i, 8);
            aes_encrypt(&key, b, b);
            // The step number runs on across passes and is XORed big-endian into the first half.
            // For n = 2 it goes from 1 to 12.
            uint64_t t = n * j + i;
            for (int k = 0; k < 8; k++)
                b[7 - k] ^= uint8_t(t >> (8 * k));
            memcpy(buf, b, 8);
            memcpy(buf + 8 * i, b + 8, 8);
        }
    }
    aes_ops_table.clear_key(&key);
    secure_zero(b, sizeof(b));
}

// --- Wipe and compare ----------------------------------------------------------

void secure_zero(void *p, size_t len)
{
    memset_fn(p, 0, len);
}

// Gathers the differences of all bytes without stopping early, so the time does not depend on
// where they differ. Zero means equal; a nonzero result gives no ordering.
int ct_compare(const void *a, const void *b, size_t len)
{
    auto x = static_cast<const uint8_t *>(a);
    auto y = static_cast<const uint8_t *>(b);
    uint8_t d = 0;
    for (size_t i = 0; i < len; i++)
        d |= x[i] ^ y[i];
    return d;
}
