#pragma once

#include <cstdint>

// The password-to-key derivation of RFC 7292 appendix B, with a 64-byte block
// (v) for every hash, also for those whose own block is longer; stored keys
// depend on it. hashId is a hash registry id, 255 meaning SHA-1. purposeId: 1
// key, 2 IV, 3 MAC key. The password bytes are used as given.
// Answers 0; 22 for an unknown hash id or an invalid argument (negative
// length, missing buffer); 7 when a work buffer cannot be allocated; 125 when
// the thread's derivation stop check ended it (kdf_stop.h).
int pkcs12_derive_key(uint8_t* output, int32_t outputLength, const uint8_t* salt, int32_t saltLength,
                      int32_t iterations, const uint8_t* password, int32_t passwordLength, int purposeId, int hashId);

enum Pkcs12KdfResult : int {
    pkcs12KdfNoMemory = 7,
    pkcs12KdfUnknownHash = 22,
    pkcs12KdfCancelled = 125,
};
