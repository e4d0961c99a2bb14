#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/tva_file_system.h"
#include "engine/contracts/ifile_system.h"
#include "tests/engine/archive/memory_file.h"

namespace archive_test {

inline constexpr char kPassword[] = "correct horse";

// A new archive made through the storage object, on a memory file.
inline std::unique_ptr<cTVArchiveStorage> createStore(cMemoryFile& file, const char* password = kPassword) {
    auto store = std::make_unique<cTVArchiveStorage>(nullptr);
    store->attachChannel(&file);
    std::vector<uint8_t> material(64);
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(store->createStorage(password, material.data(), static_cast<int32_t>(material.size()), 0, nullptr), 0);
    return store;
}

inline std::unique_ptr<cTVArchiveStorage> openStore(cMemoryFile& file, const char* password, bool readOnly,
                                                    int* result) {
    auto store = std::make_unique<cTVArchiveStorage>(nullptr);
    store->attachChannel(&file);
    *result = store->openStorage(password, nullptr, readOnly, nullptr, 0, nullptr);
    return store;
}

// Names and sizes of a directory's entries, in listing order.
inline std::vector<std::pair<std::string, uint64_t>> listDirectory(iFileSystem& fs, const char* directory) {
    std::vector<std::pair<std::string, uint64_t>> entries;
    iDirectoryObject* search = fs.findOpenTracked(directory, "*");
    if (!search) return entries;
    while (fs.findNextFile(search)) entries.emplace_back(search->getFileName(), search->getFileSize());
    fs.findCloseTracked(search);
    return entries;
}

inline std::vector<uint8_t> bytesOf(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

inline bool writeAll(iFileObject& file, const std::vector<uint8_t>& bytes) {
    int32_t written = 0;
    return file.write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written) == 0 &&
           written == static_cast<int32_t>(bytes.size());
}

inline std::vector<uint8_t> readAll(iFileSystem& fs, const char* path) {
    std::vector<uint8_t> out;
    iFileObject* file = fs.openFileTracked(path, kOpenRead);
    if (!file) return out;
    out.resize(file->getSize(nullptr));
    size_t at = 0;
    while (at < out.size()) {
        int32_t got = 0;
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(out.size() - at, 300000));
        if (file->read(out.data() + at, chunk, &got) != 0 || got <= 0) break;
        at += static_cast<size_t>(got);
    }
    out.resize(at);
    fs.closeFileTracked(file);
    return out;
}

}  // namespace archive_test
