// The UDP/IP device: creation, tunnel sockets, ICMP listeners, transmit,
// socket selection and the IP layer's configuration.  The receive path is in
// vtrd_udpip_rx.cpp.
#include "libcommon/system.h"
#include "vantreld/vtrd_xdp.h"
#include "vantreld/vtrd_udpip.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/strings.h"
#include "libcommon/schedule.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_tag.h"

#ifndef UDP_NO_CHECK6_RX
// Fallback for libc headers that lack the option; the number is the Linux kernel's own for the
// IPPROTO_UDP level.
#define UDP_NO_CHECK6_RX 102
#endif

namespace
{

// The cast holds only while the vtrd_dev is the first member of vtrd_udpip. Nothing is checked
// here, so the device must be one that vtrd_udpip_create made.
inline struct vtrd_udpip *udpip(struct vtrd_dev *dev)
{
    return reinterpret_cast<struct vtrd_udpip *>(dev);
}

// The entries are positional: reordering the fields of vtrd_dev_ops would put these functions in
// the wrong slots without a word if their types agree. Each device gets its own copy at creation.
const struct vtrd_dev_ops udpip_ops = {
    vtrd_udpip_destroy,     nullptr,         nullptr, vtrd_udpip_receive, vtrd_udpip_transmit,
    vtrd_udpip_new_socket, vtrd_udpip_delete_socket,
};

// The pointer must be the address of the field inside u, not of a copy, because the comparison
// below tells the two send sockets from the listeners. Setting the field to -1 makes a second call
// a no-op and lets vtrd_udpip_new_socket see that the family has no socket.
void close_fd(struct vtrd_udpip *u, int *fd, bool registered)
{
    if (*fd < 0)
        return;
    // What waits to leave on a send socket leaves before it closes.
    if (fd == &u->rawfd)
        vtrd_txq_purge(&u->txq4);
    else if (fd == &u->raw6fd)
        vtrd_txq_purge(&u->txq6);
    // The reader goes before the close, as the kernel may hand the same descriptor number to the
    // next socket opened.
    if (registered && u->dev.ctl->sched)
        schedule_remove_reader(u->dev.ctl->sched, *fd);
    close(*fd);
    *fd = -1;
}

// The address is copied into a zeroed sockaddr_storage first, which gives it the alignment and the
// full size that a struct sockaddr reader may expect. The text lives in the caller's buffer.
const char *addr_text(const struct vtrd_sockaddr *addr, char *buf, size_t size)
{
    struct sockaddr_storage ss = {};
    memcpy(&ss, addr->bytes, sizeof(addr->bytes));
    return sockaddr_ntop(reinterpret_cast<const struct sockaddr *>(&ss), 0, buf, size);
}

// The ICMP or ICMPv6 listener of a family, bound to the interface and
// filtered down to the one message type it acts on.
int open_listener(int family, const char *ifname)
{
    bool v6 = family == AF_INET6;
    int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (fd < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, v6 ? "Failed to create ICMPv6 socket: %s"
                                            : "Failed to create ICMP socket: %s",
            strerror(errno));
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, socklen_t(strlen(ifname) + 1)) < 0) {
        // errno is saved at once because both logging and close may overwrite it, and the caller
        // reports the value.
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, v6 ? "Failed to bind ICMPv6 socket to %s: %s"
                                            : "Failed to bind ICMP socket to %s: %s",
            ifname, strerror(err));
        close(fd);
        errno = err;
        return -1;
    }
    int rc;
    if (v6) {
        // Block all comes first and the single pass second; the other way round the pass would be
        // wiped out.
        struct icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
        rc = setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
    } else {
        struct icmp_filter filter;
        // With ICMP_DEST_UNREACH being 3, the shifted bit is 8 and the mask is 0xfffffff7: only
        // type 3 gets through. The filter knows types but not codes, so vtrd_udpip_recv_icmp_cb
        // still has to pick out "fragmentation needed".
        filter.data = ~(1u << ICMP_DEST_UNREACH); // the bits of the types blocked
        rc = setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
    }
    if (rc < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, v6 ? "Failed to set ICMPv6 socket filter: %s"
                                            : "Failed to set ICMP socket filter: %s",
            strerror(err));
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Address scope classes of socket selection: 0 unspecified or loopback,
// 1 link-local, 2 private, 3 global.
unsigned scope_class(const struct vtrd_sockaddr *sa)
{
    if (sa->family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, sa->bytes, sizeof(sin));
        // Host order puts the first octet in the top bits, so the shifts below compare network
        // prefixes.
        uint32_t a = ntohl(sin.sin_addr.s_addr);
        if (a == 0 || (a >> 24) == 127)
            return 0;
        // 0xa9fe is 169.254, the IPv4 link-local /16.
        if ((a >> 16) == 0xa9fe)
            return 1;
        if ((a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8)
            return 2;
        return 3;
    }
    if (sa->family == AF_INET6) {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, sa->bytes, sizeof(sin6));
        const struct in6_addr *a = &sin6.sin6_addr;
        if (IN6_IS_ADDR_UNSPECIFIED(a) || IN6_IS_ADDR_LOOPBACK(a))
            return 0;
        if (IN6_IS_ADDR_LINKLOCAL(a))
            return 1;
        if ((a->s6_addr[0] & 0xfc) == 0xfc)
            return 2;
        return 3;
    }
    return 0;
}

