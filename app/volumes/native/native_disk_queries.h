#pragma once

// The disk-tool queries of the native route: which images are attached, and
// (with the disk inventory) which volumes an attached image holds. Tools run
// through the volume manager's `run` member; their output is parsed on a
// pool thread so that the main actor never blocks on it.

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/tool_output.h"
#include "platform/process/run_process.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// The `run` member of VolumeManager::System: status and output, never throws.
using NativeToolRun = std::function<QCoro::Task<ProcessResult>(
    std::string executable, std::vector<std::string> arguments, std::optional<std::chrono::nanoseconds> timeout)>;

inline constexpr const char* kNativeImageTool = "/usr/bin/hdiutil";
inline constexpr const char* kNativeDiskTool = "/usr/sbin/diskutil";
inline constexpr std::chrono::seconds kNativeQueryTimeout{15};

// "hdiutil info -plist": EIO for a failed run (whatever it printed), for
// output without a property list, or one without an "images" list of
// dictionaries.
QCoro::Task<std::vector<AttachedImage>> diskImageInfo(NativeToolRun run);
std::vector<AttachedImage> parseDiskImageInfo(std::string_view output);

// "diskutil list -plist", then the volumes of the image's whole disk in the
// inventory's order: EIO for a failed run, else the inventory's errors.
QCoro::Task<std::vector<std::string>> diskutilListImage(NativeToolRun run, NativeTVCImage image,
                                                        bool requireCompleteAPFS);
std::vector<std::string> imageVolumeCandidates(std::string_view output, const NativeTVCImage& image,
                                               bool requireCompleteAPFS);

// The same listing for callers that cannot act on a failure: the status is
// ignored, and output without the list gives an empty one.
QCoro::Task<std::vector<AttachedImage>> attachedImagesViaTool(NativeToolRun run);

}  // namespace tessarine
