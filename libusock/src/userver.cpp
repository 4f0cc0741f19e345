#include "libusock/userver.h"

#include "ubuf.h"

#include <dirent.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>

#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libusock/uclient.h"

constexpr uint32_t USERVER_PRUNE_MS = 1000;
// What a client that does not read may cost: replies queued for it, and for
// the clients of one unprivileged user, how many may wait and how many bytes.
constexpr unsigned USERVER_PEER_REPLIES = 64;
constexpr unsigned USERVER_USER_PEERS = 64;
constexpr size_t USERVER_USER_BYTES = size_t(256) << 20;
// Subscriptions (and so passed descriptors) one unprivileged user may hold.
constexpr unsigned USERVER_USER_SUBSCRIPTIONS = 256;
// The kernel does not wake a sender when an unconnected receiver drains, so
// queued replies are retried on a short timer.
constexpr uint32_t USERVER_SEND_RETRY_MS = 1;
constexpr uint32_t USERVER_OWNER_CHECK_MS = 1000;
constexpr uint32_t USERVER_CONFIGURE_IDLE_MS = 60000;
// Wait in configure mode between looks at the configuring clients.
constexpr int USERVER_CONFIGURE_WAIT = 1;
// A client's share of the configure depth.
struct userver_configurer {
    struct list link;
    struct sockaddr_un address;
    int count;
    uint32_t last_ms; // last datagram from it
};

// A reply that has not gone out whole yet.
struct userver_pending {
    struct list link;
    struct umsghdr hdr;
    struct array data; // owned; count = payload length
    size_t next;       // pieces sent
};

// A client with replies waiting, and the socket they leave on: connected to
// the client, so the kernel bounds the datagrams waiting in the client's
// queue (a client connected to the server would lift that bound for the
// server's own socket) and a client that does not read fills only this
// socket, never the one every client is answered from.
struct userver_peer {
    struct list link;
    struct userver *server;
    struct sockaddr_un address;
    int fd;
    bool writer; // registered with the scheduler, woken when the client reads
    uid_t uid;
    int privileged;
    struct list pending; // of struct userver_pending, oldest first
    unsigned count;
    size_t bytes;
};

static struct userver_subscriber *subscriber_of(struct list *server_link)
{
    return list_entry(server_link, struct userver_subscriber, _server);
}

static struct userver_configurer *configurer_of(struct list *link)
{
    return list_entry(link, struct userver_configurer, link);
}

static struct userver_peer *peer_of(struct list *link)
{
    return list_entry(link, struct userver_peer, link);
}

static struct userver_pending *pending_of(struct list *link)
{
    return list_entry(link, struct userver_pending, link);
}

static void pending_free(struct userver_peer *peer, struct userver_pending *p)
{
    list_remove(&p->link);
    peer->count--;
    peer->bytes -= p->data.count;
    // A reply taken from the server's buffer goes back to it: the next large
    // reply then finds its pages in place instead of faulting them in anew.
    struct array &own = peer->server->_buffer;
    if (p->data._dynamic && p->data.capacity > own.capacity) {
        struct array spare = own;
        own = p->data;
        own.count = 0;
        p->data = spare;
    }
    if (p->data._dynamic && p->data._buffer)
        array_purge(&p->data);
    free(p);
}

static void peer_free(struct userver_peer *peer)
{
    while (!list_isempty(&peer->pending))
        pending_free(peer, pending_of(peer->pending._next));
    list_remove(&peer->link);
    if (peer->writer)
        schedule_remove_writer(peer->server->_sched, peer->fd);
    if (peer->fd >= 0)
        close(peer->fd);
    free(peer);
}

static void subscriber_free(struct userver_subscriber *sub)
{
    list_remove(&sub->group);
    list_remove(&sub->_server);
    if (sub->fd >= 0)
        close(sub->fd);
    free(sub);
}

struct userver *userver_create(const char *path, unsigned suffix, int configure_depth,
                               const struct userver_ops *ops, void *user)
{
    if (strlen(path) > USOCK_PATH_MAX) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "UNIX socket path %s too long", path);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto *s = static_cast<struct userver *>(calloc(1, sizeof(struct userver)));
    if (s != nullptr)
        array_init(&s->_buffer, 1);
    if (s == nullptr || array_reserve(&s->_buffer, USOCK_PIECE) < 0) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Memory allocation failed");
        if (s != nullptr)
            array_purge(&s->_buffer);
        free(s);
        errno = ENOMEM;
        return nullptr;
    }
    s->ops = *ops;
    s->user = user;
    s->_depth = configure_depth > 0 ? configure_depth : 0;
    s->_fd = -1;
    s->_prune_ms = s->_owner_check_ms = time_now_ms();
    s->_configure_idle_ms = USERVER_CONFIGURE_IDLE_MS;
    list_init(&s->_upstream);
    list_init(&s->_subscribers);
    list_init(&s->_configurers);
    list_init(&s->_peers);
    timer_init(&s->_send_timer);

    int err, one = 1;
    mode_t mask;
    struct sockaddr_un addr = {};
    char name[USOCK_PATH_MAX + 16]; // the path, a dot and an unsigned
    if ((err = pthread_sigmask(SIG_BLOCK, nullptr, &s->_sigmask)) != 0) {
        errno = err;
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to get signal mask: %s", strerror(errno));
        goto fail;
    }
    // Any local user may send: privilege is decided per datagram.
    mask = umask(0);
    s->_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->_fd < 0) {
        umask(mask);
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to create UNIX socket: %s", strerror(errno));
        goto fail;
    }
    if (setsockopt(s->_fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) < 0) {
        umask(mask);
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to set SO_PASSCRED: %s", strerror(errno));
        goto fail;
    }
    addr.sun_family = AF_UNIX;
    // A name cut to fit would be bound where no client looks for it.
    if (suffix)
        snprintf(name, sizeof(name), "%s.%u", path, suffix);
    else
        snprintf(name, sizeof(name), "%s", path);
    if (strlen(name) > USOCK_PATH_MAX) {
        umask(mask);
        LOG(LOG_MOD_USOCK, LOG_ERROR, "UNIX socket path %s too long", name);
        errno = ENAMETOOLONG;
        goto fail;
    }
    memcpy(addr.sun_path, name, strlen(name) + 1);
    unlink(addr.sun_path);
    userver_remove_stale(path);
    if (bind(s->_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
        umask(mask);
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to bind UNIX socket: %s", strerror(errno));
        goto fail;
    }
    umask(mask);
    memcpy(s->_name, addr.sun_path, sizeof(s->_name));
    LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC server listening on %s", s->_name);
    return s;

fail:
    err = errno;
    userver_destroy(s);
    errno = err;
    return nullptr;
}

void userver_destroy(struct userver *s)
{
    if (s == nullptr)
        return;
    if (s->_fd >= 0)
        close(s->_fd);
    list_for_each_safe(pos, &s->_subscribers) subscriber_free(subscriber_of(pos));
    while (struct list *l = list_pop_head(&s->_upstream))
        list_init(l);
    while (struct list *l = list_pop_head(&s->_configurers))
        free(configurer_of(l));
    while (!list_isempty(&s->_peers))
        peer_free(peer_of(s->_peers._next));
    if (s->_sched)
        schedule_cancel_timer(s->_sched, &s->_send_timer);
    if (s->_buffer._dynamic)
        array_purge(&s->_buffer);
    if (s->_name[0])
        unlink(s->_name);
    free(s);
}

void userver_unlink(struct userver *s)
{
    if (s == nullptr)
        return;
    if (s->_name[0])
        unlink(s->_name);
    s->_name[0] = '\0';
}

int userver_fd(const struct userver *s)
{
    return s->_fd;
}

void userver_attach(struct userver *s, struct uclient *client)
{
    list_remove(&client->_upstream);
    list_append(&s->_upstream, &client->_upstream);
}

