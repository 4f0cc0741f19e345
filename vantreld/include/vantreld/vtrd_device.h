// Devices (network interfaces used by the data plane) and their sockets: the
// records the control protocol carries, the device operations, and the common
// set-up, binding and tear-down of every device type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libcommon/hashtable.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libcommon/list.h"
#include "libcommon/multitable.h"
#include "libvantreld/vtrd_mib.h"

struct packet;
struct vtrd_ctl;
struct vtrd_dev;
struct vtrd_flow;
struct vtrd_node;
struct vtrd_sock;

struct vtrd_dev_ops {
    // The last reference went; ends in vtrd_dev_purge.
    void (*destroy)(struct vtrd_dev *dev);
    // A node port is attached to / detached from the device; optional.
    int (*attach)(struct vtrd_dev *dev, struct vtrd_node *node);
    void (*detach)(struct vtrd_dev *dev, struct vtrd_node *node);
    // A packet read from the interface through `sock` (null: injected, or a
    // device that has no socket of its own); the caller keeps its reference.
    int (*receive)(struct vtrd_dev *dev, struct packet *packet, struct vtrd_sock *sock);
    // Sends the packet out; the caller keeps its reference.
    int (*transmit)(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *flow,
                    void *txctx);
    // Add-Socket: a new counted socket in the table, or null with errno.
    struct vtrd_sock *(*_newsock)(struct vtrd_dev *dev, const struct vtrd_sockaddr *addr,
                                  unsigned proto);
    // The last reference of a counted socket went; ends in vtrd_sock_purge.
    void (*_delsock)(struct vtrd_sock *sock);
};

struct vtrd_dev {
    struct vtrd_dev_mib mib;
    // Subscribers (struct userver_subscriber, through their group link).
    struct list divert_subscribers;
    struct list delete_subscribers;
    struct list private_subscribers;
    int xdp_port; // descriptor of its XDP flow map, -1 = none
    struct vtrd_ctl *ctl;
    struct hashlink _table_link;
    struct list nodes[4]; // attached nodes by node port number, through vtrd_node._dev_links
    int _refcount;
    int control_refs; // raised by Add-Device, lowered by Remove-Device
    int mtu_adjust;   // added to the interface MTU
    int (*tune)(struct vtrd_dev *dev, const struct vtrd_dev_mib *mib); // no type sets it
    struct vtrd_dev_ops ops;
    uint32_t tx_errors; // sends that failed, at once or when their batch left
};

struct vtrd_sock {
    struct vtrd_sock_mib mib;
    struct vtrd_dev *dev;
    struct hashlink _addr_link;
    struct multitable_link _dev_link;
    struct multitable_link _inet_link; // by IPv4 or by IPv6, by the address family
    int _sockfd;                       // -1 = none
    int _refcount;                     // -1 = static socket of its device, never counted
    int control_refs;
};

static inline unsigned vtrd_dev_encap(const struct vtrd_dev *dev)
{
    return vtrd_port_encap(dev->mib.vtrDevPort.vtrPortFlags);
}

// Empty lists, unlinked table link, one queue each way, no XDP port.
void vtrd_dev_init(struct vtrd_dev *dev, struct vtrd_ctl *ctl);
// Tear-down at a reference count of 0: leaves every subscriber of the
// device's lists pruned for the IPC server.
void vtrd_dev_purge(struct vtrd_dev *dev);
// Binds the device to an interface: name, hardware type checked against the
// encapsulation (EOPNOTSUPP), address, driver, queues, MTU.  0 or -1 after
// logging why.
int vtrd_dev_set_ifindex(struct vtrd_dev *dev, unsigned ifindex);
// Device MTU = interface MTU + adjustment, kept within 0..65535.  0 or -1.
int vtrd_dev_update_mtu(struct vtrd_dev *dev);
// Fabric forwarding is off in this data plane: marks the record and returns 0.
int vtrd_dev_open_fabric(struct vtrd_dev *dev, ...);
// device_update of every attached node, port number by port number.
void vtrd_dev_notify_nodes(struct vtrd_dev *dev);
// The device when its encapsulation is `encap`, else null with EOPNOTSUPP.
struct vtrd_dev *vtrd_dev_cast(struct vtrd_dev *dev, unsigned encap);

// Reference counting; the last release calls the type's destroy operation.
static inline struct vtrd_dev *vtrd_dev_hold(struct vtrd_dev *dev)
{
    dev->_refcount++;
    return dev;
}
void vtrd_dev_release(struct vtrd_dev *dev);

// Sets the socket up and inserts it into the table.  A dynamic socket starts
// with one reference and holds one of its device; a static one is uncounted.
void vtrd_sock_init(struct vtrd_sock *sock, struct vtrd_dev *dev, const void *addr, size_t addrlen,
                    unsigned proto, bool dynamic);
// Closes the descriptor, removes the socket from the table and drops the
// device reference of a counted socket.
void vtrd_sock_purge(struct vtrd_sock *sock);
// Drops a reference of a counted socket (static ones ignore it); at zero the
// device's _delsock operation closes it.
void vtrd_sock_release(struct vtrd_sock *sock);

// Per-device trace lines need level 5, a trace MAC and the data-plane bit.
static inline bool vtrd_dev_trace_enabled()
{
    static const uint8_t zero[6] = {};
    return unlikely(log_config.level >= LOG_TRACE) && log_sink != nullptr &&
           (log_config.modules & LOG_MOD_VANTRELD) != 0 &&
           memcmp(log_config.target, zero, 6) != 0;
}
void vtrd_sock_trace__(const struct vtrd_sock *sock, unsigned length);
void vtrd_dev_trace__(const struct vtrd_dev *dev, const char *what, unsigned length);

// Socket input step: counts a received packet on the socket.
static inline void vtrd_sock_input(struct vtrd_sock *sock, const struct packet *packet)
{
    sock->mib.vtrSockRxPackets++;
    sock->mib.vtrSockRxOctets += packet->length;
    if (vtrd_dev_trace_enabled())
        vtrd_sock_trace__(sock, packet->length);
}

// Device input step: counts the packet on the device and runs the device's
// receive operation; the caller keeps its reference.
static inline int vtrd_dev_input(struct vtrd_dev *dev, struct packet *packet,
                                 struct vtrd_sock *sock)
{
    dev->mib.vtrDevPort.vtrInputPackets++;
    dev->mib.vtrDevPort.vtrInputOctets += packet->length;
    if (vtrd_dev_trace_enabled())
        vtrd_dev_trace__(dev, "receive", packet->length);
    return dev->ops.receive(dev, packet, sock);
}

// A send of the device failed: counted on the device `dev` and on the flow
// `flow` (may be null).  The error callback of the devices' send queues.
void vtrd_dev_tx_error(void *dev, void *flow, const struct packet *packet, int err);

// Multicast group filters of Ethernet devices: 0, or -1 with EOPNOTSUPP for
// any other device.
int vtrd_ether_join_group(struct vtrd_dev *dev, const uint8_t *mac);
int vtrd_ether_leave_group(struct vtrd_dev *dev, const uint8_t *mac);
