/*
 * Helpers shared by the keychain tests: conversion between text and keychain bytes, a temporary
 * folder, and two walks over a directory tree that let a test compare its state or look for leaked
 * secrets.
 */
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
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

// Copies byte for byte, zero bytes included if the view's length covers them; a bare literal ends
// at its first zero.
inline KeychainData keychainBytes(std::string_view text) { return KeychainData(text.begin(), text.end()); }

inline std::string keychainText(const KeychainData& data) { return std::string(data.begin(), data.end()); }

// A fresh directory under /tmp, removed with everything in it.
class KeychainTempDir : public TemporaryFolder {
public:
    KeychainTempDir() : TemporaryFolder("/tmp/tessarine-keychain-XXXXXX") {}
};

// Every path below `root` with its type, mode and owner, for "nothing changed" checks.
inline std::map<std::string, std::string> keychainTreeSnapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        // lstat describes a link itself, not its target. Entries that vanish during the walk are
        // left out.
        if (lstat(it->path().c_str(), &st) != 0) continue;
        // The size is recorded too. A 10-byte file with mode 0600 owned by user 1000 gives
        // "33152:1000:10", as the decimal mode includes the file type.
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
        // is_regular_file follows links, hence the second test.
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        std::FILE* file = std::fopen(it->path().c_str(), "rb");
        if (file == nullptr) continue;
        std::string content;
        char buffer[65536];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
        std::fclose(file);
        // Searched after the whole file is read, so a needle that straddles two buffers is found.
        if (content.find(needle) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

}  // namespace tessarine::testing
