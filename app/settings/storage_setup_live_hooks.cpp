/*
 * Gathers the facts behind the setup checklist from the running system and turns them into one
 * snapshot. A load asks for the installed file-system modules, the module path expected here and
 * the guard's setup state, and asks the guard for its status only when that state is enabled. Slow
 * lookups are awaited or sent to the blocking-work pool. Preparing only starts refreshes, whose
 * results show up in a later load.
 */
#include "app/settings/storage_setup_live_hooks.h"

#include <limits.h>
#include <stdlib.h>

#include <QGuiApplication>

#include "app/protection/storage_guard_async.h"
#include "app/protection/storage_guard_client.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/fskit_registration.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {
namespace {

// The host this installation would run, links resolved, as the module list names it.
std::optional<std::string> expectedModulePath() {
    const std::optional<std::string> host = fileSystemHostPath();
    if (!host) return std::nullopt;
    char buffer[PATH_MAX];
    // When the path cannot be resolved, for instance because the file is missing, the unresolved
    // path is still given as the expectation instead of none.
    if (!::realpath(host->c_str(), buffer)) return *host;
    return std::string(buffer);
}

// A coroutine of its own, so that what it reads lives in its frame.
QCoro::Task<StorageSetupSnapshot> loadStorageSetup(StorageGuardExtensionMaintenance* guardMaintenance,
                                                   StorageGuardClientEndpoint endpoint, bool readOnlyMountsOnly) {
    QCoro::Task<std::optional<std::vector<FSKitRegistrationMaintenance::Module>>> fetching =
        fskit_registration::fetchModules(fskit_registration::installedModules);
    std::optional<std::vector<FSKitRegistrationMaintenance::Module>> modules = co_await std::move(fetching);
    std::optional<std::string> modulePath = co_await runBlockingWork(WorkPriority::userInitiated, expectedModulePath);
    // Read once, after the awaits above, and used for every decision below, so the status, the
    // snapshot and the explanation rest on the same state.
    const StorageGuardExtensionMaintenance::SetupState state = guardMaintenance->setupState();
    std::optional<StorageGuardStatus> status;
    if (state == StorageGuardExtensionMaintenance::SetupState::enabled) {
        try {
            status = co_await statusAsync(endpoint);
        } catch (...) {
            // No status: the step shows that it could not be verified.
        }
    }
    StorageSetupSnapshot::Expectation expectation;
    expectation.modulePath = std::move(modulePath);
    expectation.readOnlyMountsOnly = readOnlyMountsOnly;
    expectation.applicationName = storageSetupDisplayName();
    StorageSetupSnapshot snapshot = StorageSetupSnapshot::make(modules, state, status, expectation);
    using SetupState = StorageGuardExtensionMaintenance::SetupState;
    // An explanation is fetched in two cases: the state is unavailable, or it is enabled but
    // statusAsync threw and left no status. In other states the guard is not expected to answer,
    // so guardUnreachable is left as make() set it.
    if (state == SetupState::unavailable || (state == SetupState::enabled && !status)) {
        // Captures the endpoint by value because the work runs on another thread.
        auto explaining = [endpoint] { return storageGuardUnreachableText(endpoint); };
        snapshot.guardUnreachable = co_await runBlockingWork(WorkPriority::userInitiated, std::move(explaining));
    }
    co_return snapshot;
}

}  // namespace

std::shared_ptr<LiveStorageSetupHooks> LiveStorageSetupHooks::live() {
    return std::make_shared<LiveStorageSetupHooks>(
        StorageGuardExtensionMaintenance::shared(), StorageGuardClientEndpoint::fromEnvironment(),
        std::make_shared<LiveClock>(), StorageBuildPolicy::readOnlyMountsOnly());
}

QCoro::Task<StorageSetupSnapshot> LiveStorageSetupHooks::load() {
    // Passes values and the address of the maintenance object, not this, so the coroutine does not
    // depend on these hooks staying alive. The maintenance object must outlive the load.
    return loadStorageSetup(&guardMaintenance_, endpoint_, readOnlyMountsOnly_);
}

void LiveStorageSetupHooks::prepare() {
    guardMaintenance_.requestRefresh();
    // Not kept: its outcome shows in the next check.
    (void)FSKitRegistrationMaintenance::shared().ensureCurrent();
}

QCoro::Task<void> LiveStorageSetupHooks::pause(std::stop_token stop) {
    co_await clock_->sleep(kStorageSetupPause, stop);
    // Turns a stop during the sleep into an exception even if sleep() returned normally; the
    // model's monitor ends on any exception from the pause.
    throwIfStopped(stop);
}

std::string storageSetupDisplayName() {
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? processName() : name.toStdString();
}

}  // namespace tessarine
