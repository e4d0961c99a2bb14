#pragma once

// The user's list of storage files kept at hand, stored in the user defaults
// under "SavedStorageLibrary-v1" with a bookmark of each file. One instance
// per process; its operations run one at a time on a queue of its own (never
// the main thread, whose local-volume checks are refused) and are awaited as
// tasks. After every write the observers are told, on the main thread.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ui/library/saved_storage_item.h"
#include "app/ui/library/saved_storage_library_error.h"
#include "app/ui/library/saved_storage_records.h"

namespace tessarine {

class SerialQueue;

class SavedStorageLibrary {
public:
    using Record = SavedStorageRecord;
    static constexpr const char* kDefaultsKey = "SavedStorageLibrary-v1";
    // Where a stored value that is no list at all is copied before the first
    // save replaces it.
    static constexpr const char* kUnreadableDefaultsKey = "SavedStorageLibrary-v1.unreadable";
    static constexpr std::string_view changedNotificationName =
        "com.ombrix.tessarinemount.saved-storage-library-changed";

    struct ResolvedBookmark {
        StorageURL url;
        bool isStale = false;
    };

    // Every side effect; each may be called from any thread. The throwing
    // ones fail with the error the caller is to see.
    // LiveSavedStorageLibraryHooks on the running system.
    class Hooks {
    public:
        virtual ~Hooks() = default;

        virtual std::optional<std::string> loadData() = 0;
        virtual void saveData(const std::string& bytes) = 0;
        // Keeps a copy of a stored value that could not be read at all.
        virtual void keepUnreadableData(const std::string& bytes) = 0;
        virtual std::vector<uint8_t> makeBookmark(const StorageURL& url) = 0;
        virtual ResolvedBookmark resolveBookmark(std::span<const uint8_t> bookmark) = 0;
        virtual bool fileExists(const StorageURL& url) = 0;
        virtual Uuid identifier(const StorageURL& url) = 0;
        virtual bool hasSavedPassword(const Uuid& passwordIdentifier) = 0;
        // The edition's local-volume check (StorageBuildPolicy::requireLocalURL).
        virtual void requireLocalURL(const StorageURL& url) = 0;
    };

    explicit SavedStorageLibrary(std::unique_ptr<Hooks> hooks);
    ~SavedStorageLibrary();
    SavedStorageLibrary(const SavedStorageLibrary&) = delete;
    SavedStorageLibrary& operator=(const SavedStorageLibrary&) = delete;

    // Made at first use over the standard user defaults.
    static SavedStorageLibrary& shared();

    // Each entry resolved afresh, in the order added; refreshed records are
    // saved once. Throws the save's error.
    QCoro::Task<std::vector<SavedStorageItem>> items();
    // False when the file is in the library already. `archivesSupported` is
    // true on Linux, where the file route serves archives.
    QCoro::Task<bool> add(StorageURL url, bool archivesSupported);
    // An unknown id changes nothing.
    QCoro::Task<> replace(Uuid id, StorageURL url, bool archivesSupported);
    QCoro::Task<> remove(Uuid id);
    QCoro::Task<std::vector<Record>> loadRecords();

    static StorageCreationType storageType(const StorageURL& url, bool archivesSupported);

    // Observers run on the main thread after every write; without a main
    // thread (no application object), on the writing thread.
    using Observer = std::function<void()>;
    static uint64_t addChangeObserver(Observer observer);
    static void removeChangeObserver(uint64_t token);

    // The operations themselves; they run on the library's queue.
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessarine
