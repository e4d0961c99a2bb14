/*
 * Forwards the checklist's four hooks to closures moved in at construction; load and pause return
 * tasks, while prepare and openSettings finish within the call. The function at the end gives the
 * shared pointer to the interface.
 */
#pragma once

// ScriptedStorageSetupHooks: the setup checklist's hooks over the closures of
// StorageSetupScripts, which a test sets before it makes the checklist.

#include <functional>
#include <memory>

#include "app/settings/storage_setup_model.h"

namespace tessarine::testing {

struct StorageSetupScripts {
    std::function<QCoro::Task<StorageSetupSnapshot>()> load;
    std::function<void()> prepare;
    std::function<void(int step)> openSettings;
    // A script may finish at once, so that a wait takes no real time. One that does wait can watch
    // the token to end early.
    std::function<QCoro::Task<void>(std::stop_token stop)> pause;
};

class ScriptedStorageSetupHooks final : public StorageSetupModel::Hooks {
public:
    explicit ScriptedStorageSetupHooks(StorageSetupScripts scripts) : s_(std::move(scripts)) {}

    QCoro::Task<StorageSetupSnapshot> load() override { return s_.load(); }
    void prepare() override { s_.prepare(); }
    void openSettings(int step) override { s_.openSettings(step); }
    QCoro::Task<void> pause(std::stop_token stop) override { return s_.pause(std::move(stop)); }

private:
    StorageSetupScripts s_;
};

inline std::shared_ptr<StorageSetupModel::Hooks> scriptedStorageSetup(StorageSetupScripts scripts) {
    return std::make_shared<ScriptedStorageSetupHooks>(std::move(scripts));
}

}  // namespace tessarine::testing
