/*
 * Keeps the library's list in a cache that is read from the hooks at first need and written back
 * whole. The awaited operations run through onLibraryQueue; those that may change the list work on
 * a copy of the cached slots, so a throw before the save leaves the cached list as it was.
 * saveSlots is the one place that writes the list and tells the observers. Those observers belong
 * to the process, so a save by one library reaches all of them.
 */
#include "app/ui/library/saved_storage_library.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>

#include "app/runtime/blocking_work.h"
#include "app/ui/library/live_saved_storage_library_hooks.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/files/path_names.h"
#include "platform/random/random_uuid.h"

namespace tessarine {

// Each running operation holds its own reference to the state, so the library object may go away
// meanwhile. The hooks, the list and the unreadable value are used only on the queue and therefore
// have no lock.
struct SavedStorageLibrary::State {
    explicit State(std::unique_ptr<Hooks> given)
        : hooks(std::move(given)), queue("com.ombrix.tessarinemount.saved-storage-library") {}

    const std::unique_ptr<Hooks> hooks;
    // The stored list as last read or written; none before the first operation.
    std::optional<std::vector<SavedStorageSlot>> entries;
    // The stored value, when it was no list at all, until a save keeps a copy.
    std::optional<std::string> unreadable;
    // Declared last and so destroyed first, while the hooks and the list still exist.
    SerialQueue queue;
};

namespace {

struct LibraryObservers {
    std::mutex lock;
    // The first token is 1, so a caller can keep 0 for "not observing".
    uint64_t next = 1;
    std::map<uint64_t, SavedStorageLibrary::Observer> list;
};

// Never destroyed, so a save late in the process's exit still finds the lock and the list.
LibraryObservers& libraryObservers() {
    static LibraryObservers* const shared = new LibraryObservers;
    return *shared;
}

// Calls a copy of the list with the lock released, so an observer may add or remove observers
// without blocking on the lock. One removed after the copy was made is still called this once.
void tellLibraryObservers() {
    std::vector<SavedStorageLibrary::Observer> current;
    {
        LibraryObservers& all = libraryObservers();
        std::lock_guard guard(all.lock);
        for (const auto& [token, observer] : all.list) current.push_back(observer);
    }
    for (const auto& observer : current) observer();
}

// The queued call returns at once, so the observers do not hold up the library's queue. Without an
// application they run inside the saving operation, by which time the new list is already cached.
void postLibraryChanged() {
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, &tellLibraryObservers, Qt::QueuedConnection);
    else
        tellLibraryObservers();
}

// The form in which paths are stored and compared; a path in another form could miss an entry for
// the same file.
std::string standardizedPath(const StorageURL& url) { return normalizePath(url.path()); }

using State = SavedStorageLibrary::State;
using Record = SavedStorageLibrary::Record;

// Reads the store once and returns the cache from then on. If loadData throws, the cache stays
// unset and the next operation reads again. Entries dropped here remain in the store until the
// next save.
std::vector<SavedStorageSlot>& loadedSlots(State& state) {
    if (state.entries) return *state.entries;
    std::vector<SavedStorageSlot> entries;
    if (std::optional<std::string> bytes = state.hooks->loadData()) {
        if (std::optional<std::vector<SavedStorageSlot>> decoded = decodeSavedStorageSlots(*bytes)) {
            // Entries of another version or without a path are dropped; what
            // could not be read at all is kept.
            std::erase_if(*decoded, [](const SavedStorageSlot& slot) {
                return slot.record && (slot.record->version != 1 || slot.record->lastKnownPath.empty());
            });
            entries = std::move(*decoded);
        } else {
            // With no entries in the cache only an add can lead to a save, so listing or removing
            // leaves the stored value in place.
            state.unreadable = std::move(*bytes);
        }
    }
    state.entries = std::move(entries);
    return *state.entries;
}

// Writes the list, then makes it the cached one and tells the observers. A
// failed write changes nothing.
void saveSlots(State& state, std::vector<SavedStorageSlot> entries) {
    // Encoding comes first, so if it throws nothing has been stored yet.
    const std::string bytes = encodeSavedStorageSlots(entries);
    // The copy has to precede saveData, which overwrites the value it was taken from.
    if (state.unreadable) state.hooks->keepUnreadableData(*state.unreadable);
    state.unreadable.reset();
    state.hooks->saveData(bytes);
    state.entries = std::move(entries);
    postLibraryChanged();
}

// The file the record names now: through its bookmark, else at its last
// known path. Refreshes the record's path and bookmark as it goes.
std::optional<StorageURL> resolveRecord(SavedStorageLibrary::Hooks& hooks, Record& record) {
    try {
        SavedStorageLibrary::ResolvedBookmark resolved = hooks.resolveBookmark(record.bookmarkData);
        if (hooks.fileExists(resolved.url)) {
            const std::string path = standardizedPath(resolved.url);
            // For a file moved from /a/x.tvc to /b/x.tvc whose bookmark still finds it, the record
            // gets the new path and then a new bookmark. If making the bookmark fails, the old one
            // stays, since it has just led to the file.
            if (resolved.isStale || path != record.lastKnownPath) {
                record.lastKnownPath = path;
                try {
                    record.bookmarkData = hooks.makeBookmark(resolved.url);
                } catch (const std::exception&) {
                }
            }
            return resolved.url;
        }
    } catch (const std::exception&) {
    }
    // Reached when the bookmark fails to resolve and also when it resolves to a file that does not
    // exist. The path is still the stored one here unless the block above threw after refreshing
    // it.
    StorageURL atPath = StorageURL::fileURL(record.lastKnownPath);
    if (!hooks.fileExists(atPath)) return std::nullopt;
    try {
        record.bookmarkData = hooks.makeBookmark(atPath);
    } catch (const std::exception&) {
    }
    return atPath;
}

// A failed look-up counts as no saved password, so that one entry cannot fail the whole listing.
bool hasSavedPasswordSafely(SavedStorageLibrary::Hooks& hooks, const Uuid& identifier) {
    try {
        return hooks.hasSavedPassword(identifier);
    } catch (const std::exception&) {
        return false;
    }
}

// Resolves the records in a copy of the slots and lists one item for each readable record. Missing
// files are listed too, without a URL; slots that could not be read are skipped here but stay in
// the list.
std::vector<SavedStorageItem> listItems(State& state) {
    std::vector<SavedStorageSlot> entries = loadedSlots(state);
    std::vector<SavedStorageItem> items;
    bool changed = false;
    for (SavedStorageSlot& slot : entries) {
        if (!slot.record) continue;
        Record& record = *slot.record;
        const Record before = record;
        std::optional<StorageURL> url = resolveRecord(*state.hooks, record);
        if (url) {
            try {
                // If the identifier cannot be made, or the file is missing, the record keeps its
                // former one and the password look-up below still uses that.
                record.passwordIdentifier = state.hooks->identifier(*url);
            } catch (const std::exception&) {
            }
        }
        changed = changed || record != before;
        items.push_back({record.id, std::move(url), record.lastKnownPath, record.storageType,
                         hasSavedPasswordSafely(*state.hooks, record.passwordIdentifier)});
    }
    // Only a real change is saved. If each listing saved, an observer that lists again on every
    // notice would set off the next notice itself, without end.
    if (changed)
        saveSlots(state, std::move(entries));
    else
        state.entries = std::move(entries);
    return items;
}

// Checks the URL, the type and the file's existence before it looks at the list, so a bad file is
// reported even when its path is already listed.
bool addFile(State& state, const StorageURL& url, bool archivesSupported) {
    state.hooks->requireLocalURL(url);
    const StorageCreationType type = SavedStorageLibrary::storageType(url, archivesSupported);
    if (!state.hooks->fileExists(url)) throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::fileNotFound);
    std::vector<SavedStorageSlot> entries = loadedSlots(state);
    const std::string path = standardizedPath(url);
    for (SavedStorageSlot& slot : entries) {
        if (!slot.record) continue;
        std::optional<StorageURL> resolved = resolveRecord(*state.hooks, *slot.record);
        // Compares where each entry's file is now. An entry stored as /a/x.tvc whose bookmark
        // leads to /b/x.tvc therefore matches an added /b/x.tvc.
        if ((resolved && standardizedPath(*resolved) == path) || slot.record->lastKnownPath == path) {
            // Nothing is written and no observer is told: the records refreshed during the search
            // go into the cache, and the next save writes them.
            state.entries = std::move(entries);
            return false;
        }
    }
    std::vector<uint8_t> bookmark = state.hooks->makeBookmark(url);
    const Uuid identifier = state.hooks->identifier(url);
    // The version must be one that loadedSlots accepts, or the entry would be dropped at the next
    // load. The record's id is random, while the password identifier is taken from the file.
    entries.push_back({Record{1, randomUuid(), std::move(bookmark), path, type, identifier}, {}});
    saveSlots(state, std::move(entries));
    return true;
}

// Points an entry at another file and keeps its id, type and place in the list. The local check
// comes first, so it can throw even for an unknown id.
void replaceFile(State& state, const Uuid& id, const StorageURL& url, bool archivesSupported) {
    state.hooks->requireLocalURL(url);
    std::vector<SavedStorageSlot> entries = loadedSlots(state);
    const auto entry = std::find_if(entries.begin(), entries.end(), [&id](const SavedStorageSlot& slot) {
        return slot.record && slot.record->id == id;
    });
    if (entry == entries.end()) return;
    Record& record = *entry->record;
    const StorageCreationType type = SavedStorageLibrary::storageType(url, archivesSupported);
    if (type != record.storageType) throw SavedStorageLibraryError::replacementTypeMismatch(record.storageType);
    if (!state.hooks->fileExists(url)) throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::fileNotFound);
    // These hooks may throw halfway through, but the record belongs to the copied list, so the
    // cached one is not left half replaced.
    record.bookmarkData = state.hooks->makeBookmark(url);
    record.lastKnownPath = standardizedPath(url);
    record.passwordIdentifier = state.hooks->identifier(url);
    saveSlots(state, std::move(entries));
}

// An unknown id removes nothing and so causes neither a write nor a notice. Unreadable slots have
// no id to match and are never removed here.
void removeEntry(State& state, const Uuid& id) {
    std::vector<SavedStorageSlot> entries = loadedSlots(state);
    const size_t removed =
        std::erase_if(entries, [&id](const SavedStorageSlot& slot) { return slot.record && slot.record->id == id; });
    if (removed > 0) saveSlots(state, std::move(entries));
}

