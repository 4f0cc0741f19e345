#include "libusock/uclient.h"

#include "ubuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

constexpr int UCLIENT_REPLY_WAIT = 4; // seconds for each datagram of a reply
constexpr unsigned UCLIENT_CONNECT_MS = 1000;

struct uclient *uclient_create(const char *path)
{
    if (strlen(path) > USOCK_PATH_MAX) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "UNIX socket path %s too long", path);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto *c = static_cast<struct uclient *>(calloc(1, sizeof(struct uclient)));
    if (c == nullptr) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    c->_fd = c->_event[0] = c->_event[1] = -1;
    list_init(&c->_upstream);
    array_init(&c->_buffer, 1);
    c->_cred = {getpid(), getuid(), getgid()};

    int err, one = 1;
    struct sockaddr_un addr = {};
    struct sockaddr unspec = {};
    struct stat st;
    struct timeval tv = {10, 0};
    if ((err = pthread_sigmask(SIG_BLOCK, nullptr, &c->_sigmask)) != 0) {
        errno = err;
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to get signal mask: %s", strerror(errno));
        goto fail;
    }
    c->_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->_fd < 0) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to create UNIX socket: %s", strerror(errno));
        goto fail;
    }
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, c->_event) < 0) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to create unnamed socket pair: %s", strerror(errno));
        goto fail;
    }
    if (setsockopt(c->_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to set SO_RCVTIMEO: %s", strerror(errno));
        goto fail;
    }
    // Abstract name: a NUL, the server's path, this object and the process.
    addr.sun_family = AF_UNIX;
    if (snprintf(addr.sun_path, sizeof(addr.sun_path), "%c%s-%p.%u", 0, path, (void *)c,
                 (unsigned)getpid()) > (int)USOCK_PATH_MAX) {
        errno = ENAMETOOLONG;
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to bind UNIX socket: %s", strerror(errno));
        goto fail;
    }
    if (bind(c->_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to bind UNIX socket: %s", strerror(errno));
        goto fail;
    }
    if (setsockopt(c->_fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) < 0) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to set SO_PASSCRED: %s", strerror(errno));
        goto fail;
    }
    // Connecting waits for the server to be ready; the connection is then
    // dissolved, since a client connected to the server would take replies
    // only from the server's own socket, past the kernel's bound on its queue.
    if (usock_connect(c->_fd, path, UCLIENT_CONNECT_MS) < 0 || stat(path, &st) < 0) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to connect UNIX socket: %s", strerror(errno));
        goto fail;
    }
    unspec.sa_family = AF_UNSPEC;
    if (connect(c->_fd, &unspec, sizeof(unspec)) < 0) {
        LOG(LOG_MOD_USOCK, LOG_ERROR, "Failed to connect UNIX socket: %s", strerror(errno));
        goto fail;
    }
    c->_server.sun_family = AF_UNIX;
    memcpy(c->_server.sun_path, path, strlen(path));
    c->_server_uid = st.st_uid;
    return c;

fail:
    err = errno;
    uclient_destroy(c);
    errno = err;
    return nullptr;
}

void uclient_destroy(struct uclient *c)
{
    if (c == nullptr)
        return;
    for (int fd : {c->_fd, c->_event[0], c->_event[1]})
        if (fd >= 0)
            close(fd);
    if (c->_buffer._dynamic)
        array_purge(&c->_buffer);
    list_remove(&c->_upstream);
    free(c);
}

int uclient_event_fd(const struct uclient *c)
{
    return c->_event[0];
}

static const struct umsghdr *uclient_header(const struct uclient *c)
{
    return reinterpret_cast<const struct umsghdr *>(ubuf_data(&c->_buffer));
}

// Receives one datagram of a message.  `*more` says that the buffer holds a
// message whose last piece had flag 8: a piece of the same type and sequence
// number continues it; anything else starts over, so a message cut short is
// never glued to the next one.
static ssize_t uclient_recv_piece(struct uclient *c, int fd, int wait, bool more)
{
    size_t base = more ? c->_buffer.count : sizeof(struct umsghdr);
    if (ubuf_room(&c->_buffer, base + USOCK_PIECE) < 0)
        return -1;
    struct umsghdr hdr;
    ssize_t n;
    for (;;) {
        struct sockaddr_un src = {};
        struct ucred cred = {0, (uid_t)-1, (gid_t)-1};
        n = usock_recv(fd, &hdr, ubuf_data(&c->_buffer) + base, USOCK_PIECE, wait, &c->_sigmask,
                       &src, &cred, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        // The request socket is not connected: anyone may send to it.
        if (n >= 0 && fd == c->_fd && !usock_addr_equal(&src, &c->_server) &&
            !(cred.pid > 0 && cred.uid == c->_server_uid)) {
            char text[USOCK_ADDR_TEXT];
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Discarding IPC datagram from %s",
                usock_addr_text(&src, text));
            continue;
        }
        break;
    }
    if (n < 0)
        return -1;
    size_t payload = (size_t)n - sizeof(hdr);
    if (more) {
        const struct umsghdr *prev = uclient_header(c);
        if (prev->type != hdr.type || prev->sequence != hdr.sequence) {
            memmove(ubuf_data(&c->_buffer) + sizeof(hdr), ubuf_data(&c->_buffer) + base, payload);
            base = sizeof(hdr);
        }
    }
    memcpy(ubuf_data(&c->_buffer), &hdr, sizeof(hdr));
    c->_buffer.count = base + payload;
    return n;
}

