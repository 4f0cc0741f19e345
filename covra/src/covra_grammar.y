/* The covra command grammar: one command per parse, its operands checked and
 * written into the command as the forms are reduced.  A value out of its
 * field's range fails the whole command with EINVAL; nothing is printed. */

%define api.pure full
%define api.prefix {covra_yy}
%define api.token.prefix {COVRA_TOK_}
%parse-param {struct covra_scanner *scanner} {struct covra_cmd *cmd}
%lex-param {struct covra_scanner *scanner}

%code top {
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "lib80211/dot11_util.h"
#include "libcommon/log.h"
}

%code requires {
#include <cstdint>
#include "covra_lex.h"
}

%code provides {
int covra_yylex(COVRA_YYSTYPE *value, struct covra_scanner *scanner);
int covra_yyparse(struct covra_scanner *scanner, struct covra_cmd *cmd);
}

%code {
/* The stack starts with room for 200 states and may grow to 10000. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

static void covra_yyerror(struct covra_scanner *, struct covra_cmd *, const char *) {}

namespace {

constexpr int64_t LOG_LEVEL_MAX = 4;
constexpr int64_t REKEY_TIME_MIN = 60;
constexpr int64_t REKEY_PACKETS_MIN = 1000;
constexpr size_t SSID_MAX = 32;
constexpr size_t PASSPHRASE_MIN = 8;
/* 64 characters would be a hex key, which is "psk key". */
constexpr size_t PASSPHRASE_MAX = 63;
constexpr uint32_t CONTROL_KEY_MIN_BITS = 64;
constexpr uint32_t CONTROL_KEY_MAX_BITS = 256;
constexpr uint32_t PSK_BITS = 256;

/* False with EINVAL when v is outside [lo, hi]. */
bool in_range(int64_t v, int64_t lo, int64_t hi)
{
    if (v < lo || v > hi) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool fail_inval()
{
    errno = EINVAL;
    return false;
}

/* Neither all zero nor a group address. */
bool station_mac(const uint8_t *mac)
{
    static const uint8_t zero[6] = {};
    if (memcmp(mac, zero, 6) == 0 || (mac[0] & 1) != 0)
        return fail_inval();
    return true;
}

/* The interface's index: 0 when there is none, errno then the lookup's. */
uint32_t lookup(const char *name)
{
    int saved = errno;
    unsigned index = if_nametoindex(name);
    if (index == 0) {
        if (errno == 0)
            errno = ENODEV;
        return 0;
    }
    /* A successful lookup may leave errno changed: a later syntax error
     * must not report it. */
    errno = saved;
    return index;
}

void set_conf(struct covra_conf *conf, uint32_t type, int32_t number = 0)
{
    conf->type = type;
    conf->u.number = number;
}

void set_text(struct covra_conf *conf, uint32_t type, const char *text)
{
    conf->type = type;
    memcpy(conf->u.text, text, sizeof(conf->u.text));
}

/* The setting of a set or unset command of a radio or service. */
struct covra_conf *objconf(struct covra_cmd *c)
{
    return &c->u.objconf.conf;
}

} /* namespace */
}

%union {
    int64_t num;
    int32_t code;
    uint32_t bits;
    char text[COVRA_TEXT_MAX + 1];
    struct {
        uint8_t bytes[COVRA_HEX_MAX];
        uint32_t bits;
    } hex;
    uint8_t mac[6];
}

