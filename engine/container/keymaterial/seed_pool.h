#pragma once

#include <cstdint>

// The process-wide pool of random bytes that a creating caller supplies and
// that the key generators draw new key material from. Bytes are appended at
// the end and taken from the front; taken bytes are wiped in the pool. Not
// locked: creation runs under the engine-wide lock.

// True when anything was appended.
bool seed_pool_add(const void* bytes, uint32_t length);
// Copies the next length bytes out and wipes them in the pool; false, with
// the pool unchanged, when fewer than length bytes are left.
bool seed_pool_take(void* destination, uint32_t length);
// Bytes appended and not yet taken.
uint32_t seed_pool_available();
