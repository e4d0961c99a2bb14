#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fskit/fs_types.h"
#include "platform/fskit/reply.h"

namespace tessarine::fskit {

// An item of a volume. Volumes subclass it and tell their own items from
// foreign ones by type (a foreign item is answered EINVAL).
class Item {
public:
    virtual ~Item() = default;
};
using ItemRef = std::shared_ptr<Item>;

// The task options of a load, an activation or a mount: the option arguments
// as the mount command got them.
using TaskOptions = std::vector<std::string>;

// What a lookup or a creation answers: the item and its name as the volume
// spells it.
struct ItemAndName {
    ItemRef item;
    FileName name;
};

// A buffer that a read fills; valid until the read's reply.
class MutableFileDataBuffer {
public:
    // Not zeroed: a read answers how many of its bytes it filled.
    explicit MutableFileDataBuffer(size_t length)
        : owned_(new uint8_t[length]), bytes_(owned_.get()), length_(length) {}
    // Over bytes the caller keeps until the read's reply.
    MutableFileDataBuffer(uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
    uint8_t* data() noexcept { return bytes_; }
    size_t length() const noexcept { return length_; }

private:
    std::unique_ptr<uint8_t[]> owned_;
    uint8_t* bytes_;
    size_t length_;
};

// The operations every volume answers: the volume-wide answers, the lifecycle
// and the namespace. Every operation answers its reply exactly once, from any
// thread; several operations arrive at once from several threads. Items and
// the packer stay valid until the reply.
class VolumeOperations {
public:
    virtual ~VolumeOperations() = default;

    // Path configuration: statfs's name length, and the largest file size
    // (2^bits - 1) that writes and truncations may reach.
    virtual int64_t maximumNameLength() = 0;
    virtual int64_t maximumFileSizeInBits() = 0;

    virtual StatFSResult volumeStatistics() = 0;
    // kMountOptionReadOnly when the volume wants a read-only mount.
    virtual uint32_t requestedMountOptions() = 0;

    // Lifecycle: activate answers the root item.
    virtual void activate(const TaskOptions& options, Reply<ItemRef> reply) = 0;
    virtual void mount(const TaskOptions& options, Reply<> reply) = 0;
    virtual void unmount(Reply<> reply) = 0;
    virtual void deactivate(const TaskOptions& options, Reply<> reply) = 0;
    virtual void synchronize(SyncFlags flags, Reply<> reply) = 0;

    // Attributes.
    virtual void getAttributes(const GetAttributesRequest& request, const ItemRef& item,
                               Reply<ItemAttributes> reply) = 0;
    virtual void setAttributes(const SetAttributesRequest& request, const ItemRef& item,
                               Reply<ItemAttributes> reply) = 0;

    // Namespace.
    virtual void lookupItem(const FileName& name, const ItemRef& directory, Reply<ItemAndName> reply) = 0;
    // The layer no longer holds the item.
    virtual void reclaimItem(const ItemRef& item, Reply<> reply) = 0;
    virtual void readSymbolicLink(const ItemRef& item, Reply<FileName> reply) = 0;
    virtual void createItem(const FileName& name, ItemType type, const ItemRef& directory,
                            const SetAttributesRequest& attributes, Reply<ItemAndName> reply) = 0;
    virtual void createSymbolicLink(const FileName& name, const ItemRef& directory,
                                    const SetAttributesRequest& attributes, const FileName& contents,
                                    Reply<ItemAndName> reply) = 0;
    virtual void createLink(const ItemRef& item, const FileName& name, const ItemRef& directory,
                            Reply<FileName> reply) = 0;
    virtual void removeItem(const ItemRef& item, const FileName& name, const ItemRef& directory, Reply<> reply) = 0;
    // overItem is the existing target that the rename replaces, or null.
    virtual void renameItem(const ItemRef& item, const ItemRef& sourceDirectory, const FileName& sourceName,
                            const FileName& destinationName, const ItemRef& destinationDirectory,
                            const ItemRef& overItem, Reply<FileName> reply) = 0;
    // Packs entries from `cookie` on; `attributes` is null when no attributes
    // are wanted. Answers the directory's verifier; a cookie past the end is
    // answered FSError::invalidDirectoryCookie().
    virtual void enumerateDirectory(const ItemRef& directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                                    const GetAttributesRequest* attributes, DirectoryEntryPacker& packer,
                                    Reply<DirectoryVerifier> reply) = 0;