%token <num> NUMBER 258
%token <text> WORD 259
%token <hex> HEX 260
%token <mac> MAC 261
%token K_LIST 262 K_SHOW 263 K_ADD 264 K_REMOVE 265 K_SET 266 K_UNSET 267
%token K_CONFIGURE 268 K_COMMIT 269 K_CHECK 270 K_LISTEN 271 K_LOG 272 K_LEVEL 273
%token K_MODULE 274 K_MODULES 275 K_OPTION 276 K_TRACE 277 K_PID 278 K_DATE 279 K_FILE 280
%token K_LINE 281 K_KEYS 282 K_OFFLOAD 283 K_PORT 284 K_PORTS 285 K_DEVICE 286 K_DEVICES 287
%token K_CONTROL 288 K_CONTROLS 289 K_RADIO 290 K_RADIOS 291 K_SERVICE 292 K_SERVICES 293
%token K_CLIENT 294 K_VIF 295 K_VIFS 296 K_VAP 297 K_VAPS 298 K_FLOW 299 K_FLOWS 300
%token K_BINDINGS 301 K_BSSID 302 K_KEY 303 K_SURVEY 304 K_SURVEYS 305 K_POWER 306
%token K_LIMIT 307 K_CHANNEL 308 K_TUNING 309 K_AUTO 310 K_ADAPTIVE 311 K_BAND 312
%token K_2GHZ 313 K_5GHZ 314 K_WIDTH 315 K_20MHZ 316 K_40MHZ 317 K_80MHZ 318 K_160MHZ 319
%token K_PHY 320 K_MODE 321 K_BASIC 322 K_DSSS 323 K_HR 324 K_OFDM 325 K_ERP 326 K_HT 327
%token K_VHT 328 K_TIMEOUT 329 K_AUTH 330 K_CIPHER 331 K_PASSPHRASE 332 K_GROUP 333
%token K_REKEY 334 K_STRICT 335 K_TIME 336 K_PACKETS 337 K_SSID 338 K_WPA 339 K_RSN 340
%token K_FT 341 K_PSK 342 K_PSK256 343 K_TKIP 344 K_CCMP 345 K_MOBILITY_DOMAIN 346
%token K_OVER_DS 347 K_VISIBILITY 348 K_BROADCAST 349 K_UNICAST 350 K_HIDDEN 351
%token K_MEMORY 352 K_ALLOCATIONS 353

%type <bits> categories category options option modules module
%type <num> ifx ifname
%type <code> auto_adaptive band width phy visibility akm_owner akm cipher
%type <mac> station

%%

