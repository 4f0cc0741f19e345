// The high-level MAC's receive chain for an associated, authorized CCMP
// station (header check, reordering, decryption, defragmentation check, header
// and LLC/SNAP removal, port control, counters and delivery) against the bare
// CCMP decryption of the same frames (the baseline).  Both take a QoS data
// MPDU of 1500 or 100 bytes from a set encrypted beforehand, copy it into a
// pool packet, process it and release it.  Report the ratio of the frame rates.
// links: lib80211 libcommon
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lib80211/dot11_cipher.h"
#include "lib80211/dot11_hmac.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"

namespace
{

const uint8_t tk[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                        0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
const uint8_t bssid[6] = {2, 0, 0, 0, 0, 1};
const uint8_t sta_mac[6] = {2, 0, 0, 0, 0, 2};
const uint8_t lan_mac[6] = {0x0a, 0, 0, 0, 0, 0x99};
constexpr size_t batch = 1024; // sequence numbers 0..1023, packet numbers 1..1024

struct Bench {
    struct mempool *pool;
    std::vector<std::vector<uint8_t>> frames; // protected MPDUs, in order

    explicit Bench(size_t frame_len)
    {
        packet_config cfg = packet_config_default;
        cfg.headroom = 64;
        cfg.tailroom = 64;
        cfg.packet_count = 64;
        pool = packet_pool_create(&cfg);
        struct dot11_cipher sta_key = {};
        dot11_cipher_init(&sta_key, tk, 16, 0, DOT11_CIPHER_CCMP, false);
        for (size_t i = 0; i < batch; i++) {
            struct packet *p = packet_alloc(pool, frame_len - 16);
            uint8_t *f = p->data;
            const uint8_t hdr[4] = {0x88, 0x01, 0x2c, 0x00};
            memcpy(f, hdr, 4);
            memcpy(f + 4, bssid, 6);
            memcpy(f + 10, sta_mac, 6);
            memcpy(f + 16, lan_mac, 6);
            f[22] = uint8_t(i << 4);
            f[23] = uint8_t(i >> 4);
            f[24] = 0;
            f[25] = 0;
            const uint8_t llc[8] = {0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0x00};
            memcpy(f + 26, llc, 8);
            for (size_t k = 34; k < p->length; k++)
                f[k] = uint8_t(k * 31 + i);
            dot11_ccmp_encrypt(&sta_key, p);
            frames.emplace_back(p->data, p->data + p->length);
            packet_release(p);
        }
        dot11_cipher_clear(&sta_key);
    }
    ~Bench() { mempool_put(pool); }

    struct packet *load(size_t i)
    {
        const auto &f = frames[i];
        struct packet *p = packet_alloc(pool, f.size());
        memcpy(p->data, f.data(), f.size());
        return p;
    }
};

void BM_BareCcmpDecrypt(benchmark::State &state)
{
    Bench b(size_t(state.range(0)));
    struct dot11_cipher key = {};
    dot11_cipher_init(&key, tk, 16, 0, DOT11_CIPHER_CCMP, false);
    size_t i = 0;
    for (auto _ : state) {
        if (i == batch) {
            i = 0;
            key.rx_pn[0] = 0; // the same frames again
        }
        struct packet *p = b.load(i++);
        if (dot11_ccmp_decrypt(&key, p) < 0)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(p->data);
        packet_release(p);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    dot11_cipher_clear(&key);
}
BENCHMARK(BM_BareCcmpDecrypt)->Arg(1500)->Arg(100);

void timer_start(struct dot11_hmac *, struct timer *, uint32_t, timer_cb) {}
void timer_stop(struct dot11_hmac *, struct timer *) {}
void ignore(struct dot11_hsta *, struct packet *) {}

void BM_HmacReceive(benchmark::State &state)
{
    Bench b(size_t(state.range(0)));
    struct dot11_hmac_mib mib = dot11_default_hmac_mib;
    memcpy(mib.dot11StationID, bssid, 6);
    struct dot11_hmac_ops ops = {ignore, ignore, ignore, nullptr, timer_start, timer_stop};
    struct dot11_hmac hmac;
    dot11_hmac_init(&hmac, &mib, &ops, b.pool);
    auto *sta = new dot11_hsta;
    dot11_hmac_init_sta(&hmac, sta, sta_mac);
    struct dot11_hsta_mib req = {};
    req.hstaOptions = DOT11_HSTA_HT | DOT11_HSTA_QOS;
    dot11_hmac_associate(sta, &req);
    dot11_hmac_install_key(sta, DOT11_CIPHER_CCMP, 0, tk, 16);
    dot11_hmac_activate_key(sta);
    size_t i = 0;
    int64_t delivered = 0;
    for (auto _ : state) {
        if (i == batch) {
            i = 0;
            sta->cipher[sta->state & DOT11_HSTA_KEY_SLOT].rx_pn[0] = 0;
            sta->reorder_active = 0; // the window starts again at sequence number 0
        }
        struct packet *p = b.load(i++);
        if (dot11_hmac_receive(sta, p) == 0)
            delivered++;
        benchmark::DoNotOptimize(p->data);
        packet_release(p);
    }
    if (delivered != state.iterations())
        state.SkipWithError("frames were dropped");
    state.SetItemsProcessed(int64_t(state.iterations()));
    dot11_hmac_release_sta(sta);
    delete sta;
}
BENCHMARK(BM_HmacReceive)->Arg(1500)->Arg(100);

} // namespace
