/*
 * Answers registry calls by handing them to SectorProbeRegistry, to the container credential
 * functions and, for a few single items, straight to the shared keychain backend. The port keeps
 * no state and adds no checks, so results and exceptions are those of the functions it calls.
 * Other code gets it through the factory at the end and sees only the RegistryPort interface,
 * because the class is local to this source.
 */
#include "fsextension/registry_port.h"
#include "platform/fskit/fs_log.h"
#include "platform/keychain/keychain_backend.h"
#include "registry/container_credentials.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"
#include "registry/write_failures.h"

namespace tessarine {
namespace {

// Together with the text of a mount ID this addresses one keychain item. Items already stored
// under this name are out of reach if the string changes.
constexpr std::string_view kCloudMountFailureService = "com.ombrix.tessarinemount.cloud-mount-failure";

class KeychainRegistryPort final : public RegistryPort {
public:
    // Works from an open descriptor, so the identity belongs to the file that is open, not to
    // whatever a path names by now.
    SectorProbeSourceIdentity sourceIdentity(int fd) override { return SectorProbeSourceIdentity::fromDescriptor(fd); }
    std::optional<SectorProbeRegistration> loadRegistration(std::string_view sourceKey,
                                                            bool requireUnexpired) override {
        return SectorProbeRegistry::loadRegistration(sourceKey, requireUnexpired);
    }
    void verifySource(const SectorProbeRegistration& registration, const SectorProbeSourceIdentity& source) override {
        registration.verifySource(source);
    }
    SectorProbeBlockIdentity blockIdentity(std::string_view bsdName) override {
        return SectorProbeBlockIdentity::forDevice(bsdName);
    }
    std::optional<SectorProbeBlockBinding> loadBlockBinding(const SectorProbeBlockIdentity& identity,
                                                            bool requireUnexpired) override {
        return SectorProbeRegistry::loadBlockBinding(identity, requireUnexpired);
    }
    void verifyBlockBinding(const SectorProbeBlockBinding& binding, std::span<const uint8_t> head) override {
        SectorProbeRegistry::verifyBlockBinding(binding, head);
    }
    std::optional<SectorProbeRegistration> loadIntent(const Uuid& requestID) override {
        return SectorProbeRegistry::loadIntent(requestID);
    }
    KeychainData claim(const SectorProbeRegistration& registration, const Uuid& claimID) override {
        return SectorProbeRegistry::claim(registration, claimID);
    }
    // Takes the same two arguments as claim; the claim ID ties the rollback to one particular
    // claim.
    bool rollbackClaim(const SectorProbeRegistration& registration, const Uuid& claimID) override {
        return SectorProbeRegistry::rollbackClaim(registration, claimID);
    }
    void writeClosedMarker(const SectorProbeRegistration& registration) override {
        SectorProbeRegistry::writeClosedMarker(registration);
    }
    void publishWriteFailure(const SectorProbeRegistration& registration, int32_t code) override {
        SectorProbeRegistry::publishWriteFailure(registration, code);
    }
    std::optional<std::string> resolveMountPassword(const std::map<std::string, std::string>& options) override {
        return tessarine::resolveMountPassword(options, fskit::fsLog);
    }
    KeychainResult<std::string> readMountToken(std::string_view token) override {
        // The qualification is needed: a bare readMountToken would find this member, which takes
        // the same argument, and recurse without end. The other forwards to free functions of the
        // same name are qualified for the same reason.
        return tessarine::readMountToken(token);
    }
    std::optional<ContainerRegistration> loadContainerRegistration(const Uuid& storageIdentifier) override {
        return tessarine::loadContainerRegistration(storageIdentifier);
    }
    KeychainData loadContainerFileCredentials(const Uuid& storageIdentifier,
                                              const ContainerRegistration& registration) override {
        return tessarine::loadContainerFileCredentials(storageIdentifier, registration);
    }
    void removeContainerRegistration(const Uuid& storageIdentifier) override {
        tessarine::removeContainerRegistration(storageIdentifier);
    }
    KeychainResult<KeychainData> readReaderFileSource(const Uuid& storageIdentifier) override {
        // The item is addressed by service name and storage ID text, so each storage has its own.
        // The lambda's result becomes the method's result.
        return KeychainBackend::shared().perform([&](KeychainItems& items) {
            return items.read(handover::kReaderFileSourceService, storageIdentifier.text());
        });
    }
    KeychainResult<KeychainData> readReaderOrigin(const Uuid& requestID) override {
        // Keyed by the request ID, unlike the file source above, which is keyed by the storage.
        return KeychainBackend::shared().perform(
            [&](KeychainItems& items) { return items.read(handover::kReaderOriginService, requestID.text()); });
    }
    void removeCloudMountFailure(const Uuid& mountID) override {
        // The lambda returns nothing, so the caller gets no answer on whether an item was there to
        // remove.
        KeychainBackend::shared().perform(
            [&](KeychainItems& items) { items.remove(kCloudMountFailureService, mountID.text()); });
    }
};

}  // namespace

std::shared_ptr<RegistryPort> makeKeychainRegistryPort() { return std::make_shared<KeychainRegistryPort>(); }

}  // namespace tessarine
