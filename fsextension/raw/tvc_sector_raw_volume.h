#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/fskit/volume.h"
#include "sector/tvc_sector_disk.h"
#include "sector/tvc_sector_geometry.h"

namespace tessarine::fsextension {

// The volume that shows an opened container's decrypted image as the file
// "disk.raw", next to a fixed list of empty, read-only mount directories.
// Byte x of "disk.raw" is byte x of the decrypted volume. The namespace never
// changes; kernel-offloaded I/O is off for every item.
//
// The volume opens nothing itself: it calls the opener once, at the first
// activation, and owns the disk until finish() closes it. All changing state
// lives on the serial queue "com.ombrix.tessarinemount.sector-volume", where
// the closures run too; lookups, upgrades and refusals answer on the caller's
// thread from fields that never change.
//
// The first failed write is kept for the volume's life: every later write
// answers it without touching the disk, and synchronize answers it until the
// kernel's last close of "disk.raw" kept no mode and didFailWrite succeeded.
class TVCSectorRawVolume final : public fskit::Volume,
                                 public fskit::VolumeReadWriteOperations,
                                 public fskit::VolumeOpenCloseOperations,
                                 public fskit::VolumeDataCacheHandler {
public:
    static constexpr const char* kImageName = "disk.raw";
    static constexpr const char* kWorkerLabel = "com.ombrix.tessarinemount.sector-volume";

    using Notification = std::function<void()>;
    using WriteFailureNotification = std::function<void(int32_t)>;
    using Opener = std::function<std::shared_ptr<TVCSectorDisk>()>;

    // Opens nothing and calls nothing.
    TVCSectorRawVolume(const fskit::FSUuid& identifier, const TVCSectorGeometry& geometry, bool readOnly,
                       std::vector<std::string> mountDirectories, Notification didActivate, Notification didClose,
                       WriteFailureNotification didFailWrite, Opener opener);
    ~TVCSectorRawVolume() override;

    // The volume's name for a request identifier: "Tessarine RAW " + the UUID.
    static std::string volumeName(const fskit::FSUuid& identifier);

    // Closes the volume (deactivation or unload): publishes a pending write
    // failure, closes the disk and tells didClose; each step that is done is
    // skipped next time, so a failed step is retried by the next call.
    void finish(fskit::Reply<> reply);

    // Items, for tests and the loader.
    const fskit::ItemRef& rootItem() const noexcept { return root_; }
    const fskit::ItemRef& imageItem() const noexcept { return image_; }
    fskit::ItemRef mountDirectoryItem(size_t index) const { return mountDirectories_.at(index).item; }
    uint64_t maximumFileSize() const noexcept { return geometry_.size; }
    bool isReadOnly() const noexcept { return readOnly_; }

    // VolumeOperations.
    int64_t maximumNameLength() override { return 255; }
    int64_t maximumFileSizeInBits() override;
    fskit::StatFSResult volumeStatistics() override;
    uint32_t requestedMountOptions() override { return readOnly_ ? fskit::kMountOptionReadOnly : 0; }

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
    bool enumerationListsDotEntries() override { return true; }

    // VolumeReadWriteOperations.
    void read(const fskit::ItemRef& item, off_t offset, size_t length, fskit::MutableFileDataBuffer& buffer,
              fskit::Reply<size_t> reply) override;
    void write(std::span<const uint8_t> contents, const fskit::ItemRef& item, off_t offset,
               fskit::Reply<size_t> reply) override;

    // VolumeOpenCloseOperations.
    void openItem(const fskit::ItemRef& item, fskit::OpenModes modes, fskit::Reply<> reply) override;
    void closeItem(const fskit::ItemRef& item, fskit::OpenModes keptModes, fskit::Reply<> reply) override;

    // VolumeDataCacheHandler.
    void open(const fskit::ItemRef& item, fskit::OpenModes modes, fskit::DataCacheMode cacheMode,
              fskit::Reply<fskit::OpenItemResult> reply) override;
    void close(const fskit::ItemRef& item, fskit::Reply<> reply) override;
    void upgrade(const fskit::ItemRef& item, fskit::DataCacheMode cacheMode,
                 fskit::Reply<fskit::UpgradeItemResult> reply) override;

private:
    struct MountDirectory {
        std::string name;
        fskit::ItemRef item;
    };
    struct Entry {
        std::string name;
        fskit::ItemRef item;
    };

    bool isKnown(const fskit::ItemRef& item) const;
    bool isDirectory(const fskit::ItemRef& item) const;
    bool isActive() const;
    fskit::Result<fskit::ItemIdentifier> itemIdentifier(const fskit::ItemRef& item) const;
    fskit::Result<fskit::ItemAttributes> itemAttributes(const fskit::ItemRef& item) const;
    std::vector<Entry> directoryEntries(const fskit::ItemRef& directory, bool withDots) const;
    void closeVolume();
    void publishPendingWriteFailure();
    std::optional<fskit::FSError> openRefusal(const fskit::ItemRef& item, fskit::OpenModes modes) const;
    void noteImageConsumer(const fskit::ItemRef& item, bool open);
    fskit::KernelCacheCoherency grant(const fskit::ItemRef& item, fskit::DataCacheMode cacheMode) const;

    const bool readOnly_;
    const TVCSectorGeometry geometry_;
    Opener opener_;
    Notification didClose_;
    Notification didActivate_;
    WriteFailureNotification didFailWrite_;
    std::optional<int32_t> pendingWriteFailure_;
    bool imageHasOpenReferences_ = false;
    bool imageClosedByKernel_ = false;
    bool writeFailurePublished_ = false;
    bool closureAcknowledged_ = false;
    const fskit::ItemRef root_;
    const fskit::ItemRef image_;
    const std::vector<MountDirectory> mountDirectories_;
    const uint32_t owner_;
    const uint32_t group_;
    // The user a mount made for someone else serves ("uid=", "gid=", set at
    // the activation): the root folder is theirs, so that they reach the
    // inner volumes mounted in it; the image and the mount folders stay the
    // mounting user's.
    std::atomic<uint32_t> rootOwner_;
    std::atomic<uint32_t> rootGroup_;
    const timespec timestamp_;
    std::shared_ptr<TVCSectorDisk> disk_;
    bool closed_ = false;
    bool activationFailed_ = false;
    // Last: destroyed first, so queued work still finds the fields above.
    SerialQueue worker_;
};

}  // namespace tessarine::fsextension
