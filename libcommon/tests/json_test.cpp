// The streaming JSON writer: commas, keys inside arrays, nesting, escaping,
// and strings that are not valid UTF-8, checked against Python's strict
// json module and UTF-8 decoder.
#include "libcommon/json_int.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

template <typename F> std::string json_text(F write, uint8_t top = 0)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    struct json json;
    json_init(&json, f);
    json.state[0] = top;
    write(&json);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::string string_of(const std::string &bytes)
{
    return json_text([&](struct json *j) { json_string_len(j, bytes.data(), bytes.size()); });
}

TEST(Json, WriterEdgeCases)
{
    EXPECT_EQ(json_text([](struct json *j) {
                  json_object_begin(j);
                  json_end(j);
              }),
              "{}");
    EXPECT_EQ(json_text([](struct json *j) {
                  json_array_begin(j);
                  json_end(j);
              }),
              "[]");
    // A display's top level: two values, one comma between them.
    EXPECT_EQ(json_text(
                  [](struct json *j) {
                      json_object_begin(j);
                      json_end(j);
                      json_array_begin(j);
                      json_end(j);
                  },
                  JSON_NOT_FIRST | JSON_VALUE_OPEN),
              "{},[]");
    const uint8_t ab_cd[] = {0xab, 0xcd};
    EXPECT_EQ(json_text([&](struct json *j) { json_hex(j, ab_cd, 3); }), "\"abc\"");
    EXPECT_EQ(json_text([](struct json *j) { json_string(j, "abcdef", 4); }), "\"abcd\"");
    EXPECT_EQ(json_text([](struct json *j) { json_string(j, nullptr, 4); }), "null");
    // Keys inside an array write only the comma.
    EXPECT_EQ(json_text([](struct json *j) {
                  json_object_begin(j);
                  json_key(j, "", "mib->list");
                  json_array_begin(j);
                  for (int i = 1; i <= 2; i++) {
                      json_key(j, "", "mib->x");
                      json_unsigned(j, i);
                      json_member_end(j);
                  }
                  json_end(j);
                  json_key(j, "mib->covraLocalInet", "AddressType");
                  json_key(j, "", "ignored");
                  json_null(j);
                  json_member_end(j);
                  json_end(j);
              }),
              "{\"list\":[1,2],\"covraAddressType\":null}");
    EXPECT_EQ(json_text([](struct json *j) { json_string(j, "\"\\\n", -1); }),
              "\"\\\"\\\\\\u000a\"");
    const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(json_text([&](struct json *j) { json_id(j, id); }), "\"010203040506-0708090a0b0c\"");
    // Times are 64-bit: beyond 2106 they do not wrap.
    EXPECT_EQ(json_text([](struct json *j) { json_time(j, 4800000000LL); }), "4800000000");
}

TEST(JsonDeathTest, NestingIsBounded)
{
    EXPECT_DEATH(json_text([](struct json *j) {
                     for (int i = 0; i < JSON_MAX_DEPTH; i++)
                         json_array_begin(j);
                 }),
                 "json->level < JSON_MAX_DEPTH - 1");
    EXPECT_DEATH(json_text([](struct json *j) { json_end(j); }), "json->level > 0");
}

// Strings of raw bytes, each written by the writer and checked by Python:
// the output must be strict UTF-8 and strict JSON, and decode to the input
// with every byte outside a well-formed sequence as U+00XX (Python's own
// decoder decides which bytes those are).
TEST(Json, StringsAreValidUtf8AndLossless)
{
    REQUIRE_PYTHON("json");
    std::vector<std::string> cases;
    for (int b = 0; b < 256; b++)
        cases.push_back(std::string(1, (char)b));
    const char *const table[] = {
        "plain",
        "caf\xc3\xa9",             // valid two-byte
        "\xe2\x82\xac euro",       // valid three-byte
        "\xf0\x9f\x98\x80",        // valid four-byte
        "\xf4\x8f\xbf\xbf",        // U+10FFFF
        "\xf4\x90\x80\x80",        // above U+10FFFF
        "\xc0\xaf",                // overlong '/'
        "\xc1\xbf",                // overlong
        "\xe0\x80\xaf",            // overlong three-byte
        "\xe0\x9f\xbf",            // overlong three-byte, high
        "\xf0\x8f\xbf\xbf",        // overlong four-byte
        "\xed\xa0\x80",            // surrogate D800
        "\xed\xbf\xbf",            // surrogate DFFF
        "\xed\x9f\xbf",            // U+D7FF, valid
        "\xee\x80\x80",            // U+E000, valid
        "\xe2\x82",                // cut short at the end
        "\xe2\x82" "A",            // cut short by a letter
        "\xf0\x9f\x98",            // four-byte cut short
        "\x80\xbf",                // stray continuations
        "\xfe\xff",                // never valid
        "a\"b\\c\x7f\x1f",         // escapes and DEL
        "\xc3\xa9\xff\xc3\xa9",    // valid around invalid
    };
    for (const char *t : table)
        cases.push_back(t);
    // An SSID with a NUL inside is written by its length.
    cases.push_back(std::string("ab\0cd", 5));

    std::string lines;
    for (const auto &c : cases)
        lines += testsupport::hex({(const uint8_t *)c.data(), c.size()}) + " " + string_of(c) +
                 "\n";
    const char *script = R"(
import json, sys
bad = 0
for line in sys.stdin.buffer.read().split(b"\n"):
    if not line:
        continue
    h, out = line.split(b" ", 1)
    raw = bytes.fromhex(h.decode())
    want = "".join(chr(ord(ch) - 0xdc00) if 0xdc80 <= ord(ch) <= 0xdcff else ch
                   for ch in raw.decode("utf-8", "surrogateescape"))
    try:
        got = json.loads(out.decode("utf-8", "strict"))
    except Exception as e:
        print("rejected", h.decode(), out, e)
        bad += 1
        continue
    if got != want:
        print("differs", h.decode(), repr(got), repr(want))
        bad += 1
print("bad", bad)
)";
    auto r = testsupport::run({"/usr/bin/python3", "-c", script}, lines);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bad 0\n") << r.out;

    // Valid text comes out byte for byte; each invalid byte as its escape.
    EXPECT_EQ(string_of("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(string_of("\xe2\x82" "A"), "\"\\u00e2\\u0082A\"");
    EXPECT_EQ(string_of(std::string("ab\0cd", 5)), "\"ab\\u0000cd\"");
    // A limit that cuts a character leaves its lead byte escaped.
    EXPECT_EQ(json_text([](struct json *j) { json_string(j, "\xc3\xa9", 1); }), "\"\\u00c3\"");
}

} // namespace
