/*
 * Decides whether a cloud item can be opened as a storage, and derives the identifier that storage
 * keeps. Both work from the given fields alone, without file or network access.
 */
#include "cloudcore/identity/cloud_storage_locator.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/values/storage_names.h"
#include "engine/crypto/hashes/sha256_digest.h"

namespace tessarine {
std::optional<CloudObjectLocator> storageLocator(const CloudFileProviderItemIdentity& identity) {
    if (identity.kind != CloudFileProviderItemIdentity::Kind::remoteItem || identity.isFolder) return std::nullopt;
    if (!identity.size || !identity.revision || identity.revision->empty()) return std::nullopt;
    if (!hasStorageExtension(identity.name)) return std::nullopt;
    return CloudObjectLocator{identity.provider, identity.accountID, identity.fileID,
                              identity.name,     *identity.size,     identity.revision};
}

Uuid cloudStorageIdentifier(const CloudObjectLocator& locator) {
    // The separator keeps fields apart that would otherwise join to the same text, such as "ab" +
    // "c" and "a" + "bc". Changing it or the field order would give every storage a new
    // identifier.
    const std::string joined =
        std::string(cloudProviderRawValue(locator.provider)) + '\x1f' + locator.accountID + '\x1f' + locator.fileID;
    const std::array<uint8_t, 32> digest = sha256Digest(joined);
    std::array<uint8_t, 16> bytes;
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // For example, 0xAB in byte 6 becomes 0x5B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x50);
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

}  // namespace tessarine
