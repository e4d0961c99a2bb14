/*
 * Keeps supplied random bytes in one growing buffer and hands them out from the front, each byte
 * once. Taking bytes moves a counter and does not shorten the buffer.
 */
#include "engine/container/keymaterial/seed_pool.h"

#include <cstring>

#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/base/secure_memory.h"

namespace {
struct SeedPool {
    cSecureBytes bytes;
    uint32_t consumed = 0;
};

SeedPool& pool() {
    static SeedPool instance;
    return instance;
}
}  // namespace

bool seed_pool_add(const void* bytes, uint32_t length) {
    if (!bytes || length == 0 || length > INT32_MAX) return false;
    return pool().bytes.append(bytes, static_cast<int32_t>(length)) == static_cast<int32_t>(length);
}

uint32_t seed_pool_available() {
    SeedPool& p = pool();
    // With 100 bytes added and 40 taken, length stays 100, consumed is 40 and 60 are available.
    return static_cast<uint32_t>(p.bytes.length()) - p.consumed;
}

bool seed_pool_take(void* destination, uint32_t length) {
    SeedPool& p = pool();
    if (!destination || p.bytes.length() == 0 || seed_pool_available() < length) return false;
    uint8_t* next = p.bytes.data() + p.consumed;
    std::memcpy(destination, next, length);
    secure_wipe(next, length);
    p.consumed += length;
    return true;
}
