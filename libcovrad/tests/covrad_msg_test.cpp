// The local protocol's catalogue: names, fixed sizes, counted tails, the
// length a message announces and the receiver's completeness check.
#include "libcovrad/covrad_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace
{

// Checks the message functions against a second, handwritten copy of the protocol's numbers. Each
// catalogue row gives what the library must report for one type, and the tests loop over the rows
// to build messages in byte buffers and measure them. put_count() plants arbitrary counts, which
// lets the tests compare the announced length with the completeness check on truncated, exact and
// lying messages. Further tests cover unknown types, short headers and the event groups.
struct catalogue_row {
    uint32_t type;
    const char *name;
    uint32_t fixed;       // body, header excluded
    uint32_t tail_offset; // body offset of the u32 count
    uint32_t record;      // 0: no tail
};

// Types are written as numbers, not as enumerators, so renumbering a message or resizing a body
// fails here even if the library stays consistent with itself.
const catalogue_row catalogue[] = {
    {0, "Status", 0, 0, 0},
    {1, "Get-Mempool", 32, 0, 0},
    {2, "New-Mempool", 84, 80, 44},
    {3, "Dump-Mempools", 0, 0, 0},
    {4, "Mempools", 4, 0, 80},
    {5, "Get-Control", 256, 0, 0},
    {6, "Add-Control", 448, 0, 0},
    {7, "New-Control", 448, 0, 0},
    {8, "Remove-Control", 256, 0, 0},
    {9, "Delete-Control", 448, 0, 0},
    {10, "Modify-Control", 448, 0, 0},
    {11, "Dump-Controls", 0, 0, 0},
    {12, "Controls", 4, 0, 448},
    {13, "Get-Port", 0, 0, 0},
    {14, "New-Port", 48, 0, 0},
    {15, "Delete-Port", 48, 0, 0},
    {16, "Get-Device", 0, 0, 0},
    {17, "New-Device", 1876, 0, 0},
    {18, "Delete-Device", 1876, 0, 0},
    {19, "Get-Radio", 4, 0, 0},
    {20, "Add-Radio", 880, 0, 0},
    {21, "New-Radio", 1488, 0, 0},
    {22, "Remove-Radio", 4, 0, 0},
    {23, "Delete-Radio", 1488, 0, 0},
    {24, "Modify-Radio", 880, 0, 0},
    {25, "Dump-Radios", 0, 0, 0},
    {26, "Radios", 8, 0, 880},
    {27, "Get-Service", 4, 0, 0},
    {28, "Add-Service", 1056, 0, 0},
    {29, "New-Service", 1056, 0, 0},
    {30, "Remove-Service", 4, 0, 0},
    {31, "Delete-Service", 1056, 0, 0},
    {32, "Modify-Service", 1056, 0, 0},
    {33, "Dump-Services", 0, 0, 0},
    {34, "Services", 8, 0, 776},
    {35, "Dump-Bindings", 4, 0, 0},
    {36, "Bindings", 4, 0, 136},
    {37, "Get-VIF", 10, 0, 0},
    {38, "New-VIF", 704, 0, 0},
    {39, "Delete-VIF", 704, 0, 0},
    {40, "Dump-VIFs", 4, 0, 0},
    {41, "VIFs", 8, 0, 96},
    {42, "Get-VAP", 10, 0, 0},
    {43, "New-VAP", 536, 0, 0},
    {44, "Delete-VAP", 536, 0, 0},
    {45, "Dump-VAPs", 4, 0, 0},
    {46, "VAPs", 8, 0, 128},
    {47, "Get-Flow", 12, 0, 0},
    {48, "New-Flow", 1228, 0, 0},
    {49, "Delete-Flow", 1228, 0, 0},
    {50, "Modify-Flow", 584, 0, 0},
    {51, "Dump-Flows", 16, 0, 0},
    {52, "Flows", 8, 0, 584},
    {53, "Get-Survey", 6, 0, 0},
    {54, "New-Survey", 40, 0, 0},
    {55, "Dump-Surveys", 0, 0, 0},
    {56, "Surveys", 4, 0, 40},
};
// A new message type stops the build until it has a row.
static_assert(std::size(catalogue) == COVRAD_MSG_NUM_TYPES);

// Meant for rows with a tail. The 8 is the header, so the count of New-Mempool lands at byte 88.
// memcpy avoids any demand on the buffer's alignment.
void put_count(void *msg, const catalogue_row &row, uint32_t count)
{
    memcpy(static_cast<uint8_t *>(msg) + 8 + row.tail_offset, &count, 4);
}

// Every type: name, fixed size, tail rule, and an init that zeroes exactly
// the header and fixed body.
TEST(CovradMsg, CatalogueOfAllTypes)
{
    for (const auto &row : catalogue) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(covrad_msg_name(row.type), row.name);
        // 14 characters and the NUL fill a 15-byte slot of the name table.
        EXPECT_LE(strlen(row.name), 14u);
        EXPECT_EQ(covrad_msg_fixed_size(row.type), 8u + row.fixed);
        // A start value unlike the real offsets 0 and 80, so a missing write is noticed.
        size_t offset = 12345;
        EXPECT_EQ(covrad_msg_tail(row.type, &offset), row.record);
        if (row.record) {
            EXPECT_EQ(offset, row.tail_offset);
        }

        // The pattern makes cleared bytes visible, and the 64 extra bytes show whether init writes
        // past the fixed part.
        std::vector<uint8_t> buf(8 + row.fixed + 64, 0xa5);
        auto *msg = covrad_msg_init(buf.data(), row.type);
        EXPECT_EQ(static_cast<void *>(msg), buf.data());
        EXPECT_EQ(msg->type, row.type);
        EXPECT_EQ(msg->status, 0u);
        // Starts at 4 because the first four bytes hold the type, which need not be 0.
        for (size_t i = 4; i < 8 + row.fixed; i++)
            ASSERT_EQ(buf[i], 0) << "byte " << i;
        for (size_t i = 8 + row.fixed; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xa5) << "byte " << i;
        // A fresh message (an empty list for list types) is its fixed part.
        EXPECT_EQ(covrad_msg_size(msg, 8 + row.fixed), 8u + row.fixed);
        EXPECT_TRUE(covrad_msg_complete(msg, 8 + row.fixed));
        // One byte short of the fixed part.
        EXPECT_FALSE(covrad_msg_complete(msg, 7 + row.fixed));
    }
}

