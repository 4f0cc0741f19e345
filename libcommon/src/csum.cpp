/*
 * Computes 16-bit ones'-complement sums over packet data, with words taken in memory order and the
 * result left uncomplemented. csum_add feeds a running state piece by piece through csum_fn, and
 * csum_fold reads the total without changing the state. The pseudo-header functions return partial
 * sums of the same kind, which can be added to such a total.
 */
#include "libcommon/csum.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/ip6.h>

namespace
{

struct csum_impl {
    csum_func fn;
    char name[64];
};

const csum_impl generic_impl = {csum_generic, "Generic"};

// One pass can leave a new carry, hence the loop: 0x1ffff gives 0xffff + 1 = 0x10000, and the
// second pass gives 1.
inline uint32_t fold(uint64_t acc)
{
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return uint32_t(acc);
}

// The 16-bit word holding `first` then `second` in memory.
inline uint16_t word(uint8_t first, uint8_t second)
{
    uint8_t b[2] = {first, second};
    uint16_t w;
    memcpy(&w, b, 2);
    return w;
}

} // namespace

csum_func csum_fn = csum_generic;
const char *csum_name = generic_impl.name;

// Ones'-complement addition does not care how the words are grouped: summing
// 32-bit words into a 64-bit accumulator and folding gives the 16-bit sum.
uint16_t csum_generic(uint32_t sum, const void *data, size_t len)
{
    auto p = static_cast<const uint8_t *>(data);
    uint64_t acc = sum;
    for (; len >= 16; p += 16, len -= 16) {
        uint32_t w[4];
        memcpy(w, p, 16);
        acc += uint64_t(w[0]) + w[1] + w[2] + w[3];
    }
    for (; len >= 4; p += 4, len -= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        acc += w;
    }
    if (len >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        acc += w;
        p += 2;
        len -= 2;
    }
    // A last single byte is padded with zero, which is right only at the very end of the data.
    if (len)
        acc += word(p[0], 0);
    return uint16_t(fold(acc));
}

const char *csum_init()
{
    csum_name = generic_impl.name;
    return csum_name;
}

void csum_add(struct csum *c, const void *data, size_t len)
{
    if (len == 0)
        return;
    auto p = static_cast<const uint8_t *>(data);
    // The byte held back by the previous call is the first half of a word, so it is paired with
    // the first byte here.
    if (c->odd >= 0) {
        c->sum = uint16_t(fold(uint32_t(c->sum) + word(uint8_t(c->odd), p[0])));
        c->odd = -1;
        p++;
        len--;
    }
    // Adding 3 bytes sums two and holds the third in `odd`, where -1 means none is held.
    if (len & 1) {
        c->odd = p[len - 1];
        len--;
    }
    if (len)
        c->sum = csum_fn(c->sum, p, len);
}

uint16_t csum_fold(const struct csum *c)
{
    if (c->odd < 0)
        return c->sum;
    return uint16_t(fold(uint32_t(c->sum) + word(uint8_t(c->odd), 0)));
}

uint16_t csum_pseudo_inet(const struct iphdr *ip, uint16_t len)
{
    // Headers in packets are often only 2-byte aligned: read bytes, never members.
    const uint8_t *h = reinterpret_cast<const uint8_t *>(ip);
    uint16_t addr[4];
    memcpy(addr, h + offsetof(struct iphdr, saddr), 8);
    uint32_t acc = uint32_t(addr[0]) + addr[1] + addr[2] + addr[3];
    acc += word(0, h[offsetof(struct iphdr, protocol)]);
    acc += htons(len);
    return uint16_t(fold(acc));
}

uint16_t csum_pseudo_inet6(const struct ip6_hdr *ip6, uint8_t next_header, uint32_t len)
{
    const uint8_t *h = reinterpret_cast<const uint8_t *>(ip6);
    uint8_t block[40] = {};
    memcpy(block, h + offsetof(struct ip6_hdr, ip6_src), 32);
    uint32_t nlen = htonl(len);
    memcpy(block + 32, &nlen, 4);
    // A next_header of 0 selects the one in the IPv6 header.
    block[39] = next_header ? next_header : h[offsetof(struct ip6_hdr, ip6_nxt)];
    return csum_fn(0, block, sizeof(block));
}
