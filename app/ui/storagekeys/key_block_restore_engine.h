#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "app/volumes/local_mount_attempt.h"
#include "app/volumes/volume_types.h"
#include "sector/tvc_sector_open_cancellation.h"

namespace tessarine {

class VolumeManager;

// A prepared header restore behind its two steps, shared by whoever holds a
// copy; blocking, never on the main thread.
struct KeyBlockRestorePlan {
    std::function<void()> commit;
    std::function<void()> discard;
};

// The engine and volume-manager work of the key-block restore. The live port
// calls the built engine (whose restore this build refuses) and the volume
// manager; tests give a recording one.
struct KeyBlockRestoreEngine {
    // The plan for the container open for reading and writing on `fd` and the
    // backup open read-only on `backup`; the key files are open read-only.
    // Blocking; CancellationError once the token was cancelled.
    std::function<KeyBlockRestorePlan(int fd, int backup, std::span<const uint8_t> password,
                                      std::span<const int32_t> keyFiles, const TVCSectorOpenCancellation* cancellation)>
        prepare;
    // The test volume's mount and eject, on the main actor.
    std::function<QCoro::Task<MountedVolume>(VolumeManager& manager, LocalMountRequest request)> mount;
    std::function<QCoro::Task<>(VolumeManager& manager, MountedVolume volume)> eject;

    static KeyBlockRestoreEngine live();
};

}  // namespace tessarine
