#pragma once

// The one eject flow of the interface: eject, ask about volumes that stay
// busy, carry out the answer, and list what a forced eject left.

#include <QCoro/QCoroTask>

#include <vector>

#include "app/runtime/alert_content.h"
#include "app/ui/shell/eject_flow_services.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

class VolumeManager;

struct EjectOutcome {
    enum class Kind { allEjected, cancelled, failures };
    Kind kind = Kind::allEjected;
    std::vector<VolumeEjectFailure> failures;  // failures only: what a forced eject left
    friend bool operator==(const EjectOutcome&, const EjectOutcome&) = default;
};

// Ejects `volumes`; while some stay busy, asks (quitting changes two button
// titles) and retries, forces or stops. Never throws.
QCoro::Task<EjectOutcome> ejectWithBusyHandling(std::vector<MountedVolume> volumes, VolumeManager& manager,
                                                bool quitting, EjectFlowServices services);
// The flow over every mounted volume, or one volume; what stays after a
// forced eject is shown in one alert.
QCoro::Task<> ejectAllMounted(VolumeManager& manager, EjectFlowServices services);
QCoro::Task<> ejectVolume(MountedVolume volume, VolumeManager& manager, EjectFlowServices services);

// "Some volumes could not be ejected", a line "• name: reason" per failure.
AlertContent makeEjectFailuresAlert(const std::vector<VolumeEjectFailure>& failures);
void showEjectFailuresAlert(const std::vector<VolumeEjectFailure>& failures, AlertPresenter& presenter);

// Whether the busy condition resolved itself: not empty, every failed volume
// was a native-session volume, and none of those sessions is among `volumes`.
bool ejectFailuresResolved(const std::vector<VolumeEjectFailure>& failures, const std::vector<MountedVolume>& volumes);
bool ejectFailuresResolved(const std::vector<VolumeEjectFailure>& failures, const VolumeManager& manager);

}  // namespace tessarine
