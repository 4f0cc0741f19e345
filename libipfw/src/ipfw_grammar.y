/* The firewall rule grammar.  Lists are right-recursive (about two stack
 * entries per item) and each item's action stores it as it is reduced, so
 * items land in the record in the order written.  Nothing is logged: a rule
 * that does not parse is simply refused. */

%define api.pure full
%define api.prefix {ipfw_yy}
%parse-param {const char **cursor} {struct ipfw_parse_state *st}
%lex-param {const char **cursor}

%code top {
#include <cstring>
}

%code requires {
#include <cstdint>
#include "ipfw_lex.h"
}

%code provides {
int ipfw_yylex(IPFW_YYSTYPE *lval, const char **cursor);
int ipfw_yyparse(const char **cursor, struct ipfw_parse_state *st);
}

%code {
/* The stack starts at 200 entries and may grow to 10000. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

static void ipfw_yyerror(const char **, struct ipfw_parse_state *, const char *) {}

namespace {

void set_address(struct ipfw_parse_state *st, uint8_t family, const uint8_t *addr, unsigned len,
                 uint32_t prefix, uint32_t full)
{
    /* The last address written wins whole: "any" after an address clears it. */
    struct ipfw_addr_spec *p = st->part;
    p->family = family;
    memset(p->addr, 0, sizeof(p->addr));
    if (addr)
        memcpy(p->addr, addr, len);
    p->prefix = uint8_t(prefix > full ? full : prefix);
}

/* A port item beyond the array is refused, never written past it. */
bool add_ports(struct ipfw_parse_state *st, uint32_t low, uint32_t high)
{
    struct ipfw_addr_spec *p = st->part;
    if (p->nports >= IPFW_MAX_PORTS)
        return false;
    p->ports[p->nports].low = uint16_t(low);
    p->ports[p->nports].high = uint16_t(high);
    p->nports++;
    return true;
}

/* Bits lo..hi of a range: hi capped at 31, lo pulled down to hi. */
uint32_t range_bits(uint32_t a, uint32_t b)
{
    uint32_t hi = b > 31 ? 31 : b;
    uint32_t lo = a > hi ? hi : a;
    uint32_t bits = 0;
    for (uint32_t i = lo; i <= hi; i++)
        bits |= 1u << i;
    return bits;
}

uint32_t icmp6_index(uint32_t type)
{
    return (type & 15) + ((type & 128) ? 16 : 0);
}

} /* namespace */
}

%union {
    uint32_t num;
    uint8_t addr[16];
    struct {
        uint32_t set, clear;
    } bits;
}

%token <num> NUMBER
%token <addr> IPV4 IPV6
%token K_PERMIT K_DENY K_PASS K_REWRITE K_DNAT K_SNAT K_NPTV6 K_IN K_OUT K_FROM K_TO
%token K_SRC K_DST K_TARGET K_IP K_ANY K_ASSIGNED
%token K_FRAG K_ESTABLISHED K_SETUP K_IPOPTIONS K_TCPOPTIONS K_TCPFLAGS K_ICMPTYPES
%token K_ICMP6TYPES K_TCPMSS K_KEEP_STATE K_CHECK_STATE K_DNSOPCODES K_DNSFLAGS
%token K_DNSQTYPE K_DNSQNAMES K_HTTPHOSTS K_TLSHOSTS
%token K_SSRR K_LSRR K_RR K_TS K_MSS K_WINDOW K_SACK K_CC K_FIN K_SYN K_RST K_PSH K_ACK K_URG
%token K_ECHO K_REPLY K_DESTINATION K_UNREACHABLE K_SOURCE K_QUENCH K_REDIRECT K_REQUEST
%token K_ROUTER K_ADVERTISEMENT K_SOLICITATION K_TIME_TO_LIVE K_EXCEEDED K_IP_UPPER K_HEADER
%token K_BAD K_TIMESTAMP K_INFORMATION K_ADDRESS K_MASK K_PACKET K_TOO K_BIG K_TIME
%token K_PARAMETER K_PROBLEM K_MULTICAST K_LISTENER K_REPORT K_DONE K_V2 K_NEIGHBOR
%token K_MESSAGE K_RENUMBERING
%token K_QUERY K_IQUERY K_STATUS K_NOTIFY K_UPDATE K_QR K_AA K_TC K_RD K_RA K_AD K_CD
%token K_NS K_CNAME K_SOA K_PTR K_MX K_TXT K_SIG K_AAAA K_SRV