int userver_notify(struct userver *, struct list *subscriber, const void *data, size_t length)
{
    auto *sub = list_entry(subscriber, struct userver_subscriber, group);
    return usock_send_whole(sub->fd, UMSG_REQUEST, 0, 0, data, length, nullptr);
}

void userver_set_configure_timeout(struct userver *s, uint32_t ms)
{
    s->_configure_idle_ms = ms;
}

void userver_end_configure(struct userver *s)
{
    s->_depth = 0;
}

// Drops the shares of configure mode once it has ended (perhaps by a signal,
// which must not walk or free the list itself).
static void userver_forget_configurers(struct userver *s)
{
    if (s->_depth != 0)
        return;
    while (struct list *l = list_pop_head(&s->_configurers))
        free(configurer_of(l));
}

// Removes the subscriptions of `address` with equal data.
static void userver_remove(struct userver *s, const struct sockaddr_un *address, const void *data,
                           size_t length)
{
    list_for_each_safe(pos, &s->_subscribers)
    {
        struct userver_subscriber *sub = subscriber_of(pos);
        if (sub->length != length || !usock_addr_equal(&sub->address, address) ||
            memcmp(sub->data, data, length) != 0)
            continue;
        char text[USOCK_ADDR_TEXT];
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %s left multicast group",
            usock_addr_text(&sub->address, text));
        subscriber_free(sub);
    }
}

void userver_leave(struct userver *s, const struct sockaddr_un *address, const void *data,
                   size_t length)
{
    userver_remove(s, address, data, length);
}

static void userver_prune(struct userver *s)
{
    if (list_isempty(&s->_subscribers))
        return;
    // One read of the socket list for all subscribers.
    struct unix_socket_list *alive = unix_socket_list_read();
    list_for_each_safe(pos, &s->_subscribers)
    {
        struct userver_subscriber *sub = subscriber_of(pos);
        if (!list_isempty(&sub->group) && unix_socket_list_has(alive, &sub->address))
            continue;
        char text[USOCK_ADDR_TEXT];
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %s pruned from multicast group",
            usock_addr_text(&sub->address, text));
        subscriber_free(sub);
    }
    unix_socket_list_free(alive);
}

static struct userver_configurer *configurer_find(struct userver *s,
                                                  const struct sockaddr_un *address)
{
    list_for_each(pos, &s->_configurers)
    {
        struct userver_configurer *c = configurer_of(pos);
        if (usock_addr_equal(&c->address, address))
            return c;
    }
    return nullptr;
}

static void configurer_drop(struct userver_configurer *c, int count)
{
    c->count -= count;
    if (c->count <= 0) {
        list_remove(&c->link);
        free(c);
    }
}

static void userver_configure(struct userver *s, const struct sockaddr_un *address)
{
    s->_depth = s->_depth + 1;
    struct userver_configurer *c = configurer_find(s, address);
    if (c == nullptr) {
        c = static_cast<struct userver_configurer *>(calloc(1, sizeof(*c)));
        if (c == nullptr)
            return; // untracked: only a commit or a signal ends it
        c->address = *address;
        list_append(&s->_configurers, &c->link);
    }
    c->count++;
    c->last_ms = time_now_ms();
}

static void userver_commit(struct userver *s, const struct sockaddr_un *address)
{
    if (s->_depth == 0)
        return;
    s->_depth = s->_depth - 1;
    // A commit may come from another client than the configure did: the
    // shares then shrink oldest first, so they never exceed the depth.
    struct userver_configurer *c = configurer_find(s, address);
    int shares = 0;
    list_for_each(pos, &s->_configurers) shares += configurer_of(pos)->count;
    if (shares <= s->_depth)
        return;
    if (c == nullptr)
        c = configurer_of(s->_configurers._next);
    configurer_drop(c, 1);
}

