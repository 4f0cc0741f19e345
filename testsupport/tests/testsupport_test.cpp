#include "testsupport/testsupport.h"

using namespace testsupport;

TEST(Run, CapturesOutputStatusAndInput)
{
    RunResult r = run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Run, InputLargerThanAPipeDoesNotDeadlock)
{
    // The child echoes as it reads, so it blocks on output while input is pending.
    std::string big(1 << 20, 'x');
    RunResult r = run({"/bin/cat"}, big);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), big.size());
}
