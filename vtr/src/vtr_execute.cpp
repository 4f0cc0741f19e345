// The executor: one request against the daemon, one connection per request,
// the result printed on standard output.  Read-modify-write commands (log,
// flow settings, limits, rules, channel) read the daemon's record, change
// the operand and write the record back.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib80211/dot11_mib_print.h"
#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "libinet/inet_stack.h"
#include "vantreld/vtrd_bpf.h"
#include "vantreld/vtrd_xdp.h"
#include "vtr/vtr.h"
#include "vtr/vtr_print.h"
#include "vtrc/vantrelc.h"

namespace
{

// Size of the buffer for the module names. A list that does not fit is printed cut short: the
// callers limit the printed length to 159.
constexpr size_t MODULES_TEXT = 160;
constexpr size_t SOCKADDR_TEXT = 54;
constexpr size_t RULE_TEXT = 512;

// Flow flag fields changed by the flow settings.
constexpr uint16_t FLOW_RESEQUENCE = 0x0004;
// The isolation setting is a two-bit field, so changing it clears both bits before writing the new
// value. With flags 0x0104, switching isolation on gives 0x0204 and switching it off gives 0x0004.
constexpr uint16_t FLOW_ISOLATION_MASK = 0x0300;
constexpr uint16_t FLOW_ISOLATION_FLOW = 0x0200;

// Tells an absent record from a filled one in show_node_mac. A length of zero counts as all zero.
bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

int show_modules()
{
    char text[MODULES_TEXT];
    size_t len = log_module_list(LOG_MODULE_MASK, ' ', text, sizeof(text));
    // The returned length is compared with the buffer size before it serves as the precision, so
    // that printf does not read past the buffer: a length of 200 prints 159 characters.
    printf("%.*s\n", (int)(len < sizeof(text) ? len : sizeof(text) - 1), text);
    return 0;
}

int show_log(struct vtrc *h)
{
    struct log_config config;
    if (vtrc_get_log(h, &config) < 0)
        return -1;
    char text[MODULES_TEXT];
    size_t len = log_module_list(config.modules & LOG_MODULE_MASK, ' ', text, sizeof(text));
    printf("Log level: %d\n", (int)config.level);
    printf("Log modules: %.*s\n", (int)(len < sizeof(text) ? len : sizeof(text) - 1), text);
    const uint8_t *m = config.target;
    printf("Log trace: %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

// Changes either the level, the trace address with its level, or the module bits. The whole
// configuration is read first and sent back, so that the fields the command does not name keep
// their values.
int tune_log(struct vtrc *h, const struct vtr_log_change *change)
{
    struct log_config config;
    if (vtrc_get_log(h, &config) < 0)
        return -1;
    // Two empty masks mean that no module change was asked for; the level then tells the plain
    // level form (0 or more) from the trace form (negative).
    if (change->set == 0 && change->affected == 0) {
        if (change->level >= 0) {
            config.level = change->level;
        } else {
            // The trace form: level 5 with the trace address (zero: none).
            memcpy(config.target, change->trace, sizeof(config.target));
            config.level = LOG_TRACE;
        }
    } else {
        // Affected bits are cleared before the wanted ones are set, so a module in `affected` but
        // not in `set` is switched off. With modules 0x0f, affected 0x06 and set 0x02 the result
        // is 0x0b.
        config.modules = (config.modules & ~change->affected) | change->set;
    }
    return vtrc_set_log(h, &config);
}

// The pool's own record comes first, then one entry for each of the n sites. A count of zero is a
// success and prints the pool alone.
int show_memory(struct vtrc *h, const char *name)
{
    struct mempool_info info;
    const struct mempool_site *sites = nullptr;
    int n = vtrc_get_mempool(h, name, &info, &sites);
    if (n < 0)
        return -1;
    vtr_print_mempool(&info);
    for (int i = 0; i < n; i++) {
        // The blank line separates the pool from its sites, so it is printed only when there is at
        // least one.
        if (i == 0)
            printf("\n");
        vtr_print_mempool_site(&sites[i]);
    }
    return 0;
}

int dump_memory(struct vtrc *h)
{
    const struct mempool_info *pools = nullptr;
    int n = vtrc_dump_mempools(h, &pools);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; i++) {
        vtr_print_mempool(&pools[i]);
        printf("\n");
    }
    return 0;
}

// Shared by the device, socket, node and flow dumps: `fetch` points `mibs` at an array and returns
// its length, or a negative value that fails the command before anything is printed. Each record
// is followed by a blank line, and an empty array prints nothing.
template <typename Mib>
int dump(struct vtrc *h, int (*fetch)(struct vtrc *, const Mib **), void (*print)(const Mib *))
{
    const Mib *mibs = nullptr;
    int n = fetch(h, &mibs);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; i++) {
        print(&mibs[i]);
        printf("\n");
    }
    return 0;
}

int add_socket(struct vtrc *h, const struct vtrd_sock_mib *request)
{
    // The client call takes a writable record while the request is read-only, so it works on a
    // copy. The address printed below is read from that copy after the call and so includes
    // anything the call wrote there.
    struct vtrd_sock_mib mib = *request;
    if (vtrc_add_socket(h, &mib) < 0)
        return -1;
    char text[SOCKADDR_TEXT];
    printf("%s\n", sockaddr_ntop(reinterpret_cast<const struct sockaddr *>(mib.vtrSockAddress.bytes),
                                 0, text, sizeof(text)));
    return 0;
}

// One query fills the counters of both address families; `v6` only chooses which of the two is
// printed.
int show_inet(struct vtrc *h, uint32_t device, bool v6)
{
    struct inet_stats v4stats, v6stats;
    if (vtrc_get_inet(h, device, nullptr, &v4stats, &v6stats) < 0)
        return -1;
    vtr_print_ip_stats(v6 ? &v6stats : &v4stats);
    return 0;
}

int show_phy(struct vtrc *h, uint32_t device)
{
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    // Both records must arrive before anything is printed. If the PHY query fails, the LMAC query
    // is not sent and errno stays that of the first.
    if (vtrc_get_device_phy(h, device, &phy) < 0 || vtrc_get_device_lmac(h, device, &lmac) < 0)
        return -1;
    dot11_mib_print(&phy, &lmac, nullptr, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

// Moves the radio to a 20 MHz channel: the width, the secondary channel and
// the centre channels of the old channel would be wrong for the new one.
int tune_channel(struct vtrc *h, uint32_t device, uint32_t channel)
{
    struct dot11_phy_mib phy;
    if (vtrc_get_device_phy(h, device, &phy) < 0)
        return -1;
    // Expects a channel number that fits in eight bits, as the casts keep only the low byte.
    // Channel 36 puts 36 into these two fields and the first centre index, and zero into the
    // secondary channel and the second centre index.
    phy.dot11CurrentFrequency = uint8_t(channel);
    phy.dot11CurrentPrimaryChannel = uint8_t(channel);
    phy.dot11CurrentSecondaryChannel = 0;
    phy.dot11CurrentChannelCenterFrequencyIndex0 = uint8_t(channel);
    phy.dot11CurrentChannelCenterFrequencyIndex1 = 0;
    // Clearing the width field and the 40 MHz flag is what makes the new channel 20 MHz wide; the
    // other state bits go back to the daemon as they were read.
    phy.phyState &= ~(DOT11_PHY_CHANNEL_WIDTH_MASK | DOT11_PHY_FORTY_MHZ_ACTIVATED);
    return vtrc_tune_phy(h, device, &phy);
}

int show_node_mac(struct vtrc *h, uint32_t node_id)
{
    struct vtrd_node_mib node;
    // The node record itself is not printed. It is fetched so that an unknown node fails the
    // command, because errors from the three queries below are tolerated.
    if (vtrc_get_node(h, node_id, &node) < 0)
        return -1;
    // A node type without a record answers an error: the record stays zero.
    struct dot11_phy_mib phy = {};
    struct dot11_lmac_mib lmac = {};
    struct dot11_hmac_mib hmac = {};
    // Resetting the record after an error drops anything a failed query may have left in it, so
    // that the zero test below can be relied on. The same holds for the next two queries.
    if (vtrc_get_phy(h, node_id, &phy) < 0)
        phy = {};
    if (vtrc_get_lmac(h, node_id, &lmac) < 0)
        lmac = {};
    if (vtrc_get_hmac(h, node_id, &hmac) < 0)
        hmac = {};
    // A record whose first six bytes are zero is treated as absent and passed to the printer as
    // null, whatever its later fields hold.
    const struct dot11_phy_mib *p = all_zero(&phy, 6) ? nullptr : &phy;
    const struct dot11_lmac_mib *l = all_zero(&lmac, 6) ? nullptr : &lmac;
    const struct dot11_hmac_mib *m = all_zero(&hmac, 6) ? nullptr : &hmac;
    // The tables print a frame even for no record at all.
    if (p || l || m)
        dot11_mib_print(p, l, m, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

int show_chain(struct vtrc *h, uint32_t node_id)
{
    const struct vantreld_link *links = nullptr;
    int n = vtrc_get_chain(h, node_id, &links);
    if (n < 0)
        return -1;
    vtr_print_chain(links, size_t(n));
    return 0;
}

int show_redirect(struct vtrc *h, uint32_t node_id)
{
    // The buffer must hold the full 128-byte record that vtr_print_tcpip reads.
    uint8_t record[128];
    if (vtrc_get_tcpip(h, node_id, record) < 0)
        return -1;
    vtr_print_tcpip(record);
    return 0;
}

// The flow may have either of two kinds of station record. The first is tried and, on any error,
// the second; when both fail, the caller sees the errno of the second query.
int show_flow_mac(struct vtrc *h, const struct vtr_node_flow *nf)
{
    struct dot11_lsta_mib lsta;
    if (vtrc_get_lsta(h, nf->node_id, &nf->flow_id, &lsta) == 0) {
        dot11_mib_print(nullptr, nullptr, nullptr, nullptr, &lsta, nullptr, nullptr);
        return 0;
    }
    struct dot11_hsta_mib hsta;
    if (vtrc_get_hsta(h, nf->node_id, &nf->flow_id, &hsta) < 0)
        return -1;
    dot11_mib_print(nullptr, nullptr, nullptr, nullptr, nullptr, &hsta, nullptr);
    return 0;
}

int show_limits(struct vtrc *h, const struct vtr_node_flow *nf)
{
    struct vtrd_quota quota;
    if (vtrc_get_quota(h, nf->node_id, &nf->flow_id, &quota) < 0)
        return -1;
    // Index 0 is input and index 1 output, the same order in which tune_limit picks the entry to
    // change.
    vtr_print_quota(&quota.limit[0], "Input");
    vtr_print_quota(&quota.limit[1], "Output");
    return 0;
}

int tune_flow(struct vtrc *h, const struct vtr_request *req)
{
    struct vtrd_flow_mib mib;
    if (vtrc_get_flow(h, &req->u.tune.flow_id, &mib) < 0)
        return -1;
    uint16_t flags = mib.vtrFlowFlags;
    // Only the lowest bit of the value counts here, while any non-zero value switches isolation
    // on. Each branch leaves the other setting alone: flags 0x0204 with resequencing switched off
    // become 0x0200.
    if (req->u.tune.setting == VTR_FLOW_RESEQUENCE)
        flags = uint16_t((flags & ~FLOW_RESEQUENCE) | ((req->u.tune.value & 1) ? FLOW_RESEQUENCE : 0));
    else
        flags = uint16_t((flags & ~FLOW_ISOLATION_MASK) | (req->u.tune.value ? FLOW_ISOLATION_FLOW : 0));
    mib.vtrFlowFlags = flags;
    return vtrc_tune_flow(h, &mib);
}

// One command changes one of six numbers: rate, burst or volume, for input or output. The quota is
// installed as a whole, so it has to be read first or the other five would be lost.
int tune_limit(struct vtrc *h, const struct vtr_request *req)
{
    const struct vtr_node_flow *nf = &req->u.node_flow;
    struct vtrd_quota quota;
    if (vtrc_get_quota(h, nf->node_id, &nf->flow_id, &quota) < 0)
        return -1;
    // Any direction other than 0 selects output, which keeps the index within the two entries.
    struct vtrd_limit *limit = &quota.limit[nf->limit.direction ? 1 : 0];
    if (req->kind == VTR_LIMIT_RATE)
        limit->rate = nf->limit.value;
    else if (req->kind == VTR_LIMIT_BURST)
        limit->burst = nf->limit.value;
    else
        limit->volume = nf->limit.value;
    return vtrc_install_quota(h, nf->node_id, &nf->flow_id, &quota);
}

int show_rules(struct vtrc *h, const struct vtr_node_flow *nf)
{
    const struct ipfw_rule_spec *rules = nullptr;
    int n = vtrc_get_rules(h, nf->node_id, &nf->flow_id, &rules);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; i++) {
        // An escaped byte takes four characters ("\xNN"), so four times the rule buffer holds even
        // a rule made up entirely of non-printable bytes, with its NUL.
        char text[RULE_TEXT], safe[4 * RULE_TEXT];
        ipfw_print_rule(&rules[i], text, sizeof(text));
        printf("%s\n", strescape(text, sizeof(text), safe, sizeof(safe)));
    }
    return 0;
}

// Installing replaces the flow's whole rule list, so adding one rule means reading the list,
// appending to a copy and sending everything back.
int add_rule(struct vtrc *h, const struct vtr_node_flow *nf)
{
    const struct ipfw_rule_spec *rules = nullptr;
    int n = vtrc_get_rules(h, nf->node_id, &nf->flow_id, &rules);
    if (n < 0)
        return -1;
    // The installed rules point into the reply: copied before the next request.
    std::unique_ptr<struct ipfw_rule_spec[], decltype(&free)> all(
        static_cast<struct ipfw_rule_spec *>(calloc(size_t(n) + 1, sizeof(struct ipfw_rule_spec))),
        free);
    // Room for n + 1 rules was asked for, so the size is never zero and a null result can only
    // mean that memory ran out, not that the list was empty.
    if (!all) {
        errno = ENOMEM;
        return -1;
    }
    // With no rules installed, `rules` may still be null, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (n > 0)
        memcpy(all.get(), rules, size_t(n) * sizeof(struct ipfw_rule_spec));
    // The new rule goes last. With two rules installed it lands at index 2 and three rules are
    // sent.
    all[n] = nf->rule;
    return vtrc_install_rules(h, nf->node_id, &nf->flow_id, all.get(), uint32_t(n) + 1);
}

int show_url(struct vtrc *h, const struct vtr_node_flow *nf)
{
    const char *url = vtrc_get_url(h, nf->node_id, &nf->flow_id);
    if (!url)
        return -1;
    // Space for 256 bytes at four characters each plus the NUL, 1025 in all, so escaping cannot
    // cut the URL short.
    char safe[4 * (VTR_TEXT_MAX + 1) + 1];
    printf("%s\n", strescape(url, VTR_TEXT_MAX + 1, safe, sizeof(safe)));
    return 0;
}

// ---- pinned XDP maps ----

struct map_fd {
    // Negative means that nothing is open, and the destructor then leaves it alone.
    int fd = -1;
    ~map_fd()
    {
        if (fd >= 0) {
            // The destructor runs after a function has set errno and returned -1, so close must
            // not replace the error the caller is about to report.
            int err = errno;
            close(fd);
            errno = err;
        }
    }
};

// The flow maps' shape: a hash map whose entries fit one XDP flow entry.
int open_flow_map(const char *path, struct bpf_map_info *info, map_fd *map)
{
    // The descriptor goes into the caller's map_fd at once, so a map refused by the checks below
    // is closed as well when the caller returns.
    map->fd = bpf_obj_open(path, info);
    if (map->fd < 0)
        return -1;
    // These checks protect the callers' fixed buffers: the kernel copies as many bytes as the map
    // declares. A shorter key fits the key buffers, but the value must have exactly the size of
    // the structure.
    if (info->type != BPF_MAP_TYPE_HASH || info->key_size > VTRD_XDP_KEY_SIZE ||
        info->value_size != sizeof(struct vtrd_xdp_flow)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int show_xdp_entry(const struct vtr_request *req)
{
    struct bpf_map_info info;
    map_fd map;
    if (open_flow_map(req->u.xdp.path, &info, &map) < 0)
        return -1;
    // The lookup reads as many key bytes as the map declares, so a key given in the other length
    // is refused instead of being matched with stray bytes.
    if (info.key_size != req->u.xdp.key_len) {
        errno = EINVAL;
        return -1;
    }
    struct vtrd_xdp_flow value;
    if (bpf_map_lookup(map.fd, req->u.xdp.key, &value) < 0)
        return -1;
    if (info.key_size == VTRD_XDP_KEY_SIZE)
        vtr_print_xdp_flow(req->u.xdp.key, &value);
    return 0;
}

int dump_xdp(const char *path)
{
    struct bpf_map_info info;
    map_fd map;
    if (open_flow_map(path, &info, &map) < 0)
        return -1;
    // Zeroed so that, in a map with shorter keys, the bytes beyond the key have a defined value
    // when the full buffer is copied.
    uint8_t key[VTRD_XDP_KEY_SIZE] = {}, next[VTRD_XDP_KEY_SIZE] = {};
    // A null key starts the walk: the all-zero key may be an entry.
    const void *from = nullptr;
    for (;;) {
        // ENOENT is how the kernel reports that no key is left, so it ends the walk with success,
        // also for an empty map. Other errors fail the command, and entries already printed stay.
        if (bpf_map_next_key(map.fd, from, next) < 0) {
            if (errno == ENOENT)
                return 0;
            return -1;
        }
        // The key found becomes the starting point of the next step. It has a buffer of its own,
        // so that input and output of the next call do not overlap.
        memcpy(key, next, sizeof(key));
        from = key;
        struct vtrd_xdp_flow value;
        if (bpf_map_lookup(map.fd, key, &value) < 0) {
            // Deleted by the daemon since the walk found it.
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (info.key_size == VTRD_XDP_KEY_SIZE)
            vtr_print_xdp_flow(key, &value);
    }
}

// Maps each kind to its client call or helper and reads only the union member that belongs to that
// kind. Results follow one convention: negative with errno for failure, otherwise success.
int run(struct vtrc *h, const struct vtr_request *req)
{
    const auto &u = req->u;
    switch (req->kind) {
    case VTR_CONFIGURE:
        // Opening configure mode is the whole command: a refusal fails it.
        return vtrc_try_configure(h);
    case VTR_COMMIT:
        return vtrc_commit(h);
    case VTR_CHECK:
        return vtrc_check(h);
    case VTR_SHOW_MODULES:
        return show_modules();
    case VTR_SHOW_LOG:
        return show_log(h);
    case VTR_TUNE_LOG:
        return tune_log(h, &u.log);
    case VTR_SHOW_MEMORY:
        return show_memory(h, u.name);
    case VTR_DUMP_MEMORY:
        return dump_memory(h);
    case VTR_ADD_DEVICE: {
        // The add calls take a writable record, so the request's own stays unchanged, and the
        // identifier printed afterwards comes from the copy. Nodes and flows are added in the same
        // way.
        struct vtrd_dev_mib mib = u.dev;
        if (vtrc_add_device(h, &mib) < 0)
            return -1;
        printf("dev%u\n", mib.vtrDevId);
        return 0;
    }
    case VTR_REMOVE_DEVICE:
        return vtrc_remove_device(h, u.device, nullptr);
    case VTR_SHOW_DEVICE: {
        struct vtrd_dev_mib mib;
        if (vtrc_get_device(h, u.device, &mib) < 0)
            return -1;
        vtr_print_device(&mib);
        return 0;
    }
    case VTR_DUMP_DEVICES:
        return dump<struct vtrd_dev_mib>(h, vtrc_dump_devices, vtr_print_device);
    case VTR_ADD_SOCKET:
        return add_socket(h, &u.sock);
    case VTR_REMOVE_SOCKET:
        return vtrc_remove_socket(h, reinterpret_cast<const struct sockaddr *>(u.sockaddr.bytes),
                                  nullptr);
    case VTR_SHOW_SOCKET: {
        struct vtrd_sock_mib mib;
        if (vtrc_get_socket(h, reinterpret_cast<const struct sockaddr *>(u.sockaddr.bytes), &mib) <
            0)
            return -1;
        vtr_print_socket(&mib);
        return 0;
    }
    case VTR_DUMP_SOCKETS:
        return dump<struct vtrd_sock_mib>(h, vtrc_dump_sockets, vtr_print_socket);
    case VTR_ADD_NODE: {
        struct vtrd_node_mib mib = u.node.mib;
        // The links are only lent to the call; they still belong to the request and are freed by
        // vtr_request_free.
        if (vtrc_add_node(h, &mib, u.node.links, u.node.num_links) < 0)
            return -1;
        printf("node%zu\n", (size_t)mib.vtrNodeId);
        return 0;
    }
    case VTR_REMOVE_NODE:
        return vtrc_remove_node(h, u.node_id, nullptr);
    case VTR_SHOW_NODE: {
        struct vtrd_node_mib mib;
        if (vtrc_get_node(h, u.node_id, &mib) < 0)
            return -1;
        vtr_print_node(&mib);
        return 0;
    }
    case VTR_DUMP_NODES:
        return dump<struct vtrd_node_mib>(h, vtrc_dump_nodes, vtr_print_node);
    case VTR_ADD_FLOW: {
        struct vtrd_flow_mib mib = u.flow;
        if (vtrc_add_flow(h, &mib) < 0)
            return -1;
        vtr_print_flow_id(&mib.vtrFlowId);
        printf("\n");
        return 0;
    }
    case VTR_REMOVE_FLOW:
        return vtrc_remove_flow(h, &u.flow_id, nullptr);
    case VTR_SHOW_FLOW: {
        struct vtrd_flow_mib mib;
        if (vtrc_get_flow(h, &u.flow_id, &mib) < 0)
            return -1;
        vtr_print_flow(&mib);
        return 0;
    }
    case VTR_DUMP_FLOWS:
        return dump<struct vtrd_flow_mib>(h, vtrc_dump_flows, vtr_print_flow);
    case VTR_SHOW_XDP_ENTRY:
        // The two XDP commands work on the pinned map directly and do not use the connection.
        return show_xdp_entry(req);
    case VTR_DUMP_XDP:
        return dump_xdp(u.name);
    case VTR_SHOW_INET:
    case VTR_SHOW_INET6:
        return show_inet(h, u.device, req->kind == VTR_SHOW_INET6);
    case VTR_SHOW_PHY:
        return show_phy(h, u.device);
    case VTR_TUNE_CHANNEL:
        return tune_channel(h, u.channel.ifindex, u.channel.channel);
    case VTR_SHOW_NODE_MAC:
        return show_node_mac(h, u.node_id);
    case VTR_SHOW_CHAIN:
        return show_chain(h, u.node_id);
    case VTR_SHOW_REDIRECT:
        return show_redirect(h, u.node_id);
    case VTR_SHOW_FLOW_MAC:
        return show_flow_mac(h, &u.node_flow);
    case VTR_SHOW_LIMITS:
        return show_limits(h, &u.node_flow);
    case VTR_TUNE_FLOW:
        return tune_flow(h, req);
    case VTR_LIMIT_RATE:
    case VTR_LIMIT_BURST:
    case VTR_LIMIT_VOLUME:
        return tune_limit(h, req);
    case VTR_SHOW_RULES:
        return show_rules(h, &u.node_flow);
    case VTR_ADD_RULE:
        return add_rule(h, &u.node_flow);
    case VTR_CLEAR_RULES:
        // Installing an empty list is how the rules are cleared, since an install replaces what
        // was there.
        return vtrc_install_rules(h, u.node_flow.node_id, &u.node_flow.flow_id, nullptr, 0);
    case VTR_SHOW_URL:
        return show_url(h, &u.node_flow);
    case VTR_TUNE_URL:
        return vtrc_install_url(h, u.node_flow.node_id, &u.node_flow.flow_id, u.node_flow.url);
    default:
        errno = EOPNOTSUPP;
        return -1;
    }
}

} // namespace

int vtr_execute_with(struct vtrc *h, const struct vtr_request *req)
{
    // The upper bound relies on the order of the enum: tap, divert, listen and manage come after
    // VTR_TUNE_URL and have functions of their own.
    if (req->kind == VTR_INFO || req->kind > VTR_TUNE_URL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // Set beforehand so that a failure that leaves errno untouched does not report a stale value
    // from earlier work.
    errno = EOPNOTSUPP;
    int rc = run(h, req);
    // Output printed before a failure stays printed, ahead of the error.
    int err = errno;
    // Flushing can change errno, hence the save before it and the restore after it.
    fflush(stdout);
    errno = err;
    return rc;
}

int vtr_execute(const char *path, const struct vtr_request *req)
{
    // Checked here as well, before connecting, so that an unsupported kind fails with EOPNOTSUPP
    // even when no daemon is running.
    if (req->kind == VTR_INFO || req->kind > VTR_TUNE_URL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    struct vtrc *h = vtrc_create(path, nullptr, nullptr, nullptr);
    if (!h)
        return -1;
    int rc = vtr_execute_with(h, req);
    // Dropping the connection may change errno, and the caller needs the error of the request
    // itself.
    int err = errno;
    vtrc_delete(h);
    errno = err;
    return rc;
}
