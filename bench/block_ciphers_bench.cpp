// Throughput of the block-cipher cores and classes over 4 KiB buffers, with
// OpenSSL's AES as the yardstick.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "engine/crypto/ciphers/block128/aes_core.h"
#include "engine/crypto/ciphers/symalg_registry.h"

namespace {

constexpr size_t kBytes = 4096;

void aesPath(benchmark::State& state, bool hardware) {
    if (hardware && !aes_hw_available()) {
        state.SkipWithError("no AES-NI");
        return;
    }
    std::vector<uint8_t> key(32, 7), buffer(kBytes, 1);
    aes_key k{};
    aes_set_key(key.data(), &k, 32);
    for (auto _ : state) {
        if (hardware)
            aes_ni_encrypt_blocks(&k.enc, 14, buffer.data(), buffer.data(), kBytes / 16);
        else
            aes_portable_encrypt_blocks(&k.enc, 14, buffer.data(), buffer.data(), kBytes / 16);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_Aes256Tables(benchmark::State& state) { aesPath(state, false); }
void BM_Aes256AesNi(benchmark::State& state) { aesPath(state, true); }

void BM_OpenSslAes256Ecb(benchmark::State& state) {
    std::vector<uint8_t> key(32, 7), buffer(kBytes, 1), out(kBytes + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptUpdate(ctx, out.data(), &len, buffer.data(), int(kBytes));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// ECB through a registry object; the argument is the algorithm id.
void BM_SymAlgEcb(benchmark::State& state) {
    const auto id = uint32_t(state.range(0));
    state.SetLabel(symalg_variant_name(id));
    std::vector<uint8_t> key(64, 3), buffer(kBytes, 1);
    cSymAlg* alg = nullptr;
    if (symalg_create(&alg, id, key.data(), symalg_key_length(id, nullptr)) != 0 || !alg) {
        state.SkipWithError("cipher not created");
        return;
    }
    for (auto _ : state) {
        alg->encryptBlock(buffer.data(), buffer.data(), int32_t(kBytes));
        benchmark::DoNotOptimize(buffer.data());
    }
    symalg_release(alg);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

}  // namespace

BENCHMARK(BM_Aes256Tables);
BENCHMARK(BM_Aes256AesNi);
BENCHMARK(BM_OpenSslAes256Ecb);
BENCHMARK(BM_SymAlgEcb)
    ->Arg(9)
    ->Arg(137)
    ->Arg(10)
    ->Arg(13)
    ->Arg(28)
    ->Arg(135)
    ->Arg(131)
    ->Arg(2)
    ->Arg(1)
    ->Arg(3)
    ->Arg(4)
    ->Arg(101)
    ->Arg(133);

BENCHMARK_MAIN();
