// The high-level MAC's stations and keys: association and authorization, the
// A-MSDU limit, the buffer of frames that may not pass yet, the Block Ack
// policy, both key slots, and what disassociation and release leave behind.
#include "lib80211/dot11_hmac.h"

#include <gtest/gtest.h>

#include "dot11_hmac_testutil.h"

using namespace hmactest;

namespace
{

// Adds nothing to HmacTest; it gives the station, key and release tests a suite name apart from
// Buffer.
class Hmac : public HmacTest
{
};

TEST_F(Hmac, AmsduLimitFollowsMtuThresholdAndSuite)
{
    // The expected limit is the smaller of MTU and nonzero threshold, less a 26-byte QoS header
    // and the cipher's bytes, then capped at 3839 or 7935. With CCMP, 1500 - 26 - 16 = 1458; with
    // no protection, 4000 - 26 = 3974. An MTU of 0 sets no bound of its own, so the cap decides.
    // TKIP gives 0 whatever the sizes, which means no A-MSDU at all.
    struct {
        uint16_t mtu, threshold;
        bool protect;
        uint32_t suite;
        bool long_amsdu;
        uint16_t limit;
    } cases[] = {
        {1500, 0, true, DOT11_CIPHER_CCMP, false, 1458},
        {1500, 0, true, DOT11_CIPHER_WPA_CCMP, false, 1458},
        {1500, 0, true, DOT11_CIPHER_TKIP, false, 0},
        {1500, 0, true, DOT11_CIPHER_WPA_TKIP, true, 0},
        {1500, 0, true, 0x0aac0f00, false, 1454}, // any other suite: 46 bytes
        {0, 0, false, 0, false, 3839},
        {0, 0, false, 0, true, 7935},
        {9000, 4000, false, 0, true, 3974},
        {1500, 1600, false, 0, false, 1474}, // a threshold above the MTU does not count
        // Signed arithmetic: a threshold below the overhead gives 0, not a wrap.
        {1500, 30, true, DOT11_CIPHER_CCMP, true, 0},
        {1500, 20, false, 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mtu << "/" << c.threshold << "/" << c.limit);
        hmac.mib.dot11MaxTransmitMPDULength = c.mtu;
        hmac.mib.dot11FragmentationThreshold = c.threshold;
        // The options are assigned whole, not or-ed in, so that no flag of the previous case
        // carries over into this one.
        sta.mib.hstaOptions = (c.protect ? DOT11_HSTA_PROTECTED : 0) |
                              (c.long_amsdu ? DOT11_HSTA_MAX_AMSDU_LENGTH : 0);
        sta.mib.dot11RSNAPairwiseCipherSelected = c.suite;
        EXPECT_EQ(dot11_hmac_max_amsdu(&sta), c.limit);
        // The limit is also kept in the station. A changed MTU, threshold, option or suite reaches
        // that copy through the update, so both ways must agree.
        dot11_hmac_update_sta(&sta);
        EXPECT_EQ(sta.max_amsdu, c.limit);
    }
}

TEST_F(Hmac, OverheadsCountHeaderLlcAndCipher)
{
    struct dot11_hsta_mib m = {};
    // The overhead is what a frame grows by on its way from Ethernet to the air: a 24-byte header
    // plus 8 bytes of LLC/SNAP, less the 14-byte Ethernet header, is 18.
    EXPECT_EQ(dot11_hmac_sta_overhead(&m), 18u);
    m.hstaOptions = DOT11_HSTA_QOS | DOT11_HSTA_PROTECTED;
    m.dot11RSNAPairwiseCipherSelected = DOT11_CIPHER_CCMP;
    // QoS adds 2 bytes and CCMP 16: 18 + 2 + 16 = 36. TKIP takes 20 in place of the 16, hence 40
    // below.
    EXPECT_EQ(dot11_hmac_sta_overhead(&m), 36u);
    m.dot11RSNAPairwiseCipherSelected = DOT11_CIPHER_TKIP;
    EXPECT_EQ(dot11_hmac_sta_overhead(&m), 40u);
    // The group station counts its group suite.
    memcpy(m.dot11StationID, bcast.data(), 6);
    // The pairwise suite is still TKIP here, so a result of 40 would show that the wrong suite was
    // counted for the broadcast address.
    m.dot11RSNAGroupCipherSelected = DOT11_CIPHER_WPA_CCMP;
    EXPECT_EQ(dot11_hmac_sta_overhead(&m), 36u);
    struct dot11_hmac_mib b = {};
    b.hmacOptions = DOT11_HMAC_RSNA;
    b.dot11RSNAGroupCipherSelected = DOT11_CIPHER_CCMP;
    // The BSS-wide figure has no QoS bytes: 18 + 16 = 34, two less than for the QoS station above.
    EXPECT_EQ(dot11_hmac_group_overhead(&b), 34u);
}

TEST_F(Hmac, TuneTakesOnlyMtuThresholdQosAndAmsdu)
{
    struct dot11_hmac_mib m = {};
    m.dot11MaxTransmitMPDULength = 1400;
    m.dot11FragmentationThreshold = 700;
    m.hmacOptions = DOT11_HMAC_AMSDU_ACTIVATED; // QoS off, RSNA off
    // A counter that belongs to the running MAC; the check for 0 at the end shows that it is not
    // copied from the caller's block.
    m.dot11AssociatedStationCount = 99;
    // The old options are kept to show that just two bits follow the request. RSNA is absent from
    // the request as well, yet must keep its old value, or tuning would open a protected BSS.
    uint32_t before = hmac.mib.hmacOptions;
    dot11_hmac_tune(&hmac, &m);
    EXPECT_EQ(hmac.mib.dot11MaxTransmitMPDULength, 1400);
    EXPECT_EQ(hmac.mib.dot11FragmentationThreshold, 700);
    EXPECT_EQ(hmac.mib.hmacOptions,
              (before & ~DOT11_HMAC_QOS) | DOT11_HMAC_AMSDU_ACTIVATED);
    EXPECT_EQ(hmac.mib.dot11AssociatedStationCount, 0);
}

TEST_F(Hmac, AssociationTakesCapabilitiesOnceAndNeverForTheGroupStation)
{
    // The first argument sets options of the BSS and the second clears them. Without RSNA there is
    // no key to wait for, so association authorizes at once.
    set_bss(DOT11_HMAC_SPP_AMSDU_CAPABLE, DOT11_HMAC_RSNA);
    hmac.mib.dot11MaxTransmitMPDULength = 0; // 65535
    struct dot11_hsta_mib req = {};
    req.hstaOptions = DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_SPP_AMSDU_CAPABLE |
                      DOT11_HSTA_MAX_AMSDU_LENGTH;
    dot11_hmac_associate(&sta, &req);
    EXPECT_TRUE(logged("02:00:00:00:00:01: STA 02:00:00:00:00:02 HT QoS SPP-A-MSDU associated"));
    EXPECT_EQ(hmac.mib.dot11AssociatedStationCount, 1);
    EXPECT_EQ(sta.state & (DOT11_HSTA_ASSOCIATED | DOT11_HSTA_AUTHORIZED),
              DOT11_HSTA_ASSOCIATED | DOT11_HSTA_AUTHORIZED); // open BSS
    EXPECT_EQ(sta.mib.hstaOptions & DOT11_HSTA_PROTECTED, 0u);
    EXPECT_TRUE(sta.mib.hstaOptions & DOT11_HSTA_AMSDU_ACTIVATED);
    // One bit for each of the 16 TIDs. An HT station whose A-MSDU use is acceptable starts with
    // all of them set.
    EXPECT_EQ(sta.amsdu_enabled, 0xffff);
    // With no bound from the MTU, the station's long A-MSDU capability picks the cap of 7935
    // instead of 3839.
    EXPECT_EQ(sta.max_amsdu, 7935);

    struct dot11_hsta before = sta;
    // Empty options make a second association visible: were they taken, HT, QoS and the A-MSDU
    // flags would vanish from the station's MIB.
    req.hstaOptions = 0;
    dot11_hmac_associate(&sta, &req);
    // The group station stands for no single peer, so the request must neither mark it associated
    // nor raise the station count.
    dot11_hmac_associate(&group, &req);
    EXPECT_EQ(memcmp(&before.mib, &sta.mib, sizeof(sta.mib)), 0);
    EXPECT_EQ(hmac.mib.dot11AssociatedStationCount, 1);
    EXPECT_FALSE(group.state & DOT11_HSTA_ASSOCIATED);
}

TEST_F(Hmac, AmsduAcceptableFollowsSppRules)
{
    // SPP counts as usable when both sides are capable. If either side requires it and it is not
    // usable, A-MSDU is refused. In the last case the BSS requires SPP without being capable
    // itself, so the station's capability does not help.
    struct {
        uint32_t bss, sta;
        bool acceptable;
    } cases[] = {
        {0, 0, true},
        {DOT11_HMAC_SPP_AMSDU_CAPABLE, DOT11_HSTA_SPP_AMSDU_CAPABLE, true},
        {DOT11_HMAC_SPP_AMSDU_REQUIRED, 0, false},
        {0, DOT11_HSTA_SPP_AMSDU_REQUIRED, false},
        {DOT11_HMAC_SPP_AMSDU_CAPABLE | DOT11_HMAC_SPP_AMSDU_REQUIRED,
         DOT11_HSTA_SPP_AMSDU_CAPABLE, true},
        {DOT11_HMAC_SPP_AMSDU_REQUIRED, DOT11_HSTA_SPP_AMSDU_CAPABLE, false},
    };
    for (const auto &c : cases) {
        hmac.mib.hmacOptions = DOT11_HMAC_BSS_TYPE_AP | c.bss;
        // Capabilities are taken once per association, so each case needs a freshly initialized
        // station, released again at the end of the loop.
        dot11_hmac_init_sta(&hmac, &sta, sta_mac.data());
        associate(c.sta);
        EXPECT_EQ(bool(sta.mib.hstaOptions & DOT11_HSTA_AMSDU_ACTIVATED), c.acceptable)
            << c.bss << "/" << c.sta;
        // The activated flag says that A-MSDU would be acceptable; the per-TID bits also need HT,
        // so they stay 0 even in the accepted cases.
        EXPECT_EQ(sta.amsdu_enabled, 0); // not HT
        dot11_hmac_release_sta(&sta);
    }
}

// ---- buffered frames ----

class Buffer : public HmacTest
{
  protected:
    // Builds a non-QoS IPv4 data frame. The value in seq is the whole Sequence Control field, with
    // the fragment number in the low four bits, so consecutive frames differ by 0x10. The payload
    // repeats tag_byte, which lets a test recognize a delivered frame by its last byte.
    bytes frame(uint16_t seq, uint8_t tag_byte)
    {
        up_frame f;
        f.tid = -1;
        f.seq = seq;
        f.body = llc(0x0800, bytes(40, tag_byte));
        return f.build();
    }
};

TEST_F(Buffer, SeventeenthFrameDropsTheOldest)
{
    set_bss(0, DOT11_HMAC_RSNA);
    // Frames with tags 0 to 16 arrive. A result of -1 means that the caller has nothing to
    // deliver: the MAC has kept the frame or dropped it.
    for (unsigned i = 0; i < 17; i++)
        EXPECT_EQ(rx(frame(uint16_t(i << 4), uint8_t(i))), -1);
    EXPECT_EQ(sta.buffered.count, 16u);
    EXPECT_TRUE(logged("Buffering frame from unassociated STA 02:00:00:00:00:02"));
    EXPECT_TRUE(logged("Discarding frame from unassociated STA 02:00:00:00:00:02 age 0 ms"));
    // In an open BSS this also authorizes the station, so the buffered frames are delivered within
    // the call, oldest first.
    associate();
    ASSERT_EQ(delivered.size(), 16u);
    EXPECT_EQ(delivered.front().b.back(), 1); // frame 0 went
    EXPECT_EQ(delivered.back().b.back(), 16);
    EXPECT_TRUE(logged("Processing buffered frame from STA 02:00:00:00:00:02 age 0 ms"));
}

TEST_F(Buffer, TimerDropsFramesOfOneSecondAndWaitsForTheRest)
{
    set_bss(0, DOT11_HMAC_RSNA);
    rx(frame(0x10, 1));
    advance(600);
    rx(frame(0x20, 2));
    // The second frame does not restart the timer. It runs for the oldest frame, or a steady
    // stream of arrivals could postpone the expiry without end.
    ASSERT_EQ(timer_starts, (std::vector<uint32_t>{1000}));
    advance(400); // the first frame is 1000 ms old
    EXPECT_EQ(sta.buffered.count, 1u);
    EXPECT_TRUE(logged("age 1000 ms"));
    // The second frame is 400 ms old: the timer waits 600 ms more.
    EXPECT_EQ(timer_starts, (std::vector<uint32_t>{1000, 600}));
    // The second frame is now 999 ms old and must stay; one more millisecond brings it to the
    // limit.
    advance(599);
    EXPECT_EQ(sta.buffered.count, 1u);
    advance(1);
    EXPECT_EQ(sta.buffered.count, 0u);
    // Frames that expire in the buffer are counted under the buffer's own drop reason, one for
    // each of the two.
    EXPECT_EQ(drops(DOT11_DROP_BUFFER), 2u);
}

TEST_F(Buffer, IpFrameOfUnauthorizedStationWaitsWhileEapolPasses)
{
    // The BSS is left protected here, so the station is associated but not authorized until a
    // pairwise key is activated.
    associate(DOT11_HSTA_QOS);
    // EAPOL before any key: delivered, unprotected.
    up_frame e;
    e.tid = -1;
    e.body = llc(0x888e, bytes(99, 3));
    EXPECT_EQ(rx(e.build()), 0);
    ASSERT_EQ(delivered.size(), 1u);
    // A protected IPv4 frame waits for authorization.
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk.data(), tk.size()), 0);
    // The station's end of the same key. It is a cipher of its own, because sender and receiver
    // each keep their own packet number state.
    ASSERT_EQ(dot11_cipher_init(&sta_cipher, tk.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
    up_frame ip;
    ip.tid = -1;
    ip.seq = 0x10;
    ip.body = llc(0x0800, bytes(60, 4));
    // Installing the key is enough to decrypt the frame. What holds it back is the missing
    // authorization, which comes with activation.
    EXPECT_EQ(rx(protect(ip.build())), -1);
    EXPECT_TRUE(logged("Buffering frame from unauthorized STA 02:00:00:00:00:02"));
    EXPECT_EQ(delivered.size(), 1u);
    dot11_hmac_activate_key(&sta);
    ASSERT_EQ(delivered.size(), 2u);
    // The buffered frame comes out as Ethernet: the LLC/SNAP header is gone, and the addresses are
    // the final destination and the station.
    EXPECT_EQ(delivered[1].b, ether(lan_mac, sta_mac, 0x0800, bytes(60, 4)));
}

TEST_F(Buffer, ReleaseReplaysADetachedQueueOnce)
{
    // Buffered while unassociated (the key came first, as in a fast
    // transition), then associated in a protected BSS: the frames run the
    // chain and wait once more, for authorization.
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk.data(), tk.size()), 0);
    ASSERT_EQ(dot11_cipher_init(&sta_cipher, tk.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
    up_frame f;
    f.tid = -1;
    f.body = llc(0x0800, bytes(30, 5));
    for (unsigned i = 0; i < 3; i++) {
        f.seq = uint16_t(i << 4);
        EXPECT_EQ(rx(protect(f.build())), -1);
    }
    EXPECT_EQ(sta.buffered.count, 3u);
    associate(DOT11_HSTA_QOS);
    // The count is again 3 because each frame was taken off and put back. The replay works on a
    // detached queue, as a loop until the live buffer is empty would meet the same frames again
    // and not end.
    EXPECT_EQ(sta.buffered.count, 3u);
    EXPECT_TRUE(logged("Buffering frame from unauthorized STA"));
    EXPECT_TRUE(delivered.empty());
    dot11_hmac_activate_key(&sta);
    EXPECT_EQ(delivered.size(), 3u);
    EXPECT_EQ(sta.buffered.count, 0u);
}

TEST_F(Buffer, PlaintextNeverPassesAProtectedBss)
{
    // Forged plaintext from an unassociated station is not buffered; a
    // protected frame is, and only it reaches the network after the key.
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk.data(), tk.size()), 0);
    ASSERT_EQ(dot11_cipher_init(&sta_cipher, tk.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
    up_frame plain;
    plain.tid = -1;
    plain.body = llc(0x0800, bytes(20, 6));
    // An installed key does not let plaintext through, and the unassociated state does not divert
    // it into the buffer. If it were buffered, the later authorization would carry it to the
    // network.
    EXPECT_EQ(rx(plain.build()), -1);
    EXPECT_TRUE(logged("Dropping unencrypted data from STA 02:00:00:00:00:02 ethertype=0800"));
    EXPECT_EQ(sta.buffered.count, 0u);
    up_frame prot = plain;
    // The protected copy gets its own sequence number, so that it stands as a new frame and not as
    // a repeat of the plaintext one.
    prot.seq = 0x10;
    EXPECT_EQ(rx(protect(prot.build())), -1);
    EXPECT_EQ(sta.buffered.count, 1u);
    associate(DOT11_HSTA_QOS);
    // Plaintext after association but before authorization: dropped, not buffered.
    plain.seq = 0x20;
    EXPECT_EQ(rx(plain.build()), -1);
    // One plaintext frame before association and one after it. The buffer still holds just the
    // protected frame.
    EXPECT_EQ(drops(DOT11_DROP_UNPROTECTED), 2u);
    EXPECT_EQ(sta.buffered.count, 1u);
    dot11_hmac_activate_key(&sta);
    ASSERT_EQ(delivered.size(), 1u);
    // The tag records that the frame arrived encrypted, and it must survive the wait in the
    // buffer.
    EXPECT_EQ(delivered[0].tag.flags & DOT11_TAG_PROTECTED, DOT11_TAG_PROTECTED);
    // And after authorization.
    plain.seq = 0x30;
    EXPECT_EQ(rx(plain.build()), -1);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(drops(DOT11_DROP_UNPROTECTED), 3u);
}

// ---- keys ----

TEST_F(Hmac, GroupKeysTakeIndexOneOrTwoAndAuthorize)
{
    // Cleared so that EINVAL can come only from the rejected call and not from an earlier failure.
    errno = 0;
    EXPECT_EQ(dot11_hmac_install_key(&group, DOT11_CIPHER_CCMP, 3, tk.data(), 16), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(logged("Invalid key index 3"));
    EXPECT_FALSE(group.state & DOT11_HSTA_AUTHORIZED);
    EXPECT_EQ(dot11_hmac_install_key(&group, DOT11_CIPHER_CCMP, 2, tk.data(), 16), 0);
    // Group key IDs 1 and 2 map to slots 0 and 1, so key 2 makes slot 1 the active one. A group
    // key has no separate activation step: installing it also authorizes multicast.
    EXPECT_EQ(group.state & DOT11_HSTA_KEY_SLOT, 1);
    EXPECT_TRUE(group.state & DOT11_HSTA_AUTHORIZED);
    EXPECT_EQ(hmac.mib.dot11RSNAGroupCipherSelected, DOT11_CIPHER_CCMP);
    EXPECT_TRUE(logged("Installing CCMP multicast key #2"));
    EXPECT_TRUE(logged("Multicast traffic authorized"));
    // A start value other than 0 shows that the call stores the packet number, which is 0 because
    // nothing has been sent under this key.
    uint64_t seq = 7;
    EXPECT_EQ(dot11_hmac_get_key_seq(&group, 2, &seq), 0);
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(dot11_hmac_get_key_seq(&group, 1, &seq), -1);
    EXPECT_EQ(seq, 0u);
    dot11_hmac_remove_key(&group, 2);
    EXPECT_TRUE(logged("Removing CCMP multicast key #2"));
    EXPECT_FALSE(group.cipher[1].installed);
}

TEST_F(Hmac, BadKeyLeavesTheSlotCleared)
{
    associate();
    // A new pairwise key goes into the slot that is not active, here slot 1. Five bytes are too
    // short for CCMP; the second attempt has a good length but an unknown suite. Neither may leave
    // a slot that looks usable.
    EXPECT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk.data(), 5), -1);
    EXPECT_FALSE(sta.cipher[1].installed);
    EXPECT_EQ(dot11_hmac_install_key(&sta, 0x12345678, 0, tk.data(), 16), -1);
    EXPECT_FALSE(sta.cipher[1].installed);
}

