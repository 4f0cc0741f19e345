// PHY protection state on a fake clock and timer wheel, with neighbour
// beacons built by scapy.
#include "lib80211/dot11_phy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/timer.h"
#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Bits of phyState that the tests read. HT protection is a two-bit number starting at bit 8, so
// mode 3 appears as 0x300; the others are single flags.
constexpr uint32_t HT_PROTECTION_SHIFT = 8;
constexpr uint32_t RIFS = 1u << 10;
constexpr uint32_t NON_ERP_PRESENT = 1u << 16;
constexpr uint32_t ERP_PROTECTION = 1u << 17;
constexpr uint32_t BARKER = 1u << 18;
constexpr uint32_t SHORT_SLOT = 1u << 23;

// Neighbour beacons, built once by scapy: name -> frame.
const std::map<std::string, bytes> &beacons()
{
    // The map lives as long as the program, so references into it stay valid and Python runs once.
    // If the script yields nothing the map stays empty and the next call tries again.
    static std::map<std::string, bytes> frames;
    if (!frames.empty())
        return frames;
    const char *script = R"(
from scapy.all import Dot11, Dot11Beacon, Dot11Elt
def beacon(*elements):
    f = Dot11(type=0, subtype=8, addr1='ff:ff:ff:ff:ff:ff', addr2='02:00:00:00:00:09',
              addr3='02:00:00:00:00:09') / Dot11Beacon(cap=0x0401) / Dot11Elt(ID=0, info=b'nb')
    for e in elements:
        f = f / e
    return bytes(f).hex()
b_rates = Dot11Elt(ID=1, info=bytes([0x82, 0x84, 0x8b, 0x96]))
g_rates = Dot11Elt(ID=50, info=bytes([0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c]))
ds = Dot11Elt(ID=3, info=b'\x06')
def erp(bits): return Dot11Elt(ID=42, info=bytes([bits]))
def ht_op(obss): return Dot11Elt(ID=61, info=bytes([6, 0, 0x10 if obss else 0]) + bytes(19))
print('b', beacon(b_rates, ds))
print('g', beacon(b_rates, ds, erp(0), g_rates))
print('g-non-erp', beacon(b_rates, ds, erp(1), g_rates))
print('ht', beacon(b_rates, ds, erp(0), g_rates, ht_op(False)))
print('ht-obss', beacon(b_rates, ds, erp(0), g_rates, ht_op(True)))
)";
    testsupport::RunResult r = testsupport::run({"/usr/bin/python3", "-c", script});
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a reference cannot do. After a failed run the map lacks the frames, and at() in receive()
    // throws.
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string name, hex;
    // Each output line is a name and a hex string without spaces, so two extractions read one
    // frame. Two digits make one byte, for example "80" becomes 0x80.
    while (lines >> name >> hex) {
        bytes f;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            f.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        frames[name] = f;
    }
    return frames;
}

// Runs one PHY without real time: tests move time_now, the wheel fires the timers, and the ops
// table links the PHY to both the wheel and the change counter.
class Dot11Phy : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The clock must be set before the wheel is created, since the wheel takes its starting
        // time from ms(), here 1000000.
        time_now = {1000, 0};
        wheel = timetable_create(ms());
        ASSERT_NE(wheel, nullptr);
        lmac = dot11_default_lmac_mib;
        // An 802.11n radio: HT, not VHT, short slot and short preambles.
        lmac.macOptions = 1u << 15 | 1u << 24 | 1u << 28 | 1u << 13 | 1u << 14;
        dot11_phy_mib mib = dot11_default_phy_mib;
        mib.dot11StationID[5] = 1;
        mib.dot11CurrentFrequency = 6;
        dot11_phy_init(&phy, &mib, &lmac, &ops);
        // The first update brings the state in line with the radio and may report a change. The
        // counter is reset after it, so tests count from a settled state; being static, it would
        // also carry over from the previous test.
        dot11_phy_update(&phy, now());
        changes = 0;
    }
    void TearDown() override
    {
        // Cleanup comes first so that the count can show that no timer is left on the wheel, and
        // so that the wheel is not destroyed with a PHY timer still linked into it.
        dot11_phy_cleanup(&phy);
        EXPECT_EQ(timetable_count(wheel), 0u);
        timetable_destroy(wheel);
    }

    // The wheel counts in milliseconds while dot11_phy_update() takes seconds; mixing the two
    // would put the timeouts off by a factor of 1000.
    static uint32_t ms() { return uint32_t(time_now.tv_sec * 1000); }
    static uint32_t now() { return uint32_t(time_now.tv_sec); }
    // Moves the clock on second by second, firing due timers.
    void advance(unsigned seconds)
    {
        // Clock and wheel move together in steps of one second, so a callback that reads the clock
        // sees a time close to when it was due. One large jump would run it with the final time.
        for (unsigned i = 0; i < seconds; i++) {
            time_now.tv_sec++;
            timetable_set_now(wheel, ms());
            timetable_manage(wheel);
        }
    }
    void receive(const std::string &name)
    {
        // An unknown name throws from at(). Tests that call this check for scapy first, because
        // the first call runs the script.
        const bytes &f = beacons().at(name);
        dot11_phy_recv(&phy, f.data(), f.size());
    }
    // A beacon without elements: a legacy neighbour, no scapy needed.
    void receive_raw_legacy()
    {
        // 36 bytes are the 24-byte management header and the 12 bytes of fixed beacon fields:
        // timestamp, interval and capabilities. 0x80 in the first byte is type 0, subtype 8, a
        // beacon.
        bytes beacon(36);
        beacon[0] = 0x80;
        dot11_phy_recv(&phy, beacon.data(), beacon.size());
    }
    uint32_t state() const { return phy.mib.phyState; }
    unsigned ht_protection() const { return (state() >> HT_PROTECTION_SHIFT) & 3; }

    static dot11_lsta_mib station(uint32_t sta_options, uint32_t ht_options)
    {
        dot11_lsta_mib s = {};
        s.staOptions = sta_options;
        s.htVhtOptions = ht_options;
        return s;
    }

    // The wheel and the counter are static because the lambdas in ops capture nothing, as plain
    // function pointers require, and so cannot reach the fixture object.
    static inline timetable *wheel;
    static inline int changes;
    dot11_lmac_mib lmac;
    dot11_phy phy;
    const dot11_phy_ops ops = {
        [](dot11_phy *) { changes++; },
        [](dot11_phy *, timer *t, uint32_t delay, timer_cb cb) {
            timetable_schedule(wheel, t, delay, cb);
        },
        [](dot11_phy *, timer *t) { timetable_cancel(wheel, t); },
    };
};

