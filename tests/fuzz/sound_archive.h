#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/contracts/ifile_system.h"
#include "tests/engine/archive/memory_file.h"
#include "tests/fuzz/seed_inputs.h"

// A sound archive made once per process for the targets that damage one part
// of it: files of one to three clusters in the root, one embedded, and a
// folder "\d" holding one more.
namespace fuzz_seeds {

inline bool putArchiveFile(iFileSystem& fs, const char* path, size_t size, uint8_t seed) {
    iFileObject* file = fs.openFileTracked(path, kOpenRead | kOpenWrite | kOpenAlways);
    if (!file) return false;
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 131 + seed);
    int32_t written = 0;
    const bool ok = file->write(bytes.data(), uint32_t(bytes.size()), &written) == 0 && written == int32_t(size);
    return fs.closeFileTracked(file) == 0 && ok;
}

inline const std::vector<uint8_t>& soundArchive() {
    static const std::vector<uint8_t> bytes = [] {
        registerCiphers();
        archive_test::cMemoryFile file;
        {
            cTVArchiveStorage store(nullptr);
            store.attachChannel(&file);
            std::vector<uint8_t> material(64, 7);
            if (store.createStorage(kPassword, material.data(), int32_t(material.size()), 0, nullptr) != 0)
                std::abort();
            iFileSystem& fs = *store.fileSystem;
            if (fs.createDirectory("\\d") != 0 || !putArchiveFile(fs, "\\a", 600000, 1) ||
                !putArchiveFile(fs, "\\d\\b", 300000, 2) || !putArchiveFile(fs, "\\e", 90, 3))
                std::abort();
        }
        return file.bytes;
    }();
    return bytes;
}

}  // namespace fuzz_seeds
