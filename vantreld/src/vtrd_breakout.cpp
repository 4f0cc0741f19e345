/*
 * Splits a client's traffic between two ways out, ports 1 and 2, with port 0 facing the client.
 * The rule sets of a flow work on connection entries in the node's one firewall, and the marks on
 * those entries record which way a connection is bound to. A client frame is judged by decide(),
 * which consults the marks and then the installed rules, where permit stands for way 1 and deny
 * for way 2; a frame coming back is judged by the out set of its way, which may bind the
 * connection. The firewall is made on first need, by a new flow or a host set change, and its
 * configuration is fixed from then on. A flow must give up its rule sets and tag before its node
 * reference, because the node's destruction deletes the firewall and the tag table.
 */
#include "vantreld/vtrd_breakout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "libcommon/bytes.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libcommon/sha1.h"
#include "vantreld/vtrd_table.h"

namespace
{

constexpr unsigned ETHER_HDR = 14;
constexpr uint16_t ETHERTYPE_IP = 0x0800, ETHERTYPE_IPV6 = 0x86DD;
constexpr uint8_t PROTO_TCP = 6, PROTO_UDP = 17;

// Where a client frame goes.
enum way : uint8_t { REFUSE, PORT1, PORT2, BOTH };

// The built-in rules are data: one record per rule, everything "any" unless
// set here.
struct rule_builder {
    struct ipfw_rule_spec s = {};
    constexpr rule_builder(uint8_t action, bool out, uint8_t proto)
    {
        s.action = uint8_t(action | (out ? IPFW_DIR_OUT : 0));
        s.proto = proto;
    }
    // With `negated` the rule matches when no entry with the given mark is found, which includes a
    // connection that has no entry at all.
    constexpr rule_builder &check(bool negated = false)
    {
        s.flags = uint16_t(s.flags | IPFW_O_CHECKSTATE | (negated ? IPFW_O_CHECKSTATE_NOT : 0));
        return *this;
    }
    constexpr rule_builder &keep()
    {
        s.flags = uint16_t(s.flags | IPFW_O_KEEPSTATE);
        return *this;
    }
    // With check() the mark is what the entry must carry under `mask`; with keep() it is what gets
    // written. A mask of FULL replaces the whole mark, while mark(4, 4) touches one bit and leaves
    // the binding alone.
    constexpr rule_builder &mark(uint32_t value, uint32_t mask)
    {
        s.mark = value;
        s.mark_mask = mask;
        return *this;
    }
    constexpr rule_builder &match(uint8_t bits)
    {
        s.match = uint8_t(s.match | bits);
        return *this;
    }
    // True asks for a segment with the reset flag, false for one without it. Flag bits are or-ed
    // into `match`, so this combines with match().
    constexpr rule_builder &rst(bool set)
    {
        s.match = uint8_t(s.match | IPFW_M_TCPFLAGS);
        (set ? s.tcpflags_set : s.tcpflags_clear) = IPFW_TCP_RST;
        return *this;
    }
    constexpr operator struct ipfw_rule_spec() const { return s; }
};

constexpr bool IN = false, OUT = true;
constexpr uint32_t FULL = UINT32_MAX;

// The sets towards way w (1 or 2): `mine` is the way's own mark, `other`
// the other way's.  Client packets are evaluated inbound, packets back from
// the ways outbound: an answer binds an unbound connection to the way that
// gave it, and a reset from one way reaches the client only once the other
// way has reset the connection too.
constexpr rule_builder via(uint32_t mine, uint32_t other, int n)
{
    // Rule 0 takes connections already bound to this way. Rule 1 takes TCP segments from the
    // middle of a connection not bound to the other way: with no entry, both via1 and via2 permit,
    // so the segment goes both ways. Once way 1 has answered, the mark is 1: via1 permits by rule
    // 0, while via2 finds neither bit 2 nor the absence of bit 1 and falls to its deny default.
    return n == 0 ? rule_builder(IPFW_PERMIT, IN, 0).check().mark(mine, mine)
                  : rule_builder(IPFW_PERMIT, IN, PROTO_TCP)
                        .match(IPFW_M_ESTABLISHED)
                        .check(true)
                        .mark(other, other);
}

// `other` is the other way's mark; `rst` marks a reset seen on the way's own
// side, `other_rst` one on the other way's.  An answer binds a connection
// that is bound to neither way; one on a connection bound to the other way
// passes without moving it, or a stray packet from this way would send the
// rest of the connection both ways.
constexpr rule_builder out(uint32_t mine, uint32_t other, uint32_t rst, uint32_t other_rst, int n)
{
    // The order of the cases is the order of the rules and matters: 0 to 2 pass packets of bound
    // connections before 4 and 5 could bind them anew.
    switch (n) {
    case 0:
        return rule_builder(IPFW_PERMIT, OUT, 0).check().mark(mine, mine);
    case 1:
        // Resets are left out here and in rule 4, so that a reset on a connection not bound to
        // this way reaches rules 6 and 7.
        return rule_builder(IPFW_PERMIT, OUT, PROTO_TCP).rst(false).check().mark(other, other);
    case 2:
        return rule_builder(IPFW_PERMIT, OUT, PROTO_UDP).check().mark(other, other);
    case 3:
        // The one binding rule for the client's direction: a connection's opening segment binds it
        // as soon as decide() evaluates this set, without waiting for an answer.
        return rule_builder(IPFW_PERMIT, IN, PROTO_TCP).match(IPFW_M_SETUP).keep().mark(mine, FULL);
    case 4:
        return rule_builder(IPFW_PERMIT, OUT, PROTO_TCP).rst(false).keep().mark(mine, FULL);
    case 5:
        return rule_builder(IPFW_PERMIT, OUT, PROTO_UDP).keep().mark(mine, FULL);
    case 6:
        // Records the reset and leaves the verdict to rule 7. Say way 1 resets an unbound
        // connection: bit 4 is set, bit 8 is missing, and rule 7 holds the reset back. When way 2
        // resets too, its set adds bit 8, finds bit 4, and the reset falls through to the permit
        // default.
        return rule_builder(IPFW_PASS, OUT, PROTO_TCP).rst(true).keep().mark(rst, rst);
    case 7:
        return rule_builder(IPFW_DENY, OUT, PROTO_TCP)
            .rst(true)
            .check(true)
            .mark(other_rst, other_rst);
    default:
        // Refuses a client's segment towards a way that has already reset the connection.
        return rule_builder(IPFW_DENY, IN, PROTO_TCP).check().mark(rst, rst);
    }
}

} // namespace

