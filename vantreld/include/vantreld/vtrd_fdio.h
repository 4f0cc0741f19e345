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

#include "libcommon/packet.h"

#define VTRD_FDIO_BATCH 32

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
    uint32_t *truncated_shown; // the owner's counter of them (its device's), or null
};

// Empties the batch, keeps the pool and fills the batch (as far as the pool
// allows: a batch short of buffers still works).
void vtrd_fdio_init(struct vtrd_fdio *fdio, struct mempool *pool);
// Releases every held packet; the batch holds nothing afterwards.
void vtrd_fdio_release(struct vtrd_fdio *fdio);
// Appends fresh packets until 32 are held or the pool refuses one.
void vtrd_fdio_fill(struct vtrd_fdio *fdio);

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

// Priority (0-7) and DSCP of a received packet from the Ethernet or 802.11
// header at `offset` of its first fragment.
void vtrd_classify_ether(struct packet *packet, size_t offset);
void vtrd_classify_dot11(struct packet *packet, size_t offset);
// The priority of a DSCP value.
unsigned vtrd_dscp_priority(unsigned dscp);
