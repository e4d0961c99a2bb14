// FAT12/16/32 and exFAT images, bare or behind an MBR or GPT: the mount,
// the free-space count, and a walk of the directory tree by path the way
// searches reach each directory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/contracts/drive_table.h"
#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_directory.h"
#include "engine/fsdrivers/fat/fat_volume.h"
#include "tests/fuzz/sparse_image.h"

namespace {

constexpr uint8_t kDrive = 0;
constexpr const uint16_t kPrefix[] = {'0', ':', 0};
constexpr int kMaxDepth = 4;
constexpr int kMaxDirectories = 32;

using Path = std::vector<uint16_t>;

bool isDotEntry(const uint16_t* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Lists the directory at path (zero-terminated); the subdirectories' paths go to children.
void list(const Path& path, std::vector<Path>* children) {
    const uint16_t* prefixed = kPrefix;
    FATFS* fs = nullptr;
    FATRESULT result = fatFindVolume(&prefixed, &fs, 0);
    if (result == FAT_INVALID_DRIVE || result == FAT_NOT_REGISTERED || result == FAT_LOCK_FAILED) return;
    if (result == FAT_OK && fatLendWorkBuffers(fs) == FAT_OK) {
        FATDIR directory;
        directory.volume = fs;
        result = fatFollowPath(&directory, path.data());
        if (result == FAT_OK && ((directory.shortName[11] & NS_NO_NAME) || fatEnterDirectory(&directory))) {
            uint32_t start = directory.firstCluster;
            if (start == 0 && fs->fsType >= FS_FAT32) start = static_cast<uint32_t>(fs->rootStart);
            result = fatcache_readAhead(&directory, start);
            if (result == FAT_OK) result = fatDirPosition(&directory, 0);
            while (result == FAT_OK && fatDirReadNext(&directory) == FAT_OK) {
                FATFILEINFO info;
                fatDirFillInfo(&directory, &info);
                if ((info.attributes & AM_DIRECTORY) && !isDotEntry(info.longName)) {
                    Path child(path.begin(), path.end() - 1);
                    child.push_back('/');
                    for (const uint16_t* c = info.longName; *c; ++c) child.push_back(*c);
                    child.push_back(0);
                    children->push_back(child);
                }
                result = fatDirNext(&directory, false);
            }
        }
        fatReturnWorkBuffers(fs);
    }
    fatUnlockVolume(fs);
}

void walk() {
    std::vector<Path> level{Path{0}};
    int listed = 0;
    for (int depth = 0; depth <= kMaxDepth && !level.empty(); ++depth) {
        std::vector<Path> next;
        for (const Path& path : level) {
            if (listed++ == kMaxDirectories) return;
            list(path, &next);
        }
        level.swap(next);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseImageVolume volume(data, size);
    volume.readOnly = 1;
    driveTableSet(kDrive, &volume);
    FATFS fs;
    if (fatfs_mount(&fs, kPrefix, 1) == FAT_OK) {
        uint32_t freeClusters = 0;
        FATFS* mounted = nullptr;
        f_freespace(kPrefix, &freeClusters, &mounted);
        walk();
    }
    fatcache_releaseFatMirror(&fs);
    fatcache_destroy(&fs);
    fatfs_mount(nullptr, kPrefix, 0);
    driveTableSet(kDrive, nullptr);
    return 0;
}
