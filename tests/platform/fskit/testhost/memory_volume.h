#pragma once

// An in-memory, read-only volume and its file-system module, for the tests of
// the file-system layer and its host. The tree is fixed:
//   /hello.txt        "Hello, Tessarine!\n"
//   /big.bin          5 MiB of memoryVolumeByte(offset)
//   /many/            1,000 files entry-0000 ... entry-0999
//   /sub/nested.txt   "nested\n"
// A source file, or a block device, is recognised when it begins with
// kMemoryVolumeMagic. The
// option "testfail=activate" makes activation fail (as a wrong password does),
// "testfail=deactivate" deactivation (as a sticky close failure does);
// the word "testwritable" makes the volume writable: files and directories
// can then be created, written, resized, renamed and removed. Larger trees
// for walks and benchmarks: "testmany=N" puts N files (at most 10,000) in
// /many, "testbigmib=N" makes big.bin N MiB (at most 4,096).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fskit/file_system.h"
#include "platform/fskit/volume.h"

namespace tessarine::fskit::testing {

inline constexpr const char* kMemoryVolumeMagic = "tessarine-test-volume\n";
inline constexpr uint64_t kBigFileSize = 5 * 1024 * 1024;
inline constexpr int kManyEntries = 1000;

// The sizes of the fixed tree.
struct MemoryVolumeShape {
    int manyEntries = kManyEntries;
    uint64_t bigFileSize = kBigFileSize;
    bool readsWithoutOpens = false;  // as the storage volumes (option testnoopens)
};

uint8_t memoryVolumeByte(uint64_t offset);

// What the volume and its module saw.
struct MemoryVolumeRecord {
    mutable std::mutex mutex;
    std::vector<std::string> events;         // activate, mount, unmount, deactivate, load, unload
    std::vector<std::string> resourceTypes;  // of each resource probed or loaded
    unsigned long reclaimsOfUnknownItems = 0;
    unsigned long enumerations = 0;
    unsigned long attributeQueries = 0;  // getAttributes calls
    unsigned long opens = 0;
    unsigned long closes = 0;
    std::vector<OpenModes> keptModesAtClose;
    std::vector<std::pair<uint64_t, size_t>> bigFileReads;  // offset and length of each read of big.bin

    void add(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> snapshot() const {
        std::lock_guard lock(mutex);
        return events;
    }
    void addResourceType(const std::string& type) {
        std::lock_guard lock(mutex);
        resourceTypes.push_back(type);
    }
    std::vector<std::string> resourceTypesSnapshot() const {
        std::lock_guard lock(mutex);
        return resourceTypes;
    }
    std::vector<std::pair<uint64_t, size_t>> bigFileReadsSnapshot() const {
        std::lock_guard lock(mutex);
        return bigFileReads;
    }
};

class MemoryVolume final : public Volume, public VolumeReadWriteOperations, public VolumeOpenCloseOperations {
public:
    // `fail` names the lifecycle step that fails ("activate", "deactivate"), if any.
    MemoryVolume(std::shared_ptr<MemoryVolumeRecord> record, std::string fail, bool writable,
                 MemoryVolumeShape shape = {});

    // Items the volume holds for the layer, the root not counted.
    size_t liveItemCount() const;

    int64_t maximumNameLength() override { return 255; }
    int64_t maximumFileSizeInBits() override { return 63; }
    StatFSResult volumeStatistics() override;
    uint32_t requestedMountOptions() override { return writable_ ? 0 : kMountOptionReadOnly; }
    bool readsWithoutOpens() override { return readsWithoutOpens_; }