// The peers whose tunnels a path-MTU report concerns.  The deficit is
// computed wide so that no MTU value can wrap it.
void report_deficit(struct vtrd_udpip *u, const struct vtrd_sockaddr *peer, int64_t mtu)
{
    // With a port MTU of 1500, a report of 1400 gives a deficit of 100. A report of 4294967295
    // gives a large negative number, which the next test drops, where 32-bit unsigned arithmetic
    // would have wrapped to 1501.
    int64_t deficit = int64_t(u->dev.mib.vtrDevPort.vtrPortMTU) - mtu;
    if (deficit <= 0)
        return;
    struct vtrd_node *first = vtrd_table_find_node_by_peer(u->dev.ctl->table, peer);
    if (!first)
        return;
    unsigned lifetime = u->inet ? u->inet->config.pmtu_lifetime : 600;
    struct vtrd_node *node = first;
    // Nodes that share a peer address form a ring without a separate head, so the walk ends when
    // it is back at the first. The next link is read after the callback: pmtu_deficit must neither
    // free its node nor take it off the ring.
    do {
        const struct vtrd_node_ctl_ops *ops = node->ops.ctl_ops;
        if (ops && ops->pmtu_deficit)
            ops->pmtu_deficit(node, unsigned(deficit), lifetime);
        struct list *next = node->_peer_link._group._next;
        node = container_of(next, struct vtrd_node, _peer_link._group);
    } while (node != first);
}

// True when an ICMP message quotes a packet one of the device's tunnel
// sockets sent: same source address, IP protocol and (UDP) source port.  A
// forged report must at least name a real tunnel of ours.
bool quotes_our_tunnel(struct vtrd_udpip *u, int family, const uint8_t *src, unsigned proto,
                       const uint8_t *l4, size_t l4len)
{
    // The device's sockets form a ring as well, and any one of them serves as the starting point.
    struct vtrd_sock *first = vtrd_table_find_device_socket(u->dev.ctl->table, u->dev.mib.vtrDevId);
    if (!first)
        return false;
    struct vtrd_sock *s = first;
    do {
        const struct vtrd_sockaddr &a = s->mib.vtrSockAddress;
        if (a.family == family && vantreld_tunnel_ip_proto(s->mib.vtrSockProto) == proto) {
            // port_ok stays true for protocols other than UDP, which have no port to compare; for
            // those the address and protocol decide alone.
            bool addr_ok, port_ok = true;
            uint16_t port;
            if (family == AF_INET) {
                struct sockaddr_in sin;
                memcpy(&sin, a.bytes, sizeof(sin));
                // A socket bound to the wildcard address can send from any local address, so it
                // matches whatever source the message quotes.
                addr_ok = sin.sin_addr.s_addr == INADDR_ANY || memcmp(&sin.sin_addr, src, 4) == 0;
                // The port stays in network order, as it is in the quoted header, so the two bytes
                // can be compared directly.
                port = sin.sin_port;
            } else {
                struct sockaddr_in6 sin6;
                memcpy(&sin6, a.bytes, sizeof(sin6));
                addr_ok = IN6_IS_ADDR_UNSPECIFIED(&sin6.sin6_addr) ||
                          memcmp(&sin6.sin6_addr, src, 16) == 0;
                port = sin6.sin6_port;
            }
            // The source port is the first two bytes of the UDP header. A quote cut off before
            // them does not match.
            if (proto == IPPROTO_UDP)
                port_ok = l4len >= 2 && memcmp(l4, &port, 2) == 0;
            if (addr_ok && port_ok)
                return true;
        }
        s = container_of(s->_dev_link._group._next, struct vtrd_sock, _dev_link._group);
    } while (s != first);
    return false;
}

} // namespace

