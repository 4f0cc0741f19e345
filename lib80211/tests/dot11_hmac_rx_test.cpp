// The high-level MAC's receive chain: header checks, duplicates and the
// reorder window, decryption, defragmentation and its attacks, the A-MSDU
// split and its attacks, LLC/SNAP to Ethernet, management frames and counters.
#include "lib80211/dot11_hmac.h"

#include <gtest/gtest.h>

#include <map>

#include "dot11_hmac_testutil.h"

using namespace hmactest;

namespace
{

// Feeds hand-built 802.11 frames through rx() and checks what came out: Ethernet frames in
// delivered, management frames in mlme, transmitted frames in sent, plus log lines and MIB
// counters. The helpers build on one another: open_join() prepares a BSS that takes plaintext,
// qos() makes frames whose payload can be recognised after delivery, and the fixtures for
// fragments and A-MSDUs derive from this one. Tests that loop over cases share a single station,
// so each pass must release and re-initialise it and empty delivered before the next one joins.
// Time moves only through advance(), which makes the reorder and defragmentation timeouts exact to
// the millisecond.
class Rx : public HmacTest
{
  protected:
    // An open BSS with an associated HT QoS station.
    void open_join(uint32_t opts = DOT11_HSTA_HT | DOT11_HSTA_QOS)
    {
        // The second argument lists flags to clear. With RSNA off, unprotected data frames are
        // accepted, which the tests built on this helper depend on.
        set_bss(0, DOT11_HMAC_RSNA);
        join(opts);
    }
    // The sequence numbers (Sequence Control >> 4) of what was delivered,
    // read back from the payload's first two bytes.
    std::vector<unsigned> delivered_seqs() const
    {
        std::vector<unsigned> out;
        for (const auto &d : delivered)
            out.push_back(unsigned(d.b[22] | d.b[23] << 8));
        return out;
    }
    // A QoS data frame on `tid` whose payload names its sequence number.
    bytes qos(unsigned sn, unsigned tid = 0, bool retry = false)
    {
        // The low four bits of Sequence Control are the fragment number, left at 0 here. The
        // payload starts with the sequence number in little-endian order, so once the LLC/SNAP
        // header has turned into a 14-byte Ethernet header it is found at bytes 14 and 15 of the
        // delivered frame.
        up_frame f;
        f.tid = int(tid);
        f.seq = uint16_t(sn << 4);
        f.retry = retry;
        f.body = llc(0x0800, cat({le16(uint16_t(sn)), bytes(30, 1)}));
        return f.build();
    }
};

// ---- header check ----

TEST_F(Rx, HeaderCheckDropsWithTheRightMessage)
{
    open_join();
    up_frame ok;
    // A TID of -1 builds a non-QoS frame with a 24-byte header. With 8 bytes of LLC/SNAP and 8 of
    // payload that makes 40 bytes, the length the ACK case expects in its message.
    ok.tid = -1;
    ok.body = llc(0x0800, bytes(8, 0));
    bytes good = ok.build();
    up_frame q = ok;
    q.tid = 0;
    bytes qos_good = q.build();
    // Rewrites only the little-endian Frame Control field, so each such case differs from an
    // acceptable frame in that field alone. For example 0x0308 sets both ToDS and FromDS on a data
    // frame.
    auto with_fc = [&](uint16_t fc) {
        bytes b = good;
        b[0] = uint8_t(fc);
        b[1] = uint8_t(fc >> 8);
        return b;
    };
    up_frame other_bssid = ok;
    other_bssid.a1 = unhex("020000000099");
    up_frame other_sta = ok;
    other_sta.a2 = unhex("020000000077");
    // 0x80b0 is an Auth frame with the Order bit, which announces a 4-byte HT Control field after
    // the 24-byte header. With 3 bytes following, the frame is 27 bytes long, one short of its own
    // header.
    bytes mgmt_order = cat({le16(0x80b0), le16(0), bssid, sta_mac, bssid, le16(0), {0, 0, 1}});
    // An Action frame needs at least a category byte after the header. Both this one and the next
    // end right at byte 24.
    bytes action_noack = cat({le16(0x00e0), le16(0), bssid, sta_mac, bssid, le16(0)});
    bytes action = cat({le16(0x00d0), le16(0), bssid, sta_mac, bssid, le16(0)});
    // An Association Request whose first element claims 4 bytes of content while only 2 are left
    // in the frame.
    bytes assoc_bad_ies =
        cat({le16(0x0000), le16(0), bssid, sta_mac, bssid, le16(0), le16(0x0431), le16(10),
             {0, 4, 'a', 'b'}});
    // The lengths sit just under the limits: 15 bytes cannot hold two addresses, and 25 bytes is
    // one short of the 26-byte QoS header.
    struct {
        const char *name;
        bytes frame;
        const char *message;
    } cases[] = {
        {"15 bytes", bytes(good.begin(), good.begin() + 15), "Discarding short MPDU frame 15 bytes"},
        {"QoS header cut", bytes(qos_good.begin(), qos_good.begin() + 25),
         "short MPDU frame 25 bytes"},
        {"version 1", with_fc(0x0109), "Bad protocol version fc=0109"},
        {"ACK", with_fc(0x00d4), "Discarding control frame 40 bytes"},
        {"FromDS", with_fc(0x0208), "Wrong direction fc=0208"},
        {"WDS", with_fc(0x0308), "Wrong direction fc=0308"},
        {"protected Action", with_fc(0x40d0), "Discarding protected management frame"},
        {"other BSSID", other_bssid.build(), "Wrong BSSID 02:00:00:00:00:99"},
        {"other station", other_sta.build(), "Bad STA address 02:00:00:00:00:77"},
        {"management +HTC in 27 bytes", mgmt_order, "Discarding short MPDU frame 27 bytes"},
        {"Action No Ack of 24 bytes", action_noack, "Discarding malformed MLME"},
        {"Action of 24 bytes", action, "Discarding malformed MLME Action frame 24 bytes"},
        {"elements past the end", assoc_bad_ies, "Discarding malformed MLME"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same text, so the log is emptied to keep one case from passing
        // on the message of another.
        log_lines().clear();
        EXPECT_EQ(rx(c.frame), -1);
        EXPECT_TRUE(logged(c.message)) << (log_lines().empty() ? "" : log_lines().back());
    }
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(mlme.empty());
    // A management frame split over packet fragments is refused whole.
    bytes auth = cat({le16(0x00b0), le16(0), bssid, sta_mac, bssid, le16(0), le16(0), le16(1),
                      le16(0)});
    // The frame is 30 bytes, cut after 26, so the 24-byte header is whole in the first piece and
    // only the body is split.
    EXPECT_EQ(rx(auth, nullptr, {26}), -1);
    EXPECT_TRUE(logged("Discarding fragmented MLME Auth frame 30 bytes"));
    // The same bytes in one piece are accepted. The result is still -1, so for management frames
    // the evidence is the mlme list and not the return value.
    EXPECT_EQ(rx(auth), -1);
    ASSERT_EQ(mlme.size(), 1u);
    EXPECT_EQ(mlme[0].b, auth);
    // Both counters stand at 1 after all the refused frames above, so a frame dropped by the
    // header checks is not counted as received.
    EXPECT_EQ(sta.mib.dot11ReceivedFrameCount, 1u);
    EXPECT_EQ(hmac.mib.dot11ReceivedFragmentCount, 1u);
}

TEST_F(Rx, RetriedManagementFramesPassAndAreLogged)
{
    // 0x08b0 is Auth with the Retry bit. The same sequence number arrives twice and both copies
    // must reach the MLME, unlike data frames, where a repeat is dropped.
    bytes auth = cat({le16(0x08b0), le16(0), bssid, sta_mac, bssid, le16(0x0120), le16(0),
                      le16(1), le16(0)});
    rx(auth);
    rx(auth);
    EXPECT_EQ(mlme.size(), 2u);
    EXPECT_TRUE(logged("Accepting Auth (retry) from STA 02:00:00:00:00:02 seq=0120"));
}

// ---- duplicates and reordering ----

TEST_F(Rx, RetriedNonQosFrameWithThePreviousSequenceIsADuplicate)
{
    open_join();
    up_frame f;
    f.tid = -1;
    // Sequence Control 0x0450 is sequence number 0x45, fragment 0.
    f.seq = 0x0450;
    f.body = llc(0x0800, bytes(10, 1));
    EXPECT_EQ(rx(f.build()), 0);
    f.retry = true;
    EXPECT_EQ(rx(f.build()), -1);
    EXPECT_TRUE(logged("Discarding duplicate frame from STA 02:00:00:00:00:02 seq=0450"));
    // A duplicate is counted twice over, once for the station and once for the BSS.
    EXPECT_EQ(sta.mib.dot11FrameDuplicateCount, 1u);
    EXPECT_EQ(hmac.mib.dot11FrameDuplicateCount, 1u);
    f.retry = false;
    EXPECT_EQ(rx(f.build()), 0); // the same frame without Retry is new
    EXPECT_EQ(delivered.size(), 2u);
}

struct reorder_step {
    int sn;           // >= 0: a frame with this sequence number; -1: wait
    uint32_t wait_ms; // for a wait
};

// One life of the station, from association to release. The frames go out on `tid`, which may
// differ from `addba_tid` to show that an agreement on one TID does not affect another.
struct reorder_case {
    const char *name;
    int addba_tid; // -1: none
    unsigned addba_size;
    unsigned tid;
    std::vector<reorder_step> steps;
    std::vector<unsigned> delivered;
    unsigned given_up; // dot11QosDiscardedFragmentCount
    unsigned old;      // dot11FrameDuplicateCount
};

// Both ends are included, and numbers past 4095 wrap: 4093 to 4098 gives 4093, 4094, 4095, 0, 1,
// 2. Callers pass the unwrapped end so that the loop still counts upwards.
std::vector<reorder_step> run_of(unsigned from, unsigned to)
{
    std::vector<reorder_step> s;
    for (unsigned sn = from; sn <= to; sn++)
        s.push_back({int(sn & 0xfff), 0});
    return s;
}

// Wraps exactly as run_of() does, so the same bounds describe both the frames sent and the order
// expected.
std::vector<unsigned> seqs(unsigned from, unsigned to)
{
    std::vector<unsigned> s;
    for (unsigned sn = from; sn <= to; sn++)
        s.push_back(sn & 0xfff);
    return s;
}

template <typename T> std::vector<T> join_v(std::initializer_list<std::vector<T>> parts)
{
    std::vector<T> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first data frame on a TID sets the start of its window. The ADDBA cases show it: their
// request names starting sequence 0, yet frame 7 is delivered at once and nothing is given up.
TEST_F(Rx, ReorderWindowDeliversInOrderAndGivesUpInTime)
{
    // After 100 the window expects 101. Frames 102 to 165 are 64 waiting frames and fit; 166 is
    // the 65th, so 101 is given up and all 65 go out. With 256, frame 8 is missing, 9 to 264 fit
    // and 265 tips it. In the half-range case 2048 moves the window to 2049: 1 is then 2048 behind
    // and old, while 0 is 2047 ahead modulo 4096 and waits. When its time is up, 2049 to 4095 are
    // given up, which is 2047 frames.
    const reorder_case cases[] = {
        {"in order across 4095 to 0", -1, 0, 0, run_of(4093, 4098), seqs(4093, 4098), 0, 0},
        {"gap across the wrap", -1, 0, 3, {{4094, 0}, {0, 0}, {1, 0}, {4095, 0}},
         {4094, 4095, 0, 1}, 0, 0},
        {"filled gap releases after the frame", -1, 0, 1,
         {{10, 0}, {13, 0}, {12, 0}, {11, 0}}, {10, 11, 12, 13}, 0, 0},
        {"single gap given up at 100 ms", -1, 0, 2,
         {{10, 0}, {12, 0}, {13, 0}, {-1, 99}, {-1, 1}}, {10, 12, 13}, 1, 0},
        {"window 64: the 65th queued frame gives up at once", -1, 0, 0,
         join_v<reorder_step>({{{100, 0}}, run_of(102, 166)}), join_v<unsigned>({{100}, seqs(102, 166)}),
         1, 0},
        {"window 64 holds 64", -1, 0, 0, join_v<reorder_step>({{{100, 0}}, run_of(102, 165)}),
         {100}, 0, 0},
        {"window 256 by ADDBA holds 256", 6, 256, 6,
         join_v<reorder_step>({{{7, 0}}, run_of(9, 264)}), {7}, 0, 0},
        {"window 256: the 257th gives up", 6, 256, 6,
         join_v<reorder_step>({{{7, 0}}, run_of(9, 265)}), join_v<unsigned>({{7}, seqs(9, 265)}),
         1, 0},
        {"ADDBA on TID 15 leaves TID 7 alone", 15, 16, 7,
         {{1, 0}, {3, 0}, {2, 0}, {5, 0}, {-1, 100}}, {1, 2, 3, 5}, 1, 0},
        {"2048 behind is old, 2049 behind is ahead", -1, 0, 4,
         {{2048, 0}, {1, 0}, {0, 0}, {-1, 100}}, {2048, 0}, 2047, 1},
        {"a queued duplicate", -1, 0, 5, {{1, 0}, {3, 0}, {3, 0}, {2, 0}}, {1, 2, 3}, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_join();
        if (c.addba_tid >= 0) {
            // The Block Ack Parameter Set: bit 1 asks for immediate acknowledgement, the TID
            // starts at bit 2 and the buffer size at bit 6. TID 6 with 256 buffers gives 2 + 24 +
            // 16384 = 0x401a.
            uint16_t params = uint16_t(2 | c.addba_tid << 2 | c.addba_size << 6);
            rx(cat({le16(0x00d0), le16(0), bssid, sta_mac, bssid, le16(0), {3, 0, 1},
                    le16(params), le16(0), le16(0)}));
        }
        for (const auto &s : c.steps) {
            if (s.sn >= 0)
                rx(qos(unsigned(s.sn), c.tid));
            else
                advance(s.wait_ms);
        }
        // The payload's own sequence number is compared, not a header field, so the check also
        // proves that each payload came out in its right place.
        std::vector<unsigned> got;
        for (const auto &d : delivered)
            got.push_back(unsigned(d.b[14] | d.b[15] << 8));
        EXPECT_EQ(got, c.delivered);
        EXPECT_EQ(sta.mib.dot11QosDiscardedFragmentCount, c.given_up);
        EXPECT_EQ(sta.mib.dot11FrameDuplicateCount, c.old);
        // Whatever waits goes with the station, and every packet is back.
        dot11_hmac_release_sta(&sta);
        // Cases that end with frames still queued, such as 64 or 256 of them, make this
        // meaningful: the release has to return those packets and stop the reorder timer.
        EXPECT_EQ(pool->info.memUsedObjects, 0u);
        EXPECT_EQ(timetable_count(tt), 0u);
        dot11_hmac_init_sta(&hmac, &sta, sta_mac.data());
        // Put back by hand, since the next case associates the station again from a fresh state.
        hmac.mib.dot11AssociatedStationCount = 0;
        delivered.clear();
    }
}

TEST_F(Rx, GiveUpIsLoggedWithTheMissingRange)
{
    // Frame 1 opens the window and 4 waits for 2 and 3. The log prints whole Sequence Control
    // values, so the range runs from 0x0020, sequence 2 fragment 0, to 0x003f, sequence 3 fragment
    // 15.
    open_join();
    rx(qos(1));
    rx(qos(4));
    advance(100);
    EXPECT_TRUE(logged("Giving up on 2 frames 0020-003f from STA 02:00:00:00:00:02"));
    EXPECT_TRUE(logged("Activating frame reordering for STA 02:00:00:00:00:02 on TID 0 at seq=0010"));
    // Frame 3 comes after it was given up. The window now expects 5, printed as 0050, so 3 lies
    // behind it and is discarded.
    rx(qos(3));
    EXPECT_TRUE(logged("Discarding out-of-sequence frame from STA 02:00:00:00:00:02 on TID 0: "
                       "win=0050/64 seq=0030"));
}

TEST_F(Rx, TheTimerFollowsTheOldestWaitingFrame)
{
    open_join();
    rx(qos(1));
    rx(qos(3)); // waits from t = 0
    advance(60);
    rx(qos(6)); // waits from t = 60
    advance(40);
    // t = 100: 2 is given up, 3 goes; 6 waits for 4 and 5 until t = 160.
    EXPECT_EQ(delivered.size(), 2u);
    // This brings the clock to 159 ms, one short of the 100 ms that frame 6 may wait. Restarting
    // the timer in full when frame 3 left would have held 6 until 200 ms instead.
    advance(59);
    EXPECT_EQ(delivered.size(), 2u);
    advance(1);
    EXPECT_EQ(delivered.size(), 3u);
    // Frame 2 at 100 ms, then 4 and 5 at 160 ms.
    EXPECT_EQ(sta.mib.dot11QosDiscardedFragmentCount, 3u);
}

TEST_F(Rx, OneStationCannotHoldMoreThanItsShareOfThePool)
{
    open_join();
    // Windows of 256 on eight TIDs, a gap on each: at most 256 frames wait.
    for (unsigned tid = 0; tid < 8; tid++) {
        uint16_t params = uint16_t(2 | tid << 2 | 256 << 6);
        rx(cat({le16(0x00d0), le16(0), bssid, sta_mac, bssid, le16(0), {3, 0, 1}, le16(params),
                le16(0), le16(0)}));
        // Sequence 0 is delivered and starts the window, so with 1 never sent everything from 2 on
        // has to wait.
        rx(qos(0, tid));
    }
    for (unsigned tid = 0; tid < 8; tid++)
        for (unsigned sn = 2; sn < 100; sn++)
            rx(qos(sn, tid));
    // The loops offer 8 times 98, or 784 frames. No single window of 256 is ever full, so only the
    // limit for the whole station can keep the total down.
    EXPECT_LE(dot11_hsta_held(&sta), unsigned(DOT11_HSTA_HELD_MAX));
    EXPECT_LE(pool->info.memUsedObjects, unsigned(DOT11_HSTA_HELD_MAX));
    // Room is made by giving up on missing frames before their time, which shows in this counter
    // although the clock has not moved.
    EXPECT_GT(sta.mib.dot11QosDiscardedFragmentCount, 0u);
}

// ---- decryption ----

TEST_F(Rx, ReplayedFrameIsDroppedAndCounted)
{
    join();
    up_frame f;
    f.tid = -1;
    f.body = llc(0x0800, bytes(40, 1));
    // The very same bytes are sent twice, packet number included. Retry is not set, so the
    // duplicate check lets the second copy through and the replay check has to catch it.
    bytes once = protect(f.build());
    EXPECT_EQ(rx(once), 0);
    EXPECT_EQ(rx(once), -1);
    EXPECT_EQ(sta.mib.dot11RSNAStatsCCMPReplays, 1u);
    EXPECT_EQ(hmac.mib.dot11RSNAStatsCCMPReplays, 1u);
    // The low two bits of the station's state select the cipher slot in use. Its private counter
    // is back at zero because the count has moved to the station and the BSS.
    EXPECT_EQ(sta.cipher[sta.state & 3].stats.dot11RSNAStatsCCMPReplays, 0u); // folded
    EXPECT_EQ(drops(DOT11_DROP_CRYPTO), 1u);
}

TEST_F(Rx, RetransmissionsAreDuplicatesNotReplays)
{
    // A station resends an MPDU whose acknowledgement it missed, protection
    // and all: that is a duplicate, not an attack on the replay counters.
    struct retx_case {
        const char *name;
        int tid;              // -1: non-QoS
        unsigned sent;        // frames 1..sent delivered first
        unsigned again;       // the one sent again, with Retry
    };
    const retx_case cases[] = {
        {"QoS, the last frame", 0, 1, 1},
        {"QoS, behind the window", 5, 3, 1},
        {"non-QoS, the last frame", -1, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        join();
        // The BSS counters outlive the station's re-initialisation between cases, so the
        // comparison is with the value at the start of this case.
        uint32_t bss_replays = hmac.mib.dot11RSNAStatsCCMPReplays;
        std::vector<bytes> own;
        for (unsigned sn = 1; sn <= c.sent; sn++) {
            up_frame f;
            f.tid = c.tid;
            f.seq = uint16_t(sn << 4);
            f.body = llc(0x0800, bytes(30, uint8_t(sn)));
            own.push_back(protect(f.build()));
            EXPECT_EQ(rx(own.back()), 0);
        }
        bytes retry = own[c.again - 1];
        // 0x08 in the second byte is the Retry bit. CCMP masks that bit out of the data it
        // authenticates, so it can be set on the finished frame without spoiling the MIC.
        retry[1] |= 0x08;
        EXPECT_EQ(rx(retry), -1);
        EXPECT_EQ(delivered.size(), c.sent);
        EXPECT_EQ(sta.mib.dot11FrameDuplicateCount, 1u);
        EXPECT_EQ(drops(DOT11_DROP_DUPLICATE), 1u);
        // The repeated packet number would fail the replay check, so zero here means the frame was
        // recognised as a duplicate and not charged as a replay.
        EXPECT_EQ(sta.mib.dot11RSNAStatsCCMPReplays, 0u);
        EXPECT_EQ(hmac.mib.dot11RSNAStatsCCMPReplays, bss_replays);
        dot11_hmac_release_sta(&sta);
        dot11_hmac_init_sta(&hmac, &sta, sta_mac.data());
        hmac.mib.dot11AssociatedStationCount = 0;
        dot11_cipher_clear(&sta_cipher);
        delivered.clear();
    }
}

TEST_F(Rx, ForgedPlaintextNeverMovesTheWindowOrTheLastSequence)
{
    // Anyone can send plaintext under the station's address: in a protected
    // BSS it must not take the sequence numbers of the station's own frames.
    join();
    // Opens the window on TID 0, which then expects 2. Each plaintext frame that follows aims at a
    // different way of disturbing it.
    EXPECT_EQ(rx(protect(qos(1))), 0);
    EXPECT_EQ(rx(qos(2)), -1);                // the next expected number
    EXPECT_EQ(rx(qos(4)), -1);                // one ahead, would wait in the queue
    EXPECT_EQ(rx(qos(3, 0, true)), -1);       // a "retry"
    // A result of 0 for 2, 3 and 4 in turn shows that the window had not moved and that no forged
    // frame was occupying a place in the queue.
    EXPECT_EQ(rx(protect(qos(2))), 0);
    EXPECT_EQ(rx(protect(qos(3))), 0);
    EXPECT_EQ(rx(protect(qos(4))), 0);
    up_frame f;
    f.tid = -1;
    f.seq = 0x50;
    // The genuine frame carries Retry on purpose. If the plaintext frame had been remembered as
    // the last non-QoS sequence number, the genuine one would be taken for its duplicate and lost.
    f.retry = true;
    f.body = llc(0x0800, bytes(30, 2));
    bytes real = protect(f.build());
    EXPECT_EQ(rx(f.build()), -1);             // plaintext with the station's next number
    EXPECT_EQ(rx(real), 0);
    // Four QoS frames and one non-QoS frame, all genuine.
    EXPECT_EQ(delivered.size(), 5u);
    EXPECT_EQ(sta.mib.dot11FrameDuplicateCount, 0u);
    EXPECT_EQ(dot11_hsta_held(&sta), 0u);
}

// What reaches the station from the air, in order: its own frames, frames
// forged without its key, copies of its frames under another sequence
// number (which no cipher protects), and waits.
struct forged_step {
    char what;        // 'g' genuine, 'f' forged, 'r' replay of the genuine frame `of`, 'w' wait
    unsigned sn;      // sequence number ('w': milliseconds)
    bool retry = false;
    unsigned of = 0;  // 'r': the genuine frame copied
};

// The expected list names genuine frames only, each once and in sequence order, whatever order the
// steps put them in.
struct forged_case {
    const char *name;
    int tid; // -1: non-QoS
    std::vector<forged_step> steps;
    std::vector<unsigned> delivered;
};

// Both ends are included. Numbers are not wrapped here, so the range has to stay below 4096.
std::vector<forged_step> genuine_run(unsigned from, unsigned to)
{
    std::vector<forged_step> s;
    for (unsigned sn = from; sn <= to; sn++)
        s.push_back({'g', sn});
    return s;
}

TEST_F(Rx, ForgedProtectedFramesNeverMoveTheWindowOrTheLastSequence)
{
    // Each case follows the disturbance with genuine frames that would be lost if it had worked.
    // Had the forged 1001 moved the window to 1002, genuine 2 to 11 would lie behind it and be
    // dropped as old. Had the copy of 3 numbered 2 taken that place, the real 2 would be missing
    // from the result. In the non-QoS case, a remembered forged 5 would turn the genuine 5, which
    // carries Retry, into a duplicate.
    const forged_case cases[] = {
        {"1000 ahead, then the timer", 0,
         join_v<forged_step>({{{'g', 1}, {'f', 1001}, {'w', 100}, {'w', 100}}, genuine_run(2, 11)}),
         seqs(1, 11)},
        {"first on its TID, 1000 ahead", 3,
         join_v<forged_step>({{{'f', 1000}, {'w', 100}}, genuine_run(1, 10)}), seqs(1, 10)},
        {"the next expected number", 5,
         join_v<forged_step>({{{'g', 1}, {'f', 2}}, genuine_run(2, 11)}), seqs(1, 11)},
        {"waits where a genuine frame goes", 0,
         join_v<forged_step>({{{'g', 1}, {'f', 3}, {'g', 3}, {'g', 2}}, genuine_run(4, 11)}),
         seqs(1, 11)},
        {"a waiting frame copied 1000 ahead", 2,
         join_v<forged_step>({{{'g', 1}, {'g', 3}, {'r', 1003, false, 3}, {'g', 2}, {'w', 100},
                               {'w', 100}},
                              genuine_run(4, 11)}),
         seqs(1, 11)},
        {"a copy in front of the waiting original", 2,
         join_v<forged_step>({{{'g', 1}, {'g', 3}, {'r', 2, false, 3}, {'g', 2}}, genuine_run(4, 11)}),
         seqs(1, 11)},
        {"non-QoS: the last number, then its retry", -1,
         {{'g', 4}, {'f', 5}, {'g', 5, true}, {'g', 6}}, {4, 5, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        join();
        // The station protects its frames in sequence order, as a sender
        // does, whatever order they arrive in.
        auto frame = [&](unsigned sn, bool retry) {
            up_frame f;
            f.tid = c.tid;
            f.seq = uint16_t(sn << 4);
            f.retry = retry;
            f.body = llc(0x0800, cat({le16(uint16_t(sn)), bytes(30, 1)}));
            return f.build();
        };
        // The map keeps its keys sorted, so collecting the numbers first and protecting them in a
        // second pass gives packet numbers that rise with the sequence numbers. Steps 1, 3, 2 are
        // thus protected as 1, 2, 3. Each frame is protected just once, so a repeated step sends
        // the same packet number again.
        std::map<unsigned, bytes> genuine;
        for (const auto &s : c.steps)
            if (s.what == 'g' && !genuine.count(s.sn))
                genuine[s.sn] = {};
        for (auto &[sn, b] : genuine)
            b = protect(frame(sn, false));
        // The forger has a key of its own and any packet number it likes.
        struct dot11_cipher forger = {};
        ASSERT_EQ(dot11_cipher_init(&forger, tk2.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
        // Far above anything the station has used. If the receiver took over a packet number
        // before the MIC was verified, each genuine frame after it would look like a replay.
        forger.tx_pn = 1000000;
        for (const auto &s : c.steps) {
            switch (s.what) {
            case 'g': {
                // A copy, so that setting Retry does not change the stored frame.
                bytes b = genuine[s.sn];
                if (s.retry)
                    b[1] |= 0x08;
                rx(b);
                break;
            }
            case 'f':
                rx(protect(frame(s.sn, s.retry), &forger));
                break;
            case 'r': {
                bytes b = genuine[s.of];
                // Bytes 22 and 23 hold Sequence Control, so 1003, or 0x3eb, becomes 0xb0 and 0x3e.
                // CCMP leaves the sequence number out of what it authenticates, so the copy still
                // decrypts correctly and only its packet number gives it away.
                b[22] = uint8_t(s.sn << 4);
                b[23] = uint8_t(s.sn >> 4);
                rx(b);
                break;
            }
            default:
                advance(s.sn);
            }
        }
        // Long enough for any frame still waiting to reach its 100 ms limit, so a gap left behind
        // by a forged frame would show up in the results below.
        advance(200);
        std::vector<unsigned> got;
        for (const auto &d : delivered)
            got.push_back(unsigned(d.b[14] | d.b[15] << 8));
        EXPECT_EQ(got, c.delivered);
        // Any number skipped because of a forged or copied frame would be counted here.
        EXPECT_EQ(sta.mib.dot11QosDiscardedFragmentCount, 0u);
        dot11_cipher_clear(&forger);
        dot11_hmac_release_sta(&sta);
        dot11_hmac_init_sta(&hmac, &sta, sta_mac.data());
        hmac.mib.dot11AssociatedStationCount = 0;
        dot11_cipher_clear(&sta_cipher);
        delivered.clear();
    }
}

TEST_F(Rx, ProtectedFrameWithoutKeyOrTooShort)
{
    // Associates without installing a key, so the first frame below is marked as protected while
    // the station has nothing to decrypt it with.
    associate();
    up_frame f;
    f.tid = -1;
    // The Protected bit of Frame Control. The bodies are written out by hand because the real
    // cipher would not produce frames this short.
    f.fc_extra = 0x4000;
    f.body = unhex("0100002000000000");
    rx(f.build());
    EXPECT_TRUE(logged("STA 02:00:00:00:00:02 has no unicast key set"));
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk.data(), 16), 0);
    // The key ID sits in the fourth byte of the body, so with 3 bytes the frame, 27 in all, ends
    // before it.
    f.body = unhex("010000");
    f.seq = 0x10;
    rx(f.build());
    EXPECT_TRUE(logged("Short frame 27 bytes from STA 02:00:00:00:00:02"));
    // An 8-byte CCMP header and 3 more bytes, 35 in all, where a CCMP frame also needs an 8-byte
    // MIC.
    f.body = unhex("0100002000000000aabbcc");
    f.seq = 0x20;
    rx(f.build());
    EXPECT_TRUE(logged("Short CCMP frame 35 bytes from STA 02:00:00:00:00:02"));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(Rx, TkipMicFailureReachesTheHost)
{
    associate();
    // A TKIP key is 32 bytes long: 16 for encryption followed by two Michael keys of 8 bytes, one
    // for each direction.
    bytes key = cat({tk, tk2});
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_TKIP, 0, key.data(), 32), 0);
    dot11_hmac_activate_key(&sta);
    ASSERT_EQ(dot11_cipher_init(&sta_cipher, key.data(), 32, 0, DOT11_CIPHER_TKIP, false), 0);
    up_frame f;
    f.tid = -1;
    f.body = llc(0x0800, bytes(64, 9));
    // Protects the frame step by step so that it can be damaged in between. The byte is flipped
    // after the Michael MIC is appended but before encryption adds the ICV, so the ICV matches the
    // damaged data and only the Michael check can fail.
    auto send = [&](bool spoil) {
        struct packet *p = make(f.build());
        ASSERT_EQ(dot11_tkip_enmic(&sta_cipher, p), 0);
        if (spoil)
            packet_last(p)->data[packet_fragsize(packet_last(p)) - 1] ^= 1;
        ASSERT_EQ(dot11_tkip_encrypt(&sta_cipher, p), 0);
        bytes b(p->length);
        packet_read(p, 0, p->length, b.data());
        packet_release(p);
        rx(b);
        // Moves to the next sequence number, fragment 0.
        f.seq = uint16_t(f.seq + 0x10);
    };
    send(false);
    EXPECT_EQ(delivered.size(), 1u);
    send(true);
    EXPECT_EQ(delivered.size(), 1u);
    // Counts the reports made to the host, which must arrive in addition to the MIB counters
    // checked next.
    EXPECT_EQ(mic_failures, 1);
    EXPECT_EQ(sta.mib.dot11RSNAStatsTKIPLocalMICFailures, 1u);
    EXPECT_EQ(hmac.mib.dot11RSNAStatsTKIPLocalMICFailures, 1u);
}

TEST_F(Rx, FramesWaitingUnderAKeyLeaveWithIt)
{
    // A TKIP frame waits for reordering, decrypted under the first key; two
    // rekeys later its slot holds a third key, whose Michael key must never
    // judge it (a false MIC failure starts countermeasures).
    associate();
    bytes k1 = cat({tk, tk2}), k2 = cat({tk2, tk}), k3 = cat({tk2, fill_bytes(16, 9)});
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_TKIP, 0, k1.data(), 32), 0);
    dot11_hmac_activate_key(&sta);
    ASSERT_EQ(dot11_cipher_init(&sta_cipher, k1.data(), 32, 0, DOT11_CIPHER_TKIP, false), 0);
    // Encrypts under the first key only, as sta_cipher is never given another. The checks are
    // EXPECT and not ASSERT because an ASSERT cannot be used in a function that returns a value.
    auto tkip = [&](unsigned sn) {
        struct packet *p = make(qos(sn));
        EXPECT_EQ(dot11_tkip_enmic(&sta_cipher, p), 0);
        EXPECT_EQ(dot11_tkip_encrypt(&sta_cipher, p), 0);
        bytes b(p->length);
        packet_read(p, 0, p->length, b.data());
        packet_release(p);
        return b;
    };
    EXPECT_EQ(rx(tkip(1)), 0);
    EXPECT_EQ(rx(tkip(3)), -1); // waits for 2
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_TKIP, 0, k2.data(), 32), 0);
    dot11_hmac_activate_key(&sta);
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_TKIP, 0, k3.data(), 32), 0);
    // The waiting frame 3 is already gone here, before any timer has run.
    EXPECT_EQ(dot11_hsta_held(&sta), 0u);
    // The point where frame 3 would have been given its turn, and its Michael check, had it stayed
    // in the queue.
    advance(DOT11_HSTA_REORDER_MS);
    EXPECT_EQ(mic_failures, 0);
    EXPECT_EQ(sta.mib.dot11RSNAStatsTKIPLocalMICFailures, 0u);
    EXPECT_EQ(delivered.size(), 1u);
}