TEST(CovradMsg, TypesAboveTheTableAreUnknown)
{
    // 57 is the first value past the table, whose last type is 56. UINT32_MAX catches a comparison
    // made with signed numbers.
    for (uint32_t type : {57u, 60u, 1000u, UINT32_MAX}) {
        EXPECT_STREQ(covrad_msg_name(type), "Unknowncontrol command");
        EXPECT_EQ(covrad_msg_fixed_size(type), 8u);
        uint8_t buf[16];
        memset(buf, 0xa5, sizeof(buf));
        covrad_msg_init(buf, type);
        // 16 bytes are offered, yet the size stays 8: without a known type there is no count to
        // read.
        EXPECT_EQ(covrad_msg_size(buf, sizeof(buf)), 8u);
        // Byte 7 is the last of the header and byte 8 the first behind it, so the pair marks where
        // the clearing ends.
        EXPECT_EQ(buf[7], 0);
        EXPECT_EQ(buf[8], 0xa5);
    }
}

TEST(CovradMsg, SizeReadsTheCountOnlyWhenItIsThere)
{
    // Aligned because the buffer is used through a struct covrad_msg pointer.
    alignas(8) uint8_t buf[4096] = {};
    auto *msg = covrad_msg_init(buf, COVRAD_MSG_RADIOS);
    msg->u.radios.num_mibs = 3;
    // The count already lies in bytes 8 to 11, but the fixed part runs to 16, so the 3 must not be
    // used yet.
    EXPECT_EQ(covrad_msg_size(msg, 12), 16u);
    EXPECT_EQ(covrad_msg_size(msg, 16), 16u + 3 * 880);

    msg = covrad_msg_init(buf, COVRAD_MSG_NEW_MEMPOOL);
    msg->u.new_mempool.num_sites = 2;
    // 92 + 2 * 44 = 180. With one byte less, the next line gets the fixed size alone.
    EXPECT_EQ(covrad_msg_size(msg, 92), 180u);
    EXPECT_EQ(covrad_msg_size(msg, 91), 92u);

    // Records start where the list's layout says.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&msg->u.controls.mibs[2]) - buf, 8 + 4 + 2 * 448);
    // These lines merely take addresses, so it does not matter that the buffer holds another type.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&msg->u.bindings.mibs[2]) - buf, 8 + 4 + 2 * 136);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&msg->u.surveys.mibs[2]) - buf, 8 + 4 + 2 * 40);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&msg->u.flows.mibs[2]) - buf, 8 + 8 + 2 * 584);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&msg->u.vaps.mibs[2]) - buf, 8 + 8 + 2 * 128);
}