// Way 1 uses mark 1 and reset bit 4, way 2 mark 2 and reset bit 8. The sets of way 2 take the same
// numbers with each pair swapped, so each way's sets can read what the other's wrote.
const struct ipfw_rule_spec vtrd_breakout_via1[2] = {via(1, 2, 0), via(1, 2, 1)};
const struct ipfw_rule_spec vtrd_breakout_out1[9] = {
    out(1, 2, 4, 8, 0), out(1, 2, 4, 8, 1), out(1, 2, 4, 8, 2),
    out(1, 2, 4, 8, 3), out(1, 2, 4, 8, 4), out(1, 2, 4, 8, 5),
    out(1, 2, 4, 8, 6), out(1, 2, 4, 8, 7), out(1, 2, 4, 8, 8)};
const struct ipfw_rule_spec vtrd_breakout_via2[2] = {via(2, 1, 0), via(2, 1, 1)};
const struct ipfw_rule_spec vtrd_breakout_out2[9] = {
    out(2, 1, 8, 4, 0), out(2, 1, 8, 4, 1), out(2, 1, 8, 4, 2),
    out(2, 1, 8, 4, 3), out(2, 1, 8, 4, 4), out(2, 1, 8, 4, 5),
    out(2, 1, 8, 4, 6), out(2, 1, 8, 4, 7), out(2, 1, 8, 4, 8)};

namespace
{

// Steps back from the embedded member to the struct around it, so `node` must be one made by
// vtrd_breakout_create().
struct vtrd_breakout *bnode(struct vtrd_node *node)
{
    return container_of(node, struct vtrd_breakout, node);
}

struct vtrd_breakout_flow *bflow(struct vtrd_flow *flow)
{
    return container_of(flow, struct vtrd_breakout_flow, flow);
}

// Rearms itself on each run. The firewall exists whenever this fires: the timer is first armed
// after ensure_fw() has succeeded, and destruction cancels it before deleting the firewall.
void expire(struct timer *timer)
{
    struct vtrd_breakout *b = container_of(timer, struct vtrd_breakout, expiry);
    ipfw_expire(b->fw);
    schedule_add_timer(b->node.ctl->sched, &b->expiry, VTRD_BREAKOUT_EXPIRY_MS, expire);
}

// Reads `config` at the moment of creation, which is why vtrd_breakout_tune_ipfw() refuses changes
// afterwards. A failure leaves errno nonzero for the callers to log and return.
int ensure_fw(struct vtrd_breakout *b)
{
    if (b->fw)
        return 0;
    b->fw = ipfw_create(&b->config);
    if (!b->fw) {
        if (errno == 0)
            errno = ENOMEM;
        return -1;
    }
    return 0;
}

// The tag of `client` among the node's flows: its own when a flow of the
// same client holds it, else the first unused one from the digest's on.
// Tag 0 belongs to the installed rule sets, which all flows share.
struct vtrd_breakout_tag *tag_acquire(struct vtrd_breakout *b, const uint8_t *client)
{
    // Digests of two clients can share their first four bytes, so a tag in use is compared by
    // address and the search moves on if it differs. Starting at 0xFFFFFFFF with that tag taken,
    // the next value wraps to 0, is skipped, and 1 is tried.
    uint32_t tag = vtrd_breakout_client_tag(client);
    for (;; tag++) {
        if (tag == 0)
            continue;
        struct hashlink *l = hashtable_find(b->tags, &tag);
        if (!l)
            break;
        auto *t = static_cast<struct vtrd_breakout_tag *>(hashtable_element(b->tags, l));
        if (memcmp(t->client, client, 6) == 0) {
            t->refs++;
            return t;
        }
    }
    auto *t = static_cast<struct vtrd_breakout_tag *>(calloc(1, sizeof(struct vtrd_breakout_tag)));
    if (!t)
        return nullptr;
    hashlink_init(&t->link);
    // The tag is the table's key and must be in place before the insert.
    t->tag = tag;
    memcpy(t->client, client, 6);
    t->refs = 1;
    hashtable_insert(b->tags, &t->link);
    return t;
}

// Accepts null, so that a flow whose tag could not be had can still be released.
void tag_release(struct vtrd_breakout *b, struct vtrd_breakout_tag *t)
{
    if (t && --t->refs == 0) {
        hashtable_remove(b->tags, &t->link);
        free(t);
    }
}

// Returns a complete set or null with errno set. The errno of a failed rule is saved because
// freeing the half-built set may change it.
struct ipfw_ruleset *make_set(struct ipfw *fw, uint32_t verdict, uint32_t tag,
                              const struct ipfw_rule_spec *rules, size_t n)
{
    struct ipfw_ruleset *rs = ipfw_ruleset_create(fw, verdict, tag);
    if (!rs) {
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < n; i++) {
        if (ipfw_ruleset_add_rule(rs, &rules[i]) < 0) {
            int err = errno;
            ipfw_ruleset_free(rs);
            errno = err;
            return nullptr;
        }
    }
    return rs;
}

// Evaluation is not just a question: the out sets contain keep rules that can bind a connection.
// Call this on them only when the packet may really go that way. Any verdict but permit counts as
// no.
inline bool permits(struct ipfw_ruleset *rs, struct packet *packet)
{
    return ipfw_filter_in(rs, packet, nullptr, 0, nullptr, 0) == IPFW_VERDICT_PERMIT;
}

// The way out of a client's IP packet (Ethernet header removed).
way decide(struct vtrd_breakout_flow *f, struct packet *packet)
{
    // Both via sets are asked before anything else, as they only check entries, while the
    // installed rules and the out sets can change the packet or the marks they look at.
    bool a = permits(f->via1, packet);
    bool c = permits(f->via2, packet);
    if (a) {
        if (c)
            return BOTH;
        // The installed rules run even though way 1 already has the connection, since they may
        // rewrite the packet. A deny asks for way 2, which is then added to way 1 rather than
        // replacing it.
        if (!f->rules || ipfw_filter_in(f->rules, packet, nullptr, 0, nullptr, 0) != IPFW_VERDICT_DENY)
            return PORT1;
        return permits(f->out2, packet) ? BOTH : PORT1;
    }
    // Without installed rules the verdict is permit, so a new connection goes to way 1.
    uint32_t x = f->rules ? ipfw_filter_in(f->rules, packet, nullptr, 0, nullptr, 0)
                          : uint32_t(IPFW_VERDICT_PERMIT);
    if (x == IPFW_VERDICT_PERMIT) {
        // Evaluating out1 binds an opening segment to way 1. A UDP packet matches none of its
        // inbound rules and passes by default; its connection is bound later, by the first answer.
        bool b = permits(f->out1, packet);
        return b ? (c ? BOTH : PORT1) : (c ? PORT2 : REFUSE);
    }
    // Way 2 already takes the packet, so out2 is not consulted and the marks stay as they are.
    if (c)
        return PORT2;
    // Only a deny diverts to way 2. Another verdict that is not permit refuses the packet, unless
    // one of the via sets has claimed it.
    if (x == IPFW_VERDICT_DENY && permits(f->out2, packet))
        return PORT2;
    return REFUSE;
}

// Operations not assigned here stay null.
const struct vtrd_node_ctl_ops breakout_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.get_ipfw = vtrd_breakout_get_ipfw;
    ops.tune_ipfw = vtrd_breakout_tune_ipfw;
    ops.get_hostset = vtrd_breakout_get_hostset;
    ops.tune_hostset = vtrd_breakout_tune_hostset;
    ops.get_tracking = vtrd_breakout_get_tracking;
    ops.get_rules = vtrd_breakout_get_rules;
    ops.install_rules = vtrd_breakout_install_rules;
    return ops;
}();

} // namespace

