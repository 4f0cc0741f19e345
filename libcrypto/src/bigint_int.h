// Limb-level helpers shared by the big-integer sources.
#pragma once

#include <cstdint>

#include "libcrypto/bigint.h"

// Drops zero top limbs (keeps one).
void bi_trim__(struct bigint *bi);
// At least n limbs allocated; value and `used` unchanged.
int bi_reserve__(struct bigint *bi, uint32_t n);
// `used` becomes exactly n (at least 1), new limbs zero.
int bi_grow__(struct bigint *bi, uint32_t n);
int bi_cmp_limbs__(const uint32_t *a, uint32_t an, const uint32_t *b, uint32_t bn);
// r[off..rn) += a[0..an); returns the carry out of limb rn - 1.
uint32_t bi_add_at__(uint32_t *r, uint32_t rn, const uint32_t *a, uint32_t an, uint32_t off);
// r[0..an) = a - b (bn <= an); returns the final borrow.  r may be a or b.
uint32_t bi_sub_limbs__(uint32_t *r, const uint32_t *a, uint32_t an, const uint32_t *b,
                        uint32_t bn);
// The Barrett step with caller-provided scratch (two distinct integers): r =
// x mod m, q = x / m when q is not null.  mu has precision >= bits(x).
int bi_barrett__(struct bigint *q, struct bigint *r, const struct bigint *x, const struct bigint *m,
                 const struct bigint *mu, unsigned precision, struct bigint *s1, struct bigint *s2);
