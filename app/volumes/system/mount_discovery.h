#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/volume_types.h"
#include "platform/process/run_process.h"

namespace tessarine {

// The member `run` of the system record: the tools run through it.
using ToolRun = std::function<QCoro::Task<ProcessResult>(std::string executable, std::vector<std::string> arguments,
                                                         std::optional<std::chrono::nanoseconds> timeout)>;

// The source paths of every container the system has open: the attached
// images' paths, then the module mounts' sources. Lists the images and runs
// "/sbin/mount" (15 s) side by side; ETIMEDOUT when the tool ran out of
// time, EIO when it failed or the images cannot be listed. There is no
// legacy disk driver on Linux.
QCoro::Task<std::vector<std::string>> readOnlyTVCSourcePaths(NativeImageListing listImages, ToolRun run);
// The container mounts that exist: the attached images combined with the
// module mounts (EIO for any failure).
QCoro::Task<std::vector<AttachedImage>> existingTVCMounts(NativeImageListing listImages, ToolRun run,
                                                          std::string mountRoot);

}  // namespace tessarine
