// nl80211 requests: each builds its attributes in a fixed order in a buffer
// sized for its largest form and sends them through the generic-netlink
// handle; beacon parts travel as gather blocks from the caller's memory.
#include "libdriver/nl80211.h"

#include <cerrno>
#include <cstring>

#include "libdriver/nlattr.h"
#include "nl80211_int.h"

// The largest attribute blocks of the requests built in fixed buffers.
constexpr size_t NL80211_SET_IFTYPE_MAX = 48;
// Five attributes of 8 bytes: the interface and up to four for the channel.
constexpr size_t NL80211_SET_CHANNEL_MAX = 40;
// Interface 8, channel up to 32, count 8, block-tx flag 4 and the header of BEACON_HEAD 4 make 56.
constexpr size_t NL80211_SWITCH_CHANNEL_MAX = 56;
// Three numbers 24, channel up to 32, SMPS mode 8 and the header of BEACON_HEAD 4 make 68.
constexpr size_t NL80211_START_AP_MAX = 68;
// Has to cover every optional attribute of nl80211_new_sta at its largest; raise it when an array
// in nl80211_sta grows.
constexpr size_t NL80211_NEW_STA_MAX = 220;
// Interface 8, two nest headers 8 and five padded values of 8 each make 56; the sender asserts
// this exact length.
constexpr size_t NL80211_TXQ_PARAMS_LEN = 56;

// Padding of a caller block and the attribute headers that follow it.
constexpr size_t NL80211_GLUE_MAX = 3 + NLA_HDR + nla_space(2) + NLA_HDR;

// For commands that return no data: waits for the kernel's acknowledgement and gives 0, or -1 with
// errno set.
static int nl80211_send__(struct genl_handle *h, uint8_t cmd, const struct nla_buf *b)
{
    return genl_request(h, b->data, b->len, cmd, 0, nullptr, nullptr);
}

// The lowest bit of the first byte marks group addresses. Null counts as not unicast, so callers
// can pass it for group keys.
static bool nl80211_unicast(const uint8_t *addr)
{
    return addr != nullptr && (addr[0] & 1) == 0;
}

// Writes 16 to 32 bytes. A centre frequency of 0 means that it does not apply, and its attribute
// is left out.
static void nl80211_put_chandef(struct nla_buf *b, const struct nl80211_chandef *c)
{
    nla_put_u32(b, NL80211_ATTR_WIPHY_FREQ, c->freq);
    nla_put_u32(b, NL80211_ATTR_CHANNEL_WIDTH, c->width);
    if (c->center_freq1)
        nla_put_u32(b, NL80211_ATTR_CENTER_FREQ1, c->center_freq1);
    if (c->center_freq2)
        nla_put_u32(b, NL80211_ATTR_CENTER_FREQ2, c->center_freq2);
}

// A gather list: fixed attribute blocks and caller bytes, each caller part
// followed by a glue block with its padding and the headers after it.
struct nl80211_gather {
    // A channel switch uses the most entries, nine: the fixed block, then four caller parts each
    // followed by glue.
    struct iovec iov[GENL_MAX_BLOCKS];
    size_t count;
    // One glue block per caller part. They live inside the struct, and iov points at them, so a
    // gather list must not be copied or go out of scope before the send.
    uint8_t glue[4][NL80211_GLUE_MAX];
    size_t nglue;
};

static void nl80211_gather_add(struct nl80211_gather *g, const void *data, size_t len)
{
    ASSERT(g->count < GENL_MAX_BLOCKS);
    // Stores the pointer alone; the bytes must stay unchanged until the request is sent.
    g->iov[g->count++] = {const_cast<void *>(data), len};
}

// Adds the caller's `len` bytes and starts the glue block after them.
static struct nla_buf nl80211_gather_part(struct nl80211_gather *g, const void *data, size_t len)
{
    ASSERT(g->nglue < 4);
    // An empty part gets no entry, but its glue block still starts, so the headers that follow it
    // have a place.
    if (len)
        nl80211_gather_add(g, data, len);
    struct nla_buf b;
    nla_buf_init(&b, g->glue[g->nglue++], NL80211_GLUE_MAX);
    // The padding goes first in the glue. A part of 61 bytes needs 64 - 61 = 3 zero bytes before
    // the next header; one of 64 needs none.
    b.len = nla_align(len) - len;
    memset(b.data, 0, b.len);
    return b;
}

