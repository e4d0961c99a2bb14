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
class UserDefaults;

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
    struct Hooks {
        std::function<std::optional<std::string>()> loadData;
        std::function<void(const std::string& bytes)> saveData;
        // Keeps a copy of a stored value that could not be read at all.
        std::function<void(const std::string& bytes)> keepUnreadableData;
        std::function<std::vector<uint8_t>(const StorageURL& url)> makeBookmark;
        std::function<ResolvedBookmark(std::span<const uint8_t> bookmark)> resolveBookmark;
        std::function<bool(const StorageURL& url)> fileExists;
        std::function<Uuid(const StorageURL& url)> identifier;
        std::function<bool(const Uuid& passwordIdentifier)> hasSavedPassword;
        // The edition's local-volume check (StorageBuildPolicy::requireLocalURL).
        std::function<void(const StorageURL& url)> requireLocalURL;

        // The user defaults, file bookmarks, fingerprints and saved passwords.
        static Hooks live(std::shared_ptr<UserDefaults> defaults);
    };

    explicit SavedStorageLibrary(Hooks hooks);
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
