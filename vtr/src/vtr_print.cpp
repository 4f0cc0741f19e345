// The printers: each record's fields in fixed formats on standard output.
#include "vtr/vtr_print.h"

#include <arpa/inet.h>
#include <linux/if_xdp.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cstdio>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/strings.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_bpf.h"

namespace
{

// A record's name column is ten characters wide plus two spaces, so its continuation lines start
// at column 12.
constexpr const char *INDENT_12 = "            ";
// Port details sit four columns further in than column 12, the width of a prefix such as "[0] ".
constexpr const char *INDENT_16 = "                ";
constexpr const char *INDENT_27 = "                           ";
// This is the flow indent of 27 plus the same four columns for the port prefix.
constexpr const char *INDENT_31 = "                               ";
// The units text of a counter: "1.50 Ki" and the like.
constexpr size_t UNITS = 8;
constexpr size_t SOCKADDR_TEXT = 54;

// Copying the bytes lets the caller pass any offset into an untyped record without regard to
// alignment. The value is taken in host byte order.
inline uint32_t load32(const void *p, size_t offset)
{
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(p) + offset, sizeof(v));
    return v;
}

// The cast matches %llu on platforms where uint64_t is unsigned long.
inline unsigned long long ull(uint64_t v)
{
    return (unsigned long long)v;
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

const char *sockaddr_text(const struct vtrd_sockaddr *sa, unsigned flags, char *out, size_t size)
{
    return sockaddr_ntop(reinterpret_cast<const struct sockaddr *>(sa->bytes), flags, out, size);
}

// The label carries its own separators, a line break included, because nothing is added before or
// after the address.
void print_mac_field(const char *label, const uint8_t *m)
{
    printf("%s%02x:%02x:%02x:%02x:%02x:%02x", label, m[0], m[1], m[2], m[3], m[4], m[5]);
}

} // namespace

// Printing starts at the cursor and ends without a newline. The caller must already have indented
// the first line and must close the last one; indent applies only to the lines between.
void vtr_print_port(const struct vtrd_port *port, const char *indent)
{
    unsigned flags = port->vtrPortFlags;
    unsigned encap = vtrd_port_encap(uint16_t(flags));
    unsigned ipver = vtrd_port_ipver(uint16_t(flags));
    unsigned proto = vtrd_port_proto(uint16_t(flags));
    // One buffer serves every counter, which works because each printf formats a single value into
    // it. Two values in one call would need two buffers.
    char units[UNITS];

    // The IP version joins the encapsulation name without a space, so version 6 adds "v6" directly
    // to it. A version of 0 adds nothing.
    printf("Encap: %s", vantreld_encap_name(encap));
    if (encap == VTRD_ENCAP_IP && ipver != 0)
        printf("v%u", ipver);
    if (proto != 0)
        printf("  Proto: %s", vantreld_tunnel_proto_name(proto));
    if (port->vtrPortMTU != 0)
        printf("  MTU: %u", (unsigned)port->vtrPortMTU);
    printf("\n%sRx bytes: %llu (%sB)  Rx packets: %u", indent, ull(port->vtrInputOctets),
           format_binary_units(port->vtrInputOctets, 0, units, sizeof(units)),
           port->vtrInputPackets);
    // Only devices drop datagrams whole; a line without any stays as it was.
    if (port->vtrInputTruncated != 0)
        printf("  Rx truncated: %u", port->vtrInputTruncated);
    printf("\n%sTx bytes: %llu (%sB)  Tx packets: %u", indent, ull(port->vtrOutputOctets),
           format_binary_units(port->vtrOutputOctets, 0, units, sizeof(units)),
           port->vtrOutputPackets);
    // Both kinds of offload share one pair of counters, so one line is printed even when both
    // flags are set, and the driver label then wins over XDP.
    if (flags & (VTRD_PORT_DRIVER_OFFLOAD | VTRD_PORT_XDP_OFFLOAD)) {
        const char *label = (flags & VTRD_PORT_DRIVER_OFFLOAD) ? "Off" : "XDP";
        printf("\n%s%s bytes: %llu (%sB)  %s packets: %u", indent, label,
               ull(port->vtrOffloadOctets),
               format_binary_units(port->vtrOffloadOctets, 0, units, sizeof(units)), label,
               port->vtrOffloadPackets);
    }
    if (flags & VTRD_PORT_FABRIC)
        printf("\n%sFab bytes: %llu (%sB)  Fab packets: %u", indent, ull(port->vtrFabricOctets),
               format_binary_units(port->vtrFabricOctets, 0, units, sizeof(units)),
               port->vtrFabricPackets);
}

