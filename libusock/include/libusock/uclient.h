// IPC client: one connection to a daemon's control socket (one transaction
// at a time), notifications on a socket pair of its own, and the discovery of
// daemon sockets through /proc/net/unix.
#pragma once

#include "libcommon/array.h"
#include "libcommon/list.h"
#include "libcommon/log.h"
#include "libusock/usock.h"

struct uclient {
    struct array _buffer;  // last message received: header, then payload
    struct ucred _cred;    // sent with every request and one-way message
    struct list _upstream; // in a server's upstream list (userver_attach)
    sigset_t _sigmask;     // signal mask while waiting for replies
    uint16_t _sequence;    // of the last request sent
    int _fd;               // request socket (not connected: see uclient_create)
    int _event[2];         // notifications arrive on [0]; [1] is passed on subscribe
    struct sockaddr_un _server;
    uid_t _server_uid; // owner of the server's socket file
};

// Connects to the server socket `path`.  Returns the client, or null with
// errno after logging the reason.  The socket is not left connected: a
// server sends each reply from a socket of its own connected to the client
// (so that the kernel bounds what waits in each client's queue), and the
// client takes datagrams only from the server's address or from a sender
// with the uid that owns the server's socket file.
struct uclient *uclient_create(const char *path);
// Closes the sockets, leaves a server's upstream list, frees; null is ignored.
void uclient_destroy(struct uclient *client);
// The descriptor on which notifications arrive, for the owner's event loop.
int uclient_event_fd(const struct uclient *client);

// One transaction of `type`: 0 when acknowledged (the reply is then in the
// client's buffer), -1 with errno: EMSGSIZE (more than 4092 bytes), EPERM
// (refused), EAGAIN (no reply within 4 seconds), EBADMSG (reply ahead of us).
int uclient_transact(struct uclient *client, uint8_t type, const void *data, size_t length,
                     int fd_to_pass);
// A request: the reply's payload length, `*reply` pointing into the client's
// buffer (null when empty) until the next receive; -1 with errno.
ssize_t uclient_request(struct uclient *client, const void *data, size_t length,
                        const void **reply);
// A one-way message (no reply awaited): 0 or -1 with errno.
int uclient_send(struct uclient *client, const void *data, size_t length);
// Subscribes (passing the notification socket) or unsubscribes: 0 or -1.
int uclient_subscribe(struct uclient *client, const void *data, size_t length);
int uclient_unsubscribe(struct uclient *client, const void *data, size_t length);
// Enters configure mode: 0, also when refused (a batch then runs without it
// and its modifying requests fail with EPERM).  When no answer comes, -1
// with EAGAIN after sending a commit without waiting, undoing a configure
// that reached the server after all.
int uclient_configure(struct uclient *client);
// The same for a caller whose job is configure mode itself: a refusal is -1
// with EPERM, any other failure -1 with its errno (a timeout as above).
int uclient_try_configure(struct uclient *client);
int uclient_commit(struct uclient *client);
// 1 when the server and its upstream are settled, else 0.
int uclient_check(struct uclient *client);
// Log configuration of the server merged with its upstream: 0 or -1 with
// errno (EBADMSG: reply shorter than the record).
int uclient_get_log(struct uclient *client, struct log_config *config);
int uclient_set_log(struct uclient *client, const struct log_config *config);
// Reads one notification (all its pieces): its length, `*data` pointing into
// the client's buffer; -1 with errno (EAGAIN when none is queued).
ssize_t uclient_receive(struct uclient *client, const void **data);

// 1 when /proc/net/unix lists a socket bound to the address, else 0.  An
// abstract name matches only whole (as bound with the full address length):
// "\0name" is not "\0name\0X".
int unix_socket_exists(const struct sockaddr_un *address);
// The same for many addresses with one read of /proc/net/unix: a snapshot of
// the names listed (null when the file cannot be read, which has none).
struct unix_socket_list;
struct unix_socket_list *unix_socket_list_read();
int unix_socket_list_has(const struct unix_socket_list *list, const struct sockaddr_un *address);
void unix_socket_list_free(struct unix_socket_list *list);
// Calls `callback` (n, user) for every socket listed in /proc/net/unix whose
// path is `directory`/`name`.n (n decimal), in file order, until a callback
// returns non-zero.  Returns that value, 0 at the end, or -1 when the file
// cannot be read.
int unix_socket_scan(const char *directory, const char *name, int (*callback)(unsigned, void *),
                     void *user);
