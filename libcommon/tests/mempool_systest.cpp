// Pools on real huge pages: reserves a few for the test and restores the
// system's setting afterwards.
#include "libcommon/mempool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "libcommon/packet.h"
#include "libcommon/system.h"
#include "testsupport/testsupport.h"

namespace
{

const char *const NR_HUGEPAGES = "/proc/sys/vm/nr_hugepages";

// Gives -1 when the file cannot be opened, which HugePages takes as "nothing to restore".
long read_long(const char *path)
{
    std::ifstream in(path);
    long n = -1;
    in >> n;
    return n;
}

bool write_long(const char *path, long n)
{
    std::ofstream out(path);
    out << n << "\n";
    // The stream buffers the number, so a write the kernel refuses may only show once the file is
    // closed; the state is read after that.
    out.close();
    return !out.fail();
}

long free_hugepages()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    long n;
    while (in >> key) {
        // The number is only extracted once the key matches, so the other words of the file are
        // passed over one at a time.
        if (key == "HugePages_Free:" && in >> n)
            return n;
    }
    return -1;
}

class HugePages
{
  public:
    explicit HugePages(long extra)
    {
        saved_ = read_long(NR_HUGEPAGES);
        if (saved_ < 0 || !write_long(NR_HUGEPAGES, saved_ + extra))
            return;
        // The kernel may accept the setting and still reserve fewer pages than asked, so the free
        // count decides.
        ok_ = free_hugepages() >= extra;
    }
    ~HugePages()
    {
        // Restores even when ok() is false, since part of the reservation may have been made. A
        // negative value means the setting was never read.
        if (saved_ >= 0)
            write_long(NR_HUGEPAGES, saved_);
    }
    bool ok() const { return ok_; }

  private:
    long saved_ = -1;
    bool ok_ = false;
};

TEST(MempoolSysTest, BlocksOnReservedHugePages)
{
    REQUIRE_ROOT();
    long huge = huge_page_size();
    REQUIRE_ENV(huge > 0, "the kernel reports no huge page size");
    // HugePagesFallBack in mempool_test.cpp takes the same lock. It is declared before the
    // reservation, so it is released after the setting has been restored.
    testsupport::HostLock lock("hugepages");
    HugePages reserve(4);
    // Where the kernel cannot reserve them the pools must still work, on
    // ordinary pages.
    bool real = reserve.ok();

    struct {
        uint32_t opts;
    } cases[] = {
        {MEMPOOL_OPT_MMAP | MEMPOOL_OPT_HUGEPAGES},
        {MEMPOOL_OPT_SHARED | MEMPOOL_OPT_STATIC | MEMPOOL_OPT_HUGEPAGES},
    };
    for (const auto &c : cases) {
        struct mempool_info opts = {};
        opts.memOptions = c.opts;
        // An ordinary 4096-byte block is asked for; with real huge pages the pool must raise it to
        // one whole huge page.
        opts.memBlockSize = 4096;
        struct mempool *pool = mempool_create(2048, &opts, "struct huge");
        ASSERT_TRUE(pool) << c.opts;
        void *o = mempool_alloc(pool);
        ASSERT_TRUE(o);
        memset(o, 0x5a, 2048);
        if (real) {
            EXPECT_TRUE(pool->info.memOptions & MEMPOOL_OPT_HUGEPAGES);
            EXPECT_EQ(pool->info.memBlockSize, (uint32_t)huge);
            EXPECT_EQ(pool->info.memHugePages, 1u);
            EXPECT_EQ(pool->info.memMmapPages, 0u);
        } else {
            EXPECT_EQ(pool->info.memHugePages, 0u);
        }
        mempool_release(pool, o);
        mempool_put(pool);
    }

    // A separate buffer pool of at least a huge page goes on huge pages.
    struct packet_config config = packet_config_default;
    config.flags = PACKET_POOL_SEPARATE;
    // With 2 MiB huge pages this is 1024 buffers.
    config.buffer_count = (uint32_t)(huge / 2048);
    struct mempool *pool = packet_pool_create(&config);
    ASSERT_TRUE(pool);
    EXPECT_EQ(mempool_linked(pool)->info.memHugePages, 1u);
    struct packet *p = packet_alloc(pool, 1000);
    ASSERT_TRUE(p);
    packet_release(p);
    // Putting the packet pool also puts the buffer pool linked to it.
    mempool_put(pool);
}

} // namespace
