#include "libusock/usock.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/common.h"

namespace
{

// Control block of one message: the descriptor first, the credentials after
// it.  Lengths come from CMSG_LEN/CMSG_SPACE of the real payload.
union usock_control {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(struct ucred))];
};

size_t usock_control_build(usock_control *ctl, const struct ucred *cred, int fd_to_pass)
{
    size_t len = 0;
    memset(ctl, 0, sizeof(*ctl));
    if (fd_to_pass >= 0) {
        auto *c = reinterpret_cast<struct cmsghdr *>(ctl->bytes);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd_to_pass, sizeof(int));
        len += CMSG_SPACE(sizeof(int));
    }
    if (cred != nullptr) {
        auto *c = reinterpret_cast<struct cmsghdr *>(ctl->bytes + len);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
        memcpy(CMSG_DATA(c), cred, sizeof(*cred));
        len += CMSG_SPACE(sizeof(struct ucred));
    }
    return len;
}

size_t usock_pieces(size_t length)
{
    return length == 0 ? 1 : (length + USOCK_PIECE - 1) / USOCK_PIECE;
}

int usock_send__(int fd, uint8_t type, uint8_t flags, uint16_t sequence, const void *data,
                 size_t length, const struct sockaddr_un *dest, const struct ucred *cred,
                 int fd_to_pass, int msg_flags)
{
    struct umsghdr hdr = {type, flags, sequence};
    usock_control ctl;
    size_t ctl_len = usock_control_build(&ctl, cred, fd_to_pass);
    auto *p = static_cast<const uint8_t *>(data);
    size_t pieces = usock_pieces(length);

    for (size_t i = 0; i < pieces; i++) {
        size_t off = i * USOCK_PIECE;
        size_t len = length - off < USOCK_PIECE ? length - off : USOCK_PIECE;
        hdr.flags = i + 1 < pieces ? (uint8_t)(flags | UMSG_F_MORE) : flags;
        struct iovec iov[2] = {{&hdr, sizeof(hdr)}, {const_cast<uint8_t *>(p + off), len}};
        struct msghdr msg = {};
        msg.msg_name = const_cast<struct sockaddr_un *>(dest);
        msg.msg_namelen = dest ? sizeof(*dest) : 0;
        msg.msg_iov = iov;
        msg.msg_iovlen = len ? 2 : 1;
        msg.msg_control = ctl_len ? ctl.bytes : nullptr;
        msg.msg_controllen = ctl_len;
        while (sendmsg(fd, &msg, MSG_NOSIGNAL | msg_flags) < 0) {
            if (errno != EINTR)
                return -1;
        }
    }
    return (int)pieces;
}

// What one datagram of `len` payload bytes costs in the sender's buffer: the
// kernel charges the buffer's true size, which rounds the data and its
// bookkeeping up to an allocator bucket.  Errs on the high side.
size_t usock_truesize(size_t len)
{
    return 2 * (len + sizeof(umsghdr)) + 2048;
}

} // namespace

const char *usock_addr_text(const struct sockaddr_un *a, char (&text)[USOCK_ADDR_TEXT])
{
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    auto put = [&](uint8_t c) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text[n++] = char(c);
        } else {
            text[n++] = '\\';
            text[n++] = 'x';
            text[n++] = hex[c >> 4];
            text[n++] = hex[c & 15];
        }
    };
    if (a->sun_path[0] == '\0')
        text[n++] = '@';
    else
        put(uint8_t(a->sun_path[0]));
    for (size_t i = 1; i < sizeof(a->sun_path) && a->sun_path[i]; i++)
        put(uint8_t(a->sun_path[i]));
    text[n] = '\0';
    return text;
}

bool usock_addr_equal(const struct sockaddr_un *a, const struct sockaddr_un *b)
{
    return memcmp(a->sun_path, b->sun_path, sizeof(a->sun_path)) == 0;
}

int usock_send_more(int fd, uint8_t type, uint8_t flags, uint16_t sequence, const void *data,
                    size_t length, const struct sockaddr_un *dest, size_t *next)
{
    struct umsghdr hdr = {type, flags, sequence};
    auto *p = static_cast<const uint8_t *>(data);
    size_t pieces = usock_pieces(length);
    for (; *next < pieces; ++*next) {
        size_t off = *next * USOCK_PIECE;
        size_t len = length - off < USOCK_PIECE ? length - off : USOCK_PIECE;
        hdr.flags = *next + 1 < pieces ? (uint8_t)(flags | UMSG_F_MORE) : flags;
        struct iovec iov[2] = {{&hdr, sizeof(hdr)}, {const_cast<uint8_t *>(p + off), len}};
        struct msghdr msg = {};
        msg.msg_name = const_cast<struct sockaddr_un *>(dest);
        msg.msg_namelen = dest ? sizeof(*dest) : 0;
        msg.msg_iov = iov;
        msg.msg_iovlen = len ? 2 : 1;
        while (sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            if (errno != EINTR)
                return -1;
        }
    }
    return 1;
}

