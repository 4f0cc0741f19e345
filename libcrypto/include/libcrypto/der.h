// DER templates: a fixed list of elements (tag, constructed flag, nesting
// depth) that an encoding must match exactly, with INTEGER contents read into
// or written from big integers.
#pragma once

#include <cstddef>
#include <cstdint>

struct bigint;

#define DER_TAG_INTEGER 2
#define DER_TAG_BIT_STRING 3
#define DER_TAG_NULL 5
#define DER_TAG_OID 6
#define DER_TAG_SEQUENCE 16

// Deepest nesting a template may use.
#define DER_MAX_DEPTH 8

struct der_template_entry {
    uint8_t tag;         // universal tag number
    uint8_t constructed; // 1 for SEQUENCE
    uint8_t depth;       // nesting level, 0 for the outermost element
    uint8_t _pad;
    uint32_t offset;       // contents' offset, filled by der_parse / der_measure
    uint32_t length;       // contents' length
    struct bigint **value; // INTEGER: receives (parse) or supplies (encode), else NULL
};

// Matches the input against the template; records each element's contents
// offset and length.  Lengths are one octet below 128 or 0x81-0x84 and up to
// four big-endian octets; the indefinite form is refused.  Every element must
// lie inside its container, each container must be filled exactly by its
// children and the input must end with the last element.  Values are not
// read.  0, or -1 (EBADMSG).
int der_parse(const uint8_t *in, size_t len, struct der_template_entry *entries, size_t count);
// Octets of a length field for a contents length (1 below 128).
size_t der_length_size(size_t length);
// Fills the contents lengths (INTEGERs from their values with a sign octet
// where the top bit is set, containers from their children; other primitives
// keep the length the caller set) and offsets relative to the start; returns
// the total encoded length.
size_t der_measure(struct der_template_entry *entries, size_t count);
// Writes the identifiers, lengths and INTEGER contents of a measured template
// at `out` (der_measure's length octets); other contents are the caller's.
void der_write(uint8_t *out, const struct der_template_entry *entries, size_t count);