// ---- defragmentation ----

class Defrag : public Rx
{
  protected:
    // Fragment `n` of an MSDU with sequence number `sn`, body part `part`.
    bytes frag(unsigned sn, unsigned n, bool more, const bytes &part, int tid = -1)
    {
        // The fragment number takes the low four bits of Sequence Control, so `n` must not exceed
        // 15. Sequence 9, fragment 1 becomes 0x0091, as the log messages show it.
        up_frame f;
        f.tid = tid;
        f.seq = uint16_t(sn << 4 | n);
        f.more = more;
        f.body = part;
        return f.build();
    }
    // 8 bytes of LLC/SNAP and 700 of payload. part() cuts the 708 bytes into 250, 250 and 208.
    const bytes msdu = llc(0x0800, fill_bytes(700, 3));
    bytes part(unsigned n) const
    {
        size_t from = n * 250, to = std::min<size_t>(msdu.size(), from + 250);
        return bytes(msdu.begin() + from, msdu.begin() + to);
    }
};

TEST_F(Defrag, ThreeFragmentsMakeOneFrame)
{
    // Non-QoS frames and those with a TID wait in different queues, so both are tried.
    for (int tid : {-1, 5}) {
        SCOPED_TRACE(tid);
        join();
        EXPECT_EQ(rx(protect(frag(7, 0, true, part(0), tid))), -1);
        EXPECT_EQ(rx(protect(frag(7, 1, true, part(1), tid))), -1);
        // The last fragment also returns -1 although it completes the frame, so success is judged
        // by the delivered list.
        EXPECT_EQ(rx(protect(frag(7, 2, false, part(2), tid))), -1);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].b, ether(lan_mac, sta_mac, 0x0800, fill_bytes(700, 3)));
        // The delivered packet remembers how many MPDUs it was made from. The counters below make
        // the same distinction: three fragments, one frame.
        EXPECT_EQ(dot11_tag_mpdus(&delivered[0].tag), 3u);
        EXPECT_EQ(sta.mib.dot11ReceivedFragmentCount, 3u);
        EXPECT_EQ(sta.mib.dot11ReceivedFrameCount, 1u);
        dot11_hmac_release_sta(&sta);
        dot11_hmac_init_sta(&hmac, &sta, sta_mac.data());
        hmac.mib.dot11AssociatedStationCount = 0;
        dot11_cipher_clear(&sta_cipher);
        delivered.clear();
    }
}

