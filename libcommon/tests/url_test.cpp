/*
 * Checks percent-encoding done in place: urlencode gets a string and a buffer size, and both the
 * returned length and the resulting text are compared.
 */
#include "libcommon/url.h"

#include <gtest/gtest.h>
#include <string>

TEST(Url, Encode)
{
    struct {
        const char *in;
        size_t size;
        size_t result;
        const char *out;
    } cases[] = {
        {"a b/c", 32, 9, "a%20b%2Fc"},
        {"a b/c", 10, 9, "a%20b%2Fc"},
        {"a b/c", 9, 9, "a b/c"}, // no room for the terminator: unchanged
        {"AZaz09-_.~", 32, 10, "AZaz09-_.~"},
        {"\xff\x80%", 32, 9, "%FF%80%25"},
        {"", 1, 0, ""},
        {"?", 3, 3, "?"},
    };
    for (auto &c : cases) {
        char buf[32] = {};
        strcpy(buf, c.in);
        // The result is the encoded length even when the text does not fit.
        EXPECT_EQ(urlencode(buf, c.size), c.result) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}
