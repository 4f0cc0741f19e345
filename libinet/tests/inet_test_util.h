// Packet builders shared by the IP layer's tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/csum.h"
#include "libcommon/packet.h"

namespace inet_test
{

using bytes = std::vector<uint8_t>;

inline bytes payload(size_t n, unsigned seed = 0)
{
    bytes v(n);
    // The i / 251 term keeps bytes 256 apart different: with seed 0, byte 0 is 0 but byte 256 is
    // 257 cut to 1, so data shifted by 256 does not compare equal.
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i + seed + i / 251);
    return v;
}

inline void put16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Sums the header with its checksum field zeroed, options included through the IHL. Call it again
// after changing a header byte.
inline void ip4_checksum(uint8_t *h)
{
    size_t ihl = size_t(h[0] & 15) * 4;
    h[10] = h[11] = 0;
    uint16_t s = uint16_t(~csum_fn(0, h, ihl));
    memcpy(h + 10, &s, 2);
}

// An IPv4 packet (or fragment) 192.0.2.1 -> 198.51.100.2 around `data`.
inline bytes ip4(const bytes &data, unsigned id = 1, unsigned frag = 0, unsigned proto = 17,
                 size_t optlen = 0)
{
    // optlen must be a multiple of 4 and at most 40: 40 gives 60 / 4 = 15, the largest IHL that
    // fits the low nibble, while 44 would spill into the version.
    size_t ihl = 20 + optlen;
    bytes h(ihl, 0);
    h[0] = uint8_t(0x40 | (ihl / 4));
    put16(&h[2], unsigned(ihl + data.size()));
    put16(&h[4], id);
    // The raw field, with the offset in 8-byte units: 0x2001 means more fragments, at byte 8.
    put16(&h[6], frag);
    h[8] = 64;
    h[9] = uint8_t(proto);
    const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {198, 51, 100, 2};
    memcpy(&h[12], src, 4);
    memcpy(&h[16], dst, 4);
    for (size_t i = 20; i < ihl; i++)
        h[i] = 1; // NOP options
    ip4_checksum(h.data());
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

// An IPv6 packet 2001:db8::1 -> 2001:db8::2 with `ext` (extension headers,
// already chained) between the fixed header and `data`.
inline bytes ip6(const bytes &data, unsigned next, const bytes &ext = {})
{
    bytes h(40, 0);
    h[0] = 0x60;
    // The IPv6 length leaves out the fixed 40 bytes but counts the extension headers.
    put16(&h[4], unsigned(ext.size() + data.size()));
    h[6] = uint8_t(next);
    h[7] = 64;
    inet_pton(AF_INET6, "2001:db8::1", &h[8]);
    inet_pton(AF_INET6, "2001:db8::2", &h[24]);
    h.insert(h.end(), ext.begin(), ext.end());
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

// A fragment header {next, 0, offset | M, id}.
inline bytes frag6(unsigned next, unsigned offset, bool more, uint32_t id)
{
    bytes f(8, 0);
    f[0] = uint8_t(next);
    // Here the offset is in bytes and must be a multiple of 8, since M shares the low bits: 1480
    // with more set gives 1481.
    put16(&f[2], offset | (more ? 1 : 0));
    f[4] = uint8_t(id >> 24);
    f[5] = uint8_t(id >> 16);
    f[6] = uint8_t(id >> 8);
    f[7] = uint8_t(id);
    return f;
}

inline bytes slice(const bytes &v, size_t off, size_t len)
{
    // No clamping: off + len must not exceed v.size().
    return bytes(v.begin() + long(off), v.begin() + long(off + len));
}

inline bytes read_all(const struct packet *p)
{
    bytes v(p->length);
    packet_read(p, 0, v.size(), v.data());
    return v;
}

// Raw IP packets as a pcap file (link type 101) for tshark.
inline std::string pcap_of(const std::vector<bytes> &packets)
{
    std::string out;
    // Fields go out in host byte order; readers detect it from the magic number.
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char *>(&v), 2); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(101);
    uint32_t t = 1;
    for (const auto &p : packets) {
        u32(t++);
        u32(0);
        u32(uint32_t(p.size()));
        u32(uint32_t(p.size()));
        out.append(reinterpret_cast<const char *>(p.data()), p.size());
    }
    return out;
}

} // namespace inet_test
