#pragma once

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/volume_types.h"

namespace tessarine {

class VolumeManager;

// The manager's own steps, which a test stands in for: the start-up removal
// of what earlier processes left, and the mount of one cloud storage.
class ManagerStepsNeighbour {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~ManagerStepsNeighbour() = default;

    virtual Task<std::vector<VolumeEjectFailure>> removeOrphanedVolumes(VolumeManager& manager) = 0;
    // The mount of one cloud storage (locator, password, item identifier,
    // reveal) that records the volume.
    virtual Task<MountedVolume> mountCloudObject(VolumeManager& manager, CloudObjectLocator locator,
                                                 std::string password, std::optional<std::string> itemIdentifier,
                                                 std::optional<bool> reveal) = 0;
};

// The manager's own: its orphan removal, and the mount through an attached
// proxy file.
class LiveManagerSteps final : public ManagerStepsNeighbour {
public:
    Task<std::vector<VolumeEjectFailure>> removeOrphanedVolumes(VolumeManager& manager) override;
    Task<MountedVolume> mountCloudObject(VolumeManager& manager, CloudObjectLocator locator, std::string password,
                                         std::optional<std::string> itemIdentifier,
                                         std::optional<bool> reveal) override;
};

}  // namespace tessarine