command:
      K_CONFIGURE                       { cmd->kind = COVRA_CMD_CONFIGURE; }
    | K_COMMIT                          { cmd->kind = COVRA_CMD_COMMIT; }
    | K_CHECK                           { cmd->kind = COVRA_CMD_CHECK; }
    | K_LISTEN categories
        {
            cmd->kind = COVRA_CMD_LISTEN;
            cmd->u.mask = $2;
        }
    | K_LIST K_MODULES                  { cmd->kind = COVRA_CMD_LIST_MODULES; }
    | K_LIST K_CONTROLS                 { cmd->kind = COVRA_CMD_LIST_CONTROLS; }
    | K_LIST K_RADIOS                   { cmd->kind = COVRA_CMD_LIST_RADIOS; }
    | K_LIST K_SERVICES                 { cmd->kind = COVRA_CMD_LIST_SERVICES; }
    | K_LIST K_SURVEYS                  { cmd->kind = COVRA_CMD_LIST_SURVEYS; }
    | K_LIST K_MEMORY                   { cmd->kind = COVRA_CMD_LIST_MEMORY; }
    | K_LIST K_RADIO ifx K_BINDINGS
        {
            cmd->kind = COVRA_CMD_LIST_BINDINGS;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_LIST K_RADIO ifx K_VIFS
        {
            cmd->kind = COVRA_CMD_LIST_VIFS;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_LIST K_SERVICE ifx K_VAPS
        {
            cmd->kind = COVRA_CMD_LIST_VAPS;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_LIST K_FLOWS                    { cmd->kind = COVRA_CMD_LIST_FLOWS; }
    | K_LIST K_RADIO ifx K_FLOWS
        {
            cmd->kind = COVRA_CMD_LIST_FLOWS;
            cmd->u.filter.ifindex = (uint32_t)$3;
        }
    | K_LIST K_SERVICE ifx K_FLOWS
        {
            cmd->kind = COVRA_CMD_LIST_FLOWS;
            cmd->u.filter.ifindex = (uint32_t)$3;
        }
    | K_LIST K_BSSID station K_FLOWS
        {
            cmd->kind = COVRA_CMD_LIST_FLOWS;
            memcpy(cmd->u.filter.bssid, $3, 6);
        }
    | K_LIST K_CLIENT station K_FLOWS
        {
            cmd->kind = COVRA_CMD_LIST_FLOWS;
            memcpy(cmd->u.filter.mac, $3, 6);
        }
    | K_LIST K_MEMORY WORD K_ALLOCATIONS
        {
            cmd->kind = COVRA_CMD_LIST_ALLOCATIONS;
            memcpy(cmd->u.name.name, $3, sizeof(cmd->u.name.name));
        }
    | K_SHOW K_LOG                      { cmd->kind = COVRA_CMD_SHOW_LOG; }
    | K_SHOW K_PORT                     { cmd->kind = COVRA_CMD_SHOW_PORT; }
    | K_SHOW K_DEVICE                   { cmd->kind = COVRA_CMD_SHOW_DEVICE; }
    | K_SHOW K_CONTROL                  { cmd->kind = COVRA_CMD_SHOW_CONTROL; }
    | K_SHOW K_CONTROL WORD
        {
            cmd->kind = COVRA_CMD_SHOW_CONTROL;
            memcpy(cmd->u.name.name, $3, sizeof(cmd->u.name.name));
        }
    | K_SHOW K_RADIO ifx
        {
            cmd->kind = COVRA_CMD_SHOW_RADIO;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_SHOW K_RADIO ifx K_VIF ifx
        {
            cmd->kind = COVRA_CMD_SHOW_VIF;
            cmd->u.obj.ifindex = (uint32_t)$3;
            cmd->u.obj.ifindex2 = (uint32_t)$5;
        }
    | K_SHOW K_SERVICE ifx
        {
            cmd->kind = COVRA_CMD_SHOW_SERVICE;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_SHOW K_SERVICE ifx K_VAP station
        {
            cmd->kind = COVRA_CMD_SHOW_VAP;
            cmd->u.filter.ifindex = (uint32_t)$3;
            memcpy(cmd->u.filter.bssid, $5, 6);
        }
    | K_SHOW K_BSSID station K_CLIENT station K_FLOW
        {
            cmd->kind = COVRA_CMD_SHOW_FLOW;
            memcpy(cmd->u.flow.bssid, $3, 6);
            memcpy(cmd->u.flow.mac, $5, 6);
        }
    | K_SHOW K_CLIENT station K_SURVEY
        {
            cmd->kind = COVRA_CMD_SHOW_SURVEY;
            memcpy(cmd->u.flow.bssid, $3, 6);
        }
    | K_SHOW K_MEMORY WORD
        {
            cmd->kind = COVRA_CMD_SHOW_MEMORY;
            memcpy(cmd->u.name.name, $3, sizeof(cmd->u.name.name));
        }
    | K_ADD K_CONTROL WORD
        {
            cmd->kind = COVRA_CMD_ADD_CONTROL;
            memcpy(cmd->u.name.name, $3, sizeof(cmd->u.name.name));
        }
    | K_REMOVE K_CONTROL WORD
        {
            cmd->kind = COVRA_CMD_REMOVE_CONTROL;
            memcpy(cmd->u.name.name, $3, sizeof(cmd->u.name.name));
        }
    | K_ADD K_RADIO ifx
        {
            cmd->kind = COVRA_CMD_ADD_RADIO;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_ADD K_SERVICE ifx
        {
            cmd->kind = COVRA_CMD_ADD_SERVICE;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_REMOVE K_RADIO ifname
        {
            cmd->kind = COVRA_CMD_REMOVE_RADIO;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_REMOVE K_SERVICE ifname
        {
            cmd->kind = COVRA_CMD_REMOVE_SERVICE;
            cmd->u.obj.ifindex = (uint32_t)$3;
        }
    | K_SET K_LOG log_set               { cmd->kind = COVRA_CMD_SET_LOG; }
    | K_UNSET K_LOG log_unset           { cmd->kind = COVRA_CMD_UNSET_LOG; }
    | K_SET K_CONTROL WORD K_KEY HEX
        {
            if ($5.bits < CONTROL_KEY_MIN_BITS || $5.bits > CONTROL_KEY_MAX_BITS) {
                errno = EINVAL;
                YYERROR;
            }
            cmd->kind = COVRA_CMD_SET_CONTROL;
            memcpy(cmd->u.name.name, $3, sizeof(cmd->u.name.name));
            cmd->u.name.conf.type = COVRA_CONF_KEY;
            memcpy(cmd->u.name.conf.u.hex.bytes, $5.bytes, sizeof($5.bytes));
            cmd->u.name.conf.u.hex.bits = $5.bits;
        }
    | K_UNSET K_CONTROL WORD K_KEY
        {
            cmd->kind = COVRA_CMD_UNSET_CONTROL;
            memcpy(cmd->u.name.name, $3, sizeof(cmd->u.name.name));
            cmd->u.name.conf.type = COVRA_CONF_KEY;
        }
    | K_SET K_RADIO ifx radio_set
        {
            cmd->kind = COVRA_CMD_SET_RADIO;
            cmd->u.objconf.ifindex = (uint32_t)$3;
        }
    | K_UNSET K_RADIO ifx radio_unset
        {
            cmd->kind = COVRA_CMD_UNSET_RADIO;
            cmd->u.objconf.ifindex = (uint32_t)$3;
        }
    | K_SET K_SERVICE ifx service_set
        {
            cmd->kind = COVRA_CMD_SET_SERVICE;
            cmd->u.objconf.ifindex = (uint32_t)$3;
        }
    | K_UNSET K_SERVICE ifx service_unset
        {
            cmd->kind = COVRA_CMD_UNSET_SERVICE;
            cmd->u.objconf.ifindex = (uint32_t)$3;
        }
    | K_SET K_BSSID station K_CLIENT station K_OFFLOAD
        {
            cmd->kind = COVRA_CMD_SET_FLOW;
            memcpy(cmd->u.flow.bssid, $3, 6);
            memcpy(cmd->u.flow.mac, $5, 6);
            cmd->u.flow.conf.type = COVRA_CONF_OFFLOAD;
        }
    | K_UNSET K_BSSID station K_CLIENT station K_OFFLOAD
        {
            cmd->kind = COVRA_CMD_UNSET_FLOW;
            memcpy(cmd->u.flow.bssid, $3, 6);
            memcpy(cmd->u.flow.mac, $5, 6);
            cmd->u.flow.conf.type = COVRA_CONF_OFFLOAD;
        }
    ;

/* An existing interface: its index, never 0. */
ifx:
      WORD
        {
            $$ = lookup($1);
            if ($$ == 0)
                YYERROR;
        }
    ;

/* An interface that may be gone: 0 then. */
ifname:
      WORD
        {
            int saved = errno;
            $$ = if_nametoindex($1);
            errno = saved;
        }
    ;

/* A client or BSSID address. */
station:
      MAC
        {
            if (!station_mac($1))
                YYERROR;
            memcpy($$, $1, 6);
        }
    ;

categories:
      category
    | category categories               { $$ = $1 | $2; }
    ;

category:
      K_PORTS                           { $$ = COVRA_LISTEN_PORTS; }
    | K_CONTROLS                        { $$ = COVRA_LISTEN_CONTROLS; }
    | K_DEVICES                         { $$ = COVRA_LISTEN_DEVICES; }
    | K_RADIOS                          { $$ = COVRA_LISTEN_RADIOS; }
    | K_SERVICES                        { $$ = COVRA_LISTEN_SERVICES; }
    | K_VIFS                            { $$ = COVRA_LISTEN_VIFS; }
    | K_VAPS                            { $$ = COVRA_LISTEN_VAPS; }
    | K_FLOWS                           { $$ = COVRA_LISTEN_FLOWS; }
    ;

log_set:
      K_LEVEL NUMBER
        {
            if (!in_range($2, 0, LOG_LEVEL_MAX))
                YYERROR;
            set_conf(&cmd->u.conf, COVRA_CONF_LOG_LEVEL, (int32_t)$2);
        }
    | K_OPTION options                  { set_conf(&cmd->u.conf, COVRA_CONF_LOG_OPTION, (int32_t)$2); }
    | K_MODULE modules                  { set_conf(&cmd->u.conf, COVRA_CONF_LOG_MODULE, (int32_t)$2); }
    | K_TRACE MAC
        {
            cmd->u.conf.type = COVRA_CONF_LOG_TRACE;
            memcpy(cmd->u.conf.u.mac, $2, 6);
        }
    ;

log_unset:
      K_LEVEL                           { set_conf(&cmd->u.conf, COVRA_CONF_LOG_LEVEL); }
    | K_TRACE                           { set_conf(&cmd->u.conf, COVRA_CONF_LOG_TRACE); }
    | K_OPTION options                  { set_conf(&cmd->u.conf, COVRA_CONF_LOG_OPTION, (int32_t)$2); }
    | K_MODULE modules                  { set_conf(&cmd->u.conf, COVRA_CONF_LOG_MODULE, (int32_t)$2); }
    ;

options:
      option
    | option options                    { $$ = $1 | $2; }
    ;

option:
      K_PID                             { $$ = LOG_OPT_PID; }
    | K_DATE                            { $$ = LOG_OPT_DATE; }
    | K_TIME                            { $$ = LOG_OPT_TIME; }
    | K_FILE                            { $$ = LOG_OPT_FILE; }
    | K_LINE                            { $$ = LOG_OPT_LINE; }
    | K_KEYS                            { $$ = LOG_OPT_KEYS; }
    ;

modules:
      module
    | module modules                    { $$ = $1 | $2; }
    ;

module:
      WORD
        {
            $$ = log_module_bit($1);
            if ($$ == 0) {
                errno = EINVAL;
                YYERROR;
            }
        }
    ;

radio_set:
      K_VIF ifx                         { set_conf(objconf(cmd), COVRA_CONF_VIF, (int32_t)$2); }
    | K_BAND band                       { set_conf(objconf(cmd), COVRA_CONF_BAND, $2); }
    | K_WIDTH width                     { set_conf(objconf(cmd), COVRA_CONF_WIDTH, $2); }
    | K_CHANNEL NUMBER
        {
            /* Checked before the narrowing: 2^32 + 6 is no channel 6. */
            int freq = $2 >= 1 && $2 <= 255 ? ieee80211_chan_to_freq((int)$2) : 0;
            if (freq == 0) {
                errno = EINVAL;
                YYERROR;
            }
            set_conf(objconf(cmd), COVRA_CONF_CHANNEL, freq);
        }
    | K_TUNING auto_adaptive            { set_conf(objconf(cmd), COVRA_CONF_TUNING, $2); }
    | K_POWER K_LIMIT NUMBER
        {
            if (!in_range($3, INT16_MIN, INT16_MAX))
                YYERROR;
            set_conf(objconf(cmd), COVRA_CONF_POWER_LIMIT, (int32_t)$3);
        }
    | K_POWER K_CONTROL auto_adaptive   { set_conf(objconf(cmd), COVRA_CONF_POWER_CONTROL, $3); }
    | K_PHY K_MODE phy                  { set_conf(objconf(cmd), COVRA_CONF_PHY_MODE, $3); }
    | K_PHY K_BASIC phy                 { set_conf(objconf(cmd), COVRA_CONF_PHY_BASIC, $3); }
    ;

radio_unset:
      K_VIF ifx                         { set_conf(objconf(cmd), COVRA_CONF_VIF, (int32_t)$2); }
    | K_CHANNEL NUMBER
        {
            int freq = $2 >= 1 && $2 <= 255 ? ieee80211_chan_to_freq((int)$2) : 0;
            if (freq == 0) {
                errno = EINVAL;
                YYERROR;
            }
            set_conf(objconf(cmd), COVRA_CONF_CHANNEL, freq);
        }
    | K_PHY K_MODE phy                  { set_conf(objconf(cmd), COVRA_CONF_PHY_MODE, $3); }
    | K_PHY K_BASIC phy                 { set_conf(objconf(cmd), COVRA_CONF_PHY_BASIC, $3); }
    | K_BAND                            { set_conf(objconf(cmd), COVRA_CONF_BAND); }
    | K_WIDTH                           { set_conf(objconf(cmd), COVRA_CONF_WIDTH); }
    | K_TUNING                          { set_conf(objconf(cmd), COVRA_CONF_TUNING); }
    | K_POWER K_LIMIT                   { set_conf(objconf(cmd), COVRA_CONF_POWER_LIMIT); }
    | K_POWER K_CONTROL                 { set_conf(objconf(cmd), COVRA_CONF_POWER_CONTROL); }
    ;

band:
      K_AUTO                            { $$ = -1; }
    | K_2GHZ                            { $$ = 2; }
    | K_5GHZ                            { $$ = 4; }
    ;

width:
      K_AUTO                            { $$ = 0; }
    | K_20MHZ                           { $$ = 1; }
    | K_40MHZ                           { $$ = 2; }
    | K_80MHZ                           { $$ = 3; }
    | K_160MHZ                          { $$ = 4; }
    ;

auto_adaptive:
      K_AUTO                            { $$ = 0; }
    | K_ADAPTIVE                        { $$ = 1; }
    ;

phy:
      K_DSSS                            { $$ = 0; }
    | K_OFDM                            { $$ = 1; }
    | K_HR                              { $$ = 2; }
    | K_ERP                             { $$ = 3; }
    | K_HT                              { $$ = 4; }
    | K_VHT                             { $$ = 5; }
    ;

service_set:
      K_VAP ifx                         { set_conf(objconf(cmd), COVRA_CONF_VAP, (int32_t)$2); }
    | K_VISIBILITY visibility           { set_conf(objconf(cmd), COVRA_CONF_VISIBILITY, $2); }
    | K_SSID WORD
        {
            size_t len = strlen($2);
            if (len < 1 || len > SSID_MAX) {
                errno = EINVAL;
                YYERROR;
            }
            set_text(objconf(cmd), COVRA_CONF_SSID, $2);
        }
    | K_TIMEOUT NUMBER
        {
            if (!in_range($2, 1, INT32_MAX))
                YYERROR;
            set_conf(objconf(cmd), COVRA_CONF_TIMEOUT, (int32_t)$2);
        }
    | akm_owner K_AUTH akm
        {
            /* psk256 is an RSN suite only. */
            if ($3 == COVRA_AUTH_PSK256 && $1 != 1) {
                errno = EINVAL;
                YYERROR;
            }
            set_conf(objconf(cmd), COVRA_CONF_WPA_AUTH + (uint32_t)$1, $3);
        }
    | akm_owner K_CIPHER cipher
        {
            set_conf(objconf(cmd), COVRA_CONF_WPA_CIPHER + (uint32_t)$1, $3);
        }
    | K_GROUP K_CIPHER cipher           { set_conf(objconf(cmd), COVRA_CONF_GROUP_CIPHER, $3); }
    | K_GROUP K_REKEY K_TIME NUMBER
        {
            if (!in_range($4, REKEY_TIME_MIN, INT32_MAX))
                YYERROR;
            set_conf(objconf(cmd), COVRA_CONF_GROUP_REKEY_TIME, (int32_t)$4);
        }
    | K_GROUP K_REKEY K_PACKETS NUMBER
        {
            if (!in_range($4, REKEY_PACKETS_MIN, INT32_MAX))
                YYERROR;
            set_conf(objconf(cmd), COVRA_CONF_GROUP_REKEY_PACKETS, (int32_t)$4);
        }
    | K_GROUP K_REKEY K_STRICT          { set_conf(objconf(cmd), COVRA_CONF_GROUP_REKEY_STRICT); }
    | K_PSK K_PASSPHRASE WORD
        {
            size_t len = strlen($3);
            if (len < PASSPHRASE_MIN || len > PASSPHRASE_MAX) {
                errno = EINVAL;
                YYERROR;
            }
            set_text(objconf(cmd), COVRA_CONF_PASSPHRASE, $3);
        }
    | K_PSK K_KEY HEX
        {
            if ($3.bits != PSK_BITS) {
                errno = EINVAL;
                YYERROR;
            }
            struct covra_conf *c = objconf(cmd);
            c->type = COVRA_CONF_PSK;
            memcpy(c->u.hex.bytes, $3.bytes, sizeof($3.bytes));
            c->u.hex.bits = $3.bits;
        }
    | K_FT K_MOBILITY_DOMAIN NUMBER
        {
            if (!in_range($3, 1, UINT16_MAX))
                YYERROR;
            set_conf(objconf(cmd), COVRA_CONF_FT_MDID, (int32_t)$3);
        }
    | K_FT K_OVER_DS                    { set_conf(objconf(cmd), COVRA_CONF_FT_OVER_DS); }
    | K_FT K_TIMEOUT NUMBER
        {
            if (!in_range($3, 1, INT32_MAX))
                YYERROR;
            set_conf(objconf(cmd), COVRA_CONF_FT_TIMEOUT, (int32_t)$3);
        }
    ;

service_unset:
      K_VAP                             { set_conf(objconf(cmd), COVRA_CONF_VAP); }
    | K_VISIBILITY                      { set_conf(objconf(cmd), COVRA_CONF_VISIBILITY); }
    | K_SSID                            { set_conf(objconf(cmd), COVRA_CONF_SSID); }
    | K_TIMEOUT                         { set_conf(objconf(cmd), COVRA_CONF_TIMEOUT); }
    | akm_owner K_AUTH akm
        {
            if ($3 == COVRA_AUTH_PSK256 && $1 != 1) {
                errno = EINVAL;
                YYERROR;
            }
            set_conf(objconf(cmd), COVRA_CONF_WPA_AUTH + (uint32_t)$1, $3);
        }
    | akm_owner K_CIPHER cipher
        {
            set_conf(objconf(cmd), COVRA_CONF_WPA_CIPHER + (uint32_t)$1, $3);
        }
    | K_GROUP K_CIPHER                  { set_conf(objconf(cmd), COVRA_CONF_GROUP_CIPHER); }
    | K_GROUP K_REKEY K_TIME            { set_conf(objconf(cmd), COVRA_CONF_GROUP_REKEY_TIME); }
    | K_GROUP K_REKEY K_PACKETS         { set_conf(objconf(cmd), COVRA_CONF_GROUP_REKEY_PACKETS); }
    | K_GROUP K_REKEY K_STRICT          { set_conf(objconf(cmd), COVRA_CONF_GROUP_REKEY_STRICT); }
    | K_PSK K_PASSPHRASE                { set_conf(objconf(cmd), COVRA_CONF_PASSPHRASE); }
    | K_PSK K_KEY                       { set_conf(objconf(cmd), COVRA_CONF_PSK); }
    | K_FT K_MOBILITY_DOMAIN            { set_conf(objconf(cmd), COVRA_CONF_FT_MDID); }
    | K_FT K_OVER_DS                    { set_conf(objconf(cmd), COVRA_CONF_FT_OVER_DS); }
    | K_FT K_TIMEOUT                    { set_conf(objconf(cmd), COVRA_CONF_FT_TIMEOUT); }
    ;

visibility:
      K_BROADCAST                       { $$ = 3; }
    | K_UNICAST                         { $$ = 2; }
    | K_HIDDEN                          { $$ = 1; }
    ;

/* wpa 0, rsn 1, ft 2: the offset of the setting's type. */
akm_owner:
      K_WPA                             { $$ = 0; }
    | K_RSN                             { $$ = 1; }
    | K_FT                              { $$ = 2; }
    ;

akm:
      K_PSK                             { $$ = COVRA_AUTH_PSK; }
    | K_PSK256                          { $$ = COVRA_AUTH_PSK256; }
    ;

cipher:
      K_TKIP                            { $$ = COVRA_CIPHER_TKIP; }
    | K_CCMP                            { $$ = COVRA_CIPHER_CCMP; }
    ;

%%
