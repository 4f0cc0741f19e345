// The printers against their exact texts: every optional piece on and off,
// counters with units, and names from outside printed escaped.
#include "vtr/vtr_print.h"

#include <arpa/inet.h>
#include <linux/if_xdp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "libcommon/clock.h"
#include "libcommon/strings.h"
#include "vantreld/vtrd_bpf.h"
#include "vantreld/vtrd_xdp.h"
#include "testsupport/testsupport.h"

namespace
{


struct vtrd_sockaddr inet(const char *ip, uint16_t port)
{
    struct vtrd_sockaddr sa = {};
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sin.sin_addr);
    // The record is a plain byte field, so the native sockaddr is copied to its start and the
    // bytes behind it stay zero. The family travels with the copy, and the socket and node cases
    // below rely on it to pick the text form.
    memcpy(sa.bytes, &sin, sizeof(sin));
    return sa;
}

// The IPv6 counterpart of inet(). Flow info and scope id stay zero, so a link-local address such
// as fe80::2 is expected without a %scope suffix.
struct vtrd_sockaddr inet6(const char *ip, uint16_t port)
{
    struct vtrd_sockaddr sa = {};
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sin6.sin6_addr);
    memcpy(sa.bytes, &sin6, sizeof(sin6));
    return sa;
}

// The packet counts 3, 4, 5 and 6 differ on purpose of place: a printer that swapped two counters
// would change the text. The offload and fabric counters are filled whatever the flags say, so a
// case without those flags also shows that the flags, not nonzero counters, bring out the lines.
// The truncated count stays zero.
struct vtrd_port port(uint16_t flags, uint16_t mtu, uint64_t in, uint64_t out)
{
    struct vtrd_port p = {};
    p.vtrPortFlags = flags;
    p.vtrPortMTU = mtu;
    p.vtrInputOctets = in;
    p.vtrInputPackets = 3;
    p.vtrOutputOctets = out;
    p.vtrOutputPackets = 4;
    p.vtrOffloadOctets = 2048;
    p.vtrOffloadPackets = 5;
    // 999 is under 1024 and is expected in plain bytes, while 2048 above becomes 2.00 KiB, so the
    // two optional lines cover both sides of the unit step.
    p.vtrFabricOctets = 999;
    p.vtrFabricPackets = 6;
    return p;
}

TEST(Print, PortShowsWhatIsSet)
{
    // The flag word packs the encapsulation in its low bits, the IP version from bit 3 and the
    // tunnel protocol from bit 6: 2 << 3 reads back as "IPv2". The ">" passed as prefix is
    // expected on the lines after the first but not on the first, which continues whatever the
    // caller has already written. The text ends without a newline, so the caller closes it.
    struct Case {
        struct vtrd_port port;
        const char *text;
    } cases[] = {
        {port(VTRD_ENCAP_ETHER, 0, 0, 0),
         "Encap: Ethernet\n>Rx bytes: 0 (0 B)  Rx packets: 3\n>Tx bytes: 0 (0 B)  Tx packets: 4"},
        // IP with its version, a tunnel protocol and an MTU.
        {port(VTRD_ENCAP_IP | 2 << 3 | VTRD_PROTO_VXLAN << 6, 1500, 1536, 1048576),
         "Encap: IPv2  Proto: 802.3/VXLAN  MTU: 1500\n"
         ">Rx bytes: 1536 (1.50 KiB)  Rx packets: 3\n"
         ">Tx bytes: 1048576 (1.00 MiB)  Tx packets: 4"},
        // Offload by the driver wins the label over XDP; the fabric line.
        {port(VTRD_ENCAP_RADIOTAP | VTRD_PORT_DRIVER_OFFLOAD | VTRD_PORT_XDP_OFFLOAD |
                  VTRD_PORT_FABRIC,
              0, 0, 0),
         "Encap: Radiotap\n>Rx bytes: 0 (0 B)  Rx packets: 3\n>Tx bytes: 0 (0 B)  Tx packets: 4\n"
         ">Off bytes: 2048 (2.00 KiB)  Off packets: 5\n>Fab bytes: 999 (999 B)  Fab packets: 6"},
        {port(VTRD_ENCAP_DOT11 | VTRD_PORT_XDP_OFFLOAD, 0, 0, 0),
         "Encap: IEEE 802.11\n>Rx bytes: 0 (0 B)  Rx packets: 3\n>Tx bytes: 0 (0 B)  Tx packets: 4\n"
         ">XDP bytes: 2048 (2.00 KiB)  XDP packets: 5"},
        // A device that dropped datagrams too big for its buffers.
        {[] {
             // port() has no parameter for this counter, so the case sets it on a copy. The other
             // cases leave it zero and expect no "Rx truncated" at all.
             struct vtrd_port p = port(VTRD_ENCAP_IP, 0, 0, 0);
             p.vtrInputTruncated = 2;
             return p;
         }(),
         "Encap: IP\n>Rx bytes: 0 (0 B)  Rx packets: 3  Rx truncated: 2\n"
         ">Tx bytes: 0 (0 B)  Tx packets: 4"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_port(&c.port, ">"); }), c.text);
}

