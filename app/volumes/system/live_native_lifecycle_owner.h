#pragma once

// The native session modes of the command line over a live volume manager:
// the lifecycle owner ("--retire-native-tvc") and the eject of an inner
// volume by its path under the raw namespace of its session.

#include <QCoro/QCoroTask>

#include <string>

#include "base/values/uuid.h"
#include "registry/hand_over_records.h"

namespace tessarine {

class VolumeManager;

// The owner over `manager` with the application's session operations; the
// manager must outlive the task.
QCoro::Task<void> runNativeLifecycleOwnerOf(VolumeManager& manager, Uuid request, SectorProbeWorkerIdentity parent);

// retireNativeMountByPath over the mount host's image and disk listings, the
// presence check and `sleep`, the monotonic clock and this user's mount root.
QCoro::Task<bool> retireNativeMountByPathOf(VolumeManager& manager, std::string path);

}  // namespace tessarine