TEST_F(Hmac, UnicastKeyWaitsForActivationBeforeTransmit)
{
    associate();
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk.data(), 16), 0);
    EXPECT_TRUE(logged("Installing CCMP unicast key #0 for STA 02:00:00:00:00:02"));
    ASSERT_EQ(dot11_cipher_init(&sta_cipher, tk.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
    // Receive finds it by key ID.
    up_frame e;
    e.body = llc(0x888e, bytes(10, 1));
    // The station may encrypt as soon as it has the key, before this side has activated its own,
    // so reception must already work.
    EXPECT_EQ(rx(protect(e.build())), 0);
    // Transmit does not use it: EAPOL leaves in the clear, other data not at all.
    EXPECT_EQ(tx(ether(sta_mac, lan_mac, 0x888e, bytes(10, 2))), 0);
    ASSERT_EQ(sent.size(), 1u);
    // Bit 0x40 in the second Frame Control byte is the Protected Frame flag.
    EXPECT_EQ(sent[0].b[1] & 0x40, 0);
    uint64_t seq;
    // The sequence is read from the active key. An installed key that waits for activation does
    // not count, so the call fails.
    EXPECT_EQ(dot11_hmac_get_key_seq(&sta, 0, &seq), -1);
    dot11_hmac_activate_key(&sta);
    EXPECT_TRUE(logged("Activating CCMP unicast key #0 for STA 02:00:00:00:00:02"));
    EXPECT_TRUE(logged("STA 02:00:00:00:00:02 authorized"));
    EXPECT_EQ(tx(ether(sta_mac, lan_mac, 0x888e, bytes(10, 3))), 0);
    EXPECT_EQ(sent[1].b[1] & 0x40, 0x40);
    EXPECT_EQ(dot11_hmac_get_key_seq(&sta, 0, &seq), 0);
    // One frame has gone out under the key, so the packet number has moved from 0 to 1. The
    // earlier plaintext EAPOL frame did not use one.
    EXPECT_EQ(seq, 1u);
    dot11_hmac_remove_key(&sta, 0);
    EXPECT_TRUE(logged("Removing CCMP unicast key #0 for STA 02:00:00:00:00:02"));
}

TEST_F(Hmac, RekeyDecryptsWithEitherKeyUntilActivation)
{
    // After this the first key is active, and the key installed next takes the other slot without
    // disturbing it.
    join();
    struct dot11_cipher next = {};
    ASSERT_EQ(dot11_cipher_init(&next, tk2.data(), 16, 0, DOT11_CIPHER_CCMP, false), 0);
    ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk2.data(), 16), 0);
    up_frame f;
    f.body = llc(0x0800, bytes(50, 1));
    // The two senders count packet numbers separately, so the new key's first frame has a lower
    // number than later ones under the old key. Each slot therefore needs its own replay state, or
    // one key's traffic would look like a replay under the other.
    EXPECT_EQ(rx(protect(f.build(), &sta_cipher)), 0); // old key
    f.seq = 0x10;
    EXPECT_EQ(rx(protect(f.build(), &next)), 0); // new key, tried first
    f.seq = 0x20;
    EXPECT_EQ(rx(protect(f.build(), &sta_cipher)), 0);
    // A frame under the old key is no error of the new one.
    EXPECT_EQ(sta.cipher[0].stats.dot11RSNAStatsCCMPDecryptErrors +
                  sta.cipher[1].stats.dot11RSNAStatsCCMPDecryptErrors,
              0u);
    EXPECT_EQ(sta.mib.dot11RSNAStatsCCMPDecryptErrors, 0u);
    dot11_hmac_activate_key(&sta);
    f.seq = 0x30;
    // Activation ends the overlap. With a single key left to try, the failure is now a real
    // decrypt error, counted once for the station and once for the BSS.
    EXPECT_EQ(rx(protect(f.build(), &sta_cipher)), -1); // old key gone
    EXPECT_EQ(sta.mib.dot11RSNAStatsCCMPDecryptErrors, 1u);
    EXPECT_EQ(hmac.mib.dot11RSNAStatsCCMPDecryptErrors, 1u);
    // The frame that failed left its sequence number open: the next one
    // waits for it until the reorder timer gives up.
    f.seq = 0x40;
    // Numbers 0, 1 and 2 were delivered and 3 was lost to the old key, so number 4 is decrypted
    // but held in the reorder queue.
    EXPECT_EQ(rx(protect(f.build(), &next)), -1);
    EXPECT_EQ(delivered.size(), 3u);
    advance(DOT11_HSTA_REORDER_MS);
    EXPECT_EQ(delivered.size(), 4u);
    // Giving up on number 3 counts it as discarded.
    EXPECT_EQ(sta.mib.dot11QosDiscardedFragmentCount, 1u);
    dot11_cipher_clear(&next);
}

