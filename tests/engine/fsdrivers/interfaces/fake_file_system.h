/*
 * Serves directory searches and file opens from a map of paths, so that shared interface code can
 * run without a disk. findOpen collects the matching children into a search object, findNextFile
 * steps through them, and the accessors read the current one. Searches and files are allocated for
 * the caller and freed by findClose and closeFile. Tests set the public fields to shape the
 * answers and read the recorded calls afterwards.
 */
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/contracts/ifile_system.h"

// An in-memory file system for the shared interface code: directories and
// files of given sizes, "*" or exact-name patterns, a file object over a byte
// vector.
class FakeFile : public iFileObject {
public:
    explicit FakeFile(uint64_t size) : data(size) {}
    int32_t setCreationTime(uint64_t ticks) override {
        // Lets a test make this one call fail; the base class is then not reached.
        if (failCreationTime) return 5;
        return iFileObject::setCreationTime(ticks);
    }
    // Reports success with no bytes, like an end of file, and leaves the buffer alone; write
    // likewise accepts nothing.
    int32_t read(void*, uint32_t, int32_t* bytesRead) override {
        *bytesRead = 0;
        return 0;
    }
    int64_t seek(int64_t offset, int32_t mode) override {
        // Any mode other than current or end counts from the start. With 10 bytes of data, -3 from
        // the end gives 7.
        int64_t base = mode == kSeekCurrent ? position : mode == kSeekEnd ? static_cast<int64_t>(data.size()) : 0;
        // A target before the start is refused and the position stays as it was. A target past the
        // end is allowed and does not grow the data.
        if (base + offset < 0) return -1;
        position = base + offset;
        return position;
    }
    int32_t write(const void*, uint32_t, int32_t* bytesWritten) override {
        *bytesWritten = 0;
        return 0;
    }
    int32_t flush() override { return 0; }
    int32_t close() override { return 0; }
    int32_t setEndOfFile() override {
        // Cuts or extends the data to the current position; added bytes are zeros. After a seek to
        // 20 in a 10-byte file, the size becomes 20.
        data.resize(static_cast<size_t>(position));
        return 0;
    }

    std::vector<uint8_t> data;
    int64_t position = 0;
    bool failCreationTime = false;
};

class FakeSearch : public iDirectoryObject {
public:
    struct Entry {
        std::string name;
        bool directory;
        uint64_t size;
        uint64_t identity = 0;
    };
    FakeSearch(const char* searchPath, std::vector<Entry> found) : iDirectoryObject(searchPath), entries(found) {}
    uint32_t getFileAttributes() override {
        return entries[index].directory ? kFileAttributeDirectory : kFileAttributeArchive;
    }
    uint64_t getCreationTime() override { return 0; }
    uint64_t getLastAccessTime() override { return 0; }
    uint64_t getLastWriteTime() override { return 0; }
    uint64_t getFileSize() override { return entries[index].size; }
    uint64_t getAllocationSize() override { return entries[index].size; }
    const char* getFileName() override { return entries[index].name.c_str(); }
    const uint16_t* getFileNameW() override { return nullptr; }
    const uint16_t* getCurrentPathW() override { return nullptr; }
    uint64_t getEntryIdentity() override { return entries[index].identity; }

    std::vector<Entry> entries;
    // Stands before the first entry: the first increment wraps it to 0. The accessors index with
    // it unchecked, so they may be called only after findNextFile has returned true.
    size_t index = static_cast<size_t>(-1);
};

class FakeFileSystem : public iFileSystem {
public:
    // Adds a file (size) or a directory (directory = true) at a "\"-separated path.
    void add(const std::string& path, uint64_t size, bool directory = false) { nodes[path] = {directory, size}; }

    int32_t unMountFS() override {
        ++unmounts;
        return 0;
    }
    iDirectoryObject* findOpen(const char* directory, const char* pattern) override {
        // Recorded before the lookup and with the path as given, so searches that fail appear as
        // well.
        opened.push_back(std::string(directory) + "|" + pattern);
        std::string dir = strip(directory);
        // The empty path is the root, which needs no node. Other directories must have been added
        // themselves, since adding a\b does not create a.
        if (!dir.empty() && (!nodes.count(dir) || !nodes[dir].directory)) return nullptr;
        std::vector<FakeSearch::Entry> found;
        for (auto& [path, node] : nodes) {
            size_t cut = path.rfind('\\');
            // Only direct children match: a\b\c has the parent a\b and the name c, so a search in
            // a skips it. Names are compared exactly, including case, and come out in the map's
            // path order.
            std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
            std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
            if (parent == dir && (std::strcmp(pattern, "*") == 0 || name == pattern))
                found.push_back({name, node.directory, node.directory ? directorySize : node.size});
        }
        // A directory without matches gives a search with no entries, not null.
        return new FakeSearch(directory, found);
    }
    bool findNextFile(iDirectoryObject* search) override {
        auto* fake = static_cast<FakeSearch*>(search);
        // Moves first and then tests, which suits the starting index; false means the entries are
        // used up.
        return ++fake->index < fake->entries.size();
    }
    void findClose(iDirectoryObject* search) override { delete search; }
    iFileObject* openFile(const char* path, uint32_t) override {
        auto node = nodes.find(strip(path));
        // A missing path and a directory both give null.
        if (node == nodes.end() || node->second.directory) return nullptr;
        // Each open gets a new object of the node's size, so changes made through it do not reach
        // the node or other opens.
        return new FakeFile(node->second.size);
    }
    iFileObject* openFoundFile(iDirectoryObject* search, uint32_t flags) override {
        cDualString path;
        // Joins the search's folder and the current entry's name, so a search must stand on an
        // entry here too.
        makeChildPath(path, search->getCurrentPath(), search->getFileName());
        return openFile(path.narrow(), flags);
    }
    int32_t closeFile(iFileObject* file) override {
        delete file;
        return 0;
    }
    // This file system cannot be changed through the interface: this and the following operations
    // report failure.
    int32_t deleteFile(const char*) override { return -1; }
    int32_t createDirectory(const char*) override { return -1; }
    int32_t setFileTime(const char*, uint64_t) override { return -1; }
    int32_t rename(const char*, const char*) override { return -1; }
    int32_t getSpace(uint64_t*, uint64_t*) override { return -1; }
    int32_t getFileSystemType() override { return kFileSystemNone; }
    uint64_t walkEntryBound() override { return entryBound; }

    struct Node {
        bool directory;
        uint64_t size;
    };
    std::map<std::string, Node> nodes;
    std::vector<std::string> opened;
    // The size searches report for every directory, in place of the one given to add.
    uint64_t directorySize = 0;
    uint64_t entryBound = 1000000;
    int unmounts = 0;

private:
    static std::string strip(const char* path) {
        while (*path == '\\' || *path == '/') ++path;
        return path;
    }
};
