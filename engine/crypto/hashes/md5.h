/*
 * Declares the running MD5 state and its operations, called in the order init, any number of
 * updates, then final.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// MD5 (RFC 1321).
struct md5_state {
    uint32_t h[4];
    uint64_t count;  // message bytes
    uint8_t buffer[64];
};

int md5_init(md5_state* state);
int md5_update(md5_state* state, const void* data, uint32_t length);
int md5_final(md5_state* state, uint8_t* digest);  // 16 bytes
void md5_transform(uint32_t h[4], const uint8_t* blocks, size_t blockCount);
