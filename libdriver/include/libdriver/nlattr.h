// Netlink attributes (type-length-value, host byte order, padded to 4 bytes):
// a bounds-checked reader and a writer into fixed buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libcommon/common.h"

constexpr size_t NLA_HDR = 4;
constexpr uint16_t NLA_NESTED = 0x8000;
constexpr uint16_t NLA_BYTEORDER = 0x4000;
constexpr uint16_t NLA_TYPE = 0x3fff;

constexpr size_t nla_align(size_t len)
{
    return (len + 3) & ~size_t(3);
}

// The space an attribute with `payload` bytes takes, padding included.
constexpr size_t nla_space(size_t payload)
{
    return nla_align(NLA_HDR + payload);
}

// One attribute seen by the reader: its type without the flag bits.
struct nla {
    uint16_t type;
    uint16_t len; // payload bytes
    const uint8_t *data;
};

struct nla_iter {
    const uint8_t *_pos;
    size_t _left;
};

static inline void nla_iter_init(struct nla_iter *it, const void *attrs, size_t len)
{
    it->_pos = static_cast<const uint8_t *>(attrs);
    it->_left = len;
}

static inline void nla_iter_nested(struct nla_iter *it, const struct nla *a)
{
    nla_iter_init(it, a->data, a->len);
}

// The next attribute: 1, 0 at the end of the block, or -1 with EBADMSG for an
// attribute shorter than its header or longer than what is left (a reader
// that trusted such a length would loop or read past the block).
int nla_next(struct nla_iter *it, struct nla *a);

// Payload readers that insist on the exact size of the type; false otherwise.
bool nla_get_u8(const struct nla *a, uint8_t *v);
bool nla_get_u16(const struct nla *a, uint16_t *v);
bool nla_get_u32(const struct nla *a, uint32_t *v);
bool nla_get_u64(const struct nla *a, uint64_t *v);
static inline bool nla_is_flag(const struct nla *a)
{
    return a->len == 0;
}

// A request's attributes in a caller buffer of fixed size.  Overflowing it is
// a programming error: every request knows its largest size.
struct nla_buf {
    uint8_t *data;
    size_t size;
    size_t len;
};

static inline void nla_buf_init(struct nla_buf *b, void *data, size_t size)
{
    b->data = static_cast<uint8_t *>(data);
    b->size = size;
    b->len = 0;
}

// Writes the header of an attribute of `payload` bytes whose payload the
// caller supplies elsewhere (a gather block); returns the header's offset.
size_t nla_put_header(struct nla_buf *b, uint16_t type, size_t payload);
void nla_put(struct nla_buf *b, uint16_t type, const void *data, size_t len);
void nla_put_u8(struct nla_buf *b, uint16_t type, uint8_t v);
void nla_put_u16(struct nla_buf *b, uint16_t type, uint16_t v);
void nla_put_u32(struct nla_buf *b, uint16_t type, uint32_t v);
void nla_put_flag(struct nla_buf *b, uint16_t type);
// A nest: start returns its offset, end writes its length over everything
// added since.
size_t nla_nest_start(struct nla_buf *b, uint16_t type);
void nla_nest_end(struct nla_buf *b, size_t start);
