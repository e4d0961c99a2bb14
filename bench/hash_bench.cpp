// SHA-1, SHA-256 and SHA-512 throughput and PKCS #12 derivations per second at 16384
// iterations, the engine's code beside OpenSSL's in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <vector>

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/hashes/sha1.h"
#include "engine/crypto/hashes/sha256.h"
#include "engine/crypto/kdf/pkcs12_kdf.h"

namespace {

constexpr size_t kMessageBytes = 16384;
constexpr int kIterations = 16384;
constexpr int kKeyBytes = 64;

const std::vector<uint8_t>& message() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kMessageBytes);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
        return b;
    }();
    return bytes;
}

void engineDigest(benchmark::State& state, int32_t id, bool shaExtensions = true) {
    uint8_t out[64];
    for (auto _ : state) {
        hash_compute(id, out, message().data(), kMessageBytes);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
    state.SetLabel(shaExtensions && cpuHasShaNi() ? "SHA extensions" : "portable");
}

template <size_t Words, void (*Compress)(uint32_t*, const uint8_t*, size_t)>
void engineCompression(benchmark::State& state) {
    uint32_t h[Words] = {};
    for (auto _ : state) {
        Compress(h, message().data(), kMessageBytes / 64);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

void opensslDigest(benchmark::State& state, const EVP_MD* md) {
    uint8_t out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_Digest(message().data(), kMessageBytes, out, nullptr, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// "password" in the two-byte big-endian form with its terminator.
const uint8_t kPassword[18] = {0, 'p', 0, 'a', 0, 's', 0, 's', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0, 0};

void enginePkcs12(benchmark::State& state, int hashId) {
    uint8_t key[kKeyBytes];
    for (auto _ : state) {
        pkcs12_derive_key(key, kKeyBytes, kSalt, sizeof kSalt, kIterations, kPassword, sizeof kPassword, 1, hashId);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(cpuHasShaNi() ? "SHA extensions" : "portable");
}

void opensslPkcs12(benchmark::State& state, const EVP_MD* md) {
    uint8_t key[kKeyBytes];
    uint8_t salt[sizeof kSalt], password[sizeof kPassword];
    std::copy(std::begin(kSalt), std::end(kSalt), salt);
    std::copy(std::begin(kPassword), std::end(kPassword), password);
    for (auto _ : state) {
        PKCS12_key_gen_uni(password, sizeof password, salt, sizeof salt, 1, kIterations, kKeyBytes, key, md);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(engineDigest, SHA256, hashIdSHA256);
BENCHMARK(engineCompression<8, sha256_transform_portable>)->Name("engineCompression/SHA256/portable");
BENCHMARK_CAPTURE(opensslDigest, SHA256, EVP_sha256());
BENCHMARK_CAPTURE(engineDigest, SHA1, hashIdSHA1);
BENCHMARK(engineCompression<5, sha1_transform_portable>)->Name("engineCompression/SHA1/portable");
BENCHMARK_CAPTURE(opensslDigest, SHA1, EVP_sha1());
// SHA-512 has no SHA extensions path.
BENCHMARK_CAPTURE(engineDigest, SHA512, hashIdSHA512, false);
BENCHMARK_CAPTURE(opensslDigest, SHA512, EVP_sha512());
BENCHMARK_CAPTURE(enginePkcs12, SHA1_16384, hashIdSHA1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opensslPkcs12, SHA1_16384, EVP_sha1())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(enginePkcs12, SHA256_16384, hashIdSHA256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opensslPkcs12, SHA256_16384, EVP_sha256())->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
