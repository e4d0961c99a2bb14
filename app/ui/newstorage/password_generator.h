#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tessarine {

// The generator's alphabets: no l, I, O, 0 or 1, which read alike.
inline constexpr std::string_view kPasswordLowercaseAlphabet = "abcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kPasswordUppercaseAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::string_view kPasswordDigitAlphabet = "23456789";
inline constexpr std::string_view kPasswordSymbolAlphabet = "!@#$%^&*-_=+?";
inline constexpr std::string_view kPasswordAllCharacters =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%^&*-_=+?";

// Fills the buffer with secure random bytes; false (errno set) on failure.
using RandomByteSource = std::function<bool(void* buffer, std::size_t length)>;
// randomBytes of platform/random.
RandomByteSource systemRandomByteSource();

// A uniform index in 0 ..< bound (1 to 256), one byte per draw, bytes past
// the largest multiple of the bound drawn again. Throws the source's POSIX
// error.
int secureRandomIndex(int bound, const RandomByteSource& source);

// `length` (at least 4) characters with at least one of each alphabet, in
// random order. Throws the source's POSIX error.
std::string generateSecurePassword(int length, const RandomByteSource& source);

}  // namespace tessarine
