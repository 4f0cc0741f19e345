// The low-level MAC's receive chain per data frame of an associated station,
// against a bare copy of the same frame into the packet (the baseline): the
// work a radio node does per frame at the least.  Frames of 100 and 1500
// bytes; report the ratio of the times per frame.
// links: lib80211 libcommon
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_util.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"

namespace
{

// Brings one station to the associated state by passing real management frames through the receive
// and send chains, then times dot11_lmac_receive on a data frame from it. Bss does the set-up in
// its constructor and reports the outcome in ok, which the receive benchmark checks before its
// loop. The baseline copies the same bytes into a packet from the same pool. The MAC's callbacks
// do nothing, so no consumer's work enters the figures.
const uint8_t bssid[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t sta_addr[6] = {0x02, 0, 0, 0, 0, 0x02};

void no_frame(dot11_lsta *, packet *) {}
int accept(dot11_lsta *) { return 0; }
void no_sta(dot11_lsta *) {}
// Start requests are dropped, so no timer callback ever runs during set-up or measurement.
void no_timer(dot11_lmac *, struct timer *, uint32_t, timer_cb) {}
void no_stop(dot11_lmac *, struct timer *) {}

// Initialized by position, so the entries must stay in the order in which dot11_lmac_ops declares
// its members.
const dot11_lmac_ops ops = {no_frame, no_frame, accept, no_sta, nullptr, nullptr, no_timer, no_stop};

// A data frame from the station: header, LLC/SNAP, then payload.
std::vector<uint8_t> data_frame(size_t len)
{
    // len must be at least 32, for the 24-byte header and 8 bytes of LLC/SNAP; the rest stays
    // 0x5a.
    std::vector<uint8_t> f(len, 0x5a);
    // A data frame to the DS: BSSID, station, then destination. The last two bytes are sequence
    // number 5, fragment 0. The Retry bit is clear, which matters because the loop presents this
    // same sequence number every time, and 802.11 treats a repeat as a duplicate only with Retry
    // set.
    const uint8_t hdr[24] = {0x08, 0x01, 0, 0, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2,
                             2,    0,    0, 0, 0, 9, 0x50, 0};
    memcpy(f.data(), hdr, sizeof hdr);
    const uint8_t llc[8] = {0xaa, 0xaa, 3, 0, 0, 0, 8, 0};
    memcpy(f.data() + 24, llc, sizeof llc);
    return f;
}

// Passes a fresh packet copy of f through one chain and returns the chain's result. The reference
// taken here is dropped whatever that result is.
int run(dot11_lsta *sta, mempool *pool, int (*chain)(dot11_lsta *, packet *),
        const std::vector<uint8_t> &f)
{
    packet *p = packet_alloc(pool, f.size());
    memcpy(p->data, f.data(), f.size());
    int r = chain(sta, p);
    packet_release(p);
    return r;
}

// Lets build fill an empty packet and copies the bytes out, so the frame outlives the packet.
template <typename Build> std::vector<uint8_t> frame(mempool *pool, Build build)
{
    packet *p = packet_alloc(pool, 0);
    build(p);
    std::vector<uint8_t> out(p->data, p->data + p->length);
    packet_release(p);
    return out;
}

struct Bss {
    mempool *pool;
    dot11_lmac bss{};
    dot11_lsta sta{};
    bool ok = false;

    Bss()
    {
        packet_config cfg = packet_config_default;
        cfg.packet_count = 64;
        pool = packet_pool_create(&cfg);
        dot11_lmac_mib m = dot11_default_lmac_mib;
        memcpy(m.dot11StationID, bssid, 6);
        // Rates count in units of 500 kb/s with the top bit marking a basic rate: 0x96 without
        // that bit is 22, so 11 Mb/s.
        const uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96};
        memcpy(m.dot11OperationalRateSet, rates, sizeof rates);
        m.rateCount = sizeof rates;
        m.macOptions = 1u << 12;
        const uint8_t ssid[] = {0, 4, 'b', 'e', 'n', 'c'};
        if (dot11_lmac_init(&bss, &m, &ops, pool, ssid, sizeof ssid) < 0)
            return;
        dot11_lmac_init_sta(&bss, &sta, sta_addr);
        auto auth = frame(pool, [](packet *p) {
            return dot11_make_auth(p, bssid, sta_addr, true, 0, 1, 0, nullptr, 0);
        });
        auto answer = frame(pool, [](packet *p) {
            return dot11_make_auth(p, bssid, sta_addr, false, 0, 2, 0, nullptr, 0);
        });
        // Association Request: capability, listen interval, the four rates.
        std::vector<uint8_t> req = auth;
        // Keeps only the MAC header of the authentication frame, whose addresses fit here too;
        // clearing the first byte then changes the frame type to Association Request.
        req.resize(24);
        req[0] = 0x00;
        const uint8_t body[] = {0x01, 0x00, 10, 0, 1, 4, 0x82, 0x84, 0x8b, 0x96};
        req.insert(req.end(), body, body + sizeof body);
        auto resp = frame(pool, [](packet *p) {
            return dot11_make_assoc_resp(p, bssid, sta_addr, 1, 0, 0, nullptr, 0);
        });
        // The order is that of the 802.11 exchange, and && stops at the first step that fails. The
        // flag test at the end confirms that the response completed the association.
        ok = run(&sta, pool, dot11_lmac_receive, auth) == 0 &&
             run(&sta, pool, dot11_lmac_send, answer) == 0 &&
             run(&sta, pool, dot11_lmac_receive, req) == 0 &&
             run(&sta, pool, dot11_lmac_send, resp) == 0 &&
             (sta._impl.sta_flags & DOT11_LSTA_ASSOCIATED);
    }
    ~Bss()
    {
        // The station goes before its BSS, and the pool last, since both may still hold packets
        // from it.
        dot11_lmac_purge_sta(&sta);
        dot11_lmac_purge_bss(&bss);
        mempool_put(pool);
    }
};

void BM_BareCopy(benchmark::State &state)
{
    Bss b;
    auto f = data_frame((size_t)state.range(0));
    // One packet serves all iterations here and in BM_ReceiveData, so allocation is in neither
    // figure.
    packet *p = packet_alloc(b.pool, f.size());
    for (auto _ : state) {
        memcpy(p->data, f.data(), f.size());
        benchmark::DoNotOptimize(p->data);
        benchmark::ClobberMemory();
    }
    packet_release(p);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCopy)->Arg(100)->Arg(1500);

void BM_ReceiveData(benchmark::State &state)
{
    Bss b;
    if (!b.ok) {
        state.SkipWithError("association failed");
        return;
    }
    auto f = data_frame((size_t)state.range(0));
    packet *p = packet_alloc(b.pool, f.size());
    for (auto _ : state) {
        // The same copy as the baseline times, so the ratio sets copy plus chain against the copy
        // alone.
        memcpy(p->data, f.data(), f.size());
        if (dot11_lmac_receive(&b.sta, p) != 0)
            state.SkipWithError("frame dropped");
        benchmark::ClobberMemory();
    }
    packet_release(p);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveData)->Arg(100)->Arg(1500);

} // namespace
