/*
 * Declares the engine behind the password hooks as a stateless class with const methods, so one
 * object can be shared through a pointer to const. The methods fall into two groups, those that
 * take a path and those that take an open descriptor.
 */
#pragma once

#include "app/ui/storagekeys/storage_password_engine.h"

namespace tessarine {

// The password operations' engine work through the built engine's session
// and hidden-part entry points.
class LiveStoragePasswordEngine final : public StoragePasswordEngine {
public:
    std::optional<std::string> busiedName(const std::string& path) const override;
    void changePassword(const std::string& path, const std::string& current, const std::string& added) const override;
    // The spans are views: the caller keeps the passwords and key files alive until the call
    // returns.
    void addPassword(int fd, std::span<const uint8_t> current, std::span<const int32_t> currentKeyFiles,
                     std::span<const uint8_t> added, std::span<const int32_t> addedKeyFiles,
                     const TVCSectorOpenCancellation* cancellation) const override;
    // `cancellation` is a plain pointer, so the caller owns the token and must hold it for the
    // whole call.
    void addHiddenPassword(int fd, const TVCCredential& main, const TVCCredential& hidden, const TVCCredential& added,
                           std::span<const TVCCredential> protecting,
                           const TVCSectorOpenCancellation* cancellation) const override;
    void addMainPassword(int fd, const TVCCredential& main, const TVCCredential& added,
                         std::span<const TVCCredential> protecting,
                         const TVCSectorOpenCancellation* cancellation) const override;
};

}  // namespace tessarine
