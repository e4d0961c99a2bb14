/*
 * Answers a volume's engine calls from one map of absolute path to node. Calls by path look the
 * node up directly; openFile hands out a number instead, which the calls on handles turn back into
 * a path and then into the node each time. The map and the handle table share one mutex. Tests
 * fill the tree with addFile and addDirectory, set the public switches, run the volume and then
 * read the counters.
 */
#pragma once

// An in-memory engine session for the volume's in-process tests: a tree of
// files and directories by exact path (names that differ only in letter case
// are two entries, as on NTFS), counted calls and injected failures.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/interface/errors/storage_error.h"
#include "fsextension/tessarine_volume.h"

namespace fsextension_test {

using tessarine::StorageEntry;
using tessarine::StorageError;
using tessarine::StorageFileHandle;

// Methods that touch the tree or the handles lock the mutex themselves. It is not recursive, so
// code that holds it must not call them; the helpers writable and entryOf take no lock and can run
// under it.
class FakeSession final : public tessarine::fsextension::VolumeSession {
public:
    struct Node {
        // Decides alone what the node is: setStat strips the directory bit from attributes and
        // entryOf adds it again. It must stay first, since Node{true} fills the fields in order.
        bool directory = false;
        std::vector<uint8_t> bytes{};
        StorageEntry::Attributes attributes{};
        double created = 1000, accessed = 1000, modified = 1000;
        // The file system's number for the item (0: none); entries may share one.
        uint64_t identity = 0;
    };

    explicit FakeSession(bool readOnly = false, std::optional<FileSystemType> type = FileSystemType::ntfs,
                         std::optional<Kind> kind = Kind::container)
        : readOnly_(readOnly), type_(type), kind_(kind) {
        // list throws for a directory that has no node, so the root has to exist from the start.
        nodes["/"] = Node{true};
    }

    // Test controls (set before the calls they affect).
    mutable std::mutex mutex;
    // Keys must start with a slash and, except for the root, end without one. The map is sorted,
    // so list answers in byte order of the paths.
    std::map<std::string, Node> nodes;
    uint64_t usable = 0, used = 0;
    mutable int listCalls = 0;
    mutable int statCalls = 0;
    int openCalls = 0;
    std::vector<int64_t> writeLengths;
    // Matched against the source path exactly as given. An entry is not used up, so the rename
    // fails again on each try until the test takes it out.
    std::set<std::string> failRenameFrom;
    bool failClose = false;
    bool failEngineClose = false;
    bool failSync = false;
    int closeCalls = 0;
    bool closed = false;
    // Handle number to path and write permission. A path is kept, not a pointer to the node,
    // because rename rebuilds the map and would leave pointers dangling.
    std::map<int32_t, std::pair<std::string, bool>> handles;
    // Like the engine's file table: opens past it fail.
    size_t handleLimit = 100;
    size_t mostHandles = 0;
    // Runs before each read takes the session, as a call that has its handle
    // and waits for the engine.
    std::function<void()> beforeRead;

    // Skips the read-only check, so a test can fill a read-only session. An existing node at the
    // path is replaced, with its times and identity back at their defaults.
    void addFile(const std::string& path, const std::string& contents, StorageEntry::Attributes a = {}) {
        std::lock_guard lock(mutex);
        nodes[path] = Node{false, std::vector<uint8_t>(contents.begin(), contents.end()), a};
    }
    void addDirectory(const std::string& path) {
        std::lock_guard lock(mutex);
        nodes[path] = Node{true};
    }
    std::string contents(const std::string& path) {
        std::lock_guard lock(mutex);
        auto& b = nodes.at(path).bytes;
        return std::string(b.begin(), b.end());
    }
    bool has(const std::string& path) {
        std::lock_guard lock(mutex);
        return nodes.count(path) != 0;
    }
    size_t openHandleCount() {
        std::lock_guard lock(mutex);
        return handles.size();
    }

