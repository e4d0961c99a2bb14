#pragma once

#include <memory>

#include "app/ui/library/saved_storage_library.h"

namespace tessarine {

class UserDefaults;

// The library's side effects on the running system: the list in `defaults`,
// file bookmarks, the storage files' fingerprints, the saved passwords and
// the edition's local-volume check. A test may answer one member its own way.
class LiveSavedStorageLibraryHooks : public SavedStorageLibrary::Hooks {
public:
    explicit LiveSavedStorageLibraryHooks(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

    std::optional<std::string> loadData() override;
    void saveData(const std::string& bytes) override;
    void keepUnreadableData(const std::string& bytes) override;
    std::vector<uint8_t> makeBookmark(const StorageURL& url) override;
    SavedStorageLibrary::ResolvedBookmark resolveBookmark(std::span<const uint8_t> bookmark) override;
    bool fileExists(const StorageURL& url) override;
    Uuid identifier(const StorageURL& url) override;
    bool hasSavedPassword(const Uuid& passwordIdentifier) override;
    void requireLocalURL(const StorageURL& url) override;

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace tessarine
