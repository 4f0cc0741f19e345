// covrad as a process: start-up with its data-plane child, the child's
// arguments, signals, shutdown and the files it leaves (none).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "covrad_rig.h"

using namespace covradrig;
using testsupport::process_alive;
using testsupport::process_cmdline;
using testsupport::wait_for;

namespace
{

TEST(CovradMain, StartsItsDataPlaneAndLeavesNothingBehind)
{
    WITH_NETNS(ns);
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    pid_t child = rig.child();
    ASSERT_GT(child, 0);
    EXPECT_EQ(rig.stop(), 0) << rig.log();
    EXPECT_FALSE(process_alive(child));
    EXPECT_NE(access(rig.socket_path().c_str(), F_OK), 0);
}

} // namespace
