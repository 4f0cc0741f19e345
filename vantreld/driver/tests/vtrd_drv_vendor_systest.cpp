// The vendor backends: canned answers of the Broadcom "wl" ioctl and of the
// Realtek wireless extensions identify a radio; the kernel's own veth and TUN
// interfaces are no vendor radio.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testsupport/log_capture.h"
#include "sim_radio.h"
#include "vtrddrv/vtrd_drv.h"

using testsupport::LogCapture;

using simradio::Mac;

namespace
{

const Mac radio_mac = {0x00, 0x10, 0x18, 0xaa, 0xbb, 0xcc};

// A TUN interface of the namespace that lives as long as the object.
struct Tun {
    int fd = -1;
    unsigned ifindex = 0;
    explicit Tun(const std::string &name)
    {
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        struct ifreq ifr = {};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
        if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) == 0)
            ifindex = if_nametoindex(name.c_str());
    }
    ~Tun() { close(fd); }
};

bool all_zero(const void *p, size_t n)
{
    auto b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// What a vendor object reports: the MAC and the vendor, zero elsewhere; no
// events, and only the first eight slots.
void expect_vendor_object(struct vtrd_drv *drv, const Mac &mac, const char *vendor)
{
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(memcmp(drv->phy.dot11StationID, mac.data(), 6), 0);
    EXPECT_STREQ(drv->phy.dot11ManufacturerID, vendor);
    EXPECT_TRUE(all_zero(drv->phy.dot11ProductID, sizeof(drv->phy) - 38));
    EXPECT_TRUE(all_zero(&drv->lmac, sizeof(drv->lmac)));
    EXPECT_EQ(drv->event_fd, -1);
    EXPECT_NE(drv->ops.destroy, nullptr);
    EXPECT_NE(drv->ops.del_sta, nullptr);
    EXPECT_EQ(drv->ops.get_sta_info, nullptr);
    EXPECT_EQ(drv->ops.poll_event, nullptr);
    EXPECT_EQ(drv->ops.get_mic_failure, nullptr);
}

TEST(VendorDrv, CannedBroadcomRadio)
{
    WITH_NETNS(ns);
    Tun eth("eth7");
    ASSERT_NE(eth.ifindex, 0u);
    struct Case {
        const char *what;
        uint32_t magic, version;
        bool found;
    } cases[] = {
        {"a wl radio", 0x14e46c77, 2, true},
        {"wrong magic", 0x14e46c78, 2, false},
        {"version 3", 0x14e46c77, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simradio::VendorIoctls answers;
        answers.broadcom("eth7", radio_mac, c.magic, c.version, 0);
        struct vtrd_drv *drv = vtrd_drv_broadcom_create(eth.ifindex, -1);
        if (c.found)
            expect_vendor_object(drv, radio_mac, "Broadcom");
        else
            EXPECT_EQ(drv, nullptr);
        if (drv)
            drv->ops.destroy(drv);
        // Magic and version are read from the answer buffer, and the request
        // record is zero past the fields the caller sets.
        EXPECT_EQ(answers.dirty_wl_requests, 0);
        EXPECT_FALSE(answers.wl_commands.empty());
    }
}

TEST(VendorDrv, BroadcomMacIsTheInstancesNotTheProbedInterfaces)
{
    WITH_NETNS(ns);
    Tun eth("eth7");
    simradio::VendorIoctls answers;
    answers.broadcom("eth7", radio_mac, 0x14e46c77, 1, 1);
    struct vtrd_drv *drv = vtrd_drv_broadcom_create(eth.ifindex, 1);
    expect_vendor_object(drv, radio_mac, "Broadcom");
    EXPECT_EQ(answers.wl_commands, (std::vector<uint32_t>{0, 1, 14}));
    drv->ops.destroy(drv);
}

TEST(VendorDrv, CannedRealtekRadio)
{
    WITH_NETNS(ns);
    Tun vif("wlan3-va0");
    ASSERT_NE(vif.ifindex, 0u);
    simradio::VendorIoctls answers;
    const Mac vif_mac = {0x02, 0x10, 0x18, 0xaa, 0xbb, 0xcd};
    answers.realtek("wlan3-va0", vif_mac, radio_mac);
    struct vtrd_drv *drv = vtrd_drv_realtek_create(vif.ifindex, -1);
    expect_vendor_object(drv, radio_mac, "Realtek");
    // Not Broadcom: the wl ioctl is not answered.
    EXPECT_EQ(vtrd_drv_broadcom_create(vif.ifindex, -1), nullptr);

    // Every operation it has fails after one line.
    LogCapture log(LOG_DEBUG1);
    struct dot11_phy_mib phy = {};
    errno = 0;
    EXPECT_EQ(drv->ops.set_channel(drv, &phy), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(drv->ops.alloc_bss(drv, vif.ifindex), -1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"1 UNIMPLEMENTED", "1 UNIMPLEMENTED"}));
    drv->ops.destroy(drv);
}

TEST(VendorDrv, KernelInterfacesAreNoVendorRadio)
{
    WITH_NETNS(ns);
    ASSERT_EQ(ns.sh("ip link add wlan4 type veth peer name wl0").status, 0);
    Tun tun("wlan5");
    for (const char *name : {"wlan4", "wl0", "wlan5"}) {
        unsigned ifindex = if_nametoindex(name);
        ASSERT_NE(ifindex, 0u) << name;
        EXPECT_EQ(vtrd_drv_realtek_create(ifindex, -1), nullptr) << name;
        EXPECT_EQ(vtrd_drv_broadcom_create(ifindex, -1), nullptr) << name;
    }
    // An index without an interface is no radio either.
    EXPECT_EQ(vtrd_drv_realtek_create(0x7ffffff0, -1), nullptr);
    EXPECT_EQ(vtrd_drv_broadcom_create(0x7ffffff0, -1), nullptr);
}

} // namespace