// In configure mode: a configuring client that is gone, or silent for too
// long, gives up its share of the depth.
static void userver_check_configurers(struct userver *s)
{
    time_update(); // the scheduler does not run in configure mode
    uint32_t now = time_now_ms();
    if (time_ms_diff(now, s->_owner_check_ms) < (int32_t)USERVER_OWNER_CHECK_MS)
        return;
    s->_owner_check_ms = now;
    if (list_isempty(&s->_configurers))
        return;
    struct unix_socket_list *alive = unix_socket_list_read();
    list_for_each_safe(pos, &s->_configurers)
    {
        struct userver_configurer *c = configurer_of(pos);
        char text[USOCK_ADDR_TEXT];
        if (!unix_socket_list_has(alive, &c->address))
            LOG(LOG_MOD_USOCK, LOG_WARNING,
                "IPC client %s gone in configure mode, leaving configure mode",
                usock_addr_text(&c->address, text));
        else if ((uint32_t)time_ms_diff(now, c->last_ms) >= s->_configure_idle_ms)
            LOG(LOG_MOD_USOCK, LOG_WARNING,
                "IPC client %s silent in configure mode, leaving configure mode",
                usock_addr_text(&c->address, text));
        else
            continue;
        s->_depth = s->_depth > c->count ? s->_depth - c->count : 0;
        configurer_drop(c, c->count);
    }
    unix_socket_list_free(alive);
}

static struct userver_peer *peer_find(struct userver *s, const struct sockaddr_un *address)
{
    list_for_each(pos, &s->_peers)
    {
        struct userver_peer *peer = peer_of(pos);
        if (usock_addr_equal(&peer->address, address))
            return peer;
    }
    return nullptr;
}

// Sends what the client has room for.  Returns false when replies remain;
// a client that cannot be sent to any more loses them all.
static bool peer_send(struct userver_peer *peer)
{
    while (!list_isempty(&peer->pending)) {
        struct userver_pending *p = pending_of(peer->pending._next);
        int rc = usock_send_more(peer->fd, p->hdr.type, p->hdr.flags, p->hdr.sequence,
                                 p->data._buffer, p->data.count, nullptr, &p->next);
        if (rc == 0)
            return false;
        if (rc < 0) {
            char text[USOCK_ADDR_TEXT];
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Failed to reply to IPC client %s: %s",
                usock_addr_text(&peer->address, text), strerror(errno));
            while (!list_isempty(&peer->pending))
                pending_free(peer, pending_of(peer->pending._next));
            return true;
        }
        pending_free(peer, p);
    }
    return true;
}

static void userver_send_timer_cb(struct timer *timer);

// A client's socket is written as soon as the client has read: the kernel
// wakes a connected sender when its receiver's queue has room.  A socket the
// scheduler cannot watch is retried on the timer.
static void peer_writable_cb(void *arg, int)
{
    auto *peer = static_cast<struct userver_peer *>(arg);
    if (peer_send(peer))
        peer_free(peer);
}

static void userver_wait_for_room(struct userver *s)
{
    if (!s->_sched)
        return;
    bool timer = false;
    list_for_each(pos, &s->_peers)
    {
        struct userver_peer *peer = peer_of(pos);
        if (!peer->writer &&
            schedule_add_writer(s->_sched, peer->fd, peer_writable_cb, peer) == 0)
            peer->writer = true;
        timer |= !peer->writer;
    }
    if (timer)
        schedule_add_timer(s->_sched, &s->_send_timer, USERVER_SEND_RETRY_MS,
                           userver_send_timer_cb);
}

static void userver_send_pending(struct userver *s)
{
    list_for_each_safe(pos, &s->_peers)
    {
        struct userver_peer *peer = peer_of(pos);
        if (peer_send(peer))
            peer_free(peer);
    }
    userver_wait_for_room(s);
}

static void userver_send_timer_cb(struct timer *timer)
{
    userver_send_pending(container_of(timer, struct userver, _send_timer));
}

void userver_set_schedule(struct userver *s, struct schedule *sched)
{
    if (s->_sched) {
        schedule_cancel_timer(s->_sched, &s->_send_timer);
        list_for_each(pos, &s->_peers)
        {
            struct userver_peer *peer = peer_of(pos);
            if (peer->writer)
                schedule_remove_writer(s->_sched, peer->fd);
            peer->writer = false;
        }
    }
    s->_sched = sched;
    userver_wait_for_room(s);
}

