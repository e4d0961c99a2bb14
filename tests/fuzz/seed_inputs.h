#pragma once

#include <cstdint>

#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/registered_library.h"

// What the container and archive targets share with the seeds seed_maker
// writes: the password the seeds were made with and the container size.
namespace fuzz_seeds {

inline constexpr char kPassword[] = "seed";
inline constexpr uint64_t kContainerBytes = 4096 + 4096;

inline void registerCiphers() {
    static CipherCrtLib library;
    cipher_register_library(&library);
}

}  // namespace fuzz_seeds
