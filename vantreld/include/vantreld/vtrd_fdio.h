// Batched descriptor I/O: a device keeps up to 32 empty packet buffers ready
// as one scatter list, so that a datagram is received straight into pool
// buffers (a chain when it spans several), and sends packet chains with one
// gathering call.  Also the two priority classifiers of received frames.
//
// Used by every device that reads sockets (UDP/IP, Ethernet, radiotap) and by
// the service node.  Single-threaded: one batch per device, used only from
// that device's callbacks.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libcommon/list.h"
#include "libcommon/packet.h"

#define VTRD_FDIO_BATCH 32

struct vtrd_fdio_ahead;

struct vtrd_fdio {
    struct packet_queue packets; // held empty packets, in scatter-list order
    uint32_t count;              // packets held, 0 to 32
    uint32_t octets;             // bytes the held packets hold (0 for fresh ones)
    // Entry k offers the k-th held packet's tailroom, less the tailroom the
    // pool reserves for trailers.
    struct iovec iov[VTRD_FDIO_BATCH];
    struct mempool *pool;
    uint32_t offered;   // sum of the entries' lengths
    uint32_t truncated; // datagrams dropped because they did not fit the batch
    // Datagrams the running wake-up may still take (vtrd_fdio_burst); while
    // more than one, a receive reads that many with one system call and
    // hands them out one by one.
    uint32_t budget;
    struct vtrd_fdio_ahead *ahead; // read-ahead state, made on first use
    uint32_t *truncated_shown; // the owner's counter of them (its device's), or null
};

// Empties the batch, keeps the pool and fills the batch (as far as the pool
// allows: a batch short of buffers still works).  Reads one datagram per
// system call until vtrd_fdio_burst says more will be taken.
void vtrd_fdio_init(struct vtrd_fdio *fdio, struct mempool *pool);
// Releases every held packet (read-ahead ones too); the batch holds nothing
// afterwards.
void vtrd_fdio_release(struct vtrd_fdio *fdio);
// Appends fresh packets until 32 are held or the pool refuses one.
void vtrd_fdio_fill(struct vtrd_fdio *fdio);

// A wake-up of `fd`'s reader starts: it will ask vtrd_fdio_recv for at most
// `n` datagrams.  With n above 1 the datagrams are read with one recvmmsg
// (as many as are queued, at most n) and handed out in order; a short read
// ends the wake-up's reading without another system call.  The reader must
// keep asking until it has taken n or been told EAGAIN, so that nothing read
// stays behind when it returns.
void vtrd_fdio_burst(struct vtrd_fdio *fdio, unsigned n);

// Receives one datagram (non-blocking, EINTR retried) into the batch.
// Returns the packet chain holding it, with one reference for the caller, or
// null with errno: that of recvmsg (EAGAIN when nothing is queued), EMSGSIZE
// when the datagram did not fit the buffers offered (it is dropped and
// counted in `truncated`), ENOBUFS when the batch holds no buffer, 0 for a
// zero-length datagram.  The sender's address goes to `addr`/`*addrlen`
// (either may be null).  A caller's message header contributes its control
// fields (ancillary data); its name and scatter list are set here.
struct packet *vtrd_fdio_recv(int fd, struct vtrd_fdio *fdio, void *addr, socklen_t *addrlen,
                              struct msghdr *msg);
// The chain holding the first `n` received bytes, detached from the batch,
// or null when n is 0; the batch is refilled either way.
struct packet *vtrd_detach_packet(struct vtrd_fdio *fdio, size_t n);

// Sends the chain as one datagram (non-blocking, EINTR retried).  Returns the
// bytes sent, or -1 with errno (ENOBUFS: more than 32 fragments, nothing
// sent).  The caller keeps its reference.
ssize_t vtrd_fdio_send(int fd, const struct packet *packet, const void *addr, socklen_t addrlen);
// One entry per fragment in chain order; the entry count, or -1 with ENOBUFS
// when the chain has more than 32 fragments.
int vtrd_fdio_gather(struct iovec iov[VTRD_FDIO_BATCH], const struct packet *packet);

// A device's send queue on one descriptor.  Inside a wake-up (between
// vtrd_tx_begin and vtrd_tx_end) packets are queued, each with one reference
// of the queue, and leave together with one sendmmsg when the wake-up ends or
// the queue is full; outside one they leave at once.  A queued packet's bytes
// and fragments must not change until it has left: a hop that changes a
// shared packet copies it first.  Packets on one queue leave in the order
// they were queued.
#define VTRD_TXQ_IOV 64

// Counts a send that failed (`err`) on what it belongs to: `ctx` (the device
// that owns the queue) and `owner` (a flow, or null), which is still alive.
typedef void (*vtrd_txq_error_cb)(void *ctx, void *owner, const struct packet *packet, int err);

struct vtrd_txq_slot {
    struct packet *packet; // the queue's reference
    void *owner;           // null once vtrd_txq_forget dropped it
    union {
        struct sockaddr sa;
        uint8_t bytes[28]; // sockaddr_in6 and sockaddr_ll both fit
    } name;
};

struct vtrd_txq {
    int fd;
    uint16_t count;   // packets queued
    uint16_t iovused; // entries of iov taken by them
    vtrd_txq_error_cb error;
    void *ctx;
    struct list pending_link; // in the thread's list of queues holding packets
    struct vtrd_txq_slot slot[VTRD_FDIO_BATCH];
    struct mmsghdr msgs[VTRD_FDIO_BATCH];
    struct iovec iov[VTRD_TXQ_IOV];
};

// An empty queue on no descriptor; `error` may be null.
void vtrd_txq_init(struct vtrd_txq *q, vtrd_txq_error_cb error, void *ctx);
// Sends the chain as one datagram to `addr` (null: the socket's own peer) on
// `fd`, or queues it inside a wake-up.  Returns the packet's length, or -1
// with errno when it was refused (ENOBUFS: more than 32 fragments) or a send
// at once failed; every failure, a later one too, is also reported to the
// queue's error callback with `owner`.  The caller keeps its reference.
ssize_t vtrd_txq_send(struct vtrd_txq *q, int fd, const struct packet *packet, const void *addr,
                      socklen_t addrlen, void *owner);
// Sends what the queue holds (before its descriptor closes, say).
void vtrd_txq_flush(struct vtrd_txq *q);
// Flushes the queue and leaves it unused (device destruction).
void vtrd_txq_purge(struct vtrd_txq *q);
// `owner` goes away: queued packets of it still leave, but a failure of
// theirs is counted on the device alone.
void vtrd_txq_forget(const void *owner);
// A wake-up's sends begin and end; they nest, and the outermost end flushes
// every queue that holds packets.
void vtrd_tx_begin();
void vtrd_tx_end();
// RAII form of the two.
struct vtrd_tx_scope {
    vtrd_tx_scope() { vtrd_tx_begin(); }
    ~vtrd_tx_scope() { vtrd_tx_end(); }
    vtrd_tx_scope(const vtrd_tx_scope &) = delete;
    vtrd_tx_scope &operator=(const vtrd_tx_scope &) = delete;
};

// Priority (0-7) and DSCP of a received packet from the Ethernet or 802.11
// header at `offset` of its first fragment.
void vtrd_classify_ether(struct packet *packet, size_t offset);
void vtrd_classify_dot11(struct packet *packet, size_t offset);
// The priority of a DSCP value.
unsigned vtrd_dscp_priority(unsigned dscp);
