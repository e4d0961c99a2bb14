#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/ui/shell/eject_flow_services.h"

namespace tessarine::testing {

// Lists the processes scripted for a mount point, none for any other, and
// records the mount points asked for in order.
class ScriptedMountedStorageProcesses final : public MountedStorageProcesses {
public:
    std::vector<MountedStorageProcess> list(const std::string& mountPoint) const override {
        asked.push_back(mountPoint);
        const auto found = holders.find(mountPoint);
        return found == holders.end() ? std::vector<MountedStorageProcess>{} : found->second;
    }

    std::map<std::string, std::vector<MountedStorageProcess>> holders;
    mutable std::vector<std::string> asked;
};

}  // namespace tessarine::testing
