#pragma once

#include <stop_token>

#include "app/ui/shell/mounted_storage_process.h"

namespace tessarine {

class AlertPresenter;

// What the interface's eject flow needs besides the volume manager: who
// shows its alerts, who lists the processes holding a volume busy, and the
// stop of the task that runs it.
struct EjectFlowServices {
    AlertPresenter& presenter;
    MountedStorageProcessLister listProcesses;
    std::stop_token stop;
};

}  // namespace tessarine