// What the clients of one user have waiting: peers and bytes.
static void userver_user_load(struct userver *s, uid_t uid, unsigned *peers, size_t *bytes)
{
    *peers = 0;
    *bytes = 0;
    list_for_each(pos, &s->_peers)
    {
        struct userver_peer *peer = peer_of(pos);
        if (peer->uid == uid) {
            ++*peers;
            *bytes += peer->bytes;
        }
    }
}

// Keeps a reply for later: takes the server's buffer when the reply is in
// it (dumps run to megabytes), else copies.
static bool userver_keep(struct userver *s, struct userver_peer *peer, const struct umsghdr *hdr,
                         const void *data, size_t length, size_t next)
{
    if (peer->count >= USERVER_PEER_REPLIES)
        return false;
    if (!peer->privileged) {
        unsigned peers;
        size_t bytes;
        userver_user_load(s, peer->uid, &peers, &bytes);
        if (bytes + length > USERVER_USER_BYTES)
            return false;
    }
    auto *p = static_cast<struct userver_pending *>(calloc(1, sizeof(struct userver_pending)));
    if (p == nullptr)
        return false;
    p->hdr = *hdr;
    p->next = next;
    if (length > 2 * USOCK_PIECE && data == s->_buffer._buffer) {
        p->data = s->_buffer;
        p->data.count = length;
        array_init(&s->_buffer, 1);
    } else {
        array_init(&p->data, 1);
        if (length && array_reserve(&p->data, length) < 0) {
            free(p);
            return false;
        }
        if (length)
            memcpy(p->data._buffer, data, length);
    }
    list_append(&peer->pending, &p->link);
    peer->count++;
    peer->bytes += length;
    return true;
}

// A socket connected to the client, for its replies; -1 when the client is
// gone.
static int userver_reply_socket(const struct sockaddr_un *to)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(to), sizeof(*to)) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Never blocks: what the client has no room for waits in its own queue.
static void userver_reply(struct userver *s, const struct umsghdr *req,
                          const struct sockaddr_un *to, bool ack, const void *data, size_t length)
{
    struct umsghdr hdr = {req->type, uint8_t(ack ? UMSG_F_ACK : UMSG_F_NAK), req->sequence};
    char text[USOCK_ADDR_TEXT];
    struct userver_peer *peer = peer_find(s, to);
    if (peer) {
        // Behind the replies that already wait, in order.
        if (!userver_keep(s, peer, &hdr, data, length, 0))
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %s is not reading: reply dropped",
                usock_addr_text(to, text));
        else if (peer_send(peer))
            peer_free(peer);
        return;
    }
    int fd = userver_reply_socket(to);
    if (fd < 0) {
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Failed to reply to IPC client %s: %s",
            usock_addr_text(to, text), strerror(errno));
        return;
    }
    size_t next = 0;
    int rc = usock_send_more(fd, hdr.type, hdr.flags, hdr.sequence, data, length, nullptr, &next);
    if (rc != 0) {
        if (rc < 0)
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Failed to reply to IPC client %s: %s",
                usock_addr_text(to, text), strerror(errno));
        close(fd);
        return;
    }
    unsigned peers = 0;
    size_t bytes;
    if (!s->_src_privileged)
        userver_user_load(s, s->_src_uid, &peers, &bytes);
    peer = peers < USERVER_USER_PEERS
               ? static_cast<struct userver_peer *>(calloc(1, sizeof(struct userver_peer)))
               : nullptr;
    if (peer == nullptr) {
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %s is not reading: reply dropped",
            usock_addr_text(to, text));
        close(fd);
        return;
    }
    peer->server = s;
    peer->address = *to;
    peer->fd = fd;
    peer->uid = s->_src_uid;
    peer->privileged = s->_src_privileged;
    list_init(&peer->pending);
    list_append(&s->_peers, &peer->link);
    if (!userver_keep(s, peer, &hdr, data, length, next)) {
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %s is not reading: reply dropped",
            usock_addr_text(to, text));
        peer_free(peer);
        return;
    }
    userver_wait_for_room(s);
}

