// Radios through the local socket on a simulated radio: the real covrad and
// vantreld served by one simulated nl80211 kernel.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "covrad_rig.h"
#include "sim_radio.h"

using namespace covradrig;

namespace
{

TEST(CovradRadio, AddGetDumpAndRemove)
{
    WITH_NETNS(ns);
    testsupport::TempDir dir;
    simradio::Options so;
    so.socket = dir.file("nl80211");
    simradio::Radio radio(so);
    ASSERT_TRUE(radio.ok()) << radio.error();
    Rig rig;
    Options o;
    o.nl80211_socket = so.socket;
    o.sysfs_root = radio.sysfs_root();
    o.args = {"--cache-limit", "64Ki", "--client-limit", "100"};
    ASSERT_TRUE(rig.start(o)) << rig.log();

    struct covraRadio rec = covra_mib_default_radio;
    rec.covraRadioIfIndex = radio.ifindex();
    EXPECT_EQ(rig.request(msg(COVRAD_MSG_ADD_RADIO, rec), NOBODY).status, EPERM);
    Reply r = rig.request(msg(COVRAD_MSG_ADD_RADIO, rec));
    ASSERT_EQ(r.status, 0) << strerror(r.status) << rig.log();
    ASSERT_EQ(r.type(), COVRAD_MSG_NEW_RADIO);
    const struct covrad_msg_radio saved = r.msg()->u.new_radio;
    const struct covrad_msg_radio *added = &saved;
    EXPECT_EQ(added->radio.covraRadioIfIndex, radio.ifindex());
    EXPECT_EQ(memcmp(added->radio.covraRadioId, added->phy.dot11StationID, 6), 0);
    EXPECT_NE(added->radio.covraSupportedBandSet, 0);
    EXPECT_GT(added->radio.covraPHYTemplateLength, 0u);
    // The daemon's limits bound the record's.
    EXPECT_EQ(added->radio.covraMaxCacheSize, 65536u);
    EXPECT_EQ(added->radio.covraRadioMaxFlows, 100);

    EXPECT_EQ(rig.request(msg(COVRAD_MSG_ADD_RADIO, rec)).status, EEXIST);
    r = rig.request(msg(COVRAD_MSG_ADD_RADIO, rec, COVRAD_MSG_FORCE));
    EXPECT_EQ(r.type(), COVRAD_MSG_NEW_RADIO);
    r = rig.request(msg(COVRAD_MSG_GET_RADIO, radio.ifindex()), NOBODY);
    ASSERT_EQ(r.type(), COVRAD_MSG_NEW_RADIO);
    EXPECT_EQ(memcmp(r.msg()->u.new_radio.radio.covraRadioId, added->radio.covraRadioId, 6), 0);
    r = rig.request(msg(COVRAD_MSG_DUMP_RADIOS), NOBODY);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.msg()->u.radios.num_mibs, 1u);

    r = rig.request(msg(COVRAD_MSG_REMOVE_RADIO, radio.ifindex()));
    ASSERT_EQ(r.type(), COVRAD_MSG_DELETE_RADIO);
    EXPECT_EQ(memcmp(r.msg()->u.new_radio.phy.dot11StationID, added->phy.dot11StationID, 6), 0);
    r = rig.request(msg(COVRAD_MSG_DUMP_RADIOS));
    EXPECT_EQ(r.msg()->u.radios.num_mibs, 0u);

    // Added again and left: the daemon takes it down as it stops, and its
    // data plane holds nothing of it then.
    ASSERT_EQ(rig.request(msg(COVRAD_MSG_ADD_RADIO, rec)).type(), COVRAD_MSG_NEW_RADIO);
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace
