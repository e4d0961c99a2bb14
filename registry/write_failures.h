#pragma once

// The first failed sector write under a claim, recorded for the application.
// Each operation throws POSIX EDEADLK on the main thread, ESTALE for a record
// that does not belong to the current claim, EINVAL for a code that is no
// POSIX error number, KeychainError and RecordDecodingError.

#include <cstdint>
#include <optional>

#include "registry/hand_over_records.h"

namespace tessarine::SectorProbeRegistry {

// Whether the code is an error number this system defines (1 to 133).
bool isDefinedPosixCode(int32_t code) noexcept;

// Records the failure unless one is recorded; only the claimant process may,
// and only while the registration is current and not closed.
void publishWriteFailure(const SectorProbeRegistration& registration, int32_t code);

// The failure recorded under the registration's current claim, or none.
std::optional<SectorProbeWriteFailure> loadWriteFailure(const SectorProbeRegistration& registration);

// The valid receipt of the registration, or none. ESTALE when the
// registration is no longer the one filed for its file.
std::optional<SectorProbeWorkerReceipt> loadWorkerReceipt(const SectorProbeRegistration& registration);

}  // namespace tessarine::SectorProbeRegistry