TEST(Print, Device)
{
    struct vtrd_dev_mib mib = {};
    mib.vtrDevId = 7;
    strcpy(mib.vtrDevIfName, "eth0");
    mib.vtrDevRxQueues = 2;
    mib.vtrDevTxQueues = 3;
    // Driver texts fill their 32 bytes without a NUL: the bound stops them.
    memset(mib.vtrDevDriver, 'd', sizeof(mib.vtrDevDriver));
    strcpy(mib.vtrDevVersion, "1.0");
    mib.vtrDevPort = port(VTRD_ENCAP_IP, 1500, 0, 0);
    // Exactly 32 characters are expected, the full width of the driver field. A printer reading on
    // to the next NUL would run into the bytes behind it and fail the comparison.
    std::string d32(32, 'd');
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_device(&mib); }),
              "dev7        Iface: eth0\n"
              "            Driver: " + d32 + "  Ver: 1.0\n"
              "            Rx queues: 2  Tx queues: 3  Fabric port: 0\n"
              "            Encap: IP  MTU: 1500\n"
              "            Rx bytes: 0 (0 B)  Rx packets: 3\n"
              "            Tx bytes: 0 (0 B)  Tx packets: 4\n");

    // No interface name: no Iface line.  A name with a terminal escape and
    // a full 16-byte field prints escaped and bounded.
    mib.vtrDevIfName[0] = '\0';
    // The label is padded to 12 columns and "Driver: " takes 8 more, so the first 20 characters
    // are enough to show that the Iface line is gone and that Driver has moved up beside the
    // label.
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_device(&mib); }).substr(0, 20), "dev7        Driver: ");
    // The 16 bytes are "t", the escape byte, "[31m" and ten x, with no NUL among them, so only the
    // field's size can end the name.
    memcpy(mib.vtrDevIfName, "t\x1b[31mxxxxxxxxxxxx", 16);
    // 39 characters cover the whole first line: 12 for the label, 7 for "Iface: ", 19 for the
    // name, whose escape byte grows to the four characters \x1b, and the newline.
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_device(&mib); }).substr(0, 39),
              "dev7        Iface: t\\x1b[31mxxxxxxxxxx\n");
}

