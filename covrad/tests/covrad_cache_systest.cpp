// The binding cache budget a radio gets from the daemon: finite unless the
// command line says otherwise, since every client heard adds to the cache.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "covrad_rig.h"
#include "sim_radio.h"

using namespace covradrig;

namespace
{

TEST(CovradCache, ARadioGetsAFiniteBudgetUnlessTheCommandLineGivesOne)
{
    struct row {
        std::vector<std::string> args;
        uint32_t asked, want;
    } rows[] = {
        {{}, 4294967295u, 1048576},
        {{}, 65536, 65536},
        {{"--cache-limit", "4Mi"}, 4294967295u, 4194304},
        {{"--cache-limit", "4Mi"}, 8388608, 4194304},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args.empty() ? "no --cache-limit" : row.args[1]);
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
        o.args = row.args;
        ASSERT_TRUE(rig.start(o)) << rig.log();

        struct covraRadio rec = covra_mib_default_radio;
        EXPECT_EQ(rec.covraMaxCacheSize, 4294967295u); // what the tool sends by default
        rec.covraRadioIfIndex = radio.ifindex();
        rec.covraMaxCacheSize = row.asked;
        Reply r = rig.request(msg(COVRAD_MSG_ADD_RADIO, rec));
        ASSERT_EQ(r.status, 0) << strerror(r.status) << rig.log();
        ASSERT_EQ(r.type(), COVRAD_MSG_NEW_RADIO);
        EXPECT_EQ(r.msg()->u.new_radio.radio.covraMaxCacheSize, row.want);
        EXPECT_EQ(rig.stop(), 0) << rig.log();
    }
}

} // namespace
