// One command of the covra tool, parsed from its words: the kind and every
// operand already checked and converted (interface names to indexes,
// channels to MHz, keywords to codes).
#pragma once

#include <cstddef>
#include <cstdint>

// What one set or unset command changes.  Codes 8 and 9 are not used.
enum covra_conf_type : uint32_t {
    COVRA_CONF_LOG_LEVEL = 0,
    COVRA_CONF_LOG_MODULE = 1,
    COVRA_CONF_LOG_OPTION = 2,
    COVRA_CONF_LOG_TRACE = 3,
    COVRA_CONF_OFFLOAD = 4,
    COVRA_CONF_KEY = 5,
    COVRA_CONF_VIF = 6,
    COVRA_CONF_VAP = 7,
    COVRA_CONF_BAND = 10,
    COVRA_CONF_CHANNEL = 11,
    COVRA_CONF_WIDTH = 12,
    COVRA_CONF_TUNING = 13,
    COVRA_CONF_POWER_LIMIT = 14,
    COVRA_CONF_POWER_CONTROL = 15,
    COVRA_CONF_PHY_MODE = 16,
    COVRA_CONF_PHY_BASIC = 17,
    COVRA_CONF_SSID = 18,
    COVRA_CONF_TIMEOUT = 19,
    COVRA_CONF_VISIBILITY = 20,
    COVRA_CONF_WPA_AUTH = 21,
    COVRA_CONF_RSN_AUTH = 22,
    COVRA_CONF_FT_AUTH = 23,
    COVRA_CONF_WPA_CIPHER = 24,
    COVRA_CONF_RSN_CIPHER = 25,
    COVRA_CONF_FT_CIPHER = 26,
    COVRA_CONF_GROUP_CIPHER = 27,
    COVRA_CONF_GROUP_REKEY_TIME = 28,
    COVRA_CONF_GROUP_REKEY_PACKETS = 29,
    COVRA_CONF_GROUP_REKEY_STRICT = 30,
    COVRA_CONF_PASSPHRASE = 31,
    COVRA_CONF_PSK = 32,
    COVRA_CONF_FT_MDID = 33,
    COVRA_CONF_FT_OVER_DS = 34,
    COVRA_CONF_FT_TIMEOUT = 35,
};

// Values of the suite settings: auth psk / psk256, cipher tkip / ccmp.
enum covra_suite_code : int32_t {
    COVRA_AUTH_PSK = 0,
    COVRA_AUTH_PSK256 = 1,
    COVRA_CIPHER_TKIP = 2,
    COVRA_CIPHER_CCMP = 3,
};

constexpr size_t COVRA_TEXT_MAX = 255; // characters of a name or text operand
constexpr size_t COVRA_HEX_MAX = 64;   // bytes of a hex operand

// One setting of a set or unset command.
struct covra_conf {
    uint32_t type; // enum covra_conf_type
    union {
        int32_t number;
        uint8_t mac[6];
        char text[COVRA_TEXT_MAX + 1];
        struct {
            uint8_t bytes[COVRA_HEX_MAX];
            uint32_t bits; // 4 per hex digit given
        } hex;
    } u;
};
static_assert(sizeof(struct covra_conf) == 260);

