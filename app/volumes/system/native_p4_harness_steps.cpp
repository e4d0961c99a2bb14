/*
 * Forwards the stage injections' steps to the registry, the file system, the evidence writer and
 * the two objects given at construction. The steps that block do so on the calling thread, so
 * callers put them on the pool.
 */
#include "app/volumes/system/native_p4_harness_steps.h"

#include <sys/stat.h>

#include "app/records/block_bindings.h"
#include "app/volumes/system/native_p4_evidence.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {

// Both pointers are used later without a test, so neither may be null.
LiveNativeP4HarnessSteps::LiveNativeP4HarnessSteps(std::shared_ptr<ProtectionPort> protection,
                                                   std::shared_ptr<Clock> clock)
    : protection_(std::move(protection)), clock_(std::move(clock)) {}

std::optional<SectorProbeRegistration> LiveNativeP4HarnessSteps::loadIntent(Uuid request) {
    return SectorProbeRegistry::loadIntent(request);
}

std::optional<SectorProbeBlockBinding> LiveNativeP4HarnessSteps::loadTransportReceipt(
    SectorProbeRegistration registration) {
    return SectorProbeRegistry::loadTransportReceipt(registration);
}

bool LiveNativeP4HarnessSteps::fileExists(StorageURL url) {
    struct stat facts {};
    // lstat does not follow links, so a dangling link counts as present; any failure, not just a
    // missing file, counts as absent.
    return ::lstat(url.path().c_str(), &facts) == 0;
}

void LiveNativeP4HarnessSteps::writeEvidence(std::string evidence, StorageURL root) {
    writeNativeP4Evidence(evidence, root);
}

QCoro::Task<std::optional<StorageGuardMountLease>> LiveNativeP4HarnessSteps::guardReserve(std::string path) {
    return protection_->guardReserve(std::move(path));
}

QCoro::Task<void> LiveNativeP4HarnessSteps::guardRelease(StorageGuardMountLease lease) {
    return protection_->guardRelease(std::move(lease));
}

Clock& LiveNativeP4HarnessSteps::clock() { return *clock_; }

}  // namespace tessarine
