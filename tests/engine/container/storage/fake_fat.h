/*
 * Provides a small file system kept in maps, and a scope guard that installs it as the FAT driver.
 * Code under test obtains a FakeFat for a volume, formats it with makeFS or checks it with
 * mountFS, and then opens files and searches, which answer null while no marker has been written
 * or found. Open files refer to bytes owned by the FakeFat, so they must be closed before their
 * entry is erased or the file system is destroyed. Settable results inject failures, and counters
 * and saved values show what the caller did.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/container/storage/file_system_drivers.h"
#include "engine/contracts/drive_table.h"
#include "engine/contracts/ifile_system.h"
#include "engine/contracts/ivolume.h"
#include "engine/fsdrivers/ntfs/intfs.h"

// A stand-in for the FAT/exFAT adapter: formatting writes a marker sector
// through the volume, mounting reads it back (a volume without it mounts
// empty, like a FAT drive without a file system, and shows no root). Files
// live in memory for one mount; names ignore case, "/" and "\" as FAT does.
namespace storage_test {

class FakeFat;

// Works on the vector inside FakeFat::files by reference, so a write is visible at once to other
// objects open on the same file, while each object has its own position.
class FakeFatFile : public iFileObject {
public:
    FakeFatFile(std::vector<uint8_t>& bytes, bool writable) : data(bytes), writable(writable) {}
    int32_t read(void* buffer, uint32_t length, int32_t* bytesRead) override {
        // At or past the end this is 0, and the read succeeds with no bytes. With 10 bytes of
        // data, position 8 and length 5, it reads 2.
        const uint64_t n = position < data.size() ? std::min<uint64_t>(length, data.size() - position) : 0;
        std::memcpy(buffer, data.data() + position, n);
        position += n;
        *bytesRead = int32_t(n);
        return 0;
    }
    int64_t seek(int64_t offset, int32_t mode) override {
        // Any mode other than current or end counts from the start. A result below zero is refused
        // and leaves the position alone; one past the end is allowed.
        const int64_t base = mode == kSeekCurrent ? int64_t(position) : mode == kSeekEnd ? int64_t(data.size()) : 0;
        if (base + offset < 0) return -1;
        position = uint64_t(base + offset);
        return int64_t(position);
    }
    int32_t write(const void* buffer, uint32_t length, int32_t* bytesWritten) override {
        *bytesWritten = 0;
        if (!writable) return 7;
        // The file only grows here, so overwriting its middle keeps the tail. With 4 bytes,
        // position 6 and length 2, it becomes 8 bytes long and the skipped bytes 4 and 5 are zero.
        if (data.size() < position + length) data.resize(position + length);
        std::memcpy(data.data() + position, buffer, length);
        position += length;
        *bytesWritten = int32_t(length);
        return 0;
    }
    int32_t flush() override { return 0; }
    int32_t close() override { return 0; }
    int32_t setEndOfFile() override {
        // Cuts the file at the current position, or extends it with zeros when the position lies
        // past the end.
        data.resize(position);
        return 0;
    }
    bool setInfo(const uint32_t* attributes, const uint64_t* creation, const uint64_t* access,
                 const uint64_t* write) override {
        return !refuseInfo && iFileObject::setInfo(attributes, creation, access, write);
    }

    std::vector<uint8_t>& data;
    bool writable;
    bool refuseInfo = false;
    uint64_t position = 0;
};

// A snapshot of the matches taken by findOpen; files created or deleted later do not change it.
// The current entry is valid only after findNextFile has answered true.
class FakeFatSearch : public iDirectoryObject {
public:
    struct Entry {
        std::string name;
        bool directory;
        uint64_t size;
    };
    FakeFatSearch(const char* directory, std::vector<Entry> found) : iDirectoryObject(directory), entries(found) {}
    uint32_t getFileAttributes() override { return current().directory ? kFileAttributeDirectory : 0x20; }
    // The three times are fixed and distinct, so a test can tell which one was passed on.
    uint64_t getCreationTime() override { return 1; }
    uint64_t getLastAccessTime() override { return 2; }
    uint64_t getLastWriteTime() override { return 3; }
    uint64_t getFileSize() override { return current().size; }
    uint64_t getAllocationSize() override { return current().size; }
    const char* getFileName() override { return current().name.c_str(); }
    const uint16_t* getFileNameW() override {
        // Rebuilt on each call, so the returned pointer lasts only until the next call or
        // findClose.
        wide.assign(current().name.begin(), current().name.end());  // ASCII names only
        wide.push_back(0);
        return wide.data();
    }
    const uint16_t* getCurrentPathW() override { return nullptr; }
    const Entry& current() const { return entries[index]; }

    std::vector<Entry> entries;
    // Stands before the first entry: the first increment wraps to 0, which is well defined for an
    // unsigned type.
    size_t index = size_t(-1);
    std::vector<uint16_t> wide;
};

class FakeFat : public iFileSystem {
public:
    static constexpr char kMarker[8] = {'F', 'A', 'K', 'E', 'F', 'A', 'T', '!'};

    explicit FakeFat(iVolume* volume) {
        owner = volume;
        ++live;
    }
    ~FakeFat() override { --live; }

    int32_t makeFS() override {
        uint8_t sector[512] = {};
        std::memcpy(sector, kMarker, sizeof kMarker);
        if (volume()->writeSectors(0, sector, 1) != 0) return 1;
        formatted = true;
        return 0;
    }
    int32_t mountFS() override {
        // An index beyond the table is refused before the table or the volume is touched.
        if (driveIndex >= kDriveTableSlots) return 11;
        driveTableSet(driveIndex, volume());
        uint8_t sector[512];
        if (volume()->readSectors(0, sector, 1) != 0) {
            // The slot was filled before the read, so a failed mount has to empty it again.
            driveTableSet(driveIndex, nullptr);
            return 1;
        }
        // A missing marker is not a mount error: the call still answers 0, but the volume shows no
        // root.
        formatted = std::memcmp(sector, kMarker, sizeof kMarker) == 0;
        return 0;
    }
    int32_t unMountFS() override {
        // Clears the slot only while it still holds this volume, so a volume that has since taken
        // the slot stays in place.
        if (driveTableVolume(driveIndex) == volume()) driveTableSet(driveIndex, nullptr);
        formatted = false;
        // Gives the injected result once and resets it to 0. The unmount itself has taken place
        // even when the answer is an error.
        return std::exchange(unmountResult, 0);
    }
    iDirectoryObject* findOpen(const char* directory, const char* pattern) override {
        if (!formatted) return nullptr;
        const std::string dir = key(directory);
        // The root has an empty key and needs no entry in the set; any other directory must have
        // been created.
        if (!dir.empty() && !directories.count(dir)) return nullptr;
        std::vector<FakeFatSearch::Entry> found;
        // Splits a key at its last separator and keeps direct children only: "docs\a.txt" has
        // parent "docs" and name "a.txt". The pattern is either "*" or one exact name; other
        // wildcards are not expanded.
        auto consider = [&](const std::string& path, bool isDirectory, uint64_t size) {
            const size_t cut = path.rfind('\\');
            const std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
            const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
            if (parent == dir && (std::strcmp(pattern, "*") == 0 || name == key(pattern)))
                found.push_back({name, isDirectory, size});
        };
        for (const std::string& d : directories) consider(d, true, 0);
        for (auto& [path, bytes] : files) consider(path, false, bytes.size());
        return new FakeFatSearch(directory, found);
    }
    bool findNextFile(iDirectoryObject* search) override {
        // The cast relies on the search object having come from findOpen of this class.
        auto* fake = static_cast<FakeFatSearch*>(search);
        return ++fake->index < fake->entries.size();
    }
    void findClose(iDirectoryObject* search) override { delete search; }
    iFileObject* openFile(const char* path, uint32_t flags) override {
        if (!formatted) return nullptr;
        // Counts attempts on a formatted volume, including those that find no file.
        ++opens;
        lastOpenFlags = flags;
        const std::string name = key(path);
        auto file = files.find(name);
        if (file == files.end()) {
            // The create flags matter only for a missing name; an existing file is opened with its
            // bytes intact.
            if (!(flags & (kOpenCreateNew | kOpenCreateAlways))) return nullptr;
            file = files.emplace(name, std::vector<uint8_t>{}).first;
        }
        auto* opened = new FakeFatFile(file->second, (flags & kOpenWrite) != 0);
        opened->refuseInfo = refuseInfo;
        return opened;
    }
    iFileObject* openFoundFile(iDirectoryObject*, uint32_t) override { return nullptr; }
    int32_t closeFile(iFileObject* file) override {
        // Saved first, because the object is deleted on the next line. It is deleted even when
        // closeResult reports a failure, so a caller must not close it again.
        lastAccessStamp = file->lastAccessTime;
        delete file;
        return closeResult;
    }
    int32_t deleteFile(const char* path) override { return files.erase(key(path)) ? 0 : 4; }
    // The set refuses duplicates, so an existing directory answers 8. The parent is not checked.
    int32_t createDirectory(const char* path) override { return directories.insert(key(path)).second ? 0 : 8; }
    int32_t setFileTime(const char*, uint64_t) override { return 0; }
    int32_t rename(const char* oldPath, const char* newPath) override {
        auto file = files.find(key(oldPath));
        if (file == files.end()) return 4;
        files[key(newPath)] = std::move(file->second);
        files.erase(key(oldPath));
        return 0;
    }
    int32_t getSpace(uint64_t* freeBytes, uint64_t* totalBytes) override {
        *totalBytes = volume()->getSectorCount() * 512;
        // getUsedSpace adds to the value it is given, so the sum must start at zero.
        uint64_t used = 0;
        getUsedSpace(&used, "");
        *freeBytes = *totalBytes - used;
        return 0;
    }
    int32_t getFileSystemType() override { return kFileSystemExFAT; }
    int32_t getUsedSpace(uint64_t* used, const char*) override {
        for (auto& [path, bytes] : files) *used += bytes.size();
        return 0;
    }

    iVolume* volume() const { return static_cast<iVolume*>(owner); }

    // Lower-case, "\"-separated, without leading or trailing separators.
    static std::string key(const char* path) {
        // For example, "/Docs//Read.TXT/" becomes "docs\read.txt": the leading and the doubled
        // separator are skipped and the last one is removed. A null path gives the empty key,
        // which is the root.
        std::string out;
        for (const char* p = path ? path : ""; *p; ++p) {
            // The cast keeps bytes above 127 from reaching tolower as negative values, for which
            // it is undefined.
            const char c = *p == '/' ? '\\' : char(std::tolower(uint8_t(*p)));
            if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
            out += c;
        }
        if (!out.empty() && out.back() == '\\') out.pop_back();
        return out;
    }

    // Counts existing instances, so a test can check that the storage layer destroyed the ones it
    // was given.
    static inline int live = 0;
    // Set by makeFS or by a mount that finds the marker, and cleared by unmounting. The files and
    // directories themselves stay until the object is destroyed.
    bool formatted = false;
    int32_t closeResult = 0;    // what closing a file answers, as after a failed flush
    int32_t unmountResult = 0;  // what the next unmount answers, as after a failed final save
    bool refuseInfo = false;    // files opened from now refuse new attributes and times
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> directories;
    int opens = 0;
    uint32_t lastOpenFlags = 0;
    uint64_t lastAccessStamp = 0;
};

// An NTFS file system that counts its live instances.
class CountedNTFS : public iNTFS {
public:
    explicit CountedNTFS(iVolume* volume) : iNTFS(volume) { ++live; }
    ~CountedNTFS() override { --live; }
    static inline int live = 0;
};

// Puts the counted NTFS driver and the fake FAT driver in place for a scope.
class TestDrivers {
public:
    TestDrivers()
        : previous_(storage_setFileSystemDrivers({[](iVolume* v) -> iFileSystem* { return new CountedNTFS(v); },
                                                  [](iVolume* v) -> iFileSystem* { return new FakeFat(v); }})) {}
    ~TestDrivers() { storage_setFileSystemDrivers(previous_); }
    // A copy would restore the previous drivers a second time, possibly while another scope is
    // active.
    TestDrivers(const TestDrivers&) = delete;
    TestDrivers& operator=(const TestDrivers&) = delete;

private:
    FileSystemDrivers previous_;
};

}  // namespace storage_test