// Returns the records as cached, without resolving bookmarks or looking for the files.
std::vector<Record> loadedRecords(State& state) {
    std::vector<Record> records;
    for (const SavedStorageSlot& slot : loadedSlots(state))
        if (slot.record) records.push_back(*slot.record);
    return records;
}

// Runs `operation` on the library's queue, after every operation before it,
// and hands its value or error back to the awaiting thread.
template <typename Operation>
auto onLibraryQueue(std::shared_ptr<State> state, Operation operation) {
    using Result = std::invoke_result_t<Operation&, State&>;
    return runBlockingWork(WorkPriority::userInitiated, [state = std::move(state), operation = std::move(operation)] {
        std::exception_ptr error;
        // There is no optional of void, so an operation without a result stores a bool instead.
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
        // sync has to wait for the operation to end, because the block writes to this closure's
        // local error and value.
        state->queue.sync([&] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    operation(*state);
                    value = true;
                } else {
                    value = operation(*state);
                }
            } catch (...) {
                // The error is caught inside the block and thrown again after sync, so it does not
                // have to pass through the queue.
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<Result>) return std::move(*value);
    });
}

}  // namespace

SavedStorageLibrary::SavedStorageLibrary(std::unique_ptr<Hooks> hooks)
    : state_(std::make_shared<State>(std::move(hooks))) {}

SavedStorageLibrary::~SavedStorageLibrary() = default;

SavedStorageLibrary& SavedStorageLibrary::shared() {
    // Never deleted, so no operation loses the shared library during the process's exit.
    static SavedStorageLibrary* const library = new SavedStorageLibrary(
        std::make_unique<LiveSavedStorageLibraryHooks>(std::make_shared<UserDefaults>(UserDefaults::standard())));
    return *library;
}

QCoro::Task<std::vector<SavedStorageItem>> SavedStorageLibrary::items() {
    return onLibraryQueue(state_, [](State& state) { return listItems(state); });
}

QCoro::Task<bool> SavedStorageLibrary::add(StorageURL url, bool archivesSupported) {
    return onLibraryQueue(state_, [url = std::move(url), archivesSupported](State& state) {
        return addFile(state, url, archivesSupported);
    });
}

QCoro::Task<> SavedStorageLibrary::replace(Uuid id, StorageURL url, bool archivesSupported) {
    return onLibraryQueue(state_, [id, url = std::move(url), archivesSupported](State& state) {
        replaceFile(state, id, url, archivesSupported);
    });
}

QCoro::Task<> SavedStorageLibrary::remove(Uuid id) {
    return onLibraryQueue(state_, [id](State& state) { removeEntry(state, id); });
}

QCoro::Task<std::vector<SavedStorageLibrary::Record>> SavedStorageLibrary::loadRecords() {
    return onLibraryQueue(state_, [](State& state) { return loadedRecords(state); });
}

StorageCreationType SavedStorageLibrary::storageType(const StorageURL& url, bool archivesSupported) {
    std::string extension = url.pathExtension();
    // Makes Disk.TVC count as Disk.tvc. The unsigned char matters because tolower is undefined for
    // negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == rawValue(StorageCreationType::container)) return StorageCreationType::container;
    if (extension == rawValue(StorageCreationType::archive)) {
        if (!archivesSupported) throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::archiveRequiresMacOS27);
        return StorageCreationType::archive;
    }
    throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType);
}

// Tokens count up and are not reused after a removal, so an old token cannot remove a newer
// observer.
uint64_t SavedStorageLibrary::addChangeObserver(Observer observer) {
    LibraryObservers& all = libraryObservers();
    std::lock_guard guard(all.lock);
    const uint64_t token = all.next++;
    all.list.emplace(token, std::move(observer));
    return token;
}

void SavedStorageLibrary::removeChangeObserver(uint64_t token) {
    LibraryObservers& all = libraryObservers();
    std::lock_guard guard(all.lock);
    // Erasing an unknown or already removed token does nothing.
    all.list.erase(token);
}

}  // namespace tessarine
