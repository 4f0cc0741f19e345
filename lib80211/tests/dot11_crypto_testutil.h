// What the cipher, key and handshake tests share: frames as fragment chains
// split where a test asks, a Python oracle fed through a file, and pcap files
// for tshark.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../libcommon/tests/hexutil.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "testsupport/testsupport.h"

namespace dot11test
{

using bytes = std::vector<uint8_t>;

inline const char python[] = "/usr/bin/python3";

// A pool with room for a cipher header in front and trailers behind.
class PoolTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        packet_config cfg = packet_config_default;
        cfg.buffer_size = 2048;
        cfg.headroom = 64;
        cfg.tailroom = 64;
        cfg.packet_count = 256;
        pool = packet_pool_create(&cfg);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override
    {
        drop_frames();
        EXPECT_EQ(pool->info.memUsedObjects, 0u) << "a test leaked packets";
        mempool_put(pool);
    }
    // A chain holding `data`, cut at the given offsets (sorted, each a new
    // fragment); released at the end of the test.
    packet *frame(const bytes &data, const std::vector<size_t> &cuts = {})
    {
        std::vector<size_t> ends = cuts;
        ends.push_back(data.size());
        packet *first = nullptr;
        size_t start = 0;
        for (size_t end : ends) {
            packet *p = packet_alloc(pool, end - start);
            EXPECT_NE(p, nullptr);
            if (!p)
                return nullptr;
            if (end > start)
                memcpy(p->data, data.data() + start, end - start);
            if (!first)
                first = p;
            else
                EXPECT_EQ(packet_concat(first, p), 0);
            start = end;
        }
        held.push_back(first);
        return first;
    }
    void drop_frames()
    {
        for (packet *p : held)
            packet_release(p);
        held.clear();
    }
    static bytes contents(const packet *p)
    {
        bytes out(p->length);
        packet_read(p, 0, out.size(), out.data());
        return out;
    }
    mempool *pool = nullptr;
    std::vector<packet *> held;
};

struct rng {
    std::mt19937 gen;
    explicit rng(unsigned seed) : gen(seed) {}
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen); }
    bytes operator()(size_t n)
    {
        bytes v(n);
        for (auto &b : v)
            b = uint8_t(gen());
        return v;
    }
    // 0 to `most` sorted cut points inside (0, n).
    std::vector<size_t> cuts(size_t n, size_t most)
    {
        std::vector<size_t> c;
        if (n < 2)
            return c;
        for (size_t k = below(most + 1); k; k--)
            c.push_back(1 + below(n - 1));
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        return c;
    }
};

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string field(const bytes &v)
{
    return v.empty() ? "-" : hex(v);
}

// Runs a Python program over a file of case lines; one answer line per case.
inline std::vector<std::string> ask_python(const std::string &program, const std::string &input)
{
    testsupport::TempDir tmp;
    std::string path = tmp.file("cases");
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_TRUE(f && fwrite(input.data(), 1, input.size(), f) == input.size());
    if (f)
        fclose(f);
    auto r = testsupport::run({python, "-c", program, path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

inline std::string read_source(const std::string &name)
{
    std::string path = TEST_SOURCE_DIR;
    path += '/';
    path += name;
    return testsupport::read_file(path);
}

// A pcap file of 802.11 frames behind an empty radiotap header (link type 127).
inline std::string radiotap_pcap(const std::vector<bytes> &frames)
{
    auto le32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s += char(v >> (8 * i));
    };
    std::string out;
    le32(out, 0xa1b2c3d4);
    out += std::string("\x02\x00\x04\x00", 4);
    le32(out, 0);
    le32(out, 0);
    le32(out, 65535);
    le32(out, 127);
    uint32_t t = 1;
    for (const auto &f : frames) {
        le32(out, t++);
        le32(out, 0);
        le32(out, uint32_t(f.size() + 8));
        le32(out, uint32_t(f.size() + 8));
        out += std::string("\x00\x00\x08\x00\x00\x00\x00\x00", 8);
        out.append(reinterpret_cast<const char *>(f.data()), f.size());
    }
    return out;
}

inline bool write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
}

// The payload tshark finds behind the LLC/SNAP header of each frame (the data
// dissector's bytes, hex), by frame number; empty when not decrypted.
inline std::vector<std::string> tshark_payloads(const std::string &pcap,
                                                const std::vector<std::string> &keys)
{
    std::vector<std::string> argv = {"tshark", "-n", "-r", pcap, "-o",
                                     "wlan.enable_decryption:TRUE"};
    for (const auto &k : keys) {
        argv.push_back("-o");
        argv.push_back("uat:80211_keys:" + k);
    }
    for (const char *a : {"-T", "fields", "-e", "frame.number", "-e", "data.data"})
        argv.push_back(a);
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        auto tab = l.find('\t');
        std::string payload = tab == std::string::npos ? "" : l.substr(tab + 1);
        payload.erase(std::remove(payload.begin(), payload.end(), ':'), payload.end());
        out.push_back(payload);
    }
    return out;
}

// LLC/SNAP with the local experimental EtherType 0x88b5, which tshark shows
// as plain data.
inline const bytes llc_experimental = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0xb5};

} // namespace dot11test
