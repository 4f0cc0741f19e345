/*
 * Exercises an intrusive hash table, whose links sit inside the caller's elements, and above all
 * its growth by doubling, after which old buckets move over one at a time during later inserts and
 * removals. A parameterised fixture applies the same operations to the table and to a
 * std::unordered_map, once with a seeded hash and once with a hash that is the same for each key,
 * while check_table walks the raw buckets. The other tests cover replacement, rejected options,
 * release callbacks, string keys, several links per element, assembled keys and lock misuse.
 * Elements belong to the tests and must stay alive as long as the table links them.
 */
#include "libcommon/hashtable.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

using key6 = std::array<uint8_t, 6>;

// The key lies before the link, so the key offset is negative.
struct elem {
    key6 key;
    struct hashlink link;
    int id;
};

// Distance from the link to the key. Both offsets are cast before subtracting because offsetof is
// unsigned; with 8-byte pointers the key at 0 and the link at 8 give -8.
constexpr int key_offset = int(offsetof(elem, key)) - int(offsetof(elem, link));

// Null passes through, so the result of a failed lookup can be compared directly with the model's
// nullptr.
elem *of(struct hashlink *l)
{
    return l ? container_of(l, elem, link) : nullptr;
}

// The standard library has no std::hash for std::array. This one serves the model alone, so it
// need not match the hash the table uses.
struct key6_hash {
    size_t operator()(const key6 &k) const { return hash_fnv1a(k.data(), k.size(), 0); }
};

// Puts all keys into one chain, so that lookups depend on comparing keys. The link still changes
// bucket on a doubling: the low bits give bucket 26 of 64, then bucket 90 of 128.
uint32_t collide_all(const void *, size_t, uint32_t)
{
    return 0x5a5a5a5a;
}

// Checks every link against the table's invariants: it lies in its new bucket,
// or in its old bucket while that bucket has not been moved; the chains hold
// exactly `curfill` links, and iteration sees each of them once.
void check_table(const struct hashtable *t)
{
    // progress counts the old buckets already moved, and size / 2 is how many old buckets there
    // were. When the two are equal, no migration is pending.
    bool mig = t->progress < t->size / 2;
    uint32_t n = 0;
    std::set<const struct hashlink *> seen;
    for (uint32_t b = 0; b < t->size; b++) {
        for (const struct hashlink *l = t->buckets[b]; l; l = l->next) {
            uint32_t nb = l->hash & (t->size - 1);
            uint32_t ob = l->hash & (t->size / 2 - 1);
            // With 128 buckets, a hash ending in 0x5a belongs in bucket 90 and came from bucket
            // 26. It may stay in 26 while progress is at most 26; from 27 on only 90 is right. A
            // failed ASSERT merely returns from this function, so callers wrap it in
            // ASSERT_NO_FATAL_FAILURE to stop as well.
            ASSERT_TRUE(b == nb || (mig && b == ob && b >= t->progress))
                << "link in bucket " << b << " new " << nb << " old " << ob;
            // This also ends the walk if a chain loops back on itself, since the repeated link is
            // already in the set.
            ASSERT_TRUE(seen.insert(l).second) << "link twice in the chains";
            n++;
        }
    }
    ASSERT_EQ(n, t->curfill);
    uint32_t visited = 0;
    for (const struct hashlink *l = hashtable_first(t); l; l = hashtable_next(t, l)) {
        ASSERT_TRUE(seen.count(l));
        ASSERT_LE(++visited, n) << "iteration does not end";
    }
    ASSERT_EQ(visited, n);
}

// Carries orders into the release callback and results out of it. remove_also and insert_also are
// one-shot requests, which the callback carries out from inside the table's own release and then
// clears.
struct release_log {
    std::vector<elem *> released;
    struct hashtable *table = nullptr;
    elem *remove_also = nullptr;
    elem *insert_also = nullptr;
    // Starts as a non-null marker, so that finding nullptr later proves the callback's insert
    // really ran and returned null.
    struct hashlink *insert_result = reinterpret_cast<struct hashlink *>(1);
};

// The element argument is the start of the elem, not its link: the table subtracts the link offset
// it was given at creation.
void release_with_ctx(void *ctx, void *element)
{
    auto log = static_cast<release_log *>(ctx);
    auto e = static_cast<elem *>(element);
    EXPECT_FALSE(hashlink_used(&e->link)) << "released while linked";
    log->released.push_back(e);
    // An element being released is already unlinked, so removing it would return 0 instead of the
    // expected 1. The request then waits for the next callback.
    if (log->remove_also && log->remove_also != e) {
        EXPECT_EQ(hashtable_remove(log->table, &log->remove_also->link), 1);
        log->remove_also = nullptr;
    }
    if (log->insert_also) {
        log->insert_result = hashtable_insert(log->table, &log->insert_also->link);
        log->insert_also = nullptr;
    }
}