// One record is reused throughout: the cases change the address and sometimes the protocol, while
// name and counters stay. The order matters, since a case inherits what the one before it left.
TEST(Print, SocketByFamily)
{
    struct vtrd_sock_mib mib = {};
    strcpy(mib.vtrSockIfName, "wan0");
    mib.vtrSockRxOctets = 2048;
    mib.vtrSockRxPackets = 2;
    mib.vtrSockTxOctets = 10;
    mib.vtrSockTxPackets = 1;
    // Starts with a newline because the address part does not end its own line. The same tail is
    // then expected after each family's text.
    const std::string counters = "\n            Rx bytes: 2048 (2.00 KiB)  Rx packets: 2"
                                 "\n            Tx bytes: 10 (10 B)  Tx packets: 1\n";

    mib.vtrSockAddress = inet("10.0.0.1", 5000);
    mib.vtrSockProto = VTRD_PROTO_DOT11_UDP;
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_socket(&mib); }),
              "wan0        Inet: 10.0.0.1:5000  Proto: 802.11/UDP" + counters);

    // A GRE socket's port field is the protocol: the address alone.
    mib.vtrSockAddress = inet6("2001:db8::1", 47);
    // The brackets go together with the port: without ":47" behind it the address needs nothing to
    // set it apart.
    mib.vtrSockProto = VTRD_PROTO_GRE;
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_socket(&mib); }),
              "wan0        Inet: 2001:db8::1  Proto: 802.3/GRE" + counters);

    // With a port shown, the IPv6 address is bracketed so that its own colons cannot be confused
    // with the one before 6081.
    mib.vtrSockAddress = inet6("2001:db8::1", 6081);
    mib.vtrSockProto = VTRD_PROTO_GENEVE;
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_socket(&mib); }),
              "wan0        Inet: [2001:db8::1]:6081  Proto: 802.3/Geneve" + counters);

    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    // The hardware type alone selects the "Radiotap" text. The protocol is still Geneve from the
    // case above, and the expected line shows that it is not printed for a packet socket.
    sll.sll_hatype = 803;
    // Cleared first because sockaddr_ll is shorter than the sockaddr_in6 stored before it;
    // otherwise the tail of the old address would remain behind the new one.
    mib.vtrSockAddress = {};
    memcpy(mib.vtrSockAddress.bytes, &sll, sizeof(sll));
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_socket(&mib); }), "wan0        Type: Radiotap" + counters);

    struct sockaddr_xdp sxdp = {};
    sxdp.sxdp_family = AF_XDP;
    sxdp.sxdp_queue_id = 3;
    mib.vtrSockAddress = {};
    memcpy(mib.vtrSockAddress.bytes, &sxdp, sizeof(sxdp));
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_socket(&mib); }),
              "wan0        Type: XDP  Queue: 3" + counters);

    // An all-zero address has family 0 (AF_UNSPEC): neither address nor protocol is printed, but
    // the padded name and the counters still are.
    mib.vtrSockAddress = {};
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_socket(&mib); }), "wan0        " + counters);
}

// Covers a node with ports but no tunnel fields, then one with tunnel fields but no ports. Each
// record is otherwise zero, so each half also checks that the other's lines are left out.
TEST(Print, Node)
{
    struct vtrd_node_mib mib = {};
    mib.vtrNodeId = 12;
    mib.vtrNodeType = VTRD_NODE_NULL;
    mib.vtrNodePort[0] = port(VTRD_ENCAP_ETHER, 0, 0, 0);
    mib.vtrNodePort[2] = port(VTRD_ENCAP_IP, 1400, 0, 0);
    // Slot 2 names a device and gets a "Device:" line with the encapsulation moved below it; slot
    // 0 has device 0 and puts the encapsulation right after its index. Slot 1 is zero and is
    // skipped, without renumbering slot 2.
    mib.vtrNodeDevice[2] = 9;
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_node(&mib); }),
              "node12      Type: Null\n"
              "            [0] Encap: Ethernet\n"
              "                Rx bytes: 0 (0 B)  Rx packets: 3\n"
              "                Tx bytes: 0 (0 B)  Tx packets: 4\n"
              "            [2] Device: dev9\n"
              "                Encap: IP  MTU: 1400\n"
              "                Rx bytes: 0 (0 B)  Rx packets: 3\n"
              "                Tx bytes: 0 (0 B)  Tx packets: 4\n");

    struct vtrd_node_mib tunnel = {};
    tunnel.vtrNodeId = 3;
    tunnel.vtrNodeType = VTRD_NODE_VXLAN;
    const uint8_t bssid[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
    memcpy(tunnel.vtrNodeBSSID, bssid, 6);
    tunnel.vtrNodeLocal = inet("10.0.0.1", 4789);
    // Local is IPv4 and peer is IPv6, so each address must be formatted by its own family and not
    // by that of the other.
    tunnel.vtrNodePeer = inet6("fe80::2", 4789);
    // 0x7f is the DEL control character. It lies above the printable ASCII range, so an escape
    // that tested only for bytes below 0x20 would let it through.
    strcpy(tunnel.vtrNodeIfName, "wl\x7f");
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_node(&tunnel); }),
              "node3       Type: VXLAN\n"
              "            BSSID: 02:aa:00:00:00:01\n"
              "            Inet: 10.0.0.1:4789\n"
              "            Peer: [fe80::2]:4789\n"
              "            Iface: wl\\x7f\n");
}