void vtr_print_device(const struct vtrd_dev_mib *mib)
{
    // The text buffers allow four output characters for each of 32 input bytes, plus the
    // terminator: 129 bytes. Driver and version are escaped for the same printf and so need
    // separate buffers, while the interface name is already printed when text is reused.
    char name[16], text[4 * 32 + 1], version[4 * 32 + 1];
    snprintf(name, sizeof(name), "dev%u", mib->vtrDevId);
    printf("%-10s  ", name);
    // With an interface name the driver moves to a line of its own; without one it follows the
    // device name directly.
    if (mib->vtrDevIfName[0] != '\0')
        printf("Iface: %s\n%s",
               strescape(mib->vtrDevIfName, sizeof(mib->vtrDevIfName), text, sizeof(text)),
               INDENT_12);
    printf("Driver: %s  Ver: %s\n",
           strescape(mib->vtrDevDriver, sizeof(mib->vtrDevDriver), text, sizeof(text)),
           strescape(mib->vtrDevVersion, sizeof(mib->vtrDevVersion), version, sizeof(version)));
    // The trailing indent places the cursor for the first line of vtr_print_port.
    printf("%sRx queues: %u  Tx queues: %u  Fabric port: %u\n%s", INDENT_12,
           (unsigned)mib->vtrDevRxQueues, (unsigned)mib->vtrDevTxQueues,
           (unsigned)mib->vtrDevFabricPort, INDENT_12);
    vtr_print_port(&mib->vtrDevPort, INDENT_12);
    printf("\n");
}

void vtr_print_socket(const struct vtrd_sock_mib *mib)
{
    char ifname[4 * 16 + 1], addr[SOCKADDR_TEXT], units[SOCKADDR_TEXT];
    printf("%-10s  ", strescape(mib->vtrSockIfName, sizeof(mib->vtrSockIfName), ifname,
                                sizeof(ifname)));
    const struct vtrd_sockaddr *sa = &mib->vtrSockAddress;
    // The address family decides how the stored bytes are read and which details follow the name.
    // The traffic counters below are printed for every family.
    switch (sa->family) {
    case AF_PACKET: {
        // The bytes are copied into a real structure rather than read through a cast pointer,
        // which avoids alignment and aliasing trouble.
        struct sockaddr_ll sll;
        memcpy(&sll, sa->bytes, sizeof(sll));
        printf("Type: %s", vantreld_hatype_name(sll.sll_hatype));
        break;
    }
    case AF_INET:
    case AF_INET6:
        // A GRE socket's port field holds the protocol number: not shown.
        printf("Inet: %s  Proto: %s",
               sockaddr_text(sa, mib->vtrSockProto == VTRD_PROTO_GRE ? unsigned(SOCKADDR_ADDRONLY) : 0u,
                             addr, sizeof(addr)),
               vantreld_tunnel_proto_name(mib->vtrSockProto));
        break;
    case AF_XDP: {
        struct sockaddr_xdp sxdp;
        memcpy(&sxdp, sa->bytes, sizeof(sxdp));
        printf("Type: XDP  Queue: %u", sxdp.sxdp_queue_id);
        break;
    }
    // Another family leaves only the interface name on the first line.
    default:
        break;
    }
    printf("\n%sRx bytes: %llu (%sB)  Rx packets: %u", INDENT_12, ull(mib->vtrSockRxOctets),
           format_binary_units(mib->vtrSockRxOctets, 0, units, sizeof(units)),
           mib->vtrSockRxPackets);
    printf("\n%sTx bytes: %llu (%sB)  Tx packets: %u", INDENT_12, ull(mib->vtrSockTxOctets),
           format_binary_units(mib->vtrSockTxOctets, 0, units, sizeof(units)),
           mib->vtrSockTxPackets);
    printf("\n");
}