%type <num> prefix icmp_type icmp_name icmp_item icmp_list icmp6_type icmp6_name icmp6_item
%type <num> icmp6_list opcode opcode_item opcode_list qtype
%type <num> ipopt tcpopt tcpflag dnsflag
%type <bits> ipopt_item ipopt_list tcpopt_item tcpopt_list tcpflag_item tcpflag_list
%type <bits> dnsflag_item dnsflag_list

%%

rule: action direction protocol
      K_FROM { st->part = &st->spec->src; st->negbit = IPFW_SRC_NOT; } endpoint
      K_TO { st->part = &st->spec->dst; st->negbit = IPFW_DST_NOT; } endpoint
      options
    ;

action: K_PERMIT  { st->spec->action = IPFW_PERMIT; }
      | K_DENY    { st->spec->action = IPFW_DENY; }
      | K_PASS    { st->spec->action = IPFW_PASS; }
      | K_REWRITE { st->spec->action = IPFW_REWRITE; }
      | K_DNAT    { st->spec->action = IPFW_DNAT; }
      | K_SNAT    { st->spec->action = IPFW_SNAT; }
      | K_NPTV6   { st->spec->action = IPFW_NPTV6; }
      ;

direction: K_IN
         | K_OUT { st->spec->action |= IPFW_DIR_OUT; }
         ;

protocol: K_IP   { st->spec->proto = 0; }
        | NUMBER { st->spec->proto = uint8_t($1); }
        ;

endpoint: negation address ports
        ;

negation: %empty
        | '!' { st->spec->action |= st->negbit; }
        ;

address: IPV4 prefix  { set_address(st, IPFW_FAMILY_INET, $1, 4, $2, 32); }
       | IPV6 prefix  { set_address(st, IPFW_FAMILY_INET6, $1, 16, $2, 128); }
       | K_ANY        { set_address(st, IPFW_FAMILY_ANY, nullptr, 0, 0, 0); }
       | K_ASSIGNED   { set_address(st, IPFW_FAMILY_ASSIGNED, nullptr, 0, 0, 0); }
       ;

prefix: %empty     { $$ = UINT32_MAX; }
      | '/' NUMBER { $$ = $2; }
      ;

ports: %empty
     | port_list
     ;

port_list: port_item
         | port_item ',' port_list
         ;

port_item: NUMBER            { if (!add_ports(st, $1, $1)) YYABORT; }
         | NUMBER '-' NUMBER { if (!add_ports(st, $1, $3)) YYABORT; }
         ;

options: %empty
       | option options
       ;

