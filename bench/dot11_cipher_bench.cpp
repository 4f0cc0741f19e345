// CCMP framing against the bare AES-CCM primitive (the baseline): one
// encrypt and one decrypt of a 1500-byte QoS data MPDU per iteration, in one
// fragment and as a chain of three, against aes_ops_table.ccm_encrypt and
// ccm_decrypt over the same body with a precomputed AAD and nonce.  Report
// the ratio of the times per iteration (bytes per second are the same bytes).
// links: lib80211 libcommon
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lib80211/dot11_cipher.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"

namespace
{

const uint8_t tk[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                        0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
constexpr size_t frame_len = 1500;
constexpr size_t hdr_len = 26;

std::vector<uint8_t> mpdu()
{
    std::vector<uint8_t> f(frame_len);
    for (size_t i = 0; i < f.size(); i++)
        f[i] = uint8_t(i * 31);
    const uint8_t hdr[hdr_len] = {0x88, 0x41, 0x2c, 0x00, 2, 0, 0, 0, 0, 1, 2, 0, 0,
                                  0,    0,    2,    2,    0, 0, 0, 0, 9, 0x30, 0x12, 5, 0};
    memcpy(f.data(), hdr, hdr_len);
    return f;
}

void BM_BareCcm(benchmark::State &state)
{
    aes_key key;
    aes_ops_table.ccm_set_key(&key, tk);
    auto f = mpdu();
    uint8_t aad[24], nonce[13], mic[8];
    dot11_ccmp_aad_nonce(f.data(), hdr_len, 1, 0x000f, aad, nonce);
    for (auto _ : state) {
        aes_ops_table.ccm_encrypt(&key, nonce, 13, aad, sizeof(aad), mic, 8, f.data() + hdr_len,
                                  frame_len - hdr_len);
        if (aes_ops_table.ccm_decrypt(&key, nonce, 13, aad, sizeof(aad), mic, 8,
                                      f.data() + hdr_len, frame_len - hdr_len) < 0)
            state.SkipWithError("decrypt failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame_len));
}
BENCHMARK(BM_BareCcm);

void BM_Ccmp(benchmark::State &state)
{
    packet_config cfg = packet_config_default;
    cfg.buffer_size = 2048;
    cfg.headroom = 64;
    cfg.tailroom = 64;
    cfg.packet_count = 8;
    mempool *pool = packet_pool_create(&cfg);
    auto bytes = mpdu();
    // Fragments of 500 bytes each for a chain of three.
    size_t pieces = size_t(state.range(0));
    packet *frame = nullptr;
    for (size_t i = 0, off = 0; i < pieces; i++) {
        size_t n = i + 1 == pieces ? frame_len - off : frame_len / pieces;
        packet *p = packet_alloc(pool, n);
        memcpy(p->data, bytes.data() + off, n);
        off += n;
        if (!frame)
            frame = p;
        else
            packet_concat(frame, p);
    }
    dot11_cipher tx{}, rx{};
    dot11_cipher_init(&tx, tk, 16, 0, DOT11_CIPHER_CCMP, false);
    dot11_cipher_init(&rx, tk, 16, 0, DOT11_CIPHER_CCMP, false);
    for (auto _ : state) {
        dot11_ccmp_encrypt(&tx, frame);
        if (dot11_ccmp_decrypt(&rx, frame) < 0)
            state.SkipWithError("decrypt failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame_len));
    dot11_cipher_clear(&tx);
    dot11_cipher_clear(&rx);
    packet_release(frame);
    mempool_put(pool);
}
BENCHMARK(BM_Ccmp)->Arg(1)->Arg(3);

} // namespace
