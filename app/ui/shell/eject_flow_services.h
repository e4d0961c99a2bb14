#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/volumes/open_file_processes.h"

namespace tessarine {

class AlertPresenter;

// Who lists the processes holding a volume busy.
class MountedStorageProcesses {
public:
    virtual ~MountedStorageProcesses() = default;

    // The processes other than this one holding files under a mount point, in
    // the order the busy-eject report lists them. Blocking: never on the main actor.
    virtual std::vector<MountedStorageProcess> list(const std::string& mountPoint) const = 0;
};

// The lister of the running system, shared by whoever lists.
std::shared_ptr<const MountedStorageProcesses> liveMountedStorageProcesses();

// What the interface's eject flow needs besides the volume manager: who
// shows its alerts, who lists the processes holding a volume busy, and the
// stop of the task that runs it.
struct EjectFlowServices {
    AlertPresenter& presenter;
    // Shared with the blocking work that lists them.
    std::shared_ptr<const MountedStorageProcesses> processes = liveMountedStorageProcesses();
    std::stop_token stop;
};

}  // namespace tessarine