TEST(Print, Flow)
{
    struct vtrd_flow_mib mib = {};
    // An ASSERT, because the later comparisons start with this id. Parsing and printing must give
    // back the same text.
    ASSERT_EQ(vantreld_flow_id_parse("020a0b0c0d0e-020102030405", &mib.vtrFlowId), 0);
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t client[6] = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
    memcpy(mib.vtrFlowBSSID, bssid, 6);
    memcpy(mib.vtrClientMAC, client, 6);
    const std::string head = "020a0b0c0d0e-020102030405  BSSID: 00:11:22:33:44:55 "
                             "MAC: 66:77:88:99:aa:bb";
    // With no addresses and no ports the record is a single line, ended by the newline alone.
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_flow(&mib); }), head + "\n");

    // The indent for counters inside a port slot. Dropping its last four characters gives the
    // indent for addresses and slot labels, 27 columns: the 25-character id plus two spaces, right
    // below "BSSID". The four are the width of "[1] ".
    const std::string in = "\n                               ";
    inet_pton(AF_INET, "192.168.1.20", &mib.vtrFlowInet);
    mib.vtrFlowInet6Count = 9; // more than the record holds: eight are shown
    for (int i = 0; i < 8; i++)
        inet_pton(AF_INET6, ("2001:db8::" + std::to_string(i + 1)).c_str(), mib.vtrFlowInet6[i]);
    // Slot 0 stays zero and prints nothing, so the label "[1]" has to come from the array index
    // and not from a running count.
    mib.vtrFlowPort[1] = port(VTRD_ENCAP_DOT11, 0, 0, 0);
    std::string expected = head + in.substr(0, in.size() - 4) + "Inet: 192.168.1.20";
    for (int i = 0; i < 8; i++)
        expected += in.substr(0, in.size() - 4) + "Inet6: 2001:db8::" + std::to_string(i + 1);
    expected += in.substr(0, in.size() - 4) + "[1] Encap: IEEE 802.11" + in +
                "Rx bytes: 0 (0 B)  Rx packets: 3" + in + "Tx bytes: 0 (0 B)  Tx packets: 4\n";
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_flow(&mib); }), expected);
}

TEST(Print, MempoolAndSites)
{
    struct mempool_info info = {};
    strcpy(info.memName, "packet");
    info.memObjectSize = 2184;
    info.memBlockSize = 561152;
    info.memPoolSize = 561152;
    info.memPageSize = 4096;
    info.memHugeSize = 2097152;
    // The figures fit together: 256 objects of 2184 bytes take 559104 of the block's 561152, and
    // the block is 137 pages of 4096. The two page counters are left unset and are still printed,
    // as 0.
    info.memBlockObjects = 256;
    info.memUsedObjects = 32;
    info.memMallocBytes = 561152;
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_mempool(&info); }),
              "packet {\n"
              "    object size:   2184\n"
              "    block size:    561152\n"
              "    pool size:     561152\n"
              "    page size:     4096\n"
              "    huge size:     2097152\n"
              "    block objects: 256\n"
              "    used objects:  32\n"
              "    mmap pages:    0\n"
              "    huge pages:    0\n"
              "    malloc bytes:  561152\n"
              "}\n");

    struct mempool_site site = {};
    strcpy(site.memAllocFile, "vtrd_udpip.cpp");
    site.memAllocLine = 213;
    site.memAllocCount = 10;
    site.memReleaseCount = 7;
    // The last column is the difference of the two counts, 10 - 7 = 3 objects still held from this
    // site.
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_mempool_site(&site); }), "vtrd_udpip.cpp:213:  +10  -7   3\n");
}

