// DER template matching, measuring and writing.
#include "libcrypto/der.h"

#include <cerrno>

#include "libcommon/common.h"
#include "libcrypto/bigint.h"

namespace
{

int bad()
{
    errno = EBADMSG;
    return -1;
}

// Octets of a length field within [pos, end): 0 when malformed.
size_t read_length(const uint8_t *in, size_t pos, size_t end, size_t *length)
{
    if (pos >= end)
        return 0;
    uint8_t first = in[pos];
    if (first < 0x80) {
        *length = first;
        return 1;
    }
    size_t n = first & 0x7f;
    // 0x80 is the indefinite form, which DER forbids; more than four octets
    // are more than any key needs.
    if (n == 0 || n > 4 || end - pos - 1 < n)
        return 0;
    size_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | in[pos + 1 + i];
    *length = v;
    return 1 + n;
}

} // namespace

int der_parse(const uint8_t *in, size_t len, struct der_template_entry *entries, size_t count)
{
    size_t ends[DER_MAX_DEPTH + 1];
    size_t depth = 0, pos = 0;
    ends[0] = len;
    for (size_t i = 0; i < count; i++) {
        struct der_template_entry *e = &entries[i];
        ASSERT(e->depth < DER_MAX_DEPTH);
        while (depth > 0 && pos == ends[depth])
            depth--;
        if (e->depth != depth || pos >= ends[depth])
            return bad();
        uint8_t id = in[pos++];
        // Universal class, low tag number, matching tag and form.
        if (id >= 64 || (id & 0x1f) != e->tag || ((id >> 5) & 1) != e->constructed)
            return bad();
        size_t length;
        size_t n = read_length(in, pos, ends[depth], &length);
        if (n == 0)
            return bad();
        pos += n;
        // Bounded by the innermost container, not merely by the input.
        if (length > ends[depth] - pos)
            return bad();
        e->offset = uint32_t(pos);
        e->length = uint32_t(length);
        if (e->constructed) {
            ends[++depth] = pos + length;
        } else {
            pos += length;
        }
    }
    while (depth > 0 && pos == ends[depth])
        depth--;
    if (depth != 0 || pos != len)
        return bad();
    return 0;
}

size_t der_length_size(size_t length)
{
    size_t n = 1;
    if (length >= 0x80)
        for (size_t v = length; v; v >>= 8)
            n++;
    return n;
}

size_t der_measure(struct der_template_entry *entries, size_t count)
{
    // Contents lengths bottom-up: each container sums the children that
    // follow it one level deeper.
    for (size_t i = count; i-- > 0;) {
        struct der_template_entry *e = &entries[i];
        if (e->value) {
            e->length = uint32_t(bi_to_bytes(*e->value, nullptr, 0, 1));
        } else if (e->constructed) {
            size_t sum = 0;
            for (size_t j = i + 1; j < count && entries[j].depth > e->depth; j++)
                if (entries[j].depth == e->depth + 1)
                    sum += 1 + der_length_size(entries[j].length) + entries[j].length;
            e->length = uint32_t(sum);
        }
    }
    // Offsets top-down: primitives are stepped over, containers entered.
    size_t pos = 0, total = 0;
    for (size_t i = 0; i < count; i++) {
        struct der_template_entry *e = &entries[i];
        pos += 1 + der_length_size(e->length);
        e->offset = uint32_t(pos);
        if (e->depth == 0)
            total = pos + e->length;
        if (!e->constructed)
            pos += e->length;
    }
    return total;
}

void der_write(uint8_t *out, const struct der_template_entry *entries, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const struct der_template_entry *e = &entries[i];
        size_t n = der_length_size(e->length);
        uint8_t *p = out + e->offset - 1 - n;
        p[0] = uint8_t(e->tag | (e->constructed ? 0x20 : 0));
        if (n == 1) {
            p[1] = uint8_t(e->length);
        } else {
            p[1] = uint8_t(0x80 | (n - 1));
            for (size_t k = 0; k < n - 1; k++)
                p[2 + k] = uint8_t(e->length >> (8 * (n - 2 - k)));
        }
        if (e->value)
            bi_to_bytes(*e->value, out + e->offset, e->length, 1);
    }
}
