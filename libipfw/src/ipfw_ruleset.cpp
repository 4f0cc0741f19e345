// Rule sets: insertion with the generated reverse-NAT rules, and the
// per-packet walk with keep-state, check-state, marks, NAT and rewriting.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libipfw/ipfw.h"
#include "libipfw/ipfw_rewrite.h"

namespace
{

constexpr uint32_t LOG_IPFW = 0x4000;
constexpr uint8_t PROTO_TCP = 6, PROTO_UDP = 17;

// Works for linked rules and for fresh ones, whose link points to itself. Reverse rules never
// acquire a hostset, so the null test keeps releases paired with acquisitions.
void rule_free(struct ipfw *fw, struct ipfw_rule *r)
{
    list_unlink(&r->link);
    if (r->hostset)
        ipfw_hostset_release(fw, r->spec.hostset);
    mempool_release(fw->rulepool, r);
}

// The zeroed memory matters: a null hostset and empty match and flag fields are what a reverse
// rule keeps for everything reverse_of does not set.
struct ipfw_rule *rule_new(struct ipfw *fw, uint32_t number)
{
    auto *r = static_cast<struct ipfw_rule *>(mempool_zalloc(fw->rulepool));
    if (!r) {
        errno = ENOMEM;
        return nullptr;
    }
    list_init(&r->link);
    r->number = number;
    return r;
}

bool uses_family(const struct ipfw_rule_spec *s, uint8_t family)
{
    return s->src.family == family || s->dst.family == family || s->target.family == family;
}

// The reply rule of a dnat or snat rule, for the opposite list.
void reverse_of(const struct ipfw_rule *fwd, struct ipfw_rule *rev)
{
    const struct ipfw_rule_spec &s = fwd->spec;
    struct ipfw_rule_spec &r = rev->spec;
    bool dnat = ipfw_rule_action(&s) == IPFW_DNAT;
    // The XOR flips the direction bit, so an inbound rule gets an outbound reply rule. The
    // remaining action bits start clear, and only the relevant negation is carried over.
    r.action = uint8_t((dnat ? IPFW_DNAT_REV : IPFW_SNAT_REV) | ((s.action & IPFW_DIR_OUT) ^ IPFW_DIR_OUT));
    r.proto = s.proto;
    // Replies to dnat traffic come from the target and go to the original source. For snat they
    // come from the original destination and go to the target. A negation moves with its address,
    // so "not" on the source becomes "not" on the destination.
    if (dnat) {
        r.src = s.target;
        r.dst = s.src;
        if (s.action & IPFW_SRC_NOT)
            r.action |= IPFW_DST_NOT;
    } else {
        r.src = s.dst;
        r.dst = s.target;
        if (s.action & IPFW_DST_NOT)
            r.action |= IPFW_SRC_NOT;
    }
}

// Clears a substitute transport header from the parse cache on every exit.
struct SubstituteGuard {
    struct ipfw_hdr *h;
    const uint8_t *substitute;
    ~SubstituteGuard()
    {
        // The substitute buffer lives on evaluate's stack, so leaving it in the packet's header
        // record would leave a dangling pointer. The comparison spares a transport pointer that
        // refers to anything else.
        if (h->transport == substitute) {
            h->transport = nullptr;
            h->translen = 0;
        }
    }
};

// State of one packet's pass through the rules. The first four fields are filled by position in
// evaluate, so their order matters.
struct Walk {
    struct ipfw_ruleset *rs;
    struct packet *packet;
    uint32_t family;
    int direction;
    struct ipfw_conn *conn = nullptr;
    bool rewritten = false;

