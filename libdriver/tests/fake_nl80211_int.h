// Pieces shared by the simulated kernel's files: message building and the
// reply under construction.
#pragma once

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fake_nl80211.h"

namespace fake80211
{
namespace detail
{

inline constexpr size_t HDR = 16; // netlink header
inline constexpr uint16_t NLA_F_NEST = 0x8000;

// Copies through memcpy, so p needs no particular alignment; the caller makes sure sizeof(T) bytes
// are there.
template <typename T> T load(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T> void store(uint8_t *p, T v)
{
    memcpy(p, &v, sizeof(v));
}

// An attribute block under construction.
struct Msg {
    Bytes b;

    // The stored length counts the 4-byte header and the payload but not the padding, while the
    // block grows to the next multiple of 4. A 5-byte payload stores length 9 and takes 12 bytes,
    // the last 3 zero. The length field has 16 bits, so len must not exceed 65531.
    void put(uint16_t type, const void *data, size_t len)
    {
        uint16_t l = uint16_t(4 + len);
        size_t off = b.size();
        b.resize(off + ((l + 3u) & ~3u), 0);
        store(&b[off], l);
        store(&b[off + 2], type);
        // flag() passes a null pointer with length 0, and with no payload off + 4 is already the
        // end of the block.
        if (len)
            memcpy(&b[off + 4], data, len);
    }
    void put(uint16_t type, const Bytes &data) { put(type, data.data(), data.size()); }
    template <typename T> void num(uint16_t type, T v) { put(type, &v, sizeof(v)); }
    void flag(uint16_t type) { put(type, nullptr, 0); }
    void str(uint16_t type, const std::string &s) { put(type, s.c_str(), s.size() + 1); }
    // Opens a nested attribute with its length still 0. The result is an offset rather than a
    // pointer because later puts may reallocate b; hand it to end() once the contents are in. The
    // type is stored as given, so a nest flag has to come from the caller.
    size_t start(uint16_t type)
    {
        size_t off = b.size();
        b.resize(off + 4, 0);
        store(&b[off + 2], type);
        return off;
    }
    // Covers everything appended since start(), so inner nests must be ended before outer ones.
    // One num<uint32_t> inside gives 4 + 8 = 12.
    void end(size_t off) { store(&b[off], uint16_t(b.size() - off)); }
};

// The header's length leaves out the trailing padding, but the buffer includes it, so messages can
// be joined end to end. A 5-byte body gives length 21 in a 24-byte buffer.
inline Bytes message(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port, const Bytes &body)
{
    Bytes m((HDR + body.size() + 3) & ~size_t(3), 0);
    store(&m[0], uint32_t(HDR + body.size()));
    store(&m[4], type);
    store(&m[6], flags);
    store(&m[8], seq);
    store(&m[12], port);
    if (!body.empty())
        memcpy(&m[HDR], body.data(), body.size());
    return m;
}

inline Bytes genl_body(uint8_t cmd, const Bytes &attrs)
{
    Bytes body(4 + attrs.size(), 0);
    body[0] = cmd;
    body[1] = 1; // version
    if (!attrs.empty())
        memcpy(&body[4], attrs.data(), attrs.size());
    return body;
}

// A null pointer counts as a mismatch, so one test covers both a missing attribute and one of the
// wrong size.
inline bool is_u8(const Attr *a)
{
    return a && a->data.size() == 1;
}
inline bool is_u16(const Attr *a)
{
    return a && a->data.size() == 2;
}
inline bool is_u32(const Attr *a)
{
    return a && a->data.size() == 4;
}

// Rewrites the sequence number of every message in a datagram.
inline void set_seq(Bytes &d, uint32_t seq)
{
    for (size_t off = 0; off + HDR <= d.size();) {
        uint32_t len = load<uint32_t>(&d[off]);
        store(&d[off + 8], seq);
        // A length below the header size cannot be trusted to advance the loop; 0 would repeat the
        // same offset forever.
        if (len < HDR)
            break;
        off += (len + 3) & ~3u;
    }
}

struct CipherInfo {
    uint32_t suite;
    size_t key_len;
    bool mgmt; // a BIP suite: management group keys 4 and 5
    bool seq;  // uses a receive sequence counter
};

inline constexpr CipherInfo ciphers[] = {
    {0x000fac01, 5, false, false}, {0x000fac05, 13, false, false}, {0x000fac02, 32, false, true},
    {0x000fac04, 16, false, true}, {0x000fac0a, 32, false, true},  {0x000fac08, 16, false, true},
    {0x000fac09, 32, false, true}, {0x000fac06, 16, true, true},   {0x000fac0b, 16, true, true},
    {0x000fac0c, 32, true, true},  {0x000fac0d, 32, true, true},
};

// Returns null for a suite not in the table; otherwise the pointer is into static storage and
// stays valid.
inline const CipherInfo *cipher_info(uint32_t suite)
{
    for (const auto &c : ciphers)
        if (c.suite == suite)
            return &c;
    return nullptr;
}

inline void put_chandef(Msg &m, const Chandef &c)
{
    m.num<uint32_t>(NL80211_ATTR_WIPHY_FREQ, c.freq);
    m.num<uint32_t>(NL80211_ATTR_CHANNEL_WIDTH, c.width);
    // A centre frequency of 0 means unset, so its attribute is left out rather than sent as 0.
    if (c.center_freq1)
        m.num<uint32_t>(NL80211_ATTR_CENTER_FREQ1, c.center_freq1);
    if (c.center_freq2)
        m.num<uint32_t>(NL80211_ATTR_CENTER_FREQ2, c.center_freq2);
}

} // namespace detail

struct Kernel::Reply {
    int error = 0;
    std::string text;
    uint32_t offset = 0;
    bool dump = false;
    int dump_error = 0;
    uint16_t type = Kernel::FAMILY;
    struct Out {
        uint8_t cmd;
        Bytes attrs;
    };
    std::vector<Out> msgs;

    // Only the error fields are filled; msgs stays empty and dump stays false.
    static Reply fail(int e, std::string text = "", uint32_t offset = 0)
    {
        Reply r;
        r.error = e;
        r.text = std::move(text);
        r.offset = offset;
        return r;
    }
};

} // namespace fake80211
