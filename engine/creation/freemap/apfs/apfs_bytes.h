#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory/secure_wipe.h"

namespace tessarine::apfs {

// Image bytes never outlive the scan unwiped: the allocator wipes every
// buffer it gives back, also when a vector grows or the scan fails.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

}  // namespace tessarine::apfs
