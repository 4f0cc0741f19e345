// The nl80211 backend on the simulated radio: capability records from the
// kernel's bands, channel and power changes, events, BSSes with their
// beacons and channel moves, stations and keys.  The fake kernel records
// every request, so each case checks what reached "the kernel".
#include "vtrddrv/vtrd_drv_nl80211.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib_tables.h"
#include "libcommon/clock.h"
#include "libcommon/netdev.h"
#include "libcommon/packet.h"
#include "testsupport/log_capture.h"
#include "sim_radio.h"

using testsupport::LogCapture;

using simradio::Bytes;
using simradio::Mac;

namespace
{

// Runs the nl80211 backend against the simulated radio and checks three things after each
// operation: the driver's own MIBs, the requests and state recorded by the fake kernel, and the
// log. The fixture supplies a private network namespace and a packet pool; a test then builds the
// radio with start(), or the radio and the driver with create(), and calls the driver through its
// ops table. The order of calls follows the driver's life: tune a channel, allocate a BSS, start
// it, then add stations and keys. Faults are planted in the fake kernel to show what the driver
// keeps or undoes when a request fails.
constexpr uint32_t MAC_OFDM = 1u << 13, MAC_ERP = 1u << 14, MAC_HT = 1u << 15, MAC_VHT = 1u << 16;
constexpr uint32_t MAC_HR = 1u << 12, MAC_SHORT_PREAMBLE = 1u << 24, MAC_UAPSD = 1u << 22;

// A beacon template: header, fixed fields, SSID, rates, DS, TIM, then `tail`
// elements, padded with vendor elements to `length` bytes when given.
Bytes beacon(const std::string &ssid, const Mac &bssid, size_t length = 0)
{
    // Timestamp, beacon interval and capability, 8, 2 and 2 bytes. The 100 is the interval's low
    // byte, which start_vif has to read back from the template.
    Bytes body(12, 0);
    body[8] = 100;
    body.push_back(0);
    body.push_back(uint8_t(ssid.size()));
    for (char c : ssid)
        body.push_back(uint8_t(c));
    // In order: rates, DS with channel 36, a TIM with DTIM period 1, and an ERP element. The DS
    // element says 36 whatever channel a test tunes to.
    for (uint8_t b : {1, 4, 0x82, 0x84, 0x8b, 0x96, 3, 1, 36, 5, 4, 0, 1, 0, 0, 42, 1, 0})
        body.push_back(b);
    Bytes f = simradio::dot11(simradio::FC_BEACON, simradio::broadcast, bssid, bssid, body);
    // An element takes its two header bytes and up to 255 more: a gap of 300 is filled by one of
    // 257 bytes and one of 43. The length must not leave a gap of a single byte, which no element
    // can fill.
    while (length && f.size() < length) {
        size_t n = std::min<size_t>(length - f.size() - 2, 255);
        f.push_back(221);
        f.push_back(uint8_t(n));
        for (size_t k = 0; k < n; k++)
            f.push_back(0x5a);
    }
    return f;
}

// What the kernel should receive as beacon head and tail joined, since it makes the TIM itself.
// The offset is fixed at 51 bytes, so this fits templates with a four-character SSID.
Bytes tim_less(const Bytes &b)
{
    // The TIM element sits right behind the DS element of beacon().
    size_t tim = 24 + 12 + 2 + 4 + 6 + 3; // header, fixed, SSID "test", rates, DS
    return simradio::concat(Bytes(b.begin(), b.begin() + long(tim)),
                            Bytes(b.begin() + long(tim) + 6, b.end()));
}

// Holds one packet for the length of a scope, and has to go before its pool does. It must not be
// copied, because both objects would release the same packet.
struct Packet {
    struct packet *p = nullptr;
    Packet(struct mempool *pool, const Bytes &b)
    {
        p = packet_alloc(pool, b.size());
        memcpy(p->data, b.data(), b.size());
    }
    ~Packet() { packet_release(p); }
    operator const struct packet *() const { return p; }
};

// Owns what the tests share and takes it down in reverse order of need. The driver goes before the
// radio, whose transport its netlink handles use; the radio goes before the namespace its
// interfaces live in. The pool comes last, because the driver may hold beacon copies from it until
// it is destroyed, and its count must then be zero.
class Nl80211Drv : public ::testing::Test
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::optional<simradio::Radio> radio;
    struct mempool *pool = nullptr;
    struct vtrd_drv *drv = nullptr;
    LogCapture log{LOG_DEBUG4};

    void SetUp() override
    {
        REQUIRE_ROOT();
        time_update();
        ns.emplace();
        ASSERT_TRUE(ns->ok());
        pool = packet_pool_create(nullptr);
    }

    void TearDown() override
    {
        // Tests that destroy the driver themselves set drv to null, or it would be destroyed
        // twice.
        if (drv)
            drv->ops.destroy(drv);
        radio.reset();
        ns.reset();
        // Null when SetUp() stopped at an assertion before making the pool, since gtest calls
        // TearDown() even then.
        if (pool) {
            EXPECT_EQ(pool->info.memUsedObjects, 0u) << "packets leaked";
            mempool_put(pool);
        }
    }

    void start(simradio::Options o = {})
    {
        radio.emplace(std::move(o));
        ASSERT_TRUE(radio->ok()) << radio->error();
    }

    void create(simradio::Options o = {})
    {
        start(std::move(o));
        // -1 leaves the choice of band to the driver; CreationRefusals passes band numbers.
        drv = vtrd_drv_nl80211_create(radio->ifindex(), -1);
        ASSERT_NE(drv, nullptr) << strerror(errno);
    }