// Called when the headers are complete, as the length is fixed from then on. Empty glue, after a
// last part that needs no padding, is left out.
static void nl80211_gather_end(struct nl80211_gather *g, const struct nla_buf *glue)
{
    if (glue->len)
        nl80211_gather_add(g, glue->data, glue->len);
}

// Beacon parts must fit the 16-bit attribute lengths.
static bool nl80211_part_fits(size_t len)
{
    // The attribute length includes its 4-byte header, so 65531 bytes are the most.
    return len <= UINT16_MAX - NLA_HDR;
}

// Opens the handle with 4 extra bytes in which nl80211_features_cb leaves the protocol features.
// They start as zero, so a failed query reads as no features.
struct genl_handle *nl80211_open()
{
    struct genl_handle *h = genl_open("nl80211", sizeof(uint32_t));
    if (h == nullptr)
        return nullptr;
    // Kernels without the request simply offer no features.
    genl_request(h, nullptr, 0, NL80211_CMD_GET_PROTOCOL_FEATURES, 0, nl80211_features_cb,
                 genl_extra(h));
    return h;
}

void nl80211_close(struct genl_handle *h)
{
    genl_close(h);
}

int nl80211_join_group(struct genl_handle *h, const char *group)
{
    return genl_join_group(h, group);
}

int nl80211_event_fd(const struct genl_handle *h)
{
    return genl_event_fd(h);
}

const char *nl80211_strerror(const struct genl_handle *h)
{
    return genl_strerror(h);
}

// The features stored at open; nothing is sent to the kernel.
uint32_t nl80211_protocol_features(struct genl_handle *h)
{
    uint32_t v;
    memcpy(&v, genl_extra(h), sizeof(v));
    return v;
}

// Asks for a regulatory domain: two capital letters, or "00" for the world domain. Lower case is
// refused. The second character is read only after the first has passed, so an empty string is not
// read past its end.
int nl80211_set_reg(struct genl_handle *h, const char *alpha2)
{
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (alpha2 == nullptr ||
        !((upper(alpha2[0]) && upper(alpha2[1])) || (alpha2[0] == '0' && alpha2[1] == '0'))) {
        errno = EINVAL;
        return -1;
    }
    // Two characters; the padding supplies the NUL after them.
    uint8_t buf[8];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put(&b, NL80211_ATTR_REG_ALPHA2, alpha2, 2);
    return nl80211_send__(h, NL80211_CMD_REQ_SET_REG, &b);
}

int nl80211_get_reg(struct genl_handle *h, char country[3], struct nl80211_reg_rule *rules,
                    size_t room)
{
    // Cleared first, so the caller has a terminated, empty string if the reply names no country.
    memset(country, 0, 3);
    struct nl80211_reg_query q = {country, rules, room, 0};
    if (genl_request(h, nullptr, 0, NL80211_CMD_GET_REG, 0, nl80211_reg_cb, &q) < 0)
        return -1;
    return q.count;
}

// Fetches the description of the radio behind an interface.
int nl80211_get_wiphy(struct genl_handle *h, uint32_t ifindex, struct nl80211_wiphy *wiphy)
{
    uint8_t buf[16];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    unsigned flags = 0;
    // With split dumps the kernel spreads a description too large for one message over several.
    // They go to the callback one by one with the same `wiphy`, which is why it is cleared once,
    // before the request.
    if (nl80211_protocol_features(h) & NL80211_PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP) {
        nla_put_flag(&b, NL80211_ATTR_SPLIT_WIPHY_DUMP);
        flags = GENL_REQUEST_DUMP;
    }
    memset(wiphy, 0, sizeof(*wiphy));
    return genl_request(h, b.data, b.len, NL80211_CMD_GET_WIPHY, flags, nl80211_wiphy_cb, wiphy);
}

