#include "vantreld/vtrd_fdio.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Datagrams read ahead by one recvmmsg, handed out one per vtrd_fdio_recv.
struct vtrd_fdio_ahead {
    int fd;
    unsigned count, next; // entries read, entries handed out
    bool drained;         // the last read came back short: nothing more this wake-up
    struct entry {
        struct packet *packet; // null: `err` says why (EMSGSIZE, 0 for empty)
        int err;
        socklen_t namelen;
        size_t controllen;
        int flags;
    } e[VTRD_FDIO_BATCH];
    struct mmsghdr msgs[VTRD_FDIO_BATCH];
    // Per message its share of the batch's entries and one overflow entry.
    struct iovec iov[2 * VTRD_FDIO_BATCH];
    struct sockaddr_storage name[VTRD_FDIO_BATCH];
    alignas(struct cmsghdr) uint8_t control[VTRD_FDIO_BATCH][64];
    // Where a datagram longer than its message's pool buffers goes on: one
    // slot of 64 KiB per message, touched (so backed) only by such datagrams.
    uint8_t *overflow;
};

namespace
{

constexpr size_t OVERFLOW_SLOT = 65536;
constexpr size_t CONTROL_MAX = sizeof(vtrd_fdio_ahead::control[0]);

// A datagram dropped whole for not fitting: counted here and where its
// device shows it.
inline void count_truncated(struct vtrd_fdio *fdio)
{
    fdio->truncated++;
    if (fdio->truncated_shown)
        ++*fdio->truncated_shown;
}

} // namespace

namespace
{

// The bytes a held packet offers the kernel: its tailroom less the trailer
// room every packet of the pool keeps.
inline size_t offer_length(const struct vtrd_fdio *fdio, const struct packet *p)
{
    size_t reserved = packet_pool_tailroom(fdio->pool);
    return p->_tailroom > reserved ? p->_tailroom - reserved : 0;
}

inline void set_entry(struct vtrd_fdio *fdio, unsigned k, struct packet *p)
{
    size_t len = offer_length(fdio, p);
    fdio->iov[k].iov_base = p->data + p->_fragsize;
    fdio->iov[k].iov_len = len;
    fdio->offered += uint32_t(len);
    fdio->count++;
    fdio->octets += p->length;
}

constexpr uint8_t dscp_prio[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, // 0-15
    0, 0, 3, 0, 3, 0, 3, 0, 4, 0, 4, 0, 4, 0, 4, 0, // 16-31
    4, 0, 4, 0, 4, 0, 4, 0, 5, 0, 0, 0, 6, 0, 6, 0, // 32-47
    7, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, // 48-63
};

inline void set_class(struct packet *p, unsigned prio, unsigned dscp)
{
    packet_set_vlan(p, packet_vlan_id(p), prio);
    p->dscp = uint8_t(dscp);
}

} // namespace

unsigned vtrd_dscp_priority(unsigned dscp)
{
    return dscp_prio[dscp & 63];
}

void vtrd_fdio_init(struct vtrd_fdio *fdio, struct mempool *pool)
{
    memset(fdio, 0, sizeof(*fdio));
    packet_queue_init(&fdio->packets);
    fdio->pool = pool;
    vtrd_fdio_fill(fdio);
}

static void ahead_drop(struct vtrd_fdio_ahead *a)
{
    for (unsigned i = a->next; i < a->count; i++)
        packet_release(a->e[i].packet);
    a->count = a->next = 0;
}

void vtrd_fdio_release(struct vtrd_fdio *fdio)
{
    if (struct vtrd_fdio_ahead *a = fdio->ahead) {
        ahead_drop(a);
        if (a->overflow)
            munmap(a->overflow, OVERFLOW_SLOT * VTRD_FDIO_BATCH);
        free(a);
        fdio->ahead = nullptr;
    }
    fdio->budget = 0;
    packet_queue_purge(&fdio->packets);
    fdio->count = 0;
    fdio->octets = 0;
    fdio->offered = 0;
    fdio->pool = nullptr;
}