TEST_F(Hmac, DisassociationWipesPairwiseKeysSoTheNextHandshakeStartsInTheClear)
{
    join();
    // Deauthorization, key removal and the lower station count all come from this one call, and
    // the reason is stored for both the station and the BSS.
    dot11_hmac_disassociate(&sta, 8);
    EXPECT_TRUE(logged("STA 02:00:00:00:00:02 deauthorized"));
    EXPECT_TRUE(logged("STA 02:00:00:00:00:02 disassociated"));
    EXPECT_EQ(sta.mib.dot11DisassociateReason, 8);
    EXPECT_EQ(hmac.mib.dot11DisassociateReason, 8);
    EXPECT_EQ(hmac.mib.dot11AssociatedStationCount, 0);
    EXPECT_FALSE(sta.cipher[0].installed || sta.cipher[1].installed);
    EXPECT_EQ(sta.mib.dot11RSNAPairwiseCipherSelected, 0u);
    associate();
    // If an old key had survived, this first handshake message would be encrypted with it, and a
    // station that has dropped its keys could not read it.
    EXPECT_EQ(tx(ether(sta_mac, lan_mac, 0x888e, bytes(95, 1))), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].b[1] & 0x40, 0) << "message 1 must go out in the clear";
}

// ---- Block Ack policy ----

