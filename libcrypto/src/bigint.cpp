// Big integers: records, octet conversion, addition, subtraction and shifts.
#include "libcrypto/bigint.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bigint_int.h"
#include "libcommon/aes.h"
#include "libcommon/common.h"

namespace
{

// What the high view of a partition points at when nothing is left.
uint32_t bi_zero_limb = 0;

// The sum is taken in 64 bits so a count near UINT32_MAX can't wrap. 33 bits give (33 + 31) / 32 =
// 2 limbs; 0 bits still give one, since zero occupies a limb.
uint32_t limbs_for(unsigned bits)
{
    uint32_t n = uint32_t((uint64_t(bits) + 31) / 32);
    return n ? n : 1;
}

} // namespace

// Stops at one limb, so zero is `used` 1 with limbs[0] 0. bi_bits depends on this form because it
// looks at the top limb alone.
void bi_trim__(struct bigint *bi)
{
    while (bi->used > 1 && bi->limbs[bi->used - 1] == 0)
        bi->used--;
}

int bi_reserve__(struct bigint *bi, uint32_t n)
{
    if (n <= bi->alloc)
        return 0;
    // A view borrows its limbs, so it can't be moved to a larger block; it passes only when the
    // room it was given suffices.
    ASSERT((bi->poison & BI_POISON_REALLOC) == 0);
    uint32_t alloc = std::bit_ceil(n);
    auto *limbs = static_cast<uint32_t *>(calloc(alloc, sizeof(uint32_t)));
    if (!limbs) {
        errno = ENOMEM;
        return -1;
    }
    // Not realloc: the old limbs may hold key material and are wiped first.
    memcpy(limbs, bi->limbs, size_t(bi->used) * sizeof(uint32_t));
    // Wipes `alloc` limbs, not `used`: a value that shrank can leave old limbs above `used`.
    secure_zero(bi->limbs, size_t(bi->alloc) * sizeof(uint32_t));
    free(bi->limbs);
    bi->limbs = limbs;
    bi->alloc = alloc;
    return 0;
}

int bi_grow__(struct bigint *bi, uint32_t n)
{
    if (n < 1)
        n = 1;
    if (bi_reserve__(bi, n) < 0)
        return -1;
    // Limbs above `used` may be stale, for instance after bi_set_u32, so they are cleared before
    // they become part of the value.
    if (n > bi->used)
        memset(bi->limbs + bi->used, 0, size_t(n - bi->used) * sizeof(uint32_t));
    bi->used = n;
    return 0;
}

// `bits` sets the capacity only; the new integer is 0, with its spare limbs zeroed by calloc.
struct bigint *bi_new(unsigned bits, uint32_t poison)
{
    auto *bi = static_cast<struct bigint *>(malloc(sizeof(struct bigint)));
    if (!bi) {
        errno = ENOMEM;
        return nullptr;
    }
    uint32_t n = limbs_for(bits);
    bi->limbs = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
    if (!bi->limbs) {
        free(bi);
        errno = ENOMEM;
        return nullptr;
    }
    bi->used = 1;
    bi->alloc = n;
    bi->poison = poison;
    return bi;
}

void bi_free(struct bigint *bi)
{
    if (!bi)
        return;
    ASSERT((bi->poison & BI_POISON_FREE) == 0);
    secure_zero(bi->limbs, size_t(bi->alloc) * sizeof(uint32_t));
    free(bi->limbs);
    free(bi);
}

// The caller keeps ownership of `limbs` and must keep them alive as long as the record. Only limb
// 0 is cleared, which is enough to make the value 0.
struct bigint bi_view(uint32_t *limbs, uint32_t alloc)
{
    ASSERT(alloc >= 1);
    limbs[0] = 0;
    return {limbs, 1, alloc, BI_POISON_REALLOC | BI_POISON_FREE};
}

// Cuts off high limbs or appends zero ones. The result is not trimmed, so its top limb may be 0.
int bi_resize(struct bigint *bi, unsigned bits)
{
    return bi_grow__(bi, limbs_for(bits));
}

struct bigint *bi_from_bytes(const uint8_t *in, size_t len)
{
    // Dropping leading zeros makes the top octet nonzero, so the limb count set below is already
    // normalised. An empty or all-zero input becomes 0.
    while (len && *in == 0) {
        in++;
        len--;
    }
    if (len > size_t(UINT32_MAX) / 8) {
        errno = ENOMEM;
        return nullptr;
    }
    struct bigint *bi = bi_new(unsigned(len * 8), 0);
    if (!bi)
        return nullptr;
    bi->used = limbs_for(unsigned(len * 8));
    for (size_t i = 0; i < len; i++) {
        size_t pos = len - 1 - i; // octet i counted from the least significant
        // ORs into limbs zeroed by bi_new. Octets 01 02 03 04 05 give limbs[0] = 0x02030405 and
        // limbs[1] = 1.
        bi->limbs[i / 4] |= uint32_t(in[pos]) << (8 * (i % 4));
    }
    return bi;
}