// Elements with stable addresses, keys drawn from a small universe so that
// equal keys, replacements and misses all happen.
struct pool {
    std::vector<std::unique_ptr<elem>> all;
    elem *make(const key6 &k)
    {
        // Growing the vector moves the unique_ptrs but not the elems, so links held by the table
        // stay valid. Replaced and removed elements are kept too, which lets tests try to remove
        // them again.
        all.push_back(std::make_unique<elem>());
        elem *e = all.back().get();
        e->key = k;
        hashlink_init(&e->link);
        e->id = int(all.size());
        return e;
    }
};

// The first four bytes hold v, so different values give different keys. The last byte is v * 7 cut
// to 8 bits: 40 gives 280, stored as 24.
key6 key_of(uint32_t v)
{
    key6 k{};
    memcpy(k.data(), &v, 4);
    k[5] = uint8_t(v * 7);
    return k;
}

// Runs each operation on the table and on the model and compares the outcomes. The parameter
// selects the hash: true makes all keys collide.
class HashtableModel : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        struct hashtable_options o = hashtable_fixed_options;
        // Exponent 6 means the table starts with 64 buckets. The counts expected by the migration
        // tests rest on this value.
        o.min_exp = 6;
        o.seed = 12345;
        o.release_context = &log;
        o.release_ctx = release_with_ctx;
        if (GetParam())
            o.hashfun = collide_all;
        // Six-byte keys with no stride. The link offset lets the table turn a link back into the
        // elem it passes to the release callback.
        table = hashtable_create(6, 0, key_offset, offsetof(elem, link), false, false, &o);
        ASSERT_NE(table, nullptr);
        log.table = table;
    }
    // Runs before the members are destroyed, which matters because elements still linked are
    // released through log at this point.
    void TearDown() override { hashtable_delete(table); }

    // Looks up the model before updating it, because the table must return the element that the
    // new one displaces, or null for a new key.
    void insert(elem *e)
    {
        auto it = model.find(e->key);
        elem *expect = it == model.end() ? nullptr : it->second;
        EXPECT_EQ(of(hashtable_insert(table, &e->link)), expect);
        if (expect) {
            EXPECT_FALSE(hashlink_used(&expect->link));
        }
        model[e->key] = e;
    }
    // An equal key is not enough: e may have been replaced by another element with the same key,
    // and then the table must return 0 and keep that one. count comes first because operator[]
    // would add a null entry for a missing key.
    void remove(elem *e)
    {
        bool in = model.count(e->key) && model[e->key] == e;
        EXPECT_EQ(hashtable_remove(table, &e->link), in ? 1 : 0);
        if (in)
            model.erase(e->key);
    }
    void find(const key6 &k)
    {
        auto it = model.find(k);
        EXPECT_EQ(of(hashtable_find(table, k.data())), it == model.end() ? nullptr : it->second);
    }

    struct hashtable *table = nullptr;
    release_log log;
    pool elems;
    // For each key, the element the table should hold now.
    std::unordered_map<key6, elem *, key6_hash> model;
};

TEST_P(HashtableModel, RandomOperationsThroughDoublings)
{
    std::mt19937 rng(GetParam() ? 11 : 10);
    // With colliding hashes each lookup walks one long chain, so fewer keys are used. Fewer
    // distinct keys also mean fewer doublings, hence the lower minimum at the end.
    const uint32_t universe = GetParam() ? 300 : 3000;
    uint32_t doublings = 0, last_size = table->size;
    for (int step = 0; step < 6000; step++) {
        // Half of the steps insert, a fifth remove and the rest find, which keeps the table
        // growing.
        int op = int(rng() % 10);
        if (op < 5) {
            insert(elems.make(key_of(rng() % universe)));
        } else if (op < 7 && !elems.all.empty()) {
            // Picks among all elements ever made, so many attempts hit one already removed or
            // replaced and must return 0.
            remove(elems.all[rng() % elems.all.size()].get());
        } else {
            find(key_of(rng() % universe));
        }
        ASSERT_EQ(hashtable_count(table), model.size());
        if (table->size != last_size) {
            doublings++;
            last_size = table->size;
        }
        // Checked after each step, so that a broken chain is reported at the operation that caused
        // it.
        ASSERT_NO_FATAL_FAILURE(check_table(table)) << "step " << step;
    }
    EXPECT_GE(doublings, GetParam() ? 2u : 4u);
    for (auto &[k, e] : model)
        ASSERT_EQ(of(hashtable_find(table, k.data())), e);
}

