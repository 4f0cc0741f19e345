// Big-integer multiplication and squaring: Comba columns, with one Karatsuba
// split per level above 62 limbs (about 2000 bits).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bigint_int.h"
#include "libcommon/aes.h"
#include "libcommon/common.h"
#include "libcrypto/bigint.h"

namespace
{

using u128 = unsigned __int128;

// Below this many limbs in the shorter operand Comba's columns beat a split.
constexpr uint32_t KARATSUBA_LIMBS = 62;

// Sum of a[i] * b[i]: the low and high halves of the products are added
// apart, so that no carry chain links the products and the loop vectorises.
// Exact for fewer than 2^32 products.
inline void dot(const uint32_t *a, const uint32_t *b, uint32_t n, uint64_t &lo, uint64_t &hi)
{
    uint64_t l = 0, h = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t p = uint64_t(a[i]) * b[i];
        l += uint32_t(p);
        h += p >> 32;
    }
    lo = l;
    hi = h;
}

// One operand reversed, so that the limbs of every column meet in the same
// direction: column k of a * b is the dot product of a[i..] and rev[bn-1-k+i..].
class reversed
{
  public:
    reversed(const uint32_t *v, uint32_t n) : n_(n)
    {
        data_ = n <= stack_.size() ? stack_.data()
                                   : static_cast<uint32_t *>(malloc(n * sizeof(uint32_t)));
        if (data_)
            for (uint32_t i = 0; i < n; i++)
                data_[i] = v[n - 1 - i];
    }
    ~reversed()
    {
        // A copy of an operand of a private-key operation.
        if (data_)
            secure_zero(data_, n_ * sizeof(uint32_t));
        if (data_ != stack_.data())
            free(data_);
    }
    reversed(const reversed &) = delete;
    reversed &operator=(const reversed &) = delete;
    const uint32_t *get() const { return data_; }

  private:
    std::array<uint32_t, 288> stack_; // a 9216-bit operand
    uint32_t *data_;
    uint32_t n_;
};

// r[first..an+bn) = the columns of a * b from `first` on; the carry of the
// columns before `first` is dropped.  r must not overlap a or b.  an <= bn.
int comba_columns(uint32_t *r, const uint32_t *a, uint32_t an, const uint32_t *b, uint32_t bn,
                  uint32_t first)
{
    reversed rev(b, bn);
    const uint32_t *br = rev.get();
    if (!br) {
        errno = ENOMEM;
        return -1;
    }
    uint32_t last = an + bn - 1; // the top column holds only the final carry
    u128 acc = 0;
    for (uint32_t k = first; k < last; k++) {
        uint32_t lo = k >= bn ? k - bn + 1 : 0;
        uint32_t hi = k < an - 1 ? k : an - 1;
        uint64_t sl, sh;
        dot(a + lo, br + (bn - 1 - k + lo), hi - lo + 1, sl, sh);
        acc += sl;
        acc += u128(sh) << 32;
        r[k] = uint32_t(acc);
        acc >>= 32;
    }
    r[last] = uint32_t(acc);
    return 0;
}

// r[0..2n) = a^2: each cross product once, doubled, plus the diagonal.
int comba_square(uint32_t *r, const uint32_t *a, uint32_t n)
{
    reversed rev(a, n);
    const uint32_t *ar = rev.get();
    if (!ar) {
        errno = ENOMEM;
        return -1;
    }
    u128 acc = 0;
    for (uint32_t k = 0; k + 1 < 2 * n; k++) {
        // Pairs i < j with i + j = k.
        uint32_t lo = k >= n ? k - n + 1 : 0, end = (k + 1) / 2;
        uint64_t sl = 0, sh = 0;
        if (end > lo)
            dot(a + lo, ar + (n - 1 - k + lo), end - lo, sl, sh);
        acc += (u128(sl) + (u128(sh) << 32)) << 1;
        if ((k & 1) == 0)
            acc += uint64_t(a[k / 2]) * a[k / 2];
        r[k] = uint32_t(acc);
        acc >>= 32;
    }
    r[2 * n - 1] = uint32_t(acc);
    return 0;
}