static void userver_request(struct userver *s, const struct umsghdr *hdr,
                            const struct sockaddr_un *src, size_t length, int privileged)
{
    int rc = -1;
    if (s->ops.request) {
        size_t capacity = s->_buffer.capacity;
        rc = s->ops.request(s->user, ubuf_data(&s->_buffer), length, capacity, privileged);
        while (rc > (int)capacity) {
            if (array_reserve(&s->_buffer, (size_t)rc) < 0) {
                rc = -1;
                break;
            }
            capacity = s->_buffer.capacity;
            rc = s->ops.request(s->user, ubuf_data(&s->_buffer), length, capacity, privileged);
        }
    }
    if (rc < 0)
        userver_reply(s, hdr, src, false, nullptr, 0);
    else
        userver_reply(s, hdr, src, true, ubuf_data(&s->_buffer), (size_t)rc);
}

// Takes over `*fd` on success.  Notifications are datagrams whose
// boundaries matter, so only a datagram socket is taken.
static int userver_subscribe(struct userver *s, const struct sockaddr_un *src, size_t length,
                             int privileged, int *fd)
{
    int type = 0;
    socklen_t optlen = sizeof(type);
    if (*fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &optlen) < 0 || type != SOCK_DGRAM) {
        errno = ENOTSOCK;
        return -1;
    }
    // Notifications into a daemon's control socket (this one's above all)
    // would arrive there as messages of ours: an Input notification would be
    // injected again, for ever.  A socket pair's peer has no name.
    struct sockaddr_un peer = {};
    socklen_t peerlen = sizeof(peer);
    if (getpeername(*fd, reinterpret_cast<struct sockaddr *>(&peer), &peerlen) < 0)
        return -1;
    if (peerlen > offsetof(struct sockaddr_un, sun_path) && peer.sun_path[0] != '\0') {
        errno = ELOOP;
        return -1;
    }
    userver_remove(s, src, ubuf_data(&s->_buffer), length);
    if (!privileged) {
        unsigned held = 0;
        list_for_each(pos, &s->_subscribers) held += subscriber_of(pos)->_uid == s->_src_uid;
        if (held >= USERVER_USER_SUBSCRIPTIONS) {
            errno = EDQUOT;
            return -1;
        }
    }
    auto *sub = static_cast<struct userver_subscriber *>(
        malloc(sizeof(struct userver_subscriber) + length));
    if (sub == nullptr)
        return -1;
    sub->address = *src;
    list_init(&sub->group);
    list_init(&sub->_server);
    sub->fd = -1;
    sub->_uid = s->_src_uid;
    sub->_privileged = privileged;
    sub->length = (uint32_t)length;
    memcpy(sub->data, ubuf_data(&s->_buffer), length);
    if (s->ops.subscribe == nullptr ||
        s->ops.subscribe(s->user, &sub->group, sub->data, length, privileged) < 0) {
        list_remove(&sub->group);
        free(sub);
        errno = EOPNOTSUPP;
        return -1;
    }
    sub->fd = *fd;
    *fd = -1;
    list_append(&s->_subscribers, &sub->_server);
    return 0;
}

static void userver_log_get(struct userver *s, const struct umsghdr *hdr,
                            const struct sockaddr_un *src)
{
    static const uint8_t zero[6] = {};
    struct log_config merged = log_config;
    bool ok = true;
    list_for_each(pos, &s->_upstream)
    {
        struct uclient *c = list_entry(pos, struct uclient, _upstream);
        struct log_config up;
        if (uclient_get_log(c, &up) < 0) {
            ok = false;
            break;
        }
        if (up.level > merged.level)
            merged.level = up.level;
        merged.options |= up.options;
        merged.modules |= up.modules;
        if (memcmp(up.target, zero, sizeof(zero)) != 0)
            memcpy(merged.target, up.target, sizeof(merged.target));
    }
    userver_reply(s, hdr, src, ok, &merged, sizeof(merged));
}

