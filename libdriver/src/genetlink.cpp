/*
 * Opens a generic netlink handle, resolves a family name to its ID, sends requests and hands the
 * replies or events to callbacks. A request runs from genl_request through genl_exchange__ to
 * genl_send__, then genl_recv__ reads the request socket until an acknowledgement, the end of a
 * dump or an error; events take one pass of the same reader on a second socket. The handle holds
 * the sequence number, the receive buffer and the last error, so a callback must not start another
 * exchange on its handle. System calls go through a table captured at open: genl_set_transport has
 * to come before genl_open.
 */
#include "libdriver/genetlink.h"

#include <linux/genetlink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libdriver/nlattr.h"

// The offsets below mix sizeof with the NLMSG_HDRLEN and GENL_HDRLEN constants; both headers must
// be free of padding for the two to agree.
static_assert(sizeof(struct nlmsghdr) == 16 && sizeof(struct genlmsghdr) == 4);

// 16 + 4 = 20 bytes ahead of the first attribute, on sending as well as on receiving.
constexpr size_t GENL_MSG_HDR = NLMSG_HDRLEN + GENL_HDRLEN;
// 16 for the message header, 4 for the error code and 16 for the echoed header make 36 bytes: the
// size of an acknowledgement sent and the least accepted for an error message received.
constexpr size_t GENL_ACK_LEN = NLMSG_HDRLEN + 4 + NLMSG_HDRLEN;
constexpr size_t GENL_NAME_MAX = 15; // names the controller reports

// The kernel_* functions pass their arguments straight to the system call and ignore the leading
// context pointer, which is there for transports that need state of their own.
static int kernel_socket(void *, int domain, int type, int protocol)
{
    return socket(domain, type, protocol);
}

static int kernel_bind(void *, int fd, const struct sockaddr *addr, socklen_t len)
{
    return bind(fd, addr, len);
}

static int kernel_setsockopt(void *, int fd, int level, int name, const void *value, socklen_t len)
{
    return setsockopt(fd, level, name, value, len);
}

static int kernel_getsockname(void *, int fd, struct sockaddr *addr, socklen_t *len)
{
    return getsockname(fd, addr, len);
}

static ssize_t kernel_sendmsg(void *, int fd, const struct msghdr *msg, int flags)
{
    return sendmsg(fd, msg, flags);
}

static ssize_t kernel_recvmsg(void *, int fd, struct msghdr *msg, int flags)
{
    return recvmsg(fd, msg, flags);
}

static int kernel_close(void *, int fd)
{
    return close(fd);
}

// The initialisers are positional, so their order has to follow the member order of
// genl_transport.
const struct genl_transport genl_kernel_transport = {
    kernel_socket,  kernel_bind,    kernel_setsockopt, kernel_getsockname,
    kernel_sendmsg, kernel_recvmsg, kernel_close,      nullptr,
};

// Read once by genl_open; a handle keeps its own copy of the pointer, so a later change does not
// reach handles that are already open.
static const struct genl_transport *genl_transport_current = &genl_kernel_transport;

// Null brings back the kernel transport. The table is kept by pointer, so it must outlive every
// handle opened with it.
void genl_set_transport(const struct genl_transport *transport)
{
    genl_transport_current = transport ? transport : &genl_kernel_transport;
}

// Records the error in the handle and returns -1, so that a failing path can end in one return
// statement. It leaves errno alone; genl_exchange__ copies the code there for its callers.
static int genl_fail__(struct genl_handle *h, int error)
{
    h->error = error;
    return -1;
}

