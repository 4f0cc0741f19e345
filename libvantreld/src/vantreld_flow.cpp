// Flow IDs of clients at nodes, and the text of a socket record.
#include "libvantreld/vantreld_msg.h"

#include <linux/if_packet.h>
#include <linux/if_xdp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "libcommon/hash.h"
#include "libcommon/sha256.h"
#include "libcommon/strings.h"

namespace
{

// 03 00 and the big-endian node ID: one flow per node for all group traffic.
void group_half(uint8_t *half, uint32_t node_id)
{
    // Both low bits set make a locally administered group address, which cannot equal a client
    // half, where the group bit is clear. Node 0x0102 gives 03 00 00 00 01 02.
    half[0] = 0x03;
    half[1] = 0x00;
    half[2] = (uint8_t)(node_id >> 24);
    half[3] = (uint8_t)(node_id >> 16);
    half[4] = (uint8_t)(node_id >> 8);
    half[5] = (uint8_t)node_id;
}

// The BSSID goes into the hash as well, so one client gets different second halves at different
// BSSIDs.
void bssid_form(struct vtrd_flow_id *id, const struct vtrd_node_mib *node, const uint8_t *client)
{
    memcpy(id->first, node->vtrNodeBSSID, 6);
    if (client[0] & 1) {
        group_half(id->second, node->vtrNodeId);
        return;
    }
    // second half = SHA-256(BSSID || client)[0..5] as a locally administered unicast address
    struct sha256_ctx ctx;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, node->vtrNodeBSSID, 6);
    sha256_update(&ctx, client, 6);
    sha256_final(&ctx, digest);
    memcpy(id->second, digest, 6);
    // Clears the group bit and sets the local bit: a digest byte of 0x45 becomes 0x46.
    id->second[0] = (uint8_t)((id->second[0] & ~1u) | 2u);
}

// Returns -1 and leaves the ID untouched when the node's peer is neither IPv4 nor IPv6.
int tunnel_form(struct vtrd_flow_id *id, const struct vtrd_node_mib *node, const uint8_t *client,
                unsigned proto)
{
    const struct vtrd_sockaddr &peer = node->vtrNodePeer;
    if (peer.family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, peer.bytes, sizeof sin);
        vantreld_flow_id_inet(id, client, &sin.sin_addr, proto, node->vtrNodeId);
    } else if (peer.family == AF_INET6) {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, peer.bytes, sizeof sin6);
        vantreld_flow_id_inet6(id, client, &sin6.sin6_addr, proto, node->vtrNodeId);
    } else {
        return -1;
    }
    return 0;
}

} // namespace

void vantreld_flow_id_inet(struct vtrd_flow_id *id, const uint8_t *mac, const void *addr4,
                           unsigned proto, uint32_t group)
{
    id->first[0] = 0x02;
    id->first[1] = (uint8_t)proto;
    memcpy(id->first + 2, addr4, 4);
    if (mac[0] & 1)
        group_half(id->second, group);
    else
        memcpy(id->second, mac, 6);
}

void vantreld_flow_id_inet6(struct vtrd_flow_id *id, const uint8_t *mac, const void *addr6,
                            unsigned proto, uint32_t group)
{
    // 16 address bytes folded into a locally administered individual MAC.
    const uint8_t *a = static_cast<const uint8_t *>(addr6);
    // The protocol enters both hashes, so the same peer gets unrelated halves for VXLAN and
    // Geneve. Unlike the IPv4 form this one is lossy, and two peers can in principle collide.
    uint32_t h1 = hash_murmur3(a, 8, proto);
    uint32_t h2 = hash_murmur3(a + 8, 8, proto);
    // The low 16 bits of h1 are mixed into v and its high 16 bits stored on their own. With two
    // bits of the first byte fixed, 46 bits of hash remain.
    uint32_t v = (h1 << 16) ^ h2;
    id->first[0] = (uint8_t)((v & 0xfe) | 0x02);
    id->first[1] = (uint8_t)(v >> 8);
    id->first[2] = (uint8_t)(v >> 16);
    id->first[3] = (uint8_t)(v >> 24);
    id->first[4] = (uint8_t)(h1 >> 16);
    id->first[5] = (uint8_t)(h1 >> 24);
    if (mac[0] & 1)
        group_half(id->second, group);
    else
        memcpy(id->second, mac, 6);
}

