// The radiotap header the radio node writes in front of transmitted frames:
// its two forms, the sequence number cleared only where a frame has one, and
// a frame refused when the headroom is short.
#include "vantreld/vtrd_radio_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "libcommon/log.h"
#include "testsupport/log_capture.h"
#include "vantreld/vtrd_tag.h"

using testsupport::LogCapture;

namespace
{

using bytes = std::vector<uint8_t>;

// Each case sends a patterned buffer through vtrd_radio_txh_radiotap and compares the result in
// two parts, the new header and the frame behind it, so a stray change to either one shows.
TEST(RadioTxHeader, FormsAndSequenceClearing)
{
    struct mempool *pool = packet_pool_create(nullptr);
    // Without reseq the header has a presence word with bit 15 set and a two-byte TX flags field,
    // 8 + 2 = 10 bytes. With reseq it is the bare 8 bytes.
    const struct {
        const char *what;
        uint8_t fc0;
        size_t length;
        bool reseq;
        bytes header;
        bool cleared; // bytes 22-23 become {seq & 0x0f, 0}
    } cases[] = {
        {"data", 0x08, 40, false, {0, 0, 10, 0, 0, 0x80, 0, 0, 0x10, 0}, false},
        {"data reseq", 0x08, 40, true, {0, 0, 8, 0, 0, 0, 0, 0}, true},
        {"mgmt reseq", 0xd0, 30, true, {0, 0, 8, 0, 0, 0, 0, 0}, true},
        {"ack reseq", 0xd4, 10, true, {0, 0, 8, 0, 0, 0, 0, 0}, false},
        {"block ack reseq", 0x94, 24, true, {0, 0, 8, 0, 0, 0, 0, 0}, false},
        {"short data reseq", 0x08, 20, true, {0, 0, 8, 0, 0, 0, 0, 0}, false},
    };
    // The block ack is 24 bytes long but is a control frame without a sequence number, while the
    // 20-byte data frame ends before byte 22. Both must stay untouched.
    for (const auto &c : cases) {
        bytes frame(c.length);
        for (size_t i = 0; i < frame.size(); i++)
            frame[i] = uint8_t(0xa0 + i);
        frame[0] = c.fc0;
        struct packet *p = packet_from_buffer(pool, frame.data(), frame.size());
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(vtrd_radio_txh_radiotap(p, c.reseq), 0) << c.what;
        EXPECT_EQ(VTRD_TAG(p)->hdrlen, c.header.size()) << c.what;
        bytes out(p->length);
        packet_read(p, 0, p->length, out.data());
        packet_release(p);
        ASSERT_EQ(out.size(), c.header.size() + frame.size()) << c.what;
        EXPECT_EQ(bytes(out.begin(), out.begin() + long(c.header.size())), c.header) << c.what;
        bytes want = frame;
        // The low four bits hold the fragment number and survive: the pattern's 0xb6, 0xb7 at
        // bytes 22-23 becomes 0x06, 0x00.
        if (c.cleared) {
            want[22] &= 0x0f;
            want[23] = 0;
        }
        EXPECT_EQ(bytes(out.begin() + long(c.header.size()), out.end()), want) << c.what;
    }
    mempool_put(pool);
}

TEST(RadioTxHeader, ShortHeadroomIsRefused)
{
    struct packet_config cfg = packet_config_default;
    // Nine bytes lie between the two forms, too few for the 10-byte header and enough for the
    // 8-byte one.
    cfg.headroom = 9;
    struct mempool *pool = packet_pool_create(&cfg);
    LogCapture log(LOG_ERROR); // the line is written without the level test
    bytes frame(30, 0);
    frame[0] = 0x08;
    struct packet *p = packet_from_buffer(pool, frame.data(), frame.size());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(packet_headroom(p), 9u);
    EXPECT_EQ(vtrd_radio_txh_radiotap(p, false), -1);
    EXPECT_EQ(p->length, 30u);
    EXPECT_TRUE(log.has(std::to_string(LOG_DEBUG1) + " Insufficient headroom 9 bytes"));
    // The same packet is used again, so this also shows that the refused call left the headroom
    // usable.
    EXPECT_EQ(vtrd_radio_txh_radiotap(p, true), 0);
    packet_release(p);
    mempool_put(pool);
}

} // namespace
