// FAT12/16/32 and exFAT images, bare or behind an MBR or GPT, mounted
// read-only through the file-system object the storage uses (iExFATFS): the
// mount, the space figures, and a walk of the directory tree that opens and
// reads every file it meets. The walk is bounded by entries visited per input,
// not per directory, so a tree of many full directories stays quick.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fsdrivers/exfat/iexfatfs.h"
#include "tests/fuzz/sparse_image.h"

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxEntries = 256;
constexpr uint32_t kMaxReadBytes = 64 * 1024;

void readFile(iExFATFS& fs, iDirectoryObject* search) {
    iFileObject* file = fs.openFoundFileTracked(search, kOpenRead);
    if (!file) return;
    std::vector<uint8_t> chunk(16 * 1024);
    uint32_t total = 0;
    int32_t got = 0;
    while (total < kMaxReadBytes && file->read(chunk.data(), static_cast<uint32_t>(chunk.size()), &got) == 0 && got > 0)
        total += static_cast<uint32_t>(got);
    fs.closeFileTracked(file);
}

void walk(iExFATFS& fs, const std::string& directory, int depth, int* entries) {
    iDirectoryObject* search = fs.findOpenTracked(directory.c_str(), "*");
    if (!search) return;
    std::vector<std::string> children;
    while (*entries < kMaxEntries && fs.findNextFile(search)) {
        ++*entries;
        const std::string name = search->getFileName();
        if (name == "." || name == "..") continue;
        if (search->isDirectory())
            children.push_back(directory + "\\" + name);
        else
            readFile(fs, search);
    }
    fs.findCloseTracked(search);
    if (depth < kMaxDepth)
        for (const std::string& child : children) {
            if (*entries >= kMaxEntries) break;
            // Reached by path too, as an open by name would.
            iDirectoryObject* entry = fs.findEntry(child.c_str());
            if (entry) fs.findCloseTracked(entry);
            walk(fs, child, depth + 1, entries);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseImageVolume volume(data, size);
    volume.readOnly = 1;
    iExFATFS fs(&volume);
    fs.driveIndex = 0;
    if (fs.mountFS() == 0) {
        uint64_t freeBytes = 0, totalBytes = 0, used = 0;
        fs.getSpace(&freeBytes, &totalBytes);
        int entries = 0;
        walk(fs, "", 0, &entries);
        fs.getUsedSpace(&used, "");
    }
    fs.unMountFS();
    return 0;
}
