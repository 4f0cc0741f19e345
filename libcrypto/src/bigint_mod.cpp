// Barrett reduction with a Newton-Raphson reciprocal, modular multiplication
// and right-to-left binary exponentiation.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bigint_int.h"
#include "libcommon/common.h"
#include "libcrypto/bigint.h"

namespace
{

// Frees its integers at scope exit.
struct temps {
    struct bigint *v[4] = {};
    ~temps()
    {
        for (auto *p : v)
            bi_free(p);
    }
    bool make(unsigned n, unsigned bits)
    {
        for (unsigned i = 0; i < n; i++)
            if (!v[i] && !(v[i] = bi_new(bits, 0)))
                return false;
        return true;
    }
};

int fail_edom()
{
    errno = EDOM;
    return -1;
}

// The top 16 bits of m as a number of 16 bits (m extended when shorter).
uint32_t top16(const struct bigint *m, unsigned bits)
{
    if (bits <= 16)
        return m->limbs[0] << (16 - bits);
    unsigned lo = bits - 16; // bit index of the lowest of the 16
    uint64_t w = m->limbs[lo / 32];
    if (lo / 32 + 1 < m->used)
        w |= uint64_t(m->limbs[lo / 32 + 1]) << 32;
    return uint32_t(w >> (lo % 32)) & 0xffff;
}

// Makes the context's scratch integers and a reciprocal of at least `need`
// bits of precision.
int ctx_prepare(struct bi_ctx *ctx, const struct bigint *m, unsigned need)
{
    unsigned bits = 2 * bi_bits(m) + 64;
    for (auto &s : ctx->scratch)
        if (!s && !(s = bi_new(bits, 0)))
            return -1;
    if (ctx->reciprocal && ctx->precision >= need)
        return 0;
    if (!ctx->reciprocal && !(ctx->reciprocal = bi_new(need + bi_bits(m), 0)))
        return -1;
    ctx->precision = 0;
    if (bi_reciprocal(ctx->reciprocal, m, need) < 0)
        return -1;
    ctx->precision = need;
    return 0;
}

} // namespace

int bi_reciprocal(struct bigint *r, const struct bigint *m, unsigned precision)
{
    unsigned mbits = bi_bits(m);
    if (mbits == 0)
        return fail_edom();
    temps t;
    if (!t.make(4, 2 * (precision + mbits) + 128))
        return -1;
    struct bigint *x = t.v[0], *sq = t.v[1], *mm = t.v[2], *s = t.v[3];
    // x ~ 2^(d + bits(m)) / m with d fraction bits, good to about 15 at first.
    bi_set_u32(x, (1u << 31) / top16(m, mbits));
    unsigned d = 15;
    while (d < precision + 16) {
        // x' = x 2^(d+1) - m x^2 / 2^bits(m), with m cut or extended to 2d bits
        // so that the product's low 2d bits can be skipped.
        if (bi_sqr(sq, x) < 0 || bi_copy(mm, m) < 0 || bi_set_bits(mm, 2 * d) < 0 ||
            bi_comba_mul(s, mm, sq, 2 * d) < 0)
            return -1;
        bi_shr(s, 2 * d);
        if (bi_shl(x, d + 1) < 0)
            return -1;
        ASSERT(bi_compare(x, s) >= 0);
        bi_sub(x, x, s);
        d *= 2;
    }
    bi_shr(x, d - precision);
    return bi_copy(r, x);
}

int bi_barrett__(struct bigint *q, struct bigint *r, const struct bigint *x, const struct bigint *m,
                 const struct bigint *mu, unsigned precision, struct bigint *s1, struct bigint *s2)
{
    unsigned xbits = bi_bits(x), mbits = bi_bits(m);
    ASSERT(precision >= xbits && xbits >= mbits);
    // q^ = x mu' / 2^(X+M) with mu' ~ 2^(X+M) / m: the low X + M bits of the
    // product are not needed, only its top.
    if (bi_copy(s1, mu) < 0)
        return -1;
    bi_shr(s1, precision - xbits);
    if (bi_comba_mul(s2, x, s1, xbits + mbits) < 0)
        return -1;
    bi_shr(s2, xbits + mbits);
    struct bigint *qh = s2, *t = s1;
    if (bi_mul(t, qh, m) < 0)
        return -1;
    while (bi_compare(x, t) < 0) {
        bi_sub(t, t, m);
        bi_sub_u32(qh, 1);
    }
    if (bi_sub(r, x, t) < 0)
        return -1;
    while (bi_compare(r, m) >= 0) {
        bi_sub(r, r, m);
        if (bi_add_u32(qh, 1) < 0)
            return -1;
    }
    return q ? bi_copy(q, qh) : 0;
}