namespace
{

void write_be(const struct bigint *bi, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        size_t limb = i / 4;
        // Positions beyond the top limb read as 0, which pads the output on the left.
        uint32_t v = limb < bi->used ? bi->limbs[limb] : 0;
        out[n - 1 - i] = uint8_t(v >> (8 * (i % 4)));
    }
}

} // namespace

size_t bi_to_bytes(const struct bigint *bi, uint8_t *out, size_t size, int sign)
{
    size_t n = bi_bytes(bi);
    // A full top octet would read as negative in a DER INTEGER: 0x80 has 8 bits and becomes 00 80,
    // while 0x7f has 7 and stays. Zero has 0 bits, also a multiple of 8, hence its own test.
    size_t lead = sign && (bi_bits(bi) % 8 == 0) && !bi_is_zero(bi) ? 1 : 0;
    if (size < n + lead)
        return n + lead;
    if (lead)
        out[0] = 0;
    write_be(bi, out + lead, n);
    return n + lead;
}

int bi_to_bytes_fixed(const struct bigint *bi, uint8_t *out, size_t size)
{
    if ((bi_bits(bi) + 7) / 8 > size) {
        errno = ERANGE;
        return -1;
    }
    write_be(bi, out, size);
    return 0;
}

unsigned bi_bits(const struct bigint *bi)
{
    uint32_t top = bi->limbs[bi->used - 1];
    if (top == 0)
        return 0; // only a normalised 0 has a zero top limb
    // Limbs {0, 1} give 32 * 1 + 1 = 33 bits.
    return 32 * (bi->used - 1) + unsigned(std::bit_width(top));
}

unsigned bi_bytes(const struct bigint *bi)
{
    unsigned n = (bi_bits(bi) + 7) / 8;
    return n ? n : 1;
}

int bi_set_u32(struct bigint *bi, uint32_t v)
{
    bi->used = 1;
    bi->limbs[0] = v;
    return 0;
}

int bi_copy(struct bigint *r, const struct bigint *a)
{
    if (r == a)
        return 0;
    if (bi_reserve__(r, a->used) < 0)
        return -1;
    memmove(r->limbs, a->limbs, size_t(a->used) * sizeof(uint32_t));
    r->used = a->used;
    return 0;
}

int bi_compare(const struct bigint *a, const struct bigint *b)
{
    return bi_cmp_limbs__(a->limbs, a->used, b->limbs, b->used);
}

// Leading zero limbs are skipped first, so untrimmed inputs compare by value and a longer
// remainder is larger.
int bi_cmp_limbs__(const uint32_t *a, uint32_t an, const uint32_t *b, uint32_t bn)
{
    while (an > 1 && a[an - 1] == 0)
        an--;
    while (bn > 1 && b[bn - 1] == 0)
        bn--;
    if (an != bn)
        return an > bn ? 1 : -1;
    for (uint32_t i = an; i-- > 0;)
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    return 0;
}

// The first loop does not check `rn`, so the caller must ensure off + an <= rn. The second carries
// on from there only while a carry remains.
uint32_t bi_add_at__(uint32_t *r, uint32_t rn, const uint32_t *a, uint32_t an, uint32_t off)
{
    uint64_t carry = 0;
    uint32_t i = 0;
    for (; i < an; i++) {
        carry += uint64_t(r[off + i]) + a[i];
        r[off + i] = uint32_t(carry);
        carry >>= 32;
    }
    for (i += off; carry && i < rn; i++) {
        carry += r[i];
        r[i] = uint32_t(carry);
        carry >>= 32;
    }
    return uint32_t(carry);
}

int bi_add(struct bigint *r, const struct bigint *a, const struct bigint *b)
{
    uint32_t an = a->used, bn = b->used;
    uint32_t n = an > bn ? an : bn;
    // r may be a or b: growing it keeps the value, and the lengths were read.
    if (bi_reserve__(r, n + 1) < 0)
        return -1;
    // Read after the reserve, which may have moved the limbs when r is also an operand.
    const uint32_t *al = a->limbs, *bl = b->limbs;
    uint32_t *rl = r->limbs;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; i++) {
        carry += uint64_t(i < an ? al[i] : 0) + (i < bn ? bl[i] : 0);
        rl[i] = uint32_t(carry);
        carry >>= 32;
    }
    rl[n] = uint32_t(carry);
    r->used = n + 1;
    bi_trim__(r);
    return 0;
}

int bi_add_u32(struct bigint *r, uint32_t v)
{
    uint32_t n = r->used;
    if (bi_grow__(r, n + 1) < 0)
        return -1;
    uint32_t v1[1] = {v};
    bi_add_at__(r->limbs, r->used, v1, 1, 0);
    bi_trim__(r);
    return 0;
}

uint32_t bi_sub_limbs__(uint32_t *r, const uint32_t *a, uint32_t an, const uint32_t *b, uint32_t bn)
{
    uint64_t borrow = 0;
    for (uint32_t i = 0; i < an; i++) {
        // A negative difference wraps modulo 2^64 and sets bit 32: 0 - 1 stores 0xffffffff and
        // borrows 1.
        uint64_t d = uint64_t(a[i]) - (i < bn ? b[i] : 0) - borrow;
        r[i] = uint32_t(d);
        borrow = (d >> 32) & 1;
    }
    return uint32_t(borrow);
}

