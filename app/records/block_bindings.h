#pragma once

// Which block device the application attached for a registration: a binding
// per device (keyed by boot and disk sequence number) and a transport receipt
// per registration. Every operation but storedBindingMatches throws POSIX
// EDEADLK on the main thread, the validators' errors, ESTALE for a record
// that no longer matches, EBUSY for a device another binding holds, and
// KeychainError.

#include <cstdint>
#include <optional>
#include <span>

#include "base/values/uuid.h"
#include "registry/hand_over_records.h"

namespace tessarine::SectorProbeRegistry {

// Adds the binding; the same binding stored already is success.
void storeBlockBinding(const SectorProbeBlockBinding& binding);
// Takes the binding when it is exactly this one; absent is success, another
// binding there is ESTALE and stays.
void removeBlockBinding(const SectorProbeBlockBinding& binding);
// Removes the binding and the transport receipt of a closed registration
// whose device belongs to a boot other than `currentBoot` (ESTALE for that
// boot, EBUSY while the registration is not closed).
void retireBlockBinding(const SectorProbeBlockBinding& binding, const Uuid& currentBoot);

void storeTransportReceipt(const SectorProbeBlockBinding& binding);
std::optional<SectorProbeBlockBinding> loadTransportReceipt(const SectorProbeRegistration& registration);
void removeTransportReceipt(const SectorProbeBlockBinding& binding);

// Whether the bytes decode to this binding. Never throws.
bool storedBindingMatches(std::span<const uint8_t> data, const SectorProbeBlockBinding& binding) noexcept;

}  // namespace tessarine::SectorProbeRegistry
