/*
 * Writes, purges and audits keychain items for container mounts and native sessions. A container
 * registration either carries the password or names a credential item by token. Replacing one
 * keeps a fixed order: read the previous registration, store the new items, and only then remove
 * the credential the previous one named, so a failed write leaves the old credential in place. The
 * audit only reads, and reports by name what it finds.
 */
#include "app/records/hand_over_writers.h"

#include <unistd.h>

#include <cerrno>

#include "app/records/record_items.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/keychain/keychain_json.h"
#include "platform/random/random_uuid.h"
#include "platform/thread/main_thread.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine {
namespace {

[[noreturn]] void failWrite(int code) { throw PlatformError::posix(code); }

std::optional<ContainerRegistration> previousRegistration(const Uuid& identifier) {
    return readContainerRegistration<ContainerRegistration>(handover::kContainerService, identifier.text());
}

// Does nothing when there was no earlier registration or it named no token. The exception guards a
// token that the new registration also uses.
void removePreviousCredential(const std::optional<ContainerRegistration>& previous,
                              std::optional<std::string_view> except = std::nullopt) {
    if (!previous || !previous->credentialToken) return;
    if (except && *previous->credentialToken == *except) return;
    records::removeItems(handover::kFileCredentialService, *previous->credentialToken);
}

}  // namespace

void registerContainer(const Uuid& identifier, const std::string& name, const std::string& password) {
    // Read before the store, which puts the new registration under the same identifier; afterwards
    // the old token could no longer be found.
    const auto previous = previousRegistration(identifier);
    storeJSONInKeychain(handover::kContainerService, identifier.text(),
                        ContainerRegistration{name, password, std::nullopt, std::nullopt});
    removePreviousCredential(previous);
}

void registerLocalMountCredentials(const Uuid& identifier, const std::string& name, std::span<const uint8_t> envelope) {
    handover::refuseMainThread();
    if (!SectorProbeCredentialEnvelope::isValidFileCredential(envelope)) failWrite(EINVAL);
    const auto previous = previousRegistration(identifier);
    const std::string token = randomUuid().text();
    // The credential goes in before the registration that names it, so a reader does not meet a
    // token whose item is still to be written. If this add throws, the previous registration is
    // untouched.
    records::addItem(handover::kFileCredentialService, token, envelope);
    try {
        storeJSONInKeychain(handover::kContainerService, identifier.text(), ContainerRegistration{name, "", token, 1});
    } catch (...) {
        // Nothing names the fresh token when the registration was not stored, so its item would be
        // left behind. The first error is then passed on.
        records::removeItems(handover::kFileCredentialService, token);
        throw;
    }
    // A fresh token never equals the previous one; the guard keeps the new
    // credential should the random source ever repeat.
    removePreviousCredential(previous, token);
}

void purgeContainerRegistrations() {
    // An absent account stands for the whole service. The mount token service is not in this list,
    // so tokens survive a purge.
    for (const std::string_view service :
         {handover::kContainerService, handover::kFileCredentialService, handover::kReaderFileSourceService})
        records::removeItems(service, std::nullopt);
}

void storeReaderFileSource(const Uuid& identifier, std::span<const uint8_t> capabilityTransfer) {
    // Both refusals come before the transfer bytes are even decoded.
    if (!StorageBuildPolicy::readOnlyMountsOnly() || MainThread::isCurrent()) failWrite(EACCES);
    const TVCKeyFileCapability capability = TVCKeyFileCapability::fromTransferData(capabilityTransfer);
    TVCKeyFileCapability::withReadOnlyDescriptors(std::span(&capability, 1), [&](std::span<const int32_t> fds) {
        if (fds.empty()) failWrite(EINVAL);
        StorageBuildPolicy::requireReadDescriptor(fds[0]);
        // The identity is taken from the opened file itself, so a capability for one container
        // cannot be stored under the identifier of another.
        if (!(SectorProbeSourceIdentity::fromDescriptor(fds[0]).identifier == identifier)) failWrite(ESTALE);
    });
    records::writeItem(handover::kReaderFileSourceService, identifier.text(), capabilityTransfer);
}

void storeMountToken(const std::string& token, std::string_view account) {
    // Written rather than added, since an account may still hold an earlier token.
    records::writeItem(handover::kMountTokenService, account, records::bytesOf(token));
}

namespace SectorProbeRegistry {

std::map<std::string, bool> auditItems(const SectorProbeRegistration& registration,
                                       const std::optional<SectorProbeBlockIdentity>& identity) {
    handover::refuseMainThread();
    registration.validate(ReferenceDate::now(), uint32_t(getuid()), false);
    std::map<std::string, bool> items;
    const auto stored = loadRegistration(registration.sourceKey(), false);
    // True only when the stored record equals this registration. The entries below merely tell
    // that an item exists under the request ID, whatever it contains.
    items["metadata"] = stored && *stored == registration;
    const std::string request = registration.requestID.text();
    const std::pair<const char*, std::string_view> perRequest[] = {
        {"passwordItem", handover::kCredentialService},   {"workerReceipt", handover::kWorkerService},
        {"writeFailure", handover::kWriteFailureService}, {"intent", handover::kIntentService},
        {"closeReceipt", handover::kClosedService},       {"transportReceipt", handover::kTransportReceiptService},
    };
    for (const auto& [name, service] : perRequest) items[name] = records::itemExists(service, request);
    // In other editions the key is left out of the map instead of being false, so a caller has to
    // allow for its absence.
    if (StorageBuildPolicy::readOnlyMountsOnly())
        items["readerOrigin"] = records::itemExists(handover::kReaderOriginService, request);
    // Without a device identity there is no block key to look up, so false here can also mean that
    // nothing was checked.
    if (!identity) {
        items["blockBinding"] = false;
    } else {
        // A malformed identity is an error and not a missing item, so it throws before a key is
        // built from it.
        if (!isValidBSDName(identity->bsdName) || identity->registryEntryID == 0) failWrite(ESTALE);
        items["blockBinding"] = records::itemExists(handover::kBlockService, identity->blockKey());
    }
    return items;
}

}  // namespace SectorProbeRegistry
}  // namespace tessarine
