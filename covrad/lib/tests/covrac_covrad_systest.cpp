// The control-plane client against the real covrad (and its vantreld) in a
// network namespace of the test's own: controller entries, forced Add and
// Remove as the daemon answers them, a radio on a simulated radio, the
// device and port records, lists,
// the log configuration, the consistency check and subscriptions.
#include "covrac/covrac.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "covrad_rig.h"
#include "sim_radio.h"
#include "libcommon/array.h"
#include "libcovrad/covrad_msg.h"

using namespace covradrig;

namespace
{

struct covraControl control_named(const char *name, uint16_t key_bits = 0, uint8_t key_byte = 0)
{
    struct covraControl c = {};
    snprintf(c.covraControlName, sizeof(c.covraControlName), "%s", name);
    c.covraControlKeyLength = key_bits;
    memset(c.covraControlKey, key_byte, (key_bits + 7) / 8);
    return c;
}

struct Client {
    explicit Client(const Rig &rig, uint32_t flags = 0)
        : c(covrac_open(rig.socket_path().c_str(), nullptr, nullptr, flags))
    {
    }
    ~Client() { covrac_close(c); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    struct covrac *c;
};

TEST(CovracCovrad, ControlsRoundTrip)
{
    WITH_NETNS(ns);
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    Client plain(rig);
    ASSERT_NE(plain.c, nullptr) << strerror(errno);

    // Added, then read back by name and in the list.
    struct covraControl add = control_named("ctl.example", 128, 0xab);
    ASSERT_EQ(covrac_add_control(plain.c, &add), 0) << strerror(errno);
    EXPECT_STREQ(add.covraControlName, "ctl.example");
    struct covraControl got = {};
    ASSERT_EQ(covrac_get_control(plain.c, "ctl.example", &got), 0) << strerror(errno);
    EXPECT_STREQ(got.covraControlName, "ctl.example");
    EXPECT_EQ(got.covraControlKeyLength, 128);
    EXPECT_EQ(got.covraControlKey[15], 0xab);
    EXPECT_EQ(got.covraControlKey[16], 0);

    // Modified: a shorter key.
    got.covraControlKeyLength = 64;
    memset(got.covraControlKey, 0, sizeof(got.covraControlKey));
    memset(got.covraControlKey, 0x5c, 8);
    ASSERT_EQ(covrac_modify_control(plain.c, &got), 0) << strerror(errno);
    EXPECT_EQ(got.covraControlKeyLength, 64);

    struct array list;
    array_init(&list, 1);
    ASSERT_EQ(covrac_dump_controls(plain.c, &list), 1) << strerror(errno);
    EXPECT_EQ(list.elsize, sizeof(struct covraControl));
    auto *first = array_at<struct covraControl>(&list, 0);
    EXPECT_STREQ(first->covraControlName, "ctl.example");
    EXPECT_EQ(first->covraControlKeyLength, 64);
    EXPECT_EQ(first->covraControlKey[7], 0x5c);

    // The daemon's refusals come back as errno.
    struct covraControl again = control_named("ctl.example");
    EXPECT_EQ(covrac_add_control(plain.c, &again), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(covrac_get_control(plain.c, "nosuch.example", &got), -1);
    EXPECT_EQ(errno, ENOENT);
    struct covraControl short_key = control_named("other.example", 56, 1);
    EXPECT_EQ(covrac_add_control(plain.c, &short_key), -1);
    EXPECT_EQ(errno, EINVAL);
    // A name the field cannot hold is never sent cut short.
    std::string long_name(256, 'h');
    EXPECT_EQ(covrac_remove_control(plain.c, long_name.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // Removed with its record.
    struct covraControl removed = {};
    ASSERT_EQ(covrac_remove_control(plain.c, "ctl.example", &removed), 0) << strerror(errno);
    EXPECT_STREQ(removed.covraControlName, "ctl.example");
    EXPECT_EQ(covrac_remove_control(plain.c, "ctl.example", nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(covrac_dump_controls(plain.c, &list), 0);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.elsize, sizeof(struct covraControl));
    array_purge(&list);
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

// With the force flag an existing entry is answered with its record and a
// missing one's removal with a bare success, which stands in for the record
// only when none was asked for.
TEST(CovracCovrad, ForcedAddAndRemove)
{
    WITH_NETNS(ns);
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    Client forced(rig, COVRAC_FORCE);
    ASSERT_NE(forced.c, nullptr) << strerror(errno);

    struct covraControl first = control_named("ctl.example", 128, 0x11);
    ASSERT_EQ(covrac_add_control(forced.c, &first), 0) << strerror(errno);
    struct covraControl second = control_named("ctl.example", 256, 0x22);
    ASSERT_EQ(covrac_add_control(forced.c, &second), 0) << strerror(errno);
    // The daemon's entry, not what was sent.
    EXPECT_EQ(second.covraControlKeyLength, 128);
    EXPECT_EQ(second.covraControlKey[0], 0x11);

    ASSERT_EQ(covrac_remove_control(forced.c, "ctl.example", nullptr), 0) << strerror(errno);
    // Gone: a forced Remove of it is a bare success...
    EXPECT_EQ(covrac_remove_control(forced.c, "ctl.example", nullptr), 0) << strerror(errno);
    // ...which is no answer when the record is wanted, and the flag's
    // allowance is back for the next call.
    struct covraControl out = control_named("untouched");
    EXPECT_EQ(covrac_remove_control(forced.c, "ctl.example", &out), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_STREQ(out.covraControlName, "untouched");
    EXPECT_EQ(forced.c->status_ok, 1u);
    EXPECT_EQ(covrac_remove_control(forced.c, "ctl.example", nullptr), 0) << strerror(errno);
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

// A radio on a simulated radio: added, read, listed and removed with the
// 802.11 records behind it.
TEST(CovracCovrad, RadioRoundTrip)
{
    WITH_NETNS(ns);
    testsupport::TempDir dir;
    simradio::Options so;
    so.socket = dir.file("nl80211");
    simradio::Radio sim(so);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Rig rig;
    Options o;
    o.nl80211_socket = so.socket;
    o.sysfs_root = sim.sysfs_root();
    ASSERT_TRUE(rig.start(o)) << rig.log();
    Client plain(rig);
    ASSERT_NE(plain.c, nullptr) << strerror(errno);
    const uint32_t ifindex = (uint32_t)sim.ifindex();

    struct covraRadio radio = covra_mib_default_radio;
    radio.covraRadioIfIndex = ifindex;
    struct dot11_phy_mib phy = {};
    struct dot11_lmac_mib lmac = {};
    ASSERT_EQ(covrac_add_radio(plain.c, &radio, &phy, &lmac), 0) << strerror(errno) << rig.log();
    EXPECT_EQ(radio.covraRadioIfIndex, ifindex);
    EXPECT_EQ(memcmp(radio.covraRadioId, phy.dot11StationID, 6), 0);
    EXPECT_NE(radio.covraSupportedBandSet, 0);

    struct covraRadio got = {};
    struct dot11_phy_mib got_phy = {};
    ASSERT_EQ(covrac_get_radio(plain.c, ifindex, &got, &got_phy, nullptr), 0) << strerror(errno);
    EXPECT_EQ(memcmp(got.covraRadioId, radio.covraRadioId, 6), 0);
    EXPECT_EQ(memcmp(got_phy.dot11StationID, phy.dot11StationID, 6), 0);

    struct array list;
    array_init(&list, 1);
    ASSERT_EQ(covrac_dump_radios(plain.c, &list), 1) << strerror(errno);
    EXPECT_EQ(array_at<struct covraRadio>(&list, 0)->covraRadioIfIndex, ifindex);
    EXPECT_EQ(covrac_dump_vifs(plain.c, ifindex, &list), 0) << strerror(errno);
    EXPECT_EQ(list.elsize, sizeof(struct covraRadioBSS));

    struct covraRadio removed = {};
    ASSERT_EQ(covrac_remove_radio(plain.c, ifindex, &removed, nullptr, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(memcmp(removed.covraRadioId, radio.covraRadioId, 6), 0);
    ASSERT_EQ(covrac_dump_radios(plain.c, &list), 0) << strerror(errno);
    EXPECT_EQ(list.count, 0u);
    array_purge(&list);
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

TEST(CovracCovrad, RecordsListsLogAndSubscriptions)
{
    WITH_NETNS(ns);
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    Client plain(rig);
    ASSERT_NE(plain.c, nullptr) << strerror(errno);

    struct covraDevice device;
    memset(&device, 0xee, sizeof(device));
    ASSERT_EQ(covrac_get_device(plain.c, &device), 0) << strerror(errno);
    EXPECT_EQ(device.covraEnvironment, COVRA_ENVIRONMENT_ANY);
    // No controller connection: no port, and the record stays as it was.
    struct covraPort port;
    memset(&port, 0x5a, sizeof(port));
    EXPECT_EQ(covrac_get_port(plain.c, &port), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&port)[0], 0x5a);

    // No radio or service yet: empty lists with the record size.
    struct array list;
    array_init(&list, 1);
    EXPECT_EQ(covrac_dump_radios(plain.c, &list), 0) << strerror(errno);
    EXPECT_EQ(list.elsize, sizeof(struct covraRadio));
    EXPECT_EQ(covrac_dump_services(plain.c, &list), 0) << strerror(errno);
    EXPECT_EQ(list.elsize, sizeof(struct covraService));
    EXPECT_EQ(covrac_get_radio(plain.c, 9999, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    // Both daemons' memory pools.
    int pools = covrac_dump_mempools(plain.c, &list);
    ASSERT_GT(pools, 0) << strerror(errno);
    EXPECT_EQ(list.elsize, sizeof(struct mempool_info));
    auto *pool = array_at<struct mempool_info>(&list, 0);
    struct mempool_info info = {};
    ASSERT_GE(covrac_get_mempool(plain.c, pool->memName, &info, nullptr), 0) << strerror(errno);
    EXPECT_STREQ(info.memName, pool->memName);
    array_purge(&list);

    // The log configuration written and read back.
    struct log_config log = {};
    ASSERT_EQ(covrac_get_log(plain.c, &log), 0) << strerror(errno);
    struct log_config changed = log;
    changed.level = log.level == 3 ? 1 : 3;
    ASSERT_EQ(covrac_set_log(plain.c, &changed), 0) << strerror(errno);
    struct log_config now = {};
    ASSERT_EQ(covrac_get_log(plain.c, &now), 0) << strerror(errno);
    EXPECT_EQ(now.level, changed.level);

    EXPECT_EQ(covrac_check(plain.c), 0);
    for (uint32_t category = 0; category < COVRAC_CATEGORIES; category++)
        EXPECT_EQ(covrac_subscribe(plain.c, category), 0) << category << ": " << strerror(errno);
    EXPECT_EQ(covrac_subscribe(plain.c, COVRAC_CATEGORIES), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace
