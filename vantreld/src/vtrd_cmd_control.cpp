// Node and flow control commands: each one finds its target node or flow and
// calls one slot of the node type's control table.  Set commands answer with
// a Status, fixed gets with one record, counted gets call their slot twice:
// once to learn the count, once to write the entries.
#include <cerrno>
#include <climits>
#include <cstring>

#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vtrd_cmd_util.h"

using namespace vtrd_cmd;

namespace
{

using ctl_ops = struct vtrd_node_ctl_ops;

// The body of a request or reply, `offset` bytes past the header.
inline uint8_t *body(void *msg, size_t offset = 0)
{
    return static_cast<uint8_t *>(msg) + VANTRELD_MSG_HDRLEN + offset;
}

inline uint32_t body_u32(void *msg, size_t offset)
{
    uint32_t v;
    memcpy(&v, body(msg, offset), 4);
    return v;
}

// An object ID with bit 31 set and an interface index below it names a device.
inline bool names_device(uint32_t id)
{
    return (id & VANTRELD_OBJECT_DEVICE) && (id & ~VANTRELD_OBJECT_DEVICE);
}

template <typename F>
int node_target(struct vtrd_ctl *ctl, uint32_t id, F ctl_ops::*slot, struct vtrd_node **node, F *fn)
{
    *node = vtrd_table_find_node(ctl->table, id);
    if (!*node)
        return fail(ENOENT);
    const ctl_ops *ops = (*node)->ops.ctl_ops;
    if (!ops || !(ops->*slot))
        return fail(EOPNOTSUPP);
    *fn = ops->*slot;
    return 0;
}

// The flow of a flow address: the flow of the ID itself, or the member of its
// chain at the address's node when the node ID is not 0.
template <typename F>
int flow_target(struct vtrd_ctl *ctl, void *msg, F ctl_ops::*slot, struct vtrd_flow **flow, F *fn)
{
    struct vantreld_flow_addr addr;
    memcpy(&addr, body(msg), sizeof(addr));
    *flow = vtrd_table_find_flow(ctl->table, &addr.flow_id);
    if (*flow && addr.node_id != 0)
        *flow = vtrd_flow_chain_find(*flow, addr.node_id);
    if (!*flow)
        return fail(ENOENT);
    const ctl_ops *ops = (*flow)->node->ops.ctl_ops;
    if (!ops || !(ops->*slot))
        return fail(EOPNOTSUPP);
    *fn = ops->*slot;
    return 0;
}

inline int set_result(int r)
{
    return r < 0 ? -1 : 0;
}

// A fixed-size reply carrying one record.
template <typename Rec> int fixed_reply(void *msg, size_t capacity, uint32_t type, const Rec &rec)
{
    uint64_t len = msg_len(sizeof(Rec), 0, 0);
    if (capacity < len)
        return int(len);
    vantreld_msg_init(msg, type);
    memcpy(body(msg), &rec, sizeof(Rec));
    return int(len);
}

// A counted reply: u32 count, then `count` entries of `elem` bytes that
// `write` (entries, count) puts in place.
template <typename Write>
int counted_reply(void *msg, size_t capacity, uint32_t type, int count, size_t elem, Write write)
{
    if (count < 0)
        return -1;
    uint64_t len = msg_len(sizeof(uint32_t), uint64_t(count), elem);
    if (capacity < len)
        return reply_result(len);
    vantreld_msg_init(msg, type);
    uint32_t n = uint32_t(count);
    memcpy(body(msg), &n, 4);
    if (count > 0 && write(body(msg, 4), size_t(count)) < 0)
        return -1;
    return reply_result(len);
}

// A text of `length` bytes in a request: none when the length is 0, else
// ended by a terminator in its last byte, whatever the sender put there.
int request_text(void *msg, size_t capacity, size_t length_at, size_t text_at, char **text)
{
    uint32_t length = body_u32(msg, length_at);
    if (!request_holds(capacity, text_at, length, 1))
        return fail(EBADMSG);
    *text = nullptr;
    if (length > 0) {
        *text = reinterpret_cast<char *>(body(msg, text_at));
        (*text)[length - 1] = '\0';
    }
    return 0;
}

} // namespace

// Node commands.

int vtrd_ctl_cmd_get_phy(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    uint32_t id = body_u32(msg, 0);
    if (names_device(id)) {
        // The PHY record of a radio belongs to the Radiotap device kind, which
        // is not built into this daemon yet.
        if (!vtrd_table_find_device(ctl->table, id & ~VANTRELD_OBJECT_DEVICE))
            return fail(ENOENT);
        return fail(EOPNOTSUPP);
    }
    struct vtrd_node *node;
    decltype(ctl_ops::get_phy) fn;
    if (node_target(ctl, id, &ctl_ops::get_phy, &node, &fn) < 0)
        return -1;
    struct dot11_phy_mib phy = {};
    if (fn(node, &phy) < 0)
        return -1;
    return fixed_reply(msg, capacity, VANTRELD_MSG_PHY, phy);
}

