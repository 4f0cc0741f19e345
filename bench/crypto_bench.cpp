// Throughput of the crypto primitives in MB/s (bytes per second as reported),
// against `openssl speed -evp` on the same machine as the baseline: aes-128-ecb
// for the AES blocks, aes-128-ccm, sha1 and sha256 at the same buffer sizes.
// links: libcommon
#include <benchmark/benchmark.h>

#include <vector>

#include "libcommon/aes.h"
#include "libcommon/hmac.h"
#include "libcommon/rc4.h"
#include "libcommon/sha1.h"
#include "libcommon/sha256.h"
#include "libcommon/tkip.h"

namespace
{

// Times each primitive by preparing its key and input once, then running only the operation under
// test in the benchmark loop. All inputs come from buffer(), and the reported rate is the message
// size times the iteration count. The three hashes share the digest() template, so their loops are
// identical and their figures compare directly. The passphrase conversion reports time per call
// instead of bytes, because its cost does not depend on a message length.
const uint8_t key_bytes[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

std::vector<uint8_t> buffer(size_t n)
{
    std::vector<uint8_t> v(n);
    // 17 is odd, so the pattern runs through all 256 byte values before it repeats: index 15 gives
    // 255, and index 16 gives 272, stored as 16.
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 17);
    return v;
}

void BM_AesBlocks(benchmark::State &state)
{
    aes_key key;
    aes_set_key(&key, key_bytes);
    auto buf = buffer(size_t(state.range(0)));
    for (auto _ : state) {
        // Steps through whole 16-byte blocks, so each Arg must be a multiple of 16 or the last
        // call would run past the buffer; 8192 makes 512 calls. Encryption is in place, so each
        // iteration starts from the ciphertext of the one before.
        for (size_t off = 0; off < buf.size(); off += 16)
            aes_ops_table.encrypt(&key, buf.data() + off, buf.data() + off);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesBlocks)->Arg(16)->Arg(1024)->Arg(8192);

// A CCMP-shaped frame: 13-byte nonce, 22-byte header as associated data, 8-byte tag.
void BM_CcmEncrypt(benchmark::State &state)
{
    aes_key key;
    aes_set_key(&key, key_bytes);
    auto buf = buffer(size_t(state.range(0)));
    uint8_t nonce[13] = {}, aad[22] = {}, mic[8];
    for (auto _ : state) {
        // The tag goes to mic rather than behind the data, so the buffer keeps its length and can
        // be encrypted in place again and again.
        aes_ops_table.ccm_encrypt(&key, nonce, sizeof(nonce), aad, sizeof(aad), mic, sizeof(mic),
                                  buf.data(), buf.size());
        benchmark::DoNotOptimize(mic);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CcmEncrypt)->Arg(64)->Arg(1500)->Arg(8192);

void BM_CcmDecrypt(benchmark::State &state)
{
    aes_key key;
    aes_set_key(&key, key_bytes);
    auto buf = buffer(size_t(state.range(0)));
    uint8_t nonce[13] = {}, aad[22] = {}, mic[8] = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(aes_ops_table.ccm_decrypt(&key, nonce, sizeof(nonce), aad,
                                                           sizeof(aad), mic, sizeof(mic),
                                                           buf.data(), buf.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CcmDecrypt)->Arg(1500);

void BM_Cmac(benchmark::State &state)
{
    aes_key key;
    aes_set_key(&key, key_bytes);
    auto buf = buffer(size_t(state.range(0)));
    uint8_t mac[16];
    for (auto _ : state) {
        // The context is new in each iteration, so the time covers a complete message with init
        // and final, while the key expansion above stays outside.
        aes_cmac_ctx c;
        aes_cmac_init(&c);
        aes_cmac_update(&key, &c, buf.data(), buf.size());
        aes_cmac_final(&key, &c, mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Cmac)->Arg(1500);

// The functions are template arguments, so the calls are fixed at compile time and add no run-time
// choice of algorithm. N must be the full digest size that Final writes, since it sizes d.
template <typename Ctx, size_t N, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t),
          void (*Final)(Ctx *, uint8_t *)>
void digest(benchmark::State &state)
{
    auto buf = buffer(size_t(state.range(0)));
    uint8_t d[N];
    for (auto _ : state) {
        Ctx c;
        Init(&c);
        Update(&c, buf.data(), buf.size());
        Final(&c, d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sha1(benchmark::State &state)
{
    digest<sha1_ctx, 20, sha1_init, sha1_update, sha1_final>(state);
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(1024)->Arg(8192);

void BM_Sha256(benchmark::State &state)
{
    digest<sha256_ctx, 32, sha256_init, sha256_update, sha256_final>(state);
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024)->Arg(8192);

void BM_Md5(benchmark::State &state)
{
    digest<md5_ctx, 16, md5_init, md5_update, md5_final>(state);
}
BENCHMARK(BM_Md5)->Arg(8192);

// The WPA passphrase conversion: 8192 HMAC-SHA1 computations.
void BM_PassphraseToPsk(benchmark::State &state)
{
    uint8_t psk[32];
    const uint8_t ssid[] = {'I', 'E', 'E', 'E'};
    for (auto _ : state) {
        // A 32-byte key needs two 20-byte SHA-1 output blocks at 4096 rounds each, which gives the
        // 8192.
        pbkdf2_sha1(psk, sizeof(psk), "password", ssid, sizeof(ssid), 4096);
        benchmark::DoNotOptimize(psk);
    }
}
BENCHMARK(BM_PassphraseToPsk)->Unit(benchmark::kMillisecond);

// A TKIP frame's per-packet work: phase 2, RC4 with the ICV, Michael.
void BM_TkipFrame(benchmark::State &state)
{
    const uint8_t ta[6] = {1, 2, 3, 4, 5, 6};
    uint16_t ttak[5];
    // Phase 1 depends on the address, the key and the upper IV part, here 0, but not on iv16, so
    // it runs once outside the timing.
    tkip_mix_phase1(ttak, ta, key_bytes, 0);
    auto buf = buffer(size_t(state.range(0)));
    uint16_t iv16 = 0;
    for (auto _ : state) {
        uint8_t rc4key[16], mic[8];
        michael_ctx m;
        // Michael comes before RC4 because it covers the plaintext, and rc4_encrypt_crc32 then
        // overwrites the buffer.
        michael_init(&m, key_bytes);
        michael_update(&m, buf.data(), buf.size());
        michael_final(&m, mic);
        // Each frame takes the next iv16 and so its own RC4 key. The counter wraps from 65535 to 0
        // while ttak stays the same.
        tkip_mix_phase2(rc4key, ttak, key_bytes, iv16++);
        rc4 r;
        rc4_init(&r, rc4key, sizeof(rc4key), 0);
        benchmark::DoNotOptimize(rc4_encrypt_crc32(&r, 0, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TkipFrame)->Arg(1500);

} // namespace
