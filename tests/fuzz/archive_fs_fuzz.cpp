// A TVA archive opened read-only with the seeds' password, then its file
// system walked: every directory listed (bounded in depth and count) and
// every file read to its end. Inputs that may hold a password packet whose
// iterated S2K hashes more than kMaxS2kBytes are skipped: the count comes
// from the file (up to 65 MB hashed per packet, by the OpenPGP format), and
// a large one only makes one run slow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/crypto/pgp/pgp_s2k.h"
#include "engine/fsdrivers/interfaces/ifile_system.h"
#include "tests/engine/archive/memory_file.h"
#include "tests/fuzz/seed_inputs.h"

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxEntries = 64;
constexpr uint64_t kMaxReadBytes = 1 << 20;
constexpr int64_t kMaxS2kBytes = 1 << 16;

bool isSkeskTag(uint8_t octet) { return (octet & 0xFC) == 0x8C || octet == 0xC3; }

// Any place where a symmetric-key packet (old or new header of 2, 3, 5 or 6
// bytes) could carry an iterated and salted S2K behind its version and
// cipher octets that asks for a long S2K; generous, as a skip costs little.
bool slowS2k(const uint8_t* data, size_t size) {
    for (size_t type = 4; type + 10 < size; ++type) {
        if (data[type] != 3 || pgp_s2k_count_bytes(data[type + 10]) <= kMaxS2kBytes) continue;
        for (size_t header : {2, 3, 5, 6})
            if (type >= header + 2 && isSkeskTag(data[type - 2 - header])) return true;
    }
    return false;
}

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
    if (slowS2k(data, size)) return 0;
    fuzz_seeds::registerCiphers();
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
