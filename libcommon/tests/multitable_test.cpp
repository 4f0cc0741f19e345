/*
 * Checks an intrusive hash table that groups elements of equal key, largely by driving it next to
 * a std::multimap that serves as the expected state. In the parameterised fixture the helpers look
 * up the model, call the table, compare the return value and change the model to match; check()
 * then compares the two as a whole. Elements belong to the tests and the table links them in
 * place, so they must stay at their address while linked. The remaining tests use small fixed
 * groups for order, counts, sorting, release callbacks and text keys.
 */
#include "libcommon/cmultitable.h"
#include "libcommon/multitable.h"

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

// The link is embedded, so the table allocates nothing per element here and finds the key by its
// distance from the link.
struct item {
    int id;
    int rank; // sort key; not unique, so ties happen
    struct cmultitable_link link;
    uint32_t key;
};

constexpr int link_offset = offsetof(item, link);
// Measured from the link, not from the start of the element. A key lying before the link would
// give a negative value, hence the int casts before subtracting.
constexpr int key_offset = int(offsetof(item, key)) - link_offset;

// Passes null through, so a lookup that found nothing compares directly with a null model pointer.
item *of(struct multitable_link *l)
{
    return l ? container_of(cmultitable_of(l), item, link) : nullptr;
}

// Negative when a sorts first, zero on a tie. Subtracting cannot overflow with the ranks used
// here, which run from 0 to 10.
int by_rank(const void *a, const void *b)
{
    return static_cast<const item *>(a)->rank - static_cast<const item *>(b)->rank;
}

// With one hash value for all keys, groups can be told apart only by comparing the keys
// themselves.
uint32_t collide_all(const void *, size_t, uint32_t)
{
    return 7;
}

struct released {
    std::vector<item *> items;
};

// By the time the callback runs the element must be fully detached: no head mark and a ring of its
// own. Otherwise a callback that frees its element would leave neighbours pointing at freed
// memory.
void release_item(void *ctx, void *element)
{
    auto r = static_cast<released *>(ctx);
    auto it = static_cast<item *>(element);
    EXPECT_FALSE(multitable_is_head(&it->link._link));
    EXPECT_TRUE(list_isempty(&it->link._link._group));
    r->items.push_back(it);
}

// Parameters: counted variant, every key colliding.
class MultitableModel : public ::testing::TestWithParam<std::tuple<bool, bool>>
{
  protected:
    void SetUp() override
    {
        counted = std::get<0>(GetParam());
        // A copy, so the shared defaults stay as they are for the other tests.
        struct hashtable_options o = hashtable_fixed_options;
        o.min_exp = 3;
        o.release_context = &rel;
        o.release_ctx = release_item;
        if (std::get<1>(GetParam()))
            o.hashfun = collide_all;
        mt = multitable_create(4, key_offset, link_offset, false, false, &o);
        ASSERT_NE(mt, nullptr);
    }
    // Runs before the fixture's members are destroyed. Deleting the table releases what is still
    // linked, and that callback writes to rel and reads the items.
    void TearDown() override { multitable_delete(mt); }

    item *make(uint32_t key, int rank = 0)
    {
        // Each item has its own allocation because the table and the model keep raw pointers,
        // which must survive growth of the vector. Removed items stay in the vector too, so later
        // random picks also hit elements that are not in the table.
        items.push_back(std::make_unique<item>());
        item *it = items.back().get();
        it->id = int(items.size());
        it->rank = rank;
        it->key = key;
        cmultitable_link_init(&it->link);
        return it;
    }

    size_t group_size(uint32_t key) { return model.count(key); }

