#pragma once

#include <cstdint>

#include "engine/crypto/base/byte_order.h"

// Word access (engine/crypto/base/byte_order.h) and rotations shared by the
// block-cipher cores.
constexpr uint32_t rotl32(uint32_t v, unsigned n) { return (v << (n & 31)) | (v >> ((32 - n) & 31)); }
constexpr uint32_t rotr32(uint32_t v, unsigned n) { return (v >> (n & 31)) | (v << ((32 - n) & 31)); }
constexpr uint8_t rotl8(uint8_t v, unsigned n) { return uint8_t((v << (n & 7)) | (v >> ((8 - n) & 7))); }
