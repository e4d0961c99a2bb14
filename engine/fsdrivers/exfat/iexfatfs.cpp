#include "engine/fsdrivers/exfat/iexfatfs.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/contracts/drive_table.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/fsdrivers/common/pattern_match.h"
#include "engine/fsdrivers/exfat/exfat_boot_code.h"
#include "engine/fsdrivers/exfat/exfat_directory_object.h"
#include "engine/fsdrivers/exfat/exfat_file_object.h"
#include "engine/fsdrivers/exfat/fat_time.h"
#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_file.h"
#include "engine/fsdrivers/fat/fat_format.h"
#include "engine/fsdrivers/fat/fat_volume.h"

namespace {

constexpr uint32_t kFormatWorkBytes = 4096;

// The options every new container volume is formatted with.
FATFORMAT containerFormat() {
    FATFORMAT options;
    options.types = FM_ANY;
    options.fatCount = 2;
    options.alignSectors = 512;
    options.rootEntries = 0;
    options.clusterBytes = 4096;
    return options;
}

// A path built by makePath, in both forms.
struct DrivePath {
    DrivePath(iExFATFS& fileSystem, const char* path) { fileSystem.makePath(text, path); }
    const uint16_t* wide() const {
        static const uint16_t empty[1] = {0};
        return text.wide() ? text.wide() : empty;
    }
    cDualString text;
};

}  // namespace

iExFATFS::iExFATFS(iVolume* ownerVolume) { owner = ownerVolume; }

iExFATFS::~iExFATFS() {
    if (registered_) unMountFS();
}

const uint16_t* iExFATFS::drivePrefix() {
    prefix_[0] = static_cast<uint16_t>('0' + driveIndex);
    prefix_[1] = ':';
    prefix_[2] = 0;
    return prefix_;
}

int32_t iExFATFS::makeFS() {
    std::vector<uint8_t> work(kFormatWorkBytes, 0);
    FATFORMAT options = containerFormat();
    FATRESULT result = f_format(drivePrefix(), &options, work.data(), kFormatWorkBytes);
    if (result != FAT_OK) return result;
    int32_t written = exfatWriteBootCode(ownerVolume());
    // The new volume is mounted at once, so that its type is known.
    const uint16_t* path = drivePrefix();
    FATFS* fs = nullptr;
    FATRESULT mounted = fatFindVolume(&path, &fs, 0);
    if (mounted != FAT_INVALID_DRIVE && mounted != FAT_NOT_REGISTERED && mounted != FAT_LOCK_FAILED)
        fatUnlockVolume(fs);
    return written;
}

int32_t iExFATFS::mountFS() {
    fatMirror = nullptr;
    clusterCache = nullptr;
    if (driveIndex < kDriveTableSlots) driveTableSet(driveIndex, ownerVolume());
    FATRESULT result = fatfs_mount(this, drivePrefix(), 1);
    registered_ = result != FAT_INVALID_DRIVE && result != FAT_INTERNAL_ERROR;
    if (result == FAT_NO_FILESYSTEM) return FAT_OK;  // an unformatted volume: makeFS may format it
    if (result != FAT_OK && driveIndex < kDriveTableSlots) driveTableSet(driveIndex, nullptr);
    return result;
}

int32_t iExFATFS::unMountFS() {
    fatcache_releaseFatMirror(this);
    fatcache_destroy(this);
    if (driveIndex < kDriveTableSlots) driveTableSet(driveIndex, nullptr);
    registered_ = false;
    return fatfs_mount(nullptr, drivePrefix(), 0);
}

const char* iExFATFS::makePath(cDualString& out, const char* path) {
    if (!path) path = "";
    if (path[0] && path[1] == ':') {
        if (!out.appendNarrow(path, -1)) return nullptr;
    } else {
        char prefix[4] = {static_cast<char>('0' + driveIndex), ':', '\\', 0};
        if (*path == '\\' || *path == '/') ++path;
        if (!out.appendNarrow(prefix, -1) || !out.appendNarrow(path, -1)) return nullptr;
    }
    out.setFromUtf8(out.narrow());
    return out.narrow();
}

iDirectoryObject* iExFATFS::findOpen(const char* directory, const char* pattern) {
    DrivePath path(*this, directory);
    auto* search = new cExFatDirectoryObject(path.text.narrow(), pattern);
    FATRESULT result = f_opendir(search, path.wide());
    if (result != FAT_OK) {
        // A damaged directory was named once already, by the driver; a
        // line per attempt would repeat it at every listing.
        if (result != FAT_DISK_ERROR) ENGINE_LOG_ERROR("Assertion! f_opendir = %d ", result);
        lastError = result;
        delete search;
        return nullptr;
    }
    return search;
}

bool iExFATFS::findNextFile(iDirectoryObject* search) {
    auto* fat = dynamic_cast<cExFatDirectoryObject*>(search);
    if (!fat) return false;
    for (;;) {
        fat->forgetName();
        fat->before = static_cast<const FATDIR&>(*fat);
        FATRESULT result = f_readdir(fat, &fat->current);
        if (result != FAT_OK) {
            lastError = result;
            return false;
        }
        if (!fat->current.longName[0]) return false;
        const char* name = fat->getFileName();
        if ((fat->current.attributes & AM_DIRECTORY) && (!std::strcmp(name, ".") || !std::strcmp(name, ".."))) continue;
        if (fs_pattern_match(name, fat->pattern.c_str())) return true;
    }
}

