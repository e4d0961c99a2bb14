#pragma once

// The application's side of a native session's hand-over: publication of a
// registration with its credential, its retirement once the extension closed
// it, and its finalisation. No transaction is atomic: publication adds the
// record at the file's source key last, so that a reader finding it finds
// everything else; a failed step is not undone but left for retirement and
// finalisation, which can be repeated.
//
// Errors: POSIX EDEADLK on the main thread (entries marked so), EINVAL for
// malformed input, ESTALE for a record that does not match, EBUSY for an item
// or registration still in use, StorageBuildPolicyError::unverifiedStream for
// a localReader publication without capability or with a writable
// registration, KeychainError for any other store status.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/keychain/keychain_items.h"
#include "registry/hand_over_records.h"

namespace tessarine::SectorProbeRegistry {

using Capability = std::optional<std::span<const uint8_t>>;

// Version 1 or 2 with a bare password (under 512 bytes, no zero byte). EDEADLK.
void publishPasswordRegistration(const SectorProbeRegistration& registration, std::span<const uint8_t> password,
                                 Capability sourceCapability);
// Version 3 or 4 with a credential envelope of that inner kind. EDEADLK.
void publishEnvelopeRegistration(const SectorProbeRegistration& registration, std::span<const uint8_t> envelope,
                                 Capability sourceCapability);
// The common body: checks, then intent, reader origin (with a capability),
// credential and the source-key record, each added only if absent.
void publishRegistration(const SectorProbeRegistration& registration, std::span<const uint8_t> credential,
                         Capability sourceCapability);

// Whether the credential is one the registration's claim may take. Never throws.
bool credentialMatchesRegistration(std::span<const uint8_t> credential,
                                   const SectorProbeRegistration& registration) noexcept;

// EINVAL for no descriptor; the first must be a readable local file that is
// the registered container (ESTALE otherwise).
void verifySourceDescriptor(const SectorProbeRegistration& registration, std::span<const int32_t> descriptors);

// Takes the item when `accept` agrees. An item that is absent is success; one
// that holds something else is success when `toleratePresent`, else ESTALE.
void removeMatchingItem(std::string_view service, std::string_view account, bool toleratePresent,
                        const KeychainItems::Accept& accept);

// Removes the intent, the source-key record (a newer hand-over's record
// there stays), the worker receipt, a write failure and the reader origin;
// the closed marker stays. EBUSY before the close and while the credential
// or the transport receipt exists. EDEADLK.
void retireRegistration(const SectorProbeRegistration& registration);
// Removes what retirement leaves, the closed marker last. EBUSY before
// retirement and while the credential or the transport receipt exists. EDEADLK.
void finalizeRegistration(const SectorProbeRegistration& registration);

// ESTALE when the reader origin is another registration's.
void removeReaderOrigin(const SectorProbeRegistration& registration);
// ESTALE when a write failure that is not this registration's is left. EDEADLK.
void removeWriteFailure(const SectorProbeRegistration& registration);
void removeWorkerReceipt(const SectorProbeRegistration& registration);

}  // namespace tessarine::SectorProbeRegistry
