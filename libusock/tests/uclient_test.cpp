#include "libusock/uclient.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

// A bare server socket that the test drives by hand: replies can be queued
// before the client asks, since the client reads them only after sending.
class FakeServer : public testsupport::TempDirTest
{
  protected:
    void SetUp() override
    {
        path = tmp.file("srv");
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof(addr)), 0);
        int one = 1;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)), 0);
        client = uclient_create(path.c_str());
        ASSERT_NE(client, nullptr);
        socklen_t len = sizeof(client_addr);
        ASSERT_EQ(getsockname(client->_fd, (sockaddr *)&client_addr, &len), 0);
    }
    void TearDown() override
    {
        uclient_destroy(client);
        close(fd);
    }
    // Queues a reply to the client.
    void reply(uint8_t type, uint8_t flags, uint16_t seq, const void *data = nullptr,
               size_t len = 0)
    {
        ASSERT_GE(usock_send(fd, type, flags, seq, data, len, &client_addr, nullptr, -1), 0);
    }
    // Reads what the client sent.
    umsghdr take(std::vector<uint8_t> *payload = nullptr, struct ucred *cred = nullptr)
    {
        umsghdr h = {};
        std::vector<uint8_t> buf(USOCK_PIECE);
        ssize_t n = usock_recv(fd, &h, buf.data(), buf.size(), 1, nullptr, nullptr, cred, nullptr);
        EXPECT_GE(n, 4);
        if (payload)
            payload->assign(buf.begin(), buf.begin() + (n < 4 ? 0 : n - 4));
        return h;
    }
    std::string path;
    int fd = -1;
    struct uclient *client = nullptr;
    struct sockaddr_un client_addr = {};
};

TEST_F(FakeServer, ClientNameIsAbstractAndListed)
{
    EXPECT_EQ(client_addr.sun_path[0], '\0');
    std::string name(client_addr.sun_path + 1);
    EXPECT_EQ(name.rfind(path + "-0x", 0), 0u) << name;
    EXPECT_NE(name.find(std::string(".").append(std::to_string(getpid()))), std::string::npos);
    EXPECT_EQ(unix_socket_exists(&client_addr), 1);
    struct sockaddr_un other = client_addr;
    other.sun_path[5] ^= 1;
    EXPECT_EQ(unix_socket_exists(&other), 0);
    // The server's file-system name is found as well.
    struct sockaddr_un srv = {};
    strcpy(srv.sun_path, path.c_str());
    EXPECT_EQ(unix_socket_exists(&srv), 1);
}

TEST_F(FakeServer, SequenceStartsAtOneAndWraps)
{
    reply(UMSG_CHECK, UMSG_F_ACK, 1);
    EXPECT_EQ(uclient_check(client), 1);
    struct ucred cred = {};
    umsghdr h = take(nullptr, &cred);
    EXPECT_EQ(h.type, UMSG_CHECK);
    EXPECT_EQ(h.flags, UMSG_F_REQUEST);
    EXPECT_EQ(h.sequence, 1);
    EXPECT_EQ(cred.pid, getpid());

    client->_sequence = 65534;
    reply(UMSG_COMMIT, UMSG_F_ACK, 65535);
    EXPECT_EQ(uclient_commit(client), 0);
    EXPECT_EQ(take().sequence, 65535);
    reply(UMSG_COMMIT, UMSG_F_ACK, 0);
    EXPECT_EQ(uclient_commit(client), 0);
    EXPECT_EQ(take().sequence, 0);
}

TEST_F(FakeServer, RepliesOfEarlierRequestsAreSkippedAcrossTheWrap)
{
    struct Case {
        uint16_t ours_before; // sequence before the request
        uint16_t late;        // a stale ACK queued first
    } cases[] = {{10, 5}, {0, 65535}, {1, 65500}, {3, 0}, {40000, 10000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.late);
        client->_sequence = c.ours_before;
        uint16_t ours = (uint16_t)(c.ours_before + 1);
        reply(UMSG_REQUEST, UMSG_F_ACK, c.late, "old", 3);
        reply(UMSG_REQUEST, UMSG_F_ACK, ours, "new", 3);
        const void *r = nullptr;
        ASSERT_EQ(uclient_request(client, "q", 1, &r), 3);
        EXPECT_EQ(memcmp(r, "new", 3), 0);
        take();
    }
}

