#pragma once

#include <cstdint>
#include <stop_token>

#include "cloudcore/cloud_http_types.h"

namespace tessarine {

// Random access to the bytes of one cloud file, shared between threads.
class CloudRandomAccessReader {
public:
    virtual ~CloudRandomAccessReader() = default;

    virtual uint64_t length() const noexcept = 0;
    // Exactly `length` bytes from `offset`; blocking, a stop request ends it
    // with CancellationError.
    virtual CloudBytes read(uint64_t offset, uint64_t length, std::stop_token stop) = 0;
    // Idempotent.
    virtual void close() = 0;
};

}  // namespace tessarine
