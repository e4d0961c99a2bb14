// XTS with Serpent and Twofish: 1 MiB runs of 512-byte units through the
// container cipher library, in both directions, against libgcrypt's XTS over
// the same units (one IV setting and one call per unit, the way a disk layer
// calls it). libgcrypt's XTS goes one block at a time, so its bulk CBC
// decryption and CTR of the same cipher are measured too, the honest anchor.
// At the end it prints each median and the ratios to libgcrypt's.
// Run it as is for the code the processor gets, and with
// TESSARINE_CRYPTO_PORTABLE=1 (or TESSARINE_CRYPTO_WITHOUT=avx2, or =avx512)
// for the code of processors without the wider registers; libgcrypt is then
// denied the same features. Unless told otherwise it
// runs 9 repetitions of each benchmark, randomly interleaved.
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
#include "engine/crypto/ciphers/block128/serpent_core.h"
#include "engine/crypto/container/cipher_base.h"

namespace {

using tessarine::bench::kRunBytes;
using tessarine::bench::material;
constexpr size_t kUnitBytes = 512;
constexpr uint64_t kFirstUnit = 1;

struct Cipher {
    const char* name;
    uint32_t containerId;
    int gcryptAlgo;
};

const Cipher kCiphers[] = {{"Serpent", 0xE8, GCRY_CIPHER_SERPENT256}, {"Twofish", 0xA0, GCRY_CIPHER_TWOFISH}};

std::vector<uint8_t> runData() {
    std::vector<uint8_t> data(kRunBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 9));
    return data;
}

const char* directionName(bool encrypt) { return encrypt ? "encrypt" : "decrypt"; }

std::string ourName(const Cipher& c, bool encrypt) {
    return std::string("Tessarine XTS/") + c.name + "/" + directionName(encrypt);
}

std::string anchorName(const Cipher& c, bool encrypt) {
    return std::string("libgcrypt XTS/") + c.name + "/" + directionName(encrypt);
}

// A prepared key of the library, as the volume code holds it.
struct Prepared {
    CipherCrtLib library;
    CipherKeyContext* context = nullptr;
    explicit Prepared(uint32_t containerId) {
        const std::vector<uint8_t> key = material();
        const std::vector<uint8_t> table(kSectorBytes, 0x5A);
        if (library.init(containerId, kSectorModeXts) != kCipherSuccess ||
            library.prepareKey(key.data(), key.size(), table.data(), &context) != kCipherSuccess)
            context = nullptr;
    }
    ~Prepared() {
        if (context) library.releaseKey(context);
    }
    bool run(uint8_t* buffer, bool encrypt) {
        const int32_t code =
            encrypt ? cipher_encrypt_sectors(&library, context, kFirstUnit, buffer, buffer, kRunBytes, kSectorModeXts)
                    : cipher_decrypt_sectors(&library, context, kFirstUnit, buffer, buffer, kRunBytes, kSectorModeXts);
        return code == kCipherSuccess;
    }
};

struct GcryptXts {
    gcry_cipher_hd_t handle = nullptr;
    explicit GcryptXts(int algo) {
        const std::vector<uint8_t> key = material();
        if (gcry_cipher_open(&handle, algo, GCRY_CIPHER_MODE_XTS, 0) ||
            gcry_cipher_setkey(handle, key.data(), key.size())) {
            gcry_cipher_close(handle);
            handle = nullptr;
        }
    }
    ~GcryptXts() { gcry_cipher_close(handle); }
    bool run(uint8_t* buffer, bool encrypt) {
        uint64_t unit = kFirstUnit;
        for (size_t done = 0; done < kRunBytes; done += kUnitBytes, ++unit) {
            uint8_t iv[16] = {};
            for (int i = 0; i < 8; ++i) iv[i] = uint8_t(unit >> (8 * i));
            if (gcry_cipher_setiv(handle, iv, sizeof iv)) return false;
            const gcry_error_t e = encrypt ? gcry_cipher_encrypt(handle, buffer + done, kUnitBytes, nullptr, 0)
                                           : gcry_cipher_decrypt(handle, buffer + done, kUnitBytes, nullptr, 0);
            if (e) return false;
        }
        return true;
    }
};

