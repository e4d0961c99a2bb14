/*
 * Adapts the transport operations to the live system by forwarding each call, with no fields of
 * its own. Source checks go to verifyTransportSource, device lookups to SectorProbeBlockIdentity,
 * and the boot session and stored records to static functions of SectorProbeRegistry. Nothing is
 * caught or translated here, so an error of the forwarded call reaches the caller as it was
 * thrown.
 */
#include "app/volumes/native/live_transport_records.h"

#include "app/records/block_bindings.h"
#include "app/volumes/native/native_image_checks.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {

void LiveTransportRecords::verifySource(StorageURL url, SectorProbeRegistration registration) {
    verifyTransportSource(url, registration);
}

SectorProbeBlockIdentity LiveTransportRecords::blockIdentity(std::string bsdName) {
    return SectorProbeBlockIdentity::forDevice(bsdName);
}

Uuid LiveTransportRecords::currentBootSession() { return SectorProbeRegistry::currentBootSessionUUID(); }

// Goes through the shared hook, not straight to the registry, because the hook also supplies the
// test for surviving extension processes.
bool LiveTransportRecords::retireExitedClaimant(SectorProbeRegistration registration) {
    return retireExitedClaimantHook(registration);
}

void LiveTransportRecords::storeTransportReceipt(SectorProbeBlockBinding binding) {
    SectorProbeRegistry::storeTransportReceipt(binding);
}

void LiveTransportRecords::storeBlockBinding(SectorProbeBlockBinding binding) {
    SectorProbeRegistry::storeBlockBinding(binding);
}

std::optional<SectorProbeBlockBinding> LiveTransportRecords::loadTransportReceipt(
    SectorProbeRegistration registration) {
    return SectorProbeRegistry::loadTransportReceipt(registration);
}

void LiveTransportRecords::removeBlockBinding(SectorProbeBlockBinding binding) {
    SectorProbeRegistry::removeBlockBinding(binding);
}

void LiveTransportRecords::removeTransportReceipt(SectorProbeBlockBinding binding) {
    SectorProbeRegistry::removeTransportReceipt(binding);
}

// The current boot is the caller's value; it is not looked up again here.
void LiveTransportRecords::retirePreviousBootBinding(SectorProbeBlockBinding binding, Uuid currentBoot) {
    SectorProbeRegistry::retireBlockBinding(binding, currentBoot);
}

}  // namespace tessarine
