/*
 * Exercises insertion into and removal from a sorted array that the caller owns. binsert returns
 * the slot it filled, or null for a key already present, and bremove closes the gap by index.
 * Neither gets a pointer to the element count, so the tests adjust n after each successful call.
 * Fixed cases come first, then a long random run against std::set, then the size assertions.
 */
#include "libcommon/bsearch.h"

#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>

static int cmp_int(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Two comparisons give -1, 0 or 1 where a subtraction could overflow for ints far apart.
    return (x > y) - (x < y);
}

TEST(Bsearch, InsertInOrderAndRefuseDuplicates)
{
    int a[4] = {};
    size_t n = 0;
    int k;
    k = 1;
    ASSERT_EQ(binsert(&k, a, n, sizeof(int), cmp_int), &a[0]);
    n++;
    k = 3;
    ASSERT_EQ(binsert(&k, a, n, sizeof(int), cmp_int), &a[1]);
    n++;
    k = 2;
    // Key 2 belongs between 1 and 3, so 3 moves up to a[2] and the freed a[1] is returned.
    ASSERT_EQ(binsert(&k, a, n, sizeof(int), cmp_int), &a[1]);
    n++;
    EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{1, 2, 3}));
    for (int dup : {1, 2, 3}) {
        EXPECT_EQ(binsert(&dup, a, n, sizeof(int), cmp_int), nullptr);
        EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{1, 2, 3}));
    }
}

TEST(Bsearch, RemoveLastMovesNothing)
{
    int a[3] = {1, 2, 3};
    bremove(2, a, 3, sizeof(int));
    EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{1, 2, 3}));
    bremove(0, a, 2, sizeof(int));
    EXPECT_EQ(a[0], 2);
}

// Random inserts and removals against std::set, with and without a compare
// function (memcmp orders big-endian keys numerically).
TEST(Bsearch, MatchesStdSet)
{
    std::mt19937 rng(12345);
    for (bool use_memcmp : {false, true}) {
        std::set<uint32_t> ref;
        std::vector<uint32_t> arr(600);
        size_t n = 0;
        // Swapping bytes twice restores the value, so the same function also turns a stored key
        // back into its number.
        auto key_of = [&](uint32_t v) { return use_memcmp ? htobe32(v) : v; };
        // The unary plus makes the lambda a plain function pointer, which the conditional needs to
        // share a type with nullptr.
        auto cmp = use_memcmp ? nullptr : +[](const void *a, const void *b) {
            uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
            return (x > y) - (x < y);
        };
        for (int step = 0; step < 5000; step++) {
            uint32_t v = rng() % 700;
            if (rng() % 3 != 0) {
                if (n == arr.size())
                    continue;
                uint32_t k = key_of(v);
                void *slot = binsert(&k, arr.data(), n, sizeof(k), cmp);
                bool inserted = ref.insert(v).second;
                ASSERT_EQ(slot != nullptr, inserted) << v;
                if (slot)
                    n++;
            } else if (n > 0) {
                size_t i = rng() % n;
                // The reference is updated first, because bremove overwrites arr[i] or leaves it
                // outside the live range.
                ref.erase(key_of(arr[i]));
                bremove(i, arr.data(), n, sizeof(uint32_t));
                n--;
            }
            ASSERT_EQ(n, ref.size());
            size_t i = 0;
            for (uint32_t r : ref)
                ASSERT_EQ(key_of(arr[i++]), r) << "step " << step;
        }
    }
}

// The assertions name what they guard, as the logs of a crash show it.
TEST(BsearchDeathTest, RefusesSizesThatOverflow)
{
    char buf[4] = {};
    // With size 2 the limit is exactly SIZE_MAX / 2, so this is the smallest count that must be
    // refused.
    EXPECT_DEATH(binsert(buf, buf, SIZE_MAX / 2, 2, nullptr),
                 "Assertion `nmemb < SIZE_MAX / size'");
    EXPECT_DEATH(binsert(buf, buf, 0, 0, nullptr), "Assertion `size != 0'");
}