option: K_FRAG        { st->spec->match |= IPFW_M_FRAG; }
      | K_ESTABLISHED { st->spec->match |= IPFW_M_ESTABLISHED; }
      | K_SETUP       { st->spec->match |= IPFW_M_SETUP; }
      | K_IPOPTIONS ipopt_list {
            st->spec->match |= IPFW_M_IPOPTIONS;
            st->spec->ipopt_set |= uint8_t($2.set);
            st->spec->ipopt_clear |= uint8_t($2.clear);
        }
      | K_TCPOPTIONS tcpopt_list {
            st->spec->match |= IPFW_M_TCPOPTIONS;
            st->spec->tcpopt_set |= uint8_t($2.set);
            st->spec->tcpopt_clear |= uint8_t($2.clear);
        }
      | K_TCPFLAGS tcpflag_list {
            st->spec->match |= IPFW_M_TCPFLAGS;
            st->spec->tcpflags_set |= uint8_t($2.set);
            st->spec->tcpflags_clear |= uint8_t($2.clear);
        }
      | K_ICMPTYPES icmp_list {
            st->spec->match |= IPFW_M_ICMPTYPES;
            st->spec->icmp_types |= $2;
        }
      | K_ICMP6TYPES icmp6_list {
            st->spec->flags |= IPFW_O_ICMP6TYPES;
            st->spec->icmp6_types |= $2;
        }
      | K_TARGET { st->part = nullptr; st->negbit = IPFW_ND_NOT; } negation nd_address {
            st->spec->flags |= IPFW_O_NDTARGET;
        }
      | K_SRC { st->part = &st->spec->target; } address ports {
            st->spec->flags |= IPFW_O_REWRITE_SRC;
        }
      | K_DST { st->part = &st->spec->target; } address ports {
            st->spec->flags |= IPFW_O_REWRITE_DST;
        }
      | K_KEEP_STATE mark { st->spec->flags |= IPFW_O_KEEPSTATE; }
      | K_CHECK_STATE mark { st->spec->flags |= IPFW_O_CHECKSTATE; }
      | '!' K_CHECK_STATE mark {
            st->spec->flags |= IPFW_O_CHECKSTATE | IPFW_O_CHECKSTATE_NOT;
        }
      | K_TCPMSS NUMBER {
            st->spec->flags |= IPFW_O_TCPMSS;
            st->spec->mss = uint16_t($2);
        }
      | K_DNSOPCODES opcode_list {
            st->spec->flags |= IPFW_O_DNSOPCODES;
            st->spec->dns_opcodes |= uint8_t($2);
        }
      | K_DNSFLAGS dnsflag_list {
            st->spec->flags |= IPFW_O_DNS;
            st->spec->dns_set |= uint16_t($2.set);
            st->spec->dns_clear |= uint16_t($2.clear);
        }
      | K_DNSQTYPE qtype {
            st->spec->flags |= IPFW_O_DNS;
            st->spec->dns_set |= IPFW_DNS_QTYPE;
            st->spec->dns_qtype = uint16_t($2);
        }
      | K_DNSQTYPE '!' qtype {
            st->spec->flags |= IPFW_O_DNS;
            st->spec->dns_clear |= IPFW_DNS_QTYPE;
            st->spec->dns_qtype = uint16_t($3);
        }
      | K_DNSQNAMES NUMBER {
            st->spec->flags |= IPFW_O_DNS;
            st->spec->dns_set |= IPFW_DNS_QNAMES;
            st->spec->hostset = $2;
        }
      | K_DNSQNAMES '!' NUMBER {
            st->spec->flags |= IPFW_O_DNS;
            st->spec->dns_clear |= IPFW_DNS_QNAMES;
            st->spec->hostset = $3;
        }
      | K_HTTPHOSTS NUMBER {
            st->spec->flags |= IPFW_O_HTTPHOSTS;
            st->spec->http_set |= 1;
            st->spec->hostset = $2;
        }
      | K_HTTPHOSTS '!' NUMBER {
            st->spec->flags |= IPFW_O_HTTPHOSTS;
            st->spec->http_clear |= 1;
            st->spec->hostset = $3;
        }
      | K_TLSHOSTS NUMBER {
            st->spec->flags |= IPFW_O_TLSHOSTS;
            st->spec->tls_set |= 1;
            st->spec->hostset = $2;
        }
      | K_TLSHOSTS '!' NUMBER {
            st->spec->flags |= IPFW_O_TLSHOSTS;
            st->spec->tls_clear |= 1;
            st->spec->hostset = $3;
        }
      ;

nd_address: IPV6 prefix {
                struct ipfw_nd_spec *nd = &st->spec->nd;
                nd->family = IPFW_FAMILY_INET6;
                memcpy(nd->addr, $1, 16);
                nd->prefix = uint8_t($2 > 128 ? 128 : $2);
            }
          | K_ANY {
                st->spec->nd.family = IPFW_FAMILY_ANY;
                memset(st->spec->nd.addr, 0, 16);
                st->spec->nd.prefix = 0;
            }
          | K_ASSIGNED {
                st->spec->nd.family = IPFW_FAMILY_ASSIGNED;
                memset(st->spec->nd.addr, 0, 16);
                st->spec->nd.prefix = 0;
            }
          ;

