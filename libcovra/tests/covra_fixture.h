// What the protocol tests share: an endpoint on a packet pool, hex helpers and
// the independent writer of tests/covra_uper.py.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/packet.h"
#include "libcovra/covra.h"
#include "testsupport/testsupport.h"

namespace covra_test {

// Takes two digits a step, so an odd digit at the end is dropped and an empty string gives an
// empty vector. std::stoul throws when a pair does not start with a hex digit.
inline std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string hex(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string hex(const struct packet *packet)
{
    return hex(packet->data, packet->_fragsize);
}

// Bits [offset, offset + n) of a byte string, most significant first, as "0101".
inline std::string bits(const std::vector<uint8_t> &data, size_t offset, size_t n)
{
    std::string out;
    // Nothing checks the range: offset + n must not exceed data.size() * 8. Bit 10, for example,
    // is read from octet 1 with a shift of 5.
    for (size_t i = offset; i < offset + n; i++)
        out += (data[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return out;
}

inline std::vector<uint8_t> bytes(const struct packet *packet)
{
    return {packet->data, packet->data + packet->_fragsize};
}

// Writes bits most significant first, as X.691 does.
struct BitWriter {
    std::vector<uint8_t> data;
    size_t nbits = 0;

    // Takes the low n bits of value, n at most 64, and drops higher ones. A zero octet is appended
    // whenever the count stands on an octet boundary, so the last octet is already padded with
    // zeros. put(0, 1).put(5, 3) leaves the single octet 0x50.
    BitWriter &put(uint64_t value, unsigned n)
    {
        for (unsigned i = n; i-- > 0;) {
            if (nbits % 8 == 0)
                data.push_back(0);
            if ((value >> i) & 1)
                data.back() |= (uint8_t)(0x80 >> (nbits % 8));
            nbits++;
        }
        return *this;
    }
    // Goes through put, so the octets follow the previous bit directly, without alignment and
    // without a length in front.
    BitWriter &octets(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes)
            put(b, 8);
        return *this;
    }
};

// An endpoint (too large for the stack) on a pool of the daemon's size.
struct Endpoint {
    struct mempool *pool;
    std::unique_ptr<covra_endpoint> ep{new covra_endpoint()};

    explicit Endpoint(const covra_ops *ops = nullptr, uint32_t count = 64, uint32_t size = 4096)
    {
        packet_config config = packet_config_default;
        config.buffer_size = size;
        config.headroom = 96;
        config.tailroom = 16;
        config.packet_count = count;
        pool = packet_pool_create(&config);
        // Static, so that the address passed to covra_endpoint_init stays valid after this
        // constructor has returned.
        static const covra_ops none = {};
        covra_endpoint_init(ep.get(), ops ? ops : &none, pool);
    }
    ~Endpoint() { mempool_put(pool); }
    // A copy would put the same pool a second time in its destructor.
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    struct packet *packet(const std::vector<uint8_t> &data)
    {
        struct packet *p = packet_alloc(pool, data.size());
        memcpy(p->data, data.data(), data.size());
        return p;
    }
};

// The lines that tests/covra_uper.py prints for a mode, split into words.
inline std::vector<std::vector<std::string>> python_lines(const std::string &mode)
{
    auto r = testsupport::run({"/usr/bin/python3", TEST_SOURCE_DIR "/covra_uper.py", mode});
    // EXPECT, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        // Splits at the first two spaces; the third word keeps any further ones. "x 0080 <a b>"
        // becomes "x", "0080" and "<a b>".
        size_t a = line.find(' '), b = line.find(' ', a + 1);
        words.push_back(line.substr(0, a));
        words.push_back(line.substr(a + 1, b == std::string::npos ? b : b - a - 1));
        if (b != std::string::npos)
            words.push_back(line.substr(b + 1));
        lines.push_back(words);
    }
    return lines;
}

} // namespace covra_test