    bool isReadOnly() const override { return readOnly_; }
    std::optional<Kind> kind() const override { return kind_; }
    std::optional<FileSystemType> fileSystemType() const override { return type_; }
    uint64_t usableSpace() const override { return usable; }
    uint64_t usedSpace() const override { return used; }
    void close() override {
        closed = true;
        if (failEngineClose) throw StorageError::closeFailed(-5);
    }
    void synchronizeGuardedWrites() override {
        if (failSync) throw StorageError::operationFailed("synchronize", "", -5);
    }

    std::optional<StorageEntry> stat(const std::string& path) const override {
        std::lock_guard lock(mutex);
        ++statCalls;
        auto it = nodes.find(path);
        if (it == nodes.end()) return std::nullopt;
        return entryOf(it->first, it->second);
    }
    std::vector<StorageEntry> list(const std::string& directory) const override {
        std::lock_guard lock(mutex);
        ++listCalls;
        auto it = nodes.find(directory);
        if (it == nodes.end() || !it->second.directory) throw StorageError::notFound(directory);
        std::vector<StorageEntry> result;
        // The added slash keeps siblings apart: for "/a" the prefix is "/a/", which "/ab" does not
        // match. The root already ends in one.
        std::string prefix = directory == "/" ? "/" : directory + "/";
        for (auto& [path, node] : nodes) {
            if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
            // Keeps direct children only. Under the prefix "/a/", "/a/b" has no further slash and
            // stays, while "/a/b/c" has one and is skipped.
            if (path.find('/', prefix.size()) != std::string::npos) continue;
            result.push_back(entryOf(path, node));
        }
        return result;
    }
    void createDirectory(const std::string& path) override { create(path, true); }
    void createFile(const std::string& path) override { create(path, false); }
    void truncateFile(const std::string& path) override {
        std::lock_guard lock(mutex);
        writable();
        nodes.at(path).bytes.clear();
    }
    void remove(const std::string& path) override {
        std::lock_guard lock(mutex);
        writable();
        if (!nodes.count(path)) throw StorageError::notFound(path);
        for (auto& [h, open] : handles)
            if (open.first == path) throw StorageError::operationFailed("delete", path, -16);
        nodes.erase(path);
    }
    void rename(const std::string& source, const std::string& destination) override {
        std::lock_guard lock(mutex);
        writable();
        if (failRenameFrom.count(source)) throw StorageError::operationFailed("rename", source, -5);
        if (!nodes.count(source)) throw StorageError::notFound(source);
        if (nodes.count(destination)) throw StorageError::alreadyExists(destination);
        // Keys change, so the tree is rebuilt in a second map. Renaming "/a" to "/b" turns "/a/x"
        // into "/b" plus "/x"; "/ab" stays, because apart from the source itself only paths
        // starting with "/a/" match.
        std::map<std::string, Node> moved;
        for (auto& [path, node] : nodes) {
            if (path == source || path.rfind(source + "/", 0) == 0)
                moved[destination + path.substr(source.size())] = node;
            else
                moved[path] = node;
        }
        nodes = std::move(moved);
        // Without this a handle open on the renamed file would name a path that no longer exists,
        // and its next read would throw.
        for (auto& [h, open] : handles)
            if (open.first == source) open.first = destination;
    }
    void setStat(const std::string& path, const StorageEntry& entry) override {
        std::lock_guard lock(mutex);
        writable();
        auto& node = nodes.at(path);
        node.attributes = entry.attributes.subtracting(StorageEntry::Attributes::directory());
        node.created = tessarine::unixSeconds(entry.created);
        node.accessed = tessarine::unixSeconds(entry.accessed);
        node.modified = tessarine::unixSeconds(entry.modified);
    }
    StorageFileHandle openFile(const std::string& path, bool writableOpen) override {
        std::lock_guard lock(mutex);
        if (writableOpen) writable();
        ++openCalls;
        if (!nodes.count(path)) throw StorageError::notFound(path);
        // As the engine: a damaged entry is listed but cannot be opened.
        if (nodes.at(path).attributes.rawValue & StorageEntry::Attributes::kDamaged)
            throw StorageError::operationFailed("openFile", path, -1);
        if (handles.size() >= handleLimit) throw StorageError::operationFailed("openFile", path, -1);
        // Numbers are not used again, so a handle kept after closeFile cannot match a later open.
        int32_t h = nextHandle_++;
        handles[h] = {path, writableOpen};
        mostHandles = std::max(mostHandles, handles.size());
        return StorageFileHandle{h};
    }
    void closeFile(StorageFileHandle file) override {
        std::lock_guard lock(mutex);
        handles.erase(file.raw);
        ++closeCalls;
        if (failClose) throw StorageError::closeFailed(-7);
    }
    uint64_t fileSize(StorageFileHandle file) const override {
        std::lock_guard lock(mutex);
        return nodes.at(handles.at(file.raw).first).bytes.size();
    }
    int64_t read(StorageFileHandle file, uint64_t offset, void* buffer, int64_t length) const override {
        // Must stay ahead of the lock: the hook may call other methods of this session, which take
        // the same mutex. If it closes the handle, the lookup below finds nothing and gives EBADF.
        if (beforeRead) beforeRead();
        std::lock_guard lock(mutex);
        auto found = handles.find(file.raw);
        if (found == handles.end()) throw tessarine::PlatformError::posix(EBADF);
        auto& bytes = nodes.at(found->second.first).bytes;
        if (offset >= bytes.size()) return 0;
        // A read near the end is short: of 10 bytes, offset 8 and length 5 give 2. Offset 10 has
        // already returned 0 above, which also keeps this subtraction from wrapping.
        int64_t count = std::min<int64_t>(length, int64_t(bytes.size() - offset));
        std::memcpy(buffer, bytes.data() + offset, size_t(count));
        return count;
    }
    int64_t write(StorageFileHandle file, uint64_t offset, const void* buffer, int64_t length) override {
        std::lock_guard lock(mutex);
        auto& open = handles.at(file.raw);
        if (!open.second) throw StorageError::operationFailed("write", open.first, -13);
        writeLengths.push_back(length);
        auto& bytes = nodes.at(open.first).bytes;
        // Writing past the end fills the gap with zeros: 2 bytes at offset 6 of a 3-byte file make
        // it 8 long, with bytes 3 to 5 zero. A write inside the file leaves the size alone.
        if (bytes.size() < offset + uint64_t(length)) bytes.resize(offset + uint64_t(length), 0);
        std::memcpy(bytes.data() + offset, buffer, size_t(length));
        return length;
    }
    void resizeFile(StorageFileHandle file, uint64_t size) override {
        std::lock_guard lock(mutex);
        auto& open = handles.at(file.raw);
        if (!open.second) throw StorageError::readOnly();
        nodes.at(open.first).bytes.resize(size);
    }
    void writeFile(const std::string& path, std::span<const uint8_t> bytes) override {
        std::lock_guard lock(mutex);
        writable();
        // Replaces the whole node, so attributes, times and identity go back to their defaults,
        // unlike write, which changes the bytes alone.
        nodes[path] = Node{false, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    }

private:
    void writable() const {
        if (readOnly_) throw StorageError::readOnly();
    }
    void create(const std::string& path, bool directory) {
        std::lock_guard lock(mutex);
        writable();
        if (nodes.count(path)) throw StorageError::alreadyExists(path);
        nodes[path] = Node{directory};
    }
    static StorageEntry entryOf(const std::string& path, const Node& node) {
        StorageEntry e;
        // The root has an empty name; for "/a/b.txt" the last slash is at 2, so the name is
        // "b.txt".
        e.name = path == "/" ? "" : path.substr(path.find_last_of('/') + 1);
        e.attributes = node.directory ? node.attributes | StorageEntry::Attributes::directory() : node.attributes;
        e.size = node.directory ? 0 : node.bytes.size();
        e.created = tessarine::storageDateFromUnixSeconds(node.created);
        e.accessed = tessarine::storageDateFromUnixSeconds(node.accessed);
        e.modified = tessarine::storageDateFromUnixSeconds(node.modified);
        e.identity = node.identity;
        return e;
    }

    bool readOnly_;
    std::optional<FileSystemType> type_;
    std::optional<Kind> kind_;
    int32_t nextHandle_ = 100;
};

}  // namespace fsextension_test