// With proto 0 the node's IP ports decide the form; otherwise a port must carry the given
// protocol, or the BSSID form is used. Returns -1 if the ports disagree, the protocol is unknown
// or the tunnel peer has no IP address.
int vantreld_flow_id_for_node(struct vtrd_flow_id *id, const struct vtrd_node_mib *node,
                              const uint8_t *client, unsigned proto)
{
    int decided = -1; // the protocol that decides the form; -1 = none
    int seen = -1;
    for (const struct vtrd_port &port : node->vtrNodePort) {
        if (vtrd_port_encap(port.vtrPortFlags) != VTRD_ENCAP_IP)
            continue;
        int p = (int)vtrd_port_proto(port.vtrPortFlags);
        if (proto != 0) {
            if (p == (int)proto) {
                decided = p;
                break;
            }
        } else if (p == 0) {
            // An IP port without a protocol counts as 802.11 over UDP and ends the search, even
            // after a port that named VXLAN.
            decided = VTRD_PROTO_DOT11_UDP;
            break;
        } else if (seen < 0) {
            seen = p;
        } else if (seen != p) {
            // Two tunnel protocols leave the choice open: VXLAN on one port and Geneve on the next
            // fails.
            return -1;
        }
    }
    if (decided < 0 && proto == 0)
        decided = seen;
    // The three-bit field can hold 5 to 7, for which there is no form.
    if (decided > VTRD_PROTO_GRE)
        return -1;
    // VXLAN, Geneve and GRE; both 802.11 over UDP and no decision (-1) fall through to the BSSID
    // form.
    if (decided >= VTRD_PROTO_VXLAN)
        return tunnel_form(id, node, client, (unsigned)decided);
    bssid_form(id, node, client);
    return 0;
}

char *vantreld_sockaddr_format(const struct vtrd_sock_mib *sock, char *buf, size_t size)
{
    // No room even for the NUL, so the buffer stays unwritten.
    if (size == 0)
        return buf;
    // One byte more than the field, zeroed, ends a name that uses all 16 characters.
    char ifname[sizeof sock->vtrSockIfName + 1] = {};
    memcpy(ifname, sock->vtrSockIfName, sizeof sock->vtrSockIfName);
    const struct vtrd_sockaddr &sa = sock->vtrSockAddress;
    switch (sa.family) {
    case AF_PACKET: {
        struct sockaddr_ll sll;
        memcpy(&sll, sa.bytes, sizeof sll);
        snprintf(buf, size, "%s %s", ifname, vantreld_hatype_name(sll.sll_hatype));
        break;
    }
    case AF_XDP: {
        struct sockaddr_xdp sxdp;
        memcpy(&sxdp, sa.bytes, sizeof sxdp);
        snprintf(buf, size, "%s XDP queue %u", ifname, sxdp.sxdp_queue_id);
        break;
    }
    case AF_INET:
    case AF_INET6: {
        // Gives sockaddr_ntop an aligned, zero-filled address of full size.
        struct sockaddr_storage ss = {};
        memcpy(&ss, sa.bytes, sizeof sa.bytes);
        char addr[64];
        // GRE has no ports; vantreld_tunnel_sockaddr puts the IP protocol number in the port
        // field, which must not be printed as a port.
        unsigned flags = sock->vtrSockProto == VTRD_PROTO_GRE ? (unsigned)SOCKADDR_ADDRONLY : 0u;
        sockaddr_ntop(reinterpret_cast<const struct sockaddr *>(&ss), flags, addr, sizeof addr);
        snprintf(buf, size, "%s inet %s proto %s", ifname, addr,
                 vantreld_tunnel_proto_name(sock->vtrSockProto));
        break;
    }
    default:
        snprintf(buf, size, "%s ", ifname);
        break;
    }
    return buf;
}
