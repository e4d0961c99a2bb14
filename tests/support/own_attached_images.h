#pragma once

// A live system whose listing of attached images holds only those over files
// below a test's folder, and whose module mounts (listed and unmounted) are
// those below the test's mount root when it gives one: a start-up clean-up as
// root would otherwise detach the loop devices and unmount the volumes of the
// tests that run beside it.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/mount_tools.h"
#include "platform/disks/disk_image_tool.h"

namespace tessarine::testing {

// The images a listing starts from, before those outside the folder go.
using ImageLister = std::function<std::vector<LoopImage>()>;

class ImagesBelowMountHost final : public LiveMountHost {
public:
    ImagesBelowMountHost(std::string prefix, std::optional<MountToolContext> mounts, ImageLister images)
        : prefix_(std::move(prefix)), mounts_(std::move(mounts)), images_(std::move(images)) {}

    Task<std::vector<LoopImage>> listImages() override {
        if (!images_) return LiveMountHost::listImages();
        return runBlockingWork(WorkPriority::userInitiated, [images = images_] { return images(); });
    }

    Task<std::vector<ExistingFSKitMount>> listModuleMounts() override {
        if (!mounts_) return LiveMountHost::listModuleMounts();
        return runBlockingWork(WorkPriority::userInitiated,
                               [context = *mounts_] { return tessarine::listModuleMounts(context); });
    }

    Task<std::optional<UnmountFailure>> unmountVolume(std::string mountPoint, bool force) override {
        if (!mounts_) return LiveMountHost::unmountVolume(std::move(mountPoint), force);
        return runBlockingWork(WorkPriority::userInitiated, [context = *mounts_, mountPoint, force] {
            return tessarine::unmountVolume(mountPoint, force, context);
        });
    }

    Task<std::vector<AttachedImage>> attachedImages() override {
        QCoro::Task<std::vector<AttachedImage>> listing = LiveMountHost::attachedImages();
        std::vector<AttachedImage> images = co_await std::move(listing);
        std::erase_if(images,
                      [&](const AttachedImage& image) { return !image.path || !image.path->starts_with(prefix_); });
        co_return images;
    }

private:
    std::string prefix_;
    std::optional<MountToolContext> mounts_;
    ImageLister images_;
};

// After bindLiveMounts: its host, listing only the images below `folder` (and
// the module mounts of `mounts`, which it unmounts with that context, when
// given; the images of `images`, when given, in place of the live listing).
inline void listOnlyImagesBelow(LiveSystemOptions& options, std::string folder,
                                std::optional<MountToolContext> mounts = std::nullopt, ImageLister images = {}) {
    if (!folder.ends_with('/')) folder += '/';
    options.host = std::make_shared<ImagesBelowMountHost>(std::move(folder), std::move(mounts), std::move(images));
}

}  // namespace tessarine::testing
