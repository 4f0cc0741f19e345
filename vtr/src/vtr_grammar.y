/* The vtr command grammar: one command per parse, its operands written into
 * the request record as the forms are reduced.  Values that would not fit
 * their field (ports, levels, channels, rates and sizes) fail the parse
 * instead of being cut.  Nothing is printed: a command that does not parse
 * is simply invalid. */

%define api.pure full
%define api.prefix {vtr_yy}
%define api.token.prefix {VTR_TOK_}
%parse-param {struct vtr_scanner *scanner} {struct vtr_request *req}
%lex-param {struct vtr_scanner *scanner}

%code top {
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib80211/dot11_util.h"
#include "libcommon/log.h"
}

%code requires {
#include <cstdint>
#include "vtr_lex.h"
}

%code provides {
int vtr_lex(VTR_YYSTYPE *value, struct vtr_scanner *scanner);
static inline int vtr_yylex(VTR_YYSTYPE *value, struct vtr_scanner *scanner)
{
    return vtr_lex(value, scanner);
}
int vtr_yyparse(struct vtr_scanner *scanner, struct vtr_request *req);
}

%code {
/* The stack starts with room for 200 states and may grow to 10000. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

static void vtr_yyerror(struct vtr_scanner *, struct vtr_request *, const char *) {}

namespace {

constexpr uint16_t GENEVE_PORT = 6081;
constexpr uint16_t VXLAN_PORT = 4789;
constexpr int LOG_LEVEL_MAX = 5;

struct vtrd_sockaddr inet_address(const uint8_t *addr)
{
    struct vtrd_sockaddr sa = {};
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, addr, 4);
    memcpy(sa.bytes, &sin, sizeof(sin));
    return sa;
}

struct vtrd_sockaddr inet6_address(const uint8_t *addr)
{
    struct vtrd_sockaddr sa = {};
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    memcpy(&sin6.sin6_addr, addr, 16);
    memcpy(sa.bytes, &sin6, sizeof(sin6));
    return sa;
}

/* sin_port and sin6_port share the offset. */
void set_port(struct vtrd_sockaddr *sa, uint16_t port)
{
    uint16_t be = htons(port);
    memcpy(sa->bytes + offsetof(struct sockaddr_in, sin_port), &be, sizeof(be));
}

/* A scaled rate or size as the 32-bit field holds it, rounded; false when it
 * does not fit (1e999 is infinite, 10 Gbps is above 2^32 - 1), and when a
 * value above zero would round to 0, which means no limit at all. */
bool scaled(double value, double unit, uint32_t *out)
{
    double v = value * unit + 0.5;
    if (!std::isfinite(v) || v < 0 || v >= 4294967296.0)
        return false;
    if (value > 0 && (uint32_t)v == 0)
        return false;
    *out = (uint32_t)v;
    return true;
}

/* A device named as such: its interface index without the marking bit. */
uint32_t plain(uint32_t device)
{
    return device & ~VTRD_SUBSCRIBE_DEVICE;
}

bool is_group(const uint8_t *mac)
{
    return (mac[0] & 1) != 0;
}

void bind_port(struct vtrd_node_mib *mib, uint32_t port, uint32_t device)
{
    /* The first binding of a port wins. */
    if (mib->vtrNodeDevice[port] == 0)
        mib->vtrNodeDevice[port] = device;
}

bool add_link(struct vtr_request *req, const struct vantreld_link *link)
{
    uint32_t n = req->u.node.num_links;
    auto *links = static_cast<struct vantreld_link *>(
        realloc(req->u.node.links, (size_t(n) + 1) * sizeof(struct vantreld_link)));
    if (!links)
        return false;
    links[n] = *link;
    req->u.node.links = links;
    req->u.node.num_links = n + 1;
    return true;
}

void node_flow(struct vtr_request *req, uint32_t node_id, const struct vtrd_flow_id *flow_id)
{
    req->u.node_flow.node_id = node_id;
    req->u.node_flow.flow_id = *flow_id;
}

void set_node(struct vtr_request *req, uint8_t type)
{
    req->kind = VTR_ADD_NODE;
    req->u.node.mib.vtrNodeType = type;
    req->u.node.mib.vtrNodeFlags |= VTRD_NODE_PROMISC;
}

} /* namespace */
}

