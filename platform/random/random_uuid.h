#pragma once

#include "base/values/uuid.h"

namespace tessarine {

// A new random (version 4) identifier from randomBytes. Throws
// std::runtime_error when the random source fails.
Uuid randomUuid();

}  // namespace tessarine