// Stack room for the temporaries of one Karatsuba level, enough for 8192-bit
// operands; larger ones take the heap.
constexpr size_t KARATSUBA_STACK = 1040;

class scratch_limbs
{
  public:
    explicit scratch_limbs(size_t n) : n_(n)
    {
        if (n > stack_.size())
            heap_.reset(static_cast<uint32_t *>(calloc(n, sizeof(uint32_t))));
    }
    ~scratch_limbs()
    {
        // The temporaries of a private-key operation are key material.
        if (uint32_t *p = get())
            secure_zero(p, n_ * sizeof(uint32_t));
    }
    scratch_limbs(const scratch_limbs &) = delete;
    scratch_limbs &operator=(const scratch_limbs &) = delete;
    uint32_t *get() { return n_ > stack_.size() ? heap_.get() : stack_.data(); }
    // Carves the next n limbs into a poisoned record.
    struct bigint take(uint32_t n)
    {
        ASSERT(next_ + n <= n_);
        struct bigint v = bi_view(get() + next_, n);
        next_ += n;
        return v;
    }

  private:
    struct freer {
        void operator()(uint32_t *p) const { free(p); }
    };
    std::array<uint32_t, KARATSUBA_STACK> stack_;
    std::unique_ptr<uint32_t, freer> heap_;
    size_t n_, next_ = 0;
};

// z1 -= z; a deficit that only the skipped columns can cause leaves 0.
int sub_or_clamp(struct bigint *z1, const struct bigint *z, unsigned skip)
{
    if (bi_compare(z1, z) >= 0)
        return bi_sub(z1, z1, z);
    ASSERT(skip != 0);
    return bi_set_u32(z1, 0);
}

// r = z2 B^2h + z1 B^h + z0 in n limbs (normalised).
int compose(struct bigint *r, uint32_t n, uint32_t h, const struct bigint *z0,
            const struct bigint *z1, const struct bigint *z2)
{
    if (bi_reserve__(r, n) < 0)
        return -1;
    memset(r->limbs, 0, size_t(n) * sizeof(uint32_t));
    r->used = n;
    const struct bigint *z[3] = {z0, z1, z2};
    for (uint32_t i = 0; i < 3; i++) {
        if (bi_is_zero(z[i]))
            continue;
        ASSERT(i * h + z[i]->used <= n);
        uint32_t carry = bi_add_at__(r->limbs, n, z[i]->limbs, z[i]->used, i * h);
        ASSERT(carry == 0);
    }
    bi_trim__(r);
    return 0;
}

int mul_distinct(struct bigint *r, const struct bigint *a, const struct bigint *b, unsigned skip);

// a = a1 B^h + a0, b = b1 B^h + b0: three half products.  With a skip, a
// sub-product's deficit reaches r shifted by B^h (z0 and the middle one) or
// B^2h (z2), so each gets the skip less that shift.
int karatsuba(struct bigint *r, const struct bigint *a, const struct bigint *b, unsigned skip)
{
    uint32_t h = (b->used + 1) / 2;
    struct bigint a0, a1, b0, b1;
    bi_partition(&a0, &a1, a, a->used, h);
    bi_partition(&b0, &b1, b, b->used, h);
    // Sums carry one limb more than their halves; each product one limb more
    // than its operands, which a skipped split may need.
    scratch_limbs buf(size_t(8) * h + 7);
    if (!buf.get()) {
        errno = ENOMEM;
        return -1;
    }
    struct bigint sa = buf.take(h + 1), sb = buf.take(h + 1);
    struct bigint z0 = buf.take(2 * h + 1), z2 = buf.take(2 * h + 1), z1 = buf.take(2 * h + 3);
    unsigned skip1 = skip > 32 * h ? skip - 32 * h : 0;
    unsigned skip2 = skip > 64 * h ? skip - 64 * h : 0;
    if (bi_add(&sa, &a0, &a1) < 0 || bi_add(&sb, &b0, &b1) < 0 ||
        bi_comba_mul(&z0, &a0, &b0, skip1) < 0 || bi_comba_mul(&z2, &a1, &b1, skip2) < 0 ||
        bi_comba_mul(&z1, &sa, &sb, skip1) < 0 || sub_or_clamp(&z1, &z2, skip) < 0 ||
        sub_or_clamp(&z1, &z0, skip) < 0)
        return -1;
    return compose(r, a->used + b->used + 1, h, &z0, &z1, &z2);
}

