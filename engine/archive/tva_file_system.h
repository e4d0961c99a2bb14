#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "engine/archive/directory_block.h"
#include "engine/contracts/ifile_system.h"

class cTVArchiveStorage;
class cTVAFileObject;

// A directory search over the chain of a directory's blocks; each step stops
// at the next unit whose name matches the pattern.
class cFindFileBlock : public iDirectoryObject, public cDirectoryBlock {
public:
    cFindFileBlock(const char* directory, std::u16string widePath, std::u16string pattern, uint32_t cluster,
                   cTVArchiveStorage& store);

    uint32_t getFileAttributes() override;
    uint64_t getCreationTime() override;
    uint64_t getLastAccessTime() override;
    uint64_t getLastWriteTime() override;
    uint64_t getFileSize() override;
    uint64_t getAllocationSize() override;
    const char* getFileName() override;
    const uint16_t* getFileNameW() override;
    bool isDirectory() override;
    const uint16_t* getCurrentPathW() override;
    // A directory unit's chain: its first cluster, plus one (the root's is 0).
    uint64_t getEntryIdentity() override;
    // A directory with a chain: its chain's identity, so that two units
    // reaching one chain are one item. Any other unit: where its record lies,
    // which no other unit shares (empty files and embedded bodies own no
    // cluster). Only a writable archive moves records.
    uint64_t getItemIdentity() override;
    int onUnitFound(uint8_t* unit, void* argument) override;
    int onBlockDone() override;

    // The unit the search stands on, or none.
    const uint8_t* getCurrentUnit();
    bool rootQuery() const { return rootQuery_; }
    const std::u16string& pattern() const { return pattern_; }

private:
    std::u16string pattern_;
    bool rootQuery_;
    std::u16string wideName_;
    std::string name_;
};

// The file system of an open archive: searches, files, directories, renames
// and times, all through the unit operations of its storage object.
class cTVAFileSystem : public iFileSystem {
public:
    explicit cTVAFileSystem(cTVArchiveStorage& store) : store_(store) {}

    void* getStorage() override { return nullptr; }
    int32_t unMountFS() override;
    iDirectoryObject* findOpen(const char* directory, const char* pattern) override;
    bool findNextFile(iDirectoryObject* search) override;
    void findClose(iDirectoryObject* search) override;
    iFileObject* openFile(const char* path, uint32_t flags) override;
    iFileObject* openFoundFile(iDirectoryObject* search, uint32_t flags) override;
    int32_t closeFile(iFileObject* file) override;
    int32_t deleteFile(const char* path) override;
    int32_t createDirectory(const char* path) override;
    int32_t setFileTime(const char* path, uint64_t lastWriteTime) override;
    int32_t rename(const char* oldPath, const char* newPath) override;
    int32_t getSpace(uint64_t* freeBytes, uint64_t* totalBytes) override;
    int32_t getFileSystemType() override { return 0; }
    // Every cluster of the table full of the smallest unit records.
    uint64_t walkEntryBound() override;

private:
    // The file named by path (exactly, no patterns): 0x20007 when missing,
    // 0x20009 for a directory.
    int openExistingFile(const char* path, cTVAFileObject** file);
    cTVAFileObject* track(cTVAFileObject* file);
    // The identity of a file: its directory's components and its name.
    static std::u16string fileKey(const std::u16string& directory, const uint8_t* unit);
    // Whether the file of this identity, or any file below it when it is a
    // directory, is open.
    bool openAtOrBelow(const std::u16string& key) const;

    cTVArchiveStorage& store_;
    // Files open on a writable archive: one handle per file, so that no two
    // record copies write each other's clusters away.
    std::set<std::u16string> openFiles_;
};