int vtrd_ctl_cmd_get_lmac(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    uint32_t id = body_u32(msg, 0);
    if (names_device(id)) {
        if (!vtrd_table_find_device(ctl->table, id & ~VANTRELD_OBJECT_DEVICE))
            return fail(ENOENT);
        return fail(EOPNOTSUPP);
    }
    struct vtrd_node *node;
    decltype(ctl_ops::get_lmac) fn;
    if (node_target(ctl, id, &ctl_ops::get_lmac, &node, &fn) < 0)
        return -1;
    struct dot11_lmac_mib lmac = {};
    if (fn(node, &lmac) < 0)
        return -1;
    return fixed_reply(msg, capacity, VANTRELD_MSG_LMAC, lmac);
}

int vtrd_ctl_cmd_tune_lmac(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    if (names_device(m->u.tune_lmac.node_id))
        return fail(EOPNOTSUPP);
    struct vtrd_node *node;
    decltype(ctl_ops::tune_lmac) fn;
    if (node_target(ctl, m->u.tune_lmac.node_id, &ctl_ops::tune_lmac, &node, &fn) < 0)
        return -1;
    return set_result(fn(node, &m->u.tune_lmac.lmac));
}

int vtrd_ctl_cmd_get_template(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_node *node;
    decltype(ctl_ops::get_template) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::get_template, &node, &fn) < 0)
        return -1;
    return counted_reply(msg, capacity, VANTRELD_MSG_TEMPLATE, fn(node, nullptr, 0), 1,
                         [&](uint8_t *out, size_t n) { return fn(node, out, n); });
}

int vtrd_ctl_cmd_tune_template(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    uint32_t length = m->u.tune_template.length;
    if (!request_holds(capacity, sizeof(struct vantreld_tune_template), length, 1))
        return fail(EBADMSG);
    struct vtrd_node *node;
    decltype(ctl_ops::tune_template) fn;
    if (node_target(ctl, m->u.tune_template.node_id, &ctl_ops::tune_template, &node, &fn) < 0)
        return -1;
    return set_result(fn(node, m->u.tune_template.data, length));
}

int vtrd_ctl_cmd_get_hmac(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_node *node;
    decltype(ctl_ops::get_hmac) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::get_hmac, &node, &fn) < 0)
        return -1;
    struct dot11_hmac_mib hmac = {};
    if (fn(node, &hmac) < 0)
        return -1;
    return fixed_reply(msg, capacity, VANTRELD_MSG_HMAC, hmac);
}

int vtrd_ctl_cmd_tune_hmac(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_node *node;
    decltype(ctl_ops::tune_hmac) fn;
    if (node_target(ctl, m->u.tune_hmac.node_id, &ctl_ops::tune_hmac, &node, &fn) < 0)
        return -1;
    return set_result(fn(node, &m->u.tune_hmac.hmac));
}

int vtrd_ctl_cmd_get_ipfw(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_node *node;
    decltype(ctl_ops::get_ipfw) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::get_ipfw, &node, &fn) < 0)
        return -1;
    struct ipfw_config config = {};
    if (fn(node, &config) < 0)
        return -1;
    return fixed_reply(msg, capacity, VANTRELD_MSG_IPFW, config);
}

int vtrd_ctl_cmd_tune_ipfw(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_node *node;
    decltype(ctl_ops::tune_ipfw) fn;
    if (node_target(ctl, m->u.tune_ipfw.node_id, &ctl_ops::tune_ipfw, &node, &fn) < 0)
        return -1;
    return set_result(fn(node, &m->u.tune_ipfw.config));
}

int vtrd_ctl_cmd_get_macset(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    uint32_t set = body_u32(msg, 4);
    struct vtrd_node *node;
    decltype(ctl_ops::get_macset) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::get_macset, &node, &fn) < 0)
        return -1;
    return counted_reply(msg, capacity, VANTRELD_MSG_MACSET, fn(node, set, nullptr, 0), 6,
                         [&](uint8_t *out, size_t n) {
                             return fn(node, set, reinterpret_cast<uint8_t(*)[6]>(out), n);
                         });
}

int vtrd_ctl_cmd_tune_macset(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    static const uint8_t none[6] = {};
    const uint8_t *mac = m->u.tune_macset.mac;
    struct vtrd_node *node;
    decltype(ctl_ops::tune_macset) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::tune_macset, &node, &fn) < 0)
        return -1;
    return set_result(fn(node, body_u32(msg, 4), memcmp(mac, none, 6) ? mac : nullptr, m->status));
}

