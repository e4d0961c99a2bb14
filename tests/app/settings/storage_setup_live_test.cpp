// The setup checklist's live hooks on real components: this build's
// file-system host, a host of another version, and a real protection
// service on a socket of its own (or none), observed without systemd.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "app/protection/storage_guard_async.h"
#include "app/settings/storage_setup_live_hooks.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using SetupState = StorageGuardExtensionMaintenance::SetupState;

// Services whose status is `scripted`, or else the service's at `endpoint`.
struct ScriptedStatusServices final : StorageGuardExtensionMaintenance::Services {
    ScriptedStatusServices(StorageGuardClientEndpoint endpoint, std::optional<StorageGuardStatus> scripted)
        : endpoint(std::move(endpoint)), scripted(std::move(scripted)) {}
    QCoro::Task<StorageGuardStatus> status() override {
        if (scripted) co_return *scripted;
        co_return co_await statusAsync(endpoint);
    }
    StorageGuardClientEndpoint endpoint;
    std::optional<StorageGuardStatus> scripted;
};

// A maintenance that sees no systemd, so that the status alone decides: the
// service's at `endpoint`, or `scripted`.
std::shared_ptr<StorageGuardExtensionMaintenance> maintenanceWithoutSystemd(
    StorageGuardClientEndpoint endpoint, std::optional<StorageGuardStatus> scripted = std::nullopt) {
    ServiceManager::Configuration configuration;
    configuration.systemdRuntimeDirectory = "/nonexistent/tessarine-systemd";
    configuration.systemctl = "/nonexistent/systemctl";
    configuration.guardExecutable = endpoint.serviceExecutable;
    auto services = std::make_unique<ScriptedStatusServices>(std::move(endpoint), std::move(scripted));
    services->serviceManager = ServiceManager(configuration);
    services->clock = std::make_shared<LiveClock>();
    services->bundled = storageGuardBuildVersion();
    // Installed beside the service, as the application must be.
    services->applicationExecutable =
        (std::filesystem::path(configuration.guardExecutable).parent_path() / "tessarine-mount").string();
    return StorageGuardExtensionMaintenance::make(std::move(services));
}

// One inspection, waited for on the event loop.
void inspectOnce(StorageGuardExtensionMaintenance& maintenance) {
    bool done = false;
    maintenance.inspect([&done](bool) { done = true; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(done);
}

StorageSetupSnapshot liveLoad(StorageGuardExtensionMaintenance& maintenance, StorageGuardClientEndpoint endpoint) {
    LiveStorageSetupHooks hooks(maintenance, std::move(endpoint), std::make_shared<LiveClock>(), true);
    return QCoro::waitFor(hooks.load());
}

StorageGuardClientEndpoint missingService(const testing::TemporaryFolder& folder) {
    StorageGuardClientEndpoint endpoint;
    endpoint.socketPath = folder.file("no-such.sock");
    endpoint.serviceExecutable = TESSARINE_GUARD_BINARY;
    endpoint.firstReplyTimeout = std::chrono::seconds(2);
    return endpoint;
}

TEST(StorageSetupLiveTest, ThisBuildsHostIsReadyWhereFuseIsUsable) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    testing::TemporaryFolder folder;
    testing::ScopedEnvironment host("TESSARINE_FS_EXE", TESSARINE_FS_BINARY);
    auto maintenance = maintenanceWithoutSystemd(missingService(folder));
    const StorageSetupSnapshot snapshot = liveLoad(*maintenance, missingService(folder));
    EXPECT_EQ(snapshot.fileSystem, StorageSetupStep::ready);
    EXPECT_EQ(snapshot.applicationName, storageSetupDisplayName());
    EXPECT_FALSE(snapshot.applicationName.empty());
}

TEST(StorageSetupLiveTest, AHostOfAnotherVersionCannotBeVerified) {
    testing::TemporaryFolder folder;
    const std::string script = folder.file("tessarinefs");
    std::ofstream(script) << "#!/bin/sh\necho 'tessarinefs 0.0.1-other'\n";
    ::chmod(script.c_str(), 0755);
    ::chmod(folder.path().c_str(), 0755);
    testing::ScopedEnvironment host("TESSARINE_FS_EXE", script.c_str());
    auto maintenance = maintenanceWithoutSystemd(missingService(folder));
    EXPECT_EQ(liveLoad(*maintenance, missingService(folder)).fileSystem, StorageSetupStep::unavailable);
}

TEST(StorageSetupLiveTest, NoServiceAndNoSystemdCannotBeVerified) {
    testing::TemporaryFolder folder;
    auto maintenance = maintenanceWithoutSystemd(missingService(folder));
    inspectOnce(*maintenance);
    ASSERT_EQ(maintenance->setupState(), SetupState::unavailable);
    const StorageSetupSnapshot snapshot = liveLoad(*maintenance, missingService(folder));
    EXPECT_EQ(snapshot.guardExtension, StorageSetupStep::unavailable);
    EXPECT_EQ(snapshot.fullDiskAccess, StorageSetupStep::checking);
    EXPECT_FALSE(snapshot.isComplete());
}

TEST(StorageSetupLiveTest, ARunningServiceGivesTheAccessStepFromItsStatus) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    guard_testing::RunningGuard guard;
    // The service counts as set up (the maintenance's own rules are tested
    // with it); the checklist then reads the running service's status.
    StorageGuardStatus setUp;
    setUp.backendConnected = true;
    setUp.subscriptionsVerified = true;
    setUp.desiredEnabled = true;
    setUp.appliedEnabled = true;
    auto maintenance = maintenanceWithoutSystemd(guard.endpoint(), setUp);
    inspectOnce(*maintenance);
    ASSERT_EQ(maintenance->setupState(), SetupState::enabled);
    // The service's readiness follows every mount on the machine (its
    // directory index is rebuilt when the mount table changes, and another
    // run's mount can come and go inside one load), so a load is judged
    // against a status seen unchanged on both sides of it, and a load that
    // met a passing change is taken again.
    const auto expectedAccess = [](const StorageGuardStatus& status) {
        return status.readiness == StorageGuardReadiness::needsPrivileges ? StorageSetupStep::required
               : status.backendConnected                                  ? StorageSetupStep::ready
                                                                          : StorageSetupStep::checking;
    };
    const auto steadyAcross = [](const StorageGuardStatus& before, const StorageGuardStatus& after) {
        return before.readiness == after.readiness && before.backendConnected == after.backendConnected &&
               before.openStorageProtectionReady() == after.openStorageProtectionReady() &&
               before.readerOpenProtectionSupported == after.readerOpenProtectionSupported;
    };
    std::optional<StorageGuardStatus> steady;
    StorageSetupSnapshot snapshot;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const StorageGuardStatus before = QCoro::waitFor(statusAsync(guard.endpoint()));
        snapshot = liveLoad(*maintenance, guard.endpoint());
        const StorageGuardStatus after = QCoro::waitFor(statusAsync(guard.endpoint()));
        if (steadyAcross(before, after)) {
            steady = after;
            if (snapshot.fullDiskAccess == expectedAccess(after) &&
                snapshot.protectionReady == (after.openStorageProtectionReady() && after.readerOpenProtectionSupported))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(steady) << "the service's status never held still across a load";
    const StorageGuardStatus& status = *steady;
    EXPECT_EQ(snapshot.guardExtension, StorageSetupStep::ready);
    EXPECT_EQ(snapshot.fullDiskAccess, expectedAccess(status));
    EXPECT_EQ(snapshot.protectionReady, status.openStorageProtectionReady() && status.readerOpenProtectionSupported);
}

}  // namespace
}  // namespace tessarine
