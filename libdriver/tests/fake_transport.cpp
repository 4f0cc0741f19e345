// The in-process transport: endpoints are eventfds, readable while
// datagrams are queued for them.
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fake_nl80211.h"

namespace fake80211
{

// Counts a call against a failure; true (errno set) when it fails.
static bool fires(Transport::Failure &f)
{
    if (f.error == 0)
        return false;
    // With {EMFILE, 1} the first call passes and lowers `skip` to 0; the second call fails.
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    // Taking the code out disarms the failure, so it fires once and later calls succeed.
    errno = std::exchange(f.error, 0);
    return true;
}

Transport::Transport(Kernel &kernel, bool install) : kernel_(kernel)
{
    // The order must match the fields of the table; `this` fills the context that the static
    // operations cast back to Transport.
    ops_ = {op_socket,  op_bind,    op_setsockopt, op_getsockname,
            op_sendmsg, op_recvmsg, op_close,      this};
    kernel_.set_sink([this](Datagram &&d) { deliver(std::move(d)); });
    if (install) {
        genl_set_transport(&ops_);
        installed_ = true;
    }
}

Transport::~Transport()
{
    // The installed table is a member of this object, so it is withdrawn before the object goes.
    // The sink holds `this` too and is cleared for the same reason, which means the kernel must
    // outlive the transport.
    if (installed_)
        genl_set_transport(nullptr);
    kernel_.set_sink(nullptr);
    for (auto &e : endpoints_)
        close(e.fd);
}

Transport::Endpoint *Transport::endpoint(int fd)
{
    for (auto &e : endpoints_)
        if (e.fd == fd)
            return &e;
    return nullptr;
}

const Transport::Endpoint *Transport::endpoint(int fd) const
{
    for (const auto &e : endpoints_)
        if (e.fd == fd)
            return &e;
    return nullptr;
}

size_t Transport::pending(int fd) const
{
    const Endpoint *e = endpoint(fd);
    return e ? e->queue.size() : 0;
}

std::vector<uint32_t> Transport::groups(int fd) const
{
    const Endpoint *e = endpoint(fd);
    return e ? e->groups : std::vector<uint32_t>();
}

uint32_t Transport::port(int fd) const
{
    const Endpoint *e = endpoint(fd);
    return e ? e->port : 0;
}

void Transport::enqueue(Endpoint &e, Datagram d)
{
    // The eventfd is signalled on the change from empty to non-empty, so this test has to come
    // before the push. Three queued datagrams leave the counter at 1, and one read in op_recvmsg()
    // clears it.
    if (e.queue.empty()) {
        uint64_t one = 1;
        (void)!write(e.fd, &one, sizeof(one));
    }
    e.queue.push_back(std::move(d));
}

void Transport::push(int fd, Datagram d)
{
    if (Endpoint *e = endpoint(fd))
        enqueue(*e, std::move(d));
}

void Transport::deliver(Datagram &&d)
{
    for (auto &e : endpoints_) {
        // A non-zero group selects the members, each getting its own copy; group 0 goes by port,
        // and an endpoint still unbound (port 0) is passed over.
        bool member = std::find(e.groups.begin(), e.groups.end(), d.group) != e.groups.end();
        if (d.group ? member : (e.port != 0 && e.port == d.dst_port))
            enqueue(e, d);
    }
}

int Transport::op_socket(void *ctx, int domain, int, int protocol)
{
    auto *t = static_cast<Transport *>(ctx);
    if (fires(t->fail_socket))
        return -1;
    if (domain != AF_NETLINK || protocol != NETLINK_GENERIC) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return -1;
    Endpoint e;
    e.fd = fd;
    t->endpoints_.push_back(std::move(e));
    return fd;
}

int Transport::op_bind(void *ctx, int fd, const struct sockaddr *addr, socklen_t len)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (fires(t->fail_bind))
        return -1;
    if (!e || len < sizeof(struct sockaddr_nl)) {
        errno = e ? EINVAL : EBADF;
        return -1;
    }
    const auto *nl = reinterpret_cast<const struct sockaddr_nl *>(addr);
    e->port = nl->nl_pid ? nl->nl_pid : t->next_port_++;
    return 0;
}

