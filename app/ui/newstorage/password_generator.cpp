/*
 * Draws passwords from a byte source that the caller supplies. Each character choice and each
 * shuffle step goes through one unbiased index routine, so a failing source surfaces as an
 * exception from there and no partial password is returned.
 */
#include "app/ui/newstorage/password_generator.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/errors/platform_error.h"
#include "platform/random/random_source.h"

namespace tessarine {
namespace {

char pick(std::string_view alphabet, const RandomByteSource& source) {
    return alphabet[std::size_t(secureRandomIndex(int(alphabet.size()), source))];
}

}  // namespace

RandomByteSource systemRandomByteSource() {
    return [](void* buffer, std::size_t length) { return randomBytes(buffer, length); };
}

int secureRandomIndex(int bound, const RandomByteSource& source) {
    // For a bound of 25 the limit is 250: bytes 250 to 255 are drawn again, or indices 0 to 5
    // would come up 11 times in 256 against 10 for the rest. A bound of 256 accepts every byte.
    const int limit = 256 - 256 % bound;
    for (;;) {
        uint8_t byte = 0;
        // Cleared first, so that an error left by an earlier call is not reported as the source's.
        errno = 0;
        if (!source(&byte, 1)) throw PlatformError::posix(errno);
        if (byte < limit) return byte % bound;
    }
}

std::string generateSecurePassword(int length, const RandomByteSource& source) {
    std::string characters;
    characters.reserve(std::size_t(length));
    characters += pick(kPasswordLowercaseAlphabet, source);
    characters += pick(kPasswordUppercaseAlphabet, source);
    characters += pick(kPasswordDigitAlphabet, source);
    characters += pick(kPasswordSymbolAlphabet, source);
    while (int(characters.size()) < length) characters += pick(kPasswordAllCharacters, source);
    // A Fisher-Yates shuffle: without it the first four places would always be lowercase,
    // uppercase, digit and symbol. The bound i + 1 must stay within 256, so the length must too.
    for (int i = int(characters.size()) - 1; i >= 1; --i) {
        const int j = secureRandomIndex(i + 1, source);
        if (i != j) std::swap(characters[std::size_t(i)], characters[std::size_t(j)]);
    }
    return characters;
}

}  // namespace tessarine
