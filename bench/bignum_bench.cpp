// 2048-bit modular exponentiation (plain and blinded) and 4096-bit products,
// the engine's numbers beside OpenSSL's BN in one run.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <random>
#include <vector>

#include "engine/crypto/bignum/bignum.h"

namespace {

// Times the engine's bignum calls against OpenSSL's BN on equal inputs. Each benchmark rebuilds
// its operands from fixed seeds, so both sides see the same bytes in every run, and converts them
// to its library's numbers before the loop, leaving just the arithmetic timed. The helper sets the
// first byte's top bit, so 256 bytes read big-endian give a full 2048-bit number, and the last
// byte's low bit, so it is odd. The length must be at least one, since both ends are written.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    out[0] |= 0x80;
    out.back() |= 1;
    return out;
}

// Different seeds keep the three values distinct. The odd modulus matters: Montgomery reduction,
// which BN_mod_exp uses, works for odd moduli.
struct Operands {
    std::vector<uint8_t> base = randomBytes(256, 1), exponent = randomBytes(256, 2), modulus = randomBytes(256, 3);
};

void engineModexp(benchmark::State& state) {
    Operands o;
    bignum b, e, m, r;
    for (bignum* n : {&b, &e, &m, &r}) bignum_init(n);
    bignum_from_bytes(&b, o.base.data(), o.base.size());
    bignum_from_bytes(&e, o.exponent.data(), o.exponent.size());
    bignum_from_bytes(&m, o.modulus.data(), o.modulus.size());
    for (auto _ : state) benchmark::DoNotOptimize(bignum_modexp(&r, &b, &e, &m, 0));
    for (bignum* n : {&b, &e, &m, &r}) bignum_free(n);
}

// Takes the same operands as the plain run, so the two engine figures can be compared directly.
void engineBlindedModexp(benchmark::State& state) {
    Operands o;
    bignum b, e, m, r, publicExponent;
    for (bignum* n : {&b, &e, &m, &r, &publicExponent}) bignum_init(n);
    bignum_from_bytes(&b, o.base.data(), o.base.size());
    bignum_from_bytes(&e, o.exponent.data(), o.exponent.size());
    bignum_from_bytes(&m, o.modulus.data(), o.modulus.size());
    bignum_set_word(&publicExponent, 65537);
    for (auto _ : state) benchmark::DoNotOptimize(bignum_modexp_blinded(&r, &b, &e, &m, &publicExponent));
    for (bignum* n : {&b, &e, &m, &r, &publicExponent}) bignum_free(n);
}

void opensslModexp(benchmark::State& state) {
    Operands o;
    // One scratch context serves all iterations, so its setup stays out of the timing.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* b = BN_bin2bn(o.base.data(), 256, nullptr);
    BIGNUM* e = BN_bin2bn(o.exponent.data(), 256, nullptr);
    BIGNUM* m = BN_bin2bn(o.modulus.data(), 256, nullptr);
    BIGNUM* r = BN_new();
    for (auto _ : state) benchmark::DoNotOptimize(BN_mod_exp(r, b, e, m, ctx));
    for (BIGNUM* n : {b, e, m, r}) BN_free(n);
    BN_CTX_free(ctx);
}

void engineProduct(benchmark::State& state) {
    // 512 bytes are 4096 bits, so the product needs up to 8192. Two seeds make this a general
    // product, not a squaring.
    const auto x = randomBytes(512, 4), y = randomBytes(512, 5);
    bignum a, b, r;
    for (bignum* n : {&a, &b, &r}) bignum_init(n);
    bignum_from_bytes(&a, x.data(), x.size());
    bignum_from_bytes(&b, y.data(), y.size());
    for (auto _ : state) benchmark::DoNotOptimize(bignum_mul(&r, &a, &b));
    for (bignum* n : {&a, &b, &r}) bignum_free(n);
}

void opensslProduct(benchmark::State& state) {
    const auto x = randomBytes(512, 4), y = randomBytes(512, 5);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* a = BN_bin2bn(x.data(), 512, nullptr);
    BIGNUM* b = BN_bin2bn(y.data(), 512, nullptr);
    BIGNUM* r = BN_new();
    for (auto _ : state) benchmark::DoNotOptimize(BN_mul(r, a, b, ctx));
    for (BIGNUM* n : {a, b, r}) BN_free(n);
    BN_CTX_free(ctx);
}

}  // namespace

// The part before the slash is shared by both sides, so a filter such as modexp_2048/ selects a
// matching pair.
BENCHMARK(engineModexp)->Name("modexp_2048/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(engineBlindedModexp)->Name("modexp_2048_blinded/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(opensslModexp)->Name("modexp_2048/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(engineProduct)->Name("mul_4096/engine")->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslProduct)->Name("mul_4096/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
