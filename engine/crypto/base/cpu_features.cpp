#include "engine/crypto/base/cpu_features.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool readPortableForced() {
    const char* value = std::getenv("TESSARINE_CRYPTO_PORTABLE");
    return value && std::strcmp(value, "1") == 0;
}

// True when TESSARINE_CRYPTO_WITHOUT lists the feature name.
bool hidden(std::string_view name) {
    const char* value = std::getenv("TESSARINE_CRYPTO_WITHOUT");
    if (!value) return false;
    std::string_view list(value);
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool feature(bool supported) { return !cryptoPortableForced() && supported; }

// Extended-feature bits (leaf 7) that not every compiler's __builtin_cpu_supports knows.
constexpr unsigned kEbxSha = 1u << 29;
constexpr unsigned kEcxGfni = 1u << 8;
constexpr unsigned kEcxVaes = 1u << 9;
constexpr unsigned kEcxVpclmulqdq = 1u << 10;

bool leaf7Has(unsigned ebxBits, unsigned ecxBits) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & ebxBits) == ebxBits && (ecx & ecxBits) == ecxBits;
}

}  // namespace

bool cryptoPortableForced() noexcept {
    static const bool forced = readPortableForced();
    return forced;
}

bool cpuHasAesNi() noexcept {
    static const bool has =
        feature(__builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
    return has;
}

bool cpuHasAvx() noexcept {
    static const bool has = feature(__builtin_cpu_supports("avx") && !hidden("avx"));
    return has;
}

bool cpuHasAvx2() noexcept {
    static const bool has = feature(cpuHasAvx() && __builtin_cpu_supports("avx2") && !hidden("avx2"));
    return has;
}

bool cpuHasAvx2Bmi2() noexcept {
    static const bool has = feature(cpuHasAvx2() && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"));
    return has;
}

bool cpuHasVaesAvx2() noexcept {
    static const bool has =
        feature(cpuHasAesNi() && cpuHasAvx2() && leaf7Has(0, kEcxVaes | kEcxVpclmulqdq) && !hidden("vaes"));
    return has;
}

bool cpuHasAvx512() noexcept {
    static const bool has =
        feature(cpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vl") && !hidden("avx512"));
    return has;
}

bool cpuHasVaesAvx512() noexcept {
    static const bool has = cpuHasVaesAvx2() && cpuHasAvx512();
    return has;
}

bool cpuHasGfniAvx2() noexcept {
    static const bool has = feature(cpuHasAvx2() && leaf7Has(0, kEcxGfni) && !hidden("gfni"));
    return has;
}

bool cpuHasShaNi() noexcept {
    static const bool has = feature(leaf7Has(kEbxSha, 0) && __builtin_cpu_supports("sse4.1") && !hidden("sha"));
    return has;
}