int vtrd_ctl_cmd_get_hostset(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    uint32_t set = body_u32(msg, 4);
    struct vtrd_node *node;
    decltype(ctl_ops::get_hostset) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::get_hostset, &node, &fn) < 0)
        return -1;
    return counted_reply(msg, capacity, VANTRELD_MSG_HOSTSET, fn(node, set, nullptr, 0),
                         sizeof(struct ipfw_hostset_entry), [&](uint8_t *out, size_t n) {
                             return fn(node, set,
                                       reinterpret_cast<struct ipfw_hostset_entry *>(out), n);
                         });
}

int vtrd_ctl_cmd_tune_hostset(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_node *node;
    decltype(ctl_ops::tune_hostset) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::tune_hostset, &node, &fn) < 0)
        return -1;
    char *text;
    if (request_text(msg, capacity, offsetof(struct vantreld_tune_hostset, length),
                     offsetof(struct vantreld_tune_hostset, text), &text) < 0)
        return -1;
    return set_result(fn(node, body_u32(msg, 4), text));
}

int vtrd_ctl_cmd_get_tcpip(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_node *node;
    decltype(ctl_ops::get_tcpip) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::get_tcpip, &node, &fn) < 0)
        return -1;
    struct vantreld_tcpip counters = {};
    if (fn(node, &counters) < 0)
        return -1;
    return fixed_reply(msg, capacity, VANTRELD_MSG_TCPIP, counters);
}

int vtrd_ctl_cmd_get_tracking(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_node *node;
    decltype(ctl_ops::get_tracking) fn;
    if (node_target(ctl, body_u32(msg, 0), &ctl_ops::get_tracking, &node, &fn) < 0)
        return -1;
    return counted_reply(msg, capacity, VANTRELD_MSG_TRACKING, fn(node, nullptr, 0),
                         sizeof(struct ipfw_track_record), [&](uint8_t *out, size_t n) {
                             return fn(node, reinterpret_cast<struct ipfw_track_record *>(out), n);
                         });
}

// Flow commands.

int vtrd_ctl_cmd_get_lsta(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::get_lsta) fn;
    if (flow_target(ctl, msg, &ctl_ops::get_lsta, &flow, &fn) < 0)
        return -1;
    struct dot11_lsta_mib lsta = {};
    if (fn(flow, &lsta) < 0)
        return -1;
    return fixed_reply(msg, capacity, VANTRELD_MSG_LSTA, lsta);
}

int vtrd_ctl_cmd_tune_lsta(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::tune_lsta) fn;
    if (flow_target(ctl, msg, &ctl_ops::tune_lsta, &flow, &fn) < 0)
        return -1;
    return set_result(fn(flow, &as_msg(msg)->u.tune_lsta.lsta));
}

int vtrd_ctl_cmd_get_hsta(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::get_hsta) fn;
    if (flow_target(ctl, msg, &ctl_ops::get_hsta, &flow, &fn) < 0)
        return -1;
    struct dot11_hsta_mib hsta = {};
    if (fn(flow, &hsta) < 0)
        return -1;
    return fixed_reply(msg, capacity, VANTRELD_MSG_HSTA, hsta);
}

int vtrd_ctl_cmd_associate(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::associate) fn;
    if (flow_target(ctl, msg, &ctl_ops::associate, &flow, &fn) < 0)
        return -1;
    return set_result(fn(flow, &as_msg(msg)->u.associate.rsna));
}

int vtrd_ctl_cmd_disassociate(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::disassociate) fn;
    if (flow_target(ctl, msg, &ctl_ops::disassociate, &flow, &fn) < 0)
        return -1;
    return set_result(fn(flow, as_msg(msg)->u.disassociate.reason));
}

int vtrd_ctl_cmd_install_key(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_install_key *req = &as_msg(msg)->u.install_key;
    if (!request_holds(capacity, sizeof(*req), req->key_len, 1))
        return fail(EBADMSG);
    struct vtrd_flow *flow;
    decltype(ctl_ops::install_key) fn;
    if (flow_target(ctl, msg, &ctl_ops::install_key, &flow, &fn) < 0)
        return -1;
    return set_result(fn(flow, req->cipher, req->key_index, req->key, req->key_len));
}

int vtrd_ctl_cmd_activate_key(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::activate_key) fn;
    if (flow_target(ctl, msg, &ctl_ops::activate_key, &flow, &fn) < 0)
        return -1;
    return set_result(fn(flow));
}

int vtrd_ctl_cmd_remove_key(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::remove_key) fn;
    if (flow_target(ctl, msg, &ctl_ops::remove_key, &flow, &fn) < 0)
        return -1;
    return set_result(fn(flow, as_msg(msg)->u.key_index.key_index));
}