    void activate(const TaskOptions& options, Reply<ItemRef> reply) override;
    void mount(const TaskOptions& options, Reply<> reply) override;
    void unmount(Reply<> reply) override;
    void deactivate(const TaskOptions& options, Reply<> reply) override;
    void synchronize(SyncFlags flags, Reply<> reply) override;
    void getAttributes(const GetAttributesRequest& request, const ItemRef& item, Reply<ItemAttributes> reply) override;
    void setAttributes(const SetAttributesRequest& request, const ItemRef& item, Reply<ItemAttributes> reply) override;
    void lookupItem(const FileName& name, const ItemRef& directory, Reply<ItemAndName> reply) override;
    void reclaimItem(const ItemRef& item, Reply<> reply) override;
    void readSymbolicLink(const ItemRef& item, Reply<FileName> reply) override;
    void createItem(const FileName& name, ItemType type, const ItemRef& directory,
                    const SetAttributesRequest& attributes, Reply<ItemAndName> reply) override;
    void createSymbolicLink(const FileName& name, const ItemRef& directory, const SetAttributesRequest& attributes,
                            const FileName& contents, Reply<ItemAndName> reply) override;
    void createLink(const ItemRef& item, const FileName& name, const ItemRef& directory,
                    Reply<FileName> reply) override;
    void removeItem(const ItemRef& item, const FileName& name, const ItemRef& directory, Reply<> reply) override;
    void renameItem(const ItemRef& item, const ItemRef& sourceDirectory, const FileName& sourceName,
                    const FileName& destinationName, const ItemRef& destinationDirectory, const ItemRef& overItem,
                    Reply<FileName> reply) override;
    void enumerateDirectory(const ItemRef& directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                            const GetAttributesRequest* attributes, DirectoryEntryPacker& packer,
                            Reply<DirectoryVerifier> reply) override;

    void read(const ItemRef& item, off_t offset, size_t length, MutableFileDataBuffer& buffer,
              Reply<size_t> reply) override;
    void write(std::span<const uint8_t> contents, const ItemRef& item, off_t offset, Reply<size_t> reply) override;
    void openItem(const ItemRef& item, OpenModes modes, Reply<> reply) override;
    void closeItem(const ItemRef& item, OpenModes keptModes, Reply<> reply) override;

    struct Node {
        ItemIdentifier id = 0;
        ItemIdentifier parent = 0;
        std::string name;
        std::string path;
        ItemType type = ItemType::file;
        std::string contents;  // files other than big.bin
        bool generated = false;
        std::vector<ItemIdentifier> children;  // in name order
        std::unordered_map<std::string, ItemIdentifier> childByName;
    };

private:
    class MemoryItem;
    // The tree is read and changed under treeMutex_; live items under mutex_.
    Node* nodeOf(const ItemRef& item);
    Node* childNamed(const Node& directory, const std::string& name);
    ItemRef liveItem(ItemIdentifier id);
    ItemAttributes attributesOf(const Node& node) const;
    ItemIdentifier add(ItemIdentifier parent, const std::string& name, ItemType type, std::string contents = {});
    void detach(Node& node);

    std::shared_ptr<MemoryVolumeRecord> record_;
    std::string fail_;
    bool writable_;
    const uint64_t bigFileSize_;
    const bool readsWithoutOpens_;
    std::mutex treeMutex_;
    std::map<ItemIdentifier, Node> nodes_;
    ItemIdentifier nextID_ = 16;
    mutable std::mutex mutex_;
    std::map<ItemIdentifier, ItemRef> live_;
    ItemRef root_;
};

class MemoryFileSystem final : public UnaryFileSystem {
public:
    MemoryFileSystem() : record_(std::make_shared<MemoryVolumeRecord>()) {}

    void probeResource(const ResourceRef& resource, Reply<ProbeResult> reply) override;
    void loadResource(const ResourceRef& resource, const TaskOptions& options, Reply<VolumeRef> reply) override;
    void unloadResource(const ResourceRef& resource, const TaskOptions& options, Reply<> reply) override;
    Result<std::shared_ptr<Progress>> startCheck(const TaskRef& task, const TaskOptions& options) override;
    Result<std::shared_ptr<Progress>> startFormat(const TaskRef& task, const TaskOptions& options) override;

    const std::shared_ptr<MemoryVolumeRecord>& record() const { return record_; }
    std::shared_ptr<MemoryVolume> volume() const {
        std::lock_guard lock(mutex_);
        return volume_;
    }

private:
    std::shared_ptr<MemoryVolumeRecord> record_;
    mutable std::mutex mutex_;
    std::shared_ptr<MemoryVolume> volume_;
};

}  // namespace tessarine::fskit::testing
