#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/interface/open/tvc_credential.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"

namespace tessarine {

// The engine work of the password operations, blocking and never on the
// main thread. The live class calls the built engine; tests give a recording
// one (the descriptor adds reach engine entry points this build refuses).
class StoragePasswordEngine {
public:
    virtual ~StoragePasswordEngine() = default;

    // The in-use mark of the storage file, none when unset.
    virtual std::optional<std::string> busiedName(const std::string& path) const = 0;
    // Throws StorageError invalidPassword when `current` does not open it.
    virtual void changePassword(const std::string& path, const std::string& current,
                                const std::string& added) const = 0;
    // On a descriptor opened for reading and writing; the key files are open
    // read-only. Throws CancellationError once the token was cancelled.
    virtual void addPassword(int fd, std::span<const uint8_t> current, std::span<const int32_t> currentKeyFiles,
                             std::span<const uint8_t> added, std::span<const int32_t> addedKeyFiles,
                             const TVCSectorOpenCancellation* cancellation) const = 0;
    // A password for the hidden part `hidden` opens, keeping `protecting` intact.
    virtual void addHiddenPassword(int fd, const TVCCredential& main, const TVCCredential& hidden,
                                   const TVCCredential& added, std::span<const TVCCredential> protecting,
                                   const TVCSectorOpenCancellation* cancellation) const = 0;
    // A main-volume password, keeping `protecting` intact.
    virtual void addMainPassword(int fd, const TVCCredential& main, const TVCCredential& added,
                                 std::span<const TVCCredential> protecting,
                                 const TVCSectorOpenCancellation* cancellation) const = 0;
};

}  // namespace tessarine