TEST_F(Dot11Phy, QuietRadioNeedsNoProtection)
{
    // Comparing the whole dynamic mask shows that short slot is the only dynamic bit set. RIFS is
    // set at the same time, so it lies outside that mask.
    EXPECT_EQ(state() & DOT11_PHY_STATE_DYNAMIC, SHORT_SLOT);
    EXPECT_EQ(state() & RIFS, RIFS); // HT-only radio, protection mode 0
    EXPECT_FALSE(timer_ispending(&phy.timer));
}

TEST_F(Dot11Phy, LegacyNeighbourTurnsProtectionOnUntilTheTimeout)
{
    REQUIRE_PYTHON("scapy.all");
    receive("b");
    // Several bits change with this beacon, yet the callback runs once for the whole update.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(state() & ERP_PROTECTION);
    EXPECT_FALSE(state() & NON_ERP_PRESENT); // heard, not associated
    EXPECT_EQ(ht_protection(), 1u);           // no HT Operation: non-member protection
    EXPECT_FALSE(state() & RIFS);
    EXPECT_TRUE(timer_ispending(&phy.timer));

    // The beacon came at second 1000. At 1029 protection still holds, and at 1030 it ends with a
    // single further callback.
    advance(29);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(state() & ERP_PROTECTION);
    advance(1); // 30 seconds of silence
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(state() & ERP_PROTECTION);
    EXPECT_EQ(ht_protection(), 0u);
    EXPECT_TRUE(state() & RIFS);
    EXPECT_FALSE(timer_ispending(&phy.timer));
    // With the timer gone, more time passing must not report anything again.
    advance(5);
    EXPECT_EQ(changes, 2);
}

TEST_F(Dot11Phy, BeaconsOfModernNeighbours)
{
    REQUIRE_PYTHON("scapy.all");
    receive("ht");
    EXPECT_EQ(changes, 0); // 802.11g with HT, no legacy stations: nothing changes
    EXPECT_FALSE(timer_ispending(&phy.timer));

    // This neighbour has OFDM rates and a clear ERP element but no HT Operation element, so HT
    // protection rises to 1 while ERP protection stays off.
    receive("g");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(state() & ERP_PROTECTION);
    EXPECT_EQ(ht_protection(), 1u);

    // More than 30 seconds of silence drops the previous neighbour, which is the second change.
    // The next beacon then starts from an unprotected state.
    advance(31);
    EXPECT_EQ(changes, 2);
    receive("ht-obss");
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(ht_protection(), 1u);
    receive("g-non-erp"); // ERP element says a non-ERP station is there
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(state() & ERP_PROTECTION);
}

TEST_F(Dot11Phy, BeaconWithoutElements)
{
    bytes beacon(36);
    beacon[0] = 0x80;
    dot11_phy_recv(&phy, beacon.data(), beacon.size());
    // Without rates, ERP or HT elements the neighbour counts as both non-ERP and non-HT, so both
    // kinds of protection start.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(state() & ERP_PROTECTION);
    EXPECT_EQ(ht_protection(), 1u);
}

TEST_F(Dot11Phy, OtherFramesAreIgnored)
{
    // A data frame (0x08), a probe response (0x50) and a beacon cut short of its 36 fixed bytes.
    // The one-byte call below covers a length too small even for the header.
    bytes data(40), probe(40), short_beacon(30);
    data[0] = 0x08;
    probe[0] = 0x50;
    short_beacon[0] = 0x80;
    for (const bytes *f : {&data, &probe, &short_beacon})
        dot11_phy_recv(&phy, f->data(), f->size());
    dot11_phy_recv(&phy, data.data(), 1);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(timer_ispending(&phy.timer));
}

