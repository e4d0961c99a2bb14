// Sector throughput of the container cipher library: 1 MiB runs of 512-byte
// sectors for every cipher of the container table in every mode it has, in
// both directions. The anchors: OpenSSL's AES-256-XTS over the whole run in one
// call (its bare kernel, one tweak for the run), and the cheapest correct
// OpenSSL loop for AES-256-CBC sectors with an IV each (its one-call figure over
// the run, which chains across sectors, is printed too). At the end it
// prints our AES-256 XTS and CBC throughput as a fraction of the anchor's
// median, for the library path and for each XTS-AES and CBC-AES code path the
// processor has.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_console.h"
#include "bench/sector_run_bench.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/modes/aes_cbc_sectors.h"
#include "engine/crypto/container/xts/aes_xts.h"

namespace {

using namespace tessarine::bench;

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

constexpr CbcAesPath kCbcPaths[] = {CbcAesPath::kPortable, CbcAesPath::kAesNi, CbcAesPath::kAesNiAvx};

std::string directionName(bool encrypt) { return encrypt ? "encrypt" : "decrypt"; }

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

// One CBC-AES code path on its own, with an IV per sector.
void cbcAesPath(benchmark::State& state, CbcAesPath path, bool encrypt) {
    const std::vector<uint8_t> key = material();
    aes_key data{};
    aes_set_key(key.data(), &data, 32);
    const std::vector<uint8_t> table(kSectorBytes, 0x5A);
    std::vector<uint8_t> ivs(16 * (kRunBytes / kSectorBytes));
    for (size_t i = 0; i < ivs.size(); ++i) ivs[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> buffer(kRunBytes, 1);
    for (auto _ : state) {
        cbc_aes_sectors(path, data, table.data(), ivs.data(), buffer.data(), buffer.data(), kRunBytes, encrypt);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

constexpr size_t kRunSectors = kRunBytes / kSectorBytes;
constexpr size_t kBlock = 16;

// The IV of each sector of the run, as the sector modes give every sector its own.
std::vector<uint8_t> sectorIvs() {
    std::vector<uint8_t> ivs(kBlock * kRunSectors);
    for (size_t i = 0; i < ivs.size(); ++i) ivs[i] = uint8_t(i * 13 + 5);
    return ivs;
}

void xorBlock(uint8_t* into, const uint8_t* a, const uint8_t* b) {
    for (size_t i = 0; i < kBlock; ++i) into[i] ^= a[i] ^ b[i];
}

// The cheapest correct OpenSSL loop over CBC sectors, with the context keyed
// once: re-initialising it for each sector's IV costs more than the sector's
// blocks. Decryption runs the whole run in one call and mends each sector's
// first block (it was chained to the previous sector's last ciphertext block,
// not to the sector's IV); encryption chains each sector's first block to the
// IV by folding the IV and the previous ciphertext block into it.
bool opensslCbcSectors(EVP_CIPHER_CTX* ctx, const uint8_t* ivs, uint8_t* run, std::vector<uint8_t>& lastBlocks,
                       bool encrypt) {
    int length = 0;
    if (!encrypt) {
        for (size_t s = 1; s < kRunSectors; ++s)
            std::memcpy(&lastBlocks[kBlock * s], run + kSectorBytes * s - kBlock, kBlock);
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, ivs, -1) != 1 ||
            EVP_CipherUpdate(ctx, run, &length, run, int(kRunBytes)) != 1 || length != int(kRunBytes))
            return false;
        for (size_t s = 1; s < kRunSectors; ++s)
            xorBlock(run + kSectorBytes * s, &lastBlocks[kBlock * s], ivs + kBlock * s);
        return true;
    }
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, ivs, -1) != 1) return false;
    for (size_t s = 0; s < kRunSectors; ++s) {
        uint8_t* sector = run + kSectorBytes * s;
        if (s > 0) xorBlock(sector, ivs + kBlock * s, sector - kBlock);
        if (EVP_CipherUpdate(ctx, sector, &length, sector, int(kSectorBytes)) != 1 || length != int(kSectorBytes))
            return false;
    }
    return true;
}

