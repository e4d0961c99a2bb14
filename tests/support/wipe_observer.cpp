#include "tests/support/wipe_observer.h"

#include <algorithm>
#include <utility>

#include "base/memory/secure_wipe.h"

namespace tessarine {
namespace {

// Guards `current` and keeps an observer alive while a wipe reports to it.
std::mutex observerMutex;
ScopedWipeObserver* current = nullptr;

}  // namespace

ScopedWipeObserver::ScopedWipeObserver() {
    std::lock_guard lock(observerMutex);
    previous_ = std::exchange(current, this);
}

ScopedWipeObserver::~ScopedWipeObserver() {
    std::lock_guard lock(observerMutex);
    current = previous_;
}

std::vector<ScopedWipeObserver::Wipe> ScopedWipeObserver::wipes() const {
    std::lock_guard lock(mutex_);
    return wipes_;
}

std::vector<ScopedWipeObserver::Wipe> ScopedWipeObserver::wipes(size_t size) const {
    std::vector<Wipe> sized;
    for (const Wipe& wipe : wipes())
        if (wipe.size == size) sized.push_back(wipe);
    return sized;
}

void ScopedWipeObserver::clear() {
    std::lock_guard lock(mutex_);
    wipes_.clear();
}

void ScopedWipeObserver::record(const uint8_t* bytes, size_t size) {
    const bool zeroed = std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
    std::lock_guard lock(mutex_);
    wipes_.push_back({size, zeroed});
}

}  // namespace tessarine

// Linked ahead of the libraries by the test executables that observe wipes,
// so the shipped secure_wipe is never pulled in.
void secure_wipe(void* p, size_t n) {
    secure_zero(p, n);
    if (!p || !n) return;
    std::lock_guard lock(tessarine::observerMutex);
    if (tessarine::current) tessarine::current->record(static_cast<const uint8_t*>(p), n);
}
