// The info command's driver probe against the simulated radio: what the
// nl80211 back end reports, and the error of the last back end tried.
#include <net/if.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "sim_radio.h"
#include "vtr/vtr.h"
#include "vtrddrv/vtrd_drv.h"

namespace
{

TEST(VtrInfo, ProbeReportsWhatTheRadioIs)
{
    REQUIRE_ROOT();
    WITH_NETNS(ns);
    simradio::Radio radio;
    ASSERT_TRUE(radio.ok()) << radio.error();

    struct dot11_phy_mib phy = {};
    struct dot11_lmac_mib lmac = {};
    ASSERT_EQ(vtr_probe_driver(radio.ifindex(), UINT32_MAX, &phy, &lmac), 0) << strerror(errno);
    EXPECT_STREQ(phy.dot11ManufacturerID, "Qualcomm Atheros");
    EXPECT_EQ(memcmp(phy.dot11StationID, radio.options().radio_mac.data(), 6), 0);
    EXPECT_EQ(memcmp(lmac.dot11StationID, radio.options().radio_mac.data(), 6), 0);
    EXPECT_GT(lmac.rateCount, 0);
}

TEST(VtrInfo, ProbingLeavesTheInterfaceTypeAsFound)
{
    // On a real host the interface may be a live station or access point:
    // switching it to monitor mode, even for a moment, drops its link.
    REQUIRE_ROOT();
    WITH_NETNS(ns);
    simradio::Radio radio;
    ASSERT_TRUE(radio.ok()) << radio.error();
    for (uint32_t type : {uint32_t(NL80211_IFTYPE_STATION), uint32_t(NL80211_IFTYPE_AP)}) {
        SCOPED_TRACE(type);
        radio.kernel.iface(radio.ifindex())->iftype = type;
        size_t requests = radio.kernel.count(NL80211_CMD_SET_INTERFACE);
        struct dot11_phy_mib phy = {};
        struct dot11_lmac_mib lmac = {};
        ASSERT_EQ(vtr_probe_driver(radio.ifindex(), UINT32_MAX, &phy, &lmac), 0)
            << strerror(errno);
        EXPECT_EQ(radio.kernel.iface(radio.ifindex())->iftype, type);
        EXPECT_EQ(radio.kernel.count(NL80211_CMD_SET_INTERFACE), requests)
            << "the probe changed the interface";
    }
}

TEST(VtrInfo, AnInterfaceNoDriverTakesFails)
{
    REQUIRE_ROOT();
    WITH_NETNS(ns);
    struct dot11_phy_mib phy = {};
    struct dot11_lmac_mib lmac = {};
    unsigned lo = if_nametoindex("lo");
    errno = 0;
    ASSERT_EQ(vtrd_drv_broadcom_create(lo, -1), nullptr);
    int last = errno;
    EXPECT_EQ(vtr_probe_driver(lo, UINT32_MAX, &phy, &lmac), -1);
    EXPECT_EQ(errno, last) << strerror(errno);
}

} // namespace