TEST_F(Defrag, MissingAndOutOfSequenceFragmentsAreDropped)
{
    open_join();
    rx(frag(1, 1, true, part(1)));
    EXPECT_TRUE(logged("Missing 1:st fragment from STA 02:00:00:00:00:02 seq=0011"));
    rx(frag(2, 0, true, part(0)));
    // Fragment 2 comes while 1 is expected. It is dropped alone and fragment 0 stays queued, which
    // is why sending 1 and 2 afterwards completes the frame.
    rx(frag(2, 2, false, part(2)));
    EXPECT_TRUE(logged("Out-of-sequence fragment from 02:00:00:00:00:02 seq=0022"));
    EXPECT_EQ(drops(DOT11_DROP_FRAGMENT), 2u);
    rx(frag(2, 1, true, part(1)));
    rx(frag(2, 2, false, part(2)));
    EXPECT_EQ(delivered.size(), 1u);
}

// Attack frames: each dropped and counted, and the legitimate frame still
// completes once its own fragment arrives.
TEST_F(Defrag, MixedFragmentsNeverJoin)
{
    join();
    struct dot11_cipher other = {};
    ASSERT_EQ(dot11_cipher_init(&other, tk2.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
    // The spare slot holds a second key with the same ID, as during a rekey.
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk2.data(), 16), 0);

    EXPECT_EQ(rx(protect(frag(9, 0, true, part(0)))), -1);
    // Plaintext second fragment.
    EXPECT_EQ(rx(frag(9, 1, true, part(1))), -1);
    // Second fragment under the other key.
    EXPECT_EQ(rx(protect(frag(9, 1, true, part(1)), &other)), -1);
    // Second fragment under the right key, one packet number skipped.
    sta_cipher.tx_pn++;
    // The frame under the other key did not advance sta_cipher, so without the extra increment
    // this fragment would directly follow the first. The gap in packet numbers is the only thing
    // wrong with it.
    EXPECT_EQ(rx(protect(frag(9, 1, true, part(1)))), -1);
    EXPECT_EQ(drops(DOT11_DROP_FRAGMENT), 3u);
    EXPECT_TRUE(logged("Discarding mixed fragment from STA 02:00:00:00:00:02 seq=0091"));
    EXPECT_TRUE(delivered.empty());
    dot11_cipher_clear(&other);

    // A fresh MSDU under one key, with consecutive numbers, is whole.
    rx(protect(frag(10, 0, true, part(0))));
    rx(protect(frag(10, 1, true, part(1))));
    rx(protect(frag(10, 2, false, part(2))));
    ASSERT_EQ(delivered.size(), 1u);
    // A 14-byte Ethernet header and the 700 bytes of payload.
    EXPECT_EQ(delivered[0].b.size(), 14u + 700u);
}

