// RSA-2048 operations per second (items per second as reported), against
// `openssl speed rsa2048` on the same machine as the baseline: its "verify/s"
// for the public operation and its "sign/s" for the private one.  The
// decryption pair shows that a bad padding costs what a good one does.
// links: libvcrypto
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "libcrypto/rsa.h"

namespace
{

// A fresh key from openssl, so that none is kept in the sources.
struct rsa_key *generate_key()
{
    FILE *p = popen("openssl genrsa 2048 2>/dev/null | openssl rsa -traditional -outform DER "
                    "2>/dev/null",
                    "r");
    if (!p)
        return nullptr;
    std::vector<uint8_t> der(4096);
    size_t n = fread(der.data(), 1, der.size(), p);
    pclose(p);
    return rsa_parse_private(der.data(), n);
}

struct rsa_key *key()
{
    static struct rsa_key *k = generate_key();
    return k;
}

void BM_RsaPublic2048(benchmark::State &state)
{
    struct rsa_key *k = key();
    if (!k) {
        state.SkipWithError("no key from openssl");
        return;
    }
    std::vector<uint8_t> in(256, 0x5a), out(256);
    in[0] = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rsa_public(k, in.data(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RsaPublic2048);

// What the DTLS client does per handshake: pad a 48-octet premaster secret
// and encrypt it.
void BM_RsaEncryptPremaster2048(benchmark::State &state)
{
    struct rsa_key *k = key();
    if (!k) {
        state.SkipWithError("no key from openssl");
        return;
    }
    std::vector<uint8_t> secret(48, 0x11), out(256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            rsa_encrypt(k, RSA_PAD_PKCS1, nullptr, 0, secret.data(), secret.size(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RsaEncryptPremaster2048);

void BM_RsaPrivate2048(benchmark::State &state)
{
    struct rsa_key *k = key();
    if (!k) {
        state.SkipWithError("no key from openssl");
        return;
    }
    std::vector<uint8_t> in(256, 0x5a), out(256);
    in[0] = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rsa_private(k, in.data(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RsaPrivate2048);

// Arg 1: a good ciphertext; arg 0: one whose padding is bad.
void BM_RsaDecryptOrRandom2048(benchmark::State &state)
{
    struct rsa_key *k = key();
    if (!k) {
        state.SkipWithError("no key from openssl");
        return;
    }
    std::vector<uint8_t> secret(48, 0x11), ct(256), out(48);
    if (state.range(0)) {
        rsa_encrypt(k, RSA_PAD_PKCS1, nullptr, 0, secret.data(), secret.size(), ct.data());
    } else {
        std::vector<uint8_t> block(256, 0x22);
        block[0] = 0;
        block[1] = 1; // wrong block type
        rsa_public(k, block.data(), ct.data());
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(rsa_decrypt_or_random(k, RSA_PAD_PKCS1, nullptr, 0, ct.data(),
                                                       ct.size(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RsaDecryptOrRandom2048)->Arg(1)->Arg(0);

} // namespace
