#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/contracts/ifile_system.h"

// The walk of an archive's file system that the archive targets share: every
// directory listed (bounded in depth and entries, so a hostile tree cannot
// make an input slow) and every file read up to a byte limit.
namespace fuzz_seeds {

struct ArchiveWalkLimits {
    int depth = 4;
    int entries = 64;
    uint64_t readBytes = 1 << 20;
};

inline void readArchiveFile(iFileSystem& fs, const std::string& path, uint64_t limit) {
    iFileObject* file = fs.openFileTracked(path.c_str(), kOpenRead);
    if (!file) return;
    std::vector<uint8_t> buffer(65536);
    uint64_t total = 0;
    int32_t got = 0;
    while (total < limit && file->read(buffer.data(), uint32_t(buffer.size()), &got) == 0 && got > 0)
        total += uint64_t(got);
    fs.closeFileTracked(file);
}

inline void walkArchive(iFileSystem& fs, const ArchiveWalkLimits& limits, const std::string& directory = "\\",
                        int depth = 0, int* entries = nullptr) {
    int counted = 0;
    if (!entries) entries = &counted;
    iDirectoryObject* search = fs.findOpenTracked(directory.c_str(), "*");
    if (!search) return;
    std::vector<std::string> subdirectories;
    while (*entries < limits.entries && fs.findNextFile(search)) {
        ++*entries;
        const std::string path = (directory == "\\" ? "" : directory) + "\\" + search->getFileName();
        if (search->isDirectory())
            subdirectories.push_back(path);
        else
            readArchiveFile(fs, path, limits.readBytes);
    }
    fs.findCloseTracked(search);
    if (depth < limits.depth)
        for (const std::string& path : subdirectories) walkArchive(fs, limits, path, depth + 1, entries);
}

}  // namespace fuzz_seeds
