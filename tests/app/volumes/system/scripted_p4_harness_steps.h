/*
 * Lets a test replace single steps of a harness run. The blocking steps with a script use it when
 * it is set and otherwise pass the call to a live instance owned by this class. The two protection
 * steps call their script directly and do not reach the live instance. Both share one clock, so
 * scripted and live steps agree on the time.
 */
#pragma once

// ScriptedP4HarnessSteps: a lifecycle harness run's steps as closures a test
// sets, on the test's clock. A blocking one left empty does as the live steps
// do (the registry, lstat, the evidence file); a protection one left empty
// throws std::bad_function_call.

#include <functional>
#include <memory>
#include <utility>

#include "app/volumes/system/native_p4_harness_steps.h"

namespace tessarine::testing {

class ScriptedP4HarnessSteps final : public NativeP4HarnessSteps {
public:
    // clock_ is declared before live_ and so copies the pointer before it is moved on. With the
    // two members swapped, clock_ would be left null.
    explicit ScriptedP4HarnessSteps(std::shared_ptr<Clock> clock) : clock_(clock), live_(nullptr, std::move(clock)) {}

    std::function<std::optional<SectorProbeRegistration>(Uuid)> loadIntentScript;
    std::function<std::optional<SectorProbeBlockBinding>(SectorProbeRegistration)> loadTransportReceiptScript;
    std::function<void(std::string evidence, StorageURL root)> writeEvidenceScript;
    std::function<QCoro::Task<std::optional<StorageGuardMountLease>>(std::string path)> guardReserveScript;
    std::function<QCoro::Task<void>(StorageGuardMountLease lease)> guardReleaseScript;

    std::optional<SectorProbeRegistration> loadIntent(Uuid request) override {
        return loadIntentScript ? loadIntentScript(request) : live_.loadIntent(request);
    }
    std::optional<SectorProbeBlockBinding> loadTransportReceipt(SectorProbeRegistration registration) override {
        if (!loadTransportReceiptScript) return live_.loadTransportReceipt(std::move(registration));
        return loadTransportReceiptScript(std::move(registration));
    }
    // This step has no script, so a test changes the answer through the real file.
    bool fileExists(StorageURL url) override { return live_.fileExists(std::move(url)); }
    void writeEvidence(std::string evidence, StorageURL root) override {
        if (!writeEvidenceScript) return live_.writeEvidence(std::move(evidence), std::move(root));
        writeEvidenceScript(std::move(evidence), std::move(root));
    }
    QCoro::Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) override {
        // This is no coroutine: an empty script throws at the call itself, not when the task is
        // awaited.
        return guardReserveScript(std::move(path));
    }
    QCoro::Task<void> guardRelease(StorageGuardMountLease lease) override {
        return guardReleaseScript(std::move(lease));
    }
    Clock& clock() override { return *clock_; }

private:
    std::shared_ptr<Clock> clock_;
    LiveNativeP4HarnessSteps live_;
};

}  // namespace tessarine::testing