    // A found connection is kept for the rest of the walk; a miss is not remembered, so the next
    // call searches again.
    struct ipfw_conn *lookup()
    {
        if (!conn)
            conn = ipfw_conn_lookup(rs->fw, rs->tag, packet, direction, family);
        return conn;
    }
    // -1: deny.
    int nat(const struct ipfw_rule *r, int which)
    {
        bool created = false;
        if (!lookup()) {
            conn = ipfw_conn_create(rs->fw, rs->tag, packet, direction);
            created = conn != nullptr;
        }
        if (!conn)
            return -1;
        if (!conn->mapping[which] &&
            ipfw_conn_map(rs->fw, conn, direction, which, &r->spec.target) < 0) {
            // Leave the tables as the packet found them.
            if (created)
                ipfw_conn_delete(rs->fw, conn);
            // The entry may just have been deleted, so the pointer must not survive.
            conn = nullptr;
            return -1;
        }
        uint8_t addr[16];
        uint16_t port;
        ipfw_get_mapping(conn, addr, &port, which, 0);
        (which ? ipfw_rewrite_src_ops : ipfw_rewrite_dst_ops)[family](packet, addr, port);
        rewritten = true;
        return 0;
    }
    // Uses the opposite operation from nat: dnat changed the destination on the way there, so the
    // reply has its source changed back. Without a connection or mapping there is nothing to undo,
    // and the packet is denied.
    int nat_reverse(int which)
    {
        if (!lookup() || !conn->mapping[which])
            return -1;
        uint8_t addr[16];
        uint16_t port;
        ipfw_get_mapping(conn, addr, &port, which, 1);
        (which ? ipfw_rewrite_dst_ops : ipfw_rewrite_src_ops)[family](packet, addr, port);
        rewritten = true;
        return 0;
    }
    void rewrite(const struct ipfw_rule *r)
    {
        const struct ipfw_rule_spec &s = r->spec;
        uint8_t want = family == IPFW_IP6 ? IPFW_FAMILY_INET6 : IPFW_FAMILY_INET;
        // The address is null when the target is not of the packet's family, as with a rule that
        // changes only the MSS. Only the low end of the first port range is used: 8000-8010 gives
        // 8000, and no ports give 0.
        const uint8_t *addr = s.target.family == want ? s.target.addr : nullptr;
        uint16_t port = s.target.nports ? s.target.ports[0].low : 0;
        if (s.flags & IPFW_O_TCPMSS)
            ipfw_mss_ops[family](packet, s.mss);
        if (s.flags & IPFW_O_REWRITE_DST)
            ipfw_rewrite_dst_ops[family](packet, addr, port);
        if (s.flags & IPFW_O_REWRITE_SRC)
            ipfw_rewrite_src_ops[family](packet, addr, port);
        rewritten = true;
    }
    void nptv6(const struct ipfw_rule *r)
    {
        if (family != IPFW_IP6)
            return;
        const struct ipfw_rule_spec &s = r->spec;
        uint8_t *ip = ipfw_hdr_of(packet)->ip;
        uint8_t addr[16];
        if (s.flags & IPFW_O_REWRITE_DST) {
            // Bytes 24 to 39 of an IPv6 header are the destination and bytes 8 to 23 the source.
            // Translation happens in a local copy, which the set call then puts into the packet.
            memcpy(addr, ip + 24, 16);
            ipfw_nptv6_translate(addr, s.target.addr, s.target.prefix, r->nptv6_adjust);
            ipfw_nptv6_set_dst(packet, addr);
        }
        if (s.flags & IPFW_O_REWRITE_SRC) {
            memcpy(addr, ip + 8, 16);
            ipfw_nptv6_translate(addr, s.target.addr, s.target.prefix, r->nptv6_adjust);
            ipfw_nptv6_set_src(packet, addr);
        }
        rewritten = true;
    }
};

bool changes_packet(unsigned action)
{
    switch (action) {
    case IPFW_REWRITE:
    case IPFW_DNAT:
    case IPFW_SNAT:
    case IPFW_NPTV6:
        return true;
    default:
        return false;
    }
}

// The first matching permit or deny ends the walk; other actions do their work and go on to the
// next rule, which sees the packet as changed so far. If no permit or deny matches, the default
// verdict stands.
uint32_t evaluate(struct ipfw_ruleset *rs, struct packet *packet, int direction,
                  const struct in_addr *ip4, size_t n4, const struct in6_addr *ip6, size_t n6)
{
    uint32_t verdict = rs->default_verdict;
    // Protects the read of the version nibble below. Empty packets and unknown IP versions get the
    // default verdict, while a packet that fails header parsing is denied.
    if (packet->length == 0 || packet_headsize(packet) == 0)
        return verdict;
    uint32_t family;
    switch (packet->data[0] >> 4) {
    case 4:
        family = IPFW_IP4;
        break;
    case 6:
        family = IPFW_IP6;
        break;
    default:
        return verdict;
    }
    if (!(family == IPFW_IP6 ? ipfw_get6(packet) : ipfw_get4(packet)))
        return IPFW_VERDICT_DENY;
    struct ipfw_hdr *h = ipfw_hdr_of(packet);
    // Twenty bytes hold a TCP header without options, and a UDP header needs only 8. The guard is
    // set up before ipfw_frag_handle so that its deny exit is covered too.
    uint8_t substitute[20];
    SubstituteGuard guard{h, substitute};
    if ((h->proto == PROTO_TCP || h->proto == PROTO_UDP) &&
        ipfw_frag_handle(rs->fw, rs->tag, packet, family, substitute) < 0)
        return IPFW_VERDICT_DENY;

    Walk w{rs, packet, family, direction};
    // The same index formula is used for insertion in ipfw_ruleset_add_rule; the two must change
    // together.
    struct list *rules = &rs->rules[family + 2 * unsigned(direction)];
    for (struct list *l = rules->_next; l != rules; l = l->_next) {
        const auto *r = container_of(l, struct ipfw_rule, link);
        const struct ipfw_rule_spec &s = r->spec;
        // Negative denies at once, zero means no match, and positive lets the rule act. The last
        // argument is true for inbound packets.
        int m = ipfw_match_ops[family](&s, packet, r->hostset, ip4, n4, ip6, n6, direction == 0);
        if (m < 0)
            return IPFW_VERDICT_DENY;
        if (m == 0)
            continue;
        if (s.flags & IPFW_O_KEEPSTATE) {
            if (!w.lookup())
                w.conn = ipfw_conn_create(rs->fw, rs->tag, packet, direction);
            // Bits outside the mask survive. Mark 0x12 with mask 0x0f and rule mark 0x5 becomes
            // 0x10 | 0x5 = 0x15.
            if (w.conn)
                w.conn->mark = (w.conn->mark & ~s.mark_mask) | s.mark;
        }
        if (s.flags & IPFW_O_CHECKSTATE) {
            // No connection counts as a failed check, so the negated form succeeds for it. A
            // failed check moves on to the next rule as if this one had not matched.
            bool ok = w.lookup() && (w.conn->mark & s.mark_mask) == s.mark;
            if (s.flags & IPFW_O_CHECKSTATE_NOT)
                ok = !ok;
            if (!ok)
                continue;
        }
        unsigned action = ipfw_rule_action(&s);
        bool done = false;
        switch (action) {
        case IPFW_PERMIT:
            verdict = IPFW_VERDICT_PERMIT;
            done = true;
            break;
        case IPFW_DENY:
            verdict = IPFW_VERDICT_DENY;
            done = true;
            break;
        case IPFW_REWRITE:
            w.rewrite(r);
            break;
        case IPFW_DNAT:
        case IPFW_SNAT:
            if (w.nat(r, action == IPFW_SNAT) < 0)
                return IPFW_VERDICT_DENY;
            break;
        case IPFW_NPTV6:
            w.nptv6(r);
            break;
        case IPFW_DNAT_REV:
        case IPFW_SNAT_REV:
            if (w.nat_reverse(action == IPFW_SNAT_REV) < 0)
                return IPFW_VERDICT_DENY;
            break;
        default: // pass, and actions this version does not know
            break;
        }
        if (done)
            break;
    }
    // Reached after permit, deny and the default alike, but not after the early deny returns. It
    // looks up again so that a connection no rule asked about is updated as well.
    if (w.lookup())
        ipfw_conn_update(rs->fw, w.conn, packet, direction);
    // A changed packet is reported as such only if it is also permitted; deny stays deny.
    if (verdict == IPFW_VERDICT_PERMIT && w.rewritten)
        verdict = IPFW_VERDICT_REWRITTEN;
    return verdict;
}

} // namespace

