#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/volumes/open_file_processes.h"

namespace tessarine {

class AlertPresenter;

// The processes other than this one holding files under a mount point, in
// the order the busy-eject report lists them. Blocking: never on the main actor.
using MountedStorageProcessLister = std::function<std::vector<MountedStorageProcess>(const std::string& mountPoint)>;

// The lister of the running system.
inline std::vector<MountedStorageProcess> liveMountedStorageProcesses(const std::string& mountPoint) {
    return processesWithOpenFiles(mountPoint);
}

// What the interface's eject flow needs besides the volume manager: who
// shows its alerts, who lists the processes holding a volume busy, and the
// stop of the task that runs it.
struct EjectFlowServices {
    AlertPresenter& presenter;
    MountedStorageProcessLister listProcesses = liveMountedStorageProcesses;
    std::stop_token stop;
};

}  // namespace tessarine
