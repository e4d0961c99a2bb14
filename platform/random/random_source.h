#pragma once

#include <cstddef>

namespace tessarine {

// Cryptographically secure random bytes. Returns false when the source failed;
// the buffer is then unspecified. Shipped code draws from the kernel
// (kernelRandomBytes); test executables link a replacement of this one
// function (tests/support/scoped_random_source.h) that can pin the bytes.
bool randomBytes(void* buffer, std::size_t length) noexcept;

// Random bytes straight from getrandom(2); safe from any thread, no lock.
bool kernelRandomBytes(void* buffer, std::size_t length) noexcept;

}  // namespace tessarine
