#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "sector/tvc_key_file_capability.h"

namespace tessarine {

// The files one unlock attempt lends to the engine: key files, an optional
// key-block backup and private keys, in the order they are handed over.
struct TVCUnlockCapabilities {
    std::vector<TVCKeyFileCapability> keyFiles;
    std::optional<TVCKeyFileCapability> headerBackup;
    std::vector<TVCKeyFileCapability> privateKeys;

    // Rebuilds the group from transfer documents: key files, then the backup,
    // then the private keys. The first refusal is thrown; nothing is built.
    static TVCUnlockCapabilities fromTransfers(std::span<const std::vector<uint8_t>> keyFileTransfers,
                                               const std::optional<std::vector<uint8_t>>& headerBackupTransfer,
                                               std::span<const std::vector<uint8_t>> privateKeyTransfers);

    // Runs body(keyFiles, headerBackup, privateKeys) with every file open
    // read-only; all are closed when it returns or throws.
    template <class Body>
    auto withCertificateDescriptors(Body&& body) const {
        const std::vector<TVCKeyFileCapability> all = ordered();
        return TVCKeyFileCapability::withReadOnlyDescriptors(all, [&](std::span<const int32_t> descriptors) {
            const auto keys = descriptors.first(keyFiles.size());
            const std::optional<int32_t> backup =
                headerBackup ? std::optional<int32_t>(descriptors[keyFiles.size()]) : std::nullopt;
            return body(keys, backup, descriptors.last(privateKeys.size()));
        });
    }

    // For groups without private keys (ENOTSUP otherwise, before anything opens):
    // runs body(keyFiles, headerBackup).
    template <class Body>
    auto withReadOnlyDescriptors(Body&& body) const {
        refuseWithPrivateKeys();
        return withCertificateDescriptors([&](std::span<const int32_t> keys, std::optional<int32_t> backup,
                                              std::span<const int32_t>) { return body(keys, backup); });
    }

private:
    std::vector<TVCKeyFileCapability> ordered() const;
    void refuseWithPrivateKeys() const;
};

}  // namespace tessarine
