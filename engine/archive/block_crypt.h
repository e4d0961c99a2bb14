#pragma once

#include <cstdint>

class cTVArchive;

// The archive's block encryption: CBC with the session cipher; the initial
// vector of block number k is the cipher block size of zero bytes with k in
// its first four bytes, little-endian. False when the cipher refuses (no
// cipher, a block size other than the signature's, a length that is not a
// multiple of it). Output and input may be the same buffer.
bool encryptArchiveBlock(const cTVArchive& archive, uint32_t k, uint8_t* output, const uint8_t* input, uint64_t length);
bool decryptArchiveBlock(const cTVArchive& archive, uint32_t k, uint8_t* output, const uint8_t* input, uint64_t length);
