#pragma once

// A cloud domain as a build without one sees it: no drives, no items.

#include <memory>

#include "app/cloud/domain/cloud_domain.h"
#include "tests/support/scripted_cloud_domain_platform.h"

namespace tessarine::testing {

inline CloudDomain& uninstalledCloudDomain() {
    static CloudDomain domain{std::make_shared<ScriptedCloudDomainPlatform>(CloudDomainScripts{})};
    return domain;
}

}  // namespace tessarine::testing
