// A streaming JSON writer: no tree, no buffer beyond the stream, compact
// output.  One state byte per nesting level is enough to place commas and
// to drop keys inside arrays.
//
// Usage for one member: json_key(), then the value (a scalar, or a begin ...
// json_end pair), then json_member_end().  Inside an array json_key() writes
// only the comma, so the same member code serves for array elements.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libcommon/common.h"

#define JSON_MAX_DEPTH 16

enum json_state : uint8_t {
    JSON_ARRAY = 1,      // the container at this level is an array
    JSON_NOT_FIRST = 2,  // something was written here: the next member needs a comma
    JSON_VALUE_OPEN = 4, // a member was started and is not finished
    JSON_KEY_WRITTEN = 8,
};

struct json {
    FILE *stream;
    uint32_t level;
    uint8_t state[JSON_MAX_DEPTH];
};

static inline void json_init(struct json *json, FILE *stream)
{
    json->stream = stream;
    json->level = 0;
    memset(json->state, 0, sizeof(json->state));
}

static inline void json_comma__(struct json *json)
{
    uint8_t &st = json->state[json->level];
    if ((st & JSON_NOT_FIRST) && !(st & JSON_VALUE_OPEN))
        fputc(',', json->stream);
    st |= JSON_NOT_FIRST | JSON_VALUE_OPEN;
}

static inline void json_push__(struct json *json, char bracket, uint8_t state)
{
    json_comma__(json);
    fputc(bracket, json->stream);
    ASSERT(json->level < JSON_MAX_DEPTH - 1);
    json->state[++json->level] = state;
}

static inline void json_pop__(struct json *json)
{
    fputc((json->state[json->level] & JSON_ARRAY) ? ']' : '}', json->stream);
    ASSERT(json->level > 0);
    json->level--;
    json->state[json->level] &= ~(JSON_VALUE_OPEN | JSON_KEY_WRITTEN);
}

static inline void json_object_begin(struct json *json)
{
    json_push__(json, '{', 0);
}

static inline void json_array_begin(struct json *json)
{
    json_push__(json, '[', JSON_ARRAY);
}

static inline void json_end(struct json *json)
{
    json_pop__(json);
}

// Finishes the current member of a scalar value.
static inline void json_member_end(struct json *json)
{
    json->state[json->level] &= ~(JSON_VALUE_OPEN | JSON_KEY_WRITTEN);
}

// A field expression such as "mib->covraRadioStatus" keeps what follows
// its first '.' or, failing that, its first '>'.
static inline const char *json_key_cut__(const char *s)
{
    const char *p = strchr(s, '.');
    if (!p)
        p = strchr(s, '>');
    return p ? p + 1 : s;
}

// Begins a member; writes `"<prefix letters><name>":` unless the level is an
// array or the member's key is already written.
static inline void json_key(struct json *json, const char *prefix, const char *name)
{
    json_comma__(json);
    uint8_t &st = json->state[json->level];
    if ((st & JSON_ARRAY) || (st & JSON_KEY_WRITTEN))
        return;
    fputc('"', json->stream);
    for (const char *p = json_key_cut__(prefix); *p >= 'a' && *p <= 'z'; p++)
        fputc(*p, json->stream);
    fputs(json_key_cut__(name), json->stream);
    fputs("\":", json->stream);
    st |= JSON_KEY_WRITTEN;
}

static inline void json_null(struct json *json)
{
    fputs("null", json->stream);
}

static inline void json_bool(struct json *json, bool value)
{
    fputs(value ? "true" : "false", json->stream);
}

// Strings are written as UTF-8.  Text that is not valid UTF-8 (an SSID is
// any 32 octets) is still written losslessly: every byte that does not
// belong to a well-formed sequence (a stray continuation, an overlong form,
// a surrogate, a code point above U+10FFFF, a sequence cut short by the end
// of the text) is written as the escape \u00XX of its own value, and
// scanning resumes at the next byte.  Valid characters are never escaped
// (only '"', '\\' and bytes below 0x20 are), so in the JSON text an escape
// from \u0080 to \u00ff always stands for one such raw byte; a plain JSON
// reader sees it as the Latin-1 character of that byte.

// Length of the well-formed UTF-8 sequence at the start of `p` (n bytes
// available), or 0 when the first byte does not begin one.
static inline size_t json_utf8_len__(const uint8_t *p, size_t n)
{
    uint8_t c = p[0];
    size_t len;
    uint8_t lo = 0x80, hi = 0xbf; // allowed range of the second byte
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0; // overlong below U+0800
        else if (c == 0xed)
            hi = 0x9f; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90; // overlong below U+10000
        else if (c == 0xf4)
            hi = 0x8f; // above U+10FFFF
    } else
        return 0;
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return len;
}

// Writes exactly `len` bytes of `bytes` as a quoted string (NULs included,
// as \u0000), escaped as above.
static inline void json_string_len(struct json *json, const void *bytes, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    FILE *f = json->stream;
    fputc('"', f);
    for (size_t i = 0; i < len;) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
            fputc('\\', f);
            fputc(c, f);
            i++;
            continue;
        }
        size_t n = c < 0x20 ? 0 : json_utf8_len__(p + i, len - i);
        if (n == 0) {
            fputs("\\u00", f);
            fputc(hex[c >> 4], f);
            fputc(hex[c & 15], f);
            i++;
            continue;
        }
        fwrite(p + i, 1, n, f);
        i += n;
    }
    fputc('"', f);
}

// Writes `text` up to its first NUL but never more than `limit` bytes (-1:
// no bound), escaped as above; a null text is written as null.
static inline void json_string(struct json *json, const char *text, long limit)
{
    if (!text) {
        json_null(json);
        return;
    }
    size_t len = 0;
    while ((limit < 0 || len < (size_t)limit) && text[len])
        len++;
    json_string_len(json, text, len);
}

// `digits` lower-case hex digits of `bytes`, high nibble first, quoted.
static inline void json_hex(struct json *json, const void *bytes, size_t digits)
{
    static const char hex[] = "0123456789abcdef";
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    fputc('"', json->stream);
    for (size_t i = 0; i < digits; i++)
        fputc(hex[(i & 1) ? (b[i / 2] & 15) : (b[i / 2] >> 4)], json->stream);
    fputc('"', json->stream);
}

// A 12-byte identifier as "%08x%04x-%08x%04x".
static inline void json_id(struct json *json, const void *id)
{
    const uint8_t *b = static_cast<const uint8_t *>(id);
    fputc('"', json->stream);
    for (int i = 0; i < 12; i++) {
        if (i == 6)
            fputc('-', json->stream);
        fprintf(json->stream, "%02x", b[i]);
    }
    fputc('"', json->stream);
}

static inline void json_unsigned(struct json *json, unsigned long long value)
{
    fprintf(json->stream, "%llu", value);
}

static inline void json_signed(struct json *json, long long value)
{
    fprintf(json->stream, "%lld", value);
}

static inline void json_float(struct json *json, double value)
{
    fprintf(json->stream, "%e", value);
}

// UNIX seconds, in 64 bits: a 32-bit sum would wrap in 2106.
static inline void json_time(struct json *json, long long value)
{
    fprintf(json->stream, "%lld", value);
}
