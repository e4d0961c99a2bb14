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
#include <memory>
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

    // The library's hooks over these files; they outlive the hooks.
    std::unique_ptr<SavedStorageLibrary::Hooks> hooks() { return std::make_unique<Hooks>(*this); }

private:
    class Hooks final : public SavedStorageLibrary::Hooks {
    public:
        explicit Hooks(InMemoryFiles& files) : files_(files) {}

        std::optional<std::string> loadData() override { return files_.stored; }
        void saveData(const std::string& bytes) override {
            if (files_.failSaves) throw std::runtime_error("disk full");
            files_.stored = bytes;
            ++files_.saves;
        }
        void keepUnreadableData(const std::string& bytes) override { files_.unreadableCopy = bytes; }
        std::vector<uint8_t> makeBookmark(const StorageURL& url) override {
            std::lock_guard hold(files_.lock_);
            const std::optional<int> identity = files_.identityAt(url.path());
            if (!identity) throw std::runtime_error("no such file");
            ++files_.bookmarksMade;
            const std::string text = std::to_string(*identity) + "|" + url.path();
            return std::vector<uint8_t>(text.begin(), text.end());
        }
        SavedStorageLibrary::ResolvedBookmark resolveBookmark(std::span<const uint8_t> bookmark) override {
            if (files_.beforeResolve) files_.beforeResolve();
            std::lock_guard hold(files_.lock_);
            const std::string text(bookmark.begin(), bookmark.end());
            const size_t bar = text.find('|');
            const auto file = files_.files.find(std::stoi(text.substr(0, bar)));
            if (file == files_.files.end()) throw std::runtime_error("bookmark does not resolve");
            return SavedStorageLibrary::ResolvedBookmark{StorageURL::fileURL(file->second.path),
                                                         file->second.path != text.substr(bar + 1)};
        }
        bool fileExists(const StorageURL& url) override { return files_.identityAt(url.path()).has_value(); }
        Uuid identifier(const StorageURL& url) override {
            std::lock_guard hold(files_.lock_);
            const std::optional<int> identity = files_.identityAt(url.path());
            if (!identity || files_.failFingerprints) throw std::runtime_error("unreadable");
            return files_.files[*identity].fingerprint;
        }
        bool hasSavedPassword(const Uuid& identifier) override {
            std::lock_guard hold(files_.lock_);
            return files_.savedPasswords.contains(identifier.bytes());
        }
        void requireLocalURL(const StorageURL& url) override {
            if (files_.networkPaths.contains(url.path()))
                throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable);
        }

    private:
        InMemoryFiles& files_;
    };

    // Recursive: a hook that holds it asks identityAt.
    mutable std::recursive_mutex lock_;
    int nextIdentity_ = 1;
};

}  // namespace tessarine::testing
