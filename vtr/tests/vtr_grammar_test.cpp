// The command grammar: every form into its request record, the lexer's
// context (string and module-list modes, one word giving several tokens),
// and the refusals of values that do not fit their fields.
#include "vtr/vtr_request.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/log.h"

namespace
{

using Words = std::vector<std::string>;

// Splits at blanks; a case that needs a word with blanks lists its words.
Words split(const std::string &text)
{
    // Extraction skips whitespace, so several blanks in a row never give an empty word and empty
    // text gives an empty list. A case that needs "" as a word therefore lists its words itself.
    Words w;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        w.push_back(word);
    return w;
}

// Hands the words to vtr_parse as main would and returns its result, 0 or -1. The writable copies
// are gone when this returns, while the tests read the request afterwards, so text in the request
// must not point into argv.
int parse(const Words &words, struct vtr_request *req)
{
    std::vector<std::string> copy = words;
    // The program name takes argv[0], so an empty word list still arrives with a count of 1. No
    // null pointer closes the array; the count alone marks its end.
    std::vector<char *> argv{const_cast<char *>("vtr")};
    // The loop variable must be a reference: data() then points into `copy`, which outlives the
    // call. Taken by value, each pointer would dangle after its round.
    for (auto &w : copy)
        argv.push_back(w.data());
    return vtr_parse(int(argv.size()), argv.data(), req);
}

struct vtrd_flow_id flow_id(const char *text)
{
    struct vtrd_flow_id id = {};
    // EXPECT, not ASSERT, because ASSERT can only return from a void function. A text that does
    // not parse is recorded as a failure and the caller still gets an id back.
    EXPECT_EQ(vantreld_flow_id_parse(text, &id), 0) << text;
    return id;
}

// Twelve bytes in hex, six on each side of the hyphen. The xdp entry case counts on this length
// when it expects a key_len of 12.
constexpr const char *FLOW = "020a0b0c0d0e-020102030405";
const uint8_t MAC_A[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t MAC_B[6] = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};

// The port sits at offset 2 in both sockaddr_in and sockaddr_in6, so one read serves both
// families. It is in network order: 5000 is 0x1388, stored as the bytes 13 88, and ntohs restores
// it on any host.
uint16_t port_of(const struct vtrd_sockaddr &sa)
{
    uint16_t be;
    memcpy(&be, sa.bytes + 2, 2);
    return ntohs(be);
}

// The address starts at offset 4 in a sockaddr_in but at offset 8 in a sockaddr_in6, where the
// flow information comes between port and address. Any other family gives an empty string, which
// fails a comparison with a real address.
std::string ip_of(const struct vtrd_sockaddr &sa)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.family == AF_INET)
        inet_ntop(AF_INET, sa.bytes + 4, text, sizeof(text));
    else if (sa.family == AF_INET6)
        inet_ntop(AF_INET6, sa.bytes + 8, text, sizeof(text));
    return text;
}

// Compares the whole struct byte for byte with the id parsed from the text. If the text itself is
// bad, flow_id has already recorded that as a failure of its own.
bool same_id(const struct vtrd_flow_id &a, const char *text)
{
    struct vtrd_flow_id b = flow_id(text);
    return memcmp(&a, &b, sizeof(a)) == 0;
}

using Check = std::function<void(const struct vtr_request &)>;

// One row of the table: the words, the request kind they must give, and a look at the fields. A
// null check means that the kind is all the row tests.
struct Case {
    Words words;
    uint32_t kind;
    Check check;
};

// `prefix` and `n` copies of `c`, built by appending: GCC's -O3 flow
// analysis sees a false overlap in a concatenation of temporaries.
std::string padded(const char *prefix, size_t n, char c)
{
    std::string s(prefix);
    s.append(n, c);
    return s;
}

// Puts the flow id in place of the %s in a command, to be split afterwards. `fmt` is a true printf
// format, so a literal percent sign in a new case must be doubled, and the result is cut at 511
// characters.
std::string w(const char *fmt, const char *flow = FLOW)
{
    char buf[512];
    snprintf(buf, sizeof(buf), fmt, flow);
    return buf;
}