bytes addba_req(unsigned tid, unsigned size, bool amsdu)
{
    // Bit 0 allows A-MSDU, bit 1 asks for immediate Block Ack, the TID starts at bit 2 and the
    // buffer size at bit 6. TID 5 with size 32 gives 0x0816. The largest size, 1023, still fits in
    // the 16 bits.
    uint16_t params = uint16_t((amsdu ? 1 : 0) | 2 | tid << 2 | size << 6);
    return cat({le16(0x00d0), le16(0), bssid, sta_mac, bssid, le16(0x10), {3, 0, 1},
                le16(params), le16(0), le16(0)});
}

// The mirror of the request: action code 1 and a status of 0 for success before the parameters,
// with a fixed buffer size of 64. A-MSDU support is what the tests vary.
bytes addba_resp(unsigned tid, bool amsdu)
{
    uint16_t params = uint16_t((amsdu ? 1 : 0) | 2 | tid << 2 | 64 << 6);
    return cat({le16(0x00d0), le16(0), bssid, sta_mac, bssid, le16(0x20), {3, 1, 1}, le16(0),
                le16(params), le16(0)});
}

bytes delba(unsigned tid)
{
    // Here the TID sits in the top four bits, unlike in the ADDBA frames. The initiator bit below
    // it is clear, so the station speaks as the recipient of the access point's data.
    return cat({le16(0x00d0), le16(0), bssid, sta_mac, bssid, le16(0x30), {3, 2},
                le16(uint16_t(tid << 12)), le16(1)});
}

