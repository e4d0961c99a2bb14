/*
 * Grows, fills and empties a byte string held in one secure block. Appends go through appendSpace,
 * which asks resize for capacity and then advances the length itself. Shrinking and wiping zero
 * the bytes they give up, which keeps the spare part of the block zero.
 */
#include "engine/crypto/base/secure_bytes.h"

#include <cstring>

#include "engine/crypto/base/secure_memory.h"

int32_t cSecureBytes::append(const void* src, int32_t len, bool reset) {
    if (len < 0) return 0;
    if (reset) wipeAndEmpty();
    return appendSpace(src, len) ? len : 0;
}

uint8_t* cSecureBytes::appendSpace(const void* src, int32_t len) {
    // Tested by subtraction, since the sum could overflow int32_t.
    if (len < 0 || length_ > INT32_MAX - len) return nullptr;
    if (capacity_ < length_ + len) {
        int32_t oldLength = length_;
        if (!resize(length_ + len) || capacity_ < oldLength + len) return nullptr;
    }
    uint8_t* start = data_ + length_;
    if (src)
        std::memcpy(start, src, static_cast<size_t>(len));
    else
        std::memset(start, 0, static_cast<size_t>(len));
    length_ += len;
    // Valid only until the block is next replaced or freed.
    return start;
}

int cSecureBytes::pushByte(uint8_t byte) { return append(&byte, 1) == 1 ? 1 : 0; }

// Growing changes the capacity, not the length. With length 10 and capacity 16, resize(4) zeroes
// bytes 4 to 9, resize(12) changes nothing, and resize(20) moves the 10 bytes to a larger block.
uint8_t* cSecureBytes::resize(int32_t n) {
    if (n < 0) return nullptr;
    if (capacity_ > 0) {
        if (length_ >= n) {
            std::memset(data_ + n, 0, static_cast<size_t>(length_ - n));
            length_ = n;
        } else if (capacity_ < n) {
            auto* grown = static_cast<uint8_t*>(secure_alloc_zeroed(static_cast<size_t>(n)));
            if (!grown) return nullptr;
            std::memcpy(grown, data_, static_cast<size_t>(length_));
            secure_free(data_);
            data_ = grown;
            capacity_ = n;
        }
        return data_;
    }
    secure_free(data_);
    data_ = nullptr;
    length_ = 0;
    if (n > 0) {
        data_ = static_cast<uint8_t*>(secure_alloc_zeroed(static_cast<size_t>(n)));
        if (data_) capacity_ = n;
    }
    return data_;
}

// Unlike resize, this discards the old content, even on failure, and sets the length to n.
uint8_t* cSecureBytes::allocate(int32_t n) {
    clear();
    if (n <= 0) return nullptr;
    data_ = static_cast<uint8_t*>(secure_alloc_zeroed(static_cast<size_t>(n)));
    if (data_) length_ = capacity_ = n;
    return data_;
}

uint8_t* cSecureBytes::assign(const void* src, int32_t n) {
    if (!allocate(n)) return nullptr;
    std::memcpy(data_, src, static_cast<size_t>(n));
    return data_;
}

void cSecureBytes::wipe() { secure_wipe(data_, static_cast<size_t>(length_)); }

void cSecureBytes::wipeAndEmpty() {
    wipe();
    length_ = 0;
}

void cSecureBytes::clear() {
    secure_free(data_);  // wipes the whole block
    data_ = nullptr;
    length_ = capacity_ = 0;
}