TEST_P(HashtableModel, FirstDoublingAndWholeMigration)
{
    // 48 elements are three quarters of 64 buckets, the most the table holds before it doubles;
    // the 49th insert sets that off.
    for (uint32_t i = 0; i < 48; i++)
        insert(elems.make(key_of(i)));
    EXPECT_EQ(table->size, 64u);
    EXPECT_EQ(table->progress, 32u);
    insert(elems.make(key_of(48)));
    EXPECT_EQ(table->size, 128u);
    EXPECT_EQ(table->progress, 1u) << "old bucket 0 moves with the doubling insert";

    // 63 more inserts and removals move the rest, one bucket each; finds
    // move nothing in bulk but keep finding everything.
    for (uint32_t i = 0; i < 63; i++) {
        // Alternating keeps the count steady: 32 removals and 31 inserts take it from 49 to 48, so
        // no second doubling disturbs the progress numbers.
        if (i % 2)
            insert(elems.make(key_of(100 + i)));
        else
            remove(model.begin()->second);
        // One bucket moved with the doubling insert and one with each pass so far, this one
        // included: 2 after the first pass, 64 after the last.
        EXPECT_EQ(table->progress, 2 + i);
        for (auto &[k, e] : model)
            find(k);
        ASSERT_NO_FATAL_FAILURE(check_table(table));
    }
    EXPECT_EQ(table->progress, 64u);
    insert(elems.make(key_of(999)));
    EXPECT_EQ(table->progress, 64u) << "migration is over";
    EXPECT_EQ(table->size, 128u);
}

TEST_P(HashtableModel, LockedIterationMidMigration)
{
    // The 49th insert doubles the table and moves one bucket, and the next 11 move one each,
    // leaving 12 of 64 old buckets moved.
    for (uint32_t i = 0; i < 60; i++)
        insert(elems.make(key_of(i)));
    ASSERT_LT(table->progress, table->size / 2) << "want a migration in progress";
    uint32_t progress = table->progress;

    // Finds during a locked iteration hit old buckets but move nothing.
    {
        hashtable_lock_guard lock(table);
        std::set<elem *> seen;
        for (struct hashlink *l = hashtable_first(table); l; l = hashtable_next(table, l)) {
            ASSERT_TRUE(seen.insert(of(l)).second);
            for (auto &[k, e] : model)
                find(k);
        }
        EXPECT_EQ(seen.size(), model.size());
        EXPECT_EQ(table->progress, progress);
    }
    EXPECT_FALSE(table->locked);

    // Removing the current element after stepping past it visits every element
    // once and empties the table.
    {
        hashtable_lock_guard lock(table);
        size_t visited = 0;
        for (struct hashlink *l = hashtable_first(table), *nx; l; l = nx) {
            // The successor is fetched first, because removing l unlinks it and iteration could
            // not continue from it.
            nx = hashtable_next(table, l);
            remove(of(l));
            visited++;
        }
        EXPECT_EQ(visited, 60u);
        // Removals normally move a bucket each, but not while the table is locked: a move could
        // carry links past the iteration or bring them up twice.
        EXPECT_EQ(table->progress, progress);
    }
    EXPECT_EQ(hashtable_count(table), 0u);
    ASSERT_NO_FATAL_FAILURE(check_table(table));
}

