// rtnetlink transport: one-shot requests on a fresh socket, read datagram by
// datagram so that dumps of any length arrive whole.
#include "rtnl.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/netdev.h"

namespace
{

// Closes the descriptor when its scope ends, keeping errno as it was so that close() cannot hide
// the error being returned. A negative fd, from a failed open, is left alone.
struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0) {
            int e = errno;
            close(fd);
            errno = e;
        }
    }
};

} // namespace

ssize_t rtnl_recv_whole(int fd, rtnl_buffer *buf, int flags, struct sockaddr_nl *from)
{
    for (;;) {
        // The kernel sizes dump datagrams after our buffer, up to 32 KiB;
        // peek at the real length so that nothing is ever truncated.
        ssize_t n = recv(fd, nullptr, 0, flags | MSG_PEEK | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // An empty datagram still has to be read off the queue, so ask for at least one byte of
        // buffer.
        size_t want = n > 0 ? (size_t)n : 1;
        if (want > buf->size) {
            // If realloc() fails, the old block stays valid and still belongs to buf, so data and
            // size change only on success.
            void *q = realloc(buf->data, want);
            if (!q) {
                errno = ENOMEM;
                return -1;
            }
            buf->data = q;
            buf->size = want;
        }
        socklen_t alen = sizeof(*from);
        n = recvfrom(fd, buf->data, buf->size, flags, (struct sockaddr *)from, &alen);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Hands messages to cb until the answer is complete. Returns 0 at the end, the callback's value as
// soon as it is non-zero, or -1 with errno on a receive or kernel error. buf is reused across
// datagrams, so cb must copy what it wants to keep.
int rtnl_walk_socket(int fd, netdev_rtnl_cb cb, void *ctx)
{
    rtnl_buffer buf;
    struct sockaddr_nl from;

    for (;;) {
        ssize_t n = rtnl_recv_whole(fd, &buf, 0, &from);
        if (n < 0)
            return -1;
        // Only the kernel may answer; anything else on our port is ignored.
        if (from.nl_pid != 0)
            continue;
        int len = (int)n;
        bool done = false;
        int rc = 0;
        if (len < (int)sizeof(struct nlmsghdr))
            done = true;
        for (auto *h = (const struct nlmsghdr *)buf.data; !done && NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_NOOP)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
                // The kernel sends a negative errno here, or 0 for a plain acknowledgement:
                // -ENODEV makes the walk fail with errno ENODEV, 0 ends it as a success.
                int code = 0;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int)))
                    memcpy(&code, NLMSG_DATA(h), sizeof(code));
                if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len < NLMSG_LENGTH(sizeof(int)))
                    code = -EPROTO;
                if (code < 0) {
                    errno = -code;
                    return -1;
                }
                done = true;
                break;
            }
            rc = cb(h, ctx);
            // Without NLM_F_MULTI the answer is this one message and no NLMSG_DONE will follow, so
            // another receive would wait for nothing.
            if (rc != 0 || !(h->nlmsg_flags & NLM_F_MULTI))
                done = true;
        }
        // A datagram that ends inside a header is corrupt: stop there.
        if (!done && len != 0)
            done = true;
        if (done)
            return rc;
    }
}

int rtnl_socket(uint32_t groups, int timeout_s)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    if (timeout_s > 0) {
        struct timeval tv = {timeout_s, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
    }
    // nl_pid stays 0 so that the kernel picks the port, which avoids clashes between several
    // sockets of one process.
    struct sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int rtnl_send(int fd, const struct nlmsghdr *req)
{
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t n = sendto(fd, req, req->nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if ((size_t)n != req->nlmsg_len) {
            errno = EMSGSIZE;
            return -1;
        }
        return 0;
    }
}

int netdev_rtnl_walk(const struct nlmsghdr *req, netdev_rtnl_cb cb, void *ctx)
{
    // A fresh socket per request means that no late reply to an earlier one can turn up here. Each
    // receive gives up after one second of silence.
    fd_guard s{rtnl_socket(0, 1)};
    if (s.fd < 0 || rtnl_send(s.fd, req) < 0)
        return -1;
    return rtnl_walk_socket(s.fd, cb, ctx);
}

namespace
{

struct collect_ctx {
    uint8_t *buf;
    size_t size;
    size_t used;
};

int collect_cb(const struct nlmsghdr *msg, void *arg)
{
    auto *c = static_cast<collect_ctx *>(arg);
    size_t len = msg->nlmsg_len;
    // used never exceeds size, so the subtraction cannot wrap. Returning 1 stops the walk, and
    // netdev_rtnl_request turns it into ENOBUFS.
    if (len > c->size - c->used)
        return 1;
    memcpy(c->buf + c->used, msg, len);
    // Padding keeps the next header aligned for NLMSG_NEXT, but the last message may do without
    // it: 30 bytes advance by 32 when 32 are left, by 30 when only 31 are.
    c->used += NLMSG_ALIGN(len) <= c->size - c->used ? NLMSG_ALIGN(len) : len;
    return 0;
}

} // namespace

ssize_t netdev_rtnl_request(const struct nlmsghdr *req, void *buf, size_t size)
{
    collect_ctx c{static_cast<uint8_t *>(buf), size, 0};
    int rc = netdev_rtnl_walk(req, collect_cb, &c);
    if (rc < 0)
        return -1;
    if (rc > 0) {
        errno = ENOBUFS;
        return -1;
    }
    return (ssize_t)c.used;
}
