#pragma once

// Small helpers the local mount road's files share.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "app/volumes/mount_error.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

// The file routes and the cloud mount try at most three times, 2 s apart,
// and log each attempt as "attempt N/3: ".
inline constexpr int kMountAttempts = 3;
inline constexpr std::chrono::seconds kMountRetryDelay{2};
inline std::string mountAttemptPrefix(int attempt) {
    return "attempt " + std::to_string(attempt) + "/" + std::to_string(kMountAttempts) + ": ";
}

// Wipes a secret text when the scope ends, however it ends.
class WipeTextOnExit {
public:
    explicit WipeTextOnExit(std::string& text) : text_(text) {}
    ~WipeTextOnExit() { wipeSecret(text_); }
    WipeTextOnExit(const WipeTextOnExit&) = delete;
    WipeTextOnExit& operator=(const WipeTextOnExit&) = delete;

private:
    std::string& text_;
};

// Whether the error is the POSIX error `code`.
inline bool isPosixError(const std::exception& error, int code) noexcept {
    const auto* platform = dynamic_cast<const PlatformError*>(&error);
    return platform && platform->errorDomain() == kPOSIXErrorDomain && platform->errorCode() == code;
}

}  // namespace tessarine
