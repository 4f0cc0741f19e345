// The generic-netlink handle against the simulated kernel, which can do
// what the real one does only rarely: answer badly.
#include "libdriver/genetlink.h"

#include <linux/genetlink.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_nl80211.h"
#include "libdriver/nlattr.h"
#include "libdriver/nl80211_defs.h"
#include "testsupport/log_capture.h"
#include "testsupport/testsupport.h"

using testsupport::LogCapture;

using fake80211::Fault;
using fake80211::Kernel;

namespace
{

struct Genl : ::testing::Test {
    Kernel kernel;
    // Declared after the kernel, so it is destroyed first: its destructor still calls the kernel
    // to clear the sink. TearDown() closes the handle earlier still, while the transport is
    // installed.
    fake80211::Transport transport{kernel};
    struct genl_handle *h = nullptr;

    void SetUp() override
    {
        kernel.add_wiphy(Kernel::dual_band_wiphy(0, "phy0"));
        // Gives interface indexes 11 to 16 with the names wlan1 to wlan6; the tests address 11 and
        // 12 and expect six messages from a dump.
        for (uint32_t i = 1; i <= 6; i++)
            kernel.add_interface(10 + i, "wlan" + std::to_string(i), 0, NL80211_IFTYPE_AP);
        h = genl_open("nl80211", 4);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { genl_close(h); }

    // A dump of the six interfaces, each message counted by the callback.
    int dump(int *messages)
    {
        *messages = 0;
        return genl_request(h, nullptr, 0, NL80211_CMD_GET_INTERFACE, GENL_REQUEST_DUMP, count,
                            messages);
    }
    int simple()
    {
        return genl_request(h, nullptr, 0, NL80211_CMD_GET_PROTOCOL_FEATURES, 0, nullptr, nullptr);
    }

    static int count(uint8_t cmd, const struct nlattr *, size_t, void *arg)
    {
        EXPECT_EQ(cmd, NL80211_CMD_NEW_INTERFACE);
        ++*static_cast<int *>(arg);
        return 0;
    }
};

} // namespace

TEST_F(Genl, OpenResolvesTheFamily)
{
    EXPECT_EQ(h->family, Kernel::FAMILY);
    EXPECT_EQ(h->local.nl_pid, transport.port(h->fd));
    EXPECT_NE(transport.port(h->fd), transport.port(genl_event_fd(h)));
    EXPECT_EQ(h->seq, 1u);
    ASSERT_EQ(kernel.requests.size(), 1u);
    const fake80211::Request &r = kernel.requests[0];
    EXPECT_EQ(r.type, GENL_CTRL_ID);
    EXPECT_EQ(r.flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(r.cmd, CTRL_CMD_GETFAMILY);
    // The netlink header takes bytes 0 to 15 and the command byte 16, so the version is byte 17.
    EXPECT_EQ(r.raw[17], 1) << "version";
    // The name with its NUL: attribute length 12.
    EXPECT_EQ(r.attrs, (fake80211::Bytes{12, 0, 2, 0, 'n', 'l', '8', '0', '2', '1', '1', 0}));
}

TEST(GenlOpen, Failures)
{
    struct Case {
        const char *what;
        // A pointer to member picks the failure to arm; null arms none, and the case then relies
        // on the address family reported by getsockname.
        fake80211::Transport::Failure fake80211::Transport::*call;
        // The request socket is opened and bound first, so a skip of 1 moves the failure to the
        // event socket.
        int skip;
        sa_family_t family;
        const char *line;
        int error;
    } cases[] = {
        {"request socket", &fake80211::Transport::fail_socket, 0, AF_NETLINK,
         "-2 Failed to create netlink request socket: Too many open files", EMFILE},
        {"event socket", &fake80211::Transport::fail_socket, 1, AF_NETLINK,
         "-2 Failed to create netlink event socket: Too many open files", EMFILE},
        {"request bind", &fake80211::Transport::fail_bind, 0, AF_NETLINK,
         "-2 Failed to bind netlink request socket: Too many open files", EMFILE},
        {"event bind", &fake80211::Transport::fail_bind, 1, AF_NETLINK,
         "-2 Failed to bind netlink event socket: Too many open files", EMFILE},
        {"getsockname", &fake80211::Transport::fail_getsockname, 0, AF_NETLINK,
         "-2 Failed to connect netlink socket: Too many open files", EMFILE},
        {"foreign family", nullptr, 0, AF_INET, "-2 Netlink protocol unsupported", EOPNOTSUPP},
    };
    for (const auto &c : cases) {
        Kernel kernel;
        fake80211::Transport transport(kernel);
        LogCapture log;
        // The transport's endpoints are real descriptors, so one left open by a failed genl_open()
        // raises this count.
        int fds = testsupport::open_fds();
        if (c.call)
            transport.*c.call = {EMFILE, c.skip};
        transport.family = c.family;
        errno = 0;
        EXPECT_EQ(genl_open("nl80211", 4), nullptr) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what;
        EXPECT_EQ(testsupport::open_fds(), fds) << c.what << ": sockets left open";
    }

    // Here both sockets come up and the controller lookup is what fails, hence ENOENT and a line
    // starting with 1 instead of -2.
    Kernel kernel;
    fake80211::Transport transport(kernel);
    LogCapture log;
    errno = 0;
    EXPECT_EQ(genl_open("nosuch", 4), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(log.has("1 Failed to get family ID for nosuch: No such file or directory"));
}

TEST_F(Genl, GatherBlocks)
{
    // Sixteen blocks make one message; a seventeenth is refused unsent.
    static const uint8_t ifindex[8] = {8, 0, NL80211_ATTR_IFINDEX, 0, 11, 0, 0, 0};
    // The eight attribute bytes are spread over eight one-byte blocks, and the rest have length 0.
    // Sixteen and seventeen blocks thus hold the same 8 bytes, which shows that the limit is on
    // the number of blocks.
    struct iovec blocks[17];
    for (size_t i = 0; i < 17; i++) // a byte each, then empty ones
        blocks[i] = {const_cast<uint8_t *>(ifindex + (i < 8 ? i : 0)), i < 8 ? 1u : 0u};
    // Both values are saved to show that the refused request neither reached the kernel nor used
    // up a sequence number.
    size_t before = kernel.requests.size();
    uint32_t seq = h->seq;
    errno = 0;
    EXPECT_EQ(genl_requestv(h, blocks, 17, NL80211_CMD_GET_INTERFACE, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(kernel.requests.size(), before);
    EXPECT_EQ(h->seq, seq);
    EXPECT_EQ(genl_requestv(h, blocks, 16, NL80211_CMD_GET_INTERFACE, 0, nullptr, nullptr), 0)
        << genl_strerror(h);
    EXPECT_EQ(kernel.last(NL80211_CMD_GET_INTERFACE)->attrs,
              fake80211::Bytes(ifindex, ifindex + 8));
}

TEST_F(Genl, Groups)
{
    EXPECT_EQ(genl_get_group_id(h, "mlme"), int(Kernel::GROUP_MLME));
    EXPECT_EQ(genl_get_group_id(h, "config"), int(Kernel::GROUP_CONFIG));
    errno = 0;
    EXPECT_EQ(genl_get_group_id(h, "nosuch"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(genl_join_group(h, "nosuch"), -1);
    EXPECT_EQ(genl_join_group(h, "mlme"), 0);
    EXPECT_EQ(transport.groups(genl_event_fd(h)), std::vector<uint32_t>{Kernel::GROUP_MLME});
    EXPECT_TRUE(transport.groups(h->fd).empty());
    // The lookup names the family by id, as a u16.
    const fake80211::Request &r = kernel.requests.back();
    // The last request is the lookup made by the join. Its attribute length is 4 for the header
    // plus 2 for the id, 6 in all, and two zero bytes pad it to 8.
    EXPECT_EQ(r.type, GENL_CTRL_ID);
    EXPECT_EQ(r.attrs, (fake80211::Bytes{6, 0, CTRL_ATTR_FAMILY_ID, 0, Kernel::FAMILY, 0, 0, 0}));
}

// Every kind of bad answer: the request's result, and the next request
// works again (a failed exchange leaves its rest behind, which is skipped).
TEST_F(Genl, BadAnswers)
{
    // Six interfaces in pairs fill three datagrams, and the end of the dump is the fourth.
    kernel.messages_per_datagram = 2; // the dump spans four datagrams
    struct Case {
        const char *what;
        Fault fault;
        bool dump;
        int result;
        int error;
        const char *line;
    } cases[] = {
        {"error with text", Fault::failure(EPERM, "Operation denied here", 24), false, -1, EPERM,
         nullptr},
        {"error without text", Fault::failure(EBUSY), false, -1, EBUSY, nullptr},
        {"interrupted dump", Fault::make(Fault::Interrupted), true, -1, EINTR, nullptr},
        {"overrun", Fault::make(Fault::Overrun), true, -1, ENOBUFS, nullptr},
        {"truncated datagram", Fault::make(Fault::Truncated), true, -1, EMSGSIZE, nullptr},
        {"message cut short", Fault::make(Fault::CutMessage), true, -1, EBADMSG, nullptr},
        {"zero-length message", Fault::make(Fault::ZeroLength), true, -1, EBADMSG, nullptr},
        {"dump that failed", Fault::dump_failure(ENODEV, "no such radio"), true, -1, ENODEV,
         nullptr},
        {"newer sequence number", Fault::make(Fault::NewerSeq), false, -1, EBADMSG,
         "1 Netlink sequence number mismatch: got %u expect %u"},
        {"no answer", Fault::make(Fault::Silence), false, -1, EAGAIN, nullptr},
        {"trailing bytes", Fault::make(Fault::Trailing, -1, 7), true, 0, 0,
         "1 Received netlink message with 7 bytes trailing garbage"},
        {"short datagram", Fault::make(Fault::ShortDatagram, -1, 10), false, 0, EBADMSG,
         "1 Received netlink message with 10 bytes trailing garbage"},
        {"stale reply first", Fault::make(Fault::Stale), true, 0, 0, nullptr},
        {"foreign sender first", Fault::make(Fault::ForeignPort), true, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        LogCapture log;
        kernel.inject(c.fault);
        int messages = 0;
        errno = 0;
        int r = c.dump ? dump(&messages) : simple();
        EXPECT_EQ(r, c.result) << c.what;
        if (r < 0) {
            EXPECT_EQ(errno, c.error) << c.what;
        }
        // This is checked on success too: the short datagram is reported in `error` (EBADMSG)
        // although the request itself returns 0.
        EXPECT_EQ(h->error, c.error) << c.what;
        // An interrupted dump fails with EINTR after its messages have been handed over, so its
        // count is checked like that of a success. For the other failures the count is left open.
        if (c.dump && (r == 0 || c.error == EINTR)) {
            EXPECT_EQ(messages, 6) << c.what << ": every message handed over";
        }
        if (c.line) {
            char line[128];
            // `c.line` is the format. With h->seq at 5 the mismatch line reads "got 6 expect 5";
            // the lines without conversions ignore both numbers.
            snprintf(line, sizeof(line), c.line, h->seq + 1, h->seq);
            EXPECT_TRUE(log.has(line)) << c.what << ": " << line;
        }
        // The fault's own text is expected when the kernel sent one, along with the offset for a
        // plain error; otherwise the text of the error number.
        if (c.fault.kind == Fault::Error && !c.fault.text.empty()) {
            EXPECT_STREQ(genl_strerror(h), c.fault.text.c_str());
            EXPECT_EQ(h->error_offset, c.fault.offset);
        } else if (c.result < 0) {
            EXPECT_STREQ(genl_strerror(h), c.fault.kind == Fault::DumpError ? c.fault.text.c_str()
                                                                            : strerror(c.error))
                << c.what;
        }
        // A dump and a plain request both have to succeed now, so what the failed exchange left in
        // the queue must not be taken for their answers.
        EXPECT_EQ(dump(&messages), 0) << c.what << ": next request: " << genl_strerror(h);
        EXPECT_EQ(messages, 6) << c.what;
        EXPECT_EQ(simple(), 0) << c.what << ": next request: " << genl_strerror(h);
        EXPECT_STREQ(h->error_msg, "");
        EXPECT_EQ(kernel.pending_faults(), 0u);
    }
}

TEST_F(Genl, SeveralMessagesPerDatagram)
{
    kernel.reply_with_ack = true; // the reply and its acknowledgement together
    int messages = 0;
    uint8_t attrs[8];
    struct nla_buf b;
    nla_buf_init(&b, attrs, sizeof(attrs));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, 12);
    EXPECT_EQ(genl_request(h, b.data, b.len, NL80211_CMD_GET_INTERFACE, 0, count, &messages), 0);
    EXPECT_EQ(messages, 1);
    // An empty queue shows that the acknowledgement was consumed with the reply and not left for
    // the next request.
    EXPECT_EQ(transport.pending(h->fd), 0u);
    kernel.messages_per_datagram = 0; // the whole dump and its end in one datagram
    EXPECT_EQ(dump(&messages), 0);
    EXPECT_EQ(messages, 6);
}

TEST_F(Genl, AcknowledgesWhatAsksForIt)
{
    kernel.inject(Fault::make(Fault::AckRequest));
    ASSERT_EQ(simple(), 0);
    const fake80211::Request &ack = kernel.requests.back();
    EXPECT_EQ(ack.type, NLMSG_ERROR);
    EXPECT_EQ(ack.port, h->local.nl_pid);
    EXPECT_EQ(ack.seq, h->seq);
    // 36 is a 16-byte header, the 4-byte code at offset 16 and the echoed header at offset 20. A
    // code of 0 means acknowledged.
    ASSERT_EQ(ack.raw.size(), 36u);
    int32_t code;
    memcpy(&code, &ack.raw[16], 4);
    EXPECT_EQ(code, 0);
    struct nlmsghdr echoed;
    memcpy(&echoed, &ack.raw[20], sizeof(echoed));
    EXPECT_EQ(echoed.nlmsg_type, Kernel::FAMILY);
    EXPECT_EQ(echoed.nlmsg_seq, h->seq);
}

TEST_F(Genl, CallbackFailures)
{
    struct Case {
        // A callback's -1 becomes EINVAL, while -EBADMSG is passed on as that error number.
        int result;
        int error;
    } cases[] = {{-1, EINVAL}, {-EBADMSG, EBADMSG}};
    // With a message per datagram, the failure on the second message leaves later datagrams queued
    // that still have to be read.
    kernel.messages_per_datagram = 1;
    for (const auto &c : cases) {
        struct Arg {
            int result, calls = 0;
        } arg{c.result};
        auto cb = [](uint8_t, const struct nlattr *, size_t, void *p) {
            auto *a = static_cast<Arg *>(p);
            // Only the second call fails. The later calls return 0, which must not cover up the
            // error already seen.
            return ++a->calls == 2 ? a->result : 0;
        };
        errno = 0;
        EXPECT_EQ(
            genl_request(h, nullptr, 0, NL80211_CMD_GET_INTERFACE, GENL_REQUEST_DUMP, cb, &arg),
            -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(arg.calls, 6) << "the reply is read to its end";
        EXPECT_EQ(transport.pending(h->fd), 0u);
    }
}

TEST_F(Genl, ReceiveBufferHoldsEchoedRequests)
{
    // The kernel echoes a refused request whole: 9000 bytes of it.
    std::vector<uint8_t> attrs(9000, 0);
    struct nla_buf b;
    nla_buf_init(&b, attrs.data(), attrs.size());
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, 11);
    // The interface index takes 8 bytes, so the payload is 9000 - 8 - 4 = 8988 bytes, already zero
    // in the vector, and the attributes end exactly at 9000.
    nla_put_header(&b, NL80211_ATTR_BEACON_HEAD, attrs.size() - b.len - 4);
    // Offset 28 is where the beacon attribute starts: 20 bytes of headers plus the 8 of the
    // interface index.
    kernel.inject(Fault::failure(EINVAL, "beacon too long", 28, NL80211_CMD_START_AP));
    EXPECT_EQ(
        genl_request(h, attrs.data(), attrs.size(), NL80211_CMD_START_AP, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(genl_strerror(h), "beacon too long");
    EXPECT_EQ(h->error_offset, 28u);
}

TEST_F(Genl, WrongSourceAddressLength)
{
    // Set after SetUp() has opened the handle, so it hits the request below. A netlink address
    // takes 12 bytes, and 8 must be refused.
    transport.recv_namelen = 8;
    EXPECT_EQ(simple(), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
}

// Malformed lengths must fail, not loop: each case runs in a child that an
// alarm ends if the handle never returns.
TEST(GenlMalformed, FailsWithinTime)
{
    // The replacement replies hold an attribute length of 2, below the 4-byte attribute header. In
    // the last case the outer lengths 12 and 8 are valid and the innermost is 2; the 0x80 bytes
    // set the nested flag.
    struct Case {
        const char *what;
        Fault fault;
        bool group_lookup;
    } cases[] = {
        {"zero-length message", Fault::make(Fault::ZeroLength), false},
        {"attribute shorter than its header",
         Fault::replace(CTRL_CMD_GETFAMILY, {2, 0, CTRL_ATTR_MCAST_GROUPS, 0}), true},
        {"group attribute shorter than its header",
         Fault::replace(CTRL_CMD_GETFAMILY,
                        {12, 0, CTRL_ATTR_MCAST_GROUPS, 0x80, 8, 0, 1, 0x80, 2, 0, 1, 0}),
         true},
    };
    for (const auto &c : cases) {
        // Everything is built in the child. Exit code 0 stands for the expected EBADMSG, 1 for
        // another result, 2 for a failed open; a loop ends by SIGALRM, which is not an exit with
        // code 0 and fails the test.
        EXPECT_EXIT(
            {
                alarm(5);
                Kernel kernel;
                fake80211::Transport transport(kernel);
                struct genl_handle *h = genl_open("nl80211", 4);
                if (h == nullptr)
                    _exit(2);
                kernel.inject(c.fault);
                int r = c.group_lookup
                            ? genl_get_group_id(h, "mlme")
                            : genl_request(h, nullptr, 0, NL80211_CMD_GET_REG, 0, nullptr, nullptr);
                _exit(r == -1 && errno == EBADMSG ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
}

TEST_F(Genl, Events)
{
    ASSERT_EQ(genl_join_group(h, "mlme"), 0);
    int efd = genl_event_fd(h);
    struct pollfd p = {efd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    errno = 0;
    EXPECT_EQ(genl_recv_event(h, nullptr, nullptr), -1);
    EXPECT_EQ(h->error, EAGAIN);

    kernel.event(NL80211_CMD_MICHAEL_MIC_FAILURE, {8, 0, NL80211_ATTR_IFINDEX, 0, 11, 0, 0, 0});
    // deliver() passes over this event since the endpoint has joined the mlme group alone, so a
    // single datagram is queued.
    kernel.event(NL80211_CMD_NEW_STATION, {}, Kernel::GROUP_CONFIG); // not joined
    EXPECT_EQ(poll(&p, 1, 0), 1);
    struct Seen {
        uint8_t cmd = 0;
        size_t len = 0;
    } seen;
    auto cb = [](uint8_t cmd, const struct nlattr *, size_t len, void *arg) {
        *static_cast<Seen *>(arg) = {cmd, len};
        return 0;
    };
    EXPECT_EQ(genl_recv_event(h, cb, &seen), 0);
    EXPECT_EQ(seen.cmd, NL80211_CMD_MICHAEL_MIC_FAILURE);
    // The 8 bytes are one attribute, its 4-byte header and the 4-byte index; the netlink and
    // generic headers are not counted.
    EXPECT_EQ(seen.len, 8u);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(transport.pending(efd), 0u);
    // Requests and events do not mix.
    EXPECT_EQ(transport.pending(h->fd), 0u);
}