%union {
    uint32_t num;
    double real;
    uint8_t addr[16];
    uint8_t mac[6];
    struct vtrd_flow_id flowid;
    char text[VTR_TEXT_MAX + 1];
    struct vtrd_sockaddr sa;
    struct {
        uint32_t node;
        uint32_t port;
    } end;
    struct vantreld_link link;
    struct {
        uint32_t set;
        uint32_t affected;
    } mods;
}

%token <num> NUMBER DEVICE NODE
%token <real> FLOAT
%token <addr> IPV4 IPV6
%token <text> STRING URL
%token <mac> MAC
%token <flowid> FLOWID
%token RULE
%token K_CONFIGURE K_COMMIT K_CHECK K_INFO K_BAND K_LOG K_LEVEL K_MODULE K_MODULES K_TRACE
%token K_MEMORY K_DEV K_DEVICES K_SOCK K_SOCKETS K_NODE K_NODES K_FLOW K_FLOWS K_ENTRY K_XDP
%token K_ADD K_REMOVE K_SHOW K_DUMP K_TUNE K_TAP K_DIVERT K_LISTEN K_MANAGE K_BIND K_TO
%token K_CHAIN K_INET K_INET6 K_MAC K_PHY K_CHANNEL K_NONE K_PROTO K_STA K_BSSID K_ENCAP
%token K_RADIO K_RADIOTAP K_ETHERNET K_UDPIP K_UDP K_TUNNEL K_ROUTE K_SERVICE K_STATION
%token K_GENEVE K_VXLAN K_GRE K_PMTU K_POLICER K_SHAPER K_FILTER K_BREAKOUT K_VNI
%token K_RULES K_RULE K_CLEAR K_URL K_REDIRECT K_LIMIT K_LIMITS K_RATE K_BURST K_VOLUME
%token K_IN K_OUT K_RESEQUENCE K_ISOLATION K_BPS K_KBPS K_MBPS K_GBPS
%token K_KB K_MB K_GB K_KIB K_MIB K_GIB K_SSID K_CIPHER K_WPA K_RSN K_RSN256 K_FT
%token K_TKIP K_CCMP K_KEY K_IDLE
/* Declared for the table's sake and produced by no keyword. */
%token K_RESERVED

%type <num> dev_encap sock_proto sock_proto_gre boolean rate rate_unit size size_unit
%type <num> direction opt_port vni protocols protocol ciphers cipher level band ifname_index
%type <num> flow_setting
%type <real> real
%type <sa> address address_port gre_address sock_address
%type <end> port_end
%type <link> link
%type <mods> module_list module_names
%type <text> ifname

%%