TEST_F(Hmac, AddbaRequestSetsTheWindowCappedAt256)
{
    // Size 0 states no preference and gives 64; 1023 is cut to 256; sizes between are taken as
    // they are.
    struct {
        unsigned tid, size, window;
    } cases[] = {{0, 0, 64}, {5, 32, 32}, {15, 256, 256}, {7, 1023, 256}};
    associate();
    for (const auto &c : cases) {
        // The policy is applied while the frame passes through. The result is -1 because a
        // management frame goes to the MLME and not to the network.
        EXPECT_EQ(rx(addba_req(c.tid, c.size, false)), -1);
        EXPECT_EQ(sta.reorder_size[c.tid], c.window);
        char text[96];
        snprintf(text, sizeof(text), "window size set to %u on TID %u for STA", c.window, c.tid);
        EXPECT_TRUE(logged(text)) << text;
    }
    EXPECT_EQ(mlme.size(), 4u);
    EXPECT_EQ(sta.mib.dot11ReceivedFrameCount, 4u);
    // One byte short of the Block Ack Starting Sequence Control: no change.
    bytes short_req = addba_req(3, 16, false);
    short_req.pop_back();
    rx(short_req);
    // TID 3 keeps its initial 64; a change to 16 would mean that a truncated request had been
    // acted on.
    EXPECT_EQ(sta.reorder_size[3], 64);
}

