/*
 * Measures the throughput of encrypting or decrypting one buffer in place, over and over, with a
 * key prepared before the timed loop, so key setup stays out of the figure. The key, table and
 * starting buffer are fixed values, which gives every run the same input.
 */
#pragma once

// What the sector-run benchmarks share: 1 MiB runs from unit 1, one key, and
// a run through the container cipher library with a prepared key, as the
// volume code makes it.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/crypto/container/cipher_base.h"

namespace tessarine::bench {

inline constexpr size_t kRunBytes = 1 << 20;
inline constexpr uint64_t kFirstSector = 1;

// Byte i is 37 * i + 11 modulo 256: 11, 48, 85, and byte 7 wraps from 270 to 14. Bytes i and i +
// 32 differ by 160 modulo 256, so the two 32-byte halves are never equal.
inline std::vector<uint8_t> material() {
    std::vector<uint8_t> key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(37 * i + 11);
    return key;
}

inline void librarySectors(benchmark::State& state, uint32_t containerId, uint32_t mode, bool encrypt) {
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
    // Source and destination are the same, so each run transforms what the previous one left.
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

}  // namespace tessarine::bench