// Only an EAPOL first fragment passes a protected BSS in the clear: it
// waits for the rest, and protected fragments must not complete it.
TEST_F(Defrag, PlaintextFirstFragmentCannotTakeProtectedOnes)
{
    join();
    const bytes eapol = llc(0x888e, fill_bytes(500, 4));
    // The first piece holds the LLC/SNAP header with the EAPOL type, the only part that identifies
    // the frame as EAPOL. The second piece, 258 bytes, has no such mark.
    auto piece = [&](unsigned n) {
        return n == 0 ? bytes(eapol.begin(), eapol.begin() + 250) : bytes(eapol.begin() + 250, eapol.end());
    };
    EXPECT_EQ(rx(frag(3, 0, true, piece(0))), -1);
    // Index 16, after the 16 TIDs, is the queue for non-QoS frames.
    ASSERT_EQ(sta.defrag[16].frags.count, 1u) << "the plaintext EAPOL first fragment waits";
    EXPECT_EQ(rx(protect(frag(3, 1, false, piece(1)))), -1);
    EXPECT_TRUE(logged("Discarding mixed fragment from STA 02:00:00:00:00:02 seq=0031"));
    EXPECT_EQ(drops(DOT11_DROP_FRAGMENT), 1u);
    EXPECT_TRUE(delivered.empty());

    // The same MSDU all in the clear is whole.
    EXPECT_EQ(rx(frag(4, 0, true, piece(0))), -1);
    rx(frag(4, 1, false, piece(1)));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].b, ether(lan_mac, sta_mac, 0x888e, fill_bytes(500, 4)));
}