struct vtrd_dev *vtrd_udpip_create(struct vtrd_ctl *ctl, unsigned ifindex)
{
    auto u = static_cast<struct vtrd_udpip *>(calloc(1, sizeof(struct vtrd_udpip)));
    if (!u) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create device: %s", strerror(errno));
        return nullptr;
    }
    // calloc leaves zeros, and 0 is a valid descriptor. The -1 is what close_fd and
    // vtrd_udpip_new_socket take for "not open", so it must be set before any step that can fail.
    u->rawfd = u->raw6fd = u->icmpfd = u->icmp6fd = -1;
    u->xdp = -1;
    u->rx_burst = 16; // one busy socket must not starve the others
    u->dev.mib.vtrDevPort.vtrPortFlags = VTRD_ENCAP_IP;
    u->dev._refcount = 1;
    u->dev.ops = udpip_ops;
    vtrd_dev_init(&u->dev, ctl);
    timer_init(&u->reasm_timer);
    vtrd_fdio_init(&u->fdio, ctl->pool);
    vtrd_txq_init(&u->txq4, vtrd_dev_tx_error, &u->dev);
    vtrd_txq_init(&u->txq6, vtrd_dev_tx_error, &u->dev);
    u->fdio.truncated_shown = &u->dev.mib.vtrDevPort.vtrInputTruncated;
    // The chain runs left to right and stops at the first failure. The stack is given the port
    // MTU, so that field is read only once the interface index has been set.
    if (vtrd_dev_set_ifindex(&u->dev, ifindex) < 0 ||
        !(u->inet = inet_stack_create(ifindex, u->dev.mib.vtrDevPort.vtrPortMTU, ctl->pool,
                                      nullptr)) ||
        vtrd_dev_open_fabric(&u->dev) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create device: %s", strerror(err));
        vtrd_dev_release(&u->dev);
        errno = err;
        return nullptr;
    }
    if (feature_isset(FEATURE_XDP)) {
        // Attaching is optional: if it fails the device is still created and xdp stays -1. The
        // flag set on success is what vtrd_udpip_destroy tests before it detaches.
        u->xdp = vtrd_xdp_attach(&vtrd_xdp_udpip_to_radio_plain, ifindex);
        if (u->xdp >= 0) {
            u->dev.xdp_port = u->xdp;
            u->dev.mib.vtrDevPort.vtrPortFlags |= VTRD_PORT_XDP_OFFLOAD;
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "XDP in-kernel forwarding (UDP/IP) enabled on device %s",
                u->dev.mib.vtrDevIfName);
        }
    }
    // The device enters the table after the steps that can fail, so the error path above has no
    // entry from here to take back.
    vtrd_table_insert_device(ctl->table, &u->dev);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Created %s device %s with driver %s version %s and %u/%u queue(s)",
        "IP", u->dev.mib.vtrDevIfName, u->dev.mib.vtrDevDriver, u->dev.mib.vtrDevVersion,
        u->dev.mib.vtrDevRxQueues, u->dev.mib.vtrDevTxQueues);
    return &u->dev;
}

void vtrd_udpip_destroy(struct vtrd_dev *dev)
{
    // Order matters in the teardown. The send queues are purged by close_fd while the device is
    // still whole, the timer is cancelled before the stack and the memory that holds the timer go
    // away, and the free comes last.
    struct vtrd_udpip *u = udpip(dev);
    if (dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD)
        vtrd_xdp_detach(dev->mib.vtrDevId);
    // The last argument mirrors vtrd_udpip_new_socket, which registers the listeners with the
    // scheduler but not the raw send sockets.
    close_fd(u, &u->icmpfd, true);
    close_fd(u, &u->icmp6fd, true);
    close_fd(u, &u->rawfd, false);
    close_fd(u, &u->raw6fd, false);
    if (dev->ctl->sched)
        schedule_cancel_timer(dev->ctl->sched, &u->reasm_timer);
    inet_stack_destroy(u->inet);
    u->inet = nullptr;
    vtrd_table_remove_device(dev->ctl->table, dev);
    vtrd_fdio_release(&u->fdio);
    vtrd_dev_purge(dev);
    free(u);
}

