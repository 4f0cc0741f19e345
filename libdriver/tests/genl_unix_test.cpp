// The UNIX-socket transport against the simulated kernel served by another
// thread: what a process without nl80211 sees of a kernel in another process.
#include "libdriver/genl_unix.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_nl80211.h"
#include "fake_socket_server.h"
#include "libdriver/nl80211.h"

using fake80211::Fault;
using fake80211::Kernel;

namespace
{

struct GenlUnix : ::testing::Test {
    static constexpr uint32_t MON = 5;
    Kernel kernel;
    std::string path = "/tmp/genl_unix_test." + std::to_string(getpid());
    std::unique_ptr<fake80211::SocketServer> server;
    struct genl_handle *h = nullptr;

    void SetUp() override
    {
        kernel.add_wiphy(Kernel::dual_band_wiphy(0, "phy0"));
        kernel.add_interface(MON, "wlan0", 0, NL80211_IFTYPE_MONITOR);
        server = std::make_unique<fake80211::SocketServer>(kernel, path);
        ASSERT_EQ(genl_unix_install(path.c_str()), 0);
        h = nl80211_open();
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        nl80211_close(h);
        genl_set_transport(nullptr);
    }
};

TEST_F(GenlUnix, RequestsReachTheKernelFromTheAssignedPort)
{
    struct nl80211_wiphy w;
    ASSERT_EQ(nl80211_get_wiphy(h, MON, &w), 0) << nl80211_strerror(h);
    EXPECT_STREQ(w.name, "phy0");
    EXPECT_EQ(w.bands[1].num_channels, 25);
    std::lock_guard<std::mutex> lock(server->mutex);
    ASSERT_NE(kernel.last(NL80211_CMD_GET_WIPHY), nullptr);
    EXPECT_NE(h->local.nl_pid, 0u);
    EXPECT_EQ(kernel.last(NL80211_CMD_GET_WIPHY)->port, h->local.nl_pid);
}

TEST_F(GenlUnix, EventsFollowTheJoinedGroup)
{
    ASSERT_EQ(nl80211_join_group(h, "mlme"), 0) << nl80211_strerror(h);
    struct nl80211_event ev = {};
    EXPECT_EQ(nl80211_recv_event(h, &ev), -1) << "nothing pending yet";
    EXPECT_EQ(h->error, EAGAIN);
    ASSERT_TRUE(server->wait_member(Kernel::GROUP_MLME, std::chrono::seconds(5)));
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        kernel.channel_switched(MON, fake80211::Chandef{1, 2437, 2437, 0});
    }
    struct pollfd p = {nl80211_event_fd(h), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(nl80211_recv_event(h, &ev), 0) << nl80211_strerror(h);
    EXPECT_EQ(ev.cmd, unsigned(NL80211_CMD_CH_SWITCH_NOTIFY));
    EXPECT_EQ(ev.ifindex, MON);
    EXPECT_EQ(ev.chandef.freq, 2437u);
}

// A cut datagram is reported as such and the next one starts where it should.
TEST_F(GenlUnix, DatagramBoundariesAreKept)
{
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        kernel.messages_per_datagram = 4;
        kernel.inject(Fault::make(Fault::Truncated, NL80211_CMD_GET_WIPHY));
    }
    struct nl80211_wiphy w;
    errno = 0;
    EXPECT_EQ(nl80211_get_wiphy(h, MON, &w), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(nl80211_get_wiphy(h, MON, &w), 0) << nl80211_strerror(h);
    EXPECT_EQ(w.bands[1].num_channels, 25);
}

TEST_F(GenlUnix, LostPeerFailsInsteadOfHanging)
{
    server.reset();
    struct nl80211_wiphy w;
    EXPECT_EQ(nl80211_get_wiphy(h, MON, &w), -1);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) << errno;
    errno = 0;
    EXPECT_EQ(nl80211_open(), nullptr);
    EXPECT_TRUE(errno == ENOENT || errno == ECONNREFUSED) << errno;
}

// The event descriptor of a lost peer goes quiet: a scheduler watching it
// would otherwise find it readable at every turn and spin (and a spinning
// wait never delivers the signal that would end the process).
TEST_F(GenlUnix, LostPeerLeavesTheEventDescriptorQuiet)
{
    server.reset();
    struct pollfd p = {nl80211_event_fd(h), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    struct nl80211_event ev;
    EXPECT_EQ(nl80211_recv_event(h, &ev), -1);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0) << p.revents;
    EXPECT_EQ(nl80211_recv_event(h, &ev), -1);
    struct nl80211_wiphy w;
    errno = 0;
    EXPECT_EQ(nl80211_get_wiphy(h, MON, &w), -1);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
}

} // namespace