TEST_F(Defrag, IncompleteFragmentsGoAfterOneSecondOrANewKey)
{
    open_join();
    rx(frag(4, 0, true, part(0)));
    EXPECT_EQ(sta.defrag[16].frags.count, 1u);
    advance(999);
    EXPECT_EQ(sta.defrag[16].frags.count, 1u);
    // At exactly 1000 ms the fragment is dropped by the timer itself, without another frame having
    // to arrive.
    advance(1);
    EXPECT_EQ(sta.defrag[16].frags.count, 0u);
    EXPECT_TRUE(logged("Discarding incomplete frame from STA 02:00:00:00:00:02 seq=0040 age 1000 ms"));
    // With fragment 0 gone, its successor no longer has anything to join.
    rx(frag(4, 1, false, part(1)));
    EXPECT_TRUE(logged("Missing 1:st fragment"));

    rx(frag(5, 0, true, part(0)));
    // Installing a key empties the queue immediately, so fragments received before and after it
    // cannot be combined. The timer must be cancelled as well, which the last check shows.
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk.data(), 16), 0);
    EXPECT_EQ(sta.defrag[16].frags.count, 0u);
    EXPECT_EQ(timetable_count(tt), 0u);
}

TEST_F(Defrag, OneCapCoversEveryQueueOfAStation)
{
    // A spoofer without the key pins plaintext EAPOL first fragments and
    // their follow-ups on every TID, again and again, while the station's own
    // frames wait in a window of 256 for a missing one.
    join();
    uint16_t params = uint16_t(2 | 0 << 2 | 256 << 6);
    rx(cat({le16(0x00d0), le16(0), bssid, sta_mac, bssid, le16(0), {3, 0, 1}, le16(params),
            le16(0), le16(0)}));
    const bytes eapol = llc(0x888e, bytes(40, 5));
    unsigned spoofed_sn = 100;
    // One call offers 9 queues with 15 fragments each, 135 in all. More Fragments is always set,
    // so nothing ever completes. The sequence number keeps rising over both calls, so the second
    // call starts new frames instead of repeating the first.
    auto spoof = [&] {
        for (int tid = -1; tid < 8; tid++, spoofed_sn++)
            for (unsigned n = 0; n < 15; n++)
                rx(frag(spoofed_sn, n, true, n ? bytes(40, 6) : eapol, tid));
    };
    // Adds up the queues directly instead of asking dot11_hsta_held(), so the limit is checked
    // independently of the library's own count.
    auto held = [&] {
        unsigned n = sta.buffered.count;
        for (const auto &q : sta.reorder)
            n += q.count;
        for (const auto &d : sta.defrag)
            n += d.frags.count;
        return n;
    };
    std::vector<bytes> own;
    // All frames are protected in advance and in sequence order. Frame 1 therefore has a lower
    // packet number than those that arrive before it, and must still be accepted at the end.
    for (unsigned sn = 0; sn <= 200; sn++)
        own.push_back(protect(qos(sn)));
    spoof();
    // Frame 0 starts the window and 2 to 200 wait for 1. Those 199 frames and the 135 fragments
    // already offered come to 334, more than the station may hold, so the fragments have to make
    // way.
    rx(own[0]);
    for (unsigned sn = 2; sn <= 200; sn++)
        rx(own[sn]);
    spoof();
    EXPECT_LE(held(), unsigned(DOT11_HSTA_HELD_MAX));
    EXPECT_LE(pool->info.memUsedObjects, unsigned(DOT11_HSTA_HELD_MAX));
    // The station's own frames were kept: the missing one releases them all.
    rx(own[1]);
    ASSERT_EQ(delivered.size(), 201u);
    for (unsigned sn = 0; sn <= 200; sn++)
        EXPECT_EQ(delivered[sn].b[14] | delivered[sn].b[15] << 8, int(sn));
    EXPECT_EQ(sta.mib.dot11QosDiscardedFragmentCount, 0u);
}