void iExFATFS::findClose(iDirectoryObject* search) { delete search; }

iDirectoryObject* iExFATFS::findEntry(const char* path) {
    const std::string whole = path ? path : "";
    const size_t separator = whole.find_last_of("/\\");
    DrivePath directory(*this, separator == std::string::npos ? "" : whole.substr(0, separator).c_str());
    // The path walk f_open uses: the same names, case rule and refused characters.
    auto* search = new cExFatDirectoryObject(directory.text.narrow(), "");
    FATRESULT result = f_stat(DrivePath(*this, path).wide(), &search->current);
    if (result != FAT_OK) {
        lastError = result;
        delete search;
        return nullptr;
    }
    ++openDirectoryCount;
    return search;
}

namespace {

uint8_t driverMode(uint32_t flags) {
    return static_cast<uint8_t>((flags & 0x12) | ((flags & (kOpenRead | kOpenReadAlternate)) ? FAT_READ : 0) |
                                ((flags >> 3) & 0x0C));
}

}  // namespace

iFileObject* iExFATFS::openFile(const char* path, uint32_t flags) {
    auto* file = new cExFatFileObject;
    makePath(file->name, path);
    uint8_t mode = driverMode(flags);
    static const uint16_t empty[1] = {0};
    FATRESULT result = f_open(&file->file, file->name.wide() ? file->name.wide() : empty, mode);
    lastError = result;
    if (result != FAT_OK) {
        closeFile(file);
        return nullptr;
    }
    return file;
}

iFileObject* iExFATFS::openFoundFile(iDirectoryObject* search, uint32_t flags) {
    if (!search) return nullptr;
    // A name no code page converts lists as "?", which no path can hold: such
    // an entry opens by its place in the listing.
    auto* fat = dynamic_cast<cExFatDirectoryObject*>(search);
    if (fat && fat->current.longName[0] == '?' && fat->current.longName[1] == 0) {
        auto* file = new cExFatFileObject;
        FATRESULT result = f_openfound(&file->file, &fat->before, driverMode(flags));
        lastError = result;
        if (result != FAT_OK) {
            closeFile(file);
            return nullptr;
        }
        return file;
    }
    cDualString path;
    if (!makeChildPath(path, search->getCurrentPath(), search->getFileName())) return nullptr;
    return openFile(path.narrow(), flags);
}

int32_t iExFATFS::closeFile(iFileObject* file) {
    if (!file) return 0;
    file->flush();
    int32_t result = file->close();
    delete file;
    return result;
}

int32_t iExFATFS::deleteFile(const char* path) { return f_remove(DrivePath(*this, path).wide()); }

int32_t iExFATFS::createDirectory(const char* path) { return f_makedir(DrivePath(*this, path).wide()); }

int32_t iExFATFS::setFileTime(const char* path, uint64_t lastWriteTime) {
    FATFILEINFO info;
    uint32_t stamp = fatTimeFromTicks(lastWriteTime);
    info.fileDate = static_cast<uint16_t>(stamp >> 16);
    info.fileTime = static_cast<uint16_t>(stamp);
    return f_settime(DrivePath(*this, path).wide(), &info);
}

int32_t iExFATFS::rename(const char* oldPath, const char* newPath) {
    DrivePath from(*this, oldPath), to(*this, newPath);
    return f_rename(from.wide(), to.wide());
}

int32_t iExFATFS::getSpace(uint64_t* freeBytes, uint64_t* totalBytes) {
    uint32_t clusters = 0;
    FATFS* fs = nullptr;
    FATRESULT result = f_freespace(DrivePath(*this, "/").wide(), &clusters, &fs);
    if (result != FAT_OK) return result;
    uint64_t clusterBytes = static_cast<uint64_t>(clusterSectors) * kFatSectorSize;
    *freeBytes = clusters * clusterBytes;
    if (totalBytes) *totalBytes = (fatEntryCount - 2ULL) * clusterBytes;
    return FAT_OK;
}

int32_t iExFATFS::getFileSystemType() {
    switch (fsType) {
        case FS_FAT12:
            return kFileSystemFAT12;
        case FS_FAT16:
            return kFileSystemFAT16;
        case FS_FAT32:
            return kFileSystemFAT32;
        case FS_EXFAT:
            return kFileSystemExFAT;
        default:
            return kFileSystemNone;
    }
}

int32_t iExFATFS::getUsedSpace(uint64_t* used, const char* directory) {
    if (directory && *directory) return iFileSystem::getUsedSpace(used, directory);
    uint64_t freeBytes = 0, totalBytes = 0;
    int32_t result = getSpace(&freeBytes, &totalBytes);
    if (result == FAT_OK) *used = totalBytes - freeBytes;
    return result;
}
