// SHA-1, SHA-256 and SHA-512 throughput over 64 KiB and PKCS #12 derivations
// per second at 16384 iterations, the engine's code beside OpenSSL's in one
// run, with the ratios of their medians at the end. OpenSSL's PKCS12_key_gen_uni
// spends most of its time on per-round overhead, so the PKCS #12 anchor is the
// same derivation as a tight loop over OpenSSL's SHA compression (checked
// against PKCS12_key_gen_uni before the runs); the library call is shown too. Repetitions are
// interleaved at random by default, so that both sides see the same load.
//
// To measure a processor without the SHA extensions, hide them from both:
//   TESSARINE_CRYPTO_WITHOUT=sha OPENSSL_ia32cap=:~0x20000000 hash_bench
// (and =avx2 hides AVX2 from the engine; the closing lines name the paths).
// The tight loop needs the one-block SHA calls, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_console.h"
#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/hashes/sha1.h"
#include "engine/crypto/hashes/sha256.h"
#include "engine/crypto/hashes/sha512.h"
#include "engine/crypto/kdf/pkcs12_kdf.h"

namespace {

// Measures the engine's hashes and PKCS #12 derivation beside OpenSSL's on identical input and
// prints the ratios of their medians. main first checks the hand-written OpenSSL loop against the
// library's own derivation, since a wrong loop would make a meaningless anchor. It then adds
// default repetition flags, runs the registered benchmarks through a sample-keeping reporter, and
// looks the results up by benchmark name. Those names therefore tie the registrations to the
// printRatio calls at the end.
constexpr size_t kMessageBytes = 65536;
constexpr int kIterations = 16384;
// Longer than either digest used, so a derivation needs several passes: four for SHA-1 (20 + 20 +
// 20 + 4 bytes) and two for SHA-256. Each pass costs kIterations hashes, and the update of the
// input between passes is exercised as well.
constexpr int kKeyBytes = 64;

const std::vector<uint8_t>& message() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kMessageBytes);
        // The bytes start 7, 138, 13, as 269 wraps to 13. The multiplier is odd, so each run of
        // 256 bytes holds every value once.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
        return b;
    }();
    return bytes;
}

// The compression each hash takes here.
const char* pathOf(int32_t id) {
    // This only names a path for labels and does not select one. SHA-512 skips the first test, so
    // on a processor with both features it is labelled AVX2+BMI2 while the other two hashes are
    // labelled SHA extensions.
    if (id != hashIdSHA512 && cpuHasShaNi()) return "SHA extensions";
    return cpuHasAvx2Bmi2() ? "AVX2+BMI2" : "portable";
}

