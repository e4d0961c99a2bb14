#pragma once

#include <cstdint>

#include "engine/crypto/base/secure_bytes.h"

// At least n bytes of scratch space in a secure buffer (its content is not
// kept when it grows); none when memory runs out or n is too large.
inline uint8_t* workArea(cSecureBytes& buffer, uint64_t n) {
    if (n > INT32_MAX) return nullptr;
    if (static_cast<uint64_t>(buffer.capacity()) >= n) return buffer.data();
    buffer.clear();
    if (!buffer.resize(static_cast<int32_t>(n)) || static_cast<uint64_t>(buffer.capacity()) < n) return nullptr;
    return buffer.data();
}