// Serves two uses: with IPPROTO_GRE it opens a tunnel socket that receives, and with IPPROTO_RAW
// the family's send socket, on which Linux expects the caller to supply the IP header. Returns the
// descriptor, which the caller then owns, or -1 with errno set.
int vtrd_udpip_open_raw(const struct vtrd_sockaddr *addr, const char *ifname, unsigned protocol)
{
    int family = addr->family;
    int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, int(protocol));
    if (fd < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create raw socket: %s", strerror(errno));
        return -1;
    }
    // A raw socket's port field means nothing to the kernel.
    struct sockaddr_storage ss = {};
    memcpy(&ss, addr->bytes, sizeof(addr->bytes));
    // The port sits at the same offset in sockaddr_in and sockaddr_in6, so this one write clears
    // it for both families.
    reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port = 0;
    socklen_t len = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to bind raw socket: %s", strerror(err));
        close(fd);
        errno = err;
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, socklen_t(strlen(ifname) + 1)) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to bind raw socket to %s: %s", ifname,
            strerror(err));
        close(fd);
        errno = err;
        return -1;
    }
    // Fragmentation happens in user space, so the kernel never fragments.
    int off = IP_PMTUDISC_DONT;
    // One constant does for both families, since the IPv4 and IPv6 "don't" values are both 0 on
    // Linux.
    int rc = family == AF_INET6
                 ? setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &off, sizeof(off))
                 : setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof(off));
    // Not fatal: the socket is returned even when the option is refused.
    if (rc < 0)
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to disable path MTU discovery: %s",
            strerror(errno));
    return fd;
}

// Opens one tunnel socket and, for the first socket of an address family, the ICMP listener and
// raw send socket which the later ones of that family share. On failure everything opened here is
// closed again and errno tells why; on success the device's counts and descriptors are updated
// together at the end.
struct vtrd_sock *vtrd_udpip_new_socket(struct vtrd_dev *dev, const struct vtrd_sockaddr *req,
                                        unsigned proto)
{
    struct vtrd_udpip *u = udpip(dev);
    struct vtrd_sockaddr addr = *req;
    int family = addr.family;
    // The range test relies on VTRD_PROTO_GRE being the highest accepted value. Below it, whatever
    // is not GRE is handled as UDP, so a new protocol needs a look at the branch further down too.
    if (proto == VTRD_PROTO_UNSPEC || proto > VTRD_PROTO_GRE) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    if (family != AF_INET && family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    bool v6 = family == AF_INET6;
    const char *ifname = dev->mib.vtrDevIfName;
    socklen_t alen = v6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (v6) {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, addr.bytes, sizeof(sin6));
        // A link-local IPv6 address is ambiguous without its interface, and bind refuses it when
        // the scope is missing.
        sin6.sin6_scope_id = dev->mib.vtrDevId;
        memcpy(addr.bytes, &sin6, sizeof(sin6));
    }

    // The -1 and null starting values let the cleanup at fail tell what has been opened so far.
    int fd = -1, rawfd = -1, listenfd = -1;
    struct vtrd_sock *sock = nullptr;
    schedule_fd_cb cb;
    int err = 0;
    // The missing send socket marks the first socket of the family. vtrd_udpip_delete_socket
    // closes it with the last one, so the next socket counts as first again.
    bool first = v6 ? u->raw6fd < 0 : u->rawfd < 0;
    struct sockaddr_storage ss = {};
    if (proto == VTRD_PROTO_GRE) {
        fd = vtrd_udpip_open_raw(&addr, ifname, IPPROTO_GRE);
        if (fd < 0)
            return nullptr;
        cb = vtrd_udpip_recv_raw_cb;
    } else {
        cb = vtrd_udpip_recv_udp_cb;
        fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            err = errno;
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create UDP socket: %s", strerror(err));
            errno = err;
            return nullptr;
        }
        int one = 1;
        // Must precede bind: it lets several sockets share one address and port, with the kernel
        // spreading the flows among them. Without it a second bind to the same port would fail, so
        // a refusal here is fatal.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0) {
            err = errno;
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to enable UDP fan-out: %s", strerror(err));
            goto fail;
        }
        // Lets the socket accept IPv6 datagrams whose UDP checksum is zero, which the kernel
        // otherwise drops. A refusal is only logged.
        if (v6 && setsockopt(fd, IPPROTO_UDP, UDP_NO_CHECK6_RX, &one, sizeof(one)) < 0)
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to disable UDP/IPv6 checksums: %s",
                strerror(errno));
        memcpy(&ss, addr.bytes, sizeof(addr.bytes));
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), alen) < 0) {
            err = errno;
            char text[64];
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to bind socket to %s: %s",
                addr_text(&addr, text, sizeof(text)), strerror(err));
            goto fail;
        }
    }
    {
        // The braces end the scope of these variables before the fail label; C++ forbids a goto
        // that jumps past an initialisation into its scope.
        struct sockaddr_storage bound = {};
        socklen_t blen = sizeof(struct sockaddr_in6);
        // Reads back what the kernel really bound. If port 0 was asked for, this is where the
        // chosen port becomes known.
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &blen) < 0) {
            err = errno;
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to get local tunnel address: %s",
                strerror(err));
            goto fail;
        }
        memset(addr.bytes, 0, sizeof(addr.bytes));
        memcpy(addr.bytes, &bound, sizeof(addr.bytes));
        // vtrd_udpip_select_socket passes its address through the same function before the table
        // lookup, so both sides must keep using it.
        vantreld_tunnel_sockaddr(&addr, proto);
    }
    if (first) {
        listenfd = open_listener(family, ifname);
        if (listenfd < 0) {
            err = errno;
            goto fail;
        }
        rawfd = vtrd_udpip_open_raw(&addr, ifname, IPPROTO_RAW);
        if (rawfd < 0) {
            err = errno;
            goto fail;
        }
    }
    sock = static_cast<struct vtrd_sock *>(calloc(1, sizeof(struct vtrd_sock)));
    if (!sock) {
        err = errno;
        goto fail;
    }
    // Without a scheduler no reader is registered, and the caller has to drive the descriptors.
    // The callbacks take different arguments: the tunnel socket's gets the vtrd_sock, the
    // listener's gets the device.
    if (dev->ctl->sched) {
        if (schedule_add_reader(dev->ctl->sched, fd, cb, sock) < 0 ||
            (listenfd >= 0 &&
             schedule_add_reader(dev->ctl->sched, listenfd,
                                 v6 ? vtrd_udpip_recv_icmp6_cb : vtrd_udpip_recv_icmp_cb,
                                 dev) < 0)) {
            err = errno;
            // Either call may be the one that failed, so fd is removed here and listenfd at fail.
            // schedule_remove_reader therefore has to put up with a descriptor that was not added.
            schedule_remove_reader(dev->ctl->sched, fd);
            goto fail;
        }
    }
    // Nothing below can fail. From here the socket owns fd, and the device takes over the raw
    // socket and the listener.
    vtrd_sock_init(sock, dev, &addr, sizeof(addr), proto, true);
    sock->_sockfd = fd;
    if (first) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, v6 ? "Opening IPv6 raw socket on %s" : "Opening IP raw socket on %s", ifname);
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
            v6 ? "Opening ICMPv6 listening socket on %s" : "Opening ICMP listening socket on %s",
            ifname);
        if (v6) {
            u->raw6fd = rawfd;
            u->icmp6fd = listenfd;
        } else {
            u->rawfd = rawfd;
            u->icmpfd = listenfd;
        }
    }
    // The count decides when the shared descriptors close, so each increment needs its one
    // decrement in vtrd_udpip_delete_socket.
    if (v6)
        u->nsock6++;
    else
        u->nsock4++;
    return sock;