TEST_P(HashtableModel, ClearMidMigrationReleasesEachElementOnce)
{
    // Leaves 22 of 64 old buckets moved, so the clear has to deal with a table in both layouts.
    for (uint32_t i = 0; i < 70; i++)
        insert(elems.make(key_of(i)));
    ASSERT_LT(table->progress, table->size / 2);
    // One callback removes an element that has not been released yet, another
    // tries to insert; the removed element is not released, the insert refused.
    elem *victim = nullptr;
    // Ends with victim at the last link that iteration reaches.
    for (struct hashlink *l = hashtable_first(table); l; l = hashtable_next(table, l))
        victim = of(l);
    log.remove_also = victim;
    elem *late = elems.make(key_of(5000));
    log.insert_also = late;

    hashtable_clear(table);
    // A successful insert of a new key returns null as well, so this value alone does not show a
    // refusal. The unused link and the zero count below do.
    EXPECT_EQ(log.insert_result, nullptr);
    EXPECT_FALSE(hashlink_used(&late->link));
    EXPECT_EQ(hashtable_count(table), 0u);
    // Clearing also ends the migration, as no old buckets are left to move.
    EXPECT_EQ(table->progress, table->size / 2);
    EXPECT_FALSE(hashtable_clearing(table));
    std::set<elem *> released(log.released.begin(), log.released.end());
    EXPECT_EQ(released.size(), log.released.size()) << "an element released twice";
    // 70 elements went in and the callback took one out before its release.
    EXPECT_EQ(released.size(), 69u);
    EXPECT_FALSE(released.count(victim));
    for (auto &[k, e] : model)
        EXPECT_TRUE(e == victim || released.count(e));
    // The table was emptied without going through the fixture, so the model must follow by hand.
    // Otherwise the next insert of key 1 would expect to displace an element that is gone.
    model.clear();
    ASSERT_NO_FATAL_FAILURE(check_table(table));

    // The table is usable after a clear.
    insert(elems.make(key_of(1)));
    find(key_of(1));
}

INSTANTIATE_TEST_SUITE_P(Hashes, HashtableModel, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "AllCollide" : "Seeded"; });

// Both bounds are exponents of two: (2, 2) fixes the table at 4 buckets. The caller must delete
// the result.
struct hashtable *fixed_table(int min_exp, int max_exp)
{
    struct hashtable_options o = hashtable_fixed_options;
    o.min_exp = min_exp;
    o.max_exp = max_exp;
    return hashtable_create(6, 0, key_offset, offsetof(elem, link), false, false, &o);
}

// Also pins the defaults used when no options are passed: 64 buckets at first and a limit of 2^29.
TEST(Hashtable, EqualKeyReplacesAndReturnsFirst)
{
    struct hashtable *t =
        hashtable_create(6, 0, key_offset, offsetof(elem, link), false, false, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 64u);
    EXPECT_EQ(t->maxsize, 1u << 29);
    pool p;
    elem *a = p.make(key_of(1)), *b = p.make(key_of(1));
    EXPECT_EQ(hashtable_insert(t, &a->link), nullptr);
    EXPECT_EQ(hashtable_insert(t, &b->link), &a->link);
    EXPECT_EQ(hashtable_count(t), 1u);
    EXPECT_EQ(hashtable_find(t, b->key.data()), &b->link);
    EXPECT_FALSE(hashlink_used(&a->link));
    // Removal goes by the link itself, not by its key. Were it by key, this call would take out b.
    EXPECT_EQ(hashtable_remove(t, &a->link), 0) << "a replaced element is not in the table";
    EXPECT_EQ(hashtable_count(t), 1u);
    hashtable_delete(t);
    hashtable_delete(nullptr);
}

TEST(Hashtable, ReplaceTakesPlaceAndHash)
{
    struct hashtable *t = fixed_table(2, 2);
    pool p;
    elem *a = p.make(key_of(1)), *b = p.make(key_of(1)), *c = p.make(key_of(2));
    hashtable_insert(t, &a->link);
    hashtable_replace(t, &a->link, &b->link);
    EXPECT_FALSE(hashlink_used(&a->link));
    // b has the same key as a, so the hash of a's key must be found in b's link, where later
    // lookups and moves rely on it.
    EXPECT_EQ(b->link.hash, t->hashfun(a->key.data(), 6, t->seed));
    EXPECT_EQ(hashtable_find(t, a->key.data()), &b->link);
    EXPECT_EQ(hashtable_count(t), 1u);
    hashtable_replace(t, &c->link, &a->link); // c is not in the table: no change
    EXPECT_FALSE(hashlink_used(&a->link));
    EXPECT_EQ(hashtable_first(t), &b->link);
    hashtable_delete(t);
}

TEST(Hashtable, FullTableKeepsAccepting)
{
    struct hashtable *t = fixed_table(2, 2);
    ASSERT_NE(t, nullptr);
    pool p;
    // The limit of 4 buckets forbids growth, so the chains hold 25 elements on average and inserts
    // must still succeed.
    for (uint32_t i = 0; i < 100; i++)
        hashtable_insert(t, &p.make(key_of(i))->link);
    EXPECT_EQ(t->size, 4u);
    EXPECT_EQ(hashtable_count(t), 100u);
    for (uint32_t i = 0; i < 100; i++)
        EXPECT_NE(hashtable_find(t, key_of(i).data()), nullptr);
    ASSERT_NO_FATAL_FAILURE(check_table(t));
    hashtable_delete(t);
}