command:
      K_CONFIGURE                       { req->kind = VTR_CONFIGURE; }
    | K_COMMIT                          { req->kind = VTR_COMMIT; }
    | K_CHECK                           { req->kind = VTR_CHECK; }
    | K_INFO ifname_index band
        {
            req->kind = VTR_INFO;
            req->u.info.ifindex = $2;
            req->u.info.band = $3;
        }
    | K_SHOW K_MODULES                  { req->kind = VTR_SHOW_MODULES; }
    | K_SHOW K_LOG                      { req->kind = VTR_SHOW_LOG; }
    | K_TUNE K_LOG K_LEVEL level
        {
            req->kind = VTR_TUNE_LOG;
            req->u.log.level = (int8_t)$4;
        }
    | K_TUNE K_LOG K_MODULE module_list
        {
            req->kind = VTR_TUNE_LOG;
            req->u.log.level = -1;
            req->u.log.set = $4.set;
            req->u.log.affected = $4.affected;
        }
    | K_TUNE K_LOG K_TRACE
        {
            req->kind = VTR_TUNE_LOG;
            req->u.log.level = -1;
        }
    | K_TUNE K_LOG K_TRACE MAC
        {
            req->kind = VTR_TUNE_LOG;
            req->u.log.level = -1;
            memcpy(req->u.log.trace, $4, 6);
        }
    | K_SHOW K_MEMORY STRING
        {
            req->kind = VTR_SHOW_MEMORY;
            memcpy(req->u.name, $3, sizeof(req->u.name));
        }
    | K_DUMP K_MEMORY                   { req->kind = VTR_DUMP_MEMORY; }
    | K_ADD K_DEV ifname_index K_ENCAP dev_encap
        {
            req->kind = VTR_ADD_DEVICE;
            req->u.dev.vtrDevId = $3;
            req->u.dev.vtrDevPort.vtrPortFlags = (uint16_t)$5;
        }
    | K_REMOVE DEVICE                   { req->kind = VTR_REMOVE_DEVICE; req->u.device = plain($2); }
    | K_SHOW DEVICE                     { req->kind = VTR_SHOW_DEVICE; req->u.device = plain($2); }
    | K_DUMP K_DEVICES                  { req->kind = VTR_DUMP_DEVICES; }
    | K_ADD K_SOCK address_port K_PROTO sock_proto DEVICE
        {
            req->kind = VTR_ADD_SOCKET;
            req->u.sock.vtrSockAddress = $3;
            req->u.sock.vtrSockProto = (uint8_t)$5;
            req->u.sock.vtrSockDevice = plain($6);
        }
    | K_ADD K_SOCK address K_PROTO sock_proto_gre DEVICE
        {
            req->kind = VTR_ADD_SOCKET;
            req->u.sock.vtrSockAddress = $3;
            req->u.sock.vtrSockProto = (uint8_t)$5;
            req->u.sock.vtrSockDevice = plain($6);
        }
    | K_REMOVE K_SOCK sock_address      { req->kind = VTR_REMOVE_SOCKET; req->u.sockaddr = $3; }
    | K_SHOW K_SOCK sock_address        { req->kind = VTR_SHOW_SOCKET; req->u.sockaddr = $3; }
    | K_SHOW K_SOCK K_ETHERNET DEVICE
        {
            struct sockaddr_ll sll = {};
            sll.sll_family = AF_PACKET;
            sll.sll_ifindex = (int)plain($4);
            req->kind = VTR_SHOW_SOCKET;
            memcpy(req->u.sockaddr.bytes, &sll, sizeof(sll));
        }
    | K_DUMP K_SOCKETS                  { req->kind = VTR_DUMP_SOCKETS; }
    | K_ADD node_spec opt_bindings
    | K_REMOVE NODE                     { req->kind = VTR_REMOVE_NODE; req->u.node_id = $2; }
    | K_SHOW NODE                       { req->kind = VTR_SHOW_NODE; req->u.node_id = $2; }
    | K_DUMP K_NODES                    { req->kind = VTR_DUMP_NODES; }
    | K_ADD K_FLOW K_BSSID MAC K_STA MAC NODE
        {
            struct vtrd_flow_mib *f = &req->u.flow;
            req->kind = VTR_ADD_FLOW;
            f->vtrFlowNode = $7;
            memcpy(f->vtrFlowBSSID, $4, 6);
            memcpy(f->vtrClientMAC, $6, 6);
            /* Bit 0, and for a group client the multicast and broadcast
             * classes 3 (bits 3-4 and 5-6). */
            f->vtrFlowFlags = is_group($6) ? 0x0001 | 0x0018 | 0x0060 : 0x0001;
        }
    | K_REMOVE K_FLOW FLOWID            { req->kind = VTR_REMOVE_FLOW; req->u.flow_id = $3; }
    | K_SHOW K_FLOW FLOWID              { req->kind = VTR_SHOW_FLOW; req->u.flow_id = $3; }
    | K_DUMP K_FLOWS                    { req->kind = VTR_DUMP_FLOWS; }
    | K_SHOW K_XDP STRING K_ENTRY FLOWID
        {
            req->kind = VTR_SHOW_XDP_ENTRY;
            memcpy(req->u.xdp.key, &$5, 12);
            req->u.xdp.key_len = 12;
            memcpy(req->u.xdp.path, $3, sizeof(req->u.xdp.path));
        }
    | K_SHOW K_XDP STRING K_ENTRY MAC
        {
            req->kind = VTR_SHOW_XDP_ENTRY;
            memcpy(req->u.xdp.key, $5, 6);
            req->u.xdp.key_len = 6;
            memcpy(req->u.xdp.path, $3, sizeof(req->u.xdp.path));
        }
    | K_DUMP K_XDP STRING
        {
            req->kind = VTR_DUMP_XDP;
            memcpy(req->u.name, $3, sizeof(req->u.name));
        }
    | K_SHOW DEVICE K_INET              { req->kind = VTR_SHOW_INET; req->u.device = plain($2); }
    | K_SHOW DEVICE K_INET6             { req->kind = VTR_SHOW_INET6; req->u.device = plain($2); }
    | K_SHOW DEVICE K_PHY               { req->kind = VTR_SHOW_PHY; req->u.device = plain($2); }
    | K_TUNE DEVICE K_PHY K_CHANNEL NUMBER
        {
            /* A channel with no frequency is no channel. */
            if ($5 > 255 || ieee80211_chan_to_freq((int)$5) == 0)
                YYERROR;
            req->kind = VTR_TUNE_CHANNEL;
            req->u.channel.ifindex = plain($2);
            req->u.channel.channel = $5;
        }
    | K_SHOW NODE K_MAC                 { req->kind = VTR_SHOW_NODE_MAC; req->u.node_id = $2; }
    | K_SHOW NODE K_CHAIN               { req->kind = VTR_SHOW_CHAIN; req->u.node_id = $2; }
    | K_SHOW NODE K_REDIRECT            { req->kind = VTR_SHOW_REDIRECT; req->u.node_id = $2; }
    | K_SHOW NODE K_FLOW FLOWID K_MAC   { req->kind = VTR_SHOW_FLOW_MAC; node_flow(req, $2, &$4); }
    | K_SHOW NODE K_FLOW FLOWID K_LIMITS { req->kind = VTR_SHOW_LIMITS; node_flow(req, $2, &$4); }
    | K_TUNE K_FLOW FLOWID flow_setting boolean
        {
            req->kind = VTR_TUNE_FLOW;
            req->u.tune.flow_id = $3;
            req->u.tune.setting = $4;
            req->u.tune.value = $5;
        }
    | K_TUNE NODE K_FLOW FLOWID K_LIMIT direction K_RATE rate
        {
            req->kind = VTR_LIMIT_RATE;
            node_flow(req, $2, &$4);
            req->u.node_flow.limit.direction = $6;
            req->u.node_flow.limit.value = $8;
        }
    | K_TUNE NODE K_FLOW FLOWID K_LIMIT direction K_BURST size
        {
            req->kind = VTR_LIMIT_BURST;
            node_flow(req, $2, &$4);
            req->u.node_flow.limit.direction = $6;
            req->u.node_flow.limit.value = $8;
        }
    | K_TUNE NODE K_FLOW FLOWID K_LIMIT direction K_VOLUME size
        {
            req->kind = VTR_LIMIT_VOLUME;
            node_flow(req, $2, &$4);
            req->u.node_flow.limit.direction = $6;
            req->u.node_flow.limit.value = $8;
        }
    | K_SHOW NODE K_FLOW FLOWID K_RULES { req->kind = VTR_SHOW_RULES; node_flow(req, $2, &$4); }
    | K_TUNE NODE K_FLOW FLOWID K_ADD K_RULE RULE
        {
            req->kind = VTR_ADD_RULE;
            node_flow(req, $2, &$4);
            req->u.node_flow.rule = scanner->rule;
        }
    | K_TUNE NODE K_FLOW FLOWID K_ADD RULE
        {
            /* The usage text's form: "rule" may be left out. */
            req->kind = VTR_ADD_RULE;
            node_flow(req, $2, &$4);
            req->u.node_flow.rule = scanner->rule;
        }
    | K_TUNE NODE K_FLOW FLOWID K_CLEAR K_RULES
        {
            req->kind = VTR_CLEAR_RULES;
            node_flow(req, $2, &$4);
        }
    | K_SHOW NODE K_FLOW FLOWID K_URL   { req->kind = VTR_SHOW_URL; node_flow(req, $2, &$4); }
    | K_TUNE NODE K_FLOW FLOWID K_URL URL
        {
            req->kind = VTR_TUNE_URL;
            node_flow(req, $2, &$4);
            memcpy(req->u.node_flow.url, $6, sizeof(req->u.node_flow.url));
        }
    | K_TAP port_end
        {
            req->kind = VTR_TAP;
            req->u.tap.node_id = $2.node;
            req->u.tap.port = $2.port;
        }
    | K_TAP port_end K_TO ifname
        {
            req->kind = VTR_TAP;
            req->u.tap.node_id = $2.node;
            req->u.tap.port = $2.port;
            memcpy(req->u.tap.ifname, $4, sizeof(req->u.tap.ifname));
        }
    | K_DIVERT DEVICE
        {
            req->kind = VTR_DIVERT;
            req->u.divert.ifindex = plain($2);
        }
    | K_DIVERT DEVICE K_TO ifname
        {
            req->kind = VTR_DIVERT;
            req->u.divert.ifindex = plain($2);
            memcpy(req->u.divert.ifname, $4, sizeof(req->u.divert.ifname));
        }
    | K_LISTEN                          { req->kind = VTR_LISTEN; req->u.object = 0; }
    | K_LISTEN DEVICE
        {
            /* The object keeps bit 31: it names a device. */
            req->kind = VTR_LISTEN;
            req->u.object = $2;
        }
    | K_LISTEN NODE                     { req->kind = VTR_LISTEN; req->u.object = $2; }
    | K_MANAGE NODE
        {
            req->kind = VTR_MANAGE;
            req->u.manage.node_id = $2;
        }
      settings
    ;

