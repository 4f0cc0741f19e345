/*
 * Tests the datagram message functions of libusock against real AF_UNIX sockets: cutting and
 * sending, receiving, connecting, and printing and comparing addresses. Most tests write into one
 * end of a socket pair and look at the other end, either as raw datagrams, which shows the wire
 * format on its own, or through usock_recv, which shows what a caller gets. The receiving end is
 * drained before new messages go in, because a leftover datagram would be taken for the next one.
 * The last tests need no pair: one binds socket files in a temporary directory, the others work on
 * address structures alone.
 */
#include "libusock/usock.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

// Gives each test a fresh pair in which fds[0] is the sending end and fds[1] the receiving end.
// The roles are not interchangeable, since credential passing is switched on for fds[1] alone.
class PairTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        int one = 1;
        // Without SO_PASSCRED the kernel would not hand credentials to the receiver, and the tests
        // that look for an SCM_CREDENTIALS block would find none.
        ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)), 0);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
    }
    // One datagram as it is on the wire, with its ancillary blocks.
    struct Raw {
        // Header and payload together, so a message without payload still has 4 bytes here.
        std::vector<uint8_t> bytes;
        std::vector<std::pair<int, size_t>> blocks; // type, cmsg_len
        // Open descriptors now owned by the caller, who must close them; nothing in this struct
        // does.
        std::vector<int> fds;
    };
    // Takes one datagram off fds[1] without waiting. A failed read gives empty bytes, which the
    // tests use as the sign that the queue is drained.
    Raw read_raw()
    {
        Raw r;
        r.bytes.resize(65536);
        // The cmsghdr member is there for its alignment: the CMSG macros read headers straight out
        // of the buffer, and a plain char array need not be aligned for that.
        union {
            struct cmsghdr align;
            char b[256];
        } ctl;
        struct iovec iov = {r.bytes.data(), r.bytes.size()};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl.b;
        msg.msg_controllen = sizeof(ctl.b);
        ssize_t n = recvmsg(fds[1], &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        r.bytes.resize(n < 0 ? 0 : n);
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            r.blocks.emplace_back(c->cmsg_type, c->cmsg_len);
            if (c->cmsg_type == SCM_RIGHTS) {
                // The descriptor count follows from the block length. With a 16-byte block header,
                // one descriptor gives a cmsg_len of 20, and (20 - 16) / 4 = 1.
                for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    r.fds.push_back(fd);
                }
            }
        }
        return r;
    }
    int fds[2];
};

