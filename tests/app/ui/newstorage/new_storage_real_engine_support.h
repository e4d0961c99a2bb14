#pragma once

// The new-storage model over the real volume manager's creation (on a
// FakeSystem), the built engine and the storage library with its live hooks;
// the mount step stays recorded. The requests both editions are given: a TVA
// archive and a container with custom AES/XTS/Whirlpool protection and a
// generated salt.

#include <QCoro/QCoroTask>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app/runtime/blocking_work.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/ui/newstorage/live_new_storage_operations.h"
#include "app/volumes/volume_manager.h"
#include "platform/defaults/user_defaults.h"
#include "tests/app/ui/library/passwordless_library_hooks.h"
#include "tests/app/ui/newstorage/new_storage_test_support.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine::testing {

// The live creation, library, metadata and random source; the recorded
// mounts and panels.
class RealEngineOperations final : public LiveNewStorageOperations {
public:
    RealEngineOperations(VolumeManager& manager, SavedStorageLibrary& library, RecordingNewStorage& recorded)
        : LiveNewStorageOperations(manager, library, nullptr), recorded_(recorded.operations()) {}

    QCoro::Task<> createStorage(StorageURL destination, std::string password, uint64_t sizeInBytes,
                                std::shared_ptr<StorageCreationControl> control,
                                std::optional<TVCAdvancedCreationRequest> request,
                                TVCNativeFileSystem fileSystem) override {
        if (beforeCreation) {
            std::function<void()> wait = beforeCreation;
            co_await runBlockingWork(WorkPriority::userInitiated, std::move(wait));
        }
        co_await LiveNewStorageOperations::createStorage(std::move(destination), std::move(password), sizeInBytes,
                                                         std::move(control), std::move(request), fileSystem);
    }
    QCoro::Task<> mountLocalStorage(LocalMountRequest request) override {
        return recorded_->mountLocalStorage(std::move(request));
    }
    std::shared_ptr<FilePanelPresenter> panels() override { return recorded_->panels(); }

    // Runs on a pool thread before the engine creates; none: nothing.
    std::function<void()> beforeCreation;

private:
    std::shared_ptr<NewStorageOperations> recorded_;
};

class RealEngineNewStorage {
public:
    RealEngineNewStorage()
        : library(std::make_unique<PasswordlessLibraryHooks>(
              std::make_shared<UserDefaults>(manager.folder.path() + "/library.json"))) {
        std::filesystem::create_directory(storages());
        operations = std::make_shared<RealEngineOperations>(*manager.manager, library, recorded);
    }

    // Where the storages are made; nothing else is in it.
    std::string storages() const { return manager.folder.path() + "/storages"; }
    std::set<std::string> storageNames() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(storages()))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::unique_ptr<NewContainerModel> archive(const std::string& name, const std::string& password) {
        auto model = make(StorageCreationType::archive);
        model->setDestination(StorageURL::fileURL(storages() + "/" + name));
        model->setPassword(password);
        model->setVerify(password);
        model->setAddToSavedStorages(true);
        return model;
    }

    // AES (240) with XTS and Whirlpool (129) are the model's first settings;
    // they are set all the same, as the user would pick them.
    std::unique_ptr<NewContainerModel> customContainer(const std::string& name, const std::string& password,
                                                       int64_t sizeMB, TVCNativeFileSystem fileSystem) {
        auto model = make(StorageCreationType::container);
        model->setDestination(StorageURL::fileURL(storages() + "/" + name));
        model->setPassword(password);
        model->setVerify(password);
        model->setSizeMB(sizeMB);
        model->setFileSystem(fileSystem);
        model->setAddToSavedStorages(true);
        model->setUseCustomProtection(true);
        QCoro::waitFor(model->loadCreationMetadata());
        model->setAlgorithmID(240);
        model->setMode(TVCStorageCreationMode::xts);
        model->setHashID(129);
        if (model->saltHex().empty()) QCoro::waitFor(model->regenerateSalt());
        return model;
    }

    static bool creates(NewContainerModel& model) {
        if (!model.canCreate()) return false;
        model.create();
        return pumpEventsUntil([&] { return !model.isWorking(); });
    }

    FakeManager manager;
    RecordingNewStorage recorded;
    SavedStorageLibrary library;
    std::shared_ptr<RealEngineOperations> operations;

private:
    std::unique_ptr<NewContainerModel> make(StorageCreationType kind) {
        auto model = std::make_unique<NewContainerModel>(
            kind, true, false, [this](const ImportantNotificationEvent& event) { recorded.events.push_back(event); },
            operations, recorded.defaults);
        NewContainerModel* raw = model.get();
        QObject::connect(raw, &NewContainerModel::changed, raw, [this, raw] {
            std::vector<double>& seen = recorded.progressSeen;
            if (seen.empty() || seen.back() != raw->progress()) seen.push_back(raw->progress());
        });
        return model;
    }
};

}  // namespace tessarine::testing