/* An interface name: at most 15 bytes, as the kernel takes them. */
ifname:
      STRING
        {
            if (strlen($1) > VTR_IFNAME_MAX)
                YYERROR;
            memcpy($$, $1, sizeof($$));
        }
    ;

/* The index of a named interface, 0 when none has that name. */
ifname_index:
      ifname                            { $$ = if_nametoindex($1); }
    ;

band:
      %empty                            { $$ = UINT32_MAX; }
    | K_BAND NUMBER                     { $$ = $2; }
    ;

level:
      NUMBER
        {
            if ($1 > LOG_LEVEL_MAX)
                YYERROR;
            $$ = $1;
        }
    ;

module_list:
      module_names                      { $$.set = $1.set; $$.affected = LOG_MODULE_MASK; }
    | '+' module_names                  { $$.set = $2.set; $$.affected = $2.set; }
    | '-' module_names                  { $$.set = 0; $$.affected = $2.set; }
    ;

module_names:
      STRING
        {
            uint32_t bit = log_module_bit($1);
            if (bit == 0)
                YYERROR;
            $$.set = bit;
        }
    | module_names STRING
        {
            uint32_t bit = log_module_bit($2);
            if (bit == 0)
                YYERROR;
            $$.set = $1.set | bit;
        }
    ;

