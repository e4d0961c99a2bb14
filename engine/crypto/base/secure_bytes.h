#pragma once

#include <cstddef>
#include <cstdint>

// A growable byte string in a secure block. Bytes between length and capacity
// are zero. Growth is exact: a block grows only to the length asked for.
class cSecureBytes {
public:
    cSecureBytes() = default;
    ~cSecureBytes() { clear(); }
    cSecureBytes(const cSecureBytes&) = delete;
    cSecureBytes& operator=(const cSecureBytes&) = delete;

    // Appends len bytes of src (zeros for none); with reset the old content is
    // wiped first. Returns len, or 0 when out of memory.
    int32_t append(const void* src, int32_t len, bool reset = false);
    // Appends and returns where the new bytes start, or none.
    uint8_t* appendSpace(const void* src, int32_t len);
    int pushByte(uint8_t byte);
    uint8_t* resize(int32_t n);
    uint8_t* allocate(int32_t n);
    uint8_t* assign(const void* src, int32_t n);
    void wipe();
    void wipeAndEmpty();
    void clear();

    uint8_t* data() const noexcept { return data_; }
    int32_t length() const noexcept { return length_; }
    int32_t capacity() const noexcept { return capacity_; }

private:
    [[maybe_unused]] char tag_[4] = {'p', 't', 'b', 0};
    int32_t capacity_ = 0;
    uint8_t* data_ = nullptr;
    int32_t length_ = 0;
};