// err was saved where the failure occurred and goes back into errno last, since the cleanup calls
// may change it.
fail:
    free(sock);
    if (listenfd >= 0) {
        if (dev->ctl->sched)
            schedule_remove_reader(dev->ctl->sched, listenfd);
        close(listenfd);
    }
    if (rawfd >= 0)
        close(rawfd);
    if (fd >= 0)
        close(fd);
    errno = err;
    return nullptr;
}

void vtrd_udpip_delete_socket(struct vtrd_sock *sock)
{
    struct vtrd_udpip *u = udpip(sock->dev);
    bool v6 = sock->mib.vtrSockAddress.family == AF_INET6;
    // A reference, so the decrement below acts on the device's own counter.
    uint16_t &n = v6 ? u->nsock6 : u->nsock4;
    // The test for zero keeps the 16-bit count from wrapping to 65535. Reaching zero means that
    // this was the family's last socket, and the shared listener and send socket close with it.
    if (n > 0 && --n == 0) {
        int *listener = v6 ? &u->icmp6fd : &u->icmpfd;
        if (*listener >= 0) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
                v6 ? "Closing ICMPv6 listening socket on %s" : "Closing ICMP listening socket on %s",
                u->dev.mib.vtrDevIfName);
            close_fd(u, listener, true);
            close_fd(u, v6 ? &u->raw6fd : &u->rawfd, false);
        }
    }
    if (sock->_sockfd >= 0 && u->dev.ctl->sched)
        schedule_remove_reader(u->dev.ctl->sched, sock->_sockfd);
    // The reader was removed first because its callback argument is this socket, which is about to
    // be freed.
    vtrd_sock_purge(sock);
    free(sock);
}

