// A small generic-netlink client.  A handle owns a blocking request socket
// for request/reply exchanges and a non-blocking event socket for multicast
// notifications, both bound to one family resolved by name at open.  Replies
// are parsed in place in the handle's receive buffer and requests are sent
// from the caller's memory: nothing is allocated per request.
//
// Single-threaded: the receive buffer serves requests and events alike, so a
// callback must not issue a request, and the event socket is read only from
// its owner's loop.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// The socket calls through which a handle reaches the kernel.  Each slot has
// the meaning and the error convention of the system call of the same name;
// `ctx` is passed first.  genl_kernel_transport calls the kernel; tests put a
// simulated kernel behind the same slots (genl_set_transport).
struct genl_transport {
    int (*socket)(void *ctx, int domain, int type, int protocol);
    int (*bind)(void *ctx, int fd, const struct sockaddr *addr, socklen_t len);
    int (*setsockopt)(void *ctx, int fd, int level, int name, const void *value, socklen_t len);
    int (*getsockname)(void *ctx, int fd, struct sockaddr *addr, socklen_t *len);
    // Sends one datagram gathered from msg_iov to msg_name.
    ssize_t (*sendmsg)(void *ctx, int fd, const struct msghdr *msg, int flags);
    // Receives one datagram: the sender's address in msg_name (its port id
    // tells the kernel, 0, from anyone else), MSG_TRUNC in msg_flags when
    // the datagram did not fit.
    ssize_t (*recvmsg)(void *ctx, int fd, struct msghdr *msg, int flags);
    int (*close)(void *ctx, int fd);
    void *ctx;
};

extern const struct genl_transport genl_kernel_transport;

// The transport of the handles opened from now on (null: the kernel's).
// Handles keep the transport they were opened with.
void genl_set_transport(const struct genl_transport *transport);

constexpr uint16_t GENL_CTRL_ID = 16;     // the generic-netlink controller family
constexpr unsigned GENL_REQUEST_DUMP = 1; // genl_request flag: ask for a dump
constexpr size_t GENL_MAX_BLOCKS = 16;    // caller blocks of one request
constexpr size_t GENL_MIN_BUFFER = 16384; // error replies echo whole requests
constexpr size_t GENL_ERROR_MSG = 128;

// Followed in the same allocation by the receive buffer and the caller area.
struct genl_handle {
    struct sockaddr_nl local;       // port id the kernel assigned to the request socket
    uint32_t seq;                   // of the last request sent; 0 after open
    struct sockaddr_nl kernel;      // destination of every request
    int error;                      // errno of the last failed send or receive
    uint32_t error_offset;          // offset attribute of the last error acknowledgement
    char error_msg[GENL_ERROR_MSG]; // its message attribute, or empty
    int family;                     // family id; GENL_CTRL_ID until resolved
    int fd;                         // request socket, -1 while not open
    int event_fd;                   // event socket, -1 while not open
    uint32_t bufsize;
    const struct genl_transport *_transport;
    uint8_t *_buffer;
    void *_extra;
};

// Called for each message of the expected family: its generic command, its
// attributes and their length.  A negative result fails the exchange without
// stopping the reading of the reply: -1 as EINVAL, -errno as that errno.
typedef int (*genl_callback)(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg);

// Opens a handle of the family `name` with a zeroed caller area of `extra`
// bytes.  Returns null with errno after a log line (ENOENT when the kernel
// does not know the family).
struct genl_handle *genl_open(const char *name, size_t extra);
// Closes the sockets and frees the handle; null is ignored.
void genl_close(struct genl_handle *h);

// Sends one request of the family (`len` attribute bytes from `buf`, a dump
// when `flags` has GENL_REQUEST_DUMP) and reads the reply up to its
// acknowledgement, handing each message to `cb` (may be null).  Returns 0,
// or -1 with errno = h->error; the kernel's text is then genl_strerror(h).
int genl_request(struct genl_handle *h, const void *buf, size_t len, uint8_t cmd, unsigned flags,
                 genl_callback cb, void *arg);
// The same with the attribute bytes in `count` (at most GENL_MAX_BLOCKS)
// blocks, sent without copying.
int genl_requestv(struct genl_handle *h, const struct iovec *blocks, size_t count, uint8_t cmd,
                  unsigned flags, genl_callback cb, void *arg);

// One receive pass on the event socket: 0, or -1 with the cause in h->error
// (EAGAIN when nothing is pending).
int genl_recv_event(struct genl_handle *h, genl_callback cb, void *arg);

// The id of the family's multicast group `name`, or -1 (ENOENT when the
// family has no such group).
int genl_get_group_id(struct genl_handle *h, const char *name);
// Adds the event socket to the group `name`: 0 or -1 with errno.
int genl_join_group(struct genl_handle *h, const char *name);

void *genl_extra(struct genl_handle *h);
int genl_event_fd(const struct genl_handle *h);
// The kernel's message of the last error acknowledgement, else strerror of
// the handle's error.
const char *genl_strerror(const struct genl_handle *h);
