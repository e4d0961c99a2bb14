#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/errors/platform_error.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/interface/sources/tvc_sources.h"
#include "platform/random/random_source.h"

namespace tessarine {

// The random bytes handed to one engine creation call, in secure memory
// erased when released. `status()` is 0 once they are drawn, else what the
// source answered (an error number, or -1).
class CreationRandom {
public:
    explicit CreationRandom(size_t count) : count_(count), bytes_(static_cast<uint8_t*>(secure_alloc(count))) {
        if (!bytes_) throw PlatformError::posix(ENOMEM);
        if (!randomBytes(bytes_, count_)) status_ = errno != 0 ? errno : -1;
    }
    ~CreationRandom() {
        TVCSectorErase(bytes_, count_);
        secure_free(bytes_);
    }
    CreationRandom(const CreationRandom&) = delete;
    CreationRandom& operator=(const CreationRandom&) = delete;

    int status() const noexcept { return status_; }
    const uint8_t* data() const noexcept { return bytes_; }
    size_t size() const noexcept { return count_; }

private:
    size_t count_;
    uint8_t* bytes_;
    int status_ = 0;
};

}  // namespace tessarine
