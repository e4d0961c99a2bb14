#pragma once

#include <cstddef>
#include <cstdint>

// Keccak-512 of the Keccak submission (rate 72 bytes, padding 0x01 .. 0x80),
// with each absorb call taken as a complete message of its own: a length that
// is a non-zero whole number of blocks is absorbed unpadded, any other length
// (zero too) is padded. Squeezing reads the state and leaves it unchanged.
struct keccak512_state {
    uint64_t lanes[25];  // lane (x, y) at index x + 5y
};

constexpr size_t keccak512_rate = 72;

int keccak512_init(keccak512_state* state);
int keccak512_absorb_message(keccak512_state* state, const void* data, uint32_t length);
int keccak512_squeeze(const keccak512_state* state, uint8_t* digest);  // 64 bytes
void keccak_f1600(uint64_t lanes[25]);
