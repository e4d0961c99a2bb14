#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/values/uuid.h"
#include "platform/disks/block_devices.h"
#include "platform/disks/boot_session.h"
#include "registry/hand_over_records.h"

namespace tessarine::SectorProbeRegistry {

// The identifier of the current boot (the kernel's boot_id). Throws POSIX
// EDEADLK on the main thread, ESTALE when the kernel's text is no UUID, and
// the error of a failed read (EIO for an unknown number).
Uuid currentBootSessionUUID(const char* bootIDPath = kBootIDPath);

// The block device with that kernel name, or none when there is none.
std::optional<BlockDeviceEntry> bsdNameMatching(std::string_view bsdName,
                                                const std::string& sysBlockRoot = kSysBlockClassPath);

// The whole disks that a hand-over names on this system: "loop" followed by
// one or more ASCII digits, at most 32 bytes. Partitions are refused.
bool isValidBSDName(std::string_view name);

// Lookups of what the application handed over. Each reads the store afresh,
// refuses the main thread with EDEADLK, answers nothing for an absent item,
// throws KeychainError for another store failure, RecordDecodingError for a
// record that does not decode, and the POSIX errors of validation.

// The registration filed under a source key; ESTALE when it is filed under a
// key that is not its own.
std::optional<SectorProbeRegistration> loadRegistration(std::string_view sourceKey, bool requireUnexpired);
// The registration an item filed under `sourceKey` holds, checked as
// loadRegistration checks it.
SectorProbeRegistration registrationFromItem(std::string_view text, std::string_view sourceKey, bool requireUnexpired);

// The binding stored for a block device, while the registration it carries
// is still the current one for its file; ESTALE for a name that is no whole
// disk, a zero entry ID or a binding of another device or registration.
std::optional<SectorProbeBlockBinding> loadBlockBinding(const SectorProbeBlockIdentity& identity,
                                                        bool requireUnexpired);

// ESTALE unless the head read from the device (its first min(sourceLength,
// 4096) bytes) is the registered container's.
void verifyBlockBinding(const SectorProbeBlockBinding& binding, std::span<const uint8_t> head);

// The intent of a request, expired or not; ESTALE when it names another request.
std::optional<SectorProbeRegistration> loadIntent(const Uuid& requestID);

// Checks the registration (expired or not); ESTALE unless its intent and the
// record at its source key, where present, are this registration.
void requireCurrentRecords(const SectorProbeRegistration& registration);

// Whether stored bytes decode to exactly this record; false for bytes that do
// not decode. Never throw: they serve as consume's acceptance.
bool storedRegistrationMatches(std::span<const uint8_t> data, const SectorProbeRegistration& registration) noexcept;
bool storedWorkerReceiptMatches(std::span<const uint8_t> data, const SectorProbeWorkerReceipt& receipt) noexcept;

}  // namespace tessarine::SectorProbeRegistry
