#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/base/secure_memory.h"

// Holders of secrets that wipe them on every way out of a scope.

// A value (a key, an array of key bytes) wiped when it goes.
template <typename T>
struct WipedOnExit {
    T value{};
    WipedOnExit() = default;
    ~WipedOnExit() { secure_wipe(&value, sizeof value); }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;
};

// A block from secure_alloc (none when out of memory), wiped and freed when it goes.
class SecureBlock {
public:
    explicit SecureBlock(size_t bytes, bool zeroed = true)
        : data_(static_cast<uint8_t*>(zeroed ? secure_alloc_zeroed(bytes) : secure_alloc(bytes))) {}
    ~SecureBlock() { secure_free(data_); }
    SecureBlock(const SecureBlock&) = delete;
    SecureBlock& operator=(const SecureBlock&) = delete;
    uint8_t* data() const { return data_; }

private:
    uint8_t* data_;
};
