#pragma once

// Small helpers the local mount road's files share.

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "app/records/claimant_retirement.h"
#include "app/volumes/mount_error.h"
#include "base/errors/platform_error.h"
#include "base/memory/secure_wipe.h"
#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

// Overwrites a secret's bytes with zeros in place so that the optimiser keeps
// the writes; the value keeps its length, and the caller releases it next.
inline void wipeSecretData(std::vector<uint8_t>& data) noexcept { wipeDataInPlace(data); }
inline void wipeSecretText(std::string& text) noexcept {
    if (!text.empty()) secure_wipe(text.data(), text.size());
    text.clear();
}

// Wipes a secret text when the scope ends, however it ends.
class WipeTextOnExit {
public:
    explicit WipeTextOnExit(std::string& text) : text_(text) {}
    ~WipeTextOnExit() { wipeSecretText(text_); }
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
