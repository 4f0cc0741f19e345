// Records of the data plane's devices, sockets, nodes and flows as the control
// protocol carries them (and as the objects begin).  Host byte order,
// addresses in network order, no implicit padding.
#pragma once

#include <cstddef>
#include <cstdint>

// Two 6-byte addresses naming one client's path through one node.
struct vtrd_flow_id {
    // The node's half: bssid_form copies the BSSID here, while the tunnel forms derive it from the
    // tunnel protocol and the peer's IP address.
    uint8_t first[6];
    // The client's half: its MAC, a hash of BSSID and MAC, or one shared value for group traffic.
    uint8_t second[6];
};
// IDs are compared as raw bytes (see vantreld_flow_id_is_zero), so the struct must have no
// padding.
static_assert(sizeof(struct vtrd_flow_id) == 12);

// Stored in the three low bits of vtrPortFlags and used as the index into encap_names, so values
// must stay below 8 and in step with that table.
enum vtrd_encap : uint8_t {
    VTRD_ENCAP_NONE = 0,
    VTRD_ENCAP_DOT11 = 1,
    VTRD_ENCAP_RADIOTAP = 2,
    VTRD_ENCAP_ETHER = 3,
    VTRD_ENCAP_IP = 4,
};

// The order matters: vantreld_flow_id_for_node treats everything from VXLAN up to GRE as a tunnel
// whose flow ID comes from the peer address. The field in vtrPortFlags has room for 0 to 7.
enum vtrd_tunnel_proto : uint8_t {
    VTRD_PROTO_UNSPEC = 0,
    VTRD_PROTO_DOT11_UDP = 1,
    VTRD_PROTO_VXLAN = 2,
    VTRD_PROTO_GENEVE = 3,
    VTRD_PROTO_GRE = 4,
};

// Indexes node_type_names in vantreld_msg.cpp; a value inserted in the middle would shift the
// printed names of those after it.
enum vtrd_node_type : uint8_t {
    VTRD_NODE_NULL = 0,
    VTRD_NODE_RADIO = 1,
    VTRD_NODE_SERVICE = 2,
    VTRD_NODE_STATION = 3,
    VTRD_NODE_POLICER = 4,
    VTRD_NODE_SHAPER = 5,
    VTRD_NODE_TUNNEL = 6,
    VTRD_NODE_GENEVE = 7,
    VTRD_NODE_VXLAN = 8,
    VTRD_NODE_GRE = 9,
    VTRD_NODE_PMTU = 10,
    VTRD_NODE_FILTER = 11,
    VTRD_NODE_BREAKOUT = 12,
    VTRD_NODE_ROUTE = 13,
};

// vtrPortFlags fields.
#define VTRD_PORT_ENCAP_MASK 0x0007u
// Bits 0-2 hold the encapsulation, 3-5 the IP version, 6-8 the tunnel protocol; the rest are
// single flags. Example: 0x0084 is encapsulation 4 (IP), version 0 (not set), protocol 2 (VXLAN).
#define VTRD_PORT_IPVER_SHIFT 3
#define VTRD_PORT_IPVER_MASK 0x0038u
#define VTRD_PORT_PROTO_SHIFT 6
#define VTRD_PORT_PROTO_MASK 0x01c0u
// merge_kind does not carry these one-bit flags from one port record to another.
#define VTRD_PORT_DRIVER_OFFLOAD 0x0200u
#define VTRD_PORT_XDP_OFFLOAD 0x0400u
#define VTRD_PORT_XDP_FRAGMENT 0x0800u
#define VTRD_PORT_FABRIC 0x4000u

static inline unsigned vtrd_port_encap(uint16_t flags)
{
    return flags & VTRD_PORT_ENCAP_MASK;
}
static inline unsigned vtrd_port_ipver(uint16_t flags)
{
    return (flags & VTRD_PORT_IPVER_MASK) >> VTRD_PORT_IPVER_SHIFT;
}
// Example: 0x0084 & 0x01c0 = 0x0080, shifted right by 6 gives 2, VTRD_PROTO_VXLAN.
static inline unsigned vtrd_port_proto(uint16_t flags)
{
    return (flags & VTRD_PORT_PROTO_MASK) >> VTRD_PORT_PROTO_SHIFT;
}