    // Whether plain enumerations (no attributes wanted) already list "." and
    // "..". When not, the layer adds them.
    virtual bool enumerationListsDotEntries() { return false; }

    // How many seconds the kernel may keep this volume's entries, attributes
    // and (on read-only mounts) failed lookups. Nothing: the layer's own, an
    // hour for read-only mounts and a second for writable ones.
    virtual std::optional<double> kernelCacheLifetime() { return std::nullopt; }

    // Whether a read-only mount may read files that were never opened, each
    // read standing alone. The kernel then sends no open or release at all.
    virtual bool readsWithoutOpens() { return false; }
};

// Reads and writes of file contents.
class VolumeReadWriteOperations {
public:
    virtual ~VolumeReadWriteOperations() = default;
    // Answers the number of bytes read into the first `length` bytes of the buffer.
    virtual void read(const ItemRef& item, off_t offset, size_t length, MutableFileDataBuffer& buffer,
                      Reply<size_t> reply) = 0;
    // `contents` stays valid until the reply.
    virtual void write(std::span<const uint8_t> contents, const ItemRef& item, off_t offset, Reply<size_t> reply) = 0;
};

// Opens and closes of items. closeItem gets the modes that stay open.
class VolumeOpenCloseOperations {
public:
    virtual ~VolumeOpenCloseOperations() = default;
    virtual void openItem(const ItemRef& item, OpenModes modes, Reply<> reply) = 0;
    virtual void closeItem(const ItemRef& item, OpenModes keptModes, Reply<> reply) = 0;
};

// Opens and closes that also settle the kernel's data cache. A volume that
// adopts it is opened through it instead of VolumeOpenCloseOperations.
class VolumeDataCacheHandler {
public:
    virtual ~VolumeDataCacheHandler() = default;
    virtual void open(const ItemRef& item, OpenModes modes, DataCacheMode cacheMode, Reply<OpenItemResult> reply) = 0;
    virtual void close(const ItemRef& item, Reply<> reply) = 0;
    virtual void upgrade(const ItemRef& item, DataCacheMode cacheMode, Reply<UpgradeItemResult> reply) = 0;
};

// Extended attributes a volume offers for reading. The layer refuses every
// change of them, and a volume without this group has none.
class VolumeXattrOperations {
public:
    virtual ~VolumeXattrOperations() = default;
    // The value of the item's attribute; ENODATA when it has none of that name.
    virtual void getXattr(const FileName& name, const ItemRef& item, Reply<std::string> reply) = 0;
    virtual void listXattrs(const ItemRef& item, Reply<std::vector<FileName>> reply) = 0;
};

// A volume: an identifier and a name, and the operations above. Volumes adopt
// the optional groups by also deriving from them.
class Volume : public VolumeOperations {
public:
    Volume(VolumeIdentifier identifier, FileName name) : identifier_(identifier), name_(std::move(name)) {}

    const VolumeIdentifier& volumeIdentifier() const noexcept { return identifier_; }
    FileName name() const {
        std::lock_guard lock(nameMutex_);
        return name_;
    }
    void setName(FileName name) {
        std::lock_guard lock(nameMutex_);
        name_ = std::move(name);
    }

    VolumeReadWriteOperations* readWriteOperations() { return dynamic_cast<VolumeReadWriteOperations*>(this); }
    VolumeOpenCloseOperations* openCloseOperations() { return dynamic_cast<VolumeOpenCloseOperations*>(this); }
    VolumeDataCacheHandler* dataCacheHandler() { return dynamic_cast<VolumeDataCacheHandler*>(this); }
    VolumeXattrOperations* xattrOperations() { return dynamic_cast<VolumeXattrOperations*>(this); }

private:
    VolumeIdentifier identifier_;
    mutable std::mutex nameMutex_;
    FileName name_;
};
using VolumeRef = std::shared_ptr<Volume>;

}  // namespace tessarine::fskit