    // Takes a fresh element. The plain call returns the previous head, or null for a new group;
    // the counted call returns the new group size. The model is updated last, so a group of 2 is
    // still counted as 2 here and 3 is expected.
    void insert(item *it)
    {
        auto range = model.equal_range(it->key);
        item *prev = range.first == range.second ? nullptr : range.first->second;
        if (counted) {
            EXPECT_EQ(cmultitable_insert(mt, &it->link), group_size(it->key) + 1);
        } else {
            EXPECT_EQ(of(multitable_insert(mt, &it->link._link)), prev);
        }
        // The hint matters: emplace_hint places the entry just before the given position, while a
        // plain emplace would put it behind the equal keys.
        model.emplace_hint(range.first, it->key, it); // in front of its group
    }
    // Unlike insert, the plain call returns the head after the operation, which is the element
    // itself when the group was empty.
    void append(item *it)
    {
        auto range = model.equal_range(it->key);
        item *head = range.first == range.second ? it : range.first->second;
        if (counted) {
            EXPECT_EQ(cmultitable_append(mt, &it->link), group_size(it->key) + 1);
        } else {
            EXPECT_EQ(of(multitable_append(mt, &it->link._link)), head);
        }
        model.emplace(it->key, it); // behind its group
    }
    // Equal keys are told apart by pointer. The model is changed first, so the expected count is
    // what remains. The counted call gives 0 both for an absent element and for the last of its
    // group; check() tells these apart through the totals.
    void remove(item *it)
    {
        auto range = model.equal_range(it->key);
        auto pos = range.first;
        while (pos != range.second && pos->second != it)
            ++pos;
        bool in = pos != range.second;
        if (in)
            model.erase(pos);
        if (counted) {
            EXPECT_EQ(cmultitable_remove(mt, &it->link), in ? group_size(it->key) : 0u);
        } else {
            EXPECT_EQ(multitable_remove(mt, &it->link._link), in ? 1 : 0);
        }
    }
    // Any member stands for its whole group, but an element outside the table must remove nothing
    // even if a group with its key exists.
    void remove_group(item *it)
    {
        auto range = model.equal_range(it->key);
        bool in = false;
        for (auto p = range.first; p != range.second; ++p)
            in |= p->second == it;
        // Taken before the erase, which would make the size 0.
        size_t n = in ? group_size(it->key) : 0;
        if (in)
            model.erase(it->key);
        EXPECT_EQ(multitable_remove_group(mt, &it->link._link), n);
    }
    // Sorting is tried only for elements in the table. The returned link must be the new head,
    // from which the ring is walked to learn the resulting order.
    void sort(item *it)
    {
        auto range = model.equal_range(it->key);
        bool in = false;
        std::vector<item *> group;
        for (auto p = range.first; p != range.second; ++p) {
            in |= p->second == it;
            group.push_back(p->second);
        }
        if (!in)
            return;
        struct multitable_link *head = counted ? &cmultitable_sort(mt, &it->link, by_rank)->_link
                                               : multitable_sort(mt, &it->link._link, by_rank);
        // Equal ranks may come out in any order: take the table's order as the
        // new model order after checking it is sorted and the same elements.
        std::vector<item *> got;
        // The end test comes after the step because the ring has no null end: the head is
        // collected first, and meeting it again ends the walk.
        for (struct multitable_link *l = head;;) {
            got.push_back(of(l));
            l = of_node(l->_group._next);
            if (l == head)
                break;
        }
        // Compares the elements without regard to order, so one that was lost, duplicated or taken
        // from another group shows up before the ranks are looked at.
        ASSERT_EQ(std::multiset<item *>(got.begin(), got.end()),
                  std::multiset<item *>(group.begin(), group.end()));
        for (size_t i = 1; i < got.size(); i++)
            ASSERT_LE(got[i - 1]->rank, got[i]->rank);
        // Equal keys keep their insertion order in a multimap, so emplacing in ring order
        // reproduces the sorted group with its new head in front.
        model.erase(it->key);
        for (item *g : got)
            model.emplace(g->key, g);
    }

    static struct multitable_link *of_node(struct list *n)
    {
        return container_of(n, struct multitable_link, _group);
    }

    // The groups, their order and heads, the counts and the iteration all
    // agree with the model.
    void check()
    {
        ASSERT_EQ(multitable_count(mt), model.size());
        std::map<uint32_t, std::vector<item *>> groups;
        for (auto &[k, it] : model)
            groups[k].push_back(it);
        // The underlying hash table holds one entry per group, its head. Five elements under two
        // keys give a multitable count of 5 and a table count of 2.
        ASSERT_EQ(hashtable_count(&mt->table), groups.size());
        for (auto &[k, g] : groups) {
            struct multitable_link *head = multitable_find(mt, &k);
            ASSERT_EQ(of(head), g.front());
            ASSERT_TRUE(multitable_is_head(head));
            if (counted) {
                ASSERT_EQ(cmultitable_of(head)->_count, g.size());
            }
            struct multitable_link *l = head;
            // Follows the ring for as many steps as the group has elements, so afterwards l must
            // be back at the head. A shorter ring fails earlier, when the head turns up at a
            // position above 0.
            for (size_t i = 0; i < g.size(); i++, l = of_node(l->_group._next)) {
                ASSERT_EQ(of(l), g[i]) << "key " << k << " position " << i;
                ASSERT_EQ(multitable_is_head(l), i == 0);
                ASSERT_EQ(multitable_group_head(l), head);
            }
            ASSERT_EQ(l, head) << "ring longer than its group";
        }
        // Iteration: every element once, each group contiguous from its head.
        std::vector<item *> seen;
        for (struct multitable_link *l = multitable_first(mt); l; l = multitable_next(mt, l)) {
            seen.push_back(of(l));
            // Stops an iteration that runs in a circle, which would otherwise never end.
            ASSERT_LE(seen.size(), model.size());
        }
        ASSERT_EQ(seen.size(), model.size());
        // The order of the groups is free, but each must start with its head and run through
        // without a gap. So i jumps by whole groups: after a group of 3 at position 0 the next
        // head is expected at 3.
        for (size_t i = 0; i < seen.size();) {
            auto &g = groups[seen[i]->key];
            for (size_t j = 0; j < g.size(); j++)
                ASSERT_EQ(seen[i + j], g[j]);
            i += g.size();
        }
    }