int mul_distinct(struct bigint *r, const struct bigint *a, const struct bigint *b, unsigned skip)
{
    if (a->used == 1) {
        uint32_t v = a->limbs[0];
        if (bi_copy(r, b) < 0)
            return -1;
        return bi_mul_u32(r, v);
    }
    if (a->used > skip / 32 + KARATSUBA_LIMBS)
        return karatsuba(r, a, b, skip);
    uint32_t n = a->used + b->used;
    if (bi_reserve__(r, n) < 0)
        return -1;
    uint32_t first = skip >= 65 ? (skip - 1) / 32 - 1 : 0;
    if (first > n - 1)
        first = n - 1;
    memset(r->limbs, 0, size_t(first) * sizeof(uint32_t));
    if (comba_columns(r->limbs, a->limbs, a->used, b->limbs, b->used, first) < 0)
        return -1;
    r->used = n;
    bi_trim__(r);
    return 0;
}

int karatsuba_square(struct bigint *r, const struct bigint *a)
{
    uint32_t h = (a->used + 1) / 2;
    struct bigint a0, a1;
    bi_partition(&a0, &a1, a, a->used, h);
    scratch_limbs buf(size_t(7) * h + 6);
    if (!buf.get()) {
        errno = ENOMEM;
        return -1;
    }
    struct bigint s = buf.take(h + 1);
    struct bigint z0 = buf.take(2 * h + 1), z2 = buf.take(2 * h + 1), z1 = buf.take(2 * h + 3);
    if (bi_add(&s, &a0, &a1) < 0 || bi_sqr(&z0, &a0) < 0 || bi_sqr(&z2, &a1) < 0 ||
        bi_sqr(&z1, &s) < 0 || bi_sub(&z1, &z1, &z2) < 0 || bi_sub(&z1, &z1, &z0) < 0)
        return -1;
    return compose(r, 2 * a->used + 1, h, &z0, &z1, &z2);
}

// Runs op into a heap temporary when r is also an operand, then copies.
template <typename Op> int via_temporary(struct bigint *r, unsigned bits, Op op)
{
    struct bigint *t = bi_new(bits, 0);
    if (!t)
        return -1;
    int rc = op(t);
    if (rc == 0)
        rc = bi_copy(r, t);
    bi_free(t);
    return rc;
}

} // namespace

int bi_comba_mul(struct bigint *r, const struct bigint *a, const struct bigint *b, unsigned skip)
{
    if (uint64_t(bi_bits(a)) + bi_bits(b) < skip)
        return bi_set_u32(r, 0);
    if (a->used > b->used)
        std::swap(a, b);
    ASSERT(a->used <= b->used); // anum <= bnum
    if (r == a || r == b)
        return via_temporary(r, 32 * (a->used + b->used + 1),
                             [&](struct bigint *t) { return mul_distinct(t, a, b, skip); });
    return mul_distinct(r, a, b, skip);
}

int bi_mul(struct bigint *r, const struct bigint *a, const struct bigint *b)
{
    return bi_comba_mul(r, a, b, 0);
}

int bi_sqr(struct bigint *r, const struct bigint *a)
{
    if (r == a)
        return via_temporary(r, 64 * (a->used + 1), [&](struct bigint *t) { return bi_sqr(t, a); });
    if (a->used > KARATSUBA_LIMBS)
        return karatsuba_square(r, a);
    uint32_t n = 2 * a->used;
    if (bi_reserve__(r, n) < 0)
        return -1;
    if (comba_square(r->limbs, a->limbs, a->used) < 0)
        return -1;
    r->used = n;
    bi_trim__(r);
    return 0;
}
