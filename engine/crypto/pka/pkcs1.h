#pragma once

#include <cstdint>

// PKCS #1 v1.5 blocks: type 2 (random padding) when random is non-zero, else
// type 1 (0xFF padding). 56 when the data is longer than blockLength - 10.
// The random padding comes from random_fill.
int pkcs1_v15_pad(int random, uint8_t* block, int32_t blockLength, const uint8_t* data, int32_t dataLength);

// Finds the data behind the padding: type 2 only when decrypting, type 1 only
// when not. 39 for a malformed block. The padding length is not checked here
// (signature verification checks the whole block itself).
int pkcs1_v15_unpad(int decrypting, const uint8_t* block, int32_t blockLength, const uint8_t** data,
                    int32_t* dataLength);
