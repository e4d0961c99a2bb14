/*
 * Answers the library's hooks from the running system. The list is read and written through the
 * shared user defaults, while the file hooks work on paths. Error numbers from the bookmark
 * functions become thrown PlatformErrors, but fileExists turns a refusal into a plain false.
 */
#include "app/ui/library/live_saved_storage_library_hooks.h"

#include <sys/stat.h>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/defaults/user_defaults.h"
#include "platform/files/file_bookmark.h"

namespace tessarine {

std::optional<std::string> LiveSavedStorageLibraryHooks::loadData() {
    std::optional<nlohmann::json> value = defaults_->value(SavedStorageLibrary::kDefaultsKey);
    // A stored JSON null counts as no list, just like an absent key.
    if (!value || value->is_null()) return std::nullopt;
    // The bytes are kept as a text; any other value is read as its JSON.
    if (value->is_string()) return value->get<std::string>();
    // A list stored as a JSON array comes back as that array's text, so the decoder sees the same
    // form either way.
    return value->dump();
}

void LiveSavedStorageLibraryHooks::saveData(const std::string& bytes) {
    defaults_->set(SavedStorageLibrary::kDefaultsKey, bytes);
}

void LiveSavedStorageLibraryHooks::keepUnreadableData(const std::string& bytes) {
    defaults_->set(SavedStorageLibrary::kUnreadableDefaultsKey, bytes);
}

std::vector<uint8_t> LiveSavedStorageLibraryHooks::makeBookmark(const StorageURL& url) {
    StorageBuildPolicy::requireLocalURL(url);
    std::vector<uint8_t> bookmark;
    if (const int error = makeFileBookmark(url.path(), bookmark)) throw PlatformError::posix(error);
    return bookmark;
}

SavedStorageLibrary::ResolvedBookmark LiveSavedStorageLibraryHooks::resolveBookmark(std::span<const uint8_t> bookmark) {
    SavedStorageLibrary::ResolvedBookmark resolved;
    std::string path;
    if (const int error = resolveFileBookmark(bookmark, path, resolved.isStale)) throw PlatformError::posix(error);
    // The path is not checked here; resolveRecord asks fileExists before it uses the URL.
    resolved.url = StorageURL::fileURL(std::move(path));
    return resolved;
}

bool LiveSavedStorageLibraryHooks::fileExists(const StorageURL& url) {
    try {
        StorageBuildPolicy::requireLocalURL(url);
    } catch (const std::exception&) {
        // A URL the policy refuses is reported as missing, and stat is never run on it.
        return false;
    }
    struct stat facts {};
    // stat follows symbolic links, so a dangling link counts as missing; a directory counts as
    // existing.
    return ::stat(url.path().c_str(), &facts) == 0;
}

Uuid LiveSavedStorageLibraryHooks::identifier(const StorageURL& url) {
    return StorageFileFingerprint(url.path()).identifier();
}

bool LiveSavedStorageLibraryHooks::hasSavedPassword(const Uuid& passwordIdentifier) {
    return SavedPasswordStore::hasPassword(passwordIdentifier);
}

void LiveSavedStorageLibraryHooks::requireLocalURL(const StorageURL& url) { StorageBuildPolicy::requireLocalURL(url); }

}  // namespace tessarine