// Optional parts are left out when their field is zero or empty, so the number of lines varies
// from node to node.
void vtr_print_node(const struct vtrd_node_mib *mib)
{
    char name[16], addr[SOCKADDR_TEXT], ifname[4 * 16 + 1];
    snprintf(name, sizeof(name), "node%zu", (size_t)mib->vtrNodeId);
    printf("%-10s  Type: %s", name, vantreld_node_type_name(mib->vtrNodeType));
    // The label spells out the line break and the 12 spaces itself, since print_mac_field takes no
    // indent.
    if (!all_zero(mib->vtrNodeBSSID, 6))
        print_mac_field("\n            BSSID: ", mib->vtrNodeBSSID);
    if (mib->vtrNodeLocal.family != 0)
        printf("\n%sInet: %s", INDENT_12, sockaddr_text(&mib->vtrNodeLocal, 0, addr, sizeof(addr)));
    if (mib->vtrNodePeer.family != 0)
        printf("\n%sPeer: %s", INDENT_12, sockaddr_text(&mib->vtrNodePeer, 0, addr, sizeof(addr)));
    if (mib->vtrNodeIfName[0] != '\0')
        printf("\n%sIface: %s", INDENT_12,
               strescape(mib->vtrNodeIfName, sizeof(mib->vtrNodeIfName), ifname, sizeof(ifname)));
    // The number in brackets is the slot, not a running count: with slots 0 and 2 in use the
    // output shows [0] and [2].
    for (unsigned p = 0; p < 4; p++) {
        const struct vtrd_port *port = &mib->vtrNodePort[p];
        if (vtrd_port_encap(port->vtrPortFlags) == 0)
            continue;
        printf("\n%s[%u] ", INDENT_12, p);
        // A device number of 0 means no device line. Otherwise the device takes the rest of the
        // prefix line and the port's first line starts below it, at column 16.
        if (mib->vtrNodeDevice[p] != 0)
            printf("Device: dev%u\n%s", mib->vtrNodeDevice[p], INDENT_16);
        vtr_print_port(port, INDENT_16);
    }
    printf("\n");
}

// No newline follows, so that vtr_print_flow can continue on the same line.
void vtr_print_flow_id(const struct vtrd_flow_id *id)
{
    printf(VANTRELD_FLOW_ID_FMT, VANTRELD_FLOW_ID_ARG(id));
}

void vtr_print_flow(const struct vtrd_flow_mib *mib)
{
    vtr_print_flow_id(&mib->vtrFlowId);
    print_mac_field("  BSSID: ", mib->vtrFlowBSSID);
    print_mac_field(" MAC: ", mib->vtrClientMAC);
    if (mib->vtrFlowInet != 0) {
        uint8_t a[4];
        memcpy(a, &mib->vtrFlowInet, sizeof(a));
        printf("\n%sInet: %u.%u.%u.%u", INDENT_27, a[0], a[1], a[2], a[3]);
    }
    // The count comes from the record and is capped at 8 before it is used as an index bound; a
    // count of 12 still prints entries 0 to 7 only.
    unsigned n = mib->vtrFlowInet6Count < 8 ? mib->vtrFlowInet6Count : 8;
    for (unsigned i = 0; i < n; i++) {
        char text[INET6_ADDRSTRLEN];
        // The result needs no check: inet_ntop fails only for an unknown family or a short buffer,
        // and both are fixed here.
        inet_ntop(AF_INET6, mib->vtrFlowInet6[i], text, sizeof(text));
        printf("\n%sInet6: %s", INDENT_27, text);
    }
    for (unsigned p = 0; p < 4; p++) {
        const struct vtrd_port *port = &mib->vtrFlowPort[p];
        if (vtrd_port_encap(port->vtrPortFlags) == 0)
            continue;
        printf("\n%s[%u] ", INDENT_27, p);
        vtr_print_port(port, INDENT_31);
    }
    printf("\n");
}

// The casts to size_t let one format fit every field, whatever its width in the record.
void vtr_print_mempool(const struct mempool_info *info)
{
    char name[4 * 32 + 1];
    printf("%s {\n", strescape(info->memName, sizeof(info->memName), name, sizeof(name)));
    printf("    object size:   %zu\n", (size_t)info->memObjectSize);
    printf("    block size:    %zu\n", (size_t)info->memBlockSize);
    printf("    pool size:     %zu\n", (size_t)info->memPoolSize);
    printf("    page size:     %zu\n", (size_t)info->memPageSize);
    printf("    huge size:     %zu\n", (size_t)info->memHugeSize);
    printf("    block objects: %zu\n", (size_t)info->memBlockObjects);
    printf("    used objects:  %zu\n", (size_t)info->memUsedObjects);
    printf("    mmap pages:    %zu\n", (size_t)info->memMmapPages);
    printf("    huge pages:    %zu\n", (size_t)info->memHugePages);
    printf("    malloc bytes:  %zu\n", (size_t)info->memMallocBytes);
    printf("}\n");
}