TEST(Grammar, FormsFillTheRequest)
{
    // Interface names are resolved while parsing, and an unknown one gives index 0. If lo were
    // missing, the rows that use it could not be told from those for unknown names, so the test
    // stops here.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    // Checks that compare with `lo` capture it by reference, which holds because the table and the
    // index both live until the end of this test. A table moved out to static storage would need
    // the value copied.
    std::vector<Case> cases = {
        {split("configure"), VTR_CONFIGURE, nullptr},
        {split("commit"), VTR_COMMIT, nullptr},
        {split("check"), VTR_CHECK, nullptr},
        {split("info lo"), VTR_INFO,
         [&](auto &r) {
             EXPECT_EQ(r.u.info.ifindex, lo);
             // A band left out is UINT32_MAX and not 0, so it cannot be confused with a request
             // for band 0.
             EXPECT_EQ(r.u.info.band, UINT32_MAX);
         }},
        // An interface that does not exist parses, with index 0.
        {split("info nosuch0 band 2"), VTR_INFO,
         [](auto &r) {
             EXPECT_EQ(r.u.info.ifindex, 0u);
             EXPECT_EQ(r.u.info.band, 2u);
         }},
        {split("show modules"), VTR_SHOW_MODULES, nullptr},
        {split("show log"), VTR_SHOW_LOG, nullptr},
        {split("tune log level 3"), VTR_TUNE_LOG,
         [](auto &r) {
             EXPECT_EQ(r.u.log.level, 3);
             // Giving a level selects no modules, so the affected mask is empty. The module forms
             // below do the reverse and leave the level at -1.
             EXPECT_EQ(r.u.log.affected, 0u);
         }},
        {split("tune log level 5"), VTR_TUNE_LOG, [](auto &r) { EXPECT_EQ(r.u.log.level, 5); }},
        {split("tune log module vantreld"), VTR_TUNE_LOG,
         [](auto &r) {
             EXPECT_EQ(r.u.log.level, -1);
             EXPECT_EQ(r.u.log.set, 1u);
             // `affected` holds the bits that may change and `set` their new values. A list
             // without a sign replaces the whole selection: bit 0 goes on and, since the mask
             // covers all modules, the others go off.
             EXPECT_EQ(r.u.log.affected, LOG_MODULE_MASK);
         }},
        {split("tune log module + vantreld covrad"), VTR_TUNE_LOG,
         [](auto &r) {
             // With a plus sign only the named modules are affected: bits 0 and 1 make 3 in both
             // masks, and other modules keep their state.
             EXPECT_EQ(r.u.log.set, 3u);
             EXPECT_EQ(r.u.log.affected, 3u);
         }},
        // The sign may stand in the name's word.
        {split("tune log module -vantreld"), VTR_TUNE_LOG,
         [](auto &r) {
             // With a minus sign the bit is in `affected` but not in `set`, so vantreld is
             // switched off and nothing else changes.
             EXPECT_EQ(r.u.log.set, 0u);
             EXPECT_EQ(r.u.log.affected, 1u);
         }},
        {split("tune log trace"), VTR_TUNE_LOG,
         [](auto &r) {
             EXPECT_EQ(r.u.log.level, -1);
             // The OR is zero only if both masks are, so a single check shows that the trace form
             // touches no module.
             EXPECT_EQ(r.u.log.set | r.u.log.affected, 0u);
             EXPECT_EQ(memcmp(r.u.log.trace, "\0\0\0\0\0\0", 6), 0);
         }},
        {split("tune log trace 00:11:22:33:44:55"), VTR_TUNE_LOG,
         [](auto &r) { EXPECT_EQ(memcmp(r.u.log.trace, MAC_A, 6), 0); }},
        {split("show memory packet"), VTR_SHOW_MEMORY,
         [](auto &r) { EXPECT_STREQ(r.u.name, "packet"); }},
        // String mode takes the next word whole, delimiters and all.
        {split("show memory vtrd_ctl.cpp:vtrd_group"), VTR_SHOW_MEMORY,
         [](auto &r) { EXPECT_STREQ(r.u.name, "vtrd_ctl.cpp:vtrd_group"); }},
        {split("dump memory"), VTR_DUMP_MEMORY, nullptr},
        {split("add dev lo encap udpip"), VTR_ADD_DEVICE,
         [&](auto &r) {
             EXPECT_EQ(r.u.dev.vtrDevId, lo);
             EXPECT_EQ(r.u.dev.vtrDevPort.vtrPortFlags, VTRD_ENCAP_IP);
         }},
        {split("add dev nosuch0 encap radiotap"), VTR_ADD_DEVICE,
         [](auto &r) {
             // An unknown name is accepted as long as it could be an interface name; the
             // sixteen-character one in the refusal test is not.
             EXPECT_EQ(r.u.dev.vtrDevId, 0u);
             EXPECT_EQ(r.u.dev.vtrDevPort.vtrPortFlags, VTRD_ENCAP_RADIOTAP);
         }},
        {split("remove dev3"), VTR_REMOVE_DEVICE, [](auto &r) { EXPECT_EQ(r.u.device, 3u); }},
        {split("show lo"), VTR_SHOW_DEVICE, [&](auto &r) { EXPECT_EQ(r.u.device, lo); }},
        {split("dump devices"), VTR_DUMP_DEVICES, nullptr},
        {split("add sock 10.0.0.1:5000 proto udp dev2"), VTR_ADD_SOCKET,
         [](auto &r) {
             EXPECT_EQ(r.u.sock.vtrSockAddress.family, AF_INET);
             EXPECT_EQ(ip_of(r.u.sock.vtrSockAddress), "10.0.0.1");
             EXPECT_EQ(port_of(r.u.sock.vtrSockAddress), 5000);
             EXPECT_EQ(r.u.sock.vtrSockProto, VTRD_PROTO_DOT11_UDP);
             EXPECT_EQ(r.u.sock.vtrSockDevice, 2u);
         }},
        // "native", as the usage text names it, is "udp".
        {split("add sock 10.0.0.1:5000 proto native dev2"), VTR_ADD_SOCKET,
         [](auto &r) { EXPECT_EQ(r.u.sock.vtrSockProto, VTRD_PROTO_DOT11_UDP); }},
        {split("add sock 10.0.0.1 proto native dev2"), VTR_ADD_SOCKET,
         [](auto &r) {
             // For this protocol a missing port is no error and stays 0, unlike `add tunnel`,
             // which is refused without one.
             EXPECT_EQ(port_of(r.u.sock.vtrSockAddress), 0);
             EXPECT_EQ(r.u.sock.vtrSockProto, VTRD_PROTO_DOT11_UDP);
         }},
        {split("add sock 10.0.0.1 proto gre dev2"), VTR_ADD_SOCKET,
         [](auto &r) {
             // GRE has no ports, so adding leaves the field 0 and names the protocol in
             // vtrSockProto. The remove request further down has just an address to fill, and
             // there the same word puts 47 in the port field.
             EXPECT_EQ(port_of(r.u.sock.vtrSockAddress), 0);
             EXPECT_EQ(r.u.sock.vtrSockProto, VTRD_PROTO_GRE);
         }},
        {split("add sock [fe80::1]:6081 proto geneve dev2"), VTR_ADD_SOCKET,
         [](auto &r) {
             EXPECT_EQ(r.u.sock.vtrSockAddress.family, AF_INET6);
             // The brackets only separate address and port and are not kept. Without them the last
             // group of an IPv6 address could be read as a port, which is why the refusal test has
             // such a form.
             EXPECT_EQ(ip_of(r.u.sock.vtrSockAddress), "fe80::1");
             EXPECT_EQ(port_of(r.u.sock.vtrSockAddress), 6081);
             EXPECT_EQ(r.u.sock.vtrSockProto, VTRD_PROTO_GENEVE);
         }},
        {split("remove sock 10.0.0.1 proto gre"), VTR_REMOVE_SOCKET,
         [](auto &r) { EXPECT_EQ(port_of(r.u.sockaddr), 47); }},
        {split("show sock 10.0.0.1:4789"), VTR_SHOW_SOCKET,
         [](auto &r) { EXPECT_EQ(port_of(r.u.sockaddr), 4789); }},
        {split("show sock ethernet dev5"), VTR_SHOW_SOCKET,
         [](auto &r) {
             // The address bytes hold a complete sockaddr_ll here, so port_of and ip_of do not
             // apply. It is copied out because a byte array need not be aligned for the struct.
             struct sockaddr_ll sll;
             memcpy(&sll, r.u.sockaddr.bytes, sizeof(sll));
             EXPECT_EQ(sll.sll_family, AF_PACKET);
             EXPECT_EQ(sll.sll_ifindex, 5);
             EXPECT_EQ(sll.sll_protocol, 0);
         }},
        {split("dump sockets"), VTR_DUMP_SOCKETS, nullptr},
        {split("add vxlan 10.0.0.2"), VTR_ADD_NODE,
         [](auto &r) {
             EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_VXLAN);
             EXPECT_EQ(r.u.node.mib.vtrNodeFlags, VTRD_NODE_PROMISC);
             // No port was given, so the one registered for VXLAN is filled in; Geneve gets 6081
             // in the same way below. A port in the command wins, as with 6000 in the next case.
             EXPECT_EQ(port_of(r.u.node.mib.vtrNodePeer), 4789);
             EXPECT_EQ(r.u.node.mib.vtrNodeTypeWord, 0u);
         }},
        {split("add geneve [fe80::1]:6000 vni 7"), VTR_ADD_NODE,
         [](auto &r) {
             EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_GENEVE);
             EXPECT_EQ(r.u.node.mib.vtrNodePeer.family, AF_INET6);
             EXPECT_EQ(port_of(r.u.node.mib.vtrNodePeer), 6000);
             // The network identifier travels in vtrNodeTypeWord, which stays 0 when `vni` is left
             // out, as in the VXLAN case above.
             EXPECT_EQ(r.u.node.mib.vtrNodeTypeWord, 7u);
         }},
        {split("add geneve 10.0.0.3"), VTR_ADD_NODE,
         [](auto &r) { EXPECT_EQ(port_of(r.u.node.mib.vtrNodePeer), 6081); }},
        {split("add tunnel 10.0.0.2:5000"), VTR_ADD_NODE,
         [](auto &r) {
             EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_TUNNEL);
             EXPECT_EQ(port_of(r.u.node.mib.vtrNodePeer), 5000);
         }},
        {split("add gre 10.0.0.2"), VTR_ADD_NODE,
         [](auto &r) {
             EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_GRE);
             EXPECT_EQ(port_of(r.u.node.mib.vtrNodePeer), 0);
         }},
        {split("add pmtu fe80::2"), VTR_ADD_NODE,
         [](auto &r) { EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_PMTU); }},
        {split("add radio lo"), VTR_ADD_NODE,
         [&](auto &r) {
             EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_RADIO);
             // The radio's interface index goes into vtrNodeParam2, while a filter's bindings go
             // into vtrNodeDevice, indexed by port.
             EXPECT_EQ(r.u.node.mib.vtrNodeParam2, lo);
         }},
        {split("add service 00:11:22:33:44:55"), VTR_ADD_NODE,
         [](auto &r) {
             EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_SERVICE);
             EXPECT_EQ(memcmp(r.u.node.mib.vtrNodeBSSID, MAC_A, 6), 0);
         }},
        {split("add station 00-11-22-33-44-55"), VTR_ADD_NODE,
         [](auto &r) { EXPECT_EQ(memcmp(r.u.node.mib.vtrNodeBSSID, MAC_A, 6), 0); }},
        {split("add policer"), VTR_ADD_NODE,
         [](auto &r) { EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_POLICER); }},
        {split("add shaper"), VTR_ADD_NODE,
         [](auto &r) { EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_SHAPER); }},
        {split("add breakout"), VTR_ADD_NODE,
         [](auto &r) { EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_BREAKOUT); }},
        // The first binding of a port wins; the device is stored plain.
        {split("add filter bind :0/dev7 :0/dev8 :1/lo"), VTR_ADD_NODE,
         [&](auto &r) {
             EXPECT_EQ(r.u.node.mib.vtrNodeType, VTRD_NODE_FILTER);
             // Port 0 is bound twice and keeps 7; the later dev8 is dropped without an error.
             EXPECT_EQ(r.u.node.mib.vtrNodeDevice[0], 7u);
             EXPECT_EQ(r.u.node.mib.vtrNodeDevice[1], lo);
         }},
        {split("add route :0/node3:1 node3:0/:1"), VTR_ADD_NODE,
         [](auto &r) {
             // The checks below index the array, so a wrong count must stop them. ASSERT returns
             // from this lambda only: the loop goes on and still frees the request.
             ASSERT_EQ(r.u.node.num_links, 2u);
             const struct vantreld_link *l = r.u.node.links;
             // In `:0/node3:1` the left side names no node, which gives node 0 with port 0, and
             // the right side gives node 3 with port 1. The second link is written the other way
             // round, so swapped sides would show.
             EXPECT_EQ(l[0].node1, 0u);
             EXPECT_EQ(l[0].node2, 3u);
             EXPECT_EQ(l[0].port1, 0);
             EXPECT_EQ(l[0].port2, 1);
             EXPECT_EQ(l[1].node1, 3u);
             EXPECT_EQ(l[1].node2, 0u);
             EXPECT_EQ(l[1].port1, 0);
             EXPECT_EQ(l[1].port2, 1);
         }},
        {split("remove node4"), VTR_REMOVE_NODE, [](auto &r) { EXPECT_EQ(r.u.node_id, 4u); }},
        {split("show node4294967295"), VTR_SHOW_NODE,
         [](auto &r) { EXPECT_EQ(r.u.node_id, UINT32_MAX); }},
        {split("dump nodes"), VTR_DUMP_NODES, nullptr},
        {split("add flow bssid 00:11:22:33:44:55 sta 66:77:88:99:aa:bb node1"), VTR_ADD_FLOW,
         [](auto &r) {
             EXPECT_EQ(r.u.flow.vtrFlowNode, 1u);
             EXPECT_EQ(memcmp(r.u.flow.vtrFlowBSSID, MAC_A, 6), 0);
             EXPECT_EQ(memcmp(r.u.flow.vtrClientMAC, MAC_B, 6), 0);
             // The client here is a unicast address, with the lowest bit of its first byte clear.
             // The next case has 01 in that byte, a group address, and the flags grow by 0x78 to
             // 0x0079.
             EXPECT_EQ(r.u.flow.vtrFlowFlags, 0x0001);
             // The command has no place for an id, so the request carries a zero one.
             EXPECT_TRUE(vantreld_flow_id_is_zero(&r.u.flow.vtrFlowId));
         }},
        // A group client: multicast and broadcast classes 3.
        {split("add flow bssid 00:11:22:33:44:55 sta 01:00:5e:00:00:01 node1"), VTR_ADD_FLOW,
         [](auto &r) { EXPECT_EQ(r.u.flow.vtrFlowFlags, 0x0079); }},
        {{"remove", "flow", FLOW}, VTR_REMOVE_FLOW,
         [](auto &r) { EXPECT_TRUE(same_id(r.u.flow_id, FLOW)); }},
        {{"show", "flow", FLOW}, VTR_SHOW_FLOW, nullptr},
        {split("dump flows"), VTR_DUMP_FLOWS, nullptr},
        {{"show", "xdp", "/sys/fs/bpf/udpip_to_radio", "entry", FLOW}, VTR_SHOW_XDP_ENTRY,
         [](auto &r) {
             // The form of the key decides its length: a flow id gives 12 bytes and a MAC address,
             // as in the next case, 6. Anything that reads the key must go by key_len.
             EXPECT_EQ(r.u.xdp.key_len, 12u);
             EXPECT_STREQ(r.u.xdp.path, "/sys/fs/bpf/udpip_to_radio");
             struct vtrd_flow_id id = flow_id(FLOW);
             EXPECT_EQ(memcmp(r.u.xdp.key, &id, 12), 0);
         }},
        {split("show xdp /x entry 00:11:22:33:44:55"), VTR_SHOW_XDP_ENTRY,
         [](auto &r) {
             EXPECT_EQ(r.u.xdp.key_len, 6u);
             EXPECT_EQ(memcmp(r.u.xdp.key, MAC_A, 6), 0);
         }},
        {split("dump xdp /sys/fs/bpf/radio_to_udpip"), VTR_DUMP_XDP,
         [](auto &r) { EXPECT_STREQ(r.u.name, "/sys/fs/bpf/radio_to_udpip"); }},
        {split("show dev3 inet"), VTR_SHOW_INET, [](auto &r) { EXPECT_EQ(r.u.device, 3u); }},
        {split("show dev3 inet6"), VTR_SHOW_INET6, nullptr},
        {split("show dev3 phy"), VTR_SHOW_PHY, nullptr},
        {split("tune dev3 phy channel 36"), VTR_TUNE_CHANNEL,
         [](auto &r) {
             EXPECT_EQ(r.u.channel.ifindex, 3u);
             EXPECT_EQ(r.u.channel.channel, 36u);
         }},
        {split("show node3 mac"), VTR_SHOW_NODE_MAC, nullptr},
        {split("show node3 chain"), VTR_SHOW_CHAIN, nullptr},
        {split("show node3 redirect"), VTR_SHOW_REDIRECT, nullptr},
        {split(w("show node3 flow %s mac")), VTR_SHOW_FLOW_MAC,
         [](auto &r) {
             EXPECT_EQ(r.u.node_flow.node_id, 3u);
             EXPECT_TRUE(same_id(r.u.node_flow.flow_id, FLOW));
         }},
        {split(w("show node3 flow %s limits")), VTR_SHOW_LIMITS, nullptr},
        {split(w("show node3 flow %s rules")), VTR_SHOW_RULES, nullptr},
        {split(w("show node3 flow %s url")), VTR_SHOW_URL, nullptr},
        {split(w("tune flow %s resequence 1")), VTR_TUNE_FLOW,
         [](auto &r) {
             EXPECT_EQ(r.u.tune.setting, VTR_FLOW_RESEQUENCE);
             EXPECT_EQ(r.u.tune.value, 1u);
         }},
        {split(w("tune flow %s isolation y")), VTR_TUNE_FLOW,
         [](auto &r) {
             EXPECT_EQ(r.u.tune.setting, VTR_FLOW_ISOLATION);
             // The setting is kept as 0 or 1, whatever was typed: y and 5 both give 1 and N gives
             // 0. The full word "yes" is not accepted.
             EXPECT_EQ(r.u.tune.value, 1u);
         }},
        {split(w("tune flow %s isolation 5")), VTR_TUNE_FLOW,
         [](auto &r) { EXPECT_EQ(r.u.tune.value, 1u); }},
        {split(w("tune flow %s isolation N")), VTR_TUNE_FLOW,
         [](auto &r) { EXPECT_EQ(r.u.tune.value, 0u); }},
        {split(w("tune node3 flow %s limit in rate 0.5 kbps")), VTR_LIMIT_RATE,
         [](auto &r) {
             EXPECT_EQ(r.u.node_flow.limit.direction, 0u);
             // Rates use decimal units, and the fraction is applied before rounding to a whole
             // number: 0.5 x 1000 = 500. Without a unit the number stands as it is, so 10 stays
             // 10.
             EXPECT_EQ(r.u.node_flow.limit.value, 500u);
         }},
        {split(w("tune node3 flow %s limit in rate 10")), VTR_LIMIT_RATE,
         [](auto &r) { EXPECT_EQ(r.u.node_flow.limit.value, 10u); }},
        // Zero is no limit; anything above rounds to at least one unit.
        {split(w("tune node3 flow %s limit in rate 0")), VTR_LIMIT_RATE,
         [](auto &r) { EXPECT_EQ(r.u.node_flow.limit.value, 0u); }},
        {split(w("tune node3 flow %s limit in rate 0.5")), VTR_LIMIT_RATE,
         [](auto &r) { EXPECT_EQ(r.u.node_flow.limit.value, 1u); }},
        {split(w("tune node3 flow %s limit out burst 0.0 kB")), VTR_LIMIT_BURST,
         [](auto &r) { EXPECT_EQ(r.u.node_flow.limit.value, 0u); }},
        {split(w("tune node3 flow %s limit in rate 4 Gbps")), VTR_LIMIT_RATE,
         [](auto &r) { EXPECT_EQ(r.u.node_flow.limit.value, 4000000000u); }},
        {split(w("tune node3 flow %s limit out burst 2 kiB")), VTR_LIMIT_BURST,
         [](auto &r) {
             EXPECT_EQ(r.u.node_flow.limit.direction, 1u);
             // The kiB and MiB units count in steps of 1024: 2 x 1024 = 2048 here, and 1.5 x
             // 1048576 = 1572864 in the volume case below.
             EXPECT_EQ(r.u.node_flow.limit.value, 2048u);
         }},
        {split(w("tune node3 flow %s limit out volume none")), VTR_LIMIT_VOLUME,
         [](auto &r) { EXPECT_EQ(r.u.node_flow.limit.value, 0u); }},
        {split(w("tune node3 flow %s limit out volume 1.5 MiB")), VTR_LIMIT_VOLUME,
         [](auto &r) { EXPECT_EQ(r.u.node_flow.limit.value, 1572864u); }},
        {{"tune", "node3", "flow", FLOW, "add", "rule", "permit in ip from any to any"},
         VTR_ADD_RULE,
         [](auto &r) {
             // The expected rule comes from the same parser, so this shows that the words reach it
             // unchanged, not that the rule is understood correctly. Comparing whole structs
             // relies on ipfw_parse_rule filling every byte.
             struct ipfw_rule_spec expected;
             ASSERT_EQ(ipfw_parse_rule(&expected, "permit in ip from any to any", 0), 0);
             EXPECT_EQ(memcmp(&r.u.node_flow.rule, &expected, sizeof(expected)), 0);
         }},
        // The usage text's form, without "rule".
        {{"tune", "node3", "flow", FLOW, "add", "deny in 17 from any to any"}, VTR_ADD_RULE,
         [](auto &r) {
             struct ipfw_rule_spec expected;
             ASSERT_EQ(ipfw_parse_rule(&expected, "deny in 17 from any to any", 0), 0);
             EXPECT_EQ(memcmp(&r.u.node_flow.rule, &expected, sizeof(expected)), 0);
             EXPECT_EQ(r.u.node_flow.node_id, 3u);
         }},
        {split(w("tune node3 flow %s clear rules")), VTR_CLEAR_RULES, nullptr},
        {split(w("tune node3 flow %s url https://portal.example/login?a=1")), VTR_TUNE_URL,
         [](auto &r) { EXPECT_STREQ(r.u.node_flow.url, "https://portal.example/login?a=1"); }},
        {split("tap node7:0"), VTR_TAP,
         [](auto &r) {
             EXPECT_EQ(r.u.tap.node_id, 7u);
             EXPECT_EQ(r.u.tap.port, 0u);
             EXPECT_STREQ(r.u.tap.ifname, "");
         }},
        {split("tap :3 to tap.x[1]"), VTR_TAP,
         [](auto &r) {
             // A port without a node in front gives node 0, as in the route links.
             EXPECT_EQ(r.u.tap.node_id, 0u);
             EXPECT_EQ(r.u.tap.port, 3u);
             // After `to` the next word is taken whole, so the brackets that elsewhere enclose an
             // IPv6 address are simply part of the name.
             EXPECT_STREQ(r.u.tap.ifname, "tap.x[1]");
         }},
        {split("divert dev3 to d3"), VTR_DIVERT,
         [](auto &r) {
             // The index is stored plain as 3. The listen cases below store dev3 as 0x80000003,
             // because their one field holds either a node or a device and the top bit tells them
             // apart.
             EXPECT_EQ(r.u.divert.ifindex, 3u);
             EXPECT_STREQ(r.u.divert.ifname, "d3");
         }},
        {split("listen"), VTR_LISTEN, [](auto &r) { EXPECT_EQ(r.u.object, 0u); }},
        // The listen object keeps the device bit.
        {split("listen dev3"), VTR_LISTEN, [](auto &r) { EXPECT_EQ(r.u.object, 0x80000003u); }},
        {split("listen node5"), VTR_LISTEN, [](auto &r) { EXPECT_EQ(r.u.object, 5u); }},
        {split("manage node5 ssid Guest proto rsn cipher ccmp key abcdefgh"), VTR_MANAGE,
         [](auto &r) {
             EXPECT_EQ(r.u.manage.node_id, 5u);
             EXPECT_STREQ(r.u.manage.ssid, "Guest");
             EXPECT_STREQ(r.u.manage.key, "abcdefgh");
             EXPECT_EQ(r.u.manage.protocols, VTR_PROTO_RSN);
             EXPECT_EQ(r.u.manage.ciphers, VTR_CIPHER_CCMP);
         }},
        // A later setting of a kind replaces an earlier one.
        {split("manage node5 proto wpa rsn cipher ccmp tkip proto ft ssid a ssid b"), VTR_MANAGE,
         [](auto &r) {
             EXPECT_EQ(r.u.manage.protocols, VTR_PROTO_FT);
             // Names within one list are ORed together, here ccmp and tkip. The second `proto`
             // list starts afresh, so wpa and rsn are gone and FT stands alone.
             EXPECT_EQ(r.u.manage.ciphers, VTR_CIPHER_CCMP | VTR_CIPHER_TKIP);
             EXPECT_STREQ(r.u.manage.ssid, "b");
         }},
        // The idle period in seconds, kept in units of 1024 ms.
        {split("manage node5 ssid a idle 5"), VTR_MANAGE,
         [](auto &r) { EXPECT_EQ(r.u.manage.idle_period, 5u); }},
        {split("manage node5 idle 300 ssid a"), VTR_MANAGE,
         [](auto &r) { EXPECT_EQ(r.u.manage.idle_period, 293u); }},
        {split("manage node5 ssid a"), VTR_MANAGE,
         [](auto &r) { EXPECT_EQ(r.u.manage.idle_period, 0u); }},
        {{"manage", "node5", "ssid", std::string(32, 's')}, VTR_MANAGE,
         [](auto &r) { EXPECT_EQ(strlen(r.u.manage.ssid), 32u); }},
    };
    for (const auto &c : cases) {
        std::string text;
        for (const auto &word : c.words)
            text += word + " ";
        // Left uninitialised on purpose of the checks: fields that a command does not mention are
        // expected to be 0, so vtr_parse has to clear the request itself.
        struct vtr_request req;
        // A command that does not parse leaves no fields worth checking, so the test ends here
        // with its text in the message.
        ASSERT_EQ(parse(c.words, &req), 0) << text;
        EXPECT_EQ(req.kind, c.kind) << text;
        // Calling an empty std::function throws, so rows without a check must be skipped.
        if (c.check) {
            // The checks are shared in form and do not know their row; the trace adds the command
            // to every failure reported inside them.
            SCOPED_TRACE(text);
            c.check(req);
        }
        // Comes after the check, which may still read the links of a route, and inside the loop,
        // since each round has a request of its own.
        vtr_request_free(&req);
    }
}