// Two 16-bit fields and five 32-bit counters fill 24 bytes, so the 64-bit counters start aligned
// without a gap.
struct vtrd_port {
    uint16_t vtrPortFlags;
    uint16_t vtrPortMTU; // 0 not set, 65535 unlimited
    // Packet counters wrap at 2^32. Unsigned subtraction still gives the right difference across
    // one wrap: 5 - 4294967290 = 11.
    uint32_t vtrInputPackets;
    uint32_t vtrOutputPackets;
    uint32_t vtrOffloadPackets;
    uint32_t vtrFabricPackets;
    // The flow statistics helpers (add, sub, max) leave this counter as it is.
    uint32_t vtrInputTruncated; // devices: datagrams dropped whole, too big for the buffers
    uint64_t vtrInputOctets;
    uint64_t vtrOutputOctets;
    uint64_t vtrOffloadOctets;
    uint64_t vtrFabricOctets;
};

// A socket address as the records hold it: sockaddr_in, _in6, _ll or _xdp,
// zero-padded; family 0 = none.
struct vtrd_sockaddr {
    // The four address types all begin with a 16-bit family, so it can be read before the type is
    // known. 28 bytes is the size of sockaddr_in6, the largest of them. The union is aligned to 2
    // only, so users copy the bytes into a real sockaddr instead of casting.
    union {
        uint16_t family;
        uint8_t bytes[28];
    };
};
static_assert(sizeof(struct vtrd_sockaddr) == 28);

#define VTRD_NODE_PROMISC 0x01u

// The reserved fields make every gap explicit; _reserved116 moves the ports to offset 120, as
// their 64-bit counters need 8-byte alignment.
struct vtrd_node_mib {
    // Also part of flow IDs: group_half writes it into the client half for group traffic.
    uint32_t vtrNodeId;
    uint8_t vtrNodeType;
    uint8_t vtrNodeFlags;
    uint16_t _reserved6;
    uint32_t vtrNodeParam1;
    uint32_t vtrNodeParam2;
    char vtrNodeIfName[16];
    uint8_t vtrNodeBSSID[6];
    uint16_t _reserved38;
    uint32_t vtrNodeTypeWord; // Geneve and VXLAN constructors
    struct vtrd_sockaddr vtrNodeLocal;
    // Tunnel flow IDs need an IPv4 or IPv6 peer here; with another family tunnel_form fails.
    struct vtrd_sockaddr vtrNodePeer;
    uint32_t vtrNodeDevice[4];
    uint32_t _reserved116;
    // The encapsulation and protocol flags of these ports decide which form of flow ID the node's
    // clients get.
    struct vtrd_port vtrNodePort[4];
};

// The IPv6 addresses end at 180 and vtrFlowInet at 184, a multiple of 8, so the ports need no
// filler before them.
struct vtrd_flow_mib {
    struct vtrd_flow_id vtrFlowId;
    uint32_t vtrFlowNode;
    uint8_t vtrFlowBSSID[6];
    uint8_t vtrClientMAC[6];
    uint32_t vtrFlowCreated;
    uint32_t vtrFlowActive;
    uint32_t vtrFlowEthDevice;
    uint32_t vtrFlowParam;
    uint16_t vtrFlowVlan;
    uint16_t vtrFlowUDPPort; // tunnel flows: a UDP port in wire byte order
    uint16_t vtrFlowFlags;
    uint8_t vtrFlowInet6Count;
    uint8_t _reserved51;
    uint8_t vtrFlowInet6[8][16];
    uint32_t vtrFlowInet;
    struct vtrd_port vtrFlowPort[4];
};

struct vtrd_dev_mib {
    uint32_t vtrDevId;
    char vtrDevIfName[16];
    uint8_t vtrDevAddress[6];
    uint8_t vtrDevRxQueues;
    uint8_t vtrDevTxQueues;
    uint8_t vtrDevFabricPort;
    uint8_t vtrDevFabricFlags;
    char vtrDevDriver[32];
    char vtrDevVersion[32];
    // Moves the port record from 94 to 96, the next multiple of 8.
    uint16_t _reserved94;
    struct vtrd_port vtrDevPort;
};