// Returns null when memory runs out. calloc starts the rule counter and the rewriter count at
// zero. The ruleset keeps fw, whose rule pool and hostsets it uses until it is freed.
struct ipfw_ruleset *ipfw_ruleset_create(struct ipfw *fw, uint32_t default_verdict, uint32_t tag)
{
    auto *rs = static_cast<struct ipfw_ruleset *>(calloc(1, sizeof(struct ipfw_ruleset)));
    if (!rs) {
        LOG(LOG_IPFW, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    rs->default_verdict = default_verdict;
    rs->fw = fw;
    for (auto &l : rs->rules)
        list_init(&l);
    rs->tag = tag;
    return rs;
}

void ipfw_ruleset_free(struct ipfw_ruleset *rs)
{
    if (!rs)
        return;
    // rule_free unlinks the head each time, so the loop ends with every list empty.
    for (auto &l : rs->rules)
        while (!list_isempty(&l))
            rule_free(rs->fw, container_of(l._next, struct ipfw_rule, link));
    free(rs);
}

// Adds a copy of the rule for each family it can apply to and returns its number, or -1 with errno
// set. Either all copies go in or none stay.
int ipfw_ruleset_add_rule(struct ipfw_ruleset *rs, const struct ipfw_rule_spec *spec)
{
    if (!rs || !spec) {
        errno = EINVAL;
        return -1;
    }
    struct ipfw *fw = rs->fw;
    // Naming an IPv6 address rules out the IPv4 list and the reverse; a rule naming neither goes
    // into both. A rule naming both is dropped but still uses up a number, so later numbers do not
    // shift.
    const bool usable[2] = {!uses_family(spec, IPFW_FAMILY_INET6), !uses_family(spec, IPFW_FAMILY_INET)};
    // Nothing of a rule for neither family is kept; anything else must pass
    // the record gate, whoever built it.
    if (!usable[0] && !usable[1])
        return int(rs->counter++);
    if (ipfw_rule_validate(spec) < 0) {
        errno = EINVAL;
        return -1;
    }
    const unsigned dir = (spec->action & IPFW_DIR_OUT) ? 1 : 0;
    const unsigned action = ipfw_rule_action(spec);
    // Room for two families, each with a forward and a reverse rule.
    struct ipfw_rule *made[4] = {};
    size_t nmade = 0;
    auto fail = [&] {
        // errno is saved because releasing rules could change it.
        int e = errno;
        while (nmade)
            rule_free(fw, made[--nmade]);
        errno = e;
        return -1;
    };
    for (uint32_t f = IPFW_IP4; f <= IPFW_IP6; f++) {
        if (!usable[f])
            continue;
        struct ipfw_rule *r = rule_new(fw, rs->counter);
        if (!r)
            return fail();
        r->spec = *spec;
        // Each family's copy takes its own reference, which rule_free gives back.
        r->hostset = ipfw_hostset_acquire(fw, spec->hostset);
        if (!r->hostset) {
            // This rule is not in made yet, so fail() would miss it and it has to be released
            // here.
            int e = errno;
            mempool_release(fw->rulepool, r);
            errno = e;
            return fail();
        }
        struct ipfw_rule_spec &s = r->spec;
        // snat without ports may use 1 to 65535. This changes the stored copy, and must happen
        // before reverse_of copies the target.
        if (action == IPFW_SNAT && s.target.nports == 0) {
            s.target.nports = 1;
            s.target.ports[0] = {1, 65535};
        }
        if (action == IPFW_NPTV6) {
            if (s.flags & IPFW_O_REWRITE_DST)
                ipfw_nptv6_adjust(s.dst.addr, s.target.addr, s.target.prefix, &r->nptv6_adjust);
            else if (s.flags & IPFW_O_REWRITE_SRC)
                ipfw_nptv6_adjust(s.src.addr, s.target.addr, s.target.prefix, &r->nptv6_adjust);
        }
        // Appending keeps rules in the order they were added. Reverse rules go to the front of the
        // opposite direction's list, so replies are translated back before an ordinary permit or
        // deny can end the walk.
        list_append(&rs->rules[f + 2 * dir], &r->link);
        made[nmade++] = r;
        if (action == IPFW_DNAT || action == IPFW_SNAT) {
            struct ipfw_rule *rev = rule_new(fw, rs->counter);
            if (!rev)
                return fail();
            reverse_of(r, rev);
            list_prepend(&rs->rules[f + 2 * (1 - dir)], &rev->link);
            made[nmade++] = rev;
        }
    }
    // The generated reverse rules rewrite too, and go with their rule.
    if (changes_packet(action))
        rs->rewriters++;
    // The counter advances only on success, so a failed call uses no number, and all copies of one
    // rule share theirs.
    return int(rs->counter++);
}

// Lets a caller tell whether any added rule may alter packets; a null ruleset gives false.
bool ipfw_ruleset_rewrites(const struct ipfw_ruleset *rs)
{
    return rs && rs->rewriters != 0;
}

// Returns the first stored copy, skipping generated reverse rules, which carry the same number.
// The pointer leads into the ruleset and is valid until that is freed. A number whose rule was
// dropped gives null.
const struct ipfw_rule_spec *ipfw_ruleset_find_rule(const struct ipfw_ruleset *rs, uint32_t number)
{
    for (const auto &l : rs->rules)
        for (const struct list *p = l._next; p != &l; p = p->_next) {
            const auto *r = container_of(const_cast<struct list *>(p), struct ipfw_rule, link);
            unsigned a = ipfw_rule_action(&r->spec);
            if (r->number == number && a != IPFW_DNAT_REV && a != IPFW_SNAT_REV)
                return &r->spec;
        }
    return nullptr;
}

uint32_t ipfw_filter_in(struct ipfw_ruleset *rs, struct packet *packet, const struct in_addr *ip4,
                        size_t n4, const struct in6_addr *ip6, size_t n6)
{
    return evaluate(rs, packet, 0, ip4, n4, ip6, n6);
}

uint32_t ipfw_filter_out(struct ipfw_ruleset *rs, struct packet *packet, const struct in_addr *ip4,
                         size_t n4, const struct in6_addr *ip6, size_t n6)
{
    return evaluate(rs, packet, 1, ip4, n4, ip6, n6);
}
