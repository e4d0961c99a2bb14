#pragma once

#include "app/ui/shell/eject_flow_services.h"

namespace tessarine {

// The processes with open files under the mount point, as /proc shows them.
class LiveMountedStorageProcesses final : public MountedStorageProcesses {
public:
    std::vector<MountedStorageProcess> list(const std::string& mountPoint) const override;
};

}  // namespace tessarine