void vtrd_udpip_recv_icmp_cb(void *arg, int fd)
{
    struct vtrd_udpip *u = udpip(static_cast<struct vtrd_dev *>(arg));
    // ICMP errors are at most 576 bytes; a longer message cannot be checked.
    uint8_t buf[1500];
    // MSG_TRUNC makes recv return the real length of the message even when it exceeds the buffer,
    // so the size test below can tell a cut-off message from a complete one. One message is taken
    // per call.
    ssize_t n;
    do
        n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    if (n < 20 || size_t(n) > sizeof(buf))
        return;
    size_t len = size_t(n);
    // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes. The next
    // test makes sure that this header and the 8 bytes of the ICMP header were received.
    size_t ihl = size_t(buf[0] & 15) * 4;
    if ((buf[0] >> 4) != 4 || ihl < 20 || len < ihl + 8)
        return;
    const uint8_t *icmp = buf + ihl;
    if (icmp[0] != ICMP_DEST_UNREACH || icmp[1] != ICMP_FRAG_NEEDED)
        return;
    // Raw sockets see ICMP before the kernel checks its sum.
    if (csum_fn(0, icmp, len - ihl) != 0xffff)
        return;
    // The next-hop MTU is big-endian in bytes 6 and 7: 0x05 and 0x78 give 1400.
    unsigned mtu = unsigned(icmp[6]) << 8 | icmp[7];
    if (mtu == 0)
        return; // no value at all: nothing to learn
    // The quoted packet: its source must be one of our tunnels and its
    // destination is the peer whose path shrank.
    const uint8_t *in = icmp + 8;
    size_t inlen = len - ihl - 8;
    if (inlen < 20 || (in[0] >> 4) != 4)
        return;
    // The quoted header may carry options, so the transport header is found through its own length
    // field.
    size_t inihl = size_t(in[0] & 15) * 4;
    if (inihl < 20 || inlen < inihl)
        return;
    // In the quoted IPv4 header the protocol is at byte 9, the source at 12 and the destination at
    // 16.
    if (!quotes_our_tunnel(u, AF_INET, in + 12, in[9], in + inihl, inlen - inihl))
        return;
    struct sockaddr_in peer = {};
    // The port stays zero, so the peer is looked up by address alone.
    peer.sin_family = AF_INET;
    memcpy(&peer.sin_addr, in + 16, 4);
    struct vtrd_sockaddr sa = {};
    memcpy(sa.bytes, &peer, sizeof(peer));
    // Values below 576 are raised to it, which limits how far one report can shrink a tunnel: on a
    // port MTU of 1500 a report of 300 yields a deficit of 924 rather than 1200.
    report_deficit(u, &sa, mtu < 576 ? 576 : mtu);
}

void vtrd_udpip_recv_icmp6_cb(void *arg, int fd)
{
    struct vtrd_udpip *u = udpip(static_cast<struct vtrd_dev *>(arg));
    // Linux hands raw ICMPv6 sockets the message without its IPv6 header.
    uint8_t buf[128];
    // A longer message is cut to 128 bytes, which does no harm: only the 8-byte ICMPv6 header, the
    // 40-byte quoted IPv6 header and the two port bytes after it are read.
    ssize_t n;
    do
        n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 8 + 40)
        return;
    size_t len = size_t(n);
    if (buf[0] != ICMP6_PACKET_TOO_BIG)
        return;
    uint32_t mtu = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
    if (mtu == 0)
        return;
    const uint8_t *in = buf + 8;
    if ((in[0] >> 4) != 6)
        return;
    // Byte 6 is the next-header field, taken as the transport protocol itself; a quoted packet
    // with extension headers does not match. The length passed is 0 when the quote ends with its
    // IPv6 header, and then a UDP tunnel does not match either.
    if (!quotes_our_tunnel(u, AF_INET6, in + 8, in[6], in + 40, len - 48))
        return;
    struct sockaddr_in6 peer = {};
    peer.sin6_family = AF_INET6;
    memcpy(&peer.sin6_addr, in + 24, 16);
    struct vtrd_sockaddr sa = {};
    memcpy(sa.bytes, &peer, sizeof(peer));
    // 1280 is the smallest MTU an IPv6 link may have, so a lower report counts as 1280.
    report_deficit(u, &sa, mtu < 1280 ? 1280 : int64_t(mtu));
}