    bool counted = false;
    struct multitable *mt = nullptr;
    released rel;
    std::vector<std::unique_ptr<item>> items;
    std::multimap<uint32_t, item *> model;
};

TEST_P(MultitableModel, RandomOperationsThroughDoublings)
{
    // Fixed seeds make a failing step number reproducible.
    std::mt19937 rng(counted ? 3 : 4);
    uint32_t initial = mt->table.size;
    // With every key colliding each operation walks one long chain: fewer keys.
    bool collide = std::get<1>(GetParam());
    for (int step = 0; step < 4000; step++) {
        uint32_t key = rng() % (collide ? 60 : 200);
        // Picks among all items made so far, linked or not, so removals also exercise the path for
        // absent elements.
        item *any = items.empty() ? nullptr : items[rng() % items.size()].get();
        // Of 12 outcomes six add an element, two remove one, one may remove a group, one sorts and
        // two look up a key. Additions outweigh removals, so the table grows.
        switch (rng() % 12) {
        case 0 ... 2:
            insert(make(key, int(rng() % 5)));
            break;
        case 3 ... 5:
            append(make(key, int(rng() % 5)));
            break;
        case 6 ... 7:
            if (any)
                remove(any);
            break;
        case 8:
            // Passes about once in 48 steps, which leaves groups time to grow between removals.
            if (any && rng() % 4 == 0)
                remove_group(any);
            break;
        case 9:
            if (any)
                sort(any);
            break;
        default: {
            auto range = model.equal_range(key);
            item *head = range.first == range.second ? nullptr : range.first->second;
            EXPECT_EQ(of(multitable_find(mt, &key)), head);
        }
        }
        // A fatal assertion inside check() returns only from check(), so without this wrapper the
        // loop would run on with a table already known to differ.
        ASSERT_NO_FATAL_FAILURE(check()) << "step " << step;
    }
    EXPECT_GE(mt->table.size, initial * 4) << "the heads should have grown the table";

    // Locked iteration mid-migration, with finds of every key on the way.
    while (mt->table.progress == mt->table.size / 2)
        insert(make(1000 + uint32_t(items.size())));
    {
        // The loop above ended with a migration under way. While the guard is held, lookups must
        // not move it on, as entries shifting between buckets could make the iteration skip or
        // repeat some; the progress value is compared afterwards.
        hashtable_lock_guard lock(&mt->table);
        uint32_t progress = mt->table.progress;
        size_t n = 0;
        for (struct multitable_link *l = multitable_first(mt); l; l = multitable_next(mt, l)) {
            n++;
            for (auto &[k, it] : model)
                ASSERT_NE(multitable_find(mt, &k), nullptr);
        }
        EXPECT_EQ(n, model.size());
        EXPECT_EQ(mt->table.progress, progress);
    }

    std::set<item *> expect;
    for (auto &[k, it] : model)
        expect.insert(it);
    multitable_clear(mt);
    // The plain number is needed beside the set comparison, since a set would hide an element
    // released twice.
    EXPECT_EQ(rel.items.size(), expect.size());
    EXPECT_EQ(std::set<item *>(rel.items.begin(), rel.items.end()), expect);
    EXPECT_EQ(multitable_count(mt), 0u);
    EXPECT_EQ(multitable_first(mt), nullptr);
    model.clear();
}

// Two Boolean parameters combine to four runs, with names such as CountedAllCollide and
// PlainSeeded.
INSTANTIATE_TEST_SUITE_P(Variants, MultitableModel,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "Counted" : "Plain") +
                                    (std::get<1>(info.param) ? "AllCollide" : "Seeded");
                         });