// The same sectors with the context re-initialised for each sector's IV: what
// CBC sectors are by definition, to check the cheap loop against.
bool opensslCbcSectorsByDefinition(EVP_CIPHER_CTX* ctx, const uint8_t* ivs, uint8_t* run) {
    for (size_t s = 0; s < kRunSectors; ++s) {
        int length = 0;
        uint8_t* sector = run + kSectorBytes * s;
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, ivs + kBlock * s, -1) != 1 ||
            EVP_CipherUpdate(ctx, sector, &length, sector, int(kSectorBytes)) != 1 || length != int(kSectorBytes))
            return false;
    }
    return true;
}

EVP_CIPHER_CTX* keyedCbc(bool encrypt) {
    const std::vector<uint8_t> key = material();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return ctx;
}

// True when the cheap loop gives the bytes of the definition in both directions.
bool cheapCbcLoopIsCorrect() {
    const std::vector<uint8_t> ivs = sectorIvs();
    std::vector<uint8_t> lastBlocks(kBlock * kRunSectors);
    std::vector<uint8_t> input(kRunBytes);
    for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 131 + (i >> 11));
    for (const bool encrypt : {false, true}) {
        EVP_CIPHER_CTX* ctx = keyedCbc(encrypt);
        std::vector<uint8_t> cheap = input, defined = input;
        const bool ran = opensslCbcSectors(ctx, ivs.data(), cheap.data(), lastBlocks, encrypt) &&
                         opensslCbcSectorsByDefinition(ctx, ivs.data(), defined.data());
        EVP_CIPHER_CTX_free(ctx);
        if (!ran || cheap != defined) return false;
    }
    return true;
}

