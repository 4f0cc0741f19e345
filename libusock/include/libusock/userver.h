// IPC server of a daemon's control socket: privilege per datagram, configure
// mode, checks and log configuration shared with upstream daemons, and the
// subscribers that receive notifications.
#pragma once

#include <csignal>

#include "libcommon/array.h"
#include "libcommon/list.h"
#include "libcommon/timer.h"
#include "libusock/usock.h"

struct uclient;
struct schedule;

struct userver_ops {
    // A request (type 0 with flag 1).  The payload is at the start of
    // `buffer`; the reply is written over it.  Returns the reply length, a
    // negative value for a NAK, or, when the reply needs more than `capacity`
    // bytes, that size with the request left unchanged: the server then calls
    // again with a buffer of that capacity.
    int (*request)(void *user, void *buffer, size_t length, size_t capacity, int privileged);
    // A one-way message from a privileged sender; optional.
    void (*message)(void *user, const void *buffer, size_t length);
    // A new subscription: links `subscriber` (the record's group link) into a
    // list of the daemon and returns 0, or a negative value to refuse.
    // `privileged` lets a daemon refuse what only its own user may see.
    int (*subscribe)(void *user, struct list *subscriber, const void *data, size_t length,
                     int privileged);
    // Extra condition of a check; negative = not settled.  Optional.
    int (*check)(void *user);
};

struct userver_subscriber {
    struct sockaddr_un address; // the client's, as received
    struct list group;          // the daemon's link; empty = in no group (pruned)
    struct list _server;        // in the server's subscriber list
    int fd;                     // notifications are sent here
    uid_t _uid;                 // of the subscribing client
    int _privileged;
    uint32_t length;
    uint8_t data[]; // the subscription data, copied
};

struct userver {
    struct userver_ops ops;
    struct list _upstream;    // of struct uclient, through _upstream
    struct list _subscribers; // of struct userver_subscriber, through _server
    struct array _buffer;
    sigset_t _sigmask;  // unblocked while waiting in configure mode
    uint32_t _prune_ms; // last prune of dead subscribers
    // Configure depth; 0 = not in configure mode.  A signal handler may
    // zero it (userver_end_configure) and nothing else.
    volatile sig_atomic_t _depth;
    int _fd;
    char _name[108];
    void *user;
    // Who holds configure mode: a client that is gone, or silent for too
    // long, loses its share, so that a dead client cannot freeze the daemon.
    struct list _configurers;
    uint32_t _owner_check_ms;
    uint32_t _configure_idle_ms;
    // Replies still to send, by client (struct userver_peer): each client's
    // own queue, sent on a socket of its own as the client reads.
    struct list _peers;
    struct schedule *_sched; // for the timer that goes on sending; may be null
    struct timer _send_timer;
    uid_t _src_uid; // of the datagram being handled
    int _src_privileged;
};

// Creates the server bound to `path` (suffix 0) or "path.suffix", starting at
// configure depth `configure_depth`.  Returns it, or null after logging why.
struct userver *userver_create(const char *path, unsigned suffix, int configure_depth,
                               const struct userver_ops *ops, void *user);
// Closes the socket, frees the subscribers, detaches the upstream clients,
// removes the socket file; null is ignored.
void userver_destroy(struct userver *server);
// Removes the socket file and forgets its name; null is ignored.
void userver_unlink(struct userver *server);
int userver_fd(const struct userver *server);
// Read callback: handles one datagram, or all of them until configure mode
// ends.  Returns the result of the last receive (bytes, or -1).
int userver_process(struct userver *server);
// The same as a scheduler read callback: schedule_add_reader(sched,
// userver_fd(server), userver_read, server).
void userver_read(void *server, int fd);
// Puts `client` at the tail of the upstream list: check and log requests are
// then also put to it.
void userver_attach(struct userver *server, struct uclient *client);
// Sends a notification to a subscriber (its group link), whole or not at
// all.  Returns the transport's result.
int userver_notify(struct userver *server, struct list *subscriber, const void *data,
                   size_t length);
// Leaves configure mode.  Async-signal-safe: it only zeroes the depth; the
// records of who configured are dropped by the next userver_process.
void userver_end_configure(struct userver *server);
// Lets the server go on sending replies that did not fit at once, from a
// timer of `sched`; without it they go on at each userver_process.
void userver_set_schedule(struct userver *server, struct schedule *sched);
// Removes the subscriptions of `address` whose data equals `data`.
void userver_leave(struct userver *server, const struct sockaddr_un *address, const void *data,
                   size_t length);
// Removes sockets "path.N" of earlier instances that are no longer running.
int userver_remove_stale(const char *path);
// How long a living configuring client may stay silent before the server
// leaves configure mode without it (default 60 s).
void userver_set_configure_timeout(struct userver *server, uint32_t ms);