int usock_send(int fd, uint8_t type, uint8_t flags, uint16_t sequence, const void *data,
               size_t length, const struct sockaddr_un *dest, const struct ucred *cred,
               int fd_to_pass)
{
    return usock_send__(fd, type, flags, sequence, data, length, dest, cred, fd_to_pass, 0);
}

int usock_send_whole(int fd, uint8_t type, uint8_t flags, uint16_t sequence, const void *data,
                     size_t length, const struct sockaddr_un *dest)
{
    size_t pieces = usock_pieces(length);
    if (pieces > 1) {
        // A datagram socket takes a datagram while what is queued is below
        // its send buffer, so room for all pieces now means none can fail
        // for want of room later: the queue only drains meanwhile.
        int sndbuf = 0, queued = 0;
        socklen_t optlen = sizeof(sndbuf);
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) < 0 ||
            ioctl(fd, SIOCOUTQ, &queued) < 0)
            return -1;
        size_t need = (size_t)queued;
        for (size_t off = 0; off < length; off += USOCK_PIECE)
            need += usock_truesize(length - off < USOCK_PIECE ? length - off : USOCK_PIECE);
        if (need >= (size_t)sndbuf) {
            errno = EAGAIN;
            return -1;
        }
    }
    return usock_send__(fd, type, flags, sequence, data, length, dest, nullptr, -1, MSG_DONTWAIT);
}

static void usock_close_rights(struct cmsghdr *c)
{
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; i++) {
        int fd;
        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        close(fd);
    }
}

ssize_t usock_recv(int fd, struct umsghdr *hdr, void *buf, size_t size, int timeout_seconds,
                   const sigset_t *sigmask, struct sockaddr_un *src, struct ucred *cred,
                   int *fd_received)
{
    if (timeout_seconds != 0) {
        // poll, not select: the descriptor may be above FD_SETSIZE.
        struct pollfd pfd = {fd, POLLIN, 0};
        struct timespec ts = {timeout_seconds, 0};
        if (ppoll(&pfd, 1, &ts, sigmask) < 0)
            return -1;
    }
    return usock_recv_ms(fd, hdr, buf, size, 0, sigmask, src, cred, fd_received);
}

ssize_t usock_recv_ms(int fd, struct umsghdr *hdr, void *buf, size_t size, int timeout_ms,
                      const sigset_t *sigmask, struct sockaddr_un *src, struct ucred *cred,
                      int *fd_received)
{
    if (timeout_ms != 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        if (ppoll(&pfd, 1, &ts, sigmask) < 0)
            return -1;
    }

    // Room for the credentials and a few descriptors: a sender that passes
    // more gets the rest dropped by the kernel (MSG_CTRUNC), and every
    // descriptor that does arrive but is not wanted is closed below.
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(8 * sizeof(int))];
    } ctl;
    struct iovec iov[2] = {{hdr, sizeof(*hdr)}, {buf, size}};
    struct msghdr msg = {};
    msg.msg_name = src;
    msg.msg_namelen = src ? sizeof(*src) : 0;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_control = ctl.bytes;
    msg.msg_controllen = sizeof(ctl.bytes);

    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return -1;
    // An abstract name is its bytes and its length: "\0name" bound short is
    // another socket than "\0name" padded to the full length, though both
    // read alike here.  Only a file name, or an abstract name of the full
    // length, is one that an answer to the full address length reaches.
    if (src && msg.msg_namelen < sizeof(*src) &&
        (msg.msg_namelen <= offsetof(struct sockaddr_un, sun_path) || src->sun_path[0] == '\0'))
        src->sun_family = AF_UNSPEC;

    bool valid = n >= (ssize_t)sizeof(*hdr) && !(msg.msg_flags & MSG_TRUNC);
    int passed = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            if (valid && passed < 0 && fd_received && c->cmsg_len == CMSG_LEN(sizeof(int)))
                memcpy(&passed, CMSG_DATA(c), sizeof(int));
            else
                usock_close_rights(c);
        } else if (c->cmsg_type == SCM_CREDENTIALS) {
            if (cred && c->cmsg_len == CMSG_LEN(sizeof(struct ucred)))
                memcpy(cred, CMSG_DATA(c), sizeof(*cred));
        }
    }
    if (!valid) {
        errno = EMSGSIZE;
        return -1;
    }
    if (passed >= 0)
        *fd_received = passed;
    return n;
}

int usock_connect(int fd, const char *path, unsigned timeout_ms)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, USOCK_PATH_MAX);

    time_update();
    uint32_t start = time_now_ms();
    for (;;) {
        int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
        int err = errno;
        time_update();
        if (rc == 0 || (err != EAGAIN && err != ECONNREFUSED))
            return rc;
        if ((uint32_t)time_ms_diff(time_now_ms(), start) + 10 >= timeout_ms)
            return rc;
        struct timespec ts = {0, 10 * 1000 * 1000};
        if (nanosleep(&ts, nullptr) < 0) {
            errno = err;
            return rc;
        }
        errno = err;
    }
}
