#pragma once

#include <cstdint>

// Key derivations of the legacy key generator. Each takes the record's hash
// tag ('SHA1' or 'S256') and answers an engine status.
namespace qksha {

// The record's hash tag as a hash id, or 0 for an unknown tag.
int32_t hash_id_of_tag(uint32_t hashTag);
// Digest bytes of the tag's hash (20 or 32), or 0 for an unknown tag.
uint32_t digest_bytes_of_tag(uint32_t hashTag);

// Split expansion of n input bytes to m output bytes: with digest length c
// and e = m / c blocks, a chunk f = n / e; for f < c one expansion of the whole
// input, otherwise block i expands input[i·f ..] to c bytes (the last block to
// c + m mod c bytes).
int split_expand(uint32_t hashTag, const uint8_t* input, uint64_t n, uint8_t* output, uint64_t m);

// The 64-byte key that seals a password's slot, from the password's bytes.
int password_key(uint32_t hashTag, const uint8_t* password, uint64_t length, uint8_t key[64]);

// A new 64-byte master key from 128 seed-pool bytes (TV_CANCELLED when the
// pool holds fewer).
int master_key(uint32_t hashTag, uint8_t key[64]);

}  // namespace qksha
