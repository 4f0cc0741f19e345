// The message catalogue, sizes and names, and the protocol's helpers.
#include "libvantreld/vantreld_msg.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/if_xdp.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libcommon/common.h"
#include "testsupport/testsupport.h"

namespace
{

// One expected row per message type. The offsets and sizes count from the end of the 8-byte
// message header, so the test adds 8 wherever it turns them into positions or lengths in a whole
// message.
struct catalogue_row {
    uint32_t type;
    const char *name;
    // Body bytes ahead of the tail, with the count field included: Install-Key has 22 because its
    // one-byte count sits at offset 21.
    uint32_t fixed;
    uint8_t count_width; // 0 no tail, 1 u8 count, 4 u32 count
    // Measured from the start of the body. The count need not be the last fixed field: in Devices
    // it is at 0 of an 8-byte fixed part, and the records still start after all 8 bytes.
    uint16_t count_offset;
    uint16_t elem_size; // 1 for a byte tail
    // Who may send the type, compared directly with what vantreld_msg_accepted_from returns.
    enum vantreld_msg_from from;
};

// The protocol's 107 message types as the catalogue lists them.
const catalogue_row catalogue[] = {
    {0, "Status", 0, 0, 0, 0, VANTRELD_FROM_NONE},
    {1, "Get-Mempool", 4, 4, 0, 1, VANTRELD_FROM_ANY},
    {2, "Mempool", 84, 4, 80, 44, VANTRELD_FROM_NONE},
    {3, "Dump-Mempools", 0, 0, 0, 0, VANTRELD_FROM_ANY},
    {4, "Mempools", 4, 4, 0, 80, VANTRELD_FROM_NONE},
    {5, "Get-Fabric", 0, 0, 0, 0, VANTRELD_FROM_ANY},
    {6, "Fabric", 4, 4, 0, 48, VANTRELD_FROM_NONE},
    {7, "Get-XSK", 0, 0, 0, 0, VANTRELD_FROM_ANY},
    {8, "XSK", 4, 4, 0, 60, VANTRELD_FROM_NONE},
    {9, "Add-Device", 152, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {10, "New-Device", 152, 0, 0, 0, VANTRELD_FROM_NONE},
    {11, "Remove-Device", 4, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {12, "Delete-Device", 152, 0, 0, 0, VANTRELD_FROM_NONE},
    {13, "Tune-Device", 152, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {14, "Get-Device", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {15, "Dump-Devices", 0, 0, 0, 0, VANTRELD_FROM_ANY},
    {16, "Devices", 8, 4, 0, 152, VANTRELD_FROM_NONE},
    {17, "Add-Socket", 80, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {18, "New-Socket", 80, 0, 0, 0, VANTRELD_FROM_NONE},
    {19, "Remove-Socket", 28, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {20, "Delete-Socket", 80, 0, 0, 0, VANTRELD_FROM_NONE},
    {21, "Get-Socket", 28, 0, 0, 0, VANTRELD_FROM_ANY},
    {22, "Dump-Sockets", 0, 0, 0, 0, VANTRELD_FROM_ANY},
    {23, "Sockets", 8, 4, 0, 80, VANTRELD_FROM_NONE},
    {24, "Add-Node", 348, 4, 344, 12, VANTRELD_FROM_PRIVILEGED},
    {25, "New-Node", 344, 0, 0, 0, VANTRELD_FROM_NONE},
    {26, "Remove-Node", 4, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {27, "Delete-Node", 344, 0, 0, 0, VANTRELD_FROM_NONE},
    {28, "Get-Node", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {29, "Dump-Nodes", 0, 0, 0, 0, VANTRELD_FROM_ANY},
    {30, "Nodes", 8, 4, 0, 344, VANTRELD_FROM_NONE},
    {31, "Add-Flow", 408, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {32, "New-Flow", 408, 0, 0, 0, VANTRELD_FROM_NONE},
    {33, "Remove-Flow", 12, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {34, "Delete-Flow", 408, 0, 0, 0, VANTRELD_FROM_NONE},
    {35, "Tune-Flow", 408, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {36, "Get-Flow", 12, 0, 0, 0, VANTRELD_FROM_ANY},
    {37, "Dump-Flow", 0, 0, 0, 0, VANTRELD_FROM_ANY},
    {38, "Flows", 8, 4, 0, 408, VANTRELD_FROM_NONE},
    {39, "Get-Groups", 12, 0, 0, 0, VANTRELD_FROM_ANY},
    {40, "Tune-Groups", 16, 4, 12, 6, VANTRELD_FROM_PRIVILEGED},
    {41, "Groups", 4, 4, 0, 6, VANTRELD_FROM_NONE},
    {42, "Input", 19, 0, 0, 0, VANTRELD_FROM_ONEWAY},
    {43, "Output", 19, 0, 0, 0, VANTRELD_FROM_ONEWAY},
    {44, "Drop", 19, 0, 0, 0, VANTRELD_FROM_NONE},
    {45, "Divert", 6, 0, 0, 0, VANTRELD_FROM_NONE},
    {46, "Receive", 6, 0, 0, 0, VANTRELD_FROM_ONEWAY},
    {47, "Transmit", 6, 0, 0, 0, VANTRELD_FROM_ONEWAY},
    {48, "Get-Chain", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {49, "Chain", 4, 4, 0, 12, VANTRELD_FROM_NONE},
    {50, "Get-Inet", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {51, "Tune-Inet", 12, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {52, "Inet", 232, 0, 0, 0, VANTRELD_FROM_NONE},
    {53, "Get-PHY", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {54, "Tune-PHY", 140, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {55, "PHY", 136, 0, 0, 0, VANTRELD_FROM_NONE},
    {56, "Get-LMAC", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {57, "Tune-LMAC", 480, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {58, "LMAC", 472, 0, 0, 0, VANTRELD_FROM_NONE},
    {59, "Get-Template", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {60, "Tune-Template", 8, 4, 4, 1, VANTRELD_FROM_PRIVILEGED},
    {61, "Template", 4, 4, 0, 1, VANTRELD_FROM_NONE},
    {62, "Get-HMAC", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {63, "Tune-HMAC", 136, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {64, "HMAC", 128, 0, 0, 0, VANTRELD_FROM_NONE},
    {65, "Get-IPFW", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {66, "Tune-IPFW", 24, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {67, "IPFW", 20, 0, 0, 0, VANTRELD_FROM_NONE},
    {68, "Get-MACSet", 8, 0, 0, 0, VANTRELD_FROM_ANY},
    {69, "Tune-MACSet", 14, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {70, "MACSet", 4, 4, 0, 6, VANTRELD_FROM_NONE},
    {71, "Get-Hostset", 8, 0, 0, 0, VANTRELD_FROM_ANY},
    {72, "Tune-Hostset", 12, 4, 8, 1, VANTRELD_FROM_PRIVILEGED},
    {73, "Hostset", 4, 4, 0, 260, VANTRELD_FROM_NONE},
    {74, "Get-Tracking", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {75, "Tracking", 4, 4, 0, 100, VANTRELD_FROM_NONE},
    {76, "Get-TCPIP", 4, 0, 0, 0, VANTRELD_FROM_ANY},
    {77, "TCPIP", 128, 0, 0, 0, VANTRELD_FROM_NONE},
    {78, "Get-LSTA", 16, 0, 0, 0, VANTRELD_FROM_ANY},
    {79, "Tune-LSTA", 448, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {80, "LSTA", 432, 0, 0, 0, VANTRELD_FROM_NONE},
    {81, "Get-HSTA", 16, 0, 0, 0, VANTRELD_FROM_ANY},
    {82, "HSTA", 136, 0, 0, 0, VANTRELD_FROM_NONE},
    {83, "Associate", 92, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {84, "Disassociate", 18, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {85, "Install-Key", 22, 1, 21, 1, VANTRELD_FROM_PRIVILEGED},
    {86, "Activate-Key", 16, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {87, "Remove-Key", 17, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {88, "Get-Key-TSC", 17, 0, 0, 0, VANTRELD_FROM_ANY},
    {89, "Key-TSC", 8, 0, 0, 0, VANTRELD_FROM_NONE},
    {90, "Get-Quota", 16, 0, 0, 0, VANTRELD_FROM_ANY},
    {91, "Install-Quota", 40, 0, 0, 0, VANTRELD_FROM_PRIVILEGED},
    {92, "Quota", 24, 0, 0, 0, VANTRELD_FROM_NONE},
    {93, "Get-ACL", 16, 0, 0, 0, VANTRELD_FROM_ANY},
    {94, "Install-ACL", 20, 4, 16, 80, VANTRELD_FROM_PRIVILEGED},
    {95, "ACL", 4, 4, 0, 80, VANTRELD_FROM_NONE},
    {96, "Get-Rules", 16, 0, 0, 0, VANTRELD_FROM_ANY},
    {97, "Install-Rules", 20, 4, 16, 528, VANTRELD_FROM_PRIVILEGED},
    {98, "Rules", 4, 4, 0, 528, VANTRELD_FROM_NONE},
    {99, "Get-URL", 16, 0, 0, 0, VANTRELD_FROM_ANY},
    {100, "Install-URL", 20, 4, 16, 1, VANTRELD_FROM_PRIVILEGED},
    {101, "URL", 4, 4, 0, 1, VANTRELD_FROM_NONE},
    {102, "Channel-Switch", 4, 0, 0, 0, VANTRELD_FROM_NONE},
    {103, "Associated", 16, 0, 0, 0, VANTRELD_FROM_NONE},
    {104, "Disassociated", 18, 0, 0, 0, VANTRELD_FROM_NONE},
    {105, "MIC-Failure", 16, 0, 0, 0, VANTRELD_FROM_NONE},
    {106, "Quota-Reached", 16, 0, 0, 0, VANTRELD_FROM_NONE},
};

// Walks the expected rows and asks each lookup helper about the same type, then builds a real
// message to check that the size computed from the bytes agrees with the table.
TEST(VantreldMsgCatalogue, EveryTypeMatchesTheCodeTables)
{
    // Fatal on purpose: a type added to the enumeration without a row here stops the test before
    // any row is compared.
    ASSERT_EQ(ARRAY_SIZE(catalogue), (size_t)VANTRELD_MSG_NUM_TYPES);
    // Must hold the header and the largest fixed part, 8 + 480 bytes for Tune-LMAC. Tails need no
    // room, since the size is worked out from the count alone.
    alignas(8) uint8_t buf[1024];
    for (size_t i = 0; i < ARRAY_SIZE(catalogue); i++) {
        const catalogue_row &row = catalogue[i];
        SCOPED_TRACE(row.name);
        // The row's position is its type number, so rows must stay in type order without gaps.
        EXPECT_EQ(row.type, i);
        EXPECT_STREQ(vantreld_msg_name(row.type), row.name);
        EXPECT_EQ(vantreld_msg_fixed_size(row.type), 8 + row.fixed);
        EXPECT_EQ(vantreld_msg_accepted_from(row.type), row.from);
        const vantreld_msg_tail *tail = vantreld_msg_tail_rule(row.type);
        // A known type has a rule even when it has no tail; its count_width is then 0. The check
        // is fatal because the pointer is dereferenced next.
        ASSERT_NE(tail, nullptr);
        EXPECT_EQ(tail->count_width, row.count_width);
        // Without a tail the offset and element size mean nothing, so they are compared just for
        // types that have one.
        if (row.count_width != 0) {
            EXPECT_EQ(tail->count_offset, row.count_offset);
            EXPECT_EQ(tail->elem_size, row.elem_size);
        }

        // Measured: a count of 3 where the rule reads it.
        vantreld_msg *msg = vantreld_msg_init(buf, row.type);
        // The buffer is reused from row to row and starts uninitialised, so vantreld_msg_init has
        // to run before the count is planted and the size is read.
        EXPECT_EQ(msg->type, row.type);
        EXPECT_EQ(msg->status, 0u);
        // The two widths are written differently: a single byte for the u8 count, four
        // little-endian bytes for the u32 count.
        if (row.count_width == 1)
            buf[8 + row.count_offset] = 3;
        else if (row.count_width == 4)
            memcpy(buf + 8 + row.count_offset, "\3\0\0\0", 4);
        // Mempool gives 8 + 84 + 3 * 44 = 224. Install-Rules gives 8 + 20 + 3 * 528 = 1612, more
        // than the buffer holds, so the result is the length the message announces and is not cut
        // to the buffer.
        size_t expect = 8 + row.fixed + (row.count_width ? 3u * row.elem_size : 0);
        EXPECT_EQ(vantreld_msg_size(buf, sizeof buf), expect);
    }
}

// 107 is the first value past the last row. Unknown types must get harmless defaults from the
// helpers, not an access beyond their tables.
TEST(VantreldMsgCatalogue, UnknownTypes)
{
    // The first byte is 107 and the rest are zero, which reads as the little-endian type word 107.
    uint8_t buf[16] = {107};
    EXPECT_EQ(vantreld_msg_fixed_size(107), 8u);
    // With no tail rule to apply, an unknown type measures as a bare header even though 16 bytes
    // are available.
    EXPECT_EQ(vantreld_msg_size(buf, sizeof buf), 8u);
    EXPECT_STREQ(vantreld_msg_name(106), "Quota-Reached");
    EXPECT_STREQ(vantreld_msg_name(107), "Unknown");
    // The largest u32 checks that the bound holds for the whole range and not just for the next
    // value.
    EXPECT_STREQ(vantreld_msg_name(0xffffffff), "Unknown");
    // A null rule marks an unknown type, whereas a known type without a tail returns a rule.
    // Callers must test for null before reading the rule.
    EXPECT_EQ(vantreld_msg_tail_rule(107), nullptr);
    EXPECT_EQ(vantreld_msg_accepted_from(107), VANTRELD_FROM_NONE);
}

// Builds a message of `type` in a buffer with the u32 (or u8) at body offset `at`.
std::vector<uint8_t> message(uint32_t type, size_t len, size_t at, uint32_t count, size_t width = 4)
{
    // The vector starts zeroed, so bytes the helper does not set, such as the status word, read as
    // 0.
    std::vector<uint8_t> buf(len);
    // Copies at most len bytes, so a buffer shorter than the type word can be built without
    // writing past its end.
    memcpy(buf.data(), &type, len < 4 ? len : 4);
    // The count is planted only if it fits completely; a truncated message simply lacks it. For
    // width 1 the first byte of the u32 is copied, which is its low byte on a little-endian
    // machine.
    if (8 + at + width <= len)
        memcpy(buf.data() + 8 + at, &count, width);
    return buf;
}

// The announced size includes the tail once the buffer covers the fixed part, because only then
// can the count be read. One byte less and the answer falls back to the fixed size: Get-Mempool
// with 12 bytes gives 8 + 4 + 40 = 52, with 11 bytes it gives 12.
TEST(VantreldMsgSize, TailCountedOnlyWhenTheFixedPartIsThere)
{
    struct {
        const char *what;
        uint32_t type;
        size_t len;
        // Body offset of the count, without the header, as the message helper expects.
        size_t at;
        uint32_t count;
        // Width of the count in bytes; 0 plants nothing.
        size_t width;
        // The announced length, which may exceed len. Install-Key with count 255 expects 30 + 255
        // = 285, so the u8 count must be read as unsigned.
        size_t expect;
    } cases[] = {
        {"Get-Mempool, name length 40, 16-byte buffer", VANTRELD_MSG_GET_MEMPOOL, 16, 0, 40, 4, 52},
        {"Get-Mempool, buffer of exactly the fixed part", VANTRELD_MSG_GET_MEMPOOL, 12, 0, 40, 4,
         52},
        {"Get-Mempool, buffer shorter than the fixed part", VANTRELD_MSG_GET_MEMPOOL, 11, 0, 40, 4,
         12},
        {"Devices announcing 3 records", VANTRELD_MSG_DEVICES, 16, 0, 3, 4, 16 + 3 * 152},
        {"Install-Key with a 16-byte key", VANTRELD_MSG_INSTALL_KEY, 30, 21, 16, 1, 46},
        {"Install-Key with a 255-byte key", VANTRELD_MSG_INSTALL_KEY, 30, 21, 255, 1, 285},
        {"Chain with 2 links", VANTRELD_MSG_CHAIN, 12, 0, 2, 4, 36},
        {"Add-Node with 1 link", VANTRELD_MSG_ADD_NODE, 356, 344, 1, 4, 368},
        {"Mempool with 2 sites", VANTRELD_MSG_MEMPOOL, 92, 80, 2, 4, 92 + 88},
        {"Header only", VANTRELD_MSG_STATUS, 8, 0, 0, 0, 8},
        {"Less than a type word", VANTRELD_MSG_DEVICES, 3, 0, 0, 0, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto buf = message(c.type, c.len, c.at, c.count, c.width);
        EXPECT_EQ(vantreld_msg_size(buf.data(), buf.size()), c.expect);
        // A message is complete when its announced length fits in the bytes at hand. In this table
        // that holds just for the bare Status header, 8 of 8 bytes.
        EXPECT_EQ(vantreld_msg_complete(buf.data(), buf.size()), c.expect <= c.len);
    }
}

TEST(VantreldMsgSize, HugeCountsDoNotWrap)
{
    // 2^32 - 1 rule records of 528 bytes: far beyond any message, never small.
    auto buf = message(VANTRELD_MSG_INSTALL_RULES, 28, 16, 0xffffffffu);
    // The ull suffix makes the product 64-bit, so the expected value does not wrap either.
    uint64_t expect = 28 + 0xffffffffull * 528;
    EXPECT_EQ((uint64_t)vantreld_msg_size(buf.data(), buf.size()), expect);
    EXPECT_FALSE(vantreld_msg_complete(buf.data(), buf.size()));

    // A count whose 32-bit product wraps to a small length is still refused.
    uint32_t wrap = (uint32_t)((1ull << 32) / 528 + 1);
    // Here wrap is 8134408, and 528 * 8134408 is 2^32 + 128, so the 32-bit product is 128.
    uint32_t wrapped = 528u * wrap; // what 32-bit arithmetic would announce
    // Keeps the allocation below small and confirms that the chosen count really does wrap to a
    // short length.
    ASSERT_LT(wrapped, 1000u);
    // The buffer is 28 + 128 = 156 bytes, exactly what a wrapped computation would announce, so a
    // size kept in 32 bits would accept this message as complete.
    auto small = message(VANTRELD_MSG_INSTALL_RULES, 28 + wrapped, 16, wrap);
    EXPECT_FALSE(vantreld_msg_complete(small.data(), small.size()));
}

// The size helpers take raw bytes, so they must not assume that the type or the count sits on a
// 4-byte boundary.
TEST(VantreldMsgSize, ReadsMessagesAtAnyAlignment)
{
    std::vector<uint8_t> raw(64 + 1);
    // One byte into the allocation gives an odd address; the extra byte in the vector leaves 64
    // usable bytes after it.
    uint8_t *buf = raw.data() + 1;
    uint32_t type = VANTRELD_MSG_CHAIN, count = 2;
    memcpy(buf, &type, 4);
    memcpy(buf + 8, &count, 4);
    // 8 header bytes, the 4-byte count and two 12-byte links make 36. The next two checks take the
    // exact length and one byte less.
    EXPECT_EQ(vantreld_msg_size(buf, 36), 36u);
    EXPECT_TRUE(vantreld_msg_complete(buf, 36));
    EXPECT_FALSE(vantreld_msg_complete(buf, 35));
}

TEST(VantreldMsgInit, ZeroesHeaderAndFixedBodyOnly)
{
    uint8_t buf[64];
    // A non-zero fill lets the test tell bytes that were cleared from bytes that were not touched.
    memset(buf, 0xaa, sizeof buf);
    vantreld_msg *msg = vantreld_msg_init(buf, VANTRELD_MSG_DISASSOCIATE);
    // The message is built in place, so the returned pointer is the caller's buffer and shares its
    // lifetime.
    EXPECT_EQ((void *)msg, (void *)buf);
    EXPECT_EQ(msg->type, (uint32_t)VANTRELD_MSG_DISASSOCIATE);
    // Bytes 0 to 3 hold the type. From 4 up to 25 lie the status and the 18-byte Disassociate
    // body, 8 + 18 = 26 bytes in all.
    for (size_t i = 4; i < 26; i++)
        EXPECT_EQ(buf[i], 0) << i;
    // The first byte past the fixed part keeps the fill: a caller with a tail must write the tail
    // itself.
    EXPECT_EQ(buf[26], 0xaa);
}

// Probes the edges of each table: a low value, the last one, and a value with no name.
// Encapsulation 0 is known but prints as an empty string, and the hardware types are sparse, so
// 801 is unknown although 803 has a name.
TEST(VantreldNames, EnumerationTables)
{
    struct {
        // The name functions share one signature, which lets a single loop run over all the
        // tables.
        const char *(*fn)(unsigned);
        unsigned value;
        const char *expect;
    } cases[] = {
        {vantreld_event_name, 0, "Input"},
        {vantreld_event_name, 6, "Private"},
        {vantreld_event_name, 7, "Unknown"},
        {vantreld_encap_name, 0, ""},
        {vantreld_encap_name, 1, "IEEE 802.11"},
        {vantreld_encap_name, 4, "IP"},
        {vantreld_encap_name, 5, "Unknown encap"},
        {vantreld_tunnel_proto_name, 0, "Unspec"},
        {vantreld_tunnel_proto_name, 1, "802.11/UDP"},
        {vantreld_tunnel_proto_name, 4, "802.3/GRE"},
        {vantreld_tunnel_proto_name, 5, "Unknown proto"},
        {vantreld_node_type_name, 0, "Null"},
        {vantreld_node_type_name, 12, "Breakout"},
        {vantreld_node_type_name, 13, "Route"},
        {vantreld_node_type_name, 14, "Unknown type"},
        {vantreld_hatype_name, 1, "Ethernet"},
        {vantreld_hatype_name, 772, "Loopback"},
        {vantreld_hatype_name, 803, "Radiotap"},
        {vantreld_hatype_name, 801, "Unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.fn(c.value), c.expect) << c.value;
}

// The last byte, f5, makes the text test cover a letter digit and so fixes lower-case output.
const uint8_t mac_a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xf5};
const uint8_t mac_b[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};

// Formats an id, parses the text back and compares the bytes, then feeds the parser malformed text
// that it must reject.
TEST(VantreldFlowId, TextFormAndParser)
{
    vtrd_flow_id id;
    vantreld_flow_id_make(&id, mac_a, mac_b);
    // The buffer has to hold 12 digits, a dash, 12 digits and the terminator, 26 bytes.
    char text[VANTRELD_FLOW_ID_TEXT];
    EXPECT_STREQ(vantreld_flow_id_format(&id, text, sizeof text), "0011223344f5-020102030405");

    vtrd_flow_id back = {};
    EXPECT_EQ(vantreld_flow_id_parse(text, &back), 0);
    EXPECT_EQ(memcmp(&back, &id, sizeof id), 0);
    // Rejected inputs in turn: a second half two digits short, the right digits without the dash,
    // and an empty string. The parser reports each with a negative value.
    EXPECT_LT(vantreld_flow_id_parse("0011223344f5-0201020304", &back), 0);
    EXPECT_LT(vantreld_flow_id_parse("0011223344f5020102030405", &back), 0);
    EXPECT_LT(vantreld_flow_id_parse("", &back), 0);

    EXPECT_FALSE(vantreld_flow_id_is_zero(&id));
    vtrd_flow_id zero = {};
    EXPECT_TRUE(vantreld_flow_id_is_zero(&zero));
}

// All group addresses share one key, so they lead to the same entry, while a unicast address is
// its own key.
TEST(VantreldFlowId, GroupKey)
{
    // The lowest bit of the first byte marks a group address: 0x33 has it set, 0x00 does not.
    const uint8_t mcast[6] = {0x33, 0x33, 0, 0, 0, 1};
    const uint8_t ucast[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t key[6] = {0x01, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(vantreld_group_key(mcast), key, 6), 0);
    // Compares pointers, not bytes: for unicast the argument itself comes back, so the result is
    // valid only as long as the caller's address is.
    EXPECT_EQ(vantreld_group_key(ucast), ucast);
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Two digits and the terminator that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Replaces the port's whole flags word, with the encapsulation in the low bits and the protocol
// shifted above it. The IP version is set to 4 whatever peer address the test uses.
void set_port(vtrd_node_mib &node, int port, unsigned encap, unsigned proto)
{
    node.vtrNodePort[port].vtrPortFlags =
        (uint16_t)(encap | proto << VTRD_PORT_PROTO_SHIFT | 4 << VTRD_PORT_IPVER_SHIFT);
}

// A node with no IP port: everything is zero except the id and BSSID, so flow ids take the BSSID
// form until a test sets a port.
vtrd_node_mib radio_node()
{
    vtrd_node_mib node = {};
    // 258 is 0x0102, two different bytes, so the group form 030000000102 also shows the byte order
    // of the id.
    node.vtrNodeId = 258;
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(node.vtrNodeBSSID, bssid, 6);
    return node;
}

// The second half of the BSSID form, computed by Debian's python3 hashlib.
std::string python_bssid_half(const uint8_t *bssid, const uint8_t *client)
{
    // Hashes the BSSID followed by the client, 12 bytes in that order, and keeps the first 6
    // digest bytes. Clearing bit 0 of the first byte makes the address unicast, and setting bit 1
    // makes it locally administered.
    std::string script = "import hashlib\n"
                         "d = bytearray(hashlib.sha256(bytes.fromhex('" +
                         hex(bssid, 6) + hex(client, 6) +
                         "')).digest()[:6])\n"
                         "d[0] = (d[0] & 0xfe) | 2\n"
                         "print(d.hex())\n";
    auto r = testsupport::run({"/usr/bin/python3", "-c", script});
    // A non-fatal check, because the fatal gtest macros need a function that returns void.
    EXPECT_EQ(r.status, 0) << r.err;
    // Keeps the 12 hex digits and drops the newline that print adds.
    return r.out.substr(0, 12);
}

TEST(VantreldFlowId, BssidFormMatchesHashlib)
{
    vtrd_node_mib node = radio_node();
    vtrd_flow_id id;
    ASSERT_EQ(vantreld_flow_id_for_node(&id, &node, mac_b, 0), 0);
    EXPECT_EQ(hex(id.first, 6), "001122334455");
    // A pinned value beside the computed one, so a mistake made alike in both implementations
    // still shows.
    EXPECT_EQ(hex(id.second, 6), "8eb476601573");
    EXPECT_EQ(hex(id.second, 6), python_bssid_half(node.vtrNodeBSSID, mac_b));

    const uint8_t other[6] = {0xa4, 0x5e, 0x60, 0x01, 0x02, 0x03};
    // Requesting protocol 1, 802.11/UDP, leaves the id in the BSSID form.
    ASSERT_EQ(vantreld_flow_id_for_node(&id, &node, other, 1), 0);
    EXPECT_EQ(hex(id.second, 6), python_bssid_half(node.vtrNodeBSSID, other));
    // The low two bits must be 10: locally administered and not a group address.
    EXPECT_EQ(id.second[0] & 3, 2);

    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    // A group client is not hashed: its half is 03 00 followed by the node id in four big-endian
    // bytes.
    ASSERT_EQ(vantreld_flow_id_for_node(&id, &node, group, 0), 0);
    EXPECT_EQ(hex(id.second, 6), "030000000102");
}

// MurmurHash3 x86_32 in Python, checked against published vectors first.
const char murmur_py[] = R"(
import sys
def murmur3(data, seed):
    c1, c2, m = 0xcc9e2d51, 0x1b873593, 0xffffffff
    h = seed & m
    n = len(data) & ~3
    for i in range(0, n, 4):
        k = int.from_bytes(data[i:i+4], 'little')
        k = (k * c1) & m; k = ((k << 15) | (k >> 17)) & m; k = (k * c2) & m
        h ^= k; h = ((h << 13) | (h >> 19)) & m; h = (h * 5 + 0xe6546b64) & m
    k = 0
    tail = data[n:]
    for i, b in enumerate(tail):
        k |= b << (8 * i)
    if tail:
        k = (k * c1) & m; k = ((k << 15) | (k >> 17)) & m; k = (k * c2) & m; h ^= k
    h ^= len(data)
    h ^= h >> 16; h = (h * 0x85ebca6b) & m; h ^= h >> 13; h = (h * 0xc2b2ae35) & m; h ^= h >> 16
    return h
assert murmur3(b'', 0) == 0
assert murmur3(b'', 1) == 0x514e28b7
assert murmur3(b'test', 0) == 0xba6bd213
assert murmur3(b'Hello, world!', 1234) == 0xfaf6cdb3
assert murmur3(b'The quick brown fox jumps over the lazy dog', 0x9747b28c) == 0x2fa826cd
addr, proto = bytes.fromhex(sys.argv[1]), int(sys.argv[2])
c = murmur3(addr[:8], proto); d = murmur3(addr[8:], proto)
v = ((c << 16) ^ d) & 0xffffffff
out = bytes([(v & 0xfe) | 2, (v >> 8) & 255, (v >> 16) & 255, v >> 24, (c >> 16) & 255, c >> 24])
print(out.hex())
)";

// With an IP port carrying a tunnel protocol, the first half of the id comes from the peer address
// and the second is the client address unhashed. IPv4 peers are embedded as they are; IPv6 peers
// are hashed down to six bytes.
TEST(VantreldFlowId, TunnelForms)
{
    vtrd_node_mib node = radio_node();
    set_port(node, 0, VTRD_ENCAP_ETHER, 0);
    set_port(node, 1, VTRD_ENCAP_IP, VTRD_PROTO_VXLAN);

    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
    // The peer field is raw storage shared by the address families, so addresses go in through
    // memcpy.
    memcpy(node.vtrNodePeer.bytes, &sin, sizeof sin);
    vtrd_flow_id id;
    ASSERT_EQ(vantreld_flow_id_for_node(&id, &node, mac_b, 0), 0);
    EXPECT_EQ(hex(id.first, 6), "0202c0000207");
    EXPECT_EQ(hex(id.second, 6), hex(mac_b, 6));

    const char *addrs[] = {"2001:db8::1", "fe80::1:2:3:4",
                           "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"};
    for (const char *text : addrs) {
        // The protocol seeds the hash, so the same IPv6 peer gets a separate id for each tunnel
        // type.
        for (unsigned proto : {2u, 3u, 4u}) {
            SCOPED_TRACE(std::string(text) + " proto " + std::to_string(proto));
            // The port still says IP version 4 here although the peer is IPv6; the expected hash
            // shows that the peer's address family picks the form.
            set_port(node, 1, VTRD_ENCAP_IP, proto);
            sockaddr_in6 sin6 = {};
            sin6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &sin6.sin6_addr);
            memset(node.vtrNodePeer.bytes, 0, sizeof node.vtrNodePeer.bytes);
            memcpy(node.vtrNodePeer.bytes, &sin6, sizeof sin6);
            ASSERT_EQ(vantreld_flow_id_for_node(&id, &node, mac_b, 0), 0);
            // The script receives the 16 address bytes as hex and the protocol as the seed, and
            // hashes each 8-byte half separately before combining them.
            auto r = testsupport::run({"/usr/bin/python3", "-c", murmur_py,
                                       hex(sin6.sin6_addr.s6_addr, 16), std::to_string(proto)});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(hex(id.first, 6), r.out.substr(0, 12));
            EXPECT_EQ(id.first[0] & 3, 2);
        }
    }

    // Group clients: 03 00 and the node ID; unknown peer families fail.
    const uint8_t group[6] = {0x33, 0x33, 0, 0, 0, 1};
    ASSERT_EQ(vantreld_flow_id_for_node(&id, &node, group, 0), 0);
    EXPECT_EQ(hex(id.second, 6), "030000000102");
    // Only the family is changed, so the failure comes from the family and not from the client or
    // the ports.
    node.vtrNodePeer.family = AF_UNIX;
    EXPECT_EQ(vantreld_flow_id_for_node(&id, &node, mac_b, 0), -1);
}

// The device-side constructors: what a received datagram is looked up as.
TEST(VantreldFlowId, InetFormsOfReceivedDatagrams)
{
    const uint8_t inner[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t v4[4] = {192, 0, 2, 7};
    vtrd_flow_id id;
    // Gives the same first half, 0202c0000207, that the node computes for this peer and protocol
    // above, so a received datagram finds the node's flow.
    vantreld_flow_id_inet(&id, inner, v4, VTRD_PROTO_VXLAN, 0);
    char text[VANTRELD_FLOW_ID_TEXT];
    EXPECT_STREQ(vantreld_flow_id_format(&id, text, sizeof text), "0202c0000207-001122334455");
    // A broadcast inner address is replaced by the group form; GRE shows up as 04 in the second
    // byte.
    vantreld_flow_id_inet(&id, bcast, v4, VTRD_PROTO_GRE, 0);
    EXPECT_STREQ(vantreld_flow_id_format(&id, text, sizeof text), "0204c0000207-030000000000");

    // The IPv6 form equals the one a node computes for the same peer.
    vtrd_node_mib node = radio_node();
    set_port(node, 1, VTRD_ENCAP_IP, VTRD_PROTO_GENEVE);
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &sin6.sin6_addr);
    memcpy(node.vtrNodePeer.bytes, &sin6, sizeof sin6);
    vtrd_flow_id from_node;
    ASSERT_EQ(vantreld_flow_id_for_node(&from_node, &node, inner, VTRD_PROTO_GENEVE), 0);
    vantreld_flow_id_inet6(&id, inner, &sin6.sin6_addr, VTRD_PROTO_GENEVE, 0);
    // Compares the whole id, so both the hashed peer and the inner address must agree between the
    // two constructors.
    EXPECT_EQ(memcmp(&id, &from_node, sizeof id), 0);
    EXPECT_EQ(id.first[0] & 3, 2);
    vantreld_flow_id_inet6(&id, bcast, &sin6.sin6_addr, VTRD_PROTO_GENEVE, 0);
    EXPECT_EQ(hex(id.second, 6), "030000000000");
}

TEST(VantreldFlowId, ProtocolDecision)
{
    enum form { BSSID, TUNNEL, FAIL };
    // Ports are examined in order. With nothing requested, protocol 0 or 1 settles on the BSSID
    // form at once, so {0, 2, 3} passes while {2, 3} fails for disagreeing. A request picks its
    // own protocol despite other ports, and falls back to the BSSID form if no port has it. A
    // chosen protocol above 4 fails.
    struct {
        const char *what;
        unsigned protos[4]; // 8 = no IP encapsulation on that port
        // 0 leaves the choice to the ports; any other value asks for that protocol.
        unsigned requested;
        form expect;
    } cases[] = {
        {"no IP port", {8, 8, 8, 8}, 0, BSSID},
        {"protocol 0 port decides at once", {0, 2, 8, 8}, 0, BSSID},
        {"802.11/UDP port", {1, 8, 8, 8}, 0, BSSID},
        {"all ports agree on VXLAN", {2, 8, 2, 8}, 0, TUNNEL},
        {"disagreeing ports", {2, 3, 8, 8}, 0, FAIL},
        {"disagreeing ports after a protocol-0 port", {0, 2, 3, 8}, 0, BSSID},
        {"requested protocol found", {2, 3, 8, 8}, 3, TUNNEL},
        {"requested protocol absent", {2, 8, 8, 8}, 4, BSSID},
        {"requested 802.11/UDP", {2, 1, 8, 8}, 1, BSSID},
        {"protocol above 4", {5, 8, 8, 8}, 0, FAIL},
        {"requested protocol above 4 present", {6, 8, 8, 8}, 6, FAIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vtrd_node_mib node = radio_node();
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        memcpy(node.vtrNodePeer.bytes, &sin, sizeof sin);
        for (int p = 0; p < 4; p++)
            if (c.protos[p] != 8)
                set_port(node, p, VTRD_ENCAP_IP, c.protos[p]);
        vtrd_flow_id id;
        int rc = vantreld_flow_id_for_node(&id, &node, mac_b, c.requested);
        if (c.expect == FAIL) {
            EXPECT_EQ(rc, -1);
            // After a failure the id is not examined, since nothing here establishes its contents.
            continue;
        }
        ASSERT_EQ(rc, 0);
        // The BSSID begins with 00 and an IPv4 tunnel half with 02, so the first byte tells which
        // form was chosen.
        EXPECT_EQ(id.first[0] == 0x02, c.expect == TUNNEL);
    }
}

// Maps frames between the client's real address and the second half of the flow id. Each direction
// is applied and then undone, checking that only the client's address field changes.
TEST(VantreldFlowId, HeaderRewriting)
{
    vtrd_flow_id id;
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The pseudonym that the hashing test derives for mac_b under this same BSSID.
    const uint8_t alias[6] = {0x8e, 0xb4, 0x76, 0x60, 0x15, 0x73};
    vantreld_flow_id_make(&id, bssid, alias);

    uint8_t down[24] = {}; // to the client: Address 1 is the client
    // In the 24-byte 802.11 header Address 1 starts at byte 4 and Address 2 at byte 10.
    memcpy(down + 4, mac_b, 6);
    memcpy(down + 10, bssid, 6);
    vantreld_dot11_map_to_flow(&id, mac_b, down);
    EXPECT_EQ(memcmp(down + 4, alias, 6), 0);
    EXPECT_EQ(memcmp(down + 10, bssid, 6), 0);
    vantreld_dot11_map_from_flow(&id, mac_b, down);
    EXPECT_EQ(memcmp(down + 4, mac_b, 6), 0);

    uint8_t up[24] = {}; // from the client: Address 2 is the client
    memcpy(up + 4, bssid, 6);
    memcpy(up + 10, mac_b, 6);
    vantreld_dot11_map_to_flow(&id, mac_b, up);
    EXPECT_EQ(memcmp(up + 10, alias, 6), 0);
    EXPECT_EQ(memcmp(up + 4, bssid, 6), 0);
    vantreld_dot11_map_from_flow(&id, mac_b, up);
    EXPECT_EQ(memcmp(up + 10, mac_b, 6), 0);

    // Another station's frame: neither address names the client or the
    // pseudonym, so neither is rewritten.
    const uint8_t stranger[6] = {0x02, 0x99, 0, 0, 0, 7};
    uint8_t other[24] = {};
    memcpy(other + 4, bssid, 6);
    memcpy(other + 10, stranger, 6);
    uint8_t kept[24];
    // A snapshot of the whole header, so a change in any field would be noticed and not just one
    // in the addresses.
    memcpy(kept, other, sizeof kept);
    vantreld_dot11_map_to_flow(&id, mac_b, other);
    EXPECT_EQ(memcmp(kept, other, sizeof kept), 0);
    vantreld_dot11_map_from_flow(&id, mac_b, other);
    EXPECT_EQ(memcmp(kept, other, sizeof kept), 0);

    // A group client has no pseudonym to swap, so both directions must leave the frame as it was,
    // even though Address 1 equals the client passed in.
    const uint8_t group[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint8_t bcast[24] = {};
    memcpy(bcast + 4, group, 6);
    uint8_t before[24];
    memcpy(before, bcast, sizeof before);
    vantreld_dot11_map_to_flow(&id, group, bcast);
    vantreld_dot11_map_from_flow(&id, group, bcast);
    EXPECT_EQ(memcmp(before, bcast, sizeof before), 0);
}

// Each link is first turned so that the smaller node comes first, its port moving with it, and
// then the list is ordered. The first node's port weighs more than the second node: {1, 9, 0, 0}
// comes before {1, 2, 3, 0}.
TEST(VantreldLinks, NormalisedAndSortedByLittleEndianBytes)
{
    vantreld_link links[] = {
        {7, 3, 1, 2, {}},     // reversed: {3, 7, 2, 1}
        {1, 9, 0, 0, {}},     //
        {256, 300, 0, 0, {}}, // LE bytes 00 01 ..: before node 1
        {1, 2, 3, 0, {}},     // same first node, larger port
        {1, 2, 0, 0, {}},
    };
    vantreld_links_sort(links, ARRAY_SIZE(links));
    // Columns are node1, node2, port1, port2. Node 256 leads because its little-endian bytes 00 01
    // sort before 01 00.
    const uint32_t order[][4] = {
        {256, 300, 0, 0}, {1, 2, 0, 0}, {1, 9, 0, 0}, {1, 2, 3, 0}, {3, 7, 2, 1},
    };
    for (size_t i = 0; i < ARRAY_SIZE(links); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(links[i].node1, order[i][0]);
        EXPECT_EQ(links[i].node2, order[i][1]);
        EXPECT_EQ(links[i].port1, order[i][2]);
        EXPECT_EQ(links[i].port2, order[i][3]);
    }
}

// Gives all packet counters one value and all octet counters another, so a test can check any of
// them against the same expectation.
vtrd_port port_record(uint16_t flags, uint16_t mtu, uint32_t packets, uint64_t octets)
{
    vtrd_port p = {};
    p.vtrPortFlags = flags;
    p.vtrPortMTU = mtu;
    p.vtrInputPackets = p.vtrOutputPackets = p.vtrOffloadPackets = p.vtrFabricPackets = packets;
    p.vtrInputOctets = p.vtrOutputOctets = p.vtrOffloadOctets = p.vtrFabricOctets = octets;
    // A marker in a counter that the merge functions must leave alone.
    p.vtrInputTruncated = 0x5a5a;
    return p;
}

// All three functions treat the flags and MTU alike, filling fields that are unset in the first
// record from the second. They differ just in how they combine the counters.
TEST(VantreldFlowStats, MergeKeepsSetFieldsAndCombinesCounters)
{
    // ours: encapsulation IP, no version, no protocol, driver offload; no MTU
    const uint16_t ours = VTRD_ENCAP_IP | VTRD_PORT_DRIVER_OFFLOAD;
    // Conflicts with ours in encapsulation and offload, where ours must win, and supplies the
    // version and protocol that ours lacks.
    const uint16_t theirs = VTRD_ENCAP_ETHER | 6 << VTRD_PORT_IPVER_SHIFT |
                            VTRD_PROTO_GRE << VTRD_PORT_PROTO_SHIFT | VTRD_PORT_XDP_OFFLOAD;
    const uint16_t merged = VTRD_ENCAP_IP | 6 << VTRD_PORT_IPVER_SHIFT |
                            VTRD_PROTO_GRE << VTRD_PORT_PROTO_SHIFT | VTRD_PORT_DRIVER_OFFLOAD;
    // Packet counters wrap at 32 bits: 0xffffffff + 5 becomes 4. Octets need all 64 bits: the sum
    // is 0x1ffffffff and the difference is 1.
    struct {
        void (*fn)(vtrd_port *, const vtrd_port *);
        uint32_t packets;
        uint64_t octets;
    } cases[] = {
        {vantreld_flow_stats_add, 0xffffffffu + 5u, 0x100000000ull + 0xffffffffull},
        {vantreld_flow_stats_sub, 0xffffffffu - 5u, 0x100000000ull - 0xffffffffull},
        {vantreld_flow_stats_max, 0xffffffffu, 0x100000000ull},
    };
    for (const auto &c : cases) {
        // Built anew for each case because the functions write their result into the first record.
        vtrd_port p = port_record(ours, 0, 0xffffffffu, 0x100000000ull);
        vtrd_port o = port_record(theirs, 1500, 5, 0xffffffffull);
        // Differs from the marker in p, so adding, subtracting or copying this counter would show.
        o.vtrInputTruncated = 1;
        c.fn(&p, &o);
        EXPECT_EQ(p.vtrPortFlags, merged);
        EXPECT_EQ(p.vtrPortMTU, 1500);
        EXPECT_EQ(p.vtrInputPackets, c.packets);
        EXPECT_EQ(p.vtrFabricPackets, c.packets);
        EXPECT_EQ(p.vtrOutputOctets, c.octets);
        EXPECT_EQ(p.vtrFabricOctets, c.octets);
        EXPECT_EQ(p.vtrInputTruncated, 0x5a5au);
    }
    // A set MTU is kept.
    vtrd_port p = port_record(ours, 1400, 0, 0), o = port_record(theirs, 1500, 0, 0);
    vantreld_flow_stats_add(&p, &o);
    EXPECT_EQ(p.vtrPortMTU, 1400);
}

// For GRE the port field is set to the IP protocol number, 47, while VXLAN leaves the port as the
// caller gave it. An address that is not IP passes through unchanged.
TEST(VantreldSockaddr, TunnelPortAndProtocol)
{
    vtrd_sockaddr sa = {};
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(4789);
    memcpy(sa.bytes, &sin, sizeof sin);
    vantreld_tunnel_sockaddr(&sa, VTRD_PROTO_VXLAN);
    memcpy(&sin, sa.bytes, sizeof sin);
    EXPECT_EQ(ntohs(sin.sin_port), 4789);
    // Returns its argument after changing it in place, so the call can be used inside another
    // expression.
    EXPECT_EQ(vantreld_tunnel_sockaddr(&sa, VTRD_PROTO_GRE), &sa);
    memcpy(&sin, sa.bytes, sizeof sin);
    EXPECT_EQ(ntohs(sin.sin_port), 47);

    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(6081);
    memcpy(sa.bytes, &sin6, sizeof sin6);
    vantreld_tunnel_sockaddr(&sa, VTRD_PROTO_GRE);
    memcpy(&sin6, sa.bytes, sizeof sin6);
    EXPECT_EQ(ntohs(sin6.sin6_port), 47);

    sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(0x1234);
    // sockaddr_ll is shorter than the sockaddr_in6 stored before it, so the old bytes are cleared
    // first.
    memset(sa.bytes, 0, sizeof sa.bytes);
    memcpy(sa.bytes, &sll, sizeof sll);
    vantreld_tunnel_sockaddr(&sa, VTRD_PROTO_GRE);
    memcpy(&sll, sa.bytes, sizeof sll);
    EXPECT_EQ(ntohs(sll.sll_protocol), 0x1234);

    EXPECT_EQ(vantreld_tunnel_ip_proto(VTRD_PROTO_GRE), 47u);
    EXPECT_EQ(vantreld_tunnel_ip_proto(VTRD_PROTO_VXLAN), 17u);
    // A value that names no tunnel protocol gets 17, UDP, the same as VXLAN.
    EXPECT_EQ(vantreld_tunnel_ip_proto(9), 17u);
}

// Accepts any address type up to the size of vtrd_sockaddr, down to a bare 16-bit family word,
// which is how the AF_UNIX case is built.
template <typename T> vtrd_sock_mib sock_record(const char *ifname, const T &addr, uint8_t proto)
{
    static_assert(sizeof(T) <= sizeof(vtrd_sockaddr));
    vtrd_sock_mib s = {};
    memcpy(s.vtrSockAddress.bytes, &addr, sizeof addr);
    // The length is bounded by the field, so a name may fill it without a terminator. Shorter
    // names are terminated by the zeroed record.
    memcpy(s.vtrSockIfName, ifname, strnlen(ifname, sizeof s.vtrSockIfName));
    s.vtrSockProto = proto;
    return s;
}

// The text after the interface name depends on the address family. An unhandled family leaves just
// the name and a space, and the 16-character name must print whole, without running on into the
// next field.
TEST(VantreldSockaddr, SocketText)
{
    sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_hatype = ARPHRD_IEEE80211_RADIOTAP;
    sockaddr_xdp sxdp = {};
    sxdp.sxdp_family = AF_XDP;
    sxdp.sxdp_queue_id = 3;
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5246);
    inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(47);
    inet_pton(AF_INET6, "2001:db8::2", &sin6.sin6_addr);
    struct {
        vtrd_sock_mib sock;
        const char *expect;
    } cases[] = {
        {sock_record("wlan0mon", sll, 0), "wlan0mon Radiotap"},
        {sock_record("eth0", sxdp, 0), "eth0 XDP queue 3"},
        {sock_record("wan", sin, VTRD_PROTO_DOT11_UDP), "wan inet 192.0.2.1:5246 proto 802.11/UDP"},
        {sock_record("wan", sin6, VTRD_PROTO_GRE), "wan inet 2001:db8::2 proto 802.3/GRE"},
        {sock_record("abcdefghijklmnop", sxdp, 0), "abcdefghijklmnop XDP queue 3"},
        {sock_record("lo", (uint16_t)AF_UNIX, 0), "lo "},
    };
    char buf[128];
    for (const auto &c : cases)
        EXPECT_STREQ(vantreld_sockaddr_format(&c.sock, buf, sizeof buf), c.expect);

    // Eight bytes hold seven characters and the terminator, so the text is cut short but still
    // terminated.
    char small[8];
    EXPECT_STREQ(vantreld_sockaddr_format(&cases[0].sock, small, sizeof small), "wlan0mo");
}

} // namespace

TEST(VantreldMsgInit, WritesAnUnalignedBuffer)
{
    // Notifications are built in a packet's headroom, at any address.
    alignas(8) unsigned char raw[64] = {};
    // The array is aligned to 8, so 3 bytes in is misaligned for the u32 type word; the header
    // must be written without relying on alignment.
    vantreld_msg_init(raw + 3, VANTRELD_MSG_STATUS);
    uint32_t type = 0xffffffff;
    // Read back with memcpy, since loading a uint32_t directly from this address would be
    // misaligned too.
    memcpy(&type, raw + 3, sizeof type);
    EXPECT_EQ(type, (uint32_t)VANTRELD_MSG_STATUS);
}
