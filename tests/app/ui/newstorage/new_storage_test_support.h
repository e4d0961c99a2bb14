/*
 * Stands in for the engine, library, mount and file panels behind a new-storage model, so a test
 * can script each outcome and read back each call. The record owns the scripts and the logs; the
 * operations object given to the model holds only a reference to it, and the model's callbacks
 * write into it too. The record must therefore outlive its models and stay at one address.
 * Creation runs on a pool thread, while library and mount calls answer at once.
 */
#pragma once

// A new-storage model over recording operations: creation, library and
// mount answer from the test's scripts, the creation on a pool thread as the
// engine does, and every call is kept.

#include <QCoro/QCoroTask>

#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/ui/newstorage/new_container_model.h"
#include "engine/session/storage_creation_control.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/held_call.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

// The arguments of one creation, without its control. The operations fill it by position, so the
// order of the members must match that braced list.
struct RecordedCreation {
    StorageURL destination = StorageURL::fileURL("");
    std::string password;
    uint64_t sizeInBytes = 0;
    std::optional<TVCAdvancedCreationRequest> request;
    TVCNativeFileSystem fileSystem = TVCNativeFileSystem::automatic;
};

// AES, Blowfish and RC6 with every mode; Whirlpool and SHA-1.
inline TVCStorageCreationMetadata sampleCreationMetadata() {
    using M = TVCStorageCreationMode;
    TVCStorageCreationMetadata metadata;
    metadata.algorithms = {{240, "AES", {M::cbc, M::lrw, M::xts}},
                           {176, "Blowfish-448", {M::cbc, M::lrw, M::xts}},
                           {230, "RC6", {M::cbc, M::lrw, M::xts}}};
    metadata.hashes = {{129, "Whirlpool", 64}, {5, "SHA-1", 20}};
    return metadata;
}

// Scripts come first, then the logs, then the resources. Tests change the scripts before starting
// the model and read the logs once it is idle.
class RecordingNewStorage {
public:
    RecordingNewStorage() : defaults(std::filesystem::path(folder.file("defaults.json"))) {}

    // The creation's script, run on a pool thread after `hold` lets it go.
    std::vector<double> fractions = {0.25, 0.5, 1.0};
    // What the engine offers for custom protection.
    TVCStorageCreationMetadata metadata = sampleCreationMetadata();
    // A null failure means success. This one is thrown after the fractions are reported and
    // publication has begun; the library and mount failures are thrown after their call has been
    // logged, so a failed call still counts.
    std::exception_ptr creationFailure;
    std::exception_ptr libraryFailure;
    std::exception_ptr mountFailure;
    HeldCall hold;
    bool holdCreation = false;
    // Held salts: the next draw waits for `saltHold`.
    bool holdNextSalt = false;
    // Only draws longer than one byte wait here.
    HeldCall saltHold;

    // Appended before the work goes to the pool thread, so the worker never touches this list.
    std::vector<RecordedCreation> creations;
    std::vector<StorageURL> libraryAdds;
    std::vector<LocalMountRequest> mounts;
    std::vector<ImportantNotificationEvent> events;
    // Progress as the change signal showed it, with consecutive repeats dropped: 0.25, 0.25, 0.5
    // is kept as 0.25, 0.5.
    std::vector<double> progressSeen;
    int finished = 0;
    std::shared_ptr<ScriptedFilePanels> panels = std::make_shared<ScriptedFilePanels>();
    // Must stay above the defaults: members are initialised in declaration order, and the
    // constructor takes the defaults' path from this folder.
    TemporaryFolder folder;
    UserDefaults defaults;

    // The operations over this record's scripts; it outlives them.
    std::shared_ptr<NewStorageOperations> operations();

