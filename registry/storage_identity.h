#pragma once

// How the extension names a storage file and tells one file from another.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/values/uuid.h"

namespace tessarine {

// The first bytes of a file that name it: at most this many.
inline constexpr size_t kStorageHeadBytes = 4096;

// The UUID of a storage file from its head: SHA-256 of the head with its first
// 64 bytes zeroed (one zero byte for an empty head), first 16 bytes of the
// digest, no version bits. The application derives the same one.
Uuid storageIdentifier(std::span<const uint8_t> head);

// "path:<UUID>:<device>:<inode>", numbers in decimal.
std::string sectorProbeSourceKey(const Uuid& identifier, uint64_t device, uint64_t inode);

// One local storage file as it is now.
struct SectorProbeSourceIdentity {
    Uuid identifier;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t length = 0;
    std::vector<uint8_t> headerDigest;  // SHA-256 of the head

    std::string sourceKey() const { return sectorProbeSourceKey(identifier, device, inode); }

    // The identity of an open file, which keeps its offset. Throws POSIX
    // EDEADLK on the main thread, EINVAL for no regular file, ENOTSUP on a
    // network volume, EIO for a short read, ESTALE when the file changed
    // while its head was read, and the errno of a failed call.
    static SectorProbeSourceIdentity fromDescriptor(int fd);

    friend bool operator==(const SectorProbeSourceIdentity&, const SectorProbeSourceIdentity&) = default;
};

}  // namespace tessarine