int vtrd_ctl_cmd_get_key_tsc(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::get_key_tsc) fn;
    if (flow_target(ctl, msg, &ctl_ops::get_key_tsc, &flow, &fn) < 0)
        return -1;
    uint8_t tsc[8] = {};
    if (fn(flow, as_msg(msg)->u.key_index.key_index, tsc) < 0)
        return -1;
    // The reply is shorter than the request: it always fits.
    struct vantreld_msg *m = vantreld_msg_init(msg, VANTRELD_MSG_KEY_TSC);
    memcpy(m->u.key_tsc.tsc, tsc, sizeof(tsc));
    return int(msg_len(sizeof(struct vantreld_key_tsc), 0, 0));
}

int vtrd_ctl_cmd_get_quota(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::get_quota) fn;
    if (flow_target(ctl, msg, &ctl_ops::get_quota, &flow, &fn) < 0)
        return -1;
    struct vantreld_quota quota = {};
    if (fn(flow, &quota) < 0)
        return -1;
    return fixed_reply(msg, capacity, VANTRELD_MSG_QUOTA, quota);
}

int vtrd_ctl_cmd_install_quota(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::install_quota) fn;
    if (flow_target(ctl, msg, &ctl_ops::install_quota, &flow, &fn) < 0)
        return -1;
    return set_result(fn(flow, &as_msg(msg)->u.install_quota.quota));
}

int vtrd_ctl_cmd_get_acl(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::get_acl) fn;
    if (flow_target(ctl, msg, &ctl_ops::get_acl, &flow, &fn) < 0)
        return -1;
    return counted_reply(msg, capacity, VANTRELD_MSG_ACL, fn(flow, nullptr, 0),
                         sizeof(struct macfw_rule_spec), [&](uint8_t *out, size_t n) {
                             return fn(flow, reinterpret_cast<struct macfw_rule_spec *>(out), n);
                         });
}

int vtrd_ctl_cmd_install_acl(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::install_acl) fn;
    if (flow_target(ctl, msg, &ctl_ops::install_acl, &flow, &fn) < 0)
        return -1;
    struct vantreld_msg *m = as_msg(msg);
    uint32_t count = m->u.install_acl.count;
    if (!request_holds(capacity, sizeof(struct vantreld_install_acl), count,
                       sizeof(struct macfw_rule_spec)))
        return fail(EBADMSG);
    return set_result(fn(flow, m->u.install_acl.rules, count, m->status));
}

int vtrd_ctl_cmd_get_rules(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::get_rules) fn;
    if (flow_target(ctl, msg, &ctl_ops::get_rules, &flow, &fn) < 0)
        return -1;
    return counted_reply(msg, capacity, VANTRELD_MSG_RULES, fn(flow, nullptr, 0),
                         sizeof(struct ipfw_rule_spec), [&](uint8_t *out, size_t n) {
                             return fn(flow, reinterpret_cast<struct ipfw_rule_spec *>(out), n);
                         });
}

int vtrd_ctl_cmd_install_rules(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::install_rules) fn;
    if (flow_target(ctl, msg, &ctl_ops::install_rules, &flow, &fn) < 0)
        return -1;
    struct vantreld_msg *m = as_msg(msg);
    uint32_t count = m->u.install_rules.count;
    if (!request_holds(capacity, sizeof(struct vantreld_install_rules), count,
                       sizeof(struct ipfw_rule_spec)))
        return fail(EBADMSG);
    return set_result(fn(flow, m->u.install_rules.rules, count, m->status));
}

int vtrd_ctl_cmd_get_url(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::get_url) fn;
    if (flow_target(ctl, msg, &ctl_ops::get_url, &flow, &fn) < 0)
        return -1;
    int n = fn(flow, nullptr, 0);
    if (n == INT_MAX)
        return fail(EMSGSIZE);
    // The count of the reply includes the text's terminator.
    return counted_reply(msg, capacity, VANTRELD_MSG_URL, n < 0 ? n : n + 1, 1,
                         [&](uint8_t *out, size_t size) {
                             out[size - 1] = '\0';
                             return fn(flow, reinterpret_cast<char *>(out), size);
                         });
}

int vtrd_ctl_cmd_install_url(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vtrd_flow *flow;
    decltype(ctl_ops::install_url) fn;
    if (flow_target(ctl, msg, &ctl_ops::install_url, &flow, &fn) < 0)
        return -1;
    char *text;
    if (request_text(msg, capacity, offsetof(struct vantreld_install_url, length),
                     offsetof(struct vantreld_install_url, text), &text) < 0)
        return -1;
    return set_result(fn(flow, text));
}
