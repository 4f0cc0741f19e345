/*
 * Checks how an array of fixed-size elements gets and keeps its storage. Each test sets up its own
 * array with array_init or array_wrap, resizes it and then reads the fields directly. Capacity
 * counts bytes while count counts elements, and array_purge ends the tests whose buffer was
 * allocated.
 */
#include "libcommon/array.h"

#include <gtest/gtest.h>

TEST(Array, GrowByHalf)
{
    struct {
        // Growth takes the larger of the request and one and a half times the old size, rounded
        // up: 3 elements asked for 4 give 5, while 4 asked for 20 give 20.
        size_t count, n, capacity; // in elements
    } cases[] = {
        {0, 1, 1}, {10, 11, 15}, {3, 4, 5}, {4, 20, 20}, {100, 101, 150},
    };
    for (auto &c : cases) {
        struct array ary;
        array_init(&ary, sizeof(uint32_t));
        ASSERT_EQ(array_reserve(&ary, c.count), 0);
        ASSERT_EQ(array_grow(&ary, c.n), 0);
        EXPECT_EQ(ary.capacity, c.capacity * sizeof(uint32_t)) << c.count << " to " << c.n;
        EXPECT_EQ(ary.count, c.count);
        array_purge(&ary);
        EXPECT_EQ(ary._buffer, nullptr);
    }
}

TEST(Array, ReserveZeroFillsOnlyNewElements)
{
    struct array ary;
    array_init(&ary, sizeof(int));
    ASSERT_EQ(array_reserve(&ary, 3), 0);
    for (int i = 0; i < 3; i++)
        *array_at<int>(&ary, i) = i + 7;
    // Asking for fewer elements than are present succeeds and must not lower the count.
    ASSERT_EQ(array_reserve(&ary, 2), 0);
    EXPECT_EQ(ary.count, 3u);
    ASSERT_EQ(array_reserve(&ary, 6), 0);
    EXPECT_EQ(ary.count, 6u);
    int want[] = {7, 8, 9, 0, 0, 0};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(*array_at<int>(&ary, i), want[i]);
    array_purge(&ary);
}

TEST(Array, AppendKeepsElementsAcrossGrowth)
{
    struct array ary;
    array_init(&ary, sizeof(uint64_t));
    for (uint64_t i = 0; i < 1000; i++) {
        uint64_t *slot = static_cast<uint64_t *>(array_append(&ary, &i));
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, i);
    }
    for (uint64_t i = 0; i < 1000; i++)
        ASSERT_EQ(*array_at<uint64_t>(&ary, i), i);
    EXPECT_GE(ary.capacity, 1000 * sizeof(uint64_t));
    array_purge(&ary);
}

TEST(Array, WrappedStorageNeverGrows)
{
    int storage[4] = {1, 2, 3, 4};
    struct array ary;
    array_wrap(&ary, storage, sizeof(storage), sizeof(int));
    // The wrapped array starts with a count of 0, so all four ints are new to this call and lose
    // their values.
    ASSERT_EQ(array_reserve(&ary, 4), 0);
    EXPECT_EQ(storage[0], 0) << "reserve zero-fills new elements";
    errno = 0;
    EXPECT_EQ(array_reserve(&ary, 5), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(array_grow(&ary, 8), -1);
    EXPECT_EQ(ary._buffer, storage);
    EXPECT_EQ(ary.capacity, sizeof(storage));
    EXPECT_EQ(ary.count, 4u);
}

TEST(Array, FailedAllocationLeavesArray)
{
    struct array ary;
    array_init(&ary, 1u << 20);
    ASSERT_EQ(array_reserve(&ary, 2), 0);
    void *buf = ary._buffer;
    size_t capacity = ary.capacity;
    // This many elements of 1 MiB exceed what size_t can express in bytes, so the call must fail
    // before it touches the old buffer.
    EXPECT_EQ(array_grow(&ary, SIZE_MAX / 2), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(ary._buffer, buf);
    EXPECT_EQ(ary.capacity, capacity);
    EXPECT_EQ(ary.count, 2u);
    array_purge(&ary);
}
