// A TVA archive opened read-only with the seeds' password, then its file
// system walked: every directory listed (bounded in depth and count) and
// every file read to its end. A password packet's iterated S2K count comes
// from the file (up to 65 MB hashed per packet, by the OpenPGP format): the
// derivation runs until the derivation budget cancels it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/contracts/ifile_system.h"
#include "tests/engine/archive/memory_file.h"
#include "tests/fuzz/derivation_budget.h"
#include "tests/fuzz/seed_inputs.h"

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxEntries = 64;
constexpr uint64_t kMaxReadBytes = 1 << 20;

void readFile(iFileSystem& fs, const std::string& path) {
    iFileObject* file = fs.openFileTracked(path.c_str(), kOpenRead);
    if (!file) return;
    std::vector<uint8_t> buffer(65536);
    uint64_t total = 0;
    int32_t got = 0;
    while (total < kMaxReadBytes && file->read(buffer.data(), uint32_t(buffer.size()), &got) == 0 && got > 0)
        total += uint64_t(got);
    fs.closeFileTracked(file);
}

void walk(iFileSystem& fs, const std::string& directory, int depth, int* entries) {
    iDirectoryObject* search = fs.findOpenTracked(directory.c_str(), "*");
    if (!search) return;
    std::vector<std::string> subdirectories;
    while (*entries < kMaxEntries && fs.findNextFile(search)) {
        ++*entries;
        const std::string path = (directory == "\\" ? "" : directory) + "\\" + search->getFileName();
        if (search->isDirectory())
            subdirectories.push_back(path);
        else
            readFile(fs, path);
    }
    fs.findCloseTracked(search);
    if (depth < kMaxDepth)
        for (const std::string& path : subdirectories) walk(fs, path, depth + 1, entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_seeds::registerCiphers();
    fuzz_seeds::DerivationBudget derivations;
    archive_test::cMemoryFile file;
    file.bytes.assign(data, data + size);
    cTVArchiveStorage store(nullptr);
    store.attachChannel(&file);
    if (store.openStorage(fuzz_seeds::kPassword, nullptr, 1, nullptr, 0, nullptr) == 0 && store.fileSystem) {
        int entries = 0;
        walk(*store.fileSystem, "\\", 0, &entries);
    }
    return 0;
}
