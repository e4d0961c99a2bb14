/*
 * Copies at most size key bytes into zeroed secure memory, leaving data_ null when the key or size
 * is refused.
 */
#include "engine/crypto/ciphers/sym_alg_keying.h"

#include <algorithm>
#include <cstring>

cPaddedKey::cPaddedKey(const uint8_t* key, int32_t keyLength, int32_t size) {
    if (!symalg_key_usable(key, keyLength) || size <= 0) return;
    data_ = static_cast<uint8_t*>(secure_alloc_zeroed(size_t(size)));
    if (data_ && keyLength > 0) std::memcpy(data_, key, size_t(std::min(keyLength, size)));
}