namespace
{

// The last step of transmit: one gathering send on the family's raw socket
// (queued inside a wake-up).
int udpip_send(struct vtrd_udpip *u, struct packet *packet, struct vtrd_flow *flow)
{
    const uint8_t *h = packet->data;
    struct sockaddr_storage ss = {};
    socklen_t len;
    int fd;
    struct vtrd_txq *q;
    // The destination is read straight from packet->data, so the first contiguous piece must hold
    // the whole basic header: 20 bytes for IPv4, 40 for IPv6.
    if ((h[0] >> 4) == 4 && packet->_fragsize >= 20) {
        auto sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, h + 16, 4);
        len = sizeof(*sin);
        fd = u->rawfd;
        q = &u->txq4;
    } else if ((h[0] >> 4) == 6 && packet->_fragsize >= 40) {
        auto sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, h + 24, 16);
        len = sizeof(*sin6);
        fd = u->raw6fd;
        q = &u->txq6;
    } else {
        errno = EINVAL;
        return -1;
    }
    struct vtrd_sock *sock = vtrd_table_find_device_socket(u->dev.ctl->table, u->dev.mib.vtrDevId);
    if (sock) {
        sock->mib.vtrSockTxPackets++;
        sock->mib.vtrSockTxOctets += packet->length;
    }
    // The family has no send socket because no tunnel socket of that family is open. The failure
    // goes through the same error handler as the queues use, and also back to the caller.
    if (fd < 0) {
        vtrd_dev_tx_error(&u->dev, flow, packet, ENOTCONN);
        errno = ENOTCONN;
        return -1;
    }
    // Any result that is not negative becomes 0, so callers see just success or failure.
    return vtrd_txq_send(q, fd, packet, &ss, len, flow) < 0 ? -1 : 0;
}

// Fills a flow port's next-hop MAC the first time the flow sends; the XDP
// fast path reads it from there.  Resolution costs netlink round trips: after
// a failure the device waits a second before it tries again.
void resolve_next_hop(struct vtrd_udpip *u, const struct packet *packet, uint8_t *mac)
{
    static const uint8_t zero[6] = {};
    // An all-zero MAC means "not resolved yet"; once filled in, the address is left alone here.
    if (memcmp(mac, zero, 6) != 0)
        return;
    uint32_t now = time_now_ms();
    // The time of the last failure belongs to the device, not the flow: one flow's failed lookup
    // holds back the lookups of all its flows for a second.
    if (u->resolve_ms != 0 && time_ms_diff(now, u->resolve_ms) < 1000)
        return;
    const uint8_t *h = packet->data;
    int rc;
    if ((h[0] >> 4) == 4) {
        struct in_addr dst;
        memcpy(&dst, h + 16, 4);
        rc = vtrd_udpip_resolve_mac4(&u->dev, &dst, mac);
    } else {
        struct in6_addr dst;
        memcpy(&dst, h + 24, 16);
        rc = vtrd_udpip_resolve_mac6(&u->dev, &dst, mac);
    }
    // 0 is reserved for "no recent failure", so a clock that happens to read 0 is stored as 1.
    u->resolve_ms = rc < 0 ? (now ? now : 1) : 0;
}

} // namespace

// Splits the packet to fit the interface MTU and sends the pieces. The packet itself is not
// released here on any path, while fragments made here are. A non-null txctx points to the flow
// port's 6-byte MAC.
int vtrd_udpip_transmit(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *flow,
                        void *txctx)
{
    struct vtrd_udpip *u = udpip(dev);
    if (packet->_fragsize < 1) {
        errno = EINVAL;
        return -1;
    }
    unsigned version = packet->data[0] >> 4;
    if (version != 4 && version != 6) {
        errno = EINVAL;
        return -1;
    }
    // The interface MTU may have changed since the stack was made.
    uint16_t mtu = dev->mib.vtrDevPort.vtrPortMTU;
    // 68 is the smallest MTU IPv4 allows. Below it the stack keeps the value it had.
    if (mtu >= 68)
        u->inet->mtu = mtu;
    struct packet_queue frags;
    int rc = version == 4
                 ? inet_txh_fragment(u->inet, &frags, packet, nullptr, nullptr, 0, true)
                 : inet_txh6_fragment(u->inet, &frags, packet, nullptr, nullptr, 0, true);
    if (rc < 0)
        return -1;
    if (txctx)
        resolve_next_hop(u, packet, static_cast<uint8_t *>(txctx));
    // An empty queue after success means that the packet needed no splitting and goes out as it
    // is.
    if (packet_queue_empty(&frags)) {
        VTRD_TAG(packet)->stage = 1;
        return udpip_send(u, packet, flow);
    }
    // One failed fragment does not stop the loop: the others are still sent and released, and the
    // call returns -1 at the end.
    int result = 0;
    while (struct packet *f = packet_queue_pop(&frags)) {
        VTRD_TAG(f)->stage = 1;
        if (udpip_send(u, f, flow) < 0)
            result = -1;
        packet_release(f);
    }
    return result;
}

