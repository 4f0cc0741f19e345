// Node and flow control commands: each one finds its target node or flow and
// calls one slot of the node type's control table.  Set commands answer with
// a Status, fixed gets with one record, counted gets call their slot twice:
// once to learn the count, once to write the entries.
#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_radiotap.h"
#include "vantreld/vtrd_table.h"
#include "vtrd_cmd_util.h"

using namespace vtrd_cmd;

namespace
{

using ctl_ops = struct vtrd_node_ctl_ops;

inline uint32_t body_u32(void *msg, size_t offset)
{
    uint32_t v;
    memcpy(&v, body_at(msg, offset), 4);
    return v;
}

// An object ID with bit 31 set and an interface index below it names a device.
inline bool names_device(uint32_t id)
{
    return (id & VANTRELD_OBJECT_DEVICE) && (id & ~VANTRELD_OBJECT_DEVICE);
}

template <typename Member> struct member_type;
template <typename F> struct member_type<F ctl_ops::*> {
    using type = F;
};

// A slot's target (struct vtrd_node or struct vtrd_flow) and the arguments
// after it.
template <typename Fn> struct slot_signature;
template <typename T, typename... A> struct slot_signature<int (*)(T *, A...)> {
    using target = T;
    using args = std::tuple<A...>;
};

// The target a request names and the slot of its node type that serves it:
// node commands begin with a node ID, flow commands with a flow address.
template <auto Slot> class slot
{
  public:
    using fn_type = typename member_type<decltype(Slot)>::type;
    using target_type = typename slot_signature<fn_type>::target;
    using args = typename slot_signature<fn_type>::args;

    // Fails with ENOENT for an unknown target, EOPNOTSUPP for a missing slot.
    int find(struct vtrd_ctl *ctl, void *msg)
    {
        struct vtrd_node *node;
        if constexpr (std::is_same_v<target_type, struct vtrd_node>) {
            target_ = node = vtrd_table_find_node(ctl->table, body_u32(msg, 0));
        } else {
            // The flow of the ID itself, or the member of its chain at the
            // address's node when the node ID is not 0.
            struct vantreld_flow_addr addr;
            memcpy(&addr, body_at(msg, 0), sizeof(addr));
            target_ = vtrd_table_find_flow(ctl->table, &addr.flow_id);
            if (target_ && addr.node_id != 0)
                target_ = vtrd_flow_chain_find(target_, addr.node_id);
            node = target_ ? target_->node : nullptr;
        }
        if (!target_)
            return fail(ENOENT);
        const ctl_ops *ops = node->ops.ctl_ops;
        if (!ops || !(ops->*Slot))
            return fail(EOPNOTSUPP);
        fn_ = ops->*Slot;
        return 0;
    }

    template <typename... A> int operator()(A... a) const { return fn_(target_, a...); }

  private:
    target_type *target_ = nullptr;
    fn_type fn_ = nullptr;
};

// The pointee of the slot argument `i` places from the end.
template <auto Slot, size_t i>
using out_type =
    std::remove_pointer_t<std::tuple_element_t<std::tuple_size_v<typename slot<Slot>::args> - i,
                                               typename slot<Slot>::args>>;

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
    memcpy(body_at(msg, 0), &rec, sizeof(Rec));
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
    memcpy(body_at(msg, 0), &n, 4);
    if (count > 0 && write(body_at(msg, 4), size_t(count)) < 0)
        return -1;
    return reply_result(len);
}

// The PHY and LMAC records of a radio belong to the Radiotap device kind;
// other devices answer EOPNOTSUPP.
template <typename Rec>
int device_get(struct vtrd_ctl *ctl, void *msg, size_t capacity, uint32_t type,
               int (*get)(struct vtrd_dev *, Rec *))
{
    uint32_t id = body_u32(msg, 0);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, id & ~VANTRELD_OBJECT_DEVICE);
    if (!dev)
        return fail(ENOENT);
    Rec rec = {};
    if (get(dev, &rec) < 0)
        return -1;
    return fixed_reply(msg, capacity, type, rec);
}