// The client's socket is not connected, so anyone may send to it: only the
// server's address, or a sender with the uid that owns the server's socket,
// is taken for a reply.
TEST_F(FakeServer, ForeignDatagramsAreNotReplies)
{
    REQUIRE_ROOT();
    uint16_t ours = (uint16_t)(client->_sequence + 1);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) < 0 || setuid(65534) < 0)
            _exit(2);
        int spoofer = socket(AF_UNIX, SOCK_DGRAM, 0);
        _exit(usock_send(spoofer, UMSG_REQUEST, UMSG_F_ACK, ours, "fake", 4, &client_addr, nullptr,
                         -1) == 1
                  ? 0
                  : 1);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_EQ(WEXITSTATUS(st), 0);
    reply(UMSG_REQUEST, UMSG_F_ACK, ours, "real", 4);
    const void *r = nullptr;
    ASSERT_EQ(uclient_request(client, "q", 1, &r), 4);
    EXPECT_EQ(memcmp(r, "real", 4), 0);
    take();
}

TEST_F(FakeServer, FailedTransactions)
{
    // An ACK ahead of us.
    client->_sequence = 65530;
    reply(UMSG_CHECK, UMSG_F_ACK, 2);
    EXPECT_EQ(uclient_transact(client, UMSG_CHECK, nullptr, 0, -1), -1);
    EXPECT_EQ(errno, EBADMSG);
    take();
    // A NAK fails whatever its sequence number.
    reply(UMSG_CHECK, UMSG_F_NAK, 999);
    EXPECT_EQ(uclient_transact(client, UMSG_CHECK, nullptr, 0, -1), -1);
    EXPECT_EQ(errno, EPERM);
    take();
    // Too long for one datagram: nothing is sent.
    std::vector<uint8_t> big(USOCK_PIECE + 1);
    const void *r;
    EXPECT_EQ(uclient_request(client, big.data(), big.size(), &r), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(uclient_send(client, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // A log record that is too short.
    reply(UMSG_LOG_GET, UMSG_F_ACK, (uint16_t)(client->_sequence + 1), "short", 5);
    struct log_config lc;
    EXPECT_EQ(uclient_get_log(client, &lc), -1);
    EXPECT_EQ(errno, EBADMSG);
    take();
    umsghdr h;
    char buf[8];
    EXPECT_EQ(usock_recv(fd, &h, buf, sizeof(buf), 0, nullptr, nullptr, nullptr, nullptr), -1)
        << "the client sent nothing else";
}

TEST_F(FakeServer, StrayDatagramsAreSkipped)
{
    uint16_t seq = (uint16_t)(client->_sequence + 1);
    reply(UMSG_REQUEST, 0, 0, "event", 5);  // not a reply
    reply(UMSG_CHECK, UMSG_F_REQUEST, seq); // not a reply either
    reply(UMSG_REQUEST, UMSG_F_ACK, seq);
    const void *r = &r;
    EXPECT_EQ(uclient_request(client, "q", 1, &r), 0);
    EXPECT_EQ(r, nullptr);
    take();
}

TEST_F(FakeServer, LongRepliesAreReassembled)
{
    std::vector<uint8_t> msg(10000);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (uint8_t)(i % 251);
    reply(UMSG_REQUEST, UMSG_F_ACK, 1, msg.data(), msg.size());
    const void *r;
    ASSERT_EQ(uclient_request(client, "q", 1, &r), 10000);
    EXPECT_EQ(memcmp(r, msg.data(), msg.size()), 0);
    take();
}

// Pieces of an unfinished reply never become the head of the next one.
TEST_F(FakeServer, PartialMessagesAreNotGlued)
{
    std::vector<uint8_t> part(USOCK_PIECE, 0xee);
    // The first piece of an earlier reply whose rest never came, then ours.
    reply(UMSG_REQUEST, UMSG_F_ACK | UMSG_F_MORE, 1, part.data(), part.size());
    reply(UMSG_REQUEST, UMSG_F_ACK, 2, "fresh", 5);
    client->_sequence = 1;
    const void *r;
    ASSERT_EQ(uclient_request(client, "q", 1, &r), 5);
    EXPECT_EQ(memcmp(r, "fresh", 5), 0);
    take();
    // A transaction that timed out in the middle of a reply leaves nothing
    // behind for the next one.
    reply(UMSG_REQUEST, UMSG_F_ACK | UMSG_F_MORE, 3, part.data(), part.size());
    EXPECT_EQ(uclient_request(client, "q", 1, &r), -1);
    EXPECT_EQ(errno, EAGAIN);
    take();
    reply(UMSG_REQUEST, UMSG_F_ACK, 4, "next", 4);
    ASSERT_EQ(uclient_request(client, "q", 1, &r), 4);
    EXPECT_EQ(memcmp(r, "next", 4), 0);
    take();
}

TEST_F(FakeServer, ConfigureOutcomes)
{
    reply(UMSG_CONFIGURE, UMSG_F_ACK, 1);
    EXPECT_EQ(uclient_configure(client), 0);
    take();
    // A refusal is not a failure of the call: the batch goes on without
    // configure mode.
    reply(UMSG_CONFIGURE, UMSG_F_NAK, 2);
    EXPECT_EQ(uclient_configure(client), 0);
    take();
    // No answer: after the wait a commit follows, unanswered.
    EXPECT_EQ(uclient_configure(client), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(take().type, UMSG_CONFIGURE);
    umsghdr h = take();
    EXPECT_EQ(h.type, UMSG_COMMIT);
    EXPECT_EQ(h.flags, UMSG_F_REQUEST);
    EXPECT_EQ(h.sequence, 4);

    // For a caller whose job is configure mode itself, a refusal fails.
    reply(UMSG_CONFIGURE, UMSG_F_NAK, 5);
    EXPECT_EQ(uclient_try_configure(client), -1);
    EXPECT_EQ(errno, EPERM);
    take();
    reply(UMSG_CONFIGURE, UMSG_F_ACK, 6);
    EXPECT_EQ(uclient_try_configure(client), 0);
    take();
}

TEST_F(FakeServer, SubscribePassesTheNotificationSocket)
{
    reply(UMSG_SUBSCRIBE, UMSG_F_ACK, 1);
    ASSERT_EQ(uclient_subscribe(client, "grp", 3), 0);
    umsghdr h;
    char buf[16];
    int passed = -1;
    ASSERT_EQ(usock_recv(fd, &h, buf, sizeof(buf), 1, nullptr, nullptr, nullptr, &passed), 7);
    ASSERT_GE(passed, 0);

    // Notifications sent on it arrive whole at the event descriptor.
    std::vector<uint8_t> note(9000, 0x42);
    ASSERT_EQ(usock_send_whole(passed, 0, 0, 0, note.data(), note.size(), nullptr), 3);
    ASSERT_EQ(usock_send_whole(passed, 0, 0, 0, "tiny", 4, nullptr), 1);
    const void *d;
    ASSERT_EQ(uclient_receive(client, &d), 9000);
    EXPECT_EQ(memcmp(d, note.data(), note.size()), 0);
    ASSERT_EQ(uclient_receive(client, &d), 4);
    EXPECT_EQ(memcmp(d, "tiny", 4), 0);
    EXPECT_EQ(uclient_receive(client, &d), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Replies do not belong on this socket.
    ASSERT_EQ(usock_send(passed, 0, UMSG_F_ACK, 1, nullptr, 0, nullptr, nullptr, -1), 1);
    EXPECT_EQ(uclient_receive(client, &d), -1);
    close(passed);
}

int collect(unsigned n, void *user)
{
    static_cast<std::vector<unsigned> *>(user)->push_back(n);
    return 0;
}

int stop_at(unsigned n, void *user)
{
    return n == *static_cast<unsigned *>(user) ? 7 : 0;
}

TEST(UnixSocketScan, FindsSocketsByBasePath)
{
    testsupport::TempDir tmp;
    std::vector<int> socks;
    for (const char *name : {"vantrelsock.1234", "vantrelsock", "vantrelsock.55x", "vantrelsockx.9",
                             "vantrelsock.77", "other.5"}) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", tmp.path().c_str(), name);
        ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof(addr)), 0);
        socks.push_back(fd);
    }
    std::vector<unsigned> found;
    EXPECT_EQ(unix_socket_scan(tmp.path().c_str(), "vantrelsock", collect, &found), 0);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<unsigned>{77, 1234}));
    unsigned want = 77;
    EXPECT_EQ(unix_socket_scan(tmp.path().c_str(), "vantrelsock", stop_at, &want), 7);
    found.clear();
    EXPECT_EQ(unix_socket_scan("/nonexistent", "vantrelsock", collect, &found), 0);
    EXPECT_TRUE(found.empty());
    // A name with conversion characters is text, not a pattern.
    EXPECT_EQ(unix_socket_scan(tmp.path().c_str(), "%s%n%u", collect, &found), 0);
    for (int fd : socks)
        close(fd);
}

} // namespace
