// Throughput of the block-cipher cores and classes over 4 KiB buffers, with
// OpenSSL's AES as the yardstick: ECB, and CBC through the AES class's chained
// calls (one chain over the buffer, as its users run it) against OpenSSL's
// AES-256-CBC in one call. At the end it prints our AES figures as a fraction
// of OpenSSL's medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_console.h"

#include "engine/crypto/ciphers/block128/aes_core.h"
#include "engine/crypto/ciphers/symalg_registry.h"

namespace {

// Measures AES and the other registry ciphers in four layers: bare AES block functions, OpenSSL's
// EVP calls, the AES class's chained calls and registry objects in ECB. Each benchmark sets up its
// key outside the timed loop, then processes one buffer of this size per iteration and reports the
// bytes done. The closing ratios divide the medians of those rates, so a benchmark that skips its
// byte count would have no usable rate there. The size must stay a multiple of 16, since no path
// here pads.
constexpr size_t kBytes = 4096;

// Encrypts in place, so each iteration's output is the next one's input. Both paths share the key
// schedule and block count, 4096 / 16 = 256.
void aesPath(benchmark::State& state, bool hardware) {
    // Running AES-NI code on a processor without it would raise an illegal instruction. Skipping
    // marks this benchmark alone and lets the others run.
    if (hardware && !aes_hw_available()) {
        state.SkipWithError("no AES-NI");
        return;
    }
    std::vector<uint8_t> key(32, 7), buffer(kBytes, 1);
    aes_key k{};
    // The 32-byte key gives AES-256, whose 14 rounds are passed by hand in the calls below; the
    // two must change together.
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
    // The output has a block to spare, the room EVP_EncryptUpdate may need in general. Input and
    // output are separate here, so every iteration encrypts the same bytes.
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

void openSslCbc(benchmark::State& state, bool encrypt) {
    std::vector<uint8_t> key(32, 7), iv(16, 9), buffer(kBytes, 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets the cipher, key and direction once; the IV follows inside the loop.
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    // With padding on, decryption would hold back the last block, giving 4080 of 4096 bytes from
    // the first update. Turning it off makes each call yield the whole buffer.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int len = 0;
        // Null cipher and key keep the expanded key, and -1 keeps the direction, so this just
        // resets the IV. Without it the chain would run on from the previous iteration's last
        // block.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1);
        EVP_CipherUpdate(ctx, buffer.data(), &len, buffer.data(), int(kBytes));
        benchmark::DoNotOptimize(buffer.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_OpenSslAes256CbcEncrypt(benchmark::State& state) { openSslCbc(state, true); }
void BM_OpenSslAes256CbcDecrypt(benchmark::State& state) { openSslCbc(state, false); }

// CBC through the AES class (id 9, AES-256): its chained calls run AES-NI.
void symAlgAesCbc(benchmark::State& state, bool encrypt) {
    std::vector<uint8_t> key(32, 7), iv(16, 9), buffer(kBytes, 1);
    cSymAlg* alg = nullptr;
    // Both the code and the pointer are checked before the object is used. The early return comes
    // before the loop, so nothing is timed.
    if (symalg_create(&alg, 9, key.data(), 32) != 0 || !alg) {
        state.SkipWithError("cipher not created");
        return;
    }
    for (auto _ : state) {
        if (encrypt)
            alg->encryptChained(iv.data(), buffer.data(), buffer.data(), int32_t(kBytes));
        else
            alg->decryptChained(iv.data(), buffer.data(), buffer.data(), int32_t(kBytes));
        benchmark::DoNotOptimize(buffer.data());
    }
    symalg_release(alg);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_SymAlgAes256CbcEncrypt(benchmark::State& state) { symAlgAesCbc(state, true); }
void BM_SymAlgAes256CbcDecrypt(benchmark::State& state) { symAlgAesCbc(state, false); }

// ECB through a registry object; the argument is the algorithm id.
void BM_SymAlgEcb(benchmark::State& state) {
    // The id comes from the Arg list at registration, one benchmark instance per value.
    const auto id = uint32_t(state.range(0));
    // The instance's name carries just the number, as in BM_SymAlgEcb/9; the label adds the
    // variant's name to the report.
    state.SetLabel(symalg_variant_name(id));
    // One 64-byte buffer serves every id, and the length passed below selects how much of it is
    // the key. An id needing more than 64 bytes would require a larger buffer.
    std::vector<uint8_t> key(64, 3), buffer(kBytes, 1);
    cSymAlg* alg = nullptr;
    if (symalg_create(&alg, id, key.data(), symalg_key_length(id, nullptr)) != 0 || !alg) {
        state.SkipWithError("cipher not created");
        return;
    }
    for (auto _ : state) {
        // One call covers the whole buffer, despite the singular name.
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
BENCHMARK(BM_OpenSslAes256CbcEncrypt);
BENCHMARK(BM_SymAlgAes256CbcEncrypt);
BENCHMARK(BM_OpenSslAes256CbcDecrypt);
BENCHMARK(BM_SymAlgAes256CbcDecrypt);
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

namespace {

// Prints nothing unless both medians are positive, which also rules out a division by zero. Rates
// of 2097152000 and 4194304000 bytes per second print as 2000.0 MiB/s = 0.50 of the anchor's
// 4000.0.
void printRatio(const tessarine::bench::SampleReporter& reporter, const char* ours, const char* anchor) {
    const double base = reporter.median(anchor), mine = reporter.median(ours);
    if (base > 0 && mine > 0)
        std::printf("%-28s %8.1f MiB/s = %5.2f of %s (%.1f MiB/s; %s of %zu)\n", ours, mine / (1 << 20), mine / base,
                    anchor, base / (1 << 20), reporter.figureName(ours), reporter.sampleCount(ours));
}

}  // namespace

int main(int argc, char** argv) {
    // Built before Initialize, which removes the flags it recognises from argv, so consoleOptions
    // sees the full command line.
    tessarine::bench::SampleReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nAES-256 over 4 KiB against OpenSSL:\n");
    // These strings must match the function names given to BENCHMARK above, because the medians
    // are looked up by name.
    printRatio(reporter, "BM_Aes256AesNi", "BM_OpenSslAes256Ecb");
    printRatio(reporter, "BM_SymAlgAes256CbcEncrypt", "BM_OpenSslAes256CbcEncrypt");
    printRatio(reporter, "BM_SymAlgAes256CbcDecrypt", "BM_OpenSslAes256CbcDecrypt");
    benchmark::Shutdown();
    return 0;
}
