// A table without a fixed seed needs the system's random source; without it
// creation fails instead of running with a predictable seed.
#include "libcommon/hashtable.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/testsupport.h"

namespace
{

struct item {
    struct hashlink link;
    uint32_t key;
};

// In the forked child: hides /dev/urandom behind an empty /dev.  Exit status
// 0 when both tables behave, else a code naming the first fault.
int child_without_urandom()
{
    if (unshare(CLONE_NEWNS) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") < 0)
        return 10;
    int key_offset = int(offsetof(item, key)) - int(offsetof(item, link));
    struct hashtable *random_seed = hashtable_create(4, 0, key_offset, 0, false, false, nullptr);
    if (random_seed) {
        hashtable_delete(random_seed);
        return 1;
    }
    struct hashtable_options fixed = hashtable_fixed_options;
    fixed.seed = 0x1234;
    struct hashtable *seeded = hashtable_create(4, 0, key_offset, 0, false, false, &fixed);
    if (!seeded)
        return 2;
    item a = {};
    hashlink_init(&a.link);
    a.key = 7;
    hashtable_insert(seeded, &a.link);
    bool found = hashtable_find(seeded, &a.key) == &a.link;
    hashtable_delete(seeded);
    return found ? 0 : 3;
}

} // namespace

TEST(HashtableSeed, CreationFailsWithoutRandomSource)
{
    REQUIRE_ROOT();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(child_without_urandom());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created without a seed, 2: seeded creation failed, "
                                         "3: find failed, 10: namespace set-up failed";
}