TEST_F(Hmac, AddbaResponseAndDelbaDecideAmsduPerTid)
{
    set_bss(DOT11_HMAC_AMSDU_ACTIVATED, 0);
    associate();
    ASSERT_EQ(sta.amsdu_enabled, 0xffff);
    rx(addba_resp(2, false)); // A-MPDU without A-MSDU inside
    // The mask has one bit per TID: 1 << 2 is 4. Other TIDs keep their own setting, as each has
    // its own agreement.
    EXPECT_EQ(sta.amsdu_enabled & 4, 0);
    EXPECT_TRUE(logged("A-MSDU in A-MPDU aggregation disabled on TID 2"));
    rx(addba_resp(2, true));
    EXPECT_EQ(sta.amsdu_enabled & 4, 4);
    EXPECT_TRUE(logged("A-MSDU in A-MPDU aggregation supported on TID 2"));
    EXPECT_TRUE(logged("A-MSDU in A-MPDU aggregation enabled on TID 2"));
    rx(addba_resp(3, false));
    EXPECT_EQ(sta.amsdu_enabled & 8, 0);
    rx(delba(3)); // no agreement: A-MSDU alone again
    EXPECT_EQ(sta.amsdu_enabled & 8, 8);
    // The highest TID checks the edges of both encodings: 15 << 12 still fits in the DELBA field,
    // and 1 << 15 is the top bit of the mask.
    rx(delba(15));
    EXPECT_EQ(sta.amsdu_enabled & 0x8000, 0x8000);
}

