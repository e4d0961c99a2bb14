#pragma once

// The busy-eject question: which processes keep each failed volume busy, the
// report of them, and the user's choice between retrying, forcing and
// cancelling.

#include <QCoro/QCoroTask>
#include <QString>

#include <string>
#include <vector>

#include "app/runtime/alert_content.h"
#include "app/ui/shell/eject_flow_services.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

class VolumeManager;

enum class BusyEjectChoice { cancel, retry, force };

struct BusyEjectInspection {
    VolumeEjectFailure failure;
    std::vector<MountedStorageProcess> processes;
    friend bool operator==(const BusyEjectInspection&, const BusyEjectInspection&) = default;
};

// Shows the busy-eject alert for `failures` (not empty) unless every failed
// volume's native session has gone meanwhile (then retry, no alert). An
// aborted alert answers cancel, or retry when the sessions went meanwhile.
QCoro::Task<BusyEjectChoice> confirmBusyEject(std::vector<VolumeEjectFailure> failures, bool quitting,
                                              VolumeManager& manager, EjectFlowServices services);

// One inspection per failure, in order, with the processes holding files
// under its mount point. Blocking: never on the main actor.
std::vector<BusyEjectInspection> inspectBusyEject(const std::vector<VolumeEjectFailure>& failures,
                                                  const MountedStorageProcesses& processes);

// The blocks of the inspections, an empty line between two; no line feed at the end.
QString busyEjectReport(const std::vector<BusyEjectInspection>& inspections);
QString busyEjectInspectionText(const BusyEjectInspection& inspection);
// How the report shows `path` under `mountPoint`: "/" for the mount point
// itself, a path below it from the mount point's "/", anything else as it is.
std::string busyEjectDisplayedPath(const std::string& path, const std::string& mountPoint);

QString busyEjectCancelTitle(bool quitting);
QString busyEjectForceTitle(bool quitting);

// The alert: singular or plural message, the report as its details, and
// "Retry Eject" (Return), the cancel title (Esc) and the force title (destructive).
AlertContent makeBusyEjectAlert(const std::vector<BusyEjectInspection>& inspections, bool quitting);

}  // namespace tessarine
