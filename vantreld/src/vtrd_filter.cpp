/*
 * Filters Ethernet frames between a client port and a network port in two stages, first a MAC
 * access list and then IP rules, and sends refused frames out of a side port. Client web requests
 * that no rule permits can be answered with a redirect instead. The node owns one MAC firewall,
 * one IP firewall and one redirector, made on first need and shared by its flows, while a flow
 * owns the lists and the URL rule built on them. A flow's reference on the node keeps these
 * engines alive as long as the flow's rules.
 */
#include "vantreld/vtrd_filter.h"

#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libipfw/ipfw_hdr.h"
#include "vantreld/vtrd_table.h"

namespace
{

constexpr unsigned ETHER_HDR = 14;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;

// Ports of the node.
constexpr unsigned CLIENT = 0, NETWORK = 1, NETWORK_DENIED = 2, CLIENT_DENIED = 3;

// Operations of Tune-MACSet and Tune-Hostset.
constexpr uint32_t SET_REPLACE = 0, SET_ADD = 1, SET_REMOVE = 2;

struct vtrd_filter *filter_of(struct vtrd_node *node)
{
    return container_of(node, struct vtrd_filter, node);
}

// vtrd_flow_alloc hands back the start of the allocation as the flow, so `flow` has to stay the
// first member for this to reach the right address.
struct vtrd_filter_flow *fflow(struct vtrd_flow *flow)
{
    return container_of(flow, struct vtrd_filter_flow, flow);
}

// Counts go back as int, where a negative value means failure. 3000000000 would turn negative in a
// plain cast, so it is reported as 2147483647.
int clamp_count(uint32_t n)
{
    return n > uint32_t(INT_MAX) ? INT_MAX : int(n);
}

int fail(int err)
{
    errno = err;
    return -1;
}

// Re-arms itself on each run, so one start from vtrd_filter_new_flow keeps it going until
// vtrd_filter_destroy cancels it. That start comes after the firewall was made, so `fw` is set
// here.
void expire(struct timer *timer)
{
    struct vtrd_filter *f = container_of(timer, struct vtrd_filter, expiry);
    ipfw_expire(f->fw);
    schedule_add_timer(f->node.ctl->sched, &f->expiry, VTRD_FILTER_EXPIRY_MS, expire);
}

int ensure_macfw(struct vtrd_filter *f)
{
    if (!f->macfw)
        f->macfw = macfw_create();
    return f->macfw ? 0 : fail(ENOMEM);
}

// Creating the firewall fixes its configuration: from then on tune_ipfw answers EBUSY.
int ensure_fw(struct vtrd_filter *f)
{
    if (!f->fw)
        f->fw = ipfw_create(&f->config);
    return f->fw ? 0 : -1;
}

// The flow's own addresses, as the firewalls' "assigned" and ARP conditions
// see them.  An unset IPv4 address (0) is no address of the client's.
struct flow_addrs {
    struct in_addr ip4;
    size_t n4;
    const struct in6_addr *ip6;
    size_t n6;

