#pragma once

#include <cstddef>

namespace tessarine {

// Writes all `length` bytes at the descriptor's position, again after a
// signal or a short write. False with errno set when a write fails (EIO when
// one takes nothing).
bool writeAll(int fd, const void* data, size_t length);

}  // namespace tessarine