    std::unique_ptr<NewContainerModel> model(std::optional<StorageCreationType> kind = StorageCreationType::container,
                                             bool supportsTVA = true) {
        auto made = std::make_unique<NewContainerModel>(
            kind, supportsTVA, false, [this](const ImportantNotificationEvent& event) { events.push_back(event); },
            operations(), defaults);
        NewContainerModel* raw = made.get();
        // The model is both sender and context, so the connection ends with it and the raw pointer
        // is not used after its deletion.
        QObject::connect(raw, &NewContainerModel::changed, raw, [this, raw] {
            if (progressSeen.empty() || progressSeen.back() != raw->progress()) progressSeen.push_back(raw->progress());
        });
        made->onFinish = [this] { ++finished; };
        return made;
    }

    // A container that can be created in the test's folder.
    std::unique_ptr<NewContainerModel> readyContainer() {
        std::unique_ptr<NewContainerModel> made = model();
        made->setDestination(StorageURL::fileURL(folder.file("New Storage.tvc")));
        made->setPassword("correct horse");
        made->setVerify("correct horse");
        return made;
    }

    // Pumps events rather than blocking, since the model needs the event loop to learn that its
    // work has ended. False means it was still working when the pumping stopped.
    static bool waitUntilIdle(const NewContainerModel& model) {
        return pumpEventsUntil([&] { return !model.isWorking(); });
    }
};

// The operations a RecordingNewStorage records and scripts.
class RecordedOperations final : public NewStorageOperations {
public:
    explicit RecordedOperations(RecordingNewStorage& recorded) : recorded_(recorded) {}

    QCoro::Task<> createStorage(StorageURL destination, std::string password, uint64_t size,
                                std::shared_ptr<StorageCreationControl> control,
                                std::optional<TVCAdvancedCreationRequest> request,
                                TVCNativeFileSystem fileSystem) override {
        // A local reference lets the worker capture the record itself instead of this object.
        RecordingNewStorage& recorded = recorded_;
        recorded.creations.push_back({destination, password, size, request, fileSystem});
        // Fractions and failure are copied at the call, so later changes to them affect only the
        // next creation. The hold and its flag are read live on the pool thread.
        auto work = [&recorded, control, fractions = recorded.fractions, failure = recorded.creationFailure] {
            if (recorded.holdCreation) recorded.hold.enter();
            // Fractions become whole thousandths, cut off rather than rounded: 0.25 is reported as
            // 250 of 1000.
            for (double fraction : fractions) control->report(int32_t(fraction * 1000), 1000);
            control->beginPublication();
            if (failure) std::rethrow_exception(failure);
        };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
    }
    // The co_return makes this a coroutine even though it awaits nothing, so the scripted failure
    // is stored in the task and reaches the model where it awaits, not at the call.
    QCoro::Task<> addToLibrary(StorageURL url, bool) override {
        recorded_.libraryAdds.push_back(url);
        if (recorded_.libraryFailure) std::rethrow_exception(recorded_.libraryFailure);
        co_return;
    }
    QCoro::Task<> mountLocalStorage(LocalMountRequest request) override {
        recorded_.mounts.push_back(request);
        if (recorded_.mountFailure) std::rethrow_exception(recorded_.mountFailure);
        co_return;
    }
    TVCStorageCreationMetadata loadMetadata() override { return recorded_.metadata; }
    // Fills the buffer with a fixed pattern so salts are predictable: A0, A1, A2 and so on,
    // wrapping to 00 at index 96. It never reports failure.
    bool randomBytes(void* buffer, std::size_t length) override {
        if (recorded_.holdNextSalt && length > 1) {
            // Cleared before waiting, so only one draw is held and a second one made meanwhile
            // goes straight through.
            recorded_.holdNextSalt = false;
            recorded_.saltHold.enter();
        }
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = uint8_t(0xA0 + i);
        return true;
    }
    std::shared_ptr<FilePanelPresenter> panels() override { return recorded_.panels; }

private:
    RecordingNewStorage& recorded_;
};

// Defined down here because the operations class must be complete before one can be made. Each
// call gives a new object, but all of them share this record.
inline std::shared_ptr<NewStorageOperations> RecordingNewStorage::operations() {
    return std::make_shared<RecordedOperations>(*this);
}

}  // namespace tessarine::testing