struct vtrd_sock *vtrd_udpip_select_socket(struct vtrd_dev *dev, const struct vtrd_sockaddr *local,
                                           const struct vtrd_sockaddr *peer, unsigned proto)
{
    if (!vtrd_dev_cast(dev, VTRD_ENCAP_IP))
        return nullptr;
    struct vtrd_table *table = dev->ctl->table;
    // A given local address must match exactly and belong to this device; there is no fallback to
    // the scope search.
    if (local && local->family != 0) {
        struct vtrd_sockaddr a = *local;
        vantreld_tunnel_sockaddr(&a, proto);
        struct vtrd_sock *s = vtrd_table_find_socket(table, &a);
        return s && s->dev == dev ? s : nullptr;
    }
    // One slot for each result of scope_class. If several sockets share a class, the last one on
    // the ring is kept.
    struct vtrd_sock *kept[4] = {};
    struct vtrd_sock *first = vtrd_table_find_device_socket(table, dev->mib.vtrDevId);
    if (first) {
        struct vtrd_sock *s = first;
        do {
            if (s->mib.vtrSockProto == proto && s->mib.vtrSockAddress.family == peer->family)
                kept[scope_class(&s->mib.vtrSockAddress)] = s;
            s = container_of(s->_dev_link._group._next, struct vtrd_sock, _dev_link._group);
        } while (s != first);
    }
    for (int c = int(scope_class(peer)); c >= 0; c--)
        if (kept[c])
            return kept[c];
    return nullptr;
}

// Two lookups: the route gives the next hop, which is a gateway or the destination itself, and the
// neighbour table gives that hop's MAC. If the route lookup fails, mac is left untouched, so
// resolve_next_hop still sees it as unresolved.
int vtrd_udpip_resolve_mac4(struct vtrd_dev *dev, const struct in_addr *dst, uint8_t *mac)
{
    if (!vtrd_dev_cast(dev, VTRD_ENCAP_IP))
        return -1;
    struct in_addr hop;
    unsigned ifindex = 0;
    if (netdev_route_inet(&hop, &ifindex, dst, dev->mib.vtrDevId) < 0)
        return -1;
    return netdev_neigh_inet(mac, &hop, dev->mib.vtrDevId);
}

// The IPv6 twin of vtrd_udpip_resolve_mac4, with the same steps and the same results on failure.
int vtrd_udpip_resolve_mac6(struct vtrd_dev *dev, const struct in6_addr *dst, uint8_t *mac)
{
    if (!vtrd_dev_cast(dev, VTRD_ENCAP_IP))
        return -1;
    struct in6_addr hop;
    unsigned ifindex = 0;
    if (netdev_route_inet6(&hop, &ifindex, dst, dev->mib.vtrDevId) < 0)
        return -1;
    return netdev_neigh_inet6(mac, &hop, dev->mib.vtrDevId);
}

// Hands out a copy, so changing it has no effect on the device until it is passed to
// vtrd_udpip_set_inet_config. On -1 the caller's struct is not written.
int vtrd_udpip_get_inet_config(struct vtrd_dev *dev, struct inet_config *config)
{
    if (!vtrd_dev_cast(dev, VTRD_ENCAP_IP))
        return -1;
    *config = udpip(dev)->inet->config;
    return 0;
}

int vtrd_udpip_set_inet_config(struct vtrd_dev *dev, const struct inet_config *config)
{
    if (!vtrd_dev_cast(dev, VTRD_ENCAP_IP))
        return -1;
    inet_stack_set_config(udpip(dev)->inet, config);
    return 0;
}

// Both families are copied in one call; the structs are left as they were when the device is not
// an IP one.
int vtrd_udpip_get_inet_stats(struct vtrd_dev *dev, struct inet_stats *v4, struct inet_stats *v6)
{
    if (!vtrd_dev_cast(dev, VTRD_ENCAP_IP))
        return -1;
    *v4 = udpip(dev)->inet->stats4;
    *v6 = udpip(dev)->inet->stats6;
    return 0;
}
