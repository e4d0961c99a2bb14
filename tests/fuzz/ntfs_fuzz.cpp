// NTFS images, bare or behind an MBR or GPT, mounted read-only through
// libntfs-3g: the mount, the space figures, and a walk of the directory tree
// that opens and reads every file it meets and looks each entry up again by
// its path, as a stat does (a search of the parent's index by name, which the
// listing's own walk of the index does not make).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fsdrivers/ntfs/intfs.h"
#include "engine/fsdrivers/ntfs/ntfs_directory_object.h"
#include "tests/fuzz/sparse_image.h"

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxEntries = 256;
constexpr uint32_t kMaxReadBytes = 64 * 1024;

void readFile(iNTFS& fs, iDirectoryObject* search) {
    iFileObject* file = fs.openFoundFileTracked(search, kOpenRead);
    if (!file) return;
    std::vector<uint8_t> chunk(16 * 1024);
    uint32_t total = 0;
    int32_t got = 0;
    while (total < kMaxReadBytes && file->read(chunk.data(), static_cast<uint32_t>(chunk.size()), &got) == 0 && got > 0)
        total += static_cast<uint32_t>(got);
    fs.closeFileTracked(file);
}

// Marks for the reach list of what only libntfs-3g, which has no coverage of
// its own, reads: a folder two levels below the root, and a folder whose index
// runs over several index blocks below its root.
volatile int listingMarks = 0;
__attribute__((noinline)) void listedFolderTwoDeep() { listingMarks = listingMarks + 1; }
__attribute__((noinline)) void listedIndexOfSeveralBlocks() { listingMarks = listingMarks + 1; }

void markListing(iDirectoryObject* search, int depth) {
    if (depth >= 2) listedFolderTwoDeep();
    ntfs_inode* directory = static_cast<cNtfsDirectoryObject*>(search)->directory;
    ntfs_attr* blocks = directory ? ntfs_attr_open(directory, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4) : nullptr;
    if (!blocks) return;
    if (blocks->data_size > s64(directory->vol->indx_record_size)) listedIndexOfSeveralBlocks();
    ntfs_attr_close(blocks);
}

void lookUp(iNTFS& fs, const std::string& path) {
    if (iDirectoryObject* found = fs.findEntry(path.c_str())) fs.findCloseTracked(found);
}

void walk(iNTFS& fs, const std::string& directory, int depth, int* entries) {
    iDirectoryObject* search = fs.findOpenTracked(directory.c_str(), "*");
    if (!search) return;
    std::vector<std::string> children;
    while (*entries < kMaxEntries && fs.findNextFile(search)) {
        ++*entries;
        const std::string name = search->getFileName();
        if (name == "." || name == "..") continue;
        lookUp(fs, directory + "/" + name);
        if (search->isDirectory())
            children.push_back(directory + "/" + name);
        else
            readFile(fs, search);
    }
    markListing(search, depth);
    fs.findCloseTracked(search);
    if (depth < kMaxDepth)
        for (const std::string& child : children) walk(fs, child, depth + 1, entries);
}

}  // namespace

// libntfs-3g is built without frame pointers: only the slow unwinder sees
// which of its functions made a block, which the leak suppressions need.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseImageVolume volume(data, size);
    volume.readOnly = 1;
    iNTFS fs(&volume);
    fs.driveIndex = 0;
    if (fs.mountFS() == 0) {
        uint64_t freeBytes = 0, totalBytes = 0, used = 0;
        fs.getSpace(&freeBytes, &totalBytes);
        int entries = 0;
        walk(fs, "", 0, &entries);
        fs.getUsedSpace(&used, "");
        fs.unMountFSSave();
    }
    return 0;
}
