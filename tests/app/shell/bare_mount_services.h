/*
 * Gives test doubles a base that can be instantiated as it stands, so that each overrides just the
 * services its test needs. A query and the part it announces are separate methods: a double that
 * scripts a part has to override both, or the query goes on denying it. The coroutines finish
 * without suspending, and factories that return pointers return null.
 */
#pragma once

// Process entry services with no part at all, for the test programs to
// derive from and give the parts they script: every query answers false, the
// mount root is empty and there is no protection client.

#include "app/shell/tessarine_mount_entry.h"

namespace tessarine::testing {

class BareTessarineMountServices : public TessarineMountServices {
public:
    // Starts from the edition of the build. A derived constructor runs later and can set another.
    BareTessarineMountServices() { edition = buildEdition(); }

    std::string mountRoot() override { return {}; }
    bool hasVolumes() const override { return false; }
    std::unique_ptr<CommandLineVolumes> makeVolumes() override { return nullptr; }
    StorageGuardCommandServices* protection() override { return nullptr; }
    bool hasEnsureCurrent() const override { return false; }
    // The co_return is what makes this a coroutine; its task yields a default result.
    QCoro::Task<FSKitRegistrationResult> ensureCurrent() override { co_return FSKitRegistrationResult{}; }
    bool hasNativeLifecycleOwner() const override { return false; }
    QCoro::Task<void> runNativeLifecycleOwner(Uuid, SectorProbeWorkerIdentity) override { co_return; }
    bool hasNativeSessionItemsAudit() const override { return false; }
    std::map<std::string, bool> auditNativeSessionItems(const SectorProbeRegistration&,
                                                        const std::optional<SectorProbeBlockIdentity>&) override {
        return {};
    }
    bool hasNativeP4Diagnostic() const override { return false; }
    QCoro::Task<void> runNativeP4Diagnostic(std::string, std::string, CommandLinePassword, bool) override { co_return; }
    bool hasSectorP0Probe() const override { return false; }
    QCoro::Task<std::string> runSectorP0Probe(std::string, CommandLinePassword, bool, bool) override {
        co_return std::string();
    }
    std::string activityLog() override { return {}; }
    bool hasExFATDiagnostics() const override { return false; }
    std::unique_ptr<ExFATDiagnosticServices> exfatDiagnostics(std::string) override { return nullptr; }
    bool hasGuardServiceManager() const override { return false; }
    // Returned by value, so there is no null to mark its absence; hasGuardServiceManager() has to
    // tell.
    ServiceManager guardServiceManager() override { return ServiceManager(ServiceManager::Configuration{}); }
    bool hasReplyLossDiagnostic() const override { return false; }
    void runReplyLossDiagnostic(int, char**, std::string) override {}
    bool hasWindowedApplication() const override { return false; }
    // A nonzero status, so a test that gets here without scripting the window does not look like a
    // successful run.
    int runWindowedApplication(int, char**, WindowedLaunchRequest) override { return 1; }
};

}  // namespace tessarine::testing
