// A daemon process driving the simulated radio: its nl80211 kernel and sysfs
// tree are served from this test process through the daemon's test-only
// start-up options, and its monitor TUN is in the daemon's namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "libdriver/nl80211_defs.h"
#include "sim_radio.h"
#include "vtr_daemon.h"

namespace
{

class RadioProcess : public vtr_test::DaemonTest
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::optional<simradio::Radio> radio;

    void SetUp() override
    {
        REQUIRE_ROOT();
        ns.emplace();
        ASSERT_TRUE(ns->ok());
    }
    void TearDown() override
    {
        DaemonTest::TearDown();
        radio.reset();
        ns.reset();
    }

    void start_with_radio(bool served)
    {
        simradio::Options o;
        o.socket = tmp.file("nl80211");
        radio.emplace(o);
        ASSERT_TRUE(radio->ok()) << radio->error();
        if (served)
            extra_args = {"--test-nl80211=" + o.socket, "--test-sysfs=" + radio->sysfs_root()};
        ASSERT_TRUE(start());
    }
};

TEST_F(RadioProcess, RadiotapDeviceReadsThePhyThroughTheServedKernel)
{
    start_with_radio(true);
    vtr_test::Result r = vtr({"add", "dev", radio->name(), "encap", "radiotap"});
    ASSERT_EQ(r.status, 0) << r.err << testsupport::read_file(log);
    std::string phy = out({"show", radio->name(), "phy"});
    // The channels come from the served wiphy; the driver's vendor and the
    // radio's address from the sysfs tree.
    for (const char *line : {"Channels @ 20.00 dBm: 1 2 3 4 5 6 7 8 9 10 11 12 13 \n",
                             "Channels @ 23.00 dBm: 36 40 44 48 \n",
                             "Manufacturer: Qualcomm Atheros\n", "Chipset/Driver: mac80211/ath9k\n",
                             "Station ID: 02:00:00:00:01:00\n"})
        EXPECT_NE(phy.find(line), std::string::npos) << line << " in\n" << phy;
    std::lock_guard<std::mutex> lock(radio->server()->mutex);
    const fake80211::Request *get = radio->kernel.last(NL80211_CMD_GET_WIPHY);
    ASSERT_NE(get, nullptr) << "the daemon never asked the served kernel";
    EXPECT_NE(get->port, 0u);
}

// Off by default: the same daemon without the options finds no nl80211.
TEST_F(RadioProcess, WithoutTheOptionsTheServedKernelIsNotUsed)
{
    start_with_radio(false);
    vtr_test::Result r = vtr({"add", "dev", radio->name(), "encap", "radiotap"});
    EXPECT_NE(r.status, 0) << r.out;
    std::lock_guard<std::mutex> lock(radio->server()->mutex);
    EXPECT_TRUE(radio->kernel.requests.empty());
}

} // namespace

namespace
{

// A radio node bound to the device starts its BSS on the served kernel.
TEST_F(RadioProcess, RadioNodeStartsItsBssOnTheServedKernel)
{
    start_with_radio(true);
    ASSERT_EQ(vtr({"add", "dev", radio->name(), "encap", "radiotap"}).status, 0)
        << testsupport::read_file(log);
    out({"tune", radio->name(), "phy", "channel", "36"});
    ASSERT_EQ(out({"add", "radio", "rtbss0", "bind", ":0/" + radio->name()}), "node1\n");
    const uint8_t ssid[] = {0, 8, 'v', 'e', 'v', 'i', 'r', 'a', 'r', 'e'};
    ASSERT_EQ(vtrc_tune_template(client, 1, ssid, sizeof ssid), 0) << strerror(errno);
    // The radio offloads beaconing (full MAC): the beacon is the template
    // the daemon gave the served kernel.  Radiotap-less 802.11: frame
    // control, BSSID in address 3, fixed fields, the SSID element first.
    std::lock_guard<std::mutex> lock(radio->server()->mutex);
    EXPECT_EQ(radio->kernel.count(NL80211_CMD_START_AP), 1u);
    const fake80211::Interface *bss = radio->kernel.iface(radio->bss_ifindexes()[0]);
    ASSERT_NE(bss, nullptr);
    EXPECT_TRUE(bss->beaconing);
    const simradio::Bytes &head = bss->beacon_head;
    ASSERT_GE(head.size(), 36 + sizeof ssid);
    EXPECT_EQ(head[0], 0x80);
    EXPECT_EQ(simradio::Bytes(head.begin() + 16, head.begin() + 22),
              simradio::Bytes(radio->options().bssids[0].begin(), radio->options().bssids[0].end()));
    EXPECT_EQ(simradio::Bytes(head.begin() + 36, head.begin() + 36 + sizeof ssid),
              simradio::Bytes(ssid, ssid + sizeof ssid));
}

} // namespace