// Amounts are judged after scaling. 4 GiB is 4294967296, one more than 32 bits hold, and 10 Gbps
// is far above. At the low end 0.0004 kbps is 0.4, which would round to 0, whereas 0.5 is accepted
// and becomes 1. An idle time of 67109 s is 67109000 / 1024, about 65536.1 units, just past 65535;
// 300 s gives 292.97 and is kept as 293.
TEST(Grammar, RefusesWhatDoesNotFit)
{
    // Where a limit exists, keep the refused value next to the accepted one: 33 characters of SSID
    // against 32, 65 of key against 64, 16 of interface name against 15. The padded path and URL
    // are 1 + 255 and 7 + 249, both 256 characters. dev2147483648 is 0x80000000, the bit that
    // marks a device.
    std::vector<Words> refused = {
        // Nothing, or nothing but empty words: not a command.
        {},
        {""},
        {"", " "},
        // Out of place, surplus or missing words.
        split("dump nodes extra"),
        split("configure configure"),
        split("Show log"),
        split("add"),
        split("add tunnel 10.0.0.2"),
        // An IPv6 address takes its port in brackets only.
        split("show sock 2001:db8::2:4789"),
        split("tune log module -"),
        split("tune log module + vantreld + covrad"),
        split("tune log module nosuchmodule"),
        split(w("tune flow %s isolation yes")),
        // Values beyond their fields.
        split("add sock 10.0.0.1:70000 proto udp dev2"),
        split("add vxlan 10.0.0.2:65536"),
        split("tune log level 6"),
        split("tune log level 255"),
        split("tune dev3 phy channel 300"),
        split("tune dev3 phy channel 15"),
        split("add filter bind :4/dev7"),
        split("add route :0/node3:4"),
        split("tap node7:4"),
        split("show node4294967296"),
        split("show dev2147483648"),
        split(w("tune node3 flow %s limit in rate 10 Gbps")),
        split(w("tune node3 flow %s limit in rate 1e999")),
        split(w("tune node3 flow %s limit in burst 4 GiB")),
        split(w("tune node3 flow %s limit in volume 5000000000")),
        // Above zero but rounding to 0, which would mean no limit.
        split(w("tune node3 flow %s limit in rate 0.4")),
        split(w("tune node3 flow %s limit out rate 0.0004 kbps")),
        split(w("tune node3 flow %s limit in burst 0.2")),
        split(w("tune node3 flow %s limit in volume 1e-10 GiB")),
        // A real where an integer belongs.
        split("tune log level 2.5"),
        {"add", "dev", std::string(16, 'e'), "encap", "udpip"},
        {"info", std::string(16, 'e')},
        {"add", "radio", std::string(16, 'e')},
        {"tap", "node1:0", "to", std::string(16, 't')},
        {"manage", "node5", "ssid", std::string(33, 's')},
        {"manage", "node5", "key", std::string(65, 'k')},
        split("manage node5 ssid a idle 0"),
        split("manage node5 ssid a idle 67109"),
        {"show", "memory", std::string(256, 'm')},
        {"dump", "xdp", padded("/", 255, 'p')},
        {"tune", "node3", "flow", FLOW, "url", padded("http://", 249, 'u')},
        // Rule text is one word; its pieces are no rule.
        {"tune", "node3", "flow", FLOW, "add", "rule", "permit", "in", "ip"},
    };
    for (const auto &words : refused) {
        std::string text;
        // Quotes make empty and blank words visible in the message, and at most 40 characters of
        // each word are shown, so the 256-character ones do not flood it.
        for (const auto &word : words)
            text.append("'").append(word, 0, 40).append("' ");
        struct vtr_request req;
        // EXPECT lets the remaining rows run after a failure. There is no vtr_request_free here: a
        // refused parse has to release what it had collected itself.
        EXPECT_EQ(parse(words, &req), -1) << text;
        // The request was uninitialised, so a kind of 0 shows that the parser wrote it even on
        // refusal and that no half-read command is left in it.
        EXPECT_EQ(req.kind, 0u) << text;
    }
}