// ---- A-MSDU ----

class Amsdu : public Rx
{
  protected:
    const bytes m1 = llc(0x0800, fill_bytes(92, 1));  // 100 bytes
    const bytes m2 = llc(0x0806, fill_bytes(93, 2));  // 101 bytes
    const bytes m3 = llc(0x86dd, fill_bytes(94, 3));  // 102 bytes
    bytes amsdu(const bytes &body, uint16_t seq = 0)
    {
        // A fragment of a larger scheme is not wanted here: each call gives one complete MPDU, and
        // callers sending several must pass rising sequence numbers.
        up_frame f;
        f.seq = seq;
        f.amsdu = true;
        f.body = body;
        return f.build();
    }
    // Only the second subframe's source can be changed, so the first stays valid. A spoofed source
    // must therefore cause the whole A-MSDU to be refused before its first subframe is delivered.
    bytes three(const bytes &sa = sta_mac)
    {
        return cat({amsdu_sub(lan_mac, sta_mac, m1, true), amsdu_sub(bcast, sa, m2, true),
                    amsdu_sub(lan_mac, sta_mac, m3, false)});
    }
};

TEST_F(Amsdu, ThreeSubframesBecomeThreeEthernetFrames)
{
    open_join();
    EXPECT_EQ(rx(amsdu(cat({three(), {0, 0}}))), -1); // trailing padding ignored
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].b, ether(lan_mac, sta_mac, 0x0800, fill_bytes(92, 1)));
    EXPECT_EQ(delivered[1].b, ether(bcast, sta_mac, 0x0806, fill_bytes(93, 2)));
    EXPECT_EQ(delivered[2].b, ether(lan_mac, sta_mac, 0x86dd, fill_bytes(94, 3)));
    for (const auto &d : delivered)
        EXPECT_EQ(d.flags & DOT11_PACKET_AMSDU, DOT11_PACKET_AMSDU);
    EXPECT_EQ(sta.mib.dot11ReceivedAMSDUCount, 1u);
    EXPECT_EQ(sta.mib.dot11ReceivedFrameCount, 3u);
    EXPECT_EQ(sta.mib.dot11ReceivedFragmentCount, 1u);
    // Each subframe has a 14-byte header and comes to 116 bytes: 114 + 2 of padding, 115 + 1, and
    // 116 with none. That makes 26 + 348 + 2 = 376 bytes for the MPDU and 350 without its QoS
    // header.
    size_t body = 26 + three().size() + 2;
    EXPECT_EQ(sta.mib.dot11ReceivedFragmentOctets, body);
    EXPECT_EQ(sta.mib.dot11ReceivedOctetsInAMSDUCount, body - 26);
}

