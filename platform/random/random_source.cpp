// randomBytes alone in this file: a test executable that defines its own
// randomBytes never pulls this object from the library.
#include "platform/random/random_source.h"

namespace tessarine {

bool randomBytes(void* buffer, std::size_t length) noexcept { return kernelRandomBytes(buffer, length); }

}  // namespace tessarine
