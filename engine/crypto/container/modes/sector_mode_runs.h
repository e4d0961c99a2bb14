#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/container/block/block_transform.h"

// The three sector modes over a run whose length is a non-zero multiple of
// the block size. Source and destination may be the same buffer.
void lrw_crypt_run(const cBlockTransform& cipher, const uint8_t* tables, uint64_t sector, const uint8_t* src,
                   uint8_t* dst, size_t length, bool encrypt) noexcept;
// 0, or the chained operation's failure.
int cbc_crypt_run(const cBlockTransform& cipher, const uint8_t* sectorTable, uint64_t sector, const uint8_t* src,
                  uint8_t* dst, size_t length, bool encrypt) noexcept;
// 16-byte block ciphers only.
void xts_crypt_run(const cBlockTransform& data, const cBlockTransform& tweak, uint64_t sector, const uint8_t* src,
                   uint8_t* dst, size_t length, bool encrypt) noexcept;

// dst = E(src ^ tweaks) ^ tweaks (or D) over blocks independent blocks, through
// a stack buffer; used by LRW and by XTS for ciphers without a fused path.
void tweaked_blocks(const cBlockTransform& cipher, const uint8_t* tweaks, const uint8_t* src, uint8_t* dst,
                    size_t bytes, bool encrypt) noexcept;