mark: %empty
    | NUMBER                { st->spec->mark = $1; st->spec->mark_mask = UINT32_MAX; }
    | NUMBER '/' NUMBER     { st->spec->mark = $1; st->spec->mark_mask = $3; }
    ;

ipopt_list: ipopt_item
          | ipopt_item ',' ipopt_list { $$.set = $1.set | $3.set; $$.clear = $1.clear | $3.clear; }
          ;
ipopt_item: ipopt     { $$.set = $1; $$.clear = 0; }
          | '!' ipopt { $$.set = 0; $$.clear = $2; }
          ;
ipopt: K_SSRR { $$ = IPFW_IPOPT_SSRR; }
     | K_LSRR { $$ = IPFW_IPOPT_LSRR; }
     | K_RR   { $$ = IPFW_IPOPT_RR; }
     | K_TS   { $$ = IPFW_IPOPT_TS; }
     ;

tcpopt_list: tcpopt_item
           | tcpopt_item ',' tcpopt_list { $$.set = $1.set | $3.set; $$.clear = $1.clear | $3.clear; }
           ;
tcpopt_item: tcpopt     { $$.set = $1; $$.clear = 0; }
           | '!' tcpopt { $$.set = 0; $$.clear = $2; }
           ;
tcpopt: K_MSS    { $$ = IPFW_TCPOPT_MSS; }
      | K_WINDOW { $$ = IPFW_TCPOPT_WINDOW; }
      | K_SACK   { $$ = IPFW_TCPOPT_SACK; }
      | K_TS     { $$ = IPFW_TCPOPT_TS; }
      | K_CC     { $$ = IPFW_TCPOPT_CC; }
      ;

tcpflag_list: tcpflag_item
            | tcpflag_item ',' tcpflag_list { $$.set = $1.set | $3.set; $$.clear = $1.clear | $3.clear; }
            ;
tcpflag_item: tcpflag     { $$.set = $1; $$.clear = 0; }
            | '!' tcpflag { $$.set = 0; $$.clear = $2; }
            ;
tcpflag: K_FIN { $$ = IPFW_TCP_FIN; }
       | K_SYN { $$ = IPFW_TCP_SYN; }
       | K_RST { $$ = IPFW_TCP_RST; }
       | K_PSH { $$ = IPFW_TCP_PSH; }
       | K_ACK { $$ = IPFW_TCP_ACK; }
       | K_URG { $$ = IPFW_TCP_URG; }
       ;

dnsflag_list: dnsflag_item
            | dnsflag_item ',' dnsflag_list { $$.set = $1.set | $3.set; $$.clear = $1.clear | $3.clear; }
            ;
dnsflag_item: dnsflag     { $$.set = $1; $$.clear = 0; }
            | '!' dnsflag { $$.set = 0; $$.clear = $2; }
            ;
dnsflag: K_QR { $$ = IPFW_DNS_QR; }
       | K_AA { $$ = IPFW_DNS_AA; }
       | K_TC { $$ = IPFW_DNS_TC; }
       | K_RD { $$ = IPFW_DNS_RD; }
       | K_RA { $$ = IPFW_DNS_RA; }
       | K_AD { $$ = IPFW_DNS_AD; }
       | K_CD { $$ = IPFW_DNS_CD; }
       ;

icmp_list: icmp_item
         | icmp_item ',' icmp_list { $$ = $1 | $3; }
         ;
icmp_item: icmp_type               { $$ = 1u << ($1 % 32); }
         | icmp_type '-' icmp_type { $$ = range_bits($1, $3); }
         ;
icmp_type: NUMBER
         | icmp_name
         ;
