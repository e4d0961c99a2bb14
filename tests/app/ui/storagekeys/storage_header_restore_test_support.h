#pragma once

// What the key-block restore's tests share: hooks that record the steps the
// model takes, and a backup file chosen as the panel would choose it.

#include <QCoro/QCoroTask>

#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/storagekeys/storage_header_restore_model.h"

namespace tessarine::testing {

// Hooks whose preparation records its commit and discard; each step ends as
// scripted and runs `during` while it is under way.
class RecordingRestoreHooks {
public:
    std::vector<std::string> calls;
    std::exception_ptr prepareFailure;
    std::exception_ptr previewFailure;
    std::exception_ptr commitFailure;
    std::function<void(const std::string& step)> during;

    StorageHeaderRestoreModel::Hooks hooks() {
        StorageHeaderRestoreModel::Hooks made;
        made.prepare = [this](StorageURL, std::string, StorageHeaderRestoreModel::KeyFiles, TVCKeyFileCapability,
                              StorageHeaderRestoreModel::Cancellation) -> QCoro::Task<StorageHeaderRestorePreparation> {
            step("prepare", prepareFailure);
            StorageHeaderRestorePreparation preparation;
            preparation.commit = [this]() -> QCoro::Task<> {
                step("commit", commitFailure);
                co_return;
            };
            preparation.discard = [this]() -> QCoro::Task<> {
                calls.push_back("discard");
                co_return;
            };
            co_return preparation;
        };
        made.previewAndClose = [this](VolumeManager&, StorageURL, std::string, StorageHeaderRestoreModel::KeyFiles,
                                      TVCKeyFileCapability) -> QCoro::Task<> {
            step("preview", previewFailure);
            co_return;
        };
        return made;
    }

private:
    void step(const std::string& name, const std::exception_ptr& failure) {
        calls.push_back(name);
        if (during) during(name);
        if (failure) std::rethrow_exception(failure);
    }
};

inline StorageKeyFileSelection restoreBackupSelection(const std::string& path) {
    std::ofstream(path, std::ios::binary) << std::string(1536, 'b');
    std::optional<StorageKeyFileSelection> made;
    std::thread worker([&] { made = StorageKeyFileSelection::make(path); });
    worker.join();
    return *made;
}

}  // namespace tessarine::testing