    explicit flow_addrs(const struct vtrd_flow *flow)
    {
        ip4.s_addr = flow->mib.vtrFlowInet;
        n4 = ip4.s_addr != 0 ? 1 : 0;
        // The addresses are read in place, not copied, so this object must not outlive the flow.
        ip6 = reinterpret_cast<const struct in6_addr *>(flow->mib.vtrFlowInet6);
        // A count above 8, say 12, is taken as 8; vtrd_flow_tune applies the same limit when it
        // stores one.
        n6 = flow->mib.vtrFlowInet6Count < 8 ? flow->mib.vtrFlowInet6Count : 8;
    }
};

// The IP stage of a frame from `port`, its Ethernet header pulled off: the
// port it leaves through.  May turn the packet into the redirect's answer
// (in `*answer`), whose header `eth` then addresses back to the client.
unsigned ip_stage(struct vtrd_filter_flow *ff, unsigned port, struct packet *packet, uint8_t *eth,
                  struct packet **answer)
{
    flow_addrs a(&ff->flow);
    // Towards the client only a deny verdict stops a packet; without a rule set, or with some
    // other verdict, it goes through.
    if (port == NETWORK) {
        if (ff->rules &&
            ipfw_filter_out(ff->rules, packet, &a.ip4, a.n4, a.ip6, a.n6) == IPFW_VERDICT_DENY)
            return NETWORK_DENIED;
        return CLIENT;
    }
    // Towards the network a permit or a rewrite settles the matter. Otherwise a flow with a URL
    // has its TCP packets to port 80 answered, even under a deny rule. For other traffic, say to
    // port 443, a deny leads to CLIENT_DENIED and no verdict leads to NETWORK.
    uint32_t verdict = IPFW_NONE;
    if (ff->rules) {
        verdict = ipfw_filter_in(ff->rules, packet, &a.ip4, a.n4, a.ip6, a.n6);
        if (verdict == IPFW_VERDICT_PERMIT || verdict == IPFW_VERDICT_REWRITTEN)
            return NETWORK;
    }
    if (!ff->url || ipfw_match(&vtrd_filter_web_rule, packet, nullptr, nullptr, 0, nullptr, 0,
                               1) != 1)
        return verdict == IPFW_VERDICT_DENY ? CLIENT_DENIED : NETWORK;
    // The answer is written over the request: a packet another holder still
    // reads (the receive paths keep a reference across the chain) is
    // answered in a copy of its own.
    struct packet *reply = packet->_refcount == 1 ? packet : packet_copy(packet);
    if (!reply)
        return CLIENT_DENIED;
    // The copied parse cache still points into the shared bytes.
    if (reply != packet)
        memset(reply->control, 0, sizeof(reply->control));
    // A copy belongs to this function until it is stored in `*answer`; after that filter_input
    // releases it.
    if (redirect_input(ff->url, reply) < 0) {
        if (reply != packet)
            packet_release(reply);
        return CLIENT_DENIED;
    }
    *answer = reply;
    // The answer travels back to the sender, so destination (bytes 0-5) and source (bytes 6-11)
    // change places in the saved header, which filter_input puts in front of it.
    uint8_t mac[6];
    memcpy(mac, eth, 6);
    memcpy(eth, eth + 6, 6);
    memcpy(eth + 6, mac, 6);
    return CLIENT;
}

int get_ipfw(struct vtrd_node *node, struct ipfw_config *config)
{
    *config = filter_of(node)->config;
    return 0;
}

// Has to come before the first flow and the first tune_hostset, since both create the firewall.
int tune_ipfw(struct vtrd_node *node, const struct ipfw_config *config)
{
    struct vtrd_filter *f = filter_of(node);
    // The instance read its timeouts when it was made.
    if (f->fw)
        return fail(EBUSY);
    f->config = *config;
    return 0;
}

// Without a MAC firewall no set has members, so the answer is 0 and nothing is created just to
// look. A null `macs` is passed on as a buffer of size zero.
int get_macset(struct vtrd_node *node, uint32_t set, uint8_t (*macs)[6], size_t count)
{
    struct vtrd_filter *f = filter_of(node);
    if (!f->macfw)
        return 0;
    return clamp_count(macfw_dump_macs(f->macfw, set, macs ? macs[0] : nullptr, macs ? count : 0));
}

int tune_macset(struct vtrd_node *node, uint32_t set, const uint8_t *mac, uint32_t op)
{
    struct vtrd_filter *f = filter_of(node);
    if (ensure_macfw(f) < 0)
        return -1;
    switch (op) {
    case SET_REPLACE:
        // A null address makes this a plain clearing of the set.
        macfw_clear_macs(f->macfw, set);
        return mac ? macfw_add_mac(f->macfw, set, mac) : 0;
    case SET_ADD:
        return mac ? macfw_add_mac(f->macfw, set, mac) : 0;
    case SET_REMOVE:
        if (mac)
            macfw_remove_mac(f->macfw, set, mac);
        return 0;
    default:
        return 0;
    }
}

int get_hostset(struct vtrd_node *node, uint32_t set, struct ipfw_hostset_entry *entries,
                size_t count)
{
    struct vtrd_filter *f = filter_of(node);
    if (!f->fw)
        return 0;
    return clamp_count(ipfw_hostset_dump(f->fw, set, entries, entries ? count : 0));
}

int tune_hostset(struct vtrd_node *node, uint32_t set, const char *text, uint32_t op)
{
    struct vtrd_filter *f = filter_of(node);
    if (ensure_fw(f) < 0)
        return -1;
    // Null and empty text both mean no name: SET_REPLACE then only clears the set, and SET_ADD and
    // SET_REMOVE do nothing.
    const char *name = text && text[0] ? text : nullptr;
    // A longer name is no host name, and would be stored cut short.
    if (name && strlen(name) > IPFW_HOSTNAME_MAX)
        return fail(EINVAL);
    // The length test stands before the switch so that a rejected SET_REPLACE leaves the old
    // entries in place.
    switch (op) {
    case SET_REPLACE:
        ipfw_hostset_clear(f->fw, set);
        return name ? ipfw_hostset_add(f->fw, set, name) : 0;
    case SET_ADD:
        return name ? ipfw_hostset_add(f->fw, set, name) : 0;
    case SET_REMOVE:
        if (name)
            ipfw_hostset_remove(f->fw, set, name);
        return 0;
    default:
        return 0;
    }
}

// Until the first flow creates the redirector there are no statistics to copy. A zeroed record
// with the IP versions filled in takes their place, so readers get the same layout either way.
int get_tcpip(struct vtrd_node *node, struct vantreld_tcpip *counters)
{
    struct vtrd_filter *f = filter_of(node);
    struct redirect_tcpip rec = {};
    if (f->redirect) {
        rec = f->redirect->stats;
    } else {
        rec.ip[IPFW_IP4].version = 4;
        rec.ip[IPFW_IP6].version = 6;
    }
    // The copy is bytewise between two separately declared structs. The assertion catches a
    // difference in size but not in field order, so both must be changed together.
    static_assert(sizeof(rec) == sizeof(*counters));
    memcpy(counters, &rec, sizeof(rec));
    return 0;
}

int get_tracking(struct vtrd_node *node, struct ipfw_track_record *records, size_t count)
{
    struct vtrd_filter *f = filter_of(node);
    if (!f->fw)
        return 0;
    // The opaque wire record is the firewall's own tracking record.
    return clamp_count(ipfw_dump_tracking(f->fw, reinterpret_cast<struct ipfw_tracking *>(records),
                                          records ? count : 0));
}

// Get-ACL and Get-Rules: the records of rules 0 upward while they fit; the
// number there are.
template <typename Spec, typename List, typename Find>
int dump_rules(const List *list, Spec *out, size_t count, Find find)
{
    if (!list)
        return 0;
    int n = 0;
    // Missing numbers are skipped without using a slot in `out`: with counter 4 and rule 1 gone,
    // rules 0, 2 and 3 land in out[0] to out[2] and 3 is returned. Counting goes on once `out` is
    // full, so with count 2 the result is still 3.
    for (uint32_t number = 0; number < list->counter; number++) {
        const Spec *spec = find(list, number);
        if (!spec)
            continue;
        if (out && size_t(n) < count)
            out[n] = *spec;
        if (n == INT_MAX)
            break;
        n++;
    }
    return n;
}

int get_acl(struct vtrd_flow *flow, struct macfw_rule_spec *rules, size_t count)
{
    return dump_rules(fflow(flow)->acl, rules, count, macfw_acl_find_rule);
}

int get_rules(struct vtrd_flow *flow, struct ipfw_rule_spec *rules, size_t count)
{
    return dump_rules(fflow(flow)->rules, rules, count, ipfw_ruleset_find_rule);
}

// Without `append` the old list is freed before the new one is built, so a failed replacement does
// not bring it back. A replacement with count 0 leaves no list at all, and filter_input then skips
// the MAC stage; an append with count 0 changes nothing.
int install_acl(struct vtrd_flow *flow, const struct macfw_rule_spec *rules, size_t count,
                uint32_t append)
{
    struct vtrd_filter_flow *ff = fflow(flow);
    struct vtrd_filter *f = filter_of(flow->node);
    if (!append) {
        macfw_acl_free(ff->acl);
        ff->acl = nullptr;
    }
    if (count == 0)
        return 0;
    if (!ff->acl && !(ff->acl = macfw_acl_create(f->macfw, 0)))
        return fail(ENOMEM);
    // A failure keeps the rules before it.
    for (size_t i = 0; i < count; i++)
        if (macfw_acl_add_rule(ff->acl, &rules[i]) < 0)
            return -1;
    return 0;
}

// Follows the same replace and append rules as install_acl, and also keeps the rules added before
// a failing one. The firewall is there to build on, because vtrd_filter_new_flow makes no flow
// without it.
int install_rules(struct vtrd_flow *flow, const struct ipfw_rule_spec *rules, size_t count,
                  uint32_t append)
{
    struct vtrd_filter_flow *ff = fflow(flow);
    struct vtrd_filter *f = filter_of(flow->node);
    if (!append) {
        ipfw_ruleset_free(ff->rules);
        ff->rules = nullptr;
    }
    if (count == 0)
        return 0;
    if (!ff->rules && !(ff->rules = ipfw_ruleset_create(f->fw, 0, 0)))
        return -1;
    for (size_t i = 0; i < count; i++)
        if (ipfw_ruleset_add_rule(ff->rules, &rules[i]) < 0)
            return -1;
    return 0;
}

// Returns the full length of the URL so that a caller can notice truncation: a URL of 20 bytes
// with size 8 yields 7 bytes and a terminator, and still returns 20. A flow without a URL reads as
// an empty string.
int get_url(struct vtrd_flow *flow, char *buf, size_t size)
{
    struct vtrd_filter_flow *ff = fflow(flow);
    const char *url = ff->url ? redirect_rule_url(ff->url) : "";
    size_t len = strlen(url);
    if (buf && size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(buf, url, n);
        buf[n] = '\0';
    }
    return len > size_t(INT_MAX) ? INT_MAX : int(len);
}

// Builds the new rule before letting go of the old one, so a failure changes nothing. Null or
// empty text leaves `rule` null, which removes the redirect.
int install_url(struct vtrd_flow *flow, const char *text)
{
    struct vtrd_filter_flow *ff = fflow(flow);
    struct rule_impl *rule = nullptr;
    if (text && text[0]) {
        rule = redirect_rule_create(filter_of(flow->node)->redirect, text);
        if (!rule)
            return -1; // the old rule stays
    }
    redirect_rule_release(ff->url);
    ff->url = rule;
    return 0;
}

// Filled by name from a zeroed struct, so operations the filter does not offer stay null.
const struct vtrd_node_ctl_ops filter_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.get_ipfw = get_ipfw;
    ops.tune_ipfw = tune_ipfw;
    ops.get_macset = get_macset;
    ops.tune_macset = tune_macset;
    ops.get_hostset = get_hostset;
    ops.tune_hostset = tune_hostset;
    ops.get_tcpip = get_tcpip;
    ops.get_tracking = get_tracking;
    ops.get_acl = get_acl;
    ops.install_acl = install_acl;
    ops.get_rules = get_rules;
    ops.install_rules = install_rules;
    ops.get_url = get_url;
    ops.install_url = install_url;
    return ops;
}();