// A datagram is a 4-byte header plus at most 4092 bytes of payload. For 10000 bytes the payloads
// are 4092, 4092 and 1816, hence datagrams of 4096, 4096 and 1820. An empty message still takes
// one datagram, the bare header.
TEST_F(PairTest, MessagesAreCutIntoPiecesOf4092Bytes)
{
    struct Case {
        size_t length;
        std::vector<size_t> datagrams;
    } cases[] = {
        {0, {4}}, {1, {5}}, {4092, {4096}}, {4093, {4096, 5}}, {10000, {4096, 4096, 1820}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> msg(c.length);
        // The pattern makes misplaced pieces visible: the first piece starts with byte 0, the
        // second with 4092 * 7 mod 256 = 228.
        for (size_t i = 0; i < msg.size(); i++)
            msg[i] = (uint8_t)(i * 7);
        // The return value is the number of datagrams sent, not of bytes.
        ASSERT_EQ(usock_send(fds[0], UMSG_LOG_SET, UMSG_F_REQUEST, 0xbeef, msg.data(), msg.size(),
                             nullptr, nullptr, -1),
                  (int)c.datagrams.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < c.datagrams.size(); i++) {
            Raw r = read_raw();
            ASSERT_EQ(r.bytes.size(), c.datagrams[i]);
            umsghdr h;
            memcpy(&h, r.bytes.data(), 4);
            EXPECT_EQ(h.type, UMSG_LOG_SET);
            EXPECT_EQ(h.sequence, 0xbeef);
            bool last = i + 1 == c.datagrams.size();
            // Pieces carry no index. They share type and sequence, and the end is known by the
            // missing UMSG_F_MORE, so joining them depends on datagrams arriving in order.
            EXPECT_EQ(h.flags, last ? UMSG_F_REQUEST : UMSG_F_REQUEST | UMSG_F_MORE);
            joined.insert(joined.end(), r.bytes.begin() + 4, r.bytes.end());
        }
        EXPECT_EQ(joined, msg);
        EXPECT_TRUE(read_raw().bytes.empty()) << "nothing more";
    }
}

TEST_F(PairTest, DescriptorAndCredentialsRideOnEveryPiece)
{
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    // These must be the process's own IDs, because the kernel refuses others from an unprivileged
    // sender.
    struct ucred cred = {getpid(), getuid(), getgid()};
    std::vector<uint8_t> msg(5000, 0x5a);
    // 5000 bytes make two pieces, 4092 and 908.
    ASSERT_EQ(usock_send(fds[0], 0, 0, 0, msg.data(), msg.size(), nullptr, &cred, pipefd[1]), 2);
    for (int piece = 0; piece < 2; piece++) {
        Raw r = read_raw();
        // Sizes are those of the real payloads on this platform.
        ASSERT_EQ(r.blocks.size(), 2u);
        // The order of the two blocks is not relied on: this finds the descriptor block, and 1 -
        // rights is then the credentials block.
        int rights = r.blocks[0].first == SCM_RIGHTS ? 0 : 1;
        EXPECT_EQ(r.blocks[rights].second, CMSG_LEN(sizeof(int)));
        EXPECT_EQ(r.blocks[1 - rights].first, SCM_CREDENTIALS);
        EXPECT_EQ(r.blocks[1 - rights].second, CMSG_LEN(sizeof(struct ucred)));
        ASSERT_EQ(r.fds.size(), 1u);
        // The kernel installs a new descriptor for each piece, so one must be closed per round,
        // apart from the pipe's own two.
        close(r.fds[0]);
    }
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(PairTest, ReceiveTakesHeaderPayloadCredentialsAndDescriptor)
{
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    struct ucred cred = {getpid(), getuid(), getgid()};
    ASSERT_EQ(
        usock_send(fds[0], UMSG_SUBSCRIBE, UMSG_F_REQUEST, 7, "abc", 3, nullptr, &cred, pipefd[1]),
        1);
    umsghdr h;
    char buf[USOCK_PIECE];
    // Starting values that differ from the real IDs, so the checks below pass only if the call
    // filled them in.
    struct ucred got = {0, (uid_t)-1, (gid_t)-1};
    int fd = -1;
    // The result counts the header too: 4 + 3 = 7. The buffer gets the payload alone.
    ASSERT_EQ(usock_recv(fds[1], &h, buf, sizeof(buf), 0, nullptr, nullptr, &got, &fd), 7);
    EXPECT_EQ(h.type, UMSG_SUBSCRIBE);
    EXPECT_EQ(h.sequence, 7);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    EXPECT_EQ(got.pid, getpid());
    EXPECT_EQ(got.uid, getuid());
    EXPECT_EQ(got.gid, getgid());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1); // it is the pipe's write end
    char x;
    EXPECT_EQ(read(pipefd[0], &x, 1), 1);
    close(fd);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(PairTest, ReceiveFailures)
{
    umsghdr h;
    char buf[16];
    // Nothing queued, no wait.
    EXPECT_EQ(usock_recv(fds[1], &h, buf, sizeof(buf), 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Shorter than the header.
    ASSERT_EQ(send(fds[0], "abc", 3, 0), 3);
    EXPECT_EQ(usock_recv(fds[1], &h, buf, sizeof(buf), 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // Larger than the buffer.
    std::vector<uint8_t> big(4 + sizeof(buf) + 1);
    // 21 bytes: the header and a 17-byte payload, one more than buf holds.
    ASSERT_EQ(send(fds[0], big.data(), big.size(), 0), (ssize_t)big.size());
    EXPECT_EQ(usock_recv(fds[1], &h, buf, sizeof(buf), 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EMSGSIZE);
}

// Descriptors the receiver does not take never stay open: a block of several,
// any descriptor when none is wanted, and those of an invalid datagram.
TEST_F(PairTest, UnwantedDescriptorsAreClosed)
{
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    // Counted after the pipe is open, so that its two ends belong to the baseline.
    int before = testsupport::open_fds();
    // Sends one datagram with `count` descriptors in a single block, alternating between the two
    // pipe ends. The control buffer has room for 64, so count must not exceed that.
    auto send_fds = [&](const void *data, size_t len, int count) {
        union {
            struct cmsghdr align;
            char b[CMSG_SPACE(sizeof(int) * 64)];
        } ctl = {};
        struct iovec iov = {const_cast<void *>(data), len};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl.b;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        for (int i = 0; i < count; i++)
            memcpy(CMSG_DATA(c) + i * sizeof(int), &pipefd[i & 1], sizeof(int));
        return sendmsg(fds[0], &msg, 0);
    };
    umsghdr hdr = {0, UMSG_F_REQUEST, 1};
    // Each round passes 3 + 60 + 1 + 1 = 65 descriptors, none of which the receiver may keep. In
    // the first three cases the message itself is still accepted, with 4 returned and fd left at
    // -1.
    for (int round = 0; round < 20; round++) {
        umsghdr h;
        char buf[64];
        int fd = -1;
        ASSERT_EQ(send_fds(&hdr, 4, 3), 4);
        EXPECT_EQ(usock_recv(fds[1], &h, buf, sizeof(buf), 0, nullptr, nullptr, nullptr, &fd), 4);
        EXPECT_EQ(fd, -1);
        ASSERT_EQ(send_fds(&hdr, 4, 60), 4); // more than the receiver has room for
        EXPECT_EQ(usock_recv(fds[1], &h, buf, sizeof(buf), 0, nullptr, nullptr, nullptr, &fd), 4);
        EXPECT_EQ(fd, -1);
        ASSERT_EQ(send_fds(&hdr, 4, 1), 4); // not wanted
        EXPECT_EQ(usock_recv(fds[1], &h, buf, sizeof(buf), 0, nullptr, nullptr, nullptr, nullptr),
                  4);
        ASSERT_EQ(send_fds("ab", 2, 1), 2); // invalid datagram
        EXPECT_EQ(usock_recv(fds[1], &h, buf, sizeof(buf), 0, nullptr, nullptr, nullptr, &fd), -1);
        EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(testsupport::open_fds(), before);
    close(pipefd[0]);
    close(pipefd[1]);
}

// The wait must work for descriptors beyond what select() can take.
TEST_F(PairTest, WaitWorksAboveFdSetsize)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // With the usual FD_SETSIZE of 1024 this is 1124. The limit is one above the highest usable
    // number, so it must be at least high + 1.
    int high = FD_SETSIZE + 100;
    if (rl.rlim_max <= (rlim_t)high && testsupport::is_root())
        rl.rlim_max = (rlim_t)high + 1; // root may raise the hard limit
    REQUIRE_ENV(rl.rlim_max > (rlim_t)high, "the descriptor limit is too low to test");
    struct rlimit raised = {(rlim_t)high + 1, rl.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // The duplicate refers to the same socket as fds[1], so what fds[0] sends can be received
    // through the high number.
    ASSERT_EQ(dup3(fds[1], high, O_CLOEXEC), high);

    umsghdr h;
    char buf[16];
    ASSERT_EQ(usock_send(fds[0], UMSG_CHECK, 0, 3, nullptr, 0, nullptr, nullptr, -1), 1);
    EXPECT_EQ(usock_recv(high, &h, buf, sizeof(buf), 5, nullptr, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(h.type, UMSG_CHECK);
    // A wait that times out leaves an empty socket behind.
    EXPECT_EQ(usock_recv(high, &h, buf, sizeof(buf), 1, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(high);
    setrlimit(RLIMIT_NOFILE, &rl);
}

// A whole-message send into a socket that cannot take everything sends
// nothing: the receiver only ever sees complete messages.
TEST_F(PairTest, WholeSendNeverLeavesPartOfAMessage)
{
    // Kept small so that the buffer fills within the 200 attempts below.
    int sndbuf = 32768;
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
    for (size_t length : {5000, 9000, 20000}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> msg(length, 0x33);
        int sent = 0, refused = 0;
        // Goes on after the first refusal, up to three, so that later attempts also meet a nearly
        // full socket and could leave a fragment there.
        for (int i = 0; i < 200 && refused < 3; i++) {
            if (usock_send_whole(fds[0], 0, 0, 0, msg.data(), msg.size(), nullptr) < 0) {
                ASSERT_EQ(errno, EAGAIN);
                refused++;
            } else {
                sent++;
            }
        }
        EXPECT_GT(sent, 0);
        EXPECT_GT(refused, 0);
        // Every message queued is complete.
        for (int m = 0; m < sent; m++) {
            size_t got = 0;
            for (;;) {
                Raw r = read_raw();
                ASSERT_GE(r.bytes.size(), 4u);
                got += r.bytes.size() - 4;
                // Byte 1 of the header holds the flags. A fragment would keep UMSG_F_MORE to its
                // end, so the loop would run into the next message or an empty queue, and the size
                // checks would fail.
                if (!(r.bytes[1] & UMSG_F_MORE))
                    break;
            }
            EXPECT_EQ(got, length);
        }
        EXPECT_TRUE(read_raw().bytes.empty());
    }
}

TEST(UsockConnect, RetriesUntilTheServerAppearsOrTheTimeRunsOut)
{
    testsupport::TempDir tmp;
    std::string path = tmp.file("srv");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // No such socket: fails at once.
    EXPECT_EQ(usock_connect(fd, path.c_str(), 1000), -1);
    EXPECT_EQ(errno, ENOENT);
    // A socket file nobody listens on any more is refused until the timeout.
    int srv = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(srv, (sockaddr *)&addr, sizeof(addr)), 0);
    // Closing does not remove the socket file. The path still exists but has no owner, which turns
    // ENOENT into ECONNREFUSED.
    close(srv);
    EXPECT_EQ(usock_connect(fd, path.c_str(), 100), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // bind fails with EADDRINUSE while the old file is there.
    unlink(path.c_str());
    srv = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(srv, (sockaddr *)&addr, sizeof(addr)), 0);
    EXPECT_EQ(usock_connect(fd, path.c_str(), 1000), 0);
    close(srv);
    close(fd);
}

// Names print as logs show them: '@' for an abstract name's NUL, the name up
// to its first NUL, and no byte that could forge a line or move a terminal.
TEST(UsockAddr, NamesPrintEscaped)
{
    struct {
        // Built with an explicit length where the name holds NULs, since a plain literal would end
        // at the first one. In the third case the newline becomes \x0a and the X after the second
        // NUL is dropped.
        std::string path;
        const char *text;
    } cases[] = {
        {std::string("\0/run/x-0x1.5", 13), "@/run/x-0x1.5"},
        {"/run/sock", "/run/sock"},
        {std::string("\0evil\nERROR: forged\0X", 21), "@evil\\x0aERROR: forged"},
        {"/tmp/a\x1b[2Jb\\c\x7f", "/tmp/a\\x1b[2Jb\\x5cc\\x7f"},
        {std::string(108, 'x'), nullptr},
    };
    for (const auto &c : cases) {
        struct sockaddr_un a = {};
        // A name of 108 bytes fills sun_path and leaves no terminator; shorter ones end at the
        // zeroed rest.
        memcpy(a.sun_path, c.path.data(), std::min(c.path.size(), sizeof(a.sun_path)));
        char text[USOCK_ADDR_TEXT];
        usock_addr_text(&a, text);
        if (c.text)
            EXPECT_STREQ(text, c.text);
        else
            EXPECT_EQ(std::string(text), std::string(108, 'x')); // no terminator: bounded
    }
    // Every byte value escaped, within the buffer.
    struct sockaddr_un a = {};
    // Byte 0 is 1 rather than NUL, which would print as a single '@'. The others run from 0x81 to
    // 0xeb, so all 108 need the four-character form, 432 characters plus the terminator.
    for (size_t i = 0; i < sizeof(a.sun_path); i++)
        a.sun_path[i] = char(i == 0 ? 1 : 0x80 + i);
    char text[USOCK_ADDR_TEXT];
    EXPECT_EQ(strlen(usock_addr_text(&a, text)), 4 * sizeof(a.sun_path));
}

// The whole name counts: a client bound to "\0name\0X" is not "\0name".
TEST(UsockAddr, EqualComparesTheWholeName)
{
    struct sockaddr_un a = {}, b = {};
    memcpy(a.sun_path, "\0victim", 7);
    b = a;
    EXPECT_TRUE(usock_addr_equal(&a, &b));
    // Byte 7 stays NUL, so a comparison stopping there would call the two names equal.
    b.sun_path[8] = 'X';
    EXPECT_FALSE(usock_addr_equal(&a, &b));
    b = a;
    // The last byte of sun_path, which shows that the comparison reaches the end of the array.
    b.sun_path[107] = 'X';
    EXPECT_FALSE(usock_addr_equal(&a, &b));
}

} // namespace