TEST_F(Dot11Phy, AssociatedLegacyStationsHoldProtection)
{
    // 802.11b: no OFDM, no short slot, no short preamble, no HT.
    dot11_lsta_mib b = station(1u << 4, 0);
    dot11_phy_associate(&phy, &b);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(state() & NON_ERP_PRESENT);
    EXPECT_TRUE(state() & ERP_PROTECTION);
    EXPECT_TRUE(state() & BARKER);
    EXPECT_FALSE(state() & SHORT_SLOT);
    // Mode 3 is for a non-HT station that is a member of this BSS; a neighbour that is merely
    // heard gives mode 1.
    EXPECT_EQ(ht_protection(), 3u);
    EXPECT_FALSE(timer_ispending(&phy.timer)); // no neighbour: the timer plays no part
    // Twice the neighbour timeout passes: protection for a member ends when it leaves, not with
    // time.
    advance(60);
    EXPECT_TRUE(state() & ERP_PROTECTION);
    dot11_phy_disassociate(&phy, &b);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(state() & DOT11_PHY_STATE_DYNAMIC, SHORT_SLOT);
}

TEST_F(Dot11Phy, TwentyMHzStationsOnAFortyMHzChannel)
{
    dot11_phy_mib mib = phy.mib;
    // The 40 MHz flag is set in a copy and handed over through tune, as a channel change would do
    // it. Mode 2 depends on it, being for 20 MHz members on a 40 MHz channel.
    mib.phyState |= DOT11_PHY_FORTY_MHZ_ACTIVATED;
    dot11_phy_tune(&phy, &mib, &lmac);
    dot11_lsta_mib n20 = station(1u << 5 | 1u << 7 | 1u << 11 | 1u << 13, 1u << 8);
    dot11_phy_associate(&phy, &n20);
    EXPECT_EQ(ht_protection(), 2u);
    // Modes 0 and 2 allow RIFS; mode 1, tested above with a legacy neighbour, does not.
    EXPECT_TRUE(state() & RIFS);
    dot11_phy_disassociate(&phy, &n20);
    EXPECT_EQ(ht_protection(), 0u);
}

TEST_F(Dot11Phy, UnmatchedDisassociateKeepsCountsAtZero)
{
    dot11_lsta_mib b = station(0, 0);
    // Were a count to fall to -1 here, the associate below would only bring it back to 0 and a
    // legacy member would go without protection.
    dot11_phy_disassociate(&phy, &b);
    EXPECT_EQ(phy.non_erp_assoc, 0);
    EXPECT_EQ(phy.non_ht_assoc, 0);
    EXPECT_EQ(changes, 0);
    dot11_phy_associate(&phy, &b);
    EXPECT_EQ(phy.non_erp_assoc, 1);
    dot11_phy_disassociate(&phy, &b);
    dot11_phy_disassociate(&phy, &b);
    EXPECT_EQ(phy.non_erp_assoc, 0);
    EXPECT_EQ(state() & DOT11_PHY_STATE_DYNAMIC, SHORT_SLOT);
}

TEST_F(Dot11Phy, TuneKeepsTheDynamicBits)
{
    receive_raw_legacy();
    uint32_t dynamic = state() & DOT11_PHY_STATE_DYNAMIC;
    dot11_phy_mib mib = phy.mib;
    // All dynamic bits are inverted in the argument, so a tune that took them from the caller
    // instead of keeping its own would fail the comparison below.
    mib.phyState ^= DOT11_PHY_STATE_DYNAMIC;
    mib.dot11CurrentFrequency = 11;
    int changes_before = changes;
    int rifs = dot11_phy_tune(&phy, &mib, &lmac);
    EXPECT_EQ(rifs, 0); // non-member protection: no RIFS
    EXPECT_EQ(state() & DOT11_PHY_STATE_DYNAMIC, dynamic);
    EXPECT_EQ(phy.mib.dot11CurrentFrequency, 11);
    EXPECT_EQ(changes, changes_before);

    // A VHT radio has no RIFS at all.
    dot11_lmac_mib vht = lmac;
    vht.macOptions |= 1u << 16;
    EXPECT_EQ(dot11_phy_tune(&phy, &mib, &vht), 0);
    EXPECT_FALSE(state() & RIFS);
}

TEST_F(Dot11Phy, RifsAloneCallsNoOne)
{
    phy.mib.phyState &= ~RIFS; // stale: protection mode 0 allows RIFS
    // The update works out RIFS afresh and sets it again, but a change in that bit alone does not
    // run the callback.
    dot11_phy_update(&phy, now());
    EXPECT_TRUE(state() & RIFS);
    EXPECT_EQ(changes, 0);
}

TEST_F(Dot11Phy, CleanupStopsTheTimer)
{
    receive_raw_legacy();
    EXPECT_TRUE(timer_ispending(&phy.timer));
    // TearDown calls cleanup a second time, so cleanup has to tolerate a PHY whose timer is
    // already stopped.
    dot11_phy_cleanup(&phy);
    EXPECT_EQ(timetable_count(wheel), 0u);
}

} // namespace