// Describes the client packets that ip_stage may answer with a redirect: TCP with one destination
// port range, 80 to 80.
constexpr struct ipfw_rule_spec make_web_rule()
{
    struct ipfw_rule_spec spec = {};
    spec.action = IPFW_PERMIT;
    spec.proto = IPPROTO_TCP;
    spec.dst.nports = 1;
    spec.dst.ports[0] = {80, 80};
    return spec;
}

} // namespace

const struct ipfw_rule_spec vtrd_filter_web_rule = make_web_rule();

// Runs when the last reference is gone. The timer is cancelled first, because expire would
// otherwise run on a deleted firewall. The node is part of `f`, so it is purged before the memory
// is freed.
void vtrd_filter_destroy(struct vtrd_node *node)
{
    struct vtrd_filter *f = filter_of(node);
    if (node->ctl && node->ctl->sched)
        schedule_cancel_timer(node->ctl->sched, &f->expiry);
    redirect_delete(f->redirect);
    ipfw_delete(f->fw);
    macfw_free(f->macfw);
    vtrd_node_purge(node);
    free(f);
}

// The first flow brings up the engines and later ones find them ready. The results of the two
// ensure calls are not looked at, because the test below covers all three pointers. When one is
// missing, those already made stay with the node for the next attempt.
struct vtrd_flow *vtrd_filter_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                       const uint8_t *client, const struct vtrd_flow_id *id)
{
    struct vtrd_filter *f = filter_of(node);
    ensure_macfw(f);
    ensure_fw(f);
    if (!f->redirect)
        f->redirect = redirect_create(&f->redirect_config);
    if (!f->macfw || !f->fw || !f->redirect) {
        // errno is saved across the logging, which may change it, and ENOMEM is used where none
        // was set.
        int err = errno ? errno : ENOMEM;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create flow: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    if (node->ctl->sched && !timer_ispending(&f->expiry))
        schedule_add_timer(node->ctl->sched, &f->expiry, VTRD_FILTER_EXPIRY_MS, expire);
    // The allocation is zeroed, so a new flow starts with no lists and no URL.
    return vtrd_flow_alloc(sizeof(struct vtrd_filter_flow), node, bssid, client, id);
}

// The rules go before vtrd_flow_purge, which drops the flow's reference on the node. If that was
// the last one, the node is destroyed together with the firewalls the rules were built on.
void vtrd_filter_release_flow(struct vtrd_flow *flow)
{
    struct vtrd_filter_flow *ff = fflow(flow);
    redirect_rule_release(ff->url);
    ipfw_ruleset_free(ff->rules);
    macfw_acl_free(ff->acl);
    vtrd_flow_purge(flow);
    free(ff);
}

namespace
{

// Expects what vtrd_filter_input has checked: a port of CLIENT or NETWORK and a complete Ethernet
// header. The caller's reference on the packet stays with the caller.
int filter_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    struct vtrd_filter_flow *ff = fflow(flow);
    unsigned denied = port == CLIENT ? CLIENT_DENIED : NETWORK_DENIED;