enum covra_cmd_kind : uint32_t {
    COVRA_CMD_CONFIGURE = 0,
    COVRA_CMD_COMMIT = 1,
    COVRA_CMD_CHECK = 2,
    COVRA_CMD_LIST_MODULES = 3,
    COVRA_CMD_SHOW_LOG = 4,
    COVRA_CMD_SET_LOG = 5,
    COVRA_CMD_UNSET_LOG = 6,
    COVRA_CMD_SHOW_PORT = 7,
    COVRA_CMD_SHOW_DEVICE = 8,
    COVRA_CMD_LIST_CONTROLS = 9,
    COVRA_CMD_SHOW_CONTROL = 10,
    COVRA_CMD_ADD_CONTROL = 11,
    COVRA_CMD_REMOVE_CONTROL = 12,
    COVRA_CMD_SET_CONTROL = 13,
    COVRA_CMD_UNSET_CONTROL = 14,
    COVRA_CMD_LIST_RADIOS = 15,
    COVRA_CMD_SHOW_RADIO = 16,
    COVRA_CMD_ADD_RADIO = 17,
    COVRA_CMD_REMOVE_RADIO = 18,
    COVRA_CMD_SET_RADIO = 19,
    COVRA_CMD_UNSET_RADIO = 20,
    COVRA_CMD_LIST_BINDINGS = 21,
    COVRA_CMD_LIST_SERVICES = 22,
    COVRA_CMD_SHOW_SERVICE = 23,
    COVRA_CMD_ADD_SERVICE = 24,
    COVRA_CMD_REMOVE_SERVICE = 25,
    COVRA_CMD_SET_SERVICE = 26,
    COVRA_CMD_UNSET_SERVICE = 27,
    COVRA_CMD_LIST_VIFS = 28,
    COVRA_CMD_SHOW_VIF = 29,
    COVRA_CMD_LIST_VAPS = 30,
    COVRA_CMD_SHOW_VAP = 31,
    COVRA_CMD_LIST_FLOWS = 32,
    COVRA_CMD_SHOW_FLOW = 33,
    COVRA_CMD_SET_FLOW = 34,
    COVRA_CMD_UNSET_FLOW = 35,
    COVRA_CMD_LIST_SURVEYS = 36,
    COVRA_CMD_SHOW_SURVEY = 37,
    COVRA_CMD_LIST_MEMORY = 38,
    COVRA_CMD_SHOW_MEMORY = 39,
    COVRA_CMD_LIST_ALLOCATIONS = 40,
    COVRA_CMD_LISTEN = 41,
};

// Bits of a listen command's mask: bit n is notification category n.
enum covra_listen_bit : uint32_t {
    COVRA_LISTEN_PORTS = 1,
    COVRA_LISTEN_CONTROLS = 2,
    COVRA_LISTEN_DEVICES = 4,
    COVRA_LISTEN_RADIOS = 8,
    COVRA_LISTEN_SERVICES = 16,
    COVRA_LISTEN_VIFS = 32,
    COVRA_LISTEN_VAPS = 64,
    COVRA_LISTEN_FLOWS = 128,
};

struct covra_cmd {
    uint32_t kind; // enum covra_cmd_kind
    union {
        uint32_t mask; // listen
        struct {
            uint32_t ifindex;
            uint32_t ifindex2; // show radio IF vif IF: the VIF
        } obj;
        struct {
            uint32_t ifindex; // 0 = any
            uint8_t bssid[6]; // zero = any
            uint8_t mac[6];   // zero = any
        } filter;
        struct {
            char name[COVRA_TEXT_MAX + 1]; // controller host or memory pool
            struct covra_conf conf;
        } name;
        struct {
            uint8_t bssid[6]; // show survey: the client MAC
            uint8_t mac[6];
            struct covra_conf conf;
        } flow;
        struct {
            uint32_t ifindex;
            struct covra_conf conf;
        } objconf;
        struct covra_conf conf;
    } u;
};
static_assert(sizeof(((struct covra_cmd *)nullptr)->u) == 516);

// Parses one command.  `words[0]` (the program name or the word before the
// command) is skipped; `count` includes it.  The command is zeroed first and
// errno cleared.  Returns 0, or -1 when the words are no command: errno is
// then EINVAL for a value out of range or an unknown log module, the
// interface lookup's error (ENODEV) for a name of no interface,
// ENAMETOOLONG for a word too long for its field, and 0 after a syntax
// error.  A rejected command is partly filled and must not be used.
int covra_parse(int count, char *const *words, struct covra_cmd *cmd);
