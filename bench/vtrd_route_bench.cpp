// One input step through a route flow whose chain is policer -> shaper ->
// Null (neither limit set) and through a chain of three Null nodes, against
// the same step through one Null node's flow (baseline).  Report each as a
// ratio to BM_NullNode and per packet.
// links: vantreld libvantreld lib80211 libusock libcommon
#include <array>
#include <vector>

#include "vantreld/vtrd_null.h"
#include "vantreld/vtrd_policer.h"
#include "vantreld/vtrd_route.h"
#include "vantreld/vtrd_shaper.h"
#include "vtrd_node_bench.h"

using namespace vtrd_bench;

namespace
{

const uint8_t client2[6] = {0x02, 0, 0, 0, 0, 2};
const uint8_t client3[6] = {0x02, 0, 0, 0, 0, 3};

struct bench_setup : node_bench {
    struct packet *packet;
    struct vtrd_flow *null_flow, *limits, *nulls;

    struct vtrd_flow *route_over(struct vtrd_node *a, struct vtrd_node *b, struct vtrd_node *c,
                                 const uint8_t *mac)
    {
        uint32_t ia = a->mib.vtrNodeId, ib = b->mib.vtrNodeId, ic = c->mib.vtrNodeId;
        const struct vantreld_link links[] = {
            {0, ia, 0, 0, {}}, {ia, ib, 1, 0, {}}, {ib, ic, 1, 0, {}}, {ic, 0, 1, 1, {}}};
        return flow_of(vtrd_route_create(ctl, nullptr, links, 4), 2, mac);
    }

    bench_setup()
    {
        packet = packet_alloc(pool, 200);
        memset(packet->data, 0, 200);
        null_flow = flow_of(vtrd_null_create(ctl));
        limits = route_over(vtrd_policer_create(ctl), vtrd_shaper_create(ctl),
                            vtrd_null_create(ctl), client2);
        nulls = route_over(vtrd_null_create(ctl), vtrd_null_create(ctl), vtrd_null_create(ctl),
                           client3);
    }
    ~bench_setup() { packet_release(packet); }
};

bench_setup &setup()
{
    static bench_setup s;
    return s;
}

void run(benchmark::State &state, struct vtrd_flow *f)
{
    run_input(state, f, 0, setup().packet, 200);
}

void BM_NullNode(benchmark::State &state)
{
    run(state, setup().null_flow);
}
BENCHMARK(BM_NullNode);

void BM_RoutePolicerShaperNull(benchmark::State &state)
{
    run(state, setup().limits);
}
BENCHMARK(BM_RoutePolicerShaperNull);

void BM_RouteThreeNulls(benchmark::State &state)
{
    run(state, setup().nulls);
}
BENCHMARK(BM_RouteThreeNulls);

} // namespace

// Counter synchronisation of 1000 radio-head flows (two XDP entries each,
// in BPF hash maps of the kernel: needs root) against the 2000 map lookups
// it cannot avoid (baseline BM_MapLookups2000).  Report per flow.  The
// entries are what the route would write (IPv4 peer on a learned port, an
// interface that does not exist so that no next hop resolves), so a sync
// only reads them and finds nothing to rewrite.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "vantreld/vtrd_bpf.h"
#include "vantreld/vtrd_xdp.h"

namespace
{

constexpr unsigned SYNC_FLOWS = 1000;

struct sync_setup {
    test_ctl ctl;
    int maps[2] = {-1, -1};
    std::vector<struct vtrd_flow *> flows;
    std::vector<std::pair<int, std::array<uint8_t, VTRD_XDP_KEY_SIZE>>> keys;