    if (ff->acl) {
        // The MAC stage may rewrite the frame in place, so the original sender is saved for the
        // comparison below.
        uint8_t source[6];
        memcpy(source, packet->data + 6, 6);
        uint32_t verdict = port == CLIENT
                               ? macfw_filter_in(ff->acl, packet, flow->mib.vtrFlowInet)
                               : macfw_filter_out(ff->acl, packet, flow->mib.vtrFlowInet);
        if (verdict == MACFW_DENY)
            return vtrd_flow_output(flow, denied, packet);
        // Rewritten to its own sender: it goes back where it came from.
        if (verdict == MACFW_REWRITTEN && packet_headsize(packet) >= ETHER_HDR &&
            memcmp(packet->data, source, 6) == 0)
            return vtrd_flow_output(flow, port, packet);
        // The MAC stage may have changed the packet, so the length is tested again before bytes 12
        // and 13 are read.
        if (unlikely(packet_headsize(packet) < ETHER_HDR))
            return -1;
    }

    // The type is big-endian: 0x86 and 0xDD give 0x86DD. Other types, such as ARP, bypass the IP
    // rules and cross to the opposite port, as `port ^ 1` turns 0 into 1 and 1 into 0.
    unsigned type = unsigned(packet->data[12]) << 8 | packet->data[13];
    if (type != ETHERTYPE_IPV4 && type != ETHERTYPE_IPV6)
        return vtrd_flow_output(flow, port ^ 1, packet);

