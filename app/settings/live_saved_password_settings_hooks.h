#pragma once

#include <functional>

#include "app/settings/saved_password_settings_hooks.h"

namespace tessarine {

// SavedPasswordStore on the user-initiated pool and authenticate(); each
// removal then awaits `signalCloudWorkingSet`, so that the cloud drive shows
// what is saved. A test may answer one member its own way.
class LiveSavedPasswordSettingsHooks : public SavedPasswordSettingsHooks {
public:
    explicit LiveSavedPasswordSettingsHooks(std::function<QCoro::Task<void>()> signalCloudWorkingSet)
        : signalCloudWorkingSet_(std::move(signalCloudWorkingSet)) {}

    QCoro::Task<std::vector<SavedPasswordEntry>> loadEntries() override;
    QCoro::Task<void> authenticate(std::string reason) override;
    QCoro::Task<void> forget(Uuid id) override;
    QCoro::Task<void> forgetAll() override;

private:
    std::function<QCoro::Task<void>()> signalCloudWorkingSet_;
};

}  // namespace tessarine
