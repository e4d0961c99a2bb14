#pragma once

// What the extension asks of the records the application handed over: the
// sector route's lookups, claim and reports, and the credentials of storages
// it opens itself. Records cross the port by value; the port keeps nothing
// between calls. Errors are those of the registry operations.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/keychain/keychain_items.h"
#include "registry/hand_over_records.h"
#include "registry/storage_identity.h"

namespace tessarine {

class RegistryPort {
public:
    virtual ~RegistryPort() = default;

    // Lookups.
    virtual SectorProbeSourceIdentity sourceIdentity(int fd) = 0;
    virtual std::optional<SectorProbeRegistration> loadRegistration(std::string_view sourceKey,
                                                                    bool requireUnexpired) = 0;
    virtual void verifySource(const SectorProbeRegistration& registration, const SectorProbeSourceIdentity& source) = 0;
    virtual SectorProbeBlockIdentity blockIdentity(std::string_view bsdName) = 0;
    virtual std::optional<SectorProbeBlockBinding> loadBlockBinding(const SectorProbeBlockIdentity& identity,
                                                                    bool requireUnexpired) = 0;
    virtual void verifyBlockBinding(const SectorProbeBlockBinding& binding, std::span<const uint8_t> head) = 0;
    virtual std::optional<SectorProbeRegistration> loadIntent(const Uuid& requestID) = 0;

    // Claim, release and write failures.
    virtual KeychainData claim(const SectorProbeRegistration& registration, const Uuid& claimID) = 0;
    virtual bool rollbackClaim(const SectorProbeRegistration& registration, const Uuid& claimID) = 0;
    virtual void writeClosedMarker(const SectorProbeRegistration& registration) = 0;
    virtual void publishWriteFailure(const SectorProbeRegistration& registration, int32_t code) = 0;

    // Storages the extension opens with a session of its own.
    virtual std::optional<std::string> resolveMountPassword(const std::map<std::string, std::string>& options) = 0;
    virtual KeychainResult<std::string> readMountToken(std::string_view token) = 0;
    virtual std::optional<ContainerRegistration> loadContainerRegistration(const Uuid& storageIdentifier) = 0;
    virtual KeychainData loadContainerFileCredentials(const Uuid& storageIdentifier,
                                                      const ContainerRegistration& registration) = 0;
    virtual void removeContainerRegistration(const Uuid& storageIdentifier) = 0;
    // The key-file capability transfer of the storage file itself (reader
    // edition); the store's error, itemNotFound when absent. Never throws.
    virtual KeychainResult<KeychainData> readReaderFileSource(const Uuid& storageIdentifier) = 0;
    // The reader-origin record of a hand-over request as stored (JSON); the
    // store's error, itemNotFound when absent. The item stays. Never throws.
    virtual KeychainResult<KeychainData> readReaderOrigin(const Uuid& requestID) = 0;
    // Deletes a cloud mount's failure record; errors are dropped.
    virtual void removeCloudMountFailure(const Uuid& mountID) = 0;
};

// The port over the process's keychain backend.
std::shared_ptr<RegistryPort> makeKeychainRegistryPort();

}  // namespace tessarine