    // The firewalls keep their parse cache in the control area.
    struct vtrd_tag tag = *VTRD_TAG(packet);
    // The IP stage sees the packet without this header and may swap the addresses in the saved
    // one, so it is written back from here afterwards.
    uint8_t eth[ETHER_HDR];
    memcpy(eth, packet->data, ETHER_HDR);
    memset(packet->control, 0, sizeof(packet->control));
    packet_pull(packet, ETHER_HDR);
    struct packet *answer = packet;
    unsigned out = ip_stage(ff, port, packet, eth, &answer);
    if (answer != packet) {
        // The shared request goes no further; its holder finds it as it came.
        packet_prepend(packet, ETHER_HDR);
        *VTRD_TAG(packet) = tag;
    }
    // Stays -1 when there is no room to put the header back, and then nothing is sent.
    int r = -1;
    if (uint8_t *d = packet_prepend(answer, ETHER_HDR); likely(d != nullptr)) {
        memcpy(d, eth, ETHER_HDR);
        *VTRD_TAG(answer) = tag;
        VTRD_TAG(answer)->hdrlen = ETHER_HDR;
        r = vtrd_flow_output(flow, out, answer);
    }
    // Sending does not use up the reference, so a separate answer is released here whether it was
    // sent or not.
    if (answer != packet)
        packet_release(answer);
    return r;
}

} // namespace

