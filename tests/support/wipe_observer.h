#pragma once

// Sees the secrets that leave through secure_wipe. A test executable that uses
// it links the secure_wipe of wipe_observer.cpp in place of the shipped one:
// it wipes the same way and then tells the observer alive, if any.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tessarine {

// Records every buffer wiped while it lives, on any thread: its size and
// whether it held only zeros once wiped. One at a time; a new one hides the
// previous until it goes.
class ScopedWipeObserver {
public:
    struct Wipe {
        size_t size = 0;
        bool zeroed = false;
    };

    ScopedWipeObserver();
    ~ScopedWipeObserver();
    ScopedWipeObserver(const ScopedWipeObserver&) = delete;
    ScopedWipeObserver& operator=(const ScopedWipeObserver&) = delete;

    // The wipes seen so far, in order; only those of `size` bytes when given.
    std::vector<Wipe> wipes() const;
    std::vector<Wipe> wipes(size_t size) const;
    void clear();

    // Called by secure_wipe.
    void record(const uint8_t* bytes, size_t size);

private:
    mutable std::mutex mutex_;
    std::vector<Wipe> wipes_;
    ScopedWipeObserver* previous_;
};

}  // namespace tessarine