// ---- release ----

TEST_F(Hmac, ReleaseEmptiesEveryQueueAndWipesTheKeys)
{
    join();
    // Reorder queue, fragment queue, A-MSDU accumulator and buffer all hold frames.
    up_frame f;
    f.body = llc(0x0800, bytes(30, 1));
    // Number 0 passes, while 3 and 5 wait for the missing numbers before them. That fills the
    // reorder queue of TID 0 and leaves its timer running.
    for (uint16_t seq : {0x00, 0x30, 0x50}) {
        f.seq = seq;
        rx(protect(f.build()));
    }
    f.tid = -1;
    f.seq = 0x100;
    // A first fragment with more to follow. Without a TID it goes to defragmentation entry 16,
    // after the 16 entries for the TIDs.
    f.more = true;
    rx(protect(f.build()));
    set_bss(DOT11_HMAC_AMSDU_ACTIVATED, 0);
    // Sent with TID 1, the frame stays in that TID's accumulator to wait for others to be
    // aggregated with it.
    tx(ether(sta_mac, lan_mac, 0x0800, bytes(100, 1)), 1);
    // The group station holds a fragment too (it is never associated).
    dot11_hmac_init_sta(&hmac, &group, bcast.data());
    ASSERT_EQ(dot11_hmac_install_key(&group, DOT11_CIPHER_CCMP, 1, tk.data(), 16), 0);
    ASSERT_GT(pool->info.memUsedObjects, 0u);
    EXPECT_GT(sta.reorder[0].count, 0u);
    EXPECT_FALSE(packet_queue_empty(&sta.defrag[16].frags.queue));
    EXPECT_NE(sta.amsdu_accums[1], nullptr);

    dot11_hmac_release_sta(&sta);
    dot11_hmac_release_sta(&group);
    EXPECT_EQ(pool->info.memUsedObjects, 0u);
    // A timer left in the table would later fire with a pointer into a station that has been
    // released.
    EXPECT_EQ(timetable_count(tt), 0u);
    // The whole cipher structure is compared, not just its installed flag, so key material left in
    // memory would fail the test.
    const uint8_t zero[sizeof(struct dot11_cipher)] = {};
    EXPECT_EQ(memcmp(&sta.cipher[0], zero, sizeof(zero)), 0);
    EXPECT_EQ(memcmp(&sta.cipher[1], zero, sizeof(zero)), 0);
    EXPECT_EQ(memcmp(&group.cipher[0], zero, sizeof(zero)), 0);
}

TEST_F(Hmac, ReleaseAlsoTakesFragmentsOfTheGroupStation)
{
    // Client role: group traffic comes FromDS to a group address.
    hmac.mib.hmacOptions &= ~(DOT11_HMAC_BSS_TYPE_AP | DOT11_HMAC_RSNA);
    dot11_hmac_init_sta(&hmac, &group, bcast.data());
    // Frame Control 0x0608 is a data frame with FromDS and More Fragments set. In this direction
    // the addresses are destination, BSSID and source. Sequence Control 0x70 is number 7, fragment
    // 0, so the frame must wait for the rest.
    bytes h = cat({le16(0x0608), le16(0), bcast, bssid, lan_mac, le16(0x70)});
    EXPECT_EQ(rx(cat({h, llc(0x0800, bytes(40, 1))}), &group), -1);
    EXPECT_EQ(group.defrag[16].frags.count, 1u);
    dot11_hmac_release_sta(&group);
    // The group station is never associated, so its fragments must be freed by the release itself
    // and not depend on a disassociation step.
    EXPECT_EQ(pool->info.memUsedObjects, 0u);
}

} // namespace