int uclient_transact(struct uclient *c, uint8_t type, const void *data, size_t length,
                     int fd_to_pass)
{
    if (length > USOCK_PIECE) {
        errno = EMSGSIZE;
        return -1;
    }
    uint16_t seq = ++c->_sequence;
    if (usock_send(c->_fd, type, UMSG_F_REQUEST, seq, data, length, &c->_server, &c->_cred,
                   fd_to_pass) < 0)
        return -1;

    bool more = false;
    for (;;) {
        if (uclient_recv_piece(c, c->_fd, UCLIENT_REPLY_WAIT, more) < 0) {
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Failed to read on UNIX socket: %s", strerror(errno));
            return -1;
        }
        const struct umsghdr *hdr = uclient_header(c);
        more = hdr->flags & UMSG_F_MORE;
        if (more)
            continue;
        if (hdr->flags & UMSG_F_ACK) {
            if (hdr->sequence == seq)
                return 0;
            // Replies of earlier, timed-out requests are behind us, across
            // the 16-bit wrap as well.
            if ((int16_t)(uint16_t)(hdr->sequence - seq) < 0)
                continue;
            errno = EBADMSG;
            return -1;
        }
        if (hdr->flags & UMSG_F_NAK) {
            errno = EPERM;
            return -1;
        }
        if (hdr->type == UMSG_REQUEST)
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Discarding unexpected IPC event on UNIX socket");
        else
            LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Discarding unknown IPC message on UNIX socket");
    }
}

ssize_t uclient_request(struct uclient *c, const void *data, size_t length, const void **reply)
{
    if (uclient_transact(c, UMSG_REQUEST, data, length, -1) < 0)
        return -1;
    size_t payload = c->_buffer.count - sizeof(struct umsghdr);
    *reply = payload ? ubuf_data(&c->_buffer) + sizeof(struct umsghdr) : nullptr;
    return (ssize_t)payload;
}

int uclient_send(struct uclient *c, const void *data, size_t length)
{
    if (length > USOCK_PIECE) {
        errno = EMSGSIZE;
        return -1;
    }
    return usock_send(c->_fd, UMSG_REQUEST, 0, 0, data, length, &c->_server, &c->_cred, -1) < 0
               ? -1
               : 0;
}

int uclient_subscribe(struct uclient *c, const void *data, size_t length)
{
    return uclient_transact(c, UMSG_SUBSCRIBE, data, length, c->_event[1]);
}

int uclient_unsubscribe(struct uclient *c, const void *data, size_t length)
{
    return uclient_transact(c, UMSG_UNSUBSCRIBE, data, length, -1);
}

// A timeout is -1 after undoing a configure that may still reach the
// server; any other failure (a refusal included) is -1 only when the caller
// asks to hear of it.
static int uclient_configure__(struct uclient *c, bool refusal_fails)
{
    if (uclient_transact(c, UMSG_CONFIGURE, nullptr, 0, -1) == 0)
        return 0;
    if (errno != EAGAIN)
        return refusal_fails ? -1 : 0;
    usock_send(c->_fd, UMSG_COMMIT, UMSG_F_REQUEST, ++c->_sequence, nullptr, 0, &c->_server,
               &c->_cred, -1);
    errno = EAGAIN;
    return -1;
}

// A refusal (NAK) still answers 0: a batch then runs outside configure mode
// and its modifying requests fail one by one with EPERM.
int uclient_configure(struct uclient *c)
{
    return uclient_configure__(c, false);
}

int uclient_try_configure(struct uclient *c)
{
    return uclient_configure__(c, true);
}

int uclient_commit(struct uclient *c)
{
    return uclient_transact(c, UMSG_COMMIT, nullptr, 0, -1);
}

int uclient_check(struct uclient *c)
{
    return uclient_transact(c, UMSG_CHECK, nullptr, 0, -1) == 0 ? 1 : 0;
}

int uclient_get_log(struct uclient *c, struct log_config *config)
{
    if (uclient_transact(c, UMSG_LOG_GET, nullptr, 0, -1) < 0)
        return -1;
    if (c->_buffer.count < sizeof(struct umsghdr) + sizeof(*config)) {
        errno = EBADMSG;
        return -1;
    }
    memcpy(config, ubuf_data(&c->_buffer) + sizeof(struct umsghdr), sizeof(*config));
    return 0;
}

