/*
 * Carries netlink messages over a Unix socket to a peer that plays the kernel's part, behind the
 * same transport table the generic-netlink code uses. Each packet starts with a genl_unix_hdr that
 * says whether it binds a port, joins a group or holds data. genl_unix_install stores the peer's
 * address and selects the table; handles opened afterwards connect, bind and then exchange data.
 * Ports and lost connections are kept in unlocked lists keyed by descriptor, so calls must not run
 * in parallel.
 */
#include "libdriver/genl_unix.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace
{

// The one address unix_socket connects to, set by genl_unix_install.
struct sockaddr_un genl_unix_peer;
// Port the peer assigned to each connection, for getsockname.
std::vector<std::pair<int, uint32_t>> genl_unix_ports;
// Connections whose peer is gone.
std::vector<int> genl_unix_lost;

// Also sets errno when it returns true, so a caller can return -1 directly.
bool lost(int fd)
{
    if (std::find(genl_unix_lost.begin(), genl_unix_lost.end(), fd) == genl_unix_lost.end())
        return false;
    errno = ECONNRESET;
    return true;
}

// The end of a connection reads as ready for ever: a scheduler watching the
// descriptor would spin (and, waking at once each time, never deliver the
// signal that ends the process).  The descriptor becomes an event counter
// that nothing counts up, which never is.
void lose(int fd)
{
    // dup3 puts the counter under the old number, so the caller's descriptor stays valid. Because
    // it is no longer a socket, the list has to remember the loss and let later calls fail with
    // ECONNRESET.
    int quiet = eventfd(0, EFD_CLOEXEC);
    if (quiet >= 0) {
        dup3(quiet, fd, O_CLOEXEC);
        close(quiet);
    }
    genl_unix_lost.push_back(fd);
}

// Null means that the descriptor did not come from unix_socket. The pointer leads into the vector
// and is good only until an entry is added or removed.
uint32_t *port_of(int fd)
{
    for (auto &p : genl_unix_ports)
        if (p.first == fd)
            return &p.second;
    return nullptr;
}

int unix_socket(void *, int domain, int type, int protocol)
{
    if (domain != AF_NETLINK || protocol != NETLINK_GENERIC) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    // SOCK_SEQPACKET keeps packet boundaries, as netlink does, and also reports when the peer
    // closes.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Non-blocking mode is set after connecting, so that connect itself can wait for the peer.
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&genl_unix_peer),
                sizeof(genl_unix_peer)) < 0 ||
        ((type & SOCK_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Port 0 stands for not yet bound; unix_bind fills in the real one.
    genl_unix_ports.emplace_back(fd, 0);
    return fd;
}

// The peer's answer to a bind is the first packet on the connection, as
// nothing is delivered to a port before it is assigned.
int unix_bind(void *, int fd, const struct sockaddr *addr, socklen_t len)
{
    uint32_t *port = port_of(fd);
    if (!port || len < sizeof(struct sockaddr_nl)) {
        errno = port ? EINVAL : EBADF;
        return -1;
    }
    struct genl_unix_hdr h = {GENL_UNIX_BIND, reinterpret_cast<const sockaddr_nl *>(addr)->nl_pid,
                              0, 0};
    if (send(fd, &h, sizeof(h), MSG_NOSIGNAL) < 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    ssize_t n;
    do {
        // Waits in poll first because the event socket is non-blocking, and a bare recv would fail
        // with EAGAIN before the peer has answered.
        n = poll(&p, 1, -1) < 0 ? -1 : recv(fd, &h, sizeof(h), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (n != sizeof(h) || h.op != GENL_UNIX_BIND) {
        errno = n == 0 ? ECONNRESET : EPROTO;
        return -1;
    }
    // The peer refuses a bind by answering with port 0.
    if (h.port == 0) {
        errno = EADDRINUSE;
        return -1;
    }
    *port = h.port;
    return 0;
}

int unix_setsockopt(void *, int fd, int level, int name, const void *value, socklen_t len)
{
    if (!port_of(fd)) {
        errno = EBADF;
        return -1;
    }
    if (level != SOL_NETLINK || len != sizeof(int)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    // Accepted without telling the peer, as there is nothing to switch on at this end.
    if (name == NETLINK_EXT_ACK)
        return 0;
    if (name != NETLINK_ADD_MEMBERSHIP) {
        errno = ENOPROTOOPT;
        return -1;
    }
    // The group ID travels in the header. No answer is awaited: success means that the join was
    // sent.
    struct genl_unix_hdr h = {GENL_UNIX_JOIN, 0, uint32_t(*static_cast<const int *>(value)), 0};
    return send(fd, &h, sizeof(h), MSG_NOSIGNAL) < 0 ? -1 : 0;
}

int unix_getsockname(void *, int fd, struct sockaddr *addr, socklen_t *len)
{
    uint32_t *port = port_of(fd);
    if (!port) {
        errno = EBADF;
        return -1;
    }
    struct sockaddr_nl nl = {};
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = *port;
    // Copies no more than the caller has room for but reports the full size, as the system call
    // does.
    memcpy(addr, &nl, std::min(size_t(*len), sizeof(nl)));
    *len = sizeof(nl);
    return 0;
}

// Room for the blocks genl_send__ may pass, its two headers and the transport's own header, with
// one to spare.
constexpr size_t MAX_IOV = GENL_MAX_BLOCKS + 4;

// `msg`'s blocks behind the header `h`, in `iov` (MAX_IOV entries: the
// caller checked the count).
struct msghdr framed(struct genl_unix_hdr *h, const struct msghdr *msg, struct iovec *iov)
{
    iov[0] = {h, sizeof(*h)};
    std::copy(msg->msg_iov, msg->msg_iov + msg->msg_iovlen, iov + 1);
    struct msghdr m = {};
    m.msg_iov = iov;
    m.msg_iovlen = msg->msg_iovlen + 1;
    return m;
}

// The result leaves out the transport header, so the caller sees the count of its own bytes.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
ssize_t unix_sendmsg(void *, int fd, const struct msghdr *msg, int flags)
{
    if (lost(fd))
        return -1;
    // At most MAX_IOV - 1 blocks, because framed() puts the header in front of them.
    if (msg->msg_iovlen >= MAX_IOV) {
        errno = EMSGSIZE;
        return -1;
    }
    const auto *dst = static_cast<const struct sockaddr_nl *>(msg->msg_name);
    struct genl_unix_hdr h = {GENL_UNIX_DATA, dst ? dst->nl_pid : 0, 0, 0};
    struct iovec iov[MAX_IOV];
    struct msghdr m = framed(&h, msg, iov);
    ssize_t n = sendmsg(fd, &m, flags | MSG_NOSIGNAL);
    return n < 0 ? -1 : n - ssize_t(sizeof(h));
}

ssize_t unix_recvmsg(void *, int fd, struct msghdr *msg, int flags)
{
    if (lost(fd))
        return -1;
    if (msg->msg_iovlen >= MAX_IOV) {
        errno = EINVAL;
        return -1;
    }
    struct genl_unix_hdr h;
    struct iovec iov[MAX_IOV];
    struct msghdr m = framed(&h, msg, iov);
    ssize_t n = recvmsg(fd, &m, flags);
    if (n < 0)
        return -1;
    if (n == 0)
        lose(fd);
    // A closed peer would otherwise read as an endless run of empty datagrams.
    if (size_t(n) < sizeof(h) || h.op != GENL_UNIX_DATA) {
        errno = n == 0 ? ECONNRESET : EPROTO;
        return -1;
    }
    // Joins the peer's flags with a real truncation on this socket; genl_recv__ checks MSG_TRUNC
    // for both.
    msg->msg_flags = h.flags | (m.msg_flags & MSG_TRUNC);
    if (msg->msg_name) {
        struct sockaddr_nl from = {};
        from.nl_family = AF_NETLINK;
        from.nl_pid = h.port;
        // Group numbers count from 1 and the mask from bit 0: group 5 becomes 1 << 4 = 16. Numbers
        // above 32 do not fit the mask and leave it 0.
        from.nl_groups = h.group && h.group <= 32 ? 1u << (h.group - 1) : 0;
        memcpy(msg->msg_name, &from, std::min(size_t(msg->msg_namelen), sizeof(from)));
        // genl_recv__ accepts a datagram only if this is the full address size.
        msg->msg_namelen = sizeof(from);
    }
    return n - ssize_t(sizeof(h));
}

// Forgets the descriptor before closing it. The system reuses numbers, and a new connection would
// otherwise inherit an old port or be reported as lost.
int unix_close(void *, int fd)
{
    auto it = std::find_if(genl_unix_ports.begin(), genl_unix_ports.end(),
                           [&](const auto &p) { return p.first == fd; });
    if (it != genl_unix_ports.end())
        genl_unix_ports.erase(it);
    genl_unix_lost.erase(std::remove(genl_unix_lost.begin(), genl_unix_lost.end(), fd),
                         genl_unix_lost.end());
    return close(fd);
}

const struct genl_transport genl_unix_transport = {
    unix_socket,  unix_bind,    unix_setsockopt, unix_getsockname,
    unix_sendmsg, unix_recvmsg, unix_close,      nullptr,
};

} // namespace

// Call it before genl_open. The path must leave room for its NUL: with the 108 bytes of sun_path
// on Linux, 107 characters are the most.
int genl_unix_install(const char *path)
{
    if (strlen(path) >= sizeof(genl_unix_peer.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    genl_unix_peer = {};
    genl_unix_peer.sun_family = AF_UNIX;
    memcpy(genl_unix_peer.sun_path, path, strlen(path) + 1);
    genl_set_transport(&genl_unix_transport);
    return 0;
}
