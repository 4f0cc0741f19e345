// Text helpers: bounded copies, word splitting, hex, human-readable sizes and
// durations, size parsing, socket-address and MAC text.  Pure functions over
// caller buffers: nothing allocated, nothing logged, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Option bits of format_binary_units/format_decimal_units/format_units.
enum units_flag : unsigned {
    UNITS_NOBLANK = 1, // no blank between number and unit
    UNITS_FIXED = 2,   // number always four characters wide
};

// Option bits of sockaddr_ntop.
enum sockaddr_flag : unsigned {
    SOCKADDR_PADPORT = 1,  // port padded to five characters
    SOCKADDR_ADDRONLY = 2, // address alone (ignored with SOCKADDR_PADPORT)
};

// Option bit of bin2hex.
constexpr unsigned BIN2HEX_NOSEP = 1;

// Returns strlen(src); copies at most size - 1 characters and terminates (nothing when size is 0).
size_t strlcpy(char *dst, const char *src, size_t size);
// Returns strnlen(dst, size) + strlen(src); appends what fits.
size_t strlcat(char *dst, const char *src, size_t size);

// Splits `line` in place into words (blanks, tabs and newlines separate;
// quotes and backslash escapes as a shell).  Returns the number of words, or
// -1 for an unclosed quote, a trailing backslash or quotes nested deeper than
// 32.  The count may exceed `max`: only the first `max` words are stored in
// argv, so callers clamp the result to `max` before using argv.
int strsplit(char *line, char **argv, int max);

// Cuts trailing white space in place; returns the first non-blank character.
char *strtrim(char *s);

// Rotates `s` in place so that the part from `pivot` on comes first.
void strswap(char *s, size_t pivot);

// Copies len bytes, replacing bytes outside 32..126 by `replacement`; dst
// holds len + 1 bytes and is terminated.  Returns dst.
char *strprintable(const void *src, size_t len, char replacement, char *dst);

// Text from outside (interface names, URLs) made safe for a terminal: at
// most `len` bytes of `src`, up to its first NUL, with bytes outside 32..126
// and the backslash written as "\xNN".  `dst` is always terminated (when
// `size` is not 0) and holds only whole escapes; 4 * len + 1 bytes hold any
// text.  Returns dst.
char *strescape(const void *src, size_t len, char *dst, size_t size);

// "%02x" per byte separated by blanks (none with BIN2HEX_NOSEP), cut to fit
// `size`, no trailing blank.  Returns str.
char *bin2hex(const void *data, size_t len, unsigned flags, char *str, size_t size);

// Parses hex digits into buf (zeroed first) until the text ends or buf is
// full; characters of `separators` (a blank when null) are skipped between
// bytes.  Returns the number of bits filled, or -1 on any other character.
int hex2bin(const char *text, const char *separators, void *buf, size_t size);

// Human-readable value with a unit prefix ("1.50 Ki", "18.4 E", "999 "):
// callers append their base unit.  Returns buf.
char *format_units(uint64_t value, unsigned flags, char *buf, size_t size, unsigned base,
                   const char *const units[7]);
char *format_binary_units(uint64_t value, unsigned flags, char *buf, size_t size);
char *format_decimal_units(uint64_t value, unsigned flags, char *buf, size_t size);

// Duration fitted to `width` columns: "1d2h3m" below 18 columns, else
// "1 day, 2 hours and 3 minutes"; dropped units are rounded.  Returns buf.
char *format_duration(uint64_t seconds, unsigned width, char *buf, size_t size);

// Parses "1.5k", "12Ki", "0x10" (k..e: powers of 1000, with "i" of 1024).
// Clears errno; on overflow returns UINT64_MAX with ERANGE.  `end` (may be
// null) gets the first character not used.
uint64_t strtosize(const char *text, char **end);

// "addr:port" or "[addr6]:port"; returns out, or a constant "" for other families.
const char *sockaddr_ntop(const struct sockaddr *sa, unsigned flags, char *out, size_t size);
// Orders by family, then by port when both are set and differ, then by address.
int sockaddr_compare(const struct sockaddr *a, const struct sockaddr *b);
socklen_t sockaddr_len(const struct sockaddr *sa);

// Parses six hex pairs, each after the first optionally preceded by one
// separator character.  Returns 0, or -1 (out keeps the pairs read so far).
int mac_parse(uint8_t out[6], const char *text);
// Widens (addr, mask) so that it also matches `other`.
void mac_mask_merge(uint8_t addr[6], uint8_t mask[6], const uint8_t other[6]);

// Constant decimal text of b.
const char *byte_to_str(uint8_t b);
// The part after the last '/', or path itself.
const char *path_basename(const char *path);
