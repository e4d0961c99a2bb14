/*
 * Fills an engine value with three callables: one prepares a header restore plan and returns its
 * commit and discard steps, the other two mount and eject the test volume through the volume
 * manager. Preparation comes first, since both steps it returns act on the plan it built.
 */
#include "app/ui/storagekeys/key_block_restore_engine.h"

#include "app/volumes/volume_manager.h"
#include "engine/session/tvc_header_restore_plan.h"

namespace tessarine {
namespace {

// The request is taken by value, so the coroutine's frame owns it while the mount is awaited.
QCoro::Task<MountedVolume> mountTestVolume(VolumeManager& manager, LocalMountRequest request) {
    MountedVolume volume = co_await manager.mountLocalStorage(std::move(request));
    co_return volume;
}

QCoro::Task<> ejectTestVolume(VolumeManager& manager, MountedVolume volume) {
    co_await manager.eject(std::move(volume), false);
}

}  // namespace

KeyBlockRestoreEngine KeyBlockRestoreEngine::live() {
    KeyBlockRestoreEngine engine;
    engine.prepare = [](int fd, int backup, std::span<const uint8_t> password, std::span<const int32_t> keyFiles,
                        const TVCSectorOpenCancellation* cancellation) {
        // Both steps hold the plan; the last copy to go releases it, and the
        // plan discards a restore still prepared by itself.
        auto plan = std::make_shared<TVCHeaderRestorePlan>(
            fd, backup, password, std::vector<int32_t>(keyFiles.begin(), keyFiles.end()), cancellation);
        KeyBlockRestorePlan steps;
        steps.commit = [plan] { plan->commitAfterValidatedPreview(); };
        steps.discard = [plan] { plan->discard(); };
        return steps;
    };
    engine.mount = mountTestVolume;
    engine.eject = ejectTestVolume;
    return engine;
}

}  // namespace tessarine
