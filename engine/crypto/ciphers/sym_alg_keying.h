#pragma once

#include <cstdint>

#include "engine/crypto/base/secure_memory.h"

// A key copied into a secure block of a fixed size: the first bytes of the
// key, zero-padded when it is shorter. The cores then never read past the
// bytes a caller gave. Wiped and freed when it goes.
class cPaddedKey {
public:
    cPaddedKey(const uint8_t* key, int32_t keyLength, int32_t size);
    ~cPaddedKey() { secure_free(data_); }
    cPaddedKey(const cPaddedKey&) = delete;
    cPaddedKey& operator=(const cPaddedKey&) = delete;

    // False when the block could not be allocated or the key is unusable
    // (a negative length, or no key bytes behind a positive length).
    bool ok() const { return data_ != nullptr; }
    const uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
};

// A usable key argument: a length of 0 or more, with bytes behind a positive length.
inline bool symalg_key_usable(const uint8_t* key, int32_t keyLength) {
    return keyLength >= 0 && (key != nullptr || keyLength == 0);
}

// A zeroed schedule record in secure memory; release with secure_free.
template <typename Record>
Record* symalg_alloc_schedule() {
    return static_cast<Record*>(secure_alloc_zeroed(sizeof(Record)));
}
