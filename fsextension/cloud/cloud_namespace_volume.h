#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudcore/identity/cloud_item_identity.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "fsextension/cloud/cloud_namespace_service.h"
#include "platform/fskit/fs_error.h"
#include "platform/fskit/volume.h"

namespace tessarine::fsextension {

// One folder or file of a cloud account, fixed when it is made.
class CloudNamespaceItem final : public fskit::Item {
public:
    CloudNamespaceItem(fskit::ItemIdentifier id, std::string cloudID, std::string parentCloudID,
                       fskit::ItemIdentifier parentID, std::string itemName, fskit::ItemType itemType, uint64_t size,
                       std::optional<std::string> revision)
        : id(id),
          cloudID(std::move(cloudID)),
          parentCloudID(std::move(parentCloudID)),
          parentID(parentID),
          itemName(std::move(itemName)),
          itemType(itemType),
          size(size),
          revision(std::move(revision)) {}

    const fskit::ItemIdentifier id;
    // A folder's listing identifier, a file's identifier; "/" for the root.
    const std::string cloudID;
    const std::string parentCloudID;
    const fskit::ItemIdentifier parentID;
    const std::string itemName;
    const fskit::ItemType itemType;
    const uint64_t size;
    const std::optional<std::string> revision;
};

// Makes the text that names an item to the application.
using CloudItemIdentifierEncoder = std::function<std::string(const CloudFileProviderItemIdentity&)>;

// The folders and files of one cloud account as a read-only volume: item 2
// is the root, provider items get identifiers from 16 on that they keep for
// the volume's life, every change is EROFS. Every item carries one extended
// attribute, its item identifier, which embeds its parent's. Listings and
// reads run on the calling thread (the layer's workers), never under the lock.
class CloudNamespaceVolume final : public fskit::Volume,
                                   public fskit::VolumeReadWriteOperations,
                                   public fskit::VolumeXattrOperations {
public:
    static constexpr fskit::ItemIdentifier kFirstItemIdentifier = 16;
    static constexpr const char* kItemIdentifierAttribute = "user.tessarine.item-identifier";
    // The largest value of an extended attribute Linux passes.
    static constexpr size_t kMaximumItemIdentifierBytes = 65536;

    // Throws the service's creation error.
    static std::shared_ptr<CloudNamespaceVolume> make(const CloudNamespaceDescriptor& descriptor,
                                                      const CloudServiceSettings& settings,
                                                      CloudItemIdentifierEncoder encoder);
    // Without an encoder no item carries the attribute.
    CloudNamespaceVolume(const CloudNamespaceDescriptor& descriptor, std::shared_ptr<CloudNamespaceService> service,
                         CloudDate mountDate, CloudItemIdentifierEncoder encoder);

    const CloudNamespaceDescriptor& descriptor() const noexcept { return descriptor_; }
    fskit::ItemAttributes attributes(const CloudNamespaceItem& item) const;
    // POSIX and layer errors as they are; the cloud's closed ECANCELED,
    // changed file ESTALE, refused sign-in EACCES; anything else EIO.
    static fskit::FSError fileSystemError(const std::exception_ptr& error);
    void closeService();
    // The item's identifier, from the root down through the live parents:
    // E2BIG beyond kMaximumItemIdentifierBytes, EIO when a parent is gone,
    // ENODATA without an encoder.
    fskit::Result<std::string> itemIdentifier(const std::shared_ptr<CloudNamespaceItem>& item);

    int64_t maximumNameLength() override { return 255; }
    int64_t maximumFileSizeInBits() override { return 63; }
    fskit::StatFSResult volumeStatistics() override;
    uint32_t requestedMountOptions() override { return fskit::kMountOptionReadOnly; }
    // The kernel keeps nothing longer than a listing lives, so a change on
    // the server shows within one lifetime.
    std::optional<double> kernelCacheLifetime() override { return CloudNamespaceService::kListingLifetime; }

    void activate(const fskit::TaskOptions& options, fskit::Reply<fskit::ItemRef> reply) override;
    void mount(const fskit::TaskOptions& options, fskit::Reply<> reply) override;
    void unmount(fskit::Reply<> reply) override;
    void deactivate(const fskit::TaskOptions& options, fskit::Reply<> reply) override;
    void synchronize(fskit::SyncFlags flags, fskit::Reply<> reply) override;

    void getAttributes(const fskit::GetAttributesRequest& request, const fskit::ItemRef& item,
                       fskit::Reply<fskit::ItemAttributes> reply) override;
    void setAttributes(const fskit::SetAttributesRequest& request, const fskit::ItemRef& item,
                       fskit::Reply<fskit::ItemAttributes> reply) override;
    void lookupItem(const fskit::FileName& name, const fskit::ItemRef& directory,
                    fskit::Reply<fskit::ItemAndName> reply) override;
    void reclaimItem(const fskit::ItemRef& item, fskit::Reply<> reply) override;
    void readSymbolicLink(const fskit::ItemRef& item, fskit::Reply<fskit::FileName> reply) override;
    void createItem(const fskit::FileName& name, fskit::ItemType type, const fskit::ItemRef& directory,
                    const fskit::SetAttributesRequest& attributes, fskit::Reply<fskit::ItemAndName> reply) override;
    void createSymbolicLink(const fskit::FileName& name, const fskit::ItemRef& directory,
                            const fskit::SetAttributesRequest& attributes, const fskit::FileName& contents,
                            fskit::Reply<fskit::ItemAndName> reply) override;
    void createLink(const fskit::ItemRef& item, const fskit::FileName& name, const fskit::ItemRef& directory,
                    fskit::Reply<fskit::FileName> reply) override;
    void removeItem(const fskit::ItemRef& item, const fskit::FileName& name, const fskit::ItemRef& directory,
                    fskit::Reply<> reply) override;
    void renameItem(const fskit::ItemRef& item, const fskit::ItemRef& sourceDirectory,
                    const fskit::FileName& sourceName, const fskit::FileName& destinationName,
                    const fskit::ItemRef& destinationDirectory, const fskit::ItemRef& overItem,
                    fskit::Reply<fskit::FileName> reply) override;
    void enumerateDirectory(const fskit::ItemRef& directory, fskit::DirectoryCookie cookie,
                            fskit::DirectoryVerifier verifier, const fskit::GetAttributesRequest* attributes,
                            fskit::DirectoryEntryPacker& packer, fskit::Reply<fskit::DirectoryVerifier> reply) override;

    void read(const fskit::ItemRef& item, off_t offset, size_t length, fskit::MutableFileDataBuffer& buffer,
              fskit::Reply<size_t> reply) override;
    void write(std::span<const uint8_t> contents, const fskit::ItemRef& item, off_t offset,
               fskit::Reply<size_t> reply) override;

    void getXattr(const fskit::FileName& name, const fskit::ItemRef& item, fskit::Reply<std::string> reply) override;
    void listXattrs(const fskit::ItemRef& item, fskit::Reply<std::vector<fskit::FileName>> reply) override;

private:
    // The item of a listed provider item; the caller holds stateLock_.
    std::shared_ptr<CloudNamespaceItem> itemFor(const CloudProviderItem& provided, const CloudNamespaceItem& parent);
    std::shared_ptr<CloudNamespaceItem> mapped(const CloudProviderItem& provided, const CloudNamespaceItem& parent);

    const CloudNamespaceDescriptor descriptor_;
    const std::shared_ptr<CloudNamespaceService> service_;
    const timespec mountTime_;
    const std::shared_ptr<CloudNamespaceItem> rootItem_;
    const CloudItemIdentifierEncoder encoder_;
    std::mutex stateLock_;
    fskit::ItemIdentifier nextRawID_ = kFirstItemIdentifier;
    std::map<std::string, fskit::ItemIdentifier> idsByCloudID_;
    std::map<fskit::ItemIdentifier, std::shared_ptr<CloudNamespaceItem>> itemsByID_;
};

}  // namespace tessarine::fsextension