// Takes the first four digest bytes in host byte order, so the value differs between little- and
// big-endian machines. It can be 0, which tag_acquire() skips.
uint32_t vtrd_breakout_client_tag(const uint8_t *client)
{
    struct sha1_ctx ctx;
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_init(&ctx);
    sha1_update(&ctx, client, 6);
    sha1_final(&ctx, digest);
    uint32_t tag;
    memcpy(&tag, digest, 4);
    return tag;
}

struct vtrd_node *vtrd_breakout_create(struct vtrd_ctl *ctl)
{
    auto b = static_cast<struct vtrd_breakout *>(calloc(1, sizeof(struct vtrd_breakout)));
    struct hashtable *tags = nullptr;
    if (b) {
        // The key is the four-byte tag, found by its offset from the link. The casts to int keep
        // that difference signed, as offsetof is unsigned and the tag may lie before the link.
        tags = hashtable_create(4, 0,
                                int(offsetof(struct vtrd_breakout_tag, tag)) -
                                    int(offsetof(struct vtrd_breakout_tag, link)),
                                int(offsetof(struct vtrd_breakout_tag, link)), false, false,
                                &hashtable_fixed_options);
    }
    if (!b || !tags) {
        int err = errno ? errno : ENOMEM;
        free(b);
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create breakout node: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    struct vtrd_node *node = &b->node;
    node->mib.vtrNodeType = VTRD_NODE_BREAKOUT;
    for (unsigned port = 0; port < 3; port++)
        node->mib.vtrNodePort[port].vtrPortFlags = VTRD_ENCAP_ETHER;
    b->config = ipfw_config_defaults;
    b->tags = tags;
    timer_init(&b->expiry);
    node->_refcount = 1;
    node->ops.ctl_ops = &breakout_ctl_ops;
    node->ops.destroy = vtrd_breakout_destroy;
    node->ops.new_flow = vtrd_breakout_new_flow;
    node->ops.release_flow = vtrd_breakout_release_flow;
    node->ops.input = vtrd_breakout_input;
    node->ops.output_mtu = vtrd_breakout_output_mtu;
    vtrd_node_init(node, ctl);
    // Entered in the table last, when the operations and the tag table are in place. The firewall
    // is still missing at this point, so the configuration can be tuned until something needs it.
    vtrd_table_insert_node(ctl->table, node);
    return node;
}

void vtrd_breakout_destroy(struct vtrd_node *node)
{
    struct vtrd_breakout *b = bnode(node);
    // Must come first: expire() uses the firewall and would rearm the timer.
    if (timer_ispending(&b->expiry))
        schedule_cancel_timer(node->ctl->sched, &b->expiry);
    ipfw_delete(b->fw);
    b->fw = nullptr;
    // Every flow gave its tag back before its node reference.
    hashtable_delete(b->tags);
    vtrd_node_purge(node);
    free(b);
}

struct vtrd_flow *vtrd_breakout_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                         const uint8_t *client, const struct vtrd_flow_id *id)
{
    struct vtrd_breakout *b = bnode(node);
    if (ensure_fw(b) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create flow: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    // Armed with the first flow and kept running from then on. A node without a scheduler gets no
    // periodic expiry.
    if (!timer_ispending(&b->expiry) && node->ctl->sched)
        schedule_add_timer(node->ctl->sched, &b->expiry, VTRD_BREAKOUT_EXPIRY_MS, expire);
    struct vtrd_flow *flow =
        vtrd_flow_alloc(sizeof(struct vtrd_breakout_flow), node, bssid, client, id);
    if (!flow)
        return nullptr;
    struct vtrd_breakout_flow *f = bflow(flow);
    f->tag = tag_acquire(b, client);
    // All four sets carry the client's tag, so entries kept by the out sets are found by the via
    // sets. A via set denies by default, meaning "not this way", and an out set permits. Each set
    // is built only if the one before it succeeded, so a non-null out2 proves that all four exist.
    if (f->tag) {
        uint32_t tag = f->tag->tag;
        f->via1 = make_set(b->fw, IPFW_VERDICT_DENY, tag, vtrd_breakout_via1, 2);
        f->out1 = f->via1 ? make_set(b->fw, IPFW_VERDICT_PERMIT, tag, vtrd_breakout_out1,
                                     std::size(vtrd_breakout_out1))
                          : nullptr;
        f->via2 =
            f->out1 ? make_set(b->fw, IPFW_VERDICT_DENY, tag, vtrd_breakout_via2, 2) : nullptr;
        f->out2 = f->via2 ? make_set(b->fw, IPFW_VERDICT_PERMIT, tag, vtrd_breakout_out2,
                                     std::size(vtrd_breakout_out2))
                          : nullptr;
    } else {
        errno = ENOMEM;
    }
    // Relies on vtrd_flow_alloc() returning zeroed memory: `out2` is not assigned when the tag
    // fails, and the release below also reads `rules`, which is not assigned here at all.
    if (!f->out2) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create flow: %s", strerror(err));
        node->ops.release_flow(flow);
        errno = err;
        return nullptr;
    }
    return flow;
}

