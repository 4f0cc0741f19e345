// Rule evaluation per packet: a walk over N rules that parses the packet
// once into its cache, against the naive baseline that parses the packet
// again for every rule.  Only the last rule matches; the others fail at
// different conditions (address, port, TCP flags, protocol).
// links: libipfw libcommon
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "libcommon/packet.h"
#include "libipfw/ipfw_hdr.h"
#include "libipfw/ipfw_rule.h"

namespace
{

// 20-byte IPv4 header, then a TCP SYN from 10.0.0.2:40000 to 192.0.2.1:443.
std::vector<uint8_t> ipv4_syn()
{
    std::vector<uint8_t> p = {0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 192, 0, 2, 1,
                              0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff,
                              0, 0, 0, 0};
    return p;
}

// The same SYN over IPv6 behind a hop-by-hop and a destination-options header.
std::vector<uint8_t> ipv6_syn()
{
    std::vector<uint8_t> p(40 + 8 + 8 + 20, 0);
    p[0] = 0x60;
    p[5] = 36;
    p[6] = 0; // hop-by-hop
    p[7] = 64;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 2;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 1;
    p[40] = 60; // then destination options
    p[48] = 6;  // then TCP
    uint8_t *t = &p[56];
    t[0] = 0x9c, t[1] = 0x40, t[2] = 0x01, t[3] = 0xbb, t[12] = 0x50, t[13] = 0x02;
    return p;
}

std::vector<struct ipfw_rule_spec> make_rules(size_t n, bool v6)
{
    std::vector<struct ipfw_rule_spec> rules(n);
    const char *net = v6 ? "2001:db8:%zx::/48" : "10.%zu.0.0/16";
    for (size_t i = 0; i + 1 < n; i++) {
        char addr[64];
        snprintf(addr, sizeof(addr), net, (i % 250) + 1);
        std::string text;
        switch (i % 4) {
        case 0:
            text = std::string("deny in 6 from ") + addr + " to any";
            break;
        case 1:
            text = "deny in 6 from any to any " + std::to_string(1000 + i);
            break;
        case 2:
            text = "deny in 6 from any to any 443 tcpflags ack";
            break;
        default:
            text = "deny in 17 from any to any 443";
            break;
        }
        if (ipfw_parse_rule(&rules[i], text.c_str(), 1) != 0)
            abort();
    }
    if (ipfw_parse_rule(&rules[n - 1], "permit in 6 from any to any 443 setup", 1) != 0)
        abort();
    return rules;
}

template <bool Reparse> void BM_walk(benchmark::State &state)
{
    bool v6 = state.range(0) == 6;
    size_t n = size_t(state.range(1));
    auto rules = make_rules(n, v6);
    auto bytes = v6 ? ipv6_syn() : ipv4_syn();
    struct mempool *pool = packet_pool_create(nullptr);
    struct packet *p = packet_from_buffer(pool, bytes.data(), bytes.size());
    ipfw_match_fn match = ipfw_match_ops[v6 ? IPFW_IP6 : IPFW_IP4];
    for (auto _ : state) {
        // A packet reaches the firewall with its control area cleared.
        memset(p->control, 0, sizeof(p->control));
        int verdict = 0;
        for (const auto &rule : rules) {
            if (Reparse)
                memset(p->control, 0, sizeof(p->control));
            if (match(&rule, p, nullptr, nullptr, 0, nullptr, 0, 1) != 0) {
                verdict = ipfw_rule_action(&rule) == IPFW_PERMIT ? 2 : 1;
                break;
            }
        }
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    packet_release(p);
    mempool_put(pool);
}

void args(benchmark::internal::Benchmark *b)
{
    for (int family : {4, 6})
        for (int n : {1, 10, 100, 1000})
            b->Args({family, n});
    b->ArgNames({"ip", "rules"});
}

// Baseline: the packet parsed again before every rule.
BENCHMARK(BM_walk<true>)->Name("naive_reparse_per_rule")->Apply(args);
BENCHMARK(BM_walk<false>)->Name("parse_once")->Apply(args);

} // namespace