TEST_F(Amsdu, AttackFramesAreDroppedAndCounted)
{
    open_join(DOT11_HSTA_HT | DOT11_HSTA_QOS); // not SPP capable
    // The cuts fall in the last subframe or behind it, after two or three good ones. The 8 extra
    // bytes start where a further 14-byte subframe header would, so unlike a few bytes of zero
    // padding they count as a truncated frame.
    bytes good = three();
    bytes truncated(good.begin(), good.end() - 5);
    bytes half_header = cat({good, {1, 2, 3, 4, 5, 6, 7, 8}});
    // A plaintext frame whose A-MSDU bit was flipped: its LLC/SNAP header
    // reads as a subframe's destination.
    bytes flipped = llc(0x0800, fill_bytes(200, 4));
    struct {
        const char *name;
        bytes body;
        const char *message;
    } cases[] = {
        {"spoofed source", three(unhex("0a0000000055")),
         "Discarding A-MSDU frame from STA 02:00:00:00:00:02 with subframe source 0a:00:00:00:00:55"},
        {"leading AA AA 03 00 00 00", flipped, "with initial RFC 1042 LLC/SNAP header"},
        {"truncated tail", truncated, "Discarding truncated A-MSDU frame"},
        {"half a subframe header after the last", half_header, "Discarding truncated A-MSDU frame"},
        {"no subframe at all", bytes(10, 0), "Discarding truncated A-MSDU frame"},
    };
    uint16_t seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_lines().clear();
        // Each frame takes a new sequence number, since a repeated one would be dropped by the
        // reorder window before the A-MSDU checks are reached.
        EXPECT_EQ(rx(amsdu(c.body, seq += 0x10)), -1);
        EXPECT_TRUE(logged(c.message)) << (log_lines().empty() ? "" : log_lines().back());
    }
    // Holds even for the cases that begin with valid subframes: an A-MSDU is delivered whole or
    // not at all.
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(drops(DOT11_DROP_AMSDU), 5u);
    // The five refused frames still used up their sequence numbers, so this one is next in order
    // and is delivered without waiting.
    EXPECT_EQ(rx(amsdu(good, seq += 0x10)), -1);
    EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(Amsdu, SppStationsMayStartWithAnRfc1042Destination)
{
    // With SPP A-MSDU the A-MSDU bit is protected: the check is not needed.
    open_join(DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_SPP_AMSDU_CAPABLE);
    bytes da = unhex("aaaa03000000");
    bytes body = amsdu_sub(da, sta_mac, m1, false);
    EXPECT_EQ(rx(amsdu(body)), -1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(bytes(delivered[0].b.begin(), delivered[0].b.begin() + 6), da);
}

TEST_F(Amsdu, RefusedWhenNotAcceptableUnderTkipOrFragmented)
{
    // SPP required by the BSS, which cannot do it itself: not acceptable.
    set_bss(DOT11_HMAC_SPP_AMSDU_REQUIRED, DOT11_HMAC_RSNA | DOT11_HMAC_SPP_AMSDU_CAPABLE);
    join(DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_SPP_AMSDU_REQUIRED);
    rx(amsdu(three()));
    EXPECT_TRUE(logged("Discarding unexpected A-MSDU frame from STA 02:00:00:00:00:02 with SPP "
                       "capabilities -R"));
    dot11_hmac_disassociate(&sta, 3);
    set_bss(DOT11_HMAC_SPP_AMSDU_CAPABLE, DOT11_HMAC_SPP_AMSDU_REQUIRED);
    join(DOT11_HSTA_HT | DOT11_HSTA_QOS);
    // Only the selected cipher in the MIB is changed and no key is installed, so it is this field
    // that the refusal depends on.
    sta.mib.dot11RSNAPairwiseCipherSelected = DOT11_CIPHER_TKIP;
    rx(amsdu(three()));
    EXPECT_TRUE(logged("Discarding unexpected A-MSDU frame from STA 02:00:00:00:00:02 with TKIP "
                       "cipher"));
    sta.mib.dot11RSNAPairwiseCipherSelected = 0;
    // An A-MSDU that came in two fragments.
    bytes body = three();
    // Sequence 1 in two fragments of 150 and 198 bytes. They are reassembled without complaint and
    // refused only afterwards, for being an A-MSDU.
    up_frame f;
    f.amsdu = true;
    f.seq = 0x10;
    f.more = true;
    f.body = bytes(body.begin(), body.begin() + 150);
    rx(f.build());
    f.seq = 0x11;
    f.more = false;
    f.body = bytes(body.begin() + 150, body.end());
    rx(f.build());
    EXPECT_TRUE(logged("Discarding fragmented A-MSDU frame from STA 02:00:00:00:00:02"));
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(drops(DOT11_DROP_AMSDU), 3u);
}

TEST_F(Amsdu, ProtectedAmsduDecryptsAndSplits)
{
    join();
    EXPECT_EQ(rx(protect(amsdu(three()))), -1);
    EXPECT_EQ(delivered.size(), 3u);
    // Each Ethernet frame split from the A-MSDU must carry the mark, since the host sees them
    // separately.
    for (const auto &d : delivered)
        EXPECT_EQ(d.tag.flags & DOT11_TAG_PROTECTED, DOT11_TAG_PROTECTED);
}

// ---- LLC/SNAP to Ethernet ----

TEST_F(Rx, LlcSnapBecomesAnEthernetHeader)
{
    open_join();
    // 28 bytes in all. This header is not stripped: the whole body is kept behind an Ethernet
    // length field of 28.
    bytes bridge = cat({unhex("aaaa030000f8"), be16(0x80f3), bytes(20, 1)});
    bytes netbios = cat({unhex("f0f003"), bytes(40, 2)});
    // One byte more than the 1500 that an Ethernet length field can express, and there is no SNAP
    // type to put in its place.
    bytes big_raw = cat({unhex("424203"), bytes(1498, 3)}); // 1501 bytes
    struct {
        const char *name;
        bytes body;
        bytes expect; // empty: dropped
    } cases[] = {
        {"RFC 1042", llc(0x0800, bytes(4, 9)), ether(lan_mac, sta_mac, 0x0800, bytes(4, 9))},
        {"bridge tunnel keeps a length field", bridge,
         ether(lan_mac, sta_mac, uint16_t(bridge.size()), bridge)},
        {"other LLC", netbios, ether(lan_mac, sta_mac, uint16_t(netbios.size()), netbios)},
        {"1501 bytes without SNAP", big_raw, {}},
        {"7 bytes", bytes(7, 0xaa), {}},
    };
    uint16_t seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        up_frame f;
        f.tid = -1;
        f.seq = seq += 0x10;
        f.body = c.body;
        rx(f.build());
        if (c.expect.empty()) {
            EXPECT_TRUE(delivered.empty());
            EXPECT_TRUE(logged("Discarding frame without LLC header"));
        } else {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0].b, c.expect);
        }
    }
}