void vtrd_breakout_release_flow(struct vtrd_flow *flow)
{
    struct vtrd_breakout_flow *f = bflow(flow);
    // The firewall goes with the node, which the purge below may free.
    for (struct ipfw_ruleset *rs : {f->rules, f->via1, f->out1, f->via2, f->out2})
        ipfw_ruleset_free(rs);
    // Needs flow->node, so it has to precede the purge, which drops the node reference.
    tag_release(bnode(flow->node), f->tag);
    vtrd_flow_purge(flow);
    free(f);
}

namespace
{

int breakout_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    // The caller has checked that the Ethernet header is in the packet's head, which these reads
    // and the pull below depend on. Frames that are not IP skip the rules: the client's go to way
    // 1 alone, those from either way go to the client.
    uint16_t type = uint16_t(packet->data[12] << 8 | packet->data[13]);
    if (type != ETHERTYPE_IP && type != ETHERTYPE_IPV6)
        return vtrd_flow_output(flow, port == 0 ? 1 : 0, packet);

    // The firewall's parse cache overlays the tag: keep the tag aside.
    struct vtrd_tag tag = *VTRD_TAG(packet);
    // The rule sets expect the IP header at the start of the data.
    packet_pull(packet, ETHER_HDR);
    memset(packet->control, 0, sizeof(packet->control));
    struct vtrd_breakout_flow *f = bflow(flow);
    // Traffic back from a way out is the outbound side of the client's
    // connections: only that direction finds their entries and marks.
    way w = port == 0 ? decide(f, packet)
            : ipfw_filter_out(port == 1 ? f->out1 : f->out2, packet, nullptr, 0, nullptr, 0) ==
                    IPFW_VERDICT_PERMIT
                ? PORT1 // back to the client
                : REFUSE;
    // Undoes the pull, bringing the untouched Ethernet header back. The control area is cleared
    // again so that nothing of the parse cache remains around the restored tag.
    packet_prepend(packet, ETHER_HDR);
    memset(packet->control, 0, sizeof(packet->control));
    tag.hdrlen = ETHER_HDR;
    *VTRD_TAG(packet) = tag;

    switch (w) {
    case REFUSE:
        return -1;
    case PORT1:
        return vtrd_flow_output(flow, port == 0 ? 1 : 0, packet);
    case PORT2:
        return vtrd_flow_output(flow, 2, packet);
    case BOTH:
        break;
    }
    // If the copy fails, way 2 misses the frame but way 1 still gets it. The result reported is
    // that of way 1; the one of way 2 is dropped.
    if (struct packet *copy = packet_copy(packet)) {
        vtrd_flow_output(flow, 2, copy);
        packet_release(copy);
    }
    return vtrd_flow_output(flow, 1, packet);
}

} // namespace

int vtrd_breakout_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    if (unlikely(port > 2 || packet_headsize(packet) < ETHER_HDR))
        return -1;
    // The client's rules may rewrite in place: a shared packet goes through
    // them in a copy.
    struct packet *own = packet;
    // Only frames from the client meet the installed rules, so the other ports need no writable
    // packet. When `own` differs from `packet` it is a copy that belongs to this function and is
    // released after use.
    if (port == 0 && ipfw_ruleset_rewrites(bflow(flow)->rules))
        own = vtrd_packet_writable(packet);
    if (unlikely(!own))
        return -1;
    int r = breakout_input(flow, port, own);
    if (own != packet)
        packet_release(own);
    return r;
}

// A change on the client's side is passed to both ways, and the result is that of way 2; a change
// on either way is passed to the client.
int vtrd_breakout_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    if (port == 0) {
        vtrd_flow_output_mtu(flow, 1, mtu);
        return vtrd_flow_output_mtu(flow, 2, mtu);
    }
    if (port <= 2)
        return vtrd_flow_output_mtu(flow, 0, mtu);
    return 0;
}

int vtrd_breakout_get_ipfw(struct vtrd_node *node, struct ipfw_config *config)
{
    *config = bnode(node)->config;
    return 0;
}

int vtrd_breakout_tune_ipfw(struct vtrd_node *node, const struct ipfw_config *config)
{
    struct vtrd_breakout *b = bnode(node);
    // The timeouts are read when the firewall is made, and only then.
    if (b->fw) {
        errno = EBUSY;
        return -1;
    }
    b->config = *config;
    return 0;
}

