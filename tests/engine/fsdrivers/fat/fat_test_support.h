/*
 * Gives the FAT tests their scaffolding: temporary folders, conversion between UTF-8 and the
 * driver's UTF-16, a mounted image and direct access to the directory layer. MountedDrive puts a
 * volume in the shared drive table and mounts it, and VolumeSession then takes that volume's lock
 * for calls below the f_ functions. Both undo their work in the destructor, so a session must end
 * before its drive does.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/contracts/drive_table.h"
#include "engine/crypto/base/unicode.h"
#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_directory.h"
#include "engine/fsdrivers/fat/fat_file.h"
#include "engine/fsdrivers/fat/fat_volume.h"
#include "tests/engine/fsdrivers/image_volume.h"
#include "tests/support/shell_command.h"

namespace fattest {

// A temporary folder, removed with its contents.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a string
        // that can be modified.
        std::string pattern = (std::filesystem::temp_directory_path() / "tessarine-fat-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using tessarine::testing::mustRun;
using tessarine::testing::run;

// The first `bytes` bytes of a file (fewer when it is shorter).
inline std::vector<uint8_t> readHead(const std::string& path, size_t bytes) {
    std::vector<uint8_t> head(bytes);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(bytes));
    // gcount tells how much was really read; a file that cannot be opened gives an empty vector.
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

// Replaces the old content, so one path can serve for several payloads in turn.
inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint16_t> utf16(const std::string& text) {
    // UTF-16 never needs more units than UTF-8 needs bytes, so the text size plus the terminator
    // is enough.
    std::vector<uint16_t> units(text.size() + 1);
    size_t n =
        utf8_to_utf16(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, units.data(), units.size());
    // A conversion that yields 0 becomes an empty string; the last unit is set to zero in either
    // case, so callers get a terminated name.
    units.resize(n ? n : 1);
    units.back() = 0;
    return units;
}

// A file or an operation on a path, named in UTF-8.
inline FATRESULT openPath(FATFILE* file, const std::string& path, uint8_t mode) {
    return f_open(file, utf16(path).data(), mode);
}
// For operations that take a single path, such as f_makedir.
inline FATRESULT call(FATRESULT (*operation)(const uint16_t*), const std::string& path) {
    return operation(utf16(path).data());
}

inline std::string utf8(const uint16_t* units) {
    size_t length = 0;
    while (units[length]) ++length;
    // A single unit needs at most 3 bytes and a surrogate pair 4 for its two units, so three bytes
    // per unit plus the terminator suffice.
    std::string out(length * 3 + 1, '\0');
    size_t n = utf16_to_utf8(units, length + 1, reinterpret_cast<uint8_t*>(out.data()), out.size());
    // The count includes the terminator, which is dropped here; 0 gives an empty string.
    out.resize(n ? n - 1 : 0);
    return out;
}

// An image registered and mounted as FAT drive `drive` (also slot `drive`
// of the shared drive table); unregistered again at the end.
class MountedDrive {
public:
    // The volume must be in the drive table before the mount looks for it. The prefix is built
    // from one digit, so drive 0 becomes "0:" and numbers above 9 do not fit. A failed mount is
    // kept in result for the test to check.
    MountedDrive(std::unique_ptr<ImageVolume> volume, uint8_t drive = 0)
        : volume_(std::move(volume)), drive_(drive), prefix_{static_cast<uint16_t>('0' + drive), ':', 0} {
        driveTableSet(drive_, volume_.get());
        result = fatfs_mount(&fs, prefix_, 1);
    }
    explicit MountedDrive(const std::string& image, uint8_t drive = 0)
        : MountedDrive(std::make_unique<ImageVolume>(image), drive) {}
    // The caches are released while the volume is still mounted and registered; then the mount and
    // the table slot go. The volume itself is freed last, after this body, so nothing here works
    // on a closed image.
    ~MountedDrive() {
        fatcache_releaseFatMirror(&fs);
        fatcache_destroy(&fs);
        fatfs_mount(nullptr, prefix_, 0);
        driveTableSet(drive_, nullptr);
    }
    const uint16_t* prefix() const { return prefix_; }
    ImageVolume& volume() { return *volume_; }

    FATFS fs;
    FATRESULT result;

private:
    std::unique_ptr<ImageVolume> volume_;
    uint8_t drive_;
    uint16_t prefix_[3];
};

// Holds copies in UTF-8, so the entries stay usable after the session has ended.
struct Listed {
    std::string longName;
    std::string altName;
    uint8_t attributes;
    uint64_t size;
};

// Holds the volume lock and the work buffers for direct calls into the
// directory layer, the way every driver operation does.
class VolumeSession {
public:
    explicit VolumeSession(MountedDrive& drive, uint8_t mode = 0) {
        const uint16_t* path = drive.prefix();
        result = fatFindVolume(&path, &fs, mode);
        // These three results mean that the lock was not taken. Any other failure leaves it held,
        // so the destructor has to release it although the session is unusable.
        locked = result != FAT_INVALID_DRIVE && result != FAT_NOT_REGISTERED && result != FAT_LOCK_FAILED;
        if (result == FAT_OK) result = fatLendWorkBuffers(fs);
    }
    ~VolumeSession() {
        // The buffers go back while the lock is still held, before another operation can take the
        // volume.
        if (fs) fatReturnWorkBuffers(fs);
        if (locked) fatUnlockVolume(fs);
    }
    FATFS* fs = nullptr;
    FATRESULT result;
    bool locked = false;
};

// Lists a directory the way a directory search does: follow the path,
// enter the directory, read ahead, read every live entry.
inline FATRESULT listDirectory(MountedDrive& drive, const std::string& path, std::vector<Listed>* out) {
    // Lives to the end of the function, so each early return also gives back the buffers and the
    // lock.
    VolumeSession session(drive);
    if (session.result != FAT_OK) return session.result;
    FATDIR directory;
    directory.volume = session.fs;
    std::vector<uint16_t> wide = utf16(path);
    FATRESULT result = fatFollowDirectory(&directory, wide.data());
    if (result != FAT_OK) return result;
    uint32_t start = directory.firstCluster;
    // A first cluster of 0 stands for the root. On FAT32 and exFAT the root is an ordinary cluster
    // chain, so its real start is used; on FAT12 and FAT16 it is a fixed area and 0 stays.
    if (start == 0 && session.fs->fsType >= FS_FAT32) start = static_cast<uint32_t>(session.fs->rootStart);
    result = fatcache_readAhead(&directory, start);
    if (result != FAT_OK) return result;
    result = fatDirPosition(&directory, 0);
    while (result == FAT_OK) {
        result = fatDirReadNext(&directory);
        if (result != FAT_OK) break;
        FATFILEINFO info;
        fatDirFillInfo(&directory, &info);
        out->push_back({utf8(info.longName), utf8(info.altName), info.attributes, info.fileSize});
        result = fatDirNext(&directory, false);
    }
    // Running out of entries ends the loop with FAT_NO_FILE, which is the normal end here. After a
    // real error, out still holds the entries read before it.
    return result == FAT_NO_FILE ? FAT_OK : result;
}

}  // namespace fattest
