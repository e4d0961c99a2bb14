#include "app/settings/live_saved_password_settings_hooks.h"

#include "app/runtime/blocking_work.h"
#include "app/settings/device_owner_authentication.h"

namespace tessarine {
namespace {

// Coroutines of their own, so that a removal keeps its signal when the
// hooks go while it runs.
QCoro::Task<void> forgetAndSignal(Uuid id, std::function<QCoro::Task<void>()> signalCloudWorkingSet) {
    auto forget = [id] { SavedPasswordStore::forget(id); };
    co_await runBlockingWork(WorkPriority::userInitiated, forget);
    co_await signalCloudWorkingSet();
}

QCoro::Task<void> forgetAllAndSignal(std::function<QCoro::Task<void>()> signalCloudWorkingSet) {
    co_await runBlockingWork(WorkPriority::userInitiated, [] { SavedPasswordStore::forgetAll(); });
    co_await signalCloudWorkingSet();
}

}  // namespace

QCoro::Task<std::vector<SavedPasswordEntry>> LiveSavedPasswordSettingsHooks::loadEntries() {
    co_return co_await runBlockingWork(WorkPriority::userInitiated, [] { return SavedPasswordStore::loadAll(); });
}

QCoro::Task<void> LiveSavedPasswordSettingsHooks::authenticate(std::string reason) {
    co_await tessarine::authenticate(std::move(reason));
}

QCoro::Task<void> LiveSavedPasswordSettingsHooks::forget(Uuid id) {
    return forgetAndSignal(id, signalCloudWorkingSet_);
}

QCoro::Task<void> LiveSavedPasswordSettingsHooks::forgetAll() { return forgetAllAndSignal(signalCloudWorkingSet_); }

}  // namespace tessarine
