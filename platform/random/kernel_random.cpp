/*
 * Fills a buffer from getrandom, asking again until the whole length is there or the kernel
 * reports a real error.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random/random_source.h"

namespace tessarine {

bool kernelRandomBytes(void* buffer, std::size_t length) noexcept {
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // May deliver fewer bytes than asked: with 1000 wanted and 256 received, the next round
        // asks for the remaining 744 behind them.
        ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            // An interrupted call has delivered nothing, so pointer and length still fit and the
            // same request is repeated.
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        length -= static_cast<std::size_t>(got);
    }
    // Also the answer for a length of 0, without a call to the kernel.
    return true;
}

}  // namespace tessarine
