// MAC sets, access-control lists, matching, rewriting, ARP learning and ARP
// request generation.
#include "libmacfw/macfw.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/hashtable.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"

// The addresses of one numbered set. It lives on the heap apart from its slot in fw->sets, so the
// pointer a rule keeps stays good when that array grows. Every stored address and every rule side
// that names the set holds one reference in the slot; the set is deleted when the last of them
// goes.
struct macfw_set {
    struct hashtable *macs; // of struct macfw_mac, returned to macpool by the table
};

namespace
{

// The library logs under any module bit.
constexpr uint32_t LOG_MOD_MACFW = LOG_MODULE_MASK;

constexpr size_t ETH_HLEN_ = 14;
// A minimum, since padding may follow the body: 14 + 28 = 42.
constexpr size_t ARP_FRAME_LEN = 42; // Ethernet header and an IPv4-over-Ethernet ARP body
constexpr uint16_t ETHERTYPE_ARP_ = 0x0806;
constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Table entry keyed by mac and allocated from macpool. It goes back there through release_mac when
// the table drops it, or by hand after hashtable_remove or an insert that replaces it.
struct macfw_mac {
    struct hashlink link;
    uint8_t mac[6];
};

// Builds the value from single bytes, so host byte order and alignment do not matter: 0x08, 0x06
// gives 0x0806.
uint16_t load_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// Keeps the bytes in network order, the form in which rule and node addresses are held, so results
// compare directly. The copy avoids an unaligned read.
uint32_t load_raw32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Release callback of the tables. The context is the macfw given in set_new, so macpool has to
// outlive every set.
void release_mac(void *context, void *element)
{
    mempool_release(static_cast<struct macfw *>(context)->macpool, element);
}

// Makes an empty set without any reference; set_acquire counts the first one. On failure nothing
// stays allocated.
struct macfw_set *set_new(struct macfw *fw)
{
    auto *set = static_cast<struct macfw_set *>(calloc(1, sizeof(struct macfw_set)));
    if (!set)
        return nullptr;
    struct hashtable_options o = hashtable_fixed_options;
    o.min_exp = 3;
    o.release_context = fw;
    o.release_ctx = release_mac;
    // The key is the 6 address bytes. Its offset is counted from the link, while the link's own
    // offset is counted from the entry.
    set->macs = hashtable_create(6, 0, int(offsetof(macfw_mac, mac) - offsetof(macfw_mac, link)),
                                 int(offsetof(macfw_mac, link)), false, false, &o);
    if (!set->macs) {
        free(set);
        errno = ENOMEM;
        return nullptr;
    }
    return set;
}

void set_delete(struct macfw_set *set)
{
    if (!set)
        return;
    // Entries still in the table go back to macpool here, through release_mac.
    hashtable_delete(set->macs);
    free(set);
}

// Null for a number past the end of the array. A slot that exists may still hold no set, so
// callers check both. The pointer is good only until the array grows.
struct macfw_set_slot *slot_of(struct macfw *fw, uint32_t number)
{
    if (number >= fw->sets.count)
        return nullptr;
    return array_at<struct macfw_set_slot>(&fw->sets, number);
}

// One reference on set `number`, created empty when absent.
struct macfw_set *set_acquire(struct macfw *fw, uint32_t number)
{
    if (number > MACFW_SET_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    // Set 7 needs 8 slots. Widening before the addition keeps the sum from wrapping, and the code
    // below relies on fresh slots holding a null set.
    if (array_reserve(&fw->sets, size_t(number) + 1) < 0)
        return nullptr;
    // Looked up after the reserve, which may have moved the slots.
    struct macfw_set_slot *slot = slot_of(fw, number);
    if (!slot->set) {
        slot->set = set_new(fw);
        if (!slot->set)
            return nullptr;
        slot->refs = 0;
    }
    slot->refs++;
    return slot->set;
}

// Drops one reference, and deletes the set with the last. The slot stays in the array with a null
// pointer, so the number can be used again.
void set_release(struct macfw *fw, uint32_t number)
{
    struct macfw_set_slot *slot = slot_of(fw, number);
    ASSERT(slot && slot->set && slot->refs > 0);
    if (--slot->refs == 0) {
        set_delete(slot->set);
        slot->set = nullptr;
    }
}

bool set_contains(struct macfw_set *set, const uint8_t *mac)
{
    return hashtable_find(set->macs, mac) != nullptr;
}

// Steps back from a link to its rule. A rule has one link per list, so `list` must be the index of
// the list being walked: for index 2 the link lies two list heads past the start of links, and
// another index would yield a wrong pointer.
struct macfw_rule *rule_of(struct list *link, unsigned list)
{
    return reinterpret_cast<struct macfw_rule *>(reinterpret_cast<char *>(link) -
                                                 offsetof(struct macfw_rule, links) -
                                                 list * sizeof(struct list));
}

unsigned rule_dir(const struct macfw_rule_spec *spec)
{
    return (spec->flags & MACFW_DIR_OUT) ? 1 : 0;
}

// Unlinks the rule from all lists, drops the set references taken in macfw_acl_add_rule and frees
// it. Links that never joined a list were initialised to be removable too.
void rule_release(struct macfw_acl *acl, struct macfw_rule *rule)
{
    for (struct list &link : rule->links)
        list_remove(&link);
    if (rule->src_set)
        set_release(acl->fw, rule->spec.src_set);
    if (rule->dst_set)
        set_release(acl->fw, rule->spec.dst_set);
    mempool_release(acl->fw->rulepool, rule);
}

// A MAC test: in the set when there is one, else equal under the mask.
bool mac_test(const uint8_t *frame_mac, struct macfw_set *set, const uint8_t *mac,
              const uint8_t *mask)
{
    if (set)
        return set_contains(set, frame_mac);
    // Only bits set in the mask count. 0x0a against 0x0c differs in 0x06, which a mask byte of
    // 0xff rejects and one of 0x00 ignores; an all-zero mask matches any address.
    for (int i = 0; i < 6; i++)
        if ((frame_mac[i] ^ mac[i]) & mask[i])
            return false;
    return true;
}

// An IPv4-over-Ethernet ARP body in the first fragment.
bool arp_well_formed(const struct packet *frame)
{
    // Counts the first fragment rather than the whole length, because the fields are read straight
    // from frame->data.
    if (packet_headsize(frame) < ARP_FRAME_LEN)
        return false;
    const uint8_t *p = frame->data;
    return load_be16(p + 12) == ETHERTYPE_ARP_ && load_be16(p + 14) == 1 &&
           load_be16(p + 16) == 0x0800 && p[18] == 6 && p[19] == 4;
}

// Every ARP condition of the rule: required bits must hold, negated ones fail.
bool arp_conditions(const struct macfw_rule_spec *spec, const uint8_t *p, uint32_t nodeaddr)
{
    if (spec->arp_require & MACFW_ARP_OPCODE) {
        uint16_t op = load_be16(p + 20);
        // arp_opcodes is a bitmap with bit n for opcode n, so a reply (2) needs bit value 4.
        // Opcodes above 15 are refused before the shift.
        if (op > 15 || !(spec->arp_opcodes & (1u << op)))
            return false;
    }
    // Indexed by condition bit. Entry 0 only fills the place of the opcode, which is tested above
    // and skipped by the loop.
    const bool holds[7] = {
        true,
        memcmp(p + 22, spec->arp_sha, 6) == 0,
        load_raw32(p + 28) == spec->arp_spa,
        load_raw32(p + 28) == nodeaddr,
        memcmp(p + 32, spec->arp_tha, 6) == 0,
        load_raw32(p + 38) == spec->arp_tpa,
        load_raw32(p + 38) == nodeaddr,
    };
    // A condition that is both required and negated can never pass, since one of the two tests
    // fails either way.
    for (unsigned bit = 1; bit < 7; bit++) {
        if ((spec->arp_require & (1u << bit)) && !holds[bit])
            return false;
        if ((spec->arp_negate & (1u << bit)) && holds[bit])
            return false;
    }
    return true;
}

uint32_t now_seconds()
{
    // A clock of zero is taken as not yet read, so it is updated once here; otherwise the cached
    // time is used.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return uint32_t(time_now.tv_sec);
}

// Learns the MAC of hosts named by address from the sender of an ARP frame.
void learn(struct macfw_acl *acl, struct packet *frame, unsigned d)
{
    struct list *head = &acl->lists[MACFW_LIST_LEARN + d];
    if (list_isempty(head) || !arp_well_formed(frame))
        return;
    const uint8_t *sha = frame->data + 22;
    uint32_t spa = load_raw32(frame->data + 28);
    static const uint8_t zero[6] = {};
    // Without a sender address or MAC there is nothing to learn. ARP probes, for example, carry a
    // zero sender address.
    if (spa == 0 || memcmp(sha, zero, 6) == 0)
        return;
    list_for_each(link, head)
    {
        struct macfw_rule *rule = rule_of(link, MACFW_LIST_LEARN + d);
        struct macfw_rule_spec *spec = &rule->spec;
        // The sender of a frame travelling in direction d is the source for rules of direction d
        // and the destination for rules of the other one.
        bool srcside = rule_dir(spec) == d;
        uint32_t addr = srcside ? spec->src_ip : spec->dst_ip;
        uint8_t *mac = srcside ? spec->src_mac : spec->dst_mac;
        uint8_t *mask = srcside ? spec->src_mask : spec->dst_mask;
        // An address already known is skipped, but a changed MAC is learned again.
        if (addr != spa || memcmp(mac, sha, 6) == 0)
            continue;
        memcpy(mac, sha, 6);
        // From now on the rule matches exactly this host, whatever mask it was added with.
        memset(mask, 0xff, 6);
        // Ends the requests for this side. In macfw_acl_add_rule a host that teaches through
        // direction d was queued for requests in direction 1 - d.
        list_remove(&rule->links[MACFW_LIST_REQUEST + (1 - d)]);
        if (log_enabled__(LOG_MOD_MACFW, LOG_DEBUG3)) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &addr, text, sizeof text);
            LOG(LOG_MOD_MACFW, LOG_DEBUG3, "RESOLVE %s -> %02x:%02x:%02x:%02x:%02x:%02x", text,
                MAC_ARG(sha));
        }
    }
}

