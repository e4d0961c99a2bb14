#pragma once

#include <cstdint>

// Random bytes that a caller loads for operations that take random numbers
// from it (the salts of OpenPGP password packets). One per process, unlocked:
// the engine-wide lock serialises its users.
struct random_pool_state {
    int32_t length;
    const uint8_t* base;    // not owned
    const uint8_t* cursor;  // next unread byte; null when nothing was loaded
    int32_t lastRequest;    // size of the last request that could not be met
};

extern random_pool_state random_pool;

// 0 and n bytes copied, or 35 when the pool holds fewer than n unread bytes.
int random_pool_take(uint8_t* destination, int32_t n);
// The pool refers to the buffer, which must outlive its use; null empties it.
void random_pool_load(const uint8_t* buffer, int32_t length);