dev_encap:
      K_RADIOTAP                        { $$ = VTRD_ENCAP_RADIOTAP; }
    | K_ETHERNET                        { $$ = VTRD_ENCAP_ETHER; }
    | K_UDPIP                           { $$ = VTRD_ENCAP_IP; }
    ;

sock_proto:
      K_UDP                             { $$ = VTRD_PROTO_DOT11_UDP; }
    | K_GENEVE                          { $$ = VTRD_PROTO_GENEVE; }
    | K_VXLAN                           { $$ = VTRD_PROTO_VXLAN; }
    ;

sock_proto_gre:
      sock_proto
    | K_GRE                             { $$ = VTRD_PROTO_GRE; }
    ;

address:
      IPV4                              { $$ = inet_address($1); }
    | IPV6                              { $$ = inet6_address($1); }
    | '[' IPV6 ']'                      { $$ = inet6_address($2); }
    ;

address_port:
      address ':' NUMBER
        {
            if ($3 > UINT16_MAX)
                YYERROR;
            $$ = $1;
            set_port(&$$, (uint16_t)$3);
        }
    ;

gre_address:
      address K_PROTO K_GRE
        {
            $$ = $1;
            set_port(&$$, IPPROTO_GRE);
        }
    ;

sock_address:
      address_port
    | gre_address
    ;

