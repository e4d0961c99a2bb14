#pragma once

// The hand-over records the application writes for path mounts: container
// registrations with their credential envelopes, the reader file source and
// one-time mount tokens, the purge of those services, and the audit of a
// native session's items. Container removal is the registry's
// removeContainerRegistration.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/values/uuid.h"
#include "registry/container_credentials.h"
#include "registry/hand_over_records.h"

namespace tessarine {

// Writes a registration that carries the password itself, then removes the
// credential item the previous registration named. Throws KeychainError (the
// previous credential then stays).
void registerContainer(const Uuid& identifier, const std::string& name, const std::string& password);

// Stores the envelope under a fresh token and a registration naming it, then
// removes the previous registration's credential. Throws POSIX EDEADLK on the
// main thread, EINVAL for an envelope that is no kind-3 credential (nothing is
// written), and KeychainError (a failed registration write takes the new
// credential back first). The caller wipes the envelope.
void registerLocalMountCredentials(const Uuid& identifier, const std::string& name, std::span<const uint8_t> envelope);

// Deletes every container registration, file credential and reader file source.
void purgeContainerRegistrations();

// Stores the transfer record of the container file's capability for the
// extension's reader. Throws POSIX EACCES outside the localReader edition or
// on the main thread (the store is not touched), the capability's and the
// descriptor checks' errors, ESTALE when the capability opens a file of
// another identifier, and KeychainError.
void storeReaderFileSource(const Uuid& identifier, std::span<const uint8_t> capabilityTransfer);

// Stores a one-time mount token under the account, replacing an earlier one.
void storeMountToken(const std::string& token, std::string_view account);

namespace SectorProbeRegistry {

// Which hand-over items of a native session exist, by name: "metadata",
// "passwordItem", "workerReceipt", "writeFailure", "intent", "closeReceipt",
// "transportReceipt", in the localReader edition "readerOrigin", and
// "blockBinding". Throws POSIX EDEADLK on the main thread, the registration
// checks' errors, ESTALE for a malformed block identity, KeychainError.
std::map<std::string, bool> auditItems(const SectorProbeRegistration& registration,
                                       const std::optional<SectorProbeBlockIdentity>& identity);

}  // namespace SectorProbeRegistry
}  // namespace tessarine