static bool userver_log_set(struct userver *s, size_t length, int privileged)
{
    struct log_config config;
    if (!privileged || length < sizeof(config))
        return false;
    memcpy(&config, ubuf_data(&s->_buffer), sizeof(config));
    list_for_each(pos, &s->_upstream)
    {
        if (uclient_set_log(list_entry(pos, struct uclient, _upstream), &config) < 0)
            return false;
    }
    log_config = config;
    return true;
}

static bool userver_check(struct userver *s)
{
    bool ok = s->_depth == 0;
    list_for_each(pos, &s->_upstream)
    {
        if (!uclient_check(list_entry(pos, struct uclient, _upstream)))
            ok = false;
    }
    if (s->ops.check && s->ops.check(s->user) < 0)
        ok = false;
    return ok;
}

static void userver_dispatch(struct userver *s, const struct umsghdr *hdr,
                             const struct sockaddr_un *src, size_t length, int privileged, int *fd)
{
    switch (hdr->type) {
    case UMSG_REQUEST:
        if (hdr->flags & UMSG_F_REQUEST)
            userver_request(s, hdr, src, length, privileged);
        else if (privileged && s->ops.message)
            s->ops.message(s->user, ubuf_data(&s->_buffer), length);
        break;
    case UMSG_SUBSCRIBE:
    {
        char text[USOCK_ADDR_TEXT];
        if (userver_subscribe(s, src, length, privileged, fd) < 0) {
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %s failed to join multicast group: %s",
                usock_addr_text(src, text), strerror(errno));
            userver_reply(s, hdr, src, false, nullptr, 0);
        } else {
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %s joined multicast group",
                usock_addr_text(src, text));
            userver_reply(s, hdr, src, true, nullptr, 0);
        }
        break;
    }
    case UMSG_UNSUBSCRIBE:
        userver_remove(s, src, ubuf_data(&s->_buffer), length);
        userver_reply(s, hdr, src, true, nullptr, 0);
        break;
    case UMSG_CONFIGURE:
        if (privileged)
            userver_configure(s, src);
        userver_reply(s, hdr, src, privileged, nullptr, 0);
        break;
    case UMSG_COMMIT:
        if (privileged)
            userver_commit(s, src);
        userver_reply(s, hdr, src, privileged, nullptr, 0);
        break;
    case UMSG_CHECK:
        userver_reply(s, hdr, src, userver_check(s), nullptr, 0);
        break;
    case UMSG_LOG_GET:
        userver_log_get(s, hdr, src);
        break;
    case UMSG_LOG_SET:
        userver_reply(s, hdr, src, userver_log_set(s, length, privileged), nullptr, 0);
        break;
    default:
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Bad UNIX socket IPC message type %u", hdr->type);
        break;
    }
}