// The last column is what remains allocated. If the allocation count has wrapped to 5 while the
// release count is 4294967290, the 32-bit difference is 11; widening both before subtracting would
// print a huge number.
void vtr_print_mempool_site(const struct mempool_site *site)
{
    char file[4 * 32 + 1];
    // Counts are 32-bit: their difference wraps as the daemon's does.
    printf("%s:%zu:  +%zu  -%zu   %zu\n",
           strescape(site->memAllocFile, sizeof(site->memAllocFile), file, sizeof(file)),
           (size_t)site->memAllocLine, (size_t)site->memAllocCount,
           (size_t)site->memReleaseCount, (size_t)(uint32_t)(site->memAllocCount - site->memReleaseCount));
}

void vtr_print_quota(const struct vtrd_limit *limit, const char *label)
{
    char text[UNITS];
    printf("%s ", label);
    if (limit->rate != 0)
        printf("%sbps ", format_decimal_units(limit->rate, 0, text, sizeof(text)));
    // A burst is shown only along with a rate.
    if (limit->rate != 0 && limit->burst != 0)
        printf("burst %sB ", format_binary_units(limit->burst, 0, text, sizeof(text)));
    if (limit->volume != 0)
        printf("volume %sB ", format_binary_units(limit->volume, 0, text, sizeof(text)));
    // The burst plays no part in this test, so a limit with only a burst set prints "unlimited".
    if (limit->rate == 0 && limit->volume == 0)
        printf("unlimited");
    printf("\n");
}

// The array bound in the parameter is not enforced by the language: the caller must supply 12
// readable bytes.
void vtr_print_xdp_flow(const uint8_t key[12], const void *value)
{
    const uint8_t *k = key;
    printf("  [key]: %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x\n", k[0], k[1],
           k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11]);
    // Emptying the buffer first keeps the key ahead of the value even if the value's printer
    // writes beneath stdio.
    fflush(stdout);
    bpf_xdp_flow_print(stdout, value);
}

void vtr_print_ip_stats(const struct inet_stats *s)
{
    // The version here is a code, 1 for IPv4 and 2 for IPv6, unlike the literal 4 and 6 in the
    // TCP/IP record. Other codes print as a dash.
    const char *version = s->version == 1 ? "4" : s->version == 2 ? "6" : "-";
    char name[IF_NAMESIZE], ifname[4 * IF_NAMESIZE + 1] = "-";
    // The index is resolved at print time, so an interface that no longer exists keeps the dash
    // set above.
    if (if_indextoname(s->ifindex, name))
        strescape(name, sizeof(name), ifname, sizeof(ifname));
    char since[48] = "-";
    if (s->discontinuity_time != 0) {
        // The clock is read only if the process has not done so yet; a time the caller already
        // took is kept. A caller printing repeatedly must refresh it for the ages to advance.
        if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
            time_update();
        // Signed time lets a discontinuity stamped ahead of the clock count as 0 seconds ago
        // instead of wrapping: with now at 100, a stamp of 90 gives 10 and one of 130 gives 0.
        int64_t now = time_now.tv_sec;
        uint64_t ago = now > int64_t(s->discontinuity_time) ? uint64_t(now - s->discontinuity_time) : 0;
        format_duration(ago, 58, since, sizeof(since));
    }
    printf("%20s: %s\n", "IP Version", version);
    printf("%20s: %s\n", "Interface", ifname);
    printf("%20s: %llu\n", "In Receives", ull(s->in_receives));
    printf("%20s: %llu\n", "In Octets", ull(s->in_octets));
    printf("%20s: %u\n", "In Errors", s->in_hdr_errors);
    printf("%20s: %u\n", "In Truncated", s->in_truncated);
    printf("%20s: %u\n", "In Reasm Reqds", s->in_reasm_reqds);
    printf("%20s: %u\n", "In Reasm OKs", s->in_reasm_oks);
    printf("%20s: %u\n", "In Reasm Fails", s->in_reasm_fails);
    printf("%20s: %u\n", "In Discards", s->in_discards);
    printf("%20s: %llu\n", "In Delivers", ull(s->in_delivers));
    printf("%20s: %llu\n", "Out Requests", ull(s->out_requests));
    printf("%20s: %u\n", "Out Discards", s->out_discards);
    printf("%20s: %u\n", "Out Frag Reqds", s->out_frag_reqds);
    printf("%20s: %u\n", "Out Frag OKs", s->out_frag_oks);
    printf("%20s: %u\n", "Out Frag Fails", s->out_frag_fails);
    printf("%20s: %u\n", "Out Frag Creates", s->out_frag_creates);
    printf("%20s: %llu\n", "Out Transmits", ull(s->out_transmits));
    printf("%20s: %llu\n", "Out Octets", ull(s->out_octets));
    printf("%20s: %s\n", "Discontinuity Time", since);
}