// Turns the frame into an ARP request for the first rule waiting in the
// request list of direction d.  0, or -1 with the frame untouched.
int macfw_resolve(struct macfw_acl *acl, struct packet *frame, unsigned d)
{
    struct list *head = &acl->lists[MACFW_LIST_REQUEST + d];
    if (list_isempty(head))
        return -1;
    // Only the head is considered; the rotation at the end brings the next rule forward.
    struct macfw_rule *rule = rule_of(head->_next, MACFW_LIST_REQUEST + d);
    // At most one request per rule in each hold-off period.
    uint32_t now = now_seconds();
    // Unsigned subtraction keeps the age right when the seconds wrap. An age equal to the hold-off
    // is old enough.
    if (rule->request_time != 0 && now - rule->request_time < MACFW_REQUEST_HOLDOFF)
        return -1;
    // The request is written over the first fragment, after its Ethernet header.
    if (packet_headsize(frame) < ETH_HLEN_ ||
        packet_headsize(frame) + frame->_tailroom < ARP_FRAME_LEN)
        return -1;
    uint8_t *eth = frame->data;
    uint32_t addr;
    // A rule of the other direction waits here for its source address, one of direction d for its
    // destination.
    if (rule_dir(&rule->spec) != d) {
        // The old destination is about to become the sender of the request, and a group address
        // cannot be a sender.
        if (eth[0] & 1)
            return -1;
        addr = rule->spec.src_ip;
        memcpy(eth + 6, eth, 6);
    } else {
        addr = rule->spec.dst_ip;
    }
    // Drops the payload, leaving the Ethernet header. The room check above ensures that 28 bytes
    // fit behind it: a 30-byte fragment needs 12 bytes of tailroom.
    packet_cut(frame, ETH_HLEN_);
    ASSERT((size_t)(frame->length - 14) <= packet_tailsize(frame));
    struct arp_body {
        uint8_t htype[2], ptype[2], hlen, plen, op[2];
        uint8_t sha[6], spa[4], tha[6], tpa[4];
    };
    static_assert(sizeof(arp_body) == 28);
    arp_body *msg = nullptr;
    ASSERT((size_t)(sizeof *msg) <= packet_tailroom(frame));
    msg = reinterpret_cast<arp_body *>(packet_append(frame, sizeof *msg));
    *msg = {{0, 1}, {0x08, 0x00}, 6, 4, {0, 1}, {}, {}, {}, {}};
    // Must follow the source rewrite above, so that the ARP sender equals the Ethernet source. The
    // sender protocol address stays 0.0.0.0.
    memcpy(msg->sha, eth + 6, 6);
    memcpy(msg->tpa, &addr, 4);
    memcpy(eth, broadcast, 6);
    eth[12] = 0x08;
    eth[13] = 0x06;
    // Zero means "never sent".
    rule->request_time = now ? now : 1;
    // Moves the rule to the back, so that waiting rules take turns.
    list_remove(&rule->links[MACFW_LIST_REQUEST + d]);
    list_append(head, &rule->links[MACFW_LIST_REQUEST + d]);
    return 0;
}

