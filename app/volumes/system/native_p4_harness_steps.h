#pragma once

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>

#include "app/runtime/clock.h"
#include "app/volumes/protection_port.h"
#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"

namespace tessarine {

// What the native lifecycle test harness's stage injections use besides
// their state. Blocking members run on a pool thread at user-initiated
// priority.
class NativeP4HarnessSteps {
public:
    virtual ~NativeP4HarnessSteps() = default;

    virtual std::optional<SectorProbeRegistration> loadIntent(Uuid request) = 0;
    virtual std::optional<SectorProbeBlockBinding> loadTransportReceipt(SectorProbeRegistration registration) = 0;
    virtual bool fileExists(StorageURL url) = 0;
    virtual void writeEvidence(std::string evidence, StorageURL root) = 0;
    // The live protection operations the wrappers call first.
    virtual QCoro::Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) = 0;
    virtual QCoro::Task<void> guardRelease(StorageGuardMountLease lease) = 0;
    // The continuous clock of every wait.
    virtual Clock& clock() = 0;
};

// The live steps: the registry's intent and transport receipt, lstat, the
// evidence writer, and the protection and clock they are given.
class LiveNativeP4HarnessSteps final : public NativeP4HarnessSteps {
public:
    LiveNativeP4HarnessSteps(std::shared_ptr<ProtectionPort> protection, std::shared_ptr<Clock> clock);

    std::optional<SectorProbeRegistration> loadIntent(Uuid request) override;
    std::optional<SectorProbeBlockBinding> loadTransportReceipt(SectorProbeRegistration registration) override;
    bool fileExists(StorageURL url) override;
    void writeEvidence(std::string evidence, StorageURL root) override;
    QCoro::Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) override;
    QCoro::Task<void> guardRelease(StorageGuardMountLease lease) override;
    Clock& clock() override;

private:
    std::shared_ptr<ProtectionPort> protection_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace tessarine
