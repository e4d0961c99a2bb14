#pragma once

// Recovery for a registration whose claiming extension process died: the
// application writes the closed marker itself so that retirement can go on.
// Every operation refuses the main thread with POSIX EDEADLK.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/keychain/keychain_items.h"
#include "registry/hand_over_records.h"

namespace tessarine {

// Whether the recorded process is gone: another user or boot, or its id now
// names no process or another one. Throws ESTALE for an identity that cannot
// be right, and the process lookup's errors.
bool hasExited(const SectorProbeWorkerIdentity& identity);
// Whether `current` (the live process under the recorded id, none when gone)
// is not the recorded process. ESTALE for identities of different ids, or of
// one process with different owners.
bool isReplaced(const std::optional<SectorProbeWorkerIdentity>& current, const SectorProbeWorkerIdentity& recorded);

// The running file-system extension processes ("tessarinefs") whose real
// user is `owner`, in process-id order. EPERM for an owner other than the
// caller's user, EIO when /proc cannot be read.
std::vector<int32_t> fileSystemExtensionProcesses(uint32_t owner);

namespace SectorProbeRegistry {

// Takes back the credential nobody claimed, or none. ESTALE when the intent
// or the source-key record holds another registration.
std::optional<KeychainData> takeUnclaimedCredential(const SectorProbeRegistration& registration);

// True when the registration is closed, already or now: its credential was
// never claimed (taken back, wiped), it can no longer be claimed, or its
// claimant exited. False while a claimant may still run; without a worker
// receipt `noClaimantSurvives` (when given) decides.
bool retireExitedClaimant(const SectorProbeRegistration& registration, const std::function<bool()>& noClaimantSurvives);

}  // namespace SectorProbeRegistry

}  // namespace tessarine