// Four elements that share key 42 and have ranks 10, 9, 8 and 7, so inserting them by index gives
// the reverse of the sorted order. Nothing is linked until a test does it.
class Multitable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        struct hashtable_options o = hashtable_fixed_options;
        o.release_context = &rel;
        o.release_ctx = release_item;
        mt = multitable_create(4, key_offset, link_offset, false, false, &o);
        ASSERT_NE(mt, nullptr);
        for (int i = 0; i < 4; i++) {
            it[i].id = i;
            it[i].key = 42;
            it[i].rank = 10 - i;
            cmultitable_link_init(&it[i].link);
        }
    }
    void TearDown() override { multitable_delete(mt); }
    struct multitable_link *l(int i) { return &it[i].link._link; }

    struct multitable *mt = nullptr;
    released rel;
    item it[4];
};

TEST_F(Multitable, InsertAppendOrderAndHeadRemoval)
{
    // A, then B inserted as head, then C appended: B, A, C.
    EXPECT_EQ(multitable_insert(mt, l(0)), nullptr);
    EXPECT_EQ(multitable_insert(mt, l(1)), l(0));
    EXPECT_EQ(multitable_append(mt, l(2)), l(1));
    EXPECT_EQ(multitable_count(mt), 3u);
    std::vector<int> order;
    for (auto p = multitable_first(mt); p; p = multitable_next(mt, p))
        order.push_back(of(p)->id);
    EXPECT_EQ(order, (std::vector<int>{1, 0, 2}));

    // Removing the head must promote the next member and keep the group reachable by its key.
    EXPECT_EQ(multitable_remove(mt, l(1)), 1);
    uint32_t key = 42;
    EXPECT_EQ(multitable_find(mt, &key), l(0));
    // The removed element still carries key 42, so asking for its head finds the group it has
    // left.
    EXPECT_EQ(multitable_head(mt, l(1)), l(0));
    EXPECT_EQ(multitable_remove(mt, l(1)), 0) << "no longer in a group";
    EXPECT_EQ(multitable_count(mt), 2u);
    EXPECT_EQ(multitable_remove(mt, l(0)), 1);
    EXPECT_EQ(multitable_remove(mt, l(2)), 1);
    EXPECT_EQ(multitable_find(mt, &key), nullptr);
    EXPECT_EQ(multitable_count(mt), 0u);
}

TEST_F(Multitable, RemoveGroupFromMemberCallsNoRelease)
{
    for (int i = 0; i < 3; i++)
        multitable_append(mt, l(i));
    it[3].key = 7;
    multitable_insert(mt, l(3));
    EXPECT_EQ(multitable_remove_group(mt, l(2)), 3u);
    EXPECT_EQ(multitable_count(mt), 1u);
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(multitable_is_head(l(i)));
        EXPECT_TRUE(list_isempty(&l(i)->_group));
    }
    // The links were reset by the group removal, so a second attempt through another former member
    // finds nothing.
    EXPECT_EQ(multitable_remove_group(mt, l(1)), 0u);
    EXPECT_TRUE(rel.items.empty());
    multitable_clear(mt);
    // Only the element that was still linked reaches the callback, and it does so through the
    // clear.
    EXPECT_EQ(rel.items, (std::vector<item *>{&it[3]}));
}

TEST_F(Multitable, CountedGroupSizes)
{
    EXPECT_EQ(cmultitable_insert(mt, &it[0].link), 1u);
    EXPECT_EQ(cmultitable_append(mt, &it[1].link), 2u);
    EXPECT_EQ(cmultitable_insert(mt, &it[2].link), 3u);
    // The group's count is read from its head, so it has to move along whenever the head changes:
    // it[2] holds 3 here, and once it is removed it[0] must hold 2.
    EXPECT_EQ(it[2].link._count, 3u);
    EXPECT_EQ(cmultitable_remove(mt, &it[2].link), 2u) << "head removed";
    EXPECT_EQ(it[0].link._count, 2u);
    EXPECT_EQ(cmultitable_remove(mt, &it[1].link), 1u) << "member removed";
    EXPECT_EQ(cmultitable_remove(mt, &it[1].link), 0u) << "not in the table";
    EXPECT_EQ(cmultitable_remove(mt, &it[0].link), 0u) << "last one";
    EXPECT_EQ(multitable_count(mt), 0u);
}

