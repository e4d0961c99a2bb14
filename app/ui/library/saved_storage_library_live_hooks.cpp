/*
 * Builds a set of hooks out of closures over the running system. The three that read or write
 * stored data share ownership of the defaults, so they stay usable after the caller lets go of its
 * pointer; the others capture nothing. Bookmark errors are thrown, while an existence check
 * answers false.
 */
#include <sys/stat.h>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/ui/library/saved_storage_library.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/defaults/user_defaults.h"
#include "platform/files/file_bookmark.h"

namespace tessarine {

SavedStorageLibrary::Hooks SavedStorageLibrary::Hooks::live(std::shared_ptr<UserDefaults> defaults) {
    Hooks hooks;
    hooks.loadData = [defaults]() -> std::optional<std::string> {
        std::optional<nlohmann::json> value = defaults->value(kDefaultsKey);
        // No value and a JSON null both mean that no list has been stored.
        if (!value || value->is_null()) return std::nullopt;
        // The bytes are kept as a text; any other value is read as its JSON.
        if (value->is_string()) return value->get<std::string>();
        return value->dump();
    };
    hooks.saveData = [defaults](const std::string& bytes) { defaults->set(kDefaultsKey, bytes); };
    hooks.keepUnreadableData = [defaults](const std::string& bytes) { defaults->set(kUnreadableDefaultsKey, bytes); };
    hooks.makeBookmark = [](const StorageURL& url) {
        // The policy check runs before the bookmark is made, so a refused URL throws without one.
        StorageBuildPolicy::requireLocalURL(url);
        std::vector<uint8_t> bookmark;
        // Zero means success; any other result is thrown as a POSIX error.
        if (const int error = makeFileBookmark(url.path(), bookmark)) throw PlatformError::posix(error);
        return bookmark;
    };
    hooks.resolveBookmark = [](std::span<const uint8_t> bookmark) {
        ResolvedBookmark resolved;
        std::string path;
        if (const int error = resolveFileBookmark(bookmark, path, resolved.isStale)) throw PlatformError::posix(error);
        // The staleness flag was filled in by the call above; the path it found is still to be
        // checked by the caller.
        resolved.url = StorageURL::fileURL(std::move(path));
        return resolved;
    };
    hooks.fileExists = [](const StorageURL& url) {
        try {
            StorageBuildPolicy::requireLocalURL(url);
        } catch (const std::exception&) {
            // A refusal is not an error here: the library treats the file as not found and goes on
            // to its next way of finding it.
            return false;
        }
        struct stat facts {};
        // Any stat failure gives false, a denied folder as much as an absent file.
        return ::stat(url.path().c_str(), &facts) == 0;
    };
    hooks.identifier = [](const StorageURL& url) { return StorageFileFingerprint(url.path()).identifier(); };
    hooks.hasSavedPassword = [](const Uuid& identifier) { return SavedPasswordStore::hasPassword(identifier); };
    hooks.requireLocalURL = [](const StorageURL& url) { StorageBuildPolicy::requireLocalURL(url); };
    return hooks;
}

}  // namespace tessarine
