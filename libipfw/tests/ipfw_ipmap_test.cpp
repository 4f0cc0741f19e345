// NAT tables: address choice, port allocation, sharing and release.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "libipfw/ipfw_rule.h"
#include "libipfw/ipmap.h"

namespace
{

constexpr uint32_t TCP = 6, UDP = 17;

// Wrapping the array lets it be returned by value. In a call such as a4(text).b the temporary
// lives until the end of the full expression, so the pointer holds for that call.
struct Addr4 {
    uint8_t b[4];
};
Addr4 a4(const char *text)
{
    Addr4 a;
    EXPECT_EQ(inet_pton(AF_INET, text, a.b), 1);
    return a;
}

class Ipmap : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(map = ipmap_create(), nullptr); }
    void TearDown() override { ipmap_delete(map); }

    // Returns the translated port, or 0 when none can be given. Client address and port, target,
    // protocol and tag name the endpoint; the ranges only limit which port it may get, so
    // release() doesn't take them.
    uint16_t alloc(const char *client, uint16_t port, std::vector<ipfw_port_range> ranges = {{1, 65535}},
                   uint32_t proto = TCP, const char *target = "192.0.2.1", uint32_t tag = 0)
    {
        return ipmap_alloc_port4(map, a4(client).b, a4(target).b, ranges.data(), ranges.size(),
                                 proto, port, tag);
    }
    void release(const char *client, uint16_t port, uint32_t proto = TCP,
                 const char *target = "192.0.2.1", uint32_t tag = 0)
    {
        ipmap_release_port4(map, a4(client).b, a4(target).b, proto, port, tag);
    }
    struct ipmap *map = nullptr;
};

TEST_F(Ipmap, SameEndpointSharesPortUntilLastRelease)
{
    EXPECT_EQ(alloc("10.0.0.1", 5000), 5000);
    EXPECT_EQ(alloc("10.0.0.1", 5000), 5000);
    EXPECT_EQ(ipmap_count_ports(map), 1u);
    // Two allocations need two releases: after this first one 5000 is still taken, so the second
    // client moves up to 5001.
    release("10.0.0.1", 5000);
    EXPECT_EQ(alloc("10.0.0.2", 5000), 5001) << "5000 still held by the first client";
    release("10.0.0.2", 5000);
    release("10.0.0.1", 5000);
    EXPECT_EQ(ipmap_count_ports(map), 0u);
    EXPECT_EQ(ipmap_count_ips(map), 0u);
    // Another tag or protocol is another endpoint.
    EXPECT_EQ(alloc("10.0.0.1", 5000, {{1, 65535}}, UDP), 5000);
    EXPECT_EQ(alloc("10.0.0.1", 5000, {{1, 65535}}, TCP, "192.0.2.1", 7), 5000);
    EXPECT_EQ(ipmap_count_ips(map), 2u);
    release("10.0.0.1", 5000, UDP);
    release("10.0.0.1", 5000, TCP, "192.0.2.1", 7);
}

TEST_F(Ipmap, PreferredPortAndFallbacks)
{
    // A low port keeps itself when free, else the lowest free above it.
    EXPECT_EQ(alloc("10.0.0.1", 80), 80);
    EXPECT_EQ(alloc("10.0.0.2", 80), 81);
    // A high port taken: lowest free above it in its range, then from 1024 up.
    EXPECT_EQ(alloc("10.0.0.1", 40000, {{40000, 40001}, {2000, 3000}}), 40000);
    EXPECT_EQ(alloc("10.0.0.2", 40000, {{40000, 40001}, {2000, 3000}}), 40001);
    // Both ports of the first range are held now, so the search goes on from 1024 and first meets
    // an allowed port at 2000.
    EXPECT_EQ(alloc("10.0.0.3", 40000, {{40000, 40001}, {2000, 3000}}), 2000);
    // A one-port range that is taken fails.
    EXPECT_EQ(alloc("10.0.0.4", 9, {{81, 81}}), 0);
    // Port 0 is never handed out, not even as a preferred port.
    EXPECT_EQ(alloc("10.0.0.5", 0, {{0, 10}}), 1);
    EXPECT_EQ(alloc("10.0.0.6", 0, {{0, 0}}), 0);
    // A range with low above high is refused.
    EXPECT_EQ(alloc("10.0.0.7", 7, {{9, 3}}), 0);
    release("10.0.0.1", 80);
    release("10.0.0.2", 80);
    release("10.0.0.1", 40000);
    release("10.0.0.2", 40000);
    release("10.0.0.3", 40000);
    release("10.0.0.5", 0);
    EXPECT_EQ(ipmap_count_ports(map), 0u);
    EXPECT_EQ(ipmap_count_ips(map), 0u);
}