// Sends one message of `type` made of the headers and the caller's blocks.
static int genl_send__(struct genl_handle *h, uint16_t type, uint8_t cmd, uint16_t nlflags,
                       const struct iovec *blocks, size_t count)
{
    // The array below has room for the two headers and GENL_MAX_BLOCKS blocks, no more.
    if (count > GENL_MAX_BLOCKS)
        return genl_fail__(h, ENOBUFS);
    size_t total = GENL_MSG_HDR;
    for (size_t i = 0; i < count; i++) {
        // nlmsg_len has 32 bits. Comparing with the room that is left, instead of adding first,
        // keeps the sum from wrapping.
        if (blocks[i].iov_len > UINT32_MAX - total)
            return genl_fail__(h, EMSGSIZE);
        total += blocks[i].iov_len;
    }
    // A new number for each message lets genl_recv__ tell this reply from leftovers of an earlier
    // one. The number is used up even if the send fails.
    h->seq++;
    // The length covers headers and blocks: one 8-byte attribute block gives 20 + 8 = 28. Blocks
    // are not padded here, so the caller supplies any padding between attributes inside them.
    struct nlmsghdr nlh = {uint32_t(total), type, nlflags, h->seq, h->local.nl_pid};
    struct genlmsghdr gh = {cmd, 1, 0};
    struct iovec iov[2 + GENL_MAX_BLOCKS];
    iov[0] = {&nlh, sizeof(nlh)};
    iov[1] = {&gh, sizeof(gh)};
    // Copies the descriptors, not the bytes they point to; the caller's memory has to stay valid
    // until sendmsg returns.
    std::copy(blocks, blocks + count, iov + 2);
    struct msghdr msg = {};
    msg.msg_name = &h->kernel;
    msg.msg_namelen = sizeof(h->kernel);
    msg.msg_iov = iov;
    msg.msg_iovlen = 2 + count;
    const struct genl_transport *t = h->_transport;
    ssize_t n;
    // A signal may interrupt the call before anything is sent; the same message, with the same
    // sequence number, is then tried again.
    do {
        n = t->sendmsg(t->ctx, h->fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return genl_fail__(h, errno);
    return 0;
}

// Acknowledges a message that asked for it; a failure changes nothing.
static void genl_send_ack__(struct genl_handle *h, const struct nlmsghdr *acked)
{
    // Laid out as an NLMSG_ERROR message: header, a zero code meaning success, then the header of
    // the message being acknowledged. It carries that message's sequence number, not a new one
    // from h->seq.
    uint8_t ack[GENL_ACK_LEN];
    struct nlmsghdr hdr = {GENL_ACK_LEN, NLMSG_ERROR, 0, acked->nlmsg_seq, h->local.nl_pid};
    int32_t code = 0;
    memcpy(ack, &hdr, sizeof(hdr));
    memcpy(ack + NLMSG_HDRLEN, &code, sizeof(code));
    memcpy(ack + NLMSG_HDRLEN + 4, acked, NLMSG_HDRLEN);
    struct iovec iov = {ack, sizeof(ack)};
    struct msghdr msg = {};
    msg.msg_name = &h->kernel;
    msg.msg_namelen = sizeof(h->kernel);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const struct genl_transport *t = h->_transport;
    // Repeats after a signal and gives up quietly on other errors. It goes out on the request
    // socket even when the message came in on the event socket.
    while (t->sendmsg(t->ctx, h->fd, &msg, 0) < 0 && errno == EINTR) {
    }
}

// The extended-acknowledgement attributes: the kernel's text and the offset
// of the attribute it refused.
static void genl_read_extack__(struct genl_handle *h, const uint8_t *attrs, size_t len)
{
    struct nla_iter it;
    struct nla a;
    // Malformed attributes just end the loop: the caller already has an error code to report, and
    // the text is an extra.
    nla_iter_init(&it, attrs, len);
    while (nla_next(&it, &a) > 0) {
        if (a.type == NLMSGERR_ATTR_MSG) {
            // The text may lack its NUL, so the search stops at the attribute's end; the copy is
            // then cut to leave a byte for the terminator.
            size_t n = strnlen(reinterpret_cast<const char *>(a.data), a.len);
            n = std::min(n, GENL_ERROR_MSG - 1);
            memcpy(h->error_msg, a.data, n);
            h->error_msg[n] = '\0';
        } else if (a.type == NLMSGERR_ATTR_OFFS) {
            nla_get_u32(&a, &h->error_offset);
        }
    }
}

// An error message (at least 36 bytes): the echoed request, then attributes.
static void genl_error_extack__(struct genl_handle *h, const struct nlmsghdr *nh)
{
    const uint8_t *msg = reinterpret_cast<const uint8_t *>(nh);
    // What follows the header and the 4-byte code. The caller has checked for 36 bytes or more, so
    // at least the echoed 16-byte header is left and echo_len can be read.
    size_t left = nh->nlmsg_len - NLMSG_HDRLEN - 4;
    const uint8_t *echo = msg + NLMSG_HDRLEN + 4;
    uint32_t echo_len;
    // The first field of the echoed request is its own length, which tells where the attributes
    // begin.
    memcpy(&echo_len, echo, sizeof(echo_len));
    size_t skip;
    if (nh->nlmsg_flags & NLM_F_CAPPED) {
        skip = NLMSG_HDRLEN; // only the request's header was echoed
    } else {
        // The echoed length comes out of the message, so it is checked before it is used as an
        // offset. An echoed request of 29 bytes is padded to 32, and the attributes start 32 bytes
        // after the echo.
        if (echo_len < NLMSG_HDRLEN || NLMSG_ALIGN(size_t(echo_len)) > left)
            return;
        skip = NLMSG_ALIGN(size_t(echo_len));
    }
    genl_read_extack__(h, echo + skip, left - skip);
}

// Decides the outcome once the messages are through. An interrupted dump wins over a callback's
// error, since the data the callback saw may be inconsistent and the caller can simply ask again.
static int genl_result__(struct genl_handle *h, bool interrupted, int callback_error)
{
    if (interrupted)
        return genl_fail__(h, EINTR);
    if (callback_error)
        return genl_fail__(h, callback_error);
    return 0;
}

// One receive pass: reads datagrams until the reply is complete (request
// socket) or once (event socket), handing messages of `type` to `cb`.
static int genl_recv__(struct genl_handle *h, int fd, bool request, uint16_t type, genl_callback cb,
                       void *arg)
{
    const struct genl_transport *t = h->_transport;
    // Clears what the previous pass left, so that error text from an earlier failure is not shown
    // for this one.
    h->error = 0;
    h->error_offset = 0;
    h->error_msg[0] = '\0';
    // A request waits for an acknowledgement or NLMSG_DONE, whichever ends it. An event pass stops
    // after one datagram from the kernel, unless a multipart message in it asks for more.
    bool more = request;
    bool interrupted = false;
    int callback_error = 0;

    for (;;) {
        struct sockaddr_nl from = {};
        struct iovec iov = {h->_buffer, h->bufsize};
        struct msghdr msg = {};
        ssize_t n;
        // The header is filled again before each attempt because recvmsg writes its results, such
        // as the address length and flags, into the same fields.
        do {
            msg.msg_name = &from;
            msg.msg_namelen = sizeof(from);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_flags = 0;
            n = t->recvmsg(t->ctx, fd, &msg, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return genl_fail__(h, errno);
        // The rest of a datagram that did not fit the buffer is gone, so parsing the part that
        // arrived would lose messages unnoticed.
        if (msg.msg_flags & MSG_TRUNC)
            return genl_fail__(h, EMSGSIZE);
        // The sender's port is only meaningful if a complete netlink address was stored; this
        // check has to come before nl_pid is read.
        if (msg.msg_namelen != sizeof(from))
            return genl_fail__(h, EADDRNOTAVAIL);
        // Port 0 is the kernel. Another process can also send to a netlink socket, and its
        // datagrams are dropped before any of their content is looked at.
        if (from.nl_pid != 0)
            continue; // not from the kernel

        size_t len = size_t(n);
        size_t off = 0;
        if (len < NLMSG_HDRLEN)
            h->error = EBADMSG;
        while (len - off >= NLMSG_HDRLEN) {
            const auto *nh = reinterpret_cast<const struct nlmsghdr *>(h->_buffer + off);
            // A length that does not cover its own header would never
            // advance; one that runs past the datagram lost its end.
            if (nh->nlmsg_len < NLMSG_HDRLEN || nh->nlmsg_len > len - off)
                return genl_fail__(h, EBADMSG);
            // Messages start on 4-byte boundaries, but the last may come without its padding. With
            // 22 bytes left and a length of 22, the aligned step of 24 is cut to 22, so len - off
            // cannot wrap below zero.
            size_t step = std::min(NLMSG_ALIGN(size_t(nh->nlmsg_len)), len - off);
            if (request && nh->nlmsg_seq != h->seq) {
                // Left over from an exchange that failed half-way: skip it.
                if (int32_t(nh->nlmsg_seq - h->seq) < 0) {
                    off += step;
                    continue;
                }
                LOG(LOG_MOD_NETLINK, LOG_DEBUG1,
                    "Netlink sequence number mismatch: got %u expect %u", nh->nlmsg_seq, h->seq);
                return genl_fail__(h, EBADMSG);
            }
            if (nh->nlmsg_flags & NLM_F_MULTI)
                more = true;
            // The kernel sets this when its data changed during a dump. Reading goes on to the end
            // so that the rest of the dump does not stay queued; the pass reports EINTR
            // afterwards.
            if (nh->nlmsg_flags & NLM_F_DUMP_INTR)
                interrupted = true;
            if (nh->nlmsg_flags & NLM_F_ACK)
                genl_send_ack__(h, nh);

            const uint8_t *body = h->_buffer + off + NLMSG_HDRLEN;
            switch (nh->nlmsg_type) {
            case NLMSG_NOOP:
                break;
            case NLMSG_ERROR: {
                // The fixed part must be complete before the code is read here and the echoed
                // header is read in genl_error_extack__.
                if (nh->nlmsg_len < GENL_ACK_LEN)
                    return genl_fail__(h, EMSGSIZE);
                int32_t code;
                memcpy(&code, body, sizeof(code));
                // Code 0 is the acknowledgement that every request asks for with NLM_F_ACK. It
                // ends the pass at once, whatever `more` says.
                if (code == 0)
                    return genl_result__(h, interrupted, callback_error);
                genl_error_extack__(h, nh);
                // The kernel sends negated errno values: -22 becomes 22, EINVAL. A positive code
                // is no valid error, and INT32_MIN has no positive counterpart, so both become
                // EPROTO.
                return genl_fail__(h, code < 0 && code != INT32_MIN ? -code : EPROTO);
            }
            case NLMSG_DONE: {
                // Ends the outer loop but not the inner one: messages behind this one in the same
                // datagram are still handled.
                more = false;
                // A dump that failed in the kernel says so here.
                int32_t code = 0;
                // The code is optional here; without it the dump counts as successful.
                if (nh->nlmsg_len >= NLMSG_HDRLEN + 4)
                    memcpy(&code, body, sizeof(code));
                if (code < 0) {
                    // A negative code can only come from a message of at least 20 bytes, so this
                    // length does not go below zero. No request is echoed here: the attributes
                    // follow the code directly.
                    genl_read_extack__(h, body + 4, nh->nlmsg_len - NLMSG_HDRLEN - 4);
                    return genl_fail__(h, code != INT32_MIN ? -code : EPROTO);
                }
                break;
            }
            case NLMSG_OVERRUN:
                // The kernel reports lost messages, so the reply cannot be completed.
                return genl_fail__(h, ENOBUFS);
            default:
                // Other types, and messages too short for the generic header, are passed over
                // without an error. A null callback suits requests that want nothing but the
                // acknowledgement.
                if (nh->nlmsg_type == type && nh->nlmsg_len >= GENL_MSG_HDR && cb) {
                    const auto *gh = reinterpret_cast<const struct genlmsghdr *>(body);
                    const auto *attrs = reinterpret_cast<const struct nlattr *>(body + GENL_HDRLEN);
                    int r = cb(gh->cmd, attrs, nh->nlmsg_len - GENL_MSG_HDR, arg);
                    // Keeps the first failure and reads on, so that the remaining reply is drained
                    // from the socket. A callback returns a negated errno value; a plain -1 is
                    // taken as an unspecified failure and becomes EINVAL, not EPERM.
                    if (r < 0 && callback_error == 0)
                        callback_error = r < -1 ? -r : EINVAL;
                }
                break;
            }
            off += step;
        }
        if (off < len)
            LOG(LOG_MOD_NETLINK, LOG_DEBUG1,
                "Received netlink message with %zd bytes trailing garbage", ssize_t(len - off));
        if (!more)
            break;
    }
    return genl_result__(h, interrupted, callback_error);
}

// One request and its whole reply on the request socket. On failure the code is in h->error and
// errno both.
static int genl_exchange__(struct genl_handle *h, uint16_t type, const struct iovec *blocks,
                           size_t count, uint8_t cmd, unsigned flags, genl_callback cb, void *arg)
{
    // NLM_F_ACK guarantees a closing message even for commands that return no data; without it
    // genl_recv__ could wait for ever.
    uint16_t nlflags = NLM_F_REQUEST | NLM_F_ACK;
    if (flags & GENL_REQUEST_DUMP)
        nlflags |= NLM_F_DUMP;
    if (genl_send__(h, type, cmd, nlflags, blocks, count) < 0 ||
        genl_recv__(h, h->fd, true, type, cb, arg) < 0) {
        errno = h->error;
        return -1;
    }
    return 0;
}

// Sends the blocks one after another as a single attribute stream to the handle's family; the
// kernel does not see where one block ends.
int genl_requestv(struct genl_handle *h, const struct iovec *blocks, size_t count, uint8_t cmd,
                  unsigned flags, genl_callback cb, void *arg)
{
    return genl_exchange__(h, uint16_t(h->family), blocks, count, cmd, flags, cb, arg);
}

int genl_request(struct genl_handle *h, const void *buf, size_t len, uint8_t cmd, unsigned flags,
                 genl_callback cb, void *arg)
{
    // The cast is needed because iov_base is not const; sending only reads the bytes. With a
    // length of 0 no block is passed on, so `buf` may be null.
    struct iovec iov = {const_cast<void *>(buf), len};
    return genl_requestv(h, &iov, len ? 1 : 0, cmd, flags, cb, arg);
}

// A failure is found in h->error; errno is not set from it here. On the non-blocking event socket,
// EAGAIN means that nothing was waiting.
int genl_recv_event(struct genl_handle *h, genl_callback cb, void *arg)
{
    return genl_recv__(h, h->event_fd, false, uint16_t(h->family), cb, arg);
}

// What genl_family_cb looks for and finds; id stays -1 until a family of that name turns up.
struct genl_family_query {
    const char *name;
    int id;
};

// Collects ID and name first and compares after the loop, because the two attributes may come in
// either order.
static int genl_family_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *q = static_cast<struct genl_family_query *>(arg);
    if (cmd != CTRL_CMD_NEWFAMILY)
        return 0;
    struct nla_iter it;
    struct nla a;
    int id = -1;
    char name[GENL_NAME_MAX + 1] = "";
    int r;
    nla_iter_init(&it, attrs, len);
    while ((r = nla_next(&it, &a)) > 0) {
        uint16_t v;
        if (a.type == CTRL_ATTR_FAMILY_ID && nla_get_u16(&a, &v)) {
            id = v;
        } else if (a.type == CTRL_ATTR_FAMILY_NAME) {
            // The name may come without a NUL. Cut to 15 characters it fits the array with its
            // terminator; a query for a longer name therefore never matches.
            size_t n =
                std::min(strnlen(reinterpret_cast<const char *>(a.data), a.len), GENL_NAME_MAX);
            memcpy(name, a.data, n);
            name[n] = '\0';
        }
    }
    if (r < 0)
        return -EBADMSG;
    if (id >= 0 && strcmp(name, q->name) == 0)
        q->id = id;
    return 0;
}

// The same for multicast groups: -1 means not found.
struct genl_group_query {
    const char *name;
    int id;
};

// Walks three levels: the message's attributes, the list of groups inside CTRL_ATTR_MCAST_GROUPS,
// and name and ID inside each group. The loops share `r`, so each one's result is checked before
// the next nla_next call overwrites it.
static int genl_group_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *q = static_cast<struct genl_group_query *>(arg);
    if (cmd != CTRL_CMD_NEWFAMILY)
        return 0;
    struct nla_iter it, groups, group;
    struct nla a, g, m;
    int r;
    nla_iter_init(&it, attrs, len);
    while ((r = nla_next(&it, &a)) > 0) {
        if (a.type != CTRL_ATTR_MCAST_GROUPS)
            continue;
        nla_iter_nested(&groups, &a);
        while ((r = nla_next(&groups, &g)) > 0) {
            char name[GENL_NAME_MAX + 1] = "";
            uint32_t id = 0;
            // Tells a group without an ID from one whose ID is 0.
            bool have_id = false;
            nla_iter_nested(&group, &g);
            while ((r = nla_next(&group, &m)) > 0) {
                if (m.type == CTRL_ATTR_MCAST_GRP_NAME) {
                    size_t n = std::min(strnlen(reinterpret_cast<const char *>(m.data), m.len),
                                        GENL_NAME_MAX);
                    memcpy(name, m.data, n);
                    name[n] = '\0';
                } else if (m.type == CTRL_ATTR_MCAST_GRP_ID) {
                    have_id = nla_get_u32(&m, &id);
                }
            }
            if (r < 0)
                return -EBADMSG;
            // The result is returned as an int whose negative values mean failure, so an ID such
            // as 0x80000000 is not accepted.
            if (have_id && id <= INT_MAX && strcmp(name, q->name) == 0) {
                q->id = int(id);
                return 0;
            }
        }
        if (r < 0)
            return -EBADMSG;
    }
    return r < 0 ? -EBADMSG : 0;
}

// Asks the controller by family ID, so the family must have been resolved. Returns the group's ID,
// or -1 with ENOENT if the family has no such group.
int genl_get_group_id(struct genl_handle *h, const char *name)
{
    // Header 4, ID 2 and padding 2 make the 8 bytes.
    uint8_t attrs[8];
    struct nla_buf b;
    nla_buf_init(&b, attrs, sizeof(attrs));
    nla_put_u16(&b, CTRL_ATTR_FAMILY_ID, uint16_t(h->family));
    struct iovec iov = {attrs, b.len};
    struct genl_group_query q = {name, -1};
    if (genl_exchange__(h, GENL_CTRL_ID, &iov, 1, CTRL_CMD_GETFAMILY, 0, genl_group_cb, &q) < 0)
        return -1;
    if (q.id < 0) {
        errno = h->error = ENOENT;
        return -1;
    }
    return q.id;
}

// The lookup runs on the request socket, but the membership belongs to the event socket, so that
// notifications do not mix with replies.
int genl_join_group(struct genl_handle *h, const char *name)
{
    int id = genl_get_group_id(h, name);
    if (id < 0)
        return -1;
    const struct genl_transport *t = h->_transport;
    return t->setsockopt(t->ctx, h->event_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &id, sizeof(id));
}

// Accepts null and half-opened handles, whose missing sockets are -1, and keeps errno so that
// cleanup does not hide the cause of a failure. Buffer and extra area are part of the same
// allocation and go with it.
void genl_close(struct genl_handle *h)
{
    if (h == nullptr)
        return;
    const struct genl_transport *t = h->_transport;
    int e = errno;
    if (h->fd >= 0)
        t->close(t->ctx, h->fd);
    if (h->event_fd >= 0)
        t->close(t->ctx, h->event_fd);
    free(h);
    errno = e;
}

// Resolves the handle's family; the request is built in the receive buffer,
// which is free until the reply arrives.
static int genl_resolve__(struct genl_handle *h, const char *name)
{
    size_t n = strlen(name);
    // The attribute has to fit the buffer and its length a 16-bit field that counts header and NUL
    // too.
    if (nla_space(n + 1) > h->bufsize || NLA_HDR + n + 1 > UINT16_MAX) {
        h->error = EINVAL;
        return -1;
    }
    struct nla_buf b;
    nla_buf_init(&b, h->_buffer, h->bufsize);
    nla_put(&b, CTRL_ATTR_FAMILY_NAME, name, n + 1);
    struct iovec iov = {h->_buffer, b.len};
    struct genl_family_query q = {name, -1};
    // The request is sent completely before genl_recv__ writes the reply over it in the same
    // buffer.
    if (genl_exchange__(h, GENL_CTRL_ID, &iov, 1, CTRL_CMD_GETFAMILY, 0, genl_family_cb, &q) < 0)
        return -1;
    if (q.id < 0) {
        h->error = ENOENT;
        return -1;
    }
    h->family = q.id;
    return 0;
}

// Returns a handle whose family is resolved, or null with errno set. The `extra` bytes behind the
// buffer start out zero and belong to the caller; genl_extra finds them.
struct genl_handle *genl_open(const char *name, size_t extra)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return nullptr;
    size_t bufsize = std::max(size_t(page), GENL_MIN_BUFFER);
    // Rounds the handle's size up to a multiple of 16 so that the buffer behind it is aligned for
    // the netlink headers read in place: 200 would become 208.
    size_t head = (sizeof(struct genl_handle) + 15) & ~size_t(15);
    auto *h = static_cast<struct genl_handle *>(calloc(1, head + bufsize + extra));
    if (h == nullptr) {
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    h->_transport = genl_transport_current;
    h->_buffer = reinterpret_cast<uint8_t *>(h) + head;
    h->_extra = h->_buffer + bufsize;
    h->bufsize = uint32_t(bufsize);
    h->family = GENL_CTRL_ID;
    // Must come before the first jump to `fail`: calloc left zeros, and genl_close would take 0
    // for an open descriptor.
    h->fd = h->event_fd = -1;
    h->local.nl_family = AF_NETLINK;
    h->kernel.nl_family = AF_NETLINK;

    const struct genl_transport *t = h->_transport;
    auto *local = reinterpret_cast<struct sockaddr *>(&h->local);
    // These variables are declared ahead of the gotos because C++ does not allow a jump past an
    // initialisation.
    int one = 1;
    socklen_t alen = sizeof(h->local);
    int err;

    h->fd = t->socket(t->ctx, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (h->fd < 0) {
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Failed to create netlink request socket: %s",
            strerror(errno));
        goto fail;
    }
    h->event_fd =
        t->socket(t->ctx, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_GENERIC);
    if (h->event_fd < 0) {
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Failed to create netlink event socket: %s",
            strerror(errno));
        goto fail;
    }
    if (t->bind(t->ctx, h->fd, local, sizeof(h->local)) < 0) {
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Failed to bind netlink request socket: %s",
            strerror(errno));
        goto fail;
    }
    // Both binds pass port 0 and let the kernel choose. This one must come before getsockname
    // fills in the request socket's port, or it would ask for a port already in use.
    if (t->bind(t->ctx, h->event_fd, local, sizeof(h->local)) < 0) {
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Failed to bind netlink event socket: %s", strerror(errno));
        goto fail;
    }
    // Without extended acknowledgements errors still arrive, only without text.
    t->setsockopt(t->ctx, h->fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
    t->setsockopt(t->ctx, h->event_fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
    // Stores the assigned port in h->local, from where outgoing headers take nl_pid.
    if (t->getsockname(t->ctx, h->fd, local, &alen) < 0) {
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Failed to connect netlink socket: %s", strerror(errno));
        goto fail;
    }
    if (h->local.nl_family != AF_NETLINK) {
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Netlink protocol unsupported");
        errno = EOPNOTSUPP;
        goto fail;
    }
    if (genl_resolve__(h, name) < 0) {
        LOG(LOG_MOD_NETLINK, LOG_DEBUG1, "Failed to get family ID for %s: %s", name,
            strerror(h->error));
        errno = h->error;
        goto fail;
    }
    return h;

fail:
    // Saved before cleanup, as the caller learns the reason from errno alone once the handle is
    // gone.
    err = errno;
    genl_close(h);
    errno = err;
    return nullptr;
}

void *genl_extra(struct genl_handle *h)
{
    return h->_extra;
}

int genl_event_fd(const struct genl_handle *h)
{
    return h->event_fd;
}

// Prefers the kernel's own text from the last pass. The pointer may lead into the handle, so it is
// valid no longer than the handle and changes with the next pass.
const char *genl_strerror(const struct genl_handle *h)
{
    if (h->error_msg[0])
        return h->error_msg;
    return strerror(h->error);
}