TEST_F(Multitable, CountedSortPromotesSmallestMemberAndKeepsCount)
{
    // Ranks 10, 9, 8, 7 appended in order: the smallest is the last member.
    for (int i = 0; i < 4; i++)
        cmultitable_append(mt, &it[i].link);
    // Sorting is asked for through a middle member, and still covers the whole group.
    struct cmultitable_link *head = cmultitable_sort(mt, &it[1].link, by_rank);
    EXPECT_EQ(head, &it[3].link);
    EXPECT_EQ(head->_count, 4u);
    uint32_t key = 42;
    EXPECT_EQ(multitable_find(mt, &key), l(3));
    std::vector<int> ranks;
    for (auto p = multitable_first(mt); p; p = multitable_next(mt, p))
        ranks.push_back(of(p)->rank);
    EXPECT_EQ(ranks, (std::vector<int>{7, 8, 9, 10}));
    EXPECT_EQ(cmultitable_remove(mt, &it[3].link), 3u);
    // A lone element sorts to itself.
    item lone{};
    lone.key = 5;
    cmultitable_link_init(&lone.link);
    cmultitable_insert(mt, &lone.link);
    EXPECT_EQ(cmultitable_sort(mt, &lone.link, by_rank), &lone.link);
    EXPECT_EQ(lone.link._count, 1u);
    // lone lives on this function's stack, so it must be unlinked before the test ends; TearDown
    // would otherwise release an element that no longer exists.
    EXPECT_EQ(cmultitable_remove(mt, &lone.link), 0u);
}

// Inserts and appends from a release callback are refused while clearing.
struct refusing {
    struct multitable *mt;
    item *late;
    int released = 0;
    // This and the pointer below start with values that a refused call does not return, so 0 and
    // null afterwards prove that the callback really ran and stored its results.
    uint32_t late_count = 99;
    struct multitable_link *late_head = reinterpret_cast<struct multitable_link *>(1);
};

TEST(MultitableClear, ReleasesEveryElementAndRefusesInserts)
{
    static refusing ctx;
    struct hashtable_options o = hashtable_fixed_options;
    o.release_context = &ctx;
    // A lambda without captures converts to the C function pointer; its state arrives through the
    // context argument instead.
    o.release_ctx = [](void *c, void *) {
        auto r = static_cast<refusing *>(c);
        // Tries on the first release only, when the other 29 elements have not been released yet.
        if (r->released++ == 0) {
            r->late_head = multitable_append(r->mt, &r->late->link._link);
            r->late_count = cmultitable_insert(r->mt, &r->late->link);
        }
    };
    ctx.mt = multitable_create(4, key_offset, link_offset, false, false, &o);
    // Sized once and never resized, because the table points into the vector's storage.
    std::vector<item> items(30);
    for (int i = 0; i < 30; i++) {
        // Gives keys 0 to 3 in groups of 8, 8, 7 and 7, so the clear has to walk members as well
        // as heads.
        items[i].key = uint32_t(i % 4);
        cmultitable_link_init(&items[i].link);
        cmultitable_append(ctx.mt, &items[i].link);
    }
    item late{};
    late.key = 99;
    cmultitable_link_init(&late.link);
    ctx.late = &late;
    // Deleting releases the elements first, with ctx.mt still usable inside the callback; after
    // this call the pointer is dead.
    multitable_delete(ctx.mt);
    EXPECT_EQ(ctx.released, 30);
    EXPECT_EQ(ctx.late_head, nullptr);
    EXPECT_EQ(ctx.late_count, 0u);
    EXPECT_FALSE(multitable_is_head(&late.link._link));
}

TEST(MultitableStrings, GroupsByText)
{
    struct named {
        struct multitable_link link;
        char name[8];
    };
    // The link is the first member, so the key's offset from the link equals its offset in the
    // struct.
    struct multitable *mt = multitable_create(0, offsetof(named, name), 0, true, true, nullptr);
    ASSERT_NE(mt, nullptr);
    named n[3] = {};
    const char *names[] = {"wlan0", "wlan0", "eth0"};
    for (int i = 0; i < 3; i++) {
        strcpy(n[i].name, names[i]);
        multitable_link_init(&n[i].link);
        multitable_append(mt, &n[i].link);
    }
    // The literal and the two arrays lie at different addresses, so the match must come from the
    // text. The first one appended stays head.
    EXPECT_EQ(multitable_find(mt, "wlan0"), &n[0].link);
    EXPECT_EQ(multitable_next(mt, &n[0].link), &n[1].link);
    EXPECT_EQ(hashtable_count(&mt->table), 2u);
    multitable_delete(mt);
}

} // namespace