void ours(benchmark::State& state, const Cipher* c, bool encrypt) {
    Prepared prepared(c->containerId);
    if (!prepared.context) {
        state.SkipWithError("cipher not prepared");
        return;
    }
    std::vector<uint8_t> buffer = runData();
    for (auto _ : state) {
        if (!prepared.run(buffer.data(), encrypt)) state.SkipWithError("sector run failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

void anchor(benchmark::State& state, const Cipher* c, bool encrypt) {
    GcryptXts gcrypt(c->gcryptAlgo);
    if (!gcrypt.handle) {
        state.SkipWithError("libgcrypt XTS not opened");
        return;
    }
    std::vector<uint8_t> buffer = runData();
    for (auto _ : state) {
        if (!gcrypt.run(buffer.data(), encrypt)) state.SkipWithError("libgcrypt run failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

// The figures mean nothing unless both sides make the same bytes.
bool sameBytes(const Cipher& c) {
    Prepared prepared(c.containerId);
    GcryptXts gcrypt(c.gcryptAlgo);
    if (!prepared.context || !gcrypt.handle) return false;
    for (const bool encrypt : {true, false}) {
        std::vector<uint8_t> a = runData(), b = runData();
        if (!prepared.run(a.data(), encrypt) || !gcrypt.run(b.data(), encrypt) || a != b) return false;
    }
    return true;
}

const char* serpentLanesName() {
    switch (serpent_best_lanes()) {
        case SerpentLanes::kOne:
            return "one block";
        case SerpentLanes::kFour:
            return "2 x 4 blocks in 128-bit vectors";
        case SerpentLanes::kEightAvx2:
            return "2 x 8 blocks in AVX2";
        case SerpentLanes::kSixteenAvx512:
            return "2 x 16 blocks in AVX-512";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    tessarine::bench::maskGcryptFeatures();
    if (!gcry_check_version(nullptr)) return 1;
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    for (const Cipher& c : kCiphers)
        if (!sameBytes(c)) {
            std::fprintf(stderr, "%s: the library and libgcrypt disagree\n", c.name);
            return 1;
        }
    for (const Cipher& c : kCiphers) {
        for (const bool encrypt : {true, false}) {
            benchmark::RegisterBenchmark(ourName(c, encrypt).c_str(), ours, &c, encrypt);
            benchmark::RegisterBenchmark(anchorName(c, encrypt).c_str(), anchor, &c, encrypt);
        }
        tessarine::bench::registerGcryptBulk(c.name, c.gcryptAlgo);
    }

    // Defaults for comparable figures on a loaded machine; flags given win.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true",
                aggregates = "--benchmark_report_aggregates_only=true";
    bool given = false;
    for (int i = 1; i < argc; ++i) given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
    int count = int(args.size());
    args.push_back(nullptr);

    tessarine::bench::SampleReporter reporter(tessarine::bench::consoleOptions(count, args.data()));
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nXTS, 1 MiB runs of 512-byte units (%s; Serpent: %s; libgcrypt %s):\n",
                cryptoPortableForced() ? "TESSARINE_CRYPTO_PORTABLE=1"
                : cpuHasAvx2()         ? "AVX2"
                                       : "without AVX2",
                serpentLanesName(), gcry_check_version(nullptr));
    for (const Cipher& c : kCiphers)
        for (const bool encrypt : {true, false}) {
            const std::string mine = ourName(c, encrypt), base = anchorName(c, encrypt);
            const double m = reporter.median(mine), b = reporter.median(base);
            if (m > 0 && b > 0)
                std::printf("%-28s %7.1f MiB/s   libgcrypt %7.1f MiB/s   ratio %5.2f (%s of %zu)\n", mine.c_str(),
                            m / (1 << 20), b / (1 << 20), m / b, reporter.figureName(mine), reporter.sampleCount(mine));
            tessarine::bench::printGcryptBulkRatios(reporter, mine, c.name);
        }
    benchmark::Shutdown();
    return 0;
}