// Receives and handles one datagram; waits only in configure mode.
static ssize_t userver_receive(struct userver *s)
{
    struct umsghdr hdr;
    struct sockaddr_un src;
    struct ucred cred;
    int fd;
    ssize_t n;

    if (ubuf_room(&s->_buffer, USOCK_PIECE) < 0)
        return -1;
    do {
        memset(&src, 0, sizeof(src));
        // No credentials: IDs that never match the daemon's, so unprivileged.
        cred = {0, (uid_t)-1, (gid_t)-1};
        fd = -1;
        s->_buffer.count = USOCK_PIECE;
        // In configure mode the scheduler's timers stand still: replies
        // that wait are sent from here.
        int wait = 0;
        if (s->_depth) {
            userver_send_pending(s);
            wait = list_isempty(&s->_peers) ? USERVER_CONFIGURE_WAIT * 1000
                                             : int(USERVER_SEND_RETRY_MS);
        }
        n = usock_recv_ms(s->_fd, &hdr, ubuf_data(&s->_buffer), USOCK_PIECE, wait, &s->_sigmask,
                          &src, &cred, &fd);
        // A signal that ended configure mode ends the pass: a configure
        // waiting behind it would freeze a daemon that is stopping.  What
        // waits is for the daemon's loop, if it goes on.
        if (n < 0 && errno == EINTR && wait != 0 && s->_depth == 0)
            return -1;
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN)
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Failed to read from UNIX socket: %s", strerror(errno));
        return -1;
    }

    size_t length = (size_t)n - sizeof(hdr);
    s->_buffer.count = length;
    int privileged = cred.uid == getuid() || cred.gid == getgid();
    // Replies go to the sender's name at the full address length.  A sender
    // without such a name would never get them, and the socket bound to the
    // padded name would: so it may neither ask (its replies would reach
    // that other client as answers to its own requests) nor act as that
    // client (unsubscribe, refresh a share of configure mode).
    if (src.sun_family != AF_UNIX && (hdr.type != UMSG_REQUEST || (hdr.flags & UMSG_F_REQUEST))) {
        char text[USOCK_ADDR_TEXT];
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Discarding IPC request from %s: not a full-length name",
            usock_addr_text(&src, text));
        if (fd >= 0)
            close(fd);
        return n;
    }
    s->_src_uid = cred.uid;
    s->_src_privileged = privileged;
    if (s->_depth) {
        struct userver_configurer *c = configurer_find(s, &src);
        if (c)
            c->last_ms = time_now_ms();
    }
    userver_dispatch(s, &hdr, &src, length, privileged, &fd);
    // Only a subscription keeps a passed descriptor.
    if (fd >= 0)
        close(fd);
    return n;
}

int userver_process(struct userver *s)
{
    ssize_t n;
    for (;;) {
        n = userver_receive(s);
        if (s->_depth == 0)
            break;
        userver_check_configurers(s);
        if (s->_depth == 0)
            break;
    }
    userver_forget_configurers(s);
    if (!s->_sched)
        userver_send_pending(s);
    uint32_t now = time_now_ms();
    if (time_ms_diff(now, s->_prune_ms) > (int32_t)USERVER_PRUNE_MS) {
        userver_prune(s);
        s->_prune_ms = now;
    }
    return (int)n;
}

void userver_read(void *server, int)
{
    userver_process(static_cast<struct userver *>(server));
}

int userver_remove_stale(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return -1;
    char dir[PATH_MAX];
    snprintf(dir, sizeof(dir), "%.*s", (int)(slash - path), path);
    const char *base = slash + 1;
    size_t blen = strlen(base);

    char self[USOCK_PATH_MAX + 1], link[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/%u/exe", (unsigned)getpid());
    ssize_t slen = readlink(link, self, sizeof(self));
    if (slen < 0)
        return -1;
    if ((size_t)slen > USOCK_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    self[slen] = '\0';

    DIR *d = opendir(dir[0] ? dir : "/");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_type != DT_SOCK && e->d_type != DT_UNKNOWN)
            continue;
        const char *name = e->d_name;
        if (strncmp(name, base, blen) != 0 || name[blen] != '.' || name[blen + 1] < '0' ||
            name[blen + 1] > '9')
            continue;
        char *end;
        errno = 0;
        unsigned long pid = strtoul(name + blen + 1, &end, 10);
        if (*end != '\0' || errno != 0 || pid > 0xffffffffUL)
            continue;
        char file[PATH_MAX + 256];
        snprintf(file, sizeof(file), "%s/%s", dir, name);
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(file, &st) < 0 || !S_ISSOCK(st.st_mode))
                continue;
        }
        char exe[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/%lu/exe", pid);
        ssize_t elen = readlink(link, exe, sizeof(exe) - 1);
        if (elen < 0 && errno != ENOENT)
            continue; // unreadable: perhaps another user's instance
        if (elen >= 0) {
            exe[elen] = '\0';
            if (strcmp(exe, self) == 0)
                continue; // another running instance
        }
        unlink(file);
    }
    closedir(d);
    return 0;
}
