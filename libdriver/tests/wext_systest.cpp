// The wireless-extension probes on the kernel's own devices: veth pairs in
// a private namespace, named like a Realtek radio and its virtual
// interfaces (a veth is no radio, so the wireless-extension requests fail).
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libdriver/nl80211.h"
#include "testsupport/testsupport.h"

namespace
{

struct Sock {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Sock() { close(fd); }
};

} // namespace

TEST(Wext, PhyMacOfRadioAndVirtualInterfaces)
{
    WITH_NETNS(ns);
    // A radio and its virtual interfaces: addresses alike in bytes 1 to 4.
    ASSERT_EQ(ns.sh("ip link add wlan3 address 00:e0:4c:81:96:10 type veth peer name wlan3-va0 "
                    "address 02:e0:4c:81:96:11 && "
                    "ip link add wlan12 address 00:e0:4c:12:34:50 type veth peer name wlan12-vxd "
                    "address 06:e0:4c:12:34:5f && "
                    "ip link add wlan4 address 00:e0:4c:81:96:40 type veth peer name wlan4-va1 "
                    "address 02:11:22:33:44:41 && "
                    "ip link add wlanx address 00:e0:4c:00:00:01 type veth peer name wlan5-va0 "
                    "address 02:e0:4c:00:00:02")
                  .status,
              0);
    Sock s;
    ASSERT_GE(s.fd, 0);
    struct Case {
        const char *ifname;
        int result;
        const char *mac;
    } cases[] = {
        {"wlan3", 0, "\x00\xe0\x4c\x81\x96\x10"},
        {"wlan3-va0", 0, "\x00\xe0\x4c\x81\x96\x10"},
        {"wlan12-vxd", 0, "\x00\xe0\x4c\x12\x34\x50"},
        {"wlan4-va1", -1, nullptr}, // its address is not the radio's
        {"wlan5-va0", -1, nullptr}, // no radio wlan5
        {"wlanx", -1, nullptr},     // not a radio's name
        {"lo", -1, nullptr},        // not Ethernet
    };
    for (const auto &c : cases) {
        uint8_t mac[6] = {};
        EXPECT_EQ(wext_get_phy_mac(s.fd, c.ifname, mac), c.result) << c.ifname;
        if (c.mac) {
            EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.ifname;
        }
    }
}

TEST(Wext, ProbeRefusesWhatIsNoRadio)
{
    WITH_NETNS(ns);
    ASSERT_EQ(
        ns.sh("ip link add wlan3 address 00:e0:4c:81:96:10 type veth peer name wlan3-va0").status,
        0);
    Sock s;
    uint8_t mac[6];
    EXPECT_EQ(wext_probe(s.fd, "wlan3", mac), -1);
    char name[16];
    EXPECT_LT(wext_ioctl(s.fd, "wlan3", 0x8b01, name, sizeof(name)), 0);
    EXPECT_LT(wext_get_private(s.fd, "wlan3", "channel", mac, 1), 0);
    std::string long_param(300, 'p');
    errno = 0;
    EXPECT_EQ(wext_get_private(s.fd, "wlan3", long_param.c_str(), mac, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(wext_get_phy_mac(s.fd, "wlan3-a-name-too-long", mac), -1);
}