void vtrd_fdio_fill(struct vtrd_fdio *fdio)
{
    if (!fdio->pool)
        return;
    while (fdio->count < VTRD_FDIO_BATCH) {
        struct packet *p = packet_alloc(fdio->pool, 0);
        if (!p)
            return;
        packet_queue_append(&fdio->packets, p);
        set_entry(fdio, fdio->count, p);
    }
}

struct packet *vtrd_detach_packet(struct vtrd_fdio *fdio, size_t n)
{
    struct packet *head = nullptr;
    unsigned used = 0;
    // Stops when the held buffers run out, whatever n says.
    while (n > 0 && used < fdio->count) {
        struct packet *p = packet_queue_pop(&fdio->packets);
        size_t len = fdio->iov[used].iov_len;
        if (len > n)
            len = n;
        fdio->offered -= uint32_t(fdio->iov[used].iov_len);
        fdio->octets -= p->length;
        used++;
        p->_fragsize = uint16_t(p->_fragsize + len);
        p->length = uint16_t(p->length + len);
        p->_tailroom = uint16_t(p->_tailroom - len);
        packet_set_vlan(p, packet_vlan_id(p), 0);
        n -= len;
        if (!head)
            head = p;
        else
            packet_concat(head, p); // cannot fail: the offer never passes 65,535 bytes
    }
    fdio->count -= used;

    // Refill the consumed entries in place, last first, so that the queue and
    // the scatter list keep one order.
    unsigned k = used;
    while (k > 0) {
        struct packet *p = packet_alloc(fdio->pool, 0);
        if (!p)
            break;
        k--;
        packet_queue_prepend(&fdio->packets, p);
        set_entry(fdio, k, p);
    }
    if (k > 0) {
        // Entries 0..k-1 stay empty: close the gap so the list starts at 0.
        memmove(&fdio->iov[0], &fdio->iov[k], (fdio->count) * sizeof(fdio->iov[0]));
    }
    vtrd_fdio_fill(fdio);
    return head;
}

// One datagram with one recvmsg over the whole scatter list.
static struct packet *recv_one(int fd, struct vtrd_fdio *fdio, void *addr, socklen_t *addrlen,
                               struct msghdr *msg)
{
    struct msghdr local = {};
    if (!msg)
        msg = &local;
    if (fdio->count == 0) {
        vtrd_fdio_fill(fdio);
        if (fdio->count == 0) {
            errno = ENOBUFS;
            return nullptr;
        }
    }
    msg->msg_name = addr;
    msg->msg_namelen = addr && addrlen ? *addrlen : 0;
    msg->msg_iov = fdio->iov;
    msg->msg_iovlen = fdio->count;
    msg->msg_flags = 0;