// Runs the rules of direction d in the order they were added until one decides, then learns from
// the frame, and finally may replace a frame that was not let through with an ARP request. A
// rewrite does not end the walk, so later rules match against the new addresses.
uint32_t filter(struct macfw_acl *acl, struct packet *frame, uint32_t nodeaddr, unsigned d)
{
    uint32_t verdict = acl->verdict;
    bool rewritten = false;
    bool resolve = false;
    struct list *head = &acl->lists[MACFW_LIST_RULES + d];
    for (struct list *link = head->_next; link != head; link = link->_next) {
        struct macfw_rule *rule = rule_of(link, MACFW_LIST_RULES + d);
        int m = macfw_match(&rule->spec, frame, rule->src_set, rule->dst_set, nodeaddr, d == 0);
        // The frame could not be judged, so it is denied whatever the default verdict.
        if (m < 0) {
            verdict = MACFW_DENY;
            break;
        }
        if (m == 0)
            continue;
        uint8_t action = rule->spec.flags & MACFW_ACTION_MASK;
        if (action == MACFW_ACTION_ACCEPT) {
            verdict = MACFW_ACCEPT;
            break;
        }
        if (action == MACFW_ACTION_RESOLVE) {
            resolve = true;
            break;
        }
        if (action == MACFW_ACTION_REWRITE) {
            if (rule->spec.rewrite & MACFW_REWRITE_DST)
                memcpy(frame->data, rule->spec.new_dst, 6);
            if (rule->spec.rewrite & MACFW_REWRITE_SRC)
                memcpy(frame->data + 6, rule->spec.new_src, 6);
            rewritten = true;
        }
    }
    learn(acl, frame, d);
    // A rewritten frame reports that instead of the plain verdict, so the caller knows its bytes
    // changed.
    if (!resolve && verdict != MACFW_DENY)
        return rewritten ? MACFW_REWRITTEN : verdict;
    // The second direction is tried only when the first produced nothing; a failed attempt leaves
    // the frame as it was.
    if (macfw_resolve(acl, frame, d) == 0 || macfw_resolve(acl, frame, 1 - d) == 0)
        return MACFW_REWRITTEN;
    return rewritten ? MACFW_REWRITTEN : MACFW_DENY;
}

} // namespace