    // Gives tests the backend's private state, such as the BSS table and the busy flag. The cast
    // needs struct vtrd_drv to be the first member of the backend's struct.
    struct vtrd_drv_nl80211 *nl() { return reinterpret_cast<struct vtrd_drv_nl80211 *>(drv); }
    fake80211::Kernel &kernel() { return radio->kernel; }
    unsigned bss(size_t i) { return radio->bss_ifindexes()[i]; }

    // Tunes the radio to `channel` through set_channel.
    int tune(unsigned channel, char env = ' ')
    {
        // Starts from the driver's present values, so nothing but the channel and the environment
        // differs. The environment is the third character of the country string; a plain tune()
        // after tune(36, 'I') puts it back to a blank.
        struct dot11_phy_mib phy = drv->phy;
        phy.dot11CurrentFrequency = uint8_t(channel);
        phy.dot11CountryString[2] = env;
        return drv->ops.set_channel(drv, &phy);
    }

    // A started BSS on BSS interface 0 on channel 36.
    void start_bss(const Bytes &template_bytes)
    {
        ASSERT_EQ(tune(36), 0);
        ASSERT_EQ(drv->ops.alloc_bss(drv, bss(0)), 0);
        struct dot11_lmac_mib lmac = drv->lmac;
        // Released at the end of this function, so whatever the driver needs of the template later
        // it must hold itself.
        Packet b(pool, template_bytes);
        ASSERT_EQ(drv->ops.start_vif(drv, bss(0), &lmac, b), 0);
    }
};