// Does not create the firewall for the sake of a query: without one there are no entries, and the
// configuration stays tunable.
int vtrd_breakout_get_hostset(struct vtrd_node *node, uint32_t set,
                              struct ipfw_hostset_entry *entries, size_t count)
{
    if (set > IPFW_HOSTSET_MAX) {
        errno = EINVAL;
        return -1;
    }
    struct vtrd_breakout *b = bnode(node);
    return b->fw ? int(ipfw_hostset_dump(b->fw, set, entries, count)) : 0;
}

int vtrd_breakout_tune_hostset(struct vtrd_node *node, uint32_t set, const char *name, uint32_t op)
{
    if (set > IPFW_HOSTSET_MAX) {
        errno = EINVAL;
        return -1;
    }
    struct vtrd_breakout *b = bnode(node);
    // Comes before `op` is looked at, so even an operation that does nothing creates the firewall
    // and ends the tuning of its configuration.
    if (ensure_fw(b) < 0)
        return -1;
    bool named = name && *name;
    // 0 replaces the contents with `name`, 1 adds it and 2 removes it. A null or empty name makes
    // 0 a plain clear and the other two do nothing; other values are accepted and ignored.
    switch (op) {
    case 0:
        ipfw_hostset_clear(b->fw, set);
        return named ? ipfw_hostset_add(b->fw, set, name) : 0;
    case 1:
        return named ? ipfw_hostset_add(b->fw, set, name) : 0;
    case 2:
        if (named)
            ipfw_hostset_remove(b->fw, set, name);
        return 0;
    default:
        return 0;
    }
}

int vtrd_breakout_get_tracking(struct vtrd_node *node, struct ipfw_track_record *records,
                               size_t count)
{
    struct vtrd_breakout *b = bnode(node);
    if (!b->fw)
        return 0;
    // The cast below treats the caller's records as the firewall's own type, so both must keep the
    // same layout; the assertion catches a difference in size, not in field order.
    static_assert(sizeof(struct ipfw_track_record) == sizeof(struct ipfw_tracking));
    return int(ipfw_dump_tracking(b->fw, reinterpret_cast<struct ipfw_tracking *>(records), count));
}

// Returns the number of stored rules even when it exceeds `count`, so a caller can learn the size
// it needs. With rules 0, 1, 3 and 4 stored and `count` 3, the records receive 0, 1 and 3, and the
// result is 4.
int vtrd_breakout_get_rules(struct vtrd_flow *flow, struct ipfw_rule_spec *rules, size_t count)
{
    struct ipfw_ruleset *rs = bflow(flow)->rules;
    if (!rs)
        return 0;
    // Numbers of rules for neither family hold nothing: only stored rules
    // are listed, so that the count and the records agree.
    size_t n = 0;
    for (uint32_t number = 0; number < rs->counter; number++) {
        const struct ipfw_rule_spec *spec = ipfw_ruleset_find_rule(rs, number);
        if (!spec)
            continue;
        if (n < count)
            rules[n] = *spec;
        n++;
    }
    return int(n);
}

// With `op` 0 the new rules replace the old ones, otherwise they are appended. Replacing with a
// count of 0 leaves `rules` null, which decide() treats as permit.
int vtrd_breakout_install_rules(struct vtrd_flow *flow, const struct ipfw_rule_spec *rules,
                                size_t count, uint32_t op)
{
    struct vtrd_breakout_flow *f = bflow(flow);
    if (op == 0) {
        ipfw_ruleset_free(f->rules);
        f->rules = nullptr;
    }
    if (count == 0)
        return 0;
    if (!f->rules) {
        // The firewall exists, since no flow is created without it. A packet that matches none of
        // the rules is permitted, which means way 1.
        f->rules = ipfw_ruleset_create(bnode(flow->node)->fw, IPFW_VERDICT_PERMIT, 0);
        if (!f->rules) {
            errno = ENOMEM;
            return -1;
        }
    }
    for (size_t i = 0; i < count; i++)
        if (ipfw_ruleset_add_rule(f->rules, &rules[i]) < 0)
            return -1;
    return 0;
}
