#pragma once

// A live system whose listing of attached images holds only those over files
// below a test's folder: a start-up clean-up as root would otherwise detach
// the loop devices of the tests that run beside it.

#include <QCoro/QCoroTask>

#include <memory>
#include <string>
#include <vector>

#include "app/volumes/system/live_mount_host.h"

namespace tessarine::testing {

class ImagesBelowMountHost final : public LiveMountHost {
public:
    ImagesBelowMountHost(ToolDispatchTable tools, std::string prefix)
        : LiveMountHost(std::move(tools)), prefix_(std::move(prefix)) {}

    Task<std::vector<AttachedImage>> attachedImages() override {
        QCoro::Task<std::vector<AttachedImage>> listing = LiveMountHost::attachedImages();
        std::vector<AttachedImage> images = co_await std::move(listing);
        std::erase_if(images,
                      [&](const AttachedImage& image) { return !image.path || !image.path->starts_with(prefix_); });
        co_return images;
    }

private:
    std::string prefix_;
};

// After bindLiveMounts: its host, listing only the images below `folder`.
inline void listOnlyImagesBelow(LiveSystemOptions& options, std::string folder) {
    if (!folder.ends_with('/')) folder += '/';
    options.host = std::make_shared<ImagesBelowMountHost>(options.tools, std::move(folder));
}

}  // namespace tessarine::testing
