// Sector throughput of the container cipher library: 1 MiB runs of 512-byte
// sectors for every cipher of the container table in every mode it has, in
// both directions, with OpenSSL's AES-256-XTS as the yardstick. At the end it
// prints our AES-256-XTS throughput as a fraction of OpenSSL's, for the
// library path and for each XTS-AES code path the processor has.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/xts/aes_xts.h"

namespace {

constexpr size_t kRunBytes = 1 << 20;
constexpr uint64_t kFirstSector = 1;

std::vector<uint8_t> material() {
    std::vector<uint8_t> key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(37 * i + 11);
    return key;
}

const char* modeName(uint32_t mode) {
    switch (mode) {
        case kSectorModeLrw:
            return "LRW";
        case kSectorModeCbc:
            return "CBC";
        default:
            return "XTS";
    }
}

const char* pathName(XtsAesPath path) {
    switch (path) {
        case XtsAesPath::kPortable:
            return "portable";
        case XtsAesPath::kAesNi:
            return "AES-NI";
        case XtsAesPath::kVaes256:
            return "VAES-256";
        case XtsAesPath::kVaes512:
            return "VAES-512";
    }
    return "?";
}

std::string directionName(bool encrypt) { return encrypt ? "encrypt" : "decrypt"; }

// A run through the library with a prepared key, as the volume code does it.
void librarySectors(benchmark::State& state, uint32_t containerId, uint32_t mode, bool encrypt) {
    CipherCrtLib library;
    CipherKeyContext* context = nullptr;
    const std::vector<uint8_t> key = material();
    const std::vector<uint8_t> table(kSectorBytes, 0x5A);
    if (library.init(containerId, mode) != kCipherSuccess ||
        library.prepareKey(key.data(), key.size(), table.data(), &context) != kCipherSuccess) {
        state.SkipWithError("cipher not prepared");
        return;
    }
    std::vector<uint8_t> buffer(kRunBytes, 1);
    for (auto _ : state) {
        const int32_t code = encrypt ? cipher_encrypt_sectors(&library, context, kFirstSector, buffer.data(),
                                                              buffer.data(), kRunBytes, mode)
                                     : cipher_decrypt_sectors(&library, context, kFirstSector, buffer.data(),
                                                              buffer.data(), kRunBytes, mode);
        if (code != kCipherSuccess) state.SkipWithError("sector run failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    library.releaseKey(context);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

// One XTS-AES code path on its own.
void xtsAesPath(benchmark::State& state, XtsAesPath path, bool encrypt) {
    const std::vector<uint8_t> key = material();
    aes_key data{}, tweak{};
    aes_set_key(key.data(), &data, 32);
    aes_set_key(key.data() + 32, &tweak, 32);
    std::vector<uint8_t> buffer(kRunBytes, 1);
    for (auto _ : state) {
        xts_aes_crypt(path, data, tweak.enc, kFirstSector, buffer.data(), buffer.data(), kRunBytes, encrypt);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

// unitBytes 512: the volume's job, one EVP call per data unit. unitBytes the
// whole run: one call, OpenSSL's bare XTS kernel without the per-unit cost
// (other bytes, but the stricter yardstick for speed).
void opensslXts(benchmark::State& state, bool encrypt, size_t unitBytes) {
    const std::vector<uint8_t> key = material();
    std::vector<uint8_t> buffer(kRunBytes, 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    uint8_t iv[16] = {};
    for (auto _ : state) {
        for (size_t done = 0, unit = kFirstSector; done < kRunBytes; done += unitBytes, ++unit) {
            for (int i = 0; i < 8; ++i) iv[i] = uint8_t(unit >> (8 * i));
            int length = 0;
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
            EVP_CipherUpdate(ctx, buffer.data() + done, &length, buffer.data() + done, int(unitBytes));
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

std::string libraryName(const CipherAlgorithmInfo& info, uint32_t mode, bool encrypt) {
    return std::string(modeName(mode)) + "/" + directionName(encrypt) + "/" +
           std::string(info.name, strnlen(info.name, sizeof info.name));
}

std::string pathBenchName(XtsAesPath path, bool encrypt) {
    return std::string("XTS-AES path/") + directionName(encrypt) + "/" + pathName(path);
}

std::string opensslName(bool encrypt, bool oneCall) {
    return std::string(oneCall ? "OpenSSL AES-256-XTS one call/" : "OpenSSL AES-256-XTS/") + directionName(encrypt);
}

// Keeps the median throughput of every benchmark while the console shows the runs.
class ThroughputReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end())
                samples_[run.run_name.function_name].push_back(rate->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // 0 when the benchmark did not run.
    double median(const std::string& name) const {
        const auto found = samples_.find(name);
        if (found == samples_.end() || found->second.empty()) return 0;
        std::vector<double> v = found->second;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> samples_;
};

void printRatio(const ThroughputReporter& reporter, const std::string& ours, bool encrypt) {
    const double perUnit = reporter.median(opensslName(encrypt, false));
    const double oneCall = reporter.median(opensslName(encrypt, true));
    const double mine = reporter.median(ours);
    if (perUnit > 0 && oneCall > 0 && mine > 0)
        std::printf("%-32s %8.1f MiB/s = %5.2f of OpenSSL per unit (%.1f MiB/s), %5.2f of one call (%.1f MiB/s)\n",
                    ours.c_str(), mine / (1 << 20), mine / perUnit, perUnit / (1 << 20), mine / oneCall,
                    oneCall / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
    CipherCrtLib library;
    CipherAlgorithmInfo* list = nullptr;
    uint32_t count = 0;
    if (library.listAlgorithms(&list, &count) != kCipherSuccess) return 1;
    const uint32_t modes[] = {kSectorModeXts, kSectorModeLrw, kSectorModeCbc};
    std::string aesXts[2];
    for (const bool encrypt : {false, true}) {
        benchmark::RegisterBenchmark(opensslName(encrypt, false).c_str(), opensslXts, encrypt, kSectorBytes);
        benchmark::RegisterBenchmark(opensslName(encrypt, true).c_str(), opensslXts, encrypt, kRunBytes);
        for (uint32_t i = 0; i < count; ++i) {
            const CipherAlgorithmInfo& info = list[i];
            if (info.containerId == kPlainContainerId) continue;  // a copy, nothing to measure
            for (const uint32_t mode : modes) {
                if (mode == kSectorModeXts && info.blockBytes != 16) continue;
                const std::string name = libraryName(info, mode, encrypt);
                if (info.containerId == 0xF0 && mode == kSectorModeXts) aesXts[encrypt] = name;
                benchmark::RegisterBenchmark(name.c_str(), librarySectors, info.containerId, mode, encrypt);
            }
        }
        for (const XtsAesPath path :
             {XtsAesPath::kPortable, XtsAesPath::kAesNi, XtsAesPath::kVaes256, XtsAesPath::kVaes512})
            if (xts_aes_path_available(path))
                benchmark::RegisterBenchmark(pathBenchName(path, encrypt).c_str(), xtsAesPath, path, encrypt);
    }
    library.freeAlgorithmList(list, count);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ThroughputReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nAES-256-XTS against OpenSSL (medians; library path %s):\n", pathName(xts_aes_best_path()));
    for (const bool encrypt : {false, true}) {
        printRatio(reporter, aesXts[encrypt], encrypt);
        for (const XtsAesPath path : {XtsAesPath::kAesNi, XtsAesPath::kVaes256, XtsAesPath::kVaes512})
            printRatio(reporter, pathBenchName(path, encrypt), encrypt);
    }
    benchmark::Shutdown();
    return 0;
}
