#pragma once

#include <string>

#include "base/values/uuid.h"

namespace tessarine {

// The identity of a storage file that follows it when it is moved or renamed:
// the registry's storageIdentifier of its first 4096 bytes. The extension
// derives the same value from an open descriptor. Copies of a file share it,
// so it names the records a storage's contents key (registration, saved
// password), never one mounted file: the volume manager adds the file's path.
class StorageFileFingerprint {
public:
    // Throws the edition gates' errors (in the localReader edition POSIX
    // EDEADLK on the main thread, before the file is opened), and the POSIX
    // error of a failed open or read. The file is closed before any error leaves.
    explicit StorageFileFingerprint(const std::string& path);

    const Uuid& identifier() const noexcept { return identifier_; }

private:
    Uuid identifier_;
};

}  // namespace tessarine
