#pragma once

// What the key-block restore's tests share: hooks that record the steps the
// model takes, and a backup file chosen as the panel would choose it.

#include <QCoro/QCoroTask>

#include <exception>
#include <fstream>
#include <functional>
#include <memory>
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

    // The hooks over this recorder, which outlives them.
    std::shared_ptr<StorageHeaderRestoreModel::Hooks> hooks() { return std::make_shared<Hooks>(*this); }

private:
    class Hooks final : public StorageHeaderRestoreModel::Hooks {
    public:
        explicit Hooks(RecordingRestoreHooks& recorder) : r_(recorder) {}

        QCoro::Task<std::shared_ptr<StorageHeaderRestorePreparation>> prepare(
            StorageURL, std::string, StorageHeaderRestoreModel::KeyFiles, TVCKeyFileCapability,
            StorageHeaderRestoreModel::Cancellation) override {
            r_.step("prepare", r_.prepareFailure);
            co_return std::make_shared<Preparation>(r_);
        }
        QCoro::Task<> previewAndClose(VolumeManager&, StorageURL, std::string, StorageHeaderRestoreModel::KeyFiles,
                                      TVCKeyFileCapability) override {
            r_.step("preview", r_.previewFailure);
            co_return;
        }

    private:
        RecordingRestoreHooks& r_;
    };

    class Preparation final : public StorageHeaderRestorePreparation {
    public:
        explicit Preparation(RecordingRestoreHooks& recorder) : r_(recorder) {}

        QCoro::Task<> commit() override {
            r_.step("commit", r_.commitFailure);
            co_return;
        }
        QCoro::Task<> discard() override {
            r_.calls.push_back("discard");
            co_return;
        }

    private:
        RecordingRestoreHooks& r_;
    };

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
