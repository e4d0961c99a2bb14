#pragma once

// libgcrypt's bulk code over a whole 1 MiB run in one call: CBC decryption
// and CTR, which it runs many blocks at a time with SIMD while its XTS goes
// one block at a time. The anchor for the XTS figures of the ciphers it has
// such code for: a disk mode cannot beat the cipher's own bulk speed by much.

#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_console.h"
#include "bench/sector_run_bench.h"
#include "engine/crypto/base/cpu_features.h"

namespace tessarine::bench {

// libgcrypt loses the same processor features the library is told to hide
// (before its initialisation, which reads them). Names a libgcrypt release
// does not know (GFNI came after AVX-512) are refused and change nothing.
inline void maskGcryptFeatures() {
    static const char* const kWide[] = {"intel-avx2", "intel-avx512", "intel-vaes-vpclmul", "intel-gfni",
                                        "intel-fast-vpgather"};
    static const char* const kAll[] = {"intel-cpu",    "intel-fast-shld", "intel-bmi2", "intel-ssse3", "intel-sse4.1",
                                       "intel-pclmul", "intel-aesni",     "intel-avx",  "intel-shaext"};
    if (cryptoPortableForced() || !cpuHasAvx2())
        for (const char* name : kWide) gcry_control(GCRYCTL_DISABLE_HWF, name, nullptr);
    if (!cpuHasAvx()) gcry_control(GCRYCTL_DISABLE_HWF, "intel-avx", nullptr);
    if (!cpuHasAvx512()) gcry_control(GCRYCTL_DISABLE_HWF, "intel-avx512", nullptr);
    if (!cpuHasVaesAvx2()) gcry_control(GCRYCTL_DISABLE_HWF, "intel-vaes-vpclmul", nullptr);
    if (!cpuHasGfniAvx2()) gcry_control(GCRYCTL_DISABLE_HWF, "intel-gfni", nullptr);
    if (cryptoPortableForced())
        for (const char* name : kAll) gcry_control(GCRYCTL_DISABLE_HWF, name, nullptr);
}

inline constexpr int kGcryptBulkModes[] = {GCRY_CIPHER_MODE_CBC, GCRY_CIPHER_MODE_CTR};

inline std::string gcryptBulkName(const char* cipher, int mode) {
    return std::string("libgcrypt ") + (mode == GCRY_CIPHER_MODE_CBC ? "CBC decrypt/" : "CTR/") + cipher;
}

inline void gcryptBulkRun(benchmark::State& state, int algo, int mode) {
    const std::vector<uint8_t> key = material();
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, algo, mode, 0) || gcry_cipher_setkey(h, key.data(), gcry_cipher_get_algo_keylen(algo))) {
        gcry_cipher_close(h);
        state.SkipWithError("libgcrypt cipher not prepared");
        return;
    }
    std::vector<uint8_t> buffer(kRunBytes, 1);
    const uint8_t iv[16] = {1};
    for (auto _ : state) {
        const gcry_error_t set =
            mode == GCRY_CIPHER_MODE_CTR ? gcry_cipher_setctr(h, iv, sizeof iv) : gcry_cipher_setiv(h, iv, sizeof iv);
        if (set || gcry_cipher_decrypt(h, buffer.data(), buffer.size(), nullptr, 0)) {
            state.SkipWithError("libgcrypt run failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    gcry_cipher_close(h);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

// Registers both anchors of one cipher; the caller may set their repetitions.
inline std::array<benchmark::internal::Benchmark*, 2> registerGcryptBulk(const char* cipher, int algo) {
    std::array<benchmark::internal::Benchmark*, 2> made{};
    for (size_t i = 0; i < made.size(); ++i) {
        const int mode = kGcryptBulkModes[i];
        made[i] = benchmark::RegisterBenchmark(gcryptBulkName(cipher, mode).c_str(), gcryptBulkRun, algo, mode);
    }
    return made;
}

// One line per anchor: our XTS median as a fraction of libgcrypt's bulk median.
inline void printGcryptBulkRatios(const SampleReporter& reporter, const std::string& ours, const char* cipher) {
    const double mine = reporter.median(ours);
    for (const int mode : kGcryptBulkModes) {
        const std::string anchor = gcryptBulkName(cipher, mode);
        const double base = reporter.median(anchor);
        if (mine > 0 && base > 0)
            std::printf("  %-28s %7.1f MiB/s = %5.2f of %s (%.1f MiB/s)\n", ours.c_str(), mine / (1 << 20), mine / base,
                        anchor.c_str(), base / (1 << 20));
    }
}

}  // namespace tessarine::bench