struct vtrd_sock_mib {
    // Comes first and identifies the socket: Remove-Socket and Get-Socket carry just this address.
    struct vtrd_sockaddr vtrSockAddress;
    // One of vtrd_tunnel_proto; with GRE the address is printed without a port.
    uint8_t vtrSockProto;
    uint8_t _reserved29[3];
    uint32_t vtrSockDevice;
    // A 16-character name fills the field and leaves no room for a NUL, so copy it into a larger
    // buffer before using it as a string.
    char vtrSockIfName[16];
    uint32_t vtrSockRxPackets;
    uint32_t vtrSockTxPackets;
    uint32_t _reserved60;
    uint64_t vtrSockRxOctets;
    uint64_t vtrSockTxOctets;
};

// A policer's or shaper's limit of one direction; 0 means none.
struct vtrd_limit {
    uint32_t rate;   // bit/s
    uint32_t burst;  // bytes
    uint32_t volume; // bytes still allowed
};

// The quota record of Get-Quota and Install-Quota: the limits of frames
// entering on port 0, then on port 1.
struct vtrd_quota {
    struct vtrd_limit limit[2];
};

// Stops the build when a field moves. The size checks alone would miss two fields of equal size
// that changed places.
#define VTRD_MIB_OFFSET(type, field, off) static_assert(offsetof(struct type, field) == (off))

static_assert(sizeof(struct vtrd_port) == 56);
VTRD_MIB_OFFSET(vtrd_port, vtrPortMTU, 2);
VTRD_MIB_OFFSET(vtrd_port, vtrInputPackets, 4);
VTRD_MIB_OFFSET(vtrd_port, vtrOutputPackets, 8);
VTRD_MIB_OFFSET(vtrd_port, vtrOffloadPackets, 12);
VTRD_MIB_OFFSET(vtrd_port, vtrFabricPackets, 16);
VTRD_MIB_OFFSET(vtrd_port, vtrInputOctets, 24);
VTRD_MIB_OFFSET(vtrd_port, vtrOutputOctets, 32);
VTRD_MIB_OFFSET(vtrd_port, vtrOffloadOctets, 40);
VTRD_MIB_OFFSET(vtrd_port, vtrFabricOctets, 48);

// The same 344 stands in msg_fixed and msg_tails of vantreld_msg.cpp, where the link count of
// Add-Node follows the record; change them together.
static_assert(sizeof(struct vtrd_node_mib) == 344);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeType, 4);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeFlags, 5);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeParam1, 8);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeParam2, 12);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeIfName, 16);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeBSSID, 32);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeTypeWord, 40);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeLocal, 44);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodePeer, 72);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodeDevice, 100);
VTRD_MIB_OFFSET(vtrd_node_mib, vtrNodePort, 120);

// 184 bytes before the ports plus 4 * 56.
static_assert(sizeof(struct vtrd_flow_mib) == 408);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowNode, 12);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowBSSID, 16);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrClientMAC, 22);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowCreated, 28);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowActive, 32);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowEthDevice, 36);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowParam, 40);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowVlan, 44);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowUDPPort, 46);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowFlags, 48);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowInet6Count, 50);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowInet6, 52);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowInet, 180);
VTRD_MIB_OFFSET(vtrd_flow_mib, vtrFlowPort, 184);

static_assert(sizeof(struct vtrd_dev_mib) == 152);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevIfName, 4);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevAddress, 20);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevRxQueues, 26);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevTxQueues, 27);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevFabricPort, 28);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevFabricFlags, 29);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevDriver, 30);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevVersion, 62);
VTRD_MIB_OFFSET(vtrd_dev_mib, vtrDevPort, 96);

static_assert(sizeof(struct vtrd_sock_mib) == 80);
VTRD_MIB_OFFSET(vtrd_sock_mib, vtrSockProto, 28);
VTRD_MIB_OFFSET(vtrd_sock_mib, vtrSockDevice, 32);
VTRD_MIB_OFFSET(vtrd_sock_mib, vtrSockIfName, 36);
VTRD_MIB_OFFSET(vtrd_sock_mib, vtrSockRxPackets, 52);
VTRD_MIB_OFFSET(vtrd_sock_mib, vtrSockTxPackets, 56);
VTRD_MIB_OFFSET(vtrd_sock_mib, vtrSockRxOctets, 64);
VTRD_MIB_OFFSET(vtrd_sock_mib, vtrSockTxOctets, 72);

static_assert(sizeof(struct vtrd_quota) == 24);
VTRD_MIB_OFFSET(vtrd_limit, burst, 4);
VTRD_MIB_OFFSET(vtrd_limit, volume, 8);
