// Serpent on sixteen blocks at once in AVX-512 registers, two such groups side
// by side. Everything after the includes is compiled for AVX-512 and reached
// only when the processor has it; the compiler makes the rotations single
// instructions and folds chains of logic into ternary ones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/crypto/ciphers/block128/serpent_core.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw")
#endif

#include "engine/crypto/ciphers/block128/serpent_lanes.h"

namespace {

using Words16 = uint32_t __attribute__((vector_size(64)));

}  // namespace

void serpent_avx512_crypt_groups(const uint32_t* k, const uint8_t* in, uint8_t* out, size_t groups,
                                 const uint8_t* tweaks, bool encrypt) {
    serpent_lanes::cryptGroupsPaired<Words16>(k, in, out, groups, tweaks, encrypt);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