int bi_barrett_divmod(struct bigint *q, struct bigint *r, const struct bigint *x,
                      const struct bigint *m, const struct bigint *mu, unsigned precision)
{
    unsigned xbits = bi_bits(x), mbits = bi_bits(m);
    if (mbits == 0)
        return fail_edom();
    ASSERT(q != r || !q);
    if (xbits < mbits) {
        if (q)
            bi_set_u32(q, 0);
        return r ? bi_copy(r, x) : 0;
    }
    temps t;
    if (!t.make(3, 2 * xbits + 64))
        return -1;
    if (!mu || precision < xbits) {
        if (!t.make(4, 2 * xbits + 64) || bi_reciprocal(t.v[3], m, xbits) < 0)
            return -1;
        mu = t.v[3];
        precision = xbits;
    }
    return bi_barrett__(q, r ? r : t.v[2], x, m, mu, precision, t.v[0], t.v[1]);
}

int bi_modmul(struct bigint *r, const struct bigint *a, const struct bigint *b,
              const struct bigint *m, struct bi_ctx *ctx)
{
    ASSERT(r != m);
    unsigned mbits = bi_bits(m);
    if (mbits == 0)
        return fail_edom();
    struct bi_ctx local = {};
    struct bi_ctx *c = ctx ? ctx : &local;
    unsigned need = std::max(2 * mbits, bi_bits(a) + bi_bits(b));
    int rc = -1;
    if (ctx_prepare(c, m, need) == 0 && bi_mul(c->scratch[0], a, b) == 0) {
        const struct bigint *p = c->scratch[0];
        rc = bi_bits(p) < mbits ? bi_copy(r, p)
                                : bi_barrett__(nullptr, r, p, m, c->reciprocal, c->precision,
                                               c->scratch[1], c->scratch[2]);
    }
    bi_ctx_clear(&local);
    return rc;
}

int bi_modexp(struct bigint *r, const struct bigint *g, const struct bigint *e,
              const struct bigint *m, struct bi_ctx *ctx)
{
    ASSERT(r != e && r != m);
    unsigned mbits = bi_bits(m);
    if (mbits == 0)
        return fail_edom();
    struct bi_ctx local = {};
    struct bi_ctx *c = ctx ? ctx : &local;
    struct bigint *b = nullptr;
    int rc = -1;
    if (ctx_prepare(c, m, std::max(2 * mbits, bi_bits(g))) < 0 || !(b = bi_new(2 * mbits + 32, 0)))
        goto out;
    // The base, reduced; g may be r, so it is read before r is set.
    if (bi_compare(g, m) >= 0) {
        if (bi_barrett__(nullptr, b, g, m, c->reciprocal, c->precision, c->scratch[1],
                         c->scratch[2]) < 0)
            goto out;
    } else if (bi_copy(b, g) < 0) {
        goto out;
    }
    // 1 mod m: an empty product modulo 1 is 0.
    bi_set_u32(r, mbits == 1 ? 0 : 1);
    {
        unsigned ebits = bi_bits(e);
        struct bigint *p = c->scratch[0];
        for (unsigned i = 0; i < ebits; i++) {
            if (e->limbs[i / 32] >> (i % 32) & 1) {
                if (bi_mul(p, r, b) < 0 ||
                    (bi_bits(p) < mbits
                         ? bi_copy(r, p)
                         : bi_barrett__(nullptr, r, p, m, c->reciprocal, c->precision,
                                        c->scratch[1], c->scratch[2])) < 0)
                    goto out;
                c->multiplications++;
            }
            if (bi_sqr(p, b) < 0 ||
                (bi_bits(p) < mbits ? bi_copy(b, p)
                                    : bi_barrett__(nullptr, b, p, m, c->reciprocal, c->precision,
                                                   c->scratch[1], c->scratch[2])) < 0)
                goto out;
            c->squarings++;
        }
    }
    rc = 0;
out:
    bi_free(b);
    bi_ctx_clear(&local);
    return rc;
}

void bi_ctx_clear(struct bi_ctx *ctx)
{
    for (auto &s : ctx->scratch)
        bi_free(s);
    bi_free(ctx->reciprocal);
    memset(ctx, 0, sizeof(*ctx));
}
