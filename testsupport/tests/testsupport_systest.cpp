/*
 * Checks against the real system that a test namespace holds its interfaces and is gone after its
 * scope.
 */
#include "testsupport/testsupport.h"

#include <net/if.h>

using namespace testsupport;

TEST(NetNs, VethPairLivesAndDiesWithTheNamespace)
{
    std::string nsname;
    {
        WITH_NETNS(ns);
        nsname = ns.name();
        std::string a = ns.unique("va"), b = ns.unique("vb");
        ASSERT_EQ(ns.sh("ip link add " + a + " type veth peer name " + b).status, 0);
        EXPECT_NE(if_nametoindex(a.c_str()), 0u);
    }
    // grep fails when the name is absent; -w keeps longer names from matching.
    EXPECT_NE(sh("ip netns list | grep -qw " + nsname).status, 0) << "namespace left behind";
}
