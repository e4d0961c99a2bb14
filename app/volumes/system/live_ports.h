#pragma once

// The live binding of the ports of VolumeManager::System that are still
// records (the interfaces' live classes have headers of their own, such as
// live_mount_host.h). Blocking work runs on the runtime's pools and resumes on
// the main actor; the members another layer owns come from LiveSystemOptions.

#include <filesystem>
#include <functional>
#include <string>

#include "app/volumes/system/live_volume_manager_system.h"

namespace tessarine {

// The native route is open when the open hooks are bound and this process
// may attach loop devices and mount; `present` is blocking.
NativeRoutePort liveNativeRoutePort(bool nativeOpenHooksBound,
                                    std::function<bool(const NativeTVCVolume& volume)> present);

}  // namespace tessarine
