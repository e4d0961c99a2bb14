#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/interface/open/tvc_credential.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"

namespace tessarine {

// The engine work of the password operations, blocking and never on the
// main thread. The live port calls the built engine; tests give a recording
// one (the descriptor adds reach engine entry points this build refuses).
struct StoragePasswordEngine {
    // The in-use mark of the storage file, none when unset.
    std::function<std::optional<std::string>(const std::string& path)> busiedName;
    // Throws StorageError invalidPassword when `current` does not open it.
    std::function<void(const std::string& path, const std::string& current, const std::string& added)> changePassword;
    // On a descriptor opened for reading and writing; the key files are open
    // read-only. Throws CancellationError once the token was cancelled.
    std::function<void(int fd, std::span<const uint8_t> current, std::span<const int32_t> currentKeyFiles,
                       std::span<const uint8_t> added, std::span<const int32_t> addedKeyFiles,
                       const TVCSectorOpenCancellation* cancellation)>
        addPassword;
    // A password for the hidden part `hidden` opens, keeping `protecting` intact.
    std::function<void(int fd, const TVCCredential& main, const TVCCredential& hidden, const TVCCredential& added,
                       std::span<const TVCCredential> protecting, const TVCSectorOpenCancellation* cancellation)>
        addHiddenPassword;
    // A main-volume password, keeping `protecting` intact.
    std::function<void(int fd, const TVCCredential& main, const TVCCredential& added,
                       std::span<const TVCCredential> protecting, const TVCSectorOpenCancellation* cancellation)>
        addMainPassword;

    static StoragePasswordEngine live();
};

}  // namespace tessarine
