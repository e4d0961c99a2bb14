#pragma once

// What the key-block backup's tests share: recording hooks that answer as
// scripted, waiting for a backup to end, and the descriptors a process holds.

#include <dirent.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/storagekeys/storage_header_backup_model.h"
#include "base/errors/cancellation_error.h"

namespace tessarine::testing {

// Records each hook the model calls, in order, and what the model showed
// while the bytes were held; ends each as scripted.
class RecordingBackupHooks {
public:
    std::vector<std::string> calls;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1536, 0x5a);
    std::exception_ptr prepareFailure;
    std::exception_ptr saveFailure;
    std::optional<StorageURL> destination = StorageURL::fileURL("/srv/backups/Work.kbb");
    // Run while the engine reads, while the save panel is up and while saving.
    std::function<void()> duringPrepare;
    std::function<void()> duringPanel;
    std::function<void()> duringSave;
    std::vector<uint8_t> saved;
    std::string password;
    size_t keyFileCount = 0;
    StorageHeaderBackupModel::Cancellation token;

    // The hooks over this recorder, which outlives them.
    std::shared_ptr<StorageHeaderBackupModel::Hooks> hooks() { return std::make_shared<Hooks>(*this); }

private:
    class Hooks final : public StorageHeaderBackupModel::Hooks {
    public:
        explicit Hooks(RecordingBackupHooks& recorder) : r_(recorder) {}

        QCoro::Task<std::vector<uint8_t>> prepare(StorageURL, std::string typed,
                                                  StorageHeaderBackupModel::KeyFiles keyFiles,
                                                  StorageHeaderBackupModel::Cancellation cancellation) override {
            r_.calls.push_back("prepare");
            r_.password = typed;
            r_.keyFileCount = keyFiles.size();
            r_.token = cancellation;
            return r_.prepare();
        }
        QCoro::Task<std::optional<StorageURL>> chooseDestination(StorageURL, QPointer<QWidget>) override {
            r_.calls.push_back("chooseDestination");
            if (r_.duringPanel) r_.duringPanel();
            std::optional<StorageURL> chosen = r_.destination;
            co_return chosen;
        }
        QCoro::Task<> save(std::span<const uint8_t> given, StorageURL) override {
            r_.calls.push_back("save");
            r_.saved.assign(given.begin(), given.end());
            if (r_.duringSave) r_.duringSave();
            if (r_.saveFailure) std::rethrow_exception(r_.saveFailure);
            co_return;
        }

    private:
        RecordingBackupHooks& r_;
    };

    QCoro::Task<std::vector<uint8_t>> prepare() {
        if (duringPrepare) duringPrepare();
        if (prepareFailure) std::rethrow_exception(prepareFailure);
        std::vector<uint8_t> read = bytes;
        co_return read;
    }
};

// Runs the event loop until the backup has ended (at most 10 s).
inline bool waitUntilBackupEnds(const StorageHeaderBackupModel& model) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (model.isWorking() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return !model.isWorking();
}

// The descriptors this process holds on files under `folder`, as
// /proc/self/fd shows them (the event loop's own descriptors come and go).
inline std::vector<std::string> descriptorsUnder(const std::string& folder) {
    std::vector<std::string> targets;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return {"/proc/self/fd cannot be read"};
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        char target[4096];
        const ssize_t length = ::readlinkat(own, entry->d_name, target, sizeof target);
        if (length <= 0) continue;
        const std::string path(target, size_t(length));
        if (path.rfind(folder, 0) == 0) targets.push_back(path);
    }
    ::closedir(listing);
    return targets;
}

}  // namespace tessarine::testing