// A set command: the slot gets `args` after its target, its result is the
// Status.
template <auto Slot, typename... A> int set_cmd(struct vtrd_ctl *ctl, void *msg, A... args)
{
    slot<Slot> s;
    if (s.find(ctl, msg) < 0)
        return -1;
    return set_result(s(args...));
}

// A fixed-size get: the slot fills the record its last argument points to.
template <auto Slot, typename... A>
int get_cmd(struct vtrd_ctl *ctl, void *msg, size_t capacity, uint32_t type, A... args)
{
    slot<Slot> s;
    if (s.find(ctl, msg) < 0)
        return -1;
    out_type<Slot, 1> rec = {};
    if (s(args..., &rec) < 0)
        return -1;
    return fixed_reply(msg, capacity, type, rec);
}

// A counted get: the slot's last two arguments are the entries and their
// count, none and 0 to learn the count.
template <auto Slot, typename... A>
int counted_cmd(struct vtrd_ctl *ctl, void *msg, size_t capacity, uint32_t type, A... args)
{
    slot<Slot> s;
    if (s.find(ctl, msg) < 0)
        return -1;
    using entry = out_type<Slot, 2>;
    return counted_reply(
        msg, capacity, type, s(args..., nullptr, size_t(0)), sizeof(entry),
        [&](uint8_t *out, size_t n) { return s(args..., reinterpret_cast<entry *>(out), n); });
}

// Install-ACL and Install-Rules: `count` rules after the request's fixed
// part, the header's status word as the operation.
template <auto Slot, typename Req>
int install_rules(struct vtrd_ctl *ctl, void *msg, size_t capacity, Req *req)
{
    slot<Slot> s;
    if (s.find(ctl, msg) < 0)
        return -1;
    uint32_t count = req->count;
    if (!request_holds(capacity, sizeof(Req), count, sizeof(req->rules[0])))
        return fail(EBADMSG);
    return set_result(s(req->rules, size_t(count), as_msg(msg)->status));
}

enum class text_end {
    forced,   // the last byte becomes the terminator, whatever the sender put there
    required, // a text without a terminator is refused (EINVAL)
};

// A text of `length` bytes in a request: none when the length is 0, else
// ended by a terminator within those bytes.
int request_text(void *msg, size_t capacity, size_t length_at, size_t text_at, char **text,
                 text_end end = text_end::forced)
{
    uint32_t length = body_u32(msg, length_at);
    if (!request_holds(capacity, text_at, length, 1))
        return fail(EBADMSG);
    *text = nullptr;
    if (length > 0) {
        char *t = reinterpret_cast<char *>(body_at(msg, text_at));
        if (end == text_end::forced)
            t[length - 1] = '\0';
        else if (!memchr(t, '\0', length))
            return fail(EINVAL);
        *text = t;
    }
    return 0;
}

} // namespace

// Node commands.

int vtrd_ctl_cmd_get_phy(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    uint32_t id = body_u32(msg, 0);
    if (names_device(id))
        return device_get(ctl, msg, capacity, VANTRELD_MSG_PHY, vtrd_radiotap_get_phy);
    return get_cmd<&ctl_ops::get_phy>(ctl, msg, capacity, VANTRELD_MSG_PHY);
}

int vtrd_ctl_cmd_get_lmac(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    uint32_t id = body_u32(msg, 0);
    if (names_device(id))
        return device_get(ctl, msg, capacity, VANTRELD_MSG_LMAC, vtrd_radiotap_get_driver_config);
    return get_cmd<&ctl_ops::get_lmac>(ctl, msg, capacity, VANTRELD_MSG_LMAC);
}

int vtrd_ctl_cmd_tune_lmac(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    if (names_device(m->u.tune_lmac.node_id))
        return fail(EOPNOTSUPP);
    return set_cmd<&ctl_ops::tune_lmac>(ctl, msg, &m->u.tune_lmac.lmac);
}

int vtrd_ctl_cmd_get_template(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return counted_cmd<&ctl_ops::get_template>(ctl, msg, capacity, VANTRELD_MSG_TEMPLATE);
}

int vtrd_ctl_cmd_tune_template(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    uint32_t length = m->u.tune_template.length;
    if (!request_holds(capacity, sizeof(struct vantreld_tune_template), length, 1))
        return fail(EBADMSG);
    return set_cmd<&ctl_ops::tune_template>(ctl, msg, m->u.tune_template.data, size_t(length));
}

int vtrd_ctl_cmd_get_hmac(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return get_cmd<&ctl_ops::get_hmac>(ctl, msg, capacity, VANTRELD_MSG_HMAC);
}

int vtrd_ctl_cmd_tune_hmac(struct vtrd_ctl *ctl, void *msg, size_t)
{
    return set_cmd<&ctl_ops::tune_hmac>(ctl, msg, &as_msg(msg)->u.tune_hmac.hmac);
}

int vtrd_ctl_cmd_get_ipfw(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return get_cmd<&ctl_ops::get_ipfw>(ctl, msg, capacity, VANTRELD_MSG_IPFW);
}

int vtrd_ctl_cmd_tune_ipfw(struct vtrd_ctl *ctl, void *msg, size_t)
{
    return set_cmd<&ctl_ops::tune_ipfw>(ctl, msg, &as_msg(msg)->u.tune_ipfw.config);
}

int vtrd_ctl_cmd_get_macset(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return counted_cmd<&ctl_ops::get_macset>(ctl, msg, capacity, VANTRELD_MSG_MACSET,
                                             body_u32(msg, 4));
}

int vtrd_ctl_cmd_tune_macset(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    static const uint8_t none[6] = {};
    const uint8_t *mac = m->u.tune_macset.mac;
    return set_cmd<&ctl_ops::tune_macset>(ctl, msg, body_u32(msg, 4),
                                          memcmp(mac, none, 6) ? mac : nullptr, m->status);
}

int vtrd_ctl_cmd_get_hostset(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return counted_cmd<&ctl_ops::get_hostset>(ctl, msg, capacity, VANTRELD_MSG_HOSTSET,
                                              body_u32(msg, 4));
}

int vtrd_ctl_cmd_tune_hostset(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    slot<&ctl_ops::tune_hostset> s;
    char *text;
    if (s.find(ctl, msg) < 0 ||
        request_text(msg, capacity, offsetof(struct vantreld_tune_hostset, length),
                     offsetof(struct vantreld_tune_hostset, text), &text) < 0)
        return -1;
    // The operation rides in the status word, as in Tune-MACSet.
    return set_result(s(body_u32(msg, 4), text, as_msg(msg)->status));
}

int vtrd_ctl_cmd_get_tcpip(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return get_cmd<&ctl_ops::get_tcpip>(ctl, msg, capacity, VANTRELD_MSG_TCPIP);
}

int vtrd_ctl_cmd_get_tracking(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return counted_cmd<&ctl_ops::get_tracking>(ctl, msg, capacity, VANTRELD_MSG_TRACKING);
}

// Flow commands.

int vtrd_ctl_cmd_get_lsta(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return get_cmd<&ctl_ops::get_lsta>(ctl, msg, capacity, VANTRELD_MSG_LSTA);
}

int vtrd_ctl_cmd_tune_lsta(struct vtrd_ctl *ctl, void *msg, size_t)
{
    return set_cmd<&ctl_ops::tune_lsta>(ctl, msg, &as_msg(msg)->u.tune_lsta.lsta);
}

int vtrd_ctl_cmd_get_hsta(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return get_cmd<&ctl_ops::get_hsta>(ctl, msg, capacity, VANTRELD_MSG_HSTA);
}

int vtrd_ctl_cmd_associate(struct vtrd_ctl *ctl, void *msg, size_t)
{
    return set_cmd<&ctl_ops::associate>(ctl, msg, &as_msg(msg)->u.associate.rsna);
}

