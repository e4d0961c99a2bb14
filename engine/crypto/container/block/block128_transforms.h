#pragma once

#include <cstdint>

#include "engine/crypto/container/block/block_transform.h"

// Keyed transforms over the 16-byte-block cores; none when keying failed.
// The key pointers hold exactly the bytes each cipher takes.
cBlockTransform* block128_create_aes(const uint8_t* key, int keyLength) noexcept;
cBlockTransform* block128_create_serpent(const uint8_t* key32) noexcept;
cBlockTransform* block128_create_twofish(const uint8_t* key32) noexcept;
cBlockTransform* block128_create_rc6(const uint8_t* key32) noexcept;
cBlockTransform* block128_create_camellia(const uint8_t* key, int bits) noexcept;