namespace
{

// The counters of an IP block of the TCP/IP record, in printing order, by
// their offsets inside the block.
struct tcpip_counter {
    const char *label;
    size_t offset;
};

// Reordering entries changes only the output, since each carries its own offset. Offset 0 is
// absent because it holds the version, and the last counter, at 52, ends exactly at the block size
// of 56.
constexpr struct tcpip_counter ip_counters[] = {
    {"Input Packets", 4},    {"Input Octets", 8},     {"Input Delivers", 36},
    {"Input Discards", 32},  {"Header Errors", 12},   {"Address Errors", 16},
    {"Unknown Protos", 20},  {"Short Packets", 24},   {"Reasm Failures", 28},
    {"Output Packets", 40},  {"Output Octets", 52},   {"Output Delivers", 48},
    {"Output Discards", 44},
};

constexpr struct tcpip_counter tcp_counters[] = {
    {"TCP Input Segments", 0},
    {"TCP Output Segments", 4},
    {"TCP Passive Opens", 8},
    {"TCP Input Errors", 12},
};

constexpr size_t TCPIP_IPV6_BLOCK = 56;
// The TCP block follows two IP blocks of 56 bytes each.
constexpr size_t TCPIP_TCP_BLOCK = 112;

} // namespace

// The version word doubles as a presence mark: a block holding neither 4 nor 6 prints nothing, so
// a record may carry just one IP version.
void vtr_print_tcpip_ip(const void *block)
{
    uint32_t version = load32(block, 0);
    if (version != 4 && version != 6)
        return;
    const char *prefix = version == 4 ? "IP" : "IPv6";
    for (const auto &c : ip_counters) {
        char label[32];
        // The longest result, "IPv6 Output Delivers", is exactly 20 characters and fills the label
        // column; a longer name would push its colon out of line.
        snprintf(label, sizeof(label), "%s %s", prefix, c.label);
        printf("%20s: ", label);
        printf("%u\n", load32(block, c.offset));
    }
}

// This block has no version word, so its counters start at offset 0 and are printed even when they
// are all zero.
void vtr_print_tcpip_tcp(const void *block)
{
    for (const auto &c : tcp_counters) {
        printf("%20s: ", c.label);
        printf("%u\n", load32(block, c.offset));
    }
}

// No length is passed, so the record must hold at least 128 bytes: the TCP block starts at 112 and
// its last counter ends 16 bytes later.
void vtr_print_tcpip(const void *record)
{
    const auto *r = static_cast<const uint8_t *>(record);
    vtr_print_tcpip_ip(r);
    vtr_print_tcpip_ip(r + TCPIP_IPV6_BLOCK);
    vtr_print_tcpip_tcp(r + TCPIP_TCP_BLOCK);
}

// Two passes over the same links order the output without sorting. Their conditions are
// complementary, so each link appears exactly once.
void vtr_print_chain(const struct vantreld_link *links, size_t count)
{
    // The route node's own ports (node 0) first, seen from that port.
    for (size_t i = 0; i < count; i++) {
        const struct vantreld_link &l = links[i];
        // Node 0 may stand at either end, and the ends are swapped when it is second: port 1 of
        // node 5 linked to port 2 of node 0 prints as "[2] <-> node5:1".
        if (l.node1 == 0)
            printf("[%u] <-> node%zu:%u\n", (unsigned)l.port1, (size_t)l.node2, (unsigned)l.port2);
        else if (l.node2 == 0)
            printf("[%u] <-> node%zu:%u\n", (unsigned)l.port2, (size_t)l.node1, (unsigned)l.port1);
    }
    for (size_t i = 0; i < count; i++) {
        const struct vantreld_link &l = links[i];
        if (l.node1 != 0 && l.node2 != 0)
            printf("node%zu:%u <-> node%zu:%u\n", (size_t)l.node1, (unsigned)l.port1,
                   (size_t)l.node2, (unsigned)l.port2);
    }
}
