#pragma once

// A live system whose listing of attached images holds only those over files
// below a test's folder: a start-up clean-up as root would otherwise detach
// the loop devices of the tests that run beside it.

#include <QCoro/QCoroTask>

#include <string>
#include <vector>

#include "app/volumes/volume_manager.h"

namespace tessarine::testing {

inline void listOnlyImagesBelow(VolumeManager::System& system, std::string folder) {
    if (!folder.ends_with('/')) folder += '/';
    system.host.attachedImages = [all = system.host.attachedImages,
                                  prefix = std::move(folder)]() -> QCoro::Task<std::vector<AttachedImage>> {
        QCoro::Task<std::vector<AttachedImage>> listing = all();
        std::vector<AttachedImage> images = co_await std::move(listing);
        std::erase_if(images,
                      [&](const AttachedImage& image) { return !image.path || !image.path->starts_with(prefix); });
        co_return images;
    };
}

}  // namespace tessarine::testing
