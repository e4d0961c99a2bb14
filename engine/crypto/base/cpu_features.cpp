#include "engine/crypto/base/cpu_features.h"

#include <cstdlib>
#include <cstring>

namespace {

bool readPortableForced() {
    const char* value = std::getenv("TESSARINE_CRYPTO_PORTABLE");
    return value && std::strcmp(value, "1") == 0;
}

bool feature(bool supported) { return !cryptoPortableForced() && supported; }

}  // namespace

bool cryptoPortableForced() noexcept {
    static const bool forced = readPortableForced();
    return forced;
}

bool cpuHasAesNi() noexcept {
    static const bool has = feature(__builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                                    __builtin_cpu_supports("sse4.1"));
    return has;
}

bool cpuHasVaesAvx2() noexcept {
    static const bool has = feature(cpuHasAesNi() && __builtin_cpu_supports("avx2") &&
                                    __builtin_cpu_supports("vaes") && __builtin_cpu_supports("vpclmulqdq"));
    return has;
}

bool cpuHasVaesAvx512() noexcept {
    static const bool has = feature(cpuHasVaesAvx2() && __builtin_cpu_supports("avx512f") &&
                                    __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"));
    return has;
}

bool cpuHasShaNi() noexcept {
    static const bool has = feature(__builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1"));
    return has;
}
