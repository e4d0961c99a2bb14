#pragma once

// The free-space map benchmarks' image source: the image read by pread from
// the descriptor the context points to.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tessarine::bench {

inline int32_t preadFreeMapSource(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    const ssize_t got = ::pread(*static_cast<int*>(context), buffer, count, static_cast<off_t>(offset));
    if (got < 0) return errno;
    *delivered = static_cast<size_t>(got);
    return 0;
}

}  // namespace tessarine::bench
