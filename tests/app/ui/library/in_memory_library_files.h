#pragma once

// Storage files held in memory for the library's hooks: each file has an
// identity (an inode) and a path; a bookmark names the identity and the path
// it was made at, and resolves to wherever the identity is now, stale once it
// moved. The hooks run on the library's queue: the files and saved passwords
// change through the methods below, which the hooks wait for; the other
// fields only while no library operation runs.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ui/library/saved_storage_library.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/files/path_names.h"

namespace tessarine::testing {

inline Uuid uuidOf(uint8_t seed) {
    std::array<uint8_t, 16> bytes{};
    bytes.fill(seed);
    return Uuid(bytes);
}

class InMemoryFiles {
public:
    struct File {
        std::string path;
        Uuid fingerprint;
    };
    std::map<int, File> files;  // by identity
    std::optional<std::string> stored;
    std::optional<std::string> unreadableCopy;
    std::set<std::array<uint8_t, 16>> savedPasswords;
    std::set<std::string> networkPaths;  // refused by the local-volume check
    int saves = 0;
    int bookmarksMade = 0;
    bool failSaves = false;
    bool failFingerprints = false;
    // Runs on the library's queue before each bookmark is resolved.
    std::function<void()> beforeResolve;

    int create(const std::string& path, uint8_t fingerprint) {
        std::lock_guard hold(lock_);
        const int identity = nextIdentity_++;
        files[identity] = {path, uuidOf(fingerprint)};
        return identity;
    }
    void move(int identity, const std::string& to) {
        std::lock_guard hold(lock_);
        files[identity].path = to;
    }
    void remove(int identity) {
        std::lock_guard hold(lock_);
        files.erase(identity);
    }
    // The same path now names a new file; old bookmarks no longer resolve.
    void recreate(int identity) {
        std::lock_guard hold(lock_);
        File file = files[identity];
        files.erase(identity);
        files[nextIdentity_++] = file;
    }
    void savePassword(const Uuid& identifier) {
        std::lock_guard hold(lock_);
        savedPasswords.insert(identifier.bytes());
    }

    std::optional<int> identityAt(const std::string& path) const {
        std::lock_guard hold(lock_);
        for (const auto& [identity, file] : files)
            if (file.path == normalizePath(path) && !networkPaths.contains(file.path)) return identity;
        return std::nullopt;
    }

    SavedStorageLibrary::Hooks hooks() {
        SavedStorageLibrary::Hooks hooks;
        hooks.loadData = [this] { return stored; };
        hooks.saveData = [this](const std::string& bytes) {
            if (failSaves) throw std::runtime_error("disk full");
            stored = bytes;
            ++saves;
        };
        hooks.keepUnreadableData = [this](const std::string& bytes) { unreadableCopy = bytes; };
        hooks.makeBookmark = [this](const StorageURL& url) {
            std::lock_guard hold(lock_);
            const std::optional<int> identity = identityAt(url.path());
            if (!identity) throw std::runtime_error("no such file");
            ++bookmarksMade;
            const std::string text = std::to_string(*identity) + "|" + url.path();
            return std::vector<uint8_t>(text.begin(), text.end());
        };
        hooks.resolveBookmark = [this](std::span<const uint8_t> bookmark) {
            if (beforeResolve) beforeResolve();
            std::lock_guard hold(lock_);
            const std::string text(bookmark.begin(), bookmark.end());
            const size_t bar = text.find('|');
            const auto file = files.find(std::stoi(text.substr(0, bar)));
            if (file == files.end()) throw std::runtime_error("bookmark does not resolve");
            return SavedStorageLibrary::ResolvedBookmark{StorageURL::fileURL(file->second.path),
                                                         file->second.path != text.substr(bar + 1)};
        };
        hooks.fileExists = [this](const StorageURL& url) { return identityAt(url.path()).has_value(); };
        hooks.identifier = [this](const StorageURL& url) {
            std::lock_guard hold(lock_);
            const std::optional<int> identity = identityAt(url.path());
            if (!identity || failFingerprints) throw std::runtime_error("unreadable");
            return files[*identity].fingerprint;
        };
        hooks.hasSavedPassword = [this](const Uuid& identifier) {
            std::lock_guard hold(lock_);
            return savedPasswords.contains(identifier.bytes());
        };
        hooks.requireLocalURL = [this](const StorageURL& url) {
            if (networkPaths.contains(url.path()))
                throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable);
        };
        return hooks;
    }

private:
    // Recursive: a hook that holds it asks identityAt.
    mutable std::recursive_mutex lock_;
    int nextIdentity_ = 1;
};

}  // namespace tessarine::testing
