/*
 * Binds data-plane devices to real interfaces inside a network namespace and compares what they
 * learn (name, driver, address, queues, MTU) with what the kernel is known to report. bind_dev
 * builds a bare device, binds it and enters it in the control's table; the tests then look at its
 * mib, or at errno after a refusal. An interface has to exist before bind_dev is called, since
 * binding goes by interface index. The last test changes the MTU underneath a bound device and
 * follows it through two chained flows.
 */
#include "vantreld/vtrd_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

// A device of `encap` bound to `ifindex`; null when binding failed.
struct vtrd_dev *bind_dev(struct vtrd_ctl *ctl, unsigned encap, unsigned ifindex)
{
    auto t = static_cast<struct test_dev *>(calloc(1, sizeof(struct test_dev)));
    vtrd_dev_init(&t->dev, ctl);
    t->dev.mib.vtrDevPort.vtrPortFlags = uint16_t(encap);
    t->dev.ops = test_dev_ops;
    // Until this succeeds the device is in no table and holds no reference count, so a failed bind
    // frees the block directly. The radiotap test reads errno after the null return.
    if (vtrd_dev_set_ifindex(&t->dev, ifindex) < 0) {
        free(t);
        return nullptr;
    }
    t->dev._refcount = 1;
    vtrd_table_insert_device(ctl->table, &t->dev);
    return &t->dev;
}

class DeviceSysTest : public testsupport::TempDirTest
{
  protected:
    void TearDown() override { log_close(); }
    void open_log() { ASSERT_EQ(log_open(tmp.file("log").c_str(), 1, 0x3ffff, 0, log_file), 0); }
};

TEST_F(DeviceSysTest, BindsEthernetDevicesToVethAndLoopback)
{
    WITH_NETNS(ns);
    std::string va = ns.unique("va"), vb = ns.unique("vb");
    ASSERT_EQ(ns.sh("ip link add " + va + " type veth peer name " + vb).status, 0);
    test_ctl ctl;
    unsigned idx = if_nametoindex(va.c_str());
    struct vtrd_dev *veth = bind_dev(ctl, VTRD_ENCAP_ETHER, idx);
    ASSERT_NE(veth, nullptr);
    EXPECT_EQ(veth->mib.vtrDevId, idx);
    EXPECT_STREQ(veth->mib.vtrDevIfName, va.c_str());
    EXPECT_STREQ(veth->mib.vtrDevDriver, "veth");
    EXPECT_GE(veth->mib.vtrDevRxQueues, 1);
    EXPECT_EQ(veth->mib.vtrDevPort.vtrPortMTU, 1500);
    uint8_t zero[6] = {};
    EXPECT_NE(memcmp(veth->mib.vtrDevAddress, zero, 6), 0);

    // Loopback has no channel information: the queue counts come from rtnetlink.
    struct vtrd_dev *lo = bind_dev(ctl, VTRD_ENCAP_ETHER, if_nametoindex("lo"));
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->mib.vtrDevRxQueues, 1);
    EXPECT_EQ(lo->mib.vtrDevTxQueues, 1);
    EXPECT_EQ(lo->mib.vtrDevPort.vtrPortMTU, 65535);
    // Loopback is interface 1 in a network namespace, and the device id follows the interface
    // index.
    EXPECT_EQ(vtrd_table_find_device(ctl->table, 1), lo);
}

TEST_F(DeviceSysTest, RadiotapBindsOnlyToAnInterfaceOfLinkType803)
{
    WITH_NETNS(ns);
    open_log();
    test_ctl ctl;
    std::string va = ns.unique("va"), vb = ns.unique("vb"), tn = ns.unique("rt");
    ASSERT_EQ(ns.sh("ip link add " + va + " type veth peer name " + vb).status, 0);
    errno = 0;
    EXPECT_EQ(bind_dev(ctl, VTRD_ENCAP_RADIOTAP, if_nametoindex(va.c_str())), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_NE(testsupport::read_file(tmp.file("log")).find("Invalid Layer 2 protocol 1 on " + va),
              std::string::npos);

    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", tn.c_str());
    ASSERT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0);
    // The link type can be changed while the interface is down, as a fresh tun is; radiotap
    // binding asks for this type.
    ASSERT_EQ(ioctl(fd, TUNSETLINK, 803UL), 0);
    struct vtrd_dev *rt = bind_dev(ctl, VTRD_ENCAP_RADIOTAP, if_nametoindex(tn.c_str()));
    ASSERT_NE(rt, nullptr);
    EXPECT_STREQ(rt->mib.vtrDevIfName, tn.c_str());
    // An Ethernet device refuses the retyped interface.
    EXPECT_EQ(bind_dev(ctl, VTRD_ENCAP_ETHER, if_nametoindex(tn.c_str())), nullptr);
    // The tun interface disappears when its descriptor closes, so the device leaves the table and
    // is released first.
    vtrd_table_remove_device(ctl->table, rt);
    vtrd_dev_release(rt);
    close(fd);
}

TEST_F(DeviceSysTest, MtuChangeOfAVethPropagatesAlongAChain)
{
    WITH_NETNS(ns);
    std::string va = ns.unique("va"), vb = ns.unique("vb");
    ASSERT_EQ(ns.sh("ip link add " + va + " type veth peer name " + vb).status, 0);
    test_ctl ctl;
    struct vtrd_dev *dev = bind_dev(ctl, VTRD_ENCAP_ETHER, if_nametoindex(va.c_str()));
    ASSERT_NE(dev, nullptr);
    struct vtrd_node *a = make_node(ctl), *b = make_node(ctl);
    ASSERT_EQ(vtrd_node_attach(a, 0, dev, 0), 0);
    const uint8_t client[6] = {0, 1, 2, 3, 4, 5};
    struct vtrd_flow *fa = make_flow(a, client);
    struct vtrd_flow *fb = make_flow(b, client);
    // Port 1 of fa and port 0 of fb point at each other, and fb follows fa in the chain. Only node
    // a is attached to the device, so the 1500 that fb reports on its port 1 has come through fa.
    fa->peer[1] = fb;
    fa->peer_port[1] = 0;
    fb->peer[0] = fa;
    fb->peer_port[0] = 1;
    fb->prev = fa;
    list_append(&fa->chain, &fb->chain);
    vtrd_flow_update_mtu(fb);
    EXPECT_EQ(fb->mib.vtrFlowPort[1].vtrPortMTU, 1500);

    ASSERT_EQ(ns.sh("ip link set " + va + " mtu 1400").status, 0);
    ASSERT_EQ(vtrd_dev_update_mtu(dev), 0);
    EXPECT_EQ(dev->mib.vtrDevPort.vtrPortMTU, 1400);
    vtrd_flow_update_mtu(fa);
    EXPECT_EQ(fa->mib.vtrFlowPort[0].vtrPortMTU, 1400);
    EXPECT_EQ(fb->mib.vtrFlowPort[0].vtrPortMTU, 1400);
    EXPECT_EQ(fb->mib.vtrFlowPort[1].vtrPortMTU, 1400);

    // An adjustment that lifts the MTU beyond 65535 is capped.
    ASSERT_EQ(ns.sh("ip link set " + va + " mtu 65530").status, 0);
    // 65530 + 28 = 65558, which is past the cap of 65535.
    dev->mtu_adjust = 28;
    ASSERT_EQ(vtrd_dev_update_mtu(dev), 0);
    EXPECT_EQ(dev->mib.vtrDevPort.vtrPortMTU, 65535);
}

} // namespace