opt_port:
      %empty                            { $$ = UINT32_MAX; }
    | ':' NUMBER
        {
            if ($2 > UINT16_MAX)
                YYERROR;
            $$ = $2;
        }
    ;

vni:
      %empty                            { $$ = 0; }
    | K_VNI NUMBER                      { $$ = $2; }
    ;

node_spec:
      K_RADIO ifname_index
        {
            set_node(req, VTRD_NODE_RADIO);
            req->u.node.mib.vtrNodeParam2 = $2;
        }
    | K_SERVICE MAC
        {
            set_node(req, VTRD_NODE_SERVICE);
            memcpy(req->u.node.mib.vtrNodeBSSID, $2, 6);
        }
    | K_STATION MAC
        {
            set_node(req, VTRD_NODE_STATION);
            memcpy(req->u.node.mib.vtrNodeBSSID, $2, 6);
        }
    | K_POLICER                         { set_node(req, VTRD_NODE_POLICER); }
    | K_SHAPER                          { set_node(req, VTRD_NODE_SHAPER); }
    | K_TUNNEL address_port
        {
            set_node(req, VTRD_NODE_TUNNEL);
            req->u.node.mib.vtrNodePeer = $2;
        }
    | K_GENEVE address opt_port vni
        {
            set_node(req, VTRD_NODE_GENEVE);
            req->u.node.mib.vtrNodePeer = $2;
            set_port(&req->u.node.mib.vtrNodePeer, $3 == UINT32_MAX ? GENEVE_PORT : (uint16_t)$3);
            req->u.node.mib.vtrNodeTypeWord = $4;
        }
    | K_VXLAN address opt_port vni
        {
            set_node(req, VTRD_NODE_VXLAN);
            req->u.node.mib.vtrNodePeer = $2;
            set_port(&req->u.node.mib.vtrNodePeer, $3 == UINT32_MAX ? VXLAN_PORT : (uint16_t)$3);
            req->u.node.mib.vtrNodeTypeWord = $4;
        }
    | K_GRE address
        {
            set_node(req, VTRD_NODE_GRE);
            req->u.node.mib.vtrNodePeer = $2;
        }
    | K_PMTU address
        {
            set_node(req, VTRD_NODE_PMTU);
            req->u.node.mib.vtrNodePeer = $2;
        }
    | K_FILTER                          { set_node(req, VTRD_NODE_FILTER); }
    | K_BREAKOUT                        { set_node(req, VTRD_NODE_BREAKOUT); }
    | K_ROUTE                           { set_node(req, VTRD_NODE_ROUTE); } links
    ;

opt_bindings:
      %empty
    | K_BIND bindings
    ;

bindings:
      binding
    | bindings binding
    ;

/* A node has four ports: a binding of another port is refused. */
binding:
      ':' NUMBER '/' DEVICE
        {
            if ($2 >= VTR_NODE_PORTS)
                YYERROR;
            bind_port(&req->u.node.mib, $2, plain($4));
        }
    ;

links:
      link                              { if (!add_link(req, &$1)) YYABORT; }
    | links link                        { if (!add_link(req, &$2)) YYABORT; }
    ;

link:
      port_end '/' port_end
        {
            $$ = {};
            $$.node1 = $1.node;
            $$.port1 = (uint8_t)$1.port;
            $$.node2 = $3.node;
            $$.port2 = (uint8_t)$3.port;
        }
    ;

