// Serpent on eight blocks at once in AVX2 registers, two such groups side by
// side. Everything after the includes is compiled for AVX2 and reached only
// when the processor has it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/crypto/ciphers/block128/serpent_core.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "engine/crypto/ciphers/block128/serpent_lanes.h"

namespace {

using Words8 = uint32_t __attribute__((vector_size(32)));

}  // namespace

void serpent_avx2_crypt_groups(const uint32_t* k, const uint8_t* in, uint8_t* out, size_t groups, const uint8_t* tweaks,
                               bool encrypt) {
    serpent_lanes::cryptGroupsPaired<Words8>(k, in, out, groups, tweaks, encrypt);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
