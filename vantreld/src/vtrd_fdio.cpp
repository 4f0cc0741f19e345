#include "vantreld/vtrd_fdio.h"

#include <cerrno>
#include <cstring>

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

void vtrd_fdio_release(struct vtrd_fdio *fdio)
{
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

struct packet *vtrd_fdio_recv(int fd, struct vtrd_fdio *fdio, void *addr, socklen_t *addrlen,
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
        fdio->truncated++;
        if (fdio->truncated_shown)
            ++*fdio->truncated_shown;
        errno = EMSGSIZE;
        return nullptr;
    }
    if (!p)
        errno = 0;
    return p;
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
