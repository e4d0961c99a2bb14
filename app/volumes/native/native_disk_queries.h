#pragma once

// The disk queries of the native route: which images are attached (the
// volume manager's image listing), and (with the disk inventory) which
// volumes an attached image holds. The disk tool runs through the volume
// manager's `run` member; its output is parsed on a pool thread so that the
// main actor never blocks on it.

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/tool_output.h"
#include "platform/disks/disk_image_tool.h"
#include "platform/process/run_process.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// The `run` member of VolumeManager::System: status and output, never throws.
using NativeToolRun = std::function<QCoro::Task<ProcessResult>(
    std::string executable, std::vector<std::string> arguments, std::optional<std::chrono::nanoseconds> timeout)>;

// The `listImages` member of the volume manager's mount host: the attached
// images as the platform lists them; throws when they cannot be listed.
using NativeImageListing = std::function<QCoro::Task<std::vector<LoopImage>>()>;

inline constexpr const char* kNativeImageTool = "/usr/bin/hdiutil";
inline constexpr const char* kNativeDiskTool = "/usr/sbin/diskutil";
inline constexpr std::chrono::seconds kNativeQueryTimeout{15};

// An image as the volume manager reads it: the backing file's normal path,
// the first of its devices in text order, the first mount point among them.
AttachedImage attachedImageOf(const LoopImage& image);
std::vector<AttachedImage> attachedImagesOf(const std::vector<LoopImage>& images);

// The attached images, in listing order: EIO when they cannot be listed.
QCoro::Task<std::vector<AttachedImage>> diskImageInfo(NativeImageListing listImages);

// "diskutil list -plist", then the volumes of the image's whole disk in the
// inventory's order: EIO for a failed run, else the inventory's errors.
QCoro::Task<std::vector<std::string>> diskutilListImage(NativeToolRun run, NativeTVCImage image,
                                                        bool requireCompleteAPFS);
std::vector<std::string> imageVolumeCandidates(std::string_view output, const NativeTVCImage& image,
                                               bool requireCompleteAPFS);

}  // namespace tessarine
