/*
 * Routes randomBytes to a replaceable source, or to the kernel while none is set. Each override
 * object keeps the source it displaced and puts it back, so nested ones must end in reverse order.
 */
#include "tests/support/scoped_random_source.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tessarine {
namespace {

std::mutex overrideMutex;
ScopedRandomSource::Source& overrideSource() {
    static ScopedRandomSource::Source source;
    return source;
}

}  // namespace

// Linked as an object file ahead of the libraries, so the shipped definition
// of randomBytes is never pulled in.
bool randomBytes(void* buffer, std::size_t length) noexcept {
    {
        std::lock_guard lock(overrideMutex);
        // The source runs under the lock, so draws from several threads take turns; a source that
        // calls randomBytes itself would deadlock.
        if (auto& source = overrideSource()) return source(buffer, length);
    }
    return kernelRandomBytes(buffer, length);
}

ScopedRandomSource::ScopedRandomSource(Source source) {
    std::lock_guard lock(overrideMutex);
    previous_ = std::exchange(overrideSource(), std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
    std::lock_guard lock(overrideMutex);
    overrideSource() = std::move(previous_);
}

ScopedRandomSource::Source deterministicRandomSource(unsigned long long seed) {
    // splitmix64: tiny, well distributed, and reproducible across platforms.
    auto state = std::make_shared<std::uint64_t>(seed);
    // Copies of the returned function share one state and continue one stream.
    return [state](void* buffer, std::size_t length) {
        auto* out = static_cast<unsigned char*>(buffer);
        // Each call uses up whole 8-byte steps: 10 bytes take two steps and drop six bytes of the
        // second, so two draws of 5 differ from one of 10.
        for (std::size_t i = 0; i < length; i += 8) {
            std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            for (std::size_t k = 0; k < 8 && i + k < length; ++k) out[i + k] = static_cast<unsigned char>(z >> (8 * k));
        }
        return true;
    };
}

}  // namespace tessarine
