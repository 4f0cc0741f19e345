// Walks the fields of a radiotap header: version, pad, little-endian length,
// one or more presence words, then the present fields, each aligned to its
// natural alignment counted from the start of the header.
#pragma once

#include <cstddef>
#include <cstdint>

struct radiotap_iter {
    const uint8_t *field; // current field, null after an error or at the end
    size_t size;          // its size in bytes
    unsigned index;       // its field number (bit in its presence word)
    int error;            // 0, or ENOENT (end), EINVAL (does not fit), EOPNOTSUPP
    uint32_t present;     // bits of the current presence word still to visit
    size_t offset;        // current field's offset from the start of the header
    size_t length;        // bytes the fields may use: min(buffer, header length)
    const uint8_t *present_word;
    const uint8_t *_header;
    unsigned _base; // field number of bit 0 of the current presence word
};

// Checks the header (at least 8 bytes, version 0, its length inside the
// `length` bytes given, every presence word inside that length) and moves to
// the first field.  0, or -1 with `error` set (EINVAL for a bad header).
int radiotap_iter_init(struct radiotap_iter *it, const uint8_t *header, size_t length);
// The next present field: 0 with field, size and index set, or -1 with
// `error` set and field, size and index cleared; -1 again once ended.
int radiotap_iter_next(struct radiotap_iter *it);