port_end:
      ':' NUMBER
        {
            if ($2 >= VTR_NODE_PORTS)
                YYERROR;
            $$.node = 0;
            $$.port = $2;
        }
    | NODE ':' NUMBER
        {
            if ($3 >= VTR_NODE_PORTS)
                YYERROR;
            $$.node = $1;
            $$.port = $3;
        }
    ;

flow_setting:
      K_RESEQUENCE                      { $$ = VTR_FLOW_RESEQUENCE; }
    | K_ISOLATION                       { $$ = VTR_FLOW_ISOLATION; }
    ;

boolean:
      NUMBER                            { $$ = $1 != 0; }
    | 'y'                               { $$ = 1; }
    | 'Y'                               { $$ = 1; }
    | 'n'                               { $$ = 0; }
    | 'N'                               { $$ = 0; }
    ;

direction:
      K_IN                              { $$ = 0; }
    | K_OUT                             { $$ = 1; }
    ;

real:
      NUMBER                            { $$ = $1; }
    | FLOAT                             { $$ = $1; }
    ;

rate:
      K_NONE                            { $$ = 0; }
    | real                              { if (!scaled($1, 1, &$$)) YYERROR; }
    | real rate_unit                    { if (!scaled($1, $2, &$$)) YYERROR; }
    ;

rate_unit:
      K_BPS                             { $$ = 1; }
    | K_KBPS                            { $$ = 1000; }
    | K_MBPS                            { $$ = 1000000; }
    | K_GBPS                            { $$ = 1000000000; }
    ;

size:
      K_NONE                            { $$ = 0; }
    | real                              { if (!scaled($1, 1, &$$)) YYERROR; }
    | real size_unit                    { if (!scaled($1, $2, &$$)) YYERROR; }
    ;

size_unit:
      K_KB                              { $$ = 1000; }
    | K_MB                              { $$ = 1000000; }
    | K_GB                              { $$ = 1000000000; }
    | K_KIB                             { $$ = 1024; }
    | K_MIB                             { $$ = 1048576; }
    | K_GIB                             { $$ = 1073741824; }
    ;

settings:
      setting
    | settings setting
    ;

/* A later setting of a kind replaces an earlier one; text that does not
 * fit its field is refused. */
setting:
      K_SSID STRING
        {
            if (strlen($2) > VTR_SSID_MAX)
                YYERROR;
            memcpy(req->u.manage.ssid, $2, sizeof(req->u.manage.ssid));
            req->u.manage.ssid[VTR_SSID_MAX] = '\0';
        }
    | K_PROTO protocols                 { req->u.manage.protocols = $2; }
    | K_CIPHER ciphers                  { req->u.manage.ciphers = $2; }
    | K_KEY STRING
        {
            if (strlen($2) > VTR_KEY_MAX)
                YYERROR;
            memcpy(req->u.manage.key, $2, sizeof(req->u.manage.key));
            req->u.manage.key[VTR_KEY_MAX] = '\0';
        }
    | K_IDLE NUMBER
        {
            /* Seconds, as the period's units of 1024 ms hold them, rounded. */
            uint64_t period = ((uint64_t)$2 * 1000000 + 512000) / 1024000;
            if ($2 == 0 || period > UINT16_MAX)
                YYERROR;
            req->u.manage.idle_period = (uint16_t)(period ? period : 1);
        }
    ;

protocols:
      protocol
    | protocols protocol                { $$ = $1 | $2; }
    ;

protocol:
      K_WPA                             { $$ = VTR_PROTO_WPA; }
    | K_RSN                             { $$ = VTR_PROTO_RSN; }
    | K_RSN256                          { $$ = VTR_PROTO_RSN256; }
    | K_FT                              { $$ = VTR_PROTO_FT; }
    ;

ciphers:
      cipher
    | ciphers cipher                    { $$ = $1 | $2; }
    ;

cipher:
      K_TKIP                            { $$ = VTR_CIPHER_TKIP; }
    | K_CCMP                            { $$ = VTR_CIPHER_CCMP; }
    ;

%%