    // The packet length is 16 bits: a large buffer size must not let the
    // kernel write more than a packet can count.
    unsigned cut = VTRD_FDIO_BATCH;
    size_t saved = 0;
    if (fdio->offered > PACKET_MAX_LENGTH) {
        size_t sum = 0;
        for (unsigned k = 0; k < fdio->count; k++) {
            if (sum + fdio->iov[k].iov_len > PACKET_MAX_LENGTH) {
                cut = k;
                saved = fdio->iov[k].iov_len;
                fdio->iov[k].iov_len = PACKET_MAX_LENGTH - sum;
                msg->msg_iovlen = k + 1;
                break;
            }
            sum += fdio->iov[k].iov_len;
        }
    }
    ssize_t n;
    do
        n = recvmsg(fd, msg, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    int err = errno;
    if (cut != VTRD_FDIO_BATCH)
        fdio->iov[cut].iov_len = saved;
    if (n < 0) {
        errno = err;
        return nullptr;
    }
    if (addrlen)
        *addrlen = msg->msg_namelen;
    struct packet *p = vtrd_detach_packet(fdio, size_t(n));
    if (msg->msg_flags & MSG_TRUNC) {
        // Forwarding a cut datagram would corrupt it: drop it whole.
        packet_release(p);
        count_truncated(fdio);
        errno = EMSGSIZE;
        return nullptr;
    }
    if (!p)
        errno = 0;
    return p;
}

namespace
{

// Takes `len` received bytes into a held packet: its length grows, its
// tailroom shrinks and its priority starts at 0.
inline void take(struct packet *p, size_t len)
{
    p->_fragsize = uint16_t(p->_fragsize + len);
    p->length = uint16_t(p->length + len);
    p->_tailroom = uint16_t(p->_tailroom - len);
    packet_set_vlan(p, packet_vlan_id(p), 0);
}

inline void chain(struct packet **head, struct packet *p)
{
    if (!*head)
        *head = p;
    else
        packet_concat(*head, p); // cannot fail: a message never takes more than 65,535 bytes
}

// Reads up to `want` datagrams of `fd` with one recvmmsg.  Message i gets
// its share of the batch's buffers and, for what goes beyond them, a slot of
// the overflow area, so that each message takes as much as one receive of
// the whole batch would: what fits the buffers is never copied, the rest is
// copied into fresh buffers of the same size.  Returns 0 with the datagrams
// in `fdio->ahead`, or -1 with errno.
int read_ahead(int fd, struct vtrd_fdio *fdio, unsigned want, bool with_name, size_t controllen)
{
    struct vtrd_fdio_ahead *a = fdio->ahead;
    if (fdio->count == 0) {
        vtrd_fdio_fill(fdio);
        if (fdio->count == 0) {
            errno = ENOBUFS;
            return -1;
        }
    }
    unsigned vlen = want < fdio->count ? want : fdio->count;
    unsigned share = fdio->count / vlen;
    size_t cap = fdio->offered < PACKET_MAX_LENGTH ? fdio->offered : PACKET_MAX_LENGTH;
    uint8_t first[VTRD_FDIO_BATCH], pooled[VTRD_FDIO_BATCH];
    unsigned n = 0;
    for (unsigned i = 0; i < vlen; i++) {
        struct msghdr &h = a->msgs[i].msg_hdr;
        h = {};
        first[i] = uint8_t(n);
        size_t sum = 0;
        for (unsigned j = i * share; j < (i + 1) * share && sum < cap; j++) {
            size_t len = fdio->iov[j].iov_len;
            if (len > cap - sum)
                len = cap - sum;
            a->iov[n++] = {fdio->iov[j].iov_base, len};
            sum += len;
        }
        pooled[i] = uint8_t(n - first[i]);
        if (sum < cap)
            a->iov[n++] = {a->overflow + i * OVERFLOW_SLOT, cap - sum};
        h.msg_iov = &a->iov[first[i]];
        h.msg_iovlen = n - first[i];
        if (with_name) {
            h.msg_name = &a->name[i];
            h.msg_namelen = sizeof(a->name[i]);
        }
        if (controllen) {
            h.msg_control = a->control[i];
            h.msg_controllen = controllen;
        }
    }
    int r;
    do
        r = recvmmsg(fd, a->msgs, vlen, MSG_DONTWAIT, nullptr);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    a->fd = fd;
    a->count = unsigned(r);
    a->next = 0;
    a->drained = unsigned(r) < vlen;

    // Detach what was received; the untouched buffers go back in order and
    // fresh ones take the places of the consumed.
    struct packet *held[VTRD_FDIO_BATCH];
    unsigned nheld = fdio->count;
    for (unsigned j = 0; j < nheld; j++)
        held[j] = packet_queue_pop(&fdio->packets);
    for (unsigned i = 0; i < unsigned(r); i++) {
        auto &e = a->e[i];
        const struct msghdr &h = a->msgs[i].msg_hdr;
        e.packet = nullptr;
        e.err = 0;
        e.namelen = with_name ? h.msg_namelen : 0;
        e.controllen = controllen ? h.msg_controllen : 0;
        e.flags = h.msg_flags;
        size_t len = a->msgs[i].msg_len;
        if (h.msg_flags & MSG_TRUNC) {
            // Forwarding a cut datagram would corrupt it: drop it whole.
            count_truncated(fdio);
            e.err = EMSGSIZE;
            continue;
        }
        struct packet *head = nullptr;
        for (unsigned t = 0; t < pooled[i] && len > 0; t++) {
            unsigned j = i * share + t;
            size_t l = a->iov[first[i] + t].iov_len;
            if (l > len)
                l = len;
            take(held[j], l);
            chain(&head, held[j]);
            held[j] = nullptr;
            len -= l;
        }
        const uint8_t *src = a->overflow + i * OVERFLOW_SLOT;
        while (len > 0) {
            struct packet *p = packet_alloc(fdio->pool, 0);
            if (!p)
                break;
            size_t l = offer_length(fdio, p);
            if (l > len)
                l = len;
            memcpy(p->data + p->_fragsize, src, l);
            take(p, l);
            chain(&head, p);
            src += l;
            len -= l;
        }
        if (len > 0) {
            packet_release(head);
            count_truncated(fdio);
            e.err = EMSGSIZE;
            continue;
        }
        e.packet = head;
    }
    fdio->count = 0;
    fdio->octets = 0;
    fdio->offered = 0;
    for (unsigned j = 0; j < nheld; j++) {
        struct packet *p = held[j] ? held[j] : packet_alloc(fdio->pool, 0);
        if (!p)
            continue;
        packet_queue_append(&fdio->packets, p);
        set_entry(fdio, fdio->count, p);
    }
    vtrd_fdio_fill(fdio);
    return 0;
}

// The read-ahead state, made on first use; false when memory ran out (the
// batch then reads one datagram per call).
bool ahead_ready(struct vtrd_fdio *fdio)
{
    struct vtrd_fdio_ahead *a = fdio->ahead;
    if (!a) {
        a = static_cast<struct vtrd_fdio_ahead *>(calloc(1, sizeof(*a)));
        if (!a)
            return false;
        fdio->ahead = a;
    }
    if (!a->overflow) {
        void *m = mmap(nullptr, OVERFLOW_SLOT * VTRD_FDIO_BATCH, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED)
            return false;
        a->overflow = static_cast<uint8_t *>(m);
    }
    return true;
}

struct packet *hand_out(struct vtrd_fdio_ahead *a, void *addr, socklen_t *addrlen,
                        struct msghdr *msg)
{
    unsigned i = a->next++;
    const auto &e = a->e[i];
    if (addr && addrlen) {
        memcpy(addr, &a->name[i], e.namelen < *addrlen ? e.namelen : *addrlen);
        *addrlen = e.namelen;
    }
    if (msg) {
        msg->msg_name = addr;
        msg->msg_namelen = addrlen ? *addrlen : 0;
        size_t n = e.controllen < msg->msg_controllen ? e.controllen : msg->msg_controllen;
        if (n)
            memcpy(msg->msg_control, a->control[i], n);
        msg->msg_controllen = n;
        msg->msg_flags = e.flags;
    }
    errno = e.err;
    return e.packet;
}

} // namespace

void vtrd_fdio_burst(struct vtrd_fdio *fdio, unsigned n)
{
    fdio->budget = n;
    if (fdio->ahead)
        fdio->ahead->drained = false;
}

struct packet *vtrd_fdio_recv(int fd, struct vtrd_fdio *fdio, void *addr, socklen_t *addrlen,
                              struct msghdr *msg)
{
    struct vtrd_fdio_ahead *a = fdio->ahead;
    unsigned want = fdio->budget;
    if (fdio->budget)
        fdio->budget--;
    if (a && a->next < a->count) {
        if (a->fd == fd)
            return hand_out(a, addr, addrlen, msg);
        ahead_drop(a); // another reader's leftovers: it broke the contract
    }
    size_t controllen = msg ? msg->msg_controllen : 0;
    if (want <= 1 || controllen > CONTROL_MAX || (controllen && !msg->msg_control) ||
        !ahead_ready(fdio))
        return recv_one(fd, fdio, addr, addrlen, msg);
    a = fdio->ahead;
    if (a->drained) {
        errno = EAGAIN;
        return nullptr;
    }
    if (read_ahead(fd, fdio, want, addr && addrlen, controllen) < 0)
        return nullptr;
    if (a->count == 0) { // recvmmsg read nothing without an error
        errno = EAGAIN;
        return nullptr;
    }
    return hand_out(a, addr, addrlen, msg);
}

int vtrd_fdio_gather(struct iovec iov[VTRD_FDIO_BATCH], const struct packet *packet)
{
    if (packet->nfrags > VTRD_FDIO_BATCH) {
        errno = ENOBUFS;
        return -1;
    }
    int k = 0;
    packet_for_each_frag(f, const_cast<struct packet *>(packet))
    {
        iov[k].iov_base = f->data;
        iov[k].iov_len = f->_fragsize;
        k++;
    }
    return k;
}

ssize_t vtrd_fdio_send(int fd, const struct packet *packet, const void *addr, socklen_t addrlen)
{
    struct iovec iov[VTRD_FDIO_BATCH];
    int n = vtrd_fdio_gather(iov, packet);
    if (n < 0)
        return -1;
    struct msghdr msg = {};
    msg.msg_name = const_cast<void *>(addr);
    msg.msg_namelen = addr ? addrlen : 0;
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n);
    ssize_t r;
    do
        r = sendmsg(fd, &msg, MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r;
}

namespace
{

// The thread's wake-up depth and its queues that hold packets.
thread_local unsigned tx_depth;
thread_local struct list tx_pending_head;

inline struct list *tx_pending()
{
    if (!tx_pending_head._next)
        list_init(&tx_pending_head);
    return &tx_pending_head;
}

void txq_fail(struct vtrd_txq *q, void *owner, const struct packet *packet, int err)
{
    if (q->error)
        q->error(q->ctx, owner, packet, err);
    errno = err;
}

// Sends slots [from, count) until one fails: the number sent, or -1 with
// errno when the first of them failed.
int txq_sendmmsg(struct vtrd_txq *q, unsigned from)
{
    int r;
    do
        r = sendmmsg(q->fd, q->msgs + from, q->count - from, MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

void vtrd_txq_init(struct vtrd_txq *q, vtrd_txq_error_cb error, void *ctx)
{
    memset(q, 0, sizeof(*q));
    q->fd = -1;
    q->error = error;
    q->ctx = ctx;
    list_init(&q->pending_link);
}

void vtrd_txq_flush(struct vtrd_txq *q)
{
    if (q->count == 0)
        return;
    list_remove(&q->pending_link);
    list_init(&q->pending_link);
    // A failed packet is counted and skipped; the rest still leave, in order,
    // as a send of each on its own would have had them.
    for (unsigned from = 0; from < q->count;) {
        int r = txq_sendmmsg(q, from);
        if (r < 0) {
            int err = errno;
            txq_fail(q, q->slot[from].owner, q->slot[from].packet, err);
            from++;
        } else {
            from += unsigned(r);
        }
    }
    for (unsigned i = 0; i < q->count; i++)
        packet_release(q->slot[i].packet);
    q->count = 0;
    q->iovused = 0;
}

void vtrd_txq_purge(struct vtrd_txq *q)
{
    vtrd_txq_flush(q);
    q->fd = -1;
}

ssize_t vtrd_txq_send(struct vtrd_txq *q, int fd, const struct packet *packet, const void *addr,
                      socklen_t addrlen, void *owner)
{
    if (tx_depth == 0) {
        ssize_t r = vtrd_fdio_send(fd, packet, addr, addrlen);
        if (r < 0)
            txq_fail(q, owner, packet, errno);
        return r;
    }
    if (packet->nfrags > VTRD_FDIO_BATCH) {
        txq_fail(q, owner, packet, ENOBUFS);
        return -1;
    }
    if (q->count > 0 &&
        (q->fd != fd || q->count == VTRD_FDIO_BATCH || q->iovused + packet->nfrags > VTRD_TXQ_IOV))
        vtrd_txq_flush(q);
    if (addrlen > sizeof(q->slot[0].name))
        addrlen = sizeof(q->slot[0].name);
    unsigned i = q->count;
    struct vtrd_txq_slot &s = q->slot[i];
    struct msghdr &h = q->msgs[i].msg_hdr;
    h = {};
    if (addr) {
        memcpy(s.name.bytes, addr, addrlen);
        h.msg_name = s.name.bytes;
        h.msg_namelen = addrlen;
    }
    int n = vtrd_fdio_gather(q->iov + q->iovused, packet);
    h.msg_iov = q->iov + q->iovused;
    h.msg_iovlen = size_t(n);
    q->iovused = uint16_t(q->iovused + unsigned(n));
    s.packet = const_cast<struct packet *>(packet);
    packet_hold(s.packet);
    s.owner = owner;
    q->fd = fd;
    if (q->count++ == 0)
        list_append(tx_pending(), &q->pending_link);
    return packet->length;
}

void vtrd_txq_forget(const void *owner)
{
    list_for_each(l, tx_pending())
    {
        struct vtrd_txq *q = container_of(l, struct vtrd_txq, pending_link);
        for (unsigned i = 0; i < q->count; i++)
            if (q->slot[i].owner == owner)
                q->slot[i].owner = nullptr;
    }
}

void vtrd_tx_begin()
{
    tx_depth++;
}

void vtrd_tx_end()
{
    if (--tx_depth > 0)
        return;
    struct list *pending = tx_pending();
    while (!list_isempty(pending))
        vtrd_txq_flush(container_of(pending->_next, struct vtrd_txq, pending_link));
}

void vtrd_classify_ether(struct packet *packet, size_t offset)
{
    const uint8_t *h = packet->data + offset;
    size_t have = packet->_fragsize;
    if (have < offset + 14) {
        set_class(packet, 0, 0);
        return;
    }
    unsigned type = unsigned(h[12]) << 8 | h[13];
    unsigned dscp;
    switch (type) {
    case 0x888e: // EAPOL
    case 0x0806: // ARP
    case 0x890d: // TDLS
        set_class(packet, 7, 56);
        return;
    case 0x0800:
        if (have < offset + 34) {
            set_class(packet, 0, 0);
            return;
        }
        dscp = h[15] >> 2;
        break;
    case 0x86dd:
        if (have < offset + 54) {
            set_class(packet, 0, 0);
            return;
        }
        dscp = ((unsigned(h[14]) << 8 | h[15]) >> 6) & 63;
        break;
    default:
        set_class(packet, 0, 0);
        return;
    }
    set_class(packet, dscp_prio[dscp], dscp);
}

void vtrd_classify_dot11(struct packet *packet, size_t offset)
{
    const uint8_t *h = packet->data + offset;
    size_t have = packet->_fragsize;
    if (have < offset + 2) {
        set_class(packet, 0, 0);
        return;
    }
    unsigned type = (h[0] >> 2) & 3;
    if (type == 0 || type == 1) { // management, control
        set_class(packet, 7, 56);
        return;
    }
    if (type == 2 && (h[0] & 0x80)) {
        // Four addresses (ToDS and FromDS) put QoS Control after address 4.
        size_t qos = (h[1] & 3) == 3 ? 30 : 24;
        if (have >= offset + qos + 2) {
            unsigned prio = h[qos] & 7;
            set_class(packet, prio, prio * 8);
            return;
        }
    }
    set_class(packet, 0, 0);
}
