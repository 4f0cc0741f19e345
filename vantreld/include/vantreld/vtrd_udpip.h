// The UDP/IP device: the data plane's attachment to an IP interface.  It owns
// the tunnel sockets made by Add-Socket (UDP for 802.11/UDP, VXLAN and
// Geneve, raw IP for GRE), a raw send socket and an ICMP listener per address
// family, a receive batch and a user-space IP layer.  Tunnel sockets only
// receive; everything leaves through the raw send sockets.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "libcommon/timer.h"
#include "libinet/inet_stack.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_fdio.h"

struct vtrd_udpip {
    struct vtrd_dev dev; // first: a device pointer is a UDP/IP device pointer
    struct vtrd_fdio fdio;
    int xdp;
    struct inet_stack *inet;
    int rawfd;   // raw IPv4 send socket, -1 when closed
    int raw6fd;  // raw IPv6 send socket
    int icmpfd;  // ICMP listener
    int icmp6fd; // ICMPv6 listener
    uint16_t nsock4;
    uint16_t nsock6;
    uint16_t rx_burst; // datagrams a tunnel socket reads per wake-up (16, at most 32)
    struct timer reasm_timer; // drops fragments that waited too long
    uint32_t resolve_ms;      // last failed next-hop resolution; none retried for a second
    struct vtrd_txq txq4;     // sends on rawfd and raw6fd
    struct vtrd_txq txq6;
};

// Add-Device with encapsulation IP: the device in the table with one
// reference, or null with errno after logging why.
struct vtrd_dev *vtrd_udpip_create(struct vtrd_ctl *ctl, unsigned ifindex);
void vtrd_udpip_destroy(struct vtrd_dev *dev);

// Add-Socket: a counted socket bound to `addr` for tunnel protocol `proto`,
// or null with errno (EOPNOTSUPP for protocol 0 or above 4).
struct vtrd_sock *vtrd_udpip_new_socket(struct vtrd_dev *dev, const struct vtrd_sockaddr *addr,
                                        unsigned proto);
// The last reference of a tunnel socket went: closes and frees it, and the
// family's raw send socket and listener with the family's last socket.
void vtrd_udpip_delete_socket(struct vtrd_sock *sock);

// Receive operation: 0 when a flow's node took the packet, -1 after a divert.
// The caller keeps its reference.
int vtrd_udpip_receive(struct vtrd_dev *dev, struct packet *packet, struct vtrd_sock *sock);
// Transmit operation: sends an IP packet (fragmented to the device MTU) on
// the raw send socket of its family.  0 or -1 with errno; the caller keeps
// its reference.  `txctx` is the flow port's 6-byte next-hop MAC or null.
int vtrd_udpip_transmit(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *flow,
                        void *txctx);

// The socket a tunnel node binds to: the one with the local address when
// given, else the best-scoped one for the peer; null when none.
struct vtrd_sock *vtrd_udpip_select_socket(struct vtrd_dev *dev, const struct vtrd_sockaddr *local,
                                           const struct vtrd_sockaddr *peer, unsigned proto);
// Next-hop MAC of a destination through the device: 0, or -1 with errno.
int vtrd_udpip_resolve_mac4(struct vtrd_dev *dev, const struct in_addr *dst, uint8_t *mac);
int vtrd_udpip_resolve_mac6(struct vtrd_dev *dev, const struct in6_addr *dst, uint8_t *mac);

// Get-Inet and Tune-Inet: 0, or -1 with EOPNOTSUPP for another device kind.
int vtrd_udpip_get_inet_config(struct vtrd_dev *dev, struct inet_config *config);
int vtrd_udpip_set_inet_config(struct vtrd_dev *dev, const struct inet_config *config);
int vtrd_udpip_get_inet_stats(struct vtrd_dev *dev, struct inet_stats *v4, struct inet_stats *v6);

// A raw socket of `protocol` bound to the address and the interface, with
// path-MTU discovery off; the descriptor or -1 after logging why.
int vtrd_udpip_open_raw(const struct vtrd_sockaddr *addr, const char *ifname, unsigned protocol);

// Scheduler callbacks: ICMP listeners (argument: the device) and tunnel
// sockets (argument: the struct vtrd_sock).
void vtrd_udpip_recv_icmp_cb(void *dev, int fd);
void vtrd_udpip_recv_icmp6_cb(void *dev, int fd);
void vtrd_udpip_recv_udp_cb(void *sock, int fd);
void vtrd_udpip_recv_raw_cb(void *sock, int fd);

// Receive stages in the packet's tag.
enum vtrd_udpip_stage : uint8_t {
    VTRD_UDPIP_RX_PARSE = 0,  // whole IP packet, socket unknown
    VTRD_UDPIP_RX_REASM = 2,  // whole IPv4 packet, possibly a fragment
    VTRD_UDPIP_RX_SOCKET = 4, // synthesised IP and UDP headers, socket known
};