TEST_F(Ipmap, EveryPortOfOneAddressThenFailure)
{
    std::set<uint16_t> seen;
    for (uint32_t i = 0; i < 65535; i++) {
        uint8_t client[4];
        uint32_t v = htonl(0x0a000000u + i);
        memcpy(client, &v, 4);
        static const ipfw_port_range all{1, 65535};
        uint16_t p = ipmap_alloc_port4(map, client, a4("192.0.2.1").b, &all, 1, UDP, 1, 0);
        ASSERT_NE(p, 0) << i;
        // 65535 distinct non-zero values of 16 bits are exactly the ports 1 to 65535.
        ASSERT_TRUE(seen.insert(p).second);
    }
    static const ipfw_port_range all{1, 65535};
    EXPECT_EQ(ipmap_alloc_port4(map, a4("10.9.9.9").b, a4("192.0.2.1").b, &all, 1, UDP, 1, 0), 0);
    EXPECT_EQ(ipmap_count_ports(map), 65535u);
    for (uint32_t i = 0; i < 65535; i++) {
        uint8_t client[4];
        uint32_t v = htonl(0x0a000000u + i);
        memcpy(client, &v, 4);
        ipmap_release_port4(map, client, a4("192.0.2.1").b, UDP, 1, 0);
    }
    EXPECT_EQ(ipmap_count_ports(map), 0u);
    EXPECT_EQ(ipmap_count_ips(map), 0u);
}

// Random allocate/release steps against a model of the tuples in use.
TEST_F(Ipmap, RandomModelNeverDuplicatesATuple)
{
    // A fixed seed makes the run repeatable, so the step number in a failure message leads to the
    // same state again.
    std::mt19937 rng(36);
    const uint8_t targets[2][4] = {{192, 0, 2, 1}, {192, 0, 2, 2}};
    // Each target has 200 + 100 = 300 ports for up to 64 * 16 = 1024 endpoints, so running out can
    // occur as well as sharing.
    const ipfw_port_range ranges[2] = {{1000, 1199}, {3000, 3099}};
    struct Held {
        uint32_t client;
        uint16_t uport;
        int target;
        uint16_t port;
    };
    // One entry per successful allocation, so an endpoint that allocated three times is listed
    // three times and needs three releases.
    std::vector<Held> held;
        for (int step = 0; step < 1000000; step++) {
        if (held.empty() || rng() % 2) {
            Held h{uint32_t(0x0a000000u + rng() % 64), uint16_t(1000 + rng() % 16), int(rng() % 2), 0};
            uint8_t c[4];
            uint32_t v = htonl(h.client);
            memcpy(c, &v, 4);
            h.port = ipmap_alloc_port4(map, c, targets[h.target], ranges, 2, TCP, h.uport, 0);
            // Running out is a legal outcome here; nothing is recorded, so no release follows.
            if (!h.port)
                continue;
            // An endpoint already holding a port gets it again; nobody else holds it.
            for (const Held &o : held) {
                if (o.target != h.target) {
                    continue;
                } else if (o.client == h.client && o.uport == h.uport) {
                    ASSERT_EQ(o.port, h.port);
                } else {
                    ASSERT_NE(o.port, h.port) << "step " << step;
                }
            }
            held.push_back(h);
        } else {
            size_t i = rng() % held.size();
            Held h = held[i];
            // Filling the gap with the last entry removes in constant time, as the order of the
            // entries doesn't matter.
            held[i] = held.back();
            held.pop_back();
            uint8_t c[4];
            uint32_t v = htonl(h.client);
            memcpy(c, &v, 4);
            ipmap_release_port4(map, c, targets[h.target], TCP, h.uport, 0);
        }
    }
    for (const Held &h : held) {
        uint8_t c[4];
        uint32_t v = htonl(h.client);
        memcpy(c, &v, 4);
        ipmap_release_port4(map, c, targets[h.target], TCP, h.uport, 0);
    }
    EXPECT_EQ(ipmap_count_ports(map), 0u);
    EXPECT_EQ(ipmap_count_ips(map), 0u);
}

