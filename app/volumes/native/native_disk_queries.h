#pragma once

// The disk queries of the native route: which images are attached (the
// volume manager's image listing), one device's facts, and (with the disk
// inventory) which volumes an attached image holds, all asked of the volume
// manager's mount host, whose queries NativeDiskQueries names for the route's
// steps below it.

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "platform/disks/disk_image_tool.h"
#include "platform/disks/disk_inventory_adapter.h"
#include "platform/disks/disk_volume_mount.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// The mount host's disk queries (MountHost inherits them).
class NativeDiskQueries {
public:
    virtual ~NativeDiskQueries() = default;

    // The attached images: the loop devices, then the cloud proxy
    // attachments. Throws (EIO) when they cannot be listed.
    virtual QCoro::Task<std::vector<LoopImage>> listImages() = 0;
    // The disks: every whole disk with a medium and its partitions, sorted
    // by name. Throws (EIO) when they cannot be listed.
    virtual QCoro::Task<std::vector<DiskFacts>> listDisks() = 0;
    // The facts of one device ("/dev/loopN", "/dev/loopNpM"), a whole disk
    // with its partitions; none when there is no such device. Throws (EIO)
    // when it cannot be described.
    virtual QCoro::Task<std::optional<DiskFacts>> diskInfo(std::string node) = 0;
};

// The `listImages` member of the volume manager's mount host: the attached
// images as the platform lists them; throws when they cannot be listed.
using NativeImageListing = std::function<QCoro::Task<std::vector<LoopImage>>()>;

// The mount host's `listDisks`: every whole disk with its partitions;
// throws when they cannot be listed.
using NativeDiskListing = std::function<QCoro::Task<std::vector<DiskFacts>>()>;
// Its `diskInfo`: the facts of one device, none when there is no such
// device; throws when it cannot be described.
using NativeDiskInfo = std::function<QCoro::Task<std::optional<DiskFacts>>(std::string node)>;

// An image as the volume manager reads it: the backing file's normal path,
// the first of its devices in text order, the first mount point among them.
AttachedImage attachedImageOf(const LoopImage& image);
std::vector<AttachedImage> attachedImagesOf(const std::vector<LoopImage>& images);

// The attached images, in listing order: EIO when they cannot be listed.
QCoro::Task<std::vector<AttachedImage>> diskImageInfo(NativeImageListing listImages);

// The facts of one device: EIO when there is none or it cannot be described.
QCoro::Task<DiskFacts> describeDisk(NativeDiskInfo diskInfo, std::string node);

// The volumes of the image's whole disk in the inventory's order: EIO when
// the disks cannot be listed, else the inventory's errors.
QCoro::Task<std::vector<std::string>> imageVolumeCandidates(NativeDiskListing listDisks, NativeTVCImage image,
                                                            bool requireCompleteAPFS);

}  // namespace tessarine