TEST(Print, Quota)
{
    // The three values are rate, burst and volume. Rates scale by 1000 (1000000 is 1.00 Mbps),
    // byte amounts by 1024 (1536 is 1.50 KiB). Each printed piece brings its own trailing space,
    // hence the blank before the newline that "unlimited" does not have. A volume without a rate
    // is enough to count as a limit.
    struct Case {
        struct vtrd_limit limit;
        const char *text;
    } cases[] = {
        {{0, 0, 0}, "Input unlimited\n"},
        {{1000000, 1536, 0}, "Input 1.00 Mbps burst 1.50 KiB \n"},
        // A burst without a rate is not shown.
        {{0, 1536, 0}, "Input unlimited\n"},
        {{0, 0, 2097152}, "Input volume 2.00 MiB \n"},
        {{500, 0, 10}, "Input 500 bps volume 10 B \n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_quota(&c.limit, "Input"); }), c.text);
}

TEST(Print, ChainOwnPortsFirst)
{
    // The fields read as node, peer node, port, peer port: {3, 5, 2, 0} becomes "node3:2 <->
    // node5:0". Node 0 stands for the chain's own ports and prints as a bare "[0]". Its link comes
    // second here, so printing in array order would fail.
    const struct vantreld_link links[] = {
        {3, 5, 2, 0, {}},
        {0, 3, 0, 1, {}},
    };
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_chain(links, 2); }),
              "[0] <-> node3:1\nnode3:2 <-> node5:0\n");
    // A count of zero prints nothing, even though the array passed holds links.
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_chain(links, 0); }), "");
}

TEST(Print, TcpipRecord)
{
    uint32_t r[32] = {};
    // The 32 words form two IP blocks of 14, each led by its version (4 at word 0, 6 at word 14),
    // and four TCP counters from word 28.
    r[0] = 4;
    // Each value gives away its index, 100 + i, so the expected text doubles as a map of the
    // record. The printed order is not the stored one: "IP Input Delivers" comes third but shows
    // 109, word 9.
    for (int i = 1; i < 14; i++)
        r[i] = 100 + i;
    r[14] = 6;
    // Only the first counter of the IPv6 block is set. The zeros after it must still be printed,
    // and the 7 must not land among the IPv4 lines.
    r[15] = 7;
    r[28] = 1;
    r[29] = 2;
    r[30] = 3;
    r[31] = 4;
    std::string text = testsupport::stdout_of([&] { vtr_print_tcpip(r); });
    EXPECT_EQ(text, "    IP Input Packets: 101\n"
                    "     IP Input Octets: 102\n"
                    "   IP Input Delivers: 109\n"
                    "   IP Input Discards: 108\n"
                    "    IP Header Errors: 103\n"
                    "   IP Address Errors: 104\n"
                    "   IP Unknown Protos: 105\n"
                    "    IP Short Packets: 106\n"
                    "   IP Reasm Failures: 107\n"
                    "   IP Output Packets: 110\n"
                    "    IP Output Octets: 113\n"
                    "  IP Output Delivers: 112\n"
                    "  IP Output Discards: 111\n"
                    "  IPv6 Input Packets: 7\n"
                    "   IPv6 Input Octets: 0\n"
                    " IPv6 Input Delivers: 0\n"
                    " IPv6 Input Discards: 0\n"
                    "  IPv6 Header Errors: 0\n"
                    " IPv6 Address Errors: 0\n"
                    " IPv6 Unknown Protos: 0\n"
                    "  IPv6 Short Packets: 0\n"
                    " IPv6 Reasm Failures: 0\n"
                    " IPv6 Output Packets: 0\n"
                    "  IPv6 Output Octets: 0\n"
                    "IPv6 Output Delivers: 0\n"
                    "IPv6 Output Discards: 0\n"
                    "  TCP Input Segments: 1\n"
                    " TCP Output Segments: 2\n"
                    "   TCP Passive Opens: 3\n"
                    "    TCP Input Errors: 4\n");
    // A block of another version prints nothing.
    r[0] = 5;
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_tcpip_ip(r); }), "");
}

