#pragma once

// The random source of test executables. Every test executable links
// scoped_random_source.cpp, whose randomBytes replaces the shipped one at link
// time: it draws from the kernel unless a ScopedRandomSource pins it.

#include <cstddef>
#include <functional>

#include "platform/random/random_source.h"

namespace tessarine {

// Replaces the source for the life of the object, so that tests can make
// images byte for byte.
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

// A deterministic stream: the same seed gives the same bytes.
ScopedRandomSource::Source deterministicRandomSource(unsigned long long seed);

}  // namespace tessarine
