// The generic-netlink handle against the kernel's own families: the
// controller ("nlctrl") is always there, nl80211 is not (this kernel has no
// cfg80211).
#include "libdriver/genetlink.h"

#include <fcntl.h>
#include <linux/genetlink.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdriver/nlattr.h"
#include "testsupport/log_capture.h"
#include "testsupport/testsupport.h"

using testsupport::LogCapture;

namespace
{

// The kernel's transport, counting the messages of each datagram received.
// With `limit` it reads like a socket with a buffer of that size, and the
// kernel fills its dump datagrams only that far.
struct Counter {
    uint16_t type = 0;
    size_t limit = 0;
    std::vector<int> per_datagram; // messages of `type`
};

ssize_t counting_recvmsg(void *ctx, int fd, struct msghdr *msg, int flags)
{
    auto *c = static_cast<Counter *>(ctx);
    size_t len = msg->msg_iov[0].iov_len;
    // Shrinking the first block makes the socket look small to the kernel; the caller's length is
    // put back after the call, since the caller may use the same msghdr again.
    if (c->limit)
        msg->msg_iov[0].iov_len = std::min(len, c->limit);
    ssize_t n = genl_kernel_transport.recvmsg(nullptr, fd, msg, flags);
    msg->msg_iov[0].iov_len = len;
    if (n <= 0)
        return n;
    const auto *p = static_cast<const uint8_t *>(msg->msg_iov[0].iov_base);
    int count = 0;
    for (size_t off = 0; size_t(n) - off >= NLMSG_HDRLEN;) {
        struct nlmsghdr h;
        memcpy(&h, p + off, sizeof(h));
        // A length below the header size would keep the walk in place, and one past the remaining
        // bytes would lead it outside the datagram.
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > size_t(n) - off)
            break;
        // The comparison adds 0 or 1, so a datagram that holds nothing but the done message is
        // recorded as 0.
        count += h.nlmsg_type == c->type;
        off += NLMSG_ALIGN(h.nlmsg_len);
    }
    c->per_datagram.push_back(count);
    return n;
}

struct CountingTransport {
    Counter counter;
    // Starts as a copy of the kernel's table, so the other operations stay the real ones. The
    // installed table is part of this object, which therefore has to outlive the handles opened
    // through it.
    struct genl_transport ops = genl_kernel_transport;
    CountingTransport()
    {
        ops.recvmsg = counting_recvmsg;
        ops.ctx = &counter;
        genl_set_transport(&ops);
    }
    ~CountingTransport() { genl_set_transport(nullptr); }
};

