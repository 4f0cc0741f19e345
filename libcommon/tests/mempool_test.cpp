/*
 * Exercises the object pools through creation, allocation, release, reset and destruction, and
 * compares the pool's public info record with the numbers worked out by hand after each step.
 * Pools take memory in blocks: growing pools add blocks on demand, static ones have a single block
 * made at creation. Further tests cover the registry of live pools, tracking by allocating line,
 * shared memory files and the fallback from huge pages. The rest checks how records are printed as
 * table rows, listings and JSON, partly by having Python parse the text. Pools are mostly held by
 * PoolPtr, which puts them at the end of the scope.
 */
#include "libcommon/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "libcommon/json_int.h"
#include "libcommon/system.h"
#include "libcommon/log.h"
#include "testsupport/testsupport.h"

namespace
{

// Owns one pool and converts to the plain pointer, so it can be handed straight to the mempool
// functions. Do not copy it: both copies would put the same pool. Tests that put a pool themselves
// use plain pointers.
struct PoolPtr {
    struct mempool *p;
    explicit PoolPtr(struct mempool *pool) : p(pool) {}
    ~PoolPtr() { mempool_put(p); }
    struct mempool *operator->() const { return p; }
    operator struct mempool *() const { return p; }
};

struct mempool_info options(uint32_t opts, uint32_t block, const char *name = "")
{
    struct mempool_info info = {};
    // A name as long as the field is copied without a terminator, which the pools accept; a
    // shorter one is ended by the zeroed record.
    memcpy(info.memName, name, std::min(strlen(name), sizeof(info.memName)));
    info.memOptions = opts;
    info.memBlockSize = block;
    return info;
}

// The MEMPOOL_TRACK variable turns on tracking for pools as they are created, which would change
// the options other tests compare exactly. It is cleared before each test and again after, since a
// test may set it and stop early.
class MempoolTest : public ::testing::Test
{
  protected:
    void SetUp() override { unsetenv("MEMPOOL_TRACK"); }
    void TearDown() override { unsetenv("MEMPOOL_TRACK"); }
};

// What python3's json module makes of a JSON text (keys sorted), or "error".
std::string python_json(const std::string &text)
{
    auto r = testsupport::run(
        {"/usr/bin/python3", "-c",
         "import json,sys\nprint(json.dumps(json.load(sys.stdin), sort_keys=True))"},
        text);
    // The error text takes the place of the JSON, so a failed comparison shows what Python
    // objected to.
    return r.status == 0 ? r.out : "error: " + r.err;
}

// Runs a writer against an in-memory stream and returns what it wrote.
template <typename F> std::string json_text(F write)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    struct json json;
    json_init(&json, f);
    write(&json);
    // The buffer and length are only valid after the stream is flushed or closed, so this must
    // come before the string is built. The buffer then belongs to the caller and is freed below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::string maps_of_self()
{
    std::ifstream in("/proc/self/maps");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool hugepages_reserved()
{
    std::ifstream in("/proc/sys/vm/nr_hugepages");
    // Stays 0 if the file cannot be opened, so a kernel without huge pages counts as having none
    // reserved.
    long n = 0;
    in >> n;
    return n > 0;
}

TEST_F(MempoolTest, WorkedExample)
{
    // Without options the pool gets mmap and 16 KiB blocks. Its name is made of the file's last
    // path component and the type without "struct".
    PoolPtr pool(mempool_create(100, nullptr, "struct foo_bar", "src/a/b.c", 12));
    ASSERT_TRUE(pool.p);
    // A reference to the live record, so the checks after the allocation see the updated counters.
    const struct mempool_info &info = pool->info;
    EXPECT_STREQ(info.memName, "b.c:foo_bar");
    EXPECT_EQ(info.memOptions, MEMPOOL_OPT_MMAP);
    EXPECT_EQ(info.memBlockSize, 16384u);
    // Objects are rounded up to 8 bytes: 104-byte objects, 157 per block.
    EXPECT_EQ(info.memObjectSize, 104u);
    // Each block of a growing pool starts with an 8-byte header: 16376 / 104 is 157 whole objects.
    EXPECT_EQ(info.memBlockObjects, (16384u - 8) / 104);
    EXPECT_EQ(info.memPageSize, (uint32_t)sysconf(_SC_PAGESIZE));
    EXPECT_EQ(info.memPoolSize, 0u) << "blocks are obtained lazily";

    void *obj = mempool_alloc(pool);
    ASSERT_TRUE(obj);
    EXPECT_EQ(info.memPoolSize, 16384u);
    EXPECT_EQ(info.memTotalObjects, info.memBlockObjects);
    EXPECT_EQ(info.memMmapPages, 16384u / info.memPageSize);
    EXPECT_EQ(info.memMallocBytes, 0u);
    EXPECT_EQ(info.memUsedObjects, 1u);

    std::string text = json_text([&](struct json *j) { mempool_json_info(j, &info); });
    // Python sorts the keys, so the comparison proves the text valid without depending on the
    // order in which members are written.
    EXPECT_EQ(python_json(text),
              "{\"memBlockObjects\": 157, \"memBlockSize\": 16384, \"memHugePages\": 0, "
              "\"memHugeSize\": " +
                  std::to_string(info.memHugeSize) + ", \"memMallocBytes\": 0, \"memMmapPages\": " +
                  std::to_string(info.memMmapPages) +
                  ", \"memName\": \"b.c:foo_bar\", \"memObjectSize\": 104, \"memOptions\": "
                  "[\"mmap\"], \"memPageSize\": " +
                  std::to_string(info.memPageSize) +
                  ", \"memPoolSize\": 16384, \"memTotalObjects\": 157, \"memUsedObjects\": 1}\n");
    mempool_release(pool, obj);

    // With no type to name, the line number takes its place.
    PoolPtr unnamed(mempool_create(100, nullptr, nullptr, "src/a/b.c", 12));
    EXPECT_STREQ(unnamed->info.memName, "b.c:12");
}

TEST_F(MempoolTest, Names)
{
    // A name given in the options wins over the derived one. Otherwise leading blanks and "struct"
    // are dropped from the type, and the result is cut to 31 characters: "file.cpp:" is 9, which
    // leaves 22 for the type.
    struct {
        const char *type, *file;
        unsigned line;
        const char *given, *name;
    } cases[] = {
        {"struct foo", "x.c", 1, "", "x.c:foo"},
        {" \tfoo", "/a/x.c", 1, "", "x.c:foo"},
        {"struct foo", "x.c", 1, "given", "given"},
        {"struct a_very_long_type_name_that_does_not_fit", "file.cpp", 1, "",
         "file.cpp:a_very_long_type_name_"},
    };
    for (const auto &c : cases) {
        auto opts = options(0, 4096, c.given);
        PoolPtr pool(mempool_create(16, &opts, c.type, c.file, c.line));
        EXPECT_STREQ(pool->info.memName, c.name);
    }
    // A 32-byte name fills the field without a terminator.
    struct mempool_info opts = options(0, 4096);
    memset(opts.memName, 'n', sizeof(opts.memName));
    PoolPtr pool(mempool_create(16, &opts, nullptr));
    // Read with an explicit length, as there is no terminator to stop at.
    EXPECT_EQ(std::string(pool->info.memName, 32), std::string(32, 'n'));
}

TEST_F(MempoolTest, SmallAndOddObjectsAreAlignedWords)
{
    // Sizes below, at and just off a multiple of 8: 1 becomes 8, 12 becomes 16, 4095 becomes 4096.
    for (size_t size : {1, 3, 7, 8, 12, 100, 4095}) {
        PoolPtr pool(mempool_create(size, nullptr, nullptr));
        ASSERT_TRUE(pool.p);
        EXPECT_GE(pool->info.memObjectSize, std::max<size_t>(size, 8));
        EXPECT_EQ(pool->info.memObjectSize % 8, 0u);
        std::vector<void *> objs;
        // Two objects more than a block holds, so alignment is also checked across the step to a
        // second block.
        for (unsigned i = 0; i < pool->info.memBlockObjects + 2; i++) {
            void *o = mempool_alloc(pool);
            ASSERT_TRUE(o);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 8, 0u) << size;
            memset(o, 0xa5, size);
            objs.push_back(o);
        }
        // A set drops duplicates, so equal sizes mean that no address was handed out twice.
        EXPECT_EQ(std::set<void *>(objs.begin(), objs.end()).size(), objs.size());
        for (void *o : objs)
            mempool_release(pool, o);
        EXPECT_FALSE(mempool_used(pool));
    }
}

TEST_F(MempoolTest, StaticPoolCapacity)
{
    // 4 objects of 1024 bytes fill one 4096-byte page; static blocks have no header.
    auto opts = options(MEMPOOL_OPT_STATIC, 4096);
    // The same limits must hold for heap and mapped memory.
    for (uint32_t mode : {0u, (uint32_t)MEMPOOL_OPT_MMAP}) {
        opts.memOptions = MEMPOOL_OPT_STATIC | mode;
        PoolPtr pool(mempool_create(1024, &opts, nullptr));
        ASSERT_TRUE(pool.p);
        EXPECT_EQ(pool->info.memBlockObjects, 4u);
        EXPECT_EQ(pool->info.memPoolSize, 4096u) << "the block is made at creation";
        void *objs[4];
        for (auto &o : objs)
            ASSERT_TRUE(o = mempool_alloc(pool));
        errno = 0;
        // A static pool does not grow: the fifth request fails with ENOMEM and leaves the counters
        // as they were.
        EXPECT_EQ(mempool_alloc(pool), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(pool->info.memUsedObjects, 4u);
        EXPECT_EQ(pool->info.memPoolSize, 4096u);
        mempool_release(pool, objs[2]);
        // The object just released is the only free one, so it must come back. objs[2] is
        // therefore valid again for the loop that releases all four.
        EXPECT_EQ(mempool_alloc(pool), objs[2]);
        for (auto &o : objs)
            mempool_release(pool, o);
        // Releasing null is allowed and must not lower the used count.
        mempool_release(pool, nullptr);
        EXPECT_EQ(pool->info.memUsedObjects, 0u);
    }
}

TEST_F(MempoolTest, BlocksGrowAndReset)
{
    struct {
        uint32_t opts;
        bool mapped;
    } cases[] = {{0, false}, {MEMPOOL_OPT_MMAP, true}, {MEMPOOL_OPT_SHARED, true}};
    for (const auto &c : cases) {
        // 63 objects and the block header fill one page.
        auto opts = options(c.opts, 63 * 64);
        // 63 * 64 is 4032 bytes; with the 8-byte header that is 4040, rounded up to one 4096-byte
        // page.
        PoolPtr pool(mempool_create(64, &opts, nullptr));
        ASSERT_TRUE(pool.p);
        const auto &info = pool->info;
        EXPECT_EQ(info.memBlockSize, 4096u);
        EXPECT_EQ(info.memBlockObjects, (4096u - 8) / 64);
        std::vector<char *> objs;
        // 63 * 3 + 1 is 190 objects: three full blocks and one object that forces a fourth.
        for (unsigned i = 0; i < info.memBlockObjects * 3 + 1; i++) {
            char *o = static_cast<char *>(mempool_zalloc(pool));
            ASSERT_TRUE(o);
            for (int k = 0; k < 64; k++)
                ASSERT_EQ(o[k], 0);
            // Each object is filled with its own index. 190 values fit in a byte, so no two
            // objects share a pattern, and an overlap shows when the last bytes are compared after
            // all the writes.
            memset(o, i, 64);
            objs.push_back(o);
        }
        EXPECT_EQ(info.memPoolSize, 4u * 4096);
        EXPECT_EQ(info.memTotalObjects, 4 * info.memBlockObjects);
        EXPECT_EQ(info.memMallocBytes, c.mapped ? 0u : 4u * 4096);
        EXPECT_EQ(info.memMmapPages, c.mapped ? 4u * 4096 / info.memPageSize : 0u);
        for (size_t i = 0; i < objs.size(); i++)
            ASSERT_EQ(objs[i][63], (char)i) << "objects overlap";
        // Reset takes back objects that were never released and returns the blocks, so the
        // pointers in objs must not be used after it. The pool itself remains usable and obtains a
        // new block on the next request.
        mempool_reset(pool);
        EXPECT_EQ(info.memPoolSize, 0u);
        EXPECT_EQ(info.memTotalObjects, 0u);
        EXPECT_EQ(info.memMmapPages + info.memMallocBytes, 0u);
        EXPECT_EQ(info.memUsedObjects, 0u);
        EXPECT_TRUE(mempool_alloc(pool));
        EXPECT_EQ(info.memPoolSize, 4096u);
        mempool_reset(pool);
    }
}

TEST_F(MempoolTest, StaticResetCarvesAgain)
{
    auto opts = options(MEMPOOL_OPT_STATIC, 4096);
    PoolPtr pool(mempool_create(2048, &opts, nullptr));
    void *a = mempool_alloc(pool);
    void *b = mempool_alloc(pool);
    EXPECT_EQ(mempool_alloc(pool), nullptr);
    // A static pool keeps its block through a reset and starts carving from the front again, so
    // the same two addresses come back in the same order.
    mempool_reset(pool);
    EXPECT_EQ(pool->info.memPoolSize, 4096u);
    EXPECT_EQ(mempool_alloc(pool), a);
    EXPECT_EQ(mempool_alloc(pool), b);
    mempool_reset(pool);
}

TEST_F(MempoolTest, RegistryAndLinkedPools)
{
    auto count_live = [](struct mempool *p) {
        // Only compares addresses while walking the registry and never follows p, so it can be
        // asked about a pool that has already been put.
        for (struct mempool *q = mempool_first(); q; q = mempool_next(q))
            if (q == p)
                return true;
        return false;
    };
    struct mempool *a = mempool_create(8, nullptr, nullptr);
    struct mempool *b = mempool_create(8, nullptr, nullptr);
    struct mempool *c = mempool_create(8, nullptr, nullptr);
    std::vector<struct mempool *> order;
    // Other pools may be alive in the process, so just these three are picked out. The registry
    // lists them in order of creation.
    for (struct mempool *q = mempool_first(); q; q = mempool_next(q))
        if (q == a || q == b || q == c)
            order.push_back(q);
    EXPECT_EQ(order, (std::vector<struct mempool *>{a, b, c}));

    // b is held by a and goes with it.
    a->_linked = b;
    EXPECT_EQ(mempool_linked(a), b);
    mempool_put(a);
    EXPECT_FALSE(count_live(a));
    EXPECT_FALSE(count_live(b));
    EXPECT_TRUE(count_live(c));
    mempool_put(c);
    EXPECT_FALSE(count_live(c));
    mempool_put(nullptr);
}

TEST_F(MempoolTest, TrackingAttributesFileAndLine)
{
    // Must come before the pool is created, as the option is taken from the environment at that
    // point.
    setenv("MEMPOOL_TRACK", "1", 1);
    PoolPtr pool(mempool_create(64, nullptr, "struct t"));
    EXPECT_TRUE(pool->info.memOptions & MEMPOOL_OPT_TRACK);
    void *objs[3];
    // The allocation in the loop stands two lines below this one. The offset has to follow if
    // lines are added between them; the same goes for line_b.
    unsigned line_a = __LINE__ + 2;
    for (auto &o : objs)
        o = mempool_alloc(pool);
    unsigned line_b = __LINE__ + 1;
    void *other = mempool_alloc(pool);
    mempool_release(pool, objs[1]);

    struct mempool_site sites[4];
    ASSERT_EQ(mempool_get_sites(pool, sites, 4), 2u);
    std::string file = __FILE__;
    // A site keeps the last 31 characters of the file name, so the expected name is cut the same
    // way.
    if (file.size() > 31)
        file = file.substr(file.size() - 31);
    EXPECT_EQ(std::string(sites[0].memAllocFile), file);
    EXPECT_EQ(sites[0].memAllocLine, line_a);
    // All three allocations come from one source line and so share a site, with the one release
    // counted against it.
    EXPECT_EQ(sites[0].memAllocCount, 3u);
    EXPECT_EQ(sites[0].memReleaseCount, 1u);
    EXPECT_EQ(sites[1].memAllocLine, line_b);
    EXPECT_EQ(sites[1].memAllocCount, 1u);
    // With room for one site the call still returns 2, so a caller can tell that its array was too
    // small.
    EXPECT_EQ(mempool_get_sites(pool, sites, 1), 2u) << "the count, whatever fits";

    char row[128];
    mempool_format_site(&pool->info, &sites[0], row, sizeof(row));
    char expect[128];
    // Three allocated in total, two still out after one release, and 2 * 64 = 128 bytes held by
    // them.
    snprintf(expect, sizeof(expect), "%-42s %6u %10u %10u  %7s", file.c_str(), line_a, 3u, 2u,
             " 128  B");
    EXPECT_STREQ(row, expect);
    // Without a record the function gives the heading for the table.
    EXPECT_STREQ(
        mempool_format_site(nullptr, nullptr, row, sizeof(row)),
        "File                                         Line    # Total    # Alloc   Memory");

    std::string text = json_text([&](struct json *j) {
        json_array_begin(j);
        mempool_json_site(j, &sites[0]);
        mempool_json_site(j, &sites[1]);
        json_end(j);
    });
    EXPECT_EQ(python_json(text),
              "[{\"memAllocCount\": 3, \"memAllocFile\": \"" + file +
                  "\", \"memAllocLine\": " + std::to_string(line_a) +
                  ", \"memReleaseCount\": 1}, {\"memAllocCount\": 1, \"memAllocFile\": \"" + file +
                  "\", \"memAllocLine\": " + std::to_string(line_b) +
                  ", \"memReleaseCount\": 0}]\n");

    // Sites are keyed by the allocating call, whatever file releases.
    mempool_release_meta(pool, objs[0], "elsewhere.c", 1);
    mempool_release(pool, objs[2]);
    mempool_release(pool, other);
    ASSERT_EQ(mempool_get_sites(pool, sites, 4), 2u);
    EXPECT_EQ(sites[0].memReleaseCount, 3u);
    EXPECT_EQ(pool->info.memUsedObjects, 0u);

    // The value "0" leaves tracking off, just as an unset variable does.
    setenv("MEMPOOL_TRACK", "0", 1);
    PoolPtr untracked(mempool_create(64, nullptr, nullptr));
    EXPECT_FALSE(untracked->info.memOptions & MEMPOOL_OPT_TRACK);
}

TEST_F(MempoolTest, LongFileNamesKeepTheirEnd)
{
    auto opts = options(MEMPOOL_OPT_TRACK, 4096);
    PoolPtr pool(mempool_create(64, &opts, nullptr));
    // 58 characters, so the first 27 are dropped and "hat/goes/on/src/module_file.cpp" remains:
    // the end tells files apart better than the leading directories.
    std::string path = "/very/long/directory/name/that/goes/on/src/module_file.cpp";
    void *o = mempool_alloc_meta(pool, path.c_str(), 7);
    struct mempool_site site;
    ASSERT_EQ(mempool_get_sites(pool, &site, 1), 1u);
    EXPECT_EQ(std::string(site.memAllocFile), path.substr(path.size() - 31));
    mempool_release(pool, o);
}

TEST_F(MempoolTest, ForeignObjectUnderTrackingAborts)
{
    auto opts = options(MEMPOOL_OPT_TRACK, 4096);
    PoolPtr pool(mempool_create(64, &opts, nullptr));
    PoolPtr other(mempool_create(64, &opts, nullptr));
    void *o = mempool_alloc(other);
    // The death checks match the pattern against what the dying process writes to stderr, so the
    // log is opened before them.
    log_open(nullptr, 0, LOG_MODULE_MASK, 0, nullptr);
    // The statement runs in a child process. In this one o is still allocated from its own pool,
    // and is released there at the end.
    EXPECT_DEATH(mempool_release(pool, o), "Foreign object .* released to mempool at");
    void *mine = mempool_alloc(pool);
    mempool_release(pool, mine);
    // Once released, an object is no longer known to the tracking, so a second release looks the
    // same as a foreign object.
    EXPECT_DEATH(mempool_release(pool, mine), "Foreign object") << "double release";
    mempool_release(other, o);
    log_close();
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(MempoolTest, ReleasedAndUncarvedObjectsArePoisoned)
{
    PoolPtr pool(mempool_create(64, nullptr, nullptr));
    // Volatile keeps the compiler from dropping stores whose result is never read.
    auto *o = static_cast<volatile char *>(mempool_alloc(pool));
    o[63] = 1;
    // Index 64 is the first byte past the object. The memory is part of the block but must stay
    // poisoned until an allocation hands it out.
    EXPECT_DEATH(o[64] = 1, "use-after-poison") << "the next object is not carved yet";
    mempool_release(pool, (void *)o);
    EXPECT_DEATH(o[8] = 1, "use-after-poison");
}
#endif

TEST_F(MempoolTest, FormatInfo)
{
    char row[128];
    EXPECT_STREQ(
        mempool_format_info(row, nullptr, sizeof(row)),
        "Name                            Mode   Size   Block Capacity  Alloc   Usage Load");

    auto opts = options(MEMPOOL_OPT_MMAP | MEMPOOL_OPT_STATIC, 4096, "eight");
    PoolPtr pool(mempool_create(512, &opts, nullptr));
    ASSERT_EQ(pool->info.memTotalObjects, 8u);
    for (int i = 0; i < 3; i++)
        mempool_alloc(pool);
    // 3 of 8 objects are in use: 3 * 512 is 1536 bytes or 1.50KiB, and 37.5% is rounded to 38%.
    EXPECT_STREQ(
        mempool_format_info(row, &pool->info, sizeof(row)),
        "eight                           mmap    512 4.00KiB  4.00KiB      3 1.50KiB  38%");
    // The record-first order of the tools' callers formats the same row.
    char row2[128] = {};
    EXPECT_STREQ(mempool_format_info(&pool->info, row2, sizeof(row2)), row);
    // Takes back the three objects, whose addresses were not kept.
    mempool_reset(pool);

    // A record filled by hand, without a pool behind it. Huge pages take precedence over mmap in
    // the mode column, and with no objects in total the load is a dash and not a division by zero.
    struct mempool_info info = {};
    strcpy(info.memName, "empty");
    info.memOptions = MEMPOOL_OPT_SHARED | MEMPOOL_OPT_MMAP | MEMPOOL_OPT_HUGEPAGES;
    info.memObjectSize = 8;
    EXPECT_STREQ(
        mempool_format_info(row, &info, sizeof(row)),
        "empty                           huge@     8    0  B     0  B      0    0  B   - ");
    info.memOptions = 0;
    memset(info.memName, 'x', sizeof(info.memName));
    std::string r = mempool_format_info(row, &info, sizeof(row));
    // A 32-byte name is cut to 31 in the row, so a blank still separates it from the mode column.
    EXPECT_EQ(r.substr(0, 37), std::string(31, 'x') + " mall+");
}

TEST_F(MempoolTest, PrintInfo)
{
    struct mempool_info info = {};
    // No terminator fits in the field, so the printing has to stop at 32 characters by itself.
    memset(info.memName, 'p', sizeof(info.memName));
    info.memOptions = MEMPOOL_OPT_MMAP | MEMPOOL_OPT_SHARED | MEMPOOL_OPT_TRACK;
    info.memObjectSize = 24;
    // The largest value would print as -1 if it were formatted as signed.
    info.memHugeSize = UINT32_MAX;
    // The listing goes straight to standard output, so it is captured for the comparison.
    testing::internal::CaptureStdout();
    mempool_print_info(&info);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "                Name: " + std::string(32, 'p') +
                       "\n"
                       "             Options: mmap track \n"
                       "         Object Size: 24\n"
                       "          Block Size: 0\n"
                       "           Pool Size: 0\n"
                       "           Page Size: 0\n"
                       "       Hugepage Size: 4294967295\n"
                       "       Block Objects: 0\n"
                       "       Total Objects: 0\n"
                       "        Used Objects: 0\n"
                       "        Mapped Pages: 0\n"
                       "    Mapped Hugepages: 0\n"
                       "        Malloc Bytes: 0\n");
}

TEST_F(MempoolTest, JsonOptionsAndEscaping)
{
    struct mempool_info info = {};
    strcpy(info.memName, "a\"b\\c\nd");
    // 9 is 1 + 8, the mmap and shared bits.
    info.memOptions = 9;
    std::string text = json_text([&](struct json *j) { mempool_json_info(j, &info); });
    EXPECT_NE(text.find("\"memOptions\":[\"mmap\",\"shared\"]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"memName\":\"a\\\"b\\\\c\\u000ad\""), std::string::npos) << text;
    EXPECT_NE(python_json(text).find("\"memName\": \"a\\\"b\\\\c\\nd\""), std::string::npos);

    // A full 32-byte name is bounded to its field; unknown option bits are null.
    memset(info.memName, 'q', sizeof(info.memName));
    // Six bits are set but five have names. The names come in bit order, and the sixth bit gives
    // the null at the end.
    info.memOptions = 0x3f;
    info.memUsedObjects = 0xffffffffu;
    text = json_text([&](struct json *j) { mempool_json_info(j, &info); });
    EXPECT_NE(python_json(text).find("\"memName\": \"" + std::string(32, 'q') + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[\"mmap\",\"hugepages\",\"static\",\"shared\",\"track\",null]"),
              std::string::npos);
    EXPECT_NE(text.find("\"memUsedObjects\":4294967295"), std::string::npos);
}

TEST_F(MempoolTest, SharedPoolIsAMemoryFileMapping)
{
    auto opts = options(MEMPOOL_OPT_SHARED | MEMPOOL_OPT_STATIC, 65536, "shared-pool-test");
    PoolPtr pool(mempool_create(2048, &opts, nullptr));
    ASSERT_TRUE(pool.p);
    EXPECT_TRUE(pool->info.memOptions & MEMPOOL_OPT_MMAP) << "shared implies mmap";
    EXPECT_GE(pool->_memfd, 0);
    // Linux lists a mapped memory file as "/memfd:" and the name it was created with, here the
    // pool's name.
    EXPECT_NE(maps_of_self().find("/memfd:shared-pool-test"), std::string::npos);
    // The memory file holds what the objects hold.
    char *o = static_cast<char *>(mempool_alloc(pool));
    strcpy(o, "visible through the file");
    char buf[32] = {};
    // The block is mapped from the start of the file, so an object's distance from the block is
    // also its offset in the file.
    ASSERT_EQ(pread(pool->_memfd, buf, sizeof(buf), o - (char *)pool->_block),
              (ssize_t)sizeof(buf));
    EXPECT_STREQ(buf, "visible through the file");
    mempool_release(pool, o);
}

TEST_F(MempoolTest, SharedGrowingPool)
{
    auto opts = options(MEMPOOL_OPT_SHARED, 4096, "shared-grow-test");
    PoolPtr pool(mempool_create(1024, &opts, nullptr));
    ASSERT_TRUE(pool.p);
    EXPECT_EQ(pool->info.memPoolSize, 0u) << "the first block is given back at creation";
    std::vector<void *> objs;
    for (int i = 0; i < 10; i++)
        objs.push_back(mempool_alloc(pool));
    // With the 8-byte header a 4096-byte block holds 3 objects of 1024 bytes, so 10 objects need 4
    // blocks.
    EXPECT_EQ(pool->info.memPoolSize, 4u * 4096);
    struct stat st;
    ASSERT_EQ(fstat(pool->_memfd, &st), 0);
    // All blocks live in one memory file, which has grown to exactly the pool's size.
    EXPECT_EQ(st.st_size, 4 * 4096);
    for (void *o : objs)
        mempool_release(pool, o);
}

TEST_F(MempoolTest, HugePagesFallBack)
{
    // The system test reserves huge pages for a while: not during this one.
    testsupport::HostLock lock("hugepages");
    // Checked with the lock held; otherwise the system test could reserve pages between this check
    // and the pools below.
    REQUIRE_ENV(!hugepages_reserved(), "huge pages are reserved here; the fallback is not reached");
    long huge = huge_page_size();
    REQUIRE_ENV(huge > 0, "the kernel reports no huge page size");
    // keeps_bit tells whether the pool still reports the huge page option after falling back:
    // mapped private memory and the heap do, memory files drop it.
    struct {
        uint32_t opts;
        bool keeps_bit;
    } cases[] = {
        {MEMPOOL_OPT_MMAP | MEMPOOL_OPT_HUGEPAGES, true},
        {MEMPOOL_OPT_HUGEPAGES, true}, // heap blocks, only sized in huge pages
        {MEMPOOL_OPT_SHARED | MEMPOOL_OPT_HUGEPAGES | MEMPOOL_OPT_STATIC, false},
        {MEMPOOL_OPT_SHARED | MEMPOOL_OPT_HUGEPAGES, false},
    };
    for (const auto &c : cases) {
        auto opts = options(c.opts, 4096, "huge-test");
        PoolPtr pool(mempool_create(4096, &opts, nullptr));
        ASSERT_TRUE(pool.p) << c.opts;
        const auto &info = pool->info;
        EXPECT_EQ(info.memHugeSize, (uint32_t)huge);
        // The double negation turns the masked bit into a bool that can be compared with
        // keeps_bit.
        EXPECT_EQ(!!(info.memOptions & MEMPOOL_OPT_HUGEPAGES), c.keeps_bit) << c.opts;
        void *o = mempool_alloc(pool);
        ASSERT_TRUE(o);
        memset(o, 1, 4096);
        // Holds in every case: the option may remain, but no block really lies on a huge page.
        EXPECT_EQ(info.memHugePages, 0u);
        if (c.keeps_bit) {
            // While the option remains, blocks are still sized as one huge page, made up of
            // ordinary pages or heap memory.
            EXPECT_EQ(info.memBlockSize, (uint32_t)huge);
            if (c.opts & MEMPOOL_OPT_MMAP)
                EXPECT_EQ(info.memMmapPages, huge / info.memPageSize);
            else
                EXPECT_EQ(info.memMallocBytes, (uint32_t)huge);
        } else {
            // With the option dropped, the block is a multiple of the ordinary page and stays
            // below the huge size.
            EXPECT_EQ(info.memBlockSize % info.memPageSize, 0u);
            EXPECT_LT(info.memBlockSize, (uint32_t)huge);
        }
        mempool_release(pool, o);
    }
}

TEST_F(MempoolTest, JsonWriter)
{
    // Values that follow each other at the top level are separated by a comma as well.
    EXPECT_EQ(json_text([](struct json *j) {
                  json_object_begin(j);
                  json_end(j);
                  json_array_begin(j);
                  json_end(j);
              }),
              "{},[]");
    EXPECT_EQ(json_text([](struct json *j) {
                  // The state is preset as if a value were already expected, so the first object
                  // gets no leading comma; the second one does.
                  j->state[0] = JSON_NOT_FIRST | JSON_VALUE_OPEN;
                  json_object_begin(j);
                  json_end(j);
                  json_object_begin(j);
                  // Of the first argument only "covra" reaches the output, joined with the second
                  // to give "covraAddressType".
                  json_key(j, "mib->covraLocalInet", "AddressType");
                  json_unsigned(j, 4);
                  json_member_end(j);
                  json_key(j, "", "list");
                  json_array_begin(j);
                  // Array elements have no names, so the key is dropped. The same key and member
                  // end calls thus work for members and elements alike.
                  json_key(j, "", "ignored");
                  // The length counts hex digits, not bytes: 3 digits of ab cd give "abc".
                  json_hex(j, "\xab\xcd", 3);
                  json_member_end(j);
                  json_key(j, "", "ignored");
                  // The length bounds the string: 4 of the 6 characters are written.
                  json_string(j, "abcdef", 4);
                  json_member_end(j);
                  json_end(j);
                  json_key(j, "", "id");
                  // The 12 bytes are written as two groups of 6 in hex with a dash between them.
                  json_id(j, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
                  json_member_end(j);
                  json_end(j);
              }),
              "{},{\"covraAddressType\":4,\"list\":[\"abc\",\"abcd\"],"
              "\"id\":\"010203040506-0708090a0b0c\"}");
}

} // namespace