TEST(Print, IpStats)
{
    struct inet_stats s = {};
    // The version is an enumeration and not the protocol number: 2 prints as 6 here, and 1 prints
    // as 4 further down.
    s.version = 2;
    s.ifindex = 0; // no interface
    // Above the 32-bit limit of 4294967295, so a counter cut to 32 bits on its way to the text
    // would show up.
    s.in_receives = 5000000000ull;
    s.in_hdr_errors = 1;
    s.out_octets = 77;
    std::string text = testsupport::stdout_of([&] { vtr_print_ip_stats(&s); });
    EXPECT_EQ(text, "          IP Version: 6\n"
                    "           Interface: -\n"
                    "         In Receives: 5000000000\n"
                    "           In Octets: 0\n"
                    "           In Errors: 1\n"
                    "        In Truncated: 0\n"
                    "      In Reasm Reqds: 0\n"
                    "        In Reasm OKs: 0\n"
                    "      In Reasm Fails: 0\n"
                    "         In Discards: 0\n"
                    "         In Delivers: 0\n"
                    "        Out Requests: 0\n"
                    "        Out Discards: 0\n"
                    "      Out Frag Reqds: 0\n"
                    "        Out Frag OKs: 0\n"
                    "      Out Frag Fails: 0\n"
                    "    Out Frag Creates: 0\n"
                    "       Out Transmits: 0\n"
                    "          Out Octets: 77\n"
                    "  Discontinuity Time: -\n");

    // A time since the discontinuity, measured on the monotonic clock.
    time_update();
    s.version = 1;
    // Index 1 is the loopback interface in a Linux network namespace, so the index must be
    // resolved to the name "lo".
    s.ifindex = 1;
    // Taken from time_now, which time_update() has just refreshed; with a stale clock the age
    // would not come out as 90 seconds. The zero in the first half of the test stood for no
    // discontinuity and printed "-".
    s.discontinuity_time = uint32_t(time_now.tv_sec - 90);
    text = testsupport::stdout_of([&] { vtr_print_ip_stats(&s); });
    EXPECT_NE(text.find("          IP Version: 4\n           Interface: lo\n"), std::string::npos);
    char since[48];
    // The expected text comes from the same formatter, so this checks the age that is computed and
    // where it is printed, not the wording of a duration.
    format_duration(90, 58, since, sizeof(since));
    EXPECT_NE(text.find(std::string("  Discontinuity Time: ") + since + "\n"), std::string::npos)
        << text;
}

TEST(Print, XdpFlowEntry)
{
    struct vtrd_xdp_flow f = {};
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(f.mac, mac, 6);
    f.options = VTRD_XDP_FRAGMENT | VTRD_XDP_SEQUENCE;
    // Type and ports are held in network order, as in the packet, while the MTU and device below
    // are plain host integers. Mixing them up would print 4000 as 40975 on a little-endian
    // machine.
    f.type = htons(0x0800);
    f.sport = htons(4000);
    f.dport = htons(5000);
    f.mtu = 1400;
    f.device = 7;
    // An IPv4 address fills only the first four bytes of a field that also has room for an IPv6
    // one. The type decides how many of them are read.
    inet_pton(AF_INET, "10.1.0.1", f.saddr);
    inet_pton(AF_INET, "10.1.0.2", f.daddr);
    f.packets = 9;
    f.input = 900;
    f.output = 950;
    const uint8_t key[12] = {1, 2, 3, 4, 5, 6, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
    // The device map is not pinned here: the slot's name stays empty.
    EXPECT_EQ(testsupport::stdout_of([&] { vtr_print_xdp_flow(key, &f); }),
              "  [key]: 01:02:03:04:05:06:0a:0b:0c:0d:0e:0f\n"
              "     mac: 02:00:00:00:00:01\n"
              "   shost: 00:00:00:00:00:00\n"
              "   dhost: 00:00:00:00:00:00\n"
              "    type: 0800\n"
              "     mtu: 1400\n"
              "   sport: 4000\n"
              "   dport: 5000\n"
              "   saddr: 10.1.0.1\n"
              "   daddr: 10.1.0.2\n"
              "  device: 7 ()\n"
              " options: fragment sequence\n"
              " packets: 9\n"
              "   input: 900\n"
              "  output: 950\n");
    // IPv6 addresses; an unknown type shows none.
    f.type = htons(0x86DD);
    // Overwrites the source only. The destination still holds the IPv4 bytes, which is why the
    // check below looks at saddr alone.
    inet_pton(AF_INET6, "2001:db8::5", f.saddr);
    f.options = 0;
    std::string text = testsupport::stdout_of([&] { bpf_xdp_flow_print(stdout, &f); });
    EXPECT_NE(text.find("   saddr: 2001:db8::5\n"), std::string::npos);
    // With no option set the line ends directly at the colon: each option word brings its own
    // leading space.
    EXPECT_NE(text.find(" options:\n"), std::string::npos);
    f.type = htons(0x0806);
    text = testsupport::stdout_of([&] { bpf_xdp_flow_print(stdout, &f); });
    // The addresses are still in the record, but the type selects no format for them. Both labels
    // stay, with their trailing space and no value.
    EXPECT_NE(text.find("   saddr: \n   daddr: \n"), std::string::npos);
}

} // namespace