void opensslCbcSectorRun(benchmark::State& state, bool encrypt) {
    const std::vector<uint8_t> ivs = sectorIvs();
    std::vector<uint8_t> lastBlocks(kBlock * kRunSectors);
    std::vector<uint8_t> buffer(kRunBytes, 1);
    EVP_CIPHER_CTX* ctx = keyedCbc(encrypt);
    for (auto _ : state) {
        if (!opensslCbcSectors(ctx, ivs.data(), buffer.data(), lastBlocks, encrypt)) {
            state.SkipWithError("OpenSSL run failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

// OpenSSL over the whole run in one call: its bare kernel without per-call
// cost, the anchor. (Other bytes than the sector modes make, the same work.)
void opensslOneCall(benchmark::State& state, const EVP_CIPHER* cipher, bool encrypt) {
    const std::vector<uint8_t> key = material();
    std::vector<uint8_t> buffer(kRunBytes, 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    uint8_t iv[16] = {1};
    for (auto _ : state) {
        int length = 0;
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1 ||
            EVP_CipherUpdate(ctx, buffer.data(), &length, buffer.data(), int(kRunBytes)) != 1 ||
            length != int(kRunBytes))
            state.SkipWithError("OpenSSL run failed");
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
    return std::string("XTS-AES path/") + directionName(encrypt) + "/" + xts_aes_path_name(path);
}

std::string cbcPathBenchName(CbcAesPath path, bool encrypt) {
    return std::string("CBC-AES path/") + directionName(encrypt) + "/" + cbc_aes_path_name(path);
}

std::string opensslName(const char* mode, bool encrypt) {
    return std::string("OpenSSL AES-256-") + mode + " one call/" + directionName(encrypt);
}

std::string opensslSectorName(const char* mode, bool encrypt) {
    return std::string("OpenSSL AES-256-") + mode + " sectors/" + directionName(encrypt);
}

void printRatio(const tessarine::bench::SampleReporter& reporter, const std::string& ours, const std::string& anchor) {
    const double base = reporter.median(anchor);
    const double mine = reporter.median(ours);
    if (base > 0 && mine > 0)
        std::printf("%-32s %8.1f MiB/s = %5.2f of %s (%.1f MiB/s; %s of %zu)\n", ours.c_str(), mine / (1 << 20),
                    mine / base, anchor.c_str(), base / (1 << 20), reporter.figureName(ours),
                    reporter.sampleCount(ours));
}

}  // namespace

int main(int argc, char** argv) {
    if (!cheapCbcLoopIsCorrect()) {
        std::fprintf(stderr, "the OpenSSL CBC sector loop does not give CBC sectors\n");
        return 1;
    }
    CipherCrtLib library;
    CipherAlgorithmInfo* list = nullptr;
    uint32_t count = 0;
    if (library.listAlgorithms(&list, &count) != kCipherSuccess) return 1;
    const uint32_t modes[] = {kSectorModeXts, kSectorModeLrw, kSectorModeCbc};
    std::string aesXts[2], aesCbc[2];
    for (const bool encrypt : {false, true}) {
        benchmark::RegisterBenchmark(opensslName("XTS", encrypt).c_str(), opensslOneCall, EVP_aes_256_xts(), encrypt);
        benchmark::RegisterBenchmark(opensslName("CBC", encrypt).c_str(), opensslOneCall, EVP_aes_256_cbc(), encrypt);
        benchmark::RegisterBenchmark(opensslSectorName("CBC", encrypt).c_str(), opensslCbcSectorRun, encrypt);
        for (uint32_t i = 0; i < count; ++i) {
            const CipherAlgorithmInfo& info = list[i];
            if (info.containerId == kPlainContainerId) continue;  // a copy, nothing to measure
            for (const uint32_t mode : modes) {
                if (mode == kSectorModeXts && info.blockBytes != 16) continue;
                const std::string name = libraryName(info, mode, encrypt);
                if (info.containerId == 0xF0 && mode == kSectorModeXts) aesXts[encrypt] = name;
                if (info.containerId == 0xF0 && mode == kSectorModeCbc) aesCbc[encrypt] = name;
                benchmark::RegisterBenchmark(name.c_str(), librarySectors, info.containerId, mode, encrypt);
            }
        }
        for (const XtsAesPath path : {XtsAesPath::kPortable, XtsAesPath::kAesNi, XtsAesPath::kAesNiAvx,
                                      XtsAesPath::kVaes256, XtsAesPath::kVaes512})
            if (xts_aes_path_available(path))
                benchmark::RegisterBenchmark(pathBenchName(path, encrypt).c_str(), xtsAesPath, path, encrypt);
        for (const CbcAesPath path : kCbcPaths)
            if (cbc_aes_path_available(path))
                benchmark::RegisterBenchmark(cbcPathBenchName(path, encrypt).c_str(), cbcAesPath, path, encrypt);
    }
    library.freeAlgorithmList(list, count);

    tessarine::bench::SampleReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nAES-256 sectors against OpenSSL (library XTS path %s, CBC path %s):\n",
                xts_aes_path_name(xts_aes_best_path()), cbc_aes_path_name(cbc_aes_best_path()));
    for (const bool encrypt : {false, true}) {
        const std::string xtsAnchor = opensslName("XTS", encrypt);
        printRatio(reporter, aesXts[encrypt], xtsAnchor);
        for (const XtsAesPath path :
             {XtsAesPath::kAesNi, XtsAesPath::kAesNiAvx, XtsAesPath::kVaes256, XtsAesPath::kVaes512})
            printRatio(reporter, pathBenchName(path, encrypt), xtsAnchor);
        const std::string cbcAnchor = opensslSectorName("CBC", encrypt);
        printRatio(reporter, aesCbc[encrypt], cbcAnchor);
        for (const CbcAesPath path : {CbcAesPath::kAesNi, CbcAesPath::kAesNiAvx})
            printRatio(reporter, cbcPathBenchName(path, encrypt), cbcAnchor);
        printRatio(reporter, aesCbc[encrypt], opensslName("CBC", encrypt));
    }
    benchmark::Shutdown();
    return 0;
}