int Transport::op_setsockopt(void *ctx, int fd, int level, int name, const void *value,
                             socklen_t len)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (level != SOL_NETLINK || len != sizeof(int)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    if (name == NETLINK_ADD_MEMBERSHIP) {
        // A group joined twice is listed twice, yet deliver() still queues one copy because it
        // just asks whether the group is present.
        e->groups.push_back(uint32_t(*static_cast<const int *>(value)));
        return 0;
    }
    if (name == NETLINK_EXT_ACK)
        return 0;
    errno = ENOPROTOOPT;
    return -1;
}

int Transport::op_getsockname(void *ctx, int fd, struct sockaddr *addr, socklen_t *len)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (fires(t->fail_getsockname))
        return -1;
    if (!e) {
        errno = EBADF;
        return -1;
    }
    struct sockaddr_nl nl = {};
    nl.nl_family = t->family;
    nl.nl_pid = e->port;
    // The copy is cut to the caller's buffer while the length reported is the full one, as
    // getsockname() does.
    memcpy(addr, &nl, std::min(size_t(*len), sizeof(nl)));
    *len = sizeof(nl);
    return 0;
}

ssize_t Transport::op_sendmsg(void *ctx, int fd, const struct msghdr *msg, int)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (fires(t->fail_send))
        return -1;
    if (!e) {
        errno = EBADF;
        return -1;
    }
    const auto *dst = static_cast<const struct sockaddr_nl *>(msg->msg_name);
    if (dst && dst->nl_pid != 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    Bytes data;
    // This keeps the block pointers, not the bytes, so they can be followed only while the
    // caller's buffers live.
    t->last_iov.assign(msg->msg_iov, msg->msg_iov + msg->msg_iovlen);
    for (size_t n = 0; n < msg->msg_iovlen; n++) {
        const auto *p = static_cast<const uint8_t *>(msg->msg_iov[n].iov_base);
        data.insert(data.end(), p, p + msg->msg_iov[n].iov_len);
    }
    // The kernel runs inside this call: whatever it sends through the sink meanwhile is queued
    // before sendmsg returns.
    t->kernel_.input(e->port, data.data(), data.size());
    return ssize_t(data.size());
}

ssize_t Transport::op_recvmsg(void *ctx, int fd, struct msghdr *msg, int)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    // An empty queue fails at once, even on a socket the handle would block on, so a missing
    // answer shows as EAGAIN instead of a hang.
    if (e->queue.empty()) {
        errno = EAGAIN;
        return -1;
    }
    Datagram d = std::move(e->queue.front());
    e->queue.pop_front();
    if (e->queue.empty()) {
        uint64_t v;
        (void)!read(e->fd, &v, sizeof(v));
    }
    size_t copied = 0;
    // Fills the caller's blocks in turn. A datagram of 100 bytes read into 60 returns 60 with
    // MSG_TRUNC set, and the other 40 are lost since the datagram has already left the queue.
    for (size_t n = 0; n < msg->msg_iovlen && copied < d.bytes.size(); n++) {
        size_t c = std::min(msg->msg_iov[n].iov_len, d.bytes.size() - copied);
        memcpy(msg->msg_iov[n].iov_base, d.bytes.data() + copied, c);
        copied += c;
    }
    msg->msg_flags = d.msg_flags | (copied < d.bytes.size() ? MSG_TRUNC : 0);
    if (msg->msg_name) {
        struct sockaddr_nl from = {};
        from.nl_family = AF_NETLINK;
        from.nl_pid = d.src_port;
        // Groups 1 to 32 map to one bit, group 6 giving 0x20; higher groups do not fit the mask
        // and report 0.
        from.nl_groups = d.group && d.group <= 32 ? 1u << (d.group - 1) : 0;
        memcpy(msg->msg_name, &from, std::min(size_t(msg->msg_namelen), sizeof(from)));
        msg->msg_namelen = t->recv_namelen;
    }
    return ssize_t(copied);
}

int Transport::op_close(void *ctx, int fd)
{
    auto *t = static_cast<Transport *>(ctx);
    auto it = std::find_if(t->endpoints_.begin(), t->endpoints_.end(),
                           [&](const Endpoint &e) { return e.fd == fd; });
    if (it == t->endpoints_.end()) {
        errno = EBADF;
        return -1;
    }
    t->endpoints_.erase(it);
    return close(fd);
}

} // namespace fake80211