TEST(IpmapAddress, SnatIsDeterministicInsideThePrefix)
{
    uint8_t out[4], again[4];
    const Addr4 target = a4("198.51.100.0"), client = a4("10.1.2.3");
    ipmap_snat_addr4(target.b, 24, client.b, out);
    ipmap_snat_addr4(target.b, 24, client.b, again);
    EXPECT_EQ(memcmp(out, again, 4), 0);
    EXPECT_EQ(memcmp(out, target.b, 3), 0);
    // CRC-32 (reflected, initial 0, no inversion) of 0a 01 02 03 shifted by 24.
    EXPECT_EQ(out[3], uint8_t(ipmap_crc32(0, client.b, 4) >> 24));
    ipmap_snat_addr4(target.b, 32, client.b, out);
    EXPECT_EQ(memcmp(out, target.b, 4), 0);
    // With /0 the whole 32-bit hash is XORed into the target. In the /24 case the target's last
    // byte is 0, so the XOR gave the plain hash byte.
    ipmap_snat_addr4(target.b, 0, client.b, out);
    uint32_t v;
    memcpy(&v, target.b, 4);
    EXPECT_EQ(ntohl(v) ^ ipmap_crc32(0, client.b, 4), [&] {
        uint32_t w;
        memcpy(&w, out, 4);
        return ntohl(w);
    }());
    // With initial ~0 and a final inversion this is the standard CRC-32 check value.
    EXPECT_EQ(~ipmap_crc32(0xffffffffu, "123456789", 9), 0xcbf43926u);

    uint8_t t6[16], c6[16], r6[16];
    inet_pton(AF_INET6, "2001:db8:1::", t6);
    inet_pton(AF_INET6, "fd00::1234", c6);
    // 127 ends inside a byte and 128 leaves nothing free. Bit 126, for example, is checked in byte
    // 15 with mask 0x80 >> 6 = 0x02.
    for (unsigned prefix : {48u, 56u, 64u, 96u, 127u, 128u}) {
        ipmap_snat_addr6(t6, prefix, c6, r6);
        for (unsigned bit = 0; bit < prefix; bit++)
            ASSERT_EQ(r6[bit / 8] & (0x80 >> (bit % 8)), t6[bit / 8] & (0x80 >> (bit % 8)));
        ipmap_dnat_addr6(t6, prefix, r6);
        for (unsigned bit = 0; bit < prefix; bit++)
            ASSERT_EQ(r6[bit / 8] & (0x80 >> (bit % 8)), t6[bit / 8] & (0x80 >> (bit % 8)));
    }
}

TEST(IpmapAddress, RandomPortCoversTheUnionUniformly)
{
    // Six ports in three ranges: 60000 draws should give 10000 per port. Choosing a range first
    // would give port 20 about 20000. The standard deviation is about 91, so a tolerance of 600
    // makes a chance failure very unlikely.
    const ipfw_port_range r[3] = {{10, 11}, {20, 20}, {30, 32}};
    std::vector<int> hits(40);
    for (int i = 0; i < 60000; i++) {
        uint16_t p = portmap_random_port(r, 3);
        ASSERT_TRUE((p >= 10 && p <= 11) || p == 20 || (p >= 30 && p <= 32)) << p;
        hits[p]++;
    }
    for (int p : {10, 11, 20, 30, 31, 32})
        EXPECT_NEAR(hits[p], 10000, 600) << p;
    EXPECT_EQ(portmap_random_port(r, 0), 0);
}

} // namespace
