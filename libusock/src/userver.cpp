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

#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libusock/uclient.h"

constexpr uint32_t USERVER_PRUNE_MS = 1000;
constexpr uint32_t USERVER_OWNER_CHECK_MS = 1000;
constexpr uint32_t USERVER_CONFIGURE_IDLE_MS = 60000;
// Wait in configure mode between looks at the configuring clients.
constexpr int USERVER_CONFIGURE_WAIT = 1;
// Replies go out whole or not at all, so the send buffer must hold the
// longest of them at once (table dumps run to megabytes); the default of a
// few hundred kilobytes lost every reply above about 80 kB.
constexpr int USERVER_SNDBUF = 4 << 20;

// Raises a socket's send buffer, beyond the system's limit when permitted.
static void userver_grow_sndbuf(int fd)
{
    int size = USERVER_SNDBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) < 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// A client's share of the configure depth.
struct userver_configurer {
    struct list link;
    struct sockaddr_un address;
    int count;
    uint32_t last_ms; // last datagram from it
};

static bool usock_addr_equal(const struct sockaddr_un *a, const struct sockaddr_un *b)
{
    return a->sun_path[0] == b->sun_path[0] &&
           strncmp(a->sun_path + 1, b->sun_path + 1, sizeof(a->sun_path) - 1) == 0;
}

static struct userver_subscriber *subscriber_of(struct list *server_link)
{
    return list_entry(server_link, struct userver_subscriber, _server);
}

static struct userver_configurer *configurer_of(struct list *link)
{
    return list_entry(link, struct userver_configurer, link);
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
    userver_grow_sndbuf(s->_fd);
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
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %c%.107s left multicast group",
            USOCK_ADDR_ARG(&sub->address));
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
    list_for_each_safe(pos, &s->_subscribers)
    {
        struct userver_subscriber *sub = subscriber_of(pos);
        if (!list_isempty(&sub->group) && unix_socket_exists(&sub->address))
            continue;
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %c%.107s pruned from multicast group",
            USOCK_ADDR_ARG(&sub->address));
        subscriber_free(sub);
    }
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
    s->_depth++;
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
    s->_depth--;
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
    list_for_each_safe(pos, &s->_configurers)
    {
        struct userver_configurer *c = configurer_of(pos);
        if (!unix_socket_exists(&c->address))
            LOG(LOG_MOD_USOCK, LOG_WARNING,
                "IPC client %c%.107s gone in configure mode, leaving configure mode",
                USOCK_ADDR_ARG(&c->address));
        else if ((uint32_t)time_ms_diff(now, c->last_ms) >= s->_configure_idle_ms)
            LOG(LOG_MOD_USOCK, LOG_WARNING,
                "IPC client %c%.107s silent in configure mode, leaving configure mode",
                USOCK_ADDR_ARG(&c->address));
        else
            continue;
        s->_depth = s->_depth > c->count ? s->_depth - c->count : 0;
        configurer_drop(c, c->count);
    }
}

static void userver_reply(struct userver *s, const struct umsghdr *req,
                          const struct sockaddr_un *to, bool ack, const void *data, size_t length)
{
    // Never blocks: a client that does not read must not stall the daemon.
    usock_send_whole(s->_fd, req->type, ack ? UMSG_F_ACK : UMSG_F_NAK, req->sequence, data, length,
                     to);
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
    userver_remove(s, src, ubuf_data(&s->_buffer), length);
    auto *sub = static_cast<struct userver_subscriber *>(
        malloc(sizeof(struct userver_subscriber) + length));
    if (sub == nullptr)
        return -1;
    sub->address = *src;
    list_init(&sub->group);
    list_init(&sub->_server);
    sub->fd = -1;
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
        if (userver_subscribe(s, src, length, privileged, fd) < 0) {
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %c%.107s failed to join multicast group: %s",
                USOCK_ADDR_ARG(src), strerror(errno));
            userver_reply(s, hdr, src, false, nullptr, 0);
        } else {
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "IPC client %c%.107s joined multicast group",
                USOCK_ADDR_ARG(src));
            userver_reply(s, hdr, src, true, nullptr, 0);
        }
        break;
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
        n = usock_recv(s->_fd, &hdr, ubuf_data(&s->_buffer), USOCK_PIECE,
                       s->_depth ? USERVER_CONFIGURE_WAIT : 0, &s->_sigmask, &src, &cred, &fd);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN)
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Failed to read from UNIX socket: %s", strerror(errno));
        return -1;
    }

    size_t length = (size_t)n - sizeof(hdr);
    s->_buffer.count = length;
    int privileged = cred.uid == getuid() || cred.gid == getgid();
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
