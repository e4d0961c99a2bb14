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

namespace tessarine {

// The `listModuleMounts` member of the mount host: this user's module mounts
// below the mount root; throws when the mount table cannot be read.
using ModuleMountListing = std::function<QCoro::Task<std::vector<ExistingFSKitMount>>()>;

// The source paths of every container the system has open: the attached
// images' paths, then the module mounts' sources. Lists both side by side;
// EIO when either cannot be listed. There is no legacy disk driver on Linux.
QCoro::Task<std::vector<std::string>> readOnlyTVCSourcePaths(NativeImageListing listImages,
                                                             ModuleMountListing listModuleMounts);
// The container mounts that exist: the attached images combined with the
// module mounts (EIO for any failure).
QCoro::Task<std::vector<AttachedImage>> existingTVCMounts(NativeImageListing listImages,
                                                          ModuleMountListing listModuleMounts, std::string mountRoot);

}  // namespace tessarine