int vtrd_ctl_cmd_disassociate(struct vtrd_ctl *ctl, void *msg, size_t)
{
    return set_cmd<&ctl_ops::disassociate>(ctl, msg, as_msg(msg)->u.disassociate.reason);
}

int vtrd_ctl_cmd_install_key(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_install_key *req = &as_msg(msg)->u.install_key;
    if (!request_holds(capacity, sizeof(*req), req->key_len, 1))
        return fail(EBADMSG);
    return set_cmd<&ctl_ops::install_key>(ctl, msg, req->cipher, req->key_index, req->key,
                                          req->key_len);
}

int vtrd_ctl_cmd_activate_key(struct vtrd_ctl *ctl, void *msg, size_t)
{
    return set_cmd<&ctl_ops::activate_key>(ctl, msg);
}

int vtrd_ctl_cmd_remove_key(struct vtrd_ctl *ctl, void *msg, size_t)
{
    return set_cmd<&ctl_ops::remove_key>(ctl, msg, as_msg(msg)->u.key_index.key_index);
}

int vtrd_ctl_cmd_get_key_tsc(struct vtrd_ctl *ctl, void *msg, size_t)
{
    slot<&ctl_ops::get_key_tsc> s;
    if (s.find(ctl, msg) < 0)
        return -1;
    uint8_t tsc[8] = {};
    if (s(as_msg(msg)->u.key_index.key_index, &tsc[0]) < 0)
        return -1;
    // The reply is shorter than the request: it always fits.
    struct vantreld_msg *m = vantreld_msg_init(msg, VANTRELD_MSG_KEY_TSC);
    memcpy(m->u.key_tsc.tsc, tsc, sizeof(tsc));
    return int(msg_len(sizeof(struct vantreld_key_tsc), 0, 0));
}

int vtrd_ctl_cmd_get_quota(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return get_cmd<&ctl_ops::get_quota>(ctl, msg, capacity, VANTRELD_MSG_QUOTA);
}

int vtrd_ctl_cmd_install_quota(struct vtrd_ctl *ctl, void *msg, size_t)
{
    return set_cmd<&ctl_ops::install_quota>(ctl, msg, &as_msg(msg)->u.install_quota.quota);
}

int vtrd_ctl_cmd_get_acl(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return counted_cmd<&ctl_ops::get_acl>(ctl, msg, capacity, VANTRELD_MSG_ACL);
}

int vtrd_ctl_cmd_install_acl(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return install_rules<&ctl_ops::install_acl>(ctl, msg, capacity, &as_msg(msg)->u.install_acl);
}

int vtrd_ctl_cmd_get_rules(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return counted_cmd<&ctl_ops::get_rules>(ctl, msg, capacity, VANTRELD_MSG_RULES);
}

int vtrd_ctl_cmd_install_rules(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    return install_rules<&ctl_ops::install_rules>(ctl, msg, capacity,
                                                  &as_msg(msg)->u.install_rules);
}

int vtrd_ctl_cmd_get_url(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    slot<&ctl_ops::get_url> s;
    if (s.find(ctl, msg) < 0)
        return -1;
    int n = s(nullptr, size_t(0));
    if (n == INT_MAX)
        return fail(EMSGSIZE);
    // The count of the reply includes the text's terminator.
    return counted_reply(msg, capacity, VANTRELD_MSG_URL, n < 0 ? n : n + 1, 1,
                         [&](uint8_t *out, size_t size) {
                             out[size - 1] = '\0';
                             return s(reinterpret_cast<char *>(out), size);
                         });
}

int vtrd_ctl_cmd_install_url(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    slot<&ctl_ops::install_url> s;
    char *text;
    // A URL cut short by a forced terminator would send clients elsewhere.
    if (s.find(ctl, msg) < 0 ||
        request_text(msg, capacity, offsetof(struct vantreld_install_url, length),
                     offsetof(struct vantreld_install_url, text), &text, text_end::required) < 0)
        return -1;
    return set_result(s(text));
}