TEST(Grammar, LongestTextsFit)
{
    struct vtr_request req;
    // The slash and 254 letters make 255 characters; the refusal test has the same path with one
    // more.
    std::string path = padded("/", 254, 'p');
    ASSERT_EQ(parse({"dump", "xdp", path}, &req), 0);
    // The whole text is compared, not just its length, so a character lost or changed at either
    // end would show.
    EXPECT_EQ(std::string(req.u.name), path);
    ASSERT_EQ(parse({"manage", "node5", "key", std::string(64, 'k')}, &req), 0);
    EXPECT_EQ(strlen(req.u.manage.key), 64u);
    // Fifteen characters is the longest interface name Linux takes, since IFNAMSIZ is 16 with the
    // closing null.
    ASSERT_EQ(parse({"tap", "node1:0", "to", std::string(15, 't')}, &req), 0);
    EXPECT_EQ(strlen(req.u.tap.ifname), 15u);
}

TEST(Grammar, RouteLinksAreFreedOnFailure)
{
    // Links already collected when a later one is refused: nothing leaks
    // (the sanitizer build checks) and the request is left empty.
    struct vtr_request req;
    // The first two links are valid and so already stored when node4:9 fails on its port; even
    // port 4 is refused for a route. With the bad link first there would be nothing to free.
    EXPECT_EQ(parse(split("add route :0/node3:1 node3:0/:1 node4:9/:1"), &req), -1);
    // This reads the node part of a refused request, so the parser must clear the pointer as well
    // as the kind. A stale one would invite a second free.
    EXPECT_EQ(req.u.node.links, nullptr);
}

} // namespace
