// Unsigned arbitrary-precision integers in 32-bit limbs, for RSA: octet
// conversion, add, subtract, shifts, Comba and Karatsuba multiplication,
// Barrett division with a Newton reciprocal, modular multiplication and
// exponentiation.  Values are never negative.
//
// Functions that may allocate return 0, or -1 with errno ENOMEM (EDOM for a
// modulus of 0); a failed operation may leave its result partly written.
// Results may be the same record as an operand unless a comment says not.
#pragma once

#include <cstddef>
#include <cstdint>

// The limbs must not be reallocated: the record views another integer's limbs
// or stack memory.
#define BI_POISON_REALLOC 1u
// The record must not be freed: it is not a heap record of its own.
#define BI_POISON_FREE 2u

struct bigint {
    uint32_t *limbs; // least significant first
    uint32_t used;   // at least 1; the top limb is non-zero unless the value is 0
    uint32_t alloc;
    uint32_t poison; // BI_POISON_* bits
};

// Barrett context of one modulus, kept by its owner between operations:
// scratch integers and the reciprocal are made on first use and reused.
struct bi_ctx {
    struct bigint *scratch[3];
    struct bigint *reciprocal;
    uint32_t precision; // bits of dividend the reciprocal serves; 0 = none yet
    // Steps of the exponentiations run with this context, for tests and tuning.
    uint32_t squarings;
    uint32_t multiplications;
};

// Value 0 with room for ceil(bits / 32) limbs (at least 1), zeroed; NULL when
// out of memory.
struct bigint *bi_new(unsigned bits, uint32_t poison);
// Wipes and frees limbs and record; NULL does nothing.  Freeing a record with
// BI_POISON_FREE is a programming error (assertion).
void bi_free(struct bigint *bi);
// A record over caller-owned limbs (stack temporaries): value 0, both poison
// bits, never grown past `alloc` limbs.
struct bigint bi_view(uint32_t *limbs, uint32_t alloc);
// Makes `used` exactly ceil(bits / 32) (at least 1): new limbs are zero,
// limbs above are dropped.  Grows the allocation to a power of two; growing a
// poisoned record is a programming error (assertion).
int bi_resize(struct bigint *bi, unsigned bits);

// New integer from big-endian octets (leading zeros allowed); NULL when out of
// memory.
struct bigint *bi_from_bytes(const uint8_t *in, size_t len);
// Writes the value big-endian in its byte length (1 for 0); with `sign`, a
// leading 0 octet when the top bit of that length is set.  Returns the length
// needed and writes nothing when `size` is smaller.
size_t bi_to_bytes(const struct bigint *bi, uint8_t *out, size_t size, int sign);
// Writes the value right-aligned in exactly `size` octets, zeros in front;
// -1 (ERANGE) when it does not fit.
int bi_to_bytes_fixed(const struct bigint *bi, uint8_t *out, size_t size);

unsigned bi_bits(const struct bigint *bi);  // 0 for 0
unsigned bi_bytes(const struct bigint *bi); // (bits + 7) / 8, at least 1
inline bool bi_is_zero(const struct bigint *bi)
{
    return bi->used == 1 && bi->limbs[0] == 0;
}

int bi_set_u32(struct bigint *bi, uint32_t v);
int bi_copy(struct bigint *r, const struct bigint *a);
// 1, 0 or -1.
int bi_compare(const struct bigint *a, const struct bigint *b);

int bi_add(struct bigint *r, const struct bigint *a, const struct bigint *b);
int bi_add_u32(struct bigint *r, uint32_t v);
// a - b; a < b is a programming error (assertion).
int bi_sub(struct bigint *r, const struct bigint *a, const struct bigint *b);
int bi_sub_u32(struct bigint *r, uint32_t v);
int bi_mul_u32(struct bigint *r, uint32_t v);
int bi_shl(struct bigint *bi, unsigned n);
void bi_shr(struct bigint *bi, unsigned n);
// Shifts left or right so that the bit length becomes n (0 stays 0).
int bi_set_bits(struct bigint *bi, unsigned n);

// lo views the low `split` limbs of the first `used` limbs of bi, hi views the
// rest (a static zero when nothing is left); both normalised, both poisoned.
// split must not be 0.
void bi_partition(struct bigint *lo, struct bigint *hi, const struct bigint *bi, uint32_t used,
                  uint32_t split);

// r = a * b, except that columns whose every partial product lies wholly
// below bit `skip` may be left out: the result is then at most a few units of
// 2^skip away from the product (the Barrett estimate needs no more).
int bi_comba_mul(struct bigint *r, const struct bigint *a, const struct bigint *b, unsigned skip);
int bi_mul(struct bigint *r, const struct bigint *a, const struct bigint *b);
int bi_sqr(struct bigint *r, const struct bigint *a);

// r ~ 2^(precision + bits(m)) / m, good for dividends of up to `precision`
// bits.  -1 (EDOM) for m = 0.
int bi_reciprocal(struct bigint *r, const struct bigint *m, unsigned precision);
// q = x / m and r = x mod m (either may be NULL).  A reciprocal of m with at
// least bits(x) precision is used when given, else one is made.  q, r, x and
// m must be distinct records.
int bi_barrett_divmod(struct bigint *q, struct bigint *r, const struct bigint *x,
                      const struct bigint *m, const struct bigint *mu, unsigned precision);
// r = a * b mod m; r must not be m.
int bi_modmul(struct bigint *r, const struct bigint *a, const struct bigint *b,
              const struct bigint *m, struct bi_ctx *ctx);
// r = g^e mod m, right-to-left binary method; r must not be e or m.
int bi_modexp(struct bigint *r, const struct bigint *g, const struct bigint *e,
              const struct bigint *m, struct bi_ctx *ctx);
// Frees the context's integers and forgets its reciprocal.
void bi_ctx_clear(struct bi_ctx *ctx);