TEST_F(Rx, NullFramesAreAnsweredOnlyForAssociatedStations)
{
    up_frame null;
    null.tid = 0;
    null.fc_extra = 0x0040; // QoS Null
    // Not associated yet, so the frame is dropped for the station's state and no answer is sent.
    EXPECT_EQ(rx(null.build()), -1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(drops(DOT11_DROP_STATE), 1u);
    open_join();
    EXPECT_EQ(rx(null.build()), -1);
    ASSERT_EQ(sent.size(), 1u);
    // FromDS now, to the station from the BSS.
    EXPECT_EQ(sent[0].b[0], 0xc8);
    EXPECT_EQ(sent[0].b[1], 0x02);
    EXPECT_EQ(bytes(sent[0].b.begin() + 4, sent[0].b.begin() + 10), sta_mac);
    EXPECT_EQ(bytes(sent[0].b.begin() + 10, sent[0].b.begin() + 16), bssid);
}

TEST_F(Rx, ChainedFramesAreHandledLikeFlatOnes)
{
    join();
    up_frame f;
    f.tid = 2;
    f.body = llc(0x0800, fill_bytes(600, 5));
    bytes b = protect(f.build());
    // The LLC/SNAP header straddles two fragments once the header is gone.
    EXPECT_EQ(rx(b, nullptr, {40, 300}), 0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].b, ether(lan_mac, sta_mac, 0x0800, fill_bytes(600, 5)));
}

} // namespace
