// Camellia-256 XTS through the container cipher library against libgcrypt's
// XTS: 1 MiB runs of 512-byte units, in place, both directions. libgcrypt
// gets one call per unit with the unit number as its IV, as it has to for
// per-unit tweaks, and goes one block at a time there; its bulk CBC
// decryption and CTR over the run are the honest anchor beside it.
// Repetitions are interleaved; the closing lines give the medians and ratios.
// TESSARINE_CRYPTO_PORTABLE=1 or TESSARINE_CRYPTO_WITHOUT (e.g. gfni,avx512,vaes
// for the AVX2 path with AES-NI S-boxes) hide the features from both sides.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_console.h"
#include "bench/gcrypt_bulk_bench.h"
#include "bench/sector_run_bench.h"
#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/ciphers/block128/camellia_core.h"
#include "engine/crypto/container/cipher_base.h"

namespace {

using namespace tessarine::bench;

constexpr uint32_t kCamellia256 = 0xCA;

std::string benchName(const char* who, bool encrypt) {
    return std::string("Camellia-256 XTS/") + (encrypt ? "encrypt/" : "decrypt/") + who;
}

void project(benchmark::State& state, bool encrypt) { librarySectors(state, kCamellia256, kSectorModeXts, encrypt); }

void libgcrypt(benchmark::State& state, bool encrypt) {
    const std::vector<uint8_t> key = material();
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_CAMELLIA256, GCRY_CIPHER_MODE_XTS, 0) ||
        gcry_cipher_setkey(h, key.data(), key.size())) {
        state.SkipWithError("libgcrypt XTS not prepared");
        return;
    }
    std::vector<uint8_t> buffer(kRunBytes, 1);
    for (auto _ : state) {
        uint64_t unit = kFirstSector;
        for (size_t done = 0; done < kRunBytes; done += kSectorBytes, ++unit) {
            uint8_t iv[16] = {};
            for (int i = 0; i < 8; ++i) iv[i] = uint8_t(unit >> (8 * i));
            uint8_t* p = buffer.data() + done;
            if (gcry_cipher_setiv(h, iv, sizeof iv) || (encrypt ? gcry_cipher_encrypt(h, p, kSectorBytes, nullptr, 0)
                                                                : gcry_cipher_decrypt(h, p, kSectorBytes, nullptr, 0)))
                state.SkipWithError("libgcrypt run failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    gcry_cipher_close(h);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

}  // namespace

int main(int argc, char** argv) {
    maskGcryptFeatures();
    if (!gcry_check_version(GCRYPT_VERSION)) return 1;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    for (const bool encrypt : {true, false}) {
        benchmark::RegisterBenchmark(benchName("project", encrypt).c_str(), project, encrypt)
            ->Repetitions(9)
            ->MinTime(0.2);
        benchmark::RegisterBenchmark(benchName("libgcrypt", encrypt).c_str(), libgcrypt, encrypt)
            ->Repetitions(9)
            ->MinTime(0.2);
    }
    for (benchmark::internal::Benchmark* bulk : registerGcryptBulk("Camellia-256", GCRY_CIPHER_CAMELLIA256))
        bulk->Repetitions(9)->MinTime(0.2);
    // Repetitions interleaved unless the command line says otherwise: the
    // machine's load then weighs on both sides alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i) given |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    if (!given) args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());

    tessarine::bench::SampleReporter reporter(tessarine::bench::consoleOptions(count, args.data()));
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nCamellia-256 XTS, 1 MiB runs of 512-byte units (project path: %s):\n",
                camellia_gfni_available()    ? "AVX2 with GFNI S-boxes, 32 blocks"
                : camellia_vaes_available()  ? "AVX2 with VAES S-boxes, 32 blocks"
                : camellia_avx2_available()  ? "AVX2 with AES-NI S-boxes, 32 blocks"
                : camellia_aesni_available() ? "AES-NI S-boxes in 128-bit registers, 16 blocks"
                                             : "portable tables, 8 blocks");
    for (const bool encrypt : {true, false}) {
        const std::string ours = benchName("project", encrypt), anchor = benchName("libgcrypt", encrypt);
        const double mine = reporter.median(ours), base = reporter.median(anchor);
        if (mine > 0 && base > 0)
            std::printf("%-8s project %8.1f MiB/s, libgcrypt %8.1f MiB/s, ratio %5.2f (%s of %zu)\n",
                        encrypt ? "encrypt" : "decrypt", mine / (1 << 20), base / (1 << 20), mine / base,
                        reporter.figureName(ours), reporter.sampleCount(ours));
        printGcryptBulkRatios(reporter, ours, "Camellia-256");
    }
    benchmark::Shutdown();
    return 0;
}
