// Local IPC over UNIX datagram sockets: every datagram is a 4-byte header and
// one piece of at most 4092 bytes of a message; credentials and at most one
// descriptor ride on every datagram of a message as ancillary data.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

enum umsg_type : uint8_t {
    UMSG_REQUEST = 0, // request (flag 1), one-way message or notification
    UMSG_SUBSCRIBE = 1,
    UMSG_UNSUBSCRIBE = 2,
    UMSG_CONFIGURE = 3,
    UMSG_COMMIT = 4,
    UMSG_CHECK = 5,
    UMSG_LOG_GET = 6,
    UMSG_LOG_SET = 7,
};

enum umsg_flag : uint8_t {
    UMSG_F_REQUEST = 1, // a reply is wanted
    UMSG_F_ACK = 2,
    UMSG_F_NAK = 4,
    UMSG_F_MORE = 8, // more pieces of this message follow
};

// Crosses the process boundary; both ends run on the same host, so the
// sequence number is in host byte order.
struct umsghdr {
    uint8_t type;
    uint8_t flags;
    uint16_t sequence;
};
static_assert(sizeof(struct umsghdr) == 4);
static_assert(offsetof(struct umsghdr, type) == 0);
static_assert(offsetof(struct umsghdr, flags) == 1);
static_assert(offsetof(struct umsghdr, sequence) == 2);

constexpr size_t USOCK_PIECE = 4092;                             // payload bytes per datagram
constexpr size_t USOCK_DATAGRAM = USOCK_PIECE + sizeof(umsghdr); // 4096
constexpr size_t USOCK_PATH_MAX = sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 1; // 107

// An address as logs print it: "@" for the NUL of an abstract name, then
// the name up to its first NUL, non-printable bytes escaped as "\xNN" so a
// crafted name cannot forge a log line.
constexpr size_t USOCK_ADDR_TEXT = 4 * (USOCK_PATH_MAX + 1) + 1;
const char *usock_addr_text(const struct sockaddr_un *address, char (&text)[USOCK_ADDR_TEXT]);

// Whether two addresses are the same socket name: all of sun_path compared,
// so "\0name\0X" is not "\0name" (clients bind full-length names).
bool usock_addr_equal(const struct sockaddr_un *a, const struct sockaddr_un *b);

// Sends a message as datagrams of at most 4092 payload bytes, every piece but
// the last with flag 8.  `dest` null: a connected socket.  `cred` null: no
// credentials; `fd_to_pass` -1: no descriptor.  EINTR is retried.  Returns
// the number of datagrams sent, or -1 with errno (pieces already sent stay).
int usock_send(int fd, uint8_t type, uint8_t flags, uint16_t sequence, const void *data,
               size_t length, const struct sockaddr_un *dest, const struct ucred *cred,
               int fd_to_pass);

// As usock_send, but never blocks and never sends part of a message: when the
// socket's send buffer lacks room for every piece, nothing is sent and the
// result is -1 with EAGAIN.  For replies and notifications of a server.
int usock_send_whole(int fd, uint8_t type, uint8_t flags, uint16_t sequence, const void *data,
                     size_t length, const struct sockaddr_un *dest);

// Receives one datagram without blocking, after waiting up to
// `timeout_seconds` (0: no wait) for it under `sigmask` (null: unchanged).
// The header goes to `hdr`, the payload to `buf` (at most `size` bytes).
// `src`, `cred` and `fd_received` may be null; they are written only when the
// datagram carries them, so the caller presets them.  A descriptor is taken
// only from a block of exactly one descriptor; every other received
// descriptor is closed.  `src->sun_family` is AF_UNSPEC when the sender has
// no name that an answer to the full address length would reach: none, or an
// abstract name bound shorter than the full length (which reads as the padded
// name of another socket).  Returns the bytes received including the header, or
// -1: EAGAIN (nothing queued), EMSGSIZE (shorter than the header, or
// truncated), or the error of the wait or receive.
ssize_t usock_recv(int fd, struct umsghdr *hdr, void *buf, size_t size, int timeout_seconds,
                   const sigset_t *sigmask, struct sockaddr_un *src, struct ucred *cred,
                   int *fd_received);

// Sends pieces of a message from piece `*next` on, without blocking: stops
// when the socket has no room (EAGAIN) and can be called again to go on
// where it stopped.  Returns 1 when the last piece went, 0 when it stopped
// for room, -1 with errno on any other failure; `*next` counts the pieces
// sent so far.
int usock_send_more(int fd, uint8_t type, uint8_t flags, uint16_t sequence, const void *data,
                    size_t length, const struct sockaddr_un *dest, size_t *next);

// As usock_recv, with the wait in milliseconds.
ssize_t usock_recv_ms(int fd, struct umsghdr *hdr, void *buf, size_t size, int timeout_ms,
                      const sigset_t *sigmask, struct sockaddr_un *src, struct ucred *cred,
                      int *fd_received);

// Connects a datagram socket to the server socket `path`, retrying every
// 10 ms while the server is not ready (EAGAIN, ECONNREFUSED), until
// `timeout_ms` has passed.  Returns 0, or -1 with errno of the last attempt.
int usock_connect(int fd, const char *path, unsigned timeout_ms);
