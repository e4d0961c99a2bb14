#pragma once

#include <cstddef>
#include <functional>

namespace tessarine {

// Cryptographically secure random bytes from the kernel (getrandom(2)).
// Returns false when the source failed; the buffer is then unspecified.
bool randomBytes(void* buffer, std::size_t length) noexcept;

// Replaces the source for the life of the object, so that tests can make
// images byte for byte. Not for shipped code.
class ScopedRandomSource {
public:
    using Source = std::function<bool(void*, std::size_t)>;
    explicit ScopedRandomSource(Source source);
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    Source previous_;
};

// A deterministic stream for tests: the same seed gives the same bytes.
ScopedRandomSource::Source deterministicRandomSource(unsigned long long seed);

}  // namespace tessarine
