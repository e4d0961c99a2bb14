#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/keychain_items.h"

namespace tessarine::testing {

inline KeychainData keychainBytes(std::string_view text) { return KeychainData(text.begin(), text.end()); }

inline std::string keychainText(const KeychainData& data) { return std::string(data.begin(), data.end()); }

// A fresh directory under /tmp, removed with everything in it.
class KeychainTempDir {
public:
    KeychainTempDir() {
        char pattern[] = "/tmp/tessarine-keychain-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~KeychainTempDir() {
        std::error_code ignored;
        // Links inside are removed, never followed.
        std::filesystem::remove_all(path_, ignored);
    }
    KeychainTempDir(const KeychainTempDir&) = delete;
    KeychainTempDir& operator=(const KeychainTempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets or unsets environment variables, and puts them back.
class KeychainEnvironment {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~KeychainEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        if (saved_.count(name)) return;
        const char* value = getenv(name);
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Every path below `root` with its type, mode and owner, for "nothing changed" checks.
inline std::map<std::string, std::string> keychainTreeSnapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        tree[it->path().string()] =
            std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_size);
    }
    return tree;
}

// Whether any regular file below `root` holds `needle`.
inline std::vector<std::string> filesContaining(const std::string& root, const std::string& needle) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        std::FILE* file = std::fopen(it->path().c_str(), "rb");
        if (file == nullptr) continue;
        std::string content;
        char buffer[65536];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
        std::fclose(file);
        if (content.find(needle) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

}  // namespace tessarine::testing