    sync_setup()
    {
        time_update();
        for (int &m : maps)
            m = bpf_sys_map_create(BPF_MAP_TYPE_HASH, VTRD_XDP_KEY_SIZE,
                                   sizeof(struct vtrd_xdp_flow), 2 * SYNC_FLOWS);
        if (maps[0] < 0 || maps[1] < 0)
            return;
        struct vtrd_node *radio = make_node(ctl, VTRD_ENCAP_RADIOTAP, VTRD_ENCAP_DOT11,
                                            VTRD_NODE_RADIO);
        struct vtrd_node *tunnel = make_node(ctl, VTRD_ENCAP_IP, VTRD_ENCAP_DOT11,
                                             VTRD_NODE_TUNNEL);
        memset(tunnel->mib.vtrNodeBSSID, 0, 6);
        struct sockaddr_in local = {}, peer = {};
        local.sin_family = peer.sin_family = AF_INET;
        local.sin_port = htons(5000);
        peer.sin_port = htons(5001);
        inet_pton(AF_INET, "192.0.2.2", &local.sin_addr);
        inet_pton(AF_INET, "192.0.2.9", &peer.sin_addr);
        memcpy(tunnel->mib.vtrNodeLocal.bytes, &local, sizeof(local));
        memcpy(tunnel->mib.vtrNodePeer.bytes, &peer, sizeof(peer));
        uint32_t r = radio->mib.vtrNodeId, t = tunnel->mib.vtrNodeId;
        const struct vantreld_link links[] = {
            {0, r, 0, 0, {}}, {r, t, 1, 1, {}}, {t, 0, 0, 1, {}}};
        struct vtrd_node *route = vtrd_route_create(ctl, nullptr, links, 3);
        struct vtrd_dev *devs[2] = {make_dev(ctl, 0x7ffffff1, VTRD_ENCAP_RADIOTAP),
                                    make_dev(ctl, 0x7ffffff2, VTRD_ENCAP_IP)};
        for (unsigned p = 0; p < 2; p++) {
            devs[p]->mib.vtrDevPort.vtrPortFlags |= VTRD_PORT_XDP_OFFLOAD;
            devs[p]->xdp_port = maps[p];
            vtrd_node_attach(route, p, devs[p], 0);
        }
        for (unsigned i = 0; i < SYNC_FLOWS; i++) {
            // Distinct flow-id addresses: the UDP/IP side's keys are made of them.
            const uint8_t mac[6] = {0x02, 0x5a, 0, 0, uint8_t(i >> 8), uint8_t(i)};
            const uint8_t second[6] = {0x02, 0x5b, 0, 0, uint8_t(i >> 8), uint8_t(i)};
            struct vtrd_flow *f = make_flow(route, mac, second);
            auto rf = vtrd_route_flow_of(f);
            rf->offload = VTRD_OFFLOAD_RADIO_HEAD;
            f->mib.vtrFlowUDPPort = peer.sin_port;
            for (unsigned p = 0; p < 2; p++) {
                std::array<uint8_t, VTRD_XDP_KEY_SIZE> key;
                int fd;
                struct vtrd_xdp_flow e = {};
                vtrd_route_get_xdp_params(f, p, key.data(), e.mac, &fd);
                const uint8_t hop[6] = {0x02, 0x5a, 0, 0, 0, 0x09};
                memcpy(e.shost, p == 0 ? devs[1]->mib.vtrDevAddress : hop, 6);
                memcpy(e.dhost, p == 0 ? hop : devs[1]->mib.vtrDevAddress, 6);
                e.type = htons(0x0800);
                e.sport = p == 0 ? local.sin_port : peer.sin_port;
                e.dport = p == 0 ? peer.sin_port : local.sin_port;
                e.mtu = uint16_t(devs[1]->mib.vtrDevPort.vtrPortMTU - 28);
                e.device = uint16_t(1 - p);
                memcpy(e.saddr, &(p == 0 ? local : peer).sin_addr, 4);
                memcpy(e.daddr, &(p == 0 ? peer : local).sin_addr, 4);
                e.packets = i;
                bpf_map_update(fd, key.data(), &e);
                f->mib.vtrFlowPort[p].vtrPortFlags |= VTRD_PORT_XDP_OFFLOAD;
                keys.push_back({fd, key});
            }
            flows.push_back(f);
        }
        // An entry the route finds different would be rewritten, and with no
        // XDP device map the rewrite fails: nothing would be left to read.
        vtrd_route_sync_flow(flows[0]);
        if (!(flows[0]->mib.vtrFlowPort[0].vtrPortFlags & VTRD_PORT_XDP_OFFLOAD))
            flows.clear();
    }
};

sync_setup &sync()
{
    static sync_setup s;
    return s;
}

void BM_MapLookups2000(benchmark::State &state)
{
    auto &s = sync();
    if (s.flows.empty()) {
        state.SkipWithError("no BPF maps (root needed)");
        return;
    }
    struct vtrd_xdp_flow e;
    for (auto _ : state)
        for (auto &[fd, key] : s.keys)
            benchmark::DoNotOptimize(bpf_map_lookup(fd, key.data(), &e));
    state.SetItemsProcessed(int64_t(state.iterations()) * SYNC_FLOWS);
}
BENCHMARK(BM_MapLookups2000);

void BM_SyncOffloadedFlows1000(benchmark::State &state)
{
    auto &s = sync();
    if (s.flows.empty()) {
        state.SkipWithError("no BPF maps (root needed), or entries the route rewrote");
        return;
    }
    for (auto _ : state)
        for (struct vtrd_flow *f : s.flows)
            benchmark::DoNotOptimize(vtrd_route_sync_flow(f));
    state.SetItemsProcessed(int64_t(state.iterations()) * SYNC_FLOWS);
}
BENCHMARK(BM_SyncOffloadedFlows1000);

} // namespace