int bi_sub(struct bigint *r, const struct bigint *a, const struct bigint *b)
{
    ASSERT(bi_compare(a, b) >= 0);
    uint32_t an = a->used, bn = b->used;
    if (bi_reserve__(r, an) < 0)
        return -1;
    // Limbs of b at or beyond `an` are not read; a >= b means they can only be zero.
    uint32_t borrow = bi_sub_limbs__(r->limbs, a->limbs, an, b->limbs, bn);
    ASSERT(borrow == 0);
    r->used = an;
    bi_trim__(r);
    return 0;
}

int bi_sub_u32(struct bigint *r, uint32_t v)
{
    uint32_t v1[1] = {v};
    ASSERT(bi_cmp_limbs__(r->limbs, r->used, v1, 1) >= 0);
    uint32_t borrow = bi_sub_limbs__(r->limbs, r->limbs, r->used, v1, 1);
    ASSERT(borrow == 0);
    bi_trim__(r);
    return 0;
}

int bi_mul_u32(struct bigint *r, uint32_t v)
{
    if (v == 0)
        return bi_set_u32(r, 0);
    uint32_t n = r->used;
    if (bi_grow__(r, n + 1) < 0)
        return -1;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; i++) {
        // Cannot overflow: (2^32 - 1)^2 plus a carry of at most 2^32 - 1 is 2^64 - 2^32.
        carry += uint64_t(r->limbs[i]) * v;
        r->limbs[i] = uint32_t(carry);
        carry >>= 32;
    }
    r->limbs[n] = uint32_t(carry);
    bi_trim__(r);
    return 0;
}

int bi_shl(struct bigint *bi, unsigned n)
{
    unsigned bits = bi_bits(bi);
    if (bits == 0 || n == 0)
        return 0;
    uint32_t old = bi->used;
    uint32_t need = limbs_for(bits + n);
    if (bi_grow__(bi, need) < 0)
        return -1;
    uint32_t *l = bi->limbs;
    uint32_t s = n / 32, b = n % 32;
    // Top down: every source limb lies at or below its destination.
    for (uint32_t i = need; i-- > 0;) {
        uint32_t v = 0;
        if (i >= s && i - s < old)
            v = l[i - s] << b;
        // The test of b avoids a shift by 32, which is undefined. Shifting {0x80000001} by 33 has
        // s = 1, b = 1 and gives {0, 2, 1}.
        if (b && i >= s + 1 && i - s - 1 < old)
            v |= l[i - s - 1] >> (32 - b);
        l[i] = v;
    }
    bi_trim__(bi);
    return 0;
}

void bi_shr(struct bigint *bi, unsigned n)
{
    uint32_t s = n / 32, b = n % 32;
    if (s >= bi->used) {
        bi_set_u32(bi, 0);
        return;
    }
    uint32_t *l = bi->limbs;
    uint32_t m = bi->used - s;
    // Bottom up, the reverse of bi_shl, because each source limb lies at or above its destination.
    // {0, 2, 1} shifted by 33 gives back {0x80000001}.
    for (uint32_t i = 0; i < m; i++) {
        uint32_t v = l[i + s] >> b;
        if (b && i + 1 < m)
            v |= l[i + s + 1] << (32 - b);
        l[i] = v;
    }
    bi->used = m;
    bi_trim__(bi);
}

// Scales by a power of two until the value is exactly n bits long, dropping low bits when it
// shrinks: binary 101 becomes 10100 for n = 5 and 10 for n = 2. Zero has no top bit to place and
// stays 0.
int bi_set_bits(struct bigint *bi, unsigned n)
{
    unsigned bits = bi_bits(bi);
    if (bits == 0)
        return 0;
    if (n > bits)
        return bi_shl(bi, n - bits);
    bi_shr(bi, bits - n);
    return 0;
}

// Splits without copying, so that bi = hi * 2^(32 * split) + lo. Both views share bi's limbs and
// must not outlive or modify them. With used = 5 and split = 3, lo takes limbs 0-2 and hi limbs
// 3-4.
void bi_partition(struct bigint *lo, struct bigint *hi, const struct bigint *bi, uint32_t used,
                  uint32_t split)
{
    ASSERT(split != 0 && used >= 1 && used <= bi->used);
    uint32_t nlo = used < split ? used : split;
    *lo = {bi->limbs, nlo, nlo, BI_POISON_REALLOC | BI_POISON_FREE};
    // The lower part can end in zero limbs even when bi is normalised; trimming changes the view's
    // count, not bi.
    bi_trim__(lo);
    if (used > split) {
        *hi = {bi->limbs + split, used - split, used - split, BI_POISON_REALLOC | BI_POISON_FREE};
        bi_trim__(hi);
    } else {
        *hi = {&bi_zero_limb, 1, 1, BI_POISON_REALLOC | BI_POISON_FREE};
    }
}