int nl80211_get_interface(struct genl_handle *h, uint32_t ifindex, struct nl80211_iface *iface)
{
    uint8_t buf[8];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    memset(iface, 0, sizeof(*iface));
    // Room for a single interface; the count shows afterwards whether the kernel described one.
    struct nl80211_iface_query q = {false, 0, iface, 1, 0};
    if (genl_request(h, b.data, b.len, NL80211_CMD_GET_INTERFACE, 0, nl80211_iface_cb, &q) < 0)
        return -1;
    // An acknowledged request without a usable interface message is still a failure to the caller.
    if (q.count == 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Dumps interfaces, with the wanted radio given both in the request and in the query the callback
// gets. Returns the query's count, or -1 on failure.
int nl80211_list_interfaces(struct genl_handle *h, uint32_t wiphy, struct nl80211_iface *ifaces,
                            size_t room)
{
    uint8_t buf[8];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_WIPHY, wiphy);
    struct nl80211_iface_query q = {true, wiphy, ifaces, room, 0};
    if (genl_request(h, b.data, b.len, NL80211_CMD_GET_INTERFACE, GENL_REQUEST_DUMP,
                     nl80211_iface_cb, &q) < 0)
        return -1;
    return q.count;
}

// Changes the interface type; `monitor_flags` matters for monitor interfaces alone.
int nl80211_set_iftype(struct genl_handle *h, uint32_t ifindex, uint32_t iftype,
                       uint32_t monitor_flags)
{
    uint8_t buf[NL80211_SET_IFTYPE_MAX];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    nla_put_u32(&b, NL80211_ATTR_IFTYPE, iftype);
    if (iftype == NL80211_IFTYPE_MONITOR) {
        size_t nest = nla_nest_start(&b, NL80211_ATTR_MNTR_FLAGS);
        // Each flag's number is at once its bit and its attribute type: 0x14 has bits 2 and 4 set
        // and yields the empty attributes 2 and 4. Bit 0 and those above 6 are ignored. With no
        // flag set the nest is sent empty.
        for (unsigned bit = 1; bit <= 6; bit++)
            if (monitor_flags & (1u << bit))
                nla_put_flag(&b, uint16_t(bit));
        nla_nest_end(&b, nest);
    }
    return nl80211_send__(h, NL80211_CMD_SET_INTERFACE, &b);
}

int nl80211_set_channel(struct genl_handle *h, uint32_t ifindex,
                        const struct nl80211_chandef *chandef)
{
    uint8_t buf[NL80211_SET_CHANNEL_MAX];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    nl80211_put_chandef(&b, chandef);
    return nl80211_send__(h, NL80211_CMD_SET_CHANNEL, &b);
}

// An `ifindex` of 0 addresses the whole radio through `wiphy`; otherwise `wiphy` is not used.
int nl80211_set_tx_power(struct genl_handle *h, uint32_t wiphy, uint32_t ifindex,
                         const struct nl80211_tx_power *power)
{
    uint8_t buf[24];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    if (ifindex)
        nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    else
        nla_put_u32(&b, NL80211_ATTR_WIPHY, wiphy);
    nla_put_u32(&b, NL80211_ATTR_WIPHY_TX_POWER_SETTING, power->setting);
    // Automatic power has no level, so the attribute is left out. The cast keeps the bits of a
    // signed level.
    if (power->setting != NL80211_TX_POWER_AUTOMATIC)
        nla_put_u32(&b, NL80211_ATTR_WIPHY_TX_POWER_LEVEL, uint32_t(power->level));
    return nl80211_send__(h, NL80211_CMD_SET_WIPHY, &b);
}

// Sets the parameters of one transmit queue. The kernel expects a list of queues, so the single
// entry sits in a nest of its own inside the list's nest.
int nl80211_set_txq_params(struct genl_handle *h, uint32_t ifindex,
                           const struct nl80211_txq_params *params)
{
    uint8_t buf[NL80211_TXQ_PARAMS_LEN];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    size_t list = nla_nest_start(&b, NL80211_ATTR_WIPHY_TXQ_PARAMS);
    size_t entry = nla_nest_start(&b, 1);
    nla_put_u8(&b, NL80211_TXQ_ATTR_AC, params->ac);
    nla_put_u16(&b, NL80211_TXQ_ATTR_TXOP, params->txop);
    nla_put_u16(&b, NL80211_TXQ_ATTR_CWMIN, params->cwmin);
    nla_put_u16(&b, NL80211_TXQ_ATTR_CWMAX, params->cwmax);
    nla_put_u8(&b, NL80211_TXQ_ATTR_AIFS, params->aifs);
    // Inner nest first: ending a nest fixes its length, and the outer one has to count the
    // finished inner one.
    nla_nest_end(&b, entry);
    nla_nest_end(&b, list);
    // Catches an attribute that was added or changed without adjusting the buffer size.
    ASSERT(b.len == NL80211_TXQ_PARAMS_LEN);
    return nl80211_send__(h, NL80211_CMD_SET_WIPHY, &b);
}

// Appends head and tail as BEACON_HEAD and BEACON_TAIL; the fixed block
// `fixed` must end just before them.  Returns the glue block after the tail.
static struct nla_buf nl80211_gather_beacon(struct nl80211_gather *g, struct nla_buf *fixed,
                                            const void *head, size_t head_len, const void *tail,
                                            size_t tail_len)
{
    // Writes the header alone, with the length of the bytes to come. The head is sent from the
    // caller's memory right behind it, so nothing may be added to `fixed` afterwards.
    nla_put_header(fixed, NL80211_ATTR_BEACON_HEAD, head_len);
    nl80211_gather_add(g, fixed->data, fixed->len);
    struct nla_buf glue = nl80211_gather_part(g, head, head_len);
    nla_put_header(&glue, NL80211_ATTR_BEACON_TAIL, tail_len);
    nl80211_gather_end(g, &glue);
    return nl80211_gather_part(g, tail, tail_len);
}

// Starts the access point with its first beacon. A null `chandef` and an `smps_mode` of 0 are left
// out of the request.
int nl80211_start_ap(struct genl_handle *h, uint32_t ifindex, const void *head, size_t head_len,
                     const void *tail, size_t tail_len, uint32_t dtim_period,
                     uint32_t beacon_interval, const struct nl80211_chandef *chandef,
                     uint8_t smps_mode)
{
    // Checked before anything is built, as a longer part would have its length cut to 16 bits in
    // the header.
    if (!nl80211_part_fits(head_len) || !nl80211_part_fits(tail_len)) {
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t buf[NL80211_START_AP_MAX];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    nla_put_u32(&b, NL80211_ATTR_DTIM_PERIOD, dtim_period);
    nla_put_u32(&b, NL80211_ATTR_BEACON_INTERVAL, beacon_interval);
    if (chandef)
        nl80211_put_chandef(&b, chandef);
    if (smps_mode)
        nla_put_u8(&b, NL80211_ATTR_SMPS_MODE, smps_mode);
    struct nl80211_gather g = {};
    struct nla_buf glue = nl80211_gather_beacon(&g, &b, head, head_len, tail, tail_len);
    // Pads the tail; switch_channel adds more headers at this point instead.
    nl80211_gather_end(&g, &glue);
    return genl_requestv(h, g.iov, g.count, NL80211_CMD_START_AP, 0, nullptr, nullptr);
}

// Replaces the beacon of a running access point. The buffer holds the interface attribute and the
// bare header of BEACON_HEAD.
int nl80211_set_beacon(struct genl_handle *h, uint32_t ifindex, const void *head, size_t head_len,
                       const void *tail, size_t tail_len)
{
    if (!nl80211_part_fits(head_len) || !nl80211_part_fits(tail_len)) {
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t buf[nla_space(4) + NLA_HDR];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    struct nl80211_gather g = {};
    struct nla_buf glue = nl80211_gather_beacon(&g, &b, head, head_len, tail, tail_len);
    nl80211_gather_end(&g, &glue);
    return genl_requestv(h, g.iov, g.count, NL80211_CMD_SET_BEACON, 0, nullptr, nullptr);
}

// Moves the access point to another channel. Two beacons go along: the one to use after the
// switch, and the one that announces it, nested in CSA_IES together with the offset of its
// countdown byte.
int nl80211_switch_channel(struct genl_handle *h, uint32_t ifindex,
                           const struct nl80211_chandef *chandef, const void *head, size_t head_len,
                           const void *tail, size_t tail_len, const void *csa_head,
                           size_t csa_head_len, const void *csa_tail, size_t csa_tail_len,
                           uint16_t counter_offset, uint8_t count, bool block_tx)
{
    // The nest's length must be known before its parts are gathered, as its header goes out first.
    // A head of 50 bytes takes 56 with header and padding, a tail of 21 takes 28: 4 + 8 + 56 + 28
    // = 96. The limit on this sum also covers both announcing parts.
    size_t csa_len = NLA_HDR + nla_space(sizeof(counter_offset)) + nla_space(csa_head_len) +
                     nla_space(csa_tail_len);
    if (!nl80211_part_fits(head_len) || !nl80211_part_fits(tail_len) || csa_len > UINT16_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t buf[NL80211_SWITCH_CHANNEL_MAX];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    nl80211_put_chandef(&b, chandef);
    nla_put_u32(&b, NL80211_ATTR_CH_SWITCH_COUNT, count);
    if (block_tx)
        nla_put_flag(&b, NL80211_ATTR_CH_SWITCH_BLOCK_TX);
    struct nl80211_gather g = {};
    // The beacon after the switch, then the announcing one inside CSA_IES.
    struct nla_buf glue = nl80211_gather_beacon(&g, &b, head, head_len, tail, tail_len);
    // nla_put_header adds its own 4 bytes, so the nest's header is taken off: 92 in the example
    // above. This glue block is the fullest, with up to 19 bytes.
    nla_put_header(&glue, NL80211_ATTR_CSA_IES | NLA_NESTED, csa_len - NLA_HDR);
    nla_put_u16(&glue, NL80211_ATTR_CNTDWN_OFFS_BEACON, counter_offset);
    nla_put_header(&glue, NL80211_ATTR_BEACON_HEAD, csa_head_len);
    nl80211_gather_end(&g, &glue);
    glue = nl80211_gather_part(&g, csa_head, csa_head_len);
    nla_put_header(&glue, NL80211_ATTR_BEACON_TAIL, csa_tail_len);
    nl80211_gather_end(&g, &glue);
    glue = nl80211_gather_part(&g, csa_tail, csa_tail_len);
    nl80211_gather_end(&g, &glue);
    return genl_requestv(h, g.iov, g.count, NL80211_CMD_CHANNEL_SWITCH, 0, nullptr, nullptr);
}

// Takes the access point down; the interface is the only argument the command needs.
int nl80211_stop_ap(struct genl_handle *h, uint32_t ifindex)
{
    uint8_t buf[8];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    return nl80211_send__(h, NL80211_CMD_STOP_AP, &b);
}

// Sets the properties of the cell that stations have to follow. An empty rate list is left out of
// the request.
int nl80211_set_bss(struct genl_handle *h, uint32_t ifindex, const uint8_t *basic_rates,
                    size_t num_rates, bool short_preamble, bool short_slot_time, bool cts_prot,
                    bool non_gf_present, bool obss_non_ht_present, uint8_t ht_protection)
{
    if (num_rates > NL80211_MAX_RATES) {
        errno = EINVAL;
        return -1;
    }
    // Four small values of 8 bytes each, the 16-bit operation mode among them as it pads to the
    // same size, then the interface and the longest rate list.
    uint8_t buf[4 * nla_space(1) + nla_space(4) + nla_space(NL80211_MAX_RATES)];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    nla_put_u8(&b, NL80211_ATTR_BSS_SHORT_PREAMBLE, short_preamble);
    nla_put_u8(&b, NL80211_ATTR_BSS_SHORT_SLOT_TIME, short_slot_time);
    nla_put_u8(&b, NL80211_ATTR_BSS_CTS_PROT, cts_prot);
    // Bits 0 and 1 hold the protection mode, bit 2 non-greenfield stations, bit 4 overlapping
    // non-HT stations. Mode 3 with both set gives 3 + 4 + 16 = 23.
    uint16_t opmode = uint16_t((ht_protection & 3) | (non_gf_present ? 1u << 2 : 0) |
                               (obss_non_ht_present ? 1u << 4 : 0));
    nla_put_u16(&b, NL80211_ATTR_BSS_HT_OPMODE, opmode);
    if (num_rates)
        nla_put(&b, NL80211_ATTR_BSS_BASIC_RATES, basic_rates, num_rates);
    return nl80211_send__(h, NL80211_CMD_SET_BSS, &b);
}

static void nl80211_put_mac(struct nla_buf *b, const uint8_t addr[6])
{
    nla_put(b, NL80211_ATTR_MAC, addr, 6);
}

// Bits in `mask` are the flags to change and `set` gives their new values. A mask of 2 with a set
// of 0 clears the flag of bit 1 and leaves the others alone.
static void nl80211_put_sta_flags(struct nla_buf *b, uint32_t mask, uint32_t set)
{
    uint32_t v[2] = {mask, set};
    nla_put(b, NL80211_ATTR_STA_FLAGS2, v, sizeof(v));
}

// Adds an associated station. Optional elements are left out when their length is 0.
int nl80211_new_sta(struct genl_handle *h, uint32_t ifindex, const struct nl80211_sta *sta)
{
    // The lengths describe arrays inside the struct; checking them keeps the copies below within
    // those arrays and within the request buffer.
    if (sta->supp_rates_len > sizeof(sta->supp_rates) || sta->qos_capab_len > 1 ||
        sta->ht_capab_len > sizeof(sta->ht_capab) || sta->vht_capab_len > sizeof(sta->vht_capab) ||
        sta->he_capab_len > sizeof(sta->he_capab)) {
        errno = EINVAL;
        return -1;
    }
    uint8_t buf[NL80211_NEW_STA_MAX];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    nl80211_put_mac(&b, sta->addr);
    nla_put_u16(&b, NL80211_ATTR_STA_AID, sta->aid);
    nla_put_u16(&b, NL80211_ATTR_STA_CAPABILITY, sta->capability);
    nla_put_u16(&b, NL80211_ATTR_STA_LISTEN_INTERVAL, sta->listen_interval);
    uint32_t flags = 0;
    if (sta->capability & 0x20) // short preamble
        flags |= 1u << NL80211_STA_FLAG_SHORT_PREAMBLE;
    if (sta->qos_capab_len)
        flags |= 1u << NL80211_STA_FLAG_WME;
    // The same value twice: name just the flags found here and set them, leaving the rest at the
    // kernel's choice.
    nl80211_put_sta_flags(&b, flags, flags);
    nla_put(&b, NL80211_ATTR_STA_SUPPORTED_RATES, sta->supp_rates, sta->supp_rates_len);
    if (sta->qos_capab_len) {
        size_t nest = nla_nest_start(&b, NL80211_ATTR_STA_WME | NLA_NESTED);
        // Splits the QoS information byte: the low four bits are the queues with automatic power
        // save, bits 5 and 6 the service period length. 0x4f gives queues 15 and length 2.
        nla_put_u8(&b, NL80211_STA_WME_UAPSD_QUEUES, sta->qos_capab & 0x0f);
        nla_put_u8(&b, NL80211_STA_WME_MAX_SP, (sta->qos_capab >> 5) & 3);
        nla_nest_end(&b, nest);
    }
    if (sta->ht_capab_len)
        nla_put(&b, NL80211_ATTR_HT_CAPABILITY, sta->ht_capab, sta->ht_capab_len);
    if (sta->vht_capab_len)
        nla_put(&b, NL80211_ATTR_VHT_CAPABILITY, sta->vht_capab, sta->vht_capab_len);
    // The kernel wants the capability fields: leave out the extension ID.
    if (sta->he_capab_len > 1)
        nla_put(&b, NL80211_ATTR_HE_CAPABILITY, sta->he_capab + 1, sta->he_capab_len - 1u);
    return nl80211_send__(h, NL80211_CMD_NEW_STATION, &b);
}

// Changes flags of a station that already exists; see nl80211_put_sta_flags for mask and set.
int nl80211_set_sta_flags(struct genl_handle *h, uint32_t ifindex, const uint8_t addr[6],
                          uint32_t mask, uint32_t set)
{
    uint8_t buf[nla_space(4) + nla_space(6) + nla_space(8)];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nla_put_u32(&b, NL80211_ATTR_IFINDEX, ifindex);
    nl80211_put_mac(&b, addr);
    nl80211_put_sta_flags(&b, mask, set);
    return nl80211_send__(h, NL80211_CMD_SET_STATION, &b);
}

// Interface and address, which name one station in the delete and query requests.
static void nl80211_put_sta_addr(struct nla_buf *b, uint32_t ifindex, const uint8_t addr[6])
{
    nla_put_u32(b, NL80211_ATTR_IFINDEX, ifindex);
    nl80211_put_mac(b, addr);
}

int nl80211_del_sta(struct genl_handle *h, uint32_t ifindex, const uint8_t addr[6])
{
    uint8_t buf[nla_space(4) + nla_space(6)];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nl80211_put_sta_addr(&b, ifindex, addr);
    return nl80211_send__(h, NL80211_CMD_DEL_STATION, &b);
}

// Clears `info` first, so fields the kernel does not report read as 0.
int nl80211_get_sta(struct genl_handle *h, uint32_t ifindex, const uint8_t addr[6],
                    struct nl80211_station_info *info)
{
    uint8_t buf[nla_space(4) + nla_space(6)];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nl80211_put_sta_addr(&b, ifindex, addr);
    memset(info, 0, sizeof(*info));
    return genl_request(h, b.data, b.len, NL80211_CMD_GET_STATION, 0, nl80211_sta_cb, info);
}

// Packs a selector into the kernel's number, first byte highest. 00 50 f2 04, CCMP in WPA form,
// becomes 0x000fac04, while 00 50 f2 01 keeps its prefix and becomes 0x0050f201.
uint32_t nl80211_cipher_from_selector(const uint8_t s[4])
{
    uint32_t oui = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
    // WPA's TKIP and CCMP are the kernel's RSN suites of the same type.
    if (oui == 0x0050f2 && (s[3] == 2 || s[3] == 4))
        oui = 0x000fac;
    return oui << 8 | s[3];
}

// Unpacks in the same byte order. It is no full inverse: a WPA selector for TKIP or CCMP comes
// back in its RSN form.
void nl80211_cipher_to_selector(uint32_t cipher, uint8_t s[4])
{
    s[0] = uint8_t(cipher >> 24);
    s[1] = uint8_t(cipher >> 16);
    s[2] = uint8_t(cipher >> 8);
    s[3] = uint8_t(cipher);
}

// Types 1 and 5 are WEP-40 and WEP-104. Both prefixes are tested because
// nl80211_cipher_from_selector leaves the WPA form of these types as it is.
static bool nl80211_cipher_is_wep(uint32_t cipher)
{
    uint32_t oui = cipher >> 8;
    uint8_t type = uint8_t(cipher);
    return (oui == 0x000fac || oui == 0x0050f2) && (type == 1 || type == 5);
}

// IFINDEX, MAC for a pairwise key, KEY_IDX: the head of every key request.
static void nl80211_put_key_id(struct nla_buf *b, uint32_t ifindex, const uint8_t *addr,
                               uint8_t idx)
{
    nla_put_u32(b, NL80211_ATTR_IFINDEX, ifindex);
    // Leaving out the address is what makes it a group key, so a null and a multicast address mean
    // the same here.
    if (nl80211_unicast(addr))
        nl80211_put_mac(b, addr);
    nla_put_u8(b, NL80211_ATTR_KEY_IDX, idx);
}

// 8 + 12 + 8 = 28 bytes.
constexpr size_t NL80211_KEY_ID_MAX = nla_space(4) + nla_space(6) + nla_space(1);

// Installs a pairwise key for a unicast `addr`, else a group key. It does not become the default;
// nl80211_set_default_key does that.
int nl80211_new_key(struct genl_handle *h, uint32_t ifindex, const uint8_t *addr, uint8_t idx,
                    const struct nl80211_key *key)
{
    if (key->key_len > NL80211_KEY_MAX) {
        errno = EINVAL; // never install a cut key
        return -1;
    }
    uint8_t buf[NL80211_KEY_ID_MAX + nla_space(4) + nla_space(6) + nla_space(NL80211_KEY_MAX)];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nl80211_put_key_id(&b, ifindex, addr, idx);
    uint32_t cipher = nl80211_cipher_from_selector(key->cipher);
    nla_put_u32(&b, NL80211_ATTR_KEY_CIPHER, cipher);
    // WEP keys have no counter, and the kernel refuses one.
    if (!nl80211_cipher_is_wep(cipher))
        nla_put(&b, NL80211_ATTR_KEY_SEQ, key->seq, 6);
    nla_put(&b, NL80211_ATTR_KEY_DATA, key->key, key->key_len);
    return nl80211_send__(h, NL80211_CMD_NEW_KEY, &b);
}

// Makes an installed key the one used for sending.
int nl80211_set_default_key(struct genl_handle *h, uint32_t ifindex, const uint8_t *addr,
                            uint8_t idx)
{
    // Behind the key's identity come at most three bare headers: the default flag, the nest and
    // the type flag in it.
    uint8_t buf[NL80211_KEY_ID_MAX + 2 * NLA_HDR + NLA_HDR];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nl80211_put_key_id(&b, ifindex, addr, idx);
    if (idx == 4 || idx == 5) {
        // Management group keys have a default of their own.
        nla_put_flag(&b, NL80211_ATTR_KEY_DEFAULT_MGMT);
    } else {
        nla_put_flag(&b, NL80211_ATTR_KEY_DEFAULT);
        size_t nest = nla_nest_start(&b, NL80211_ATTR_KEY_DEFAULT_TYPES);
        // Limits the default to unicast or to group traffic, depending on the address.
        nla_put_flag(&b, nl80211_unicast(addr) ? NL80211_KEY_DEFAULT_TYPE_UNICAST
                                               : NL80211_KEY_DEFAULT_TYPE_MULTICAST);
        nla_nest_end(&b, nest);
    }
    return nl80211_send__(h, NL80211_CMD_SET_KEY, &b);
}

int nl80211_del_key(struct genl_handle *h, uint32_t ifindex, const uint8_t *addr, uint8_t idx)
{
    uint8_t buf[NL80211_KEY_ID_MAX];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nl80211_put_key_id(&b, ifindex, addr, idx);
    return nl80211_send__(h, NL80211_CMD_DEL_KEY, &b);
}

// Reads a key back, addressed as it was installed. `key` is cleared first, so what the reply
// leaves out is zero.
int nl80211_get_key(struct genl_handle *h, uint32_t ifindex, const uint8_t *addr, uint8_t idx,
                    struct nl80211_key *key)
{
    uint8_t buf[NL80211_KEY_ID_MAX];
    struct nla_buf b;
    nla_buf_init(&b, buf, sizeof(buf));
    nl80211_put_key_id(&b, ifindex, addr, idx);
    memset(key, 0, sizeof(*key));
    return genl_request(h, b.data, b.len, NL80211_CMD_GET_KEY, 0, nl80211_key_cb, key);
}

// One pass over the event socket. `ev` is cleared first: if the datagram holds no nl80211 message
// the result is 0 with an empty event, which callers have to expect. Several messages in one
// datagram all go to the same `ev`.
int nl80211_recv_event(struct genl_handle *h, struct nl80211_event *ev)
{
    memset(ev, 0, sizeof(*ev));
    return genl_recv_event(h, nl80211_event_cb, ev);
}
