#pragma once

// The live window hooks' services with nothing but what every test gives:
// the manager, the alerts, the clock and a cloud domain. A test sets the
// members its windows need.

#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "tests/support/uninstalled_cloud_domain.h"

namespace tessarine::testing {

inline LiveWindowServices liveWindowServices(VolumeManager& manager, AlertPresenter& alerts, Clock& clock,
                                             CloudDomain& cloudDomain = uninstalledCloudDomain()) {
    return LiveWindowServices{manager, alerts, clock, nullptr, nullptr, nullptr, {}, {},
                              {},      {},     {},    {},      {},      {},      {}, cloudDomain};
}

}  // namespace tessarine::testing