icmp_name: K_ECHO K_REPLY                  { $$ = 0; }
         | K_DESTINATION K_UNREACHABLE     { $$ = 3; }
         | K_SOURCE K_QUENCH               { $$ = 4; }
         | K_REDIRECT                      { $$ = 5; }
         | K_ECHO K_REQUEST                { $$ = 8; }
         | K_ROUTER K_ADVERTISEMENT        { $$ = 9; }
         | K_ROUTER K_SOLICITATION         { $$ = 10; }
         | K_TIME_TO_LIVE K_EXCEEDED       { $$ = 11; }
         | K_IP_UPPER K_HEADER K_BAD       { $$ = 12; }
         | K_TIMESTAMP K_REQUEST           { $$ = 13; }
         | K_TIMESTAMP K_REPLY             { $$ = 14; }
         | K_INFORMATION K_REQUEST         { $$ = 15; }
         | K_INFORMATION K_REPLY           { $$ = 16; }
         | K_ADDRESS K_MASK K_REQUEST      { $$ = 17; }
         | K_ADDRESS K_MASK K_REPLY        { $$ = 18; }
         ;

icmp6_list: icmp6_item
          | icmp6_item ',' icmp6_list { $$ = $1 | $3; }
          ;
icmp6_item: icmp6_type                { $$ = 1u << icmp6_index($1); }
          | icmp6_type '-' icmp6_type { $$ = range_bits(icmp6_index($1), icmp6_index($3)); }
          ;
icmp6_type: NUMBER
          | icmp6_name
          ;
icmp6_name: K_DESTINATION K_UNREACHABLE            { $$ = 1; }
          | K_PACKET K_TOO K_BIG                   { $$ = 2; }
          | K_TIME K_EXCEEDED                      { $$ = 3; }
          | K_PARAMETER K_PROBLEM                  { $$ = 4; }
          | K_ECHO K_REQUEST                       { $$ = 128; }
          | K_ECHO K_REPLY                         { $$ = 129; }
          | K_MULTICAST K_LISTENER K_QUERY         { $$ = 130; }
          | K_MULTICAST K_LISTENER K_REPORT        { $$ = 131; }
          | K_MULTICAST K_LISTENER K_DONE          { $$ = 132; }
          | K_ROUTER K_SOLICITATION                { $$ = 133; }
          | K_ROUTER K_ADVERTISEMENT               { $$ = 134; }
          | K_NEIGHBOR K_SOLICITATION              { $$ = 135; }
          | K_NEIGHBOR K_ADVERTISEMENT             { $$ = 136; }
          | K_REDIRECT K_MESSAGE                   { $$ = 137; }
          | K_ROUTER K_RENUMBERING                 { $$ = 138; }
          | K_MULTICAST K_LISTENER K_REPORT K_V2   { $$ = 143; }
          ;

opcode_list: opcode_item
           | opcode_item ',' opcode_list { $$ = $1 | $3; }
           ;
opcode_item: opcode            { $$ = 1u << ($1 % 32); }
           | opcode '-' opcode { $$ = range_bits($1, $3); }
           ;
opcode: NUMBER
      | K_QUERY   { $$ = 0; }
      | K_IQUERY  { $$ = 1; }
      | K_STATUS  { $$ = 2; }
      | K_NOTIFY  { $$ = 4; }
      | K_UPDATE  { $$ = 5; }
      ;

qtype: 'a'     { $$ = 1; }
     | K_NS    { $$ = 2; }
     | K_CNAME { $$ = 5; }
     | K_SOA   { $$ = 6; }
     | K_PTR   { $$ = 12; }
     | K_MX    { $$ = 15; }
     | K_TXT   { $$ = 16; }
     | K_SIG   { $$ = 24; }
     | K_AAAA  { $$ = 28; }
     | K_SRV   { $$ = 33; }
     | '*'     { $$ = 255; }
     | K_ANY   { $$ = 255; }
     | NUMBER  { $$ = $1 & 0xffff; }
     ;

%%
