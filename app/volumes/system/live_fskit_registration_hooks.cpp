/*
 * Supplies the registration check with its context, its stored fingerprint, its tool runs and its
 * module list. The check saves a fingerprint through the user defaults and reads the same key back
 * on a later load. Blocking steps go to the pool at user-initiated priority, and the coroutines
 * resume with their results.
 */
#include "app/volumes/system/live_fskit_registration_hooks.h"

#include <chrono>

#include "app/runtime/blocking_work.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/run_process.h"

namespace tessarine {

using Maintenance = FSKitRegistrationMaintenance;

QCoro::Task<std::optional<Maintenance::Context>> LiveFSKitRegistrationHooks::capture() {
    co_return co_await runBlockingWork(WorkPriority::userInitiated, fskit_registration::installedContext);
}

QCoro::Task<std::optional<std::string>> LiveFSKitRegistrationHooks::load() {
    auto load = [] { return UserDefaults::standard().stringValue(UserDefaults::kFSKitRegistrationFingerprint); };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, load);
}

QCoro::Task<void> LiveFSKitRegistrationHooks::save(std::string fingerprint) {
    auto save = [fingerprint] {
        // The exception is caught inside the work, so a failed write does not reach the awaiting
        // check.
        try {
            UserDefaults::standard().set(UserDefaults::kFSKitRegistrationFingerprint, fingerprint);
        } catch (const std::exception&) {
            // A fingerprint not kept only means the next launch checks again.
        }
    };
    co_await runBlockingWork(WorkPriority::userInitiated, save);
}

QCoro::Task<int32_t> LiveFSKitRegistrationHooks::run(std::string executable, std::vector<std::string> arguments) {
    // Nothing registers modules on Linux: the registration tools succeed unrun.
    if (executable == Maintenance::kLaunchServicesTool || executable == Maintenance::kExtensionRegistryTool)
        co_return 0;
    // Other executables really run, bounded to ten seconds. Only the exit status is handed back;
    // output is dropped.
    auto run = [executable, arguments] {
        return runProcess(executable, arguments, std::chrono::duration<double>(10)).status;
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, run);
}

QCoro::Task<std::optional<std::vector<Maintenance::Module>>> LiveFSKitRegistrationHooks::modules() {
    // The listing function is passed in rather than called here, which leaves fetchModules to
    // decide how it is run.
    QCoro::Task<std::optional<std::vector<Maintenance::Module>>> fetching =
        fskit_registration::fetchModules(fskit_registration::installedModules);
    co_return co_await std::move(fetching);
}

}  // namespace tessarine