int uclient_set_log(struct uclient *c, const struct log_config *config)
{
    return uclient_transact(c, UMSG_LOG_SET, config, sizeof(*config), -1);
}

ssize_t uclient_receive(struct uclient *c, const void **data)
{
    // The first piece is there when the caller looks; later ones may lag.
    bool more = false;
    for (int wait = 0;; wait = UCLIENT_REPLY_WAIT) {
        if (uclient_recv_piece(c, c->_event[0], wait, more) < 0)
            return -1;
        more = uclient_header(c)->flags & UMSG_F_MORE;
        if (!more)
            break;
    }
    const struct umsghdr *hdr = uclient_header(c);
    if (hdr->flags & (UMSG_F_ACK | UMSG_F_NAK)) {
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Discarding unsolicited IPC ACK/NAK on UNIX socket");
        errno = EBADMSG;
        return -1;
    }
    if (hdr->type != UMSG_REQUEST) {
        LOG(LOG_MOD_USOCK, LOG_DEBUG1, "Discarding unknown IPC message on UNIX socket");
        errno = EBADMSG;
        return -1;
    }
    *data = ubuf_data(&c->_buffer) + sizeof(struct umsghdr);
    return (ssize_t)(c->_buffer.count - sizeof(struct umsghdr));
}

// The path field of a /proc/net/unix line: everything after the inode, as
// the kernel prints it (the NULs of an abstract name as '@'); false for
// sockets without a name.
static bool unix_line_path(const char *line, std::string &path)
{
    int at = -1;
    if (sscanf(line, "%*x: %*x %*x %*x %*x %*x %*u %n", &at) < 0 || at < 0)
        return false;
    path.assign(line + at);
    if (!path.empty() && path.back() == '\n')
        path.pop_back();
    return !path.empty();
}

// An address as /proc/net/unix shows a socket bound to it with the full
// address length, as clients bind: every byte of an abstract name counts.
static std::string unix_listed_name(const struct sockaddr_un *address)
{
    const char *p = address->sun_path;
    if (p[0] != '\0')
        return std::string(p, strnlen(p, sizeof(address->sun_path)));
    std::string name(sizeof(address->sun_path), '@');
    for (size_t i = 1; i < sizeof(address->sun_path); i++)
        if (p[i])
            name[i] = p[i];
    return name;
}

struct unix_socket_list {
    std::unordered_set<std::string> names;
};

struct unix_socket_list *unix_socket_list_read()
{
    FILE *f = fopen("/proc/net/unix", "re");
    if (f == nullptr)
        return nullptr;
    auto *list = new (std::nothrow) unix_socket_list;
    char *line = nullptr;
    size_t cap = 0;
    std::string path;
    while (list && getline(&line, &cap, f) > 0)
        if (unix_line_path(line, path))
            list->names.insert(path);
    free(line);
    fclose(f);
    return list;
}

int unix_socket_list_has(const struct unix_socket_list *list, const struct sockaddr_un *address)
{
    return list && list->names.count(unix_listed_name(address)) ? 1 : 0;
}

void unix_socket_list_free(struct unix_socket_list *list)
{
    delete list;
}

int unix_socket_exists(const struct sockaddr_un *address)
{
    struct unix_socket_list *list = unix_socket_list_read();
    int found = unix_socket_list_has(list, address);
    unix_socket_list_free(list);
    return found;
}

int unix_socket_scan(const char *directory, const char *name, int (*callback)(unsigned, void *),
                     void *user)
{
    FILE *f = fopen("/proc/net/unix", "re");
    if (f == nullptr)
        return -1;
    int header = -1;
    if (fscanf(f, "Num RefCount Protocol Flags Type St Inode Path%n", &header) < 0 || header < 0) {
        fclose(f);
        return -1;
    }
    size_t dlen = strlen(directory), nlen = strlen(name);
    char *line = nullptr;
    size_t cap = 0;
    int rc = 0;
    std::string path;
    while (rc == 0 && getline(&line, &cap, f) > 0) {
        if (!unix_line_path(line, path))
            continue;
        // directory "/" name "." digits, nothing else
        const char *p = path.c_str();
        if (strncmp(p, directory, dlen) != 0 || p[dlen] != '/')
            continue;
        p += dlen + 1;
        if (strncmp(p, name, nlen) != 0 || p[nlen] != '.')
            continue;
        p += nlen + 1;
        if (*p < '0' || *p > '9')
            continue;
        char *end;
        errno = 0;
        unsigned long n = strtoul(p, &end, 10);
        if (*end != '\0' || errno != 0 || n > 0xffffffffUL)
            continue;
        rc = callback((unsigned)n, user);
    }
    free(line);
    fclose(f);
    return rc;
}
