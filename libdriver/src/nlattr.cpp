/*
 * Reads and builds netlink attributes in flat memory: a two-byte length, a two-byte type, then the
 * payload padded to alignment. nla_next walks received bytes and the typed getters copy values out
 * of what it yields. The put functions append at the buffer's len, and a nest is closed by passing
 * nla_nest_end the offset that nla_nest_start returned.
 */
#include "libdriver/nlattr.h"

#include <cerrno>

// Returns 1 with an attribute, 0 at the end, -1 on a malformed one. After -1 the iterator is
// empty, so a further call returns 0. a->data points into the input.
int nla_next(struct nla_iter *it, struct nla *a)
{
    if (it->_left == 0)
        return 0;
    uint16_t len, type;
    if (it->_left < NLA_HDR)
        goto bad;
    memcpy(&len, it->_pos, 2);
    memcpy(&type, it->_pos + 2, 2);
    if (len < NLA_HDR || len > it->_left)
        goto bad;
    a->type = type & NLA_TYPE;
    a->len = uint16_t(len - NLA_HDR);
    a->data = it->_pos + NLA_HDR;
    // The last attribute of a block may come without its padding.
    if (nla_align(len) >= it->_left) {
        it->_pos += it->_left;
        it->_left = 0;
    } else {
        it->_pos += nla_align(len);
        it->_left -= nla_align(len);
    }
    return 1;
bad:
    it->_left = 0;
    errno = EBADMSG;
    return -1;
}

template <typename T> static bool nla_get(const struct nla *a, T *v)
{
    // The size must match exactly; otherwise *v is left untouched.
    if (a->len != sizeof(T))
        return false;
    memcpy(v, a->data, sizeof(T));
    return true;
}

bool nla_get_u8(const struct nla *a, uint8_t *v)
{
    return nla_get(a, v);
}

bool nla_get_u16(const struct nla *a, uint16_t *v)
{
    return nla_get(a, v);
}

bool nla_get_u32(const struct nla *a, uint32_t *v)
{
    return nla_get(a, v);
}

bool nla_get_u64(const struct nla *a, uint64_t *v)
{
    return nla_get(a, v);
}

size_t nla_put_header(struct nla_buf *b, uint16_t type, size_t payload)
{
    size_t off = b->len;
    ASSERT(NLA_HDR + payload <= UINT16_MAX);
    ASSERT(b->size - b->len >= NLA_HDR);
    uint16_t len = uint16_t(NLA_HDR + payload);
    memcpy(b->data + off, &len, 2);
    memcpy(b->data + off + 2, &type, 2);
    b->len += NLA_HDR;
    return off;
}

void nla_put(struct nla_buf *b, uint16_t type, const void *data, size_t len)
{
    ASSERT(b->len <= b->size && nla_space(len) <= b->size - b->len);
    nla_put_header(b, type, len);
    if (len)
        memcpy(b->data + b->len, data, len);
    // Padding is zeroed but not counted in the attribute's length.
    memset(b->data + b->len + len, 0, nla_align(len) - len);
    b->len += nla_align(len);
}

void nla_put_u8(struct nla_buf *b, uint16_t type, uint8_t v)
{
    nla_put(b, type, &v, sizeof(v));
}

void nla_put_u16(struct nla_buf *b, uint16_t type, uint16_t v)
{
    nla_put(b, type, &v, sizeof(v));
}

void nla_put_u32(struct nla_buf *b, uint16_t type, uint32_t v)
{
    nla_put(b, type, &v, sizeof(v));
}

void nla_put_flag(struct nla_buf *b, uint16_t type)
{
    nla_put(b, type, nullptr, 0);
}

size_t nla_nest_start(struct nla_buf *b, uint16_t type)
{
    return nla_put_header(b, type, 0);
}

// Rewrites the length to cover all added since start: a nest with one u32 gets 4 + 8 = 12.
void nla_nest_end(struct nla_buf *b, size_t start)
{
    ASSERT(b->len - start <= UINT16_MAX);
    uint16_t len = uint16_t(b->len - start);
    memcpy(b->data + start, &len, 2);
}
