// Tunnel nodes (types 6 to 9): port 0 is bound to a socket of a UDP/IP
// device and carries tunnel packets to and from one peer address, port 1
// the inner traffic (802.11 frames for the Tunnel type, Ethernet frames for
// Geneve, VXLAN and GRE), port 2 the IP packets that came from any other
// address, unchanged.  A packet entering port 1 is encapsulated and leaves
// port 0; one entering port 0 (outer IP header in front) is checked,
// decapsulated and leaves port 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_cipher.h"
#include "libvantreld/vtrd_mib.h"
#include "vantreld/vtrd_node.h"

struct vtrd_ctl;
struct vtrd_sock;

struct vtrd_tun {
    struct vtrd_node node; // first: a node pointer is a tunnel pointer
    struct vtrd_sock *sock; // the socket port 0 is bound to; null while detached
};

// A flow of the Tunnel type: the integrity key of its management frames.
struct vtrd_tun_flow {
    struct vtrd_flow flow;
    struct dot11_cipher cipher;
};

// The Add-Node constructors: the node in the table with one reference, or
// null with errno (EINVAL: the peer is not IPv4 or IPv6, or a VNI above 24
// bits) after logging why.
struct vtrd_node *vtrd_tunnel_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer);
struct vtrd_node *vtrd_geneve_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer,
                                     uint32_t vni);
struct vtrd_node *vtrd_vxlan_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer,
                                    uint32_t vni);
struct vtrd_node *vtrd_gre_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer);

// Install-Key and Remove-Key of a Tunnel flow: only BIP (00-0F-AC:6) with a
// 16-byte key; else -1 with EOPNOTSUPP.  Removal with another index than the
// installed one is a successful no-op.
int vtrd_tun_install_key(struct vtrd_flow *flow, uint32_t suite, uint8_t index, const uint8_t *key,
                         uint8_t length);
int vtrd_tun_remove_key(struct vtrd_flow *flow, uint8_t index);

// 0 when the family and IP address of `addr` equal the node's peer (the port
// is not compared), else -1.
int vtrd_tun_check_peer(const struct vtrd_node *node, const struct vtrd_sockaddr *addr);
// 0 when the UDP checksum of `packet` (data at the UDP header, all
// fragments) verifies against the pseudo-header of the IP header `ip`.
int vtrd_tun_verify_udp(const struct packet *packet, const uint8_t *ip);
// Fills the UDP checksum of an IPv4 or IPv6 packet starting at its IP header
// (a result of 0 is sent as 0xFFFF).
void vtrd_tun_txh_checksum(struct packet *packet);

// The UDP source port of a Geneve or VXLAN flow as the flow record keeps it:
// its first byte in memory is the first on the wire, always >= 0x80.
uint16_t vtrd_tun_flow_port(const struct vtrd_flow_id *id, uint32_t vni);
