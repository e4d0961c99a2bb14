#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/volume_types.h"
#include "platform/process/run_process.h"

namespace tessarine {

// The member `run` of the system record: the tools run through it.
using ToolRun = std::function<QCoro::Task<ProcessResult>(std::string executable, std::vector<std::string> arguments,
                                                         std::optional<std::chrono::nanoseconds> timeout)>;

// The source paths of every container the system has open: the attached
// images' paths, then the module mounts' sources. Runs "/usr/bin/hdiutil
// info -plist" and "/sbin/mount" side by side (15 s each); ETIMEDOUT when one
// ran out of time, EIO when one failed or the image list is unreadable. There
// is no legacy disk driver on Linux.
QCoro::Task<std::vector<std::string>> readOnlyTVCSourcePaths(ToolRun run);
// The container mounts that exist: the attached images combined with the
// module mounts (EIO for any tool failure).
QCoro::Task<std::vector<AttachedImage>> existingTVCMounts(ToolRun run, std::string mountRoot);

// Over a fresh snapshot of the table, off the main actor.
QCoro::Task<std::optional<uint64_t>> mountedFilesystemDevice(std::string mountPoint, std::optional<std::string> source);
QCoro::Task<bool> nativeVolumePresent(NativeTVCVolume volume);

}  // namespace tessarine
