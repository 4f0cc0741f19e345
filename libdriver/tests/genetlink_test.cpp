#include "libdriver/genetlink.h"

#include <gtest/gtest.h>

#include "fake_nl80211.h"
#include "log_capture.h"

TEST(Genl, Placeholder)
{
    fake80211::Kernel k;
    fake80211::Transport t(k);
    struct genl_handle *h = genl_open("nl80211", 4);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->family, fake80211::Kernel::FAMILY);
    genl_close(h);
}