TEST(Hashtable, OptionsThatFail)
{
    struct hashtable_options o = hashtable_fixed_options;
    o.min_exp = 6;
    o.max_exp = 5;
    // Cleared first, so that the EINVAL below can come only from this call.
    errno = 0;
    EXPECT_EQ(hashtable_create(6, 0, 0, 0, false, false, &o), nullptr);
    EXPECT_EQ(errno, EINVAL);
    o = hashtable_fixed_options;
    // A table cannot tell equal hashes from equal keys without a compare function, so creation
    // fails here too.
    o.compare = nullptr;
    EXPECT_EQ(hashtable_create(6, 0, 0, 0, false, false, &o), nullptr);
}

TEST(Hashtable, ReleaseWithoutContextGetsElement)
{
    // Static, because the lambda must convert to a plain function pointer and so cannot capture.
    // Its contents outlive a run, hence the clear.
    static std::vector<void *> got;
    got.clear();
    struct hashtable_options o = hashtable_fixed_options;
    o.release = [](void *e) { got.push_back(e); };
    struct hashtable *t =
        hashtable_create(6, 0, key_offset, offsetof(elem, link), false, false, &o);
    pool p;
    for (uint32_t i = 0; i < 10; i++)
        hashtable_insert(t, &p.make(key_of(i))->link);
    // Purging releases the elements but leaves the table's own memory to the caller, which is why
    // this test ends with free instead of hashtable_delete.
    hashtable_purge(t);
    EXPECT_EQ(got.size(), 10u);
    for (auto &e : p.all)
        EXPECT_NE(std::find(got.begin(), got.end(), e.get()), got.end());
    free(t);
}

struct named {
    struct hashlink link;
    const char *ptr;
    char text[16];
};

TEST(Hashtable, StringKeysInlineAndByPointer)
{
    // Key length 0 goes with NUL-terminated string keys. The fifth argument tells whether the text
    // lies in the element itself (true) or the key field holds a pointer to it (false).
    struct hashtable *inl = hashtable_create(0, 0, offsetof(named, text), 0, true, true, nullptr);
    struct hashtable *ptr = hashtable_create(0, 0, offsetof(named, ptr), 0, false, true, nullptr);
    ASSERT_NE(inl, nullptr);
    ASSERT_NE(ptr, nullptr);
    const char *names[] = {"", "a", "eth0", "a-much-longer-name"};
    named n[4], m[4];
    std::string owned[4];
    for (int i = 0; i < 4; i++) {
        hashlink_init(&n[i].link);
        // At most 15 characters fit beside the NUL, so the 18-character name is stored as
        // "a-much-longer-n". The probe for this table is cut the same way below.
        snprintf(n[i].text, sizeof(n[i].text), "%.15s", names[i]);
        hashtable_insert(inl, &n[i].link);
        // The element keeps only a pointer, so the string must exist and stay unchanged while the
        // ptr table is in use.
        owned[i] = names[i];
        hashlink_init(&m[i].link);
        m[i].ptr = owned[i].c_str();
        hashtable_insert(ptr, &m[i].link);
    }
    for (int i = 0; i < 4; i++) {
        std::string probe = names[i]; // equal text, different storage
        EXPECT_EQ(hashtable_find(ptr, probe.c_str()), &m[i].link) << names[i];
        probe.resize(std::min<size_t>(probe.size(), 15));
        EXPECT_EQ(hashtable_find(inl, probe.c_str()), &n[i].link) << names[i];
    }
    EXPECT_EQ(hashtable_find(inl, "eth1"), nullptr);
    // "eth" is a prefix of the stored "eth0" and must not match it.
    EXPECT_EQ(hashtable_find(ptr, "eth"), nullptr);
    hashtable_delete(inl);
    hashtable_delete(ptr);
}

// An element indexed under three keys in one table: links side by side, keys
// in an array `stride` bytes apart.
struct multi {
    uint32_t tag;
    struct hashlink links[3];
    uint8_t keys[3][6];
};

// At namespace scope so that the release lambda can reach it without a capture.
std::vector<multi *> multi_released;