// A count whose 32-bit product wraps to a few bytes must never let a
// receiver walk past what it received: the buffers are exactly as long as
// the bytes received, so a reader that trusted the count would be caught
// by the address sanitizer.
TEST(CovradMsg, WrappingCountsNeverPassTheCompletenessCheck)
{
    // A fixed seed repeats the same counts on each run, so a failure can be reproduced.
    std::mt19937 rng(50);
    for (const auto &row : catalogue) {
        if (!row.record)
            continue;
        SCOPED_TRACE(row.name);
        const uint32_t fixed = 8 + row.fixed;
        // The smallest count whose 32-bit length wraps past 2^32.
        const uint32_t wrap = (uint32_t)((((uint64_t)1 << 32) - fixed) / row.record + 1);
        // For Radios, wrap is 4880645: 16 + 4880645 * 880 is 2^32 + 320, so a 32-bit sum would
        // claim 320 bytes. The last entry is the smallest count whose product wraps even without
        // the fixed part.
        std::vector<uint32_t> counts = {wrap, wrap + 1, UINT32_MAX, UINT32_MAX / row.record + 1};
        for (int i = 0; i < 200; i++)
            counts.push_back((uint32_t)rng());
        // Tries room for no, one and two records, so that both an empty tail and a partly honest
        // one meet the large counts.
        for (uint32_t held = 0; held < 3; held++) {
            const size_t len = fixed + held * row.record;
            for (uint32_t count : counts) {
                auto msg = std::make_unique<uint8_t[]>(len);
                memset(msg.get(), 0, len);
                memcpy(msg.get(), &row.type, 4);
                put_count(msg.get(), row, count);
                const bool complete = covrad_msg_complete(msg.get(), len);
                // Compared with held rather than with false, since a random count might be small
                // enough to fit.
                EXPECT_EQ(complete, count <= held) << count;
                // One function multiplies and the other divides, so this shows that both reach the
                // same verdict.
                EXPECT_EQ(covrad_msg_size(msg.get(), len) <= len, complete) << count;
                if (!complete)
                    continue;
                // Reads all the records the count promises, as a receiver would. The sum is
                // checked afterwards so that the reads have a use and are not optimised away.
                unsigned sum = 0;
                for (uint32_t r = 0; r < count; r++)
                    for (uint32_t b = 0; b < row.record; b++)
                        sum += msg[fixed + r * row.record + b];
                EXPECT_EQ(sum, 0u);
            }
            // The honest count is complete and sized exactly.
            auto msg = std::make_unique<uint8_t[]>(len);
            memset(msg.get(), 0, len);
            memcpy(msg.get(), &row.type, 4);
            put_count(msg.get(), row, held);
            EXPECT_TRUE(covrad_msg_complete(msg.get(), len));
            EXPECT_EQ(covrad_msg_size(msg.get(), len), len);
        }
    }
}

TEST(CovradMsg, TooShortForTheHeaderIsIncomplete)
{
    uint8_t buf[8] = {};
    for (size_t len = 0; len < 8; len++)
        EXPECT_FALSE(covrad_msg_complete(buf, len));
    // Eight zero bytes are a Status message, type 0, which has no body and is therefore complete.
    EXPECT_TRUE(covrad_msg_complete(buf, 8));
}

TEST(CovradMsg, EventGroups)
{
    // The numbers come in pairs, New before Delete, so even groups announce new records and odd
    // ones deleted records.
    const uint32_t types[COVRAD_EVENT_NUM_GROUPS] = {14, 15, 7,  9,  17, 18, 21, 23,
                                                     29, 31, 38, 39, 43, 44, 48, 49};
    for (uint32_t group = 0; group < COVRAD_EVENT_NUM_GROUPS; group++) {
        EXPECT_EQ(covrad_event_group_type(group), (int)types[group]);
        EXPECT_EQ(covrad_event_group_of(types[group]), (int)group);
    }
    // 16 is the first number past the last group.
    EXPECT_EQ(covrad_event_group_type(16), -1);
    // Requests such as 6 (Add-Control) and 13 (Get-Port), the list type 56 and unknown types
    // belong to no group.
    for (uint32_t type : {0u, 6u, 8u, 13u, 56u, 57u, UINT32_MAX})
        EXPECT_EQ(covrad_event_group_of(type), -1) << type;
}

} // namespace
