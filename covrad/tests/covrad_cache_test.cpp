// The binding cache: MAC, SSID and global selectors, triggered selectors,
// shared templates, the byte budget, the sweep and the export, with the
// whole structure recomputed from its objects after every step.
#include "covrad/covrad_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/mempool.h"
#include "libcovra/covra_text.h"

namespace
{

using Sel = struct covraIndexEntry;
using Record = struct covraBinding;

// Unless told otherwise the mask is all ones, which selects a single address; "ff:ff:ff:00:00:00"
// selects every address sharing the first three octets.
Sel mac_sel(const char *base, const char *mask = "ff:ff:ff:ff:ff:ff")
{
    Sel s{};
    s.covraIndexType = COVRA_INDEX_MAC;
    // "%x" stores an unsigned int, so the octets are parsed into wide temporaries and narrowed one
    // by one below.
    unsigned a[6], m[6];
    sscanf(base, "%x:%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
    sscanf(mask, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    for (int i = 0; i < 6; i++) {
        s.vevirAREIndex.vevirAREAddress[i] = (uint8_t)a[i];
        s.vevirAREIndex.vevirAREMask[i] = (uint8_t)m[i];
    }
    return s;
}

// The value octets past the length stay zero from the initialiser, so two selectors made from the
// same text are equal over the whole 33 octets of length and value that the tests compare.
Sel ssid_sel(const std::string &ssid)
{
    Sel s{};
    s.covraIndexType = COVRA_INDEX_SSID;
    memcpy(s.covraSSIDIndex.covraSSIDValue, ssid.data(), std::min<size_t>(ssid.size(), 32));
    s.covraSSIDIndex.covraSSIDLength = (uint8_t)ssid.size();
    return s;
}

// An all-zero selector has type COVRA_INDEX_NONE, the type check() expects of the index held in
// c->global. A record without a trigger has the same zero type in its trigger table.
Sel global_sel()
{
    return Sel{};
}

Sel uuid_sel(uint8_t first)
{
    Sel s{};
    s.covraIndexType = COVRA_INDEX_UUID;
    s.covraUUIDIndex[0] = first;
    return s;
}

struct covrad_ess_template tpl_of(uint8_t service, uint32_t length, uint8_t fill = 0xdd)
{
    struct covrad_ess_template t {
    };
    t.service_id[0] = service;
    t.length = length;
    // The fill stops at the end of the buffer while `length` keeps the requested value, so a test
    // can hand the cache an oversized length, such as 129, without writing past the array here.
    memset(t.octets, fill, std::min<uint32_t>(length, sizeof(t.octets)));
    return t;
}

// A record binding `sel` to service `service` (visibility none: no binding).
Record rec(const Sel &sel, uint32_t visibility, uint8_t service, uint32_t lifetime = 300,
           const Sel *trigger = nullptr, uint32_t timeout = 0)
{
    Record r{};
    r.covraIndexTable = sel;
    if (trigger)
        r.covraTriggerTable = *trigger;
    r.covraVisibility = visibility;
    if (visibility)
        r.covraServiceId[0] = service;
    r.covraBindingLifetime = lifetime;
    r.covraInstallTimeout = timeout;
    // The service number also picks the BSS bit, so records of different services differ in more
    // than their id: service 3 gives mask 8. Taking it modulo 32 keeps the shift defined for
    // larger numbers, so service 33 gives bit 1.
    r.covraBSSIndexMask = 1u << (service & 31);
    r.covraClientPolicy.covraMinSignalLevel = (int8_t)-service;
    return r;
}

// A link that heads its group may have no other members, and then its group list is empty; that is
// why the head test comes first and the list test only covers the remaining members.
bool in_table(const struct covrad_index *ix)
{
    return multitable_is_head(&ix->table_link) || !list_isempty(&ix->table_link._group);
}

struct covrad_index *of_lru(struct list *n)
{
    return container_of(n, struct covrad_index, lru);
}

// Finds the primary of the trigger ring `ix` belongs to, and fails the test unless the ring holds
// exactly one. For an index that is itself primary the result is `ix`, which check() uses to tell
// primaries from triggered indexes.
struct covrad_index *ring_primary(struct covrad_index *ix)
{
    struct covrad_index *found = nullptr;
    int primaries = 0;
    // The ring has no separate head: every node is embedded in an index. The walk therefore starts
    // at the node of `ix` and tests the end condition last, so an index alone in its ring is still
    // looked at once.
    struct list *n = &ix->trigger_ring;
    do {
        struct covrad_index *m = container_of(n, struct covrad_index, trigger_ring);
        if (covrad_index_primary(m)) {
            primaries++;
            found = m;
        }
        n = n->_next;
    } while (n != &ix->trigger_ring);
    EXPECT_EQ(primaries, 1);
    return found;
}

// The explicit length keeps embedded zero octets, and std::string brings the ordering a multiset
// needs, which the plain C record lacks.
std::string bytes(const void *p, size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

// What one record of `ix` (with `binding`, under `trigger`) reads.
Record expected_record(const struct covrad_index *ix, const struct covrad_index *trigger,
                       const struct covrad_binding *b)
{
    // What is not filled in below has to read as zero in the export too: the trigger of a primary,
    // and the policy, visibility, service and BSS mask of an index without bindings.
    Record r{};
    r.covraIndexTable.covraIndexType = covrad_index_type(ix);
    // The same 33 octets are copied whatever the type. For a MAC index the key starts with six
    // octets of address followed by six of mask.
    memcpy(&r.covraIndexTable.covraSSIDIndex, ix->key, 33);
    if (trigger) {
        r.covraTriggerTable.covraIndexType = covrad_index_type(trigger);
        memcpy(&r.covraTriggerTable.covraSSIDIndex, trigger->key, 33);
    }
    if (b) {
        r.covraClientPolicy = b->policy;
        r.covraVisibility = b->visibility;
        memcpy(r.covraServiceId, b->tpl->service_id, 16);
        r.covraBSSIndexMask = b->bss_mask;
    }
    // Times, lifetime and access count belong to the index and not to the binding, so all records
    // of one index show the same values.
    r.covraInstallTimeout = ix->install_timeout;
    r.covraBindingLifetime = ix->lifetime;
    r.covraBindingCreateTime = ix->create_time;
    r.covraBindingActivateTime = ix->activate_time;
    r.covraBindingAccessTime = ix->access_time;
    r.covraBindingAccessCount = ix->access_count;
    return r;
}

std::vector<Record> export_all(struct covrad_cache *c)
{
    struct array a;
    array_init(&a, sizeof(Record));
    int n = covrad_cache_export(c, &a);
    std::vector<Record> out;
    // The number of records reported by the export has to match the count the cache keeps without
    // walking its objects.
    EXPECT_EQ(n, (int)covrad_cache_count(c));
    for (size_t i = 0; i < a.count; i++)
        out.push_back(*array_at<Record>(&a, i));
    // An export of nothing can leave the array without a buffer, so the purge is made only when
    // there is one.
    if (a._buffer)
        array_purge(&a);
    return out;
}

// Recomputes the charges, the records, the masks and the template counts
// from the objects on the LRU list, checks where each index sits, and
// compares the export with the records the objects make.
void check(struct covrad_cache *c)
{
    SCOPED_TRACE("consistency");
    uint32_t indexes = 0, bindings = 0, records = 0, active = 0;
    std::map<std::array<uint8_t, 6>, uint32_t> masks;
    std::map<struct covrad_cache_template *, uint32_t> tpls;
    std::multiset<std::string> want;
    struct covrad_index *global = nullptr;
    // The LRU list is taken as the full set of indexes: primary or triggered, in a table or not.
    // An index missing from it shows up below as a mismatch with the pool's count of used objects.
    list_for_each(n, &c->lru)
    {
        struct covrad_index *ix = of_lru(n);
        indexes++;
        unsigned type = covrad_index_type(ix);
        ASSERT_LE(type, (unsigned)COVRA_INDEX_SSID);
        struct covrad_index *primary = ring_primary(ix);
        struct covrad_index *trigger = primary == ix ? nullptr : primary;
        uint32_t nb = 0;
        list_for_each(b, &ix->bindings)
        {
            auto bd = container_of(b, struct covrad_binding, link);
            // A record with visibility zero installs an index only, so a stored binding with
            // visibility zero would mean that rule was broken.
            EXPECT_NE(bd->visibility, 0u);
            tpls[bd->tpl]++;
            Record r = expected_record(ix, trigger, bd);
            want.insert(bytes(&r, sizeof(r)));
            nb++;
        }
        // An index without bindings still makes one record. If A has two bindings and \"lab\"
        // none, the records are 2 + 1 = 3 for two indexes.
        if (nb == 0) {
            Record r = expected_record(ix, trigger, nullptr);
            want.insert(bytes(&r, sizeof(r)));
        }
        bindings += nb;
        records += nb ? nb : 1;
        // Masks are counted per index, not per binding: two MAC selectors with mask
        // ff:ff:ff:00:00:00 give one entry with a count of 2, however many services they are bound
        // to.
        if (type == COVRA_INDEX_MAC) {
            std::array<uint8_t, 6> m;
            memcpy(m.data(), ix->key + 6, 6);
            masks[m]++;
        }
        // Being in a table is what makes an index active. The global index is in neither table,
        // and a triggered one is in a table only while it is activated.
        if (in_table(ix)) {
            active++;
            EXPECT_NE(type, (unsigned)COVRA_INDEX_NONE);
            struct multitable *t = type == COVRA_INDEX_MAC ? c->mac_table : c->ssid_table;
            // Indexes with equal keys form one group, and a find returns the group's head. So the
            // heads are compared, not the link of this index, which may be a later member.
            struct multitable_link *head = multitable_find(t, ix->key);
            ASSERT_NE(head, nullptr);
            EXPECT_EQ(multitable_group_head(&ix->table_link), head);
        }
        // A primary has to be reachable at all times, through its table or, for the one global
        // index, through c->global. A triggered index may be in or out of the table, but can never
        // be of the global type.
        if (covrad_index_primary(ix)) {
            if (type == COVRA_INDEX_NONE) {
                EXPECT_EQ(global, nullptr);
                global = ix;
            } else {
                EXPECT_TRUE(in_table(ix));
            }
        } else {
            EXPECT_NE(type, (unsigned)COVRA_INDEX_NONE);
        }
    }
    EXPECT_EQ(c->global, global);
    EXPECT_EQ(multitable_count(c->mac_table) + multitable_count(c->ssid_table), active);

    // The sizes must agree before the counts are compared. Looking up a mask that no index uses
    // yields 0 from the map, so a leftover entry that still holds references fails the comparison.
    ASSERT_EQ(c->masks.count, masks.size());
    for (size_t i = 0; i < c->masks.count; i++) {
        auto e = array_at<struct covrad_cache_mask>(&c->masks, i);
        std::array<uint8_t, 6> m;
        memcpy(m.data(), e->mask, 6);
        EXPECT_EQ(e->refcount, masks[m]);
    }

    uint32_t tpl_bytes = 0;
    // The map is keyed by template pointer while the hash table is keyed by service id. If two
    // bindings of one service pointed at different templates, the find could return only one of
    // them and the other would fail.
    for (auto &[t, refs] : tpls) {
        EXPECT_EQ(t->refcount, refs);
        EXPECT_EQ(hashtable_find(c->templates, t->service_id), &t->link);
        tpl_bytes += COVRAD_CACHE_TEMPLATE_CHARGE + t->length;
    }
    EXPECT_EQ(hashtable_count(c->templates), tpls.size());

    // Indexes and bindings are charged one by one, but a mask or a template is charged once no
    // matter how many objects share it.
    EXPECT_EQ(c->memory, indexes * COVRAD_CACHE_INDEX_CHARGE +
                             bindings * COVRAD_CACHE_BINDING_CHARGE +
                             (uint32_t)masks.size() * COVRAD_CACHE_MASK_CHARGE + tpl_bytes);
    EXPECT_EQ(c->records, records);
    // The pools count what is allocated, so an object unlinked from the lists but never given back
    // is caught here even if the charges agree.
    EXPECT_EQ(c->index_pool->info.memUsedObjects, indexes);
    EXPECT_EQ(c->binding_pool->info.memUsedObjects, bindings);
    // The cursor is where a partial sweep stopped, so removing that index must move or clear it.
    // Here it is only compared with the nodes and never followed, so a stale cursor is reported,
    // not read through.
    if (c->sweep_cursor) {
        bool found = false;
        list_for_each(n, &c->lru) found |= n == c->sweep_cursor;
        EXPECT_TRUE(found) << "sweep cursor off the list";
    }

    // Multisets ignore the order of the export but keep duplicates, which matter because one
    // selector can hold two identical bindings.
    std::multiset<std::string> got;
    for (const Record &r : export_all(c))
        got.insert(bytes(&r, sizeof(r)));
    EXPECT_TRUE(got == want) << "export differs from the objects";
}

std::string sel_text(const Sel &s)
{
    char buf[80];
    return covra_selector_text(&s, buf, sizeof(buf));
}

class Cache : public ::testing::Test
{
  protected:
    // The clock is a global that the tests set by hand through at(). It is kept here and put back
    // in TearDown(), so later tests in the same process do not inherit a faked time.
    struct time_val saved = time_now;
    struct covrad_cache *c = nullptr;
    std::vector<Record> found;

    void SetUp() override
    {
        // The clock is set before the cache is created, so the scenarios can count ages and sweep
        // intervals from second 1000.
        at(1000, 0);
        c = covrad_cache_create(UINT32_MAX);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override
    {
        covrad_cache_free(c);
        time_now = saved;
    }

    // `ms` is the part within the second and has to stay below 1000; callers with a longer span
    // split it first. at(1002, 3) gives 1002 s and 3000 us.
    static void at(int64_t sec, int64_t ms)
    {
        time_now.tv_sec = sec;
        time_now.tv_usec = ms * 1000;
    }

    int add(const Record &r, const struct covrad_ess_template *t = nullptr)
    {
        // A binding needs a template, so one with no octets is supplied for the record's own
        // service; it still costs T(0). An index-only record passes a null template.
        struct covrad_ess_template none = tpl_of(r.covraServiceId[0], 0);
        if (!t && r.covraVisibility)
            t = &none;
        return covrad_cache_add_index(c, &r, t);
    }

    // The records of the latest lookup stay in `found`, replacing earlier ones, so a test can
    // examine them after the count.
    uint32_t lookup(const Sel &s)
    {
        struct array a;
        array_init(&a, sizeof(Record));
        uint32_t n = covrad_cache_lookup(c, &s, &a);
        EXPECT_EQ(n, a.count);
        found.clear();
        for (size_t i = 0; i < a.count; i++)
            found.push_back(*array_at<Record>(&a, i));
        if (a._buffer)
            array_purge(&a);
        return n;
    }
};

// The expected memory in the scenarios is a sum of these terms: 2 * I + B + M + T(10) stands for
// two indexes, one binding, one mask and one template of ten octets.
constexpr uint32_t I = COVRAD_CACHE_INDEX_CHARGE, B = COVRAD_CACHE_BINDING_CHARGE,
                   M = COVRAD_CACHE_MASK_CHARGE;
constexpr uint32_t T(uint32_t len)
{
    return COVRAD_CACHE_TEMPLATE_CHARGE + len;
}

// One step of a scenario: what it does, what it returns (a lookup's count,
// an installation's result), and the memory and records after it.
struct Step {
    const char *what;
    std::function<int(class Cache *)> run;
    int result;
    uint32_t memory, records;
};

class CacheSteps : public Cache
{
  public:
    int add_(const Record &r, const struct covrad_ess_template *t = nullptr) { return add(r, t); }
    int lookup_(const Sel &s) { return (int)lookup(s); }
    struct covrad_cache *cache() { return c; }
    // check() proves only that the totals agree with whatever objects are present. The figures
    // given in each step prove that the right objects are present, so both are needed.
    void run(const std::vector<Step> &steps)
    {
        for (const Step &s : steps) {
            SCOPED_TRACE(s.what);
            EXPECT_EQ(s.run(this), s.result);
            EXPECT_EQ(c->memory, s.memory);
            EXPECT_EQ(c->records, s.records);
            check(c);
        }
    }
};

// The expression is wrapped in a lambda and runs when run() reaches the step, not when the table
// is built, so it sees the effects of the steps before it. The capture is by reference, so locals
// it uses must outlive run(). Calls whose result does not matter use the comma operator to yield
// 0.
#define STEP(what, expr, result, memory, records)                                                  \
    Step                                                                                           \
    {                                                                                              \
        what, [&](Cache *) -> int { return (expr); }, result, memory, records                     \
    }

const Sel A = mac_sel("00:11:22:00:00:00", "ff:ff:ff:00:00:00");
const Sel A2 = mac_sel("00:11:33:00:00:00", "ff:ff:ff:00:00:00");
const Sel C1 = mac_sel("00:11:22:33:44:55");
// A client to look up. Matching applies the mask of the stored selector and not the one given
// here: 00:11:22:33:44:55 under ff:ff:ff:00:00:00 is 00:11:22:00:00:00, which is A. OTHER gives
// 00:11:23:00:00:00 and misses.
const Sel CLIENT = mac_sel("00:11:22:33:44:55", "00:00:00:00:00:00");
const Sel OTHER = mac_sel("00:11:23:33:44:55", "00:00:00:00:00:00");

TEST_F(CacheSteps, MacSelectorsMatchByMaskAndShareMasksAndTemplates)
{
    // A and A2 bring the same service and the same ten octets, so T(10) is counted once until the
    // last of the two goes. The mask of C1 is a second entry, hence 2 * M while it is installed
    // beside them.
    auto t10 = tpl_of(1, 10);
    run({
        STEP("A -> service 1", add_(rec(A, 3, 1), &t10), 0, I + B + M + T(10), 1),
        STEP("client in A", lookup_(CLIENT), 1, I + B + M + T(10), 1),
        STEP("client outside A", lookup_(OTHER), 0, I + B + M + T(10), 1),
        STEP("A2, same mask and service", add_(rec(A2, 2, 1), &t10), 0,
             2 * I + 2 * B + M + T(10), 2),
        STEP("a host selector without a binding", add_(rec(C1, 0, 0)), 0,
             3 * I + 2 * B + 2 * M + T(10), 3),
        STEP("client in A and C1", lookup_(CLIENT), 2, 3 * I + 2 * B + 2 * M + T(10), 3),
        STEP("remove A: mask and template stay", (covrad_cache_remove(cache(), &A), 0), 0,
             2 * I + B + 2 * M + T(10), 2),
        STEP("remove A2: its mask and template go", (covrad_cache_remove(cache(), &A2), 0), 0,
             I + M, 1),
        STEP("remove C1", (covrad_cache_remove(cache(), &C1), 0), 0, 0, 0),
        STEP("remove what is not there", (covrad_cache_remove(cache(), &C1), 0), 0, 0, 0),
    });
}

// Lookups of an SSID find the bindings of every SSID first.
TEST_F(CacheSteps, SsidLookupsFindTheEmptySsidFirst)
{
    auto t0 = tpl_of(1, 0), t4 = tpl_of(2, 4);
    run({
        STEP("empty SSID -> 1", add_(rec(ssid_sel(""), 3, 1), &t0), 0, I + B + T(0), 1),
        STEP("lab -> 2", add_(rec(ssid_sel("lab"), 3, 2), &t4), 0, 2 * I + 2 * B + T(0) + T(4),
             2),
        STEP("lookup lab", lookup_(ssid_sel("lab")), 2, 2 * I + 2 * B + T(0) + T(4), 2),
    });
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].covraServiceId[0], 1);
    EXPECT_EQ(found[1].covraServiceId[0], 2);
    // The selector asked for is here the empty SSID itself, which must not be reported both as the
    // match for every SSID and as the exact match.
    EXPECT_EQ(lookup(ssid_sel("")), 1u); // once
    EXPECT_EQ(lookup(ssid_sel("la")), 1u);
    // An SSID key counts its length octets only.
    Sel odd = ssid_sel("lab");
    // Octet 5 lies beyond the length of 3, so this selector still has to find the same two records
    // as a plain "lab".
    odd.covraSSIDIndex.covraSSIDValue[5] = 'z';
    EXPECT_EQ(lookup(odd), 2u);
}

TEST_F(CacheSteps, TriggeredSelectorsFollowTheirTrigger)
{
    // x is an SSID installed under A, so it adds an index, a binding and a template but no mask.
    // It has to wait for A to exist, and the hit on A returns 1, the record of A alone, while
    // activating x as a side effect.
    Sel x = ssid_sel("x");
    auto t2 = tpl_of(1, 2);
    run({
        STEP("x under A before A", add_(rec(x, 3, 1, 10, &A), &t2), -1, 0, 0),
        STEP("A without a binding", add_(rec(A, 0, 0, 100)), 0, I + M, 1),
        STEP("x under A", add_(rec(x, 3, 1, 10, &A), &t2), 0, 2 * I + B + M + T(2), 2),
        STEP("x inactive", lookup_(x), 0, 2 * I + B + M + T(2), 2),
        STEP("a hit on A activates x", lookup_(CLIENT), 1, 2 * I + B + M + T(2), 2),
        STEP("x active", lookup_(x), 1, 2 * I + B + M + T(2), 2),
    });
    // `found` still holds the last lookup of the scenario, since check() only exports. A lookup
    // leaves the trigger out of its records, whereas the export below shows it.
    EXPECT_EQ(found[0].covraTriggerTable.covraIndexType, (uint32_t)COVRA_INDEX_NONE);
    std::vector<Record> all = export_all(c);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(sel_text(all[0].covraIndexTable), sel_text(A));
    EXPECT_EQ(sel_text(all[1].covraIndexTable), sel_text(x));
    EXPECT_EQ(sel_text(all[1].covraTriggerTable), sel_text(A));

    // Past its lifetime a sweep deactivates x; it stays in the export.
    at(1011, 0);
    // x was activated at 1000 with a lifetime of 10 s, so at 1011 it is past it, while A with 100
    // s is not. The 11 s since the start allow far more visits than the two indexes need.
    covrad_cache_sweep(c);
    EXPECT_EQ(lookup(x), 0u);
    EXPECT_EQ(export_all(c).size(), 2u);
    check(c);
    // Removing the trigger takes x along.
    covrad_cache_remove(c, &A);
    // Only A was named, yet x, its binding, its template and the mask have to be gone too for the
    // total to reach zero.
    EXPECT_EQ(c->memory, 0u);
    check(c);
}

TEST_F(Cache, ReinstallingKeepsTheLargerLifetimeAndTimeout)
{
    ASSERT_EQ(add(rec(A, 3, 1, 300, nullptr, 60)), 0);
    at(1005, 0);
    ASSERT_EQ(add(rec(A, 3, 1, 60, nullptr, 10)), 0);
    std::vector<Record> all = export_all(c);
    // The second install adds a second binding to the same index, even for the same service. Both
    // records read the index's fields: the larger of 300 and 60, the larger of 60 and 10, and the
    // create time of the later install.
    ASSERT_EQ(all.size(), 2u);
    for (const Record &r : all) {
        EXPECT_EQ(r.covraBindingLifetime, 300u);
        EXPECT_EQ(r.covraInstallTimeout, 60u);
        EXPECT_EQ(r.covraBindingCreateTime, 1005u);
    }
    check(c);
}

TEST_F(Cache, AnIndexWithoutBindingsIsOneRecord)
{
    ASSERT_EQ(add(rec(ssid_sel("lab"), 0, 0)), 0);
    std::vector<Record> all = export_all(c);
    ASSERT_EQ(all.size(), 1u);
    Record zero{};
    EXPECT_EQ(memcmp(&all[0].covraClientPolicy, &zero.covraClientPolicy, 8), 0);
    EXPECT_EQ(memcmp(all[0].covraServiceId, zero.covraServiceId, 16), 0);
    EXPECT_EQ(all[0].covraVisibility, 0u);
    EXPECT_EQ(hashtable_count(c->templates), 0u);
}

TEST_F(CacheSteps, TheBudgetEvictsAndALowerLimitEmpties)
{
    // In the last part the limit has one T(0) to spare once A and lab are in. Adding guest would
    // need 3 * I + 3 * B + M + 3 * T(0), which is I + B too much, so one group has to go; removing
    // lab frees its index, binding and template.
    run({
        STEP("limit 0", (covrad_cache_set_limit(cache(), 0), 0), 0, 0, 0),
        STEP("evicted at once", add_(rec(A, 3, 1)), 0, 0, 0),
        STEP("limit 100000", (covrad_cache_set_limit(cache(), 100000), 0), 0, 0, 0),
        STEP("A", add_(rec(A, 3, 1)), 0, I + B + M + T(0), 1),
        STEP("lab", add_(rec(ssid_sel("lab"), 3, 1)), 0, 2 * I + 2 * B + M + T(0), 2),
        STEP("raised: kept", (covrad_cache_set_limit(cache(), 200000), 0), 0,
             2 * I + 2 * B + M + T(0), 2),
        STEP("lowered: emptied", (covrad_cache_set_limit(cache(), 50000), 0), 0, 0, 0),
        STEP("room for two groups", (covrad_cache_set_limit(cache(), 2 * I + 2 * B + M + 3 * T(0)), 0),
             0, 0, 0),
        STEP("A", add_(rec(A, 3, 1)), 0, I + B + M + T(0), 1),
        STEP("lab", add_(rec(ssid_sel("lab"), 3, 2)), 0, 2 * I + 2 * B + M + 2 * T(0), 2),
        STEP("hit A", lookup_(CLIENT), 1, 2 * I + 2 * B + M + 2 * T(0), 2),
        // The least recently used group goes: lab, since A was hit since.
        STEP("guest evicts lab", add_(rec(ssid_sel("guest"), 3, 3)), 0,
             2 * I + 2 * B + M + 2 * T(0), 2),
        STEP("A stays", lookup_(CLIENT), 1, 2 * I + 2 * B + M + 2 * T(0), 2),
        STEP("lab went", lookup_(ssid_sel("lab")), 0, 2 * I + 2 * B + M + 2 * T(0), 2),
    });
}

TEST_F(Cache, TheSweepVisitsOneIndexPerMillisecond)
{
    // Ten host selectors with a lifetime of 1 s and no bindings, so each visit to an expired index
    // lowers the record count by exactly one.
    for (int i = 0; i < 10; i++) {
        char m[32];
        snprintf(m, sizeof(m), "02:00:00:00:00:%02x", i);
        ASSERT_EQ(add(rec(mac_sel(m), 0, 0, 1)), 0);
    }
    at(1001, 998);
    covrad_cache_sweep(c); // nothing expired yet
    EXPECT_EQ(c->records, 10u);
    // Five milliseconds after the sweep at 1001.998, so five of the ten are visited. An age of
    // 1.998 s still counted as within the lifetime of 1 s; from 1002 on all ten are expired.
    at(1002, 3);
    covrad_cache_sweep(c);
    EXPECT_EQ(c->records, 5u);
    check(c);
    at(1002, 6); // 3 ms: 3 more
    covrad_cache_sweep(c);
    EXPECT_EQ(c->records, 2u);
    at(1002, 6); // 0 ms: none, and the sweep time still moves
    covrad_cache_sweep(c);
    EXPECT_EQ(c->records, 2u);
    at(1002, 8);
    covrad_cache_sweep(c);
    EXPECT_EQ(c->records, 0u);
    check(c);
}

// The budget is the milliseconds since the last sweep: a pause of 71.6
// minutes, whose product with 1000 wraps 32 bits to almost nothing, and
// one longer than the millisecond clock's 49.7 days, visit everything.
TEST_F(Cache, ALongPauseSweepsEverything)
{
    // 4294968 ms times 1000 is 4294968000, which is 704 modulo 2^32. Fifty days are 4320000000 ms,
    // more than the 4294967296 that 32 bits can count.
    for (int64_t pause_ms : {4294968ll, 50ll * 86400 * 1000}) {
        SCOPED_TRACE(pause_ms);
        at(1000, 0);
        // The second round moves the clock back to 1000. Sweeping the emptied cache resets the
        // time of the last sweep, so the pause is measured from here and not from the end of the
        // previous round.
        covrad_cache_clear(c);
        covrad_cache_sweep(c);
        for (int i = 0; i < 10; i++) {
            char m[32];
            snprintf(m, sizeof(m), "02:00:00:00:00:%02x", i);
            ASSERT_EQ(add(rec(mac_sel(m), 3, 1, 60)), 0);
        }
        at(1000 + pause_ms / 1000, pause_ms % 1000);
        covrad_cache_sweep(c);
        EXPECT_EQ(c->records, 0u);
        EXPECT_EQ(c->memory, 0u);
        check(c);
    }
}

// Selectors that no lookup or export reaches are refused, so the count
// always equals the export.
TEST_F(Cache, SelectorsTheCacheCannotServeAreRefused)
{
    // A and the global selector stay in the cache throughout. With A present, the rows that name
    // it as trigger cannot be refused merely because their trigger is missing.
    ASSERT_EQ(add(rec(A, 3, 1)), 0);
    ASSERT_EQ(add(rec(global_sel(), 3, 2)), 0);
    Sel u = uuid_sel(7), odd = A;
    odd.covraIndexType = 9;
    Sel long_ssid = ssid_sel("lab");
    long_ssid.covraSSIDIndex.covraSSIDLength = 33;
    Sel g = global_sel();
    struct row {
        const char *what;
        Record r;
        uint32_t tpl_len;
    } rows[] = {
        {"uuid primary", rec(u, 3, 1), 0},
        {"uuid primary without a binding", rec(u, 0, 0), 0},
        {"unknown selector type", rec(odd, 3, 1), 0},
        {"global selector under a trigger", rec(g, 3, 1, 60, &A), 0},
        {"uuid selector under a trigger", rec(u, 3, 1, 60, &A), 0},
        {"uuid trigger", rec(ssid_sel("x"), 3, 1, 60, &u), 0},
        {"unknown trigger type", rec(ssid_sel("x"), 3, 1, 60, &odd), 0},
        {"SSID of 33 octets", rec(long_ssid, 3, 1), 0},
        {"SSID trigger of 33 octets", rec(ssid_sel("x"), 3, 1, 60, &long_ssid), 0},
        {"template of 129 octets", rec(ssid_sel("x"), 3, 1), 129},
    };
    uint32_t memory = c->memory;
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto t = tpl_of(row.r.covraServiceId[0], row.tpl_len);
        // Cleared so that an error left over from an earlier row cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(covrad_cache_add_index(c, &row.r, &t), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(c->memory, memory);
        EXPECT_EQ(c->records, 2u);
        check(c);
    }
    // Lookups and removals of such selectors find nothing and change nothing.
    EXPECT_EQ(lookup(u), 0u);
    EXPECT_EQ(lookup(odd), 0u);
    EXPECT_EQ(lookup(long_ssid), 0u);
    covrad_cache_remove(c, &odd);
    EXPECT_EQ(c->records, 2u);
    // A uuid selector removes everything.
    covrad_cache_remove(c, &u);
    // No uuid selector was ever stored, so this is not a match: removal by that type empties the
    // cache, the global index included.
    EXPECT_EQ(c->records, 0u);
    EXPECT_EQ(c->memory, 0u);
    check(c);
}

// An export that does not fit appends nothing and says so.
TEST_F(Cache, AnExportThatDoesNotFitAppendsNothing)
{
    ASSERT_EQ(add(rec(A, 3, 1)), 0);
    ASSERT_EQ(add(rec(A, 3, 2)), 0);
    ASSERT_EQ(add(rec(ssid_sel("lab"), 0, 0)), 0);
    ASSERT_EQ(covrad_cache_count(c), 3u);
    Record room[3];
    struct array a;
    // Room for two records where three are needed: A is bound to two services and lab counts as
    // one without a binding.
    array_wrap(&a, room, sizeof(Record) * 2, sizeof(Record));
    errno = 0;
    EXPECT_EQ(covrad_cache_export(c, &a), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(a.count, 0u);
    array_wrap(&a, room, sizeof(room), sizeof(Record));
    EXPECT_EQ(covrad_cache_export(c, &a), 3);
    EXPECT_EQ(a.count, 3u);
}

// A service's newer octets replace its template under every binding.
TEST_F(Cache, NewOctetsReplaceTheTemplate)
{
    auto old = tpl_of(1, 2, 0xaa), newer = tpl_of(1, 3, 0xbb);
    ASSERT_EQ(add(rec(A, 3, 1), &old), 0);
    ASSERT_EQ(add(rec(ssid_sel("lab"), 3, 1), &newer), 0);
    // T(3) takes the place of the two-octet template and is not added to it, although A was
    // installed with the old octets.
    EXPECT_EQ(c->memory, 2 * I + 2 * B + M + T(3));
    Record r = rec(A, 3, 1);
    struct covrad_ess_template got {
    };
    ASSERT_EQ(covrad_cache_get_template(c, &r, &got), 0);
    EXPECT_EQ(got.length, 3u);
    EXPECT_EQ(bytes(got.octets, got.length), std::string(3, '\xbb'));
    check(c);
    // The octets outlive the binding that brought them.
    Sel lab = ssid_sel("lab");
    covrad_cache_remove(c, &lab);
    // The binding of A still refers to the shared template, so removing lab, which brought the
    // newer octets, must not bring the old ones back.
    ASSERT_EQ(covrad_cache_get_template(c, &r, &got), 0);
    EXPECT_EQ(bytes(got.octets, got.length), std::string(3, '\xbb'));
    // Same octets again: nothing changes.
    ASSERT_EQ(add(rec(lab, 3, 1), &newer), 0);
    EXPECT_EQ(c->memory, 2 * I + 2 * B + M + T(3));
    check(c);
    covrad_cache_remove(c, &A);
    covrad_cache_remove(c, &lab);
    EXPECT_EQ(covrad_cache_get_template(c, &r, &got), -1);
}

// A budget counted in bytes bounds the cache whatever arrives: spoofed
// clients each adding an index stay within 64 KiB.
TEST_F(Cache, ManyClientsStayWithinTheLimit)
{
    constexpr uint32_t limit = 64 * 1024;
    covrad_cache_set_limit(c, limit);
    uint32_t most = 0;
    for (uint32_t i = 0; i < 100000; i++) {
        char m[32];
        // The counter is spread over three octets, so each client has its own address: 100000
        // would be 01:86:a0 in the middle.
        snprintf(m, sizeof(m), "02:%02x:%02x:%02x:00:01", i >> 16 & 0xff, i >> 8 & 0xff,
                 i & 0xff);
        // Frame input adds index-only entries; every tenth client gets a
        // binding of its own service with a full template.
        Record r = rec(mac_sel(m), i % 10 ? 0 : 3, (uint8_t)(i % 251));
        auto t = tpl_of(r.covraServiceId[0], 128);
        ASSERT_EQ(covrad_cache_add_index(c, &r, &t), 0);
        // Tested after every single add, since the eviction has to happen within the call and not
        // wait for a sweep.
        ASSERT_LE(c->memory, limit);
        most = std::max(most, c->memory);
        if (i % 9973 == 0)
            check(c);
    }
    // The bound would also hold for a cache that kept next to nothing, so this asks that it really
    // filled to within 1 KiB of the limit.
    EXPECT_GT(most, limit - 1024);
    EXPECT_LE(c->index_pool->info.memUsedObjects, limit / COVRAD_CACHE_INDEX_CHARGE);
    check(c);
}

// Random installs, removals, lookups, sweeps and limits over a small key
// space, so that selectors, triggers, masks and templates collide.
TEST_F(Cache, RandomSequencesKeepTheAccounts)
{
    // The seed is fixed and the standard defines the output of mt19937, so a failing step number
    // can be reproduced. Taking a remainder avoids the library distributions, whose results differ
    // between implementations.
    std::mt19937 rng(20240652);
    auto pick = [&](unsigned n) { return (unsigned)(rng() % n); };
    const char *bases[] = {"00:11:22:33:44:55", "00:11:22:33:44:66", "00:11:22:77:44:55",
                           "02:00:00:00:00:01", "02:00:00:00:00:02"};
    const char *masks[] = {"ff:ff:ff:ff:ff:ff", "ff:ff:ff:00:00:00", "ff:ff:00:00:00:00",
                           "00:00:00:00:00:00"};
    const char *ssids[] = {"", "lab", "x", "guest"};
    auto random_sel = [&]() -> Sel {
        // Of 20 draws about 10 are MAC selectors, 7 SSIDs, 2 global and 1 uuid, so the refused and
        // remove-all paths come up without dominating.
        unsigned k = pick(20);
        if (k < 10)
            return mac_sel(bases[pick(5)], masks[pick(4)]);
        if (k < 17)
            return ssid_sel(ssids[pick(4)]);
        if (k < 19)
            return global_sel();
        return uuid_sel((uint8_t)pick(3));
    };
    uint32_t limits[] = {0, 400, 2000, 100000, UINT32_MAX};
    int64_t ms = 1000 * 1000;
    size_t refused = 0, added = 0, hits = 0;
    for (int step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        unsigned op = pick(100);
        if (op < 50) {
            Sel s = random_sel();
            Sel t = random_sel();
            // A third of the installs name a trigger that is drawn at random and may not be in the
            // cache, which is why ENOENT is accepted below next to EINVAL.
            bool triggered = pick(3) == 0;
            uint8_t service = (uint8_t)pick(4);
            Record r = rec(s, pick(4), service, pick(6), triggered ? &t : nullptr, pick(100));
            // Lengths of 0, 5 or 10 with two fills over four services make installs keep replacing
            // the octets of templates that are in use.
            auto tpl = tpl_of(service, pick(3) * 5, (uint8_t)pick(2));
            int rc = covrad_cache_add_index(c, &r, &tpl);
            if (rc < 0) {
                EXPECT_TRUE(errno == EINVAL || errno == ENOENT) << errno;
                refused++;
            } else {
                added++;
            }
        } else if (op < 60) {
            Sel s = random_sel();
            covrad_cache_remove(c, &s);
        } else if (op < 80) {
            Sel s = pick(2) ? mac_sel(bases[pick(5)], "00:00:00:00:00:00") : random_sel();
            hits += lookup(s);
            for (const Record &r : found) {
                const Sel &k = r.covraIndexTable;
                if (s.covraIndexType == COVRA_INDEX_MAC) {
                    ASSERT_EQ(k.covraIndexType, (uint32_t)COVRA_INDEX_MAC);
                    // This also requires the stored address to be masked already:
                    // 00:11:22:33:44:55 installed with ff:ff:ff:00:00:00 must read back as
                    // 00:11:22:00:00:00, or the comparison fails.
                    for (int b = 0; b < 6; b++)
                        EXPECT_EQ(s.vevirAREIndex.vevirAREAddress[b] &
                                      k.vevirAREIndex.vevirAREMask[b],
                                  k.vevirAREIndex.vevirAREAddress[b]);
                } else if (s.covraIndexType == COVRA_INDEX_SSID) {
                    ASSERT_EQ(k.covraIndexType, (uint32_t)COVRA_INDEX_SSID);
                    uint8_t len = k.covraSSIDIndex.covraSSIDLength;
                    EXPECT_TRUE(len == 0 || memcmp(&k.covraSSIDIndex, &s.covraSSIDIndex, 33) == 0);
                }
            }
        } else if (op < 95) {
            // Most steps are below 20 ms, so a sweep can stop partway and leave its cursor for
            // later removals to disturb. One in four may jump up to 5 s, enough to expire the
            // lifetimes of 0 to 5 s.
            ms += pick(4) == 0 ? pick(5000) : pick(20);
            at(ms / 1000, ms % 1000);
            covrad_cache_sweep(c);
        } else if (op < 98) {
            covrad_cache_set_limit(c, limits[pick(5)]);
        } else {
            Record r = rec(random_sel(), 3, (uint8_t)pick(4));
            struct covrad_ess_template t {
            };
            if (covrad_cache_get_template(c, &r, &t) == 0) {
                EXPECT_EQ(t.service_id[0], r.covraServiceId[0]);
                EXPECT_LE(t.length, COVRAD_ESS_TEMPLATE_MAX);
            }
        }
        EXPECT_LE(c->memory, c->limit);
        check(c);
        // A failed ASSERT inside check() only leaves that function, so the loop has to be ended
        // here. Otherwise one broken state would be reported again at each later step.
        if (HasFailure())
            break;
    }
    // The sequence did reach the paths it is meant to test.
    EXPECT_GT(refused, 100u);
    EXPECT_GT(added, 1000u);
    EXPECT_GT(hits, 100u);
}

} // namespace
