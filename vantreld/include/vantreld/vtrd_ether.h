// The Ethernet device: the data plane's attachment to a wired interface.  A
// promiscuous packet socket reads every frame of the interface; the receive
// operation finds the client flow a frame belongs to (by MAC, ARP target,
// DHCP client, IPv4 or IPv6 address), answers ARP requests and neighbour
// solicitations for clients, fans group frames out to the flows of their
// delivery class and diverts unicast frames no flow claims.  The transmit
// operation tags a node's frames with the flow's VLAN and switches them to
// other clients of the device as the flow's client isolation allows.
#pragma once

#include <cstdint>

#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_fdio.h"

struct vtrd_ether {
    struct vtrd_dev base; // first: a device pointer is an Ethernet device pointer
    struct vtrd_fdio batch;
    struct vtrd_sock esock; // the packet socket; _sockfd -1 until it runs
    int32_t saved_flags;    // interface flags before creation changed them
    bool flags_saved;
    struct vtrd_txq txq; // sends on the packet socket
};

// Add-Device with encapsulation Ethernet: the device in the table with one
// reference, or null with errno after logging why (nothing left behind).
struct vtrd_dev *vtrd_ether_create(struct vtrd_ctl *ctl, unsigned ifindex);
// Last reference: closes the socket, takes the interface down again when
// creation brought it up, leaves the table.
void vtrd_ether_destroy(struct vtrd_dev *dev);
// Binding is the node base's business; these accept every node.
int vtrd_ether_attach(struct vtrd_dev *dev, struct vtrd_node *node);
void vtrd_ether_detach(struct vtrd_dev *dev, struct vtrd_node *node);

// Read callback of the packet socket (argument: the device).
void vtrd_ether_recv_raw_cb(void *dev, int fd);
// Receive operation: 0 when the frame was consumed (delivered to its one
// flow, answered or dropped), -1 when it was not (group frames, diverted
// and refused ones; copies may have been delivered).  The caller keeps its
// reference; the frame may have been rewritten in place.
int vtrd_ether_receive(struct vtrd_dev *dev, struct packet *packet, struct vtrd_sock *sock);
// The same for a frame the transmit operation loops back from `sender`,
// which never gets its own frame back.
int vtrd_ether_receive__(struct vtrd_dev *dev, struct packet *packet,
                         const struct vtrd_flow *sender);
// Transmit operation: 0 when the frame was sent or taken by another client
// of the device, -1 with errno when it could not be sent.  `flow` null acts
// as VLAN 0 and full isolation.  The caller keeps its reference.
int vtrd_ether_transmit(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *flow,
                        void *txctx);

// Flow flag fields the device applies.
enum vtrd_ether_isolation : uint8_t {
    VTRD_ISOLATE_DEVICE = 0, // switched between all clients of the device
    VTRD_ISOLATE_BCAST = 1,  // only between flows of the same broadcast id
    VTRD_ISOLATE_FLOW = 2,   // never switched locally (3 acts as 2)
};
enum vtrd_ether_nd_mode : uint8_t {
    VTRD_ND_PASS = 0,
    VTRD_ND_LOCAL = 1,
    VTRD_ND_DIRECTED = 2,
    VTRD_ND_PROXY = 3,
};
#define VTRD_FLOW_ISOLATION_SHIFT 8
#define VTRD_FLOW_DHCP_UNICAST 0x0400u
#define VTRD_FLOW_ND_SHIFT 11
#define VTRD_FLOW_ND_MASK 0x1800u

// Isolation scopes a looped-back frame carries in its tag.
#define VTRD_SCOPE_WIRE (-1)
#define VTRD_SCOPE_DEVICE (-2)

// Receive stages: 0 from the wire, 1 looped back by the transmit operation.
enum vtrd_ether_stage : uint8_t {
    VTRD_ETHER_RX_WIRE = 0,
    VTRD_ETHER_RX_LOOP = 1,
};