// Owns the handle and closes it at the end of the scope. `h` is null when the open failed, so
// tests check it before use.
struct Handle {
    struct genl_handle *h;
    explicit Handle(const char *family, size_t extra = 0) : h(genl_open(family, extra)) {}
    ~Handle() { genl_close(h); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

struct Family {
    std::string name;
    int id = -1;
};

// Runs once per message of a dump and appends one Family to the vector in `arg`; a field whose
// attribute is absent keeps its default, such as id -1.
int family_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *out = static_cast<std::vector<Family> *>(arg);
    if (cmd != CTRL_CMD_NEWFAMILY)
        return -1;
    Family f;
    struct nla_iter it;
    struct nla a;
    nla_iter_init(&it, attrs, len);
    while (nla_next(&it, &a) > 0) {
        uint16_t id;
        // The length bound keeps a name without a terminating NUL from being read past its
        // attribute.
        if (a.type == CTRL_ATTR_FAMILY_NAME)
            f.name.assign(reinterpret_cast<const char *>(a.data),
                          strnlen((const char *)a.data, a.len));
        else if (a.type == CTRL_ATTR_FAMILY_ID && nla_get_u16(&a, &id))
            f.id = id;
    }
    out->push_back(f);
    return 0;
}

int count_cb(uint8_t, const struct nlattr *, size_t, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

std::vector<Family> dump_families(struct genl_handle *h)
{
    std::vector<Family> families;
    // A failed dump is reported without ending the test, and the caller gets the families
    // collected so far.
    EXPECT_EQ(
        genl_request(h, nullptr, 0, CTRL_CMD_GETFAMILY, GENL_REQUEST_DUMP, family_cb, &families), 0)
        << genl_strerror(h);
    return families;
}

} // namespace

TEST(GenlKernel, OpenResolvesTheController)
{
    // The count is taken outside the inner scope, so the last check sees the handle already closed
    // and catches a descriptor left open.
    int fds = testsupport::open_fds();
    {
        Handle c("nlctrl");
        ASSERT_NE(c.h, nullptr) << strerror(errno);
        EXPECT_EQ(c.h->family, GENL_CTRL_ID);
        EXPECT_EQ(c.h->seq, 1u) << "one request: the family lookup";
        struct sockaddr_nl local = {};
        socklen_t len = sizeof(local);
        ASSERT_EQ(getsockname(c.h->fd, reinterpret_cast<struct sockaddr *>(&local), &len), 0);
        EXPECT_NE(c.h->local.nl_pid, 0u);
        EXPECT_EQ(c.h->local.nl_pid, local.nl_pid);
        // The request socket blocks, while the event socket does not; both close on exec.
        EXPECT_EQ(fcntl(c.h->fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(genl_event_fd(c.h), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(c.h->fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(genl_event_fd(c.h), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_GE(c.h->bufsize, GENL_MIN_BUFFER);
    }
    EXPECT_EQ(testsupport::open_fds(), fds);
}

TEST(GenlKernel, UnknownFamilyIsENOENT)
{
    LogCapture log;
    int fds = testsupport::open_fds();
    errno = 0;
    EXPECT_EQ(genl_open("nl80211", 4), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(log.has("1 Failed to get family ID for nl80211: No such file or directory"));
    EXPECT_EQ(testsupport::open_fds(), fds);
}

TEST(GenlKernel, FamilyDumpAgreesWithLookups)
{
    // Declared before the handle, so it is destroyed after it and the table stays installed while
    // the handle closes.
    CountingTransport counting;
    counting.counter.type = GENL_CTRL_ID;
    Handle c("nlctrl");
    ASSERT_NE(c.h, nullptr);
    // Drops the datagrams of the opening lookup, which also carried controller messages.
    counting.counter.per_datagram.clear();
    std::vector<Family> families = dump_families(c.h);
    // The messages, then the done message in a datagram of its own or not.
    int seen = 0;
    for (int n : counting.counter.per_datagram)
        seen += n;
    EXPECT_EQ(size_t(seen), families.size());
    ASSERT_GE(families.size(), 2u);
    bool controller = false;
    for (const auto &f : families) {
        controller |= f.name == "nlctrl" && f.id == GENL_CTRL_ID;
        // Further lookups append to per_datagram as well, which does not matter because the sum
        // was taken above.
        Handle other(f.name.c_str());
        ASSERT_NE(other.h, nullptr) << f.name;
        EXPECT_EQ(other.h->family, f.id) << f.name;
    }
    EXPECT_TRUE(controller);
}

// A policy dump of a family with many operations does not fit one page:
// read with a page-sized buffer, the handle reads on to the done message and
// the callback sees every part.
TEST(GenlKernel, DumpAcrossDatagrams)
{
    // The list is read before the small buffer is installed, leaving that to the policy dumps and
    // the second handle's own lookup.
    Handle list("nlctrl");
    ASSERT_NE(list.h, nullptr);
    std::vector<Family> families = dump_families(list.h);

    CountingTransport counting;
    counting.counter.type = GENL_CTRL_ID;
    counting.counter.limit = 4096;
    Handle c("nlctrl");
    ASSERT_NE(c.h, nullptr);
    bool spanned = false;
    for (const auto &f : families) {
        counting.counter.per_datagram.clear();
        uint8_t attrs[64];
        struct nla_buf b;
        nla_buf_init(&b, attrs, sizeof(attrs));
        nla_put(&b, CTRL_ATTR_FAMILY_NAME, f.name.c_str(), f.name.size() + 1);
        int parts = 0;
        int r = genl_request(c.h, b.data, b.len, CTRL_CMD_GETPOLICY, GENL_REQUEST_DUMP, count_cb,
                             &parts);
        if (r < 0 && errno == ENODATA)
            continue; // a family without a policy
        ASSERT_EQ(r, 0) << f.name << ": " << genl_strerror(c.h);
        int carrying = 0, total = 0;
        // With {20, 15, 0} `carrying` is 2 and `total` is 35: two datagrams held policy messages,
        // the third just the end, and the callback must have run 35 times.
        for (int n : counting.counter.per_datagram) {
            carrying += n > 0;
            total += n;
        }
        EXPECT_EQ(parts, total) << f.name;
        if (carrying >= 2) {
            spanned = true;
            break;
        }
    }
    // Which families exist depends on the running kernel, so a dump large enough may not be found.
    REQUIRE_ENV(spanned, "no generic-netlink family whose policy dump needs two datagrams");
}

TEST(GenlKernel, GroupLookup)
{
    Handle c("nlctrl");
    ASSERT_NE(c.h, nullptr);
    int id = genl_get_group_id(c.h, "notify");
    EXPECT_GT(id, 0);
    EXPECT_EQ(genl_join_group(c.h, "notify"), 0);
    errno = 0;
    EXPECT_EQ(genl_get_group_id(c.h, "nosuch"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(genl_join_group(c.h, "nosuch"), -1);
    // The handle goes on working after a failed lookup.
    EXPECT_EQ(genl_get_group_id(c.h, "notify"), id);
}

TEST(GenlKernel, ErrorTextOfTheKernel)
{
    Handle c("nlctrl");
    ASSERT_NE(c.h, nullptr);
    struct Case {
        const char *what;
        uint16_t type;
        // A std::string carries the exact payload length: 1 byte where the id needs 2, 20 letters
        // with no NUL, and 8 bytes for a well-formed name.
        std::string payload;
        bool text;
    } cases[] = {
        {"family id of one byte", CTRL_ATTR_FAMILY_ID, std::string(1, '\x10'), true},
        {"name longer than the policy", CTRL_ATTR_FAMILY_NAME, "abcdefghijklmnopqrst", true},
        {"unknown family", CTRL_ATTR_FAMILY_NAME, std::string("nl80211", 8), false},
    };
    for (const auto &k : cases) {
        uint8_t attrs[64];
        struct nla_buf b;
        nla_buf_init(&b, attrs, sizeof(attrs));
        nla_put(&b, k.type, k.payload.data(), k.payload.size());
        errno = 0;
        EXPECT_EQ(genl_request(c.h, b.data, b.len, CTRL_CMD_GETFAMILY, 0, nullptr, nullptr), -1)
            << k.what;
        EXPECT_NE(errno, 0) << k.what;
        EXPECT_EQ(errno, c.h->error) << k.what;
        if (k.text) {
            // The offset expected below is the 16-byte netlink header plus the 4-byte generic
            // header.
            EXPECT_STREQ(genl_strerror(c.h), "Attribute failed policy validation") << k.what;
            // The offset of the refused attribute: right after the headers.
            EXPECT_EQ(c.h->error_offset, 20u) << k.what;
        } else {
            // With no text from the kernel, genl_strerror() falls back on the text of the error
            // number.
            EXPECT_EQ(errno, ENOENT);
            EXPECT_STREQ(genl_strerror(c.h), strerror(ENOENT)) << k.what;
        }
    }
    // Errors leave the handle usable.
    EXPECT_EQ(genl_get_group_id(c.h, "notify") > 0, true);
    EXPECT_STREQ(c.h->error_msg, "");
}

// A datagram forged by another socket, even one that looks like the
// answer, is not taken for the kernel's.
TEST(GenlKernel, DatagramsFromOtherPortsAreIgnored)
{
    REQUIRE_ROOT(); // sending to another socket's port needs CAP_NET_ADMIN
    Handle c("nlctrl");
    ASSERT_NE(c.h, nullptr);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    ASSERT_GE(fd, 0);
    // 16 + 4 + 16 bytes make the length of 36. It carries the sequence number the next request
    // will use and -EPERM, so taking it for the answer would make that lookup fail.
    struct {
        struct nlmsghdr h;
        int32_t error;
        struct nlmsghdr echo;
    } forged = {{36, NLMSG_ERROR, 0, c.h->seq + 1, 0}, -EPERM, {}};
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = c.h->local.nl_pid;
    ASSERT_EQ(sendto(fd, &forged, sizeof(forged), 0, reinterpret_cast<struct sockaddr *>(&to),
                     sizeof(to)),
              ssize_t(sizeof(forged)))
        << strerror(errno);
    close(fd);
    // The forged datagram was sent first and so is already queued when this request waits for its
    // reply.
    EXPECT_GT(genl_get_group_id(c.h, "notify"), 0) << genl_strerror(c.h);
}