TEST_F(Nl80211Drv, CapabilitiesFollowTheRadiosBands)
{
    struct Case {
        const char *what;
        bool only24;  // a 2.4 GHz radio
        bool station; // a station of the radio is associated on channel 6
        // In units of 500 kbit/s: 2 is 1 Mbit/s, 11 is 5.5 and 108 is 54.
        uint8_t rates[12];
        unsigned nrates;
        // Bits named in neither mask are not checked; the third row leaves short preamble open in
        // this way.
        uint32_t set, clear; // macOptions bits
        unsigned phy_type, channel;
        struct dot11_triplet first;
    } cases[] = {
        {"dual band",
         false,
         false,
         {12, 18, 24, 36, 48, 72, 96, 108},
         8,
         MAC_OFDM | MAC_HT | MAC_VHT | MAC_UAPSD,
         MAC_ERP | MAC_HR | MAC_SHORT_PREAMBLE,
         9,
         0,
         {1, 13, 2000}},
        {"2.4 GHz only",
         true,
         false,
         {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108},
         12,
         MAC_OFDM | MAC_ERP | MAC_HR | MAC_HT | MAC_SHORT_PREAMBLE,
         MAC_VHT,
         7,
         0,
         {1, 13, 2000}},
        {"station on channel 6",
         false,
         true,
         {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108},
         12,
         MAC_OFDM | MAC_ERP | MAC_HR | MAC_HT,
         MAC_VHT,
         7,
         6,
         {1, 13, 2000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simradio::Options o;
        if (c.only24)
            o.wiphy.bands.erase(NL80211_BAND_5GHZ);
        start(o);
        // Must come before the driver is made, which reads the kernel's state at that moment. The
        // interface is on the same wiphy, and its channel 6 (2437 MHz) ties a dual-band radio to
        // the 2.4 GHz rates and to that channel. Index 900 exists in the fake kernel without a
        // real device.
        if (c.station)
            kernel().add_interface(900, "sta0", 0, NL80211_IFTYPE_STATION).chandef =
                fake80211::Chandef{1, 2437, 2437, 0};
        drv = vtrd_drv_nl80211_create(radio->ifindex(), -1);
        ASSERT_NE(drv, nullptr);
        EXPECT_EQ(drv->lmac.rateCount, c.nrates);
        EXPECT_EQ(memcmp(drv->lmac.dot11OperationalRateSet, c.rates, c.nrates), 0);
        EXPECT_EQ(drv->lmac.macOptions & c.set, c.set);
        EXPECT_EQ(drv->lmac.macOptions & c.clear, 0u);
        // The PHY type sits in bits 4 to 7. The table expects 9 where VHT is offered and 7 where
        // it stops at HT.
        EXPECT_EQ((drv->phy.phyState >> 4) & 15, c.phy_type);
        EXPECT_EQ(drv->phy.dot11CurrentFrequency, c.channel);
        EXPECT_EQ(drv->phy.dot11CurrentChannelCenterFrequencyIndex0, c.channel);
        const struct dot11_triplet &t = drv->lmac.dot11MultiDomainCapability[0];
        EXPECT_EQ(t.firstChannel, c.first.firstChannel);
        EXPECT_EQ(t.numberOfChannels, c.first.numberOfChannels);
        EXPECT_EQ(t.maximumTransmitPowerLevel, c.first.maximumTransmitPowerLevel);
        // The same on every radio: identity, regulatory domain, monitor mode.
        EXPECT_EQ(memcmp(drv->phy.dot11StationID, radio->options().radio_mac.data(), 6), 0);
        EXPECT_EQ(memcmp(drv->lmac.dot11StationID, radio->options().radio_mac.data(), 6), 0);
        // Both texts follow from the default driver entry "pci:ath9k" that the radio places in
        // sysfs, so a change of that default changes them.
        EXPECT_STREQ(drv->phy.dot11ManufacturerID, "Qualcomm Atheros");
        EXPECT_STREQ(drv->phy.dot11ProductID, "mac80211/ath9k");
        EXPECT_EQ(std::string(drv->phy.dot11CountryString, 3), "DE ");
        EXPECT_EQ(std::string(drv->lmac.dot11CountryString, 3), "DE ");
        EXPECT_EQ(drv->lmac.domainOptions & 1, 1);
        EXPECT_EQ(drv->lmac.bssOptions & 0x30, 0x30); // static and dynamic SM power save
        EXPECT_EQ(kernel().iface(radio->ifindex())->iftype, unsigned(NL80211_IFTYPE_MONITOR));
        EXPECT_GE(drv->event_fd, 0);
        // The next row needs a new kernel and a new rtmon0. The driver has to go first, because
        // its handles use the radio's transport.
        drv->ops.destroy(drv);
        drv = nullptr;
        radio.reset();
    }
}

// Runs of usable channels of both bands, whichever band the radio uses.
TEST_F(Nl80211Drv, DualBandRadioHasBothBandsChannelTriplets)
{
    create();
    // A triplet counts channels, not channel numbers: {36, 4} stands for 36, 40, 44 and 48. The
    // zero row proves that the list ends there, so the indoor-only channel 169 is absent by
    // default.
    const struct dot11_triplet want[] = {{1, 13, 2000}, {36, 4, 2300}, {149, 4, 3000}, {0, 0, 0}};
    for (size_t i = 0; i < 4; i++) {
        const struct dot11_triplet &t = drv->lmac.dot11MultiDomainCapability[i];
        EXPECT_EQ(t.firstChannel, want[i].firstChannel) << i;
        EXPECT_EQ(t.numberOfChannels, want[i].numberOfChannels) << i;
        EXPECT_EQ(t.maximumTransmitPowerLevel, want[i].maximumTransmitPowerLevel) << i;
    }
}

TEST_F(Nl80211Drv, CreationRefusals)
{
    start();
    // A band beyond the radio's, or another than the one a station holds.
    errno = 0;
    // The radio's bands are numbered 0 for 2.4 GHz and 1 for 5 GHz. A number it lacks gives
    // EOPNOTSUPP, while a band that exists but is held elsewhere gives EINVAL below.
    EXPECT_EQ(vtrd_drv_nl80211_create(radio->ifindex(), 3), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(log.has("-2 Frequency band #3 out of range"));
    // 2412 MHz is channel 1, so the station holds band 0: asking for band 1 must fail and band 0
    // must still work.
    kernel().add_interface(900, "sta0", 0, NL80211_IFTYPE_STATION).chandef =
        fake80211::Chandef{1, 2412, 2412, 0};
    errno = 0;
    EXPECT_EQ(vtrd_drv_nl80211_create(radio->ifindex(), 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.has("-2 Frequency band #1 unusable"));
    drv = vtrd_drv_nl80211_create(radio->ifindex(), 0);
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(drv->phy.dot11CurrentFrequency, 0); // a chosen band keeps no channel
    drv->ops.destroy(drv);
    drv = nullptr;

    // Monitor mode refused as not permitted is no obstacle; otherwise it is.
    kernel().iface(radio->ifindex())->set_iftype_error = EPERM;
    drv = vtrd_drv_nl80211_create(radio->ifindex(), -1);
    EXPECT_NE(drv, nullptr);
    // The driver made under EPERM stays in drv for TearDown(). The creation tried now has to fail
    // and leaves nothing to destroy.
    kernel().iface(radio->ifindex())->set_iftype_error = EBUSY;
    EXPECT_EQ(vtrd_drv_nl80211_create(radio->ifindex(), -1), nullptr);
}

TEST_F(Nl80211Drv, NotAnNl80211Radio)
{
    simradio::Options o;
    o.sysfs = false;
    start(o);
    // Creating the radio may have logged already, so the silence is measured from here. The
    // refusal rests on sysfs alone: no request may reach the kernel.
    size_t lines = log.lines.size();
    EXPECT_EQ(vtrd_drv_nl80211_create(radio->ifindex(), -1), nullptr);
    EXPECT_EQ(log.lines.size(), lines);
    EXPECT_TRUE(kernel().requests.empty());
}

TEST_F(Nl80211Drv, SetChannelTunesAndTakesTheProtectionBits)
{
    create();
    ASSERT_EQ(tune(36), 0);
    ASSERT_EQ(kernel().count(NL80211_CMD_SET_CHANNEL), 1u);
    const fake80211::Request *r = kernel().last(NL80211_CMD_SET_CHANNEL);
    // In the 5 GHz band the frequency is 5000 + 5 * channel, so 36 gives 5180 MHz.
    EXPECT_EQ(r->find(NL80211_ATTR_WIPHY_FREQ)->u32(), 5180u);
    EXPECT_EQ(drv->phy.dot11CurrentFrequency, 36);
    EXPECT_EQ(kernel().iface(radio->ifindex())->chandef->freq, 5180u);

    // The same channel with new protection bits sends nothing.
    size_t sent = kernel().requests.size();
    // A copy of the current values with the frequency untouched. The driver has to take over the
    // new fields without telling the kernel, which the unchanged request count shows.
    struct dot11_phy_mib phy = drv->phy;
    phy.phyState |= 1u << 17 | 1u << 8 | 1u << 23;
    phy.dot11BeaconPeriod = 200;
    ASSERT_EQ(drv->ops.set_channel(drv, &phy), 0);
    EXPECT_EQ(kernel().requests.size(), sent);
    EXPECT_EQ(drv->phy.phyState & (1u << 17 | 1u << 8 | 1u << 23), 1u << 17 | 1u << 8 | 1u << 23);
    EXPECT_EQ(drv->phy.dot11BeaconPeriod, 200);

    // A power limit goes out in whole dBm.
    phy = drv->phy;
    // In hundredths of a dBm: 17.50 is cut to 17, and the kernel gets 1700 with setting 1, a
    // limit.
    phy.dot11CurrentTransmitPowerLevel = 1750;
    ASSERT_EQ(drv->ops.set_channel(drv, &phy), 0);
    EXPECT_EQ(kernel().wiphy(0)->tx_power_setting, 1u);
    EXPECT_EQ(kernel().wiphy(0)->tx_power_level, 1700);
    EXPECT_TRUE(log.has("1 Setting transmit power limit 17.00 dBm on radio rtmon0"));

    // Indoor operation admits the indoor-only channel 169.
    ASSERT_EQ(tune(36, 'I'), 0);
    // The channel is still 36; the changed environment alone must make the driver rebuild its
    // channel list.
    bool indoor = false;
    for (const auto &t : drv->lmac.dot11MultiDomainCapability)
        indoor |= t.firstChannel == 169;
    EXPECT_TRUE(indoor);
    EXPECT_EQ(drv->lmac.dot11CountryString[2], 'I');

    // A refused channel changes nothing.
    kernel().iface(radio->ifindex())->set_channel_error = EINVAL;
    // Comparing the whole MIB catches a driver that stores channel 40 before the kernel has agreed
    // to it.
    struct dot11_phy_mib before = drv->phy;
    EXPECT_EQ(tune(40, 'I'), -1);
    EXPECT_EQ(memcmp(&before, &drv->phy, sizeof(before)), 0);
}

TEST_F(Nl80211Drv, BusyRadioIsRetuned)
{
    // EBUSY is not a failure: set_channel returns 0, keeps the wanted channel and marks the radio
    // busy. The mark matters for the second tune(44), which asks for a channel the MIB already
    // shows and would otherwise send nothing.
    create();
    kernel().iface(radio->ifindex())->set_channel_error = EBUSY;
    ASSERT_EQ(tune(44), 0);
    EXPECT_TRUE(nl()->busy);
    EXPECT_EQ(drv->phy.dot11CurrentFrequency, 44); // what was asked for
    EXPECT_EQ(kernel().count(NL80211_CMD_SET_WIPHY), 0u);
    EXPECT_TRUE(log.has("1 Postponed frequency tuning on busy radio rtmon0"));

    kernel().iface(radio->ifindex())->set_channel_error = 0;
    ASSERT_EQ(tune(44), 0);
    EXPECT_FALSE(nl()->busy);
    // The refused attempt is counted too.
    EXPECT_EQ(kernel().count(NL80211_CMD_SET_CHANNEL), 2u);
    EXPECT_EQ(kernel().iface(radio->ifindex())->chandef->freq, 5220u);
    // The power setting is sent again with the retried channel.
    ASSERT_EQ(kernel().count(NL80211_CMD_SET_WIPHY), 1u);
    EXPECT_NE(kernel().last(NL80211_CMD_SET_WIPHY)->find(NL80211_ATTR_WIPHY_TX_POWER_SETTING),
              nullptr);
}

TEST_F(Nl80211Drv, ChannelWithBssesMovesOnlyInUpdateVif)
{
    create();
    ASSERT_EQ(tune(36), 0);
    ASSERT_EQ(drv->ops.alloc_bss(drv, bss(0)), 0);
    ASSERT_EQ(tune(40), 0);
    // This one request is from tune(36), before the BSS was allocated. With a BSS in the table,
    // even one not started, tune(40) just records the channel, and update_vif carries out the move
    // later.
    EXPECT_EQ(kernel().count(NL80211_CMD_SET_CHANNEL), 1u);
    EXPECT_EQ(drv->phy.dot11CurrentFrequency, 40);
    drv->ops.release_bss(drv, bss(0));
}

TEST_F(Nl80211Drv, Events)
{
    create();
    ASSERT_EQ(tune(36), 0);
    // A second radio with an interface of its own.
    fake80211::Wiphy other = fake80211::Kernel::dual_band_wiphy(1, "phy1");
    kernel().add_wiphy(other);
    kernel().add_interface(901, "other0", 1, NL80211_IFTYPE_AP);
    const Mac sta = simradio::mac(0x55);

    // -1 stands both for an empty queue and for an event that was read but changed nothing, as the
    // cases below show.
    EXPECT_EQ(drv->ops.poll_event(drv), -1); // nothing pending
    // 5200 MHz is channel 40. No BSS has been allocated in this test, so an interface of the
    // driver's radio is enough for its events to count.
    kernel().channel_switched(bss(0), {1, 5200, 5200, 0});
    EXPECT_EQ(drv->ops.poll_event(drv), VTRD_DRV_EVENT_CHANNEL_SWITCH);
    EXPECT_EQ(drv->phy.dot11CurrentFrequency, 40);
    kernel().channel_switched(bss(0), {1, 5200, 5200, 0}); // no change
    EXPECT_EQ(drv->ops.poll_event(drv), -1);
    // 5240 MHz is channel 48, so the move would show in the MIB if the driver took another radio's
    // event for its own.
    kernel().channel_switched(901, {1, 5240, 5240, 0}); // another radio's
    EXPECT_EQ(drv->ops.poll_event(drv), -1);
    EXPECT_EQ(drv->phy.dot11CurrentFrequency, 40);

    kernel().mic_failure(bss(1), sta, 0, true);
    EXPECT_EQ(drv->ops.poll_event(drv), VTRD_DRV_EVENT_MIC_FAILURE);
    unsigned ifindex = 0;
    uint8_t addr[6] = {};
    ASSERT_EQ(drv->ops.get_mic_failure(drv, &ifindex, addr), 0);
    EXPECT_EQ(ifindex, bss(1));
    EXPECT_EQ(memcmp(addr, sta.data(), 6), 0);
    // Polling any further event drops the details of the MIC failure, so get_mic_failure has to be
    // called before the next poll_event.
    kernel().event(NL80211_CMD_NEW_STATION, {});
    EXPECT_EQ(drv->ops.poll_event(drv), -1);
    EXPECT_EQ(drv->ops.get_mic_failure(drv, &ifindex, addr), -1);
}

TEST_F(Nl80211Drv, BssTable)
{
    simradio::Options o;
    o.bssids.clear();
    // One interface more than the table holds, to have one that is refused.
    for (uint8_t i = 0; i < VTRD_MAX_VIFS + 1; i++)
        o.bssids.push_back(simradio::mac(uint8_t(0x20 + i)));
    create(o);
    for (size_t i = 0; i < VTRD_MAX_VIFS; i++)
        ASSERT_EQ(drv->ops.alloc_bss(drv, bss(i)), 0) << i;
    EXPECT_EQ(nl()->num_bss, unsigned(VTRD_MAX_VIFS));
    // The interface is left alone when the table cannot take it.
    errno = 0;
    EXPECT_EQ(drv->ops.alloc_bss(drv, bss(VTRD_MAX_VIFS)), -1);
    EXPECT_TRUE(log.has("1 No BSS interfaces available"));
    EXPECT_EQ(kernel().iface(bss(VTRD_MAX_VIFS))->iftype, unsigned(NL80211_IFTYPE_STATION));
    // Counted after the refusal, so that the duplicate below is shown to send no request.
    size_t sets = kernel().count(NL80211_CMD_SET_INTERFACE);
    // The table is full and already holds this interface. The duplicate is the error reported, not
    // the lack of room.
    EXPECT_EQ(drv->ops.alloc_bss(drv, bss(3)), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kernel().count(NL80211_CMD_SET_INTERFACE), sets);

    drv->ops.release_bss(drv, bss(3));
    EXPECT_EQ(nl()->num_bss, unsigned(VTRD_MAX_VIFS) - 1);
    // The slot freed in the middle of the table has to be usable again.
    EXPECT_EQ(drv->ops.alloc_bss(drv, bss(VTRD_MAX_VIFS)), 0);
    // Interface 3 was released above and is released again here. That must do nothing, or num_bss
    // would not end at 0.
    for (size_t i = 0; i <= VTRD_MAX_VIFS; i++)
        drv->ops.release_bss(drv, bss(i));
    EXPECT_EQ(nl()->num_bss, 0u);
}

TEST_F(Nl80211Drv, InterfaceOfAnotherRadioIsRefused)
{
    create();
    kernel().add_wiphy(fake80211::Kernel::dual_band_wiphy(1, "phy1"));
    // Known to the system and to the fake kernel under the same index, so belonging to phy1 is the
    // one thing wrong with it.
    unsigned foreign = radio->add_tap("other0", simradio::mac(0x77));
    ASSERT_NE(foreign, 0u);
    kernel().add_interface(foreign, "other0", 1, NL80211_IFTYPE_STATION);
    errno = 0;
    EXPECT_EQ(drv->ops.alloc_bss(drv, foreign), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.has("-2 Interface other0 does not belong to phy0"));
}

TEST_F(Nl80211Drv, StartVifSendsTheTemplateAroundItsTim)
{
    create();
    ASSERT_EQ(tune(36), 0);
    ASSERT_EQ(drv->ops.alloc_bss(drv, bss(0)), 0);
    struct dot11_lmac_mib lmac = drv->lmac;
    // 0x80 marks a basic rate: 0x8c is 12 and basic, 0x12 is 18 and not. That leaves 12, 24 and 48
    // as the basic rates expected below.
    const uint8_t rates[] = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48};
    memcpy(lmac.dot11OperationalRateSet, rates, sizeof(rates));
    lmac.rateCount = sizeof(rates);
    // Bits 6 and 7 hold the power save mode; the 2 put there has to arrive as smps_mode 2.
    lmac.bssOptions = uint16_t((lmac.bssOptions & ~0xc0) | 2u << 6); // dynamic SM power save

    Bytes tmpl = beacon("test", simradio::mac(0x10));
    // Header and fixed fields without a single element, so the search for the TIM runs to the end
    // of the packet.
    Packet notim(pool, Bytes(tmpl.begin(), tmpl.begin() + 36));
    errno = 0;
    EXPECT_EQ(drv->ops.start_vif(drv, bss(0), &lmac, notim), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.has("-2 TIM IE missing in beacon template"));
    // Interface 1 was not allocated; this is reported even though the template is unusable as
    // well.
    EXPECT_EQ(drv->ops.start_vif(drv, bss(1), &lmac, notim), -1);
    EXPECT_TRUE(log.has("-2 Unknown BSS interface rtbss1"));

    // No buffer for the driver's copy: nothing starts.
    {
        struct packet_config cfg = packet_config_default;
        cfg.flags = PACKET_POOL_SEPARATE;
        cfg.buffer_count = 1;
        struct mempool *tight = packet_pool_create(&cfg);
        std::vector<struct packet *> held;
        {
            Packet t(tight, tmpl);
            // Takes packets until the pool is empty. The limit of 1000 ends the loop should the
            // pool keep growing. The template comes from the same pool, which is where start_vif
            // looks for room for its copy.
            while (held.size() < 1000) {
                struct packet *x = packet_alloc(tight, 0);
                if (!x)
                    break;
                held.push_back(x);
            }
            EXPECT_EQ(drv->ops.start_vif(drv, bss(0), &lmac, t), -1);
        }
        EXPECT_FALSE(kernel().iface(bss(0))->beaconing);
        EXPECT_EQ(kernel().count(NL80211_CMD_START_AP), 0u);
        for (struct packet *x : held)
            packet_release(x);
        mempool_put(tight);
    }

    Packet b(pool, tmpl);
    ASSERT_EQ(drv->ops.start_vif(drv, bss(0), &lmac, b), 0);
    const fake80211::Interface *i = kernel().iface(bss(0));
    EXPECT_TRUE(i->beaconing);
    Bytes recorded = simradio::concat(i->beacon_head, i->beacon_tail);
    EXPECT_EQ(recorded, tim_less(tmpl));
    EXPECT_EQ(i->beacon_interval, 100u);
    EXPECT_EQ(i->dtim_period, 1u);
    EXPECT_EQ(i->smps_mode, 2);
    EXPECT_EQ(i->chandef->freq, 5180u);
    EXPECT_EQ(i->txq.size(), 4u);
    EXPECT_EQ(i->bss.at(NL80211_ATTR_BSS_BASIC_RATES), Bytes({12, 24, 48}));
    // This flag belongs to the real TAP device, not to the fake kernel: start_vif has to bring it
    // up and release_bss to take it down.
    EXPECT_NE(netdev_get_flags(bss(0)) & IFF_UP, 0);
    EXPECT_NE(nl()->bss[0].beacon, nullptr);

    drv->ops.release_bss(drv, bss(0));
    EXPECT_FALSE(kernel().iface(bss(0))->beaconing);
    EXPECT_EQ(netdev_get_flags(bss(0)) & IFF_UP, 0);
    EXPECT_EQ(nl()->num_bss, 0u);
}

TEST_F(Nl80211Drv, UpdateVif)
{
    create();
    ASSERT_EQ(drv->ops.alloc_bss(drv, bss(1)), 0);
    Packet b(pool, beacon("test", simradio::mac(0x10)));
    // Allocated but not started: the error is ENOTCONN, whose text ends the second log line.
    EXPECT_EQ(drv->ops.update_vif(drv, bss(1), b), -1);
    EXPECT_TRUE(log.has("-2 BSS interface rtbss1 is not started"));
    EXPECT_TRUE(log.has(
        "-2 Failed to update BSS on interface rtbss1: Transport endpoint is not connected"));

    start_bss(beacon("test", simradio::mac(0x10)));
    // The same template on the same channel: only the BSS parameters.
    size_t bsses = kernel().count(NL80211_CMD_SET_BSS);
    // The packet is another one than start_bss() used but has the same bytes, so the driver must
    // compare contents, not pointers.
    ASSERT_EQ(drv->ops.update_vif(drv, bss(0), b), 0);
    EXPECT_EQ(kernel().count(NL80211_CMD_SET_BEACON), 0u);
    EXPECT_EQ(kernel().count(NL80211_CMD_SET_BSS), bsses + 1);
    EXPECT_EQ(kernel().last(NL80211_CMD_SET_BSS)->find(NL80211_ATTR_BSS_BASIC_RATES), nullptr);

    // An SSID of the same length, because tim_less() works with a fixed offset.
    Bytes other = beacon("tset", simradio::mac(0x10));
    Packet b2(pool, other);
    ASSERT_EQ(drv->ops.update_vif(drv, bss(0), b2), 0);
    EXPECT_EQ(kernel().count(NL80211_CMD_SET_BEACON), 1u);
    Bytes recorded =
        simradio::concat(kernel().iface(bss(0))->beacon_head, kernel().iface(bss(0))->beacon_tail);
    EXPECT_EQ(recorded, tim_less(other));
}

TEST_F(Nl80211Drv, ChannelChangeIsAnnouncedWhenTheTemplateHasRoom)
{
    create();
    Bytes tmpl = beacon("test", simradio::mac(0x10));
    start_bss(tmpl);
    // Sends nothing, as a BSS exists; update_vif finds that the BSS is still on 36 and moves it.
    ASSERT_EQ(tune(40), 0);
    Packet b(pool, tmpl);
    ASSERT_EQ(drv->ops.update_vif(drv, bss(0), b), 0);
    ASSERT_EQ(kernel().count(NL80211_CMD_CHANNEL_SWITCH), 1u);
    EXPECT_EQ(kernel().count(NL80211_CMD_STOP_AP), 0u);
    const fake80211::Request *r = kernel().last(NL80211_CMD_CHANNEL_SWITCH);
    EXPECT_EQ(r->find(NL80211_ATTR_CH_SWITCH_COUNT)->u32(), 2u);
    const fake80211::Attr *csa = r->find(NL80211_ATTR_CSA_IES);
    ASSERT_NE(csa, nullptr);
    const Bytes &tail = csa->find(NL80211_ATTR_BEACON_TAIL)->data;
    ASSERT_GE(tail.size(), 5u);
    // A channel switch announcement: element 37, length 3, mode 0, new channel 40, count 2.
    EXPECT_EQ(Bytes(tail.end() - 5, tail.end()), Bytes({37, 3, 0, 40, 2}));
    // The offset has to point at the count, the last byte of the tail, because the kernel counts
    // it down in place.
    EXPECT_EQ(csa->find(NL80211_ATTR_CNTDWN_OFFS_BEACON)->u16(), tail.size() - 1);
    EXPECT_EQ(kernel().iface(bss(0))->chandef->freq, 5200u);
    EXPECT_EQ(nl()->bss[0].chandef.freq, 5200u);
    // The stored template lost the announcement again.
    EXPECT_EQ(nl()->bss[0].beacon->length, tmpl.size());
}

TEST_F(Nl80211Drv, ChannelChangeRestartsTheBssOtherwise)
{
    create();
    // A template that leaves less than an announcement of room in its copy.
    struct packet_config cfg = packet_config_default;
    cfg.buffer_size = 256;
    cfg.tailroom = 0;
    struct mempool *tight = packet_pool_create(&cfg);
    // Headroom and template leave 2 of the 256 bytes free, while the announcement needs 5.
    Bytes tmpl = beacon("test", simradio::mac(0x10), 256 - cfg.headroom - 2);
    {
        Packet b(tight, tmpl);
        // Starts from a roomy packet of the fixture's pool. The update that follows swaps in the
        // copy from the tight pool, although the bytes are the same.
        start_bss(tmpl);
        ASSERT_EQ(drv->ops.update_vif(drv, bss(0), b), 0); // its copy now stored
        ASSERT_EQ(tune(44), 0);
        ASSERT_EQ(drv->ops.update_vif(drv, bss(0), b), 0);
        EXPECT_TRUE(log.has("1 Insufficient beacon tailroom for CSA element"));
        EXPECT_EQ(kernel().count(NL80211_CMD_CHANNEL_SWITCH), 0u);
        EXPECT_EQ(kernel().count(NL80211_CMD_STOP_AP), 1u);
        // One start from start_bss() and one from the restart.
        EXPECT_EQ(kernel().count(NL80211_CMD_START_AP), 2u);
        EXPECT_EQ(kernel().iface(bss(0))->chandef->freq, 5220u);

        // Across bands there is no announcement either.
        Packet small(pool, beacon("test", simradio::mac(0x10)));
        // This template has room for the announcement, so the change of band alone forces the
        // restart. Channel 6 is 2407 + 5 * 6 = 2437 MHz.
        ASSERT_EQ(tune(6), 0);
        ASSERT_EQ(drv->ops.update_vif(drv, bss(0), small), 0);
        EXPECT_TRUE(
            log.has("1 Switching frequency band from 5 GHz to 2.4 GHz on BSS interface rtbss0"));
        EXPECT_EQ(kernel().count(NL80211_CMD_CHANNEL_SWITCH), 0u);
        EXPECT_EQ(kernel().count(NL80211_CMD_START_AP), 3u);
        EXPECT_EQ(kernel().iface(bss(0))->chandef->freq, 2437u);
        drv->ops.release_bss(drv, bss(0));
    }
    // By now b is released and the driver's copy from this pool has been replaced by that of
    // small, so nothing may be left in use.
    EXPECT_EQ(tight->info.memUsedObjects, 0u);
    mempool_put(tight);
}

TEST_F(Nl80211Drv, Stations)
{
    create();
    start_bss(beacon("test", simradio::mac(0x10)));
    const Mac addr = simradio::mac(0x42);
    struct dot11_lsta_mib sta = {};
    memcpy(sta.dot11StationID, addr.data(), 6);
    sta.dot11AssociateID = 3;
    sta.dot11ListenInterval = 10;
    const uint8_t rates[] = {0x82, 0x84, 0x0b, 0x16};
    memcpy(sta.dot11OperationalRateSet, rates, sizeof(rates));
    sta.rateCount = sizeof(rates);

    // Neither QoS nor HT: no attributes of theirs, and still authorized.
    ASSERT_EQ(drv->ops.add_sta(drv, bss(0), &sta), 3);
    const fake80211::Station *s = kernel().station(bss(0), addr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->aid, 3);
    EXPECT_EQ(s->listen_interval, 10);
    EXPECT_EQ(s->flags & (1u << NL80211_STA_FLAG_AUTHORIZED), 1u << NL80211_STA_FLAG_AUTHORIZED);
    EXPECT_EQ(kernel().last(NL80211_CMD_NEW_STATION)->find(NL80211_ATTR_STA_WME), nullptr);
    EXPECT_EQ(kernel().last(NL80211_CMD_NEW_STATION)->find(NL80211_ATTR_HT_CAPABILITY), nullptr);

    // A re-association finds the station there: the failed add leaves it.
    errno = 0;
    // A failed add normally cleans up after itself, but this station was there before the call and
    // is in use. Deleting it would cut off a working association.
    EXPECT_EQ(drv->ops.add_sta(drv, bss(0), &sta), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(kernel().station(bss(0), addr), nullptr);
    EXPECT_EQ(kernel().count(NL80211_CMD_DEL_STATION), 0u);

    // A station with QoS and HT; its authorization fails and it goes again.
    const Mac addr2 = simradio::mac(0x43);
    struct dot11_lsta_mib qos = sta;
    memcpy(qos.dot11StationID, addr2.data(), 6);
    const uint8_t qos_ie[] = {46, 1, 0x0f};
    // Two bytes of element header and 26 of capabilities. The kernel gets the capabilities without
    // the header, hence 26 below.
    uint8_t ht_ie[28] = {45, 26, 0xef, 0x09, 0x17, 0xff, 0xff};
    ASSERT_EQ(dot11_ie_parse_qos_cap_lsta(qos_ie, &qos), 0);
    ASSERT_EQ(dot11_ie_parse_ht_cap_lsta(ht_ie, &qos), 0);
    // Strikes the authorization and not the add before it, so the kernel already has the station
    // when add_sta fails. The driver has to delete it again, which is the single DEL_STATION
    // counted below.
    kernel().inject(fake80211::Fault::failure(EINVAL, "", 0, NL80211_CMD_SET_STATION));
    EXPECT_EQ(drv->ops.add_sta(drv, bss(0), &qos), -1);
    const fake80211::Request *r = kernel().last(NL80211_CMD_NEW_STATION);
    EXPECT_NE(r->find(NL80211_ATTR_STA_WME), nullptr);
    EXPECT_EQ(r->find(NL80211_ATTR_HT_CAPABILITY)->data.size(), 26u);
    EXPECT_EQ(kernel().station(bss(0), addr2), nullptr);
    EXPECT_EQ(kernel().count(NL80211_CMD_DEL_STATION), 1u);

    drv->ops.del_sta(drv, bss(0), addr.data());
    EXPECT_EQ(kernel().station(bss(0), addr), nullptr);
    drv->ops.release_bss(drv, bss(0));
}

TEST_F(Nl80211Drv, StationCountersSaturateInsteadOfWrapping)
{
    create();
    start_bss(beacon("test", simradio::mac(0x10)));
    const Mac addr = simradio::mac(0x42);
    struct dot11_lsta_mib sta = {};
    memcpy(sta.dot11StationID, addr.data(), 6);
    sta.dot11AssociateID = 1;
    sta.dot11OperationalRateSet[0] = 0x8c;
    sta.rateCount = 1;
    ASSERT_EQ(drv->ops.add_sta(drv, bss(0), &sta), 1);
    fake80211::StaStats &st = kernel().station(bss(0), addr)->stats;
    st.rx_packets = 10;
    st.tx_packets = 20;
    // Above 2^32, so the octet counters have to be carried in 64 bits.
    st.rx_bytes = 5000000000ull;
    st.tx_bytes = 7;
    st.tx_failed = 2;
    st.tx_retries = 3;
    st.signal_avg = -42;
    st.inactive_time = 3000;
    st.rx_rate.bitrate = 866700000;
    st.tx_rate.bitrate = 6004800000ull; // HE, beyond 32 bits
    // 5000000 * 1000 is beyond UINT32_MAX; wrapped to 32 bits it would read as 705032704 bit/s, a
    // plausible but wrong value.
    st.expected_throughput = 5000000;   // kbit/s: 5 Gbit/s
    struct dot11Counters c;
    // Filled with ones so that a field the driver forgets is noticed: those it has no value for
    // must come back as zero.
    memset(&c, 0xff, sizeof(c));
    time_update();
    ASSERT_EQ(drv->ops.get_sta_info(drv, bss(0), addr.data(), &c), 0);
    EXPECT_EQ(c.dot11ReceivedFragmentCount, 10u);
    EXPECT_EQ(c.dot11TransmittedFragmentCount, 20u);
    EXPECT_EQ(c.dot11ReceivedFragmentOctets, 5000000000ull);
    EXPECT_EQ(c.dot11TransmittedFragmentOctets, 7u);
    EXPECT_EQ(c.dot11FailedCount, 2u);
    EXPECT_EQ(c.dot11RetryCount, 3u);
    EXPECT_EQ(c.dot11ReceiveSignalLevel, -42);
    EXPECT_EQ(c.dot11ReceiveDataRate, 866700000u);
    EXPECT_EQ(c.dot11TransmitDataRate, UINT32_MAX);
    EXPECT_EQ(c.dot11EstimatedThroughput, UINT32_MAX);
    // 3000 ms of inactivity put the last reception three seconds before now; the tolerance allows
    // for rounding to whole seconds.
    EXPECT_NEAR(double(c.dot11ReceiveTimeStamp), double(time_now.tv_sec - 3), 1.0);
    EXPECT_EQ(c.dot11AssociatedStationCount, 0);
    EXPECT_EQ(c.dot11TransmitTimeStamp, 0u);
    drv->ops.release_bss(drv, bss(0));
}

TEST_F(Nl80211Drv, Keys)
{
    create();
    start_bss(beacon("test", simradio::mac(0x10)));
    const Mac addr = simradio::mac(0x42);
    struct dot11_lsta_mib sta = {};
    memcpy(sta.dot11StationID, addr.data(), 6);
    sta.dot11AssociateID = 1;
    sta.dot11OperationalRateSet[0] = 0x8c;
    sta.rateCount = 1;
    ASSERT_EQ(drv->ops.add_sta(drv, bss(0), &sta), 1);
    uint32_t ccmp;
    // The selector keeps its byte order in memory, whereas the kernel takes it as the number
    // 0x000fac04, so the driver has to convert it.
    memcpy(&ccmp, "\x00\x0f\xac\x04", 4);
    uint8_t key[16];
    for (int i = 0; i < 16; i++)
        key[i] = uint8_t(i);

    const fake80211::Interface *i = kernel().iface(bss(0));
    // A null address means a group key, which becomes the default for multicast alone. The
    // pairwise key installed next becomes the unicast default.
    ASSERT_EQ(drv->ops.install_key(drv, bss(0), nullptr, ccmp, 1, key, 16), 0);
    EXPECT_EQ(i->default_key, 1);
    EXPECT_TRUE(i->default_multicast);
    EXPECT_FALSE(i->default_unicast);
    ASSERT_EQ(drv->ops.install_key(drv, bss(0), addr.data(), ccmp, 0, key, 16), 0);
    EXPECT_EQ(i->default_key, 0);
    EXPECT_TRUE(i->default_unicast);
    fake80211::Key *k = kernel().key(bss(0), addr, 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->cipher, 0x000fac04u);
    EXPECT_EQ(k->seq, Bytes(6, 0));
    k->seq = {1, 2, 3, 4, 5, 6};
    // Starts as all ones because the kernel supplies six bytes: the driver must clear the upper
    // two itself, as the zeros at the end of want require.
    uint64_t seq = ~0ull;
    ASSERT_EQ(drv->ops.get_key_seq(drv, bss(0), addr.data(), 0, &seq), 0);
    const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_EQ(memcmp(&seq, want, 8), 0);
    EXPECT_EQ(drv->ops.delete_key(drv, bss(0), addr.data(), 0), 0);
    // Looked up afresh, since k pointed to the key that has just been deleted.
    EXPECT_EQ(kernel().key(bss(0), addr, 0), nullptr);
    EXPECT_EQ(drv->ops.get_key_seq(drv, bss(0), addr.data(), 0, &seq), -1);
    drv->ops.release_bss(drv, bss(0));
}

} // namespace
