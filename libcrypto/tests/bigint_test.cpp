// Big integers: the edge cases of each operation, and seeded tables of
// products, squares, quotients and powers around the Karatsuba threshold that
// must equal Python's integers.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libcrypto/bigint.h"
#include "testsupport/testsupport.h"

namespace
{

// Frees each test value at the end of its scope, also when a failed ASSERT returns from the test
// early.
struct bi_deleter {
    void operator()(struct bigint *bi) const { bi_free(bi); }
};
using bi_ptr = std::unique_ptr<struct bigint, bi_deleter>;

// Reads big-endian hex, two digits to an octet. An odd count gets a leading zero, so "123" becomes
// the octets 01 23 and not 12 3.
bi_ptr from_hex(const std::string &hex)
{
    std::string h = hex.size() % 2 ? "0" + hex : hex;
    std::vector<uint8_t> bytes(h.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return bi_ptr(bi_from_bytes(bytes.data(), bytes.size()));
}

// Asks for the size first, then converts. Leading zeros are stripped and zero is a single "0",
// which is the form Python's %x prints, so the oracle's answers can be compared as plain strings.
std::string to_hex(const struct bigint *bi)
{
    std::vector<uint8_t> bytes(bi_to_bytes(bi, nullptr, 0, 0));
    bi_to_bytes(bi, bytes.data(), bytes.size(), 0);
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    size_t nz = s.find_first_not_of('0');
    return nz == std::string::npos ? "0" : s.substr(nz);
}

bi_ptr u32(uint32_t v)
{
    bi_ptr bi(bi_new(32, 0));
    bi_set_u32(bi.get(), v);
    return bi;
}

// A zero with no capacity asked for. It serves as the operand 0 and, as a result, makes the
// operation under test do its own growing.
bi_ptr empty()
{
    return bi_ptr(bi_new(0, 0));
}

// Conversion both ways: leading zeros are dropped on input, and output is tried with and without
// the extra sign octet, into a short buffer, and at a fixed width.
TEST(BigintTest, OctetsInAndOut)
{
    const uint8_t one[] = {0, 0, 1};
    bi_ptr a(bi_from_bytes(one, sizeof(one)));
    EXPECT_EQ(a->used, 1u);
    EXPECT_EQ(a->limbs[0], 1u);
    EXPECT_EQ(bi_bits(a.get()), 1u);

    bi_ptr b = u32(0x80);
    uint8_t out[4] = {};
    // With the last argument 1, a value whose top bit is set gets a leading zero octet, as a DER
    // INTEGER needs to stay positive: 0x80 becomes 00 80.
    EXPECT_EQ(bi_to_bytes(b.get(), out, sizeof(out), 1), 2u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(bi_to_bytes(b.get(), out, sizeof(out), 0), 1u);
    EXPECT_EQ(out[0], 0x80);
    // Too small: the length needed, nothing written.
    out[0] = 0xaa;
    EXPECT_EQ(bi_to_bytes(b.get(), out, 1, 1), 2u);
    EXPECT_EQ(out[0], 0xaa);

    // Zero has no bits but still takes one octet, so its encoding is never empty.
    bi_ptr zero = empty();
    EXPECT_EQ(bi_bits(zero.get()), 0u);
    EXPECT_EQ(bi_bytes(zero.get()), 1u);
    EXPECT_EQ(bi_to_bytes(zero.get(), out, sizeof(out), 1), 1u);
    EXPECT_EQ(out[0], 0);

    // A fixed width pads on the left, giving 00 00 00 12 34 56, and a value that does not fit is
    // an error rather than cut short.
    uint8_t fixed[6];
    bi_ptr c = from_hex("123456");
    ASSERT_EQ(bi_to_bytes_fixed(c.get(), fixed, sizeof(fixed)), 0);
    EXPECT_EQ(fixed[2], 0);
    EXPECT_EQ(fixed[3], 0x12);
    EXPECT_EQ(fixed[5], 0x56);
    EXPECT_EQ(bi_to_bytes_fixed(c.get(), fixed, 2), -1);
}

// A new number gets exactly the limbs asked for, here 5; growing to 6 rounds the allocation up to
// 8, and shrinking changes used but not alloc.
TEST(BigintTest, ResizeGrowsToPowerOfTwoAndShrinksInPlace)
{
    bi_ptr a(bi_new(5 * 32, 0));
    ASSERT_EQ(a->alloc, 5u);
    a->limbs[0] = 7;
    ASSERT_EQ(bi_resize(a.get(), 6 * 32), 0);
    EXPECT_EQ(a->alloc, 8u);
    EXPECT_EQ(a->used, 6u);
    EXPECT_EQ(a->limbs[0], 7u);
    // The limbs gained by growing must read as zero, or the value would change.
    for (int i = 1; i < 6; i++)
        EXPECT_EQ(a->limbs[i], 0u);
    ASSERT_EQ(bi_resize(a.get(), 2 * 32), 0);
    EXPECT_EQ(a->alloc, 8u);
    EXPECT_EQ(a->used, 2u);
    // Even a size of 0 bits keeps one limb in use.
    ASSERT_EQ(bi_resize(a.get(), 0), 0);
    EXPECT_EQ(a->used, 1u);
}

// Shifts across limb borders, carries and borrows that run through several limbs, and calls whose
// result is also an operand.
TEST(BigintTest, ShiftsAndSmallArithmetic)
{
    bi_ptr zero = empty();
    ASSERT_EQ(bi_shl(zero.get(), 100), 0);
    EXPECT_EQ(to_hex(zero.get()), "0");

    bi_ptr a = from_hex("f0000000000000001");
    // 36 is one whole limb and 4 bits, so both the limb move and the bit shift are exercised. The
    // shift back by 37 goes one further and drops the lowest set bit.
    ASSERT_EQ(bi_shl(a.get(), 36), 0);
    EXPECT_EQ(to_hex(a.get()), "f0000000000000001000000000");
    bi_shr(a.get(), 37);
    EXPECT_EQ(to_hex(a.get()), "78000000000000000");
    // Shifting by the full bit length must leave a proper zero.
    bi_shr(a.get(), bi_bits(a.get()));
    EXPECT_EQ(to_hex(a.get()), "0");

    bi_ptr b = from_hex("1");
    // The number becomes the power of two with exactly that many bits, whatever it held before: 65
    // gives 2^64, and 3 gives 4.
    ASSERT_EQ(bi_set_bits(b.get(), 65), 0);
    EXPECT_EQ(to_hex(b.get()), "10000000000000000");
    ASSERT_EQ(bi_set_bits(b.get(), 3), 0);
    EXPECT_EQ(to_hex(b.get()), "4");

    bi_ptr c = from_hex("ffffffffffffffff");
    // The carry passes through both full limbs into a new third one, and the subtraction borrows
    // all the way back.
    ASSERT_EQ(bi_add_u32(c.get(), 1), 0);
    EXPECT_EQ(to_hex(c.get()), "10000000000000000");
    ASSERT_EQ(bi_sub_u32(c.get(), 1), 0);
    EXPECT_EQ(to_hex(c.get()), "ffffffffffffffff");
    ASSERT_EQ(bi_mul_u32(c.get(), 0x10), 0);
    EXPECT_EQ(to_hex(c.get()), "ffffffffffffffff0");
    ASSERT_EQ(bi_mul_u32(c.get(), 0), 0);
    EXPECT_EQ(to_hex(c.get()), "0");

    // Results may be operands.
    bi_ptr d = from_hex("ffffffff"), e = from_hex("1");
    ASSERT_EQ(bi_add(d.get(), d.get(), e.get()), 0);
    EXPECT_EQ(to_hex(d.get()), "100000000");
    ASSERT_EQ(bi_sub(e.get(), d.get(), e.get()), 0);
    EXPECT_EQ(to_hex(e.get()), "ffffffff");
    ASSERT_EQ(bi_mul(d.get(), d.get(), d.get()), 0);
    EXPECT_EQ(to_hex(d.get()), "10000000000000000");
    ASSERT_EQ(bi_sqr(e.get(), e.get()), 0);
    EXPECT_EQ(to_hex(e.get()), "fffffffe00000001");
    EXPECT_EQ(bi_compare(d.get(), e.get()), 1);
    EXPECT_EQ(bi_compare(e.get(), d.get()), -1);
    EXPECT_EQ(bi_compare(e.get(), e.get()), 0);
}

// Splits a four-limb number after two limbs. The upper view holds the remaining eleven hex digits;
// the lower one is 2, with its zero limb no longer counted.
TEST(BigintTest, PartitionViews)
{
    bi_ptr a = from_hex("300000000000000000000000002");
    struct bigint lo, hi;
    bi_partition(&lo, &hi, a.get(), a->used, 2);
    EXPECT_EQ(to_hex(&lo), "2"); // normalised
    EXPECT_EQ(to_hex(&hi), "30000000000");
    EXPECT_EQ(lo.poison, BI_POISON_REALLOC | BI_POISON_FREE);
    // A split point past the end puts the whole number in the lower view and leaves the upper one
    // zero.
    bi_partition(&lo, &hi, a.get(), a->used, 8);
    EXPECT_EQ(to_hex(&lo), to_hex(a.get()));
    EXPECT_EQ(to_hex(&hi), "0");
}

// A view does not own its limbs, so growing or freeing one must stop the program. The patterns
// match the text of the failed assertion, with its parentheses escaped.
TEST(BigintDeathTest, PoisonedViewsAreNeitherGrownNorFreed)
{
    bi_ptr a = from_hex("300000000000000000000000002");
    struct bigint lo, hi;
    bi_partition(&lo, &hi, a.get(), a->used, 2);
    // EXPECT_DEATH runs the statement in a child process, so the number and both views are still
    // intact here for the second check.
    EXPECT_DEATH(bi_shl(&hi, 64), "\\(bi->poison & BI_POISON_REALLOC\\) == 0");
    struct bigint *view = &lo;
    EXPECT_DEATH(bi_free(view), "\\(bi->poison & BI_POISON_FREE\\) == 0");
}

// Dividend below and equal to the modulus, then a zero modulus. The null reciprocal with precision
// 0 leaves the division to work out its own.
TEST(BigintTest, BarrettEdges)
{
    bi_ptr m = from_hex("fedcba9876543210f"), x = from_hex("1234"), q = empty(), r = empty();
    ASSERT_EQ(bi_barrett_divmod(q.get(), r.get(), x.get(), m.get(), nullptr, 0), 0);
    EXPECT_EQ(to_hex(q.get()), "0");
    EXPECT_EQ(to_hex(r.get()), "1234");
    ASSERT_EQ(bi_barrett_divmod(q.get(), r.get(), m.get(), m.get(), nullptr, 0), 0);
    EXPECT_EQ(to_hex(q.get()), "1");
    EXPECT_EQ(to_hex(r.get()), "0");
    bi_ptr zero = empty();
    // Cleared so that the EDOM seen below can only come from this call.
    errno = 0;
    EXPECT_EQ(bi_barrett_divmod(q.get(), r.get(), x.get(), zero.get(), nullptr, 0), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(bi_reciprocal(r.get(), zero.get(), 64), -1);
    EXPECT_EQ(bi_modexp(r.get(), x.get(), x.get(), zero.get(), nullptr), -1);
}

// Exponents 0 and 1, bases at and just above the modulus, and modulus 1, each with an answer that
// can be checked by hand.
TEST(BigintTest, ModexpEdges)
{
    bi_ptr m = from_hex("fedcba9876543210fedcba9876543211"), g = from_hex("123456789abcdef");
    bi_ptr one = u32(1), zero = empty(), r = empty(), big = empty();
    // m + 1 is larger than the modulus and leaves 1, so exponent 1 has to reduce the base and not
    // just copy it.
    ASSERT_EQ(bi_add(big.get(), m.get(), one.get()), 0);
    // Exponent 1: the base reduced.
    ASSERT_EQ(bi_modexp(r.get(), big.get(), one.get(), m.get(), nullptr), 0);
    EXPECT_EQ(to_hex(r.get()), "1");
    ASSERT_EQ(bi_modexp(r.get(), g.get(), one.get(), m.get(), nullptr), 0);
    EXPECT_EQ(to_hex(r.get()), "123456789abcdef");
    // A base equal to the modulus.
    ASSERT_EQ(bi_modexp(r.get(), m.get(), g.get(), m.get(), nullptr), 0);
    EXPECT_EQ(to_hex(r.get()), "0");
    // Exponent 0: 1, except modulo 1.
    ASSERT_EQ(bi_modexp(r.get(), g.get(), zero.get(), m.get(), nullptr), 0);
    EXPECT_EQ(to_hex(r.get()), "1");
    // Everything is 0 modulo 1, so the usual answer of 1 for exponent 0 would be wrong here, also
    // for base 0.
    ASSERT_EQ(bi_modexp(r.get(), g.get(), zero.get(), one.get(), nullptr), 0);
    EXPECT_EQ(to_hex(r.get()), "0");
    ASSERT_EQ(bi_modexp(r.get(), zero.get(), zero.get(), one.get(), nullptr), 0);
    EXPECT_EQ(to_hex(r.get()), "0");
    // The result may be the base.
    bi_ptr two = u32(2), e = u32(10);
    // 2^10 is 1024, or 0x400, written over the base it was computed from.
    ASSERT_EQ(bi_modexp(two.get(), two.get(), e.get(), m.get(), nullptr), 0);
    EXPECT_EQ(to_hex(two.get()), "400");
}

// Pins the cost of a public operation as well as its success. 65537 is 0x10001, 17 bits long with
// two of them set, which matches one squaring per bit and one multiplication per set bit.
TEST(BigintTest, Modexp2048WithF4Takes17SquaringsAnd2Multiplications)
{
    std::mt19937 rng(2048);
    std::vector<uint8_t> n(256), g(256);
    for (auto &b : n)
        b = uint8_t(rng());
    for (auto &b : g)
        b = uint8_t(rng());
    // The octets are big-endian: this makes the modulus a full 2048 bits and odd, and clearing the
    // top bit of g keeps the base below it.
    n[0] |= 0x80;
    n[255] |= 1;
    g[0] &= 0x7f;
    bi_ptr m(bi_from_bytes(n.data(), n.size())), base(bi_from_bytes(g.data(), g.size()));
    bi_ptr e = u32(65537), r = empty();
    // Starts zeroed, so the counters checked below cover this one call.
    struct bi_ctx ctx = {};
    ASSERT_EQ(bi_modexp(r.get(), base.get(), e.get(), m.get(), &ctx), 0);
    EXPECT_EQ(ctx.squarings, 17u);
    EXPECT_EQ(ctx.multiplications, 2u);
    // The second run reuses the reciprocal.
    unsigned precision = ctx.precision;
    bi_ptr r2 = empty();
    ASSERT_EQ(bi_modexp(r2.get(), base.get(), e.get(), m.get(), &ctx), 0);
    EXPECT_EQ(ctx.precision, precision);
    EXPECT_EQ(bi_compare(r.get(), r2.get()), 0);
    bi_ctx_clear(&ctx);
}

// ---- seeded tables against Python's integers ----

const char oracle[] = R"(
import sys
for line in open(sys.argv[1]):
    f = line.split()
    op, v = f[0], [int(x, 16) for x in f[1:]]
    if op == 'mul':
        out = [v[0] * v[1]]
    elif op == 'sqr':
        out = [v[0] * v[0]]
    elif op == 'divmod':
        out = list(divmod(v[0], v[1]))
    elif op == 'modmul':
        out = [v[0] * v[1] % v[2]]
    elif op == 'modexp':
        out = [pow(v[0], v[1], v[2])]
    elif op == 'skip':
        a, b, s, r = v
        out = [int(abs(a * b - r) < 1 << (s + 33))]
    elif op == 'recip':
        m, p, mu = v
        out = [abs((1 << (p + m.bit_length())) // m - mu)]
    print(' '.join('%x' % x for x in out))
)";

// One line of the oracle's input and what its output line for it must be. The two are matched by
// position alone.
struct oracle_case {
    std::string line;     // what Python computes
    std::string expected; // what we computed; empty: Python's answer is an error bound
};

// Each test computes its results, queues them with add, and calls check once at the end, so that
// one Python process answers the whole table instead of one per case.
class BigintOracleTest : public ::testing::Test
{
  protected:
    void SetUp() override { REQUIRE_PYTHON("sys"); }

    // A fixed seed, and GoogleTest builds a new fixture for each test, so a test gets the same
    // operands on every run, whichever others run with it.
    std::mt19937_64 rng{41};
    std::vector<oracle_case> cases;

    bi_ptr random_limbs(uint32_t n)
    {
        std::vector<uint8_t> b(4 * n);
        for (auto &x : b)
            x = uint8_t(rng());
        // The octets are big-endian, so b[0] belongs to the top limb; with it non-zero the number
        // has exactly n limbs in use and really has the size the test means to try.
        b[0] |= 0x01; // the top limb is not zero
        return bi_ptr(bi_from_bytes(b.data(), b.size()));
    }
    // 2^(32n) - 1, eight hex digits to a limb. It drives carries to their largest.
    static bi_ptr all_ones(uint32_t n) { return from_hex(std::string(8 * n, 'f')); }

    // Turns operands and results into text at once, so the caller may reuse or free the numbers
    // afterwards. The order in each list must be the one the oracle script reads and prints. An
    // empty out list leaves expected empty, which check takes as an error bound.
    void add(const std::string &op, std::initializer_list<const struct bigint *> in,
             std::initializer_list<const struct bigint *> out)
    {
        std::string line = op, result;
        // Appended piece by piece: GCC 12 at -O3 warns falsely on " " + text.
        for (auto *v : in) {
            line += ' ';
            line += to_hex(v);
        }
        for (auto *v : out) {
            if (!result.empty())
                result += ' ';
            result += to_hex(v);
        }
        cases.push_back({line, result});
    }

    // Python's answer must equal ours, or for a bound be at most `bound`.
    void check(unsigned long bound = 0)
    {
        testsupport::TempDir tmp;
        std::string path = tmp.file("cases");
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (auto &c : cases)
            fprintf(f, "%s\n", c.line.c_str());
        fclose(f);
        // With -c, the path after the script arrives as sys.argv[1].
        auto r = testsupport::run({"/usr/bin/python3", "-c", oracle, path});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        size_t i = 0;
        for (std::string l; std::getline(in, l); i++) {
            // More output lines than cases would index past the end; the count after the loop
            // catches too few.
            ASSERT_LT(i, cases.size());
            const auto &c = cases[i];
            // For a bound the oracle prints the error itself, in hex.
            if (c.expected.empty())
                EXPECT_LE(std::stoul(l, nullptr, 16), bound) << c.line.substr(0, 160);
            else
                EXPECT_EQ(l, c.expected) << c.line.substr(0, 160);
        }
        EXPECT_EQ(i, cases.size());
    }
};

// Sizes on both sides of 64 and 128 limbs, or 2048 and 4096 bits, plus the smallest ones, so that
// products are taken below, at and above the point where the multiplication method changes.
const uint32_t limb_counts[] = {1, 2, 61, 62, 63, 64, 65, 127, 128, 129};

// Moduli where reductions easily go wrong: 1, where every remainder is 0; 2, a power of two; a
// completely full limb; and 2^32 + 1, which has just spilled into a second limb.
std::vector<bi_ptr> small_moduli()
{
    std::vector<bi_ptr> v;
    for (uint32_t m : {1u, 2u, 3u, 0xffffu, 0xffffffffu})
        v.push_back(u32(m));
    v.push_back(from_hex("100000001"));
    return v;
}

// Ten sizes, each random and all ones, give 20 operands: 20 squares and, with j starting at i, 210
// products. Those include each operand times itself, where bi_mul and bi_sqr must agree with the
// same answer.
TEST_F(BigintOracleTest, ProductsAndSquares)
{
    std::vector<bi_ptr> ops;
    for (uint32_t n : limb_counts) {
        ops.push_back(random_limbs(n));
        ops.push_back(all_ones(n));
    }
    for (size_t i = 0; i < ops.size(); i++) {
        bi_ptr r = empty();
        ASSERT_EQ(bi_sqr(r.get(), ops[i].get()), 0);
        add("sqr", {ops[i].get()}, {r.get()});
        for (size_t j = i; j < ops.size(); j++) {
            ASSERT_EQ(bi_mul(r.get(), ops[i].get(), ops[j].get()), 0);
            add("mul", {ops[i].get(), ops[j].get()}, {r.get()});
        }
    }
    // Skipped low columns, through Comba and through a Karatsuba split: the
    // result stays within 2^(skip + 33) of the product.
    for (uint32_t n : {2u, 64u, 129u}) {
        // The skips run from a few bits to nearly the whole product. For two limbs the product has
        // at most 128 bits, so 1000 skips more than there is.
        for (unsigned skip : {40u, 64u, 65u, 1000u, 32 * n, 64 * n - 40}) {
            bi_ptr a = random_limbs(n), b = random_limbs(n), r = empty(), s = u32(skip);
            ASSERT_EQ(bi_comba_mul(r.get(), a.get(), b.get(), skip), 0);
            add("skip", {a.get(), b.get(), s.get(), r.get()}, {});
            // The script answers a skip case with 1 when the result is within its limit. Left
            // empty, expected would make check read that 1 as an error and compare it with the
            // bound of 0.
            cases.back().expected = "1";
        }
    }
    check();
}

// Every modulus is tried with dividends from one limb to three limbs more than twice its own
// length, so the quotient ranges from zero to longer than the modulus.
TEST_F(BigintOracleTest, QuotientsAndRemainders)
{
    std::vector<bi_ptr> moduli = small_moduli();
    for (uint32_t n : limb_counts) {
        moduli.push_back(random_limbs(n));
        moduli.push_back(all_ones(n));
    }
    for (auto &m : moduli) {
        uint32_t mn = m->used;
        for (uint32_t xn : {1u, mn, mn + 1, 2 * mn, 2 * mn + 3}) {
            bi_ptr xs[2] = {random_limbs(xn), all_ones(xn)};
            for (auto &x : xs) {
                bi_ptr q = empty(), r = empty();
                ASSERT_EQ(bi_barrett_divmod(q.get(), r.get(), x.get(), m.get(), nullptr, 0), 0);
                add("divmod", {x.get(), m.get()}, {q.get(), r.get()});
            }
        }
        // A reciprocal of more precision than the dividend needs.
        unsigned precision = 64 * mn + 77;
        bi_ptr mu = empty(), x = random_limbs(2 * mn), q = empty(), r = empty();
        ASSERT_EQ(bi_reciprocal(mu.get(), m.get(), precision), 0);
        ASSERT_EQ(bi_barrett_divmod(q.get(), r.get(), x.get(), m.get(), mu.get(), precision), 0);
        add("divmod", {x.get(), m.get()}, {q.get(), r.get()});
        // The reciprocal is within a few units of 2^(P + M) / m.
        bi_ptr p = u32(precision);
        add("recip", {m.get(), p.get(), mu.get()}, {});
    }
    // The bound of 2 applies to the reciprocal cases alone; quotients and remainders have an
    // expected text and must match exactly.
    check(2);
}

// Powers and products modulo the same table of moduli, with bases as long as the modulus, all
// ones, and two limbs longer, so that the base itself often has to be reduced first.
TEST_F(BigintOracleTest, ModularProductsAndPowers)
{
    std::vector<bi_ptr> moduli = small_moduli();
    for (uint32_t n : limb_counts) {
        moduli.push_back(random_limbs(n));
        moduli.push_back(all_ones(n));
    }
    for (auto &m : moduli) {
        uint32_t mn = m->used;
        // Shared by every call for this modulus, so later ones run on the reciprocal kept from
        // earlier ones, also with operands of another length. It must not outlive the modulus,
        // hence the clear at the end of each round.
        struct bi_ctx ctx = {};
        bi_ptr bases[3] = {random_limbs(mn), all_ones(mn), random_limbs(mn + 2)};
        for (auto &g : bases) {
            // Short exponents everywhere, a full one where it stays quick.
            bi_ptr exps[3] = {u32(65537), random_limbs(2), mn <= 2 ? all_ones(mn) : u32(3)};
            for (auto &e : exps) {
                bi_ptr r = empty();
                ASSERT_EQ(bi_modexp(r.get(), g.get(), e.get(), m.get(), &ctx), 0);
                add("modexp", {g.get(), e.get(), m.get()}, {r.get()});
            }
            bi_ptr r = empty();
            ASSERT_EQ(bi_modmul(r.get(), g.get(), bases[0].get(), m.get(), &ctx), 0);
            add("modmul", {g.get(), bases[0].get(), m.get()}, {r.get()});
        }
        bi_ctx_clear(&ctx);
    }
    // A full-length exponent at the Karatsuba threshold.
    bi_ptr m = random_limbs(63), g = all_ones(63), e = random_limbs(63), r = empty();
    // 63 limbs make an exponent of about 2000 bits. No context is passed, so this also covers a
    // call that keeps nothing between uses.
    ASSERT_EQ(bi_modexp(r.get(), g.get(), e.get(), m.get(), nullptr), 0);
    add("modexp", {g.get(), e.get(), m.get()}, {r.get()});
    check();
}

} // namespace