TEST(Hashtable, KeyStrideFindsEachLinkAndReleasesTheElement)
{
    constexpr int linkoff = offsetof(multi, links);
    // Measured from the first link to the first key. With the stride of 6, link 1 uses the key 6
    // bytes further on and link 2 the one 12 bytes on.
    constexpr int keyoff = int(offsetof(multi, keys)) - linkoff;
    struct hashtable_options o = hashtable_fixed_options;
    o.release = [](void *e) { multi_released.push_back(static_cast<multi *>(e)); };
    struct hashtable *t = hashtable_create(6, 6, keyoff, linkoff, false, false, &o);
    ASSERT_NE(t, nullptr);
    multi m[20];
    for (uint32_t i = 0; i < 20; i++) {
        m[i].tag = i;
        for (uint32_t j = 0; j < 3; j++) {
            // Each link is initialised with its own offset in the element. From that the table can
            // tell which of the three it is, and so find both its key and the start of the
            // element.
            hashlink_init_at(&m[i].links[j], offsetof(multi, links) + j * sizeof(struct hashlink));
            // Numbers the keys 0 to 59 without repeats: element 4, link 2 gets 14.
            key6 k = key_of(i * 3 + j);
            memcpy(m[i].keys[j], k.data(), 6);
            ASSERT_EQ(hashtable_insert(t, &m[i].links[j]), nullptr);
        }
    }
    EXPECT_EQ(hashtable_count(t), 60u);
    EXPECT_EQ(t->size, 128u) << "60 links grow a 64-bucket table";
    for (uint32_t i = 0; i < 20; i++)
        for (uint32_t j = 0; j < 3; j++)
            EXPECT_EQ(hashtable_find(t, key_of(i * 3 + j).data()), &m[i].links[j]);
    multi_released.clear();
    hashtable_delete(t);
    // Release runs once per link, not once per element, so each of the 20 elements is reported
    // three times.
    ASSERT_EQ(multi_released.size(), 60u);
    std::map<multi *, int> per;
    for (multi *e : multi_released)
        per[e]++;
    EXPECT_EQ(per.size(), 20u);
    for (auto &[e, n] : per) {
        EXPECT_EQ(n, 3);
        // Reads through the reported pointer: a wrong element start would be likely to show a tag
        // outside 0 to 19.
        EXPECT_LT(e->tag, 20u);
    }
}

// A key split over two fields is assembled by the extract callback.
struct split {
    uint8_t hi[3];
    struct hashlink link;
    uint8_t lo[3];
};

TEST(Hashtable, KeyExtractAssemblesSplitKeys)
{
    struct hashtable_options o = hashtable_fixed_options;
    // The table passes the address at the key offset, which is set to minus the link offset and so
    // points at the start of the split. The six bytes are joined in scratch, and the returned
    // pointer is what gets hashed and compared.
    o.extract = [](const void *field, void *scratch, size_t len, unsigned) -> const void * {
        EXPECT_EQ(len, 6u);
        auto s = static_cast<const split *>(field);
        auto out = static_cast<uint8_t *>(scratch);
        memcpy(out, s->hi, 3);
        memcpy(out + 3, s->lo, 3);
        return out;
    };
    constexpr int linkoff = offsetof(split, link);
    struct hashtable *t = hashtable_create(6, 0, -linkoff, linkoff, false, false, &o);
    ASSERT_NE(t, nullptr);
    split s[100];
    for (int i = 0; i < 100; i++) {
        key6 k = key_of(uint32_t(i));
        memcpy(s[i].hi, k.data(), 3);
        memcpy(s[i].lo, k.data() + 3, 3);
        hashlink_init(&s[i].link);
        ASSERT_EQ(hashtable_insert(t, &s[i].link), nullptr);
    }
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(hashtable_find(t, key_of(uint32_t(i)).data()), &s[i].link);
    // The copy includes the state of a link that is in use, so it must be initialised again before
    // it can be inserted.
    split dup = s[7];
    hashlink_init(&dup.link);
    EXPECT_EQ(hashtable_insert(t, &dup.link), &s[7].link);
    hashtable_delete(t);
}

TEST(HashtableDeathTest, LockMisuseAsserts)
{
    struct hashtable *t = fixed_table(6, 8);
    __hashtable_lock(t);
    // The statement runs in a child process, so the parent's table stays locked exactly once and
    // the unlock below is valid. The pattern is matched against the assertion's text, so renaming
    // the variable in that assertion breaks the test.
    EXPECT_DEATH(__hashtable_lock(t), "!table->locked");
    __hashtable_unlock(&t);
    EXPECT_DEATH(__hashtable_unlock(&t), "\\(\\*tablep\\)->locked");
    hashtable_delete(t);
}

} // namespace