struct macfw *macfw_create()
{
    auto *fw = static_cast<struct macfw *>(calloc(1, sizeof(struct macfw)));
    if (!fw) {
        LOG(LOG_MOD_MACFW, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    fw->rulepool = mempool_create(sizeof(struct macfw_rule), nullptr, "struct macfw_rule");
    fw->macpool = mempool_create(sizeof(macfw_mac), nullptr, "struct macfw_mac");
    if (!fw->rulepool || !fw->macpool) {
        mempool_put(fw->rulepool);
        mempool_put(fw->macpool);
        free(fw);
        errno = ENOMEM;
        return nullptr;
    }
    array_init(&fw->sets, sizeof(struct macfw_set_slot));
    return fw;
}

// Access lists must be freed first: their rules come from rulepool and refer to sets, and the
// assertions require both pools to be empty.
void macfw_delete(struct macfw *fw)
{
    if (!fw)
        return;
    // Reference counts are ignored here, as sets that still hold addresses have to go too.
    for (size_t i = 0; i < fw->sets.count; i++)
        set_delete(array_at<struct macfw_set_slot>(&fw->sets, i)->set);
    ASSERT(!mempool_used(fw->rulepool));
    ASSERT(!mempool_used(fw->macpool));
    mempool_put(fw->rulepool);
    mempool_put(fw->macpool);
    array_purge(&fw->sets);
    free(fw);
}

void macfw_free(struct macfw *fw)
{
    macfw_delete(fw);
}

// Adds an address, creating the set when needed. The reference is taken before the insert and
// belongs to the new entry; adding the same address twice leaves the count unchanged.
int macfw_add_mac(struct macfw *fw, uint32_t number, const uint8_t mac[6])
{
    struct macfw_set *set = set_acquire(fw, number);
    if (!set)
        return -1;
    auto *entry = static_cast<macfw_mac *>(mempool_alloc(fw->macpool));
    if (!entry) {
        set_release(fw, number);
        errno = ENOMEM;
        return -1;
    }
    hashlink_init(&entry->link);
    memcpy(entry->mac, mac, 6);
    struct hashlink *old = hashtable_insert(set->macs, &entry->link);
    if (old) {
        // Replaced: the set already held this address's reference.
        mempool_release(fw->macpool, container_of(old, macfw_mac, link));
        set_release(fw, number);
    }
    return 0;
}

void macfw_remove_mac(struct macfw *fw, uint32_t number, const uint8_t mac[6])
{
    struct macfw_set_slot *slot = slot_of(fw, number);
    if (!slot || !slot->set)
        return;
    struct hashlink *link = hashtable_find(slot->set->macs, mac);
    if (!link)
        return;
    // Removing only unlinks the entry, so it is returned to the pool by hand.
    hashtable_remove(slot->set->macs, link);
    mempool_release(fw->macpool, container_of(link, macfw_mac, link));
    // May delete the set, so it comes last.
    set_release(fw, number);
}

void macfw_clear_macs(struct macfw *fw, uint32_t number)
{
    struct macfw_set_slot *slot = slot_of(fw, number);
    if (!slot || !slot->set)
        return;
    // Read before clearing: this is how many references the addresses hold. A set named by a rule
    // survives the loop, empty.
    uint32_t n = hashtable_count(slot->set->macs);
    hashtable_clear(slot->set->macs);
    // The last reference deletes the set, so drop them once it is empty.
    for (uint32_t i = 0; i < n; i++)
        set_release(fw, number);
}

// Copies at most max addresses of 6 bytes each, but returns the full count, so a caller can tell
// that its buffer was too small.
uint32_t macfw_dump_macs(struct macfw *fw, uint32_t number, uint8_t *buf, size_t max)
{
    struct macfw_set_slot *slot = slot_of(fw, number);
    if (!slot || !slot->set)
        return 0;
    size_t i = 0;
    for (struct hashlink *link = hashtable_first(slot->set->macs); link && i < max;
         link = hashtable_next(slot->set->macs, link), i++)
        memcpy(buf + 6 * i, container_of(link, macfw_mac, link)->mac, 6);
    return hashtable_count(slot->set->macs);
}

struct macfw_acl *macfw_acl_create(struct macfw *fw, uint32_t verdict)
{
    auto *acl = static_cast<struct macfw_acl *>(calloc(1, sizeof(struct macfw_acl)));
    if (!acl) {
        LOG(LOG_MOD_MACFW, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    acl->verdict = verdict;
    acl->fw = fw;
    for (struct list &l : acl->lists)
        list_init(&l);
    return acl;
}

// Walking the rule lists reaches every rule, since each is in exactly one of them and its release
// unlinks it from the request and learn lists.
void macfw_acl_free(struct macfw_acl *acl)
{
    if (!acl)
        return;
    for (unsigned d = 0; d < 2; d++) {
        struct list *head = &acl->lists[MACFW_LIST_RULES + d];
        while (!list_isempty(head))
            rule_release(acl, rule_of(head->_next, MACFW_LIST_RULES + d));
    }
    free(acl);
}

int macfw_acl_add_rule(struct macfw_acl *acl, const struct macfw_rule_spec *spec)
{
    struct macfw *fw = acl->fw;
    // Both numbers are checked before anything is allocated or any set created.
    if (spec->src_set > MACFW_SET_MAX || spec->dst_set > MACFW_SET_MAX) {
        errno = EINVAL;
        return -1;
    }
    auto *rule = static_cast<struct macfw_rule *>(mempool_zalloc(fw->rulepool));
    if (!rule) {
        errno = ENOMEM;
        return -1;
    }
    for (struct list &link : rule->links)
        list_init(&link);
    rule->spec = *spec;
    rule->number = acl->counter;
    if (spec->src_set && !(rule->src_set = set_acquire(fw, spec->src_set))) {
        // Saved because the cleanup calls may change errno.
        int err = errno;
        mempool_release(fw->rulepool, rule);
        errno = err;
        return -1;
    }
    if (spec->dst_set && !(rule->dst_set = set_acquire(fw, spec->dst_set))) {
        int err = errno;
        if (rule->src_set)
            set_release(fw, spec->src_set);
        mempool_release(fw->rulepool, rule);
        errno = err;
        return -1;
    }
    unsigned r = rule_dir(spec);
    auto join = [&](unsigned list) { list_append(&acl->lists[list], &rule->links[list]); };
    // The source host sends in direction r, so its ARP teaches there, and a request towards it has
    // to travel in direction 1 - r. For the destination host both are reversed.
    if (spec->src_ip) {
        join(MACFW_LIST_REQUEST + (1 - r));
        join(MACFW_LIST_LEARN + r);
    }
    if (spec->dst_ip) {
        join(MACFW_LIST_REQUEST + r);
        join(MACFW_LIST_LEARN + (1 - r));
    }
    join(MACFW_LIST_RULES + r);
    // Rewrites, and hosts named by address (whose frames may become ARP
    // requests), change frames.
    uint8_t action = spec->flags & MACFW_ACTION_MASK;
    if ((action == MACFW_ACTION_REWRITE && spec->rewrite) || spec->src_ip || spec->dst_ip)
        acl->rewriters++;
    // Numbers count up from 0 across both directions; a failed add uses none.
    return int(acl->counter++);
}

bool macfw_acl_rewrites(const struct macfw_acl *acl)
{
    return acl && acl->rewriters != 0;
}

// The result points into the rule, so it shows learned MACs and is valid until the list is freed.
const struct macfw_rule_spec *macfw_acl_find_rule(const struct macfw_acl *acl, uint32_t number)
{
    for (unsigned d = 0; d < 2; d++) {
        const struct list *head = &acl->lists[MACFW_LIST_RULES + d];
        for (struct list *link = head->_next; link != head; link = link->_next) {
            const struct macfw_rule *rule = rule_of(link, MACFW_LIST_RULES + d);
            if (rule->number == number)
                return &rule->spec;
        }
    }
    return nullptr;
}

// Returns 1 for a match, 0 for none, and -1 when the frame is too short or its ARP body cannot be
// read.
int macfw_match(const struct macfw_rule_spec *spec, const struct packet *frame,
                struct macfw_set *srcset, struct macfw_set *dstset, uint32_t nodeaddr,
                int inbound)
{
    if (packet_headsize(frame) < ETH_HLEN_)
        return -1;
    if (rule_dir(spec) != (inbound ? 0u : 1u))
        return 0;
    const uint8_t *eth = frame->data;
    bool dst = mac_test(eth, dstset, spec->dst_mac, spec->dst_mask);
    // Without the flag a failed test rejects the frame; with it a passed test does. The source
    // works the same way.
    if (dst == bool(spec->flags & MACFW_NOT_DST))
        return 0;
    bool src = mac_test(eth + 6, srcset, spec->src_mac, spec->src_mask);
    if (src == bool(spec->flags & MACFW_NOT_SRC))
        return 0;
    uint16_t type;
    memcpy(&type, eth + 12, 2);
    // Both sides are in network order, and 0 stands for any type.
    if (spec->ethertype != 0 && spec->ethertype != type)
        return 0;
    // ARP conditions apply to ARP frames only; other frames match without regard to them.
    if (load_be16(eth + 12) == ETHERTYPE_ARP_ && (spec->arp_require | spec->arp_negate)) {
        if (!arp_well_formed(frame))
            return -1;
        if (!arp_conditions(spec, eth, nodeaddr))
            return 0;
    }
    return 1;
}

uint32_t macfw_filter_in(struct macfw_acl *acl, struct packet *frame, uint32_t nodeaddr)
{
    return filter(acl, frame, nodeaddr, 0);
}

uint32_t macfw_filter_out(struct macfw_acl *acl, struct packet *frame, uint32_t nodeaddr)
{
    return filter(acl, frame, nodeaddr, 1);
}