// The side ports are for output only, so input on them is refused. The copy is made only when one
// of the flow's lists can rewrite; if it cannot be had, the packet is refused rather than filtered
// in shared memory.
int vtrd_filter_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    if (unlikely(port > NETWORK || packet_headsize(packet) < ETHER_HDR))
        return -1;
    // The firewalls rewrite in place: a shared packet is filtered in a copy.
    struct vtrd_filter_flow *ff = fflow(flow);
    struct packet *own = packet;
    if (macfw_acl_rewrites(ff->acl) || ipfw_ruleset_rewrites(ff->rules))
        own = vtrd_packet_writable(packet);
    if (unlikely(!own))
        return -1;
    int r = filter_input(flow, port, own);
    if (own != packet)
        packet_release(own);
    return r;
}

// Filtering adds no header, so an MTU met on one main port is passed unchanged through the
// opposite one.
int vtrd_filter_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    // The side ports lead nowhere the MTU matters to.
    if (port > NETWORK)
        return 0;
    return vtrd_flow_output_mtu(flow, port ^ 1, mtu);
}

struct vtrd_node *vtrd_filter_create(struct vtrd_ctl *ctl)
{
    auto f = static_cast<struct vtrd_filter *>(calloc(1, sizeof(struct vtrd_filter)));
    if (!f) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create filter node: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    struct vtrd_node *node = &f->node;
    node->mib.vtrNodeType = VTRD_NODE_FILTER;
    for (auto &p : node->mib.vtrNodePort)
        p.vtrPortFlags = VTRD_ENCAP_ETHER;
    // Only settings are stored here; the engines are made later, which leaves tune_ipfw time to
    // change them.
    f->config = ipfw_config_defaults;
    f->redirect_config = {REDIRECT_RATE_DEFAULT, REDIRECT_BURST_DEFAULT};
    timer_init(&f->expiry);
    // This is the creator's reference; each flow adds one of its own in vtrd_flow_init.
    node->_refcount = 1;
    node->ops.ctl_ops = &filter_ctl_ops;
    node->ops.destroy = vtrd_filter_destroy;
    node->ops.new_flow = vtrd_filter_new_flow;
    node->ops.release_flow = vtrd_filter_release_flow;
    node->ops.input = vtrd_filter_input;
    node->ops.output_mtu = vtrd_filter_output_mtu;
    // The links have to be initialised before the insertion below uses them and makes the node
    // findable.
    vtrd_node_init(node, ctl);
    vtrd_table_insert_node(ctl->table, node);
    return node;
}
