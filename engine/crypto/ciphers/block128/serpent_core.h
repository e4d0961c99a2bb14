#pragma once

#include <cstddef>
#include <cstdint>

// Words 0-7: the key as little-endian words; words 8-139: round keys K0-K32.
struct serpent_key {
    uint32_t words[140];
};

// Takes exactly 32 key bytes; a shorter key is zero-filled by the caller and
// gets no padding bit. Returns 1.
int serpent_set_key(const uint8_t* key, serpent_key* record);
void serpent_encrypt_block(const uint8_t* in, uint8_t* out, const serpent_key* record);
void serpent_decrypt_block(const uint8_t* in, uint8_t* out, const serpent_key* record);

// How many blocks travel together through the bitsliced rounds: one, four in
// 128-bit vectors (any x86-64), eight in AVX2 registers, sixteen in AVX-512
// ones. A wider choice runs what is left over on the narrower ones.
enum class SerpentLanes { kOne, kFour, kEightAvx2, kSixteenAvx512 };
bool serpent_lanes_available(SerpentLanes lanes);
SerpentLanes serpent_best_lanes();

// blocks independent blocks from in to out (which may be the same). With
// tweaks (16 bytes for each block), every block is XORed with its tweak
// before and after the cipher, as XTS and LRW do.
void serpent_crypt_blocks(SerpentLanes lanes, const serpent_key* record, const uint8_t* in, uint8_t* out, size_t blocks,
                          const uint8_t* tweaks, bool encrypt);
// The same on the widest lanes the processor has.
void serpent_crypt_blocks(const serpent_key* record, const uint8_t* in, uint8_t* out, size_t blocks,
                          const uint8_t* tweaks, bool encrypt);

// groups of eight blocks; only after serpent_lanes_available(kEightAvx2). k: K0-K32.
void serpent_avx2_crypt_groups(const uint32_t* k, const uint8_t* in, uint8_t* out, size_t groups, const uint8_t* tweaks,
                               bool encrypt);
// groups of sixteen blocks; only after serpent_lanes_available(kSixteenAvx512).
void serpent_avx512_crypt_groups(const uint32_t* k, const uint8_t* in, uint8_t* out, size_t groups,
                                 const uint8_t* tweaks, bool encrypt);
