#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/crypto/ciphers/sym_alg.h"

// The three sector modes over a run whose length is a non-zero multiple of
// the block size (8 or 16 bytes). Source and destination may be the same
// buffer. Each answers 0, or the cipher class's failure code.
int lrw_crypt_run(cSymAlg& cipher, size_t blockBytes, const uint8_t* tables, uint64_t sector, const uint8_t* src,
                  uint8_t* dst, size_t length, bool encrypt) noexcept;
int cbc_crypt_run(cSymAlg& cipher, const uint8_t* sectorTable, uint64_t sector, const uint8_t* src, uint8_t* dst,
                  size_t length, bool encrypt) noexcept;
// 16-byte block ciphers only.
int xts_crypt_run(cSymAlg& data, cSymAlg& tweak, uint64_t sector, const uint8_t* src, uint8_t* dst, size_t length,
                  bool encrypt) noexcept;

// dst = E(src ^ tweaks) ^ tweaks (or D) over bytes of independent blocks,
// through the cipher's multi-block path where it has one; used by LRW, and by
// XTS for ciphers without a fused path.
int tweaked_blocks(cSymAlg& cipher, const uint8_t* tweaks, const uint8_t* src, uint8_t* dst, size_t bytes,
                   bool encrypt) noexcept;

// dst = src ^ table over bytes, a multiple of 8 (the block sizes are 8 and
// 16): the sector-table whitening of CBC.
inline void whiten(uint8_t* dst, const uint8_t* src, const uint8_t* table, size_t bytes) noexcept {
    for (size_t i = 0; i < bytes; i += 8) {
        uint64_t word, mask;
        std::memcpy(&word, src + i, 8);
        std::memcpy(&mask, table + i, 8);
        word ^= mask;
        std::memcpy(dst + i, &word, 8);
    }
}