void engineDigest(benchmark::State& state, int32_t id) {
    // Sized for the longest digest measured, SHA-512's 64 bytes.
    uint8_t out[64];
    for (auto _ : state) {
        hash_compute(id, out, message().data(), kMessageBytes);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
    state.SetLabel(pathOf(id));
}

// Times a bare compression function, without padding or dispatch by hash id. The function is a
// template argument, and Words and BlockBytes must match the state and block size it expects.
template <typename Word, size_t Words, size_t BlockBytes, void (*Compress)(Word*, const uint8_t*, size_t)>
void engineCompression(benchmark::State& state) {
    // The state starts at zero and carries over between iterations. It is no real digest, which
    // does not matter as only the speed is measured.
    Word h[Words] = {};
    for (auto _ : state) {
        // The last argument counts blocks, not bytes: 65536 / 64 = 1024 for SHA-1 and SHA-256,
        // 65536 / 128 = 512 for SHA-512.
        Compress(h, message().data(), kMessageBytes / BlockBytes);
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
        // The 1 is the purpose byte, the same one the OpenSSL variants use. Salt, password and
        // iteration count are shared too, so all variants derive the same key for a given hash.
        pkcs12_derive_key(key, kKeyBytes, kSalt, sizeof kSalt, kIterations, kPassword, sizeof kPassword, 1, hashId);
        benchmark::DoNotOptimize(key);
    }
    // One item is one whole derived key, which makes the reported rate keys per second.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(pathOf(hashId));
}

void opensslPkcs12(benchmark::State& state, const EVP_MD* md) {
    uint8_t key[kKeyBytes];
    // PKCS12_key_gen_uni takes pointers to non-const bytes, so it gets copies of the constants,
    // made once outside the timed loop.
    uint8_t salt[sizeof kSalt], password[sizeof kPassword];
    std::copy(std::begin(kSalt), std::end(kSalt), salt);
    std::copy(std::begin(kPassword), std::end(kPassword), password);
    for (auto _ : state) {
        PKCS12_key_gen_uni(password, sizeof password, salt, sizeof salt, 1, kIterations, kKeyBytes, key, md);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}

// One SHA compression of a block already padded as a whole message, the
// digest read from the state words.
struct OpensslSha1 {
    static constexpr size_t kDigestBytes = 20;
    static void digest(const uint8_t* message, size_t length, uint8_t* out) { SHA1(message, length, out); }
    static void compressPadded(const uint8_t* block, uint8_t* out) {
        SHA_CTX ctx;
        SHA1_Init(&ctx);
        // A full 64-byte block on a fresh context is compressed at once. SHA1_Final is left out
        // because it would append and compress a second padding block.
        SHA1_Update(&ctx, block, 64);
        // SHA_CTX keeps its state in five separate fields, not an array. They are read out before
        // anything is written, so out may be the same buffer as block.
        const uint32_t words[5] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
        storeWords(words, 5, out);
    }
    static void storeWords(const uint32_t* words, size_t count, uint8_t* out) {
        // Writes each word most significant byte first, as SHA digests are defined: 0x01020304 is
        // shifted by 24, 16, 8 and 0 and becomes 01 02 03 04.
        for (size_t i = 0; i < count; ++i)
            for (size_t b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(words[i] >> (24 - 8 * b));
    }
};

struct OpensslSha256 {
    static constexpr size_t kDigestBytes = 32;
    static void digest(const uint8_t* message, size_t length, uint8_t* out) { SHA256(message, length, out); }
    static void compressPadded(const uint8_t* block, uint8_t* out) {
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, block, 64);
        OpensslSha1::storeWords(ctx.h, 8, out);
    }
};

// PKCS #12 key derivation (purpose 1) as a tight loop: the first round hashes
// D || I, each further round compresses the previous digest's one padded block.
template <typename Sha>
void tightPkcs12(uint8_t* key, size_t keyBytes, const uint8_t* salt, size_t saltBytes, const uint8_t* password,
                 size_t passwordBytes, int iterations) {
    constexpr size_t v = 64, u = Sha::kDigestBytes;
    // Rounds each part up to whole 64-byte blocks: the 16-byte salt and the 18-byte password both
    // become 64, so the input is 192 bytes. An empty part stays at 0, and its fill loop then never
    // reaches the modulo by zero.
    const size_t saltPart = v * ((saltBytes + v - 1) / v), passwordPart = v * ((passwordBytes + v - 1) / v);
    std::vector<uint8_t> input(v + saltPart + passwordPart);
    std::fill(input.begin(), input.begin() + v, uint8_t(1));
    for (size_t i = 0; i < saltPart; ++i) input[v + i] = salt[i % saltBytes];
    // The password is repeated and cut off at the block's end: 18 bytes fit three times, and the
    // first 10 fill up the rest.
    for (size_t i = 0; i < passwordPart; ++i) input[v + saltPart + i] = password[i % passwordBytes];
    uint8_t block[64] = {};
    // The padding is written once and survives all rounds, because digests overwrite only the
    // first u bytes. The length in bits is big-endian: 160 for SHA-1 gives bytes 0 and 160, 256
    // for SHA-256 gives 1 and 0.
    block[u] = 0x80;
    block[62] = uint8_t((u * 8) >> 8);
    block[63] = uint8_t(u * 8);
    for (size_t done = 0; done < keyBytes;) {
        Sha::digest(input.data(), input.size(), block);
        // Starts at 1 because the digest above was the first round, so 16384 iterations mean 16383
        // compressions here.
        for (int round = 1; round < iterations; ++round) Sha::compressPadded(block, block);
        const size_t take = std::min(u, keyBytes - done);
        std::memcpy(key + done, block, take);
        done += take;
        if (done == keyBytes) break;
        // Each v-byte block of I becomes I_j + B + 1, B the digest repeated.
        for (size_t j = v; j < input.size(); j += v) {
            // Starting the carry at 1 supplies the "+ 1". The sum runs from the last byte to the
            // first as a big-endian number: 0xFF + 0x01 + 1 = 0x101 stores 0x01 and carries 1. A
            // carry out of the first byte is dropped, and j starts at v so D stays unchanged.
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += unsigned(input[j + k]) + block[k % u];
                input[j + k] = uint8_t(carry);
                carry >>= 8;
            }
        }
    }
}

template <typename Sha>
void opensslTightPkcs12(benchmark::State& state) {
    uint8_t key[kKeyBytes];
    for (auto _ : state) {
        tightPkcs12<Sha>(key, kKeyBytes, kSalt, sizeof kSalt, kPassword, sizeof kPassword, kIterations);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}

// True when the tight loop derives PKCS12_key_gen_uni's key.
template <typename Sha>
bool tightPkcs12IsCorrect(const EVP_MD* md) {
    uint8_t tight[kKeyBytes], library[kKeyBytes];
    uint8_t salt[sizeof kSalt], password[sizeof kPassword];
    std::copy(std::begin(kSalt), std::end(kSalt), salt);
    std::copy(std::begin(kPassword), std::end(kPassword), password);
    // Three iterations keep the check quick yet cover the first hash, the chained compressions
    // and, as the key spans several digests, the update between passes.
    tightPkcs12<Sha>(tight, kKeyBytes, kSalt, sizeof kSalt, kPassword, sizeof kPassword, 3);
    // The return value is tested first, so library is compared only after the call has filled it.
    return PKCS12_key_gen_uni(password, sizeof password, salt, sizeof salt, 1, 3, kKeyBytes, library, md) == 1 &&
           std::memcmp(tight, library, kKeyBytes) == 0;
}

void printRatio(const tessarine::bench::SampleReporter& reporter, const char* what, const std::string& ours,
                const std::string& anchor, const char* path, bool bytes, const char* anchorName = "OpenSSL") {
    const double base = reporter.median(anchor), mine = reporter.median(ours);
    // Without two positive medians the line is left out, which also keeps the division defined.
    if (base <= 0 || mine <= 0) return;
    // Rates of 524288000 and 419430400 bytes per second print as 500.0 and 400.0 MiB/s with a
    // ratio of 1.25. Above 1 the engine is faster.
    const double scale = bytes ? double(1 << 20) : 1.0;
    const char* unit = bytes ? "MiB/s" : "keys/s";
    std::printf("%-22s %9.1f %-6s = %5.2f of %s (%.1f %s; %s of %zu) [%s]\n", what, mine / scale, unit, mine / base,
                anchorName, base / scale, unit, reporter.figureName(ours), reporter.sampleCount(ours), path);
}

}  // namespace

// The capture name becomes part of the benchmark's name, here engineDigest/SHA256, which main
// passes to printRatio. Rename both together.
BENCHMARK_CAPTURE(engineDigest, SHA256, hashIdSHA256);
BENCHMARK_CAPTURE(opensslDigest, SHA256, EVP_sha256());
BENCHMARK_CAPTURE(engineDigest, SHA1, hashIdSHA1);
BENCHMARK_CAPTURE(opensslDigest, SHA1, EVP_sha1());
BENCHMARK_CAPTURE(engineDigest, SHA512, hashIdSHA512);
BENCHMARK_CAPTURE(opensslDigest, SHA512, EVP_sha512());
// These call the portable code whatever the processor offers, and appear in the benchmark listing
// but not in the closing ratios.
BENCHMARK(engineCompression<uint32_t, 8, 64, sha256_transform_portable>)->Name("engineCompression/SHA256/portable");
BENCHMARK(engineCompression<uint32_t, 5, 64, sha1_transform_portable>)->Name("engineCompression/SHA1/portable");
BENCHMARK(engineCompression<uint64_t, 8, 128, sha512_transform_portable>)->Name("engineCompression/SHA512/portable");
BENCHMARK_CAPTURE(enginePkcs12, SHA1_16384, hashIdSHA1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opensslPkcs12, SHA1_16384, EVP_sha1())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(enginePkcs12, SHA256_16384, hashIdSHA256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opensslPkcs12, SHA256_16384, EVP_sha256())->Unit(benchmark::kMillisecond);
// Name replaces the default one, built from the template expression, with the string that
// printRatio looks up.
BENCHMARK(opensslTightPkcs12<OpensslSha1>)->Name("opensslTightPkcs12/SHA1_16384")->Unit(benchmark::kMillisecond);
BENCHMARK(opensslTightPkcs12<OpensslSha256>)->Name("opensslTightPkcs12/SHA256_16384")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (!tightPkcs12IsCorrect<OpensslSha1>(EVP_sha1()) || !tightPkcs12IsCorrect<OpensslSha256>(EVP_sha256())) {
        std::fprintf(stderr, "the tight PKCS #12 loop does not derive OpenSSL's keys\n");
        return 1;
    }
    // Interleaved repetitions unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    // args keeps raw pointers into these strings, so they have to live until the library has
    // parsed them.
    std::string repetitions = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true";
    bool hasRepetitions = false, hasInterleave = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        hasRepetitions |= arg.starts_with("--benchmark_repetitions=");
        hasInterleave |= arg.starts_with("--benchmark_enable_random_interleaving=");
    }
    if (!hasRepetitions) args.push_back(repetitions.data());
    if (!hasInterleave) args.push_back(interleave.data());
    // Counted before the null pointer is added, since argc does not include argv's terminator.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    tessarine::bench::SampleReporter reporter(tessarine::bench::consoleOptions(count, args.data()));
    // Initialize removes the flags it knows and lowers count, so whatever is left is reported as
    // unrecognized.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nThe engine against OpenSSL in one run (OPENSSL_ia32cap %s):\n",
                std::getenv("OPENSSL_ia32cap") ? std::getenv("OPENSSL_ia32cap") : "unset");
    printRatio(reporter, "SHA-256, 64 KiB", "engineDigest/SHA256", "opensslDigest/SHA256", pathOf(hashIdSHA256), true);
    printRatio(reporter, "SHA-1, 64 KiB", "engineDigest/SHA1", "opensslDigest/SHA1", pathOf(hashIdSHA1), true);
    printRatio(reporter, "SHA-512, 64 KiB", "engineDigest/SHA512", "opensslDigest/SHA512", pathOf(hashIdSHA512), true);
    // Each engine derivation is set against two anchors: first the tight loop, then the library
    // call.
    printRatio(reporter, "PKCS #12 SHA-1", "enginePkcs12/SHA1_16384", "opensslTightPkcs12/SHA1_16384",
               pathOf(hashIdSHA1), false, "OpenSSL SHA loop");
    printRatio(reporter, "PKCS #12 SHA-256", "enginePkcs12/SHA256_16384", "opensslTightPkcs12/SHA256_16384",
               pathOf(hashIdSHA256), false, "OpenSSL SHA loop");
    printRatio(reporter, "PKCS #12 SHA-1", "enginePkcs12/SHA1_16384", "opensslPkcs12/SHA1_16384", pathOf(hashIdSHA1),
               false, "PKCS12_key_gen_uni");
    printRatio(reporter, "PKCS #12 SHA-256", "enginePkcs12/SHA256_16384", "opensslPkcs12/SHA256_16384",
               pathOf(hashIdSHA256), false, "PKCS12_key_gen_uni");
    benchmark::Shutdown();
    return 0;
}
