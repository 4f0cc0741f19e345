// Packet-carrying subscriptions are for the daemon's own user or group only.
#include <gtest/gtest.h>

#include <cerrno>

#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

// Each case is sent twice, first with privilege and then without. The privileged call must
// succeed, which proves that the event and ID are valid and that a refusal of the second one comes
// from the missing privilege.
TEST(SubscribePrivilege, PacketEventsNeedPrivilege)
{
    test_ctl ctl;
    struct vtrd_node *node = make_node(ctl);
    // The cases name this device as 0x80000007, its ID 7 with the top bit set.
    make_dev(ctl, 7, VTRD_ENCAP_ETHER);
    uint32_t nid = node->mib.vtrNodeId;
    struct {
        uint16_t event;
        uint32_t id;
        bool unprivileged_ok;
    } cases[] = {
        {VANTRELD_EVENT_INPUT, nid, false},         {VANTRELD_EVENT_OUTPUT, nid, false},
        {VANTRELD_EVENT_DROP, nid, false},          {VANTRELD_EVENT_DIVERT, 0x80000007, false},
        {VANTRELD_EVENT_UPDATE, nid, true},         {VANTRELD_EVENT_DELETE, nid, true},
        {VANTRELD_EVENT_PRIVATE, 0x80000007, true}, {VANTRELD_EVENT_UPDATE, 0, true},
    };
    for (auto &c : cases) {
        struct vantreld_subscription sub = {c.event, c.id, 0};
        test_subscriber mine, other;
        EXPECT_EQ(vtrd_ctl_handle_subscribe(ctl, mine.link(), &sub, sizeof(sub), 1), 0) << c.event;
        errno = 0;
        int rc = vtrd_ctl_handle_subscribe(ctl, other.link(), &sub, sizeof(sub), 0);
        EXPECT_EQ(rc == 0, c.unprivileged_ok) << c.event;
        // A refused subscriber must also stay unlinked; the error code alone would not show that.
        EXPECT_EQ(!list_isempty(other.link()), c.unprivileged_ok) << c.event;
        if (!c.unprivileged_ok) {
            EXPECT_EQ(errno, EPERM) << c.event;
        }
    }
}

} // namespace
